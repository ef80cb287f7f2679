// The machine description's devices on the real host platform: options parsed, the
// services and devices installed through its protocol database and found by images'
// usual look-ups.
#include <HostDevices/MachineDevices.h>
#include <HostPlatform/Platform.h>
#include <Protocol/BlockIo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace host_devices {
namespace {

namespace fs = std::filesystem;

// Checks the option parsers on their own and then a complete installation. The first test feeds
// option strings to the volume and disk parsers and compares the resulting fields, or expects a
// refusal with a message. The second turns parsed specs into two volumes and a disk on a platform,
// using a temporary directory, and finds them through boot services as an image would. From there
// it compares device paths as text, reads a file and maps host paths back to volumes.
TEST(MachineOptions, ParseAndReject) {
  VolumeSpec V;
  std::string Error;
  ASSERT_TRUE(ParseVolumeSpec("/tmp/x,ro,free=4096,label=DATA,bus=usb,port=2", V, Error)) << Error;
  EXPECT_TRUE(V.Options.ReadOnly);
  EXPECT_EQ(V.Options.FreeSpace.value_or(0), 4096u);
  EXPECT_EQ(V.Options.Label, u"DATA");
  EXPECT_EQ(V.Location.Bus, BusKind::Usb);
  // No pci= was given, so the device number follows from the bus: 0x1D for usb here, while the
  // SATA paths in the second test show 0x1F.
  EXPECT_EQ(V.Location.PciDevice, 0x1D);
  EXPECT_EQ(V.Location.Port, 2);
  DiskSpec D;
  ASSERT_TRUE(ParseDiskSpec("disk.img,block=4096,bus=nvme,pci=5.1,removable", D, Error)) << Error;
  EXPECT_EQ(D.Options.BlockSize, 4096u);
  EXPECT_EQ(D.Options.Location.PciDevice, 5);
  EXPECT_EQ(D.Options.Location.PciFunction, 1);
  EXPECT_TRUE(D.Options.Removable);
  // The usb= option comes before bus=usb, so the parser must accept either order. The ids are read
  // as hexadecimal, and naming an identity gives the volume its own disk without the disk option.
  ASSERT_TRUE(ParseVolumeSpec("/d,usb=781:5567:SN1,bus=usb", V, Error)) << Error;
  EXPECT_TRUE(V.OwnDisk);
  ASSERT_TRUE(V.Usb.has_value());
  EXPECT_EQ(V.Usb->Vendor, 0x781);
  EXPECT_EQ(V.Usb->Product, 0x5567);
  EXPECT_EQ(V.Usb->Serial, u"SN1");
  ASSERT_TRUE(ParseVolumeSpec("/d,bus=scsi,identity=ZORN:DISK ONE", V, Error)) << Error;
  EXPECT_TRUE(V.OwnDisk);
  ASSERT_TRUE(V.Identity.has_value());
  EXPECT_EQ(V.Identity->Second, "DISK ONE");
  // The strings cover an empty directory, unknown names and values, a negative size, a PCI device
  // above 31, usb= without the usb bus, ids that are too long, not hexadecimal or incomplete, and
  // an identity lacking its colon or first half.
  for (const char *Bad : {",ro", "/d,bus=isa", "/d,free=-1", "/d,pci=40.0", "/d,colour=red", "/d,media=tape",
                          "/d,usb=781:5567", "/d,bus=usb,usb=12345:1", "/d,bus=usb,usb=zz:1",
                          "/d,bus=usb,usb=781", "/d,identity=no-colon", "/d,identity=:serial"}) {
    // Emptied on each round so that a message left by the previous string cannot satisfy the check
    // below.
    Error.clear();
    EXPECT_FALSE(ParseVolumeSpec(Bad, V, Error)) << Bad;
    EXPECT_FALSE(Error.empty());
  }
  Error.clear();
  EXPECT_FALSE(ParseDiskSpec("d.img,block=1000", D, Error));
}

TEST(MachineDevicesOnPlatform, InstallsServicesVolumesAndDisks) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char Template[] = "/tmp/hostmach-XXXXXX";
  fs::path Dir = mkdtemp(Template);
  fs::create_directories(Dir / "a");
  fs::create_directories(Dir / "b");
  std::ofstream(Dir / "a" / "hello.txt") << "hi";
  // 64 sectors of zeros hold no partition table, so the disk should yield a single block device
  // and no partition handles.
  std::vector<char> Image(64 * 512, 0);
  std::ofstream(Dir / "disk.img", std::ios::binary).write(Image.data(), Image.size());
  {
    host::Platform P;
    // Declared after P so that it is destroyed first, while the boot services it was installed
    // through still exist.
    MachineDevices M;
    std::string Error;
    VolumeSpec V;
    ASSERT_TRUE(ParseVolumeSpec((Dir / "a").string(), V, Error));
    M.Volumes.push_back(V);
    ASSERT_TRUE(ParseVolumeSpec((Dir / "b").string() + ",media=cdrom", V, Error));
    M.Volumes.push_back(V);
    DiskSpec D;
    ASSERT_TRUE(ParseDiskSpec((Dir / "disk.img").string(), D, Error));
    M.Disks.push_back(D);
    ASSERT_EQ(M.Install(P.BootServices()), EFI_SUCCESS);
    EFI_BOOT_SERVICES *Bs = P.BootServices();

    void *Interface = nullptr;
    // No option asked for these services; Install is expected to provide them whatever the volumes
    // and disks are.
    for (EFI_GUID *Guid : {&gEfiDevicePathToTextProtocolGuid, &gEfiUnicodeCollation2ProtocolGuid,
                           &gEfiHiiDatabaseProtocolGuid, &gEfiHiiConfigRoutingProtocolGuid}) {
      EXPECT_EQ(Bs->LocateProtocol(Guid, nullptr, &Interface), EFI_SUCCESS);
    }
    auto *ToText = static_cast<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *>(nullptr);
    ASSERT_EQ(
        Bs->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr, reinterpret_cast<void **>(&ToText)),
        EFI_SUCCESS);

    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    ASSERT_EQ(
        Bs->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles),
        EFI_SUCCESS);
    // Only the two volumes carry a file system; the blank disk image adds none.
    ASSERT_EQ(Count, 2u);
    std::vector<std::u16string> Texts;
    for (UINTN I = 0; I < Count; I++) {
      void *Path = nullptr;
      ASSERT_EQ(Bs->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid, &Path), EFI_SUCCESS);
      CHAR16 *Text =
          ToText->ConvertDevicePathToText(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path), FALSE, FALSE);
      ASSERT_NE(Text, nullptr);
      // The string is copied here, so the pool text can be freed straight away.
      Texts.push_back(Text);
      Bs->FreePool(Text);
    }
    Bs->FreePool(Handles);
    // Sorting makes the comparison independent of handle order; the two paths first differ in the
    // port, 0x1 before 0x2.
    std::sort(Texts.begin(), Texts.end());
    // The disk holds SATA port 0, so the volumes take ports 1 and 2.
    EXPECT_EQ(Texts[0],
              u"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x1,0xFFFF,0x0)/"
              u"HD(1,GPT,4E524F5A-0000-4000-8000-000000000000,0x800,0x100000)");
    // With media=cdrom the volume's last node is a CDROM node in place of the hard-drive one.
    EXPECT_EQ(Texts[1], u"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x2,0xFFFF,0x0)/CDROM(0x0,0x0,0x100000)");

    ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Handles),
              EFI_SUCCESS);
    // This one is the image's; volumes without the disk option publish no block device.
    EXPECT_EQ(Count, 1u);
    Bs->FreePool(Handles);

    // Files are read through the interface found on the handle.
    auto *Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(nullptr);
    ASSERT_EQ(Bs->HandleProtocol(M.FileSystems[0]->Handle(), &gEfiSimpleFileSystemProtocolGuid,
                                 reinterpret_cast<void **>(&Fs)),
              EFI_SUCCESS);
    EFI_FILE_PROTOCOL *Root = nullptr, *File = nullptr;
    ASSERT_EQ(Fs->OpenVolume(Fs, &Root), EFI_SUCCESS);
    // The file was created as hello.txt, so opening it in capitals also checks that look-up
    // ignores case.
    ASSERT_EQ(Root->Open(Root, &File, const_cast<CHAR16 *>(u"HELLO.TXT"), EFI_FILE_MODE_READ, 0),
              EFI_SUCCESS);
    char Buffer[8];
    // Size goes in as the buffer's capacity, 8, and comes back as the bytes read, 2. Read adds no
    // terminator, so the string below is built from that count.
    UINTN Size = sizeof(Buffer);
    EXPECT_EQ(File->Read(File, &Size, Buffer), EFI_SUCCESS);
    EXPECT_EQ(std::string(Buffer, Size), "hi");
    File->Close(File);
    Root->Close(Root);

    // An image file inside a volume's directory is named by that volume's path; the
    // platform loads it from there, so the image's device is the volume.
    fs::create_directories(Dir / "a" / "efi");
    // The content need not be a real image, because only its path is looked up.
    fs::copy_file(Dir / "a" / "hello.txt", Dir / "a" / "efi" / "x.efi");
    // The extra "." must vanish before the path is matched and turned into a file node, or the
    // text below would differ.
    std::vector<uint8_t> Inside = M.FilePathOnVolume(Bs, (Dir / "a" / "." / "efi" / "x.efi").string());
    ASSERT_FALSE(Inside.empty());
    CHAR16 *Text = ToText->ConvertDevicePathToText(
        reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Inside.data()), FALSE, FALSE);
    ASSERT_NE(Text, nullptr);
    // The file node is relative to the volume's root and uses backslashes, appended to the path of
    // volume a.
    EXPECT_EQ(std::u16string(Text), Texts[0] + u"/\\efi\\x.efi");
    Bs->FreePool(Text);
    EXPECT_TRUE(M.FilePathOnVolume(Bs, (Dir / "disk.img").string()).empty());
    // This path begins with volume a's directory but leaves it through "..", so comparing the raw
    // text would wrongly match.
    EXPECT_TRUE(M.FilePathOnVolume(Bs, (Dir / "a" / ".." / "disk.img").string()).empty());
  }
  // Runs after the inner block has closed, so the platform and devices are gone before their files
  // are deleted.
  fs::remove_all(Dir);
}

}  // namespace
}  // namespace host_devices
