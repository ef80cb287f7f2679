// mkdir: creates directories, each with every missing parent.
#include <Library/BaseLib.h>

#include "CommandSteps.h"

namespace {

// Handles the positional arguments one by one. An argument that already opens as a directory is
// reported and passed over, and any other goes to MakeDirectoryChain, which calls EnsureDirectory
// for each prefix from the left, so a parent exists before its child is tried. A failed creation
// ends the command at once, leaving the remaining arguments untouched.
CONST CHAR16 kMkdir[] = u"mkdir";

const ShellOptionSpec kMkdirOptions[] = {{nullptr, OptionTableEnd}};

// Opens Path as a directory for reading, or creates it. FALSE when creation failed.
BOOLEAN EnsureDirectory(CONST CHAR16 *Path) {
  SHELL_FILE_HANDLE Handle = nullptr;
  if (!EFI_ERROR(OpenByPathName(Path, &Handle, EFI_FILE_MODE_READ, EFI_FILE_DIRECTORY))) {
    CloseOpenFile(&Handle);
    return TRUE;
  }
  if (EFI_ERROR(MakeDirectoryByName(Path, &Handle))) return FALSE;
  CloseOpenFile(&Handle);
  return TRUE;
}

// Creates every directory of Path from the left. EFI_OUT_OF_RESOURCES without memory,
// EFI_ACCESS_DENIED when one level cannot be made.
EFI_STATUS MakeDirectoryChain(CONST CHAR16 *Argument) {
  PoolBuffer<CHAR16> Path((CHAR16 *)PoolAllocateCopy(StrSize(Argument), Argument));
  if (!Path) return EFI_OUT_OF_RESOURCES;
  TidyPathText(Path.Get());
  CHAR16 *Text = Path.Get();
  // The separator is overwritten with a terminator so that Text briefly names one prefix, then put
  // back before the result is tested. "fs0:\a\b" yields "fs0:", "fs0:\a" and, after the loop,
  // "fs0:\a\b". Starting at Text + 1 keeps a leading separator from producing an empty prefix.
  for (CHAR16 *Walker = Text + 1; *Walker != 0; Walker++) {
    if (*Walker != u'\\') continue;
    *Walker = 0;
    BOOLEAN Made = EnsureDirectory(Text);
    *Walker = u'\\';
    if (!Made) return EFI_ACCESS_DENIED;
  }
  return EnsureDirectory(Text) ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandMkdir(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *List = nullptr;
  SHELL_STATUS Status = StartLevel2Command(kMkdir, kMkdirOptions, FALSE, &List);
  if (Status != SHELL_SUCCESS) return Status;
  ArgumentListScope ListScope(List);

  if (PositionalArgument(List, 1) == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_TOO_FEW, mLevel2HiiHandle, kMkdir);
    return SHELL_INVALID_PARAMETER;
  }
  for (UINTN Position = 1;; Position++) {
    CONST CHAR16 *Argument = PositionalArgument(List, Position);
    if (Argument == nullptr) break;
    SHELL_FILE_HANDLE Existing = nullptr;
    if (!EFI_ERROR(OpenByPathName(Argument, &Existing, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                                  EFI_FILE_DIRECTORY))) {
      CloseOpenFile(&Existing);
      PrintHiiMessage(-1, -1, nullptr, STR_MKDIR_ALREADY, mLevel2HiiHandle, Argument);
      // Status keeps this value when later arguments succeed, so one existing directory makes the
      // whole command report failure.
      Status = SHELL_INVALID_PARAMETER;
      continue;
    }
    EFI_STATUS Made = MakeDirectoryChain(Argument);
    if (Made == EFI_OUT_OF_RESOURCES) return SHELL_OUT_OF_RESOURCES;
    if (EFI_ERROR(Made)) {
      PrintHiiMessage(-1, -1, nullptr, STR_MKDIR_CREATE_FAIL, mLevel2HiiHandle, Argument);
      return SHELL_ACCESS_DENIED;
    }
  }
  return Status;
}
