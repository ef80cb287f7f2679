// DHCPv6 for an attempt: the IPv6 stack gives the address; an information request asks
// for the DNS servers and the boot-file URL that names the target.
#include <Library/BaseMemoryLib.h>
#include <Library/NetLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>

#include "IScsiDhcp.h"
#include "IScsiLibRoutines.h"

namespace {

constexpr UINT16 kOptionRequest = 6;
constexpr UINT16 kOptionDnsServers = 23;
constexpr UINT16 kOptionBootFileUrl = 59;
constexpr UINT16 kOptionBootFileParameters = 60;
constexpr UINTN kOptionsOffset = offsetof(EFI_DHCP6_PACKET, Dhcp6.Option) - offsetof(EFI_DHCP6_PACKET, Dhcp6);
constexpr CHAR8 kIScsiPrefix[] = "iscsi:";
constexpr UINTN kIScsiPrefixLength = sizeof(kIScsiPrefix) - 1;
// A request sent before the stack has an address is sent once more after this wait.
constexpr UINT64 kNoMappingWait = 10ull * 10000000ull;

UINT16 Big16(const UINT8 *Bytes) {
  return (UINT16)((Bytes[0] << 8) | Bytes[1]);
}

struct Option6 {
  const UINT8 *Data;
  UINT16 Length;
  bool Present;
};

// The first occurrence of each wanted option, walked within the packet's length; FALSE for a
// malformed list.
bool FindOptions(const EFI_DHCP6_PACKET *Packet, Option6 *Dns, Option6 *Url, Option6 *Parameters) {
  *Dns = *Url = *Parameters = {nullptr, 0, false};
  if (Packet == nullptr || Packet->Length > Packet->Size || Packet->Length < kOptionsOffset) return false;
  const UINT8 *Options = Packet->Dhcp6.Option;
  UINTN Length = Packet->Length - kOptionsOffset;
  UINTN At = 0;
  while (At < Length) {
    if (At + 4 > Length) return false;
    UINT16 Code = Big16(Options + At);
    UINT16 OptionLength = Big16(Options + At + 2);
    if (At + 4 + OptionLength > Length) return false;
    Option6 *Slot = Code == kOptionDnsServers           ? Dns
                    : Code == kOptionBootFileUrl        ? Url
                    : Code == kOptionBootFileParameters ? Parameters
                                                        : nullptr;
    if (Slot != nullptr && !Slot->Present) *Slot = {Options + At + 4, OptionLength, true};
    At += 4 + OptionLength;
  }
  return true;
}

}  // namespace

EFI_STATUS EFIAPI IScsiDhcp6ReplyParse(EFI_DHCP6_PROTOCOL *This, VOID *Context, EFI_DHCP6_PACKET *Packet) {
  IScsiAttemptRecord *Attempt = static_cast<IScsiAttemptRecord *>(Context);
  if (Attempt == nullptr) return EFI_NOT_READY;
  Option6 Dns, Url, Parameters;
  if (!FindOptions(Packet, &Dns, &Url, &Parameters)) return EFI_NOT_READY;
  if (Dns.Present && (Dns.Length == 0 || Dns.Length % 16 != 0)) return EFI_UNSUPPORTED;
  // The boot-file parameters: a list of (16-bit length, text); the first is the server.
  if (Parameters.Present && (Parameters.Length < 18 || Big16(Parameters.Data) != 16)) return EFI_UNSUPPORTED;
  if (!Url.Present) return EFI_UNSUPPORTED;
  if (Url.Length <= kIScsiPrefixLength || MemCompare(Url.Data, kIScsiPrefix, kIScsiPrefixLength) != 0) {
    return EFI_NOT_FOUND;
  }
  // The text after "iscsi:" counts its positions in 8 bits and a host name fills at most
  // the record's field: longer ones are refused before anything is written.
  UINTN TextLength = Url.Length - kIScsiPrefixLength;
  if (TextLength > kIScsiTargetTextMax) return EFI_INVALID_PARAMETER;
  // The target fields are checked and written first, the DNS servers and server only when
  // they were accepted.
  EFI_STATUS Status = IScsiApplyTargetText(reinterpret_cast<const CHAR8 *>(Url.Data) + kIScsiPrefixLength,
                                           TextLength, TRUE, Attempt);
  if (EFI_ERROR(Status)) return Status;
  if (Dns.Present) {
    MemCopy(Attempt->PrimaryDns.v6.Addr, Dns.Data, 16);
    if (Dns.Length > 16) MemCopy(Attempt->SecondaryDns.v6.Addr, Dns.Data + 16, 16);
  }
  if (Parameters.Present) MemCopy(Attempt->DhcpServer.v6.Addr, Parameters.Data + 2, 16);
  return EFI_SUCCESS;
}

EFI_STATUS IScsiRunDhcp6(EFI_HANDLE Image, EFI_HANDLE Controller, IScsiAttemptRecord *Attempt) {
  if (Image == nullptr || Controller == nullptr || Attempt == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS MediaStatus = EFI_SUCCESS;
  NetDetectMediaWaitTimeout(Controller, kIScsiMediaWait, &MediaStatus);
  if (MediaStatus != EFI_SUCCESS) {
    PrintNoNetworkMessage();
    return EFI_NO_MEDIA;
  }
  if (!Attempt->SessionConfigData.TargetInfoViaDhcp) return EFI_SUCCESS;

  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status = ServiceChildCreate(Controller, Image, &gEfiDhcp6ServiceBindingProtocolGuid, &Child);
  if (EFI_ERROR(Status)) return Status;
  zorn::ScopeExit Destroy(
      [&] { ServiceChildDestroy(Controller, Image, &gEfiDhcp6ServiceBindingProtocolGuid, Child); });
  EFI_DHCP6_PROTOCOL *Dhcp6 = nullptr;
  Status = gBS->OpenProtocol(Child, &gEfiDhcp6ProtocolGuid, reinterpret_cast<VOID **>(&Dhcp6), Image,
                             Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  zorn::ScopeExit Close([&] { gBS->CloseProtocol(Child, &gEfiDhcp6ProtocolGuid, Image, Controller); });

  // The option-request option listing 23, 59 and 60, codes big-endian.
  UINT8 RequestBytes[4 + 6] = {0, kOptionRequest,           0, 6, 0, kOptionDnsServers, 0, kOptionBootFileUrl,
                               0, kOptionBootFileParameters};
  EFI_DHCP6_PACKET_OPTION *Request = reinterpret_cast<EFI_DHCP6_PACKET_OPTION *>(RequestBytes);
  EFI_DHCP6_RETRANSMISSION Retransmission = {4, 1, 10, 30};
  Status = Dhcp6->InfoRequest(Dhcp6, TRUE, Request, 0, nullptr, &Retransmission, nullptr,
                              IScsiDhcp6ReplyParse, Attempt);
  if (Status == EFI_NO_MAPPING) {
    EFI_EVENT Timer = nullptr;
    Status = gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer);
    if (EFI_ERROR(Status)) return Status;
    zorn::ScopeExit CloseTimer([&] { gBS->CloseEvent(Timer); });
    Status = gBS->SetTimer(Timer, TimerRelative, kNoMappingWait);
    if (EFI_ERROR(Status)) return Status;
    // A short stall between the checks lets a clock that only moves when asked to reach
    // the timer too.
    while (gBS->CheckEvent(Timer) == EFI_NOT_READY) gBS->Stall(1000);
    Status = Dhcp6->InfoRequest(Dhcp6, TRUE, Request, 0, nullptr, &Retransmission, nullptr,
                                IScsiDhcp6ReplyParse, Attempt);
  }
  return Status;
}
