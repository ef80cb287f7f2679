// The iSCSI driver's own string, number, address and driver-model routines, and the
// library start-up that its image entry runs first.
#include "IScsiLibRoutines.h"

#include <Library/BaseLib/SafeString.h>
#include <Library/BaseLib/StringRoutines.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PciCf8Lib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/DevicePathUtilities.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/Pcd.h>

namespace {

EFI_GUID gHiiFontGuid = {0xE9CA4775, 0x8657, 0x47FC, {0x97, 0xE7, 0x7E, 0xD6, 0x5A, 0x08, 0x43, 0x24}};
EFI_GUID gHiiImageGuid = {0x31A6406A, 0x6BDF, 0x4E46, {0xB2, 0xA2, 0xEB, 0xAA, 0x89, 0xC4, 0x09, 0x20}};

// The PCD token under which start-up reads the host bridge's device ID; that ID decides how the
// power-management base is read.
constexpr UINTN kHostBridgeToken = 0xA;
constexpr UINT16 kI440fxBridge = 0x1237;
constexpr UINT16 kQ35Bridge = 0x29C0;
constexpr UINTN kQ35ConfigBase = 0xB0000000;

// Holds 0 until IScsiLibraryStartup has run, then the register as read, with no bits masked off.
UINT32 mPmBase = 0;

bool IsBlank(CHAR8 Char) {
  return Char == ' ' || Char == '\t';
}

bool IsDecimal(CHAR8 Char) {
  return Char >= '0' && Char <= '9';
}

bool LengthOk(CONST CHAR8 *String) {
  // Looks one character past the limit, so a string of exactly the limit passes while a longer or
  // unterminated one is refused without being read further.
  return AsciiStrnLenS(String, kIScsiMaxAsciiLength + 1) <= kIScsiMaxAsciiLength;
}

// The digits of Radix 10 or 16 at String into Value; shared by both "S" conversions.
RETURN_STATUS DigitsToNumber(CONST CHAR8 *String, CHAR8 **EndPointer, UINT64 *Value, UINTN Radix) {
  // Null pointers also trip the assertion; a string that is too long is just refused.
  if (String == nullptr || Value == nullptr || !LengthOk(String)) {
    ASSERT(String != nullptr && Value != nullptr);
    return EFI_INVALID_PARAMETER;
  }
  if (EndPointer != nullptr) *EndPointer = const_cast<CHAR8 *>(String);
  while (IsBlank(*String)) String++;
  bool Zero = false;
  while (*String == '0') {
    Zero = true;
    String++;
  }
  // An "x" counts as a prefix only after a zero: "0x1F" gives 31, while "x1F" stops at once with 0
  // and the end pointer on the "x".
  if (Radix == 16 && Zero && (*String == 'x' || *String == 'X')) String++;
  UINT64 Result = 0;
  // Having no digits is not an error here: the result is 0 with success, and callers that need a
  // digit must check for one themselves.
  while (Radix == 16 ? AsciiIsHexDigit(*String) : IsDecimal(*String)) {
    UINTN Digit = AsciiHexCharValue(*String);
    // Tests before multiplying, since the product itself could wrap. For decimal
    // 18446744073709551615 the last step compares 1844674407370955161 with the same number and
    // passes; with a final 6 the bound drops to ...160 and the number is refused. The end pointer
    // then stands on the digit that did not fit.
    if (Result > (~0ull - Digit) / Radix) {
      *Value = ~0ull;
      if (EndPointer != nullptr) *EndPointer = const_cast<CHAR8 *>(String);
      return EFI_UNSUPPORTED;
    }
    Result = Result * Radix + Digit;
    String++;
  }
  *Value = Result;
  if (EndPointer != nullptr) *EndPointer = const_cast<CHAR8 *>(String);
  return EFI_SUCCESS;
}

// "/N" with N at most Max, ending the string; or the end of the string itself.
bool PrefixEnds(CONST CHAR8 *Text, UINT64 Max) {
  if (*Text == 0) return true;
  // The digit test is needed because the converter would skip blanks and accept "/ 24".
  if (*Text != '/' || !IsDecimal(Text[1])) return false;
  CHAR8 *End = nullptr;
  UINT64 Prefix = 0;
  if (EFI_ERROR(AsciiDecimalToNumberS(Text + 1, &End, &Prefix))) return false;
  // The prefix is validated and then dropped; callers receive the address alone.
  return *End == 0 && Prefix <= Max;
}

}  // namespace

BOOLEAN AsciiIsHexDigit(CHAR8 Char) {
  return (Char >= '0' && Char <= '9') || (Char >= 'A' && Char <= 'F') || (Char >= 'a' && Char <= 'f');
}

UINTN AsciiHexCharValue(CHAR8 Char) {
  if (Char >= '0' && Char <= '9') return (UINTN)(Char - '0');
  if (Char >= 'a' && Char <= 'f') return (UINTN)(Char - 'a' + 10);
  if (Char >= 'A' && Char <= 'F') return (UINTN)(Char - 'A' + 10);
  // A character that is no hex digit gives the same 0 as '0', so callers test with AsciiIsHexDigit
  // first.
  return 0;
}

RETURN_STATUS AsciiHexToNumberS(CONST CHAR8 *String, CHAR8 **EndPointer, UINT64 *Value) {
  return DigitsToNumber(String, EndPointer, Value, 16);
}

RETURN_STATUS AsciiDecimalToNumberS(CONST CHAR8 *String, CHAR8 **EndPointer, UINT64 *Value) {
  return DigitsToNumber(String, EndPointer, Value, 10);
}

RETURN_STATUS AsciiTextToIpv4Address(CONST CHAR8 *String, EFI_IPv4_ADDRESS *Address) {
  if (String == nullptr || Address == nullptr || !LengthOk(String)) return EFI_INVALID_PARAMETER;
  // The address is built in a local, so a refused text leaves *Address untouched.
  EFI_IPv4_ADDRESS Result;
  CONST CHAR8 *Cursor = String;
  for (UINTN Part = 0; Part < 4; Part++) {
    if (!IsDecimal(*Cursor)) return EFI_INVALID_PARAMETER;
    UINT64 Number = 0;
    UINTN Digits = 0;
    while (IsDecimal(*Cursor)) {
      Number = Number * 10 + (UINT64)(*Cursor - '0');
      // Checking at each digit keeps Number small however long the text is. "256" fails on its
      // value and "0001" on its length, while "001" is taken as decimal 1.
      if (++Digits > 3 || Number > 255) return EFI_INVALID_PARAMETER;
      Cursor++;
    }
    Result.Addr[Part] = (UINT8)Number;
    if (Part < 3) {
      if (*Cursor != '.') return EFI_INVALID_PARAMETER;
      Cursor++;
    }
  }
  if (!PrefixEnds(Cursor, 32)) return EFI_INVALID_PARAMETER;
  *Address = Result;
  return EFI_SUCCESS;
}

RETURN_STATUS AsciiTextToIpv6Address(CONST CHAR8 *String, EFI_IPv6_ADDRESS *Address) {
  if (String == nullptr || Address == nullptr || !LengthOk(String)) return EFI_INVALID_PARAMETER;
  UINT16 Groups[8];
  UINTN Count = 0;
  INTN Gap = -1;  // the group index where "::" stands
  CONST CHAR8 *Cursor = String;
  if (Cursor[0] == ':' && Cursor[1] == ':') {
    // A leading "::" is handled apart because the loop expects each round to start with a group; a
    // single leading ":" therefore fails there for having no digits.
    Gap = 0;
    Cursor += 2;
  }
  while (*Cursor != 0 && *Cursor != '/') {
    UINTN Digits = 0;
    UINT32 Value = 0;
    while (AsciiIsHexDigit(*Cursor)) {
      if (++Digits > 4) return EFI_INVALID_PARAMETER;
      Value = (Value << 4) | (UINT32)AsciiHexCharValue(*Cursor);
      Cursor++;
    }
    if (Digits == 0 || Count == 8) return EFI_INVALID_PARAMETER;
    Groups[Count++] = (UINT16)Value;
    if (*Cursor == ':') {
      if (Cursor[1] == ':') {
        if (Gap >= 0) return EFI_INVALID_PARAMETER;  // a second "::"
        Gap = (INTN)Count;
        Cursor += 2;
        // Goes round without the trailing colon check, because a text such as "fe80::" may end
        // right after the gap.
        continue;
      }
      Cursor++;
      if (*Cursor == 0 || *Cursor == '/') return EFI_INVALID_PARAMETER;  // a trailing ":"
    }
  }
  if (!PrefixEnds(Cursor, 128)) return EFI_INVALID_PARAMETER;
  // Without a gap all eight groups must be present; with one at most seven, so "::" stands for at
  // least one zero group.
  if (Gap < 0 ? Count != 8 : Count > 7) return EFI_INVALID_PARAMETER;
  EFI_IPv6_ADDRESS Result;
  MemClear(&Result, sizeof(Result));
  UINTN Tail = Gap < 0 ? 0 : Count - (UINTN)Gap;
  for (UINTN Index = 0; Index < Count; Index++) {
    // Groups before the gap keep their place and those after it move to the end. In "fe80::1"
    // Count is 2, Gap 1 and Tail 1, so group 0 goes to slot 0 and group 1 to slot 8 - 1 + 0 = 7,
    // bytes 14 and 15.
    UINTN Slot = (Gap >= 0 && Index >= (UINTN)Gap) ? 8 - Tail + (Index - (UINTN)Gap) : Index;
    Result.Addr[2 * Slot] = (UINT8)(Groups[Index] >> 8);
    Result.Addr[2 * Slot + 1] = (UINT8)Groups[Index];
  }
  *Address = Result;
  return EFI_SUCCESS;
}

// DestMax includes the NUL, so with 4 "abc" fits and "abcd" is refused. Every check comes before
// the copy, and a refusal leaves Destination as it was.
RETURN_STATUS AsciiCopyS(CHAR8 *Destination, UINTN DestMax, CONST CHAR8 *Source) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0 || DestMax > kIScsiMaxAsciiLength) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Length = AsciiStrnLenS(Source, DestMax);
  if (Length >= DestMax) return EFI_BUFFER_TOO_SMALL;
  if (InternalSafeStringIsOverlap(Destination, DestMax, const_cast<CHAR8 *>(Source), Length + 1)) {
    return EFI_ACCESS_DENIED;
  }
  MemCopy(Destination, Source, Length + 1);
  return EFI_SUCCESS;
}

RETURN_STATUS WideToAsciiCopyS(CONST CHAR16 *Source, CHAR8 *Destination, UINTN DestMax) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0 || DestMax > kIScsiMaxAsciiLength) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Length = StrnLenS(Source, DestMax);
  if (Length >= DestMax) return EFI_BUFFER_TOO_SMALL;
  if (InternalSafeStringIsOverlap(Destination, DestMax, const_cast<CHAR16 *>(Source), (Length + 1) * 2)) {
    return EFI_ACCESS_DENIED;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    // A separate pass before any write, so a character that does not fit in one byte leaves
    // Destination unchanged. Values from 0x80 to 0xFF pass and keep their byte value.
    if (Source[Index] >= 0x100) return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index <= Length; Index++) Destination[Index] = (CHAR8)Source[Index];
  return EFI_SUCCESS;
}

// The sign comes from the first differing byte, compared as unsigned. The pointers are not tested,
// so null is acceptable only with a zero length or when both are the same.
INTN MemCompareUnchecked(CONST VOID *First, CONST VOID *Second, UINTN Length) {
  if (Length == 0 || First == Second) return 0;
  CONST UINT8 *A = static_cast<CONST UINT8 *>(First);
  CONST UINT8 *B = static_cast<CONST UINT8 *>(Second);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) return (INTN)A[Index] - (INTN)B[Index];
  }
  return 0;
}

EFI_STATUS InstallDriverModelProtocols(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                       EFI_DRIVER_BINDING_PROTOCOL *DriverBinding,
                                       EFI_HANDLE DriverBindingHandle,
                                       EFI_COMPONENT_NAME_PROTOCOL *ComponentName,
                                       EFI_COMPONENT_NAME2_PROTOCOL *ComponentName2) {
  if (DriverBinding == nullptr) return EFI_INVALID_PARAMETER;
  // The binding is filled in before it is installed, because other code can use it as soon as it
  // is published.
  DriverBinding->ImageHandle = ImageHandle;
  DriverBinding->DriverBindingHandle = DriverBindingHandle;
  EFI_HANDLE Handle = DriverBindingHandle;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &Handle, &gEfiDriverBindingProtocolGuid, DriverBinding, &gEfiComponentNameProtocolGuid, ComponentName,
      &gEfiComponentName2ProtocolGuid, ComponentName2, nullptr);
  ASSERT_EFI_ERROR(Status);
  // With a null DriverBindingHandle the install creates a new handle, which has to be kept here
  // for UninstallDriverModelProtocols.
  DriverBinding->DriverBindingHandle = Handle;
  return Status;
}

EFI_STATUS UninstallDriverModelProtocols(EFI_DRIVER_BINDING_PROTOCOL *DriverBinding,
                                         EFI_COMPONENT_NAME_PROTOCOL *ComponentName,
                                         EFI_COMPONENT_NAME2_PROTOCOL *ComponentName2) {
  if (DriverBinding == nullptr) return EFI_INVALID_PARAMETER;
  // The interfaces must be the same pointers that were installed, otherwise the firmware does not
  // find them on the handle.
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
      DriverBinding->DriverBindingHandle, &gEfiDriverBindingProtocolGuid, DriverBinding,
      &gEfiComponentNameProtocolGuid, ComponentName, &gEfiComponentName2ProtocolGuid, ComponentName2,
      nullptr);
  ASSERT_EFI_ERROR(Status);
  return Status;
}

EFI_STATUS TestChildHandle(EFI_HANDLE Controller, EFI_HANDLE Child, EFI_GUID *ProtocolGuid) {
  if (Controller == nullptr || Child == nullptr || ProtocolGuid == nullptr) return EFI_INVALID_PARAMETER;
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = gBS->OpenProtocolInformation(Controller, ProtocolGuid, &Entries, &Count);
  if (EFI_ERROR(Status)) return EFI_UNSUPPORTED;
  // OpenProtocolInformation allocates the array from pool and leaves it to the caller; the owner
  // frees it on both returns below.
  zorn::PoolPtr<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY[]> Owned(Entries);
  for (UINTN Index = 0; Index < Count; Index++) {
    // The child counts as managed when it has the controller's protocol open as a child
    // controller; other kinds of open do not qualify.
    if (Entries[Index].ControllerHandle == Child &&
        (Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) {
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

namespace {

// Whether Language is one of SupportedLanguages.
bool LanguageSupported(CONST CHAR8 *Language, CONST CHAR8 *Supported, BOOLEAN Iso639) {
  UINTN Length = AsciiStrnLenS(Language, 256);
  if (Iso639) {
    if (Length != 3) return false;
    // ISO 639 lists are three-letter codes with no separator, so the walk moves by three: "engfra"
    // holds "eng" and "fra", but "gfr" does not match.
    for (CONST CHAR8 *Code = Supported; AsciiStrnLenS(Code, 3) == 3; Code += 3) {
      if (MemCompare(Code, Language, 3) == 0) return true;
    }
    return false;
  }
  CONST CHAR8 *Tag = Supported;
  while (*Tag != 0) {
    UINTN TagLength = 0;
    while (Tag[TagLength] != 0 && Tag[TagLength] != ';') TagLength++;
    // Both length and text must agree, so "en" does not match the tag "en-US".
    if (TagLength == Length && MemCompare(Tag, Language, Length) == 0) return true;
    Tag += TagLength;
    if (*Tag == ';') Tag++;
  }
  return false;
}

}  // namespace

EFI_STATUS AddNameStringToTable(CONST CHAR8 *Language, CONST CHAR8 *SupportedLanguages,
                                IScsiNameTableEntry **Table, CONST CHAR16 *Name, BOOLEAN Iso639) {
  if (Language == nullptr || SupportedLanguages == nullptr || Table == nullptr || Name == nullptr ||
      Language[0] == 0 || Name[0] == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!LanguageSupported(Language, SupportedLanguages, Iso639)) return EFI_UNSUPPORTED;
  UINTN Count = 0;
  if (*Table != nullptr) {
    for (; (*Table)[Count].Language != nullptr; Count++) {
      // A language already in the table keeps its first name.
      if (AsciiCompare((*Table)[Count].Language, Language) == 0) return EFI_ALREADY_STARTED;
    }
  }
  // Room for the old entries, the new one and a closing entry that stays zero: two existing names
  // need four entries, the new one at index 2 and the end mark at index 3.
  zorn::PoolPtr<IScsiNameTableEntry[]> Grown(PoolAllocZeroed((Count + 2) * sizeof(IScsiNameTableEntry)));
  zorn::PoolPtr<CHAR8[]> LanguageCopy(PoolAllocateCopy(AsciiStrnLenS(Language, 256) + 1, Language));
  zorn::PoolPtr<CHAR16[]> NameCopy(
      PoolAllocateCopy((StrnLenS(Name, kIScsiMaxAsciiLength) + 1) * sizeof(CHAR16), Name));
  // All three allocations are checked before the caller's table is touched, so running out of
  // memory leaves it usable and the owners free what was obtained.
  if (Grown.get() == nullptr || LanguageCopy.get() == nullptr || NameCopy.get() == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Count != 0) MemCopy(Grown.get(), *Table, Count * sizeof(IScsiNameTableEntry));
  Grown[Count].Language = LanguageCopy.release();
  Grown[Count].Name = NameCopy.release();
  // Only the old array is freed. Its strings now belong to the grown table, into which their
  // pointers were copied.
  if (*Table != nullptr) PoolFree(*Table);
  *Table = Grown.release();
  return EFI_SUCCESS;
}

VOID FreeNameStringTable(IScsiNameTableEntry *Table) {
  if (Table == nullptr) return;
  // Relies on the closing entry with a null Language that AddNameStringToTable leaves, and frees
  // the array last because the loop reads from it.
  for (UINTN Index = 0; Table[Index].Language != nullptr; Index++) {
    PoolFree(Table[Index].Language);
    PoolFree(Table[Index].Name);
  }
  PoolFree(Table);
}

VOID PrintNoNetworkMessage() {
  // A size in bytes, enough for 321 CHAR16 characters with the NUL.
  constexpr UINTN kSize = 642;
  zorn::PoolPtr<CHAR16[]> Text(PoolAllocZeroed(kSize));
  if (Text.get() == nullptr || gST == nullptr || gST->ConOut == nullptr) return;
  WideFormat(Text.get(), kSize, u"\n  Error: Could not detect network connection.\n");
  gST->ConOut->OutputString(gST->ConOut, Text.get());
}

UINT32 IScsiPmBase() {
  return mPmBase;
}

EFI_STATUS IScsiLibraryStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ASSERT(ImageHandle != nullptr && SystemTable != nullptr);
  if (ImageHandle == nullptr || SystemTable == nullptr || SystemTable->BootServices == nullptr ||
      SystemTable->RuntimeServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The globals are set first because the steps below call through gBS. They stay set even if a
  // later step fails.
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;

  PCD_PROTOCOL *Pcd = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gPcdProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Pcd));
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  UINT16 HostBridge = Pcd->Get16(kHostBridgeToken);
  // The two known bridges keep the register in different places, so with any other ID there is
  // nowhere to read it from and start-up stops.
  if (HostBridge != kI440fxBridge && HostBridge != kQ35Bridge) {
    DEBUG(
        (DEBUG_ERROR, "%a: Unknown Host Bridge Device ID: 0x%04x\n", "AcpiTimerLibConstructor", HostBridge));
    ASSERT(FALSE);
    return EFI_UNSUPPORTED;
  }
  // The power-management base of the bridge's ACPI function (00:01.3 or 00:1F.0).
  if (HostBridge == kQ35Bridge) {
    // In memory-mapped configuration space each device takes 1 << 15 bytes, so device 31, function
    // 0, register 0x40 lies at 0xB0000000 + 0xF8000 + 0x40 = 0xB00F8040.
    mPmBase = MmioLoad32(kQ35ConfigBase + (31u << 15) + 0x40);
  } else {
    mPmBase = PciCfgRead32(PCI_LIB_ADDRESS(0, 1, 3, 0x40));
  }

  VOID *Interface = nullptr;
  Status = gBS->LocateProtocol(&gEfiDevicePathUtilitiesProtocolGuid, nullptr, &Interface);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  EFI_GUID *Required[] = {&gEfiHiiStringProtocolGuid, &gEfiHiiDatabaseProtocolGuid,
                          &gEfiHiiConfigRoutingProtocolGuid};
  // This tests for presence: Interface is overwritten in each round and no pointer is kept. One
  // missing protocol ends start-up with its error.
  for (EFI_GUID *Guid : Required) {
    Status = gBS->LocateProtocol(Guid, nullptr, &Interface);
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) return Status;
  }
  // The status of these two lookups is ignored, so start-up goes on without fonts or images.
  gBS->LocateProtocol(&gHiiFontGuid, nullptr, &Interface);
  gBS->LocateProtocol(&gHiiImageGuid, nullptr, &Interface);
  // An open with GET_PROTOCOL needs no matching close. Its status is the result of the whole
  // start-up.
  Status = gBS->OpenProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, &Interface, ImageHandle, nullptr,
                             EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  ASSERT_EFI_ERROR(Status);
  return Status;
}
