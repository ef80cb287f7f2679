// Thin wrappers over the pre-memory services table, which each fetches from below the
// interrupt descriptor table.
#pragma once

#include <PiPei.h>

extern "C" {
EFI_STATUS EFIAPI PpiInstall(CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
EFI_STATUS EFIAPI PpiReinstall(CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi, CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
EFI_STATUS EFIAPI PpiLocate(CONST EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                            VOID **Ppi);
EFI_STATUS EFIAPI PpiNotify(CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
EFI_STATUS EFIAPI PagesAllocateTyped(EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
// Pool from the core's HOB list; NULL on error.
VOID *EFIAPI PeiPoolAlloc(UINTN Size);
// The core's AllocatePool as it answers.
EFI_STATUS EFIAPI PoolAllocateRaw(UINTN Size, VOID **Buffer);
// Pages of boot-services data; NULL for 0 pages or when the core refuses.
VOID *EFIAPI PagesAllocate(UINTN Pages);
// The data of the first RAW section of the file.
EFI_STATUS EFIAPI PeiFindRawSection(EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData);

// Announces a firmware volume: installs a firmware-volume-info PPI (the first form when
// InfoForm1 is TRUE, else the second with AuthenticationStatus) whose record, name
// copies and descriptor come from pool. FvFormat NULL means the FFS2 format, which the
// volume's header must then name. Every failure is an assertion.
VOID EFIAPI FvInfoPpiInstall(BOOLEAN InfoForm1, CONST EFI_GUID *FvFormat, VOID *FvInfo, UINT32 FvInfoSize,
                             CONST EFI_GUID *ParentFvName, CONST EFI_GUID *ParentFileName,
                             UINT32 AuthenticationStatus);
}
