// Moving runs of bytes, words and double words through one I/O port.
//
// String port instructions cannot be used on a guest whose memory is encrypted while
// its register state is not: the hypervisor would have to read guest memory to emulate
// them. There every element goes through its own IN or OUT.
#include <Library/IoLib.h>

#include "CpuInstructions.h"

namespace {

constexpr UINT32 kCpuidHypervisorPresent = BIT31;  // leaf 1, ECX
constexpr UINT32 kSevMemoryEncryption = BIT1;      // leaf 0x8000001F, EAX
constexpr UINT64 kSevStatusMask = 0x3;             // MSR 0xC0010131 bits 1:0
constexpr UINT64 kSevOnEsOff = 0x1;

VOID UnrolledRead(UINTN Port, UINT8 Width, UINTN Count, VOID *Buffer) {
  UINT8 *Cursor = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Count; Index++, Cursor += Width) {
    switch (Width) {
      case 1:
        *Cursor = IoRead8(Port);
        break;
      case 2:
        *(UINT16 *)(VOID *)Cursor = IoRead16(Port);
        break;
      default:
        *(UINT32 *)(VOID *)Cursor = IoRead32(Port);
        break;
    }
  }
}

VOID UnrolledWrite(UINTN Port, UINT8 Width, UINTN Count, CONST VOID *Buffer) {
  CONST UINT8 *Cursor = (CONST UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Count; Index++, Cursor += Width) {
    switch (Width) {
      case 1:
        IoWrite8(Port, *Cursor);
        break;
      case 2:
        IoWrite16(Port, *(CONST UINT16 *)(CONST VOID *)Cursor);
        break;
      default:
        IoWrite32(Port, *(CONST UINT32 *)(CONST VOID *)Cursor);
        break;
    }
  }
}

VOID PortRead(UINTN Port, UINT8 Width, UINTN Count, VOID *Buffer) {
  if (Count == 0) {
    return;
  }
  if (NeedsUnrolledStringIo()) {
    UnrolledRead(Port, Width, Count, Buffer);
  } else {
    PortStringInInstruction((UINT16)Port, Width, Count, Buffer);
  }
}

VOID PortWrite(UINTN Port, UINT8 Width, UINTN Count, CONST VOID *Buffer) {
  if (Count == 0) {
    return;
  }
  if (NeedsUnrolledStringIo()) {
    UnrolledWrite(Port, Width, Count, Buffer);
  } else {
    PortStringOutInstruction((UINT16)Port, Width, Count, Buffer);
  }
}

}  // namespace

extern "C" {

BOOLEAN EFIAPI NeedsUnrolledStringIo(VOID) {
  UINT32 Eax = 0, Ecx = 0;
  AsmCpuid(CPUID_VERSION_INFO, NULL, NULL, &Ecx, NULL);
  if ((Ecx & kCpuidHypervisorPresent) == 0) {
    return FALSE;
  }
  AsmCpuid(CPUID_EXTENDED_FUNCTION, &Eax, NULL, NULL, NULL);
  if (Eax < CPUID_MEMORY_ENCRYPTION_INFO) {
    return FALSE;
  }
  AsmCpuid(CPUID_MEMORY_ENCRYPTION_INFO, &Eax, NULL, NULL, NULL);
  if ((Eax & kSevMemoryEncryption) == 0) {
    return FALSE;
  }
  return (AsmReadMsr64(MSR_SEV_STATUS) & kSevStatusMask) == kSevOnEsOff;
}

VOID EFIAPI PortReadByteString(UINTN Port, UINTN Count, VOID *Buffer) { PortRead(Port, 1, Count, Buffer); }
VOID EFIAPI PortReadWordString(UINTN Port, UINTN Count, VOID *Buffer) { PortRead(Port, 2, Count, Buffer); }
VOID EFIAPI PortReadDwordString(UINTN Port, UINTN Count, VOID *Buffer) { PortRead(Port, 4, Count, Buffer); }

VOID EFIAPI PortWriteByteString(UINTN Port, UINTN Count, CONST VOID *Buffer) {
  PortWrite(Port, 1, Count, Buffer);
}
VOID EFIAPI PortWriteWordString(UINTN Port, UINTN Count, CONST VOID *Buffer) {
  PortWrite(Port, 2, Count, Buffer);
}
VOID EFIAPI PortWriteDwordString(UINTN Port, UINTN Count, CONST VOID *Buffer) {
  PortWrite(Port, 4, Count, Buffer);
}

}  // extern "C"
