// Help text: finds a command's manual page (".TH" title line and ".SH" sections) in the
// registered HII string, a dynamic command, a ".man" file or the strings of the
// command's image file, and returns the whole body or the named sections.
#pragma once

#include <Protocol/DevicePath.h>
#include <Protocol/ShellDynamicCommand.h>
#include <ShellBase.h>
#include <Uefi.h>
#include <Uefi/UefiHii.h>

// Bytes of the line buffer: lines longer than 511 characters are cut.
#define HELP_LINE_BUFFER_SIZE 1024u

// The routines of other shell-core parts that the help search calls. An entry that is
// not set makes its source find nothing. Start-up fills them in.
struct HelpSourceServices {
  // The help page of the registered command named Command (compared without regard to
  // case), as a new pool string, or NULL when no such command or string exists.
  CHAR16 *(*RegisteredCommandPage)(CONST CHAR16 *Command);
  // The dynamic command named Command, or NULL.
  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *(*LookUpDynamicCommand)(CONST CHAR16 *Command);
  // The full path of FileName in the current directory or along "path" (a new pool
  // string), or NULL.
  CHAR16 *(*LocateFileOnPath)(CONST CHAR16 *FileName);
  // Opens FileName for reading on the device the shell's image came from.
  EFI_STATUS (*OpenFileOnShellDevice)(CONST CHAR16 *FileName, SHELL_FILE_HANDLE *File);
  // String Id of a package list in the best language (a new pool string), or NULL.
  CHAR16 *(*FetchHiiString)(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID Id);
};

extern HelpSourceServices gHelpSourceServices;

// Set only while the strings of an image file are searched.
extern EFI_HANDLE mHelpPackageDriverHandle;
extern EFI_HII_HANDLE mHelpPackageHiiHandle;

// Sections: names separated by ",", or NULL for every section. On success *HelpText is
// a new pool text that the caller frees.
EFI_STATUS FindHelpText(CONST CHAR16 *HelpFileName, CONST CHAR16 *Command, CONST CHAR16 *Sections,
                        CHAR16 **HelpText);

// EFI_SUCCESS when the page's first title line names Command (the part after its last
// "\", "/" or ":", the whole name, without regard to case); EFI_NOT_FOUND otherwise.
EFI_STATUS FindTitleLine(SHELL_FILE_HANDLE File, CONST CHAR16 *Command, BOOLEAN *Ascii);

// Appends the body lines of the wanted sections, each with "\r\n", to *HelpText.
EFI_STATUS CollectHelpSections(SHELL_FILE_HANDLE File, CONST CHAR16 *Sections, CHAR16 **HelpText,
                               UINTN *HelpSize, BOOLEAN Ascii);

// The same search over a page held in memory (UCS-2, with or without the 0xFEFF mark).
EFI_STATUS SearchHelpPage(CONST CHAR16 *Page, CONST CHAR16 *Command, CONST CHAR16 *Sections,
                          CHAR16 **HelpText);
