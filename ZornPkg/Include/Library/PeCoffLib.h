// Reading, loading and relocating PE32+ and TE images. The image source is read only
// through the context's ReadImage; the loaded image is written only inside
// [ImageAddress, ImageAddress + the image's size).
#pragma once

#include <Base.h>

// Why the last step failed (LoadError).
#define PE_COFF_ERROR_READ 1              // a read failed or returned less than asked
#define PE_COFF_ERROR_SIGNATURE 3         // neither PE nor TE, or an unknown optional-header magic
#define PE_COFF_ERROR_STRIPPED_RUNTIME 4  // relocations stripped in a runtime driver
#define PE_COFF_ERROR_ADDRESS 5           // load address 0, or a stripped image away from its link address
#define PE_COFF_ERROR_SIZE 6              // the image does not fit the space given
#define PE_COFF_ERROR_ALIGNMENT 7         // the load address does not meet SectionAlignment
#define PE_COFF_ERROR_SECTION 8           // a section lies outside the image
#define PE_COFF_ERROR_RELOCATION 9        // a bad relocation block, entry or type
#define PE_COFF_ERROR_HEADER 11           // an inconsistent header

#define PE_COFF_DOS_SIGNATURE 0x5A4D
#define PE_COFF_PE_SIGNATURE 0x00004550
#define PE_COFF_TE_SIGNATURE 0x5A56
#define PE_COFF_MACHINE_IA32 0x014C
#define PE_COFF_MACHINE_X64 0x8664
#define PE_COFF_MACHINE_EBC 0x0EBC
#define PE_COFF_MACHINE_AARCH64 0xAA64
#define PE_COFF_TE_HEADER_SIZE 40

// Reads *ReadSize bytes at Offset of the image source into Buffer; *ReadSize becomes what
// was read. A source that ends early returns fewer bytes.
typedef EFI_STATUS(EFIAPI *PE_COFF_READ_IMAGE)(VOID *Handle, UINTN Offset, UINTN *ReadSize, VOID *Buffer);

struct PE_COFF_IMAGE_CONTEXT {
  UINT64 ImageAddress;  // link address after reading, load address after loading
  UINT64 ImageSize;
  UINT64 RelocateTo;  // 0: relocate for the load address
  UINT64 EntryPoint;
  PE_COFF_READ_IMAGE ReadImage;
  VOID *Handle;
  VOID *FixupData;
  UINT32 SectionAlignment;  // 0 for TE
  UINT32 PeHeaderOffset;
  UINT32 CodeViewEntryRva;
  VOID *CodeView;
  CHAR8 *PdbName;
  UINT64 SizeOfHeaders;
  UINT32 LoadError;
  UINT64 FixupDataSize;
  UINT16 Machine;
  UINT16 ImageType;
  BOOLEAN RelocsStripped;
  BOOLEAN IsTe;
  UINT64 HiiResourceData;
};

// The image's type, size, link address, alignment and layout, checked for consistency.
EFI_STATUS EFIAPI PeCoffLoaderGetImageInfo(PE_COFF_IMAGE_CONTEXT *Context);
// Copies the headers and sections to Context->ImageAddress (which must hold ImageSize
// bytes) and sets the entry point and CodeView name.
EFI_STATUS EFIAPI PeCoffLoaderLoadImage(PE_COFF_IMAGE_CONTEXT *Context);
// Applies the image's base relocations for RelocateTo (or the load address).
EFI_STATUS EFIAPI PeCoffLoaderRelocateImage(PE_COFF_IMAGE_CONTEXT *Context);
// The instruction cache needs no work on this processor: only the range is checked.
EFI_STATUS EFIAPI PeCoffLoaderFlushRange(UINT64 Address, UINT64 Length);

// A reader over a buffer of known size: the handle is a PE_COFF_BUFFER_SOURCE. Nothing is
// copied when source and destination are the same.
struct PE_COFF_BUFFER_SOURCE {
  CONST VOID *Data;
  UINTN Size;
};
EFI_STATUS EFIAPI PeCoffLoaderBufferRead(VOID *Handle, UINTN Offset, UINTN *ReadSize, VOID *Buffer);
