// Installing the handlers in the current IDT and finding their data again through it.
#include <Library/AssertText.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/ProcessorLib.h>

#include "ExceptionInternal.h"

namespace {

// A hand-off table has at most one entry per vector; a longer one has lost its end.
constexpr UINTN kMaxHandoffEntries = 256;

// Joins the three offset pieces into one address: OffsetLow gives bits 0-15, OffsetHigh bits 16-31
// and OffsetUpper bits 32-63. Each piece is widened before the shift so that no bits are lost.
UINTN GateOffset(CONST IA32_IDT_GATE_DESCRIPTOR *Gate) {
  return (UINTN)Gate->OffsetLow | (UINTN)Gate->OffsetHigh << 16 | (UINTN)Gate->OffsetUpper << 32;
}

// Splits Offset the way GateOffset joins it. Selector is left alone, so the caller has to write
// it.
VOID GateSet(IA32_IDT_GATE_DESCRIPTOR *Gate, UINTN Offset) {
  Gate->OffsetLow = (UINT16)Offset;
  Gate->OffsetHigh = (UINT16)(Offset >> 16);
  Gate->OffsetUpper = (UINT32)((UINT64)Offset >> 32);
  Gate->GateType = IDT_TYPE_INTERRUPT_GATE_64;
}

// The IDT limit is the offset of the last valid byte, hence the + 1: a limit of 0xFF gives 256 /
// 16 = 16 gates.
IA32_IDT_GATE_DESCRIPTOR *CurrentIdt(UINTN *EntryCount) {
  IA32_DESCRIPTOR Idtr;
  AsmReadIdtr(&Idtr);
  *EntryCount = ((UINTN)Idtr.Limit + 1) / sizeof(IA32_IDT_GATE_DESCRIPTOR);
  return (IA32_IDT_GATE_DESCRIPTOR *)Idtr.Base;
}

}  // namespace

// Takes the offset in entry 0 for the address of an EXCEPTION0_STUB_HEADER, which holds only once
// ExceptionHandlersInstall has redirected that gate.
EXCEPTION_HANDLER_DATA *ExceptionHandlerDataFromIdt(VOID) {
  UINTN Count = 0;
  IA32_IDT_GATE_DESCRIPTOR *Idt = CurrentIdt(&Count);
  if (Idt == NULL || Count == 0) return NULL;
  EXCEPTION0_STUB_HEADER *Header = (EXCEPTION0_STUB_HEADER *)GateOffset(&Idt[0]);
  return Header == NULL ? NULL : Header->ExceptionHandlerData;
}

extern "C" EFI_STATUS EFIAPI ExceptionHandlersInstall(CONST EFI_VECTOR_HANDOFF_INFO *VectorInfo) {
  RESERVED_VECTORS_DATA *ReservedVectors =
      (RESERVED_VECTORS_DATA *)PeiPoolAlloc(sizeof(RESERVED_VECTORS_DATA) * CPU_EXCEPTION_NUM);
  ASSERT_TEXT(ReservedVectors != NULL, "ReservedVectors != ((void *) 0)");
  EXCEPTION_HANDLER_DATA *Data = (EXCEPTION_HANDLER_DATA *)PeiPoolAlloc(sizeof(EXCEPTION_HANDLER_DATA));
  ASSERT_TEXT(Data != NULL, "ExceptionHandlerData != ((void *) 0)");
  if (ReservedVectors == NULL || Data == NULL) return EFI_OUT_OF_RESOURCES;
  // An Attribute left at 0xFFFFFFFF matches no named case in the switch below and takes the
  // default: the gate is replaced and no old handler is kept.
  MemFill(ReservedVectors, sizeof(RESERVED_VECTORS_DATA) * CPU_EXCEPTION_NUM, 0xFF);
  Data->ReservedVectors = ReservedVectors;
  Data->ExternalInterruptHandler = NULL;
  SpinLockInit(&Data->DisplayMessageSpinLock);

  // The table is checked in full before the IDT is touched, so a rejected one leaves the gates as
  // they were. Vectors from 32 up are skipped, and of two entries for one vector the later wins.
  if (VectorInfo != NULL) {
    UINTN Entry = 0;
    for (; Entry < kMaxHandoffEntries && VectorInfo[Entry].Attribute != EFI_VECTOR_HANDOFF_LAST_ENTRY;
         Entry++) {
      if (VectorInfo[Entry].Attribute > EFI_VECTOR_HANDOFF_HOOK_AFTER) return EFI_INVALID_PARAMETER;
      if (VectorInfo[Entry].VectorNumber < CPU_EXCEPTION_NUM) {
        ReservedVectors[VectorInfo[Entry].VectorNumber].Attribute = VectorInfo[Entry].Attribute;
      }
    }
    if (Entry == kMaxHandoffEntries) return EFI_INVALID_PARAMETER;
  }

  UINTN Count = 0;
  IA32_IDT_GATE_DESCRIPTOR *Idt = CurrentIdt(&Count);
  // There are records for 32 vectors only, so a 256-gate IDT is handled as 32 and a 16-gate one as
  // 16.
  Data->IdtEntryCount = Count < CPU_EXCEPTION_NUM ? Count : CPU_EXCEPTION_NUM;
  if (Data->IdtEntryCount == 0) return EFI_UNSUPPORTED;

  EXCEPTION_HANDLER_TEMPLATE_MAP Map;
  ExceptionTemplateMapGet(&Map);
  ASSERT_TEXT(Map.ExceptionStubHeaderSize <= 16, "TemplateMap.ExceptionStubHeaderSize <= 16");
  UINT16 CodeSegment = ExceptionCodeSegment();
  for (UINTN Vector = 0; Vector < Data->IdtEntryCount; Vector++) {
    RESERVED_VECTORS_DATA &Reserved = ReservedVectors[Vector];
    Idt[Vector].Selector = CodeSegment;
    switch (Reserved.Attribute) {
      case EFI_VECTOR_HANDOFF_DO_NOT_HOOK:
        continue;
      case EFI_VECTOR_HANDOFF_HOOK_AFTER:
        SpinLockInit(&Reserved.SpinLock);
        MemCopy(Reserved.HookAfterStubHeaderCode, (VOID *)Map.HookAfterStubHeaderStart,
                Map.ExceptionStubHeaderSize);
        ExceptionStubVectorSet(Reserved.HookAfterStubHeaderCode, (UINT8)Vector);
        [[fallthrough]];
      case EFI_VECTOR_HANDOFF_HOOK_BEFORE:
        // Has to be read before GateSet below overwrites the gate.
        Reserved.OldHandler = GateOffset(&Idt[Vector]);
        break;
      default:
        break;
    }
    // The stubs lie back to back: at 15 bytes each, vector 13 enters at ExceptionStart + 195.
    GateSet(&Idt[Vector], Map.ExceptionStart + Vector * Map.ExceptionStubHeaderSize);
  }

  // Pre-memory globals do not survive, so the data hangs off IDT entry 0: its handler
  // code is copied into a record that carries the data's address behind it.
  EXCEPTION0_STUB_HEADER *Header = (EXCEPTION0_STUB_HEADER *)PeiPoolAlloc(sizeof(EXCEPTION0_STUB_HEADER));
  ASSERT_TEXT(Header != NULL, "Exception0StubHeader != ((void *) 0)");
  if (Header == NULL) return EFI_OUT_OF_RESOURCES;
  // Runs after the loop, so a hooked vector 0 already points at its new stub here. That stub jumps
  // to an absolute address held in RAX, so its copy works wherever the record lies.
  UINTN Vector0 = GateOffset(&Idt[0]);
  if (Vector0 != 0) {
    MemCopy(Header->ExceptionStubHeader, (VOID *)Vector0, sizeof Header->ExceptionStubHeader);
  } else {
    MemClear(Header->ExceptionStubHeader, sizeof Header->ExceptionStubHeader);
  }
  Header->ExceptionHandlerData = Data;
  GateSet(&Idt[0], (UINTN)Header);
  return EFI_SUCCESS;
}
