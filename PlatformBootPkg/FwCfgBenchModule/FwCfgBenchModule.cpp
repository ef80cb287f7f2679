// A module that times reading the fw_cfg file "opt/zorn/bench" (given with -fw_cfg) into
// RAM at 2 MiB, once by DMA and once through the data port, on the ACPI PM timer, and
// prints the ticks and a checksum of each copy.
#include <Library/AcpiTimerLib.h>
#include <Library/IoLib.h>
#include <Library/QemuFwCfgLib.h>
#include <PiPei.h>

namespace {

constexpr UINTN kBuffer = 0x200000;
constexpr UINTN kMaxSize = 0x600000;  // up to the page tables at 8 MiB

UINT32 Checksum(CONST UINT8 *Data, UINTN Size) {
  UINT32 Sum = 0;
  for (UINTN N = 0; N < Size; N++) Sum = Sum * 31 + Data[N];
  return Sum;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               CONST EFI_PEI_SERVICES **PeiServices) {
  AcpiTimerLibConstructor();
  FwCfgProbe();
  UINT16 Item = 0;
  UINTN Size = 0;
  if (FwCfgFindFile("opt/zorn/bench", &Item, &Size) != EFI_SUCCESS || Size > kMaxSize) {
    DEBUG((DEBUG_ERROR, "fw_cfg benchmark: no opt/zorn/bench file of at most 6 MiB\n"));
    return EFI_NOT_FOUND;
  }
  UINT8 *Buffer = (UINT8 *)kBuffer;
  if (FwCfgDmaEnabled()) {
    FwCfgSelectItem(Item);
    UINT32 Start = AcpiTimerRead();
    FwCfgDmaRead(Size, Buffer);
    UINT32 Ticks = AcpiTimerElapsed(Start, AcpiTimerRead());
    DEBUG((DEBUG_ERROR, "fw_cfg benchmark: dma bytes=%u ticks=%u checksum=0x%08x\n", (UINT32)Size, Ticks,
           Checksum(Buffer, Size)));
  }
  for (UINTN N = 0; N < Size; N++) Buffer[N] = 0;
  FwCfgSelectItem(Item);
  UINT32 Start = AcpiTimerRead();
  PortReadByteString(FW_CFG_PORT_DATA, Size, Buffer);
  UINT32 Ticks = AcpiTimerElapsed(Start, AcpiTimerRead());
  DEBUG((DEBUG_ERROR, "fw_cfg benchmark: port bytes=%u ticks=%u checksum=0x%08x\n", (UINT32)Size, Ticks,
         Checksum(Buffer, Size)));
  return EFI_SUCCESS;
}
