// The shell interface the shell installs for its commands and the images it starts,
// with the internal routines that other parts of the shell core share with it.
#pragma once

#include <Protocol/Shell.h>
#include <Protocol/SimpleFileSystem.h>
#include <Uefi.h>

#include "ShellInfo.h"

// The member table (version 2.2), and its installation over an older shell.
extern EFI_SHELL_PROTOCOL mShellInterfaceRecord;
EFI_STATUS InstallShellProtocolInstance(EFI_SHELL_PROTOCOL **NewShell);
EFI_STATUS RestoreOldShellProtocols(EFI_SHELL_PROTOCOL **Interface);

// Puts Buffer on the deferred-free list and returns it (NULL for NULL or no memory).
VOID *AddToDeferredFreeList(VOID *Buffer);
VOID FreeDeferredList(ListLink *List);

// Open-file records: which shell path a file handle was opened under.
struct OpenFilePair {
  EFI_FILE_PROTOCOL *FileHandle;
  CHAR16 *Path;
};
struct OpenFileRecord {
  ListLink Link;
  OpenFilePair *Pair;
};
extern ListLink mOpenFileRecords;
EFI_FILE_PROTOCOL *AddOpenFileRecord(EFI_FILE_PROTOCOL *Handle, CONST CHAR16 *Path);
CONST CHAR16 *PathOfOpenFile(EFI_FILE_PROTOCOL *Handle);
BOOLEAN RemoveOpenFileRecord(EFI_FILE_PROTOCOL *Handle);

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

// Hooks to parts of the shell core that live elsewhere; each may stay unset, and the
// members that need one then answer EFI_UNSUPPORTED (or FALSE).
struct ShellCoreHooks {
  // Runs one command line in the running shell (the command-line runner).
  EFI_STATUS (*ExecuteCommandLine)(CONST CHAR16 *CommandLine, EFI_STATUS *CommandStatus);
  // TRUE while a script runs.
  BOOLEAN (*ScriptIsRunning)();
  // TRUE when Name (either side) is one of the registry's fixed aliases.
  BOOLEAN (*IsFixedAlias)(CONST CHAR16 *Name);
  // Prints a shell-core message by its id (20: the image is not an application).
  VOID (*PrintCoreMessage)(UINTN Id);
};
extern ShellCoreHooks gShellCoreHooks;
