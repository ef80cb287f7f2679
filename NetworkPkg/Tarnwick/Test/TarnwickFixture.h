// The host platform in the test's process with the firmware libraries' tables pointing
// at it, and small doubles the iSCSI routines meet: a network controller (simple
// network mode, media state, path with an optional VLAN node) and a scripted random
// number generator.
#pragma once

#include <HostPlatform/Platform.h>
#include <Library/HostMachineSeam.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/AdapterInformation.h>
#include <Protocol/DevicePath.h>
#include <Protocol/Rng.h>
#include <Protocol/SimpleNetwork.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "IScsiAttempt.h"

namespace tarnwick_test {

// Puts an in-process host platform behind the firmware's global service tables and hangs two fake
// devices on it, a network controller and a random number generator. A test constructs the
// platform first, because the fakes install their protocols through gBS, and destroys the fakes
// before it. Each fake installs pointers to its own members, so it has to stay at one address
// while installed. The protocol callbacks find their object through a static pointer set in the
// constructor, so one instance of each fake is meant to live at a time.
inline host::PlatformConfig VirtualClock() {
  host::PlatformConfig Config;
  Config.VirtualClock = true;
  return Config;
}

struct TarnwickPlatform {
  explicit TarnwickPlatform(const host::PlatformConfig &Config = VirtualClock())
      : P(std::make_unique<host::Platform>(Config)) {
    // Both table libraries have to point at the new platform before IScsiPrivateInit runs, since
    // code under test reaches firmware services through those globals.
    UefiBootServicesTableLibConstructor(P->FirmwareHandle(), P->SystemTable());
    UefiRuntimeServicesTableLibConstructor(P->FirmwareHandle(), P->SystemTable());
    // Debug messages of the code under test reach the platform's log.
    gHostMachineModel = P->MachineModel();
    EXPECT_EQ(IScsiPrivateInit(P->FirmwareHandle()), EFI_SUCCESS);
  }
  ~TarnwickPlatform() {
    // The destructor body runs before P is destroyed, so the iSCSI state is released while the
    // platform behind gBS still exists. The log pointer is cleared here too, because the machine
    // model it refers to goes away with P.
    IScsiPrivateFree();
    gHostMachineModel = nullptr;
  }
  std::unique_ptr<host::Platform> P;
};

// A network controller: simple network protocol and media state on a handle with the
// path PciRoot(0)/Pci(Device,0)/MAC(...)[/Vlan(Id)].
class FakeNic {
 public:
  FakeNic(std::vector<uint8_t> Mac, uint16_t VlanId = 0, uint8_t Device = 3) {
    Mode.HwAddressSize = (UINT32)Mac.size();
    memcpy(Mode.CurrentAddress.Addr, Mac.data(), Mac.size());
    memcpy(Mode.PermanentAddress.Addr, Mac.data(), Mac.size());
    Mode.MediaPresentSupported = TRUE;
    Mode.MediaPresent = TRUE;
    Mode.State = EfiSimpleNetworkInitialized;
    Snp.Mode = &Mode;
    Snp.Revision = 0x10000;
    auto Node = [&](uint8_t Type, uint8_t SubType, std::vector<uint8_t> Body) {
      // The length field counts the four header bytes as well as the body and is stored low byte
      // first. The 33-byte MAC body gives 37, written as 0x25, 0x00.
      uint16_t Length = (uint16_t)(4 + Body.size());
      Path.push_back(Type);
      Path.push_back(SubType);
      Path.push_back((uint8_t)Length);
      Path.push_back((uint8_t)(Length >> 8));
      Path.insert(Path.end(), Body.begin(), Body.end());
    };
    Node(2, 1, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0});  // PciRoot(0)
    Node(1, 1, {0, Device});                           // Pci(Device,0)
    // A MAC node has a fixed body: 32 address bytes, padded with zeros here, then one interface
    // type byte at index 32.
    std::vector<uint8_t> MacBody(33, 0);
    memcpy(MacBody.data(), Mac.data(), Mac.size() < 32 ? Mac.size() : 32);
    MacBody[32] = 1;
    Node(3, 11, MacBody);
    // Zero stands for "no VLAN", so a node for VLAN 0 cannot be requested. Id 0x123 is stored as
    // 0x23, 0x01.
    if (VlanId != 0) Node(3, 20, {(uint8_t)VlanId, (uint8_t)(VlanId >> 8)});
    Node(0x7F, 0xFF, {});
    Aip.GetInformation = GetInformation;
    // Set before the protocols are installed, so that GetInformation already has an object if
    // installation triggers a query.
    Self() = this;
    EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, Path.data(),
                                                     &gEfiSimpleNetworkProtocolGuid, &Snp,
                                                     &gEfiAdapterInformationProtocolGuid, &Aip, nullptr),
              EFI_SUCCESS);
  }
  ~FakeNic() {
    // Uninstalling must name the same interface pointers that were installed, which is why Path
    // may not grow or be replaced after construction.
    gBS->UninstallMultipleProtocolInterfaces(Handle, &gEfiDevicePathProtocolGuid, Path.data(),
                                             &gEfiSimpleNetworkProtocolGuid, &Snp,
                                             &gEfiAdapterInformationProtocolGuid, &Aip, nullptr);
    Self() = nullptr;
  }
  EFI_HANDLE Handle = nullptr;
  // Read afresh at each media query, so a test can change it after construction and the next query
  // sees the new state.
  EFI_STATUS MediaState = EFI_SUCCESS;  // what the adapter reports
  unsigned MediaQueries = 0;

 private:
  static FakeNic *&Self() {
    static FakeNic *Current = nullptr;
    return Current;
  }
  static EFI_STATUS EFIAPI GetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL *, EFI_GUID *Type, VOID **Block,
                                          UINTN *Size) {
    // Other information types are refused before the counter is touched, so MediaQueries counts
    // media state requests alone.
    if (memcmp(Type, &gEfiAdapterInfoMediaStateGuid, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
    EFI_ADAPTER_INFO_MEDIA_STATE *State = nullptr;
    // The block comes from pool because the protocol hands it over to the caller, who frees it.
    gBS->AllocatePool(EfiBootServicesData, sizeof(*State), (VOID **)&State);
    State->MediaState = Self()->MediaState;
    Self()->MediaQueries++;
    *Block = State;
    *Size = sizeof(*State);
    return EFI_SUCCESS;
  }
  EFI_SIMPLE_NETWORK_MODE Mode{};
  EFI_SIMPLE_NETWORK_PROTOCOL Snp{};
  EFI_ADAPTER_INFORMATION_PROTOCOL Aip{};
  std::vector<uint8_t> Path;
};

// A random number generator that hands out scripted bytes, then a counter.
class ScriptedRng {
 public:
  ScriptedRng() {
    Rng.GetInfo = GetInfo;
    Rng.GetRNG = GetRng;
    Self() = this;
    EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiRngProtocolGuid, &Rng, nullptr),
              EFI_SUCCESS);
  }
  ~ScriptedRng() {
    gBS->UninstallMultipleProtocolInterfaces(Handle, &gEfiRngProtocolGuid, &Rng, nullptr);
    Self() = nullptr;
  }
  // Bytes are consumed from the front and are gone once handed out; a test may append more between
  // calls.
  std::deque<uint8_t> Script;
  uint8_t Counter = 0x40;
  unsigned Calls = 0;

 private:
  static ScriptedRng *&Self() {
    static ScriptedRng *Current = nullptr;
    return Current;
  }
  static EFI_STATUS EFIAPI GetInfo(EFI_RNG_PROTOCOL *, UINTN *, EFI_RNG_ALGORITHM *) {
    return EFI_UNSUPPORTED;
  }
  // Ignores the requested algorithm and always succeeds. With Script holding 1, 2 and Counter at
  // 0x40, a request for four bytes yields 1, 2, 0x40, 0x41 and leaves Counter at 0x42. Calls rises
  // by one per request, whatever its length.
  static EFI_STATUS EFIAPI GetRng(EFI_RNG_PROTOCOL *, EFI_RNG_ALGORITHM *, UINTN Length, UINT8 *Value) {
    ScriptedRng &R = *Self();
    R.Calls++;
    for (UINTN Index = 0; Index < Length; Index++) {
      if (!R.Script.empty()) {
        Value[Index] = R.Script.front();
        R.Script.pop_front();
      } else {
        Value[Index] = R.Counter++;
      }
    }
    return EFI_SUCCESS;
  }
  EFI_RNG_PROTOCOL Rng{};
  EFI_HANDLE Handle = nullptr;
};

}  // namespace tarnwick_test
