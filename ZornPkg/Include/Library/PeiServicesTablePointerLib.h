// Where a pre-memory image finds the services table: the core stores the address of its
// services pointer in the 8 bytes just below the base of the interrupt descriptor table.
#pragma once

#include <PiPei.h>

extern "C" {
// Reads the IDT register and writes the pointer below its base.
VOID EFIAPI StorePeiServicesPointer(CONST EFI_PEI_SERVICES **PeiServicesTablePointer);
// The stored pointer; NULL is an assertion.
CONST EFI_PEI_SERVICES **EFIAPI FetchPeiServicesPointer(VOID);
// Moves the pointer and the IDT into boot-services-code pages and loads the IDT register
// with the new table (used once, when the core leaves temporary RAM on its own).
VOID EFIAPI RelocatePeiServicesPointer(VOID);
}
