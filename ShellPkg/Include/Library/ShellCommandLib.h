// The shell's command registry: built-in commands and their fixed aliases, the profile
// list, the exit and echo state, the collation instance for names compared without
// regard to case, the records of open files with their paths, and the hex-row printer.
#pragma once

#include <Library/BaseLib/LinkedList.h>
#include <Protocol/ShellDynamicCommand.h>
#include <Protocol/UnicodeCollation.h>
#include <ShellBase.h>
#include <Uefi.h>
#include <Uefi/UefiHii.h>

// A built-in command's handler: called with a null image handle and the system table.
typedef SHELL_STATUS(EFIAPI *SHELL_RUN_COMMAND)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The base name of a command's help file (a constant string).
typedef CONST CHAR16 *(EFIAPI *SHELL_GET_MAN_FILENAME)(VOID);

struct ShellCommandNode {
  ListLink Link;
  CHAR16 *CommandString;  // owned copy of the name
  SHELL_GET_MAN_FILENAME HelpFileName;
  SHELL_RUN_COMMAND Handler;
  BOOLEAN SetsLastError;  // the command's status goes to "lasterror"
  EFI_HII_HANDLE HelpPackage;
  EFI_STRING_ID HelpStringId;
};

struct ShellAliasNode {
  ListLink Link;
  CHAR16 *CommandString;  // owned
  CHAR16 *Alias;          // owned
};

struct OpenFilePair {
  SHELL_FILE_HANDLE FileHandle;
  CHAR16 *Path;  // owned
};

struct OpenFileRecord {
  ListLink Link;
  OpenFilePair *Pair;
};

// One row of a command library's registration table.
struct ShellCommandRow {
  CONST CHAR16 *Name;
  SHELL_RUN_COMMAND Handler;
  UINT32 SupportLevel;
  BOOLEAN SetsLastError;
  EFI_STRING_ID HelpId;
};

struct ShellCommandAlias {
  CONST CHAR16 *Command;
  CONST CHAR16 *Alias;
};

extern "C" {
extern ListLink mCommandRegistry;  // ShellCommandNode, in collation order of CommandString
extern ListLink mAliasRegistry;    // ShellAliasNode, in collation order of Alias
extern ListLink mScriptStack;      // running scripts
extern ListLink mOpenFileRecords;  // OpenFileRecord, newest first
extern ListLink mMappingList;      // file-system mappings
extern CHAR16 *mProfileList;       // ";Name1;Name2;" or null
extern UINTN mProfileListSize;     // byte size of the mProfileList buffer
extern EFI_UNICODE_COLLATION_PROTOCOL *mCollation;
extern BOOLEAN mShellExitPending;
extern BOOLEAN mShellExitScriptOnly;
extern UINT64 mShellExitCode;
extern BOOLEAN mScriptEchoOn;

// Library constructor: empties the five lists, sets the echo flag, clears the exit
// state and the profile list, and picks the collation instance (its status).
EFI_STATUS EFIAPI ShellCommandLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Frees the commands, aliases, open-file records and profile list.
EFI_STATUS EFIAPI ShellCommandLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// SupportLevel is passed by the command libraries (2, 1, 3, or 0 for the profile
// libraries) and is not used by registration.
EFI_STATUS EFIAPI AddCommandEntry(CONST CHAR16 *CommandString, SHELL_RUN_COMMAND Handler,
                                  SHELL_GET_MAN_FILENAME HelpFileName, CONST CHAR16 *ProfileName,
                                  BOOLEAN SetsLastError, EFI_HII_HANDLE HelpPackage,
                                  EFI_STRING_ID HelpStringId, UINT32 SupportLevel);
EFI_STATUS EFIAPI AddAliasEntry(CONST CHAR16 *CommandString, CONST CHAR16 *Alias);
// A command library's registration table: its rows in registration order, all with one
// help-file name, profile and help package. A name registered already (or served by a
// dynamic command) keeps its first owner.
VOID EFIAPI AddCommandTable(CONST struct ShellCommandRow *Rows, UINTN Count,
                            SHELL_GET_MAN_FILENAME HelpFileName, CONST CHAR16 *ProfileName,
                            EFI_HII_HANDLE HelpPackage);
VOID EFIAPI AddAliasTable(CONST struct ShellCommandAlias *Aliases, UINTN Count);
BOOLEAN EFIAPI CommandNameIsKnown(CONST CHAR16 *Name);
EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *EFIAPI LookUpDynamicCommand(CONST CHAR16 *Name);
BOOLEAN EFIAPI NameIsInAliasList(CONST CHAR16 *Name);
// The command text of a fixed alias (compared without regard to case), or null.
CONST CHAR16 *EFIAPI CommandOfAlias(CONST CHAR16 *Alias);
EFI_STATUS EFIAPI PickUnicodeCollation(VOID);
// A handler's first steps: attach to the shell, pick the collation instance and parse
// the command line against Table. An unknown flag is reported with UnknownFlagMessage
// of Package (the command name, then the flag) and gives SHELL_INVALID_PARAMETER;
// exhausted memory gives SHELL_OUT_OF_RESOURCES. On success *Arguments is the parsed
// list, which the caller releases.
SHELL_STATUS EFIAPI CommandLineParse(CONST CHAR16 *CommandName, CONST struct ShellOptionSpec *Table,
                                     BOOLEAN AllowSignedNumbers, EFI_STRING_ID UnknownFlagMessage,
                                     EFI_HII_HANDLE Package, ListLink **Arguments);
// TRUE when the profile list holds Name as a whole entry between ";" separators.
BOOLEAN EFIAPI ProfileIsListed(CONST CHAR16 *Name);

VOID EFIAPI RecordExitRequest(BOOLEAN ScriptOnly, UINT64 Code);
BOOLEAN EFIAPI ShellCommandGetExit(VOID);
BOOLEAN EFIAPI ShellCommandGetScriptExit(VOID);
UINT64 EFIAPI ShellCommandGetExitCode(VOID);
BOOLEAN EFIAPI ShellCommandGetEchoState(VOID);
VOID EFIAPI ShellCommandSetEchoState(BOOLEAN State);
// TRUE while a command reads the console's keys itself (the text and hex editors): the
// shell's Ctrl-C and Ctrl-S hooks then leave every key to it, so a key never both acts
// in the command and pauses or breaks the shell.
BOOLEAN EFIAPI ShellCommandKeysOwned(VOID);
VOID EFIAPI ShellCommandSetKeysOwned(BOOLEAN Owned);

SHELL_FILE_HANDLE EFIAPI AddOpenFileRecord(SHELL_FILE_HANDLE Handle, CONST CHAR16 *Path);
BOOLEAN EFIAPI RemoveOpenFileRecord(SHELL_FILE_HANDLE Handle);
CONST CHAR16 *EFIAPI PathOfOpenFile(SHELL_FILE_HANDLE Handle);

// The line of the built-in command now running, double quotes kept (the runner sets it
// around the handler's call; the caller owns the text), or null. Set returns the line it
// replaces, for the runner to put back.
CONST CHAR16 *EFIAPI RunningCommandLine(VOID);
CONST CHAR16 *EFIAPI SetRunningCommandLine(CONST CHAR16 *Line);

// Rows of 16 bytes: "<Indent blanks><Offset as 8 hex digits>: <hex bytes> *<characters>*".
VOID EFIAPI PrintHexRows(UINTN Indent, UINTN Offset, UINTN DataSize, VOID *Data);
}
