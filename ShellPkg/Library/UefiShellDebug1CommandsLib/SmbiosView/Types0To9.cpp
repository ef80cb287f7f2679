// The printers of SMBIOS structure types 0 to 9.
#include <Library/UefiLib.h>

#include "SmbiosPrinters.h"
#include "ValueTables.h"

namespace {

// Prints a message that takes no values. Messages with values call PrintHiiMessage directly and
// pass them after mDebug1HiiHandle.
VOID Msg(EFI_STRING_ID Id) {
  PrintHiiMessage(-1, -1, nullptr, Id, mDebug1HiiHandle);
}

// Type 0.
VOID ShowBiosCharacteristics(UINT64 Characteristics) {
  // Indexed by bit number, so the order of the entries is the decoding. Bits 0 and 1 deliberately
  // share one message.
  static const EFI_STRING_ID kBits[32] = {
      STR_SMB_172, STR_SMB_172, STR_SMB_173, STR_SMB_174, STR_SMB_175, STR_SMB_176, STR_SMB_177, STR_SMB_178,
      STR_SMB_179, STR_SMB_180, STR_SMB_181, STR_SMB_182, STR_SMB_183, STR_SMB_184, STR_SMB_185, STR_SMB_186,
      STR_SMB_187, STR_SMB_188, STR_SMB_189, STR_SMB_190, STR_SMB_191, STR_SMB_192, STR_SMB_193, STR_SMB_194,
      STR_SMB_195, STR_SMB_196, STR_SMB_197, STR_SMB_198, STR_SMB_199, STR_SMB_200, STR_SMB_201, STR_SMB_202};
  Msg(STR_SMB_171);
  // Only the low 32 bits are looked up by position. Characteristics = 0x90 has bits 4 and 7 set
  // and prints STR_SMB_175 and STR_SMB_178. The 1ull keeps the shift as wide as the field.
  for (UINTN Bit = 0; Bit < 32; Bit++)
    if ((Characteristics & (1ull << Bit)) != 0) Msg(kBits[Bit]);
  // These two closing messages are printed whatever the upper 32 bits hold.
  Msg(STR_SMB_203);
  Msg(STR_SMB_204);
}

VOID ShowExtensionByte1(UINT8 Byte) {
  // Entry n names bit n, so a Byte of 0x81 prints STR_SMB_206 and STR_SMB_213 after the heading.
  static const EFI_STRING_ID kBits[8] = {STR_SMB_206, STR_SMB_207, STR_SMB_208, STR_SMB_209,
                                         STR_SMB_210, STR_SMB_211, STR_SMB_212, STR_SMB_213};
  Msg(STR_SMB_205);
  for (UINTN Bit = 0; Bit < 8; Bit++)
    if ((Byte & (1u << Bit)) != 0) Msg(kBits[Bit]);
}

// Which bits have a name depends on the SMBIOS version, so this decoder needs the FieldPrinter as
// well as the byte.
VOID ShowExtensionByte2(CONST FieldPrinter &P, UINT8 Byte) {
  Msg(STR_SMB_214);
  if ((Byte & 0x01) != 0) Msg(STR_SMB_215);
  if ((Byte & 0x02) != 0) Msg(STR_SMB_216);
  // Reserved is the lowest bit number that has no name yet. It starts at 2 and becomes 3 or 5 as
  // the version tests pass, and the last message reports it. A newly decoded bit must raise it
  // too.
  UINTN Reserved = 2;
  if (P.Version(2, 4)) {
    if ((Byte & 0x04) != 0) Msg(STR_SMB_217);
    Reserved = 3;
  }
  if (P.Version(2, 7)) {
    if ((Byte & 0x08) != 0) Msg(STR_SMB_218);
    if ((Byte & 0x10) != 0) Msg(STR_SMB_219);
    Reserved = 5;
  }
  PrintHiiMessage(-1, -1, nullptr, STR_SMB_220, mDebug1HiiHandle, Reserved);
}

VOID PrintType0(CONST FieldPrinter &P) {
  CONST SmbiosStructure &S = P.S;
  P.String("Vendor", 0x04);
  P.String("BiosVersion", 0x05);
  P.Hex16("BiosSegment", 0x06);
  P.String("BiosReleaseDate", 0x08);
  // The byte holds the number of 64 KB blocks less one: 0x00 gives 64 and 0x0F gives 1024. The sum
  // is done in int, so 0xFF gives 16384 instead of wrapping to 0.
  if (S.Has(0x09, 1))
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_432, mDebug1HiiHandle, (S.Byte(0x09) + 1) * 64);
  // Qword returns 0 for a field that is cut short, which would look like a BIOS with no
  // characteristics. Asking for all eight bytes first avoids printing that.
  if (S.Has(0x0A, 8)) ShowBiosCharacteristics(S.Qword(0x0A));
  if (P.Above(0x12)) ShowExtensionByte1(S.Byte(0x12));
  if (P.Above(0x13)) ShowExtensionByte2(P, S.Byte(0x13));
  if (P.Version(2, 4) && P.Above(0x14)) {
    P.Dec8("SystemBiosMajorRelease", 0x14);
    P.Dec8("SystemBiosMinorRelease", 0x15);
    P.Dec8("EmbeddedControllerFirmwareMajorRelease", 0x16);
    P.Dec8("EmbeddedControllerFirmwareMinorRelease", 0x17);
  }
  // The low 14 bits are the size and the top two select the unit. 0x0020 prints 32 with MB, while
  // 0x4010 has unit 1 and prints 16 with GB. Both bytes must be present because the unit sits in
  // the second one.
  if (P.Version(3, 1) && P.Above(0x18) && S.Has(0x18, 2)) {
    UINT16 Size = S.Word(0x18);
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_433, mDebug1HiiHandle, Size & 0x3FFF,
                    (Size >> 14) == 0 ? u"MB" : u"GB");
  }
}

VOID PrintType1(CONST FieldPrinter &P) {
  P.String("Manufacturer", 0x04);
  P.String("ProductName", 0x05);
  P.String("Version", 0x06);
  P.String("SerialNumber", 0x07);
  // The UUID is dumped as 16 raw bytes, which puts the wake-up type at 0x08 + 16 = 0x18.
  P.Dump("Uuid", 0x08, 16);
  P.Table(STR_SMB_436, kSystemWakeupTypeTable, 0x18);
  // One test on the first offset gates both string numbers, which belong to the same version of
  // the layout.
  if (P.Version(2, 4) && P.Above(0x19)) {
    P.String("SKUNumber", 0x19);
    P.String("Family", 0x1A);
  }
}

VOID PrintType2(CONST FieldPrinter &P) {
  P.String("Manufacturer", 0x04);
  P.String("ProductName", 0x05);
  P.String("Version", 0x06);
  P.String("SerialNumber", 0x07);
  // A short structure ends the printing here, so none of the fields from the asset tag onward
  // appears.
  if (!P.Above(8)) return;
  P.String("AssetTag", 0x08);
  P.Bits(STR_SMB_437, kBaseBoardFeatureFlagsTable, 0x09, 1);
  P.String("LocationInChassis", 0x0A);
  P.Hex16("ChassisHandle", 0x0B);
  P.Table(STR_SMB_438, kBaseBoardTypeTable, 0x0D);
}

VOID PrintType3(CONST FieldPrinter &P) {
  CONST SmbiosStructure &S = P.S;
  P.String("Manufacturer", 0x04);
  P.Dec8("Type", 0x05);
  // The line above shows the raw byte; this one adds its decoded form. The Has test keeps an
  // absent byte from being decoded as type 0.
  if (S.Has(0x05, 1)) ShowChassisType(S.Byte(0x05));
  P.String("Version", 0x06);
  P.String("SerialNumber", 0x07);
  P.String("AssetTag", 0x08);
  // Three state bytes share one decoder, so each is paired with the label that tells its output
  // apart.
  const struct {
    EFI_STRING_ID Label;
    UINTN Offset;
  } kStates[] = {{STR_SMB_147, 0x09}, {STR_SMB_148, 0x0A}, {STR_SMB_149, 0x0B}};
  for (const auto &State : kStates) {
    // Skipping before the label is printed avoids a heading followed by the decoding of a made-up
    // zero.
    if (!S.Has(State.Offset, 1)) continue;
    Msg(State.Label);
    ShowChassisState(S.Byte(State.Offset));
  }
  if (S.Has(0x0C, 1)) {
    Msg(STR_SMB_150);
    ShowValue(STR_SMB_442, kChassisSecurityTable, S.Byte(0x0C));
  }
  if (P.Version(2, 3) && P.Above(0x0D)) P.Dump("OemDefined", 0x0D, 4);
  if (P.Version(2, 3) && P.Above(0x11)) P.Dec8("Height", 0x11);
  if (P.Version(2, 3) && P.Above(0x12)) P.Dec8("NumberofPowerCords", 0x12);
  if (P.Version(2, 7) && P.Above(0x13) && S.Has(0x14, 1)) {
    // The SKU string number follows a variable list: 0x13 holds the element count, 0x14 the size
    // of one element, and the elements start at 0x15. Two elements of 3 bytes put it at 0x15 + 6 =
    // 0x1B. The product can reach 255 * 255, so it is computed as UINTN and then compared with
    // Length.
    UINTN SkuOffset = 0x15 + (UINTN)S.Byte(0x13) * S.Byte(0x14);
    if (SkuOffset < S.Length) P.String("SKUNumber", SkuOffset);
  }
}

VOID PrintVoltage(UINT8 Voltage) {
  Msg(STR_SMB_305);
  // Bit 7 selects between two encodings. When it is set, the other seven bits are a number: 0x8C
  // passes 12 to the message. When it is clear, each set bit has its own message: 0x05 prints
  // STR_SMB_307 and STR_SMB_309.
  if ((Voltage & 0x80) != 0) {
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_306, mDebug1HiiHandle, Voltage & 0x7F);
    return;
  }
  static const EFI_STRING_ID kBits[7] = {STR_SMB_307, STR_SMB_308, STR_SMB_309, STR_SMB_310,
                                         STR_SMB_311, STR_SMB_312, STR_SMB_313};
  for (UINTN Bit = 0; Bit < 7; Bit++)
    if ((Voltage & (1u << Bit)) != 0) Msg(kBits[Bit]);
}

VOID PrintProcessorStatus(UINT8 Status) {
  Msg(STR_SMB_321);
  // At most one of these bits is reported, the highest one set, because the tests form an else-if
  // chain from bit 7 down.
  if ((Status & 0x80) != 0) {
    Msg(STR_SMB_314);
  } else if ((Status & 0x20) != 0) {
    Msg(STR_SMB_312);
  } else if ((Status & 0x10) != 0) {
    Msg(STR_SMB_311);
  } else if ((Status & 0x08) != 0) {
    Msg(STR_SMB_310);
  }
  Msg((Status & 0x40) != 0 ? STR_SMB_322 : STR_SMB_323);
  // The low three bits index this table, which has an entry for each of the eight values. A Status
  // of 0x41 prints STR_SMB_322 for bit 6 and then STR_SMB_324 for state 1.
  static const EFI_STRING_ID kStates[8] = {STR_SMB_223, STR_SMB_324, STR_SMB_325, STR_SMB_326,
                                           STR_SMB_327, STR_SMB_329, STR_SMB_329, STR_SMB_328};
  Msg(kStates[Status & 0x07]);
}

VOID PrintType4(CONST FieldPrinter &P) {
  CONST SmbiosStructure &S = P.S;
  P.String("SocketDesignation", 0x04);
  P.Table(STR_SMB_443, kProcessorTypeTable, 0x05);
  if (S.Has(0x06, 1)) {
    // The one-byte family value 0xFE says that the real family is in the word at 0x28. The word is
    // used only if it is wholly present, since Word would otherwise give 0; in the other cases the
    // byte itself is decoded.
    BOOLEAN Extended = P.Version(2, 6) && P.Above(0x28) && S.Byte(0x06) == 0xFE && S.Has(0x28, 2);
    PrintProcessorFamily(Extended ? S.Word(0x28) : S.Byte(0x06), Extended);
  }
  P.String("ProcessorManufacture", 0x07);
  P.Dump("ProcessorId", 0x08, 8);
  P.String("ProcessorVersion", 0x10);
  if (S.Has(0x11, 1)) PrintVoltage(S.Byte(0x11));
  P.Dec16("ExternalClock", 0x12);
  P.Dec16("MaxSpeed", 0x14);
  P.Dec16("CurrentSpeed", 0x16);
  if (S.Has(0x18, 1)) PrintProcessorStatus(S.Byte(0x18));
  P.Table(STR_SMB_444, kProcessorUpgradeTable, 0x19);
  P.Hex16("L1CacheHandle", 0x1A);
  P.Hex16("L2CacheHandle", 0x1C);
  P.Hex16("L3CacheHandle", 0x1E);
  if (P.Version(2, 3) && P.Above(0x20)) {
    P.String("SerialNumber", 0x20);
    P.String("AssetTag", 0x21);
    P.String("PartNumber", 0x22);
  }
  if (P.Version(2, 5) && P.Above(0x23)) {
    P.Dec8("CoreCount", 0x23);
    P.Dec8("EnabledCoreCount", 0x24);
    P.Dec8("ThreadCount", 0x25);
    P.Bits(STR_SMB_445, kProcessorCharacteristicsTable, 0x26, 2);
  }
  // This group starts at 0x2A because the word at 0x28 has already been used for the processor
  // family.
  if (P.Version(3, 0) && P.Above(0x2A)) {
    P.Dec16("CoreCount2", 0x2A);
    P.Dec16("EnabledCoreCount2", 0x2C);
    P.Dec16("ThreadCount2", 0x2E);
  }
}

VOID PrintType5(CONST FieldPrinter &P) {
  CONST SmbiosStructure &S = P.S;
  P.Table(STR_SMB_446, kMemoryErrorDetectTable, 0x04);
  P.Bits(STR_SMB_447, kErrorCorrectCapabilityTable, 0x05, 1);
  if (S.Has(0x06, 1)) {
    Msg(STR_SMB_151);
    ShowValue(STR_SMB_448, kMemoryInterleaveTable, S.Byte(0x06));
  }
  if (S.Has(0x07, 1)) {
    Msg(STR_SMB_152);
    ShowValue(STR_SMB_448, kMemoryInterleaveTable, S.Byte(0x07));
  }
  // Byte returns 0 when the count is missing, so Slots can be read before the Has tests below.
  UINTN Slots = S.Byte(0x0E);
  if (S.Has(0x08, 1) && S.Has(0x0E, 1)) {
    // 2 to the power of the Maximum Memory Module Size; a field too large to shift is
    // shown as out of range rather than as a wrapped number.
    UINTN Exponent = S.Byte(0x08);
    UINT32 ModuleSize = 0;
    Msg(STR_SMB_330);
    if (PowerOfTwo(Exponent, &ModuleSize)) {
      PrintToConsole(u"%u MB\n", ModuleSize);
    } else {
      PrintToConsole(u"2^%u (out of range) MB\n", Exponent);
    }
    Msg(STR_SMB_332);
    // The product is formed in 64 bits so that it can be checked before it is narrowed. An
    // Exponent of 30 with 4 slots makes 4294967296, which exceeds the 0x7FFFFFFF limit and is
    // shown as out of range. With an Exponent of 11 and 4 slots the total is 8192.
    UINT64 Total = (UINT64)ModuleSize * Slots;
    if (PowerOfTwo(Exponent, &ModuleSize) && Total <= 0x7FFFFFFF) {
      PrintHiiMessage(-1, -1, nullptr, STR_SMB_331, mDebug1HiiHandle, ModuleSize, Slots, (UINT32)Total);
    } else {
      PrintToConsole(u"2^%u * %u (out of range) MB\n", Exponent, Slots);
    }
  }
  P.Bits(STR_SMB_449, kMemorySpeedTable, 0x09, 2);
  P.Bits(STR_SMB_451, kMemoryModuleTypeTable, 0x0B, 2);
  P.Bits(STR_SMB_450, kMemoryVoltageTable, 0x0D, 1);
  P.Dec8("AssociatedMemorySlotNum", 0x0E);
  if (S.Has(0x0E, 1)) {
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_333, mDebug1HiiHandle, Slots);
    if (Slots != 0) {
      Msg(STR_SMB_334);
      // Each handle takes two bytes from 0x0F, so slot 3 is at 0x13. The Has test stops the loop
      // when the count promises more handles than the structure holds.
      for (UINTN Slot = 1; Slot <= Slots && S.Has(0x0F + 2 * (Slot - 1), 2); Slot++)
        PrintHiiMessage(-1, -1, nullptr, STR_SMB_335, mDebug1HiiHandle, Slot, S.Word(0x0F + 2 * (Slot - 1)));
    }
    // This byte lies behind the handle list, so its offset moves with the count: 4 slots put it at
    // 0x17.
    P.Bits(STR_SMB_447, kErrorCorrectCapabilityTable, 0x0F + 2 * Slots, 1);
  }
}

VOID ShowMemoryModuleSize(UINT8 Size) {
  Msg(STR_SMB_340);
  // Bit 7 is a separate flag, reported at the end. The low seven bits are an exponent except for
  // the codes 0x7D to 0x7F, which must be tested before a power is taken. A Size of 0x85 means 2^5
  // = 32 MB and also prints STR_SMB_345.
  UINT8 Bits = Size & 0x7F;
  if (Bits == 0x7D) {
    Msg(STR_SMB_341);
  } else if (Bits == 0x7E) {
    Msg(STR_SMB_342);
  } else if (Bits == 0x7F) {
    Msg(STR_SMB_343);
  } else {
    UINT32 Megabytes = 0;
    // Exponents from 31 to 0x7C are neither special codes nor printable sizes, so they are shown
    // as a power.
    if (Bits <= 30 && PowerOfTwo(Bits, &Megabytes))
      PrintHiiMessage(-1, -1, nullptr, STR_SMB_344, mDebug1HiiHandle, Megabytes);
    else
      PrintToConsole(u" Memory Size: 2^%u MB (out of range)\n", Bits);
  }
  Msg((Size & 0x80) != 0 ? STR_SMB_345 : STR_SMB_346);
}

VOID PrintType6(CONST FieldPrinter &P) {
  CONST SmbiosStructure &S = P.S;
  P.String("SocketDesignation", 0x04);
  if (S.Has(0x05, 1)) {
    UINT8 Banks = S.Byte(0x05);
    // Each nibble names one bank. 0x23 gives High 2 and Low 3; a low nibble of 0x0F, as in 0x2F,
    // means that only the high one is reported.
    UINTN High = Banks >> 4, Low = Banks & 0x0F;
    Msg(STR_SMB_336);
    if (Low == 0x0F)
      PrintHiiMessage(-1, -1, nullptr, STR_SMB_338, mDebug1HiiHandle, High, High);
    else
      PrintHiiMessage(-1, -1, nullptr, STR_SMB_337, mDebug1HiiHandle, High, Low, High, Low);
  }
  P.Dec8("CurrentSpeed", 0x06);
  P.Bits(STR_SMB_451, kMemoryModuleTypeTable, 0x07, 2);
  // The byte here and the one at 0x0A use the same encoding, so the label printed first is what
  // distinguishes them.
  if (S.Has(0x09, 1)) {
    Msg(STR_SMB_153);
    ShowMemoryModuleSize(S.Byte(0x09));
  }
  if (S.Has(0x0A, 1)) {
    Msg(STR_SMB_154);
    ShowMemoryModuleSize(S.Byte(0x0A));
  }
  P.Bits(STR_SMB_452, kMemoryModuleErrorStatusTable, 0x0B, 1);
}

VOID PrintCacheConfiguration(UINT16 Configuration) {
  Msg(STR_SMB_355);
  // Listed from the highest bit down, and the loop stops at the first one set, so at most one of
  // these messages appears.
  const struct {
    UINT16 Bit;
    EFI_STRING_ID Message;
  } kReserved[] = {{15, STR_SMB_320}, {14, STR_SMB_319}, {13, STR_SMB_318}, {12, STR_SMB_317},
                   {11, STR_SMB_316}, {10, STR_SMB_315}, {4, STR_SMB_311}};
  for (const auto &R : kReserved) {
    if ((Configuration & (1u << R.Bit)) != 0) {
      Msg(R.Message);
      break;
    }
  }
  static const EFI_STRING_ID kModes[4] = {STR_SMB_356, STR_SMB_357, STR_SMB_358, STR_SMB_223};
  // The word is packed: bits 8-9 select the mode, bit 7 enabled or disabled, bits 5-6 the
  // location, bit 3 the next message, and bits 0-2 the level less one. 0x0180 prints STR_SMB_357,
  // STR_SMB_393, STR_SMB_359, STR_SMB_362 and level 1.
  Msg(kModes[(Configuration >> 8) & 3]);
  Msg((Configuration & 0x80) != 0 ? STR_SMB_393 : STR_SMB_392);
  static const EFI_STRING_ID kLocations[4] = {STR_SMB_359, STR_SMB_360, STR_SMB_329, STR_SMB_223};
  Msg(kLocations[(Configuration >> 5) & 3]);
  Msg((Configuration & 0x08) != 0 ? STR_SMB_361 : STR_SMB_362);
  PrintHiiMessage(-1, -1, nullptr, STR_SMB_363, mDebug1HiiHandle, (Configuration & 7) + 1);
}

VOID PrintType7(CONST FieldPrinter &P) {
  CONST SmbiosStructure &S = P.S;
  P.String("SocketDesignation", 0x04);
  if (S.Has(0x05, 2)) PrintCacheConfiguration(S.Word(0x05));
  P.Hex16("MaximumCacheSize", 0x07);
  P.Hex16("InstalledSize", 0x09);
  P.Hex16("SupportedSRAMType", 0x0B);
  P.Hex16("CurrentSRAMType", 0x0D);
  // The same field was just printed as a raw word; this line names the bits of its first byte.
  P.Bits(STR_SMB_453, kCacheSramTypeTable, 0x0D, 1);
  P.Hex8("CacheSpeed", 0x0F);
  P.Table(STR_SMB_454, kCacheErrorCorrectionTable, 0x10);
  P.Table(STR_SMB_455, kSystemCacheTypeTable, 0x11);
  P.Table(STR_SMB_456, kCacheAssociativityTable, 0x12);
  if (P.Version(3, 1) && P.Above(0x13)) {
    P.Hex32("MaximumCacheSize2", 0x13);
    P.Hex32("InstalledSize2", 0x17);
  }
}

VOID PrintType8(CONST FieldPrinter &P) {
  CONST SmbiosStructure &S = P.S;
  P.String("InternalReferenceDesignator", 0x04);
  if (S.Has(0x05, 1)) {
    // Both connector types are decoded with the same table and label, so a prefix is printed to
    // tell internal from external.
    PrintToConsole(u"Internal ");
    ShowValue(STR_SMB_457, kPortConnectorTypeTable, S.Byte(0x05));
  }
  P.String("ExternalReferenceDesignator", 0x06);
  if (S.Has(0x07, 1)) {
    Msg(STR_SMB_155);
    ShowValue(STR_SMB_457, kPortConnectorTypeTable, S.Byte(0x07));
  }
  P.Table(STR_SMB_458, kPortTypeTable, 0x08);
}

VOID PrintSlotId(UINT8 SlotType, UINT16 SlotId) {
  ShowValue(STR_SMB_459, kSystemSlotTypeTable, SlotType);
  Msg(STR_SMB_347);
  // How SlotId is read depends on SlotType. For types 0x04 and 0x05 it must lie in 1 to 15, so 3
  // is printed and 0 or 16 gives STR_SMB_350. The other branches print the id unchecked or, for
  // types without a rule here, do not print it.
  if (SlotType == 0x04 || SlotType == 0x05) {
    Msg(SlotType == 0x04 ? STR_SMB_348 : STR_SMB_351);
    if (SlotId >= 1 && SlotId <= 15)
      PrintHiiMessage(-1, -1, nullptr, STR_SMB_349, mDebug1HiiHandle, SlotId);
    else
      Msg(STR_SMB_350);
  } else if (SlotType == 0x06 || (SlotType >= 0x0E && SlotType <= 0x12) ||
             (SlotType >= 0xA5 && SlotType <= 0xB6)) {
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_353, mDebug1HiiHandle, SlotId);
  } else if (SlotType == 0x07) {
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_352, mDebug1HiiHandle, SlotId);
  } else {
    Msg(STR_SMB_354);
  }
}

VOID PrintType9(CONST FieldPrinter &P) {
  CONST SmbiosStructure &S = P.S;
  P.String("SlotDesignation", 0x04);
  P.Table(STR_SMB_459, kSystemSlotTypeTable, 0x05);
  P.Table(STR_SMB_460, kSlotDataBusWidthTable, 0x06);
  P.Table(STR_SMB_461, kSlotCurrentUsageTable, 0x07);
  P.Table(STR_SMB_462, kSlotLengthTable, 0x08);
  // A structure that reaches the id at 0x09 also contains the type at 0x05, so this one test
  // covers both reads.
  if (S.Has(0x09, 2)) PrintSlotId(S.Byte(0x05), S.Word(0x09));
  P.Bits(STR_SMB_463, kSlotCharacteristics1Table, 0x0B, 1);
  P.Bits(STR_SMB_464, kSlotCharacteristics2Table, 0x0C, 1);
  if (P.Version(2, 6) && P.Above(0x0D)) {
    P.Hex16("SegmentGroupNum", 0x0D);
    P.Hex8("BusNum", 0x0F);
    P.Hex8("DevFuncNum", 0x10);
  }
  if (P.Version(3, 2) && P.Above(0x11)) P.Dec8("DataBusWidth", 0x11);
  if (P.Version(3, 2) && P.Above(0x12)) {
    P.Dec8("PeerGroupingCount", 0x12);
    UINTN Groups = S.Byte(0x12);
    // Each group is five bytes, a word followed by three single bytes, so group 2 starts at 0x18.
    // Requiring all five ends the list before a group that is cut off.
    for (UINTN Group = 1; Group <= Groups && S.Has(0x13 + 5 * (Group - 1), 5); Group++) {
      UINTN At = 0x13 + 5 * (Group - 1);
      PrintHiiMessage(-1, -1, nullptr, STR_SMB_156, mDebug1HiiHandle, Group);
      PrintHiiMessage(-1, -1, nullptr, STR_SMB_157, mDebug1HiiHandle, S.Word(At));
      PrintHiiMessage(-1, -1, nullptr, STR_SMB_158, mDebug1HiiHandle, S.Byte(At + 2));
      PrintHiiMessage(-1, -1, nullptr, STR_SMB_159, mDebug1HiiHandle, S.Byte(At + 3));
      PrintHiiMessage(-1, -1, nullptr, STR_SMB_160, mDebug1HiiHandle, S.Byte(At + 4));
    }
  }
}

}  // namespace

// The default branch serves type 9 and would also take a larger number, so callers must pass only
// types 0 to 9.
VOID PrintTypes0To9(UINT8 Type, CONST FieldPrinter &P) {
  switch (Type) {
    case 0:
      PrintType0(P);
      break;
    case 1:
      PrintType1(P);
      break;
    case 2:
      PrintType2(P);
      break;
    case 3:
      PrintType3(P);
      break;
    case 4:
      PrintType4(P);
      break;
    case 5:
      PrintType5(P);
      break;
    case 6:
      PrintType6(P);
      break;
    case 7:
      PrintType7(P);
      break;
    case 8:
      PrintType8(P);
      break;
    default:
      PrintType9(P);
      break;
  }
}
