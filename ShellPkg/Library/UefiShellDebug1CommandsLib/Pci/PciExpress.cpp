// The PCI Express capability structure, register by register with its bit fields.
#include <Library/BaseMemoryLib.h>

#include "PciInternal.h"

namespace {

// The capability structure through the Root Status register.
constexpr UINTN kPcieCapabilitySize = 0x24;

// Columns (the position of the value) of each register's field lines.
constexpr UINTN kCapColumn = 36, kDeviceColumn = 44, kLinkColumn = 54, kSlotStatusColumn = 41,
                kRootColumn = 48;

// Groups the registers by the port types that have them. ExplainerApplies turns the group into a
// decision about the field lines; the raw register value is printed in any case.
enum PcieRowKind : UINT8 { RowCommon, RowDevice, RowLink, RowSlot, RowRoot };

// Cap is the start of the capability structure, not of configuration space, so explainers use
// offsets relative to the capability.
typedef VOID (*PcieExplainer)(CONST UINT8 *Cap);

// One register of the structure. ExplainPciExpress uses Offset and Width both to read the value
// and to check that it lies inside the available bytes.
struct PcieRegisterRow {
  EFI_STRING_ID Message;
  // Counted from the start of the capability.
  UINT8 Offset;
  UINT8 Width;  // bytes
  // Null for a register that has no fields to break down; then only its raw value is shown.
  PcieExplainer Explain;
  PcieRowKind Kind;
};

// Both ends are included: Bits(0x0142, 4, 7) shifts to 0x14 and masks with 0xF, giving 4. The mask
// is built in 64 bits so that a full 32-bit field does not shift by the width of the type. Low
// must not exceed High, and High must not exceed 31.
UINT32 Bits(UINT32 Value, UINTN Low, UINTN High) {
  return (Value >> Low) & (UINT32)((1ull << (High - Low + 1)) - 1);
}

// The type is bits 7:4 of the register at offset 2, which is the upper half of its low byte: 0x42
// gives type 4, a root port.
UINT8 PortType(CONST UINT8 *Cap) {
  return (UINT8)(Cap[2] >> 4);
}

BOOLEAN OneOf(UINT8 Value, CONST UINT8 *Set, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++)
    if (Set[Index] == Value) return TRUE;
  return FALSE;
}
// The array is taken by reference so that its length is deduced and cannot disagree with the list.
// A plain pointer does not compile here.
template <UINTN N>
BOOLEAN PortIn(CONST UINT8 *Cap, CONST UINT8 (&Types)[N]) {
  return OneOf(PortType(Cap), Types, N);
}

// The index is the encoded type, so entries 2 and 3 must stay as placeholders to keep the root
// port at 4. The four-bit field can reach 15; values from 11 up take the fallback.
CONST CHAR16 *PortTypeText(UINT8 Type) {
  static CONST CHAR16 *CONST kTypes[] = {u"PCI Express Endpoint",
                                         u"Legacy PCI Express Endpoint",
                                         u"Unknown Type",
                                         u"Unknonw Type",
                                         u"Root Port of PCI Express Root Complex",
                                         u"Upstream Port of PCI Express Switch",
                                         u"Downstream Port of PCI Express Switch",
                                         u"PCI Express to PCI/PCI-X Bridge",
                                         u"PCI/PCI-X to PCI Express Bridge",
                                         u"Root Complex Integrated Endpoint",
                                         u"Root Complex Event Collector"};
  return Type < ARRAY_SIZE(kTypes) ? kTypes[Type] : u"Unknown Type";
}

// The encoding starts at 1, so 3 selects 8.0 GT/s. Zero is tested first because Value - 1 would
// wrap; it and anything above 5 read as reserved.
CONST CHAR16 *SpeedText(UINT32 Value) {
  static CONST CHAR16 *CONST kSpeeds[] = {u"2.5 GT/s", u"5.0 GT/s", u"8.0 GT/s", u"16.0 GT/s", u"32.0 GT/s"};
  return Value >= 1 && Value <= ARRAY_SIZE(kSpeeds) ? kSpeeds[Value - 1] : u"Reserved";
}

// Each step divides by ten: 0 is 1.0x and 2 is 0.01x. The mask keeps the index inside the four
// entries whatever is passed.
CONST CHAR16 *ScaleText(UINT32 Value) {
  static CONST CHAR16 *CONST kScales[] = {u"1.0x", u"0.1x", u"0.01x", u"0.001x"};
  return kScales[Value & 3];
}

// Decodes the two-bit indicator setting, where 1 is on, 2 blinks and 3 is off.
CONST CHAR16 *IndicatorText(UINT32 Value) {
  static CONST CHAR16 *CONST kIndicators[] = {u"Reserved", u"On", u"Blink", u"Off"};
  return kIndicators[Value & 3];
}

// One field line: two blanks, the name, a colon, blanks up to Column, then the value in
// the highlight colour.
VOID EFIAPI Field(UINTN Column, CONST CHAR16 *Name, CONST CHAR16 *ValueFormat, ...) {
  // This buffer becomes a format string, not finished text. Name is copied into it unescaped, so a
  // name must not contain a percent sign.
  CHAR16 Format[160];
  UINTN Length = 0;
  // Stops one character short of the end, which keeps room for the terminator. Text that does not
  // fit is cut without notice.
  auto Append = [&](CONST CHAR16 *Text) {
    while (*Text != 0 && Length + 1 < ARRAY_SIZE(Format)) Format[Length++] = *Text++;
  };
  Append(u"  ");
  Append(Name);
  Append(u":");
  // The body runs once before the test, so a name that reaches past Column still gets one blank.
  // For the name "Capability Version(3:0)" and column 36, blanks, name and colon take 26
  // characters and ten blanks follow.
  do {
    Append(u" ");
  } while (Length < Column && Length + 1 < ARRAY_SIZE(Format));
  // %E switches to the highlight colour and the closing %N switches back; without the latter, the
  // text that follows would stay highlighted.
  Append(u"%E");
  Append(ValueFormat);
  Append(u"%N\r\n");
  Format[Length] = 0;
  VA_LIST Marker;
  // The variable arguments belong to the conversions in ValueFormat, which are the only ones in
  // the assembled string that consume any.
  VA_START(Marker, ValueFormat);
  ShellPrintWorker(-1, -1, Format, Marker);
  VA_END(Marker);
}

// The same bit serves as both ends of the range, so the value shown is 0 or 1.
VOID FlagField(UINTN Column, CONST CHAR16 *Name, UINT32 Register, UINTN BitIndex) {
  Field(Column, Name, u"%d", Bits(Register, BitIndex, BitIndex));
}

// Sizes are powers of two from 128 bytes: 0 gives 128, 2 gives 512 and 5 gives 4096. Codes 6 and 7
// have no size.
VOID SizeField(UINTN Column, CONST CHAR16 *Name, UINT32 Encoded) {
  if (Encoded < 6)
    Field(Column, Name, u"%d bytes", 128u << Encoded);
  else
    Field(Column, Name, u"Unknown");
}

VOID DescribePcieCapabilityRegister(CONST UINT8 *Cap) {
  UINT32 Register = PciWord(Cap + 2);
  Field(kCapColumn, u"Capability Version(3:0)", u"0x%04x", Bits(Register, 0, 3));
  Field(kCapColumn, u"Device/PortType(7:4)", u"%s", PortTypeText((UINT8)Bits(Register, 4, 7)));
  // Only root ports (4) and switch downstream ports (6) can have a slot, so the bit is left out
  // for other types.
  static CONST UINT8 kSlotPorts[] = {4, 6};
  if (PortIn(Cap, kSlotPorts)) FlagField(kCapColumn, u"Slot Implemented(8)", Register, 8);
  Field(kCapColumn, u"Interrupt Message Number(13:9)", u"0x%05x", Bits(Register, 9, 13));
}

VOID DescribePcieDeviceCapabilities(CONST UINT8 *Cap) {
  UINT32 Register = PciDword(Cap + 4);
  // The endpoint types: native, legacy and root complex integrated. They alone get the acceptable
  // latency and function reset lines.
  static CONST UINT8 kEndpoints[] = {0, 1, 9};
  SizeField(kDeviceColumn, u"Max_Payload_Size Supported(2:0)", Bits(Register, 0, 2));
  Field(kDeviceColumn, u"Phantom Functions Supported(4:3)", u"%d", Bits(Register, 3, 4));
  Field(kDeviceColumn, u"Extended Tag Field Supported(5)", u"%d-bit Tag field supported",
        Bits(Register, 5, 5) != 0 ? 8 : 5);
  if (PortIn(Cap, kEndpoints)) {
    // The latency doubles with each code, and the unit changes at 4 to keep the numbers short: 0
    // is 64 ns, 3 is 512 ns, 4 is 1 us and 6 is 4 us. Code 7 means no limit.
    UINT32 L0s = Bits(Register, 6, 8);
    if (L0s < 4)
      Field(kDeviceColumn, u"Endpoint L0s Acceptable Latency(8:6)", u"Maximum of %d ns", 1u << (L0s + 6));
    else if (L0s < 7)
      Field(kDeviceColumn, u"Endpoint L0s Acceptable Latency(8:6)", u"Maximum of %d us", 1u << (L0s - 4));
    else
      Field(kDeviceColumn, u"Endpoint L0s Acceptable Latency(8:6)", u"No limit");
    // The same doubling, in microseconds throughout: 0 is 1 us and 6 is 64 us.
    UINT32 L1 = Bits(Register, 9, 11);
    if (L1 < 7)
      Field(kDeviceColumn, u"Endpoint L1 Acceptable Latency(11:9)", u"Maximum of %d us", 1u << L1);
    else
      Field(kDeviceColumn, u"Endpoint L1 Acceptable Latency(11:9)", u"No limit");
  }
  FlagField(kDeviceColumn, u"Role-based Error Reporting(15)", Register, 15);
  // The captured power limit is shown for a switch upstream port (5) only; endpoints get the reset
  // bit instead, and other types neither.
  if (PortType(Cap) == 5) {
    Field(kDeviceColumn, u"Captured Slot Power Limit Value(25:18)", u"0x%02x", Bits(Register, 18, 25));
    Field(kDeviceColumn, u"Captured Slot Power Limit Scale(27:26)", u"%s", ScaleText(Bits(Register, 26, 27)));
  } else if (PortIn(Cap, kEndpoints)) {
    FlagField(kDeviceColumn, u"Function Level Reset Capability(28)", Register, 28);
  }
}

VOID DescribePcieDeviceControl(CONST UINT8 *Cap) {
  UINT32 Register = PciWord(Cap + 8);
  FlagField(kDeviceColumn, u"Correctable Error Reporting Enable(0)", Register, 0);
  FlagField(kDeviceColumn, u"Non-Fatal Error Reporting Enable(1)", Register, 1);
  FlagField(kDeviceColumn, u"Fatal Error Reporting Enable(2)", Register, 2);
  FlagField(kDeviceColumn, u"Unsupported Request Reporting Enable(3)", Register, 3);
  FlagField(kDeviceColumn, u"Enable Relaxed Ordering(4)", Register, 4);
  // Uses the same size code as the supported maximum in the device capabilities, so the two lines
  // can be compared directly.
  SizeField(kDeviceColumn, u"Max_Payload_Size(7:5)", Bits(Register, 5, 7));
  FlagField(kDeviceColumn, u"Extended Tag Field Enable(8)", Register, 8);
  FlagField(kDeviceColumn, u"Phantom Functions Enable(9)", Register, 9);
  FlagField(kDeviceColumn, u"Auxiliary (AUX) Power PM Enable(10)", Register, 10);
  FlagField(kDeviceColumn, u"Enable No Snoop(11)", Register, 11);
  SizeField(kDeviceColumn, u"Max_Read_Request_Size(14:12)", Bits(Register, 12, 14));
  // Bit 15 is shown only for a PCI Express to PCI bridge (7), where it has this meaning.
  if (PortType(Cap) == 7) FlagField(42, u"Bridge Configuration Retry Enable(15)", Register, 15);
}

// Control and status share one double word but are read as separate words, so the bit numbers
// start again at 0 here.
VOID DescribePcieDeviceStatus(CONST UINT8 *Cap) {
  UINT32 Register = PciWord(Cap + 0x0A);
  FlagField(kDeviceColumn, u"Correctable Error Detected(0)", Register, 0);
  FlagField(kDeviceColumn, u"Non-Fatal Error Detected(1)", Register, 1);
  FlagField(kDeviceColumn, u"Fatal Error Detected(2)", Register, 2);
  FlagField(kDeviceColumn, u"Unsupported Request Detected(3)", Register, 3);
  FlagField(kDeviceColumn, u"AUX Power Detected(4)", Register, 4);
  FlagField(kDeviceColumn, u"Transactions Pending(5)", Register, 5);
}

VOID DescribePcieLinkCapabilities(CONST UINT8 *Cap) {
  UINT32 Register = PciDword(Cap + 0x0C);
  // The first entry completes the format's "Supported" to "Not Supported". This table has four
  // entries for a two-bit field and the two below have eight for three bits, so the indexes need
  // no range check.
  static CONST CHAR16 *CONST kAspm[] = {u"Not", u"L0s", u"L1", u"L0s and L1"};
  static CONST CHAR16 *CONST kL0sExit[] = {u"Less than 64ns",
                                           u"64ns to less than 128ns",
                                           u"128ns to less than 256ns",
                                           u"256ns to less than 512ns",
                                           u"512ns to less than 1us",
                                           u"1us to less than 2us",
                                           u"2us-4us",
                                           u"More than 4us"};
  static CONST CHAR16 *CONST kL1Exit[] = {u"Less than 1us",
                                          u"1us to less than 2us",
                                          u"2us to less than 4us",
                                          u"4us to less than 8us",
                                          u"8us to less than 16us",
                                          u"16us to less than 32us",
                                          u"32us-64us",
                                          u"More than 64us"};
  Field(kLinkColumn, u"Maximum Link Speed(3:0)", u"%s", SpeedText(Bits(Register, 0, 3)));
  // The width is stored as the plain number of lanes, so a field of 8 prints x8.
  Field(kLinkColumn, u"Maximum Link Width(9:4)", u"x%d", Bits(Register, 4, 9));
  Field(kLinkColumn, u"Active State Power Management Support(11:10)", u"%s Supported",
        kAspm[Bits(Register, 10, 11)]);
  Field(kLinkColumn, u"L0s Exit Latency(14:12)", u"%s", kL0sExit[Bits(Register, 12, 14)]);
  Field(kLinkColumn, u"L1 Exit Latency(17:15)", u"%s", kL1Exit[Bits(Register, 15, 17)]);
  FlagField(kLinkColumn, u"Clock Power Management(18)", Register, 18);
  FlagField(kLinkColumn, u"Surprise Down Error Reporting Capable(19)", Register, 19);
  FlagField(kLinkColumn, u"Data Link Layer Link Active Reporting Capable(20)", Register, 20);
  FlagField(kLinkColumn, u"Link Bandwidth Notification Capability(21)", Register, 21);
  Field(kLinkColumn, u"Port Number(31:24)", u"0x%02x", Bits(Register, 24, 31));
}

VOID DescribePcieLinkControl(CONST UINT8 *Cap) {
  UINT32 Register = PciWord(Cap + 0x10);
  static CONST CHAR16 *CONST kAspmControl[] = {u"Disabled", u"L0s Entry Enabled", u"L1 Entry Enabled",
                                               u"L0s and L1 Entry Enabled"};
  // The completion boundary line is left out for both kinds of switch port.
  static CONST UINT8 kSwitchPorts[] = {5, 6};
  // Endpoints (0, 1, 9), switch upstream ports (5) and PCI Express to PCI bridges (7) are not in
  // this list and get no Link Disable line.
  static CONST UINT8 kLinkDisablePorts[] = {2, 3, 4, 6, 8, 10};
  Field(kLinkColumn, u"Active State Power Management Control(1:0)", u"%s",
        kAspmControl[Bits(Register, 0, 1)]);
  if (!PortIn(Cap, kSwitchPorts))
    Field(kLinkColumn, u"Read Completion Boundary (RCB)(3)", u"%d byte",
          Bits(Register, 3, 3) != 0 ? 128 : 64);
  if (PortIn(Cap, kLinkDisablePorts)) FlagField(kLinkColumn, u"Link Disable(4)", Register, 4);
  FlagField(kLinkColumn, u"Common Clock Configuration(6)", Register, 6);
  FlagField(kLinkColumn, u"Extended Synch(7)", Register, 7);
  FlagField(kLinkColumn, u"Enable Clock Power Management(8)", Register, 8);
  FlagField(kLinkColumn, u"Hardware Autonomous Width Disable(9)", Register, 9);
  FlagField(kLinkColumn, u"Link Bandwidth Management Interrupt Enable(10)", Register, 10);
  FlagField(kLinkColumn, u"Link Autonomous Bandwidth Interrupt Enable(11)", Register, 11);
}

// Shows what the link is running at now, in the same encodings as the maximum values in the link
// capabilities. For example, 0x1043 reads as 8.0 GT/s, x4, with the slot clock bit set.
VOID DescribePcieLinkStatus(CONST UINT8 *Cap) {
  UINT32 Register = PciWord(Cap + 0x12);
  Field(kLinkColumn, u"Current Link Speed(3:0)", u"%s", SpeedText(Bits(Register, 0, 3)));
  Field(kLinkColumn, u"Negotiated Link Width(9:4)", u"x%d", Bits(Register, 4, 9));
  FlagField(kLinkColumn, u"Link Training(11)", Register, 11);
  FlagField(kLinkColumn, u"Slot Clock Configuration(12)", Register, 12);
  FlagField(kLinkColumn, u"Data Link Layer Link Active(13)", Register, 13);
  FlagField(kLinkColumn, u"Link Bandwidth Management Status(14)", Register, 14);
  FlagField(kLinkColumn, u"Link Autonomous Bandwidth Status(15)", Register, 15);
}

// The power limit is the value times the scale, printed as two lines: a value of 0x4B with scale
// 0.1x stands for 7.5 watts.
VOID DescribePcieSlotCapabilities(CONST UINT8 *Cap) {
  UINT32 Register = PciDword(Cap + 0x14);
  FlagField(kLinkColumn, u"Attention Button Present(0)", Register, 0);
  FlagField(kLinkColumn, u"Power Controller Present(1)", Register, 1);
  FlagField(kLinkColumn, u"MRL Sensor Present(2)", Register, 2);
  FlagField(kLinkColumn, u"Attention Indicator Present(3)", Register, 3);
  FlagField(kLinkColumn, u"Power Indicator Present(4)", Register, 4);
  FlagField(kLinkColumn, u"Hot-Plug Surprise(5)", Register, 5);
  FlagField(kLinkColumn, u"Hot-Plug Capable(6)", Register, 6);
  Field(kLinkColumn, u"Slot Power Limit Value(14:7)", u"0x%02x", Bits(Register, 7, 14));
  Field(kLinkColumn, u"Slot Power Limit Scale(16:15)", u"%s", ScaleText(Bits(Register, 15, 16)));
  FlagField(kLinkColumn, u"Electromechanical Interlock Present(17)", Register, 17);
  FlagField(kLinkColumn, u"No Command Completed Support(18)", Register, 18);
  // A plain 13-bit number, so it is printed in decimal, up to 8191.
  Field(kLinkColumn, u"Physical Slot Number(31:19)", u"%d", Bits(Register, 19, 31));
}

VOID DescribePcieSlotControl(CONST UINT8 *Cap) {
  UINT32 Register = PciWord(Cap + 0x18);
  FlagField(kLinkColumn, u"Attention Button Pressed Enable(0)", Register, 0);
  FlagField(kLinkColumn, u"Power Fault Detected Enable(1)", Register, 1);
  FlagField(kLinkColumn, u"MRL Sensor Changed Enable(2)", Register, 2);
  FlagField(kLinkColumn, u"Presence Detect Changed Enable(3)", Register, 3);
  FlagField(kLinkColumn, u"Command Completed Interrupt Enable(4)", Register, 4);
  FlagField(kLinkColumn, u"Hot-Plug Interrupt Enable(5)", Register, 5);
  Field(kLinkColumn, u"Attention Indicator Control(7:6)", u"%s", IndicatorText(Bits(Register, 6, 7)));
  Field(kLinkColumn, u"Power Indicator Control(9:8)", u"%s", IndicatorText(Bits(Register, 8, 9)));
  // The sense is inverted: a set bit turns the slot power off.
  Field(kLinkColumn, u"Power Controller Control(10)",
        Bits(Register, 10, 10) != 0 ? u"Power Off" : u"Power On");
  FlagField(kLinkColumn, u"Electromechanical Interlock Control(11)", Register, 11);
  FlagField(kLinkColumn, u"Data Link Layer State Changed Enable(12)", Register, 12);
}

VOID DescribePcieSlotStatus(CONST UINT8 *Cap) {
  UINT32 Register = PciWord(Cap + 0x1A);
  FlagField(kSlotStatusColumn, u"Attention Button Pressed(0)", Register, 0);
  FlagField(kSlotStatusColumn, u"Power Fault Detected(1)", Register, 1);
  FlagField(kSlotStatusColumn, u"MRL Sensor Changed(2)", Register, 2);
  FlagField(kSlotStatusColumn, u"Presence Detect Changed(3)", Register, 3);
  FlagField(kSlotStatusColumn, u"Command Completed(4)", Register, 4);
  // Bits 5 to 7 report a present state rather than an event, so they are put in words while their
  // neighbours print as 0 or 1.
  Field(kSlotStatusColumn, u"MRL Sensor State(5)",
        Bits(Register, 5, 5) != 0 ? u"MRL  Opened" : u"MRL  Closed");
  Field(kSlotStatusColumn, u"Presence Detect State(6)",
        Bits(Register, 6, 6) != 0 ? u"Card Present in slot" : u"Slot Empty");
  Field(kSlotStatusColumn, u"Electromechanical Interlock Status(7)",
        Bits(Register, 7, 7) != 0 ? u"Electromechanical Interlock Engaged"
                                  : u"Electromechanical Interlock Disengaged");
  FlagField(kSlotStatusColumn, u"Data Link Layer State Changed(8)", Register, 8);
}

VOID DescribePcieRootControl(CONST UINT8 *Cap) {
  UINT32 Register = PciWord(Cap + 0x1C);
  FlagField(kRootColumn, u"System Error on Correctable Error Enable(0)", Register, 0);
  FlagField(kRootColumn, u"System Error on Non-Fatal Error Enable(1)", Register, 1);
  FlagField(kRootColumn, u"System Error on Fatal Error Enable(2)", Register, 2);
  FlagField(kRootColumn, u"PME Interrupt Enable(3)", Register, 3);
  FlagField(kRootColumn, u"CRS Software Visibility Enable(4)", Register, 4);
}

VOID DescribePcieRootCapabilities(CONST UINT8 *Cap) {
  FlagField(kRootColumn, u"CRS Software Visibility(0)", PciWord(Cap + 0x1E), 0);
}

VOID DescribePcieRootStatus(CONST UINT8 *Cap) {
  UINT32 Register = PciDword(Cap + 0x20);
  // The ID packs bus, device and function into 8, 5 and 3 bits: 0x0308 is bus 3, device 1,
  // function 0.
  Field(kRootColumn, u"PME Requester ID(15:0)", u"0x%04x", Bits(Register, 0, 15));
  FlagField(kRootColumn, u"PME Status(16)", Register, 16);
  FlagField(kRootColumn, u"PME Pending(17)", Register, 17);
}

// Rows must stay in ascending offset order, because the walk stops at the first one that does not
// fit. The last row ends at 0x24, the size of the copy; a row beyond that needs a larger
// kPcieCapabilitySize or it is never shown.
CONST PcieRegisterRow mPcieRegisterRows[] = {
    {STR_PCIEX_CAPID, 0x00, 1, nullptr, RowCommon},
    {STR_PCIEX_NEXTCAP_PTR, 0x01, 1, nullptr, RowCommon},
    {STR_PCIEX_CAP_REGISTER, 0x02, 2, DescribePcieCapabilityRegister, RowCommon},
    {STR_PCIEX_DEVICE_CAP, 0x04, 4, DescribePcieDeviceCapabilities, RowDevice},
    {STR_PCIEX_DEVICE_CONTROL, 0x08, 2, DescribePcieDeviceControl, RowDevice},
    {STR_PCIEX_DEVICE_STATUS, 0x0A, 2, DescribePcieDeviceStatus, RowDevice},
    {STR_PCIEX_LINK_CAPABILITIES, 0x0C, 4, DescribePcieLinkCapabilities, RowLink},
    {STR_PCIEX_LINK_CONTROL, 0x10, 2, DescribePcieLinkControl, RowLink},
    {STR_PCIEX_LINK_STATUS, 0x12, 2, DescribePcieLinkStatus, RowLink},
    {STR_PCIEX_SLOT_CAPABILITIES, 0x14, 4, DescribePcieSlotCapabilities, RowSlot},
    {STR_PCIEX_SLOT_CONTROL, 0x18, 2, DescribePcieSlotControl, RowSlot},
    {STR_PCIEX_SLOT_STATUS, 0x1A, 2, DescribePcieSlotStatus, RowSlot},
    {STR_PCIEX_ROOT_CONTROL, 0x1C, 2, DescribePcieRootControl, RowRoot},
    {STR_PCIEX_RSVDP, 0x1E, 2, DescribePcieRootCapabilities, RowRoot},
    {STR_PCIEX_ROOT_STATUS, 0x20, 4, DescribePcieRootStatus, RowRoot},
};

BOOLEAN ExplainerApplies(CONST UINT8 *Cap, PcieRowKind Kind) {
  UINT8 Type = PortType(Cap);
  switch (Kind) {
    case RowCommon:
    case RowDevice:
      return TRUE;
    case RowLink:
      // Integrated endpoints (9) and event collectors (10) sit inside the root complex and have no
      // link of their own.
      return Type != 9 && Type != 10;
    case RowSlot:
      // The port type alone is not enough: bit 8 of the capability register must also say that a
      // slot is implemented.
      return (Type == 4 || Type == 6) && (PciWord(Cap + 2) & 0x100) != 0;
    case RowRoot:
      return Type == 4;
  }
  // Reached only for a value outside the enumeration, which then gets no field lines.
  return FALSE;
}

}  // namespace

// Prints the structure row by row, then continues with the extended capabilities. CapOffset must
// be the offset of a PCI Express capability in Config, and Extended must hold the whole extended
// space. Filter affects only the extended part.
SHELL_STATUS ExplainPciExpress(CONST UINT8 *Config, UINT8 CapOffset, CONST UINT8 *Extended, UINT16 Filter) {
  // The structure is read from a copy that holds only what lies inside the 256 bytes;
  // registers past that end are not shown.
  UINT8 Cap[kPcieCapabilitySize];
  MemClear(Cap, sizeof(Cap));
  // CapOffset is at most 255, so at least one byte remains. At 0xF0 there are 16 bytes: the rows
  // through Link Capabilities are shown and Link Control is not.
  UINTN Available = kPciConfigSize - CapOffset;
  if (Available > sizeof(Cap)) Available = sizeof(Cap);
  MemCopy(Cap, Config + CapOffset, Available);

  PrintHiiMessage(-1, -1, nullptr, STR_PCI_CAP_STRUCTURE, mDebug1HiiHandle);
  for (CONST PcieRegisterRow &Row : mPcieRegisterRows) {
    // A break also skips the extended capabilities, yet counts as success.
    if (BreakKeyPressed()) return SHELL_SUCCESS;
    // Ending the loop is enough, since the rows that follow lie at higher offsets.
    if ((UINTN)Row.Offset + Row.Width > Available) break;
    UINT32 Value = Row.Width == 1   ? Cap[Row.Offset]
                   : Row.Width == 2 ? PciWord(Cap + Row.Offset)
                                    : PciDword(Cap + Row.Offset);
    // The raw value is printed even where the port type does not use the register; only the field
    // lines below depend on the type.
    PrintHiiMessage(-1, -1, nullptr, Row.Message, mDebug1HiiHandle, (UINT32)Row.Offset, Value);
    if (Row.Explain != nullptr && ExplainerApplies(Cap, Row.Kind)) Row.Explain(Cap);
  }
  // The secondary PCI Express capability sizes its lane table by the maximum link width.
  UINT32 LinkWidth = Available >= 0x10 ? Bits(PciDword(Cap + 0x0C), 4, 9) : 0;
  // The width is 0 when the link capabilities were cut off, in which case no lane entries are
  // listed.
  return ExplainExtendedCapabilities(Extended, Filter, LinkWidth);
}
