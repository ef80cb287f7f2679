// set: shows, sets and deletes shell environment variables.
#include <Library/BaseLib.h>

#include "CommandSteps.h"

namespace {

// Parses one command line and takes one of four paths from it: delete with -d, list everything
// when no name is given, set when a name and a value are given, or show a single variable. The
// argument checks come before any SetEnv call, so a line with too many arguments changes nothing.
// The -v flag matters only where SetEnv is called.
CONST CHAR16 kSet[] = u"set";

const ShellOptionSpec kSetOptions[] = {{u"-d", OptionValue}, {u"-v", OptionFlag}, {nullptr, OptionTableEnd}};

// Every variable in the environment cache's order, one line each.
VOID ListAllVariables() {
  CONST CHAR16 *Names = mShellProtocol->GetEnv(nullptr);
  if (Names == nullptr) return;
  // Names is a run of NUL-ended texts closed by an empty one: for "ab", "c" and the end mark, Name
  // stands at offsets 0, 3 and 5, where the loop stops.
  for (CONST CHAR16 *Name = Names; *Name != 0; Name += StrLen(Name) + 1) {
    CONST CHAR16 *Value = mShellProtocol->GetEnv(Name);
    PrintHiiMessage(-1, -1, nullptr, STR_SET_DISPLAY, mLevel2HiiHandle, Name, Value == nullptr ? u"" : Value);
  }
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandSet(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *List = nullptr;
  SHELL_STATUS Status = StartLevel2Command(kSet, kSetOptions, FALSE, &List);
  if (Status != SHELL_SUCCESS) return Status;
  ArgumentListScope ListScope(List);

  BOOLEAN Delete = OptionIsPresent(List, u"-d");
  BOOLEAN Volatile = OptionIsPresent(List, u"-v");
  CONST CHAR16 *Name = PositionalArgument(List, 1);
  CONST CHAR16 *Value = PositionalArgument(List, 2);
  // The name to delete is the value of -d, not a positional, so "set -d a b" leaves b as a
  // positional and is refused.
  if (PositionalArgument(List, 3) != nullptr || (Delete && Name != nullptr)) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_TOO_MANY, mLevel2HiiHandle, kSet);
    return SHELL_INVALID_PARAMETER;
  }

  if (Delete) {
    CONST CHAR16 *Target = OptionValueText(List, u"-d");
    if (Target == nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_L2_MISSING_FLAG_VALUE, mLevel2HiiHandle, kSet, u"-d");
      return SHELL_INVALID_PARAMETER;
    }
    // An empty value removes the variable.
    if (mShellProtocol == nullptr || EFI_ERROR(mShellProtocol->SetEnv(Target, u"", Volatile))) {
      PrintHiiMessage(-1, -1, nullptr, STR_SET_NOT_DELETED, mLevel2HiiHandle, kSet, Target);
      return SHELL_DEVICE_ERROR;
    }
    return SHELL_SUCCESS;
  }

  if (Name == nullptr) {
    if (mShellProtocol != nullptr) ListAllVariables();
    return SHELL_SUCCESS;
  }

  if (Value != nullptr) {
    if (mShellProtocol == nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_SET_CANNOT_SET, mLevel2HiiHandle, kSet, Name);
      return SHELL_UNSUPPORTED;
    }
    EFI_STATUS SetStatus = mShellProtocol->SetEnv(Name, Value, Volatile);
    if (EFI_ERROR(SetStatus)) {
      PrintHiiMessage(-1, -1, nullptr, STR_SET_CANNOT_SET, mLevel2HiiHandle, kSet, Name);
      return ShellStatusFromEfi(SetStatus);
    }
    return SHELL_SUCCESS;
  }

  // An undefined name prints a message, yet the command still returns SHELL_SUCCESS.
  CONST CHAR16 *Current = ReadShellVariable(Name);
  if (Current != nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_SET_DISPLAY, mLevel2HiiHandle, Name, Current);
  } else {
    PrintHiiMessage(-1, -1, nullptr, STR_SET_NOT_DEFINED, mLevel2HiiHandle, kSet, Name);
  }
  return SHELL_SUCCESS;
}
