// The PCI configuration PPI of the pre-memory phase.
#pragma once

#include <Pi/PiPeiCis.h>

// Defines access to PCI configuration space through a table tied to one segment. Read and Write
// move a single element, as there is no count, and Modify combines a read and a write in one call.
// The segment is a field of the table, not a parameter, so a caller must choose the table whose
// Segment matches its device.
#define EFI_PEI_PCI_CFG2_PPI_GUID                    \
  {                                                  \
    0x057A449A, 0x1FDC, 0x4C06, {                    \
      0xBF, 0xC9, 0xF5, 0x3F, 0x6A, 0x99, 0xBB, 0x92 \
    }                                                \
  }
inline EFI_GUID gEfiPciCfg2PpiGuid = EFI_PEI_PCI_CFG2_PPI_GUID;

// The element size is 1 << Width bytes: EfiPeiPciCfgWidthUint32 is 2, giving 4.
enum EFI_PEI_PCI_CFG_PPI_WIDTH : UINT32 {
  EfiPeiPciCfgWidthUint8,
  EfiPeiPciCfgWidthUint16,
  EfiPeiPciCfgWidthUint32,
  EfiPeiPciCfgWidthUint64,
  EfiPeiPciCfgWidthMaximum
};

struct EFI_PEI_PCI_CFG2_PPI;
typedef EFI_STATUS(EFIAPI *EFI_PEI_PCI_CFG2_PPI_IO)(CONST EFI_PEI_SERVICES **PeiServices,
                                                    CONST EFI_PEI_PCI_CFG2_PPI *This,
                                                    EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address,
                                                    VOID *Buffer);
// Both masks are pointers to operands of the given width. With 0x0F in the register, setting 0x80
// and clearing 0x01 leaves 0x8E.
typedef EFI_STATUS(EFIAPI *EFI_PEI_PCI_CFG2_PPI_RW)(CONST EFI_PEI_SERVICES **PeiServices,
                                                    CONST EFI_PEI_PCI_CFG2_PPI *This,
                                                    EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address,
                                                    VOID *SetBits, VOID *ClearBits);

struct EFI_PEI_PCI_CFG2_PPI {
  EFI_PEI_PCI_CFG2_PPI_IO Read;
  EFI_PEI_PCI_CFG2_PPI_IO Write;
  EFI_PEI_PCI_CFG2_PPI_RW Modify;
  UINT16 Segment;
};
static_assert(sizeof(EFI_PEI_PCI_CFG2_PPI) == 32);
static_assert(OFFSET_OF(EFI_PEI_PCI_CFG2_PPI, Segment) == 24);
