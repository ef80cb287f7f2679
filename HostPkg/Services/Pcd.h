// The platform-configuration stand-in: the native and PI token interfaces over a small
// table of values that zorn-host's options or a test set. Tokens are addressed by number;
// a token with a GUID reaches the same table by its ex-token number (the GUID is kept).
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/Pcd.h>

#include <cstdint>
#include <map>
#include <vector>

namespace host_services {

// The host bridge's PCI device id, which the chipset and token 0xA carry.
inline constexpr uint16_t kI440fxHostBridge = 0x1237;
inline constexpr uint16_t kQ35HostBridge = 0x29C0;
inline constexpr UINTN kHostBridgeToken = 0xA;

// The tokens of the front page application with their defaults: the setup resolution
// (0x1B, 0x1C), the test-key flag (0x1F), the console resolution it writes (0x20, 0x21)
// and the boot time-out (0x22).
struct FrontPageToken {
  UINTN Number;
  uint64_t Value;
  unsigned Size;
};
inline constexpr FrontPageToken kFrontPageTokens[] = {{0x1B, 800, 4}, {0x1C, 600, 4}, {0x1F, 0, 1},
                                                      {0x20, 800, 4}, {0x21, 600, 4}, {0x22, 5, 2}};

struct PcdToken {
  std::vector<uint8_t> Value;  // little-endian; the size is the token's datum size
  bool HasGuid = false;
  EFI_GUID Guid{};
};

class PcdService {
 public:
  explicit PcdService(host::Platform &P);
  ~PcdService();
  // A value of Size bytes (1, 2, 4 or 8) for Token, replacing any earlier one.
  void SetToken(UINTN Token, uint64_t Value, unsigned Size);
  void SetPointerToken(UINTN Token, const std::vector<uint8_t> &Bytes);
  void SetGuidToken(const EFI_GUID &Guid, UINTN Token, uint64_t Value, unsigned Size);
  const PcdToken *Find(const EFI_GUID *Guid, UINTN Token) const;
  PcdToken *Find(const EFI_GUID *Guid, UINTN Token);
  // Installs both interfaces on a new handle.
  EFI_STATUS Install();
  EFI_HANDLE Handle() const { return Handle_; }

  // Writes of a fixed width: EFI_NOT_FOUND for an unknown token, EFI_INVALID_PARAMETER for
  // one whose size differs; runs the callbacks registered for it.
  EFI_STATUS Write(const EFI_GUID *Guid, UINTN Token, const void *Data, size_t Size, bool Pointer);
  uint64_t Read(const EFI_GUID *Guid, UINTN Token, unsigned Size) const;
  EFI_STATUS AddCallback(const EFI_GUID *Guid, UINTN Token, PCD_PROTOCOL_CALLBACK Callback, bool Add);
  EFI_STATUS NextToken(const EFI_GUID *Guid, UINTN *Token) const;
  EFI_STATUS NextSpace(const EFI_GUID **Guid) const;

 private:
  struct Key {
    bool HasGuid;
    EFI_GUID Guid;
    UINTN Token;
    bool operator<(const Key &O) const;
  };
  static Key MakeKey(const EFI_GUID *Guid, UINTN Token);
  host::Platform &P_;
  EFI_HANDLE Handle_ = nullptr;
  std::map<Key, PcdToken> Tokens_;
  std::map<Key, std::vector<PCD_PROTOCOL_CALLBACK>> Callbacks_;
  UINTN Sku_ = 0;
  friend struct PcdThunks;
};

}  // namespace host_services
