// Steps every Driver1 command shares: attaching to the shell, parsing the options with
// the unknown-flag message, the language of "-l", status mapping and protocol tests.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Driver1Commands.h"
#include "Driver1Common.h"

// Holds the start-up, parsing and lookup helpers that the command handlers build on. A handler
// calls Driver1Begin first, then Driver1ParseOptions, and goes on only while both give
// SHELL_SUCCESS. The argument list then belongs to the handler, which releases it on its way out.
// Strings returned here are pool memory that the caller frees.
SHELL_STATUS Driver1Begin() {
  EFI_STATUS Status = ReattachShellProtocols();
  if (!EFI_ERROR(Status)) Status = PickUnicodeCollation();
  if (EFI_ERROR(Status)) {
    ASSERT_EFI_ERROR(Status);
    return SHELL_ABORTED;
  }
  return SHELL_SUCCESS;
}

SHELL_STATUS Driver1ParseOptions(CONST ShellOptionSpec *Table, CONST CHAR16 *Command, ListLink **List) {
  CHAR16 *Problem = nullptr;
  *List = nullptr;
  EFI_STATUS Status = ParseCommandOptions(Table, List, &Problem, FALSE);
  if (!EFI_ERROR(Status)) return SHELL_SUCCESS;
  // Only this status together with a word means a typing mistake; other failures go on to the
  // assert below.
  if (Status == EFI_VOLUME_CORRUPTED && Problem != nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_PROBLEM, mDriver1HiiHandle, Command, Problem);
    PoolFree(Problem);
    return SHELL_INVALID_PARAMETER;
  }
  if (Problem != nullptr) PoolFree(Problem);
  ASSERT_EFI_ERROR(Status);
  return SHELL_INVALID_PARAMETER;
}

CHAR8 *Driver1AsciiLanguage(CONST CHAR16 *Value) {
  if (Value == nullptr) return nullptr;
  // StrSize counts bytes of 16-bit text, so the ASCII copy has room to spare: "eng" gives 8 bytes
  // where 4 are needed.
  UINTN Size = StrSize(Value);
  CHAR8 *Language = static_cast<CHAR8 *>(PoolAllocZeroed(Size));
  if (Language != nullptr) AsciiFormatInto(Language, Size, "%S", Value);
  return Language;
}

SHELL_STATUS Driver1StatusToShell(EFI_STATUS Status) {
  // Warning codes are not errors to EFI_ERROR, so they count as success too.
  if (!EFI_ERROR(Status)) return SHELL_SUCCESS;
  if (Status == EFI_SECURITY_VIOLATION) return SHELL_SECURITY_VIOLATION;
  if (Status == EFI_INVALID_PARAMETER) return SHELL_INVALID_PARAMETER;
  return SHELL_NOT_FOUND;
}

BOOLEAN Driver1HandleHas(EFI_HANDLE Handle, EFI_GUID *Protocol) {
  return !EFI_ERROR(
      gBS->OpenProtocol(Handle, Protocol, nullptr, gImageHandle, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL));
}

CHAR16 *Driver1DeviceName(EFI_HANDLE Handle, EFI_SHELL_DEVICE_NAME_FLAGS Flags, CONST CHAR8 *Language) {
  CHAR16 *Name = nullptr;
  // Without an attached shell protocol there is no name to ask for, and the caller gets null as
  // for an unnamed device.
  if (mShellProtocol == nullptr || mShellProtocol->GetDeviceName == nullptr) return nullptr;
  if (EFI_ERROR(mShellProtocol->GetDeviceName(Handle, Flags, const_cast<CHAR8 *>(Language), &Name)))
    return nullptr;
  return Name;
}
