// zorn-host option "--fixtures KINDS": installs the fixture machine (FixtureSet.h) when
// the platform starts, so that tools that list handles and protocols see real devices.
#include <HostPlatform/Extension.h>

#include <memory>

#include "FixtureSet.h"
#include "FixturesExtension.h"

namespace host_fixtures {

namespace {

std::vector<std::string> gChosenKinds;

EFI_STATUS SetUp(host::Platform &P) {
  if (gChosenKinds.empty()) return EFI_SUCCESS;
  // The platform owns the fixtures: they are removed while its services still run.
  std::shared_ptr<FixtureSet> Set = InstallFixtures(P.SystemTable(), gChosenKinds);
  P.AtTeardown([Set]() mutable { Set.reset(); });
  return EFI_SUCCESS;
}

}  // namespace

host::Extension FixturesExtension() {
  std::string Kinds = "all";
  for (const std::string &Kind : FixtureKinds()) Kinds += ", " + Kind;
  for (const std::string &Kind : NamedOnlyFixtureKinds()) Kinds += ", " + Kind;
  return {"fixtures",
          {{"fixtures", "KINDS", "install device fixtures at start: a comma-separated list of " + Kinds,
            [](const std::string &Value, std::string &Error) {
              return ParseFixtureKinds(Value, gChosenKinds, Error);
            }},
           {"driver-health", "SCRIPT",
            "the controllers of the driver-health fixture kind, '/'-separated: healthy, repair[:N|:forever], "
            "configure, failed, reconnect[:N|:forever], reboot (default " +
                DriverHealthScript() + ")",
            [](const std::string &Value, std::string &Error) {
              std::vector<HealthScript> Scripts;
              if (!ParseHealthScripts(Value, Scripts, Error)) return false;
              DriverHealthScript() = Value;
              return true;
            }}},
          SetUp};
}

void ClearFixtureChoice() {
  gChosenKinds.clear();
}

static host::ExtensionRegistrar gFixtures(FixturesExtension());

}  // namespace host_fixtures
