// Load options of the boot manager on the host platform: names, reading and its
// validity rule, free numbers, adding and erasing under injected faults, and the boot
// options of "BootOrder".
#include <Library/BootManagerLib.h>
#include <Library/MemoryAllocationLib.h>

#include <cstring>

#include "BootManagerPlatform.h"

namespace {

using bm_test::BootManagerPlatform;
using bm_test::Bytes;
using bm_test::kGlobal;

// A record of our own over a short path (owned by the test).
struct TestOption {
  LoadOptionRecord Record{};
  // Declare it after the BootManagerPlatform: locals are destroyed in reverse order, so the record
  // is released while the platform and the library's globals still stand. Without a number the
  // record is unassigned, which BmLoadOptionAdd fills in and BmLoadOptionStore refuses.
  explicit TestOption(const char16_t *Description, UINTN Number = LOAD_OPTION_NUMBER_UNASSIGNED,
                      UINT32 Type = LoadOptionTypeBoot) {
    // A fatal assertion returns from its function and cannot be used in a constructor, so a failed
    // init is recorded here and the test body still runs.
    EXPECT_EQ(BmLoadOptionInit(&Record, Number, Type, LOAD_OPTION_ACTIVE, Description,
                               (const EFI_DEVICE_PATH_PROTOCOL *)bm_test::kShortPath.data(), nullptr, 0),
              EFI_SUCCESS);
  }
  ~TestOption() { BmLoadOptionRelease(&Record); }
};

TEST(BmLoadOption, OnlyUpperCaseDigitsMakeAName) {
  // Type and Number are compared only when Valid is true. Of the refused names, "Boot000a" has a
  // lower-case digit, "Boot001" three digits, "Boot00012" five, "boot0001" a prefix in the wrong
  // case and "Boot" no digits at all. "Boot001A" reads as 1 * 16 + 10 = 0x1A.
  struct Case {
    const char16_t *Name;
    bool Valid;
    UINT32 Type;
    UINTN Number;
  } Cases[] = {
      {u"Boot000a", false, 0, 0},
      {u"Boot001", false, 0, 0},
      {u"boot0001", false, 0, 0},
      {u"Boot00012", false, 0, 0},
      {u"Boot", false, 0, 0},
      {u"Boot001A", true, LoadOptionTypeBoot, 0x1A},
      {u"SysPrep0001", true, LoadOptionTypeSysPrep, 1},
      {u"PlatformRecovery0001", true, LoadOptionTypePlatformRecovery, 1},
      {u"DriverFFFF", true, LoadOptionTypeDriver, 0xFFFF},
  };
  BootManagerPlatform M;
  for (const Case &C : Cases) {
    // 99 is neither a type nor a number of the table, so a valid name passes only if the parser
    // writes both outputs.
    UINT32 Type = 99;
    UINTN Number = 99;
    EXPECT_EQ(BmParseLoadOptionName(C.Name, &Type, &Number), C.Valid) << host::Utf8FromUcs2(C.Name);
    if (C.Valid) {
      EXPECT_EQ(Type, C.Type);
      EXPECT_EQ(Number, C.Number);
    }
    // A name that is no load-option name is refused before anything is read, even when
    // such a variable holds a valid option.
    M.Put(C.Name, bm_test::ValidOption());
    // Zeroed so that the release below, which also runs after a refused read, meets null pointers
    // and not stack garbage.
    LoadOptionRecord Record{};
    EFI_STATUS Status = BmLoadOptionRead(C.Name, &kGlobal, &Record);
    // The variable exists by now, so a refused name must give EFI_INVALID_PARAMETER; EFI_NOT_FOUND
    // would mean that the name had been looked up.
    EXPECT_EQ(Status, C.Valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    BmLoadOptionRelease(&Record);
  }
  // The editor's own reader keeps taking either case.
  EXPECT_TRUE(LoadOptionNameParse(u"Boot000a", nullptr, nullptr));
}

TEST(BmLoadOption, ReadAppliesTheValidityRule) {
  // A lone end node: type 0x7F, sub-type 0xFF and the length 4 in little-endian order.
  const Bytes End = {0x7F, 0xFF, 4, 0};
  struct Case {
    const char *Why;
    // The unterminated description runs to the end of the data. The zero-length node would hold a
    // walk that steps by node length on the spot for ever. Six bytes hold the attributes and the
    // path length but no description.
    Bytes Data;
    EFI_STATUS Status;
    UINT32 OptionalSize;
  } Cases[] = {
      {"description without NUL", bm_test::StoredOption(1, 4, u"Disk", {}, {}, false), EFI_INVALID_PARAMETER,
       0},
      {"path length 0", bm_test::StoredOption(1, 0, u"Disk", End), EFI_INVALID_PARAMETER, 0},
      {"zero-length node", bm_test::StoredOption(1, 8, u"D", {0x04, 0x04, 0, 0, 0x7F, 0xFF, 4, 0}),
       EFI_INVALID_PARAMETER, 0},
      {"six bytes", Bytes{1, 0, 0, 0, 4, 0}, EFI_INVALID_PARAMETER, 0},
      // Longer than the path: the optional data starts after FilePathListLength bytes.
      {"path length past the end node",
       bm_test::StoredOption(1, 16, u"D", bm_test::kShortPath, {0, 0, 0, 0, 7, 8}), EFI_SUCCESS, 2},
      {"nothing after the path", bm_test::ValidOption(), EFI_SUCCESS, 0},
  };
  BootManagerPlatform M;
  for (const Case &C : Cases) {
    // Each case overwrites the same variable, so one platform serves them all.
    M.Put(u"Boot0007", C.Data);
    LoadOptionRecord Record{};
    // Fatal, because the field checks below mean nothing when the read ended in another way than
    // expected.
    ASSERT_EQ(BmLoadOptionRead(u"Boot0007", &kGlobal, &Record), C.Status) << C.Why;
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(Record.OptionNumber, 7u) << C.Why;
      EXPECT_EQ(Record.OptionType, (UINT32)LoadOptionTypeBoot);
      // Traced for the long path: kShortPath has 12 bytes and the length field says 16, so the
      // first 4 of the 6 extra bytes still count as path, and 7 and 8 are left as 2 bytes of
      // optional data.
      EXPECT_EQ(Record.OptionalDataSize, C.OptionalSize) << C.Why;
      // Pointer and size go together: no data means a null pointer, not an empty allocation.
      EXPECT_EQ(Record.OptionalData == nullptr, C.OptionalSize == 0) << C.Why;
      if (C.OptionalSize != 0) EXPECT_EQ(Record.OptionalData[0], 7);
      EXPECT_EQ(memcmp(&Record.VendorGuid, &kGlobal, sizeof(EFI_GUID)), 0);
    }
    BmLoadOptionRelease(&Record);
  }
  LoadOptionRecord Record{};
  // A missing variable is told apart from a damaged one, which gives EFI_INVALID_PARAMETER.
  EXPECT_EQ(BmLoadOptionRead(u"Boot0008", &kGlobal, &Record), EFI_NOT_FOUND);
}

TEST(BmLoadOption, StoreAndReadBackKeepTheNumber) {
  BootManagerPlatform M;
  TestOption Option(u"Round trip", 0x1A);
  // Taken from the pool because the record's release frees it. The size 3 leaves out the literal's
  // NUL. Init was given no optional data, so no earlier buffer is lost here.
  Option.Record.OptionalData = (UINT8 *)PoolAllocateCopy(3, "xyz");
  Option.Record.OptionalDataSize = 3;
  ASSERT_EQ(BmLoadOptionStore(&Option.Record), EFI_SUCCESS);
  uint32_t Attributes = 0;
  EXPECT_FALSE(M.Get(u"Boot001A", &Attributes).empty());
  // 7 is non-volatile (1), boot-service access (2) and runtime access (4).
  EXPECT_EQ(Attributes, 7u);
  LoadOptionRecord Back{};
  ASSERT_EQ(BmLoadOptionRead(u"Boot001A", &kGlobal, &Back), EFI_SUCCESS);
  EXPECT_EQ(Back.OptionNumber, 0x1Au);
  // The comparison does not look at the option number, which is why the number has its own check
  // above. Index 0 says that the one record read back equals the one stored.
  EXPECT_EQ(BmLoadOptionIndexOf(&Option.Record, &Back, 1), 0);
  BmLoadOptionRelease(&Back);

  TestOption Unnumbered(u"No number");
  // An unassigned number names no variable. Picking a free one is the work of BmLoadOptionAdd, so
  // the store refuses instead of choosing.
  EXPECT_EQ(BmLoadOptionStore(&Unnumbered.Record), EFI_INVALID_PARAMETER);
}

TEST(BmLoadOption, PlatformRecoveryOptionsAreVolatileAndLocked) {
  BootManagerPlatform M;
  TestOption Option(u"Recovery", 1, LoadOptionTypePlatformRecovery);
  ASSERT_EQ(BmLoadOptionStore(&Option.Record), EFI_SUCCESS);
  uint32_t Attributes = 0;
  EXPECT_FALSE(M.Get(u"PlatformRecovery0001", &Attributes).empty());
  // 6 is boot-service access (2) and runtime access (4) without the non-volatile bit (1).
  EXPECT_EQ(Attributes, 6u);
  // Fatal, since the next line reads the first element.
  ASSERT_EQ(M.Support->Locked.size(), 1u);
  EXPECT_EQ(M.Support->Locked[0].first, u"PlatformRecovery0001");
  // Locked: no later write changes it.
  EXPECT_EQ(BmLoadOptionStore(&Option.Record), EFI_WRITE_PROTECTED);
}

TEST(BmLoadOption, IndexOfIgnoresTheNumberButNotLetterCase) {
  BootManagerPlatform M;
  TestOption A(u"Disk", 1), B(u"Disk", 2), C(u"disk", 3);
  // These are shallow copies that share their pointers with B and C. The array must not be
  // released, or the strings and paths would be freed twice.
  LoadOptionRecord Array[2] = {C.Record, B.Record};
  // The search passes element 0, whose description differs only in letter case, and stops at
  // element 1 although its number is 2 and not 1.
  EXPECT_EQ(BmLoadOptionIndexOf(&A.Record, Array, 2), 1);
  // With a count of 1 only the "disk" record is looked at, so nothing matches.
  EXPECT_EQ(BmLoadOptionIndexOf(&A.Record, Array, 1), -1);
}

TEST(BmLoadOption, InitChecksItsCopies) {
  BootManagerPlatform M;
  const char16_t *Description = u"Copy me";
  const EFI_DEVICE_PATH_PROTOCOL *Path = (const EFI_DEVICE_PATH_PROTOCOL *)bm_test::kShortPath.data();
  // Init makes three copies: description, path and optional data. Letting 0, 1 and then 2
  // allocations through makes each copy fail once.
  for (long Allowed = 0; Allowed < 3; Allowed++) {
    size_t Before = M.P.LivePoolAllocations();
    LoadOptionRecord Record;
    // The fill makes every pointer non-null beforehand, so the null checks below show that a
    // failed init clears them itself.
    memset(&Record, 0xA5, sizeof(Record));
    M.P.FailAllocationsAfter(Allowed);
    EXPECT_EQ(BmLoadOptionInit(&Record, 1, LoadOptionTypeBoot, 1, Description, Path, "ab", 2),
              EFI_OUT_OF_RESOURCES)
        << Allowed;
    // Ends the injection, so that the later calls can allocate again.
    M.P.FailAllocationsAfter(-1);
    EXPECT_EQ(Record.Description, nullptr);
    EXPECT_EQ(Record.FilePath, nullptr);
    EXPECT_EQ(Record.OptionalData, nullptr);
    // An unchanged count shows that the copies made before the failing one were freed.
    EXPECT_EQ(M.P.LivePoolAllocations(), Before) << Allowed;
  }
  LoadOptionRecord Record{};
  // Optional data and its size must agree: a pointer with size 0 is refused, and so is a null
  // pointer with size 2.
  EXPECT_EQ(BmLoadOptionInit(&Record, 1, LoadOptionTypeBoot, 1, Description, Path, "ab", 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(BmLoadOptionInit(&Record, 1, LoadOptionTypeBoot, 1, Description, Path, nullptr, 2),
            EFI_INVALID_PARAMETER);
  // Every other argument is valid here, so the refusal comes from type 4 alone.
  EXPECT_EQ(BmLoadOptionInit(&Record, 1, 4, 1, Description, Path, nullptr, 0), EFI_INVALID_PARAMETER);
}

TEST(BmLoadOption, FreeNumberSkipsTheOrderBootNextAndExistingOptions) {
  // The answer is the lowest number that is not in the order, not in "BootNext" and has no
  // variable. With the order 1, 2 and a stored Boot0000, the numbers 0, 1 and 2 are taken, which
  // gives 3.
  struct Case {
    const char *Why;
    std::vector<uint16_t> Order;
    int BootNext;  // -1: none
    std::vector<const char16_t *> Unlisted;
    EFI_STATUS Status;
    uint16_t Number;
  } Cases[] = {
      {"0, 1, 2", {0, 1, 2}, -1, {}, EFI_SUCCESS, 3},
      {"1, 2", {1, 2}, -1, {}, EFI_SUCCESS, 0},
      {"0 and BootNext 1", {0}, 1, {}, EFI_SUCCESS, 2},
      {"1, 2 and an unlisted Boot0000", {1, 2}, -1, {u"Boot0000"}, EFI_SUCCESS, 3},
      {"no order, Boot0000 and Boot0001", {}, -1, {u"Boot0000", u"Boot0001"}, EFI_SUCCESS, 2},
      {"no order", {}, -1, {}, EFI_SUCCESS, 0},
  };
  for (const Case &C : Cases) {
    // A fresh platform for each case, since variables left from an earlier one would occupy
    // numbers.
    BootManagerPlatform M;
    // An empty list deletes the variable, so the "no order" cases run without any "BootOrder".
    M.PutOrder(u"BootOrder", C.Order);
    // "BootNext" holds one 16-bit little-endian number; the high byte is 0 for these small values.
    if (C.BootNext >= 0) M.Put(u"BootNext", {(uint8_t)C.BootNext, 0});
    for (const char16_t *Name : C.Unlisted) M.Put(Name, bm_test::ValidOption());
    UINT16 Number = 0xEEEE;
    EXPECT_EQ(BmFindFreeOptionNumber(LoadOptionTypeBoot, &Number), C.Status) << C.Why;
    EXPECT_EQ(Number, C.Number) << C.Why;
  }
  // Every number listed: none is free.
  BootManagerPlatform M;
  // 0x10000 entries cover every 16-bit number once, in falling order from 0xFFFF to 0, which makes
  // 131072 bytes of variable data.
  std::vector<uint16_t> All(0x10000);
  for (size_t I = 0; I < All.size(); I++) All[I] = (uint16_t)(0xFFFF - I);
  M.PutOrder(u"DriverOrder", All);
  UINT16 Number = 0;
  EXPECT_EQ(BmFindFreeOptionNumber(LoadOptionTypeDriver, &Number), EFI_OUT_OF_RESOURCES);
  // UEFI defines no order variable for platform recovery options, so the type is refused whatever
  // numbers are in use.
  EXPECT_EQ(BmFindFreeOptionNumber(LoadOptionTypePlatformRecovery, &Number), EFI_INVALID_PARAMETER);
}

TEST(BmLoadOption, AddAppendsAndRefusesAListedNumber) {
  BootManagerPlatform M;
  M.PutOrder(u"BootOrder", {4, 0});
  TestOption New(u"New");
  ASSERT_EQ(BmLoadOptionAdd(&New.Record), EFI_SUCCESS);
  // 0 is listed and 1 is the lowest free number. It is written back into the caller's record and
  // goes to the end of the order, which is not sorted.
  EXPECT_EQ(New.Record.OptionNumber, 1u);
  EXPECT_EQ(M.Order(), (std::vector<uint16_t>{4, 0, 1}));
  EXPECT_TRUE(M.Has(u"Boot0001"));

  // Number 4 was listed without a variable until now. Storing one lets the test show that the
  // refused add leaves its content alone.
  M.Put(u"Boot0004", bm_test::ValidOption(u"Old"));
  TestOption Again(u"Again", 4);
  EXPECT_EQ(BmLoadOptionAdd(&Again.Record), EFI_ALREADY_STARTED);
  EXPECT_EQ(M.Order(), (std::vector<uint16_t>{4, 0, 1}));
  EXPECT_EQ(M.Get(u"Boot0004"), bm_test::ValidOption(u"Old"));

  TestOption Recovery(u"Recovery", 1, LoadOptionTypePlatformRecovery);
  EXPECT_EQ(BmLoadOptionAdd(&Recovery.Record), EFI_INVALID_PARAMETER);
}

TEST(BmLoadOption, FailedAddAndEraseLeaveBothVariablesAsTheyWere) {
  struct Case {
    const char *Why;
    const char16_t *Failing;
    bool Add;  // else erase number 3
  } Cases[] = {
      {"add, order write fails", u"BootOrder", true},
      {"add, option write fails", u"Boot0003", true},
      {"erase, order write fails", u"BootOrder", false},
      {"erase, option delete fails", u"Boot0003", false},
  };
  for (const Case &C : Cases) {
    host_boot::BootSupportOptions Options;
    // The fault goes by variable name and is set before the platform is built. Put asserts success
    // on the same names below, so the test depends on its own writes passing by the fault while
    // the library's writes meet it.
    Options.VariableFaults.push_back({C.Failing, EFI_DEVICE_ERROR});
    BootManagerPlatform M(Options);
    // Boot0003 exists but nothing lists it when adding; it is listed when erasing.
    M.PutOrder(u"BootOrder", C.Add ? std::vector<uint16_t>{1, 2} : std::vector<uint16_t>{1, 3, 2});
    M.Put(u"Boot0003", bm_test::ValidOption(u"Kept"));
    std::vector<uint16_t> OrderBefore = M.Order();
    EFI_STATUS Status;
    if (C.Add) {
      // Boot0003 exists but is unlisted, so the add may replace it. If the order write then fails,
      // the old "Kept" content has to be there again; merely deleting the new option would lose
      // it.
      TestOption New(u"New", 3);
      Status = BmLoadOptionAdd(&New.Record);
    } else {
      Status = BmLoadOptionErase(3, LoadOptionTypeBoot);
    }
    EXPECT_EQ(Status, EFI_DEVICE_ERROR) << C.Why;
    EXPECT_EQ(M.Order(), OrderBefore) << C.Why;
    EXPECT_EQ(M.Get(u"Boot0003"), bm_test::ValidOption(u"Kept")) << C.Why;
  }
}

TEST(BmLoadOption, EraseRemovesTheFirstOccurrenceOnly) {
  BootManagerPlatform M;
  M.PutOrder(u"BootOrder", {1, 2, 1});
  M.Put(u"Boot0001", bm_test::ValidOption());
  EXPECT_EQ(BmLoadOptionErase(1, LoadOptionTypeBoot), EFI_SUCCESS);
  // One entry goes for each call: {1, 2, 1} becomes {2, 1}, and the second 1 stays listed although
  // its variable is deleted.
  EXPECT_EQ(M.Order(), (std::vector<uint16_t>{2, 1}));
  EXPECT_FALSE(M.Has(u"Boot0001"));
  // Absent from the order and without a variable: the order stays, the delete reports it.
  EXPECT_EQ(BmLoadOptionErase(5, LoadOptionTypeBoot), EFI_NOT_FOUND);
  EXPECT_EQ(M.Order(), (std::vector<uint16_t>{2, 1}));
  // 0x10000 does not fit a 16-bit order entry; cut down to 16 bits it would name option 0.
  EXPECT_EQ(BmLoadOptionErase(0x10000, LoadOptionTypeBoot), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BmLoadOptionErase(1, 4), EFI_INVALID_PARAMETER);
}

TEST(BmLoadOption, BootOptionsFromOrderDropOnlyMissingOptions) {
  BootManagerPlatform M;
  EXPECT_EQ(
      [] {
        // Preset to 9, so the check shows that the count is set to 0 even when there is no list to
        // return.
        UINTN Count = 9;
        LoadOptionRecord *None = BmBootOptionsFromOrder(&Count);
        return None == nullptr && Count == 0;
      }(),
      true);
  M.PutOrder(u"BootOrder", {3, 1, 2, 4});
  M.Put(u"Boot0001", bm_test::ValidOption(u"One"));
  M.Put(u"Boot0003", bm_test::ValidOption(u"Three"));
  // A path length of 0 breaks the validity rule, so this option exists but cannot be read.
  M.Put(u"Boot0004", bm_test::StoredOption(1, 0, u"Damaged", {0x7F, 0xFF, 4, 0}));
  UINTN Count = 0;
  LoadOptionRecord *Options = BmBootOptionsFromOrder(&Count);
  // Of 3, 1, 2 and 4, number 2 is missing and 4 is damaged, which leaves two records. They keep
  // the order of "BootOrder", so 3 comes before 1.
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(std::u16string((const char16_t *)Options[0].Description), u"Three");
  EXPECT_EQ(Options[1].OptionNumber, 1u);
  // The caller owns the array and its records and gives both back with this one call.
  EXPECT_EQ(BmLoadOptionArrayRelease(Options, Count), EFI_SUCCESS);
  // Boot0002 is gone from the order; the damaged Boot0004 stays for its owner to mend.
  EXPECT_EQ(M.Order(), (std::vector<uint16_t>{3, 1, 4}));
  EXPECT_NE(M.P.DebugLog().find("[Bds] Boot0002 doesn't exist"), std::string::npos);
  EXPECT_TRUE(M.Has(u"Boot0004"));
}

}  // namespace
