// Routines the protocol dumps share: memory type names, hexadecimal dumps and the
// debug file name recorded in a PE32, PE32+ or TE image.
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

#include "HandleParsingInternal.h"
#include "ParsingSupport.h"

namespace {

// Turns raw values and image bytes into text for the protocol dumps. Type names and hex dumps come
// back as strings of their own, while the debug file name is a pointer into the image and must not
// be freed. Image parsing checks its offsets through ImageView, so a damaged header makes a read
// fail, provided the caller's ImageSize is right. This table is indexed by the numeric memory
// type, so its order is fixed; the null entry leaves index 14 without a name.
CONST CHAR16 *CONST mMemoryTypeNames[] = {u"EfiReservedMemoryType",
                                          u"EfiLoaderCode",
                                          u"EfiLoaderData",
                                          u"EfiBootServicesCode",
                                          u"EfiBootServicesData",
                                          u"EfiRuntimeServicesCode",
                                          u"EfiRuntimeServicesData",
                                          u"EfiConventionalMemory",
                                          u"EfiUnusableMemory",
                                          u"EfiACPIReclaimMemory",
                                          u"EfiACPIMemoryNVS",
                                          u"EfiMemoryMappedIO",
                                          u"EfiMemoryMappedIOPortSpace",
                                          u"EfiPalCode",
                                          nullptr,
                                          u"EfiMaxMemoryType"};

// Reads of an image in memory, each checked against the image's size.
struct ImageView {
  CONST UINT8 *Base;
  UINT64 Size;
  // Compares Length with the room left instead of adding it to Offset, so a huge value cannot
  // wrap. With Size 100, Offset 98 and Length 4, 4 exceeds the remaining 2 and the read is
  // refused. The TE adjustment can produce negative offsets, which are rejected first.
  BOOLEAN Fits(INT64 Offset, UINT64 Length) const {
    return Offset >= 0 && static_cast<UINT64>(Offset) <= Size && Length <= Size - static_cast<UINT64>(Offset);
  }
  BOOLEAN U16(INT64 Offset, UINT16 *Value) const {
    if (!Fits(Offset, 2)) return FALSE;
    // Copied as bytes because the offset may be unaligned.
    MemCopy(Value, Base + Offset, 2);
    return TRUE;
  }
  BOOLEAN U32(INT64 Offset, UINT32 *Value) const {
    if (!Fits(Offset, 4)) return FALSE;
    MemCopy(Value, Base + Offset, 4);
    return TRUE;
  }
};

}  // namespace

extern "C" {

CHAR16 *EFIAPI MemoryTypeName(UINT32 Type) {
  if (Type >= ARRAY_SIZE(mMemoryTypeNames) || mMemoryTypeNames[Type] == nullptr) return nullptr;
  return hp::TextCopy(mMemoryTypeNames[Type]);
}

// Takes over Text: each pass builds a longer string and frees the previous one, so the caller must
// use only the returned pointer. If an append fails, the text so far is already freed and null is
// returned. With no data, Text comes back unchanged.
CHAR16 *EFIAPI HexDumpText(CHAR16 *Text, UINTN DataSize, CONST VOID *Data) {
  if (DataSize == 0 || Data == nullptr) return Text;
  CONST UINT8 *Bytes = static_cast<CONST UINT8 *>(Data);
  CHAR16 *Result = Text;
  for (UINTN Offset = 0; Offset < DataSize; Offset += 16) {
    UINTN LineSize = DataSize - Offset < 16 ? DataSize - Offset : 16;
    // Three characters for each of 16 bytes plus the terminator make 49. A 20-byte dump ends with
    // a line of 4 bytes, whose 12 characters the format pads to 48 so the text column lines up.
    CHAR8 Hex[49];
    CHAR8 Chars[17];
    UINTN H = 0;
    for (UINTN I = 0; I < LineSize; I++) {
      UINT8 Byte = Bytes[Offset + I];
      Hex[H++] = "0123456789ABCDEF"[Byte >> 4];
      Hex[H++] = "0123456789ABCDEF"[Byte & 0xF];
      Hex[H++] = I == 7 ? '-' : ' ';
      Chars[I] = (Byte >= 0x20 && Byte <= 0x7A) ? static_cast<CHAR8>(Byte) : '.';
    }
    Hex[H] = 0;
    Chars[LineSize] = 0;
    CHAR16 *Next = hp::AppendFormat(Result, u"%*a%08X: %-48a *%a*\r\n", static_cast<UINTN>(4), "",
                                    static_cast<UINT32>(Offset), Hex, Chars);
    if (Result != nullptr) PoolFree(Result);
    Result = Next;
    if (Result == nullptr) return nullptr;
  }
  return Result;
}

CONST CHAR8 *EFIAPI ImageDebugFileName(CONST VOID *ImageBase, UINT64 ImageSize) {
  if (ImageBase == nullptr || ImageSize == 0) return nullptr;
  ImageView Image{static_cast<CONST UINT8 *>(ImageBase), ImageSize};

  // Stays 0 when there is no DOS header and the image begins directly with its TE or PE header.
  INT64 Header = 0;
  UINT16 Signature16 = 0;
  if (Image.U16(0, &Signature16) && Signature16 == 0x5A4D) {
    UINT16 NewHeader = 0;
    if (!Image.U16(0x3C, &NewHeader)) return nullptr;
    Header = NewHeader;
  }

  INT64 Adjustment = 0;
  UINT32 DirectoryRva = 0;
  UINT32 DirectorySize = 0;
  UINT32 Signature32 = 0;
  if (Image.U16(Header, &Signature16) && Signature16 == 0x5A56) {
    UINT16 Stripped = 0;
    if (!Image.U16(Header + 6, &Stripped) || !Image.U32(Header + 0x20, &DirectoryRva) ||
        !Image.U32(Header + 0x24, &DirectorySize)) {
      return nullptr;
    }
    if (DirectoryRva == 0) return nullptr;
    // TE addresses still count the header bytes that were stripped. With Header 0, 512 bytes
    // stripped and address 4096, the adjustment is -472 and the directory is at 3624.
    Adjustment = Header + 40 - static_cast<INT64>(Stripped);
  } else if (Image.U32(Header, &Signature32) && Signature32 == 0x4550) {
    UINT16 Machine = 0;
    UINT16 Magic = 0;
    if (!Image.U16(Header + 4, &Machine) || !Image.U16(Header + 0x18, &Magic)) return nullptr;
    BOOLEAN Pe32;
    // Machine 0x014C is read as PE32 whatever the magic says; 0x0200 and 0x8664 are accepted only
    // with magic 0x20B.
    if (Machine == 0x014C) {
      Pe32 = TRUE;
    } else if (Machine != 0x0200 && Machine != 0x8664 && Magic == 0x10B) {
      Pe32 = TRUE;
    } else if (Magic == 0x20B) {
      Pe32 = FALSE;
    } else {
      return nullptr;
    }
    UINT32 DirectoryCount = 0;
    // The debug directory is entry 6, so more than six must exist. PE32 entries start at 0x78, and
    // 0x78 + 6 * 8 gives 0xA8; in PE32+ they lie 16 bytes further on.
    if (!Image.U32(Header + (Pe32 ? 0x74 : 0x84), &DirectoryCount) || DirectoryCount <= 6) return nullptr;
    INT64 Entry = Header + (Pe32 ? 0xA8 : 0xB8);
    if (!Image.U32(Entry, &DirectoryRva) || !Image.U32(Entry + 4, &DirectorySize)) return nullptr;
  } else {
    return nullptr;
  }

  INT64 Directory = static_cast<INT64>(DirectoryRva) + Adjustment;
  // Reads whole 28-byte entries only: a size of 60 covers offsets 0 and 28 and ignores the last 4
  // bytes.
  for (UINT32 Offset = 0; Offset < DirectorySize && DirectorySize - Offset >= 28; Offset += 28) {
    UINT32 Type = 0;
    UINT32 SizeOfData = 0;
    UINT32 DataRva = 0;
    if (!Image.U32(Directory + Offset + 12, &Type) || !Image.U32(Directory + Offset + 16, &SizeOfData) ||
        !Image.U32(Directory + Offset + 20, &DataRva)) {
      return nullptr;
    }
    if (Type != 2 || SizeOfData == 0) continue;
    INT64 Record = static_cast<INT64>(DataRva) + Adjustment;
    UINT32 Signature = 0;
    // An unreadable record skips just this entry, whereas an unreadable directory entry above ends
    // the search.
    if (!Image.U32(Record, &Signature)) continue;
    INT64 NameOffset;
    if (Signature == SIGNATURE_32('N', 'B', '1', '0')) {
      NameOffset = Record + 16;
    } else if (Signature == SIGNATURE_32('R', 'S', 'D', 'S')) {
      NameOffset = Record + 24;
    } else if (Signature == SIGNATURE_32('M', 'T', 'O', 'C')) {
      NameOffset = Record + 20;
    } else {
      continue;
    }
    // The name must end inside the image.
    for (INT64 P = NameOffset; Image.Fits(P, 1); P++) {
      if (Image.Base[P] == 0) return reinterpret_cast<CONST CHAR8 *>(Image.Base + NameOffset);
    }
    return nullptr;
  }
  return nullptr;
}

}  // extern "C"
