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
    uint32_t Value = Found == M->PortValues.end() ? 0xFFFFFFFFu : Found->second;
    if (Width == 1) Value &= 0xFF;
    if (Width == 2) Value &= 0xFFFF;
    M->SingleAccesses.push_back({false, Port, Width, Value});
    return Value;
  };
  Model_.PortOut = [](VOID *Context, UINT16 Port, UINT8 Width, UINT32 Value) {
    FakeMachine *M = Self(Context);
    M->SingleAccesses.push_back({true, Port, Width, Value});
    M->PortOutput[Port].append(reinterpret_cast<const char *>(&Value), Width);
  };
  Model_.PortInString = [](VOID *Context, UINT16 Port, UINT8 Width, UINTN Count, VOID *Buffer) {
    FakeMachine *M = Self(Context);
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
    M->PortOutput[Port].append(static_cast<const char *>(Buffer), Count * Width);
  };
  Model_.Cpuid = [](VOID *Context, UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx,
                    UINT32 *Edx) {
    FakeMachine *M = Self(Context);
    auto Found = M->CpuidLeaves.find({Leaf, SubLeaf});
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
  Model_.WriteMsr = [](VOID *Context, UINT32 Index, UINT64 Value) { Self(Context)->Msrs[Index] = Value; };
  Model_.Breakpoint = [](VOID *Context) { Self(Context)->Breakpoints++; };
  Model_.DeadLoop = [](VOID *Context) { Self(Context)->DeadLoops++; };
  Model_.AssertionReported = [](VOID *Context, CONST CHAR8 *Text) {
    Self(Context)->Assertions.emplace_back(Text);
  };
  gHostMachineModel = &Model_;
}

FakeMachine::~FakeMachine() {
  gHostMachineModel = Previous_;
}

unsigned FakeMachine::ReadsOf(uint16_t Port) const {
  unsigned Count = 0;
  for (const PortAccess &Access : SingleAccesses) Count += (!Access.Write && Access.Port == Port);
  return Count;
}

unsigned FakeMachine::SingleWritesTo(uint16_t Port) const {
  unsigned Count = 0;
  for (const PortAccess &Access : SingleAccesses) Count += (Access.Write && Access.Port == Port);
  return Count;
}

void FakeMachine::EnableSevWithoutEs() {
  CpuidLeaves[{1, 0}] = {0, 0, 0x80000000u, 0};
  CpuidLeaves[{0x80000000u, 0}] = {0x8000001Fu, 0, 0, 0};
  CpuidLeaves[{0x8000001Fu, 0}] = {0x2u, 0, 0, 0};
  Msrs[0xC0010131u] = 0x1;
}

}  // namespace zorn_test
