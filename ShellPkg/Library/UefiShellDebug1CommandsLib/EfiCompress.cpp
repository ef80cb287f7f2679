// eficompress: one whole file compressed into the UEFI compression format.
#include <Library/MemoryAllocationLib.h>

#include "Compress/Compress.h"
#include "CompressSupport.h"

extern "C" SHELL_STATUS EFIAPI RunCommandEficompress(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  FileCommandArguments Files;
  SHELL_STATUS Result = StartFileCommand(u"eficompress", &Files);
  if (Result != SHELL_SUCCESS) return Result;

  SHELL_FILE_HANDLE Input = nullptr, Output = nullptr;
  EFI_STATUS InputStatus = OpenByPathName(Files.InputPath, &Input, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(InputStatus)) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_CANNOT_OPEN, mDebug1HiiHandle, u"eficompress",
                    Files.InputAsTyped);
    Result = SHELL_NOT_FOUND;
  }
  // The output is opened (and created) even when the input failed to open; it is cut to
  // the new data's length only once that data exists, and a file created here is removed
  // again when the command fails.
  BOOLEAN OutputExisted = !EFI_ERROR(PathExistsCheck(Files.OutputAsTyped));
  if (EFI_ERROR(OpenByPathName(Files.OutputAsTyped, &Output,
                               EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0))) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_CANNOT_OPEN, mDebug1HiiHandle, u"eficompress",
                    Files.OutputAsTyped);
    Result = SHELL_NOT_FOUND;
  }
  if (Result == SHELL_SUCCESS) {
    VOID *Source = nullptr;
    UINTN SourceSize = 0;
    VOID *Compressed = nullptr;
    UINT64 CompressedSize = 0;
    EFI_STATUS Status = ReadWholeFile(Input, &Source, &SourceSize);
    if (!EFI_ERROR(Status)) {
      Status = CompressIntoStream(Source, SourceSize, nullptr, &CompressedSize);
      if (Status == EFI_BUFFER_TOO_SMALL) {
        Compressed = PoolAllocZeroed((UINTN)CompressedSize);
        Status = Compressed == nullptr ? EFI_OUT_OF_RESOURCES
                                       : CompressIntoStream(Source, SourceSize, Compressed, &CompressedSize);
      }
    }
    if (EFI_ERROR(Status)) {
      PrintHiiMessage(-1, -1, nullptr, STR_EFICOMPRESS_FAILED, mDebug1HiiHandle, Status);
      Result = Status == EFI_OUT_OF_RESOURCES ? SHELL_OUT_OF_RESOURCES : SHELL_DEVICE_ERROR;
    } else {
      // The output holds exactly the compressed stream: an older, longer file is cut.
      UINTN Size = (UINTN)CompressedSize;
      if (EFI_ERROR(TruncateOpenFile(Output)) || EFI_ERROR(WriteOpenFile(Output, &Size, Compressed)) ||
          Size != CompressedSize) {
        PrintHiiMessage(-1, -1, nullptr, STR_D1_WRITE_ERROR, mDebug1HiiHandle, u"eficompress",
                        Files.OutputAsTyped);
        Result = SHELL_DEVICE_ERROR;
      }
    }
    if (Source != nullptr) PoolFree(Source);
    if (Compressed != nullptr) PoolFree(Compressed);
  }
  if (Input != nullptr) CloseOpenFile(&Input);
  if (Output != nullptr && Result != SHELL_SUCCESS && !OutputExisted) DeleteOpenFile(&Output);
  if (Output != nullptr) CloseOpenFile(&Output);
  ReleaseFileCommandArguments(&Files);
  return Result;
}
