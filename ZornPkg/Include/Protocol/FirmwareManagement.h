// Firmware management protocol: image descriptors and the member table.
#pragma once

#include <Base.h>

// Declares the interface for listing, reading and updating the firmware images of a device. A
// caller first obtains descriptors with GetImageInfo, then passes an ImageIndex from them to
// GetImage, CheckImage or SetImage. Descriptors have grown over time, so version and size travel
// with the data.
#define EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID        \
  {                                                  \
    0x86C77A67, 0x0B97, 0x4633, {                    \
      0xA1, 0x87, 0x49, 0x10, 0x4D, 0x06, 0x85, 0xC7 \
    }                                                \
  }

// Bits for both attribute fields. A bit in AttributesSetting counts if the same bit is set in
// AttributesSupported: with supported 0x3 and setting 0x1, the image is updatable and needs no
// reset, while the other attributes remain unknown.
#define IMAGE_ATTRIBUTE_IMAGE_UPDATABLE 0x0000000000000001ULL
#define IMAGE_ATTRIBUTE_RESET_REQUIRED 0x0000000000000002ULL
#define IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED 0x0000000000000004ULL
#define IMAGE_ATTRIBUTE_IN_USE 0x0000000000000008ULL
#define IMAGE_ATTRIBUTE_UEFI_IMAGE 0x0000000000000010ULL

// Describes the structure below and has to change together with it.
#define EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION 4

// The descriptor at its newest layout (version 4, 120 bytes). Version 1 ends after
// Compatibilities (88 bytes), version 2 after LowestSupportedImageVersion (96 bytes).
struct EFI_FIRMWARE_IMAGE_DESCRIPTOR {
  // Runs from 1 to the returned descriptor count, so it is not a zero-based array index.
  UINT8 ImageIndex;
  EFI_GUID ImageTypeId;
  UINT64 ImageId;
  CHAR16 *ImageIdName;
  UINT32 Version;
  CHAR16 *VersionName;
  UINTN Size;
  UINT64 AttributesSupported;
  UINT64 AttributesSetting;
  UINT64 Compatibilities;
  UINT32 LowestSupportedImageVersion;
  UINT32 LastAttemptVersion;
  UINT32 LastAttemptStatus;
  UINT64 HardwareInstance;
  UINT64 *Dependencies;
};
static_assert(OFFSET_OF(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageTypeId) == 4);
static_assert(OFFSET_OF(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageId) == 24);
static_assert(OFFSET_OF(EFI_FIRMWARE_IMAGE_DESCRIPTOR, LowestSupportedImageVersion) == 88);
static_assert(OFFSET_OF(EFI_FIRMWARE_IMAGE_DESCRIPTOR, HardwareInstance) == 104);
static_assert(sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR) == 120);

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS)(UINTN Completion);
// Call with a zero ImageInfoSize first to learn the size needed. Step through the result by
// DescriptorSize, not sizeof: with version 1 data the second descriptor starts at byte 88, not
// 120. Check DescriptorVersion before reading the later fields.
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE_INFO)(
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINTN *ImageInfoSize, EFI_FIRMWARE_IMAGE_DESCRIPTOR *ImageInfo,
    UINT32 *DescriptorVersion, UINT8 *DescriptorCount, UINTN *DescriptorSize, UINT32 *PackageVersion,
    CHAR16 **PackageVersionName);
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE)(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This,
                                                                       UINT8 ImageIndex, VOID *Image,
                                                                       UINTN *ImageSize);
// Progress receives a completion percentage and may be null. On failure the driver may allocate a
// text for AbortReason, which the caller frees.
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_IMAGE)(
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8 ImageIndex, CONST VOID *Image, UINTN ImageSize,
    CONST VOID *VendorCode, EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress, CHAR16 **AbortReason);
// Validates an image without writing it, so it can precede SetImage.
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_CHECK_IMAGE)(
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8 ImageIndex, CONST VOID *Image, UINTN ImageSize,
    UINT32 *ImageUpdatable);
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_PACKAGE_INFO)(
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT32 *PackageVersion, CHAR16 **PackageVersionName,
    UINT32 *PackageVersionNameMaxLen, UINT64 *AttributesSupported, UINT64 *AttributesSetting);
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_PACKAGE_INFO)(
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, CONST VOID *Image, UINTN ImageSize, CONST VOID *VendorCode,
    UINT32 PackageVersion, CONST CHAR16 *PackageVersionName);

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL {
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE_INFO GetImageInfo;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE GetImage;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_IMAGE SetImage;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_CHECK_IMAGE CheckImage;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_PACKAGE_INFO GetPackageInfo;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_PACKAGE_INFO SetPackageInfo;
};

inline EFI_GUID gEfiFirmwareManagementProtocolGuid = EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID;
