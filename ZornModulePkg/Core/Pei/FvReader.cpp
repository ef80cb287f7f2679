// The two firmware-volume readers (FFS2 and FFS3): volume entry, file search with the
// state and checksum rules, file and volume information.
#include <Library/AssertText.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

#include "FwVol.h"

namespace {

// Checks a firmware volume's header and then walks the files inside it, for both FFS2 and FFS3.
// The two reader objects share the same functions and differ in the IsFfs3 flag, which InstanceOf
// recovers from the PPI pointer embedded in the object. ProcessVolume must accept a volume first,
// because later calls rely on its lengths. Volume and file handles are simply the addresses of
// their headers. FindFileEx does the searching, and FileSizeWithin bounds a file before its
// contents are read. Section searches pass on to FindSectionInFile.
FvPpiInstance *InstanceOf(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This) {
  FvPpiInstance *Instance = BASE_CR(This, FvPpiInstance, Fv);
  ASSERT(Instance->Signature == PEI_FV_PPI_SIGNATURE);
  return Instance;
}

// With this polarity, erased flash reads as ones, so state bits are written by clearing them.
BOOLEAN Erased(CONST EFI_FIRMWARE_VOLUME_HEADER *Volume) {
  return (Volume->Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
}

// The highest set bit of the file's state as written (erase polarity undone), or 0.
UINT8 HighestStateBit(CONST EFI_FIRMWARE_VOLUME_HEADER *Volume, CONST EFI_FFS_FILE_HEADER *File) {
  // The highest bit tells the latest step the file reached. With erase polarity set, a stored 0xF8
  // becomes 0x07, whose highest bit is 0x04, EFI_FILE_DATA_VALID.
  UINT8 State = Erased(Volume) ? (UINT8)~File->State : File->State;
  UINT8 Bit = 0x80;
  while (Bit != 0 && (State & Bit) == 0) {
    Bit >>= 1;
  }
  return Bit;
}

BOOLEAN IsLarge(CONST EFI_FFS_FILE_HEADER *File) {
  return (File->Attributes & FFS_ATTRIB_LARGE_FILE) != 0;
}

// The large-file header carries an extra 64-bit size, making it 32 bytes instead of 24. The
// attribute alone decides, so callers must know that enough room is left before reading the longer
// form.
UINTN HeaderSizeOf(CONST EFI_FFS_FILE_HEADER *File) {
  return IsLarge(File) ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
}

BOOLEAN HeaderChecksumOk(CONST EFI_FFS_FILE_HEADER *File) {
  UINT8 Sum = ByteSum8((CONST UINT8 *)File, HeaderSizeOf(File));
  // The file checksum and the state are outside the header checksum, since the state changes as
  // the file is written. If they are 0xAA and 0xF8, a correct header sums to 0xA2, and taking both
  // away leaves 0 modulo 256.
  Sum = (UINT8)(Sum - File->IntegrityCheck.Checksum.File - File->State);
  return Sum == 0;
}

// Size must be at least the header size, or the subtraction would wrap; callers get it from
// FileSizeWithin, which ensures that.
BOOLEAN DataChecksumOk(CONST EFI_FFS_FILE_HEADER *File, UINT64 Size) {
  UINTN HeaderSize = HeaderSizeOf(File);
  UINT8 Expected = FFS_FIXED_CHECKSUM;
  if ((File->Attributes & FFS_ATTRIB_CHECKSUM) != 0) {
    // The stored byte and the data must add up to 0 modulo 256: a data sum of 0x30 expects 0xD0,
    // and a sum of 0 expects 0 after the cast. Without the checksum attribute the fixed value is
    // expected instead.
    Expected = (UINT8)(0x100 - ByteSum8((CONST UINT8 *)File + HeaderSize, (UINTN)(Size - HeaderSize)));
  }
  return File->IntegrityCheck.Checksum.File == Expected;
}

// Where the files of a volume begin.
UINT64 FirstFileOffset(CONST EFI_FIRMWARE_VOLUME_HEADER *Volume) {
  UINT64 Offset = Volume->HeaderLength;
  if (Volume->ExtHeaderOffset != 0) {
    CONST EFI_FIRMWARE_VOLUME_EXT_HEADER *Ext =
        (CONST EFI_FIRMWARE_VOLUME_EXT_HEADER *)((CONST UINT8 *)Volume + Volume->ExtHeaderOffset);
    // An extension header pushes the first file behind itself. At offset 0x60 with size 0x14 it
    // ends at 0x74, and the files begin at the next 8-byte boundary, 0x78.
    Offset = (UINT64)Volume->ExtHeaderOffset + Ext->ExtHeaderSize;
  }
  return (Offset + 7) & ~7ull;
}

BOOLEAN TypeMatches(EFI_FV_FILETYPE SearchType, EFI_FV_FILETYPE Type) {
  // Pad files fill gaps, so they stay hidden even from a search for all types or for the pad type
  // itself.
  if (Type == EFI_FV_FILETYPE_FFS_PAD) {
    return FALSE;
  }
  if (SearchType == PEI_FV_SEARCH_DISPATCHABLE) {
    return Type == EFI_FV_FILETYPE_PEIM || Type == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER ||
           Type == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  }
  return SearchType == EFI_FV_FILETYPE_ALL || SearchType == Type;
}

// The file search of both readers: by name (always from the first file) or by type
// (after *FileHandle, or from the first file when it is NULL).
EFI_STATUS FindFileEx(CONST EFI_FIRMWARE_VOLUME_HEADER *Volume, CONST EFI_GUID *Name,
                      EFI_FV_FILETYPE SearchType, EFI_PEI_FILE_HANDLE *FileHandle) {
  // The format comes from the volume's own GUID and not from the reader that was called.
  BOOLEAN IsFfs3 = CompareGuid(&Volume->FileSystemGuid, &gEfiFirmwareFileSystem3Guid);
  UINT64 Length = Volume->FvLength;
  CONST UINT8 *Base = (CONST UINT8 *)Volume;
  UINT64 Offset;
  if (Name != NULL || *FileHandle == NULL) {
    Offset = FirstFileOffset(Volume);
  } else {
    // The previous file's size is checked again before it is used to step on; 0 means the handle
    // cannot be continued from.
    UINT64 Size = FileSizeWithin(Volume, (CONST EFI_FFS_FILE_HEADER *)*FileHandle);
    if (Size == 0) {
      *FileHandle = NULL;
      return EFI_NOT_FOUND;
    }
    // Files start at 8-byte boundaries from the volume base: offset 0x48 plus size 0x35 is 0x7D,
    // so the next header is at 0x80.
    Offset = ((UINT64)((CONST UINT8 *)*FileHandle - Base) + Size + 7) & ~7ull;
  }
  *FileHandle = NULL;

  // A header must begin more than its own size before the end. The subtraction cannot wrap for a
  // volume that VolumeHeaderOk accepted, as its length covers at least the volume header.
  while (Offset < Length - sizeof(EFI_FFS_FILE_HEADER)) {
    CONST EFI_FFS_FILE_HEADER *File = (CONST EFI_FFS_FILE_HEADER *)(Base + Offset);
    UINT8 State = HighestStateBit(Volume, File);
    // State 0 is free space, where the files end. A header that is valid without finished data, or
    // a bit above the known states, also ends the search.
    if (State == 0 || State == EFI_FILE_HEADER_VALID || State > EFI_FILE_HEADER_INVALID) {
      return EFI_NOT_FOUND;
    }
    // The header was never completed or was marked invalid, so its size field cannot be used; just
    // the header itself is stepped over. Both header sizes are multiples of 8, which keeps Offset
    // aligned.
    if (State == EFI_FILE_HEADER_CONSTRUCTION || State == EFI_FILE_HEADER_INVALID) {
      Offset += HeaderSizeOf(File);
      continue;
    }
    // A size below the header or past the volume cannot be stepped over.
    UINT64 Size = FileSizeWithin(Volume, File);
    if (Size == 0) {
      return EFI_NOT_FOUND;
    }
    // A deleted file still has a usable size, so the search continues behind it without looking at
    // its checksums.
    if (State == EFI_FILE_DELETED) {
      Offset = (Offset + Size + 7) & ~7ull;
      continue;
    }
    // Data valid or marked for update.
    if (!HeaderChecksumOk(File)) {
      ASSERT_TEXT(FALSE, "FileHeaderChecksum == 0");
      return EFI_NOT_FOUND;
    }
    // A large file in an FFS2 volume is skipped and does not end the search, because its size is
    // already known to fit.
    if (IsLarge(File) && !IsFfs3) {
      DEBUG((DEBUG_ERROR, "Found a FFS3 formatted file: %g in a non-FFS3 formatted FV.\n", &File->Name));
      Offset = (Offset + Size + 7) & ~7ull;
      continue;
    }
    if (!DataChecksumOk(File, Size)) {
      ASSERT_TEXT(FALSE, "FileDataChecksum == Expected");
      return EFI_NOT_FOUND;
    }
    BOOLEAN Match = Name != NULL ? CompareGuid(&File->Name, Name) : TypeMatches(SearchType, File->Type);
    if (Match) {
      *FileHandle = (EFI_PEI_FILE_HANDLE)File;
      return EFI_SUCCESS;
    }
    Offset = (Offset + Size + 7) & ~7ull;
  }
  return EFI_NOT_FOUND;
}

// Accepts a volume and returns its address as the handle. The caller has to keep the buffer in
// place, since nothing is copied and later calls read the volume there.
EFI_STATUS EFIAPI ProcessVolume(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This, VOID *Buffer, UINTN BufferSize,
                                EFI_PEI_FV_HANDLE *FvHandle) {
  InstanceOf(This);
  ASSERT(FvHandle != NULL);
  if (FvHandle == NULL || Buffer == NULL) {
    return FvHandle == NULL ? EFI_INVALID_PARAMETER : EFI_VOLUME_CORRUPTED;
  }
  // Every later read trusts the header's lengths and reads its fields in place: a volume
  // enters only when they hold, at an 8-byte boundary.
  if (((UINTN)Buffer & 7) != 0 || !VolumeHeaderOk((CONST EFI_FIRMWARE_VOLUME_HEADER *)Buffer, BufferSize)) {
    return EFI_VOLUME_CORRUPTED;
  }
  *FvHandle = (EFI_PEI_FV_HANDLE)Buffer;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FindFileByType(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This, EFI_FV_FILETYPE SearchType,
                                 EFI_PEI_FV_HANDLE FvHandle, EFI_PEI_FILE_HANDLE *FileHandle) {
  InstanceOf(This);
  if (FvHandle == NULL || FileHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  return FindFileEx((CONST EFI_FIRMWARE_VOLUME_HEADER *)FvHandle, NULL, SearchType, FileHandle);
}

// Has two modes. A set *FvHandle limits the search to that volume; a NULL one tries the recorded
// volumes in table order and returns the volume of the first match through *FvHandle.
EFI_STATUS EFIAPI FindFileByName(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This, CONST EFI_GUID *FileName,
                                 EFI_PEI_FV_HANDLE *FvHandle, EFI_PEI_FILE_HANDLE *FileHandle) {
  InstanceOf(This);
  if (FileName == NULL || FvHandle == NULL || FileHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (*FvHandle != NULL) {
    // The type argument 0 plays no part here, because FindFileEx ignores it when a name is given.
    return FindFileEx((CONST EFI_FIRMWARE_VOLUME_HEADER *)*FvHandle, FileName, 0, FileHandle);
  }
  CorePrivateData *Private = CoreFromIdt();
  for (UINTN Index = 0; Private != NULL && Index < Private->FvCount; Index++) {
    FvRecord &Record = Private->Fv[Index];
    if (Record.FvPpi == NULL) {
      continue;
    }
    if (!EFI_ERROR(
            FindFileEx((CONST EFI_FIRMWARE_VOLUME_HEADER *)Record.FvHandle, FileName, 0, FileHandle))) {
      *FvHandle = Record.FvHandle;
      return EFI_SUCCESS;
    }
  }
  *FileHandle = NULL;
  return EFI_NOT_FOUND;
}

// Alignment exponents of the data-alignment bits, without and with data-alignment-2.
CONST UINT8 mAlignmentExponents[2][8] = {{0, 4, 7, 9, 10, 12, 15, 16}, {17, 18, 19, 20, 21, 22, 23, 24}};

// Finds the volume from the file address, since the call carries no volume handle, and then
// repeats the size, state and format checks because the handle comes from the caller. The
// checksums are not computed again.
EFI_STATUS EFIAPI GetFileInfo2(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This, EFI_PEI_FILE_HANDLE FileHandle,
                               EFI_FV_FILE_INFO2 *FileInfo) {
  FvPpiInstance *Instance = InstanceOf(This);
  CorePrivateData *Private = CoreFromIdt();
  if (FileHandle == NULL || FileInfo == NULL || Private == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  FvRecord *Record = VolumeOfFile(Private, FileHandle);
  if (Record == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  CONST EFI_FIRMWARE_VOLUME_HEADER *Volume = Record->FvHeader;
  CONST EFI_FFS_FILE_HEADER *File = (CONST EFI_FFS_FILE_HEADER *)FileHandle;
  UINT64 Size = FileSizeWithin(Volume, File);
  if (Size == 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 State = HighestStateBit(Volume, File);
  // These are the two states in which the data is complete; a file marked for update stays
  // readable until its replacement is done.
  if (State != EFI_FILE_DATA_VALID && State != EFI_FILE_MARKED_FOR_UPDATE) {
    return EFI_INVALID_PARAMETER;
  }
  if (IsLarge(File) && !Instance->IsFfs3) {
    DEBUG((DEBUG_ERROR, "It is a FFS3 formatted file: %g in a non-FFS3 formatted FV.\n", &File->Name));
    return EFI_INVALID_PARAMETER;
  }
  UINTN HeaderSize = HeaderSizeOf(File);
  GuidCopy(&FileInfo->FileName, &File->Name);
  FileInfo->FileType = File->Type;
  // The three alignment bits index the table, which gives a power of two. Attributes 0x18 yield
  // index 3 and exponent 9, or 512 bytes; with the second alignment bit also set, the other row
  // gives 20, or 1 MiB.
  UINT8 AlignmentBits = (File->Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;
  UINT32 Attributes =
      mAlignmentExponents[(File->Attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) != 0 ? 1 : 0][AlignmentBits];
  if ((File->Attributes & FFS_ATTRIB_FIXED) != 0) {
    Attributes |= EFI_FV_FILE_ATTRIB_FIXED;
  }
  if ((Volume->Attributes & EFI_FVB2_MEMORY_MAPPED) != 0) {
    Attributes |= EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
  }
  FileInfo->FileAttributes = Attributes;
  // The buffer describes what follows the header, so a 0x118-byte file with the 24-byte header
  // reports 0x100 bytes.
  FileInfo->Buffer = (UINT8 *)FileHandle + HeaderSize;
  FileInfo->BufferSize = (UINT32)(Size - HeaderSize);
  // Files have no status of their own here; they report the one recorded for their volume.
  FileInfo->AuthenticationStatus = Record->AuthenticationStatus;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetFileInfo(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This, EFI_PEI_FILE_HANDLE FileHandle,
                              EFI_FV_FILE_INFO *FileInfo) {
  if (FileInfo == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_FV_FILE_INFO2 Info2;
  EFI_STATUS Status = GetFileInfo2(This, FileHandle, &Info2);
  if (!EFI_ERROR(Status)) {
    // The older structure is the leading part of the newer one, lacking the authentication status
    // at its end, so copying its size is enough. On failure the caller's structure is left
    // untouched.
    MemCopyUnchecked(FileInfo, &Info2, sizeof(*FileInfo));
  }
  return Status;
}

EFI_STATUS EFIAPI GetVolumeInfo(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This, EFI_PEI_FV_HANDLE FvHandle,
                                EFI_FV_INFO *VolumeInfo) {
  InstanceOf(This);
  if (FvHandle == NULL || VolumeInfo == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  CONST EFI_FIRMWARE_VOLUME_HEADER *Volume = (CONST EFI_FIRMWARE_VOLUME_HEADER *)FvHandle;
  if (Volume->Signature != EFI_FVH_SIGNATURE) {
    return EFI_INVALID_PARAMETER;
  }
  // Clearing first leaves FvName all zero for a volume without an extension header, which is where
  // the name is stored.
  MemClear(VolumeInfo, sizeof(*VolumeInfo));
  VolumeInfo->FvAttributes = Volume->Attributes;
  GuidCopy(&VolumeInfo->FvFormat, &Volume->FileSystemGuid);
  if (Volume->ExtHeaderOffset != 0) {
    GuidCopy(
        &VolumeInfo->FvName,
        &((CONST EFI_FIRMWARE_VOLUME_EXT_HEADER *)((CONST UINT8 *)Volume + Volume->ExtHeaderOffset))->FvName);
  }
  VolumeInfo->FvStart = FvHandle;
  VolumeInfo->FvSize = Volume->FvLength;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FindSectionByType2(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This, EFI_SECTION_TYPE SearchType,
                                     UINTN SearchInstance, EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData,
                                     UINT32 *AuthenticationStatus);

// Asks for the first matching section, instance 0, and drops the authentication status, which this
// older interface cannot return.
EFI_STATUS EFIAPI FindSectionByType(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This, EFI_SECTION_TYPE SearchType,
                                    EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData) {
  UINT32 AuthenticationStatus = 0;
  return FindSectionByType2(This, SearchType, 0, FileHandle, SectionData, &AuthenticationStatus);
}

}  // namespace

// Declared between the two unnamed namespaces on purpose: inside one of them it would name a
// separate function local to this file.
EFI_STATUS EFIAPI FindSectionInFile(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This, BOOLEAN IsFfs3,
                                    EFI_SECTION_TYPE SearchType, UINTN SearchInstance,
                                    EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData,
                                    UINT32 *AuthenticationStatus);

namespace {

EFI_STATUS EFIAPI FindSectionByType2(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This, EFI_SECTION_TYPE SearchType,
                                     UINTN SearchInstance, EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData,
                                     UINT32 *AuthenticationStatus) {
  FvPpiInstance *Instance = InstanceOf(This);
  // Hands the reader's format on, because FindSectionInFile cannot see the enclosing FvPpiInstance
  // type's flag through its other arguments alone.
  return FindSectionInFile(This, Instance->IsFfs3, SearchType, SearchInstance, FileHandle, SectionData,
                           AuthenticationStatus);
}

}  // namespace

// The initializers are positional, so their order must follow the fields of
// EFI_PEI_FIRMWARE_VOLUME_PPI. The signature and revision at the end are what CurrentReader
// compares.
#define FV_PPI_MEMBERS                                                                            \
  {                                                                                               \
    ProcessVolume, FindFileByType, FindFileByName, GetFileInfo, GetVolumeInfo, FindSectionByType, \
        GetFileInfo2, FindSectionByType2, EFI_PEI_FIRMWARE_VOLUME_PPI_SIGNATURE,                  \
        EFI_PEI_FIRMWARE_VOLUME_PPI_REVISION                                                      \
  }

FvPpiInstance gPeiFfs2FvPpi = {PEI_FV_PPI_SIGNATURE, FALSE, FV_PPI_MEMBERS};
FvPpiInstance gPeiFfs3FvPpi = {PEI_FV_PPI_SIGNATURE, TRUE, FV_PPI_MEMBERS};

BOOLEAN VolumeHeaderOk(CONST EFI_FIRMWARE_VOLUME_HEADER *Volume, UINT64 Size) {
  // Read through copies: an image inside a section may lie at any address.
  EFI_FIRMWARE_VOLUME_HEADER Header;
  if (Size < sizeof(Header)) {
    return FALSE;
  }
  MemCopyUnchecked(&Header, Volume, sizeof(Header));
  UINT64 Length = Header.FvLength;
  // The declared length must cover the header and fit in the Size bytes on hand; a shorter volume
  // inside a larger buffer is accepted.
  if (Header.Signature != EFI_FVH_SIGNATURE || Header.HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) ||
      Length < Header.HeaderLength || Length > Size) {
    return FALSE;
  }
  if (Header.ExtHeaderOffset != 0) {
    UINT64 ExtOffset = Header.ExtHeaderOffset;
    // The fixed part of the extension header must lie inside the volume before it is copied, and
    // must start on a 4-byte boundary.
    if (ExtOffset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > Length || (ExtOffset & 3) != 0) {
      return FALSE;
    }
    EFI_FIRMWARE_VOLUME_EXT_HEADER Ext;
    MemCopyUnchecked(&Ext, (CONST UINT8 *)Volume + ExtOffset, sizeof(Ext));
    // The declared size is then checked too, as FirstFileOffset adds it to find the first file.
    // The 64-bit sum keeps a large 32-bit size from wrapping.
    if (Ext.ExtHeaderSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) ||
        ExtOffset + Ext.ExtHeaderSize > Length) {
      return FALSE;
    }
  }
  return TRUE;
}

// Returns the file's size including its header, or 0 when the file does not fit in the volume.
// Callers treat 0 as an error, which is unambiguous because a valid size is never below the header
// size.
UINT64 FileSizeWithin(CONST EFI_FIRMWARE_VOLUME_HEADER *Volume, CONST EFI_FFS_FILE_HEADER *File) {
  UINT64 Length = Volume->FvLength;
  UINTN Address = (UINTN)File, Base = (UINTN)Volume;
  // The tests run in this order so that no subtraction wraps: first the address is at or above the
  // base, then its distance is within the length, then a basic header fits in what remains. Only
  // after that are the file's fields read.
  if (Address < Base || Address - Base > Length || Length - (Address - Base) < sizeof(EFI_FFS_FILE_HEADER)) {
    return 0;
  }
  UINT64 Room = Length - (Address - Base);
  UINT64 Size;
  UINTN HeaderSize = HeaderSizeOf(File);
  if (IsLarge(File)) {
    // The extended size lies beyond the basic header, so the longer header must fit before it is
    // read.
    if (Room < sizeof(EFI_FFS_FILE_HEADER2)) {
      return 0;
    }
    Size = ((CONST EFI_FFS_FILE_HEADER2 *)File)->ExtendedSize;
    ASSERT_TEXT(Size > 0x00FFFFFF, "FileLength > 0x00FFFFFF");
  } else {
    Size = FfsSize24(File->Size);
  }
  // For a volume of 0x1000 bytes and a file at 0xF00, Room is 0x100: a size of 0x100 is returned,
  // while 0x120 gives 0.
  return Size < HeaderSize || Size > Room ? 0 : Size;
}
