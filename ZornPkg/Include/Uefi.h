// Everything a UEFI image needs to reach the firmware: base types, tables and the
// console and loaded-image protocols.
#pragma once

#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiSpec.h>
#include <Protocol/LoadedImage.h>
