// The dumps of the small protocols (text output, firmware management, adapter
// information, debug support, USB I/O, supported version) against expected text, over
// protocol instances built in the test.
#include <Library/BaseMemoryLib.h>
#include <Protocol/AdapterInformation.h>
#include <Protocol/BusSpecificDriverOverride.h>
#include <Protocol/DebugSupport.h>
#include <Protocol/DriverSupportedEfiVersion.h>
#include <Protocol/FirmwareManagement.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleTextOut.h>
#include <Protocol/UsbIo.h>

#include <vector>

#include "HandleParsingTestSupport.h"

namespace hp_test {
namespace {

// Each test builds protocol instances on the stack, registers them on a handle in the fixture's
// database, calls a dump with the verbose flag FALSE or TRUE and compares the text or the null
// result. The fake callbacks stand between instance and dump: they return fixed answers or errors,
// so the expected strings can be written out literally, with the %H, %B and %N display marks left
// unexpanded. The database is given raw pointers, so instances are declared before the handle and
// changed in place between calls. FakeFmp and the override list answer from static or global
// state, which must be set before the dump runs.
class SmallDumpsTest : public HandleParsingTest {};

// Text output with three modes; mode 1 is current and QueryMode refuses mode 2.
EFI_STATUS EFIAPI QueryThreeModes(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Mode, UINTN *Columns,
                                  UINTN *Rows) {
  // The outputs stay untouched on refusal, and the dump is expected to show such a mode as Col -1
  // Row -1.
  if (Mode >= 2) return EFI_UNSUPPORTED;
  *Columns = Mode == 0 ? 80 : 100;
  *Rows = Mode == 0 ? 25 : 31;
  return EFI_SUCCESS;
}

TEST_F(SmallDumpsTest, SimpleTextOutMarksTheCurrentModeAndRefusedModes) {
  // The first two values are the mode count 3 and the current mode 1, so modes 0 to 2 are listed
  // and the star falls on mode 1. The third, 0x1F, comes out as "Attrib 1F".
  SIMPLE_TEXT_OUTPUT_MODE Mode = {3, 1, 0x1F, 0, 0, TRUE};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Out = {};
  Out.QueryMode = QueryThreeModes;
  Out.Mode = &Mode;
  EFI_HANDLE Handle = Database.NewHandle({{&gEfiSimpleTextOutProtocolGuid, &Out}});
  // Without the verbose flag this dump has no short form and gives null, not an empty string.
  EXPECT_EQ(SimpleTextOutDump(Handle, FALSE), nullptr);
  char Address[32];
  // "%X" without "l" shows the low 32 bits of the address.
  std::snprintf(Address, sizeof(Address), "%X", (unsigned)(UINTN)&Out);
  std::u16string Expected = u"  Address: %H";
  // The address differs from run to run, so it is formatted first and widened digit by digit.
  // Hexadecimal digits are plain ASCII, which makes the cast exact.
  for (const char *C = Address; *C != 0; C++) Expected += char16_t(*C);
  Expected +=
      u"%N Attrib 1F\r\n  "
      u"   mode 0: Col 80 Row 25\r\n  *  mode 1: Col 100 Row 31"
      u"\r\n     mode 2: Col -1 Row -1";
  EXPECT_EQ(Take(SimpleTextOutDump(Handle, TRUE)), Expected);
  // An instance without a mode record gives no text at all, although its address could still have
  // been printed.
  Out.Mode = nullptr;
  EXPECT_EQ(SimpleTextOutDump(Handle, TRUE), nullptr);
}

// A firmware-management instance answering with a fixed descriptor list.
struct FakeFmp {
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL Protocol = {};
  UINT32 Version = 3;
  // The stride between descriptors in the returned buffer. Tests lower it below the structure size
  // to imitate firmware that uses a shorter descriptor layout.
  UINTN DescriptorSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
  std::vector<EFI_FIRMWARE_IMAGE_DESCRIPTOR> Descriptors;
  // The instance that GetImageInfo answers for. The callback is static and ignores its protocol
  // argument, so a second FakeFmp would take over the answers of the first.
  static FakeFmp *Current;

  static EFI_STATUS EFIAPI GetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *, UINTN *Size,
                                        EFI_FIRMWARE_IMAGE_DESCRIPTOR *Info, UINT32 *Version, UINT8 *Count,
                                        UINTN *DescriptorSize, UINT32 *PackageVersion, CHAR16 **PackageName) {
    // With three descriptors of 0x78 bytes this is 360, the 0x168 that the test expects as
    // ImageInfoSize.
    UINTN Needed = Current->Descriptors.size() * Current->DescriptorSize;
    // Follows the usual two-call pattern: a buffer that is too small only gets the needed size
    // back, and the other outputs are left unset until a call succeeds.
    if (*Size < Needed) {
      *Size = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    for (size_t I = 0; I < Current->Descriptors.size(); I++) {
      // Copies at the stride but never more than one real descriptor. A stride of 88 therefore
      // cuts off the tail fields, and a stride above the structure size would leave the gap bytes
      // unwritten.
      std::memcpy(reinterpret_cast<UINT8 *>(Info) + I * Current->DescriptorSize, &Current->Descriptors[I],
                  MIN(Current->DescriptorSize, sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR)));
    }
    *Size = Needed;
    *Version = Current->Version;
    *Count = static_cast<UINT8>(Current->Descriptors.size());
    *DescriptorSize = Current->DescriptorSize;
    *PackageVersion = 0x10002;
    *PackageName = static_cast<CHAR16 *>(PoolAllocateCopy(sizeof(u"Pkg"), u"Pkg"));
    return EFI_SUCCESS;
  }

  FakeFmp() {
    Current = this;
    Protocol.GetImageInfo = GetImageInfo;
  }
};
FakeFmp *FakeFmp::Current = nullptr;

size_t Occurrences(const std::u16string &Text, const std::u16string &Part) {
  size_t Count = 0;
  // The search resumes one character after each hit, so overlapping matches would count too. An
  // empty Part would match at every position.
  for (size_t At = Text.find(Part); At != std::u16string::npos; At = Text.find(Part, At + 1)) Count++;
  return Count;
}

TEST_F(SmallDumpsTest, FirmwareManagementDescriptorsAndImageIdCheck) {
  FakeFmp Fmp;
  EFI_FIRMWARE_IMAGE_DESCRIPTOR D = {};
  // A nonzero index makes the descriptor take part in the ImageId comparison; the later step sets
  // it to zero to switch that comparison off.
  D.ImageIndex = 1;
  D.ImageId = 0x55;
  D.ImageIdName = const_cast<CHAR16 *>(u"Main");
  D.VersionName = const_cast<CHAR16 *>(u"1.0");
  // The supported mask has to cover the setting bits for their names to appear; the version 1 case
  // below clears it and gets "None".
  D.AttributesSupported = 0x1F;
  D.AttributesSetting = IMAGE_ATTRIBUTE_IMAGE_UPDATABLE | IMAGE_ATTRIBUTE_IN_USE;
  Fmp.Descriptors = {D, D, D};
  EFI_HANDLE Handle = Database.NewHandle({{&gEfiFirmwareManagementProtocolGuid, &Fmp.Protocol}});
  const std::u16string NotUnique = u"  The ImageId value for each Firmware Image is not unique.\r\n";

  EXPECT_EQ(Take(FirmwareManagementDump(Handle, FALSE)), u"FirmwareManagement");
  std::u16string Text = Take(FirmwareManagementDump(Handle, TRUE));
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The descriptor bodies that follow are checked by separate searches.
  EXPECT_EQ(Text.rfind(u"  ImageInfoSize: %H0x0000000000000168%N\r\n  DescriptorVersion: %H3%N\r\n"
                       u"  DescriptorCount : %H3%N\r\n  DescriptorSize : %H0x78%N\r\n"
                       u"  PackageVersion : %H0x00010002%N\r\n  PackageVersionName : %HPkg%N\r\n",
                       0),
            0u)
      << Narrow(Text);
  EXPECT_NE(Text.find(u"    AttributesSetting           : %H( IMAGE_ATTRIBUTE_IMAGE_UPDATABLE "
                      u"IMAGE_ATTRIBUTE_IN_USE )%N\r\n"),
            std::u16string::npos);
  EXPECT_NE(Text.find(u"  ImageInfo[%H2%N]:"), std::u16string::npos);
  EXPECT_EQ(Occurrences(Text, NotUnique), 1u);  // three equal ids, one line

  // No descriptor carries an image index: no comparison is made.
  for (auto &Each : Fmp.Descriptors) Each.ImageIndex = 0;
  EXPECT_EQ(Occurrences(Take(FirmwareManagementDump(Handle, TRUE)), NotUnique), 0u);

  // Version 1 ends after the compatibilities line; no supported attributes read "None".
  Fmp.Version = 1;
  // With 64-bit pointers, 88 bytes end right after the compatibilities field, which is where the
  // LowestSupportedImageVersion field would begin. The stride thus matches the version 1 layout.
  Fmp.DescriptorSize = 88;
  Fmp.Descriptors = {D};
  // D itself still has image index 1 and both setting bits, because the loop above changed only
  // the copies in the vector. "None" therefore comes from the empty supported mask and not from an
  // empty setting.
  Fmp.Descriptors[0].AttributesSupported = 0;
  Text = Take(FirmwareManagementDump(Handle, TRUE));
  EXPECT_NE(Text.find(u"AttributesSetting           : %HNone%N"), std::u16string::npos) << Narrow(Text);
  EXPECT_EQ(Text.find(u"LowestSupportedImageVersion"), std::u16string::npos);

  // A descriptor version of 5 suppresses the whole dump, including the header lines.
  Fmp.Version = 5;
  EXPECT_EQ(FirmwareManagementDump(Handle, TRUE), nullptr);

  // A count that claims more descriptors than the returned size holds stops at the size.
  Fmp.Version = 3;
  // Two descriptors at a stride of 16 give a returned size of 32 bytes, less than a single
  // 0x78-byte descriptor, so not even the first entry may be printed.
  Fmp.DescriptorSize = 16;
  Fmp.Descriptors = {D, D};
  EXPECT_EQ(Take(FirmwareManagementDump(Handle, TRUE)).find(u"ImageInfo["), std::u16string::npos);
}

// An adapter-information instance with a media-state block, a SAN MAC block, a block
// that cannot be read and a type without a name.
EFI_GUID kSanMacGuid = {0x114DA5EF, 0x2CF1, 0x4E12, {0x9B, 0xBB, 0xC4, 0x70, 0xB5, 0x52, 0x05, 0xD9}};
EFI_GUID kNetworkBootGuid = {0x1FBD2960, 0x4130, 0x41E5, {0x94, 0xAC, 0xD2, 0xCF, 0x03, 0x7F, 0xB3, 0x7C}};
// The last eight bytes are decimal 9 to 16 and print as 090A-0B0C0D0E0F10.
EFI_GUID kNamelessGuid = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

EFI_STATUS EFIAPI AipTypes(EFI_ADAPTER_INFORMATION_PROTOCOL *, EFI_GUID **Types, UINTN *Count) {
  // The order here fixes the numbering in the dump, Guid[1] to Guid[4]. The list goes out as a
  // pool copy because the local array ends with the call.
  EFI_GUID List[] = {gEfiAdapterInfoMediaStateGuid, kSanMacGuid, kNetworkBootGuid, kNamelessGuid};
  *Types = static_cast<EFI_GUID *>(PoolAllocateCopy(sizeof(List), List));
  *Count = 4;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AipInfo(EFI_ADAPTER_INFORMATION_PROTOCOL *, EFI_GUID *Type, VOID **Block, UINTN *Size) {
  if (CompareGuid(Type, &gEfiAdapterInfoMediaStateGuid)) {
    // The block's content is itself a status value. Its error bit is not part of the expected
    // text, which shows 0x0000000C and the name "No Media".
    EFI_STATUS State = EFI_NO_MEDIA;
    *Block = PoolAllocateCopy(sizeof(State), &State);
    *Size = sizeof(State);
    return EFI_SUCCESS;
  }
  if (CompareGuid(Type, &kSanMacGuid)) {
    // Two bytes short of a MAC address.
    UINT8 Mac[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    *Block = PoolAllocateCopy(sizeof(Mac), Mac);
    *Size = sizeof(Mac);
    return EFI_SUCCESS;
  }
  // This is the answer for the network boot type, whose entry must show "Device Error". The
  // nameless type would get it as well, but its expected entry ends after the GUID line.
  return EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI AipNoTypes(EFI_ADAPTER_INFORMATION_PROTOCOL *, EFI_GUID **, UINTN *) {
  return EFI_DEVICE_ERROR;
}

TEST_F(SmallDumpsTest, AdapterInformationTypesAndBlocks) {
  // The members are the information getter, the setter and the type-list getter. The setter is
  // null, so a dump that tried to write would crash the test.
  EFI_ADAPTER_INFORMATION_PROTOCOL Aip = {AipInfo, nullptr, AipTypes};
  EFI_HANDLE Handle = Database.NewHandle({{&gEfiAdapterInformationProtocolGuid, &Aip}});
  EXPECT_EQ(Take(AdapterInfoDump(Handle, FALSE)), u"AdapterInfo");
  // One failing block must not end the list: the bad size at entry 2 and the device error at entry
  // 3 are reported in place, and the following entries still appear.
  EXPECT_EQ(
      Take(AdapterInfoDump(Handle, TRUE)),
      u"  Supported Information Types: \r\n"
      u"    Guid[%H1%N] : D7C74207-A831-4A26-B1F5-D193065CE8B6 - %BgEfiAdapterInfoMediaStateGuid%N\r\n"
      u"    MediaState: %H0x0000000C - No Media%N\r\n"
      u"    Guid[%H2%N] : 114DA5EF-2CF1-4E12-9BBB-C470B55205D9 - %BgEfiAdapterInfoSanMacAddressGuid%N\r\n"
      u"      Unable to get information - %HBad Buffer Size%N\r\n"
      u"    Guid[%H3%N] : 1FBD2960-4130-41E5-94AC-D2CF037FB37C - %BgEfiAdapterInfoNetworkBootGuid%N\r\n"
      u"      Unable to get information - %HDevice Error%N\r\n"
      u"    Guid[%H4%N] : 01020304-0506-0708-090A-0B0C0D0E0F10 - %BUnknownInfoType%N\r\n");
  // When the type list itself fails, the error line replaces the whole text, including the
  // heading.
  Aip.GetSupportedTypes = AipNoTypes;
  EXPECT_EQ(Take(AdapterInfoDump(Handle, TRUE)), u"Unable to get supported types - %HDevice Error%N\r\n");
}

EFI_STATUS EFIAPI UsbInterface(EFI_USB_IO_PROTOCOL *, EFI_USB_INTERFACE_DESCRIPTOR *Descriptor) {
  *Descriptor = {9, 4, 1, 0, 2, 0x08, 0x06, 0x50, 0};
  return EFI_SUCCESS;
}

TEST_F(SmallDumpsTest, DebugSupportUsbAndSupportedVersion) {
  EFI_DEBUG_SUPPORT_PROTOCOL Debug = {};
  // IA-32 is printed by name, while x64 goes through the unknown branch and shows its raw value
  // 0x8664.
  Debug.Isa = IsaIa32;
  EFI_USB_IO_PROTOCOL Usb = {};
  Usb.UsbGetInterfaceDescriptor = UsbInterface;
  EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL Version = {sizeof(Version), 0x00020046};
  EFI_HANDLE Handle = Database.NewHandle({{&gEfiDebugSupportProtocolGuid, &Debug},
                                          {&gEfiUsbIoProtocolGuid, &Usb},
                                          {&gEfiDriverSupportedEfiVersionProtocolGuid, &Version}});
  EXPECT_EQ(DebugSupportDump(Handle, FALSE), nullptr);
  EXPECT_EQ(Take(DebugSupportDump(Handle, TRUE)), u"  Isa = IA-32");
  Debug.Isa = IsaX64;
  EXPECT_EQ(Take(DebugSupportDump(Handle, TRUE)), u"  Unknown (%H0x8664%N)");
  EXPECT_EQ(UsbIoDump(Handle, FALSE), nullptr);
  EXPECT_EQ(Take(UsbIoDump(Handle, TRUE)),
            u"  Interface Number #.....: 01\r\n  Interface Class #......: 08\r\n"
            u"  Interface Subclass #...: 06\r\n  Interface Protocol #...: 50");
  // This dump ignores the verbose flag: both calls give the same bare number without indentation.
  EXPECT_EQ(Take(SupportedEfiSpecVersionDump(Handle, FALSE)), u"0x00020046");
  EXPECT_EQ(Take(SupportedEfiSpecVersionDump(Handle, TRUE)), u"0x00020046");
  // A handle that exists but has neither protocol, so the null results come from the failed lookup
  // and not from the handle.
  EFI_HANDLE Bare = Database.NewHandle({{&gEfiDevicePathProtocolGuid, nullptr}});
  EXPECT_EQ(UsbIoDump(Bare, TRUE), nullptr);
  EXPECT_EQ(DebugSupportDump(Bare, TRUE), nullptr);
}

}  // namespace
}  // namespace hp_test

namespace hp_test {
namespace {

// An override that names two drivers and then a handle without a loaded image.
EFI_HANDLE gOverrideDrivers[3];

// Walks the list by the previous answer: null gives entry 0, entry 0 gives entry 1, and entry 2
// matches no predecessor and ends the walk with EFI_NOT_FOUND.
EFI_STATUS EFIAPI NextOverride(EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL *, EFI_HANDLE *Driver) {
  for (int I = 0; I < 3; I++) {
    if (*Driver == (I == 0 ? nullptr : gOverrideDrivers[I - 1])) {
      *Driver = gOverrideDrivers[I];
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Installs the path-to-text support before each test body, because these dumps print file paths.
class OverrideDumpTest : public HandleParsingTest {
 protected:
  OverrideDumpTest() { InstallPathToText(); }
};

TEST_F(OverrideDumpTest, OneEntryPerDriverUntilAnImageIsMissing) {
  // The image records keep raw pointers into these vectors, so both must stay alive and unchanged
  // until the last dump.
  std::vector<UINT8> PathA = host_fixtures::DevicePathBuilder().File(u"\\a.efi").Build();
  std::vector<UINT8> PathB = host_fixtures::DevicePathBuilder().File(u"\\b.efi").Build();
  EFI_LOADED_IMAGE_PROTOCOL ImageA = {}, ImageB = {};
  ImageA.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(PathA.data());
  ImageB.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(PathB.data());
  gOverrideDrivers[0] = Database.NewHandle({{&gEfiLoadedImageProtocolGuid, &ImageA}});
  gOverrideDrivers[1] = Database.NewHandle({{&gEfiLoadedImageProtocolGuid, &ImageB}});
  // This handle has a device path but no loaded image. The walk stops here and keeps the two
  // entries already collected.
  gOverrideDrivers[2] = Database.NewHandle({{&gEfiDevicePathProtocolGuid, PathA.data()}});
  EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL Override = {NextOverride};
  EFI_HANDLE Controller = Database.NewHandle({{&gEfiBusSpecificDriverOverrideProtocolGuid, &Override}});
  EXPECT_EQ(BusSpecificDriverOverrideDump(Controller, FALSE), nullptr);
  char Expected[128];
  // Handle indexes are known only at run time, so they are formatted in. The doubled percent signs
  // leave literal %H and %N marks in the result.
  std::snprintf(Expected, sizeof(Expected),
                "     Drv[%02x] File:%%H\\a.efi%%N     Drv[%02x] File:%%H\\b.efi%%N",
                (unsigned)IndexOfHandle(gOverrideDrivers[0]), (unsigned)IndexOfHandle(gOverrideDrivers[1]));
  EXPECT_EQ(Narrow(Take(BusSpecificDriverOverrideDump(Controller, TRUE))), Expected);
  // Entries 0 and 2 are now the same handle, so NextOverride would cycle between it and entry 1.
  // The dump has to stop at the first missing image.
  gOverrideDrivers[0] = gOverrideDrivers[2];  // the first driver has no image: no entry at all
  EXPECT_EQ(BusSpecificDriverOverrideDump(Controller, TRUE), nullptr);
}

TEST_F(OverrideDumpTest, ImageDevicePathUsesItsOwnProtocol) {
  std::vector<UINT8> Path = host_fixtures::DevicePathBuilder().File(u"\\img.efi").Build();
  EFI_HANDLE Handle = Database.NewHandle({{&gEfiLoadedImageDevicePathProtocolGuid, Path.data()}});
  EXPECT_EQ(Take(ImageDevicePathDump(Handle, FALSE)), u"\\img.efi");
  EXPECT_EQ(Take(ImageDevicePathDump(Handle, TRUE)), u"  \\img.efi");
  // The handle has only the loaded-image device path protocol, so the plain device path dump must
  // not pick it up.
  EXPECT_EQ(DevicePathDump(Handle, TRUE), nullptr);
}

}  // namespace
}  // namespace hp_test
