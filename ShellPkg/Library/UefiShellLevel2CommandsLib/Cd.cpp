// cd: shows or changes the current directory of the current volume. It never changes
// the current volume itself (typing a mapping name as a command does that).
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiLib.h>

#include "CommandSteps.h"

namespace {

CONST CHAR16 kCd[] = u"cd";

const ShellOptionSpec kCdOptions[] = {{nullptr, OptionTableEnd}};

// A new copy of Text without its double quotes, or null.
CHAR16 *CopyWithoutQuotes(CONST CHAR16 *Text) {
  UINTN Length = StrLen(Text);
  CHAR16 *Copy = (CHAR16 *)PoolAllocZeroed((Length + 1) * sizeof(CHAR16));
  if (Copy == nullptr) return nullptr;
  UINTN Out = 0;
  for (UINTN In = 0; In < Length; In++) {
    if (Text[In] != u'"') Copy[Out++] = Text[In];
  }
  return Copy;
}

// Length of the mapping name at the start of Path, without its ":"; Path has a ":".
UINTN NameLengthBeforeColon(CONST CHAR16 *Path) {
  return (UINTN)(StrStr(Path, u":") - Path);
}

// TRUE when the argument's mapping name is the current directory's one.
BOOLEAN NamesCurrentMapping(CONST CHAR16 *Argument, CONST CHAR16 *CurrentDirectory) {
  if (StrStr(CurrentDirectory, u":") == nullptr) return FALSE;
  UINTN Length = NameLengthBeforeColon(Argument);
  if (Length != NameLengthBeforeColon(CurrentDirectory)) return FALSE;
  return CompareLeadingIgnoringCase(Argument, CurrentDirectory, Length) == 0;
}

// The full path that the argument names, tidied; null without memory.
CHAR16 *BuildTargetPath(CONST CHAR16 *Argument, CONST CHAR16 *CurrentDirectory) {
  CHAR16 *Path = nullptr;
  CONST CHAR16 *Colon = StrStr(Argument, u":");
  if (Colon != nullptr) {
    CONST CHAR16 *Rest = Colon + 1;
    if (*Rest != 0 && *Rest != u'\\' && *Rest != u'/') {
      Path = AppendFormatted(nullptr, u"%s\\%s", CurrentDirectory, Rest);
    } else {
      Path = AppendFormatted(nullptr, u"%s", Argument);
    }
  } else if (Argument[0] == u'\\' || Argument[0] == u'/') {
    UINTN MapLength = NameLengthBeforeColon(CurrentDirectory) + 1;
    UINTN Size = (MapLength + StrLen(Argument) + 1) * sizeof(CHAR16);
    Path = (CHAR16 *)PoolAllocZeroed(Size);
    if (Path != nullptr) {
      MemCopy(Path, CurrentDirectory, MapLength * sizeof(CHAR16));
      WideAppendChecked(Path, Size / sizeof(CHAR16), Argument);
    }
  } else {
    Path = AppendFormatted(nullptr, u"%s\\%s", CurrentDirectory, Argument);
  }
  return TidyPathText(Path);
}

SHELL_STATUS ChangeDirectory(CONST CHAR16 *Argument, CONST CHAR16 *CurrentDirectory) {
  PoolBuffer<CHAR16> Clean(CopyWithoutQuotes(Argument));
  if (!Clean || StrStr(CurrentDirectory, u":") == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_NO_MAPPING_FOUND, mLevel2HiiHandle, kCd);
    return SHELL_NOT_FOUND;
  }
  if (StrStr(Clean.Get(), u":") != nullptr && !NamesCurrentMapping(Clean.Get(), CurrentDirectory)) {
    PrintHiiMessage(-1, -1, nullptr, STR_NO_MAPPING_FOUND, mLevel2HiiHandle, kCd);
    return SHELL_NOT_FOUND;
  }
  PoolBuffer<CHAR16> FullPath(BuildTargetPath(Clean.Get(), CurrentDirectory));
  if (!FullPath) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_NO_MEMORY, mLevel2HiiHandle, kCd);
    return SHELL_OUT_OF_RESOURCES;
  }
  CHAR16 *Colon = StrStr(FullPath.Get(), u":");
  if (Colon == nullptr || Colon[1] == 0) return SHELL_SUCCESS;
  if (EFI_ERROR(PathIsDirectoryTest(FullPath.Get()))) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_NOT_A_DIR, mLevel2HiiHandle, kCd, FullPath.Get());
    return SHELL_NOT_FOUND;
  }
  // SetCurDir takes the mapping name with its ":" and the directory without its
  // leading separator.
  CHAR16 Saved = Colon[1];
  Colon[1] = 0;
  PoolBuffer<CHAR16> MapName((CHAR16 *)PoolAllocateCopy(StrSize(FullPath.Get()), FullPath.Get()));
  Colon[1] = Saved;
  CONST CHAR16 *Directory = Colon + 1;
  if (*Directory == u'\\') Directory++;
  if (!MapName || EFI_ERROR(mShellProtocol->SetCurDir(MapName.Get(), Directory))) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_DIR_NOT_FOUND, mLevel2HiiHandle, kCd, FullPath.Get());
    return SHELL_NOT_FOUND;
  }
  return SHELL_SUCCESS;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandCd(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *List = nullptr;
  SHELL_STATUS Status = StartLevel2Command(kCd, kCdOptions, FALSE, &List);
  if (Status != SHELL_SUCCESS) return Status;
  ArgumentListScope ListScope(List);

  if (PositionalArgument(List, 2) != nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_TOO_MANY, mLevel2HiiHandle, kCd);
    return SHELL_INVALID_PARAMETER;
  }
  CONST CHAR16 *CurrentDirectory = CurrentDirectoryText(nullptr);
  if (CurrentDirectory == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_NO_CWD, mLevel2HiiHandle, kCd);
    return SHELL_NOT_FOUND;
  }
  CONST CHAR16 *Argument = PositionalArgument(List, 1);
  if (Argument == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_CD_SHOW, mLevel2HiiHandle, CurrentDirectory);
    return SHELL_SUCCESS;
  }
  return ChangeDirectory(Argument, CurrentDirectory);
}
