// The shell interface the shell installs for its commands and the images it starts,
// with the internal routines that other parts of the shell core share with it.
#pragma once

#include <Library/ShellCommandLib.h>
#include <Protocol/Shell.h>
#include <Protocol/SimpleFileSystem.h>
#include <Uefi.h>

#include "ShellInfo.h"

// The member table (version 2.2), and its installation over an older shell. (The
// shell library's own pointer to the interface it uses is mShellProtocol.)
extern EFI_SHELL_PROTOCOL mShellInterfaceRecord;
EFI_STATUS InstallShellProtocolInstance(EFI_SHELL_PROTOCOL **NewShell);
EFI_STATUS RestoreOldShellProtocols(EFI_SHELL_PROTOCOL **Interface);

// The strings the members hand out go on the deferred-free list of the start-up
// state (AddToDeferredFreeList, ShellInfo.h). Which shell path a file handle was
// opened under is kept in the command registry's open-file records
// (AddOpenFileRecord, PathOfOpenFile, RemoveOpenFileRecord; Library/ShellCommandLib.h).

// Files, paths and mappings.
CONST EFI_DEVICE_PATH_PROTOCOL *EFIAPI EfiShellGetDevicePathFromMap(CONST CHAR16 *Mapping);
CONST CHAR16 *EFIAPI EfiShellGetMapFromDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI EfiShellGetDevicePathFromFilePath(CONST CHAR16 *Path);
CHAR16 *EFIAPI EfiShellGetFilePathFromDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *Path);
EFI_STATUS EFIAPI EfiShellSetMap(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, CONST CHAR16 *Mapping);
EFI_STATUS EFIAPI EfiShellOpenFileList(CHAR16 *Path, UINT64 OpenMode, EFI_SHELL_FILE_INFO **FileList);
EFI_STATUS EFIAPI EfiShellFreeFileList(EFI_SHELL_FILE_INFO **FileList);
EFI_STATUS EFIAPI EfiShellRemoveDupInFileList(EFI_SHELL_FILE_INFO **FileList);
EFI_STATUS EFIAPI EfiShellOpenFileByName(CONST CHAR16 *FileName, SHELL_FILE_HANDLE *FileHandle,
                                         UINT64 OpenMode);
EFI_STATUS EFIAPI EfiShellClose(SHELL_FILE_HANDLE FileHandle);
EFI_STATUS EFIAPI EfiShellCreateFile(CONST CHAR16 *FileName, UINT64 FileAttribs,
                                     SHELL_FILE_HANDLE *FileHandle);
EFI_STATUS EFIAPI EfiShellDeleteFileByName(CONST CHAR16 *FileName);
EFI_STATUS EFIAPI EfiShellFindFiles(CONST CHAR16 *FilePattern, EFI_SHELL_FILE_INFO **FileList);
EFI_STATUS EFIAPI EfiShellFindFilesInDir(SHELL_FILE_HANDLE FileDirHandle, EFI_SHELL_FILE_INFO **FileList);
EFI_STATUS EFIAPI EfiShellOpenRoot(EFI_DEVICE_PATH_PROTOCOL *DevicePath, SHELL_FILE_HANDLE *FileHandle);
EFI_STATUS EFIAPI EfiShellOpenRootByHandle(EFI_HANDLE DeviceHandle, SHELL_FILE_HANDLE *FileHandle);
EFI_STATUS OpenFileAtDevicePath(EFI_DEVICE_PATH_PROTOCOL *DevicePath, SHELL_FILE_HANDLE *FileHandle,
                                UINT64 OpenMode, UINT64 Attributes);
EFI_SHELL_FILE_INFO *NewShellFileInfo(CONST CHAR16 *BasePath, CONST CHAR16 *FileName,
                                      SHELL_FILE_HANDLE Handle, CONST EFI_FILE_INFO *Info);
EFI_SHELL_FILE_INFO *CopyShellFileInfo(EFI_SHELL_FILE_INFO *Node, BOOLEAN KeepHandle);
VOID FreeShellFileInfo(EFI_SHELL_FILE_INFO *Node);

// Environment, aliases, current directory, running lines.
CONST CHAR16 *EFIAPI EfiShellGetEnv(CONST CHAR16 *Name);
CONST CHAR16 *EFIAPI EfiShellGetEnvEx(CONST CHAR16 *Name, UINT32 *Attributes);
EFI_STATUS EFIAPI EfiShellSetEnv(CONST CHAR16 *Name, CONST CHAR16 *Value, BOOLEAN Volatile);
// TRUE for the names that the shell manages itself and SetEnv refuses to change.
BOOLEAN ShellManagesVariable(CONST CHAR16 *Name);
CONST CHAR16 *EFIAPI EfiShellGetAlias(CONST CHAR16 *Alias, BOOLEAN *Volatile);
EFI_STATUS EFIAPI EfiShellSetAlias(CONST CHAR16 *Command, CONST CHAR16 *Alias, BOOLEAN Replace,
                                   BOOLEAN Volatile);
CONST CHAR16 *EFIAPI EfiShellGetCurDir(CONST CHAR16 *FileSystemMapping);
EFI_STATUS EFIAPI EfiShellSetCurDir(CONST CHAR16 *FileSystem, CONST CHAR16 *Dir);
EFI_STATUS EFIAPI EfiShellExecute(EFI_HANDLE *ParentImageHandle, CHAR16 *CommandLine, CHAR16 **Environment,
                                  EFI_STATUS *StatusCode);
EFI_STATUS StoreShellVariable(CONST CHAR16 *Name, CONST CHAR16 *Value, BOOLEAN Volatile);
EFI_STATUS StoreAliasVariable(CONST CHAR16 *Command, CONST CHAR16 *Alias, BOOLEAN Volatile);
EFI_STATUS RunImageWithArguments(EFI_HANDLE *ParentImageHandle, CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                 CONST CHAR16 *CommandLine, CONST CHAR16 *CONST *Environment,
                                 EFI_STATUS *StatusCode);
// The status RunImageWithArguments gives for an image that is not an application.
#define SHELL_IMAGE_NOT_APPLICATION_STATUS EFI_UNSUPPORTED
CHAR16 *LowerCaseName(CHAR16 *String);

// Hooks to parts of the shell core that live outside the shell-protocol sources. Each
// may stay unset; a member that needs an unset one answers EFI_UNSUPPORTED (or FALSE,
// or prints nothing). Start-up (ShellEntry) fills in the ones of the command-line
// runner.
struct ShellCoreHooks {
  // Execute under -nonest ("nonesting" "True"): runs one command line in the running
  // shell through the command-line runner and gives its status in *CommandStatus.
  // Unset: Execute under -nonest answers EFI_UNSUPPORTED. Set by the runner.
  EFI_STATUS (*ExecuteCommandLine)(CONST CHAR16 *CommandLine, EFI_STATUS *CommandStatus);
  // BatchIsActive: TRUE while a script runs. BatchIsActive also answers TRUE whenever
  // the registry's mScriptStack is not empty, so the script runner needs this only
  // when it keeps its scripts elsewhere.
  BOOLEAN (*ScriptIsRunning)();
  // SetAlias: TRUE when Name equals either side of a fixed alias. Starts out as the
  // registry's NameIsInAliasList.
  BOOLEAN(EFIAPI *IsFixedAlias)(CONST CHAR16 *Name);
  // RunImageWithArguments: prints a shell-core message by its id in the shell's
  // string package (20: the image is not an application). Set by start-up once the
  // package is added; unset, nothing is printed.
  VOID (*PrintCoreMessage)(UINTN Id);
};
extern ShellCoreHooks gShellCoreHooks;
