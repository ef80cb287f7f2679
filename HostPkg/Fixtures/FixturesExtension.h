// The zorn-host extension of the device fixtures: option "--fixtures KINDS" ("all" or
// a comma-separated list of FixtureKinds()), installed when the platform is set up.
#pragma once

#include <HostPlatform/Extension.h>

namespace host_fixtures {

// The extension as registered with zorn-host (options share the chosen kinds).
host::Extension FixturesExtension();
// Forgets the kinds chosen through the option (tests).
void ClearFixtureChoice();

}  // namespace host_fixtures
