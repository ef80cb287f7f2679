// The shell's own file interfaces: the console as standard input, output and error, a
// NUL sink, in-memory files (pipes), files over an environment variable, a wrapper
// that stores UCS-2 text as ASCII bytes, and consoles that write into or read keys
// from such a file. All of them offer the revision-1 EFI_FILE_PROTOCOL members.
#pragma once

#include <Protocol/SimpleFileSystem.h>
#include <Protocol/SimpleTextIn.h>
#include <Protocol/SimpleTextOut.h>
#include <ShellBase.h>
#include <Uefi.h>

// The size of the file-information record a memory file reports.
#define MEMORY_FILE_INFO_SIZE 0x58u

// The tag that starts UCS-2 files.
#define UNICODE_FILE_TAG ((CHAR16)0xFEFF)

extern EFI_FILE_PROTOCOL ShellStdInFile;
extern EFI_FILE_PROTOCOL ShellStdOutFile;
extern EFI_FILE_PROTOCOL ShellStdErrFile;
extern EFI_FILE_PROTOCOL ShellNulFile;

// Reads one line from the console for ShellStdInFile; set by the line editor. While it
// is not set, reading standard input answers EFI_NOT_READY.
extern EFI_FILE_READ gShellStdInReadLine;

// Set while the redirected console input reads an ASCII file: one file byte per key.
extern BOOLEAN mAsciiInputRedirection;

EFI_FILE_PROTOCOL *NewAsciiFileWrapper(EFI_FILE_PROTOCOL *Orig);
EFI_FILE_PROTOCOL *NewMemoryFile(BOOLEAN Unicode);
EFI_FILE_PROTOCOL *NewVariableFile(CONST CHAR16 *Name);
BOOLEAN IsVariableFile(SHELL_FILE_HANDLE File);
// Makes a variable file read as a stream: its value once, then end of input.
VOID ReadVariableFileOnce(SHELL_FILE_HANDLE File);

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *NewFileConOut(SHELL_FILE_HANDLE File, EFI_HANDLE *HandleOut,
                                               EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ReplacedConOut);
EFI_STATUS CloseFileConOut(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut);
// The file the console output writes to, or NULL when ConOut is not one of ours.
SHELL_FILE_HANDLE FileOfFileConOut(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut);

EFI_SIMPLE_TEXT_INPUT_PROTOCOL *NewFileConIn(SHELL_FILE_HANDLE File, EFI_HANDLE *HandleOut);
EFI_STATUS CloseFileConIn(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn);
