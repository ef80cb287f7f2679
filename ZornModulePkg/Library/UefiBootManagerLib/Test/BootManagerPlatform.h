// The library on the real host platform: its services, the device-path utilities and
// text of every machine, and the boot manager's stand-ins (status codes, variable lock,
// injected variable faults), with the library's globals pointed at them.
#pragma once

#include <BootSupport.h>
#include <HostDevices/MachineDevices.h>
#include <HostPlatform/Platform.h>
#include <Library/DevicePathLib.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bm_test {

using Bytes = std::vector<uint8_t>;

// EFI_GLOBAL_VARIABLE is an initializer and has no address; calls that take a GUID pointer use
// this object.
inline const EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE;

// Keep only one alive at a time: the destructor sets gST, gBS and gRT to null and does not bring
// back the values of an outer instance.
class BootManagerPlatform {
 public:
  explicit BootManagerPlatform(const host_boot::BootSupportOptions &Options = {},
                               const host::PlatformConfig &Config = {})
      : P(Config) {
    Devices.Install(P.BootServices());
    Support = &host_boot::InstallBootSupport(P, Options);
    gST = P.SystemTable();
    gBS = P.BootServices();
    gRT = P.RuntimeServices();
    gImageHandle = P.FirmwareHandle();
    SavedModel = gHostMachineModel;
    gHostMachineModel = P.MachineModel();
    // These library globals cache protocols found earlier. Cleared, they cannot lead to the
    // services of a platform that is already gone.
    mDevicePathLibDevicePathUtilities = nullptr;
    mDevicePathToText = nullptr;
    mReportStatusCodeProtocol = nullptr;
  }
  ~BootManagerPlatform() {
    // The body runs before the members are destroyed, so the globals let go of the platform while
    // it still exists.
    gHostMachineModel = SavedModel;
    mDevicePathLibDevicePathUtilities = nullptr;
    mDevicePathToText = nullptr;
    mReportStatusCodeProtocol = nullptr;
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
  }

  void Put(const std::u16string &Name, const Bytes &Data, uint32_t Attributes = 7) {
    // A fatal failure leaves only this function; the calling test goes on.
    ASSERT_EQ(P.WriteVariable(Name, kGlobal, Attributes, Data), EFI_SUCCESS);
  }
  void PutOrder(const std::u16string &Name, const std::vector<uint16_t> &Numbers) {
    Bytes Data;
    for (uint16_t N : Numbers) {
      // Low byte first: 0x0104 is stored as 04 01.
      Data.push_back((uint8_t)N);
      Data.push_back((uint8_t)(N >> 8));
    }
    if (Data.empty()) {
      // Attributes 0 with no data delete a variable. The status is ignored, since the variable may
      // not exist.
      P.WriteVariable(Name, kGlobal, 0, {});
      return;
    }
    Put(Name, Data);
  }
  bool Has(const std::u16string &Name) const {
    Bytes Data;
    return P.ReadVariable(Name, kGlobal, Data);
  }
  Bytes Get(const std::u16string &Name, uint32_t *Attributes = nullptr) const {
    Bytes Data;
    // A missing variable gives empty bytes; use Has to ask whether it exists.
    P.ReadVariable(Name, kGlobal, Data, Attributes);
    return Data;
  }
  std::vector<uint16_t> Order(const std::u16string &Name = u"BootOrder") const {
    Bytes Data = Get(Name);
    std::vector<uint16_t> Numbers;
    // An odd last byte is dropped.
    for (size_t I = 0; I + 1 < Data.size(); I += 2)
      Numbers.push_back((uint16_t)(Data[I] | (Data[I + 1] << 8)));
    return Numbers;
  }

  // Declared before Devices, so it is built first and destroyed after them.
  host::Platform P;
  host_devices::MachineDevices Devices;
  host_boot::BootSupport *Support = nullptr;

 private:
  HOST_MACHINE_MODEL *SavedModel = nullptr;
};

// A stored load option: attributes, the path length field, a description and the raw
// path bytes, then optional data.
inline Bytes StoredOption(uint32_t Attributes, uint16_t PathLength, const std::u16string &Description,
                          const Bytes &Path, const Bytes &Optional = {}, bool Terminate = true) {
  Bytes B;
  for (int I = 0; I < 4; I++) B.push_back((uint8_t)(Attributes >> (8 * I)));
  // Written as given and not taken from Path, so a test can store a length that disagrees with the
  // bytes.
  B.push_back((uint8_t)PathLength);
  B.push_back((uint8_t)(PathLength >> 8));
  for (char16_t C : Description) {
    B.push_back((uint8_t)C);
    B.push_back((uint8_t)(C >> 8));
  }
  if (Terminate) B.insert(B.end(), {0, 0});
  B.insert(B.end(), Path.begin(), Path.end());
  B.insert(B.end(), Optional.begin(), Optional.end());
  return B;
}

// A vendor-ish media node of 8 bytes, then the end node.
inline const Bytes kShortPath = {0x04, 0x04, 8, 0, u'a', 0, 0, 0, 0x7F, 0xFF, 4, 0};

inline Bytes ValidOption(const std::u16string &Description = u"Disk") {
  // "Disk" gives 4 + 2 + 10 + 12 = 28 bytes.
  return StoredOption(1, (uint16_t)kShortPath.size(), Description, kShortPath);
}

}  // namespace bm_test
