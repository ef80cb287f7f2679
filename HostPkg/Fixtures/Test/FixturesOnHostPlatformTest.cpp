// The fixture machine installed through zorn-host's "--fixtures" extension on the real
// host platform, as the handle-parsing library sees it: the relation analysis of the
// driver model and the protocol dumps of a partition and a PCI function.
#include <FixtureSet.h>
#include <FixturesExtension.h>
#include <HostDevices/MachineDevices.h>
#include <HostPlatform/Platform.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HandleParsingLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

std::string Narrow(const CHAR16 *Text) {
  std::string Out;
  for (; Text != nullptr && *Text != 0; Text++) Out += static_cast<char>(*Text);
  return Out;
}

std::string TakeText(CHAR16 *Text) {
  std::string Out = Text == nullptr ? "<null>" : Narrow(Text);
  if (Text != nullptr) PoolFree(Text);
  return Out;
}

class FixturesOnHostPlatform : public ::testing::Test {
 protected:
  FixturesOnHostPlatform() {
    gST = Platform.SystemTable();
    gBS = Platform.BootServices();
    gRT = Platform.RuntimeServices();
    gImageHandle = Platform.FirmwareHandle();
    // The services every zorn-host machine carries (HII, device-path text, collation),
    // found the way an image's library constructor finds them.
    EXPECT_EQ(Services.Install(gBS), EFI_SUCCESS) << Services.Error;
    UefiHiiServicesLibConstructor(gImageHandle, gST);
  }
  ~FixturesOnHostPlatform() override {
    HandleParsingShutdown();
    host_fixtures::ClearFixtureChoice();
  }

  // Applies "--fixtures Kinds" and runs the extension's set-up, as zorn-host does.
  void StartWith(const std::string &Kinds) {
    host::Extension Fixtures = host_fixtures::FixturesExtension();
    std::string Error;
    ASSERT_TRUE(Fixtures.Options.at(0).Handle(Kinds, Error)) << Error;
    ASSERT_EQ(Fixtures.Setup(Platform), EFI_SUCCESS);
  }

  // The first handle carrying Protocol whose interface passes Match.
  EFI_HANDLE Find(EFI_GUID *Protocol, const std::function<bool(VOID *)> &Match = nullptr) {
    EFI_HANDLE *Handles = HandlesWithProtocol(Protocol);
    EFI_HANDLE Found = nullptr;
    for (UINTN I = 0; Handles != nullptr && Handles[I] != nullptr && Found == nullptr; I++) {
      VOID *Interface = nullptr;
      gBS->HandleProtocol(Handles[I], Protocol, &Interface);
      if (!Match || Match(Interface)) Found = Handles[I];
    }
    if (Handles != nullptr) PoolFree(Handles);
    return Found;
  }

  host::Platform Platform;
  host_devices::MachineDevices Services;
};

std::string RelationText(UINTN Type) {
  static const std::pair<UINTN, const char *> Bits[] = {{RelationImage, "Image"},
                                                        {RelationDriverBinding, "DriverBinding"},
                                                        {RelationDeviceDriver, "DeviceDriver"},
                                                        {RelationBusDriver, "BusDriver"},
                                                        {RelationDriverConfiguration, "DriverConfiguration"},
                                                        {RelationDriverDiagnostics, "DriverDiagnostics"},
                                                        {RelationComponentName, "ComponentName"},
                                                        {RelationDevice, "Device"},
                                                        {RelationParent, "Parent"},
                                                        {RelationController, "Controller"},
                                                        {RelationChild, "Child"}};
  std::string Text;
  for (const auto &[Bit, Name] : Bits) {
    if (Type & Bit) Text += std::string(Text.empty() ? "" : " ") + Name;
  }
  return Text;
}

// The relation words of every related handle, one line each, with the driver names.
std::string RelationLines(EFI_HANDLE Driver, EFI_HANDLE Controller) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  UINTN *Types = nullptr;
  if (ComputeHandleRelations(Driver, Controller, &Count, &Handles, &Types) != EFI_SUCCESS) return "<failed>";
  std::string Text;
  for (UINTN I = 0; I < Count; I++) {
    if (Types[I] == 0) continue;
    CHAR16 *Name = DriverNameOfHandle(Handles[I], "en-US");
    EXPECT_NE(IndexOfHandle(Handles[I]), 0u);  // every related handle is numbered
    Text += RelationText(Types[I]);
    if (Name != nullptr) Text += " (" + Narrow(Name) + ")";
    Text += "\n";
  }
  PoolFree(Handles);
  PoolFree(Types);
  return Text;
}

TEST_F(FixturesOnHostPlatform, RelationsOfTheDriverModelAroundTheBusController) {
  StartWith("driver-model");
  EFI_HANDLE BusDriver = Find(&gEfiDriverConfigurationProtocolGuid);  // only the bus driver has the older one
  ASSERT_NE(BusDriver, nullptr);
  // The bus driver manages the top controller and the child that is a bus itself.
  UINTN Count = 0;
  EFI_HANDLE *Controllers = nullptr;
  ASSERT_EQ(CollectRelatedHandles(BusDriver, nullptr, RelationController, &Count, &Controllers), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EFI_HANDLE Controller = Controllers[0];
  PoolFree(Controllers);

  const std::string Drivers =
      "Device\n"  // the console, which carries a device path
      "Image DriverBinding DeviceDriver BusDriver DriverConfiguration DriverDiagnostics ComponentName "
      "(Fixture Bus "
      "Driver)\n"
      "Image DriverBinding DriverConfiguration DriverDiagnostics ComponentName (Fixture Device Driver)\n"
      "Image DriverBinding ComponentName (Fixture Broken Driver)\n";
  EXPECT_EQ(RelationLines(nullptr, Controller), Drivers +
                                                    "Device Controller\n"
                                                    "Device\n"  // the refused controller
                                                    "Device Child\n"
                                                    "Device Child\n"
                                                    "Device\n"    // the grandchild
                                                    "Device\n");  // the device configured through HII
}

// The graph changes through the platform's ConnectController and DisconnectController:
// the children go with their controller and come back as new handles.
TEST_F(FixturesOnHostPlatform, ConnectAndDisconnectChangeTheGraph) {
  StartWith("driver-model");
  EFI_HANDLE BusDriver = Find(&gEfiDriverConfigurationProtocolGuid);
  ASSERT_NE(BusDriver, nullptr);
  UINTN Count = 0;
  EFI_HANDLE *Controllers = nullptr;
  ASSERT_EQ(CollectRelatedHandles(BusDriver, nullptr, RelationController, &Count, &Controllers), EFI_SUCCESS);
  EFI_HANDLE Controller = Controllers[0];
  PoolFree(Controllers);
  auto ChildCount = [&](EFI_HANDLE Of) {
    UINTN N = 0;
    CollectChildControllers(Of, &N, nullptr);
    return N;
  };
  EXPECT_EQ(ChildCount(Controller), 2u);

  ASSERT_EQ(gBS->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ChildCount(Controller), 0u);
  Count = 0;
  CollectRelatedHandles(BusDriver, nullptr, RelationController, &Count, nullptr);
  EXPECT_EQ(Count, 0u);  // the second bus level went with its parent

  ASSERT_EQ(gBS->ConnectController(Controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(ChildCount(Controller), 2u);
  EXPECT_EQ(CollectRelatedHandles(BusDriver, nullptr, RelationController, &Count, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Count, 2u);

  // The broken driver supports its controller but fails to start on it.
  EFI_HANDLE Broken = Find(&gEfiDevicePathProtocolGuid, [](VOID *Path) {
    auto *Bytes = static_cast<UINT8 *>(Path);
    return Bytes[0] == ACPI_DEVICE_PATH && Bytes[12] == HARDWARE_DEVICE_PATH && Bytes[17] == 6;
  });
  ASSERT_NE(Broken, nullptr);
  EXPECT_EQ(gBS->ConnectController(Broken, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
}

TEST_F(FixturesOnHostPlatform, DumpsOfAPartitionAndAPciFunction) {
  StartWith("all");
  EFI_HANDLE Partition = Find(&gEfiPartitionInfoProtocolGuid);
  ASSERT_NE(Partition, nullptr);
  // The protocols of the handle by name, each followed by its verbose dump.
  EFI_GUID **Protocols = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(gBS->ProtocolsPerHandle(Partition, &Protocols, &Count), EFI_SUCCESS);
  std::string Text;
  for (UINTN I = 0; I < Count; I++) {
    Text += TakeText(GuidNameText(Protocols[I], nullptr));
    CHAR16 *Dump = ProtocolInfoText(Partition, Protocols[I], TRUE);
    if (Dump != nullptr) Text += "\n" + TakeText(Dump);
    Text += "\n";
  }
  PoolFree(Protocols);
  EXPECT_EQ(Text,
            "DevicePath\n"
            "  PciRoot(0x0)/Pci(0x4,0x0)/HD(1,GPT,00000000-0000-0000-0000-000000000000,0x0,0x0)\n"
            "BlockIO\n"
            "  Fixed MId:%H1%N bsize %H200%N, lblock 3FFF (8,388,608), partition rw !cached\n"
            "PartitionInfo\n"
            "  Partition Type       : GPT\r\n  EFI System Partition : Yes\n");

  // Names back to GUIDs through the platform's collation protocol.
  EFI_GUID *Guid = nullptr;
  ASSERT_EQ(GuidFromNameText(u"partitioninfo", nullptr, &Guid), EFI_SUCCESS);
  EXPECT_EQ(CompareGuid(Guid, &gEfiPartitionInfoProtocolGuid), TRUE);

  EFI_HANDLE Sata = Find(&gEfiPciIoProtocolGuid, [](VOID *Interface) {
    UINT32 Ids = 0;
    auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(Interface);
    PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0, 1, &Ids);
    return Ids == 0x29228086;
  });
  ASSERT_NE(Sata, nullptr);
  EXPECT_EQ(TakeText(ProtocolInfoText(Sata, &gEfiPciIoProtocolGuid, TRUE)),
            "  Segment #.....: 00\r\n  Bus #.........: 00\r\n  Device #......: 1F\r\n  Function #....: 02\r\n"
            "  ROM Size......: 0\r\n  ROM Location..: 00000000\r\n  Vendor ID.....: 8086\r\n"
            "  Device ID.....: 2922\r\n  Class Code....: 01 06 01\r\n  Configuration Header :"
            "\r\n       86802229070000000001060100000000"
            "\r\n       00000000000000000000000000000000"
            "\r\n       00000000000000000000000000000000"
            "\r\n       00000000000000000000000000000000");
}

// Without the fixture above: one platform is active at a time.
TEST(FixturesExtension, UnknownKindsAreRefusedAndTheFixturesGoWithThePlatform) {
  host::Extension Fixtures = host_fixtures::FixturesExtension();
  std::string Error;
  EXPECT_FALSE(Fixtures.Options.at(0).Handle("pci,toaster", Error));
  EXPECT_NE(Error.find("toaster"), std::string::npos);
  {
    host::Platform Platform;
    ASSERT_TRUE(Fixtures.Options.at(0).Handle("block", Error)) << Error;
    ASSERT_EQ(Fixtures.Setup(Platform), EFI_SUCCESS);
    EFI_BOOT_SERVICES *Bs = Platform.BootServices();
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Handles),
              EFI_SUCCESS);
    EXPECT_EQ(Count, 2u);
    Bs->FreePool(Handles);
  }  // the fixtures are removed while the platform still runs (ASan checks the rest)
  host_fixtures::ClearFixtureChoice();
}

}  // namespace
