// dblk: dumps blocks of the block device behind a shell mapping.
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/BlockIo.h>

#include "MachineAccess.h"

namespace {

CONST CHAR16 kCommand[] = u"dblk";
// Larger requests are cut down to this count, which also bounds the read buffer.
constexpr UINT64 kMaxBlocks = 0x10;

// Reads the blocks into one aligned buffer and prints them as hex rows. Blocks must be between 1
// and kMaxBlocks, which RunDblk ensures.
SHELL_STATUS DumpBlocks(EFI_BLOCK_IO_PROTOCOL *BlockIo, UINT64 Lba, UINT64 Blocks) {
  EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  // An alignment of 0 means no requirement; using 1 keeps the rounding below from dividing by
  // zero.
  UINT32 IoAlign = Media->IoAlign == 0 ? 1 : Media->IoAlign;
  UINT64 Size = (UINT64)Media->BlockSize * Blocks;  // at most 16 blocks of a 32-bit size
  VOID *Allocation = nullptr;
  UINT8 *Buffer = nullptr;
  // With at least one block requested, this happens when the medium reports a block size of 0.
  // Buffer then stays null and the call ends in the read error below.
  if (Size == 0) {
    PrintColored(-1, -1, u"  BlockSize: 0x%08x, BlockCount: 0x%08x\r\n", Media->BlockSize, (UINT32)Blocks);
  } else if (Size + IoAlign <= MAX_UINTN) {
    // The extra IoAlign bytes leave room to move the start up to an aligned address.
    Allocation = PoolAllocZeroed((UINTN)(Size + IoAlign));
    if (Allocation != nullptr) {
      UINTN Start = (UINTN)Allocation;
      // Rounds up to a multiple of IoAlign: 0x1004 with alignment 0x200 gives 0x1203 / 0x200 *
      // 0x200 = 0x1200.
      Buffer = reinterpret_cast<UINT8 *>((Start + IoAlign - 1) / IoAlign * IoAlign);
    }
  }
  SHELL_STATUS Result = SHELL_SUCCESS;
  // A missing buffer skips the device call and shares the error path with a failed read, so both
  // return SHELL_DEVICE_ERROR.
  EFI_STATUS Status = Buffer == nullptr
                          ? EFI_OUT_OF_RESOURCES
                          : BlockIo->ReadBlocks(BlockIo, Media->MediaId, Lba, (UINTN)Size, Buffer);
  if (EFI_ERROR(Status)) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_READ_ERROR, mDebug1HiiHandle, kCommand, u"BlockIo");
    Result = SHELL_DEVICE_ERROR;
  } else {
    PrintHiiMessage(-1, -1, nullptr, STR_DBLK_HEADER, mDebug1HiiHandle, Lba, (UINT32)Size,
                    (UINT32)(UINTN)BlockIo);
    PrintHexRows(2, 0, (UINTN)Size, Buffer);
  }
  // The original pointer has to be freed, not Buffer, which may lie further in.
  if (Allocation != nullptr) PoolFree(Allocation);
  return Result;
}

SHELL_STATUS RunDblk(ListLink *Arguments) {
  // Counts the command name too, so 2 to 4 means a device with an optional LBA and block count.
  UINTN Count = CountPositionalArguments(Arguments);
  if (Count > 4) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_MANY, mDebug1HiiHandle, kCommand);
    return SHELL_INVALID_PARAMETER;
  }
  if (Count < 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_FEW, mDebug1HiiHandle, kCommand);
    return SHELL_INVALID_PARAMETER;
  }
  CONST CHAR16 *Device = PositionalArgument(Arguments, 1);
  CONST CHAR16 *LbaText = PositionalArgument(Arguments, 2);
  CONST CHAR16 *BlocksText = PositionalArgument(Arguments, 3);
  // Defaults for omitted arguments: one block, starting at LBA 0.
  UINT64 Lba = 0, Blocks = 1;
  // Errors are collected rather than returned at once, so a bad LBA and a bad block count are both
  // reported.
  BOOLEAN Valid = TRUE;
  if (LbaText != nullptr &&
      (!IsNumberString(LbaText, TRUE) || EFI_ERROR(ParseNumberText(LbaText, &Lba, TRUE, FALSE)))) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_INVALID_ARG, mDebug1HiiHandle, kCommand, LbaText);
    Valid = FALSE;
  }
  if (BlocksText != nullptr) {
    if (!IsNumberString(BlocksText, TRUE) || EFI_ERROR(ParseNumberText(BlocksText, &Blocks, TRUE, FALSE)) ||
        Blocks == 0) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_INVALID_ARG, mDebug1HiiHandle, kCommand, BlocksText);
      Valid = FALSE;
    } else if (Blocks > kMaxBlocks) {
      // Too many blocks is not an error: 0x20 quietly becomes 0x10, while 0 is rejected above.
      Blocks = kMaxBlocks;
    }
  }
  if (!Valid) return SHELL_INVALID_PARAMETER;

  CONST EFI_DEVICE_PATH_PROTOCOL *MapPath = mShellProtocol->GetDevicePathFromMap(Device);
  if (MapPath == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_INVALID_ARG, mDebug1HiiHandle, kCommand, Device);
    return SHELL_INVALID_PARAMETER;
  }
  // LocateDevicePath advances the pointer it is given past the part it matched, so it gets a copy
  // and MapPath stays as it was.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(MapPath);
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Remaining, &Handle))) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_NO_PROTOCOL_ON_MAP, mDebug1HiiHandle, kCommand, Device,
                    u"BlockIo");
    return SHELL_INVALID_PARAMETER;
  }
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  // GET_PROTOCOL fetches the interface without claiming the device exclusively, so drivers already
  // using it stay connected.
  if (EFI_ERROR(gBS->OpenProtocol(Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo),
                                  gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    return SHELL_NOT_FOUND;
  SHELL_STATUS Result = DumpBlocks(BlockIo, Lba, Blocks);
  // Reached whether or not the dump succeeded, since DumpBlocks returns its failures as a status.
  gBS->CloseProtocol(Handle, &gEfiBlockIoProtocolGuid, gImageHandle, nullptr);
  return Result;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandDblk(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  static CONST ShellOptionSpec kOptions[] = {{nullptr, OptionTableEnd}};
  ListLink *Arguments = nullptr;
  SHELL_STATUS Result = Debug1ParseCommandLine(kCommand, kOptions, FALSE, &Arguments);
  if (Result != SHELL_SUCCESS) return Result;
  // RunDblk has many early returns; keeping it separate lets the argument list be released once,
  // here, for all of them.
  Result = RunDblk(Arguments);
  ReleaseArgumentList(Arguments);
  return Result;
}
