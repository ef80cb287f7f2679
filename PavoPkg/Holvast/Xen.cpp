// Under Xen: the RAM map of the HVM information page, the hypercall pages and the
// version record.
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/MtrrLib.h>
#include <Library/PeiHobLib.h>
#include <Library/PeiServicesLib.h>

#include "Holvast.h"

namespace holvast {

namespace {

constexpr UINTN kHvmInfoPage = 0x1000;
constexpr UINT32 kE820Ram = 1;
// The information page's map is a fixed table of this many entries at most.
constexpr UINT32 kMaxXenE820Entries = 128;

EFI_GUID gXenInfoGuid = {0xD3B46F3B, 0xD441, 0x1244, {0x9A, 0x12, 0x00, 0x12, 0x27, 0x3F, 0xC1, 0x4D}};

// Packed, an entry is 20 bytes, which is the stride of the table walk below; padding to 24 would
// misread the second entry onwards.
struct XenE820Entry {
  UINT64 Base;
  UINT64 Length;
  UINT32 Type;
} __attribute__((packed));

}  // namespace

// Checks the page's signature, then turns each RAM entry of its table into a memory HOB and marks
// the same range write-back. A page without the signature publishes nothing.
EFI_STATUS XenPublishRamRegions() {
  DEBUG((DEBUG_INFO, "Using memory map provided by Xen\n"));
  CONST UINT8 *Page = (CONST UINT8 *)kHvmInfoPage;
  if (MemCompare(Page, "XenHVMPAVO", 10) != 0) {
    EFI_STATUS Status = EFI_NOT_FOUND;
    ASSERT_EFI_ERROR(Status);
    return Status;
  }
  UINT64 E820 = 0;
  UINT32 Count = 0;
  // Copied bytewise because 0x101C is not a multiple of 8.
  MemCopy(&E820, Page + 0x1C, sizeof E820);
  MemCopy(&Count, Page + 0x24, sizeof Count);
  ASSERT_TEXT(E820 < 0xFFFFFFFFFFFFFFFFull, "Info->E820 < 0xFFFFFFFFFFFFFFFFULL");
  if (E820 == MAX_UINT64) return EFI_NOT_FOUND;
  if (Count > kMaxXenE820Entries) {
    DEBUG((DEBUG_WARN, "Xen memory map of %u entries: using the first %u\n", Count, kMaxXenE820Entries));
    Count = kMaxXenE820Entries;
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    XenE820Entry Entry;
    // With the table at 0x1100, entry 2 is read from 0x1100 + 2 * 20 = 0x1128.
    MemCopy(&Entry, (CONST VOID *)(UINTN)(E820 + Index * sizeof Entry), sizeof Entry);
    if (Entry.Type != kE820Ram) continue;
    AddRamHob(Entry.Base, Entry.Length);
    MtrrSetRangeType(Entry.Base, Entry.Length, MTRR_CACHE_WRITE_BACK);
  }
  return EFI_SUCCESS;
}

// Without Xen this succeeds and changes nothing. If the page allocation fails, the version record
// is left out, but the reserved range and the token are still published.
EFI_STATUS XenInitialization() {
  if (!gPlatform.XenDetected || gPlatform.XenLeaf == 0) return EFI_SUCCESS;
  DEBUG((DEBUG_INFO, "Xen was detected\n"));
  UINT32 Pages = 0;
  UINT32 Msr = 0;
  AsmCpuid(gPlatform.XenLeaf + 2, &Pages, &Msr, NULL, NULL);
  if (Pages != 0) {
    EFI_PHYSICAL_ADDRESS Address = 0;
    if (!EFI_ERROR(PagesAllocateTyped(EfiBootServicesData, Pages, &Address))) {
      for (UINT32 Index = 0; Index < Pages; Index++) {
        // The page-aligned address leaves the low 12 bits free to carry the page's index: for two
        // pages the writes are Address, then Address + 0x1001.
        AsmWriteMsr64(Msr, Address + (UINT64)Index * EFI_PAGE_SIZE + Index);
      }
      UINT32 Version = 0;
      // The major version is in the high half and the minor in the low: 0x0004000D is 4.13.
      AsmCpuid(gPlatform.XenLeaf + 1, &Version, NULL, NULL, NULL);
      DEBUG((DEBUG_ERROR, "Detected Xen version %d.%d\n", Version >> 16, Version & 0xFFFF));
      gPlatform.XenInfo.HyperPages = Address;
      gPlatform.XenInfo.VersionMajor = (UINT16)(Version >> 16);
      gPlatform.XenInfo.VersionMinor = (UINT16)Version;
      GuidHobBuild(&gXenInfoGuid, &gPlatform.XenInfo, sizeof gPlatform.XenInfo);
    }
  }
  // Reserves 16 MiB, [0xFC000000, 0xFD000000), whether or not there are hypercall pages.
  AddReservedHob(0xFC000000u, 0x1000000u);
  return TokenSetBool(kTokenXenDetected, TRUE);
}

}  // namespace holvast
