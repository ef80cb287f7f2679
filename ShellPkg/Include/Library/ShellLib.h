// The shell library: how a command reaches the running shell. It finds the shell and
// shell-parameters protocols, offers file access by handle and by name, reads text
// lines, tidies and qualifies paths, parses command-line options, reads numbers, and
// writes messages with colour escapes, prompts and HII strings.
#pragma once

#include <Guid/FileInfo.h>
#include <Library/BaseLib/LinkedList.h>
#include <Protocol/EfiShellEnvironment2.h>
#include <Protocol/EfiShellInterface.h>
#include <Protocol/Shell.h>
#include <Protocol/ShellParameters.h>
#include <Protocol/UnicodeCollation.h>
#include <Uefi.h>
#include <Uefi/UefiHii.h>

// The file operations the library forwards to, filled from the shell protocol's members
// of the same names when the library attaches.
struct ShellFileFunctionMap {
  EFI_SHELL_GET_FILE_INFO GetFileInfo;
  EFI_SHELL_SET_FILE_INFO SetFileInfo;
  EFI_SHELL_READ_FILE ReadFile;
  EFI_SHELL_WRITE_FILE WriteFile;
  EFI_SHELL_CLOSE_FILE CloseFile;
  EFI_SHELL_DELETE_FILE DeleteFile;
  EFI_SHELL_GET_FILE_POSITION GetFilePosition;
  EFI_SHELL_SET_FILE_POSITION SetFilePosition;
  EFI_SHELL_FLUSH_FILE FlushFile;
  EFI_SHELL_GET_FILE_SIZE GetFileSize;
};

// One row of a command's option table; a table ends with {nullptr, OptionTableEnd}.
enum ShellOptionType : UINT32 {
  OptionFlag = 0,        // no value
  OptionValue = 1,       // one value
  OptionPositional = 2,  // only in the parsed list
  OptionPrefix = 3,      // recognised by its first characters; the rest of the argument is its value
  OptionTwoValues = 4,   // two values
  OptionRestOfLine = 5,  // every following argument that is not an option
  OptionTimeValue = 6,   // one value, which may contain ":"
  OptionTableEnd = 7
};

struct ShellOptionSpec {
  CONST CHAR16 *Name;  // as typed, with its leading "-", "+" or "/"
  ShellOptionType Type;
};

// One node of the parsed argument list (newest first).
struct ShellParsedParam {
  ListLink Link;
  CHAR16 *Name;  // the option as typed; null for a positional argument
  ShellOptionType Type;
  CHAR16 *Value;   // the value(s) joined by single blanks, or the positional text
  UINTN Position;  // 0-based order among positional arguments; all ones for options
};

// Prompt kinds and answers of AskForResponse.
enum ShellPromptKind : UINT32 {
  PromptYesNo = 0,
  PromptYesNoCancel = 1,
  PromptFreeText = 2,
  PromptQuitContinue = 3,
  PromptYesNoAllCancel = 4,
  PromptEnterContinue = 5
};

enum ShellPromptResponse : UINT32 {
  ResponseYes = 0,
  ResponseNo = 1,
  ResponseCancel = 2,
  ResponseQuit = 3,
  ResponseContinue = 4,
  ResponseAll = 5,
  ResponseNone = 6
};

// Size of each of the two print buffers: 8,000 UCS-2 characters with the terminator.
#define SHELL_PRINT_BUFFER_SIZE 16000

extern "C" {
// Library state, one set per image.
extern EFI_SHELL_PROTOCOL *mShellProtocol;
extern EFI_SHELL_PARAMETERS_PROTOCOL *mShellParameters;
extern ShellFileFunctionMap mShellFileFunctions;
extern EFI_UNICODE_COLLATION_PROTOCOL *mShellLibCollation;
// The older shell interfaces, used when the running shell offers no shell protocol:
// the environment (and the handle it was found on) and the command's own interface.
extern EFI_SHELL_ENVIRONMENT2 *mEfiShellEnvironment2;
extern EFI_HANDLE mEnvironment2Handle;
extern EFI_SHELL_INTERFACE *mEfiShellInterface;

//
// Set-up and environment.
//
EFI_STATUS EFIAPI ShellLibraryAttach(EFI_HANDLE ImageHandle);
EFI_STATUS EFIAPI ShellLibraryDetach(EFI_HANDLE ImageHandle);
// Library constructor and destructor: attach and detach for the running image.
EFI_STATUS EFIAPI ShellLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ShellLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ReattachShellProtocols(VOID);
CONST CHAR16 *EFIAPI ReadShellVariable(CONST CHAR16 *Name);
CONST CHAR16 *EFIAPI CurrentDirectoryText(CONST CHAR16 *MappingName);
BOOLEAN EFIAPI BreakKeyPressed(VOID);

//
// Open files, through mShellFileFunctions.
//
EFI_FILE_INFO *EFIAPI InfoOfOpenFile(SHELL_FILE_HANDLE FileHandle);
EFI_STATUS EFIAPI ReadOpenFile(SHELL_FILE_HANDLE FileHandle, UINTN *Size, VOID *Buffer);
EFI_STATUS EFIAPI WriteOpenFile(SHELL_FILE_HANDLE FileHandle, UINTN *Size, VOID *Buffer);
EFI_STATUS EFIAPI CloseOpenFile(SHELL_FILE_HANDLE *FileHandle);
EFI_STATUS EFIAPI DeleteOpenFile(SHELL_FILE_HANDLE *FileHandle);
EFI_STATUS EFIAPI RewindFile(SHELL_FILE_HANDLE FileHandle);
EFI_STATUS EFIAPI FileSizeOf(SHELL_FILE_HANDLE FileHandle, UINT64 *Size);

//
// Files by name.
//
EFI_STATUS EFIAPI OpenByPathName(CONST CHAR16 *FileName, SHELL_FILE_HANDLE *FileHandle, UINT64 OpenMode,
                                 UINT64 Attributes);
EFI_STATUS EFIAPI MakeDirectoryByName(CONST CHAR16 *DirectoryName, SHELL_FILE_HANDLE *FileHandle);
EFI_STATUS EFIAPI DeleteByPathName(CONST CHAR16 *FileName);
EFI_STATUS EFIAPI PathExistsCheck(CONST CHAR16 *Name);
EFI_STATUS EFIAPI PathIsRegularFile(CONST CHAR16 *Name);
EFI_STATUS EFIAPI PathIsDirectoryTest(CONST CHAR16 *Name);
EFI_STATUS EFIAPI ExpandFileArgument(CONST CHAR16 *Argument, UINT64 OpenMode, EFI_SHELL_FILE_INFO **ListHead);
EFI_STATUS EFIAPI ReleaseFileList(EFI_SHELL_FILE_INFO **ListHead);

//
// Text lines and strings.
//
EFI_STATUS EFIAPI ShellFileHandleReadLine(SHELL_FILE_HANDLE Handle, CHAR16 *Buffer, UINTN *Size,
                                          BOOLEAN Truncate, BOOLEAN *Ascii);
CHAR16 *EFIAPI ReadLineIntoNewBuffer(SHELL_FILE_HANDLE Handle, BOOLEAN *Ascii);
CHAR16 *EFIAPI AppendGrowString(CHAR16 **Destination, UINTN *CurrentSize, CONST CHAR16 *Source, UINTN Count);
EFI_STATUS EFIAPI DuplicateWithoutQuotes(CHAR16 **Copy, CONST CHAR16 *Text);

//
// Paths.
//
CHAR16 *EFIAPI TidyPathText(CHAR16 *Path);
BOOLEAN EFIAPI DropLastPathElement(CHAR16 *Path);
CHAR16 *EFIAPI QualifyPath(CONST CHAR16 *Path);
CHAR16 *EFIAPI LocateFileOnPath(CONST CHAR16 *FileName);
CHAR16 *EFIAPI LocateFileWithExtensions(CONST CHAR16 *FileName);

//
// Command-line options and number readers.
//
EFI_STATUS EFIAPI ParseCommandOptions(CONST ShellOptionSpec *Table, ListLink **List, CHAR16 **ProblemArgument,
                                      BOOLEAN AllowSignedNumbers);
BOOLEAN EFIAPI OptionIsPresent(CONST ListLink *List, CONST CHAR16 *Name);
CONST CHAR16 *EFIAPI OptionValueText(CONST ListLink *List, CONST CHAR16 *Name);
UINTN EFIAPI CountPositionalArguments(CONST ListLink *List);
CONST CHAR16 *EFIAPI PositionalArgument(CONST ListLink *List, UINTN Position);
VOID EFIAPI ReleaseArgumentList(ListLink *List);

EFI_STATUS EFIAPI ParseNumberText(CONST CHAR16 *Text, UINT64 *Value, BOOLEAN ForceHex, BOOLEAN StopAtBlank);
BOOLEAN EFIAPI IsNumberString(CONST CHAR16 *Text, BOOLEAN ForceHex);
UINTN EFIAPI TextToUnsignedOrAllOnes(CONST CHAR16 *Text);
BOOLEAN EFIAPI LooksLikeNumber(CONST CHAR16 *Text, BOOLEAN ForceHex, BOOLEAN StopAtBlank, BOOLEAN AllowColon);
BOOLEAN EFIAPI ArgumentIsFlag(CONST CHAR16 *Argument, BOOLEAN AllowSignedNumbers, BOOLEAN AllowColon);
BOOLEAN EFIAPI CharIsHexDigit(CHAR16 Char);
// The handle a shell handle number names, the word read as a hexadecimal number:
// EFI_INVALID_PARAMETER when Word is no such number, EFI_NOT_FOUND when the number
// names no live handle.
EFI_STATUS EFIAPI HandleFromWord(CONST CHAR16 *Word, EFI_HANDLE *Handle);

//
// Console output, prompts and HII messages. Column and row -1 leave the cursor where
// it is. Colour escapes: "%N" the starting attribute, "%E" yellow, "%H" white,
// "%B" light blue, "%V" light green, each on the starting background.
//
EFI_STATUS EFIAPI PrintColored(INT32 Column, INT32 Row, CONST CHAR16 *Format, ...);
EFI_STATUS EFIAPI PrintHiiMessage(INT32 Column, INT32 Row, CONST CHAR8 *Language, EFI_STRING_ID StringId,
                                  EFI_HII_HANDLE HiiHandle, ...);
EFI_STATUS EFIAPI ShellPrintWorker(INT32 Column, INT32 Row, CONST CHAR16 *Format, VA_LIST Marker);
EFI_STATUS EFIAPI WriteToStdOut(CONST CHAR16 *String);
EFI_STATUS EFIAPI AskForResponse(ShellPromptKind Kind, CONST CHAR16 *Prompt, VOID **Response);
EFI_STATUS EFIAPI AskForResponseHii(ShellPromptKind Kind, EFI_STRING_ID StringId, EFI_HII_HANDLE HiiHandle,
                                    VOID **Response);
EFI_STATUS EFIAPI ReplaceAllIntoCopy(CONST CHAR16 *Source, CHAR16 *Destination, UINTN DestinationSize,
                                     CONST CHAR16 *Search, CONST CHAR16 *Replacement, BOOLEAN SkipAfterCaret);
}
