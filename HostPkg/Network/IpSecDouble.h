// An IPsec double for the IPv4 driver's hooks: the IPsec protocol (version 2) whose
// ProcessExt acts as the mode says, counting its calls by direction.
//   pass       answers EFI_SUCCESS with the fragment table unchanged
//   fragments  answers with a new table (one fragment, a copy of the data; the payload
//              bytes inverted, so a test sees which data went on) and a recycle event
//   tunnel     as fragments, with the original header put in front of the data and the
//              header the caller gave set to zeros (a tunnelled datagram unwrapped)
//   fail       answers EFI_ACCESS_DENIED
//   off        the protocol's disabled flag set; ProcessExt is not to be called
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/IpSec.h>

#include <list>
#include <string>
#include <vector>

namespace host_network {

enum class IpSecMode { Pass, Fragments, Tunnel, Fail, Off };

bool ParseIpSecMode(const std::string &Text, IpSecMode &Mode);

class IpSecDouble {
 public:
  IpSecDouble(host::Platform &P, IpSecMode Mode);
  ~IpSecDouble();
  EFI_STATUS Install();

  EFI_STATUS Process(UINT8 IpVer, VOID *IpHead, VOID **Options, UINT32 *OptionsLength,
                     EFI_IPSEC_FRAGMENT_DATA **Table, UINT32 *Count, EFI_IPSEC_TRAFFIC_DIR Direction,
                     EFI_EVENT *Recycle);
  unsigned Calls(EFI_IPSEC_TRAFFIC_DIR Direction) const { return Calls_[Direction]; }
  // Buffers handed out and not yet given back through their recycle event.
  size_t Outstanding() const { return Given_.size(); }

  struct Given {
    IpSecDouble *Owner;
    EFI_EVENT Event;
    std::vector<uint8_t> Data;
    EFI_IPSEC_FRAGMENT_DATA Fragment;
  };

 private:
  host::Platform &P_;
  IpSecMode Mode_;
  struct Interface {
    EFI_IPSEC2_PROTOCOL Protocol;
    IpSecDouble *Self;
  } Interface_;
  EFI_HANDLE Handle_ = nullptr;
  unsigned Calls_[2] = {0, 0};
  std::list<Given> Given_;
  friend VOID EFIAPI IpSecRecycled(EFI_EVENT, VOID *);
};

}  // namespace host_network
