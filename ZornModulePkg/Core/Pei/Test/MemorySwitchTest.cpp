// The move from temporary RAM into permanent memory, run in two halves as the core runs
// them around its stack switch: the copy, then (with temporary RAM poisoned, as a
// platform that tears it down leaves it) the conversion of the old record.
#include <gtest/gtest.h>

#include <Pi/PiHob.h>
#include <Ppi/DxeIpl.h>
#include <Ppi/MemoryDiscovered.h>

#include <cstdlib>
#include <cstring>

#include "CoreFixture.h"

namespace pei_test {
namespace {

constexpr uint64_t kPage = 0x1000;

struct PermanentMemory {
  explicit PermanentMemory(size_t Size)
      : Size(Size), Data(static_cast<uint8_t *>(aligned_alloc(kPage, Size))) {
    memset(Data, 0, Size);
  }
  ~PermanentMemory() { free(Data); }
  size_t Size;
  uint8_t *Data;
};

// Temporary RAM of 0x8000 bytes laid out as Heap, Stack and holes at the given offsets.
struct Layout {
  size_t HeapOffset, HeapSize, StackOffset, StackSize;
};

struct Switch {
  explicit Switch(const Layout &L, size_t MemorySize = 0x100000) : Core(0x8000), Memory(MemorySize) {
    Core.HandOff.PeiTemporaryRamBase = Core.Heap + L.HeapOffset;
    Core.HandOff.PeiTemporaryRamSize = L.HeapSize;
    Core.HandOff.StackBase = Core.Heap + L.StackOffset;
    Core.HandOff.StackSize = L.StackSize;
    Core.Start();
  }
  EFI_STATUS Install() {
    return Core.Table().InstallPeiMemory(Core.Services(), Addr(Memory.Data), Memory.Size);
  }
  // Both halves, with every byte of temporary RAM destroyed in between.
  uint64_t Run() {
    uint64_t Top = CopyTemporaryRamToMemory(&Core.HandOff, &Core.Private);
    memset(Core.Heap, 0xDB, Core.HeapSize);
    if (Top != 0) CoreConvertAfterSwitch(&Core.HandOff, &Core.Private);
    return Top;
  }
  bool InMemory(const void *P) const {
    return Addr(P) >= Addr(Memory.Data) && Addr(P) < Addr(Memory.Data) + Memory.Size;
  }
  std::vector<EFI_HOB_GENERIC_HEADER *> Hobs() {
    std::vector<EFI_HOB_GENERIC_HEADER *> List;
    auto *Cursor = reinterpret_cast<uint8_t *>(Core.Private.HobList);
    for (int Guard = 0; Guard < 1000 && InMemory(Cursor); Guard++) {
      auto *Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Cursor);
      List.push_back(Hob);
      if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Hob->HobLength == 0) break;
      Cursor += Hob->HobLength;
    }
    return List;
  }
  CoreFixture Core;
  PermanentMemory Memory;
};

const Layout kHeapBelowStack{0, 0x4000, 0x4000, 0x2000};  // hole of 0x2000 above the stack

TEST(MemorySwitch, NewStackIsHalfTheMemoryAtMost128KiB) {
  struct Case {
    size_t Memory;
    uint64_t Stack;
  } Cases[] = {{0x100000, 0x20000}, {0x30000, 0x18000}, {0x41000, 0x20000}, {0x21000, 0x11000}};
  for (const Case &C : Cases) {
    Switch S(kHeapBelowStack, C.Memory);
    ASSERT_EQ(S.Install(), EFI_SUCCESS);
    uint64_t Top = S.Run();
    EXPECT_EQ(Top - Addr(S.Memory.Data), C.Stack) << std::hex << C.Memory;
    bool StackHob = false;
    for (EFI_HOB_GENERIC_HEADER *Hob : S.Hobs()) {
      auto *A = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION *>(Hob);
      if (Hob->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION &&
          memcmp(&A->AllocDescriptor.Name, &gEfiHobMemoryAllocStackGuid, sizeof(EFI_GUID)) == 0) {
        StackHob = A->AllocDescriptor.MemoryBaseAddress == Addr(S.Memory.Data) &&
                   A->AllocDescriptor.MemoryLength == C.Stack &&
                   A->AllocDescriptor.MemoryType == EfiBootServicesData;
      }
    }
    EXPECT_TRUE(StackHob) << std::hex << C.Memory;
    EXPECT_TRUE(S.Core.Machine.Assertions.empty());
  }
}

TEST(MemorySwitch, TooLittleMemoryStops) {
  {
    Switch S(kHeapBelowStack, 0x2000);  // a 0x1000 stack below the old 0x2000
    ASSERT_EQ(S.Install(), EFI_SUCCESS);
    EXPECT_EQ(CopyTemporaryRamToMemory(&S.Core.HandOff, &S.Core.Private), 0u);
    EXPECT_TRUE(S.Core.Asserted("NewStackSize >= SecCoreData->StackSize"));
  }
  {
    Switch S(kHeapBelowStack, 0x4000);  // the stack fits, the used heap does not
    ASSERT_EQ(S.Install(), EFI_SUCCESS);
    EXPECT_EQ(CopyTemporaryRamToMemory(&S.Core.HandOff, &S.Core.Private), 0u);
    EXPECT_FALSE(S.Core.Machine.Assertions.empty());
  }
}

EFI_GUID gModuleGuid = TestGuid(0x5100);
EFI_STATUS EFIAPI ModuleNotify(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  return EFI_SUCCESS;
}

// Pointers into pages, heap, stack and holes all follow their data; pointers outside
// temporary RAM (a module's image) stay; the HOB list is whole in permanent memory.
TEST(MemorySwitch, PointersFollowTheirRangesForEveryLayout) {
  const Layout Layouts[] = {
      {0, 0x4000, 0x4000, 0x2000},       // heap below stack, hole above
      {0x4000, 0x4000, 0x0, 0x4000},     // stack below heap, no hole
      {0x1000, 0x3000, 0x5000, 0x2000},  // holes below, between and above
  };
  for (const Layout &L : Layouts) {
    SCOPED_TRACE(L.HeapOffset * 0x100 + L.StackOffset);
    Switch S(L);
    CoreFixture &Core = S.Core;
    // A module's descriptor, GUID and interface in pages it allocated in temporary RAM.
    EFI_PHYSICAL_ADDRESS Page = 0;
    ASSERT_EQ(Core.Table().AllocatePages(Core.Services(), EfiBootServicesData, 1, &Page), EFI_SUCCESS);
    auto *InPage = reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR *>((uintptr_t)Page);
    auto *PageGuid = reinterpret_cast<EFI_GUID *>(InPage + 1);
    auto *PageInterface = reinterpret_cast<uint32_t *>(PageGuid + 1);
    *PageGuid = TestGuid(0x5200);
    *PageInterface = 0xC0FFEE;
    *InPage = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, PageGuid, PageInterface};
    ASSERT_EQ(Core.Table().InstallPpi(Core.Services(), InPage), EFI_SUCCESS);
    // A descriptor in pool (heap) whose interface lies in a hole or on the old stack.
    void *Pool = nullptr;
    ASSERT_EQ(Core.Table().AllocatePool(Core.Services(), 64, &Pool), EFI_SUCCESS);
    auto *InPool = static_cast<EFI_PEI_PPI_DESCRIPTOR *>(Pool);
    uint8_t *Elsewhere =
        L.HeapOffset == 0x1000 ? Core.Heap + 0x4800 : static_cast<uint8_t *>(Core.HandOff.StackBase) + 0x100;
    memcpy(Elsewhere, "moved", 6);
    *InPool = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gModuleGuid, Elsewhere};
    ASSERT_EQ(Core.Table().InstallPpi(Core.Services(), InPool), EFI_SUCCESS);
    // A notification that lies in the module's own image.
    static EFI_GUID NotifyGuid = TestGuid(0x5300);
    static EFI_PEI_NOTIFY_DESCRIPTOR InImage = {
        EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &NotifyGuid,
        ModuleNotify};
    ASSERT_EQ(Core.Table().NotifyPpi(Core.Services(), &InImage), EFI_SUCCESS);

    ASSERT_EQ(S.Install(), EFI_SUCCESS);
    ASSERT_NE(S.Run(), 0u);
    ASSERT_TRUE(Core.Machine.Assertions.empty()) << Core.Machine.Assertions[0];

    EXPECT_TRUE(Core.Private.PeiMemoryInstalled);
    EXPECT_TRUE(S.InMemory(Core.Private.HobList));
    auto Hobs = S.Hobs();
    ASSERT_FALSE(Hobs.empty());
    EXPECT_EQ(Hobs.back()->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
    EXPECT_EQ(Core.Private.HobList->EfiEndOfHobList, Addr(Hobs.back()));
    EXPECT_EQ(Core.Private.HobList->EfiMemoryBottom, Addr(S.Memory.Data));
    EXPECT_EQ(Core.Private.HobList->EfiFreeMemoryTop, Core.Private.FreePhysicalMemoryTop);

    EFI_PEI_PPI_DESCRIPTOR *Found = nullptr;
    void *Interface = nullptr;
    EFI_GUID Wanted = TestGuid(0x5200);
    ASSERT_EQ(Core.Table().LocatePpi(Core.Services(), &Wanted, 0, &Found, &Interface), EFI_SUCCESS);
    EXPECT_TRUE(S.InMemory(Found));
    EXPECT_EQ(Found->Guid, reinterpret_cast<EFI_GUID *>(Found + 1)) << "the GUID moved with the page";
    EXPECT_EQ(*static_cast<uint32_t *>(Interface), 0xC0FFEEu);
    ASSERT_EQ(Core.Table().LocatePpi(Core.Services(), &gModuleGuid, 0, &Found, &Interface), EFI_SUCCESS);
    EXPECT_TRUE(S.InMemory(Found));
    EXPECT_EQ(Found->Guid, &gModuleGuid) << "a GUID in the image stays";
    EXPECT_TRUE(S.InMemory(Interface));
    EXPECT_STREQ(static_cast<const char *>(Interface), "moved");

    bool NotifyKept = false;
    for (UINTN I = 0; I < Core.Private.CallbackNotifies.Count; I++) {
      if (Core.Private.CallbackNotifies.Entries[I] == &InImage) NotifyKept = InImage.Notify == ModuleNotify;
    }
    EXPECT_TRUE(NotifyKept);
    // The moved page's allocation HOB names its new place; new pool comes from memory.
    ASSERT_EQ(Core.Table().LocatePpi(Core.Services(), &Wanted, 0, &Found, &Interface), EFI_SUCCESS);
    bool PageHob = false;
    for (EFI_HOB_GENERIC_HEADER *Hob : Hobs) {
      auto *A = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION *>(Hob);
      if (Hob->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION && A->AllocDescriptor.MemoryLength == kPage &&
          A->AllocDescriptor.MemoryBaseAddress == Addr(Found))
        PageHob = true;
    }
    EXPECT_TRUE(PageHob);
    ASSERT_EQ(Core.Table().AllocatePool(Core.Services(), 64, &Pool), EFI_SUCCESS);
    EXPECT_TRUE(S.InMemory(Pool));
  }
}

struct IplSeen {
  int Calls = 0;
  void *HobList = nullptr;
  bool MemoryDiscovered = false;
} gIpl;

EFI_STATUS EFIAPI IplEntry(CONST EFI_DXE_IPL_PPI *, EFI_PEI_SERVICES **PeiServices,
                           EFI_PEI_HOB_POINTERS HobList) {
  gIpl.Calls++;
  gIpl.HobList = HobList.Raw;
  void *Ppi = nullptr;
  gIpl.MemoryDiscovered = !EFI_ERROR((*PeiServices)
                                         ->LocatePpi((CONST EFI_PEI_SERVICES **)PeiServices,
                                                     &gEfiPeiMemoryDiscoveredPpiGuid, 0, nullptr, &Ppi));
  return EFI_SUCCESS;
}

EFI_DXE_IPL_PPI gIplPpi = {IplEntry};
EFI_PEI_PPI_DESCRIPTOR gIplDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                         &gEfiDxeIplPpiGuid, &gIplPpi};

// The main function entered after the switch: on S3 resume the running image goes on in
// memory and hands the converted HOB list to the DXE IPL; on a normal boot without a core
// file in the volume the core stops.
TEST(MemorySwitch, EntryAfterTheSwitchReachesTheDxeIpl) {
  for (bool S3 : {true, false}) {
    SCOPED_TRACE(S3);
    gIpl = {};
    Switch S(kHeapBelowStack);
    ASSERT_EQ(S.Core.Table().InstallPpi(S.Core.Services(), &gIplDescriptor), EFI_SUCCESS);
    if (S3) ASSERT_EQ(S.Core.Table().SetBootMode(S.Core.Services(), BOOT_ON_S3_RESUME), EFI_SUCCESS);
    ASSERT_EQ(S.Install(), EFI_SUCCESS);
    ASSERT_NE(CopyTemporaryRamToMemory(&S.Core.HandOff, &S.Core.Private), 0u);
    memset(S.Core.Heap, 0xDB, S.Core.HeapSize);
    CoreMain(&S.Core.HandOff, nullptr, &S.Core.Private);
    if (S3) {
      EXPECT_EQ(gIpl.Calls, 1);
      EXPECT_TRUE(S.InMemory(gIpl.HobList));
      EXPECT_TRUE(gIpl.MemoryDiscovered);
      EXPECT_FALSE(S.Core.Asserted("PeiMemoryInstalled"));
    } else {
      EXPECT_EQ(gIpl.Calls, 0);
      EXPECT_FALSE(S.Core.Machine.Assertions.empty());
    }
  }
}

}  // namespace
}  // namespace pei_test
