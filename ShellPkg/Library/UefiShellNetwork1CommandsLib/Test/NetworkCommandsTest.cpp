// ifconfig and ping as a user sees them: both Shell images in a network namespace of the
// test's own, over the IPv4 driver on a TAP whose kernel side is 192.0.2.1/24.
#include <NetworkNamespace.h>
#include <ShellCommandHarness.h>

#include "../../../../HostPkg/Network/Test/PidFile.h"

#include <unistd.h>
#include <filesystem>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using shell_test::RunOptions;
using shell_test::ShellRun;

// How many of Lines start with Prefix.
int CountStarting(const std::vector<std::string> &Lines, const std::string &Prefix) {
  // The search is pinned to position 0, so a prefix that turns up later in a line doesn't count.
  // An empty prefix would match each line.
  int Count = 0;
  for (const std::string &Line : Lines)
    if (Line.rfind(Prefix, 0) == 0) Count++;
  return Count;
}

// The last word of the first of Lines that starts with Prefix ("?" when none does): the
// run time a summary line ends with.
std::string LastWordOfLine(const std::vector<std::string> &Lines, const std::string &Prefix) {
  // Taking the text after the last space turns "3 packets transmitted, 3 received, 0% packet loss,
  // time 12ms" into "12ms". A matching line without a space comes back whole, because npos + 1
  // wraps to 0.
  for (const std::string &Line : Lines)
    if (Line.rfind(Prefix, 0) == 0) return Line.substr(Line.rfind(' ') + 1);
  // Tests paste this value into the summary they expect, so a missing summary yields a line ending
  // in "time ?" and a failed check rather than a crash.
  return "?";
}

// The test parameter is the Shell flavour, and FlavourImage picks the driver image to go with it.
// A test runs its commands in one Shell session and reads the output back by command index, so
// inserting a command in the middle of a script shifts the indices of the checks after it.
class NetworkCommandsTest : public shell_test::ShellCommandTest {
 protected:
  // Builds the options for a run joined to Ns, with the IPv4 driver loaded on its TAP. Only names
  // are copied out of Ns, so the namespace object has to outlive the run that uses them. A test
  // that needs other host arguments must replace HostArgs after this call, and then loses the
  // --driver argument too.
  RunOptions InNamespace(const net_test::NetworkNamespace &Ns) {
    RunOptions O;
    O.Namespace = Ns.Name();
    O.HostArgs = {"--net", "tap=" + Ns.Tap(), "--driver=" + FlavourImage("NetworkPkg/Quellor", "Quellor")};
    return O;
  }
};

// The commands share one session and build on each other: command 2 needs the static policy from
// 0, and 21 needs the DHCP policy left by 19. The trailing numbers in the script are the indices
// given to OutputOf, so keep the two in step when adding a command.
TEST_P(NetworkCommandsTest, IfconfigSetsListsAndRefuses) {
  NET_TEST_REQUIRE_NAMESPACES();
  net_test::NetworkNamespace Ns;
  // A namespace that failed to come up ends the test here, before a Shell is started against a TAP
  // that may not exist.
  ASSERT_TRUE(Ns.Ready());
  ShellRun Run = RunScript(
      {
          "ifconfig -s eth0 static 192.0.2.2 255.255.255.0 192.0.2.1",       // 0
          "echo %lasterror%",                                                // 1
          "ifconfig -s eth0 dns 192.0.2.53 192.0.2.54",                      // 2
          "ifconfig -l eth0",                                                // 3
          "ifconfig -l nosuch",                                              // 4
          "echo %lasterror%",                                                // 5
          "ifconfig -s eth0 static 192.0.2.2 255.255.255.0 192.0.2.0",       // 6
          "echo %lasterror%",                                                // 7
          "ifconfig -s eth0 static 192.0.2.2 255.255.255.0 192.0.2.255",     // 8
          "ifconfig -s eth0 static 192.0.2.2",                               // 9
          "ifconfig -s eth0 static 192.0.2.2 255.255.255.0 10..0.1",         // 10
          "ifconfig -s eth0 DHCP",                                           // 11
          "echo %lasterror%",                                                // 12
          "ifconfig -s eth0 Permanent",                                      // 13
          "ifconfig",                                                        // 14
          "ifconfig -l -r",                                                  // 15
          "ifconfig -c eth0",                                                // 16
          "ifconfig -s",                                                     // 17
          "ifconfig -s eth0",                                                // 18
          "ifconfig -s eth0 dhcp static 192.0.2.2 255.255.255.0 192.0.2.1",  // 19
          "echo %lasterror%",                                                // 20
          "ifconfig -s eth0 dns 192.0.2.53",                                 // 21
          "echo %lasterror%",                                                // 22
          "ifconfig -s eth0 static 192.0.2.9 255.255.255.254 192.0.2.8",     // 23
          "echo %lasterror%",                                                // 24
      },
      InNamespace(Ns));
  // This has to be an ASSERT: if the host itself failed, the per-command outputs below mean
  // nothing. Describe() adds the run to the failure message.
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_TRUE(Run.OutputOf(0).empty()) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(1), std::vector<std::string>{"0x0"});
  EXPECT_TRUE(Run.OutputOf(2).empty()) << Run.Describe();

  // The listing byte for byte (the MAC is the TAP controller's default).
  EXPECT_EQ(Run.OutputOf(3),
            (std::vector<std::string>{"",
                                      "-----------------------------------------------------------------",
                                      "",
                                      "name         : eth0",
                                      "Media State  : Media present",
                                      "policy       : static",
                                      "mac addr     : 02:00:00:00:00:01",
                                      "",
                                      "ipv4 address : 192.0.2.2",
                                      "",
                                      "subnet mask  : 255.255.255.0",
                                      "",
                                      "default gateway: 192.0.2.1",
                                      "",
                                      "  Routes (2 entries):",
                                      "    Entry[0]",
                                      "     Subnet : 192.0.2.0",
                                      "     Netmask: 255.255.255.0",
                                      "     Gateway: 0.0.0.0",
                                      "    Entry[1]",
                                      "     Subnet : 0.0.0.0",
                                      "     Netmask: 0.0.0.0",
                                      "     Gateway: 192.0.2.1",
                                      "",
                                      "DNS server   : ",
                                      "     192.0.2.53",
                                      "",
                                      "     192.0.2.54",
                                      "",
                                      "",
                                      "-----------------------------------------------------------------"}))
      << Run.Describe();

  EXPECT_EQ(Run.OutputOf(4), std::vector<std::string>{"Invalid interface name."});
  // An unknown interface name is reported in text, yet the command still leaves a success status.
  // Scripts that look at %lasterror% can't tell it from a real listing.
  EXPECT_EQ(Run.OutputOf(5), std::vector<std::string>{"0x0"});
  EXPECT_EQ(Run.OutputOf(6), std::vector<std::string>{"Invalid gateway address: '192.0.2.0'"});
  // 0x2 is the Shell's invalid parameter status; a bad gateway fails the command, unlike the
  // skipped words further down.
  EXPECT_EQ(Run.OutputOf(7), std::vector<std::string>{"0x2"});
  EXPECT_EQ(Run.OutputOf(8), std::vector<std::string>{"Invalid gateway address: '192.0.2.255'"});
  // An address without mask and gateway is incomplete, and it gets the same message as command 18,
  // where no option is given at all.
  EXPECT_EQ(Run.OutputOf(9), std::vector<std::string>{"Lack interface config option."});
  // The empty part between the two dots makes the address malformed. The message speaks of an ipv4
  // address, not of a gateway, because the text fails to parse before its value is judged as a
  // gateway.
  EXPECT_EQ(Run.OutputOf(10), std::vector<std::string>{"Invalid ipv4 address: '10..0.1'"});
  // Option words are case sensitive: "dhcp" works in command 19, "DHCP" is skipped as unknown.
  // Skipping is a warning, so the status read by command 12 stays 0x0 and the static setup is
  // still in force.
  EXPECT_EQ(Run.OutputOf(11), std::vector<std::string>{"Unknown commands. Bad command DHCP is skipped."});
  EXPECT_EQ(Run.OutputOf(12), std::vector<std::string>{"0x0"});
  // The script types "Permanent" but the message shows it in capitals, so the expected text must
  // not copy the script's spelling.
  EXPECT_EQ(Run.OutputOf(13), std::vector<std::string>{"The option 'PERMANENT' is unsupported now."});
  EXPECT_EQ(Run.OutputOf(14),
            std::vector<std::string>{"Flags lack. Please type 'ifConfig -?' for help info."});
  // Listing and renewing exclude each other, and the conflict is reported without an interface
  // name being needed.
  EXPECT_EQ(Run.OutputOf(15), std::vector<std::string>{"ifconfig: Parameters conflict."});
  EXPECT_EQ(Run.OutputOf(16), std::vector<std::string>{"The option '-c' is unsupported now."});
  // Command 17 lacks the name and 18 has the name but no option; the two messages tell these cases
  // apart.
  EXPECT_EQ(Run.OutputOf(17), std::vector<std::string>{"Lack interface name."});
  EXPECT_EQ(Run.OutputOf(18), std::vector<std::string>{"Lack interface config option."});
  // The first policy word wins. Once "static" is rejected, its three operands are no longer
  // consumed with it and are read as option words themselves, which gives one message for each:
  // four lines in all.
  EXPECT_EQ(Run.OutputOf(19),
            (std::vector<std::string>{"Conflict commands. Bad command static is skipped.",
                                      "Unknown commands. Bad command 192.0.2.2 is skipped.",
                                      "Unknown commands. Bad command 255.255.255.0 is skipped.",
                                      "Unknown commands. Bad command 192.0.2.1 is skipped."}));
  // The skipped words don't undo "dhcp", so the interface is now under the DHCP policy. Command 21
  // relies on that.
  EXPECT_EQ(Run.OutputOf(20), std::vector<std::string>{"0x0"});
  // The driver takes DNS servers only under the static policy.
  EXPECT_EQ(Run.OutputOf(21), std::vector<std::string>{"ifconfig: Access denied."});
  // 0xf is the Shell's access denied status, passed on from the refused DNS set.
  EXPECT_EQ(Run.OutputOf(22), std::vector<std::string>{"0xf"});
  // A /31 takes any gateway but 0 and all ones.
  EXPECT_TRUE(Run.OutputOf(23).empty()) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(24), std::vector<std::string>{"0x0"});
}

// Commands 0 to 7 run before an address is configured, which shows that argument errors are found
// without a usable interface. Commands 9 and 11 are about choosing a source, so they must come
// after the ifconfig at 8.
TEST_P(NetworkCommandsTest, PingArgumentsAndChoices) {
  NET_TEST_REQUIRE_NAMESPACES();
  net_test::NetworkNamespace Ns;
  ASSERT_TRUE(Ns.Ready());
  ShellRun Run = RunScript(
      {
          "ping -n 0 192.0.2.1",                                        // 0
          "ping -n 10001 192.0.2.1",                                    // 1
          "ping -l 15 192.0.2.1",                                       // 2
          "ping -l 32769 192.0.2.1",                                    // 3
          "ping",                                                       // 4
          "ping 192.0.2.1 192.0.2.3",                                   // 5
          "ping 192.0.2.300",                                           // 6
          "echo %lasterror%",                                           // 7
          "ifconfig -s eth0 static 192.0.2.2 255.255.255.0 192.0.2.1",  // 8
          "ping 169.254.5.5",                                           // 9
          "echo %lasterror%",                                           // 10
          "ping -s 192.0.2.77 192.0.2.1",                               // 11
          "echo %lasterror%",                                           // 12
      },
      InNamespace(Ns));
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  // The message quotes the offending value, so these checks also prove which argument was
  // rejected.
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"ping: Invalid argument - '0'"});
  EXPECT_EQ(Run.OutputOf(1), std::vector<std::string>{"ping: Invalid argument - '10001'"});
  // 15 is one below the smallest size, 16, which is also the default that the "16 data bytes"
  // heading shows in other tests.
  EXPECT_EQ(Run.OutputOf(2), std::vector<std::string>{"ping: Invalid argument - '15'"});
  // 32769 is one above the largest size; LargePingsTravelInFragmentsBothWays sends the 32768 that
  // is still accepted.
  EXPECT_EQ(Run.OutputOf(3), std::vector<std::string>{"ping: Invalid argument - '32769'"});
  EXPECT_EQ(Run.OutputOf(4), std::vector<std::string>{"ping: Too few arguments."});
  EXPECT_EQ(Run.OutputOf(5), std::vector<std::string>{"ping: Too many arguments."});
  // The last part, 300, doesn't fit in a byte, so the target is refused as an argument instead of
  // being tried as an address.
  EXPECT_EQ(Run.OutputOf(6), std::vector<std::string>{"ping: Invalid argument - '192.0.2.300'"});
  EXPECT_EQ(Run.OutputOf(7), std::vector<std::string>{"0x2"});
  EXPECT_EQ(Run.OutputOf(9), std::vector<std::string>{"Ping: Require source interface option"});
  EXPECT_EQ(Run.OutputOf(10), std::vector<std::string>{"0xf"});
  EXPECT_EQ(Run.OutputOf(11), std::vector<std::string>{"ping: No configured interfaces were found."});
  EXPECT_EQ(Run.OutputOf(12), std::vector<std::string>{"0xf"});
}

TEST_P(NetworkCommandsTest, PingToAnAbsentHostTimesOutThreeTimes) {
  NET_TEST_REQUIRE_NAMESPACES();
  net_test::NetworkNamespace Ns;
  ASSERT_TRUE(Ns.Ready());
  ShellRun Run = RunScript({"ifconfig -s eth0 static 192.0.2.2 255.255.255.0 192.0.2.1",
                            "ping -n 3 192.0.2.99", "echo %lasterror%"},
                           InNamespace(Ns));
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<std::string> Out = Run.OutputOf(1);
  // The size is asserted before indexing: one heading, three timeouts, a blank line and the
  // summary make six. A shorter output would otherwise be read past its end.
  ASSERT_EQ(Out.size(), 6u) << Run.Describe();
  EXPECT_EQ(Out[0], "Ping 192.0.2.99 16 data bytes.");
  EXPECT_EQ(Out[1], "Echo request sequence 1 timeout.");
  EXPECT_EQ(Out[2], "Echo request sequence 2 timeout.");
  EXPECT_EQ(Out[3], "Echo request sequence 3 timeout.");
  EXPECT_EQ(Out[4], "");
  EXPECT_EQ(Out[5], "3 packets transmitted, 0 received, 100% packet loss, time 0ms");
  // Without a reply there is no round trip to measure, so the statistics line has to be left out
  // altogether.
  EXPECT_FALSE(Run.Shows("Rtt(round trip time)"));
  // Losing all packets is a result, not an error: the status stays 0x0, and a script has to read
  // the summary to notice the loss.
  EXPECT_EQ(Run.OutputOf(2), std::vector<std::string>{"0x0"});
}

// The commands are typed as keys instead of run as a script, because the break has to arrive while
// ping is waiting for a reply.
TEST_P(NetworkCommandsTest, BreakDuringTheWaitStillPrintsTheSummary) {
  NET_TEST_REQUIRE_NAMESPACES();
  net_test::NetworkNamespace Ns;
  ASSERT_TRUE(Ns.Ready());
  RunOptions O = InNamespace(Ns);
  O.Interactive = true;
  O.Keys =
      "ifconfig -s eth0 static 192.0.2.2 255.255.255.0 192.0.2.1\nping -n 10 192.0.2.99\n{Ctrl+c}"
      "echo %lasterror%\nexit\n";
  // The script is empty, so there are no command indices to ask for and the checks below search
  // the output of the whole session.
  ShellRun Run = RunScript({}, O);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_TRUE(Run.HasLine("Ping 192.0.2.99 16 data bytes.")) << Run.Describe();
  EXPECT_FALSE(Run.Shows("timeout.")) << "broken off long before a request timed out";
  // One of the ten requests had gone out when the break came. The summary counts what was really
  // sent, not the number asked for with -n.
  EXPECT_TRUE(Run.HasLine("1 packets transmitted, 0 received, 100% packet loss, time 0ms")) << Run.Describe();
  // A break leaves a success status, and the Shell goes on to run the next command typed.
  EXPECT_TRUE(Run.HasLine("0x0")) << Run.Describe();
}

// The manual address is confirmed after the set returns EFI_NOT_READY: ifconfig waits up to
// five seconds for the notification (eth8 gives it after one, eth9 never).
TEST_P(NetworkCommandsTest, ManualAddressConfirmedLateOrNever) {
  // The scripted driver supplies both interfaces, so this test needs no TAP, no namespace and no
  // check for namespace support.
  RunOptions O;
  O.HostArgs = {"--driver=" + FlavourImage("ZornPkg/TestImages/ScriptedIp4Config", "ScriptedIp4Config")};
  ShellRun Run = RunScript(
      {"ifconfig -s eth8 static 10.0.0.8 255.0.0.0 10.0.0.1", "echo %lasterror%",
       "ifconfig -s eth9 static 10.0.0.9 255.0.0.0 10.0.0.1", "echo %lasterror%", "ifconfig -l eth9"},
      O);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  // The late confirmation for eth8 falls inside the five seconds, so the set ends silently like
  // one that succeeded at once.
  EXPECT_TRUE(Run.OutputOf(0).empty()) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(1), std::vector<std::string>{"0x0"});
  // For eth9 the wait runs out, and the same first answer from the driver becomes a failure with
  // status 0xf.
  EXPECT_EQ(Run.OutputOf(2), std::vector<std::string>{"Failed to set address."});
  EXPECT_EQ(Run.OutputOf(3), std::vector<std::string>{"0xf"});
  std::vector<std::string> Listed = Run.OutputOf(4);
  // The listing opens with a blank line, a rule, another blank line and the name, which puts the
  // media state at index 4 and the policy at 5. Six lines must exist before either is read.
  ASSERT_GE(Listed.size(), 6u) << Run.Describe();
  EXPECT_EQ(Listed[5], "policy       : static") << "the policy set before the address stays";
  EXPECT_EQ(Listed[4], "Media State  : Media state unknown");
}

// The kernel's own echo replies come back here, so address resolution, sending and receiving are
// covered together with the output format.
TEST_P(NetworkCommandsTest, PingReachesTheKernel) {
  NET_TEST_REQUIRE_NAMESPACES();
  net_test::NetworkNamespace Ns;
  ASSERT_TRUE(Ns.Ready());
  ShellRun Run = RunScript({"ifconfig -s eth0 static 192.0.2.2 255.255.255.0 192.0.2.1",
                            "ping -n 3 192.0.2.1", "echo %lasterror%"},
                           InNamespace(Ns));
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<std::string> Out = Run.OutputOf(1);
  // front() on an empty vector is undefined, so the test has to stop here if ping printed nothing.
  ASSERT_FALSE(Out.empty()) << Run.Describe();
  EXPECT_EQ(Out.front(), "Ping 192.0.2.1 16 data bytes.");
  // The prefix ends before the sequence number, since the rest of a reply line varies from run to
  // run.
  EXPECT_EQ(CountStarting(Out, "16 bytes from 192.0.2.1 : icmp_seq="), 3) << Run.Describe();
  // The total time can't be predicted, so it is taken from the printed line and put back into the
  // expected one. That leaves the counts, the loss and the wording as the parts really compared.
  EXPECT_TRUE(Run.HasLine("3 packets transmitted, 3 received, 0% packet loss, time " +
                          LastWordOfLine(Out, "3 packets transmitted")))
      << Run.Describe();
  EXPECT_EQ(Run.OutputOf(2), std::vector<std::string>{"0x0"});
}

// Requests larger than the link's MTU leave in fragments and their replies come back in
// fragments; the kernel reassembles and answers each.
TEST_P(NetworkCommandsTest, LargePingsTravelInFragmentsBothWays) {
  NET_TEST_REQUIRE_NAMESPACES();
  net_test::NetworkNamespace Ns;
  ASSERT_TRUE(Ns.Ready());
  ShellRun Run = RunScript({"ifconfig -s eth0 static 192.0.2.2 255.255.255.0 192.0.2.1",
                            "ping -n 2 -l 8000 192.0.2.1", "ping -n 1 -l 32768 192.0.2.1"},
                           InNamespace(Ns));
  // The reply sizes checked below are the -l values, so a reply that lost fragments on the way
  // can't pass as a full one.
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(CountStarting(Run.OutputOf(1), "8000 bytes from 192.0.2.1 : icmp_seq="), 2) << Run.Describe();
  EXPECT_EQ(CountStarting(Run.OutputOf(2), "32768 bytes from 192.0.2.1 : icmp_seq=1"), 1) << Run.Describe();
}

// A peer in place of the kernel's echo: it answers request 1 first with a stale sequence
// number (ignored) and then properly, and request 2 with a reply whose first fragment
// holds only 8 bytes of the echo header, which the command must read across fragments.
TEST_P(NetworkCommandsTest, StaleAndSplitRepliesFromAPeer) {
  NET_TEST_REQUIRE_NAMESPACES();
  net_test::NetworkNamespace Ns;
  ASSERT_TRUE(Ns.Ready());
  // The kernel's echo replies are switched off in the namespace; otherwise it would answer
  // properly alongside the peer and hide a mishandled stale or split reply.
  ASSERT_EQ(Ns.Run({"sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"}, 5000).Code, 0);
  std::filesystem::path Script = Ns.Dir() / "echo_peer.py";
  // The raw string is interrupted to splice in the TAP's name. The stream is a temporary that
  // closes at the end of this statement, so the script is completely written before the peer is
  // started.
  std::ofstream(Script) << R"(from scapy.all import *
conf.verb = 0
IFACE = ')" << Ns.Tap() << R"('
def reply(req, seq):
    icmp = req[ICMP]
    return IP(src=req[IP].dst, dst=req[IP].src, id=0x4242) / ICMP(type=0, id=icmp.id, seq=seq) / bytes(icmp.payload)
def answer(req):
    if ICMP not in req or req[ICMP].type != 8 or req[IP].src != '192.0.2.2':
        return
    seq = req[ICMP].seq
    if seq == 1:
        send(reply(req, 1000), iface=IFACE)
        send(reply(req, 1), iface=IFACE)
    else:
        for frag in fragment(reply(req, seq), fragsize=8):
            send(frag, iface=IFACE)
sniffer = AsyncSniffer(iface=IFACE, filter='icmp', prn=answer, store=False)
sniffer.start()
time.sleep(0.5)
print('ready', flush=True)
time.sleep(30)
)";
  int Peer = Ns.Start({net_test::kPython, Script.string()});
  // The peer prints "ready" after its sniffer has started. Pinging earlier could lose request 1,
  // and its timeout would look like a fault in ping.
  ASSERT_TRUE(Ns.WaitForOutput(Peer, "ready", 15000));
  ShellRun Run = RunScript(
      {"ifconfig -s eth0 static 192.0.2.2 255.255.255.0 192.0.2.1", "ping -n 2 192.0.2.1"}, InNamespace(Ns));
  // The peer is stopped before the assertions, so a failing one can't return from the test with
  // the script still running.
  Ns.Stop(Peer);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_TRUE(Run.HasLine("2 packets transmitted, 2 received, 0% packet loss, time " +
                          LastWordOfLine(Run.OutputOf(1), "2 packets transmitted")))
      << Run.Describe();
  // The stale reply has the right identifier and a wrong sequence number. It must neither be
  // printed nor use up the wait for request 1, which is why no timeout may show either.
  EXPECT_FALSE(Run.Shows("icmp_seq=1000"));
  EXPECT_FALSE(Run.Shows("timeout."));
}

// The hop limits of the ICMPv6 echo requests in a capture of the link (pcap, Ethernet).
std::vector<int> EchoRequestHopLimits(const std::filesystem::path &Capture) {
  std::ifstream In(Capture, std::ios::binary);
  // The whole capture is read into memory. A file that can't be opened gives an empty buffer, the
  // loop is never entered, and the caller's comparison fails on an empty list.
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  std::vector<int> Limits;
  // A pcap file starts with a 24-byte header, and each record has a 16-byte header before its
  // frame. The loop needs a full record header to go on.
  for (size_t At = 24; At + 16 <= Bytes.size();) {
    // The captured length is stored at offset 8 of the record header and read as little-endian:
    // bytes 5E 00 00 00 give 94. The cast keeps the top byte from being shifted into the sign of
    // an int.
    uint32_t Length =
        Bytes[At + 8] | Bytes[At + 9] << 8 | Bytes[At + 10] << 16 | (uint32_t)Bytes[At + 11] << 24;
    const uint8_t *Frame = &Bytes[At + 16];
    // A record whose frame runs past the end of the file was cut short, so the scan stops with
    // what it has found.
    if (At + 16 + Length > Bytes.size()) break;
    // 14 bytes of Ethernet, 40 of IPv6 and 8 of echo header make 62, the least a frame must hold
    // before the offsets are read. 0x86DD marks IPv6, next header 58 is ICMPv6 and type 128 an
    // echo request. The next header is tested directly, so a packet with extension headers isn't
    // counted.
    if (Length >= 14 + 40 + 8 && Frame[12] == 0x86 && Frame[13] == 0xDD && Frame[14 + 6] == 58 &&
        Frame[14 + 40] == 128)
      Limits.push_back(Frame[14 + 7]);
    // Frames that don't match are stepped over as well, by their captured length.
    At += 16 + Length;
  }
  return Limits;
}

// ping -_ip6 over the IPv6 stand-in on the same TAP: the kernel at 2001:db8::1 is found by
// neighbour solicitation and answers each request (hop limit 64 in the reply line); the
// requests leave with hop limit 128. A link-local target without a source and a source
// that no device owns are refused before anything is sent.
TEST_P(NetworkCommandsTest, PingOverIpv6ReachesTheKernel) {
  NET_TEST_REQUIRE_NAMESPACES();
  net_test::NamespaceOptions Options;
  Options.Ipv6 = true;
  net_test::NetworkNamespace Ns(Options);
  ASSERT_TRUE(Ns.Ready());
  // Without duplicate detection the kernel's address answers at once.
  ASSERT_EQ(Ns.Run({"ip", "addr", "add", "2001:db8::1/64", "dev", Ns.Tap(), "nodad"}, 5000).Code, 0);
  RunOptions O = InNamespace(Ns);
  std::filesystem::path Capture = Ns.Dir() / "ip6.pcap";
  // This replaces the arguments from InNamespace, so the IPv4 driver is not loaded while the
  // namespace to join is kept. The TAP argument now carries the Shell side's own IPv6 address, and
  // the link is recorded for the check at the end.
  O.HostArgs = {"--net", "tap=" + Ns.Tap() + ",ip6=2001:db8::2/64", "--pcap", Capture.string()};
  ShellRun Run = RunScript({"ping -_ip6 -n 3 2001:db8::1", "echo %lasterror%", "ping -_ip6 fe80::1",
                            "echo %lasterror%", "ping -_ip6 -s 2001:db8::9 2001:db8::1", "echo %lasterror%"},
                           O);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<std::string> Out = Run.OutputOf(0);
  ASSERT_FALSE(Out.empty()) << Run.Describe();
  EXPECT_EQ(Out.front(), "Ping 2001:db8::1 16 data bytes.");
  int Replies = 0;
  // The sequence number is spelled out in the prefix, together with the ttl, so each of the three
  // requests is looked up by its own reply line.
  for (int Seq = 1; Seq <= 3; Seq++)
    Replies +=
        CountStarting(Out, "16 bytes from 2001:db8::1 : icmp_seq=" + std::to_string(Seq) + " ttl=64 time");
  EXPECT_EQ(Replies, 3) << Run.Describe();
  EXPECT_TRUE(Run.Shows("3 packets transmitted, 3 received, 0% packet loss")) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(1), std::vector<std::string>{"0x0"});
  EXPECT_EQ(Run.OutputOf(2), std::vector<std::string>{"Ping: Require source interface option"});
  EXPECT_EQ(Run.OutputOf(3), std::vector<std::string>{"0xf"});
  EXPECT_EQ(Run.OutputOf(4), std::vector<std::string>{"ping: No configured interfaces were found."});
  EXPECT_EQ(Run.OutputOf(5), std::vector<std::string>{"0xf"});
  // Comparing the whole list checks the count too: three entries for the three requests of the
  // first ping, and none from the two refused commands.
  EXPECT_EQ(EchoRequestHopLimits(Capture), (std::vector<int>{128, 128, 128}));
}

// With VLAN 5 stored for the controller, the IPv4 driver runs on the VLAN device and ping
// reaches a peer that speaks 802.1Q (the kernel here has none): it answers ARP and echo
// only in tagged frames and records the tags and priority bits it saw.
TEST_P(NetworkCommandsTest, PingOverVlan5ReachesATaggedPeer) {
  NET_TEST_REQUIRE_NAMESPACES();
  net_test::NamespaceOptions Options;
  Options.Addresses = {};  // the kernel must not answer: the peer does, tagged
  net_test::NetworkNamespace Ns(Options);
  ASSERT_TRUE(Ns.Ready());
  std::filesystem::path Script = Ns.Dir() / "vlan_peer.py";
  // The peer copies the priority of a request into its reply. It prints "untagged" for IP or ARP
  // frames outside VLAN 5, which lets the test see traffic that bypassed the VLAN device.
  std::ofstream(Script) << R"(from scapy.all import *
conf.verb = 0
IFACE = ')" << Ns.Tap() << R"('
ME = get_if_hwaddr(IFACE)
def answer(f):
    if Dot1Q not in f or f[Dot1Q].vlan != 5:
        if IP in f or ARP in f:
            print('untagged', flush=True)
        return
    print('tag %d prio %d' % (f[Dot1Q].vlan, f[Dot1Q].prio), flush=True)
    tag = Dot1Q(vlan=5, prio=f[Dot1Q].prio)
    if ARP in f and f[ARP].op == 1 and f[ARP].pdst == '192.0.2.1':
        sendp(Ether(src=ME, dst=f.src) / tag / ARP(op=2, hwsrc=ME, psrc='192.0.2.1', hwdst=f.src, pdst=f[ARP].psrc),
              iface=IFACE)
    elif ICMP in f and f[ICMP].type == 8:
        sendp(Ether(src=ME, dst=f.src) / tag / IP(src=f[IP].dst, dst=f[IP].src) /
              ICMP(type=0, id=f[ICMP].id, seq=f[ICMP].seq) / bytes(f[ICMP].payload), iface=IFACE)
sniffer = AsyncSniffer(iface=IFACE, prn=answer, store=False)
sniffer.start()
time.sleep(0.5)
print('ready', flush=True)
time.sleep(30)
)";
  int Peer = Ns.Start({net_test::kPython, Script.string()});
  ASSERT_TRUE(Ns.WaitForOutput(Peer, "ready", 15000));
  RunOptions O = InNamespace(Ns);
  // The host's managed network keeps the VLANs of a controller under its MAC text.
  O.VarFile = (Scratch() / "vlan-vars.bin").string();
  // The variable must be in the file before the host starts. Its name is the controller's default
  // MAC 02:00:00:00:00:01 without the colons, so a change of that default would leave the VLAN
  // unconfigured here.
  shell_test::WriteVariableFile(O.VarFile, {shell_test::MakeVariable("6C3F2A87-1B44-4E0C-9A5D-27E1803BC652",
                                                                     "020000000001", {0x05, 0x00, 0x00})});
  ShellRun Run = RunScript({"ifconfig -s eth0 static 192.0.2.2 255.255.255.0 192.0.2.1", "ifconfig -l eth0",
                            "ping -n 3 192.0.2.1"},
                           O);
  // Stop also hands back what the peer printed, which is the only view of the tags as they were on
  // the wire.
  net_test::Outcome Seen = Ns.Stop(Peer);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(CountStarting(Run.OutputOf(2), "16 bytes from 192.0.2.1 : icmp_seq="), 3)
      << Run.Describe() << "\n--- peer\n"
      << Seen.Out;
  EXPECT_TRUE(Seen.Has("tag 5 prio 0")) << Seen.Out;
  // Successful pings alone wouldn't rule out stray untagged ARP or IP frames next to the tagged
  // ones.
  EXPECT_FALSE(Seen.Has("untagged")) << Seen.Out;
}

// DHCP against dnsmasq on the TAP's kernel side: -s dhcp takes an address with the
// router and DNS server, -r renews it.
TEST_P(NetworkCommandsTest, IfconfigTakesAndRenewsADhcpAddress) {
  NET_TEST_REQUIRE_NAMESPACES();
  net_test::NetworkNamespace Ns;
  ASSERT_TRUE(Ns.Ready());
  std::filesystem::path Log = Ns.Dir() / "dnsmasq.log";
  // The range starts at .50, clear of the kernel's .1. DHCP option 3 is the router and option 6
  // the DNS server; the listings below look for both values.
  int Server = Ns.StartDnsmasq({"--dhcp-range=192.0.2.50,192.0.2.99,255.255.255.0,1h",
                                "--dhcp-option=3,192.0.2.1", "--dhcp-option=6,192.0.2.53"},
                               Log);
  ASSERT_GE(Server, 0) << "dnsmasq did not start";
  // stall counts in microseconds, so each one waits two seconds for the exchange with the server
  // to finish before the interface is listed.
  ShellRun Run = RunScript({"ifconfig -s eth0 dhcp", "echo %lasterror%", "stall 2000000", "ifconfig -l eth0",
                            "ifconfig -r eth0", "echo %lasterror%", "stall 2000000", "ifconfig -l eth0"},
                           InNamespace(Ns));
  // The server is shut down through its pid file, then its starter is stopped, both ahead of the
  // assertions so that a failure leaves no dnsmasq behind.
  net_test::StopByPidFile(Ns.Dir() / "dnsmasq.pid");
  Ns.Stop(Server);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(1), std::vector<std::string>{"0x0"});
  // Commands 3 and 7 are the listings after the first lease and after the renewal, and both must
  // show a complete configuration.
  for (size_t Listing : {3u, 7u}) {
    std::vector<std::string> Out = Run.OutputOf(Listing);
    // Matching by prefix leaves the last part of the address open, since the server may hand out
    // any address of its range.
    auto Has = [&](const std::string &Prefix) { return CountStarting(Out, Prefix) > 0; };
    EXPECT_TRUE(Has("policy       : dhcp")) << Run.Describe();
    EXPECT_TRUE(Has("ipv4 address : 192.0.2.")) << Run.Describe();
    EXPECT_TRUE(Has("default gateway: 192.0.2.1")) << Run.Describe();
    EXPECT_TRUE(Has("     192.0.2.53")) << Run.Describe();
  }
  EXPECT_EQ(Run.OutputOf(5), std::vector<std::string>{"0x0"});
}

// Runs each of the tests above once per Shell flavour, with the flavour's name in the test name. A
// new TEST_P on this fixture is picked up without further registration.
INSTANTIATE_TEST_SUITE_P(Flavours, NetworkCommandsTest, ::testing::ValuesIn(shell_test::ShellFlavours()),
                         shell_test::FlavourName);

}  // namespace
