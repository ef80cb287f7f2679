/*
 * Serves configuration tokens from one map through two protocol tables. A call enters through a
 * static function in PcdThunks, which finds the service in gPcd and passes a GUID, or null for a
 * plain number, to Read, Write, Find or the walks. Values are set up with SetToken and its
 * relatives, which neither log nor run callbacks; sets through the protocols go to Write, which
 * does both. Install must have run before a protocol function is called, as it sets gPcd.
 */
#include "Pcd.h"

#include <cstdio>
#include <cstring>

namespace host_services {

namespace {
PcdService *gPcd = nullptr;  // the interfaces carry no This: one service per platform
}

// Gives the protocols plain functions of the right calling convention. It is a friend of
// PcdService so that SetSku can store the private Sku_.
struct PcdThunks {
  static PcdService &S() { return *gPcd; }
  static VOID EFIAPI SetSku(UINTN Sku) { S().Sku_ = Sku; }
  // One instance per width: sizeof(T) tells Read how many bytes to take, and the cast narrows its
  // 64-bit result.
  template <typename T>
  static T EFIAPI Get(UINTN Token) {
    return (T)S().Read(nullptr, Token, sizeof(T));
  }
  template <typename T>
  static T EFIAPI GetEx(CONST EFI_GUID *Guid, UINTN Token) {
    return (T)S().Read(Guid, Token, sizeof(T));
  }
  static BOOLEAN EFIAPI GetBool(UINTN Token) { return S().Read(nullptr, Token, 1) != 0; }
  static BOOLEAN EFIAPI GetBoolEx(CONST EFI_GUID *Guid, UINTN Token) { return S().Read(Guid, Token, 1) != 0; }
  static VOID *EFIAPI GetPtr(UINTN Token) { return GetPtrEx(nullptr, Token); }
  // Returns the token's own storage, not a copy. A caller that writes through the pointer changes
  // the value without the log line or the callbacks of Write.
  static VOID *EFIAPI GetPtrEx(CONST EFI_GUID *Guid, UINTN Token) {
    PcdToken *T = S().Find(Guid, Token);
    return T == nullptr || T->Value.empty() ? nullptr : T->Value.data();
  }
  static UINTN EFIAPI GetSize(UINTN Token) { return GetSizeEx(nullptr, Token); }
  static UINTN EFIAPI GetSizeEx(CONST EFI_GUID *Guid, UINTN Token) {
    const PcdToken *T = S().Find(Guid, Token);
    return T == nullptr ? 0 : T->Value.size();
  }
  template <typename T>
  static EFI_STATUS EFIAPI Set(UINTN Token, T Value) {
    return S().Write(nullptr, Token, &Value, sizeof(T), false);
  }
  template <typename T>
  static EFI_STATUS EFIAPI SetEx(CONST EFI_GUID *Guid, UINTN Token, T Value) {
    return S().Write(Guid, Token, &Value, sizeof(T), false);
  }
  static EFI_STATUS EFIAPI SetPtr(UINTN Token, UINTN *Size, VOID *Buffer) {
    return SetPtrEx(nullptr, Token, Size, Buffer);
  }
  static EFI_STATUS EFIAPI SetPtrEx(CONST EFI_GUID *Guid, UINTN Token, UINTN *Size, VOID *Buffer) {
    // A null buffer is accepted only with size 0, which sets the value to zeros.
    if (Size == nullptr || (Buffer == nullptr && *Size != 0)) return EFI_INVALID_PARAMETER;
    PcdToken *T = S().Find(Guid, Token);
    if (T == nullptr) return EFI_NOT_FOUND;
    // A pointer token keeps its buffer's size as its maximum: a longer value is cut to it
    // and the caller learns the size that was kept.
    if (*Size > T->Value.size()) {
      *Size = T->Value.size();
      return EFI_INVALID_PARAMETER;
    }
    // Write copies Size bytes into a buffer as long as the stored value, so it relies on the
    // length check above.
    return S().Write(Guid, Token, Buffer, *Size, true);
  }
  static EFI_STATUS EFIAPI Callback(CONST EFI_GUID *Guid, UINTN Token, PCD_PROTOCOL_CALLBACK Function) {
    return S().AddCallback(Guid, Token, Function, true);
  }
  static EFI_STATUS EFIAPI Cancel(CONST EFI_GUID *Guid, UINTN Token, PCD_PROTOCOL_CALLBACK Function) {
    return S().AddCallback(Guid, Token, Function, false);
  }
  static EFI_STATUS EFIAPI NextToken(CONST EFI_GUID *Guid, UINTN *Token) {
    return S().NextToken(Guid, Token);
  }
  static EFI_STATUS EFIAPI NextSpace(CONST EFI_GUID **Guid) { return S().NextSpace(Guid); }
};

namespace {

// Filled by position, so the entries must keep the member order of PCD_PROTOCOL. It offers the
// forms by number and those by GUID.
PCD_PROTOCOL gNative = {
    PcdThunks::SetSku,        PcdThunks::Get<UINT8>,    PcdThunks::Get<UINT16>,    PcdThunks::Get<UINT32>,
    PcdThunks::Get<UINT64>,   PcdThunks::GetPtr,        PcdThunks::GetBool,        PcdThunks::GetSize,
    PcdThunks::GetEx<UINT8>,  PcdThunks::GetEx<UINT16>, PcdThunks::GetEx<UINT32>,  PcdThunks::GetEx<UINT64>,
    PcdThunks::GetPtrEx,      PcdThunks::GetBoolEx,     PcdThunks::GetSizeEx,      PcdThunks::Set<UINT8>,
    PcdThunks::Set<UINT16>,   PcdThunks::Set<UINT32>,   PcdThunks::Set<UINT64>,    PcdThunks::SetPtr,
    PcdThunks::Set<BOOLEAN>,  PcdThunks::SetEx<UINT8>,  PcdThunks::SetEx<UINT16>,  PcdThunks::SetEx<UINT32>,
    PcdThunks::SetEx<UINT64>, PcdThunks::SetPtrEx,      PcdThunks::SetEx<BOOLEAN>, PcdThunks::Callback,
    PcdThunks::Cancel,        PcdThunks::NextToken,     PcdThunks::NextSpace,
};

// Holds the GUID forms alone. A null GUID passed to them still reaches the tokens addressed by
// number, because MakeKey treats it that way.
EFI_PCD_PROTOCOL gPi = {
    PcdThunks::SetSku,        PcdThunks::GetEx<UINT8>,   PcdThunks::GetEx<UINT16>, PcdThunks::GetEx<UINT32>,
    PcdThunks::GetEx<UINT64>, PcdThunks::GetPtrEx,       PcdThunks::GetBoolEx,     PcdThunks::GetSizeEx,
    PcdThunks::SetEx<UINT8>,  PcdThunks::SetEx<UINT16>,  PcdThunks::SetEx<UINT32>, PcdThunks::SetEx<UINT64>,
    PcdThunks::SetPtrEx,      PcdThunks::SetEx<BOOLEAN>, PcdThunks::Callback,      PcdThunks::Cancel,
    PcdThunks::NextToken,     PcdThunks::NextSpace,
};

}  // namespace

// Sorts tokens without a GUID first, then by GUID bytes, then by number. NextToken and NextSpace
// depend on this: the tokens of one GUID lie together, in rising order.
bool PcdService::Key::operator<(const Key &O) const {
  if (HasGuid != O.HasGuid) return !HasGuid;
  if (HasGuid) {
    int Order = memcmp(&Guid, &O.Guid, sizeof(EFI_GUID));
    if (Order != 0) return Order < 0;
  }
  return Token < O.Token;
}

PcdService::Key PcdService::MakeKey(const EFI_GUID *Guid, UINTN Token) {
  Key K{Guid != nullptr, {}, Token};
  if (Guid != nullptr) K.Guid = *Guid;
  return K;
}

PcdService::PcdService(host::Platform &P) : P_(P) {}

// The interfaces are uninstalled while gPcd still leads here. gPcd is cleared only if no later
// Install has pointed it at another service.
PcdService::~PcdService() {
  if (Handle_ != nullptr) {
    P_.BootServices()->UninstallMultipleProtocolInterfaces(Handle_, &gPcdProtocolGuid, &gNative,
                                                           &gEfiPcdProtocolGuid, &gPi, nullptr);
  }
  if (gPcd == this) gPcd = nullptr;
}

// Size must not exceed 8, the bytes of Value that can be copied. On the little-endian host the low
// bytes come first: 800 (0x320) with Size 4 is stored as 20 03 00 00.
void PcdService::SetToken(UINTN Token, uint64_t Value, unsigned Size) {
  PcdToken &T = Tokens_[MakeKey(nullptr, Token)];
  T.Value.assign(Size, 0);
  memcpy(T.Value.data(), &Value, Size);
}

void PcdService::SetPointerToken(UINTN Token, const std::vector<uint8_t> &Bytes) {
  Tokens_[MakeKey(nullptr, Token)].Value = Bytes;
}

void PcdService::SetGuidToken(const EFI_GUID &Guid, UINTN Token, uint64_t Value, unsigned Size) {
  PcdToken &T = Tokens_[MakeKey(&Guid, Token)];
  // The GUID is kept in the token as well as in the key, because NextSpace hands out its address.
  T.HasGuid = true;
  T.Guid = Guid;
  T.Value.assign(Size, 0);
  memcpy(T.Value.data(), &Value, Size);
}

const PcdToken *PcdService::Find(const EFI_GUID *Guid, UINTN Token) const {
  auto Found = Tokens_.find(MakeKey(Guid, Token));
  return Found == Tokens_.end() ? nullptr : &Found->second;
}

PcdToken *PcdService::Find(const EFI_GUID *Guid, UINTN Token) {
  auto Found = Tokens_.find(MakeKey(Guid, Token));
  return Found == Tokens_.end() ? nullptr : &Found->second;
}

EFI_STATUS PcdService::Install() {
  // Set before the interfaces appear: installing them can run a notification that calls them at
  // once, and the thunks dereference gPcd.
  gPcd = this;
  return P_.BootServices()->InstallMultipleProtocolInterfaces(&Handle_, &gPcdProtocolGuid, &gNative,
                                                              &gEfiPcdProtocolGuid, &gPi, nullptr);
}

uint64_t PcdService::Read(const EFI_GUID *Guid, UINTN Token, unsigned Size) const {
  const PcdToken *T = Find(Guid, Token);
  // An unknown token or a read of another width reads as 0 (the interface has no status);
  // never past the stored bytes.
  if (T == nullptr) return 0;
  uint64_t Value = 0;
  // The smaller of the two widths is copied into a zeroed value. A 4-byte 0x320 read as one byte
  // gives 0x20; a 1-byte token read as four bytes is extended with zeros.
  memcpy(&Value, T->Value.data(), Size < T->Value.size() ? Size : T->Value.size());
  return Value;
}

EFI_STATUS PcdService::Write(const EFI_GUID *Guid, UINTN Token, const void *Data, size_t Size, bool Pointer) {
  PcdToken *T = Find(Guid, Token);
  if (T == nullptr) return EFI_NOT_FOUND;
  // Fixed-width sets must match exactly: a UINT32 set of the 2-byte token 0x22 is refused and
  // changes nothing.
  if (!Pointer && Size != T->Value.size()) return EFI_INVALID_PARAMETER;
  if (Pointer) {
    // A shorter pointer value is padded with zeros, so the token keeps its size: 3 bytes set into
    // an 8-byte token leave five zero bytes behind them. The caller must keep Size within the
    // stored size.
    std::vector<uint8_t> Bytes(T->Value.size(), 0);
    if (Size != 0) memcpy(Bytes.data(), Data, Size);
    T->Value = Bytes;
  } else {
    memcpy(T->Value.data(), Data, Size);
  }
  {
    // Every accepted set reaches the debug log, so that runs show what an image changed.
    uint64_t Value = 0;
    // The log shows at most the first eight bytes as a number, while the byte count printed is the
    // full size.
    memcpy(&Value, T->Value.data(), T->Value.size() < sizeof(Value) ? T->Value.size() : sizeof(Value));
    char Line[96];
    snprintf(Line, sizeof(Line), "[host] pcd set %s0x%llx = 0x%llx (%zu bytes)\n",
             Guid != nullptr ? "ex " : "", (unsigned long long)Token, (unsigned long long)Value,
             T->Value.size());
    HOST_MACHINE_MODEL *Model = P_.MachineModel();
    Model->PortOutString(Model->Context, 0x402, 1, strlen(Line), Line);
  }
  auto Found = Callbacks_.find(MakeKey(Guid, Token));
  if (Found != Callbacks_.end()) {
    // Works on a copy, because a callback may cancel itself or register another, which would
    // change the list during the loop. The new value is already stored, so a callback that reads
    // the token sees it.
    std::vector<PCD_PROTOCOL_CALLBACK> List = Found->second;
    for (PCD_PROTOCOL_CALLBACK Callback : List) Callback(Guid, Token, const_cast<void *>(Data), Size);
  }
  return EFI_SUCCESS;
}

// Adds or removes a callback on an existing token. Adding one that is already registered succeeds
// without a second entry, so it runs once per set; removing one that is not registered is an
// invalid parameter.
EFI_STATUS PcdService::AddCallback(const EFI_GUID *Guid, UINTN Token, PCD_PROTOCOL_CALLBACK Callback,
                                   bool Add) {
  if (Callback == nullptr) return EFI_INVALID_PARAMETER;
  if (Find(Guid, Token) == nullptr) return EFI_NOT_FOUND;
  std::vector<PCD_PROTOCOL_CALLBACK> &List = Callbacks_[MakeKey(Guid, Token)];
  for (auto It = List.begin(); It != List.end(); ++It) {
    if (*It == Callback) {
      if (Add) return EFI_SUCCESS;
      List.erase(It);
      return EFI_SUCCESS;
    }
  }
  if (!Add) return EFI_INVALID_PARAMETER;
  List.push_back(Callback);
  return EFI_SUCCESS;
}

EFI_STATUS PcdService::NextToken(const EFI_GUID *Guid, UINTN *Token) const {
  if (Token == nullptr) return EFI_INVALID_PARAMETER;
  // Token 0 starts the walk; the last token's successor is 0 with EFI_NOT_FOUND.
  for (const auto &Item : Tokens_) {
    if (Item.first.HasGuid != (Guid != nullptr)) continue;
    if (Guid != nullptr && memcmp(&Item.first.Guid, Guid, sizeof(EFI_GUID)) != 0) continue;
    // Keys are sorted, so the first number above the given one is the nearest: with 0x1C and 0x1F
    // in the table, 0x1C leads to 0x1F. The given number itself need not exist.
    if (Item.first.Token > *Token) {
      *Token = Item.first.Token;
      return EFI_SUCCESS;
    }
  }
  *Token = 0;
  return EFI_NOT_FOUND;
}

// Walks the distinct GUIDs, starting from null. With two tokens under A and one under B, a call
// with A marks Passed at the first, skips the second as the same GUID, and returns B. GUIDs are
// compared by content, so the caller may pass its own copy. The pointer returned leads into the
// table.
EFI_STATUS PcdService::NextSpace(const EFI_GUID **Guid) const {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_GUID *Previous = *Guid;
  bool Passed = Previous == nullptr;
  for (const auto &Item : Tokens_) {
    if (!Item.first.HasGuid) continue;
    if (Passed && (Previous == nullptr || memcmp(&Item.second.Guid, Previous, sizeof(EFI_GUID)) != 0)) {
      *Guid = &Item.second.Guid;
      return EFI_SUCCESS;
    }
    if (Previous != nullptr && memcmp(&Item.second.Guid, Previous, sizeof(EFI_GUID)) == 0) Passed = true;
  }
  *Guid = nullptr;
  return EFI_NOT_FOUND;
}

}  // namespace host_services
