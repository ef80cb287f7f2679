// Automatic boot options: the descriptions of each kind of device, the enumeration
// order, unique descriptions, and stale and user options across refreshes.
#include <Library/BootManagerLib.h>
#include <Protocol/FirmwareVolume2.h>

#include "BootManagerPlatform.h"
#include "FakeBootDevices.h"

namespace {

using namespace bm_test;

// Runs the description and refresh routines against a fake platform: a test registers devices by
// path and capability flags, calls the library and compares the text or the options it reads back.
// Describe copies a description out of pool and frees it, with "(none)" standing for a null
// result. Listed reads the options in the order of BootOrder, so the refresh tests check order as
// well as content. The tests that touch devices build their BootManagerPlatform first, then add
// devices, then refresh.
std::u16string Describe(EFI_HANDLE Handle) {
  CHAR16 *Text = BmBootDescription(Handle);
  std::u16string Out = Text != nullptr ? std::u16string((const char16_t *)Text) : u"(none)";
  if (Text != nullptr) PoolFree(Text);
  return Out;
}

TEST(BmSqueezeSpaces, DropsLeadingAndRepeatedBlanks) {
  // Leading blanks go altogether and a later run shrinks to one, even at the end: "a " keeps its
  // blank. That is why some descriptions expected further down end in a blank. Text made of blanks
  // only comes out empty.
  struct Case {
    std::u16string In, Out;
  } Cases[] = {{u"  QEMU   HARDDISK  ", u"QEMU HARDDISK "},
               {u"", u""},
               {u"   ", u""},
               {u"a b", u"a b"},
               {u"a ", u"a "}};
  for (Case &C : Cases) {
    // The routine edits in place, so each case works on a copy.
    std::u16string Text = C.In;
    BmSqueezeSpaces((CHAR16 *)Text.data());
    // c_str() stops at the new terminator, while Text itself keeps its old length.
    EXPECT_EQ(std::u16string(Text.c_str()), C.Out);
  }
}

TEST(BmBootDescription, EachKindOfDevice) {
  BootManagerPlatform M;
  const EFI_GUID Ahci = EFI_DISK_INFO_AHCI_INTERFACE_GUID, Scsi = EFI_DISK_INFO_SCSI_INTERFACE_GUID,
                 SdMmc = EFI_DISK_INFO_SD_MMC_INTERFACE_GUID;
  const Bytes Root = AcpiPnp(0x0A03);
  struct Case {
    const char *Why;
    FakeDevice *Device;
    std::u16string Expected;
  };
  std::vector<Case> Cases;
  // Only the address of the device is kept until the loop at the end, so the references from
  // AddDevice have to stay valid while more devices are added.
  auto Add = [&](const char *Why, FakeDevice &D, std::u16string Expected) {
    Cases.push_back({Why, &D, Expected});
  };

  FakeDevice &Usb =
      AddDevice(Path({Root, Pci(0x1D, 0), Messaging(MSG_USB_DP, {1, 0})}), WithBlockIo | Removable);
  // The product has two blanks inside and the serial two in front. Joined and squeezed, both runs
  // become one blank.
  GiveUsb(Usb, u"Maker", u"Stick  3.0", u"  00A1");
  Add("USB strings, blanks squeezed", Usb, u"UEFI Maker Stick 3.0 00A1");
  FakeDevice &MuteUsb = AddDevice(Path({Root, Pci(0x1D, 1), Messaging(MSG_USB_DP, {2, 0})}), WithBlockIo);
  GiveUsb(MuteUsb, u"", u"", u"");
  Add("USB without strings: the device kind", MuteUsb, u"UEFI USB Device");

  Bytes Identify(512, 0);
  // In ATA identify data the model takes 40 bytes from byte 54 and the serial 20 bytes from byte
  // 20. The serial fills only 7 of its 20 bytes; the rest is squeezed to the blank at the end of
  // the expected text.
  PutAtaText(Identify, 54, "QEMU HARDDISK", 40);
  PutAtaText(Identify, 20, "QM00001", 20);
  FakeDevice &Sata =
      AddDevice(Path({Root, Pci(0x1F, 2), Messaging(MSG_SATA_DP, {0, 0, 0xFF, 0xFF, 0, 0})}), WithBlockIo);
  GiveDiskInfo(Sata, Ahci, Identify);
  Add("ATA model and serial", Sata, u"UEFI QEMU HARDDISK QM00001 ");

  Bytes Inquiry(96, 0);
  // SCSI inquiry data has the vendor in bytes 8 to 15 and the product in bytes 16 to 31, padded
  // and without a terminator, so the reader has to stop by length.
  memcpy(&Inquiry[8], "QEMU    ", 8);
  memcpy(&Inquiry[16], "QEMU HARDDISK   ", 16);
  memcpy(&Inquiry[32], "2.5+", 4);  // the revision right behind: never part of the name
  FakeDevice &ScsiDisk =
      AddDevice(Path({Root, Pci(3, 0), Messaging(MSG_SCSI_DP, {0, 0, 0, 0})}), WithBlockIo);
  GiveDiskInfo(ScsiDisk, Scsi, Inquiry);
  Add("padded SCSI vendor and product", ScsiDisk, u"UEFI QEMU QEMU HARDDISK ");
  Bytes ShortVendor = Inquiry;
  // The vendor now ends at byte 10, but the product still starts at byte 16: the zero bytes must
  // not cut off the whole name.
  memcpy(&ShortVendor[8], "AB\0\0\0\0\0\0", 8);
  FakeDevice &ShortScsi =
      AddDevice(Path({Root, Pci(3, 1), Messaging(MSG_SCSI_DP, {1, 0, 0, 0})}), WithBlockIo);
  GiveDiskInfo(ShortScsi, Scsi, ShortVendor);
  Add("SCSI vendor ended by a zero byte", ShortScsi, u"UEFI AB QEMU HARDDISK ");
  FakeDevice &Sd = AddDevice(Path({Root, Pci(4, 0), Messaging(MSG_SD_DP, {0})}), WithBlockIo | Removable);
  GiveDiskInfo(Sd, SdMmc, {});
  Add("SD card", Sd, u"UEFI SD Device");
  FakeDevice &Broken = AddDevice(Path({Root, Pci(3, 2), Messaging(MSG_SCSI_DP, {2, 0, 0, 0})}), WithBlockIo);
  GiveDiskInfo(Broken, Scsi, {});  // inquiry fails
  Add("failing inquiry: the device kind", Broken, u"UEFI SCSI Device");

  // The address is printed as plain hex digits without separators.
  const Bytes MacNode = Mac({0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC});
  FakeDevice &Pxe =
      AddDevice(Path({Root, Pci(5, 0), MacNode, Messaging(MSG_IPv4_DP, Bytes(23, 0))}), WithLoadFile);
  Add("PXE over IPv4", Pxe, u"UEFI PXEv4 (MAC:001122AABBCC)");
  // The URI node marks this path as HTTP boot, even with no URI in it. The VLAN bytes 5, 0 are a
  // little-endian 16-bit id and print as VLAN5.
  FakeDevice &Http = AddDevice(Path({Root, Pci(5, 1), MacNode, Messaging(MSG_VLAN_DP, {5, 0}),
                                     Messaging(MSG_IPv6_DP, Bytes(56, 0)), Messaging(MSG_URI_DP, {})}),
                               WithLoadFile);
  Add("HTTP over IPv6 on a VLAN", Http, u"UEFI HTTPv6 (MAC:001122AABBCC VLAN5)");
  FakeDevice &File = AddDevice(Path({Vendor(1), FileNode(u"\\boot\\image.efi")}), WithLoadFile);
  Add("load file", File, u"UEFI \\boot\\image.efi");

  // The identify data sits on the controller, whose path is the namespace's path without the last
  // node. Describing the namespace therefore needs a step back to its controller.
  FakeDevice &NvmeController = AddDevice(Path({Root, Pci(6, 0)}), 0);
  Bytes NvmeData(4096, 0);
  // NVMe identify data has the serial in bytes 4 to 23 and the model in bytes 24 to 63. The
  // description turns them round, model first, and ends with the namespace id 7 from the last path
  // node.
  memcpy(&NvmeData[4], "S3EV                ", 20);
  memcpy(&NvmeData[24], "Disk 970                                ", 40);
  GiveNvme(NvmeController, NvmeData);
  FakeDevice &Namespace = AddDevice(
      Path({Root, Pci(6, 0), Messaging(MSG_NVME_NAMESPACE_DP, {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}),
      WithBlockIo);
  Add("NVMe model, serial and namespace", Namespace, u"UEFI Disk 970 S3EV 7");

  Add("removable ATAPI",
      AddDevice(Path({Root, Pci(1, 1), Messaging(MSG_ATAPI_DP, {0, 0, 0, 0})}), WithBlockIo | Removable),
      u"UEFI DVD/CDROM");
  // The path ends in the logical-unit node, so the kind of device has to come from the SATA node
  // before it.
  Add("SATA disk with a logical unit",
      AddDevice(Path({Root, Pci(1, 2), Messaging(MSG_SATA_DP, {1, 0, 0xFF, 0xFF, 0, 0}),
                      Messaging(MSG_DEVICE_LOGICAL_UNIT_DP, {0})}),
                WithBlockIo),
      u"UEFI Hard Drive");
  Add("floppy", AddDevice(Path({Root, AcpiPnp(0x0604)}), WithBlockIo | Removable), u"UEFI Floppy");
  Add("removable disk on a controller", AddDevice(Path({Vendor(2), Controller(0)}), WithBlockIo | Removable),
      u"UEFI Removable Disk");
  Add("file system without a disk", AddDevice(Path({Vendor(3)}), WithFileSystem),
      u"UEFI Non-Block Boot Device");
  Add("anything else", AddDevice(Path({Vendor(4)}), WithBlockIo), u"UEFI Misc Device");

  for (const Case &C : Cases) EXPECT_EQ(Describe(C.Device->Handle), C.Expected) << C.Why;
}

// The boot options of "BootOrder": description and whether it carries the marker.
std::vector<std::pair<std::u16string, bool>> Listed() {
  std::vector<std::pair<std::u16string, bool>> Out;
  UINTN Count = 0;
  // The records come in boot order, so the position in the result is the position in BootOrder.
  LoadOptionRecord *Options = BmBootOptionsFromOrder(&Count);
  const EFI_GUID Marker = BM_AUTO_CREATED_GUID;
  // An option counts as automatic only if its optional data is exactly the 16 bytes of the marker.
  // The size is tested first, so memcmp never reads past shorter data.
  for (UINTN I = 0; I < Count; I++)
    Out.push_back({(const char16_t *)Options[I].Description,
                   Options[I].OptionalDataSize == 16 && memcmp(Options[I].OptionalData, &Marker, 16) == 0});
  if (Options != nullptr) BmLoadOptionArrayRelease(Options, Count);
  return Out;
}

TEST(BmRefreshBootOptions, EnumeratesWholeDisksFileSystemsAndLoadFiles) {
  BootManagerPlatform M;
  const Bytes Root = AcpiPnp(0x0A03);
  // Registered first but expected last: the list has to follow the order of the refresh, not the
  // order of registration.
  AddDevice(Path({Vendor(1)}), WithLoadFile);
  AddDevice(Path({Root, Pci(1, 0), Messaging(MSG_SATA_DP, {0, 0, 0xFF, 0xFF, 0, 0})}), WithBlockIo);
  // The same disk path with a partition node behind it. It has a file system too, yet it must not
  // add a second option for the disk.
  AddDevice(Path({Root, Pci(1, 0), Messaging(MSG_SATA_DP, {0, 0, 0xFF, 0xFF, 0, 0}),
                  Node(MEDIA_DEVICE_PATH, 1, Bytes(38, 0))}),
            WithBlockIo | Partition | WithFileSystem);
  AddDevice(Path({Root, Pci(1, 1), Messaging(MSG_ATAPI_DP, {0, 0, 0, 0})}), WithBlockIo | Removable);
  AddDevice(Path({Vendor(2)}), WithFileSystem);
  // This application's own file in a firmware volume.
  const EFI_GUID Application = BM_APPLICATION_FILE_GUID;
  Bytes FvPath = Path({Vendor(9)});
  // Gives the path in front of the application's file node a handle with the firmware volume
  // protocol.
  FakeDevice &Fv = AddDevice(FvPath, 0);
  // Static, so the installed interface pointer stays valid beyond this block.
  static int FvMarker;
  Fv.Install(&gEfiFirmwareVolume2ProtocolGuid, &FvMarker);
  Bytes AppNode = Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP,
                       Bytes((const uint8_t *)&Application, (const uint8_t *)&Application + 16));
  // Offers load file like the first device, but names this application itself. The expected list
  // has no entry for it.
  AddDevice(Path({Vendor(9), AppNode}), WithLoadFile);

  BmRefreshBootOptions();
  EXPECT_EQ(Listed(), (std::vector<std::pair<std::u16string, bool>>{
                          {u"UEFI DVD/CDROM", true},              // removable media first
                          {u"UEFI Hard Drive", true},             // the disk, not its partition
                          {u"UEFI Non-Block Boot Device", true},  // file system without block I/O
                          {u"UEFI Misc Device", true},            // the load-file device
                      }));
}

TEST(BmRefreshBootOptions, IdenticalDevicesGetNumberedDescriptions) {
  BootManagerPlatform M;
  for (uint8_t I = 0; I < 11; I++) {
    FakeDevice &Stick = AddDevice(Path({Vendor(I), Messaging(MSG_USB_DP, {I, 0})}), WithBlockIo | Removable);
    GiveUsb(Stick, u"Same", u"Stick", u"");
  }
  BmRefreshBootOptions();
  std::vector<std::pair<std::u16string, bool>> Options = Listed();
  ASSERT_EQ(Options.size(), 11u);
  // The first device keeps the plain text, which ends in a blank because the serial is empty. A
  // later one gets another blank and its number, hence the two blanks before 2.
  EXPECT_EQ(Options[0].first, u"UEFI Same Stick ");
  EXPECT_EQ(Options[1].first, u"UEFI Same Stick  2");
  EXPECT_EQ(Options[10].first, u"UEFI Same Stick  11");  // room for two digits
}

TEST(BmRefreshBootOptions, StaleAutomaticOptionsGoUserOptionsStay) {
  BootManagerPlatform M;
  unsigned SetVariables = 0;
  // Counts the writes and lets them through, so that the last step can show that a refresh made
  // none.
  M.P.AddVariableWriteCheck([&](const std::u16string &, const EFI_GUID &, uint32_t, size_t) {
    SetVariables++;
    return EFI_SUCCESS;
  });
  AddDevice(Path({Vendor(1)}), WithFileSystem);
  FakeDevice &Gone = AddDevice(Path({Vendor(2)}), WithFileSystem);
  BmRefreshBootOptions();
  ASSERT_EQ(Listed().size(), 2u);
  // A user's option for the device that will go, and a user's edit of an automatic one.
  M.Put(u"Boot0009", StoredOption(1, (uint16_t)Gone.DevicePath.size(), u"Mine", Gone.DevicePath));
  // Storing Boot0009 does not list it; its number has to be in BootOrder as well.
  std::vector<uint16_t> Order = M.Order();
  Order.push_back(9);
  M.PutOrder(u"BootOrder", Order);
  {
    LoadOptionRecord First{};
    ASSERT_EQ(BmLoadOptionRead(u"Boot0000", &kGlobal, &First), EFI_SUCCESS);
    // The record owns its description in pool: the old text is freed before it is replaced, and
    // BmLoadOptionRelease frees the new one.
    PoolFree(First.Description);
    // The size is in bytes and includes the terminator: 8 characters make 16 bytes.
    First.Description = (CHAR16 *)PoolAllocateCopy(sizeof(u"Renamed"), u"Renamed");
    // The option keeps its marker but no longer has the description that a refresh would give this
    // device.
    ASSERT_EQ(BmLoadOptionStore(&First), EFI_SUCCESS);
    BmLoadOptionRelease(&First);
  }
  // The handle and its path remain; without the file system the device has nothing left to boot
  // from.
  gBS->UninstallProtocolInterface(Gone.Handle, &gEfiSimpleFileSystemProtocolGuid, &Gone.FileSystem);

  BmRefreshBootOptions();
  EXPECT_EQ(Listed(), (std::vector<std::pair<std::u16string, bool>>{
                          {u"Mine", false},                       // the user's stays
                          {u"UEFI Non-Block Boot Device", true},  // renamed: re-created at the end
                      }));
  // Listed sees only what BootOrder names, so this checks that the variable itself was deleted
  // too.
  EXPECT_FALSE(M.Has(u"Boot0001"));  // the gone device's automatic option
  // Nothing changed: a third refresh writes nothing.
  SetVariables = 0;
  BmRefreshBootOptions();
  EXPECT_EQ(SetVariables, 0u);
}

}  // namespace
