// The hex editor's sources: a file, a run of blocks of a block device named by a
// mapping, or a range of memory; reading each into the buffer image and writing back.
#include <Guid/FileInfo.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/SortLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/BlockIo.h>
#include <Protocol/SimpleFileSystem.h>

#include "../EditorBars/SafeFileWriter.h"
#include "HexEditor.h"

// Moves bytes between a source and the line list of mBufferImage, in both directions. HexImageRead
// picks a reader by the kind it is given; that reader checks its input, fills a flat pool buffer,
// has LinesFromBuffer turn it into lines and ends in HexReadFinish. HexImageSave picks by the kind
// already stored in mBufferImage, flattens the lines again, writes them and clears Modified. A
// file is written at the size the lines now have, while disk and memory are written at the size
// the caller passes. mMemImage.IoFncs has to be set before memory is read or a changed image
// saved, or both fail.
FileImage mFileImage;
DiskImage mDiskImage;
MemImage mMemImage;

namespace {

// UEFI accepts the create flag only together with read and write, so the three go as one value.
constexpr UINT64 kReadWriteCreate = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;

// Two null names count as equal, and a null never equals a text. A save before any file name is
// stored therefore never takes the "same file" path in FileImageSave.
BOOLEAN SameText(CONST CHAR16 *First, CONST CHAR16 *Second) {
  if (First == nullptr || Second == nullptr) return First == Second;
  return WideCompare(First, Second) == 0;
}

EFI_STATUS LinesWrittenMessage(UINTN Lines) {
  CHAR16 *Text = AppendFormatted(nullptr, u"%d Lines Written", Lines);
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  StatusBarMessageSet(Text);
  EditorPoolFree(Text);
  return EFI_SUCCESS;
}

// The block device mapped as DeviceName.
EFI_STATUS OpenBlockDevice(CONST CHAR16 *DeviceName, EFI_BLOCK_IO_PROTOCOL **BlockIo) {
  *BlockIo = nullptr;
  // Without a shell protocol the path stays null, so that case ends like an unmapped name, in
  // EFI_INVALID_PARAMETER. DiskImageRead relies on this code to tell an unknown device from other
  // failures.
  CONST EFI_DEVICE_PATH_PROTOCOL *Path =
      mShellProtocol == nullptr ? nullptr : mShellProtocol->GetDevicePathFromMap(DeviceName);
  if (Path == nullptr) return EFI_INVALID_PARAMETER;
  EFI_DEVICE_PATH_PROTOCOL *Copy = CloneDevicePath(Path);
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  // LocateDevicePath moves the pointer it is given along the path. Walk takes that movement, so
  // Copy still points to the start of the allocation when it is freed.
  EFI_DEVICE_PATH_PROTOCOL *Walk = Copy;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Walk, &Handle);
  EditorPoolFree(Copy);
  if (EFI_ERROR(Status)) return Status;
  // Opened with GET_PROTOCOL, the interface needs no matching close, which is why the callers
  // simply drop the pointer.
  return gBS->OpenProtocol(Handle, &gEfiBlockIoProtocolGuid, (VOID **)BlockIo, gImageHandle, nullptr,
                           EFI_OPEN_PROTOCOL_GET_PROTOCOL);
}

// TRUE when blocks Offset to Offset + Size - 1 exist and their bytes can be held.
BOOLEAN BlockRangeValid(CONST EFI_BLOCK_IO_MEDIA *Media, UINT64 Offset, UINTN Size, UINTN *Bytes) {
  // Offset is compared with LastBlock first, because the subtraction on the next line would wrap
  // for an offset beyond the end.
  if (Size == 0 || Media->BlockSize == 0 || Offset > Media->LastBlock) return FALSE;
  // LastBlock is the number of the last block, not a count, hence the + 1. With LastBlock 99 and
  // Offset 90 there are 99 - 90 + 1 = 10 blocks left, so Size 10 passes and 11 fails.
  if ((UINT64)Size > Media->LastBlock - Offset + 1) return FALSE;
  // Dividing instead of multiplying keeps the test itself from overflowing; once it passes, the
  // product below fits in a UINTN.
  if ((UINT64)Size > MAX_UINTN / Media->BlockSize) return FALSE;
  *Bytes = Size * Media->BlockSize;
  return TRUE;
}

// Compares the distance to the last byte, Size - 1, so a range may end exactly at the highest
// address. For Offset MAX_UINT64, Size 1 gives 0 <= 0 and passes, while Size 2 gives 1 <= 0 and
// fails. Size 0 is ruled out first, since Size - 1 would wrap.
BOOLEAN MemoryRangeValid(UINT64 Offset, UINTN Size) {
  return Size != 0 && (UINT64)Size - 1 <= MAX_UINT64 - Offset;
}

EFI_STATUS FileImageSave(CONST CHAR16 *FileName) {
  if (FileName == nullptr) return EFI_INVALID_PARAMETER;
  UINT64 Attributes = 0;
  // Only the file the buffer came from, and only while it still exists, can be skipped as
  // unchanged. Under another name, or after the file has vanished, an unmodified buffer is written
  // too.
  if (SameText(FileName, mFileImage.FileName) && PathIsRegularFile(FileName) == EFI_SUCCESS) {
    if (!mBufferImage.Modified) return EFI_SUCCESS;
    if (mFileImage.ReadOnly) {
      // Nothing is written: a failure, and the buffer stays modified.
      StatusBarMessageSet(u"Read Only File Can Not Be Saved");
      return EFI_ACCESS_DENIED;
    }
  }
  if (PathIsDirectoryTest(FileName) == EFI_SUCCESS) {
    StatusBarMessageSet(u"Directory Can Not Be Saved");
    return EFI_LOAD_ERROR;
  }
  SHELL_FILE_HANDLE Existing = nullptr;
  // Looks at the target as it is now, which covers a read-only file under a different name and an
  // attribute changed since the read. If it cannot be opened, Attributes stays 0 for a new file.
  if (!EFI_ERROR(OpenByPathName(FileName, &Existing, EFI_FILE_MODE_READ, 0)) && Existing != nullptr) {
    EFI_FILE_INFO *Info = InfoOfOpenFile(Existing);
    // The handle is closed before the writer replaces the file of that name. Info is a separate
    // allocation that is still read afterwards and freed on its own.
    CloseOpenFile(&Existing);
    if (Info != nullptr) {
      BOOLEAN ReadOnly = (Info->Attribute & EFI_FILE_READ_ONLY) != 0;
      Attributes = Info->Attribute;
      EditorPoolFree(Info);
      if (ReadOnly) {
        StatusBarMessageSet(u"Read Only File Can Not Be Saved");
        return EFI_ACCESS_DENIED;
      }
    }
  }
  UINTN Size = HexTotalSize();
  // The extra byte keeps the request above zero for an empty buffer, so a null result can only
  // mean that memory ran out.
  UINT8 *Bytes = (UINT8 *)PoolAllocZeroed(Size + 1);
  if (Bytes == nullptr) return EFI_OUT_OF_RESOURCES;
  HexLinesToBytes(Bytes, Size);
  // The old file is replaced only once the new content is completely written, and keeps
  // its attributes.
  SafeFileWriter Writer;
  EFI_STATUS Status = SafeFileWriterOpen(&Writer, FileName, Attributes);
  if (EFI_ERROR(Status)) {
    EditorPoolFree(Bytes);
    StatusBarMessageSet(u"Create File Failed");
    return EFI_LOAD_ERROR;
  }
  Status = SafeFileWriterWrite(&Writer, Bytes, Size);
  EditorPoolFree(Bytes);
  // An opened writer is finished exactly once, by abort after a failed write or by commit after a
  // complete one. A failed commit shares the error exit below.
  if (EFI_ERROR(Status)) {
    SafeFileWriterAbort(&Writer);
  } else {
    Status = SafeFileWriterCommit(&Writer);
  }
  if (EFI_ERROR(Status)) {
    StatusBarMessageSet(u"Write File Failed");
    return EFI_LOAD_ERROR;
  }
  // Cleared as soon as the commit has succeeded: the out-of-memory returns further down concern
  // only the message or the stored name, not the written data.
  mBufferImage.Modified = FALSE;
  Status = LinesWrittenMessage(mBufferImage.LineCount);
  // The comparison ignores case, so saving under a name that differs only in case keeps the stored
  // spelling. The copy is made before the old name is freed, so a failed allocation leaves the old
  // one in place.
  if (mFileImage.FileName == nullptr || CompareTextIgnoringCase(&FileName, &mFileImage.FileName) != 0) {
    CHAR16 *Copy = EditorTextCopy(FileName);
    if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
    EditorPoolFree(mFileImage.FileName);
    mFileImage.FileName = Copy;
  }
  mFileImage.ReadOnly = FALSE;
  return Status;
}

EFI_STATUS DiskImageSave(CONST CHAR16 *DeviceName, UINT64 Offset, UINTN Size) {
  if (!mBufferImage.Modified) return EFI_SUCCESS;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_STATUS Status = OpenBlockDevice(DeviceName, &BlockIo);
  if (EFI_ERROR(Status)) return Status;
  UINTN Bytes = 0;
  if (!BlockRangeValid(BlockIo->Media, Offset, Size, &Bytes)) return EFI_INVALID_PARAMETER;
  // Sized by the block range, not by the lines, so the transfer is a whole multiple of the block
  // size: 2 blocks of 512 bytes make 1024 bytes, or 64 full lines.
  UINT8 *Buffer = (UINT8 *)PoolAllocZeroed(Bytes);
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  // Whole lines only: a grown buffer is cut, a shrunk one leaves zeros at the end.
  HexLinesToBytes(Buffer, Bytes);
  Status = BlockIo->WriteBlocks(BlockIo, BlockIo->Media->MediaId, Offset, Bytes, Buffer);
  EditorPoolFree(Buffer);
  if (EFI_ERROR(Status)) return EFI_LOAD_ERROR;
  mBufferImage.Modified = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS MemImageSave(UINT64 Offset, UINTN Size) {
  if (!mBufferImage.Modified) return EFI_SUCCESS;
  if (!MemoryRangeValid(Offset, Size) || mMemImage.IoFncs == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 *Buffer = (UINT8 *)PoolAllocZeroed(Size);
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  HexLinesToBytes(Buffer, Size);
  // With a width of one byte the count passed to the protocol equals the byte count, so Size needs
  // no scaling.
  EFI_STATUS Status = mMemImage.IoFncs->Mem.Write(mMemImage.IoFncs, EfiCpuIoWidthUint8, Offset, Size, Buffer);
  EditorPoolFree(Buffer);
  if (EFI_ERROR(Status)) return EFI_LOAD_ERROR;
  mBufferImage.Modified = FALSE;
  return EFI_SUCCESS;
}

// Replaces the lines by Size bytes of Buffer (which is freed).
EFI_STATUS LinesFromBuffer(UINT8 *Buffer, UINTN Size) {
  // The old lines are dropped before the new ones are built, and a failure in between does not
  // bring them back. The readers therefore call this only after the whole source has been read.
  // Buffer is freed on both outcomes and must not be touched by the caller afterwards.
  HexLinesFree();
  EFI_STATUS Status = HexBytesToLines(Buffer, Size);
  EditorPoolFree(Buffer);
  return Status;
}

}  // namespace

EFI_STATUS MemImageRead(UINT64 Offset, UINTN Size, BOOLEAN Quiet) {
  mBufferImage.Kind = BufferKindMemory;
  if (!MemoryRangeValid(Offset, Size)) {
    StatusBarMessageSet(u"Invalid parameter");
    return EFI_INVALID_PARAMETER;
  }
  if (mMemImage.IoFncs == nullptr) {
    StatusBarMessageSet(u"Memory Specified Not Accessible");
    return EFI_LOAD_ERROR;
  }
  UINT8 *Buffer = (UINT8 *)PoolAllocZeroed(Size);
  if (Buffer == nullptr) {
    StatusBarMessageSet(u"Read Memory Failed");
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = mMemImage.IoFncs->Mem.Read(mMemImage.IoFncs, EfiCpuIoWidthUint8, Offset, Size, Buffer);
  if (EFI_ERROR(Status)) {
    EditorPoolFree(Buffer);
    StatusBarMessageSet(u"Memory Specified Not Accessible");
    return EFI_LOAD_ERROR;
  }
  Status = LinesFromBuffer(Buffer, Size);
  if (EFI_ERROR(Status)) {
    StatusBarMessageSet(u"Read Memory Failed");
    return Status;
  }
  // The range is recorded only once its bytes are in the line list, so a failed read leaves the
  // earlier values.
  mMemImage.Offset = Offset;
  mMemImage.Size = Size;
  Status = HexReadFinish(Quiet);
  if (EFI_ERROR(Status)) StatusBarMessageSet(u"Read Memory Failed");
  return Status;
}

EFI_STATUS DiskImageRead(CONST CHAR16 *DeviceName, UINT64 Offset, UINTN Size, BOOLEAN Quiet) {
  mBufferImage.Kind = BufferKindDisk;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_STATUS Status = OpenBlockDevice(DeviceName, &BlockIo);
  // This code stands for a name with no mapping and gets its own message; other failures to reach
  // the device are reported as read errors.
  if (Status == EFI_INVALID_PARAMETER) {
    StatusBarMessageSet(u"Cannot Find Device");
    return Status;
  }
  if (EFI_ERROR(Status)) {
    StatusBarMessageSet(u"Read Disk Failed");
    return Status;
  }
  UINTN Bytes = 0;
  if (!BlockRangeValid(BlockIo->Media, Offset, Size, &Bytes)) {
    StatusBarMessageSet(u"Invalid Offset + Size");
    return EFI_LOAD_ERROR;
  }
  UINT8 *Buffer = (UINT8 *)PoolAllocZeroed(Bytes);
  if (Buffer == nullptr) {
    StatusBarMessageSet(u"Read Disk Failed");
    return EFI_OUT_OF_RESOURCES;
  }
  Status = BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, Offset, Bytes, Buffer);
  if (EFI_ERROR(Status)) {
    EditorPoolFree(Buffer);
    StatusBarMessageSet(u"Read Disk Failed");
    return EFI_LOAD_ERROR;
  }
  Status = LinesFromBuffer(Buffer, Bytes);
  if (EFI_ERROR(Status)) {
    StatusBarMessageSet(u"Read Disk Failed");
    return Status;
  }
  if (DeviceName != mDiskImage.Name) {
    CHAR16 *Copy = EditorTextCopy(DeviceName);
    if (Copy == nullptr) {
      StatusBarMessageSet(u"Read Disk Failed");
      return EFI_OUT_OF_RESOURCES;
    }
    EditorPoolFree(mDiskImage.Name);
    mDiskImage.Name = Copy;
    mDiskImage.Offset = Offset;
    mDiskImage.Size = Size;
  }
  mDiskImage.BlockSize = BlockIo->Media->BlockSize;
  Status = HexReadFinish(Quiet);
  if (EFI_ERROR(Status)) StatusBarMessageSet(u"Read Disk Failed");
  return Status;
}

// Collects the outcome in Error, so that failures while opening, checking or reading meet in one
// place that frees the buffer and reports the name and status. A file that does not exist is no
// error if it can be created: it becomes an empty buffer of size 0.
EFI_STATUS FileImageRead(CONST CHAR16 *FileName, BOOLEAN Quiet) {
  EFI_STATUS Error = EFI_SUCCESS;
  UINT8 *Buffer = nullptr;
  UINTN Size = 0;
  BOOLEAN ReadOnly = FALSE;
  SHELL_FILE_HANDLE Handle = nullptr;
  if (FileName == nullptr) {
    Error = EFI_INVALID_PARAMETER;
  } else {
    EFI_STATUS Status = OpenByPathName(FileName, &Handle, EFI_FILE_MODE_READ, 0);
    if (!EFI_ERROR(Status)) {
      EFI_FILE_INFO *Info = Handle == nullptr ? nullptr : InfoOfOpenFile(Handle);
      if (Handle == nullptr || Info == nullptr) {
        Error = EFI_LOAD_ERROR;
      } else if ((Info->Attribute & EFI_FILE_DIRECTORY) != 0) {
        Error = EFI_INVALID_PARAMETER;
      } else if (Info->FileSize > MAX_UINTN - 1) {
        // The limit is one below MAX_UINTN because Size + 1 bytes are allocated next and must not
        // wrap to 0.
        Error = EFI_LOAD_ERROR;
      } else {
        ReadOnly = (Info->Attribute & EFI_FILE_READ_ONLY) != 0;
        Size = (UINTN)Info->FileSize;
        Buffer = (UINT8 *)PoolAllocZeroed(Size + 1);
        if (Buffer == nullptr) {
          Error = EFI_OUT_OF_RESOURCES;
        } else {
          // Read goes in as the room available and comes back as the count delivered. A short
          // read, such as 90 of 100 bytes, counts as a failure, since the zeroed rest would
          // otherwise appear as file content.
          UINTN Read = Size;
          Status = ReadOpenFile(Handle, &Read, Buffer);
          if (EFI_ERROR(Status) || Read != Size) Error = EFI_LOAD_ERROR;
        }
      }
      EditorPoolFree(Info);
      if (Handle != nullptr) CloseOpenFile(&Handle);
    } else if (Status == EFI_NOT_FOUND) {
      // A new file: make sure it could be created, without leaving it behind.
      Status = OpenByPathName(FileName, &Handle, kReadWriteCreate, 0);
      if (!EFI_ERROR(Status)) {
        Status = DeleteOpenFile(&Handle);
        // A failed delete is reported as a warning, which EFI_ERROR does not catch, so it is
        // turned into a real error here.
        if (Status == EFI_WARN_DELETE_FAILURE) Status = EFI_ACCESS_DENIED;
      }
      if (EFI_ERROR(Status)) Error = Status;
      // One byte is allocated although Size is 0, so the new file can take the same path as a file
      // that was read.
      Buffer = (UINT8 *)PoolAllocZeroed(1);
      if (Buffer == nullptr && !EFI_ERROR(Error)) Error = EFI_OUT_OF_RESOURCES;
    } else {
      Error = EFI_LOAD_ERROR;
    }
  }
  if (EFI_ERROR(Error)) {
    EditorPoolFree(Buffer);
    CHAR16 *Text =
        AppendFormatted(nullptr, u"Read error on file %s: %r", FileName == nullptr ? u"" : FileName, Error);
    if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
    StatusBarMessageSet(Text);
    EditorPoolFree(Text);
    return Error;
  }
  mFileImage.Size = Size;
  mFileImage.ReadOnly = ReadOnly;
  // Compares pointers, not text: a caller may pass mFileImage.FileName itself to read the file
  // again, and then nothing is copied or freed.
  if (FileName != mFileImage.FileName) {
    CHAR16 *Copy = EditorTextCopy(FileName);
    if (Copy == nullptr) {
      EditorPoolFree(Buffer);
      return EFI_OUT_OF_RESOURCES;
    }
    EditorPoolFree(mFileImage.FileName);
    mFileImage.FileName = Copy;
  }
  EFI_STATUS Status = LinesFromBuffer(Buffer, Size);
  if (EFI_ERROR(Status)) {
    StatusBarMessageSet(u"Error parsing file.");
    return Status;
  }
  mBufferImage.Kind = BufferKindFile;
  return HexReadFinish(Quiet);
}

// Only the arguments belonging to Kind are used; the others are ignored. An unknown kind gives
// EFI_NOT_FOUND.
EFI_STATUS HexImageRead(CONST CHAR16 *FileName, CONST CHAR16 *DiskName, UINT64 DiskOffset, UINTN DiskSize,
                        UINT64 MemOffset, UINTN MemSize, UINT32 Kind, BOOLEAN Quiet) {
  mBufferImage.Kind = Kind;
  switch (Kind) {
    case BufferKindDisk:
      return DiskImageRead(DiskName, DiskOffset, DiskSize, Quiet);
    case BufferKindMemory:
      return MemImageRead(MemOffset, MemSize, Quiet);
    case BufferKindFile:
      return FileImageRead(FileName, Quiet);
    default:
      return EFI_NOT_FOUND;
  }
}

// Takes no kind: the target is of the sort the buffer was last read as, so a buffer read from disk
// cannot be written to a file by passing FileName.
EFI_STATUS HexImageSave(CONST CHAR16 *FileName, CONST CHAR16 *DiskName, UINT64 DiskOffset, UINTN DiskSize,
                        UINT64 MemOffset, UINTN MemSize) {
  switch (mBufferImage.Kind) {
    case BufferKindFile:
      return FileImageSave(FileName);
    case BufferKindDisk:
      return DiskImageSave(DiskName, DiskOffset, DiskSize);
    case BufferKindMemory:
      return MemImageSave(MemOffset, MemSize);
    default:
      return EFI_NOT_FOUND;
  }
}
