// Name resolution of a target through a DNS child of the controller. The lookup runs
// synchronously: the token's notification only sets a flag and the child is polled until
// it does. The DNS service ends a lookup after its own retries; a service that never does
// is cut short by the bound below, so a lost answer cannot stop the boot.
#include "IScsiTargetName.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Dns4.h>
#include <Protocol/Dns6.h>
#include <Protocol/Ip4Config2.h>
#include <Protocol/Ip6Config.h>

namespace {

constexpr UINT8 kUdp = 17;

VOID EFIAPI SetFlag(EFI_EVENT, VOID *Context) {
  *static_cast<BOOLEAN *>(Context) = TRUE;
}

// The DNS server list of the controller's IP configuration; an unreadable list is empty.
template <typename Config, typename Type>
zorn::PoolPtr<UINT8[]> ServerList(EFI_HANDLE Controller, EFI_GUID *Guid, Type DnsType, UINTN *Size) {
  *Size = 0;
  Config *Protocol = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, Guid, reinterpret_cast<VOID **>(&Protocol))) ||
      Protocol == nullptr)
    return {};
  UINTN Needed = 0;
  if (Protocol->GetData(Protocol, DnsType, &Needed, nullptr) != EFI_BUFFER_TOO_SMALL || Needed == 0)
    return {};
  zorn::PoolPtr<UINT8[]> List(static_cast<UINT8 *>(PoolAllocZeroed(Needed)));
  if (List.get() == nullptr) return {};
  if (EFI_ERROR(Protocol->GetData(Protocol, DnsType, &Needed, List.get()))) return {};
  *Size = Needed;
  return List;
}

// TargetUrl as UCS-2, at most the field's characters.
BOOLEAN WideName(const IScsiSessionConfigData &C, CHAR16 (&Name)[kIScsiNameMaxSize + 1]) {
  UINTN Length = 0;
  while (Length < kIScsiTargetUrlSize && C.TargetUrl[Length] != '\0') Length++;
  if (Length == 0 || Length > kIScsiNameMaxSize) return FALSE;
  for (UINTN I = 0; I < Length; I++) Name[I] = (CHAR16)(UINT8)C.TargetUrl[I];
  Name[Length] = 0;
  return TRUE;
}

// Creates, opens, configures and polls one child of the flavour's service; Configure and
// Take are the flavour's steps.
template <typename Dns, typename Token, typename ConfigureFn, typename TakeFn>
EFI_STATUS Lookup(EFI_HANDLE Image, EFI_HANDLE Controller, EFI_GUID *Binding, EFI_GUID *Guid, CHAR16 *Name,
                  ConfigureFn Configure, TakeFn Take) {
  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status = ServiceChildCreate(Controller, Image, Binding, &Child);
  if (EFI_ERROR(Status)) return Status;
  zorn::ScopeExit Destroy([&] { ServiceChildDestroy(Controller, Image, Binding, Child); });
  Dns *Protocol = nullptr;
  Status = gBS->OpenProtocol(Child, Guid, reinterpret_cast<VOID **>(&Protocol), Image, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  zorn::ScopeExit Close([&] { gBS->CloseProtocol(Child, Guid, Image, Controller); });
  // The token and its event outlive the configuration: a lookup still pending when the
  // child is unconfigured completes into them.
  BOOLEAN Done = FALSE;
  Token T{};
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetFlag, &Done, &T.Event);
  if (EFI_ERROR(Status)) return EFI_OUT_OF_RESOURCES;
  zorn::ScopeExit CloseEvent([&] { gBS->CloseEvent(T.Event); });
  EFI_EVENT Bound = nullptr;
  Status = gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Bound);
  if (EFI_ERROR(Status)) return EFI_OUT_OF_RESOURCES;
  zorn::ScopeExit CloseBound([&] { gBS->CloseEvent(Bound); });
  Status = Configure(Protocol);
  if (EFI_ERROR(Status)) return Status;
  zorn::ScopeExit Unconfigure([&] { Protocol->Configure(Protocol, nullptr); });
  Status = gBS->SetTimer(Bound, TimerRelative, kIScsiDnsWait);
  if (EFI_ERROR(Status)) return Status;
  Status = Protocol->HostNameToIp(Protocol, Name, &T);
  if (EFI_ERROR(Status)) return Status;
  while (!Done) {
    if (gBS->CheckEvent(Bound) == EFI_SUCCESS) {
      Protocol->Cancel(Protocol, &T);
      for (UINTN Round = 0; !Done && Round < 1000; Round++) Protocol->Poll(Protocol);
      if (!Done) return EFI_TIMEOUT;  // the child's destruction takes the token down
      break;
    }
    Protocol->Poll(Protocol);
  }
  auto *Answer = T.RspData.H2AData;
  zorn::ScopeExit FreeAnswer([Answer] {
    if (Answer == nullptr) return;
    if (Answer->IpList != nullptr) PoolFree(Answer->IpList);
    PoolFree(Answer);
  });
  if (EFI_ERROR(T.Status)) return T.Status;
  if (Answer == nullptr || Answer->IpCount == 0 || Answer->IpList == nullptr) return EFI_NOT_FOUND;
  Take(Answer->IpList[0]);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS IScsiResolveTargetName(EFI_HANDLE Image, EFI_HANDLE Controller, IScsiAttemptRecord *Attempt,
                                  BOOLEAN OverIpv6) {
  IScsiSessionConfigData &C = Attempt->SessionConfigData;
  CHAR16 Name[kIScsiNameMaxSize + 1];
  if (!WideName(C, Name)) return EFI_NOT_FOUND;
  UINTN Size = 0;
  if (!OverIpv6) {
    zorn::PoolPtr<UINT8[]> Servers = ServerList<EFI_IP4_CONFIG2_PROTOCOL>(
        Controller, &gEfiIp4Config2ProtocolGuid, Ip4Config2DataTypeDnsServer, &Size);
    return Lookup<EFI_DNS4_PROTOCOL, EFI_DNS4_COMPLETION_TOKEN>(
        Image, Controller, &gEfiDns4ServiceBindingProtocolGuid, &gEfiDns4ProtocolGuid, Name,
        [&](EFI_DNS4_PROTOCOL *Dns) {
          EFI_DNS4_CONFIG_DATA Config{};
          Config.DnsServerListCount = Size / sizeof(EFI_IPv4_ADDRESS);
          Config.DnsServerList = reinterpret_cast<EFI_IPv4_ADDRESS *>(Servers.get());
          Config.EnableDnsCache = TRUE;
          Config.Protocol = kUdp;
          Config.StationIp = C.InitiatorIpAddress.v4;
          Config.SubnetMask = C.InitiatorNetmask;
          return Dns->Configure(Dns, &Config);
        },
        [&](const EFI_IPv4_ADDRESS &Address) {
          MemFill(&C.TargetIpAddress, sizeof(C.TargetIpAddress), 0);
          MemCopy(&C.TargetIpAddress.v4, &Address, sizeof(Address));
        });
  }
  zorn::PoolPtr<UINT8[]> Servers = ServerList<EFI_IP6_CONFIG_PROTOCOL>(Controller, &gEfiIp6ConfigProtocolGuid,
                                                                       Ip6ConfigDataTypeDnsServer, &Size);
  return Lookup<EFI_DNS6_PROTOCOL, EFI_DNS6_COMPLETION_TOKEN>(
      Image, Controller, &gEfiDns6ServiceBindingProtocolGuid, &gEfiDns6ProtocolGuid, Name,
      [&](EFI_DNS6_PROTOCOL *Dns) {
        EFI_DNS6_CONFIG_DATA Config{};
        Config.EnableDnsCache = TRUE;
        Config.Protocol = kUdp;
        Config.DnsServerCount = (UINT32)(Size / sizeof(EFI_IPv6_ADDRESS));
        Config.DnsServerList = reinterpret_cast<EFI_IPv6_ADDRESS *>(Servers.get());
        return Dns->Configure(Dns, &Config);
      },
      [&](const EFI_IPv6_ADDRESS &Address) { MemCopy(&C.TargetIpAddress.v6, &Address, sizeof(Address)); });
}
