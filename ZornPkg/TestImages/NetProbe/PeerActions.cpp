// NetProbe's actions against the peers of a test's namespace (dnsmasq):
//   dhcp6 TRIES        an information request for options 23, 59 and 60 on the first
//                      DHCPv6 service, asked again while it answers EFI_NO_MAPPING (up to
//                      TRIES); prints "info STATUS" per request, then the reply's
//                      options ("option CODE length N"), its DNS servers and boot URL
//   dns4 SERVER NAME   NAME resolved through the first DNSv4 service with SERVER;
//                      prints each "address A.B.C.D" and "lookup STATUS"
#include "PeerActions.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Dhcp6.h>
#include <Protocol/Dns4.h>
#include <Protocol/ServiceBinding.h>

#include "ProbeText.h"

namespace {

constexpr UINT64 kSecond = 10000000;

UINT16 Be16(CONST UINT8 *At) {
  return (UINT16)(At[0] << 8 | At[1]);
}

// A child of the first service binding Binding, and its protocol Guid.
EFI_STATUS OpenChild(EFI_GUID *Binding, EFI_GUID *Guid, VOID **Protocol) {
  EFI_HANDLE Controller = FirstHandle(Binding);
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  if (Controller == nullptr || EFI_ERROR(gBS->HandleProtocol(Controller, Binding, (VOID **)&Sb)))
    return EFI_NOT_FOUND;
  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status = Sb->CreateChild(Sb, &Child);
  if (EFI_ERROR(Status)) return Status;
  return gBS->HandleProtocol(Child, Guid, Protocol);
}

EFI_STATUS EFIAPI ShowReply(EFI_DHCP6_PROTOCOL *This, VOID *, EFI_DHCP6_PACKET *Packet) {
  EFI_DHCP6_PACKET_OPTION *List[32];
  UINT32 Count = 32;
  EFI_STATUS Status = This->Parse(This, Packet, &Count, List);
  if (EFI_ERROR(Status)) {
    Print(u"parse %r\r\n", Status);
    return Status;
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    CONST UINT8 *O = reinterpret_cast<CONST UINT8 *>(List[Index]);
    UINT16 Code = Be16(O), Length = Be16(O + 2);
    Print(u"option %d length %d\r\n", (UINTN)Code, (UINTN)Length);
    for (UINT16 At = 0; Code == 23 && At + 16 <= Length; At += 16) {
      CONST UINT8 *A = O + 4 + At;
      Print(u"dns %x:%x:%x:%x:%x:%x:%x:%x\r\n", (UINTN)Be16(A), (UINTN)Be16(A + 2), (UINTN)Be16(A + 4),
            (UINTN)Be16(A + 6), (UINTN)Be16(A + 8), (UINTN)Be16(A + 10), (UINTN)Be16(A + 12),
            (UINTN)Be16(A + 14));
    }
    if (Code == 59 && Length < 200) {
      CHAR8 Url[201];
      for (UINT16 At = 0; At < Length; At++) Url[At] = (CHAR8)O[4 + At];
      Url[Length] = 0;
      Print(u"url %a\r\n", Url);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS Dhcp6Info(UINTN Tries) {
  EFI_DHCP6_PROTOCOL *Dhcp = nullptr;
  EFI_STATUS Status = OpenChild(&gEfiDhcp6ServiceBindingProtocolGuid, &gEfiDhcp6ProtocolGuid, (VOID **)&Dhcp);
  if (EFI_ERROR(Status)) {
    Print(u"dhcp6 %r\r\n", Status);
    return Status;
  }
  // The option request option: code 6, three codes.
  UINT8 Oro[] = {0, 6, 0, 6, 0, 23, 0, 59, 0, 60};
  EFI_DHCP6_RETRANSMISSION Rt = {1, 3, 2, 0};
  for (UINTN Try = 0; Try < Tries; Try++) {
    Status = Dhcp->InfoRequest(Dhcp, TRUE, reinterpret_cast<EFI_DHCP6_PACKET_OPTION *>(Oro), 0, nullptr, &Rt,
                               nullptr, ShowReply, nullptr);
    Print(u"info %r\r\n", Status);
    if (Status != EFI_NO_MAPPING) break;
  }
  return Status;
}

EFI_STATUS Dns4Lookup(CONST EFI_IPv4_ADDRESS &Server, CHAR16 *Name) {
  EFI_DNS4_PROTOCOL *Dns = nullptr;
  EFI_STATUS Status = OpenChild(&gEfiDns4ServiceBindingProtocolGuid, &gEfiDns4ProtocolGuid, (VOID **)&Dns);
  if (EFI_ERROR(Status)) return Status;
  EFI_IPv4_ADDRESS Servers[1] = {Server};
  EFI_DNS4_CONFIG_DATA Config = {};
  Config.DnsServerListCount = 1;
  Config.DnsServerList = Servers;
  Config.UseDefaultSetting = TRUE;
  Config.Protocol = 17;
  Status = Dns->Configure(Dns, &Config);
  EFI_DNS4_COMPLETION_TOKEN Token = {};
  if (!EFI_ERROR(Status)) Status = gBS->CreateEvent(0, 0, nullptr, nullptr, &Token.Event);
  if (!EFI_ERROR(Status)) Status = Dns->HostNameToIp(Dns, Name, &Token);
  if (!EFI_ERROR(Status)) {
    // Waited for with a timer beside it, so that a lost answer ends the run too.
    EFI_EVENT Timer = nullptr;
    gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer);
    gBS->SetTimer(Timer, TimerRelative, 20 * kSecond);
    EFI_EVENT Both[2] = {Token.Event, Timer};
    UINTN Index = 0;
    gBS->WaitForEvent(2, Both, &Index);
    Status = Index == 0 ? Token.Status : EFI_TIMEOUT;
    if (Index != 0) Dns->Cancel(Dns, &Token);
    gBS->CloseEvent(Timer);
  }
  if (Status == EFI_SUCCESS && Token.RspData.H2AData != nullptr) {
    DNS_HOST_TO_ADDR_DATA *Data = Token.RspData.H2AData;
    for (UINT32 I = 0; I < Data->IpCount; I++)
      Print(u"address %d.%d.%d.%d\r\n", Data->IpList[I].Addr[0], Data->IpList[I].Addr[1],
            Data->IpList[I].Addr[2], Data->IpList[I].Addr[3]);
    gBS->FreePool(Data->IpList);
    gBS->FreePool(Data);
  }
  Print(u"lookup %r\r\n", Status);
  return Status;
}

}  // namespace

EFI_STATUS RunPeerAction(UINTN Count, CHAR16 **Item) {
  EFI_IPv4_ADDRESS Server;
  if (Count == 2 && Equal(Item[0], u"dhcp6")) return Dhcp6Info(Number(Item[1]));
  if (Count == 3 && Equal(Item[0], u"dns4") && Address(Item[1], Server)) return Dns4Lookup(Server, Item[2]);
  return EFI_UNSUPPORTED;
}
