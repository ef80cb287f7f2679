// One end of a TAP device of the host: frames in and out, the state of the kernel's side
// and a capture file of everything that crossed it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace host_network {

// A capture file in the classic pcap format (Ethernet link type), one record per frame.
class PcapWriter {
 public:
  ~PcapWriter();
  bool Open(const std::string &Path, std::string &Error);
  void Write(const uint8_t *Frame, size_t Size);

 private:
  FILE *File_ = nullptr;
};

class TapLink {
 public:
  ~TapLink();
  // Attaches to the existing TAP device Name (IFF_TAP | IFF_NO_PI, non-blocking).
  bool Open(const std::string &Name, std::string &Error);
  int Fd() const { return Fd_; }
  const std::string &Name() const { return Name_; }
  // The next frame, or false when none is waiting.
  bool Read(std::vector<uint8_t> &Frame);
  bool Write(const uint8_t *Frame, size_t Size);
  // Whether the kernel's side of the device is up (the media of the link).
  bool KernelUp() const;
  PcapWriter *Capture = nullptr;

 private:
  int Fd_ = -1;
  int Control_ = -1;  // a socket for interface ioctls
  std::string Name_;
};

}  // namespace host_network
