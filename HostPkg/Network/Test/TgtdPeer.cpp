#include "TgtdPeer.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace net_test {

namespace {
std::atomic<int> gPeers{0};
}

TgtdPeer::TgtdPeer(NetworkNamespace &Ns, const TgtdOptions &Options) : Ns_(Ns), Options_(Options) {
  // A control port (and so a control socket name) of this process's own: two daemons
  // given one port would share the socket unnoticed. tgtd takes ports up to 32767 only.
  Port_ = 1024 + (int)(getpid() % 7936) * 4 + (gPeers++ % 4);
  Backing_ = "/dev/shm/zorn-tgt-" + std::to_string(getpid()) + "-" + std::to_string(Port_) + ".img";
  { std::ofstream File(Backing_, std::ios::binary | std::ios::trunc); }
  std::filesystem::resize_file(Backing_, Options_.LunBytes);
  // The daemon's control socket goes there; without the directory it cannot start (the
  // package's service would make it).
  std::error_code Ignored;
  std::filesystem::create_directories("/var/run/tgtd", Ignored);
  Daemon_ = Ns_.Start(
      {"tgtd", "-f", "-C", std::to_string(Port_), "--iscsi", "portal=" + Options_.Portal + ":3260"});
  // A portal that cannot bind leaves tgtd on [::]:3260: wait for the address itself.
  bool Listening = false;
  for (int Try = 0; Try < 200 && !Listening; Try++) {
    Listening = Ns_.Run({"ss", "-ltnH"}, 5000).Has(Options_.Portal + ":3260");
    if (!Listening) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!Listening) {
    ADD_FAILURE() << "tgtd does not listen on " << Options_.Portal << ":3260: " << Ns_.Stop(Daemon_).Err;
    Daemon_ = -1;
    return;
  }
  bool Good =
      Admin({"--mode", "target", "--op", "new", "--tid", "1", "--targetname", Options_.Target}).Code == 0 &&
      Admin({"--mode", "logicalunit", "--op", "new", "--tid", "1", "--lun", "1", "--backing-store", Backing_})
              .Code == 0 &&
      Admin({"--mode", "target", "--op", "bind", "--tid", "1", "--initiator-address", "ALL"}).Code == 0;
  if (Good && !Options_.User.empty()) {
    Good = Admin({"--mode", "account", "--op", "new", "--user", Options_.User, "--password", Options_.Secret})
                   .Code == 0 &&
           Admin({"--mode", "account", "--op", "bind", "--tid", "1", "--user", Options_.User}).Code == 0;
  }
  if (Good && !Options_.TargetUser.empty()) {
    Good = Admin({"--mode", "account", "--op", "new", "--user", Options_.TargetUser, "--password",
                  Options_.TargetSecret})
                   .Code == 0 &&
           Admin({"--mode", "account", "--op", "bind", "--tid", "1", "--user", Options_.TargetUser,
                  "--outgoing"})
                   .Code == 0;
  }
  for (const auto &Parameter : Options_.Parameters) {
    Good = Good && Admin({"--mode", "target", "--op", "update", "--tid", "1", "--name", Parameter.first,
                          "--value", Parameter.second})
                           .Code == 0;
  }
  Ready_ = Good;
  if (!Good) ADD_FAILURE() << "cannot set up the target";
}

TgtdPeer::~TgtdPeer() {
  if (Daemon_ >= 0) {
    // SIGTERM is ignored, and the daemon ends only once no target is left.
    Admin({"--mode", "target", "--op", "delete", "--force", "--tid", "1"});
    Admin({"--mode", "system", "--op", "delete"});
    Outcome End = Ns_.Wait(Daemon_, 5000);  // killed (SIGKILL after SIGTERM) if it stays
    (void)End;
  }
  std::error_code Ignored;
  for (const std::string &Name : {std::string("/var/run/tgtd/socket.") + std::to_string(Port_),
                                  std::string("/var/run/tgtd/socket.") + std::to_string(Port_) + ".lock"})
    std::filesystem::remove(Name, Ignored);
  std::filesystem::remove(Backing_, Ignored);
}

Outcome TgtdPeer::Admin(std::vector<std::string> Args) {
  Args.insert(Args.begin(), {"tgtadm", "-C", std::to_string(Port_), "--lld", "iscsi"});
  return Ns_.Run(Args, 10000);
}

std::string TgtdPeer::Show() {
  return Admin({"--mode", "target", "--op", "show"}).Out;
}

std::string TgtdPeer::Url(const std::string &Credentials) const {
  return "iscsi://" + (Credentials.empty() ? "" : Credentials + "@") + Options_.Portal + ":3260/" +
         Options_.Target + "/1";
}

}  // namespace net_test
