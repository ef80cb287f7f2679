// Walks arbitrary bytes as a device path with the library's node accessors, and runs
// the library's routines over the paths and file names that come out of them.
//
// The node accessors (DevicePathType, NodeLength, NodeNext, IsDevicePathEnd, ...)
// take a node and no size: they trust that the node's four header bytes are there
// and that its length is right. The walk here therefore checks, before each call,
// that a whole header lies inside the input and that the length stays inside it, as
// any reader of a path from outside must. Only a path that ends properly is given to
// the size, copy, join and text routines (which also trust their input).
// MakeFileDevicePath takes an arbitrary name of arbitrary length.
//
// Input: byte 0 holds options (bit 0: place the path at an odd address; bit 1: give
// the path to a handle for MakeFileDevicePath; bits 2-7: how often the file name is
// repeated, to reach names too long for a node), bytes 1-2 the path's length, then
// the path, then the file name (UCS-2).
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FakeBootServices.h"
#include "FakeDevicePath.h"
#include "FakeMachine.h"

namespace {

void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "DevicePathFuzz: %s\n", What);
    std::abort();
  }
}

struct Walk {
  bool Ended = false;   // reached the end of the whole path inside the bytes
  bool Textual = true;  // every file-path node holds a terminated name at an even address
  size_t Size = 0;      // bytes up to and including the end node
};

Walk WalkNodes(const uint8_t *Bytes, size_t Size) {
  Walk Result;
  const uint8_t *Node = Bytes;
  for (;;) {
    size_t Left = Size - (size_t)(Node - Bytes);
    if (Left < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return Result;
    UINTN Length = NodeLength(Node);
    Check(Length == (UINTN)(Node[2] | Node[3] << 8), "node length");
    Check(DevicePathType(Node) == Node[0] && DevicePathSubType(Node) == Node[1], "node type");
    Check(NodeIsEndType(Node) == (Node[0] == END_DEVICE_PATH_TYPE), "end type");
    Check(IsDevicePathEnd(Node) ==
              (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE),
          "path end");
    if (IsDevicePathEnd(Node)) {
      if (Length != END_DEVICE_PATH_LENGTH) return Result;
      Result.Ended = true;
      Result.Size = (size_t)(Node - Bytes) + Length;
      return Result;
    }
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > Left) return Result;
    if (Node[0] == MEDIA_DEVICE_PATH && Node[1] == MEDIA_FILEPATH_DP) {
      bool Terminated = false;
      for (size_t At = 4; At + 1 < Length && !Terminated; At += 2)
        Terminated = Node[At] == 0 && Node[At + 1] == 0;
      Result.Textual = Result.Textual && Terminated && ((uintptr_t)Node & 1) == 0;
    }
    const uint8_t *Next = reinterpret_cast<const uint8_t *>(NodeNext(Node));
    Check(Next == Node + Length, "next node");
    Node = Next;
  }
}

size_t PathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return DevicePathByteSize(Path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 3) return 0;
  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Services;
  zorn_test::FakeDevicePathProtocols Paths;
  mDevicePathLibDevicePathUtilities = nullptr;
  mDevicePathToText = nullptr;
  Services.InstallProtocol(Services.NewHandle(), gEfiDevicePathUtilitiesProtocolGuid, &Paths.Utilities);
  Services.InstallProtocol(Services.NewHandle(), gEfiDevicePathToTextProtocolGuid, &Paths.ToText);
  DevicePathLibConstructor(gImageHandle, gST);

  bool Odd = (Data[0] & 1) != 0;
  bool OnHandle = (Data[0] & 2) != 0;
  size_t Repeat = (Data[0] >> 2) + 1;
  size_t PathLength = Data[1] | Data[2] << 8;
  Data += 3;
  Size -= 3;
  if (PathLength > Size) PathLength = Size;

  // The path in an allocation of its exact size (plus one byte in front when odd).
  std::unique_ptr<uint8_t[]> Storage(new uint8_t[PathLength + (Odd ? 1 : 0)]);
  uint8_t *Path = Storage.get() + (Odd ? 1 : 0);
  if (PathLength > 0) std::memcpy(Path, Data, PathLength);
  Walk W = WalkNodes(Path, PathLength);

  EFI_DEVICE_PATH_PROTOCOL *Valid = nullptr;
  if (W.Ended) {
    Valid = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
    Check(PathSize(Valid) == W.Size, "path size");
    EFI_DEVICE_PATH_PROTOCOL *Copy = CloneDevicePath(Valid);
    Check(Copy != nullptr && std::memcmp(Copy, Valid, W.Size) == 0, "path copy");
    EFI_DEVICE_PATH_PROTOCOL *Joined = JoinDevicePaths(Valid, Copy);
    Check(Joined != nullptr && PathSize(Joined) == 2 * W.Size - END_DEVICE_PATH_LENGTH, "joined size");
    PoolFree(Joined);
    PoolFree(Copy);
    // The fake to-text protocol reads names as aligned, terminated UCS-2.
    if (W.Textual) {
      CHAR16 *Text = DevicePathAsText(Valid, TRUE, FALSE);
      if (Text != nullptr) PoolFree(Text);
    }
  }

  // The file name: the rest as UCS-2 up to its first NUL, repeated.
  std::vector<CHAR16> Unit;
  for (size_t At = PathLength; At + 1 < Size; At += 2) {
    CHAR16 C = (CHAR16)(Data[At] | Data[At + 1] << 8);
    if (C == 0) break;
    Unit.push_back(C);
  }
  std::vector<CHAR16> NameText;
  for (size_t Index = 0; Index < Repeat; Index++) NameText.insert(NameText.end(), Unit.begin(), Unit.end());
  std::unique_ptr<CHAR16[]> Name(new CHAR16[NameText.size() + 1]);
  if (!NameText.empty()) std::memcpy(Name.get(), NameText.data(), NameText.size() * sizeof(CHAR16));
  Name[NameText.size()] = 0;

  EFI_HANDLE Device = nullptr;
  size_t DeviceSize = END_DEVICE_PATH_LENGTH;
  if (OnHandle && Valid != nullptr) {
    Device = Services.NewHandle();
    EFI_GUID Guid = EFI_DEVICE_PATH_PROTOCOL_GUID;
    Services.InstallProtocol(Device, Guid, Valid);
    DeviceSize = W.Size;
  }
  size_t NameSize = (NameText.size() + 1) * sizeof(CHAR16);
  size_t Reports = Machine.Assertions.size();
  EFI_DEVICE_PATH_PROTOCOL *FilePath = MakeFileDevicePath(Device, Name.get());
  if (NameSize + sizeof(EFI_DEVICE_PATH_PROTOCOL) >= 0x10000) {
    Check(FilePath == nullptr, "a name too long for a node was taken");
    Check(Machine.Assertions.size() == Reports + 1, "a name too long for a node was not reported");
  } else {
    Check(FilePath != nullptr, "no file path");
    size_t Expected = DeviceSize - END_DEVICE_PATH_LENGTH + 4 + NameSize + END_DEVICE_PATH_LENGTH;
    Check(PathSize(FilePath) == Expected, "file path size");
    const uint8_t *Node = reinterpret_cast<const uint8_t *>(FilePath) + DeviceSize - END_DEVICE_PATH_LENGTH;
    Check(DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_FILEPATH_DP,
          "file node");
    Check(NodeLength(Node) == 4 + NameSize, "file node length");
    Check(std::memcmp(Node + 4, Name.get(), NameSize) == 0, "file node name");
    Check(IsDevicePathEnd(NodeNext(Node)), "file path end");
    PoolFree(FilePath);
  }
  mDevicePathLibDevicePathUtilities = nullptr;
  mDevicePathToText = nullptr;
  Check(Services.LivePool.empty(), "leaked pool");
  return 0;
}
