// The per-type printers of SMBIOS structures and the value tables they decode with.
#pragma once

#include "SmbiosViewInternal.h"

// The text of a structure type (the header's "Structure Type:" line).
VOID PrintStructureTypeText(UINT8 Type);
// The fields of a structure of type 0 to 44.
EFI_STATUS PrintSmbiosType(UINT8 Type, CONST SmbiosStructure &Structure);
