/*
 * Tests the HII services against hand-built package bytes: strings, the package list database,
 * configuration routing and the keyword handler. Small builders assemble packages and wrap them in
 * a list, and the fixtures register a list before each test. The routing and keyword tests also
 * install a device path and a config access protocol on a handle, so that a PATH in a request
 * leads to callbacks in this code. Those callbacks keep their state in globals, which are reset
 * before use. Strings returned by the services come from the fake's pool and are freed after
 * reading.
 */
#include <HostDevices/DevicePathServices.h>
#include <HostDevices/HiiServices.h>
#include <gtest/gtest.h>

#include <cstring>

#include "FakeProtocolDatabase.h"

namespace host_devices {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends S as little-endian 16-bit units with a null terminator, the form string blocks use: u"H"
// becomes 48 00 00 00.
void Ucs2(Bytes &B, const std::u16string &S) {
  for (char16_t C : S) B.insert(B.end(), {uint8_t(C), uint8_t(C >> 8)});
  B.insert(B.end(), {0, 0});
}

// Builds one string package from ready-made blocks. Blocks must not hold an end block, since one
// is added here. String ids are not stored anywhere: they follow from the order of the blocks,
// starting at 1.
Bytes StringPackageOf(const std::string &Language, const Bytes &Blocks) {
  // The fixed part before the language name takes 46 bytes: 4 for the package header, 4 for the
  // header size, 4 for the string offset, 32 for the language window and 2 for the language name
  // id.
  Bytes P(46, 0);
  P.insert(P.end(), Language.begin(), Language.end());
  P.push_back(0);
  // The blocks start right after the language's terminator, so the header size and the string
  // offset are the same number. For "en-US" it is 46 + 5 + 1 = 52.
  uint32_t Hdr = static_cast<uint32_t>(P.size());
  std::memcpy(P.data() + 4, &Hdr, 4);
  std::memcpy(P.data() + 8, &Hdr, 4);
  P.insert(P.end(), Blocks.begin(), Blocks.end());
  P.push_back(EFI_HII_SIBT_END);
  // The length fills the low 24 bits and the type the high 8. It can be written only now, because
  // it counts the blocks and the end block too.
  uint32_t Header = static_cast<uint32_t>(P.size()) | (EFI_HII_PACKAGE_STRINGS << 24);
  std::memcpy(P.data(), &Header, 4);
  return P;
}

const EFI_GUID kListGuid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
// Marks the GUID package of the sample list, and serves the keyword tests both as list GUID and as
// the GUID of the driver's vendor path.
const EFI_GUID kPackageGuid = {0xABCDEF00, 0x1111, 0x2222, {9, 9, 9, 9, 9, 9, 9, 9}};

// Joins packages into a package list: a 16-byte GUID, a 4-byte total length, the packages, and a
// 4-byte end package. The length is filled in last since it includes the end package; a list
// without packages would be 24 bytes long.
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
  // Each block type here takes ids in its own way. The first string gets 1, the counted block with
  // a 16-bit count of 1 gets 2, the skip block passes over 3, and the string with a font byte gets
  // 4. The extended block takes no id, so the next free one is 5.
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
  // A GUID package with no data of its own: 4 bytes of header and 16 of GUID. The tests search for
  // it by kPackageGuid, and it shows that string updates leave other package types alone.
  Bytes Guided(20, 0);
  uint32_t Header = 20 | (EFI_HII_PACKAGE_TYPE_GUID << 24);
  std::memcpy(Guided.data(), &Header, 4);
  std::memcpy(Guided.data() + 4, &kPackageGuid, 16);
  return ListOf(Guid, {StringPackageOf("en-US", En), StringPackageOf("fr-FR;fr-CA", Fr), Guided});
}

// Gives each test a fresh database that already holds the sample list, owned by Driver and
// reachable through List.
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

  // Reads a string the way a caller does: a first call with size 0 learns the byte count, a second
  // one fills the buffer. A first status other than EFI_BUFFER_TOO_SMALL is the answer itself and
  // leaves Out unchanged. A null Handle means the fixture's List.
  EFI_STATUS Get(const char *Language, EFI_STRING_ID Id, std::u16string &Out,
                 EFI_HII_HANDLE Handle = nullptr) {
    UINTN Size = 0;
    EFI_STATUS Status =
        Str()->GetString(Str(), Language, Handle ? Handle : List, Id, nullptr, &Size, nullptr);
    if (Status != EFI_BUFFER_TOO_SMALL) return Status;
    // Size counts bytes and includes the terminator, so "Hello" gives 12 bytes and 6 characters.
    std::vector<CHAR16> Buffer(Size / 2);
    Status = Str()->GetString(Str(), Language, Handle ? Handle : List, Id, Buffer.data(), &Size, nullptr);
    if (Status == EFI_SUCCESS) Out = Buffer.data();
    return Status;
  }

  // Fake must stay declared before Hii: Hii is built from its boot services and has to be
  // destroyed first.
  host_devices_test::FakeProtocolDatabase Fake;
  HiiServices Hii{Fake.Bs()};
  // An arbitrary non-null value that only marks the owner of the list; it is not installed in
  // Fake.
  EFI_HANDLE Driver = reinterpret_cast<EFI_HANDLE>(0x1234);
  EFI_HII_HANDLE List = nullptr;
};

// One lookup and its outcome. Text is null where a failure is expected, and the string comparison
// is then left out.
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

// The failures differ by whether another language has the id. Id 4 exists in en-US but not in
// fr-FR, so asking for it in fr-FR is a language error, as is id 1 in de-DE. Ids 3 and 999 exist
// in no language and are simply not found.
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
  // Three characters are 6 bytes, less than the 12 needed. The call must report the full size
  // again and not a partial copy.
  CHAR16 Small[3];
  Size = sizeof(Small);
  EXPECT_EQ(Str()->GetString(Str(), "en-US", List, 1, Small, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(u"Hello"));
  // A null buffer is accepted only together with size 0; a nonzero size promises a buffer that is
  // not there.
  Size = 4;
  EXPECT_EQ(Str()->GetString(Str(), "en-US", List, 1, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  Size = 0;
  EXPECT_EQ(Str()->GetString(Str(), "en-US", reinterpret_cast<EFI_HII_HANDLE>(8), 1, nullptr, &Size, nullptr),
            EFI_NOT_FOUND);
}

TEST_F(HiiTest, SetStringAndNewStringPerLanguage) {
  std::u16string Text;
  // The new text is longer than the "Monde" it replaces, so the stored string has to grow. The
  // en-US string with the same id must not change.
  EXPECT_EQ(Str()->SetString(Str(), List, 2, "fr-FR", const_cast<CHAR16 *>(u"Tout le monde"), nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Get("fr-FR", 2, Text), EFI_SUCCESS);
  EXPECT_EQ(Text, u"Tout le monde");
  EXPECT_EQ(Get("en-US", 2, Text), EFI_SUCCESS);
  EXPECT_EQ(Text, u"World");
  // SetString replaces and does not create: id 3 is a skipped one, and de-DE has no strings yet.
  // Unlike GetString, it answers EFI_NOT_FOUND for the missing language.
  EXPECT_EQ(Str()->SetString(Str(), List, 3, "en-US", const_cast<CHAR16 *>(u"x"), nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Str()->SetString(Str(), List, 1, "de-DE", const_cast<CHAR16 *>(u"x"), nullptr), EFI_NOT_FOUND);

  EFI_STRING_ID Id = 0;
  ASSERT_EQ(Str()->NewString(Str(), List, &Id, "en-US", nullptr, const_cast<CHAR16 *>(u"New"), nullptr),
            EFI_SUCCESS);
  // The sample's highest id is 4, so the new string gets 5.
  EXPECT_EQ(Id, 5);
  EXPECT_EQ(Get("fr-FR", Id, Text), EFI_SUCCESS);  // reserved in every language
  EXPECT_EQ(Text, u"New");
  // A language the list does not have yet is added by NewString. Ids go on from the shared count,
  // so the first German string is 6, and id 1 still has no German text.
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
  // The size covers 11 characters and the terminator, 12 in all. Only the first language of each
  // package is listed; fr-CA appears as a secondary one of fr-FR below.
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

// Counts calls by notification type. The types are single-bit values, of which the highest used
// here is 8, so 16 slots suffice. The callback has no context argument, hence the global.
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
  // The bytes are the same as in the refused call, and only the driver handle differs, so a
  // duplicate is judged by list GUID and driver together.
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
    // Registration comes after SetUp, so the sample list itself is not counted. Each pass
    // overwrites Notify[0], which ends up with the ADD_PACK registration, the one that is
    // unregistered at the end.
    ASSERT_EQ(
        Db()->RegisterPackageNotify(Db(), EFI_HII_PACKAGE_STRINGS, nullptr, CountNotify, Type, &Notify[0]),
        EFI_SUCCESS);
  }
  Bytes Same = SampleList();
  EFI_HII_HANDLE Other;
  EXPECT_EQ(Db()->NewPackageList(Db(), reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Same.data()), Driver,
                                 &Other),
            EFI_INVALID_PARAMETER);  // the same list GUID twice for one driver
  // The list GUID is new, so the refusal can come only from the damaged length.
  Bytes Broken = SampleList({9, 0, 0, {}});
  // Offset 20 is the first package's header, right after the list header. Its 24-bit length
  // changes from 99 to 65535.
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
  // Flipping the first byte changes the list GUID and leaves the packages as they were, so the
  // strings read back below come from the exported copy.
  Exported[0] ^= 0xFF;  // another list GUID
  ASSERT_EQ(Db()->NewPackageList(Db(), reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Exported.data()),
                                 nullptr, &Other),
            EFI_SUCCESS);
  std::u16string Text;
  EXPECT_EQ(Get("en-US", 4, Text, Other), EFI_SUCCESS);
  EXPECT_EQ(Text, u"Four");
  EXPECT_EQ(Get("en-US", 3, Text, Other), EFI_NOT_FOUND);
  // The GUID package is not counted because the registration asks for string packages. The two
  // refused lists must not have notified either, or the count would be higher.
  EXPECT_EQ(gNotified[EFI_HII_DATABASE_NOTIFY_NEW_PACK], 2);  // two string packages in the copy

  EFI_HII_HANDLE Handles[4];
  // There is room for one handle while two lists, List and Other, are registered. The call has to
  // report the size for both.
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
  // The update removes both old string packages, en-US and fr-FR, although it brings only an en-US
  // one. That makes two removals and one addition, and French is gone afterwards.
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
  // A null request means the whole configuration, which is what ExportConfig asks for. The marker
  // tells that case apart from an empty string.
  gAccess.LastRequest = Request ? std::u16string(Request) : u"(all)";
  *Progress = Request;
  *Results = PoolString(host_devices_test::FakeProtocolDatabase::Current->Bs(), u"GUID=1&NAME=2&PATH=3&A=1");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI AccessRoute(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING Config,
                              EFI_STRING *Progress) {
  // Progress is set to the terminator, which tells the router that the whole string was used.
  gAccess.LastRoute = Config;
  *Progress = Config + std::char_traits<char16_t>::length(Config);
  return EFI_SUCCESS;
}

// Writes each byte as two lowercase hex digits, high half first, in memory order: 7f ff 04 00
// becomes "7fff0400". This is the form PATH= takes in a configuration string.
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
  // Both protocols go on one handle: the device path lets the router find the handle from PATH,
  // and the access protocol on it is the driver to call.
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

  // Two items for the same driver are routed one at a time. LastRoute therefore holds only the
  // second, without the joining '&'.
  std::u16string Two = Request + u"&GUID=00&NAME=0042&PATH=" + HexPath(Path);
  ASSERT_EQ(R->RouteConfig(R, Two.data(), &Progress), EFI_SUCCESS);
  EXPECT_EQ(gAccess.LastRoute, u"GUID=00&NAME=0042&PATH=" + HexPath(Path));

  std::u16string Unknown = Request + u"&GUID=00&NAME=00&PATH=7fff0400";
  EXPECT_EQ(R->ExtractConfig(R, Unknown.data(), &Progress, &Results), EFI_NOT_FOUND);
  // Progress skips the '&' and points at the GUID= of the item whose path no handle has. The first
  // item was fine, so the error is not reported at the start.
  EXPECT_EQ(Progress, Unknown.data() + Request.size() + 1);
  std::u16string NoHeader = u"OFFSET=0";
  EXPECT_EQ(R->ExtractConfig(R, NoHeader.data(), &Progress, &Results), EFI_INVALID_PARAMETER);

  ASSERT_EQ(R->ExportConfig(R, &Results), EFI_SUCCESS);
  EXPECT_EQ(gAccess.LastRequest, u"(all)");
  Fake.Bs()->FreePool(Results);

  // Blocks: VALUE is the little-endian number of WIDTH bytes.
  const UINT8 Block[6] = {0x01, 0x02, 0x03, 0x04, 0xAB, 0xCD};
  // Offset 0 with width 4 reads 01 02 03 04 as 04030201, and offset 5 with width 1 reads cd. Byte
  // 4 is not asked for, so it stays 0 when the text is turned back into a block.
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
  // The last field ends at 5 + 1 = 6, so 3 bytes are too few and the needed size comes back in
  // Size.
  Size = 3;
  EXPECT_EQ(R->ConfigToBlock(R, Config, Back, &Size, &Progress), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 6u);
  Fake.Bs()->FreePool(Config);
  // Offset 4 plus width 4 reaches 8, beyond the 6-byte block. Progress stays at the start, since
  // the first item already fails.
  std::u16string TooFar = u"OFFSET=4&WIDTH=4";
  EXPECT_EQ(R->BlockToConfig(R, TooFar.data(), Block, sizeof(Block), &Config, &Progress), EFI_DEVICE_ERROR);
  EXPECT_EQ(Progress, TooFar.data());
  std::u16string Bad = u"OFFSET=0&WIDTH=2&VALUE=zz";
  Size = sizeof(Back);
  EXPECT_EQ(R->ConfigToBlock(R, Bad.data(), Back, &Size, &Progress), EFI_INVALID_PARAMETER);
  // Failed calls count too: a result begun for the first item of Unknown must have been released.
  EXPECT_EQ(Fake.LivePool(), 0u);
}

//
// The configuration keyword handler.
//
// A driver with a 16-byte store "S": a 2-byte numeric at offset 2 (keyword "Count:1"), a
// string of up to 4 characters at offset 4 ("Label:1"), a read-only checkbox at 14 ("Lock").
struct KeywordDriver {
  EFI_HII_CONFIG_ACCESS_PROTOCOL Protocol;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = nullptr;
  uint8_t Store[16] = {};
  // Any other status makes KeywordRoute refuse the change before it touches Store.
  EFI_STATUS RouteAnswer = EFI_SUCCESS;
  std::u16string LastRoute;
};
KeywordDriver gKeywordDriver;

EFI_STATUS EFIAPI KeywordExtract(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING Request,
                                 EFI_STRING *Progress, EFI_STRING *Results) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *R = gKeywordDriver.Routing;
  // The driver keeps its settings as a plain block, so the routing protocol turns the requested
  // fields into text. The result is allocated by that call and passed on.
  return R->BlockToConfig(R, Request, gKeywordDriver.Store, sizeof(gKeywordDriver.Store), Results, Progress);
}
EFI_STATUS EFIAPI KeywordRoute(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING Config,
                               EFI_STRING *Progress) {
  // The string is recorded before the refusal, so an empty LastRoute proves that the driver was
  // not called at all.
  gKeywordDriver.LastRoute = Config;
  if (gKeywordDriver.RouteAnswer != EFI_SUCCESS) return gKeywordDriver.RouteAnswer;
  UINTN Size = sizeof(gKeywordDriver.Store);
  EFI_HII_CONFIG_ROUTING_PROTOCOL *R = gKeywordDriver.Routing;
  // Only the bytes named by OFFSET and WIDTH are written; the rest of Store keeps its values.
  return R->ConfigToBlock(R, Config, gKeywordDriver.Store, &Size, Progress);
}

Bytes KeywordForms() {
  // The first four bytes hold the place of the package header, which is completed once the size is
  // known.
  Bytes F = {0, 0, 0, EFI_HII_PACKAGE_FORMS};
  const uint8_t Guid[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  // The store's opcode is 24 bytes long: 2 of opcode header, 16 of GUID, id 1 and size 16 in 2
  // bytes each, and the name "S" with its terminator. The questions refer to it by id 1.
  Bytes Store = {EFI_IFR_VARSTORE_OP, 24};
  Store.insert(Store.end(), Guid, Guid + 16);
  Store.insert(Store.end(), {1, 0, 16, 0, 'S', 0});
  F.insert(F.end(), Store.begin(), Store.end());
  // numeric: prompt 3, help 3, id 0x10, store 1, offset 2, flags 0, size-2 flags, min, max, step
  F.insert(F.end(), {EFI_IFR_NUMERIC_OP, 20, 3, 0, 3, 0, 0x10, 0, 1, 0, 2, 0, 0, 1, 0, 0, 0xFF, 0xFF, 0, 0});
  // string: prompt 4, id 0x11, offset 4, min 0, max 4
  F.insert(F.end(), {EFI_IFR_STRING_OP, 16, 4, 0, 4, 0, 0x11, 0, 1, 0, 4, 0, 0, 0, 4, 0});
  // checkbox: prompt 5, id 0x12, offset 14, read-only
  F.insert(F.end(), {EFI_IFR_CHECKBOX_OP, 14, 5, 0, 5, 0, 0x12, 0, 1, 0, 14, 0, EFI_IFR_FLAG_READ_ONLY, 0});
  uint32_t Header = static_cast<uint32_t>(F.size()) | (EFI_HII_PACKAGE_FORMS << 24);
  std::memcpy(F.data(), &Header, 4);
  return F;
}

// Texts get the ids 1, 2, 3 and so on in the order given, so an entry that is left out would shift
// the ids of those after it.
Bytes Strings(const std::string &Language, std::initializer_list<std::u16string> Texts) {
  Bytes Blocks;
  for (const auto &T : Texts) {
    Blocks.push_back(EFI_HII_SIBT_STRING_UCS2);
    Ucs2(Blocks, T);
  }
  return StringPackageOf(Language, Blocks);
}

// Replaces the base SetUp without calling it, so the database holds only the keyword list and List
// refers to that one.
class KeywordTest : public HiiTest {
 protected:
  void SetUp() override {
    Path = DevicePathBuilder().VendorHardware(kPackageGuid).Path();
    // The driver is a global shared by the tests, so its store, its answer and its last route
    // start afresh here.
    gKeywordDriver = {};
    gKeywordDriver.Protocol = {KeywordExtract, KeywordRoute, nullptr};
    gKeywordDriver.Routing = Hii.ConfigRouting();
    // The install must come before NewPackageList: it creates Handle, which ties the list to the
    // driver's path and access protocol.
    ASSERT_EQ(Fake.Bs()->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, Path.data(),
                                                           &gEfiHiiConfigAccessProtocolGuid,
                                                           &gKeywordDriver.Protocol, nullptr),
              EFI_SUCCESS);
    // The form's prompt ids 3, 4 and 5 pick "Count", "Label" and "Lock" in en-US and the keywords
    // in x-UEFI-ns. The two entries before them, one even empty, keep the ids in line.
    Bytes L = ListOf(kPackageGuid,
                     {KeywordForms(), Strings("en-US", {u"English", u"unused", u"Count", u"Label", u"Lock"}),
                      Strings("x-UEFI-ns", {u"keywords", u"", u"Count:1", u"Label:1", u"Lock"})});
    ASSERT_EQ(
        Db()->NewPackageList(Db(), reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(L.data()), Handle, &List),
        EFI_SUCCESS);
  }
  EFI_CONFIG_KEYWORD_HANDLER_PROTOCOL *K() { return Hii.KeywordHandler(); }
  EFI_STATUS Set(const std::u16string &Keyword, const std::u16string &Value, UINT32 *Error = nullptr,
                 const std::u16string &Namespace = u"x-UEFI-ns") {
    // SetData takes the namespace within the string, while GetData in the helper below takes it as
    // a separate argument.
    std::u16string Text =
        u"NAMESPACE=" + Namespace + u"&PATH=" + HexPath(Path) + u"&KEYWORD=" + Keyword + u"&VALUE=" + Value;
    EFI_STRING Progress = nullptr;
    UINT32 Ignored = 0;
    return K()->SetData(K(), Text.data(), &Progress, Error ? Error : &Ignored);
  }
  EFI_STATUS Get(const std::u16string &Keyword, std::u16string &Out, UINT32 *Error = nullptr) {
    std::u16string Text = u"PATH=" + HexPath(Path) + u"&KEYWORD=" + Keyword;
    std::u16string Namespace = u"x-UEFI-ns";
    EFI_STRING Progress = nullptr, Results = nullptr;
    UINT32 Ignored = 0;
    EFI_STATUS Status =
        K()->GetData(K(), Namespace.data(), Text.data(), &Progress, Error ? Error : &Ignored, &Results);
    // Results can stay null after a failure; Out then keeps its old value.
    if (Results != nullptr) {
      Out = Results;
      Fake.Bs()->FreePool(Results);
    }
    return Status;
  }
  Bytes Path;
  EFI_HANDLE Handle = nullptr;
};

TEST_F(KeywordTest, ReadsAndWritesThroughTheDriversStorage) {
  // Numbers are stored low byte first, so 34 12 reads as 1234. Label holds 16-bit characters, so
  // 'a' and 'b' sit two bytes apart and read as 00610062.
  gKeywordDriver.Store[2] = 0x34;
  gKeywordDriver.Store[3] = 0x12;
  gKeywordDriver.Store[4] = 'a';
  gKeywordDriver.Store[6] = 'b';
  std::u16string Out;
  ASSERT_EQ(Get(u"Count:1", Out), EFI_SUCCESS);
  std::u16string Prefix = u"NAMESPACE=x-UEFI-ns&PATH=" + HexPath(Path);
  EXPECT_EQ(Out, Prefix + u"&KEYWORD=Count:1&VALUE=1234");
  ASSERT_EQ(Get(u"Label:1", Out), EFI_SUCCESS);
  EXPECT_EQ(Out, Prefix + u"&KEYWORD=Label:1&VALUE=00610062");
  ASSERT_EQ(Get(u"Lock", Out), EFI_SUCCESS);
  EXPECT_EQ(Out, Prefix + u"&KEYWORD=Lock&VALUE=00&READONLY");

  ASSERT_EQ(Set(u"Count:1", u"beef"), EFI_SUCCESS);
  EXPECT_EQ(gKeywordDriver.Store[2], 0xEF);
  EXPECT_EQ(gKeywordDriver.Store[3], 0xBE);
  // Only the question's own field is routed: the driver acts on that offset.
  EXPECT_NE(gKeywordDriver.LastRoute.find(u"&OFFSET=0002&WIDTH=0002&VALUE=beef"), std::u16string::npos);
  ASSERT_EQ(Set(u"Label:1", u"0078"), EFI_SUCCESS);
  // The whole field of 4 characters, 8 bytes, is rewritten. The old 'b' at offset 6 must be
  // cleared, or it could return behind a longer text.
  EXPECT_EQ(0, std::memcmp(gKeywordDriver.Store + 4, (const uint8_t[]){'x', 0, 0, 0, 0, 0, 0, 0}, 8));

  // Every keyword of the namespace at once.
  std::u16string Namespace = u"x-UEFI-ns";
  EFI_STRING Progress = nullptr, Results = nullptr;
  UINT32 Error = 0;
  // A null keyword string asks for the whole namespace. Each result repeats the namespace and
  // path, and they come in the order of the questions in the form.
  ASSERT_EQ(K()->GetData(K(), Namespace.data(), nullptr, &Progress, &Error, &Results), EFI_SUCCESS);
  std::u16string All = Results;
  Fake.Bs()->FreePool(Results);
  EXPECT_EQ(All, Prefix + u"&KEYWORD=Count:1&VALUE=beef&" + Prefix + u"&KEYWORD=Label:1&VALUE=0078&" +
                     Prefix + u"&KEYWORD=Lock&VALUE=00&READONLY");
}

TEST_F(KeywordTest, RefusalsCarryTheirErrorBits) {
  // Count:1 has 2 bytes, so 10000 hex does not fit, and 12g4 is not hex. Label:1 takes at most 4
  // characters of four digits each: five characters are too many, and 006 is not a whole one.
  struct Case {
    std::u16string Keyword, Value, Namespace;
    EFI_STATUS Status;
    UINT32 Error;
  } Cases[] = {
      {u"Count:1", u"1", u"x-UEFI-other", EFI_NOT_FOUND, KEYWORD_HANDLER_NAMESPACE_ID_NOT_FOUND},
      {u"Count:2", u"1", u"x-UEFI-ns", EFI_NOT_FOUND, KEYWORD_HANDLER_KEYWORD_NOT_FOUND},
      {u"Count:1", u"10000", u"x-UEFI-ns", EFI_INVALID_PARAMETER,
       KEYWORD_HANDLER_INCOMPATIBLE_VALUE_DETECTED},
      {u"Count:1", u"12g4", u"x-UEFI-ns", EFI_INVALID_PARAMETER, KEYWORD_HANDLER_INCOMPATIBLE_VALUE_DETECTED},
      {u"Label:1", u"00610062006300640065", u"x-UEFI-ns", EFI_INVALID_PARAMETER,
       KEYWORD_HANDLER_INCOMPATIBLE_VALUE_DETECTED},
      {u"Label:1", u"006", u"x-UEFI-ns", EFI_INVALID_PARAMETER, KEYWORD_HANDLER_INCOMPATIBLE_VALUE_DETECTED},
      {u"Lock", u"1", u"x-UEFI-ns", EFI_ACCESS_DENIED, KEYWORD_HANDLER_ACCESS_NOT_PERMITTED},
  };
  for (const Case &C : Cases) {
    UINT32 Error = 0;
    EXPECT_EQ(Set(C.Keyword, C.Value, &Error, C.Namespace), C.Status) << Utf16ToUtf8(C.Keyword);
    EXPECT_EQ(Error, C.Error) << Utf16ToUtf8(C.Keyword);
  }
  // Every refusal above must come before the driver is called.
  EXPECT_TRUE(gKeywordDriver.LastRoute.empty());
  // Malformed strings and a path no list has.
  EFI_STRING Progress = nullptr;
  UINT32 Error = 0;
  std::u16string NoKeyword = u"NAMESPACE=x-UEFI-ns&PATH=" + HexPath(Path) + u"&VALUE=1";
  EXPECT_EQ(K()->SetData(K(), NoKeyword.data(), &Progress, &Error), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Error, KEYWORD_HANDLER_MALFORMED_STRING);
  std::u16string OddPath = u"NAMESPACE=x-UEFI-ns&PATH=7f&KEYWORD=Count:1&VALUE=1";
  EXPECT_EQ(K()->SetData(K(), OddPath.data(), &Progress, &Error), EFI_NOT_FOUND);
  EXPECT_EQ(Error, KEYWORD_HANDLER_KEYWORD_NOT_FOUND);
  // A second item after a good one: Progress points at the item that failed.
  std::u16string Two = u"NAMESPACE=x-UEFI-ns&PATH=" + HexPath(Path) + u"&KEYWORD=Count:1&VALUE=5&" +
                       u"NAMESPACE=x-UEFI-ns&PATH=" + HexPath(Path) + u"&KEYWORD=Nope&VALUE=5";
  // The items are handled in turn, and a later failure does not undo an earlier one: the 5 of the
  // first item is in the store. Here Progress includes the '&' before the failing item, unlike in
  // ExtractConfig.
  EXPECT_EQ(K()->SetData(K(), Two.data(), &Progress, &Error), EFI_NOT_FOUND);
  EXPECT_EQ(std::u16string(Progress).rfind(u"&NAMESPACE=", 0), 0u);
  EXPECT_EQ(gKeywordDriver.Store[2], 5);
  // The driver's refusal comes back with its status.
  gKeywordDriver.RouteAnswer = EFI_DEVICE_ERROR;
  // The value itself is valid, so the error can come only from the driver, and its status is
  // passed through with the general error bit.
  EXPECT_EQ(Set(u"Count:1", u"7", &Error), EFI_DEVICE_ERROR);
  EXPECT_EQ(Error, KEYWORD_HANDLER_UNDEFINED_PROCESSING_ERROR);
}

}  // namespace
}  // namespace host_devices
