// The pci command's parts: class names, the header explanation, the PCI Express
// capability explanation and the extended-capability walk.
#pragma once

#include "../MachineAccess.h"

// Configuration space sizes: the header and capabilities, and the extended space.
constexpr UINTN kPciConfigSize = 0x100;
constexpr UINTN kPciExtendedStart = 0x100;
constexpr UINTN kPciExtendedEnd = 0x1000;
constexpr UINTN kPciExtendedSize = kPciExtendedEnd - kPciExtendedStart;
constexpr UINT16 kPciAllExtendedCapabilities = 0xFFFF;

// One level of the class-name table; a level ends with a row whose Desc is null.
struct PciClassNameEntry {
  UINT8 Code;
  CONST CHAR16 *Desc;
  CONST PciClassNameEntry *LowerLevel;
};
extern CONST PciClassNameEntry mPciClassNames[];

// "base - sub-class" or "base - sub-class - interface"; unknown levels print "UNDEFINED".
VOID PrintPciClassName(UINT8 BaseClass, UINT8 SubClass, UINT8 Interface, BOOLEAN IncludeInterface);

// The shown function's 256 bytes, for the run of the command.
extern UINT8 *mPciConfigSpace;

// Offset of the PCI Express capability (ID 0x10) in the 256-byte space, or 0. The walk
// ends at a pointer below 0x40 or not a multiple of 4, at a pointer seen before, and
// after 48 entries (all that fit between 0x40 and 0xFF); *LoopAt is then the pointer
// that came round again (0 when the list ended normally).
UINT8 FindPciExpressCapability(CONST UINT8 *Config, UINT8 *LoopAt);

VOID ExplainPciHeader(CONST UINT8 *Config);

// The register part (with explainers) of the PCI Express capability at CapOffset, then
// the extended capabilities of Extended (0xF00 bytes, configuration offsets 0x100 on).
// SHELL_SUCCESS also when the break key stops it.
SHELL_STATUS ExplainPciExpress(CONST UINT8 *Config, UINT8 CapOffset, CONST UINT8 *Extended, UINT16 Filter);

// The extended capabilities of Extended (0xF00 bytes, configuration offsets 0x100 on),
// or only those with the ID Filter; LinkWidth is the PCI Express capability's maximum
// link width.
SHELL_STATUS ExplainExtendedCapabilities(CONST UINT8 *Extended, UINT16 Filter, UINT32 LinkWidth);

// Little-endian reads of a buffer.
inline UINT16 PciWord(CONST UINT8 *At) {
  return (UINT16)(At[0] | (At[1] << 8));
}
inline UINT32 PciDword(CONST UINT8 *At) {
  return (UINT32)PciWord(At) | ((UINT32)PciWord(At + 2) << 16);
}
inline UINT64 PciQword(CONST UINT8 *At) {
  return (UINT64)PciDword(At) | ((UINT64)PciDword(At + 4) << 32);
}
