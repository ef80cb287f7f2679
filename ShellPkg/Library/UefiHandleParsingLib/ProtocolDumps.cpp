// The protocol information dumps: one text per protocol instance, short or verbose.
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/AdapterInformation.h>
#include <Protocol/BlockIo.h>
#include <Protocol/BusSpecificDriverOverride.h>
#include <Protocol/DebugSupport.h>
#include <Protocol/DriverSupportedEfiVersion.h>
#include <Protocol/Edid.h>
#include <Protocol/FirmwareManagement.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/PartitionInfo.h>
#include <Protocol/PciIo.h>
#include <Protocol/PciRootBridgeIo.h>
#include <Protocol/UsbIo.h>

#include "HandleParsingInternal.h"
#include "HandleParsingStrings.h"
#include "ParsingSupport.h"

namespace {

// AdapterInfoDump compares an adapter's information types with this GUID and the two below, both
// to name the type and to decide how its data block is read.
EFI_GUID mAdapterInfoNetworkBootGuid = {
    0x1FBD2960, 0x4130, 0x41E5, {0x94, 0xAC, 0xD2, 0xCF, 0x03, 0x7F, 0xB3, 0x7C}};
EFI_GUID mAdapterInfoSanMacAddressGuid = {
    0x114DA5EF, 0x2CF1, 0x4E12, {0x9B, 0xBB, 0xC4, 0x70, 0xB5, 0x52, 0x05, 0xD9}};
EFI_GUID mAdapterInfoUndiIpv6SupportGuid = {
    0x4BD56BE3, 0x4975, 0x4D8A, {0xA0, 0xAD, 0xC4, 0x91, 0x20, 0x4B, 0x5D, 0x4D}};

// The longest resource list walked; a list without an end tag stops here.
constexpr UINTN kMaxResourceDescriptors = 256;

// Appends formatted text to *Text (which is replaced). On failure *Text is freed and
// set to null, and FALSE returned.
BOOLEAN EFIAPI AppendTo(CHAR16 **Text, CONST CHAR16 *Format, ...) {
  // A null format is what a Text holds when its string could not be fetched. Treating it as a
  // failure here lets the dumps pass a Text straight in without checking it first.
  if (Format == nullptr) {
    if (*Text != nullptr) PoolFree(*Text);
    *Text = nullptr;
    return FALSE;
  }
  VA_LIST Marker;
  VA_START(Marker, Format);
  CHAR16 *Next = hp::AppendFormatList(*Text, Format, Marker);
  VA_END(Marker);
  // The old text is freed only after the new one has been built from it. As it is freed on failure
  // too, a caller that gets FALSE can return null with nothing left to release.
  if (*Text != nullptr) PoolFree(*Text);
  *Text = Next;
  return Next != nullptr;
}

// A fetched text that frees itself.
struct Text {
  CHAR16 *Value;
  explicit Text(UINT16 Id) : Value(hp::ParsingString(Id)) {}
  ~Text() {
    if (Value != nullptr) PoolFree(Value);
  }
  // A copy would hold the same pointer, and the two destructors would free it twice.
  Text(const Text &) = delete;
  Text &operator=(const Text &) = delete;
  // Works where a CONST CHAR16 * parameter is declared, such as a format. Among variadic arguments
  // no conversion takes place, so Value must be named there.
  operator CONST CHAR16 *() const { return Value; }
};

VOID FreeIf(VOID *Buffer) {
  if (Buffer != nullptr) PoolFree(Buffer);
}

// The short form keeps the end of the path, where paths differ most: a text over 30 characters
// becomes two dots and its last 28. One of 50 characters is cut at position 22. The caller frees
// the result.
CHAR16 *DevicePathDumpOf(EFI_HANDLE TheHandle, EFI_GUID *Protocol, BOOLEAN Verbose) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(TheHandle, Protocol, reinterpret_cast<VOID **>(&Path), gImageHandle,
                                  nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return nullptr;
  }
  CHAR16 *PathText = hp::DevicePathText(Path);
  CHAR16 *Result = nullptr;
  if (PathText != nullptr) {
    UINTN Length = hp::TextLength(PathText);
    if (Verbose) {
      Result = hp::AppendFormat(nullptr, u"  %s", PathText);
    } else if (Length > 30) {
      Result = hp::AppendFormat(nullptr, u"..%s", PathText + Length - 28);
    } else {
      Result = hp::TextCopy(PathText);
    }
    PoolFree(PathText);
  }
  // Reached whether or not a text was made; by now the result is a separate copy that does not
  // depend on the protocol.
  gBS->CloseProtocol(TheHandle, Protocol, gImageHandle, nullptr);
  return Result;
}

// The user-interface name of an image loaded from a firmware-volume file, or null.
CHAR16 *ImageUiName(EFI_LOADED_IMAGE_PROTOCOL *Image) {
  CONST EFI_GUID *FileName = hp::FvFileNameOfNode(Image->FilePath);
  // The file is looked up in the volume that the image was loaded from, so without a device handle
  // there is nowhere to search.
  if (FileName == nullptr || Image->DeviceHandle == nullptr) return nullptr;
  auto *Fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(
      hp::GetInterface(Image->DeviceHandle, &gEfiFirmwareVolume2ProtocolGuid));
  if (Fv == nullptr) return nullptr;
  // A null buffer asks ReadSection to allocate one of the right size, which then has to be freed
  // by whoever holds it.
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  UINT32 Authentication = 0;
  if (EFI_ERROR(
          Fv->ReadSection(Fv, FileName, EFI_SECTION_USER_INTERFACE, 0, &Buffer, &Size, &Authentication)) ||
      Buffer == nullptr) {
    return nullptr;
  }
  // The section's text must end inside the section.
  CHAR16 *Name = static_cast<CHAR16 *>(Buffer);
  // The section size is in bytes; an odd last byte cannot form a character and is dropped.
  UINTN Characters = Size / sizeof(CHAR16);
  UINTN Length = 0;
  while (Length < Characters && Name[Length] != 0) Length++;
  // No terminator was found in the section, so the text is copied into a buffer with room for one:
  // 10 bytes without a null make 5 characters and a 6-character copy. If that allocation fails,
  // the name is null.
  if (Length == Characters) {
    CHAR16 *Terminated = static_cast<CHAR16 *>(PoolAllocZeroed((Length + 1) * sizeof(CHAR16)));
    if (Terminated != nullptr) MemCopy(Terminated, Name, Length * sizeof(CHAR16));
    PoolFree(Buffer);
    return Terminated;
  }
  // The section's own buffer becomes the result, and the caller frees it as it would the copy.
  return Name;
}

CONST CHAR16 *PixelFormatName(EFI_GRAPHICS_PIXEL_FORMAT Format) {
  switch (Format) {
    case PixelRedGreenBlueReserved8BitPerColor:
      return u"PixelRedGreenBlueReserved8BitPerColor";
    case PixelBlueGreenRedReserved8BitPerColor:
      return u"PixelBlueGreenRedReserved8BitPerColor";
    case PixelBitMask:
      return u"PixelBitMask";
    case PixelBltOnly:
      return u"PixelBltOnly";
    case PixelFormatMax:
      return u"PixelFormatMax";
  }
  // Reached for a value outside the enumeration, which the driver could still report.
  return nullptr;
}

// Both EDID dumps go through here. The discovered and active protocols have the same layout, a
// size and a data pointer, so one structure type reads either.
CHAR16 *EdidDump(EFI_HANDLE TheHandle, BOOLEAN Verbose, EFI_GUID *Protocol, CONST CHAR16 *Short,
                 UINT16 SizeId, UINT16 DataId) {
  if (!Verbose) return hp::TextCopy(Short);
  auto *Edid = static_cast<EFI_EDID_DISCOVERED_PROTOCOL *>(hp::GetInterface(TheHandle, Protocol));
  if (Edid == nullptr) return nullptr;
  CHAR16 *Result = nullptr;
  Text SizeText(SizeId);
  if (!AppendTo(&Result, SizeText, Edid->SizeOfEdid)) return nullptr;
  // With no EDID data the size line alone is the dump.
  if (Edid->SizeOfEdid == 0 || Edid->Edid == nullptr) return Result;
  Text DataText(DataId);
  if (!AppendTo(&Result, DataText)) return nullptr;
  return HexDumpText(Result, Edid->SizeOfEdid, Edid->Edid);
}

// D is the caller's local copy, in which fields that an older descriptor lacks are zero. On FALSE,
// *Result is either untouched or already freed and null, depending on which step failed.
BOOLEAN AppendFmpDescriptor(CHAR16 **Result, UINT32 Version, UINTN Index,
                            CONST EFI_FIRMWARE_IMAGE_DESCRIPTOR *D) {
  CHAR16 *Attributes = nullptr;
  // "None" tells that the image supports no attributes. Otherwise the text lists those that are
  // currently set, and "( )" means that some are supported but none of the listed ones is set.
  if (D->AttributesSupported == 0) {
    Attributes = hp::TextCopy(u"None");
  } else {
    static CONST struct {
      UINT64 Bit;
      CONST CHAR16 *Name;
    } Names[] = {{IMAGE_ATTRIBUTE_IMAGE_UPDATABLE, u" IMAGE_ATTRIBUTE_IMAGE_UPDATABLE"},
                 {IMAGE_ATTRIBUTE_RESET_REQUIRED, u" IMAGE_ATTRIBUTE_RESET_REQUIRED"},
                 {IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED, u" IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED"},
                 {IMAGE_ATTRIBUTE_IN_USE, u" IMAGE_ATTRIBUTE_IN_USE"},
                 {IMAGE_ATTRIBUTE_UEFI_IMAGE, u" IMAGE_ATTRIBUTE_UEFI_IMAGE"}};
    // Each name brings its own leading space, so updatable and in use give "(
    // IMAGE_ATTRIBUTE_IMAGE_UPDATABLE IMAGE_ATTRIBUTE_IN_USE )".
    Attributes = hp::TextCopy(u"(");
    for (auto &N : Names) {
      // The pointer is tested on each round because a failed append frees the text and sets it to
      // null.
      if (Attributes != nullptr && (D->AttributesSetting & N.Bit) != 0) AppendTo(&Attributes, u"%s", N.Name);
    }
    if (Attributes != nullptr) AppendTo(&Attributes, u" )");
  }
  if (Attributes == nullptr) return FALSE;
  BOOLEAN Ok;
  // Later versions add fields at the end, so each format takes the arguments of the one before and
  // more. Any version other than 1 and 2 uses the longest format.
  if (Version == 1) {
    Text Format(STR_FMP_IMAGE_INFO_V1);
    Ok =
        AppendTo(Result, Format, Index, D->ImageIndex, &D->ImageTypeId, D->ImageId, D->ImageIdName,
                 D->Version, D->VersionName, D->Size, D->AttributesSupported, Attributes, D->Compatibilities);
  } else if (Version == 2) {
    Text Format(STR_FMP_IMAGE_INFO_V2);
    Ok = AppendTo(Result, Format, Index, D->ImageIndex, &D->ImageTypeId, D->ImageId, D->ImageIdName,
                  D->Version, D->VersionName, D->Size, D->AttributesSupported, Attributes, D->Compatibilities,
                  D->LowestSupportedImageVersion);
  } else {
    Text Format(STR_FMP_IMAGE_INFO_V3);
    Ok = AppendTo(Result, Format, Index, D->ImageIndex, &D->ImageTypeId, D->ImageId, D->ImageIdName,
                  D->Version, D->VersionName, D->Size, D->AttributesSupported, Attributes, D->Compatibilities,
                  D->LowestSupportedImageVersion, D->LastAttemptVersion, D->LastAttemptStatus,
                  D->HardwareInstance);
  }
  PoolFree(Attributes);
  return Ok;
}

}  // namespace

extern "C" {

CHAR16 *EFIAPI DevicePathDump(EFI_HANDLE TheHandle, BOOLEAN Verbose) {
  return DevicePathDumpOf(TheHandle, &gEfiDevicePathProtocolGuid, Verbose);
}

CHAR16 *EFIAPI ImageDevicePathDump(EFI_HANDLE TheHandle, BOOLEAN Verbose) {
  return DevicePathDumpOf(TheHandle, &gEfiLoadedImageDevicePathProtocolGuid, Verbose);
}

CHAR16 *EFIAPI LoadedImageDump(EFI_HANDLE TheHandle, BOOLEAN Verbose) {
  auto *Image =
      static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(hp::GetInterface(TheHandle, &gEfiLoadedImageProtocolGuid));
  if (Image == nullptr) return nullptr;
  // Both texts are made before the form is chosen, so each path out has to free or hand over both.
  CHAR16 *Name = ImageUiName(Image);
  CHAR16 *PathText = hp::DevicePathText(Image->FilePath);
  if (!Verbose) {
    // The short form prefers the user-interface name and falls back to the file path. The chosen
    // text goes to the caller as it is; the result is null when the image has neither.
    if (Name != nullptr) {
      FreeIf(PathText);
      return Name;
    }
    return PathText;
  }
  CHAR16 *Result = nullptr;
  BOOLEAN Ok = TRUE;
  // An image without a name simply lacks this line; the fields below still follow.
  if (Name != nullptr) {
    Text NameFormat(STR_LI_NAME);
    Ok = AppendTo(&Result, NameFormat, Name);
  }
  if (Ok) {
    CHAR16 *CodeType = MemoryTypeName(Image->ImageCodeType);
    CHAR16 *DataType = MemoryTypeName(Image->ImageDataType);
    Text Fields(STR_LI_FIELDS);
    // The arguments have to match the placeholders of the string resource in order and size, since
    // the compiler cannot check a format fetched at run time.
    Ok = AppendTo(&Result, Fields, Image->Revision, Image->ParentHandle, Image->SystemTable,
                  Image->DeviceHandle, PathText, ImageDebugFileName(Image->ImageBase, Image->ImageSize),
                  Image->LoadOptionsSize, Image->LoadOptions, Image->ImageBase, Image->ImageSize, CodeType,
                  DataType, reinterpret_cast<VOID *>(Image->Unload));
    FreeIf(CodeType);
    FreeIf(DataType);
  }
  FreeIf(Name);
  FreeIf(PathText);
  // When an append fails, it has already freed Result, so there is nothing to clean up here.
  return Ok ? Result : nullptr;
}

CHAR16 *EFIAPI BusSpecificDriverOverrideDump(EFI_HANDLE TheHandle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *Override = static_cast<EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL *>(
      hp::GetInterface(TheHandle, &gEfiBusSpecificDriverOverrideProtocolGuid));
  if (Override == nullptr) return nullptr;
  Text Format(STR_DRIVER_FILE);
  // Checked once ahead of the loop, so that no driver is asked for when its line could not be
  // formatted.
  if (Format.Value == nullptr) return nullptr;
  CHAR16 *Result = nullptr;
  // GetDriver works as an iterator: null asks for the first driver, and the handle it returns is
  // passed back in to get the next. Resetting the variable inside the loop would start again from
  // the first.
  EFI_HANDLE Driver = nullptr;
  while (!EFI_ERROR(Override->GetDriver(Override, &Driver))) {
    auto *Image =
        static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(hp::GetInterface(Driver, &gEfiLoadedImageProtocolGuid));
    // A handle without a loaded image ends the walk, and the lines gathered so far are still
    // returned.
    if (Image == nullptr) break;
    CHAR16 *PathText = hp::DevicePathText(Image->FilePath);
    // The driver appears under its shell number, and asking for that gives a new handle a number
    // if it had none.
    BOOLEAN Ok = AppendTo(&Result, Format, IndexOfHandle(Driver), PathText);
    FreeIf(PathText);
    if (!Ok) return nullptr;
  }
  return Result;
}

CHAR16 *EFIAPI SupportedEfiSpecVersionDump(EFI_HANDLE TheHandle, BOOLEAN Verbose) {
  auto *Version = static_cast<EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL *>(
      hp::GetInterface(TheHandle, &gEfiDriverSupportedEfiVersionProtocolGuid));
  if (Version == nullptr) return nullptr;
  // 60 bytes hold 30 characters, well above the 11 needed for "0x", eight digits and the
  // terminator. The text is the same in both forms.
  CHAR16 *Result = static_cast<CHAR16 *>(PoolAllocZeroed(60));
  if (Result != nullptr) hp::FormatInto(Result, 30, u"0x%08x", Version->FirmwareVersion);
  return Result;
}

CHAR16 *EFIAPI SimpleTextOutDump(EFI_HANDLE TheHandle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *Out = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(
      hp::GetInterface(TheHandle, &gEfiSimpleTextOutProtocolGuid));
  // MaxMode is signed, and a negative value would turn into a huge size in the calculation below.
  if (Out == nullptr || Out->Mode == nullptr || Out->Mode->MaxMode < 0) return nullptr;
  // Allows 80 bytes, or 40 characters, for the header and for each mode: three modes give 4 * 80 /
  // 2 = 160 characters. Unlike the other dumps, this one fills a single fixed buffer instead of
  // growing its text.
  UINTN Capacity = (static_cast<UINTN>(Out->Mode->MaxMode) + 1) * 80 / sizeof(CHAR16);
  CHAR16 *Result = static_cast<CHAR16 *>(PoolAllocZeroed(Capacity * sizeof(CHAR16)));
  if (Result == nullptr) return nullptr;
  Text Header(STR_TXT_OUT_DUMP_HEADER);
  if (Header.Value == nullptr) {
    PoolFree(Result);
    return nullptr;
  }
  hp::FormatInto(Result, Capacity, Header, Out, Out->Mode->Attribute);
  Text Line(STR_TXT_OUT_DUMP_MODE);
  CONST CHAR16 *LineFormat = Line.Value != nullptr ? Line.Value : u"";
  for (INT32 Mode = 0; Mode < Out->Mode->MaxMode; Mode++) {
    UINTN Columns = 0;
    UINTN Rows = 0;
    // A mode that cannot be queried still gets a line, with both sizes set to the largest value as
    // a mark.
    if (EFI_ERROR(Out->QueryMode(Out, static_cast<UINTN>(Mode), &Columns, &Rows))) {
      Columns = static_cast<UINTN>(-1);
      Rows = static_cast<UINTN>(-1);
    }
    UINTN Used = hp::TextLength(Result);
    // Stops when only the terminator's place is left, so Capacity - Used below stays above 1 and
    // does not wrap around.
    if (Used + 1 >= Capacity) break;
    // Each line starts on the terminator of the text before it; the star marks the mode in use.
    hp::FormatInto(Result + Used, Capacity - Used, LineFormat, Mode == Out->Mode->Mode ? u'*' : u' ', Mode,
                   Columns, Rows);
  }
  return Result;
}

CHAR16 *EFIAPI GraphicsOutputDump(EFI_HANDLE TheHandle, BOOLEAN Verbose) {
  if (!Verbose) return hp::TextCopy(u"GraphicsOutput");
  Text Format(STR_GOP_INFO);
  if (Format.Value == nullptr) return nullptr;
  auto *Gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(
      hp::GetInterface(TheHandle, &gEfiGraphicsOutputProtocolGuid));
  if (Gop == nullptr || Gop->Mode == nullptr || Gop->Mode->Info == nullptr) return nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode = Gop->Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = Mode->Info;
  // The colour masks have a meaning only in the bit-mask format; in the others they are shown as 0
  // rather than as whatever the driver left there.
  BOOLEAN Masks = Info->PixelFormat == PixelBitMask;
  CHAR16 *Result = nullptr;
  if (!AppendTo(&Result, Format, Mode->MaxMode, Mode->Mode, Mode->FrameBufferBase, Mode->FrameBufferSize,
                Mode->SizeOfInfo, Info->Version, Info->HorizontalResolution, Info->VerticalResolution,
                PixelFormatName(Info->PixelFormat), Info->PixelsPerScanLine,
                Masks ? Info->PixelInformation.RedMask : 0, Masks ? Info->PixelInformation.GreenMask : 0,
                Masks ? Info->PixelInformation.BlueMask : 0)) {
    return nullptr;
  }
  Text ListHeader(STR_GOP_RES_LIST_HEADER);
  Text Entry(STR_GOP_RES_LIST_ENTRY);
  // Two different failures meet here: after a failed append Result is already null, but when only
  // the entry format is missing it still holds the text and must be freed.
  if (!AppendTo(&Result, ListHeader) || Entry.Value == nullptr) {
    FreeIf(Result);
    return nullptr;
  }
  for (UINT32 M = 0; M < Mode->MaxMode; M++) {
    UINTN Size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *ModeInfo = nullptr;
    // A mode that fails is left out, while the others keep their own numbers because M is printed,
    // not a running count.
    if (EFI_ERROR(Gop->QueryMode(Gop, M, &Size, &ModeInfo)) || ModeInfo == nullptr) continue;
    BOOLEAN Ok = AppendTo(&Result, Entry, M, ModeInfo->HorizontalResolution, ModeInfo->VerticalResolution);
    // QueryMode allocates the information for its caller, so it is released on each round, before
    // the result of the append is looked at.
    gBS->FreePool(ModeInfo);
    if (!Ok) return nullptr;
  }
  return Result;
}

CHAR16 *EFIAPI EdidDiscoveredDump(EFI_HANDLE TheHandle, BOOLEAN Verbose) {
  return EdidDump(TheHandle, Verbose, &gEfiEdidDiscoveredProtocolGuid, u"EDIDDiscovered",
                  STR_EDID_DISCOVERED_SIZE, STR_EDID_DISCOVERED_DATA);
}

CHAR16 *EFIAPI EdidActiveDump(EFI_HANDLE TheHandle, BOOLEAN Verbose) {
  return EdidDump(TheHandle, Verbose, &gEfiEdidActiveProtocolGuid, u"EDIDActive", STR_EDID_ACTIVE_SIZE,
                  STR_EDID_ACTIVE_DATA);
}

CHAR16 *EFIAPI BlockIoDump(EFI_HANDLE TheHandle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *BlockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(hp::GetInterface(TheHandle, &gEfiBlockIoProtocolGuid));
  if (BlockIo == nullptr || BlockIo->Media == nullptr) return nullptr;
  EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  // A read of zero bytes transfers no data. It comes before the media fields are used, so a driver
  // that updates them when it notices a media change has had the chance to do so. The status does
  // not matter, as missing media is reported through MediaPresent.
  BlockIo->ReadBlocks(BlockIo, Media->MediaId, 0, 0, nullptr);
  Text Format(STR_BLOCK_IO_INFO);
  CHAR16 *Result = nullptr;
  // LastBlock counts from zero, hence the added one for the total size: a last block of 2047 with
  // 512-byte blocks gives 2048 * 512 = 1048576 bytes.
  if (!AppendTo(&Result, Format, Media->RemovableMedia ? u"Removable " : u"Fixed ",
                Media->MediaPresent ? u"" : u"not-present ", Media->MediaId, Media->BlockSize,
                Media->LastBlock, (Media->LastBlock + 1) * Media->BlockSize,
                Media->LogicalPartition ? u"partition" : u"raw", Media->ReadOnly ? u"ro" : u"rw",
                Media->WriteCaching ? u"cached" : u"!cached")) {
    return nullptr;
  }
  return Result;
}

CHAR16 *EFIAPI PciRootBridgeIoDump(EFI_HANDLE TheHandle, BOOLEAN Verbose) {
  if (!Verbose) return hp::TextCopy(u"PciRootBridgeIo");
  auto *Bridge = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *>(
      hp::GetInterface(TheHandle, &gEfiPciRootBridgeIoProtocolGuid));
  if (Bridge == nullptr) return nullptr;
  CHAR16 *Result = nullptr;
  Text Parent(STR_PCIRB_PARENT);
  Text Segment(STR_PCIRB_SEGMENT);
  if (!AppendTo(&Result, Parent, Bridge->ParentHandle) ||
      !AppendTo(&Result, Segment, Bridge->SegmentNumber)) {
    return nullptr;
  }
  UINT64 Supports = 0;
  UINT64 Attributes = 0;
  // The attributes are optional: if they cannot be read, both lines are left out and the dump goes
  // on.
  if (!EFI_ERROR(Bridge->GetAttributes(Bridge, &Supports, &Attributes))) {
    Text AttributesText(STR_PCIRB_ATTRIBUTES);
    Text SupportsText(STR_PCIRB_SUPPORTS);
    if (!AppendTo(&Result, AttributesText, Attributes) || !AppendTo(&Result, SupportsText, Supports))
      return nullptr;
  }
  VOID *Resources = nullptr;
  // Without a resource list the parent, segment and attribute lines already gathered are returned.
  if (EFI_ERROR(Bridge->Configuration(Bridge, &Resources)) || Resources == nullptr) return Result;
  Text Table(STR_PCIRB_TITLE);
  if (!AppendTo(&Result, Table)) return nullptr;
  Text Bus(STR_PCIRB_BUS);
  Text Mem(STR_PCIRB_MEM);
  Text Io(STR_PCIRB_IO);
  CONST UINT8 *Descriptor = static_cast<CONST UINT8 *>(Resources);
  // The resources are ACPI descriptors laid end to end. The first byte tells the kind, and one
  // that is not an address space descriptor, normally the end tag, closes the list.
  for (UINTN N = 0; N < kMaxResourceDescriptors && *Descriptor == ACPI_ADDRESS_SPACE_DESCRIPTOR; N++) {
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D;
    MemCopy(&D, Descriptor, sizeof(D));
    // A type other than bus, memory or I/O gets no label, but its range is still printed below.
    CONST CHAR16 *Label = D.ResType == ACPI_ADDRESS_SPACE_TYPE_BUS   ? Bus.Value
                          : D.ResType == ACPI_ADDRESS_SPACE_TYPE_MEM ? Mem.Value
                          : D.ResType == ACPI_ADDRESS_SPACE_TYPE_IO  ? Io.Value
                                                                     : nullptr;
    if (Label != nullptr && !AppendTo(&Result, u"\r\n%s", Label)) return nullptr;
    // The doubled percent signs leave %H and %N in the text, where the shell's print function
    // later takes them as highlight on and back to normal.
    if (!AppendTo(&Result, u"%%H%02x    %016lx  %016lx  %02x%%N", D.SpecificFlag, D.AddrRangeMin,
                  D.AddrRangeMax, D.AddrSpaceGranularity)) {
      return nullptr;
    }
    Descriptor += sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR);
  }
  return Result;
}

CHAR16 *EFIAPI PciIoDump(EFI_HANDLE TheHandle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(hp::GetInterface(TheHandle, &gEfiPciIoProtocolGuid));
  if (PciIo == nullptr) return nullptr;
  // The first 64 bytes are the standard configuration header. The array starts at zero because the
  // status of the read is not checked, so after a failed read the bytes not filled in show as 0.
  UINT8 Config[64] = {};
  PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 0, sizeof(Config), Config);
  UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
  PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function);
  Text Format(STR_PCIIO_INFO);
  CHAR16 *Result = nullptr;
  // Configuration space is little-endian, so the ids are put together low byte first: 0x34 then
  // 0x12 gives 0x1234. Bytes 9 to 11 are the class code, from programming interface up to base
  // class.
  if (!AppendTo(&Result, Format, Segment, Bus, Device, Function, PciIo->RomSize, PciIo->RomImage,
                Config[0] | (Config[1] << 8), Config[2] | (Config[3] << 8), Config[9], Config[10],
                Config[11])) {
    return nullptr;
  }
  for (UINTN I = 0; I < sizeof(Config); I++) {
    // Each 16th byte starts a new line, so the 64 bytes form four rows.
    if (!AppendTo(&Result, (I % 16) == 0 ? u"\r\n       %02x" : u"%02x", Config[I])) return nullptr;
  }
  return Result;
}

CHAR16 *EFIAPI UsbIoDump(EFI_HANDLE TheHandle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *UsbIo = static_cast<EFI_USB_IO_PROTOCOL *>(hp::GetInterface(TheHandle, &gEfiUsbIoProtocolGuid));
  if (UsbIo == nullptr) return nullptr;
  // Zeroed first, because the status of the request is not checked: if the device does not answer,
  // fields left unfilled are shown as 0.
  EFI_USB_INTERFACE_DESCRIPTOR Descriptor = {};
  UsbIo->UsbGetInterfaceDescriptor(UsbIo, &Descriptor);
  Text Format(STR_USBIO_INFO);
  CHAR16 *Result = nullptr;
  if (!AppendTo(&Result, Format, Descriptor.InterfaceNumber, Descriptor.InterfaceClass,
                Descriptor.InterfaceSubClass, Descriptor.InterfaceProtocol)) {
    return nullptr;
  }
  return Result;
}

CHAR16 *EFIAPI DebugSupportDump(EFI_HANDLE TheHandle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *Debug =
      static_cast<EFI_DEBUG_SUPPORT_PROTOCOL *>(hp::GetInterface(TheHandle, &gEfiDebugSupportProtocolGuid));
  if (Debug == nullptr) return nullptr;
  // Other instruction sets have no name here and are shown by number through a different text.
  CONST CHAR16 *Name = Debug->Isa == IsaIpf    ? u"IPF"
                       : Debug->Isa == IsaEbc  ? u"EBC"
                       : Debug->Isa == IsaIa32 ? u"IA-32"
                                               : nullptr;
  CHAR16 *Result = nullptr;
  if (Name != nullptr) {
    Text Format(STR_DEBUGSUPPORT_INFO);
    return AppendTo(&Result, Format, Name) ? Result : nullptr;
  }
  // Enough for "0x", the eight digits of a 32-bit value and the terminator, 11 characters in all.
  CHAR16 Number[16];
  hp::FormatInto(Number, ARRAY_SIZE(Number), u"0x%x", static_cast<UINT32>(Debug->Isa));
  Text Format(STR_DEBUGSUPPORT_UNKNOWN);
  return AppendTo(&Result, Format, Number) ? Result : nullptr;
}

CHAR16 *EFIAPI FirmwareManagementDump(EFI_HANDLE TheHandle, BOOLEAN Verbose) {
  if (!Verbose) return hp::TextCopy(u"FirmwareManagement");
  auto *Fmp = static_cast<EFI_FIRMWARE_MANAGEMENT_PROTOCOL *>(
      hp::GetInterface(TheHandle, &gEfiFirmwareManagementProtocolGuid));
  if (Fmp == nullptr) return nullptr;
  // The first call passes no buffer and a size too small for a descriptor, so that the driver
  // answers with the size it needs. Any other answer, success included, leaves nothing to dump.
  UINTN InfoSize = 1;
  UINT32 DescriptorVersion = 0;
  UINT8 DescriptorCount = 0;
  UINTN DescriptorSize = 0;
  UINT32 PackageVersion = 0;
  CHAR16 *PackageName = nullptr;
  EFI_STATUS Status = Fmp->GetImageInfo(Fmp, &InfoSize, nullptr, &DescriptorVersion, &DescriptorCount,
                                        &DescriptorSize, &PackageVersion, &PackageName);
  if (Status != EFI_BUFFER_TOO_SMALL || InfoSize == 0) return nullptr;
  UINT8 *Info = static_cast<UINT8 *>(PoolAllocZeroed(InfoSize));
  if (Info == nullptr) return nullptr;
  // Cleared so that the pointer freed at the end is one that the second call returned, or null.
  PackageName = nullptr;
  Status =
      Fmp->GetImageInfo(Fmp, &InfoSize, reinterpret_cast<EFI_FIRMWARE_IMAGE_DESCRIPTOR *>(Info),
                        &DescriptorVersion, &DescriptorCount, &DescriptorSize, &PackageVersion, &PackageName);
  CHAR16 *Result = nullptr;
  // A descriptor version above 4 is refused as a whole, since its fields could lie elsewhere than
  // the code below expects.
  if (EFI_ERROR(Status) || DescriptorVersion > 4) {
    PoolFree(Info);
    FreeIf(PackageName);
    return nullptr;
  }
  Text T317(STR_FMP_INFO_SIZE), T318(STR_FMP_DESCRIPTOR_VERSION), T319(STR_FMP_DESCRIPTOR_COUNT),
      T320(STR_FMP_DESCRIPTOR_SIZE), T321(STR_FMP_PACKAGE_VERSION), T322(STR_FMP_PACKAGE_VERSION_NAME);
  // The chain stops at the first append that fails. This matters because a later append would
  // start a new text from null and hide the loss of the earlier lines.
  BOOLEAN Ok = AppendTo(&Result, T317, InfoSize) && AppendTo(&Result, T318, DescriptorVersion) &&
               AppendTo(&Result, T319, DescriptorCount) && AppendTo(&Result, T320, DescriptorSize) &&
               AppendTo(&Result, T321, PackageVersion) && AppendTo(&Result, T322, PackageName);

  // Each descriptor is read only where it lies wholly inside the returned information.
  UINTN Layout = DescriptorVersion == 1 ? 88 : DescriptorVersion == 2 ? 96 : 120;
  UINTN Step = DescriptorSize >= Layout ? DescriptorSize : Layout;
  UINTN Readable = 0;
  for (UINTN J = 0; Ok && J < DescriptorCount; J++) {
    // For version 1 the layout is 88 bytes: with 176 bytes returned, descriptors 0 and 1 fit,
    // while number 2 would end at 264 and stops the loop, even if the driver's count is higher.
    if (J * Step + Layout > InfoSize) break;
    EFI_FIRMWARE_IMAGE_DESCRIPTOR D = {};
    // Copied into a zeroed structure, so fields beyond the part that is read are 0 instead of
    // bytes from the next descriptor.
    MemCopy(&D, Info + J * Step, Layout);
    Ok = AppendFmpDescriptor(&Result, DescriptorVersion, J, &D);
    Readable++;
  }
  UINTN Indexed = 0;
  for (UINTN J = 0; J < Readable; J++) {
    // The first byte of a descriptor is its ImageIndex. If it is zero in all of them, the
    // uniqueness check below is skipped.
    if (Info[J * Step] != 0) Indexed++;
  }
  if (Ok && Indexed != 0) {
    BOOLEAN Duplicate = FALSE;
    for (UINTN J = 0; J < Readable && !Duplicate; J++) {
      for (UINTN K = J + 1; K < Readable && !Duplicate; K++) {
        // Offset 24 is where the 8-byte ImageId lies, after the index and the type GUID. One equal
        // pair is enough to end both loops, and the note is added once.
        Duplicate = MemCompare(Info + J * Step + 24, Info + K * Step + 24, sizeof(UINT64)) == 0;
      }
    }
    if (Duplicate) {
      Text T316(STR_FMP_IMAGE_ID_NOT_UNIQUE);
      Ok = AppendTo(&Result, T316);
    }
  }
  PoolFree(Info);
  FreeIf(PackageName);
  return Ok ? Result : nullptr;
}

CHAR16 *EFIAPI AdapterInfoDump(EFI_HANDLE TheHandle, BOOLEAN Verbose) {
  if (!Verbose) return hp::TextCopy(u"AdapterInfo");
  auto *Aip = static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL *>(
      hp::GetInterface(TheHandle, &gEfiAdapterInformationProtocolGuid));
  if (Aip == nullptr) return nullptr;
  EFI_GUID *Types = nullptr;
  UINTN TypeCount = 0;
  CHAR16 *Result = nullptr;
  EFI_STATUS Status = Aip->GetSupportedTypes(Aip, &Types, &TypeCount);
  // A failed query is itself worth showing, so the dump becomes a text with the status instead of
  // null.
  if (EFI_ERROR(Status)) {
    Text T306(STR_ADAPTER_GET_TYPES_FAILED);
    return AppendTo(&Result, T306, Status) ? Result : nullptr;
  }
  // Fetched once before the loop, since they are used again for each type. A text that could not
  // be fetched makes its append fail, which ends the loop.
  Text T307(STR_ADAPTER_SUPPORTED_TYPES), T308(STR_ADAPTER_TYPE_GUID), T309(STR_ADAPTER_TYPE_NAME),
      T310(STR_ADAPTER_GET_INFO_FAILED);
  BOOLEAN Ok = AppendTo(&Result, T307);
  for (UINTN I = 0; Ok && I < TypeCount; I++) {
    EFI_GUID *Type = &Types[I];
    Ok = AppendTo(&Result, T308, I + 1, Type);
    if (!Ok) break;
    CHAR16 *TypeName = nullptr;
    if (CompareGuid(Type, &gEfiAdapterInfoMediaStateGuid)) {
      TypeName = hp::TextCopy(u"gEfiAdapterInfoMediaStateGuid");
    } else if (CompareGuid(Type, &mAdapterInfoNetworkBootGuid)) {
      TypeName = hp::TextCopy(u"gEfiAdapterInfoNetworkBootGuid");
    } else if (CompareGuid(Type, &mAdapterInfoSanMacAddressGuid)) {
      TypeName = hp::TextCopy(u"gEfiAdapterInfoSanMacAddressGuid");
    } else if (CompareGuid(Type, &mAdapterInfoUndiIpv6SupportGuid)) {
      TypeName = hp::TextCopy(u"gEfiAdapterInfoUndiIpv6SupportGuid");
    } else {
      // Types without a fixed name here are looked up among the known GUID names, which may give
      // null.
      TypeName = GuidNameText(Type, nullptr);
    }
    BOOLEAN Unknown = TypeName == nullptr;
    Ok = AppendTo(&Result, T309, Unknown ? u"UnknownInfoType" : TypeName);
    FreeIf(TypeName);
    // A type without a name gets no data read. After a failed append, continue leads to the loop
    // condition, which sees Ok as false and ends the loop.
    if (!Ok || Unknown) continue;

    VOID *Block = nullptr;
    UINTN BlockSize = 0;
    Status = Aip->GetInformation(Aip, Type, &Block, &BlockSize);
    // The least number of bytes that the matching branch below reads. A type that is only named
    // needs 0, but its block must still not be null.
    UINTN Needed = CompareGuid(Type, &gEfiAdapterInfoMediaStateGuid)     ? sizeof(EFI_STATUS)
                   : CompareGuid(Type, &mAdapterInfoNetworkBootGuid)     ? 8
                   : CompareGuid(Type, &mAdapterInfoSanMacAddressGuid)   ? 6
                   : CompareGuid(Type, &mAdapterInfoUndiIpv6SupportGuid) ? 1
                                                                         : 0;
    // A block too short for its type is reported like a failed read.
    if (!EFI_ERROR(Status) && (Block == nullptr || BlockSize < Needed)) Status = EFI_BAD_BUFFER_SIZE;
    if (EFI_ERROR(Status)) {
      Ok = AppendTo(&Result, T310, Status);
    } else {
      CONST UINT8 *B = static_cast<CONST UINT8 *>(Block);
      if (CompareGuid(Type, &gEfiAdapterInfoMediaStateGuid)) {
        EFI_STATUS State;
        // Copied byte by byte into a status variable, so the block's alignment does not matter.
        MemCopy(&State, B, sizeof(State));
        Text T311(STR_ADAPTER_MEDIA_STATE);
        Ok = AppendTo(&Result, T311, State, State);
      } else if (CompareGuid(Type, &mAdapterInfoNetworkBootGuid)) {
        Text T312(STR_ADAPTER_NETWORK_BOOT);
        Ok = AppendTo(&Result, T312, B[0], B[1], B[2], B[3], B[4], B[5], B[6], B[7]);
      } else if (CompareGuid(Type, &mAdapterInfoSanMacAddressGuid)) {
        Text T313(STR_ADAPTER_SAN_MAC);
        Ok = AppendTo(&Result, T313, B[0], B[1], B[2], B[3], B[4], B[5]);
      } else if (CompareGuid(Type, &mAdapterInfoUndiIpv6SupportGuid)) {
        Text T314(STR_ADAPTER_UNDI_IPV6);
        Ok = AppendTo(&Result, T314, B[0]);
      } else {
        Text T315(STR_ADAPTER_UNKNOWN_TYPE);
        Ok = AppendTo(&Result, T315, Type);
      }
    }
    // GetInformation allocates the block for its caller. It is freed here on success and failure
    // alike, since a block that was too short takes the failure branch too.
    if (Block != nullptr) gBS->FreePool(Block);
  }
  if (Types != nullptr) gBS->FreePool(Types);
  return Ok ? Result : nullptr;
}

CHAR16 *EFIAPI PartitionInfoDump(EFI_HANDLE TheHandle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *Info =
      static_cast<EFI_PARTITION_INFO_PROTOCOL *>(hp::GetInterface(TheHandle, &gEfiPartitionInfoProtocolGuid));
  // Type is used below as an offset into the string ids, so a larger value would fetch an
  // unrelated text.
  if (Info == nullptr || Info->Type > PARTITION_TYPE_GPT) return nullptr;
  // The partition-type texts stand in the order of the type values (other, MBR, GPT).
  static_assert(STR_PARTITION_TYPE_MBR == STR_PARTITION_TYPE_OTHER + PARTITION_TYPE_MBR &&
                STR_PARTITION_TYPE_GPT == STR_PARTITION_TYPE_OTHER + PARTITION_TYPE_GPT);
  // The value is added to the id of the first text: "other" is 0 and takes the first, and GPT is 2
  // and takes the third.
  Text Type(static_cast<UINT16>(STR_PARTITION_TYPE_OTHER + Info->Type));
  // Only the value 1 marks an EFI system partition; any other value is shown as "no".
  Text System(Info->System == 1 ? STR_PARTITION_EFI_SYSTEM_YES : STR_PARTITION_EFI_SYSTEM_NO);
  // Both are passed on as variadic arguments, where a missing text is not caught by the
  // null-format check, so it is tested here.
  if (Type.Value == nullptr || System.Value == nullptr) return nullptr;
  return hp::AppendFormat(nullptr, u"%s\r\n%s", Type.Value, System.Value);
}

}  // extern "C"
