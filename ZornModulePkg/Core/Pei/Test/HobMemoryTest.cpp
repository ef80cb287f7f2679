// The HOB list and the memory services: CreateHob bounds, pool, pages carved from the
// top, freeing, reuse of freed ranges, and a property test against a small model.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "CoreFixture.h"

namespace {

using pei_test::CoreFixture;

// The page size of AllocatePages and FreePages. Masking with ~(kPage - 1) rounds an address down
// to its page.
constexpr uint64_t kPage = 0x1000;

using pei_test::Addr;

// HobLength is the length expected after rounding up to 8. It is 0, and not looked at, where
// Status is an error.
struct CreateHobCase {
  const char *Name;
  uint16_t Length;
  EFI_STATUS Status;
  uint16_t HobLength;
};

class CreateHobBounds : public ::testing::TestWithParam<CreateHobCase> {};

// The list ends in an 8-byte end HOB. A new HOB is written over it and a new end HOB follows, so
// the end moves by the rounded length and free memory starts 8 bytes beyond. For length 9, the end
// moves by 16 and the free bottom is the old end plus 24. A refused length must move nothing.
TEST_P(CreateHobBounds, LengthRules) {
  const CreateHobCase &C = GetParam();
  // Large enough for the longest HOB, 0xFFF8 bytes, so that a refusal in these cases comes from
  // the length and not from lack of room.
  CoreFixture Core(0x12000);
  Core.Start();
  size_t Before = Core.Hobs().size();
  uint64_t End = Core.HandOffHob()->EfiEndOfHobList;
  VOID *Hob = nullptr;
  EXPECT_EQ(Core.Table().CreateHob(Core.Services(), EFI_HOB_TYPE_GUID_EXTENSION, C.Length, &Hob), C.Status);
  std::vector<EFI_HOB_GENERIC_HEADER *> Hobs = Core.Hobs();
  if (C.Status == EFI_SUCCESS) {
    ASSERT_EQ(Hobs.size(), Before + 1);
    EXPECT_EQ(Addr(Hob), End) << "over the old end HOB";
    // Before counts the end HOB as well, so the new HOB takes its index, Before - 1, and the end
    // HOB moves to Before.
    EXPECT_EQ(Hobs[Before - 1]->HobLength, C.HobLength);
    EXPECT_EQ(Core.HandOffHob()->EfiEndOfHobList, End + C.HobLength);
    EXPECT_EQ(Core.HandOffHob()->EfiFreeMemoryBottom, End + C.HobLength + 8);
  } else {
    EXPECT_EQ(Hobs.size(), Before);
    EXPECT_EQ(Core.HandOffHob()->EfiEndOfHobList, End);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CreateHobBounds,
                         ::testing::Values(CreateHobCase{"Largest", 0xFFF8, EFI_SUCCESS, 0xFFF8},
                                           CreateHobCase{"AboveLargest", 0xFFF9, EFI_INVALID_PARAMETER, 0},
                                           CreateHobCase{"Zero", 0, EFI_INVALID_PARAMETER, 0},
                                           CreateHobCase{"BelowHeader", 7, EFI_INVALID_PARAMETER, 0},
                                           CreateHobCase{"HeaderOnly", 8, EFI_SUCCESS, 8},
                                           CreateHobCase{"RoundedUp", 9, EFI_SUCCESS, 16},
                                           CreateHobCase{"RoundedUpMore", 0x31, EFI_SUCCESS, 0x38}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(CreateHob, OutOfSpaceReportsAndLeavesTheList) {
  // A heap of 0x200 bytes cannot hold the 0x400 asked for below, though the length itself is
  // valid.
  CoreFixture Core(0x200);
  Core.Start();
  uint64_t End = Core.HandOffHob()->EfiEndOfHobList;
  VOID *Hob = nullptr;
  EXPECT_EQ(Core.Table().CreateHob(Core.Services(), 4, 0x400, &Hob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Core.HandOffHob()->EfiEndOfHobList, End);
  std::string Text = Core.DebugText();
  EXPECT_NE(Text.find("PeiCreateHob fail: Length - 0x00000400"), std::string::npos) << Text;
  EXPECT_NE(Text.find("  FreeMemoryTop    - 0x"), std::string::npos);
  EXPECT_NE(Text.find("  FreeMemoryBottom - 0x"), std::string::npos);
  // Length 8 is valid, so the missing output pointer is what gets this call refused.
  EXPECT_EQ(Core.Table().CreateHob(Core.Services(), 4, 8, nullptr), EFI_INVALID_PARAMETER);
}

TEST(AllocatePool, LargestPoolAndOneByteMore) {
  CoreFixture Core(0x12000);
  Core.Start();
  VOID *Buffer = nullptr;
  // A pool is a HOB with an 8-byte header in front of the buffer. 0xFFF1 + 8 = 0xFFF9 is beyond
  // the largest HOB, while 0xFFF0 + 8 = 0xFFF8 just fits.
  EXPECT_EQ(Core.Table().AllocatePool(Core.Services(), 0xFFF1, &Buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Core.Machine.Assertions.empty()) << "refused at once, no assertion";
  uint64_t End = Core.HandOffHob()->EfiEndOfHobList;
  ASSERT_EQ(Core.Table().AllocatePool(Core.Services(), 0xFFF0, &Buffer), EFI_SUCCESS);
  // Pool HOBs go at the end of the list like others, so the old end address is where the new one
  // starts and the buffer follows its header.
  auto *Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(End);
  EXPECT_EQ(Hob->HobType, EFI_HOB_TYPE_MEMORY_POOL);
  EXPECT_EQ(Hob->HobLength, 0xFFF8);
  EXPECT_EQ(Addr(Buffer), End + 8);
}

TEST(AllocatePool, NoRoomIsAnAssertionAndNoBuffer) {
  CoreFixture Core(0x200);
  Core.Start();
  // Starts out non-null, so the null check below proves that the failing call cleared it.
  VOID *Buffer = &Core;
  EXPECT_EQ(Core.Table().AllocatePool(Core.Services(), 0x400, &Buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Buffer, nullptr);
  EXPECT_NE(Core.DebugText().find("ASSERT_EFI_ERROR (Status = Out of Resources)"), std::string::npos)
      << Core.DebugText();
  // The size is valid here but the heap is too small, and that path asserts, unlike the size
  // refused in the test above.
  EXPECT_TRUE(Core.Asserted("!EFI_ERROR (Status)"));
}

// A started core on a small heap whose top is off a page boundary by default, with short forms of
// the page services. Pages are taken from the top downward while HOBs grow from the bottom upward,
// so both draw on the same free space.
class Pages : public ::testing::Test {
 protected:
  explicit Pages(size_t TopSlack = 0x234) : Core(0x10000, TopSlack) {}
  void SetUp() override { Core.Start(); }
  EFI_STATUS Allocate(UINTN Count, EFI_PHYSICAL_ADDRESS *Memory, EFI_MEMORY_TYPE Type = EfiBootServicesData) {
    return Core.Table().AllocatePages(Core.Services(), Type, Count, Memory);
  }
  EFI_STATUS Free(EFI_PHYSICAL_ADDRESS Memory, UINTN Count) {
    return Core.Table().FreePages(Core.Services(), Memory, Count);
  }
  // A reference into the hand-off HOB, so each use reads the current top and not a copy from the
  // time of the call.
  uint64_t &Top() { return Core.HandOffHob()->EfiFreeMemoryTop; }
  // Takes all whole pages left at the top, keeping room for one more HOB.
  void FillTop() {
    // The unaligned part of the top cannot serve a page and is left out of the space.
    uint64_t Space = (Top() & ~(kPage - 1)) - Core.HandOffHob()->EfiFreeMemoryBottom;
    UINTN Count = (UINTN)(Space / kPage);
    // Two HOBs of 0x30 bytes have to fit in the remainder: the one for this allocation and one for
    // later. With 0xE050 bytes free, 14 pages would leave 0x50, less than 0x60, so 13 are taken.
    if (Space % kPage < sizeof(EFI_HOB_MEMORY_ALLOCATION) * 2) Count--;
    EFI_PHYSICAL_ADDRESS Ignored;
    ASSERT_EQ(Allocate(Count, &Ignored), EFI_SUCCESS);
  }
  // Finds ranges by their exact base, freed ones included, since a freed range keeps its
  // allocation HOB with the type EfiConventionalMemory. Null means that no HOB starts there.
  const EFI_HOB_MEMORY_ALLOCATION *HobAt(EFI_PHYSICAL_ADDRESS Base) {
    for (auto *Hob : Core.Allocations()) {
      if (Hob->AllocDescriptor.MemoryBaseAddress == Base) return Hob;
    }
    return nullptr;
  }
  CoreFixture Core;
};

TEST_F(Pages, UnalignedTopGivesAdjacentPagesDownward) {
  // The first allocation gives up the bytes above the last page boundary. From then on the top is
  // aligned, so the second page adjoins the first without a gap.
  uint64_t AlignedTop = (Addr(Core.Heap) + Core.HeapSize) & ~(kPage - 1);
  EFI_PHYSICAL_ADDRESS First = 0, Second = 0;
  ASSERT_EQ(Allocate(1, &First), EFI_SUCCESS);
  ASSERT_EQ(Allocate(1, &Second, EfiACPIMemoryNVS), EFI_SUCCESS);
  EXPECT_EQ(First, AlignedTop - kPage);
  EXPECT_EQ(Second, First - kPage);
  EXPECT_EQ(Top(), Second);
  const EFI_HOB_MEMORY_ALLOCATION *Hob = HobAt(Second);
  ASSERT_NE(Hob, nullptr);
  EXPECT_EQ(Hob->Header.HobLength, 0x30);
  EXPECT_EQ(Hob->AllocDescriptor.MemoryLength, kPage);
  EXPECT_EQ(Hob->AllocDescriptor.MemoryType, EfiACPIMemoryNVS);
  EFI_GUID Zero{};
  EXPECT_EQ(memcmp(&Hob->AllocDescriptor.Name, &Zero, sizeof(Zero)), 0);
}

TEST_F(Pages, FreeingTheNewestRaisesTheTopAndItsHobIsReused) {
  EFI_PHYSICAL_ADDRESS A = 0, B = 0, C = 0;
  ASSERT_EQ(Allocate(1, &A), EFI_SUCCESS);
  ASSERT_EQ(Allocate(2, &B), EFI_SUCCESS);
  // Held across the free and the next allocation: a HOB stays at its address, since giving it up
  // only changes its type.
  auto *BHob = HobAt(B);
  ASSERT_EQ(Free(B, 2), EFI_SUCCESS);
  // B was the lowest allocation, so its pages go straight back to the free space and need no
  // record. A HOB in the middle of the list cannot be removed, which is why it is marked unused.
  EXPECT_EQ(Top(), A);
  EXPECT_EQ(BHob->Header.HobType, EFI_HOB_TYPE_UNUSED);
  size_t Count = Core.Hobs().size();
  ASSERT_EQ(Allocate(1, &C), EFI_SUCCESS);
  EXPECT_EQ(C, A - kPage);
  EXPECT_EQ(HobAt(C), BHob) << "the given-up HOB is taken back";
  EXPECT_EQ(BHob->Header.HobType, EFI_HOB_TYPE_MEMORY_ALLOCATION);
  // Only the unused HOB was filled in again, so the list has not grown.
  EXPECT_EQ(Core.Hobs().size(), Count);
}

TEST_F(Pages, FreedMiddlePageSplitsAndIsReusedWhenTheTopIsFull) {
  EFI_PHYSICAL_ADDRESS P = 0;
  ASSERT_EQ(Allocate(3, &P, EfiRuntimeServicesData), EFI_SUCCESS);
  // Freeing page 1 of 3 turns one HOB into three of a page each. The outer two keep the type they
  // were allocated with, and the middle one is marked free.
  ASSERT_EQ(Free(P + kPage, 1), EFI_SUCCESS);
  ASSERT_NE(HobAt(P), nullptr);
  ASSERT_NE(HobAt(P + kPage), nullptr);
  ASSERT_NE(HobAt(P + 2 * kPage), nullptr);
  EXPECT_EQ(HobAt(P)->AllocDescriptor.MemoryType, EfiRuntimeServicesData);
  EXPECT_EQ(HobAt(P)->AllocDescriptor.MemoryLength, kPage);
  EXPECT_EQ(HobAt(P + kPage)->AllocDescriptor.MemoryType, EfiConventionalMemory);
  EXPECT_EQ(HobAt(P + 2 * kPage)->AllocDescriptor.MemoryType, EfiRuntimeServicesData);
  EXPECT_EQ(Top(), P) << "the freed page is not at the top";

  // The free space at the top is used before freed ranges. Without this step the next page would
  // come from there and the freed one would not be touched.
  FillTop();
  EFI_PHYSICAL_ADDRESS Again = 0;
  ASSERT_EQ(Allocate(1, &Again, EfiLoaderData), EFI_SUCCESS);
  // The range is an exact fit. Its HOB changes from free to the new request's type, not to the
  // type it had before.
  EXPECT_EQ(Again, P + kPage);
  EXPECT_EQ(HobAt(Again)->AllocDescriptor.MemoryType, EfiLoaderData);
}

TEST_F(Pages, FreedNeighboursMergeForALargerRequest) {
  EFI_PHYSICAL_ADDRESS X = 0, Y = 0, Z = 0;
  ASSERT_EQ(Allocate(1, &X), EFI_SUCCESS);
  ASSERT_EQ(Allocate(1, &Y), EFI_SUCCESS);
  // Z lies lowest and holds the top down. Were it not there, freeing X and Y would just raise the
  // top, and no freed ranges would be left to merge.
  ASSERT_EQ(Allocate(1, &Z), EFI_SUCCESS);
  ASSERT_EQ(Free(X, 1), EFI_SUCCESS);
  ASSERT_EQ(Free(Y, 1), EFI_SUCCESS);
  FillTop();
  EFI_PHYSICAL_ADDRESS Two = 0;
  ASSERT_EQ(Allocate(2, &Two), EFI_SUCCESS);
  // Y is one page below X, so the merged range starts at Y and is two pages long. Neither page
  // alone could have served the request.
  EXPECT_EQ(Two, Y);
  EXPECT_EQ(HobAt(Y)->AllocDescriptor.MemoryLength, 2 * kPage);
  EXPECT_EQ(HobAt(X), nullptr) << "merged into one HOB; the other given up";
}

TEST_F(Pages, NoRoomAnywhereReportsTheShortfall) {
  // Nothing has been freed in this test, so once the top is used up there is no range to reuse
  // either.
  FillTop();
  EFI_PHYSICAL_ADDRESS Memory = 0;
  EXPECT_EQ(Allocate(4, &Memory), EFI_OUT_OF_RESOURCES);
  std::string Text = Core.DebugText();
  EXPECT_NE(Text.find("AllocatePages failed: No 0x4 Pages is available."), std::string::npos) << Text;
  EXPECT_NE(Text.find("There is only left 0x0 pages memory resource to be allocated."), std::string::npos);
}

TEST_F(Pages, MemoryTypesAndArguments) {
  struct {
    EFI_MEMORY_TYPE Type;
    EFI_STATUS Status;
  } Types[] = {{EfiReservedMemoryType, EFI_SUCCESS},
               {EfiLoaderCode, EFI_SUCCESS},
               {EfiBootServicesCode, EFI_SUCCESS},
               {EfiRuntimeServicesCode, EFI_SUCCESS},
               {EfiACPIReclaimMemory, EFI_SUCCESS},
               {EfiACPIMemoryNVS, EFI_SUCCESS},
               {EfiConventionalMemory, EFI_INVALID_PARAMETER},
               {EfiUnusableMemory, EFI_INVALID_PARAMETER},
               {EfiMemoryMappedIO, EFI_INVALID_PARAMETER},
               {(EFI_MEMORY_TYPE)0x80000000u, EFI_INVALID_PARAMETER}};
  for (auto &T : Types) {
    EFI_PHYSICAL_ADDRESS Memory = 0;
    EXPECT_EQ(Allocate(1, &Memory, T.Type), T.Status) << T.Type;
  }
}

TEST_F(Pages, ByteSizeBeyond64BitsIsRefusedBeforeAnyHobChanges) {
  uint64_t TopBefore = Top();
  size_t HobsBefore = Core.Hobs().size();
  EFI_PHYSICAL_ADDRESS Memory = 0;
  // 2^52 pages of 2^12 bytes are 2^64 bytes, which wraps to 0 in 64 bits. An unchecked product
  // would look like a request that fits anywhere.
  EXPECT_EQ(Allocate((UINTN)1 << 52, &Memory), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Allocate(MAX_UINTN, &Memory), EFI_OUT_OF_RESOURCES);
  // The top starts off a page boundary, so a service that aligned it before checking the size
  // would be caught here.
  EXPECT_EQ(Top(), TopBefore) << "not even the alignment gap taken";
  EXPECT_EQ(Core.Hobs().size(), HobsBefore);
}

TEST_F(Pages, FreePagesArguments) {
  EFI_PHYSICAL_ADDRESS P = 0;
  ASSERT_EQ(Allocate(2, &P), EFI_SUCCESS);
  struct {
    EFI_PHYSICAL_ADDRESS Memory;
    UINTN Count;
    EFI_STATUS Status;
  } Cases[] = {{P, 0, EFI_INVALID_PARAMETER},
               {P + 1, 1, EFI_INVALID_PARAMETER},
               {~0ull & ~(kPage - 1), 2, EFI_INVALID_PARAMETER},
               {P, (UINTN)1 << 60, EFI_INVALID_PARAMETER},
               {P - kPage, 1, EFI_NOT_FOUND},
               {P + kPage, 2, EFI_NOT_FOUND},
               {0x1000, 1, EFI_NOT_FOUND}};
  for (auto &C : Cases) {
    EXPECT_EQ(Free(C.Memory, C.Count), C.Status) << std::hex << C.Memory << " " << C.Count;
  }
  // The upper page is not at the top, so it remains as a freed range of its own. The second call
  // finds that range but does not accept it, as it is no longer in use.
  EXPECT_EQ(Free(P + kPage, 1), EFI_SUCCESS);
  EXPECT_EQ(Free(P + kPage, 1), EFI_NOT_FOUND) << "already free";
}

TEST_F(Pages, AnnouncedPermanentMemoryServesPagesBeforeTheMove) {
  // One page more than is announced, so that a page-aligned range of 0x10000 bytes fits wherever
  // the vector lies.
  std::vector<uint8_t> Ram(0x10000 + kPage);
  uint64_t Begin = (Addr(Ram.data()) + kPage - 1) & ~(kPage - 1);
  uint64_t TempTop = Top();
  // Nothing backs this address range. That does no harm, because the next call replaces it before
  // a page is allocated from it.
  ASSERT_EQ(Core.Table().InstallPeiMemory(Core.Services(), 0x100000, 0x100000), EFI_SUCCESS);
  ASSERT_EQ(Core.Table().InstallPeiMemory(Core.Services(), Begin, 0x10000), EFI_SUCCESS)
      << "replaces the first";
  EXPECT_TRUE(Core.Private.SwitchStackPending);
  EXPECT_NE(Core.DebugText().find("PeiInstallPeiMemory MemoryBegin 0x"), std::string::npos);
  EFI_PHYSICAL_ADDRESS P = 0;
  ASSERT_EQ(Allocate(2, &P), EFI_SUCCESS);
  // Pages now come from the top of the announced range, at Begin + 0xE000, although the HOB list
  // is still in temporary RAM. Freeing them raises that range's top again, not the one in the
  // hand-off HOB.
  EXPECT_EQ(P, Begin + 0x10000 - 2 * kPage);
  EXPECT_EQ(Core.Private.FreePhysicalMemoryTop, P);
  EXPECT_EQ(Top(), TempTop) << "temporary RAM untouched";
  ASSERT_EQ(Free(P, 2), EFI_SUCCESS);
  EXPECT_EQ(Core.Private.FreePhysicalMemoryTop, Begin + 0x10000);

  // As if the move had happened. A further call then returns success, but it logs an error,
  // asserts and keeps the old range, as the unchanged length shows.
  Core.Private.PeiMemoryInstalled = TRUE;
  EXPECT_EQ(Core.Table().InstallPeiMemory(Core.Services(), Begin, 0x8000), EFI_SUCCESS);
  EXPECT_NE(Core.DebugText().find("ERROR: PeiInstallPeiMemory is called more than once!"), std::string::npos);
  EXPECT_FALSE(Core.Machine.Assertions.empty());
  EXPECT_EQ(Core.Private.PhysicalMemoryLength, 0x10000u);
}

TEST_F(Pages, GetHobListAndCopyAndSetMem) {
  VOID *List = nullptr;
  EXPECT_EQ(Core.Table().GetHobList(Core.Services(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Core.Table().GetHobList(Core.Services(), &List), EFI_SUCCESS);
  EXPECT_EQ(List, Core.HandOffHob());
  char Text[8] = "abcdef";
  // Source and destination overlap by four bytes. A plain forward byte copy would smear the first
  // letter and give aaaaaa.
  Core.Table().CopyMem(Text + 1, Text, 5);
  EXPECT_STREQ(Text, "aabcde");
  // The length comes before the value, unlike in memset.
  Core.Table().SetMem(Text, 3, 'z');
  EXPECT_STREQ(Text, "zzzcde");
}

// Random HOB creation, allocation and freeing against a model of which pages are in use.
TEST(PagesProperty, RandomSequencesKeepTheListSound) {
  // A fixed seed, so a failing round and step can be reached again.
  std::mt19937 Random(77);
  const EFI_MEMORY_TYPE Types[] = {EfiLoaderData, EfiBootServicesData, EfiRuntimeServicesCode,
                                   EfiACPIReclaimMemory};
  size_t Reused = 0;  // allocations served from freed ranges: the sequences reach that path
  for (int Round = 0; Round < 30; Round++) {
    CoreFixture Core(0x20000);
    Core.Start();
    const EFI_PEI_SERVICES **S = Core.Services();
    EFI_HOB_HANDOFF_INFO_TABLE *H = Core.HandOffHob();
    // The model's own idea of the free top. It is changed only by the rules below and compared
    // with the core's after the step.
    uint64_t Top = H->EfiFreeMemoryTop;
    std::map<uint64_t, uint64_t> Live;  // our allocations: base -> pages
    std::set<uint64_t> FreedPages;      // pages given back but below nothing
    for (int Step = 0; Step < 120; Step++) {
      int Op = (int)(Random() % 3);
      if (Op == 0) {
        // The result is not checked, as a full heap may refuse the HOB. The call is there to use
        // up space from below and to put other HOBs between the allocation records.
        VOID *Hob = nullptr;
        (*S)->CreateHob(S, EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)(8 + Random() % 0x200), &Hob);
      } else if (Op == 1 || Live.empty()) {
        UINTN Count = 1 + Random() % 4;
        EFI_PHYSICAL_ADDRESS P = 0;
        uint64_t Room = Top - H->EfiFreeMemoryBottom;
        EFI_STATUS Status = (*S)->AllocatePages(S, Types[Random() % 4], Count, &P);
        // With room for the pages and one allocation HOB the call has to succeed. With less it may
        // still be served from a freed range or fail, and both are accepted.
        if (Room >= Count * kPage + sizeof(EFI_HOB_MEMORY_ALLOCATION)) {
          ASSERT_EQ(Status, EFI_SUCCESS)
              << "round " << Round << " step " << Step << " room " << Room << " count " << Count
              << Core.DebugText().substr(Core.DebugText().size() - 300);
        }
        if (Status != EFI_SUCCESS) continue;
        // Either the pages adjoin the free top and lower it, or they come from freed ranges. In
        // the second case each page has to be known as freed, and erasing it keeps it from being
        // handed out twice.
        if (P == Top - Count * kPage) {
          Top = P;
        } else {
          Reused++;
          for (UINTN Page = 0; Page < Count; Page++) {
            ASSERT_EQ(FreedPages.erase(P + Page * kPage), 1u) << "reused pages must have been freed";
          }
        }
        Live[P] = Count;
      } else {
        auto It = Live.begin();
        std::advance(It, Random() % Live.size());
        uint64_t Base = It->first, Count = It->second;
        // A random part of the allocation with at least one page: First is in 0..Count-1 and
        // Length in 1..Count-First.
        uint64_t First = Random() % Count, Length = 1 + Random() % (Count - First);
        // Splitting a range needs new HOBs; with the heap full the free is refused whole.
        EFI_STATUS Status = (*S)->FreePages(S, Base + First * kPage, Length);
        // A refusal is accepted only where something is left over on either side. Freeing a whole
        // allocation needs no new HOB, so it has to succeed even with a full heap. The model is
        // not changed, as nothing was freed.
        if (Status == EFI_OUT_OF_RESOURCES && (First != 0 || First + Length < Count)) continue;
        ASSERT_EQ(Status, EFI_SUCCESS);
        // The old entry goes before the leftovers are entered, because the lower one has the same
        // key. Freeing pages 1 and 2 of 4 leaves one page at Base and one at Base + 3 pages.
        Live.erase(It);
        if (First != 0) Live[Base] = First;
        if (First + Length < Count) Live[Base + (First + Length) * kPage] = Count - First - Length;
        // The pages are entered one by one, so the loop below can raise the top over as many as
        // adjoin it, including some freed in earlier steps. That is the core's rule too: free
        // pages at the top are not kept as ranges.
        for (uint64_t Page = First; Page < First + Length; Page++) FreedPages.insert(Base + Page * kPage);
        while (FreedPages.erase(Top) == 1) Top += kPage;
      }
      // The list walks to its end in whole 8-byte units; the free top is as predicted.
      std::vector<EFI_HOB_GENERIC_HEADER *> Hobs = Core.Hobs();
      ASSERT_EQ(Hobs.back()->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
      for (auto *Hob : Hobs) ASSERT_EQ(Hob->HobLength % 8, 0);
      ASSERT_EQ(H->EfiFreeMemoryTop, Top) << "round " << Round << " step " << Step;
      // Every live allocation lies in exactly one in-use HOB; in-use HOBs are disjoint
      // and no freed HOB overlaps one.
      std::vector<std::pair<uint64_t, uint64_t>> InUse, Freed;
      for (auto *Hob : Core.Allocations()) {
        auto &D = Hob->AllocDescriptor;
        (D.MemoryType == EfiConventionalMemory ? Freed : InUse)
            .push_back({D.MemoryBaseAddress, D.MemoryLength});
      }
      std::sort(InUse.begin(), InUse.end());
      // Sorted by base address, so comparing each range with its predecessor is enough to prove
      // them all disjoint.
      for (size_t I = 1; I < InUse.size(); I++) {
        ASSERT_LE(InUse[I - 1].first + InUse[I - 1].second, InUse[I].first) << "overlapping allocations";
      }
      for (auto &F : Freed) {
        for (auto &U : InUse) ASSERT_TRUE(F.first + F.second <= U.first || U.first + U.second <= F.first);
      }
      for (auto &[Base, Count] : Live) {
        size_t Covering = 0;
        // Ranges are half open, and an allocation may lie inside a larger HOB. A count of 0 would
        // mean that the record was lost, and more than 1 that two HOBs claim the same pages.
        for (auto &U : InUse) Covering += U.first <= Base && Base + Count * kPage <= U.first + U.second;
        ASSERT_EQ(Covering, 1u);
      }
    }
    // Reused adds up over all rounds and is checked in the last. Were it 0, the sequences would
    // have passed without testing reuse at all.
    if (Round == 29) EXPECT_GT(Reused, 0u);
    // The only stop a full heap may cause: a HOB the core could not create.
    for (const std::string &A : Core.Machine.Assertions)
      EXPECT_NE(A.find("Hob != ((void *) 0)"), std::string::npos) << A;
  }
}

}  // namespace
