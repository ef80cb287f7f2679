// The pre-memory read-only variable service (PI).
#pragma once

#include <Pi/PiPeiCis.h>

// Defines read access to firmware variables before memory is set up, with no function to write
// them. A variable is identified by name and GUID together. NextVariableName walks the pairs, and
// GetVariable fetches the data of one.
#define EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID         \
  {                                                  \
    0x2AB86EF5, 0xECB5, 0x4134, {                    \
      0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4 \
    }                                                \
  }
inline EFI_GUID gEfiPeiReadOnlyVariable2PpiGuid = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID;

struct EFI_PEI_READ_ONLY_VARIABLE2_PPI;
// DataSize holds the buffer's capacity on entry and the data's size on return, so a first call
// with 0 can learn how much to allocate.
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_VARIABLE2)(CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                                                  CONST CHAR16 *VariableName, CONST EFI_GUID *VariableGuid,
                                                  UINT32 *Attributes, UINTN *DataSize, VOID *Data);
// The name and GUID are also the walk's position, so pass the previous pair back unchanged.
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_NEXT_VARIABLE_NAME2)(CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                                                            UINTN *VariableNameSize, CHAR16 *VariableName,
                                                            EFI_GUID *VariableGuid);
struct EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  EFI_PEI_GET_VARIABLE2 GetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME2 NextVariableName;
};
