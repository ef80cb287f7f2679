// The device manager page end to end in zorn-host (host and efi builds): Sorvane with the
// scripted display engine and the network-setup fixtures (two form sets under one MAC, a
// VLAN child, a PCI device's network child, a device without a MAC).
#include <ShellCommandHarness.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using shell_test::ImageRunOptions;
using shell_test::ShellRun;
using Bytes = std::vector<uint8_t>;

const char kScriptGuid[] = "5A6F726E-5353-0000-0000-000000000001";
const char kPage[] = "3EBFA8E6-511D-4B5B-A95F-FB38260F1C27";

class DeviceManagerTest : public shell_test::ShellCommandTest {
 protected:
  ShellRun Run(const std::string &Steps) {
    std::string VarFile = (Scratch() / "vars.bin").string();
    shell_test::WriteVariableFile(
        VarFile, {shell_test::MakeVariable(kScriptGuid, "SetupScript", Bytes(Steps.begin(), Steps.end()))});
    ImageRunOptions Options;
    Options.Drivers = {FlavourImage("ZornPkg/TestImages/SetupScript", "SetupScript")};
    Options.VarFile = VarFile;
    Options.HostArgs = {"--fixtures", "network-setup"};
    return RunImage(FlavourImage("ZornModulePkg/Application/Sorvane", "Sorvane"), Options);
  }
  // The SetupScript lines of the device manager's forms.
  static std::vector<std::string> PageForms(const ShellRun &R) {
    std::vector<std::string> Lines;
    std::istringstream In(R.DebugLog);
    for (std::string Line; std::getline(In, Line);) {
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      if (Line.rfind("SetupScript: ", 0) == 0 && Line.find(kPage) != std::string::npos)
        Lines.push_back(Line.substr(13));
    }
    return Lines;
  }
};

// Device Manager, Network Device List, then each device: the list has one entry per MAC
// (the VLAN child its own), from 0x2000 on, and each device form lists its form sets only.
TEST_P(DeviceManagerTest, NetworkDevicesByMac) {
  struct {
    const char *Device;
    size_t FormSets;
  } Cases[] = {{"0x2000", 2}, {"0x2001", 1}, {"0x2002", 1}};
  for (const auto &C : Cases) {
    ShellRun R = Run(std::string("choose 0x2000;choose 0x3fff;choose ") + C.Device);
    ASSERT_EQ(R.ExitCode, 0) << R.Describe();
    std::vector<std::string> Forms = PageForms(R);
    ASSERT_EQ(Forms.size(), 3u) << R.DebugLog;
    // The device manager form: the list entry and the device without a MAC.
    EXPECT_EQ(Forms[0].rfind(std::string("form 0x1000 of ") + kPage + ": 0x3fff 0x4", 0), 0u) << Forms[0];
    EXPECT_EQ(Forms[1], std::string("form 0x1001 of ") + kPage + ": 0x2000 0x2001 0x2002");
    std::istringstream Ids(Forms[2].substr(Forms[2].find(':') + 1));
    std::vector<std::string> Listed;
    for (std::string Id; Ids >> Id;) Listed.push_back(Id);
    EXPECT_EQ(Forms[2].rfind(std::string("form 0x1002 of ") + kPage, 0), 0u) << Forms[2];
    EXPECT_EQ(Listed.size(), C.FormSets) << Forms[2];
  }
}

SHELL_COMMAND_TEST_SUITE(DeviceManagerTest);

}  // namespace
