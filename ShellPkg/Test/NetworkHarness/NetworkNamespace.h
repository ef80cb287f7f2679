// Network tests against the kernel's IP stack: each test gets a network namespace of its
// own ("zt-<pid>-<n>") with a TAP device whose kernel side holds test addresses; zorn-host
// and peers run in it under "ip netns exec" as children of the test, and are stopped
// and reaped by pid. The namespace is deleted when the fixture goes, and those of test
// processes that died are swept before the first one is made.
//
//   TEST(Arp, Answers) {
//     NET_TEST_REQUIRE_NAMESPACES();
//     net_test::NetworkNamespace Ns;
//     int Probe = Ns.Start({ZORN_HOST, "--net", "tap=" + Ns.Tap(), "--load-options", "...", IMAGE});
//     net_test::Outcome Ping = Ns.Run({"ping", "-c", "3", "192.0.2.2"}, 10000);
//     net_test::Outcome Run = Ns.Wait(Probe, 20000);
//   }
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace net_test {

namespace fs = std::filesystem;

// Debian's interpreter, which has scapy (the one on PATH may not).
inline constexpr const char kPython[] = "/usr/bin/python3";

struct Outcome {
  int Code = -1;  // exit code; 128 + signal when killed
  bool TimedOut = false;
  std::string Out, Err;
  bool Has(const std::string &Text) const { return Out.find(Text) != std::string::npos; }
};

struct NamespaceOptions {
  bool Ipv6 = false;
  std::string Tap = "zt0";
  // Kernel addresses of the TAP (from 192.0.2.0/24, 198.51.100.0/24, 2001:db8::/32).
  std::vector<std::string> Addresses = {"192.0.2.1/24"};
  bool Up = true;
};

// Whether this machine can run them (root, ip, /dev/net/tun); Why says what is missing.
bool NamespacesAvailable(std::string &Why);
// ZORN_REQUIRE_NET=1: a missing facility fails the test instead of skipping it.
bool NetworkRequired();

class NetworkNamespace {
 public:
  explicit NetworkNamespace(const NamespaceOptions &Options = {});
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace &) = delete;
  NetworkNamespace &operator=(const NetworkNamespace &) = delete;

  bool Ready() const { return Ready_; }
  const std::string &Name() const { return Name_; }
  const std::string &Tap() const { return Options_.Tap; }
  // The MAC address of the TAP's kernel side, lower-case "aa:bb:..".
  std::string KernelMac();
  // A scratch directory removed with the namespace.
  const fs::path &Dir() const { return Dir_; }

  // Runs Args in the namespace to its end, killed after TimeoutMs.
  Outcome Run(const std::vector<std::string> &Args, int TimeoutMs);
  // Starts Args in the namespace; returns an id for Wait and Stop.
  int Start(const std::vector<std::string> &Args);
  // Waits for a started process (killed after TimeoutMs) and returns how it ended.
  Outcome Wait(int Id, int TimeoutMs);
  // Stops a started process: SIGTERM, then SIGKILL after a grace period; reaps it.
  Outcome Stop(int Id);
  // Waits until the process's standard output holds Text; false after TimeoutMs or
  // when it ended first.
  bool WaitForOutput(int Id, const std::string &Text, int TimeoutMs);
  // Starts dnsmasq as the link's DHCP server: bound to the TAP, DNS off, authoritative, no
  // ping, its leases and pid file ("dnsmasq.pid") in the scratch directory, logging its
  // DHCP exchanges to Log, with Options after those. Returns its id once Log holds Ready,
  // or -1 when it did not within TimeoutMs (the server is stopped then).
  int StartDnsmasq(const std::vector<std::string> &Options, const fs::path &Log,
                   const std::string &Ready = "DHCP, IP range", int TimeoutMs = 10000);

  // Deletes the namespaces "zt-<pid>-<n>" and the scratch directories
  // "/tmp/zorn-net-<pid>-*" of processes that no longer run.
  static void SweepStale();

 private:
  struct Child {
    pid_t Pid;
    fs::path Out, Err;
    bool Reaped = false;
    Outcome Result;
  };
  pid_t Spawn(const std::vector<std::string> &Args, const fs::path &Out, const fs::path &Err);
  bool Setup();
  Outcome Finish(Child &C);
  NamespaceOptions Options_;
  std::string Name_;
  fs::path Dir_;
  bool Created_ = false;
  bool Ready_ = false;
  int NextId_ = 0;
  std::map<int, Child> Children_;
};

}  // namespace net_test

// Skips the test (fails it under ZORN_REQUIRE_NET=1) when namespaces cannot be made.
#define NET_TEST_REQUIRE_NAMESPACES()                                              \
  do {                                                                             \
    std::string NetWhy_;                                                           \
    if (!net_test::NamespacesAvailable(NetWhy_)) {                                 \
      if (net_test::NetworkRequired()) FAIL() << "network tests need " << NetWhy_; \
      GTEST_SKIP() << "network tests need " << NetWhy_;                            \
    }                                                                              \
  } while (0)
