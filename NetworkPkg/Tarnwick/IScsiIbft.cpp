// The iSCSI Boot Firmware Table (not built yet: nothing is published).
#include "IScsiIbft.h"

VOID IScsiInstallIbft() {}
