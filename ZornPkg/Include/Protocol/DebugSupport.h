// Debug support protocol (only what is read from it here: the instruction set and
// the member table's order).
#pragma once

#include <Base.h>

// Declares the interface a debugger uses to hook a processor: it reads the instruction set, asks
// for the highest processor index, then registers callbacks for a chosen processor. After changing
// code in memory it invalidates the instruction cache for that range, since the processor could
// otherwise run the old bytes.
#define EFI_DEBUG_SUPPORT_PROTOCOL_GUID              \
  {                                                  \
    0x2755590C, 0x6F3C, 0x42FA, {                    \
      0x9E, 0xA4, 0xA3, 0xBA, 0x54, 0x3C, 0xDA, 0x25 \
    }                                                \
  }

// The values equal the machine types in PE image headers, so the two can be compared directly.
enum EFI_INSTRUCTION_SET_ARCHITECTURE : UINT32 {
  IsaIa32 = 0x014C,
  IsaX64 = 0x8664,
  IsaIpf = 0x0200,
  IsaEbc = 0x0EBC,
  IsaArm = 0x01C2,
  IsaAArch64 = 0xAA64,
};

struct EFI_DEBUG_SUPPORT_PROTOCOL;
// The layout behind SystemContext depends on Isa, so a callback must know the architecture before
// casting it.
typedef VOID(EFIAPI *EFI_PERIODIC_CALLBACK)(VOID *SystemContext);
typedef VOID(EFIAPI *EFI_EXCEPTION_CALLBACK)(INTN ExceptionType, VOID *SystemContext);
// Returns the highest index, not a count: 3 means that processors 0 to 3 exist.
typedef EFI_STATUS(EFIAPI *EFI_GET_MAXIMUM_PROCESSOR_INDEX)(EFI_DEBUG_SUPPORT_PROTOCOL *This,
                                                            UINTN *MaxProcessorIndex);
// A NULL callback removes the one registered earlier.
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PERIODIC_CALLBACK)(EFI_DEBUG_SUPPORT_PROTOCOL *This,
                                                           UINTN ProcessorIndex,
                                                           EFI_PERIODIC_CALLBACK PeriodicCallback);
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_EXCEPTION_CALLBACK)(EFI_DEBUG_SUPPORT_PROTOCOL *This,
                                                            UINTN ProcessorIndex,
                                                            EFI_EXCEPTION_CALLBACK ExceptionCallback,
                                                            INTN ExceptionType);
typedef EFI_STATUS(EFIAPI *EFI_INVALIDATE_INSTRUCTION_CACHE)(EFI_DEBUG_SUPPORT_PROTOCOL *This,
                                                             UINTN ProcessorIndex, VOID *Start,
                                                             UINT64 Length);

struct EFI_DEBUG_SUPPORT_PROTOCOL {
  // Four bytes wide; padding then places the first function pointer at offset 8.
  EFI_INSTRUCTION_SET_ARCHITECTURE Isa;
  EFI_GET_MAXIMUM_PROCESSOR_INDEX GetMaximumProcessorIndex;
  EFI_REGISTER_PERIODIC_CALLBACK RegisterPeriodicCallback;
  EFI_REGISTER_EXCEPTION_CALLBACK RegisterExceptionCallback;
  EFI_INVALIDATE_INSTRUCTION_CACHE InvalidateInstructionCache;
};

inline EFI_GUID gEfiDebugSupportProtocolGuid = EFI_DEBUG_SUPPORT_PROTOCOL_GUID;
