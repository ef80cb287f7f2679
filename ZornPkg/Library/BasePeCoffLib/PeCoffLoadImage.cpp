// Copying an image's headers and sections to its load address. Every byte written lies
// inside the image the header reading measured.
#include <Library/DebugLib.h>

#include "PeCoffInternal.h"

using namespace pe_coff;

namespace {

// Places an image in memory: PeCoffLoaderLoadImage measures it again, checks the destination and
// copies the headers, then LoadSections fills in the sections. Only after that can LoadCodeView
// and FindHiiResource run, because both read their tables from the loaded bytes. Header addresses
// count from the unstripped image, so Layout.Adjust comes off before they are used as offsets from
// Image. Fail pairs a returned status with the reason left in LoadError.
EFI_STATUS Fail(PE_COFF_IMAGE_CONTEXT *Context, UINT32 Error, EFI_STATUS Status) {
  Context->LoadError = Error;
  return Status;
}

EFI_STATUS LoadSections(PE_COFF_IMAGE_CONTEXT *Context, CONST ImageLayout &Layout, UINT8 *Image,
                        UINT64 Span) {
  for (UINT32 Index = 0; Index < Layout.NumberOfSections; Index++) {
    UINT8 Section[kSectionHeaderSize];
    EFI_STATUS Status = ReadExact(Context, (UINT64)Layout.SectionTableOffset + Index * kSectionHeaderSize,
                                  sizeof(Section), Section);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINT64 VirtualSize = Get<UINT32>(Section, 8);
    UINT64 VirtualAddress = Get<UINT32>(Section, 12);
    UINT64 SizeOfRawData = Get<UINT32>(Section, 16);
    UINT64 PointerToRawData = Get<UINT32>(Section, 20);
    // Raw data may be padded past VirtualSize, so the smaller size is read, and a VirtualSize of 0
    // lets the raw size count. VirtualSize 0x1800 with 0x1000 raw bytes reads 0x1000 and clears
    // 0x800; VirtualSize 0x800 reads 0x800 and clears none.
    UINT64 ToRead = (VirtualSize == 0 || VirtualSize > SizeOfRawData) ? SizeOfRawData : VirtualSize;
    // Both the bytes read and the bytes zeroed after them must lie inside the image.
    UINT64 Extent = VirtualSize > ToRead ? VirtualSize : ToRead;
    // The first test keeps the unsigned subtraction from wrapping. Inside accepts an empty range
    // that starts exactly at Span, so the last test turns away an empty section placed there.
    if (VirtualAddress < Layout.Adjust || !Inside(VirtualAddress - Layout.Adjust, Extent, Span) ||
        (Extent == 0 && VirtualAddress - Layout.Adjust >= Span)) {
      return Fail(Context, PE_COFF_ERROR_SECTION, EFI_LOAD_ERROR);
    }
    UINT8 *Base = Image + (VirtualAddress - Layout.Adjust);
    if (ToRead != 0) {
      // Tested only when there are bytes to read, so a section without raw data may have a file
      // pointer of 0.
      if (PointerToRawData < Layout.Adjust) {
        return Fail(Context, PE_COFF_ERROR_SECTION, EFI_LOAD_ERROR);
      }
      Status = ReadExact(Context, PointerToRawData - Layout.Adjust, ToRead, Base);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    // Clears just the tail up to VirtualSize; the gap from there to the next section keeps
    // whatever the memory held.
    if (VirtualSize > ToRead) {
      MemClear(Base + ToRead, (UINTN)(VirtualSize - ToRead));
    }
  }
  return EFI_SUCCESS;
}

// The CodeView record and the PDB name after it; a name without its terminator inside
// the record is not taken.
EFI_STATUS LoadCodeView(PE_COFF_IMAGE_CONTEXT *Context, CONST ImageLayout &Layout, UINT8 *Image,
                        UINT64 Span) {
  if (Context->CodeViewEntryRva == 0) {
    return EFI_SUCCESS;
  }
  UINT64 EntryOffset = Context->CodeViewEntryRva;
  if (EntryOffset < Layout.Adjust || !Inside(EntryOffset - Layout.Adjust, kDebugEntrySize, Span)) {
    return Fail(Context, PE_COFF_ERROR_HEADER, EFI_UNSUPPORTED);
  }
  CONST UINT8 *Entry = Image + (EntryOffset - Layout.Adjust);
  UINT64 DataSize = Get<UINT32>(Entry, 16);
  UINT64 DataRva = Get<UINT32>(Entry, 20);
  UINT64 DataFileOffset = Get<UINT32>(Entry, 24);
  UINT8 *Record;
  if (DataRva != 0) {
    if (DataRva < Layout.Adjust || !Inside(DataRva - Layout.Adjust, DataSize, Span)) {
      return Fail(Context, PE_COFF_ERROR_HEADER, EFI_UNSUPPORTED);
    }
    Record = Image + (DataRva - Layout.Adjust);
  } else {
    // Kept outside the image: read into the room the header reading added at its end.
    if (DataSize > Span || DataFileOffset < Layout.Adjust) {
      return Fail(Context, PE_COFF_ERROR_HEADER, EFI_UNSUPPORTED);
    }
    // The record ends exactly at the image's end: with Span 0x3000 and DataSize 0x40 it starts at
    // 0x2FC0.
    Record = Image + (Span - DataSize);
    EFI_STATUS Status = ReadExact(Context, DataFileOffset - Layout.Adjust, DataSize, Record);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  if (DataSize < 4) {
    return Fail(Context, PE_COFF_ERROR_HEADER, EFI_UNSUPPORTED);
  }
  UINT32 Signature = Get<UINT32>(Record, 0);
  UINT64 HeaderSize = Signature == SIGNATURE_32('N', 'B', '1', '0')   ? 0x10
                      : Signature == SIGNATURE_32('R', 'S', 'D', 'S') ? 0x18
                      : Signature == SIGNATURE_32('M', 'T', 'O', 'C') ? 0x14
                                                                      : 0;
  if (HeaderSize == 0) {
    return EFI_SUCCESS;  // another kind of record: no name
  }
  if (DataSize < HeaderSize) {
    return Fail(Context, PE_COFF_ERROR_HEADER, EFI_UNSUPPORTED);
  }
  // Set before the name is looked for, so a record whose name has no terminator is still reported,
  // while PdbName keeps its former value.
  Context->CodeView = Record;
  for (UINT64 Offset = HeaderSize; Offset < DataSize; Offset++) {
    if (Record[Offset] == 0) {
      Context->PdbName = (CHAR8 *)(Record + HeaderSize);
      break;
    }
  }
  return EFI_SUCCESS;
}

// The data of the resource named "HII": the root directory's named entries are searched
// for it, then the first entry of each level below is followed to its data entry. Every
// offset is checked against the directory's size and every read against the image.
constexpr UINT32 kResourceDirectorySize = 16;
constexpr UINT32 kResourceEntrySize = 8;
constexpr UINT32 kResourceDataEntrySize = 16;
// In an entry's second field this bit marks the rest as the offset of another directory; when it
// is clear, the offset is that of a data entry.
constexpr UINT32 kResourceSubdirectory = 0x80000000u;
constexpr UINT32 kResourceNamed = 0x80000000u;
// Directory levels below the name: type, name and language make three in practice.
constexpr UINT32 kResourceMaxDepth = 8;

EFI_STATUS FindHiiResource(PE_COFF_IMAGE_CONTEXT *Context, CONST ImageLayout &Layout, CONST UINT8 *Image,
                           UINT64 Span) {
  // Cleared first, so that a missing resource, which counts as success, and a broken directory
  // both leave 0.
  Context->HiiResourceData = 0;
  DataDirectory Resource = Layout.Resource;
  if (Resource.VirtualAddress == 0 || Resource.Size == 0) {
    return EFI_SUCCESS;
  }
  // No Adjust comes off here: the caller gets this far only when it is 0, so an RVA equals the
  // offset from Image.
  if (!Inside(Resource.VirtualAddress, Resource.Size, Span)) {
    return Fail(Context, PE_COFF_ERROR_HEADER, EFI_UNSUPPORTED);
  }
  CONST UINT8 *Root = Image + Resource.VirtualAddress;
  UINT32 Size = Resource.Size;
  auto Fits = [&](UINT64 Offset, UINT64 Length) { return Offset <= Size && Length <= Size - Offset; };
  if (!Fits(0, kResourceDirectorySize)) {
    return Fail(Context, PE_COFF_ERROR_HEADER, EFI_UNSUPPORTED);
  }
  UINT32 Named = Get<UINT16>(Root, 12);
  for (UINT32 Index = 0; Index < Named; Index++) {
    UINT64 EntryAt = kResourceDirectorySize + (UINT64)Index * kResourceEntrySize;
    if (!Fits(EntryAt, kResourceEntrySize)) {
      return Fail(Context, PE_COFF_ERROR_HEADER, EFI_UNSUPPORTED);
    }
    UINT32 Name = Get<UINT32>(Root, EntryAt);
    if ((Name & kResourceNamed) == 0) {
      continue;
    }
    UINT32 NameAt = Name & ~kResourceNamed;
    if (!Fits(NameAt, 2)) {
      return Fail(Context, PE_COFF_ERROR_HEADER, EFI_UNSUPPORTED);
    }
    // The length counts 16-bit characters, without itself. A name at 0x60 with length 3 takes 0x62
    // to 0x67, which just fits a directory of 0x68 bytes.
    UINT16 Length = Get<UINT16>(Root, NameAt);
    if (!Fits(NameAt + 2, (UINT64)Length * 2)) {
      return Fail(Context, PE_COFF_ERROR_HEADER, EFI_UNSUPPORTED);
    }
    if (Length != 3 || Get<UINT16>(Root, NameAt + 2) != 'H' || Get<UINT16>(Root, NameAt + 4) != 'I' ||
        Get<UINT16>(Root, NameAt + 6) != 'I') {
      continue;
    }
    UINT32 Target = Get<UINT32>(Root, EntryAt + 4);
    // Eight levels may be followed and a ninth fails, which ends the walk when a directory points
    // back at itself. With the bit already clear the loop is skipped and the name leads straight
    // to a data entry.
    for (UINT32 Depth = 0; (Target & kResourceSubdirectory) != 0; Depth++) {
      UINT32 DirectoryAt = Target & ~kResourceSubdirectory;
      if (Depth == kResourceMaxDepth || !Fits(DirectoryAt, kResourceDirectorySize + kResourceEntrySize)) {
        return Fail(Context, PE_COFF_ERROR_HEADER, EFI_UNSUPPORTED);
      }
      Target = Get<UINT32>(Root, DirectoryAt + kResourceDirectorySize + 4);
    }
    if (!Fits(Target, kResourceDataEntrySize)) {
      return Fail(Context, PE_COFF_ERROR_HEADER, EFI_UNSUPPORTED);
    }
    // Unlike the offsets followed so far this is an RVA, so it is checked against the image and
    // not the directory.
    UINT32 DataRva = Get<UINT32>(Root, Target);
    UINT32 DataSize = Get<UINT32>(Root, Target + 4);
    if (!Inside(DataRva, DataSize, Span)) {
      return Fail(Context, PE_COFF_ERROR_HEADER, EFI_UNSUPPORTED);
    }
    Context->HiiResourceData = Context->ImageAddress + DataRva;
    return EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI PeCoffLoaderLoadImage(PE_COFF_IMAGE_CONTEXT *Context) {
  if (Context == NULL || Context->ReadImage == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // The info call stores the link address and the measured size in the context it is given.
  // Working on a copy keeps the caller's destination; on failure only LoadError is carried back.
  PE_COFF_IMAGE_CONTEXT Check;
  MemCopyUnchecked(&Check, Context, sizeof(Check));
  EFI_STATUS Status = PeCoffLoaderGetImageInfo(&Check);
  if (EFI_ERROR(Status)) {
    Context->LoadError = Check.LoadError;
    return Status;
  }
  if (Context->ImageSize < Check.ImageSize) {
    return Fail(Context, PE_COFF_ERROR_SIZE, EFI_BUFFER_TOO_SMALL);
  }
  if (Context->ImageAddress == 0) {
    return Fail(Context, PE_COFF_ERROR_ADDRESS, EFI_INVALID_PARAMETER);
  }
  // Without relocations the image can run only at its link address, which is what
  // Check.ImageAddress holds here.
  if (Check.RelocsStripped) {
    if (Check.ImageAddress != Context->ImageAddress) {
      return Fail(Context, PE_COFF_ERROR_ADDRESS, EFI_INVALID_PARAMETER);
    }
    if (Check.ImageType == kSubsystemRuntimeDriver) {
      return Fail(Context, PE_COFF_ERROR_STRIPPED_RUNTIME, EFI_LOAD_ERROR);
    }
  }
  // The zero test guards the division. A TE image is exempt, as its start is shifted by the
  // stripped headers.
  if (!Check.IsTe && Check.SectionAlignment != 0 && Context->ImageAddress % Check.SectionAlignment != 0) {
    DEBUG((DEBUG_WARN, "PEIM Image Address 0x%11p doesn't meet with section alignment 0x%x.\n",
           (VOID *)(UINTN)Context->ImageAddress, Check.SectionAlignment));
    return Fail(Context, PE_COFF_ERROR_ALIGNMENT, EFI_INVALID_PARAMETER);
  }

  ImageLayout Layout;
  UINT16 Magic;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT16 Characteristics;
  Status = ReadLayout(Context, &Layout, &Magic, &SizeOfImage, &SizeOfHeaders, &Characteristics);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Measured by the image, not by the caller's claim: no byte goes past what it needs.
  PE_COFF_IMAGE_CONTEXT Measured = *Context;
  Measured.ImageSize = Check.ImageSize;
  UINT64 Span = LoadedSpan(&Measured, Layout);
  UINT8 *Image = (UINT8 *)(UINTN)Context->ImageAddress;
  if (!Inside(0, Layout.HeaderCopySize, Span)) {
    return Fail(Context, PE_COFF_ERROR_SECTION, EFI_LOAD_ERROR);
  }
  Status = ReadExact(Context, 0, Layout.HeaderCopySize, Image);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = LoadSections(Context, Layout, Image, Span);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Layout.AddressOfEntryPoint < Layout.Adjust || Layout.AddressOfEntryPoint - Layout.Adjust >= Span) {
    return Fail(Context, PE_COFF_ERROR_HEADER, EFI_UNSUPPORTED);
  }
  // With Adjust 0x200, an image loaded at 0x10200 and an entry RVA of 0x1000, the entry point is
  // 0x11000.
  Context->EntryPoint = Context->ImageAddress + Layout.AddressOfEntryPoint - Layout.Adjust;
  // Allows 8 bytes for every 2 bytes of the directory, block headers included, so it is an upper
  // bound on one 64-bit value per fixup: 12 bytes of directory give 48.
  Context->FixupDataSize = Layout.HasRelocationDirectory ? (UINT64)Layout.Relocation.Size / 2 * 8 : 0;
  Context->CodeViewEntryRva = Check.CodeViewEntryRva;
  Status = LoadCodeView(Context, Layout, Image, Span);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Layout.Adjust == 0 ? FindHiiResource(Context, Layout, Image, Span) : EFI_SUCCESS;
}
