// The front page's banner: product name, processor and its speed, firmware version and
// memory size from the SMBIOS records, and the test-key warning.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DxePcdLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Smbios.h>

#include "FrontPageStrings.h"
#include "Sorvane.h"

namespace {

// The strings after the formatted part are looked at only this far: the interface gives
// no record size, and a record without its closing zero bytes must not be followed on.
constexpr UINTN kMaxStringArea = 0x10000;

// A field of Size bytes at Offset, present only inside the formatted part.
BOOLEAN FieldPresent(CONST EFI_SMBIOS_TABLE_HEADER *Record, UINTN Offset, UINTN Size) {
  // A field may end exactly at Length: the byte at offset 24 needs a Length of at least 25.
  // FieldAt makes no such check itself, so callers ask here first.
  return Offset + Size <= Record->Length;
}

// Size may be at most 8. The bytes are copied, not read through a cast pointer, because SMBIOS
// fields need not be aligned; on a little-endian machine they fill the low end of the zeroed
// value, so shorter fields come out zero-extended.
UINT64 FieldAt(CONST EFI_SMBIOS_TABLE_HEADER *Record, UINTN Offset, UINTN Size) {
  UINT64 Value = 0;
  MemCopy(&Value, reinterpret_cast<CONST UINT8 *>(Record) + Offset, Size);
  return Value;
}

// The Index-th string of the record as new pool text: empty for index 0; "Missing
// String" when the record has no such string or it is empty.
CHAR16 *SmbiosStringAt(CONST EFI_SMBIOS_TABLE_HEADER *Record, UINTN Index) {
  if (Index == 0) return static_cast<CHAR16 *>(PoolAllocZeroed(sizeof(CHAR16)));
  CONST UINT8 *Strings = reinterpret_cast<CONST UINT8 *>(Record) + Record->Length;
  UINTN At = 0;
  // Strings are numbered from 1 and packed one after another. With "AB", 0, "CD", 0, 0 and Index
  // 2, the first round measures 2 bytes and moves At to 3, and the second finds "CD"; Index 3
  // would meet the empty string at 6 and stop.
  for (UINTN Number = 1; At < kMaxStringArea; Number++) {
    UINTN Length = 0;
    while (At + Length < kMaxStringArea && Strings[At + Length] != 0) Length++;
    // Text that runs to the limit without a zero byte is not returned, even if it is the wanted
    // one; the result is then the "Missing String" text.
    if (At + Length >= kMaxStringArea) break;
    if (Length == 0) break;  // the area's end: no more strings
    if (Number == Index) {
      // The extra zeroed character is the terminator. On a failed allocation the result is null,
      // which PassThrough later treats as "no replacement".
      CHAR16 *Text = static_cast<CHAR16 *>(PoolAllocZeroed((Length + 1) * sizeof(CHAR16)));
      if (Text != nullptr) {
        for (UINTN Char = 0; Char < Length; Char++) Text[Char] = Strings[At + Char];
      }
      return Text;
    }
    At += Length + 1;
  }
  return HiiStringFetch(gSorvaneStrings, STR_MISSING_STRING, nullptr);
}

// A string of the front page through the hook, written back.
VOID PassThrough(EFI_STRING_ID Id, UINTN Line, BOOLEAN Left, CHAR16 *Replacement) {
  // Replacement belongs to this function from here on. With null, the text now stored under Id is
  // fetched, so the hook gets a string of its own to change in either case.
  CHAR16 *Text = Replacement != nullptr ? Replacement : HiiStringFetch(gFrontPage.HiiHandle, Id, nullptr);
  // The hook may free Text and put another string in its place, so only the pointer it leaves
  // behind is stored and freed below.
  FrontPageBannerHook(Line, Left, &Text);
  if (Text != nullptr) HiiStringStore(gFrontPage.HiiHandle, Id, Text);
  PoolFree(Text);
}

// What one walk over the records found. A null string means nothing was found, and the banner then
// keeps the text it already has; the others are pool text that PassThrough frees.
struct SmbiosBanner {
  CHAR16 *Product = nullptr;
  CHAR16 *Processor = nullptr;
  CHAR16 *Speed = nullptr;
  CHAR16 *Firmware = nullptr;
  UINT32 MemoryMiB = 0;
};

// Walks all records once. Product, firmware and processor come from the first usable record, while
// the memory of every type 19 record is added up.
VOID ReadSmbios(EFI_SMBIOS_PROTOCOL *Smbios, SmbiosBanner &B) {
  // This handle value asks GetNext for the first record; each call then moves Handle on to the
  // record it returned.
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER *Record = nullptr;
  BOOLEAN ProcessorSeen = FALSE;
  while (!EFI_ERROR(Smbios->GetNext(Smbios, &Handle, nullptr, &Record, nullptr)) && Record != nullptr) {
    // With a Length below the header's own size, the string area would be taken to start inside
    // the header.
    if (Record->Length < sizeof(EFI_SMBIOS_TABLE_HEADER)) continue;
    switch (Record->Type) {
      case 0:
        if (B.Firmware == nullptr && FieldPresent(Record, 5, 1))
          B.Firmware = SmbiosStringAt(Record, (UINTN)FieldAt(Record, 5, 1));
        break;
      case 1:
        if (B.Product == nullptr && FieldPresent(Record, 5, 1))
          B.Product = SmbiosStringAt(Record, (UINTN)FieldAt(Record, 5, 1));
        break;
      case 4: {
        // Bit 6 of the status byte tells that the socket is populated. An empty socket is passed
        // over without setting ProcessorSeen, so a processor in a later socket is still shown.
        if (ProcessorSeen || !FieldPresent(Record, 24, 1) || (FieldAt(Record, 24, 1) & 0x40) == 0) break;
        // Set before the other fields are read: if this record lacks a name or speed, they are not
        // filled from a second processor, and the two strings never describe different ones.
        ProcessorSeen = TRUE;
        if (FieldPresent(Record, 16, 1)) B.Processor = SmbiosStringAt(Record, (UINTN)FieldAt(Record, 16, 1));
        if (FieldPresent(Record, 22, 2)) {
          // The speed is in MHz and is cut, not rounded: 2450 gives "2.45 GHz" and 3899 gives
          // "3.89 GHz". The largest 16-bit value, 65535, gives "65.53 GHz", well within 16
          // characters.
          UINT32 MHz = (UINT32)FieldAt(Record, 22, 2);
          B.Speed = static_cast<CHAR16 *>(PoolAllocZeroed(16 * sizeof(CHAR16)));
          if (B.Speed != nullptr)
            WideFormat(B.Speed, 16 * sizeof(CHAR16), u"%d.%02d GHz", MHz / 1000, (MHz % 1000) / 10);
        }
        break;
      }
      case 19: {
        if (!FieldPresent(Record, 4, 4)) break;
        // The 32-bit addresses count KiB. They are held in 64 bits so that End + 1 cannot wrap to
        // 0 when End is 0xFFFFFFFF.
        UINT64 Start = FieldAt(Record, 4, 4);
        UINT64 MiB = 0;
        // This start value says that the range is given by the 64-bit fields instead, which count
        // bytes; hence the shift by 20 there and by 10 below.
        if (Start == 0xFFFFFFFFu) {
          if (!FieldPresent(Record, 15, 8) || !FieldPresent(Record, 23, 8)) break;
          UINT64 ExtendedStart = FieldAt(Record, 15, 8);
          UINT64 ExtendedEnd = FieldAt(Record, 23, 8);
          if (ExtendedEnd < ExtendedStart) break;
          MiB = (ExtendedEnd + 1 - ExtendedStart) >> 20;
        } else {
          if (!FieldPresent(Record, 8, 4)) break;
          UINT64 End = FieldAt(Record, 8, 4);
          if (End < Start) break;
          // The end address is inclusive, hence the + 1: Start 0 and End 0x3FFFFF make 0x400000
          // KiB, which is 4096 MiB.
          MiB = (End + 1 - Start) >> 10;
        }
        B.MemoryMiB += (UINT32)MiB;
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

VOID FrontPageBannerHook(UINTN Line, BOOLEAN Left, CHAR16 **String) {
  if (Line != 5 || !Left || String == nullptr) return;
  if (!PcdTokenGetBool(PCD_TOKEN_TEST_KEY_USED)) return;
  // Fetched before the old text is freed, so that a failed fetch leaves the caller's string as it
  // was.
  CHAR16 *Warning = HiiStringFetch(gFrontPage.HiiHandle, STR_TEST_KEY_WARNING, nullptr);
  if (Warning == nullptr) return;
  PoolFree(*String);
  *String = Warning;
}

VOID FrontPageUpdateBanners(VOID) {
  PassThrough(STR_BANNER_LINE4_LEFT, 4, TRUE, nullptr);
  PassThrough(STR_BANNER_LINE4_RIGHT, 4, FALSE, nullptr);
  PassThrough(STR_BANNER_LINE5_LEFT, 5, TRUE, nullptr);
  PassThrough(STR_BANNER_LINE5_RIGHT, 5, FALSE, nullptr);
  EFI_SMBIOS_PROTOCOL *Smbios = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiSmbiosProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Smbios))) ||
      Smbios == nullptr) {
    // Without SMBIOS the first three lines keep their stored texts but still pass the hook.
    PassThrough(STR_BANNER_PRODUCT, 1, TRUE, nullptr);
    PassThrough(STR_BANNER_PROCESSOR, 2, TRUE, nullptr);
    PassThrough(STR_BANNER_SPEED, 2, FALSE, nullptr);
    PassThrough(STR_BANNER_FIRMWARE, 3, TRUE, nullptr);
    PassThrough(STR_BANNER_MEMORY, 3, FALSE, nullptr);
    return;
  }
  SmbiosBanner B;
  ReadSmbios(Smbios, B);
  // Room for ten digits, " MB RAM" and the terminator. Unlike the other fields, memory has no "not
  // found" state: without a usable type 19 record the line reads "0 MB RAM".
  CHAR16 *Memory = static_cast<CHAR16 *>(PoolAllocZeroed(18 * sizeof(CHAR16)));
  if (Memory != nullptr) WideFormat(Memory, 18 * sizeof(CHAR16), u"%d MB RAM", B.MemoryMiB);
  PassThrough(STR_BANNER_FIRMWARE, 3, TRUE, B.Firmware);
  PassThrough(STR_BANNER_PRODUCT, 1, TRUE, B.Product);
  PassThrough(STR_BANNER_PROCESSOR, 2, TRUE, B.Processor);
  PassThrough(STR_BANNER_SPEED, 2, FALSE, B.Speed);
  PassThrough(STR_BANNER_MEMORY, 3, FALSE, Memory);
}
