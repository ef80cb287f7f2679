// efidecompress: a file in the UEFI compression format turned back into its bytes
// through the platform's decompress protocol.
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Decompress.h>

#include "CompressSupport.h"

namespace {

SHELL_STATUS DecompressFailure(EFI_STATUS Status) {
  PrintHiiMessage(-1, -1, nullptr, STR_EFIDECOMPRESS_FAILED, mDebug1HiiHandle, Status);
  return Status == EFI_OUT_OF_RESOURCES ? SHELL_OUT_OF_RESOURCES : SHELL_DEVICE_ERROR;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandEfidecompress(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  FileCommandArguments Files;
  SHELL_STATUS Result = StartFileCommand(u"efidecompress", &Files);
  if (Result != SHELL_SUCCESS) return Result;

  SHELL_FILE_HANDLE Input = nullptr, Output = nullptr;
  VOID *Source = nullptr, *Destination = nullptr, *Scratch = nullptr;
  if (EFI_ERROR(OpenByPathName(Files.InputPath, &Input, EFI_FILE_MODE_READ, 0))) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_CANNOT_OPEN, mDebug1HiiHandle, u"efidecompress", Files.InputAsTyped);
    ReleaseFileCommandArguments(&Files);
    return SHELL_NOT_FOUND;
  }
  UINTN SourceSize = 0;
  UINT32 DestinationSize = 0, ScratchSize = 0;
  EFI_STATUS Status = ReadWholeFile(Input, &Source, &SourceSize);
  EFI_DECOMPRESS_PROTOCOL *Decompress = nullptr;
  if (!EFI_ERROR(Status) &&
      EFI_ERROR(gBS->LocateProtocol(&gEfiDecompressProtocolGuid, nullptr, (VOID **)&Decompress))) {
    // Firmware without the decompress protocol (U-Boot's, for one): say so, touch no output.
    CloseOpenFile(&Input);
    PoolFree(Source);
    ReleaseFileCommandArguments(&Files);
    return DecompressFailure(EFI_UNSUPPORTED);
  }
  if (!EFI_ERROR(Status))
    Status = Decompress->GetInfo(Decompress, Source, (UINT32)SourceSize, &DestinationSize, &ScratchSize);
  if (EFI_ERROR(Status) || DestinationSize == 0) {
    // Nothing is opened or written for input that is not compressed data.
    PrintHiiMessage(-1, -1, nullptr, STR_EFIDECOMPRESS_NOT_COMPRESSED, mDebug1HiiHandle, Files.InputPath);
    Result = EFI_ERROR(Status) ? DecompressFailure(Status) : SHELL_NOT_FOUND;
  } else {
    Status = OpenByPathName(Files.OutputAsTyped, &Output,
                            EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
    if (EFI_ERROR(Status)) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_OPEN_ON_MAP_FAILED, mDebug1HiiHandle, Files.OutputAsTyped, Status);
      Result = DecompressFailure(Status);
    } else {
      Destination = PoolAllocZeroed(DestinationSize);
      Scratch = PoolAllocZeroed(ScratchSize != 0 ? ScratchSize : 1);
      Status = Destination == nullptr || Scratch == nullptr
                   ? EFI_OUT_OF_RESOURCES
                   : Decompress->Decompress(Decompress, Source, (UINT32)SourceSize, Destination, DestinationSize,
                                            Scratch, ScratchSize);
      if (EFI_ERROR(Status)) {
        Result = DecompressFailure(Status);
      } else {
        // The output holds exactly the decompressed bytes: an older, longer file is cut.
        UINTN Size = DestinationSize;
        if (EFI_ERROR(TruncateOpenFile(Output)) || EFI_ERROR(WriteOpenFile(Output, &Size, Destination)) ||
            Size != DestinationSize) {
          PrintHiiMessage(-1, -1, nullptr, STR_D1_WRITE_ERROR, mDebug1HiiHandle, u"efidecompress",
                          Files.OutputAsTyped);
          Result = SHELL_DEVICE_ERROR;
        }
      }
    }
  }
  if (Input != nullptr) CloseOpenFile(&Input);
  if (Output != nullptr) CloseOpenFile(&Output);
  if (Source != nullptr) PoolFree(Source);
  if (Destination != nullptr) PoolFree(Destination);
  if (Scratch != nullptr) PoolFree(Scratch);
  ReleaseFileCommandArguments(&Files);
  return Result;
}
