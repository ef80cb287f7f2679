#include <HostDevices/DevicePathServices.h>
#include <HostDevices/HiiServices.h>
#include <gtest/gtest.h>

#include <cstring>

#include "FakeProtocolDatabase.h"

namespace host_devices {
namespace {

using Bytes = std::vector<uint8_t>;

void Ucs2(Bytes &B, const std::u16string &S) {
  for (char16_t C : S) B.insert(B.end(), {uint8_t(C), uint8_t(C >> 8)});
  B.insert(B.end(), {0, 0});
}

Bytes StringPackageOf(const std::string &Language, const Bytes &Blocks) {
  Bytes P(46, 0);
  P.insert(P.end(), Language.begin(), Language.end());
  P.push_back(0);
  uint32_t Hdr = static_cast<uint32_t>(P.size());
  std::memcpy(P.data() + 4, &Hdr, 4);
  std::memcpy(P.data() + 8, &Hdr, 4);
  P.insert(P.end(), Blocks.begin(), Blocks.end());
  P.push_back(EFI_HII_SIBT_END);
  uint32_t Header = static_cast<uint32_t>(P.size()) | (EFI_HII_PACKAGE_STRINGS << 24);
  std::memcpy(P.data(), &Header, 4);
  return P;
}

const EFI_GUID kListGuid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
const EFI_GUID kPackageGuid = {0xABCDEF00, 0x1111, 0x2222, {9, 9, 9, 9, 9, 9, 9, 9}};

Bytes ListOf(const EFI_GUID &Guid, std::initializer_list<Bytes> Packages) {
  Bytes L(20, 0);
  std::memcpy(L.data(), &Guid, 16);
  for (auto &P : Packages) L.insert(L.end(), P.begin(), P.end());
  uint32_t End = 4 | (EFI_HII_PACKAGE_END << 24);
  L.insert(L.end(), reinterpret_cast<uint8_t *>(&End), reinterpret_cast<uint8_t *>(&End) + 4);
  uint32_t Length = static_cast<uint32_t>(L.size());
  std::memcpy(L.data() + 16, &Length, 4);
  return L;
}

// en-US: 1 "Hello", 2 "World", 3 skipped, 4 "Four" (a duplicate of 1 would be "Hello").
// fr-FR (secondary fr-CA): 1 "Bonjour", 2 "Monde".
Bytes SampleList(const EFI_GUID &Guid = kListGuid) {
  Bytes En = {EFI_HII_SIBT_STRING_UCS2};
  Ucs2(En, u"Hello");
  En.insert(En.end(), {EFI_HII_SIBT_STRINGS_UCS2, 1, 0});
  Ucs2(En, u"World");
  En.insert(En.end(), {EFI_HII_SIBT_SKIP1, 1, EFI_HII_SIBT_STRING_UCS2_FONT, 0});
  Ucs2(En, u"Four");
  En.insert(En.end(), {EFI_HII_SIBT_EXT1, 0x40, 4, 0xEE});  // an extended block that is skipped
  Bytes Fr = {EFI_HII_SIBT_STRING_SCSU};
  for (char C : std::string("Bonjour")) Fr.push_back(static_cast<uint8_t>(C));
  Fr.push_back(0);
  Fr.push_back(EFI_HII_SIBT_STRING_UCS2);
  Ucs2(Fr, u"Monde");
  Bytes Guided(20, 0);
  uint32_t Header = 20 | (EFI_HII_PACKAGE_TYPE_GUID << 24);
  std::memcpy(Guided.data(), &Header, 4);
  std::memcpy(Guided.data() + 4, &kPackageGuid, 16);
  return ListOf(Guid, {StringPackageOf("en-US", En), StringPackageOf("fr-FR;fr-CA", Fr), Guided});
}

class HiiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes L = SampleList();
    ASSERT_EQ(
        Db()->NewPackageList(Db(), reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(L.data()), Driver, &List),
        EFI_SUCCESS);
  }
  EFI_HII_DATABASE_PROTOCOL *Db() { return Hii.Database(); }
  EFI_HII_STRING_PROTOCOL *Str() { return Hii.String(); }

  EFI_STATUS Get(const char *Language, EFI_STRING_ID Id, std::u16string &Out,
                 EFI_HII_HANDLE Handle = nullptr) {
    UINTN Size = 0;
    EFI_STATUS Status =
        Str()->GetString(Str(), Language, Handle ? Handle : List, Id, nullptr, &Size, nullptr);
    if (Status != EFI_BUFFER_TOO_SMALL) return Status;
    std::vector<CHAR16> Buffer(Size / 2);
    Status = Str()->GetString(Str(), Language, Handle ? Handle : List, Id, Buffer.data(), &Size, nullptr);
    if (Status == EFI_SUCCESS) Out = Buffer.data();
    return Status;
  }

  host_devices_test::FakeProtocolDatabase Fake;
  HiiServices Hii{Fake.Bs()};
  EFI_HANDLE Driver = reinterpret_cast<EFI_HANDLE>(0x1234);
  EFI_HII_HANDLE List = nullptr;
};

struct GetCase {
  const char *Label;
  const char *Language;
  EFI_STRING_ID Id;
  EFI_STATUS Expected;
  const char16_t *Text;
};

class GetStringCases : public HiiTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(GetStringCases, Table) {
  const GetCase &C = GetParam();
  std::u16string Text;
  EXPECT_EQ(Get(C.Language, C.Id, Text), C.Expected);
  if (C.Text != nullptr) EXPECT_EQ(Text, C.Text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GetStringCases,
    ::testing::Values(GetCase{"English", "en-US", 1, EFI_SUCCESS, u"Hello"},
                      GetCase{"Counted", "en-US", 2, EFI_SUCCESS, u"World"},
                      GetCase{"AfterSkip", "en-US", 4, EFI_SUCCESS, u"Four"},
                      GetCase{"LanguageCase", "EN-us", 1, EFI_SUCCESS, u"Hello"},
                      GetCase{"French", "fr-FR", 1, EFI_SUCCESS, u"Bonjour"},
                      GetCase{"Skipped", "en-US", 3, EFI_NOT_FOUND, nullptr},
                      GetCase{"OnlyInAnother", "fr-FR", 4, EFI_INVALID_LANGUAGE, nullptr},
                      GetCase{"NoSuchLanguage", "de-DE", 1, EFI_INVALID_LANGUAGE, nullptr},
                      GetCase{"NoSuchId", "en-US", 999, EFI_NOT_FOUND, nullptr}),
    [](const auto &Info) { return std::string(Info.param.Label); });

TEST_F(HiiTest, SizeQueryAndSmallBuffers) {
  UINTN Size = 0;
  EXPECT_EQ(Str()->GetString(Str(), "en-US", List, 1, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(u"Hello"));
  CHAR16 Small[3];
  Size = sizeof(Small);
  EXPECT_EQ(Str()->GetString(Str(), "en-US", List, 1, Small, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(u"Hello"));
  Size = 4;
  EXPECT_EQ(Str()->GetString(Str(), "en-US", List, 1, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  Size = 0;
  EXPECT_EQ(Str()->GetString(Str(), "en-US", reinterpret_cast<EFI_HII_HANDLE>(8), 1, nullptr, &Size, nullptr),
            EFI_NOT_FOUND);
}

TEST_F(HiiTest, SetStringAndNewStringPerLanguage) {
  std::u16string Text;
  EXPECT_EQ(Str()->SetString(Str(), List, 2, "fr-FR", const_cast<CHAR16 *>(u"Tout le monde"), nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Get("fr-FR", 2, Text), EFI_SUCCESS);
  EXPECT_EQ(Text, u"Tout le monde");
  EXPECT_EQ(Get("en-US", 2, Text), EFI_SUCCESS);
  EXPECT_EQ(Text, u"World");
  EXPECT_EQ(Str()->SetString(Str(), List, 3, "en-US", const_cast<CHAR16 *>(u"x"), nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Str()->SetString(Str(), List, 1, "de-DE", const_cast<CHAR16 *>(u"x"), nullptr), EFI_NOT_FOUND);

  EFI_STRING_ID Id = 0;
  ASSERT_EQ(Str()->NewString(Str(), List, &Id, "en-US", nullptr, const_cast<CHAR16 *>(u"New"), nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Id, 5);
  EXPECT_EQ(Get("fr-FR", Id, Text), EFI_SUCCESS);  // reserved in every language
  EXPECT_EQ(Text, u"New");
  ASSERT_EQ(Str()->NewString(Str(), List, &Id, "de-DE", nullptr, const_cast<CHAR16 *>(u"Neu"), nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Id, 6);
  EXPECT_EQ(Get("de-DE", 6, Text), EFI_SUCCESS);
  EXPECT_EQ(Text, u"Neu");
  EXPECT_EQ(Get("de-DE", 1, Text), EFI_INVALID_LANGUAGE);
}

TEST_F(HiiTest, Languages) {
  UINTN Size = 0;
  EXPECT_EQ(Str()->GetLanguages(Str(), List, nullptr, &Size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof("en-US;fr-FR"));
  std::vector<char> Buffer(Size);
  ASSERT_EQ(Str()->GetLanguages(Str(), List, Buffer.data(), &Size), EFI_SUCCESS);
  EXPECT_STREQ(Buffer.data(), "en-US;fr-FR");
  char Secondary[16];
  Size = sizeof(Secondary);
  ASSERT_EQ(Str()->GetSecondaryLanguages(Str(), List, "fr-FR", Secondary, &Size), EFI_SUCCESS);
  EXPECT_STREQ(Secondary, "fr-CA");
  Size = sizeof(Secondary);
  EXPECT_EQ(Str()->GetSecondaryLanguages(Str(), List, "it-IT", Secondary, &Size), EFI_INVALID_LANGUAGE);
}

int gNotified[16];
EFI_STATUS EFIAPI CountNotify(UINT8 Type, CONST EFI_GUID *, CONST EFI_HII_PACKAGE_HEADER *, EFI_HII_HANDLE,
                              EFI_HII_DATABASE_NOTIFY_TYPE NotifyType) {
  gNotified[NotifyType]++;
  return EFI_SUCCESS;
}

// A second instance of an image (a nested shell) registers its package list under its own
// handle; the same driver registering the same list twice is refused.
TEST_F(HiiTest, SameListGuidForAnotherDriver) {
  Bytes Same = SampleList();
  EFI_HII_HANDLE Twice = nullptr, SecondInstance = nullptr;
  EXPECT_EQ(Db()->NewPackageList(Db(), reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Same.data()), Driver,
                                 &Twice),
            EFI_INVALID_PARAMETER);
  ASSERT_EQ(Db()->NewPackageList(Db(), reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Same.data()), nullptr,
                                 &SecondInstance),
            EFI_SUCCESS);
  EXPECT_NE(SecondInstance, List);
  EXPECT_EQ(Db()->RemovePackageList(Db(), SecondInstance), EFI_SUCCESS);
}

TEST_F(HiiTest, DatabaseListsExportsUpdatesAndRemoves) {
  std::memset(gNotified, 0, sizeof(gNotified));
  EFI_HANDLE Notify[4];
  for (EFI_HII_DATABASE_NOTIFY_TYPE Type :
       {EFI_HII_DATABASE_NOTIFY_NEW_PACK, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK,
        EFI_HII_DATABASE_NOTIFY_ADD_PACK}) {
    ASSERT_EQ(
        Db()->RegisterPackageNotify(Db(), EFI_HII_PACKAGE_STRINGS, nullptr, CountNotify, Type, &Notify[0]),
        EFI_SUCCESS);
  }
  Bytes Same = SampleList();
  EFI_HII_HANDLE Other;
  EXPECT_EQ(Db()->NewPackageList(Db(), reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Same.data()), Driver,
                                 &Other),
            EFI_INVALID_PARAMETER);  // the same list GUID twice for one driver
  Bytes Broken = SampleList({9, 0, 0, {}});
  Broken[20] = 0xFF;  // the first package claims more than the list holds
  Broken[21] = 0xFF;
  EXPECT_EQ(Db()->NewPackageList(Db(), reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Broken.data()),
                                 nullptr, &Other),
            EFI_INVALID_PARAMETER);

  EFI_HANDLE Owner = nullptr;
  EXPECT_EQ(Db()->GetPackageListHandle(Db(), List, &Owner), EFI_SUCCESS);
  EXPECT_EQ(Owner, Driver);

  // Exported bytes register again as an equal list.
  UINTN Size = 0;
  EXPECT_EQ(Db()->ExportPackageLists(Db(), List, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  Bytes Exported(Size);
  ASSERT_EQ(Db()->ExportPackageLists(Db(), List, &Size,
                                     reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Exported.data())),
            EFI_SUCCESS);
  Exported[0] ^= 0xFF;  // another list GUID
  ASSERT_EQ(Db()->NewPackageList(Db(), reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Exported.data()),
                                 nullptr, &Other),
            EFI_SUCCESS);
  std::u16string Text;
  EXPECT_EQ(Get("en-US", 4, Text, Other), EFI_SUCCESS);
  EXPECT_EQ(Text, u"Four");
  EXPECT_EQ(Get("en-US", 3, Text, Other), EFI_NOT_FOUND);
  EXPECT_EQ(gNotified[EFI_HII_DATABASE_NOTIFY_NEW_PACK], 2);  // two string packages in the copy

  EFI_HII_HANDLE Handles[4];
  Size = sizeof(EFI_HII_HANDLE);
  EXPECT_EQ(Db()->ListPackageLists(Db(), EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, Handles),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HII_HANDLE));
  Size = sizeof(Handles);
  EXPECT_EQ(Db()->ListPackageLists(Db(), EFI_HII_PACKAGE_TYPE_GUID, &kPackageGuid, &Size, Handles),
            EFI_SUCCESS);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HII_HANDLE));
  EXPECT_EQ(Db()->ListPackageLists(Db(), EFI_HII_PACKAGE_FORMS, nullptr, &Size, Handles), EFI_NOT_FOUND);

  // An update with only a string package keeps the GUID package.
  Bytes Blocks = {EFI_HII_SIBT_STRING_UCS2};
  Ucs2(Blocks, u"Replaced");
  Bytes Update = ListOf(kListGuid, {StringPackageOf("en-US", Blocks)});
  ASSERT_EQ(
      Db()->UpdatePackageList(Db(), List, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Update.data())),
      EFI_SUCCESS);
  EXPECT_EQ(gNotified[EFI_HII_DATABASE_NOTIFY_REMOVE_PACK], 2);
  EXPECT_EQ(gNotified[EFI_HII_DATABASE_NOTIFY_ADD_PACK], 1);
  EXPECT_EQ(Get("en-US", 1, Text), EFI_SUCCESS);
  EXPECT_EQ(Text, u"Replaced");
  EXPECT_EQ(Get("fr-FR", 1, Text), EFI_INVALID_LANGUAGE);
  Size = sizeof(Handles);
  EXPECT_EQ(Db()->ListPackageLists(Db(), EFI_HII_PACKAGE_TYPE_GUID, &kPackageGuid, &Size, Handles),
            EFI_SUCCESS);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HII_HANDLE));

  EXPECT_EQ(Db()->RemovePackageList(Db(), Other), EFI_SUCCESS);
  EXPECT_EQ(Db()->RemovePackageList(Db(), Other), EFI_NOT_FOUND);
  EXPECT_EQ(Db()->UnregisterPackageNotify(Db(), Notify[0]), EFI_SUCCESS);
  EXPECT_EQ(Db()->UnregisterPackageNotify(Db(), Notify[0]), EFI_NOT_FOUND);
}

//
// Configuration routing.
//
struct FakeAccess {
  EFI_HII_CONFIG_ACCESS_PROTOCOL Protocol;
  std::u16string LastRequest;
  std::u16string LastRoute;
};
FakeAccess gAccess;

EFI_STATUS EFIAPI AccessExtract(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING Request,
                                EFI_STRING *Progress, EFI_STRING *Results) {
  gAccess.LastRequest = Request ? std::u16string(Request) : u"(all)";
  *Progress = Request;
  *Results = PoolString(host_devices_test::FakeProtocolDatabase::Current->Bs(), u"GUID=1&NAME=2&PATH=3&A=1");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI AccessRoute(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING Config,
                              EFI_STRING *Progress) {
  gAccess.LastRoute = Config;
  *Progress = Config + std::char_traits<char16_t>::length(Config);
  return EFI_SUCCESS;
}

std::u16string HexPath(const Bytes &Path) {
  std::u16string Out;
  for (uint8_t B : Path) {
    static const char16_t D[] = u"0123456789abcdef";
    Out += D[B >> 4];
    Out += D[B & 15];
  }
  return Out;
}

TEST_F(HiiTest, RoutesByPathAndConvertsBlocks) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *R = Hii.ConfigRouting();
  Bytes Path = DevicePathBuilder().VendorHardware(kListGuid).Path();
  gAccess = {{AccessExtract, AccessRoute, nullptr}, u"", u""};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Fake.Bs()->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, Path.data(),
                                                         &gEfiHiiConfigAccessProtocolGuid, &gAccess.Protocol,
                                                         nullptr),
            EFI_SUCCESS);
  std::u16string Request = u"GUID=00&NAME=0041&PATH=" + HexPath(Path) + u"&OFFSET=0&WIDTH=2";
  EFI_STRING Progress = nullptr, Results = nullptr;
  ASSERT_EQ(R->ExtractConfig(R, Request.data(), &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(gAccess.LastRequest, Request);
  EXPECT_EQ(std::u16string(Results), u"GUID=1&NAME=2&PATH=3&A=1");
  EXPECT_EQ(Progress, Request.data() + Request.size());
  Fake.Bs()->FreePool(Results);

  std::u16string Two = Request + u"&GUID=00&NAME=0042&PATH=" + HexPath(Path);
  ASSERT_EQ(R->RouteConfig(R, Two.data(), &Progress), EFI_SUCCESS);
  EXPECT_EQ(gAccess.LastRoute, u"GUID=00&NAME=0042&PATH=" + HexPath(Path));

  std::u16string Unknown = Request + u"&GUID=00&NAME=00&PATH=7fff0400";
  EXPECT_EQ(R->ExtractConfig(R, Unknown.data(), &Progress, &Results), EFI_NOT_FOUND);
  EXPECT_EQ(Progress, Unknown.data() + Request.size() + 1);
  std::u16string NoHeader = u"OFFSET=0";
  EXPECT_EQ(R->ExtractConfig(R, NoHeader.data(), &Progress, &Results), EFI_INVALID_PARAMETER);

  ASSERT_EQ(R->ExportConfig(R, &Results), EFI_SUCCESS);
  EXPECT_EQ(gAccess.LastRequest, u"(all)");
  Fake.Bs()->FreePool(Results);

  // Blocks: VALUE is the little-endian number of WIDTH bytes.
  const UINT8 Block[6] = {0x01, 0x02, 0x03, 0x04, 0xAB, 0xCD};
  std::u16string Ask = u"GUID=00&NAME=00&PATH=00&OFFSET=0&WIDTH=4&OFFSET=5&WIDTH=1";
  EFI_STRING Config = nullptr;
  ASSERT_EQ(R->BlockToConfig(R, Ask.data(), Block, sizeof(Block), &Config, &Progress), EFI_SUCCESS);
  std::u16string Expected =
      u"GUID=00&NAME=00&PATH=00&OFFSET=0&WIDTH=4&VALUE=04030201&OFFSET=5&WIDTH=1&VALUE=cd";
  EXPECT_EQ(std::u16string(Config), Expected);
  UINT8 Back[6] = {};
  UINTN Size = sizeof(Back);
  ASSERT_EQ(R->ConfigToBlock(R, Config, Back, &Size, &Progress), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(Back, (const UINT8[]){1, 2, 3, 4, 0, 0xCD}, 6));
  Size = 3;
  EXPECT_EQ(R->ConfigToBlock(R, Config, Back, &Size, &Progress), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 6u);
  Fake.Bs()->FreePool(Config);
  std::u16string TooFar = u"OFFSET=4&WIDTH=4";
  EXPECT_EQ(R->BlockToConfig(R, TooFar.data(), Block, sizeof(Block), &Config, &Progress), EFI_DEVICE_ERROR);
  EXPECT_EQ(Progress, TooFar.data());
  std::u16string Bad = u"OFFSET=0&WIDTH=2&VALUE=zz";
  Size = sizeof(Back);
  EXPECT_EQ(R->ConfigToBlock(R, Bad.data(), Back, &Size, &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fake.LivePool(), 0u);
}

}  // namespace
}  // namespace host_devices
