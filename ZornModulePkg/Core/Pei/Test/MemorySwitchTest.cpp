// The move from temporary RAM into permanent memory, run in two halves as the core runs
// them around its stack switch: the copy, then (with temporary RAM poisoned, as a
// platform that tears it down leaves it) the conversion of the old record.
#include <gtest/gtest.h>

#include <Pi/PiHob.h>
#include <Ppi/DxeIpl.h>
#include <Ppi/MemoryDiscovered.h>
#include <Ppi/TemporaryRamSupport.h>

#include <FwVol.h>
#include <Library/PeiHobLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/Decompress.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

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
  explicit Switch(const Layout &L, size_t MemorySize = 0x100000, size_t RamSize = 0x8000,
                  void *BootVolume = nullptr, const EFI_PEI_PPI_DESCRIPTOR *SecPpis = nullptr)
      : Core(RamSize), Memory(MemorySize) {
    Core.HandOff.BootFirmwareVolumeBase = BootVolume;
    Core.HandOff.PeiTemporaryRamBase = Core.Heap + L.HeapOffset;
    Core.HandOff.PeiTemporaryRamSize = L.HeapSize;
    Core.HandOff.StackBase = Core.Heap + L.StackOffset;
    Core.HandOff.StackSize = L.StackSize;
    Core.Start(SecPpis);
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

namespace pei_test {
namespace {

// A test volume file (Test/Volumes) at a 64 KiB boundary, outside temporary RAM.
struct VolumeFile {
  explicit VolumeFile(const char *Name) {
    std::ifstream In(std::string(PEI_TEST_VOLUME_DIR) + "/" + Name + ".fv", std::ios::binary);
    std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    Size = Bytes.size();
    EXPECT_NE(Size, 0u) << Name;
    Data = static_cast<uint8_t *>(aligned_alloc(0x10000, (Size + 0xFFFF) & ~(size_t)0xFFFF));
    memcpy(Data, Bytes.data(), Size);
  }
  ~VolumeFile() { free(Data); }
  uint8_t *Data;
  size_t Size;
};

EFI_GUID Named(uint32_t A) {
  return EFI_GUID{A, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
}

// A decompressor writes its output into pages of its own, here of temporary RAM.
EFI_STATUS EFIAPI DecompressIntoPages(CONST EFI_PEI_DECOMPRESS_PPI *, CONST EFI_COMPRESSION_SECTION *Section,
                                      VOID **Output, UINTN *OutputSize) {
  if (Section->CompressionType != EFI_NOT_COMPRESSED) return EFI_UNSUPPORTED;
  EFI_PHYSICAL_ADDRESS Pages = 0;
  CONST EFI_PEI_SERVICES **Services = FetchPeiServicesPointer();
  EFI_STATUS Status = (*Services)->AllocatePages(Services, EfiBootServicesData,
                                                 EFI_SIZE_TO_PAGES(Section->UncompressedLength), &Pages);
  if (EFI_ERROR(Status)) return Status;
  memcpy((void *)(uintptr_t)Pages, Section + 1, Section->UncompressedLength);
  *Output = (VOID *)(uintptr_t)Pages;
  *OutputSize = Section->UncompressedLength;
  return EFI_SUCCESS;
}
EFI_PEI_DECOMPRESS_PPI gPagesDecompress = {DecompressIntoPages};
EFI_PEI_PPI_DESCRIPTOR gPagesDecompressPpi = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiDecompressPpiGuid,
    &gPagesDecompress};

EFI_STATUS EFIAPI AllowAll(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_SECURITY2_PPI *, UINT32,
                           EFI_PEI_FV_HANDLE, EFI_PEI_FILE_HANDLE, BOOLEAN *Defer) {
  *Defer = FALSE;
  return EFI_SUCCESS;
}

// A volume image decompressed into temporary-RAM pages before memory, with the records,
// HOBs, cache, pending volume and security PPI that refer to it: after the switch, with
// temporary RAM destroyed, every one of them names permanent memory and the volume's
// files are found and read there; the boot volume's pointers stay.
TEST(MemorySwitch, ExtractedVolumeFollowsTheSwitch) {
  VolumeFile Boot("CompressedImage");
  Switch S({0, 0x10000, 0x10000, 0x4000}, 0x100000, 0x14000, Boot.Data, &gPagesDecompressPpi);
  CoreFixture &Core = S.Core;
  CorePrivateData &P = Core.Private;
  auto InTempRam = [&](UINT64 A) { return A >= Addr(Core.Heap) && A < Addr(Core.Heap) + Core.HeapSize; };

  EFI_PEI_FILE_HANDLE Image = nullptr;
  EFI_GUID ImageName = Named(0xA3000000), ModuleName = Named(0xA3100000);
  ASSERT_EQ(Core.Table().FfsFindFileByName(&ImageName, Boot.Data, &Image), EFI_SUCCESS);
  ASSERT_EQ(ProcessFvFile(&P, &P.Fv[0], Image), EFI_SUCCESS);
  ASSERT_EQ(P.FvCount, 2u);
  ASSERT_TRUE(InTempRam(Addr(P.Fv[1].FvHeader)));
  // The file lists as the dispatcher keeps them while it walks the inner volume.
  EFI_PEI_FILE_HANDLE Module = nullptr;
  ASSERT_EQ(Core.Table().FfsFindFileByName(&ModuleName, P.Fv[1].FvHandle, &Module), EFI_SUCCESS);
  void *Handles = nullptr;
  ASSERT_EQ(Core.Table().AllocatePool(Core.Services(), 2 * sizeof(EFI_PEI_FILE_HANDLE), &Handles),
            EFI_SUCCESS);
  P.Fv[1].FvFileHandles = static_cast<EFI_PEI_FILE_HANDLE *>(Handles);
  P.Fv[1].FvFileHandles[0] = Module;
  P.Fv[1].FvFileHandles[1] = Image;  // a file of the boot volume: stays
  P.Fv[1].PeimCount = 2;
  P.CurrentFvFiles = P.Fv[1].FvFileHandles;
  P.CurrentFvIndex = 1;
  P.CurrentFileHandle = Module;
  ASSERT_EQ(Core.Table().AllocatePool(Core.Services(), sizeof(EFI_PEI_FILE_HANDLE), &Handles), EFI_SUCCESS);
  P.TempFileHandles = static_cast<EFI_PEI_FILE_HANDLE *>(Handles);
  P.TempFileHandles[0] = Module;
  P.TempCapacity = 1;
  // A volume of a format no reader knows, announced from a page.
  EFI_PHYSICAL_ADDRESS InfoPage = 0;
  ASSERT_EQ(Core.Table().AllocatePages(Core.Services(), EfiBootServicesData, 1, &InfoPage), EFI_SUCCESS);
  static EFI_PEI_FIRMWARE_VOLUME_INFO_PPI Info{};
  Info.FvFormat = TestGuid(0x5400);
  Info.FvInfo = (VOID *)(uintptr_t)InfoPage;
  Info.FvInfoSize = 0x1000;
  static EFI_PEI_PPI_DESCRIPTOR InfoPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                           &gEfiPeiFirmwareVolumeInfoPpiGuid, &Info};
  ASSERT_EQ(Core.Table().InstallPpi(Core.Services(), &InfoPpi), EFI_SUCCESS);
  ASSERT_EQ(P.PendingFvCount, 1u);
  // A security PPI that a module built in its pool.
  void *Pool = nullptr;
  ASSERT_EQ(Core.Table().AllocatePool(Core.Services(),
                                      sizeof(EFI_PEI_SECURITY2_PPI) + sizeof(EFI_PEI_PPI_DESCRIPTOR), &Pool),
            EFI_SUCCESS);
  auto *Security = static_cast<EFI_PEI_SECURITY2_PPI *>(Pool);
  Security->AuthenticationState = AllowAll;
  auto *SecurityPpi = reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR *>(Security + 1);
  *SecurityPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                  &gEfiPeiSecurity2PpiGuid, Security};
  ASSERT_EQ(Core.Table().InstallPpi(Core.Services(), SecurityPpi), EFI_SUCCESS);
  RunDispatchNotifications(&P);  // as after the module that installed it
  ASSERT_EQ(P.SecurityPpi, Security);
  ASSERT_TRUE(Core.Machine.Assertions.empty()) << Core.Machine.Assertions[0];

  ASSERT_EQ(S.Install(), EFI_SUCCESS);
  ASSERT_NE(S.Run(), 0u);
  ASSERT_TRUE(Core.Machine.Assertions.empty()) << Core.Machine.Assertions[0];

  FvRecord &Inner = P.Fv[1];
  EXPECT_TRUE(S.InMemory(Inner.FvHeader));
  EXPECT_EQ(Inner.FvHandle, (EFI_PEI_FV_HANDLE)Inner.FvHeader);
  EXPECT_EQ(P.Fv[0].FvHeader, (EFI_FIRMWARE_VOLUME_HEADER *)Boot.Data) << "the boot volume stays";
  ASSERT_EQ(Inner.FvHeader->Signature, EFI_FVH_SIGNATURE);
  EFI_PEI_FILE_HANDLE Moved = nullptr;
  ASSERT_EQ(Core.Table().FfsFindFileByName(&ModuleName, Inner.FvHandle, &Moved), EFI_SUCCESS);
  EXPECT_TRUE(S.InMemory(Moved));
  EXPECT_EQ(Inner.FvFileHandles[0], Moved);
  EXPECT_EQ(Inner.FvFileHandles[1], Image);
  EXPECT_EQ(P.CurrentFvFiles, Inner.FvFileHandles);
  EXPECT_EQ(P.CurrentFileHandle, Moved);
  EXPECT_EQ(P.TempFileHandles[0], Moved);
  EXPECT_EQ(VolumeOfFile(&P, Moved), &Inner);
  VOID *Data = nullptr;
  UINT32 Authentication = 0;
  ASSERT_EQ(Core.Table().FindSectionData3(Core.Services(), EFI_SECTION_RAW, 0, Moved, &Data, &Authentication),
            EFI_SUCCESS);
  EXPECT_EQ(*static_cast<uint8_t *>(Data), 0x5A);

  // The HOBs announce the volume where it now is, inside the moved pages' allocation.
  auto *Fv = static_cast<EFI_HOB_FIRMWARE_VOLUME *>(FindFirstHobOfType(EFI_HOB_TYPE_FV));
  auto *Fv2 = static_cast<EFI_HOB_FIRMWARE_VOLUME2 *>(FindFirstHobOfType(EFI_HOB_TYPE_FV2));
  auto *Fv3 = static_cast<EFI_HOB_FIRMWARE_VOLUME3 *>(FindFirstHobOfType(EFI_HOB_TYPE_FV3));
  ASSERT_TRUE(Fv && Fv2 && Fv3);
  EXPECT_EQ(Fv->BaseAddress, Addr(Inner.FvHeader));
  EXPECT_EQ(Fv2->BaseAddress, Addr(Inner.FvHeader));
  EXPECT_EQ(Fv3->BaseAddress, Addr(Inner.FvHeader));
  bool Covered = false;
  for (EFI_HOB_GENERIC_HEADER *Hob : S.Hobs()) {
    auto *A = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION *>(Hob);
    if (Hob->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION &&
        A->AllocDescriptor.MemoryBaseAddress <= Fv->BaseAddress &&
        Fv->BaseAddress + Fv->Length <=
            A->AllocDescriptor.MemoryBaseAddress + A->AllocDescriptor.MemoryLength)
      Covered = true;
  }
  EXPECT_TRUE(Covered) << "an allocation HOB covers the announced volume";

  // The cached extraction (the decompressed pages) is found moved: the image file's volume
  // section is served from the cache in memory.
  ASSERT_GE(P.SectionCache.Count, 1u);
  for (UINTN Index = 0; Index < P.SectionCache.Count; Index++) {
    EXPECT_FALSE(InTempRam(Addr(P.SectionCache.Section[Index]))) << Index;
    EXPECT_TRUE(S.InMemory(P.SectionCache.Data[Index])) << Index;
  }
  ASSERT_EQ(Core.Table().FindSectionData3(Core.Services(), EFI_SECTION_FIRMWARE_VOLUME_IMAGE, 0, Image, &Data,
                                          &Authentication),
            EFI_SUCCESS);
  EXPECT_TRUE(S.InMemory(Data));
  UINT32 Signature = 0;  // the image lies unaligned in the decompressed section
  memcpy(&Signature, static_cast<uint8_t *>(Data) + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature), 4);
  EXPECT_EQ(Signature, EFI_FVH_SIGNATURE);

  ASSERT_EQ(P.PendingFvCount, 1u);
  EXPECT_TRUE(S.InMemory(P.PendingFvs[0].FvInfo));
  EXPECT_TRUE(S.InMemory(P.SecurityPpi));
  EXPECT_EQ(P.SecurityPpi->AuthenticationState, AllowAll);
  EXPECT_EQ(CheckModuleSecurity(&P, Inner.FvHandle, Moved, 0), EFI_SUCCESS);
}

}  // namespace
}  // namespace pei_test

namespace pei_test {
namespace {

// A platform's temporary-RAM support: the old stack to the given base, the heap right
// after it; the records of these tests do not lie on the old stack, so it returns as it
// was called. Its done PPI destroys temporary RAM.
struct Platform {
  CoreFixture *Core = nullptr;
  int Migrations = 0, Done = 0;
  uint64_t From = 0, To = 0, Size = 0;
  int IplCalls = 0;
  void *IplHobList = nullptr;
  uint32_t PageInterface = 0;
} gPlatform;

EFI_STATUS EFIAPI Migrate(CONST EFI_PEI_SERVICES **, EFI_PHYSICAL_ADDRESS From, EFI_PHYSICAL_ADDRESS To,
                          UINTN Size) {
  gPlatform.Migrations++;
  gPlatform.From = From;
  gPlatform.To = To;
  gPlatform.Size = Size;
  const EFI_SEC_PEI_HAND_OFF &H = gPlatform.Core->HandOff;
  memcpy((void *)(uintptr_t)To, H.StackBase, H.StackSize);
  memcpy((void *)(uintptr_t)(To + H.StackSize), H.PeiTemporaryRamBase, H.PeiTemporaryRamSize);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI RamDone() {
  gPlatform.Done++;
  memset(gPlatform.Core->Heap, 0xDB, gPlatform.Core->HeapSize);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SeeHandOff(CONST EFI_DXE_IPL_PPI *, EFI_PEI_SERVICES **PeiServices,
                             EFI_PEI_HOB_POINTERS HobList) {
  gPlatform.IplCalls++;
  gPlatform.IplHobList = HobList.Raw;
  EFI_GUID Wanted = TestGuid(0x5500);
  void *Interface = nullptr;
  if (!EFI_ERROR(
          (*PeiServices)->LocatePpi((CONST EFI_PEI_SERVICES **)PeiServices, &Wanted, 0, nullptr, &Interface)))
    gPlatform.PageInterface = *static_cast<uint32_t *>(Interface);
  return EFI_SUCCESS;
}

EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI gSupport = {Migrate};
EFI_PEI_TEMPORARY_RAM_DONE_PPI gDone = {RamDone};
EFI_DXE_IPL_PPI gSeeHandOff = {SeeHandOff};

struct MigrationCase {
  const char *Name;
  Layout L;
  bool Support;
};

class Migration : public ::testing::TestWithParam<MigrationCase> {};

// With the support PPI the platform moves heap and stack (heap right after the new
// stack) and the core copies nothing itself; without it the core copies heap, stack and
// holes (heap after the holes). Either way the run reaches the DXE IPL from permanent
// memory with temporary RAM destroyed after TemporaryRamDone.
TEST_P(Migration, RunGoesOnInMemory) {
  const MigrationCase &C = GetParam();
  gPlatform = {};
  EFI_PEI_PPI_DESCRIPTOR Ppis[3] = {{EFI_PEI_PPI_DESCRIPTOR_PPI, &gEfiDxeIplPpiGuid, &gSeeHandOff},
                                    {EFI_PEI_PPI_DESCRIPTOR_PPI, &gEfiTemporaryRamDonePpiGuid, &gDone},
                                    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                     &gEfiTemporaryRamSupportPpiGuid, &gSupport}};
  if (!C.Support) Ppis[1].Flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Switch S(C.L, 0x100000, 0x8000, nullptr, Ppis);
  CoreFixture &Core = S.Core;
  gPlatform.Core = &Core;
  ASSERT_EQ(Core.Table().SetBootMode(Core.Services(), BOOT_ON_S3_RESUME), EFI_SUCCESS);  // no core file here
  EFI_PHYSICAL_ADDRESS Page = 0;
  ASSERT_EQ(Core.Table().AllocatePages(Core.Services(), EfiBootServicesData, 1, &Page), EFI_SUCCESS);
  auto *InPage = reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR *>((uintptr_t)Page);
  auto *Guid = reinterpret_cast<EFI_GUID *>(InPage + 1);
  auto *Value = reinterpret_cast<uint32_t *>(Guid + 1);
  *Guid = TestGuid(0x5500);
  *Value = 0xFACE;
  *InPage = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, Guid, Value};
  ASSERT_EQ(Core.Table().InstallPpi(Core.Services(), InPage), EFI_SUCCESS);
  ASSERT_EQ(S.Install(), EFI_SUCCESS);

  uint64_t Hole = Core.HeapSize - C.L.HeapSize - C.L.StackSize;
  uint64_t TopOfNewStack = Addr(S.Memory.Data) + 0x20000;
  if (C.Support) {
    SwitchStackIfPending(&Core.HandOff, &Core.Private);
    EXPECT_EQ(gPlatform.Migrations, 1);
    EXPECT_EQ(gPlatform.From, Addr(Core.Heap));
    EXPECT_EQ(gPlatform.To, TopOfNewStack - C.L.StackSize);
    EXPECT_EQ(gPlatform.Size, Core.HeapSize);
    EXPECT_EQ(gPlatform.IplHobList, (void *)(uintptr_t)TopOfNewStack) << "the heap right after the new stack";
    EXPECT_TRUE(Core.Asserted("((BOOLEAN)(0==1))")) << "the hosted dead loop returned";
  } else {
    ASSERT_EQ(CopyTemporaryRamToMemory(&Core.HandOff, &Core.Private), TopOfNewStack);
    CoreMain(&Core.HandOff, nullptr, &Core.Private);
    EXPECT_EQ(gPlatform.Migrations, 0);
    EXPECT_EQ(gPlatform.IplHobList, (void *)(uintptr_t)((TopOfNewStack + Hole + 7) & ~7ull));
  }
  EXPECT_EQ(gPlatform.Done, 1);
  EXPECT_EQ(gPlatform.IplCalls, 1);
  EXPECT_EQ(gPlatform.PageInterface, 0xFACEu) << "found moved after temporary RAM was destroyed";
  for (const std::string &A : Core.Machine.Assertions) EXPECT_NE(A.find("0==1"), std::string::npos) << A;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Migration,
    ::testing::Values(MigrationCase{"SupportHeapBelowStack", {0, 0x4000, 0x4000, 0x4000}, true},
                      MigrationCase{"SupportStackBelowHeap", {0x4000, 0x4000, 0, 0x4000}, true},
                      MigrationCase{"CopyHeapBelowStack", {0, 0x4000, 0x4000, 0x4000}, false},
                      MigrationCase{"CopyWithHoles", {0x1000, 0x3000, 0x5000, 0x2000}, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace pei_test
