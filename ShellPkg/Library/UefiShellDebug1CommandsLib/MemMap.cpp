// memmap: the memory map, one line (or standard-format record) per descriptor, then the
// pages and bytes of each memory type and the total of usable memory.
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Debug1Commands.h"

namespace {

CONST CHAR16 kCommand[] = u"memmap";
// Highest index of kTypeNames and of the Pages array; larger types go to the sorted list instead.
constexpr UINT32 kLastStandardType = 14;

// Memory types above the standard ones (OEM and operating-system ranges), one node per
// type, kept in ascending order of Type.
struct MemoryTypeTotal {
  UINT32 Type;
  UINT64 Pages;
  // The list runs through this member; BASE_CR gets from it back to the node.
  ListLink Link;
};

struct TypeNames {
  CONST CHAR16 *Normal;
  CONST CHAR16 *Sfo;
};

// Indexed by memory type, so the rows must stay in the order of the type numbers: type 7 is
// Available.
CONST TypeNames kTypeNames[kLastStandardType + 1] = {
    {u"Reserved", u"Reserved"},
    {u"LoaderCode", u"LoaderCode"},
    {u"LoaderData", u"LoaderData"},
    {u"BS_Code", u"BootServiceCode"},
    {u"BS_Data", u"BootServiceData"},
    {u"RT_Code", u"RuntimeCode"},
    {u"RT_Data", u"RuntimeData"},
    {u"Available", u"Available"},
    {u"Unusable", u"UnusableMemory"},
    {u"ACPI_Recl", u"ACPIReclaimMemory"},
    {u"ACPI_NVS", u"ACPIMemoryNVS"},
    {u"MMIO", u"MemoryMappedIO"},
    {u"MMIO_Port", u"MemoryMappedIOPortSpace"},
    {u"PalCode", u"PalCode"},
    {u"Persistent", u"Persistent"},
};

// Reserved, Unusable, MMIO and MMIO port space are not memory the system can use.
BOOLEAN CountsInTotal(UINT32 Type) {
  return Type != 0 && Type != 8 && Type != 11 && Type != 12;
}

// Adds the pages to the type's node or inserts a new one at its sorted place. With nodes 20 and 40
// in the list, type 30 stops the search at 40 and goes in before it.
VOID AddToTypeList(ListLink *Head, UINT32 Type, UINT64 Pages) {
  ListLink *Link = GetFirstNode(Head);
  for (; !ListIsHead(Head, Link); Link = ListNext(Head, Link)) {
    MemoryTypeTotal *Node = BASE_CR(Link, MemoryTypeTotal, Link);
    if (Node->Type == Type) {
      Node->Pages += Pages;
      return;
    }
    // Link now stands at the first higher type. If the loop runs out instead, Link is Head.
    // Appending to Link inserts just before it in both cases, since the list is circular.
    if (Node->Type > Type) break;
  }
  MemoryTypeTotal *Node = (MemoryTypeTotal *)PoolAllocZeroed(sizeof(MemoryTypeTotal));
  if (Node == nullptr) return;  // this type's line loses the pages; Total keeps them
  Node->Type = Type;
  Node->Pages = Pages;
  // Inserted before the first node of a higher type, or at the end when there is none.
  ListAppend(Link, &Node->Link);
}

// Frees the nodes but not Head, which belongs to the caller. Each link is taken out before its
// node is freed because it lies inside that node.
VOID FreeTypeList(ListLink *Head) {
  while (!IsListEmpty(Head)) {
    ListLink *Link = GetFirstNode(Head);
    ListUnlink(Link);
    PoolFree(BASE_CR(Link, MemoryTypeTotal, Link));
  }
}

// The memory map in a new buffer; null when it cannot be read.
UINT8 *ReadMemoryMap(UINTN *MapSize, UINTN *DescriptorSize) {
  UINTN Size = 0, Key = 0;
  UINT32 Version = 0;
  *DescriptorSize = 0;
  // The call with an empty buffer is meant to fail with EFI_BUFFER_TOO_SMALL, which tells how much
  // room the map needs. Another answer means there is no size to work with.
  EFI_STATUS Status = gBS->GetMemoryMap(&Size, nullptr, &Key, DescriptorSize, &Version);
  if (Status != EFI_BUFFER_TOO_SMALL) return nullptr;
  // The allocation below can itself split a free range and add descriptors, so the map may have
  // grown by the second call. The extra 1024 bytes leave room for that.
  Size += 1024;
  UINT8 *Map = (UINT8 *)PoolAllocZeroed(Size);
  if (Map == nullptr) return nullptr;
  Status = gBS->GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Map, &Key, DescriptorSize, &Version);
  // Firmware may use records larger than the structure, but not smaller: the caller reads whole
  // structures and steps by this size, so zero would also stall its loop.
  if (EFI_ERROR(Status) || *DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    PoolFree(Map);
    return nullptr;
  }
  ASSERT(Version == EFI_MEMORY_DESCRIPTOR_VERSION);
  *MapSize = Size;
  return Map;
}

// A page has 4096 bytes, so 256 pages give 1048576.
constexpr UINT64 Bytes(UINT64 Pages) {
  return Pages * EFI_PAGE_SIZE;
}

// Prints the totals gathered by RunCommandMemmap. Values go to the format strings by position, so
// their order here and in the strings must change together.
VOID PrintSummary(BOOLEAN Sfo, CONST UINT64 *Pages, ListLink *Others, UINT64 TotalPages) {
  if (Sfo) {
    // The standard format takes bytes alone, the total first, and leaves out the types collected
    // in Others.
    PrintHiiMessage(-1, -1, nullptr, STR_MEMMAP_SFO_SUMMARY, mDebug1HiiHandle, Bytes(TotalPages),
                    Bytes(Pages[0]), Bytes(Pages[3]), Bytes(Pages[4]), Bytes(Pages[5]), Bytes(Pages[6]),
                    Bytes(Pages[1]), Bytes(Pages[2]), Bytes(Pages[7]), Bytes(Pages[11]), Bytes(Pages[12]),
                    Bytes(Pages[8]), Bytes(Pages[9]), Bytes(Pages[10]), Bytes(Pages[13]), Bytes(Pages[14]));
    return;
  }
  // Pairs of pages and bytes for the types of the summary, in its order (no Unusable).
  static CONST UINT8 kOrder[] = {0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 7, 14};
  // Holds pages at even and bytes at odd places. The second entry of kOrder, type 1, fills V[2]
  // and V[3].
  UINT64 V[ARRAY_SIZE(kOrder) * 2];
  for (UINTN Index = 0; Index < ARRAY_SIZE(kOrder); Index++) {
    V[Index * 2] = Pages[kOrder[Index]];
    V[Index * 2 + 1] = Bytes(Pages[kOrder[Index]]);
  }
  // The call lists all 28 values by hand, two for each of the 14 entries of kOrder; a new entry
  // needs two more arguments here.
  PrintHiiMessage(-1, -1, nullptr, STR_MEMMAP_SUMMARY, mDebug1HiiHandle, V[0], V[1], V[2], V[3], V[4], V[5],
                  V[6], V[7], V[8], V[9], V[10], V[11], V[12], V[13], V[14], V[15], V[16], V[17], V[18],
                  V[19], V[20], V[21], V[22], V[23], V[24], V[25], V[26], V[27]);
  for (ListLink *Link = GetFirstNode(Others); !ListIsHead(Others, Link); Link = ListNext(Others, Link)) {
    MemoryTypeTotal *Node = BASE_CR(Link, MemoryTypeTotal, Link);
    PrintHiiMessage(-1, -1, nullptr, STR_MEMMAP_OTHER_TYPE, mDebug1HiiHandle, Node->Type, Node->Pages,
                    Bytes(Node->Pages));
  }
  // Shifting by 20 gives whole megabytes, rounded down: 300 pages are 1228800 bytes and print as
  // 1, followed by the exact bytes.
  PrintHiiMessage(-1, -1, nullptr, STR_MEMMAP_TOTAL, mDebug1HiiHandle, Bytes(TotalPages) >> 20,
                  Bytes(TotalPages));
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandMemmap(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  static CONST ShellOptionSpec kOptions[] = {{u"-sfo", OptionFlag}, {nullptr, OptionTableEnd}};
  ListLink *Arguments = nullptr;
  SHELL_STATUS Result = Debug1ParseCommandLine(kCommand, kOptions, FALSE, &Arguments);
  if (Result != SHELL_SUCCESS) return Result;
  // The command name is counted as the first positional argument, so more than 1 means an unwanted
  // extra one.
  if (CountPositionalArguments(Arguments) > 1) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_MANY, mDebug1HiiHandle, kCommand);
    ReleaseArgumentList(Arguments);
    return SHELL_INVALID_PARAMETER;
  }
  // The flag has to be read before the list is released on the next line.
  BOOLEAN Sfo = OptionIsPresent(Arguments, u"-sfo");
  ReleaseArgumentList(Arguments);

  UINTN MapSize = 0, DescriptorSize = 0;
  UINT8 *Map = ReadMemoryMap(&MapSize, &DescriptorSize);
  if (Map == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_MEMMAP_GET_FAILED, mDebug1HiiHandle, kCommand);
    return SHELL_ACCESS_DENIED;
  }

  if (Sfo) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_SFO_HEADER, mDebug1HiiHandle, kCommand);
  } else {
    PrintHiiMessage(-1, -1, nullptr, STR_MEMMAP_LIST_HEAD, mDebug1HiiHandle);
  }
  UINT64 Pages[kLastStandardType + 1] = {};
  UINT64 TotalPages = 0;
  ListLink Others;
  ListInit(&Others);
  // Steps by the firmware's record size, not by sizeof, since the records may be longer than the
  // structure. A tail shorter than one record is ignored.
  for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
    CONST EFI_MEMORY_DESCRIPTOR *Entry = (CONST EFI_MEMORY_DESCRIPTOR *)(Map + Offset);
    // End is the last byte of the range, not the one after it: 16 pages from 0x100000 end at
    // 0x10FFFF.
    UINT64 End = Entry->PhysicalStart + Entry->NumberOfPages * EFI_PAGE_SIZE - 1;
    UINT32 Type = Entry->Type;
    if (Type <= kLastStandardType) {
      PrintHiiMessage(-1, -1, nullptr, Sfo ? STR_MEMMAP_SFO_ITEM : STR_MEMMAP_LIST_ITEM, mDebug1HiiHandle,
                      Sfo ? kTypeNames[Type].Sfo : kTypeNames[Type].Normal, Entry->PhysicalStart, End,
                      Entry->NumberOfPages, Entry->Attribute);
      Pages[Type] += Entry->NumberOfPages;
    } else {
      // The standard format prints no record for these types, yet their pages still enter the
      // total below.
      if (!Sfo) {
        PrintHiiMessage(-1, -1, nullptr, STR_MEMMAP_LIST_ITEM_OTHER, mDebug1HiiHandle, Type,
                        Entry->PhysicalStart, End, Entry->NumberOfPages, Entry->Attribute);
      }
      AddToTypeList(&Others, Type, Entry->NumberOfPages);
    }
    // Types above 14 pass this test as well, so OEM and operating-system ranges count as usable
    // memory.
    if (CountsInTotal(Type)) TotalPages += Entry->NumberOfPages;
  }
  // The totals hold all that the summary needs, so the map can go before it is printed.
  PoolFree(Map);
  PrintSummary(Sfo, Pages, &Others, TotalPages);
  FreeTypeList(&Others);
  return SHELL_SUCCESS;
}
