// The host's network: TAP controllers with the managed-network, VLAN, ARP and
// deferred-call services on them. zorn-host sets it up from "--net"; tests call
// InstallNetwork on their own platform.
#pragma once

#include <HostPlatform/Platform.h>

#include <string>
#include <vector>

#include "TapController.h"

namespace host_network {

// Installs the deferred-call service, one controller per link, the managed-network and
// ARP drivers, and connects the controllers; torn down with the platform. An error
// (a TAP that cannot be attached, a capture file that cannot be written) is returned
// with Error set.
EFI_STATUS InstallNetwork(host::Platform &P, const std::vector<LinkSpec> &Links, std::string &Error);

}  // namespace host_network
