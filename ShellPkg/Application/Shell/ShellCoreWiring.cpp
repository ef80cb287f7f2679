/*
 * Fills the hook tables that the console code and the help search call through, so those parts
 * reach the command registry, the console logger and the file system without depending on them
 * directly. Three of the adapters only forward to a shell routine; the other two do real work, one
 * scanning the registry and one opening a file beside the shell. The hooks must be connected
 * before anything calls through the tables.
 */
#include "ShellCoreWiring.h"

#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/ShellCommandLib.h>
#include <Library/ShellLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SimpleFileSystem.h>

#include "ConsoleLogger.h"
#include "FileHandleWrappers.h"
#include "ShellInfo.h"
#include "ShellLineEditor.h"
#include "ShellMain.h"
#include "ShellManParser.h"

namespace {

// The help page of a registered command, from its string package.
CHAR16 *RegisteredCommandPage(CONST CHAR16 *Command) {
  // mCollation is needed for the comparison below, so a lookup without it finds nothing instead of
  // failing.
  if (Command == nullptr || mCollation == nullptr) return nullptr;
  for (ListLink *Link = GetFirstNode(&mCommandRegistry); !ListIsHead(&mCommandRegistry, Link);
       Link = ListNext(&mCommandRegistry, Link)) {
    auto *Node = BASE_CR(Link, ShellCommandNode, Link);
    // StriColl ignores case, so "LS" finds a command registered as "ls".
    if (mCollation->StriColl(mCollation, Node->CommandString, (CHAR16 *)Command) != 0) continue;
    // The first name match settles the search: a command without a help package yields NULL and
    // later nodes are not tried.
    if (Node->HelpPackage == nullptr) return nullptr;
    return HiiStringFetch(Node->HelpPackage, Node->HelpStringId, nullptr);
  }
  return nullptr;
}

// Opens FileName read-only on the file system of the device the shell's image came from.
EFI_STATUS OpenFileOnShellDevice(CONST CHAR16 *FileName, SHELL_FILE_HANDLE *File) {
  if (FileName == nullptr || File == nullptr || gShellInfoObject.ShellDevicePath == nullptr)
    return EFI_NOT_FOUND;
  EFI_DEVICE_PATH_PROTOCOL *FileNode = MakeFileDevicePath(nullptr, FileName);
  if (FileNode == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_DEVICE_PATH_PROTOCOL *Whole = JoinDevicePaths(gShellInfoObject.ShellDevicePath, FileNode);
  PoolFree(FileNode);
  if (Whole == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Whole;
  EFI_HANDLE Device = nullptr;
  // Moves Remaining past the nodes that led to Device. It still points into Whole, so Whole must
  // stay allocated until the open below is done.
  EFI_STATUS Status = gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Device);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  if (!EFI_ERROR(Status))
    Status = gBS->HandleProtocol(Device, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&FileSystem);
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (!EFI_ERROR(Status)) Status = FileSystem->OpenVolume(FileSystem, &Root);
  if (!EFI_ERROR(Status)) {
    // The remaining node is the file-path node made above.
    if (Remaining->Type == MEDIA_DEVICE_PATH && Remaining->SubType == MEDIA_FILEPATH_DP) {
      EFI_FILE_PROTOCOL *Opened = nullptr;
      // The name starts after the node's 4-byte header: type, subtype and two length bytes.
      Status = Root->Open(Root, &Opened, (CHAR16 *)((UINT8 *)Remaining + 4), EFI_FILE_MODE_READ, 0);
      if (!EFI_ERROR(Status)) *File = Opened;
    } else {
      // Nodes left between the device and the file name mean the match was only a parent device.
      Status = EFI_NOT_FOUND;
    }
    Root->Close(Root);
  }
  PoolFree(Whole);
  return Status;
}

CHAR16 *FetchHiiString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID Id) {
  return HiiStringFetch(HiiHandle, Id, nullptr);
}

CHAR16 *LocateOnPath(CONST CHAR16 *FileName) {
  return LocateFileOnPath(FileName);
}

EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *DynamicCommand(CONST CHAR16 *Command) {
  return LookUpDynamicCommand(Command);
}

}  // namespace

// Only stores pointers, because ShellImageEntry calls it before any library constructor has run.
VOID ConnectShellCoreParts() {
  gShellStdInReadLine = StdInFileReadLine;
  gShellConsoleHooks.InstallConsoleLogger = InstallConsoleLogger;
  gShellConsoleHooks.RemoveConsoleLogger = RemoveConsoleLogger;
  gShellConsoleHooks.BeginPrompt = ConsoleLoggerStartPrompt;
  gHelpSourceServices.RegisteredCommandPage = RegisteredCommandPage;
  gHelpSourceServices.LookUpDynamicCommand = DynamicCommand;
  gHelpSourceServices.LocateFileOnPath = LocateOnPath;
  gHelpSourceServices.OpenFileOnShellDevice = OpenFileOnShellDevice;
  gHelpSourceServices.FetchHiiString = FetchHiiString;
}
