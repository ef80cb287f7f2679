// Images in both flavours: the shared objects of this build and the PE32+ files of the
// efi build, run inside the platform.
#include <HostPlatform/Platform.h>
#include <Protocol/LoadedImage.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include <chrono>
#include <cstdlib>

namespace {

// One parameter row of the suite: Name ends the test's name, while Directory and Suffix are the
// parts Path joins into a file name.
struct Flavour {
  const char *Name;
  const char *Directory;
  const char *Suffix;
};

const Flavour kFlavours[] = {{"host", HOST_IMAGE_DIR, ".so"}, {"efi", EFI_IMAGE_DIR, ".efi"}};

class ImageTest : public ::testing::TestWithParam<Flavour> {
 protected:
  // Host HelloConsole becomes HOST_IMAGE_DIR/HelloConsole/HelloConsole.so, but HostProbeDriver
  // sits in HostProbe's directory. An unreadable file gives an empty string, which Need and NEED
  // take to mean missing.
  std::string Path(const std::string &Image) {
    std::string Dir =
        std::string(GetParam().Directory) + "/" + (Image == "HostProbeDriver" ? "HostProbe" : Image);
    std::string File = Dir + "/" + Image + GetParam().Suffix;
    if (access(File.c_str(), R_OK) != 0) File.clear();
    return File;
  }
  // A missing image skips the test, unless the run promises both flavours
  // (scripts/test.sh builds the efi images first and sets ZORN_REQUIRE_EFI_IMAGES).
  std::string Need(const std::string &Image) {
    std::string File = Path(Image);
    const char *Required = getenv("ZORN_REQUIRE_EFI_IMAGES");
    if (File.empty() && Required != nullptr && *Required == '1') {
      // Not a fatal assertion, so the empty name still goes back and NEED skips the test body; the
      // failure recorded here outweighs that skip in the result.
      ADD_FAILURE() << Image << GetParam().Suffix << " is missing under " << GetParam().Directory;
    }
    return File;
  }
  // gtest builds a new fixture for each test, so screen, debug log and pool count start afresh,
  // and row 0 is the first line the test's own image printed.
  host::Platform Platform_;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test body. It expands to two statements and declares Var for the rest of the test.
#define NEED(Var, Image)         \
  std::string Var = Need(Image); \
  if (Var.empty()) GTEST_SKIP() << Image << " is not built in this flavour"

TEST_P(ImageTest, HelloConsolePrintsItsLineAndDebugMessage) {
  NEED(File, "HelloConsole");
  auto Start = std::chrono::steady_clock::now();
  host::RunResult Result = Platform_.RunImageFile(File);
  auto Elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count();
  RecordProperty("LoadStartEndMilliseconds", std::to_string(Elapsed));
  printf("[ timing ] %s HelloConsole load+start+end: %.2f ms\n", GetParam().Name, Elapsed);
  EXPECT_FALSE(Result.Failed) << Result.FailureText;
  EXPECT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_EQ(Platform_.ScreenLines()[0], "Hello from a UEFI image.");
  EXPECT_NE(Platform_.DebugLog().find("HelloConsole: started, firmware revision 10000"), std::string::npos)
      << Platform_.DebugLog();
  // The time is reported, not judged tightly: a machine busy with parallel builds takes
  // several times the usual few milliseconds. Only a gross regression fails.
  EXPECT_LT(Elapsed, 5000.0);
}

TEST_P(ImageTest, HostFileImageHasThePlatformHandleAsDevice) {
  NEED(File, "HelloConsole");
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(Platform_.LoadImageFile(File, &Image), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  ASSERT_EQ(Platform_.BootServices()->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, (void **)&Loaded),
            EFI_SUCCESS);
  EXPECT_EQ(Loaded->DeviceHandle, Platform_.FirmwareHandle());
  void *DevicePath = nullptr;
  EXPECT_EQ(Platform_.BootServices()->HandleProtocol(Loaded->DeviceHandle, &gEfiDevicePathProtocolGuid,
                                                     &DevicePath),
            EFI_SUCCESS);
  // The file part is the host name alone, and the whole path loads the same file again.
  ASSERT_NE(Loaded->FilePath, nullptr);
  EXPECT_EQ(Loaded->FilePath->Type, MEDIA_DEVICE_PATH);
  // A device path node starts with a 4-byte header (type, subtype, 16-bit length), so the name
  // begins at offset 4 as null-terminated UCS-2.
  EXPECT_EQ(host::Utf8FromUcs2(
                reinterpret_cast<const char16_t *>(reinterpret_cast<uint8_t *>(Loaded->FilePath) + 4)),
            File);
  void *Whole = nullptr;
  ASSERT_EQ(Platform_.BootServices()->HandleProtocol(Image, &gEfiLoadedImageDevicePathProtocolGuid, &Whole),
            EFI_SUCCESS);
  EFI_HANDLE Again = nullptr;
  // No source buffer is passed, so LoadImage has to find the file through the path alone; starting
  // Again shows that the result is a working image.
  EXPECT_EQ(
      Platform_.BootServices()->LoadImage(FALSE, Platform_.FirmwareHandle(),
                                          static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Whole), nullptr, 0, &Again),
      EFI_SUCCESS);
  EXPECT_EQ(Platform_.StartImage(Again).Status, EFI_SUCCESS);
}

TEST_P(ImageTest, TwoLoadsKeepSeparateGlobals) {
  NEED(File, "HostProbe");
  EFI_HANDLE First = nullptr, Second = nullptr;
  ASSERT_EQ(Platform_.LoadImageFile(File, &First, u"count"), EFI_SUCCESS);
  // Both images are loaded before either starts, so they are live at once. If they shared globals,
  // the second start would go on from the first one's count and not print "count 1" again.
  ASSERT_EQ(Platform_.LoadImageFile(File, &Second, u"count"), EFI_SUCCESS);
  EXPECT_EQ(Platform_.StartImage(First).Status, EFI_SUCCESS);
  EXPECT_EQ(Platform_.StartImage(Second).Status, EFI_SUCCESS);
  EXPECT_EQ(Platform_.ScreenLines()[0], "count 1");
  EXPECT_EQ(Platform_.ScreenLines()[1], "count 1");
}

TEST_P(ImageTest, ExitReturnsStatusAndExitData) {
  NEED(File, "HostProbe");
  // Read before the load, so the comparison at the end covers what the load, the run and the exit
  // data take from pool: it must be freed again when RunImageFile returns.
  size_t PoolBefore = Platform_.LivePoolAllocations();
  host::RunResult Result = Platform_.RunImageFile(File, u"exit");
  EXPECT_FALSE(Result.Failed) << Result.FailureText;
  EXPECT_EQ(Result.Status, EFI_ABORTED);
  EXPECT_EQ(Result.ExitData, u"probe exit data");
  EXPECT_EQ(Platform_.ScreenText(), "");
  EXPECT_EQ(Platform_.LivePoolAllocations(), PoolBefore);
}

TEST_P(ImageTest, AssertionFailsTheRunWithItsText) {
  NEED(File, "HostProbe");
  host::RunResult Result = Platform_.RunImageFile(File, u"assert");
  EXPECT_TRUE(Result.Failed);
  // rfind with position 0 can match only at the start, so this is a starts-with test. The source
  // line number after the parenthesis is left out of both checks, which lets the probe's lines
  // move.
  EXPECT_EQ(Result.FailureText.rfind("ASSERT ZornPkg/TestImages/HostProbe/HostProbe.cpp(", 0), 0u)
      << Result.FailureText;
  EXPECT_NE(Result.FailureText.find("): mCounter == 42"), std::string::npos) << Result.FailureText;
  EXPECT_EQ(Platform_.ScreenText(), "");
  // The platform goes on: another image runs.
  EXPECT_EQ(Platform_.RunImageFile(File, u"count").Status, EFI_SUCCESS);
}

TEST_P(ImageTest, PrivilegedInstructionsReachTheMachineModel) {
  NEED(File, "HostProbe");
  EXPECT_EQ(Platform_.RunImageFile(File, u"port").Status, EFI_SUCCESS);
  EXPECT_NE(Platform_.DebugLog().find("probe port\n"), std::string::npos);
  EXPECT_EQ(Platform_.RunImageFile(File, u"msr").Status, EFI_SUCCESS);
  EXPECT_EQ(Platform_.Msr(0xC0000100), 0x123456789ull);
  EXPECT_EQ(Platform_.RunImageFile(File, u"break").Status, EFI_SUCCESS);
  // ScreenText holds the output of all three runs, since they share one platform. 4886718345 is
  // 0x123456789 in decimal, the value the register check above expects.
  EXPECT_EQ(Platform_.ScreenText(), "port answers\nmsr 4886718345\nafter breakpoint\n");
  EXPECT_NE(Platform_.DebugLog().find("[breakpoint]"), std::string::npos);
}

TEST_P(ImageTest, DriverStaysResidentUntilUnloaded) {
  NEED(File, "HostProbeDriver");
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(Platform_.LoadImageFile(File, &Image, u"resident"), EFI_SUCCESS);
  EXPECT_EQ(Platform_.StartImage(Image).Status, EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  ASSERT_EQ(Platform_.BootServices()->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, (void **)&Loaded),
            EFI_SUCCESS);
  EXPECT_EQ(Loaded->ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(Platform_.UnloadImage(Image), EFI_SUCCESS);
  EXPECT_EQ(Platform_.ScreenText(), "resident\nunloaded\n");
  EXPECT_EQ(Platform_.UnloadImage(Image), EFI_INVALID_PARAMETER);
}

TEST_P(ImageTest, LoadImageFromBufferAndDevicePath) {
  NEED(File, "HelloConsole");
  EFI_BOOT_SERVICES *Bs = Platform_.BootServices();
  std::vector<uint8_t> Path = host::FilePathDevicePath(host::Ucs2FromUtf8(File));
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(Bs->LoadImage(FALSE, Platform_.FirmwareHandle(), (EFI_DEVICE_PATH_PROTOCOL *)Path.data(), nullptr,
                          0, &Image),
            EFI_SUCCESS);
  EXPECT_EQ(Platform_.StartImage(Image).Status, EFI_SUCCESS);
  // The two letters open every PE file, but zeros follow, so a check of the signature alone would
  // not be enough to refuse this buffer.
  uint8_t Junk[128] = {'M', 'Z'};
  EXPECT_EQ(Bs->LoadImage(FALSE, Platform_.FirmwareHandle(), nullptr, Junk, sizeof(Junk), &Image),
            EFI_UNSUPPORTED);
  std::vector<uint8_t> Missing = host::FilePathDevicePath(u"/nonexistent/image.efi");
  EXPECT_EQ(Bs->LoadImage(FALSE, Platform_.FirmwareHandle(), (EFI_DEVICE_PATH_PROTOCOL *)Missing.data(),
                          nullptr, 0, &Image),
            EFI_NOT_FOUND);
}

// Temporary copies of shared-object images.
class TempCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/zorn-temp-copies-XXXXXX";
    Dir = mkdtemp(Template);
  }
  void TearDown() override {
    std::string Command = "rm -rf " + Dir;
    ASSERT_EQ(system(Command.c_str()), 0);
  }
  // Gives bare names without the directory, in readdir's order, which is not sorted; a caller
  // expecting several names sorts them. A directory that cannot be opened gives an empty list.
  std::vector<std::string> Copies() {
    std::vector<std::string> Names;
    if (DIR *D = opendir(Dir.c_str())) {
      while (dirent *E = readdir(D)) {
        if (strncmp(E->d_name, "zorn-image-", 11) == 0) Names.push_back(E->d_name);
      }
      closedir(D);
    }
    return Names;
  }
  // Runs Body in a child process whose temporary directory is Dir; its wait status.
  template <typename F>
  int InChild(F Body) {
    pid_t Child = fork();
    if (Child == 0) {
      setenv("TMPDIR", Dir.c_str(), 1);
      Body();
      // _exit runs no exit handlers, so the child does not go through those it inherited from the
      // test process. A Body that needs the handlers calls exit itself.
      _exit(0);
    }
    int Status = 0;
    waitpid(Child, &Status, 0);
    return Status;
  }
  std::string Dir;
};

// A process that ends by a signal while an image is loaded leaves no copy behind.
TEST_F(TempCopies, RemovedWhenTheProcessIsKilledOrCrashes) {
  std::string Probe = std::string(HOST_IMAGE_DIR) + "/HostProbe/HostProbe.so";
  for (int Signal : {SIGTERM, SIGINT, SIGABRT, SIGSEGV, SIGBUS}) {
    int Status = InChild([&] {
      host::Platform P;
      EFI_HANDLE Image = nullptr;
      // Codes from 3 up are the child's own set-up failures, which the parent tells apart from an
      // end by signal.
      if (P.LoadImageFile(Probe, &Image) != EFI_SUCCESS) _exit(3);
      // Shows that a copy exists while the image is loaded; without this, the parent's check for
      // an empty directory could pass with nothing ever written.
      if (Copies().size() != 1) _exit(4);
      if (Signal == SIGSEGV) {
        *(volatile int *)(uintptr_t)8 = 1;  // a real fault, not a sent signal
      }
      raise(Signal);
    });
    // Ended by the signal (a sanitizer's fault handler exits instead).
    bool Survived = WIFEXITED(Status) && (WEXITSTATUS(Status) == 0 || WEXITSTATUS(Status) >= 3);
    // Exit codes 1 and 2 pass as an end by a fault handler; 0 means the child outlived the signal.
    EXPECT_FALSE(Survived) << Signal << ": status " << Status;
    EXPECT_EQ(Copies(), std::vector<std::string>{}) << Signal;
  }
  // Exit without unloading; a forked child that exits first leaves the copy alone.
  int Status = InChild([&] {
    // With no destructor run, removing the copy is left to what exit runs, which is why this child
    // leaves by exit and not _exit.
    auto *P = new host::Platform;  // never destroyed
    EFI_HANDLE Image = nullptr;
    if (P->LoadImageFile(Probe, &Image) != EFI_SUCCESS) _exit(3);
    pid_t Child = fork();
    // The grandchild inherits the exit handlers and runs them here; the copy belongs to its parent
    // and must still be there, or the parent ends with 5.
    if (Child == 0) exit(0);
    waitpid(Child, nullptr, 0);
    if (Copies().size() != 1) _exit(5);
    exit(0);
  });
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
  EXPECT_EQ(Copies(), std::vector<std::string>{});
}

// Copies named by processes that no longer run are removed by the next load; others stay.
TEST_F(TempCopies, StaleCopiesOfDeadProcessesAreSwept) {
  pid_t Dead = fork();
  if (Dead == 0) _exit(0);
  waitpid(Dead, nullptr, 0);
  std::string Stale = "zorn-image-" + std::to_string(Dead) + "-abcdef.so";
  std::string Live = "zorn-image-" + std::to_string(getpid()) + "-abcdef.so";
  for (const std::string &Name : {Stale, Live, std::string("zorn-image-other.so")}) {
    FILE *F = fopen((Dir + "/" + Name).c_str(), "w");
    ASSERT_NE(F, nullptr);
    fclose(F);
  }
  // The load does the sweep. The child's own copy is gone when P is destroyed at the end of the
  // body, so it does not show up in Left.
  int Status = InChild([&] {
    host::Platform P;
    EFI_HANDLE Image = nullptr;
    if (P.LoadImageFile(std::string(HOST_IMAGE_DIR) + "/HostProbe/HostProbe.so", &Image) != EFI_SUCCESS)
      _exit(3);
  });
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
  std::vector<std::string> Left = Copies();
  std::sort(Left.begin(), Left.end());
  EXPECT_EQ(Left, (std::vector<std::string>{Live, "zorn-image-other.so"}));
}

// The name function turns each row into a readable suffix, such as host; gtest wants these names
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Flavours, ImageTest, ::testing::ValuesIn(kFlavours),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
