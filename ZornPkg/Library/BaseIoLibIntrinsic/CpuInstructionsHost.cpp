// The hardware layer of the host flavour: every instruction calls the machine model.
#include <Library/HostMachineSeam.h>
#include <Library/IoLib.h>

#include "CpuInstructions.h"

// NULL means that no model is installed. Each user tests this pointer and then the one callback it
// needs, so a model may leave callbacks NULL and still serve the rest; the fallback is chosen per
// callback. The pointer is read again on each call, so a swap takes effect at the next
// instruction.
HOST_MACHINE_MODEL *gHostMachineModel = NULL;

namespace {

// With no callback the result is all ones in the width asked for: 0xFF, 0xFFFF or, for any other
// width, 0xFFFFFFFF. Port is cut to 16 bits, the size of the x86 port space, before the model sees
// it.
UINT32 ModelPortIn(UINTN Port, UINT8 Width) {
  if (gHostMachineModel == NULL || gHostMachineModel->PortIn == NULL) {
    return Width == 1 ? 0xFFu : (Width == 2 ? 0xFFFFu : 0xFFFFFFFFu);
  }
  return gHostMachineModel->PortIn(gHostMachineModel->Context, (UINT16)Port, Width);
}

// Without a callback the write is dropped silently. The IoWrite functions still return the value
// they were given, so their result says nothing about whether a model took it.
VOID ModelPortOut(UINTN Port, UINT8 Width, UINT32 Value) {
  if (gHostMachineModel != NULL && gHostMachineModel->PortOut != NULL) {
    gHostMachineModel->PortOut(gHostMachineModel->Context, (UINT16)Port, Width, Value);
  }
}

}  // namespace

extern "C" {

UINT8 EFIAPI IoRead8(UINTN Port) { return (UINT8)ModelPortIn(Port, 1); }
UINT16 EFIAPI IoRead16(UINTN Port) { return (UINT16)ModelPortIn(Port, 2); }
UINT32 EFIAPI IoRead32(UINTN Port) { return ModelPortIn(Port, 4); }

UINT8 EFIAPI IoWrite8(UINTN Port, UINT8 Value) {
  ModelPortOut(Port, 1, Value);
  return Value;
}

UINT16 EFIAPI IoWrite16(UINTN Port, UINT16 Value) {
  ModelPortOut(Port, 2, Value);
  return Value;
}

UINT32 EFIAPI IoWrite32(UINTN Port, UINT32 Value) {
  ModelPortOut(Port, 4, Value);
  return Value;
}

// Passes the model pointers to locals, so the callback gets four valid, zeroed outputs even when
// the caller passes NULL for registers it does not want. With no model all four registers read as
// 0, which makes NeedsUnrolledStringIo find no hypervisor bit and return FALSE. The return value
// is the leaf asked for, not a register.
UINT32 EFIAPI AsmCpuidEx(UINT32 Index, UINT32 SubIndex, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx,
                         UINT32 *Edx) {
  UINT32 A = 0, B = 0, C = 0, D = 0;
  if (gHostMachineModel != NULL && gHostMachineModel->Cpuid != NULL) {
    gHostMachineModel->Cpuid(gHostMachineModel->Context, Index, SubIndex, &A, &B, &C, &D);
  }
  if (Eax != NULL) *Eax = A;
  if (Ebx != NULL) *Ebx = B;
  if (Ecx != NULL) *Ecx = C;
  if (Edx != NULL) *Edx = D;
  return Index;
}

// Sub-leaf 0 is passed explicitly, so a model that keys leaves by index and sub-index must hold
// these answers under sub-index 0.
UINT32 EFIAPI AsmCpuid(UINT32 Index, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  return AsmCpuidEx(Index, 0, Eax, Ebx, Ecx, Edx);
}

// An absent callback reads as 0, the same as a register with no bits set; a caller cannot tell the
// two apart.
UINT64 EFIAPI AsmReadMsr64(UINT32 Index) {
  if (gHostMachineModel == NULL || gHostMachineModel->ReadMsr == NULL) {
    return 0;
  }
  return gHostMachineModel->ReadMsr(gHostMachineModel->Context, Index);
}

UINT64 EFIAPI AsmWriteMsr64(UINT32 Index, UINT64 Value) {
  if (gHostMachineModel != NULL && gHostMachineModel->WriteMsr != NULL) {
    gHostMachineModel->WriteMsr(gHostMachineModel->Context, Index, Value);
  }
  return Value;
}

// Traps when nothing can handle the breakpoint, so it is not lost unnoticed. The trap does not
// return, which is why the call below needs no further NULL test.
VOID EFIAPI CpuBreakpoint(VOID) {
  if (gHostMachineModel == NULL || gHostMachineModel->Breakpoint == NULL) {
    __builtin_trap();
  }
  gHostMachineModel->Breakpoint(gHostMachineModel->Context);
}

// Does not loop by itself: it hands control to the model, and if that callback returns, so does
// this function. Without a callback the process traps rather than hanging.
VOID EFIAPI CpuDeadLoop(VOID) {
  if (gHostMachineModel == NULL || gHostMachineModel->DeadLoop == NULL) {
    __builtin_trap();
  }
  gHostMachineModel->DeadLoop(gHostMachineModel->Context);
}

VOID EFIAPI CpuPause(VOID) {}

}  // extern "C"

VOID PortStringInInstruction(UINT16 Port, UINT8 Width, UINTN Count, VOID *Buffer) {
  if (gHostMachineModel != NULL && gHostMachineModel->PortInString != NULL) {
    gHostMachineModel->PortInString(gHostMachineModel->Context, Port, Width, Count, Buffer);
    return;
  }
  // A bare machine: the port floats high.
  UINT8 *Bytes = (UINT8 *)Buffer;
  // Count is in elements, so the fill covers Count * Width bytes: 3 words give 6 bytes of 0xFF,
  // matching what ModelPortIn returns for single reads without a model.
  for (UINTN Index = 0; Index < Count * Width; Index++) {
    Bytes[Index] = 0xFF;
  }
}

VOID PortStringOutInstruction(UINT16 Port, UINT8 Width, UINTN Count, CONST VOID *Buffer) {
  if (gHostMachineModel != NULL && gHostMachineModel->PortOutString != NULL) {
    gHostMachineModel->PortOutString(gHostMachineModel->Context, Port, Width, Count, Buffer);
  }
}

// Device registers go to the model; other addresses are guest memory, mapped at their
// physical addresses in hosted runs.
extern "C" UINT32 EFIAPI MmioLoadInstruction32(UINTN Address) {
  // The callback's return value tells whether it claimed the address, and the data comes back
  // through Value. When it declines, Value is ignored and the address is dereferenced, so it must
  // then be mapped and readable in this process.
  UINT32 Value = 0;
  if (gHostMachineModel != NULL && gHostMachineModel->MmioRead != NULL &&
      gHostMachineModel->MmioRead(gHostMachineModel->Context, Address, 4, &Value)) {
    return Value;
  }
  return *(volatile UINT32 *)Address;
}

extern "C" VOID EFIAPI MmioStoreInstruction32(UINTN Address, UINT32 Value) {
  // Same claim rule as the load: a true result means the model consumed the write, and real memory
  // must then stay untouched. Only a declined or unhandled address is written directly.
  if (gHostMachineModel != NULL && gHostMachineModel->MmioWrite != NULL &&
      gHostMachineModel->MmioWrite(gHostMachineModel->Context, Address, 4, Value)) {
    return;
  }
  *(volatile UINT32 *)Address = Value;
}
