// A stand-in for a shell that offers only the older interfaces: it installs a shell
// environment 2 of its own, loads the application named by its first argument from its
// own volume, gives it a shell interface with the remaining arguments and a standard
// output that writes characters to the console, and starts it.
//
// The environment answers: GetEnv "greeting" -> "hello from the older shell"; CurDir ->
// "fs0:\"; GetExecutionBreak -> FALSE; EnablePageBreak prints "page break on"; NameToPath
// turns "fs0:\a\b" into the volume's path with one file-path node per element;
// FileMetaArg gives one record for a name that opens, with its handle open for reading.
#include <Guid/FileInfo.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/EfiShellEnvironment2.h>
#include <Protocol/EfiShellInterface.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>

namespace {

// Plays the shell's part for one client: the entry point splits its own load options into words,
// installs the environment, loads the image named by the second word, puts a shell interface on
// its handle and starts it. While the client runs, its calls come back into the Env functions and
// OutWrite. File names resolve against gVolume, which is set before the environment is installed.
// The environment, interface, output and argument words are static, so the pointers handed to the
// client do not depend on the entry point's stack.
EFI_HANDLE gVolume = nullptr;

VOID Say(CONST CHAR16 *Text) {
  gST->ConOut->OutputString(gST->ConOut, (CHAR16 *)Text);
}

BOOLEAN Same(CONST CHAR16 *A, CONST CHAR16 *B) {
  return WideCompare(A, B) == 0;
}

CHAR16 *EFIAPI EnvGetEnv(CHAR16 *Name) {
  return Same(Name, u"greeting") ? (CHAR16 *)u"hello from the older shell" : nullptr;
}
CHAR16 *EFIAPI EnvCurDir(CHAR16 *) {
  return (CHAR16 *)u"fs0:\\";
}
BOOLEAN EFIAPI EnvGetExecutionBreak() {
  return FALSE;
}
VOID EFIAPI EnvEnablePageBreak(INT32 StartRow, BOOLEAN AutoWrap) {
  Say(StartRow == 1 && !AutoWrap ? u"page break on\r\n" : u"page break with other arguments\r\n");
}

// The volume's path, then one file-path node per element of the name after "fs0:".
EFI_DEVICE_PATH_PROTOCOL *EFIAPI EnvNameToPath(CHAR16 *Name) {
  if (WideCompareN(Name, u"fs0:", 4) != 0) return nullptr;
  // Starts from a copy because each round of the loop frees the path it extends.
  EFI_DEVICE_PATH_PROTOCOL *Path = CloneDevicePath(GetHandleDevicePath(gVolume));
  for (CONST CHAR16 *Element = Name + 4; Path != nullptr && *Element != 0;) {
    while (*Element == u'\\') Element++;
    // Reached after trailing backslashes: "fs0:\" gives the volume's path alone.
    if (*Element == 0) break;
    UINTN Length = 0;
    while (Element[Length] != 0 && Element[Length] != u'\\') Length++;
    // Header, characters and a closing zero: "made" takes 4 + 5 * 2 = 14 bytes. The zero comes
    // from the zeroed pool, as only Length characters are copied.
    UINTN NodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL) + (Length + 1) * sizeof(CHAR16);
    // The extra room holds an end node, which makes the single node a complete path that can be
    // joined.
    auto *Node = (UINT8 *)PoolAllocZeroed(NodeSize + END_DEVICE_PATH_LENGTH);
    if (Node == nullptr) {
      PoolFree(Path);
      return nullptr;
    }
    Node[0] = MEDIA_DEVICE_PATH;
    Node[1] = MEDIA_FILEPATH_DP;
    // The node's length follows in two bytes, low byte first.
    Node[2] = (UINT8)NodeSize;
    Node[3] = (UINT8)(NodeSize >> 8);
    MemCopy(Node + sizeof(EFI_DEVICE_PATH_PROTOCOL), Element, Length * sizeof(CHAR16));
    FillEndNode(Node + NodeSize);
    // The join gives a new path, so both inputs are freed. If it gives null, the loop's condition
    // ends the walk and the caller gets null.
    EFI_DEVICE_PATH_PROTOCOL *Longer = JoinDevicePaths(Path, (EFI_DEVICE_PATH_PROTOCOL *)Node);
    PoolFree(Node);
    PoolFree(Path);
    Path = Longer;
    Element += Length;
  }
  return Path;
}

// Opens for reading only. On success the caller owns the file and must close it.
EFI_STATUS OpenOnVolume(CONST CHAR16 *Name, EFI_FILE_PROTOCOL **File) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(gVolume, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&FileSystem);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL *Root = nullptr;
  Status = FileSystem->OpenVolume(FileSystem, &Root);
  if (EFI_ERROR(Status)) return Status;
  Status = Root->Open(Root, File, (CHAR16 *)Name, EFI_FILE_MODE_READ, 0);
  // The root is closed whether or not the open worked; an opened file stays usable without it.
  Root->Close(Root);
  return Status;
}

EFI_STATUS EFIAPI EnvFileMetaArg(CHAR16 *Argument, LIST_ENTRY *ListHead) {
  if (WideCompareN(Argument, u"fs0:", 4) != 0) return EFI_NOT_FOUND;
  EFI_FILE_PROTOCOL *File = nullptr;
  // Skips the four characters of "fs0:", so the volume is asked for "\made\note.txt".
  EFI_STATUS Status = OpenOnVolume(Argument + 4, &File);
  if (EFI_ERROR(Status)) return Status;
  auto *Arg = (SHELL_FILE_ARG *)PoolAllocZeroed(sizeof(SHELL_FILE_ARG));
  // The file name follows the fixed part of the record; 512 bytes hold 256 characters, closing
  // zero included.
  UINTN InfoSize = SIZE_OF_EFI_FILE_INFO + 512;
  auto *Info = (EFI_FILE_INFO *)PoolAllocZeroed(InfoSize);
  // The order matters: both allocations are tested before GetInfo writes into Info. A failure of
  // any of the three closes the file and frees what was obtained, leaving the caller's list as it
  // was.
  if (Arg == nullptr || Info == nullptr ||
      EFI_ERROR(File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info))) {
    File->Close(File);
    if (Arg != nullptr) PoolFree(Arg);
    if (Info != nullptr) PoolFree(Info);
    return EFI_DEVICE_ERROR;
  }
  // Ends just after the last backslash: "fs0:\made\note.txt" gives "note.txt". Without a backslash
  // it stays at the whole argument.
  CONST CHAR16 *Last = Argument;
  for (CONST CHAR16 *At = Argument; *At != 0; At++)
    if (*At == u'\\') Last = At + 1;
  Arg->Signature = SHELL_FILE_ARG_SIGNATURE;
  Arg->Status = EFI_SUCCESS;
  Arg->OpenMode = EFI_FILE_MODE_READ;
  Arg->FullName = (CHAR16 *)PoolAllocateCopy(StrSize(Argument), Argument);
  Arg->FileName = (CHAR16 *)PoolAllocateCopy(StrSize(Last), Last);
  // The record now owns the open file and Info; EnvFreeFileList closes the one and frees the
  // other.
  Arg->Handle = File;
  Arg->Info = Info;
  ListAppend(ListHead, &Arg->Link);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EnvFreeFileList(LIST_ENTRY *ListHead) {
  while (!IsListEmpty(ListHead)) {
    ListLink *Link = GetFirstNode(ListHead);
    // Unlinked before the record is freed, since the link lies inside the record. The list head
    // belongs to the caller and is left empty.
    ListUnlink(Link);
    SHELL_FILE_ARG *Arg = BASE_CR(Link, SHELL_FILE_ARG, Link);
    if (Arg->Handle != nullptr) Arg->Handle->Close(Arg->Handle);
    if (Arg->FullName != nullptr) PoolFree(Arg->FullName);
    if (Arg->FileName != nullptr) PoolFree(Arg->FileName);
    if (Arg->Info != nullptr) PoolFree(Arg->Info);
    PoolFree(Arg);
  }
  return EFI_SUCCESS;
}

// Standard output of the command: its Write counts characters, as that interface's
// does without redirection.
EFI_STATUS EFIAPI OutWrite(EFI_FILE_PROTOCOL *, UINTN *Characters, VOID *Buffer) {
  // The console takes zero-terminated text, while the buffer comes with a count, so the characters
  // are copied in front of an added zero.
  auto *Text = (CHAR16 *)PoolAllocZeroed((*Characters + 1) * sizeof(CHAR16));
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(Text, Buffer, *Characters * sizeof(CHAR16));
  Say(Text);
  PoolFree(Text);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  DevicePathLibConstructor(ImageHandle, SystemTable);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (EFI_ERROR(Status)) return Status;
  gVolume = Loaded->DeviceHandle;

  // Words of the load options: this image's name, the client's file name, its arguments.
  static CHAR16 Options[512];
  // Copies at most 1022 of the 1024 bytes, so the last character stays zero and the word loop
  // always finds an end.
  UINTN OptionBytes =
      Loaded->LoadOptionsSize < sizeof(Options) - 2 ? Loaded->LoadOptionsSize : sizeof(Options) - 2;
  if (Loaded->LoadOptions != nullptr) MemCopy(Options, Loaded->LoadOptions, OptionBytes);
  static CHAR16 *Words[16];
  UINTN Count = 0;
  // Splits in place: spaces become zeros and Words points into Options. "host.efi client.efi -v 5"
  // gives four words; words past the sixteenth are left out.
  for (CHAR16 *At = Options; *At != 0 && Count < 16;) {
    while (*At == u' ') *At++ = 0;
    if (*At == 0) break;
    Words[Count++] = At;
    while (*At != 0 && *At != u' ') At++;
  }
  if (Count < 2) {
    Say(u"OlderShellHost: name the client image\r\n");
    return EFI_INVALID_PARAMETER;
  }

  static EFI_SHELL_ENVIRONMENT2 Environment{};
  Environment.GetEnv = EnvGetEnv;
  Environment.CurDir = EnvCurDir;
  Environment.FileMetaArg = EnvFileMetaArg;
  Environment.FreeFileList = EnvFreeFileList;
  Environment.SESGuid = gEfiShellEnvironment2ExtGuid;
  Environment.MajorVersion = 2;
  Environment.EnablePageBreak = EnvEnablePageBreak;
  Environment.GetExecutionBreak = EnvGetExecutionBreak;
  Environment.NameToPath = EnvNameToPath;
  // A null handle makes the firmware create a new one for the environment.
  EFI_HANDLE EnvironmentHandle = nullptr;
  Status = gBS->InstallProtocolInterface(&EnvironmentHandle, &gEfiShellEnvironment2Guid, EFI_NATIVE_INTERFACE,
                                         &Environment);
  if (EFI_ERROR(Status)) return Status;

  EFI_DEVICE_PATH_PROTOCOL *ClientPath = MakeFileDevicePath(gVolume, Words[1]);
  EFI_HANDLE Client = nullptr;
  Status = gBS->LoadImage(FALSE, ImageHandle, ClientPath, nullptr, 0, &Client);
  // Freed before the status is looked at, so both outcomes are covered.
  if (ClientPath != nullptr) PoolFree(ClientPath);
  if (EFI_ERROR(Status)) {
    Say(u"OlderShellHost: the client does not load\r\n");
    gBS->UninstallProtocolInterface(EnvironmentHandle, &gEfiShellEnvironment2Guid, &Environment);
    return Status;
  }
  static EFI_FILE_PROTOCOL Out{};
  Out.Revision = EFI_FILE_PROTOCOL_REVISION;
  Out.Write = OutWrite;
  static EFI_SHELL_INTERFACE Interface{};
  Interface.ImageHandle = Client;
  gBS->HandleProtocol(Client, &gEfiLoadedImageProtocolGuid, (VOID **)&Interface.Info);
  // The client sees its own file name as argument 0: with four words here, it gets three, starting
  // at "client.efi".
  Interface.Argv = Words + 1;
  Interface.Argc = Count - 1;
  Interface.StdOut = &Out;
  // Goes on the client's own handle after loading, which creates the handle, and before starting,
  // so that the client can find it when it attaches.
  Status = gBS->InstallProtocolInterface(&Client, &gEfiShellInterfaceGuid, EFI_NATIVE_INTERFACE, &Interface);
  // If the interface could not be installed, the client is not started and the line below shows
  // that error instead.
  if (!EFI_ERROR(Status)) Status = gBS->StartImage(Client, nullptr, nullptr);
  static CHAR16 Line[80];
  WideFormat(Line, sizeof(Line), u"client status %r\r\n", Status);
  Say(Line);
  // The environment's functions live in this image, so it is withdrawn before the entry point
  // returns.
  gBS->UninstallProtocolInterface(EnvironmentHandle, &gEfiShellEnvironment2Guid, &Environment);
  return Status;
}
