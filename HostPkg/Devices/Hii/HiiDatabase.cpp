// HII database and string protocols. Package lists are kept as their packages; string
// packages are kept parsed (one table of strings per language) and are written back
// in UCS-2 blocks when exported.
#include "Hii/HiiState.h"

#include <algorithm>
#include <cstring>

namespace host_devices {
namespace {

// Reads N bytes, at most 4, as a little-endian number without needing alignment: 34 12 gives
// 0x1234. The caller checks that the bytes exist.
uint32_t Le(const uint8_t *P, size_t N) {
  uint32_t V = 0;
  for (size_t I = N; I-- > 0;) V = V << 8 | P[I];
  return V;
}

// Reads one NUL-terminated UCS-2 string inside [P, End); advances P.
bool ReadUcs2(const uint8_t *&P, const uint8_t *End, std::u16string &Out) {
  Out.clear();
  // Needs two whole bytes for each character, so a string without a terminator, or with one odd
  // byte at the end, returns false. P has then moved and Out holds a partial string, so callers
  // give up on the package.
  while (P + 2 <= End) {
    char16_t C = static_cast<char16_t>(P[0] | P[1] << 8);
    P += 2;
    if (C == 0) return true;
    Out += C;
  }
  return false;
}

bool ReadScsu(const uint8_t *&P, const uint8_t *End, std::u16string &Out) {
  Out.clear();
  while (P < End) {
    // One byte per character, with the same result and terminator rules as ReadUcs2: 0xE9 becomes
    // U+00E9.
    uint8_t C = *P++;
    if (C == 0) return true;
    Out += static_cast<char16_t>(C);  // the single-byte window: Latin-1
  }
  return false;
}

}  // namespace

std::u16string PrimaryTag(const std::string &Language) {
  // For "en-US;fr" this gives "en-US". Without a ';' find returns npos and substr keeps the whole
  // string.
  return Utf8ToUtf16(Language.substr(0, Language.find(';')));
}

bool SameLanguage(const std::string &PackageLanguage, const char *Language) {
  // Only the package's list is cut at the ';'. Language is compared whole, so it has to be a
  // single tag, and a match on a secondary language doesn't count.
  return CompareNoCase(PrimaryTag(PackageLanguage), Utf8ToUtf16(Language)) == 0;
}

std::optional<StringPackage> ParseStringPackage(const uint8_t *P, size_t Size) {
  // The extra byte is the terminator of the language name, so even an empty name must be present.
  // After this check the fixed fields up to offset 46 can be read.
  if (Size < OFFSET_OF(EFI_HII_STRING_PACKAGE_HDR, Language) + 1) return std::nullopt;
  uint32_t HdrSize = Le(P + 4, 4), InfoOffset = Le(P + 8, 4);
  // Keeps the header inside the package and the string blocks behind the header, so that the two
  // pointers built from these sizes stay within P and P + Size.
  if (HdrSize < OFFSET_OF(EFI_HII_STRING_PACKAGE_HDR, Language) + 1 || HdrSize > Size ||
      InfoOffset < HdrSize || InfoOffset > Size) {
    return std::nullopt;
  }
  StringPackage S;
  std::memcpy(S.LanguageWindow, P + 12, sizeof(S.LanguageWindow));
  S.LanguageName = static_cast<EFI_STRING_ID>(Le(P + 44, 2));
  const char *Lang = reinterpret_cast<const char *>(P + 46);
  size_t LangMax = HdrSize - 46;
  size_t LangLen = strnlen(Lang, LangMax);
  // No terminator was found inside the header, so the name would run on into the string blocks.
  if (LangLen == LangMax) return std::nullopt;
  S.Language.assign(Lang, LangLen);

  const uint8_t *Q = P + InfoOffset, *End = P + Size;
  // Ids start at 1 and are implied by the order of the blocks; the string with id N is in
  // Strings[N - 1].
  size_t Id = 1;
  // Stores the text under the current id and moves on to the next. Slots passed over by a skip are
  // created empty here. Ids above 0xFFFF don't fit EFI_STRING_ID and fail the package.
  auto Put = [&](const std::u16string &Text) {
    if (Id > 0xFFFF) return false;
    if (S.Strings.size() < Id) S.Strings.resize(Id);
    S.Strings[Id - 1] = Text;
    Id++;
    return true;
  };
  std::u16string Text;
  while (Q < End) {
    uint8_t Type = *Q++;
    switch (Type) {
      // The end block is the only successful way out; bytes after it are ignored.
      case EFI_HII_SIBT_END:
        return S;
      case EFI_HII_SIBT_STRING_SCSU_FONT:
      case EFI_HII_SIBT_STRING_UCS2_FONT:
        // The font forms differ from the plain ones by this one byte, so it is dropped and the
        // plain case does the rest. The font is not kept.
        if (Q >= End) return std::nullopt;
        Q++;  // font id
        [[fallthrough]];
      case EFI_HII_SIBT_STRING_SCSU:
      case EFI_HII_SIBT_STRING_UCS2: {
        bool Ucs2 = Type == EFI_HII_SIBT_STRING_UCS2 || Type == EFI_HII_SIBT_STRING_UCS2_FONT;
        if (!(Ucs2 ? ReadUcs2(Q, End, Text) : ReadScsu(Q, End, Text)) || !Put(Text)) return std::nullopt;
        break;
      }
      case EFI_HII_SIBT_STRINGS_SCSU_FONT:
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
        if (Q >= End) return std::nullopt;
        Q++;
        [[fallthrough]];
      case EFI_HII_SIBT_STRINGS_SCSU:
      case EFI_HII_SIBT_STRINGS_UCS2: {
        // A two-byte count comes first, then that many strings one after another, each taking the
        // next id. A count larger than the data holds fails in the reader.
        if (End - Q < 2) return std::nullopt;
        uint32_t Count = Le(Q, 2);
        Q += 2;
        bool Ucs2 = Type == EFI_HII_SIBT_STRINGS_UCS2 || Type == EFI_HII_SIBT_STRINGS_UCS2_FONT;
        for (uint32_t K = 0; K < Count; K++) {
          if (!(Ucs2 ? ReadUcs2(Q, End, Text) : ReadScsu(Q, End, Text)) || !Put(Text)) return std::nullopt;
        }
        break;
      }
      case EFI_HII_SIBT_DUPLICATE: {
        if (End - Q < 2) return std::nullopt;
        uint32_t From = Le(Q, 2);
        Q += 2;
        // Only a string already read can be duplicated; id 0, a later id or a skipped slot rejects
        // the package.
        if (From == 0 || From > S.Strings.size() || !S.Strings[From - 1]) return std::nullopt;
        // A copy: storing the new string may move the one it duplicates.
        std::u16string Same = *S.Strings[From - 1];
        if (!Put(Same)) return std::nullopt;
        break;
      }
      case EFI_HII_SIBT_SKIP1:
      case EFI_HII_SIBT_SKIP2: {
        size_t N = Type == EFI_HII_SIBT_SKIP1 ? 1 : 2;
        if (static_cast<size_t>(End - Q) < N) return std::nullopt;
        // Only the id moves; the table grows at the next Put. One string, a skip of 3 and another
        // string give ids 1 and 5, with slots 2 to 4 empty. A skip just before the end block
        // leaves no slots behind.
        Id += Le(Q, N);
        Q += N;
        break;
      }
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        size_t N = Type == EFI_HII_SIBT_EXT1 ? 1 : Type == EFI_HII_SIBT_EXT2 ? 2 : 4;
        // Q is past the type byte and stands on a second type byte, with the N-byte length after
        // it.
        if (static_cast<size_t>(End - Q) < 1 + N) return std::nullopt;
        uint32_t Length = Le(Q + 1, N);  // the whole block, its type byte included
        // The smallest block is two type bytes plus the length field, hence 2 + N. One byte is
        // already consumed, so Length - 1 must remain: an EXT1 block of length 5 moves Q by 4. The
        // contents are not kept.
        if (Length < 2 + N || Length - 1 > static_cast<size_t>(End - Q)) return std::nullopt;
        Q += Length - 1;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;  // no end block
}

Bytes SerializeStringPackage(const StringPackage &S) {
  // The 46 fixed bytes start as zeros and are filled in as values become known; the package length
  // comes last, after the end block.
  Bytes Out(46, 0);
  std::memcpy(Out.data() + 12, S.LanguageWindow, sizeof(S.LanguageWindow));
  Out[44] = static_cast<uint8_t>(S.LanguageName);
  Out[45] = static_cast<uint8_t>(S.LanguageName >> 8);
  Out.insert(Out.end(), S.Language.begin(), S.Language.end());
  Out.push_back(0);
  uint32_t HdrSize = static_cast<uint32_t>(Out.size());
  // Header size and string offset are the same number, because the blocks are written directly
  // behind the language name.
  std::memcpy(Out.data() + 4, &HdrSize, 4);
  std::memcpy(Out.data() + 8, &HdrSize, 4);
  size_t Skip = 0;
  // Writes the pending gap as skip blocks of at most 0xFFFF ids each: a gap of 65540 becomes a
  // SKIP2 of 65535 and a SKIP1 of 5.
  auto FlushSkip = [&] {
    while (Skip > 0) {
      size_t N = std::min<size_t>(Skip, 0xFFFF);
      if (N <= 0xFF) {
        Out.insert(Out.end(), {EFI_HII_SIBT_SKIP1, static_cast<uint8_t>(N)});
      } else {
        Out.insert(Out.end(), {EFI_HII_SIBT_SKIP2, static_cast<uint8_t>(N), static_cast<uint8_t>(N >> 8)});
      }
      Skip -= N;
    }
  };
  for (const auto &Entry : S.Strings) {
    // Gaps are only counted until a string follows, so later strings keep their ids on reading
    // back. Empty slots after the last string are not written.
    if (!Entry) {
      Skip++;
      continue;
    }
    FlushSkip();
    // One resize and a copy per string: exports of large string packages are frequent
    // (every form label update and browser read of a page with many entries).
    size_t At = Out.size();
    // One type byte plus two bytes per character and for the terminator: "Hi" takes 7 bytes. Text
    // is taken after the resize because the resize may move the buffer.
    Out.resize(At + 1 + 2 * (Entry->size() + 1));
    Out[At] = EFI_HII_SIBT_STRING_UCS2;
    uint8_t *Text = Out.data() + At + 1;
    for (size_t I = 0; I < Entry->size(); I++) {
      Text[2 * I] = static_cast<uint8_t>((*Entry)[I]);
      Text[2 * I + 1] = static_cast<uint8_t>((*Entry)[I] >> 8);
    }
    Text[2 * Entry->size()] = Text[2 * Entry->size() + 1] = 0;
  }
  Out.push_back(EFI_HII_SIBT_END);
  // The package header packs the length in the low 24 bits and the type in the top 8.
  uint32_t Header = static_cast<uint32_t>(Out.size()) | (EFI_HII_PACKAGE_STRINGS << 24);
  std::memcpy(Out.data(), &Header, 4);
  return Out;
}

Bytes PackageBytes(const Package &P) {
  // String packages are rebuilt on each call, so the bytes include strings added or changed since
  // registration. Raw already includes its package header.
  return P.Strings ? SerializeStringPackage(*P.Strings) : P.Raw;
}

PackageList *HiiState::Find(EFI_HII_HANDLE Handle) {
  for (auto &L : Lists) {
    // The handle is the address of the PackageList. It is only compared, not followed, so an
    // unknown value gives nullptr instead of a bad read.
    if (L.get() == Handle) return L.get();
  }
  return nullptr;
}

void HiiState::Notify(const PackageList &List, const Package &P, EFI_HII_DATABASE_NOTIFY_TYPE Type) {
  // The package is serialized only for a registration that wants it: a large string
  // package costs more to build than adding it.
  bool Wanted = false;
  for (const auto &N : Notifications) Wanted = Wanted || (N->Type == Type && N->PackageType == P.Type);
  if (!Wanted) return;
  Bytes Data = PackageBytes(P);
  // The GUID follows the 4-byte package header, so 20 bytes are needed. If it is null for a GUID
  // package, the loop below skips that type's registrations.
  const EFI_GUID *Guid = P.Type == EFI_HII_PACKAGE_TYPE_GUID && Data.size() >= 20
                             ? reinterpret_cast<const EFI_GUID *>(Data.data() + 4)
                             : nullptr;
  auto Copy = Notifications;  // a callback may change the registrations
  // The copied shared pointers keep each registration alive during the loop. One that an earlier
  // callback removes is therefore still called in this round.
  for (const auto &N : Copy) {
    if (N->Type != Type || N->PackageType != P.Type) continue;
    if (N->PackageType == EFI_HII_PACKAGE_TYPE_GUID &&
        (Guid == nullptr || std::memcmp(Guid, &N->Guid, 16) != 0)) {
      continue;
    }
    // The list's address is passed as its handle. Data lives only until this function returns, so
    // a callback must copy what it wants to keep.
    N->Function(P.Type, Guid, reinterpret_cast<const EFI_HII_PACKAGE_HEADER *>(Data.data()),
                const_cast<PackageList *>(&List), Type);
  }
}

Bytes HiiState::Export(const PackageList &List) {
  Bytes Out(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  std::memcpy(Out.data(), &List.Guid, sizeof(EFI_GUID));
  for (const Package &P : List.Packages) {
    Bytes B = PackageBytes(P);
    Out.insert(Out.end(), B.begin(), B.end());
  }
  // An end package is only a header: length 4 in the low bits and the end type in the top byte.
  uint32_t End = 4 | (EFI_HII_PACKAGE_END << 24);
  Out.insert(Out.end(), reinterpret_cast<uint8_t *>(&End), reinterpret_cast<uint8_t *>(&End) + 4);
  uint32_t Length = static_cast<uint32_t>(Out.size());
  // The total includes the list header and the end package, so it can be filled in only now. It
  // goes at offset 16, behind the GUID.
  std::memcpy(Out.data() + 16, &Length, 4);
  return Out;
}

// The packages of a list given by an image, checked against the list's length.
// A list may start at any byte (a file holds lists one after another), so its fields are
// read byte by byte.
std::optional<std::vector<Package>> ParsePackages(const EFI_HII_PACKAGE_LIST_HEADER *List) {
  const auto *Base = reinterpret_cast<const uint8_t *>(List);
  uint32_t Length = Le(Base + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), 4);
  // The length comes from the image itself, and the checks below hold each package within it. The
  // caller must supply that many readable bytes.
  if (Length < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return std::nullopt;
  std::vector<Package> Out;
  size_t Off = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (Off < Length) {
    if (Length - Off < 4) return std::nullopt;
    uint32_t Header = Le(Base + Off, 4);
    // A header of 0x04000010 means type 4 and length 0x10, counting these four bytes.
    uint32_t Size = Header & 0xFFFFFF;
    uint8_t Type = static_cast<uint8_t>(Header >> 24);
    // A size below 4 can't cover its own header, and a size of 0 would keep Off in place forever.
    if (Size < 4 || Size > Length - Off) return std::nullopt;
    // The end package is not stored, since Export writes its own. A list that stops exactly at
    // Length without one is accepted too.
    if (Type == EFI_HII_PACKAGE_END) break;
    Package P;
    P.Type = Type;
    if (Type == EFI_HII_PACKAGE_STRINGS) {
      auto S = ParseStringPackage(Base + Off, Size);
      // One malformed string package rejects the whole list, so callers never register part of an
      // image.
      if (!S) return std::nullopt;
      P.Strings = std::make_shared<StringPackage>(std::move(*S));
    } else {
      P.Raw.assign(Base + Off, Base + Off + Size);
    }
    Out.push_back(std::move(P));
    Off += Size;
  }
  return Out;
}

namespace {

HiiState *StateOf(const EFI_HII_DATABASE_PROTOCOL *This) {
  // The plain cast works only while Database is the first member of HiiInterfaces; the String
  // version below has to subtract its offset.
  return This == nullptr ? nullptr : reinterpret_cast<const HiiInterfaces *>(This)->Owner;
}
HiiState *StateOf(const EFI_HII_STRING_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  return reinterpret_cast<const HiiInterfaces *>(reinterpret_cast<const uint8_t *>(This) -
                                                 offsetof(HiiInterfaces, String))
      ->Owner;
}

EFI_STATUS EFIAPI NewPackageList(CONST EFI_HII_DATABASE_PROTOCOL *This,
                                 CONST EFI_HII_PACKAGE_LIST_HEADER *List, EFI_HANDLE DriverHandle,
                                 EFI_HII_HANDLE *Handle) {
  HiiState *S = StateOf(This);
  if (S == nullptr || List == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  // One driver registers a package list once; another instance of the same image (a
  // nested shell, say) registers the same list under its own handle.
  EFI_GUID ListGuid;
  std::memcpy(&ListGuid, List, sizeof(ListGuid));  // PackageListGuid, the first field
  for (auto &L : S->Lists) {
    if (std::memcmp(&L->Guid, &ListGuid, sizeof(EFI_GUID)) == 0 && L->Driver == DriverHandle) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // The image is parsed in full before anything is stored, so a bad one leaves the database
  // unchanged.
  auto Packages = ParsePackages(List);
  if (!Packages) return EFI_INVALID_PARAMETER;
  auto New = std::make_unique<PackageList>();
  New->Guid = ListGuid;
  New->Driver = DriverHandle;
  New->Packages = std::move(*Packages);
  // The list lives on the heap behind a unique_ptr, so this address stays valid when Lists grows
  // and can serve as the handle.
  PackageList *Added = New.get();
  S->Lists.push_back(std::move(New));
  // The list is already in Lists, so a callback can use its handle. The caller's *Handle is set
  // only after the callbacks have run.
  for (const Package &P : Added->Packages) S->Notify(*Added, P, EFI_HII_DATABASE_NOTIFY_NEW_PACK);
  *Handle = Added;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RemovePackageList(CONST EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle) {
  HiiState *S = StateOf(This);
  if (S == nullptr) return EFI_INVALID_PARAMETER;
  PackageList *L = S->Find(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  // Callbacks run before the erase, while the list and its packages can still be looked up. The
  // erase frees the list, and its handle must not be used afterwards.
  for (const Package &P : L->Packages) S->Notify(*L, P, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
  S->Lists.erase(std::find_if(S->Lists.begin(), S->Lists.end(), [&](auto &X) { return X.get() == L; }));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UpdatePackageList(CONST EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                    CONST EFI_HII_PACKAGE_LIST_HEADER *List) {
  HiiState *S = StateOf(This);
  if (S == nullptr || List == nullptr) return EFI_INVALID_PARAMETER;
  PackageList *L = S->Find(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  // Parsing comes first, so an invalid update returns with the old packages and no notification
  // sent.
  auto Packages = ParsePackages(List);
  if (!Packages) return EFI_INVALID_PARAMETER;
  // Only the package types present in the update are replaced.
  std::vector<uint8_t> Types;
  for (const Package &P : *Packages) Types.push_back(P.Type);
  std::vector<Package> Kept;
  for (Package &P : L->Packages) {
    // Replacement is by type alone: an update with one string package drops every string package
    // of the list, including those for other languages.
    if (std::find(Types.begin(), Types.end(), P.Type) != Types.end()) {
      S->Notify(*L, P, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
    } else {
      Kept.push_back(std::move(P));
    }
  }
  L->Packages = std::move(Kept);
  for (Package &P : *Packages) {
    L->Packages.push_back(std::move(P));
    // P has been moved from, so the notification must use the stored package. New packages come
    // after the kept ones.
    S->Notify(*L, L->Packages.back(), EFI_HII_DATABASE_NOTIFY_ADD_PACK);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ListPackageLists(CONST EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                   CONST EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                                   EFI_HII_HANDLE *Handle) {
  HiiState *S = StateOf(This);
  if (S == nullptr || HandleBufferLength == nullptr) return EFI_INVALID_PARAMETER;
  // The GUID must be given for the GUID package type and for no other; either mismatch is an
  // error.
  if ((PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) return EFI_INVALID_PARAMETER;
  if (*HandleBufferLength > 0 && Handle == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HII_HANDLE> Found;
  for (auto &L : S->Lists) {
    // The ALL type matches a list even if it has no packages. Otherwise one package of the type is
    // enough, and for GUID packages the GUID behind the header must agree too.
    bool Match = PackageType == EFI_HII_PACKAGE_TYPE_ALL;
    for (const Package &P : L->Packages) {
      if (P.Type != PackageType) continue;
      if (PackageGuid == nullptr ||
          (P.Raw.size() >= 20 && std::memcmp(P.Raw.data() + 4, PackageGuid, 16) == 0)) {
        Match = true;
      }
    }
    if (Match) Found.push_back(L.get());
  }
  if (Found.empty()) return EFI_NOT_FOUND;
  UINTN Needed = Found.size() * sizeof(EFI_HII_HANDLE);
  // Lengths are in bytes, not handles: three matches need 24 bytes with 8-byte pointers. A caller
  // can pass 0 first to learn the size.
  if (*HandleBufferLength < Needed) {
    *HandleBufferLength = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Handle, Found.data(), Needed);
  *HandleBufferLength = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ExportPackageLists(CONST EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                     UINTN *BufferSize, EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  HiiState *S = StateOf(This);
  if (S == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*BufferSize > 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<PackageList *> Chosen;
  // A null handle exports every list, one behind another, each with its own header and end
  // package.
  if (Handle == nullptr) {
    for (auto &L : S->Lists) Chosen.push_back(L.get());
  } else {
    PackageList *L = S->Find(Handle);
    if (L == nullptr) return EFI_NOT_FOUND;
    Chosen.push_back(L);
  }
  Bytes Out;
  for (PackageList *L : Chosen) {
    Bytes B = S->Export(*L);
    Out.insert(Out.end(), B.begin(), B.end());
  }
  if (*BufferSize < Out.size()) {
    *BufferSize = Out.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // Export notifications wait until the buffer is known to be large enough, so a call that only
  // asks for the size sends none.
  for (PackageList *L : Chosen) {
    for (const Package &P : L->Packages) S->Notify(*L, P, EFI_HII_DATABASE_NOTIFY_EXPORT_PACK);
  }
  // With no lists the result is empty and Buffer may be null, so the copy is skipped and the call
  // succeeds with size 0.
  if (!Out.empty()) std::memcpy(Buffer, Out.data(), Out.size());
  *BufferSize = Out.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterPackageNotify(CONST EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                        CONST EFI_GUID *PackageGuid, EFI_HII_DATABASE_NOTIFY Function,
                                        EFI_HII_DATABASE_NOTIFY_TYPE NotifyType, EFI_HANDLE *NotifyHandle) {
  HiiState *S = StateOf(This);
  if (S == nullptr || Function == nullptr || NotifyHandle == nullptr) return EFI_INVALID_PARAMETER;
  if ((PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) return EFI_INVALID_PARAMETER;
  auto N = std::make_shared<Notification>();
  N->PackageType = PackageType;
  if (PackageGuid != nullptr) N->Guid = *PackageGuid;
  N->Function = Function;
  N->Type = NotifyType;
  // The address of the shared registration doubles as its handle, which UnregisterPackageNotify
  // compares against. Notify's copies share the object.
  S->Notifications.push_back(N);
  *NotifyHandle = N.get();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UnregisterPackageNotify(CONST EFI_HII_DATABASE_PROTOCOL *This, EFI_HANDLE NotifyHandle) {
  HiiState *S = StateOf(This);
  if (S == nullptr) return EFI_INVALID_PARAMETER;
  auto It = std::find_if(S->Notifications.begin(), S->Notifications.end(),
                         [&](auto &N) { return N.get() == NotifyHandle; });
  if (It == S->Notifications.end()) return EFI_NOT_FOUND;
  S->Notifications.erase(It);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FindKeyboardLayouts(CONST EFI_HII_DATABASE_PROTOCOL *This, UINT16 *Length, EFI_GUID *) {
  // No keyboard layouts are kept, so this function and the two after it check their arguments and
  // answer EFI_NOT_FOUND.
  if (This == nullptr || Length == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI GetKeyboardLayout(CONST EFI_HII_DATABASE_PROTOCOL *This, CONST EFI_GUID *, UINT16 *Length,
                                    EFI_HII_KEYBOARD_LAYOUT *) {
  if (This == nullptr || Length == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI SetKeyboardLayout(CONST EFI_HII_DATABASE_PROTOCOL *This, CONST EFI_GUID *Guid) {
  if (This == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetPackageListHandle(CONST EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                       EFI_HANDLE *DriverHandle) {
  HiiState *S = StateOf(This);
  // A null handle is a bad argument, while a non-null one that matches no list is EFI_NOT_FOUND.
  if (S == nullptr || DriverHandle == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  PackageList *L = S->Find(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  *DriverHandle = L->Driver;
  return EFI_SUCCESS;
}

//
// Strings.
//
std::vector<StringPackage *> StringPackages(PackageList *L) {
  // The pointers lead to shared heap objects, so they survive growth of L->Packages but not
  // removal of the package itself.
  std::vector<StringPackage *> Out;
  for (Package &P : L->Packages) {
    if (P.Strings) Out.push_back(P.Strings.get());
  }
  return Out;
}

StringPackage *ForLanguage(PackageList *L, const char *Language) {
  for (StringPackage *S : StringPackages(L)) {
    // The first package that matches wins, so package order decides if two share a primary
    // language.
    if (SameLanguage(S->Language, Language)) return S;
  }
  return nullptr;
}

EFI_STATUS EFIAPI NewString(CONST EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE Handle,
                            EFI_STRING_ID *StringId, CONST CHAR8 *Language, CONST CHAR16 *LanguageName,
                            CONST EFI_STRING String, CONST EFI_FONT_INFO *) {
  HiiState *St = StateOf(This);
  if (St == nullptr || StringId == nullptr || Language == nullptr || String == nullptr)
    return EFI_INVALID_PARAMETER;
  PackageList *L = St->Find(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  size_t Next = 1;
  // The new id is one past the longest table of any language, so it is free in all of them: tables
  // of 3 and 5 strings give id 6.
  for (StringPackage *S : StringPackages(L)) Next = std::max(Next, S->Strings.size() + 1);
  if (Next > 0xFFFF) return EFI_OUT_OF_RESOURCES;
  // An unknown language gets its own package first, so the loop below covers it. The notification
  // goes out while that package is still without strings.
  if (ForLanguage(L, Language) == nullptr) {
    Package P;
    P.Type = EFI_HII_PACKAGE_STRINGS;
    P.Strings = std::make_shared<StringPackage>();
    P.Strings->Language = Language;
    L->Packages.push_back(P);
    St->Notify(*L, L->Packages.back(), EFI_HII_DATABASE_NOTIFY_ADD_PACK);
  }
  // The new id is reserved in every language, holding the same text until set.
  std::u16string Text = Utf16(String);
  for (StringPackage *S : StringPackages(L)) {
    // Shorter tables are padded with empty slots: with Next = 6, a table of 3 gets empty ids 4 and
    // 5, which GetString treats as missing.
    S->Strings.resize(Next);
    S->Strings[Next - 1] = Text;
  }
  *StringId = static_cast<EFI_STRING_ID>(Next);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetString(CONST EFI_HII_STRING_PROTOCOL *This, CONST CHAR8 *Language, EFI_HII_HANDLE Handle,
                            EFI_STRING_ID StringId, EFI_STRING String, UINTN *StringSize,
                            EFI_FONT_INFO **StringFontInfo) {
  HiiState *St = StateOf(This);
  if (St == nullptr || Language == nullptr || StringSize == nullptr || StringId == 0)
    return EFI_INVALID_PARAMETER;
  if (String == nullptr && *StringSize != 0) return EFI_INVALID_PARAMETER;
  PackageList *L = St->Find(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  if (StringFontInfo != nullptr) *StringFontInfo = nullptr;
  StringPackage *S = ForLanguage(L, Language);
  auto Has = [&](StringPackage *P) { return StringId <= P->Strings.size() && P->Strings[StringId - 1]; };
  // If another language has the id, the answer is EFI_INVALID_LANGUAGE, telling the caller to
  // retry in that language. EFI_NOT_FOUND means the language exists but no package has the id.
  if (S == nullptr || !Has(S)) {
    for (StringPackage *Other : StringPackages(L)) {
      if (Has(Other)) return EFI_INVALID_LANGUAGE;
    }
    return S == nullptr ? EFI_INVALID_LANGUAGE : EFI_NOT_FOUND;
  }
  const std::u16string &Text = *S->Strings[StringId - 1];
  // The size is in bytes and includes the terminator, so "OK" needs 6. It is never 0, so a null
  // String, allowed only with size 0, always stops at the size check.
  UINTN Needed = (Text.size() + 1) * sizeof(CHAR16);
  if (*StringSize < Needed) {
    *StringSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(String, Text.c_str(), Needed);
  *StringSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetString(CONST EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE Handle,
                            EFI_STRING_ID StringId, CONST CHAR8 *Language, CONST EFI_STRING String,
                            CONST EFI_FONT_INFO *) {
  HiiState *St = StateOf(This);
  if (St == nullptr || Language == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  PackageList *L = St->Find(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  StringPackage *S = ForLanguage(L, Language);
  // Only an existing string can be replaced; new ids come from NewString. An empty slot counts as
  // missing, and other languages keep their own text.
  if (S == nullptr || StringId == 0 || StringId > S->Strings.size() || !S->Strings[StringId - 1]) {
    return EFI_NOT_FOUND;
  }
  S->Strings[StringId - 1] = Utf16(String);
  return EFI_SUCCESS;
}

EFI_STATUS CopyLanguages(const std::string &Text, CHAR8 *Out, UINTN *Size) {
  // Both callers allow a null Out only with size 0. At least the terminator is needed, so that
  // case returns here and memcpy never sees the null.
  if (*Size < Text.size() + 1) {
    *Size = Text.size() + 1;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Out, Text.c_str(), Text.size() + 1);
  *Size = Text.size() + 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetLanguages(CONST EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE Handle, CHAR8 *Languages,
                               UINTN *LanguagesSize) {
  HiiState *St = StateOf(This);
  if (St == nullptr || LanguagesSize == nullptr) return EFI_INVALID_PARAMETER;
  if (Languages == nullptr && *LanguagesSize != 0) return EFI_INVALID_PARAMETER;
  PackageList *L = St->Find(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  std::string Text;
  // Gives one primary tag per string package, in package order: packages "en-US;fr" and "de-DE"
  // give "en-US;de-DE".
  for (StringPackage *S : StringPackages(L)) {
    if (!Text.empty()) Text += ";";
    Text += S->Language.substr(0, S->Language.find(';'));
  }
  return CopyLanguages(Text, Languages, LanguagesSize);
}

EFI_STATUS EFIAPI GetSecondaryLanguages(CONST EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                        CONST CHAR8 *Primary, CHAR8 *Secondary, UINTN *SecondarySize) {
  HiiState *St = StateOf(This);
  if (St == nullptr || Primary == nullptr || SecondarySize == nullptr) return EFI_INVALID_PARAMETER;
  if (Secondary == nullptr && *SecondarySize != 0) return EFI_INVALID_PARAMETER;
  PackageList *L = St->Find(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  StringPackage *S = ForLanguage(L, Primary);
  if (S == nullptr) return EFI_INVALID_LANGUAGE;
  // Everything after the first ';' is the secondary list, so "en-US;fr;de" gives "fr;de". A
  // package with no ';' succeeds with only a terminator.
  size_t Semi = S->Language.find(';');
  return CopyLanguages(Semi == std::string::npos ? "" : S->Language.substr(Semi + 1), Secondary,
                       SecondarySize);
}

}  // namespace

void InitDatabase(HiiInterfaces &If) {
  // Both initializers are positional and must follow the member order of their protocols. Owner is
  // not touched here; the HiiServices constructor sets it.
  If.Database = {NewPackageList,     RemovePackageList,     UpdatePackageList,       ListPackageLists,
                 ExportPackageLists, RegisterPackageNotify, UnregisterPackageNotify, FindKeyboardLayouts,
                 GetKeyboardLayout,  SetKeyboardLayout,     GetPackageListHandle};
  If.String = {NewString, GetString, SetString, GetLanguages, GetSecondaryLanguages};
}

}  // namespace host_devices
