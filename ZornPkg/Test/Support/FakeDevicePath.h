// Device path utilities and to-text protocols for unit tests, and helpers that build
// device paths. Results are pool buffers of the fake boot services (freed with
// PoolFree by the code under test).
#pragma once

#include <Protocol/DevicePathToText.h>
#include <Protocol/DevicePathUtilities.h>

#include <set>
#include <string>
#include <vector>

namespace zorn_test {

// A device path as bytes, ended by the end node.
class DevicePathBuilder {
 public:
  DevicePathBuilder &Node(uint8_t Type, uint8_t SubType, const std::vector<uint8_t> &Data = {});
  DevicePathBuilder &File(const std::u16string &Name);
  std::vector<uint8_t> Build() const;  // the nodes and the end node

 private:
  std::vector<uint8_t> Bytes_;
};

// Text of a path: file-path nodes give their name, other nodes "Node(type,subtype)",
// joined by "/". Paths listed in FailText give no text.
class FakeDevicePathProtocols {
 public:
  FakeDevicePathProtocols();
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL Utilities{};
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL ToText{};
  std::set<const void *> FailText;
  unsigned TextCalls = 0;
  BOOLEAN LastDisplayOnly = FALSE;
  BOOLEAN LastAllowShortcuts = FALSE;

  static FakeDevicePathProtocols *Current;
  static std::u16string TextOf(const EFI_DEVICE_PATH_PROTOCOL *Path);
};

}  // namespace zorn_test
