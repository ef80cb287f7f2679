// efidecompress: a file in the UEFI compression format turned back into its bytes
// through the platform's decompress protocol.
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Decompress.h>

#include "CompressSupport.h"

namespace {

SHELL_STATUS DecompressFailure(EFI_STATUS Status) {
  PrintHiiMessage(-1, -1, nullptr, STR_EFIDECOMPRESS_FAILED, mDebug1HiiHandle, Status);
  return Status == EFI_OUT_OF_RESOURCES ? SHELL_OUT_OF_RESOURCES : SHELL_DEVICE_ERROR;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandEfidecompress(EFI_HANDLE ImageHandle,
                                                       EFI_SYSTEM_TABLE *SystemTable) {
  FileCommandArguments Files;
  SHELL_STATUS Result = StartFileCommand(u"efidecompress", &Files);
  if (Result != SHELL_SUCCESS) return Result;
  zorn::ScopeExit ReleaseFiles([&Files] { ReleaseFileCommandArguments(&Files); });

  SHELL_FILE_HANDLE Input = nullptr;
  if (EFI_ERROR(OpenByPathName(Files.InputPath, &Input, EFI_FILE_MODE_READ, 0))) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_CANNOT_OPEN, mDebug1HiiHandle, u"efidecompress",
                    Files.InputAsTyped);
    return SHELL_NOT_FOUND;
  }
  zorn::PoolPtr<UINT8[]> Source;
  UINTN SourceSize = 0;
  EFI_STATUS Status = ReadWholeFile(Input, Source.outVoid(), &SourceSize);
  CloseOpenFile(&Input);
  UINT32 DestinationSize = 0, ScratchSize = 0;
  EFI_DECOMPRESS_PROTOCOL *Decompress = nullptr;
  if (!EFI_ERROR(Status) &&
      EFI_ERROR(gBS->LocateProtocol(&gEfiDecompressProtocolGuid, nullptr, (VOID **)&Decompress))) {
    // Firmware without the decompress protocol (U-Boot's, for one): say so, touch no output.
    return DecompressFailure(EFI_UNSUPPORTED);
  }
  if (!EFI_ERROR(Status))
    Status =
        Decompress->GetInfo(Decompress, Source.get(), (UINT32)SourceSize, &DestinationSize, &ScratchSize);
  if (EFI_ERROR(Status)) {
    // Nothing is opened or written for input that is not compressed data.
    PrintHiiMessage(-1, -1, nullptr, STR_EFIDECOMPRESS_NOT_COMPRESSED, mDebug1HiiHandle, Files.InputPath);
    return DecompressFailure(Status);
  }
  // The data is decompressed before the output is touched, so a damaged stream leaves no
  // file behind. A stream of original size 0 is sound and gives an empty file.
  zorn::PoolPtr<UINT8[]> Destination(PoolAllocZeroed(DestinationSize != 0 ? DestinationSize : 1));
  zorn::PoolPtr<UINT8[]> Scratch(PoolAllocZeroed(ScratchSize != 0 ? ScratchSize : 1));
  if (!Destination || !Scratch) return DecompressFailure(EFI_OUT_OF_RESOURCES);
  Status = Decompress->Decompress(Decompress, Source.get(), (UINT32)SourceSize, Destination.get(),
                                  DestinationSize, Scratch.get(), ScratchSize);
  if (EFI_ERROR(Status)) return DecompressFailure(Status);

  BOOLEAN Existed = !EFI_ERROR(PathExistsCheck(Files.OutputAsTyped));
  SHELL_FILE_HANDLE Output = nullptr;
  Status = OpenByPathName(Files.OutputAsTyped, &Output,
                          EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
  if (EFI_ERROR(Status)) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_OPEN_ON_MAP_FAILED, mDebug1HiiHandle, Files.OutputAsTyped,
                    Status);
    return DecompressFailure(Status);
  }
  // The output holds exactly the decompressed bytes: an older, longer file is cut.
  UINTN Size = DestinationSize;
  if (EFI_ERROR(TruncateOpenFile(Output)) || EFI_ERROR(WriteOpenFile(Output, &Size, Destination.get())) ||
      Size != DestinationSize) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_WRITE_ERROR, mDebug1HiiHandle, u"efidecompress",
                    Files.OutputAsTyped);
    // A file this command created is not left behind half written.
    if (!Existed) DeleteOpenFile(&Output);
    if (Output != nullptr) CloseOpenFile(&Output);
    return SHELL_DEVICE_ERROR;
  }
  CloseOpenFile(&Output);
  return SHELL_SUCCESS;
}
