// Shared by mm, dmem and pci: root-bridge resource lists and root-bridge configuration
// addresses.
#pragma once

#include <Protocol/PciRootBridgeIo.h>

#include "Debug1Commands.h"

// TRUE when one of the ACPI QWORD descriptors of Resources of the given resource type
// holds Value. The walk stops at the end tag, at anything that is not an address-space
// descriptor, and after a bounded number of descriptors.
BOOLEAN DescriptorsHold(CONST VOID *Resources, UINT8 ResourceType, UINT64 Value);

// Calls Visit for each bus range of the descriptors (same bounds as above).
typedef BOOLEAN (*BusRangeVisitor)(VOID *Context, UINT64 First, UINT64 Last);
VOID ForEachBusRange(CONST VOID *Resources, BusRangeVisitor Visit, VOID *Context);

// Opens the root bridge interface on Handle and asks for its resource list. A bridge
// whose Configuration answers EFI_UNSUPPORTED gives success with *Resources null.
EFI_STATUS PciRootBridgeOfHandle(EFI_HANDLE Handle, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL **Bridge,
                                 VOID **Resources);

// The root bridge's configuration address; a register above 0xFF goes to the
// extended-register field (the upper 32 bits).
inline UINT64 RootBridgeConfigAddress(UINT64 Bus, UINT64 Device, UINT64 Function, UINT64 Register) {
  UINT64 Address = (Bus << 24) | (Device << 16) | (Function << 8);
  return Register <= 0xFF ? Address | Register : Address | (Register << 32);
}
