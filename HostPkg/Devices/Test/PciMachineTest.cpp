// The PCI machine stand-in: option values, the read-only header fields, and the bounds
// of its configuration, memory and port accesses.
#include <HostDevices/PciMachine.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "FakeProtocolDatabase.h"

namespace {

using host_devices::PciMachine;

TEST(PciMachineOptions, ParsesAndRefusesValues) {
  host_devices::PciFunctionSpec F;
  std::string Error;
  // The numbers are read as hex without a prefix, so "2a" is bus 42, and "1f.7" is device 31,
  // function 7, the highest pair that PCI allows.
  ASSERT_TRUE(host_devices::ParsePciFunctionSpec("1:2a:1f.7=/x/config", F, Error)) << Error;
  EXPECT_EQ(F.Segment, 1);
  EXPECT_EQ(F.Bus, 0x2A);
  EXPECT_EQ(F.Device, 0x1F);
  EXPECT_EQ(F.Function, 7);
  EXPECT_EQ(F.File, "/x/config");
  // Each string breaks one rule: device 0x20 and function 8 are one past their limits, bus 0x100
  // needs more than a byte, and the others lack a file name, the segment, a hex number or the
  // "=file" part.
  for (const char *Bad :
       {"0:0:20.0=f", "0:0:0.8=f", "0:100:0.0=f", "0:0:0.0=", "0:0.0=f", "zz:0:0.0=f", "0:0:0.0"})
    EXPECT_FALSE(host_devices::ParsePciFunctionSpec(Bad, F, Error)) << Bad;

  host_devices::PciRootSpec R;
  ASSERT_TRUE(host_devices::ParsePciRootSpec("2:10-1f,noconfig", R, Error)) << Error;
  EXPECT_EQ(R.Segment, 2);
  EXPECT_EQ(R.FirstBus, 0x10);
  EXPECT_EQ(R.LastBus, 0x1F);
  EXPECT_TRUE(R.NoConfiguration);
  // In turn: a range that runs backwards, a last bus above 0xFF, a missing segment and an unknown
  // option.
  for (const char *Bad : {"0:5-4", "0:0-100", "0-5", "0:0-5,other"})
    EXPECT_FALSE(host_devices::ParsePciRootSpec(Bad, R, Error)) << Bad;

  uint64_t Base = 0, Size = 0;
  ASSERT_TRUE(host_devices::ParseMmioSpec("0xFE000000:0x2000", Base, Size, Error));
  EXPECT_EQ(Base, 0xFE000000u);
  EXPECT_EQ(Size, 0x2000u);
  // The base plus 0x2000 wraps round 64 bits to 0x1000, so a plain comparison of the end with a
  // limit would let this window through.
  EXPECT_FALSE(host_devices::ParseMmioSpec("0xFFFFFFFFFFFFF000:0x2000", Base, Size, Error));
  EXPECT_FALSE(host_devices::ParseMmioSpec("0x1000:0", Base, Size, Error));
}

TEST(PciConfigSpace, KeepsTheHeadersFixedFields) {
  host_devices::PciConfigSpace Space;
  std::vector<uint8_t> Bytes(256, 0);
  Bytes[0] = 0x86;
  Bytes[0x0E] = 0x01;  // bridge header
  std::string Error;
  ASSERT_TRUE(Space.Load(Bytes, Error));
  // None of these offsets holds 0x5A beforehand, so a write that got through would show in the
  // reads below.
  for (uint16_t Offset : {0x00, 0x02, 0x06, 0x08, 0x0A, 0x0E, 0x34, 0x3D}) Space.Write(Offset, 0x5A);
  EXPECT_EQ(Space.Read(0x00), 0x86);
  EXPECT_EQ(Space.Read(0x0E), 0x01);
  EXPECT_EQ(Space.Read(0x34), 0x00);
  // With a bridge header, 0x19 and 0x1A are bus numbers and 0x3E is bridge control, which software
  // has to be able to set. Offset 0x1FF lies beyond the 256 bytes loaded, yet it still keeps what
  // is written.
  for (uint16_t Offset : {0x04, 0x19, 0x1A, 0x3E, 0x40, 0x1FF}) {
    Space.Write(Offset, 0x5A);
    EXPECT_EQ(Space.Read(Offset), 0x5A) << Offset;
  }
  EXPECT_FALSE(Space.Load(std::vector<uint8_t>(100), Error));
}

class PciMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side from sharing, or removing, one
    // another's file.
    File = std::filesystem::temp_directory_path() / ("pci-machine-" + std::to_string(getpid()) + ".cfg");
    std::vector<uint8_t> Bytes(4096, 0);
    Bytes[0] = 0xF4;
    Bytes[1] = 0x1A;
    Bytes[0x100] = 0x01;
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before Install runs.
    std::ofstream(File, std::ios::binary).write((const char *)Bytes.data(), (std::streamsize)Bytes.size());
    M.Functions.push_back({0, 3, 0, 0, File.string()});
    M.HasMmio = true;
    M.MmioBase = 0xFE000000;
    M.MmioSize = 0x100;
    M.CpuIo = true;
    // Returns the top Width bytes of the pattern, so the result shows which width was asked for: 2
    // shifts by 16 and gives 0x1122, 1 gives 0x11.
    M.Ports.In = [](uint16_t Port, uint8_t Width) { return 0x11223344u >> (8 * (4 - Width)); };
    ASSERT_EQ(M.Install(Db.Bs()), EFI_SUCCESS) << M.Error;
    ASSERT_EQ(M.Bridges.size(), 1u);
    Bridge = &M.Bridges[0]->Protocol;
  }
  void TearDown() override { std::filesystem::remove(File); }

  // Declared before M so that it is destroyed after it, since M is installed through its boot
  // services.
  host_devices_test::FakeProtocolDatabase Db;
  std::filesystem::path File;
  PciMachine M;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Bridge = nullptr;
};

TEST_F(PciMachineTest, ConfigurationAccessStaysInsideTheSpace) {
  uint32_t Value = 0;
  EXPECT_EQ(Bridge->Pci.Read(Bridge, EfiPciWidthUint16, EFI_PCI_ADDRESS(3, 0, 0, 0), 1, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0x1AF4u);
  // The extended register goes in the upper half of the address.
  Value = 0;
  EXPECT_EQ(
      Bridge->Pci.Read(Bridge, EfiPciWidthUint8, EFI_PCI_ADDRESS(3, 0, 0, 0) | (0x100ull << 32), 1, &Value),
      EFI_SUCCESS);
  // This is the byte planted at 0x100; if the upper half of the address were ignored, register 0
  // would give 0xF4 instead.
  EXPECT_EQ(Value, 1u);
  // An absent function reads all ones.
  EXPECT_EQ(Bridge->Pci.Read(Bridge, EfiPciWidthUint32, EFI_PCI_ADDRESS(3, 1, 0, 0), 1, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0xFFFFFFFFu);
  // Eight bytes are enough because every call below must be refused before it stores anything,
  // even the one with the largest possible count, whose byte length wraps round 64 bits.
  uint8_t Big[8];
  struct {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width;
    UINT64 Address;
    UINTN Count;
  } Refused[] = {
      {EfiPciWidthUint32, EFI_PCI_ADDRESS(3, 0, 0, 0) | (0xFFEull << 32), 1},  // runs past 0xFFF
      {EfiPciWidthUint8, EFI_PCI_ADDRESS(3, 0, 0, 0) | (0x1000ull << 32), 1},
      {EfiPciWidthUint8, EFI_PCI_ADDRESS(3, 32, 0, 0), 1},
      {EfiPciWidthUint8, EFI_PCI_ADDRESS(3, 0, 8, 0), 1},
      {EfiPciWidthUint8, EFI_PCI_ADDRESS(4, 0, 0, 0), 1},  // a bus the bridge does not decode
      {EfiPciWidthUint64, EFI_PCI_ADDRESS(3, 0, 0, 0), ~(UINTN)0},
      {EfiPciWidthMaximum, EFI_PCI_ADDRESS(3, 0, 0, 0), 1},
  };
  for (const auto &R : Refused)
    EXPECT_EQ(Bridge->Pci.Read(Bridge, R.Width, R.Address, R.Count, Big), EFI_INVALID_PARAMETER) << R.Address;
  // The FIFO form reads one register again and again.
  uint16_t Twice[2] = {};
  EXPECT_EQ(Bridge->Pci.Read(Bridge, EfiPciWidthFifoUint16, EFI_PCI_ADDRESS(3, 0, 0, 0), 2, Twice),
            EFI_SUCCESS);
  // A read that moved on to the next register would find the zero bytes at offset 2 here.
  EXPECT_EQ(Twice[1], 0x1AF4);
}

TEST_F(PciMachineTest, MemoryAndPortsHaveTheirBounds) {
  uint32_t Value = 0;
  // The last four bytes of the 0x100-byte window. Each byte reads as the low byte of its own
  // address, hence FC, FD, FE, FF from the low end up.
  EXPECT_EQ(Bridge->Mem.Read(Bridge, EfiPciWidthUint32, 0xFE0000FC, 1, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0xFFFEFDFCu);
  EXPECT_EQ(Bridge->Mem.Read(Bridge, EfiPciWidthUint32, 0xFE0000FE, 1, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bridge->Mem.Read(Bridge, EfiPciWidthUint8, 0xFDFFFFFF, 1, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bridge->Io.Read(Bridge, EfiPciWidthUint16, 0x80, 1, &Value), EFI_SUCCESS);
  // The 16-bit read fills only the low half of Value; the upper half is left from the memory read
  // above.
  EXPECT_EQ(Value & 0xFFFF, 0x1122u);
  uint64_t Wide = 0;
  EXPECT_EQ(Bridge->Io.Read(Bridge, EfiPciWidthUint64, 0x80, 1, &Wide), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bridge->Io.Read(Bridge, EfiPciWidthUint16, 0xFFFF, 1, &Value), EFI_INVALID_PARAMETER);
  EFI_CPU_IO2_PROTOCOL *CpuIo = &M.CpuIoInterface->Protocol;
  EXPECT_EQ(CpuIo->Io.Read(CpuIo, EfiCpuIoWidthUint64, 0x80, 1, &Wide), EFI_INVALID_PARAMETER);
  // The eight bytes start inside the window but end at 0xFE000103, past its last byte.
  EXPECT_EQ(CpuIo->Mem.Read(CpuIo, EfiCpuIoWidthUint64, 0xFE0000FC, 1, &Wide), EFI_INVALID_PARAMETER);
  uint32_t Plain = 0x12345678, Read = 0;
  // Outside the window, a memory address of this protocol is an address in the test process
  // itself.
  EXPECT_EQ(CpuIo->Mem.Read(CpuIo, EfiCpuIoWidthUint32, (UINT64)(uintptr_t)&Plain, 1, &Read), EFI_SUCCESS);
  EXPECT_EQ(Read, 0x12345678u);
  // Addresses with no memory of the process behind them, or memory it may only read, are
  // refused instead of faulting.
  static const uint32_t Constant = 7;
  // Constant is static so that it sits in read-only storage rather than on the writable stack. The
  // last address is four bytes below the top of the address space, so its end wraps to zero.
  const struct {
    UINT64 Address;
    bool Write;
  } Refused[] = {{0, false}, {0x1000, false}, {(UINT64)(uintptr_t)&Constant, true}, {~0ull - 3, false}};
  for (const auto &Case : Refused) {
    auto Access = Case.Write ? CpuIo->Mem.Write : CpuIo->Mem.Read;
    EXPECT_EQ(Access(CpuIo, EfiCpuIoWidthUint32, Case.Address, 1, &Read), EFI_INVALID_PARAMETER)
        << Case.Address;
  }
  EXPECT_EQ(CpuIo->Mem.Read(CpuIo, EfiCpuIoWidthUint32, (UINT64)(uintptr_t)&Constant, 1, &Read), EFI_SUCCESS);
  EXPECT_EQ(Read, 7u);
  // Memory past the end of a heap block is still the machine's memory (under ASan, the
  // block's redzone must not stop the run).
  auto Block = std::make_unique<uint8_t[]>(1);
  // Only the status is checked, because seven of the eight bytes lie outside the block and their
  // values are unknown.
  EXPECT_EQ(CpuIo->Mem.Read(CpuIo, EfiCpuIoWidthUint64, (UINT64)(uintptr_t)Block.get(), 1, &Wide),
            EFI_SUCCESS);
  VOID *Resources = nullptr;
  ASSERT_EQ(Bridge->Configuration(Bridge, &Resources), EFI_SUCCESS);
  // Packed descriptors: read them out by value.
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D[3];
  std::memcpy(D, Resources, sizeof(D));
  // EXPECT_EQ takes its arguments by reference, which cannot bind to the fields of a packed
  // structure, so copies are compared.
  uint8_t Types[3] = {D[0].ResType, D[1].ResType, D[2].ResType};
  uint64_t BusMin = D[0].AddrRangeMin, BusMax = D[0].AddrRangeMax;
  EXPECT_EQ(Types[0], ACPI_ADDRESS_SPACE_TYPE_BUS);
  // No root bridge was specified in SetUp, so the range covers just bus 3, where the only function
  // sits.
  EXPECT_EQ(BusMin, 3u);
  EXPECT_EQ(BusMax, 3u);
  EXPECT_EQ(Types[1], ACPI_ADDRESS_SPACE_TYPE_MEM);
  EXPECT_EQ(Types[2], ACPI_ADDRESS_SPACE_TYPE_IO);
  // The end tag must follow the third descriptor directly, as a caller finds the end of the list
  // by it.
  EXPECT_EQ(static_cast<uint8_t *>(Resources)[3 * sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR)],
            ACPI_END_TAG_DESCRIPTOR);
}

}  // namespace
