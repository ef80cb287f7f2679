// Load options in their stored form and as records.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/LoadOptionLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

// Converts load options between the packed bytes of a UEFI variable and LoadOptionRecord
// structures. Reading runs from the variable name to a type and number, then to the raw bytes,
// which LoadOptionParse checks and exposes as a view pointing into them; the record gets its own
// pool copies, so the raw buffer can be freed. Writing goes the other way: the record is packed
// into one new buffer, stored under a name built from its type and number, and the buffer is
// released. A filled record owns its buffers until LoadOptionRecordFree.
constexpr UINTN kFixedHeaderSize = 6;  // UINT32 Attributes, UINT16 FilePathListLength
constexpr UINTN kNodeHeaderSize = 4;

// Indexed by option type, so the order must follow the LoadOptionType values. No prefix begins
// another, so a name matches at most one.
CONST CHAR16 *const kPrefixes[LoadOptionTypeMax] = {u"Driver", u"SysPrep", u"Boot", u"PlatformRecovery"};

UINT16 ReadUint16(CONST UINT8 *Bytes) {
  // Low byte first, read bytewise so that Bytes needs no alignment: 04 01 gives 0x0104.
  return (UINT16)(Bytes[0] | (Bytes[1] << 8));
}

UINT32 ReadUint32(CONST UINT8 *Bytes) {
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}

// TRUE when the nodes from Path, up to and including the end-of-path node, fit in
// Length bytes and each has at least a node header's length.
BOOLEAN PathFits(CONST UINT8 *Path, UINTN Length) {
  UINTN Offset = 0;
  while (Offset + kNodeHeaderSize <= Length) {
    UINTN NodeSize = ReadUint16(Path + Offset + 2);
    // The minimum size guarantees that Offset advances, so a zero length cannot loop forever.
    // Length - Offset cannot wrap because the loop condition keeps Offset below Length.
    if (NodeSize < kNodeHeaderSize || NodeSize > Length - Offset) return FALSE;
    if (Path[Offset] == END_DEVICE_PATH_TYPE && Path[Offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return TRUE;
    Offset += NodeSize;
  }
  return FALSE;
}

INTN OptionNameDigit(CHAR16 Char) {
  if (Char >= u'0' && Char <= u'9') return Char - u'0';
  if (Char >= u'a' && Char <= u'f') return Char - u'a' + 10;
  if (Char >= u'A' && Char <= u'F') return Char - u'A' + 10;
  return -1;
}

}  // namespace

extern "C" BOOLEAN EFIAPI LoadOptionParse(CONST VOID *Data, UINTN Size, LoadOptionView *View) {
  // Data and Size come from storage, so nothing is read before this check.
  if (Data == nullptr || Size <= kFixedHeaderSize) return FALSE;
  CONST UINT8 *Bytes = (CONST UINT8 *)Data;
  UINTN DescriptionSize = 0;
  BOOLEAN Terminated = FALSE;
  // Counts the description in bytes, terminator included. Stepping by two means an odd last byte
  // is never read as half a character.
  for (UINTN Offset = kFixedHeaderSize; Offset + 2 <= Size; Offset += 2) {
    DescriptionSize += 2;
    if (ReadUint16(Bytes + Offset) == 0) {
      Terminated = TRUE;
      break;
    }
  }
  if (!Terminated) return FALSE;
  UINT16 PathLength = ReadUint16(Bytes + 4);
  if (PathLength == 0) return FALSE;
  UINTN PathOffset = kFixedHeaderSize + DescriptionSize;
  // The terminator was found inside Size, so the subtraction cannot wrap. Smallest accepted
  // option: 12 bytes, with an empty description (2 bytes), PathOffset 8 and a 4-byte end node; 12
  // - 8 leaves exactly 4.
  if (PathLength > Size - PathOffset) return FALSE;
  if (!PathFits(Bytes + PathOffset, PathLength)) return FALSE;
  // A null View makes the call a pure check. The view is filled only after every check has passed,
  // and its pointers are valid only as long as Data is.
  if (View != nullptr) {
    View->Attributes = ReadUint32(Bytes);
    View->FilePathListLength = PathLength;
    View->Description = (CONST CHAR16 *)(Bytes + kFixedHeaderSize);
    View->DescriptionSize = DescriptionSize;
    View->FilePath = (CONST EFI_DEVICE_PATH_PROTOCOL *)(Bytes + PathOffset);
    UINTN OptionalOffset = PathOffset + PathLength;
    View->OptionalDataSize = Size - OptionalOffset;
    View->OptionalData = View->OptionalDataSize != 0 ? Bytes + OptionalOffset : nullptr;
  }
  return TRUE;
}

extern "C" CONST CHAR16 *EFIAPI LoadOptionPrefix(UINT32 OptionType) {
  return OptionType < LoadOptionTypeMax ? kPrefixes[OptionType] : nullptr;
}

extern "C" EFI_STATUS EFIAPI LoadOptionVariableName(UINT32 OptionType, UINTN OptionNumber, CHAR16 *Name,
                                                    UINTN NameSize) {
  CONST CHAR16 *Prefix = LoadOptionPrefix(OptionType);
  if (Prefix == nullptr || OptionNumber > 0xFFFF || Name == nullptr) return EFI_INVALID_PARAMETER;
  // StrSize already counts the terminator, so only the four digits are added: "Boot" needs 10 + 8
  // = 18 bytes.
  if (NameSize < StrSize(Prefix) + 4 * sizeof(CHAR16)) return EFI_BUFFER_TOO_SMALL;
  WideFormat(Name, NameSize, u"%s%04x", Prefix, OptionNumber);
  return EFI_SUCCESS;
}

extern "C" BOOLEAN EFIAPI LoadOptionNameParse(CONST CHAR16 *Name, UINT32 *OptionType, UINTN *OptionNumber) {
  if (Name == nullptr) return FALSE;
  for (UINT32 Type = 0; Type < LoadOptionTypeMax; Type++) {
    UINTN PrefixLength = StrLen(kPrefixes[Type]);
    // The limit is one past the wanted length, so a long name is not scanned to its end yet still
    // differs. For "Boot" the wanted length is 8; "BootOrder" measures 9 and is skipped.
    if (StrnLenS(Name, PrefixLength + 5) != PrefixLength + 4) continue;
    if (MemCompare(Name, kPrefixes[Type], PrefixLength * sizeof(CHAR16)) != 0) continue;
    UINTN Number = 0;
    for (UINTN Index = 0; Index < 4; Index++) {
      INTN Digit = OptionNameDigit(Name[PrefixLength + Index]);
      if (Digit < 0) return FALSE;
      // Each digit shifts the earlier ones up by four bits: "001A" goes 0, 0, 1, 26. Four digits
      // cannot exceed 0xFFFF.
      Number = Number * 16 + (UINTN)Digit;
    }
    if (OptionType != nullptr) *OptionType = Type;
    if (OptionNumber != nullptr) *OptionNumber = Number;
    return TRUE;
  }
  return FALSE;
}

extern "C" EFI_STATUS EFIAPI LoadOptionRecordFromVariable(CONST CHAR16 *Name, LoadOptionRecord *Record) {
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  // Clearing first leaves an empty record on every later failure. Buffers the record already held
  // are not freed here, so the caller must release them beforehand.
  MemClear(Record, sizeof(*Record));
  UINT32 Type = 0;
  UINTN Number = 0;
  if (!LoadOptionNameParse(Name, &Type, &Number)) return EFI_INVALID_PARAMETER;
  VOID *Data = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadVariableAlloc(Name, &gEfiGlobalVariableGuid, &Data, &Size);
  if (EFI_ERROR(Status)) return Status;
  LoadOptionView View;
  if (!LoadOptionParse(Data, Size, &View)) {
    PoolFree(Data);
    return EFI_VOLUME_CORRUPTED;
  }
  Record->OptionNumber = Number;
  Record->OptionType = Type;
  Record->Attributes = View.Attributes;
  Record->VendorGuid = gEfiGlobalVariableGuid;
  // The view points into Data, so each part is copied before Data is freed.
  Record->Description = (CHAR16 *)PoolAllocateCopy(View.DescriptionSize, View.Description);
  Record->FilePath = (EFI_DEVICE_PATH_PROTOCOL *)PoolAllocateCopy(View.FilePathListLength, View.FilePath);
  if (View.OptionalDataSize != 0) {
    Record->OptionalData = (UINT8 *)PoolAllocateCopy(View.OptionalDataSize, View.OptionalData);
    Record->OptionalDataSize = (UINT32)View.OptionalDataSize;
  }
  PoolFree(Data);
  // The copies are checked together; LoadOptionRecordFree skips null pointers, so it can undo a
  // partial set.
  if (Record->Description == nullptr || Record->FilePath == nullptr ||
      (Record->OptionalDataSize != 0 && Record->OptionalData == nullptr)) {
    LoadOptionRecordFree(Record);
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI LoadOptionRecordSerialize(CONST LoadOptionRecord *Record, VOID **Data,
                                                       UINTN *Size) {
  if (Record == nullptr || Data == nullptr || Size == nullptr || Record->FilePath == nullptr)
    return EFI_INVALID_PARAMETER;
  UINTN PathSize = DevicePathByteSize(Record->FilePath);
  // The stored path length is a 16-bit field, so a longer path cannot be represented.
  if (PathSize == 0 || PathSize > 0xFFFF) return EFI_INVALID_PARAMETER;
  CONST CHAR16 *Description = Record->Description != nullptr ? Record->Description : u"";
  UINTN DescriptionSize = StrSize(Description);
  UINTN Total = kFixedHeaderSize + DescriptionSize + PathSize + Record->OptionalDataSize;
  UINT8 *Bytes = (UINT8 *)PoolAllocZeroed(Total);
  if (Bytes == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN Index = 0; Index < 4; Index++) Bytes[Index] = (UINT8)(Record->Attributes >> (8 * Index));
  Bytes[4] = (UINT8)PathSize;
  Bytes[5] = (UINT8)(PathSize >> 8);
  MemCopy(Bytes + kFixedHeaderSize, Description, DescriptionSize);
  MemCopy(Bytes + kFixedHeaderSize + DescriptionSize, Record->FilePath, PathSize);
  // With a size but no data pointer, the zeroed allocation leaves that many zero bytes in place.
  if (Record->OptionalDataSize != 0 && Record->OptionalData != nullptr)
    MemCopy(Bytes + kFixedHeaderSize + DescriptionSize + PathSize, Record->OptionalData,
            Record->OptionalDataSize);
  *Data = Bytes;
  *Size = Total;
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI LoadOptionRecordWrite(CONST LoadOptionRecord *Record) {
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  // The longest name, "PlatformRecovery" plus four digits and the terminator, takes 21 characters.
  CHAR16 Name[32];
  EFI_STATUS Status = LoadOptionVariableName(Record->OptionType, Record->OptionNumber, Name, sizeof(Name));
  if (EFI_ERROR(Status)) return Status;
  VOID *Data = nullptr;
  UINTN Size = 0;
  Status = LoadOptionRecordSerialize(Record, &Data, &Size);
  if (EFI_ERROR(Status)) return Status;
  // Platform-recovery options are volatile: the firmware rebuilds them at each start.
  UINT32 Attributes = Record->OptionType == LoadOptionTypePlatformRecovery ? LOAD_OPTION_RECOVERY_ATTRIBUTES
                                                                           : LOAD_OPTION_VARIABLE_ATTRIBUTES;
  Status = gRT->SetVariable(Name, &gEfiGlobalVariableGuid, Attributes, Size, Data);
  PoolFree(Data);
  return Status;
}

// Frees the buffers but not the record itself. The final clear nulls the pointers, so a second
// call frees nothing.
extern "C" VOID EFIAPI LoadOptionRecordFree(LoadOptionRecord *Record) {
  if (Record == nullptr) return;
  if (Record->Description != nullptr) PoolFree(Record->Description);
  if (Record->FilePath != nullptr) PoolFree(Record->FilePath);
  if (Record->OptionalData != nullptr) PoolFree(Record->OptionalData);
  if (Record->ExitData != nullptr) PoolFree(Record->ExitData);
  MemClear(Record, sizeof(*Record));
}
