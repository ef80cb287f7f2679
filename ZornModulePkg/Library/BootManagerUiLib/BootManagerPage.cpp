// The boot manager page: every boot option of "BootOrder" as an action (BBS options
// grouped under their device kind), rebuilt each time the form opens; choosing one boots
// it in the boot console mode and comes back to the page in the setup mode.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerLib.h>
#include <Library/BootManagerRoutines.h>
#include <Library/BootManagerUiLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/SorvaneHiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/FormDisplay.h>

#include "BootManagerForms.h"
#include "BootManagerStrings.h"

namespace {

// Registers the page, fills its form with one action per boot option and boots the option whose
// action is chosen. BootManagerPageStart must run first, since it sets up mPage and mConsoleMode,
// which the other routines share. Opening the form reaches RefreshPage, which regroups "BootOrder"
// before BuildOptionList reads it; a changed question reaches BootQuestion. The two paths share no
// option array: each reads the options anew and releases them, and the question id alone links an
// action to its option.
constexpr EFI_GUID kBootManagerVendorGuid = {
    0x1DDDBE15, 0x481D, 0x4D2B, {0x82, 0x77, 0xB1, 0x91, 0xEA, 0xF6, 0x65, 0x25}};
constexpr EFI_QUESTION_ID kRefreshQuestion = 0x1212;
// Load-option attribute: kept out of the boot manager's menus.
constexpr UINT32 kOptionHidden = 0x00000008u;

PageRegistration mPage;
ConsoleModeRecord mConsoleMode;

// Indexed by the kind BbsKindOf returns, so the order of the texts must follow the kind values.
CONST CHAR16 *CONST kGroupHeadings[BBS_KIND_COUNT] = {
    u"Legacy BEV",    u"Legacy Floppy", u"Legacy Hard Drive",       u"Legacy CD ROM",
    u"Legacy PCMCIA", u"Legacy USB",    u"Legacy Embedded Network", u"Legacy Unknown Device"};

// The kind of a BBS option (its first node of type 5, sub-type 1, long enough to hold the
// device type), or BBS_KIND_NONE.
UINT8 BbsKindOf(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  // Six bytes are the 4-byte node header and the 2-byte device type read below.
  if (Path == nullptr || DevicePathType(Path) != BBS_DEVICE_PATH || DevicePathSubType(Path) != BBS_BBS_DP ||
      NodeLength(Path) < 6) {
    return BBS_KIND_NONE;
  }
  UINT16 DeviceType =
      LoadU16Unaligned(reinterpret_cast<CONST UINT16 *>(reinterpret_cast<CONST UINT8 *>(Path) + 4));
  // The low four bits choose the kind: 0x80 gives 0, "Legacy BEV", and 0x02 gives "Legacy Hard
  // Drive". 0xFF gives 15, which is past the table and becomes the last kind.
  UINT8 Kind = (UINT8)(DeviceType & 0x0F);
  return Kind >= BBS_KIND_COUNT ? (UINT8)(BBS_KIND_COUNT - 1) : Kind;
}

// Moves the BBS options of "BootOrder" together by kind; writes the variable back only
// when an entry moved.
VOID GroupBbsOptions() {
  zorn::PoolPtr<UINT16[]> Order;
  UINTN Size = 0;
  if (EFI_ERROR(GlobalVariableFetch(u"BootOrder", reinterpret_cast<VOID **>(Order.out()), &Size)) || !Order)
    return;
  UINTN Count = Size / sizeof(UINT16);
  if (Count == 0) return;
  zorn::PoolPtr<UINT8[]> Kinds = zorn::PoolAllocArray<UINT8>(Count);
  if (!Kinds) return;
  for (UINTN Index = 0; Index < Count; Index++) {
    CHAR16 Name[16];
    WideFormat(Name, sizeof(Name), u"Boot%04x", (UINT32)Order[Index]);
    LoadOptionRecord Record;
    // Set before the read, so that an option that cannot be read counts as no BBS option and
    // starts or joins no group.
    Kinds[Index] = BBS_KIND_NONE;
    if (EFI_ERROR(BmLoadOptionRead(Name, &gEfiGlobalVariableGuid, &Record))) continue;
    Kinds[Index] = BbsKindOf(Record.FilePath);
    if (Kinds[Index] != BBS_KIND_NONE)
      DEBUG((DEBUG_ERROR, "[BootManagerDxe] ==== Find Legacy Boot Option  0x%x! ==== \n", (UINT32)Index));
    BmLoadOptionRelease(&Record);
  }
  // For the kinds USB, hard drive, USB on options 1, 2, 3 the order becomes 1, 3, 2. An order
  // already grouped costs no variable write.
  if (!BbsGroupOrder(Order.get(), Kinds.get(), Count)) return;
  EFI_STATUS Status = gRT->SetVariable(
      const_cast<CHAR16 *>(u"BootOrder"), &gEfiGlobalVariableGuid,
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
      Count * sizeof(UINT16), Order.get());
  if (EFI_ERROR(Status)) DEBUG((DEBUG_ERROR, "[BootManagerDxe] BootOrder not regrouped: %r\n", Status));
}

// The option list between the labels of form 0x1000: one action per active, shown option,
// its id the option's place in "BootOrder" counting from 1.
EFI_STATUS BuildOptionList() {
  UINTN Count = 0;
  LoadOptionRecord *Options = BmBootOptionsFromOrder(&Count);
  // Declared before the early returns below, so that the options and both buffers are released on
  // each way out.
  zorn::ScopeExit FreeOptions([&] {
    if (Options != nullptr) BmLoadOptionArrayRelease(Options, Count);
  });
  HiiOpCodeBuffer *Start = HiiOpBufferNew();
  HiiOpCodeBuffer *End = HiiOpBufferNew();
  zorn::ScopeExit FreeBuffers([&] {
    if (Start != nullptr) HiiOpBufferRelease(Start);
    if (End != nullptr) HiiOpBufferRelease(End);
  });
  if (Start == nullptr || End == nullptr) return EFI_OUT_OF_RESOURCES;
  // The labels mark the two ends of the region in the form that the update at the end replaces.
  IfrGuidLabelOpCode(Start, BootManagerListStart);
  IfrGuidLabelOpCode(End, BootManagerListEnd);

  UINT8 OpenGroup = BBS_KIND_NONE;
  EFI_QUESTION_ID Question = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    // Counted before the filter, so a left-out option still uses up its id. With the second of
    // three options inactive, the actions get ids 1 and 3, and BootQuestion finds the third at
    // Options[3 - 1].
    Question++;
    LoadOptionRecord &Option = Options[Index];
    if ((Option.Attributes & LOAD_OPTION_ACTIVE) == 0 || (Option.Attributes & kOptionHidden) != 0) continue;
    UINT8 Kind = BbsKindOf(Option.FilePath);
    // A subtitle opens a scope that needs its own end opcode, so the open group is closed before
    // another heading or an ungrouped option follows. Options skipped above do not close it.
    if (Kind != OpenGroup && OpenGroup != BBS_KIND_NONE) {
      CreateEndOpCode(Start);
      OpenGroup = BBS_KIND_NONE;
    }
    if (Kind != BBS_KIND_NONE && Kind != OpenGroup) {
      EFI_STRING_ID Heading = HiiStringStore(mPage.HiiHandle, 0, kGroupHeadings[Kind]);
      sorvane::CreateSubtitleOpCode(Start, Heading, 1);
      OpenGroup = Kind;
    }
    ASSERT(Option.Description != nullptr);
    EFI_STRING_ID Prompt =
        HiiStringStore(mPage.HiiHandle, 0, Option.Description != nullptr ? Option.Description : u"");
    zorn::PoolString PathText(BmDevicePathText(Option.FilePath));
    ASSERT(PathText);
    // The sizeof part covers the prefix and the terminator, 15 characters or 30 bytes; a path text
    // of 10 characters makes 50 in all.
    UINTN HelpSize = (PathText ? StrLen(PathText.get()) : 0) * sizeof(CHAR16) + sizeof(u"Device Path : ");
    zorn::PoolString Help(static_cast<CHAR16 *>(PoolAllocZeroed(HelpSize)));
    if (!Help) return EFI_OUT_OF_RESOURCES;
    WideFormat(Help.get(), HelpSize, u"Device Path : %s", PathText ? PathText.get() : u"");
    EFI_STRING_ID HelpId = HiiStringStore(mPage.HiiHandle, 0, Help.get());
    sorvane::CreateActionOpCode(Start, Question, Prompt, HelpId);
  }
  // The loop closes a group only when a later option differs, so the last one is closed here.
  if (OpenGroup != BBS_KIND_NONE) CreateEndOpCode(Start);
  EFI_GUID FormSet = BootManagerFormSetGuid;
  return HiiFormLabelUpdate(mPage.HiiHandle, &FormSet, BootManagerFormId, Start, End);
}

// The order of the calls matters: the options are refreshed, then grouped in the variable, then
// listed from it. A failure is only logged, and the form keeps the list it had.
VOID RefreshPage() {
  BmRefreshBootOptions();
  GroupBbsOptions();
  EFI_STATUS Status = BuildOptionList();
  if (EFI_ERROR(Status)) DEBUG((DEBUG_ERROR, "[BootManagerDxe] option list not built: %r\n", Status));
}

BOOLEAN ResetPending() {
  FormBrowserExtensionProtocol *Extension = nullptr;
  // Without the browser extension no reset can be asked about, and the answer is FALSE.
  if (EFI_ERROR(gBS->LocateProtocol(&gFormBrowserExtensionProtocolGuid, nullptr,
                                    reinterpret_cast<VOID **>(&Extension))) ||
      Extension == nullptr || Extension->IsResetRequired == nullptr) {
    return FALSE;
  }
  return Extension->IsResetRequired();
}

// The message after a failed boot, and one key: waited for, so that it can be read.
VOID ShowBootFailure() {
  zorn::PoolString Text(HiiStringFetch(mPage.HiiHandle, STR_BM_ANY_KEY, nullptr));
  if (Text) gST->ConOut->OutputString(gST->ConOut, Text.get());
  EFI_INPUT_KEY Key;
  while (gST->ConIn->ReadKeyStroke(gST->ConIn, &Key) == EFI_NOT_READY) {
    UINTN Index = 0;
    // Blocks until a key event instead of polling. If the wait itself fails, the loop ends rather
    // than spin.
    if (EFI_ERROR(gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index))) break;
  }
}

EFI_STATUS BootQuestion(EFI_QUESTION_ID QuestionId) {
  UINTN Count = 0;
  LoadOptionRecord *Options = BmBootOptionsFromOrder(&Count);
  zorn::ScopeExit FreeOptions([&] {
    if (Options != nullptr) BmLoadOptionArrayRelease(Options, Count);
  });
  gST->ConOut->SetAttribute(gST->ConOut, EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK);
  gST->ConOut->ClearScreen(gST->ConOut);
  if (ResetPending()) ResetReminderThenReset();
  // The list may have changed since the page was drawn: a question past its end shows
  // the page again, rebuilt from the options as they are now.
  if (QuestionId == 0 || Options == nullptr || QuestionId > Count) {
    DEBUG((DEBUG_ERROR, "[BootManagerDxe] question 0x%x is past the %u options\n", (UINT32)QuestionId,
           (UINT32)Count));
    RefreshPage();
    return EFI_SUCCESS;
  }
  // The status is not checked: the boot goes ahead even when no mode of the boot size is found.
  BootManagerConsoleModeSwitch(FALSE);
  LoadOptionRecord &Option = Options[QuestionId - 1];
  BmBootLoadOption(&Option);
  BootManagerConsoleModeSwitch(TRUE);
  // The setup mode is back by now, so the message appears in it. BootStatus is read from the array
  // entry that was booted, which lives until this function returns.
  if (EFI_ERROR(Option.BootStatus)) ShowBootFailure();
  return EFI_SUCCESS;
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI BootManagerPageStart(EFI_HANDLE) {
  EFI_STATUS Status =
      PageInstall(&mPage, &kBootManagerVendorGuid, PageFormExtract, PageFormRoute, BootManagerPageFormAction);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  EFI_GUID FormSet = BootManagerFormSetGuid;
  // The package list goes on the handle that PageInstall created, so the install has to come first
  // and is taken back if this step fails.
  mPage.HiiHandle =
      HiiPackagesAdd(&FormSet, mPage.DriverHandle, BootManagerHiiForms, BootManagerHiiStrings, nullptr);
  ASSERT(mPage.HiiHandle != nullptr);
  if (mPage.HiiHandle == nullptr) {
    PageUninstall(&mPage);
    return EFI_OUT_OF_RESOURCES;
  }
  // Records the current mode as the boot mode, so it has to run before anything switches the
  // console to the setup mode.
  ConsoleModeRecordFill(&mConsoleMode);
  return EFI_SUCCESS;
}

VOID EFIAPI BootManagerPageStop(VOID) {
  PageUninstall(&mPage);
  MemClear(&mConsoleMode, sizeof(mConsoleMode));
}

EFI_STATUS EFIAPI BootManagerConsoleModeSwitch(BOOLEAN Setup) {
  return ConsoleModeSwitchTo(&mConsoleMode, Setup);
}

EFI_STATUS EFIAPI BootManagerPageFormAction(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION Action,
                                            EFI_QUESTION_ID QuestionId, UINT8, EFI_IFR_TYPE_VALUE *Value,
                                            EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Action == EFI_BROWSER_ACTION_FORM_OPEN) {
    // Other questions also report the form opening; they succeed without a rebuild, so the list is
    // not built once per question.
    if (QuestionId == kRefreshQuestion) RefreshPage();
    return EFI_SUCCESS;
  }
  if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  if (Value == nullptr || ActionRequest == nullptr) return EFI_INVALID_PARAMETER;
  return BootQuestion(QuestionId);
}
}
