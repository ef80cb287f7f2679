// The target text that DHCP hands out ("iscsi:" server:protocol:port:LUN:name), LUN
// texts, address texts and mask prefixes.
#include <Library/BaseMemoryLib.h>

#include "IScsiDhcp.h"
#include "IScsiLibRoutines.h"

namespace {

struct Field {
  CONST CHAR8 *Text;
  UINTN Length;
};

// The fields of a target text, checked before anything is written.
struct TargetFields {
  BOOLEAN UseUrl;
  CHAR8 Url[kIScsiTargetUrlSize];
  EFI_IP_ADDRESS Address;
  UINT16 Port;
  UINT8 Lun[8];
  CHAR8 Name[kIScsiNameMaxSize];
};

// Copies a field into Out (OutSize bytes with a NUL); FALSE when it does not fit.
bool FieldText(const Field &F, CHAR8 *Out, UINTN OutSize) {
  if (F.Length >= OutSize) return false;
  MemCopy(Out, F.Text, F.Length);
  Out[F.Length] = 0;
  return true;
}

// Splits at the next ":" from At; the field ends the text when there is none.
Field NextField(CONST CHAR8 *Text, UINTN Length, UINTN *At) {
  UINTN Start = *At;
  UINTN End = Start;
  while (End < Length && Text[End] != ':') End++;
  *At = End < Length ? End + 1 : Length + 1;
  return {Text + Start, End - Start};
}

}  // namespace

EFI_STATUS IScsiParseLun(CONST CHAR8 *Text, UINT8 *Lun) {
  if (Text == nullptr || Lun == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 Result[8];
  MemClear(Result, sizeof(Result));
  UINTN Group = 0;
  CONST CHAR8 *Cursor = Text;
  while (true) {
    UINTN Digits = 0;
    UINT32 Value = 0;
    while (AsciiIsHexDigit(*Cursor)) {
      if (++Digits > 4) return EFI_INVALID_PARAMETER;
      Value = (Value << 4) | (UINT32)AsciiHexCharValue(*Cursor);
      Cursor++;
    }
    if (Digits == 0 || Group == 4) return EFI_INVALID_PARAMETER;
    Result[2 * Group] = (UINT8)(Value >> 8);
    Result[2 * Group + 1] = (UINT8)Value;
    Group++;
    if (*Cursor == 0) break;
    if (*Cursor != '-') return EFI_INVALID_PARAMETER;
    Cursor++;
  }
  MemCopy(Lun, Result, sizeof(Result));
  return EFI_SUCCESS;
}

EFI_STATUS IScsiTextToIp(CONST CHAR8 *Text, UINT8 IpMode, EFI_IP_ADDRESS *Address) {
  if (Text == nullptr || Address == nullptr) return EFI_INVALID_PARAMETER;
  EFI_IP_ADDRESS Result;
  MemClear(&Result, sizeof(Result));
  EFI_STATUS Status;
  switch (IpMode) {
    case IScsiIpMode4:
    case IScsiAutoconfigTryingIp4:
      Status = AsciiTextToIpv4Address(Text, &Result.v4);
      break;
    case IScsiIpMode6:
    case IScsiAutoconfigTryingIp6:
      Status = AsciiTextToIpv6Address(Text, &Result.v6);
      break;
    case IScsiIpModeAutoconfig:
      Status = AsciiTextToIpv4Address(Text, &Result.v4);
      if (EFI_ERROR(Status)) {
        MemClear(&Result, sizeof(Result));
        Status = AsciiTextToIpv6Address(Text, &Result.v6);
      }
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(Status)) return EFI_INVALID_PARAMETER;
  *Address = Result;
  return EFI_SUCCESS;
}

UINT8 IScsiMaskToPrefix(CONST EFI_IPv4_ADDRESS *Mask) {
  if (Mask == nullptr) return 0;
  UINT32 Value = ((UINT32)Mask->Addr[0] << 24) | ((UINT32)Mask->Addr[1] << 16) |
                 ((UINT32)Mask->Addr[2] << 8) | Mask->Addr[3];
  UINT8 Ones = 0;
  while (Ones < 32 && (Value & (0x80000000u >> Ones)) != 0) Ones++;
  // Every bit after the leading ones must be zero.
  if (Ones < 32 && (Value << Ones) != 0) return 0;
  return Ones;
}

EFI_STATUS IScsiApplyTargetText(CONST CHAR8 *Text, UINTN Length, BOOLEAN Ipv6, IScsiAttemptRecord *Attempt) {
  if (Text == nullptr || Attempt == nullptr) return EFI_INVALID_PARAMETER;
  // Positions within the text are 8-bit counts: a longer text cannot be a target text.
  if (Length > kIScsiTargetTextMax) return EFI_INVALID_PARAMETER;
  TargetFields Out;
  MemClear(&Out, sizeof(Out));
  UINTN At = 0;
  Field Server;
  bool Bracketed = Length > 0 && Text[0] == '[';
  if (Bracketed) {
    UINTN Close = 1;
    while (Close < Length && Text[Close] != ']') Close++;
    if (Close >= Length || (Close + 1 < Length && Text[Close + 1] != ':')) return EFI_INVALID_PARAMETER;
    Server = {Text + 1, Close - 1};
    At = Close + 2;
  } else {
    Server = NextField(Text, Length, &At);
  }
  if (At > Length) return EFI_INVALID_PARAMETER;  // the server is all there is
  Field Protocol = NextField(Text, Length, &At);
  if (At > Length) return EFI_INVALID_PARAMETER;
  Field Port = NextField(Text, Length, &At);
  if (At > Length) return EFI_INVALID_PARAMETER;
  Field Lun = NextField(Text, Length, &At);
  if (At > Length) return EFI_INVALID_PARAMETER;
  Field Name = {Text + At, Length - At};  // the rest, colons and all
  if (Server.Length == 0 || Name.Length == 0 || Protocol.Length > 1) return EFI_INVALID_PARAMETER;
  if (Protocol.Length == 1 && Protocol.Text[0] != '6') return EFI_INVALID_PARAMETER;

  // IPv4: a value beginning with a digit (or in brackets) is an address; IPv6: only the
  // bracketed form is. Anything else is a host name.
  bool IsAddress = Ipv6 ? Bracketed : (Bracketed || (Server.Text[0] >= '0' && Server.Text[0] <= '9'));
  if (IsAddress) {
    CHAR8 AddressText[64];
    if (!FieldText(Server, AddressText, sizeof(AddressText))) return EFI_INVALID_PARAMETER;
    UINT8 Mode = Attempt->SessionConfigData.IpMode;
    if (Mode == IScsiIpModeAutoconfig && Attempt->AutoconfigMode != 0) Mode = Attempt->AutoconfigMode;
    EFI_STATUS Status = IScsiTextToIp(AddressText, Mode, &Out.Address);
    if (EFI_ERROR(Status)) return Status;
  } else {
    if (Server.Length > kIScsiHostNameMax || !FieldText(Server, Out.Url, sizeof(Out.Url))) {
      return EFI_INVALID_PARAMETER;
    }
    Out.UseUrl = TRUE;
  }

  Out.Port = kIScsiDefaultPort;
  if (Port.Length != 0) {
    CHAR8 PortText[24];
    UINT64 Value = 0;
    CHAR8 *End = nullptr;
    if (!FieldText(Port, PortText, sizeof(PortText)) || !(PortText[0] >= '0' && PortText[0] <= '9') ||
        EFI_ERROR(AsciiDecimalToNumberS(PortText, &End, &Value)) || *End != 0) {
      return EFI_INVALID_PARAMETER;
    }
    Out.Port = (UINT16)Value;
  }
  if (Lun.Length != 0) {
    CHAR8 LunText[24];
    if (!FieldText(Lun, LunText, sizeof(LunText))) return EFI_INVALID_PARAMETER;
    EFI_STATUS Status = IScsiParseLun(LunText, Out.Lun);
    if (EFI_ERROR(Status)) return Status;
  }
  if (!FieldText(Name, Out.Name, sizeof(Out.Name))) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(IScsiCheckIqnName(Out.Name, Name.Length))) return EFI_INVALID_PARAMETER;

  IScsiSessionConfigData &Session = Attempt->SessionConfigData;
  Session.UseTargetUrl = Out.UseUrl;
  // The whole field is rewritten, so a shorter name leaves nothing of an older one.
  MemCopy(Session.TargetUrl, Out.Url, sizeof(Session.TargetUrl));
  if (!Out.UseUrl) Session.TargetIpAddress = Out.Address;
  Session.TargetTcpPort = Out.Port;
  MemCopy(Session.BootLun, Out.Lun, sizeof(Session.BootLun));
  MemCopy(Session.TargetName, Out.Name, sizeof(Session.TargetName));
  return EFI_SUCCESS;
}
