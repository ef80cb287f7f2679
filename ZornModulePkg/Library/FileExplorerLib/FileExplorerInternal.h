// The explorer's records and module state, shared by its source files.
#pragma once

#include <Library/BaseLib.h>
#include <Library/FileExplorerLib.h>
#include <Library/HiiLib.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/SimpleFileSystem.h>
#include <Uefi.h>

namespace file_explorer {

constexpr UINTN PrivateSignature = 0x6B636566;  // "feck"
constexpr UINTN MenuSignature = 0x756E656D;     // "menu"
constexpr UINTN EntrySignature = 0x72746E65;    // "entr"

constexpr EFI_FORM_ID ListingFormId = 0x1000;
constexpr EFI_FORM_ID NewFileFormId = 0x2000;
constexpr EFI_FORM_ID NewFolderFormId = 0x3000;
constexpr UINT16 ListingLabel = 0x1000;
constexpr UINT16 EndLabel = 0xFFFF;

constexpr EFI_QUESTION_ID NewFileNameQuestion = 0x2001;
constexpr EFI_QUESTION_ID CreateFileQuestion = 0x2002;
constexpr EFI_QUESTION_ID DiscardFileQuestion = 0x2003;
constexpr EFI_QUESTION_ID NewFolderNameQuestion = 0x3001;
constexpr EFI_QUESTION_ID CreateFolderQuestion = 0x3002;
constexpr EFI_QUESTION_ID DiscardFolderQuestion = 0x3003;
// The gotos to the naming forms: one fixed id each on every page.
constexpr EFI_QUESTION_ID NewFileGotoQuestion = 0x5000;
constexpr EFI_QUESTION_ID NewFolderGotoQuestion = 0x6000;
// Entry i of a page has question 0x8000 + QuestionIdBase + i. Each rebuild moves the
// base past the previous page's ids (at least 200 further), so that a new page never
// reuses the ids the browser may still remember, and starts again at 0 when the page
// would run past 0x7FFF: every id keeps bit 15. A page holds at most 0x7FFF entries.
constexpr EFI_QUESTION_ID EntryQuestionBit = 0x8000;
constexpr UINTN MaxPageEntries = 0x7FFF;
constexpr UINTN QuestionIdStep = 200;

// The names typed on the naming forms: 20 characters and the terminator.
constexpr UINTN NameCharacters = 20;

struct FileContext {
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // volume path plus a file-path node
  // Volume entries: the volume's root, owned by the entry. Listed entries: the
  // directory they were read from, owned by their menu.
  EFI_FILE_PROTOCOL *FileHandle;
  CHAR16 *FileName;  // from the volume root, "\" for a volume
  BOOLEAN IsRoot;
  BOOLEAN IsDir;
};

struct MenuEntry {
  UINTN Signature;
  ListLink Link;
  CHAR16 *DisplayString;
  CHAR16 *HelpString;
  EFI_STRING_ID DisplayStringToken;
  FileContext *Context;
};

struct Menu {
  UINTN Signature;
  ListLink Head;
  UINTN MenuNumber;
  // The open directory the entries were listed from (closed with the menu); null for
  // the volume list.
  EFI_FILE_PROTOCOL *Directory;
  // The listed directory's volume and its name from the volume root: where new files
  // and folders go.
  EFI_HANDLE DeviceHandle;
  CHAR16 *DirectoryName;
};

struct Private {
  UINTN Signature;
  EFI_HII_HANDLE FeHiiHandle;
  EFI_HANDLE FeDriverHandle;
  EFI_HII_CONFIG_ACCESS_PROTOCOL FeConfigAccess;
  EFI_FORM_BROWSER2_PROTOCOL *FormBrowser2;
  Menu *CurrentMenu;
  CHAR16 *FileType;
  EXPLORER_CHOOSE_HANDLER ChooseHandler;
  // The last chosen entry or created file or folder (the explorer's until returned).
  EFI_DEVICE_PATH_PROTOCOL *RetDevicePath;
  // RetDevicePath came from choosing a file or creating an entry, not from entering a
  // directory: only then is it handed back.
  BOOLEAN RetIsAnswer;
  // Base of the current page's entry ids, and how many ids the page uses.
  UINTN QuestionIdBase;
  UINTN PageEntries;
};

extern Private gFileExplorerPrivate;

// A menu's list is walked and grown through its links directly: the base library's list
// routines check the whole list on every call, which would make a listing of N entries
// cost N * N steps.
inline VOID MenuLinkAppend(Menu *TheMenu, ListLink *Link) {
  Link->ForwardLink = &TheMenu->Head;
  Link->BackLink = TheMenu->Head.BackLink;
  TheMenu->Head.BackLink->ForwardLink = Link;
  TheMenu->Head.BackLink = Link;
  TheMenu->MenuNumber++;
}
extern CHAR16 gNewFileName[NameCharacters + 1];
extern CHAR16 gNewFolderName[NameCharacters + 1];

// Menus (FileExplorerMenu.cpp).
MenuEntry *ExplorerMenuEntryNew();
VOID ExplorerMenuEntryRelease(MenuEntry *Entry);
Menu *ExplorerMenuNew();
VOID ExplorerMenuRelease(Menu *TheMenu);
MenuEntry *ExplorerMenuEntryAt(Menu *TheMenu, UINTN Index);
CHAR16 *ExplorerStringDuplicate(CONST CHAR16 *String);
// The volume list; EFI_OUT_OF_RESOURCES when an entry cannot be allocated.
EFI_STATUS ExplorerVolumeMenuBuild(Menu **Result);
// TRUE when a file of that name passes the filter (FileType as stored: lower case).
BOOLEAN ExplorerFileMatches(CONST CHAR16 *FileName, CONST CHAR16 *FileType);
// Replaces the current menu with the listing of the directory entry at Index and shows
// it. The page is left as it was when the directory cannot be opened.
EFI_STATUS ExplorerDirectoryOpen(UINTN Index);
// Forgets the entries' string ids (the package list goes with them).
VOID ExplorerEntryTokensForget();

// Pages (FileExplorer.cpp).
EFI_STATUS ExplorerPageRebuild();
// Creates Name as a file (CreateFile) or folder in the listed directory; on success
// RetDevicePath is the new entry's path.
EFI_STATUS ExplorerCreateEntry(CONST CHAR16 *Name, BOOLEAN CreateFile);

}  // namespace file_explorer
