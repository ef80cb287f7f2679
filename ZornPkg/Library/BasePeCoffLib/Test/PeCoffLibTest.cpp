// The image reader, loader and relocator on PE32+ and TE images: loads into pages and in
// place, and a table of broken images that must fail with their reason and never write
// outside the image.
#include <Library/PeCoffGetEntryPointLib.h>
#include <Library/PeCoffLib.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "PeCoffTestImage.h"

using namespace pe_coff_test;

namespace {

// Runs the info, load and relocate calls on images built in memory and checks the context, the
// loaded bytes and LoadError. Loader holds the file bytes and the context that reads them, while
// Pages is the destination, whose guard pattern shows writes past the image. The info call leaves
// the link address in ImageAddress, so a test that loads elsewhere sets the destination between
// the two calls. The failure tests start from a good image and change a few fields, so the failure
// can be put down to that change.
constexpr size_t kPages = 0x8000;
// Not zero, so that clearing too far past a section shows up as well as copying too far.
constexpr uint8_t kGuard = 0xCC;

// Executable pages with a guard pattern after the image.
struct Pages {
  // mmap returns page-aligned memory, which the load's alignment check needs, and PROT_EXEC lets a
  // test call the loaded entry point.
  Pages() {
    Base = (uint8_t *)mmap(nullptr, kPages, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
    EXPECT_NE(Base, MAP_FAILED);
    std::memset(Base, kGuard, kPages);
  }
  ~Pages() { munmap(Base, kPages); }
  // The test images end at 0x3000, so a check from there covers the remaining 0x5000 bytes of the
  // mapping.
  bool GuardIntactFrom(size_t Offset) const {
    for (size_t Index = Offset; Index < kPages; Index++) {
      if (Base[Index] != kGuard) return false;
    }
    return true;
  }
  uint8_t *Base;
};

// Context points at Source, and Source at the bytes of the Loader's own copy. A copied Loader
// would still refer to the first one, so it is used where it was built and must outlive any copy
// of its Context.
struct Loader {
  explicit Loader(const std::vector<uint8_t> &Image) : Bytes(Image) {
    Source = {Bytes.data(), Bytes.size()};
    Context.ReadImage = PeCoffLoaderBufferRead;
    Context.Handle = &Source;
  }
  std::vector<uint8_t> Bytes;
  PE_COFF_BUFFER_SOURCE Source;
  PE_COFF_IMAGE_CONTEXT Context{};
};

TEST(PeCoffLoader, Pe32PlusIntoPagesIsRelocatedAndItsEntryRuns) {
  Loader L(MakePe());
  ASSERT_EQ(PeCoffLoaderGetImageInfo(&L.Context), EFI_SUCCESS);
  // Before a load this is the address the image was linked for, not a place it has been put.
  EXPECT_EQ(L.Context.ImageAddress, kImageBase);
  EXPECT_EQ(L.Context.ImageSize, 0x3000u);
  EXPECT_EQ(L.Context.SectionAlignment, kAlign);
  EXPECT_EQ(L.Context.Machine, 0x8664);
  EXPECT_FALSE(L.Context.IsTe);
  EXPECT_FALSE(L.Context.RelocsStripped);

  Pages P;
  // Replaces the link address by the destination; ImageSize stays as the info call measured it.
  L.Context.ImageAddress = (uint64_t)(uintptr_t)P.Base;
  ASSERT_EQ(PeCoffLoaderLoadImage(&L.Context), EFI_SUCCESS);
  ASSERT_EQ(PeCoffLoaderRelocateImage(&L.Context), EFI_SUCCESS);
  // The pointer held a link-time address, so it comes out right only if the relocator added the
  // distance between link and load address.
  EXPECT_EQ(Get<uint64_t>(P.Base, kPointerRva), (uint64_t)(uintptr_t)P.Base + kTargetRva);
  // Offset 24 of a PE32+ optional header is ImageBase, which the relocator rewrites along with the
  // fixups.
  EXPECT_EQ(Get<uint64_t>(P.Base, kOptional + 24), (uint64_t)(uintptr_t)P.Base);
  EXPECT_EQ(L.Context.EntryPoint, (uint64_t)(uintptr_t)P.Base + kEntryRva);
  EXPECT_TRUE(P.GuardIntactFrom(0x3000));
  EXPECT_EQ(PeCoffLoaderGetMachineType(P.Base), 0x8664);
  ((void (*)())(uintptr_t)L.Context.EntryPoint)();  // a lone RET

  // RelocateTo: fixups and entry point for another address than the load address.
  Loader Moved(MakePe());
  ASSERT_EQ(PeCoffLoaderGetImageInfo(&Moved.Context), EFI_SUCCESS);
  // The second copy takes 0x4000 to 0x7000 of the same mapping, clear of the first one, which ends
  // at 0x3000.
  Moved.Context.ImageAddress = (uint64_t)(uintptr_t)P.Base + 0x4000;
  ASSERT_EQ(PeCoffLoaderLoadImage(&Moved.Context), EFI_SUCCESS);
  Moved.Context.RelocateTo = 0x7700000;
  ASSERT_EQ(PeCoffLoaderRelocateImage(&Moved.Context), EFI_SUCCESS);
  // The pointer is read where the image lies but must name the address it is meant for.
  EXPECT_EQ(Get<uint64_t>(P.Base + 0x4000, kPointerRva), 0x7700000u + kTargetRva);
  EXPECT_EQ(Moved.Context.EntryPoint, 0x7700000u + kEntryRva);
}

TEST(PeCoffLoader, InPlaceLoadTouchesOnlyTheFixups) {
  // The image already lies at its load address with file offsets equal to addresses.
  Pages P;
  std::vector<uint8_t> Pe = MakePe();
  std::memcpy(P.Base, Pe.data(), Pe.size());
  // Source and destination are the same memory, so each read copies bytes onto themselves.
  PE_COFF_BUFFER_SOURCE Source{P.Base, Pe.size()};
  PE_COFF_IMAGE_CONTEXT Context{};
  Context.ReadImage = PeCoffLoaderBufferRead;
  Context.Handle = &Source;
  ASSERT_EQ(PeCoffLoaderGetImageInfo(&Context), EFI_SUCCESS);
  Context.ImageAddress = (uint64_t)(uintptr_t)P.Base;
  ASSERT_EQ(PeCoffLoaderLoadImage(&Context), EFI_SUCCESS);
  ASSERT_EQ(PeCoffLoaderRelocateImage(&Context), EFI_SUCCESS);
  std::vector<uint8_t> Expected = Pe;
  // These two fields, the pointer and ImageBase, are the only differences allowed from the
  // original file.
  Put<uint64_t>(Expected, kPointerRva, (uint64_t)(uintptr_t)P.Base + kTargetRva);
  Put<uint64_t>(Expected, kOptional + 24, (uint64_t)(uintptr_t)P.Base);
  EXPECT_EQ(std::memcmp(P.Base, Expected.data(), Expected.size()), 0);

  // Rebased for this address beforehand, the in-place load finds Adjust 0 and writes
  // nothing.
  std::vector<uint8_t> Rebased = Expected;
  std::memcpy(P.Base, Rebased.data(), Rebased.size());
  ASSERT_EQ(PeCoffLoaderGetImageInfo(&Context), EFI_SUCCESS);
  // The header now carries the relocated base, so the info call reports the load address by itself
  // and nothing has to be set before the load.
  EXPECT_EQ(Context.ImageAddress, (uint64_t)(uintptr_t)P.Base);
  ASSERT_EQ(PeCoffLoaderLoadImage(&Context), EFI_SUCCESS);
  ASSERT_EQ(PeCoffLoaderRelocateImage(&Context), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(P.Base, Rebased.data(), Rebased.size()), 0);
}

TEST(PeCoffLoader, TeImageLoadsBehindItsStrippedHeaders) {
  std::vector<uint8_t> Te = MakeTe(MakePe());
  Loader L(Te);
  ASSERT_EQ(PeCoffLoaderGetImageInfo(&L.Context), EFI_SUCCESS);
  EXPECT_TRUE(L.Context.IsTe);
  // With no alignment reported for a TE image, the load can accept the shifted address used below.
  EXPECT_EQ(L.Context.SectionAlignment, 0u);
  // The link address of the first byte the TE file keeps: what was stripped lay between ImageBase
  // and it.
  EXPECT_EQ(L.Context.ImageAddress, kImageBase + kTeAdjust);
  EXPECT_EQ(L.Context.SizeOfHeaders, 0x1000u - kTeAdjust);
  EXPECT_EQ(PeCoffLoaderGetMachineType(Te.data()), 0x8664);

  Pages P;
  uint8_t *Load = P.Base + kTeAdjust;  // as the core places it: pages moved by StrippedSize - 40
  L.Context.ImageAddress = (uint64_t)(uintptr_t)Load;
  ASSERT_EQ(PeCoffLoaderLoadImage(&L.Context), EFI_SUCCESS);
  ASSERT_EQ(PeCoffLoaderRelocateImage(&L.Context), EFI_SUCCESS);
  // The offset from Load is smaller by the same amount that Load lies above P.Base, so the RVAs
  // still count from P.Base.
  EXPECT_EQ(Get<uint64_t>(Load, kPointerRva - kTeAdjust), (uint64_t)(uintptr_t)P.Base + kTargetRva);
  EXPECT_EQ(L.Context.EntryPoint, (uint64_t)(uintptr_t)P.Base + kEntryRva);
  // ImageBase sits at offset 16 of a TE header. It names the start of the unstripped image, hence
  // P.Base and not Load.
  EXPECT_EQ(Get<uint64_t>(Load, 16), (uint64_t)(uintptr_t)P.Base);
  EXPECT_TRUE(P.GuardIntactFrom(0x3000));
}

// A file that cannot be opened marks the test as failed and gives an empty vector instead of
// stopping it.
std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  EXPECT_TRUE(In.good()) << Path;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

// The volume tool converts and rebases images for where they will run; its bytes must be
// the loader's bytes for the same image at the same address.
TEST(PeCoffLoader, ToolConversionAndRebaseMatchTheLoader) {
  // The tool must have written te, pe-rebased and te-rebased into this directory before the test
  // runs.
  const std::string Dir = PE_COFF_TOOL_IMAGES;
  ASSERT_EQ(ReadFile(Dir + "/te"), MakeTe(MakePe())) << "the tool's TE form";

  // Zeroed pages: the loader leaves section tails past VirtualSize as they were.
  Pages P, Q;
  std::memset(P.Base, 0, kPages);
  std::memset(Q.Base, 0, kPages);
  Loader Pe(MakePe());
  ASSERT_EQ(PeCoffLoaderGetImageInfo(&Pe.Context), EFI_SUCCESS);
  Pe.Context.ImageAddress = (uint64_t)(uintptr_t)P.Base;
  ASSERT_EQ(PeCoffLoaderLoadImage(&Pe.Context), EFI_SUCCESS);
  // The image stays in P but is fixed up for the address the tool rebased to, so the bytes can be
  // compared without mapping that address.
  Pe.Context.RelocateTo = 0x30000000;
  ASSERT_EQ(PeCoffLoaderRelocateImage(&Pe.Context), EFI_SUCCESS);
  std::vector<uint8_t> Rebased = ReadFile(Dir + "/pe-rebased");
  ASSERT_EQ(Rebased.size(), 0x3000u);
  EXPECT_EQ(std::vector<uint8_t>(P.Base, P.Base + Rebased.size()), Rebased);

  Loader Te(MakeTe(MakePe()));
  ASSERT_EQ(PeCoffLoaderGetImageInfo(&Te.Context), EFI_SUCCESS);
  Te.Context.ImageAddress = (uint64_t)(uintptr_t)Q.Base + kTeAdjust;
  ASSERT_EQ(PeCoffLoaderLoadImage(&Te.Context), EFI_SUCCESS);
  // The first TE byte belongs kTeAdjust above the base, so asking for this address makes the
  // header's ImageBase 0x30000000, the same as for the PE image.
  Te.Context.RelocateTo = 0x30000000 + kTeAdjust;
  ASSERT_EQ(PeCoffLoaderRelocateImage(&Te.Context), EFI_SUCCESS);
  std::vector<uint8_t> TeRebased = ReadFile(Dir + "/te-rebased");
  uint8_t *Loaded = Q.Base + kTeAdjust;
  EXPECT_EQ(std::vector<uint8_t>(Loaded, Loaded + TeRebased.size()), TeRebased);

  // Rebased for the address it then lies at, an in-place load finds nothing to change.
  std::memcpy(P.Base, Rebased.data(), Rebased.size());
  PE_COFF_BUFFER_SOURCE Source{P.Base, Rebased.size()};
  PE_COFF_IMAGE_CONTEXT InPlace{};
  InPlace.ReadImage = PeCoffLoaderBufferRead;
  InPlace.Handle = &Source;
  ASSERT_EQ(PeCoffLoaderGetImageInfo(&InPlace), EFI_SUCCESS);
  // Comes from the header the tool rebased, which shows that the tool updated ImageBase too.
  EXPECT_EQ(InPlace.ImageAddress, 0x30000000u);
}

TEST(PeCoffLoader, MachineTypeOfOtherBytesIsZero) {
  uint8_t Zero[512] = {};
  EXPECT_EQ(PeCoffLoaderGetMachineType(Zero), 0);
  std::vector<uint8_t> Pe = MakePe();
  Put<uint32_t>(Pe, 0x3C, 0);  // a DOS stub pointing at itself: no PE signature there
  EXPECT_EQ(PeCoffLoaderGetMachineType(Pe.data()), 0);
}

// Names the call that must fail; the calls before it must succeed.
enum class Step { Info, Load, Relocate };

// Break changes the finished file bytes, after any conversion to TE, so a TE case has to use TE
// file offsets. Status and LoadError are what the failing call must give; the unknown machine case
// expects 0 because that refusal leaves LoadError unset.
struct BadImage {
  const char *Name;
  bool Te;
  std::function<void(std::vector<uint8_t> &)> Break;
  Step FailsAt;
  EFI_STATUS Status;
  uint32_t LoadError;
};

// Field is the byte offset in the section header: 8 is VirtualSize, 12 the address, 16 the raw
// size and 20 the file pointer.
void SetSection(std::vector<uint8_t> &Pe, uint32_t Index, uint32_t Field, uint32_t Value) {
  Put<uint32_t>(Pe, SectionHeader(Index) + Field, Value);
}

TEST(PeCoffLoader, BrokenImagesFailWithTheirReasonAndStayInside) {
  // The data directories of a PE32+ optional header start at offset 112, 8 bytes each: Dir + 32 is
  // the security directory and Dir + 44 the size of the relocation directory.
  const uint32_t Dir = kOptional + 112;
  const BadImage Cases[] = {
      {"PE header past the file", false, [](auto &I) { Put<uint32_t>(I, 0x3C, 0x10000); }, Step::Info,
       EFI_UNSUPPORTED, PE_COFF_ERROR_READ},
      {"neither PE nor TE", false, [](auto &I) { Put<uint32_t>(I, kPeOffset, 0x4551); }, Step::Info,
       EFI_UNSUPPORTED, PE_COFF_ERROR_SIGNATURE},
      {"optional-header magic", false, [](auto &I) { Put<uint16_t>(I, kOptional, 0x10C); }, Step::Info,
       EFI_UNSUPPORTED, PE_COFF_ERROR_SIGNATURE},
      {"17 data directories", false, [](auto &I) { Put<uint32_t>(I, kOptional + 108, 17); }, Step::Info,
       EFI_UNSUPPORTED, PE_COFF_ERROR_HEADER},
      {"optional-header size", false, [](auto &I) { Put<uint16_t>(I, kPeOffset + 20, 232); }, Step::Info,
       EFI_UNSUPPORTED, PE_COFF_ERROR_HEADER},
      {"section table past SizeOfHeaders", false, [](auto &I) { Put<uint16_t>(I, kPeOffset + 6, 100); },
       Step::Info, EFI_UNSUPPORTED, PE_COFF_ERROR_HEADER},
      {"SizeOfHeaders not below SizeOfImage", false,
       [](auto &I) { Put<uint32_t>(I, kOptional + 60, 0x3000); }, Step::Info, EFI_UNSUPPORTED,
       PE_COFF_ERROR_HEADER},
      {"unknown machine", false, [](auto &I) { Put<uint16_t>(I, kPeOffset + 4, 0x1234); }, Step::Info,
       EFI_UNSUPPORTED, 0},
      {"section inside the headers", false, [](auto &I) { SetSection(I, 0, 12, 0x800); }, Step::Info,
       EFI_UNSUPPORTED, PE_COFF_ERROR_HEADER},
      {"raw data past the file", false, [](auto &I) { SetSection(I, 1, 20, 0x5000); }, Step::Info,
       EFI_UNSUPPORTED, PE_COFF_ERROR_READ},
      {"security directory past the file", false,
       [&](auto &I) {
         // The directory starts at 0x2F00 and would end at 0x3100.
         Put<uint32_t>(I, Dir + 32, 0x2F00);
         Put<uint32_t>(I, Dir + 36, 0x200);
       },
       Step::Info, EFI_UNSUPPORTED, PE_COFF_ERROR_READ},
      {"section larger than the image", false, [](auto &I) { SetSection(I, 0, 8, 0x3000); }, Step::Load,
       EFI_LOAD_ERROR, PE_COFF_ERROR_SECTION},
      {"VirtualSize 0, raw data past the image", false,
       [](auto &I) {
         // The longer file lets the info call find all the raw data, so the failure is left to the
         // load. There VirtualSize 0 makes the raw size of 0x2000 count, which does not fit. The
         // filler differs from the guard byte, so a stray copy would be seen.
         I.resize(0x4000, 0x5A);
         SetSection(I, 1, 8, 0);
         SetSection(I, 1, 16, 0x2000);
       },
       Step::Load, EFI_LOAD_ERROR, PE_COFF_ERROR_SECTION},
      {"relocation directory past the image", false, [&](auto &I) { Put<uint32_t>(I, Dir + 44, 0x2000); },
       Step::Relocate, EFI_LOAD_ERROR, PE_COFF_ERROR_RELOCATION},
      {"relocation block of size 0", false, [](auto &I) { Put<uint32_t>(I, kRelocRva + 4, 0); },
       Step::Relocate, EFI_LOAD_ERROR, PE_COFF_ERROR_RELOCATION},
      {"relocation block past the directory", false, [](auto &I) { Put<uint32_t>(I, kRelocRva + 4, 0x40); },
       Step::Relocate, EFI_LOAD_ERROR, PE_COFF_ERROR_RELOCATION},
      {"relocation page outside the image", false, [](auto &I) { Put<uint32_t>(I, kRelocRva, 0x8000); },
       Step::Relocate, EFI_LOAD_ERROR, PE_COFF_ERROR_RELOCATION},
      {"type 4 entry", false, [](auto &I) { Put<uint16_t>(I, kRelocRva + 8, 0x4010); }, Step::Relocate,
       EFI_UNSUPPORTED, PE_COFF_ERROR_RELOCATION},
      {"DIR64 fixup at the image's last byte", false,
       [](auto &I) {
         // Type 10 at offset 0xFFF puts the fixup at 0x2FFF: its first byte is inside the 0x3000
         // image and the other seven are not.
         Put<uint32_t>(I, kRelocRva, 0x2000);
         Put<uint16_t>(I, kRelocRva + 8, 0xAFFF);
       },
       Step::Relocate, EFI_LOAD_ERROR, PE_COFF_ERROR_RELOCATION},
      {"TE StrippedSize 40", true, [](auto &I) { Put<uint16_t>(I, 6, 40); }, Step::Info, EFI_UNSUPPORTED,
       PE_COFF_ERROR_HEADER},
      {"TE relocation directory without address", true, [](auto &I) { Put<uint32_t>(I, 24, 0); }, Step::Info,
       EFI_UNSUPPORTED, PE_COFF_ERROR_HEADER},
      {"TE DIR64 fixup at the image's last byte", true,
       [](auto &I) {
         // The table lies kTeAdjust lower in a TE file, but the page address written into it still
         // counts from the unstripped image.
         Put<uint32_t>(I, kRelocRva - kTeAdjust, 0x2000);
         Put<uint16_t>(I, kRelocRva - kTeAdjust + 8, 0xAFFF);
       },
       Step::Relocate, EFI_LOAD_ERROR, PE_COFF_ERROR_RELOCATION},
  };
  for (const BadImage &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<uint8_t> Pe = MakePe();
    std::vector<uint8_t> Image;
    if (Case.Te) {
      Image = MakeTe(Pe);
    } else {
      Image = Pe;
    }
    // Has to come before the Loader is built, which takes its own copy of the bytes.
    Case.Break(Image);
    Loader L(Image);
    EFI_STATUS Status = PeCoffLoaderGetImageInfo(&L.Context);
    // Nothing has been loaded after a failed info call, so there are no pages to check.
    if (Case.FailsAt == Step::Info) {
      EXPECT_EQ(Status, Case.Status);
      EXPECT_EQ(L.Context.LoadError, Case.LoadError);
      continue;
    }
    ASSERT_EQ(Status, EFI_SUCCESS);
    Pages P;
    // Shifting a TE image by what was stripped makes both kinds end at 0x3000, so one guard check
    // serves them all.
    uint64_t Offset = Case.Te ? kTeAdjust : 0;
    L.Context.ImageAddress = (uint64_t)(uintptr_t)P.Base + Offset;
    Status = PeCoffLoaderLoadImage(&L.Context);
    if (Case.FailsAt == Step::Load) {
      EXPECT_EQ(Status, Case.Status);
      EXPECT_EQ(L.Context.LoadError, Case.LoadError);
    } else {
      ASSERT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(PeCoffLoaderRelocateImage(&L.Context), Case.Status);
      EXPECT_EQ(L.Context.LoadError, Case.LoadError);
    }
    // Checked after a failed load as well as a failed relocation, since either may already have
    // written part of the image.
    EXPECT_TRUE(P.GuardIntactFrom(0x3000));
  }
}

TEST(PeCoffLoader, LoadChecksTheDestination) {
  Loader L(MakePe());
  ASSERT_EQ(PeCoffLoaderGetImageInfo(&L.Context), EFI_SUCCESS);
  Pages P;
  // Each case starts from a fresh copy of the good result, so neither the changed field nor
  // LoadError carries over. The copies still read through L.
  PE_COFF_IMAGE_CONTEXT Context = L.Context;
  Context.ImageAddress = 0;
  EXPECT_EQ(PeCoffLoaderLoadImage(&Context), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Context.LoadError, (uint32_t)PE_COFF_ERROR_ADDRESS);
  Context = L.Context;
  // 0x200 past a page start is no multiple of the section alignment.
  Context.ImageAddress = (uint64_t)(uintptr_t)P.Base + 0x200;
  EXPECT_EQ(PeCoffLoaderLoadImage(&Context), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Context.LoadError, (uint32_t)PE_COFF_ERROR_ALIGNMENT);
  Context = L.Context;
  Context.ImageAddress = (uint64_t)(uintptr_t)P.Base;
  // Less than the 0x3000 bytes that the load measures for itself.
  Context.ImageSize = 0x2000;
  EXPECT_EQ(PeCoffLoaderLoadImage(&Context), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Context.LoadError, (uint32_t)PE_COFF_ERROR_SIZE);

  // A stripped image loads only at its link address, and never as a runtime driver.
  std::vector<uint8_t> Stripped = MakePe();
  // Characteristics is at offset 22 from the PE signature; bit 0 of the new value says that the
  // relocations were stripped.
  Put<uint16_t>(Stripped, kPeOffset + 22, 0x0023);
  Loader S(Stripped);
  ASSERT_EQ(PeCoffLoaderGetImageInfo(&S.Context), EFI_SUCCESS);
  EXPECT_TRUE(S.Context.RelocsStripped);
  // Any address but the link address will do, and the mapping is not expected at kImageBase.
  S.Context.ImageAddress = (uint64_t)(uintptr_t)P.Base;
  EXPECT_EQ(PeCoffLoaderLoadImage(&S.Context), EFI_INVALID_PARAMETER);
  EXPECT_EQ(S.Context.LoadError, (uint32_t)PE_COFF_ERROR_ADDRESS);
  // The guard is whole from the first byte, so each refused load stopped before it copied even the
  // headers.
  EXPECT_TRUE(P.GuardIntactFrom(0));
}

// An "HII" resource: root directory with one named entry, two directory levels below it
// (type, language) and the data entry, all inside the code section.
std::vector<uint8_t> WithHiiResource(
    const std::function<void(std::vector<uint8_t> &, uint32_t)> &Damage = {}) {
  std::vector<uint8_t> Image = MakePe();
  constexpr uint32_t Root = 0x1100;
  // Directory 2 is the resource directory, at 8 bytes per directory.
  Put<uint32_t>(Image, kOptional + 112 + 2 * 8, Root);
  // Just enough for the name at the end: 0x60 plus 2 bytes of length and 3 characters of 2 bytes
  // is 0x68.
  Put<uint32_t>(Image, kOptional + 112 + 2 * 8 + 4, 0x68);
  Put<uint16_t>(Image, Root + 12, 1);                              // one named entry
  Put<uint32_t>(Image, Root + 16, 0x80000000u | 0x60);             // its name
  Put<uint32_t>(Image, Root + 20, 0x80000000u | 0x18);             // a directory
  // Skips the 16-byte header of the directory at 0x18 and the first field of its first entry.
  Put<uint32_t>(Image, Root + 0x18 + 16 + 4, 0x80000000u | 0x30);  // and another
  Put<uint32_t>(Image, Root + 0x30 + 16 + 4, 0x50);                // then the data entry
  // An RVA into the image, whereas the offsets above count from Root.
  Put<uint32_t>(Image, Root + 0x50, 0x1200);
  Put<uint32_t>(Image, Root + 0x54, 0x20);
  Put<uint16_t>(Image, Root + 0x60, 3);
  Put<uint16_t>(Image, Root + 0x62, 'H');
  Put<uint16_t>(Image, Root + 0x64, 'I');
  Put<uint16_t>(Image, Root + 0x66, 'I');
  // Applied last, so a case can overwrite any field set above.
  if (Damage) Damage(Image, Root);
  return Image;
}

TEST(PeCoffLoader, HiiResourceIsFoundAndItsDirectoryBounded) {
  // Found tells a search that succeeds without a match from one that finds the data, as both
  // return EFI_SUCCESS.
  struct Case {
    const char *Name;
    std::function<void(std::vector<uint8_t> &, uint32_t)> Damage;
    EFI_STATUS Status;
    bool Found;
  };
  // The limits are the directory size 0x68 and the image size 0x3000. A name of length 4 would end
  // at 0x6A, a length field at 0x67 would end at 0x69, a directory at 0x60 needs 24 bytes up to
  // 0x78, and 0x20 bytes of data at 0x2FF0 end at 0x3010.
  const Case Cases[] = {
      {"found", {}, EFI_SUCCESS, true},
      {"another name", [](auto &I, uint32_t R) { Put<uint16_t>(I, R + 0x66, 'J'); }, EFI_SUCCESS, false},
      {"a shorter name", [](auto &I, uint32_t R) { Put<uint16_t>(I, R + 0x60, 2); }, EFI_SUCCESS, false},
      {"a name running past the directory", [](auto &I, uint32_t R) { Put<uint16_t>(I, R + 0x60, 4); },
       EFI_UNSUPPORTED, false},
      {"no directory", [](auto &I, uint32_t) { Put<uint32_t>(I, kOptional + 112 + 2 * 8 + 4, 0); },
       EFI_SUCCESS, false},
      {"name past the directory", [](auto &I, uint32_t R) { Put<uint32_t>(I, R + 16, 0x80000000u | 0x67); },
       EFI_UNSUPPORTED, false},
      {"directory past its size", [](auto &I, uint32_t R) { Put<uint32_t>(I, R + 20, 0x80000000u | 0x60); },
       EFI_UNSUPPORTED, false},
      {"a directory that names itself",
       [](auto &I, uint32_t R) { Put<uint32_t>(I, R + 0x18 + 20, 0x80000000u | 0x18); }, EFI_UNSUPPORTED,
       false},
      {"data outside the image", [](auto &I, uint32_t R) { Put<uint32_t>(I, R + 0x50, 0x2FF0); },
       EFI_UNSUPPORTED, false},
      {"more entries than the directory holds",
       [](auto &I, uint32_t R) {
         // Spoils the match so that the search goes on to the later entries. Entry 11 would start
         // at 16 + 11 * 8 = 0x68, the end of the directory.
         Put<uint16_t>(I, R + 0x66, 'J');
         Put<uint16_t>(I, R + 12, 20);
       },
       EFI_UNSUPPORTED, false},
  };
  for (const Case &C : Cases) {
    Loader L(WithHiiResource(C.Damage));
    // The info call accepts even the damaged directories; it is the load that looks inside them.
    ASSERT_EQ(PeCoffLoaderGetImageInfo(&L.Context), EFI_SUCCESS) << C.Name;
    Pages P;
    L.Context.ImageAddress = (uint64_t)(uintptr_t)P.Base;
    EXPECT_EQ(PeCoffLoaderLoadImage(&L.Context), C.Status) << C.Name;
    if (C.Status != EFI_SUCCESS) EXPECT_EQ(L.Context.LoadError, (UINT32)PE_COFF_ERROR_HEADER) << C.Name;
    // Must be 0 after a failure too, which the loader ensures by clearing it before the search.
    EXPECT_EQ(L.Context.HiiResourceData, C.Found ? (uint64_t)(uintptr_t)P.Base + 0x1200 : 0u) << C.Name;
    EXPECT_TRUE(P.GuardIntactFrom(0x3000)) << C.Name;
  }
}

}  // namespace
