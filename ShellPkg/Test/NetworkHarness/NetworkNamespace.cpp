/*
 * Builds a throwaway network namespace through the ip command and runs test processes inside it.
 * The constructor makes the scratch directory first, then the namespace and its TAP. Start gives
 * each process an id and redirects its output to files in that directory; Wait, Stop and
 * WaitForOutput poll the process by that id and read the files back. The child table they share
 * records whether a pid has been reaped, and once it has, the pid is neither signalled nor waited
 * for again. The destructor undoes it all in reverse, processes first.
 */
#include "NetworkNamespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

extern char **environ;

namespace net_test {

namespace {

// A missing or unreadable file comes back as an empty string, so the polling loops can call this
// before the process has created its output.
std::string Slurp(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

bool OnPath(const char *Program) {
  const char *Path = getenv("PATH");
  std::string List = Path != nullptr ? Path : "/usr/sbin:/usr/bin:/sbin:/bin";
  size_t Start = 0;
  // The bound includes the end, so a list with a trailing colon finishes normally: for "/bin:" the
  // second pass starts at 5, gets an empty entry, which is skipped, and breaks.
  while (Start <= List.size()) {
    size_t Colon = List.find(':', Start);
    std::string Dir = List.substr(Start, Colon == std::string::npos ? std::string::npos : Colon - Start);
    if (!Dir.empty() && access((Dir + "/" + Program).c_str(), X_OK) == 0) return true;
    if (Colon == std::string::npos) break;
    Start = Colon + 1;
  }
  return access((std::string("/usr/sbin/") + Program).c_str(), X_OK) == 0 ||
         access((std::string("/sbin/") + Program).c_str(), X_OK) == 0;
}

// A plain command outside any namespace (ip netns add/del), to its end.
int System(const std::vector<std::string> &Args) {
  std::vector<char *> Argv;
  // posix_spawnp takes non-const char pointers, so Argv points into this copy, which must stay
  // unchanged until the spawn call returns.
  std::vector<std::string> Copy = Args;
  for (std::string &Arg : Copy) Argv.push_back(Arg.data());
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t Pid = 0;
  int Spawned = posix_spawnp(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (Spawned != 0) return -1;
  int Status = 0;
  while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  // A command that could not be started and one killed by a signal both give -1, so callers need
  // only compare with 0.
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

std::atomic<int> gCounter{0};
std::once_flag gSwept;

}  // namespace

// Why names just the first facility found missing, in the order tested, and is left untouched on
// success.
bool NamespacesAvailable(std::string &Why) {
  if (geteuid() != 0) {
    Why = "root";
  } else if (!OnPath("ip")) {
    Why = "the ip command (iproute2)";
  } else if (access("/dev/net/tun", R_OK | W_OK) != 0) {
    Why = "/dev/net/tun";
  } else {
    return true;
  }
  return false;
}

bool NetworkRequired() {
  const char *Value = getenv("ZORN_REQUIRE_NET");
  return Value != nullptr && strcmp(Value, "1") == 0;
}

void NetworkNamespace::SweepStale() {
  std::vector<std::string> Stale;
  if (DIR *Dir = opendir("/run/netns")) {
    while (dirent *Entry = readdir(Dir)) {
      int Pid = 0, N = 0, Used = 0;
      // %n stores how many characters were read and is not counted in the result. "zt-12-3" gives
      // 2 with Used at the terminator, while "zt-12-3x" stops at the x and is passed over. Pid
      // must be positive because kill treats 0 and negative values as process groups.
      if (sscanf(Entry->d_name, "zt-%d-%d%n", &Pid, &N, &Used) != 2 || Entry->d_name[Used] != 0 || Pid <= 0)
        continue;
      // Signal 0 only tests for existence. ESRCH alone means the process is gone; EPERM would mean
      // it lives under another user.
      if (kill(Pid, 0) != 0 && errno == ESRCH) Stale.push_back(Entry->d_name);
    }
    closedir(Dir);
  }
  // Deletion waits until the directory is closed, since it removes entries from the directory
  // being read.
  for (const std::string &Name : Stale) System({"ip", "netns", "del", Name});
  // Scratch directories of test processes that died.
  std::error_code Ignored;
  for (const fs::directory_entry &Entry : fs::directory_iterator("/tmp", Ignored)) {
    std::string Name = Entry.path().filename().string();
    int Pid = 0, Used = 0;
    // sscanf returns 1 even when the dash after the pid is absent, so Used > 0 is what proves that
    // the whole prefix matched.
    if (sscanf(Name.c_str(), "zorn-net-%d-%n", &Pid, &Used) == 1 && Used > 0 && Pid > 0 &&
        kill(Pid, 0) != 0 && errno == ESRCH)
      fs::remove_all(Entry.path(), Ignored);
  }
}

NetworkNamespace::NetworkNamespace(const NamespaceOptions &Options) : Options_(Options) {
  std::call_once(gSwept, SweepStale);
  // The pid separates concurrent test processes and the counter separates fixtures within one.
  // SweepStale parses this form and that of the directory below, so they must change together.
  Name_ = "zt-" + std::to_string(getpid()) + "-" + std::to_string(gCounter++);
  std::string Template = "/tmp/zorn-net-" + std::to_string(getpid()) + "-XXXXXX";
  // mkdtemp replaces the X's in place, so Template then holds the real path. Dir_ stays empty on
  // failure, which also keeps Setup from running.
  if (mkdtemp(Template.data()) != nullptr) Dir_ = Template;
  Ready_ = !Dir_.empty() && Setup();
  if (!Ready_) ADD_FAILURE() << "cannot set up the network namespace " << Name_;
}

bool NetworkNamespace::Setup() {
  if (System({"ip", "netns", "add", Name_}) != 0) return false;
  // Set before the remaining steps, so that the destructor deletes the namespace even when one of
  // them fails.
  Created_ = true;
  auto In = [this](std::vector<std::string> Args) {
    Args.insert(Args.begin(), {"ip", "netns", "exec", Name_});
    return System(Args) == 0;
  };
  // The result is not checked: a kernel without IPv6 lacks these files, and setup can go on.
  if (!Options_.Ipv6) {
    // Before the TAP exists, so that it never sends router solicitations or reports.
    In({"sh", "-c",
        "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 > "
        "/proc/sys/net/ipv6/conf/default/disable_ipv6"});
  }
  // Loopback starts down in a new namespace.
  if (!In({"ip", "link", "set", "lo", "up"})) return false;
  if (!In({"ip", "tuntap", "add", "dev", Options_.Tap, "mode", "tap"})) return false;
  for (const std::string &Address : Options_.Addresses) {
    if (!In({"ip", "addr", "add", Address, "dev", Options_.Tap})) return false;
  }
  return !Options_.Up || In({"ip", "link", "set", Options_.Tap, "up"});
}

NetworkNamespace::~NetworkNamespace() {
  // Processes still running would keep the namespace alive after its name is deleted, and they
  // write into the scratch directory. Stop changes entries but never erases them, so the iteration
  // stays valid.
  for (auto &Item : Children_) {
    if (!Item.second.Reaped) Stop(Item.first);
  }
  if (Created_) System({"ip", "netns", "del", Name_});
  if (!Dir_.empty()) {
    std::error_code Ignored;
    fs::remove_all(Dir_, Ignored);
  }
}

std::string NetworkNamespace::KernelMac() {
  // "ip netns exec" mounts a sysfs that matches the namespace, so this path shows its TAP and not
  // the host's devices. When cat fails the result is an empty string.
  Outcome Result = Run({"cat", "/sys/class/net/" + Options_.Tap + "/address"}, 5000);
  std::string Mac = Result.Out;
  while (!Mac.empty() && (Mac.back() == '\n' || Mac.back() == ' ')) Mac.pop_back();
  return Mac;
}

pid_t NetworkNamespace::Spawn(const std::vector<std::string> &Args, const fs::path &Out,
                              const fs::path &Err) {
  std::vector<std::string> Full = {"ip", "netns", "exec", Name_};
  Full.insert(Full.end(), Args.begin(), Args.end());
  std::vector<char *> Argv;
  for (std::string &Arg : Full) Argv.push_back(Arg.data());
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 1, Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&Actions, 2, Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A process group of its own, so that a stop reaches what the command started.
  posix_spawnattr_t Attributes;
  posix_spawnattr_init(&Attributes);
  posix_spawnattr_setflags(&Attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own pid becomes its group id, which is what lets Stop signal the
  // group as -Pid.
  posix_spawnattr_setpgroup(&Attributes, 0);
  pid_t Pid = -1;
  // Success only means that ip was started; a command missing inside the namespace shows up later
  // as a failing exit code with a message in Err.
  if (posix_spawnp(&Pid, Argv[0], &Actions, &Attributes, Argv.data(), environ) != 0) Pid = -1;
  posix_spawn_file_actions_destroy(&Actions);
  posix_spawnattr_destroy(&Attributes);
  return Pid;
}

int NetworkNamespace::Start(const std::vector<std::string> &Args) {
  int Id = NextId_++;
  Child C;
  C.Out = Dir_ / ("out." + std::to_string(Id));
  C.Err = Dir_ / ("err." + std::to_string(Id));
  C.Pid = Spawn(Args, C.Out, C.Err);
  if (C.Pid < 0) {
    // A failed start still gets an id. Being marked reaped, it makes Wait and Stop return at once
    // with Code -1, and no signal is sent to pid -1, which would mean every process.
    C.Reaped = true;
    ADD_FAILURE() << "cannot start " << Args[0];
  }
  Children_[Id] = C;
  return Id;
}

// The files are read afresh on each call, so Wait or Stop can be repeated on an ended process and
// still return its code and output.
Outcome NetworkNamespace::Finish(Child &C) {
  C.Result.Out = Slurp(C.Out);
  C.Result.Err = Slurp(C.Err);
  return C.Result;
}

Outcome NetworkNamespace::Wait(int Id, int TimeoutMs) {
  auto Found = Children_.find(Id);
  if (Found == Children_.end()) return {};
  Child &C = Found->second;
  if (C.Reaped) return Finish(C);
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    int Status = 0;
    // The process is polled before the deadline is tested, so even a timeout of 0 picks up one
    // that has already ended.
    pid_t Done = waitpid(C.Pid, &Status, WNOHANG);
    if (Done == C.Pid) {
      C.Reaped = true;
      C.Result.Code = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
      return Finish(C);
    }
    if (std::chrono::steady_clock::now() >= Deadline) {
      Outcome Result = Stop(Id);
      Result.TimedOut = true;
      // Result is a copy, so the flag is also stored in the child for later calls to report.
      C.Result.TimedOut = true;
      return Result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Outcome NetworkNamespace::Stop(int Id) {
  auto Found = Children_.find(Id);
  if (Found == Children_.end()) return {};
  Child &C = Found->second;
  if (C.Reaped) return Finish(C);
  kill(-C.Pid, SIGTERM);
  // The grace period is 200 steps of 10 ms, about 2 seconds. A process that dies of SIGTERM here
  // gets code 128 + 15 = 143.
  for (int Step = 0; Step < 200; Step++) {
    int Status = 0;
    if (waitpid(C.Pid, &Status, WNOHANG) == C.Pid) {
      C.Reaped = true;
      C.Result.Code = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
      return Finish(C);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-C.Pid, SIGKILL);
  int Status = 0;
  // This wait can block because SIGKILL cannot be caught or ignored.
  waitpid(C.Pid, &Status, 0);
  C.Reaped = true;
  C.Result.Code = 128 + SIGKILL;
  return Finish(C);
}

bool NetworkNamespace::WaitForOutput(int Id, const std::string &Text, int TimeoutMs) {
  auto Found = Children_.find(Id);
  if (Found == Children_.end()) return false;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (std::chrono::steady_clock::now() < Deadline) {
    if (Slurp(Found->second.Out).find(Text) != std::string::npos) return true;
    int Status = 0;
    if (!Found->second.Reaped && waitpid(Found->second.Pid, &Status, WNOHANG) == Found->second.Pid) {
      // Polling here reaps the process, so its code must be stored for a later Wait.
      Found->second.Reaped = true;
      Found->second.Result.Code = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
      // One last read catches text written between the read above and the exit. On a timeout, by
      // contrast, the process is left running.
      return Slurp(Found->second.Out).find(Text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int NetworkNamespace::StartDnsmasq(const std::vector<std::string> &Options, const fs::path &Log,
                                   const std::string &Ready, int TimeoutMs) {
  // The empty configuration file keeps the machine's own dnsmasq settings out, and staying in the
  // foreground keeps the server under the pid that Stop signals.
  std::vector<std::string> Args = {"dnsmasq",
                                   "--conf-file=/dev/null",
                                   "--keep-in-foreground",
                                   "--port=0",
                                   "--interface=" + Options_.Tap,
                                   "--bind-interfaces",
                                   "--dhcp-authoritative",
                                   "--no-ping",
                                   "--dhcp-leasefile=" + (Dir_ / "leases").string(),
                                   "--pid-file=" + (Dir_ / "dnsmasq.pid").string(),
                                   "--log-dhcp",
                                   "--log-facility=" + Log.string()};
  Args.insert(Args.end(), Options.begin(), Options.end());
  int Id = Start(Args);
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  // Text already in Log counts too, so the file must not hold Ready from an earlier server.
  while (Slurp(Log).find(Ready) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= Deadline) {
      Stop(Id);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Id;
}

Outcome NetworkNamespace::Run(const std::vector<std::string> &Args, int TimeoutMs) {
  // The timeout starts counting in Wait, after the process has been spawned.
  return Wait(Start(Args), TimeoutMs);
}

}  // namespace net_test
