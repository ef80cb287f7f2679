// The foundation libraries the shell library and the command registry build on.
#pragma once

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/SortLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/HiiString.h>
#include <Protocol/UnicodeCollation.h>
#include <Uefi.h>

// The best supported language for one requested language (RFC 4646 matching), as a
// new pool string or null.
static inline CHAR8 *ShellBestLanguage(CONST CHAR8 *Supported, CONST CHAR8 *Language) {
  return PickBestLanguage(Supported, 0, Language, (CONST CHAR8 *)nullptr);
}
