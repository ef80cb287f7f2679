// The managed network as a driver of the driver model: on every TAP controller it
// produces the managed-network service binding (untagged, or one child handle per
// configured VLAN with a VLAN device-path node) and the VLAN configuration protocol,
// whose VLANs are kept in a variable named after the controller's MAC address.
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/ManagedNetwork.h>
#include <Protocol/VlanConfig.h>

#include <deque>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DeferredCallService.h"
#include "TapController.h"

namespace host_network {

// The vendor GUID of the VLAN variables.
inline EFI_GUID gHostVlanVariableGuid = {
    0x6C3F2A87, 0x1B44, 0x4E0C, {0x9A, 0x5D, 0x27, 0xE1, 0x80, 0x3B, 0xC6, 0x52}};

class ManagedNetworkDriver;
struct MnpDevice;
struct MnpService;

// A receive data record given to a consumer, kept until its RecycleEvent is signalled.
struct MnpHeld {
  EFI_MANAGED_NETWORK_RECEIVE_DATA Rx{};
  std::vector<uint8_t> Frame;
  struct MnpInstance *Owner = nullptr;
  ManagedNetworkDriver *Driver = nullptr;
};

struct MnpInstance {
  EFI_MANAGED_NETWORK_PROTOCOL Protocol;  // first: members find the instance from This
  MnpService *Service = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Configured = false;
  bool Destroying = false;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
  std::vector<EFI_MAC_ADDRESS> Groups;
  std::deque<EFI_MANAGED_NETWORK_COMPLETION_TOKEN *> RxTokens;
  std::deque<MnpHeld *> Waiting;  // received, waiting for a token
  std::set<MnpHeld *> Given;      // handed out, waiting for their RecycleEvent
};

struct MnpService {
  EFI_SERVICE_BINDING_PROTOCOL Binding;  // first
  MnpDevice *Device = nullptr;
  bool Tagged = false;  // a VLAN service: frames carry an 802.1Q tag
  UINT16 VlanId = 0;
  UINT8 Priority = 0;
  EFI_HANDLE Handle = nullptr;  // the controller, or the VLAN's child handle
  std::vector<uint8_t> Path;    // the VLAN child's device path
  std::list<std::unique_ptr<MnpInstance>> Instances;
};

struct MnpDevice {
  EFI_VLAN_CONFIG_PROTOCOL Vlan;  // first
  ManagedNetworkDriver *Driver = nullptr;
  TapController *Tap = nullptr;
  EFI_HANDLE Controller = nullptr;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  std::vector<uint8_t> ControllerPath;
  std::u16string MacText;
  std::vector<EFI_VLAN_FIND_DATA> Vlans;
  std::list<std::unique_ptr<MnpService>> Services;
  std::vector<uint8_t> TxBuffer;
};

class ManagedNetworkDriver {
 public:
  // Frames one consumer may hold (received and not recycled) and have waiting, at most:
  // beyond them its frames are dropped rather than memory used without end.
  static constexpr size_t kHeldLimit = 1024;
  static constexpr size_t kWaitingLimit = 256;

  ManagedNetworkDriver(host::Platform &P, DeferredCallService &Dpc, std::vector<TapController *> Taps);
  ~ManagedNetworkDriver();
  EFI_STATUS Install();

  // Driver model.
  EFI_STATUS Supported(EFI_HANDLE Controller);
  EFI_STATUS Start(EFI_HANDLE Controller);
  EFI_STATUS Stop(EFI_HANDLE Controller, UINTN Count, EFI_HANDLE *Children);

  // Used by the members.
  EFI_STATUS CreateChild(MnpService &Service, EFI_HANDLE *Handle);
  EFI_STATUS DestroyChild(MnpService &Service, EFI_HANDLE Handle);
  void Deliver(MnpDevice &Device);
  void Pair(MnpInstance &Instance);
  void UpdateFilters(MnpDevice &Device);
  void ResetInstance(MnpInstance &Instance, EFI_STATUS CancelStatus);
  EFI_STATUS Transmit(MnpInstance &Instance, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
  EFI_STATUS SetVlan(MnpDevice &Device, UINT16 Id, UINT8 Priority);
  EFI_STATUS RemoveVlan(MnpDevice &Device, UINT16 Id);
  void Recycled(MnpHeld *Held);
  void DispatchDeferred() { Dpc_.Dispatch(); }
  UINT32 MaxData(const MnpService &Service) const;

  host::Platform &P_;
  EFI_HANDLE Handle_ = nullptr;

 private:
  EFI_STATUS BuildServices(MnpDevice &Device);
  EFI_STATUS AddService(MnpDevice &Device, bool Tagged, UINT16 Id, UINT8 Priority);
  EFI_STATUS RemoveService(MnpDevice &Device, MnpService &Service);
  void SaveVlans(MnpDevice &Device);
  void LoadVlans(MnpDevice &Device);
  MnpDevice *FindDevice(EFI_HANDLE Controller);

  DeferredCallService &Dpc_;
  std::vector<TapController *> Taps_;
  struct Binding {
    EFI_DRIVER_BINDING_PROTOCOL Protocol;
    ManagedNetworkDriver *Self;
  } Binding_;
  std::list<std::unique_ptr<MnpDevice>> Devices_;
  std::set<MnpHeld *> Held_;  // every record handed out and not recycled
};

}  // namespace host_network
