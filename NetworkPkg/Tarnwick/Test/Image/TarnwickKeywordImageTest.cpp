// The configuration form's keywords under zorn-host, host and efi builds: a probe image
// installs the form set and sets attempts through the platform's keyword handler (GetData,
// SetData); the attempt variables are read from zorn-host's variable dump.
#include <ShellCommandHarness.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using shell_test::ImageRunOptions;
using shell_test::ShellRun;

// One probe run plays a whole configuration session: it names the initiator, adds two attempts,
// fills in attempt 2, then reorders and deletes. Each keyword operation is an argument, and later
// ones build on the state left by earlier ones, so their order is part of the test. The results
// are checked twice, first as transcript lines and then as raw bytes at fixed offsets in the
// stored records.
const char kInitiatorGuid[] = "59324945-EC44-4C0D-B1CD-9DB139DF070C";
const char kConfigGuid[] = "4B47D616-A8D6-4552-9D44-CCAD2E0F4CF9";
// The tests assert this size before reading fixed offsets; the highest one used, 1048, is the
// record's last byte.
constexpr size_t kRecordSize = 1049;

class TarnwickKeywordImageTest : public shell_test::ShellCommandTest {
 protected:
  // The items are joined with single spaces into one load-options string, so an item must not
  // contain a space itself.
  ShellRun Probe(const std::vector<std::string> &Items) {
    ImageRunOptions Options;
    Options.LoadOptions = "TarnwickFormProbe.efi";
    for (const std::string &Item : Items) Options.LoadOptions += " " + Item;
    Options.VarFile = (Scratch() / "vars.bin").string();
    Options.HostArgs = {"--fixtures", "network"};
    return RunImage(FlavourImage("NetworkPkg/Tarnwick/Test/FormProbe", "TarnwickFormProbe"), Options);
  }
  // A missing variable comes back as an empty vector, so the size assertions in the test fail
  // cleanly instead of a null pointer being followed. The name is widened character by character,
  // which suits ASCII names only.
  static std::vector<uint8_t> Data(const ShellRun &Run, const std::string &Name, const char *Guid) {
    const shell_test::Variable *V = Run.FindVariable(std::u16string(Name.begin(), Name.end()), Guid);
    return V == nullptr ? std::vector<uint8_t>{} : V->Data;
  }
};

TEST_P(TarnwickKeywordImageTest, AttemptsSetByKeywordsAreStored) {
  ShellRun Run = Probe({"set:iSCSIInitiatorName=iqn.2026-12.org.zorn:host",
                        "set:iSCSIMacAddr=52:54:00:12:34:56", "set:iSCSIAddAttempts=attempt:1,attempt:2",
                        "num:iSCSIBootEnable:2=1", "set:iSCSITargetIpAddress:2=192.0.2.1",
                        "num:iSCSITargetTcpPort:2=3261", "set:iSCSITargetName:2=iqn.2026-12.org.zorn:disk",
                        "set:iSCSILUN:2=1", "set:iSCSIChapUsername:2=user",
                        "set:iSCSIChapSecret:2=secret-secret-1", "num:iSCSIConnectTimeout:2=99",
                        "set:iSCSIAttemptOrder=attempt:2,attempt:1", "set:iSCSIDeleteAttempts=attempt:1",
                        "get:iSCSIAttemptName:2", "get:iSCSIChapSecret:2", "get:iSCSITargetTcpPort:2"});
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  // Sixteen items give eighteen lines: "form Success" comes first, and the refused time-out of 99
  // adds a popup line. The port 3261 reads back as hexadecimal 0cbd.
  const std::vector<std::string> Expected = {
      "form Success",
      "set iSCSIInitiatorName Success",
      "set iSCSIMacAddr Success",
      "set iSCSIAddAttempts Success",
      "set iSCSIBootEnable:2 Success",
      "set iSCSITargetIpAddress:2 Success",
      "set iSCSITargetTcpPort:2 Success",
      "set iSCSITargetName:2 Success",
      "set iSCSILUN:2 Success",
      "set iSCSIChapUsername:2 Success",
      "set iSCSIChapSecret:2 Success",
      "popup The minimum value is 100 milliseconds and the maximum is 20 seconds.",
      "set iSCSIConnectTimeout:2 Invalid Parameter",
      "set iSCSIAttemptOrder Success",
      "set iSCSIDeleteAttempts Success",
      // "Attempt 2" as UCS-2 digits, read-only; the secret is never read back.
      "get iSCSIAttemptName:2 Success 0041007400740065006d0070007400200032&READONLY",
      "get iSCSIChapSecret:2 Success ",
      "get iSCSITargetTcpPort:2 Success 0cbd",
  };
  EXPECT_EQ(Run.Lines, Expected) << Run.Describe();
  // The order was set to 2,1 before attempt 1 was deleted, so the deletion must also take 1 out of
  // this list.
  std::vector<uint8_t> Order = Data(Run, "AttemptOrder", kConfigGuid);
  EXPECT_EQ(Order, (std::vector<uint8_t>{2}));
  std::vector<uint8_t> Two = Data(Run, "Attempt 2", kInitiatorGuid);
  ASSERT_EQ(Two.size(), kRecordSize);
  EXPECT_EQ(Two[1048], 1);                    // in use
  EXPECT_EQ(Two[184], 1);                     // enabled
  // The port is stored low byte first: 0xBD at 182 and 0x0C at 183 make 3261.
  EXPECT_EQ(Two[182] | Two[183] << 8, 3261);  // port
  EXPECT_EQ(Two[473] | Two[474] << 8, 1000);  // the refused time-out left alone
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&Two[38])), "52:54:00:12:34:56");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&Two[224])), "iqn.2026-12.org.zorn:disk");
  EXPECT_EQ((std::vector<uint8_t>(Two.begin() + 448, Two.begin() + 452)),
            (std::vector<uint8_t>{192, 0, 2, 1}));
  // The stored secret shows that the blank "get" answer above hides the value rather than
  // reporting a lost write.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&Two[886])), "secret-secret-1");
  // Attempt 1 went back to the default record: not in use.
  std::vector<uint8_t> One = Data(Run, "Attempt 1", kInitiatorGuid);
  ASSERT_EQ(One.size(), kRecordSize);
  EXPECT_EQ(One[1048], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&One[26])), "Attempt 1");
}

SHELL_COMMAND_TEST_SUITE(TarnwickKeywordImageTest);

}  // namespace
