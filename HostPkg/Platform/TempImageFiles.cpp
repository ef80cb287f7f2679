// The temporary copies that shared-object images are loaded from. Each name carries the
// process id ("zorn-image-<pid>-XXXXXX.so"), so that copies left by a process that died
// are recognised and removed by the next one. A process removes its own copies when an
// image is unloaded, at exit, and on a signal that ends it.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>

#include "Core.h"

namespace host {

namespace {

constexpr size_t kSlots = 256;
constexpr size_t kPathMax = 512;
constexpr const char kPrefix[] = "zorn-image-";

// Fixed storage: the signal handler reads it without allocating.
char gPaths[kSlots][kPathMax];
volatile sig_atomic_t gUsed[kSlots];
// The process that made each copy: a forked child that exits leaves its parent's alone.
pid_t gOwners[kSlots];

const int kFatalSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT, SIGBUS, SIGSEGV, SIGILL, SIGFPE};
struct sigaction gPrevious[sizeof(kFatalSignals) / sizeof(kFatalSignals[0])];
bool gInstalled = false;

}  // namespace

void RemoveTempImageFiles() {
  for (size_t Index = 0; Index < kSlots; Index++) {
    if (gUsed[Index] && gOwners[Index] == getpid()) {
      unlink(gPaths[Index]);
      gUsed[Index] = 0;
    }
  }
}

namespace {

// Removes the copies, then lets the signal take its previous course: a fault raised by
// an instruction happens again on return, a sent signal is raised again. A fault goes
// first to a handler that was there before (the trap handler that emulates instructions
// of PE images), which removes the copies itself when the fault is not one it handles.
void OnFatalSignal(int Signal, siginfo_t *Info, void *Context) {
  for (size_t Index = 0; Index < sizeof(kFatalSignals) / sizeof(kFatalSignals[0]); Index++) {
    if (kFatalSignals[Index] != Signal) continue;
    const struct sigaction &Previous = gPrevious[Index];
    bool Fault = Info != nullptr && Info->si_code > 0 && (Signal == SIGSEGV || Signal == SIGILL);
    if (Fault && IsTrapHandler(Previous)) {
      Previous.sa_sigaction(Signal, Info, Context);
      return;
    }
    RemoveTempImageFiles();
    sigaction(Signal, &Previous, nullptr);
  }
  if (Info == nullptr || Info->si_code <= 0) raise(Signal);
}

// Copies named by dead processes: "zorn-image-<pid>-..." with no process <pid>.
void SweepStale(const std::string &Directory) {
  DIR *Dir = opendir(Directory.c_str());
  if (Dir == nullptr) return;
  while (dirent *Entry = readdir(Dir)) {
    const char *Name = Entry->d_name;
    if (strncmp(Name, kPrefix, sizeof(kPrefix) - 1) != 0) continue;
    char *End = nullptr;
    long Pid = strtol(Name + sizeof(kPrefix) - 1, &End, 10);
    if (End == Name + sizeof(kPrefix) - 1 || *End != '-' || Pid <= 0 || Pid == (long)getpid()) continue;
    size_t Length = strlen(Name);
    if (Length < 3 || strcmp(Name + Length - 3, ".so") != 0) continue;
    if (kill((pid_t)Pid, 0) == 0 || errno != ESRCH) continue;
    unlinkat(dirfd(Dir), Name, 0);
  }
  closedir(Dir);
}

void InstallOnce(const std::string &Directory) {
  static std::string Swept;
  if (Swept != Directory) {
    Swept = Directory;
    SweepStale(Directory);
  }
  if (gInstalled) return;
  gInstalled = true;
  atexit(RemoveTempImageFiles);
  for (size_t Index = 0; Index < sizeof(kFatalSignals) / sizeof(kFatalSignals[0]); Index++) {
    struct sigaction Action {};
    Action.sa_sigaction = OnFatalSignal;
    Action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&Action.sa_mask);
    sigaction(kFatalSignals[Index], &Action, &gPrevious[Index]);
    // A signal the process ignores stays ignored.
    if (gPrevious[Index].sa_handler == SIG_IGN) sigaction(kFatalSignals[Index], &gPrevious[Index], nullptr);
  }
}

}  // namespace

std::string TempImageDirectory() {
  const char *TempDir = getenv("TMPDIR");
  return TempDir != nullptr && *TempDir != '\0' ? TempDir : "/tmp";
}

int CreateTempImageFile(std::string &Path) {
  std::string Directory = TempImageDirectory();
  InstallOnce(Directory);
  size_t Slot = 0;
  while (Slot < kSlots && gUsed[Slot]) Slot++;
  Path = Directory + "/" + kPrefix + std::to_string(getpid()) + "-XXXXXX.so";
  if (Slot == kSlots || Path.size() >= kPathMax) return -1;
  int Fd = mkstemps(Path.data(), 3);
  if (Fd < 0) return -1;
  memcpy(gPaths[Slot], Path.c_str(), Path.size() + 1);
  gOwners[Slot] = getpid();
  gUsed[Slot] = 1;
  return Fd;
}

void RemoveTempImageFile(const std::string &Path) {
  for (size_t Index = 0; Index < kSlots; Index++) {
    if (gUsed[Index] && Path == gPaths[Index]) gUsed[Index] = 0;
  }
  unlink(Path.c_str());
}

}  // namespace host
