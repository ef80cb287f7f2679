// With "--no-host-pcd" a driver (the configuration database) brings the token interface.
// Once it is installed, the "--pcd" values are set through it, as a platform driver would
// set them, and from then on every set of a number token reaches the debug log in the
// stand-in's words ("[host] pcd set 0x20 = 0x320 (4 bytes)", from the interface's own
// set callbacks), so that runs show what an image changed whichever service serves it.
#pragma once

#include <HostPlatform/Platform.h>

#include <vector>

#include "Services.h"

namespace host_services {

EFI_STATUS WatchDriverPcd(host::Platform &P, const std::vector<ServicesConfig::Token> &Tokens);

}  // namespace host_services
