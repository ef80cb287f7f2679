// Stops a daemon by the pid it wrote: dnsmasq starts a session of its own, so the stop
// of the harness (which signals the process group of "ip netns exec") does not reach it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace net_test {

inline void StopByPidFile(const std::filesystem::path &File) {
  std::ifstream In(File);
  long Pid = 0;
  if (!(In >> Pid) || Pid <= 1) return;
  if (kill((pid_t)Pid, SIGTERM) != 0) return;
  // Its parent ("ip netns exec", the harness's child) reaps it.
  for (int Step = 0; Step < 200 && kill((pid_t)Pid, 0) == 0; Step++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (kill((pid_t)Pid, 0) == 0) kill((pid_t)Pid, SIGKILL);
}

}  // namespace net_test
