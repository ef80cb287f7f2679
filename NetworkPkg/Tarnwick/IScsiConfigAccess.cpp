// The configuration access of the form set: ExtractConfig fills the buffer from the attempt
// being edited, the loaded attempts' keyword fields and the lists; RouteConfig sets the
// initiator name or acts on the one keyword the configuration's offset names.
#include <Library/BaseLib/SafeString.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiHiiServicesLib.h>

#include "IScsiConfigForms.h"
#include "IScsiDhcp.h"
#include "IScsiForm.h"
#include "IScsiFormInternal.h"
#include "IScsiLibRoutines.h"

namespace {

// Moves iSCSI settings between the attempt records and the text form used by HII configuration
// routing. Extraction fills a cleared buffer from the attempt being edited, the loaded attempts
// and the controller list, and the routing protocol turns it into text. Routing does the reverse
// and then takes one action: it sets the initiator name, runs a list operation, or uses the text's
// offset to find one keyword of one attempt, which is checked, stored and saved. Both directions
// work on the lists in mPrivate, and adding attempts depends on the controller chosen by an
// earlier request.
CONST CHAR16 kVarStoreName[] = u"ISCSI_CONFIG_IFR_NVDATA";
CONST CHAR16 kInvalidName[] = u"Invalid iSCSI Name!";
CONST CHAR16 kNoInitiatorName[] = u"Error: please configure iSCSI initiator name first!";
CONST CHAR16 kCheckIpMode[] = u"Invalid Configuration, Check value of IpMode or Enable DHCP!";
CONST CHAR16 kCheckTargetDhcp[] = u"Invalid Configuration, Check value of IpMode or Target Via DHCP!";

// The cast holds only while Link is the first member of the record. The controller loops below
// make the same assumption about IScsiNicInfo.
IScsiAttemptRecord *AttemptOf(ListLink *Link) {
  return reinterpret_cast<IScsiAttemptRecord *>(Link);
}

BOOLEAN NamesOurStore(CONST CHAR16 *Text) {
  EFI_GUID Guid = IScsiConfigFormSetGuid;
  return ConfigHeaderMatches(Text, &Guid, kVarStoreName);
}

IP4_ADDR Ip4Value(CONST EFI_IPv4_ADDRESS &A) {
  return (IP4_ADDR)A.Addr[0] << 24 | (IP4_ADDR)A.Addr[1] << 16 | (IP4_ADDR)A.Addr[2] << 8 | A.Addr[3];
}

// The target address text: the host name, or a non-zero address in the mode's form.
VOID TargetAddressToField(CONST IScsiAttemptRecord *Attempt, CHAR16 *Field, UINTN Chars) {
  CONST IScsiSessionConfigData &S = Attempt->SessionConfigData;
  if (S.UseTargetUrl) {
    IScsiFieldWriteAscii(Field, Chars, S.TargetUrl);
  } else if (!IScsiIsZeroIp(&S.TargetIpAddress)) {
    if (S.IpMode == IScsiIpMode6)
      IScsiIp6ToField(&S.TargetIpAddress.v6, Field, Chars);
    else
      IScsiIp4ToField(&S.TargetIpAddress.v4, Field, Chars);
  }
}

// The attempt's keyword fields (slot Index - 1); secrets stay empty.
VOID KeywordFieldsFill(CONST IScsiAttemptRecord *Attempt, IScsiConfigIfrNvData *Data) {
  // Attempt numbers start at 1. Number 0 wraps to a huge unsigned value, so the single test below
  // refuses both ends of the range.
  UINTN I = Attempt->AttemptConfigIndex - 1u;
  if (I >= kIScsiMaxAttempts) return;
  CONST IScsiSessionConfigData &S = Attempt->SessionConfigData;
  IScsiFieldWriteAscii(Data->ISCSIAttemptName[I], kIScsiAttemptNameChars, Attempt->AttemptName);
  Data->ISCSIBootEnableList[I] = S.Enabled;
  Data->ISCSIIpAddressTypeList[I] = S.IpMode;
  Data->ISCSIConnectRetry[I] = S.ConnectRetryCount;
  Data->ISCSIConnectTimeout[I] = S.ConnectTimeout;
  Data->ISCSIInitiatorInfoViaDHCP[I] = S.InitiatorInfoViaDhcp;
  Data->ISCSITargetInfoViaDHCP[I] = S.TargetInfoViaDhcp;
  Data->ISCSITargetTcpPort[I] = S.TargetTcpPort;
  Data->ISCSIAuthenticationMethod[I] = Attempt->AuthenticationType;
  Data->ISCSIChapType[I] = Attempt->AuthConfigData.CHAPType;
  IScsiKeywordTexts &T = Data->Keyword[I];
  IScsiIsidToField(S.Isid, T.Isid, kIScsiIsidChars);
  // In the other modes the three address texts keep the zeros that IScsiBufferFill put there.
  if (S.IpMode == IScsiIpMode4) {
    IScsiIp4ToField(&S.InitiatorIpAddress.v4, T.InitiatorIp, kIScsiAddressChars);
    IScsiIp4ToField(&S.InitiatorNetmask, T.InitiatorNetmask, kIScsiAddressChars);
    IScsiIp4ToField(&S.InitiatorGateway.v4, T.InitiatorGateway, kIScsiAddressChars);
  }
  IScsiFieldWriteAscii(T.TargetName, kIScsiNameMaxSize, S.TargetName);
  TargetAddressToField(Attempt, T.TargetIp, kIScsiTargetAddressChars);
  IScsiLunToField(S.BootLun, T.Lun, kIScsiLunChars);
  IScsiFieldWriteAscii(T.ChapName, kIScsiChapNameSize, Attempt->AuthConfigData.CHAPName);
  IScsiFieldWriteAscii(T.ReverseChapName, kIScsiChapNameSize, Attempt->AuthConfigData.ReverseCHAPName);
}

// The controllers' MAC texts joined by "/", as many as fit the field with its NUL.
VOID MacListFill(IScsiConfigIfrNvData *Data) {
  UINTN Used = 0;
  for (ListLink *Link = GetFirstNode(&mPrivate->NicList); !ListIsHead(&mPrivate->NicList, Link);
       Link = ListNext(&mPrivate->NicList, Link)) {
    IScsiNicInfo *Nic = reinterpret_cast<IScsiNicInfo *>(Link);
    CHAR8 Mac[kIScsiMacTextSize];
    if (EFI_ERROR(IScsiFormatMacText(Nic->MacAddress, Nic->MacSize, Nic->VlanId, Mac, sizeof(Mac)))) continue;
    UINTN Length = AsciiStrnLenS(Mac, sizeof(Mac));
    // Every text after the first needs one more character for the "/" before it.
    UINTN Need = Length + (Used != 0 ? 1 : 0);
    // The comparison includes equality to keep the last character of the field zero. The first
    // text that does not fit ends the list, even if a later, shorter one would fit.
    if (Used + Need >= kIScsiKeywordListChars) break;
    if (Used != 0) Data->IScsiMacAddr[Used++] = u'/';
    // The cast to UINT8 stops a negative CHAR8 from being sign-extended into a wrong CHAR16.
    for (UINTN At = 0; At < Length; At++) Data->IScsiMacAddr[Used++] = (UINT8)Mac[At];
  }
}

// The loaded attempts' names, each as "Attempt:N " , cut to 48 characters.
VOID DisplayListFill(IScsiConfigIfrNvData *Data) {
  constexpr UINTN kLimit = 48;
  UINTN Used = 0;
  for (ListLink *Link = GetFirstNode(&mPrivate->AttemptList); !ListIsHead(&mPrivate->AttemptList, Link);
       Link = ListNext(&mPrivate->AttemptList, Link)) {
    IScsiAttemptRecord *Attempt = AttemptOf(Link);
    UINTN Length = AsciiStrnLenS(Attempt->AttemptName, sizeof(Attempt->AttemptName));
    for (UINTN At = 0; At < Length && Used < kLimit; At++) {
      CHAR16 C = (UINT8)Attempt->AttemptName[At];
      // The last but one character is overwritten with a colon, so "Attempt 1" shows as
      // "Attempt:1". With the blank after it that makes 10 characters, so four such names fit
      // whole and the fifth is cut after its colon.
      if (Length >= 2 && At == Length - 2) C = u':';
      Data->IScsiDisplayAttemptList[Used++] = C;
    }
    if (Used < kLimit) Data->IScsiDisplayAttemptList[Used++] = u' ';
  }
}

// The initiator name into the buffer (empty when it cannot be read).
VOID InitiatorNameFill(IScsiConfigIfrNvData *Data) {
  CHAR8 Name[kIScsiNameMaxSize] = {};
  UINTN Size = sizeof(Name);
  if (EFI_ERROR(IScsiGetInitiatorName(&gIScsiInitiatorName, &Size, Name))) return;
  // Ends the text inside the array whatever the read returned.
  Name[sizeof(Name) - 1] = 0;
  IScsiFieldWriteAscii(Data->InitiatorName, kIScsiNameMaxSize, Name);
}

// IScsiFormRoute uses this as a gate: attempts cannot be changed by keyword until an initiator
// name exists.
BOOLEAN InitiatorNameReadable() {
  CHAR8 Name[kIScsiNameMaxSize];
  UINTN Size = sizeof(Name);
  return !EFI_ERROR(IScsiGetInitiatorName(&gIScsiInitiatorName, &Size, Name)) && Size != 0;
}

// The position of a loaded attempt in the list, or -1.
INTN PositionOf(UINT8 Index) {
  // The delete routine takes its flags by list position and not by attempt number. With attempts
  // 3, 1 and 5 loaded in that order, number 5 is at position 2.
  INTN Position = 0;
  for (ListLink *Link = GetFirstNode(&mPrivate->AttemptList); !ListIsHead(&mPrivate->AttemptList, Link);
       Link = ListNext(&mPrivate->AttemptList, Link), Position++) {
    if (AttemptOf(Link)->AttemptConfigIndex == Index) return Position;
  }
  return -1;
}

// "&OFFSET=" in the configuration, read as hexadecimal; false when absent.
bool ConfigOffset(CONST CHAR16 *Configuration, UINTN *Offset) {
  CONST CHAR16 *At = StrStr(Configuration, u"&OFFSET=");
  if (At == nullptr) return false;
  // Steps over the 8 characters of "&OFFSET=". Only the first offset in the text is read.
  At += 8;
  UINTN Value = 0, Digits = 0;
  for (; *At != 0 && *At != u'&'; At++, Digits++) {
    CHAR16 C = *At;
    UINTN D = C >= u'0' && C <= u'9'   ? (UINTN)(C - u'0')
              : C >= u'a' && C <= u'f' ? (UINTN)(C - u'a' + 10)
              : C >= u'A' && C <= u'F' ? (UINTN)(C - u'A' + 10)
                                       : 16;
    // The limit is tested before the shift, so the result stays within 28 bits and cannot wrap.
    // "1A4" gives 0x1A4, or 420.
    if (D == 16 || Value > 0xFFFFFF) return false;
    Value = Value << 4 | D;
  }
  *Offset = Value;
  // An offset with no digits leaves 0 in the output and is reported as absent.
  return Digits != 0;
}

EFI_STATUS RefusePopup(CONST CHAR16 *Text) {
  gIScsiFormPopup(Text);
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS SetInitiatorNameFromField(CONST CHAR16 *Field) {
  CHAR8 Name[kIScsiNameMaxSize];
  EFI_STATUS Status = IScsiFieldToAscii(Field, kIScsiNameMaxSize, Name, sizeof(Name));
  if (!EFI_ERROR(Status)) {
    // The size passed on includes the closing NUL.
    UINTN Size = AsciiStrnLenS(Name, sizeof(Name)) + 1;
    Status = IScsiSetInitiatorName(&gIScsiInitiatorName, &Size, Name);
  }
  if (EFI_ERROR(Status)) gIScsiFormPopup(kInvalidName);
  return Status;
}

// Add list of the keywords: bind each named free slot to the active controller.
EFI_STATUS AddAttempts(IScsiConfigIfrNvData *Data) {
  UINT8 List[kIScsiMaxAttempts];
  UINTN Count = 0;
  if (EFI_ERROR(IScsiParseAttemptList(Data->IScsiAddAttempts, kIScsiKeywordListChars, List, &Count))) {
    return RefusePopup(u"Error: The add attempt list is invalid");
  }
  // The whole list is checked before the first attempt is bound, so a number that is out of range
  // or already loaded refuses the request with nothing changed.
  for (UINTN At = 0; At < Count; At++) {
    if (List[At] > kIScsiMaxAttempts || IScsiFindAttemptByIndex(List[At]) != nullptr) {
      return RefusePopup(u"Error: The add attempt list is invalid");
    }
  }
  // The active controller is the one that SelectController stored, so a request naming the MAC has
  // to come before the add request.
  IScsiNicInfo *Nic = IScsiFindNicByIndex(mPrivate->ActiveNicIndex);
  if (Nic == nullptr) return EFI_NOT_FOUND;
  for (UINTN At = 0; At < Count; At++) {
    // The record belongs to this pointer until release() below, so each early return in the loop
    // frees it.
    zorn::PoolPtr<IScsiAttemptRecord> Attempt(IScsiReadAttemptVariable(List[At]));
    if (Attempt.get() == nullptr || Attempt->InUse) return EFI_INVALID_PARAMETER;
    EFI_STATUS Status = IScsiBindAttempt(Attempt.get(), Nic);
    if (EFI_ERROR(Status)) return Status;
    Attempt->HelpToken = IScsiDescribeAttempt(Attempt.get());
    Status = IScsiAppendAttemptOrder(Attempt->AttemptConfigIndex);
    if (EFI_ERROR(Status)) return Status;
    // The slot was free and so counted as disabled; this moves the counters to the mode the record
    // holds.
    Status = IScsiMoveModeCounters(IScsiModeDisabled, Attempt->SessionConfigData.Enabled);
    if (EFI_ERROR(Status)) return Status;
    Status = IScsiSaveAttempt(Attempt.get());
    if (EFI_ERROR(Status)) return Status;
    mPrivate->AttemptCount++;
    // Ownership passes to the attempt list here, after the record has been saved. Attempts added
    // in earlier rounds stay in place if a later one fails.
    ListAppend(&mPrivate->AttemptList, &Attempt.release()->Link);
  }
  return EFI_SUCCESS;
}

EFI_STATUS DeleteAttempts(IScsiConfigIfrNvData *Data) {
  UINT8 List[kIScsiMaxAttempts];
  UINTN Count = 0;
  EFI_STATUS Status = IScsiParseAttemptList(Data->IScsiDeleteAttempts, kIScsiKeywordListChars, List, &Count);
  UINT8 Flags[kIScsiMaxAttempts] = {};
  for (UINTN At = 0; !EFI_ERROR(Status) && At < Count; At++) {
    INTN Position = PositionOf(List[At]);
    // The upper bound protects Flags, which has one entry for each possible attempt.
    if (Position < 0 || Position >= (INTN)kIScsiMaxAttempts)
      Status = EFI_INVALID_PARAMETER;
    else
      Flags[Position] = 1;
  }
  // Flags are only collected in the loop, so one unknown number refuses the request before
  // anything is deleted.
  if (EFI_ERROR(Status)) return RefusePopup(u"Error: The delete attempt list is invalid");
  return IScsiDeleteFlaggedAttempts(Flags);
}

EFI_STATUS OrderAttempts(IScsiConfigIfrNvData *Data) {
  UINT8 List[kIScsiMaxAttempts];
  UINTN Count = 0;
  EFI_STATUS Status = IScsiParseAttemptList(Data->IScsiAttemptOrder, kIScsiKeywordListChars, List, &Count);
  for (UINTN At = 0; !EFI_ERROR(Status) && At < Count; At++) {
    if (IScsiFindAttemptByIndex(List[At]) == nullptr) Status = EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(Status)) return RefusePopup(u"Error: The new attempt order list is invalid");
  // Clearing first leaves zeros after the last listed attempt, so a shorter order does not keep
  // the tail of an older one.
  MemClear(Data->DynamicOrderedList, sizeof(Data->DynamicOrderedList));
  MemCopy(Data->DynamicOrderedList, List, Count);
  return IScsiOrderAttempts(Data->DynamicOrderedList);
}

EFI_STATUS SelectController(IScsiConfigIfrNvData *Data) {
  CHAR8 Wanted[kIScsiMacTextSize];
  // Text that does not convert into a buffer of one MAC's size cannot name a controller, so it
  // counts as not found.
  if (EFI_ERROR(IScsiFieldToAscii(Data->IScsiMacAddr, kIScsiKeywordListChars, Wanted, sizeof(Wanted)))) {
    return EFI_NOT_FOUND;
  }
  for (ListLink *Link = GetFirstNode(&mPrivate->NicList); !ListIsHead(&mPrivate->NicList, Link);
       Link = ListNext(&mPrivate->NicList, Link)) {
    IScsiNicInfo *Nic = reinterpret_cast<IScsiNicInfo *>(Link);
    CHAR8 Mac[kIScsiMacTextSize];
    if (EFI_ERROR(IScsiFormatMacText(Nic->MacAddress, Nic->MacSize, Nic->VlanId, Mac, sizeof(Mac)))) continue;
    UINTN Length = AsciiStrnLenS(Mac, sizeof(Mac));
    // The text must equal one controller's full text, as MacListFill writes it from the address
    // and VLAN. Case matters, and a list joined by "/" does not match.
    if (AsciiStrnLenS(Wanted, sizeof(Wanted)) == Length && MemCompare(Mac, Wanted, Length) == 0) {
      mPrivate->ActiveNicIndex = Nic->NicIndex;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// An IPv4 text of a field; false when it is not one.
bool FieldIp4(CONST CHAR16 *Field, UINTN Chars, EFI_IPv4_ADDRESS *Address) {
  CHAR8 Text[kIScsiAddressChars + 1];
  if (EFI_ERROR(IScsiFieldToAscii(Field, Chars, Text, sizeof(Text)))) return false;
  return !EFI_ERROR(AsciiTextToIpv4Address(Text, Address));
}

}  // namespace

// The initiator address, mask and gateway rules of the form and the keywords.
EFI_STATUS IScsiApplyIp4Field(IScsiAttemptRecord *Attempt, UINTN Which, CONST CHAR16 *Field, UINTN Chars) {
  IScsiSessionConfigData &S = Attempt->SessionConfigData;
  EFI_IPv4_ADDRESS Address;
  bool Parsed = FieldIp4(Field, Chars, &Address);
  // The address and gateway are checked against the mask already stored, so the order of requests
  // matters. While the mask is zero, an address that parses is accepted.
  IP4_ADDR Mask = Ip4Value(S.InitiatorNetmask);
  if (Which == 0) {
    if (!Parsed || (Mask != 0 && !NetIp4IsUnicastAddress(Ip4Value(Address), Mask))) {
      return RefusePopup(u"Invalid IP address!");
    }
    // The IPv4 form fills only part of the union, so the whole of it is cleared to drop the rest
    // of an older IPv6 address.
    MemClear(&S.InitiatorIpAddress, sizeof(S.InitiatorIpAddress));
    S.InitiatorIpAddress.v4 = Address;
  } else if (Which == 1) {
    // A zero mask is accepted and means unset. Otherwise a prefix length of 0 is the sign that the
    // bits do not form a mask.
    if (!Parsed || (Ip4Value(Address) != 0 && IScsiMaskToPrefix(&Address) == 0)) {
      return RefusePopup(u"Invalid Subnet Mask!");
    }
    S.InitiatorNetmask = Address;
  } else {
    // A zero gateway is accepted as no gateway.
    if (!Parsed ||
        (Ip4Value(Address) != 0 && Mask != 0 && !NetIp4IsUnicastAddress(Ip4Value(Address), Mask))) {
      return RefusePopup(u"Invalid Gateway!");
    }
    MemClear(&S.InitiatorGateway, sizeof(S.InitiatorGateway));
    S.InitiatorGateway.v4 = Address;
  }
  return EFI_SUCCESS;
}

// The target address text: an address valid for the mode, else a host name of at most
// MaxName characters.
EFI_STATUS IScsiApplyTargetAddress(IScsiAttemptRecord *Attempt, CONST CHAR16 *Field, UINTN Chars,
                                   UINTN MaxName) {
  IScsiSessionConfigData &S = Attempt->SessionConfigData;
  CHAR8 Text[kIScsiNameMaxSize];
  EFI_STATUS Status = IScsiFieldToAscii(Field, Chars, Text, sizeof(Text));
  if (EFI_ERROR(Status) || AsciiStrnLenS(Text, sizeof(Text)) > MaxName) return EFI_INVALID_PARAMETER;
  EFI_IP_ADDRESS Address;
  MemClear(&Address, sizeof(Address));
  // Text that is not an address, or is not valid as a target in this mode, is not refused but
  // falls through and is kept as a host name.
  if (!EFI_ERROR(IScsiTextToIp(Text, S.IpMode, &Address)) && IScsiIsValidTargetIp(S.IpMode, &Address)) {
    S.TargetIpAddress = Address;
    S.UseTargetUrl = FALSE;
    return EFI_SUCCESS;
  }
  S.UseTargetUrl = TRUE;
  MemClear(&S.TargetIpAddress, sizeof(S.TargetIpAddress));
  // The copy below brings no NUL, so the cleared array supplies it. MaxName must therefore be
  // smaller than the array.
  MemClear(S.TargetUrl, sizeof(S.TargetUrl));
  MemCopy(S.TargetUrl, Text, AsciiStrnLenS(Text, sizeof(Text)));
  return EFI_SUCCESS;
}

// Loads the edited attempt into the form's own fields. The buffer may still hold another attempt,
// so fields that are written only under a condition are cleared first.
VOID IScsiAttemptToBuffer(CONST IScsiAttemptRecord *Attempt, IScsiConfigIfrNvData *Data) {
  CONST IScsiSessionConfigData &S = Attempt->SessionConfigData;
  // Tests the type left in the buffer by the previous attempt and must run before that field is
  // replaced below. Otherwise, going from a CHAP attempt to one without CHAP would leave the old
  // names in place.
  if (Data->AuthenticationType == IScsiAuthChap) {
    MemClear(Data->CHAPName, sizeof(Data->CHAPName));
    MemClear(Data->CHAPSecret, sizeof(Data->CHAPSecret));
    MemClear(Data->ReverseCHAPName, sizeof(Data->ReverseCHAPName));
    MemClear(Data->ReverseCHAPSecret, sizeof(Data->ReverseCHAPSecret));
  }
  Data->Enabled = S.Enabled;
  Data->IpMode = S.IpMode;
  Data->InitiatorInfoFromDhcp = S.InitiatorInfoViaDhcp;
  Data->TargetInfoFromDhcp = S.TargetInfoViaDhcp;
  Data->TargetPort = S.TargetTcpPort;
  // The helpers write nothing for a zero target address, and the local addresses are written for
  // IPv4 only, so older text would show through without these clears.
  MemClear(Data->LocalIp, sizeof(Data->LocalIp));
  MemClear(Data->SubnetMask, sizeof(Data->SubnetMask));
  MemClear(Data->Gateway, sizeof(Data->Gateway));
  MemClear(Data->TargetIp, sizeof(Data->TargetIp));
  if (S.IpMode == IScsiIpMode4) {
    IScsiIp4ToField(&S.InitiatorIpAddress.v4, Data->LocalIp, kIScsiAddressChars);
    IScsiIp4ToField(&S.InitiatorNetmask, Data->SubnetMask, kIScsiAddressChars);
    IScsiIp4ToField(&S.InitiatorGateway.v4, Data->Gateway, kIScsiAddressChars);
  }
  TargetAddressToField(Attempt, Data->TargetIp, kIScsiTargetAddressChars);
  IScsiFieldWriteAscii(Data->TargetName, kIScsiNameMaxSize, S.TargetName);
  IScsiLunToField(S.BootLun, Data->BootLun, kIScsiLunChars);
  IScsiIsidToField(S.Isid, Data->IsId, kIScsiIsidChars);
  Data->ConnectRetryCount = S.ConnectRetryCount;
  Data->ConnectTimeout = S.ConnectTimeout;
  Data->AuthenticationType = Attempt->AuthenticationType;
  if (Attempt->AuthenticationType == IScsiAuthChap) {
    Data->CHAPType = Attempt->AuthConfigData.CHAPType;
    IScsiFieldWriteAscii(Data->CHAPName, kIScsiChapNameSize, Attempt->AuthConfigData.CHAPName);
    IScsiFieldWriteAscii(Data->ReverseCHAPName, kIScsiChapNameSize, Attempt->AuthConfigData.ReverseCHAPName);
  }
  // A stored secret is never copied into the buffer.
  MemClear(Data->CHAPSecret, sizeof(Data->CHAPSecret));
  MemClear(Data->ReverseCHAPSecret, sizeof(Data->ReverseCHAPSecret));
  IScsiFieldWriteAscii(Data->AttemptName, kIScsiAttemptNameChars, Attempt->AttemptName);
}

// Rebuilds the whole buffer. The clear at the start matters because the fill functions skip what
// has no value, and because MacListFill and DisplayListFill write no closing NUL.
VOID IScsiBufferFill(IScsiConfigIfrNvData *Data) {
  MemClear(Data, sizeof(*Data));
  if (IScsiAttemptRecord *Current = IScsiFormCurrent()) IScsiAttemptToBuffer(Current, Data);
  if (mPrivate != nullptr) {
    for (ListLink *Link = GetFirstNode(&mPrivate->AttemptList); !ListIsHead(&mPrivate->AttemptList, Link);
         Link = ListNext(&mPrivate->AttemptList, Link)) {
      KeywordFieldsFill(AttemptOf(Link), Data);
    }
    MacListFill(Data);
    DisplayListFill(Data);
  }
  InitiatorNameFill(Data);
}

// Builds the answer in a temporary buffer. A null request, or one that names the store but no
// offset, is widened to cover the whole buffer.
EFI_STATUS EFIAPI IScsiFormExtract(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Request,
                                   EFI_STRING *Progress, EFI_STRING *Results) {
  if (This == nullptr || Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  if (Request != nullptr && !NamesOurStore(Request)) return EFI_NOT_FOUND;
  if (gHiiConfigRouting == nullptr || mCallbackInfo == nullptr) return EFI_NOT_READY;
  zorn::PoolPtr<IScsiConfigIfrNvData> Data(PoolAllocZeroed(sizeof(IScsiConfigIfrNvData)));
  if (Data.get() == nullptr) return EFI_OUT_OF_RESOURCES;
  IScsiBufferFill(Data.get());
  // Declared outside the block below because Effective may point into it and must stay valid
  // through BlockToConfig.
  zorn::PoolString Built;
  EFI_STRING Effective = Request;
  if (Request == nullptr || StrStr(Request, u"OFFSET") == nullptr) {
    EFI_GUID Guid = IScsiConfigFormSetGuid;
    zorn::PoolString Header(BuildConfigHeader(&Guid, kVarStoreName, mCallbackInfo->DriverHandle));
    if (!Header) return EFI_OUT_OF_RESOURCES;
    // The added text needs 16 characters for "&OFFSET=0&WIDTH=", 16 hexadecimal digits and the
    // NUL, 33 in all, so 40 is enough.
    UINTN Chars = StrLen(Header.get()) + 40;
    Built.reset(static_cast<CHAR16 *>(PoolAlloc(Chars * sizeof(CHAR16))));
    if (!Built) return EFI_OUT_OF_RESOURCES;
    WideFormat(Built.get(), Chars * sizeof(CHAR16), u"%s&OFFSET=0&WIDTH=%016LX", Header.get(),
               (UINT64)sizeof(IScsiConfigIfrNvData));
    Effective = Built.get();
  }
  EFI_STRING RoutingProgress = nullptr;
  EFI_STATUS Status =
      gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, Effective, (CONST UINT8 *)Data.get(),
                                       sizeof(IScsiConfigIfrNvData), Results, &RoutingProgress);
  // The conversion is over, so the buffer is wiped before its owner gives the memory back.
  MemClear(Data.get(), sizeof(IScsiConfigIfrNvData));
  // When the request was widened, RoutingProgress points into Built, which is freed on return, so
  // the caller gets a position in its own string. RoutingProgress is passed on only when the
  // caller's own request failed.
  if (Request == nullptr)
    *Progress = nullptr;
  else if (Effective != Request || !EFI_ERROR(Status))
    *Progress = Request + StrLen(Request);
  else
    *Progress = RoutingProgress;
  return Status;
}

EFI_STATUS IScsiRouteKeyword(UINTN Offset, IScsiConfigIfrNvData *Data);

// Applies one change per call. The buffer starts at zero and takes only the values the text
// carries, so a non-empty field shows what was asked for.
EFI_STATUS EFIAPI IScsiFormRoute(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Configuration,
                                 EFI_STRING *Progress) {
  if (This == nullptr || Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  if (!NamesOurStore(Configuration)) return EFI_NOT_FOUND;
  if (gHiiConfigRouting == nullptr || mPrivate == nullptr) return EFI_NOT_READY;
  zorn::PoolPtr<IScsiConfigIfrNvData> Data(PoolAllocZeroed(sizeof(IScsiConfigIfrNvData)));
  if (Data.get() == nullptr) return EFI_OUT_OF_RESOURCES;
  // Declared after Data, so it runs before Data is freed, and it covers each return below,
  // including failures.
  zorn::ScopeExit Scrub([&] { MemClear(Data.get(), sizeof(IScsiConfigIfrNvData)); });
  UINTN Size = sizeof(IScsiConfigIfrNvData);
  EFI_STATUS Status = gHiiConfigRouting->ConfigToBlock(
      gHiiConfigRouting, Configuration, reinterpret_cast<UINT8 *>(Data.get()), &Size, Progress);
  if (EFI_ERROR(Status)) return Status;
  // A name in the text wins over everything else in it; lists and keywords in the same request are
  // not looked at.
  if (Data->InitiatorName[0] != 0) return SetInitiatorNameFromField(Data->InitiatorName);
  UINTN Offset = 0;
  // Fields before IScsiMacAddr belong to the form and not to the keywords. They are accepted here
  // without being applied.
  if (!ConfigOffset(Configuration, &Offset) || Offset < offsetof(IScsiConfigIfrNvData, IScsiMacAddr)) {
    return EFI_SUCCESS;
  }
  if (!InitiatorNameReadable()) {
    gIScsiFormPopup(kNoInitiatorName);
    return EFI_NOT_READY;
  }
  // The first non-empty list decides the action. The per-attempt keywords are reached only when
  // the three lists and the MAC field are empty.
  if (Data->IScsiAddAttempts[0] != 0) {
    Status = AddAttempts(Data.get());
  } else if (Data->IScsiDeleteAttempts[0] != 0) {
    Status = DeleteAttempts(Data.get());
  } else if (Data->IScsiAttemptOrder[0] != 0) {
    Status = OrderAttempts(Data.get());
  } else if (Data->IScsiMacAddr[0] != 0) {
    Status = SelectController(Data.get());
  } else {
    Status = IScsiRouteKeyword(Offset, Data.get());
  }
  // Runs whatever the action returned, because AddAttempts can fail after it has already added
  // some attempts.
  IScsiFormRefreshAttempts();
  return Status;
}

// The per-attempt keywords.
EFI_STATUS IScsiRouteKeyword(UINTN Offset, IScsiConfigIfrNvData *Data) {
  // Turns the offset into a slot and a Field, the place where the same keyword lies in slot 0, so
  // that one switch serves every attempt. A case that breaks reaches the save at the end; a case
  // that returns leaves the stored attempt as it was.
  constexpr UINTN kTexts = offsetof(IScsiConfigIfrNvData, Keyword);
  constexpr UINTN kNames = offsetof(IScsiConfigIfrNvData, ISCSIAttemptName);
  if (Offset < kNames || Offset >= sizeof(IScsiConfigIfrNvData)) return EFI_SUCCESS;
  UINTN Slot = 0, Field = 0;  // slot 0-7; Field: the keyword's place in the buffer
  if (Offset >= kTexts) {
    // An offset at the LUN text of the third block gives slot 2 and Field kTexts + offsetof(Lun).
    // An offset inside a text instead of at its start matches no case and changes nothing.
    Slot = (Offset - kTexts) / sizeof(IScsiKeywordTexts);
    Field = kTexts + (Offset - kTexts) % sizeof(IScsiKeywordTexts);
  } else if (Offset < offsetof(IScsiConfigIfrNvData, ISCSIBootEnableList)) {
    return EFI_SUCCESS;  // the names are read-only
  } else {
    // The per-attempt arrays: 8 one-byte entries, or 8 two-byte ones for timeout and port.
    struct Array {
      // Width is the size of one entry in bytes and must match the field's type in the buffer.
      UINTN Start, Width;
    } CONST kArrays[] = {
        {offsetof(IScsiConfigIfrNvData, ISCSIBootEnableList), 1},
        {offsetof(IScsiConfigIfrNvData, ISCSIIpAddressTypeList), 1},
        {offsetof(IScsiConfigIfrNvData, ISCSIConnectRetry), 1},
        {offsetof(IScsiConfigIfrNvData, ISCSIConnectTimeout), 2},
        {offsetof(IScsiConfigIfrNvData, ISCSIInitiatorInfoViaDHCP), 1},
        {offsetof(IScsiConfigIfrNvData, ISCSITargetInfoViaDHCP), 1},
        {offsetof(IScsiConfigIfrNvData, ISCSITargetTcpPort), 2},
        {offsetof(IScsiConfigIfrNvData, ISCSIAuthenticationMethod), 1},
        {offsetof(IScsiConfigIfrNvData, ISCSIChapType), 1},
    };
    for (CONST Array &A : kArrays) {
      if (Offset >= A.Start && Offset < A.Start + A.Width * kIScsiMaxAttempts) {
        // For the timeouts, an offset 6 bytes past the start gives 6 / 2 = slot 3, which is
        // attempt 4.
        Slot = (Offset - A.Start) / A.Width;
        Field = A.Start;
        break;
      }
    }
    // Zero can stand for "no match" because these arrays all lie after the names and none starts
    // at offset 0.
    if (Field == 0) return EFI_SUCCESS;
  }
  IScsiAttemptRecord *Attempt = IScsiFindAttemptByIndex((UINT8)(Slot + 1));
  if (Attempt == nullptr) return EFI_INVALID_PARAMETER;
  IScsiSessionConfigData &S = Attempt->SessionConfigData;
  IScsiKeywordTexts &T = Data->Keyword[Slot];
  bool Ip4Or6 = S.IpMode == IScsiIpMode4 || S.IpMode == IScsiIpMode6;
  bool Enabled = S.Enabled != IScsiModeDisabled;
  EFI_STATUS Status = EFI_SUCCESS;
  // Target settings can be edited only in a fixed IP mode and while DHCP does not supply them.
  auto TargetPrecondition = [&]() { return Ip4Or6 && !S.TargetInfoViaDhcp; };

  switch (Field) {
    case offsetof(IScsiConfigIfrNvData, ISCSIBootEnableList): {
      UINT8 Mode = Data->ISCSIBootEnableList[Slot];
      if (Mode > IScsiModeEnabledForMpio) return EFI_INVALID_PARAMETER;
      if (Mode != IScsiModeDisabled) {
        for (ListLink *Link = GetFirstNode(&mPrivate->AttemptList); !ListIsHead(&mPrivate->AttemptList, Link);
             Link = ListNext(&mPrivate->AttemptList, Link)) {
          IScsiAttemptRecord *Other = AttemptOf(Link);
          // A shared controller leads to a warning and not to a refusal. The loop stops at the
          // first other enabled attempt, so at most one popup appears.
          if (Other != Attempt && Other->NicIndex == Attempt->NicIndex &&
              Other->SessionConfigData.Enabled != IScsiModeDisabled) {
            IScsiFormPopupf(u"Warning! \"%a\" uses same NIC as Attempt \"%a\".", Attempt->AttemptName,
                            Other->AttemptName);
            break;
          }
        }
      }
      // The counters need the old mode, so they move before S.Enabled changes. If that fails, the
      // attempt keeps its old mode.
      Status = IScsiMoveModeCounters(S.Enabled, Mode);
      if (EFI_ERROR(Status)) return Status;
      S.Enabled = Mode;
      break;
    }
    case offsetof(IScsiConfigIfrNvData, ISCSIIpAddressTypeList): {
      UINT8 Mode = Data->ISCSIIpAddressTypeList[Slot];
      if (Mode > IScsiIpModeAutoconfig) return EFI_INVALID_PARAMETER;
      S.IpMode = Mode;
      // The mode that autoconfiguration settled on has no meaning once a fixed mode is chosen.
      if (Mode != IScsiIpModeAutoconfig) Attempt->AutoconfigMode = 0;
      break;
    }
    case offsetof(IScsiConfigIfrNvData, ISCSIConnectRetry):
      if (Data->ISCSIConnectRetry[Slot] > 16) {
        return RefusePopup(u"The minimum value is 0 and the maximum is 16. 0 means no retry.");
      }
      S.ConnectRetryCount = Data->ISCSIConnectRetry[Slot];
      break;
    case offsetof(IScsiConfigIfrNvData, ISCSIConnectTimeout):
      // Both limits are allowed: 100 and 20000 pass, 99 and 20001 are refused.
      if (Data->ISCSIConnectTimeout[Slot] < 100 || Data->ISCSIConnectTimeout[Slot] > 20000) {
        return RefusePopup(u"The minimum value is 100 milliseconds and the maximum is 20 seconds.");
      }
      S.ConnectTimeout = Data->ISCSIConnectTimeout[Slot];
      break;
    case offsetof(IScsiConfigIfrNvData, ISCSIInitiatorInfoViaDHCP):
      if (Data->ISCSIInitiatorInfoViaDHCP[Slot] > 1) return EFI_INVALID_PARAMETER;
      S.InitiatorInfoViaDhcp = Data->ISCSIInitiatorInfoViaDHCP[Slot];
      break;
    case offsetof(IScsiConfigIfrNvData, ISCSITargetInfoViaDHCP):
      if (Data->ISCSITargetInfoViaDHCP[Slot] > 1) return EFI_INVALID_PARAMETER;
      // Initiator DHCP has to be on before this setting can be changed, in either direction.
      if (!Ip4Or6 || !S.InitiatorInfoViaDhcp) return RefusePopup(kCheckIpMode);
      S.TargetInfoViaDhcp = Data->ISCSITargetInfoViaDHCP[Slot];
      break;
    case offsetof(IScsiConfigIfrNvData, ISCSITargetTcpPort):
      if (!TargetPrecondition()) return RefusePopup(kCheckTargetDhcp);
      // Port 0 is taken as a request for the default port.
      S.TargetTcpPort =
          Data->ISCSITargetTcpPort[Slot] == 0 ? kIScsiDefaultPort : Data->ISCSITargetTcpPort[Slot];
      break;
    case offsetof(IScsiConfigIfrNvData, ISCSIAuthenticationMethod):
      if (Data->ISCSIAuthenticationMethod[Slot] > 1) return EFI_INVALID_PARAMETER;
      Attempt->AuthenticationType = Data->ISCSIAuthenticationMethod[Slot];
      break;
    case offsetof(IScsiConfigIfrNvData, ISCSIChapType):
      if (Data->ISCSIChapType[Slot] > 1) return EFI_INVALID_PARAMETER;
      // Without CHAP the value is accepted but not stored, so the authentication method has to be
      // set first.
      if (Attempt->AuthenticationType == IScsiAuthChap)
        Attempt->AuthConfigData.CHAPType = Data->ISCSIChapType[Slot];
      break;
    case kTexts + offsetof(IScsiKeywordTexts, Isid): {
      UINT8 Isid[6];
      // Starts from the present value because the field may give only the last 3 bytes; the first
      // 3 then stay. Working on a copy keeps the attempt unchanged when the text is refused.
      MemCopy(Isid, S.Isid, sizeof(Isid));
      if (EFI_ERROR(IScsiIsidFromField(T.Isid, kIScsiIsidChars, Isid))) {
        return RefusePopup(
            u"Error! Only last 3 bytes are configurable, please input 6 hex numbers for last 3 bytes only or "
            u"12 "
            u"hex numbers for full SSID!\n");
      }
      MemCopy(S.Isid, Isid, sizeof(Isid));
      break;
    }
    case kTexts + offsetof(IScsiKeywordTexts, InitiatorIp):
    case kTexts + offsetof(IScsiKeywordTexts, InitiatorNetmask):
    case kTexts + offsetof(IScsiKeywordTexts, InitiatorGateway): {
      if (S.IpMode != IScsiIpMode4 || S.InitiatorInfoViaDhcp) return RefusePopup(kCheckIpMode);
      // Relies on the address, mask and gateway texts lying next to each other with equal sizes.
      // CHAR16 takes 2 bytes, so the division gives 0, 1 or 2, the numbering IScsiApplyIp4Field
      // expects.
      UINTN Which = (Field - kTexts - offsetof(IScsiKeywordTexts, InitiatorIp)) / (kIScsiAddressChars * 2);
      CONST CHAR16 *Text = Which == 0 ? T.InitiatorIp : Which == 1 ? T.InitiatorNetmask : T.InitiatorGateway;
      Status = IScsiApplyIp4Field(Attempt, Which, Text, kIScsiAddressChars);
      if (EFI_ERROR(Status)) return Status;
      break;
    }
    case kTexts + offsetof(IScsiKeywordTexts, TargetName): {
      if (!TargetPrecondition()) return RefusePopup(kCheckTargetDhcp);
      CHAR8 Name[kIScsiNameMaxSize];
      if (EFI_ERROR(IScsiFieldToAscii(T.TargetName, kIScsiNameMaxSize, Name, sizeof(Name)))) {
        return RefusePopup(kInvalidName);
      }
      UINTN Length = AsciiStrnLenS(Name, sizeof(Name));
      // An empty name clears the target name, which is allowed only while the attempt is disabled.
      if (Length == 0) {
        if (Enabled) return RefusePopup(u"iSCSI target name is NULL!");
      } else if (EFI_ERROR(IScsiCheckIqnName(Name, Length))) {
        return RefusePopup(kInvalidName);
      }
      MemClear(S.TargetName, sizeof(S.TargetName));
      MemCopy(S.TargetName, Name, Length);
      break;
    }
    case kTexts + offsetof(IScsiKeywordTexts, TargetIp):
      if (!TargetPrecondition()) return RefusePopup(kCheckTargetDhcp);
      Status = IScsiApplyTargetAddress(Attempt, T.TargetIp, kIScsiTargetAddressChars, kIScsiNameMaxSize - 1);
      if (EFI_ERROR(Status)) return Status;
      break;
    case kTexts + offsetof(IScsiKeywordTexts, Lun): {
      if (!TargetPrecondition()) return RefusePopup(kCheckTargetDhcp);
      CHAR8 Text[kIScsiLunChars + 1];
      // Parsed into a local array first, so a malformed text leaves the stored LUN alone.
      UINT8 Lun[8];
      if (EFI_ERROR(IScsiFieldToAscii(T.Lun, kIScsiLunChars, Text, sizeof(Text))) ||
          EFI_ERROR(IScsiParseLun(Text, Lun))) {
        return RefusePopup(
            u"Invalid LUN string, Examples are: 4752-3A4F-6b7e-2F99, 6734-9-156f-127, 4186-9!");
      }
      MemCopy(S.BootLun, Lun, sizeof(Lun));
      break;
    }
    case kTexts + offsetof(IScsiKeywordTexts, ChapName):
    case kTexts + offsetof(IScsiKeywordTexts, ChapSecret):
    case kTexts + offsetof(IScsiKeywordTexts, ReverseChapName):
    case kTexts + offsetof(IScsiKeywordTexts, ReverseChapSecret): {
      // Depends on the layout: both reverse fields must come after the forward name and secret in
      // IScsiKeywordTexts.
      bool Reverse = Field >= kTexts + offsetof(IScsiKeywordTexts, ReverseChapName);
      bool Secret = Field == kTexts + offsetof(IScsiKeywordTexts, ChapSecret) ||
                    Field == kTexts + offsetof(IScsiKeywordTexts, ReverseChapSecret);
      if (Attempt->AuthenticationType != IScsiAuthChap) {
        return RefusePopup(u"Invalid Configuration, Check value of AuthenticationType!");
      }
      // The reverse name and secret are used only in mutual CHAP, so the CHAP type has to be set
      // before them.
      if (Reverse && Attempt->AuthConfigData.CHAPType != IScsiChapMutual) {
        return RefusePopup(u"Invalid Configuration, Check value of AuthenticationType or Chap Type!");
      }
      CONST CHAR16 *Text = Secret ? (Reverse ? T.ReverseChapSecret : T.ChapSecret)
                                  : (Reverse ? T.ReverseChapName : T.ChapName);
      UINTN Chars = Secret ? kIScsiChapSecretSize : kIScsiChapNameSize;
      // Holds either a name or a secret. The conversion is given the smaller secret size where
      // that applies, so an overlong secret fails there.
      CHAR8 Value[kIScsiChapNameSize];
      if (EFI_ERROR(
              IScsiFieldToAscii(Text, Chars, Value, Secret ? kIScsiChapSecretSize : kIScsiChapNameSize))) {
        return EFI_INVALID_PARAMETER;
      }
      UINTN Length = AsciiStrnLenS(Value, sizeof(Value));
      // Name and secret are checked for content only while the attempt is enabled; a disabled one
      // may hold an empty or short value until it is complete.
      if (Enabled && !Secret && Length == 0) {
        return RefusePopup(Reverse ? u"Reverse CHAP Name is invalid!" : u"CHAP Name is invalid!");
      }
      // By the limits in the messages, 12 and 16 characters pass while 11 is refused.
      if (Enabled && Secret && (Length < kIScsiChapSecretMinLength || Length > kIScsiChapSecretSize - 1)) {
        return RefusePopup(Reverse
                               ? u"The Reverse CHAP Secret minimum length is 12 bytes and the maximum length "
                                 u"is 16 bytes."
                               : u"The Chap Secret minimum length is 12 bytes and the maximum length is 16 "
                                 u"bytes.");
      }
      IScsiChapSettings &Chap = Attempt->AuthConfigData;
      CHAR8 *Target = Secret ? (Reverse ? Chap.ReverseCHAPSecret : Chap.CHAPSecret)
                             : (Reverse ? Chap.ReverseCHAPName : Chap.CHAPName);
      UINTN Size = Secret ? kIScsiChapSecretSize : kIScsiChapNameSize;
      // Clearing the whole field removes the tail of a longer old value and supplies the NUL that
      // the copy does not bring.
      MemClear(Target, Size);
      MemCopy(Target, Value, Length);
      // The stack copy may be a secret, so it is wiped once it has been stored.
      MemClear(Value, sizeof(Value));
      break;
    }
    default:
      return EFI_SUCCESS;  // bytes no keyword uses
  }
  // Reached only by cases that accepted their value; this writes the changed record to its
  // variable.
  return IScsiSaveAttempt(Attempt);
}
