// Bounded walks over HII package lists as the HII database exports them (and as drvcfg
// files hold them), and over the IFR opcodes of one forms package: every list, package
// and opcode length is checked against what holds it before anything inside is read, so
// a short or overlong length ends the walk instead of looping or reading past the data.
#pragma once

#include <Protocol/DevicePath.h>
#include <Uefi.h>
#include <Uefi/UefiHii.h>

struct HiiPackageCursor {
  CONST UINT8 *Buffer;
  UINTN Size;
  UINTN ListOffset;  // start of the current list
  UINTN ListEnd;     // one past its end; 0 before the first list
  UINTN Next;        // the next package's offset
  // The package just visited: its list, and its device path when it is a device-path
  // package (null for every other kind).
  CONST EFI_HII_PACKAGE_LIST_HEADER *List;
  CONST EFI_HII_PACKAGE_HEADER *Package;
  CONST EFI_DEVICE_PATH_PROTOCOL *Path;
};

struct HiiOpCodeCursor {
  CONST UINT8 *Package;  // the forms package, its header included
  UINTN Size;            // the package's length
  UINTN Next;            // the next opcode's offset in the package
  // The opcode just visited, its offset in the package and its length (never below 2,
  // never past the package).
  CONST UINT8 *OpCode;
  UINTN Offset;
  UINTN Length;
};

extern "C" {
VOID EFIAPI HiiPackageWalkStart(HiiPackageCursor *Cursor, CONST VOID *Buffer, UINTN Size);
// EFI_SUCCESS with the next package; EFI_END_OF_FILE after the last list; or
// EFI_VOLUME_CORRUPTED for a list or package whose length is 0, smaller than its
// header or past the end of its list or of the buffer, or a device path that runs
// past its package.
EFI_STATUS EFIAPI HiiPackageWalkNext(HiiPackageCursor *Cursor);
// The length of the package just visited (from its header, already checked).
UINTN EFIAPI HiiPackageWalkLength(CONST HiiPackageCursor *Cursor);
UINT8 EFIAPI HiiPackageWalkType(CONST HiiPackageCursor *Cursor);

// Starts at the first opcode behind the package header. Package is one the package
// walk returned (its length lies inside the buffer).
VOID EFIAPI HiiOpCodeWalkStart(HiiOpCodeCursor *Cursor, CONST EFI_HII_PACKAGE_HEADER *Package);
// EFI_SUCCESS with the next opcode; EFI_END_OF_FILE at the package's end; or
// EFI_VOLUME_CORRUPTED for an opcode shorter than its header or running past the
// package.
EFI_STATUS EFIAPI HiiOpCodeWalkNext(HiiOpCodeCursor *Cursor);
}
