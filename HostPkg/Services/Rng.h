// The random number generator stand-in: the raw algorithm over the host's getrandom().
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/Rng.h>

namespace host_services {

EFI_STATUS InstallRng(host::Platform &P);

}  // namespace host_services
