// Sorting arrays in place, and compare functions for texts and device paths.
#pragma once

#include <Protocol/DevicePath.h>
#include <Protocol/UnicodeCollation.h>

// Receives pointers to two elements; negative, 0 or positive as the first sorts
// before, with or after the second.
typedef INTN(EFIAPI *SORT_COMPARE)(CONST VOID *Buffer1, CONST VOID *Buffer2);

extern "C" {
// Sorts an array of device-path pointers by CompareDevicePathsAsText.
VOID EFIAPI QuickSortEntries(EFI_DEVICE_PATH_PROTOCOL **Paths, UINTN Count);

// Sorts Count elements of ElementSize bytes with Compare, exchanging them through
// Scratch (ElementSize bytes). Not stable.
VOID EFIAPI QuickSortPartition(VOID *Array, UINTN Count, UINTN ElementSize, SORT_COMPARE Compare,
                               VOID *Scratch);

// Two pointers to CHAR16 string pointers, compared without regard to case.
INTN EFIAPI CompareTextIgnoringCase(CONST VOID *Buffer1, CONST VOID *Buffer2);

// Two pointers to device-path pointers: null paths first, then by their texts
// without regard to case.
INTN EFIAPI CompareDevicePathsAsText(CONST VOID *Buffer1, CONST VOID *Buffer2);

// The Unicode collation 2 instance, located on first use. Tests reset it.
extern EFI_UNICODE_COLLATION_PROTOCOL *mSortLibCollation;
}
