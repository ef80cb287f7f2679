/*
 * Parses the raw bytes of HII package lists into per-language maps from string id to text and
 * answers the HII database and string calls from those maps. Registration runs ReadHiiPackageList,
 * which walks the packages and hands string packages to ReadStringPackage; the result is kept in
 * Lists under a fresh handle, and the string calls start by looking that handle up. The callbacks
 * ignore their protocol pointer and find their state through FakeHii::Current, so a FakeHii must
 * be constructed before one runs, and the latest constructed serves them all.
 */
#include "FakeHii.h"

#include <algorithm>
#include <cstring>

namespace zorn_test {

namespace {

// Builds the value from little-endian bytes, so P needs no alignment. The top byte is widened
// first because a set high bit shifted by 24 would not fit an int. Bytes 34 12 00 04 give
// 0x04001234.
uint32_t Read32(const uint8_t *P) {
  return P[0] | (P[1] << 8) | (P[2] << 16) | (uint32_t(P[3]) << 24);
}
uint16_t Read16(const uint8_t *P) {
  return uint16_t(P[0] | (P[1] << 8));
}

// Length counts from the 4-byte package header, and every offset is checked against it before use.
// On failure Why holds the reason and Out may be partly filled.
bool ReadStringPackage(const uint8_t *Package, size_t Length, FakeHiiStringPackage &Out, std::string &Why) {
  // The language tag starts at offset 46, so 47 bytes is the smallest header, one with an empty
  // tag and its terminator.
  if (Length < 47) return Why = "string package too short", false;
  uint32_t HeaderSize = Read32(Package + 4);
  uint32_t InfoOffset = Read32(Package + 8);
  Out.LanguageNameId = Read16(Package + 44);
  if (HeaderSize > Length || InfoOffset > Length || HeaderSize < 47) return Why = "bad header size", false;
  const char *Tag = reinterpret_cast<const char *>(Package + 46);
  // HeaderSize is at least 47 here, so the subtraction cannot wrap and the scan stays inside the
  // header.
  size_t TagLength = strnlen(Tag, HeaderSize - 46);
  // The terminator must be the header's last byte: "en-US" needs 46 + 5 + 1 = 52. A missing
  // terminator and extra bytes after it both fail this test.
  if (46 + TagLength + 1 != HeaderSize) return Why = "language tag does not end the header", false;
  Out.Language.assign(Tag, TagLength);
  size_t Pos = InfoOffset;
  // Ids are not stored in the package; they follow from block order, starting at 1. The counter is
  // wider than an id so that running past 0xFFFF is noticed instead of wrapping to 0.
  uint32_t Id = 1;
  while (true) {
    if (Pos >= Length) return Why = "blocks run past the package", false;
    uint8_t Block = Package[Pos];
    if (Block == EFI_HII_SIBT_END) {
      Pos++;
      break;
    }
    if (Block == EFI_HII_SIBT_STRING_UCS2) {
      std::u16string Text;
      size_t At = Pos + 1;
      while (true) {
        if (At + 2 > Length) return Why = "unterminated string", false;
        char16_t C = char16_t(Read16(Package + At));
        At += 2;
        if (C == 0) break;
        Text += C;
      }
      if (Id > 0xFFFF) return Why = "too many strings", false;
      Out.Strings[uint16_t(Id++)] = Text;
      Pos = At;
    } else if (Block == EFI_HII_SIBT_SKIP1) {
      if (Pos + 2 > Length) return Why = "short skip block", false;
      // A skip leaves a gap in the ids: after two strings the next id is 3, and a skip of 3 makes
      // the following string 6.
      Id += Package[Pos + 1];
      Pos += 2;
    } else if (Block == EFI_HII_SIBT_SKIP2) {
      if (Pos + 3 > Length) return Why = "short skip block", false;
      Id += Read16(Package + Pos + 1);
      Pos += 3;
    } else {
      return Why = "block type " + std::to_string(Block) + " not expected", false;
    }
  }
  if (Pos != Length) return Why = "bytes after the end block", false;
  return true;
}

}  // namespace

// Out should be fresh, since string packages are appended to it. DeviceHandle is left for the
// caller to set.
bool ReadHiiPackageList(const uint8_t *List, size_t Available, FakeHiiPackageList &Out, std::string &Why) {
  // The smallest list is a 16-byte GUID, a 4-byte length and a 4-byte end package.
  if (Available < 24) return Why = "list too short", false;
  std::memcpy(&Out.Guid, List, 16);
  uint32_t Length = Read32(List + 16);
  if (Length > Available || Length < 24) return Why = "bad list length", false;
  Out.Bytes.assign(List, List + Length);
  size_t Pos = 20;
  while (true) {
    if (Pos + 4 > Length) return Why = "no end package", false;
    uint32_t Header = Read32(List + Pos);
    // The low 24 bits hold the length, header included, and the top 8 the type: 0x04000034 is type
    // 4 with 52 bytes.
    uint32_t PackageLength = Header & 0xFFFFFF;
    uint8_t Type = uint8_t(Header >> 24);
    // The minimum of 4 also keeps the walk moving; a length of 0 would repeat the same package
    // forever.
    if (PackageLength < 4 || Pos + PackageLength > Length) return Why = "bad package length", false;
    if (Type == EFI_HII_PACKAGE_END) {
      if (PackageLength != 4 || Pos + 4 != Length) return Why = "end package is not last", false;
      return true;
    }
    // Packages of other types are stepped over unread, though their bytes remain in Out.Bytes.
    if (Type == EFI_HII_PACKAGE_STRINGS) {
      FakeHiiStringPackage Package;
      if (!ReadStringPackage(List + Pos, PackageLength, Package, Why)) return false;
      Out.StringPackages.push_back(Package);
    }
    Pos += PackageLength;
  }
}

// A friend of FakeHii, which lets these static callbacks reach its private handle store.
struct FakeHiiAccess {
  static EFI_STATUS EFIAPI NewPackageList(CONST EFI_HII_DATABASE_PROTOCOL *,
                                          CONST EFI_HII_PACKAGE_LIST_HEADER *List, EFI_HANDLE DriverHandle,
                                          EFI_HII_HANDLE *Handle) {
    FakeHii *Self = FakeHii::Current;
    // Counted before the checks, so refused calls are included.
    Self->NewPackageListCalls++;
    if (List == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
    if (EFI_ERROR(Self->NewPackageListStatus)) return Self->NewPackageListStatus;
    FakeHiiPackageList Parsed;
    // The call passes no separate size, so the list's own length field serves as the bound.
    if (!ReadHiiPackageList(reinterpret_cast<const uint8_t *>(List), List->PackageLength, Parsed,
                            Self->LastError)) {
      return EFI_INVALID_PARAMETER;
    }
    // Reached only after a full parse, so a malformed list uses up no handle and leaves the
    // caller's untouched. Each handle is the address of its own byte in HandleStore_ and is not
    // reused after removal; at() throws once all 64 are taken.
    Parsed.DeviceHandle = DriverHandle;
    *Handle = &Self->HandleStore_.at(Self->NextHandle_++);
    Self->Lists[*Handle] = Parsed;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI RemovePackageList(CONST EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle) {
    FakeHii *Self = FakeHii::Current;
    if (EFI_ERROR(Self->RemovePackageListStatus)) return Self->RemovePackageListStatus;
    return Self->Lists.erase(Handle) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
  }

  // Joins the languages in package order. "en-US" and "fr-FR" give "en-US;fr-FR", for which Size
  // must be at least 12, terminator included.
  static EFI_STATUS EFIAPI GetLanguages(CONST EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE Handle,
                                        CHAR8 *Languages, UINTN *Size) {
    FakeHii *Self = FakeHii::Current;
    if (Size == nullptr) return EFI_INVALID_PARAMETER;
    auto Found = Self->Lists.find(Handle);
    if (Found == Self->Lists.end()) return EFI_NOT_FOUND;
    std::string Text;
    for (const auto &Package : Found->second.StringPackages) {
      if (!Text.empty()) Text += ";";
      Text += Package.Language;
    }
    if (*Size < Text.size() + 1) {
      *Size = Text.size() + 1;
      return EFI_BUFFER_TOO_SMALL;
    }
    // The null check follows the size check so that a null buffer with size 0 can ask for the
    // needed size.
    if (Languages == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(Languages, Text.c_str(), Text.size() + 1);
    *Size = Text.size() + 1;
    return EFI_SUCCESS;
  }

  // The language must match a package's whole tag, and the first match decides: an id it lacks
  // gives EFI_NOT_FOUND, while an unmatched language gives EFI_INVALID_LANGUAGE.
  static EFI_STATUS EFIAPI GetString(CONST EFI_HII_STRING_PROTOCOL *, CONST CHAR8 *Language,
                                     EFI_HII_HANDLE Handle, EFI_STRING_ID Id, EFI_STRING String, UINTN *Size,
                                     EFI_FONT_INFO **) {
    FakeHii *Self = FakeHii::Current;
    if (Language == nullptr || Size == nullptr || Id == 0) return EFI_INVALID_PARAMETER;
    auto Found = Self->Lists.find(Handle);
    if (Found == Self->Lists.end()) return EFI_NOT_FOUND;
    for (const auto &Package : Found->second.StringPackages) {
      if (Package.Language != Language) continue;
      auto Text = Package.Strings.find(Id);
      if (Text == Package.Strings.end()) return EFI_NOT_FOUND;
      // Sizes are in bytes, terminator included, so "OK" needs 6.
      UINTN Needed = (Text->second.size() + 1) * sizeof(CHAR16);
      if (*Size < Needed) {
        *Size = Needed;
        return EFI_BUFFER_TOO_SMALL;
      }
      if (String == nullptr) return EFI_INVALID_PARAMETER;
      std::memcpy(String, Text->second.c_str(), Needed);
      *Size = Needed;
      return EFI_SUCCESS;
    }
    return EFI_INVALID_LANGUAGE;
  }

  // A new id one above the highest of the list, its text in Language's package.
  static EFI_STATUS EFIAPI NewString(CONST EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE Handle,
                                     EFI_STRING_ID *Id, CONST CHAR8 *Language, CONST CHAR16 *,
                                     CONST EFI_STRING String, CONST EFI_FONT_INFO *) {
    FakeHii *Self = FakeHii::Current;
    Self->NewStringCalls++;
    if (Id == nullptr || Language == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
    if (EFI_ERROR(Self->NewStringStatus)) return Self->NewStringStatus;
    auto Found = Self->Lists.find(Handle);
    if (Found == Self->Lists.end()) return EFI_NOT_FOUND;
    // The highest id is taken over all languages so that the new one replaces no text in another
    // package. With 4 highest in one and 7 in another, the new id is 8; with no strings at all it
    // is 1.
    uint16_t Highest = 0;
    FakeHiiStringPackage *Target = nullptr;
    for (auto &Package : Found->second.StringPackages) {
      // The map is ordered, so its last key is the largest; an empty map has no last element to
      // read.
      if (!Package.Strings.empty()) Highest = std::max(Highest, Package.Strings.rbegin()->first);
      if (Package.Language == Language) Target = &Package;
    }
    if (Target == nullptr) return EFI_NOT_FOUND;
    *Id = static_cast<EFI_STRING_ID>(Highest + 1);
    // Only the target language receives the text, so GetString on the list's other languages finds
    // nothing under this id until SetString adds it.
    Target->Strings[*Id] = std::u16string(reinterpret_cast<const char16_t *>(String));
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetString(CONST EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE Handle, EFI_STRING_ID Id,
                                     CONST CHAR8 *Language, CONST EFI_STRING String, CONST EFI_FONT_INFO *) {
    FakeHii *Self = FakeHii::Current;
    Self->SetStringCalls++;
    if (Id == 0 || Language == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
    if (EFI_ERROR(Self->SetStringStatus)) return Self->SetStringStatus;
    auto Found = Self->Lists.find(Handle);
    if (Found == Self->Lists.end()) return EFI_NOT_FOUND;
    for (auto &Package : Found->second.StringPackages) {
      if (Package.Language != Language) continue;
      // An id the package does not hold yet is added rather than refused.
      Package.Strings[Id] = std::u16string(reinterpret_cast<const char16_t *>(String));
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
};

FakeHii::FakeHii() {
  Current = this;
  Database.NewPackageList = FakeHiiAccess::NewPackageList;
  Database.RemovePackageList = FakeHiiAccess::RemovePackageList;
  String.GetLanguages = FakeHiiAccess::GetLanguages;
  String.GetString = FakeHiiAccess::GetString;
  String.NewString = FakeHiiAccess::NewString;
  String.SetString = FakeHiiAccess::SetString;
}

}  // namespace zorn_test
