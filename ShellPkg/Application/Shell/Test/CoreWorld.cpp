// Stand-ins for the command registry, the shell library and the shell interface's
// internal routines, over CoreWorld. They are weak: the real ones take their place
// when they are linked.
#include "CoreWorld.h"

#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SimpleFileSystem.h>

#include "ShellCoreText.h"
#include "ShellEnvVar.h"
#include "ShellScript.h"

#define WEAK __attribute__((weak))

using namespace shell_core;

namespace shell_test {
CoreWorld *CoreWorld::Current = nullptr;
}
using shell_test::CoreWorld;

namespace {

// The size includes the terminator, which c_str() provides. The caller frees the copy with
// PoolFree.
CHAR16 *PoolText(const std::u16string &Text) {
  return (CHAR16 *)PoolAllocateCopy((Text.size() + 1) * sizeof(CHAR16), Text.c_str());
}

// Folds ASCII letters only, which is enough for the mapping and alias names it compares.
std::u16string Lower(std::u16string Text) {
  for (auto &C : Text) C = (C >= u'A' && C <= u'Z') ? (char16_t)(C + 32) : C;
  return Text;
}

// The cases are string identifiers of the shell core's messages, and the arguments a caller passes
// must match the placeholders here in order and type.
const char16_t *CoreFormat(UINTN Id) {
  switch (Id) {
    case 2:
      return u"%s\\> ";
    case 3:
      return u"The argument '%s' is incorrect.\r\n";
    case 4:
      return u"Shell> ";
    case 8:
      return u"'%s' is not recognized as an internal or external command, operable program, or script "
             u"file.\r\n";
    case 10:
      return u"Command Error Status: %r\r\n";
    case 11:
      return u"Script Error Status: %r (line number %d)\r\n";
    case 12:
      return u"'%s' is not a valid mapping.\r\n";
    case 13:
      return u"Invalid use of pipe (|).\r\n";
    case 14:
      return u"Unable to redirect file.\r\n";
    case 15:
      return u"Redundant redirection specified.\r\n";
    // An identifier without a text adds nothing to Messages, but PrintHiiMessage still records its
    // number in MessageIds, where a test can find it.
    default:
      return u"";
  }
}

}  // namespace

// The command registry.
extern "C" {
// An empty list head points to itself, so these need the initializer; walking a zeroed head would
// follow a null link.
WEAK ListLink mCommandRegistry = INITIALIZE_LIST_HEAD_VARIABLE(mCommandRegistry);
WEAK ListLink mAliasRegistry = INITIALIZE_LIST_HEAD_VARIABLE(mAliasRegistry);
WEAK ListLink mScriptStack = INITIALIZE_LIST_HEAD_VARIABLE(mScriptStack);
WEAK CHAR16 *mProfileList = nullptr;
WEAK EFI_UNICODE_COLLATION_PROTOCOL *mCollation = nullptr;
WEAK BOOLEAN mShellExitPending = FALSE;
WEAK BOOLEAN mShellExitScriptOnly = FALSE;
WEAK UINT64 mShellExitCode = 0;
WEAK BOOLEAN mScriptEchoOn = TRUE;

// Walks the whole registry and ignores case. The registry holds what AddCommand put there.
WEAK BOOLEAN EFIAPI CommandNameIsKnown(CONST CHAR16 *Name) {
  for (ListLink *L = GetFirstNode(&mCommandRegistry); !ListIsHead(&mCommandRegistry, L);
       L = ListNext(&mCommandRegistry, L)) {
    if (TextCompareNoCase(BASE_CR(L, ShellCommandNode, Link)->CommandString, Name) == 0) return TRUE;
  }
  return FALSE;
}
WEAK EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *EFIAPI LookUpDynamicCommand(CONST CHAR16 *) {
  return nullptr;
}
WEAK EFI_STATUS EFIAPI PickUnicodeCollation(VOID) {
  return EFI_SUCCESS;
}
// Works as a toggle: a request made while another is pending withdraws it and clears the
// script-only flag. The code is stored in both cases.
WEAK VOID EFIAPI RecordExitRequest(BOOLEAN ScriptOnly, UINT64 Code) {
  mShellExitCode = Code;
  if (!mShellExitPending) {
    mShellExitPending = TRUE;
    mShellExitScriptOnly = ScriptOnly;
  } else {
    mShellExitPending = FALSE;
    mShellExitScriptOnly = FALSE;
  }
}
WEAK BOOLEAN EFIAPI ShellCommandGetExit(VOID) {
  return mShellExitPending;
}
WEAK BOOLEAN EFIAPI ShellCommandGetScriptExit(VOID) {
  return mShellExitScriptOnly;
}
WEAK UINT64 EFIAPI ShellCommandGetExitCode(VOID) {
  return mShellExitCode;
}

// The shell library.
WEAK EFI_STATUS EFIAPI ShellLibraryAttach(EFI_HANDLE) {
  return EFI_SUCCESS;
}
WEAK BOOLEAN EFIAPI BreakKeyPressed(VOID) {
  return CoreWorld::Current->BreakPressed;
}
// File starts as null, so the caller gets a null handle if the open fails without setting it. The
// attributes are ignored.
WEAK EFI_STATUS EFIAPI OpenByPathName(CONST CHAR16 *FileName, SHELL_FILE_HANDLE *FileHandle, UINT64 OpenMode,
                                      UINT64) {
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = shell_test::ShellCoreFixture::Current->Volume.Open(FileName, OpenMode, &File);
  *FileHandle = File;
  return Status;
}
WEAK EFI_STATUS EFIAPI PathIsRegularFile(CONST CHAR16 *Name) {
  return shell_test::ShellCoreFixture::Current->Volume.Exists(Name) ? EFI_SUCCESS : EFI_NOT_FOUND;
}
// Succeeds for any path that begins with a known mapping name, in any case, without looking for
// the file behind it: with the mapping "fs0:", "FS0:\x" exists.
WEAK EFI_STATUS EFIAPI PathExistsCheck(CONST CHAR16 *Name) {
  std::u16string Text = Name;
  for (const auto &Mapping : CoreWorld::Current->Mappings) {
    if (Lower(Text).rfind(Lower(Mapping), 0) == 0) return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}
// Reads byte by byte, so the file position stops right after the line feed and the next call goes
// on from there. CR is dropped and each byte becomes one character. An empty line gives an empty
// text; null means that not a single byte was left, so a last line without a line feed is still
// returned.
WEAK CHAR16 *EFIAPI ReadLineIntoNewBuffer(SHELL_FILE_HANDLE Handle, BOOLEAN *Ascii) {
  auto *File = (EFI_FILE_PROTOCOL *)Handle;
  std::u16string Line;
  bool Any = false;
  for (;;) {
    CHAR8 Byte = 0;
    UINTN Size = 1;
    if (EFI_ERROR(File->Read(File, &Size, &Byte)) || Size == 0) break;
    Any = true;
    if (Byte == '\n') break;
    if (Byte != '\r') Line += (char16_t)(UINT8)Byte;
  }
  if (Ascii != nullptr) *Ascii = TRUE;
  return Any ? PoolText(Line) : nullptr;
}
// Cuts the text in place behind its last backslash: "fs0:\dir\a" becomes "fs0:\dir\". A path that
// already ends in one stays as it is and still gives TRUE; only a path without a backslash gives
// FALSE.
WEAK BOOLEAN EFIAPI DropLastPathElement(CHAR16 *Path) {
  std::u16string Text = Path;
  size_t Slash = Text.find_last_of(u'\\');
  if (Slash == std::u16string::npos) return FALSE;
  Path[Slash + 1] = 0;
  return TRUE;
}
WEAK CHAR16 *EFIAPI QualifyPath(CONST CHAR16 *Path) {
  return CopyText(Path);
}
// Looks up just the given name, with no search along a path variable.
WEAK CHAR16 *EFIAPI LocateFileOnPath(CONST CHAR16 *FileName) {
  return PathIsRegularFile(FileName) == EFI_SUCCESS ? CopyText(FileName) : nullptr;
}
// The order decides when several files exist: the bare name wins, then the script, then the image.
// The caller frees the result.
WEAK CHAR16 *EFIAPI LocateFileWithExtensions(CONST CHAR16 *FileName) {
  for (const char16_t *Extension : {u"", u".NSH", u".EFI"}) {
    std::u16string Name = std::u16string(FileName) + Extension;
    if (PathIsRegularFile(Name.c_str()) == EFI_SUCCESS) return PoolText(Name);
  }
  return nullptr;
}
// Decimal unless the text starts with 0x: "0x1f" is 1 x 16 + 15 = 31. "0x" alone is too short for
// the prefix test and fails on the x as a decimal digit. Value is written only on success, and
// both flags are ignored.
WEAK EFI_STATUS EFIAPI ParseNumberText(CONST CHAR16 *Text, UINT64 *Value, BOOLEAN, BOOLEAN) {
  std::u16string Digits = Text;
  if (Digits.empty()) return EFI_INVALID_PARAMETER;
  UINT64 Result = 0;
  size_t Start = 0;
  UINT64 Base = 10;
  if (Digits.size() > 2 && Digits[0] == u'0' && (Digits[1] == u'x' || Digits[1] == u'X')) {
    Start = 2;
    Base = 16;
  }
  for (size_t I = Start; I < Digits.size(); I++) {
    char16_t C = Digits[I];
    UINT64 D;
    if (C >= u'0' && C <= u'9')
      D = C - u'0';
    else if (Base == 16 && C >= u'a' && C <= u'f')
      D = C - u'a' + 10;
    else
      return EFI_INVALID_PARAMETER;
    Result = Result * Base + D;
  }
  *Value = Result;
  return EFI_SUCCESS;
}
WEAK EFI_STATUS EFIAPI PrintColored(INT32, INT32, CONST CHAR16 *Format, ...) {
  CHAR16 Buffer[4000];
  VA_LIST Marker;
  VA_START(Marker, Format);
  WideFormatToBuffer(Buffer, sizeof(Buffer), Format, Marker);
  VA_END(Marker);
  CoreWorld::Current->Messages += Buffer;
  return EFI_SUCCESS;
}
// The format comes from CoreFormat by identifier, not from the package behind the handle. Handle
// is the last named parameter, so the variable arguments start after it.
WEAK EFI_STATUS EFIAPI PrintHiiMessage(INT32, INT32, CONST CHAR8 *, EFI_STRING_ID StringId,
                                       EFI_HII_HANDLE Handle, ...) {
  CHAR16 Buffer[4000];
  VA_LIST Marker;
  VA_START(Marker, Handle);
  WideFormatToBuffer(Buffer, sizeof(Buffer), CoreFormat(StringId), Marker);
  VA_END(Marker);
  CoreWorld::Current->MessageIds.push_back(StringId);
  CoreWorld::Current->Messages += Buffer;
  return EFI_SUCCESS;
}
}

// The shell interface's internal routines.
WEAK ShellCoreHooks gShellCoreHooks = {};
WEAK ShellMapNode *mCurrentMapping = nullptr;
WEAK EFI_STATUS CreateStartupMappings() {
  return EFI_SUCCESS;
}
WEAK EFI_STATUS InstallShellProtocolInstance(EFI_SHELL_PROTOCOL **) {
  return EFI_UNSUPPORTED;
}
WEAK EFI_STATUS RestoreOldShellProtocols(EFI_SHELL_PROTOCOL **) {
  return EFI_SUCCESS;
}
// Takes the first node off until the list is empty. The link lies inside the node, so unlinking
// has to come before the node is freed.
WEAK VOID FreeDeferredList(ListLink *List) {
  while (!IsListEmpty(List)) {
    auto *Node = BASE_CR(GetFirstNode(List), DeferredFreeNode, Link);
    ListUnlink(&Node->Link);
    FreeIfSet(Node->Buffer);
    PoolFree(Node);
  }
}
// Keeps variables in the environment cache alone. A null value means removal, and that succeeds
// whether or not the name was there. Volatile only selects the attributes stored with the entry.
WEAK EFI_STATUS StoreShellVariable(CONST CHAR16 *Name, CONST CHAR16 *Value, BOOLEAN Volatile) {
  if (Value == nullptr) {
    EnvCacheRemove(Name);
    return EFI_SUCCESS;
  }
  return EnvCacheSet(Name, Value, TextSize(Value),
                     Volatile ? SHELL_VARIABLE_ATTRIBUTES_VOLATILE : SHELL_VARIABLE_ATTRIBUTES_NON_VOLATILE);
}
WEAK EFI_STATUS StoreAliasVariable(CONST CHAR16 *, CONST CHAR16 *, BOOLEAN) {
  return EFI_SUCCESS;
}
// Loads nothing: it notes the command line for the test. The return value says that the image was
// started, while StatusCode carries the exit status the test chose, so the two can be told apart.
WEAK EFI_STATUS RunImageWithArguments(EFI_HANDLE *, CONST EFI_DEVICE_PATH_PROTOCOL *,
                                      CONST CHAR16 *CommandLine, CONST CHAR16 *CONST *,
                                      EFI_STATUS *StatusCode) {
  CoreWorld::Current->ImageLines.push_back(CommandLine);
  if (StatusCode != nullptr) *StatusCode = CoreWorld::Current->ImageExitStatus;
  return EFI_SUCCESS;
}

namespace shell_test {
namespace {

// A null name asks for all names, each ended by a null character and the list by one more: "cwd"
// and "path" give "cwd\0path\0\0". That text is static and holds until the next such call. For a
// single name the result points into the cache entry, so the caller must not free it.
CONST CHAR16 *EFIAPI GetEnv(CONST CHAR16 *Name) {
  static std::u16string Names;
  if (Name == nullptr) {
    Names.clear();
    for (ListLink *L = GetFirstNode(&gShellEnvVarList); !ListIsHead(&gShellEnvVarList, L);
         L = ListNext(&gShellEnvVarList, L)) {
      Names += BASE_CR(L, EnvVarNode, Link)->Key;
      Names += u'\0';
    }
    Names += u'\0';
    return Names.c_str();
  }
  EnvVarNode *Node = EnvCacheFind(Name);
  return Node == nullptr ? nullptr : Node->Val;
}
// The name is lowered before the lookup, so a test must enter its aliases with lower-case keys.
CONST CHAR16 *EFIAPI GetAlias(CONST CHAR16 *Alias, BOOLEAN *) {
  auto Found = CoreWorld::Current->Aliases.find(Lower(Alias));
  return Found == CoreWorld::Current->Aliases.end() ? nullptr : Found->second.c_str();
}
// Accepts a bare mapping name only, not a directory below it. The variable gets the mapping's own
// spelling plus a backslash, so "FS0:" stores "fs0:\" if that is how the test listed it.
EFI_STATUS EFIAPI SetCurDir(CONST CHAR16 *, CONST CHAR16 *Dir) {
  for (const auto &Mapping : CoreWorld::Current->Mappings) {
    if (Lower(Mapping) == Lower(Dir)) {
      std::u16string Cwd = Mapping + u"\\";
      return StoreShellVariable(u"cwd", Cwd.c_str(), TRUE);
    }
  }
  return EFI_NOT_FOUND;
}
CONST CHAR16 *EFIAPI GetCurDir(CONST CHAR16 *) {
  return GetEnv(u"cwd");
}
BOOLEAN EFIAPI BatchIsActive() {
  return ActiveScriptFile() != nullptr;
}
// Whatever the file, the answer is an end node alone, an empty device path. It is copied to the
// pool because the caller frees it.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetDevicePathFromFilePath(CONST CHAR16 *) {
  static CONST UINT8 End[4] = {0x7F, 0xFF, 4, 0};
  return (EFI_DEVICE_PATH_PROTOCOL *)PoolAllocateCopy(sizeof(End), End);
}

// No handle carries a dynamic command here.
EFI_STATUS EFIAPI NoHandles(EFI_LOCATE_SEARCH_TYPE, EFI_GUID *, VOID *, UINTN *Count, EFI_HANDLE **Buffer) {
  *Count = 0;
  *Buffer = nullptr;
  return EFI_NOT_FOUND;
}

// The shell library's break test checks the interface's ExecutionBreak event.
EFI_STATUS EFIAPI CheckBreakEvent(EFI_EVENT) {
  return CoreWorld::Current->BreakPressed ? EFI_SUCCESS : EFI_NOT_READY;
}

}  // namespace

CoreWorldFixture::CoreWorldFixture() {
  CoreWorld::Current = &World;
  Shell.GetEnv = GetEnv;
  Shell.GetAlias = GetAlias;
  Shell.SetCurDir = SetCurDir;
  Shell.GetCurDir = GetCurDir;
  Shell.BatchIsActive = BatchIsActive;
  Shell.GetDevicePathFromFilePath = GetDevicePathFromFilePath;
  gST = &Services.SystemTable;
  // Fills the entry only if the fake boot services have none, so a version supplied by them is
  // kept.
  if (Services.BootServices.LocateHandleBuffer == nullptr)
    Services.BootServices.LocateHandleBuffer = NoHandles;
  mCollation = &Collation.Protocol;
  // The shell library is linked too: its file routines reach the memory volume
  // through the fixture's shell interface, and its collation is this one.
  mShellProtocol = &Shell;
  Services.BootServices.CheckEvent = CheckBreakEvent;
  mShellLibCollation = &Collation.Protocol;
  // The function pointers are copied once, so Shell must already hold its file routines here;
  // changing them later in Shell does not reach this table.
  mShellFileFunctions.ReadFile = Shell.ReadFile;
  mShellFileFunctions.WriteFile = Shell.WriteFile;
  mShellFileFunctions.CloseFile = Shell.CloseFile;
  mShellFileFunctions.GetFilePosition = Shell.GetFilePosition;
  mShellFileFunctions.SetFilePosition = Shell.SetFilePosition;
  mShellFileFunctions.GetFileSize = Shell.GetFileSize;
  // These globals outlive a test, so each fixture starts them afresh. Otherwise an exit request
  // from one test would end the next one early.
  mShellExitPending = FALSE;
  mShellExitScriptOnly = FALSE;
  mShellExitCode = 0;
  mScriptEchoOn = TRUE;
  ListInit(&mCommandRegistry);
  ListInit(&mScriptStack);
  ListInit(&gShellInfoObject.DeferredFreeList);
}

CoreWorldFixture::~CoreWorldFixture() {
  mShellProtocol = nullptr;
  mShellLibCollation = nullptr;
  mShellFileFunctions = {};
  mCollation = nullptr;
  for (ShellCommandNode *Node : Commands) {
    // The nodes come from new, not from the pool, and must leave the registry before they are
    // deleted, or it would keep links to freed memory.
    ListUnlink(&Node->Link);
    delete Node;
  }
  // A script that was pushed and not popped is reported here; the head is then reset so that the
  // next test doesn't inherit the entry.
  EXPECT_TRUE(IsListEmpty(&mScriptStack));
  ListInit(&mScriptStack);
  FreeDeferredList(&gShellInfoObject.DeferredFreeList);
  CoreWorld::Current = nullptr;
}

// Stores the name pointer without copying it, so the name must outlive the fixture; a literal
// does. The fixture owns the node and deletes it at the end.
void CoreWorldFixture::AddCommand(const char16_t *Name, SHELL_RUN_COMMAND Handler, BOOLEAN SetsLastError) {
  auto *Node = new ShellCommandNode{};
  Node->CommandString = (CHAR16 *)Name;
  Node->Handler = Handler;
  Node->SetsLastError = SetsLastError;
  ListAppend(&mCommandRegistry, &Node->Link);
  Commands.push_back(Node);
}

void CoreWorldFixture::SetVariable(const std::u16string &Name, const std::u16string &Value) {
  StoreShellVariable(Name.c_str(), Value.c_str(), TRUE);
}

// The marker text keeps a missing variable apart from one with an empty value.
std::u16string CoreWorldFixture::Variable(const std::u16string &Name) {
  EnvVarNode *Node = EnvCacheFind(Name.c_str());
  return Node == nullptr ? u"<unset>" : std::u16string(Node->Val);
}

bool CoreWorldFixture::HasVariable(const std::u16string &Name) {
  return EnvCacheFind(Name.c_str()) != nullptr;
}

// Reads the parameters of the command in progress, so call it from a handler while they are
// installed. The strings are copies and may be kept after the command ends.
std::vector<std::u16string> CurrentArguments() {
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = gShellInfoObject.NewShellParametersProtocol;
  std::vector<std::u16string> Arguments;
  for (UINTN I = 0; I < Parameters->Argc; I++) Arguments.emplace_back(Parameters->Argv[I]);
  return Arguments;
}

// The size is in bytes and leaves out the terminator, so no null character gets into the file or
// pipe.
void WriteStdOut(const std::u16string &Text) {
  auto *File = (EFI_FILE_PROTOCOL *)gShellInfoObject.NewShellParametersProtocol->StdOut;
  UINTN Size = Text.size() * sizeof(CHAR16);
  File->Write(File, &Size, (VOID *)Text.data());
}

// Reads blocks of 64 characters until an error or a size of zero. The byte order mark is removed
// after the loop, from the start of the joined text only, so the same character further on is
// kept.
std::u16string ReadStdIn() {
  auto *File = (EFI_FILE_PROTOCOL *)gShellInfoObject.NewShellParametersProtocol->StdIn;
  std::u16string Text;
  for (;;) {
    CHAR16 Buffer[64];
    UINTN Size = sizeof(Buffer);
    if (EFI_ERROR(File->Read(File, &Size, Buffer)) || Size == 0) break;
    Text.append(Buffer, Size / sizeof(CHAR16));
  }
  if (!Text.empty() && Text[0] == 0xFEFF) Text.erase(0, 1);
  return Text;
}

}  // namespace shell_test
