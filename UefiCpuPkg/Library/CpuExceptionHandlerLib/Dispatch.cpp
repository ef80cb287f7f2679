// The C side of every exception: hook chains, then the register dump and the halt.
#include <Library/IoLib.h>
#include <Library/LocalApicLib.h>

#include "ExceptionInternal.h"

namespace {

constexpr UINT64 kInterruptFlag = 1u << 9;
// The previous handler of a hook-after vector returns into the vector's stub this far
// below the interrupted stack pointer, so the second entry's frame-shaped slots lie in
// free stack and never over the interrupted code's data.
constexpr UINT64 kHookAfterStackGap = 64;

BOOLEAN HasErrorCode(UINTN Vector) {
  return Vector < 32 && (CPU_EXCEPTION_ERROR_CODE_MASK & (1u << Vector)) != 0 ? TRUE : FALSE;
}

// 115200 baud, 8 data bits, no parity, 2 stop bits.
VOID SerialInit() {
  IoWrite8(0x3FB, 0x87);
  IoWrite8(0x3F9, 0);
  IoWrite8(0x3F8, 1);
  IoWrite8(0x3FB, 7);
}

VOID DumpContext(UINTN Vector, CONST EFI_SYSTEM_CONTEXT_X64 &C) {
  SerialDumpPrint("!!!! X64 Exception Type - %02x(%a)  CPU Apic ID - %08x !!!!\n", Vector,
                  ExceptionName(Vector), ApicIdGet());
  if (HasErrorCode(Vector)) {
    SerialDumpPrint("ExceptionData - %016lx", C.ExceptionData);
    if (Vector == 14) {
      UINT64 E = C.ExceptionData;
      SerialDumpPrint("  I:%x R:%x U:%x W:%x P:%x PK:%x SS:%x SGX:%x", (UINT32)(E >> 4) & 1,
                      (UINT32)(E >> 3) & 1, (UINT32)(E >> 2) & 1, (UINT32)(E >> 1) & 1, (UINT32)E & 1,
                      (UINT32)(E >> 5) & 1, (UINT32)(E >> 6) & 1, (UINT32)(E >> 15) & 1);
    }
    SerialDumpPrint("\n");
  }
  SerialDumpPrint("RIP  - %016lx, CS  - %016lx, RFLAGS - %016lx\n", C.Rip, C.Cs, C.Rflags);
  SerialDumpPrint("RAX  - %016lx, RCX - %016lx, RDX - %016lx\n", C.Rax, C.Rcx, C.Rdx);
  SerialDumpPrint("RBX  - %016lx, RSP - %016lx, RBP - %016lx\n", C.Rbx, C.Rsp, C.Rbp);
  SerialDumpPrint("RSI  - %016lx, RDI - %016lx\n", C.Rsi, C.Rdi);
  SerialDumpPrint("R8   - %016lx, R9  - %016lx, R10 - %016lx\n", C.R8, C.R9, C.R10);
  SerialDumpPrint("R11  - %016lx, R12 - %016lx, R13 - %016lx\n", C.R11, C.R12, C.R13);
  SerialDumpPrint("R14  - %016lx, R15 - %016lx\n", C.R14, C.R15);
  SerialDumpPrint("DS   - %016lx, ES  - %016lx, FS  - %016lx\n", C.Ds, C.Es, C.Fs);
  SerialDumpPrint("GS   - %016lx, SS  - %016lx\n", C.Gs, C.Ss);
  SerialDumpPrint("CR0  - %016lx, CR2 - %016lx, CR3 - %016lx\n", C.Cr0, C.Cr2, C.Cr3);
  SerialDumpPrint("CR4  - %016lx, CR8 - %016lx\n", C.Cr4, C.Cr8);
  SerialDumpPrint("DR0  - %016lx, DR1 - %016lx, DR2 - %016lx\n", C.Dr0, C.Dr1, C.Dr2);
  SerialDumpPrint("DR3  - %016lx, DR6 - %016lx, DR7 - %016lx\n", C.Dr3, C.Dr6, C.Dr7);
  SerialDumpPrint("GDTR - %016lx %016lx, LDTR - %016lx\n", C.Gdtr[0], C.Gdtr[1], C.Ldtr);
  SerialDumpPrint("IDTR - %016lx %016lx,   TR - %016lx\n", C.Idtr[0], C.Idtr[1], C.Tr);
  SerialDumpPrint("FXSAVE_STATE - %016lx\n", (UINT64)(UINTN)&C.FxSaveState);
}

}  // namespace

extern "C" VOID EFIAPI ExceptionDispatch(UINTN ExceptionType, EXCEPTION_CONTEXT *Context) {
  EXCEPTION_HANDLER_DATA *Data = ExceptionHandlerDataFromIdt();
  if (Data == NULL || ExceptionType >= CPU_EXCEPTION_NUM) return;
  RESERVED_VECTORS_DATA &Reserved = Data->ReservedVectors[ExceptionType];
  EFI_SYSTEM_CONTEXT_X64 &System = Context->System;

  if (Reserved.Attribute == EFI_VECTOR_HANDOFF_HOOK_AFTER) {
    for (;;) {
      if (SpinLockTryAcquire(&Reserved.SpinLock)) {
        // First entry: run the previous handler, which returns into this vector's
        // hook-after stub and so enters here a second time.
        Reserved.ApicId = ApicIdGet();
        Reserved.OldSs = System.Ss;
        Reserved.OldRsp = System.Rsp;
        Reserved.OldFlags = System.Rflags;
        Reserved.OldCs = System.Cs;
        Reserved.OldIp = System.Rip;
        Reserved.ExceptionData = System.ExceptionData;
        System.Rip = (UINTN)Reserved.HookAfterStubHeaderCode;
        System.Rsp = Reserved.OldRsp - kHookAfterStackGap;
        System.Rflags &= ~kInterruptFlag;
        Context->ExceptionDataFlag = HasErrorCode(ExceptionType);
        Context->OldIdtHandler = Reserved.OldHandler;
        return;
      }
      if (Reserved.ApicId == ApicIdGet()) {
        // Second entry: back to the interrupted context, then this handler's own work.
        System.Ss = Reserved.OldSs;
        System.Rsp = Reserved.OldRsp;
        System.Rflags = Reserved.OldFlags;
        System.Cs = Reserved.OldCs;
        System.Rip = Reserved.OldIp;
        System.ExceptionData = Reserved.ExceptionData;
        SpinLockRelease(&Reserved.SpinLock);
        break;
      }
      CpuPause();  // another processor is inside its hook-after sequence
    }
  }
  if (Reserved.Attribute == EFI_VECTOR_HANDOFF_HOOK_BEFORE) {
    Context->ExceptionDataFlag = HasErrorCode(ExceptionType);
    Context->OldIdtHandler = Reserved.OldHandler;
  }

  SpinLockAcquire(&Data->DisplayMessageSpinLock);
  SerialInit();
  DumpContext(ExceptionType, System);
  FaultImageDump((UINTN)System.Rip);
  SpinLockRelease(&Data->DisplayMessageSpinLock);
  if (Reserved.Attribute == EFI_VECTOR_HANDOFF_HOOK_BEFORE) return;
  CpuDeadLoop();
}
