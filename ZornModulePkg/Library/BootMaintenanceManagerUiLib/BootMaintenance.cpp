// The boot maintenance manager's configuration access: ExtractConfig and RouteConfig over
// the varstore buffer, the exchange of the buffer with the browser around every callback,
// the callback's option questions, and the start-up and teardown of the pages.
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerUiLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/DxePcdLib.h>
#include <Library/FileExplorerLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/SorvaneHiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Protocol/FormDisplay.h>

#include "BootMaintenance.h"
#include "BootMaintenanceForms.h"
#include "BootMaintenanceStrings.h"

namespace bmm {

namespace {

// Works out to 3576 bytes (0xDF8), the size the header asserts. The configuration requests built
// here ask for exactly this width from offset 0, so one block carries the whole buffer.
constexpr UINTN BufferSize = sizeof(BmmFakeNvData);
// The header put in front of the browser's text for ConfigToBlock and BlockToConfig.
constexpr CHAR16 kFixedHeader[] = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00";
// Platform configuration token of the boot time-out.
constexpr UINTN TimeoutToken = 0x22;

// 0x1002 and 0x100E are also form ids, so choosing these questions moves the tracked form as well
// as starting the file explorer. Ids from 0x10FF upwards, such as 0x110B, are questions only.
constexpr EFI_QUESTION_ID QuestionAddBoot = 0x1002;
constexpr EFI_QUESTION_ID QuestionAddDriver = 0x100E;
constexpr EFI_QUESTION_ID QuestionBootFromFile = 0x110D;
constexpr EFI_QUESTION_ID QuestionCommit = 0x110B;
constexpr EFI_QUESTION_ID QuestionDiscard = 0x110C;
constexpr EFI_QUESTION_ID QuestionBootDescription = 0x110F;
constexpr EFI_QUESTION_ID QuestionBootOptionalData = 0x1110;
constexpr EFI_QUESTION_ID QuestionDriverDescription = 0x1111;
constexpr EFI_QUESTION_ID QuestionDriverOptionalData = 0x1112;
constexpr EFI_QUESTION_ID QuestionBootCommit = 0x1113;
constexpr EFI_QUESTION_ID QuestionBootDiscard = 0x1114;
constexpr EFI_QUESTION_ID QuestionDriverCommit = 0x1115;
constexpr EFI_QUESTION_ID QuestionDriverDiscard = 0x1116;
// First id of a run of MaxMenuEntries checkboxes, one for each menu index. 0x185C + 100 is 0x18C0,
// where the driver run starts, so raising MaxMenuEntries without moving these ids would make the
// runs overlap.
constexpr EFI_QUESTION_ID QuestionBootDelete = 0x185C;
constexpr EFI_QUESTION_ID QuestionDriverDelete = 0x18C0;
constexpr EFI_QUESTION_ID QuestionMainPageOpen = 0x1117;
constexpr EFI_QUESTION_ID QuestionTerminalFirst = 0x5000;
constexpr EFI_QUESTION_ID QuestionTerminalLast = 0x5FFF;

// One of the six attribute questions of terminal Terminal.
BOOLEAN IsAttributeQuestion(EFI_QUESTION_ID QuestionId, UINTN Terminal) {
  // The bases lie 100 apart, one id for each possible terminal. Each is 0x1200 plus the offset of
  // its array in the buffer: COMBaudRate is at 2028 (0x7EC), which gives 0x19EC. Terminal must
  // stay below 100, or the sum runs into the next attribute's ids.
  static CONST EFI_QUESTION_ID kBases[] = {0x19EC, 0x1A50, 0x1AB4, 0x1B18, 0x1B7C, 0x1BE0};
  for (EFI_QUESTION_ID Base : kBases)
    if (QuestionId == Base + Terminal) return TRUE;
  return FALSE;
}

#pragma pack(push, 1)
// Packed so that the end node follows directly after the 4-byte header and the 16-byte GUID, at
// the offset 20 which the first node gives as its length.
struct VendorDevicePath {
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

// A hardware vendor node followed by an end-of-path node. Constructor and destructor both pass
// this object's address, because an interface is uninstalled by the same pointer it was installed
// with.
VendorDevicePath mBmmVendorPath = {
    {0x01, 0x04, {20, 0}},
    {0x165A028F, 0x0BB2, 0x4B5F, {0x87, 0x47, 0x77, 0x59, 0x2E, 0x3F, 0x64, 0x99}},
    {0x7F, 0xFF, {4, 0}}};

// Tells the destructor whether there are menus to release. It is still FALSE when the constructor
// calls the destructor after a failed package registration.
BOOLEAN mMenusBuilt = FALSE;

// Reads hex digits and leaves Text at the first character that is not one, so the caller can go on
// parsing there. With no digit at all it gives 0 and does not move Text.
UINTN HexValue(CONST CHAR16 *&Text) {
  UINTN Value = 0;
  while (IsHexDigitChar(*Text)) {
    if (Value > (MAX_UINTN >> 4)) Value = MAX_UINTN >> 4;  // saturates: no block that long fits
    Value = (Value << 4) | HexDigitValue(*Text);
    Text++;
  }
  return Value;
}

// The "&OFFSET=" of the block of Configuration whose OFFSET and WIDTH (any number of hex
// digits, either case) cover the field at Offset; the start of Configuration when none does.
EFI_STRING BlockOf(EFI_STRING Configuration, UINTN Offset) {
  // Each search restarts one character past the last match, so a block that does not cover the
  // field is passed over and the loop ends with the string.
  for (CHAR16 *At = StrStr(Configuration, u"&OFFSET="); At != NULL; At = StrStr(At + 1, u"&OFFSET=")) {
    CONST CHAR16 *Text = At + 8;
    UINTN BlockOffset = HexValue(Text);
    // The width has to follow the offset's digits directly. Otherwise StrStr could find the WIDTH
    // of a later block and pair it with this offset.
    if (StrStr(Text, u"&WIDTH=") != Text) continue;
    Text += 7;
    UINTN Width = HexValue(Text);
    // Subtracting instead of adding offset and width keeps a saturated width from wrapping. For
    // example OFFSET=33C with WIDTH=190 is 828 and 400: it covers BootOptionOrder at 828, but not
    // DriverOptionOrder at 1228, since 1228 - 828 is not below 400.
    if (BlockOffset <= Offset && Offset - BlockOffset < Width) return At;
  }
  return Configuration;
}

// Steps back from the protocol member to the record that contains it. This holds only for the
// interface embedded in a BmmCallbackData, which the ASSERT on the signature checks.
BmmCallbackData *CallbackOf(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
  BmmCallbackData *Data =
      BASE_CR(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(This), BmmCallbackData, BmmConfigAccess);
  ASSERT(Data->Signature == CallbackSignature);
  return Data;
}

// The browser's uncommitted values over the buffer; unchanged when they cannot be read.
VOID BufferFromBrowser(BmmCallbackData *CallbackData) {
  // Without the routing protocol the text cannot be converted, so the callback goes on with the
  // values the buffer already has.
  if (gHiiConfigRouting == NULL) return;
  zorn::PoolString Body(sorvane::BrowserDataAccess(NULL));
  if (!Body) return;
  // StrSize counts a terminator in both strings. The sum therefore has room for the joining "&"
  // and the final null, with one character to spare.
  UINTN Size = StrSize(kFixedHeader) + sizeof(CHAR16) + StrSize(Body.get());
  zorn::PoolString Text(static_cast<CHAR16 *>(PoolAllocZeroed(Size)));
  if (!Text) return;
  WideFormat(Text.get(), Size, u"%s&%s", kFixedHeader, Body.get());
  // The conversion works on a copy, so a failure part of the way through leaves the real buffer
  // untouched. Fields the text does not mention keep the buffer's values.
  BmmFakeNvData Copy = CallbackData->BmmFakeNvData;
  // ConfigToBlock takes the size by pointer and overwrites it, so it needs a variable of its own.
  UINTN CopySize = BufferSize;
  EFI_STRING Progress = NULL;
  if (!EFI_ERROR(gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Text.get(),
                                                  reinterpret_cast<UINT8 *>(&Copy), &CopySize, &Progress)))
    CallbackData->BmmFakeNvData = Copy;
}

// The buffer back into the browser's uncommitted values.
VOID BufferToBrowser(BmmCallbackData *CallbackData) {
  if (gHiiConfigRouting == NULL) return;
  // The text after the header is 16 fixed characters and 16 hex digits, 32 in all, so the 48 extra
  // places are enough.
  CHAR16 Request[sizeof(kFixedHeader) / sizeof(CHAR16) + 48];
  WideFormat(Request, sizeof(Request), u"%s&OFFSET=0&WIDTH=%016LX", kFixedHeader, (UINT64)BufferSize);
  zorn::PoolString Results;
  EFI_STRING Progress = NULL;
  if (EFI_ERROR(gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, Request,
                                                 reinterpret_cast<UINT8 *>(&CallbackData->BmmFakeNvData),
                                                 BufferSize, Results.out(), &Progress)))
    return;
  // The browser's text carries no header, so only the part from OFFSET on is handed back. The + 1
  // drops the leading "&", which BufferFromBrowser puts in again when it joins the two.
  CONST CHAR16 *Body = StrStr(Results.get(), u"&OFFSET=");
  if (Body != NULL) sorvane::BrowserDataAccess(Body + 1);
}

// Answers from the current buffer, not from the committed copy. A request that names no block gets
// a generated one for the whole buffer.
EFI_STATUS EFIAPI BootMaintenanceFormExtract(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                             CONST EFI_STRING Request, EFI_STRING *Progress,
                                             EFI_STRING *Results) {
  if (Progress == NULL || Results == NULL) return EFI_INVALID_PARAMETER;
  BmmCallbackData *CallbackData = CallbackOf(This);
  *Progress = Request;
  if (Request != NULL && !sorvane::ConfigHeaderMatches(Request)) return EFI_NOT_FOUND;
  if (gHiiConfigRouting == NULL) return EFI_NOT_FOUND;
  // Declared outside the branch because BlockToConfig still reads the text after it. Whether it is
  // set also decides below which string Progress may point into.
  zorn::PoolString Built;
  CONST CHAR16 *ConfigRequest = Request;
  // Covers both a null request and one that has only a header.
  if (Request == NULL || StrStr(Request, u"OFFSET") == NULL) {
    zorn::PoolString Header(sorvane::BuildConfigHeader(CallbackData->BmmDriverHandle));
    if (!Header) return EFI_OUT_OF_RESOURCES;
    UINTN Size = StrSize(Header.get()) + 64 * sizeof(CHAR16);
    Built.reset(static_cast<CHAR16 *>(PoolAllocZeroed(Size)));
    if (!Built) return EFI_OUT_OF_RESOURCES;
    WideFormat(Built.get(), Size, u"%s&OFFSET=0&WIDTH=%016LX", Header.get(), (UINT64)BufferSize);
    ConfigRequest = Built.get();
  }
  EFI_STRING RoutingProgress = NULL;
  EFI_STATUS Status = gHiiConfigRouting->BlockToConfig(
      gHiiConfigRouting, const_cast<CHAR16 *>(ConfigRequest),
      reinterpret_cast<UINT8 *>(&CallbackData->BmmFakeNvData), BufferSize, Results, &RoutingProgress);
  // Null is tested first because Built is set in that case too, and StrLen must not see a null
  // request. For a generated request, RoutingProgress would point into Built, which is freed on
  // return, so the end of the caller's own string is reported instead.
  if (Request == NULL) {
    *Progress = NULL;
  } else if (Built) {
    *Progress = Request + StrLen(Request);
  } else {
    *Progress = RoutingProgress;
  }
  return Status;
}

// One commit step: run when its field differs from the committed values; on success the
// submitted value becomes the committed one, so that a later submit does not repeat it.
struct Step {
  // Offset and Size give the byte range that is compared with the committed copy and copied into
  // it afterwards. An ErrorOffset of 0 leaves the place of the error to be worked out after a
  // failure, except for the time-out, whose field really is at offset 0.
  UINTN Offset;
  UINTN Size;
  UINTN ErrorOffset;
  EFI_STATUS (*Commit)(BmmCallbackData *);
};

// This and the next five functions give the commit routines the one signature that Step::Commit
// needs.
EFI_STATUS CommitBootDeletions(BmmCallbackData *Data) {
  return BmmCommitDeletions(Data, TRUE);
}
EFI_STATUS CommitDriverDeletions(BmmCallbackData *Data) {
  return BmmCommitDeletions(Data, FALSE);
}
// The menu is rebuilt only after the option was stored. The end of BootMaintenanceFormRoute reads
// the order and the boot-next index back from that menu.
EFI_STATUS CommitNewBoot(BmmCallbackData *Data) {
  EFI_STATUS Status = BmmCommitNewOption(Data, TRUE);
  if (!EFI_ERROR(Status)) BmmBootMenuBuild(Data);
  return Status;
}
EFI_STATUS CommitNewDriver(BmmCallbackData *Data) {
  EFI_STATUS Status = BmmCommitNewOption(Data, FALSE);
  if (!EFI_ERROR(Status)) BmmDriverMenuBuild(Data);
  return Status;
}
EFI_STATUS CommitBootOrderAndRebuild(BmmCallbackData *Data) {
  EFI_STATUS Status = BmmCommitBootOrder(Data);
  if (!EFI_ERROR(Status)) BmmBootMenuBuild(Data);
  return Status;
}
EFI_STATUS CommitDriverOrderAndRebuild(BmmCallbackData *Data) {
  EFI_STATUS Status = BmmCommitDriverOrder(Data);
  if (!EFI_ERROR(Status)) BmmDriverMenuBuild(Data);
  return Status;
}

// Compares raw bytes, so one helper serves numbers, arrays and text. Characters after a string's
// terminator count as a difference too.
BOOLEAN Differs(CONST BmmFakeNvData *A, CONST BmmFakeNvData *B, UINTN Offset, UINTN Size) {
  return MemCompare(reinterpret_cast<CONST UINT8 *>(A) + Offset, reinterpret_cast<CONST UINT8 *>(B) + Offset,
                    Size) != 0;
}

// Takes the submitted values into the buffer, then runs the steps in table order and stops at the
// first failure. Steps that succeeded before it are already in the committed copy, so a second
// submit of the same values takes up the work at the step that failed.
EFI_STATUS EFIAPI BootMaintenanceFormRoute(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                           CONST EFI_STRING Configuration, EFI_STRING *Progress) {
  if (Progress == NULL || Configuration == NULL) return EFI_INVALID_PARAMETER;
  BmmCallbackData *CallbackData = CallbackOf(This);
  *Progress = Configuration;
  if (!sorvane::ConfigHeaderMatches(Configuration)) return EFI_NOT_FOUND;
  if (gHiiConfigRouting == NULL) return EFI_NOT_FOUND;
  // Into a copy first: a configuration the routing refuses leaves the buffer as it was.
  BmmFakeNvData Submitted = CallbackData->BmmFakeNvData;
  UINTN Size = BufferSize;
  EFI_STATUS Status = gHiiConfigRouting->ConfigToBlock(
      gHiiConfigRouting, Configuration, reinterpret_cast<UINT8 *>(&Submitted), &Size, Progress);
  // Progress was set by ConfigToBlock here and already points at the part it refused.
  if (EFI_ERROR(Status)) return Status;
  // The steps receive only CallbackData, so the submitted values have to be in its buffer before
  // the first one runs. Submitted stays as a snapshot that no step can reach.
  CallbackData->BmmFakeNvData = Submitted;
  BmmFakeNvData *Current = &CallbackData->BmmFakeNvData;
  BmmFakeNvData *Old = &CallbackData->BmmOldFakeNvData;

  // The console and terminal steps belong between the driver order and the new options.
  static CONST Step Steps[] = {
      {BMM_FIELD_OFFSET(BootNextIndex), sizeof(UINT32), BMM_FIELD_OFFSET(BootNextIndex), BmmCommitBootNext},
      {BMM_FIELD_OFFSET(BootOptionDel), MaxMenuEntries, BMM_FIELD_OFFSET(BootOptionDel), CommitBootDeletions},
      {BMM_FIELD_OFFSET(BootOptionOrder), MaxMenuEntries * sizeof(UINT32), BMM_FIELD_OFFSET(BootOptionOrder),
       CommitBootOrderAndRebuild},
      {BMM_FIELD_OFFSET(AutoBootTimeout), sizeof(UINT16), BMM_FIELD_OFFSET(AutoBootTimeout),
       BmmCommitTimeout},
      {BMM_FIELD_OFFSET(DriverOptionDel), MaxMenuEntries, BMM_FIELD_OFFSET(DriverOptionDel),
       CommitDriverDeletions},
      {BMM_FIELD_OFFSET(DriverOptionOrder), MaxMenuEntries * sizeof(UINT32),
       BMM_FIELD_OFFSET(DriverOptionOrder), CommitDriverOrderAndRebuild},
      {BMM_FIELD_OFFSET(ConsoleOutModeIndex), sizeof(UINT16), BMM_FIELD_OFFSET(ConsoleOutModeIndex),
       BmmCommitConsoleMode},
      {0, 0, 0, BmmCommitTerminals},  // the six terminal arrays, compared below
      {BMM_FIELD_OFFSET(ConsoleInpCheck), MaxMenuEntries, BMM_FIELD_OFFSET(ConsoleInpCheck), BmmCommitConIn},
      {BMM_FIELD_OFFSET(ConsoleOutCheck), MaxMenuEntries, BMM_FIELD_OFFSET(ConsoleOutCheck), BmmCommitConOut},
      {BMM_FIELD_OFFSET(ConsoleErrCheck), MaxMenuEntries, BMM_FIELD_OFFSET(ConsoleErrCheck), BmmCommitErrOut},
      // Description and optional data: one step, reported at the description when it differs.
      {BMM_FIELD_OFFSET(NewBootDescription),
       sizeof(Current->NewBootDescription) + sizeof(Current->NewBootOptionalData), 0, CommitNewBoot},
      {BMM_FIELD_OFFSET(NewDriverDescription),
       sizeof(Current->NewDriverDescription) + sizeof(Current->NewDriverOptionalData), 0, CommitNewDriver},
  };
  // The order of the table matters: deletions run before the order of the same kind, and new
  // options come last, after the order steps have rebuilt the menus.
  for (CONST Step &S : Steps) {
    UINTN ErrorOffset = S.ErrorOffset;
    if (S.Commit == BmmCommitTerminals) {
      // The six per-terminal arrays: the error is at the first differing array of the
      // first terminal that differs.
      static CONST UINTN kTerminalArrays[] = {
          BMM_FIELD_OFFSET(COMBaudRate), BMM_FIELD_OFFSET(COMDataRate),     BMM_FIELD_OFFSET(COMStopBits),
          BMM_FIELD_OFFSET(COMParity),   BMM_FIELD_OFFSET(COMTerminalType), BMM_FIELD_OFFSET(COMFlowControl)};
      BOOLEAN Found = FALSE;
      // The cap keeps the index inside the 100-entry arrays when the menu holds more terminals.
      UINTN Terminals = TerminalMenu.MenuNumber < MaxMenuEntries ? TerminalMenu.MenuNumber : MaxMenuEntries;
      // Terminals are the outer loop, so the lowest terminal wins over the first array. If
      // terminal 0 differs in parity and terminal 1 in baud rate, the error is placed at COMParity
      // (2328), the start of that array.
      for (UINTN Terminal = 0; Terminal < Terminals && !Found; Terminal++)
        for (UINTN Array : kTerminalArrays)
          if (!Found && Differs(Current, Old, Array + Terminal, 1)) {
            ErrorOffset = Array;
            Found = TRUE;
          }
      // Entries past the last terminal are not compared, so a difference there does not start the
      // step.
      if (!Found) continue;
      Status = S.Commit(CallbackData);
      if (!EFI_ERROR(Status)) {
        // One commit stands for all six arrays, so all six are recorded as committed, whichever of
        // them differed.
        for (UINTN Array : kTerminalArrays)
          MemCopy(reinterpret_cast<UINT8 *>(Old) + Array, reinterpret_cast<UINT8 *>(&Submitted) + Array,
                  MaxMenuEntries);
        continue;
      }
    } else {
      if (!Differs(Current, Old, S.Offset, S.Size)) continue;
      Status = S.Commit(CallbackData);
      if (!EFI_ERROR(Status)) {
        // Copied from the snapshot rather than the live buffer, which the step and the menu
        // rebuild can reach through CallbackData.
        MemCopy(reinterpret_cast<UINT8 *>(Old) + S.Offset, reinterpret_cast<UINT8 *>(&Submitted) + S.Offset,
                S.Size);
        continue;
      }
    }
    // The time-out has to be excluded by name because its true offset is also 0. That leaves the
    // two new-option steps.
    if (ErrorOffset == 0 && S.Offset != BMM_FIELD_OFFSET(AutoBootTimeout) && S.Commit != BmmCommitTerminals) {
      // The new-option steps: the description when it differs, else the optional data.
      BOOLEAN Boot = S.Offset == BMM_FIELD_OFFSET(NewBootDescription);
      UINTN Description =
          Boot ? BMM_FIELD_OFFSET(NewBootDescription) : BMM_FIELD_OFFSET(NewDriverDescription);
      // The boot size serves both kinds, as each description has 100 characters. Adding these 200
      // bytes leads to the optional data: 2662 + 200 is 2862 for boot, and 3116 + 200 is 3316 for
      // drivers.
      UINTN DescriptionSize = sizeof(Current->NewBootDescription);
      ErrorOffset = Differs(&Submitted, Old, Description, DescriptionSize) ? Description
                                                                           : Description + DescriptionSize;
    }
    *Progress = BlockOf(Configuration, ErrorOffset);
    // Callers see only two failures: lack of memory is passed on, and every other status becomes
    // EFI_NOT_FOUND.
    return Status == EFI_OUT_OF_RESOURCES ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
  }
  // The menus may have changed: the values they give are refilled in both copies.
  BmmBootOrderFromMenu(CallbackData);
  BmmDriverOrderFromMenu(CallbackData);
  // The index is a position in the menu, so it is read only after the steps that may rebuild the
  // menu. The copy that follows makes both buffers equal, and a repeated submit then finds nothing
  // to do.
  Current->BootNextIndex = BmmBootNextIndexFromMenu();
  *Old = *Current;
  return EFI_SUCCESS;
}

// Undoes the edits of the page being left. That page is in PreviousFormId, because the CHANGING
// callback of the discard question has already made the main form current. Delete marks are
// cleared, while orders come back from the committed copy.
VOID DiscardByForm(BmmCallbackData *CallbackData) {
  BmmFakeNvData *Current = &CallbackData->BmmFakeNvData;
  BmmFakeNvData *Old = &CallbackData->BmmOldFakeNvData;
  switch (CallbackData->PreviousFormId) {
    case FormBootDelete:
      MemClear(Current->BootOptionDel, sizeof(Current->BootOptionDel));
      break;
    case 0x1004:
      MemCopy(Current->BootOptionOrder, Old->BootOptionOrder, sizeof(Current->BootOptionOrder));
      break;
    case FormDriverDelete:
      MemClear(Current->DriverOptionDel, sizeof(Current->DriverOptionDel));
      break;
    case 0x1007:
      MemCopy(Current->DriverOptionOrder, Old->DriverOptionOrder, sizeof(Current->DriverOptionOrder));
      break;
    default:
      break;
  }
}

// Lets the user pick an .efi file and passes the choice to Handler. The path returned in File
// belongs to this function and is freed here.
VOID ExplorerRun(EXPLORER_CHOOSE_HANDLER Handler) {
  EFI_DEVICE_PATH_PROTOCOL *File = NULL;
  ExplorerChooseFile(NULL, u".efi", Handler, &File);
  // The handler kept a copy of its own.
  if (File != NULL) PoolFree(File);
}

// Every accepted action runs between two exchanges: the browser's values are read in, the question
// is handled, and the buffer is written back. CHANGING tracks the form and builds the page about
// to open; CHANGED handles edits, submit and discard.
EFI_STATUS EFIAPI BootMaintenanceFormAction(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                            EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId, UINT8 Type,
                                            EFI_IFR_TYPE_VALUE *Value,
                                            EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED &&
      Action != EFI_BROWSER_ACTION_FORM_OPEN)
    return EFI_UNSUPPORTED;
  BmmCallbackData *CallbackData = CallbackOf(This);
  BmmFakeNvData *Current = &CallbackData->BmmFakeNvData;
  BmmFakeNvData *Old = &CallbackData->BmmOldFakeNvData;
  BmmFakeNvData *Both[] = {Current, Old};
  if (Action == EFI_BROWSER_ACTION_CHANGING && Value == NULL) return EFI_INVALID_PARAMETER;
  // CHANGED may write a request for the browser and reads the new value, so it needs both
  // pointers. CHANGING never writes ActionRequest and accepts null there.
  if (Action == EFI_BROWSER_ACTION_CHANGED && (Value == NULL || ActionRequest == NULL))
    return EFI_INVALID_PARAMETER;
  if (Action == EFI_BROWSER_ACTION_FORM_OPEN && QuestionId == QuestionMainPageOpen && !mMainPageBuilt)
    BmmMainPageBuild(CallbackData);
  // Has to come before any use of Current, or the page builders and discards would work on values
  // older than the user's latest edits.
  BufferFromBrowser(CallbackData);
  if (Action == EFI_BROWSER_ACTION_CHANGING) {
    // A goto to a page has the id of its form. Commit and discard lead back to the main form, and
    // all terminal questions share form 0x1018.
    EFI_FORM_ID FormId = (QuestionId == QuestionCommit || QuestionId == QuestionDiscard) ? FormMain
                         : (QuestionId >= 0x5000 && QuestionId <= 0x5FFF)                ? (EFI_FORM_ID)0x1018
                                                                          : (EFI_FORM_ID)QuestionId;
    // Keeps plain questions out of the form history. Going from the main form to 0x1004 stores
    // 0x1001 as previous; choosing discard (0x110C) there then makes 0x1004 the previous form,
    // which is what DiscardByForm looks at.
    if (FormId != 0 && FormId < 0x10FF) {
      CallbackData->PreviousFormId = CallbackData->CurrentFormId;
      CallbackData->CurrentFormId = FormId;
    }
    if (QuestionId == QuestionAddBoot) ExplorerRun(BmmBootFileChosen);
    if (QuestionId == QuestionAddDriver) ExplorerRun(BmmDriverFileChosen);
    if (QuestionId == QuestionBootFromFile) ExplorerRun(BmmBootFromFile);
    switch (QuestionId) {
      case FormBootDelete:
        BmmDeletePageBuild(CallbackData, TRUE);
        break;
      case FormDriverDelete:
        BmmDeletePageBuild(CallbackData, FALSE);
        break;
      case 0x1004:
      case 0x1007:
      case 0x1009:
      case 0x100A:
      case 0x100B:
        BmmPageBodyBuild(QuestionId, CallbackData);
        break;
      case 0x1017:
        BmmTerminalListPageBuild(CallbackData);
        break;
      case 0x1021:
        BmmConsoleModePageBuild(CallbackData);
        break;
      default:
        // The distance from the first id is the terminal's index, so 0x5002 builds the page of
        // terminal 2.
        if (QuestionId >= QuestionTerminalFirst && QuestionId <= QuestionTerminalLast)
          BmmAttributePageBuild(CallbackData, QuestionId - QuestionTerminalFirst);
        break;
    }
  } else if (Action == EFI_BROWSER_ACTION_CHANGED) {
    switch (QuestionId) {
      case QuestionCommit:
        // Done before the buffer goes back to the browser, so that what it changes is part of the
        // values the browser then submits.
        BmmDropUntouchedDeletes(CallbackData);
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
        break;
      case QuestionDiscard:
        DiscardByForm(CallbackData);
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
        break;
      case QuestionBootDescription:
      case QuestionBootOptionalData:
        Current->NewBootOptionEdited = 1;
        break;
      case QuestionDriverDescription:
      case QuestionDriverOptionalData:
        Current->NewDriverOptionEdited = 1;
        break;
      case QuestionBootCommit:
        BmmDropUntouchedDeletes(CallbackData);
        Current->NewBootOptionEdited = 0;
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
        break;
      case QuestionBootDiscard:
        // Both copies are cleared. After an earlier successful commit the old copy still holds
        // that option's text, and clearing only the current one would look like a new edit and run
        // the new-option step.
        for (BmmFakeNvData *Data : Both) {
          MemClear(Data->NewBootDescription, sizeof(Data->NewBootDescription));
          MemClear(Data->NewBootOptionalData, sizeof(Data->NewBootOptionalData));
        }
        Current->NewBootOptionEdited = 0;
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
        break;
      case QuestionDriverCommit:
        BmmDropUntouchedDeletes(CallbackData);
        Current->NewDriverOptionEdited = 0;
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
        break;
      case QuestionDriverDiscard:
        for (BmmFakeNvData *Data : Both) {
          MemClear(Data->NewDriverDescription, sizeof(Data->NewDriverDescription));
          MemClear(Data->NewDriverOptionalData, sizeof(Data->NewDriverOptionalData));
        }
        Current->NewDriverOptionEdited = 0;
        // Back to the value BmmInitialize gives it.
        Current->NewDriverForceReconnect = 1;
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
        break;
      default:
        // The distance from the base is the menu index: 0x185F is entry 3. Ticking the box sets
        // its touched flag and unticking clears it.
        if (QuestionId >= QuestionBootDelete && QuestionId < QuestionBootDelete + MaxMenuEntries)
          Current->BootOptionDelTouched[QuestionId - QuestionBootDelete] = Value->u8 != 0;
        if (QuestionId >= QuestionDriverDelete && QuestionId < QuestionDriverDelete + MaxMenuEntries)
          Current->DriverOptionDelTouched[QuestionId - QuestionDriverDelete] = Value->u8 != 0;
        // Only questions of the terminal whose page is open count. With CurrentTerminal 2, the
        // baud rate question is 0x19EE.
        if (IsAttributeQuestion(QuestionId, CallbackData->CurrentTerminal))
          BmmTerminalAttributesApply(Current);
        // These three runs have 100 ids each and follow the check arrays in the buffer:
        // ConsoleInpCheck is at 526 (0x20E), and 0x1200 + 0x20E is 0x140E. Moving an array means
        // moving its run.
        if (QuestionId >= 0x140E && QuestionId <= 0x1471) BmmConsoleChecksApply(u"ConIn", Current);
        if (QuestionId >= 0x1472 && QuestionId <= 0x14D5) BmmConsoleChecksApply(u"ConOut", Current);
        if (QuestionId >= 0x14D6 && QuestionId <= 0x1539) BmmConsoleChecksApply(u"ErrOut", Current);
        break;
    }
  }
  // Runs for every accepted action, so changes made above to marks, orders and texts reach the
  // browser before it carries out the action request.
  BufferToBrowser(CallbackData);
  return EFI_SUCCESS;
}

// Fills the menus first, because the boot-next index and both orders are read from them.
VOID BmmInitialize(BmmCallbackData *CallbackData) {
  CallbackData->CurrentFormId = CallbackData->PreviousFormId = FormMain;
  BmmBootMenuBuild(CallbackData);
  BmmDriverMenuBuild(CallbackData);
  BmmTerminalMenuBuild(CallbackData);
  mMenusBuilt = TRUE;
  BmmPagesInitialize();
  BmmFakeNvData *Current = &CallbackData->BmmFakeNvData;
  Current->BootNextIndex = BmmBootNextIndexFromMenu();
  Current->AutoBootTimeout = PcdTokenGet16(TimeoutToken);
  BmmBootOrderFromMenu(CallbackData);
  BmmDriverOrderFromMenu(CallbackData);
  BmmConsoleValuesFill(CallbackData);
  Current->NewDriverForceReconnect = 1;
  // Starts both copies equal, so the first submit runs steps only for values that have changed
  // since.
  CallbackData->BmmOldFakeNvData = *Current;
  // The console modes a boot from a file switches between: filled once.
  if (!gBmmConsoleMode.Filled) ConsoleModeRecordFill(&gBmmConsoleMode);
}

}  // namespace

// The values follow the member order of BmmCallbackData, so a new member needs its place here too.
// The protocol functions sit inside the record, which is how CallbackOf gets back from This to it.
BmmCallbackData mBmmCallbackInfo = {
    CallbackSignature,
    NULL,
    NULL,
    {BootMaintenanceFormExtract, BootMaintenanceFormRoute, BootMaintenanceFormAction},
    NULL,
    NULL,
    0,
    FormMain,
    FormMain,
    FALSE,
    {},
    {}};

ConsoleModeRecord gBmmConsoleMode;

// Answers FALSE when the extension protocol, or its function, is absent.
BOOLEAN BmmResetRequired() {
  FormBrowserExtensionProtocol *Extension = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gFormBrowserExtensionProtocolGuid, NULL, (VOID **)&Extension)) ||
      Extension == NULL || Extension->IsResetRequired == NULL)
    return FALSE;
  return Extension->IsResetRequired();
}

}  // namespace bmm

using namespace bmm;

extern "C" EFI_STATUS EFIAPI BootMaintenanceManagerUiLibConstructor(EFI_HANDLE ImageHandle,
                                                                    EFI_SYSTEM_TABLE *SystemTable) {
  BmmCallbackData *CallbackData = &mBmmCallbackInfo;
  // A null handle makes the boot services create a new one for the two protocols.
  EFI_HANDLE Handle = NULL;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &Handle, &gEfiDevicePathProtocolGuid, &mBmmVendorPath, &gEfiHiiConfigAccessProtocolGuid,
      &CallbackData->BmmConfigAccess, NULL);
  // Nothing needs undoing here, since InstallMultipleProtocolInterfaces removes what it had
  // installed when it fails.
  if (EFI_ERROR(Status)) return Status;
  CallbackData->BmmDriverHandle = Handle;
  EFI_GUID FormSetGuid = BootMaintenanceFormSetGuid;
  CallbackData->BmmHiiHandle =
      HiiPackagesAdd(&FormSetGuid, Handle, BootMaintenanceHiiForms, BootMaintenanceHiiStrings, NULL);
  if (CallbackData->BmmHiiHandle == NULL) {
    // The destructor serves as the undo path: the protocols are already installed and
    // BmmDriverHandle is set, while the null package handle and mMenusBuilt make it skip those
    // releases.
    BootMaintenanceManagerUiLibDestructor(ImageHandle, SystemTable);
    return EFI_OUT_OF_RESOURCES;
  }
  // Without a form browser nothing can show the pages, but they stay registered: the
  // application decides what a platform without one gets.
  if (EFI_ERROR(
          gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, NULL, (VOID **)&CallbackData->FormBrowser2)))
    CallbackData->FormBrowser2 = NULL;
  // Comes last so that the menu and page code finds the package handle and the browser pointer
  // already in the record.
  BmmInitialize(CallbackData);
  return EFI_SUCCESS;
}

// Takes things down in roughly the reverse order of the constructor: pages and menus first, then
// the form packages, then the protocols on the handle.
extern "C" EFI_STATUS EFIAPI BootMaintenanceManagerUiLibDestructor(EFI_HANDLE ImageHandle,
                                                                   EFI_SYSTEM_TABLE *SystemTable) {
  BmmCallbackData *CallbackData = &mBmmCallbackInfo;
  BmmPagesShutdown();
  if (mMenusBuilt) {
    BmmMenuRelease(&BootOptionMenu);
    BmmMenuRelease(&DriverOptionMenu);
    BmmConsoleMenusRelease();
    mMenusBuilt = FALSE;
  }
  if (CallbackData->BmmHiiHandle != NULL) HiiPackagesRemove(CallbackData->BmmHiiHandle);
  // Handles and pointers are set to null once released, so another call skips them.
  CallbackData->BmmHiiHandle = NULL;
  if (CallbackData->BmmDriverHandle != NULL)
    gBS->UninstallMultipleProtocolInterfaces(CallbackData->BmmDriverHandle, &gEfiDevicePathProtocolGuid,
                                             &mBmmVendorPath, &gEfiHiiConfigAccessProtocolGuid,
                                             &CallbackData->BmmConfigAccess, NULL);
  CallbackData->BmmDriverHandle = NULL;
  // The record owns the chosen path, so a choice that is still held at unload is freed here.
  if (CallbackData->ChosenFilePath != NULL) PoolFree(CallbackData->ChosenFilePath);
  CallbackData->ChosenFilePath = NULL;
  MemClear(&CallbackData->BmmFakeNvData, sizeof(CallbackData->BmmFakeNvData));
  MemClear(&CallbackData->BmmOldFakeNvData, sizeof(CallbackData->BmmOldFakeNvData));
  return EFI_SUCCESS;
}
