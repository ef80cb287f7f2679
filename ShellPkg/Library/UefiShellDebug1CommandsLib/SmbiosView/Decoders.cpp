// The generic decoders of the value tables, the system management types of the event
// log and the processor families.
#include <Library/BaseMemoryLib.h>
#include <Library/UefiLib.h>

#include "SmbiosPrinters.h"
#include "ValueTables.h"

namespace {

// The most characters LookupValueText copies from a row's text, not counting the newline and the
// terminator it appends. A buffer passed to it therefore needs kTextLimit + 2 = 67 characters;
// PrintValueText sizes its buffer from this constant, so the two change together.
constexpr UINTN kTextLimit = 65;

// A key is either one value or a packed range, and its two bytes tell which. Key 0x0F07 has Low
// 0x07 and High 0x0F, so it matches 0x07 to 0x0F, both included. Key 0x0010 has High 0, which is
// not above Low, so it matches 0x10 alone.
BOOLEAN RowMatches(UINT16 Key, UINT8 Value) {
  UINT8 Low = (UINT8)Key, High = (UINT8)(Key >> 8);
  // The comparison is strict, so a plain one-byte key, whose High is 0, never counts as a range,
  // not even key 0. A range of one value would fall through to the equality below and match no
  // byte: 0x0505 equals no UINT8. Such a row has to be written as a plain key.
  if (High > Low) return Value >= Low && Value <= High;
  return Key == Value;
}

// Packs the bounds the way RowMatches unpacks them: RANGE(0x20, 0x27) becomes 0x2720. Both bounds
// must fit a byte, and Low must be below High.
#define RANGE(Low, High) (UINT16)((High) << 8 | (Low))

// The rows cover 0x01 to 0x30 with no gap or overlap; 0x00 has no row and decodes as undefined. A
// range row gives one text for all its values, so 0x20 and 0x27 print the same fan line.
// PrintSystemManagementType sends only values below 49 (0x31) here, so a row above 0x30 also needs
// that limit raised.
const SmbiosValueTextRow kSystemManagementRows[] = {
    {0x01, u" +2.5V Out of range, #2 "},
    {0x02, u" +3.3V Out of range "},
    {0x03, u" +5V Out of range "},
    {0x04, u" -5V Out of range "},
    {0x05, u" +12V Out of range "},
    {0x06, u" -12V Out of range "},
    {RANGE(0x07, 0x0F), u" Reserved for future out-of-range voltage levels "},
    {0x10, u" System board temperature out of range "},
    {0x11, u" Processor #1 temperature out of range "},
    {0x12, u" Processor #2 temperature out of range "},
    {0x13, u" Processor #3 temperature out of range "},
    {0x14, u" Processor #4 temperature out of range "},
    {RANGE(0x15, 0x1F), u" Reserved for future out-of-range temperatures"},
    {RANGE(0x20, 0x27), u" Fan n (n = 0 to 7) Out of range "},
    {RANGE(0x28, 0x2F), u" Reserved for future assignment via this specification "},
    {0x30, u" Chassis secure switch activated "},
};
const SmbiosTable kSystemManagementTable = {kSystemManagementRows, ARRAY_SIZE(kSystemManagementRows)};

// Processor Family (byte at 0x06) names.
const SmbiosValueTextRow kProcessorFamilyRows[] = {
    {0x01, u"Other"},
    {0x02, u"Unknown"},
    {0x03, u"8086"},
    {0x04, u"80286"},
    {0x05, u"Intel386(TM) processor"},
    {0x06, u"Intel486(TM) processor"},
    {0x07, u"8087"},
    {0x08, u"80287"},
    {0x09, u"80387"},
    {0x0A, u"80487"},
    {0x0B, u"Pentium processor Family"},
    {0x0C, u"Pentium Pro processor"},
    {0x0D, u"Pentium II processor"},
    {0x0E, u"Pentium processor with MMX technology"},
    {0x0F, u"Celeron processor"},
    {0x10, u"Pentium II Xeon processor"},
    {0x11, u"Pentium III processor"},
    {0x12, u"M1 Family"},
    {0x13, u"M2 Family"},
    {0x14, u"Intel Celeron M processor"},
    {0x15, u"Intel Pentium 4 HT processor"},
    {0x18, u"AMD Duron processor Family"},
    {0x19, u"K5 Family"},
    {0x1A, u"K6 Family"},
    {0x1B, u"K6-2"},
    {0x1C, u"K6-3"},
    {0x1D, u"AMD Athlon processor Family"},
    {0x1E, u"AMD29000 Family"},
    {0x1F, u"K6-2+"},
    {0x20, u"Power PC Family"},
    {0x21, u"Power PC 601"},
    {0x22, u"Power PC 603"},
    {0x23, u"Power PC 603+"},
    {0x24, u"Power PC 604"},
    {0x25, u"Power PC 620"},
    {0x26, u"Power PC x704"},
    {0x27, u"Power PC 750"},
    {0x28, u"Intel(R) Core(TM) Duo processor"},
    {0x29, u"Intel(R) Core(TM) Duo mobile processor"},
    {0x2A, u"Intel(R) Core(TM) Solo mobile processor"},
    {0x2B, u"Intel(R) Atom(TM) processor"},
    {0x2C, u"Intel(R) Core(TM) M processor"},
    {0x2D, u"Intel(R) Core(TM) m3 processor"},
    {0x2E, u"Intel(R) Core(TM) m5 processor"},
    {0x2F, u"Intel(R) Core(TM) m7 processor"},
    {0x30, u"Alpha Family"},
    {0x31, u"Alpha 21064"},
    {0x32, u"Alpha 21066"},
    {0x33, u"Alpha 21164"},
    {0x34, u"Alpha 21164PC"},
    {0x35, u"Alpha 21164a"},
    {0x36, u"Alpha 21264"},
    {0x37, u"Alpha 21364"},
    {0x38, u"AMD Turion II Ultra Dual-Core Mobile M Processor Family"},
    {0x39, u"AMD Turion II Dual-Core Mobile M Processor Family"},
    {0x3A, u"AMD Athlon II Dual-Core M Processor Family"},
    {0x3B, u"AMD Opteron 6100 Series Processor"},
    {0x3C, u"AMD Opteron 4100 Series Processor"},
    {0x3D, u"AMD Opteron 6200 Series Processor"},
    {0x3E, u"AMD Opteron 4200 Series Processor"},
    {0x3F, u"AMD FX Series Processor"},
    {0x40, u"MIPS Family"},
    {0x41, u"MIPS R4000"},
    {0x42, u"MIPS R4200"},
    {0x43, u"MIPS R4400"},
    {0x44, u"MIPS R4600"},
    {0x45, u"MIPS R10000"},
    {0x46, u"AMD C-Series Processor"},
    {0x47, u"AMD E-Series Processor"},
    {0x48, u"AMD A-Series Processor"},
    {0x49, u"AMD G-Series Processor"},
    {0x4A, u"AMD Z-Series Processor"},
    {0x4B, u"AMD R-Series Processor"},
    {0x4C, u"AMD Opteron 4300 Series Processor"},
    {0x4D, u"AMD Opteron 6300 Series Processor"},
    {0x4E, u"AMD Opteron 3300 Series Processor"},
    {0x4F, u"AMD FirePro Series Processor"},
    {0x50, u"SPARC Family"},
    {0x51, u"SuperSPARC"},
    {0x52, u"microSPARC II"},
    {0x53, u"microSPARC IIep"},
    {0x54, u"UltraSPARC"},
    {0x55, u"UltraSPARC II"},
    {0x56, u"UltraSPARC IIi"},
    {0x57, u"UltraSPARC III"},
    {0x58, u"UltraSPARC IIIi"},
    {0x60, u"68040 Family"},
    {0x61, u"68xxx"},
    {0x62, u"68000"},
    {0x63, u"68010"},
    {0x64, u"68020"},
    {0x65, u"68030"},
    {0x66, u"AMD Athlon(TM) X4 Quad-Core Processor Family"},
    {0x67, u"AMD Opteron(TM) X1000 Series Processor"},
    {0x68, u"AMD Opteron(TM) X2000 Series APU"},
    {0x69, u"AMD Opteron(TM) A-Series Processor"},
    {0x6A, u"AMD Opteron(TM) X3000 Series APU"},
    {0x6B, u"AMD Zen Processor Family"},
    {0x70, u"Hobbit Family"},
    {0x78, u"Crusoe TM5000 Family"},
    {0x79, u"Crusoe TM3000 Family"},
    {0x7A, u"Efficeon TM8000 Family"},
    {0x80, u"Weitek"},
    {0x82, u"Itanium processor"},
    {0x83, u"AMD Athlon 64 Processor Family"},
    {0x84, u"AMD Opteron Processor Family"},
    {0x85, u"AMD Sempron Processor Family"},
    {0x86, u"AMD Turion 64 Mobile Technology"},
    {0x87, u"Dual-Core AMD Opteron Processor Family"},
    {0x88, u"AMD Athlon 64 X2 Dual-Core Processor Family"},
    {0x89, u"AMD Turion 64 X2 Mobile Technology"},
    {0x8A, u"Quad-Core AMD Opteron Processor Family"},
    {0x8B, u"Third-Generation AMD Opteron Processor Family"},
    {0x8C, u"AMD Phenom FX Quad-Core Processor Family"},
    {0x8D, u"AMD Phenom X4 Quad-Core Processor Family"},
    {0x8E, u"AMD Phenom X2 Dual-Core Processor Family"},
    {0x8F, u"AMD Athlon X2 Dual-Core Processor Family"},
    {0x90, u"PA-RISC Family"},
    {0x91, u"PA-RISC 8500"},
    {0x92, u"PA-RISC 8000"},
    {0x93, u"PA-RISC 7300LC"},
    {0x94, u"PA-RISC 7200"},
    {0x95, u"PA-RISC 7100LC"},
    {0x96, u"PA-RISC 7100"},
    {0xA0, u"V30 Family"},
    {0xA1, u"Quad-Core Intel(R) Xeon(R) processor 3200 Series"},
    {0xA2, u"Dual-Core Intel(R) Xeon(R) processor 3000 Series"},
    {0xA3, u"Quad-Core Intel(R) Xeon(R) processor 5300 Series"},
    {0xA4, u"Dual-Core Intel(R) Xeon(R) processor 5100 Series"},
    {0xA5, u"Dual-Core Intel(R) Xeon(R) processor 5000 Series"},
    {0xA6, u"Dual-Core Intel(R) Xeon(R) processor LV"},
    {0xA7, u"Dual-Core Intel(R) Xeon(R) processor ULV"},
    {0xA8, u"Dual-Core Intel(R) Xeon(R) processor 7100 Series"},
    {0xA9, u"Quad-Core Intel(R) Xeon(R) processor 5400 Series"},
    {0xAA, u"Quad-Core Intel(R) Xeon(R) processor"},
    {0xAB, u"Dual-Core Intel(R) Xeon(R) processor 5200 Series"},
    {0xAC, u"Dual-Core Intel(R) Xeon(R) processor 7200 Series"},
    {0xAD, u"Quad-Core Intel(R) Xeon(R) processor 7300 Series"},
    {0xAE, u"Quad-Core Intel(R) Xeon(R) processor 7400 Series"},
    {0xAF, u"Multi-Core Intel(R) Xeon(R) processor 7400 Series"},
    {0xB0, u"Pentium III Xeon processor"},
    {0xB1, u"Pentium III Processor with Intel SpeedStep Technology"},
    {0xB2, u"Pentium 4 processor"},
    {0xB3, u"Intel Xeon processor"},
    {0xB4, u"AS400 Family"},
    {0xB5, u"Intel Xeon processor MP"},
    {0xB6, u"AMD Athlon XP Family"},
    {0xB7, u"AMD Athlon MP Family"},
    {0xB8, u"Intel Itanium 2 processor"},
    {0xB9, u"Intel Pentium M processor"},
    {0xBA, u"Intel Celeron D processor"},
    {0xBB, u"Intel Pentium D processor"},
    {0xBC, u"Intel Pentium Processor Extreme Edition"},
    {0xBD, u"Intel(R) Core(TM) Solo Processor"},
    {0xBF, u"Intel(R) Core(TM) 2 Duo Processor"},
    {0xC0, u"Intel(R) Core(TM) 2 Solo processor"},
    {0xC1, u"Intel(R) Core(TM) 2 Extreme processor"},
    {0xC2, u"Intel(R) Core(TM) 2 Quad processor"},
    {0xC3, u"Intel(R) Core(TM) 2 Extreme mobile processor"},
    {0xC4, u"Intel(R) Core(TM) 2 Duo mobile processor"},
    {0xC5, u"Intel(R) Core(TM) 2 Solo mobile processor"},
    {0xC6, u"Intel(R) Core(TM) i7 processor"},
    {0xC7, u"Dual-Core Intel(R) Celeron(R) Processor"},
    {0xC8, u"IBM390 Family"},
    {0xC9, u"G4"},
    {0xCA, u"G5"},
    {0xCB, u"ESA/390 G6"},
    {0xCC, u"z/Architecture base"},
    {0xCD, u"Intel(R) Core(TM) i5 processor"},
    {0xCE, u"Intel(R) Core(TM) i3 processor"},
    {0xCF, u"Intel(R) Core(TM) i9 processor"},
    {0xD2, u"ViaC7M"},
    {0xD3, u"ViaC7D"},
    {0xD4, u"ViaC7"},
    {0xD5, u"Eden"},
    {0xD6, u"Multi-Core Intel(R) Xeon(R) processor"},
    {0xD7, u"Dual-Core Intel(R) Xeon(R) processor 3xxx Series"},
    {0xD8, u"Quad-Core Intel(R) Xeon(R) processor 3xxx Series"},
    {0xDA, u"Dual-Core Intel(R) Xeon(R) processor 5xxx Series"},
    {0xDB, u"Quad-Core Intel(R) Xeon(R) processor 5xxx Series"},
    {0xDD, u"Dual-Core Intel(R) Xeon(R) processor 7xxx Series"},
    {0xDE, u"Quad-Core Intel(R) Xeon(R) processor 7xxx Series"},
    {0xDF, u"Multi-Core Intel(R) Xeon(R) processor 7xxx Series"},
    {0xE0, u"Multi-Core Intel(R) Xeon(R) processor 3400 Series"},
    {0xE4, u"AMD Opteron 3000 Series Processor"},
    {0xE5, u"AMD Sempron(TM) II Processor"},
    {0xE6, u"Embedded AMD Opteron(TM) Quad-Core Processor Family"},
    {0xE7, u"AMD Phenom(TM) Triple-Core Processor Family"},
    {0xE8, u"AMD Turion(TM) Ultra Dual-Core Mobile Processor Family"},
    {0xE9, u"AMD Turion(TM) Dual-Core Mobile Processor Family"},
    {0xEA, u"AMD Athlon(TM) Dual-Core Processor Family"},
    {0xEB, u"AMD Sempron(TM) SI Processor Family"},
    {0xEC, u"AMD Phenom(TM) II Processor Family"},
    {0xED, u"AMD Athlon(TM) II Processor Family"},
    {0xEE, u"Six-Core AMD Opteron(TM) Processor Family"},
    {0xEF, u"AMD Sempron(TM) M Processor Family"},
    {0xFA, u"i860"},
    {0xFB, u"i960"},
};

// Family values that do not fit a byte. They cannot be rows of a SmbiosTable: RowMatches would
// take key 0x100 for the range 0x00 to 0x01, and the lookup accepts only an 8-bit value.
struct FamilyName {
  UINT16 Value;
  // Ends with its own newline, unlike the texts of the value rows. PrintProcessorFamily relies on
  // this and adds a newline only to the one-byte family names, so a name entered here without one
  // would run into the output that follows.
  CONST CHAR16 *Text;
};
const FamilyName kProcessorFamily2Names[] = {
    {0x100, u"ARMv7\n"},       {0x101, u"ARMv8\n"},       {0x104, u"SH-3\n"},
    {0x105, u"SH-4\n"},        {0x118, u"ARM\n"},         {0x119, u"StrongARM\n"},
    {0x12C, u"6x86\n"},        {0x12D, u"MediaGX\n"},     {0x12E, u"MII\n"},
    {0x140, u"WinChip\n"},     {0x15E, u"DSP\n"},         {0x1F4, u"Video Processor\n"},
    {0x200, u"RISC-V RV32\n"}, {0x201, u"RISC-V RV64\n"}, {0x202, u"RISC-V RV128\n"},
};

}  // namespace

// Searches the rows in order and lets the first match win. Buffer receives a terminated line in
// either case: the row's text plus a newline, with Value returned, or "Undefined Value" with 0xFF
// returned. The caller must supply room for kTextLimit + 2 characters, because no size is passed
// in.
UINT8 LookupValueText(CONST SmbiosTable &Table, UINT8 Value, CHAR16 *Buffer) {
  for (UINTN Index = 0; Index < Table.Count; Index++) {
    if (!RowMatches(Table.Rows[Index].Key, Value)) continue;
    CONST CHAR16 *Text = Table.Rows[Index].Text;
    UINTN Copied = 0;
    // Ends at the text's terminator or at the limit, whichever comes first, so a longer text is
    // cut to 65 characters. In that case the newline lands at index 65 and the terminator at index
    // 66, the last place of a 67-character buffer.
    while (Copied < kTextLimit && Text[Copied] != 0) {
      Buffer[Copied] = Text[Copied];
      Copied++;
    }
    Buffer[Copied++] = u'\n';
    Buffer[Copied] = 0;
    return Value;
  }
  // This text brings its own newline. Its 16 characters and the terminator need far less room than
  // the longest matching row, so the same buffer size serves both outcomes.
  CONST CHAR16 *Undefined = u"Undefined Value\n";
  UINTN Length = 0;
  while (Undefined[Length] != 0) {
    Buffer[Length] = Undefined[Length];
    Length++;
  }
  Buffer[Length] = 0;
  return 0xFF;
}

VOID PrintValueText(CONST SmbiosTable &Table, UINT8 Value) {
  CHAR16 Buffer[kTextLimit + 2] = {};
  LookupValueText(Table, Value, Buffer);
  // The text goes in as an argument and not as the format, so a percent sign in a row would not be
  // taken for a format directive.
  PrintToConsole(u"%s", Buffer);
}

// Here a row's key is a bit number, not a value or a range as in LookupValueText, so a table suits
// only one of the two. Names come out in table order, joined by " | ". With rows for bits 0 and 2
// and a Value of 0x0D, both names are printed and Left ends as 0x08, the bit without a row.
VOID PrintBitNames(CONST SmbiosTable &Table, UINT32 Value) {
  UINT32 Left = Value;
  BOOLEAN Printed = FALSE;
  for (UINTN Index = 0; Index < Table.Count; Index++) {
    UINT16 Bit = Table.Rows[Index].Key;
    // The range test must come first: shifting a 32-bit value by 32 or more is undefined. A row
    // with such a key is passed over.
    if (Bit > 31 || (Value & (1u << Bit)) == 0) continue;
    if (Printed) PrintToConsole(u" | ");
    PrintToConsole(u"%s", Table.Rows[Index].Text);
    // Left keeps the set bits that no row has named yet. The test above uses Value and not Left,
    // so clearing a bit here does not hide a later row with the same key.
    Left &= ~(1u << Bit);
    Printed = TRUE;
  }
  // Reached without a name either because Value is 0 or because none of its set bits has a row. In
  // the second case Left is still nonzero, so the next message follows this one.
  if (!Printed) PrintHiiMessage(-1, -1, nullptr, STR_SMB_434, mDebug1HiiHandle);
  if (Left != 0) PrintHiiMessage(-1, -1, nullptr, STR_SMB_435, mDebug1HiiHandle, Left);
  PrintToConsole(u"\n");
}

// The ranges are tested from the top down, so each test needs only its lower bound. The 0x80000000
// test has to lead, since such a value would also pass the 0x20000 test. For example, 0x00010005
// selects STR_SMB_473, while 0x00020000 and 49 both select STR_SMB_472.
VOID PrintSystemManagementType(UINT32 Value) {
  PrintHiiMessage(-1, -1, nullptr, STR_SMB_470, mDebug1HiiHandle);
  if ((Value & 0x80000000u) != 0) {
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_471, mDebug1HiiHandle);
  } else if (Value >= 0x20000) {
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_472, mDebug1HiiHandle);
  } else if (Value >= 0x10000) {
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_473, mDebug1HiiHandle);
  } else if (Value >= 49) {
    PrintHiiMessage(-1, -1, nullptr, STR_SMB_472, mDebug1HiiHandle);
  } else {
    // Value is below 49 here, so the cast drops nothing. A value of 0 also arrives here and prints
    // as undefined, since the table starts at 0x01.
    PrintValueText(kSystemManagementTable, (UINT8)Value);
  }
}

// The label goes out first and PrintValueText completes it with the text and the newline. A value
// without a row still gets its label, followed by "Undefined Value".
VOID ShowValue(EFI_STRING_ID Label, CONST SmbiosTable &Table, UINT8 Value) {
  PrintHiiMessage(-1, -1, nullptr, Label, mDebug1HiiHandle);
  PrintValueText(Table, Value);
}

// The counterpart of ShowValue for bit fields: Table must be keyed by bit number, as PrintBitNames
// expects.
VOID ShowBits(EFI_STRING_ID Label, CONST SmbiosTable &Table, UINT32 Value) {
  PrintHiiMessage(-1, -1, nullptr, Label, mDebug1HiiHandle);
  PrintBitNames(Table, Value);
}

// The top bit is a flag and not part of the type, so it is masked off before the lookup and
// reported by a message of its own. A Value of 0x83 looks up 0x03 and then prints STR_SMB_440;
// 0x03 prints the type alone.
VOID ShowChassisType(UINT8 Value) {
  ShowValue(STR_SMB_439, kChassisTypeTable, Value & 0x7F);
  if ((Value & 0x80) != 0) PrintHiiMessage(-1, -1, nullptr, STR_SMB_440, mDebug1HiiHandle);
}

VOID ShowChassisState(UINT8 Value) {
  ShowValue(STR_SMB_441, kChassisStateTable, Value);
}

// Extended chooses which list is searched, and the other is not tried when the search fails. A
// found name returns at once, so the closing message is reached only by a family the chosen list
// lacks.
VOID PrintProcessorFamily(UINT16 Family, BOOLEAN Extended) {
  PrintHiiMessage(-1, -1, nullptr, STR_SMB_221, mDebug1HiiHandle);
  if (Extended) {
    for (const FamilyName &Name : kProcessorFamily2Names) {
      if (Name.Value == Family) {
        PrintToConsole(u"%s", Name.Text);
        return;
      }
    }
  } else {
    for (const SmbiosValueTextRow &Row : kProcessorFamilyRows) {
      // Compares all 16 bits instead of calling RowMatches, whose UINT8 parameter would narrow the
      // family: 0x0106 would become 0x06 and match a wrong name. A RANGE key would therefore not
      // work in this list.
      if (Row.Key == Family) {
        PrintToConsole(u"%s\n", Row.Text);
        return;
      }
    }
  }
  PrintHiiMessage(-1, -1, nullptr, STR_SMB_304, mDebug1HiiHandle);
}

// Types without a row in kStructureTypeTable print "Undefined Value", so the header of a structure
// with an unlisted type still gets a complete line.
VOID PrintStructureTypeText(UINT8 Type) {
  PrintValueText(kStructureTypeTable, Type);
}
