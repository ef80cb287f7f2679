// loadpcirom: the UEFI driver images of PCI option-ROM files are loaded (decompressed
// first when compressed) and started, then every controller is connected unless -nc.
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/FileHandleLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Decompress.h>

#include <Protocol/SimpleFileSystem.h>

#include "Debug1Commands.h"

namespace {

// The last header field read is the 16-bit one at offset 24, so a header needs 26 bytes to be
// readable.
constexpr UINTN kRomHeaderSize = 26;
// Enough to cover the fields read from this structure: the signature at 0, the length at 16, the
// code type at 20 and the indicator byte at 21.
constexpr UINTN kPcirSize = 24;
constexpr UINT16 kRomSignature = 0xAA55;
constexpr UINT32 kEfiRomSignature = 0x0EF1;
constexpr UINT8 kCodeTypeEfi = 3;
constexpr UINT16 kSubsystemBootServiceDriver = 11;
constexpr UINT16 kSubsystemRuntimeDriver = 12;
constexpr UINT16 kMachineX64 = 0x8664;
constexpr UINTN kFilePathCharacters = 280;

const ShellOptionSpec kLoadPciRomOptions[] = {{u"-nc", OptionFlag}, {nullptr, OptionTableEnd}};

// Builds the value from single bytes, low byte first, so Bytes may have any alignment. The file
// bytes 55 AA give 0xAA55.
UINT16 Read16(CONST UINT8 *Bytes) {
  return (UINT16)(Bytes[0] | Bytes[1] << 8);
}
// Each half is widened to UINT32 before the shift, which keeps the upper half out of a signed
// int's sign bit. The bytes F1 0E 00 00 give 0x0EF1.
UINT32 Read32(CONST UINT8 *Bytes) {
  return (UINT32)Read16(Bytes) | (UINT32)Read16(Bytes + 2) << 16;
}

// Result starts as a failure and changes only when LoadAndStart has started a driver. One started
// driver therefore makes the walk a success, and later images that fail do not undo it.
struct RomWalk {
  EFI_STATUS Result = EFI_NOT_FOUND;
  UINTN UefiImages = 0;  // driver images found, whether they loaded or not
};

VOID ReportImage(EFI_STRING_ID Id, CONST CHAR16 *FileName, UINTN Index) {
  PrintHiiMessage(-1, -1, nullptr, Id, mDebug1HiiHandle, u"loadpcirom", FileName, Index);
}

// A compressed image through the platform's decompress protocol; null when it cannot
// be decompressed (the image is then passed over).
VOID *DecompressImage(CONST UINT8 *Image, UINTN Size, UINTN *DecompressedSize) {
  EFI_DECOMPRESS_PROTOCOL *Decompress = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDecompressProtocolGuid, nullptr, (VOID **)&Decompress)))
    return nullptr;
  UINT32 DestinationSize = 0, ScratchSize = 0;
  if (EFI_ERROR(
          Decompress->GetInfo(Decompress, (VOID *)Image, (UINT32)Size, &DestinationSize, &ScratchSize)) ||
      DestinationSize == 0)
    return nullptr;
  VOID *Destination = PoolAllocZeroed(DestinationSize);
  // A scratch size of zero still allocates one byte, so a null pointer here means just one thing:
  // the allocation failed.
  VOID *Scratch = PoolAllocZeroed(ScratchSize != 0 ? ScratchSize : 1);
  // Preset so that a failed allocation takes the same cleanup path as a failed decompression.
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (Destination != nullptr && Scratch != nullptr)
    Status = Decompress->Decompress(Decompress, (VOID *)Image, (UINT32)Size, Destination, DestinationSize,
                                    Scratch, ScratchSize);
  if (Scratch != nullptr) PoolFree(Scratch);
  // On failure the destination is released here and *DecompressedSize is left untouched. On
  // success the buffer passes to the caller, which has to free it.
  if (EFI_ERROR(Status)) {
    if (Destination != nullptr) PoolFree(Destination);
    return nullptr;
  }
  *DecompressedSize = DestinationSize;
  return Destination;
}

// Loads one driver from memory and starts it. Both failures are reported and leave Walk.Result as
// it was, so the walk goes on with the next image.
VOID LoadAndStart(RomWalk &Walk, CONST UINT8 *Image, UINTN ImageSize, CONST CHAR16 *FileName, UINTN Index) {
  CHAR16 PathText[kFilePathCharacters];
  // The image comes from a buffer, so the device path merely names its origin: the second image of
  // a.rom appears as a.rom[1].
  WideFormat(PathText, sizeof(PathText), u"%s[%d]", FileName, Index);
  EFI_DEVICE_PATH_PROTOCOL *Path = MakeFileDevicePath(nullptr, PathText);
  EFI_HANDLE Loaded = nullptr;
  EFI_STATUS Status = gBS->LoadImage(TRUE, gImageHandle, Path, (VOID *)Image, ImageSize, &Loaded);
  if (Path != nullptr) PoolFree(Path);
  if (EFI_ERROR(Status)) {
    // With a security violation LoadImage can still hand back a handle to an image that may not be
    // started. It has to be unloaded or it would stay in memory.
    if (Status == EFI_SECURITY_VIOLATION && Loaded != nullptr) gBS->UnloadImage(Loaded);
    ReportImage(STR_LOADPCIROM_LOAD_FAILED, FileName, Index);
    return;
  }
  // No unload is needed after a failure here: the firmware itself unloads a driver whose entry
  // point returns an error.
  Status = gBS->StartImage(Loaded, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    ReportImage(STR_LOADPCIROM_START_FAILED, FileName, Index);
    return;
  }
  Walk.Result = Status;
}

// Walks the images of one ROM file: every header is checked against the file's size
// before a field is read, and a walk that could not advance is refused.
RomWalk LoadOptionRomImages(CONST UINT8 *Rom, UINTN RomSize, CONST CHAR16 *FileName) {
  RomWalk Walk;
  UINTN Offset = 0;
  for (UINTN Index = 0;; Index++) {
    CONST UINT8 *Header = Rom + Offset;
    // Offset is below RomSize on every pass after the first, because the loop returns otherwise,
    // so the subtraction cannot wrap. An empty file fails here at once, as 0 is less than 26.
    if (RomSize - Offset < kRomHeaderSize || Read16(Header) != kRomSignature) {
      ReportImage(STR_LOADPCIROM_CORRUPT, FileName, Index);
      return Walk;
    }
    UINT16 PcirOffset = Read16(Header + 24);
    // The order matters: PcirOffset is compared with the remaining bytes before it is subtracted
    // from them. With 512 bytes left, an offset of 28 leaves 484 and passes, while 496 leaves 16,
    // fewer than the 24 needed, and is refused.
    if (PcirOffset == 0 || PcirOffset % 4 != 0 || PcirOffset > RomSize - Offset ||
        RomSize - Offset - PcirOffset < kPcirSize || MemCompare(Header + PcirOffset, "PCIR", 4) != 0) {
      ReportImage(STR_LOADPCIROM_CORRUPT, FileName, Index);
      return Walk;
    }
    CONST UINT8 *Pcir = Header + PcirOffset;
    // Both lengths are stored in units of 512 bytes, so a field of 8 means 4096 bytes.
    UINTN ImageSize = (UINTN)Read16(Pcir + 16) * 512;
    UINTN InitializedSize = (UINTN)Read16(Header + 2) * 512;
    // An ImageSize of zero would keep Offset in place and repeat the same image forever. Images
    // started before a corrupt one still count in the returned Walk.
    if (ImageSize == 0 || ImageSize > RomSize - Offset || InitializedSize == 0) {
      ReportImage(STR_LOADPCIROM_CORRUPT, FileName, Index);
      return Walk;
    }
    UINT16 Subsystem = Read16(Header + 8);
    UINT16 Machine = Read16(Header + 10);
    UINT16 Compression = Read16(Header + 12);
    UINT16 ImageOffset = Read16(Header + 22);
    // An image that fails these tests is skipped without a message, so a ROM may mix other code
    // types with UEFI drivers. InitializedSize <= ImageSize keeps the driver's bytes inside the
    // file, and ImageOffset < InitializedSize leaves at least one byte to load.
    if (Pcir[20] == kCodeTypeEfi && Read32(Header + 4) == kEfiRomSignature &&
        (Subsystem == kSubsystemBootServiceDriver || Subsystem == kSubsystemRuntimeDriver) &&
        Machine == kMachineX64 && InitializedSize <= ImageSize && ImageOffset < InitializedSize &&
        Compression <= 1) {
      Walk.UefiImages++;
      CONST UINT8 *Image = Header + ImageOffset;
      // The driver runs from ImageOffset to the end of the initialized part: 4096 bytes with an
      // offset of 64 leave 4032.
      UINTN Size = InitializedSize - ImageOffset;
      VOID *Decompressed = nullptr;
      if (Compression == 1) {
        Decompressed = DecompressImage(Image, Size, &Size);
        // A failed decompression makes Image null, which skips the load below; the image has
        // already been counted in UefiImages.
        Image = (CONST UINT8 *)Decompressed;
      }
      if (Image != nullptr) LoadAndStart(Walk, Image, Size, FileName, Index);
      if (Decompressed != nullptr) PoolFree(Decompressed);
    }
    Offset += ImageSize;
    // Bit 7 of the indicator byte marks the last image. Without it the walk ends when the file is
    // used up.
    if ((Pcir[21] & 0x80) != 0 || Offset >= RomSize) return Walk;
  }
}

// Connects each handle recursively. Results are ignored because many handles are no controllers
// and refusing them is normal. The break key ends the loop early, and the handle buffer is still
// freed.
VOID ConnectEverything() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) return;
  for (UINTN Index = 0; Index < Count && !BreakKeyPressed(); Index++)
    gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
  PoolFree(Handles);
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandLoadpcirom(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *Arguments = nullptr;
  CHAR16 *Problem = nullptr;
  EFI_STATUS Status = ParseCommandOptions(kLoadPciRomOptions, &Arguments, &Problem, FALSE);
  if (EFI_ERROR(Status)) {
    // For an unknown flag the parser hands over its text in Problem, which must be freed here.
    if (Status == EFI_VOLUME_CORRUPTED && Problem != nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_UNKNOWN_FLAG, mDebug1HiiHandle, u"loadpcirom", Problem);
      PoolFree(Problem);
      return SHELL_INVALID_PARAMETER;
    }
    return SHELL_OUT_OF_RESOURCES;
  }
  // Position 0 is the command name, so a count of 1 means that no file was given.
  if (CountPositionalArguments(Arguments) <= 1) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_FEW, mDebug1HiiHandle, u"loadpcirom");
    ReleaseArgumentList(Arguments);
    return SHELL_INVALID_PARAMETER;
  }

  SHELL_STATUS Result = SHELL_SUCCESS;
  EFI_SHELL_FILE_INFO *List = nullptr;
  BOOLEAN Expanded = TRUE;
  for (UINTN Position = 1; Position < CountPositionalArguments(Arguments); Position++) {
    CONST CHAR16 *Argument = PositionalArgument(Arguments, Position);
    if (EFI_ERROR(ExpandFileArgument(Argument, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &List))) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_CANNOT_OPEN, mDebug1HiiHandle, u"loadpcirom", Argument);
      Result = SHELL_ACCESS_DENIED;
      Expanded = FALSE;
      break;
    }
  }
  if (Expanded && (List == nullptr || IsListEmpty(&List->Link))) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_NO_FILE, mDebug1HiiHandle, u"loadpcirom");
    Result = SHELL_NOT_FOUND;
    Expanded = FALSE;
  }
  if (Expanded) {
    for (ListLink *Link = GetFirstNode(&List->Link); !ListIsHead(&List->Link, Link) && !BreakKeyPressed();
         Link = ListNext(&List->Link, Link)) {
      // The cast relies on Link being the first member of EFI_SHELL_FILE_INFO.
      EFI_SHELL_FILE_INFO *File = (EFI_SHELL_FILE_INFO *)Link;
      if (EFI_ERROR(File->Status)) {
        PrintHiiMessage(-1, -1, nullptr, STR_D1_CANNOT_OPEN, mDebug1HiiHandle, u"loadpcirom", File->FullName);
        Result = SHELL_INVALID_PARAMETER;
        continue;
      }
      if (!EFI_ERROR(HandleIsDirectoryTest(File->Handle))) {
        PrintHiiMessage(-1, -1, nullptr, STR_D1_NO_DIRS, mDebug1HiiHandle, u"loadpcirom", File->FullName);
        Result = SHELL_INVALID_PARAMETER;
        continue;
      }
      // Without file information the size counts as 0. One byte is still allocated, and the walk
      // then reports the ROM as corrupt.
      UINTN Size = File->Info != nullptr ? (UINTN)File->Info->FileSize : 0;
      UINT8 *Rom = (UINT8 *)PoolAllocZeroed(Size != 0 ? Size : 1);
      if (Rom == nullptr) {
        PrintHiiMessage(-1, -1, nullptr, STR_D1_ALLOC_FAILED, mDebug1HiiHandle, u"loadpcirom");
        Result = SHELL_OUT_OF_RESOURCES;
        continue;
      }
      // Read goes in as the buffer's size and comes back as the bytes actually read; that count,
      // not Size, bounds the walk.
      UINTN Read = Size;
      if (EFI_ERROR(ReadOpenFile(File->Handle, &Read, Rom))) {
        PrintHiiMessage(-1, -1, nullptr, STR_D1_READ_ERROR, mDebug1HiiHandle, u"loadpcirom", File->FullName);
        Result = SHELL_INVALID_PARAMETER;
      } else {
        // Walk.Result is either EFI_NOT_FOUND or the status of a started driver. Clearing the top
        // bit of EFI_NOT_FOUND leaves 14, which is SHELL_NOT_FOUND.
        RomWalk Walk = LoadOptionRomImages(Rom, Read, File->FullName);
        if (Walk.UefiImages == 0)
          PrintHiiMessage(-1, -1, nullptr, STR_LOADPCIROM_NO_UEFI_IMAGE, mDebug1HiiHandle, u"loadpcirom",
                          File->FullName);
        PrintHiiMessage(-1, -1, nullptr, STR_LOADPCIROM_RESULT, mDebug1HiiHandle, File->FullName,
                        Walk.Result);
        // A ROM from which no driver started is a failure of the command.
        if (EFI_ERROR(Walk.Result)) Result = (SHELL_STATUS)(Walk.Result & ~MAX_BIT);
      }
      PoolFree(Rom);
    }
  }
  if (List != nullptr) ReleaseFileList(&List);
  // This also runs when a file failed above; just the argument errors return before it.
  if (!OptionIsPresent(Arguments, u"-nc")) ConnectEverything();
  ReleaseArgumentList(Arguments);
  return Result;
}
