// The volume readers over volumes the builder wrote (Test/Volumes) and damaged copies of
// them: file search, file and volume information, the FFS services, sections through
// encapsulations with the cache, announcements, pending volumes and volume image files.
#include <FwVol.h>
#include <HostDevices/Decompress.h>
#include <Library/PeiHobLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/Decompress.h>
#include <Ppi/GuidedSectionExtraction.h>
#include <Ppi/Security2.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "CoreFixture.h"

namespace {

using pei_test::CoreFixture;

EFI_GUID G(uint32_t A, uint64_t Tail) {
  // Names of the test volumes: XXXXXXXX-0000-4000-8000-TTTTTTTTTTTT.
  EFI_GUID Guid{A, 0, 0x4000, {0x80, 0}};
  for (int Index = 0; Index < 6; Index++) Guid.Data4[7 - Index] = (uint8_t)(Tail >> (8 * Index));
  return Guid;
}

const EFI_GUID kModuleOne = G(0xA0000000, 1), kCombined = G(0xA0000000, 2), kRaw = G(0xA0000000, 3),
               kDeleted = G(0xA0000000, 4), kSections = G(0xA0000000, 5), kImage = G(0xA0000000, 6),
               kInnerModule = G(0xA1000000, 1), kPlainModule = G(0xE0000000, 1), kGuided = G(0xD0000000, 1),
               kBootName = G(0xB0070000, 1), kInnerName = G(0xB0070000, 2);

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return memcmp(&A, &B, sizeof(A)) == 0;
}

// A volume file in memory at a 64 KiB boundary.
struct VolumeImage {
  explicit VolumeImage(const char *Name) {
    std::ifstream In(std::string(PEI_TEST_VOLUME_DIR) + "/" + Name + ".fv", std::ios::binary);
    std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    Size = Bytes.size();
    EXPECT_NE(Size, 0u) << Name;
    Data = static_cast<uint8_t *>(aligned_alloc(0x10000, (Size + 0xFFFF) & ~(size_t)0xFFFF));
    memcpy(Data, Bytes.data(), Size);
  }
  ~VolumeImage() { free(Data); }
  EFI_FIRMWARE_VOLUME_HEADER *Header() { return reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER *>(Data); }
  uint8_t *Data;
  size_t Size;
};

// The file with Name, found by walking the volume directly (not through the reader).
EFI_FFS_FILE_HEADER *RawFile(VolumeImage &V, const EFI_GUID &Name) {
  for (size_t Offset = 0x48; Offset + 24 <= V.Size; Offset += 8) {
    auto *File = reinterpret_cast<EFI_FFS_FILE_HEADER *>(V.Data + Offset);
    if (SameGuid(File->Name, Name)) return File;
  }
  ADD_FAILURE() << "no such file";
  return nullptr;
}

void FixHeaderChecksum(EFI_FFS_FILE_HEADER *File) {
  File->IntegrityCheck.Checksum.Header = 0;
  uint8_t Sum = 0;
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(File);
  size_t Size = (File->Attributes & FFS_ATTRIB_LARGE_FILE) ? 32 : 24;
  for (size_t Index = 0; Index < Size; Index++) Sum += Bytes[Index];
  Sum -= File->IntegrityCheck.Checksum.File + File->State;
  File->IntegrityCheck.Checksum.Header = (uint8_t)(0x100 - Sum);
}

// The decompression stand-in: content stored as it is (type 0), or the UEFI compression
// format (type 1) through the host platform's decompressor, into pool.
unsigned gDecompressions = 0;
EFI_STATUS EFIAPI Decompress(CONST EFI_PEI_DECOMPRESS_PPI *, CONST EFI_COMPRESSION_SECTION *Section,
                             VOID **Output, UINTN *OutputSize) {
  gDecompressions++;
  if (Section->CompressionType == EFI_NOT_COMPRESSED) {
    *Output = (UINT8 *)Section + sizeof(EFI_COMPRESSION_SECTION);
    *OutputSize = Section->UncompressedLength;
    return EFI_SUCCESS;
  }
  if (Section->CompressionType != EFI_STANDARD_COMPRESSION) return EFI_UNSUPPORTED;
  const uint8_t *Stream = (const uint8_t *)Section + sizeof(EFI_COMPRESSION_SECTION);
  size_t StreamSize = FfsSize24(Section->CommonHeader.Size) - sizeof(EFI_COMPRESSION_SECTION);
  uint32_t Size = 0, Scratch = 0;
  EFI_STATUS Status = host_devices::DecompressGetInfo(Stream, StreamSize, &Size, &Scratch);
  if (EFI_ERROR(Status)) return Status;
  auto *Buffer = static_cast<uint8_t *>(PeiPoolAlloc(Size));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = host_devices::DecompressBuffer(Stream, StreamSize, Buffer, Size);
  *Output = Buffer;
  *OutputSize = Size;
  return Status;
}
EFI_PEI_DECOMPRESS_PPI gDecompress = {Decompress};
EFI_PEI_PPI_DESCRIPTOR gDecompressPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                         &gEfiPeiDecompressPpiGuid, &gDecompress};

class Volumes : public ::testing::Test {
 protected:
  Volumes() : Core(0x30000), Boot("Boot") {}
  void SetUp() override {
    gDecompressions = 0;
    Core.HandOff.BootFirmwareVolumeBase = Boot.Data;
    Core.Start();
  }
  const EFI_PEI_SERVICES **S() { return Core.Services(); }
  EFI_PEI_FILE_HANDLE Find(const EFI_GUID &Name, EFI_PEI_FV_HANDLE Volume = nullptr) {
    EFI_PEI_FILE_HANDLE File = nullptr;
    EXPECT_EQ(Core.Table().FfsFindFileByName(&Name, Volume ? Volume : Boot.Data, &File), EFI_SUCCESS);
    return File;
  }
  std::vector<EFI_GUID> TypeSearch(EFI_FV_FILETYPE Type, EFI_PEI_FV_HANDLE Volume) {
    std::vector<EFI_GUID> Names;
    EFI_PEI_FILE_HANDLE File = nullptr;
    while (Core.Table().FfsFindNextFile(S(), Type, Volume, &File) == EFI_SUCCESS) {
      Names.push_back(static_cast<EFI_FFS_FILE_HEADER *>(File)->Name);
      if (Names.size() > 64) break;
    }
    EXPECT_EQ(File, nullptr) << "a finished search leaves no handle";
    return Names;
  }
  EFI_STATUS Section(const EFI_GUID &File, UINTN Instance, uint8_t *Byte, UINT32 *Status) {
    VOID *Data = nullptr;
    EFI_STATUS Result =
        Core.Table().FindSectionData3(S(), EFI_SECTION_RAW, Instance, Find(File), &Data, Status);
    if (!EFI_ERROR(Result)) *Byte = *static_cast<uint8_t *>(Data);
    return Result;
  }
  CoreFixture Core;
  VolumeImage Boot;
};

TEST_F(Volumes, BootVolumeIsRecordZero) {
  ASSERT_EQ(Core.Private.FvCount, 1u);
  EXPECT_EQ(Core.Private.FvCapacity, 8u);
  EXPECT_EQ((void *)Core.Private.Fv[0].FvHeader, Boot.Data);
  EXPECT_EQ(Core.Private.Fv[0].FvPpi, &gPeiFfs2FvPpi.Fv);
  EXPECT_EQ(Core.Private.Fv[0].FvHandle, Boot.Data);
  EXPECT_NE(Core.DebugText().find("The 0th FV start address is 0x"), std::string::npos);
  EXPECT_NE(Core.DebugText().find(", size is 0x00010000, handle is 0x"), std::string::npos);
  EXPECT_TRUE(Core.Machine.Assertions.empty());
  EFI_PEI_FV_HANDLE Handle = nullptr;
  EXPECT_EQ(Core.Table().FfsFindNextVolume(S(), 0, &Handle), EFI_SUCCESS);
  EXPECT_EQ(Handle, Boot.Data);
  EXPECT_EQ(Core.Table().FfsFindNextVolume(S(), 1, &Handle), EFI_NOT_FOUND);
  EXPECT_EQ(Handle, nullptr);
  EXPECT_EQ(Core.Table().FfsFindNextVolume(S(), 0, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Volumes, TypeSearches) {
  const EFI_GUID Apriori = {0x1B45CC0A, 0x156A, 0x428A, {0xAF, 0x62, 0x49, 0x86, 0x4D, 0xA0, 0xE6, 0xE6}};
  struct {
    EFI_FV_FILETYPE Type;
    std::vector<EFI_GUID> Names;
  } Cases[] = {
      {PEI_FV_SEARCH_DISPATCHABLE, {kModuleOne, kCombined, kImage}},
      {EFI_FV_FILETYPE_ALL, {Apriori, kModuleOne, kCombined, kRaw, kSections, kImage}},  // no pad, no deleted
      {EFI_FV_FILETYPE_FFS_PAD, {}},
      {EFI_FV_FILETYPE_RAW, {kRaw}},
      {EFI_FV_FILETYPE_PEIM, {kModuleOne}},
  };
  for (auto &C : Cases) {
    std::vector<EFI_GUID> Found = TypeSearch(C.Type, Boot.Data);
    ASSERT_EQ(Found.size(), C.Names.size()) << "type " << (int)C.Type;
    for (size_t Index = 0; Index < Found.size(); Index++) EXPECT_TRUE(SameGuid(Found[Index], C.Names[Index]));
  }
  EFI_PEI_FILE_HANDLE File = nullptr;
  EXPECT_EQ(Core.Table().FfsFindNextFile(S(), 0, (EFI_PEI_FV_HANDLE)0x1000, &File), EFI_NOT_FOUND)
      << "a volume not in the table";
}

TEST_F(Volumes, FileAndVolumeInformation) {
  EFI_FV_FILE_INFO2 Info{};
  EFI_PEI_FILE_HANDLE Combined = Find(kCombined);
  ASSERT_EQ(Core.Table().FfsGetFileInfo2(Combined, &Info), EFI_SUCCESS);
  EXPECT_TRUE(SameGuid(Info.FileName, kCombined));
  EXPECT_EQ(Info.FileType, EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER);
  EXPECT_EQ(Info.FileAttributes, 9u | EFI_FV_FILE_ATTRIB_FIXED | EFI_FV_FILE_ATTRIB_MEMORY_MAPPED)
      << "data-alignment bits 3 give 2^9";
  EXPECT_EQ(Info.Buffer, (uint8_t *)Combined + 24);
  EXPECT_EQ(Info.BufferSize, 0x1eu - 24);
  EXPECT_EQ(Info.AuthenticationStatus, 0u);
  EXPECT_EQ((uintptr_t)Info.Buffer % 512, 0u) << "the builder placed the data at its alignment";

  EFI_FV_FILE_INFO Plain{};
  EXPECT_EQ(Core.Table().FfsGetFileInfo(RawFile(Boot, kDeleted), &Plain), EFI_INVALID_PARAMETER)
      << "a deleted file has no information";
  EXPECT_EQ(Core.Table().FfsGetFileInfo(Boot.Data + Boot.Size + 64, &Plain), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Core.Table().FfsGetFileInfo(Combined, nullptr), EFI_INVALID_PARAMETER);

  EFI_FV_INFO Volume{};
  ASSERT_EQ(Core.Table().FfsGetVolumeInfo(Boot.Data, &Volume), EFI_SUCCESS);
  EXPECT_TRUE(SameGuid(Volume.FvFormat, gEfiFirmwareFileSystem2Guid));
  EXPECT_TRUE(SameGuid(Volume.FvName, kBootName));
  EXPECT_EQ(Volume.FvStart, Boot.Data);
  EXPECT_EQ(Volume.FvSize, 0x10000u);
  EXPECT_EQ(Volume.FvAttributes, Boot.Header()->Attributes);
  EXPECT_EQ(Core.Table().FfsGetVolumeInfo((EFI_PEI_FV_HANDLE)0x1000, &Volume), EFI_INVALID_PARAMETER);
}

TEST_F(Volumes, FindFileByNameAcrossVolumesAndVolumeWithoutName) {
  VolumeImage Plain("Plain");
  FvInfoPpiInstall(FALSE, &gEfiFirmwareFileSystem3Guid, Plain.Data, (UINT32)Plain.Size, nullptr, nullptr, 0);
  ASSERT_EQ(Core.Private.FvCount, 2u);
  EXPECT_EQ(Core.Private.Fv[1].FvPpi, &gPeiFfs3FvPpi.Fv);

  const EFI_PEI_FIRMWARE_VOLUME_PPI *Reader = &gPeiFfs2FvPpi.Fv;
  EFI_PEI_FV_HANDLE Volume = nullptr;
  EFI_PEI_FILE_HANDLE File = nullptr;
  ASSERT_EQ(Reader->FindFileByName(Reader, &kPlainModule, &Volume, &File), EFI_SUCCESS);
  EXPECT_EQ(Volume, Plain.Data);
  Volume = nullptr;
  ASSERT_EQ(Reader->FindFileByName(Reader, &kRaw, &Volume, &File), EFI_SUCCESS);
  EXPECT_EQ(Volume, Boot.Data) << "the first volume in table order";
  EXPECT_EQ(Core.Table().FfsFindFileByName(&kRaw, Plain.Data, &File), EFI_SUCCESS);
  EXPECT_EQ((uint8_t *)File, Plain.Data + 0x68) << "limited to the volume named";
  EXPECT_EQ(Core.Table().FfsFindFileByName(&kModuleOne, Plain.Data, &File), EFI_NOT_FOUND);
  EXPECT_EQ(File, nullptr);
  EXPECT_EQ(Core.Table().FfsFindFileByName(nullptr, Plain.Data, &File), EFI_INVALID_PARAMETER);

  EFI_FV_INFO Info{};
  ASSERT_EQ(Core.Table().FfsGetVolumeInfo(Plain.Data, &Info), EFI_SUCCESS);
  EXPECT_TRUE(SameGuid(Info.FvName, EFI_GUID{})) << "no extended header, no name";
  EXPECT_EQ(Info.FvStart, Plain.Data);
}

// State bytes as written (erase polarity 0) and what the search makes of them.
struct StateCase {
  const char *Name;
  uint8_t State;
  bool FirstFound, SecondFound;
};

class FileStates : public ::testing::TestWithParam<StateCase> {};

TEST_P(FileStates, SearchRules) {
  const StateCase &C = GetParam();
  for (bool Erased : {false, true}) {
    VolumeImage Plain("Plain");
    if (Erased) {
      // The same volume with erase polarity 1: every state byte is stored inverted.
      Plain.Header()->Attributes |= EFI_FVB2_ERASE_POLARITY;
      for (const EFI_GUID &Name : {kPlainModule, kRaw}) RawFile(Plain, Name)->State ^= 0xFF;
    }
    RawFile(Plain, kPlainModule)->State = Erased ? (uint8_t)~C.State : C.State;
    CoreFixture Core;
    Core.HandOff.BootFirmwareVolumeBase = Plain.Data;
    Core.Start();
    EFI_PEI_FILE_HANDLE File = nullptr;
    bool First = Core.Table().FfsFindFileByName(&kPlainModule, Plain.Data, &File) == EFI_SUCCESS;
    bool Second = Core.Table().FfsFindFileByName(&kRaw, Plain.Data, &File) == EFI_SUCCESS;
    EXPECT_EQ(First, C.FirstFound) << (Erased ? "erased" : "plain");
    EXPECT_EQ(Second, C.SecondFound) << (Erased ? "erased" : "plain");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileStates,
                         ::testing::Values(StateCase{"DataValid", 0x07, true, true},
                                           StateCase{"MarkedForUpdate", 0x0F, true, true},
                                           StateCase{"HeaderValidOnlyStops", 0x03, false, false},
                                           StateCase{"Deleted", 0x17, false, true},
                                           StateCase{"UnderConstructionSkipsTheHeader", 0x01, false, false},
                                           StateCase{"NoBitStops", 0x00, false, false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Sizes from outside: below the header, past the volume; the search ends, never loops.
struct SizeCase {
  const char *Name;
  uint32_t Size;
};

class FileSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FileSizes, SearchEndsAndInformationIsRefused) {
  VolumeImage Plain("Plain");
  EFI_FFS_FILE_HEADER *File = RawFile(Plain, kPlainModule);
  uint32_t Size = GetParam().Size;
  memcpy(File->Size, &Size, 3);
  FixHeaderChecksum(File);
  CoreFixture Core;
  Core.HandOff.BootFirmwareVolumeBase = Plain.Data;
  Core.Start();
  EFI_PEI_FILE_HANDLE Found = nullptr;
  EXPECT_EQ(Core.Table().FfsFindNextFile(Core.Services(), 0, Plain.Data, &Found), EFI_NOT_FOUND);
  EXPECT_EQ(Found, nullptr);
  EXPECT_EQ(Core.Table().FfsFindFileByName(&kRaw, Plain.Data, &Found), EFI_NOT_FOUND);
  EFI_FV_FILE_INFO Info{};
  EXPECT_EQ(Core.Table().FfsGetFileInfo(File, &Info), EFI_INVALID_PARAMETER);
  VOID *Data = nullptr;
  EXPECT_EQ(Core.Table().FfsFindSectionData(Core.Services(), EFI_SECTION_RAW, File, &Data), EFI_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileSizes,
                         ::testing::Values(SizeCase{"Zero", 0}, SizeCase{"One", 1},
                                           SizeCase{"BelowHeader", 23},
                                           SizeCase{"PastTheEnd", 0x4000 - 0x48 + 8},
                                           SizeCase{"FarPastTheEnd", 0xFFFFF0}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(VolumeChecksums, MismatchesStopTheSearchWithAnAssertion) {
  for (bool HeaderSum : {true, false}) {
    VolumeImage Plain("Plain");
    EFI_FFS_FILE_HEADER *File = RawFile(Plain, kPlainModule);
    if (HeaderSum) {
      File->IntegrityCheck.Checksum.Header ^= 1;
    } else {
      File->IntegrityCheck.Checksum.File ^= 1;  // the file has the checksum attribute
    }
    CoreFixture Core;
    Core.HandOff.BootFirmwareVolumeBase = Plain.Data;
    Core.Start();
    EFI_PEI_FILE_HANDLE Found = nullptr;
    EXPECT_EQ(Core.Table().FfsFindFileByName(&kRaw, Plain.Data, &Found), EFI_NOT_FOUND)
        << "a later file that would match is not reached";
    EXPECT_EQ(Core.Machine.Assertions.size(), 1u);
  }
}

TEST(VolumeLargeFiles, LargeFileInAnFfs2VolumeIsSkipped) {
  VolumeImage Volume("LargeInFfs2");
  CoreFixture Core;
  Core.HandOff.BootFirmwareVolumeBase = Volume.Data;
  Core.Start();
  EFI_PEI_FILE_HANDLE File = nullptr;
  ASSERT_EQ(Core.Table().FfsFindNextFile(Core.Services(), PEI_FV_SEARCH_DISPATCHABLE, Volume.Data, &File),
            EFI_SUCCESS);
  EXPECT_TRUE(SameGuid(static_cast<EFI_FFS_FILE_HEADER *>(File)->Name, G(0xF0000000, 2)));
  EXPECT_NE(Core.DebugText().find("Found a FFS3 formatted file: F0000000-0000-4000-8000-000000000001 in a "
                                  "non-FFS3 formatted FV."),
            std::string::npos)
      << Core.DebugText();
  EXPECT_TRUE(Core.Asserted("FileLength > 0x00FFFFFF")) << "its size is no large-file size";
}

// Volume headers that do not hold together are not entered.
struct HeaderCase {
  const char *Name;
  size_t Offset;  // of a field in the header
  uint64_t Value;
  size_t Width;
  size_t Announced;  // FvInfoSize
};

class VolumeHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(VolumeHeaders, CorruptedVolumeIsNotEntered) {
  const HeaderCase &C = GetParam();
  CoreFixture Core;
  Core.Start();
  VolumeImage Boot("Boot");
  if (C.Width != 0) memcpy(Boot.Data + C.Offset, &C.Value, C.Width);
  const EFI_PEI_FIRMWARE_VOLUME_PPI *Reader = &gPeiFfs2FvPpi.Fv;
  EFI_PEI_FV_HANDLE Handle = nullptr;
  EXPECT_EQ(Reader->ProcessVolume(Reader, Boot.Data, C.Announced, &Handle), EFI_VOLUME_CORRUPTED);
  FvInfoPpiInstall(FALSE, &gEfiFirmwareFileSystem2Guid, Boot.Data, (UINT32)C.Announced, nullptr, nullptr, 0);
  EXPECT_EQ(Core.Private.FvCount, 0u);
  EXPECT_NE(Core.DebugText().find("Fail to process new found FV, FV may be corrupted!"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, VolumeHeaders,
                         ::testing::Values(HeaderCase{"Signature", 0x28, 0x4856465F ^ 1, 4, 0x10000},
                                           HeaderCase{"HeaderLengthBelowHeader", 0x30, 0x20, 2, 0x10000},
                                           HeaderCase{"LengthBelowHeader", 0x20, 0x30, 8, 0x10000},
                                           HeaderCase{"LengthAboveAnnounced", 0, 0, 0, 0x8000},
                                           HeaderCase{"AnnouncedBelowHeader", 0, 0, 0, 0x20},
                                           HeaderCase{"ExtendedHeaderPastTheEnd", 0x34, 0xFFF8, 2, 0x10000},
                                           HeaderCase{"HugeExtendedHeaderSize", 0x48 + 16, 0xFFFFFF, 4,
                                                      0x10000}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(Volumes, SectionsThroughEncapsulationsCountedAcrossLevels) {
  uint8_t Byte = 0;
  UINT32 Status = 0;
  // Without a decompressor the compressed sections are invisible.
  ASSERT_EQ(Section(kSections, 0, &Byte, &Status), EFI_SUCCESS);
  EXPECT_EQ(Byte, 0x04);
  EXPECT_EQ(Status, 0u);

  ASSERT_EQ(PpiInstall(&gDecompressPpi), EFI_SUCCESS);
  struct {
    UINTN Instance;
    uint8_t Byte;
    UINT32 Status;
  } Cases[] = {{0, 0x01, 0x06}, {1, 0x02, 0x06}, {2, 0x03, 0x06}, {3, 0x04, 0}};
  for (auto &C : Cases) {
    ASSERT_EQ(Section(kSections, C.Instance, &Byte, &Status), EFI_SUCCESS) << C.Instance;
    EXPECT_EQ(Byte, C.Byte) << C.Instance;
    EXPECT_EQ(Status, C.Status) << "in place with authentication status valid: 0x06";
  }
  EXPECT_EQ(Section(kSections, 4, &Byte, &Status), EFI_NOT_FOUND);
  EXPECT_EQ(gDecompressions, 2u) << "each compressed section once: later searches hit the cache";
  EXPECT_EQ(Core.Private.SectionCache.Count, 2u)
      << "the two decompressed; the guided content read in place is \"not tested\" (0x04) and stays out";

  Core.Private.Fv[0].AuthenticationStatus = 0x01;
  ASSERT_EQ(Section(kSections, 3, &Byte, &Status), EFI_SUCCESS);
  EXPECT_EQ(Status, 0x01u) << "the volume's status is added";

  VOID *Data = nullptr;
  EXPECT_EQ(Core.Table().FfsFindSectionData(S(), EFI_SECTION_PE32, Find(kModuleOne), &Data), EFI_SUCCESS);
  EXPECT_EQ(*(uint16_t *)Data, 0x5A4D);
  EXPECT_EQ(Core.Table().FfsFindSectionData(S(), EFI_SECTION_RAW, Find(kModuleOne), &Data), EFI_NOT_FOUND);
}

// A registered extraction PPI opens the GUID-defined section instead of reading it in place.
unsigned gExtractions = 0;
EFI_STATUS EFIAPI Extract(CONST EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI *, CONST VOID *Section, VOID **Output,
                          UINTN *OutputSize, UINT32 *AuthenticationStatus) {
  gExtractions++;
  auto *Guided = static_cast<const EFI_GUID_DEFINED_SECTION *>(Section);
  *Output = (UINT8 *)Section + Guided->DataOffset;
  *OutputSize = FfsSize24(Guided->CommonHeader.Size) - Guided->DataOffset;
  *AuthenticationStatus = 0x08 | 0x02;
  return EFI_SUCCESS;
}

TEST_F(Volumes, RegisteredExtractionOpensTheGuidedSection) {
  EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI Extraction = {Extract};
  EFI_GUID Name = kGuided;
  EFI_PEI_PPI_DESCRIPTOR Descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                       &Name, &Extraction};
  ASSERT_EQ(PpiInstall(&Descriptor), EFI_SUCCESS);
  ASSERT_EQ(PpiInstall(&gDecompressPpi), EFI_SUCCESS);
  uint8_t Byte = 0;
  UINT32 Status = 0;
  gExtractions = 0;
  ASSERT_EQ(Section(kSections, 0, &Byte, &Status), EFI_SUCCESS);
  EXPECT_EQ(Status, 0x06u) << "installed but not registered in a GUID HOB: read in place";
  EXPECT_EQ(gExtractions, 0u);

  // The registration: a GUID HOB of the section's GUID whose data begins with it.
  auto *Hob = static_cast<EFI_HOB_GUID_TYPE *>(HobCreate(EFI_HOB_TYPE_GUID_EXTENSION, 40));
  Hob->Name = kGuided;
  *(EFI_GUID *)(Hob + 1) = kGuided;
  Core.Private.SectionCache = {};
  ASSERT_EQ(Section(kSections, 1, &Byte, &Status), EFI_SUCCESS);
  EXPECT_EQ(Byte, 0x02);
  EXPECT_EQ(Status, 0x0Au);
  EXPECT_EQ(gExtractions, 1u);
}

TEST_F(Volumes, SectionSizesThatLieEndTheLevel) {
  ASSERT_EQ(PpiInstall(&gDecompressPpi), EFI_SUCCESS);
  EFI_FFS_FILE_HEADER *File = RawFile(Boot, kSections);
  uint8_t *Guided = (uint8_t *)File + 24;
  uint8_t Byte = 0;
  UINT32 Status = 0;
  struct {
    const char *Name;
    size_t Offset;
    uint32_t Value;
    size_t Width;
    EFI_STATUS Result;
    bool Asserts;
  } Cases[] = {
      {"GuidedLongerThanTheFile", 0, 0x1000, 3, EFI_NOT_FOUND, false},
      {"DataOffsetPastTheSection", 20, 0x200, 2, EFI_NOT_FOUND, false},
      {"InnerCompressionLongerThanItsArea", 24, 0x100, 3, EFI_SUCCESS, false},  // the outer raw still counts
      {"ZeroLength", 0, 0, 3, EFI_NOT_FOUND, true},
      // Content that would begin inside the header holds the section itself: endless.
      {"DataOffsetInsideTheHeader", 20, 0, 2, EFI_NOT_FOUND, false},
  };
  std::vector<uint8_t> Saved(Guided, Guided + 0x40);
  for (auto &C : Cases) {
    memcpy(Guided, Saved.data(), Saved.size());
    memcpy(Guided + C.Offset, &C.Value, C.Width);
    // The file's own checksum covers its data: keep it right.
    File->Attributes &= ~FFS_ATTRIB_CHECKSUM;
    File->IntegrityCheck.Checksum.File = FFS_FIXED_CHECKSUM;
    FixHeaderChecksum(File);
    Core.Private.SectionCache = {};
    Core.Machine.Assertions.clear();
    EXPECT_EQ(Section(kSections, 0, &Byte, &Status), C.Result) << C.Name;
    if (C.Result == EFI_SUCCESS) EXPECT_EQ(Byte, 0x04) << C.Name;
    EXPECT_EQ(Core.Asserted("SectionLength != 0"), C.Asserts) << C.Name;
  }
}

// Volume image files.
struct SecurityVerdict {
  EFI_STATUS Status = EFI_SUCCESS;
  BOOLEAN Defer = FALSE;
  unsigned Calls = 0;
} gVerdict;
EFI_STATUS EFIAPI Authenticate(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_SECURITY2_PPI *, UINT32,
                               EFI_PEI_FV_HANDLE, EFI_PEI_FILE_HANDLE, BOOLEAN *Defer) {
  gVerdict.Calls++;
  *Defer = gVerdict.Defer;
  return gVerdict.Status;
}

TEST_F(Volumes, VolumeImageIsCopiedAlignedAnnouncedAndRecorded) {
  EFI_PEI_FILE_HANDLE Image = Find(kImage);
  ASSERT_EQ(ProcessFvFile(&Core.Private, &Core.Private.Fv[0], Image), EFI_SUCCESS);
  ASSERT_EQ(Core.Private.FvCount, 2u) << "the inner volume, entered once though announced twice";
  auto *Inner = Core.Private.Fv[1].FvHeader;
  EXPECT_EQ((uintptr_t)Inner % 0x1000, 0u) << "misplaced in its section: copied to aligned pages";
  EXPECT_NE((uint8_t *)Inner, (uint8_t *)Image + 24 + 4);
  EXPECT_TRUE(SameGuid(Inner->FileSystemGuid, gEfiFirmwareFileSystem2Guid));
  EXPECT_NE(Core.DebugText().find("ProcessFvFile() FV at 0x"), std::string::npos);
  EXPECT_NE(Core.DebugText().find("has 0x86 used size, and erase byte is 0x00"), std::string::npos)
      << Core.DebugText();
  std::vector<uint8_t> Zero(0x2000 - 0x86);
  EXPECT_EQ(memcmp((uint8_t *)Inner + 0x86, Zero.data(), Zero.size()), 0) << "the rest is the erase byte";

  EFI_PEI_FILE_HANDLE Module = nullptr;
  ASSERT_EQ(Core.Table().FfsFindFileByName(&kInnerModule, Inner, &Module), EFI_SUCCESS);
  EXPECT_EQ(VolumeOfFile(&Core.Private, Module), &Core.Private.Fv[1]) << "the inner volume, not the outer";

  auto *Fv = static_cast<EFI_HOB_FIRMWARE_VOLUME *>(FindFirstHobOfType(EFI_HOB_TYPE_FV));
  auto *Fv2 = static_cast<EFI_HOB_FIRMWARE_VOLUME2 *>(FindFirstHobOfType(EFI_HOB_TYPE_FV2));
  auto *Fv3 = static_cast<EFI_HOB_FIRMWARE_VOLUME3 *>(FindFirstHobOfType(EFI_HOB_TYPE_FV3));
  ASSERT_TRUE(Fv && Fv2 && Fv3);
  EXPECT_EQ(Fv->BaseAddress, (uintptr_t)Inner);
  EXPECT_EQ(Fv->Length, 0x2000u);
  EXPECT_TRUE(SameGuid(Fv2->FvName, kBootName));
  EXPECT_TRUE(SameGuid(Fv2->FileName, kImage));
  EXPECT_TRUE(Fv3->ExtractedFv);
  VOID *Info2 = nullptr;
  EXPECT_EQ(PpiLocate(&gEfiPeiFirmwareVolumeInfo2PpiGuid, 0, nullptr, &Info2), EFI_SUCCESS);

  // An FV2 HOB names the file now: nothing more is done.
  ASSERT_EQ(ProcessFvFile(&Core.Private, &Core.Private.Fv[0], Image), EFI_SUCCESS);
  EXPECT_EQ(Core.Private.FvCount, 2u);
  EXPECT_NE(Core.DebugText().find("has been dispatched!"), std::string::npos);
  EXPECT_TRUE(Core.Machine.Assertions.empty()) << Core.Machine.Assertions.front();
  (void)kInnerName;
}

TEST_F(Volumes, SecurityRefusesAVolumeImage) {
  EFI_PEI_SECURITY2_PPI Security = {Authenticate};
  Core.Private.SecurityPpi = &Security;
  gVerdict = {EFI_SUCCESS, TRUE, 0};
  EXPECT_EQ(ProcessFvFile(&Core.Private, &Core.Private.Fv[0], Find(kImage)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(gVerdict.Calls, 1u);
  EXPECT_EQ(Core.Private.FvCount, 1u);
  EXPECT_EQ(FindFirstHobOfType(EFI_HOB_TYPE_FV), nullptr);
}

TEST_F(Volumes, SecondInfo2AnnouncementUpdatesTheStatus) {
  VolumeImage Plain("Plain");
  FvInfoPpiInstall(FALSE, &gEfiFirmwareFileSystem3Guid, Plain.Data, (UINT32)Plain.Size, nullptr, nullptr, 0);
  FvInfoPpiInstall(FALSE, &gEfiFirmwareFileSystem3Guid, Plain.Data, (UINT32)Plain.Size, nullptr, nullptr,
                   0x4);
  ASSERT_EQ(Core.Private.FvCount, 2u);
  EXPECT_EQ(Core.Private.Fv[1].AuthenticationStatus, 0x4u);
  EXPECT_NE(Core.DebugText().find("Update AuthenticationStatus of the 1th FV to 0x4!"), std::string::npos);
  EXPECT_NE(Core.DebugText().find("has already been processed!"), std::string::npos);
}

TEST_F(Volumes, VolumeOfAnUnknownFormatWaitsForItsReader) {
  VolumeImage Plain("Plain");
  EFI_GUID Format = G(0x12340000, 1);
  FvInfoPpiInstall(FALSE, &Format, Plain.Data, (UINT32)Plain.Size, nullptr, nullptr, 0);
  EXPECT_EQ(Core.Private.FvCount, 1u);
  EXPECT_EQ(Core.Private.PendingFvCount, 1u);
  EXPECT_NE(Core.DebugText().find("because no corresponding EFI_FIRMWARE_VOLUME_PPI is found!"),
            std::string::npos);
  // A reader of that format arrives: the volume is entered with it.
  EFI_PEI_PPI_DESCRIPTOR Reader = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                   &Format, &gPeiFfs3FvPpi.Fv};
  ASSERT_EQ(PpiInstall(&Reader), EFI_SUCCESS);
  EXPECT_EQ(Core.Private.PendingFvCount, 0u);
  ASSERT_EQ(Core.Private.FvCount, 2u);
  EXPECT_EQ(Core.Private.Fv[1].FvPpi, &gPeiFfs3FvPpi.Fv);
  EFI_PEI_FILE_HANDLE File = nullptr;
  EXPECT_EQ(Core.Table().FfsFindFileByName(&kPlainModule, Plain.Data, &File), EFI_SUCCESS);
}

TEST_F(Volumes, AnnouncedVolumeImagesAreProcessedWhenTheirExpressionHolds) {
  // Announcing the boot volume's copy walks its volume images: none has an expression.
  VolumeImage Copy("Boot");
  FvInfoPpiInstall(FALSE, nullptr, Copy.Data, (UINT32)Copy.Size, nullptr, nullptr, 0);
  EXPECT_EQ(Core.Private.FvCount, 3u) << "the copy and the image inside it";
  EXPECT_NE(Core.DebugText().find("Found firmware volume Image File "), std::string::npos);
}

}  // namespace

namespace {

// Compression sections of 17 modules: the cache holds the last 16 and wraps.
TEST(SectionCache, HoldsSixteenAndOverwritesTheOldest) {
  std::vector<std::vector<uint8_t>> Files;
  for (uint8_t Index = 0; Index < 17; Index++) {
    std::vector<uint8_t> Inner = pei_test::RawSection(EFI_SECTION_RAW, {Index});
    std::vector<uint8_t> Body(5);
    uint32_t Length = (uint32_t)Inner.size();
    memcpy(Body.data(), &Length, 4);
    Body.insert(Body.end(), Inner.begin(), Inner.end());
    Files.push_back(pei_test::RawSection(EFI_SECTION_COMPRESSION, Body));
  }
  pei_test::MemoryVolume Volume(Files);
  CoreFixture Core;
  Core.HandOff.BootFirmwareVolumeBase = Volume.Data;
  Core.Start(&gDecompressPpi);
  const EFI_PEI_SERVICES **S = Core.Services();
  gDecompressions = 0;
  auto Read = [&](uint32_t Index) {
    EFI_GUID Name = pei_test::TestGuid(0x7000 + Index);
    EFI_PEI_FILE_HANDLE File = nullptr;
    EXPECT_EQ((*S)->FfsFindFileByName(&Name, Volume.Data, &File), EFI_SUCCESS);
    VOID *Data = nullptr;
    EXPECT_EQ((*S)->FfsFindSectionData(S, EFI_SECTION_RAW, File, &Data), EFI_SUCCESS);
    EXPECT_EQ(*(uint8_t *)Data, Index);
  };
  for (uint32_t Index = 0; Index < 17; Index++) Read(Index);
  EXPECT_EQ(Core.Private.SectionCache.Count, 16u);
  EXPECT_EQ(Core.Private.SectionCache.NextIndex, 1u);
  EXPECT_EQ(gDecompressions, 17u);
  Read(16);
  Read(1);
  EXPECT_EQ(gDecompressions, 17u) << "both still cached";
  Read(0);
  EXPECT_EQ(gDecompressions, 18u) << "the first was overwritten by the seventeenth";
}

// Volume images that do not fit their section, or whose used size passes their length.
TEST_F(Volumes, DamagedVolumeImagesAreNotProcessed) {
  EFI_FFS_FILE_HEADER *File = RawFile(Boot, kImage);
  auto *Inner = reinterpret_cast<uint8_t *>(File) + 24 + 4;
  File->Attributes &= ~FFS_ATTRIB_CHECKSUM;
  File->IntegrityCheck.Checksum.File = FFS_FIXED_CHECKSUM;
  FixHeaderChecksum(File);
  struct {
    const char *Name;
    size_t Offset;
    uint64_t Value;
    size_t Width;
  } Cases[] = {{"LengthPastItsSection", 0x20, 0x4000, 8}, {"UsedSizePastItsLength", 0x48 + 24, 0x3000, 4}};
  std::vector<uint8_t> Saved(Inner, Inner + 0x80);
  for (auto &C : Cases) {
    memcpy(Inner, Saved.data(), Saved.size());
    memcpy(Inner + C.Offset, &C.Value, C.Width);
    EXPECT_EQ(ProcessFvFile(&Core.Private, &Core.Private.Fv[0], File), EFI_VOLUME_CORRUPTED) << C.Name;
    EXPECT_EQ(Core.Private.FvCount, 1u) << C.Name;
    EXPECT_EQ(FindFirstHobOfType(EFI_HOB_TYPE_FV), nullptr) << C.Name;
  }
}

}  // namespace

namespace {

TEST(CompressedSections, StandardCompressionThroughTheDecompressor) {
  VolumeImage Volume("Compressed");
  CoreFixture Core;
  Core.HandOff.BootFirmwareVolumeBase = Volume.Data;
  Core.Start(&gDecompressPpi);
  const EFI_PEI_SERVICES **S = Core.Services();
  EFI_GUID Name = G(0xA2000000, 1);
  EFI_PEI_FILE_HANDLE File = nullptr;
  ASSERT_EQ((*S)->FfsFindFileByName(&Name, Volume.Data, &File), EFI_SUCCESS);
  gDecompressions = 0;
  VOID *Data = nullptr;
  UINT32 Status = 0xFF;
  ASSERT_EQ((*S)->FindSectionData3(S, EFI_SECTION_RAW, 0, File, &Data, &Status), EFI_SUCCESS);
  EXPECT_EQ(Status, 0u);
  for (int Index = 0; Index < 0x200; Index++) ASSERT_EQ(((uint8_t *)Data)[Index], Index % 7) << Index;
  ASSERT_EQ((*S)->FindSectionData3(S, EFI_SECTION_RAW, 1, File, &Data, &Status), EFI_SUCCESS);
  EXPECT_EQ(*(uint8_t *)Data, 0x77);
  ASSERT_EQ((*S)->FindSectionData3(S, EFI_SECTION_RAW, 2, File, &Data, &Status), EFI_SUCCESS);
  EXPECT_EQ(*(uint8_t *)Data, 0x88) << "after the compressed section";
  EXPECT_EQ(gDecompressions, 1u);
}

}  // namespace

namespace {

// The alignment exponent of FileAttributes from the data-alignment bits, with and
// without data-alignment-2.
TEST(FileAttributes, AlignmentTranslation) {
  const uint32_t Without[8] = {0, 4, 7, 9, 10, 12, 15, 16}, With[8] = {17, 18, 19, 20, 21, 22, 23, 24};
  for (int Second = 0; Second < 2; Second++) {
    for (uint8_t Bits = 0; Bits < 8; Bits++) {
      VolumeImage Plain("Plain");
      EFI_FFS_FILE_HEADER *File = RawFile(Plain, kPlainModule);
      File->Attributes = (uint8_t)((File->Attributes & ~0x3A) | (Bits << 3) | (Second ? 0x02 : 0));
      FixHeaderChecksum(File);
      CoreFixture Core;
      Core.HandOff.BootFirmwareVolumeBase = Plain.Data;
      Core.Start();
      EFI_FV_FILE_INFO Info{};
      ASSERT_EQ(Core.Table().FfsGetFileInfo(File, &Info), EFI_SUCCESS);
      EXPECT_EQ(Info.FileAttributes, (Second ? With : Without)[Bits] | EFI_FV_FILE_ATTRIB_MEMORY_MAPPED)
          << (int)Bits << " " << Second;
    }
  }
}

// A reader of an older revision: the services that need the newer members refuse it.
TEST_F(Volumes, OlderReaderRevisionIsRefusedByTheNewerServices) {
  static FvPpiInstance Older = gPeiFfs3FvPpi;
  Older.Fv.Revision = 0x00010000;
  EFI_GUID Format = G(0x12340000, 2);
  EFI_PEI_PPI_DESCRIPTOR Reader = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                   &Format, &Older.Fv};
  ASSERT_EQ(PpiInstall(&Reader), EFI_SUCCESS);
  VolumeImage Plain("Plain");
  FvInfoPpiInstall(FALSE, &Format, Plain.Data, (UINT32)Plain.Size, nullptr, nullptr, 0);
  ASSERT_EQ(Core.Private.FvCount, 2u);
  EFI_PEI_FILE_HANDLE File = nullptr;
  ASSERT_EQ(Core.Table().FfsFindFileByName(&kPlainModule, Plain.Data, &File), EFI_SUCCESS);
  EFI_FV_FILE_INFO2 Info2{};
  EXPECT_EQ(Core.Table().FfsGetFileInfo2(File, &Info2), EFI_UNSUPPORTED);
  EFI_FV_FILE_INFO Info{};
  EXPECT_EQ(Core.Table().FfsGetFileInfo(File, &Info), EFI_SUCCESS);
  VOID *Data = nullptr;
  UINT32 Status = 0;
  EXPECT_EQ(Core.Table().FindSectionData3(S(), EFI_SECTION_RAW, 0, File, &Data, &Status), EFI_UNSUPPORTED);
  EXPECT_EQ(Core.Table().FfsFindSectionData(S(), EFI_SECTION_RAW, File, &Data), EFI_SUCCESS);
  EXPECT_EQ(*(uint8_t *)Data, 0x55);
}

}  // namespace

namespace {

// An image that asks for more than a page of alignment: pages are over-allocated and the
// head and tail outside the aligned range are given back.
TEST(VolumeImages, AlignmentAboveAPageFreesHeadAndTail) {
  VolumeImage Boot("Boot");
  EFI_FFS_FILE_HEADER *File = RawFile(Boot, kImage);
  // The image lies at 4 mod 8 in its section: its fields are written through bytes.
  uint8_t *Inner = reinterpret_cast<uint8_t *>(File) + 24 + 4;
  const size_t AttributesAt = OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes);
  uint32_t Attributes;
  memcpy(&Attributes, Inner + AttributesAt, 4);
  Attributes = (Attributes & ~EFI_FVB2_ALIGNMENT) | (16u << EFI_FVB2_ALIGNMENT_SHIFT);  // 64 KiB
  memcpy(Inner + AttributesAt, &Attributes, 4);
  File->Attributes &= ~FFS_ATTRIB_CHECKSUM;
  File->IntegrityCheck.Checksum.File = FFS_FIXED_CHECKSUM;
  FixHeaderChecksum(File);
  CoreFixture Core(0x40000);
  Core.HandOff.BootFirmwareVolumeBase = Boot.Data;
  Core.Start();
  ASSERT_EQ(ProcessFvFile(&Core.Private, &Core.Private.Fv[0], File), EFI_SUCCESS);
  ASSERT_EQ(Core.Private.FvCount, 2u);
  uintptr_t Copy = (uintptr_t)Core.Private.Fv[1].FvHeader;
  EXPECT_EQ(Copy % 0x10000, 0u);
  // Exactly the copy's two pages stay allocated as boot-services data.
  uint64_t Held = 0;
  for (auto *Hob : Core.Allocations()) {
    if (Hob->AllocDescriptor.MemoryType == EfiBootServicesData) {
      Held += Hob->AllocDescriptor.MemoryLength;
      EXPECT_GE(Hob->AllocDescriptor.MemoryBaseAddress, Copy);
      EXPECT_LE(Hob->AllocDescriptor.MemoryBaseAddress + Hob->AllocDescriptor.MemoryLength, Copy + 0x2000);
    }
  }
  EXPECT_EQ(Held, 0x2000u);
  EXPECT_TRUE(Core.Machine.Assertions.empty()) << Core.Machine.Assertions.front();
}

}  // namespace

namespace {

// Waiting volumes of three formats: taking the first out of the table moves the others,
// whose notifications must still fire.
TEST_F(Volumes, PendingVolumesOfThreeFormatsAllArrive) {
  VolumeImage Images[3] = {VolumeImage("Plain"), VolumeImage("Plain"), VolumeImage("Plain")};
  EFI_GUID Formats[3] = {G(0x12340000, 0xA), G(0x12340000, 0xB), G(0x12340000, 0xC)};
  for (int Index = 0; Index < 3; Index++) {
    FvInfoPpiInstall(FALSE, &Formats[Index], Images[Index].Data, (UINT32)Images[Index].Size, nullptr, nullptr,
                     0);
  }
  ASSERT_EQ(Core.Private.PendingFvCount, 3u);
  EFI_PEI_PPI_DESCRIPTOR Readers[3];
  for (int Index = 0; Index < 3; Index++) {
    Readers[Index] = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &Formats[Index],
                      &gPeiFfs3FvPpi.Fv};
    ASSERT_EQ(PpiInstall(&Readers[Index]), EFI_SUCCESS);
    EXPECT_EQ(Core.Private.PendingFvCount, 2u - Index) << "reader " << Index;
  }
  ASSERT_EQ(Core.Private.FvCount, 4u);
  for (int Index = 0; Index < 3; Index++) EXPECT_EQ(Core.Private.Fv[1 + Index].FvHandle, Images[Index].Data);
}

}  // namespace
