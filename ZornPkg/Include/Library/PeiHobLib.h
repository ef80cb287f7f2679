// Walking and building the HOB list of the pre-memory phase through the core's services.
#pragma once

#include <PiPei.h>

extern "C" {
// The core's HOB list (the hand-off HOB); an error or NULL is an assertion.
VOID *EFIAPI PeiHobListGet(VOID);
// The first HOB of Type at or after HobStart; NULL at the end HOB. A HOB whose length is
// not a whole number of 8-byte units (0 among them) ends the walk as the end HOB does.
VOID *EFIAPI FindNextHobOfType(UINT16 Type, CONST VOID *HobStart);
VOID *EFIAPI FindFirstHobOfType(UINT16 Type);
// The first GUID-extension HOB at or after HobStart named Guid.
VOID *EFIAPI FindNextGuidHob(CONST EFI_GUID *Guid, CONST VOID *HobStart);
// The first configuration-database HOB at or after HobStart (NULL start is an assertion).
VOID *EFIAPI FindNextPcdDatabaseHob(CONST VOID *HobStart);
// A new HOB from the core's CreateHob; NULL (and an assertion) when it fails.
VOID *EFIAPI HobCreate(UINT16 Type, UINT16 Length);

// A memory-allocation HOB {Base, Length, Type}: a given-up HOB of length 0x30 is taken
// back first; only a new one needs Base and Length to be page multiples. NULL when no
// HOB could be had.
EFI_HOB_MEMORY_ALLOCATION *EFIAPI MemoryAllocationHobBuild(EFI_PHYSICAL_ADDRESS Base, UINT64 Length,
                                                           EFI_MEMORY_TYPE Type);
// The memory-allocation HOB of the phase's stack in permanent memory.
VOID EFIAPI StackHobBuild(EFI_PHYSICAL_ADDRESS Base, UINT64 Length);
// Firmware-volume HOBs of the three forms; each checks the volume's alignment first.
VOID EFIAPI FvHobBuild(EFI_PHYSICAL_ADDRESS Base, UINT64 Length);
VOID EFIAPI Fv2HobBuild(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, CONST EFI_GUID *FvName,
                        CONST EFI_GUID *FileName);
VOID EFIAPI Fv3HobBuild(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT32 AuthenticationStatus,
                        BOOLEAN ExtractedFv, CONST EFI_GUID *FvName, CONST EFI_GUID *FileName);
// TRUE when the volume lies at a multiple of its required alignment (or asks for none).
BOOLEAN EFIAPI FvAlignmentOk(CONST EFI_FIRMWARE_VOLUME_HEADER *Volume);
// A GUID-extension HOB named Guid holding a copy of Data (zeroes when Data is NULL, for a
// caller that builds the data in place); returns its data, or NULL when no HOB could be
// had. Data longer than 0xFFF8 - 24 bytes is an assertion.
VOID *EFIAPI GuidHobBuild(CONST EFI_GUID *Guid, CONST VOID *Data, UINTN DataLength);
// A resource-descriptor HOB with a zero owner.
VOID EFIAPI ResourceHobBuild(EFI_RESOURCE_TYPE ResourceType, EFI_RESOURCE_ATTRIBUTE_TYPE Attributes,
                             EFI_PHYSICAL_ADDRESS PhysicalStart, UINT64 NumberOfBytes);
}
