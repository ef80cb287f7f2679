// The DHCP policy: one exchange through the platform's DHCPv4 service on the same
// controller installs the default address, the router as default route and the DNS
// servers; the DHCPv4 child is then stopped and destroyed (the lease is not kept).
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DpcLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Dhcp4.h>

#include "Ip4Common.h"
#include "Ip4DriverSupport.h"
#include "Ip4Route.h"

namespace {

constexpr UINT8 kDhcpOptionRouter = 3;
constexpr UINT8 kDhcpOptionDns = 6;
constexpr UINT8 kDhcpOptionSubnetMask = 1;
constexpr UINT8 kDhcpOptionRequestList = 55;

// Option 55 asking for the subnet mask, the router and the DNS servers, in that order.
struct RequestListOption {
  UINT8 OpCode;
  UINT8 Length;
  UINT8 Codes[3];
};
constexpr RequestListOption kRequestList = {
    kDhcpOptionRequestList, 3, {kDhcpOptionSubnetMask, kDhcpOptionRouter, kDhcpOptionDns}};

EFI_DHCP4_PROTOCOL *DhcpOf(Ip4Config2Context *Context) {
  return static_cast<EFI_DHCP4_PROTOCOL *>(Context->Dhcp4);
}

// Closes the protocol opened by driver (when it is open) and destroys the child.
VOID ChildDrop(Ip4Config2Context *Context) {
  Ip4ServiceContext *Service = IP4_SERVICE_FROM_CONFIG2(Context);
  if (Context->Dhcp4 != nullptr) {
    gBS->CloseProtocol(Context->Dhcp4Child, &gEfiDhcp4ProtocolGuid, Service->ImageHandle,
                       Service->ControllerHandle);
    Context->Dhcp4 = nullptr;
  }
  ServiceChildDestroy(Service->ControllerHandle, Service->ImageHandle, &gEfiDhcp4ServiceBindingProtocolGuid,
                      Context->Dhcp4Child);
  Context->Dhcp4Child = nullptr;
}

// Takes the DNS servers of option 6 from the reply; a reply without them, or with a
// length that is not a non-zero multiple of 4, leaves the item as it was.
EFI_STATUS DnsFromReply(Ip4Config2Context *Context, EFI_DHCP4_PACKET *Reply) {
  EFI_DHCP4_PROTOCOL *Dhcp = DhcpOf(Context);
  UINT32 Count = 0;
  EFI_STATUS Status = Dhcp->Parse(Dhcp, Reply, &Count, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_DEVICE_ERROR;
  zorn::PoolPtr<EFI_DHCP4_PACKET_OPTION *[]> Table(
      static_cast<EFI_DHCP4_PACKET_OPTION **>(PoolAlloc(Count * sizeof(EFI_DHCP4_PACKET_OPTION *))));
  if (Table.get() == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = Dhcp->Parse(Dhcp, Reply, &Count, Table.get());
  if (EFI_ERROR(Status)) return Status;
  for (UINT32 Index = 0; Index < Count; Index++) {
    EFI_DHCP4_PACKET_OPTION *Option = Table[Index];
    if (Option == nullptr || Option->OpCode != kDhcpOptionDns) continue;
    if (Option->Length != 0 && Option->Length % sizeof(EFI_IPv4_ADDRESS) == 0) {
      Ip4Config2Item &Item = Context->DataItem[Ip4Config2DataTypeDnsServer];
      if (Ip4Config2DnsListSet(Context, Option->Length, Option->Data) == EFI_SUCCESS) {
        // Learnt from the server: never written to the variable.
        Item.Attribute |= IP4_CONFIG2_ATTR_VOLATILE;
      }
    }
    break;
  }
  return EFI_SUCCESS;
}

}  // namespace

// Stopping a running exchange completes it, which would run the completion (and
// destroy the child) in the middle of the release: its event goes first.
static VOID CompletionClose(Ip4Config2Context *Context) {
  if (Context->Dhcp4Event != nullptr) gBS->CloseEvent(Context->Dhcp4Event);
  Context->Dhcp4Event = nullptr;
}

EFI_STATUS Ip4DhcpChildRelease(Ip4Config2Context *Context) {
  Ip4ServiceContext *Service = IP4_SERVICE_FROM_CONFIG2(Context);
  CompletionClose(Context);
  EFI_DHCP4_PROTOCOL *Dhcp = DhcpOf(Context);
  if (Dhcp != nullptr) {
    Dhcp->Stop(Dhcp);
    Dhcp->Configure(Dhcp, nullptr);
  }
  EFI_STATUS Status = gBS->CloseProtocol(Context->Dhcp4Child, &gEfiDhcp4ProtocolGuid, Service->ImageHandle,
                                         Service->ControllerHandle);
  Context->Dhcp4 = nullptr;
  if (!EFI_ERROR(Status)) {
    ServiceChildDestroy(Service->ControllerHandle, Service->ImageHandle, &gEfiDhcp4ServiceBindingProtocolGuid,
                        Context->Dhcp4Child);
    Context->Dhcp4Child = nullptr;
  }
  return Status;
}

VOID EFIAPI Ip4DhcpFinished(EFI_EVENT, VOID *ContextPointer) {
  auto *Context = static_cast<Ip4Config2Context *>(ContextPointer);
  ASSERT(Context->Signature == IP4_CONFIG2_SIGNATURE);
  Ip4ServiceContext *Service = IP4_SERVICE_FROM_CONFIG2(Context);
  EFI_DHCP4_PROTOCOL *Dhcp = DhcpOf(Context);
  EFI_DHCP4_MODE_DATA Mode;
  if (Dhcp != nullptr && Dhcp->GetModeData(Dhcp, &Mode) == EFI_SUCCESS && Mode.State == Dhcp4Bound) {
    IP4_ADDR Address = Ip4FromBytes(Mode.ClientAddress), Mask = Ip4FromBytes(Mode.SubnetMask);
    IP4_ADDR Router = Ip4FromBytes(Mode.RouterAddress);
    if (Address != 0 && Ip4StationAddressValid(Address, Mask) &&
        Ip4DefaultAddressSet(Service, Address, Mask) == EFI_SUCCESS) {
      if (Router != 0 && Service->PrimaryRoutes != nullptr)
        Ip4RoutingTableInsert(Service->PrimaryRoutes, 0, 0, Router);
      if (Mode.ReplyPacket != nullptr && DnsFromReply(Context, Mode.ReplyPacket) == EFI_SUCCESS)
        Context->DhcpSuccess = TRUE;
    }
  }
  // The exchange is over in every case: the lease is not kept running.
  CompletionClose(Context);
  if (Dhcp != nullptr) Dhcp->Stop(Dhcp);
  if (Context->Dhcp4Child != nullptr) ChildDrop(Context);
  DeferredCallDispatch();
}

VOID EFIAPI Ip4DhcpBindingAppeared(EFI_EVENT, VOID *ContextPointer) {
  auto *Context = static_cast<Ip4Config2Context *>(ContextPointer);
  ASSERT(Context->Signature == IP4_CONFIG2_SIGNATURE);
  if (Context->Dhcp4Child == nullptr && Context->Policy == Ip4Config2PolicyDhcp) Ip4DhcpBegin(Context);
}

EFI_STATUS Ip4DhcpBegin(Ip4Config2Context *Context) {
  Ip4ServiceContext *Service = IP4_SERVICE_FROM_CONFIG2(Context);
  if (Service->State > IP4_SERVICE_UNSTARTED || Context->Dhcp4Child != nullptr) return EFI_SUCCESS;
  // A success of an earlier exchange does not speak for this one: were it kept, a
  // failed exchange would make the next DHCP setting answer at once without a new one.
  Context->DhcpSuccess = FALSE;
  EFI_STATUS Status = ServiceChildCreate(Service->ControllerHandle, Service->ImageHandle,
                                         &gEfiDhcp4ServiceBindingProtocolGuid, &Context->Dhcp4Child);
  if (EFI_ERROR(Status)) {
    Context->Dhcp4Child = nullptr;
    if (Status == EFI_UNSUPPORTED && Context->Dhcp4SbNotifyEvent == nullptr) {
      // The DHCPv4 driver may come later: start once its service binding appears.
      Context->Dhcp4SbNotifyEvent =
          WatchProtocolInstalls(&gEfiDhcp4ServiceBindingProtocolGuid, TPL_CALLBACK, Ip4DhcpBindingAppeared,
                                Context, &Context->Dhcp4SbRegistration);
    }
    return Status;
  }
  if (Context->Dhcp4SbNotifyEvent != nullptr) {
    gBS->CloseEvent(Context->Dhcp4SbNotifyEvent);
    Context->Dhcp4SbNotifyEvent = nullptr;
  }
  VOID *Protocol = nullptr;
  Status = gBS->OpenProtocol(Context->Dhcp4Child, &gEfiDhcp4ProtocolGuid, &Protocol, Service->ImageHandle,
                             Service->ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    ChildDrop(Context);
    return Status;
  }
  Context->Dhcp4 = Protocol;
  EFI_DHCP4_PROTOCOL *Dhcp = DhcpOf(Context);
  EFI_DHCP4_MODE_DATA Mode;
  Status = Dhcp->GetModeData(Dhcp, &Mode);
  if (EFI_ERROR(Status)) {
    ChildDrop(Context);
    return Status;
  }
  if (Mode.State == Dhcp4Bound) {
    Ip4DhcpFinished(nullptr, Context);
    return EFI_SUCCESS;
  }
  // The child's configuration stays but for the option list: only the request list.
  RequestListOption Request = kRequestList;
  auto *Option = reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(&Request);
  EFI_DHCP4_CONFIG_DATA Config = Mode.ConfigData;
  Config.OptionCount = 1;
  Config.OptionList = &Option;
  Status = Dhcp->Configure(Dhcp, &Config);
  if (EFI_ERROR(Status)) {
    ChildDrop(Context);
    return Status;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ip4DhcpFinished, Context, &Context->Dhcp4Event);
  if (EFI_ERROR(Status)) {
    Context->Dhcp4Event = nullptr;
    Dhcp->Configure(Dhcp, nullptr);
    ChildDrop(Context);
    return Status;
  }
  Status = Dhcp->Start(Dhcp, Context->Dhcp4Event);
  if (EFI_ERROR(Status)) {
    CompletionClose(Context);
    Dhcp->Configure(Dhcp, nullptr);
    ChildDrop(Context);
    return Status;
  }
  Service->State = IP4_SERVICE_STARTED;
  DeferredCallDispatch();
  return EFI_SUCCESS;
}
