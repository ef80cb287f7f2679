/*
 * Finds the fixture's handle numbers by running a standard-format handle dump and matching each
 * record on a driver name, controller name, device path or protocol list. Handles() splits the
 * records with Fields(), pads the numbers with TwoDigits() and keeps the result in a static map,
 * so later tests of the same flavour start no further dump. The tests put these numbers into both
 * their commands and their expected output.
 */
#include "Driver1TestSupport.h"

#include <cstdio>
#include <sstream>
#include <vector>

namespace driver1_test {

namespace {

// The quoted fields of a standard-format record.
std::vector<std::string> Fields(const std::string &Line) {
  // Two adjacent quotes give an empty field, which keeps later fields at their index. An opening
  // quote with no partner ends the scan.
  std::vector<std::string> Out;
  size_t At = Line.find('"');
  while (At != std::string::npos) {
    size_t End = Line.find('"', At + 1);
    if (End == std::string::npos) break;
    Out.push_back(Line.substr(At + 1, End - At - 1));
    At = Line.find('"', End + 1);
  }
  return Out;
}

// The dump may give 7 where the tests need 07; longer numbers pass through unchanged.
std::string TwoDigits(const std::string &Hex) {
  return Hex.size() < 2 ? "0" + Hex : Hex;
}

}  // namespace

const FixtureHandles &Driver1Test::Handles() {
  static std::map<std::string, FixtureHandles> Known;
  // Keyed by flavour name because handle numbers may differ between flavours. References into a
  // std::map stay valid as other flavours are added.
  auto It = Known.find(GetParam().Name);
  if (It != Known.end()) return It->second;
  shell_test::ShellRun Dump = Run({"dh -sfo"});
  FixtureHandles H;
  for (const std::string &Line : Dump.Lines) {
    if (Line.rfind("HandlesInfo,", 0) != 0) continue;
    std::vector<std::string> F = Fields(Line);
    if (F.size() < 5) continue;
    const std::string Number = TwoDigits(F[2]), &Driver = F[0], &Name = F[1], &Path = F[3], &Protocols = F[4];
    if (Driver == "Fixture Bus Driver") H.BusDriver = Number;
    if (Driver == "Fixture Device Driver") H.DeviceDriver = Number;
    if (Driver == "Fixture Broken Driver") H.BrokenDriver = Number;
    if (Name == "Fixture Bus Controller") H.BusController = Number;
    if (Name == "Fixture Child 0") H.Child0 = Number;
    if (Name == "Fixture Child 1") H.Child1 = Number;
    if (Name == "Fixture Grandchild 0") H.GrandChild = Number;
    if (Path == "PciRoot(0x0)/Pci(0x6,0x0)") H.RefusedController = Number;
    if (Path == "PciRoot(0x0)/Pci(0x4,0x0)") H.Disk = Number;
    if (Protocols.find("PartitionInfo") != std::string::npos) H.Partition = Number;
    if (Path == "PciRoot(0x0)/Pci(0x1F,0x2)") H.PciFunction = Number;
    if (Protocols.find("GraphicsOutput") != std::string::npos) H.Graphics = Number;
    // The first handle with exactly this list is kept, while the other matches let a later record
    // replace an earlier one.
    if (Protocols == "LoadedImage;" && H.Image.empty()) H.Image = Number;
    if (Protocols == "LoadedImage;ImageDevicePath;") H.Unloadable = Number;
    if (Protocols.find("HIIConfigAccess") != std::string::npos) H.HiiDevice = Number;
  }
  EXPECT_FALSE(H.BusDriver.empty() || H.BusController.empty() || H.GrandChild.empty() ||
               H.Partition.empty() || H.Image.empty() || H.RefusedController.empty() ||
               H.Unloadable.empty() || H.HiiDevice.empty())
      << Dump.Describe();
  return Known[GetParam().Name] = H;
}

}  // namespace driver1_test
