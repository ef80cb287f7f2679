// pci end to end on a machine of fixture configuration spaces: the listing, the dumps,
// the header explanation, the PCI Express explanation, hostile capability lists and the
// host's own configuration spaces.
#include <algorithm>
#include <cstring>
#include <fstream>

#include "../../../Test/CommandHarness/ShellCommandHarness.h"
#include "PciSpaceBuilder.h"

namespace {

using pci_test::ConfigSpace;
using shell_test::RunOptions;
using shell_test::ShellRun;

// A root port (0:1.0) with a slot, AER and the secondary PCI Express capability.
ConfigSpace RootPort() {
  // The registers are set so that the decoded text in kRootPortExpress has few zero fields. A
  // change to a value here needs the same change in the explained line and, for the extended
  // capabilities, in the hex rows below it.
  ConfigSpace S;
  S.Header(0x8086, 0x3C02, 0x06, 0x04, 0x00, 0x01).Word(4, 0x0407).Byte(8, 0x07).Byte(0x0C, 0x10);
  // Primary bus 0, secondary bus 1 and subordinate bus 1: the endpoint functions that Machine()
  // places on bus 1 lie behind this port.
  S.Byte(0x18, 0x00).Byte(0x19, 0x01).Byte(0x1A, 0x01);
  // FirstCapability reads the header type to choose where the pointer goes, so Header must have
  // run before it. Type 1 puts the pointer at 0x34.
  S.FirstCapability(0x40).Capability(0x40, 0x10, 0x00);
  S.Word(0x42, 0x0142);  // version 2, root port, slot implemented
  // Payload sizes are coded as 128 shifted left by the field: 2 in the capabilities gives 512
  // bytes, and 1 in bits 7:5 of the control word 0x0027 gives 256. The low bits 0, 1 and 2 of that
  // word enable three kinds of error report. Status 0x0009 sets bits 0 and 3.
  S.Dword(0x44, 0x00008002).Word(0x48, 0x0027).Word(0x4A, 0x0009);
  // In 0x0337CC83 the speed field is 3 and bits 9:4 are 8. Bits 14:12 are 4, the exit latency from
  // 512ns to 1us, and bits 17:15 are 7, more than 64us. The status word 0x3083 repeats speed 3 and
  // width 8 and sets bits 12 and 13.
  S.Dword(0x4C, 0x0337CC83).Word(0x50, 0x0043).Word(0x52, 0x3083);  // 8 GT/s x8, port 3
  // Bits 14:7 of the slot capabilities hold 0xC9 and bits 16:15 hold 1, printed as 0xC9 and 0.1x.
  // In the control word 0x05FF bits 7:6 are 3 for Off, bits 9:8 are 1 for On, and bit 10 set means
  // Power Off. Status 0x0068 sets bits 3, 5 and 6.
  S.Dword(0x54, 0x0004E4FF).Word(0x58, 0x05FF).Word(0x5A, 0x0068);  // slot 0, 0x1C9 x 0.1
  // 0x001F sets the five enables of the root control register. In the root status the low word
  // 0x0100 is the requester, bus 1 device 0 function 0, and bits 16 and 17 are the PME status and
  // pending flags.
  S.Word(0x5C, 0x001F).Word(0x5E, 0x0001).Dword(0x60, 0x00030100);
  S.Extended(0x100, 0x0001, 2, 0x148);
  // Fills the 17 dwords from 0x104 to 0x147, right up to the next capability at 0x148. The low
  // half is the index, so a field read from the wrong offset shows at once. The modulo keeps the
  // factor at 15 or less, as 16 times 0x11110000 would not fit in 32 bits: index 14 gives
  // 0xFFFF000E and index 15 gives 0x1111000F.
  for (unsigned Index = 0; Index < 17; Index++)
    S.Dword(0x104 + 4 * Index, 0x11110000u * (Index % 15 + 1) + Index);
  // Replaces the dword that the loop wrote for index 12, so it must come after the loop. The
  // explainer prints this place as two 16-bit source IDs, and distinct halves show that neither is
  // swapped.
  S.Word(0x134, 0x0100).Word(0x136, 0x0200);
  S.Extended(0x148, 0x0019, 1, 0).Dword(0x14C, 0x00000001).Dword(0x150, 0x00000000);
  // Eight 2-byte entries match the link width of x8 set at 0x4C. With the 12 bytes before them the
  // capability is 28 bytes long, which is why its last hex row holds 12 bytes.
  for (unsigned Lane = 0; Lane < 8; Lane++) S.Word(0x154 + 2 * Lane, (uint16_t)(0x7F00 + Lane));
  return S;
}

// A conventional PCI-to-PCI bridge (0:2.0) without capabilities.
ConfigSpace Bridge() {
  ConfigSpace S(256);
  // Status 0x02A0 leaves bit 4 clear, so no capability list is announced, and sets bits 5, 7 and
  // 9; bit 9 is the medium DEVSEL timing. Programming interface 1 is what makes the class line end
  // in "Subtractive decode".
  S.Header(0x1B36, 0x0001, 0x06, 0x04, 0x01, 0x01).Word(4, 0x0103).Word(6, 0x02A0).Byte(8, 0x02);
  // Byte 0x0F is the BIST register: bit 7 of 0x83 says a self test exists and the low four bits
  // are its return code, printed as 03.
  S.Byte(0x0D, 0x40).Byte(0x0F, 0x83);
  return S;
}

// A CardBus bridge (0:3.0) whose capability list starts at 0x14 and leads to a PCI
// Express capability of a PCI Express to PCI bridge; byte 0x34 holds no pointer.
ConfigSpace CardBus() {
  ConfigSpace S(256);
  // The list bit in the status, 0x10, is set by hand as part of 0x0210. Header type 0x82 is layout
  // 2 with the multi-function bit, so that bit has to be masked off before the layout is compared.
  // A reader that took 0x34 anyway would start at 0x13, inside the header.
  S.Header(0x104C, 0xAC56, 0x06, 0x07, 0x00, 0x82).Word(6, 0x0210).Byte(0x34, 0x13);
  // A power management capability comes first, so the PCI Express one at 0x88 is found just by
  // following a link.
  S.Byte(0x14, 0x80).Capability(0x80, 0x01, 0x88).Capability(0x88, 0x10, 0x00);
  // 0x0071 is version 1 with type 7, the PCI Express to PCI bridge. For that type bit 15 of the
  // device control word, at 0x88 + 8, is the configuration retry enable, so 0x8000 sets exactly
  // the bit that the test looks for.
  S.Word(0x8A, 0x0071).Word(0x90, 0x8000);
  return S;
}

// A multi-function PCI Express endpoint (1:0.0) with AER, serial number, power budget,
// ACS, LTR, DPA, resizable BAR, a vendor-specific capability and one without an entry.
ConfigSpace Endpoint() {
  // The extended capabilities form one chain from 0x100 to 0x1E0. Each one's next offset must
  // equal the offset of the Extended call after it, and the payload between has to fit, because
  // the hex rows in kEndpointExtended follow these boundaries.
  ConfigSpace S;
  // Header type 0x80 sets the multi-function bit on function 0. Software goes by that bit when it
  // decides whether to probe further functions, so the listing needs it to reach 1:0.1.
  S.Header(0x8086, 0x10D3, 0x02, 0x00, 0x00, 0x80).Word(4, 0x0006).Byte(8, 0x01);
  S.FirstCapability(0x50).Capability(0x50, 0x01, 0x60).Capability(0x60, 0x10, 0x00);
  // Type 0 in 0x0002 is an endpoint. Bits 8:6 of 0x10008121 are 4, which the explainer words as a
  // maximum of 1 us for the L0s latency.
  S.Word(0x62, 0x0002).Dword(0x64, 0x10008121).Word(0x68, 0x2810).Word(0x6A, 0x0010);
  S.Dword(0x6C, 0x0000EC42).Word(0x70, 0x0042).Word(0x72, 0x1041);
  // An endpoint has no slot or root registers to explain, so these values may appear as raw
  // numbers but must not be decoded. All ones would turn the slot fields into 1 if they were.
  S.Dword(0x74, 0xFFFFFFFF).Word(0x7C, 0x1234);  // raw slot and root registers
  S.Extended(0x100, 0x0001, 1, 0x148);
  // Index 12 is left in place here, unlike in the root port. The dword 0x0100000C at 0x134
  // therefore shows as the source IDs 000C and 0100, low half first.
  for (unsigned Index = 0; Index < 17; Index++) S.Dword(0x104 + 4 * Index, 0x01000000u + Index);
  S.Extended(0x148, 0x0003, 1, 0x154).Qword(0x14C, 0x0011223344556677ull);
  S.Extended(0x154, 0x0004, 1, 0x164).Byte(0x158, 0x02).Dword(0x15C, 0x0000812C).Byte(0x160, 0x01);
  // The high byte of 0x003F is the size of the egress control vector in bits, and zero there
  // stands for 256. The explainer therefore has to show 32 bytes, which the loop below numbers
  // from A0 to BF.
  S.Extended(0x164, 0x000D, 1, 0x190).Word(0x168, 0x003F).Word(0x16A, 0x0001);
  for (unsigned Index = 0; Index < 32; Index++) S.Byte(0x16C + Index, (uint8_t)(0xA0 + Index));
  S.Extended(0x190, 0x0018, 1, 0x198).Word(0x194, 0x1003).Word(0x196, 0x0803);
  // The low five bits of 0x00000103 are 3, and the field holds the count less one, so there are
  // four power allocation bytes. They are the dword 0x1E283C50 at 0x1A8, printed low byte first as
  // 50, 3C, 28 and 1E.
  S.Extended(0x198, 0x0016, 1, 0x1B0).Dword(0x19C, 0x00000103).Dword(0x1A0, 0x0000000F).Word(0x1A4, 0x0001);
  S.Word(0x1A6, 0x0002).Dword(0x1A8, 0x1E283C50);
  // Bits 7:5 of the first control word 0x0440 are 2, the number of resizable BARs. That count is
  // what makes the explainer go on to the second pair of registers at 0x1BC and 0x1C0.
  S.Extended(0x1B0, 0x0015, 1, 0x1C8).Dword(0x1B4, 0x000FFFF0).Word(0x1B8, 0x0440).Dword(0x1BC, 0x00000070);
  S.Word(0x1C0, 0x0201);
  // The top twelve bits of 0x01811234 give the length of the whole capability, 0x018 or 24 bytes.
  // It thus runs from 0x1C8 to 0x1DF and the dump shows the zeros after 0xCAFEF00D too.
  S.Extended(0x1C8, 0x000B, 1, 0x1E0).Dword(0x1CC, 0x01811234).Dword(0x1D0, 0xCAFEF00D);
  S.Extended(0x1E0, 0x0009, 1, 0);
  return S;
}

// Function 1 of the endpoint: a conventional function.
ConfigSpace EndpointFunction1() {
  ConfigSpace S(256);
  // Class 0C, subclass 03 and interface 30 appear in the listing as a USB controller with Prog
  // Interface 30, which shows that the interface is printed in hexadecimal.
  S.Header(0x8086, 0x10D4, 0x0C, 0x03, 0x30, 0x00);
  return S;
}

// Holds the machine of five functions on two buses. Tests that need another layout build their own
// options and use this class just for its scratch directory and script runner.
class PciTest : public shell_test::ShellCommandTest {
 protected:
  RunOptions Machine() {
    RunOptions Options;
    // Saves a space under the name and adds the option that points to the same file, so the two
    // cannot drift apart. It captures Options by reference and must be used before Options is
    // returned.
    auto Add = [&](const char *Name, const ConfigSpace &Space, unsigned Bus, unsigned Device,
                   unsigned Function) {
      Space.Save(Scratch() / Name);
      Options.HostArgs.push_back(pci_test::PciOption(0, Bus, Device, Function, Scratch() / Name));
    };
    Add("rootport.cfg", RootPort(), 0, 1, 0);
    Add("bridge.cfg", Bridge(), 0, 2, 0);
    Add("cardbus.cfg", CardBus(), 0, 3, 0);
    Add("endpoint.cfg", Endpoint(), 1, 0, 0);
    Add("endpoint1.cfg", EndpointFunction1(), 1, 0, 1);
    return Options;
  }
};

// Expected texts, written from what the explainers are to print for these fixtures.
const std::vector<std::string> kRootPortExpress = {
    "Pci Express device capability structure:",
    "CapID( 0):          10            NextCap Ptr( 1):    00",
    "Cap Register( 2):             0142",
    "  Capability Version(3:0):          0x0002",
    "  Device/PortType(7:4):             Root Port of PCI Express Root Complex",
    "  Slot Implemented(8):              1",
    "  Interrupt Message Number(13:9):   0x00000",
    "Device Capabilities( 4):      00008002",
    "  Max_Payload_Size Supported(2:0):          512 bytes",
    "  Phantom Functions Supported(4:3):         0",
    "  Extended Tag Field Supported(5):          5-bit Tag field supported",
    "  Role-based Error Reporting(15):           1",
    "Device Control( 8):           0027",
    "  Correctable Error Reporting Enable(0):    1",
    "  Non-Fatal Error Reporting Enable(1):      1",
    "  Fatal Error Reporting Enable(2):          1",
    "  Unsupported Request Reporting Enable(3):  0",
    "  Enable Relaxed Ordering(4):               0",
    "  Max_Payload_Size(7:5):                    256 bytes",
    "  Extended Tag Field Enable(8):             0",
    "  Phantom Functions Enable(9):              0",
    "  Auxiliary (AUX) Power PM Enable(10):      0",
    "  Enable No Snoop(11):                      0",
    "  Max_Read_Request_Size(14:12):             128 bytes",
    "Device Status( A):            0009",
    "  Correctable Error Detected(0):            1",
    "  Non-Fatal Error Detected(1):              0",
    "  Fatal Error Detected(2):                  0",
    "  Unsupported Request Detected(3):          1",
    "  AUX Power Detected(4):                    0",
    "  Transactions Pending(5):                  0",
    "Link Capabilities( C):        0337CC83",
    "  Maximum Link Speed(3:0):                            8.0 GT/s",
    "  Maximum Link Width(9:4):                            x8",
    "  Active State Power Management Support(11:10):       L0s and L1 Supported",
    "  L0s Exit Latency(14:12):                            512ns to less than 1us",
    "  L1 Exit Latency(17:15):                             More than 64us",
    "  Clock Power Management(18):                         1",
    "  Surprise Down Error Reporting Capable(19):          0",
    "  Data Link Layer Link Active Reporting Capable(20):  1",
    "  Link Bandwidth Notification Capability(21):         1",
    "  Port Number(31:24):                                 0x03",
    "Link Control(10):             0043",
    "  Active State Power Management Control(1:0):         L0s and L1 Entry Enabled",
    "  Read Completion Boundary (RCB)(3):                  64 byte",
    "  Link Disable(4):                                    0",
    "  Common Clock Configuration(6):                      1",
    "  Extended Synch(7):                                  0",
    "  Enable Clock Power Management(8):                   0",
    "  Hardware Autonomous Width Disable(9):               0",
    "  Link Bandwidth Management Interrupt Enable(10):     0",
    "  Link Autonomous Bandwidth Interrupt Enable(11):     0",
    "Link Status(12):              3083",
    "  Current Link Speed(3:0):                            8.0 GT/s",
    "  Negotiated Link Width(9:4):                         x8",
    "  Link Training(11):                                  0",
    "  Slot Clock Configuration(12):                       1",
    "  Data Link Layer Link Active(13):                    1",
    "  Link Bandwidth Management Status(14):               0",
    "  Link Autonomous Bandwidth Status(15):               0",
    "Slot Capabilities(14):        0004E4FF",
    "  Attention Button Present(0):                        1",
    "  Power Controller Present(1):                        1",
    "  MRL Sensor Present(2):                              1",
    "  Attention Indicator Present(3):                     1",
    "  Power Indicator Present(4):                         1",
    "  Hot-Plug Surprise(5):                               1",
    "  Hot-Plug Capable(6):                                1",
    "  Slot Power Limit Value(14:7):                       0xC9",
    "  Slot Power Limit Scale(16:15):                      0.1x",
    "  Electromechanical Interlock Present(17):            0",
    "  No Command Completed Support(18):                   1",
    "  Physical Slot Number(31:19):                        0",
    "Slot Control(18):             05FF",
    "  Attention Button Pressed Enable(0):                 1",
    "  Power Fault Detected Enable(1):                     1",
    "  MRL Sensor Changed Enable(2):                       1",
    "  Presence Detect Changed Enable(3):                  1",
    "  Command Completed Interrupt Enable(4):              1",
    "  Hot-Plug Interrupt Enable(5):                       1",
    "  Attention Indicator Control(7:6):                   Off",
    "  Power Indicator Control(9:8):                       On",
    "  Power Controller Control(10):                       Power Off",
    "  Electromechanical Interlock Control(11):            0",
    "  Data Link Layer State Changed Enable(12):           0",
    "Slot Status(1A):              0068",
    "  Attention Button Pressed(0):           0",
    "  Power Fault Detected(1):               0",
    "  MRL Sensor Changed(2):                 0",
    "  Presence Detect Changed(3):            1",
    "  Command Completed(4):                  0",
    "  MRL Sensor State(5):                   MRL  Opened",
    "  Presence Detect State(6):              Card Present in slot",
    "  Electromechanical Interlock Status(7): Electromechanical Interlock Disengaged",
    "  Data Link Layer State Changed(8):      0",
    "Root Control(1C):             001F",
    "  System Error on Correctable Error Enable(0):  1",
    "  System Error on Non-Fatal Error Enable(1):    1",
    "  System Error on Fatal Error Enable(2):        1",
    "  PME Interrupt Enable(3):                      1",
    "  CRS Software Visibility Enable(4):            1",
    "Root Capabilities(1E):        0001",
    "  CRS Software Visibility(0):                   1",
    "Root Status(20):              00030100",
    "  PME Requester ID(15:0):                       0x0100",
    "  PME Status(16):                               1",
    "  PME Pending(17):                              1",
    "  Advanced Error Reporting",
    "    UncorrectableErrorStatus       11110000",
    "    UncorrectableErrorMask         22220001",
    "    UncorrectableErrorSeverity     33330002",
    "    CorrectableErrorStatus         44440003",
    "    CorrectableErrorMask           55550004",
    "    AdvancedErrorCapAndControl     66660005",
    "    HeaderLog1                     77770006",
    "    HeaderLog2                     88880007",
    "    HeaderLog3                     99990008",
    "    HeaderLog4                     AAAA0009",
    "    RootErrorCommand               BBBB000A",
    "    RootErrorStatus                CCCC000B",
    "    ErrorSourceIdentification      0100",
    "    CorrectableErrorSourceIden     0200",
    "    TlpPrefixLog1                  EEEE000D",
    "    TlpPrefixLog2                  FFFF000E",
    "    TlpPrefixLog3                  1111000F",
    "    TlpPrefixLog4                  22220010",
    "    00000100: 01 00 82 14 00 00 11 11-01 00 22 22 02 00 33 33  *..........\"\"..33*",
    "    00000110: 03 00 44 44 04 00 55 55-05 00 66 66 06 00 77 77  *..DD..UU..ff..ww*",
    "    00000120: 07 00 88 88 08 00 99 99-09 00 AA AA 0A 00 BB BB  *................*",
    "    00000130: 0B 00 CC CC 00 01 00 02-0D 00 EE EE 0E 00 FF FF  *................*",
    "    00000140: 0F 00 11 11 10 00 22 22-                         *......\"\"*",
    "  Secondary PCI Express Extended Capability",
    "    LinkControl3                   00000001",
    "    LaneErrorStatus                00000000",
    "    EqualizationControl:",
    "        00000154: 00 7F 01 7F 02 7F 03 7F-04 7F 05 7F 06 7F 07 7F  *................*",
    "    00000148: 19 00 01 00 01 00 00 00-00 00 00 00 00 7F 01 7F  *................*",
    "    00000158: 02 7F 03 7F 04 7F 05 7F-06 7F 07 7F              *............*",
};

// Each explained capability ends with a hex dump of its own bytes; the unknown ID at the end gets
// a message instead. The first 24 lines belong to the Advanced Error Reporting capability, and the
// filter test takes them by that count, so adding or removing a line there means changing the
// count as well.
const std::vector<std::string> kEndpointExtended = {
    "  Advanced Error Reporting",
    "    UncorrectableErrorStatus       01000000",
    "    UncorrectableErrorMask         01000001",
    "    UncorrectableErrorSeverity     01000002",
    "    CorrectableErrorStatus         01000003",
    "    CorrectableErrorMask           01000004",
    "    AdvancedErrorCapAndControl     01000005",
    "    HeaderLog1                     01000006",
    "    HeaderLog2                     01000007",
    "    HeaderLog3                     01000008",
    "    HeaderLog4                     01000009",
    "    RootErrorCommand               0100000A",
    "    RootErrorStatus                0100000B",
    "    ErrorSourceIdentification      000C",
    "    CorrectableErrorSourceIden     0100",
    "    TlpPrefixLog1                  0100000D",
    "    TlpPrefixLog2                  0100000E",
    "    TlpPrefixLog3                  0100000F",
    "    TlpPrefixLog4                  01000010",
    "    00000100: 01 00 81 14 00 00 00 01-01 00 00 01 02 00 00 01  *................*",
    "    00000110: 03 00 00 01 04 00 00 01-05 00 00 01 06 00 00 01  *................*",
    "    00000120: 07 00 00 01 08 00 00 01-09 00 00 01 0A 00 00 01  *................*",
    "    00000130: 0B 00 00 01 0C 00 00 01-0D 00 00 01 0E 00 00 01  *................*",
    "    00000140: 0F 00 00 01 10 00 00 01-                         *........*",
    "  Serial Number",
    "    SerialNumber                     11223344556677",
    "    00000148: 03 00 41 15 77 66 55 44-33 22 11 00              *..A.wfUD3\"..*",
    "  Power Budgeting",
    "    DataSelect                     02",
    "    Data                           0000812C",
    "    PowerBudgetCapability          01",
    "    00000154: 04 00 41 16 02 00 00 00-2C 81 00 00 01 00 00 00  *..A.....,.......*",
    "  ACS",
    "    CapabilityRegister             003F",
    "    ControlRegister                0001",
    "    EgressControlVectorByte[1]    A0",
    "    EgressControlVectorByte[2]    A1",
    "    EgressControlVectorByte[3]    A2",
    "    EgressControlVectorByte[4]    A3",
    "    EgressControlVectorByte[5]    A4",
    "    EgressControlVectorByte[6]    A5",
    "    EgressControlVectorByte[7]    A6",
    "    EgressControlVectorByte[8]    A7",
    "    EgressControlVectorByte[9]    A8",
    "    EgressControlVectorByte[A]    A9",
    "    EgressControlVectorByte[B]    AA",
    "    EgressControlVectorByte[C]    AB",
    "    EgressControlVectorByte[D]    AC",
    "    EgressControlVectorByte[E]    AD",
    "    EgressControlVectorByte[F]    AE",
    "    EgressControlVectorByte[10]    AF",
    "    EgressControlVectorByte[11]    B0",
    "    EgressControlVectorByte[12]    B1",
    "    EgressControlVectorByte[13]    B2",
    "    EgressControlVectorByte[14]    B3",
    "    EgressControlVectorByte[15]    B4",
    "    EgressControlVectorByte[16]    B5",
    "    EgressControlVectorByte[17]    B6",
    "    EgressControlVectorByte[18]    B7",
    "    EgressControlVectorByte[19]    B8",
    "    EgressControlVectorByte[1A]    B9",
    "    EgressControlVectorByte[1B]    BA",
    "    EgressControlVectorByte[1C]    BB",
    "    EgressControlVectorByte[1D]    BC",
    "    EgressControlVectorByte[1E]    BD",
    "    EgressControlVectorByte[1F]    BE",
    "    EgressControlVectorByte[20]    BF",
    "    00000164: 0D 00 01 19 3F 00 01 00-A0 A1 A2 A3 A4 A5 A6 A7  *....?...........*",
    "    00000174: A8 A9 AA AB AC AD AE AF-B0 B1 B2 B3 B4 B5 B6 B7  *................*",
    "    00000184: B8 B9 BA BB BC BD BE BF-                         *........*",
    "  Latency Tolerance Reporting",
    "    MaxSnoopLatency                1003",
    "    MaxNoSnoopLatency              0803",
    "    00000190: 18 00 81 19 03 10 03 08-                         *........*",
    "  DPA",
    "    DpaCapability                  0103",
    "    DpaLatencyIndicator            000F",
    "    DpaStatus                      0001",
    "    DpaControl                     0002",
    "    DpaPowerAllocationArray[1]    50",
    "    DpaPowerAllocationArray[2]    3C",
    "    DpaPowerAllocationArray[3]    28",
    "    DpaPowerAllocationArray[4]    1E",
    "    00000198: 16 00 01 1B 03 01 00 00-0F 00 00 00 01 00 02 00  *................*",
    "    000001A8: 50 3C 28 1E                                      *P<(.*",
    "  Resizeable Bar Capability [1]",
    "    ResizableBarCapability         000FFFF0",
    "    ResizableBarControl            0440",
    "  Resizeable Bar Capability [2]",
    "    ResizableBarCapability         00000070",
    "    ResizableBarControl            0201",
    "    000001B0: 15 00 81 1C F0 FF 0F 00-40 04 00 00 70 00 00 00  *........@...p...*",
    "  VendorSpecific",
    "    VendorSpecificHeader           1811234",
    "    000001C8: 0B 00 01 1E 34 12 81 01-0D F0 FE CA 00 00 00 00  *....4...........*",
    "    000001D8: 00 00 00 00 00 00 00 00-                         *........*",
    "Unknown PCIe extended capability ID (0009h).  No interpretation available.",
};

// The blank lines are part of the expected output. The flags follow from the Bridge fixture:
// command 0x0103 sets bits 0, 1 and 8, and status 0x02A0 sets bits 5, 7 and 9, where bit 9 belongs
// to the two-bit timing field and appears as Medium.
const std::vector<std::string> kBridgeHeader = {
    "Vendor ID(0): 1B36     Device ID(2): 0001",
    "Command(4): 0103",
    "  (00)I/O space access enabled:       1  (01)Memory space access enabled:    1",
    "  (02)Behave as bus master:           0  (03)Monitor special cycle enabled:  0",
    "  (04)Mem Write & Invalidate enabled: 0  (05)Palette snooping is enabled:    0",
    "  (06)Assert PERR# when parity error: 0  (07)Do address/data stepping:       0",
    "  (08)SERR# driver enabled:           1  (09)Fast back-to-back transact...:  0",
    "",
    "Status(6): 02A0",
    "  (04)New Capabilities linked list:   0  (05)66MHz Capable:                  1",
    "  (07)Fast Back-to-Back Capable:      1  (08)Master Data Parity Error:       0",
    "  (09)DEVSEL timing:             Medium  (11)Signaled Target Abort:          0",
    "  (12)Received Target Abort:          0  (13)Received Master Abort:          0",
    "  (14)Signaled System Error:          0  (15)Detected Parity Error:          0",
    "",
    "Revision ID(8): 02 BIST(0F): Capable,Return: 03",
    "Cache Line Size(C): 00                 Latency Timer(D): 40",
    "Header Type(0E):    01, Single function, P2P bridge",
    "Class: Bridge Device - PCI/PCI bridge - Subtractive decode",
};

TEST_P(PciTest, ListsEveryFunctionWithItsClass) {
  ShellRun Run = RunScript({"pci"}, Machine());
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  // Comparing the full output also proves what is absent: no entry for an empty device such as
  // 0:0.0, none listed twice, and the order by bus, device and function, whatever the order of the
  // host options.
  EXPECT_EQ(Run.OutputOf(0), (std::vector<std::string>{
                                 "   Seg  Bus  Dev  Func",
                                 "   ---  ---  ---  ----",
                                 "    00   00   01    00 ==> Bridge Device - PCI/PCI bridge",
                                 "             Vendor 8086 Device 3C02 Prog Interface 0",
                                 "    00   00   02    00 ==> Bridge Device - PCI/PCI bridge",
                                 "             Vendor 1B36 Device 0001 Prog Interface 1",
                                 "    00   00   03    00 ==> Bridge Device - CardBus bridge",
                                 "             Vendor 104C Device AC56 Prog Interface 0",
                                 "    00   01   00    00 ==> Network Controller - Ethernet controller",
                                 "             Vendor 8086 Device 10D3 Prog Interface 0",
                                 "    00   01   00    01 ==> Serial Bus Controllers - USB",
                                 "             Vendor 8086 Device 10D4 Prog Interface 30",
                             }));
  EXPECT_EQ(Run.LastError(), "0x0");
}

TEST_P(PciTest, DumpsAndExplainsABridgeHeader) {
  ShellRun Run = RunScript({"pci 0 2 0 -i"}, Machine());
  std::vector<std::string> Out = Run.OutputOf(0);
  // The parts are one title, four rows for the header up to 0x3F, a blank line, twelve rows for
  // 0x40 to 0xFF, another blank line and the explanation. The check must stop the test, because
  // the fixed indexes and the step back from the end below rely on it.
  ASSERT_EQ(Out.size(), 1 + 4 + 1 + 12 + 1 + kBridgeHeader.size()) << Run.Describe();
  // The number in brackets has the layout that mm -pci takes: device 02, function 00, register 00.
  EXPECT_EQ(Out[0], "  PCI Segment 00 Bus 00 Device 02 Func 00 [EFI 0000020000]");
  EXPECT_EQ(Out[1], "  00000000: 36 1B 01 00 03 01 A0 02-02 01 04 06 00 40 01 83  *6............@..*");
  EXPECT_EQ(Out[5], "");
  EXPECT_EQ(Out[6], "  00000040: 00 00 00 00 00 00 00 00-00 00 00 00 00 00 00 00  *................*");
  EXPECT_EQ(std::vector<std::string>(Out.end() - (long)kBridgeHeader.size(), Out.end()), kBridgeHeader);
}

TEST_P(PciTest, FollowsTheCardBusCapabilityPointer) {
  // No function is given, and the output expected below is that of function 0.
  ShellRun Run = RunScript({"pci 0 3 -i"}, Machine());
  EXPECT_LINE(Run, "Header Type(0E):    82, Multi-function, CardBus bridge");
  EXPECT_LINE(Run, "Class: Bridge Device - CardBus bridge - ");
  EXPECT_LINE(Run, "Start dumping PCIex extended configuration space (0x100 - 0xFFF).");
  EXPECT_LINE(Run, "  Device/PortType(7:4):             PCI Express to PCI/PCI-X Bridge");
  EXPECT_LINE(Run, "  Bridge Configuration Retry Enable(15):  1");
  // Slot and root registers are shown raw only; the empty extended space ends the output.
  EXPECT_NO_LINE(Run, "  PME Status(16):                               0");
  // The fixture has 256 bytes and so nothing at 0x100. The last line must be the raw root status,
  // with no message about a missing or broken extended capability.
  EXPECT_EQ(Run.OutputOf(0).back(), "Root Status(20):              00000000");
}

TEST_P(PciTest, ExplainsARootPortRegisterByRegister) {
  ShellRun Run = RunScript({"pci 0 1 -i"}, Machine());
  std::vector<std::string> Out = Run.OutputOf(0);
  auto Start = std::find(Out.begin(), Out.end(), kRootPortExpress[0]);
  ASSERT_NE(Start, Out.end()) << Run.Describe();
  // Compares from the first PCI Express line to the very end, so output added after the last
  // capability fails as well. The header part before it is covered by the bridge test.
  EXPECT_EQ(std::vector<std::string>(Start, Out.end()), kRootPortExpress);
}

TEST_P(PciTest, ExplainsTheExtendedCapabilitiesOfAnEndpoint) {
  ShellRun Run = RunScript({"pci 1 0 -i"}, Machine());
  std::vector<std::string> Out = Run.OutputOf(0);
  // The search starts at the first extended capability, and the comparison runs to the end of the
  // output. The register explanations that come before it are checked by single lines further
  // down.
  auto Start = std::find(Out.begin(), Out.end(), kEndpointExtended[0]);
  ASSERT_NE(Start, Out.end()) << Run.Describe();
  EXPECT_EQ(std::vector<std::string>(Start, Out.end()), kEndpointExtended);
  // An endpoint gets the link explanations but none of the slot or root ones.
  EXPECT_LINE(Run, "  Endpoint L0s Acceptable Latency(8:6):     Maximum of 1 us");
  EXPECT_LINE(Run, "Slot Capabilities(14):        FFFFFFFF");
  // The fixture writes nothing at 0x78, the slot control register, so its raw value is zero
  // between the two marked neighbours.
  EXPECT_LINE(Run, "Slot Control(18):             0000");
  EXPECT_NO_LINE(Run, "  Attention Button Present(0):                        1");
}

TEST_P(PciTest, FiltersExtendedCapabilitiesById) {
  // Three filters with different outcomes: ID 1 is present and explained, ID 9 is present but has
  // no explanation, and ID 2 is not in the chain, which gives no output after the registers and no
  // error.
  ShellRun Run = RunScript({"pci 1 0 0 -i -ec 1", "pci 1 0 0 -i -ec 9", "pci 1 0 0 -i -ec 2"}, Machine());
  // Drops everything up to the raw root status, the last line before the extended capabilities. If
  // that line is missing, a marker comes back instead of an empty vector; otherwise the case for
  // ID 2, which expects nothing, would pass on a run that had failed early.
  auto AfterRegisters = [](const std::vector<std::string> &Out) {
    auto Root = std::find(Out.begin(), Out.end(), "Root Status(20):              00000000");
    return Root == Out.end() ? std::vector<std::string>{"<no root status>"}
                             : std::vector<std::string>(Root + 1, Out.end());
  };
  std::vector<std::string> Aer(kEndpointExtended.begin(), kEndpointExtended.begin() + 24);
  EXPECT_EQ(AfterRegisters(Run.OutputOf(0)), Aer);
  EXPECT_EQ(
      AfterRegisters(Run.OutputOf(1)),
      std::vector<std::string>{"Unknown PCIe extended capability ID (0009h).  No interpretation available."});
  EXPECT_EQ(AfterRegisters(Run.OutputOf(2)), std::vector<std::string>{});
}

// TPH requester capabilities: the steering table's size field holds N-1, and the table
// is shown only when its location bits (10:9) put it in the capability.
TEST_P(PciTest, ShowsTheTphSteeringTableOnlyWhereItLies) {
  // Three TPH capabilities are chained at 0x100, 0x120 and 0x140, with a gap after each. Bits 10:9
  // of the dword at +4 are 1 for a table in the capability and 2 for one in the MSI-X table, and
  // bits 26:16 are the size field.
  ConfigSpace S;
  S.Header(0x8086, 0x10D3, 0x02, 0x00, 0x00, 0x00).FirstCapability(0x60).Capability(0x60, 0x10, 0x00);
  S.Word(0x62, 0x0002);
  // In the capability, size field 2: three entries.
  S.Extended(0x100, 0x0017, 1, 0x120).Dword(0x104, 0x00020201).Dword(0x108, 0x00000001);
  // The fourth word lies right behind the three entries of the table. If the size were taken as 4,
  // or the dump ran on, 0x4444 would show up as "DD"; the expected rows end after 33 33. The value
  // 0x7777 guards the last capability in the same way.
  S.Word(0x10C, 0x1111).Word(0x10E, 0x2222).Word(0x110, 0x3333).Word(0x112, 0x4444);
  // In the MSI-X table: nothing to show here, whatever the size says.
  S.Extended(0x120, 0x0017, 1, 0x140).Dword(0x124, 0x00050401).Word(0x12C, 0x5555);
  // Size field 0 in the capability: one entry.
  S.Extended(0x140, 0x0017, 1, 0).Dword(0x144, 0x00000201).Word(0x14C, 0x6666).Word(0x14E, 0x7777);
  S.Save(Scratch() / "tph.cfg");
  RunOptions Options;
  Options.HostArgs = {pci_test::PciOption(0, 0, 4, 0, Scratch() / "tph.cfg")};
  ShellRun Run = RunScript({"pci 0 4 0 -i"}, Options);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<std::string> Out = Run.OutputOf(0);
  auto Start = std::find(Out.begin(), Out.end(), "  TPH");
  ASSERT_NE(Start, Out.end()) << Run.Describe();
  // In the second block the heading of the table stays but no rows follow it, and the hex dump is
  // 12 bytes long, the part before the table. In the other two the dump grows by the entries: 12 +
  // 6 and 12 + 2 bytes.
  EXPECT_EQ(std::vector<std::string>(Start, Out.end()),
            (std::vector<std::string>{
                "  TPH",
                "    TphRequesterCapability         00020201",
                "    TphRequesterControl            0001",
                "    TphTable (optional):",
                "        0000010C: 11 11 22 22 33 33                                *..\"\"33*",
                "    00000100: 17 00 01 12 01 02 02 00-01 00 00 00 11 11 22 22  *..............\"\"*",
                "    00000110: 33 33                                            *33*",
                "  TPH",
                "    TphRequesterCapability         00050401",
                "    TphRequesterControl            0000",
                "    TphTable (optional):",
                "    00000120: 17 00 01 14 01 04 05 00-00 00 00 00              *............*",
                "  TPH",
                "    TphRequesterCapability         00000201",
                "    TphRequesterControl            0000",
                "    TphTable (optional):",
                "        0000014C: 66 66                                            *ff*",
                "    00000140: 17 00 01 00 01 02 00 00-00 00 00 00 66 66        *............ff*",
            }))
      << Run.Describe();
}

TEST_P(PciTest, RejectsBadArguments) {
  struct Case {
    const char *Line;
    const char *Message;
    const char *Status;
  };
  // The numbers are hexadecimal and are tested against the limits of PCI: device 20 is one past
  // 1F, function 8 one past 7, and bus 100 one past FF. Bus 5 and segment 1 are valid numbers that
  // no root bridge here decodes, so they end with 0xe instead of 0x2.
  const Case Cases[] = {
      {"pci 0", "pci: Too few arguments.", "0x2"},
      {"pci 0 0 0 0", "pci: Too many arguments.", "0x2"},
      {"pci 0 20", "pci: Invalid argument - '20'", "0x2"},
      {"pci 0 zz", "pci: Invalid parameter - 'zz'. Must be hexadecimal.", "0x2"},
      {"pci 0 0 8", "pci: Invalid argument - '8'", "0x2"},
      {"pci 100 0", "pci: Invalid argument - '100'", "0x2"},
      {"pci 0 1 -ec", "pci: Missing argument for flag - '-ec'", "0x2"},
      {"pci 0 1 -s", "pci: Missing argument for flag - '-s'", "0x2"},
      {"pci 0 1 -q", "pci: Unknown flag - '-q'", "0x2"},
      {"pci 5 0", "pci: Cannot find protocol interface for segment 0, bus 5.", "0xe"},
      {"pci 0 0 -s 1", "pci: Cannot find protocol interface for segment 1, bus 0.", "0xe"},
  };
  for (const Case &C : Cases) {
    ShellRun Run = RunScript({C.Line}, Machine());
    EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{C.Message}) << C.Line;
    EXPECT_EQ(Run.LastError(), C.Status) << C.Line;
  }
  // With no host options there is no root bridge at all, which is a different message from a
  // bridge that does not cover the bus asked for.
  ShellRun Bare = RunScript({"pci"});
  EXPECT_EQ(Bare.OutputOf(0), std::vector<std::string>{"pci: Protocol - PciRootBridgeIo not found."});
  EXPECT_EQ(Bare.LastError(), "0xe");
}

// The device fixtures' root bridge answers configuration reads for its two functions,
// so pci lists what dh shows with PciIo.
TEST_P(PciTest, ListsTheFixtureFunctions) {
  RunOptions Options;
  Options.HostArgs = {"--fixtures=pci"};
  ShellRun Run = RunScript({"pci", "pci 0 1F 2"}, Options);
  // Device 1F has functions 0 and 2 but no 1, so the walk has to carry on past a gap instead of
  // stopping at the first function that does not answer.
  EXPECT_EQ(Run.OutputOf(0), (std::vector<std::string>{
                                 "   Seg  Bus  Dev  Func",
                                 "   ---  ---  ---  ----",
                                 "    00   00   1D    00 ==> Serial Bus Controllers - USB",
                                 "             Vendor 8086 Device 2934 Prog Interface 0",
                                 "    00   00   1F    00 ==> Bridge Device - PCI/ISA bridge",
                                 "             Vendor 8086 Device 2918 Prog Interface 0",
                                 "    00   00   1F    02 ==> Mass Storage Controller - Serial ATA controller",
                                 "             Vendor 8086 Device 2922 Prog Interface 1",
                             }))
      << Run.Describe();
  ASSERT_GE(Run.OutputOf(1).size(), 2u) << Run.Describe();
  // The first 24 characters are the indent, the address and four bytes. 86 80 22 29 are the IDs in
  // little-endian order, vendor 8086 and device 2922, which ties the dump to function 2 of the
  // listing above.
  EXPECT_EQ(Run.OutputOf(1)[1].substr(0, 24), "  00000000: 86 80 22 29 ");
  EXPECT_EQ(Run.LastError(), "0x0");
}

// Segments, and a root bridge without a resource list, which is taken to decode every bus.
TEST_P(PciTest, WalksSegmentsAndBridgesWithoutResourceLists) {
  RootPort().Save(Scratch() / "rootport.cfg");
  Bridge().Save(Scratch() / "bridge.cfg");
  RunOptions Options;
  // Segment 0 gets a bridge for buses 0 to FF that returns no resource list. Segment 1 has no such
  // option and exists just through the file placed in it, so the two segments cover both kinds of
  // bridge in one run.
  Options.HostArgs = {"--pci-root=0:0-FF,noconfig",
                      pci_test::PciOption(0, 0x40, 1, 0, Scratch() / "rootport.cfg"),
                      pci_test::PciOption(1, 0, 2, 0, Scratch() / "bridge.cfg")};
  ShellRun Run = RunScript(
      {"pci", "pci 1 2 -s 1", "mm 0000000040010000 -pci -w 2", "mm 0000000100020000 -pci -w 2"}, Options);
  // Bus 40 can be found just by trying every bus of segment 0, because nothing on the lower buses
  // leads there.
  EXPECT_EQ(Run.OutputOf(0), (std::vector<std::string>{
                                 "   Seg  Bus  Dev  Func",
                                 "   ---  ---  ---  ----",
                                 "    00   40   01    00 ==> Bridge Device - PCI/PCI bridge",
                                 "             Vendor 8086 Device 3C02 Prog Interface 0",
                                 "    01   00   02    00 ==> Bridge Device - PCI/PCI bridge",
                                 "             Vendor 1B36 Device 0001 Prog Interface 1",
                             }));
  EXPECT_EQ(Run.OutputOf(1).size(), 1u) << Run.Describe();  // bus 1 of segment 1 is not decoded
  // mm passes over a bridge that gives no resource list.
  EXPECT_EQ(Run.OutputOf(2), std::vector<std::string>{
                                 "mm: Address parameter 0000000040010000 is not a valid PCI/PCIE address."});
  // The digit above the eight low ones selects segment 1, and 00020000 is its device 2. This
  // bridge does describe its buses, so mm accepts the address that it refused on segment 0.
  EXPECT_EQ(Run.OutputOf(3), std::vector<std::string>{"0x1B36"});
}

// Configuration spaces that lie: a capability loop, pointers into the header, a PCI
// Express capability at the end of the space, extended offsets out of range, loops and
// counts far larger than the room left.
TEST_P(PciTest, HostileConfigurationSpacesEndTheirWalks) {
  // Offset 0x40 leads to 0x50 and that leads back to 0x40. A walk that does not remember where it
  // has been would never end.
  ConfigSpace Loop(256);
  Loop.Header(0x1234, 0x0001, 0x02, 0x00, 0x00, 0x00).FirstCapability(0x40);
  Loop.Capability(0x40, 0x01, 0x50).Capability(0x50, 0x05, 0x40);
  // The next pointer 0x10 lies among the base address registers. Below 0x40 there is header, not
  // capabilities, so the walk has to stop there instead of reading an ID from a register.
  ConfigSpace IntoHeader(256);
  IntoHeader.Header(0x1234, 0x0002, 0x02, 0x00, 0x00, 0x00)
      .FirstCapability(0x40)
      .Capability(0x40, 0x01, 0x10);
  // The capability starts at 0xFC, so its ID, pointer and capability word are the last four bytes
  // below 0x100. The registers that normally follow would come from the extended space, and the
  // expected text therefore stops after the interrupt message number.
  ConfigSpace Hostile;
  Hostile.Header(0x1234, 0x0003, 0x02, 0x00, 0x00, 0x00).FirstCapability(0xFC).Capability(0xFC, 0x10, 0x00);
  Hostile.Word(0xFE, 0x0042);
  Hostile.Extended(0x100, 0x0002, 1, 0x108).Byte(0x104, 0x07);         // 7 channels in 8 bytes
  Hostile.Extended(0x108, 0x0005, 1, 0x110).Dword(0x10C, 0x0000FF00);  // 255 link entries, no room
  Hostile.Extended(0x110, 0x000B, 1, 0x120).Dword(0x114, 0xFFF00000);  // claims 0xFFF bytes
  Hostile.Extended(0x120, 0x0009, 1, 0xFF0);
  Hostile.Extended(0xFF0, 0x0016, 1, 0x0FC).Dword(0xFF4, 0x0000000F);  // next offset in the header
  // Two valid capabilities point at one another, 0x100 to 0x200 and back. Both offsets are aligned
  // and in range, so the repetition is the one thing that can end the walk.
  ConfigSpace Circle;
  Circle.Header(0x1234, 0x0004, 0x02, 0x00, 0x00, 0x00).FirstCapability(0x40).Capability(0x40, 0x10, 0x00);
  Circle.Extended(0x100, 0x0018, 1, 0x200).Extended(0x200, 0x000E, 1, 0x100);
  // 0x102 is inside the extended space but no multiple of four, as capability offsets have to be.
  ConfigSpace Misaligned;
  Misaligned.Header(0x1234, 0x0005, 0x02, 0x00, 0x00, 0x00)
      .FirstCapability(0x40)
      .Capability(0x40, 0x10, 0x00);
  Misaligned.Extended(0x100, 0x0018, 1, 0x102);
  RunOptions Options;
  // The position in this table is the device number, through Device++ below, and also the index of
  // the matching command in the script. A new entry belongs at the end, with a command of its own.
  const std::pair<const char *, const ConfigSpace *> Files[] = {{"loop.cfg", &Loop},
                                                                {"header.cfg", &IntoHeader},
                                                                {"hostile.cfg", &Hostile},
                                                                {"circle.cfg", &Circle},
                                                                {"misaligned.cfg", &Misaligned}};
  unsigned Device = 0;
  for (const auto &[Name, Space] : Files) {
    Space->Save(Scratch() / Name);
    Options.HostArgs.push_back(pci_test::PciOption(0, 0, Device++, 0, Scratch() / Name));
  }
  ShellRun Run = RunScript({"pci 0 0 -i", "pci 0 1 -i", "pci 0 2 -i", "pci 0 3 -i", "pci 0 4 -i"}, Options);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();

  EXPECT_LINE(Run, "pci: The capability list loops back to 40h; the walk ends there.");
  // Outputs 0 and 1 belong to the loop and to the pointer into the header. Neither space has a PCI
  // Express capability, so the class line must be the last one and no PCI Express explanation may
  // appear.
  for (size_t Line : {0, 1}) {
    std::vector<std::string> Out = Run.OutputOf(Line);
    EXPECT_EQ(std::count(Out.begin(), Out.end(), "Pci Express device capability structure:"), 0) << Line;
    EXPECT_EQ(Out.back(), "Class: Network Controller - Ethernet controller - ") << Line;
  }

  std::vector<std::string> Out = Run.OutputOf(2);
  auto Start = std::find(Out.begin(), Out.end(), "Pci Express device capability structure:");
  ASSERT_NE(Start, Out.end()) << Run.Describe();
  // Each capability is cut at the next one or at the end of the space. The 255 link entries and
  // the claimed 0xFFF bytes shrink to the 8 and 16 bytes there are. The DPA capability at 0xFF0
  // announces 16 allocation bytes, of which none fits before 0x1000, so the array is left out.
  EXPECT_EQ(
      std::vector<std::string>(Start, Out.end()),
      (std::vector<std::string>{
          "Pci Express device capability structure:",
          "CapID( 0):          10            NextCap Ptr( 1):    00",
          "Cap Register( 2):             0042",
          "  Capability Version(3:0):          0x0002",
          "  Device/PortType(7:4):             Root Port of PCI Express Root Complex",
          "  Slot Implemented(8):              0",
          "  Interrupt Message Number(13:9):   0x00000",
          "PCIe extended capability ID (0002h) at 100h does not fit in the 8 bytes before the next one.  No "
          "interpretation available.",
          "    00000100: 02 00 81 10 07 00 00 00-                         *........*",
          "  Link Declaration",
          "    ElementSelfDescription         0000FF00",
          "    00000108: 05 00 01 11 00 FF 00 00-                         *........*",
          "  VendorSpecific",
          "    VendorSpecificHeader           FFF00000",
          "    00000110: 0B 00 01 12 00 00 F0 FF-00 00 00 00 00 00 00 00  *................*",
          "Unknown PCIe extended capability ID (0009h).  No interpretation available.",
          "  DPA",
          "    DpaCapability                  000F",
          "    DpaLatencyIndicator            0000",
          "    DpaStatus                      0000",
          "    DpaControl                     0000",
          "    00000FF0: 16 00 C1 0F 0F 00 00 00-00 00 00 00 00 00 00 00  *................*",
          "pci: The extended capability list ends at a bad or repeated offset (0FCh).",
      }));
  // The circle stops when 100h comes up for the second time, after both capabilities have been
  // shown once. The line after this one is for the misaligned offset.
  EXPECT_LINE(Run, "pci: The extended capability list ends at a bad or repeated offset (100h).");
  EXPECT_LINE(Run, "pci: The extended capability list ends at a bad or repeated offset (102h).");
  // A broken list is reported but does not count as a failure of pci: the status after the last
  // command is still zero.
  EXPECT_EQ(Run.LastError(), "0x0");
}

// The host's own configuration spaces, where they can be read: every function is listed
// with the IDs of its file, and each one explains without a fault.
TEST_P(PciTest, ExplainsTheHostsOwnConfigurationSpaces) {
  const shell_test::fs::path Devices = "/sys/bus/pci/devices";
  // With an error code the directory calls return instead of throwing, so a machine without this
  // directory leads to a skip and not to a failed test.
  std::error_code Error;
  if (!shell_test::fs::is_directory(Devices, Error)) GTEST_SKIP() << "no " << Devices;
  RunOptions Options;
  // The bare pci stays at index 0, which is why the loop over the detailed outputs starts at 1.
  std::vector<std::string> Script = {"pci"}, Expected;
  for (const auto &Entry : shell_test::fs::directory_iterator(Devices, Error)) {
    unsigned Segment = 0, Bus = 0, Device = 0, Function = 0;
    std::string Name = Entry.path().filename().string();
    // Entries are named segment:bus:device.function in hexadecimal. A name that does not give four
    // numbers is passed over.
    if (std::sscanf(Name.c_str(), "%x:%x:%x.%x", &Segment, &Bus, &Device, &Function) != 4) continue;
    std::ifstream In(Entry.path() / "config", std::ios::binary);
    std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    // Without privileges Linux gives out just the first 64 bytes of a configuration space, and
    // such a file would make the host refuse to start.
    if (Bytes.size() != 256 && Bytes.size() != 4096) continue;  // unreadable or cut short
    Options.HostArgs.push_back(pci_test::PciOption(Segment, Bus, Device, Function, Entry.path() / "config"));
    char Line[96];
    // The casts to uint8_t matter because char may be signed: 0x86 would otherwise widen to a
    // negative number and spoil the ID. The bytes are joined low first, so 86 80 gives 8086.
    std::snprintf(Line, sizeof(Line), "             Vendor %04X Device %04X Prog Interface %X",
                  (uint8_t)Bytes[0] | ((uint8_t)Bytes[1] << 8), (uint8_t)Bytes[2] | ((uint8_t)Bytes[3] << 8),
                  (uint8_t)Bytes[9]);
    Expected.push_back(Line);
    char Command[64];
    // The pci command reads its arguments as hexadecimal, so they are printed with %x. The segment
    // goes through -s, because the plain arguments cover just bus, device and function.
    std::snprintf(Command, sizeof(Command), "pci %x %x %x -s %x -i", Bus, Device, Function, Segment);
    Script.push_back(Command);
  }
  // Tells a machine whose spaces cannot be read from one where pci fails: the first is skipped,
  // since there would be nothing to compare.
  if (Expected.empty()) GTEST_SKIP() << "no readable configuration spaces";
  ShellRun Run = RunScript(Script, Options);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  // Looks for the ID lines one by one instead of comparing the listing, because the directory
  // order need not be the order of the listing and the class texts depend on the machine.
  for (const std::string &Line : Expected) EXPECT_LINE(Run, Line);
  for (size_t Index = 1; Index < Script.size(); Index++) {
    std::vector<std::string> Out = Run.OutputOf(Index);
    ASSERT_FALSE(Out.empty()) << Script[Index];
    // The contents of real devices are not known here, so the title line is taken as proof that
    // the function was found and the dump began.
    EXPECT_EQ(Out[0].rfind("  PCI Segment ", 0), 0u) << Script[Index];
  }
  EXPECT_EQ(Run.LastError(), "0x0");
  // A failed assertion inside the shell can leave a message without changing the status, so the
  // text of the run is searched as well.
  EXPECT_LACKS(Run, "ASSERT");
}

SHELL_COMMAND_TEST_SUITE(PciTest);

}  // namespace
