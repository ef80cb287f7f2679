// Configuration routing: requests and results are "GUID=...&NAME=...&PATH=..." strings;
// each is sent to the configuration access protocol on the handle whose device path is
// the PATH (hex of the path's bytes). Blocks convert to and from OFFSET/WIDTH/VALUE.
#include "Hii/HiiState.h"

#include <cstring>

namespace host_devices {
namespace {

// Steps back from the protocol member to the HiiInterfaces that holds it and reads Owner there.
// This works only for a pointer to the ConfigRouting member itself; a copy of the protocol
// structure elsewhere would make the subtraction land on unrelated memory.
HiiState *StateOf(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  return reinterpret_cast<const HiiInterfaces *>(reinterpret_cast<const uint8_t *>(This) -
                                                 offsetof(HiiInterfaces, ConfigRouting))
      ->Owner;
}

int Hex(char16_t C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

// Starts of each "GUID=" request in a multi-request string.
std::vector<size_t> Segments(const std::u16string &Text) {
  // For "GUID=1&GUID=2" the result is {0, 7}: the '&' at 6 is found and the next start is one past
  // it. Route relies on this when it takes Starts[I + 1] - 1 as the end of a request.
  std::vector<size_t> Out;
  for (size_t Pos = 0; Pos < Text.size();) {
    Out.push_back(Pos);
    size_t Next = Text.find(u"&GUID=", Pos + 1);
    if (Next == std::u16string::npos) break;
    Pos = Next + 1;
  }
  return Out;
}

// The configuration access protocol of the device that a request's PATH names.
EFI_HII_CONFIG_ACCESS_PROTOCOL *Target(HiiState *S, const std::u16string &Request) {
  size_t At = Request.find(u"&PATH=");
  if (At == std::u16string::npos) return nullptr;
  At += 6;
  Bytes Path;
  // Two hex digits make one byte, so "0A1f&" gives 0x0A, 0x1F and stops at the '&'. A character
  // that is not a hex digit rejects the whole request.
  for (; At + 1 < Request.size() && Request[At] != u'&'; At += 2) {
    int Hi = Hex(Request[At]), Lo = Hex(Request[At + 1]);
    if (Hi < 0 || Lo < 0) return nullptr;
    Path.push_back(static_cast<uint8_t>(Hi << 4 | Lo));
  }
  auto *Dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
  // The nodes must fill the decoded bytes exactly, so a path that is cut short or has bytes after
  // its end is refused before boot services walk it.
  if (Path.empty() || DevicePathSize(Dp, Path.size()) != Path.size()) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Dp;
  EFI_HANDLE Handle = nullptr;
  // LocateDevicePath accepts the longest matching prefix and moves Remaining past it. Requiring
  // Remaining to be at the end node makes the match complete; otherwise a request for a missing
  // child would go to the driver of its parent.
  if (EFI_ERROR(S->Bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Handle)) ||
      !IsEndEntire(Remaining)) {
    return nullptr;
  }
  void *Access = nullptr;
  if (EFI_ERROR(S->Bs->HandleProtocol(Handle, &gEfiHiiConfigAccessProtocolGuid, &Access))) return nullptr;
  return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Access);
}

// Sends every request of Text to its driver; Extract selects ExtractConfig or RouteConfig.
EFI_STATUS Route(HiiState *S, CONST EFI_STRING Text, EFI_STRING *Progress, EFI_STRING *Results,
                 bool Extract) {
  std::u16string All = Utf16(Text);
  *Progress = Text;
  // Segments takes position 0 as a request start without looking at it, so the first "GUID=" has
  // to be checked here.
  if (All.rfind(u"GUID=", 0) != 0) return EFI_INVALID_PARAMETER;
  std::u16string Out;
  auto Starts = Segments(All);
  for (size_t I = 0; I < Starts.size(); I++) {
    size_t End = I + 1 < Starts.size() ? Starts[I + 1] - 1 : All.size();
    // Each driver gets its own terminated copy without the separating '&', so it can't see the
    // requests that follow. Requests run in order, and a failure stops the loop without undoing
    // those already routed.
    std::u16string One = All.substr(Starts[I], End - Starts[I]);
    *Progress = Text + Starts[I];
    EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = Target(S, One);
    if (Access == nullptr) return EFI_NOT_FOUND;
    EFI_STRING Inner = nullptr, Answer = nullptr;
    EFI_STATUS Status = Extract ? Access->ExtractConfig(Access, One.data(), &Inner, &Answer)
                                : Access->RouteConfig(Access, One.data(), &Inner);
    if (EFI_ERROR(Status)) {
      // Inner points into One, which is destroyed on return, so it is translated to the same place
      // in the caller's string. With a request starting at 7 and Inner at One + 5, Progress
      // becomes Text + 12. A null or foreign pointer leaves Progress at the start of the failing
      // request.
      if (Inner != nullptr && Inner >= One.data() && Inner <= One.data() + One.size()) {
        *Progress = Text + Starts[I] + (Inner - One.data());
      }
      if (Answer != nullptr) S->Bs->FreePool(Answer);
      return Status;
    }
    // The driver's answer is pool memory owned by this side: it is copied into Out and freed here,
    // and on the failure path above it is freed as well.
    if (Answer != nullptr) {
      if (!Out.empty()) Out += u"&";
      Out += Utf16(Answer);
      S->Bs->FreePool(Answer);
    }
  }
  *Progress = Text + All.size();
  // RouteConfig passes no Results, since routing has nothing to return. For extraction the joined
  // answers become one pool string that the caller must free.
  if (Results != nullptr) {
    *Results = PoolString(S->Bs, Out);
    if (*Results == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

// Declared early because ExtractConfig hands a null request over to it.
EFI_STATUS EFIAPI ExportConfig(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, EFI_STRING *Results);

EFI_STATUS EFIAPI ExtractConfig(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, CONST EFI_STRING Request,
                                EFI_STRING *Progress, EFI_STRING *Results) {
  HiiState *S = StateOf(This);
  if (S == nullptr || Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Results = nullptr;
  // A null request means everything, so there is no position to report and Progress becomes null.
  if (Request == nullptr) {
    *Progress = nullptr;
    return ExportConfig(This, Results);
  }
  return Route(S, Request, Progress, Results, true);
}

EFI_STATUS EFIAPI RouteConfig(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, CONST EFI_STRING Configuration,
                              EFI_STRING *Progress) {
  HiiState *S = StateOf(This);
  if (S == nullptr || Progress == nullptr || Configuration == nullptr) return EFI_INVALID_PARAMETER;
  // The null Results and the false flag make Route call each driver's RouteConfig, using the same
  // splitting, lookup and Progress rules as extraction.
  return Route(S, Configuration, Progress, nullptr, false);
}

// All settings of every driver with a configuration access protocol.
EFI_STATUS EFIAPI ExportConfig(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, EFI_STRING *Results) {
  HiiState *S = StateOf(This);
  if (S == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Results = nullptr;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  std::u16string Out;
  // When no handle carries the protocol this fails and Out stays empty, which ends in
  // EFI_NOT_FOUND below.
  if (!EFI_ERROR(S->Bs->LocateHandleBuffer(ByProtocol, &gEfiHiiConfigAccessProtocolGuid, nullptr, &Count,
                                           &Handles))) {
    for (UINTN I = 0; I < Count; I++) {
      void *Access = nullptr;
      if (EFI_ERROR(S->Bs->HandleProtocol(Handles[I], &gEfiHiiConfigAccessProtocolGuid, &Access))) continue;
      auto *A = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Access);
      EFI_STRING Progress = nullptr, Answer = nullptr;
      // The null request asks the driver for all its settings. A driver that fails is left out
      // rather than failing the whole export, but an answer it set is still freed.
      if (!EFI_ERROR(A->ExtractConfig(A, nullptr, &Progress, &Answer)) && Answer != nullptr) {
        if (!Out.empty()) Out += u"&";
        Out += Utf16(Answer);
      }
      if (Answer != nullptr) S->Bs->FreePool(Answer);
    }
    S->Bs->FreePool(Handles);
  }
  if (Out.empty()) return EFI_NOT_FOUND;
  *Results = PoolString(S->Bs, Out);
  return *Results == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// Reads "NAME=<hex>" at Pos; advances Pos past the number.
bool ReadField(const std::u16string &Text, size_t &Pos, const char16_t *Name, std::u16string &Digits) {
  // Pos must not exceed Text.size(), or compare throws. On failure Pos may already have moved, so
  // callers save the element's start beforehand for Progress.
  std::u16string Key = Name;
  if (Text.compare(Pos, Key.size(), Key) != 0) return false;
  Pos += Key.size();
  size_t Start = Pos;
  while (Pos < Text.size() && Hex(Text[Pos]) >= 0) Pos++;
  Digits = Text.substr(Start, Pos - Start);
  // The number must be followed by '&' or the end of the text: "OFFSET=1F&" gives the digits "1F",
  // while "OFFSET=1G" and "OFFSET=&" are refused.
  return !Digits.empty() && (Pos == Text.size() || Text[Pos] == u'&');
}

bool Number(const std::u16string &Digits, uint64_t &V) {
  V = 0;
  for (char16_t C : Digits) {
    // If the top four bits are in use, the next shift would lose them, so the number is refused as
    // too large. Leading zeros don't count: twenty digits are accepted if the value fits in 64
    // bits.
    if (V >> 60 || Hex(C) < 0) return false;
    V = V << 4 | static_cast<uint64_t>(Hex(C));
  }
  return true;
}

// Used for VALUE, which may describe a block far wider than 64 bits and so can't go through
// Number.
bool AllHex(const std::u16string &Digits) {
  for (char16_t C : Digits) {
    if (Hex(C) < 0) return false;
  }
  return true;
}

// Where the OFFSET/WIDTH part of a request or response begins (after its header).
size_t BodyStart(const std::u16string &Text) {
  // The result is the index of the 'O' of the first OFFSET. Text with no such element gives its
  // full length, so the callers' loops do not run.
  if (Text.rfind(u"OFFSET=", 0) == 0) return 0;
  size_t At = Text.find(u"&OFFSET=");
  return At == std::u16string::npos ? Text.size() : At + 1;
}

EFI_STATUS EFIAPI BlockToConfig(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, CONST EFI_STRING ConfigRequest,
                                CONST UINT8 *Block, CONST UINTN BlockSize, EFI_STRING *Config,
                                EFI_STRING *Progress) {
  HiiState *S = StateOf(This);
  if (S == nullptr || ConfigRequest == nullptr || Config == nullptr || Progress == nullptr) {
    if (Progress != nullptr) *Progress = ConfigRequest;
    return EFI_INVALID_PARAMETER;
  }
  *Progress = ConfigRequest;
  *Config = nullptr;
  if (Block == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string Text = Utf16(ConfigRequest);
  size_t Pos = BodyStart(Text);
  std::u16string Out = Text.substr(0, Pos);
  // The separator is removed from the header because each element below adds its own '&' in front.
  if (!Out.empty() && Out.back() == u'&') Out.pop_back();
  while (Pos < Text.size()) {
    size_t Start = Pos;
    std::u16string OffsetText, WidthText;
    uint64_t Offset, Width;
    // The conditions run left to right: Pos is tested against the end before Text[Pos++] reads and
    // consumes the '&', and numbers are converted only after both fields were read. Any failure
    // reports the start of this element.
    if (!ReadField(Text, Pos, u"OFFSET=", OffsetText) || Pos >= Text.size() || Text[Pos++] != u'&' ||
        !ReadField(Text, Pos, u"WIDTH=", WidthText) || !Number(OffsetText, Offset) ||
        !Number(WidthText, Width)) {
      *Progress = ConfigRequest + Start;
      return EFI_INVALID_PARAMETER;
    }
    // Testing Offset first keeps BlockSize - Offset from wrapping. With a block of 4 bytes, offset
    // 3 and width 2 fail because 2 > 1.
    if (Width == 0 || Offset > BlockSize || Width > BlockSize - Offset) {
      *Progress = ConfigRequest + Start;
      return EFI_DEVICE_ERROR;
    }
    if (!Out.empty()) Out += u"&";
    Out += u"OFFSET=" + OffsetText + u"&WIDTH=" + WidthText + u"&VALUE=";
    static const char16_t Digits[] = u"0123456789abcdef";
    // Bytes are written from the last to the first, because VALUE is one little-endian number:
    // bytes 34 12 become "1234". Testing before the decrement lets the unsigned counter stop at
    // zero.
    for (uint64_t I = Width; I-- > 0;) {
      Out += Digits[Block[Offset + I] >> 4];
      Out += Digits[Block[Offset + I] & 0xF];
    }
    if (Pos < Text.size()) Pos++;  // '&'
  }
  *Config = PoolString(S->Bs, Out);
  if (*Config == nullptr) return EFI_OUT_OF_RESOURCES;
  *Progress = ConfigRequest + Text.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConfigToBlock(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, CONST EFI_STRING ConfigResp,
                                UINT8 *Block, UINTN *BlockSize, EFI_STRING *Progress) {
  HiiState *S = StateOf(This);
  if (S == nullptr || ConfigResp == nullptr || BlockSize == nullptr || Progress == nullptr) {
    if (Progress != nullptr) *Progress = ConfigResp;
    return EFI_INVALID_PARAMETER;
  }
  *Progress = ConfigResp;
  std::u16string Text = Utf16(ConfigResp);
  size_t Pos = BodyStart(Text);
  // The highest end of any element, which is the block size the whole response requires.
  uint64_t Needed = 0;
  while (Pos < Text.size()) {
    size_t Start = Pos;
    std::u16string OffsetText, WidthText, ValueText;
    uint64_t Offset, Width;
    // The width limit bounds the work for one element, and the Offset test keeps Offset + Width
    // from wrapping. VALUE may have fewer than two digits per byte, but not more.
    if (!ReadField(Text, Pos, u"OFFSET=", OffsetText) || Pos >= Text.size() || Text[Pos++] != u'&' ||
        !ReadField(Text, Pos, u"WIDTH=", WidthText) || Pos >= Text.size() || Text[Pos++] != u'&' ||
        !ReadField(Text, Pos, u"VALUE=", ValueText) || !Number(OffsetText, Offset) ||
        !Number(WidthText, Width) || Width == 0 || Width > (1u << 20) || Offset > UINT64_MAX - Width ||
        ValueText.size() > 2 * Width || !AllHex(ValueText)) {
      *Progress = ConfigResp + Start;
      return EFI_INVALID_PARAMETER;
    }
    if (Offset + Width > Needed) Needed = Offset + Width;
    // Elements that fit are stored at once; one that doesn't only raises Needed. A caller can
    // therefore pass size 0 and a null Block to learn the size, since no element has width 0.
    if (Offset + Width <= *BlockSize) {
      if (Block == nullptr) return EFI_INVALID_PARAMETER;
      // The value is a number: its last digits are the block's first byte.
      for (uint64_t I = 0; I < Width; I++) {
        // Digits missing on the left count as zero. "123" with width 2 stores 0x23, then 0x01: for
        // the second byte only the low digit exists.
        int Lo = 0, Hi = 0;
        size_t D = ValueText.size();
        if (2 * I < D) Lo = Hex(ValueText[D - 1 - 2 * I]);
        if (2 * I + 1 < D) Hi = Hex(ValueText[D - 2 - 2 * I]);
        Block[Offset + I] = static_cast<UINT8>(Hi << 4 | Lo);
      }
    }
    if (Pos < Text.size()) Pos++;
  }
  if (Needed > *BlockSize) {
    *BlockSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *Progress = ConfigResp + Text.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetAltConfig(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, CONST EFI_STRING ConfigResp,
                               CONST EFI_GUID *, CONST EFI_STRING, CONST EFI_DEVICE_PATH_PROTOCOL *,
                               CONST UINT16 *, EFI_STRING *AltCfgResp) {
  // No alternative configurations are kept, so valid arguments get EFI_NOT_FOUND whatever the
  // filters are.
  if (This == nullptr || ConfigResp == nullptr || AltCfgResp == nullptr) return EFI_INVALID_PARAMETER;
  *AltCfgResp = nullptr;
  return EFI_NOT_FOUND;
}

}  // namespace

void InitConfigRouting(HiiInterfaces &If) {
  // The initializer is positional, so the functions must stay in the order of the protocol's
  // members.
  If.ConfigRouting = {ExtractConfig, ExportConfig, RouteConfig, BlockToConfig, ConfigToBlock, GetAltConfig};
}

HiiServices::HiiServices(EFI_BOOT_SERVICES *Bs) : State_(new HiiState) {
  State_->Bs = Bs;
  // The protocol functions find their state through Owner, so it has to be set before Install
  // publishes the interfaces. Their addresses are handed out, so this object must stay in place
  // while installed.
  If_.Owner = State_.get();
  InitDatabase(If_);
  InitConfigRouting(If_);
  InitKeywordHandler(If_);
}

HiiServices::~HiiServices() {
  // Handle_ is set only by a successful Install. The uninstall needs the same GUID and interface
  // pairs that were installed, and runs before the members they point to are destroyed.
  if (Handle_ != nullptr) {
    State_->Bs->UninstallMultipleProtocolInterfaces(
        Handle_, &gEfiHiiDatabaseProtocolGuid, &If_.Database, &gEfiHiiStringProtocolGuid, &If_.String,
        &gEfiHiiConfigRoutingProtocolGuid, &If_.ConfigRouting, &gEfiConfigKeywordHandlerProtocolGuid,
        &If_.Keyword, nullptr);
  }
}

EFI_STATUS HiiServices::Install(EFI_HANDLE *Handle) {
  EFI_STATUS Status = State_->Bs->InstallMultipleProtocolInterfaces(
      Handle, &gEfiHiiDatabaseProtocolGuid, &If_.Database, &gEfiHiiStringProtocolGuid, &If_.String,
      &gEfiHiiConfigRoutingProtocolGuid, &If_.ConfigRouting, &gEfiConfigKeywordHandlerProtocolGuid,
      &If_.Keyword, nullptr);
  // When *Handle was null on entry, boot services have created a new handle, so it is read only
  // after the call.
  if (!EFI_ERROR(Status)) Handle_ = *Handle;
  return Status;
}

}  // namespace host_devices
