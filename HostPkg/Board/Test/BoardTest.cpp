// The board's serial ports and memory ranges on the real host platform.
#include <HostPlatform/Platform.h>
#include <Protocol/DevicePath.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "BoardOptions.h"
#include "SerialPort.h"
#include "TerminalStandIn.h"

namespace host_board {
namespace {

namespace fs = std::filesystem;

// Gives each test a real platform with one installed port writing to a temporary file. The tests
// then use the port through its protocol, as firmware code would.
class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from sharing a file.
    File = fs::temp_directory_path() / ("serial-" + std::to_string(getpid()) + ".out");
    // Open appends, so leftovers from an earlier run would show up in Written().
    fs::remove(File);
    std::string Error;
    Port = SerialPort::Open(File.string(), Error);
    ASSERT_NE(Port, nullptr) << Error;
    // The two-argument Install uses index 0 as the UID too.
    ASSERT_EQ(Port->Install(P.BootServices(), 0), EFI_SUCCESS);
    ASSERT_EQ(P.BootServices()->HandleProtocol(Port->Handle(), &gEfiSerialIoProtocolGuid, (VOID **)&Io),
              EFI_SUCCESS);
  }
  void TearDown() override {
    // Destroying the port uninstalls its protocols while P is still alive, and closes the file
    // before it is removed.
    Port.reset();
    fs::remove(File);
  }
  // Reads the file afresh at each call. The port writes straight to its descriptor without
  // buffering, so no flush is needed first.
  std::string Written() {
    std::ifstream In(File, std::ios::binary);
    std::ostringstream Out;
    Out << In.rdbuf();
    return Out.str();
  }
  // A copy of the UART node, which follows the ACPI node unaligned.
  UART_DEVICE_PATH UartNode() {
    // Fetched anew each time, because SetAttributes replaces the installed path and an earlier
    // pointer would show the old settings.
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    EXPECT_EQ(P.BootServices()->HandleProtocol(Port->Handle(), &gEfiDevicePathProtocolGuid, (VOID **)&Path),
              EFI_SUCCESS);
    UART_DEVICE_PATH Node;
    std::memcpy(&Node, reinterpret_cast<const uint8_t *>(Path) + sizeof(ACPI_HID_DEVICE_PATH), sizeof(Node));
    return Node;
  }

  // Declared before Port, so it is destroyed after it; the port's destructor still calls into the
  // boot services.
  host::Platform P;
  fs::path File;
  std::unique_ptr<SerialPort> Port;
  EFI_SERIAL_IO_PROTOCOL *Io = nullptr;
};

TEST_F(SerialPortTest, BytesWrittenReachTheHostFile) {
  char Text[] = "hello\r\n";
  // Five letters plus CR and LF. The size leaves out the terminating zero of Text.
  UINTN Size = 7;
  EXPECT_EQ(Io->Write(Io, &Size, Text), EFI_SUCCESS);
  EXPECT_EQ(Size, 7u);
  EXPECT_EQ(Written(), "hello\r\n");
  // A file gives nothing to read.
  char Buffer[4];
  Size = sizeof(Buffer);
  // The port is not a pseudo-terminal and its loopback queue is empty, so nothing is copied and
  // the size falls to 0.
  EXPECT_EQ(Io->Read(Io, &Size, Buffer), EFI_TIMEOUT);
  EXPECT_EQ(Size, 0u);
}

TEST_F(SerialPortTest, SetAttributesChangesTheModeAndTheDevicePath) {
  // These first checks pin the defaults, so the later ones prove a change rather than a value that
  // was there all along.
  EXPECT_EQ(Io->Mode->BaudRate, 115200u);
  EXPECT_EQ(Io->Mode->DataBits, 8u);
  EXPECT_EQ(Io->Mode->Parity, (UINT32)NoParity);
  EXPECT_EQ(Io->Mode->StopBits, (UINT32)OneStopBit);
  ASSERT_EQ(Io->SetAttributes(Io, 9600, 0, 0, EvenParity, 7, OneFiveStopBits), EFI_SUCCESS);
  EXPECT_EQ(Io->Mode->BaudRate, 9600u);
  EXPECT_EQ(Io->Mode->DataBits, 7u);
  EXPECT_EQ(Io->Mode->Parity, (UINT32)EvenParity);
  EXPECT_EQ(Io->Mode->StopBits, (UINT32)OneFiveStopBits);
  EXPECT_EQ(Io->Mode->ReceiveFifoDepth, 1u);  // 0 asks for the default
  // The published path must agree with Mode, since the port rebuilds its UART node after a change.
  UART_DEVICE_PATH Uart = UartNode();
  EXPECT_EQ(Uart.Header.SubType, MSG_UART_DP);
  // The cast copies the value out of the packed node; EXPECT_EQ takes references, which cannot
  // bind to a packed field.
  EXPECT_EQ((UINT64)Uart.BaudRate, 9600u);
  EXPECT_EQ(Uart.DataBits, 7);
  EXPECT_EQ(Uart.Parity, (UINT8)EvenParity);
  EXPECT_EQ(Uart.StopBits, (UINT8)OneFiveStopBits);
}

TEST_F(SerialPortTest, UnsupportedSettingsLeaveThePortAsItWas) {
  // Parity and StopBits are plain integers so that the table can hold values outside the enums.
  struct Case {
    UINT64 Baud;
    UINT32 Fifo, Timeout;
    UINT32 Parity;
    UINT8 DataBits;
    UINT32 StopBits;
  };
  // Each row breaks one limit: baud above 115200, FIFO above 16, timeout above 100000000, parity
  // above 5, data bits below 5 and above 8, stop bits above 3. Zeros ask for defaults and are
  // valid.
  const Case Cases[] = {
      {1000000, 0, 0, NoParity, 8, OneStopBit},
      {9600, 17, 0, NoParity, 8, OneStopBit},
      {9600, 0, 200000000, NoParity, 8, OneStopBit},
      {9600, 0, 0, 6, 8, OneStopBit},
      {9600, 0, 0, NoParity, 4, OneStopBit},
      {9600, 0, 0, NoParity, 9, OneStopBit},
      {9600, 0, 0, NoParity, 8, 4},
  };
  SERIAL_IO_MODE Before = *Io->Mode;
  for (const Case &C : Cases) {
    EXPECT_EQ(Io->SetAttributes(Io, C.Baud, C.Fifo, C.Timeout, (EFI_PARITY_TYPE)C.Parity, C.DataBits,
                                (EFI_STOP_BITS_TYPE)C.StopBits),
              EFI_INVALID_PARAMETER)
        << C.Baud << " " << (int)C.DataBits;
    // Compared after every row, so a setting stored before its check would be caught at the case
    // that caused it.
    EXPECT_EQ(std::memcmp(&Before, Io->Mode, sizeof(Before)), 0);
  }
  // The device path must be unchanged as well, not just the mode.
  EXPECT_EQ((UINT64)UartNode().BaudRate, 115200u);
}

// The terminal stand-in: a connect asking for a terminal-type node below the port makes a
// child with that path whose text output reaches the port; a plain connect or another
// node makes nothing. The port's UID is the one given at install.
TEST_F(SerialPortTest, TerminalStandInConnectsTerminalPaths) {
  // A local object, so it is gone before TearDown destroys the port that its child sits on.
  TerminalStandIn Terminals;
  ASSERT_EQ(Terminals.Install(P.BootServices()), EFI_SUCCESS);
  EFI_DEVICE_PATH_PROTOCOL *PortPath = nullptr;
  ASSERT_EQ(P.BootServices()->HandleProtocol(Port->Handle(), &gEfiDevicePathProtocolGuid, (VOID **)&PortPath),
            EFI_SUCCESS);
  // Header bytes give type 3, subtype 10 and length 20; then comes the VT-UTF8 GUID with its first
  // three fields low byte first, and a 4-byte end node.
  uint8_t VtUtf8[] = {0x03, 0x0A, 0x14, 0x00, 0xD6, 0xA0, 0x15, 0xAD, 0xEC, 0x8B, 0xCF, 0x4A,
                      0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88, 0x7F, 0xFF, 0x04, 0x00};
  uint8_t Other[sizeof(VtUtf8)];
  std::memcpy(Other, VtUtf8, sizeof(Other));
  // Turns 0xD6 into 0xD7: still a well-formed vendor node, but its GUID matches no terminal type.
  Other[4] ^= 1;
  auto Connect = [&](uint8_t *Node) {
    return P.BootServices()->ConnectController(Port->Handle(), nullptr,
                                               reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node), FALSE);
  };
  // Without a remaining path Supported refuses, so no driver starts and the connect reports
  // EFI_NOT_FOUND.
  EXPECT_EQ(P.BootServices()->ConnectController(Port->Handle(), nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(Connect(Other), EFI_NOT_FOUND);
  ASSERT_EQ(Connect(VtUtf8), EFI_SUCCESS);
  // The port's path without its end node, 12 + 19 bytes. Adding the 24 bytes of VtUtf8 gives the
  // 55-byte path the child should carry.
  std::vector<uint8_t> Wanted(
      reinterpret_cast<uint8_t *>(PortPath),
      reinterpret_cast<uint8_t *>(PortPath) + sizeof(ACPI_HID_DEVICE_PATH) + sizeof(UART_DEVICE_PATH));
  Wanted.insert(Wanted.end(), VtUtf8, VtUtf8 + sizeof(VtUtf8));
  EFI_DEVICE_PATH_PROTOCOL *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Wanted.data());
  EFI_HANDLE Child = nullptr;
  // Moves Path to the part that was not matched. If only the port's portion matched, Path would
  // stop at the terminal node instead of the end node.
  ASSERT_EQ(P.BootServices()->LocateDevicePath(&gEfiSimpleTextOutProtocolGuid, &Path, &Child), EFI_SUCCESS);
  EXPECT_NE(Child, Port->Handle());
  EXPECT_EQ(Path->Type, 0x7F) << "the whole path matched";
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = nullptr;
  ASSERT_EQ(P.BootServices()->HandleProtocol(Child, &gEfiSimpleTextOutProtocolGuid, (VOID **)&Out),
            EFI_SUCCESS);
  // U+00E9 lies outside ASCII, so it reaches the file as a question mark.
  EXPECT_EQ(Out->OutputString(Out, const_cast<CHAR16 *>(u"hi\u00e9")), EFI_SUCCESS);
  EXPECT_EQ(Written(), "hi?");
  UINTN Columns = 0, Rows = 0;
  EXPECT_EQ(Out->QueryMode(Out, 0, &Columns, &Rows), EFI_SUCCESS);
  // Checks both values in one number: 80 * 100 + 25.
  EXPECT_EQ(Columns * 100 + Rows, 8025u);
  // The port already has a child, so Supported refuses a second one for the same node.
  EXPECT_EQ(Connect(VtUtf8), EFI_NOT_FOUND) << "one terminal per port";
  // The destructor calls this again and finds nothing left to do.
  Terminals.Uninstall();
}

TEST_F(SerialPortTest, SoftwareLoopbackReturnsWhatWasWritten) {
  // From here on writes go to the in-memory queue, which is still empty at the next check.
  ASSERT_EQ(Io->SetControl(Io, EFI_SERIAL_SOFTWARE_LOOPBACK_ENABLE), EFI_SUCCESS);
  UINT32 Control = 0;
  ASSERT_EQ(Io->GetControl(Io, &Control), EFI_SUCCESS);
  EXPECT_NE(Control & EFI_SERIAL_INPUT_BUFFER_EMPTY, 0u);
  char Out[] = "ab";
  UINTN Size = 2;
  ASSERT_EQ(Io->Write(Io, &Size, Out), EFI_SUCCESS);
  ASSERT_EQ(Io->GetControl(Io, &Control), EFI_SUCCESS);
  EXPECT_EQ(Control & EFI_SERIAL_INPUT_BUFFER_EMPTY, 0u);
  char In[4] = {};
  Size = sizeof(In);
  // Four bytes are asked for and two are queued, so the data arrives together with a timeout
  // status.
  EXPECT_EQ(Io->Read(Io, &Size, In), EFI_TIMEOUT);
  EXPECT_EQ(Size, 2u);
  EXPECT_EQ(std::string(In, 2), "ab");
  // Nothing was passed on to the host file while loopback was on.
  EXPECT_EQ(Written(), "");
  // Hardware loopback is not among the settable bits, so the request is refused.
  EXPECT_EQ(Io->SetControl(Io, EFI_SERIAL_HARDWARE_LOOPBACK_ENABLE), EFI_UNSUPPORTED);
}

TEST(SerialPortOpen, APseudoTerminalHasASlaveName) {
  std::string Error;
  std::unique_ptr<SerialPort> Port = SerialPort::Open("pty", Error);
  // A host that cannot provide pseudo-terminals skips the test instead of failing it.
  if (Port == nullptr) GTEST_SKIP() << Error;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(Port->SlaveName().rfind("/dev/pts/", 0), 0u) << Port->SlaveName();
  // O_CREAT makes a missing file but not a missing directory, so this open fails and fills Error.
  EXPECT_EQ(SerialPort::Open("/nonexistent-dir/x", Error), nullptr);
  EXPECT_FALSE(Error.empty());
}

TEST(MemoryRangeOption, ParsesAndRejects) {
  MemoryRangeSpec Range;
  std::string Error;
  ASSERT_TRUE(ParseMemoryRange("0x70000001,0x100000000,16", Range, Error)) << Error;
  EXPECT_EQ((UINT32)Range.Type, 0x70000001u);
  EXPECT_EQ(Range.Base, 0x100000000u);
  EXPECT_EQ(Range.Pages, 16u);
  // With three fields the attribute keeps its uncached default.
  EXPECT_EQ(Range.Attribute, EFI_MEMORY_UC);
  // Decimal numbers mixed with a hexadecimal attribute: 4096 is one page, so the base is aligned.
  ASSERT_TRUE(ParseMemoryRange("11,4096,1,0x8000000000000001", Range, Error)) << Error;
  EXPECT_EQ(Range.Attribute, 0x8000000000000001u);
  // In turn: no fields, too few, unaligned base, no pages, type above 32 bits, attribute not a
  // number, too many fields, signed base, and a range that wraps past 2^64.
  for (const char *Bad : {"", "1,2", "1,0x1001,1", "1,4096,0", "0x100000000,4096,1", "1,4096,x",
                          "1,4096,1,2,3", "1,-4096,1", "1,0xFFFFFFFFFFFFF000,2"}) {
    EXPECT_FALSE(ParseMemoryRange(Bad, Range, Error)) << Bad;
  }
}

TEST(MemoryRanges, AppearInThePlatformsMap) {
  host::Platform P;
  P.AddMemoryRange((EFI_MEMORY_TYPE)0x80000001, 0x200000000, 3, EFI_MEMORY_WB);
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  // The first call has no buffer and serves only to learn the size needed.
  ASSERT_EQ(Bs->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> Map(Size);
  ASSERT_EQ(Bs->GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Map.data(), &Key, &DescriptorSize, &Version),
            EFI_SUCCESS);
  bool Found = false;
  // Steps by the reported DescriptorSize, as UEFI allows it to be larger than
  // sizeof(EFI_MEMORY_DESCRIPTOR).
  for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
    auto *Entry = (EFI_MEMORY_DESCRIPTOR *)(Map.data() + Offset);
    // Type, start and page count must all match in one entry, so a range that was split or merged
    // would not pass.
    Found = Found ||
            (Entry->Type == 0x80000001u && Entry->PhysicalStart == 0x200000000u && Entry->NumberOfPages == 3);
  }
  EXPECT_TRUE(Found);
}

}  // namespace
}  // namespace host_board
