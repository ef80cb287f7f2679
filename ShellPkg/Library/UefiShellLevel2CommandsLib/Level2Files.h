// The file commands' routines that more than one of them calls: the lister of ls, the
// copier of cp (which mv uses across volumes) and the tree deleter of rm (which mv uses
// after such a copy).
#pragma once

#include "Level2Commands.h"

extern "C" {
// Lists the entries of RootPath that match SearchString. Found is null for the top-level
// call and points to the caller's flag in recursive calls.
SHELL_STATUS EFIAPI ListDirectory(CONST CHAR16 *RootPath, BOOLEAN Sfo, CONST CHAR16 *SearchString,
                                  BOOLEAN *Found, BOOLEAN Recursive, UINT64 Attribs, UINTN LetterCount,
                                  INT16 TimeZone, BOOLEAN ListUnfiltered);
// Converts Time in place to LocalTimeZone (minutes); the zone field is left as it was.
VOID EFIAPI ConvertFileTimeToZone(EFI_TIME *Time, INT16 LocalTimeZone);
// The directory a listing header names: Path made absolute, tidied, trailing "*" cut.
CHAR16 *EFIAPI BuildListingHeaderPath(CONST CHAR16 *Path);
VOID EFIAPI PrintDirectoryHeader(CONST CHAR16 *Path);

// Copies one file or directory tree. Answer points to the run's overwrite-answer slot
// (a pool ShellPromptResponse, or null while no lasting answer was given).
SHELL_STATUS EFIAPI CopyOneFile(CONST CHAR16 *Source, CONST CHAR16 *Destination, VOID **Answer,
                                BOOLEAN Silent, CONST CHAR16 *CallerCommand);
// CallerCommand names the command in messages ("cp", or "mv" for a tree it moves).
SHELL_STATUS EFIAPI CopyFileList(EFI_SHELL_FILE_INFO *FileList, CONST CHAR16 *Destination, BOOLEAN Silent,
                                 BOOLEAN Recursive, VOID **Answer, CONST CHAR16 *CallerCommand);

// Deletes one open item of a file list and, for a directory, everything below it.
SHELL_STATUS EFIAPI DeleteTree(EFI_SHELL_FILE_INFO *Item, BOOLEAN Quiet);
}
