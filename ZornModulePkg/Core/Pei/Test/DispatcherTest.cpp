// The dispatcher on volumes of host modules: passes and lazy expressions, apriori order,
// shadow requests, the security verdicts, and each volume's own apriori count. Host
// modules have no PE or TE section: the core's load-file PPI finds nothing and the
// test's load-file PPI, installed after it, supplies their entry point.
#include <Library/PeCoffLib.h>
#include <Ppi/FirmwareVolumeInfo.h>
#include <Ppi/LoadFile.h>
#include <Ppi/Security2.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "../../../../ZornPkg/Library/BasePeCoffLib/Test/PeCoffTestImage.h"
#include "CoreFixture.h"
#include "FwVol.h"

namespace {

using pei_test::CoreFixture;
using pei_test::RawSection;
using pei_test::TestGuid;

// Name of the file the dispatcher takes as a volume's apriori list. The tests give it to a
// freeform file whose raw section holds module names back to back.
const EFI_GUID kApriori = {0x1B45CC0A, 0x156A, 0x428A, {0xAF, 0x62, 0x49, 0x86, 0x4D, 0xA0, 0xE6, 0xE6}};

// One file of a TestVolume. Sections holds the bytes that follow the 24-byte file header, with
// each section's own header already in front of its data.
struct FileSpec {
  EFI_GUID Name;
  uint8_t Type;
  std::vector<uint8_t> Sections;
};

// An FFS2 volume of the given files in page-aligned memory of its own.
struct TestVolume {
  // Builds the image in a vector first and copies it to aligned memory at the end, because the
  // offsets and the total length are known only once the last file is in. The first 0x48 bytes are
  // kept for the volume header: 0x38 fixed bytes, one block map entry of 8, and 8 zero bytes that
  // end the map.
  explicit TestVolume(const std::vector<FileSpec> &Files) {
    std::vector<uint8_t> V(0x48);
    for (const FileSpec &F : Files) {
      while (V.size() % 8) V.push_back(0);
      EFI_FFS_FILE_HEADER H{};
      H.Name = F.Name;
      H.Type = F.Type;
      uint32_t Size = (uint32_t)(24 + F.Sections.size());
      // The size field is three bytes wide and counts the header too. Copying the low three bytes
      // of Size relies on a little-endian host.
      memcpy(H.Size, &Size, 3);
      uint8_t Sum = 0;
      // The sum has to be taken while State and both checksum bytes are still zero, since the FFS
      // header checksum counts State and the file checksum as zero. Filling them in first would
      // give a wrong value. A sum of 0x34, for example, stores 0xCC, and a sum of 0 stores 0 after
      // the cast.
      for (size_t B = 0; B < 24; B++) Sum += ((uint8_t *)&H)[B];
      H.IntegrityCheck.Checksum.Header = (uint8_t)(0x100 - Sum);
      H.IntegrityCheck.Checksum.File = FFS_FIXED_CHECKSUM;
      // The bits are stored uninverted because the volume's Attributes stay zero, which means
      // erase polarity 0. The zero bytes after the last file read as erased space for the same
      // reason.
      H.State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
      V.insert(V.end(), (uint8_t *)&H, (uint8_t *)&H + 24);
      V.insert(V.end(), F.Sections.begin(), F.Sections.end());
    }
    // Rounds up to whole 4 KiB blocks, so 0x90 bytes become 0x1000 and the block map gets one
    // block. aligned_alloc also wants a size that is a multiple of the alignment.
    Length = (V.size() + 0xFFF) & ~(size_t)0xFFF;
    V.resize(Length);
    // The pointer is taken after the resize, which may move the vector's storage.
    auto *Header = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER *>(V.data());
    Header->FileSystemGuid = gEfiFirmwareFileSystem2Guid;
    Header->FvLength = Length;
    Header->Signature = EFI_FVH_SIGNATURE;
    Header->HeaderLength = 0x48;
    Header->Revision = 2;
    Header->BlockMap[0] = {(uint32_t)(Length / 0x1000), 0x1000};
    Data = static_cast<uint8_t *>(aligned_alloc(0x1000, Length));
    memcpy(Data, V.data(), Length);
  }
  ~TestVolume() { free(Data); }
  // Data is owned and freed by the destructor, so a copy would free it twice.
  TestVolume(const TestVolume &) = delete;
  TestVolume &operator=(const TestVolume &) = delete;
  uint8_t *Data;
  size_t Length;
};

// One PUSH step of a dependency expression: the opcode byte and the 16 GUID bytes, 17 in all. It
// leaves TRUE on the stack if the PPI is installed.
std::vector<uint8_t> Push(const EFI_GUID &Guid) {
  std::vector<uint8_t> Out = {0x02};
  Out.insert(Out.end(), (const uint8_t *)&Guid, (const uint8_t *)&Guid + 16);
  return Out;
}

// Joins the parts into one expression. The caller supplies the operators and the closing 0x08: two
// pushes followed by {0x03, 0x08} mean A AND B, END.
std::vector<uint8_t> Depex(std::initializer_list<std::vector<uint8_t>> Parts) {
  std::vector<uint8_t> Body;
  for (auto &P : Parts) Body.insert(Body.end(), P.begin(), P.end());
  return RawSection(EFI_SECTION_PEI_DEPEX, Body);
}

// The list carries no count of its own, so the reader has to derive it from the section's length:
// three names make 48 bytes of data.
std::vector<uint8_t> AprioriSection(std::initializer_list<EFI_GUID> Names) {
  std::vector<uint8_t> Body;
  for (const EFI_GUID &G : Names) Body.insert(Body.end(), (const uint8_t *)&G, (const uint8_t *)&G + 16);
  return RawSection(EFI_SECTION_RAW, Body);
}

// The default section is a single raw byte, which gives the module neither a dependency expression
// nor an image. It can run in the first pass, and its entry point has to come from HostLoadFile.
FileSpec Module(uint32_t Id, std::vector<uint8_t> Sections = RawSection(EFI_SECTION_RAW, {0})) {
  return {TestGuid(Id), EFI_FV_FILETYPE_PEIM, Sections};
}

// Host modules by the Data1 of their file name: what each does when called.
struct ModuleLog {
  // Ids in the order the entry points were called. A module that was deferred, refused or left
  // waiting does not appear.
  std::vector<uint32_t> Order;
  // Optional actions. A module without an entry here is logged and does nothing else.
  std::map<uint32_t, std::function<void(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **)>> Bodies;
};
// The entry point has a fixed signature with no room for a context, so it finds the current log
// here. DispatchRun sets and clears it, which allows one DispatchRun at a time.
ModuleLog *gDispatch = nullptr;

// What the dispatcher's machine check sees of a host module: an x86-64 ELF header.
const uint8_t kElfHeader[64] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 62, 0};

// One function serves as the entry point of all host modules. It tells them apart by the file
// handle, which points at the FFS header and so at the file's name. The id is logged before the
// body runs, so modules started by later steps come after it in Order.
EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices) {
  uint32_t Id = ((const EFI_FFS_FILE_HEADER *)FileHandle)->Name.Data1;
  gDispatch->Order.push_back(Id);
  auto Body = gDispatch->Bodies.find(Id);
  if (Body != gDispatch->Bodies.end()) Body->second(FileHandle, PeiServices);
  return EFI_SUCCESS;
}

// Gives the same image and entry point for whatever file is asked for. The image is only the ELF
// header, enough for the machine check; the code that runs is ModuleEntry in the test program
// itself.
EFI_STATUS EFIAPI HostLoadFile(const EFI_PEI_LOAD_FILE_PPI *, EFI_PEI_FILE_HANDLE,
                               EFI_PHYSICAL_ADDRESS *ImageAddress, UINT64 *ImageSize,
                               EFI_PHYSICAL_ADDRESS *EntryPoint, UINT32 *AuthenticationState) {
  *ImageAddress = (EFI_PHYSICAL_ADDRESS)(uintptr_t)kElfHeader;
  *ImageSize = sizeof(kElfHeader);
  *EntryPoint = (EFI_PHYSICAL_ADDRESS)(uintptr_t)ModuleEntry;
  *AuthenticationState = 0;
  return EFI_SUCCESS;
}

EFI_PEI_LOAD_FILE_PPI gHostLoadFile = {HostLoadFile};

// A fixture with one boot volume and the host loader in the security phase's list.
struct DispatchRun {
  // Extra descriptors are appended after the host loader, and the terminate flag is put on
  // whichever comes last. An Extra made by Ppi() already carries that flag, so it may only stand
  // at the end, or the list would stop short. The boot volume is entered in the hand-off data here
  // because Start and the dispatcher run later, from Dispatch.
  explicit DispatchRun(const std::vector<FileSpec> &Files, std::vector<EFI_PEI_PPI_DESCRIPTOR> Extra = {})
      : Boot(Files), Core(0x10000) {
    gDispatch = &State;
    List.push_back({EFI_PEI_PPI_DESCRIPTOR_PPI, &gEfiPeiLoadFilePpiGuid, &gHostLoadFile});
    for (auto &D : Extra) List.push_back(D);
    List.back().Flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    Core.HandOff.BootFirmwareVolumeBase = Boot.Data;
    Core.HandOff.BootFirmwareVolumeSize = Boot.Length;
  }
  ~DispatchRun() { gDispatch = nullptr; }
  // Start has to come first, as it sets up the private data and takes the list. Tests that only
  // want the services call Core.Start themselves and leave the dispatcher out.
  void Dispatch() {
    Core.Start(List.data());
    PeiDispatcher(&Core.HandOff, &Core.Private);
  }
  // Searches by file name, so a test need not know at which index the volume's record holds the
  // module. Only the first PeimCount handles are looked at. An unknown id records a test failure
  // and returns 0xFF, so the caller's comparison still runs.
  uint8_t StateOf(size_t Volume, uint32_t Id) {
    FvRecord &R = Core.Private.Fv[Volume];
    for (size_t Index = 0; Index < R.PeimCount; Index++) {
      if (((EFI_FFS_FILE_HEADER *)R.FvFileHandles[Index])->Name.Data1 == Id) return R.PeimState[Index];
    }
    ADD_FAILURE() << "no file " << Id;
    return 0xFF;
  }
  TestVolume Boot;
  CoreFixture Core;
  ModuleLog State;
  std::vector<EFI_PEI_PPI_DESCRIPTOR> List;
};

// These are globals because a PPI descriptor holds a pointer to its GUID, not a copy. gNever is
// not installed by any test here, so a module that waits for it stays waiting.
EFI_GUID gGuidA = TestGuid(0xA), gGuidB = TestGuid(0xB), gNever = TestGuid(0xDEAD);
int gInterface;

// The interface is a dummy shared by all such PPIs, since the expressions ask only whether the
// GUID is installed. Guid has to outlive the descriptor.
EFI_PEI_PPI_DESCRIPTOR Ppi(EFI_GUID *Guid) {
  return {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, Guid, &gInterface};
}

TEST(Dispatcher, ExpressionsAreEvaluatedWhenUsedAndPassesRepeat) {
  // 1 waits for A and B; 2 installs B after 1 was passed over; the next pass takes 1.
  DispatchRun R({Module(1, Depex({Push(gGuidA), Push(gGuidB), {0x03, 0x08}})), Module(2),
                 Module(3, Depex({Push(gNever), {0x08}}))},
                {Ppi(&gGuidA)});
  // Static, so that the lambda can name it without a capture and the descriptor stays in place
  // after the module has returned.
  static EFI_PEI_PPI_DESCRIPTOR B = Ppi(&gGuidB);
  R.State.Bodies[2] = [](EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **S) { (*S)->InstallPpi(S, &B); };
  R.Dispatch();
  // In the first pass 1 finds A but not B and is passed over, then 2 runs and installs B. The
  // second pass finds both and runs 1, hence 2 before 1.
  EXPECT_EQ(R.State.Order, (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(R.StateOf(0, 1), PEIM_STATE_DISPATCHED);
  EXPECT_EQ(R.StateOf(0, 3), PEIM_STATE_NOT_DISPATCHED) << "the passes stopped with 3 still waiting";
  // With the dispatcher back, its position is reset, so no module counts as the current one any
  // longer.
  EXPECT_EQ(R.Core.Private.CurrentFvIndex, 0u);
  EXPECT_EQ(R.Core.Private.CurrentFileIndex, 0u);
  EXPECT_EQ(R.Core.Private.CurrentFileHandle, nullptr);
}

TEST(Dispatcher, AprioriModulesRunFirstInListOrderWithoutTheirExpressions) {
  DispatchRun R(
      {Module(1, Depex({Push(gNever), {0x08}})),
       Module(2),
       Module(3),
       {kApriori, EFI_FV_FILETYPE_FREEFORM, AprioriSection({TestGuid(3), TestGuid(0x77), TestGuid(1)})}});
  R.Dispatch();
  // The list is 3, 0x77, 1. Module 1 runs second although its expression can never be true, and 2,
  // which is not listed, follows in the ordinary pass.
  EXPECT_EQ(R.State.Order, (std::vector<uint32_t>{3, 1, 2})) << "the absent name is ignored";
  // Counts the names that matched a file: 3 and 1 do, 0x77 does not, so two of the three entries.
  EXPECT_EQ(R.Core.Private.Fv[0].AprioriCount, 2u);
  EXPECT_TRUE(R.Core.Machine.Assertions.empty());
}

TEST(Dispatcher, AprioriListCutShortReadsOnlyWholeNames) {
  // 20 bytes: one name and four stray bytes.
  std::vector<uint8_t> Body((const uint8_t *)&gGuidA, (const uint8_t *)&gGuidA + 16);
  // The stray bytes are the start of module 2's name. The one whole name before them, gGuidA,
  // belongs to no file of the volume, so 20 / 16 gives one name and no match, and the modules keep
  // their volume order.
  EFI_GUID Two = TestGuid(2);
  Body.insert(Body.end(), (const uint8_t *)&Two, (const uint8_t *)&Two + 4);
  DispatchRun R(
      {Module(1), Module(2), {kApriori, EFI_FV_FILETYPE_FREEFORM, RawSection(EFI_SECTION_RAW, Body)}});
  R.Dispatch();
  EXPECT_EQ(R.State.Order, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(R.Core.Private.Fv[0].AprioriCount, 0u);
}

TEST(Dispatcher, RegisterForShadowStatuses) {
  DispatchRun R({Module(1), Module(2)});
  // EFI_ABORTED is none of the expected results, so a module that never ran would fail the checks
  // below.
  EFI_STATUS First = EFI_ABORTED, Second = EFI_ABORTED, Other = EFI_ABORTED;
  R.State.Bodies[1] = [&](EFI_PEI_FILE_HANDLE Self, const EFI_PEI_SERVICES **S) {
    First = (*S)->RegisterForShadow(Self);
    Second = (*S)->RegisterForShadow(Self);
    // A handle 8 bytes further on is not the file being dispatched, and is refused even though the
    // call comes from inside that file.
    Other = (*S)->RegisterForShadow((EFI_PEI_FILE_HANDLE)((uint8_t *)Self + 8));
  };
  R.Dispatch();
  EXPECT_EQ(First, EFI_SUCCESS);
  EXPECT_EQ(Second, EFI_ALREADY_STARTED);
  EXPECT_EQ(Other, EFI_NOT_FOUND);
  // The request shows only as a state. Module 1 has run once like module 2, but is kept apart from
  // the plainly dispatched ones.
  EXPECT_EQ(R.StateOf(0, 1), PEIM_STATE_REGISTER_FOR_SHADOW);
  EXPECT_EQ(R.StateOf(0, 2), PEIM_STATE_DISPATCHED);
  EXPECT_EQ(R.State.Order, (std::vector<uint32_t>{1, 2})) << "no second call before memory";
}

// Verdicts by module: deferred, refused, allowed.
EFI_STATUS EFIAPI Verdict(const EFI_PEI_SERVICES **, const EFI_PEI_SECURITY2_PPI *, UINT32, EFI_PEI_FV_HANDLE,
                          EFI_PEI_FILE_HANDLE File, BOOLEAN *Defer) {
  // Module 1 is deferred with a success status, 2 is refused by the status alone, and 3 gets
  // neither. Defer is written for module 1 only and otherwise keeps the caller's value.
  uint32_t Id = ((const EFI_FFS_FILE_HEADER *)File)->Name.Data1;
  if (Id == 1) *Defer = TRUE;
  return Id == 2 ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}
EFI_PEI_SECURITY2_PPI gSecurity = {Verdict};

TEST(Dispatcher, SecurityVerdictsAndTheDeferredFlag) {
  DispatchRun R({Module(1), Module(2), Module(3)},
                {{EFI_PEI_PPI_DESCRIPTOR_PPI, &gEfiPeiSecurity2PpiGuid, &gSecurity}});
  R.Dispatch();
  EXPECT_EQ(R.State.Order, (std::vector<uint32_t>{3}));
  // Both verdicts leave the module undispatched: deferral through the flag, although the status
  // was success, and refusal through the status, although the flag was left alone. Module 3 shows
  // that neither stops the modules behind it.
  EXPECT_EQ(R.StateOf(0, 1), PEIM_STATE_NOT_DISPATCHED);
  EXPECT_EQ(R.StateOf(0, 2), PEIM_STATE_NOT_DISPATCHED);
}

TEST(Dispatcher, ProgressCodesAroundEachEntry) {
  // Declared before the run, so it is destroyed after the core that reports to it.
  pei_test::StatusCodeRecorder Recorder;
  DispatchRun R({Module(1)}, {Recorder.Descriptor});
  R.Dispatch();
  std::vector<EFI_STATUS_CODE_VALUE> Values;
  for (auto &Report : Recorder.Reports) {
    // Other progress codes are reported during the run as well. Only the pair around the entry
    // point is kept, in the order of arrival.
    if (Report.Value == 0x03020002 || Report.Value == 0x03020003) {
      Values.push_back(Report.Value);
      // The report's data is the 0x14-byte status code header followed by the 8-byte file handle.
      // The handle is copied out with memcpy because offset 0x14 is not a multiple of 8.
      ASSERT_EQ(Report.Data.size(), 0x14u + 8);
      uint64_t Handle;
      memcpy(&Handle, Report.Data.data() + 0x14, 8);
      EXPECT_EQ(Handle, (uint64_t)(uintptr_t)R.Core.Private.Fv[0].FvFileHandles[0]);
    }
  }
  EXPECT_EQ(Values, (std::vector<EFI_STATUS_CODE_VALUE>{0x03020002, 0x03020003}));
}

// Volume 0 has no apriori file: its module 1 waits for A; module 2 announces volume 1,
// whose apriori file places two modules. When the next pass revisits volume 0, its own
// count (0) applies, not volume 1's (2): module 1 keeps waiting.
TEST(Dispatcher, EachVolumeKeepsItsOwnAprioriCount) {
  // Declared before R, so the memory of the announced volume outlives the core that walks it.
  TestVolume Second({Module(0x21),
                     Module(0x22),
                     Module(0x23, Depex({Push(gNever), {0x08}})),
                     {kApriori, EFI_FV_FILETYPE_FREEFORM, AprioriSection({TestGuid(0x21), TestGuid(0x22)})}});
  DispatchRun R({Module(1, Depex({Push(gGuidA), {0x08}})), Module(2)});
  static EFI_PEI_FIRMWARE_VOLUME_INFO_PPI Info;
  static EFI_PEI_PPI_DESCRIPTOR Announce = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiFirmwareVolumeInfoPpiGuid,
      &Info};
  // Filled by assignment and not in the static's initializer, which would run once per process and
  // keep a stale Data pointer if the test were repeated.
  Info = {gEfiFirmwareFileSystem2Guid, Second.Data, (UINT32)Second.Length, nullptr, nullptr};
  R.State.Bodies[2] = [](EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **S) { (*S)->InstallPpi(S, &Announce); };
  R.Dispatch();
  ASSERT_EQ(R.Core.Private.FvCount, 2u);
  EXPECT_EQ(R.Core.Private.Fv[1].AprioriCount, 2u);
  // Module 1 is at index 0 of volume 0. With volume 1's count of 2 still in force it would pass
  // for an apriori module, skip its expression and show up as a fourth entry.
  EXPECT_EQ(R.State.Order, (std::vector<uint32_t>{2, 0x21, 0x22}));
  EXPECT_EQ(R.StateOf(0, 1), PEIM_STATE_NOT_DISPATCHED) << "module 1 ran without A";
  EXPECT_EQ(R.StateOf(1, 0x23), PEIM_STATE_NOT_DISPATCHED);
}

TEST(Dispatcher, ModuleNames) {
  struct {
    const char *Pdb;
    const char *Name;
  } Cases[] = {
      {"a/b/Foo.pdb", "Foo.efi"}, {"C:\\build\\X64\\Bar.dll.pdb", "Bar.efi"}, {"Plain", "Plain.efi"}};
  for (auto &C : Cases) {
    CHAR8 Name[PEI_MODULE_NAME_MAX + 5];
    ASSERT_TRUE(FormatModuleName(C.Pdb, Name, sizeof(Name)));
    EXPECT_STREQ(Name, C.Name);
  }
  std::string Long(600, 'x');
  CHAR8 Name[PEI_MODULE_NAME_MAX + 5];
  ASSERT_TRUE(FormatModuleName(Long.c_str(), Name, sizeof(Name)));
  // The 600 characters are cut to PEI_MODULE_NAME_MAX before the four of .efi are added. The 5
  // extra bytes in the buffer are for these and the final zero.
  EXPECT_EQ(std::strlen(Name), (size_t)PEI_MODULE_NAME_MAX + 4);
}

// The core's own loader on a TE module of a volume: in place before memory, copied into
// pages and relocated once memory is installed.
TEST(CoreLoadFile, TeModuleInPlaceBeforeMemoryAndInPagesAfter) {
  std::vector<uint8_t> Te = pe_coff_test::MakeTe(pe_coff_test::MakePe());
  // The dispatcher is not run here: the test starts the core and calls the loader itself, so the
  // image's entry point is computed but never called.
  DispatchRun R({Module(1, RawSection(EFI_SECTION_TE, Te))});
  R.Core.Start(R.List.data());
  // Taken from the core's private data, because looking the PPI up could give the host loader,
  // which is in the list as well.
  EFI_PEI_LOAD_FILE_PPI *Own = (EFI_PEI_LOAD_FILE_PPI *)R.Core.Private.OwnLoadFileDescriptor->Ppi;
  EFI_PEI_FILE_HANDLE File = nullptr;
  ASSERT_EQ(R.Core.Table().FfsFindNextFile(R.Core.Services(), EFI_FV_FILETYPE_PEIM, R.Boot.Data, &File),
            EFI_SUCCESS);
  VOID *Section = nullptr;
  ASSERT_EQ(R.Core.Table().FfsFindSectionData(R.Core.Services(), EFI_SECTION_TE, File, &Section),
            EFI_SUCCESS);

  EFI_PHYSICAL_ADDRESS Address = 0, Entry = 0;
  UINT64 Size = 0;
  // Preset to a value other than 0, so the check for 0 proves that the loader wrote it.
  UINT32 Authentication = 0xFF;
  ASSERT_EQ(Own->LoadFile(Own, File, &Address, &Size, &Entry, &Authentication), EFI_SUCCESS);
  EXPECT_EQ(Address, (uint64_t)(uintptr_t)Section) << "runs where it lies";
  // A TE image lacks the stripped PE headers, so an RVA lies kTeAdjust bytes nearer to the start
  // of the section. Base is where RVA 0 would be; RVA r is found at Address + r - kTeAdjust.
  uint64_t Base = Address - pe_coff_test::kTeAdjust;
  EXPECT_EQ(Entry, Base + pe_coff_test::kEntryRva);
  // The volume's address is chosen after the image bytes are made, so this pointer can match only
  // if the loader relocated the image where it lies.
  EXPECT_EQ(
      pe_coff_test::Get<uint64_t>((uint8_t *)Section, pe_coff_test::kPointerRva - pe_coff_test::kTeAdjust),
      Base + pe_coff_test::kTargetRva);
  EXPECT_EQ(Authentication, 0u);
  EXPECT_NE(R.Core.DebugText().find("Loading PEIM at 0x"), std::string::npos);

  // Setting the flag is enough to take the loader down its other path. No memory is announced and
  // the heap is not moved, so the pages still come from the test's heap.
  R.Core.Private.PeiMemoryInstalled = TRUE;
  auto AllocationsBefore = R.Core.Allocations().size();
  ASSERT_EQ(Own->LoadFile(Own, File, &Address, &Size, &Entry, &Authentication), EFI_SUCCESS);
  EXPECT_NE(Address, (uint64_t)(uintptr_t)Section);
  // The copy starts kTeAdjust bytes into its first page, which puts RVA 0 on a page boundary and
  // keeps the alignment the sections were linked with.
  EXPECT_EQ(Address % 0x1000, pe_coff_test::kTeAdjust) << "pages moved by StrippedSize - 40";
  Base = Address - pe_coff_test::kTeAdjust;
  EXPECT_EQ(pe_coff_test::Get<uint64_t>((uint8_t *)(uintptr_t)Address,
                                        pe_coff_test::kPointerRva - pe_coff_test::kTeAdjust),
            Base + pe_coff_test::kTargetRva);
  auto Allocations = R.Core.Allocations();
  // Exactly one allocation more, so the first load, in place, needs none of its own and this one
  // takes a single range for code.
  ASSERT_EQ(Allocations.size(), AllocationsBefore + 1);
  EXPECT_EQ(Allocations.back()->AllocDescriptor.MemoryType, EfiBootServicesCode);

  // S3 resume: in place again although memory exists.
  R.Core.Private.HobList->BootMode = BOOT_ON_S3_RESUME;
  ASSERT_EQ(Own->LoadFile(Own, File, &Address, &Size, &Entry, &Authentication), EFI_SUCCESS);
  EXPECT_EQ(Address, (uint64_t)(uintptr_t)Section);
}

TEST(CoreLoadFile, ImageLargerThanItsSectionDoesNotRunInPlace) {
  // The TE image claims a section that zero-fills past the section's end.
  std::vector<uint8_t> Te = pe_coff_test::MakeTe(pe_coff_test::MakePe());
  // The offset skips the 40-byte TE header, the first 40-byte section header and the 8-byte name
  // of the second, 88 in all. Only the claimed size grows; the file still holds the same number of
  // bytes.
  pe_coff_test::Put<uint32_t>(Te, 40 + 40 + 8, 0x2000);  // .reloc VirtualSize
  DispatchRun R({Module(1, RawSection(EFI_SECTION_TE, Te)), Module(2)});
  R.Core.Start(R.List.data());
  uint8_t *End = R.Boot.Data + R.Boot.Length;
  // A copy of the volume's last 0x100 bytes, taken after Start so that a difference can only come
  // from the load. The comparison at the end shows that the refused load did not zero-fill up to
  // there.
  std::vector<uint8_t> After(End - 0x100, End);
  EFI_PEI_LOAD_FILE_PPI *Own = (EFI_PEI_LOAD_FILE_PPI *)R.Core.Private.OwnLoadFileDescriptor->Ppi;
  EFI_PEI_FILE_HANDLE File = nullptr;
  ASSERT_EQ(R.Core.Table().FfsFindNextFile(R.Core.Services(), EFI_FV_FILETYPE_PEIM, R.Boot.Data, &File),
            EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS Address = 0, Entry = 0;
  UINT64 Size = 0;
  UINT32 Authentication = 0;
  EXPECT_EQ(Own->LoadFile(Own, File, &Address, &Size, &Entry, &Authentication), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::vector<uint8_t>(End - 0x100, End), After);
}

}  // namespace
