// The configuration keyword handler: a keyword of the "x-UEFI-ns" namespace is the text of
// a string in a package list's x-UEFI-ns string package; the question whose prompt is that
// string names the storage (varstore, offset, width), which is read and written through
// configuration routing, so the driver's ExtractConfig and RouteConfig see every access.
//
// Values: numeric questions (one-of, numeric, checkbox) as the hexadecimal number of the
// field's width (2 digits a byte); string questions as 4 hexadecimal digits per UCS-2
// character, in order, up to the first NUL in the field.
#include "Hii/HiiState.h"

#include <Protocol/HiiConfigKeyword.h>

#include <cstring>

namespace host_devices {
namespace {

// Serves keyword reads and writes by turning each keyword into a storage field and handing
// configuration strings to the routing protocol. Resolve walks the package lists and FindQuestion
// parses their form opcodes to fill a Target. ConfigHeader and BlockPart turn that Target into the
// request text that ReadField and SetData pass on. FieldFromValue and ValueText convert between
// keyword text and the field's little-endian bytes. Nothing is cached: each call looks its
// keywords up again in the lists of the shared HiiState, reached from the protocol pointer through
// the enclosing HiiInterfaces.
const char16_t kNamespace[] = u"x-UEFI-ns";

// Steps back from the embedded Keyword member to the enclosing HiiInterfaces and returns its
// Owner. This works only for the protocol instance inside a HiiInterfaces; a pointer to a copy of
// the structure would lead to unrelated memory.
HiiState *StateOf(const EFI_CONFIG_KEYWORD_HANDLER_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  return reinterpret_cast<const HiiInterfaces *>(reinterpret_cast<const uint8_t *>(This) -
                                                 offsetof(HiiInterfaces, Keyword))
      ->Owner;
}

// Same step back as StateOf, but without a null check, so SetData and GetData call it only after
// StateOf has returned a state.
HiiInterfaces *InterfacesOf(const EFI_CONFIG_KEYWORD_HANDLER_PROTOCOL *This) {
  return reinterpret_cast<HiiInterfaces *>(
      reinterpret_cast<uint8_t *>(const_cast<EFI_CONFIG_KEYWORD_HANDLER_PROTOCOL *>(This)) -
      offsetof(HiiInterfaces, Keyword));
}

// Accepts both letter cases; -1 marks a character that is not a hexadecimal digit, and callers
// must test for it before shifting the result.
int HexValue(char16_t C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

// Emits exactly Digits characters, highest nibble first, padding with zeros and dropping higher
// bits: 0x1A with 4 digits gives "001a".
void AppendHex(std::u16string &Out, uint64_t Value, unsigned Digits) {
  static const char16_t D[] = u"0123456789abcdef";
  for (unsigned I = Digits; I-- > 0;) Out += D[(Value >> (4 * I)) & 0xF];
}

std::u16string HexBytes(const uint8_t *P, size_t N) {
  std::u16string Out;
  for (size_t I = 0; I < N; I++) AppendHex(Out, P[I], 2);
  return Out;
}

// Reads two digits a byte in text order, so "01ff" gives 01 FF. Empty text succeeds with no bytes,
// which Resolve then takes as no path filter. On failure Out may hold the bytes parsed so far, so
// it must not be used.
bool ParseHexBytes(const std::u16string &Text, Bytes &Out) {
  if (Text.size() % 2 != 0) return false;
  Out.clear();
  for (size_t I = 0; I < Text.size(); I += 2) {
    int Hi = HexValue(Text[I]), Lo = HexValue(Text[I + 1]);
    if (Hi < 0 || Lo < 0) return false;
    Out.push_back(static_cast<uint8_t>(Hi << 4 | Lo));
  }
  return true;
}

// A variable store declared by a forms package; Size is in bytes and bounds the fields questions
// may name.
struct Store {
  uint16_t Id = 0;
  EFI_GUID Guid{};
  std::u16string Name;
  uint16_t Size = 0;
};

// Where a keyword's value lives.
struct Target {
  PackageList *List = nullptr;
  Bytes Path;  // the driver handle's device path, end node included
  // A copy, since the stores FindQuestion collects are local to it.
  Store Storage;
  // Offset and Width are in bytes. After a successful FindQuestion, Width is above zero and Offset
  // + Width does not exceed Storage.Size; ReadField slices its block relying on that.
  uint16_t Offset = 0;
  uint16_t Width = 0;
  bool IsString = false;
  bool ReadOnly = false;
};

// Returns a copy of the path bytes, or an empty vector when the list has no driver handle or the
// handle has no usable device path. Such a list can still be matched by a request without a path,
// but not by one that names a path.
Bytes DriverPath(HiiState *S, const PackageList &L) {
  void *Interface = nullptr;
  if (L.Driver == nullptr ||
      EFI_ERROR(S->Bs->HandleProtocol(L.Driver, &gEfiDevicePathProtocolGuid, &Interface)) ||
      Interface == nullptr) {
    return {};
  }
  auto *Path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Interface);
  size_t Size = DevicePathSize(Path);
  if (Size == 0) return {};
  const auto *P = reinterpret_cast<const uint8_t *>(Path);
  return Bytes(P, P + Size);
}

// Returns the first matching package, still owned by the list, or null when the list defines no
// keywords. The language comparison is case-sensitive.
StringPackage *KeywordStrings(PackageList &L) {
  for (Package &P : L.Packages) {
    if (P.Strings && P.Strings->Language == "x-UEFI-ns") return P.Strings.get();
  }
  return nullptr;
}

uint16_t Le16(const uint8_t *P) {
  return static_cast<uint16_t>(P[0] | P[1] << 8);
}

// The storage of the question whose prompt is Prompt, from the list's forms packages.
// Every opcode length is checked against its package.
bool FindQuestion(PackageList &L, EFI_STRING_ID Prompt, Target &T) {
  // Stores are gathered over all the list's forms packages and matched only after the walk, so a
  // question may come before its varstore or sit in another package.
  std::vector<Store> Stores;
  bool Found = false;
  uint16_t StoreId = 0;
  for (Package &P : L.Packages) {
    if (P.Type != EFI_HII_PACKAGE_FORMS || P.Raw.size() < 4) continue;
    // The opcodes start after the 4-byte package header, whose presence the size test above has
    // ensured.
    const uint8_t *Op = P.Raw.data() + 4, *End = P.Raw.data() + P.Raw.size();
    while (Op + 2 <= End) {
      // The low seven bits hold the opcode's length; the top bit is the scope flag and has to be
      // masked off.
      uint8_t Length = Op[1] & 0x7F;
      // A length below 2 could not cover the opcode's own header, and zero would keep Op in place
      // forever. Leaving the loop gives up the rest of this package only.
      if (Length < 2 || Op + Length > End) break;
      uint8_t Code = Op[0];
      // The name starts at byte 22, so 23 is the least length that holds one name byte. The copy
      // below also stops at the opcode's end, in case the name has no NUL.
      if (Code == EFI_IFR_VARSTORE_OP && Length >= 23) {
        Store St;
        std::memcpy(&St.Guid, Op + 2, sizeof(EFI_GUID));
        St.Id = Le16(Op + 18);
        St.Size = Le16(Op + 20);
        for (const uint8_t *C = Op + 22; C < Op + Length && *C != 0; C++)
          St.Name += static_cast<char16_t>(*C);
        Stores.push_back(St);
      }
      bool Question = Code == EFI_IFR_ONE_OF_OP || Code == EFI_IFR_CHECKBOX_OP ||
                      Code == EFI_IFR_NUMERIC_OP || Code == EFI_IFR_STRING_OP;
      // The first question with this prompt wins; the walk goes on after it because its varstore
      // may still follow.
      if (!Found && Question && Length >= 14 && Le16(Op + 2) == Prompt) {
        StoreId = Le16(Op + 8);
        T.Offset = Le16(Op + 10);
        T.ReadOnly = (Op[12] & EFI_IFR_FLAG_READ_ONLY) != 0;
        if (Code == EFI_IFR_STRING_OP) {
          if (Length < 16) break;
          T.IsString = true;
          // Byte 14 is the maximum length in characters, two bytes each: 20 characters give a
          // width of 40.
          T.Width = static_cast<uint16_t>(Op[14] * 2);
        } else if (Code == EFI_IFR_CHECKBOX_OP) {
          T.Width = 1;
        } else {
          // The low two flag bits are the size as a power of two: 0, 1, 2 and 3 give 1, 2, 4 and 8
          // bytes.
          T.Width = static_cast<uint16_t>(1u << (Op[13] & 3));
        }
        Found = true;
      }
      Op += Length;
    }
  }
  // A string question with a maximum length of 0 has width 0 and cannot hold a value, so it counts
  // as not found.
  if (!Found || T.Width == 0) return false;
  for (const Store &St : Stores) {
    // The sum is computed as int, so two 16-bit values cannot wrap. Offset 16 with width 2 needs a
    // store of at least 18 bytes.
    if (St.Id == StoreId && T.Offset + T.Width <= St.Size) {
      T.Storage = St;
      return true;
    }
  }
  return false;
}

// The keyword in the lists whose driver path is Path (every list when Path is empty).
bool Resolve(HiiState *S, const Bytes &Path, const std::u16string &Keyword, Target &T) {
  for (auto &L : S->Lists) {
    StringPackage *Names = KeywordStrings(*L);
    if (Names == nullptr) continue;
    Bytes ListPath = DriverPath(S, *L);
    if (!Path.empty() && ListPath != Path) continue;
    for (size_t I = 0; I < Names->Strings.size(); I++) {
      if (!Names->Strings[I] || *Names->Strings[I] != Keyword) continue;
      // A fresh Candidate for each attempt keeps partial results of a failed FindQuestion out of
      // the caller's T.
      Target Candidate;
      // String identifiers start at 1, so index 0 is string 1. A keyword without a usable question
      // does not end the search; a later string or list may still supply one.
      if (!FindQuestion(*L, static_cast<EFI_STRING_ID>(I + 1), Candidate)) continue;
      Candidate.List = L.get();
      Candidate.Path = ListPath;
      T = Candidate;
      return true;
    }
  }
  return false;
}

// Builds the routing header that names the store and driver. The GUID and path go out byte by byte
// in memory order, while each name character becomes one 4-digit number, so "A" is written 0041.
std::u16string ConfigHeader(const Target &T) {
  std::u16string Out =
      u"GUID=" + HexBytes(reinterpret_cast<const uint8_t *>(&T.Storage.Guid), 16) + u"&NAME=";
  for (char16_t C : T.Storage.Name) AppendHex(Out, C, 4);
  Out += u"&PATH=" + HexBytes(T.Path.data(), T.Path.size());
  return Out;
}

// Offset 16 and width 2 give "&OFFSET=0010&WIDTH=0002".
std::u16string BlockPart(const Target &T) {
  std::u16string Out = u"&OFFSET=";
  AppendHex(Out, T.Offset, 4);
  Out += u"&WIDTH=";
  AppendHex(Out, T.Width, 4);
  return Out;
}

// Reads the field through the driver's ExtractConfig.
EFI_STATUS ReadField(HiiInterfaces *If, const Target &T, Bytes &Field) {
  std::u16string Request = ConfigHeader(T) + BlockPart(T);
  EFI_STRING Progress = nullptr, Results = nullptr;
  EFI_STATUS Status =
      If->ConfigRouting.ExtractConfig(&If->ConfigRouting, Request.data(), &Progress, &Results);
  if (EFI_ERROR(Status)) return Status;
  if (Results == nullptr) return EFI_NOT_FOUND;
  // The block covers the whole store because ConfigToBlock places values at their store offsets;
  // the field is cut out afterwards.
  Bytes Block(T.Storage.Size, 0);
  UINTN Size = Block.size();
  Status = If->ConfigRouting.ConfigToBlock(&If->ConfigRouting, Results, Block.data(), &Size, &Progress);
  // Freed before the status is tested, so a failed conversion does not leak the driver's result.
  If->Owner->Bs->FreePool(Results);
  if (EFI_ERROR(Status)) return Status;
  Field.assign(Block.begin() + T.Offset, Block.begin() + T.Offset + T.Width);
  return EFI_SUCCESS;
}

// Inverse of FieldFromValue. Field bytes 34 12 give "1234" for a number, and 41 00 give "0041" for
// a string. A string that fills its field needs no NUL.
std::u16string ValueText(const Target &T, const Bytes &Field) {
  std::u16string Out;
  if (T.IsString) {
    for (size_t I = 0; I + 1 < Field.size(); I += 2) {
      char16_t C = static_cast<char16_t>(Field[I] | Field[I + 1] << 8);
      if (C == 0) break;
      AppendHex(Out, C, 4);
    }
    return Out;
  }
  for (size_t I = Field.size(); I-- > 0;) AppendHex(Out, Field[I], 2);
  return Out;
}

// The field bytes a keyword value gives; false when it does not fit the question.
bool FieldFromValue(const Target &T, const std::u16string &Value, Bytes &Field) {
  // Zeroing first means a shorter string is followed by NULs and a shorter number has zero high
  // bytes.
  Field.assign(T.Width, 0);
  // An empty value clears a string question but is no number.
  if (Value.empty()) return T.IsString;
  // All digits are checked here, so the conversions below can use HexValue without testing for -1.
  for (char16_t C : Value) {
    if (HexValue(C) < 0) return false;
  }
  if (T.IsString) {
    if (Value.size() % 4 != 0 || Value.size() / 4 > T.Width / 2u) return false;
    for (size_t I = 0; I < Value.size() / 4; I++) {
      unsigned C = 0;
      // Four digits form one character, stored low byte first: "0041" gives C = 0x41 and bytes 41
      // 00.
      for (size_t D = 0; D < 4; D++) C = C << 4 | static_cast<unsigned>(HexValue(Value[4 * I + D]));
      Field[2 * I] = static_cast<uint8_t>(C);
      Field[2 * I + 1] = static_cast<uint8_t>(C >> 8);
    }
    return true;
  }
  // A number: leading zeros beyond the width are allowed, other digits are not.
  size_t Digits = Value.size();
  for (size_t I = 0; I < Digits; I++) {
    size_t FromEnd = Digits - 1 - I;  // nibble index
    int V = HexValue(Value[I]);
    if (FromEnd / 2 >= T.Width) {
      if (V != 0) return false;
      continue;
    }
    // For "1234" in two bytes, the digit 1 has FromEnd 3 and goes to the high nibble of byte 1,
    // ending in bytes 34 12. With "001234" the two leading digits fall beyond the width and pass
    // only because they are zero.
    Field[FromEnd / 2] |= static_cast<uint8_t>(FromEnd % 2 ? V << 4 : V);
  }
  return true;
}

// One "NAME=value" item of a keyword string, the item starting at Pos (after any "&").
bool TakeItem(const std::u16string &Text, size_t &Pos, const std::u16string &Name, std::u16string &Value) {
  // Pos can move past the "&" even when the name then fails to match, so callers trying an
  // optional item must restore it themselves.
  if (Pos < Text.size() && Text[Pos] == u'&') Pos++;
  if (Text.compare(Pos, Name.size(), Name) != 0) return false;
  Pos += Name.size();
  size_t End = Text.find(u'&', Pos);
  if (End == std::u16string::npos) End = Text.size();
  Value = Text.substr(Pos, End - Pos);
  Pos = End;
  return true;
}

// Pairs the returned status with the bits for ProgressErr, since several errors share one status.
struct Fault {
  EFI_STATUS Status;
  UINT32 Bits;
};

// At is an index into the parsed text, applied to the caller's own string, so Progress points into
// the caller's buffer.
EFI_STATUS Fail(EFI_STRING Text, size_t At, EFI_STRING *Progress, UINT32 *ProgressErr, Fault F) {
  *Progress = Text + At;
  *ProgressErr = F.Bits;
  return F.Status;
}

const Fault kMalformed = {EFI_INVALID_PARAMETER, KEYWORD_HANDLER_MALFORMED_STRING};
const Fault kNoNamespace = {EFI_NOT_FOUND, KEYWORD_HANDLER_NAMESPACE_ID_NOT_FOUND};
const Fault kKeyword = {EFI_NOT_FOUND, KEYWORD_HANDLER_KEYWORD_NOT_FOUND};
const Fault kValue = {EFI_INVALID_PARAMETER, KEYWORD_HANDLER_INCOMPATIBLE_VALUE_DETECTED};
const Fault kAccess = {EFI_ACCESS_DENIED, KEYWORD_HANDLER_ACCESS_NOT_PERMITTED};

std::u16string Response(const Target &T, const std::u16string &Keyword, const Bytes &Field) {
  std::u16string Out = u"NAMESPACE=" + std::u16string(kNamespace) + u"&PATH=" +
                       HexBytes(T.Path.data(), T.Path.size()) + u"&KEYWORD=" + Keyword + u"&VALUE=" +
                       ValueText(T, Field);
  if (T.ReadOnly) Out += u"&READONLY";
  return Out;
}

// Handles the items in order and routes each one before parsing the next. When one fails, those
// before it have already been routed, and Progress marks where the failing one starts.
EFI_STATUS EFIAPI SetData(EFI_CONFIG_KEYWORD_HANDLER_PROTOCOL *This, CONST EFI_STRING KeywordString,
                          EFI_STRING *Progress, UINT32 *ProgressErr) {
  HiiState *S = StateOf(This);
  if (S == nullptr || KeywordString == nullptr || Progress == nullptr || ProgressErr == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HiiInterfaces *If = InterfacesOf(This);
  std::u16string Text = Utf16(KeywordString);
  *Progress = KeywordString;
  *ProgressErr = KEYWORD_HANDLER_NO_ERROR;
  size_t Pos = 0;
  if (Text.empty()) return Fail(KeywordString, 0, Progress, ProgressErr, kMalformed);
  while (Pos < Text.size()) {
    size_t Start = Pos;
    std::u16string Namespace, PathText, Keyword, Value;
    if (!TakeItem(Text, Pos, u"NAMESPACE=", Namespace))
      return Fail(KeywordString, Start, Progress, ProgressErr, kMalformed);
    if (Namespace != kNamespace) return Fail(KeywordString, Start, Progress, ProgressErr, kNoNamespace);
    Bytes Path;
    // PATH must be present here, unlike in GetData, but may be empty to search every list.
    if (!TakeItem(Text, Pos, u"PATH=", PathText) || !ParseHexBytes(PathText, Path) ||
        !TakeItem(Text, Pos, u"KEYWORD=", Keyword) || Keyword.empty() ||
        !TakeItem(Text, Pos, u"VALUE=", Value)) {
      return Fail(KeywordString, Start, Progress, ProgressErr, kMalformed);
    }
    size_t Mark = Pos;
    std::u16string Ignored;
    // READONLY is optional and its presence has no effect; the question's own flag decides below.
    // Without the item, Pos goes back so the next round sees its "&".
    if (!TakeItem(Text, Pos, u"READONLY", Ignored)) Pos = Mark;
    Target T;
    if (!Resolve(S, Path, Keyword, T)) return Fail(KeywordString, Start, Progress, ProgressErr, kKeyword);
    // Tested before the value is parsed, so a read-only question reports denied access even when
    // the value is also unsuitable.
    if (T.ReadOnly) return Fail(KeywordString, Start, Progress, ProgressErr, kAccess);
    Bytes Field;
    if (!FieldFromValue(T, Value, Field)) return Fail(KeywordString, Start, Progress, ProgressErr, kValue);
    std::u16string Config = ConfigHeader(T) + BlockPart(T) + u"&VALUE=";
    // Routing takes the whole field as one number, high byte first, for strings too: "AB" in a
    // 4-byte field is 41 00 42 00 and goes out as "00420041", unlike the keyword form "00410042".
    for (size_t I = Field.size(); I-- > 0;) AppendHex(Config, Field[I], 2);
    EFI_STRING RouteProgress = nullptr;
    EFI_STATUS Status = If->ConfigRouting.RouteConfig(&If->ConfigRouting, Config.data(), &RouteProgress);
    if (EFI_ERROR(Status)) {
      return Fail(KeywordString, Start, Progress, ProgressErr,
                  {Status, KEYWORD_HANDLER_UNDEFINED_PROCESSING_ERROR});
    }
  }
  *Progress = KeywordString + Text.size();
  return EFI_SUCCESS;
}

// With a keyword string, the first failing item ends the call and Results stays null. Without one,
// all lists are enumerated and keywords that cannot be read are left out.
EFI_STATUS EFIAPI GetData(EFI_CONFIG_KEYWORD_HANDLER_PROTOCOL *This, CONST EFI_STRING NameSpaceId,
                          CONST EFI_STRING KeywordString, EFI_STRING *Progress, UINT32 *ProgressErr,
                          EFI_STRING *Results) {
  HiiState *S = StateOf(This);
  if (S == nullptr || Progress == nullptr || ProgressErr == nullptr || Results == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HiiInterfaces *If = InterfacesOf(This);
  *Results = nullptr;
  *ProgressErr = KEYWORD_HANDLER_NO_ERROR;
  *Progress = KeywordString;
  // A null namespace is accepted and means no restriction.
  if (NameSpaceId != nullptr && Utf16(NameSpaceId) != kNamespace) {
    *ProgressErr = KEYWORD_HANDLER_NAMESPACE_ID_NOT_FOUND;
    return EFI_NOT_FOUND;
  }
  std::u16string Out;
  auto Add = [&](const std::u16string &Item) {
    if (!Out.empty()) Out += u"&";
    Out += Item;
  };
  if (KeywordString == nullptr) {
    // Every keyword of every list.
    for (auto &L : S->Lists) {
      StringPackage *Names = KeywordStrings(*L);
      if (Names == nullptr) continue;
      for (size_t I = 0; I < Names->Strings.size(); I++) {
        if (!Names->Strings[I] || Names->Strings[I]->empty()) continue;
        Target T;
        if (!FindQuestion(*L, static_cast<EFI_STRING_ID>(I + 1), T)) continue;
        T.List = L.get();
        T.Path = DriverPath(S, *L);
        Bytes Field;
        // Skipped rather than returned, so one failing driver does not hide the keywords of the
        // others.
        if (EFI_ERROR(ReadField(If, T, Field))) continue;
        Add(Response(T, *Names->Strings[I], Field));
      }
    }
  } else {
    std::u16string Text = Utf16(KeywordString);
    size_t Pos = 0;
    while (Pos < Text.size()) {
      size_t Start = Pos;
      std::u16string PathText, Keyword;
      Bytes Path;
      size_t Mark = Pos;
      if (!TakeItem(Text, Pos, u"PATH=", PathText)) {
        // PATH is optional here; going back to Mark lets the KEYWORD parse below consume the "&"
        // itself. Path then stays empty and every list is searched.
        Pos = Mark;
      } else if (!ParseHexBytes(PathText, Path)) {
        return Fail(KeywordString, Start, Progress, ProgressErr, kMalformed);
      }
      if (!TakeItem(Text, Pos, u"KEYWORD=", Keyword) || Keyword.empty()) {
        return Fail(KeywordString, Start, Progress, ProgressErr, kMalformed);
      }
      Target T;
      if (!Resolve(S, Path, Keyword, T)) return Fail(KeywordString, Start, Progress, ProgressErr, kKeyword);
      Bytes Field;
      EFI_STATUS Status = ReadField(If, T, Field);
      if (EFI_ERROR(Status)) {
        return Fail(KeywordString, Start, Progress, ProgressErr,
                    {Status, KEYWORD_HANDLER_UNDEFINED_PROCESSING_ERROR});
      }
      Add(Response(T, Keyword, Field));
    }
    *Progress = KeywordString + Text.size();
  }
  // Reached with no output when the enumeration found nothing readable or the keyword string was
  // empty.
  if (Out.empty()) {
    *ProgressErr = KEYWORD_HANDLER_KEYWORD_NOT_FOUND;
    return EFI_NOT_FOUND;
  }
  *Results = PoolString(S->Bs, Out);
  return *Results == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

}  // namespace

// The initializer follows the protocol's member order, SetData before GetData. Both handlers also
// need If.Owner, which is not set here; while it is null they return EFI_INVALID_PARAMETER.
void InitKeywordHandler(HiiInterfaces &If) {
  If.Keyword = {SetData, GetData};
}

}  // namespace host_devices
