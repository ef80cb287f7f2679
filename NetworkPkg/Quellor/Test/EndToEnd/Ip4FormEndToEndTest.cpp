// The IPv4 configuration form as a user meets it: Quellor on the host's network
// controller (a TAP in a namespace of the test's own), its form shown through the form
// browser and the display engine and driven by keys.
#include <NetworkNamespace.h>
#include <ShellCommandHarness.h>
#include <Snaps.h>

#include <string>
#include <vector>

namespace {

using shell_test::ImageRunOptions;
using shell_test::ShellRun;

class Ip4FormEndToEnd : public shell_test::ShellCommandTest {
 protected:
  ShellRun Form(const net_test::NetworkNamespace &Ns, const std::string &Keys) {
    std::string SnapFile = (Scratch() / ("snaps" + std::to_string(Runs++))).string();
    ImageRunOptions O;
    O.Namespace = Ns.Name();
    O.Drivers = {FlavourImage("ZornModulePkg/Universal/VintrelDxe", "Vintrel"),
                 FlavourImage("NetworkPkg/Quellor", "Quellor")};
    O.LoadOptions = "FormSetProbe.efi 9B942747-154E-4D29-A436-BF7100C8B53B";
    O.Keys = Keys;
    O.HostArgs = {"--net", "tap=" + Ns.Tap(), "--dump-screens=" + SnapFile};
    ShellRun Run = RunImage(FlavourImage("ZornPkg/TestImages/FormSetProbe", "FormSetProbe"), O);
    Snaps = vintrel_test::ReadSnaps(SnapFile, 25);
    return Run;
  }
  std::vector<vintrel_test::Screen> Snaps;
  int Runs = 0;
};

// Nothing configured: only the "Configured" box. Ticked, the DHCP box appears; DHCP on
// hides the static fields and off shows them; nothing is saved on the way out.
TEST_P(Ip4FormEndToEnd, DhcpHidesTheStaticFields) {
  NET_TEST_REQUIRE_NAMESPACES();
  net_test::NetworkNamespace Ns;
  ASSERT_TRUE(Ns.Ready());
  ShellRun Run = Form(Ns, "{Snap} {Snap}{Down} {Snap} {Snap}{Esc}{Wait}n");
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  ASSERT_EQ(Snaps.size(), 4u) << Run.Describe();
  EXPECT_FALSE(Snaps[0].Shows("Enable DHCP")) << Snaps[0].Dump();
  EXPECT_FALSE(Snaps[0].Shows("Local IP Address")) << Snaps[0].Dump();
  for (size_t I = 1; I < 4; I++) EXPECT_TRUE(Snaps[I].Shows("Enable DHCP")) << Snaps[I].Dump();
  bool Shown = Snaps[1].Shows("Local IP Address");
  EXPECT_NE(Snaps[2].Shows("Local IP Address"), Shown) << Snaps[1].Dump() << Snaps[2].Dump();
  EXPECT_EQ(Snaps[3].Shows("Local IP Address"), Shown) << Snaps[3].Dump();
  // Where the fields show, DHCP is off.
  const vintrel_test::Screen &Off = Shown ? Snaps[1] : Snaps[2];
  EXPECT_TRUE(Off.Shows("Local NetMask") || Off.Shows("Subnet Mask") || Off.Shows("Mask")) << Off.Dump();
}

INSTANTIATE_TEST_SUITE_P(Flavours, Ip4FormEndToEnd, ::testing::ValuesIn(shell_test::ShellFlavours()),
                         shell_test::FlavourName);

}  // namespace
