// Applying an image's base relocations for the address it was loaded at. Every block and
// every fixup, with its width, lies inside the loaded image.
#include "PeCoffInternal.h"

using namespace pe_coff;

namespace {

// Patches an image that already lies in memory, so it has to follow a successful load.
// PeCoffLoaderRelocateImage reads the headers back from the loaded bytes, works out how far the
// image moved, stores the new base in the header and walks the relocation blocks, giving each to
// ApplyBlock. A failure part way leaves the new base and the earlier fixups in place.
constexpr UINT32 kBlockHeaderSize = 8;

EFI_STATUS Fail(PE_COFF_IMAGE_CONTEXT *Context, EFI_STATUS Status) {
  Context->LoadError = PE_COFF_ERROR_RELOCATION;
  return Status;
}

// Page is already an offset from Image, with the stripped TE headers taken off. Adjust here is the
// distance the image moved, not Layout.Adjust.
EFI_STATUS ApplyBlock(PE_COFF_IMAGE_CONTEXT *Context, UINT8 *Image, UINT64 Span, UINT64 Page,
                      CONST UINT8 *Entries, UINT32 Count, UINT64 Adjust) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    UINT16 Entry = Get<UINT16>(Entries, Index * 2);
    // The top four bits are the type and the rest the offset in the page: 0xA010 on page 0x2000 is
    // type 10, eight bytes at 0x2010.
    UINT32 Type = Entry >> 12;
    UINT64 Fixup = Page + (Entry & 0xFFF);
    UINT32 Width = Type == 1 || Type == 2 ? 2 : Type == 3 ? 4 : Type == 10 ? 8 : 0;
    // Type 0 is padding; it must be skipped before the width test, which would refuse it.
    if (Type == 0) {
      continue;
    }
    if (Width == 0) {
      return Fail(Context, EFI_UNSUPPORTED);
    }
    if (!Inside(Fixup, Width, Span)) {
      return Fail(Context, EFI_LOAD_ERROR);
    }
    switch (Type) {
      case 1:
        Put<UINT16>(Image, Fixup, (UINT16)(Get<UINT16>(Image, Fixup) + (UINT16)(Adjust >> 16)));
        break;
      case 2:
        Put<UINT16>(Image, Fixup, (UINT16)(Get<UINT16>(Image, Fixup) + (UINT16)Adjust));
        break;
      case 3:
        Put<UINT32>(Image, Fixup, (UINT32)(Get<UINT32>(Image, Fixup) + (UINT32)Adjust));
        break;
      default:
        Put<UINT64>(Image, Fixup, Get<UINT64>(Image, Fixup) + Adjust);
        break;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI PeCoffLoaderRelocateImage(PE_COFF_IMAGE_CONTEXT *Context) {
  if (Context == NULL || Context->ReadImage == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (Context->RelocsStripped) {
    return EFI_SUCCESS;
  }
  // The headers as loaded: the layout is read from the image itself.
  PE_COFF_BUFFER_SOURCE Loaded = {(CONST VOID *)(UINTN)Context->ImageAddress, (UINTN)Context->ImageSize};
  PE_COFF_IMAGE_CONTEXT Own = *Context;
  Own.ReadImage = PeCoffLoaderBufferRead;
  Own.Handle = &Loaded;
  ImageLayout Layout;
  UINT16 Magic;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT16 Characteristics;
  EFI_STATUS Status = ReadLayout(&Own, &Layout, &Magic, &SizeOfImage, &SizeOfHeaders, &Characteristics);
  if (EFI_ERROR(Status)) {
    Context->LoadError = Own.LoadError;
    return Status;
  }
  UINT8 *Image = (UINT8 *)(UINTN)Context->ImageAddress;
  UINT64 Span = LoadedSpan(Context, Layout);
  UINT64 Base = Context->RelocateTo != 0 ? Context->RelocateTo : Context->ImageAddress;
  // A TE image's first loaded byte belongs at ImageBase plus the stripped bytes. ImageBase
  // 0x10000, Layout.Adjust 0x200 and Base 0x50200 give 0x40000. A move downwards wraps, and the
  // wrapping additions undo that.
  UINT64 Adjust = Base - (Layout.ImageBase + Layout.Adjust);
  if (Adjust != 0) {
    if (Layout.ImageBaseWidth == 8) {
      Put<UINT64>(Image, Layout.ImageBaseOffset, Layout.ImageBase + Adjust);
    } else {
      Put<UINT32>(Image, Layout.ImageBaseOffset, (UINT32)(Layout.ImageBase + Adjust));
    }
  }
  if (Layout.HasRelocationDirectory && Layout.Relocation.Size != 0) {
    UINT64 Start = Layout.Relocation.VirtualAddress;
    if (Start < Layout.Adjust || !Inside(Start - Layout.Adjust, Layout.Relocation.Size, Span)) {
      return Fail(Context, EFI_LOAD_ERROR);
    }
    Start -= Layout.Adjust;
    UINT64 End = Start + Layout.Relocation.Size;
    if (Adjust != 0) {
      for (UINT64 Block = Start; Block < End;) {
        if (End - Block < kBlockHeaderSize) {
          return Fail(Context, EFI_LOAD_ERROR);
        }
        UINT64 PageRva = Get<UINT32>(Image, Block);
        UINT64 BlockSize = Get<UINT32>(Image, Block + 4);
        // A block is at least its own header long, so the walk always moves forward; a size of 0
        // would repeat the same block for ever.
        if (BlockSize < kBlockHeaderSize || BlockSize > End - Block || PageRva < Layout.Adjust ||
            PageRva - Layout.Adjust >= Span) {
          return Fail(Context, EFI_LOAD_ERROR);
        }
        Status = ApplyBlock(Context, Image, Span, PageRva - Layout.Adjust, Image + Block + kBlockHeaderSize,
                            (UINT32)((BlockSize - kBlockHeaderSize) / 2), Adjust);
        if (EFI_ERROR(Status)) {
          return Status;
        }
        Block += BlockSize;
      }
    }
  }
  if (Context->RelocateTo != 0) {
    // Keeps the entry point's distance from the image start while moving it to the address the
    // fixups were made for.
    Context->EntryPoint = Context->RelocateTo + (Context->EntryPoint - Context->ImageAddress);
  }
  return EFI_SUCCESS;
}
