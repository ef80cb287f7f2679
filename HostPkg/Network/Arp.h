// ARP as a driver of the driver model: on every handle with the managed-network
// service binding it produces the ARP service binding; its children resolve IPv4
// addresses on the link (one cache per link) and answer requests for the address each
// child is configured with.
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/Arp.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/ManagedNetwork.h>

#include <list>
#include <memory>
#include <vector>

#include "DeferredCallService.h"

namespace host_network {

// Defaults for a child configured with 0 (100 ns units; see HostPkg/README.md).
constexpr uint32_t kArpDefaultEntryTimeout = 3000000000u;  // 5 minutes
constexpr uint32_t kArpDefaultRetryCount = 2;              // three requests in all
constexpr uint32_t kArpDefaultRetryTimeout = 10000000;     // 1 second

struct ArpService;

struct ArpInstance {
  EFI_ARP_PROTOCOL Protocol;  // first
  ArpService *Service = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Configured = false;
  bool Destroying = false;
  uint8_t Station[4] = {};
  uint32_t EntryTimeout = 0, RetryCount = 0, RetryTimeout = 0;
};

struct ArpEntry {
  uint8_t Ip[4];
  uint8_t Mac[6];
  bool Static = false;
  bool Deny = false;
  uint64_t Expires = 0;  // platform time; 0: never
};

struct ArpWaiter {
  ArpInstance *Instance;
  EFI_EVENT Event;  // may be null: the answer only fills the cache
  uint8_t *Mac;     // the caller's buffer
};

struct ArpPending {
  uint8_t Ip[4];
  uint32_t RetriesLeft;
  uint64_t NextSend;
  uint64_t RetryTimeout;
  std::vector<ArpWaiter> Waiters;
};

class ArpDriver;

struct ArpService {
  EFI_SERVICE_BINDING_PROTOCOL Binding;  // first
  ArpDriver *Driver = nullptr;
  EFI_HANDLE Controller = nullptr;
  EFI_HANDLE MnpChild = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *MnpBinding = nullptr;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN RxToken{};
  EFI_EVENT Timer = nullptr;
  uint8_t Mac[6] = {};
  std::list<std::unique_ptr<ArpInstance>> Instances;
  std::list<ArpEntry> Cache;
  std::list<ArpPending> Pending;
  bool Stopping = false;
};

class ArpDriver {
 public:
  ArpDriver(host::Platform &P, DeferredCallService &Dpc);
  ~ArpDriver();
  EFI_STATUS Install();

  EFI_STATUS Supported(EFI_HANDLE Controller);
  EFI_STATUS Start(EFI_HANDLE Controller);
  EFI_STATUS Stop(EFI_HANDLE Controller, UINTN Count, EFI_HANDLE *Children);

  EFI_STATUS CreateChild(ArpService &Service, EFI_HANDLE *Handle);
  EFI_STATUS DestroyChild(ArpService &Service, EFI_HANDLE Handle);
  EFI_STATUS Request(ArpInstance &I, const uint8_t *Ip, EFI_EVENT Event, uint8_t *Mac);
  EFI_STATUS Cancel(ArpInstance &I, const uint8_t *Ip, EFI_EVENT Event);
  void Received(ArpService &Service);
  void Tick(ArpService &Service);
  void SendArp(ArpService &Service, uint16_t Op, const uint8_t *SenderIp, const uint8_t *TargetMac,
               const uint8_t *TargetIp);
  ArpEntry *Lookup(ArpService &Service, const uint8_t *Ip);
  void ArmTimer(ArpService &Service);
  void DispatchDeferred() { Dpc_.Dispatch(); }

  host::Platform &P_;
  EFI_HANDLE Handle_ = nullptr;

 private:
  ArpService *FindService(EFI_HANDLE Controller);
  EFI_STATUS Release(ArpService &Service);
  DeferredCallService &Dpc_;
  struct Binding {
    EFI_DRIVER_BINDING_PROTOCOL Protocol;
    ArpDriver *Self;
  } Binding_;
  std::list<std::unique_ptr<ArpService>> Services_;
};

}  // namespace host_network
