// The generated pages: every page between its form's labels, rebuilt from the menus when
// the user opens it (the main page once per run).
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerLib.h>
#include <Library/BootManagerRoutines.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/SorvaneHiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiLib.h>
#include <Protocol/SimpleTextOut.h>

#include "BootMaintenance.h"
#include "BootMaintenanceForms.h"
#include "BootMaintenanceStrings.h"

namespace bmm {

// Set at the end of BmmMainPageBuild and cleared by BmmPagesShutdown. A main page build that
// returns early for want of a buffer leaves it FALSE, so the page still counts as not built.
BOOLEAN mMainPageBuilt = FALSE;

namespace {

constexpr EFI_GUID kDriverFormClassGuid = {
    0xB2DEDC91, 0xD59F, 0x48D2, {0x89, 0x8A, 0x12, 0x49, 0x0C, 0x74, 0xA4, 0xE0}};
// The pages other than the main one use their form ID as the start label and this value as the end
// label. The main page has its own label pair, below, and so needs its own end buffer.
constexpr UINT16 kEndLabel = 0xFFFF;
constexpr UINT16 kMainStartLabel = 0xFFFC, kMainEndLabel = 0xFFFD;
constexpr EFI_VARSTORE_ID kVarStore = 0x1000;

// The page under construction, shared by the builders in this file, so one page must be finished
// before the next is begun. It is NULL after a failed allocation, after BmmMainPageBuild and after
// BmmPagesShutdown.
HiiOpCodeBuffer *mStartOpCodeHandle = NULL;
// Made once by BmmPagesInitialize, holding just the end label, and reused for the label updates
// until BmmPagesShutdown. The main page does not use it.
HiiOpCodeBuffer *mEndOpCodeHandle = NULL;

// A form set of the driver forms class listed on the main page.
struct HiiDriverEntry {
  // The three string IDs belong to this form set's own strings, not to the driver's:
  // DriverFormsCollect copies the text over, because a string ID has meaning only within its own
  // package list.
  EFI_STRING_ID PromptId;
  EFI_STRING_ID HelpId;
  EFI_STRING_ID DevicePathId;
  EFI_GUID FormSetGuid;
};

// Frees the start buffer and makes a new one holding only a start label.
VOID BmmUpdateDataRefresh(UINT16 LabelNumber) {
  if (mStartOpCodeHandle != NULL) HiiOpBufferRelease(mStartOpCodeHandle);
  mStartOpCodeHandle = HiiOpBufferNew();
  ASSERT(mStartOpCodeHandle != NULL);
  if (mStartOpCodeHandle != NULL) IfrGuidLabelOpCode(mStartOpCodeHandle, LabelNumber);
}

VOID LabelUpdate(BmmCallbackData *CallbackData, EFI_FORM_ID FormId) {
  // Either buffer can be missing after a failed allocation or a shutdown; the form is then left as
  // it is. A failed update is logged and not passed on, so callers cannot tell.
  if (mStartOpCodeHandle == NULL || mEndOpCodeHandle == NULL) return;
  EFI_GUID FormSet = BootMaintenanceFormSetGuid;
  EFI_STATUS Status =
      HiiFormLabelUpdate(CallbackData->BmmHiiHandle, &FormSet, FormId, mStartOpCodeHandle, mEndOpCodeHandle);
  if (EFI_ERROR(Status)) DEBUG((DEBUG_ERROR, "[Bmm] form %x not updated: %r\n", (UINT32)FormId, Status));
}

EFI_STRING_ID NewString(BmmCallbackData *CallbackData, CONST CHAR16 *Text) {
  EFI_STRING_ID Id = HiiStringStore(CallbackData->BmmHiiHandle, 0, Text != NULL ? Text : u"");
  // An ID of 0 means the text could not be stored. The blank string takes its place, so the opcode
  // built from the result still names an existing string.
  return Id != 0 ? Id : (EFI_STRING_ID)STR_BLANK;
}

// The form sets of the driver forms class, each as title, help, device-path text and GUID.
UINTN DriverFormsCollect(BmmCallbackData *CallbackData, zorn::PoolPtr<HiiDriverEntry[]> &List) {
  // Capacity is kept above Count at the top of each step, so List[Count] can be filled without a
  // check. The caller owns List and may read only the first Count entries.
  UINTN Capacity = 8, Count = 0;
  List = zorn::PoolAllocArray<HiiDriverEntry>(Capacity);
  ASSERT(List);
  if (!List) return 0;
  zorn::PoolPtr<EFI_HII_HANDLE[]> Handles(HiiHandleList());
  if (!Handles) return 0;
  for (UINTN Index = 0; Handles[Index] != NULL; Index++) {
    zorn::PoolPtr<UINT8[]> FormSets;
    UINTN Size = 0;
    if (EFI_ERROR(HiiFormSetOpCodes(Handles[Index], FormSets.out(), &Size)) || !FormSets) continue;
    // Walks packed opcodes: byte 0 is the opcode, the low 7 bits of byte 1 its length, the top bit
    // its scope flag. A length byte of 0xA7 gives 0x27, a step of 39 bytes. A length below 2 would
    // stall the walk and one past the end would read outside the buffer, so both end it for this
    // handle.
    for (UINTN At = 0; At + 2 <= Size;) {
      CONST UINT8 *OpCode = FormSets.get() + At;
      UINTN Length = OpCode[1] & 0x7F;
      if (Length < 2 || Length > Size - At) break;
      // Moved on before the filters below, so that their "continue" goes to the next opcode and
      // does not repeat this one.
      At += Length;
      // 23 bytes are the fixed part of a form set opcode: header 2, GUID 16, title ID 2, help ID
      // 2, flags 1. This puts the GUID at offset 2, the title at 18 and the help at 20, all within
      // the length checked here.
      if (Length < 23 || !HiiFormSetHasClassGuid(OpCode, &kDriverFormClassGuid)) continue;
      HiiDriverEntry &Entry = List[Count];
      MemCopy(&Entry.FormSetGuid, OpCode + 2, sizeof(EFI_GUID));
      // The opcodes are packed with no padding, so the 16-bit IDs may lie at odd addresses and are
      // read with the unaligned helper.
      UINT16 TitleId = LoadU16Unaligned(reinterpret_cast<CONST UINT16 *>(OpCode + 18));
      UINT16 HelpId = LoadU16Unaligned(reinterpret_cast<CONST UINT16 *>(OpCode + 20));
      zorn::PoolString Title(HiiStringFetch(Handles[Index], TitleId, NULL));
      zorn::PoolString Help(HiiStringFetch(Handles[Index], HelpId, NULL));
      Entry.PromptId = Title ? NewString(CallbackData, Title.get()) : (EFI_STRING_ID)STR_MISSING_STRING;
      Entry.HelpId = Help ? NewString(CallbackData, Help.get()) : (EFI_STRING_ID)STR_MISSING_STRING;
      // Stays 0 when the driver handle, its device path or the path's text cannot be had. The
      // entry is listed all the same, with its GUID to identify the form set.
      Entry.DevicePathId = 0;
      EFI_HANDLE Driver = NULL;
      if (gHiiDatabase != NULL &&
          !EFI_ERROR(gHiiDatabase->GetPackageListHandle(gHiiDatabase, Handles[Index], &Driver))) {
        EFI_DEVICE_PATH_PROTOCOL *Path = GetHandleDevicePath(Driver);
        zorn::PoolString Text(Path != NULL ? BmDevicePathText(Path) : NULL);
        if (Text) Entry.DevicePathId = NewString(CallbackData, Text.get());
      }
      // With the first capacity of 8, filling the eighth entry makes Count 8 and the list grows to
      // 16 at once, ready for a ninth. If that allocation fails, the 8 entries gathered so far are
      // complete and are returned.
      if (++Count == Capacity) {
        // Grown as soon as the last entry is filled.
        zorn::PoolPtr<HiiDriverEntry[]> Grown = zorn::PoolAllocArray<HiiDriverEntry>(Capacity + 8);
        ASSERT(Grown);
        if (!Grown) return Count;
        MemCopy(Grown.get(), List.get(), Capacity * sizeof(HiiDriverEntry));
        // The cast makes this a move: List takes over the larger array, and Grown no longer owns
        // it when it goes out of scope.
        List = static_cast<zorn::PoolPtr<HiiDriverEntry[]> &&>(Grown);
        Capacity += 8;
      }
    }
  }
  return Count;
}

// A checkbox of the buffer (callback flag), on by default when Default is set.
VOID CheckBox(EFI_QUESTION_ID Question, UINTN Offset, BmmMenuEntry *Entry, BOOLEAN Default) {
  // Offset is the byte's place in BmmFakeNvData, and must fit the 16 bits an opcode has for it.
  // The question ID and the offset must advance together, since the ID names the question and the
  // offset its stored value.
  sorvane::CreateCheckBoxOpCode(mStartOpCodeHandle, Question, (UINT16)Offset, Entry->DisplayStringToken,
                                Entry->HelpStringToken, EFI_IFR_FLAG_CALLBACK,
                                Default ? EFI_IFR_CHECKBOX_DEFAULT : 0);
}

VOID OrderPageBuild(BmmCallbackData *CallbackData, BOOLEAN Boot) {
  // Set before BmmPageStart, which reads it to decide on the link to the main page; BmmPageEnd
  // reads it again to add the save action.
  CallbackData->OfferCommit = TRUE;
  BmmPageStart(CallbackData);
  BmmMenu *Menu = Boot ? &BootOptionMenu : &DriverOptionMenu;
  UINT32 *Order =
      Boot ? CallbackData->BmmFakeNvData.BootOptionOrder : CallbackData->BmmFakeNvData.DriverOptionOrder;
  UINT32 *OldOrder = Boot ? CallbackData->BmmOldFakeNvData.BootOptionOrder
                          : CallbackData->BmmOldFakeNvData.DriverOptionOrder;
  // A pending order (changed, not committed) is shown as it stands.
  if (MemCompare(Order, OldOrder, MaxMenuEntries * sizeof(UINT32)) == 0) {
    if (Boot)
      BmmBootOrderFromMenu(CallbackData);
    else
      BmmDriverOrderFromMenu(CallbackData);
  }
  HiiOpCodeBuffer *Options = HiiOpBufferNew();
  ASSERT(Options != NULL);
  if (Options == NULL) return;
  // Covers each way out from here on, so no later path needs to release Options itself.
  zorn::ScopeExit FreeOptions([&] { HiiOpBufferRelease(Options); });
  // Orders hold the option number plus 1, which leaves 0 free to end the list: option 0 is stored
  // as 1, option 3 as 4. The inner loop finds the menu entry for each value; a value with no entry
  // yields no line.
  for (UINTN Index = 0; Index < MaxMenuEntries && Order[Index] != 0; Index++) {
    for (ListLink *Link = GetFirstNode(&Menu->Head); !ListIsHead(&Menu->Head, Link);
         Link = ListNext(&Menu->Head, Link)) {
      BmmMenuEntry *Entry = BASE_CR(Link, BmmMenuEntry, Link);
      if (Entry->OptionNumber + 1 != Order[Index]) continue;
      CreateOneOfOptionOpCode(Options, Entry->DisplayStringToken, 0, EFI_IFR_TYPE_NUM_SIZE_32, Order[Index]);
      break;
    }
  }
  // With an empty menu no list is made and the page holds just its closing actions.
  if (Menu->MenuNumber > 0) {
    EFI_IFR_ORDERED_LIST List = {};
    List.Question.Header.Prompt = STR_CHANGE_ORDER;
    List.Question.Header.Help = STR_CHANGE_ORDER;
    List.Question.QuestionId = Boot ? 0x153C : 0x16CC;
    List.Question.VarStoreId = kVarStore;
    List.Question.VarStoreInfo.VarOffset =
        (UINT16)(Boot ? BMM_FIELD_OFFSET(BootOptionOrder) : BMM_FIELD_OFFSET(DriverOptionOrder));
    List.MaxContainers = (UINT8)MaxMenuEntries;
    // The list opens a scope, the options are appended inside it, and the end opcode closes it. In
    // any other order the options would not belong to this question.
    HiiOpAppendExt(mStartOpCodeHandle, &List, EFI_IFR_ORDERED_LIST_OP, sizeof(List), 0, 1);
    HiiOpAppendRaw(mStartOpCodeHandle, Options);
    CreateEndOpCode(mStartOpCodeHandle);
  }
  BmmPageEnd(CallbackData);
}

VOID ConsolePageBuild(BmmCallbackData *CallbackData, EFI_FORM_ID FormId) {
  CallbackData->OfferCommit = TRUE;
  BmmPageStart(CallbackData);
  BmmFakeNvData *Data = &CallbackData->BmmFakeNvData;
  // The input page is the default; the two tests below switch menu, check array, question base and
  // flag together. The bases are 100 apart (0x140E + 0x64 = 0x1472), so listing more than 100
  // entries would run into the next page's question IDs.
  BmmMenu *Menu = &ConsoleInpMenu;
  UINT8 *Check = Data->ConsoleInpCheck;
  EFI_QUESTION_ID Base = 0x140E;
  // The flag's offset in the terminal context lets one loop serve the three pages, each reading
  // its own flag of the same terminals.
  UINTN FlagOffset = OFFSET_OF(BmmTerminalContext, IsConIn);
  if (FormId == 0x100A) {
    Menu = &ConsoleOutMenu;
    Check = Data->ConsoleOutCheck;
    Base = 0x1472;
    FlagOffset = OFFSET_OF(BmmTerminalContext, IsConOut);
  } else if (FormId == 0x100B) {
    Menu = &ConsoleErrMenu;
    Check = Data->ConsoleErrCheck;
    Base = 0x14D6;
    FlagOffset = OFFSET_OF(BmmTerminalContext, IsStdErr);
  }
  UINTN CheckOffset = (UINTN)(Check - reinterpret_cast<UINT8 *>(Data));
  // Devices first, then the terminals; past 100 candidates the first 100 are listed.
  UINTN Index = 0;
  for (ListLink *Link = GetFirstNode(&Menu->Head); !ListIsHead(&Menu->Head, Link) && Index < MaxMenuEntries;
       Link = ListNext(&Menu->Head, Link), Index++) {
    BmmMenuEntry *Entry = BASE_CR(Link, BmmMenuEntry, Link);
    // The menu's state overwrites whatever the check array held, so the checkbox default and the
    // buffer agree when the page opens.
    Check[Index] = static_cast<BmmConsoleContext *>(Entry->Context)->IsActive;
    CheckBox((EFI_QUESTION_ID)(Base + Index), CheckOffset + Index, Entry, Check[Index] != 0);
  }
  for (UINTN Terminal = 0; Terminal < TerminalMenu.MenuNumber && Index < MaxMenuEntries;
       Terminal++, Index++) {
    BmmMenuEntry *Entry = BmmMenuEntryAt(&TerminalMenu, Terminal);
    Check[Index] = reinterpret_cast<UINT8 *>(Entry->Context)[FlagOffset];
    CheckBox((EFI_QUESTION_ID)(Base + Index), CheckOffset + Index, Entry, Check[Index] != 0);
  }
  BmmPageEnd(CallbackData);
}

// A one-of of 8-bit list indexes (varstore 0x1000, callback flag).
VOID AttributeOneOf(EFI_QUESTION_ID Question, UINTN Offset, EFI_STRING_ID Prompt, HiiOpCodeBuffer *Options) {
  // The prompt serves as the help text too. The stored value is one byte wide, to match the COM
  // arrays with their one byte per terminal.
  CreateOneOfOpCode(mStartOpCodeHandle, Question, kVarStore, (UINT16)Offset, Prompt, Prompt,
                    EFI_IFR_FLAG_CALLBACK, EFI_IFR_NUMERIC_SIZE_1, Options);
}

// The option's value is its index in the list, not the setting itself: for the baud rate, index 4
// stands for 9600 and 0 for 115200. N comes from the array, so a longer list needs no change here.
// An index outside the list marks no default. The caller releases the result.
template <UINTN N>
HiiOpCodeBuffer *ListOptions(CONST BmmAttributeEntry (&List)[N], UINTN DefaultIndex) {
  HiiOpCodeBuffer *Options = HiiOpBufferNew();
  ASSERT(Options != NULL);
  if (Options == NULL) return NULL;
  for (UINTN Index = 0; Index < N; Index++)
    CreateOneOfOptionOpCode(Options, List[Index].StringToken,
                            Index == DefaultIndex ? EFI_IFR_OPTION_DEFAULT : 0, EFI_IFR_TYPE_NUM_SIZE_8,
                            Index);
  return Options;
}

}  // namespace

// Needed before any page other than the main one can be sent. It can be called again: the start
// buffer is renewed, the end buffer kept, and the Position test stops a second end label from
// being added.
EFI_STATUS BmmPagesInitialize() {
  BmmUpdateDataRefresh(0);
  if (mEndOpCodeHandle == NULL) mEndOpCodeHandle = HiiOpBufferNew();
  if (mStartOpCodeHandle == NULL || mEndOpCodeHandle == NULL) return EFI_OUT_OF_RESOURCES;
  if (mEndOpCodeHandle->Position == 0) IfrGuidLabelOpCode(mEndOpCodeHandle, kEndLabel);
  return EFI_SUCCESS;
}

VOID BmmPagesShutdown() {
  if (mStartOpCodeHandle != NULL) HiiOpBufferRelease(mStartOpCodeHandle);
  if (mEndOpCodeHandle != NULL) HiiOpBufferRelease(mEndOpCodeHandle);
  // Cleared so that a second shutdown releases nothing twice and a late LabelUpdate returns early.
  mStartOpCodeHandle = mEndOpCodeHandle = NULL;
  mMainPageBuilt = FALSE;
}

// Sends a start buffer with nothing but its label, which empties the form between its labels.
// FormId serves both as the form to update and as its start label number.
VOID BmmPageClean(BmmCallbackData *CallbackData, EFI_FORM_ID FormId) {
  BmmUpdateDataRefresh(FormId);
  LabelUpdate(CallbackData, FormId);
}

VOID BmmPageStart(BmmCallbackData *CallbackData) {
  // Begins the page under CurrentFormId, not under the ID given to BmmPageClean. The two must name
  // the same form, or one form is emptied and another filled.
  BmmUpdateDataRefresh(CallbackData->CurrentFormId);
  if (mStartOpCodeHandle == NULL) return;
  if (!CallbackData->OfferCommit)
    CreateFormGotoOpCode(mStartOpCodeHandle, FormMain, STR_FORM_GOTO_MAIN, STR_FORM_GOTO_MAIN, 0, FormMain);
}

// What the builders append reaches the form only through the update at the end of this method. A
// builder that returns before calling it leaves the form as BmmPageClean left it, empty.
VOID BmmPageEnd(BmmCallbackData *CallbackData) {
  if (mStartOpCodeHandle == NULL) return;
  if (CallbackData->OfferCommit) {
    sorvane::CreateSubtitleOpCode(mStartOpCodeHandle, STR_BLANK, 0);
    sorvane::CreateActionOpCode(mStartOpCodeHandle, 0x110B, STR_SAVE_AND_EXIT, STR_BLANK);
  }
  sorvane::CreateActionOpCode(mStartOpCodeHandle, 0x110C, STR_NO_SAVE_AND_EXIT, STR_BLANK);
  LabelUpdate(CallbackData, CallbackData->CurrentFormId);
}

VOID BmmPageBodyBuild(EFI_FORM_ID FormId, BmmCallbackData *CallbackData) {
  // The form is emptied first, so an ID without a case below ends up with no generated content.
  // CallbackData->CurrentFormId must already equal FormId, because the page builders work from
  // that field.
  BmmPageClean(CallbackData, FormId);
  switch (FormId) {
    case 0x1004:
    case 0x1007:
      OrderPageBuild(CallbackData, FormId == 0x1004);
      break;
    case 0x1009:
    case 0x100A:
    case 0x100B:
      ConsolePageBuild(CallbackData, FormId);
      break;
    default:
      break;
  }
}

VOID BmmMainPageBuild(BmmCallbackData *CallbackData) {
  BmmUpdateDataRefresh(kMainStartLabel);
  HiiOpCodeBuffer *End = HiiOpBufferNew();
  ASSERT(mStartOpCodeHandle != NULL && End != NULL);
  if (mStartOpCodeHandle == NULL || End == NULL) {
    if (End != NULL) HiiOpBufferRelease(End);
    return;
  }
  // Placed after the check above, where End is released by hand, so that it is freed exactly once
  // on either path.
  zorn::ScopeExit FreeEnd([&] { HiiOpBufferRelease(End); });
  IfrGuidLabelOpCode(End, kMainEndLabel);
  HiiOpCodeBuffer *Start = mStartOpCodeHandle;
  CreateFormGotoOpCode(Start, 0x1014, STR_FORM_BOOT_SETUP_TITLE, STR_BOOT_OPTIONS_HELP, EFI_IFR_FLAG_CALLBACK,
                       0x1014);
  CreateFormGotoOpCode(Start, 0x1015, STR_FORM_DRV_SETUP_TITLE, STR_DRIVER_OPTIONS_HELP,
                       EFI_IFR_FLAG_CALLBACK, 0x1015);
  CreateFormGotoOpCode(Start, 0x1008, STR_FORM_CON_MAIN_TITLE, STR_CONSOLE_OPTIONS_HELP,
                       EFI_IFR_FLAG_CALLBACK, 0x1008);
  // The links above use the target form's ID as their question ID. This one leads back to the main
  // form itself, so the callback has to recognise it by its separate ID, 0x110D.
  CreateFormGotoOpCode(Start, FormMain, STR_BOOT_FROM_FILE, STR_BOOT_FROM_FILE_HELP, EFI_IFR_FLAG_CALLBACK,
                       0x110D);

  zorn::PoolPtr<HiiDriverEntry[]> Drivers;
  UINTN DriverCount = DriverFormsCollect(CallbackData, Drivers);
  for (UINTN Index = 0; Index < DriverCount; Index++)
    sorvane::CreateFormSetGotoOpCode(Start, Drivers[Index].PromptId, Drivers[Index].HelpId, 0,
                                     &Drivers[Index].FormSetGuid, Drivers[Index].DevicePathId);
  sorvane::CreateSubtitleOpCode(Start, STR_BLANK, 0);

  // The option's value is the position in the boot menu, not the option number. With three options
  // and the second marked for the next boot, the values are 0, 1 and 2 and 1 is the default; the
  // "none" entry becomes the default only when no option is marked. An empty menu gets no
  // question.
  if (BootOptionMenu.MenuNumber > 0) {
    HiiOpCodeBuffer *Options = HiiOpBufferNew();
    ASSERT(Options != NULL);
    if (Options != NULL) {
      BOOLEAN AnyNext = FALSE;
      UINTN Index = 0;
      for (ListLink *Link = GetFirstNode(&BootOptionMenu.Head); !ListIsHead(&BootOptionMenu.Head, Link);
           Link = ListNext(&BootOptionMenu.Head, Link), Index++) {
        BmmMenuEntry *Entry = BASE_CR(Link, BmmMenuEntry, Link);
        BOOLEAN Next = static_cast<BmmLoadContext *>(Entry->Context)->IsBootNext;
        AnyNext = AnyNext || Next;
        CreateOneOfOptionOpCode(Options, Entry->DisplayStringToken, Next ? EFI_IFR_OPTION_DEFAULT : 0,
                                EFI_IFR_TYPE_NUM_SIZE_32, Index);
      }
      CreateOneOfOptionOpCode(Options, STR_NONE, AnyNext ? 0 : EFI_IFR_OPTION_DEFAULT,
                              EFI_IFR_TYPE_NUM_SIZE_32, NoBootNext);
      CreateOneOfOpCode(Start, 0x1204, kVarStore, (UINT16)BMM_FIELD_OFFSET(BootNextIndex), STR_BOOT_NEXT,
                        STR_BOOT_NEXT_HELP, 0, EFI_IFR_NUMERIC_SIZE_4, Options);
      HiiOpBufferRelease(Options);
    }
  }
  // 16-bit shown in decimal: a 20-byte numeric.
  CreateNumericOpCode(Start, 0x1012, kVarStore, (UINT16)BMM_FIELD_OFFSET(AutoBootTimeout), STR_TIME_OUT,
                      STR_TIME_OUT_HELP, EFI_IFR_FLAG_CALLBACK,
                      EFI_IFR_NUMERIC_SIZE_2 | EFI_IFR_DISPLAY_UINT_DEC, 0, 0xFFFF, 0);
  EFI_GUID FormSet = BootMaintenanceFormSetGuid;
  EFI_STATUS Status = HiiFormLabelUpdate(CallbackData->BmmHiiHandle, &FormSet, FormMain, Start, End);
  if (EFI_ERROR(Status)) DEBUG((DEBUG_ERROR, "[Bmm] main page not updated: %r\n", Status));
  // The main page gives up the shared buffer, so the next page must start with
  // BmmUpdateDataRefresh, as BmmPageClean and BmmPageStart do.
  HiiOpBufferRelease(mStartOpCodeHandle);
  mStartOpCodeHandle = NULL;
  BmRefreshBootOptions();
  BmmBootMenuBuild(CallbackData);
  mMainPageBuilt = TRUE;
}

VOID BmmDeletePageBuild(BmmCallbackData *CallbackData, BOOLEAN Boot) {
  EFI_FORM_ID FormId = Boot ? FormBootDelete : FormDriverDelete;
  // FormId is derived from Boot, while BmmPageStart and BmmPageEnd use CurrentFormId, so the
  // caller must have made this form the current one.
  BmmPageClean(CallbackData, FormId);
  CallbackData->OfferCommit = TRUE;
  BmmPageStart(CallbackData);
  BmmMenu *Menu = Boot ? &BootOptionMenu : &DriverOptionMenu;
  BmmFakeNvData *Both[] = {&CallbackData->BmmFakeNvData, &CallbackData->BmmOldFakeNvData};
  UINTN Index = 0;
  // Past 100 options the first 100 are listed.
  for (ListLink *Link = GetFirstNode(&Menu->Head); !ListIsHead(&Menu->Head, Link) && Index < MaxMenuEntries;
       Link = ListNext(&Menu->Head, Link), Index++) {
    BmmMenuEntry *Entry = BASE_CR(Link, BmmMenuEntry, Link);
    auto *Context = static_cast<BmmLoadContext *>(Entry->Context);
    // Legacy boot options get no checkbox, but the loop still advances Index, so a checkbox keeps
    // its menu position. With a legacy option second of three, the boxes have indexes 0 and 2, and
    // BootOptionDel[2] still means the third entry.
    if (Boot && Context->IsLegacy) continue;
    Context->Deleted = 0;
    UINT8 *Del =
        Boot ? CallbackData->BmmFakeNvData.BootOptionDel : CallbackData->BmmFakeNvData.DriverOptionDel;
    UINT8 *Touched = Boot ? CallbackData->BmmFakeNvData.BootOptionDelTouched
                          : CallbackData->BmmFakeNvData.DriverOptionDelTouched;
    // A delete mark whose touched byte is 0 is dropped, while one with the byte set stays pending.
    // Both the current and the old buffer are cleared, so that the reset does not itself show up
    // as a difference between them.
    if (Del[Index] != 0 && Touched[Index] == 0) {
      for (BmmFakeNvData *Data : Both) {
        (Boot ? Data->BootOptionDel : Data->DriverOptionDel)[Index] = 0;
        (Boot ? Data->BootOptionDelTouched : Data->DriverOptionDelTouched)[Index] = 0;
      }
    }
    // The two bases are 100 apart (0x185C + 0x64 = 0x18C0), which fits the limit on Index. Index 2
    // of the boot page is question 0x185E.
    CheckBox((EFI_QUESTION_ID)((Boot ? 0x185C : 0x18C0) + Index),
             (Boot ? BMM_FIELD_OFFSET(BootOptionDel) : BMM_FIELD_OFFSET(DriverOptionDel)) + Index, Entry,
             FALSE);
  }
  BmmPageEnd(CallbackData);
}

VOID BmmTerminalListPageBuild(BmmCallbackData *CallbackData) {
  BmmPageClean(CallbackData, 0x1017);
  CallbackData->OfferCommit = TRUE;
  BmmPageStart(CallbackData);
  // The terminal's index is carried in the question ID, 0x5000 + Index, and the limit keeps these
  // within 0x5000 to 0x5FFF. Choosing 0x5001 thus opens the attribute page for terminal 1.
  for (UINTN Index = 0; Index < TerminalMenu.MenuNumber && Index < 0x1000; Index++) {
    BmmMenuEntry *Entry = BmmMenuEntryAt(&TerminalMenu, Index);
    CreateFormGotoOpCode(mStartOpCodeHandle, 0x1018, Entry->DisplayStringToken, STR_BLANK,
                         EFI_IFR_FLAG_CALLBACK, (EFI_QUESTION_ID)(0x5000 + Index));
  }
  BmmPageEnd(CallbackData);
}

VOID BmmAttributePageBuild(BmmCallbackData *CallbackData, UINTN Terminal) {
  // Stored before the range check, so an index with no terminal is recorded as well; question
  // 0x5FFF gives 0xFFF. The page then holds just its closing actions.
  CallbackData->CurrentTerminal = Terminal;
  BmmPageClean(CallbackData, 0x1018);
  CallbackData->OfferCommit = TRUE;
  BmmPageStart(CallbackData);
  if (Terminal < TerminalMenu.MenuNumber && Terminal < MaxMenuEntries) {
    auto *Context = static_cast<BmmTerminalContext *>(BmmMenuEntryAt(&TerminalMenu, Terminal)->Context);
    struct Question {
      EFI_QUESTION_ID Base;
      UINTN Offset;
      EFI_STRING_ID Prompt;
      HiiOpCodeBuffer *Options;
    };
    // The rows are in display order, which is why parity comes before stop bits despite its higher
    // base. The code below fills rows 4 and 5 by number, so a row added or moved ahead of them
    // means changing those indexes too.
    Question Questions[] = {
        {0x19EC, BMM_FIELD_OFFSET(COMBaudRate), STR_COM_BAUD_RATE,
         ListOptions(BaudRateList, Context->BaudRateIndex)},
        {0x1A50, BMM_FIELD_OFFSET(COMDataRate), STR_COM_DATA_BITS,
         ListOptions(DataBitsList, Context->DataBitsIndex)},
        {0x1B18, BMM_FIELD_OFFSET(COMParity), STR_COM_PARITY, ListOptions(ParityList, Context->ParityIndex)},
        {0x1AB4, BMM_FIELD_OFFSET(COMStopBits), STR_COM_STOP_BITS,
         ListOptions(StopBitsList, Context->StopBitsIndex)},
        {0x1B7C, BMM_FIELD_OFFSET(COMTerminalType), STR_COM_TERMI_TYPE, HiiOpBufferNew()},
        {0x1BE0, BMM_FIELD_OFFSET(COMFlowControl), STR_COM_FLOW_CONTROL, HiiOpBufferNew()}};
    static CONST EFI_STRING_ID kTypeNames[TerminalTypeCount] = {
        STR_COM_TYPE_0, STR_COM_TYPE_1, STR_COM_TYPE_2, STR_COM_TYPE_3, STR_COM_TYPE_4,
        STR_COM_TYPE_5, STR_COM_TYPE_6, STR_COM_TYPE_7, STR_COM_TYPE_8};
    if (Questions[4].Options != NULL)
      for (UINTN Type = 0; Type < TerminalTypeCount; Type++)
        CreateOneOfOptionOpCode(Questions[4].Options, kTypeNames[Type],
                                Type == 0 ? EFI_IFR_OPTION_DEFAULT : 0, EFI_IFR_TYPE_NUM_SIZE_8, Type);
    if (Questions[5].Options != NULL) {
      CreateOneOfOptionOpCode(Questions[5].Options, STR_NONE_FLOW_CONTROL, EFI_IFR_OPTION_DEFAULT,
                              EFI_IFR_TYPE_NUM_SIZE_8, 0);
      CreateOneOfOptionOpCode(Questions[5].Options, STR_HARDWARE_FLOW_CONTROL, 0, EFI_IFR_TYPE_NUM_SIZE_8, 1);
    }
    for (Question &Q : Questions) {
      // A question whose option buffer could not be allocated is left out, and the others are
      // still shown.
      if (Q.Options == NULL) continue;
      // Both the ID and the offset move by the terminal's index: for terminal 2 the baud rate is
      // question 0x19EE, stored in COMBaudRate[2]. The bases are 100 apart, hence the
      // MaxMenuEntries limit above.
      AttributeOneOf((EFI_QUESTION_ID)(Q.Base + Terminal), Q.Offset + Terminal, Q.Prompt, Q.Options);
      HiiOpBufferRelease(Q.Options);
    }
  }
  BmmPageEnd(CallbackData);
}

VOID BmmConsoleModePageBuild(BmmCallbackData *CallbackData) {
  BmmPageClean(CallbackData, 0x1021);
  CallbackData->OfferCommit = TRUE;
  BmmPageStart(CallbackData);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST != NULL ? gST->ConOut : NULL;
  HiiOpCodeBuffer *Options = HiiOpBufferNew();
  ASSERT(Options != NULL);
  // Without a console, its mode data or an option buffer, the page holds only its closing actions.
  if (Out != NULL && Out->Mode != NULL && Options != NULL) {
    // A first pass counts the modes the console accepts, so that a one-of without any options is
    // not created when it accepts none.
    UINTN Accepted = 0;
    for (INT32 Mode = 0; Mode < Out->Mode->MaxMode; Mode++) {
      UINTN Columns = 0, Rows = 0;
      if (!EFI_ERROR(Out->QueryMode(Out, (UINTN)Mode, &Columns, &Rows))) Accepted++;
    }
    if (Accepted > 0) {
      // Called ahead of the second pass, which compares each mode with ConsoleOutModeIndex to
      // choose the default.
      BmmFindConsoleOutMode(CallbackData);
      for (INT32 Mode = 0; Mode < Out->Mode->MaxMode; Mode++) {
        UINTN Columns = 0, Rows = 0;
        // Modes the console rejects are skipped, but the option keeps the real mode number as its
        // value. If mode 1 is rejected out of three, the values are 0 and 2, not 0 and 1.
        if (EFI_ERROR(Out->QueryMode(Out, (UINTN)Mode, &Columns, &Rows))) continue;
        CHAR16 Text[50];
        // Two 32-bit numbers of at most 11 characters, the separator and the terminator need 26
        // characters, well within the 50. The size is passed in bytes, not in characters.
        WideFormat(Text, sizeof(Text), u"%d x %d", (UINT32)Columns, (UINT32)Rows);
        CreateOneOfOptionOpCode(
            Options, NewString(CallbackData, Text),
            (UINT16)Mode == CallbackData->BmmFakeNvData.ConsoleOutModeIndex ? EFI_IFR_OPTION_DEFAULT : 0,
            EFI_IFR_TYPE_NUM_SIZE_16, (UINT64)Mode);
      }
      CreateOneOfOpCode(mStartOpCodeHandle, 0x1C64, kVarStore, (UINT16)BMM_FIELD_OFFSET(ConsoleOutModeIndex),
                        STR_CON_MODE_SETUP, STR_CON_MODE_SETUP, EFI_IFR_FLAG_RESET_REQUIRED,
                        EFI_IFR_NUMERIC_SIZE_2, Options);
    }
  }
  // No path above returns early, so this one release covers them all, including a console without
  // usable modes.
  if (Options != NULL) HiiOpBufferRelease(Options);
  BmmPageEnd(CallbackData);
}

}  // namespace bmm
