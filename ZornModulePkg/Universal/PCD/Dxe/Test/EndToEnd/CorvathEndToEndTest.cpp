// Corvath through zorn-host: the pre-memory run's HOB list and the system volume given to
// the host, Corvath started as a driver from the volume, and a probe that prints what the
// interface serves.
#include <Ppi/Pcd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "CoreFixture.h"
#include "Drevel.h"
#include "ShellCommandHarness.h"

namespace {

using shell_test::ShellCommandTest;

std::vector<uint8_t> FileBytes(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

const std::string kVolume = std::string(DREVEL_TEST_IMAGES) + "/SystemVolume.fv";

class CorvathEndToEnd : public ShellCommandTest {
 protected:
  // Runs Drevel over the system volume, sets the platform's host bridge (token 10) as the
  // platform module does before memory, and writes the HOB list that run leaves.
  std::string PreMemoryHobList() {
    std::vector<uint8_t> Bytes = FileBytes(kVolume);
    EXPECT_FALSE(Bytes.empty());
    size_t Length = (Bytes.size() + 0xFFF) & ~(size_t)0xFFF;
    auto *Memory = static_cast<uint8_t *>(aligned_alloc(0x1000, Length));
    memcpy(Memory, Bytes.data(), Bytes.size());
    std::string Out = (Scratch() / "hobs.bin").string();
    {
      pei_test::CoreFixture Core(0x40000);
      Core.HandOff.BootFirmwareVolumeBase = Memory;
      Core.Start();
      EFI_PEI_FILE_HANDLE File = nullptr;
      EXPECT_EQ(Core.Table().FfsFindFileByName(&gDrevelFileGuid, Memory, &File), EFI_SUCCESS);
      EXPECT_EQ(DrevelEntry(File, Core.Services()), EFI_SUCCESS);
      PcdPpi *Pcd = nullptr;
      EXPECT_EQ(Core.Table().LocatePpi(Core.Services(), &gPcdPpiGuid, 0, nullptr, (VOID **)&Pcd),
                EFI_SUCCESS);
      EXPECT_EQ(Pcd->Set16(10, 0x1237), EFI_SUCCESS);
      EXPECT_EQ(Pcd->Set32(8, 2), EFI_SUCCESS);
      std::vector<EFI_HOB_GENERIC_HEADER *> Hobs = Core.Hobs();
      const uint8_t *Start = reinterpret_cast<const uint8_t *>(Core.HandOffHob());
      const uint8_t *End = reinterpret_cast<const uint8_t *>(Hobs.back()) + Hobs.back()->HobLength;
      std::ofstream(Out, std::ios::binary).write(reinterpret_cast<const char *>(Start), End - Start);
    }
    free(Memory);
    return Out;
  }
};

TEST_P(CorvathEndToEnd, ServesThePreMemoryValuesThroughTheHost) {
  shell_test::ImageRunOptions Options;
  Options.Drivers = {FlavourImage("ZornModulePkg/Universal/PCD/Dxe", "Corvath")};
  Options.HostArgs = {"--no-host-pcd", "--fv", kVolume, "--hob-list", PreMemoryHobList()};
  Options.Screen = "80x50";
  shell_test::ShellRun Run =
      RunImage(FlavourImage("ZornModulePkg/Universal/PCD/Dxe/Test/PcdProbe", "PcdProbe"), Options);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  for (const char *Line :
       {"T8=2\n", "T9=40\n", "TA=1237\n", "T10=800000000\n", "T14=0\n", "T1B=320\n", "T1C=258\n", "T22=5\n",
        "X30004\n", "X30005\n", "X30006\n", "end 0 800000000000000E"}) {
    EXPECT_NE(Run.Screen.find(Line), std::string::npos) << Line << "\n" << Run.Screen;
  }
  EXPECT_EQ(Run.Screen.find("T11="), std::string::npos) << "the pre-memory ex tokens are not number-only";
}

// The HOB list as a hosted pre-memory boot hands it over (zorn-pei on the platform's
// hosted volume: Drevel dispatched by the core, the switch to permanent memory, the DXE
// IPL stand-in's hand-off, written there with --write-hob-list): Corvath finds Drevel's
// database in it and numbers its own tokens after the pre-memory ones.
TEST_P(CorvathEndToEnd, ServesTheHandOffOfAHostedPreMemoryBoot) {
  shell_test::ImageRunOptions Options;
  Options.Drivers = {FlavourImage("ZornModulePkg/Universal/PCD/Dxe", "Corvath")};
  Options.HostArgs = {"--no-host-pcd", "--fv", kVolume, "--hob-list", CORVATH_SYSTEM_HOB_LIST};
  Options.Screen = "80x50";
  shell_test::ShellRun Run =
      RunImage(FlavourImage("ZornModulePkg/Universal/PCD/Dxe/Test/PcdProbe", "PcdProbe"), Options);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  for (const char *Line : {"T9=40\n", "T10=800000000\n", "T1B=320\n", "T1C=258\n", "T1F=0\n", "T20=320\n",
                           "T21=258\n", "T22=5\n", "X30004\n", "end 0 800000000000000E"}) {
    EXPECT_NE(Run.Screen.find(Line), std::string::npos) << Line << "\n" << Run.Screen;
  }
}

TEST_P(CorvathEndToEnd, WithoutAHobListTheBootTokensComeFirst) {
  shell_test::ImageRunOptions Options;
  Options.Drivers = {FlavourImage("ZornModulePkg/Universal/PCD/Dxe", "Corvath")};
  Options.HostArgs = {"--no-host-pcd", "--fv", kVolume};
  shell_test::ShellRun Run =
      RunImage(FlavourImage("ZornModulePkg/Universal/PCD/Dxe/Test/PcdProbe", "PcdProbe"), Options);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_NE(Run.Screen.find("T8=320\n"), std::string::npos) << Run.Screen;
  EXPECT_NE(Run.Screen.find("end 0 800000000000000E"), std::string::npos) << Run.Screen;
}

// The lock requests of the HII token that asks for one ("Conf" of the test database):
// with the variable-lock interface there at start, on the initial signal, before the
// probe runs; with one that appears late (zorn-host --variable-lock late), on that
// install, while the probe lets time pass; never without one.
TEST_P(CorvathEndToEnd, LocksAreRequestedWhenTheLockInterfaceAppears) {
  struct Case {
    const char *Install;
    bool Late;
    bool Requested;
  } Cases[] = {{"at-start", false, true}, {"late", true, true}, {"off", false, false}};
  for (const Case &C : Cases) {
    shell_test::ImageRunOptions Options;
    Options.Drivers = {FlavourImage("ZornModulePkg/Universal/PCD/Dxe", "Corvath")};
    Options.HostArgs = {"--no-host-pcd", "--fv", std::string(CORVATH_TEST_IMAGES) + "/TwoDatabases.fv",
                        std::string("--variable-lock=") + C.Install};
    Options.Screen = "80x50";
    shell_test::ShellRun Run =
        RunImage(FlavourImage("ZornModulePkg/Universal/PCD/Dxe/Test/PcdProbe", "PcdProbe"), Options);
    ASSERT_EQ(Run.ExitCode, 0) << C.Install << Run.Describe();
    const std::string &Log = Run.DebugLog;
    size_t Request = Log.find("[host] variable lock request Conf ");
    EXPECT_EQ(Request != std::string::npos, C.Requested) << C.Install << "\n" << Log;
    if (Request == std::string::npos) continue;
    EXPECT_EQ(Log.find("[host] variable lock request", Request + 1), std::string::npos)
        << C.Install << ": only the token asking for a lock, once\n"
        << Log;
    size_t Walked = Log.find("PcdProbe: walked"), Stalled = Log.find("PcdProbe: stalled");
    ASSERT_NE(Stalled, std::string::npos) << Log;
    if (C.Late) {
      size_t Installed = Log.find("[host] variable lock installed");
      EXPECT_TRUE(Walked < Installed && Installed < Request && Request < Stalled) << Log;
    } else {
      EXPECT_LT(Request, Walked) << Log;
    }
  }
}

TEST_P(CorvathEndToEnd, AMissingOwnFileStopsTheRun) {
  shell_test::ImageRunOptions Options;
  Options.Drivers = {FlavourImage("ZornModulePkg/Universal/PCD/Dxe", "Corvath")};
  Options.HostArgs = {"--no-host-pcd"};
  shell_test::ShellRun Run =
      RunImage(FlavourImage("ZornModulePkg/Universal/PCD/Dxe/Test/PcdProbe", "PcdProbe"), Options);
  EXPECT_EQ(Run.ExitCode, 70) << Run.Describe();
}

SHELL_COMMAND_TEST_SUITE(CorvathEndToEnd);

}  // namespace
