// Settings pages of network devices, as the device manager page groups them: form sets
// of the platform-setup class on a network device's MAC path, on a VLAN child of it, on
// a PCI device whose child controller is a second network device, and on a device
// without a MAC.
#pragma once

#include "DeviceFixtures.h"

namespace host_fixtures {

class NetworkSetupFixture : public Fixture {
 public:
  // Network is the network device the first form sets hang under (its path ends with
  // its MAC node).
  NetworkSetupFixture(EFI_SYSTEM_TABLE *SystemTable, const NetworkFixture &Network);
  ~NetworkSetupFixture() override;

  // The VLAN child of the network device: its path with a VLAN node (id 5) behind the
  // MAC node; it holds the device's network protocol as a child controller.
  EFI_HANDLE VlanChild = nullptr;
  std::vector<UINT8> VlanPath;
  // A PCI function (PciRoot/Pci(0xB,0)) with a network child controller at
  // .../MAC(02:00:00:00:0B:01) that holds the function's PCI I/O as a child controller.
  EFI_HANDLE PciDevice = nullptr, PciNic = nullptr;
  std::vector<UINT8> PciPath, PciNicPath;
  EFI_PCI_IO_PROTOCOL PciIo{};
  EFI_SIMPLE_NETWORK_PROTOCOL NicSnp{};
  // A device without a MAC (PciRoot/Pci(0xC,0)).
  EFI_HANDLE PlainDevice = nullptr;
  std::vector<UINT8> PlainPath;
  EFI_HANDLE Agent = nullptr;  // the driver that opened the protocols

  // The registered package lists, by title: "Network Setup A" and "Network Setup B" on
  // the MAC path, "VLAN Setup" on the VLAN child, "PCI NIC Setup" on the PCI function,
  // "Plain Setup" on the device without a MAC.
  std::vector<std::pair<std::u16string, VOID *>> Lists;

 private:
  std::vector<std::vector<UINT8>> Packages_;
  UINT32 AgentMarker_ = 0;
  VOID Register(const std::u16string &Title, EFI_HANDLE Handle, UINT8 Tag);
};

}  // namespace host_fixtures
