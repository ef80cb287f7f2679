// Corvath over two databases: the joined token space, HII tokens in variables, the
// set-callbacks, SKU selection and the inputs that must stop the service.
#include <Protocol/VariableLock.h>

#include "CorvathFixture.h"

namespace {

using namespace corvath_test;

struct TwoDatabases {
  Bytes PreAllSku = FileBytes(Images() + "/TwoDatabases.premem");
  Bytes Boot = FileBytes(Images() + "/TwoDatabases.boot");
  HobList Hobs;
  // The database HOB and, with AllSku, the all-SKU HOB after it.
  void *List(bool AllSku = true) {
    Hobs.AddGuid(gPcdDataBaseHobGuid, DatabaseOf(PreAllSku));
    if (AllSku) Hobs.AddGuid(gPcdDataBaseHobGuid, PreAllSku);
    return Hobs.Finish();
  }
};

constexpr UINTN kP = 4, kT = 10;

TEST(CorvathSpace, JoinsBothDatabasesUnderOneNumbering) {
  TwoDatabases Images;
  CorvathPlatform C;
  ASSERT_EQ(C.Run(Images.Boot, Images.List()), EFI_SUCCESS);
  PCD_PROTOCOL *Pcd = C.Pcd();
  EXPECT_EQ(Pcd->Get8(1), 0x12);
  EXPECT_EQ(Pcd->Get16(2), 0x3456);
  EXPECT_EQ(Pcd->Get32(kP + 1), 42u) << "boot-services numbers start at P + 1";
  EXPECT_EQ(Pcd->Get8Ex(&kTestSpace, 7), 9);
  EXPECT_EQ(Pcd->Get32Ex(&kTestSpace, 9), 99u);
  EXPECT_EQ(Pcd->Get8Ex(&kBootSpace, 1), 1);
  EXPECT_EQ(Pcd->Set16(2, 0x1234), EFI_SUCCESS);
  EXPECT_EQ(Pcd->Get16(2), 0x1234);
  EXPECT_EQ(Pcd->Set32(kP + 1, 7), EFI_SUCCESS);
  EXPECT_EQ(Pcd->Get32(kP + 1), 7u);
  EXPECT_EQ(Pcd->Set16(kP + 1, 7), EFI_INVALID_PARAMETER) << "a 32-bit token";
  EXPECT_EQ(Pcd->GetSize(kP + 1), 4u);

  // The ex walk of a space in both maps: pre-memory tokens first, then the boot ones.
  std::vector<UINTN> Walk;
  UINTN Token = 0;
  EFI_STATUS Status;
  while ((Status = Pcd->GetNextToken(&kTestSpace, &Token)) == EFI_SUCCESS && Token != 0)
    Walk.push_back(Token);
  EXPECT_EQ(Walk, (std::vector<UINTN>{7, 8, 9}));
  EXPECT_EQ(Token, 0u);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  // Number-only tokens: 1..P less the ex ones, then the boot-services ones.
  std::vector<UINTN> Numbers;
  Token = 0;
  while (Pcd->GetNextToken(nullptr, &Token) == EFI_SUCCESS && Token != 0) Numbers.push_back(Token);
  EXPECT_EQ(Numbers, (std::vector<UINTN>{1, 2, 5, 6, 7, 8}));
  // Spaces in order of first appearance, each once.
  std::vector<EFI_GUID> Spaces;
  const EFI_GUID *Space = nullptr;
  while (Pcd->GetNextTokenSpace(&Space) == EFI_SUCCESS && Space != nullptr) Spaces.push_back(*Space);
  ASSERT_EQ(Spaces.size(), 2u);
  EXPECT_EQ(memcmp(&Spaces[0], &kTestSpace, 16), 0);
  EXPECT_EQ(memcmp(&Spaces[1], &kBootSpace, 16), 0);

  auto *Info = (GET_PCD_INFO_PROTOCOL *)nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gGetPcdInfoProtocolGuid, nullptr, (VOID **)&Info), EFI_SUCCESS);
  EFI_PCD_INFO I{};
  ASSERT_EQ(Info->GetInfo(kP + 1, &I), EFI_SUCCESS);
  EXPECT_EQ(I.PcdType, EFI_PCD_TYPE_32);
  ASSERT_NE(I.PcdName, nullptr);
  EXPECT_STREQ((const char *)I.PcdName, "gTestSpace.BootDword");
  gBS->FreePool(I.PcdName);
  EXPECT_EQ(Info->GetInfo(3, &I), EFI_NOT_FOUND) << "an ex token has no number-only information";
  ASSERT_EQ(Info->GetInfoEx(&kTestSpace, 9, &I), EFI_SUCCESS);
  EXPECT_STREQ((const char *)I.PcdName, "gTestSpace.ExBoot");
  gBS->FreePool(I.PcdName);
  EXPECT_TRUE(C.Machine.Assertions.empty());
}

TEST(CorvathSpace, WithoutADatabaseHobNumbersStartWithTheBootTokens) {
  TwoDatabases Images;
  CorvathPlatform C;
  HobList Empty;
  ASSERT_EQ(C.Run(Images.Boot, Empty.Finish()), EFI_SUCCESS);
  PCD_PROTOCOL *Pcd = C.Pcd();
  EXPECT_EQ(Pcd->Get32(1), 42u);
  EXPECT_EQ(Pcd->Get32(2), 5u);
  std::vector<UINTN> Numbers;
  UINTN Token = 0;
  while (Pcd->GetNextToken(nullptr, &Token) == EFI_SUCCESS && Token != 0) Numbers.push_back(Token);
  EXPECT_EQ(Numbers, (std::vector<UINTN>{1, 2, 3, 4}));
  EXPECT_TRUE(C.Machine.Assertions.empty());
  // The build numbered the ex tokens after the pre-memory ones: without that database
  // they lie past T and are refused, never resolved outside the tables.
  EXPECT_EQ(Pcd->Get32Ex(&kTestSpace, 9), 0u);
  EXPECT_FALSE(C.Machine.Assertions.empty());
}

// Every fault below is an assertion of the service, and none reads outside the tables.
TEST(CorvathSpace, ConsistencyFaultsStopTheRun) {
  TwoDatabases Images;
  CorvathPlatform C;
  ASSERT_EQ(C.Run(Images.Boot, Images.List()), EFI_SUCCESS);
  PCD_PROTOCOL *Pcd = C.Pcd();
  struct Case {
    const char *What;
    std::function<void()> Call;
  } Cases[] = {
      {"token 0", [&] { Pcd->Get8(0); }},
      {"above T", [&] { Pcd->Get32(kT + 1); }},
      {"set above T", [&] { Pcd->Set32(kT + 1, 1); }},
      {"wrong width", [&] { Pcd->Get16(kP + 1); }},
      {"absent pair", [&] { Pcd->Get8Ex(&kBootSpace, 2); }},
      {"default store set",
       [&] { Pcd->Set16Ex(&gEfiZornModulePkgTokenSpaceGuid, PCD_DEFAULT_STORE_ID_TOKEN, 0); }},
  };
  for (const Case &Each : Cases) {
    C.Machine.Assertions.clear();
    Each.Call();
    EXPECT_FALSE(C.Machine.Assertions.empty()) << Each.What;
  }
}

TEST(CorvathSpace, BadOwnImageIsRefused) {
  TwoDatabases Images;
  struct Case {
    const char *What;
    size_t Offset;
    uint8_t Value;
  } Cases[] = {{"signature", 0, 0x00}, {"format version", 16, 6}};
  for (const Case &Each : Cases) {
    CorvathPlatform C;
    Bytes Bad = Images.Boot;
    Bad[Each.Offset] = Each.Value;
    HobList Empty;
    EXPECT_EQ(C.Run(Bad, Empty.Finish()), EFI_VOLUME_CORRUPTED) << Each.What;
    EXPECT_FALSE(C.Machine.Assertions.empty()) << Each.What;
  }
}

// HII tokens live in the variable "Conf": HiiDword at 0 (4 bytes, lock), HiiBuffer at 4
// (2 of 8 bytes), HiiWord at 8 (2 bytes, attributes 3).
TEST(CorvathHii, FirstSetCreatesTheVariableWithEverySiblingsDefault) {
  TwoDatabases Images;
  CorvathPlatform C;
  ASSERT_EQ(C.Run(Images.Boot, Images.List()), EFI_SUCCESS);
  PCD_PROTOCOL *Pcd = C.Pcd();
  EXPECT_EQ(Pcd->Get32(kP + 2), 5u) << "no variable: the default";
  ASSERT_EQ(Pcd->Set32(kP + 2, 0x11223344), EFI_SUCCESS);
  Bytes Data;
  uint32_t Attributes = 0;
  ASSERT_TRUE(C.P.ReadVariable(u"Conf", kTestVendor, Data, &Attributes));
  EXPECT_EQ(Data, (Bytes{0x44, 0x33, 0x22, 0x11, 0xAA, 0xBB, 0, 0, 0x77, 0}))
      << "sized to the furthest token";
  EXPECT_EQ(Attributes, 7u) << "attributes 0 create the variable non-volatile, boot and runtime";
  EXPECT_EQ(Pcd->Get32(kP + 2), 0x11223344u);

  // A pointer value past the end enlarges the variable.
  uint8_t Long[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  UINTN Size = sizeof(Long);
  ASSERT_EQ(Pcd->SetPtr(kP + 3, &Size, Long), EFI_SUCCESS);
  ASSERT_TRUE(C.P.ReadVariable(u"Conf", kTestVendor, Data, &Attributes));
  EXPECT_EQ(Data, (Bytes{0x44, 0x33, 0x22, 0x11, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Attributes, 7u) << "a head with attributes 0 keeps the variable's own";
  EXPECT_EQ(Pcd->GetSize(kP + 3), 8u);
  Size = 9;
  EXPECT_EQ(Pcd->SetPtr(kP + 3, &Size, Long), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Size, 8u);

  // A head with its own attributes writes with them (the store refuses changing the
  // attributes of an existing variable, so start afresh).
  ASSERT_EQ(gRT->SetVariable((CHAR16 *)u"Conf", (EFI_GUID *)&kTestVendor, 7, 0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Pcd->Set16(kP + 4, 0x0102), EFI_SUCCESS);
  ASSERT_TRUE(C.P.ReadVariable(u"Conf", kTestVendor, Data, &Attributes));
  EXPECT_EQ(Attributes, 3u);
  EXPECT_EQ(Data[8], 0x02);
  EXPECT_EQ(Pcd->Get16(kP + 4), 0x0102);
  EXPECT_TRUE(C.Machine.Assertions.empty());
}

std::vector<std::u16string> gLockRequests;
EFI_STATUS EFIAPI RecordLock(VARIABLE_LOCK_PROTOCOL *, CONST CHAR16 *Name, CONST EFI_GUID *) {
  gLockRequests.push_back((const char16_t *)Name);
  return EFI_SUCCESS;
}

TEST(CorvathHii, LocksAreRequestedAtStartAndOnEveryLaterInstall) {
  TwoDatabases Images;
  CorvathPlatform C;
  gLockRequests.clear();
  VARIABLE_LOCK_PROTOCOL Early{RecordLock};
  EFI_HANDLE EarlyHandle = nullptr;
  ASSERT_EQ(
      gBS->InstallProtocolInterface(&EarlyHandle, &gVariableLockProtocolGuid, EFI_NATIVE_INTERFACE, &Early),
      EFI_SUCCESS);
  ASSERT_EQ(C.Run(Images.Boot, Images.List()), EFI_SUCCESS);
  EXPECT_EQ(gLockRequests, (std::vector<std::u16string>{u"Conf"})) << "only the token asking for a lock";
  gBS->UninstallProtocolInterface(EarlyHandle, &gVariableLockProtocolGuid, &Early);
  VARIABLE_LOCK_PROTOCOL Late{RecordLock};
  EFI_HANDLE LateHandle = nullptr;
  ASSERT_EQ(
      gBS->InstallProtocolInterface(&LateHandle, &gVariableLockProtocolGuid, EFI_NATIVE_INTERFACE, &Late),
      EFI_SUCCESS);
  EXPECT_EQ(gLockRequests.size(), 2u);
  gBS->UninstallProtocolInterface(LateHandle, &gVariableLockProtocolGuid, &Late);
}

struct Seen {
  std::vector<std::pair<UINTN, uint32_t>> Calls;  // (token, value stored when called)
  PCD_PROTOCOL *Pcd = nullptr;
};
Seen gSeen;

VOID EFIAPI Observe(CONST EFI_GUID *, UINTN Token, VOID *Data, UINTN) {
  // The callback may use the service: the lock is not held yet, and the old value is still
  // in place.
  uint32_t Stored = gSeen.Pcd->Get32(Token == 9 ? kP + 5 : Token);
  gSeen.Calls.push_back({Token, Stored});
  (void)Data;
}
VOID EFIAPI Other(CONST EFI_GUID *, UINTN, VOID *, UINTN) {}

TEST(CorvathCallbacks, RunBeforeTheLockAndTheStoreAndAreListedOnce) {
  TwoDatabases Images;
  CorvathPlatform C;
  ASSERT_EQ(C.Run(Images.Boot, Images.List()), EFI_SUCCESS);
  PCD_PROTOCOL *Pcd = C.Pcd();
  gSeen = {};
  gSeen.Pcd = Pcd;
  ASSERT_EQ(Pcd->CallbackOnSet(nullptr, kP + 1, Observe), EFI_SUCCESS);
  ASSERT_EQ(Pcd->CallbackOnSet(nullptr, kP + 1, Observe), EFI_SUCCESS);
  ASSERT_EQ(Pcd->CallbackOnSet(&kTestSpace, 9, Observe), EFI_SUCCESS);
  ASSERT_EQ(Pcd->Set32(kP + 1, 1000), EFI_SUCCESS);
  ASSERT_EQ(Pcd->Set32Ex(&kTestSpace, 9, 5), EFI_SUCCESS);
  EXPECT_EQ(gSeen.Calls, (std::vector<std::pair<UINTN, uint32_t>>{{kP + 1, 42}, {9, 99}}));
  EXPECT_TRUE(C.Machine.Assertions.empty()) << "a callback using the service must not meet a held lock";
  EXPECT_EQ(Pcd->CancelCallback(nullptr, kP + 1, Observe), EFI_SUCCESS);
  EXPECT_EQ(Pcd->CancelCallback(nullptr, kP + 1, Observe), EFI_INVALID_PARAMETER) << "one entry only";
  EXPECT_EQ(Pcd->CancelCallback(nullptr, kP + 1, Other), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Pcd->CallbackOnSet(nullptr, kP + 1, nullptr), EFI_INVALID_PARAMETER);
  // Numbers outside 1..T never reach the callback table.
  for (UINTN Outside : {(UINTN)0, kT + 1, (UINTN)-1}) {
    EXPECT_EQ(Pcd->CallbackOnSet(nullptr, Outside, Observe), EFI_INVALID_PARAMETER) << Outside;
    EXPECT_EQ(Pcd->CancelCallback(nullptr, Outside, Observe), EFI_INVALID_PARAMETER) << Outside;
  }
}

TEST(CorvathSku, SetSkuChangesBothDatabasesOrNeither) {
  TwoDatabases Images;
  const auto *H = reinterpret_cast<const PcdDatabaseHeader *>(Images.Boot.data());
  {
    // The boot-services image lacks the record of SKU 2: nothing changes, not even the
    // pre-memory token whose record exists.
    CorvathPlatform C;
    Bytes Cut(Images.Boot.begin(), Images.Boot.begin() + ((H->ImageLength + 7) & ~7u));
    ASSERT_EQ(C.Run(Cut, Images.List()), EFI_SUCCESS);
    PCD_PROTOCOL *Pcd = C.Pcd();
    Pcd->SetSku(2);
    EXPECT_EQ(Pcd->Get8(1), 0x12);
    EXPECT_EQ(Pcd->Get32(kP + 1), 42u);
    auto *Info = (GET_PCD_INFO_PROTOCOL *)nullptr;
    ASSERT_EQ(gBS->LocateProtocol(&gGetPcdInfoProtocolGuid, nullptr, (VOID **)&Info), EFI_SUCCESS);
    EXPECT_EQ(Info->GetSku(), 0u);
  }
  {
    CorvathPlatform C;
    ASSERT_EQ(C.Run(Images.Boot, Images.List()), EFI_SUCCESS);
    PCD_PROTOCOL *Pcd = C.Pcd();
    Pcd->SetSku(3);  // not in the table
    EXPECT_EQ(Pcd->Get8(1), 0x12);
    Pcd->SetSku(2);
    EXPECT_EQ(Pcd->Get8(1), 0x22);
    EXPECT_EQ(Pcd->Get32(kP + 1), 43u);
    Pcd->SetSku(0);  // only once
    EXPECT_EQ(Pcd->Get8(1), 0x22);
  }
}

}  // namespace
