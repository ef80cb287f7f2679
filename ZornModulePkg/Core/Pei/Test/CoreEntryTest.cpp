// The first entry, the services table, the entry cases of the main function, and the
// small services of the core (boot mode, status code, reset, default CPU I/O and PCI).
#include <FwVol.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/DxeIpl.h>
#include <Ppi/LoadFile.h>
#include <Ppi/MemoryDiscovered.h>
#include <Ppi/Reset.h>
#include <Ppi/SecHobData.h>
#include <Ppi/StatusCode.h>
#include <Ppi/TemporaryRamSupport.h>
#include <gtest/gtest.h>

#include <cstring>

#include "CoreFixture.h"

namespace {

using pei_test::CoreFixture;
using pei_test::StatusCodeRecorder;

// Caller ID that the tests expect in reports raised by the core itself: the missing DXE IPL and
// the unavailable reset.
constexpr EFI_GUID kCoreCallerId = {
    0x52C05B14, 0x0B98, 0x496C, {0xBC, 0x3B, 0x04, 0xB5, 0x02, 0x11, 0xD6, 0x80}};

// EFI_GUID is a plain C structure without an equality operator. Its fields (4 + 2 + 2 + 8 bytes)
// leave no padding, so comparing the 16 raw bytes is exact.
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return memcmp(&A, &B, sizeof(A)) == 0;
}

// Starts the core with no security phase PPIs and no boot volume, so the counts and offsets below
// are the core's own baseline. Other tests here build on them: three PPIs, two callback
// notifications, one dispatch notification and four HOBs before the end HOB.
TEST(CoreFirstEntry, RecordTableHandOffHobAndServicesPointer) {
  CoreFixture Core(0x8000);
  Core.Start();
  EXPECT_EQ(Core.Private.Signature, 0x43696550u) << "\"PeiC\"";
  EXPECT_EQ(Core.Private.Services, &Core.Private.ServiceTable);
  EXPECT_EQ(FetchPeiServicesPointer(), Core.Services()) << "the pointer below the IDT is &Services";
  uint64_t Slot;
  // The slot of the services pointer is read as raw bytes from the start of the fake IDT memory,
  // so the check does not depend on the library call used above.
  memcpy(&Slot, Core.Machine.Cpu().IdtMemory, 8);
  EXPECT_EQ(Slot, (uint64_t)(uintptr_t)Core.Services());

  const EFI_PEI_SERVICES &T = Core.Table();
  EXPECT_EQ(T.Hdr.Signature, 0x5652455320494550ull);
  EXPECT_EQ(T.Hdr.Revision, 0x0001003Cu);
  EXPECT_EQ(T.Hdr.HeaderSize, 0xF8u);
  EXPECT_EQ(T.Hdr.CRC32, 0u);
  // The whole table can be compared because the template already points to the default CPU I/O and
  // PCI interfaces; the first entry has no member left to patch.
  EXPECT_EQ(memcmp(&T, &gPeiServicesTemplate, sizeof(T)), 0) << "a copy of the template";
  EXPECT_EQ(T.CpuIo, &gPeiDefaultCpuIoPpi);
  EXPECT_EQ(T.PciCfg, &gPeiDefaultPciCfgPpi);

  uint64_t B = (uint64_t)(uintptr_t)Core.Heap;
  EFI_HOB_HANDOFF_INFO_TABLE *H = Core.HandOffHob();
  ASSERT_EQ((uint8_t *)H, Core.Heap);
  EXPECT_EQ(H->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  // 0x38 is the 8-byte generic header, two 4-byte fields (version and boot mode) and five 8-byte
  // addresses: 8 + 8 + 40 = 56.
  EXPECT_EQ(H->Header.HobLength, 0x38);
  EXPECT_EQ(H->Version, 9u);
  EXPECT_EQ(H->BootMode, 0u);
  EXPECT_EQ(H->EfiMemoryTop, B + 0x8000);
  EXPECT_EQ(H->EfiMemoryBottom, B);
  // No pages have been taken from the top yet, so the free top still equals the memory top.
  EXPECT_EQ(H->EfiFreeMemoryTop, B + 0x8000);
  // The security-2 notification is the core's first registration: its list's first
  // block of 8 entries is the first pool HOB, right after the hand-off HOB. The blocks
  // of the PPI and callback lists follow (the two volume readers, the two volume-info
  // notifications).
  std::vector<EFI_HOB_GENERIC_HEADER *> Hobs = Core.Hobs();
  // The hand-off HOB, three pool HOBs and the end HOB. This must be an ASSERT, since the lines
  // below index the vector.
  ASSERT_EQ(Hobs.size(), 5u);
  // A pool HOB is its 8-byte header plus the data: 64 descriptor pointers for the PPI list here,
  // 32 for the callback list next.
  EXPECT_EQ(Hobs[2]->HobLength, 8 + 64 * 8);
  EXPECT_EQ(Hobs[3]->HobLength, 8 + 32 * 8);
  EXPECT_EQ((uint8_t *)Hobs[1], Core.Heap + 0x38);
  EXPECT_EQ(Hobs[1]->HobType, EFI_HOB_TYPE_MEMORY_POOL);
  EXPECT_EQ(Hobs[1]->HobLength, 8 + 8 * 8);
  // The lengths of the four HOBs add up to 0x390, which is where the end HOB stands. The end HOB
  // takes 8 bytes itself, so free memory begins at offset 0x398.
  EXPECT_EQ(H->EfiEndOfHobList, B + 0x38 + 0x48 + 0x208 + 0x108);
  EXPECT_EQ(H->EfiFreeMemoryBottom, H->EfiEndOfHobList + 8);
  EXPECT_EQ(Core.Private.DispatchNotifies.Count, 1u);
  EXPECT_EQ(Core.Private.DispatchNotifies.Capacity, 8u);
  EXPECT_EQ(Core.Private.CallbackNotifies.Count, 2u);
  EXPECT_EQ(Core.Private.Ppis.Count, 3u) << "the two volume readers and the load-file PPI";
  ASSERT_NE(Core.Private.OwnLoadFileDescriptor, nullptr);
  EXPECT_EQ(Core.Private.Ppis.Entries[2], Core.Private.OwnLoadFileDescriptor);
  // The PPI flag 0x10 together with the list terminator 0x80000000: the descriptor is a complete
  // list of one entry.
  EXPECT_EQ(Core.Private.OwnLoadFileDescriptor->Flags, 0x80000010u);
  EXPECT_EQ(Core.Private.FvCount, 0u) << "no boot volume given";
  EXPECT_FALSE(Core.Private.SwitchStackPending);
  EXPECT_TRUE(Core.Machine.Assertions.empty());
}

// The hand-off HOB (0x38) and the end HOB (8) need 0x40 bytes, and 0x3F is one short. The core
// must then leave HobList null, so this test may not walk the list with Hobs().
TEST(CoreFirstEntry, TemporaryRamTooSmallForTheHandOffHobStops) {
  CoreFixture Core(0x1000);
  Core.HandOff.PeiTemporaryRamSize = 0x3F;
  Core.Start();
  EXPECT_EQ(Core.Private.HobList, nullptr);
  EXPECT_FALSE(Core.Machine.Assertions.empty());
}

// The security phase's list: notifications are registered, PPIs installed, one by one.
int gCallbackCalls = 0;
// The counter is shared by the whole process, so a test that uses it has to reset it before it
// starts the core.
EFI_STATUS EFIAPI CountCallback(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  gCallbackCalls++;
  return EFI_SUCCESS;
}

TEST(CoreFirstEntry, SecurityPhaseListMixesPpisAndNotifications) {
  EFI_GUID A = pei_test::TestGuid(1), B = pei_test::TestGuid(2);
  int Interface = 0;
  // PPI and notification descriptors share one layout (flags, GUID, pointer), so one array can
  // hold both and the flags tell them apart. The terminator is on the last entry; an earlier one
  // would cut the list short.
  EFI_PEI_PPI_DESCRIPTOR List[3] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &A, (VOID *)CountCallback},
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &A, &Interface},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &B,
       (VOID *)CountCallback}};
  gCallbackCalls = 0;
  CoreFixture Core;
  Core.Start(List);
  // Order matters: the callback for A is registered before A is installed and so runs at the
  // installation. No PPI with GUID B is installed, so the dispatch entry, which shares the same
  // function, adds nothing to the count.
  EXPECT_EQ(gCallbackCalls, 1) << "the callback saw the PPI installed after it";
  EXPECT_EQ(Core.Private.Ppis.Count, 4u) << "the two volume readers, the load-file PPI and the list's PPI";
  // The core's two callback entries plus one from the list; the dispatch list likewise grows from
  // one to two.
  EXPECT_EQ(Core.Private.CallbackNotifies.Count, 3u);
  EXPECT_EQ(Core.Private.DispatchNotifies.Count, 2u);
  EXPECT_TRUE(Core.Machine.Assertions.empty());
}

TEST(CoreFirstEntry, RefusedSecurityPhaseDescriptorStops) {
  EFI_GUID A = pei_test::TestGuid(1);
  // The descriptor has the terminator but no PPI or notification flag, so it is handed to the
  // installation and refused there. The debug text below shows which service rejected it.
  EFI_PEI_PPI_DESCRIPTOR List[1] = {{EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &A, nullptr}};
  CoreFixture Core;
  Core.Start(List);
  EXPECT_TRUE(Core.Asserted("!EFI_ERROR (Status)"));
  EXPECT_NE(Core.DebugText().find("ERROR -> InstallPpi: "), std::string::npos);
}

// The security phase's HOB data.
struct SecHobs {
  // Elements of 8 bytes give the list the alignment that HOBs need.
  std::vector<uint64_t> Words;  // 8-byte units
  // Writes the header with exactly the Length asked for, even an invalid one, and rounds just the
  // storage. Length 12 takes two words and length 0 takes one, so the next HOB starts after the
  // storage and not where the bad length points.
  void Add(uint16_t Type, uint16_t Length) {
    size_t At = Words.size();
    Words.resize(At + (Length < 8 ? 1 : (Length + 7) / 8));  // room for the header at least
    EFI_HOB_GENERIC_HEADER H{Type, Length, 0};
    memcpy(&Words[At], &H, sizeof(H));
  }
};
// The PPI function receives no context of the test's own, so the list travels through this global.
// It must be set before the core starts.
SecHobs *gSecHobs = nullptr;
// Hands out a pointer into the vector's storage. Adding a HOB afterwards could move that storage,
// so the list has to be complete by then.
EFI_STATUS EFIAPI GetSecHobs(CONST EFI_SEC_HOB_DATA_PPI *, EFI_HOB_GENERIC_HEADER **HobList) {
  *HobList = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(gSecHobs->Words.data());
  return EFI_SUCCESS;
}

struct SecHobCase {
  const char *Name;
  std::vector<std::pair<uint16_t, uint16_t>> Hobs;  // before the end HOB
  size_t HeapSize;
  bool Merged;
  // Debug text expected from a refused list, or null where a recorded assertion is enough.
  const char *Message;
};

class SecHobMerge : public ::testing::TestWithParam<SecHobCase> {};

// Builds a HOB list from the case, offers it through the PPI in the security phase's list, and
// checks that the core appends either the complete list or nothing of it.
TEST_P(SecHobMerge, AppendedWholeOrStopped) {
  const SecHobCase &C = GetParam();
  SecHobs Hobs;
  for (auto [Type, Length] : C.Hobs) Hobs.Add(Type, Length);
  // Every case gets a proper end HOB, so a refusal comes from the entries before it or from their
  // total size.
  Hobs.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  gSecHobs = &Hobs;
  EFI_SEC_HOB_DATA_PPI Ppi = {GetSecHobs};
  EFI_PEI_PPI_DESCRIPTOR List = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                 &gEfiSecHobDataPpiGuid, &Ppi};
  CoreFixture Core(C.HeapSize);
  Core.Start(&List);
  // Before the security phase's HOBs: the hand-off HOB and the pool blocks of the
  // dispatch-notification, PPI and callback lists.
  std::vector<EFI_HOB_GENERIC_HEADER *> List2 = Core.Hobs();
  // Index of the first appended HOB. The additional PPI still fits in the 64-entry block of the
  // PPI list, so it creates no further pool HOB.
  const size_t Own = 4;
  ASSERT_GE(List2.size(), Own + 1);
  if (C.Merged) {
    // The core's HOBs, the appended ones and a single end HOB: for "TwoHobs" 4 + 2 + 1 = 7. A
    // second end HOB copied from the source would break the walk or the count.
    ASSERT_EQ(List2.size(), Own + C.Hobs.size() + 1);
    for (size_t Index = 0; Index < C.Hobs.size(); Index++) {
      EXPECT_EQ(List2[Own + Index]->HobType, C.Hobs[Index].first);
      EXPECT_EQ(List2[Own + Index]->HobLength, C.Hobs[Index].second);
    }
    // Appending must move both the end of the list and the start of free memory; a stale free
    // bottom would let the next HOB overwrite the appended ones.
    EXPECT_EQ(Core.HandOffHob()->EfiFreeMemoryBottom, Core.HandOffHob()->EfiEndOfHobList + 8);
    EXPECT_TRUE(Core.Machine.Assertions.empty());
  } else {
    // A partial copy would show here. In "DoesNotFit" 0x1000 - 0x398 = 0xC68 bytes are free, so
    // the first HOB of 0x800 would fit alone, yet both together do not and neither may appear.
    EXPECT_EQ(List2.size(), Own + 1) << "nothing appended";
    EXPECT_FALSE(Core.Machine.Assertions.empty());
    if (C.Message) EXPECT_NE(Core.DebugText().find(C.Message), std::string::npos) << Core.DebugText();
  }
}

// "EmptyList" is just an end HOB and counts as success. The refused lists begin with a second
// hand-off HOB (type 1, 56 bytes), have a length of 0 on which a walk could not advance, have a
// length of 12 that is no multiple of 8, or exceed the free space.
INSTANTIATE_TEST_SUITE_P(Cases, SecHobMerge,
                         ::testing::Values(SecHobCase{"TwoHobs", {{4, 24}, {3, 48}}, 0x1000, true, nullptr},
                                           SecHobCase{"EmptyList", {}, 0x1000, true, nullptr},
                                           SecHobCase{"BeginsWithHandOff", {{1, 56}}, 0x1000, false, nullptr},
                                           SecHobCase{"ZeroLength", {{4, 0}}, 0x1000, false, nullptr},
                                           SecHobCase{"NotWholeUnits", {{4, 12}}, 0x1000, false, nullptr},
                                           SecHobCase{"DoesNotFit",
                                                      {{4, 0x800}, {4, 0x800}},
                                                      0x1000,
                                                      false,
                                                      "PeiInstallSecHobData fail: SecHobListLength - 0x"}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The main function from start to the hand-off.
struct HandOffSeen {
  bool Called = false;
  EFI_PEI_SERVICES **Services = nullptr;
  void *HobList = nullptr;
  // A copy by value, taken while the DXE IPL runs, because the main function works on a record of
  // its own that the fixture does not hold. Pointers inside it still refer to the original blocks,
  // so the fixture must be alive when they are followed.
  CorePrivateData Record{};
};
// The entry function has no context argument, so a test points this at its own object before it
// calls CoreMain.
HandOffSeen *gSeen = nullptr;
// Returns to its caller, which a real DXE IPL does not do on success. That lets the test regain
// control and also makes the core run into its final stop.
EFI_STATUS EFIAPI DxeIplEntry(CONST EFI_DXE_IPL_PPI *, EFI_PEI_SERVICES **PeiServices,
                              EFI_PEI_HOB_POINTERS HobList) {
  gSeen->Called = true;
  gSeen->Services = PeiServices;
  gSeen->HobList = HobList.Raw;
  gSeen->Record = *CoreFromServices((CONST EFI_PEI_SERVICES **)PeiServices);
  return EFI_SUCCESS;
}
EFI_DXE_IPL_PPI gDxeIpl = {DxeIplEntry};

// Runs the whole path with a null previous record, which selects the first entry: lists set up,
// dispatcher run, DXE IPL located and called.
TEST(CoreMain, FirstEntryRunsToTheDxeIpl) {
  HandOffSeen Seen;
  gSeen = &Seen;
  StatusCodeRecorder Recorder;
  // The recorder's descriptor is built to be a list by itself. Its terminator has to go before it
  // is copied into List, or the core would stop there and not install the DXE IPL behind it.
  Recorder.Descriptor.Flags &= ~(UINTN)EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  EFI_PEI_PPI_DESCRIPTOR List[2] = {
      Recorder.Descriptor,
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiDxeIplPpiGuid, &gDxeIpl}};
  CoreFixture Core;
  CoreMain(&Core.HandOff, List, nullptr);
  ASSERT_TRUE(Seen.Called);
  EXPECT_EQ(Seen.HobList, Core.Heap) << "the hand-off HOB heads the list";
  // The core's three PPIs plus the two from the list.
  EXPECT_EQ(Seen.Record.Ppis.Count, 5u);
  EXPECT_EQ(Seen.Record.DispatchNotifies.NotifiedCount, 1u) << "the dispatcher delivered the notifications";
  // The fake machine records an assertion and lets the code go on, so the DXE IPL is reached in
  // spite of it.
  EXPECT_TRUE(Core.Asserted("PrivateData.PeiMemoryInstalled == ((BOOLEAN)(1==1))"))
      << "no memory was installed";
  EXPECT_NE(Core.DebugText().find("DXE IPL Entry\r\n"), std::string::npos);
  EXPECT_EQ(Core.Machine.DeadLoops, 2u) << "the assertion's stop, then the end after the DXE IPL returned";
}

// Here the recorder's descriptor keeps its terminator and is the whole list, so the search for the
// DXE IPL finds nothing. The last report must then carry the core's error code and caller ID.
TEST(CoreMain, MissingDxeIplReportsItsErrorCode) {
  StatusCodeRecorder Recorder;
  CoreFixture Core;
  CoreMain(&Core.HandOff, &Recorder.Descriptor, nullptr);
  // Guards the back() calls below, which are undefined on an empty vector.
  ASSERT_FALSE(Recorder.Reports.empty());
  EXPECT_EQ(Recorder.Reports.back().Type, 0x80000002u);
  EXPECT_EQ(Recorder.Reports.back().Value, 0x03021001u);
  EXPECT_TRUE(SameGuid(Recorder.Reports.back().CallerId, kCoreCallerId));
}

// The copy in permanent memory keeps CpuIo and PciCfg of the previous table.
int gRamDoneCalls = 0;
EFI_STATUS EFIAPI RamDone(VOID) {
  gRamDoneCalls++;
  return EFI_SUCCESS;
}
int gMemoryDiscoveredNotifies = 0;
EFI_STATUS EFIAPI MemoryDiscovered(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  gMemoryDiscoveredNotifies++;
  return EFI_SUCCESS;
}

// Prepares a record as the image before the copy would leave it, then enters CoreMain with that
// record. The copy must build its table from its own template and take over the CPU I/O and PCI
// pointers, signal the end of temporary RAM and announce the permanent memory.
TEST(CoreMain, ShadowedCopyKeepsReplacedCpuIoAndInstallsMemoryDiscovered) {
  HandOffSeen Seen;
  gSeen = &Seen;
  gRamDoneCalls = gMemoryDiscoveredNotifies = 0;
  EFI_PEI_TEMPORARY_RAM_DONE_PPI Done = {RamDone};
  EFI_PEI_PPI_DESCRIPTOR Ppis[2] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &gEfiTemporaryRamDonePpiGuid, &Done},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiDxeIplPpiGuid, &gDxeIpl}};
  EFI_PEI_NOTIFY_DESCRIPTOR Notify = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      &gEfiPeiMemoryDiscoveredPpiGuid, MemoryDiscovered};
  CoreFixture Core;
  Core.Start(Ppis);
  // Registered in the old record as a dispatch notification. That it is delivered later proves
  // that the copy took over the notification lists.
  ASSERT_EQ(Core.Table().NotifyPpi(Core.Services(), &Notify), EFI_SUCCESS);
  EFI_PEI_CPU_IO_PPI PlatformCpuIo{};
  Core.Private.ServiceTable.CpuIo = &PlatformCpuIo;
  // If the copy took the old table as it is, this null would survive and the check on InstallPpi
  // below would fail.
  Core.Private.ServiceTable.InstallPpi = nullptr;  // a member the copy must take from its own template
  // These two members make the record look like one whose memory is installed and whose core is
  // already shadowed, so the call below acts as the entry of the copy.
  Core.Private.PeiMemoryInstalled = TRUE;
  Core.Private.ShadowedCoreEntry = CoreMain;

  // The PPI list is null because the security phase's PPIs are already in the database of the old
  // record.
  CoreMain(&Core.HandOff, nullptr, &Core.Private);
  ASSERT_TRUE(Seen.Called);
  EXPECT_NE((void *)Seen.Services, (void *)Core.Services()) << "the copy's own record";
  EXPECT_EQ(Seen.Record.ServiceTable.CpuIo, &PlatformCpuIo);
  // PciCfg was not replaced, so the value carried over and the template's own are the same pointer
  // here; CpuIo is the member that tells the two sources apart.
  EXPECT_EQ(Seen.Record.ServiceTable.PciCfg, &gPeiDefaultPciCfgPpi);
  EXPECT_EQ(Seen.Record.ServiceTable.InstallPpi, gPeiServicesTemplate.InstallPpi);
  EXPECT_EQ(gRamDoneCalls, 1);
  EXPECT_EQ(gMemoryDiscoveredNotifies, 1);
  EXPECT_FALSE(Core.Asserted("PeiMemoryInstalled"));
}

// The copy's own volume readers and load-file PPI replace those of the image before it,
// in the database and in the volume records; a record of another reader keeps its own.
TEST(CoreMain, ShadowedCopyReinstallsItsReadersAndLoader) {
  HandOffSeen Seen;
  gSeen = &Seen;
  EFI_PEI_PPI_DESCRIPTOR Ipl = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                &gEfiDxeIplPpiGuid, &gDxeIpl};
  // A volume without files: enough for the core to create a volume record, with no module to
  // dispatch.
  pei_test::MemoryVolume Boot({});
  CoreFixture Core;
  // Has to be set before the start, since the first entry reads the hand-off data to find the boot
  // volume.
  Core.HandOff.BootFirmwareVolumeBase = Boot.Data;
  Core.Start(&Ipl);
  CorePrivateData &P = Core.Private;
  ASSERT_EQ(P.FvCount, 1u);
  // The previous image's interfaces: working copies at other addresses.
  EFI_PEI_FIRMWARE_VOLUME_PPI PreviousFfs2 = *P.Fv[0].FvPpi, PreviousFfs3{}, OtherReader{};
  // Like PreviousFfs3 and OtherReader this is zeroed, so its function pointers are null and a call
  // through it would crash. Just the FFS2 reader is a working copy.
  EFI_PEI_LOAD_FILE_PPI PreviousLoader{};
  // The order (FFS2 reader, FFS3 reader, loader) is also the index order of Own below.
  EFI_PEI_PPI_DESCRIPTOR Previous[3] = {{EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                         &gEfiFirmwareFileSystem2Guid, &PreviousFfs2},
                                        {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                         &gEfiFirmwareFileSystem3Guid, &PreviousFfs3},
                                        {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                         &gEfiPeiLoadFilePpiGuid, &PreviousLoader}};
  EFI_PEI_PPI_DESCRIPTOR *Own[3] = {};
  for (UINTN Index = 0; Index < P.Ppis.Count; Index++) {
    for (int Which = 0; Which < 3; Which++) {
      if (Own[Which] == nullptr && SameGuid(*P.Ppis.Entries[Index]->Guid, *Previous[Which].Guid)) {
        Own[Which] = P.Ppis.Entries[Index];
        P.Ppis.Entries[Index] = &Previous[Which];
        break;
      }
    }
  }
  // The checks after the run dereference these pointers, so a missing one has to end the test
  // here.
  ASSERT_TRUE(Own[0] && Own[1] && Own[2]);
  // The record refers to the loader and the reader directly as well, so these members must change
  // together with the database entries.
  P.OwnLoadFileDescriptor = &Previous[2];
  P.Fv[0].FvPpi = &PreviousFfs2;
  // The same volume header is recorded twice more, giving three records: the previous FFS2 reader,
  // the previous FFS3 reader, and a reader that does not belong to the core.
  ASSERT_EQ(AddVolumeRecord(&P, P.Fv[0].FvHeader, &PreviousFfs3, nullptr, 0), EFI_SUCCESS);
  ASSERT_EQ(AddVolumeRecord(&P, P.Fv[0].FvHeader, &OtherReader, nullptr, 0), EFI_SUCCESS);
  P.Fv[1].Scanned = P.Fv[2].Scanned = TRUE;  // nothing for the dispatcher to read there
  P.PeiMemoryInstalled = TRUE;
  P.ShadowedCoreEntry = CoreMain;

  CoreMain(&Core.HandOff, nullptr, &P);
  ASSERT_TRUE(Seen.Called);
  // Both images are the same code in this process, so the copy's own interfaces are the very
  // objects saved in Own.
  EXPECT_EQ(Seen.Record.Fv[0].FvPpi, Own[0]->Ppi);
  EXPECT_EQ(Seen.Record.Fv[1].FvPpi, Own[1]->Ppi);
  EXPECT_EQ(Seen.Record.Fv[2].FvPpi, &OtherReader);
  EXPECT_EQ(Seen.Record.OwnLoadFileDescriptor, Own[2]);
  // Shows that the old entries were replaced. A reinstallation that added new entries beside them
  // would leave pointers into the previous image.
  for (UINTN Index = 0; Index < Seen.Record.Ppis.Count; Index++) {
    for (const EFI_PEI_PPI_DESCRIPTOR &Gone : Previous) EXPECT_NE(Seen.Record.Ppis.Entries[Index], &Gone);
  }
  // The streamed text is evaluated on failure alone, so indexing the vector is fine when it is
  // empty.
  EXPECT_TRUE(Core.Machine.Assertions.empty()) << Core.Machine.Assertions[0];
}

TEST(CoreServices, BadSignatureStops) {
  CoreFixture Core;
  Core.Start();
  // One letter off is enough. The service has to find its record from the services pointer and
  // check the signature before it uses any other member.
  Core.Private.Signature = SIGNATURE_32('P', 'e', 'i', 'X');
  EFI_BOOT_MODE Mode = 7;
  EXPECT_EQ(PeiGetBootMode(Core.Services(), &Mode), EFI_NOT_AVAILABLE_YET);
  EXPECT_TRUE(Core.Asserted("CR has Bad Signature"));
  // The preset 7 proves that nothing was written through the pointer before the check failed.
  EXPECT_EQ(Mode, 7u);
}

TEST(CoreServices, BootMode) {
  CoreFixture Core;
  Core.Start();
  EXPECT_EQ(Core.Table().GetBootMode(Core.Services(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Core.HandOffHob()->BootMode, 0u) << "unchanged";
  // The mode lives in the hand-off HOB, so a set must be visible both through the service and in
  // the HOB itself.
  EXPECT_EQ(Core.Table().SetBootMode(Core.Services(), 0x11), EFI_SUCCESS);
  EFI_BOOT_MODE Mode = 0;
  EXPECT_EQ(Core.Table().GetBootMode(Core.Services(), &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode, 0x11u);
  EXPECT_EQ(Core.HandOffHob()->BootMode, 0x11u);
}

TEST(CoreServices, ReportStatusCodeForwardsOnceTheRouterExists) {
  CoreFixture Core;
  Core.Start();
  EXPECT_EQ(Core.Table().ReportStatusCode(Core.Services(), 1, 0x03020000, 0, nullptr, nullptr),
            EFI_NOT_AVAILABLE_YET);
  StatusCodeRecorder Recorder;
  // An answer other than success shows that the service returns the router's status and not one of
  // its own.
  Recorder.Answer = EFI_DEVICE_ERROR;
  ASSERT_EQ(Core.Table().InstallPpi(Core.Services(), &Recorder.Descriptor), EFI_SUCCESS);
  EFI_GUID Caller = pei_test::TestGuid(9);
  EXPECT_EQ(Core.Table().ReportStatusCode(Core.Services(), 2, 0x1234, 5, &Caller, nullptr), EFI_DEVICE_ERROR);
  ASSERT_EQ(Recorder.Reports.size(), 1u);
  EXPECT_EQ(Recorder.Reports[0].Type, 2u);
  EXPECT_EQ(Recorder.Reports[0].Value, 0x1234u);
  EXPECT_EQ(Recorder.Reports[0].Instance, 5u);
  EXPECT_TRUE(SameGuid(Recorder.Reports[0].CallerId, Caller));
}

// Reset: the typed reset first, then the plain one; without them the error code.
struct ResetCalls {
  int Plain = 0, Typed = 0;
  // Starts as warm, so that finding cold later proves the argument was really passed.
  EFI_RESET_TYPE Type = EfiResetWarm;
};
ResetCalls *gResets = nullptr;
// A reset that worked would not come back. Returning an error lets the tests see that this status
// reaches the caller.
EFI_STATUS EFIAPI PlainReset(CONST EFI_PEI_SERVICES **) {
  gResets->Plain++;
  return EFI_DEVICE_ERROR;
}
// Has no status to return; coming back at all means that the reset did not happen, and the core
// then tries the plain one.
VOID EFIAPI TypedReset(EFI_RESET_TYPE Type, EFI_STATUS, UINTN, VOID *) {
  gResets->Typed++;
  gResets->Type = Type;
}

struct ResetCase {
  const char *Name;
  bool Plain, Typed;
  EFI_STATUS Result;
  int PlainCalls, TypedCalls;
  // Number of "not available" reports expected: one for each of the two reset PPIs that is
  // missing.
  size_t NotAvailableReports;
};

class ResetSystem : public ::testing::TestWithParam<ResetCase> {};

TEST_P(ResetSystem, ForwardsOrReportsResetNotAvailable) {
  const ResetCase &C = GetParam();
  ResetCalls Calls;
  gResets = &Calls;
  EFI_PEI_RESET_PPI Plain = {PlainReset};
  EFI_PEI_RESET2_PPI Typed = {TypedReset};
  EFI_PEI_PPI_DESCRIPTOR PlainD = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                   &gEfiPeiResetPpiGuid, &Plain};
  EFI_PEI_PPI_DESCRIPTOR TypedD = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                   &gEfiPeiReset2PpiGuid, &Typed};
  StatusCodeRecorder Recorder;
  CoreFixture Core;
  // The recorder goes in with the first list, so the router exists before a reset can report
  // anything.
  Core.Start(&Recorder.Descriptor);
  if (C.Plain) Core.Table().InstallPpi(Core.Services(), &PlainD);
  if (C.Typed) Core.Table().InstallPpi(Core.Services(), &TypedD);
  EXPECT_EQ(Core.Table().ResetSystem(Core.Services()), C.Result);
  EXPECT_EQ(Calls.Plain, C.PlainCalls);
  EXPECT_EQ(Calls.Typed, C.TypedCalls);
  if (C.TypedCalls) EXPECT_EQ(Calls.Type, EfiResetCold);
  // Counts by value, so reports of another kind would not disturb the result.
  size_t NotAvailable = 0;
  for (auto &R : Recorder.Reports) {
    if (R.Value == 0x03021000u) {
      EXPECT_EQ(R.Type, 0x40000002u);
      EXPECT_TRUE(SameGuid(R.CallerId, kCoreCallerId));
      NotAvailable++;
    }
  }
  EXPECT_EQ(NotAvailable, C.NotAvailableReports);
}

// With no PPI both attempts report, giving 2. With the plain one alone, the typed attempt reports
// and the plain one answers, giving 1. With both, the typed one returns, the plain one is called
// next and supplies the status, and nothing is reported.
INSTANTIATE_TEST_SUITE_P(Cases, ResetSystem,
                         ::testing::Values(ResetCase{"None", false, false, EFI_NOT_AVAILABLE_YET, 0, 0, 2},
                                           ResetCase{"PlainOnly", true, false, EFI_DEVICE_ERROR, 1, 0, 1},
                                           ResetCase{"TypedReturned", true, true, EFI_DEVICE_ERROR, 1, 1, 0}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The service returns no status, so the single report is the caller's evidence that no reset took
// place.
TEST(CoreServices, ResetSystem2WithoutPpiReportsAndReturns) {
  StatusCodeRecorder Recorder;
  CoreFixture Core;
  Core.Start(&Recorder.Descriptor);
  Core.Table().ResetSystem2(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  ASSERT_EQ(Recorder.Reports.size(), 1u);
  EXPECT_EQ(Recorder.Reports[0].Value, 0x03021000u);
}

// Security-2 PPIs: the first one installed is the one recorded.
TEST(CoreServices, FirstSecurityPpiIsKept) {
  CoreFixture Core;
  Core.Start();
  EFI_PEI_SECURITY2_PPI First{}, Second{};
  EFI_PEI_PPI_DESCRIPTOR D1 = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                               &gEfiPeiSecurity2PpiGuid, &First};
  EFI_PEI_PPI_DESCRIPTOR D2 = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                               &gEfiPeiSecurity2PpiGuid, &Second};
  Core.Table().InstallPpi(Core.Services(), &D1);
  EXPECT_EQ(Core.Private.SecurityPpi, nullptr) << "a dispatch notification: only once back at the dispatcher";
  // Takes the dispatcher's part: deferred notifications are delivered here, which fills
  // SecurityPpi.
  RunDispatchNotifications(&Core.Private);
  // The second PPI has the same GUID and is installed normally; it must not replace the pointer
  // already recorded.
  Core.Table().InstallPpi(Core.Services(), &D2);
  RunDispatchNotifications(&Core.Private);
  EXPECT_EQ(Core.Private.SecurityPpi, &First);
}

TEST(CoreServices, DefaultCpuIoAndPciConfiguration) {
  CoreFixture Core;
  Core.Start();
  const EFI_PEI_CPU_IO_PPI *Io = Core.Table().CpuIo;
  const EFI_PEI_SERVICES **S = Core.Services();
  EXPECT_EQ(Io->IoRead8(S, Io, 0x80), 0);
  EXPECT_EQ(Io->IoRead16(S, Io, 0x80), 0);
  EXPECT_EQ(Io->IoRead32(S, Io, 0x80), 0u);
  EXPECT_EQ(Io->IoRead64(S, Io, 0x80), 0u);
  EXPECT_EQ(Io->MemRead8(S, Io, 0x1000), 0);
  EXPECT_EQ(Io->MemRead16(S, Io, 0x1000), 0);
  EXPECT_EQ(Io->MemRead32(S, Io, 0x1000), 0u);
  EXPECT_EQ(Io->MemRead64(S, Io, 0x1000), 0u);
  // Writes return nothing, so their lack of effect has to be checked on the fake machine further
  // down.
  Io->IoWrite8(S, Io, 0x80, 1);
  Io->MemWrite64(S, Io, 0x1000, 1);
  uint8_t Buffer[8] = {};
  // The block accesses do have a status and use it to say that no real interface is installed,
  // unlike the single reads above, which can only return 0.
  EXPECT_EQ(Io->Mem.Read(S, Io, EfiPeiCpuIoWidthUint8, 0, 1, Buffer), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(Io->Mem.Write(S, Io, EfiPeiCpuIoWidthUint8, 0, 1, Buffer), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(Io->Io.Read(S, Io, EfiPeiCpuIoWidthUint8, 0, 1, Buffer), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(Io->Io.Write(S, Io, EfiPeiCpuIoWidthUint8, 0, 1, Buffer), EFI_NOT_AVAILABLE_YET);
  EXPECT_TRUE(Core.Machine.SingleAccesses.size() == 0 || Core.Machine.SingleWritesTo(0x80) == 0)
      << "the default interface touches no port";

  const EFI_PEI_PCI_CFG2_PPI *Pci = Core.Table().PciCfg;
  EXPECT_EQ(Pci->Segment, 0);
  EXPECT_EQ(Pci->Read(S, Pci, EfiPeiPciCfgWidthUint32, 0, Buffer), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(Pci->Write(S, Pci, EfiPeiPciCfgWidthUint32, 0, Buffer), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(Pci->Modify(S, Pci, EfiPeiPciCfgWidthUint32, 0, Buffer, Buffer), EFI_NOT_AVAILABLE_YET);
}

// A C++ shift by 64 or more is undefined, so the function has to reduce the count itself: 64
// becomes 0 and leaves 1 unchanged, 65 becomes 1 and turns 3 into 6.
TEST(CoreServices, CoreShiftTakesTheCountModulo64) {
  EXPECT_EQ(pei_core::LShiftU64(1, 3), 8u);
  EXPECT_EQ(pei_core::LShiftU64(1, 64), 1u);
  EXPECT_EQ(pei_core::LShiftU64(3, 65), 6u);
}

}  // namespace
