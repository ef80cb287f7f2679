// Detection, selection and reads of the configuration interface.
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/QemuFwCfgLib.h>

#include "FwCfgState.h"

// Probes the machine's configuration interface and reads its items, by DMA where the probe allowed
// it and byte by byte through the data port otherwise. The probe must run first: until it sets the
// flags in gFwCfgState, reads give zeros. A caller then selects an item and reads it in sequence,
// with FwCfgReadBytes handing the work to FwCfgDmaRead, which picks the transport.
FwCfgState gFwCfgState = {};

namespace {

#pragma pack(push, 1)
// Built on the caller's stack; every field big-endian.
struct FwCfgDmaAccess {
  UINT32 Control;
  UINT32 Length;
  UINT64 Address;
};
#pragma pack(pop)
static_assert(sizeof(FwCfgDmaAccess) == 16);

constexpr UINT32 kDmaControlError = 0x01;
constexpr UINT32 kDmaControlRead = 0x02;

}  // namespace

extern "C" {

VOID EFIAPI FwCfgProbe(VOID) {
  // Set before the signature is checked, because FwCfgReadBytes would otherwise return zeros and
  // the probe could not succeed. Dma stays off meanwhile, so the probe's own reads go through the
  // port.
  gFwCfgState.Available = TRUE;
  gFwCfgState.Dma = FALSE;
  FwCfgSelectItem(FW_CFG_ITEM_SIGNATURE);
  UINT32 Signature = FwCfgReadUint32();
  DEBUG((DEBUG_INFO, "FW CFG Signature: 0x%x\n", Signature));
  FwCfgSelectItem(FW_CFG_ITEM_INTERFACE_VERSION);
  UINT32 Revision = FwCfgReadUint32();
  DEBUG((DEBUG_INFO, "FW CFG Revision: 0x%x\n", Revision));
  if (Signature != FW_CFG_SIGNATURE || Revision == 0) {
    DEBUG((DEBUG_INFO, "QemuFwCfg interface not supported.\n"));
    gFwCfgState.Available = FALSE;
  } else if ((Revision & FW_CFG_FEATURE_DMA) == 0) {
    DEBUG((DEBUG_INFO, "QemuFwCfg interface (IO Port) is supported.\n"));
  } else if (MemEncryptSevIsEnabled()) {
    DEBUG((DEBUG_INFO, "SEV: QemuFwCfg fallback to IO Port interface.\n"));
  } else {
    gFwCfgState.Dma = TRUE;
    DEBUG((DEBUG_INFO, "QemuFwCfg interface (DMA) is supported.\n"));
  }
}

BOOLEAN EFIAPI FwCfgIsAvailable(VOID) {
  return gFwCfgState.Available;
}
BOOLEAN EFIAPI FwCfgDmaEnabled(VOID) {
  return gFwCfgState.Dma;
}

VOID EFIAPI FwCfgSelectItem(UINT16 Item) {
  DEBUG((DEBUG_INFO, "Select Item: 0x%x\n", (UINT32)Item));
  IoWrite16(FW_CFG_PORT_SELECTOR, Item);
}

VOID EFIAPI FwCfgReadBytes(UINTN Size, VOID *Buffer) {
  if (!gFwCfgState.Available) {
    MemClear(Buffer, Size);
    return;
  }
  FwCfgDmaRead(Size, Buffer);
}

VOID EFIAPI FwCfgDmaRead(UINTN Size, VOID *Buffer) {
  // The descriptor's length field has 32 bits, so a larger read takes the port path even when DMA
  // is on.
  if (!gFwCfgState.Dma || Size > 0xFFFFFFFFu) {
    PortReadByteString(FW_CFG_PORT_DATA, Size, Buffer);
    return;
  }
  if (Size == 0) return;
  ASSERT(!MemEncryptSevIsEnabled());
  volatile FwCfgDmaAccess Access;
  Access.Control = __builtin_bswap32(kDmaControlRead);
  Access.Length = __builtin_bswap32((UINT32)Size);
  Access.Address = __builtin_bswap64((UINT64)(UINTN)Buffer);
  UINT64 Descriptor = (UINT64)(UINTN)&Access;
  // The device reads the descriptor and writes the buffer behind the compiler's back.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  IoWrite32(FW_CFG_PORT_DMA_HIGH, __builtin_bswap32((UINT32)(Descriptor >> 32)));
  // The write of the low half starts the transfer, so the high half must already be in place. Both
  // go out big-endian: a low half of 0x12345678 is written as 0x78563412.
  IoWrite32(FW_CFG_PORT_DMA_LOW, __builtin_bswap32((UINT32)Descriptor));
  UINT32 Status;
  // The device clears Control when it is done; the volatile descriptor makes the loop load it
  // afresh on each pass.
  do {
    Status = __builtin_bswap32(Access.Control);
    ASSERT((Status & 0x00000001) == 0);
    if ((Status & kDmaControlError) != 0) break;
  } while (Status != 0);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

UINT32 EFIAPI FwCfgReadUint32(VOID) {
  UINT32 Value = 0;
  FwCfgReadBytes(sizeof Value, &Value);
  return Value;
}

}  // extern "C"
