// The default-capable CPU I/O PPI: memory and port access for pre-memory modules.
#pragma once

#include <Pi/PiPeiCis.h>

// Gives pre-memory modules access to memory and I/O ports through one table of function pointers,
// published under a GUID. Mem and Io move Count elements between an address and a buffer and
// return a status; the other accessors carry one value as a parameter or return value. The
// functions take the services table and the PPI itself, so an implementation can work from This.
// Callers reach a function by its offset, which makes the slot order a binary contract that the
// assertions at the end help to pin.
#define EFI_PEI_CPU_IO_PPI_INSTALLED_GUID            \
  {                                                  \
    0xE6AF1F7B, 0xFC3F, 0x46DA, {                    \
      0xA8, 0x28, 0xA3, 0xB4, 0x57, 0xA4, 0x42, 0x82 \
    }                                                \
  }
inline EFI_GUID gEfiPeiCpuIoPpiInstalledGuid = EFI_PEI_CPU_IO_PPI_INSTALLED_GUID;

// The values run in three groups of four, so the low two bits give the element size and the next
// two the mode. EfiPeiCpuIoWidthFillUint16 is 9: 9 & 3 = 1 means 1 << 1 = 2 bytes, and 9 >> 2 = 2
// means fill. FIFO widths hold the address still while the buffer advances; fill widths hold the
// buffer still while the address advances. An entry added in the middle would break this
// arithmetic.
enum EFI_PEI_CPU_IO_PPI_WIDTH : UINT32 {
  EfiPeiCpuIoWidthUint8,
  EfiPeiCpuIoWidthUint16,
  EfiPeiCpuIoWidthUint32,
  EfiPeiCpuIoWidthUint64,
  EfiPeiCpuIoWidthFifoUint8,
  EfiPeiCpuIoWidthFifoUint16,
  EfiPeiCpuIoWidthFifoUint32,
  EfiPeiCpuIoWidthFifoUint64,
  EfiPeiCpuIoWidthFillUint8,
  EfiPeiCpuIoWidthFillUint16,
  EfiPeiCpuIoWidthFillUint32,
  EfiPeiCpuIoWidthFillUint64,
  // Equals 12, the number of widths above it: a bound for range checks, not a width to pass.
  EfiPeiCpuIoWidthMaximum
};

struct EFI_PEI_CPU_IO_PPI;
// Count is in elements of Width, not bytes: 4 elements of EfiPeiCpuIoWidthUint16 move 8 bytes. One
// type serves reads and writes, so Buffer is not const even where it is the source.
typedef EFI_STATUS(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_MEM)(CONST EFI_PEI_SERVICES **PeiServices,
                                                      CONST EFI_PEI_CPU_IO_PPI *This,
                                                      EFI_PEI_CPU_IO_PPI_WIDTH Width, UINT64 Address,
                                                      UINTN Count, VOID *Buffer);
// No status comes back from the single-value accessors, so a caller has no separate sign of a
// failed access.
typedef UINT8(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_READ8)(CONST EFI_PEI_SERVICES **PeiServices,
                                                   CONST EFI_PEI_CPU_IO_PPI *This, UINT64 Address);
typedef UINT16(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_READ16)(CONST EFI_PEI_SERVICES **PeiServices,
                                                     CONST EFI_PEI_CPU_IO_PPI *This, UINT64 Address);
typedef UINT32(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_READ32)(CONST EFI_PEI_SERVICES **PeiServices,
                                                     CONST EFI_PEI_CPU_IO_PPI *This, UINT64 Address);
typedef UINT64(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_READ64)(CONST EFI_PEI_SERVICES **PeiServices,
                                                     CONST EFI_PEI_CPU_IO_PPI *This, UINT64 Address);
typedef VOID(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_WRITE8)(CONST EFI_PEI_SERVICES **PeiServices,
                                                   CONST EFI_PEI_CPU_IO_PPI *This, UINT64 Address,
                                                   UINT8 Data);
typedef VOID(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_WRITE16)(CONST EFI_PEI_SERVICES **PeiServices,
                                                    CONST EFI_PEI_CPU_IO_PPI *This, UINT64 Address,
                                                    UINT16 Data);
typedef VOID(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_WRITE32)(CONST EFI_PEI_SERVICES **PeiServices,
                                                    CONST EFI_PEI_CPU_IO_PPI *This, UINT64 Address,
                                                    UINT32 Data);
typedef VOID(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_WRITE64)(CONST EFI_PEI_SERVICES **PeiServices,
                                                    CONST EFI_PEI_CPU_IO_PPI *This, UINT64 Address,
                                                    UINT64 Data);
// The memory accessors have the same shapes as the port ones.
typedef EFI_PEI_CPU_IO_PPI_IO_READ8 EFI_PEI_CPU_IO_PPI_MEM_READ8;
// An alias is not a new type: the compiler accepts a port function in a memory slot, so check
// initializers against the member order.
typedef EFI_PEI_CPU_IO_PPI_IO_READ16 EFI_PEI_CPU_IO_PPI_MEM_READ16;
typedef EFI_PEI_CPU_IO_PPI_IO_READ32 EFI_PEI_CPU_IO_PPI_MEM_READ32;
typedef EFI_PEI_CPU_IO_PPI_IO_READ64 EFI_PEI_CPU_IO_PPI_MEM_READ64;
typedef EFI_PEI_CPU_IO_PPI_IO_WRITE8 EFI_PEI_CPU_IO_PPI_MEM_WRITE8;
typedef EFI_PEI_CPU_IO_PPI_IO_WRITE16 EFI_PEI_CPU_IO_PPI_MEM_WRITE16;
typedef EFI_PEI_CPU_IO_PPI_IO_WRITE32 EFI_PEI_CPU_IO_PPI_MEM_WRITE32;
typedef EFI_PEI_CPU_IO_PPI_IO_WRITE64 EFI_PEI_CPU_IO_PPI_MEM_WRITE64;

struct EFI_PEI_CPU_IO_PPI_ACCESS {
  EFI_PEI_CPU_IO_PPI_IO_MEM Read;
  EFI_PEI_CPU_IO_PPI_IO_MEM Write;
};

struct EFI_PEI_CPU_IO_PPI {
  EFI_PEI_CPU_IO_PPI_ACCESS Mem;
  EFI_PEI_CPU_IO_PPI_ACCESS Io;
  EFI_PEI_CPU_IO_PPI_IO_READ8 IoRead8;
  EFI_PEI_CPU_IO_PPI_IO_READ16 IoRead16;
  EFI_PEI_CPU_IO_PPI_IO_READ32 IoRead32;
  EFI_PEI_CPU_IO_PPI_IO_READ64 IoRead64;
  EFI_PEI_CPU_IO_PPI_IO_WRITE8 IoWrite8;
  EFI_PEI_CPU_IO_PPI_IO_WRITE16 IoWrite16;
  EFI_PEI_CPU_IO_PPI_IO_WRITE32 IoWrite32;
  EFI_PEI_CPU_IO_PPI_IO_WRITE64 IoWrite64;
  EFI_PEI_CPU_IO_PPI_MEM_READ8 MemRead8;
  EFI_PEI_CPU_IO_PPI_MEM_READ16 MemRead16;
  EFI_PEI_CPU_IO_PPI_MEM_READ32 MemRead32;
  EFI_PEI_CPU_IO_PPI_MEM_READ64 MemRead64;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE8 MemWrite8;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE16 MemWrite16;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE32 MemWrite32;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE64 MemWrite64;
};
// Four block functions and sixteen accessors make 20 pointers of 8 bytes, so this holds only where
// pointers are 64 bits wide.
static_assert(sizeof(EFI_PEI_CPU_IO_PPI) == 20 * 8);
static_assert(OFFSET_OF(EFI_PEI_CPU_IO_PPI, IoRead8) == 32);
// The eight port accessors start at 32, and 32 + 8 * 8 = 96.
static_assert(OFFSET_OF(EFI_PEI_CPU_IO_PPI, MemRead8) == 96);
