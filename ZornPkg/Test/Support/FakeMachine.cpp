/*
 * Fills a table of callbacks for port access, CPUID, MSRs and processor registers, and points
 * gHostMachineModel at it while the FakeMachine lives. Each callback gets its machine back from
 * Context, and those for descriptor tables, control registers, the interrupt flag and halts act on
 * the processor that Current selects. The destructor puts back the model found at construction, so
 * nested machines must be destroyed in reverse order.
 */
#include "FakeMachine.h"

#include <cstring>

namespace zorn_test {
namespace {

FakeMachine *Self(VOID *Context) {
  return static_cast<FakeMachine *>(Context);
}

}  // namespace

FakeMachine::FakeMachine() : Previous_(gHostMachineModel) {
  Model_.Context = this;
  Model_.PortIn = [](VOID *Context, UINT16 Port, UINT8 Width) -> UINT32 {
    FakeMachine *M = Self(Context);
    auto Found = M->PortValues.find(Port);
    // A port without a value reads as all ones, cut to the access width below: 0xFF for one byte,
    // 0xFFFF for two. The log holds the cut value.
    uint32_t Value = Found == M->PortValues.end() ? 0xFFFFFFFFu : Found->second;
    if (Width == 1) Value &= 0xFF;
    if (Width == 2) Value &= 0xFFFF;
    M->SingleAccesses.push_back({false, Port, Width, Value});
    return Value;
  };
  Model_.PortOut = [](VOID *Context, UINT16 Port, UINT8 Width, UINT32 Value) {
    FakeMachine *M = Self(Context);
    M->SingleAccesses.push_back({true, Port, Width, Value});
    // Appends the low Width bytes in host order, so on a little-endian host a two-byte write of
    // 0x1234 adds 34 12.
    M->PortOutput[Port].append(reinterpret_cast<const char *>(&Value), Width);
  };
  Model_.PortInString = [](VOID *Context, UINT16 Port, UINT8 Width, UINTN Count, VOID *Buffer) {
    FakeMachine *M = Self(Context);
    // Counted once per call, whatever Count is, and kept out of SingleAccesses. Every element
    // receives the same port value.
    M->StringReads++;
    auto Found = M->PortValues.find(Port);
    uint32_t Value = Found == M->PortValues.end() ? 0xFFFFFFFFu : Found->second;
    for (UINTN Index = 0; Index < Count; Index++) {
      std::memcpy(static_cast<uint8_t *>(Buffer) + Index * Width, &Value, Width);
    }
  };
  Model_.PortOutString = [](VOID *Context, UINT16 Port, UINT8 Width, UINTN Count, CONST VOID *Buffer) {
    FakeMachine *M = Self(Context);
    M->StringWrites++;
    // Shares PortOutput with single writes, so the text of a port stays in the order written.
    M->PortOutput[Port].append(static_cast<const char *>(Buffer), Count * Width);
  };
  Model_.Cpuid = [](VOID *Context, UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx,
                    UINT32 *Edx) {
    FakeMachine *M = Self(Context);
    auto Found = M->CpuidLeaves.find({Leaf, SubLeaf});
    // A leaf stored only under subleaf 0 answers for its other subleaves too: with {7, 0} set, a
    // query for {7, 3} returns that entry. A leaf found neither way reads as zeros.
    if (Found == M->CpuidLeaves.end()) Found = M->CpuidLeaves.find({Leaf, 0});
    if (Found == M->CpuidLeaves.end()) {
      *Eax = *Ebx = *Ecx = *Edx = 0;
      return;
    }
    std::tie(*Eax, *Ebx, *Ecx, *Edx) = Found->second;
  };
  Model_.ReadMsr = [](VOID *Context, UINT32 Index) -> UINT64 {
    auto &Msrs = Self(Context)->Msrs;
    auto Found = Msrs.find(Index);
    return Found == Msrs.end() ? 0 : Found->second;
  };
  // A written value is what later reads return; an index not yet set reads as 0.
  Model_.WriteMsr = [](VOID *Context, UINT32 Index, UINT64 Value) { Self(Context)->Msrs[Index] = Value; };
  Model_.Breakpoint = [](VOID *Context) { Self(Context)->Breakpoints++; };
  // Counts and returns, so the code under test runs on past its dead loop.
  Model_.DeadLoop = [](VOID *Context) { Self(Context)->DeadLoops++; };
  Model_.AssertionReported = [](VOID *Context, CONST CHAR8 *Text) {
    Self(Context)->Assertions.emplace_back(Text);
  };
  Model_.ReadDescriptorTable = [](VOID *Context, UINT8 Which, UINT16 *Limit, UINT64 *Base) {
    Processor &P = Self(Context)->Cpu();
    *Limit = Which == HOST_DESCRIPTOR_IDTR ? P.IdtLimit : P.GdtLimit;
    *Base = Which == HOST_DESCRIPTOR_IDTR ? P.IdtBase : P.GdtBase;
  };
  Model_.LoadDescriptorTable = [](VOID *Context, UINT8 Which, UINT16 Limit, UINT64 Base) {
    Processor &P = Self(Context)->Cpu();
    (Which == HOST_DESCRIPTOR_IDTR ? P.IdtLimit : P.GdtLimit) = Limit;
    (Which == HOST_DESCRIPTOR_IDTR ? P.IdtBase : P.GdtBase) = Base;
  };
  Model_.ReadTaskRegister = [](VOID *Context) -> UINT16 { return Self(Context)->Cpu().Tr; };
  Model_.LoadTaskRegister = [](VOID *Context, UINT16 Selector) { Self(Context)->Cpu().Tr = Selector; };
  Model_.ReadControlRegister = [](VOID *Context, UINT8 Number) -> UINT64 {
    // Cr has five entries; higher numbers read as 0 and their writes are dropped, which keeps the
    // index in range.
    return Number < 5 ? Self(Context)->Cpu().Cr[Number] : 0;
  };
  Model_.WriteControlRegister = [](VOID *Context, UINT8 Number, UINT64 Value) {
    if (Number < 5) Self(Context)->Cpu().Cr[Number] = Value;
  };
  Model_.ReadInterruptFlag = [](VOID *Context) -> BOOLEAN { return Self(Context)->Cpu().InterruptFlag; };
  Model_.WriteInterruptFlag = [](VOID *Context, BOOLEAN Enabled) {
    Self(Context)->Cpu().InterruptFlag = Enabled != FALSE;
  };
  Model_.Halt = [](VOID *Context) { Self(Context)->Cpu().Halts++; };
  Model_.WriteBackInvalidate = [](VOID *Context) { Self(Context)->Cpu().CacheFlushes++; };
  // Cpu() indexes Processors with Current, which starts at 0, so one processor must exist before
  // the model is published.
  AddProcessor();
  gHostMachineModel = &Model_;
}

size_t FakeMachine::AddProcessor() {
  // A deque leaves existing elements in place when it grows at the end. That matters because
  // IdtBase holds an address inside the element's own IdtMemory.
  Processor &P = Processors.emplace_back();
  P.IdtBase = (uint64_t)(uintptr_t)(P.IdtMemory + 8);
  return Processors.size() - 1;
}

FakeMachine::~FakeMachine() {
  gHostMachineModel = Previous_;
}

unsigned FakeMachine::ReadsOf(uint16_t Port) const {
  unsigned Count = 0;
  // Each match adds 1. String reads are not in this log and so are not counted.
  for (const PortAccess &Access : SingleAccesses) Count += (!Access.Write && Access.Port == Port);
  return Count;
}

unsigned FakeMachine::SingleWritesTo(uint16_t Port) const {
  unsigned Count = 0;
  for (const PortAccess &Access : SingleAccesses) Count += (Access.Write && Access.Port == Port);
  return Count;
}

// Replaces the whole four-register entry of the three leaves and leaves other entries alone, so a
// test that wants different values in them must set those afterwards.
void FakeMachine::EnableSevWithoutEs() {
  CpuidLeaves[{1, 0}] = {0, 0, 0x80000000u, 0};
  CpuidLeaves[{0x80000000u, 0}] = {0x8000001Fu, 0, 0, 0};
  CpuidLeaves[{0x8000001Fu, 0}] = {0x2u, 0, 0, 0};
  Msrs[0xC0010131u] = 0x1;
}

}  // namespace zorn_test
