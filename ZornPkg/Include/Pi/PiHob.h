// Hand-off blocks: the records the pre-memory phase passes to the boot-services phase.
#pragma once

#include <Uefi/UefiBaseType.h>

#define EFI_HOB_TYPE_HANDOFF 0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION 0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_FV 0x0005
#define EFI_HOB_TYPE_CPU 0x0006
#define EFI_HOB_TYPE_MEMORY_POOL 0x0007
#define EFI_HOB_TYPE_FV2 0x0009
#define EFI_HOB_TYPE_FV3 0x000C
// Retires a record in place: walkers still step over it by its length, so the list needs no
// compaction.
#define EFI_HOB_TYPE_UNUSED 0xFFFE
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

#define EFI_HOB_HANDOFF_TABLE_VERSION 0x0009

#define BOOT_WITH_FULL_CONFIGURATION 0x00
#define BOOT_ON_S3_RESUME 0x11

// Begins each HOB. HobLength counts this header too and is a multiple of 8, which keeps the next
// header aligned: 5 bytes of data behind a 24-byte GUID header make 29, stored as 32.
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);

// The first HOB of the list. The free range runs from EfiFreeMemoryBottom to EfiFreeMemoryTop and
// EfiEndOfHobList locates the end marker, so adding a HOB has to move the end marker and the free
// bottom together.
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);

// The payload starts at offset 24 and has HobLength - 24 bytes, which may include up to 7 bytes of
// rounding; the payload itself must carry an exact size if one is needed.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);

// Both sizes are address widths in bits, not byte counts: 36 means 1 << 36 bytes, or 64 GiB.
struct EFI_HOB_CPU {
  EFI_HOB_GENERIC_HEADER Header;
  UINT8 SizeOfMemorySpace;
  UINT8 SizeOfIoSpace;
  UINT8 Reserved[6];
};
static_assert(sizeof(EFI_HOB_CPU) == 16);

#define EFI_HOB_LIST_GUID                            \
  {                                                  \
    0x7739F24C, 0x93D7, 0x11D4, {                    \
      0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D \
    }                                                \
  }
// Identifies the configuration table entry through which the boot-services phase publishes the HOB
// list.
inline EFI_GUID gEfiHobListGuid = EFI_HOB_LIST_GUID;

// The largest HobLength (a multiple of 8).
#define EFI_HOB_MAX_LENGTH 0xFFF8u

// Kept apart from the generic header, so its offsets count from the descriptor: MemoryType is at
// 32 here but at 40 from the start of the HOB.
struct EFI_HOB_MEMORY_ALLOCATION_HEADER {
  EFI_GUID Name;
  EFI_PHYSICAL_ADDRESS MemoryBaseAddress;
  UINT64 MemoryLength;
  EFI_MEMORY_TYPE MemoryType;
  UINT8 Reserved[4];
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_HEADER) == 40);
static_assert(OFFSET_OF(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryBaseAddress) == 16);
static_assert(OFFSET_OF(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryType) == 32);

struct EFI_HOB_MEMORY_ALLOCATION {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION) == 0x30);

typedef UINT32 EFI_RESOURCE_TYPE;
typedef UINT32 EFI_RESOURCE_ATTRIBUTE_TYPE;

// Describes a range by start and length, not by start and end, so the first address beyond it is
// PhysicalStart + ResourceLength.
struct EFI_HOB_RESOURCE_DESCRIPTOR {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  EFI_RESOURCE_TYPE ResourceType;
  EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 ResourceLength;
};
static_assert(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) == 0x30);
static_assert(OFFSET_OF(EFI_HOB_RESOURCE_DESCRIPTOR, PhysicalStart) == 32);

struct EFI_HOB_FIRMWARE_VOLUME {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME) == 0x18);

// Adds to the plain volume record the names of the volume and of the file it came from, so a
// reader can tell that this file was already unpacked.
struct EFI_HOB_FIRMWARE_VOLUME2 {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GUID FvName;
  EFI_GUID FileName;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME2) == 0x38);
static_assert(OFFSET_OF(EFI_HOB_FIRMWARE_VOLUME2, FileName) == 0x28);

// ExtractedFv takes one byte at 0x1C and 3 bytes of padding bring FvName to 0x20. The two names
// are meaningful only when ExtractedFv is TRUE.
struct EFI_HOB_FIRMWARE_VOLUME3 {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT32 AuthenticationStatus;
  BOOLEAN ExtractedFv;
  EFI_GUID FvName;
  EFI_GUID FileName;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME3) == 0x40);
static_assert(OFFSET_OF(EFI_HOB_FIRMWARE_VOLUME3, ExtractedFv) == 0x1C);
static_assert(OFFSET_OF(EFI_HOB_FIRMWARE_VOLUME3, FvName) == 0x20);

// The caller's bytes follow the header.
struct EFI_HOB_MEMORY_POOL {
  EFI_HOB_GENERIC_HEADER Header;
};
static_assert(sizeof(EFI_HOB_MEMORY_POOL) == 8);

// Views one address as any HOB type. Read HobType through Header before using a specific member,
// and advance through Raw, whose arithmetic counts bytes.
union EFI_PEI_HOB_POINTERS {
  EFI_HOB_GENERIC_HEADER *Header;
  EFI_HOB_HANDOFF_INFO_TABLE *HandoffInformationTable;
  EFI_HOB_MEMORY_ALLOCATION *MemoryAllocation;
  EFI_HOB_RESOURCE_DESCRIPTOR *ResourceDescriptor;
  EFI_HOB_GUID_TYPE *Guid;
  EFI_HOB_FIRMWARE_VOLUME *FirmwareVolume;
  EFI_HOB_FIRMWARE_VOLUME2 *FirmwareVolume2;
  EFI_HOB_FIRMWARE_VOLUME3 *FirmwareVolume3;
  EFI_HOB_CPU *Cpu;
  EFI_HOB_MEMORY_POOL *Pool;
  UINT8 *Raw;
};

// The memory-allocation HOB of the stack of the pre-memory phase in permanent memory.
#define EFI_HOB_MEMORY_ALLOC_STACK_GUID              \
  {                                                  \
    0x4ED4BF27, 0x4092, 0x42E9, {                    \
      0x80, 0x7D, 0x52, 0x7B, 0x1D, 0x00, 0xC9, 0xBD \
    }                                                \
  }
// Goes into the Name field of a memory-allocation HOB, which is how the stack is told apart from
// other allocations.
inline EFI_GUID gEfiHobMemoryAllocStackGuid = EFI_HOB_MEMORY_ALLOC_STACK_GUID;

// These macros take the pointer union itself, not a pointer to a HOB.
#define GET_HOB_TYPE(Hob) ((Hob).Header->HobType)
#define GET_HOB_LENGTH(Hob) ((Hob).Header->HobLength)
// Evaluates its argument twice, so it must have no side effects. The result is a VOID pointer that
// C++ code has to cast before storing it in Raw. Test END_OF_HOB_LIST first, because nothing valid
// follows the end marker.
#define GET_NEXT_HOB(Hob) ((VOID *)((Hob).Raw + GET_HOB_LENGTH(Hob)))
#define END_OF_HOB_LIST(Hob) (GET_HOB_TYPE(Hob) == EFI_HOB_TYPE_END_OF_HOB_LIST)
