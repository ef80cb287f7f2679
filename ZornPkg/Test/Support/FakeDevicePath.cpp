/*
 * Implements device path utilities and a text converter over raw node bytes, plus a builder for
 * test paths. A node starts with type, subtype and a two-byte length, and walks go from node to
 * node until the 0x7F, 0xFF end node. Paths and texts returned through the protocols are made by
 * PoolCopy, so a failed pool allocation shows up as a null result. The copies go through gBS,
 * which must be set up before the first call.
 */
#include "FakeDevicePath.h"

#include <Library/UefiBootServicesTableLib.h>

#include <cstring>

namespace zorn_test {

FakeDevicePathProtocols *FakeDevicePathProtocols::Current = nullptr;

namespace {

unsigned LengthOf(const uint8_t *Node) {
  // The length is little-endian and includes the four header bytes: 0x10, 0x01 is 272.
  return Node[2] | (Node[3] << 8);
}

size_t SizeOf(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const uint8_t *Node = reinterpret_cast<const uint8_t *>(Path);
  // Needs an end node and nonzero node lengths, or the walk would not stop; an end-of-instance
  // node (0x7F, 0x01) is stepped over. One 12-byte node gives 12 + 4 = 16.
  size_t Size = 0;
  while (!(Node[Size] == 0x7F && Node[Size + 1] == 0xFF)) Size += LengthOf(Node + Size);
  return Size + 4;
}

EFI_DEVICE_PATH_PROTOCOL *PoolCopy(const void *Data, size_t Size) {
  void *Buffer = nullptr;
  if (gBS->AllocatePool(EfiBootServicesData, Size, &Buffer) != EFI_SUCCESS) return nullptr;
  std::memcpy(Buffer, Data, Size);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
}

UINTN EFIAPI GetSize(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  return Path == nullptr ? 0 : SizeOf(Path);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI Duplicate(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  return Path == nullptr ? nullptr : PoolCopy(Path, SizeOf(Path));
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI Append(CONST EFI_DEVICE_PATH_PROTOCOL *First,
                                        CONST EFI_DEVICE_PATH_PROTOCOL *Second) {
  static const uint8_t End[4] = {0x7F, 0xFF, 4, 0};
  if (First == nullptr && Second == nullptr) return PoolCopy(End, 4);
  if (First == nullptr) return Duplicate(Second);
  if (Second == nullptr) return Duplicate(First);
  // The first path loses its end node, so that the second one's closes the joined path: 16 and 20
  // bytes give 12 + 20 = 32.
  std::vector<uint8_t> Bytes(reinterpret_cast<const uint8_t *>(First),
                             reinterpret_cast<const uint8_t *>(First) + SizeOf(First) - 4);
  Bytes.insert(Bytes.end(), reinterpret_cast<const uint8_t *>(Second),
               reinterpret_cast<const uint8_t *>(Second) + SizeOf(Second));
  return PoolCopy(Bytes.data(), Bytes.size());
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendNode(CONST EFI_DEVICE_PATH_PROTOCOL *First,
                                            CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node == nullptr) return First == nullptr ? Append(nullptr, nullptr) : Duplicate(First);
  std::vector<uint8_t> Single(
      reinterpret_cast<const uint8_t *>(Node),
      reinterpret_cast<const uint8_t *>(Node) + LengthOf(reinterpret_cast<const uint8_t *>(Node)));
  // A lone node is not yet a path; closing it with an end node lets Append measure and join it as
  // one.
  Single.insert(Single.end(), {0x7F, 0xFF, 4, 0});
  return Append(First, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Single.data()));
}

CHAR16 *EFIAPI PathToText(CONST EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  FakeDevicePathProtocols *Self = FakeDevicePathProtocols::Current;
  Self->TextCalls++;
  Self->LastDisplayOnly = DisplayOnly;
  Self->LastAllowShortcuts = AllowShortcuts;
  // FailText holds addresses, not contents, so an equal copy of a listed path still converts. The
  // call is recorded either way.
  if (Path == nullptr || Self->FailText.count(Path) != 0) return nullptr;
  std::u16string Text = FakeDevicePathProtocols::TextOf(Path);
  return reinterpret_cast<CHAR16 *>(PoolCopy(Text.c_str(), (Text.size() + 1) * sizeof(CHAR16)));
}

}  // namespace

DevicePathBuilder &DevicePathBuilder::Node(uint8_t Type, uint8_t SubType, const std::vector<uint8_t> &Data) {
  size_t Length = 4 + Data.size();
  Bytes_.insert(Bytes_.end(), {Type, SubType, uint8_t(Length & 0xFF), uint8_t(Length >> 8)});
  Bytes_.insert(Bytes_.end(), Data.begin(), Data.end());
  return *this;
}

DevicePathBuilder &DevicePathBuilder::File(const std::u16string &Name) {
  // The terminator is stored in the node because TextOf reads the name up to it: "a.efi" gives 12
  // data bytes and a node length of 16.
  std::vector<uint8_t> Data((Name.size() + 1) * 2);
  std::memcpy(Data.data(), Name.c_str(), Data.size());
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Data);
}

std::vector<uint8_t> DevicePathBuilder::Build() const {
  // Works on a copy, so nodes can still be added after a Build.
  std::vector<uint8_t> Bytes = Bytes_;
  Bytes.insert(Bytes.end(), {0x7F, 0xFF, 4, 0});
  return Bytes;
}

std::u16string FakeDevicePathProtocols::TextOf(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const uint8_t *Node = reinterpret_cast<const uint8_t *>(Path);
  std::u16string Text;
  while (!(Node[0] == 0x7F && Node[1] == 0xFF)) {
    if (!Text.empty()) Text += u"/";
    if (Node[0] == MEDIA_DEVICE_PATH && Node[1] == MEDIA_FILEPATH_DP) {
      Text += reinterpret_cast<const char16_t *>(Node + 4);
    } else {
      std::string Ascii = "Node(" + std::to_string(Node[0]) + "," + std::to_string(Node[1]) + ")";
      Text += std::u16string(Ascii.begin(), Ascii.end());
    }
    Node += LengthOf(Node);
  }
  return Text;
}

FakeDevicePathProtocols::FakeDevicePathProtocols() {
  Current = this;
  Utilities.GetDevicePathSize = GetSize;
  Utilities.DuplicateDevicePath = Duplicate;
  Utilities.AppendDevicePath = Append;
  Utilities.AppendDeviceNode = AppendNode;
  ToText.ConvertDevicePathToText = PathToText;
}

}  // namespace zorn_test
