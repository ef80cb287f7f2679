// devices, drivers, dh and openinfo over the fixture machine: the tables and records a
// user reads, against the fixtures' known names, kinds and relations.
#include <algorithm>

#include "Driver1TestSupport.h"

namespace driver1_test {
namespace {

// Its tests read the fixture machine without connecting or disconnecting anything, so the numbers
// from Handles() fit every run here.
class ListingTest : public Driver1Test {};

// A handle number as the %4x and %2x columns print it.
std::string Column(const std::string &Number, size_t Width) {
  // Handles() pads to two digits but the tables do not: 07 at width 4 becomes three blanks and a
  // 7. The last digit is kept, so 00 becomes 0.
  std::string Digits = Number;
  while (Digits.size() > 1 && Digits[0] == '0') Digits.erase(0, 1);
  // The sizes are unsigned, so the width is compared before subtracting; a number wider than its
  // column is printed whole.
  return std::string(Width > Digits.size() ? Width - Digits.size() : 0, ' ') + Digits;
}

// The form in standard-format records, with neither padding nor leading zeros. Width 0 never adds
// a blank.
std::string Plain(const std::string &Number) {
  return Column(Number, 0);
}

// Each table is run in both formats, so the same relations are checked once as aligned columns and
// once as quoted values.
TEST_P(ListingTest, DevicesAndDriversTables) {
  const FixtureHandles &H = Handles();
  shell_test::ShellRun R = Run({"devices", "devices -sfo", "drivers", "drivers -sfo"});
  // Root with children, a device, a bus below a bus, and a device without driver
  // configuration or diagnostics; the refused controller has no relation and is skipped.
  EXPECT_LINE(R, Column(H.BusController, 4) + " R X X  0  1   2 Fixture Bus Controller");
  // The three numbers count parents, drivers and children: Child 0 has the bus controller as
  // parent, one driver and no child.
  EXPECT_LINE(R, Column(H.Child0, 4) + " D - X  1  1   0 Fixture Child 0");
  EXPECT_LINE(R, Column(H.Child1, 4) + " B X X  1  1   1 Fixture Child 1");
  // Its parent is Child 1, and with 0 drivers it is still listed, because having a parent is
  // relation enough.
  EXPECT_LINE(R, Column(H.GrandChild, 4) + " D - -  1  0   0 Fixture Grandchild 0");
  // Handles() finds the refused controller by this same path, as it has no name to look for.
  EXPECT_LACKS(R, "Pci(0x6,0x0)");
  std::vector<std::string> Sfo = R.OutputOf(1);
  ASSERT_FALSE(Sfo.empty());
  EXPECT_EQ(Sfo[0], "ShellCommand,\"devices\"");
  // Standard format writes Y and N where the table has X and a dash, and drops the column padding
  // from the number.
  EXPECT_LINE(R, "DevicesInfo,\"" + Plain(H.BusController) +
                     "\",\"R\",\"Y\",\"Y\",\"0\",\"1\",\"2\",\"Fixture Bus Controller\"");
  EXPECT_LINE(
      R, "DevicesInfo,\"" + Plain(H.Child0) + "\",\"D\",\"N\",\"Y\",\"1\",\"1\",\"0\",\"Fixture Child 0\"");

  // Bus, device and a driver that manages nothing.
  EXPECT_LINE(R, Column(H.BusDriver, 2) +
                     " 00000010 B X X  2  3 Fixture Bus Driver                  \\BusDriver.efi");
  // A count of zero is a dash in the drivers table, where the devices table prints 0.
  EXPECT_LINE(R, Column(H.DeviceDriver, 2) +
                     " 00000010 D - X  1  - Fixture Device Driver               \\DeviceDriver.efi");
  // With nothing managed the type cannot be told from the relations, so it shows as a question
  // mark.
  EXPECT_LINE(R, Column(H.BrokenDriver, 2) +
                     " 00000010 ? - -  -  - Fixture Broken Driver               \\BrokenDriver.efi");
  std::vector<std::string> Drivers = R.OutputOf(3);
  ASSERT_FALSE(Drivers.empty());
  EXPECT_EQ(Drivers[0], "ShellCommand,\"drivers\"");
  // The 2 is the bus controller and Child 1, both managed by this driver; the 3 is Child 0, Child
  // 1 and the grandchild. The version loses its leading zeros here, 00000010 becoming 10.
  EXPECT_LINE(R, "DriversInfo,\"" + Plain(H.BusDriver) +
                     "\",\"10\",\"B\",\"Y\",\"Y\",\"2\",\"3\",\"Fixture Bus Driver\",\"\\BusDriver.efi\"");
  EXPECT_EQ(R.LastError(), "0x0");
}

// The outputs are read by position, 0 to 9 in the order of the commands in Run(), so a command
// added in the middle shifts every index after it.
TEST_P(ListingTest, DhOnEveryFixtureKind) {
  const FixtureHandles &H = Handles();
  shell_test::ShellRun R =
      Run({"dh " + H.Disk, "dh " + H.Partition + " -v", "dh " + H.PciFunction + " -d", "dh " + H.Graphics,
           "dh " + H.Image + " -v", "dh " + H.Child1 + " -d", "dh " + H.BusDriver + " -d",
           "dh -sfo " + H.Child0, "dh -p BlockIo", "dh -p PartitionInfo -sfo"});
  EXPECT_EQ(R.OutputOf(0),
            std::vector<std::string>{H.Disk + ": DevicePath(PciRoot(0x0)/Pci(0x4,0x0)) BlockIO "});
  std::vector<std::string> Verbose = R.OutputOf(1);
  // Stops the test before the fixed indexes below could read past the end of a short listing.
  ASSERT_GE(Verbose.size(), 8u) << R.Describe();
  // The address changes from run to run, so only the start of the line is compared.
  EXPECT_EQ(Verbose[0].rfind(H.Partition + ": ", 0), 0u);  // then the handle's address
  EXPECT_EQ(Verbose[1].find("DevicePath("), 0u);
  // The verbose form gives the whole path, where the one-line form shortens a long one.
  EXPECT_EQ(Verbose[2], "  PciRoot(0x0)/Pci(0x4,0x0)/HD(1,GPT,00000000-0000-0000-0000-000000000000,0x0,0x0)");
  // The last block is hexadecimal 3FFF, so there are 4000 hex, or 16,384, blocks; times 200 hex,
  // or 512, bytes that makes 8,388,608.
  EXPECT_EQ(Verbose[4], "  Fixed MId:1 bsize 200, lblock 3FFF (8,388,608), partition rw !cached");
  EXPECT_EQ(Verbose[6], "  Partition Type       : GPT");
  // A PCI function without drivers, parents or children gets no driver-model lines.
  EXPECT_EQ(R.OutputOf(2),
            std::vector<std::string>{H.PciFunction + ": DevicePath(PciRoot(0x0)/Pci(0x1F,0x2)) PCIIO "});
  EXPECT_EQ(R.OutputOf(3),
            std::vector<std::string>{H.Graphics + ": DevicePath(PciRoot(0x0)/Pci(0x2,0x0)) "
                                                  "GraphicsOutput(GraphicsOutput) "
                                                  "EDIDDiscovered(EDIDDiscovered) EDIDActive(EDIDActive) "});
  EXPECT_TRUE(R.HasLine("  FilePath......: \\EFI\\Tools\\Probe.efi")) << R.Describe();
  EXPECT_TRUE(R.HasLine("  PdbFileName...: Probe.pdb")) << R.Describe();

  // A child that is a bus itself: parent, driver and its own child.
  EXPECT_EQ(
      R.OutputOf(5),
      (std::vector<std::string>{
          H.Child1 + ": DevicePath(..3A24-4F0E-9B1D-527A10338E01)) "
                     "6C1E7B50-3A24-4F0E-9B1D-527A10338E02 6C1E7B50-3A24-4F0E-9B1D-527A10338E01 ",
          "   Controller Name    : Fixture Child 1",
          "   Device Path        : PciRoot(0x0)/Pci(0x3,0x0)/VenHw(6C1E7B50-3A24-4F0E-9B1D-527A10338E01)",
          "   Controller Type    : BUS", "   Configuration      : NO", "   Diagnostics        : NO",
          "   Managed by         : ", "     Drv[" + H.BusDriver + "]          : Fixture Bus Driver",
          "   Parent Controllers : ", "     Parent[" + H.BusController + "]       : Fixture Bus Controller",
          "   Child Controllers  : ", "     Child[" + H.GrandChild + "]        : Fixture Grandchild 0"}));
  std::vector<std::string> Driver = R.OutputOf(6);
  // Child 1 appears twice, first as a child of the bus controller and then as a controller with a
  // child of its own, since one driver manages both levels.
  const std::vector<std::string> DriverPart = {
      "   Driver Name [" + H.BusDriver + "]   : Fixture Bus Driver",
      "   Driver Image Name  : \\BusDriver.efi",
      "   Driver Version     : 00000010",
      "   Driver Type        : Bus",
      "   Configuration      : YES",
      "   Diagnostics        : YES",
      "   Managing           : ",
      "     Ctrl[" + H.BusController + "]         : Fixture Bus Controller",
      "       Child[" + H.Child0 + "]      : Fixture Child 0",
      "       Child[" + H.Child1 + "]      : Fixture Child 1",
      "     Ctrl[" + H.Child1 + "]         : Fixture Child 1",
      "       Child[" + H.GrandChild + "]      : Fixture Grandchild 0"};
  // The one extra line is the handle's own line at the top, which the comparison below steps over.
  // The sizes must agree first, so that begin() + 1 is a valid start.
  ASSERT_EQ(Driver.size(), DriverPart.size() + 1) << R.Describe();
  EXPECT_EQ(std::vector<std::string>(Driver.begin() + 1, Driver.end()), DriverPart);

  // Standard format: the values themselves, quoted.
  EXPECT_EQ(R.OutputOf(7),
            std::vector<std::string>{"HandleInfo,\"\",\"Fixture Child 0\",\"" + Plain(H.Child0) +
                                     "\",\"PciRoot(0x0)/Pci(0x3,0x0)/VenHw(6C1E7B50-3A24-4F0E-9B1D-"
                                     "527A10338E00)\",\"DevicePath;6C1E7B50-3A24-4F0E-9B1D-"
                                     "527A10338E02;\""});
  std::vector<std::string> ByProtocol = R.OutputOf(8);
  // The heading uses the shell's spelling BlockIO though BlockIo was typed. The partition's path
  // is cut to two dots and its last 28 characters, while the disk's shorter path is shown whole.
  EXPECT_EQ(ByProtocol,
            (std::vector<std::string>{"Handle dump by protocol 'BlockIO'",
                                      H.Disk + ": DevicePath(PciRoot(0x0)/Pci(0x4,0x0)) BlockIO ",
                                      H.Partition + ": DevicePath(..0-0000-000000000000,0x0,0x0)) "
                                                    "BlockIO PartitionInfo "}));
  std::vector<std::string> SfoWalk = R.OutputOf(9);
  // Only the partition handle carries this protocol, so the walk gives a single record.
  ASSERT_EQ(SfoWalk.size(), 1u) << R.Describe();
  // A walk writes HandlesInfo where a single handle gives HandleInfo. The partition has no
  // controller name, so its path stands in the name field.
  EXPECT_EQ(SfoWalk[0].rfind("HandlesInfo,\"\",\"PciRoot(0x0)/Pci(0x4,0x0)/HD(", 0), 0u);
  EXPECT_EQ(R.LastError(), "0x0");
}

// Covers how dh reads its protocol argument, as a name or as a GUID, and how it refuses bad words.
// No fixture numbers are needed, so Handles() is not called.
TEST_P(ListingTest, DhProtocolsByNameAndGuid) {
  shell_test::ShellRun R =
      Run({"dh -p 5B1B31A1-9562-11D2-8E3F-00A0C969723B", "dh -p 5b1b31a1-9562-11d2-8e3f-00a0c969723b",
           "dh -p {5b1b31a1-9562-11d2-8e3f-00a0c969723b}", "dh DeCoDe -p LoadedImage",
           "dh decode -p 5b1b31a1-9562-11d2-8e3f-00a0c969723b",
           "dh decode -p 11111111-2222-3333-4444-555555555555", "dh decode -p NoSuchThing", "dh decode",
           "dh -p", "dh -l", "dh 1 -p BlockIo", "dh qq", "dh 1 2", "dh -p NoSuchThing"});
  // The first two commands differ only in the case of the GUID's hex digits.
  EXPECT_EQ(R.OutputOf(0), R.OutputOf(1));
  EXPECT_GE(R.OutputOf(0).size(), 4u);
  // The GUID is turned back into the protocol's name for the heading.
  EXPECT_EQ(R.OutputOf(0)[0], "Handle dump by protocol 'LoadedImage'");
  // With braces the word is not taken as a GUID but looked up as a name, which is why the message
  // says Name.
  EXPECT_EQ(R.OutputOf(2),
            std::vector<std::string>{
                "Protocol Name '{5b1b31a1-9562-11d2-8e3f-00a0c969723b}' could not be identified."});
  // The word decode is accepted in any case, and a name and its GUID give the same line.
  EXPECT_EQ(R.OutputOf(3), std::vector<std::string>{"LoadedImage: 5B1B31A1-9562-11D2-8E3F-00A0C969723B"});
  EXPECT_EQ(R.OutputOf(4), std::vector<std::string>{"LoadedImage: 5B1B31A1-9562-11D2-8E3F-00A0C969723B"});
  // Well formed but unknown, so the message speaks of a GUID; a word in any other form gets the
  // name message.
  EXPECT_EQ(R.OutputOf(5),
            std::vector<std::string>{
                "Protocol GUID '11111111-2222-3333-4444-555555555555' could not be identified."});
  EXPECT_EQ(R.OutputOf(6), std::vector<std::string>{"Protocol Name 'NoSuchThing' could not be identified."});
  std::vector<std::string> Known = R.OutputOf(7);
  // Without -p, decode lists the protocols the shell knows. The bound is loose, so the test does
  // not depend on the exact number.
  EXPECT_GT(Known.size(), 50u);
  EXPECT_NE(std::find(Known.begin(), Known.end(), "BlockIO: 964E5B21-6459-11D2-8E39-00A0C969723B"),
            Known.end());
  EXPECT_EQ(R.OutputOf(8), std::vector<std::string>{"dh: Missing argument for flag - '-p'"});
  EXPECT_EQ(R.OutputOf(9), std::vector<std::string>{"dh: Missing argument for flag - '-l'"});
  // A handle and a protocol cannot be given together, and neither can two handles, as the 1 2 case
  // shows.
  EXPECT_EQ(R.OutputOf(10), std::vector<std::string>{"dh: Too many arguments"});
  EXPECT_EQ(R.OutputOf(11), std::vector<std::string>{"dh: Handle - 'qq' not found"});
  EXPECT_EQ(R.OutputOf(12), std::vector<std::string>{"dh: Too many arguments"});
  EXPECT_EQ(R.OutputOf(13), std::vector<std::string>{"Protocol Name 'NoSuchThing' could not be identified."});
  // The status belongs to the last command of the script, so the unknown protocol has to stay at
  // the end of the list.
  EXPECT_EQ(R.LastError(), "0xe");  // not found
}

TEST_P(ListingTest, OpeninfoShowsEveryKindOfOpen) {
  const FixtureHandles &H = Handles();
  // drivers runs before the bus driver's own openinfo, so its name look-ups have already happened
  // when output 3 is taken.
  shell_test::ShellRun R =
      Run({"openinfo " + H.BusController, "openinfo " + H.Child0, "drivers", "openinfo " + H.BusDriver,
           "openinfo", "openinfo 1 2", "openinfo zz", "openinfo -x"});
  std::vector<std::string> Bus = R.OutputOf(0);
  ASSERT_GE(Bus.size(), 5u) << R.Describe();
  EXPECT_EQ(Bus[0].rfind("Handle " + H.BusController + " (", 0), 0u);
  EXPECT_EQ(Bus[1], "DevicePath");  // the fixture's own protocols have no names and are not listed
  EXPECT_LINE(R, "  Drv[" + H.BusDriver + "] Ctrl[" + H.BusController +
                     "] Cnt(01) Driver    Image(Fixture Bus Driver)");
  // The same driver's open on behalf of Child 0, which is how a bus driver ties a child to its
  // parent; the controller column then holds the child.
  EXPECT_LINE(
      R, "  Drv[" + H.BusDriver + "] Ctrl[" + H.Child0 + "] Cnt(01) Child     Image(Fixture Bus Driver)");
  // An open through HandleProtocol records no controller, so that column is blank, and the image
  // has no name to show.
  EXPECT_LINE(R, "  Drv[01] Ctrl[  ] Cnt(01) HandProt  Image(<null string>)");
  // DriverEx marks an open both by driver and exclusive, unlike the plain Driver open of the bus
  // driver above.
  EXPECT_LINE(R, "  Drv[" + H.DeviceDriver + "] Ctrl[" + H.Child0 +
                     "] Cnt(01) DriverEx  Image(Fixture Device Driver)");
  // The shell's own look-ups of the driver's names, by get-protocol.
  std::vector<std::string> Driver = R.OutputOf(3);
  // Only the kind of open is searched for, leaving the agent, the count and the position of the
  // line free.
  EXPECT_NE(
      std::find_if(Driver.begin(), Driver.end(),
                   [](const std::string &L) { return L.find(") GetProt   Image(") != std::string::npos; }),
      Driver.end())
      << R.Describe();
  // The last four commands are the refusals: no handle, one too many, a word that is no number and
  // an unknown flag.
  EXPECT_EQ(R.OutputOf(4), std::vector<std::string>{"openinfo: Too few arguments"});
  EXPECT_EQ(R.OutputOf(5), std::vector<std::string>{"openinfo: Too many arguments"});
  EXPECT_EQ(R.OutputOf(6), std::vector<std::string>{"openinfo: Handle - 'zz' not found"});
  EXPECT_EQ(R.OutputOf(7), std::vector<std::string>{"openinfo: Unknown flag - '-x'"});
}

SHELL_COMMAND_TEST_SUITE(ListingTest);

}  // namespace
}  // namespace driver1_test
