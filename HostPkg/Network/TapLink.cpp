/*
 * Moves raw Ethernet frames between the program and an existing Linux TAP device, and can copy
 * them to a pcap file. An open link holds a non-blocking tun descriptor for the frames and a
 * separate datagram socket for querying interface flags. Received frames are captured after they
 * arrive, outgoing ones before the kernel takes them, so a frame whose write fails is still in the
 * capture. Open has to succeed before Read or Write is used.
 */
#include "TapLink.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host_network {

namespace {

// The fields add up to 24 bytes without padding, so the struct is written as it lies in memory.
// Its magic number, in host byte order, tells a reader the order of the rest.
struct PcapHeader {
  uint32_t Magic = 0xA1B2C3D4;
  uint16_t Major = 2, Minor = 4;
  int32_t Zone = 0;
  uint32_t Accuracy = 0;
  uint32_t SnapLength = 65535;
  uint32_t LinkType = 1;  // Ethernet
};

struct PcapRecord {
  uint32_t Seconds, Microseconds, Captured, Length;
};

// Frames the link carries at most (a jumbo frame with a VLAN tag).
constexpr size_t kMaxFrame = 65536;

}  // namespace

PcapWriter::~PcapWriter() {
  if (File_ != nullptr) fclose(File_);
}

bool PcapWriter::Open(const std::string &Path, std::string &Error) {
  File_ = fopen(Path.c_str(), "wb");
  if (File_ == nullptr) {
    Error = "cannot write capture file " + Path + ": " + strerror(errno);
    return false;
  }
  PcapHeader Header;
  fwrite(&Header, sizeof(Header), 1, File_);
  fflush(File_);
  return true;
}

void PcapWriter::Write(const uint8_t *Frame, size_t Size) {
  if (File_ == nullptr) return;
  timeval Now{};
  gettimeofday(&Now, nullptr);
  PcapRecord Record{(uint32_t)Now.tv_sec, (uint32_t)Now.tv_usec, (uint32_t)Size, (uint32_t)Size};
  fwrite(&Record, sizeof(Record), 1, File_);
  fwrite(Frame, 1, Size, File_);
  // Flushing per frame hands the data to the kernel, so the capture keeps it even if the process
  // dies.
  fflush(File_);
}

TapLink::~TapLink() {
  if (Fd_ >= 0) close(Fd_);
  if (Control_ >= 0) close(Control_);
}

bool TapLink::Open(const std::string &Name, std::string &Error) {
  if (Name.empty() || Name.size() >= IFNAMSIZ) {
    Error = "bad TAP device name \"" + Name + "\"";
    return false;
  }
  // Attaching to a name that does not exist would create a device: only existing ones.
  if (if_nametoindex(Name.c_str()) == 0) {
    Error = "no network device " + Name;
    return false;
  }
  Fd_ = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (Fd_ < 0) {
    Error = std::string("cannot open /dev/net/tun: ") + strerror(errno);
    return false;
  }
  ifreq Request{};
  strncpy(Request.ifr_name, Name.c_str(), IFNAMSIZ - 1);
  // Without IFF_NO_PI the kernel would put four bytes of packet information before each frame.
  Request.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (ioctl(Fd_, TUNSETIFF, &Request) != 0) {
    Error = "cannot attach to TAP device " + Name + ": " + strerror(errno);
    return false;
  }
  Control_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Name_ = Name;
  return true;
}

bool TapLink::Read(std::vector<uint8_t> &Frame) {
  Frame.resize(kMaxFrame);
  ssize_t Got = read(Fd_, Frame.data(), Frame.size());
  // Nothing waiting and a read error look the same to the caller: false and an empty frame.
  if (Got <= 0) {
    Frame.clear();
    return false;
  }
  Frame.resize((size_t)Got);
  if (Capture != nullptr) Capture->Write(Frame.data(), Frame.size());
  return true;
}

bool TapLink::Write(const uint8_t *Frame, size_t Size) {
  if (Capture != nullptr) Capture->Write(Frame, Size);
  return write(Fd_, Frame, Size) == (ssize_t)Size;
}

bool TapLink::KernelUp() const {
  if (Control_ < 0) return false;
  ifreq Request{};
  strncpy(Request.ifr_name, Name_.c_str(), IFNAMSIZ - 1);
  if (ioctl(Control_, SIOCGIFFLAGS, &Request) != 0) return false;
  return (Request.ifr_flags & IFF_UP) != 0;
}

}  // namespace host_network
