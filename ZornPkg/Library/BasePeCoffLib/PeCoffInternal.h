// What the reader, the loader and the relocator share: the layout of the headers and
// little-endian access to fields at any alignment.
#pragma once

#include <Library/BaseMemoryLib.h>
#include <Library/PeCoffLib.h>

namespace pe_coff {

constexpr UINT32 kSectionHeaderSize = 40;
constexpr UINT32 kDebugEntrySize = 28;
constexpr UINT16 kMagicPe32 = 0x10B;
constexpr UINT16 kMagicPe32Plus = 0x20B;
constexpr UINT16 kCharacteristicRelocsStripped = 0x0001;
constexpr UINT16 kSubsystemRuntimeDriver = 12;
constexpr UINT32 kDirectoryResource = 2;
constexpr UINT32 kDirectoryDebug = 6;
constexpr UINT32 kDirectoryRelocation = 5;
constexpr UINT32 kDirectorySecurity = 4;

template <typename T>
inline T Get(CONST VOID *Base, UINTN Offset) {
  T Value;
  MemCopyUnchecked(&Value, (CONST UINT8 *)Base + Offset, sizeof(Value));
  return Value;
}

template <typename T>
inline VOID Put(VOID *Base, UINTN Offset, T Value) {
  MemCopyUnchecked((UINT8 *)Base + Offset, &Value, sizeof(Value));
}

struct DataDirectory {
  UINT32 VirtualAddress;
  UINT32 Size;
};

// The parts of a PE or TE header the steps after reading need.
struct ImageLayout {
  UINT32 Adjust;  // TE: StrippedSize - 40 (subtracted from every RVA and offset); PE: 0
  UINT32 SectionTableOffset;
  UINT32 NumberOfSections;
  UINT32 AddressOfEntryPoint;
  UINT64 ImageBase;
  UINT32 ImageBaseOffset;  // where ImageBase sits in the header
  UINT32 ImageBaseWidth;   // 4 (PE32) or 8
  UINT32 HeaderCopySize;   // the header bytes a load copies
  BOOLEAN HasRelocationDirectory;
  DataDirectory Relocation;
  BOOLEAN HasDebugDirectory;
  DataDirectory Debug;
  DataDirectory Resource;  // PE only; zero when absent
};

// Reads exactly Size bytes; a failing or short read sets LoadError 1 (a short one gives
// EFI_UNSUPPORTED).
EFI_STATUS ReadExact(PE_COFF_IMAGE_CONTEXT *Context, UINT64 Offset, UINT64 Size, VOID *Buffer);
// Reads and checks the headers; fills Layout (without touching the context's results).
EFI_STATUS ReadLayout(PE_COFF_IMAGE_CONTEXT *Context, ImageLayout *Layout, UINT16 *Magic, UINT32 *SizeOfImage,
                      UINT32 *SizeOfHeaders, UINT16 *Characteristics);
// The bytes of the loaded image: the image size less the stripped TE headers.
inline UINT64 LoadedSpan(CONST PE_COFF_IMAGE_CONTEXT *Context, CONST ImageLayout &Layout) {
  return Context->ImageSize > Layout.Adjust ? Context->ImageSize - Layout.Adjust : 0;
}
// TRUE when [Offset, Offset + Size) lies inside [0, Span).
inline BOOLEAN Inside(UINT64 Offset, UINT64 Size, UINT64 Span) {
  return Offset <= Span && Size <= Span - Offset;
}

}  // namespace pe_coff
