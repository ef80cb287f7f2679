// The memory status-code log: a GUID HOB holding a ring of the last status codes of the
// pre-memory phase, handed to the later phases with the HOB list.
#pragma once

#include <Pi/PiHob.h>

#define MEMORY_STATUS_CODE_LOG_GUID                  \
  {                                                  \
    0x060CC026, 0x4C0D, 0x4DDA, {                    \
      0x8F, 0x41, 0x59, 0x5F, 0xEF, 0x00, 0xA5, 0x02 \
    }                                                \
  }
inline EFI_GUID gMemoryStatusCodeLogGuid = MEMORY_STATUS_CODE_LOG_GUID;

#define MEMORY_STATUS_CODE_RECORDS 85
// The HOB's length as created: header, name, the log's header and the ring, rounded up.
#define MEMORY_STATUS_CODE_LOG_HOB_LENGTH 1056

#pragma pack(push, 1)
struct MemoryStatusCodeRecord {
  UINT32 CodeType;
  UINT32 Value;
  UINT32 Instance;
};
struct MemoryStatusCodeLog {
  UINT16 WrapCount;   // times the ring has been filled
  UINT16 NextRecord;  // index of the record written next
  UINT32 RecordCapacity;
  MemoryStatusCodeRecord Records[MEMORY_STATUS_CODE_RECORDS];
};
#pragma pack(pop)
static_assert(sizeof(MemoryStatusCodeRecord) == 12);
static_assert(sizeof(EFI_HOB_GUID_TYPE) + sizeof(MemoryStatusCodeLog) <= MEMORY_STATUS_CODE_LOG_HOB_LENGTH);
