// The boot maintenance pages' storage and option commits in process: ExtractConfig and
// RouteConfig over the host routing, start-up values, each commit step (alone, failing,
// retried), deletions, orders with hidden options and past 100 entries, and new options
// picked through the file explorer and committed through the stand-in browser.
#include <Library/HiiLib.h>
#include <Library/UefiHiiServicesLib.h>

#include <chrono>
#include <cstdlib>

#include "BmmSession.h"

namespace bmm_test {
namespace {

using bmm::BmmFakeNvData;
using bmm::NoBootNext;
using S = ExplorerSession;

#define FIELD(Name) BMM_FIELD_OFFSET(Name), sizeof(BmmFakeNvData::Name)

// Boot0001 active, Boot0002 hidden, Boot0003 active, Boot0004 inactive; BootNext = 3;
// Driver0000 and Driver0001.
void FourBootTwoDriver(BmmSession &B) {
  B.Put(u"BootOrder", Order({1, 2, 3, 4}));
  B.Put(u"Boot0001", StoredOption(1, u"First", u"\\one.efi"));
  B.Put(u"Boot0002", StoredOption(9, u"Hidden", u"\\two.efi"));
  B.Put(u"Boot0003", StoredOption(1, u"Third", u"\\three.efi"));
  B.Put(u"Boot0004", StoredOption(0, u"Inactive", u"\\four.efi"));
  B.Put(u"BootNext", Order({3}));
  B.Put(u"DriverOrder", Order({0, 1}));
  B.Put(u"Driver0000", StoredOption(1, u"Driver A", u"\\a.efi"));
  B.Put(u"Driver0001", StoredOption(1, u"Driver B", u"\\b.efi"));
}

std::vector<uint32_t> Shown(const UINT32 *Order) {
  std::vector<uint32_t> Values;
  for (size_t I = 0; I < bmm::MaxMenuEntries && Order[I] != 0; I++) Values.push_back(Order[I]);
  return Values;
}

TEST(BootMaintenance, StartUpFillsTheBufferFromTheVariables) {
  BmmSession B(FourBootTwoDriver, 7);
  // Option numbers plus one, hidden and inactive ones left out.
  EXPECT_EQ(Shown(B.Values().BootOptionOrder), (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(Shown(B.Values().DriverOptionOrder), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(B.Values().BootNextIndex, 1u);
  EXPECT_EQ(B.Values().AutoBootTimeout, 7);  // configuration token 0x22
  EXPECT_EQ(B.Values().NewDriverForceReconnect, 1);
  EXPECT_EQ(std::memcmp(&B.Values(), &B.Committed(), sizeof(BmmFakeNvData)), 0);
  EXPECT_TRUE(B.Writes.empty());
}

TEST(BootMaintenance, ExtractGivesTheWholeBufferAndChecksTheHeader) {
  BmmSession B(FourBootTwoDriver, 7);
  auto *Access = B.Access();
  EFI_STRING Progress = reinterpret_cast<EFI_STRING>(1), Results = nullptr;
  // No request: every byte, Progress null.
  ASSERT_EQ(Access->ExtractConfig(Access, nullptr, &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(Progress, nullptr);
  BmmFakeNvData Back{};
  UINTN Size = sizeof(Back);
  EFI_STRING RoutingProgress = nullptr;
  ASSERT_EQ(gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Results, reinterpret_cast<UINT8 *>(&Back),
                                             &Size, &RoutingProgress),
            EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&Back, &B.Values(), sizeof(Back)), 0);
  gBS->FreePool(Results);

  // A header alone: every byte, Progress at the end of the request.
  std::u16string Header = B.Configuration(B.Values(), {});
  Header = Header.substr(0, Header.find(u"&OFFSET"));
  Results = nullptr;
  ASSERT_EQ(Access->ExtractConfig(Access, reinterpret_cast<CHAR16 *>(Header.data()), &Progress, &Results),
            EFI_SUCCESS);
  EXPECT_EQ(Progress, reinterpret_cast<CHAR16 *>(Header.data()) + Header.size());
  ASSERT_NE(Results, nullptr);
  EXPECT_NE(std::u16string(reinterpret_cast<char16_t *>(Results)).find(u"WIDTH=0000000000000DF8"),
            std::u16string::npos);
  gBS->FreePool(Results);

  // Another varstore's header: not ours, nothing returned.
  std::u16string Other = Header;
  Other.replace(Other.find(u"NAME=") + 5, 4, u"0041");
  EFI_STRING Untouched = reinterpret_cast<EFI_STRING>(2);
  Results = Untouched;
  EXPECT_EQ(Access->ExtractConfig(Access, reinterpret_cast<CHAR16 *>(Other.data()), &Progress, &Results),
            EFI_NOT_FOUND);
  EXPECT_EQ(Results, Untouched);
  EXPECT_EQ(Access->ExtractConfig(Access, nullptr, nullptr, &Results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Access->ExtractConfig(Access, nullptr, &Progress, nullptr), EFI_INVALID_PARAMETER);
}

TEST(BootMaintenance, RouteRefusesForeignAndMalformedConfigurations) {
  BmmSession B(FourBootTwoDriver, 7);
  BmmFakeNvData Changed = B.Values();
  Changed.AutoBootTimeout = 99;
  std::u16string Text = B.Configuration(Changed, {{FIELD(AutoBootTimeout)}});
  size_t At = 0;
  std::u16string Other = Text;
  Other.replace(Other.find(u"NAME=") + 5, 4, u"0041");
  EXPECT_EQ(B.Route(Other, &At), EFI_NOT_FOUND);
  EXPECT_EQ(At, 0u);
  // A block the routing refuses (its value runs past the buffer): the routing's error,
  // Progress where it stopped, the buffer and the variables untouched.
  std::u16string Bad = Text.substr(0, Text.find(u"&OFFSET")) +
                       u"&OFFSET=0DF0&WIDTH=0010&VALUE=00000000000000000000000000000001";
  EXPECT_NE(B.Route(Bad, &At), EFI_SUCCESS);
  EXPECT_NE(At, std::u16string::npos);
  EXPECT_EQ(B.Values().AutoBootTimeout, 7);
  EXPECT_TRUE(B.Writes.empty());
  std::u16string Empty;
  EFI_STRING Progress = nullptr;
  EXPECT_EQ(B.Access()->RouteConfig(B.Access(), nullptr, &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(B.Access()->RouteConfig(B.Access(), reinterpret_cast<CHAR16 *>(Text.data()), nullptr),
            EFI_INVALID_PARAMETER);
}

TEST(BootMaintenance, EachChangedFieldWritesOnlyItsVariable) {
  struct Case {
    const char *Name;
    std::function<void(BmmFakeNvData &)> Change;
    std::pair<size_t, size_t> Block;
    std::vector<std::u16string> Writes;
    std::function<void(BmmSession &)> Check;
  } Cases[] = {
      {"nothing", [](BmmFakeNvData &) {}, {0, sizeof(BmmFakeNvData)}, {}, {}},
      {"time-out",
       [](BmmFakeNvData &D) { D.AutoBootTimeout = 9; },
       {FIELD(AutoBootTimeout)},
       {u"Timeout"},
       [](BmmSession &B) { EXPECT_EQ(B.Get(u"Timeout"), Order({9})); }},
      {"boot next",
       [](BmmFakeNvData &D) { D.BootNextIndex = 0; },
       {FIELD(BootNextIndex)},
       {u"BootNext"},
       [](BmmSession &B) { EXPECT_EQ(B.Get(u"BootNext"), Order({1})); }},
      {"NONE",
       [](BmmFakeNvData &D) { D.BootNextIndex = NoBootNext; },
       {FIELD(BootNextIndex)},
       {u"BootNext"},
       [](BmmSession &B) { EXPECT_FALSE(B.Has(u"BootNext")); }},
      // The hidden and the inactive option keep their places behind the shown ones.
      {"boot order",
       [](BmmFakeNvData &D) {
         D.BootOptionOrder[0] = 4;
         D.BootOptionOrder[1] = 2;
       },
       {FIELD(BootOptionOrder)},
       {u"BootOrder"},
       [](BmmSession &B) {
         EXPECT_EQ(OrderOf(B.Get(u"BootOrder")), (std::vector<uint16_t>{3, 1, 2, 4}));
         EXPECT_EQ(Shown(B.Values().BootOptionOrder), (std::vector<uint32_t>{4, 2}));
         EXPECT_EQ(B.Values().BootNextIndex, 0u);  // Boot0003 is first now
       }},
      // Written over the old order in one write.
      {"driver order",
       [](BmmFakeNvData &D) {
         D.DriverOptionOrder[0] = 2;
         D.DriverOptionOrder[1] = 1;
       },
       {FIELD(DriverOptionOrder)},
       {u"DriverOrder"},
       [](BmmSession &B) {
         EXPECT_EQ(OrderOf(B.Get(u"DriverOrder")), (std::vector<uint16_t>{1, 0}));
       }},
      {"driver deletion",
       [](BmmFakeNvData &D) { D.DriverOptionDel[1] = 1; },
       {FIELD(DriverOptionDel)},
       {u"DriverOrder", u"Driver0001"},
       [](BmmSession &B) {
         EXPECT_EQ(OrderOf(B.Get(u"DriverOrder")), (std::vector<uint16_t>{0}));
         EXPECT_FALSE(B.Has(u"Driver0001"));
         EXPECT_EQ(Shown(B.Values().DriverOptionOrder), (std::vector<uint32_t>{1}));
       }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    BmmSession B(FourBootTwoDriver, 7);
    BmmFakeNvData Changed = B.Values();
    C.Change(Changed);
    EXPECT_EQ(B.Route(B.Configuration(Changed, {C.Block})), EFI_SUCCESS);
    EXPECT_EQ(B.Writes, C.Writes);
    if (C.Check) C.Check(B);
    EXPECT_EQ(std::memcmp(&B.Values(), &B.Committed(), sizeof(BmmFakeNvData)), 0);
  }
}

TEST(BootMaintenance, DeletionsRemoveExactlyTheMarkedOptions) {
  struct Case {
    std::vector<size_t> Marked;
    std::vector<uint16_t> Left;
    bool BootNextLeft;
  } Cases[] = {
      {{0, 2}, {2}, false},  // the first and third of three, the third the next boot option
      {{1}, {1, 3}, true},
      {{2}, {1, 2}, false},
  };
  for (const Case &C : Cases) {
    BmmSession B([](BmmSession &S) {
      S.Put(u"BootOrder", Order({1, 2, 3}));
      for (char16_t N : {u'1', u'2', u'3'})
        S.Put(std::u16string(u"Boot000") + N, StoredOption(1, u"Option", u"\\x.efi"));
      S.Put(u"BootNext", Order({3}));
    });
    BmmFakeNvData Changed = B.Values();
    for (size_t Index : C.Marked) Changed.BootOptionDel[Index] = 1;
    EXPECT_EQ(B.Route(B.Configuration(Changed, {{FIELD(BootOptionDel)}})), EFI_SUCCESS);
    EXPECT_EQ(OrderOf(B.Get(u"BootOrder")), C.Left);
    for (uint16_t N : {1, 2, 3}) {
      bool Kept = std::find(C.Left.begin(), C.Left.end(), N) != C.Left.end();
      EXPECT_EQ(B.Has(u"Boot000" + std::u16string(1, (char16_t)(u'0' + N))), Kept) << N;
    }
    EXPECT_EQ(B.Has(u"BootNext"), C.BootNextLeft);
    EXPECT_EQ(B.Values().BootNextIndex, C.BootNextLeft ? (uint32_t)(C.Left.size() - 1) : NoBootNext);
    EXPECT_EQ(bmm::BootOptionMenu.MenuNumber, C.Left.size());
    for (size_t I = 0; I < bmm::MaxMenuEntries; I++) EXPECT_EQ(B.Values().BootOptionDel[I], 0);
  }
}

// A failing step stops the commit with Progress at the block that holds its field, with
// EFI_OUT_OF_RESOURCES or EFI_NOT_FOUND; the steps before it stay done, and the next
// submit of the same text does the failed step (and only what is left).
TEST(BootMaintenance, AFailingStepReportsItsBlockAndIsRetried) {
  enum Format { PerField, WholeBuffer, LongOffsets, NoBlock };
  struct Case {
    const char *Name;
    std::u16string Failing;
    EFI_STATUS Fault, Expected;
    size_t FieldOffset;
    Format Shape;
  } Cases[] = {
      {"boot next", u"BootNext", EFI_DEVICE_ERROR, EFI_NOT_FOUND, BMM_FIELD_OFFSET(BootNextIndex), PerField},
      {"boot order", u"BootOrder", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
       BMM_FIELD_OFFSET(BootOptionOrder), PerField},
      {"time-out", u"Timeout", EFI_WRITE_PROTECTED, EFI_NOT_FOUND, BMM_FIELD_OFFSET(AutoBootTimeout),
       PerField},
      {"driver order", u"DriverOrder", EFI_DEVICE_ERROR, EFI_NOT_FOUND, BMM_FIELD_OFFSET(DriverOptionOrder),
       LongOffsets},
      {"time-out, one block", u"Timeout", EFI_DEVICE_ERROR, EFI_NOT_FOUND, BMM_FIELD_OFFSET(AutoBootTimeout),
       WholeBuffer},
      {"driver order, one block", u"DriverOrder", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
       BMM_FIELD_OFFSET(DriverOptionOrder), WholeBuffer},
      // The field changed through a callback, not through this text: no block holds it.
      {"boot next, no block", u"BootNext", EFI_DEVICE_ERROR, EFI_NOT_FOUND, BMM_FIELD_OFFSET(BootNextIndex),
       NoBlock},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    BmmSession B(FourBootTwoDriver, 7);
    BmmFakeNvData Changed = B.Values();
    Changed.BootNextIndex = 0;
    Changed.BootOptionOrder[0] = 4;
    Changed.BootOptionOrder[1] = 2;
    Changed.AutoBootTimeout = 3;
    Changed.DriverOptionOrder[0] = 2;
    Changed.DriverOptionOrder[1] = 1;
    std::u16string Text;
    if (C.Shape == WholeBuffer) {
      Text = B.Configuration(Changed, {{0, sizeof(BmmFakeNvData)}});
    } else if (C.Shape == NoBlock) {
      B.Values().BootNextIndex = 0;
      Text = B.Configuration(
          Changed, {{FIELD(AutoBootTimeout)}, {FIELD(BootOptionOrder)}, {FIELD(DriverOptionOrder)}});
    } else {
      Text = B.Configuration(Changed, {{FIELD(AutoBootTimeout)},
                                       {FIELD(BootNextIndex)},
                                       {FIELD(BootOptionOrder)},
                                       {FIELD(DriverOptionOrder)}});
    }
    if (C.Shape == LongOffsets) {
      // Eight digits, upper case after the header, as another browser may write them.
      for (size_t At = Text.find(u"&OFFSET="); At != std::u16string::npos;
           At = Text.find(u"&OFFSET=", At + 1))
        Text.insert(At + 8, u"0000");
      for (size_t At = Text.find(u"&WIDTH="); At != std::u16string::npos; At = Text.find(u"&WIDTH=", At + 1))
        Text.insert(At + 7, u"0000");
      for (size_t I = Text.find(u"&OFFSET="); I < Text.size(); I++)
        if (Text[I] >= u'a' && Text[I] <= u'f') Text[I] = (char16_t)(Text[I] - u'a' + u'A');
    }
    B.Faults[C.Failing] = C.Fault;
    size_t At = 0;
    EXPECT_EQ(B.Route(Text, &At), C.Expected);
    ASSERT_NE(At, std::u16string::npos);
    if (C.Shape == NoBlock) {
      EXPECT_EQ(At, 0u);  // the start of the configuration
    } else if (C.Shape == WholeBuffer) {
      EXPECT_EQ(At, Text.find(u"&OFFSET="));
    } else {
      char Expected[40];
      std::snprintf(Expected, sizeof(Expected), C.Shape == LongOffsets ? "&OFFSET=%08zX&" : "&OFFSET=%04zx&",
                    C.FieldOffset);
      EXPECT_EQ(Text.substr(At, std::strlen(Expected)), U16(Expected));
    }
    // A failed order write leaves the old order whole (it is written over, never deleted first).
    if (C.Failing == u"DriverOrder") EXPECT_EQ(OrderOf(B.Get(u"DriverOrder")), (std::vector<uint16_t>{0, 1}));
    // Retried: only the failed step and those after it write.
    std::vector<std::u16string> Before = B.Writes;
    B.Faults.clear();
    B.Writes.clear();
    EXPECT_EQ(B.Route(Text, &At), EFI_SUCCESS);
    EXPECT_FALSE(B.Writes.empty());
    EXPECT_EQ(B.Writes.front(), C.Failing);
    for (const std::u16string &Done : Before)
      if (Done != C.Failing) EXPECT_EQ(std::count(B.Writes.begin(), B.Writes.end(), Done), 0) << U8(Done);
    EXPECT_EQ(OrderOf(B.Get(u"BootNext")), (std::vector<uint16_t>{1}));
    EXPECT_EQ(OrderOf(B.Get(u"BootOrder")), (std::vector<uint16_t>{3, 1, 2, 4}));
    EXPECT_EQ(OrderOf(B.Get(u"Timeout")), (std::vector<uint16_t>{3}));
    EXPECT_EQ(OrderOf(B.Get(u"DriverOrder")), (std::vector<uint16_t>{1, 0}));
  }
}

// A failed deletion keeps the rest of the marks for the retry; an option is never
// deleted twice.
TEST(BootMaintenance, AFailedDeletionIsRetriedWithoutDeletingAgain) {
  BmmSession B([](BmmSession &S) {
    S.Put(u"BootOrder", Order({1, 2, 3}));
    for (char16_t N : {u'1', u'2', u'3'})
      S.Put(std::u16string(u"Boot000") + N, StoredOption(1, u"Option", u"\\x.efi"));
  });
  BmmFakeNvData Changed = B.Values();
  Changed.BootOptionDel[0] = 1;
  Changed.BootOptionDel[2] = 1;
  std::u16string Text = B.Configuration(Changed, {{FIELD(BootOptionDel)}});
  B.Faults[u"Boot0003"] = EFI_DEVICE_ERROR;
  size_t At = 0;
  EXPECT_EQ(B.Route(Text, &At), EFI_NOT_FOUND);
  EXPECT_EQ(Text.substr(At, 14), u"&OFFSET=065c&W");
  EXPECT_FALSE(B.Has(u"Boot0001"));
  EXPECT_TRUE(B.Has(u"Boot0003"));
  B.Faults.clear();
  EXPECT_EQ(B.Route(Text, &At), EFI_SUCCESS);
  EXPECT_TRUE(B.Has(u"Boot0002"));
  EXPECT_FALSE(B.Has(u"Boot0003"));
  EXPECT_EQ(OrderOf(B.Get(u"BootOrder")), (std::vector<uint16_t>{2}));
}

// More options than the pages hold: the first 100 are shown and committed, the others
// keep their places behind them; one write of the order.
TEST(BootMaintenance, PastAHundredOptionsTheRestIsKeptBehind) {
  for (bool Boot : {true, false}) {
    SCOPED_TRACE(Boot ? "boot" : "driver");
    std::u16string Prefix = Boot ? u"Boot" : u"Driver";
    std::u16string OrderName = Prefix + u"Order";
    BmmSession B([&](BmmSession &S) {
      std::vector<uint16_t> Numbers;
      for (uint16_t N = 0; N < 120; N++) {
        Numbers.push_back(N);
        char Name[8];
        std::snprintf(Name, sizeof(Name), "%04X", N);
        S.Put(Prefix + U16(Name), StoredOption(1, u"Option", u"\\x.efi"));
      }
      S.Put(OrderName, Order(Numbers));
    });
    UINT32 *Values = Boot ? B.Values().BootOptionOrder : B.Values().DriverOptionOrder;
    ASSERT_EQ(Shown(Values).size(), 100u);
    EXPECT_EQ(Values[99], 100u);
    BmmFakeNvData Changed = B.Values();
    UINT32 *Reordered = Boot ? Changed.BootOptionOrder : Changed.DriverOptionOrder;
    std::reverse(Reordered, Reordered + 100);
    auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(B.Route(B.Configuration(
                  Changed,
                  {{Boot ? BMM_FIELD_OFFSET(BootOptionOrder) : BMM_FIELD_OFFSET(DriverOptionOrder), 400}})),
              EFI_SUCCESS);
    double Ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count();
    RecordProperty(Boot ? "boot_reorder_ms" : "driver_reorder_ms", std::to_string(Ms));
    EXPECT_EQ(B.Writes, (std::vector<std::u16string>{OrderName}));
    std::vector<uint16_t> Expected;
    for (int N = 99; N >= 0; N--) Expected.push_back((uint16_t)N);
    for (uint16_t N = 100; N < 120; N++) Expected.push_back(N);
    EXPECT_EQ(OrderOf(B.Get(OrderName)), Expected);
  }
}

// An option that left "BootOrder" after the pages read it is passed over.
TEST(BootMaintenance, TheOrderCommitSkipsAnOptionGoneFromTheOrder) {
  BmmSession B(FourBootTwoDriver);
  B.Put(u"BootOrder", Order({1, 2, 4}));
  BmmFakeNvData Changed = B.Values();
  Changed.BootOptionOrder[0] = 4;  // Boot0003, gone
  Changed.BootOptionOrder[1] = 2;
  EXPECT_EQ(B.Route(B.Configuration(Changed, {{FIELD(BootOptionOrder)}})), EFI_SUCCESS);
  EXPECT_EQ(OrderOf(B.Get(u"BootOrder")), (std::vector<uint16_t>{1, 2, 4}));
}

// A new option whose variable cannot be written is reported at the description's block
// when the description changed, else at the optional data's; the retry adds it once.
TEST(BootMaintenance, ANewOptionThatCannotBeWrittenIsReportedAtItsField) {
  struct Case {
    bool Boot, Description;
    std::u16string Variable;
    size_t Offset;
  } Cases[] = {
      {true, true, u"Boot0000", BMM_FIELD_OFFSET(NewBootDescription)},
      {true, false, u"Boot0000", BMM_FIELD_OFFSET(NewBootOptionalData)},
      {false, true, u"Driver0002", BMM_FIELD_OFFSET(NewDriverDescription)},
      {false, false, u"Driver0002", BMM_FIELD_OFFSET(NewDriverOptionalData)},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(U8(C.Variable) + (C.Description ? " description" : " optional data"));
    BmmSession B(FourBootTwoDriver);
    bmm::mBmmCallbackInfo.ChosenFilePath = MakeFileDevicePath(nullptr, u"\\new.efi");
    BmmFakeNvData Changed = B.Values();
    CHAR16 *Field = reinterpret_cast<CHAR16 *>(reinterpret_cast<UINT8 *>(&Changed) + C.Offset);
    std::u16string Text16 = u"Typed";
    std::copy(Text16.begin(), Text16.end(), Field);
    size_t Width = C.Boot ? sizeof(Changed.NewBootDescription) : sizeof(Changed.NewDriverDescription);
    if (!C.Description)
      Width = C.Boot ? sizeof(Changed.NewBootOptionalData) : sizeof(Changed.NewDriverOptionalData);
    std::u16string Text = B.Configuration(Changed, {{C.Offset, Width}});
    B.Faults[C.Variable] = EFI_DEVICE_ERROR;
    size_t At = 0;
    EXPECT_EQ(B.Route(Text, &At), EFI_NOT_FOUND);
    char Expected[24];
    std::snprintf(Expected, sizeof(Expected), "&OFFSET=%04zx&", C.Offset);
    EXPECT_EQ(Text.substr(At, std::strlen(Expected)), U16(Expected));
    EXPECT_FALSE(B.Has(C.Variable));
    B.Faults.clear();
    EXPECT_EQ(B.Route(Text, &At), EFI_SUCCESS);
    EXPECT_TRUE(B.Has(C.Variable));
    std::vector<uint16_t> Expected16 =
        C.Boot ? std::vector<uint16_t>{1, 2, 3, 4, 0} : std::vector<uint16_t>{0, 1, 2};
    EXPECT_EQ(OrderOf(B.Get(C.Boot ? u"BootOrder" : u"DriverOrder")), Expected16);
    // Submitted again: nothing new.
    B.Writes.clear();
    EXPECT_EQ(B.Route(Text, &At), EFI_SUCCESS);
    EXPECT_TRUE(B.Writes.empty());
  }
}

// BBS options of one device type share one entry of the order array.
TEST(BootMaintenance, LegacyOptionsOfOneDeviceTypeShareAnOrderEntry) {
  BmmSession B([](BmmSession &S) {
    auto Bbs = [](uint16_t DeviceType, const std::u16string &Description) {
      Bytes Path = {5, 1, 9, 0, (uint8_t)DeviceType, 0, 0, 0, 0, 0x7F, 0xFF, 4, 0};
      Bytes Data = {1, 0, 0, 0, (uint8_t)Path.size(), 0};
      for (char16_t C : Description) Data.insert(Data.end(), {(uint8_t)C, 0});
      Data.insert(Data.end(), {0, 0});
      Data.insert(Data.end(), Path.begin(), Path.end());
      return Data;
    };
    S.Put(u"BootOrder", Order({1, 2, 3, 4}));
    S.Put(u"Boot0001", Bbs(1, u"Floppy A"));
    S.Put(u"Boot0002", Bbs(1, u"Floppy B"));
    S.Put(u"Boot0003", StoredOption(1, u"Disk", u"\\x.efi"));
    S.Put(u"Boot0004", Bbs(2, u"Hard disk"));
  });
  EXPECT_EQ(bmm::BootOptionMenu.MenuNumber, 4u);
  EXPECT_EQ(Shown(B.Values().BootOptionOrder), (std::vector<uint32_t>{2, 4, 5}));
}

// Runs Check in a child process: a callback reads the browser's values through the HII
// library, which keeps the first form browser it located, and every session has a
// browser of its own.
void InChild(const std::function<void()> &Check) {
  EXPECT_EXIT(
      {
        Check();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// "Commit Changes and Exit" keeps only the delete marks the user set on a delete page.
TEST(BootMaintenance, CommitDropsDeleteMarksTheUserDidNotSet) {
  for (EFI_FORM_ID Previous : {(EFI_FORM_ID)0x1001, (EFI_FORM_ID)0x1003})
    InChild([Previous] {
      BmmSession B(FourBootTwoDriver);
      bmm::mBmmCallbackInfo.PreviousFormId = Previous;
      B.Values().BootOptionDel[0] = B.Committed().BootOptionDel[0] = 1;  // not touched
      B.Values().BootOptionDel[1] = 1;
      B.Values().BootOptionDelTouched[1] = 1;
      EFI_IFR_TYPE_VALUE Value{};
      EFI_BROWSER_ACTION_REQUEST Request = 0;
      EXPECT_EQ(B.Access()->Callback(B.Access(), EFI_BROWSER_ACTION_CHANGED, 0x110B, 0, &Value, &Request),
                EFI_SUCCESS);
      EXPECT_EQ(Request, EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT);
      bool Kept = Previous == 0x1003;
      EXPECT_EQ(B.Values().BootOptionDel[0], Kept ? 1 : 0);
      EXPECT_EQ(B.Committed().BootOptionDel[0], Kept ? 1 : 0);
      EXPECT_EQ(B.Values().BootOptionDel[1], 1);
    });
}

void WriteEsp(BmmSession &B) {
  B.Session.Write("EFI/BOOT/HostProbe.efi", "MZ");
  B.Session.Write("EFI/BOOT/notes.txt", "x");
}

Bytes Ucs2z(const std::string &Text) {
  Bytes B;
  for (char C : Text) B.insert(B.end(), {(uint8_t)C, 0});
  B.insert(B.end(), {0, 0});
  return B;
}

// "Add Boot Option" / "Add Driver Option Using File": the explorer picks the file, the
// description form is filled and committed through the browser, which routes the
// changed questions to RouteConfig.
TEST(BootMaintenance, OptionsAddedFromAFile) {
  struct Case {
    bool Boot;
    std::string Description, Optional;
    bool Reconnect;
    std::u16string Variable;
    std::string StoredDescription;
    uint32_t Attributes;
  } Cases[] = {
      {true, "Probe boot", "boot 7", true, u"Boot0000", "Probe boot", 0x1},
      {true, "", "boot 7", true, u"Boot0000", "Boot0000", 0x1},  // an empty description
      {false, "Probe driver", "", true, u"Driver0002", "Probe driver", 0x3},
      {false, "Probe driver", "", false, u"Driver0002", "Probe driver", 0x1},
  };
  // Each case in a child process: the HII library keeps the first form browser it
  // located, and every case has a browser of its own.
  auto Check = [](const Case &C) {
    BmmSession B(FourBootTwoDriver);
    WriteEsp(B);
    B.Session.Script.clear();
    std::vector<Step> Steps = {S::PickVolume(), S::Pick("<EFI>"), S::Pick("<BOOT>"),
                               S::Pick("HostProbe.efi")};
    EFI_QUESTION_ID First = C.Boot ? 0x110F : 0x1111;
    if (!C.Description.empty()) Steps.push_back(S::TypeStored(First, C.Description));
    if (!C.Optional.empty()) Steps.push_back(S::TypeStored((uint16_t)(First + 1), C.Optional));
    if (!C.Reconnect) {
      Steps.push_back([](const explorer_test::Shown &View, FormDisplayUserInput *Input) {
        for (size_t I = 0; I < View.Statements.size(); I++) {
          if (View.QuestionIds[I] != 4) continue;
          Input->Chosen = View.Statements[I];
          Input->NewValue.Kind = EFI_IFR_TYPE_BOOLEAN;
          Input->NewValue.Scalar.b = FALSE;
          return true;
        }
        return false;
      });
    }
    Steps.push_back(S::Pick("Commit Changes and Exit"));
    B.Session.Script = Steps;
    B.Session.Next = 0;
    B.Session.Displays.clear();
    EFI_IFR_TYPE_VALUE Value{};
    EFI_BROWSER_ACTION_REQUEST Request = 0;
    EXPECT_EQ(B.Access()->Callback(B.Access(), EFI_BROWSER_ACTION_CHANGING, C.Boot ? 0x1002 : 0x100E,
                                   EFI_IFR_TYPE_UNDEFINED, &Value, &Request),
              EFI_SUCCESS);
    EXPECT_EQ(B.Session.Next, Steps.size());
    // The filtered listing, and the description form showing the file's name.
    ASSERT_GE(B.Session.Displays.size(), 5u);
    EXPECT_EQ(
        std::count(B.Session.Displays[3].Prompts.begin(), B.Session.Displays[3].Prompts.end(), "notes.txt"),
        0);
    EXPECT_EQ(B.Session.Displays[4].FormId, C.Boot ? 0x1002 : 0x100E);
    EXPECT_EQ(B.Session.Displays[4].Prompts[0], "HostProbe.efi");
    ASSERT_TRUE(B.Has(C.Variable)) << U8(C.Variable);
    Bytes Data = B.Get(C.Variable);
    // Attributes, description, the file's path, optional data with its terminator.
    EXPECT_EQ(Data[0] | Data[1] << 8 | Data[2] << 16 | Data[3] << 24, (int)C.Attributes);
    std::u16string Description(reinterpret_cast<const char16_t *>(Data.data() + 6));
    EXPECT_EQ(U8(Description), C.StoredDescription);
    size_t PathLength = Data[4] | Data[5] << 8;
    size_t PathAt = 6 + (Description.size() + 1) * 2;
    Bytes Optional(Data.begin() + (long)(PathAt + PathLength), Data.end());
    EXPECT_EQ(Optional, C.Optional.empty() ? Bytes{} : Ucs2z(C.Optional));
    CHAR16 *Text =
        DevicePathAsText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Data.data() + PathAt), FALSE, FALSE);
    ASSERT_NE(Text, nullptr);
    std::string PathText = U8(reinterpret_cast<char16_t *>(Text));
    gBS->FreePool(Text);
    EXPECT_EQ(PathText.substr(PathText.size() - 24), "/\\EFI\\BOOT\\HostProbe.efi");
    std::vector<uint16_t> Expected =
        C.Boot ? std::vector<uint16_t>{1, 2, 3, 4, 0} : std::vector<uint16_t>{0, 1, 2};
    EXPECT_EQ(OrderOf(B.Get(C.Boot ? u"BootOrder" : u"DriverOrder")), Expected);
    EXPECT_EQ(B.Session.OpenHandles(), 0u);
  };
  auto RunCase = [&](const Case &C) {
    Check(C);  // the session and its scratch directory are gone before the exit
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.StoredDescription + (C.Reconnect ? " reconnect" : ""));
    EXPECT_EXIT(RunCase(C), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace bmm_test

namespace bmm_test {
namespace {

// The text of the browser's uncommitted "BmmData" as a buffer.
bool BrowserCopy(BmmFakeNvData *Out) {
  EFI_FORM_BROWSER2_PROTOCOL *Browser = bmm::mBmmCallbackInfo.FormBrowser2;
  UINTN Size = 0;
  CHAR16 Probe = 0;
  if (Browser->BrowserCallback(Browser, &Size, &Probe, TRUE, &sorvane::BmmVarStoreGuid,
                               sorvane::BmmVarStoreName) != EFI_BUFFER_TOO_SMALL)
    return false;
  std::u16string Body(Size / sizeof(char16_t) + 1, u'\0');
  if (EFI_ERROR(Browser->BrowserCallback(Browser, &Size, reinterpret_cast<CHAR16 *>(Body.data()), TRUE,
                                         &sorvane::BmmVarStoreGuid, sorvane::BmmVarStoreName)))
    return false;
  std::u16string Text = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00&" + Body;
  UINTN OutSize = sizeof(*Out);
  EFI_STRING Progress = nullptr;
  return !EFI_ERROR(gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting,
                                                     reinterpret_cast<CHAR16 *>(Text.data()),
                                                     reinterpret_cast<UINT8 *>(Out), &OutSize, &Progress));
}

// Every callback reads the browser's uncommitted values into the buffer first and hands
// the buffer back after its work: a typed description reaches the buffer, the edited
// mark the callback sets reaches the browser, and a discard clears both.
TEST(BootMaintenance, CallbacksExchangeTheBufferWithTheBrowser) {
  auto Check = [] {
    BmmSession B(FourBootTwoDriver);
    bool Seen = false;
    B.Session.Script = {
        S::TypeStored(0x110F, "Typed text"),
        [&](const explorer_test::Shown &View, FormDisplayUserInput *Input) {
          BmmFakeNvData Copy{};
          EXPECT_TRUE(BrowserCopy(&Copy));
          EXPECT_EQ(Copy.NewBootOptionEdited, 1);
          EXPECT_EQ(U8(reinterpret_cast<char16_t *>(B.Values().NewBootDescription)), "Typed text");
          Seen = true;
          return S::Pick("Discard Changes and Exit")(View, Input);
        },
    };
    B.Session.Next = 0;
    EFI_GUID FormSet = sorvane::BmmVarStoreGuid;  // the form set has the varstore's GUID
    EFI_FORM_BROWSER2_PROTOCOL *Browser = bmm::mBmmCallbackInfo.FormBrowser2;
    EXPECT_EQ(Browser->SendForm(Browser, &bmm::mBmmCallbackInfo.BmmHiiHandle, 1, &FormSet, 0x1002, nullptr,
                                nullptr),
              EFI_SUCCESS);
    EXPECT_TRUE(Seen);
    EXPECT_EQ(B.Values().NewBootDescription[0], 0);
    EXPECT_EQ(B.Values().NewBootOptionEdited, 0);
    EXPECT_TRUE(B.Writes.empty());
    // Outside a browser session the read fails and the buffer stays as it is.
    B.Values().AutoBootTimeout = 42;
    EFI_IFR_TYPE_VALUE Value{};
    EFI_BROWSER_ACTION_REQUEST Request = 0;
    EXPECT_EQ(B.Access()->Callback(B.Access(), EFI_BROWSER_ACTION_CHANGED, 0x110F, EFI_IFR_TYPE_STRING,
                                   &Value, &Request),
              EFI_SUCCESS);
    EXPECT_EQ(B.Values().AutoBootTimeout, 42);
    EXPECT_EQ(B.Values().NewBootOptionEdited, 1);
    EXPECT_EQ(B.Access()->Callback(B.Access(), EFI_BROWSER_ACTION_CHANGED, 0x110F, 0, &Value, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(B.Access()->Callback(B.Access(), EFI_BROWSER_ACTION_RETRIEVE, 0x110F, 0, &Value, &Request),
              EFI_UNSUPPORTED);
  };
  // In a child process: the HII library keeps the first form browser it located.
  EXPECT_EXIT(
      {
        Check();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace bmm_test
