/*
 * Answers firmware's port, MSR, CPUID and local APIC accesses from tables in memory, so pre-memory
 * code can run as a host program. The constructor derives the RAM split, processors, fw_cfg items,
 * CMOS and PCI space from the options, then fills the seam's callbacks. Apart from Breakpoint,
 * Halt and ProcessorTakeOver, the callbacks take the machine's lock through Guarded and then call
 * plain methods, which therefore must not lock again. The fw_cfg selector, CMOS index and PCI
 * address are shared by the processors and decide what the next data access reaches. Interrupt
 * commands pass from ApicWrite to IpiDeliver.
 */
#include "PeiMachine.h"

#include <algorithm>
#include <cstring>

namespace zorn_pei {
namespace {

PeiMachine *Self(VOID *Context) {
  return static_cast<PeiMachine *>(Context);
}

constexpr uint64_t kGiB = 1ull << 30;
// Selector of the first named file; BuildFwCfg numbers the sorted files upward from here.
constexpr uint32_t kFwCfgFileFirst = 0x20;
constexpr uint32_t kApicDefaultBase = 0xFEE00000u;
constexpr uint64_t kApicBaseBsp = 1u << 8;
constexpr uint64_t kApicBaseExtd = 1u << 10;
constexpr uint64_t kApicBaseEnable = 1u << 11;

// Packs exactly four characters in host byte order, the form CPUID registers carry text in: "Auth"
// gives 0x68747541 on a little-endian host.
uint32_t Word(const char *Four) {
  uint32_t Value;
  std::memcpy(&Value, Four, 4);
  return Value;
}

// The fw_cfg directory's numbers are big-endian, unlike the numeric items and e820 fields written
// with PutLe.
void PutBe32(std::vector<uint8_t> &Out, uint32_t Value) {
  for (int Shift = 24; Shift >= 0; Shift -= 8) Out.push_back((uint8_t)(Value >> Shift));
}

// The width of T sets how many bytes are appended, so callers name the type where the item's size
// matters: PutLe<uint16_t> of 2 appends 02 00.
template <typename T>
void PutLe(std::vector<uint8_t> &Out, T Value) {
  for (size_t Index = 0; Index < sizeof(T); Index++) Out.push_back((uint8_t)(Value >> (8 * Index)));
}

uint32_t Be32(const uint8_t *Bytes) {
  return (uint32_t)Bytes[0] << 24 | (uint32_t)Bytes[1] << 16 | (uint32_t)Bytes[2] << 8 | Bytes[3];
}

void StoreBe32(uint8_t *Bytes, uint32_t Value) {
  for (int Index = 0; Index < 4; Index++) Bytes[Index] = (uint8_t)(Value >> (24 - 8 * Index));
}

}  // namespace

// The order of steps matters: the memory split comes before BuildFwCfg and BuildCmos, which read
// it, and the MSR table is complete before it is copied to the other processors.
PeiMachine::PeiMachine(MachineOptions Options) : Options_(std::move(Options)) {
  uint64_t Memory = Options_.MemoryBytes;
  // The hypervisor's split of RAM around the 32-bit PCI hole.
  uint64_t LowLimit = Options_.Machine == MachineType::Q35 ? 0xB0000000ull : 0xE0000000ull;
  uint64_t LowSize = Options_.Machine == MachineType::Q35 ? 2 * kGiB : 3 * kGiB;
  // Reaching the limit lowers the split point instead of filling memory up to it. On pc,
  // 0xE0000000 bytes (3.5 GiB) become 3 GiB low and 512 MiB high, while one byte less stays
  // entirely low.
  LowMemory_ = Memory >= LowLimit ? LowSize : Memory;
  HighMemory_ = Memory - LowMemory_;

  // Processors that are possible but not present get state too, so hot-plug selectors can name
  // them; a MaxCpus below Cpus is raised to Cpus.
  for (unsigned Index = 0; Index < std::max(Options_.MaxCpus, Options_.Cpus); Index++) {
    Processor &P = Processors.emplace_back();
    P.ApicId = Index;
    // Processor 0 alone starts with the BSP flag; WriteMsr decides whether it can move later.
    P.ApicBaseMsr = kApicDefaultBase | kApicBaseEnable | (Index == 0 ? kApicBaseBsp : 0);
    P.ApicRegs[0x30] = 0x00050014u;
    P.ApicRegs[0xF0] = 0xFFu;
    // The six local vector entries start masked (bit 16), as after a reset.
    for (uint32_t Lvt = 0x320; Lvt <= 0x370; Lvt += 0x10) P.ApicRegs[Lvt] = 0x10000u;
  }

  // MTRR capability: eight variable ranges, fixed ranges and write-combining.
  Msrs[0xFE] = 0x508;
  Msrs[0x2FF] = 0;
  Msrs[0x3A] = 0;
  Msrs[0x8B] = 0;
  Msrs[0x17] = 0;
  Msrs[0xC0000080u] = 0x500;  // EFER: long mode enabled and active
  Msrs[0xC0010131u] = Options_.Sev ? 1 : 0;

  // The highest extended leaf grows with Sev so that code checking the limit first goes on to
  // query leaf 0x8000001F.
  uint32_t MaxExtended = Options_.Sev ? 0x8000001Fu : 0x80000008u;
  CpuidTable[{0, 0}] = {0xD, Word("Auth"), Word("cAMD"), Word("enti")};
  // The top byte of EBX is a placeholder here: Cpuid puts the calling processor's APIC id there.
  CpuidTable[{1, 0}] = {0x00060FB1u, 0x00010800u, 0x80002001u, 0x078BFBFDu};
  // Sub-leaf 2 reports level type 0, which ends a topology walk. EDX is 0 in the three rows
  // because Cpuid fills in the APIC id.
  CpuidTable[{0xB, 0}] = {0, 1, 0x100, 0};
  CpuidTable[{0xB, 1}] = {0, 1, 0x201, 0};
  CpuidTable[{0xB, 2}] = {0, 0, 0x2, 0};
  CpuidTable[{0x80000000u, 0}] = {MaxExtended, Word("Auth"), Word("cAMD"), Word("enti")};
  CpuidTable[{0x80000001u, 0}] = {0x00060FB1u, 0, 0x1, 0x2193FBFDu};
  CpuidTable[{0x80000008u, 0}] = {0x3028, 0, 0, 0};
  // EBX carries the position of the encryption bit in page table entries, 47 here.
  if (Options_.Sev) CpuidTable[{0x8000001Fu, 0}] = {0x3, 47, 0, 0};
  if (Options_.Xen) CpuidTable[{0x40000000u, 0}] = {0x40000002u, Word("XenV"), Word("MMXe"), Word("nVMM")};

  BuildFwCfg();
  BuildCmos();
  BuildPci();
  if (!Options_.SerialFile.empty()) SerialFile_.open(Options_.SerialFile, std::ios::binary);

  // Must follow the last change to Msrs above. From here on the tables are separate: processor 0
  // keeps using Msrs, and a write on one processor does not reach another.
  for (size_t Index = 1; Index < Processors.size(); Index++) Processors[Index].Msrs = Msrs;
  RunnerOf_.assign(Processors.size(), nullptr);

  // Every access takes the machine's lock: processor threads share it.
  Model_.Context = this;
  // The callbacks capture nothing, which lets them convert to plain function pointers; the machine
  // comes back through Context.
  Model_.PortIn = [](VOID *C, UINT16 Port, UINT8 Width) -> UINT32 {
    return Self(C)->Guarded([&] { return Self(C)->PortIn(Port, Width); });
  };
  Model_.PortOut = [](VOID *C, UINT16 Port, UINT8 Width, UINT32 Value) {
    Self(C)->Guarded([&] { Self(C)->PortOut(Port, Width, Value); });
  };
  Model_.PortInString = [](VOID *C, UINT16 Port, UINT8 Width, UINTN Count, VOID *Buffer) {
    Self(C)->Guarded([&] { Self(C)->PortInString(Port, Width, Count, Buffer); });
  };
  // The lock is held for the whole string, so output from another processor cannot land between
  // its elements. Each element is Width bytes, zero-extended before PortOut.
  Model_.PortOutString = [](VOID *C, UINT16 Port, UINT8 Width, UINTN Count, CONST VOID *Buffer) {
    Self(C)->Guarded([&] {
      for (UINTN Index = 0; Index < Count; Index++) {
        uint32_t Value = 0;
        std::memcpy(&Value, static_cast<const uint8_t *>(Buffer) + Index * Width, Width);
        Self(C)->PortOut(Port, Width, Value);
      }
    });
  };
  Model_.Cpuid = [](VOID *C, UINT32 Leaf, UINT32 Sub, UINT32 *A, UINT32 *B, UINT32 *Cx, UINT32 *D) {
    uint32_t Out[4];
    Self(C)->Guarded([&] { Self(C)->Cpuid(Leaf, Sub, Out); });
    *A = Out[0], *B = Out[1], *Cx = Out[2], *D = Out[3];
  };
  Model_.ReadMsr = [](VOID *C, UINT32 Index) -> UINT64 {
    return Self(C)->Guarded([&] { return Self(C)->ReadMsr(Index); });
  };
  Model_.WriteMsr = [](VOID *C, UINT32 Index, UINT64 Value) {
    Self(C)->Guarded([&] { Self(C)->WriteMsr(Index, Value); });
  };
  Model_.Breakpoint = [](VOID *) {};
  // Counts the dead loop and returns to the caller instead of hanging the host program.
  Model_.DeadLoop = [](VOID *C) { Self(C)->Guarded([&] { Self(C)->DeadLoops++; }); };
  Model_.AssertionReported = [](VOID *C, CONST CHAR8 *Text) {
    Self(C)->Guarded([&] { Self(C)->Assertions.emplace_back(Text); });
  };
  Model_.ReadDescriptorTable = [](VOID *C, UINT8 Which, UINT16 *Limit, UINT64 *Base) {
    Self(C)->Guarded([&] {
      Processor &P = Self(C)->Cpu();
      *Limit = Which == HOST_DESCRIPTOR_IDTR ? P.IdtLimit : P.GdtLimit;
      *Base = Which == HOST_DESCRIPTOR_IDTR ? P.IdtBase : P.GdtBase;
    });
  };
  Model_.LoadDescriptorTable = [](VOID *C, UINT8 Which, UINT16 Limit, UINT64 Base) {
    Self(C)->Guarded([&] {
      Processor &P = Self(C)->Cpu();
      (Which == HOST_DESCRIPTOR_IDTR ? P.IdtLimit : P.GdtLimit) = Limit;
      (Which == HOST_DESCRIPTOR_IDTR ? P.IdtBase : P.GdtBase) = Base;
    });
  };
  Model_.ReadTaskRegister = [](VOID *C) -> UINT16 {
    return Self(C)->Guarded([&] { return Self(C)->Cpu().Tr; });
  };
  Model_.LoadTaskRegister = [](VOID *C, UINT16 Selector) {
    Self(C)->Guarded([&] { Self(C)->Cpu().Tr = Selector; });
  };
  // Registers above CR4 have no storage: they read as 0 and writes to them are dropped, which also
  // keeps N inside the array.
  Model_.ReadControlRegister = [](VOID *C, UINT8 N) -> UINT64 {
    return Self(C)->Guarded([&]() -> UINT64 { return N < 5 ? Self(C)->Cpu().Cr[N] : 0; });
  };
  Model_.WriteControlRegister = [](VOID *C, UINT8 N, UINT64 Value) {
    Self(C)->Guarded([&] {
      if (N < 5) Self(C)->Cpu().Cr[N] = Value;
    });
  };
  Model_.ReadInterruptFlag = [](VOID *C) -> BOOLEAN {
    return Self(C)->Guarded([&]() -> BOOLEAN { return Self(C)->Cpu().InterruptFlag; });
  };
  Model_.WriteInterruptFlag = [](VOID *C, BOOLEAN On) {
    Self(C)->Guarded([&] { Self(C)->Cpu().InterruptFlag = On != FALSE; });
  };
  // Called without Guarded, unlike its neighbours, so Halt has to manage the lock itself.
  Model_.Halt = [](VOID *C) { Self(C)->Halt(); };
  // There is no cache to flush, but the empty body still goes through Enter, where a processor
  // that got an INIT leaves its wake.
  Model_.WriteBackInvalidate = [](VOID *C) { Self(C)->Guarded([] {}); };
  Model_.MmioRead = [](VOID *C, UINT64 Address, UINT8 Width, UINT32 *Value) -> BOOLEAN {
    return Self(C)->Guarded([&]() -> BOOLEAN {
      uint32_t Offset = 0;
      // FALSE means the machine does not claim the access, and Value is left untouched. The APIC
      // page answers 32-bit accesses only.
      if (Width != 4 || !Self(C)->ApicMmio(Address, &Offset)) return FALSE;
      *Value = Self(C)->ApicRead(Offset);
      return TRUE;
    });
  };
  Model_.MmioWrite = [](VOID *C, UINT64 Address, UINT8 Width, UINT32 Value) -> BOOLEAN {
    return Self(C)->Guarded([&]() -> BOOLEAN {
      uint32_t Offset = 0;
      if (Width != 4 || !Self(C)->ApicMmio(Address, &Offset)) return FALSE;
      Self(C)->ApicWrite(Offset, Value, false);
      return TRUE;
    });
  };
  Model_.ProcessorNumber = [](VOID *C) -> UINT32 {
    return Self(C)->Guarded([&] { return (UINT32)Self(C)->ProcessorIndex(); });
  };
  Model_.ProcessorTakeOver = [](VOID *C, UINT32 Number) { Self(C)->TakeOver(Number); };
}

// Type 1 is usable RAM and type 2 reserved. With 4 GiB on pc the entries are 0 to 3 GiB, 4 to 5
// GiB, and the reserved 12 GiB that end at 1 TiB. BuildFwCfg publishes the same list as etc/e820.
std::vector<E820Entry> PeiMachine::E820() const {
  std::vector<E820Entry> Entries{{0, LowMemory_, 1}};
  if (HighMemory_ != 0) Entries.push_back({4 * kGiB, HighMemory_, 1});
  Entries.push_back({0xFD00000000ull, 12 * kGiB, 2});
  return Entries;
}

// ---- fw_cfg ----

void PeiMachine::BuildFwCfg() {
  const char *Signature = Options_.FwCfgBadSignature ? "XEMU" : "QEMU";
  FwCfgItems_[0].assign(Signature, Signature + 4);
  // Bit 0 is the plain port interface and bit 1 DMA. The zero-bitmap fault wins over the DMA
  // option, and PortOut reads bit 1 back from this item before it starts a transfer.
  PutLe<uint32_t>(FwCfgItems_[1], Options_.FwCfgZeroBitmap ? 0 : Options_.FwCfgDma ? 3 : 1);
  PutLe<uint64_t>(FwCfgItems_[3], Options_.MemoryBytes);
  PutLe<uint16_t>(FwCfgItems_[5], (uint16_t)Options_.Cpus);
  PutLe<uint16_t>(FwCfgItems_[0x0F], (uint16_t)std::max(Options_.MaxCpus, Options_.Cpus));

  std::vector<FwCfgFile> Files = Options_.FwCfgFiles;
  FwCfgFile E820File{"etc/e820", {}};
  for (const E820Entry &Entry : E820()) {
    PutLe(E820File.Data, Entry.Base);
    PutLe(E820File.Data, Entry.Length);
    PutLe(E820File.Data, Entry.Type);
  }
  FwCfgFile States{"etc/system-states",
                   {0x80, 0x00, 0x00, Options_.S3Disabled ? (uint8_t)0x01 : (uint8_t)0x81, 0x82, 0x80}};
  // A file given in the options replaces the machine's own file of the same name, so a case can
  // supply its own memory map.
  for (FwCfgFile *Made : {&E820File, &States}) {
    bool Given =
        std::any_of(Files.begin(), Files.end(), [&](const FwCfgFile &F) { return F.Name == Made->Name; });
    if (!Given) Files.push_back(*Made);
  }
  // The directory lists files sorted by name, selectors in that order.
  std::sort(Files.begin(), Files.end(),
            [](const FwCfgFile &A, const FwCfgFile &B) { return A.Name < B.Name; });
  // A big-endian count is followed by 64-byte entries: size (4), selector (2), reserved (2), name
  // (56). With just the two made files, etc/e820 gets selector 0x20, etc/system-states 0x21, and
  // the directory is 132 bytes long.
  std::vector<uint8_t> &Directory = FwCfgItems_[0x19];
  PutBe32(Directory, (uint32_t)Files.size());
  for (size_t Index = 0; Index < Files.size(); Index++) {
    uint16_t Select = (uint16_t)(kFwCfgFileFirst + Index);
    PutBe32(Directory, (uint32_t)Files[Index].Data.size());
    Directory.push_back((uint8_t)(Select >> 8));
    Directory.push_back((uint8_t)Select);
    Directory.push_back(0);
    Directory.push_back(0);
    char Name[56] = {};
    // At most 55 bytes are copied, so the zeroed buffer keeps a terminating null after a long
    // name.
    std::memcpy(Name, Files[Index].Name.data(), std::min<size_t>(Files[Index].Name.size(), 55));
    Directory.insert(Directory.end(), Name, Name + 56);
    FwCfgItems_[Select] = Files[Index].Data;
  }
}

// The single read path behind port, string and DMA reads, so they share one position. An unknown
// item or a position past the end yields 0 and does not advance.
uint8_t PeiMachine::FwCfgNextByte() {
  auto Found = FwCfgItems_.find(FwCfgSelected_);
  if (Found == FwCfgItems_.end() || FwCfgPosition_ >= Found->second.size()) return 0;
  return Found->second[FwCfgPosition_++];
}

// The descriptor is 16 big-endian bytes: control, length, address. Both its address and the
// buffer's are used directly as host pointers. Control 0x0019000A selects item 0x19 (bit 3, number
// in the upper half) and reads it (bit 1).
void PeiMachine::FwCfgDma(uint64_t DescriptorAddress) {
  FwCfgDmaTransfers++;
  uint8_t *Descriptor = reinterpret_cast<uint8_t *>(DescriptorAddress);
  uint32_t Control = Be32(Descriptor);
  uint32_t Length = Be32(Descriptor + 4);
  uint64_t Address = (uint64_t)Be32(Descriptor + 8) << 32 | Be32(Descriptor + 12);
  // Without the select bit the transfer continues at the current position, so one item can be read
  // in several pieces. Selection happens even when the transfer then fails.
  if (Control & 0x08) {
    FwCfgSelected_ = (uint16_t)((Control >> 16) & 0x3FFF);
    FwCfgPosition_ = 0;
  }
  bool Error = Options_.FwCfgDmaError || (Control & 0x10) != 0;  // writes are not accepted
  // Read takes precedence over skip when both bits are set.
  if (!Error && (Control & 0x02)) {
    uint8_t *Destination = reinterpret_cast<uint8_t *>(Address);
    for (uint32_t Index = 0; Index < Length; Index++) Destination[Index] = FwCfgNextByte();
  } else if (!Error && (Control & 0x04)) {
    for (uint32_t Index = 0; Index < Length; Index++) FwCfgNextByte();
  }
  // Control is written back last, after the data is in place: 0 tells the polling firmware that
  // the transfer is done, 1 that it failed.
  StoreBe32(Descriptor, Error ? 1u : 0u);
}

// ---- CMOS, PCI, PM timer, hot-plug, serial ----

void PeiMachine::BuildCmos() {
  Cmos_[0x0F] = 0;
  Cmos_[0x15] = 0x80;  // 640 KiB base memory
  Cmos_[0x16] = 0x02;
  // KiB above 1 MiB, capped to fit 16 bits: 32 MiB gives 31744 (0x7C00), while 128 MiB exceeds the
  // cap and gives 0xFFFF. Both register pairs hold the same value.
  uint64_t Extended = std::min<uint64_t>(LowMemory_ > (1u << 20) ? (LowMemory_ >> 10) - 1024 : 0, 0xFFFF);
  Cmos_[0x17] = Cmos_[0x30] = (uint8_t)Extended;
  Cmos_[0x18] = Cmos_[0x31] = (uint8_t)(Extended >> 8);
  // 64 KiB units above 16 MiB, for sizes the previous field cannot hold: 128 MiB gives 0x0700, so
  // 0x34 holds 00 and 0x35 holds 07. At or below 16 MiB it is 0.
  uint64_t Low = std::min<uint64_t>(LowMemory_ > (16u << 20) ? (LowMemory_ - (16u << 20)) >> 16 : 0, 0xFFFF);
  Cmos_[0x34] = (uint8_t)Low;
  Cmos_[0x35] = (uint8_t)(Low >> 8);
  // RAM above 4 GiB in 64 KiB units over three bytes: 1 GiB is 0x4000, stored as 00 40 00.
  uint64_t High = HighMemory_ >> 16;
  Cmos_[0x5B] = (uint8_t)High;
  Cmos_[0x5C] = (uint8_t)(High >> 8);
  Cmos_[0x5D] = (uint8_t)(High >> 16);
  // Stored as the count minus one, so a single processor reads as 0.
  Cmos_[0x5F] = (uint8_t)(Options_.Cpus - 1);
}

void PeiMachine::BuildPci() {
  // Creates a zeroed configuration space under the same bus, device and function bits that port
  // 0xCF8 uses, which lets PciFunction look it up by masking. The returned reference stays valid
  // as more functions are added, since map nodes do not move.
  auto Function = [&](uint32_t Bus, uint32_t Device, uint32_t Fn, uint16_t Id) -> std::array<uint8_t, 256> & {
    std::array<uint8_t, 256> &Space = PciConfig_[Bus << 16 | Device << 11 | Fn << 8];
    Space.fill(0);
    Space[0] = 0x86, Space[1] = 0x80, Space[2] = (uint8_t)Id, Space[3] = (uint8_t)(Id >> 8);
    return Space;
  };
  Function(0, 0, 0, HostBridgeId());
  if (Options_.Machine == MachineType::Q35) {
    Function(0, 31, 0, 0x2918)[0x40] = 1;  // the PM base register's I/O space indicator
  } else {
    Function(0, 1, 0, 0x7000);
    Function(0, 1, 3, 0x7113)[0x40] = 1;
  }
}

// Bit 31 must be set for configuration access. The mask drops it and the register number:
// 0x8000F840 becomes key 0xF800, device 31 function 0. Null means nothing answers there.
std::array<uint8_t, 256> *PeiMachine::PciFunction(uint32_t Address) {
  if ((Address & 0x80000000u) == 0) return nullptr;
  auto Found = PciConfig_.find(Address & 0x00FFFF00u);
  return Found == PciConfig_.end() ? nullptr : &Found->second;
}

// Reads the base the firmware programmed. The mask drops the indicator bit and aligns to the block
// size: bytes 01 B0 give 0xB001 and then 0xB000. BuildPci must have run, because at() throws for a
// missing function.
uint16_t PeiMachine::PmBase() const {
  bool Q35 = Options_.Machine == MachineType::Q35;
  const std::array<uint8_t, 256> &Space = PciConfig_.at(Q35 ? (31u << 11) : (1u << 11 | 3u << 8));
  uint16_t Base = (uint16_t)(Space[0x40] | Space[0x41] << 8);
  return (uint16_t)(Base & (Q35 ? 0xFF80 : 0xFFC0));
}

// Until firmware sets this enable bit, PortIn does not decode the timer port, whatever the base
// register says.
bool PeiMachine::PmEnabled() const {
  bool Q35 = Options_.Machine == MachineType::Q35;
  const std::array<uint8_t, 256> &Space = PciConfig_.at(Q35 ? (31u << 11) : (1u << 11 | 3u << 8));
  return Q35 ? (Space[0x44] & 0x80) != 0 : (Space[0x80] & 0x01) != 0;
}

uint32_t PeiMachine::HotPlugIn(uint16_t Offset, uint8_t Width) {
  if (!HotPlugModern_) return 0;  // legacy: no processor bitmap is modelled beyond "not modern"
  switch (Offset) {
    case 0:
      return 0;  // command data 2
    case 4:
      // Compared with Cpus, not MaxCpus: with 2 of 4 processors present, selectors 0 and 1 read 1
      // while 2 and 3 read 0.
      return HotPlugSelector_ < Options_.Cpus ? 1u : 0u;  // enabled
    case 8:
      return HotPlugSelectorValid_ && HotPlugCommand_ == 0 ? HotPlugSelector_ : 0;
    default:
      return 0;
  }
}

// The switch to the modern protocol is one-way, and the write that causes it selects nothing.
// Later 32-bit writes to offset 0 are selectors.
void PeiMachine::HotPlugOut(uint16_t Offset, uint8_t Width, uint32_t Value) {
  if (Offset == 0 && Width == 4) {
    if (!HotPlugModern_) {
      // Writing 0 to the legacy block switches to the modern protocol.
      if (Value == 0) HotPlugModern_ = true;
      return;
    }
    // A selector out of range leaves the previous one in place but marks it invalid, so offset 8
    // reads 0 instead of echoing it.
    HotPlugSelectorValid_ = Value < Processors.size();
    if (HotPlugSelectorValid_) HotPlugSelector_ = Value;
  } else if (Offset == 5 && HotPlugModern_) {
    HotPlugCommand_ = (uint8_t)Value;
  }
}

void PeiMachine::SerialOut(uint16_t Offset, uint8_t Value) {
  if (Offset == 3) {
    SerialLineControl_ = Value;
  } else if (Offset == 0 && (SerialLineControl_ & 0x80) == 0) {
    SerialOutput.push_back((char)Value);
    // Flushed per byte so the log is complete up to the last character even if the firmware
    // crashes the process.
    if (SerialFile_.is_open()) SerialFile_.put((char)Value).flush();
  }
}

uint32_t PeiMachine::PortIn(uint16_t Port, uint8_t Width) {
  // Ports and PCI functions that nobody answers read as all ones in the access width.
  uint32_t Ones = Width == 1 ? 0xFFu : Width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
  if (Port == 0x511) {
    FwCfgSingleReads++;
    uint32_t Value = 0;
    // The first byte of the item lands in the lowest byte, so a 4-byte read of a little-endian
    // item gives its value directly.
    for (uint8_t Index = 0; Index < Width; Index++) Value |= (uint32_t)FwCfgNextByte() << (8 * Index);
    return Value;
  }
  if (Port == 0x71) return Cmos_[CmosIndex_];
  if (Port == 0xCF8 && Width == 4) return PciAddress;
  if (Port >= 0xCFC && Port <= 0xCFF) {
    // Recorded before the lookup, so probes of absent functions are counted too.
    PciAccessInterrupts.push_back(Cpu().InterruptFlag);
    std::array<uint8_t, 256> *Space = PciFunction(PciAddress);
    if (Space == nullptr) return Ones;
    // The port supplies the low two bits of the offset: register 0 read through 0xCFE gives offset
    // 2, the device id. Bytes past 255 are left as 0.
    uint32_t Offset = (PciAddress & 0xFC) + (Port - 0xCFC);
    uint32_t Value = 0;
    for (uint8_t Index = 0; Index < Width && Offset + Index < 256; Index++) {
      Value |= (uint32_t)(*Space)[Offset + Index] << (8 * Index);
    }
    return Value;
  }
  // The timer shows the low 24 bits of the clock, so 0xFFFFFF is followed by 0 at one tick per
  // read. The clock moves after the value is taken; this is what lets a polling delay finish
  // without real time passing.
  if (PmEnabled() && Port == PmBase() + 8) {
    uint32_t Value = (uint32_t)(Clock & 0xFFFFFF);
    Clock += Options_.TimerTicksPerRead;
    return Value;
  }
  if (Port >= HotPlugBase() && Port < HotPlugBase() + 12) return HotPlugIn(Port - HotPlugBase(), Width);
  if (Port == 0x92) return Port92;
  if (Port == 0x3FD) return 0x60;  // transmitter empty
  if (Port >= 0x3F8 && Port <= 0x3FF) return 0;
  // The value firmware looks for when it probes for the debug port.
  if (Port == 0x402) return 0xE9;
  return Ones;
}

void PeiMachine::PortOut(uint16_t Port, uint8_t Width, uint32_t Value) {
  if (Port == 0x510) {
    FwCfgSelected_ = (uint16_t)(Value & 0x3FFF);
    FwCfgPosition_ = 0;
  } else if (Port == 0x514 && Width == 4) {
    // The DMA address arrives big-endian in two halves. The high half is only stored, so it must
    // be written first; writing the low half at 0x518 starts the transfer.
    FwCfgDmaHigh_ = __builtin_bswap32(Value);
  } else if (Port == 0x518 && Width == 4) {
    if (FwCfgItems_[1].size() == 4 && (FwCfgItems_[1][0] & 2)) {
      FwCfgDma((uint64_t)FwCfgDmaHigh_ << 32 | __builtin_bswap32(Value));
    }
  } else if (Port == 0x70) {
    // Bit 7 of the index port is the NMI mask and not part of the index; dropping it also keeps
    // the index within the 128 bytes.
    CmosIndex_ = (uint8_t)(Value & 0x7F);
  } else if (Port == 0x71) {
    Cmos_[CmosIndex_] = (uint8_t)Value;
  } else if (Port == 0xCF8 && Width == 4) {
    PciAddress = Value;
  } else if (Port >= 0xCFC && Port <= 0xCFF) {
    PciAccessInterrupts.push_back(Cpu().InterruptFlag);
    std::array<uint8_t, 256> *Space = PciFunction(PciAddress);
    if (Space == nullptr) return;
    uint32_t Offset = (PciAddress & 0xFC) + (Port - 0xCFC);
    for (uint8_t Index = 0; Index < Width && Offset + Index < 256; Index++) {
      uint32_t Byte = Offset + Index;
      if (Byte < 4) continue;  // vendor and device ids are read-only
      (*Space)[Byte] = (uint8_t)(Value >> (8 * Index));
      // The indicator bit reads as one on real chipsets, so it survives a base write: 0xB000 reads
      // back as 0xB001. The host bridge at 0:0.0 has no such register and is excluded.
      if (Byte == 0x40 && (PciAddress & 0xFFFF00) != 0) (*Space)[Byte] |= 1;  // PM base indicator
    }
  } else if (Port >= HotPlugBase() && Port < HotPlugBase() + 12) {
    HotPlugOut(Port - HotPlugBase(), Width, Value);
  } else if (Port == 0x92) {
    Port92 = (uint8_t)Value;
  } else if (Port >= 0x3F8 && Port <= 0x3FF) {
    SerialOut(Port - 0x3F8, (uint8_t)Value);
  } else if (Port == 0x402) {
    DebugOutput.push_back((char)Value);
  }
}

// A string read of fw_cfg counts once however long it is, so tests can tell it from single reads.
// Other ports get one PortIn per element, with its side effects repeated each time.
void PeiMachine::PortInString(uint16_t Port, uint8_t Width, uintptr_t Count, void *Buffer) {
  if (Port == 0x511) {
    FwCfgStringReads++;
    uint8_t *Bytes = static_cast<uint8_t *>(Buffer);
    for (uintptr_t Index = 0; Index < Count * Width; Index++) Bytes[Index] = FwCfgNextByte();
    return;
  }
  for (uintptr_t Index = 0; Index < Count; Index++) {
    uint32_t Value = PortIn(Port, Width);
    std::memcpy(static_cast<uint8_t *>(Buffer) + Index * Width, &Value, Width);
  }
}

// ---- processor: CPUID, MSRs, local APIC ----

void PeiMachine::Cpuid(uint32_t Leaf, uint32_t SubLeaf, uint32_t Out[4]) {
  auto Found = CpuidTable.find({Leaf, SubLeaf});
  // Leaves that ignore the sub-leaf are stored under 0. Leaf 0xB is excluded, because answering an
  // unknown level with level 0 would keep a topology walk from ending.
  if (Found == CpuidTable.end() && Leaf != 0xB) Found = CpuidTable.find({Leaf, 0});
  if (Found == CpuidTable.end()) {
    Out[0] = Out[1] = Out[2] = Out[3] = 0;
    return;
  }
  std::copy(Found->second.begin(), Found->second.end(), Out);
  uint32_t Id = Cpu().ApicId;
  if (Leaf == 1) {
    Out[1] = (Out[1] & 0x00FFFFFFu) | (Id << 24);
    CpuMsrs()[0x8B] = (uint64_t)Cpu().MicrocodeRevision << 32;  // the signature read-back
  }
  if (Leaf == 0xB) Out[3] = Id;
}

// With x2APIC mode on, MSRs 0x800 to 0x8FF map to APIC registers 16 bytes apart, so 0x802 reads
// offset 0x20. Otherwise they are ordinary entries, and an MSR never written reads 0 instead of
// faulting.
uint64_t PeiMachine::ReadMsr(uint32_t Index) {
  if (Index == 0x1B) return Cpu().ApicBaseMsr;
  if (Index >= 0x800 && Index <= 0x8FF && (Cpu().ApicBaseMsr & kApicBaseExtd)) {
    return ApicRead((Index - 0x800) << 4);
  }
  std::map<uint32_t, uint64_t> &Own = CpuMsrs();
  auto Found = Own.find(Index);
  return Found == Own.end() ? 0 : Found->second;
}

void PeiMachine::WriteMsr(uint32_t Index, uint64_t Value) {
  if (Index == 0x1B) {
    // Bits in Kept come from the old value. With the BSP flag fixed, writing 0xFEE00C00 on
    // processor 0 stores 0xFEE00D00.
    uint64_t Kept = Options_.BspFlagWritable ? 0 : kApicBaseBsp;
    Cpu().ApicBaseMsr = (Value & ~Kept) | (Cpu().ApicBaseMsr & Kept);
  } else if (Index >= 0x800 && Index <= 0x8FF && (Cpu().ApicBaseMsr & kApicBaseExtd)) {
    ApicWrite((Index - 0x800) << 4, Value, true);
  } else if (Index == 0x79) {
    // A microcode load: the patch's header sits right before the data address written.
    CpuMsrs()[Index] = Value;
    // The header is 48 bytes with the revision at offset 4. The check keeps the subtraction from
    // wrapping on a small address. Cpuid leaf 1 later publishes the revision in MSR 0x8B.
    if (Value >= 48) {
      uint32_t Revision;
      std::memcpy(&Revision, reinterpret_cast<const uint8_t *>(Value - 48) + 4, 4);
      Cpu().MicrocodeRevision = Revision;
    }
  } else {
    CpuMsrs()[Index] = Value;
  }
}

// The page answers when the calling processor's APIC is enabled and not in x2APIC mode, at the
// base that processor set, so moving the base moves the window.
bool PeiMachine::ApicMmio(uint64_t Address, uint32_t *Offset) {
  uint64_t BaseMsr = Cpu().ApicBaseMsr;
  if ((BaseMsr & kApicBaseEnable) == 0 || (BaseMsr & kApicBaseExtd) != 0) return false;
  uint64_t Base = BaseMsr & ~0xFFFull;
  if (Address < Base || Address >= Base + 0x1000) return false;
  *Offset = (uint32_t)(Address - Base);
  return true;
}

uint32_t PeiMachine::ApicRead(uint32_t Offset) {
  Processor &P = Cpu();
  // The id fills the register in x2APIC mode but sits in the top byte otherwise: processor 2 reads
  // 2 or 0x02000000.
  if (Offset == 0x20) return (P.ApicBaseMsr & kApicBaseExtd) ? P.ApicId : P.ApicId << 24;
  auto Found = P.ApicRegs.find(Offset);
  uint32_t Value = Found == P.ApicRegs.end() ? 0 : Found->second;
  if (Offset == 0x300) Value &= ~(1u << 12);  // delivery is instant
  return Value;
}

void PeiMachine::ApicWrite(uint32_t Offset, uint64_t Value, bool X2Apic) {
  Processor &P = Cpu();
  if (Offset == 0x300) {
    // In xAPIC mode the destination comes from 0x310, so it must be written before this register:
    // 0x01000000 there and 0x4500 here make 0x0100000000004500. An x2APIC write brings both halves
    // at once.
    uint64_t Icr = X2Apic ? Value : ((uint64_t)P.ApicRegs[0x310] << 32 | (uint32_t)Value);
    Ipis.push_back({(uint32_t)ProcessorIndex(), Icr, X2Apic});
    P.ApicRegs[0x300] = (uint32_t)Value;
    // Runs with the machine's lock held, after the command has been recorded and stored.
    IpiDeliver(Icr, X2Apic);
    return;
  }
  if (Offset == 0x20 || Offset == 0x30) return;  // read-only
  P.ApicRegs[Offset] = (uint32_t)Value;
}

}  // namespace zorn_pei
