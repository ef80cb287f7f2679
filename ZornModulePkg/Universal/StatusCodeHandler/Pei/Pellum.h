// Pellum, the memory status-code handler: keeps the last status codes of the
// pre-memory phase in a ring in a GUID HOB, which the later phases read.
#pragma once

#include <Guid/MemoryStatusCodeLog.h>
#include <PiPei.h>

namespace pellum {

// The router's handler: one record per report, of any type; caller and data dropped.
EFI_STATUS EFIAPI MemoryStatusCodeWrite(CONST EFI_PEI_SERVICES **PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                                        EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                        CONST EFI_GUID *CallerId, CONST EFI_STATUS_CODE_DATA *Data);

}  // namespace pellum

EFI_STATUS PellumEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices);
