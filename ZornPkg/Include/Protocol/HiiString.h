// HII string protocol.
#pragma once

#include <Uefi/UefiHii.h>

// Stores and fetches the strings of an HII package list by string ID and language. NewString adds
// a string and hands back its ID, which GetString and SetString then use; the language calls tell
// which translations a package list offers. Text is UTF-16 and language codes are ASCII.
#define EFI_HII_STRING_PROTOCOL_GUID \
  {0x0FD96974, 0x23AA, 0x4CDC, {0xB9, 0xCB, 0x98, 0xD1, 0x77, 0x50, 0x32, 0x2A}}

struct EFI_HII_STRING_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_HII_NEW_STRING)(CONST EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                EFI_STRING_ID *StringId, CONST CHAR8 *Language,
                                                CONST CHAR16 *LanguageName, CONST EFI_STRING String,
                                                CONST EFI_FONT_INFO *StringFontInfo);
// Language comes before PackageList here, while NewString and SetString take the package list
// first. StringSize counts bytes, not characters: "Boot" needs 10 with its terminator. A buffer
// that is too small gives EFI_BUFFER_TOO_SMALL and the needed size, so callers commonly ask twice.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_STRING)(CONST EFI_HII_STRING_PROTOCOL *This, CONST CHAR8 *Language,
                                                EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                                EFI_STRING String, UINTN *StringSize,
                                                EFI_FONT_INFO **StringFontInfo);
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_STRING)(CONST EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                EFI_STRING_ID StringId, CONST CHAR8 *Language,
                                                CONST EFI_STRING String, CONST EFI_FONT_INFO *StringFontInfo);
// Fills Languages with one ASCII list separated by semicolons, such as "en-US;fr-FR";
// LanguagesSize goes in as the buffer size and comes back as the size needed.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_LANGUAGES)(CONST EFI_HII_STRING_PROTOCOL *This,
                                                   EFI_HII_HANDLE PackageList, CHAR8 *Languages,
                                                   UINTN *LanguagesSize);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_2ND_LANGUAGES)(CONST EFI_HII_STRING_PROTOCOL *This,
                                                       EFI_HII_HANDLE PackageList,
                                                       CONST CHAR8 *PrimaryLanguage,
                                                       CHAR8 *SecondaryLanguages,
                                                       UINTN *SecondaryLanguagesSize);

struct EFI_HII_STRING_PROTOCOL {
  EFI_HII_NEW_STRING NewString;
  EFI_HII_GET_STRING GetString;
  EFI_HII_SET_STRING SetString;
  EFI_HII_GET_LANGUAGES GetLanguages;
  EFI_HII_GET_2ND_LANGUAGES GetSecondaryLanguages;
};

inline EFI_GUID gEfiHiiStringProtocolGuid = EFI_HII_STRING_PROTOCOL_GUID;
