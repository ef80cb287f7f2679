// The services pointer in the 8 bytes below the interrupt descriptor table's base.
#include <Library/AssertText.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/ProcessorLib.h>

namespace {

// Every call reads the IDT register afresh, so the slot follows the table once AsmWriteIdtr has
// loaded a new base.
CONST EFI_PEI_SERVICES ***PointerSlot(VOID) {
  IA32_DESCRIPTOR Idtr;
  AsmReadIdtr(&Idtr);
  return (CONST EFI_PEI_SERVICES ***)(Idtr.Base - sizeof(UINTN));
}

}  // namespace

extern "C" {

VOID EFIAPI StorePeiServicesPointer(CONST EFI_PEI_SERVICES **PeiServicesTablePointer) {
  *PointerSlot() = PeiServicesTablePointer;
}

CONST EFI_PEI_SERVICES **EFIAPI FetchPeiServicesPointer(VOID) {
  CONST EFI_PEI_SERVICES **PeiServices = *PointerSlot();
  ASSERT_TEXT(PeiServices != NULL, "PeiServices != ((void *) 0)");
  return PeiServices;
}

VOID EFIAPI RelocatePeiServicesPointer(VOID) {
  CONST EFI_PEI_SERVICES **PeiServices = FetchPeiServicesPointer();
  if (PeiServices == NULL) {
    return;
  }
  IA32_DESCRIPTOR Idtr;
  AsmReadIdtr(&Idtr);
  // Limit is the offset of the table's last byte, hence the + 1. A limit of 0x21F gives 544 table
  // bytes plus 8 for the slot, 552 in total, which rounds up to one page.
  UINTN Size = (UINTN)Idtr.Limit + 1 + sizeof(UINTN);
  EFI_PHYSICAL_ADDRESS Pages = 0;
  EFI_STATUS Status =
      (*PeiServices)->AllocatePages(PeiServices, EfiBootServicesCode, EFI_SIZE_TO_PAGES(Size), &Pages);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    return;
  }
  UINT8 *Table = (UINT8 *)(UINTN)Pages;
  // The slot must be filled before the new base is loaded, because PointerSlot looks below the new
  // table from then on.
  MemCopyUnchecked(Table, &PeiServices, sizeof(PeiServices));
  MemCopyUnchecked(Table + sizeof(UINTN), (CONST VOID *)Idtr.Base, (UINTN)Idtr.Limit + 1);
  Idtr.Base = (UINTN)(Table + sizeof(UINTN));
  AsmWriteIdtr(&Idtr);
}

}  // extern "C"
