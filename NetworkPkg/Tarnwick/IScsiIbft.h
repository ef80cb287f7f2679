// The iSCSI Boot Firmware Table: what the operating system boots from.
#pragma once

#include <Uefi.h>

// Rebuilds the table from the loaded attempts and installs it in place of the one
// installed before; with no attempt to describe, the old table is only removed.
VOID IScsiInstallIbft();
