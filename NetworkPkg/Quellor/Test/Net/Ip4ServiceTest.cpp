// The IPv4 driver on a TAP link in a namespace of the test's own: binding, the
// configuration protocol and its variable, children, and the link interface's ARP
// handling, against the kernel's stack.
#include <HostPlatform/Platform.h>
#include <Ip4Common.h>
#include <Library/DpcLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Network.h>
#include <NetworkNamespace.h>
#include <Protocol/VlanConfig.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Ip4NetFixture.h"

namespace {

using net_test::NetworkNamespace;

using Ip4ServiceTest = Ip4NetFixture;

// Start, Supported and Stop are called directly, past the boot services, so each return code is
// the driver's own. Stop is led step by step: it leaves the service alone, then destroys the
// child, then ends the service.
TEST_F(Ip4ServiceTest, BindingRules) {
  EXPECT_EQ(Ip4BindingStart(&gIp4DriverBinding, Controller, nullptr), EFI_ALREADY_STARTED);
  // The largest payload is the link's packet size less a 20-byte IPv4 header: 1500 on plain
  // Ethernet gives 1480.
  EXPECT_EQ(Service->MaxPacketSize, Service->LinkMode.MaxPacketSize - 20);
  // A handle with the managed network's service binding but no ARP is not ours.
  EFI_HANDLE Lone = nullptr;
  // Static because Lone keeps this interface installed after the test body has returned.
  static EFI_SERVICE_BINDING_PROTOCOL Fake{};
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Lone, &gEfiManagedNetworkServiceBindingProtocolGuid, &Fake,
                                                  nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Ip4BindingSupported(&gIp4DriverBinding, Lone, nullptr), EFI_UNSUPPORTED);
  // Stop without naming children while children exist does nothing.
  NewChild();
  // One child exists and none is named, so Stop succeeds without tearing anything down; the lookup
  // after it still finds the service binding.
  EXPECT_EQ(Ip4BindingStop(&gIp4DriverBinding, Service->MnpChild, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Bs->HandleProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, (VOID **)&Binding),
            EFI_SUCCESS);
  // Stop naming the child destroys it; the next Stop frees the service.
  EXPECT_EQ(Ip4BindingStop(&gIp4DriverBinding, Service->MnpChild, 1, Children.data()), EFI_SUCCESS);
  EXPECT_EQ(Service->ChildCount, 0u);
  // Stop has already destroyed the handle, so it must leave the list, or Destroy would hand it to
  // DestroyChild again.
  Children.clear();
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  EXPECT_NE(Bs->HandleProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, (VOID **)&Binding),
            EFI_SUCCESS);
  // After the stop, Binding and Service no longer lead to a live service; connecting again gives
  // TearDown something valid to take down.
  Connect();
}

// Follows one address from the setter outwards: the notify event, the interface information, the
// ARP answer to the kernel, the stored variable, and the service rebuilt from that variable. Each
// part relies on the address set before it.
TEST_F(Ip4ServiceTest, StaticAddressIsAnsweredShownAndStored) {
  // A fresh controller's variable: the policy alone, 20 bytes.
  std::vector<uint8_t> Fresh = ReadVariable();
  ASSERT_EQ(Fresh.size(), 20u);
  // The first two bytes hold the complement of the sum of the rest, so the sum over everything
  // comes to 0xFFFF. The comparison below starts at byte 2 to leave that field out.
  EXPECT_EQ(NetBytesChecksum(Fresh.data(), 20), 0xFFFF);
  // Little-endian fields: 1 record, its data at offset 16, 4 bytes long, type 1 (policy), then the
  // value 0 (static).
  const uint8_t FreshTail[] = {1, 0, 16, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(Fresh.data() + 2, FreshTail, sizeof(FreshTail)), 0);

  int Fired = 0;
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &Fired, &Event), EFI_SUCCESS);
  ASSERT_EQ(Config2->RegisterDataNotify(Config2, Ip4Config2DataTypeManualAddress, Event), EFI_SUCCESS);
  EXPECT_EQ(Config2->RegisterDataNotify(Config2, Ip4Config2DataTypeManualAddress, Event), EFI_ACCESS_DENIED);
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 2), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  EXPECT_EQ(Fired, 1);

  UINTN Size = 0;
  EXPECT_EQ(Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(Size, 128u + 12u);
  std::vector<uint8_t> Buffer(Size);
  ASSERT_EQ(Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Buffer.data()), EFI_SUCCESS);
  auto *Info = reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Buffer.data());
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(Info->Name)), u"eth0");
  EXPECT_EQ(memcmp(&Info->StationAddress, "\xC0\x00\x02\x02", 4), 0);
  ASSERT_EQ(Info->RouteTableSize, 1u);
  EXPECT_EQ(memcmp(&Info->RouteTable[0], "\xC0\x00\x02\x00\xFF\xFF\xFF\x00\x00\x00\x00\x00", 12), 0);

  // The kernel's arping gets an answer for the address.
  net_test::Outcome Arping = Kernel({"arping", "-I", Ns->Tap(), "-c", "2", "-w", "4", "192.0.2.2"}, 4500);
  EXPECT_EQ(Arping.Code, 0) << Arping.Out << Arping.Err;
  EXPECT_TRUE(Arping.Has("02:00:00:00:00:01")) << Arping.Out;

  // Two records now: the policy and the manual address.
  std::vector<uint8_t> Stored = ReadVariable();
  ASSERT_EQ(Stored.size(), 4u + 2 * 12 + 4 + 8);
  EXPECT_EQ(Stored[2], 2);
  EXPECT_EQ(NetBytesChecksum(Stored.data(), (UINT32)Stored.size()), 0xFFFF);

  // Kept across a restart of the service.
  Reconnect();
  ASSERT_NE(Service->PrimaryInterface, nullptr);
  EXPECT_EQ(Service->PrimaryInterface->Ip, 0xC0000202u);
  EXPECT_EQ(Service->State, IP4_SERVICE_CONFIGED);
  Bs->CloseEvent(Event);

  // Figures: the time from Start to a usable stored static address (median of five, real
  // clock) and the pool one service holds.
  std::vector<double> Times;
  uint64_t PerService = 0;
  for (int Run = 0; Run < 5; Run++) {
    // The service is stopped before the first reading, so the difference after Connect is what one
    // service holds. Connect has no waiting loop, so Configured right after it means the stored
    // address was taken up during the start itself.
    ASSERT_EQ(Disconnect(), EFI_SUCCESS);
    uint64_t Before = P->MemoryInUse();
    auto Start = std::chrono::steady_clock::now();
    Connect();
    Times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count());
    PerService = P->MemoryInUse() - Before;
    ASSERT_TRUE(Service->PrimaryInterface->Configured);
  }
  std::sort(Times.begin(), Times.end());
  std::cout << "start to a usable static address: median " << Times[2] << " ms; pool per service "
            << PerService << " bytes\n";
}

// Each refused value is measured against one starting state, a static address with a gateway,
// which gives two routes: the subnet's and the default one. Comparing the variable's bytes shows
// that nothing was stored either.
TEST_F(Ip4ServiceTest, SetterRefusalsChangeNothing) {
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 2), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Gateway = Ip(192, 0, 2, 1);
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeGateway, 4, &Gateway), EFI_SUCCESS);
  std::vector<uint8_t> Before = ReadVariable();
  struct Case {
    const char *What;
    EFI_IP4_CONFIG2_DATA_TYPE Type;
    std::vector<uint8_t> Data;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {"interface info is read-only", Ip4Config2DataTypeInterfaceInfo, std::vector<uint8_t>(128),
       EFI_WRITE_PROTECTED},
      {"policy of 3 bytes", Ip4Config2DataTypePolicy, {0, 0, 0}, EFI_BAD_BUFFER_SIZE},
      {"policy 2", Ip4Config2DataTypePolicy, {2, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"manual address of 7 bytes",
       Ip4Config2DataTypeManualAddress,
       {192, 0, 2, 3, 255, 255, 255},
       EFI_BAD_BUFFER_SIZE},
      {"manual address class D",
       Ip4Config2DataTypeManualAddress,
       {224, 0, 0, 5, 255, 255, 255, 0},
       EFI_INVALID_PARAMETER},
      {"manual address subnet broadcast",
       Ip4Config2DataTypeManualAddress,
       {192, 0, 2, 255, 255, 255, 255, 0},
       EFI_INVALID_PARAMETER},
      {"manual mask not contiguous",
       Ip4Config2DataTypeManualAddress,
       {192, 0, 2, 3, 255, 0, 255, 0},
       EFI_INVALID_PARAMETER},
      {"gateway of 6 bytes", Ip4Config2DataTypeGateway, {192, 0, 2, 1, 0, 0}, EFI_BAD_BUFFER_SIZE},
      {"gateway off the subnet", Ip4Config2DataTypeGateway, {198, 51, 100, 1}, EFI_INVALID_PARAMETER},
      {"gateway twice", Ip4Config2DataTypeGateway, {192, 0, 2, 9, 192, 0, 2, 9}, EFI_INVALID_PARAMETER},
      {"gateway good then off the subnet",
       Ip4Config2DataTypeGateway,
       {192, 0, 2, 9, 10, 0, 0, 1},
       EFI_INVALID_PARAMETER},
      {"DNS with 0.0.0.0", Ip4Config2DataTypeDnsServer, {192, 0, 2, 53, 0, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"DNS of 5 bytes", Ip4Config2DataTypeDnsServer, {192, 0, 2, 53, 1}, EFI_BAD_BUFFER_SIZE},
      {"type 5", (EFI_IP4_CONFIG2_DATA_TYPE)5, {0, 0, 0, 0}, EFI_UNSUPPORTED},
  };
  for (const Case &C : Cases) {
    std::vector<uint8_t> Data = C.Data;
    EXPECT_EQ(Config2->SetData(Config2, C.Type, Data.size(), Data.data()), C.Status) << C.What;
    // A refused value leaves the gateway's route and the stored settings as they were.
    EXPECT_EQ(Service->PrimaryRoutes->RouteCount, 2u) << C.What;
    EXPECT_EQ(ReadVariable(), Before) << C.What;
  }
  // A length without data is an error, whereas length 0 with a null pointer asks for the item to
  // be cleared.
  EXPECT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeGateway, 4, nullptr), EFI_INVALID_PARAMETER);
  UINTN Size = 0;
  EXPECT_EQ(Config2->GetData(Config2, Ip4Config2DataTypeDnsServer, &Size, nullptr), EFI_NOT_FOUND);
  // Under DHCP the static items are write-protected.
  EFI_IP4_CONFIG2_POLICY Dhcp = Ip4Config2PolicyDhcp;
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypePolicy, 4, &Dhcp), EFI_SUCCESS);
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual{Ip(192, 0, 2, 2), Ip(255, 255, 255, 0)};
  EXPECT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeManualAddress, 8, &Manual), EFI_WRITE_PROTECTED);
}

// The arrays are indexed by data type, 1 to 4. Slot 0 stays empty because type 0, the interface
// information, gets no event here, hence the null check at the end.
TEST_F(Ip4ServiceTest, PolicySwitchClearsItemsAndFiresTheirEvents) {
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 2), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Dns = Ip(192, 0, 2, 53);
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeDnsServer, 4, &Dns), EFI_SUCCESS);
  int Fired[5] = {};
  EFI_EVENT Events[5] = {};
  for (UINT32 Type = 1; Type < 5; Type++) {
    ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &Fired[Type], &Events[Type]),
              EFI_SUCCESS);
    ASSERT_EQ(Config2->RegisterDataNotify(Config2, (EFI_IP4_CONFIG2_DATA_TYPE)Type, Events[Type]),
              EFI_SUCCESS);
  }
  // The same static policy again: success and events, no rewrite.
  EFI_IP4_CONFIG2_POLICY Static = Ip4Config2PolicyStatic;
  std::vector<uint8_t> Before = ReadVariable();
  EFI_GUID Guid = EFI_IP4_CONFIG2_PROTOCOL_GUID;
  // Zero size deletes the variable; 3 is non-volatile plus boot-service access. If setting the
  // unchanged policy wrote it again, the read below would find it.
  ASSERT_EQ(gRT->SetVariable(Service->MacText, &Guid, 3, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Config2->SetData(Config2, Ip4Config2DataTypePolicy, 4, &Static), EFI_SUCCESS);
  EXPECT_EQ(Fired[1], 1);
  EXPECT_TRUE(ReadVariable().empty());
  EFI_IP4_CONFIG2_POLICY Dhcp = Ip4Config2PolicyDhcp;
  // Moving to DHCP drops the manual address and the DNS server, and the events of types 2 to 4
  // fire once each, the gateway's too although this test sets no gateway. The policy's own event
  // fires for the second time.
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypePolicy, 4, &Dhcp), EFI_SUCCESS);
  EXPECT_EQ(Fired[1], 2);
  EXPECT_EQ(Fired[2], 1);
  EXPECT_EQ(Fired[3], 1);
  EXPECT_EQ(Fired[4], 1);
  UINTN Size = 8;
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual;
  EXPECT_EQ(Config2->GetData(Config2, Ip4Config2DataTypeManualAddress, &Size, &Manual), EFI_NOT_FOUND);
  EXPECT_EQ(Service->PrimaryInterface->Ip, 0u);
  EXPECT_EQ(ReadVariable().size(), 20u);
  EXPECT_EQ(Config2->UnregisterDataNotify(Config2, Ip4Config2DataTypePolicy, Events[1]), EFI_SUCCESS);
  EXPECT_EQ(Config2->UnregisterDataNotify(Config2, Ip4Config2DataTypePolicy, Events[1]), EFI_NOT_FOUND);
  for (EFI_EVENT E : Events)
    if (E != nullptr) Bs->CloseEvent(E);
}

// Two layers are checked: a bad checksum rejects the variable as a whole and defaults are written
// in its place, while a good checksum with one bad record costs only that record.
TEST_F(Ip4ServiceTest, DamagedVariableIsReplacedByDefaults) {
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 2), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  std::vector<uint8_t> Stored = ReadVariable();
  ASSERT_EQ(Stored.size(), 40u);
  // One flipped bit moves the 16-bit sum by a power of two, so it can no longer come to 0xFFFF.
  Stored[Stored.size() - 3] ^= 0x10;  // one bit of the address
  EFI_GUID Guid = EFI_IP4_CONFIG2_PROTOCOL_GUID;
  ASSERT_EQ(gRT->SetVariable(Service->MacText, &Guid, 3, Stored.size(), Stored.data()), EFI_SUCCESS);
  Reconnect();
  EXPECT_EQ(ReadVariable().size(), 20u);
  EXPECT_EQ(Service->PrimaryInterface->Ip, 0u);

  // Records that point outside the variable are skipped; the rest is taken.
  Ip4Config2Context Scratch = Service->Config2;
  // Layout of the 32 bytes: header at 0, records at 4 and 16, the policy's data at 28.
  uint8_t Bytes[32] = {};
  Bytes[2] = 2;
  // Good names offset 28, 4 bytes, type 1. Wild names offset 0xFFF0 (65520) and 8 bytes of type 2,
  // far beyond the 32 that exist.
  const uint8_t Good[] = {28, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0};
  const uint8_t Wild[] = {0xF0, 0xFF, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0};
  memcpy(Bytes + 4, Good, 12);
  memcpy(Bytes + 16, Wild, 12);
  Bytes[28] = 1;  // DHCP
  // The checksum field is still zero while the sum is taken. Storing the complement makes the
  // whole add up to 0xFFFF, so the parser gets as far as the records.
  UINT16 Sum = (UINT16)~NetBytesChecksum(Bytes, sizeof(Bytes));
  memcpy(Bytes, &Sum, 2);
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  Scratch.DataItem[1].Data = &Policy;
  Scratch.DataItem[2].Data = nullptr;
  Scratch.DataItem[2].DataSize = 0;
  ASSERT_EQ(Ip4Config2VariableParse(&Scratch, Bytes, sizeof(Bytes)), EFI_SUCCESS);
  EXPECT_EQ(Policy, Ip4Config2PolicyDhcp);
  EXPECT_EQ(Scratch.DataItem[2].Data, nullptr);
  // The stored sum is not renewed after this change, so the parser refuses the whole buffer.
  Bytes[9] ^= 1;
  EXPECT_EQ(Ip4Config2VariableParse(&Scratch, Bytes, sizeof(Bytes)), EFI_NOT_FOUND);
}

// One child goes through its states in order: unstarted, started on a default address not known
// yet, reset, and configured with its own address. The same calls give different codes in each
// state, so moving a step changes what later lines must expect.
TEST_F(Ip4ServiceTest, ChildConfigureRules) {
  EFI_IP4_PROTOCOL *Ip4 = NewChild();
  struct Case {
    const char *What;
    EFI_IP4_CONFIG_DATA Config;
    EFI_STATUS Status;
  };
  const Case Refused[] = {
      {"address 0 with a mask", ChildConfig(Ip(0, 0, 0, 0), Ip(255, 255, 255, 0)), EFI_INVALID_PARAMETER},
      {"class D", ChildConfig(Ip(224, 0, 0, 5), Ip(255, 255, 255, 0)), EFI_INVALID_PARAMETER},
      {"mask with a hole", ChildConfig(Ip(192, 0, 2, 7), Ip(255, 0, 255, 0)), EFI_INVALID_PARAMETER},
      {"host part all ones", ChildConfig(Ip(192, 0, 2, 255), Ip(255, 255, 255, 0)), EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Refused) {
    EFI_IP4_CONFIG_DATA Config = C.Config;
    EXPECT_EQ(Ip4->Configure(Ip4, &Config), C.Status) << C.What;
  }
  EFI_IP4_COMPLETION_TOKEN Token{};
  // The token has no event yet, and that is checked before the child's state; once the event
  // exists, the same call reports EFI_NOT_STARTED.
  EXPECT_EQ(Ip4->Receive(Ip4, &Token), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &Token.Event), EFI_SUCCESS);
  EXPECT_EQ(Ip4->Receive(Ip4, &Token), EFI_NOT_STARTED);
  EXPECT_EQ(Ip4->Poll(Ip4), EFI_NOT_STARTED);
  EFI_IPv4_ADDRESS Group = Ip(224, 0, 0, 5);
  EXPECT_EQ(Ip4->Groups(Ip4, TRUE, &Group), EFI_NOT_STARTED);

  // The default address before any is known: EFI_NO_MAPPING, yet configured; the
  // policy became DHCP.
  EFI_IP4_CONFIG_DATA Default = ChildConfig(Ip(0, 0, 0, 0), Ip(0, 0, 0, 0), true);
  EXPECT_EQ(Ip4->Configure(Ip4, &Default), EFI_NO_MAPPING);
  EXPECT_EQ(Service->Config2.Policy, Ip4Config2PolicyDhcp);
  EFI_IP4_MODE_DATA Mode;
  ASSERT_EQ(Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  // IsStarted and IsConfigured part ways while the address is missing. Joining a group then
  // answers EFI_NO_MAPPING, where the unstarted child gave EFI_NOT_STARTED.
  EXPECT_TRUE(Mode.IsStarted);
  EXPECT_FALSE(Mode.IsConfigured);
  EXPECT_EQ(Mode.IcmpTypeCount, 23u);
  EXPECT_EQ(Ip4->Groups(Ip4, TRUE, &Group), EFI_NO_MAPPING);
  // Null resets the child. A started child may not change its address, as Moved shows below, so it
  // is unstarted first and then gets one of its own.
  EXPECT_EQ(Ip4->Configure(Ip4, nullptr), EFI_SUCCESS);

  // Back to static, a child with its own address.
  EFI_IP4_CONFIG2_POLICY Static = Ip4Config2PolicyStatic;
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypePolicy, 4, &Static), EFI_SUCCESS);
  EFI_IP4_CONFIG_DATA Own = ChildConfig(Ip(192, 0, 2, 7), Ip(255, 255, 255, 0));
  ASSERT_EQ(Ip4->Configure(Ip4, &Own), EFI_SUCCESS);
  EFI_IP4_CONFIG_DATA Moved = ChildConfig(Ip(192, 0, 2, 8), Ip(255, 255, 255, 0));
  EXPECT_EQ(Ip4->Configure(Ip4, &Moved), EFI_ALREADY_STARTED);
  // A change of the promiscuous filter alone is accepted and reaches the managed network.
  EFI_IP4_CONFIG_DATA Promiscuous = Own;
  Promiscuous.AcceptPromiscuous = TRUE;
  // Own and Promiscuous differ in a single flag, which a started child may change. Going back to
  // Own must also turn the managed network's filter off again, as no other child made by this test
  // asks for it.
  EXPECT_EQ(Ip4->Configure(Ip4, &Promiscuous), EFI_SUCCESS);
  EXPECT_TRUE(Service->MnpSettings.EnablePromiscuousReceive);
  EXPECT_EQ(Ip4->Configure(Ip4, &Own), EFI_SUCCESS);
  EXPECT_FALSE(Service->MnpSettings.EnablePromiscuousReceive);

  // Groups, Routes and the mode's route list.
  EXPECT_EQ(Ip4->Groups(Ip4, TRUE, &Group), EFI_SUCCESS);
  EXPECT_EQ(Ip4->Groups(Ip4, TRUE, &Group), EFI_ALREADY_STARTED);
  EFI_IPv4_ADDRESS Other = Ip(224, 0, 0, 6), NotGroup = Ip(10, 0, 0, 1);
  EXPECT_EQ(Ip4->Groups(Ip4, FALSE, &Other), EFI_NOT_FOUND);
  EXPECT_EQ(Ip4->Groups(Ip4, TRUE, &NotGroup), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4->Groups(Ip4, FALSE, nullptr), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Net = Ip(10, 1, 0, 0), Mask16 = Ip(255, 255, 0, 0), Hole = Ip(255, 0, 255, 0);
  EFI_IPv4_ADDRESS OnNet = Ip(192, 0, 2, 1), OffNet = Ip(198, 51, 100, 1), Bcast = Ip(192, 0, 2, 255);
  EXPECT_EQ(Ip4->Routes(Ip4, FALSE, &Net, &Hole, &OnNet), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4->Routes(Ip4, FALSE, &Net, &Mask16, &OffNet), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4->Routes(Ip4, FALSE, &Net, &Mask16, &Bcast), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4->Routes(Ip4, FALSE, &Net, &Mask16, &OnNet), EFI_SUCCESS);
  EXPECT_EQ(Ip4->Routes(Ip4, FALSE, &Net, &Mask16, &OnNet), EFI_ACCESS_DENIED);
  ASSERT_EQ(Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Mode.RouteCount, 2u);
  EXPECT_EQ(memcmp(&Mode.RouteTable[0], "\xC0\x00\x02\x00\xFF\xFF\xFF\x00\x00\x00\x00\x00", 12), 0);
  EXPECT_EQ(memcmp(&Mode.RouteTable[1], "\x0A\x01\x00\x00\xFF\xFF\x00\x00\xC0\x00\x02\x01", 12), 0);
  EXPECT_EQ(Ip4->Routes(Ip4, TRUE, &Net, &Mask16, &OnNet), EFI_SUCCESS);
  EXPECT_EQ(Ip4->Routes(Ip4, TRUE, &Net, &Mask16, &OnNet), EFI_NOT_FOUND);

  // Receive and Cancel.
  EXPECT_EQ(Ip4->Receive(Ip4, &Token), EFI_SUCCESS);
  // The token is still queued, so it may not be queued again. Cancel takes it out with
  // EFI_ABORTED, after which naming it finds nothing, while a null token means all of them and
  // succeeds on an empty queue.
  EXPECT_EQ(Ip4->Receive(Ip4, &Token), EFI_ACCESS_DENIED);
  EXPECT_EQ(Ip4->Cancel(Ip4, &Token), EFI_SUCCESS);
  EXPECT_EQ(Token.Status, EFI_ABORTED);
  EXPECT_EQ(Ip4->Cancel(Ip4, &Token), EFI_NOT_FOUND);
  EXPECT_EQ(Ip4->Cancel(Ip4, nullptr), EFI_SUCCESS);
  EFI_STATUS Polled = Ip4->Poll(Ip4);  // the managed network answers: nothing new is EFI_NOT_READY
  EXPECT_TRUE(Polled == EFI_SUCCESS || Polled == EFI_NOT_READY) << Polled;
  Bs->CloseEvent(Token.Event);
}

TEST_F(Ip4ServiceTest, TransmitChecks) {
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 2), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  EFI_IP4_PROTOCOL *Ip4 = NewChild();
  Datagram Early(Bs, Ip(192, 0, 2, 1));
  EXPECT_EQ(Ip4->Transmit(Ip4, &Early.Token), EFI_NOT_STARTED);
  EFI_IP4_CONFIG_DATA Config = ChildConfig({}, {}, true);
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);

  static uint8_t Big[65536];
  struct Case {
    const char *What;
    UINT32 Total;
    UINT32 FragmentLength;
    UINT32 OptionsLength;
    EFI_STATUS Status;
  };
  // An IPv4 packet ends at 65,535 bytes, so with a 20-byte header the payload ends at 65,515:
  // 65,516 is one too many, and 65,512 + 4 + 20 = 65,536 is as well. A header of at most 60 bytes
  // leaves 40 for options, so 44 is refused.
  const Case Cases[] = {
      {"no data", 0, 0, 0, EFI_INVALID_PARAMETER},
      {"fragments short of the total", 100, 99, 0, EFI_INVALID_PARAMETER},
      {"65,536 bytes", 65536, 65536, 0, EFI_BAD_BUFFER_SIZE},
      {"65,516 bytes", 65516, 65516, 0, EFI_BAD_BUFFER_SIZE},
      {"65,512 bytes and 4 option bytes", 65512, 65512, 4, EFI_BAD_BUFFER_SIZE},
      {"44 option bytes", 10, 10, 44, EFI_INVALID_PARAMETER},
  };
  uint8_t Options[44] = {1, 1, 1, 1};
  for (const Case &C : Cases) {
    Datagram D(Bs, Ip(192, 0, 2, 1), 0);
    D.Tx.TotalDataLength = C.Total;
    D.Tx.FragmentTable[0] = {C.FragmentLength, Big};
    D.Tx.OptionsLength = C.OptionsLength;
    D.Tx.OptionsBuffer = Options;
    EXPECT_EQ(Ip4->Transmit(Ip4, &D.Token), C.Status) << C.What;
    Bs->CloseEvent(D.Token.Event);
  }
  // Do-not-fragment with more than the link carries.
  Datagram Df(Bs, Ip(192, 0, 2, 1), 1481);
  // The payload is one byte over the 1480 that fit in a packet, and the TRUE at the end forbids
  // splitting it.
  EFI_IP4_OVERRIDE_DATA Override{Ip(192, 0, 2, 2), {}, 17, 0, 64, TRUE};
  Df.Tx.OverrideData = &Override;
  EXPECT_EQ(Ip4->Transmit(Ip4, &Df.Token), EFI_BAD_BUFFER_SIZE);
  // The datagram is still too long, so EFI_INVALID_PARAMETER shows that the source address is
  // checked before the size.
  Override.SourceAddress = Ip(192, 0, 2, 255);
  EXPECT_EQ(Ip4->Transmit(Ip4, &Df.Token), EFI_INVALID_PARAMETER);

  // A datagram to the kernel leaves and completes; the same token twice is refused.
  Datagram Good(Bs, Ip(192, 0, 2, 1));
  ASSERT_EQ(Ip4->Transmit(Ip4, &Good.Token), EFI_SUCCESS);
  EXPECT_EQ(Ip4->Transmit(Ip4, &Good.Token), EFI_ACCESS_DENIED);
  ASSERT_TRUE(RunUntil([&] { return Good.Token.Status != EFI_NOT_READY; }, 5000));
  EXPECT_EQ(Good.Token.Status, EFI_SUCCESS);
  const uint8_t Kernel[4] = {192, 0, 2, 1};
  EXPECT_EQ(Ipv4FramesTo(Kernel), 1);
  for (Datagram *D : {&Early, &Df, &Good}) Bs->CloseEvent(D->Token.Event);
}

// With RawData the caller's first fragment begins with the IPv4 header, so the driver takes the
// header length from that buffer and has to compare it with what the fragment holds.
TEST_F(Ip4ServiceTest, RawHeaderMustLieInTheFirstFragment) {
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 2), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  EFI_IP4_PROTOCOL *Ip4 = NewChild();
  EFI_IP4_CONFIG_DATA Config = ChildConfig({}, {}, true);
  Config.RawData = TRUE;
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  // Header length 6 words, but only 20 bytes in the first fragment.
  uint8_t Head[20] = {0x46, 0, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0, 192, 0, 2, 2, 192, 0, 2, 1};
  uint8_t Body[16] = {};
  EFI_IP4_COMPLETION_TOKEN Token{};
  Bs->CreateEvent(0, 0, nullptr, nullptr, &Token.Event);
  // EFI_IP4_TRANSMIT_DATA ends in a fragment table declared with one entry; Second lies right
  // behind it and serves as entry 1.
  struct {
    EFI_IP4_TRANSMIT_DATA Tx;
    EFI_IP4_FRAGMENT_DATA Second;
  } Two{};
  Two.Tx.TotalDataLength = sizeof(Head) + sizeof(Body);
  Two.Tx.FragmentCount = 2;
  Two.Tx.FragmentTable[0] = {sizeof(Head), Head};
  Two.Second = {sizeof(Body), Body};
  Token.Packet.TxData = &Two.Tx;
  // 0x46 means version 4 and 6 words, 6 * 4 = 24 bytes, four more than the first fragment has.
  EXPECT_EQ(Ip4->Transmit(Ip4, &Token), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Two.Tx.FragmentTable[0].FragmentBuffer, Head);
  // Without do-not-fragment it is refused too; a whole header goes out.
  Head[0] = 0x45;
  // Byte 6 carries the flags: 0x40 is do-not-fragment, 0 clears it.
  Head[6] = 0;
  EXPECT_EQ(Ip4->Transmit(Ip4, &Token), EFI_INVALID_PARAMETER);
  Head[6] = 0x40;
  ASSERT_EQ(Ip4->Transmit(Ip4, &Token), EFI_SUCCESS);
  ASSERT_TRUE(RunUntil([&] { return Token.Status != EFI_NOT_READY; }, 5000));
  EXPECT_EQ(Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Two.Tx.FragmentTable[0].FragmentLength, sizeof(Head));
  Bs->CloseEvent(Token.Event);
}

// The datagrams go to one address that no one holds, and once the limit for that hop is reached
// the remaining four are refused. The accepted ones are therefore the first IP4_ARP_WAIT_PER_HOP
// entries of Sent, which is why the loops below look at those alone.
TEST_F(Ip4ServiceTest, UnresolvedHopsShareOneRequestAndAreBounded) {
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 2), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  EFI_IP4_PROTOCOL *Ip4 = NewChild();
  EFI_IP4_CONFIG_DATA Config = ChildConfig({}, {}, true);
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  // Four datagrams more than may wait for a hop no one answers: those four fail at once.
  std::vector<std::unique_ptr<Datagram>> Sent;
  int Refused = 0;
  for (int Index = 0; Index < IP4_ARP_WAIT_PER_HOP + 4; Index++) {
    Sent.push_back(std::make_unique<Datagram>(Bs, Ip(192, 0, 2, 77)));
    EFI_STATUS Status = Ip4->Transmit(Ip4, &Sent.back()->Token);
    if (Status == EFI_NO_MAPPING)
      Refused++;
    else
      EXPECT_EQ(Status, EFI_SUCCESS);
  }
  EXPECT_EQ(Refused, 4);
  ASSERT_TRUE(RunUntil(
      [&] {
        for (int Index = 0; Index < IP4_ARP_WAIT_PER_HOP; Index++)
          if (Sent[Index]->Token.Status == EFI_NOT_READY) return false;
        return true;
      },
      8000));
  for (int Index = 0; Index < IP4_ARP_WAIT_PER_HOP; Index++)
    EXPECT_EQ(Sent[Index]->Token.Status, EFI_NO_MAPPING);
  // One resolution for all of them: the ARP service's three tries, not three per frame.
  const uint8_t Silent[4] = {192, 0, 2, 77};
  EXPECT_EQ(ArpRequestsFor(Silent), 3);
  // The counter has to fall back to zero, or later sends would meet a limit used up by finished
  // ones.
  EXPECT_EQ(Service->PrimaryInterface->ArpWaitingFrames, 0u);
  for (auto &D : Sent) Bs->CloseEvent(D->Token.Event);
}

TEST_F(Ip4ServiceTest, HostRouteRetriesThroughTheGateway) {
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 2), Ip(255, 255, 255, 255)), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Gateway = Ip(192, 0, 2, 1);
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeGateway, 4, &Gateway), EFI_SUCCESS);
  EFI_IP4_PROTOCOL *Ip4 = NewChild();
  EFI_IP4_CONFIG_DATA Config = ChildConfig({}, {}, true);
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  // Off the link: tried directly first, then through the default route's gateway.
  Datagram Far(Bs, Ip(198, 51, 100, 9));
  ASSERT_EQ(Ip4->Transmit(Ip4, &Far.Token), EFI_SUCCESS);
  ASSERT_TRUE(RunUntil([&] { return Far.Token.Status != EFI_NOT_READY; }, 10000));
  EXPECT_EQ(Far.Token.Status, EFI_SUCCESS);
  const uint8_t Dest[4] = {198, 51, 100, 9};
  EXPECT_EQ(ArpRequestsFor(Dest), 3);
  EXPECT_EQ(Ipv4FramesTo(Dest), 1);
  // The gateway itself unanswered ends as EFI_NO_MAPPING (it is the route's own hop).
  Bs->CloseEvent(Far.Token.Event);
}
}  // namespace

namespace {

TEST_F(Ip4ServiceTest, StoppedArpChildRebuildsTheDefaultInterface) {
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 2), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  // Old is read only up to the disconnect, which replaces the interface it points to.
  Ip4LinkInterface *Old = Service->PrimaryInterface;
  ASSERT_NE(Old->ArpChild, nullptr);
  // The ARP child going stops this driver on it: a fresh default interface without an
  // address takes over and receives.
  ASSERT_EQ(Bs->DisconnectController(Old->ArpChild, gIp4DriverBinding.DriverBindingHandle, nullptr),
            EFI_SUCCESS);
  ASSERT_NE(Service->PrimaryInterface, nullptr);
  EXPECT_EQ(Service->PrimaryInterface->Ip, 0u);
  EXPECT_NE(Service->PrimaryInterface->ReceiveRequest, nullptr);
  EXPECT_EQ(Service->State, IP4_SERVICE_UNSTARTED);
  // A new address setting brings ARP back.
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 3), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  EXPECT_NE(Service->PrimaryInterface->ArpChild, nullptr);
}

TEST_F(Ip4ServiceTest, FailedRebuildLeavesUsersWorkingUntilTheNextSetting) {
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 2), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  EFI_IP4_PROTOCOL *Ip4 = NewChild();
  EFI_IP4_CONFIG_DATA Config = ChildConfig({}, {}, true);
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  // 0 makes allocations fail from here on and -1 lifts that. The clearing call gives up the old
  // default interface and then cannot build a new one, so both default pointers end up null.
  P->FailAllocationsAfter(0);
  EXPECT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeManualAddress, 0, nullptr), EFI_OUT_OF_RESOURCES);
  P->FailAllocationsAfter(-1);
  EXPECT_EQ(Service->PrimaryInterface, nullptr);
  EXPECT_EQ(Service->PrimaryRoutes, nullptr);
  // Without a default interface: the interface information shows no address and the
  // child bound before keeps its own reference.
  std::vector<uint8_t> Buffer(256);
  UINTN Size = Buffer.size();
  ASSERT_EQ(Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Buffer.data()), EFI_SUCCESS);
  auto *Info = reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Buffer.data());
  EXPECT_EQ(Info->RouteTableSize, 0u);
  EXPECT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  EFI_IP4_MODE_DATA Mode;
  EXPECT_EQ(Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  // The next address setting rebuilds them, and a new child binds to the new interface.
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 2), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  ASSERT_NE(Service->PrimaryInterface, nullptr);
  EXPECT_NE(Service->PrimaryInterface->ReceiveRequest, nullptr);
  EFI_IP4_PROTOCOL *Later = NewChild();
  EXPECT_EQ(Later->Configure(Later, &Config), EFI_SUCCESS);
}

}  // namespace

namespace {

// Sends to hops that never answer keep pool bounded: at most 256 frames wait for ARP
// on an interface, the rest fail at once, and all of it is returned when they end.
TEST_F(Ip4ServiceTest, SendsToUnresolvableHopsKeepPoolBounded) {
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 2), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  uint64_t BeforeChild = P->MemoryInUse();
  EFI_IP4_PROTOCOL *Ip4 = NewChild();
  EFI_IP4_CONFIG_DATA Config = ChildConfig({}, {}, true);
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  uint64_t PerChild = P->MemoryInUse() - BeforeChild;
  std::cout << "pool per configured child: " << PerChild << " bytes\n";
  EXPECT_LT(PerChild, 16384u);

  uint64_t Base = P->MemoryInUse();
  uint64_t Peak = Base;
  int Waiting = 0, Refused = 0;
  std::vector<std::unique_ptr<Datagram>> Sent;
  for (int Index = 0; Index < 10000; Index++) {
    auto D = std::make_unique<Datagram>(Bs, Ip(192, 0, 2, (uint8_t)(100 + Index % 100)));
    EFI_STATUS Status = Ip4->Transmit(Ip4, &D->Token);
    if (Status == EFI_SUCCESS) {
      // An accepted token is in the driver's use until it completes, so its Datagram is kept; a
      // refused one can be closed and dropped at once.
      Waiting++;
      Sent.push_back(std::move(D));
    } else {
      EXPECT_EQ(Status, EFI_NO_MAPPING);
      Refused++;
      Bs->CloseEvent(D->Token.Event);
    }
    Peak = std::max(Peak, P->MemoryInUse());
  }
  // The smaller of two limits decides: 100 hops times the limit per hop, or the total for the
  // interface.
  EXPECT_EQ(Waiting, 100 * IP4_ARP_WAIT_PER_HOP > IP4_ARP_WAIT_TOTAL ? IP4_ARP_WAIT_TOTAL
                                                                     : 100 * IP4_ARP_WAIT_PER_HOP);
  std::cout << "10,000 sends: " << Waiting << " waiting, " << Refused << " refused, peak pool "
            << (Peak - Base) << " bytes above the start\n";
  EXPECT_LT(Peak - Base, 1u << 20);
  ASSERT_TRUE(RunUntil(
      [&] {
        for (auto &D : Sent)
          if (D->Token.Status == EFI_NOT_READY) return false;
        return true;
      },
      10000));
  for (auto &D : Sent) {
    EXPECT_EQ(D->Token.Status, EFI_NO_MAPPING);
    Bs->CloseEvent(D->Token.Event);
  }
  // What stays is the route cache of the 100 destinations.
  EXPECT_LT(P->MemoryInUse() - Base, 32768u);
}

}  // namespace

namespace {

TEST_F(Ip4ServiceTest, NamesOfTheDriverAndItsChildren) {
  CHAR16 *Name = nullptr;
  ASSERT_EQ(gIp4ComponentName.GetDriverName(&gIp4ComponentName, (CHAR8 *)"eng", &Name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string((char16_t *)Name), u"IP4 Network Service Driver");
  EXPECT_EQ(gIp4ComponentName2.GetDriverName(&gIp4ComponentName2, (CHAR8 *)"fr", &Name), EFI_UNSUPPORTED);
  // Without a child handle the question is about the controller itself, which this driver does not
  // name.
  EXPECT_EQ(
      gIp4ComponentName2.GetControllerName(&gIp4ComponentName2, Controller, nullptr, (CHAR8 *)"en", &Name),
      EFI_UNSUPPORTED);
  NewChild();
  EFI_HANDLE Child = Children.back();
  ASSERT_EQ(
      gIp4ComponentName2.GetControllerName(&gIp4ComponentName2, Controller, Child, (CHAR8 *)"en", &Name),
      EFI_SUCCESS);
  EXPECT_EQ(std::u16string((char16_t *)Name), u"IPv4 (Not started)");
  // A handle that is not our child is not named.
  EXPECT_EQ(
      gIp4ComponentName2.GetControllerName(&gIp4ComponentName2, Controller, Controller, (CHAR8 *)"en", &Name),
      EFI_UNSUPPORTED);
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 2), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Child, &gEfiIp4ProtocolGuid, (VOID **)&Ip4), EFI_SUCCESS);
  EFI_IP4_CONFIG_DATA Config = ChildConfig({}, {}, true);
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  // The name follows the child's state at the time of the call: the same handle now shows its
  // address.
  ASSERT_EQ(gIp4ComponentName.GetControllerName(&gIp4ComponentName, Controller, Child, (CHAR8 *)"eng", &Name),
            EFI_SUCCESS);
  EXPECT_EQ(std::u16string((char16_t *)Name), u"IPv4 (SrcIP=192.0.2.2)");
}

}  // namespace

namespace {

// A and B wait for the same hop, C for another, so cancelling A must take out one frame and leave
// B waiting at that hop.
TEST_F(Ip4ServiceTest, CancelAndDestroyEndWaitingFrames) {
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 2), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  EFI_IP4_PROTOCOL *Ip4 = NewChild();
  EFI_IP4_CONFIG_DATA Config = ChildConfig({}, {}, true);
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  Datagram A(Bs, Ip(192, 0, 2, 77)), B(Bs, Ip(192, 0, 2, 77)), C(Bs, Ip(192, 0, 2, 78));
  for (Datagram *D : {&A, &B, &C}) ASSERT_EQ(Ip4->Transmit(Ip4, &D->Token), EFI_SUCCESS);
  EXPECT_EQ(Ip4->Cancel(Ip4, &A.Token), EFI_SUCCESS);
  EXPECT_EQ(A.Token.Status, EFI_ABORTED);
  EXPECT_EQ(B.Token.Status, EFI_NOT_READY);
  // Destroying the child ends the rest; nothing is left waiting on the interface.
  Destroy();
  // The tokens complete inside Destroy, without the platform running on, so the three datagrams
  // have to outlive that call.
  EXPECT_EQ(B.Token.Status, EFI_ABORTED);
  EXPECT_EQ(C.Token.Status, EFI_ABORTED);
  EXPECT_EQ(Service->PrimaryInterface->ArpWaitingFrames, 0u);
  EXPECT_TRUE(IsListEmpty(&Service->PrimaryInterface->ArpQues));
  for (Datagram *D : {&A, &B, &C}) Bs->CloseEvent(D->Token.Event);
}

}  // namespace

namespace {

// Frames shorter than the head block the receive path copies are taken whole, and the
// receive is armed again after each.
TEST_F(Ip4ServiceTest, ShortFramesAreReceivedAndReleased) {
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 2), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  uint64_t Before = P->LivePoolAllocations();
  // Each frame is 14 bytes of Ethernet header plus size bytes: 15, 34, 42 and 59 in all. The first
  // byte 0x45 announces a 20-byte IPv4 header, which the 1-byte payload does not hold; in the
  // others the total length field is zero.
  std::string Script =
      "from scapy.all import Ether, sendp\n"
      "import sys\n"
      "for size in (1, 20, 28, 45):\n"
      "    sendp(Ether(dst='02:00:00:00:00:01', type=0x0800) / (b'\\x45' + b'\\x00' * (size - 1)),"
      " iface=sys.argv[1], verbose=False)\n"
      "print('sent', flush=True)\n";
  int Id = Ns->Start({net_test::kPython, "-c", Script, Ns->Tap()});
  // The platform runs the full 3 seconds on this thread, so the frames are taken in before the
  // peer's result is collected.
  RunUntil([] { return false; }, 3000);
  net_test::Outcome Peer = Ns->Wait(Id, 10000);
  ASSERT_TRUE(Peer.Has("sent")) << Peer.Err;
  int Short = 0;
  for (auto &F : Frames())
    if (F.size() < 60 && F[12] == 0x08 && F[13] == 0x00) Short++;
  EXPECT_EQ(Short, 4);
  ASSERT_NE(Service->PrimaryInterface->ReceiveRequest, nullptr);
  // An equal count means that the buffers taken for the four frames were given back, with the
  // receive request pending as before.
  EXPECT_EQ(P->LivePoolAllocations(), Before);
}

}  // namespace

namespace {

// On a VLAN the tag's four bytes come off the payload too.
TEST_F(Ip4ServiceTest, VlanControllerCarriesFourBytesLess) {
  // Taken before the move, for the comparison at the end: 1480 on the plain link leaves 1476 on
  // the VLAN.
  UINT32 Plain = Service->MaxPacketSize;
  EFI_VLAN_CONFIG_PROTOCOL *Vlan = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Controller, &gEfiVlanConfigProtocolGuid, (VOID **)&Vlan), EFI_SUCCESS);
  // The managed network moves to a VLAN child: this driver's service there goes with it.
  Destroy();
  ASSERT_EQ(Vlan->Set(Vlan, 5, 0), EFI_SUCCESS);
  // The old service ended with the move, so the pointer is dropped without Disconnect, which would
  // read from it.
  Service = nullptr;
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr, &Count,
                                   &Handles),
            EFI_SUCCESS);
  // One handle again: the binding has left the plain controller for the VLAN child, as the
  // comparison of the two handles confirms.
  ASSERT_EQ(Count, 1u);
  EFI_HANDLE VlanHandle = Handles[0];
  Bs->FreePool(Handles);
  ASSERT_NE(VlanHandle, Controller);
  // Connect and TearDown both work on Controller, so it has to follow the service to the VLAN
  // handle.
  Controller = VlanHandle;
  Connect();
  EXPECT_EQ(Service->MaxPacketSize, Plain - 4);
  EXPECT_EQ(Service->MaxPacketSize, Service->LinkMode.MaxPacketSize - 24);
}

}  // namespace
