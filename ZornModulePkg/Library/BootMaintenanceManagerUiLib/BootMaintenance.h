// The boot maintenance manager's records: the varstore buffer, the callback record, the
// option menus, and the routines its source files share.
#pragma once

#include <Library/BaseLib.h>
#include <Library/BootMaintenanceManagerUiLib.h>
#include <Library/BootManagerLib.h>
#include <Library/BootManagerUiLib.h>
#include <Library/HiiLib.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/HiiConfigAccess.h>
#include <Uefi.h>

namespace bmm {

// Entries of every per-index array: the pages handle at most this many options and
// console candidates of one kind.
constexpr UINTN MaxMenuEntries = 100;
constexpr UINT32 LoadOptionForceReconnect = 0x2;
constexpr UINT32 LoadOptionHidden = 0x8;
constexpr UINT32 NoBootNext = 0x10000;

// The varstore "BmmData": every value the pages show, at the offsets their questions use.
struct BmmFakeNvData {
  UINT16 AutoBootTimeout;
  UINT8 Reserved0[2];
  UINT32 BootNextIndex;
  UINT8 Reserved1[518];
  UINT8 ConsoleInpCheck[MaxMenuEntries];
  UINT8 ConsoleOutCheck[MaxMenuEntries];
  UINT8 ConsoleErrCheck[MaxMenuEntries];
  UINT8 Reserved2[2];
  UINT32 BootOptionOrder[MaxMenuEntries];
  UINT32 DriverOptionOrder[MaxMenuEntries];
  UINT8 BootOptionDel[MaxMenuEntries];
  UINT8 DriverOptionDel[MaxMenuEntries];
  UINT8 BootOptionDelTouched[MaxMenuEntries];
  UINT8 DriverOptionDelTouched[MaxMenuEntries];
  UINT8 COMBaudRate[MaxMenuEntries];
  UINT8 COMDataRate[MaxMenuEntries];
  UINT8 COMStopBits[MaxMenuEntries];
  UINT8 COMParity[MaxMenuEntries];
  UINT8 COMTerminalType[MaxMenuEntries];
  UINT8 COMFlowControl[MaxMenuEntries];
  UINT8 Reserved3[32];
  UINT16 ConsoleOutModeIndex;
  CHAR16 NewBootDescription[100];
  CHAR16 NewBootOptionalData[127];
  CHAR16 NewDriverDescription[100];
  CHAR16 NewDriverOptionalData[127];
  UINT8 NewBootOptionEdited;
  UINT8 NewDriverOptionEdited;
  UINT8 Reserved4;
  UINT8 NewDriverForceReconnect;
  UINT8 Reserved5[2];
};
static_assert(sizeof(BmmFakeNvData) == 3576);
static_assert(__builtin_offsetof(BmmFakeNvData, BootNextIndex) == 4);
static_assert(__builtin_offsetof(BmmFakeNvData, ConsoleInpCheck) == 526);
static_assert(__builtin_offsetof(BmmFakeNvData, ConsoleOutCheck) == 626);
static_assert(__builtin_offsetof(BmmFakeNvData, ConsoleErrCheck) == 726);
static_assert(__builtin_offsetof(BmmFakeNvData, BootOptionOrder) == 828);
static_assert(__builtin_offsetof(BmmFakeNvData, DriverOptionOrder) == 1228);
static_assert(__builtin_offsetof(BmmFakeNvData, BootOptionDel) == 1628);
static_assert(__builtin_offsetof(BmmFakeNvData, DriverOptionDel) == 1728);
static_assert(__builtin_offsetof(BmmFakeNvData, BootOptionDelTouched) == 1828);
static_assert(__builtin_offsetof(BmmFakeNvData, DriverOptionDelTouched) == 1928);
static_assert(__builtin_offsetof(BmmFakeNvData, COMBaudRate) == 2028);
static_assert(__builtin_offsetof(BmmFakeNvData, COMDataRate) == 2128);
static_assert(__builtin_offsetof(BmmFakeNvData, COMStopBits) == 2228);
static_assert(__builtin_offsetof(BmmFakeNvData, COMParity) == 2328);
static_assert(__builtin_offsetof(BmmFakeNvData, COMTerminalType) == 2428);
static_assert(__builtin_offsetof(BmmFakeNvData, COMFlowControl) == 2528);
static_assert(__builtin_offsetof(BmmFakeNvData, ConsoleOutModeIndex) == 2660);
static_assert(__builtin_offsetof(BmmFakeNvData, NewBootDescription) == 2662);
static_assert(__builtin_offsetof(BmmFakeNvData, NewBootOptionalData) == 2862);
static_assert(__builtin_offsetof(BmmFakeNvData, NewDriverDescription) == 3116);
static_assert(__builtin_offsetof(BmmFakeNvData, NewDriverOptionalData) == 3316);
static_assert(__builtin_offsetof(BmmFakeNvData, NewBootOptionEdited) == 3570);
static_assert(__builtin_offsetof(BmmFakeNvData, NewDriverOptionEdited) == 3571);
static_assert(__builtin_offsetof(BmmFakeNvData, NewDriverForceReconnect) == 3573);

#define BMM_FIELD_OFFSET(Field) ((UINTN) __builtin_offsetof(::bmm::BmmFakeNvData, Field))

// Load-option context of a menu entry (kind 0).
struct BmmLoadContext {
  UINT8 IsBootNext;
  UINT8 Deleted;
  UINT8 IsLegacy;
  // The option's variable is erased; the entry stays in the menu until the whole
  // deletion step succeeded, so that a retried submit finds the other marks at the same
  // indexes.
  UINT8 Erased;
  UINT32 Attributes;
  UINT16 FilePathListLength;
  CHAR16 *Description;  // also the entry's DisplayString
  EFI_DEVICE_PATH_PROTOCOL *FilePathList;
  UINT8 *OptionalData;
  UINTN OptionalDataSize;
};

constexpr UINTN MenuSignature = 0x756E656D;      // "menu"
constexpr UINTN EntrySignature = 0x72746E65;     // "entr"
constexpr UINTN CallbackSignature = 0x6B636243;  // "Cbck"
constexpr UINTN ContextLoadOption = 0;
constexpr UINTN ContextConsole = 1;
constexpr UINTN ContextTerminal = 5;

// A console device of "ConInDev", "ConOutDev" or "ErrOutDev" (kind 1).
struct BmmConsoleContext {
  UINT8 IsActive;  // the console variable holds this device
  UINT8 IsTerminal;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // owned
};

// A serial terminal (kind 5): the port's line settings, their list indexes, and the
// consoles it belongs to. The entry's OptionNumber is the port's ACPI UID.
struct BmmTerminalContext {
  UINT64 BaudRate;
  UINT8 DataBits;
  UINT8 Parity;
  UINT8 StopBits;
  UINT8 BaudRateIndex;
  UINT8 DataBitsIndex;
  UINT8 ParityIndex;
  UINT8 StopBitsIndex;
  UINT8 FlowControl;
  UINT8 IsConIn;
  UINT8 IsConOut;
  UINT8 IsStdErr;
  UINT8 TerminalType;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // the serial port's path, owned
};

struct BmmMenuEntry {
  UINTN Signature;
  ListLink Link;
  UINTN OptionNumber;
  CHAR16 *DisplayString;
  CHAR16 *HelpString;
  EFI_STRING_ID DisplayStringToken;
  EFI_STRING_ID HelpStringToken;
  UINTN ContextKind;
  VOID *Context;
};

struct BmmMenu {
  UINTN Signature;
  ListLink Head;
  UINTN MenuNumber;
};

struct BmmCallbackData {
  UINTN Signature;
  EFI_HII_HANDLE BmmHiiHandle;
  EFI_HANDLE BmmDriverHandle;
  EFI_HII_CONFIG_ACCESS_PROTOCOL BmmConfigAccess;
  EFI_FORM_BROWSER2_PROTOCOL *FormBrowser2;
  // The file the user chose for a new boot or driver option (owned here).
  EFI_DEVICE_PATH_PROTOCOL *ChosenFilePath;
  UINTN CurrentTerminal;
  EFI_FORM_ID CurrentFormId;
  EFI_FORM_ID PreviousFormId;
  BOOLEAN OfferCommit;
  ::bmm::BmmFakeNvData BmmFakeNvData;
  ::bmm::BmmFakeNvData BmmOldFakeNvData;
};

extern BmmCallbackData mBmmCallbackInfo;
extern BmmMenu BootOptionMenu;
extern BmmMenu DriverOptionMenu;
extern BmmMenu ConsoleInpMenu;
extern BmmMenu ConsoleOutMenu;
extern BmmMenu ConsoleErrMenu;
extern BmmMenu TerminalMenu;

constexpr EFI_FORM_ID FormMain = 0x1001;
constexpr EFI_FORM_ID FormBootAdd = 0x1002;
constexpr EFI_FORM_ID FormBootDelete = 0x1003;
constexpr EFI_FORM_ID FormDriverDelete = 0x1006;
constexpr EFI_FORM_ID FormDriverAddFile = 0x100E;

// Menus (BootOption.cpp).
BmmMenuEntry *BmmMenuEntryNew(UINTN Kind);
VOID BmmMenuEntryRelease(BmmMenuEntry *Entry);
VOID BmmMenuRelease(BmmMenu *Menu);
BmmMenuEntry *BmmMenuEntryAt(BmmMenu *Menu, UINTN Index);
EFI_STATUS BmmBootMenuBuild(BmmCallbackData *CallbackData);
EFI_STATUS BmmDriverMenuBuild(BmmCallbackData *CallbackData);
VOID BmmBootOrderFromMenu(BmmCallbackData *CallbackData);
VOID BmmDriverOrderFromMenu(BmmCallbackData *CallbackData);
// BootNextIndex from the menu: the index of the boot-next entry, else NoBootNext.
UINT32 BmmBootNextIndexFromMenu();
VOID BmmDropUntouchedDeletes(BmmCallbackData *CallbackData);
CHAR16 *BmmFileNameFromPath(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
BOOLEAN EFIAPI BmmBootFileChosen(EFI_DEVICE_PATH_PROTOCOL *FilePath);
BOOLEAN EFIAPI BmmDriverFileChosen(EFI_DEVICE_PATH_PROTOCOL *FilePath);
BOOLEAN EFIAPI BmmBootFromFile(EFI_DEVICE_PATH_PROTOCOL *FilePath);

// Commit steps (Variable.cpp); each returns the status of its first failure.
EFI_STATUS BmmCommitBootNext(BmmCallbackData *CallbackData);
EFI_STATUS BmmCommitDeletions(BmmCallbackData *CallbackData, BOOLEAN Boot);
EFI_STATUS BmmCommitBootOrder(BmmCallbackData *CallbackData);
EFI_STATUS BmmCommitDriverOrder(BmmCallbackData *CallbackData);
EFI_STATUS BmmCommitTimeout(BmmCallbackData *CallbackData);
EFI_STATUS BmmCommitNewOption(BmmCallbackData *CallbackData, BOOLEAN Boot);
VOID BmmDeleteGlobalVariable(CONST CHAR16 *Name);

// Consoles and terminals (ConsoleOption.cpp).
constexpr UINTN BaudRateCount = 19;
constexpr UINTN DataBitsCount = 4;
constexpr UINTN ParityCount = 5;
constexpr UINTN StopBitsCount = 3;
constexpr UINTN TerminalTypeCount = 9;
struct BmmAttributeEntry {
  UINT64 Value;
  EFI_STRING_ID StringToken;
};
extern BmmAttributeEntry BaudRateList[BaudRateCount];
extern BmmAttributeEntry DataBitsList[DataBitsCount];
extern BmmAttributeEntry ParityList[ParityCount];
extern BmmAttributeEntry StopBitsList[StopBitsCount];
extern CONST EFI_GUID TerminalTypeGuid[TerminalTypeCount];
extern CONST CHAR16 *CONST TerminalTypeName[TerminalTypeCount];
BOOLEAN BmmIsIsaSerialNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node);
// The menus and their values in the buffer, at start-up.
EFI_STATUS BmmTerminalMenuBuild(BmmCallbackData *CallbackData);
VOID BmmConsoleMenusRelease();
VOID BmmConsoleValuesFill(BmmCallbackData *CallbackData);
// The terminal whose UID is Uid, or null.
BmmMenuEntry *BmmTerminalByUid(UINTN Uid);
EFI_STATUS BmmComAttributesFromVariable(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
VOID BmmTerminalPathUpdate(EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN UpdateTerminalToo);
// A terminal's console path: its port path with the terminal-type node; null for a bad
// type or no memory.
EFI_DEVICE_PATH_PROTOCOL *BmmTerminalConsolePath(BmmTerminalContext *Terminal, UINT8 Type);
EFI_STATUS BmmConsoleVariableUpdate(CONST CHAR16 *ConsoleName, BmmMenu *ConsoleMenu, EFI_FORM_ID FormId);
VOID BmmConsoleChecksApply(CONST CHAR16 *ConsoleName, BmmFakeNvData *FakeNvData);
VOID BmmTerminalAttributesApply(BmmFakeNvData *FakeNvData);
VOID BmmFindConsoleOutMode(BmmCallbackData *CallbackData);
EFI_STATUS BmmCommitConsoleMode(BmmCallbackData *CallbackData);
EFI_STATUS BmmCommitTerminals(BmmCallbackData *CallbackData);
EFI_STATUS BmmCommitConIn(BmmCallbackData *CallbackData);
EFI_STATUS BmmCommitConOut(BmmCallbackData *CallbackData);
EFI_STATUS BmmCommitErrOut(BmmCallbackData *CallbackData);
VOID BmmConsoleModeSwitch(BOOLEAN Setup);

// Pages (UpdatePage.cpp).
EFI_STATUS BmmPagesInitialize();
VOID BmmPagesShutdown();
VOID BmmPageClean(BmmCallbackData *CallbackData, EFI_FORM_ID FormId);
VOID BmmPageStart(BmmCallbackData *CallbackData);
VOID BmmPageEnd(BmmCallbackData *CallbackData);
VOID BmmPageBodyBuild(EFI_FORM_ID FormId, BmmCallbackData *CallbackData);
VOID BmmMainPageBuild(BmmCallbackData *CallbackData);
VOID BmmDeletePageBuild(BmmCallbackData *CallbackData, BOOLEAN Boot);
VOID BmmTerminalListPageBuild(BmmCallbackData *CallbackData);
VOID BmmAttributePageBuild(BmmCallbackData *CallbackData, UINTN Terminal);
VOID BmmConsoleModePageBuild(BmmCallbackData *CallbackData);
extern BOOLEAN mMainPageBuilt;

// The pages' console modes (setup and boot), filled at start-up.
extern ConsoleModeRecord gBmmConsoleMode;

// TRUE when the form browser's extension reports a change that needs a reset.
BOOLEAN BmmResetRequired();

}  // namespace bmm
