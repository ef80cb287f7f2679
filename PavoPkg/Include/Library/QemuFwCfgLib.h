// The client of the hypervisor's configuration-file interface (fw_cfg): detection, item
// selection, reads through the data port or by DMA, the file directory and boolean files.
#pragma once

#include <Uefi.h>

#define FW_CFG_ITEM_SIGNATURE 0x0000u
#define FW_CFG_ITEM_INTERFACE_VERSION 0x0001u
#define FW_CFG_ITEM_CPU_COUNT 0x0005u
#define FW_CFG_ITEM_FILE_DIRECTORY 0x0019u
#define FW_CFG_SIGNATURE 0x554D4551u  // "QEMU"
#define FW_CFG_FEATURE_DMA 0x2u

#define FW_CFG_PORT_SELECTOR 0x510u
#define FW_CFG_PORT_DATA 0x511u
#define FW_CFG_PORT_DMA_HIGH 0x514u
#define FW_CFG_PORT_DMA_LOW 0x518u

// File items live at selectors 0x20 to 0x3FFF: a directory can list no more.
#define FW_CFG_FILE_FIRST 0x0020u
#define FW_CFG_MAX_FILES (0x4000u - FW_CFG_FILE_FIRST)

extern "C" {
// Detects the interface; first thing at module entry, before any other routine.
VOID EFIAPI FwCfgProbe(VOID);
// TRUE after a probe found the interface; TRUE when reads go by DMA.
BOOLEAN EFIAPI FwCfgIsAvailable(VOID);
BOOLEAN EFIAPI FwCfgDmaEnabled(VOID);
VOID EFIAPI FwCfgSelectItem(UINT16 Item);
// Reads Size bytes from the selected item's current position; zeros without interface.
VOID EFIAPI FwCfgReadBytes(UINTN Size, VOID *Buffer);
UINT32 EFIAPI FwCfgReadUint32(VOID);
VOID EFIAPI FwCfgDmaRead(UINTN Size, VOID *Buffer);
EFI_STATUS EFIAPI FwCfgFindFile(CONST CHAR8 *Name, UINT16 *Item, UINTN *Size);
EFI_STATUS EFIAPI FwCfgParseBool(CONST CHAR8 *FileName, BOOLEAN *Value);
BOOLEAN EFIAPI MemEncryptSevIsEnabled(VOID);
}
