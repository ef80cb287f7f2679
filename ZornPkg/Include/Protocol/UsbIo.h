// USB I/O protocol: one interface of a USB device. Only the descriptor queries are
// given full types; the transfer members keep their slots.
#pragma once

#include <Base.h>

// Lays out the firmware interface through which code asks one USB interface for its descriptors,
// strings and languages. A caller finds the protocol by its GUID, then calls through the member
// pointers and passes the protocol itself as This. The descriptor structs mirror the bytes a
// device reports, and the member table mirrors the firmware's own, so order and width matter in
// both. The static asserts stop the build if a size changes.
#define EFI_USB_IO_PROTOCOL_GUID                     \
  {                                                  \
    0x2B2F68D6, 0x0CD2, 0x44CF, {                    \
      0x8E, 0x8B, 0xBB, 0xA2, 0x0B, 0x1B, 0x5B, 0x75 \
    }                                                \
  }

#pragma pack(push, 1)
struct EFI_USB_INTERFACE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 InterfaceNumber;
  UINT8 AlternateSetting;
  UINT8 NumEndpoints;
  UINT8 InterfaceClass;
  UINT8 InterfaceSubClass;
  UINT8 InterfaceProtocol;
  // Index of a string that describes the interface, not an interface number; 0 means there is
  // none.
  UINT8 Interface;
};
struct EFI_USB_DEVICE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  // Binary-coded decimal: 0x0200 stands for USB 2.0.
  UINT16 BcdUSB;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
  UINT8 MaxPacketSize0;
  UINT16 IdVendor;
  UINT16 IdProduct;
  UINT16 BcdDevice;
  // This and the next two are string indexes to pass as StringID, not text; 0 means the device has
  // no such string.
  UINT8 StrManufacturer;
  UINT8 StrProduct;
  UINT8 StrSerialNumber;
  UINT8 NumConfigurations;
};
#pragma pack(pop)
static_assert(sizeof(EFI_USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(EFI_USB_DEVICE_DESCRIPTOR) == 18);

#define USB_MASS_STORE_CLASS 0x08
// The subclass values below have this meaning only when InterfaceClass is USB_MASS_STORE_CLASS.
#define USB_MASS_STORE_RBC 0x01
#define USB_MASS_STORE_8020I 0x02
#define USB_MASS_STORE_QIC 0x03
#define USB_MASS_STORE_UFI 0x04
#define USB_MASS_STORE_8070I 0x05
#define USB_MASS_STORE_SCSI 0x06

struct EFI_USB_IO_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_INTERFACE_DESCRIPTOR)(EFI_USB_IO_PROTOCOL *This,
                                                                EFI_USB_INTERFACE_DESCRIPTOR *Descriptor);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_DEVICE_DESCRIPTOR)(EFI_USB_IO_PROTOCOL *This,
                                                             EFI_USB_DEVICE_DESCRIPTOR *Descriptor);
// String is a new pool string that the caller frees.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_STRING_DESCRIPTOR)(EFI_USB_IO_PROTOCOL *This, UINT16 LangID,
                                                             UINT8 StringID, CHAR16 **String);
// LangIDTable points into the device's own data (not freed); TableSize counts bytes.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_SUPPORTED_LANGUAGES)(EFI_USB_IO_PROTOCOL *This,
                                                               UINT16 **LangIDTable, UINT16 *TableSize);
// In C++ the empty list means no parameters, so a slot needs its real signature before it can be
// called with arguments.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_UNTYPED_MEMBER)();

struct EFI_USB_IO_PROTOCOL {
  EFI_USB_IO_UNTYPED_MEMBER UsbControlTransfer;
  EFI_USB_IO_UNTYPED_MEMBER UsbBulkTransfer;
  EFI_USB_IO_UNTYPED_MEMBER UsbAsyncInterruptTransfer;
  EFI_USB_IO_UNTYPED_MEMBER UsbSyncInterruptTransfer;
  EFI_USB_IO_UNTYPED_MEMBER UsbIsochronousTransfer;
  EFI_USB_IO_UNTYPED_MEMBER UsbAsyncIsochronousTransfer;
  // Slot 6, at byte 48: the six untyped pointers before it must stay for this offset to hold.
  EFI_USB_IO_GET_DEVICE_DESCRIPTOR UsbGetDeviceDescriptor;
  EFI_USB_IO_UNTYPED_MEMBER UsbGetConfigDescriptor;
  EFI_USB_IO_GET_INTERFACE_DESCRIPTOR UsbGetInterfaceDescriptor;
  EFI_USB_IO_UNTYPED_MEMBER UsbGetEndpointDescriptor;
  EFI_USB_IO_GET_STRING_DESCRIPTOR UsbGetStringDescriptor;
  EFI_USB_IO_GET_SUPPORTED_LANGUAGES UsbGetSupportedLanguages;
  EFI_USB_IO_UNTYPED_MEMBER UsbPortReset;
};
static_assert(sizeof(EFI_USB_IO_PROTOCOL) == 13 * 8);

inline EFI_GUID gEfiUsbIoProtocolGuid = EFI_USB_IO_PROTOCOL_GUID;
