// Handlers for the 32 processor exception vectors of the pre-memory phase: installed in
// the current IDT honouring the vector hand-off table, they dump an unhandled exception
// with the registers and the faulting image to the first serial port and halt.
#pragma once

#include <Uefi.h>

// Vector hand-off table entries (PI); the table ends with an entry whose Attribute is
// EFI_VECTOR_HANDOFF_LAST_ENTRY.
#define EFI_VECTOR_HANDOFF_DO_NOT_HOOK 0x00000000u
#define EFI_VECTOR_HANDOFF_HOOK_BEFORE 0x00000001u
#define EFI_VECTOR_HANDOFF_HOOK_AFTER 0x00000002u
#define EFI_VECTOR_HANDOFF_LAST_ENTRY 0x80000000u

struct EFI_VECTOR_HANDOFF_INFO {
  UINT32 VectorNumber;
  UINT32 Attribute;
  EFI_GUID Owner;
};
static_assert(sizeof(EFI_VECTOR_HANDOFF_INFO) == 24);

#define CPU_EXCEPTION_NUM 32

struct EFI_FX_SAVE_STATE_X64 {
  UINT8 Bytes[512];
};

struct EFI_SYSTEM_CONTEXT_X64 {
  UINT64 ExceptionData;
  EFI_FX_SAVE_STATE_X64 FxSaveState;
  UINT64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  UINT64 Cr0, Cr1, Cr2, Cr3, Cr4, Cr8;
  UINT64 Rflags;
  UINT64 Ldtr, Tr;
  UINT64 Gdtr[2], Idtr[2];
  UINT64 Rip;
  UINT64 Gs, Fs, Es, Ds, Cs, Ss;
  UINT64 Rdi, Rsi, Rbp, Rsp, Rbx, Rdx, Rcx, Rax;
  UINT64 R8, R9, R10, R11, R12, R13, R14, R15;
};

// What the common entry builds on the stack: the context, then two fields the C handler
// sets for the common exit.
struct EXCEPTION_CONTEXT {
  EFI_SYSTEM_CONTEXT_X64 System;
  UINT64 ExceptionDataFlag;  // the previous handler expects an error code on the stack
  UINT64 OldIdtHandler;      // non-zero: the exit jumps to it
};

extern "C" {
EFI_STATUS EFIAPI ExceptionHandlersInstall(CONST EFI_VECTOR_HANDOFF_INFO *VectorInfo);
VOID EFIAPI ExceptionDispatch(UINTN ExceptionType, EXCEPTION_CONTEXT *Context);
VOID EFIAPI FaultImageDump(UINTN CurrentRip);
VOID EFIAPI SerialDumpPrint(CONST CHAR8 *Format, ...);
}
