// The CPU I/O and PCI configuration interfaces of the services table until a platform
// module installs real ones: every access is refused or reads 0.
#include <Ppi/CpuIo.h>
#include <Ppi/PciCfg2.h>

#include "PeiCore.h"

namespace {

// Fills both interfaces with stubs, so that a caller finds a function behind every pointer. Block
// and PCI accesses report EFI_NOT_AVAILABLE_YET; single reads and writes have no status to return,
// so they give 0 or drop the value. No stub touches hardware, the caller's buffer or core state.
EFI_STATUS EFIAPI NotAvailableIoMem(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *,
                                    EFI_PEI_CPU_IO_PPI_WIDTH, UINT64, UINTN, VOID *) {
  return EFI_NOT_AVAILABLE_YET;
}

template <typename T>
T EFIAPI ReadsZero(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64) {
  return 0;
}

template <typename T>
VOID EFIAPI WritesNothing(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64, T) {}

EFI_STATUS EFIAPI NotAvailablePciIo(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_PCI_CFG2_PPI *,
                                    EFI_PEI_PCI_CFG_PPI_WIDTH, UINT64, VOID *) {
  return EFI_NOT_AVAILABLE_YET;
}

EFI_STATUS EFIAPI NotAvailablePciModify(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_PCI_CFG2_PPI *,
                                        EFI_PEI_PCI_CFG_PPI_WIDTH, UINT64, VOID *, VOID *) {
  return EFI_NOT_AVAILABLE_YET;
}

}  // namespace

// The initialiser goes by position: memory and I/O block access, then I/O reads, I/O writes,
// memory reads and memory writes, each from 8 to 64 bits. A changed order could still compile
// where signatures agree.
EFI_PEI_CPU_IO_PPI gPeiDefaultCpuIoPpi = {
    {NotAvailableIoMem, NotAvailableIoMem},
    {NotAvailableIoMem, NotAvailableIoMem},
    ReadsZero<UINT8>,
    ReadsZero<UINT16>,
    ReadsZero<UINT32>,
    ReadsZero<UINT64>,
    WritesNothing<UINT8>,
    WritesNothing<UINT16>,
    WritesNothing<UINT32>,
    WritesNothing<UINT64>,
    ReadsZero<UINT8>,
    ReadsZero<UINT16>,
    ReadsZero<UINT32>,
    ReadsZero<UINT64>,
    WritesNothing<UINT8>,
    WritesNothing<UINT16>,
    WritesNothing<UINT32>,
    WritesNothing<UINT64>,
};

// The last value is the PCI segment number.
EFI_PEI_PCI_CFG2_PPI gPeiDefaultPciCfgPpi = {NotAvailablePciIo, NotAvailablePciIo, NotAvailablePciModify, 0};
