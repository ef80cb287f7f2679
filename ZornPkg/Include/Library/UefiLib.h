// UEFI convenience routines; each group in its own header.
#pragma once

#include <Library/UefiLib/Print.h>
#include <Library/UefiLib/Services.h>
#include <Uefi.h>
