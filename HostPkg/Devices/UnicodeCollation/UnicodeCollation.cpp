// Unicode collation over ASCII and Latin-1 case rules, with FAT 8.3 conversions.
#include <HostDevices/UnicodeCollationService.h>

namespace host_devices {
namespace {

CHAR8 kLanguages2[] = "en";
CHAR8 kLanguages[] = "eng";

// Matches one "[...]" set at Pattern (just after '['); sets *End past the ']'.
// An unterminated set matches nothing.
bool MatchSet(CHAR16 C, const CHAR16 *Pattern, const CHAR16 **End) {
  bool Matched = false;
  // Zero means that no character can start a range. A '-' therefore counts as a literal when it
  // comes first, directly after a finished range, or just before the ']'.
  CHAR16 Previous = 0;
  const CHAR16 *P = Pattern;
  for (; *P != 0 && *P != u']'; P++) {
    if (*P == u'-' && Previous != 0 && P[1] != 0 && P[1] != u']') {
      // For "a-c" the 'a' was already compared as a literal, and the '-' now makes the range 'A'
      // to 'C', so 'b' matches. A reversed range such as "c-a" spans nothing, and only its literal
      // 'c' can match.
      CHAR16 Low = UpperChar(Previous), High = UpperChar(P[1]);
      if (UpperChar(C) >= Low && UpperChar(C) <= High) Matched = true;
      Previous = 0;
      P++;
      continue;
    }
    if (UpperChar(C) == UpperChar(*P)) Matched = true;
    Previous = *P;
  }
  // The loop runs on after a match because the set counts only once its ']' is found; *End stays
  // unset otherwise.
  if (*P != u']') return false;
  *End = P + 1;
  return Matched;
}

// Walks both strings in step and recurses only for a star, one level per run of stars. Success
// needs both strings to end together.
bool Match(const CHAR16 *S, const CHAR16 *P, unsigned Depth) {
  // The depth bound keeps hostile patterns of many stars from recursing without end.
  if (Depth > 1000) return false;
  while (*P != 0) {
    switch (*P) {
      case u'*':
        while (*P == u'*') P++;
        if (*P == 0) return true;
        // Lets the star swallow zero characters, then one more each round. The end test follows
        // the attempt so that the empty rest is tried too: "abd" against "a*c" tries "bd", "d" and
        // "" before failing.
        for (const CHAR16 *T = S;; T++) {
          if (Match(T, P, Depth + 1)) return true;
          if (*T == 0) return false;
        }
      case u'?':
        if (*S == 0) return false;
        S++;
        P++;
        break;
      case u'[': {
        const CHAR16 *End = nullptr;
        if (*S == 0 || !MatchSet(*S, P + 1, &End)) return false;
        S++;
        P = End;
        break;
      }
      default:
        if (UpperChar(*S) != UpperChar(*P)) return false;
        S++;
        P++;
        break;
    }
  }
  return *S == 0;
}

// Stops at the first difference or at the end of A; a shorter B differs there through its
// terminator. "abc" against "ABD" gives 'C' - 'D' = -1, signed because both sides are widened to
// INTN first.
INTN EFIAPI StriColl(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *A, CHAR16 *B) {
  while (*A != 0 && UpperChar(*A) == UpperChar(*B)) {
    A++;
    B++;
  }
  return static_cast<INTN>(UpperChar(*A)) - static_cast<INTN>(UpperChar(*B));
}

BOOLEAN EFIAPI MetaiMatch(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *String, CHAR16 *Pattern) {
  return MetaiMatchText(String, Pattern) ? TRUE : FALSE;
}

VOID EFIAPI StrLwr(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *S) {
  for (; *S != 0; S++) *S = LowerChar(*S);
}

VOID EFIAPI StrUpr(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *S) {
  for (; *S != 0; S++) *S = UpperChar(*S);
}

VOID EFIAPI FatToStr(EFI_UNICODE_COLLATION_PROTOCOL *, UINTN FatSize, CHAR8 *Fat, CHAR16 *String) {
  // The UINT8 cast keeps bytes from 0x80 up from being sign-extended into wrong characters. String
  // needs room for FatSize characters and the terminator.
  for (UINTN I = 0; I < FatSize && Fat[I] != 0; I++) *String++ = static_cast<UINT8>(Fat[I]);
  *String = 0;
}

bool IsFatIllegal(CHAR16 C) {
  if (C < 0x20 || C > 0xFF) return true;
  for (const char *P = "\"*+,/:;<=>?[\\]|"; *P != 0; P++) {
    if (C == static_cast<CHAR16>(*P)) return true;
  }
  return false;
}

// Upper-cases into an 8.3 field; '.' and blanks are not stored. TRUE when a character
// had to be replaced by '_'.
BOOLEAN EFIAPI StrToFat(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *String, UINTN FatSize, CHAR8 *Fat) {
  BOOLEAN Replaced = FALSE;
  UINTN Out = 0;
  // Only stored characters use up the field. Once it is full the rest of String is not looked at,
  // so an illegal character there does not set Replaced.
  for (; *String != 0 && Out < FatSize; String++) {
    CHAR16 C = *String;
    if (C == u'.' || C == u' ') continue;
    if (IsFatIllegal(C)) {
      Fat[Out++] = '_';
      Replaced = TRUE;
    } else {
      Fat[Out++] = static_cast<CHAR8>(UpperChar(C));
    }
  }
  return Replaced;
}

}  // namespace

bool MetaiMatchText(const CHAR16 *String, const CHAR16 *Pattern) {
  if (String == nullptr || Pattern == nullptr) return false;
  return Match(String, Pattern, 0);
}

UnicodeCollationService::UnicodeCollationService(EFI_BOOT_SERVICES *Bs) : Bs_(Bs) {
  // The members are set by position, and StrLwr and StrUpr have the same type, so swapping them
  // would still compile.
  Collation2 = {StriColl, MetaiMatch, StrLwr, StrUpr, FatToStr, StrToFat, kLanguages2};
  Collation = {StriColl, MetaiMatch, StrLwr, StrUpr, FatToStr, StrToFat, kLanguages};
}

UnicodeCollationService::~UnicodeCollationService() {
  if (Handle_ != nullptr) {
    Bs_->UninstallMultipleProtocolInterfaces(Handle_, &gEfiUnicodeCollation2ProtocolGuid, &Collation2,
                                             &gEfiUnicodeCollationProtocolGuid, &Collation, nullptr);
  }
}

EFI_STATUS UnicodeCollationService::Install(EFI_HANDLE *Handle) {
  EFI_STATUS Status =
      Bs_->InstallMultipleProtocolInterfaces(Handle, &gEfiUnicodeCollation2ProtocolGuid, &Collation2,
                                             &gEfiUnicodeCollationProtocolGuid, &Collation, nullptr);
  // Kept only on success, so the destructor uninstalls nothing after a failed or omitted Install.
  if (!EFI_ERROR(Status)) Handle_ = *Handle;
  return Status;
}

}  // namespace host_devices
