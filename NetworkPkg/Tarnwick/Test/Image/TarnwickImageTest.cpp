// The iSCSI driver and its probe image under zorn-host, host and efi builds: MD5 and
// CHAP responses from OpenSSL's code in the image against Python's hashlib, the attempt
// slots the driver's entry creates, loading a controller's attempts from prepared and
// damaged variables, the initiator-name interface, and the library start-up.
#include <ShellCommandHarness.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using shell_test::ImageRunOptions;
using shell_test::ShellRun;
using shell_test::Variable;
using Bytes = std::vector<uint8_t>;

const char kInitiatorGuid[] = "59324945-EC44-4C0D-B1CD-9DB139DF070C";
const char kConfigGuid[] = "4B47D616-A8D6-4552-9D44-CCAD2E0F4CF9";
// The network fixture's controller (--fixtures network).
const char kFixtureMac[] = "52:54:00:12:34:56";
constexpr size_t kRecordSize = 1049;

std::string Hex(const std::string &Text) {
  std::string Out;
  char Pair[3];
  for (unsigned char C : Text) {
    snprintf(Pair, sizeof(Pair), "%02X", C);
    Out += Pair;
  }
  return Out.empty() ? "-" : Out;
}

std::string PythonMd5Hex(const std::string &HexBytes) {
  std::string Command =
      "python3 -c 'import hashlib,sys; print(hashlib.md5(bytes.fromhex(sys.argv[1])).hexdigest().upper())' "
      "'" +
      (HexBytes == "-" ? std::string() : HexBytes) + "'";
  FILE *Pipe = popen(Command.c_str(), "r");
  char Line[64] = {};
  if (Pipe == nullptr || fgets(Line, sizeof(Line), Pipe) == nullptr) Line[0] = 0;
  if (Pipe != nullptr) pclose(Pipe);
  std::string Text(Line);
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) Text.pop_back();
  return Text;
}

std::u16string Wide(const std::string &Text) {
  return std::u16string(Text.begin(), Text.end());
}

// A configured attempt record as the form would store it.
Bytes Record(int Index, const std::string &Mac, uint8_t Mode = 1, int StoredIndex = 0) {
  Bytes R(kRecordSize, 0);
  R[17] = (uint8_t)(StoredIndex != 0 ? StoredIndex : Index);
  std::string Name = "Attempt " + std::to_string(Index);
  memcpy(&R[26], Name.data(), Name.size());
  memcpy(&R[38], Mac.data(), Mac.size());
  R[182] = 3260 & 0xFF;
  R[183] = 3260 >> 8;
  R[184] = Mode;
  R[473] = 1000 & 0xFF;
  R[474] = 1000 >> 8;
  R[757] = 1;
  R[1048] = 1;  // in use
  return R;
}

class TarnwickImageTest : public shell_test::ShellCommandTest {
 protected:
  std::string VarFile() { return (Scratch() / "vars.bin").string(); }
  ShellRun Probe(const std::string &Arguments, ImageRunOptions Options = {}) {
    Options.LoadOptions = "TarnwickProbe.efi " + Arguments;
    if (Options.VarFile.empty()) Options.VarFile = VarFile();
    return RunImage(FlavourImage("NetworkPkg/Tarnwick/Test/Probe", "TarnwickProbe"), Options);
  }
  // The probe after the driver itself was loaded.
  ShellRun WithDriver(const std::string &Arguments, ImageRunOptions Options = {}) {
    Options.Drivers.push_back(FlavourImage("NetworkPkg/Tarnwick", "Tarnwick"));
    return Probe(Arguments, Options);
  }
  void Store(const std::vector<Variable> &Variables) { shell_test::WriteVariableFile(VarFile(), Variables); }
  static Variable Make(const char *Guid, const std::string &Name, const Bytes &Data) {
    return shell_test::MakeVariable(Guid, Name, Data, 3);
  }
  static Bytes Name(const std::string &Text) {
    Bytes B(Text.begin(), Text.end());
    B.push_back(0);
    return B;
  }
};

TEST_P(TarnwickImageTest, Md5AndChapFromTheImageMatchHashlib) {
  // RFC 1321 A.5 and a megabyte-free CHAP case list: the identifier byte, the secret and
  // the challenge in the order the CHAP code hashes them.
  std::vector<std::string> Messages = {
      "",
      "a",
      "abc",
      "message digest",
      "abcdefghijklmnopqrstuvwxyz",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890"};
  const char *Rfc[] = {"D41D8CD98F00B204E9800998ECF8427E", "0CC175B9C0F1B6A831C399E269772661",
                       "900150983CD24FB0D6963F7D28E17F72", "F96B697D7CB7938D525A2F31AAF161D0",
                       "C3FCD3D76192E4007DFB496CCA67E13B", "D174AB98D277D9F5A5611C2C9F419D9F",
                       "57EDF4A22BE3C955AC49DA2E2107B67A"};
  std::string Arguments = "md5";
  for (const std::string &M : Messages) Arguments += " " + Hex(M);
  ShellRun Run = Probe(Arguments);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  ASSERT_EQ(Run.Lines.size(), Messages.size()) << Run.Describe();
  for (size_t I = 0; I < Messages.size(); I++) {
    EXPECT_EQ(Run.Lines[I], std::string("md5 ") + Rfc[I]) << Messages[I];
    EXPECT_EQ(PythonMd5Hex(Hex(Messages[I])), Rfc[I]);
  }
  struct Chap {
    unsigned Id;
    std::string Secret, Challenge;
  } Cases[] = {{0x2A, "0123456789abcdef", "000102030405060708090A0B0C0D0E0F"},
               {7, "twelve-chars", "FF"},
               {255, "sixteen-chars-ok", std::string(900, 'C')}};
  for (const Chap &C : Cases) {
    ShellRun R = Probe("chap " + std::to_string(C.Id) + " " + C.Secret + " " + C.Challenge);
    ASSERT_EQ(R.ExitCode, 0) << R.Describe();
    char Id[3];
    snprintf(Id, sizeof(Id), "%02X", C.Id);
    EXPECT_EQ(R.Lines.at(0), "chap 0x" + PythonMd5Hex(Id + Hex(C.Secret) + C.Challenge)) << C.Secret;
  }
}

TEST_P(TarnwickImageTest, DriverCreatesTheSlotsOnce) {
  ShellRun First = WithDriver("name-set iqn.2026-01.org.zorn:first");
  ASSERT_EQ(First.ExitCode, 0) << First.Describe();
  const Variable *Initial = First.FindVariable(u"InitialAttemptOrder", kConfigGuid);
  ASSERT_NE(Initial, nullptr) << First.Describe();
  EXPECT_EQ(Initial->Data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Initial->Attributes, 3u);
  for (int Index = 1; Index <= 8; Index++) {
    const Variable *V = First.FindVariable(Wide("Attempt " + std::to_string(Index)), kInitiatorGuid);
    ASSERT_NE(V, nullptr) << Index;
    ASSERT_EQ(V->Data.size(), kRecordSize);
    EXPECT_EQ(V->Attributes, 3u);
    EXPECT_EQ(V->Data[17], Index);
    EXPECT_EQ(V->Data[182] | (V->Data[183] << 8), 3260);
    EXPECT_EQ(V->Data[473] | (V->Data[474] << 8), 1000);
    EXPECT_EQ(V->Data[757], 1) << "CHAP";
    EXPECT_EQ(V->Data[1048], 0) << "not in use";
    EXPECT_EQ(std::string((const char *)&V->Data[26]), "Attempt " + std::to_string(Index));
  }
  EXPECT_LINE(First, "set Success 27");
  EXPECT_LINE(First, "get Success iqn.2026-01.org.zorn:first");
  EXPECT_EQ(First.FindVariable(u"I_NAME", kInitiatorGuid)->Data, Name("iqn.2026-01.org.zorn:first"));

  // A slot the form has configured since: the next load leaves everything as it is.
  std::vector<Variable> Kept = First.Variables;
  for (Variable &V : Kept) {
    if (V.Name == u"Attempt 2") V.Data = Record(2, kFixtureMac);
  }
  Store(Kept);
  ShellRun Second = WithDriver("name-set iqn.2026-01.org.zorn:first");
  ASSERT_EQ(Second.ExitCode, 0) << Second.Describe();
  for (const Variable &V : Kept) {
    if (V.Guid != kInitiatorGuid && V.Guid != kConfigGuid) continue;
    const Variable *After = Second.FindVariable(V.Name, V.Guid);
    ASSERT_NE(After, nullptr);
    EXPECT_EQ(After->Data, V.Data) << std::string(V.Name.begin(), V.Name.end());
  }
}

TEST_P(TarnwickImageTest, InitiatorNamesThroughTheDriver) {
  struct Case {
    std::string Arguments, Set, Get;
  } Cases[] = {
      {"name-set iqn.2026-01.org.zorn:a 225", "set Invalid Parameter 224", "get Not Found -"},
      {"name-set IQN.1999-01.A.B:C", "set Success 18", "get Success iqn.1999-01.a.b:c"},
      {"name-set eui.0123456789ABCDEF", "set Protocol Error 21", "get Success iqn.1999-01.a.b:c"},
  };
  for (const Case &C : Cases) {
    ShellRun Run = WithDriver(C.Arguments);
    EXPECT_LINE(Run, C.Set);
    EXPECT_LINE(Run, C.Get);
  }
}

TEST_P(TarnwickImageTest, AttemptsLoadInAttemptOrder) {
  Store({Make(kConfigGuid, "AttemptOrder", {3, 1}),
         Make(kInitiatorGuid, "I_NAME", Name("iqn.2026-01.org.zorn:h")),
         Make(kInitiatorGuid, "Attempt 1", Record(1, kFixtureMac)),
         Make(kInitiatorGuid, "Attempt 2", Record(2, std::string(kFixtureMac) + "\\0005")),
         Make(kInitiatorGuid, "Attempt 3", Record(3, kFixtureMac))});
  ImageRunOptions Options;
  Options.HostArgs = {"--fixtures", "network"};
  ShellRun Run = Probe("load", Options);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(Run.Lines, (std::vector<std::string>{std::string("nic 1 ") + kFixtureMac, "load Success",
                                                 "attempt 3", "attempt 1"}))
      << Run.Describe();
}

// Damaged attempt variables are skipped with a message and the others still load.
TEST_P(TarnwickImageTest, DamagedAttemptsAreSkipped) {
  Bytes Short = Record(1, kFixtureMac);
  Short.pop_back();
  Bytes Long = Record(1, kFixtureMac);
  Long.resize(kRecordSize + 100, 0x41);
  struct Case {
    const char *Name;
    Bytes Damaged;
    const char *Message;
  } Cases[] = {
      {"short", Short, "'Attempt 1' has 1048 bytes, not 1049: skipped"},
      {"long", Long, "'Attempt 1' has 1149 bytes, not 1049: skipped"},
      {"another index", Record(1, kFixtureMac, 1, 4), "'Attempt 1' holds index 4: skipped"},
  };
  for (const Case &C : Cases) {
    Store({Make(kConfigGuid, "AttemptOrder", {1, 3}),
           Make(kInitiatorGuid, "I_NAME", Name("iqn.2026-01.org.zorn:h")),
           Make(kInitiatorGuid, "Attempt 1", C.Damaged),
           Make(kInitiatorGuid, "Attempt 3", Record(3, kFixtureMac))});
    ImageRunOptions Options;
    Options.HostArgs = {"--fixtures", "network"};
    ShellRun Run = Probe("load", Options);
    EXPECT_EQ(Run.ExitCode, 0) << C.Name << Run.Describe();
    EXPECT_EQ(Run.Lines,
              (std::vector<std::string>{std::string("nic 1 ") + kFixtureMac, "load Success", "attempt 3"}))
        << C.Name << Run.Describe();
    EXPECT_NE(Run.DebugLog.find(C.Message), std::string::npos) << C.Name << Run.DebugLog;
  }
}

TEST_P(TarnwickImageTest, StartUpChecksTheHostBridge) {
  for (const char *Bridge : {"0x1237", "0x29C0"}) {
#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
    // The sanitizer's shadow gap covers 0xB0000000: the 0x29C0 bridge cannot be mapped there.
    if (std::string(Bridge) == "0x29C0") continue;
#endif
    ImageRunOptions Options;
    Options.HostArgs = {"--host-bridge", Bridge};
    ShellRun Run = Probe("startup", Options);
    EXPECT_EQ(Run.ExitCode, 0) << Run.Describe();
    EXPECT_EQ(Run.Lines.at(0).rfind("startup Success ", 0), 0u) << Run.Describe();
  }
  ImageRunOptions Options;
  Options.HostArgs = {"--pcd", "10=0x1234:2"};
  ShellRun Run = WithDriver("startup", Options);
  EXPECT_NE(Run.ExitCode, 0);
  // The assertion stops the run (the debug port's message comes before it).
  EXPECT_NE(Run.Stderr.find("ASSERT NetworkPkg/Tarnwick/IScsiLibRoutines.cpp"), std::string::npos)
      << Run.Describe();
  if (!Run.DebugLog.empty()) {
    EXPECT_NE(Run.DebugLog.find("AcpiTimerLibConstructor: Unknown Host Bridge Device ID: 0x1234"),
              std::string::npos);
  }
  EXPECT_EQ(Run.FindVariable(u"InitialAttemptOrder", kConfigGuid), nullptr) << "the image stopped first";
}

// The attempt variables (both GUIDs), for comparing stores.
std::vector<Variable> AttemptVariables(const std::vector<Variable> &All) {
  std::vector<Variable> Out;
  for (const Variable &V : All)
    if (V.Guid == kInitiatorGuid || V.Guid == kConfigGuid) Out.push_back(V);
  std::sort(Out.begin(), Out.end(), [](const Variable &A, const Variable &B) { return A.Name < B.Name; });
  return Out;
}

std::string Names(const std::vector<Variable> &Vs) {
  std::string Out;
  for (const Variable &V : Vs) Out += std::string(V.Name.begin(), V.Name.end()) + " ";
  return Out;
}

// An entry that fails while it makes the slots leaves the store as it found it: the
// slots it made are deleted, those there before (a configured one among them) stay, and
// "InitialAttemptOrder" is as before, so that the next load makes the slots again.
TEST_P(TarnwickImageTest, FailedEntryRemovesOnlyWhatItCreated) {
  Bytes Configured = Record(2, kFixtureMac);
  Bytes Seven = Record(7, kFixtureMac, 0);
  std::vector<Variable> Before = {Make(kInitiatorGuid, "I_NAME", Name("iqn.2026-01.org.zorn:h")),
                                  Make(kInitiatorGuid, "Attempt 2", Configured),
                                  Make(kInitiatorGuid, "Attempt 7", Seven)};
  struct Case {
    const char *Failing;  // the variable whose write fails
    std::vector<Variable> Extra;
  } Cases[] = {
      {"InitialAttemptOrder", {}},
      {"Attempt 1", {}},
      {"Attempt 5", {}},
      {"Attempt 8", {}},
      // A list cut short by an earlier load: it is kept as it was.
      {"Attempt 4", {Make(kConfigGuid, "InitialAttemptOrder", {1, 2})}},
  };
  for (const Case &C : Cases) {
    std::vector<Variable> Seeded = Before;
    Seeded.insert(Seeded.end(), C.Extra.begin(), C.Extra.end());
    Store(Seeded);
    ImageRunOptions Options;
    Options.HostArgs = {"--var-fail", C.Failing};
    ShellRun Failed = WithDriver("name-set iqn.2026-01.org.zorn:h", Options);
    EXPECT_EQ(Failed.ExitCode, 70) << C.Failing << Failed.Describe();
    EXPECT_NE(Failed.Stderr.find("Tarnwick"), std::string::npos) << Failed.Stderr;
    // The run ended before its dump: the store is read by a run without the driver.
    ShellRun Read = Probe("startup");
    std::vector<Variable> After = AttemptVariables(Read.Variables), Expected = AttemptVariables(Seeded);
    EXPECT_EQ(Names(After), Names(Expected)) << C.Failing;
    for (size_t I = 0; I < After.size() && I < Expected.size(); I++) {
      EXPECT_EQ(After[I].Data, Expected[I].Data) << C.Failing << " " << Names({After[I]});
    }
  }
  // The next load makes every missing slot and keeps the configured ones.
  Store(Before);
  ShellRun Loaded = WithDriver("name-set iqn.2026-01.org.zorn:h");
  ASSERT_EQ(Loaded.ExitCode, 0) << Loaded.Describe();
  EXPECT_EQ(Loaded.FindVariable(u"InitialAttemptOrder", kConfigGuid)->Data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  for (int Index = 1; Index <= 8; Index++)
    EXPECT_NE(Loaded.FindVariable(Wide("Attempt " + std::to_string(Index)), kInitiatorGuid), nullptr)
        << Index;
  EXPECT_EQ(Loaded.FindVariable(u"Attempt 2", kInitiatorGuid)->Data, Configured);
  EXPECT_EQ(Loaded.FindVariable(u"Attempt 7", kInitiatorGuid)->Data, Seven);
}

// A second copy of the driver refuses to run beside the first and changes nothing.
TEST_P(TarnwickImageTest, SecondCopyIsRefused) {
  ImageRunOptions One;
  ShellRun First = WithDriver("name-set iqn.2026-01.org.zorn:h", One);
  ASSERT_EQ(First.ExitCode, 0) << First.Describe();
  ImageRunOptions Two;
  Two.Drivers.push_back(FlavourImage("NetworkPkg/Tarnwick", "Tarnwick"));
  ShellRun Second = WithDriver("name-set iqn.2026-01.org.zorn:h", Two);
  EXPECT_EQ(Second.ExitCode, 70) << Second.Describe();
  EXPECT_NE(Second.Stderr.find("failed: status 0x800000000000000f"), std::string::npos) << Second.Stderr;
  std::vector<Variable> A = AttemptVariables(First.Variables),
                        B = AttemptVariables(Probe("startup").Variables);
  EXPECT_EQ(Names(A), Names(B));
  for (size_t I = 0; I < A.size() && I < B.size(); I++) EXPECT_EQ(A[I].Data, B[I].Data) << Names({A[I]});
}

// With another image's authentication-info interface the driver installs no stub, and its
// unload still removes everything.
TEST_P(TarnwickImageTest, UnloadBesideAnotherAuthenticationInfo) {
  ShellRun Run = Probe("own-auth " + FlavourImage("NetworkPkg/Tarnwick", "Tarnwick"));
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(Run.Lines,
            (std::vector<std::string>{"start Success", "authinfo 1", "unload Success", "binding none"}))
      << Run.Describe();
}

SHELL_COMMAND_TEST_SUITE(TarnwickImageTest);

}  // namespace
