// Building HII packages and package lists byte by byte for the fixtures.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiHii.h>

#include <string>
#include <vector>

namespace host_fixtures {

inline void PutU16(std::vector<UINT8> &Out, UINT16 V) {
  Out.push_back(static_cast<UINT8>(V));
  Out.push_back(static_cast<UINT8>(V >> 8));
}
inline void PutU32(std::vector<UINT8> &Out, UINT32 V) {
  for (int I = 0; I < 4; I++) Out.push_back(static_cast<UINT8>(V >> (8 * I)));
}
inline void PutGuidBytes(std::vector<UINT8> &Out, const EFI_GUID &G) {
  const UINT8 *P = reinterpret_cast<const UINT8 *>(&G);
  Out.insert(Out.end(), P, P + sizeof(EFI_GUID));
}
// A package: its header (length and type), then Body.
inline void PutHiiPackage(std::vector<UINT8> &Out, UINT8 Type, const std::vector<UINT8> &Body) {
  PutU32(Out, static_cast<UINT32>(4 + Body.size()) | (static_cast<UINT32>(Type) << 24));
  Out.insert(Out.end(), Body.begin(), Body.end());
}
// A string package body: Strings[i] is string i + 1; an empty one is skipped (no such
// string in this language).
inline std::vector<UINT8> StringPackageBody(const std::string &Language,
                                            const std::vector<std::u16string> &Strings) {
  std::vector<UINT8> Body;
  const UINT32 HeaderSize = 4 + 4 + 4 + 32 + 2 + static_cast<UINT32>(Language.size() + 1);
  PutU32(Body, HeaderSize);
  PutU32(Body, HeaderSize);
  Body.resize(Body.size() + 32, 0);
  PutU16(Body, 0);
  Body.insert(Body.end(), Language.begin(), Language.end());
  Body.push_back(0);
  for (const std::u16string &S : Strings) {
    if (S.empty()) {
      Body.push_back(EFI_HII_SIBT_SKIP1);
      Body.push_back(1);
      continue;
    }
    Body.push_back(EFI_HII_SIBT_STRING_UCS2);
    for (char16_t C : S) PutU16(Body, C);
    PutU16(Body, 0);
  }
  Body.push_back(EFI_HII_SIBT_END);
  return Body;
}
// A package list: GUID, length, the packages, the end package.
inline std::vector<UINT8> HiiPackageList(const EFI_GUID &Guid, const std::vector<UINT8> &Packages) {
  std::vector<UINT8> List;
  PutGuidBytes(List, Guid);
  PutU32(List, static_cast<UINT32>(20 + Packages.size() + 4));
  List.insert(List.end(), Packages.begin(), Packages.end());
  PutHiiPackage(List, EFI_HII_PACKAGE_END, {});
  return List;
}
inline void PutOpCode(std::vector<UINT8> &Out, UINT8 Code, bool Scope, const std::vector<UINT8> &Body) {
  Out.push_back(Code);
  Out.push_back(static_cast<UINT8>((2 + Body.size()) | (Scope ? 0x80 : 0)));
  Out.insert(Out.end(), Body.begin(), Body.end());
}
// A package list with one form set (title string 1, help string 2, one class GUID) and
// one empty form 1, and its en-US strings.
inline std::vector<UINT8> SimpleFormSetList(const EFI_GUID &ListGuid, const EFI_GUID &FormSet,
                                            const EFI_GUID &ClassGuid, const std::u16string &Title) {
  std::vector<UINT8> Ifr, Body;
  PutGuidBytes(Body, FormSet);
  PutU16(Body, 1);
  PutU16(Body, 2);
  Body.push_back(1);
  PutGuidBytes(Body, ClassGuid);
  PutOpCode(Ifr, EFI_IFR_FORM_SET_OP, true, Body);
  PutOpCode(Ifr, EFI_IFR_FORM_OP, true, {0x01, 0x00, 0x01, 0x00});
  PutOpCode(Ifr, EFI_IFR_END_OP, false, {});
  PutOpCode(Ifr, EFI_IFR_END_OP, false, {});
  std::vector<UINT8> Packages;
  PutHiiPackage(Packages, EFI_HII_PACKAGE_FORMS, Ifr);
  PutHiiPackage(Packages, EFI_HII_PACKAGE_STRINGS, StringPackageBody("en-US", {Title, Title + u" help"}));
  return HiiPackageList(ListGuid, Packages);
}

}  // namespace host_fixtures
