// Feeds arbitrary configuration strings to the configuration-routing protocol: routed
// requests (to a driver whose device path is "PciRoot(0x0)/Pci(0x1,0x0)"), and the
// conversions between blocks and OFFSET/WIDTH/VALUE strings. Nothing outside the given
// block may be read or written, a result is a terminated pool string and progress
// stays inside the request.
//
// Input: byte 0 selects the routine (bits 0-1: extract, route, block to config, config
// to block), byte 1 the block's size; the rest is the string, UCS-2 little-endian.
#include <HostDevices/DevicePathServices.h>
#include <HostDevices/HiiServices.h>
#include <HostPlatform/Platform.h>

#include <cstring>
#include <memory>
#include <string>

#include "FuzzCheck.h"

namespace {

void Check(bool Condition, const char *What) {
  FuzzCheck(Condition, "ConfigRoutingFuzz", What);
}

// The reply is the same whatever the request asks, so a routed extraction has a known driver
// answer to work on. It is allocated from the current platform's pool, and whoever receives it
// must free it, or the live-allocation count at the end of the run is off.
EFI_STATUS EFIAPI DriverExtract(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING Request,
                                EFI_STRING *Progress, EFI_STRING *Results) {
  static const char16_t Answer[] = u"GUID=00&NAME=00&PATH=00&OFFSET=0&WIDTH=1&VALUE=5a";
  *Progress = Request;
  *Results = (EFI_STRING)host::Platform::Current()->AllocatePool(sizeof(Answer));
  // sizeof counts bytes and includes the terminating zero, so the copy is a complete string.
  std::memcpy(*Results, Answer, sizeof(Answer));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverRoute(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING Configuration,
                              EFI_STRING *Progress) {
  // Walks to the terminator and reports it as the progress, which means the whole configuration
  // was taken.
  size_t Length = 0;
  while (Configuration[Length] != 0) Length++;
  *Progress = Configuration + Length;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverCallback(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION, EFI_QUESTION_ID,
                                 UINT8, EFI_IFR_TYPE_VALUE *, EFI_BROWSER_ACTION_REQUEST *) {
  return EFI_UNSUPPORTED;
}

// The end is inclusive because progress may rest on the terminator: for a three-character text,
// offsets 0 to 3 pass and 4 fails.
bool Inside(const CHAR16 *At, const CHAR16 *Text, size_t Length) {
  return At >= Text && At <= Text + Length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 2) return 0;
  unsigned Routine = Data[0] & 3;
  size_t BlockSize = Data[1];
  std::u16string Text;
  // Bytes 41 00 become u'A'; an odd last byte is dropped.
  for (size_t At = 2; At + 1 < Size; At += 2) Text.push_back((char16_t)(Data[At] | Data[At + 1] << 8));
  // Cuts the text at its first zero, so its size is the length a callee sees and the progress
  // bound below matches it.
  Text.resize(std::char_traits<char16_t>::length(Text.c_str()));
  // Holds just the text and its terminator, so a sanitizer can see a read beyond them.
  std::unique_ptr<CHAR16[]> Request(new CHAR16[Text.size() + 1]);
  std::memcpy(Request.get(), Text.c_str(), (Text.size() + 1) * sizeof(CHAR16));

  static host::Platform *P = new host::Platform();
  static host_devices::HiiServices *Hii = new host_devices::HiiServices(P->BootServices());
  static EFI_HII_CONFIG_ACCESS_PROTOCOL Access = {DriverExtract, DriverRoute, DriverCallback};
  // Runs once per process. The path and the access table are static because the handle keeps
  // pointers to them across runs.
  static bool Installed = [] {
    static host_devices::Bytes Path = host_devices::DevicePathBuilder().PciRoot(0).Pci(1, 0).Path();
    EFI_HANDLE Driver = nullptr;
    return !EFI_ERROR(P->BootServices()->InstallMultipleProtocolInterfaces(
        &Driver, &gEfiDevicePathProtocolGuid, Path.data(), &gEfiHiiConfigAccessProtocolGuid, &Access,
        nullptr));
  }();
  Check(Installed, "driver not installed");
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = Hii->ConfigRouting();
  // Counted after the one-time setup, so only what the chosen routine leaves behind can change it.
  size_t PoolBefore = P->LivePoolAllocations();
  EFI_STRING Progress = nullptr;
  EFI_STRING Result = nullptr;
  EFI_STATUS Status;
  std::unique_ptr<UINT8[]> Block(new UINT8[BlockSize == 0 ? 1 : BlockSize]);
  std::memset(Block.get(), 0xA5, BlockSize);
  switch (Routine) {
    case 0:
      Status = Routing->ExtractConfig(Routing, Request.get(), &Progress, &Result);
      break;
    case 1:
      Status = Routing->RouteConfig(Routing, Request.get(), &Progress);
      break;
    case 2:
      Status = Routing->BlockToConfig(Routing, Request.get(), Block.get(), BlockSize, &Result, &Progress);
      break;
    default: {
      // In and out: the block's size goes in, and a too-small status must bring back a larger one.
      // Size 0 passes a null block.
      UINTN Given = BlockSize;
      Status = Routing->ConfigToBlock(Routing, Request.get(), BlockSize == 0 ? nullptr : Block.get(), &Given,
                                      &Progress);
      if (Status == EFI_BUFFER_TOO_SMALL) Check(Given > BlockSize, "too small, yet big enough");
      break;
    }
  }
  Check(Progress == nullptr || Inside(Progress, Request.get(), Text.size()), "progress outside the request");
  if (Result != nullptr) {
    Check(!EFI_ERROR(Status), "a failure gave a result");
    // The scan stops only at a terminator, so a result without one is read past its end.
    size_t Length = 0;
    while (Result[Length] != 0) Length++;
    P->BootServices()->FreePool(Result);
  }
  Check(P->LivePoolAllocations() == PoolBefore, "leaked pool");
  return 0;
}
