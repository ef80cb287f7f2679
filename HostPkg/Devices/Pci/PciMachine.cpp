// PCI root bridges over configuration spaces read from files, the CPU I/O 2 interface
// and the memory-mapped I/O window (see HostDevices/PciMachine.h).
#include <HostDevices/Common.h>
#include <HostDevices/PciMachine.h>
#include <Protocol/DevicePath.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace host_devices {

namespace {

// PCI configuration spaces are loaded from files and exposed through root bridge protocols, with
// optional access to a memory window, I/O ports and process memory. The parsers fill specs;
// PciMachine::Install loads the files, works out which bridges are needed and publishes them, then
// adds the CPU I/O interface. Each protocol callback recovers its record from the protocol pointer
// and passes the request to one of three routines, for memory, ports or configuration space. These
// share one decoding of width and count and check the entire range before they move the first
// unit.
constexpr uint16_t kConfigSize = 0x1000;
// One past the last port, so ranges are compared against it as an exclusive end.
constexpr uint32_t kPortLimit = 0x10000;

// True only when the whole text is a number: stoull throws on missing digits or overflow, and Used
// shows whether it stopped early. Value may be changed even on failure; "12x" leaves 12 in it.
bool ParseNumber(const std::string &Text, uint64_t &Value, int Base) {
  if (Text.empty()) return false;
  size_t Used = 0;
  try {
    Value = std::stoull(Text, &Used, Base);
  } catch (...) {
    return false;
  }
  return Used == Text.size();
}

// One access unit and how the address and the buffer move from unit to unit.
struct Stride {
  size_t Size = 1;
  bool AddressMoves = true;
  bool BufferMoves = true;
};

// The widths come in three groups of four: normal, FIFO and fill, each with 1, 2, 4 and 8 bytes.
// Width 6 has 6 & 3 = 2, so 4 bytes, and 6 / 4 = 1, so the address stays. Width 8 is one byte with
// the buffer staying. The CPU I/O widths use the same numbering and pass through here too.
bool DecodeWidth(uint32_t Width, Stride &S) {
  if (Width >= EfiPciWidthMaximum) return false;
  S.Size = size_t{1} << (Width & 3);
  S.AddressMoves = Width / 4 != 1;  // FIFO forms keep the address
  S.BufferMoves = Width / 4 != 2;   // fill forms keep the buffer
  return true;
}

// Bytes covered from the first address to the end of the last unit; 0 when Count is
// out of any sensible range.
uint64_t Span(const Stride &S, UINTN Count) {
  // The cap of 2^24 units of at most 8 bytes keeps the product at 128 MiB or less, so it cannot
  // overflow. A FIFO access covers just one unit, however large Count is.
  if (Count == 0 || Count > (1u << 24)) return 0;
  return S.AddressMoves ? S.Size * Count : S.Size;
}

// The machine's memory is whatever the process holds, so a command may look at any of
// it: the copy is made byte by byte outside the sanitizers' view, which would otherwise
// report the host heap's redzones that such a look may cross.
__attribute__((no_sanitize("address", "undefined"))) void CopyMachineMemory(uint8_t *To, const uint8_t *From,
                                                                            size_t Size) {
  // Volatile keeps the compiler from turning the loop into a memcpy call, which the sanitizers
  // would check after all. It also means that a 4-byte unit moves as four single-byte accesses.
  volatile uint8_t *Out = To;
  const volatile uint8_t *In = From;
  for (size_t Index = 0; Index < Size; Index++) Out[Index] = In[Index];
}

// TRUE when every byte from Address to Address + Length - 1 lies in memory this process
// has mapped readable (and writable, for a write): the pool, pages and images the
// platform handed out, its tables and the fixed windows zorn-host was given. Anything
// else is no memory of the machine, and touching it would fault.
bool HostMemoryPresent(uint64_t Address, uint64_t Length, bool Write) {
  // Read anew on each call, since mappings come and go. If the list cannot be opened the loop does
  // not run, and the answer is false for any non-empty range.
  std::ifstream Maps("/proc/self/maps");
  uint64_t Next = Address;
  uint64_t End = Address + Length;  // the caller has ruled out a wrap
  std::string Line;
  while (Next < End && std::getline(Maps, Line)) {
    unsigned long long First = 0, Last = 0;
    char Read = '-', Writable = '-';
    if (std::sscanf(Line.c_str(), "%llx-%llx %c%c", &First, &Last, &Read, &Writable) != 4) continue;
    // The list is sorted; a gap before Next's mapping ends the search.
    if (Last <= Next) continue;
    if (First > Next || Read != 'r' || (Write && Writable != 'w')) return false;
    // Last is exclusive, so the search goes on at the first byte not yet covered. A range may span
    // adjoining mappings: 0x20 bytes at 0x1FF0 pass with 0x1000-0x2000 followed by 0x2000-0x3000.
    Next = Last;
  }
  // Also false when the list ends before the range is covered.
  return Next >= End;
}

PciMachine::RootBridge &BridgeOf(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This) {
  // The interface is the record's first member.
  return *reinterpret_cast<PciMachine::RootBridge *>(This);
}

// Memory access of the window (or, for the CPU I/O interface, of plain memory).
EFI_STATUS AccessMemory(PciMachine &M, bool Write, uint32_t Width, UINT64 Address, UINTN Count, VOID *Buffer,
                        bool PlainMemoryOutside) {
  // PlainMemoryOutside separates the two users: root bridges pass false and reach only the window,
  // while the CPU I/O interface passes true and may reach other process memory. All checks come
  // before the loop, so a refused request has moved nothing.
  Stride S;
  if (Buffer == nullptr || !DecodeWidth(Width, S)) return EFI_INVALID_PARAMETER;
  uint64_t Length = Span(S, Count);
  if (Length == 0) return EFI_INVALID_PARAMETER;
  bool Window = M.InMmio(Address, Length);
  // A range that reaches into the window without lying inside it is no plain memory.
  bool Overlaps = M.HasMmio && Address < M.MmioBase + M.MmioSize && M.MmioBase < Address + Length;
  // With a window at 0x1000-0x1FFF, 16 bytes at 0xFF8 end at 0x1007 and overlap it, so they are
  // refused. The last test rejects a range that wraps past the top of the address space, which
  // HostMemoryPresent requires of its caller.
  if (!Window && (!PlainMemoryOutside || Overlaps || Address + Length < Address))
    return EFI_INVALID_PARAMETER;
  if (!Window && !HostMemoryPresent(Address, Length, Write)) return EFI_INVALID_PARAMETER;
  uint8_t *Data = static_cast<uint8_t *>(Buffer);
  for (UINTN Index = 0; Index < Count; Index++) {
    // A FIFO access repeats one address while the buffer advances; a fill repeats one buffer unit
    // while the address advances.
    uint64_t At = Address + (S.AddressMoves ? Index * S.Size : 0);
    uint8_t *Unit = Data + (S.BufferMoves ? Index * S.Size : 0);
    uint8_t *Target =
        Window ? &M.Mmio[At - M.MmioBase] : reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(At));
    if (Write)
      CopyMachineMemory(Target, Unit, S.Size);
    else
      CopyMachineMemory(Unit, Target, S.Size);
  }
  return EFI_SUCCESS;
}

EFI_STATUS AccessPorts(PciMachine &M, bool Write, uint32_t Width, UINT64 Address, UINTN Count, VOID *Buffer) {
  Stride S;
  // Ports take at most 4 bytes at a time, so the 8-byte widths are refused here although
  // DecodeWidth accepts them.
  if (Buffer == nullptr || !DecodeWidth(Width, S) || S.Size > 4) return EFI_INVALID_PARAMETER;
  uint64_t Length = Span(S, Count);
  // Comparing Length with the space left avoids an overflowing sum. At 0xFFFE two ports are left,
  // so a length of 4 fails.
  if (Length == 0 || Address >= kPortLimit || Length > kPortLimit - Address) return EFI_INVALID_PARAMETER;
  uint8_t *Data = static_cast<uint8_t *>(Buffer);
  for (UINTN Index = 0; Index < Count; Index++) {
    uint16_t Port = (uint16_t)(Address + (S.AddressMoves ? Index * S.Size : 0));
    uint8_t *Unit = Data + (S.BufferMoves ? Index * S.Size : 0);
    // Starts at zero so that a 1- or 2-byte write hands the hook clean upper bits.
    uint32_t Value = 0;
    if (Write) {
      std::memcpy(&Value, Unit, S.Size);
      if (M.Ports.Out) M.Ports.Out(Port, (uint8_t)S.Size, Value);
    } else {
      // Without a hook, reads give all ones and writes are dropped, yet the access still counts as
      // successful.
      Value = M.Ports.In ? M.Ports.In(Port, (uint8_t)S.Size) : 0xFFFFFFFFu;
      std::memcpy(Unit, &Value, S.Size);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS AccessConfig(PciMachine::RootBridge &B, bool Write, uint32_t Width, UINT64 Address, UINTN Count,
                        VOID *Buffer) {
  Stride S;
  if (Buffer == nullptr || !DecodeWidth(Width, S)) return EFI_INVALID_PARAMETER;
  // The upper 32 bits, when not zero, replace the low byte as the register. 0x01020310 is bus 1,
  // device 2, function 3, register 0x10. 0x00000100001F0200 is register 0x100 of bus 0, device
  // 0x1F, function 2.
  uint32_t Extended = (uint32_t)(Address >> 32);
  uint32_t Register = Extended != 0 ? Extended : (uint32_t)(Address & 0xFF);
  uint8_t Function = (uint8_t)(Address >> 8), Device = (uint8_t)(Address >> 16),
          Bus = (uint8_t)(Address >> 24);
  // The bus must lie in this bridge's own range, even if another bridge would have it.
  if (Device > 31 || Function > 7 || Bus < B.Spec.FirstBus || Bus > B.Spec.LastBus)
    return EFI_INVALID_PARAMETER;
  uint64_t Length = Span(S, Count);
  // Keeps every byte touched below 0x1000. Register is tested first, so the subtraction cannot go
  // below zero.
  if (Length == 0 || Register >= kConfigSize || Length > kConfigSize - Register) return EFI_INVALID_PARAMETER;
  // A null result is no error: bus scans probe absent functions and expect to read all ones from
  // them.
  PciConfigSpace *Space = B.Machine->Find(B.Spec.Segment, Bus, Device, Function);
  uint8_t *Data = static_cast<uint8_t *>(Buffer);
  for (UINTN Index = 0; Index < Count; Index++) {
    uint16_t At = (uint16_t)(Register + (S.AddressMoves ? Index * S.Size : 0));
    uint8_t *Unit = Data + (S.BufferMoves ? Index * S.Size : 0);
    for (size_t Byte = 0; Byte < S.Size; Byte++) {
      if (Write) {
        // Writes to an absent function vanish without an error.
        if (Space != nullptr) Space->Write((uint16_t)(At + Byte), Unit[Byte]);
      } else {
        // An absent function answers all ones, as a master abort does.
        Unit[Byte] = Space != nullptr ? Space->Read((uint16_t)(At + Byte)) : 0xFF;
      }
    }
  }
  return EFI_SUCCESS;
}

// The last argument confines a bridge to the memory window; an address outside it gives
// EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI BridgeMemRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                VOID *Buffer) {
  return AccessMemory(*BridgeOf(This).Machine, false, Width, Address, Count, Buffer, false);
}
EFI_STATUS EFIAPI BridgeMemWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                 EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                 VOID *Buffer) {
  return AccessMemory(*BridgeOf(This).Machine, true, Width, Address, Count, Buffer, false);
}
// Ports belong to the machine as a whole, so each bridge reaches the full port range.
EFI_STATUS EFIAPI BridgeIoRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                               EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                               VOID *Buffer) {
  return AccessPorts(*BridgeOf(This).Machine, false, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI BridgeIoWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                VOID *Buffer) {
  return AccessPorts(*BridgeOf(This).Machine, true, Width, Address, Count, Buffer);
}
// Passes the bridge itself, not just its machine, because the segment and bus range come from the
// bridge.
EFI_STATUS EFIAPI BridgePciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                VOID *Buffer) {
  return AccessConfig(BridgeOf(This), false, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI BridgePciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                 EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                 VOID *Buffer) {
  return AccessConfig(BridgeOf(This), true, Width, Address, Count, Buffer);
}
// The caller gets a pointer to the bridge's own list, not a copy, and must not free it. Install
// completes the list before the protocol is published.
EFI_STATUS EFIAPI BridgeConfiguration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, VOID **Resources) {
  PciMachine::RootBridge &B = BridgeOf(This);
  if (Resources == nullptr) return EFI_INVALID_PARAMETER;
  if (B.Spec.NoConfiguration) return EFI_UNSUPPORTED;
  *Resources = B.Resources.data();
  return EFI_SUCCESS;
}

// Members the shell commands do not use.
EFI_STATUS EFIAPI BridgePoll(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                             UINT64, UINT64, UINT64, UINT64 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI BridgeCopyMem(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH,
                                UINT64, UINT64, UINTN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI BridgeMap(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION,
                            VOID *, UINTN *, EFI_PHYSICAL_ADDRESS *, VOID **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI BridgeUnmap(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI BridgeAllocateBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE,
                                       UINTN, VOID **, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI BridgeFreeBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}
// The bridge queues no accesses, so there is nothing to wait for.
EFI_STATUS EFIAPI BridgeFlush(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *) {
  return EFI_SUCCESS;
}
// Either pointer may be null, but not both. Zero in both values says that no attribute is
// supported or set, in line with BridgeSetAttributes refusing every request.
EFI_STATUS EFIAPI BridgeGetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, UINT64 *Supports,
                                      UINT64 *Attributes) {
  if (Supports == nullptr && Attributes == nullptr) return EFI_INVALID_PARAMETER;
  if (Supports != nullptr) *Supports = 0;
  if (Attributes != nullptr) *Attributes = 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BridgeSetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, UINT64, UINT64 *, UINT64 *) {
  return EFI_UNSUPPORTED;
}

// The cast works only while the protocol is the first member of CpuIoInstance.
PciMachine &CpuIoMachine(EFI_CPU_IO2_PROTOCOL *This) {
  return *reinterpret_cast<PciMachine::CpuIoInstance *>(This)->Machine;
}
// The final argument lets addresses outside the window reach memory of this process, after
// HostMemoryPresent has confirmed that it is mapped.
EFI_STATUS EFIAPI CpuMemRead(EFI_CPU_IO2_PROTOCOL *This, EFI_CPU_IO_PROTOCOL_WIDTH Width, UINT64 Address,
                             UINTN Count, VOID *Buffer) {
  return AccessMemory(CpuIoMachine(This), false, Width, Address, Count, Buffer, true);
}
EFI_STATUS EFIAPI CpuMemWrite(EFI_CPU_IO2_PROTOCOL *This, EFI_CPU_IO_PROTOCOL_WIDTH Width, UINT64 Address,
                              UINTN Count, VOID *Buffer) {
  return AccessMemory(CpuIoMachine(This), true, Width, Address, Count, Buffer, true);
}
EFI_STATUS EFIAPI CpuIoRead(EFI_CPU_IO2_PROTOCOL *This, EFI_CPU_IO_PROTOCOL_WIDTH Width, UINT64 Address,
                            UINTN Count, VOID *Buffer) {
  return AccessPorts(CpuIoMachine(This), false, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI CpuIoWrite(EFI_CPU_IO2_PROTOCOL *This, EFI_CPU_IO_PROTOCOL_WIDTH Width, UINT64 Address,
                             UINTN Count, VOID *Buffer) {
  return AccessPorts(CpuIoMachine(This), true, Width, Address, Count, Buffer);
}

// Min and Max are both inclusive, so ports 0 to 0xFFFF give a length of 0x10000. Fields not named
// here, such as the granularity and translation offset, stay zero.
void AppendDescriptor(std::vector<uint8_t> &Out, uint8_t Type, uint64_t Min, uint64_t Max) {
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D{};
  D.Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
  // An ACPI descriptor's length leaves out its own first three bytes, the tag and the 16-bit
  // length.
  D.Len = sizeof(D) - 3;
  D.ResType = Type;
  D.AddrRangeMin = Min;
  D.AddrRangeMax = Max;
  D.AddrLen = Max - Min + 1;
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(&D);
  Out.insert(Out.end(), Bytes, Bytes + sizeof(D));
}

// Builds one 12-byte ACPI node and a 4-byte end node. The Uid goes in low byte first and is the
// only part that differs between bridges, so it must be unique for the paths to be distinct.
std::vector<uint8_t> AcpiRootPath(uint32_t Uid) {
  std::vector<uint8_t> Path = {0x02, 0x01, 12, 0, 0xD0, 0x41, 0x03, 0x0A};  // PNP0A03
  for (int Shift = 0; Shift < 32; Shift += 8) Path.push_back((uint8_t)(Uid >> Shift));
  Path.insert(Path.end(), {0x7F, 0xFF, 4, 0});
  return Path;
}

}  // namespace

bool ParsePciFunctionSpec(const std::string &Value, PciFunctionSpec &Spec, std::string &Error) {
  // For "0:0:1F.2=cfg.bin" the colons are at 1 and 3, the dot at 6 and the "=" at 8. Each search
  // starts behind the previous mark, and a missing mark passes npos on to the next.
  size_t Equals = Value.find('=');
  size_t Colon1 = Value.find(':'),
         Colon2 = Colon1 == std::string::npos ? Colon1 : Value.find(':', Colon1 + 1);
  size_t Dot = Colon2 == std::string::npos ? Colon2 : Value.find('.', Colon2 + 1);
  uint64_t Segment = 0, Bus = 0, Device = 0, Function = 0;
  // A dot found behind the "=" belongs to the file name and means that the function number is
  // missing. The last test refuses an empty file name. The name itself may hold further colons,
  // dots and equals signs.
  if (Equals == std::string::npos || Dot == std::string::npos || Dot > Equals ||
      !ParseNumber(Value.substr(0, Colon1), Segment, 16) ||
      !ParseNumber(Value.substr(Colon1 + 1, Colon2 - Colon1 - 1), Bus, 16) ||
      !ParseNumber(Value.substr(Colon2 + 1, Dot - Colon2 - 1), Device, 16) ||
      !ParseNumber(Value.substr(Dot + 1, Equals - Dot - 1), Function, 16) || Equals + 1 >= Value.size()) {
    Error = "pci: expected SEG:BUS:DEV.FN=FILE (hexadecimal numbers), got '" + Value + "'";
    return false;
  }
  // Checked before the casts below, which would otherwise cut large numbers down to valid-looking
  // ones.
  if (Segment > 0xFFFF || Bus > 0xFF || Device > 31 || Function > 7) {
    Error = "pci: segment, bus, device or function out of range in '" + Value + "'";
    return false;
  }
  Spec.Segment = (uint16_t)Segment;
  Spec.Bus = (uint8_t)Bus;
  Spec.Device = (uint8_t)Device;
  Spec.Function = (uint8_t)Function;
  Spec.File = Value.substr(Equals + 1);
  return true;
}

bool ParsePciRootSpec(const std::string &Value, PciRootSpec &Spec, std::string &Error) {
  std::string Text = Value;
  // Reset here because Spec is not cleared as a whole, so a reused one must not keep the flag.
  Spec.NoConfiguration = false;
  const std::string Suffix = ",noconfig";
  if (Text.size() > Suffix.size() && Text.compare(Text.size() - Suffix.size(), Suffix.size(), Suffix) == 0) {
    Spec.NoConfiguration = true;
    Text.resize(Text.size() - Suffix.size());
  }
  size_t Colon = Text.find(':'), Dash = Text.find('-');
  uint64_t Segment = 0, First = 0, Last = 0;
  // "0:0-3F,noconfig" has by now become "0:0-3F", giving segment 0 and buses 0 to 0x3F. First
  // needs no limit of its own, as it may not exceed Last.
  if (Colon == std::string::npos || Dash == std::string::npos || Dash < Colon ||
      !ParseNumber(Text.substr(0, Colon), Segment, 16) ||
      !ParseNumber(Text.substr(Colon + 1, Dash - Colon - 1), First, 16) ||
      !ParseNumber(Text.substr(Dash + 1), Last, 16) || Segment > 0xFFFF || First > Last || Last > 0xFF) {
    Error = "pci-root: expected SEG:FIRST-LAST[,noconfig] (hexadecimal, buses up to FF), got '" + Value + "'";
    return false;
  }
  Spec.Segment = (uint16_t)Segment;
  Spec.FirstBus = (uint8_t)First;
  Spec.LastBus = (uint8_t)Last;
  return true;
}

bool ParseMmioSpec(const std::string &Value, uint64_t &Base, uint64_t &Size, std::string &Error) {
  size_t Colon = Value.find(':');
  // Stays in force when no ":SIZE" follows. Both outputs are written as parsing goes on, so they
  // may have changed even when the result is false.
  Size = 0x1000;
  // Base 0 means that hexadecimal needs the 0x prefix, unlike in the pci and pci-root options.
  if (!ParseNumber(Value.substr(0, Colon), Base, 0) ||
      (Colon != std::string::npos && !ParseNumber(Value.substr(Colon + 1), Size, 0)) || Size == 0 ||
      Size > (1u << 24) || Base + Size < Base) {
    Error = "mmio: expected BASE[:SIZE] with a size of 1 to 16 MiB, got '" + Value + "'";
    return false;
  }
  return true;
}

// A 256-byte file fills only the conventional part; the extended registers from 0x100 on then read
// zero. Writable holds one mask byte per register byte, and a set bit marks a bit that software
// may change.
bool PciConfigSpace::Load(const std::vector<uint8_t> &Data, std::string &Error) {
  if (Data.size() != 256 && Data.size() != kConfigSize) {
    Error = "a configuration space holds 256 or 4096 bytes, not " + std::to_string(Data.size());
    return false;
  }
  Bytes.fill(0);
  std::copy(Data.begin(), Data.end(), Bytes.begin());
  // Everything past the header is writable; in the header only the fields that
  // software programs are.
  Writable.fill(0);
  std::fill(Writable.begin() + 0x40, Writable.end(), 0xFF);
  // Both ends are inclusive, hence the + 1 for std::fill, whose end is exclusive.
  auto Open = [&](unsigned First, unsigned Last) {
    std::fill(Writable.begin() + First, Writable.begin() + Last + 1, 0xFF);
  };
  Open(0x04, 0x05);       // command
  Open(0x0C, 0x0D);       // cache line size, latency timer
  Writable[0x0F] = 0x40;  // BIST start
  Open(0x3C, 0x3C);       // interrupt line
  // The top bit marks a multi-function device and is no part of the layout, so 0x81 is treated as
  // type 1. An unknown type keeps just the common fields opened above.
  switch (Bytes[0x0E] & 0x7F) {
    case 0:
      Open(0x10, 0x27);  // BARs
      Open(0x30, 0x33);  // expansion ROM
      break;
    case 1:
      // Stops at 0x1D so that the secondary status at 0x1E-0x1F stays read-only.
      Open(0x10, 0x1D);  // BARs, bus numbers, secondary latency, I/O base and limit
      Open(0x20, 0x33);  // memory windows, upper I/O
      Open(0x38, 0x3B);  // expansion ROM
      Open(0x3E, 0x3F);  // bridge control
      break;
    case 2:
      Open(0x10, 0x13);                                                // socket base
      Open(0x18, 0x3B);                                                // bus numbers, memory and I/O windows
      Open(0x3E, 0x3F);                                                // bridge control
      // Has to follow the general fill from 0x40 on, since it closes four bytes that the fill
      // opened.
      std::fill(Writable.begin() + 0x40, Writable.begin() + 0x44, 0);  // subsystem IDs
      break;
    default:
      break;
  }
  return true;
}

// The pointer leads into the Loaded vector and becomes invalid when that grows. Callers look the
// function up for each request and do not keep the result.
PciConfigSpace *PciMachine::Find(uint16_t Segment, uint8_t Bus, uint8_t Device, uint8_t FunctionNumber) {
  for (Function &F : Loaded)
    if (F.Segment == Segment && F.Bus == Bus && F.Device == Device && F.FunctionNumber == FunctionNumber)
      return &F.Space;
  return nullptr;
}

// The order is fixed: functions are loaded first because implicit bridges are derived from their
// buses, and the window is filled before a bridge offers it. The records hold a pointer to this
// object, so it must not move afterwards.
EFI_STATUS PciMachine::Install(EFI_BOOT_SERVICES *Bs) {
  for (const PciFunctionSpec &Spec : Functions) {
    std::ifstream In(Spec.File, std::ios::binary);
    if (!In) {
      Error = "pci: cannot read " + Spec.File;
      return EFI_NOT_FOUND;
    }
    // The extra parentheses around the first argument keep this from being read as a function
    // declaration.
    std::vector<uint8_t> Data((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    // A second function at the same address would never be reached, since Find returns the first
    // match, so it is refused.
    if (Find(Spec.Segment, Spec.Bus, Spec.Device, Spec.Function) != nullptr) {
      Error = "pci: function given twice (" + Spec.File + ")";
      return EFI_INVALID_PARAMETER;
    }
    Function F{Spec.Segment, Spec.Bus, Spec.Device, Spec.Function, {}};
    std::string Why;
    if (!F.Space.Load(Data, Why)) {
      Error = "pci: " + Spec.File + ": " + Why;
      return EFI_INVALID_PARAMETER;
    }
    Loaded.push_back(std::move(F));
  }
  if (HasMmio) {
    Mmio.resize(MmioSize);
    // Each byte starts as the low byte of its offset: offset 0x123 reads 0x23.
    for (size_t Index = 0; Index < Mmio.size(); Index++) Mmio[Index] = (uint8_t)Index;
  }

  // Segments that no explicit root bridge covers get one over their functions' buses.
  std::vector<PciRootSpec> AllRoots = Roots;
  std::map<uint16_t, std::pair<uint8_t, uint8_t>> Implicit;
  for (const Function &F : Loaded) {
    // One explicit root is enough to cover a segment, whatever its bus range.
    bool Explicit =
        std::any_of(Roots.begin(), Roots.end(), [&](const PciRootSpec &R) { return R.Segment == F.Segment; });
    if (Explicit) continue;
    // try_emplace leaves an existing entry alone and reports it through New. Functions on buses 2,
    // 0 and 5 widen the range from 2-2 to 0-2 and then to 0-5.
    auto [It, New] = Implicit.try_emplace(F.Segment, F.Bus, F.Bus);
    if (!New) {
      It->second.first = std::min(It->second.first, F.Bus);
      It->second.second = std::max(It->second.second, F.Bus);
    }
  }
  for (auto &[Segment, Range] : Implicit) AllRoots.push_back({Segment, Range.first, Range.second, false});
  // A window without any PCI function still needs a bridge to be reached through, so a bridge for
  // segment 0, bus 0 is added.
  if (AllRoots.empty() && HasMmio) AllRoots.push_back({0, 0, 0, false});

  for (const PciRootSpec &Spec : AllRoots) {
    // Allocated one by one, so that the addresses given to the firmware stay valid when the
    // Bridges vector grows.
    auto B = std::make_unique<RootBridge>();
    B->Machine = this;
    B->Spec = Spec;
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL &P = B->Protocol;
    P.PollMem = BridgePoll;
    P.PollIo = BridgePoll;
    P.Mem = {BridgeMemRead, BridgeMemWrite};
    P.Io = {BridgeIoRead, BridgeIoWrite};
    P.Pci = {BridgePciRead, BridgePciWrite};
    P.CopyMem = BridgeCopyMem;
    P.Map = BridgeMap;
    P.Unmap = BridgeUnmap;
    P.AllocateBuffer = BridgeAllocateBuffer;
    P.FreeBuffer = BridgeFreeBuffer;
    P.Flush = BridgeFlush;
    P.GetAttributes = BridgeGetAttributes;
    P.SetAttributes = BridgeSetAttributes;
    P.Configuration = BridgeConfiguration;
    P.SegmentNumber = Spec.Segment;
    // The list runs bus range, window if there is one, ports, end tag. The window descriptor's end
    // is inclusive, hence the - 1. A zero checksum after the end tag counts as valid in ACPI.
    AppendDescriptor(B->Resources, ACPI_ADDRESS_SPACE_TYPE_BUS, Spec.FirstBus, Spec.LastBus);
    if (HasMmio)
      AppendDescriptor(B->Resources, ACPI_ADDRESS_SPACE_TYPE_MEM, MmioBase, MmioBase + MmioSize - 1);
    AppendDescriptor(B->Resources, ACPI_ADDRESS_SPACE_TYPE_IO, 0, kPortLimit - 1);
    B->Resources.insert(B->Resources.end(), {ACPI_END_TAG_DESCRIPTOR, 0});
    // The number of bridges installed so far serves as the Uid, giving 0, 1, 2 and so on.
    B->DevicePath = AcpiRootPath((uint32_t)Bridges.size());
    EFI_STATUS Status =
        Bs->InstallMultipleProtocolInterfaces(&B->Handle, &gEfiDevicePathProtocolGuid, B->DevicePath.data(),
                                              &gEfiPciRootBridgeIoProtocolGuid, &B->Protocol, nullptr);
    if (EFI_ERROR(Status)) {
      Error = "pci: cannot install a root bridge";
      return Status;
    }
    // Kept only after a successful installation. After a failure the record is freed on return,
    // while bridges installed earlier stay.
    Bridges.push_back(std::move(B));
  }

  if (CpuIo) {
    // Held by the machine because the firmware keeps a raw pointer to the protocol inside it. It
    // is fully set up before InstallProtocol makes it visible.
    CpuIoInterface = std::make_unique<CpuIoInstance>();
    CpuIoInterface->Machine = this;
    CpuIoInterface->Protocol.Mem = {CpuMemRead, CpuMemWrite};
    CpuIoInterface->Protocol.Io = {CpuIoRead, CpuIoWrite};
    EFI_HANDLE Handle = nullptr;
    EFI_STATUS Status = InstallProtocol(Bs, &Handle, &gEfiCpuIo2ProtocolGuid, &CpuIoInterface->Protocol);
    if (EFI_ERROR(Status)) {
      Error = "cpu-io: cannot install the CPU I/O 2 interface";
      return Status;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace host_devices
