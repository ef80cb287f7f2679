// The routines of the command registry, the shell library and the shell interface
// that the command-line runner, the script runner and start-up call. Their own headers
// are used when they are present; otherwise the same declarations stand here.
#pragma once

#include <Library/BaseLib/LinkedList.h>
#include <Protocol/DevicePath.h>
#include <Protocol/Shell.h>
#include <Protocol/ShellDynamicCommand.h>
#include <Protocol/ShellParameters.h>
#include <Protocol/UnicodeCollation.h>
#include <ShellBase.h>
#include <Uefi.h>
#include <Uefi/UefiHii.h>

#if __has_include(<Library/ShellCommandLib.h>)
#include <Library/ShellCommandLib.h>
#else
typedef SHELL_STATUS(EFIAPI *SHELL_RUN_COMMAND)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
typedef CONST CHAR16 *(EFIAPI *SHELL_GET_MAN_FILENAME)(VOID);

struct ShellCommandNode {
  ListLink Link;
  CHAR16 *CommandString;
  SHELL_GET_MAN_FILENAME HelpFileName;
  SHELL_RUN_COMMAND Handler;
  BOOLEAN SetsLastError;
  EFI_HII_HANDLE HelpPackage;
  EFI_STRING_ID HelpStringId;
};

struct ShellAliasNode {
  ListLink Link;
  CHAR16 *CommandString;
  CHAR16 *Alias;
};

extern "C" {
extern ListLink mCommandRegistry;
extern ListLink mAliasRegistry;
extern ListLink mScriptStack;
extern CHAR16 *mProfileList;
extern EFI_UNICODE_COLLATION_PROTOCOL *mCollation;
extern BOOLEAN mShellExitPending;
extern UINT64 mShellExitCode;
extern BOOLEAN mScriptEchoOn;

EFI_STATUS EFIAPI ShellCommandLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ShellCommandLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
BOOLEAN EFIAPI CommandNameIsKnown(CONST CHAR16 *Name);
EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *EFIAPI LookUpDynamicCommand(CONST CHAR16 *Name);
EFI_STATUS EFIAPI PickUnicodeCollation(VOID);
VOID EFIAPI RecordExitRequest(BOOLEAN ScriptOnly, UINT64 Code);
BOOLEAN EFIAPI ShellCommandGetExit(VOID);
BOOLEAN EFIAPI ShellCommandGetScriptExit(VOID);
UINT64 EFIAPI ShellCommandGetExitCode(VOID);
}
#endif

#if __has_include(<Library/ShellLib.h>)
#include <Library/ShellLib.h>
#else
extern "C" {
EFI_STATUS EFIAPI ShellLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ShellLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ShellLibraryAttach(EFI_HANDLE ImageHandle);
BOOLEAN EFIAPI BreakKeyPressed(VOID);
EFI_STATUS EFIAPI OpenByPathName(CONST CHAR16 *FileName, SHELL_FILE_HANDLE *FileHandle, UINT64 OpenMode,
                                 UINT64 Attributes);
EFI_STATUS EFIAPI PathIsRegularFile(CONST CHAR16 *Name);
EFI_STATUS EFIAPI PathExistsCheck(CONST CHAR16 *Name);
CHAR16 *EFIAPI ReadLineIntoNewBuffer(SHELL_FILE_HANDLE Handle, BOOLEAN *Ascii);
BOOLEAN EFIAPI DropLastPathElement(CHAR16 *Path);
CHAR16 *EFIAPI QualifyPath(CONST CHAR16 *Path);
CHAR16 *EFIAPI LocateFileOnPath(CONST CHAR16 *FileName);
CHAR16 *EFIAPI LocateFileWithExtensions(CONST CHAR16 *FileName);
EFI_STATUS EFIAPI ParseNumberText(CONST CHAR16 *Text, UINT64 *Value, BOOLEAN ForceHex, BOOLEAN StopAtBlank);
EFI_STATUS EFIAPI PrintColored(INT32 Column, INT32 Row, CONST CHAR16 *Format, ...);
EFI_STATUS EFIAPI PrintHiiMessage(INT32 Column, INT32 Row, CONST CHAR8 *Language, EFI_STRING_ID StringId,
                                  EFI_HII_HANDLE HiiHandle, ...);
EFI_STATUS EFIAPI ReplaceAllIntoCopy(CONST CHAR16 *Source, CHAR16 *Destination, UINTN DestinationSize,
                                     CONST CHAR16 *Search, CONST CHAR16 *Replacement, BOOLEAN SkipAfterCaret);
}
#endif

// ShellProtocol.h cannot share a translation unit with the shell library header (both
// declare mShellProtocol), so the shell-core routines used here are declared again.
EFI_STATUS InstallShellProtocolInstance(EFI_SHELL_PROTOCOL **NewShell);
EFI_STATUS RestoreOldShellProtocols(EFI_SHELL_PROTOCOL **Interface);
VOID *AddToDeferredFreeList(VOID *Buffer);
VOID FreeDeferredList(ListLink *List);
EFI_STATUS StoreShellVariable(CONST CHAR16 *Name, CONST CHAR16 *Value, BOOLEAN Volatile);
EFI_STATUS StoreAliasVariable(CONST CHAR16 *Command, CONST CHAR16 *Alias, BOOLEAN Volatile);
EFI_STATUS RunImageWithArguments(EFI_HANDLE *ParentImageHandle, CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                 CONST CHAR16 *CommandLine, CONST CHAR16 *CONST *Environment,
                                 EFI_STATUS *StatusCode);
struct ShellCoreHooks {
  EFI_STATUS (*ExecuteCommandLine)(CONST CHAR16 *CommandLine, EFI_STATUS *CommandStatus);
  BOOLEAN (*ScriptIsRunning)();
  BOOLEAN (*IsFixedAlias)(CONST CHAR16 *Name);
  VOID (*PrintCoreMessage)(UINTN Id);
};
extern ShellCoreHooks gShellCoreHooks;

#if __has_include("ShellMappings.h")
#include "ShellMappings.h"
#else
struct ShellMapNode;
extern ShellMapNode *mCurrentMapping;
EFI_STATUS CreateStartupMappings();
#endif
