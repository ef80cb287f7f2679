// The shell library over the older shell interfaces, end to end: a stand-in shell that
// offers only the shell environment 2 and the shell interface starts an application
// linked with the library, on a volume over a scratch directory; the application's
// report and the files it made are checked.
#include <HostDevices/MachineDevices.h>
#include <HostPlatform/Platform.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Flavour {
  const char *Name;
  const char *Host;
  const char *Client;
};

const Flavour kFlavours[] = {{"host", HOST_OLDER_SHELL_HOST, HOST_OLDER_SHELL_CLIENT},
                             {"efi", EFI_OLDER_SHELL_HOST, EFI_OLDER_SHELL_CLIENT}};

class OlderShellInterfaces : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    if (access(GetParam().Host, R_OK) != 0 || access(GetParam().Client, R_OK) != 0) {
      // Missing images normally skip the test; with this variable set they fail it, so a run that
      // must cover them cannot pass by skipping.
      if (getenv("ZORN_REQUIRE_EFI_IMAGES") != nullptr)
        FAIL() << "the " << GetParam().Name << " images are missing";
      GTEST_SKIP() << "the " << GetParam().Name << " images are not built";
    }
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char Template[] = "/tmp/older-shell-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Volume = Template;
    // The copies get the same names for each flavour, so Run and the command line need not know
    // which one is tested.
    fs::copy_file(GetParam().Host, Volume / "OlderShellHost.efi");
    fs::copy_file(GetParam().Client, Volume / "OlderShellClient.efi");
  }
  void TearDown() override {
    // TearDown also runs after SetUp skipped or failed, when Volume may still be empty and there
    // is nothing to remove.
    if (!Volume.empty()) fs::remove_all(Volume);
  }

  // Loads the host image with Options as its command line, runs it and returns the console
  // transcript. The checks are EXPECT_ because ASSERT_ returns without a value and does not
  // compile in a function that returns a string.
  std::string Run(const std::string &Options, host::RunResult *Result) {
    host::Platform P;
    host_devices::MachineDevices Devices;
    host_devices::VolumeSpec Spec;
    std::string Error;
    EXPECT_TRUE(host_devices::ParseVolumeSpec(Volume.string(), Spec, Error)) << Error;
    // The volume must be listed before Install is called on Devices.
    Devices.Volumes.push_back(Spec);
    EXPECT_EQ(Devices.Install(P.BootServices()), EFI_SUCCESS) << Devices.Error;
    // The lambda holds Devices and P by reference; both are locals of this function and so outlive
    // StartImage below.
    P.AddImageLocator(
        [&](const std::string &Path) { return Devices.FilePathOnVolume(P.BootServices(), Path); });
    EFI_HANDLE Image = nullptr;
    EXPECT_EQ(P.LoadImageFile((Volume / "OlderShellHost.efi").string(), &Image,
                              host::Ucs2FromUtf8("OlderShellHost.efi " + Options)),
              EFI_SUCCESS);
    // Without an image *Result is left as the caller made it, and the empty transcript makes the
    // comparison fail.
    if (Image == nullptr) return "";
    *Result = P.StartImage(Image);
    return P.Transcript();
  }

  fs::path Volume;
};

TEST_P(OlderShellInterfaces, LibraryWorksThroughTheEnvironmentAndTheShellInterface) {
  host::RunResult Result;
  std::string Text = Run("OlderShellClient.efi -v one pos -b", &Result);
  ASSERT_FALSE(Result.Failed) << Result.FailureText << "\n" << Text;
  EXPECT_EQ(Result.Status, EFI_SUCCESS) << Text;
  // The whole transcript is compared, so an extra, missing or reordered line fails the test too.
  const char *Expected =
      "attach: Success\r\n"
      "page break on\r\n"
      "options: Success\r\n"
      "-v: one, -x: 0, first: pos\r\n"
      "greeting: hello from the older shell\r\n"
      "current directory: fs0:\\\r\n"
      "break: 0\r\n"
      "make directory: Success\r\n"
      "create file: Success\r\n"
      "write: Success\r\n"
      "directory test: Success\r\n"
      "file is no directory: Not Found\r\n"
      "expand: Success\r\n"
      "  fs0:\\made\\note.txt (note.txt) 24 bytes\r\n"
      "release: Success\r\n"
      "missing: Not Found\r\n"
      "client status Success\r\n";
  EXPECT_EQ(Text, Expected);
  // The file is read from the scratch directory itself, not through the emulated volume, which
  // shows that the write reached the disk. The text is the 24 bytes that the expected transcript
  // reports.
  std::ifstream Note(Volume / "made" / "note.txt", std::ios::binary);
  std::stringstream Content;
  Content << Note.rdbuf();
  EXPECT_EQ(Content.str(), "written through the walk");
}

// The flavour's name becomes the test's suffix, as in "/host" and "/efi", so it must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Flavours, OlderShellInterfaces, ::testing::ValuesIn(kFlavours),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
