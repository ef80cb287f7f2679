/*
 * Answers HII string lookups from a table that tests fill through Add, keyed by handle, language
 * and id. The two callbacks reach that table through Owner, which ignores the protocol pointer and
 * returns the latest constructed instance, so one must be alive during each call. GetLanguages
 * reads a separate list that Add keeps in step, so text written straight into Strings does not
 * show up there.
 */
#include "FakeHiiStrings.h"

#include <cstring>

namespace zorn_test {

namespace {

FakeHiiStrings *Owner(const EFI_HII_STRING_PROTOCOL *This) {
  return FakeHiiStrings::Current;
}

EFI_STATUS EFIAPI FakeGetString(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                EFI_HII_HANDLE Handle, EFI_STRING_ID Id, EFI_STRING String, UINTN *Size,
                                EFI_FONT_INFO **Font) {
  if (Language == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  auto &Strings = Owner(This)->Strings;
  auto It = Strings.find({Handle, std::string(Language), Id});
  if (It == Strings.end()) return EFI_NOT_FOUND;
  UINTN Needed = (It->second.size() + 1) * sizeof(CHAR16);
  // A null buffer counts as too small whatever its stated size, so it can be used to ask for the
  // size.
  if (*Size < Needed || String == nullptr) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(String, It->second.c_str(), Needed);
  *Size = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeGetLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                   CHAR8 *Languages, UINTN *Size) {
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  auto &All = Owner(This)->Languages;
  auto It = All.find(Handle);
  if (It == All.end()) return EFI_NOT_FOUND;
  std::string Joined;
  // The separator goes in front of each language but the first: "en" and "fr" give "en;fr".
  for (const auto &Language : It->second) Joined += (Joined.empty() ? "" : ";") + Language;
  if (*Size < Joined.size() + 1 || Languages == nullptr) {
    *Size = Joined.size() + 1;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Languages, Joined.c_str(), Joined.size() + 1);
  *Size = Joined.size() + 1;
  return EFI_SUCCESS;
}

}  // namespace

FakeHiiStrings *FakeHiiStrings::Current = nullptr;

FakeHiiStrings::FakeHiiStrings() {
  Current = this;
  Protocol.GetString = FakeGetString;
  Protocol.GetLanguages = FakeGetLanguages;
}

void FakeHiiStrings::Add(EFI_HII_HANDLE Handle, const std::string &Language, EFI_STRING_ID Id,
                         const std::u16string &Text) {
  auto &List = Languages[Handle];
  bool Known = false;
  // The scan keeps each language once, in first-added order.
  for (const auto &Existing : List) Known = Known || Existing == Language;
  if (!Known) List.push_back(Language);
  // Adding the same key again replaces its text.
  Strings[{Handle, Language, Id}] = Text;
}

}  // namespace zorn_test
