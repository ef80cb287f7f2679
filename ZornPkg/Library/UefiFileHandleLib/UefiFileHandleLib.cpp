// File-protocol wrappers, file information and directory walking.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/FileHandleLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

// The handle is the file protocol pointer under another type. The cast checks nothing, so the
// exported routines test for null before they use it.
EFI_FILE_PROTOCOL *File(SHELL_FILE_HANDLE Handle) {
  return static_cast<EFI_FILE_PROTOCOL *>(Handle);
}

// Reads the next directory entry into Buffer; the size read is returned in *Size.
// A file-information record as a file system returned it in Read bytes: its own size
// lies between its fixed part and what was read, and its name ends inside it. Callers
// copy Size bytes of the record and read its name, so nothing else may be trusted.
BOOLEAN RecordIsSound(CONST EFI_FILE_INFO *Info, UINTN Read) {
  // This test must come before the subtraction below, which would wrap for a smaller size. The two
  // bounds together also reject a Read shorter than the fixed part.
  if (Info->Size < SIZE_OF_EFI_FILE_INFO || Info->Size > Read) {
    return FALSE;
  }
  // A size of 100 leaves (100 - 80) / 2 = 10 characters to search. A size of exactly 80 leaves
  // none and is refused, since even an empty name needs its terminator.
  UINTN Characters = ((UINTN)Info->Size - SIZE_OF_EFI_FILE_INFO) / sizeof(CHAR16);
  for (UINTN Index = 0; Index < Characters; Index++) {
    if (Info->FileName[Index] == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// Size carries the buffer's capacity in and the byte count out. Success with a count of 0 means
// the end of the directory, so callers must test the count before they use the record.
EFI_STATUS ReadEntry(EFI_FILE_PROTOCOL *Dir, EFI_FILE_INFO *Buffer, UINTN *Size) {
  *Size = FILE_HANDLE_DIRECTORY_ENTRY_SIZE;
  EFI_STATUS Status = Dir->Read(Dir, Size, Buffer);
  ASSERT(Status != EFI_BUFFER_TOO_SMALL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // An entry larger than the buffer, or too small to hold the record's fixed part,
  // is a broken answer of the file system.
  if (*Size > FILE_HANDLE_DIRECTORY_ENTRY_SIZE || (*Size != 0 && !RecordIsSound(Buffer, *Size))) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

}  // namespace

extern "C" {

// ReadSize and Buffer go to the file system unchecked; only the handle is tested here.
EFI_STATUS EFIAPI ShellMemberReadFile(SHELL_FILE_HANDLE FileHandle, UINTN *ReadSize, VOID *Buffer) {
  if (FileHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  return File(FileHandle)->Read(File(FileHandle), ReadSize, Buffer);
}

EFI_STATUS EFIAPI ShellMemberWriteFile(SHELL_FILE_HANDLE FileHandle, UINTN *BufferSize, VOID *Buffer) {
  if (FileHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  return File(FileHandle)->Write(File(FileHandle), BufferSize, Buffer);
}

EFI_STATUS EFIAPI CloseFileHandle(SHELL_FILE_HANDLE FileHandle) {
  if (FileHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  return File(FileHandle)->Close(File(FileHandle));
}

// Under UEFI, Delete closes the handle too, even when the file stays and a warning status comes
// back.
EFI_STATUS EFIAPI ShellMemberDeleteFile(SHELL_FILE_HANDLE FileHandle) {
  if (FileHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  return File(FileHandle)->Delete(File(FileHandle));
}

EFI_STATUS EFIAPI ShellMemberGetFilePosition(SHELL_FILE_HANDLE FileHandle, UINT64 *Position) {
  if (FileHandle == NULL || Position == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  return File(FileHandle)->GetPosition(File(FileHandle), Position);
}

EFI_STATUS EFIAPI ShellMemberSetFilePosition(SHELL_FILE_HANDLE FileHandle, UINT64 Position) {
  if (FileHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  return File(FileHandle)->SetPosition(File(FileHandle), Position);
}

EFI_STATUS EFIAPI ShellMemberFlushFile(SHELL_FILE_HANDLE FileHandle) {
  if (FileHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  return File(FileHandle)->Flush(File(FileHandle));
}

EFI_STATUS EFIAPI ShellMemberSetFileInfo(SHELL_FILE_HANDLE FileHandle, CONST EFI_FILE_INFO *FileInfo) {
  if (FileHandle == NULL || FileInfo == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // The record's own Size tells the file system how much to read, so the caller's buffer must
  // really be that long.
  return File(FileHandle)
      ->SetInfo(File(FileHandle), &gEfiFileInfoGuid, (UINTN)FileInfo->Size, (VOID *)FileInfo);
}

EFI_FILE_INFO *EFIAPI ShellMemberGetFileInfo(SHELL_FILE_HANDLE FileHandle) {
  if (FileHandle == NULL) {
    return NULL;
  }
  // Asking with no buffer makes the file system report the size it needs. EFI_BUFFER_TOO_SMALL is
  // therefore the expected answer, and even a success is treated as a failure.
  UINTN Size = 0;
  EFI_STATUS Status = File(FileHandle)->GetInfo(File(FileHandle), &gEfiFileInfoGuid, &Size, NULL);
  // A record shorter than its fixed part would be read past its end.
  if (Status != EFI_BUFFER_TOO_SMALL || Size < SIZE_OF_EFI_FILE_INFO) {
    return NULL;
  }
  EFI_FILE_INFO *Info = static_cast<EFI_FILE_INFO *>(PoolAllocZeroed(Size));
  if (Info == NULL) {
    return NULL;
  }
  // The second call overwrites Size, so the allocated size is kept to refuse a larger answer
  // before the record is searched up to it.
  UINTN Asked = Size;
  Status = File(FileHandle)->GetInfo(File(FileHandle), &gEfiFileInfoGuid, &Size, Info);
  if (EFI_ERROR(Status) || Size > Asked || !RecordIsSound(Info, Size)) {
    PoolFree(Info);
    return NULL;
  }
  // The caller owns the record and releases it with PoolFree.
  return Info;
}

EFI_STATUS EFIAPI ShellMemberGetFileSize(SHELL_FILE_HANDLE FileHandle, UINT64 *Size) {
  if (FileHandle == NULL || Size == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_FILE_INFO *Info = ShellMemberGetFileInfo(FileHandle);
  if (Info == NULL) {
    // The cause is lost in the null result, so a failed allocation is reported as a device error
    // as well.
    return EFI_DEVICE_ERROR;
  }
  *Size = Info->FileSize;
  PoolFree(Info);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleIsDirectoryTest(SHELL_FILE_HANDLE DirHandle) {
  if (DirHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_FILE_INFO *Info = ShellMemberGetFileInfo(DirHandle);
  if (Info == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // The attribute is read out before the record is freed.
  BOOLEAN Directory = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
  PoolFree(Info);
  return Directory ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI ReadFirstDirectoryEntry(SHELL_FILE_HANDLE DirHandle, EFI_FILE_INFO **Buffer) {
  if (DirHandle == NULL || Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *Buffer = NULL;
  EFI_STATUS Status = HandleIsDirectoryTest(DirHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The buffer has the full entry size from the start, because ReadNextDirectoryEntry reuses it
  // and does not enlarge it.
  EFI_FILE_INFO *Entry = static_cast<EFI_FILE_INFO *>(PoolAllocZeroed(FILE_HANDLE_DIRECTORY_ENTRY_SIZE));
  if (Entry == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Position 0 restarts the listing, wherever earlier reads had left it.
  Status = File(DirHandle)->SetPosition(File(DirHandle), 0);
  if (EFI_ERROR(Status)) {
    PoolFree(Entry);
    return Status;
  }
  UINTN Size = 0;
  Status = ReadEntry(File(DirHandle), Entry, &Size);
  if (EFI_ERROR(Status) || Size == 0) {
    PoolFree(Entry);
    // No error with a count of 0 is an empty directory, which has its own status so that success
    // guarantees an entry.
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  *Buffer = Entry;
  return EFI_SUCCESS;
}

// Buffer must come from ReadFirstDirectoryEntry. It is freed here only at the end of the
// directory; after an error, or when the caller stops early, the caller still has to free it. On
// an error NoFile keeps its old value.
EFI_STATUS EFIAPI ReadNextDirectoryEntry(SHELL_FILE_HANDLE DirHandle, EFI_FILE_INFO *Buffer,
                                         BOOLEAN *NoFile) {
  if (DirHandle == NULL || Buffer == NULL || NoFile == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Size = 0;
  EFI_STATUS Status = ReadEntry(File(DirHandle), Buffer, &Size);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *NoFile = FALSE;
  if (Size == 0) {
    PoolFree(Buffer);
    *NoFile = TRUE;
  }
  return EFI_SUCCESS;
}

// Puts Source in front of the string, growing the buffer if needed. CurrentSize counts bytes, not
// characters, and both it and the pointer change only once the reallocation has succeeded.
CHAR16 *EFIAPI PrependGrowString(CHAR16 **Destination, UINTN *CurrentSize, CONST CHAR16 *Source) {
  ASSERT(Destination != NULL && CurrentSize != NULL);
  if (Destination == NULL || CurrentSize == NULL) {
    return NULL;
  }
  if (Source == NULL) {
    return *Destination;
  }
  UINTN SourceSize = StrSize(Source);
  UINTN DestinationSize = 0;
  if (*Destination != NULL) {
    DestinationSize = StrSize(*Destination);
    ASSERT(DestinationSize <= *CurrentSize);
    // A string longer than its stated buffer would make the reallocation cut it short.
    if (DestinationSize > *CurrentSize) {
      return NULL;
    }
  }
  UINTN NewSize = *CurrentSize;
  // The string fits in CurrentSize, so one step of twice the source is enough. With 12 bytes in
  // use out of 12 and a 10-byte source, 22 are needed and the size becomes 32.
  while (NewSize < DestinationSize + SourceSize) {
    NewSize += 2 * SourceSize;
  }
  // This runs even when the size stays the same, so the string may move and older pointers to it
  // must not be used.
  CHAR16 *Grown = static_cast<CHAR16 *>(PoolRealloc(*CurrentSize, NewSize, *Destination));
  if (Grown == NULL) {
    return NULL;
  }
  *Destination = Grown;
  *CurrentSize = NewSize;
  UINTN SourceLength = SourceSize / sizeof(CHAR16) - 1;
  UINTN DestinationLength = DestinationSize == 0 ? 0 : DestinationSize / sizeof(CHAR16) - 1;
  // The old text has to move before Source is written over its start, and the ranges may overlap.
  // For "fs0:" before "\dir\", six characters go to index 4, the terminator among them, and four
  // then fill 0 to 3. With no old string, the single character moved becomes the terminator.
  MemCopy(Grown + SourceLength, Grown, (DestinationLength + 1) * sizeof(CHAR16));
  MemCopy(Grown, Source, SourceLength * sizeof(CHAR16));
  return Grown;
}

}  // extern "C"
