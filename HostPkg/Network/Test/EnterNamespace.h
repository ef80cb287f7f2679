// Puts the calling thread into a network namespace until the guard goes, so that
// stand-ins run in the test process meet the peers the harness started there.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

namespace net_test {

class EnterNamespace {
 public:
  explicit EnterNamespace(const std::string &Name) {
    Old_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int Fd = open(("/run/netns/" + Name).c_str(), O_RDONLY | O_CLOEXEC);
    Entered_ = Old_ >= 0 && Fd >= 0 && setns(Fd, CLONE_NEWNET) == 0;
    if (Fd >= 0) close(Fd);
  }
  ~EnterNamespace() {
    if (Entered_) setns(Old_, CLONE_NEWNET);
    if (Old_ >= 0) close(Old_);
  }
  EnterNamespace(const EnterNamespace &) = delete;
  EnterNamespace &operator=(const EnterNamespace &) = delete;
  bool Entered() const { return Entered_; }

 private:
  int Old_ = -1;
  bool Entered_ = false;
};

}  // namespace net_test
