// DHCPv4 for an attempt: the lease for the initiator, the root path for the target.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/Ip4Config2.h>

#include "IScsiDhcp.h"
#include "IScsiLibRoutines.h"

namespace {

// Runs one DHCPv4 exchange for an attempt and copies the result into its record. IScsiRunDhcp4
// waits for media, switches the IPv4 policy to static, then configures and starts a DHCP child. If
// the target comes from DHCP too, IScsiDhcp4OfferCheck runs during the exchange and writes the
// target fields from the root path. Once the child is bound, TakeLease copies the address, DNS
// servers and server identifier. Both option readers go through WalkOptions, whose results point
// into the packet and last no longer than it does.
constexpr UINT8 kOptionPad = 0;
constexpr UINT8 kOptionEnd = 255;
constexpr UINT8 kOptionDns = 6;
constexpr UINT8 kOptionRootPath = 17;
constexpr UINT8 kOptionServerId = 54;
constexpr UINT8 kOptionRequestList = 55;
// Packet->Length counts from the DHCP header, not from the start of the structure, so the offset
// is taken relative to the Dhcp4 member.
constexpr UINTN kOptionsOffset = offsetof(EFI_DHCP4_PACKET, Dhcp4.Option) - offsetof(EFI_DHCP4_PACKET, Dhcp4);
constexpr CHAR8 kIScsiPrefix[] = "iscsi:";
constexpr UINTN kIScsiPrefixLength = sizeof(kIScsiPrefix) - 1;

struct OptionView {
  const UINT8 *Data;
  UINT8 Length;
};

// The options of Packet, walked within its length: FALSE for none or a malformed list.
// Found[code] is the first occurrence of each code.
bool WalkOptions(const EFI_DHCP4_PACKET *Packet, OptionView (&Found)[256], bool *Any) {
  MemClear(Found, sizeof(Found));
  *Any = false;
  // A length equal to the offset means no option bytes at all, which counts as a failure here.
  if (Packet == nullptr || Packet->Length > Packet->Size || Packet->Length <= kOptionsOffset) return false;
  const UINT8 *Options = Packet->Dhcp4.Option;
  UINTN Length = Packet->Length - kOptionsOffset;
  UINTN At = 0;
  while (At < Length) {
    UINT8 Code = Options[At];
    if (Code == kOptionEnd) break;
    // Pad is a lone byte with no length byte after it, so it must be handled before the length is
    // read.
    if (Code == kOptionPad) {
      At++;
      continue;
    }
    // The first test guards the read of the length byte, the second the option's data. With Length
    // 6, the bytes 6, 4, 10, 0, 0, 1 just fit: 0 + 2 + 4 is not above 6.
    if (At + 2 > Length || At + 2 + Options[At + 1] > Length) return false;
    // Data is the presence mark: an option of length 0 still gets a pointer, so callers must check
    // Length apart from it.
    if (Found[Code].Data == nullptr) Found[Code] = {Options + At + 2, Options[At + 1]};
    *Any = true;
    At += 2 + Options[At + 1];
  }
  return *Any;
}

// The IPv4 configuration variable of the controller (named after its MAC text): the
// policy switch below stores the new policy in it, and the attempt's DHCP must not leave
// the controller static at later boots.
struct SavedConfigVariable {
  // Null until the MAC text is known; RestoreConfigVariable then leaves the variable store alone.
  zorn::PoolPtr<CHAR16[]> Name;
  zorn::PoolPtr<UINT8[]> Bytes;
  UINTN Size = 0;
  UINT32 Attributes = 0;
  // Set last, once Bytes, Size and Attributes hold a complete copy.
  bool Exists = false;
};

VOID SaveConfigVariable(EFI_HANDLE Controller, SavedConfigVariable *Saved) {
  if (EFI_ERROR(NicMacString(Controller, Saved->Name.out()))) return;
  EFI_GUID Guid = EFI_IP4_CONFIG2_PROTOCOL_GUID;
  UINTN Size = 0;
  // A call with size 0 fetches just the needed size; EFI_BUFFER_TOO_SMALL is the answer for a
  // variable that has data.
  EFI_STATUS Status = gRT->GetVariable(Saved->Name.get(), &Guid, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return;
  Saved->Bytes = zorn::PoolPtr<UINT8[]>(PoolAlloc(Size));
  if (Saved->Bytes.get() == nullptr) return;
  Status = gRT->GetVariable(Saved->Name.get(), &Guid, &Saved->Attributes, &Size, Saved->Bytes.get());
  if (EFI_ERROR(Status)) return;
  Saved->Size = Size;
  Saved->Exists = true;
}

VOID RestoreConfigVariable(SavedConfigVariable *Saved) {
  if (Saved->Name.get() == nullptr) return;
  EFI_GUID Guid = EFI_IP4_CONFIG2_PROTOCOL_GUID;
  if (Saved->Exists) {
    gRT->SetVariable(Saved->Name.get(), &Guid, Saved->Attributes, Saved->Size, Saved->Bytes.get());
  } else {
    // Size 0 deletes the variable, so one that the policy switch created does not stay behind.
    gRT->SetVariable(Saved->Name.get(), &Guid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 0,
                     nullptr);
  }
}

// Turns the IPv4 policy to static so that the IPv4 driver runs no DHCP client of its own
// beside ours; the stored configuration is kept as it was.
EFI_STATUS PolicyToStatic(EFI_HANDLE Controller) {
  EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
  if (EFI_ERROR(
          gBS->HandleProtocol(Controller, &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Config)))) {
    // Without this protocol on the controller there is no policy to switch, so DHCP may go ahead.
    return EFI_SUCCESS;
  }
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  UINTN Size = sizeof(Policy);
  EFI_STATUS Status = Config->GetData(Config, Ip4Config2DataTypePolicy, &Size, &Policy);
  if (EFI_ERROR(Status)) return Status;
  // Returning here avoids needless writes to the variable store.
  if (Policy == Ip4Config2PolicyStatic) return EFI_SUCCESS;
  SavedConfigVariable Saved;
  SaveConfigVariable(Controller, &Saved);
  Policy = Ip4Config2PolicyStatic;
  Status = Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
  // Runs even when SetData failed, and after it, since it has to overwrite what SetData stored.
  // The running policy stays static while the stored one returns to its old value.
  RestoreConfigVariable(&Saved);
  return Status;
}

// The lease and the reply's DNS servers and server identifier.
EFI_STATUS TakeLease(const EFI_DHCP4_MODE_DATA &Mode, IScsiAttemptRecord *Attempt) {
  IScsiSessionConfigData &Session = Attempt->SessionConfigData;
  // The address fields are unions sized for IPv6; clearing them first removes leftover bytes
  // behind the four that IPv4 fills.
  MemClear(&Session.InitiatorIpAddress, sizeof(Session.InitiatorIpAddress));
  MemClear(&Session.InitiatorGateway, sizeof(Session.InitiatorGateway));
  Session.InitiatorIpAddress.v4 = Mode.ClientAddress;
  Session.InitiatorNetmask = Mode.SubnetMask;
  Session.InitiatorGateway.v4 = Mode.RouterAddress;
  OptionView Found[256];
  bool Any = false;
  // The lease fields above are already written when this fails, so an error does not mean an
  // untouched record.
  if (!WalkOptions(Mode.ReplyPacket, Found, &Any)) return EFI_DEVICE_ERROR;
  const OptionView &Dns = Found[kOptionDns];
  if (Dns.Data != nullptr) {
    // DNS servers come as a packed list of 4-byte addresses. Length 12 holds three, of which the
    // first two are kept; length 6 is refused.
    if (Dns.Length == 0 || Dns.Length % 4 != 0) return EFI_INVALID_PARAMETER;
    MemClear(&Attempt->PrimaryDns, sizeof(Attempt->PrimaryDns));
    MemCopy(Attempt->PrimaryDns.v4.Addr, Dns.Data, 4);
    if (Dns.Length > 4) {
      MemClear(&Attempt->SecondaryDns, sizeof(Attempt->SecondaryDns));
      MemCopy(Attempt->SecondaryDns.v4.Addr, Dns.Data + 4, 4);
    }
  }
  const OptionView &Server = Found[kOptionServerId];
  if (Server.Data != nullptr) {
    if (Server.Length != 4) return EFI_INVALID_PARAMETER;
    MemClear(&Attempt->DhcpServer, sizeof(Attempt->DhcpServer));
    MemCopy(Attempt->DhcpServer.v4.Addr, Server.Data, 4);
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI IScsiDhcp4OfferCheck(EFI_DHCP4_PROTOCOL *This, VOID *Context, EFI_DHCP4_STATE State,
                                       EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet,
                                       EFI_DHCP4_PACKET **NewPacket) {
  // Other events of the exchange pass unchecked. Both offer events are parsed, so the target
  // fields are written again from the packet handed over at selection.
  if (Event != Dhcp4RcvdOffer && Event != Dhcp4SelectOffer) return EFI_SUCCESS;
  IScsiAttemptRecord *Attempt = static_cast<IScsiAttemptRecord *>(Context);
  if (Attempt == nullptr) return EFI_NOT_READY;
  OptionView Found[256];
  bool Any = false;
  if (!WalkOptions(Packet, Found, &Any)) return EFI_NOT_READY;
  const OptionView &Root = Found[kOptionRootPath];
  if (Root.Data == nullptr) return EFI_NOT_READY;
  // At least one character must follow the prefix, and the comparison is case-sensitive. The
  // length test comes first, so the comparison stays inside the option.
  if (Root.Length <= kIScsiPrefixLength || MemCompare(Root.Data, kIScsiPrefix, kIScsiPrefixLength) != 0) {
    return EFI_NOT_FOUND;
  }
  return IScsiApplyTargetText(reinterpret_cast<const CHAR8 *>(Root.Data) + kIScsiPrefixLength,
                              Root.Length - kIScsiPrefixLength, FALSE, Attempt);
}

EFI_STATUS IScsiRunDhcp4(EFI_HANDLE Image, EFI_HANDLE Controller, IScsiAttemptRecord *Attempt) {
  if (Image == nullptr || Controller == nullptr || Attempt == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS MediaStatus = EFI_SUCCESS;
  // The outcome is read from MediaStatus; the call's own return value is not used.
  NetDetectMediaWaitTimeout(Controller, kIScsiMediaWait, &MediaStatus);
  if (MediaStatus != EFI_SUCCESS) {
    PrintNoNetworkMessage();
    return EFI_NO_MEDIA;
  }
  EFI_STATUS Status = PolicyToStatic(Controller);
  if (EFI_ERROR(Status)) return Status;

  EFI_HANDLE Child = nullptr;
  Status = ServiceChildCreate(Controller, Image, &gEfiDhcp4ServiceBindingProtocolGuid, &Child);
  if (EFI_ERROR(Status)) return Status;
  // Scope guards run in reverse order of declaration: the instance is stopped and unconfigured,
  // then the protocol closed, then the child destroyed. Keep the declarations in this order.
  zorn::ScopeExit Destroy(
      [&] { ServiceChildDestroy(Controller, Image, &gEfiDhcp4ServiceBindingProtocolGuid, Child); });
  EFI_DHCP4_PROTOCOL *Dhcp4 = nullptr;
  Status = gBS->OpenProtocol(Child, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&Dhcp4), Image,
                             Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  zorn::ScopeExit Close([&] { gBS->CloseProtocol(Child, &gEfiDhcp4ProtocolGuid, Image, Controller); });

  // The parameter request list: subnet mask, router, DNS servers, and the root path when
  // the target comes from DHCP too.
  UINT8 RequestBytes[2 + 4] = {kOptionRequestList, 3, 1, 3, kOptionDns, kOptionRootPath};
  // The root path code sits last in the array, so length 3 hides it and length 4 includes it.
  if (Attempt->SessionConfigData.TargetInfoViaDhcp) RequestBytes[1] = 4;
  EFI_DHCP4_PACKET_OPTION *Options[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(RequestBytes)};
  EFI_DHCP4_CONFIG_DATA Config;
  MemClear(&Config, sizeof(Config));
  Config.OptionCount = 1;
  Config.OptionList = Options;
  // Without the callback no offer is turned down for lacking a root path, which suits a target
  // configured by hand.
  if (Attempt->SessionConfigData.TargetInfoViaDhcp) {
    Config.Dhcp4Callback = IScsiDhcp4OfferCheck;
    Config.CallbackContext = Attempt;
  }
  Status = Dhcp4->Configure(Dhcp4, &Config);
  if (EFI_ERROR(Status)) return Status;
  zorn::ScopeExit Unconfigure([&] {
    Dhcp4->Stop(Dhcp4);
    Dhcp4->Configure(Dhcp4, nullptr);
  });
  // With no completion event, Start blocks until the exchange ends.
  Status = Dhcp4->Start(Dhcp4, nullptr);
  if (EFI_ERROR(Status)) return Status;
  EFI_DHCP4_MODE_DATA Mode;
  MemClear(&Mode, sizeof(Mode));
  Status = Dhcp4->GetModeData(Dhcp4, &Mode);
  if (EFI_ERROR(Status)) return Status;
  if (Mode.State != Dhcp4Bound) return EFI_NO_MAPPING;
  // TakeLease finishes before the guards stop the child, so the reply packet is read while the
  // instance is still configured.
  return TakeLease(Mode, Attempt);
}
