// Configuration headers ("GUID=..&NAME=..&PATH=..") and comparisons of configuration
// strings.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>

#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include "HiiAssert.h"

namespace {

constexpr CHAR16 HexDigits[] = u"0123456789ABCDEF";

// Writes Value as Digits upper-case hexadecimal digits, zero-padded.
CHAR16 *PutHex(CHAR16 *At, UINTN Value, UINTN Digits) {
  // The digits are filled from the last place backwards, so the lowest four bits land rightmost:
  // 0x1A in two digits writes A at index 1, then 1 at index 0. Bits above the requested digits are
  // dropped.
  for (UINTN Index = Digits; Index > 0; Index--) {
    At[Index - 1] = HexDigits[Value & 0xF];
    Value >>= 4;
  }
  return At + Digits;
}

// Copies no terminator. The returned position is where the next piece goes, and the caller ends
// the text once all pieces are in place.
CHAR16 *PutText(CHAR16 *At, CONST CHAR16 *Text) {
  while (*Text != 0) {
    *At++ = *Text++;
  }
  return At;
}

// The field between Begin and End (End searched behind Begin): its start and length.
BOOLEAN FindField(CONST CHAR16 *String, CONST CHAR16 *Begin, CONST CHAR16 *End, CONST CHAR16 **Field,
                  UINTN *Length) {
  CONST CHAR16 *Found = StrStr(String, Begin);
  if (Found == NULL) {
    return FALSE;
  }
  Found += StrLen(Begin);
  // End is searched only behind Begin, so an earlier occurrence does not count. A field with no
  // End after it counts as absent, while an End directly behind Begin gives an empty field.
  CONST CHAR16 *Stop = StrStr(Found, End);
  if (Stop == NULL) {
    return FALSE;
  }
  *Field = Found;
  *Length = static_cast<UINTN>(Stop - Found);
  return TRUE;
}

BOOLEAN SameField(CONST CHAR16 *First, CONST CHAR16 *Second, CONST CHAR16 *Begin, CONST CHAR16 *End) {
  CONST CHAR16 *FirstField = NULL;
  CONST CHAR16 *SecondField = NULL;
  UINTN FirstLength = 0;
  UINTN SecondLength = 0;
  // Equal lengths are required before the comparison below, which therefore never reads past the
  // shorter field.
  if (!FindField(First, Begin, End, &FirstField, &FirstLength) ||
      !FindField(Second, Begin, End, &SecondField, &SecondLength) || FirstLength != SecondLength) {
    return FALSE;
  }
  return FirstLength == 0 || MemCompare(FirstField, SecondField, FirstLength * sizeof(CHAR16)) == 0;
}

}  // namespace

extern "C" {

CHAR16 *EFIAPI BuildConfigHeader(CONST EFI_GUID *Guid, CONST CHAR16 *Name, EFI_HANDLE DriverHandle) {
  ASSERT_NOT_NULL(Guid);
  ASSERT_NOT_NULL(Name);
  if (Guid == NULL || Name == NULL) {
    return NULL;
  }
  CONST UINT8 *Path = NULL;
  UINTN PathSize = 0;
  // A null handle is accepted and leaves the PATH value empty; a handle that yields no device path
  // fails the whole call.
  if (DriverHandle != NULL) {
    EFI_DEVICE_PATH_PROTOCOL *DevicePath = GetHandleDevicePath(DriverHandle);
    PathSize = DevicePathByteSize(DevicePath);
    if (DevicePath == NULL || PathSize == 0) {
      return NULL;
    }
    Path = reinterpret_cast<CONST UINT8 *>(DevicePath);
  }
  UINTN NameLength = StrLen(Name);
  // These bounds keep the size computation from wrapping: a name character costs 8 bytes of output
  // and a path byte costs 4, well below the factor of 32.
  if (NameLength > MAX_UINTN / 32 || PathSize > MAX_UINTN / 32) {
    return NULL;
  }
  // "GUID=" 32 digits "&NAME=" 4 per character "&PATH=" 2 per byte, and the terminator.
  UINTN Characters = 5 + 32 + 6 + 4 * NameLength + 6 + 2 * PathSize + 1;
  // A two-character name without a path needs 5 + 32 + 6 + 8 + 6 + 0 + 1 = 58 characters, or 116
  // bytes.
  zorn::PoolString Header(static_cast<CHAR16 *>(PoolAllocZeroed(Characters * sizeof(CHAR16))));
  if (!Header) {
    return NULL;
  }
  CHAR16 *At = PutText(Header.get(), u"GUID=");
  CONST UINT8 *GuidBytes = reinterpret_cast<CONST UINT8 *>(Guid);
  // The GUID is written byte by byte in memory order, so a first field of 0x12345678 reads
  // 78563412 on a little-endian machine.
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    At = PutHex(At, GuidBytes[Index], 2);
  }
  At = PutText(At, u"&NAME=");
  for (UINTN Index = 0; Index < NameLength; Index++) {
    At = PutHex(At, Name[Index], 4);
  }
  At = PutText(At, u"&PATH=");
  for (UINTN Index = 0; Index < PathSize; Index++) {
    At = PutHex(At, Path[Index], 2);
  }
  *At = 0;
  // The values are lower case, the field names stay upper case.
  BOOLEAN InValue = FALSE;
  // Values hold only hexadecimal digits, so '=' and '&' reliably mark where each one starts and
  // ends. Without that tracking, the A in NAME and PATH would be lowered too.
  for (CHAR16 *Char = Header.get(); *Char != 0; Char++) {
    if (*Char == u'=') {
      InValue = TRUE;
    } else if (*Char == u'&') {
      InValue = FALSE;
    } else if (InValue && *Char >= u'A' && *Char <= u'F') {
      *Char = static_cast<CHAR16>(*Char - u'A' + u'a');
    }
  }
  return Header.release();
}

BOOLEAN EFIAPI ConfigHeaderMatches(CONST CHAR16 *ConfigHdr, CONST EFI_GUID *Guid, CONST CHAR16 *Name) {
  ASSERT_NOT_NULL(ConfigHdr);
  if (ConfigHdr == NULL) {
    return FALSE;
  }
  // Built without a device, so its PATH is empty; the path is not compared, and a header from any
  // device can match. A null Guid or Name gives no header and so no match.
  zorn::PoolString Own(BuildConfigHeader(Guid, Name, NULL));
  if (!Own) {
    return FALSE;
  }
  // The comparison is exact, so hexadecimal letters in ConfigHdr must be lower case to match.
  // ConfigHdr must also contain "&PATH=", since that marker ends the name.
  return SameField(ConfigHdr, Own.get(), u"GUID=", u"&NAME=") &&
         SameField(ConfigHdr, Own.get(), u"&NAME=", u"&PATH=");
}

BOOLEAN EFIAPI ConfigElementsEqual(CONST CHAR16 *FirstString, CONST CHAR16 *SecondString,
                                   CONST CHAR16 *StartSearchString, CONST CHAR16 *StopSearchString) {
  ASSERT_NOT_NULL(FirstString);
  ASSERT_NOT_NULL(SecondString);
  if (FirstString == NULL || SecondString == NULL || StartSearchString == NULL || StopSearchString == NULL) {
    return FALSE;
  }
  return SameField(FirstString, SecondString, StartSearchString, StopSearchString);
}

}  // extern "C"
