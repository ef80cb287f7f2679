// The repair before a boot against the scripted driver-health fixture on the host
// platform: collection, repair and configuration passes (bounded), reconnects (bounded
// by the reconnect count), the warm reset, messages and names.
#include <DriverHealthFixture.h>
#include <HostDevices/HiiServices.h>
#include <Library/BootManagerDriverHealth.h>
#include <Library/HiiLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/HiiConfigRouting.h>

#include <cstring>
#include <memory>

#include "BootManagerPlatform.h"

namespace {

using bm_test::BootManagerPlatform;
using host_fixtures::DriverHealthFixture;
using host_fixtures::HealthScript;

// The platform with the fixture of Script, the HII globals set, and ResetSystem recorded.
struct HealthMachine {
  explicit HealthMachine(const std::string &Script) {
    std::vector<HealthScript> Scripts;
    std::string Error;
    EXPECT_TRUE(host_fixtures::ParseHealthScripts(Script, Scripts, Error)) << Error;
    EXPECT_EQ(Hii.Install(&HiiHandle), EFI_SUCCESS);
    UefiHiiServicesLibConstructor(M.P.FirmwareHandle(), M.P.SystemTable());
    Fixture = std::make_unique<DriverHealthFixture>(M.P.SystemTable(), Scripts);
    Runtime = *gRT;
    Runtime.ResetSystem = RecordReset;
    gRT = &Runtime;
    Resets = 0;
  }
  ~HealthMachine() { Fixture.reset(); }
  static VOID EFIAPI RecordReset(EFI_RESET_TYPE Type, EFI_STATUS, UINTN, VOID *) {
    Resets++;
    LastReset = Type;
  }
  DriverHealthFixture::Controller &Controller(size_t I) { return *Fixture->Controllers[I]; }

  BootManagerPlatform M;
  host_devices::HiiServices Hii{M.P.BootServices()};
  EFI_HANDLE HiiHandle = nullptr;
  std::unique_ptr<DriverHealthFixture> Fixture;
  EFI_RUNTIME_SERVICES Runtime{};
  static inline int Resets = 0;
  static inline EFI_RESET_TYPE LastReset = EfiResetCold;
};

TEST(DriverHealthCollect, HealthyDriverGivesOneDriverRecordOthersOnePerController) {
  {
    HealthMachine H("healthy/healthy");
    UINTN Count = 0;
    DriverHealthInfo *Array = BmCollectDriverHealth(&Count);
    ASSERT_EQ(Count, 1u);
    EXPECT_EQ(Array[0].ControllerHandle, nullptr);
    EXPECT_EQ(Array[0].HealthStatus, 0u);
    EXPECT_EQ(H.Fixture->GetHealthCalls, 1u);  // no controller was asked
    BmDriverHealthRelease(Array, Count);
  }
  {
    HealthMachine H("repair:1/failed/configure");
    UINTN Count = 0;
    DriverHealthInfo *Array = BmCollectDriverHealth(&Count);
    ASSERT_EQ(Count, 3u);
    for (UINTN I = 0; I < Count; I++) {
      EXPECT_EQ(Array[I].ControllerHandle, H.Controller(I).Handle);
      EXPECT_EQ(Array[I].ChildHandle, nullptr);
      ASSERT_NE(Array[I].MessageList, nullptr);
    }
    EXPECT_EQ(Array[0].HealthStatus, 1u);
    EXPECT_EQ(Array[1].HealthStatus, 3u);
    EXPECT_EQ(Array[2].HealthStatus, 2u);
    EXPECT_EQ(Array[2].HiiHandle, H.Fixture->FormHii);
    BmDriverHealthRelease(Array, Count);
  }
  {
    // No driver-health driver at all.
    BootManagerPlatform M;
    UINTN Count = 7;
    EXPECT_EQ(BmCollectDriverHealth(&Count), nullptr);
    EXPECT_EQ(Count, 0u);
  }
}

TEST(DriverHealthRepair, RepairsUntilHealthyAndGivesUpOnADriverThatAlwaysAsks) {
  {
    HealthMachine H("repair:3/healthy");
    BmRepairAllControllers(0);
    EXPECT_EQ(H.Controller(0).Repairs, 3);
    EXPECT_EQ(H.Resets, 0);
    // Healed, the driver answers as a whole: one driver-level record, which has no name.
    EXPECT_NE(H.M.P.DebugLog().find("00: Unknown - Healthy"), std::string::npos) << H.M.P.DebugLog();
    EXPECT_EQ(H.M.P.DebugLog().find("- Repair Required"), std::string::npos);
    EXPECT_NE(H.M.P.DebugLog().find("[BDS]RepairNotify: 2/2"), std::string::npos);
  }
  {
    // Endless repair: the passes are bounded and the boot goes on.
    HealthMachine H("repair:forever");
    BmRepairAllControllers(0);
    EXPECT_EQ(H.Controller(0).Repairs, BM_HEALTH_REPAIR_PASS_LIMIT);
    EXPECT_NE(H.M.P.DebugLog().find("repair gave up after 10 passes"), std::string::npos);
    EXPECT_NE(H.M.P.DebugLog().find("00: Health Controller 0 - Repair Required"), std::string::npos);
  }
}

TEST(DriverHealthRepair, ConfigurationWithoutAFormSetDoesNotHoldTheBoot) {
  // No browser and no package list with the configuration form set.
  HealthMachine H("configure");
  BmRepairAllControllers(0);
  EXPECT_NE(H.M.P.DebugLog().find("repair gave up after 10 passes"), std::string::npos);
  EXPECT_EQ(H.Resets, 0);
}

// A browser that records SendForm and, for the configuration form set, routes a
// configuration to the fixture's form (as a submit of the driver's form would).
struct RecordingBrowser {
  static inline EFI_FORM_BROWSER2_PROTOCOL Protocol{};
  static inline std::vector<EFI_HII_HANDLE> Offered;
  static inline DriverHealthFixture *Fixture = nullptr;
  static inline EFI_HII_HANDLE Holder = nullptr;
  static EFI_STATUS EFIAPI SendForm(CONST EFI_FORM_BROWSER2_PROTOCOL *, EFI_HII_HANDLE *Handle, UINTN Count,
                                    EFI_GUID *FormSet, EFI_FORM_ID FormId,
                                    CONST EFI_SCREEN_DESCRIPTOR *Screen,
                                    EFI_BROWSER_ACTION_REQUEST *Request) {
    EXPECT_EQ(Count, 1u);
    EXPECT_EQ(FormId, 0);
    EXPECT_EQ(Screen, nullptr);
    EXPECT_EQ(Request, nullptr);
    EFI_GUID Wanted = BM_HEALTH_CONFIGURE_FORMSET_GUID;
    EXPECT_EQ(std::memcmp(FormSet, &Wanted, sizeof(Wanted)), 0);
    Offered.push_back(*Handle);
    if (*Handle != Holder) return EFI_NOT_FOUND;
    CHAR16 Config[] = u"GUID=00&NAME=00&PATH=00&OFFSET=0&WIDTH=1&VALUE=1";
    EFI_STRING Progress = nullptr;
    Fixture->ConfigAccess.RouteConfig(&Fixture->ConfigAccess, Config, &Progress);
    return EFI_SUCCESS;
  }
};

TEST(DriverHealthRepair, ConfigurationOpensTheHealthFormSetAndASubmitHeals) {
  HealthMachine H("configure/healthy");
  // The fixture's own form package list stands in for the one that holds the form set.
  RecordingBrowser::Protocol.SendForm = RecordingBrowser::SendForm;
  RecordingBrowser::Offered.clear();
  RecordingBrowser::Fixture = H.Fixture.get();
  RecordingBrowser::Holder = H.Fixture->FormHii;
  EFI_HANDLE BrowserHandle = nullptr;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&BrowserHandle, &gEfiFormBrowser2ProtocolGuid,
                                                   &RecordingBrowser::Protocol, nullptr),
            EFI_SUCCESS);
  BmRepairAllControllers(0);
  EXPECT_EQ(H.Fixture->RouteCalls, 1u);
  ASSERT_FALSE(RecordingBrowser::Offered.empty());
  EXPECT_EQ(RecordingBrowser::Offered.back(), H.Fixture->FormHii);  // stopped at the first success
  EXPECT_NE(H.M.P.DebugLog().find("00: Unknown - Healthy"), std::string::npos);
  EXPECT_EQ(H.M.P.DebugLog().find("gave up"), std::string::npos);
  gBS->UninstallMultipleProtocolInterfaces(BrowserHandle, &gEfiFormBrowser2ProtocolGuid,
                                           &RecordingBrowser::Protocol, nullptr);
}

TEST(DriverHealthRepair, ReconnectsAndGivesUpAfterTenRetries) {
  {
    HealthMachine H("reconnect:2");
    BmRepairAllControllers(0);
    EXPECT_EQ(H.Controller(0).Starts, 3);  // the first start and two reconnects
    EXPECT_TRUE(H.Controller(0).Started);
    EXPECT_EQ(H.M.P.DebugLog().find("retries"), std::string::npos);
    EXPECT_EQ(H.Resets, 0);
  }
  {
    HealthMachine H("reconnect:forever");
    BmRepairAllControllers(0);
    EXPECT_EQ(H.Controller(0).Starts, 1 + 11);  // calls 0 to 10 each reconnect once
    EXPECT_NE(H.M.P.DebugLog().find("[BmRepairAllControllers:577] Repair failed after 10 retries."),
              std::string::npos);
    EXPECT_EQ(H.Resets, 0);
  }
}

TEST(DriverHealthRepair, RebootRequiredResetsWarmAfterTheReport) {
  HealthMachine H("healthy/reboot");
  BmRepairAllControllers(0);
  EXPECT_EQ(H.Resets, 1);
  EXPECT_EQ(H.LastReset, EfiResetWarm);
  const std::string &Log = H.M.P.DebugLog();
  EXPECT_LT(Log.find("01: Health Controller 1 - Reboot Required"),
            Log.find("One of the Driver Health instances requires rebooting."));
}

TEST(DriverHealthNames, ComponentNameLanguagesAndDevicePathFallBack) {
  HealthMachine H("failed");
  // Component name 2 offers only de-DE: the older interface ("eng") names the controller.
  CHAR16 *Name = BmControllerName(H.Fixture->DriverHandle, H.Controller(0).Handle, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(Name)), u"Health Controller 0");
  gBS->FreePool(Name);
  // A handle the driver does not name: the device-path text, or "Unknown" without one.
  Name = BmControllerName(H.Fixture->DriverHandle, H.Fixture->FormHandle, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(Name)), u"PciRoot(0x0)/Pci(0x18,0x0)");
  gBS->FreePool(Name);
  EFI_HANDLE Bare = nullptr;
  UINT32 Marker = 0;
  EFI_GUID Any = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Bare, &Any, &Marker, nullptr), EFI_SUCCESS);
  Name = BmControllerName(H.Fixture->DriverHandle, Bare, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(Name)), u"Unknown");
  gBS->FreePool(Name);
  gBS->UninstallMultipleProtocolInterfaces(Bare, &Any, &Marker, nullptr);
}

TEST(DriverHealthMessages, ShowsEachReadableMessageAndSkipsTheMissingOne) {
  HealthMachine H("repair:1");
  UINTN Count = 0;
  DriverHealthInfo *Array = BmCollectDriverHealth(&Count);
  ASSERT_EQ(Count, 1u);
  BmShowHealthMessages(&Array[0]);
  BmDriverHealthRelease(Array, Count);
  const std::string &Log = H.M.P.DebugLog();
  size_t Head = Log.find("Controller: Health Controller 0");
  ASSERT_NE(Head, std::string::npos) << Log;
  // Message 2 (string 3) exists only in fr-FR and is skipped; message 3 still shows.
  size_t First = Log.find("  The controller needs attention.", Head);
  size_t Third = Log.find("  Run the repair.", Head);
  EXPECT_LT(First, Third);
  EXPECT_NE(Third, std::string::npos) << Log;
  EXPECT_EQ(Log.find("fran", Head), std::string::npos);
}

}  // namespace
