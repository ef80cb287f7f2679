// attrib: shows or changes the archive, system, hidden and read-only attributes of files
// and directories.
#include <Guid/FileInfo.h>
#include <Library/BaseLib.h>

#include "CommandSteps.h"

namespace {

// Turns the command line into two bit masks, one of attributes to set and one to clear, and lets
// them choose the path. With both masks empty each argument is expanded and its matches are
// listed; otherwise the same masks are applied to each match of each argument. Both paths own the
// expanded file list and release it before returning, except when the expansion itself fails. A
// failing argument does not stop the ones after it, and the last failure becomes the command's
// result.
CONST CHAR16 kAttrib[] = u"attrib";

const ShellOptionSpec kAttribOptions[] = {
    {u"-a", OptionFlag}, {u"+a", OptionFlag}, {u"-s", OptionFlag},
    {u"+s", OptionFlag}, {u"-h", OptionFlag}, {u"+h", OptionFlag},
    {u"-r", OptionFlag}, {u"+r", OptionFlag}, {nullptr, OptionTableEnd}};

struct AttributeLetter {
  CHAR16 Letter;
  UINT64 Bit;
};
// A letter added here also needs its "+" and "-" entries in kAttribOptions, and its own column in
// ShowAttributes. The directory bit has no letter, so it can be shown but not changed.
const AttributeLetter kLetters[] = {
    {u'a', EFI_FILE_ARCHIVE}, {u's', EFI_FILE_SYSTEM}, {u'h', EFI_FILE_HIDDEN}, {u'r', EFI_FILE_READ_ONLY}};

// Lists the entries that one argument expands to. SHELL_NOT_FOUND when it matches
// nothing; SHELL_ABORTED on the break key.
SHELL_STATUS ShowAttributes(CONST CHAR16 *Argument) {
  EFI_SHELL_FILE_INFO *Files = nullptr;
  if (EFI_ERROR(ExpandFileArgument(Argument, EFI_FILE_MODE_READ, &Files)) || Files == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_CANNOT_OPEN, mLevel2HiiHandle, kAttrib, Argument);
    return SHELL_NOT_FOUND;
  }
  SHELL_STATUS Status = SHELL_SUCCESS;
  for (ListLink *Link = GetFirstNode(&Files->Link); !ListIsHead(&Files->Link, Link);
       Link = ListNext(&Files->Link, Link)) {
    if (BreakKeyPressed()) {
      // Leaves the loop instead of returning, so that the file list is still released below.
      Status = SHELL_ABORTED;
      break;
    }
    EFI_SHELL_FILE_INFO *Entry = BASE_CR(Link, EFI_SHELL_FILE_INFO, Link);
    // An entry without information is listed with blank columns.
    UINT64 Bits = Entry->Info != nullptr ? Entry->Info->Attribute : 0;
    // The columns are fixed: an archived, read-only file prints blank, A, blank, blank, R.
    PrintHiiMessage(-1, -1, nullptr, STR_ATTRIB_OUTPUT_LINE, mLevel2HiiHandle,
                    (Bits & EFI_FILE_DIRECTORY) ? (UINTN)u'D' : (UINTN)u' ',
                    (Bits & EFI_FILE_ARCHIVE) ? (UINTN)u'A' : (UINTN)u' ',
                    (Bits & EFI_FILE_SYSTEM) ? (UINTN)u'S' : (UINTN)u' ',
                    (Bits & EFI_FILE_HIDDEN) ? (UINTN)u'H' : (UINTN)u' ',
                    (Bits & EFI_FILE_READ_ONLY) ? (UINTN)u'R' : (UINTN)u' ', Entry->FileName);
  }
  if (EFI_ERROR(ReleaseFileList(&Files))) {
    PrintHiiMessage(-1, -1, nullptr, STR_ATTRIB_CANNOT_CLOSE, mLevel2HiiHandle, kAttrib, Argument);
    return SHELL_NOT_FOUND;
  }
  return Status;
}

// Writes one entry's new attributes. Read-only is cleared alone first when it is to go,
// so that the second write is allowed on a file that was read-only.
BOOLEAN ChangeEntry(EFI_SHELL_FILE_INFO *Entry, UINT64 Add, UINT64 Remove) {
  EFI_FILE_INFO *Info = mShellProtocol->GetFileInfo(Entry->Handle);
  if (Info == nullptr) return FALSE;
  BOOLEAN Written = TRUE;
  if ((Remove & EFI_FILE_READ_ONLY) != 0) {
    Info->Attribute &= ~(UINT64)EFI_FILE_READ_ONLY;
    Written = !EFI_ERROR(mShellFileFunctions.SetFileInfo(Entry->Handle, Info));
  }
  if (Written) {
    // Bits in neither mask keep their value. With -r +h, a file holding archive and read-only is
    // first written as archive alone, then as archive and hidden.
    Info->Attribute = (Info->Attribute & ~Remove) | Add;
    Written = !EFI_ERROR(mShellFileFunctions.SetFileInfo(Entry->Handle, Info));
  }
  PoolFree(Info);
  return Written;
}

// Status carries the result of the earlier arguments and comes back unchanged when this one
// succeeds, so an earlier failure is not lost.
SHELL_STATUS ChangeAttributes(CONST CHAR16 *Argument, UINT64 Add, UINT64 Remove, SHELL_STATUS Status) {
  EFI_SHELL_FILE_INFO *Files = nullptr;
  if (EFI_ERROR(ExpandFileArgument(Argument, EFI_FILE_MODE_READ, &Files)) || Files == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_CANNOT_OPEN, mLevel2HiiHandle, kAttrib, Argument);
    return SHELL_NOT_FOUND;
  }
  for (ListLink *Link = GetFirstNode(&Files->Link); !ListIsHead(&Files->Link, Link);
       Link = ListNext(&Files->Link, Link)) {
    EFI_SHELL_FILE_INFO *Entry = BASE_CR(Link, EFI_SHELL_FILE_INFO, Link);
    // Skipping the dot entries keeps a wildcard from changing the directory itself or its parent.
    if (IsDotEntryName(Entry->FileName) || Entry->Handle == nullptr) continue;
    if (!ChangeEntry(Entry, Add, Remove)) {
      PrintHiiMessage(-1, -1, nullptr, STR_L2_FILE_ACCESS, mLevel2HiiHandle, kAttrib, Argument);
      Status = SHELL_ACCESS_DENIED;
    }
  }
  if (EFI_ERROR(ReleaseFileList(&Files))) {
    PrintHiiMessage(-1, -1, nullptr, STR_ATTRIB_CANNOT_CLOSE, mLevel2HiiHandle, kAttrib, Argument);
    return SHELL_NOT_FOUND;
  }
  return Status;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandAttrib(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *List = nullptr;
  SHELL_STATUS Status = StartLevel2Command(kAttrib, kAttribOptions, FALSE, &List);
  if (Status != SHELL_SUCCESS) return Status;
  // Declared only after a successful parse; it releases the list on every return below.
  ArgumentListScope ListScope(List);

  UINT64 Add = 0;
  UINT64 Remove = 0;
  for (const AttributeLetter &Entry : kLetters) {
    // Builds the option text as the table spells it, for example "+a" and "-a".
    CHAR16 Plus[] = {u'+', Entry.Letter, 0};
    CHAR16 Minus[] = {u'-', Entry.Letter, 0};
    if (OptionIsPresent(List, Plus)) Add |= Entry.Bit;
    if (OptionIsPresent(List, Minus)) Remove |= Entry.Bit;
  }

  if (Add == 0 && Remove == 0) {
    CONST CHAR16 *First = PositionalArgument(List, 1);
    if (First == nullptr) return ShowAttributes(u"*");
    for (UINTN Position = 1;; Position++) {
      CONST CHAR16 *Argument = PositionalArgument(List, Position);
      if (Argument == nullptr) break;
      SHELL_STATUS One = ShowAttributes(Argument);
      if (One != SHELL_SUCCESS) Status = One;
    }
    return Status;
  }

  // "+r -r" puts the same bit in both masks and is refused; "+r -h" shares none and passes.
  if ((Add & Remove) != 0) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_PARAMS_CONFLICT, mLevel2HiiHandle, kAttrib);
    return SHELL_INVALID_PARAMETER;
  }
  // Unlike listing, a change has no "*" default: "attrib +r" alone is an error.
  if (PositionalArgument(List, 1) == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_TOO_FEW, mLevel2HiiHandle, kAttrib);
    return SHELL_INVALID_PARAMETER;
  }
  for (UINTN Position = 1;; Position++) {
    CONST CHAR16 *Argument = PositionalArgument(List, Position);
    if (Argument == nullptr) break;
    Status = ChangeAttributes(Argument, Add, Remove, Status);
  }
  return Status;
}
