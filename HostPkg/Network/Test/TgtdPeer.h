// tgtd as a test peer in a namespace: one daemon per peer, its control port unique to
// this test process, a target with LUN 1 over a file in /dev/shm (LUN 0 is the daemon's
// controller), optional CHAP accounts. Stopped in the order tgtd requires: every target
// deleted, then the daemon, SIGKILL by pid as the fallback; its socket files removed.
#pragma once

#include <NetworkNamespace.h>

#include <string>
#include <vector>

namespace net_test {

struct TgtdOptions {
  std::string Portal = "192.0.2.1";
  std::string Target = "iqn.2026-01.test.zorn:disk";
  size_t LunBytes = 64u << 20;
  std::string User, Secret;                                     // one-way CHAP when set
  std::string TargetUser, TargetSecret;                         // mutual CHAP when set too
  std::vector<std::pair<std::string, std::string>> Parameters;  // --op update NAME VALUE
};

// Options with the CHAP accounts a test case names (its User, Secret, TargetUser and
// TargetSecret; empty ones leave that direction off).
template <typename Case>
TgtdOptions ChapOptions(const Case &C) {
  TgtdOptions Options;
  Options.User = C.User, Options.Secret = C.Secret;
  Options.TargetUser = C.TargetUser, Options.TargetSecret = C.TargetSecret;
  return Options;
}

class TgtdPeer {
 public:
  TgtdPeer(NetworkNamespace &Ns, const TgtdOptions &Options = {});
  ~TgtdPeer();
  bool Ready() const { return Ready_; }
  // "tgtadm --mode target --op show": targets, LUNs, I_T nexus with initiator addresses.
  std::string Show();
  std::string Url(const std::string &Credentials = "") const;
  const TgtdOptions &Options() const { return Options_; }
  // The LUN's backing file, and a tgtadm call on this daemon ("--lld iscsi" added).
  const std::string &Backing() const { return Backing_; }
  Outcome Admin(std::vector<std::string> Args);

 private:
  NetworkNamespace &Ns_;
  TgtdOptions Options_;
  int Port_;
  int Daemon_ = -1;
  std::string Backing_;
  bool Ready_ = false;
};

}  // namespace net_test
