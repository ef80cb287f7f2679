// unload, drvdiag and drvcfg over the fixture drivers: both versions of the
// diagnostics and configuration protocols, every action a driver can ask for, the HII
// export and import, and the refusals.
#include <algorithm>
#include <cstring>

#include "Driver1TestSupport.h"

namespace driver1_test {
namespace {

// Runs short shell scripts against the fixture drivers and compares what each command printed, the
// last error and the files left behind. Handles() supplies the handle numbers as text, Run()
// executes the lines of one script in order, and OutputOf(I) gives the output of line I. State
// carries over between the lines of one script but not from one Run to the next, so a handle
// unloaded in one is present again in the following one. LastError() speaks for the end of a
// script, so a status worth checking needs its command last or in a Run of its own.
class ConfigureTest : public Driver1Test {};

using Lines = std::vector<std::string>;

TEST_P(ConfigureTest, UnloadTheUnloadableImageAndRefuseTheOthers) {
  const FixtureHandles &H = Handles();
  // Keys holds the keystrokes fed to the prompts; the same object is reused below with another
  // answer.
  shell_test::RunOptions Keys;
  Keys.Keys = "n";
  shell_test::ShellRun Asked = Run({"unload " + H.Unloadable, "dh " + H.Unloadable}, Keys);
  // The echoed key counts as an output line, so a declined unload prints the question and the
  // answer but no result line.
  EXPECT_EQ(Asked.OutputOf(0), (Lines{"Unload - Handle [" + H.Unloadable + "].  [y/n]?", "n"}))
      << Asked.Describe();
  EXPECT_EQ(Asked.OutputOf(1).size(), 1u);  // still there
  EXPECT_EQ(Asked.LastError(), "0x0");

  Keys.Keys = "y";
  shell_test::ShellRun Yes = Run({"unload " + H.Unloadable, "dh " + H.Unloadable}, Keys);
  EXPECT_LINE(Yes, "Unload - Handle [" + H.Unloadable + "] Result Success.");
  EXPECT_EQ(Yes.OutputOf(1), Lines{"dh: Handle - '" + H.Unloadable + "' not found"});

  // No keys are supplied here, since -n drops the question. The refused bus driver appears a
  // second time at the end so that its status is the one LastError reports.
  shell_test::ShellRun R = Run({"unload -n -v " + H.Unloadable, "unload -n " + H.BusDriver, "unload",
                                "unload 1 2", "unload zz", "unload -x 1", "unload -n " + H.BusDriver});
  std::vector<std::string> Verbose = R.OutputOf(0);
  EXPECT_NE(std::find(Verbose.begin(), Verbose.end(), "  FilePath......: \\Unloadable.efi"), Verbose.end())
      << R.Describe();
  // Stops the test before the size minus 2 index and back() could run off a shorter output.
  ASSERT_GE(Verbose.size(), 2u);
  // rfind with position 0 is a prefix test; the value printed after the label is left unchecked.
  EXPECT_EQ(Verbose[Verbose.size() - 2].rfind("  Unload........: ", 0), 0u) << R.Describe();
  EXPECT_EQ(Verbose.back(), "Unload - Handle [" + H.Unloadable + "] Result Success.");
  // A driver the platform did not load as an image is refused by it.
  EXPECT_EQ(R.OutputOf(1), Lines{"Unload - Handle [" + H.BusDriver + "] Result Invalid Parameter."});
  EXPECT_EQ(R.OutputOf(2), Lines{"unload: Too few arguments"});
  EXPECT_EQ(R.OutputOf(3), Lines{"unload: Too many arguments"});
  EXPECT_EQ(R.OutputOf(4), Lines{"unload: Handle - 'zz' not found"});
  EXPECT_EQ(R.OutputOf(5), Lines{"unload: Unknown flag - '-x'"});
  EXPECT_EQ(R.LastError(), "0x2");
}

// The bus driver manages the bus controller and Child1, the device driver manages Child0. The bus
// driver answers through the older diagnostics protocol and the device driver through the newer
// one, so the two together cover both branches of the language choice.
TEST_P(ConfigureTest, DrvdiagModesLanguagesAndChildren) {
  const FixtureHandles &H = Handles();
  const std::string Bus = H.BusDriver, Dev = H.DeviceDriver;
  // Builds the expected result line; a run without a child shows it as 00.
  auto Result = [](const std::string &Drv, const std::string &Ctl, const std::string &Child,
                   const char *Status) {
    return "DrvDiag - (" + Drv + "," + Ctl + "," + Child + ") Result " + Status + ".";
  };
  shell_test::ShellRun R =
      Run({"drvdiag", "drvdiag -s", "drvdiag -e " + Dev, "drvdiag -s -l eng", "drvdiag -s -l en-US",
           "drvdiag -c -s " + Bus, "drvdiag -s -e", "drvdiag zz",
           "drvdiag -c " + Bus + " " + H.BusController + " " + H.Child0, "drvdiag -l", "drvdiag -m " + Dev});
  // Without a mode option the combinations are only listed: a heading for each driver, then one
  // line for each controller, with no result lines.
  EXPECT_EQ(R.OutputOf(0),
            (Lines{"Available Diagnostics.",
                   "Driver [" + Bus + "]: ", "  Drv[" + Bus + "] Ctrl[" + H.BusController + "] Child[00]",
                   "  Drv[" + Bus + "] Ctrl[" + H.Child1 + "] Child[00]",
                   "Driver [" + Dev + "]: ", "  Drv[" + Dev + "] Ctrl[" + H.Child0 + "] Child[00]"}))
      << R.Describe();
  EXPECT_EQ(R.OutputOf(1),
            (Lines{Result(Bus, H.BusController, "00", "Success"), Result(Bus, H.Child1, "00", "Success"),
                   Result(Dev, H.Child0, "00", "Success")}));
  EXPECT_EQ(R.OutputOf(2), Lines{Result(Dev, H.Child0, "00", "Success")});
  // A three-letter code reaches only the older protocol, a tag only the newer one.
  EXPECT_EQ(R.OutputOf(3),
            (Lines{Result(Bus, H.BusController, "00", "Success"), Result(Bus, H.Child1, "00", "Success"),
                   Result(Dev, H.Child0, "00", "Unsupported")}));
  EXPECT_EQ(R.OutputOf(4),
            (Lines{Result(Bus, H.BusController, "00", "Unsupported"),
                   Result(Bus, H.Child1, "00", "Unsupported"), Result(Dev, H.Child0, "00", "Success")}));
  // With -c the children take the place of the 00 entry: two under the bus controller, then the
  // one under Child1, in the order of the nested loops.
  EXPECT_EQ(R.OutputOf(5), (Lines{Result(Bus, H.BusController, H.Child0, "Success"),
                                  Result(Bus, H.BusController, H.Child1, "Success"),
                                  Result(Bus, H.Child1, H.GrandChild, "Success")}));
  // Two modes at once are reported as too many arguments, although no handle word was given.
  EXPECT_EQ(R.OutputOf(6), Lines{"drvdiag: Too many arguments"});
  // A word that is no handle is refused, never taken as "every driver".
  EXPECT_EQ(R.OutputOf(7), Lines{"drvdiag: Handle - 'zz' not found"});
  EXPECT_EQ(R.OutputOf(8), Lines{});  // a child with -c: refused without a message
  EXPECT_EQ(R.OutputOf(9), Lines{"drvdiag: Missing argument for flag - '-l'"});
  // The fixture's device driver fails the manufacturing test, which shows that -m reaches the
  // driver as a type of its own.
  EXPECT_EQ(R.OutputOf(10), Lines{Result(Dev, H.Child0, "00", "Device Error")});
  EXPECT_EQ(R.LastError(), "0xe");  // a failed diagnostic: not found
  // The refusal printed nothing in the script above, so a separate Run proves by its status, 0x2
  // for invalid parameter, that it was refused.
  EXPECT_EQ(Run({"drvdiag -c " + Bus + " " + H.BusController + " " + H.Child0}).LastError(), "0x2");
}

// Covers the listing, validating, forcing and setting modes of drvcfg. The language lists also
// tell the protocol versions apart: "engfra" runs three-letter codes together, while "en-US;fr-FR"
// separates its tags with semicolons.
TEST_P(ConfigureTest, DrvcfgListsValidatesForcesAndSets) {
  const FixtureHandles &H = Handles();
  const std::string Bus = H.BusDriver, Dev = H.DeviceDriver;
  auto Ctrl = [](const std::string &Drv, const std::string &Ctl, const char *Lang) {
    return "Driver[" + Drv + "]  Ctrl[" + Ctl + "]  Lang[" + Lang + "]    Driver Configuration";
  };
  shell_test::ShellRun R =
      Run({"drvcfg", "drvcfg -v", "drvcfg -c -v " + Bus, "drvcfg -f 0 " + Dev, "drvcfg -f 9 " + Dev,
           "drvcfg -s", "drvcfg " + H.HiiDevice, "drvcfg -v " + Bus + " " + H.Child0});
  EXPECT_EQ(R.OutputOf(0), (Lines{"Handle[" + H.HiiDevice + "]                        HII Config Access",
                                  Ctrl(Bus, H.BusController, "engfra"), Ctrl(Bus, H.Child1, "engfra"),
                                  Ctrl(Dev, H.Child0, "en-US;fr-FR")}))
      << R.Describe();
  EXPECT_EQ(R.OutputOf(1), (Lines{"Validate Configuration Options",
                                  Ctrl(Bus, H.BusController, "engfra") + " - Options valid",
                                  Ctrl(Bus, H.Child1, "engfra") + " - Options valid",
                                  Ctrl(Dev, H.Child0, "en-US;fr-FR") + " - Options valid"}));
  std::vector<std::string> Children = R.OutputOf(2);
  EXPECT_NE(std::find(Children.begin(), Children.end(),
                      "Driver[" + Bus + "]  Ctrl[" + H.Child1 + "]  Child[" + H.GrandChild +
                          "]  Lang[engfra]    Driver Configuration - Options valid"),
            Children.end())
      << R.Describe();
  // The total fits one heading, the two controllers of the bus driver and the three children below
  // them: 1 + 2 + 3 = 6.
  EXPECT_EQ(Children.size(), 6u);
  EXPECT_EQ(R.OutputOf(3),
            (Lines{"Force Default Configuration to DefaultType 00000000",
                   Ctrl(Dev, H.Child0, "en-US;fr-FR") + " - Defaults forced.  Action Required is None"}));
  // The default type is printed as eight hexadecimal digits. The fixture driver rejects type 9,
  // and the heading still appears before the failure.
  EXPECT_EQ(R.OutputOf(4), (Lines{"Force Default Configuration to DefaultType 00000009",
                                  Ctrl(Dev, H.Child0, "en-US;fr-FR") +
                                      " - Force of defaults failed.  Status = Unsupported"}));
  // Driver-wide options belong to no controller, which the line shows as two dashes.
  EXPECT_LINE(R, "Driver[" + Dev +
                     "]  Ctrl[--]  Lang[en-US;fr-FR]    Driver Configuration - Options set.  Action "
                     "Required is None");
  EXPECT_EQ(R.OutputOf(6), Lines{"Handle[" + H.HiiDevice + "]                        HII Config Access"});
  // The bus driver manages no such controller: nothing is listed, nothing fails.
  EXPECT_EQ(R.OutputOf(7), Lines{"Validate Configuration Options"});
  EXPECT_EQ(R.LastError(), "0x0");
  // A language the driver lacks falls back to its first one; the line shows all it has.
  shell_test::ShellRun Other = Run({"drvcfg -f 9 " + Dev, "drvcfg -v -l de-DE " + Dev});
  // The failed force in the first line does not show here, because the validation after it
  // succeeded.
  EXPECT_EQ(Other.LastError(), "0x0");
  EXPECT_EQ(Other.OutputOf(1), (Lines{"Validate Configuration Options",
                                      Ctrl(Dev, H.Child0, "en-US;fr-FR") + " - Options valid"}));
  // Run alone, the same force leaves its own status, 0x7 for a device error.
  EXPECT_EQ(Run({"drvcfg -f 9 " + Dev}).LastError(), "0x7");
}

// The fixture driver answers each default type with a different action: type 1 asks to stop the
// controller, type 2 to restart it and type 3 to reset the platform. Each action waits for ENTER
// before it is carried out.
TEST_P(ConfigureTest, DrvcfgCarriesOutEveryAction) {
  const FixtureHandles &H = Handles();
  shell_test::RunOptions Enter;
  // One newline for each prompt: the first script asks twice, once to stop and once to restart.
  Enter.Keys = "\n\n";
  shell_test::ShellRun R =
      Run({"drvcfg -f 1 " + H.DeviceDriver + " " + H.Child0, "dh " + H.Child0 + " -d",
           "drvcfg -f 2 " + H.BusDriver + " " + H.BusController, "devtree " + H.BusController},
          Enter);
  EXPECT_EQ(R.OutputOf(0),
            (Lines{"Force Default Configuration to DefaultType 00000001",
                   "Driver[" + H.DeviceDriver + "]  Ctrl[" + H.Child0 +
                       "]  Lang[en-US;fr-FR]    Driver Configuration - Defaults forced.  Action "
                       "Required is Stop Controller",
                   "", "Press [ENTER] to stop controller", "Controller stopped"}))
      << R.Describe();
  std::vector<std::string> Stopped = R.OutputOf(1);
  // Stopping the controller has to detach its driver, so the detailed dump must show exactly one
  // empty "Managed by" entry.
  EXPECT_EQ(std::count(Stopped.begin(), Stopped.end(), "   Managed by         : <None>"), 1) << R.Describe();
  EXPECT_LINE(R, "Press [ENTER] to restart controller");
  EXPECT_LINE(R, "Controller restarted");
  // Restarted: the bus driver made its children again, as new handles.
  std::vector<std::string> Tree = R.OutputOf(3);
  // Guards the two index reads below; four lines are the controller and the three handles under
  // it.
  ASSERT_EQ(Tree.size(), 4u) << R.Describe();
  EXPECT_EQ(Tree[0], " Ctrl[" + H.BusController + "] Fixture Bus Controller");
  // A restart that had merely kept the old child would still show its former handle number here.
  EXPECT_EQ(Tree[1].find("   Ctrl[" + H.Child0 + "]"), std::string::npos);

  shell_test::ShellRun Reset = Run({"drvcfg -f 3 " + H.DeviceDriver + " " + H.Child0, "dh"}, Enter);
  EXPECT_LINE(Reset, "Press [ENTER] to restart platform");
  // The reset is seen from outside the shell, in the error stream of the run, since no later
  // script line can report it.
  EXPECT_NE(Reset.Stderr.find("reset"), std::string::npos) << Reset.Describe();
  EXPECT_LACKS(Reset, "Handle dump");  // the platform went down before the next line
}

// Each refused command must print exactly its one message. The lines are independent of each
// other, so one script carries them all.
TEST_P(ConfigureTest, DrvcfgRefusals) {
  const FixtureHandles &H = Handles();
  // This file must exist beforehand: it makes the -o line fail as already existing, and it rules
  // out a missing input as the reason for the -i with -o refusal.
  WriteFile("exists.bin", "x");
  shell_test::ShellRun R =
      Run({"drvcfg -s -f 1", "drvcfg -v -s", "drvcfg -v -f 1", "drvcfg -i exists.bin -o new.bin",
           "drvcfg -i missing.bin", "drvcfg -o exists.bin", "drvcfg -f x", "drvcfg -f", "drvcfg -l",
           "drvcfg -i", "drvcfg zz", "drvcfg 1 2 3 4 5", "drvcfg -x", "drvcfg -o out.bin " + H.DeviceDriver,
           "drvcfg -s -o out.bin"});
  const Lines Expected[] = {{"drvcfg: Flags conflict with - '-s' and '-f'"},
                            {"drvcfg: Flags conflict with - '-v' and '-s'"},
                            {"drvcfg: Flags conflict with - '-v' and '-f'"},
                            {"drvcfg: Flags conflict with - '-i' and '-o'"},
                            {"drvcfg: File not found - 'missing.bin'"},
                            {"drvcfg: File already exists - 'exists.bin'"},
                            {"drvcfg: Bad value - 'x' for flag - '-f'"},
                            {"drvcfg: Missing argument for flag - '-f'"},
                            {"drvcfg: Missing argument for flag - '-l'"},
                            {"drvcfg: Missing argument for flag - '-i'"},
                            {"drvcfg: Handle - 'zz' not found"},
                            {"drvcfg: Too many arguments"},
                            {"drvcfg: Unknown flag - '-x'"},
                            {"Handle [" + H.DeviceDriver + "] does not support configuration."},
                            {}};
  for (size_t I = 0; I < std::size(Expected); I++)
    EXPECT_EQ(R.OutputOf(I), Expected[I]) << I << "\n" << R.Describe();
  // Two lines name out.bin, one for a driver without exportable configuration and one combined
  // with -s; neither may leave a file behind.
  EXPECT_FALSE(Exists("out.bin"));
  EXPECT_EQ(R.LastError(), "0x0");  // -s with a file does nothing
}

// An HII package file: lists of {GUID, length} headers with packages of
// {length:24, type:8} headers.
std::string Package(uint32_t Length, uint8_t Type, const std::string &Body) {
  // The length goes into the low 24 bits and the type into the top 8. Package(5, 0x01, "x") gives
  // 0x01000005, stored as 05 00 00 01 and followed by the body. Length is meant to include these 4
  // bytes but is not checked against Body, so damaged packages can be built too.
  uint32_t Header = (Length & 0xFFFFFF) | (uint32_t(Type) << 24);
  return std::string(reinterpret_cast<const char *>(&Header), 4) + Body;
}
// The header is 20 bytes, a 16-byte filler GUID and a 4-byte length. A correct Length is 20 plus
// the size of the packages; like Package, it accepts a wrong one.
std::string List(uint32_t Length, const std::string &Packages) {
  return std::string(16, '\x11') + std::string(reinterpret_cast<const char *>(&Length), 4) + Packages;
}

// Exports a device's settings, imports them back and exports again, then feeds the import files
// that are shifted, unknown or damaged. The first export, kept in One, is the reference for the
// later comparisons.
TEST_P(ConfigureTest, DrvcfgExportImportRoundTripAndDamagedFiles) {
  const FixtureHandles &H = Handles();
  shell_test::ShellRun R = Run({"drvcfg -o one.bin " + H.HiiDevice, "drvcfg -o all.bin", "drvcfg -i one.bin",
                                "drvcfg -i one.bin " + H.HiiDevice, "drvcfg -o again.bin " + H.HiiDevice});
  EXPECT_EQ(R.OutputOf(0), Lines{"DrvCfg - operation complete."}) << R.Describe();
  // Without a handle the import finds the device by itself and names it; with the handle given, as
  // in the next line, only the completion message appears.
  EXPECT_EQ(R.OutputOf(2), (Lines{"Handle[" + H.HiiDevice + "] successfully updated from file.",
                                  "DrvCfg - operation complete."}));
  EXPECT_EQ(R.OutputOf(3), Lines{"DrvCfg - operation complete."});
  std::string One = ReadFile("one.bin");
  // Two imports lie between these exports, so equal bytes mean that a round trip changes nothing.
  EXPECT_EQ(One, ReadFile("again.bin"));
  EXPECT_NE(One.find("fixture settings v1"), std::string::npos);
  EXPECT_GT(ReadFile("all.bin").size(), One.size());
  // The full export must hold the single export byte for byte, as one unbroken run.
  EXPECT_NE(ReadFile("all.bin").find(One), std::string::npos);

  // Lists follow each other at any byte: after a first list of 29 bytes the device's own
  // list is read where it stands.
  const std::string Odd = List(29, Package(5, 0x01, "x") + Package(4, 0xDF, ""));
  WriteFile("odd.bin", Odd + One);
  shell_test::ShellRun Unaligned = Run({"drvcfg -i odd.bin"});
  EXPECT_EQ(Unaligned.OutputOf(0), (Lines{"Handle[" + H.HiiDevice + "] successfully updated from file.",
                                          "DrvCfg - operation complete."}))
      << Unaligned.Describe();

  // A path no device has is skipped with its text; a file in which nothing matched fails.
  const std::string Path =
      std::string("\x01\x04\x14\x00", 4) + std::string(16, '\x42') + std::string("\x7f\xff\x04\x00", 4);
  const std::string End = Package(4, 0xDF, "");
  const std::string Unknown = Package(4 + Path.size(), 0x08, Path);
  // The lengths here are all correct: the path package is 4 + 24 = 28 bytes and the list 20 + 28 +
  // 4 = 52, so the file fails only because no device has that path.
  WriteFile("unknown.bin", List(20 + Unknown.size() + 4, Unknown + End));
  // Each case breaks one length and keeps the rest consistent. In "package past its list" the
  // package ends at 20 + 12 = 32 in a list of 28, while the 4 extra bytes make the file 36 long,
  // so a check against the file size alone would miss it. In the last case the node claims 20
  // bytes in a package with room for 4.
  struct Damaged {
    const char *Name;
    std::string Bytes;
  } Cases[] = {
      {"package length 0", List(28, Package(0, 0x01, "abcd"))},
      {"package past its list", List(28, Package(12, 0x01, "abcdefgh")) + std::string(4, '\0')},
      {"list past the end", List(100, End)},
      {"list shorter than its header", List(8, End)},
      {"header cut short", std::string(10, '\x11')},
      {"second list past the end", One + List(64, End)},
      {"device path past its package",
       List(20 + 8 + 4, Package(8, 0x08, std::string("\x01\x04\x14\x00", 4)) + End)},
  };
  std::vector<std::string> Script = {"drvcfg -i unknown.bin"};
  for (size_t I = 0; I < std::size(Cases); I++) {
    std::string Name = "bad" + std::to_string(I) + ".bin";
    WriteFile(Name, Cases[I].Bytes);
    Script.push_back("drvcfg -i " + Name);
  }
  // The export has to share the script with the damaged imports, because a new Run would start
  // from an unchanged database.
  Script.push_back("drvcfg -o after.bin " + H.HiiDevice);
  shell_test::ShellRun Bad = Run(Script);
  EXPECT_EQ(Bad.OutputOf(0),
            (Lines{"DevicePath 'VenHw(42424242-4242-4242-4242-424242424242)' from file not found in "
                   "HII DB. Skipped.",
                   "DrvCfg - no package list in the file matches a device: nothing was imported."}))
      << Bad.Describe();
  // Exactly one line is expected, which matters most where a valid list precedes the damaged one:
  // no "successfully updated" line may appear for it, so the whole file is refused.
  for (size_t I = 0; I < std::size(Cases); I++) {
    EXPECT_EQ(Bad.OutputOf(I + 1), Lines{"drvcfg: Read file error - 'bad" + std::to_string(I) + ".bin'"})
        << Cases[I].Name << "\n"
        << Bad.Describe();
  }
  // Nothing of a damaged file reached the database.
  EXPECT_EQ(ReadFile("after.bin"), One);
  // The two kinds of failure differ in status: 0x7, device error, for a file that cannot be read
  // as package lists, and 0xe, not found, for a sound file that matches no device.
  EXPECT_EQ(Run({"drvcfg -i bad0.bin"}).LastError(), "0x7");
  EXPECT_EQ(Run({"drvcfg -i unknown.bin"}).LastError(), "0xe");
}

SHELL_COMMAND_TEST_SUITE(ConfigureTest);

}  // namespace
}  // namespace driver1_test
