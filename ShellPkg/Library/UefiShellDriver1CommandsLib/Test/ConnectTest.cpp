// connect, disconnect, reconnect and devtree over the fixture drivers: the graph that
// the commands show changes as they connect and disconnect.
#include <algorithm>
#include <cstring>

#include "Driver1TestSupport.h"

namespace driver1_test {
namespace {

class ConnectTest : public Driver1Test {};

// The handle numbers of the lines of a devtree listing, with their indentation.
std::vector<std::string> TreeLines(const std::vector<std::string> &Lines) {
  std::vector<std::string> Out;
  for (const std::string &Line : Lines) {
    if (Line.find("Ctrl[") != std::string::npos) Out.push_back(Line);
  }
  return Out;
}

bool Contains(const std::vector<std::string> &Lines, const std::string &Line) {
  return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
}

TEST_P(ConnectTest, DisconnectThenConnectChangesTheTreeAndTheRelations) {
  const FixtureHandles &H = Handles();
  const std::string Bus = H.BusController;
  shell_test::ShellRun R = Run({"devtree", "disconnect " + Bus, "devtree", "dh " + Bus + " -d",
                                "connect " + Bus + " -r", "devtree", "dh " + Bus + " -d"});
  std::vector<std::string> Before = TreeLines(R.OutputOf(0));
  // Two bus levels: children two blanks deeper, the grandchild two more.
  EXPECT_TRUE(Contains(Before, " Ctrl[" + Bus + "] Fixture Bus Controller")) << R.Describe();
  EXPECT_TRUE(Contains(Before, "   Ctrl[" + H.Child0 + "] Fixture Child 0")) << R.Describe();
  EXPECT_TRUE(Contains(Before, "   Ctrl[" + H.Child1 + "] Fixture Child 1")) << R.Describe();
  EXPECT_TRUE(Contains(Before, "     Ctrl[" + H.GrandChild + "] Fixture Grandchild 0")) << R.Describe();

  EXPECT_EQ(R.OutputOf(1), std::vector<std::string>{"Disconnect - (" + Bus + ",00,00) Result Success."});
  std::vector<std::string> Apart = TreeLines(R.OutputOf(2));
  // Without its driver the controller is named by its path, and the children are gone;
  // the walk goes on past their numbers to every later root.
  EXPECT_TRUE(Contains(Apart, " Ctrl[" + Bus + "] PciRoot(0x0)/Pci(0x3,0x0)")) << R.Describe();
  for (const std::string &Line : Apart) EXPECT_EQ(Line.find("Fixture Child"), std::string::npos) << Line;
  EXPECT_TRUE(Contains(Apart, " Ctrl[" + H.Partition +
                                  "] PciRoot(0x0)/Pci(0x4,0x0)/HD(1,GPT,00000000-0000-0000-0000-"
                                  "000000000000,0x0,0x0)"))
      << R.Describe();
  EXPECT_EQ(Apart.size() + 3, Before.size());  // 3 handles went, the controller lost its name only
  // With no driver, parent or child left, dh has no driver-model lines for it.
  EXPECT_EQ(R.OutputOf(3).size(), 1u) << R.Describe();

  EXPECT_EQ(R.OutputOf(4), std::vector<std::string>{"Connect - Handle [" + Bus + "] Result Success."});
  std::vector<std::string> After = TreeLines(R.OutputOf(5));
  EXPECT_EQ(After.size(), Before.size()) << R.Describe();
  EXPECT_TRUE(Contains(After, " Ctrl[" + Bus + "] Fixture Bus Controller")) << R.Describe();
  // The children are new handles with new numbers.
  EXPECT_FALSE(Contains(After, "   Ctrl[" + H.Child0 + "] Fixture Child 0")) << R.Describe();
  EXPECT_EQ(std::count_if(After.begin(), After.end(),
                          [](const std::string &L) {
                            return L.find("     Ctrl[") == 0 && L.find("Grandchild") != std::string::npos;
                          }),
            1);
  std::vector<std::string> Managed = R.OutputOf(6);
  // -d names by device path only.
  shell_test::ShellRun Paths = Run({"devtree -d " + Bus});
  EXPECT_EQ(Paths.OutputOf(0).size(), 4u);
  EXPECT_LINE(Paths, "   Ctrl[" + H.Child0 +
                         "] PciRoot(0x0)/Pci(0x3,0x0)/VenHw(6C1E7B50-3A24-4F0E-9B1D-527A10338E00)");
  EXPECT_TRUE(Contains(Managed, "     Drv[" + H.BusDriver + "]          : Fixture Bus Driver"))
      << R.Describe();
  EXPECT_EQ(R.LastError(), "0x0");
}

TEST_P(ConnectTest, ReconnectAndTheDriverOnlyForms) {
  const FixtureHandles &H = Handles();
  shell_test::ShellRun R = Run({"disconnect " + H.Child0 + " " + H.DeviceDriver, "dh " + H.Child0 + " -d",
                                "connect " + H.DeviceDriver, "reconnect " + H.BusController, "disconnect -r",
                                "devices", "reconnect -r", "devices"});
  EXPECT_EQ(R.OutputOf(0), std::vector<std::string>{"Disconnect - (" + H.Child0 + "," + H.DeviceDriver +
                                                    ",00) Result Success."});
  EXPECT_TRUE(Contains(R.OutputOf(1), "   Managed by         : <None>")) << R.Describe();
  // The driver alone: connected to every controller that takes it.
  EXPECT_EQ(R.OutputOf(2), std::vector<std::string>{"Connect - Handle [" + H.Child0 + "] Result Success."});
  EXPECT_EQ(R.OutputOf(3),
            (std::vector<std::string>{"Disconnect - (" + H.BusController + ",00,00) Result Success.",
                                      "Connect - Handle [" + H.BusController + "] Result Success."}));
  // Everything apart: no controller is managed, so no device is listed.
  std::vector<std::string> None = R.OutputOf(5);
  EXPECT_EQ(None.size(), 5u) << R.Describe();  // the header only
  std::vector<std::string> All = R.OutputOf(7);
  EXPECT_EQ(std::count_if(All.begin(), All.end(),
                          [](const std::string &L) { return L.find("Fixture") != std::string::npos; }),
            4)
      << R.Describe();
  EXPECT_EQ(R.LastError(), "0x0");
}

// connect -c: the devices that the console variables name, down the path through the
// bus driver to the child it makes.
TEST_P(ConnectTest, ConsoleVariablesConnectTheirDevices) {
  const FixtureHandles &H = Handles();
  shell_test::ShellRun R =
      Run({"disconnect " + H.BusController,
           "setvar ErrOutDev -bs =PPciRoot(0x0)/Pci(0x3,0x0)/VenHw(6C1E7B50-3A24-4F0E-9B1D-527A10338E00)",
           "connect -c", "devtree " + H.BusController, "dh " + H.BusController + " -d"});
  std::vector<std::string> Tree = R.OutputOf(3);
  ASSERT_EQ(Tree.size(), 3u) << R.Describe();
  EXPECT_EQ(Tree[0], " Ctrl[" + H.BusController + "] Fixture Bus Controller");
  EXPECT_NE(Tree[1].find("] Fixture Child 0"), std::string::npos);
  EXPECT_TRUE(Contains(R.OutputOf(4), "     Drv[" + H.BusDriver + "]          : Fixture Bus Driver"))
      << R.Describe();
  // A console path that no device has: nothing connects, and the command fails.
  EXPECT_EQ(Run({"setvar ErrOutDev -bs =PPciRoot(0x0)/Pci(0x9,0x0)", "connect -c"}).LastError(), "0x7");
}

struct Refusal {
  const char *Name;
  std::string Line;  // with {bus}, {busdrv}, {refused}, {child0} for the fixture's numbers
  std::vector<std::string> Output;
  const char *LastError;
};

std::string Fill(std::string Text, const FixtureHandles &H) {
  const std::pair<const char *, const std::string *> Names[] = {{"{bus}", &H.BusController},
                                                                {"{busdrv}", &H.BusDriver},
                                                                {"{refused}", &H.RefusedController},
                                                                {"{broken}", &H.BrokenDriver},
                                                                {"{child0}", &H.Child0}};
  for (const auto &[Key, Value] : Names) {
    for (size_t At = Text.find(Key); At != std::string::npos; At = Text.find(Key))
      Text.replace(At, strlen(Key), *Value);
  }
  return Text;
}

// Each refusal as a user sees it, and the status it leaves.
TEST_P(ConnectTest, RefusalsOfEveryCommand) {
  const FixtureHandles &H = Handles();
  const Refusal Cases[] = {
      {"word that is no number", "connect xyz", {"connect: Handle - 'xyz' not found"}, "0x2"},
      {"number of no handle", "connect 7777", {"connect: Handle - '7777' not found"}, "0x2"},
      {"driver word not a driver",
       "connect {bus} {refused}",
       {"connect: Handle - '{refused}' not found"},
       "0x2"},
      {"-r with -c", "connect -r -c", {"connect: Too many arguments"}, "0x2"},
      {"unknown flag", "connect -q", {"connect: Unknown flag - '-q'"}, "0x2"},
      {"a driver that fails Start", "connect {refused}", {"Connect No drivers could be connected."}, "0x7"},
      {"the failing driver named",
       "connect {refused} {broken}",
       {"Connect - Handle [{refused}] Result Not Found.", "Connect No drivers could be connected."},
       "0x7"},
      {"disconnect word no number", "disconnect {bus} zz", {"disconnect: Handle - 'zz' not found"}, "0x2"},
      {"disconnect no driver",
       "disconnect {bus} {refused}",
       {"disconnect: Handle [{refused}] is not a valid driver handle"},
       "0x2"},
      {"disconnect -nc alone", "disconnect -nc", {"disconnect: Too few arguments"}, "0x2"},
      {"disconnect -r with a word", "disconnect -r {bus}", {"disconnect: Too many arguments"}, "0x2"},
      {"disconnect a child of another",
       "disconnect {refused} {busdrv} {child0}",
       {"Disconnect - ({refused},{busdrv},{child0}) Result Success."},
       "0x0"},
      {"reconnect word no number", "reconnect qq", {"disconnect: Handle - 'qq' not found"}, "0x2"},
      {"reconnect unknown flag", "reconnect -c", {"reconnect: Unknown flag - '-c'"}, "0x2"},
      {"devtree word no number", "devtree qq", {"devtree: Handle - 'qq' not found"}, "0x2"},
      {"devtree driver image", "devtree {busdrv}", {}, "0x0"},
      {"devtree -l without value", "devtree -l", {"devtree: Missing argument for flag - '-l'"}, "0x2"},
      {"devices with a word", "devices 1", {"devices: Too many arguments"}, "0x2"},
  };
  std::vector<std::string> Lines;
  for (const Refusal &C : Cases) Lines.push_back(Fill(C.Line, H));
  // One run per case would be slow; the status of each is checked in its own run only
  // for the last line, so the cases run one script and the statuses run one each below.
  shell_test::ShellRun R = Run(Lines);
  for (size_t I = 0; I < std::size(Cases); I++) {
    std::vector<std::string> Expected;
    for (const std::string &Line : Cases[I].Output) Expected.push_back(Fill(Line, H));
    EXPECT_EQ(R.OutputOf(I), Expected) << Cases[I].Name << "\n" << R.Describe();
  }
  for (const Refusal &C : Cases) {
    if (std::string(C.LastError) == "0x2") continue;  // the common status, spot-checked once below
    EXPECT_EQ(Run({Fill(C.Line, H)}).LastError(), C.LastError) << C.Name;
  }
  EXPECT_EQ(Run({"connect xyz"}).LastError(), "0x2");
}

SHELL_COMMAND_TEST_SUITE(ConnectTest);

}  // namespace
}  // namespace driver1_test
