// "ver": the shell's version and, unless terse, the firmware's UEFI revision, vendor
// and revision.
#include <Library/UefiBootServicesTableLib.h>

#include "Level3Commands.h"

namespace {

CONST ShellOptionSpec kVerOptions[] = {{u"-s", OptionFlag},
                                       {u"-terse", OptionFlag},
                                       {u"-t", OptionFlag},
                                       {u"-_pa", OptionFlag},
                                       {nullptr, OptionTableEnd}};

// The name of the source tree the shell is built from.
CONST CHAR16 *const kSourceTreeName = u"Brisa";

// Messages that begin at the first column of the cursor's row.
INT32 CursorRow() {
  return gST->ConOut->Mode != nullptr ? gST->ConOut->Mode->CursorRow : -1;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandVer(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *Arguments = nullptr;
  SHELL_STATUS Status = level3::ParseArguments(u"ver", kVerOptions, FALSE, &Arguments);
  if (Status != SHELL_SUCCESS) return Status;
  BOOLEAN Terse = OptionIsPresent(Arguments, u"-terse") || OptionIsPresent(Arguments, u"-t");
  if (CountPositionalArguments(Arguments) > 1) {
    PrintHiiMessage(-1, -1, nullptr, STR_L3_TOO_MANY, mLevel3HiiHandle, u"ver");
    Status = SHELL_INVALID_PARAMETER;
  } else if (OptionIsPresent(Arguments, u"-s")) {
    if (Terse) {
      PrintHiiMessage(-1, -1, nullptr, STR_L3_FLAGS_CONFLICT, mLevel3HiiHandle, u"ver", u"-t or -terse",
                      u"-s");
      Status = SHELL_INVALID_PARAMETER;
    } else {
      PrintHiiMessage(0, CursorRow(), nullptr, STR_VER_SHORT, mLevel3HiiHandle,
                      (INT32)mShellProtocol->MajorVersion, (INT32)mShellProtocol->MinorVersion);
    }
  } else {
    PrintHiiMessage(0, CursorRow(), nullptr, STR_VER_SHELL, mLevel3HiiHandle, u"Interactive",
                    (INT32)mShellProtocol->MajorVersion, (INT32)mShellProtocol->MinorVersion);
    if (!Terse) {
      PrintHiiMessage(-1, -1, nullptr, STR_VER_TEXT, mLevel3HiiHandle, kSourceTreeName);
      PrintHiiMessage(-1, -1, nullptr, STR_VER_FIRMWARE, mLevel3HiiHandle, (INT32)(gST->Hdr.Revision >> 16),
                      (INT32)(gST->Hdr.Revision & 0xFFFF),
                      gST->FirmwareVendor != nullptr ? gST->FirmwareVendor : u"",
                      (UINT32)gST->FirmwareRevision);
    }
  }
  // Reached also after the flags conflict; not after a stray argument.
  if (OptionIsPresent(Arguments, u"-_pa") && CountPositionalArguments(Arguments) <= 1) {
    PrintColored(-1, -1, u"%d\r\n", (INT32)64);
  }
  ReleaseArgumentList(Arguments);
  return Status;
}
