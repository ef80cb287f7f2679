// A driver with the driver-health protocol whose controllers follow a script, for the
// boot manager's repair and the driver health manager.
#pragma once

#include <Protocol/DriverHealth.h>

#include "DeviceFixtures.h"

namespace host_fixtures {

// What one controller reports, and what heals it.
struct HealthScript {
  // Bogus reports status 7, which no driver may give.
  enum Kind { Healthy, Repair, Configure, Failed, Reconnect, Reboot, Bogus } State = Healthy;
  // Repair: repairs needed; Reconnect: restarts needed. -1: never heals.
  int Times = 1;
};

// Reads "repair:2/configure/failed/reconnect:forever/reboot/healthy/bogus" (one entry a
// controller); false with Error for a bad entry.
bool ParseHealthScripts(const std::string &Text, std::vector<HealthScript> &Scripts, std::string &Error);

// The health driver (driver health, a driver binding managing its controllers, a
// component name 2 whose languages are "de-DE" only, and a component name with "eng"),
// one controller per script at PciRoot(0)/Pci(0x10+i,0), a message package list (en-US
// strings 1 and 2, string 3 only in fr-FR) and, for configuration, a package list with
// a form set of the driver-health class on a handle with configuration access: routing
// any configuration to it heals the Configure controllers.
class DriverHealthFixture : public Fixture {
 public:
  // FirstDevice: the PCI device number of the first controller (paths must be unique
  // among several fixtures); the form's handle is at FirstDevice + 8.
  DriverHealthFixture(EFI_SYSTEM_TABLE *SystemTable, const std::vector<HealthScript> &Scripts,
                      UINT8 FirstDevice = 0x10);
  ~DriverHealthFixture() override;

  struct Controller {
    DriverHealthFixture *Owner = nullptr;
    EFI_HANDLE Handle = nullptr;
    std::vector<UINT8> Path;
    HealthScript Script;
    int Repairs = 0;
    int Starts = 0;
    bool Started = false;
    bool Configured = false;
    UINT32 Marker = 0;  // the protocol the driver opens on it
  };
  EFI_DRIVER_HEALTH_STATUS StatusOf(const Controller &C) const;

  EFI_HANDLE DriverHandle = nullptr;
  EFI_DRIVER_HEALTH_PROTOCOL Health{};
  EFI_DRIVER_BINDING_PROTOCOL Binding{};
  EFI_COMPONENT_NAME2_PROTOCOL Name2{};
  EFI_COMPONENT_NAME_PROTOCOL Name{};
  std::vector<std::unique_ptr<Controller>> Controllers;
  // Message strings: 1 "The controller needs attention.", 2 "Run the repair." (en-US),
  // 3 only in fr-FR.
  VOID *MessageHii = nullptr;
  // The driver's own configuration form set (driver-health class).
  EFI_HANDLE FormHandle = nullptr;
  VOID *FormHii = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess{};
  std::vector<UINT8> FormPath;
  unsigned GetHealthCalls = 0;
  unsigned RouteCalls = 0;

 private:
  std::vector<UINT8> MessagePackages_, FormPackages_;
  VOID *Register(std::vector<UINT8> &List, EFI_HANDLE Handle);
};

// The driver health manager's form set of the driver-health class that the fixture
// registers (its title "Fixture Health Settings").
inline constexpr EFI_GUID kHealthFixtureFormSet = {
    0x6C1E7B50, 0x3A24, 0x4F0E, {0x9B, 0x1D, 0x52, 0x7A, 0x10, 0x33, 0x8E, 0x20}};

}  // namespace host_fixtures
