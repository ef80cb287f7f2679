// The processor state of the host flavour: every read and load calls the machine model.
#include <Library/HostMachineSeam.h>
#include <Library/ProcessorLib.h>

namespace {

// Both fields of the caller's descriptor are overwritten even with no callback, when they become
// 0. The model fills locals rather than the structure, so it needs no knowledge of the
// descriptor's layout.
VOID ReadTable(UINT8 Which, IA32_DESCRIPTOR *Descriptor) {
  UINT16 Limit = 0;
  UINT64 Base = 0;
  if (gHostMachineModel != NULL && gHostMachineModel->ReadDescriptorTable != NULL) {
    gHostMachineModel->ReadDescriptorTable(gHostMachineModel->Context, Which, &Limit, &Base);
  }
  Descriptor->Limit = Limit;
  Descriptor->Base = Base;
}

// Limit and base are passed by value, so the model does not see the caller's descriptor itself.
// Without a callback the load is dropped, and a later read gives 0 rather than the loaded values.
VOID LoadTable(UINT8 Which, CONST IA32_DESCRIPTOR *Descriptor) {
  if (gHostMachineModel != NULL && gHostMachineModel->LoadDescriptorTable != NULL) {
    gHostMachineModel->LoadDescriptorTable(gHostMachineModel->Context, Which, Descriptor->Limit,
                                           Descriptor->Base);
  }
}

// A missing callback reads as 0, so read-modify-write code such as CacheDisable then starts from
// an empty register instead of failing.
UINTN ReadCr(UINT8 Number) {
  if (gHostMachineModel == NULL || gHostMachineModel->ReadControlRegister == NULL) {
    return 0;
  }
  return gHostMachineModel->ReadControlRegister(gHostMachineModel->Context, Number);
}

// Returns the value passed in, whether or not a model stored it; read the register back to see
// what the model holds.
UINTN WriteCr(UINT8 Number, UINTN Value) {
  if (gHostMachineModel != NULL && gHostMachineModel->WriteControlRegister != NULL) {
    gHostMachineModel->WriteControlRegister(gHostMachineModel->Context, Number, Value);
  }
  return Value;
}

// The single path by which both EnableInterrupts and DisableInterrupts change the flag, so a model
// needs just one callback to follow every change.
VOID WriteInterruptFlag(BOOLEAN Enabled) {
  if (gHostMachineModel != NULL && gHostMachineModel->WriteInterruptFlag != NULL) {
    gHostMachineModel->WriteInterruptFlag(gHostMachineModel->Context, Enabled);
  }
}

}  // namespace

extern "C" {

VOID EFIAPI AsmReadIdtr(IA32_DESCRIPTOR *Idtr) {
  ReadTable(HOST_DESCRIPTOR_IDTR, Idtr);
}
VOID EFIAPI AsmWriteIdtr(CONST IA32_DESCRIPTOR *Idtr) {
  LoadTable(HOST_DESCRIPTOR_IDTR, Idtr);
}
VOID EFIAPI AsmReadGdtr(IA32_DESCRIPTOR *Gdtr) {
  ReadTable(HOST_DESCRIPTOR_GDTR, Gdtr);
}
VOID EFIAPI AsmWriteGdtr(CONST IA32_DESCRIPTOR *Gdtr) {
  LoadTable(HOST_DESCRIPTOR_GDTR, Gdtr);
}

// Selector 0, the null selector, stands for no task register when the model cannot answer.
UINT16 EFIAPI AsmReadTr(VOID) {
  if (gHostMachineModel == NULL || gHostMachineModel->ReadTaskRegister == NULL) {
    return 0;
  }
  return gHostMachineModel->ReadTaskRegister(gHostMachineModel->Context);
}

VOID EFIAPI AsmWriteTr(UINT16 Selector) {
  if (gHostMachineModel != NULL && gHostMachineModel->LoadTaskRegister != NULL) {
    gHostMachineModel->LoadTaskRegister(gHostMachineModel->Context, Selector);
  }
}

UINTN EFIAPI AsmReadCr0(VOID) {
  return ReadCr(0);
}
UINTN EFIAPI AsmReadCr2(VOID) {
  return ReadCr(2);
}
UINTN EFIAPI AsmReadCr3(VOID) {
  return ReadCr(3);
}
UINTN EFIAPI AsmReadCr4(VOID) {
  return ReadCr(4);
}
UINTN EFIAPI AsmWriteCr0(UINTN Value) {
  return WriteCr(0, Value);
}
UINTN EFIAPI AsmWriteCr2(UINTN Value) {
  return WriteCr(2, Value);
}
UINTN EFIAPI AsmWriteCr3(UINTN Value) {
  return WriteCr(3, Value);
}
UINTN EFIAPI AsmWriteCr4(UINTN Value) {
  return WriteCr(4, Value);
}

VOID EFIAPI EnableInterrupts(VOID) {
  WriteInterruptFlag(TRUE);
}
VOID EFIAPI DisableInterrupts(VOID) {
  WriteInterruptFlag(FALSE);
}

// Reports interrupts as off when there is no callback. Save-and-restore code then ends by asking
// for them to stay off.
BOOLEAN EFIAPI GetInterruptState(VOID) {
  if (gHostMachineModel == NULL || gHostMachineModel->ReadInterruptFlag == NULL) {
    return FALSE;
  }
  return gHostMachineModel->ReadInterruptFlag(gHostMachineModel->Context);
}

// Without a callback this returns at once, so a caller that waits in a loop around it would spin
// instead of sleeping.
VOID EFIAPI CpuSleep(VOID) {
  if (gHostMachineModel != NULL && gHostMachineModel->Halt != NULL) {
    gHostMachineModel->Halt(gHostMachineModel->Context);
  }
}

// The callback is the only effect: the host's own caches are not touched, so a model can count or
// order flushes but nothing is really written back.
VOID EFIAPI AsmWbinvd(VOID) {
  if (gHostMachineModel != NULL && gHostMachineModel->WriteBackInvalidate != NULL) {
    gHostMachineModel->WriteBackInvalidate(gHostMachineModel->Context);
  }
}

}  // extern "C"
