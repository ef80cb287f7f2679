// The iSCSI Boot Firmware Table: what the operating system boots from.
#pragma once

#include <Uefi.h>

// Rebuilds the table from the loaded attempts and installs it in place of the one
// installed before; with no attempt to describe, the old table is only removed. The pair
// of the boot session comes first; pairs whose strings do not fit the table are left
// out, the last first. Without the ACPI table interface or root tables nothing happens.
VOID IScsiInstallIbft();

// Moves *Heap down by Length + 1, copies Length bytes of Data there and puts a NUL after
// them. EFI_BUFFER_TOO_SMALL (nothing written) when that would reach below Floor.
EFI_STATUS IScsiIbftPlaceString(UINT8 **Heap, CONST UINT8 *Floor, CONST CHAR8 *Data, UINTN Length);

// The IPv4-mapped IPv6 form of an address: ten zero bytes, 0xFF 0xFF, the four bytes.
VOID IScsiIbftV4Mapped(CONST EFI_IPv4_ADDRESS *Ipv4, EFI_IPv6_ADDRESS *Ipv6);
