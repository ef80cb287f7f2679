// bcfg -opt: optional data for an option, from quoted text or a file, or a hot key
// (Key####) that starts a boot option.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "BcfgInternal.h"

namespace {

#pragma pack(push, 1)
// Carries out "-opt": an index into the order, then text whose form picks the action. Quoted text
// and the contents of a file named by a single word both go through ReplaceOptionalData, which
// rewrites the option variable behind its unchanged fixed part. Text with blanks is read as hot
// key fields, and WriteHotKey stores them in a new Key#### variable without touching the boot
// option. The index is a position in Operation->Order, so BcfgOptionalData checks it against the
// order's length before a helper uses it.
struct KeyOptionHeader {
  UINT32 KeyData;
  UINT32 BootOptionCrc;
  UINT16 BootOption;
};
// One key of the combination. Records follow the 10-byte header directly, in the order the keys
// were typed.
struct KeyRecord {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
#pragma pack(pop)
// Without packing, the UINT32 members would pad the header to 12 bytes, and both the stored size
// and the place of the first record would be wrong.
static_assert(sizeof(KeyOptionHeader) == 10 && sizeof(KeyRecord) == 4);

CONST CHAR16 *SkipBlanks(CONST CHAR16 *Text) {
  while (*Text == u' ') Text++;
  return Text;
}

// Reads a number field (decimal, or hexadecimal after "0x") that ends at a blank or the
// end of the text; it must fit Limit. Text moves past the field.
BOOLEAN ReadField(CONST CHAR16 **Text, UINT64 Limit, BOOLEAN NeedBlankAfter, UINT64 *Value) {
  // Works on local pointers, so a refused field leaves *Text where it was and the caller's message
  // can show the text from that field on.
  CONST CHAR16 *Start = SkipBlanks(*Text);
  CONST CHAR16 *End = Start;
  while (*End != 0 && *End != u' ') End++;
  // NeedBlankAfter makes a field that ends the text fail, which catches a missing next field
  // early.
  if (End == Start || (NeedBlankAfter && *End != u' ')) return FALSE;
  UINT64 Number = 0;
  // A number above Limit is refused rather than cut, so the callers' casts to UINT32 and UINT16
  // lose nothing.
  if (EFI_ERROR(ParseNumberText(Start, &Number, FALSE, TRUE)) || Number > Limit) return FALSE;
  *Value = Number;
  *Text = End;
  return TRUE;
}

SHELL_STATUS WriteHotKey(CONST BcfgOperation *Operation, UINTN OptionIndex, CONST CHAR16 *Rest) {
  // A hot key record names its target by boot option number alone, so a driver option cannot be
  // expressed in it.
  if (Operation->Target == BcfgTargetDriverOrder) {
    BcfgMessage(STR_BCFG_HOTKEY_BOOT_ONLY);
    return SHELL_INVALID_PARAMETER;
  }
  CONST CHAR16 *Cursor = Rest;
  UINT64 KeyData = 0;
  if (!ReadField(&Cursor, 0xFFFFFFFFu, TRUE, &KeyData)) {
    BcfgMessage(STR_BCFG_INVALID_ARG, SkipBlanks(Cursor));
    return SHELL_INVALID_PARAMETER;
  }
  // The top two bits of KeyData give the number of keys, 0 to 3. For 0x80000000 the shift gives 2,
  // so two records must follow and Size is 10 + 2 * 4 = 18.
  UINTN KeyCount = (UINTN)(KeyData >> 30) & 0x3;
  UINTN Size = sizeof(KeyOptionHeader) + KeyCount * sizeof(KeyRecord);
  UINT8 *Option = (UINT8 *)PoolAllocZeroed(Size);
  if (Option == nullptr) {
    BcfgMessage(STR_BCFG_NO_MEMORY);
    return SHELL_OUT_OF_RESOURCES;
  }
  KeyRecord *Keys = (KeyRecord *)(Option + sizeof(KeyOptionHeader));
  for (UINTN Index = 0; Index < KeyCount; Index++) {
    UINT64 ScanCode = 0, Char = 0;
    // Each key is a scan code and then a character. Only the character may end the text:
    // "0x40000000 0 0x41" gives one key with ScanCode 0 and UnicodeChar 0x41.
    if (!ReadField(&Cursor, 0xFFFF, TRUE, &ScanCode) || !ReadField(&Cursor, 0xFFFF, FALSE, &Char)) {
      BcfgMessage(STR_BCFG_INVALID_ARG, SkipBlanks(Cursor));
      PoolFree(Option);
      return SHELL_INVALID_PARAMETER;
    }
    Keys[Index].ScanCode = (UINT16)ScanCode;
    Keys[Index].UnicodeChar = (CHAR16)Char;
  }
  KeyOptionHeader *Header = (KeyOptionHeader *)Option;
  Header->KeyData = (UINT32)KeyData;
  // Turns the position into the option number: with an order of 3, 0, 5, index 2 stores 5.
  Header->BootOption = Operation->Order[OptionIndex];
  CHAR16 BootName[32];
  BcfgOptionName(Operation->Target, Header->BootOption, BootName);
  VOID *Boot = nullptr;
  UINTN BootSize = 0;
  UINT32 Crc = 0;
  // The CRC covers the whole option variable as stored now, so a later change to that option no
  // longer matches it. If the option cannot be read, the CRC stays 0 and the key is still written.
  if (!EFI_ERROR(ReadVariableAlloc(BootName, &gEfiGlobalVariableGuid, &Boot, &BootSize))) {
    if (EFI_ERROR(gBS->CalculateCrc32(Boot, BootSize, &Crc))) Crc = 0;
    PoolFree(Boot);
  }
  Header->BootOptionCrc = Crc;

  SHELL_STATUS Result = SHELL_INVALID_PARAMETER;
  BOOLEAN Written = FALSE;
  // Takes the lowest free Key number. The counter is wider than 16 bits, so it can pass 0xFFFF and
  // end the loop.
  for (UINTN Number = 0; Number <= 0xFFFF && !Written; Number++) {
    CHAR16 KeyName[16];
    WideFormat(KeyName, sizeof(KeyName), u"Key%04x", Number);
    UINTN Probe = 0;
    // With no buffer and size 0 an existing variable answers with an error too, so only
    // EFI_NOT_FOUND marks a free name.
    if (gRT->GetVariable(KeyName, &gEfiGlobalVariableGuid, nullptr, &Probe, nullptr) != EFI_NOT_FOUND)
      continue;
    // Set before the write: a failed write ends the search instead of trying the next number, and
    // the "no number" message is kept for a full range.
    Written = TRUE;
    if (EFI_ERROR(gRT->SetVariable(KeyName, &gEfiGlobalVariableGuid, LOAD_OPTION_VARIABLE_ATTRIBUTES, Size,
                                   Option)))
      BcfgMessage(STR_BCFG_SET_FAILED, KeyName);
    else
      Result = SHELL_SUCCESS;
  }
  if (!Written) BcfgMessage(STR_BCFG_NO_KEY_NUMBER);
  PoolFree(Option);
  return Result;
}

// The option's fixed part followed by Data replaces the option variable.
SHELL_STATUS ReplaceOptionalData(CONST BcfgOperation *Operation, UINTN OptionIndex, CONST VOID *Data,
                                 UINTN DataSize) {
  CHAR16 Name[32];
  BcfgOptionName(Operation->Target, Operation->Order[OptionIndex], Name);
  VOID *Stored = nullptr;
  UINTN StoredSize = 0;
  LoadOptionView View;
  SHELL_STATUS Result = SHELL_INVALID_PARAMETER;
  if (!EFI_ERROR(ReadVariableAlloc(Name, &gEfiGlobalVariableGuid, &Stored, &StoredSize)) &&
      LoadOptionParse(Stored, StoredSize, &View)) {
    // The fixed part is 4 attribute bytes, 2 length bytes, the description with its terminator and
    // the path list. A 6-byte description and a 20-byte list give 32; old optional data beyond
    // that is dropped.
    UINTN Fixed = 6 + View.DescriptionSize + View.FilePathListLength;
    UINT8 *Updated = (UINT8 *)PoolAllocZeroed(Fixed + DataSize);
    if (Updated != nullptr) {
      MemCopy(Updated, Stored, Fixed);
      // With DataSize 0 the option is written back without optional data.
      if (DataSize != 0) MemCopy(Updated + Fixed, Data, DataSize);
      if (!EFI_ERROR(gRT->SetVariable(Name, &gEfiGlobalVariableGuid, LOAD_OPTION_VARIABLE_ATTRIBUTES,
                                      Fixed + DataSize, Updated)))
        Result = SHELL_SUCCESS;
      PoolFree(Updated);
    }
  }
  if (Stored != nullptr) PoolFree(Stored);
  // One message serves a failed read, parse, allocation or write.
  if (Result != SHELL_SUCCESS) BcfgMessage(STR_BCFG_SET_FAILED, Name);
  return Result;
}

SHELL_STATUS DataFromFile(CONST BcfgOperation *Operation, UINTN OptionIndex, CONST CHAR16 *FileName) {
  SHELL_FILE_HANDLE File = nullptr;
  CHAR16 Name[32];
  BcfgOptionName(Operation->Target, Operation->Order[OptionIndex], Name);
  if (EFI_ERROR(OpenByPathName(FileName, &File, EFI_FILE_MODE_READ, 0))) {
    BcfgMessage(STR_BCFG_SET_FAILED, Name);
    return SHELL_INVALID_PARAMETER;
  }
  UINT64 FileSize = 0;
  SHELL_STATUS Result = SHELL_INVALID_PARAMETER;
  // The limit keeps the cast to UINTN below from cutting the size where UINTN has 32 bits.
  if (EFI_ERROR(FileSizeOf(File, &FileSize)) || FileSize > 0xFFFFFFFFu) {
    BcfgMessage(STR_BCFG_SET_FAILED, Name);
  } else {
    UINTN Size = (UINTN)FileSize;
    // An empty file still gets one byte, so a null pointer can only mean that memory ran out.
    UINT8 *Data = (UINT8 *)PoolAllocZeroed(Size != 0 ? Size : 1);
    if (Data == nullptr) {
      BcfgMessage(STR_BCFG_NO_MEMORY);
      Result = SHELL_OUT_OF_RESOURCES;
    } else {
      UINTN Read = Size;
      // Read returns the count actually read; a short read is refused, or the zeroed tail would be
      // stored as data.
      if (EFI_ERROR(ReadOpenFile(File, &Read, Data)) || Read != Size)
        BcfgMessage(STR_BCFG_SET_FAILED, Name);
      else
        Result = ReplaceOptionalData(Operation, OptionIndex, Data, Size);
      PoolFree(Data);
    }
  }
  CloseOpenFile(&File);
  return Result;
}

}  // namespace

SHELL_STATUS BcfgOptionalData(CONST BcfgOperation *Operation, UINTN OrderCount) {
  CONST CHAR16 *Text = SkipBlanks(Operation->OptData);
  UINT64 Index = 0;
  CONST CHAR16 *Blank = Text;
  while (*Blank != 0 && *Blank != u' ') Blank++;
  // The index must be followed by a blank, so an index alone is refused. The check against
  // OrderCount keeps later reads of Order in range.
  if (*Blank != u' ' || EFI_ERROR(ParseNumberText(Text, &Index, TRUE, TRUE)) || Index > 0xFFFF ||
      Index >= OrderCount) {
    BcfgMessage(STR_BCFG_INVALID_ARG, u"Option Index");
    return SHELL_INVALID_PARAMETER;
  }
  CONST CHAR16 *Rest = SkipBlanks(Blank + 1);
  UINTN OptionIndex = (UINTN)Index;
  if (*Rest == u'"') {
    CONST CHAR16 *Close = Rest + 1;
    while (*Close != 0 && *Close != u'"') Close++;
    // The closing quote must be the last character; text after it is refused, as is a missing
    // quote.
    if (*Close != u'"' || Close[1] != 0) {
      BcfgMessage(STR_BCFG_INVALID_ARG, Rest);
      return SHELL_INVALID_PARAMETER;
    }
    // Quoted text is stored as UCS-2 with its terminating null character.
    UINTN Characters = (UINTN)(Close - Rest - 1);
    // The zeroed extra character is the terminator: "abc" gives 3 characters and 8 bytes, and an
    // empty pair of quotes gives 2 bytes.
    CHAR16 *Data = (CHAR16 *)PoolAllocZeroed((Characters + 1) * sizeof(CHAR16));
    if (Data == nullptr) {
      BcfgMessage(STR_BCFG_ALLOC_FAILED);
      return SHELL_OUT_OF_RESOURCES;
    }
    MemCopy(Data, Rest + 1, Characters * sizeof(CHAR16));
    SHELL_STATUS Result =
        ReplaceOptionalData(Operation, OptionIndex, Data, (Characters + 1) * sizeof(CHAR16));
    PoolFree(Data);
    return Result;
  }
  BOOLEAN HasBlank = FALSE;
  // A blank decides between the two unquoted forms, so a file name containing one cannot be given
  // here.
  for (CONST CHAR16 *C = Rest; *C != 0; C++) HasBlank = HasBlank || *C == u' ';
  if (!HasBlank) {
    if (EFI_ERROR(PathExistsCheck(Rest))) {
      BcfgMessage(STR_BCFG_FILE_NOT_FOUND, Rest);
      return SHELL_INVALID_PARAMETER;
    }
    return DataFromFile(Operation, OptionIndex, Rest);
  }
  return WriteHotKey(Operation, OptionIndex, Rest);
}
