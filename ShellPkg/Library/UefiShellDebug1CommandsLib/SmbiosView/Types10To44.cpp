// The printers of SMBIOS structure types 10 to 44, with the walk of the system event
// log that a type 15 structure describes.
#include <Library/UefiLib.h>

#include "SmbiosPrinters.h"
#include "ValueTables.h"

namespace {

// Prints a message without values; where a message needs values, the printers call PrintHiiMessage
// themselves.
VOID Msg(EFI_STRING_ID Id) {
  PrintHiiMessage(-1, -1, nullptr, Id, mDebug1HiiHandle);
}

// Builds the value from single bytes, low byte first, so P need not be aligned: 34 12 gives
// 0x1234. It has no bounds check, unlike the SmbiosStructure accessors, so the caller must know
// that two bytes are readable.
UINT16 Get16(CONST UINT8 *P) {
  return (UINT16)(P[0] | P[1] << 8);
}
// Joins two words, low word first. The caller must have checked four bytes.
UINT32 Get32(CONST UINT8 *P) {
  return (UINT32)Get16(P) | (UINT32)Get16(P + 2) << 16;
}

// Bit 7 is the enabled flag and the low seven bits are the type, so 0x83 is an enabled device of
// type 3. The printers of types 10 and 41 both use this encoding.
VOID ShowOnboardDevice(UINT8 TypeByte) {
  PrintToConsole((TypeByte & 0x80) != 0 ? u"Device Enabled\n" : u"Device Disabled\n");
  ShowValue(STR_SMB_465, kOnboardDeviceTypeTable, TypeByte & 0x7F);
}

VOID PrintType10(CONST FieldPrinter &P) {
  CONST SmbiosStructure &S = P.S;
  // There is no count field, so the count comes from the Length: after the 4-byte header each
  // device takes two bytes, and a Length of 8 means 2 devices. The guard covers a structure too
  // short for one device and keeps a very small Length from turning negative and then into a huge
  // UINTN.
  UINTN Devices = S.Length < 6 ? 0 : (S.Length - 4) / 2;
  for (UINTN Device = 0; Device < Devices; Device++) {
    ShowOnboardDevice(S.Byte(0x04 + 2 * Device));
    Msg(STR_SMB_161);
    // The second byte of the pair is a string number, not text, and String looks it up in the set
    // after the formatted area.
    PrintToConsole(u"%a\n", S.String(S.Byte(0x05 + 2 * Device)));
  }
}

VOID PrintStringList(CONST FieldPrinter &P) {
  P.Dec8("StringCount", 0x04);
  UINTN Count = P.S.Byte(0x04);
  // Strings are numbered from 1. Number is wider than the UINT8 count, so the loop also ends for a
  // count of 255, where a UINT8 counter would wrap to 0.
  for (UINTN Number = 1; Number <= Count; Number++) PrintToConsole(u"%a\n", P.S.String((UINT8)Number));
}

VOID PrintType13(CONST FieldPrinter &P) {
  P.Dec8("InstallableLanguages", 0x04);
  P.Dec8("Flags", 0x05);
  // The 15 reserved bytes run from 0x06 to 0x14, which places the current language at 0x15.
  P.Dump("Reserved", 0x06, 15);
  P.String("CurrentLanguages", 0x15);
}

VOID PrintType14(CONST FieldPrinter &P) {
  CONST SmbiosStructure &S = P.S;
  P.String("GroupName", 0x04);
  // Items are three bytes each, a type byte and a handle word, after a 5-byte start. A Length of
  // 11 gives 2 items; below 8 there is no room for one.
  UINTN Items = S.Length < 8 ? 0 : (S.Length - 5) / 3;
  for (UINTN Item = 1; Item <= Items; Item++) {
    UINTN At = 0x05 + 3 * (Item - 1);
    PrintToConsole(u"ItemType %d: %d\n", Item, S.Byte(At));
    PrintToConsole(u"ItemHandle %d: %d\n", Item, S.Word(At + 1));
  }
}

// Type 15: a memory-mapped event log's header and records.
VOID PrintLogHeaderType1(CONST UINT8 *H) {
  // H is read up to H[15] without a check, so the caller must supply 16 readable bytes.
  // PrintType15 counts them in Needed before it calls this. H[11] is not printed.
  Msg(STR_SMB_100);
  PrintHiiMessage(-1, -1, nullptr, STR_SMB_101, mDebug1HiiHandle, H[0], H[1], H[2], H[3], H[4]);
  PrintHiiMessage(-1, -1, nullptr, STR_SMB_102, mDebug1HiiHandle, H[5]);
  PrintHiiMessage(-1, -1, nullptr, STR_SMB_103, mDebug1HiiHandle, H[6]);
  PrintHiiMessage(-1, -1, nullptr, STR_SMB_104, mDebug1HiiHandle, H[7]);
  PrintHiiMessage(-1, -1, nullptr, STR_SMB_105, mDebug1HiiHandle, H[8]);
  PrintHiiMessage(-1, -1, nullptr, STR_SMB_106, mDebug1HiiHandle, H[9]);
  PrintHiiMessage(-1, -1, nullptr, STR_SMB_107, mDebug1HiiHandle, H[10]);
  PrintHiiMessage(-1, -1, nullptr, STR_SMB_108, mDebug1HiiHandle, H[12], H[13], H[14]);
  PrintHiiMessage(-1, -1, nullptr, STR_SMB_109, mDebug1HiiHandle, H[15]);
}

VOID PrintRecordData(CONST UINT8 *R, UINTN Length) {
  // R[8] exists only in records longer than eight bytes, which the caller checks. The format's
  // name is printed even when the data behind it turns out to be too short.
  ShowValue(STR_SMB_467, kEventLogDataFormatTable, R[8]);
  UINT8 Format = R[8];
  // Each format reads only what the record's length holds.
  auto Fits = [&](UINTN End) { return End <= Length; };
  if (Format == 0) {
    Msg(STR_SMB_112);
  } else if (Format == 1 && Fits(11)) {
    // The data starts at R + 9, and the number given to Fits is the end of the last field read. A
    // word ends at 11 and a doubleword at 13. When a format from 1 to 6 does not fit, nothing more
    // is printed for the record.
    Msg(STR_SMB_113);
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_114, mDebug1HiiHandle, Get16(R + 9));
  } else if (Format == 2 && Fits(13)) {
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_115, mDebug1HiiHandle, Get32(R + 9));
  } else if (Format == 3 && Fits(15)) {
    // This format combines the two before it: the word at 9 comes first, so the doubleword moves
    // to 11 and ends at 15.
    Msg(STR_SMB_113);
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_114, mDebug1HiiHandle, Get16(R + 9));
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_115, mDebug1HiiHandle, Get32(R + 11));
  } else if (Format == 4 && Fits(17)) {
    // Two 32-bit maps follow each other at 9 and 13, each with its own name table.
    Msg(STR_SMB_468);
    PrintBitNames(kPostResults1Table, Get32(R + 9));
    Msg(STR_SMB_469);
    PrintBitNames(kPostResults2Table, Get32(R + 13));
  } else if (Format == 5 && Fits(13)) {
    PrintSystemManagementType(Get32(R + 9));
  } else if (Format == 6 && Fits(17)) {
    PrintSystemManagementType(Get32(R + 9));
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_115, mDebug1HiiHandle, Get32(R + 13));
  } else if (Format >= 7 && Format <= 0x7F) {
    // The remaining formats have no layout here. They read no data and therefore need no length
    // test.
    Msg(STR_SMB_116);
  } else if (Format >= 0x80) {
    Msg(STR_SMB_117);
  }
}

// The records from Data, Size bytes; a record of length 0 (which would not advance) or
// one that runs past the area ends the walk.
VOID PrintLogRecords(CONST UINT8 *Data, UINTN Size) {
  Msg(STR_SMB_118);
  UINTN Offset = 0;
  // Two bytes must remain because the type and the length are both read before the record is
  // measured. A type of 0xFF marks the end of the log.
  while (Offset + 2 <= Size && Data[Offset] != 0xFF) {
    CONST UINT8 *R = Data + Offset;
    // Bit 7 of the length byte is a status flag, reported below, so it is masked off: 0x8A is a
    // record of 10 bytes.
    UINTN Length = R[1] & 0x7F;
    // Eight is the minimum because R[2] to R[7] are printed without further checks. The remainder
    // is compared by subtraction, which cannot wrap since Offset never passes Size. With Size 40
    // and Offset 32, a Length of 10 ends the walk.
    if (Length < 8 || Length > Size - Offset) break;
    ShowValue(STR_SMB_466, kEventLogTypeTable, R[0]);
    Msg(STR_SMB_96);
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_97, mDebug1HiiHandle, Length);
    Msg((R[1] & 0x80) != 0 ? STR_SMB_98 : STR_SMB_99);
    Msg(STR_SMB_119);
    // The year byte is BCD: 0x00-0x79 is 20xx, 0x80-0x99 is 19xx; anything else, a
    // nibble above 9 included, is no BCD year.
    UINT8 Year = R[2];
    BOOLEAN Bcd = (Year >> 4) <= 9 && (Year & 0x0F) <= 9;
    if (!Bcd) {
      Msg(STR_SMB_120);
    } else {
      PrintToConsole(Year < 0x80 ? u"20" : u"19");
      PrintHiiMessage(-1, -1, nullptr, STR_SMB_121, mDebug1HiiHandle, R[2], R[3], R[4], R[5], R[6], R[7]);
      // A record of exactly eight bytes ends after the time, so it has no format byte for
      // PrintRecordData to read.
      if (Length > 8) PrintRecordData(R, Length);
    }
    Offset += Length;
  }
}

// Prints the descriptor fields first and then, if the log can be reached through memory, its
// header and records. Unlike the other printers here it returns a status, because an access method
// may be unsupported.
EFI_STATUS PrintType15(CONST FieldPrinter &P) {
  CONST SmbiosStructure &S = P.S;
  P.Hex16("LogAreaLength", 0x04);
  P.Hex16("LogHeaderStartOffset", 0x06);
  P.Hex16("LogDataStartOffset", 0x08);
  UINT8 Method = S.Byte(0x0A);
  if (S.Has(0x0A, 1)) {
    Msg(STR_SMB_78);
    // Methods 0 to 4 are turned into a message by adding to STR_SMB_79, so those five ids must
    // stay consecutive and in order: method 3 gives STR_SMB_82. Values from 5 to 0x7F share one
    // message and higher ones another.
    Msg(Method <= 4 ? (EFI_STRING_ID)(STR_SMB_79 + Method) : Method <= 0x7F ? STR_SMB_84 : STR_SMB_85);
  }
  P.Hex32("AccessMethodAddress", 0x10);
  if (S.Has(0x0B, 1)) {
    UINT8 Status = S.Byte(0x0B);
    Msg(STR_SMB_86);
    if ((Status & 1) != 0) Msg(STR_SMB_87);
    Msg((Status & 2) != 0 ? STR_SMB_88 : STR_SMB_89);
    // Bits 2 to 7 have no message of their own, so they are shown together as a number when one of
    // them is set.
    if ((Status & 0xFC) != 0) PrintHiiMessage(-1, -1, nullptr, STR_SMB_90, mDebug1HiiHandle, Status & 0xFC);
  }
  P.Hex32("LogChangeToken", 0x0C);
  // Reads as 0 when the structure ends before this field, so the message is printed only after the
  // Has test.
  UINT8 HeaderFormat = S.Byte(0x14);
  if (S.Has(0x14, 1)) {
    Msg(STR_SMB_91);
    Msg(HeaderFormat == 0      ? STR_SMB_92
        : HeaderFormat == 1    ? STR_SMB_93
        : HeaderFormat >= 0x80 ? STR_SMB_95
                               : STR_SMB_94);
  }
  P.Hex8("NumberOfSupportedLogTypeDescriptors", 0x15);
  P.Hex8("LengthOfLogTypeDescriptor", 0x16);
  UINTN Descriptors = S.Byte(0x15);
  // With no descriptors the printing ends here with success, before the access method is looked at
  // and without reading the log.
  if (Descriptors == 0) return EFI_SUCCESS;
  // Descriptors are read as two-byte pairs of log type and data format, so the second is at 0x19.
  // The bound test stops at the end of the structure if the count is too high.
  for (UINTN Index = 1; Index <= Descriptors && S.Has(0x17 + 2 * (Index - 1), 2); Index++) {
    UINTN At = 0x17 + 2 * (Index - 1);
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_162, mDebug1HiiHandle, Index);
    ShowValue(STR_SMB_466, kEventLogTypeTable, S.Byte(At));
    ShowValue(STR_SMB_467, kEventLogDataFormatTable, S.Byte(At + 1));
  }
  // Only method 3 gives an address that can be read as plain memory. The descriptor fields have
  // already been printed by the time another method is refused.
  if (Method != 3) {
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_163, mDebug1HiiHandle, Method);
    return EFI_UNSUPPORTED;
  }
  // The log area is read only where the memory map describes it as memory (or inside
  // the SMBIOS table itself), so a damaged address never makes the viewer touch a
  // register window or an address with nothing behind it.
  UINT32 Address = S.Dword(0x10);
  UINT16 AreaLength = S.Word(0x04), HeaderStart = S.Word(0x06), DataStart = S.Word(0x08);
  CONST UINT8 *Log = (CONST UINT8 *)(UINTN)Address;
  // Everything read below lies between the log address and this many bytes after it. The type 1
  // header printer reads 16 bytes even if the area claims fewer, so a HeaderStart of 0x10 with an
  // AreaLength of 8 needs 0x20 bytes for that format and 0x18 for others.
  UINTN Needed = (UINTN)HeaderStart + (HeaderFormat == 1 && AreaLength < 16 ? 16 : AreaLength);
  // Either test is enough to allow the read. Both cover the whole of Needed, so an area that only
  // begins in memory is refused too.
  if (Address == 0 || (!SmbiosInsideTable(Log, Needed) && !SmbiosRangeIsMemory(Address, Needed))) {
    PrintToConsole(u"The log area at 0x%x is not memory in the memory map; it is not read.\n", Address);
    return EFI_SUCCESS;
  }
  Msg(STR_SMB_110);
  if (HeaderFormat == 0) {
    Msg(STR_SMB_92);
  } else if (HeaderFormat == 1) {
    Msg(STR_SMB_93);
    // Format 1 is the only one whose header bytes are read; for the others a message is enough.
    PrintLogHeaderType1(Log + HeaderStart);
  } else if (HeaderFormat >= 0x80) {
    Msg(STR_SMB_95);
  } else {
    Msg(STR_SMB_111);
  }
  // The area is measured from HeaderStart, so its end is HeaderStart + AreaLength. With 0, 0x100
  // and a DataStart of 0x10, 0xF0 bytes remain for records. If DataStart lies beyond the end, the
  // difference wraps in the cast, and the test on the next line keeps it from being used.
  UINT16 DataSize = (UINT16)(HeaderStart + AreaLength - DataStart);
  if (DataStart <= (UINTN)AreaLength + HeaderStart) PrintLogRecords(Log + DataStart, DataSize);
  return EFI_SUCCESS;
}

VOID PrintType16(CONST FieldPrinter &P) {
  P.Table(STR_SMB_474, kMemoryArrayLocationTable, 0x04);
  P.Table(STR_SMB_475, kMemoryArrayUseTable, 0x05);
  P.Table(STR_SMB_476, kMemoryArrayErrorCorrectionTable, 0x06);
  P.Hex32("MaximumCapacity", 0x07);
  P.Hex16("MemoryErrorInformationHandle", 0x0B);
  P.Hex16("NumberOfMemoryDevices", 0x0D);
  // The 64-bit capacity is a later addition to the layout, so it is printed in addition to the
  // 32-bit one, not in its place.
  if (P.Version(2, 7) && P.Above(0x0F)) P.Hex64("ExtendedMaximumCapacity", 0x0F);
}

VOID PrintType17(CONST FieldPrinter &P) {
  P.Hex16("MemoryArrayHandle", 0x04);
  P.Hex16("MemoryErrorInformationHandle", 0x06);
  P.Dec16("TotalWidth", 0x08);
  P.Dec16("DataWidth", 0x0A);
  P.Dec16("Size", 0x0C);
  P.Table(STR_SMB_477, kMemoryFormFactorTable, 0x0E);
  P.Hex8("DeviceSet", 0x0F);
  P.String("DeviceLocator", 0x10);
  P.String("BankLocator", 0x11);
  P.Table(STR_SMB_478, kMemoryDeviceTypeTable, 0x12);
  P.Bits(STR_SMB_479, kMemoryTypeDetailTable, 0x13, 2);
  P.Hex16("Speed", 0x15);
  P.String("Manufacturer", 0x17);
  P.String("SerialNumber", 0x18);
  P.String("AssetTag", 0x19);
  P.String("PartNumber", 0x1A);
  if (P.Version(2, 6) && P.Above(0x1B)) P.Hex8("Attributes", 0x1B);
  // The later fields come in groups that match versions of the layout. Each group is gated by the
  // version and by its first offset, so an older or shorter structure simply prints fewer lines.
  if (P.Version(2, 7) && P.Above(0x1C)) {
    P.Dec32("ExtendedSize", 0x1C);
    P.Dec16("ConfiguredMemoryClockSpeed", 0x20);
  }
  if (P.Version(2, 8) && P.Above(0x22)) {
    P.Dec16("MinimumVoltage", 0x22);
    P.Dec16("MaximumVoltage", 0x24);
    P.Dec16("ConfiguredVoltage", 0x26);
  }
  if (P.Version(3, 2) && P.Above(0x28)) {
    P.Table(STR_SMB_480, kMemoryTechnologyTable, 0x28);
    P.Bits(STR_SMB_481, kMemoryOperatingModeTable, 0x29, 2);
    P.String("FirwareVersion", 0x2B);
    P.Hex16("ModuleManufacturerID", 0x2C);
    P.Hex16("ModuleProductID", 0x2E);
    P.Hex16("MemorySubsystemControllerManufacturerID", 0x30);
    P.Hex16("MemorySubsystemControllerProductID", 0x32);
  }
  // The four 64-bit sizes are eight bytes apart and are tested one by one, so a structure that
  // ends between them still shows the earlier ones.
  if (P.Version(3, 2) && P.Above(0x34)) P.Hex64("NonVolatileSize", 0x34);
  if (P.Version(3, 2) && P.Above(0x3C)) P.Hex64("VolatileSize", 0x3C);
  if (P.Version(3, 2) && P.Above(0x44)) P.Hex64("CacheSize", 0x44);
  if (P.Version(3, 2) && P.Above(0x4C)) P.Hex64("LogicalSize", 0x4C);
}

VOID PrintMemoryError(UINT8 Type, CONST FieldPrinter &P) {
  P.Table(STR_SMB_482, kMemoryErrorTypeTable, 0x04);
  P.Table(STR_SMB_483, kMemoryErrorGranularityTable, 0x05);
  P.Table(STR_SMB_484, kMemoryErrorOperationTable, 0x06);
  P.Hex32("VendorSyndrome", 0x07);
  // The two types share the layout up to 0x0B and then differ in the width of the addresses. With
  // 64-bit addresses the second one moves from 0x0F to 0x13, the offset at which type 18 keeps its
  // resolution, so the offsets must not be mixed.
  if (Type == 18) {
    P.Hex32("MemoryArrayErrorAddress", 0x0B);
    P.Hex32("DeviceErrorAddress", 0x0F);
    P.Hex32("ErrorResolution", 0x13);
  } else {
    P.Hex64("MemoryArrayErrorAddress", 0x0B);
    P.Hex64("DeviceErrorAddress", 0x13);
    P.Hex32("ErrorResolution", 0x1B);
  }
}

VOID PrintType19(CONST FieldPrinter &P) {
  P.Hex32("StartingAddress", 0x04);
  P.Hex32("EndingAddress", 0x08);
  P.Hex16("MemoryArrayHandle", 0x0C);
  P.Hex8("PartitionWidth", 0x0E);
  // The extended pair is 64 bits wide and follows the 32-bit pair, which is printed in either
  // case.
  if (P.Version(2, 7) && P.Above(0x0F)) {
    P.Hex64("ExtendedStartingAddress", 0x0F);
    P.Hex64("ExtendedEndingAddress", 0x17);
  }
}

VOID PrintType20(CONST FieldPrinter &P) {
  P.Hex32("StartingAddress", 0x04);
  P.Hex32("EndingAddress", 0x08);
  P.Hex16("MemoryDeviceHandle", 0x0C);
  P.Hex16("MemoryArrayMappedAddressHandle", 0x0E);
  P.Hex8("PartitionRowPosition", 0x10);
  P.Hex8("InterleavePosition", 0x11);
  P.Hex8("InterleavedDataDepth", 0x12);
  // The gate is at 0x13 here, not at 0x0F as for type 19, because this layout has more fields
  // before the extended addresses.
  if (P.Version(2, 7) && P.Above(0x13)) {
    P.Hex64("ExtendedStartingAddress", 0x13);
    P.Hex64("ExtendedEndingAddress", 0x1B);
  }
}

VOID PrintType21(CONST FieldPrinter &P) {
  P.Table(STR_SMB_485, kPointingDeviceTypeTable, 0x04);
  P.Table(STR_SMB_486, kPointingDeviceInterfaceTable, 0x05);
  P.Dec8("NumberOfButtons", 0x06);
}

VOID PrintType22(CONST FieldPrinter &P) {
  CONST SmbiosStructure &S = P.S;
  P.String("Location", 0x04);
  P.String("Manufacturer", 0x05);
  P.String("ManufactureDate", 0x06);
  P.String("SerialNumber", 0x07);
  P.String("DeviceName", 0x08);
  P.Table(STR_SMB_487, kBatteryChemistryTable, 0x09);
  P.Hex16("DeviceCapacity", 0x0A);
  P.Hex16("DesignVoltage", 0x0C);
  P.String("SBDSVersionNumber", 0x0E);
  P.Hex8("MaximumErrorInBatteryData", 0x0F);
  P.Hex16("SBDSSerialNumber", 0x10);
  if (S.Has(0x12, 2)) {
    UINT16 Date = S.Word(0x12);
    Msg(STR_SMB_378);
    // The date is packed in one word: day in bits 0-4, month in bits 5-8, and years since 1980
    // from bit 9 up. 0x5A6F gives day 15, month 3 and 45 + 1980 = 2025.
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_379, mDebug1HiiHandle, Date & 0x1F, (Date >> 5) & 0x0F,
                    (Date >> 9) + 1980);
  }
  P.String("SBDSDeviceChemistry", 0x14);
  P.Hex8("DesignCapacityMultiplier", 0x15);
  P.Hex32("OEMSpecific", 0x16);
}

VOID PrintType23(CONST FieldPrinter &P) {
  CONST SmbiosStructure &S = P.S;
  if (S.Has(0x04, 1)) {
    UINT8 C = S.Byte(0x04);
    Msg(STR_SMB_380);
    // The top two bits have no meaning of their own here and get one common message if either is
    // set.
    if ((C & 0xC0) != 0) Msg(STR_SMB_381);
    Msg((C & 0x20) != 0 ? STR_SMB_382 : STR_SMB_383);
    // The two tables differ only in their last entry, so they cannot be merged. Bits 3-4 index the
    // first and bits 1-2 the second. A C of 0x2D prints STR_SMB_382, then STR_SMB_385 for the
    // limit and STR_SMB_386 for the option, and reports the reset as enabled.
    static const EFI_STRING_ID kLimit[4] = {STR_SMB_329, STR_SMB_385, STR_SMB_386, STR_SMB_387};
    static const EFI_STRING_ID kOption[4] = {STR_SMB_329, STR_SMB_385, STR_SMB_386, STR_SMB_389};
    Msg(STR_SMB_384);
    Msg(kLimit[(C >> 3) & 3]);
    Msg(STR_SMB_388);
    Msg(kOption[(C >> 1) & 3]);
    PrintToConsole((C & 1) != 0 ? u"The system reset is enabled by the user\n"
                                : u"The system reset is disabled by the user\n");
  }
  P.Hex16("ResetCount", 0x05);
  P.Hex16("ResetLimit", 0x07);
  P.Hex16("TimerInterval", 0x09);
  P.Hex16("Timeout", 0x0B);
}

VOID PrintType24(CONST FieldPrinter &P) {
  if (!P.S.Has(0x04, 1)) return;
  UINT8 Settings = P.S.Byte(0x04);
  static const EFI_STRING_ID kStates[4] = {STR_SMB_392, STR_SMB_393, STR_SMB_394, STR_SMB_223};
  Msg(STR_SMB_390);
  // The byte holds four 2-bit fields, printed from the top down, that share one table of states.
  // Settings = 0x1B splits into 0, 1, 2 and 3 and prints STR_SMB_392, STR_SMB_393, STR_SMB_394 and
  // STR_SMB_223.
  const struct {
    EFI_STRING_ID Label;
    UINTN Shift;
  } kFields[] = {{STR_SMB_391, 6}, {STR_SMB_395, 4}, {STR_SMB_396, 2}, {STR_SMB_397, 0}};
  for (const auto &F : kFields) {
    Msg(F.Label);
    Msg(kStates[(Settings >> F.Shift) & 3]);
  }
}

VOID PrintType25(CONST FieldPrinter &P) {
  // These bytes are BCD in SMBIOS, so printing them in hexadecimal shows the intended digits: 0x12
  // is month twelve.
  P.Hex8("NextScheduledPowerOnMonth", 0x04);
  P.Hex8("NextScheduledPowerOnDayOfMonth", 0x05);
  P.Hex8("NextScheduledPowerOnHour", 0x06);
  P.Hex8("NextScheduledPowerOnMinute", 0x07);
  P.Hex8("NextScheduledPowerOnSecond", 0x08);
}

VOID PrintProbe(UINT8 Type, CONST FieldPrinter &P) {
  CONST SmbiosStructure &S = P.S;
  P.String("Description", 0x04);
  if (S.Has(0x05, 1)) {
    UINT8 Byte = S.Byte(0x05);
    // The byte is split the same way for the three probe types: status in the top three bits,
    // location in the low five. 0x63 gives status 3 and location 3. What differs is the labels and
    // the location table, and the last branch serves type 29.
    if (Type == 26) {
      ShowValue(STR_SMB_489, kProbeStatusTable, Byte >> 5);
      ShowValue(STR_SMB_488, kVoltageProbeLocationTable, Byte & 0x1F);
    } else if (Type == 28) {
      ShowValue(STR_SMB_492, kProbeStatusTable, Byte >> 5);
      ShowValue(STR_SMB_852, kTemperatureProbeLocationTable, Byte & 0x1F);
    } else {
      ShowValue(STR_SMB_493, kProbeStatusTable, Byte >> 5);
      ShowValue(STR_SMB_494, kCurrentProbeLocationTable, Byte & 0x1F);
    }
  }
  P.Hex16("MaximumValue", 0x06);
  P.Hex16("MinimumValue", 0x08);
  P.Hex16("Resolution", 0x0A);
  P.Hex16("Tolerance", 0x0C);
  P.Hex16("Accuracy", 0x0E);
  P.Hex32("OEMDefined", 0x10);
  P.Hex16("NominalValue", 0x14);
}

VOID PrintType27(CONST FieldPrinter &P) {
  CONST SmbiosStructure &S = P.S;
  P.Hex16("TemperatureProbeHandle", 0x04);
  if (S.Has(0x06, 1)) {
    // Packed like a probe's byte, with the status above bit 5 and the device type in the low five
    // bits, but decoded with tables of its own.
    ShowValue(STR_SMB_490, kCoolingDeviceStatusTable, S.Byte(0x06) >> 5);
    ShowValue(STR_SMB_491, kCoolingDeviceTypeTable, S.Byte(0x06) & 0x1F);
  }
  P.Hex8("CoolingUnitGroup", 0x07);
  P.Hex32("OEMDefined", 0x08);
  P.Hex16("NominalSpeed", 0x0C);
  if (P.Version(2, 7) && P.Above(0x0E)) P.String("Description", 0x0E);
}

VOID PrintType30(CONST FieldPrinter &P) {
  P.String("ManufacturerName", 0x04);
  // Returning here avoids reporting both directions as disabled for a byte that is not there.
  if (!P.S.Has(0x05, 1)) return;
  UINT8 C = P.S.Byte(0x05);
  Msg(STR_SMB_398);
  if ((C & 0xFC) != 0) Msg(STR_SMB_399);
  Msg((C & 2) != 0 ? STR_SMB_400 : STR_SMB_401);
  Msg((C & 1) != 0 ? STR_SMB_402 : STR_SMB_403);
}

VOID PrintType32(CONST FieldPrinter &P) {
  P.Dump("Reserved", 0x04, 6);
  if (!P.S.Has(0x0A, 1)) return;
  UINT8 Status = P.S.Byte(0x0A);
  Msg(STR_SMB_364);
  // Codes 0 to 8 are added to STR_SMB_365, so the ids up to STR_SMB_373 must stay consecutive. The
  // ranges 9 to 127, 128 to 191 and 192 to 255 get one message each.
  Msg(Status <= 8     ? (EFI_STRING_ID)(STR_SMB_365 + Status)
      : Status <= 127 ? STR_SMB_374
      : Status <= 191 ? STR_SMB_375
                      : STR_SMB_376);
}

VOID PrintType34(CONST FieldPrinter &P) {
  P.String("Description", 0x04);
  P.Table(STR_SMB_495, kManagementDeviceTypeTable, 0x05);
  // The address is printed as a raw number; the type printed after it tells which kind of address
  // it is.
  P.Hex32("Address", 0x06);
  P.Table(STR_SMB_496, kManagementAddressTypeTable, 0x0A);
}

VOID PrintType35(CONST FieldPrinter &P) {
  P.String("Description", 0x04);
  P.Hex16("ManagementDeviceHandle", 0x05);
  P.Hex16("ComponentHandle", 0x07);
  P.Hex16("ThresholdHandle", 0x09);
}

VOID PrintType36(CONST FieldPrinter &P) {
  P.Hex16("LowerThresholdNonCritical", 0x04);
  P.Hex16("UpperThresholdNonCritical", 0x06);
  P.Hex16("LowerThresholdCritical", 0x08);
  P.Hex16("UpperThresholdCritical", 0x0A);
  P.Hex16("LowerThresholdNonRecoverable", 0x0C);
  P.Hex16("UpperThresholdNonRecoverable", 0x0E);
}

VOID PrintType37(CONST FieldPrinter &P) {
  CONST SmbiosStructure &S = P.S;
  P.Table(STR_SMB_497, kMemoryChannelTypeTable, 0x04);
  P.Hex8("MaximumChannelLoad", 0x05);
  P.Hex8("MemoryDeviceCount", 0x06);
  UINTN Devices = S.Byte(0x06);
  // Each device takes three bytes, a load byte and a handle word, so device 2 starts at 0x0A. The
  // Has test ends the list at the last complete entry when the count is larger than the structure
  // allows.
  for (UINTN Device = 1; Device <= Devices && S.Has(0x07 + 3 * (Device - 1), 3); Device++) {
    UINTN At = 0x07 + 3 * (Device - 1);
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_165, mDebug1HiiHandle, Device);
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_166, mDebug1HiiHandle, S.Byte(At));
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_167, mDebug1HiiHandle, S.Word(At + 1));
  }
}

VOID PrintType38(CONST FieldPrinter &P) {
  P.Table(STR_SMB_498, kIpmiInterfaceTypeTable, 0x04);
  P.Hex8("IPMISpecificationRevision", 0x05);
  P.Hex8("I2CSlaveAddress", 0x06);
  P.Hex8("NVStorageDeviceAddress", 0x07);
  P.Hex64("BaseAddress", 0x08);
}

VOID PrintPowerSupplyCharacteristics(UINT16 C) {
  Msg(STR_SMB_404);
  // Bits 14 and 15 are outside the fields decoded below, so a set one is only reported.
  if ((C & 0xC000) != 0) Msg(STR_SMB_405);
  // The three tables are as large as their masks allow, 16, 8 and 16 entries, so an index cannot
  // run past them. Values without a meaning of their own repeat a common message.
  static const EFI_STRING_ID kTypes[16] = {
      STR_SMB_414, STR_SMB_407, STR_SMB_223, STR_SMB_408, STR_SMB_409, STR_SMB_410, STR_SMB_411, STR_SMB_412,
      STR_SMB_413, STR_SMB_414, STR_SMB_414, STR_SMB_414, STR_SMB_414, STR_SMB_414, STR_SMB_414, STR_SMB_414};
  Msg(STR_SMB_406);
  // Bits 10-13 select the type, bits 7-9 the status and bits 3-6 the range. A C of 0x0DA6 gives
  // indices 3, 3 and 4, which print STR_SMB_408, STR_SMB_416 and STR_SMB_422; its low bits 110
  // then print STR_SMB_426, STR_SMB_428 and STR_SMB_431.
  Msg(kTypes[(C >> 10) & 0x0F]);
  static const EFI_STRING_ID kStatus[8] = {STR_SMB_419, STR_SMB_407, STR_SMB_223, STR_SMB_416,
                                           STR_SMB_417, STR_SMB_418, STR_SMB_419, STR_SMB_419};
  Msg(STR_SMB_415);
  Msg(kStatus[(C >> 7) & 0x07]);
  static const EFI_STRING_ID kRange[16] = {
      STR_SMB_425, STR_SMB_407, STR_SMB_223, STR_SMB_421, STR_SMB_422, STR_SMB_423, STR_SMB_424, STR_SMB_425,
      STR_SMB_425, STR_SMB_425, STR_SMB_425, STR_SMB_425, STR_SMB_425, STR_SMB_425, STR_SMB_425, STR_SMB_425};
  Msg(STR_SMB_420);
  Msg(kRange[(C >> 3) & 0x0F]);
  Msg((C & 4) != 0 ? STR_SMB_426 : STR_SMB_427);
  Msg((C & 2) != 0 ? STR_SMB_428 : STR_SMB_429);
  Msg((C & 1) != 0 ? STR_SMB_430 : STR_SMB_431);
}

VOID PrintType39(CONST FieldPrinter &P) {
  P.Hex8("PowerUnitGroup", 0x04);
  P.String("Location", 0x05);
  P.String("DeviceName", 0x06);
  P.String("Manufacturer", 0x07);
  P.String("SerialNumber", 0x08);
  P.String("AssetTagNumber", 0x09);
  P.String("ModelPartNumber", 0x0A);
  P.String("RevisionLevel", 0x0B);
  P.Hex16("MaxPowerCapacity", 0x0C);
  // Both bytes are required, because the word would otherwise read as 0 and be decoded as real
  // characteristics.
  if (P.S.Has(0x0E, 2)) PrintPowerSupplyCharacteristics(P.S.Word(0x0E));
  P.Hex16("InputVoltageProbeHandle", 0x10);
  P.Hex16("CoolingDeviceHandle", 0x12);
  P.Hex16("InputCurrentProbeHandle", 0x14);
}

VOID PrintType40(CONST FieldPrinter &P) {
  CONST SmbiosStructure &S = P.S;
  P.Hex8("NumberOfAdditionalInformationEntries", 0x04);
  UINTN Entries = S.Byte(0x04);
  // Entries vary in size, so their positions cannot be computed from the index. At moves by the
  // length each entry states: a first entry of 7 bytes at 0x05 puts the next at 0x0C.
  UINTN At = 0x05;
  for (UINTN Entry = 0; Entry < Entries; Entry++) {
    // An entry shorter than its five fixed bytes, or one past the structure, ends the list.
    UINTN Length = S.Byte(At);
    // Byte gives 0 beyond the formatted area, so running off the end fails this test as well. The
    // minimum of 5 also keeps Length - 5 below from wrapping.
    if (Length < 5 || !S.Has(At, Length)) break;
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_511, mDebug1HiiHandle, Length);
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_512, mDebug1HiiHandle, S.Word(At + 1));
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_513, mDebug1HiiHandle, S.Byte(At + 3));
    P.String("String", At + 4);
    // The value fills whatever the five fixed bytes leave, so a Length of 7 dumps 2 bytes and a
    // Length of 5 dumps none.
    P.Dump("Value", At + 5, Length - 5);
    At += Length;
  }
}

VOID PrintType41(CONST FieldPrinter &P) {
  P.String("ReferenceDesignation", 0x04);
  if (P.S.Has(0x05, 1)) ShowOnboardDevice(P.S.Byte(0x05));
  P.Hex8("DeviceTypeInstance", 0x06);
  P.Hex16("SegmentGroupNum", 0x07);
  P.Hex8("BusNum", 0x09);
  P.Hex8("DevFuncNum", 0x0A);
}

VOID PrintType42(CONST FieldPrinter &P) {
  P.Table(STR_SMB_499, kHostInterfaceTypeTable, 0x04);
  if (P.Version(3, 2)) {
    P.Hex8("InterfaceTypeSpecificDataLength", 0x05);
    // The byte at 0x05 gives the size of the data behind it. If it is missing, Byte returns 0 and
    // the requested dump is empty.
    P.Dump("InterfaceTypeSpecificData", 0x06, P.S.Byte(0x05));
  }
}

VOID PrintType43(CONST FieldPrinter &P) {
  CONST SmbiosStructure &S = P.S;
  P.Dump("VendorID", 0x04, 4);
  P.Hex8("MajorSpecVersion", 0x08);
  P.Hex8("MinorSpecVersion", 0x09);
  P.Hex32("FirmwareVersion1", 0x0A);
  P.Hex32("FirmwareVersion2", 0x0E);
  P.String("Description", 0x12);
  // The field spans 0x13 to 0x1A. It is decoded only when complete, because Qword would otherwise
  // return 0 and no bit would appear to be set.
  if (S.Has(0x13, 8)) {
    UINT64 C = S.Qword(0x13);
    Msg(STR_SMB_524);
    // Bits 0 and 1 share a message, and bits above 5 are not looked at. A C of 0x14 prints
    // STR_SMB_525 and STR_SMB_527 between the heading and the closing message.
    if ((C & 1) != 0) Msg(STR_SMB_172);
    if ((C & 2) != 0) Msg(STR_SMB_172);
    if ((C & 4) != 0) Msg(STR_SMB_525);
    if ((C & 8) != 0) Msg(STR_SMB_526);
    if ((C & 16) != 0) Msg(STR_SMB_527);
    if ((C & 32) != 0) Msg(STR_SMB_528);
    Msg(STR_SMB_529);
  }
  P.Hex32("OemDefined", 0x1B);
}

}  // namespace

// Sends a structure to the printer for its type. The result is EFI_SUCCESS except where
// PrintType15 returns a status of its own.
EFI_STATUS PrintTypes10To44(UINT8 Type, CONST FieldPrinter &P) {
  switch (Type) {
    case 10:
      PrintType10(P);
      break;
    case 11:
    // Both types consist of a count at 0x04 and that many strings, so one printer serves them.
    case 12:
      PrintStringList(P);
      break;
    case 13:
      PrintType13(P);
      break;
    case 14:
      PrintType14(P);
      break;
    case 15:
      return PrintType15(P);
    case 16:
      PrintType16(P);
      break;
    case 17:
      PrintType17(P);
      break;
    case 18:
    // The type is passed along because it decides the width of the addresses inside.
    case 33:
      PrintMemoryError(Type, P);
      break;
    case 19:
      PrintType19(P);
      break;
    case 20:
      PrintType20(P);
      break;
    case 21:
      PrintType21(P);
      break;
    case 22:
      PrintType22(P);
      break;
    case 23:
      PrintType23(P);
      break;
    case 24:
      PrintType24(P);
      break;
    case 25:
      PrintType25(P);
      break;
    case 26:
    case 28:
    case 29:
      PrintProbe(Type, P);
      break;
    case 27:
      PrintType27(P);
      break;
    case 30:
      PrintType30(P);
      break;
    case 31:
      // This type is answered with a message alone; none of its fields is decoded.
      P.Message(STR_SMB_164);
      break;
    case 32:
      PrintType32(P);
      break;
    case 34:
      PrintType34(P);
      break;
    case 35:
      PrintType35(P);
      break;
    case 36:
      PrintType36(P);
      break;
    case 37:
      PrintType37(P);
      break;
    case 38:
      PrintType38(P);
      break;
    case 39:
      PrintType39(P);
      break;
    case 40:
      PrintType40(P);
      break;
    case 41:
      PrintType41(P);
      break;
    case 42:
      PrintType42(P);
      break;
    case 43:
      PrintType43(P);
      break;
    // Takes type 44 and also a number without a case above, so the caller must keep Type within 10
    // to 44.
    default:
      P.Table(STR_SMB_501, kProcessorArchitectureTable, 0x07);
      break;
  }
  return EFI_SUCCESS;
}
