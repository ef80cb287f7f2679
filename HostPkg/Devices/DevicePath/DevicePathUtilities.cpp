// The device-path utilities protocol and the path builder.
#include <HostDevices/DevicePathServices.h>

#include <cstring>

namespace host_devices {

// Builds, measures and edits device paths as flat runs of bytes, in which a node starts with type,
// subtype and a 16-bit length, low byte first, that counts this four-byte header. The builder
// gathers nodes without a terminator and adds the end node only in the copy that Path() returns.
// The protocol functions receive no object, so they reach boot services through this static
// pointer, which the DevicePathServices constructor must set before they run; Install then
// publishes their tables. They assemble results in local buffers and hand out pool copies, with a
// size of 0 from DevicePathSize marking a null or malformed path.
EFI_BOOT_SERVICES *DevicePathServices::BootServices = nullptr;

// Adds up node lengths until the end-entire node, which is included in the result. A 6-byte PCI
// node followed by a 4-byte end node gives 10. End-instance nodes are stepped over like any other,
// so a multi-instance path is measured whole.
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit) {
  if (Path == nullptr) return 0;
  size_t Size = 0;
  const auto *Bytes = reinterpret_cast<const uint8_t *>(Path);
  for (;;) {
    // The whole header must lie within Limit before its length field may be read.
    if (Size + sizeof(EFI_DEVICE_PATH_PROTOCOL) > Limit) return 0;
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Size);
    size_t Length = NodeLength(Node);
    // A length below the header size must stop the walk: with 0, Size would not advance and the
    // loop would never end.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Size + Length > Limit) return 0;
    Size += Length;
    if (IsEndEntire(Node)) return Size;
  }
}

// Drops the prefix's end node so that further nodes can follow it. A null or malformed prefix
// measures 0 and adds nothing.
DevicePathBuilder::DevicePathBuilder(const EFI_DEVICE_PATH_PROTOCOL *Prefix) {
  size_t Size = DevicePathSize(Prefix);
  if (Size >= END_DEVICE_PATH_LENGTH) {
    const auto *P = reinterpret_cast<const uint8_t *>(Prefix);
    Nodes_.assign(P, P + Size - END_DEVICE_PATH_LENGTH);
  }
}

// The stored length covers header and body and is split low byte first: a 300-byte body gives 304,
// or 0x130, written as 0x30, 0x01. The field has 16 bits, so BodySize can be at most 65531.
DevicePathBuilder &DevicePathBuilder::Node(uint8_t Type, uint8_t SubType, const void *Body, size_t BodySize) {
  size_t Length = BodySize + 4;
  Nodes_.push_back(Type);
  Nodes_.push_back(SubType);
  Nodes_.push_back(static_cast<uint8_t>(Length));
  Nodes_.push_back(static_cast<uint8_t>(Length >> 8));
  const auto *B = static_cast<const uint8_t *>(Body);
  Nodes_.insert(Nodes_.end(), B, B + BodySize);
  return *this;
}

// The bytes go in unchanged, so Node must already carry its own four-byte header.
DevicePathBuilder &DevicePathBuilder::RawNode(const Bytes &Node) {
  Nodes_.insert(Nodes_.end(), Node.begin(), Node.end());
  return *this;
}

DevicePathBuilder &DevicePathBuilder::Pci(uint8_t Device, uint8_t Function) {
  // The node stores the function before the device, the reverse of the argument order: Pci(0x1F,
  // 2) writes 02 1F.
  uint8_t Body[2] = {Function, Device};
  return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, Body, sizeof(Body));
}

DevicePathBuilder &DevicePathBuilder::PciRoot(uint32_t Uid) {
  // PNP0A03 is the ACPI hardware id of a PCI root bridge; the unique id after it tells several
  // bridges apart.
  uint32_t Body[2] = {EISA_PNP_ID(0x0A03), Uid};
  return Node(ACPI_DEVICE_PATH, ACPI_DP, Body, sizeof(Body));
}

DevicePathBuilder &DevicePathBuilder::Sata(uint16_t Port, uint16_t Multiplier, uint16_t Lun) {
  uint16_t Body[3] = {Port, Multiplier, Lun};
  return Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, Body, sizeof(Body));
}

DevicePathBuilder &DevicePathBuilder::Scsi(uint16_t Pun, uint16_t Lun) {
  uint16_t Body[2] = {Pun, Lun};
  return Node(MESSAGING_DEVICE_PATH, MSG_SCSI_DP, Body, sizeof(Body));
}

DevicePathBuilder &DevicePathBuilder::Usb(uint8_t Port, uint8_t Interface) {
  uint8_t Body[2] = {Port, Interface};
  return Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, Body, sizeof(Body));
}

DevicePathBuilder &DevicePathBuilder::Nvme(uint32_t Namespace, uint64_t Eui) {
  // Packed by hand, because a struct of a 32-bit and a 64-bit field would normally be padded to 16
  // bytes while the node body has 12.
  uint8_t Body[12];
  std::memcpy(Body, &Namespace, 4);
  std::memcpy(Body + 4, &Eui, 8);
  return Node(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, Body, sizeof(Body));
}

DevicePathBuilder &DevicePathBuilder::Ata(uint8_t PrimarySecondary, uint8_t SlaveMaster, uint16_t Lun) {
  uint8_t Body[4] = {PrimarySecondary, SlaveMaster, static_cast<uint8_t>(Lun),
                     static_cast<uint8_t>(Lun >> 8)};
  return Node(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, Body, sizeof(Body));
}

DevicePathBuilder &DevicePathBuilder::HardDrive(uint32_t Number, uint64_t Start, uint64_t Size,
                                                const uint8_t Signature[16], uint8_t MbrType,
                                                uint8_t SignatureType) {
  // The fields are packed without gaps: 4 + 8 + 8 + 16 + 1 + 1 = 38. Signature must point to 16
  // readable bytes even when the signature type makes no use of them.
  uint8_t Body[38];
  std::memcpy(Body, &Number, 4);
  std::memcpy(Body + 4, &Start, 8);
  std::memcpy(Body + 12, &Size, 8);
  std::memcpy(Body + 20, Signature, 16);
  Body[36] = MbrType;
  Body[37] = SignatureType;
  return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, Body, sizeof(Body));
}

DevicePathBuilder &DevicePathBuilder::CdRom(uint32_t BootEntry, uint64_t Start, uint64_t Size) {
  uint8_t Body[20];
  std::memcpy(Body, &BootEntry, 4);
  std::memcpy(Body + 4, &Start, 8);
  std::memcpy(Body + 12, &Size, 8);
  return Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, Body, sizeof(Body));
}

DevicePathBuilder &DevicePathBuilder::FilePath(std::u16string_view Name) {
  // A string_view need not end in a null, but the node must, so the copy supplies one. A name of 5
  // characters gives a body of (5 + 1) * 2 = 12 bytes.
  std::u16string Text(Name);
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Text.c_str(), (Text.size() + 1) * 2);
}

DevicePathBuilder &DevicePathBuilder::VendorHardware(const EFI_GUID &Guid, const Bytes &Data) {
  Bytes Body(sizeof(EFI_GUID) + Data.size());
  std::memcpy(Body.data(), &Guid, sizeof(EFI_GUID));
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!Data.empty()) std::memcpy(Body.data() + sizeof(EFI_GUID), Data.data(), Data.size());
  return Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Body.data(), Body.size());
}

// Terminates a copy, so the builder can be extended and asked again later. With no nodes the
// result is just the four-byte end node.
Bytes DevicePathBuilder::Path() const {
  Bytes Out = Nodes_;
  Out.insert(Out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Out;
}

namespace {

// Callers often pass a local buffer that dies on return, so the result has to be a copy of its
// own.
EFI_DEVICE_PATH_PROTOCOL *PoolPath(const uint8_t *Data, size_t Size) {
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolCopy(DevicePathServices::BootServices, Data, Size));
}

const uint8_t kEnd[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

UINTN EFIAPI GetDevicePathSize(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  return DevicePathSize(Path);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI DuplicateDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  size_t Size = DevicePathSize(Path);
  if (Size == 0) return nullptr;
  return PoolPath(reinterpret_cast<const uint8_t *>(Path), Size);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *Src1,
                                                  CONST EFI_DEVICE_PATH_PROTOCOL *Src2) {
  // Two null sources give a valid empty path, not null; with one null source the other is
  // duplicated.
  if (Src1 == nullptr && Src2 == nullptr) return PoolPath(kEnd, sizeof(kEnd));
  if (Src1 == nullptr) return DuplicateDevicePath(Src2);
  if (Src2 == nullptr) return DuplicateDevicePath(Src1);
  size_t Size1 = DevicePathSize(Src1), Size2 = DevicePathSize(Src2);
  if (Size1 == 0 || Size2 == 0) return nullptr;
  // Leaves out the first path's end node and keeps the second's, so exactly one terminates the
  // result: sizes 10 and 10 give 16.
  Bytes Out(reinterpret_cast<const uint8_t *>(Src1), reinterpret_cast<const uint8_t *>(Src1) + Size1 - 4);
  Out.insert(Out.end(), reinterpret_cast<const uint8_t *>(Src2),
             reinterpret_cast<const uint8_t *>(Src2) + Size2);
  return PoolPath(Out.data(), Out.size());
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDeviceNode(CONST EFI_DEVICE_PATH_PROTOCOL *Path,
                                                  CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  // A null node means nothing to append, so the result is a copy of Path, or an empty path if that
  // is null too.
  if (Node == nullptr) return Path == nullptr ? PoolPath(kEnd, sizeof(kEnd)) : DuplicateDevicePath(Path);
  size_t NodeSize = NodeLength(Node);
  if (NodeSize < 4) return nullptr;
  Bytes Out;
  if (Path != nullptr) {
    size_t Size = DevicePathSize(Path);
    if (Size == 0) return nullptr;
    // The old end node is cut off here and a new one is added after Node. A 6-byte node on a
    // 10-byte path gives 6 + 6 + 4 = 16 bytes; a null Path gives Node and an end node alone.
    Out.assign(reinterpret_cast<const uint8_t *>(Path), reinterpret_cast<const uint8_t *>(Path) + Size - 4);
  }
  Out.insert(Out.end(), reinterpret_cast<const uint8_t *>(Node),
             reinterpret_cast<const uint8_t *>(Node) + NodeSize);
  Out.insert(Out.end(), kEnd, kEnd + 4);
  return PoolPath(Out.data(), Out.size());
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePathInstance(CONST EFI_DEVICE_PATH_PROTOCOL *Path,
                                                          CONST EFI_DEVICE_PATH_PROTOCOL *Instance) {
  // Unlike AppendDevicePath, a null second argument is refused here.
  if (Instance == nullptr) return nullptr;
  if (Path == nullptr) return DuplicateDevicePath(Instance);
  size_t Size1 = DevicePathSize(Path), Size2 = DevicePathSize(Instance);
  if (Size1 == 0 || Size2 == 0) return nullptr;
  Bytes Out(reinterpret_cast<const uint8_t *>(Path), reinterpret_cast<const uint8_t *>(Path) + Size1);
  // The first path keeps its end node, but the subtype changes so that it separates instances. The
  // subtype is the second of the last four bytes: in a 10-byte path the end node starts at 6 and
  // index 7 is changed.
  Out[Size1 - 3] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
  Out.insert(Out.end(), reinterpret_cast<const uint8_t *>(Instance),
             reinterpret_cast<const uint8_t *>(Instance) + Size2);
  return PoolPath(Out.data(), Out.size());
}

// Returns a copy of the current instance and moves *Instance to the next one, or to null after the
// last, so callers loop until it is null. The moved pointer still points into the original path,
// which must stay alive meanwhile.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetNextDevicePathInstance(EFI_DEVICE_PATH_PROTOCOL **Instance, UINTN *Size) {
  if (Instance == nullptr || *Instance == nullptr || Size == nullptr) return nullptr;
  if (DevicePathSize(*Instance) == 0) {
    *Instance = nullptr;
    *Size = 0;
    return nullptr;
  }
  const auto *Start = reinterpret_cast<const uint8_t *>(*Instance);
  const EFI_DEVICE_PATH_PROTOCOL *Node = *Instance;
  while (!IsEndNode(Node)) Node = NextNode(Node);
  // The end node found is not counted, since it may be only an instance separator; the copy gets
  // an end-entire node instead. A 6-byte instance is thus reported as 10 bytes.
  size_t Length = reinterpret_cast<const uint8_t *>(Node) - Start;
  Bytes Out(Start, Start + Length);
  Out.insert(Out.end(), kEnd, kEnd + 4);
  *Size = Out.size();
  *Instance = Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE
                  ? nullptr
                  : const_cast<EFI_DEVICE_PATH_PROTOCOL *>(NextNode(Node));
  return PoolPath(Out.data(), Out.size());
}

BOOLEAN EFIAPI IsDevicePathMultiInstance(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (DevicePathSize(Path) == 0) return FALSE;
  // The size check above guarantees that this walk meets an end-entire node. As the loop condition
  // has ruled that one out, an end node seen in the body is an instance separator.
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsEndEntire(Node); Node = NextNode(Node)) {
    if (IsEndNode(Node)) return TRUE;
  }
  return FALSE;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI CreateDeviceNode(UINT8 Type, UINT8 SubType, UINT16 Length) {
  if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
  // Length counts the header, so 4 gives a node without a body. The body is zeroed for the caller
  // to fill in.
  Bytes Out(Length, 0);
  Out[0] = Type;
  Out[1] = SubType;
  Out[2] = static_cast<uint8_t>(Length);
  Out[3] = static_cast<uint8_t>(Length >> 8);
  return PoolPath(Out.data(), Out.size());
}

CHAR16 *EFIAPI NodeToTextMember(CONST EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly,
                                BOOLEAN Shortcuts) {
  // A single node has no end node after it, so only its own length is checked; PathToTextMember
  // walks the whole path instead.
  if (Node == nullptr || NodeLength(Node) < 4) return nullptr;
  return PoolString(DevicePathServices::BootServices, DeviceNodeToText(Node, DisplayOnly, Shortcuts));
}

CHAR16 *EFIAPI PathToTextMember(CONST EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly,
                                BOOLEAN Shortcuts) {
  if (DevicePathSize(Path) == 0) return nullptr;
  return PoolString(DevicePathServices::BootServices, DevicePathToText(Path, DisplayOnly, Shortcuts));
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI TextToNodeMember(CONST CHAR16 *Text) {
  if (Text == nullptr) return nullptr;
  auto Node = TextToDeviceNode(Utf16(Text));
  if (!Node) return nullptr;
  return PoolPath(Node->data(), Node->size());
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI TextToPathMember(CONST CHAR16 *Text) {
  if (Text == nullptr) return nullptr;
  auto Path = TextToDevicePath(Utf16(Text));
  if (!Path) return nullptr;
  return PoolPath(Path->data(), Path->size());
}

}  // namespace

DevicePathServices::DevicePathServices(EFI_BOOT_SERVICES *Bs) : Bs_(Bs) {
  BootServices = Bs;
  // The tables are filled by position, so the order here must match the order of members in each
  // protocol structure.
  Utilities = {GetDevicePathSize,         DuplicateDevicePath,      AppendDevicePath,
               AppendDeviceNode,          AppendDevicePathInstance, GetNextDevicePathInstance,
               IsDevicePathMultiInstance, CreateDeviceNode};
  ToText = {NodeToTextMember, PathToTextMember};
  FromText = {TextToNodeMember, TextToPathMember};
}

DevicePathServices::~DevicePathServices() {
  // Handle_ is set only by a successful Install, so an object that never installed has nothing to
  // remove.
  if (Handle_ != nullptr) {
    Bs_->UninstallMultipleProtocolInterfaces(Handle_, &gEfiDevicePathUtilitiesProtocolGuid, &Utilities,
                                             &gEfiDevicePathToTextProtocolGuid, &ToText,
                                             &gEfiDevicePathFromTextProtocolGuid, &FromText, nullptr);
  }
  // A later instance may have replaced the shared pointer; clearing it then would cut off that
  // instance's functions.
  if (BootServices == Bs_) BootServices = nullptr;
}

// Boot services keep the addresses of these three members, so the object must stay in place while
// they are installed. A null *Handle asks for a new handle, which comes back through the same
// pointer.
EFI_STATUS DevicePathServices::Install(EFI_HANDLE *Handle) {
  EFI_STATUS Status = Bs_->InstallMultipleProtocolInterfaces(
      Handle, &gEfiDevicePathUtilitiesProtocolGuid, &Utilities, &gEfiDevicePathToTextProtocolGuid, &ToText,
      &gEfiDevicePathFromTextProtocolGuid, &FromText, nullptr);
  if (!EFI_ERROR(Status)) Handle_ = *Handle;
  return Status;
}

}  // namespace host_devices
