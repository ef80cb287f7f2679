// Reading an image's headers through the context's reader and checking that they hold
// together before anything is loaded.
#include "PeCoffInternal.h"

namespace pe_coff {

namespace {

// 4 + 20 + 240 bytes, where 240 is 0x70 plus 16 directories of 8. TE images are read with the same
// size, so they too must supply this many bytes.
constexpr UINT32 kPeHeaderReadSize = 264;  // signature, file header, PE32+ optional header

// Records the reason and yields the status together, so a failed check can return in one
// statement.
EFI_STATUS HeaderError(PE_COFF_IMAGE_CONTEXT *Context, UINT32 Error) {
  Context->LoadError = Error;
  return EFI_UNSUPPORTED;
}

BOOLEAN KnownMachine(UINT16 Machine) {
  return Machine == PE_COFF_MACHINE_IA32 || Machine == PE_COFF_MACHINE_X64 ||
         Machine == PE_COFF_MACHINE_EBC || Machine == PE_COFF_MACHINE_AARCH64;
}

// A TE image has lost the first StrippedSize bytes of its PE file and gained a short TE header
// instead, but its addresses and file pointers still count from the old start. Adjust is the
// difference between the two, and later code subtracts it to turn an old file offset into one the
// reader understands.
EFI_STATUS ReadTeLayout(PE_COFF_IMAGE_CONTEXT *Context, CONST UINT8 *Header, ImageLayout *Layout,
                        UINT32 *SizeOfHeaders) {
  UINT16 StrippedSize = Get<UINT16>(Header, 6);
  UINT32 BaseOfCode = Get<UINT32>(Header, 12);
  // These bounds keep both subtractions below from wrapping and put the first code after the
  // stripped headers.
  if (StrippedSize <= PE_COFF_TE_HEADER_SIZE || StrippedSize >= BaseOfCode) {
    return HeaderError(Context, PE_COFF_ERROR_HEADER);
  }
  Context->Machine = Get<UINT16>(Header, 2);
  Context->ImageType = Header[5];
  // With a 40-byte TE header and StrippedSize 456, Adjust is 416: old file offset 4096 is now at
  // 3680.
  Layout->Adjust = StrippedSize - PE_COFF_TE_HEADER_SIZE;
  Layout->NumberOfSections = Header[4];
  Layout->SectionTableOffset = PE_COFF_TE_HEADER_SIZE;
  Layout->AddressOfEntryPoint = Get<UINT32>(Header, 8);
  Layout->ImageBase = Get<UINT64>(Header, 16);
  Layout->ImageBaseOffset = 16;
  Layout->ImageBaseWidth = 8;
  Layout->HasRelocationDirectory = TRUE;
  Layout->Relocation = {Get<UINT32>(Header, 24), Get<UINT32>(Header, 28)};
  Layout->HasDebugDirectory = TRUE;
  Layout->Debug = {Get<UINT32>(Header, 32), Get<UINT32>(Header, 36)};
  if ((Layout->Relocation.Size != 0 && Layout->Relocation.VirtualAddress == 0) ||
      (Layout->Debug.Size != 0 && Layout->Debug.VirtualAddress == 0)) {
    return HeaderError(Context, PE_COFF_ERROR_HEADER);
  }
  *SizeOfHeaders = PE_COFF_TE_HEADER_SIZE + BaseOfCode - StrippedSize;
  // Computed in 64 bits and compared before it is narrowed into HeaderCopySize.
  UINT64 TableEnd = (UINT64)PE_COFF_TE_HEADER_SIZE + (UINT64)Layout->NumberOfSections * kSectionHeaderSize;
  if (TableEnd > *SizeOfHeaders) {
    return HeaderError(Context, PE_COFF_ERROR_HEADER);
  }
  Layout->HeaderCopySize = (UINT32)TableEnd;
  UINT8 Last;
  // Reading just the last header byte proves that the source reaches that far; the byte itself is
  // not used.
  return ReadExact(Context, *SizeOfHeaders - 1, 1, &Last);
}

// Checks the optional header's shape and the section table's place before filling Layout. Header
// must hold kPeHeaderReadSize bytes, since directory entries are taken from it without another
// read.
EFI_STATUS ReadPeLayout(PE_COFF_IMAGE_CONTEXT *Context, CONST UINT8 *Header, ImageLayout *Layout,
                        UINT16 *Magic, UINT32 *SizeOfImage, UINT32 *SizeOfHeaders, UINT16 *Characteristics) {
  CONST UINT8 *Optional = Header + 24;
  *Magic = Get<UINT16>(Optional, 0);
  if (*Magic != kMagicPe32 && *Magic != kMagicPe32Plus) {
    Context->LoadError = PE_COFF_ERROR_SIGNATURE;
    return EFI_UNSUPPORTED;
  }
  BOOLEAN Plus = *Magic == kMagicPe32Plus;
  // The directories start later in PE32+ because of its wider fields; in both forms their count is
  // the 4 bytes just before them.
  UINT32 DirectoryOffset = Plus ? 0x70 : 0x60;
  UINT32 DirectoryCount = Get<UINT32>(Optional, DirectoryOffset - 4);
  UINT16 SizeOfOptionalHeader = Get<UINT16>(Header, 4 + 16);
  // The size must match the count exactly: 16 directories give 240 for PE32+ and 224 for PE32. The
  // limit of 16 also keeps the directory reads below inside Header.
  if (DirectoryCount > 16 || SizeOfOptionalHeader != DirectoryOffset + 8 * DirectoryCount) {
    return HeaderError(Context, PE_COFF_ERROR_HEADER);
  }
  Context->Machine = Get<UINT16>(Header, 4);
  *Characteristics = Get<UINT16>(Header, 4 + 18);
  *SizeOfImage = Get<UINT32>(Optional, 56);
  *SizeOfHeaders = Get<UINT32>(Optional, 60);
  Layout->NumberOfSections = Get<UINT16>(Header, 4 + 2);
  UINT64 TableStart = (UINT64)Context->PeHeaderOffset + 24 + SizeOfOptionalHeader;
  UINT64 TableEnd = TableStart + (UINT64)Layout->NumberOfSections * kSectionHeaderSize;
  // The section table must lie wholly within the headers, and the headers must end before the
  // image does. This also makes SizeOfHeaders nonzero, which the - 1 below relies on.
  if (TableStart >= *SizeOfHeaders || TableStart >= *SizeOfImage || *SizeOfHeaders >= *SizeOfImage ||
      TableEnd > *SizeOfHeaders || TableEnd > *SizeOfImage) {
    return HeaderError(Context, PE_COFF_ERROR_HEADER);
  }
  UINT8 Last;
  EFI_STATUS Status = ReadExact(Context, *SizeOfHeaders - 1, 1, &Last);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (DirectoryCount > kDirectorySecurity) {
    DataDirectory Security = Get<DataDirectory>(Optional, DirectoryOffset + 8 * kDirectorySecurity);
    if (Security.Size != 0) {
      // The security directory's address is a file offset, not an address in the loaded image, so
      // it goes straight to the reader. The 64-bit sum is tested first because the next one is
      // done in 32 bits.
      if ((UINT64)Security.VirtualAddress + Security.Size > MAX_UINT32) {
        return HeaderError(Context, PE_COFF_ERROR_HEADER);
      }
      Status = ReadExact(Context, Security.VirtualAddress + Security.Size - 1, 1, &Last);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
  }
  Context->ImageType = Get<UINT16>(Optional, 68);
  Context->SectionAlignment = Get<UINT32>(Optional, 32);
  Layout->Adjust = 0;
  Layout->SectionTableOffset = (UINT32)TableStart;
  Layout->AddressOfEntryPoint = Get<UINT32>(Optional, 16);
  Layout->ImageBase = Plus ? Get<UINT64>(Optional, 24) : Get<UINT32>(Optional, 28);
  // The file offset and width of the base field are kept together because they depend on the
  // format: a PE32+ header at 0x80 has its 8-byte base at 0x80 + 24 + 24 = 0xB0.
  Layout->ImageBaseOffset = Context->PeHeaderOffset + 24 + (Plus ? 24 : 28);
  Layout->ImageBaseWidth = Plus ? 8 : 4;
  Layout->HeaderCopySize = *SizeOfHeaders;
  // A directory beyond the declared count is not read, and its entry keeps the zeros from
  // ReadLayout.
  Layout->HasRelocationDirectory = DirectoryCount > kDirectoryRelocation;
  if (Layout->HasRelocationDirectory) {
    Layout->Relocation = Get<DataDirectory>(Optional, DirectoryOffset + 8 * kDirectoryRelocation);
  }
  Layout->HasDebugDirectory = DirectoryCount > kDirectoryDebug;
  if (Layout->HasDebugDirectory) {
    Layout->Debug = Get<DataDirectory>(Optional, DirectoryOffset + 8 * kDirectoryDebug);
  }
  Layout->Resource = {0, 0};
  if (DirectoryCount > kDirectoryResource) {
    Layout->Resource = Get<DataDirectory>(Optional, DirectoryOffset + 8 * kDirectoryResource);
  }
  return EFI_SUCCESS;
}

}  // namespace

// The reader may succeed with fewer bytes than asked for, as PeCoffLoaderBufferRead does at the
// end of its data. Here a short read becomes an error, so callers can use the whole buffer after
// success.
EFI_STATUS ReadExact(PE_COFF_IMAGE_CONTEXT *Context, UINT64 Offset, UINT64 Size, VOID *Buffer) {
  // Where UINTN is 32 bits wide, the casts below would cut off larger values.
  if (Offset > MAX_UINTN || Size > MAX_UINTN) {
    Context->LoadError = PE_COFF_ERROR_READ;
    return EFI_UNSUPPORTED;
  }
  UINTN Read = (UINTN)Size;
  EFI_STATUS Status = Context->ReadImage(Context->Handle, (UINTN)Offset, &Read, Buffer);
  if (EFI_ERROR(Status)) {
    Context->LoadError = PE_COFF_ERROR_READ;
    return Status;
  }
  if (Read != Size) {
    Context->LoadError = PE_COFF_ERROR_READ;
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// Finds the header, picks the TE or PE reader and then checks the machine that reader stored. The
// outputs are to be used only after success.
EFI_STATUS ReadLayout(PE_COFF_IMAGE_CONTEXT *Context, ImageLayout *Layout, UINT16 *Magic, UINT32 *SizeOfImage,
                      UINT32 *SizeOfHeaders, UINT16 *Characteristics) {
  MemClear(Layout, sizeof(*Layout));
  *Magic = 0;
  *SizeOfImage = 0;
  *Characteristics = 0;
  // The PE header offset fills the last four bytes, 0x3C to 0x3F.
  UINT8 Dos[64];
  EFI_STATUS Status = ReadExact(Context, 0, sizeof(Dos), Dos);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Without a DOS signature the TE or PE header is taken to be at offset 0.
  Context->PeHeaderOffset = Get<UINT16>(Dos, 0) == PE_COFF_DOS_SIGNATURE ? Get<UINT32>(Dos, 0x3C) : 0;
  UINT8 Header[kPeHeaderReadSize];
  Status = ReadExact(Context, Context->PeHeaderOffset, sizeof(Header), Header);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Context->IsTe = FALSE;
  if (Get<UINT16>(Header, 0) == PE_COFF_TE_SIGNATURE) {
    Context->IsTe = TRUE;
    Status = ReadTeLayout(Context, Header, Layout, SizeOfHeaders);
  } else if (Get<UINT32>(Header, 0) == PE_COFF_PE_SIGNATURE) {
    Status = ReadPeLayout(Context, Header, Layout, Magic, SizeOfImage, SizeOfHeaders, Characteristics);
  } else {
    Context->LoadError = PE_COFF_ERROR_SIGNATURE;
    return EFI_UNSUPPORTED;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (!KnownMachine(Context->Machine)) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

}  // namespace pe_coff

using namespace pe_coff;

namespace {

// Every section with raw data starts after the headers and its raw data can be read;
// TE images take their size from the sections.
EFI_STATUS CheckSections(PE_COFF_IMAGE_CONTEXT *Context, CONST ImageLayout &Layout, UINT64 *TeImageSize) {
  *TeImageSize = 0;
  for (UINT32 Index = 0; Index < Layout.NumberOfSections; Index++) {
    UINT8 Section[kSectionHeaderSize];
    // Section headers are read one at a time, so no table has to be allocated whatever the section
    // count.
    EFI_STATUS Status = ReadExact(Context, (UINT64)Layout.SectionTableOffset + Index * kSectionHeaderSize,
                                  sizeof(Section), Section);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINT32 VirtualSize = Get<UINT32>(Section, 8);
    UINT32 VirtualAddress = Get<UINT32>(Section, 12);
    UINT32 SizeOfRawData = Get<UINT32>(Section, 16);
    UINT32 PointerToRawData = Get<UINT32>(Section, 20);
    if (Context->IsTe) {
      // A zero VirtualSize falls back to the raw size. This comes before the raw-data test so that
      // sections without file data still count towards the image size.
      UINT64 End = (UINT64)VirtualAddress + (VirtualSize != 0 ? VirtualSize : SizeOfRawData);
      *TeImageSize = End > *TeImageSize ? End : *TeImageSize;
    }
    if (SizeOfRawData == 0) {
      continue;
    }
    // For TE images Adjust + SizeOfHeaders works out to BaseOfCode, so both fields are compared in
    // old file terms. Context->SizeOfHeaders must be set before this function is called.
    if ((UINT64)VirtualAddress < (UINT64)Layout.Adjust + Context->SizeOfHeaders ||
        (UINT64)PointerToRawData < (UINT64)Layout.Adjust + Context->SizeOfHeaders ||
        (UINT64)PointerToRawData + SizeOfRawData > MAX_UINT32) {
      Context->LoadError = PE_COFF_ERROR_HEADER;
      return EFI_UNSUPPORTED;
    }
    UINT8 Last;
    // The check above keeps PointerToRawData at or above Adjust, so the subtraction cannot wrap.
    Status = ReadExact(Context, (UINT64)PointerToRawData + SizeOfRawData - 1 - Layout.Adjust, 1, &Last);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// The first CodeView entry of the debug directory; data kept outside the image grows it.
EFI_STATUS FindCodeView(PE_COFF_IMAGE_CONTEXT *Context, CONST ImageLayout &Layout) {
  if (!Layout.HasDebugDirectory || Layout.Debug.Size == 0) {
    return EFI_SUCCESS;
  }
  UINT64 DebugRva = Layout.Debug.VirtualAddress;
  for (UINT32 Index = 0; Index < Layout.NumberOfSections; Index++) {
    UINT8 Section[kSectionHeaderSize];
    EFI_STATUS Status = ReadExact(Context, (UINT64)Layout.SectionTableOffset + Index * kSectionHeaderSize,
                                  sizeof(Section), Section);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINT64 VirtualAddress = Get<UINT32>(Section, 12);
    UINT64 VirtualSize = Get<UINT32>(Section, 8);
    UINT64 PointerToRawData = Get<UINT32>(Section, 20);
    // The directory is known by its image address, so the section containing it is needed to find
    // it in the file.
    if (DebugRva < VirtualAddress || DebugRva >= VirtualAddress + VirtualSize) {
      continue;
    }
    // For example, address 0x2010 in a section at 0x2000 with raw data at 0x600 gives 0x610; a TE
    // Adjust of 0x1A0 then leaves 0x470.
    UINT64 FileOffset = DebugRva - VirtualAddress + PointerToRawData;
    if (FileOffset < Layout.Adjust) {
      Context->LoadError = PE_COFF_ERROR_HEADER;
      return EFI_UNSUPPORTED;
    }
    FileOffset -= Layout.Adjust;
    // The division drops a trailing partial entry.
    for (UINT32 Entry = 0; Entry < Layout.Debug.Size / kDebugEntrySize; Entry++) {
      UINT8 Debug[kDebugEntrySize];
      Status = ReadExact(Context, FileOffset + (UINT64)Entry * kDebugEntrySize, sizeof(Debug), Debug);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      // Type 2 is CodeView.
      if (Get<UINT32>(Debug, 12) == 2) {
        Context->CodeViewEntryRva = (UINT32)(DebugRva + (UINT64)Entry * kDebugEntrySize);
        if (Get<UINT32>(Debug, 20) == 0 && Get<UINT32>(Debug, 16) != 0) {
          Context->ImageSize += Get<UINT32>(Debug, 16);
        }
        return EFI_SUCCESS;
      }
    }
    // Only the first section containing the directory is searched, and finding no CodeView entry
    // is still success, with CodeViewEntryRva left at 0.
    return EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

}  // namespace

// The caller supplies ReadImage and the Handle it expects; the rest is filled in here. On failure
// the context may be partly updated, so its fields count only after success.
EFI_STATUS EFIAPI PeCoffLoaderGetImageInfo(PE_COFF_IMAGE_CONTEXT *Context) {
  if (Context == NULL || Context->ReadImage == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Context->LoadError = 0;
  ImageLayout Layout;
  UINT16 Magic;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT16 Characteristics;
  EFI_STATUS Status = ReadLayout(Context, &Layout, &Magic, &SizeOfImage, &SizeOfHeaders, &Characteristics);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Context->SizeOfHeaders = SizeOfHeaders;
  if (Context->IsTe) {
    Context->SectionAlignment = 0;
    // A TE header has no characteristics flags, so a relocation directory with both fields zero
    // stands for stripped relocations.
    Context->RelocsStripped = Layout.Relocation.VirtualAddress == 0 && Layout.Relocation.Size == 0;
  } else {
    Context->RelocsStripped = (Characteristics & kCharacteristicRelocsStripped) != 0;
  }
  UINT64 TeImageSize;
  Status = CheckSections(Context, Layout, &TeImageSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Context->ImageSize = Context->IsTe ? TeImageSize : SizeOfImage;
  // Sections alone may end below the header copy, or there may be none, so the size is raised to
  // cover the headers.
  if (Context->IsTe && Context->ImageSize < (UINT64)Layout.Adjust + Layout.HeaderCopySize) {
    Context->ImageSize = (UINT64)Layout.Adjust + Layout.HeaderCopySize;
  }
  // This starts as the link address; a caller loading elsewhere replaces it before the load.
  Context->ImageAddress = Layout.ImageBase + Layout.Adjust;
  Context->RelocateTo = 0;
  Context->CodeViewEntryRva = 0;
  Context->CodeView = NULL;
  Context->PdbName = NULL;
  // Runs last because it may add to ImageSize and set CodeViewEntryRva, both assigned above.
  return FindCodeView(Context, Layout);
}

// A reader over a memory buffer. At or past the end it reports zero bytes with success, and a
// request crossing the end is cut to what is left.
EFI_STATUS EFIAPI PeCoffLoaderBufferRead(VOID *Handle, UINTN Offset, UINTN *ReadSize, VOID *Buffer) {
  CONST PE_COFF_BUFFER_SOURCE *Source = (CONST PE_COFF_BUFFER_SOURCE *)Handle;
  if (Source == NULL || ReadSize == NULL || Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (Offset >= Source->Size) {
    *ReadSize = 0;
    return EFI_SUCCESS;
  }
  // Subtracting is possible because Offset is below Size, and it avoids the wrap that Offset +
  // *ReadSize could have.
  if (*ReadSize > Source->Size - Offset) {
    *ReadSize = Source->Size - Offset;
  }
  CONST UINT8 *From = (CONST UINT8 *)Source->Data + Offset;
  if (From != Buffer) {
    MemCopyUnchecked(Buffer, From, *ReadSize);
  }
  return EFI_SUCCESS;
}

// Unsigned overflow shows as a sum below Address. A range ending exactly at 2^64 gives 0 and is
// refused as well.
EFI_STATUS EFIAPI PeCoffLoaderFlushRange(UINT64 Address, UINT64 Length) {
  return Address + Length < Address ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}
