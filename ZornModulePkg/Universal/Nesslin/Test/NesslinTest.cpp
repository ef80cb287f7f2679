// The driver health manager on the host platform against the scripted driver-health
// fixture: the registered packages, the statements each status gives, the actions, and
// the string packages put back when a form closes.
#include <DriverHealthFixture.h>
#include <HostDevices/HiiServices.h>
#include <Library/HiiLib.h>
#include <Library/UefiHiiServicesLib.h>

#include <cstring>
#include <memory>

#include "BootManagerPlatform.h"
#include "HealthConfigureForms.h"
#include "HealthStatusForms.h"
#include "Nesslin.h"
#include "NesslinStrings.h"

namespace {

using bm_test::BootManagerPlatform;
using host_fixtures::DriverHealthFixture;
using namespace nesslin;

// Runs the health manager against scripted drivers and checks what a form browser would see.
// Manager sets up the platform, the HII services, the fixture and the manager, and Act stands in
// for the browser by calling the form callback. Listed then exports the registered package list
// and decodes the opcodes between the labels into Statement values. The tests compare these with
// the scripted statuses and watch the repair, start and reset counts.
struct Statement {
  UINT8 OpCode = 0;
  UINTN Length = 0;
  EFI_QUESTION_ID Question = 0;
  std::u16string Prompt, Help, DevicePath;
  EFI_GUID Target{};
};

// Owns everything one test needs. The manager keeps its state in globals, so only one Manager may
// be alive at a time.
struct Manager {
  explicit Manager(const std::string &Script) {
    std::vector<host_fixtures::HealthScript> Scripts;
    std::string Error;
    EXPECT_TRUE(host_fixtures::ParseHealthScripts(Script, Scripts, Error)) << Error;
    EXPECT_EQ(Hii.Install(&HiiHandle), EFI_SUCCESS);
    // Sets the gHiiDatabase global from the services just installed; DriverHealthManagerStart
    // returns EFI_NOT_FOUND without it.
    UefiHiiServicesLibConstructor(M.P.FirmwareHandle(), M.P.SystemTable());
    Fixture = std::make_unique<DriverHealthFixture>(M.P.SystemTable(), Scripts);
    EXPECT_EQ(DriverHealthManagerStart(M.P.FirmwareHandle()), EFI_SUCCESS);
    // The runtime table is copied and gRT pointed at the copy, so a reset is recorded instead of
    // carried out and the platform's own table stays as it was.
    Runtime = *gRT;
    Runtime.ResetSystem = RecordReset;
    gRT = &Runtime;
    // The counter is static and would otherwise carry over from the previous test.
    Resets = 0;
  }
  ~Manager() {
    // The manager stops while the fixture's drivers still exist, so its records are released
    // before the handles they name go away.
    DriverHealthManagerStop();
    Fixture.reset();
  }
  // Static because it is stored as a plain firmware function pointer, which has no object to go
  // with it; the results are static for the same reason.
  static VOID EFIAPI RecordReset(EFI_RESET_TYPE Type, EFI_STATUS, UINTN, VOID *) {
    Resets++;
    LastReset = Type;
  }

  std::vector<uint8_t> Export() const {
    UINTN Size = 0;
    // The first call passes no buffer and only learns the size; the second fills a buffer of that
    // size.
    gHiiDatabase->ExportPackageLists(gHiiDatabase, gManager.HiiHandle, &Size, nullptr);
    std::vector<uint8_t> List(Size);
    EXPECT_EQ(gHiiDatabase->ExportPackageLists(gHiiDatabase, gManager.HiiHandle, &Size,
                                               reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data())),
              EFI_SUCCESS);
    return List;
  }
  // The packages of the list: type and bytes.
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> Packages() const {
    std::vector<uint8_t> List = Export();
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> Out;
    // The package list header is 20 bytes, a 16-byte GUID and a 32-bit length, so the first
    // package starts there.
    for (size_t Off = 20; Off + 4 <= List.size();) {
      uint32_t H;
      std::memcpy(&H, &List[Off], 4);
      // 0xDF is the type of the package that ends a list. A length under 4 is also a stop, since
      // the walk might not advance.
      if ((H >> 24) == 0xDF || (H & 0xFFFFFF) < 4) break;
      Out.push_back({static_cast<uint8_t>(H >> 24),
                     std::vector<uint8_t>(List.begin() + Off, List.begin() + Off + (H & 0xFFFFFF))});
      Off += H & 0xFFFFFF;
    }
    return Out;
  }
  std::u16string Text(EFI_STRING_ID Id) const {
    CHAR16 *S = HiiStringFetch(gManager.HiiHandle, Id, "en-US");
    if (S == nullptr) return u"(none)";
    std::u16string T(reinterpret_cast<char16_t *>(S));
    // The fetched string is pool memory, so it is freed once copied.
    gBS->FreePool(S);
    return T;
  }
  // The statements between the labels of the form set's form.
  std::vector<Statement> Listed(const EFI_GUID &FormSet) const {
    std::vector<Statement> Out;
    for (const auto &[Type, P] : Packages()) {
      // The form set GUID sits after the 4-byte package header and the 2-byte opcode header, at
      // bytes 6 to 21, so a package needs at least 22 bytes to be compared.
      if (Type != EFI_HII_PACKAGE_FORMS || P.size() < 4 + 18 || std::memcmp(&P[6], &FormSet, 16) != 0)
        continue;
      bool Inside = false;
      // The step masks off the top bit of the length byte, which marks an opcode that opens a
      // scope.
      for (size_t Off = 4; Off + 2 <= P.size(); Off += P[Off + 1] & 0x7F) {
        const uint8_t *Op = &P[Off];
        UINTN Len = Op[1] & 0x7F;
        if (Len < 2) break;
        // A label is a GUID opcode of 2 + 16 + 1 + 2 = 21 bytes: header, GUID, a kind byte that is
        // 0 for labels, and the number.
        if (Op[0] == 0x5F && Len == 21 && Op[18] == 0) {
          uint16_t Number = static_cast<uint16_t>(Op[19] | (Op[20] << 8));
          // Number 0x2000 turns collecting on; any other label, such as the end label 0x2001,
          // turns it off. Labels themselves are not listed.
          Inside = Number == HealthStartLabel;
          continue;
        }
        if (!Inside) continue;
        Statement S;
        S.OpCode = Op[0];
        S.Length = Len;
        S.Prompt = Text(static_cast<EFI_STRING_ID>(Op[2] | (Op[3] << 8)));
        S.Help = Text(static_cast<EFI_STRING_ID>(Op[4] | (Op[5] << 8)));
        // A text statement has no question id; in its opcode these bytes hold a second text.
        if (Op[0] != EFI_IFR_TEXT_OP) S.Question = static_cast<EFI_QUESTION_ID>(Op[6] | (Op[7] << 8));
        // A goto of 33 bytes has the target form set GUID at offset 17; the 35-byte form adds the
        // string id of a device path at offset 33.
        if (Op[0] == 0x0F && Len >= 33) {
          std::memcpy(&S.Target, Op + 17, 16);
          if (Len == 35) S.DevicePath = Text(static_cast<EFI_STRING_ID>(Op[33] | (Op[34] << 8)));
        }
        Out.push_back(S);
      }
    }
    return Out;
  }
  // Passes valid Value and Request objects, so the outcome depends on the action and question
  // alone.
  EFI_STATUS Act(EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Question) {
    EFI_IFR_TYPE_VALUE Value{};
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    return DriverHealthFormAction(nullptr, Action, Question, EFI_IFR_TYPE_UNDEFINED, &Value, &Request);
  }
  DriverHealthFixture::Controller &Controller(size_t I) { return *Fixture->Controllers[I]; }

  // M must stay declared before Hii, whose initializer uses the platform's boot services.
  BootManagerPlatform M;
  host_devices::HiiServices Hii{M.P.BootServices()};
  EFI_HANDLE HiiHandle = nullptr;
  std::unique_ptr<DriverHealthFixture> Fixture;
  // gRT points into this member, so it has to live as long as code may use the runtime services.
  EFI_RUNTIME_SERVICES Runtime{};
  static inline int Resets = 0;
  static inline EFI_RESET_TYPE LastReset = EfiResetCold;
};

TEST(NesslinPackages, TwoFormPackagesThenEnglishAndFrenchStrings) {
  Manager H("healthy");
  auto Packages = H.Packages();
  ASSERT_EQ(Packages.size(), 4u);
  EXPECT_EQ(Packages[0].first, EFI_HII_PACKAGE_FORMS);
  EXPECT_EQ(Packages[0].second.size(), 130u);
  EXPECT_EQ(std::memcmp(&Packages[0].second[6], &HealthStatusFormSetGuid, 16), 0);
  EXPECT_EQ(Packages[1].second.size(), 130u);
  EXPECT_EQ(std::memcmp(&Packages[1].second[6], &HealthConfigureFormSetGuid, 16), 0);
  EXPECT_EQ(Packages[2].first, EFI_HII_PACKAGE_STRINGS);
  EXPECT_EQ(Packages[3].first, EFI_HII_PACKAGE_STRINGS);
  EXPECT_EQ(H.Text(2), u"Driver Health Manager");
  // String 1 of each language is that language's own name, which shows that the French package was
  // registered too.
  CHAR16 *French = HiiStringFetch(gManager.HiiHandle, 1, "fr-FR");
  ASSERT_NE(French, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(French)), u"Fran\u00e7ais");
  gBS->FreePool(French);
  // The status list carries the platform-setup class, the other one its own GUID.
  EXPECT_TRUE(HiiFormSetHasClassGuid(&Packages[0].second[4], &gEfiHiiPlatformSetupFormsetGuid));
  EXPECT_TRUE(HiiFormSetHasClassGuid(&Packages[1].second[4], &HealthConfigureFormSetGuid));
}

TEST(NesslinList, EachStatusGivesItsStatement) {
  Manager H("repair:1/configure/failed/reconnect:forever/reboot");
  EXPECT_EQ(H.Act(EFI_BROWSER_ACTION_FORM_OPEN, StatusFormQuestion), EFI_SUCCESS);
  auto L = H.Listed(HealthStatusFormSetGuid);
  ASSERT_EQ(L.size(), 5u);
  // Component name 2 offers only de-DE: the names come through the older interface.
  EXPECT_EQ(L[0].OpCode, 0x0C);
  EXPECT_EQ(L[0].Length, 15u);
  // Record 0 gives question 0 + 3.
  EXPECT_EQ(L[0].Question, 3);
  EXPECT_EQ(L[0].Prompt, u"Fixture Health Driver    Health Controller 0");
  // The status, an empty line, then the messages (the formatter writes line ends as CR LF); the one without
  // en-US text shows as the formatter's missing string.
  EXPECT_EQ(L[0].Help,
            u"Repair Required.\r\n\r\nThe controller needs attention.\r\n<null string>\r\nRun the repair.");
  EXPECT_EQ(L[1].OpCode, 0x0F);
  // The full length shows that a device path string id was stored along with the form set GUID.
  EXPECT_EQ(L[1].Length, 35u);
  EXPECT_EQ(L[1].Question, 0);
  EXPECT_EQ(std::memcmp(&L[1].Target, &host_fixtures::kHealthFixtureFormSet, 16), 0);
  EXPECT_EQ(L[1].DevicePath, u"PciRoot(0x0)/Pci(0x18,0x0)");
  // The status text has 23 characters and the two line ends add 4, which makes the 27 compared.
  EXPECT_EQ(L[1].Help.substr(0, 27), u"Configuration Required.\r\n\r\n");
  EXPECT_EQ(L[2].OpCode, EFI_IFR_TEXT_OP);
  EXPECT_EQ(L[2].Length, 8u);
  EXPECT_EQ(L[2].Help.substr(0, 9), u"Failed.\r\n");
  EXPECT_EQ(L[3].OpCode, 0x0C);
  // Records 3 and 4 give questions 6 and 7: the goto and text entries between them use no id, yet
  // their indexes still count.
  EXPECT_EQ(L[3].Question, 6);
  EXPECT_EQ(L[4].OpCode, 0x0C);
  EXPECT_EQ(L[4].Question, 7);

  // The configuration form set lists only the Configuration Required entry.
  EXPECT_EQ(H.Act(EFI_BROWSER_ACTION_FORM_OPEN, ConfigureFormQuestion), EFI_SUCCESS);
  auto C = H.Listed(HealthConfigureFormSetGuid);
  ASSERT_EQ(C.size(), 1u);
  EXPECT_EQ(C[0].OpCode, 0x0F);
  EXPECT_EQ(C[0].Prompt, u"Fixture Health Driver    Health Controller 1");
}

// Two healthy controllers give a single record without a controller, so the prompt is the driver's
// name alone. There are no messages, and the help ends after the status line.
TEST(NesslinList, HealthyDriverIsOneTextLineWithItsName) {
  Manager H("healthy/healthy");
  H.Act(EFI_BROWSER_ACTION_FORM_OPEN, StatusFormQuestion);
  auto L = H.Listed(HealthStatusFormSetGuid);
  ASSERT_EQ(L.size(), 1u);
  EXPECT_EQ(L[0].OpCode, EFI_IFR_TEXT_OP);
  EXPECT_EQ(L[0].Prompt, u"Fixture Health Driver");
  EXPECT_EQ(L[0].Help, u"Healthy.\r\n");
}

TEST(NesslinList, ConfigurationWithoutItsFormSetAndStrayStatusesAreText) {
  Manager H("configure/bogus");
  // The driver's form package list is gone: no goto can be made.
  gHiiDatabase->RemovePackageList(gHiiDatabase, H.Fixture->FormHii);
  // With the package list gone, FindDriverForm cannot be reached with success, and AppendStatement
  // falls through to its text entry.
  H.Fixture->FormHii = nullptr;
  H.Act(EFI_BROWSER_ACTION_FORM_OPEN, StatusFormQuestion);
  auto L = H.Listed(HealthStatusFormSetGuid);
  ASSERT_EQ(L.size(), 2u);
  EXPECT_EQ(L[0].OpCode, EFI_IFR_TEXT_OP);
  EXPECT_EQ(L[0].Help.substr(0, 25), u"Configuration Required.\r\n");
  // Status 7 is no status: text, with the messages only.
  EXPECT_EQ(L[1].OpCode, EFI_IFR_TEXT_OP);
  // StatusText gives 0 for status 7, so no status line is written and the help begins with the
  // line end that precedes the first message.
  EXPECT_EQ(L[1].Help.substr(0, 2), u"\r\n");
}

// The four scripted records take questions 3 to 6 in script order, and each action is checked by
// its effect on the fixture as well as by its status.
TEST(NesslinActions, RepairReconnectAndResetThenTheListIsRebuilt) {
  Manager H("repair:1/reconnect:1/reboot/configure");
  H.Act(EFI_BROWSER_ACTION_FORM_OPEN, StatusFormQuestion);
  // Repair: the driver's Repair runs and the list shows the new state.
  EXPECT_EQ(H.Act(EFI_BROWSER_ACTION_CHANGED, 3), EFI_SUCCESS);
  EXPECT_EQ(H.Controller(0).Repairs, 1);
  // The progress callback logs its value and limit; 2/2 shows that the repair reported reaching
  // its end.
  EXPECT_NE(H.M.P.DebugLog().find("[DriverHealthManagement]RepairNotify: 2/2"), std::string::npos);
  auto L = H.Listed(HealthStatusFormSetGuid);
  ASSERT_EQ(L.size(), 4u);
  EXPECT_EQ(L[0].OpCode, EFI_IFR_TEXT_OP);
  EXPECT_EQ(L[0].Help, u"Healthy.\r\n");
  // Reconnect: disconnected and connected again.
  EXPECT_EQ(H.Act(EFI_BROWSER_ACTION_CHANGED, 4), EFI_SUCCESS);
  // The first start came from the initial connect, the second from the reconnect, which needed no
  // reset.
  EXPECT_EQ(H.Controller(1).Starts, 2);
  EXPECT_EQ(H.Resets, 0);
  // Reboot: a warm reset.
  EXPECT_EQ(H.Act(EFI_BROWSER_ACTION_CHANGED, 5), EFI_SUCCESS);
  EXPECT_EQ(H.Resets, 1);
  EXPECT_EQ(H.LastReset, EfiResetWarm);
  // A configuration record has no action, and a question of no record changes nothing.
  for (EFI_QUESTION_ID Q : {6, 7, 0x7FFF}) {
    EXPECT_EQ(H.Act(EFI_BROWSER_ACTION_CHANGED, Q), EFI_SUCCESS);
    EXPECT_EQ(H.Resets, 1);
    EXPECT_EQ(H.Listed(HealthStatusFormSetGuid).size(), 4u);
  }
  // Other actions and missing arguments.
  EXPECT_EQ(H.Act(EFI_BROWSER_ACTION_CHANGING, 3), EFI_UNSUPPORTED);
  EFI_BROWSER_ACTION_REQUEST Request;
  EXPECT_EQ(DriverHealthFormAction(nullptr, EFI_BROWSER_ACTION_CHANGED, 3, 0, nullptr, &Request),
            EFI_INVALID_PARAMETER);
  // The count is still 1, so neither of the two refused calls for question 3 reached the driver.
  EXPECT_EQ(H.Controller(0).Repairs, 1);
}

TEST(NesslinActions, ReconnectWhoseDisconnectFailsResetsWarm) {
  Manager H("reconnect:forever");
  // A second agent holding the controller's protocol exclusively makes the disconnect fail.
  H.Act(EFI_BROWSER_ACTION_FORM_OPEN, StatusFormQuestion);
  EFI_HANDLE Controller = H.Controller(0).Handle;
  UINT32 Other = 0;
  EFI_GUID Held = {0x6C1E7B50, 0x3A24, 0x4F0E, {0x9B, 0x1D, 0x52, 0x7A, 0x10, 0x33, 0x8E, 0x21}};
  EFI_HANDLE Agent = nullptr;
  EFI_GUID AgentGuid = {9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Agent, &AgentGuid, &Other, nullptr), EFI_SUCCESS);
  VOID *Interface = nullptr;
  gBS->OpenProtocol(Controller, &Held, &Interface, Agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER | 0x20);
  // The disconnect is tried directly first, since the action can take its reset path only if the
  // platform lets it fail; otherwise the test is skipped.
  if (EFI_ERROR(gBS->DisconnectController(Controller, nullptr, nullptr))) {
    EXPECT_EQ(H.Act(EFI_BROWSER_ACTION_CHANGED, 3), EFI_SUCCESS);
    EXPECT_EQ(H.Resets, 1);
    EXPECT_EQ(H.LastReset, EfiResetWarm);
  } else {
    GTEST_SKIP() << "the platform's DisconnectController cannot be made to fail here";
  }
}

TEST(NesslinClose, BuiltInStringsComeBackAndMadeStringsGo) {
  Manager H("repair:forever/configure");
  auto Before = H.Packages();
  H.Act(EFI_BROWSER_ACTION_FORM_OPEN, StatusFormQuestion);
  auto L = H.Listed(HealthStatusFormSetGuid);
  ASSERT_EQ(L.size(), 2u);
  // Package 2 holds the English strings, which change because opening the form adds the prompts
  // and help texts.
  EXPECT_NE(H.Packages()[2].second, Before[2].second);
  EXPECT_EQ(H.Act(EFI_BROWSER_ACTION_FORM_CLOSE, StatusFormQuestion), EFI_SUCCESS);
  auto After = H.Packages();
  ASSERT_EQ(After.size(), 4u);
  // Comparing whole packages byte for byte shows that no made string is left behind after the
  // close.
  EXPECT_EQ(After[2].second, Before[2].second);
  EXPECT_EQ(After[3].second, Before[3].second);
  EXPECT_EQ(H.Text(2), u"Driver Health Manager");
  // Opening again works from the built-in strings; with no driver-health instance the
  // forms open empty.
  H.Act(EFI_BROWSER_ACTION_FORM_OPEN, ConfigureFormQuestion);
  EXPECT_EQ(H.Listed(HealthConfigureFormSetGuid).size(), 1u);
  // Removing the fixture takes the driver-health instances away, so the next rebuild collects no
  // records.
  H.Fixture.reset();
  H.Act(EFI_BROWSER_ACTION_FORM_OPEN, StatusFormQuestion);
  EXPECT_TRUE(H.Listed(HealthStatusFormSetGuid).empty());
  H.Act(EFI_BROWSER_ACTION_FORM_CLOSE, StatusFormQuestion);
  EXPECT_EQ(H.Packages()[2].second, Before[2].second);
}

TEST(NesslinConfigAccess, ExtractAndRouteKeepNothing) {
  Manager H("healthy");
  CHAR16 Request[] = u"GUID=00";
  EFI_STRING Progress = nullptr, Results = nullptr;
  EXPECT_EQ(DriverHealthFormExtract(nullptr, Request, &Progress, &Results), EFI_NOT_FOUND);
  // This compares pointers: Progress must point at the start of the request, meaning that none of
  // it was processed.
  EXPECT_EQ(Progress, Request);
  EXPECT_EQ(DriverHealthFormExtract(nullptr, Request, nullptr, &Results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DriverHealthFormRoute(nullptr, Request, &Progress), EFI_NOT_FOUND);
  EXPECT_EQ(DriverHealthFormRoute(nullptr, nullptr, &Progress), EFI_INVALID_PARAMETER);
}

}  // namespace
