// PCI configuration access through ports 0xCF8/0xCFC. Each access runs with interrupts
// disabled and puts back the address port's previous value, so it cannot be torn by an
// interrupt handler's own access.
#pragma once

#include <Base.h>

// Bus, device, function and register as one library address.
#define PCI_LIB_ADDRESS(Bus, Device, Function, Register) \
  (((UINTN)(Bus) << 20) | ((UINTN)(Device) << 15) | ((UINTN)(Function) << 12) | (UINTN)(Register))

#define PCI_CONFIG_ADDRESS_PORT 0xCF8u
#define PCI_CONFIG_DATA_PORT 0xCFCu

extern "C" {
// The value written to 0xCF8 for a library address.
UINT32 EFIAPI PciCfgPortAddress(UINTN Address);
UINT8 EFIAPI PciCfgRead8(UINTN Address);
UINT16 EFIAPI PciCfgRead16(UINTN Address);
UINT32 EFIAPI PciCfgRead32(UINTN Address);
UINT8 EFIAPI PciCfgWrite8(UINTN Address, UINT8 Value);
UINT16 EFIAPI PciCfgWrite16(UINTN Address, UINT16 Value);
UINT32 EFIAPI PciCfgWrite32(UINTN Address, UINT32 Value);
// Reads the byte, ORs Value in and writes it back; returns the written byte.
UINT8 EFIAPI PciCfgOr8(UINTN Address, UINT8 Value);
}
