// The seam between firmware code built in the host flavour and the machine it runs on.
//
// In the efi flavour the hardware layer executes real instructions. In the host flavour
// each of them calls the model installed here: the host platform installs its machine
// model in every image it loads, and unit tests install a recording model. The model is
// ordinary host code and uses the host's calling convention.
#pragma once

#include <Base.h>

struct HOST_MACHINE_MODEL {
  VOID *Context;
  // Width is 1, 2 or 4 bytes.
  UINT32 (*PortIn)(VOID *Context, UINT16 Port, UINT8 Width);
  VOID (*PortOut)(VOID *Context, UINT16 Port, UINT8 Width, UINT32 Value);
  // One call stands for one repeated string instruction moving Count elements.
  VOID (*PortInString)(VOID *Context, UINT16 Port, UINT8 Width, UINTN Count, VOID *Buffer);
  VOID (*PortOutString)(VOID *Context, UINT16 Port, UINT8 Width, UINTN Count, CONST VOID *Buffer);
  VOID (*Cpuid)
  (VOID *Context, UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
  UINT64 (*ReadMsr)(VOID *Context, UINT32 Index);
  VOID (*WriteMsr)(VOID *Context, UINT32 Index, UINT64 Value);
  // The image executed a breakpoint instruction, or entered its endless stop loop.
  // Returning resumes it, as a debugger would.
  VOID (*Breakpoint)(VOID *Context);
  VOID (*DeadLoop)(VOID *Context);
  // An assertion report with its full text, before the stop above.
  VOID (*AssertionReported)(VOID *Context, CONST CHAR8 *Text);

  // Processor state that pre-memory code reads and loads, kept per virtual processor
  // (the one running the calling thread). A null member is a bare processor: reads
  // give zero, loads are dropped.
  // Descriptor-table registers: Which is HOST_DESCRIPTOR_IDTR or HOST_DESCRIPTOR_GDTR.
  VOID (*ReadDescriptorTable)(VOID *Context, UINT8 Which, UINT16 *Limit, UINT64 *Base);
  VOID (*LoadDescriptorTable)(VOID *Context, UINT8 Which, UINT16 Limit, UINT64 Base);
  UINT16 (*ReadTaskRegister)(VOID *Context);
  VOID (*LoadTaskRegister)(VOID *Context, UINT16 Selector);
  // Number is 0, 2, 3 or 4.
  UINT64 (*ReadControlRegister)(VOID *Context, UINT8 Number);
  VOID (*WriteControlRegister)(VOID *Context, UINT8 Number, UINT64 Value);
  BOOLEAN (*ReadInterruptFlag)(VOID *Context);
  VOID (*WriteInterruptFlag)(VOID *Context, BOOLEAN Enabled);
  // HLT: the processor waits for the next interrupt (the model decides what that is).
  VOID (*Halt)(VOID *Context);
  // WBINVD: caches written back and invalidated.
  VOID (*WriteBackInvalidate)(VOID *Context);

  // Memory-mapped device registers (the local APIC). The model answers TRUE for an
  // address that belongs to one of its devices; any other address is ordinary guest
  // memory, reached directly. Width is 4 bytes. A null member has no devices.
  BOOLEAN (*MmioRead)(VOID *Context, UINT64 Address, UINT8 Width, UINT32 *Value);
  BOOLEAN (*MmioWrite)(VOID *Context, UINT64 Address, UINT8 Width, UINT32 Value);

  // Processors as host threads: a thread carries its own stack, so where the real
  // processors of a role exchange trade stacks, the hosted threads trade processors.
  // ProcessorNumber gives the calling thread's processor; after ProcessorTakeOver the
  // calling thread runs processor Number. Null members: one processor, never exchanged.
  UINT32 (*ProcessorNumber)(VOID *Context);
  VOID (*ProcessorTakeOver)(VOID *Context, UINT32 Number);
};

#define HOST_DESCRIPTOR_IDTR 0
#define HOST_DESCRIPTOR_GDTR 1

#if defined(ZORN_FLAVOUR_HOST)
// The model of this image. Null means a bare machine: ports read all ones, writes are
// dropped, CPUID and MSRs read zero, and a stop traps.
extern "C" __attribute__((visibility("default"))) HOST_MACHINE_MODEL *gHostMachineModel;
#endif
