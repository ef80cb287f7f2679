// The fixture of the IPv4 driver's tests on a TAP link in a namespace of the test's
// own: the platform, the network stand-ins and the driver in this process, the kernel's
// stack and scapy peers on the other side, the link captured.
#pragma once

#include <HostDevices/DevicePathServices.h>
#include <HostDevices/HiiServices.h>
#include <HostPlatform/Platform.h>
#include <Ip4Common.h>
#include <Library/DevicePathLib.h>
#include <Library/DpcLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Network.h>
#include <NetworkNamespace.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../../../HostPkg/Network/Test/EnterNamespace.h"

namespace {

using net_test::NetworkNamespace;

[[maybe_unused]] EFI_IPv4_ADDRESS Ip(uint8_t A, uint8_t B, uint8_t C, uint8_t D) {
  return {{A, B, C, D}};
}

[[maybe_unused]] VOID EFIAPI CountSignal(EFI_EVENT, VOID *Context) {
  (*static_cast<int *>(Context))++;
}

// A test starts with the driver already running on one controller and reaches it through the
// public protocols in Binding and Config2, the driver's own state in Service, and the captured
// frames. Children made by NewChild are recorded and destroyed at the end, so a test that ends one
// by another road must clear the list itself.
class Ip4NetFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    NET_TEST_REQUIRE_NAMESPACES();
    Ns = std::make_unique<NetworkNamespace>();
    ASSERT_TRUE(Ns->Ready());
    // The link below names the TAP, so the thread enters the namespace that holds it before the
    // platform installs the network.
    Inside = std::make_unique<net_test::EnterNamespace>(Ns->Name());
    ASSERT_TRUE(Inside->Entered());
    host::PlatformConfig Config;
    Config.VirtualClock = false;  // ARP retries and the kernel meet in real time
    P = std::make_unique<host::Platform>(Config);
    Bs = P->BootServices();
    host_network::LinkSpec Link;
    Link.Tap = Ns->Tap();
    Capture = Ns->Dir() / "link.pcap";
    if (CaptureFrames) Link.Pcap = Capture.string();
    std::string Error;
    ASSERT_EQ(host_network::InstallNetwork(*P, {Link}, Error), EFI_SUCCESS) << Error;
    // The library constructors are called by hand. gBS and gRT have to be filled first, since
    // DpcLibConstructor looks up the DPC protocol through gBS.
    UefiBootServicesTableLibConstructor(P->FirmwareHandle(), P->SystemTable());
    UefiRuntimeServicesTableLibConstructor(P->FirmwareHandle(), P->SystemTable());
    ASSERT_EQ(DpcLibConstructor(P->FirmwareHandle(), P->SystemTable()), EFI_SUCCESS);
    // Each service publishes its configuration form in the HII database.
    VOID *Present = nullptr;
    if (Bs->LocateProtocol(&gEfiDevicePathUtilitiesProtocolGuid, nullptr, &Present) != EFI_SUCCESS) {
      Paths = std::make_unique<host_devices::DevicePathServices>(Bs);
      EFI_HANDLE Handle = nullptr;
      ASSERT_EQ(Paths->Install(&Handle), EFI_SUCCESS);
    }
    if (Bs->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, &Present) != EFI_SUCCESS) {
      Hii = std::make_unique<host_devices::HiiServices>(Bs);
      EFI_HANDLE Handle = nullptr;
      ASSERT_EQ(Hii->Install(&Handle), EFI_SUCCESS);
    }
    DevicePathLibConstructor(P->FirmwareHandle(), P->SystemTable());
    UefiHiiServicesLibConstructor(P->FirmwareHandle(), P->SystemTable());
    EFI_HANDLE *Handles = nullptr;
    UINTN Count = 0;
    ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                                     &Count, &Handles),
              EFI_SUCCESS);
    ASSERT_EQ(Count, 1u);
    Controller = Handles[0];
    Bs->FreePool(Handles);
    ASSERT_EQ(Ip4DriverInstall(nullptr), EFI_SUCCESS);
    Connect();
  }
  // gtest runs this after a failed SetUp too, hence the null checks. Teardown goes backwards:
  // children, driver, the HII and device path services that use Bs, the platform, and then the
  // namespace it ran in.
  void TearDown() override {
    if (P != nullptr) {
      // The DHCPv4 stand-in (it binds with every connection) leaves before the IPv4
      // service it runs over.
      DisconnectDhcp();
      Destroy();
      if (Service != nullptr) Disconnect();
    }
    Hii.reset();
    Paths.reset();
    P.reset();
    Inside.reset();
  }

  // The null-terminated list puts this driver first in line, and FALSE keeps the connection to
  // this handle alone. All three pointers are looked up anew, because those of an earlier
  // connection end with Disconnect.
  void Connect() {
    EFI_HANDLE Drivers[] = {gIp4DriverBinding.DriverBindingHandle, nullptr};
    ASSERT_EQ(Bs->ConnectController(Controller, Drivers, nullptr, FALSE), EFI_SUCCESS);
    ASSERT_EQ(Bs->HandleProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, (VOID **)&Binding),
              EFI_SUCCESS);
    ASSERT_EQ(Bs->HandleProtocol(Controller, &gEfiIp4Config2ProtocolGuid, (VOID **)&Config2), EFI_SUCCESS);
    Service = IP4_SERVICE_FROM_BINDING(Binding);
  }
  void Reconnect() {
    Destroy();
    ASSERT_EQ(Disconnect(), EFI_SUCCESS);
    Connect();
  }
  // The stand-in alone leaves: it manages the controller through the IPv4 service binding.
  void DisconnectDhcp() {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN Count = 0;
    if (Bs->OpenProtocolInformation(Controller, &gEfiIp4ServiceBindingProtocolGuid, &Entries, &Count) !=
        EFI_SUCCESS)
      return;
    // The agents are copied out so that the pool list can be freed before the disconnects. The
    // BY_DRIVER test passes over openers that merely fetched the protocol or opened it for a
    // child.
    std::vector<EFI_HANDLE> Agents;
    for (UINTN I = 0; I < Count; I++)
      if ((Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0)
        Agents.push_back(Entries[I].AgentHandle);
    Bs->FreePool(Entries);
    for (EFI_HANDLE Agent : Agents) Bs->DisconnectController(Controller, Agent, nullptr);
  }

  // The service stops through its managed-network child, which the driver opened.
  EFI_STATUS Disconnect() {
    // Needs a live Service: MnpChild is read from it for the call, and the pointer is dropped
    // afterwards because the context goes with the stop.
    EFI_STATUS Status =
        Bs->DisconnectController(Service->MnpChild, gIp4DriverBinding.DriverBindingHandle, nullptr);
    Service = nullptr;
    return Status;
  }
  void Destroy() {
    for (EFI_HANDLE Child : Children) Binding->DestroyChild(Binding, Child);
    Children.clear();
  }

  EFI_STATUS SetStatic(EFI_IPv4_ADDRESS Address, EFI_IPv4_ADDRESS Mask) {
    EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual{Address, Mask};
    return Config2->SetData(Config2, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual);
  }

  EFI_IP4_PROTOCOL *NewChild() {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Binding->CreateChild(Binding, &Handle), EFI_SUCCESS);
    Children.push_back(Handle);
    EFI_IP4_PROTOCOL *Ip4 = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(Handle, &gEfiIp4ProtocolGuid, (VOID **)&Ip4), EFI_SUCCESS);
    return Ip4;
  }

  static EFI_IP4_CONFIG_DATA ChildConfig(EFI_IPv4_ADDRESS Station, EFI_IPv4_ADDRESS Mask,
                                         bool UseDefault = false) {
    EFI_IP4_CONFIG_DATA C{};
    C.DefaultProtocol = 17;
    C.UseDefaultAddress = UseDefault;
    C.StationAddress = Station;
    C.SubnetMask = Mask;
    C.TimeToLive = 64;
    C.TransmitTimeout = 10000000;  // ten seconds
    return C;
  }

  // Lets the platform run (timers, TAP frames, deferred calls) until Done or TimeoutMs.
  template <typename F>
  bool RunUntil(F Done, int TimeoutMs) {
    auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    // Done is asked before the clock, so a condition that already holds succeeds even with a zero
    // timeout.
    while (!Done()) {
      if (std::chrono::steady_clock::now() > End) return false;
      Bs->Stall(10000);
    }
    return true;
  }

  // Runs a kernel-side command while the platform keeps running on this thread.
  net_test::Outcome Kernel(const std::vector<std::string> &Args, int RunMs) {
    // The predicate never holds, so the platform runs for all of RunMs even if the command ends
    // sooner. RunMs has to cover the time in which the peer needs answers.
    int Id = Ns->Start(Args);
    RunUntil([] { return false; }, RunMs);
    return Ns->Wait(Id, 5000);
  }

  std::vector<uint8_t> ReadVariable() {
    EFI_GUID Guid = EFI_IP4_CONFIG2_PROTOCOL_GUID;
    UINTN Size = 0;
    // The zero-size call yields the length with EFI_BUFFER_TOO_SMALL. Another status, such as that
    // of a missing variable, gives an empty vector, which tests read as absent.
    EFI_STATUS Status = gRT->GetVariable(Service->MacText, &Guid, nullptr, &Size, nullptr);
    if (Status != EFI_BUFFER_TOO_SMALL) return {};
    std::vector<uint8_t> Bytes(Size);
    EXPECT_EQ(gRT->GetVariable(Service->MacText, &Guid, nullptr, &Size, Bytes.data()), EFI_SUCCESS);
    return Bytes;
  }

  // The captured frames, each from its Ethernet header on.
  std::vector<std::vector<uint8_t>> Frames() {
    std::vector<std::vector<uint8_t>> Out;
    FILE *F = fopen(Capture.c_str(), "rb");
    if (F == nullptr) return Out;
    // A pcap file has a 24-byte header, then before each frame a 16-byte record header with the
    // captured length at offset 8, read here in host byte order. A cut-off tail ends the loop and
    // the frames before it are kept.
    uint8_t Head[24];
    if (fread(Head, 1, 24, F) == 24) {
      uint8_t Record[16];
      while (fread(Record, 1, 16, F) == 16) {
        uint32_t Length;
        memcpy(&Length, Record + 8, 4);
        std::vector<uint8_t> Frame(Length);
        if (Length > 65536 || fread(Frame.data(), 1, Length, F) != Length) break;
        Out.push_back(std::move(Frame));
      }
    }
    fclose(F);
    return Out;
  }
  // Behind the 14-byte Ethernet header the low byte of the ARP opcode is at 14 + 7 = 21 (1 is a
  // request) and the target address at 14 + 24 = 38; 42 bytes hold the whole packet. Requests from
  // either side count.
  int ArpRequestsFor(const uint8_t Target[4]) {
    int Count = 0;
    for (auto &F : Frames())
      if (F.size() >= 42 && F[12] == 0x08 && F[13] == 0x06 && F[21] == 1 && memcmp(&F[38], Target, 4) == 0)
        Count++;
    return Count;
  }
  // The destination is 16 bytes into the IPv4 header, 14 + 16 = 30, and 34 bytes hold both
  // headers. A VLAN-tagged frame has another type at offset 12 and is not counted.
  int Ipv4FramesTo(const uint8_t Dest[4]) {
    int Count = 0;
    for (auto &F : Frames())
      if (F.size() >= 34 && F[12] == 0x08 && F[13] == 0x00 && memcmp(&F[30], Dest, 4) == 0) Count++;
    return Count;
  }

  std::filesystem::path Capture;
  bool CaptureFrames = true;  // off for floods, whose capture would fill the disk
  std::unique_ptr<NetworkNamespace> Ns;
  std::unique_ptr<net_test::EnterNamespace> Inside;
  std::unique_ptr<host::Platform> P;
  std::unique_ptr<host_devices::DevicePathServices> Paths;
  std::unique_ptr<host_devices::HiiServices> Hii;
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_HANDLE Controller = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = nullptr;
  // Null while the driver is not connected; TearDown relies on this to decide whether to
  // disconnect.
  Ip4ServiceContext *Service = nullptr;
  std::vector<EFI_HANDLE> Children;
};

// One datagram of a child, with its token and fragment.
struct Datagram {
  EFI_IP4_COMPLETION_TOKEN Token{};
  EFI_IP4_TRANSMIT_DATA Tx{};
  std::vector<uint8_t> Data;
  // Token points into Tx and Tx into Data, so a Datagram must stay at its address until the send
  // ends; tests that keep many hold them by unique_ptr. There is no destructor to close the event:
  // whoever makes a Datagram closes Token.Event.
  Datagram(EFI_BOOT_SERVICES *Bs, EFI_IPv4_ADDRESS To, size_t Size = 32) : Data(Size, 0x5A) {
    Bs->CreateEvent(0, 0, nullptr, nullptr, &Token.Event);
    Tx.DestinationAddress = To;
    Tx.TotalDataLength = (UINT32)Size;
    Tx.FragmentCount = 1;
    Tx.FragmentTable[0] = {(UINT32)Size, Data.data()};
    Token.Packet.TxData = &Tx;
    Token.Status = EFI_SUCCESS;
  }
};

}  // namespace
