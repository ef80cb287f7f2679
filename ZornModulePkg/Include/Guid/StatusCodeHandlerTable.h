// The status-code router's handler tables: GUID HOBs of 64 handler slots each, found by
// walking the HOB list, so they need no pool and move with the list into memory.
#pragma once

#include <Pi/PiHob.h>
#include <Ppi/ReportStatusCodeHandler.h>

#define STATUS_CODE_HANDLER_TABLE_GUID               \
  {                                                  \
    0xE701458C, 0x4900, 0x4CA5, {                    \
      0xB7, 0x72, 0x3D, 0x37, 0x94, 0x9F, 0x79, 0x27 \
    }                                                \
  }
inline EFI_GUID gStatusCodeHandlerTableGuid = STATUS_CODE_HANDLER_TABLE_GUID;

#define STATUS_CODE_HANDLER_SLOTS 64

struct StatusCodeHandlerTable {
  EFI_HOB_GUID_TYPE Header;
  UINTN NumberOfEntries;  // slots in use, cleared ones included
  EFI_PEI_RSC_HANDLER_CALLBACK Slots[STATUS_CODE_HANDLER_SLOTS];
};
static_assert(sizeof(StatusCodeHandlerTable) == 544);
