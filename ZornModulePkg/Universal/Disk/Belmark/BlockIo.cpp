// The block interfaces of a RAM disk: every transfer is one copy between the caller's
// buffer and the disk memory; the asynchronous interface completes before it returns.
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Belmark.h"

namespace belmark {

namespace {

enum class Direction { Read, Write };

RamDiskPrivate *DiskOf(EFI_BLOCK_IO_PROTOCOL *This) {
  return CR(This, RamDiskPrivate, BlockIo, RamDiskSignature);
}
RamDiskPrivate *DiskOf(EFI_BLOCK_IO2_PROTOCOL *This) {
  return CR(This, RamDiskPrivate, BlockIo2, RamDiskSignature);
}

// One forward string copy, which processors with fast string moves run at memory speed;
// a destination that starts inside the source (a buffer lying in the disk) takes the
// library's overlap-safe copy.
VOID CopyBytes(VOID *To, CONST VOID *From, UINTN Length) {
  if ((UINTN)From < (UINTN)To && (UINTN)To - (UINTN)From < Length) {
    MemCopyUnchecked(To, From, Length);
    return;
  }
  __asm__ __volatile__("cld; rep movsb" : "+D"(To), "+S"(From), "+c"(Length) : : "memory");
}

EFI_STATUS Transfer(RamDiskPrivate *Disk, Direction Way, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                    VOID *Buffer) {
  const EFI_BLOCK_IO_MEDIA &Media = Disk->Media;
  if (MediaId != Media.MediaId) return EFI_MEDIA_CHANGED;
  if (Way == Direction::Write && Media.ReadOnly) return EFI_WRITE_PROTECTED;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (BufferSize == 0) return EFI_SUCCESS;
  if (BufferSize % Media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  // Compared as distances from Lba, so that no sum can wrap around.
  UINT64 Blocks = BufferSize / Media.BlockSize;
  if (Lba > Media.LastBlock || Blocks - 1 > Media.LastBlock - Lba) return EFI_INVALID_PARAMETER;
  VOID *At = (VOID *)(UINTN)(Disk->StartingAddr + Lba * Media.BlockSize);
  if (Way == Direction::Read) {
    CopyBytes(Buffer, At, BufferSize);
  } else {
    CopyBytes(At, Buffer, BufferSize);
  }
  return EFI_SUCCESS;
}

// A finished request's token: completed and signalled when it carries an event.
VOID Complete(EFI_BLOCK_IO2_TOKEN *Token) {
  if (Token == nullptr || Token->Event == nullptr) return;
  Token->TransactionStatus = EFI_SUCCESS;
  gBS->SignalEvent(Token->Event);
}

EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                             VOID *Buffer) {
  return Transfer(DiskOf(This), Direction::Read, MediaId, Lba, BufferSize, Buffer);
}

EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                              VOID *Buffer) {
  return Transfer(DiskOf(This), Direction::Write, MediaId, Lba, BufferSize, Buffer);
}

EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ResetEx(EFI_BLOCK_IO2_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadBlocksEx(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                               EFI_BLOCK_IO2_TOKEN *Token, UINTN BufferSize, VOID *Buffer) {
  EFI_STATUS Status = Transfer(DiskOf(This), Direction::Read, MediaId, Lba, BufferSize, Buffer);
  if (!EFI_ERROR(Status)) Complete(Token);
  return Status;
}

EFI_STATUS EFIAPI WriteBlocksEx(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                EFI_BLOCK_IO2_TOKEN *Token, UINTN BufferSize, VOID *Buffer) {
  EFI_STATUS Status = Transfer(DiskOf(This), Direction::Write, MediaId, Lba, BufferSize, Buffer);
  if (!EFI_ERROR(Status)) Complete(Token);
  return Status;
}

EFI_STATUS EFIAPI FlushBlocksEx(EFI_BLOCK_IO2_PROTOCOL *This, EFI_BLOCK_IO2_TOKEN *Token) {
  if (DiskOf(This)->Media.ReadOnly) return EFI_WRITE_PROTECTED;
  Complete(Token);
  return EFI_SUCCESS;
}

}  // namespace

const EFI_BLOCK_IO_PROTOCOL gBlockIoTemplate = {
    EFI_BLOCK_IO_PROTOCOL_REVISION, nullptr, Reset, ReadBlocks, WriteBlocks, FlushBlocks};
const EFI_BLOCK_IO2_PROTOCOL gBlockIo2Template = {nullptr, ResetEx, ReadBlocksEx, WriteBlocksEx,
                                                  FlushBlocksEx};

}  // namespace belmark
