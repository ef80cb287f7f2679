// The iSCSI configuration form set: installed on a handle of its own with a vendor device
// path, its attempt pages built at run time between the form's labels, and the
// configuration access whose ExtractConfig and RouteConfig carry the x-UEFI-ns keywords.
#include "IScsiForm.h"

#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerRoutines.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "IScsiConfigForms.h"
#include "IScsiConfigStrings.h"
#include "IScsiFormInternal.h"

// Registers the iSCSI setup forms and fills their changing parts at run time. IScsiFormInit
// installs the protocols, adds the form packages and publishes the result in mCallbackInfo; until
// then UpdateLabel refuses to build. Each page function hands UpdateLabel a lambda that appends
// opcodes, adding strings to the registered package where it needs them. Apart from the keyword
// page, the pages walk the attempt or NIC list of mPrivate. IScsiFormUnload takes down the
// registration first and frees the private data last.
IScsiFormCallbackInfo *mCallbackInfo = nullptr;

namespace {

#pragma pack(push, 1)
// Packed because the nodes of a device path follow one another without gaps: 4 + 16 + 4 = 24
// bytes.
struct FormVendorPath {
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(FormVendorPath) == 24);

// The vendor node's length of 20 covers its header and the GUID. The path has static storage
// because the installed protocol keeps pointing at it.
FormVendorPath mVendorPath = {{0x01, 0x04, {20, 0}}, IScsiConfigFormSetGuid, {0x7F, 0xFF, {4, 0}}};

VOID DefaultPopup(CONST CHAR16 *Text) {
  EFI_INPUT_KEY Key;
  PopupMessageBox(EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE, &Key, Text, nullptr);
}

// Works because the link is the first member of the record; moving it would break the list walks
// here.
IScsiAttemptRecord *AttemptOf(ListLink *Link) {
  return reinterpret_cast<IScsiAttemptRecord *>(Link);
}

// One keyword question of an attempt: prompt template, keyword, id and storage of
// attempt 1, the steps to the next attempt, kind and range.
struct KeywordQuestion {
  CONST CHAR16 *Prompt;
  CONST CHAR16 *Keyword;
  // Question ids rise by one per attempt, whatever the storage step is.
  UINT16 Id1;
  UINT16 Offset1;
  // The bytes one attempt takes in this field's storage: 1 or 2 for the numeric arrays, 24 for the
  // name, kTextStep for the other texts.
  UINT16 OffsetStep;
  UINT8 Kind;  // 0 string, 1 numeric 8-bit, 2 numeric 16-bit
  // For a string, Min and Max bound the number of characters; for a numeric question, the value.
  UINT16 Min;
  UINT16 Max;
  UINT8 Flags;
};

// The texts of one attempt lie together in one structure, so the same text of the next attempt is
// a whole structure further on.
constexpr UINT16 kTextStep = sizeof(IScsiKeywordTexts);

// Each id is its offset plus 0x9000, such as 0xFD4 and 0x9FD4. The numeric arrays leave room for
// eight attempts: one-byte ones lie 8 apart (0xFD4, 0xFDC), two-byte ones take 16 (0xFEC up to
// 0xFFC). More attempts would run into the next array, in storage and in ids. The offsets have to
// agree with the layout of the form's storage structure.
CONST KeywordQuestion kKeywordQuestions[] = {
    {u"STR_ISCSI_ATTEMPTT_NAME_PROMPT%d", u"iSCSIAttemptName:%d", 0x9F14, 0xF14, 24, 0, 0, 12,
     EFI_IFR_FLAG_READ_ONLY},
    {u"STR_ISCSI_MODE_PROMPT%d", u"iSCSIBootEnable:%d", 0x9FD4, 0xFD4, 1, 1, 0, 2, EFI_IFR_FLAG_CALLBACK},
    {u"STR_ISCSI_IP_MODE_PROMPT%d", u"iSCSIIpAddressType:%d", 0x9FDC, 0xFDC, 1, 1, 0, 2,
     EFI_IFR_FLAG_CALLBACK},
    {u"STR_ISCSI_CONNECT_RETRY_PROMPT%d", u"iSCSIConnectRetry:%d", 0x9FE4, 0xFE4, 1, 1, 0, 16,
     EFI_IFR_FLAG_CALLBACK},
    {u"STR_ISCSI_CONNECT_TIMEOUT_PROMPT%d", u"iSCSIConnectTimeout:%d", 0x9FEC, 0xFEC, 2, 2, 100, 20000,
     EFI_IFR_FLAG_CALLBACK},
    {u"STR_ISCSI_ISID_PROMPT%d", u"iSCSIISID:%d", 0xA02C, 0x102C, kTextStep, 0, 6, 13, EFI_IFR_FLAG_CALLBACK},
    {u"STR_ISCSI_INITIATOR_VIA_DHCP_PROMPT%d", u"iSCSIInitiatorInfoViaDHCP:%d", 0x9FFC, 0xFFC, 1, 1, 0, 1,
     EFI_IFR_FLAG_CALLBACK},
    {u"STR_ISCSI_INITIATOR_IP_ADDRESS_PROMPT%d", u"iSCSIInitiatorIpAddress:%d", 0xA046, 0x1046, kTextStep, 0,
     7, 16, EFI_IFR_FLAG_CALLBACK},
    {u"STR_ISCSI_INITIATOR_NET_MASK_PROMPT%d", u"iSCSIInitiatorNetmask:%d", 0xA066, 0x1066, kTextStep, 0, 7,
     16, EFI_IFR_FLAG_CALLBACK},
    {u"STR_ISCSI_INITIATOR_GATE_PROMPT%d", u"iSCSIInitiatorGateway:%d", 0xA086, 0x1086, kTextStep, 0, 7, 16,
     EFI_IFR_FLAG_CALLBACK},
    {u"STR_ISCSI_TARGET_VIA_DHCP_PROMPT%d", u"iSCSITargetInfoViaDHCP:%d", 0xA004, 0x1004, 1, 1, 0, 1,
     EFI_IFR_FLAG_CALLBACK},
    {u"STR_ISCSI_TARGET_TCP_PORT_PROMPT%d", u"iSCSITargetTcpPort:%d", 0xA00C, 0x100C, 2, 2, 0, 65535,
     EFI_IFR_FLAG_CALLBACK},
    {u"STR_ISCSI_TARGET_NAME_PROMPT%d", u"iSCSITargetName:%d", 0xA0A6, 0x10A6, kTextStep, 0, 4, 223,
     EFI_IFR_FLAG_CALLBACK},
    {u"STR_ISCSI_TARGET_IP_ADDRESS_PROMPT%d", u"iSCSITargetIpAddress:%d", 0xA266, 0x1266, kTextStep, 0, 2, 40,
     EFI_IFR_FLAG_CALLBACK},
    {u"STR_ISCSI_LUN_PROMPT%d", u"iSCSILUN:%d", 0xA464, 0x1464, kTextStep, 0, 1, 20, EFI_IFR_FLAG_CALLBACK},
    {u"STR_ISCSI_AUTHENTICATION_METHOD_PROMPT%d", u"iSCSIAuthenticationMethod:%d", 0xA01C, 0x101C, 1, 1, 0, 1,
     EFI_IFR_FLAG_CALLBACK},
    {u"STR_ISCSI_CHARTYPE_PROMPT%d", u"iSCSIChapType:%d", 0xA024, 0x1024, 1, 1, 0, 1, EFI_IFR_FLAG_CALLBACK},
    {u"STR_ISCSI_CHAR_USER_NAME_PROMPT%d", u"iSCSIChapUsername:%d", 0xA48E, 0x148E, kTextStep, 0, 0, 126,
     EFI_IFR_FLAG_CALLBACK},
    {u"STR_ISCSI_CHAR_SECRET_PROMPT%d", u"iSCSIChapSecret:%d", 0xA58C, 0x158C, kTextStep, 0, 12, 16,
     EFI_IFR_FLAG_CALLBACK},
    {u"STR_ISCSI_CHAR_REVERSE_USER_NAME_PROMPT%d", u"iSCSIReverseChapUsername:%d", 0xA5AE, 0x15AE, kTextStep,
     0, 0, 126, EFI_IFR_FLAG_CALLBACK},
    {u"STR_ISCSI_CHAR_REVERSE_SECRET_PROMPT%d", u"iSCSIReverseChapSecret:%d", 0xA6AC, 0x16AC, kTextStep, 0,
     12, 16, EFI_IFR_FLAG_CALLBACK},
};
static_assert(sizeof(kKeywordQuestions) / sizeof(kKeywordQuestions[0]) == 21);

// A new string of the form with Text in English and Keyword in the keyword namespace.
EFI_STRING_ID NewKeywordString(CONST CHAR16 *Text, CONST CHAR16 *Keyword) {
  // Id 0 asks for a new string. The keyword is then set on that same id under the language
  // "x-UEFI-ns", so one id serves as prompt and as keyword. A return of 0 means failure, as no
  // string has that id.
  EFI_STRING_ID Id = HiiStringStore(mCallbackInfo->RegisteredHandle, 0, Text);
  if (Id == 0 || gHiiString == nullptr) return 0;
  if (EFI_ERROR(gHiiString->SetString(gHiiString, mCallbackInfo->RegisteredHandle, Id, "x-UEFI-ns",
                                      const_cast<CHAR16 *>(Keyword), nullptr))) {
    return 0;
  }
  return Id;
}

// Replaces the opcodes between Label and the end label of Form with what Fill appends.
template <typename FillFn>
EFI_STATUS UpdateLabel(EFI_FORM_ID Form, UINT16 Label, FillFn Fill) {
  if (mCallbackInfo == nullptr) return EFI_NOT_STARTED;
  HiiOpCodeBuffer *Start = HiiOpBufferNew();
  HiiOpCodeBuffer *End = HiiOpBufferNew();
  // Set up before the null test, so that if one of the two allocations fails the other buffer is
  // still released.
  zorn::ScopeExit Release([&] {
    if (Start != nullptr) HiiOpBufferRelease(Start);
    if (End != nullptr) HiiOpBufferRelease(End);
  });
  if (Start == nullptr || End == nullptr) return EFI_OUT_OF_RESOURCES;
  // Start carries the label where the replaced range begins and receives the new opcodes after it;
  // End carries just the label that closes the range.
  if (IfrGuidLabelOpCode(Start, Label) == nullptr || IfrGuidLabelOpCode(End, kLabelEnd) == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = Fill(Start);
  // Leaving before the update keeps the page as it was, rather than showing it half filled.
  if (EFI_ERROR(Status)) return Status;
  // A local copy, because the update takes a pointer to a GUID variable.
  EFI_GUID Guid = IScsiConfigFormSetGuid;
  return HiiFormLabelUpdate(mCallbackInfo->RegisteredHandle, &Guid, Form, Start, End);
}

}  // namespace

// IScsiFormPopupf sends its finished text through this pointer, so another function can take the
// messages in place of the box.
IScsiFormPopupFn gIScsiFormPopup = DefaultPopup;

VOID EFIAPI IScsiFormPopupf(CONST CHAR16 *Format, ...) {
  CHAR16 Text[256];
  VA_LIST Marker;
  VA_START(Marker, Format);
  // The size is given in bytes: 512 for the 256 characters, the NUL included.
  WideFormatToBuffer(Text, sizeof(Text), Format, Marker);
  VA_END(Marker);
  gIScsiFormPopup(Text);
}

EFI_STATUS IScsiFormInit(EFI_HANDLE DriverBindingHandle) {
  // A second call leaves the first registration untouched.
  if (mCallbackInfo != nullptr) return EFI_ALREADY_STARTED;
  // Comes before the first HII call, since the helpers used below work through the protocols it
  // looks up.
  UefiHiiServicesLibConstructor(DriverBindingHandle, gST);
  zorn::PoolPtr<IScsiFormCallbackInfo> Info(PoolAllocZeroed(sizeof(IScsiFormCallbackInfo)));
  if (Info.get() == nullptr) return EFI_OUT_OF_RESOURCES;
  Info->Signature = kIScsiFormCallbackSignature;
  Info->ConfigAccess = {IScsiFormExtract, IScsiFormRoute, IScsiFormAction};
  // DriverHandle is still null from the zeroed allocation, which makes the firmware create a new
  // handle and store it there.
  EFI_STATUS Status =
      gBS->InstallMultipleProtocolInterfaces(&Info->DriverHandle, &gEfiDevicePathProtocolGuid, &mVendorPath,
                                             &gEfiHiiConfigAccessProtocolGuid, &Info->ConfigAccess, nullptr);
  if (EFI_ERROR(Status)) return Status;
  EFI_GUID Guid = IScsiConfigFormSetGuid;
  Info->RegisteredHandle =
      HiiPackagesAdd(&Guid, Info->DriverHandle, IScsiConfigHiiForms, IScsiConfigHiiStrings, nullptr);
  if (Info->RegisteredHandle == nullptr) {
    // The interfaces must go before Info is freed on return, because ConfigAccess lies inside it.
    gBS->UninstallMultipleProtocolInterfaces(Info->DriverHandle, &gEfiDevicePathProtocolGuid, &mVendorPath,
                                             &gEfiHiiConfigAccessProtocolGuid, &Info->ConfigAccess, nullptr);
    return EFI_OUT_OF_RESOURCES;
  }
  // Published only once both protocols and the packages are in place, so a non-null mCallbackInfo
  // means the registration is complete. Until here Info frees the record on failure.
  mCallbackInfo = Info.release();
  return EFI_SUCCESS;
}

EFI_STATUS IScsiFormBuildKeywords() {
  return UpdateLabel(kFormAttempt, kLabelKeywords, [](HiiOpCodeBuffer *Buffer) -> EFI_STATUS {
    // Counts from 1, as the prompts and keywords do; hence the N - 1 in the id and offset below.
    for (UINT16 N = 1; N <= kIScsiMaxAttempts; N++) {
      for (CONST KeywordQuestion &Q : kKeywordQuestions) {
        CHAR16 Prompt[64], Keyword[48];
        WideFormat(Prompt, sizeof(Prompt), Q.Prompt, (UINTN)N);
        WideFormat(Keyword, sizeof(Keyword), Q.Keyword, (UINTN)N);
        EFI_STRING_ID Id = NewKeywordString(Prompt, Keyword);
        if (Id == 0) return EFI_OUT_OF_RESOURCES;
        UINT16 QuestionId = (UINT16)(Q.Id1 + N - 1);
        // For attempt 3 the connect timeout gets id 0x9FEC + 2 = 0x9FEE and offset 0xFEC + 2 * 2 =
        // 0xFF0.
        UINT16 Offset = (UINT16)(Q.Offset1 + Q.OffsetStep * (N - 1));
        // The ISID keeps the help of the attempt page's ISID question.
        EFI_STRING_ID Help = Q.Offset1 == offsetof(IScsiConfigIfrNvData, Keyword) ? STR_ISCSI_ISID_HELP : Id;
        UINT8 *Op = nullptr;
        // String limits are narrowed to a byte, and the largest in the table, 223, fits. Numeric
        // limits stay 16 bits wide, as the TCP port goes up to 65535.
        if (Q.Kind == 0) {
          Op = CreateStringOpCode(Buffer, QuestionId, kIScsiVarStoreId, Offset, Id, Help, Q.Flags, 0,
                                  (UINT8)Q.Min, (UINT8)Q.Max);
        } else {
          UINT8 Size = Q.Kind == 1 ? EFI_IFR_NUMERIC_SIZE_1 : EFI_IFR_NUMERIC_SIZE_2;
          Op = CreateNumericOpCode(Buffer, QuestionId, kIScsiVarStoreId, Offset, Id, Help, Q.Flags,
                                   (UINT8)(Size | EFI_IFR_DISPLAY_UINT_DEC), Q.Min, Q.Max, 0);
        }
        if (Op == nullptr) return EFI_OUT_OF_RESOURCES;
      }
    }
    return EFI_SUCCESS;
  });
}

VOID IScsiFormRefreshAttempts() {
  // Can be called before the form or the private data exists; there is then nothing to refresh.
  if (mCallbackInfo == nullptr || mPrivate == nullptr) return;
  // The status is dropped: after a failure the main page keeps its former entries.
  UpdateLabel(kFormMain, kLabelAttempts, [](HiiOpCodeBuffer *Buffer) -> EFI_STATUS {
    for (ListLink *Link = GetFirstNode(&mPrivate->AttemptList); !ListIsHead(&mPrivate->AttemptList, Link);
         Link = ListNext(&mPrivate->AttemptList, Link)) {
      IScsiAttemptRecord *Attempt = AttemptOf(Link);
      if (!Attempt->InUse) continue;
      CHAR16 Title[16];
      WideFormat(Title, sizeof(Title), u"Attempt %d", (UINTN)Attempt->AttemptConfigIndex);
      // Passing the old token back rewrites that string, so repeated refreshes do not add a title
      // each time; a token of 0 gets a new string. The order and delete pages show the token kept
      // here.
      Attempt->TitleToken = HiiStringStore(mCallbackInfo->RegisteredHandle, Attempt->TitleToken, Title);
      if (Attempt->TitleToken == 0) return EFI_OUT_OF_RESOURCES;
      // The question id carries the attempt's number as its distance from the base, which tells
      // the entries apart although they lead to the same form.
      if (CreateFormGotoOpCode(
              Buffer, kFormAttempt, Attempt->TitleToken, Attempt->HelpToken, EFI_IFR_FLAG_CALLBACK,
              (EFI_QUESTION_ID)(kQidAttemptEntryBase + Attempt->AttemptConfigIndex)) == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
    }
    return EFI_SUCCESS;
  });
}

VOID IScsiFormClearCurrentAttempt() {
  // A newly bound attempt lives only here until it is saved; a loaded one belongs to the
  // list (and may be gone already): it is never touched.
  IScsiFormSetCurrent(nullptr, FALSE);
}

VOID IScsiFormUnload() {
  if (mCallbackInfo != nullptr) {
    IScsiFormClearCurrentAttempt();
    // The forms go first, while the handle still has the configuration access they refer to. The
    // record is freed after the uninstall, since the interface is part of it.
    if (mCallbackInfo->RegisteredHandle != nullptr) HiiPackagesRemove(mCallbackInfo->RegisteredHandle);
    gBS->UninstallMultipleProtocolInterfaces(mCallbackInfo->DriverHandle, &gEfiDevicePathProtocolGuid,
                                             &mVendorPath, &gEfiHiiConfigAccessProtocolGuid,
                                             &mCallbackInfo->ConfigAccess, nullptr);
    PoolFree(mCallbackInfo);
    mCallbackInfo = nullptr;
  }
  // The list is counted against AttemptCount before it is freed, to catch a place that linked or
  // unlinked a record without adjusting the count.
  if (mPrivate != nullptr) {
    UINTN Loaded = 0;
    for (ListLink *Link = GetFirstNode(&mPrivate->AttemptList); !ListIsHead(&mPrivate->AttemptList, Link);
         Link = ListNext(&mPrivate->AttemptList, Link)) {
      Loaded++;
    }
    ASSERT(Loaded == mPrivate->AttemptCount);
  }
  IScsiPrivateFree();
}

//
// The pages built when they are opened.
//
EFI_STATUS IScsiFormBuildMacPage() {
  // UpdateLabel checks mCallbackInfo but not mPrivate. This page and the two after it read the
  // lists straight away, so mPrivate must exist before they are called.
  return UpdateLabel(kFormMac, kLabelMacs, [](HiiOpCodeBuffer *Buffer) -> EFI_STATUS {
    for (ListLink *Link = GetFirstNode(&mPrivate->NicList); !ListIsHead(&mPrivate->NicList, Link);
         Link = ListNext(&mPrivate->NicList, Link)) {
      IScsiNicInfo *Nic = reinterpret_cast<IScsiNicInfo *>(Link);
      CHAR8 Mac[kIScsiMacTextSize];
      // A NIC whose address cannot be written as text is left out, and the others still get their
      // entries.
      if (EFI_ERROR(IScsiFormatMacText(Nic->MacAddress, Nic->MacSize, Nic->VlanId, Mac, sizeof(Mac))))
        continue;
      CHAR16 Text[128];
      WideFormat(Text, sizeof(Text), u"MAC %a", Mac);
      EFI_STRING_ID Prompt = HiiStringStore(mCallbackInfo->RegisteredHandle, 0, Text);
      // Text is used again for the help, which is possible because the prompt has already gone
      // into the string package.
      WideFormat(Text, sizeof(Text), u"PFA: Bus %d | Dev %d | Func %d", Nic->Bus, Nic->Device, Nic->Function);
      EFI_STRING_ID Help = HiiStringStore(mCallbackInfo->RegisteredHandle, 0, Text);
      if (Prompt == 0 || Help == 0) return EFI_OUT_OF_RESOURCES;
      if (CreateFormGotoOpCode(Buffer, kFormAttempt, Prompt, Help, EFI_IFR_FLAG_CALLBACK,
                               (EFI_QUESTION_ID)(kQidMacEntryBase + Nic->NicIndex)) == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
    }
    return EFI_SUCCESS;
  });
}

EFI_STATUS IScsiFormBuildOrderPage() {
  return UpdateLabel(kFormOrder, kLabelOrder, [](HiiOpCodeBuffer *Buffer) -> EFI_STATUS {
    // The options are gathered apart because they have to stand inside the ordered list's scope,
    // after its own opcode.
    HiiOpCodeBuffer *Options = HiiOpBufferNew();
    if (Options == nullptr) return EFI_OUT_OF_RESOURCES;
    zorn::ScopeExit Release([&] { HiiOpBufferRelease(Options); });
    UINTN Count = 0;
    for (ListLink *Link = GetFirstNode(&mPrivate->AttemptList); !ListIsHead(&mPrivate->AttemptList, Link);
         Link = ListNext(&mPrivate->AttemptList, Link)) {
      IScsiAttemptRecord *Attempt = AttemptOf(Link);
      // The value of an option is the attempt's number in 8 bits, so the stored order is a row of
      // attempt numbers, one byte each.
      if (CreateOneOfOptionOpCode(Options, Attempt->TitleToken, 0, EFI_IFR_TYPE_NUM_SIZE_8,
                                  Attempt->AttemptConfigIndex) == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      Count++;
    }
    ASSERT(Count == mPrivate->AttemptCount);
    // The ordered list: the one-of creator's layout with the ordered-list opcode's fields.
    HiiOpCodeBuffer *List = Buffer;
    // Bytes 0 and 1 are left alone: they are the opcode header, and the opcode and length are
    // passed to the append call. Then come five 2-byte fields and three single bytes, 2 + 10 + 3 =
    // 15.
    UINT8 Op[15] = {};
    EFI_STRING_ID Prompt = STR_ORDER_ATTEMPT_ENTRY;
    // The same string serves as prompt and help. MemCopy is used since the fields lie packed in a
    // byte array.
    MemCopy(Op + 2, &Prompt, 2);
    MemCopy(Op + 4, &Prompt, 2);
    // The order bytes start at 0xB22 and the delete boxes at 0xB2A, which leaves eight bytes, one
    // per attempt.
    UINT16 Qid = kQidOrderedList, Store = kIScsiVarStoreId, Offset = 0xB22;
    MemCopy(Op + 6, &Qid, 2);
    MemCopy(Op + 8, &Store, 2);
    MemCopy(Op + 10, &Offset, 2);
    Op[12] = 0;
    Op[13] = kIScsiMaxAttempts;
    // Keeps an attempt from standing in the list twice.
    Op[14] = EFI_IFR_UNIQUE_SET;
    // The order matters: the last argument opens a scope, the options go into it, and the end
    // opcode closes it. Without that end, whatever follows on the page would count as part of the
    // list.
    if (HiiOpAppendExt(List, Op, EFI_IFR_ORDERED_LIST_OP, sizeof(Op), 0, 1) == nullptr ||
        HiiOpAppendRaw(List, Options) == nullptr || CreateEndOpCode(List) == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    return EFI_SUCCESS;
  });
}

EFI_STATUS IScsiFormBuildDeletePage() {
  return UpdateLabel(kFormDelete, kLabelDelete, [](HiiOpCodeBuffer *Buffer) -> EFI_STATUS {
    UINTN Position = 0;
    // Stops at kIScsiMaxAttempts even if the list is longer, which bounds the ids and storage
    // bytes used.
    for (ListLink *Link = GetFirstNode(&mPrivate->AttemptList);
         !ListIsHead(&mPrivate->AttemptList, Link) && Position < kIScsiMaxAttempts;
         Link = ListNext(&mPrivate->AttemptList, Link), Position++) {
      IScsiAttemptRecord *Attempt = AttemptOf(Link);
      // A box stands for a place in the list, not for an attempt number: the third attempt gets
      // the base id + 2 and offset 0xB2C, whatever its index. The list must therefore keep its
      // order between building the page and reading the boxes.
      if (CreateCheckBoxOpCode(Buffer, (EFI_QUESTION_ID)(kQidDeleteEntryBase + Position), kIScsiVarStoreId,
                               (UINT16)(0xB2A + Position), Attempt->TitleToken, Attempt->HelpToken, 0,
                               0) == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
    }
    return EFI_SUCCESS;
  });
}
