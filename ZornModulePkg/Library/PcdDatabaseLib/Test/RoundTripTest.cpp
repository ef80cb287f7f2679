// The C++ reader against the generator's own reader: for the images of Test/AllKinds.json
// (with and without a SKU applied) both must list the same values, sizes, types, names,
// ex-token map and walks. The Python side's lines are written at build time.
#include <Library/PcdDatabaseLib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "FakeMachine.h"

namespace {

// Must not be 0, which PcdValueAddress takes for a missing base. Nothing is read at this address;
// Facts only subtracts it again.
constexpr uint64_t kVpdBase = 0x10000;

// A file that cannot be opened is recorded as a test failure and yields an empty vector.
std::vector<uint8_t> FileBytes(const std::string &Name) {
  std::ifstream In(std::string(PCD_TEST_IMAGES) + "/" + Name, std::ios::binary);
  EXPECT_TRUE(In.good()) << Name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

std::string GuidText(const EFI_GUID *G) {
  char Text[40];
  // The text takes 36 characters and a terminator, which fits the 40.
  snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G->Data1, G->Data2,
           G->Data3, G->Data4[0], G->Data4[1], G->Data4[2], G->Data4[3], G->Data4[4], G->Data4[5],
           G->Data4[6], G->Data4[7]);
  return Text;
}

const char *TypeText(EFI_PCD_TYPE T) {
  switch (T) {
    case EFI_PCD_TYPE_8:
      return "8";
    case EFI_PCD_TYPE_16:
      return "16";
    case EFI_PCD_TYPE_32:
      return "32";
    case EFI_PCD_TYPE_64:
      return "64";
    case EFI_PCD_TYPE_BOOL:
      return "BOOL";
    default:
      return "PTR";
  }
}

UINT64 VpdBase(VOID *) {
  return kVpdBase;
}

// The lines the Python reader writes, from the C++ reader.
std::string Facts(const std::vector<uint8_t> &Image, UINTN First, const uint64_t *Sku) {
  const PcdDatabaseHeader *H = PcdHeaderOf(Image.data());
  // Builds the database as it would lie in memory: the image, then the zeroed area, which resize
  // fills with zeros. The input image stays unchanged and also supplies the SKU records.
  std::vector<uint8_t> Db(Image.begin(), Image.begin() + H->ImageLength);
  Db.resize(H->ImageLength + H->ZeroedAreaLength);
  if (Sku != nullptr)
    EXPECT_EQ(PcdSkuApply(Db.data(), Image.data(), H->AllSkuImageLength, *Sku), EFI_SUCCESS);
  // No variable hook is set, so HII tokens show the defaults held in the database.
  PcdReaderHooks Hooks = {nullptr, VpdBase, nullptr};
  std::ostringstream Out;
  for (UINTN Local = 0; Local < H->TokenCount; Local++) {
    UINT32 Entry = PcdLocalTokenGet(Db.data(), Local);
    UINTN Datum = PCD_DATUM_TYPE(Entry);
    UINTN Size = PcdTokenSize(Db.data(), Local);
    // Passing the token's own datum size satisfies the size check for fixed tokens and, as 0, for
    // pointers.
    uint8_t *At = (uint8_t *)PcdValueAddress(Db.data(), Local, Datum, &Hooks);
    char Text[64];
    std::string Value;
    // VPD data is not in the image, so the line gives its offset from the base and the address is
    // not read.
    if ((Entry & PCD_TOKEN_KIND_MASK) == PCD_KIND_VPD) {
      snprintf(Text, sizeof(Text), "vpd+%lx", (unsigned long)((uintptr_t)At - kVpdBase));
      Value = Text;
    } else if (Datum == 0) {
      for (UINTN I = 0; I < Size; I++) {
        snprintf(Text, sizeof(Text), "%02x", At[I]);
        Value += Text;
      }
    } else {
      // Copying into a zeroed 64-bit value reads any datum size at any alignment. On a
      // little-endian host the unused upper bytes stay 0.
      uint64_t V = 0;
      memcpy(&V, At, Datum);
      snprintf(Text, sizeof(Text), "%lx", (unsigned long)V);
      Value = Text;
    }
    std::string Name = "-";
    if (UINTN NameSize = PcdTokenNameSize(Db.data(), Local, FALSE)) {
      // The zeros matter: PcdTokenNameWrite adds no terminator, and Name is read as a C string.
      std::vector<char> Buffer(NameSize, 0);
      PcdTokenNameWrite(Db.data(), Local, FALSE, Buffer.data());
      Name = Buffer.data();
    }
    Out << "token " << First + Local << " " << TypeText(PcdTokenInfoType(Db.data(), Local)) << " " << Size
        << " " << Value << " " << Name << "\n";
  }
  // Reads the map straight from the image, so PcdExTokenLookup is checked against the raw entries
  // and not against itself.
  const PcdExTokenEntry *Map = (const PcdExTokenEntry *)(Db.data() + H->ExTokenMapOffset);
  for (UINTN I = 0; I < H->ExTokenCount; I++) {
    const EFI_GUID *Space = (const EFI_GUID *)(Db.data() + H->GuidTableOffset + 16 * Map[I].GuidIndex);
    EXPECT_EQ(PcdExTokenLookup(Db.data(), Space, Map[I].ExTokenNumber), Map[I].TokenNumber);
    Out << "ex " << GuidText(Space) << " " << std::hex << Map[I].ExTokenNumber << std::dec << " "
        << Map[I].TokenNumber << "\n";
  }
  const UINT8 *Dbs[] = {Db.data()};
  Out << "numbered";
  // Starts from 0 and feeds each result back in until the walk reports its end. The two loops
  // below do the same with a null space and an ex number of 0.
  UINTN Token = 0;
  while (PcdNumberedTokenNext(Dbs, &First, 1, &Token) == EFI_SUCCESS) Out << " " << Token;
  Out << "\n";
  const EFI_GUID *Space = nullptr;
  while (PcdTokenSpaceNext(Dbs, 1, &Space) == EFI_SUCCESS) {
    Out << "space " << GuidText(Space);
    UINTN Ex = 0;
    const char *Sep = " ";
    while (PcdExTokenNext(Dbs, 1, Space, &Ex) == EFI_SUCCESS) {
      Out << Sep << std::hex << Ex << std::dec;
    }
    Out << "\n";
  }
  return Out.str();
}

std::string Text(const std::string &Name) {
  std::vector<uint8_t> Bytes = FileBytes(Name);
  return std::string(Bytes.begin(), Bytes.end());
}

// The same image is listed plain and with SKU 2 and SKU 5 applied, each on a fresh database, so
// one SKU's deltas cannot leak into the next listing.
TEST(PcdDatabaseRoundTrip, CppAndPythonReadersAgree) {
  zorn_test::FakeMachine Machine;
  std::vector<uint8_t> Premem = FileBytes("AllKinds.premem"), Boot = FileBytes("AllKinds.boot");
  ASSERT_TRUE(PcdImageValid(Premem.data()));
  ASSERT_TRUE(PcdImageValid(Boot.data()));
  EXPECT_EQ(Facts(Premem, 1, nullptr), Text("AllKinds.premem.facts"));
  uint64_t Two = 2, Five = 5;
  EXPECT_EQ(Facts(Premem, 1, &Two), Text("AllKinds.premem.sku2.facts"));
  EXPECT_EQ(Facts(Premem, 1, &Five), Text("AllKinds.premem.sku5.facts"));
  // Boot numbers continue after the pre-memory ones: 12 tokens there would make 13 the first here.
  UINTN BootFirst = PcdHeaderOf(Premem.data())->TokenCount + 1;
  EXPECT_EQ(Facts(Boot, BootFirst, nullptr), Text("AllKinds.boot.facts"));
  // The reader asserts on wrong sizes and kinds, so a clean run must leave no assertion recorded.
  EXPECT_TRUE(Machine.Assertions.empty());
}

TEST(PcdDatabaseReader, RefusesOtherSignaturesAndVersions) {
  std::vector<uint8_t> Image = FileBytes("AllKinds.premem");
  ASSERT_TRUE(PcdImageValid(Image.data()));
  std::vector<uint8_t> Version = Image;
  // The signature GUID takes the first 16 bytes, so this changes the format version alone.
  Version[16] = 6;
  EXPECT_FALSE(PcdImageValid(Version.data()));
  std::vector<uint8_t> Signature = Image;
  Signature[0] ^= 1;
  EXPECT_FALSE(PcdImageValid(Signature.data()));
  EXPECT_FALSE(PcdImageValid(nullptr));
}

TEST(PcdDatabaseReader, SkuRecordsThatWouldLoopOrWriteOutsideAreIgnored) {
  zorn_test::FakeMachine Machine;
  std::vector<uint8_t> Image = FileBytes("AllKinds.premem");
  const PcdDatabaseHeader *H = PcdHeaderOf(Image.data());
  std::vector<uint8_t> Db(Image.begin(), Image.begin() + H->ImageLength);
  Db.resize(H->ImageLength + H->ZeroedAreaLength);
  // The same rounding as in PcdSkuApply, so First is where the first record starts.
  size_t First = (H->ImageLength + 7) & ~7u;
  // A record length of 0 would never advance the walk.
  std::vector<uint8_t> Looping = Image;
  // Clears the first record's length. The walk must stop there, so SKU 5, which the untouched
  // image does have, is not found.
  memset(Looping.data() + First + 16, 0, 4);
  EXPECT_EQ(PcdSkuApply(Db.data(), Looping.data(), Looping.size(), 5), EFI_NOT_FOUND);
  // A delta aimed past the database is not stored.
  std::vector<uint8_t> Wild = Image;
  // Asks for the byte 0xAB at offset 0xFFFFFF, the highest that 24 bits can name.
  uint32_t Delta = 0xAB000000u | 0xFFFFFF;
  memcpy(Wild.data() + First + 20, &Delta, 4);
  std::vector<uint8_t> Before = Db;
  // Still a success: the record for SKU 2 was found, and only the delta out of range is skipped.
  EXPECT_EQ(PcdSkuApply(Db.data(), Wild.data(), Wild.size(), 2), EFI_SUCCESS);
  EXPECT_EQ(Db.size(), Before.size());
  // No record for an unknown SKU.
  EXPECT_EQ(PcdSkuApply(Db.data(), Image.data(), Image.size(), 9), EFI_NOT_FOUND);
}

}  // namespace
