// The front page: its registration, the run-time part between its labels (language,
// one goto per front-page-class form set, Continue and Reset) and its callbacks.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerRoutines.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/SorvaneHiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "FrontPageForms.h"
#include "FrontPageStrings.h"
#include "Sorvane.h"

// Builds the front page and answers its questions. FrontPageBuild registers the page and its
// packages, then fills the space between two labels with the language menu, one goto per matching
// form set of the other package lists, and the Continue and Reset actions. Text for those gotos is
// first copied into this page's own package list, so the list must be registered before collecting
// starts. The browser then reaches FrontPageFormAction through the registration, and
// FrontPageRemove drops the registration, the entry list and the language state.
PageRegistration gFrontPage;

namespace {

constexpr EFI_GUID kFrontPageVendorGuid = {
    0x8E6D99EE, 0x7531, 0x48F8, {0x87, 0x45, 0x7F, 0x61, 0x44, 0x46, 0x8F, 0xF2}};
// The three fixed ids must stay consecutive: FrontPageFormAction accepts them with one range
// check.
constexpr EFI_QUESTION_ID kContinueQuestion = 0x1000;
constexpr EFI_QUESTION_ID kResetQuestion = 0x1001;
constexpr EFI_QUESTION_ID kLanguageQuestion = 0x1002;
// Goto ids count up from here, so the third listed form set gets 0x2002. They lie above the range
// that FrontPageFormAction handles, which answers EFI_UNSUPPORTED for them.
constexpr EFI_QUESTION_ID kFirstEntryQuestion = 0x2000;
constexpr UINTN kEntryGrowth = 8;

// The listed form sets; a zero entry always follows the last one.
FrontPageEntry *mEntries = nullptr;
UINTN mEntryCount = 0;
// Slots allocated, including the zero one kept at the end.
UINTN mEntryCapacity = 0;

// Returns FALSE when memory runs out, with the count and capacity unchanged.
BOOLEAN AppendEntry(CONST FrontPageEntry &Entry) {
  // The extra one reserves the zero entry: with 8 slots, the seventh entry still fits, and adding
  // an eighth first grows the array to 16.
  if (mEntryCount + 1 >= mEntryCapacity) {
    UINTN Capacity = mEntryCapacity + kEntryGrowth;
    auto *Grown = static_cast<FrontPageEntry *>(
        PoolRealloc(mEntryCapacity * sizeof(FrontPageEntry), Capacity * sizeof(FrontPageEntry), mEntries));
    if (Grown == nullptr) return FALSE;
    // Only the new slots are cleared; the older ones hold entries or are already zero.
    MemClear(Grown + mEntryCapacity, kEntryGrowth * sizeof(FrontPageEntry));
    mEntries = Grown;
    mEntryCapacity = Capacity;
  }
  mEntries[mEntryCount++] = Entry;
  return TRUE;
}

// A string of another package list copied into the front page's strings; "Missing
// String" when it cannot be read.
EFI_STRING_ID CopyString(EFI_HII_HANDLE From, EFI_STRING_ID Id) {
  // Id 0 means no string, so it goes straight to the fallback text.
  zorn::PoolString Text(Id == 0 ? nullptr : HiiStringFetch(From, Id, nullptr));
  if (!Text) Text.reset(HiiStringFetch(gSorvaneStrings, STR_MISSING_STRING, nullptr));
  ASSERT(Text);
  if (!Text) return 0;
  return HiiStringStore(gFrontPage.HiiHandle, 0, Text.get());
}

// Text of the device path on the handle that registered the package list. Returns 0 when there is
// no such handle, path or text; the entry is still listed then.
EFI_STRING_ID DriverPathString(EFI_HII_HANDLE HiiHandle) {
  EFI_HANDLE Driver = nullptr;
  if (gHiiDatabase == nullptr ||
      EFI_ERROR(gHiiDatabase->GetPackageListHandle(gHiiDatabase, HiiHandle, &Driver)))
    return 0;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Driver, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path))))
    return 0;
  zorn::PoolString Text(BmDevicePathText(Path));
  return Text ? HiiStringStore(gFrontPage.HiiHandle, 0, Text.get()) : 0;
}

VOID CollectFormSets() {
  zorn::PoolPtr<EFI_HII_HANDLE[]> Handles(HiiHandleList());
  if (!Handles) return;
  EFI_GUID Class = FRONT_PAGE_CLASS_GUID;
  for (UINTN Index = 0; Handles[Index] != nullptr; Index++) {
    // The front page's own list (never of the class) is the largest: not exported for nothing.
    if (Handles[Index] == gFrontPage.HiiHandle) continue;
    EFI_STRING_ID Title = 0, Help = 0;
    EFI_GUID FormSet;
    // Skips lists without a form set of the front page class, before any string is copied for
    // them.
    if (!HiiFindFormSetOfClass(Handles[Index], &Class, &Title, &Help, &FormSet)) continue;
    FrontPageEntry Entry = {CopyString(Handles[Index], Title), CopyString(Handles[Index], Help),
                            DriverPathString(Handles[Index]), FormSet};
    if (Entry.PromptId == 0) continue;  // no string could be stored: nothing to show
    // Running out of memory ends the search but not the page: the entries gathered so far are
    // still shown.
    if (!AppendEntry(Entry)) {
      ASSERT(FALSE);
      return;
    }
  }
}

// Start collects the new opcodes behind its label, while End holds just the closing label.
// Together they tell HiiFormLabelUpdate which part of the form to replace.
EFI_STATUS FillRunTimePart() {
  HiiOpCodeBuffer *Start = HiiOpBufferNew();
  HiiOpCodeBuffer *End = HiiOpBufferNew();
  // Releases whichever buffers were allocated on every return below, including when only one
  // allocation worked.
  zorn::ScopeExit FreeBuffers([&] {
    if (Start != nullptr) HiiOpBufferRelease(Start);
    if (End != nullptr) HiiOpBufferRelease(End);
  });
  if (Start == nullptr || End == nullptr) return EFI_OUT_OF_RESOURCES;
  IfrGuidLabelOpCode(Start, FrontPageLabelStart);
  IfrGuidLabelOpCode(End, FrontPageLabelEnd);
  EFI_STATUS Status = FrontPageLanguageMenu(Start, gFrontPage.HiiHandle);
  if (EFI_ERROR(Status)) return Status;
  sorvane::CreateSubtitleOpCode(Start, STR_BLANK_LINE, 0);
  // Must run before the loop, which reads the entries it gathers.
  CollectFormSets();
  for (UINTN Index = 0; Index < mEntryCount; Index++) {
    sorvane::CreateFormSetGotoOpCode(Start, mEntries[Index].PromptId, mEntries[Index].HelpId,
                                     (EFI_QUESTION_ID)(kFirstEntryQuestion + Index),
                                     &mEntries[Index].FormSetGuid, mEntries[Index].DevicePathId);
  }
  sorvane::CreateSubtitleOpCode(Start, STR_BLANK_LINE, 0);
  sorvane::CreateActionOpCode(Start, kContinueQuestion, STR_CONTINUE, STR_CONTINUE);
  sorvane::CreateActionOpCode(Start, kResetQuestion, STR_RESET, STR_RESET);
  EFI_GUID FormSet = FrontPageFormSetGuid;
  return HiiFormLabelUpdate(gFrontPage.HiiHandle, &FormSet, FrontPageFormId, Start, End);
}

EFI_STATUS ChooseLanguage(UINT8 Chosen) {
  CONST CHAR8 *Code = LanguageCodeAt(Chosen);
  if (Code == nullptr) return EFI_INVALID_PARAMETER;
  gSelectedLanguageIndex = Chosen;
  EFI_STATUS Status = gRT->SetVariable(
      const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid,
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
      AsciiStrSize(Code), const_cast<CHAR8 *>(Code));
  return EFI_ERROR(Status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

}  // namespace

// Walks the form set opcodes of a package list and returns TRUE if one carries the class. The
// outputs are written only on a match, and a later match overwrites an earlier one.
BOOLEAN HiiFindFormSetOfClass(EFI_HII_HANDLE HiiHandle, CONST EFI_GUID *ClassGuid, EFI_STRING_ID *TitleId,
                              EFI_STRING_ID *HelpId, EFI_GUID *FormSetGuid) {
  zorn::PoolPtr<UINT8[]> Buffer;
  UINTN Size = 0;
  if (EFI_ERROR(HiiFormSetOpCodes(HiiHandle, Buffer.out(), &Size)) || !Buffer) return FALSE;
  BOOLEAN Found = FALSE;
  UINTN Offset = 0;
  while (Offset + sizeof(EFI_IFR_OP_HEADER) <= Size) {
    CONST UINT8 *OpCode = Buffer.get() + Offset;
    // The low seven bits hold the length; the top bit is the scope flag. A byte of 0xA7 thus means
    // 0x27, or 39 bytes.
    UINTN Length = OpCode[1] & 0x7F;
    // A length below the header size would stall the walk, and one past the end would read outside
    // the buffer.
    if (Length < sizeof(EFI_IFR_OP_HEADER) || Offset + Length > Size) break;
    Offset += Length;
    // Header (2), GUID (16), title (2) and help (2) fill the first 22 bytes; class GUIDs come
    // after them, so a shorter opcode has none.
    if (Length <= 22) continue;
    for (UINTN Index = 0; Index < HiiFormSetClassGuidCount(OpCode); Index++) {
      EFI_GUID Class;
      if (!HiiFormSetClassGuidAt(OpCode, Index, &Class) || !CompareGuid(&Class, ClassGuid)) continue;
      MemCopy(FormSetGuid, OpCode + 2, sizeof(EFI_GUID));
      *TitleId = LoadU16Unaligned(reinterpret_cast<CONST UINT16 *>(OpCode + 18));
      *HelpId = LoadU16Unaligned(reinterpret_cast<CONST UINT16 *>(OpCode + 20));
      Found = TRUE;
    }
  }
  return Found;
}

// Undoes nothing on failure; the caller must call FrontPageRemove, as the entry point does.
EFI_STATUS FrontPageBuild(VOID) {
  EFI_STATUS Status =
      PageInstall(&gFrontPage, &kFrontPageVendorGuid, PageFormExtract, PageFormRoute, FrontPageFormAction);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  EFI_GUID FormSet = FrontPageFormSetGuid;
  // Needs the driver handle that PageInstall set up, and supplies the HiiHandle used by all later
  // string and form updates.
  gFrontPage.HiiHandle =
      HiiPackagesAdd(&FormSet, gFrontPage.DriverHandle, FrontPageHiiForms, FrontPageHiiStrings, nullptr);
  ASSERT(gFrontPage.HiiHandle != nullptr);
  if (gFrontPage.HiiHandle == nullptr) return EFI_OUT_OF_RESOURCES;
  FrontPageUpdateBanners();
  return FillRunTimePart();
}

EFI_STATUS FrontPageRemove(VOID) {
  EFI_STATUS Status = PageUninstall(&gFrontPage);
  PoolFree(mEntries);
  mEntries = nullptr;
  // Zeroed together with the pointer, so a later build starts from an empty list.
  mEntryCount = mEntryCapacity = 0;
  LanguageStateFree();
  return Status;
}

EFI_STATUS EFIAPI FrontPageFormAction(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION Action,
                                      EFI_QUESTION_ID QuestionId, UINT8, EFI_IFR_TYPE_VALUE *Value,
                                      EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (QuestionId < kContinueQuestion || QuestionId > kLanguageQuestion) return EFI_UNSUPPORTED;
  if (Action == EFI_BROWSER_ACTION_RETRIEVE) {
    // Just the language question has a value to supply; the other two are plain actions.
    if (QuestionId != kLanguageQuestion || Value == nullptr) return EFI_UNSUPPORTED;
    Value->u8 = gSelectedLanguageIndex;
    return EFI_SUCCESS;
  }
  if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  if (Value == nullptr || ActionRequest == nullptr) return EFI_INVALID_PARAMETER;
  switch (QuestionId) {
    case kContinueQuestion:
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
      return EFI_SUCCESS;
    case kResetQuestion:
      gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
      return EFI_SUCCESS;
    // The range check leaves only the language question here.
    default:
      return ChooseLanguage(Value->u8);
  }
}
