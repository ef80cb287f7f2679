// The USB I/O interface of a volume's disk on the USB bus (class 08, sub-class 06,
// protocol 0x50: mass storage over SCSI, bulk only, given by its one interface).
#include <HostDevices/UsbIoDevice.h>

#include <cstdlib>
#include <cstring>

namespace host_devices {

namespace {

// A USB I/O protocol instance is built here that describes a mass-storage stick but transfers no
// data. ParseUsbIdentity turns text into vendor, product and serial, the constructor copies them
// into a heap-held State and fills the protocol's table, and Install adds that table to an
// existing handle. The callbacks find their State again by casting the protocol pointer, so the
// protocol must stay its first member. Install has to come before a string is requested, because
// strings are allocated through the boot services it stores.
constexpr uint8_t kManufacturerString = 1, kProductString = 2, kSerialString = 3;
constexpr uint16_t kEnglish = 0x0409;

}  // namespace

struct UsbIoDevice::State {
  EFI_USB_IO_PROTOCOL UsbIo{};  // first: the interface pointer is the state's
  UsbIdentity Identity;
  EFI_BOOT_SERVICES *Bs = nullptr;
  // Set only after a successful installation, which is how the destructor knows whether there is
  // an interface to remove.
  EFI_HANDLE Handle = nullptr;
  uint16_t Languages[1] = {kEnglish};

  static State *Of(EFI_USB_IO_PROTOCOL *This) { return reinterpret_cast<State *>(This); }

  // Placed by the constructor in the slots for transfers, configuration and endpoint descriptors
  // and port reset. It has no parameters because it looks at none.
  static EFI_STATUS EFIAPI Unsupported() { return EFI_UNSUPPORTED; }

  // Fields not set here stay zero from the initial clearing. That includes the device class, and
  // zero there tells a USB host to look for the class in the interface descriptor.
  static EFI_STATUS EFIAPI DeviceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *Out) {
    if (This == nullptr || Out == nullptr) return EFI_INVALID_PARAMETER;
    const State *S = Of(This);
    *Out = {};
    Out->Length = sizeof(EFI_USB_DEVICE_DESCRIPTOR);
    Out->DescriptorType = 1;
    Out->BcdUSB = 0x0200;
    Out->MaxPacketSize0 = 64;
    Out->IdVendor = S->Identity.Vendor;
    Out->IdProduct = S->Identity.Product;
    Out->StrManufacturer = kManufacturerString;
    Out->StrProduct = kProductString;
    // String index 0 means "no such string" in USB, so a device without a serial number does not
    // announce one. StringDescriptor applies the same test and refuses index 3 in that case.
    Out->StrSerialNumber = S->Identity.Serial.empty() ? 0 : kSerialString;
    Out->NumConfigurations = 1;
    return EFI_SUCCESS;
  }

  // Positional values: descriptor type 4, interface 0, alternate setting 0, two endpoints (the
  // bulk pair), then class, sub-class and protocol. The final 0 says that the interface has no
  // name string.
  static EFI_STATUS EFIAPI InterfaceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_INTERFACE_DESCRIPTOR *Out) {
    if (This == nullptr || Out == nullptr) return EFI_INVALID_PARAMETER;
    *Out = {sizeof(EFI_USB_INTERFACE_DESCRIPTOR), 4, 0, 0, 2, 0x08, 0x06, 0x50, 0};
    return EFI_SUCCESS;
  }

  // Each call returns a fresh pool copy, which the caller frees as the protocol demands. Languages
  // other than the one listed in SupportedLanguages get EFI_NOT_FOUND, as do unknown indexes.
  static EFI_STATUS EFIAPI StringDescriptor(EFI_USB_IO_PROTOCOL *This, UINT16 Language, UINT8 Id,
                                            CHAR16 **String) {
    if (This == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
    const State *S = Of(This);
    std::u16string Text;
    if (Language != kEnglish) return EFI_NOT_FOUND;
    if (Id == kManufacturerString) {
      Text = u"Zorn";
    } else if (Id == kProductString) {
      Text = u"Flash Disk";
    } else if (Id == kSerialString && !S->Identity.Serial.empty()) {
      Text = S->Identity.Serial;
    } else {
      return EFI_NOT_FOUND;
    }
    void *Copy = nullptr;
    // The size is in bytes and includes the terminator: "Flash Disk" has 10 characters and takes
    // 22 bytes.
    size_t Size = (Text.size() + 1) * sizeof(char16_t);
    if (EFI_ERROR(S->Bs->AllocatePool(EfiBootServicesData, Size, &Copy))) return EFI_OUT_OF_RESOURCES;
    memcpy(Copy, Text.c_str(), Size);
    *String = static_cast<CHAR16 *>(Copy);
    return EFI_SUCCESS;
  }

  // Returns a pointer into the State, not a copy, so the table is valid only while the device
  // exists and must not be freed. Size counts bytes, 2 for the single entry.
  static EFI_STATUS EFIAPI SupportedLanguages(EFI_USB_IO_PROTOCOL *This, UINT16 **Table, UINT16 *Size) {
    if (This == nullptr || Table == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
    *Table = Of(This)->Languages;
    *Size = sizeof(Of(This)->Languages);
    return EFI_SUCCESS;
  }
};

// Identity is cleared first and may be half filled after a failure, so it is to be used only when
// the result is true.
bool ParseUsbIdentity(const std::string &Text, UsbIdentity &Identity, std::string &Error) {
  auto Hex16 = [](const std::string &Part, uint16_t &Out) {
    char *End = nullptr;
    unsigned long Value = strtoul(Part.c_str(), &End, 16);
    // At most four digits keeps the value within 16 bits, so the cast below loses nothing. *End
    // rejects trailing characters such as the "g" in "12g4".
    if (Part.empty() || Part.size() > 4 || *End != 0) return false;
    Out = (uint16_t)Value;
    return true;
  };
  size_t First = Text.find(':');
  // For "1234:5678:AB", First is 4 and Second is 9, so the product is the 4 characters from
  // position 5. Without a second colon the product runs to the end of the text.
  size_t Second = First == std::string::npos ? First : Text.find(':', First + 1);
  Identity = {};
  if (First == std::string::npos || !Hex16(Text.substr(0, First), Identity.Vendor) ||
      !Hex16(Text.substr(First + 1, Second == std::string::npos ? Second : Second - First - 1),
             Identity.Product)) {
    Error = "bad usb identity '" + Text + "' (VID:PID[:SERIAL], hexadecimal ids)";
    return false;
  }
  // Everything after the second colon is the serial, further colons included. The cast through
  // unsigned char keeps a byte such as 0xE9 at 0x00E9; a signed char would extend it to 0xFFE9.
  if (Second != std::string::npos)
    for (char C : Text.substr(Second + 1)) Identity.Serial += (char16_t)(unsigned char)C;
  return true;
}

// State is on the heap, so the protocol's address stays the same for as long as this object lives.
UsbIoDevice::UsbIoDevice(const UsbIdentity &Identity) : State_(std::make_unique<State>()) {
  State_->Identity = Identity;
  auto Untyped = reinterpret_cast<EFI_USB_IO_UNTYPED_MEMBER>(&State::Unsupported);
  EFI_USB_IO_PROTOCOL &U = State_->UsbIo;
  U.UsbControlTransfer = U.UsbBulkTransfer = U.UsbAsyncInterruptTransfer = U.UsbSyncInterruptTransfer =
      Untyped;
  U.UsbIsochronousTransfer = U.UsbAsyncIsochronousTransfer = U.UsbGetConfigDescriptor = Untyped;
  U.UsbGetEndpointDescriptor = U.UsbPortReset = Untyped;
  U.UsbGetDeviceDescriptor = State::DeviceDescriptor;
  U.UsbGetInterfaceDescriptor = State::InterfaceDescriptor;
  U.UsbGetStringDescriptor = State::StringDescriptor;
  U.UsbGetSupportedLanguages = State::SupportedLanguages;
}

UsbIoDevice::~UsbIoDevice() {
  if (State_->Handle != nullptr)
    State_->Bs->UninstallMultipleProtocolInterfaces(State_->Handle, &gEfiUsbIoProtocolGuid, &State_->UsbIo,
                                                    nullptr);
}

EFI_STATUS UsbIoDevice::Install(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Handle) {
  // Stored before the interface becomes visible, because StringDescriptor uses it and may be
  // called as soon as the protocol is installed.
  State_->Bs = Bs;
  EFI_STATUS Status =
      Bs->InstallMultipleProtocolInterfaces(&Handle, &gEfiUsbIoProtocolGuid, &State_->UsbIo, nullptr);
  if (!EFI_ERROR(Status)) State_->Handle = Handle;
  return Status;
}

}  // namespace host_devices
