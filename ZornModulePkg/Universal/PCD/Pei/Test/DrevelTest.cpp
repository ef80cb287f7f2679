// Drevel on the host: the core started over a host buffer, a volume holding Drevel's file
// with a generated image (Test/AllKinds.json), and every member called through its PPI.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <Library/PeiHobLib.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/ReadOnlyVariable2.h>
#include "CoreFixture.h"
#include "Drevel.h"

namespace {

// Checks Drevel against values fixed in the generated image, so a change to that image's tokens
// must be matched by the numbers here. The fixture gives each test a fresh core and database and
// locates three PPIs, through which the tests read, set and describe tokens. The fake variable and
// the callback log are globals, because plain function pointers carry no fixture with them; the
// constructor hides the one and empties the other. Results are judged by return values, by the
// HOBs present afterwards, and by the assertions and debug text the core recorded.
constexpr EFI_GUID kTestSpace = {
    0x5E2C1B6A, 0x0D3F, 0x4E55, {0x9A, 0x71, 0x3C, 0x8F, 0x0E, 0x6D, 0x2B, 0x11}};
constexpr EFI_GUID kVendor = {0x7A9D3E20, 0x64B1, 0x4C8E, {0x8F, 0x25, 0x1B, 0x0C, 0x6A, 0x4D, 0x9E, 0x37}};
// Names the HOB the default-store callback publishes; the store inside that HOB begins with the
// same GUID.
constexpr EFI_GUID kStoreGuid = {
    0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};

// The stream iterators take raw bytes without skipping whitespace, and a file that cannot be
// opened gives an empty vector.
std::vector<uint8_t> ImageFile(const char *Name) {
  std::ifstream In(std::string(DREVEL_TEST_IMAGES) + "/" + Name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

// The variable "Setup" of the test vendor, served by a read-only variable PPI.
std::vector<uint8_t> gSetup;
bool gSetupPresent = false;
// Follows the size protocol of the variable service: a buffer that is too small gets the needed
// size back and no bytes, and a good read reports the actual size. Clearing gSetupPresent makes
// the variable vanish while gSetup keeps its bytes.
EFI_STATUS EFIAPI GetVariable(CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *, CONST CHAR16 *Name,
                              CONST EFI_GUID *Guid, UINT32 *, UINTN *Size, VOID *Data) {
  if (!gSetupPresent || std::u16string(Name) != u"Setup" || memcmp(Guid, &kVendor, 16) != 0)
    return EFI_NOT_FOUND;
  if (*Size < gSetup.size()) {
    *Size = gSetup.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(Data, gSetup.data(), gSetup.size());
  *Size = gSetup.size();
  return EFI_SUCCESS;
}
EFI_PEI_READ_ONLY_VARIABLE2_PPI gVariables = {GetVariable, nullptr};
EFI_PEI_PPI_DESCRIPTOR gVariablesDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiReadOnlyVariable2PpiGuid,
    &gVariables};

// The data bytes are copied, since the callback's pointer need not outlive the call. The GUID is
// kept as an address, so a test can check that the caller's own pointer was handed on.
struct Call {
  const EFI_GUID *Guid;
  UINTN Token;
  std::vector<uint8_t> Data;
};
std::vector<Call> gCalls;
VOID EFIAPI Record(CONST EFI_GUID *Guid, UINTN Token, VOID *Data, UINTN Size) {
  gCalls.push_back({Guid, Token, std::vector<uint8_t>((uint8_t *)Data, (uint8_t *)Data + Size)});
}
// Behaves like Record but is a different function, so cancelling Record must leave these
// registrations alone.
VOID EFIAPI RecordToo(CONST EFI_GUID *Guid, UINTN Token, VOID *Data, UINTN Size) {
  Record(Guid, Token, Data, Size);
}

class Drevel : public ::testing::Test {
 protected:
  Drevel() : Core(0x40000), Volume({pei_test::RawSection(EFI_SECTION_RAW, ImageFile("AllKinds.premem"))}) {
    // The volume's first file becomes Drevel's own.
    auto *File = reinterpret_cast<EFI_FFS_FILE_HEADER *>(Volume.Data + 0x48);
    // The new name changes bytes covered by the header checksum, which therefore has to be worked
    // out again below.
    File->Name = gDrevelFileGuid;
    File->IntegrityCheck.Checksum.Header = 0;
    uint8_t Sum = 0;
    // Sums the 24 header bytes except 17, the checksum of the file's data, and 23, the file state,
    // which the header checksum leaves out. The old header checksum was zeroed above so that it
    // adds nothing.
    for (size_t B = 0; B < 24; B++) {
      if (B != 17 && B != 23) Sum += ((uint8_t *)File)[B];
    }
    // The header must sum to 0 in 8 bits: a Sum of 0x30 gives 0xD0, and a Sum of 0 gives 0x100,
    // which the cast cuts to 0.
    File->IntegrityCheck.Checksum.Header = (uint8_t)(0x100 - Sum);
    gCalls.clear();
    gSetupPresent = false;
    Core.HandOff.BootFirmwareVolumeBase = Volume.Data;
    Core.Start(&gVariablesDescriptor);
    EFI_PEI_FILE_HANDLE Handle = nullptr;
    // A constructor cannot use the ASSERT_ macros, which return from the function, so a failure
    // here is recorded and setup goes on.
    EXPECT_EQ(Core.Table().FfsFindFileByName(&gDrevelFileGuid, Volume.Data, &Handle), EFI_SUCCESS);
    EXPECT_EQ(DrevelEntry(Handle, Core.Services()), EFI_SUCCESS);
    EXPECT_EQ(Core.Table().LocatePpi(Core.Services(), &gPcdPpiGuid, 0, nullptr, (VOID **)&Pcd), EFI_SUCCESS);
    EXPECT_EQ(Core.Table().LocatePpi(Core.Services(), &gEfiPeiPcdPpiGuid, 0, nullptr, (VOID **)&Pi),
              EFI_SUCCESS);
    EXPECT_EQ(Core.Table().LocatePpi(Core.Services(), &gGetPcdInfoPpiGuid, 0, nullptr, (VOID **)&Info),
              EFI_SUCCESS);
  }
  // The type is tested before the name is compared, because other kinds of HOB have no GUID at
  // that place. The pointers lead into the live list and keep its order.
  std::vector<EFI_HOB_GUID_TYPE *> GuidHobs(const EFI_GUID &Name) {
    std::vector<EFI_HOB_GUID_TYPE *> Out;
    for (auto *Hob : Core.Hobs()) {
      auto *G = reinterpret_cast<EFI_HOB_GUID_TYPE *>(Hob);
      if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION && memcmp(&G->Name, &Name, 16) == 0) Out.push_back(G);
    }
    return Out;
  }
  // Installing the signal PPI is what makes the core run Drevel's end-of-phase notification. The
  // descriptor is static because the core keeps the pointer it is given. A failed ASSERT_EQ leaves
  // this helper only, not the test that called it.
  void EndOfPhase() {
    static EFI_PEI_PPI_DESCRIPTOR End = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                         &gEfiEndOfPeiSignalPpiGuid, nullptr};
    ASSERT_EQ(Core.Table().InstallPpi(Core.Services(), &End), EFI_SUCCESS);
  }

  pei_test::CoreFixture Core;
  pei_test::MemoryVolume Volume;
  PcdPpi *Pcd = nullptr;
  EFI_PEI_PCD_PPI *Pi = nullptr;
  GetPcdInfoPpi *Info = nullptr;
};

TEST_F(Drevel, EntryCopiesTheDatabaseAndServesEveryGetter) {
  auto Db = GuidHobs(gPcdDataBaseHobGuid);
  ASSERT_EQ(Db.size(), 1u);
  auto *H = reinterpret_cast<PcdDatabaseHeader *>(Db[0] + 1);
  // HOB lengths are rounded up to a multiple of 8: 125 bytes become 132 and, with the low three
  // bits cleared, 128.
  EXPECT_EQ(Db[0]->Header.HobLength,
            (sizeof(EFI_HOB_GUID_TYPE) + H->ImageLength + H->ZeroedAreaLength + 7) & ~7u);
  auto Callbacks = GuidHobs(gDrevelFileGuid);
  ASSERT_EQ(Callbacks.size(), 1u);
  // Eight callback slots of 8 bytes each make 64 bytes for a token.
  EXPECT_GE(Callbacks[0]->Header.HobLength, sizeof(EFI_HOB_GUID_TYPE) + 64u * H->TokenCount);
  EXPECT_EQ(Pcd->Get8(1), 0x12);
  EXPECT_TRUE(Pcd->GetBool(2));
  EXPECT_EQ(Pcd->Get16(3), 0x3456);
  EXPECT_EQ(Pcd->Get32(4), 0u);
  EXPECT_EQ(Pcd->Get64(5), 0x1122334455667788ull);
  EXPECT_EQ(Pcd->GetSize(6), 3u);
  EXPECT_EQ(memcmp(Pcd->GetPtr(6), "\xa1\xa2\xa3", 3), 0);
  EXPECT_STREQ((const char *)Pcd->GetPtr(7), "abc");
  EXPECT_EQ(Pcd->Get8ByGuid(&kTestSpace, 7), 9);
  EXPECT_EQ(Pi->Get16(&kTestSpace, 8), 0xBEEF);
  EXPECT_EQ(Pi->GetSize(&kTestSpace, 8), 2u);
  // The value lives in the HOB: a set is seen by the next get.
  EXPECT_EQ(Pcd->Set32(4, 0xCAFEF00D), EFI_SUCCESS);
  EXPECT_EQ(Pcd->Get32(4), 0xCAFEF00Du);
  EXPECT_EQ(Pcd->SetBool(2, FALSE), EFI_SUCCESS);
  EXPECT_FALSE(Pcd->GetBool(2));
  // Token 8 of the test space is also local token 15, so a set by GUID must show in a get by
  // number.
  EXPECT_EQ(Pi->Set16(&kTestSpace, 8, 0x1234), EFI_SUCCESS);
  EXPECT_EQ(Pcd->Get16(15), 0x1234);
  // Four letters and the terminating zero; the stored size has to follow the set.
  UINTN Size = 5;
  EXPECT_EQ(Pcd->SetPtr(7, &Size, (VOID *)"wxyz"), EFI_SUCCESS);
  EXPECT_EQ(Pcd->GetSize(7), 5u);
  EXPECT_STREQ((const char *)Pcd->GetPtr(7), "wxyz");
  EXPECT_TRUE(Core.Machine.Assertions.empty());
}

TEST_F(Drevel, AbsentTokensAreRefusedWithoutReadingTheTables) {
  EXPECT_EQ(Pcd->Get32(0), 0u);
  EXPECT_EQ(Pcd->GetPtr(0), nullptr);
  EXPECT_EQ(Pcd->GetSize(0), 0u);
  EXPECT_EQ(Pcd->Get8ByGuid(&kTestSpace, 99), 0);
  EXPECT_EQ(Pi->GetSize(&kVendor, 7), 0u);
  EXPECT_EQ(Pcd->Set8(0, 1), EFI_NOT_FOUND);
  EXPECT_EQ(Pi->Set8(&kTestSpace, 99, 1), EFI_NOT_FOUND);
  // Token 0 passes the count assertion in SetWorker, so nothing may have been recorded so far.
  // Number 99 comes only after this check, as a number past the token count may assert.
  EXPECT_TRUE(Core.Machine.Assertions.empty());
  EXPECT_EQ(Pcd->Get32(99), 0u);
  EXPECT_EQ(Pcd->Set32(99, 1), EFI_NOT_FOUND);
  EXPECT_EQ(Pcd->CallbackOnSet(nullptr, 99, Record), EFI_NOT_FOUND);
  EXPECT_EQ(Pcd->CancelCallback(nullptr, 99, Record), EFI_NOT_FOUND);
  EXPECT_EQ(Pcd->CallbackOnSet(&kTestSpace, 99, Record), EFI_NOT_FOUND);
  // A size that does not match the token's is a refused read, not a wider one.
  EXPECT_EQ(Pcd->Get64(1), 0u);
  EXPECT_TRUE(Core.Asserted("Size == Datum"));
}

TEST_F(Drevel, CallbacksRunBeforeTheStoreInSlotOrder) {
  // The same function twice fills two slots; six more fill all eight.
  EXPECT_EQ(Pcd->CallbackOnSet(nullptr, 4, Record), EFI_SUCCESS);
  EXPECT_EQ(Pcd->CallbackOnSet(nullptr, 4, Record), EFI_SUCCESS);
  for (int I = 0; I < 6; I++) EXPECT_EQ(Pcd->CallbackOnSet(nullptr, 4, RecordToo), EFI_SUCCESS);
  EXPECT_EQ(Pcd->CallbackOnSet(nullptr, 4, Record), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Pcd->Set32(4, 7), EFI_SUCCESS);
  ASSERT_EQ(gCalls.size(), 8u);
  EXPECT_EQ(gCalls[0].Guid, nullptr);
  EXPECT_EQ(gCalls[0].Token, 4u);
  // The 32-bit value 7 arrives as its four little-endian bytes.
  EXPECT_EQ(gCalls[0].Data, (std::vector<uint8_t>{7, 0, 0, 0}));
  // One cancel frees one slot. Record held two, so the third attempt finds none, and the next set
  // reaches 8 - 2 = 6 callbacks.
  EXPECT_EQ(Pcd->CancelCallback(nullptr, 4, Record), EFI_SUCCESS);
  EXPECT_EQ(Pcd->CancelCallback(nullptr, 4, Record), EFI_SUCCESS);
  EXPECT_EQ(Pcd->CancelCallback(nullptr, 4, Record), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Pcd->CallbackOnSet(nullptr, 4, nullptr), EFI_INVALID_PARAMETER);
  gCalls.clear();
  EXPECT_EQ(Pcd->Set32(4, 8), EFI_SUCCESS);
  EXPECT_EQ(gCalls.size(), 6u);
}

TEST_F(Drevel, SizeChecksAndTheirCallbacks) {
  EXPECT_EQ(Pcd->CallbackOnSet(nullptr, 6, Record), EFI_SUCCESS);
  UINTN Size = 9;
  uint8_t Nine[9] = {};
  // Token 6 holds 3 bytes and can take up to 8, so 9 is one too many.
  EXPECT_EQ(Pcd->SetPtr(6, &Size, Nine), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Size, 8u) << "the size comes back lowered to MaxSize";
  EXPECT_TRUE(gCalls.empty()) << "a number-only token's callbacks run after the size check";
  EXPECT_EQ(Pcd->GetSize(6), 3u);
  // By GUID the callbacks run first, even when the size check then fails.
  EXPECT_EQ(Pcd->CallbackOnSet(&kTestSpace, 8, Record), EFI_SUCCESS);
  // The token is 2 bytes wide and this set brings 4.
  EXPECT_EQ(Pi->Set32(&kTestSpace, 8, 1), EFI_INVALID_PARAMETER);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].Guid, &kTestSpace);
  EXPECT_EQ(gCalls[0].Token, 8u);
  // The refused set has left the stored value as it was.
  EXPECT_EQ(Pcd->Get16(15), 0xBEEF);
  // Variables and the VPD area cannot be written here.
  EXPECT_EQ(Pcd->Set32(9, 1), EFI_INVALID_PARAMETER);
  // Token 9 is 4 bytes wide and passes the size check, so the refusal comes from the HII case of
  // SetWorker, which asserts.
  EXPECT_TRUE(Core.Asserted("FALSE"));
}

TEST_F(Drevel, HiiTokensReadTheirVariableAndCacheTheBytes) {
  // Without the variable, the token gives its default from the image.
  EXPECT_EQ(Pcd->Get32(9), 7u);
  gSetupPresent = true;
  gSetup = {0, 0, 1, 2, 3};  // too short for offset 2 + 4 bytes
  EXPECT_EQ(Pcd->Get32(9), 7u);
  // Bytes 2 to 5 read as little-endian 0x11223344; bytes 6 to 9 are the UTF-16 text QR that token
  // 10 reads below.
  gSetup = {0, 0, 0x44, 0x33, 0x22, 0x11, 'Q', 0, 'R', 0};
  EXPECT_EQ(Pcd->Get32(9), 0x11223344u);
  gSetupPresent = false;
  EXPECT_EQ(Pcd->Get32(9), 0x11223344u) << "the default place keeps the last value read";
  gSetupPresent = true;
  EXPECT_EQ(memcmp(Pcd->GetPtr(10), u"QR", 4), 0);
  // A token kept in a variable takes no callback, and the status differs from the EFI_NOT_FOUND of
  // an absent token.
  EXPECT_EQ(Pcd->CallbackOnSet(nullptr, 9, Record), EFI_INVALID_PARAMETER);
}

TEST_F(Drevel, VpdTokensNeedTheirBase) {
  // Bytes 4 and 5 form the little-endian value 0x4321 that token 8 should find.
  uint8_t Area[16] = {0, 0, 0, 0, 0x21, 0x43};
  EXPECT_EQ(Pcd->Get16(8), 0);
  EXPECT_TRUE(Core.Asserted("Base != 0"));
  // The token stores the address of Area and not its contents, so Area has to stay alive until the
  // read below.
  EXPECT_EQ(Pi->Set64(&gEfiZornModulePkgTokenSpaceGuid, PCD_VPD_BASE_TOKEN, (UINT64)(UINTN)Area),
            EFI_SUCCESS);
  EXPECT_EQ(Pcd->Get16(8), 0x4321);
}

TEST_F(Drevel, WalksAndInformation) {
  UINTN Token = 0;
  std::vector<UINTN> Numbers;
  while (Pcd->GetNextToken(nullptr, &Token) == EFI_SUCCESS) Numbers.push_back(Token);
  // The walk starts from 0 and puts 0 back at its end, so the same variable could start another
  // round.
  EXPECT_EQ(Numbers, (std::vector<UINTN>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(Token, 0u);
  Token = 11;
  EXPECT_EQ(Pcd->GetNextToken(nullptr, &Token), EFI_NOT_FOUND);
  EXPECT_EQ(Token, 11u) << "an ex token is no start of the number walk";
  // A walk by GUID yields the numbers used within that space, here 7 and 8, and not the local
  // ones.
  Token = 0;
  ASSERT_EQ(Pcd->GetNextToken(&kTestSpace, &Token), EFI_SUCCESS);
  EXPECT_EQ(Token, 7u);
  ASSERT_EQ(Pcd->GetNextToken(&kTestSpace, &Token), EFI_SUCCESS);
  EXPECT_EQ(Token, 8u);
  EXPECT_EQ(Pcd->GetNextToken(&kTestSpace, &Token), EFI_NOT_FOUND);
  EXPECT_EQ(Token, 0u);
  EXPECT_EQ(Pcd->GetNextToken(&kVendor, &Token), EFI_NOT_FOUND);
  // The walk over spaces starts from null and ends by setting null again.
  const EFI_GUID *Space = nullptr;
  ASSERT_EQ(Pcd->GetNextTokenSpace(&Space), EFI_SUCCESS);
  EXPECT_EQ(memcmp(Space, &kTestSpace, 16), 0);
  ASSERT_EQ(Pcd->GetNextTokenSpace(&Space), EFI_SUCCESS);
  EXPECT_EQ(memcmp(Space, &gEfiZornModulePkgTokenSpaceGuid, 16), 0);
  EXPECT_EQ(Pcd->GetNextTokenSpace(&Space), EFI_NOT_FOUND);
  EXPECT_EQ(Space, nullptr);

  EFI_PCD_INFO I{};
  ASSERT_EQ(Info->GetInfo(2, &I), EFI_SUCCESS);
  EXPECT_EQ(I.PcdType, EFI_PCD_TYPE_BOOL);
  EXPECT_STREQ(I.PcdName, "gTestSpace.Flag");
  // Tokens 1 and 2 are both one byte wide, so their size alone could not tell a number from a
  // BOOLEAN.
  ASSERT_EQ(Info->GetInfo(1, &I), EFI_SUCCESS);
  EXPECT_EQ(I.PcdType, EFI_PCD_TYPE_8);
  ASSERT_EQ(Info->GetInfo(6, &I), EFI_SUCCESS);
  EXPECT_EQ(I.PcdType, EFI_PCD_TYPE_PTR);
  EXPECT_EQ(I.PcdSize, 3u);
  EXPECT_EQ(Info->GetInfo(11, &I), EFI_NOT_FOUND);
  // Token 0 asks about the space itself: it has no name when asked by number, and by GUID the
  // space's own name comes back.
  ASSERT_EQ(Info->GetInfo(0, &I), EFI_SUCCESS);
  EXPECT_EQ(I.PcdName, nullptr);
  ASSERT_EQ(Info->GetInfoByGuid(&gEfiZornModulePkgTokenSpaceGuid, 0, &I), EFI_SUCCESS);
  EXPECT_STREQ(I.PcdName, "gEfiZornModulePkgTokenSpaceGuid");
  ASSERT_EQ(Info->GetInfoByGuid(&kTestSpace, 8, &I), EFI_SUCCESS);
  EXPECT_EQ(I.PcdType, EFI_PCD_TYPE_16);
  EXPECT_STREQ(I.PcdName, "gTestSpace.ExWord");
  EXPECT_EQ(Info->GetInfoByGuid(&kVendor, 8, &I), EFI_NOT_FOUND);
}

TEST_F(Drevel, SetSkuOnceAndItsMessages) {
  struct Case {
    UINTN Sku;
    const char *Message;
    UINT64 After;
  } Cases[] = {
      {0, "Drevel - SkuId is same to current system Sku.", 0},
      {9, "Drevel - Invalid input SkuId, the default SKU Id will be still used.", 0},
      {2, "Drevel - Set current SKU Id to 0x2.", 2},
      {2, "Drevel - SkuId is same to current system Sku.", 2},
      {5, "Drevel - The SKU Id was set to 0x2 already, it could not be set to 0x5 any more.", 2},
  };
  // The cases share one database, so their order matters. The refused 9 leaves the ID at 0, which
  // still lets 2 in, and 5 then fails because 2 is set.
  for (const Case &C : Cases) {
    // The debug text keeps growing, so only the part added by this call is searched.
    size_t Before = Core.DebugText().size();
    Pcd->SetSku(C.Sku);
    std::string Said = Core.DebugText().substr(Before);
    EXPECT_NE(Said.find(C.Message), std::string::npos) << C.Sku << ": " << Said;
    EXPECT_EQ(Info->GetSku(), C.After);
  }
  // The image's default for this token is 0x3456.
  EXPECT_EQ(Pcd->Get16(3), 0x1111) << "SKU 2's value";
  EXPECT_STREQ((const char *)Pcd->GetPtr(7), "abc") << "SKU 5's record was not applied";
  EndOfPhase();
  EXPECT_EQ(GuidHobs(gPcdDataBaseHobGuid).size(), 1u) << "no all-SKU image after a SKU was set";
}

TEST_F(Drevel, EndOfPhaseLeavesTheAllSkuImage) {
  EndOfPhase();
  auto Db = GuidHobs(gPcdDataBaseHobGuid);
  ASSERT_EQ(Db.size(), 2u);
  auto *H = reinterpret_cast<PcdDatabaseHeader *>(Db[1] + 1);
  // The full image carries the SKU records beyond the part that the working database is copied
  // from.
  EXPECT_GT(H->AllSkuImageLength, H->ImageLength);
  std::vector<uint8_t> Image = ImageFile("AllKinds.premem");
  // The comparison is with the file and not with the first HOB, because that one is the working
  // copy that sets change.
  EXPECT_EQ(memcmp(H, Image.data(), Image.size()), 0);
  // The HOB walker finds the second after the first.
  EXPECT_EQ(FindNextPcdDatabaseHob((UINT8 *)Db[0] + Db[0]->Header.HobLength), Db[1]);
}

TEST_F(Drevel, NoAllSkuImageOnS3Resume) {
  // The mode can be set after the entry has run, since EndOfPhase reads it only when notified.
  ASSERT_EQ(Core.Table().SetBootMode(Core.Services(), BOOT_ON_S3_RESUME), EFI_SUCCESS);
  EndOfPhase();
  EXPECT_EQ(GuidHobs(gPcdDataBaseHobGuid).size(), 1u);
}

TEST_F(Drevel, DefaultStoreIsPublishedOnce) {
  // Setting the store ID runs Drevel's own callback on that token, and this callback publishes the
  // HOB.
  EXPECT_EQ(Pi->Set16(&gEfiZornModulePkgTokenSpaceGuid, PCD_DEFAULT_STORE_ID_TOKEN, 1), EFI_SUCCESS);
  auto Stores = GuidHobs(kStoreGuid);
  ASSERT_EQ(Stores.size(), 1u);
  auto *Data = reinterpret_cast<uint8_t *>(Stores[0] + 1);
  EXPECT_EQ(memcmp(Data, &kStoreGuid, 16), 0);
  // The size field counts the whole store, so its bytes run from 0 to 29 and the patch at 29 hits
  // the last one.
  EXPECT_EQ(*(uint32_t *)(Data + 16), 30u);
  // Store 1's record patches bytes 20 and 29 of the image.
  EXPECT_EQ(Data[20], 0xEE);
  EXPECT_EQ(Data[21], 0x11);
  EXPECT_EQ(Data[29], 0xFF);
  // The callback has removed itself by now, so this set changes the ID without adding a second
  // HOB.
  EXPECT_EQ(Pi->Set16(&gEfiZornModulePkgTokenSpaceGuid, PCD_DEFAULT_STORE_ID_TOKEN, 0), EFI_SUCCESS);
  EXPECT_EQ(GuidHobs(kStoreGuid).size(), 1u);
  EXPECT_TRUE(Core.Machine.Assertions.empty());
}

}  // namespace

namespace {

TEST_F(Drevel, DefaultStoreRecordsOutsideTheBufferPublishNothing) {
  // The pointer leads into the live database, so the bytes written through it below are what the
  // callback will read.
  auto *Buffer = (uint8_t *)Pcd->GetPtrByGuid(&gEfiZornModulePkgTokenSpaceGuid, PCD_DEFAULT_STORE_BUFFER_TOKEN);
  ASSERT_NE(Buffer, nullptr);
  uint32_t HeaderSize = 0xFFFF;  // the store image would begin far past the value
  memcpy(Buffer + 20, &HeaderSize, 4);
  // The set still succeeds, as a callback has no way to refuse it.
  EXPECT_EQ(Pi->Set16(&gEfiZornModulePkgTokenSpaceGuid, PCD_DEFAULT_STORE_ID_TOKEN, 1), EFI_SUCCESS);
  EXPECT_TRUE(GuidHobs(kStoreGuid).empty());
  // The callback still removed itself.
  EXPECT_EQ(Pcd->CancelCallback(&gEfiZornModulePkgTokenSpaceGuid, PCD_DEFAULT_STORE_ID_TOKEN,
                                drevel::DefaultStoreCallback),
            EFI_INVALID_PARAMETER);
}

}  // namespace
