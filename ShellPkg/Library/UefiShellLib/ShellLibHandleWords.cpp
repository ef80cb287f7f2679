// Shell handle numbers typed on a command line.
#include <Library/HandleParsingLib.h>
#include <Library/ShellLib.h>

extern "C" EFI_STATUS EFIAPI HandleFromWord(CONST CHAR16 *Word, EFI_HANDLE *Handle) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  *Handle = nullptr;
  // A word that is not a hexadecimal number is refused as such, never taken as "no
  // handle given": callers would otherwise act on every handle.
  UINT64 Number = 0;
  if (Word == nullptr || EFI_ERROR(ParseNumberText(Word, &Number, TRUE, FALSE))) return EFI_INVALID_PARAMETER;
  if (Number == 0 || Number > MAX_UINTN) return EFI_NOT_FOUND;
  EFI_HANDLE Found = HandleOfIndex(static_cast<UINTN>(Number));
  if (Found == nullptr) return EFI_NOT_FOUND;
  *Handle = Found;
  return EFI_SUCCESS;
}
