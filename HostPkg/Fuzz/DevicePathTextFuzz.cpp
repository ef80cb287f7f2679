// Device-path text both ways. Arbitrary bytes that form a well-ended path are printed
// and read back, which must give the same bytes; arbitrary text that reads as a path is
// printed and read again, which must give the path it first read as. The display form
// (shortened, for people) is printed too, for its own sake.
//
// Input: byte 0 selects the direction (bit 0 set: the rest is text, UCS-2 little-endian;
// clear: the rest is the path's bytes, in an allocation of their exact size).
#include <HostDevices/DevicePathServices.h>

#include <cstring>
#include <memory>
#include <string>

#include "FuzzCheck.h"

namespace {

using host_devices::Bytes;

void Check(bool Condition, const char *What) {
  FuzzCheck(Condition, "DevicePathTextFuzz", What);
}

void RoundTrip(const Bytes &Path, const char *What) {
  auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
  host_devices::DevicePathToText(Node, true, true);
  std::u16string Text = host_devices::DevicePathToText(Node, false, false);
  std::optional<Bytes> Back = host_devices::TextToDevicePath(Text);
  Check(Back.has_value(), What);
  Check(*Back == Path, What);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  bool FromText = (Data[0] & 1) != 0;
  Data++;
  Size--;
  if (FromText) {
    std::u16string Text;
    for (size_t At = 0; At + 1 < Size; At += 2) Text.push_back((char16_t)(Data[At] | Data[At + 1] << 8));
    std::optional<Bytes> Path = host_devices::TextToDevicePath(Text);
    if (Path.has_value()) {
      Check(host_devices::DevicePathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path->data())) ==
                Path->size(),
            "text gave a malformed path");
      RoundTrip(*Path, "a path read from text does not print back to itself");
    }
    host_devices::TextToDeviceNode(Text);
    return 0;
  }
  std::unique_ptr<uint8_t[]> Exact(new uint8_t[Size == 0 ? 1 : Size]);
  if (Size != 0) std::memcpy(Exact.get(), Data, Size);
  auto *Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Exact.get());
  size_t PathSize = Size >= 4 ? host_devices::DevicePathSize(Path, Size) : 0;
  if (PathSize == 0) return 0;
  Check(PathSize <= Size, "path size past the bytes");
  // End nodes are four bytes and either end an instance or the path; no text names
  // others, nor an instance without nodes (the empty path aside).
  bool InstanceEmpty = true;
  for (size_t At = 0; At < PathSize;) {
    const uint8_t *Node = Exact.get() + At;
    size_t Length = host_devices::NodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node));
    if (Node[0] == END_DEVICE_PATH_TYPE) {
      if (Length != 4 ||
          (Node[1] != END_ENTIRE_DEVICE_PATH_SUBTYPE && Node[1] != END_INSTANCE_DEVICE_PATH_SUBTYPE))
        return 0;
      if (InstanceEmpty && !(At == 0 && Length == PathSize)) return 0;
      InstanceEmpty = true;
    } else {
      InstanceEmpty = false;
    }
    At += Length;
  }
  RoundTrip(Bytes(Exact.get(), Exact.get() + PathSize), "printed path does not read back");
  return 0;
}
