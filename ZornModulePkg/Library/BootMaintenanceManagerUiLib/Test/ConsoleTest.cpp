// Consoles and terminals in process: serial ports with chosen UIDs installed before the
// pages start, console variables naming them, and the commits routed as the browser does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <SerialPort.h>
#include <unistd.h>
#include "BmmSession.h"

namespace bmm_test {
namespace {

using bmm::BmmFakeNvData;

#define FIELD(Name) BMM_FIELD_OFFSET(Name), sizeof(BmmFakeNvData::Name)

const Bytes kConsole = {0x01, 0x04, 0x14, 0x00, 0x6E, 0x72, 0x6F, 0x5A, 0x6F, 0x43,
                        0x73, 0x6E, 0x6F, 0x6C, 0x65, 0x00, 0x00, 0x00, 0x00, 0x01};
const Bytes kPcAnsi = {0x03, 0x0A, 0x14, 0x00, 0x53, 0x47, 0xC1, 0xE0, 0xBE, 0xF9,
                       0xD2, 0x11, 0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};

// Acpi(PNP0501, Uid)/Uart(Baud, 8, N, 1), without the end node.
Bytes SerialPath(uint32_t Uid, uint64_t Baud) {
  Bytes B = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x01, 0x05};
  for (int I = 0; I < 4; I++) B.push_back((uint8_t)(Uid >> (8 * I)));
  B.insert(B.end(), {0x03, 0x0E, 0x13, 0x00, 0, 0, 0, 0});
  for (int I = 0; I < 8; I++) B.push_back((uint8_t)(Baud >> (8 * I)));
  B.insert(B.end(), {8, 1, 1});
  return B;
}
Bytes Cat(Bytes A, const Bytes &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}
Bytes Multi(const std::vector<Bytes> &Instances) {
  Bytes B;
  for (size_t I = 0; I < Instances.size(); I++) {
    B.insert(B.end(), Instances[I].begin(), Instances[I].end());
    B.insert(B.end(), {0x7F, (uint8_t)(I + 1 == Instances.size() ? 0xFF : 0x01), 4, 0});
  }
  return B;
}
bool Contains(const Bytes &Hay, const Bytes &Needle) {
  return std::search(Hay.begin(), Hay.end(), Needle.begin(), Needle.end()) != Hay.end();
}

// Serial ports installed in the session's platform, in this order, with these UIDs.
struct Ports {
  std::vector<std::unique_ptr<host_board::SerialPort>> Open;
  void Install(BmmSession &B, const std::vector<uint32_t> &Uids) {
    for (uint32_t Uid : Uids) {
      std::string Error;
      std::string File = (std::filesystem::temp_directory_path() /
                          ("bmm-serial-" + std::to_string(::getpid()) + "-" + std::to_string(Open.size())))
                             .string();
      auto Port = host_board::SerialPort::Open(File, Error);
      ASSERT_NE(Port, nullptr) << Error;
      std::remove(File.c_str());
      ASSERT_EQ(Port->Install(B.Session.Platform().BootServices(), (UINT32)Open.size(), Uid), EFI_SUCCESS);
      Open.push_back(std::move(Port));
    }
  }
};

// The pages' session over serial ports installed first; the ports go before the session.
struct Rig {
  std::unique_ptr<BmmSession> Session;
  Ports P;
  Rig(const std::vector<uint32_t> &Uids, const std::function<void(BmmSession &)> &Setup = {}) {
    Session = std::make_unique<BmmSession>([&](BmmSession &S) {
      P.Install(S, Uids);
      if (Setup) Setup(S);
    });
  }
};

size_t TerminalIndexOfUid(uint32_t Uid) {
  for (size_t I = 0; I < bmm::TerminalMenu.MenuNumber; I++)
    if (bmm::BmmMenuEntryAt(&bmm::TerminalMenu, I)->OptionNumber == Uid) return I;
  return SIZE_MAX;
}

// Terminals are found by UID, not by their place in the menu: with the UIDs 0, 1, 3 or a
// single port 5, the port named in "ConOut" (at 9600 8N1) gets the console flag and the
// indexes 4, 3, 0, 0; a baud change of that terminal rewrites its UART node in all three
// console variables, in the order ConIn, ConOut, ErrOut.
TEST(BootMaintenanceConsoles, TerminalsAreFoundByTheirUid) {
  struct Case {
    std::vector<uint32_t> Uids;
    uint32_t Named;
  } Cases[] = {{{0, 1, 3}, 3}, {{3, 0, 1}, 1}, {{5}, 5}};
  for (const Case &C : Cases) {
    SCOPED_TRACE("UID " + std::to_string(C.Named));
    Bytes Terminal = Cat(SerialPath(C.Named, 9600), kPcAnsi);
    Rig Fixture(C.Uids, [&](BmmSession &S) {
      for (const char16_t *Name : {u"ConIn", u"ConOut", u"ErrOut"}) S.Put(Name, Multi({kConsole, Terminal}));
      for (const char16_t *Name : {u"ConInDev", u"ConOutDev", u"ErrOutDev"}) S.Put(Name, Multi({kConsole}));
    });
    BmmSession &B = *Fixture.Session;
    ASSERT_EQ(bmm::TerminalMenu.MenuNumber, C.Uids.size());
    for (size_t I = 1; I < C.Uids.size(); I++)  // sorted by UID
      EXPECT_LT(bmm::BmmMenuEntryAt(&bmm::TerminalMenu, I - 1)->OptionNumber,
                bmm::BmmMenuEntryAt(&bmm::TerminalMenu, I)->OptionNumber);
    size_t T = TerminalIndexOfUid(C.Named);
    ASSERT_NE(T, SIZE_MAX);
    BmmFakeNvData &V = B.Values();
    EXPECT_EQ((std::vector<int>{V.COMBaudRate[T], V.COMDataRate[T], V.COMParity[T], V.COMStopBits[T]}),
              (std::vector<int>{4, 3, 0, 0}));
    EXPECT_EQ(V.ConsoleOutCheck[0], 1);      // the plain device
    EXPECT_EQ(V.ConsoleOutCheck[1 + T], 1);  // the terminal, after it
    for (size_t Other = 0; Other < C.Uids.size(); Other++)
      if (Other != T) EXPECT_EQ(V.ConsoleOutCheck[1 + Other], 0);

    BmmFakeNvData Changed = V;
    Changed.COMBaudRate[T] = 0;  // 115200
    EXPECT_EQ(B.Route(B.Configuration(Changed, {{FIELD(COMBaudRate)}})), EFI_SUCCESS);
    EXPECT_EQ(B.Writes, (std::vector<std::u16string>{u"ConIn", u"ConOut", u"ErrOut"}));
    for (const char16_t *Name : {u"ConIn", u"ConOut", u"ErrOut"}) {
      EXPECT_TRUE(Contains(B.Get(Name), Cat(SerialPath(C.Named, 115200), kPcAnsi)));
      EXPECT_TRUE(Contains(B.Get(Name), kConsole));
    }
  }
}

// Indexes from the browser's copy that lie outside their lists leave that terminal as it
// was; a UID in a console variable that no port has is passed over.
TEST(BootMaintenanceConsoles, BadIndexesAndUnknownUidsChangeNothing) {
  Bytes Terminal = Cat(SerialPath(0, 9600), kPcAnsi);
  Rig Fixture({0}, [&](BmmSession &S) {
    S.Put(u"ConOut", Multi({kConsole, Terminal, Cat(SerialPath(7, 300), kPcAnsi)}));
  });
  BmmSession &B = *Fixture.Session;
  ASSERT_EQ(bmm::TerminalMenu.MenuNumber, 1u);
  EXPECT_EQ(B.Values().COMBaudRate[0], 4);
  for (auto Field :
       {BMM_FIELD_OFFSET(COMBaudRate), BMM_FIELD_OFFSET(COMDataRate), BMM_FIELD_OFFSET(COMParity),
        BMM_FIELD_OFFSET(COMStopBits), BMM_FIELD_OFFSET(COMTerminalType), BMM_FIELD_OFFSET(COMFlowControl)}) {
    SCOPED_TRACE(Field);
    BmmFakeNvData Changed = B.Values();
    reinterpret_cast<uint8_t *>(&Changed)[Field] = 200;
    B.Writes.clear();
    EXPECT_EQ(B.Route(B.Configuration(Changed, {{Field, 100}})), EFI_SUCCESS);
    EXPECT_TRUE(Contains(B.Get(u"ConOut"), Terminal)) << "the terminal kept its settings";
  }
}

// A failed write of the new "ConOut" keeps the old one (written over, never deleted
// first); clearing every output deletes it.
TEST(BootMaintenanceConsoles, ConOutIsWrittenOverAndDeletedOnlyWhenEmpty) {
  Bytes Old = Multi({kConsole, Cat(SerialPath(0, 115200), kPcAnsi)});
  Rig Fixture({0}, [&](BmmSession &S) {
    S.Put(u"ConOut", Old);
    S.Put(u"ConOutDev", Multi({kConsole}));
  });
  BmmSession &B = *Fixture.Session;
  // Only writes that carry data fail: a delete would go through.
  B.Session.Platform().AddVariableWriteCheck(
      [](const std::u16string &Name, const EFI_GUID &, uint32_t, size_t Size) -> EFI_STATUS {
        return Name == u"ConOut" && Size != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
      });
  BmmFakeNvData Changed = B.Values();
  Changed.ConsoleOutCheck[0] = 0;
  EXPECT_EQ(B.Route(B.Configuration(Changed, {{FIELD(ConsoleOutCheck)}})), EFI_NOT_FOUND);
  EXPECT_EQ(B.Get(u"ConOut"), Old);
  Changed.ConsoleOutCheck[1] = 0;
  EXPECT_EQ(B.Route(B.Configuration(Changed, {{FIELD(ConsoleOutCheck)}})), EFI_SUCCESS);
  EXPECT_FALSE(B.Has(u"ConOut"));
}

// The callback's form tracking: 0x110B and 0x110C count as the main page, the terminal
// gotos as the attribute page (which then shows that terminal).
TEST(BootMaintenanceConsoles, CallbackTracksTheForms) {
  Rig Fixture({0, 1});
  BmmSession &B = *Fixture.Session;
  struct Case {
    EFI_QUESTION_ID Question;
    EFI_FORM_ID Current;
  } Cases[] = {{0x1008, 0x1008}, {0x110B, 0x1001}, {0x1017, 0x1017}, {0x110C, 0x1001},
               {0x5001, 0x1018}, {0x5FFF, 0x1018}, {0x1110, 0x1018}};
  EFI_FORM_ID Previous = bmm::mBmmCallbackInfo.CurrentFormId;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Question);
    EFI_IFR_TYPE_VALUE Value{};
    EFI_BROWSER_ACTION_REQUEST Request = 0;
    EXPECT_EQ(B.Access()->Callback(B.Access(), EFI_BROWSER_ACTION_CHANGING, C.Question, 0, &Value, &Request),
              EFI_SUCCESS);
    EXPECT_EQ(bmm::mBmmCallbackInfo.CurrentFormId, C.Current);
    if (C.Current != Previous) EXPECT_EQ(bmm::mBmmCallbackInfo.PreviousFormId, Previous);
    Previous = C.Current;
  }
  EXPECT_EQ(bmm::mBmmCallbackInfo.CurrentTerminal, 0xFFFu);  // 0x5FFF: no such terminal, page empty
}

// 120 console devices: the page lists the first 100 (no assertion) and the buffer holds
// 100 checks; the time to build the page is printed.
TEST(BootMaintenanceConsoles, AConsolePageOfMoreThanAHundredCandidates) {
  std::vector<Bytes> Devices;
  for (int I = 0; I < 120; I++) {
    Bytes D = kConsole;
    D[19] = (uint8_t)(0x10 + I);
    Devices.push_back(D);
  }
  Rig Fixture({}, [&](BmmSession &S) {
    S.Put(u"ConOutDev", Multi(Devices));
    S.Put(u"ConOut", Multi(Devices));
  });
  BmmSession &B = *Fixture.Session;
  EXPECT_EQ(bmm::ConsoleOutMenu.MenuNumber, 120u);
  auto Start = std::chrono::steady_clock::now();
  bmm::mBmmCallbackInfo.CurrentFormId = 0x100A;
  bmm::BmmPageBodyBuild(0x100A, &bmm::mBmmCallbackInfo);
  auto Built = std::chrono::steady_clock::now();
  for (int I = 0; I < 100; I++) EXPECT_EQ(B.Values().ConsoleOutCheck[I], 1);
  BmmFakeNvData Changed = B.Values();
  Changed.ConsoleOutCheck[50] = 0;
  EXPECT_EQ(B.Route(B.Configuration(Changed, {{FIELD(ConsoleOutCheck)}})), EFI_SUCCESS);
  auto Committed = std::chrono::steady_clock::now();
  EXPECT_FALSE(Contains(B.Get(u"ConOut"), Devices[50]));
  EXPECT_TRUE(Contains(B.Get(u"ConOut"), Devices[119])) << "past 100 the devices stay as they were";
  std::printf("console page of 120 candidates: built in %.2f ms, committed in %.2f ms\n",
              std::chrono::duration<double, std::milli>(Built - Start).count(),
              std::chrono::duration<double, std::milli>(Committed - Built).count());
}

}  // namespace
}  // namespace bmm_test
