// The VLAN form as a user meets it: Merrow on the host's network controller (a TAP in a
// namespace of the test's own), its form shown through the form browser and the display
// engine, driven by keys; what it leaves is judged from the screens and the stored VLANs.
#include <NetworkNamespace.h>
#include <ShellCommandHarness.h>
#include <Snaps.h>

#include <string>
#include <vector>

namespace {

using shell_test::ImageRunOptions;
using shell_test::ShellRun;

// Where the host's managed network keeps a controller's VLANs (under its MAC text).
const char kVlanStore[] = "6C3F2A87-1B44-4E0C-9A5D-27E1803BC652";

class MerrowEndToEnd : public shell_test::ShellCommandTest {
 protected:
  ShellRun Form(const net_test::NetworkNamespace &Ns, const std::string &Keys, const std::string &VarFile) {
    std::string SnapFile = (Scratch() / ("snaps" + std::to_string(Runs++))).string();
    ImageRunOptions O;
    O.Namespace = Ns.Name();
    O.Drivers = {FlavourImage("ZornModulePkg/Universal/VintrelDxe", "Vintrel"),
                 FlavourImage("NetworkPkg/Merrow", "Merrow")};
    O.LoadOptions = "FormSetProbe.efi D79DF6B0-EF44-43BD-9797-43E93BCF5FA8";
    O.Keys = Keys;
    O.VarFile = VarFile;
    O.HostArgs = {"--net", "tap=" + Ns.Tap(), "--dump-screens=" + SnapFile};
    ShellRun Run = RunImage(FlavourImage("ZornPkg/TestImages/FormSetProbe", "FormSetProbe"), O);
    Snaps = vintrel_test::ReadSnaps(SnapFile, 25);
    return Run;
  }
  static std::vector<uint8_t> StoredVlans(const ShellRun &Run) {
    const shell_test::Variable *V = Run.FindVariable(u"020000000001", kVlanStore);
    return V == nullptr ? std::vector<uint8_t>{} : V->Data;
  }
  std::vector<vintrel_test::Screen> Snaps;
  int Runs = 0;
};

TEST_P(MerrowEndToEnd, AddTwoVlansThroughTheFormThenRemoveOne) {
  NET_TEST_REQUIRE_NAMESPACES();
  net_test::NetworkNamespace Ns;
  ASSERT_TRUE(Ns.Ready());
  std::string Vars = (Scratch() / "vars.bin").string();
  // Into the menu; VLAN 5 priority 3, added; VLAN 4094 priority 7, added.
  ShellRun Added = Form(Ns,
                        "{Snap}{Enter}"
                        "{Enter}5{Enter}{Down}{Enter}3{Enter}{Down}{Enter}{Snap}"
                        "{Up}{Up}{Enter}4094{Enter}{Down}{Enter}7{Enter}{Down}{Enter}{Snap}"
                        "{Esc}{Esc}{Wait}n",  // out; the browser's own copy is not saved
                        Vars);
  ASSERT_EQ(Added.ExitCode, 0) << Added.Describe();
  ASSERT_GE(Snaps.size(), 3u) << Added.Describe();
  EXPECT_TRUE(Snaps[0].Shows("Enter Configuration Menu")) << Snaps[0].Dump();
  EXPECT_TRUE(Snaps[1].Shows("VLAN ID:   5, Priority:3")) << Snaps[1].Dump();
  EXPECT_TRUE(Snaps[2].Shows("VLAN ID:   5, Priority:3")) << Snaps[2].Dump();
  EXPECT_TRUE(Snaps[2].Shows("VLAN ID:4094, Priority:7")) << Snaps[2].Dump();
  EXPECT_EQ(StoredVlans(Added), (std::vector<uint8_t>{0x05, 0x00, 0x03, 0xFE, 0x0F, 0x07}))
      << Added.Describe();

  // The next run lists both; the first is ticked and removed.
  ShellRun Removed = Form(Ns,
                          "{Enter}{Snap}"
                          "{Down}{Down}{Down}{Enter}"  // the tick of the first listed VLAN
                          "{Down}{Down}{Enter}{Snap}"  // Remove VLAN
                          "{Esc}{Esc}{Wait}n",
                          Vars);
  ASSERT_EQ(Removed.ExitCode, 0) << Removed.Describe();
  ASSERT_GE(Snaps.size(), 2u) << Removed.Describe();
  EXPECT_TRUE(Snaps[0].Shows("VLAN ID:   5, Priority:3")) << Snaps[0].Dump();
  EXPECT_FALSE(Snaps[1].Shows("VLAN ID:   5, Priority:3")) << Snaps[1].Dump();
  EXPECT_TRUE(Snaps[1].Shows("VLAN ID:4094, Priority:7")) << Snaps[1].Dump();
  EXPECT_EQ(StoredVlans(Removed), (std::vector<uint8_t>{0xFE, 0x0F, 0x07})) << Removed.Describe();
}

INSTANTIATE_TEST_SUITE_P(Flavours, MerrowEndToEnd, ::testing::ValuesIn(shell_test::ShellFlavours()),
                         shell_test::FlavourName);

}  // namespace
