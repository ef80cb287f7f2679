// The form's callback: choosing a controller or an attempt fills the attempt page, each
// changed question is checked and goes into the attempt being edited, and Save Changes
// checks the whole attempt and stores it.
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

namespace {

// BrowserRead and BrowserWrite both name the browser's storage by this string and
// IScsiConfigFormSetGuid, so a value read by one goes back to the same place through the other.
CONST CHAR16 kVarStoreName[] = u"ISCSI_CONFIG_IFR_NVDATA";
// ConfigToBlock and BlockToConfig need a header; the browser's copy comes without one.
CONST CHAR16 kPlaceholderHeader[] = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00";
CONST CHAR16 kInvalidName[] = u"Invalid iSCSI Name!";

// The order field and delete flags as the pages opened with them.
UINT8 mSavedOrder[kIScsiMaxAttempts];
// Changing clears the page's flags before copying them here, so what kQidDeleteDiscard puts back
// is a list with no attempt marked.
UINT8 mSavedDeleteFlags[kIScsiMaxAttempts];

// The plain cast holds only while the link sits at offset 0 of IScsiAttemptRecord. If the member
// moves, the list walks in SaveChanges and Changing would read from wrong addresses.
IScsiAttemptRecord *AttemptOf(ListLink *Link) {
  return reinterpret_cast<IScsiAttemptRecord *>(Link);
}

IP4_ADDR Ip4Value(CONST EFI_IPv4_ADDRESS &A) {
  return (IP4_ADDR)A.Addr[0] << 24 | (IP4_ADDR)A.Addr[1] << 16 | (IP4_ADDR)A.Addr[2] << 8 | A.Addr[3];
}

// Fetches the values now on the page as a configuration string, puts a header before it and lets
// ConfigToBlock decode it into the structure. Data is zeroed first, so an empty string succeeds
// with all fields 0.
EFI_STATUS BrowserRead(IScsiConfigIfrNvData *Data) {
  MemClear(Data, sizeof(*Data));
  if (gHiiConfigRouting == nullptr) return EFI_NOT_READY;
  EFI_GUID Guid = IScsiConfigFormSetGuid;
  zorn::PoolString Body(BrowserDataAccess(&Guid, kVarStoreName, nullptr));
  if (!Body) return EFI_NOT_FOUND;
  UINTN HeaderLength = StrLen(kPlaceholderHeader), BodyLength = StrLen(Body.get());
  if (BodyLength == 0) return EFI_SUCCESS;
  // The two extra characters are the '&' that may be needed between header and body, and the NUL.
  UINTN Chars = HeaderLength + 1 + BodyLength + 1;
  zorn::PoolString Config(static_cast<CHAR16 *>(PoolAlloc(Chars * sizeof(CHAR16))));
  if (!Config) return EFI_OUT_OF_RESOURCES;
  // A body that already starts with '&' is joined directly, so exactly one separator follows the
  // header.
  WideFormat(Config.get(), Chars * sizeof(CHAR16), Body.get()[0] == u'&' ? u"%s%s" : u"%s&%s",
             kPlaceholderHeader, Body.get());
  UINTN Size = sizeof(*Data);
  EFI_STRING Progress = nullptr;
  EFI_STATUS Status = gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Config.get(),
                                                       reinterpret_cast<UINT8 *>(Data), &Size, &Progress);
  // The string holds the whole page, including any CHAP secret just typed, so it is wiped before
  // its pool goes back.
  MemClear(Config.get(), Chars * sizeof(CHAR16));
  return Status;
}

// The reverse of BrowserRead: the structure becomes a configuration string and is handed to the
// browser. There is no status to return; when the conversion fails, the browser keeps the values
// it had.
VOID BrowserWrite(CONST IScsiConfigIfrNvData *Data) {
  if (gHiiConfigRouting == nullptr) return;
  CHAR16 Request[96];
  // One request covers the structure from offset 0 to its end. The header takes 55 characters, the
  // offset 9, the width 7 plus 16 digits, and the NUL 1: 88 of the 96 available.
  WideFormat(Request, sizeof(Request), u"%s&OFFSET=0&WIDTH=%016LX", kPlaceholderHeader,
             (UINT64)sizeof(*Data));
  zorn::PoolString Results;
  EFI_STRING Progress = nullptr;
  if (EFI_ERROR(gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, Request, (CONST UINT8 *)Data,
                                                 sizeof(*Data), Results.out(), &Progress)) ||
      !Results) {
    return;
  }
  EFI_GUID Guid = IScsiConfigFormSetGuid;
  // The browser's copy has no header, so the text passed starts after it, at the '&' that
  // BrowserRead also accepts as a first character.
  BrowserDataAccess(&Guid, kVarStoreName, Results.get() + StrLen(kPlaceholderHeader));
  MemClear(Results.get(), StrLen(Results.get()) * sizeof(CHAR16));
}

// A controller was chosen: the first free slot of "InitialAttemptOrder" is bound to it.
EFI_STATUS ChooseController(UINT8 NicIndex, IScsiConfigIfrNvData *Data) {
  IScsiNicInfo *Nic = IScsiFindNicByIndex(NicIndex);
  if (Nic == nullptr) return EFI_NOT_FOUND;
  UINTN Size = 0;
  zorn::PoolPtr<UINT8[]> Order(IScsiReadOrderVariable(u"InitialAttemptOrder", &Size));
  zorn::PoolPtr<IScsiAttemptRecord> Free;
  for (UINTN At = 0; At < Size && At < kIScsiMaxAttempts && Free.get() == nullptr; At++) {
    UINT8 Index = Order[At];
    // Order bytes are attempt indices from 1 to kIScsiMaxAttempts. A 0, a value out of range or
    // the index of a loaded attempt is passed over, and the search goes on with the next byte.
    if (Index == 0 || Index > kIScsiMaxAttempts || IScsiFindAttemptByIndex(Index) != nullptr) continue;
    // The slot of an unsaved new attempt is not free either.
    IScsiAttemptRecord *Current = IScsiFormCurrent();
    if (Current != nullptr && mCallbackInfo->CurrentIsNew && Current->AttemptConfigIndex == Index) {
      continue;
    }
    // A slot counts as free only when its record can be read and is not marked in use. A rejected
    // candidate is freed by its owner at the end of the pass.
    zorn::PoolPtr<IScsiAttemptRecord> Candidate(IScsiReadAttemptVariable(Index));
    if (Candidate.get() != nullptr && !Candidate->InUse) Free.reset(Candidate.release());
  }
  if (Free.get() == nullptr) {
    gIScsiFormPopup(
        u"Can not create more attempts, Please configure the PcdMaxIScsiAttemptNumber if needed!");
    // Browsers go on after EFI_UNSUPPORTED: the attempt page would open on the attempt
    // edited before, and Save Changes would overwrite it. No attempt is current and the
    // page stays closed.
    IScsiFormSetCurrent(nullptr, FALSE);
    return EFI_OUT_OF_RESOURCES;
  }
  // Free still owns the record here, so a failed binding releases it and leaves the attempt being
  // edited as it was.
  EFI_STATUS Status = IScsiBindAttempt(Free.get(), Nic);
  if (EFI_ERROR(Status)) return Status;
  // Ownership passes to the form. TRUE marks the record as unsaved, which lets IScsiFormSetCurrent
  // free it if another attempt is chosen before Save Changes.
  IScsiAttemptRecord *Bound = Free.release();
  IScsiFormSetCurrent(Bound, TRUE);
  IScsiAttemptToBuffer(Bound, Data);
  return EFI_SUCCESS;
}

// Takes over the page values that Changed does not store question by question, checks the attempt
// as a whole, then updates order, counters and list before writing the record. Enabled is set only
// near the end, because the checks and counter updates can still stop the save.
EFI_STATUS SaveChanges(IScsiConfigIfrNvData *Data) {
  IScsiAttemptRecord *Attempt = IScsiFormCurrent();
  if (Attempt == nullptr) return EFI_INVALID_PARAMETER;
  IScsiSessionConfigData &S = Attempt->SessionConfigData;
  S.ConnectRetryCount = Data->ConnectRetryCount;
  S.ConnectTimeout = Data->ConnectTimeout;
  S.IpMode = Data->IpMode;
  bool Ip4Or6 = S.IpMode == IScsiIpMode4 || S.IpMode == IScsiIpMode6;
  // In any other IP mode the DHCP flags and the port on the page are not taken, and the attempt
  // keeps its earlier ones. A port of 0 on the page means the default port.
  if (Ip4Or6) {
    S.InitiatorInfoViaDhcp = Data->InitiatorInfoFromDhcp;
    S.TargetTcpPort = Data->TargetPort == 0 ? kIScsiDefaultPort : Data->TargetPort;
    S.TargetInfoViaDhcp = Data->TargetInfoFromDhcp;
  }
  Attempt->AuthenticationType = Data->AuthenticationType;
  if (Attempt->AuthenticationType == IScsiAuthChap) Attempt->AuthConfigData.CHAPType = Data->CHAPType;

  UINT8 NewMode = Data->Enabled;
  // A disabled attempt skips all these checks, so it can be saved with its settings half filled
  // in.
  if (NewMode != IScsiModeDisabled) {
    auto Refuse = [](CONST CHAR16 *Text) {
      gIScsiFormPopup(Text);
      return EFI_INVALID_PARAMETER;
    };
    if (S.ConnectTimeout < 100)
      return Refuse(u"Connection Establishing Timeout is less than minimum value 100ms.");
    IP4_ADDR Gateway = Ip4Value(S.InitiatorGateway.v4), Mask = Ip4Value(S.InitiatorNetmask);
    if (!S.InitiatorInfoViaDhcp && Gateway != 0) {
      if (Mask == 0) return Refuse(u"Gateway address is set but subnet mask is zero.");
      if ((Gateway & Mask) != (Ip4Value(S.InitiatorIpAddress.v4) & Mask)) {
        return Refuse(u"Local IP and Gateway are not in the same subnet.");
      }
    }
    if (!S.TargetInfoViaDhcp && Ip4Or6) {
      // With static target information the attempt needs either a URL or an address valid for its
      // IP mode, and a target name in both cases.
      if (!S.UseTargetUrl && !IScsiIsValidTargetIp(S.IpMode, &S.TargetIpAddress)) {
        return Refuse(u"Target IP is invalid!");
      }
      if (S.UseTargetUrl && S.TargetUrl[0] == 0) return Refuse(u"iSCSI target Url should not be NULL!");
      if (S.TargetName[0] == 0) return Refuse(u"iSCSI target name is NULL!");
    }
    IScsiChapSettings &Chap = Attempt->AuthConfigData;
    if (Attempt->AuthenticationType == IScsiAuthChap) {
      // The secrets tested are those in the attempt, not on the page, so an attempt with a stored
      // secret passes although its page field is empty. The reverse pair is needed only for mutual
      // CHAP.
      if (Chap.CHAPName[0] == 0 || Chap.CHAPSecret[0] == 0)
        return Refuse(u"CHAP Name or CHAP Secret is invalid!");
      if (Chap.CHAPType == IScsiChapMutual &&
          (Chap.ReverseCHAPName[0] == 0 || Chap.ReverseCHAPSecret[0] == 0)) {
        return Refuse(u"Reverse CHAP Name or Reverse CHAP Secret is invalid!");
      }
    }
    for (ListLink *Link = GetFirstNode(&mPrivate->AttemptList); !ListIsHead(&mPrivate->AttemptList, Link);
         Link = ListNext(&mPrivate->AttemptList, Link)) {
      IScsiAttemptRecord *Other = AttemptOf(Link);
      // Sharing a NIC in the same mode is only a warning. The first such attempt is named and the
      // save continues.
      if (Other != Attempt && Other->NicIndex == Attempt->NicIndex &&
          Other->SessionConfigData.Enabled == NewMode) {
        IScsiFormPopupf(u"Warning! Attempt \"%a\" uses same NIC as Attempt \"%a\".", Attempt->AttemptName,
                        Other->AttemptName);
        break;
      }
    }
  }
  UINT8 OldMode = S.Enabled;
  // The description has to be made with the new mode, so Enabled holds it just for this call. The
  // old mode is put back because the steps below may fail, and the record must then still match
  // the counter it is counted under.
  S.Enabled = NewMode;
  IScsiDescribeAttempt(Attempt);
  S.Enabled = OldMode;
  EFI_STATUS Status;
  if (mCallbackInfo->CurrentIsNew) {
    // A new attempt has not been counted under an active mode, so its move starts from
    // IScsiModeDisabled. Until both calls succeed the record stays out of the list and belongs to
    // the form.
    Status = IScsiAppendAttemptOrder(Attempt->AttemptConfigIndex);
    if (EFI_ERROR(Status)) return Status;
    Status = IScsiMoveModeCounters(IScsiModeDisabled, NewMode);
    if (EFI_ERROR(Status)) return Status;
    mPrivate->AttemptCount++;
    // The record joins the list before CurrentIsNew is cleared and the main form is rebuilt: the
    // rebuild reads the list, and a record still marked new would be freed when the next attempt
    // is chosen.
    ListAppend(&mPrivate->AttemptList, &Attempt->Link);
    mCallbackInfo->CurrentIsNew = FALSE;  // the list holds it now
    IScsiFormRefreshAttempts();
  } else {
    Status = IScsiMoveModeCounters(OldMode, NewMode);
    if (EFI_ERROR(Status)) return EFI_ABORTED;
  }
  S.Enabled = NewMode;
  return IScsiSaveAttempt(Attempt);
}

// The ASCII of a text field of the page (Size bytes with the NUL); the pop-up on failure.
EFI_STATUS FieldAscii(CONST CHAR16 *Field, UINTN Chars, CHAR8 *Out, UINTN Size) {
  return IScsiFieldToAscii(Field, Chars, Out, Size);
}

// Handles the questions that open a page, filling or building it first. Questions not listed here
// are accepted unchanged and left to Changed.
EFI_STATUS Changing(EFI_QUESTION_ID QuestionId, IScsiConfigIfrNvData *Data) {
  if (QuestionId == kQidAddAttempt) {
    CHAR8 Name[kIScsiNameMaxSize];
    UINTN Size = sizeof(Name);
    EFI_STATUS Status = IScsiGetInitiatorName(&gIScsiInitiatorName, &Size, Name);
    // The name itself is not used; reading it only proves that one is configured before a
    // controller can be chosen.
    if (EFI_ERROR(Status)) {
      gIScsiFormPopup(u"Error: please configure iSCSI initiator name first!");
      return Status;
    }
    return IScsiFormBuildMacPage();
  }
  if (QuestionId == kQidOrderPage) {
    // The page shows the current order.
    MemClear(Data->DynamicOrderedList, sizeof(Data->DynamicOrderedList));
    UINTN At = 0;
    for (ListLink *Link = GetFirstNode(&mPrivate->AttemptList);
         !ListIsHead(&mPrivate->AttemptList, Link) && At < kIScsiMaxAttempts;
         Link = ListNext(&mPrivate->AttemptList, Link)) {
      // Indices fill the list from the front and the cleared rest stays 0, which is where
      // IScsiOrderAttempts stops reading.
      Data->DynamicOrderedList[At++] = AttemptOf(Link)->AttemptConfigIndex;
    }
    MemCopy(mSavedOrder, Data->DynamicOrderedList, sizeof(mSavedOrder));
    return IScsiFormBuildOrderPage();
  }
  if (QuestionId == kQidDeletePage) {
    MemClear(Data->DeleteAttemptList, sizeof(Data->DeleteAttemptList));
    MemCopy(mSavedDeleteFlags, Data->DeleteAttemptList, sizeof(mSavedDeleteFlags));
    return IScsiFormBuildDeletePage();
  }
  // The question ID carries the NIC index as its distance from the base, 1 to 255: base + 3 means
  // NIC 3. The base itself is excluded.
  if (QuestionId > kQidMacEntryBase && QuestionId <= kQidMacEntryBase + 0xFF) {
    return ChooseController((UINT8)(QuestionId - kQidMacEntryBase), Data);
  }
  if (QuestionId > kQidAttemptEntryBase && QuestionId <= kQidAttemptEntryBase + kIScsiMaxAttempts) {
    IScsiAttemptRecord *Attempt = IScsiFindAttemptByIndex((UINT8)(QuestionId - kQidAttemptEntryBase));
    if (Attempt == nullptr) {
      DEBUG((DEBUG_ERROR, "Corresponding configuration data can not be retrieved!\n"));
      return EFI_NOT_FOUND;
    }
    // FALSE because the attempt list owns this record; the form must not free it when another is
    // chosen.
    IScsiFormSetCurrent(Attempt, FALSE);
    IScsiAttemptToBuffer(Attempt, Data);
  }
  return EFI_SUCCESS;
}

// The first switch serves questions that need no attempt being edited, the second those that write
// into one. Values come from Data, and changes made to Data return to the page through
// BrowserWrite.
EFI_STATUS Changed(EFI_QUESTION_ID QuestionId, IScsiConfigIfrNvData *Data,
                   EFI_BROWSER_ACTION_REQUEST *Request) {
  IScsiAttemptRecord *Attempt = IScsiFormCurrent();
  switch (QuestionId) {
    case kQidInitiatorName: {
      CHAR8 Name[kIScsiNameMaxSize];
      EFI_STATUS Status = FieldAscii(Data->InitiatorName, kIScsiNameMaxSize, Name, sizeof(Name));
      if (!EFI_ERROR(Status)) {
        // The size passed on includes the NUL.
        UINTN Size = AsciiStrnLenS(Name, sizeof(Name)) + 1;
        Status = IScsiSetInitiatorName(&gIScsiInitiatorName, &Size, Name);
      }
      if (EFI_ERROR(Status)) gIScsiFormPopup(kInvalidName);
      *Request = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
      return EFI_SUCCESS;
    }
    case kQidEnableDhcp:
      // Target information can come from DHCP only together with the initiator's, so switching the
      // latter off clears both.
      if (!Data->InitiatorInfoFromDhcp) Data->TargetInfoFromDhcp = 0;
      return EFI_SUCCESS;
    case kQidSaveChanges: {
      EFI_STATUS Status = SaveChanges(Data);
      // The form is submitted and left only after a successful save; otherwise the user stays on
      // the page and can correct it.
      if (!EFI_ERROR(Status)) *Request = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
      return Status;
    }
    case kQidOrderCommit: {
      EFI_STATUS Status = IScsiOrderAttempts(Data->DynamicOrderedList);
      IScsiFormRefreshAttempts();
      *Request = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
      return Status;
    }
    case kQidOrderDiscard:
      MemCopy(Data->DynamicOrderedList, mSavedOrder, sizeof(mSavedOrder));
      *Request = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
      return EFI_SUCCESS;
    case kQidDeleteCommit: {
      EFI_STATUS Status = IScsiDeleteFlaggedAttempts(Data->DeleteAttemptList);
      // Flags go by list position, so they lose their meaning once attempts are gone. With
      // position 0 deleted, a flag left there would mark the attempt that moved up into its place.
      MemClear(Data->DeleteAttemptList, sizeof(Data->DeleteAttemptList));
      IScsiFormRefreshAttempts();
      *Request = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
      return Status;
    }
    case kQidDeleteDiscard:
      MemCopy(Data->DeleteAttemptList, mSavedDeleteFlags, sizeof(mSavedDeleteFlags));
      *Request = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
      return EFI_SUCCESS;
    case kQidAuthType:
      if (Data->AuthenticationType == IScsiAuthChap) Data->CHAPType = IScsiChapOneWay;
      return EFI_SUCCESS;
    default:
      break;
  }
  // With no attempt being edited there is nothing to store into, and the change is accepted
  // without effect.
  if (Attempt == nullptr) return EFI_SUCCESS;
  IScsiSessionConfigData &S = Attempt->SessionConfigData;
  switch (QuestionId) {
    case kQidLocalIp:
      return IScsiApplyIp4Field(Attempt, 0, Data->LocalIp, kIScsiAddressChars);
    case kQidSubnetMask:
      return IScsiApplyIp4Field(Attempt, 1, Data->SubnetMask, kIScsiAddressChars);
    case kQidGateway:
      return IScsiApplyIp4Field(Attempt, 2, Data->Gateway, kIScsiAddressChars);
    case kQidTargetIp:
      return IScsiApplyTargetAddress(Attempt, Data->TargetIp, kIScsiTargetAddressChars,
                                     kIScsiNameMaxSize - 1);
    case kQidChapName:
    case kQidReverseChapName: {
      CHAR8 *Target = QuestionId == kQidChapName ? Attempt->AuthConfigData.CHAPName
                                                 : Attempt->AuthConfigData.ReverseCHAPName;
      // The text is converted into a local buffer first, so a name that cannot be converted leaves
      // the attempt's old one intact. The secrets, the target name and the LUN are handled the
      // same way.
      CHAR8 Name[kIScsiChapNameSize];
      EFI_STATUS Status = FieldAscii(QuestionId == kQidChapName ? Data->CHAPName : Data->ReverseCHAPName,
                                     kIScsiChapNameSize, Name, sizeof(Name));
      if (EFI_ERROR(Status)) return Status;
      MemCopy(Target, Name, sizeof(Name));
      return EFI_SUCCESS;
    }
    case kQidChapSecret:
    case kQidReverseChapSecret: {
      CONST CHAR16 *Field = QuestionId == kQidChapSecret ? Data->CHAPSecret : Data->ReverseCHAPSecret;
      if (Field[0] == 0) return EFI_SUCCESS;  // nothing typed: the stored secret stays
      CHAR8 Secret[kIScsiChapSecretSize];
      EFI_STATUS Status = FieldAscii(Field, kIScsiChapSecretSize, Secret, sizeof(Secret));
      if (EFI_ERROR(Status)) return Status;
      CHAR8 *Target = QuestionId == kQidChapSecret ? Attempt->AuthConfigData.CHAPSecret
                                                   : Attempt->AuthConfigData.ReverseCHAPSecret;
      MemCopy(Target, Secret, sizeof(Secret));
      // Wipes the copy of the secret left on the stack.
      MemClear(Secret, sizeof(Secret));
      return EFI_SUCCESS;
    }
    case kQidTargetName: {
      CHAR8 Name[kIScsiNameMaxSize];
      EFI_STATUS Status = FieldAscii(Data->TargetName, kIScsiNameMaxSize, Name, sizeof(Name));
      UINTN Length = EFI_ERROR(Status) ? 0 : AsciiStrnLenS(Name, sizeof(Name));
      if (EFI_ERROR(Status) || EFI_ERROR(IScsiCheckIqnName(Name, Length))) {
        gIScsiFormPopup(kInvalidName);
        return EFI_INVALID_PARAMETER;
      }
      // The copy below brings no NUL with it. Clearing the whole field supplies the terminator and
      // removes the tail of a longer earlier name.
      MemClear(S.TargetName, sizeof(S.TargetName));
      MemCopy(S.TargetName, Name, Length);
      return EFI_SUCCESS;
    }
    case kQidBootLun: {
      CHAR8 Text[kIScsiLunChars + 1];
      UINT8 Lun[8];
      if (EFI_ERROR(FieldAscii(Data->BootLun, kIScsiLunChars, Text, sizeof(Text))) ||
          EFI_ERROR(IScsiParseLun(Text, Lun))) {
        gIScsiFormPopup(u"Invalid LUN string!");
        return EFI_INVALID_PARAMETER;
      }
      MemCopy(S.BootLun, Lun, sizeof(Lun));
      return EFI_SUCCESS;
    }
    case kQidIpMode: {
      IScsiNicInfo *Nic = IScsiFindNicByIndex(Attempt->NicIndex);
      // A NIC that is gone or cannot do IPv6 turns the choice back to IPv4. The test below then
      // sees IPv4 and clears the addresses as for any other change of mode.
      if (Data->IpMode == IScsiIpMode6 && (Nic == nullptr || !Nic->CanIpv6)) {
        Data->IpMode = IScsiIpMode4;
        gIScsiFormPopup(u"Current NIC doesn't Support IPv6!");
      }
      if (Data->IpMode == IScsiIpMode4 || Data->IpMode == IScsiIpMode6) {
        // Addresses entered for one IP version make no sense in the other, so they are cleared on
        // the page and in the attempt alike. The attempt's own IpMode changes only in SaveChanges.
        MemClear(Data->LocalIp, sizeof(Data->LocalIp));
        MemClear(Data->SubnetMask, sizeof(Data->SubnetMask));
        MemClear(Data->Gateway, sizeof(Data->Gateway));
        MemClear(Data->TargetIp, sizeof(Data->TargetIp));
        MemClear(&S.InitiatorIpAddress, sizeof(S.InitiatorIpAddress));
        MemClear(&S.InitiatorNetmask, sizeof(S.InitiatorNetmask));
        MemClear(&S.InitiatorGateway, sizeof(S.InitiatorGateway));
        MemClear(&S.TargetIpAddress, sizeof(S.TargetIpAddress));
        Attempt->AutoconfigMode = 0;
      }
      return EFI_SUCCESS;
    }
    case kQidIsid: {
      UINT8 Isid[6];
      // The copy starts from the present ISID because six characters replace only bytes 3 to 5:
      // "0A0B0C" sets them to 0A, 0B and 0C and keeps bytes 0 to 2.
      MemCopy(Isid, S.Isid, sizeof(Isid));
      if (EFI_ERROR(IScsiIsidFromField(Data->IsId, kIScsiIsidChars, Isid))) {
        gIScsiFormPopup(
            u"Error! Only last 3 bytes are configurable, please input 6 hex numbers for last 3 bytes only or "
            u"12 hex "
            u"numbers for full SSID!\n");
        return EFI_INVALID_PARAMETER;
      }
      MemCopy(S.Isid, Isid, sizeof(Isid));
      // The field is rewritten from the stored bytes, so the page shows the full ISID even after a
      // six-character entry.
      IScsiIsidToField(S.Isid, Data->IsId, kIScsiIsidChars);
      return EFI_SUCCESS;
    }
    default:
      return EFI_SUCCESS;
  }
}

}  // namespace

// Each changing or changed event reads the page into a fresh buffer, lets Changing or Changed work
// on it and writes it back. Value is only checked for null; the new value is taken from the
// buffer.
EFI_STATUS EFIAPI IScsiFormAction(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                  EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                  EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Action == EFI_BROWSER_ACTION_FORM_OPEN || Action == EFI_BROWSER_ACTION_FORM_CLOSE) return EFI_SUCCESS;
  if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  if (Value == nullptr || ActionRequest == nullptr) return EFI_INVALID_PARAMETER;
  if (This == nullptr || mCallbackInfo == nullptr || mPrivate == nullptr) return EFI_NOT_READY;
  zorn::PoolPtr<IScsiConfigIfrNvData> Data(PoolAllocZeroed(sizeof(IScsiConfigIfrNvData)));
  if (Data.get() == nullptr) return EFI_OUT_OF_RESOURCES;
  // Declared after Data, so it runs before Data is freed and wipes the typed secrets on every
  // return from here on.
  zorn::ScopeExit Scrub([&] { MemClear(Data.get(), sizeof(IScsiConfigIfrNvData)); });
  EFI_STATUS Status = BrowserRead(Data.get());
  if (EFI_ERROR(Status)) return Status;
  Status = Action == EFI_BROWSER_ACTION_CHANGING ? Changing(QuestionId, Data.get())
                                                 : Changed(QuestionId, Data.get(), ActionRequest);
  // The buffer goes back even when the step failed, so corrections made to the page before the
  // failure still show. The status returned is that of the step.
  BrowserWrite(Data.get());
  return Status;
}
