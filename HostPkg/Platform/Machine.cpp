// The machine model: port I/O (the debug port among others), CPUID and MSRs, and the
// trap handler that emulates the privileged instructions of PE images with it.
#include <signal.h>
#include <ucontext.h>

#include <cstdio>
#include <cstring>

#include "Core.h"

namespace host {

namespace {

constexpr uint16_t kDebugPort = 0x402;
constexpr uint8_t kDebugPortAnswer = 0xE9;

Core &Self(void *Context) {
  return *static_cast<Core *>(Context);
}

UINT32 ModelPortIn(VOID *Context, UINT16 Port, UINT8 Width) {
  return Self(Context).PortIn(Port, Width);
}
VOID ModelPortOut(VOID *Context, UINT16 Port, UINT8 Width, UINT32 Value) {
  Self(Context).PortOut(Port, Width, Value);
}

VOID ModelPortInString(VOID *Context, UINT16 Port, UINT8 Width, UINTN Count, VOID *Buffer) {
  uint8_t *Out = static_cast<uint8_t *>(Buffer);
  for (UINTN Index = 0; Index < Count; Index++, Out += Width) {
    UINT32 Value = Self(Context).PortIn(Port, Width);
    memcpy(Out, &Value, Width);
  }
}

VOID ModelPortOutString(VOID *Context, UINT16 Port, UINT8 Width, UINTN Count, CONST VOID *Buffer) {
  const uint8_t *In = static_cast<const uint8_t *>(Buffer);
  for (UINTN Index = 0; Index < Count; Index++, In += Width) {
    UINT32 Value = 0;
    memcpy(&Value, In, Width);
    Self(Context).PortOut(Port, Width, Value);
  }
}

VOID ModelCpuid(VOID *Context, UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx,
                UINT32 *Edx) {
  UINT32 A, B, C, D;
  __asm__ __volatile__("cpuid" : "=a"(A), "=b"(B), "=c"(C), "=d"(D) : "a"(Leaf), "c"(SubLeaf));
  if (Leaf == 1) C |= BIT31;                  // a virtual machine
  if (Leaf == 0x8000001F) A = B = C = D = 0;  // no memory encryption
  *Eax = A;
  *Ebx = B;
  *Ecx = C;
  *Edx = D;
}

UINT64 ModelReadMsr(VOID *Context, UINT32 Index) {
  auto &Msrs = Self(Context).Msrs;
  auto It = Msrs.find(Index);
  return It == Msrs.end() ? 0 : It->second;
}

VOID ModelWriteMsr(VOID *Context, UINT32 Index, UINT64 Value) {
  Self(Context).Msrs[Index] = Value;
}

VOID ModelBreakpoint(VOID *Context) {
  Self(Context).DebugLog += "[breakpoint]\n";
}

VOID ModelDeadLoop(VOID *Context) {
  Self(Context).FailRun("the image stopped in a dead loop");
}

VOID ModelAssertion(VOID *Context, CONST CHAR8 *Text) {
  std::string &Line = Self(Context).StopText;
  Line = Text;
  while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r')) Line.pop_back();
  Self(Context).FailRun(Line);
}

VOID ModelReadDescriptorTable(VOID *Context, UINT8 Which, UINT16 *Limit, UINT64 *Base) {
  Core::ProcessorState &P = Self(Context).Cpu();
  *Limit = Which == HOST_DESCRIPTOR_IDTR ? P.IdtLimit : P.GdtLimit;
  *Base = Which == HOST_DESCRIPTOR_IDTR ? P.IdtBase : P.GdtBase;
}

VOID ModelLoadDescriptorTable(VOID *Context, UINT8 Which, UINT16 Limit, UINT64 Base) {
  Core::ProcessorState &P = Self(Context).Cpu();
  (Which == HOST_DESCRIPTOR_IDTR ? P.IdtLimit : P.GdtLimit) = Limit;
  (Which == HOST_DESCRIPTOR_IDTR ? P.IdtBase : P.GdtBase) = Base;
}

UINT16 ModelReadTaskRegister(VOID *Context) {
  return Self(Context).Cpu().Tr;
}

VOID ModelLoadTaskRegister(VOID *Context, UINT16 Selector) {
  Self(Context).Cpu().Tr = Selector;
}

UINT64 ModelReadControlRegister(VOID *Context, UINT8 Number) {
  return Number < 5 ? Self(Context).Cpu().Cr[Number] : 0;
}

VOID ModelWriteControlRegister(VOID *Context, UINT8 Number, UINT64 Value) {
  if (Number < 5) Self(Context).Cpu().Cr[Number] = Value;
}

BOOLEAN ModelReadInterruptFlag(VOID *Context) {
  return Self(Context).Cpu().InterruptFlag ? TRUE : FALSE;
}

VOID ModelWriteInterruptFlag(VOID *Context, BOOLEAN Enabled) {
  Self(Context).Cpu().InterruptFlag = Enabled != FALSE;
}

VOID ModelHalt(VOID *Context) {
  Self(Context).Poll();  // the next event is the interrupt that ends the wait
}

VOID ModelWriteBackInvalidate(VOID *Context) {
  Self(Context).Cpu().CacheFlushes++;
}

//
// Traps.
//
struct sigaction gOldSegv, gOldBus, gOldIll, gOldTrap;
bool gHandlersInstalled = false;
std::string gTrapFailure;

[[noreturn]] void FailFromTrap() {
  // Entered from the signal handler's return: an ordinary context again.
  gCore->InTrap = false;
  gCore->FailRun(gTrapFailure);
  abort();
}

void RedirectToFailure(ucontext_t *Uc, const std::string &Text) {
  gTrapFailure = Text;
  greg_t *Regs = Uc->uc_mcontext.gregs;
  uint64_t Rsp = ((uint64_t)Regs[REG_RSP] - 512) & ~(uint64_t)15;
  Regs[REG_RSP] = (greg_t)(Rsp - 8);  // as if called
  Regs[REG_RIP] = (greg_t)(uintptr_t)&FailFromTrap;
}

uint64_t Mask(uint8_t Width) {
  return Width == 8 ? ~0ull : ((1ull << (Width * 8)) - 1);
}

// Decodes the instruction at RIP and emulates it; false when it is not one we model.
bool Emulate(Core &C, ucontext_t *Uc, int Signal) {
  greg_t *Regs = Uc->uc_mcontext.gregs;
  const uint8_t *Code = reinterpret_cast<const uint8_t *>(Regs[REG_RIP]);
  if (Signal == SIGTRAP) {
    // INT3 has executed; RIP is past it.
    if (!C.InPeImage((uint64_t)Regs[REG_RIP] - 1)) return false;
    ModelBreakpoint(&C);
    return true;
  }
  if (!C.InPeImage((uint64_t)(uintptr_t)Code)) return false;
  size_t Length = 0;
  bool OperandSize = false, Rep = false;
  for (; Length < 14; Length++) {
    uint8_t Byte = Code[Length];
    if (Byte == 0x66) {
      OperandSize = true;
    } else if (Byte == 0xF3 || Byte == 0xF2) {
      Rep = true;
    } else if (Byte == 0x67 || Byte == 0x2E || Byte == 0x3E || Byte == 0x26 || Byte == 0x64 || Byte == 0x65 ||
               Byte == 0x36 || (Byte & 0xF0) == 0x40) {
      // address size, segment overrides and REX prefixes change nothing we model
    } else {
      break;
    }
  }
  uint8_t Op = Code[Length];
  uint8_t Wide = OperandSize ? 2 : 4;
  uint16_t Dx = (uint16_t)Regs[REG_RDX];
  bool Down = (Regs[REG_EFL] & 0x400) != 0;
  auto SetAx = [&](uint8_t Width, uint32_t Value) {
    uint64_t Rax = (uint64_t)Regs[REG_RAX];
    if (Width == 4) {
      Rax = Value;  // a 32-bit write clears the upper half
    } else {
      Rax = (Rax & ~Mask(Width)) | (Value & Mask(Width));
    }
    Regs[REG_RAX] = (greg_t)Rax;
  };
  switch (Op) {
    case 0xE4:
    case 0xE5: {
      uint8_t Width = Op == 0xE4 ? 1 : Wide;
      SetAx(Width, C.PortIn(Code[Length + 1], Width));
      Length += 2;
      break;
    }
    case 0xEC:
    case 0xED: {
      uint8_t Width = Op == 0xEC ? 1 : Wide;
      SetAx(Width, C.PortIn(Dx, Width));
      Length += 1;
      break;
    }
    case 0xE6:
    case 0xE7: {
      uint8_t Width = Op == 0xE6 ? 1 : Wide;
      C.PortOut(Code[Length + 1], Width, (uint32_t)((uint64_t)Regs[REG_RAX] & Mask(Width)));
      Length += 2;
      break;
    }
    case 0xEE:
    case 0xEF: {
      uint8_t Width = Op == 0xEE ? 1 : Wide;
      C.PortOut(Dx, Width, (uint32_t)((uint64_t)Regs[REG_RAX] & Mask(Width)));
      Length += 1;
      break;
    }
    case 0x6C:
    case 0x6D:
    case 0x6E:
    case 0x6F: {
      uint8_t Width = (Op & 1) ? Wide : 1;
      bool In = Op < 0x6E;
      uint64_t Count = Rep ? (uint64_t)Regs[REG_RCX] : 1;
      int Reg = In ? REG_RDI : REG_RSI;
      for (uint64_t Index = 0; Index < Count; Index++) {
        uint8_t *Memory = reinterpret_cast<uint8_t *>(Regs[Reg]);
        if (In) {
          uint32_t Value = C.PortIn(Dx, Width);
          memcpy(Memory, &Value, Width);
        } else {
          uint32_t Value = 0;
          memcpy(&Value, Memory, Width);
          C.PortOut(Dx, Width, Value);
        }
        Regs[Reg] = (greg_t)((uint64_t)Regs[Reg] + (Down ? -(int64_t)Width : Width));
      }
      if (Rep) Regs[REG_RCX] = 0;
      Length += 1;
      break;
    }
    case 0x0F:
      if (Code[Length + 1] == 0x32) {  // RDMSR
        uint64_t Value = ModelReadMsr(&C, (uint32_t)Regs[REG_RCX]);
        Regs[REG_RAX] = (greg_t)(Value & 0xFFFFFFFFu);
        Regs[REG_RDX] = (greg_t)(Value >> 32);
      } else if (Code[Length + 1] == 0x30) {  // WRMSR
        uint64_t Value = ((uint64_t)Regs[REG_RDX] << 32) | ((uint64_t)Regs[REG_RAX] & 0xFFFFFFFFu);
        ModelWriteMsr(&C, (uint32_t)Regs[REG_RCX], Value);
      } else {
        return false;
      }
      Length += 2;
      break;
    case 0xF4:  // HLT: wait for the next event
      C.Poll();
      Length += 1;
      break;
    case 0xFA:  // CLI, STI: the flag is kept; delivering interrupts is the platform's business
    case 0xFB:
      C.Cpu().InterruptFlag = Op == 0xFB;
      Length += 1;
      break;
    case 0xCC:  // INT3 that arrived as a fault
      ModelBreakpoint(&C);
      Length += 1;
      break;
    default:
      return false;
  }
  Regs[REG_RIP] = (greg_t)((uint64_t)Regs[REG_RIP] + Length);
  return true;
}

void TrapHandler(int Signal, siginfo_t *Info, void *Context) {
  auto *Uc = static_cast<ucontext_t *>(Context);
  Core *C = gCore;
  uint64_t Rip = (uint64_t)Uc->uc_mcontext.gregs[REG_RIP];
  if (C != nullptr && !C->InTrap && C->InPeImage(Signal == SIGTRAP ? Rip - 1 : Rip)) {
    C->InTrap = true;
    bool Done = Emulate(*C, Uc, Signal);
    C->InTrap = false;
    if (!C->PendingTrapFailure.empty()) {
      if (C->Run != nullptr && !C->Stopping) {
        C->InTrap = true;
        RedirectToFailure(Uc, C->PendingTrapFailure);
      }
      C->PendingTrapFailure.clear();
      return;
    }
    if (Done) return;
    if (C->Run != nullptr && !C->Stopping) {
      char Text[160];
      snprintf(Text, sizeof(Text), "the image faulted (signal %d) at %p, address %p", Signal, (void *)Rip,
               Info->si_addr);
      C->InTrap = true;
      RedirectToFailure(Uc, Text);
      return;
    }
  }
  // A PE image that called through a bad pointer (a null member of some interface)
  // faults at the target, outside every image; its return address is still on top of
  // the stack. That is the image's fault too: the run fails with a message instead of
  // the whole program dying.
  if (C != nullptr && !C->InTrap && Signal == SIGSEGV && Rip == (uint64_t)(uintptr_t)Info->si_addr &&
      C->Run != nullptr && !C->Stopping) {
    uint64_t Return = *reinterpret_cast<uint64_t *>(Uc->uc_mcontext.gregs[REG_RSP]);
    if (C->InPeImage(Return)) {
      char Text[160];
      snprintf(Text, sizeof(Text), "the image called the invalid address %p from %p", (void *)Rip,
               (void *)(Return - 1));
      C->InTrap = true;
      RedirectToFailure(Uc, Text);
      return;
    }
  }
  // A fault anywhere else while an image runs - the platform's own code serving a call
  // with a wild pointer, or an image built as a shared object - fails the run like a
  // fault in an image, so that the run's outputs are written and its exit code says so.
  // A fault while a failure is already being raised, or outside a run, is not ours.
  bool Fault = Info != nullptr && Info->si_code > 0 && (Signal == SIGSEGV || Signal == SIGBUS);
  if (C != nullptr && !C->InTrap && Fault && C->Run != nullptr && !C->Stopping) {
    char Text[160];
    snprintf(Text, sizeof(Text), "a fault (signal %d) at %p, address %p, outside the images' code", Signal,
             (void *)Rip, Info->si_addr);
    C->InTrap = true;
    RedirectToFailure(Uc, Text);
    return;
  }
  // Not ours: the previous disposition takes it; the process may end there.
  RemoveTempImageFiles();
  struct sigaction *Old = Signal == SIGSEGV  ? &gOldSegv
                          : Signal == SIGBUS ? &gOldBus
                          : Signal == SIGILL ? &gOldIll
                                             : &gOldTrap;
  sigaction(Signal, Old, nullptr);
  // A fault happens again on return and meets that disposition; a sent signal would not.
  if (Info == nullptr || Info->si_code <= 0) raise(Signal);
}

}  // namespace

void Core::InitMachine() {
  Model.Context = this;
  Model.PortIn = ModelPortIn;
  Model.PortOut = ModelPortOut;
  Model.PortInString = ModelPortInString;
  Model.PortOutString = ModelPortOutString;
  Model.Cpuid = ModelCpuid;
  Model.ReadMsr = ModelReadMsr;
  Model.WriteMsr = ModelWriteMsr;
  Model.Breakpoint = ModelBreakpoint;
  Model.DeadLoop = ModelDeadLoop;
  Model.AssertionReported = ModelAssertion;
  Model.ReadDescriptorTable = ModelReadDescriptorTable;
  Model.LoadDescriptorTable = ModelLoadDescriptorTable;
  Model.ReadTaskRegister = ModelReadTaskRegister;
  Model.LoadTaskRegister = ModelLoadTaskRegister;
  Model.ReadControlRegister = ModelReadControlRegister;
  Model.WriteControlRegister = ModelWriteControlRegister;
  Model.ReadInterruptFlag = ModelReadInterruptFlag;
  Model.WriteInterruptFlag = ModelWriteInterruptFlag;
  Model.Halt = ModelHalt;
  Model.WriteBackInvalidate = ModelWriteBackInvalidate;
  if (Processors.empty()) AddProcessor();
  Msrs[0x1B] = 0xFEE00900ull;  // local APIC base, enabled, bootstrap processor
}

size_t Core::AddProcessor() {
  ProcessorState &P = Processors.emplace_back();
  P.IdtBase = (uint64_t)(uintptr_t)(P.IdtMemory + 8);
  return Processors.size() - 1;
}

uint32_t Core::PortIn(uint16_t Port, uint8_t Width) {
  if (Port == kDebugPort) return kDebugPortAnswer;
  auto It = Ports.upper_bound(Port);
  if (It != Ports.begin()) {
    --It;
    if (Port < (uint32_t)It->first + It->second.first && It->second.second.Read) {
      return It->second.second.Read(Port, Width);
    }
  }
  return (uint32_t)Mask(Width);
}

void Core::PortOut(uint16_t Port, uint8_t Width, uint32_t Value) {
  if (Port == kDebugPort) {
    for (uint8_t Index = 0; Index < Width; Index++) DebugByte((uint8_t)(Value >> (8 * Index)));
    return;
  }
  auto It = Ports.upper_bound(Port);
  if (It != Ports.begin()) {
    --It;
    if (Port < (uint32_t)It->first + It->second.first && It->second.second.Write) {
      It->second.second.Write(Port, Width, Value);
    }
  }
}

void Core::DebugByte(uint8_t Byte) {
  DebugLog += (char)Byte;
  if (Config.EchoDebugLog) fputc(Byte, stderr);
  if (Byte != '\n') {
    DebugLine += (char)Byte;
    return;
  }
  // The run may end below (a jump past this frame): no local owns memory then.
  StopText.swap(DebugLine);
  DebugLine.clear();
  while (!StopText.empty() && StopText.back() == '\r') StopText.pop_back();
  if (StopText.rfind("ASSERT ", 0) != 0 && StopText.rfind("ASSERT_EFI_ERROR", 0) != 0) return;
  // An assertion report ends the run; from a trap it ends once the handler returns.
  if (InTrap) {
    if (PendingTrapFailure.empty()) PendingTrapFailure = StopText;
  } else {
    FailRun(StopText);
  }
}

bool IsTrapHandler(const struct sigaction &Action) {
  return (Action.sa_flags & SA_SIGINFO) != 0 && Action.sa_sigaction == TrapHandler;
}

void Core::InstallTrapHandlers() {
  if (gHandlersInstalled) return;
  struct sigaction Action {};
  Action.sa_sigaction = TrapHandler;
  Action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGSEGV, &Action, &gOldSegv);
  sigaction(SIGBUS, &Action, &gOldBus);
  sigaction(SIGILL, &Action, &gOldIll);
  sigaction(SIGTRAP, &Action, &gOldTrap);
  gHandlersInstalled = true;
}

void Core::RemoveTrapHandlers() {
  if (!gHandlersInstalled) return;
  sigaction(SIGSEGV, &gOldSegv, nullptr);
  sigaction(SIGBUS, &gOldBus, nullptr);
  sigaction(SIGILL, &gOldIll, nullptr);
  sigaction(SIGTRAP, &gOldTrap, nullptr);
  gHandlersInstalled = false;
}

}  // namespace host
