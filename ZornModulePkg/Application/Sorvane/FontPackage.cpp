// The application's font package: a simple-font package without glyphs (the platform's
// font serves every character), which gives the image handle the font package list.
#include "FontPackage.h"

#include <Uefi/UefiHii.h>

// UINT32 total length, then the package: a 4-byte header (24-bit length, type 7) and the
// narrow and wide glyph counts, both 0.
extern "C" const UINT8 SorvaneHiiFont[12] = {12, 0, 0, 0, 8, 0, 0, EFI_HII_PACKAGE_SIMPLE_FONTS, 0, 0, 0, 0};
