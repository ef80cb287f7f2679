// Records of the exception handlers and the stub template they install.
#pragma once

#include <Library/CpuExceptionHandlerLib.h>
#include <Library/SynchronizationLib.h>

#pragma pack(push, 1)
struct IA32_IDT_GATE_DESCRIPTOR {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Reserved;
  UINT8 GateType;
  UINT16 OffsetHigh;
  UINT32 OffsetUpper;
  UINT32 Reserved2;
};
#pragma pack(pop)
static_assert(sizeof(IA32_IDT_GATE_DESCRIPTOR) == 16);

#define IDT_TYPE_INTERRUPT_GATE_64 0x8E

// One per vector 0..31, all bytes 0xFF when created.
struct RESERVED_VECTORS_DATA {
  UINT32 ApicId;     // the processor inside a hook-after sequence
  UINT32 Attribute;  // 0xFFFFFFFF when the hand-off table says nothing
  UINTN OldHandler;
  UINTN OldSs, OldRsp, OldFlags, OldCs, OldIp, ExceptionData;
  UINT8 HookAfterStubHeaderCode[16];
  SPIN_LOCK SpinLock;
};
static_assert(sizeof(RESERVED_VECTORS_DATA) == 88);

struct EXCEPTION_HANDLER_DATA {
  UINTN IdtEntryCount;
  SPIN_LOCK DisplayMessageSpinLock;
  RESERVED_VECTORS_DATA *ReservedVectors;
  VOID *ExternalInterruptHandler;  // none in this module
};
static_assert(sizeof(EXCEPTION_HANDLER_DATA) == 32);

// IDT entry 0 points at this record: a copy of vector 0's entry code, then the data.
struct EXCEPTION0_STUB_HEADER {
  UINT8 ExceptionStubHeader[16];
  EXCEPTION_HANDLER_DATA *ExceptionHandlerData;
};
static_assert(sizeof(EXCEPTION0_STUB_HEADER) == 24);

struct EXCEPTION_HANDLER_TEMPLATE_MAP {
  UINTN ExceptionStart;
  UINTN ExceptionStubHeaderSize;
  UINTN HookAfterStubHeaderStart;
};

// Vectors for which the processor pushes an error code (8, 10-14, 17, 21).
#define CPU_EXCEPTION_ERROR_CODE_MASK 0x00227D00u

// The template of entry stubs, written once with the common entry's address.
VOID ExceptionTemplateMapGet(EXCEPTION_HANDLER_TEMPLATE_MAP *Map);
// Writes a vector number into a copy of a stub.
VOID ExceptionStubVectorSet(UINT8 *Stub, UINT8 Vector);
// The handler data, found through IDT entry 0.
EXCEPTION_HANDLER_DATA *ExceptionHandlerDataFromIdt(VOID);
// The code segment selector the handlers run with.
UINT16 ExceptionCodeSegment(VOID);
// The name of a vector for the dump.
CONST CHAR8 *ExceptionName(UINTN Vector);
// How far below the faulting address the image dump searches for a header.
#define FAULT_IMAGE_SCAN_LIMIT (16u * 1024 * 1024)
