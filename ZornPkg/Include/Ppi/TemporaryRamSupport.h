// Temporary RAM: the migration PPI that moves it into permanent memory, and the PPI that disables it
// afterwards.
#pragma once

#include <Pi/PiPeiCis.h>

// Declares the two steps that end the use of temporary RAM, each as its own PPI with one function.
// Migration comes first and copies the contents to permanent memory; the done call follows and
// shuts the temporary RAM off. Reversing them would lose the data before it is copied.
#define EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI_GUID       \
  {                                                  \
    0xDBE23AA9, 0xA345, 0x4B97, {                    \
      0x85, 0xB6, 0xB2, 0x26, 0xF1, 0x61, 0x73, 0x89 \
    }                                                \
  }
inline EFI_GUID gEfiTemporaryRamSupportPpiGuid = EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI_GUID;
#define EFI_PEI_TEMPORARY_RAM_DONE_PPI_GUID          \
  {                                                  \
    0xCEAB683C, 0xEC56, 0x4A2D, {                    \
      0xA9, 0x06, 0x40, 0x53, 0xFA, 0x4E, 0x9C, 0x16 \
    }                                                \
  }
inline EFI_GUID gEfiTemporaryRamDonePpiGuid = EFI_PEI_TEMPORARY_RAM_DONE_PPI_GUID;

// CopySize is in bytes, and both bases are physical addresses of 64 bits whatever the pointer
// size.
typedef EFI_STATUS(EFIAPI *TEMPORARY_RAM_MIGRATION)(CONST EFI_PEI_SERVICES **PeiServices,
                                                    EFI_PHYSICAL_ADDRESS TemporaryMemoryBase,
                                                    EFI_PHYSICAL_ADDRESS PermanentMemoryBase, UINTN CopySize);
struct EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI {
  TEMPORARY_RAM_MIGRATION TemporaryRamMigration;
};
static_assert(sizeof(EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI) == 8);

// No range is passed, so the provider itself has to know which memory to turn off.
typedef EFI_STATUS(EFIAPI *EFI_PEI_TEMPORARY_RAM_DONE)(VOID);
struct EFI_PEI_TEMPORARY_RAM_DONE_PPI {
  EFI_PEI_TEMPORARY_RAM_DONE TemporaryRamDone;
};
static_assert(sizeof(EFI_PEI_TEMPORARY_RAM_DONE_PPI) == 8);
