// What can be learned from an image in memory without loading it.
#pragma once

#include <Base.h>

// The TE header's machine, or the PE file header's (after an optional DOS stub), or 0.
UINT16 EFIAPI PeCoffLoaderGetMachineType(CONST VOID *Image);
