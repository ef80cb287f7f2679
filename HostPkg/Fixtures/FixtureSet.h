// A ready-made machine of device fixtures for the host platform: a bus driver with its
// children and a device driver, loaded images with debug names, graphics output with
// EDID, a PCI root bridge with two functions, a partitioned block device, a network
// device and a firmware volume. Each kind can be chosen on its own.
#pragma once

#include <DeviceFixtures.h>
#include <DriverHealthFixture.h>
#include <NetworkSetupFixture.h>

#include <memory>
#include <string>
#include <vector>

namespace host_fixtures {

// The kinds, in installation order.
inline const std::vector<std::string> &FixtureKinds() {
  static const std::vector<std::string> Kinds = {"driver-model", "fv",    "images", "graphics",
                                                 "pci",          "block", "network"};
  return Kinds;
}

// Kinds chosen only by name ("all" leaves them out): "driver-health", a driver whose
// controllers follow the driver-health script (DriverHealthScript); "network-setup",
// platform-setup form sets on network devices (NetworkSetupFixture; it brings the
// "network" kind's device when that is not chosen).
inline const std::vector<std::string> &NamedOnlyFixtureKinds() {
  static const std::vector<std::string> Kinds = {"driver-health", "network-setup"};
  return Kinds;
}
// The script of the "driver-health" kind ("--driver-health" of zorn-host).
std::string &DriverHealthScript();

// Reads "all" or a comma-separated list of kinds into Kinds (duplicates are dropped);
// false with Error set for an unknown or empty kind.
bool ParseFixtureKinds(const std::string &Text, std::vector<std::string> &Kinds, std::string &Error);

struct FixtureSet {
  std::unique_ptr<DriverModelFixture> DriverModel;
  std::unique_ptr<HiiConfigFixture> HiiConfig;
  std::vector<std::unique_ptr<LoadedImageFixture>> Images;
  std::unique_ptr<UnloadableImageFixture> Unloadable;
  std::unique_ptr<GraphicsFixture> Graphics;
  std::unique_ptr<PciFixture> Pci;
  std::unique_ptr<BlockFixture> Disk;
  std::unique_ptr<BlockFixture> Partition;
  std::unique_ptr<NetworkFixture> Network;
  std::unique_ptr<FirmwareVolumeFixture> Volume;
  std::unique_ptr<DriverHealthFixture> Health;
  std::unique_ptr<NetworkSetupFixture> NetworkSetup;
};

// Installs the chosen kinds through SystemTable's boot services. The set removes what
// it installed when destroyed (before the services go away).
std::unique_ptr<FixtureSet> InstallFixtures(EFI_SYSTEM_TABLE *SystemTable,
                                            const std::vector<std::string> &Kinds);

// The name of the firmware-volume file of the "fv" kind, whose user-interface section
// says "FixtureApp" (the "images" kind has an image loaded from it, on the volume's
// handle when "fv" is chosen too).
inline constexpr EFI_GUID kFixtureAppFile = {
    0x6B5E0F1C, 0x43D2, 0x4A8E, {0x9C, 0x11, 0x2F, 0x7A, 0x35, 0x60, 0xB4, 0x01}};

}  // namespace host_fixtures
