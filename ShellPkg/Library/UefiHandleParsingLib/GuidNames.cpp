// The GUID-name tables, names registered at run time, the string package that holds
// the names, the look-ups both ways and the dump dispatch.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>

#include "HandleParsingInternal.h"
#include "ParsingSupport.h"

#include "GuidNameTable.inc"

extern "C" {
GuidNameEntry *mGuidNameList = nullptr;
UINTN mGuidNameCount = 0;
EFI_HII_HANDLE mHandleParsingHiiHandle = nullptr;
}

namespace {

EFI_HII_STRING_PROTOCOL *mHiiString = nullptr;
BOOLEAN mStringsLoaded = FALSE;

// Without an HII database the package is served from the built-in copy, and names
// registered at run time are kept here (ids from HANDLE_PARSING_STRING_COUNT on).
struct LocalString {
  UINT16 Id;
  CHAR16 *Text;
};
LocalString *mLocalStrings = nullptr;
UINTN mLocalStringCount = 0;

CONST CHAR16 *LocalText(UINT16 Id) {
  if (Id > 0 && Id < HANDLE_PARSING_STRING_COUNT) return mHandleParsingStringText[Id];
  for (UINTN I = 0; I < mLocalStringCount; I++) {
    if (mLocalStrings[I].Id == Id) return mLocalStrings[I].Text;
  }
  return nullptr;
}

// Adds the package list {GUID, packages, end package} to the HII database.
EFI_HII_HANDLE AddPackageList(EFI_HII_DATABASE_PROTOCOL *Database) {
  UINT32 ArrayLength = 0;
  MemCopy(&ArrayLength, mHandleParsingStringPackage, sizeof(ArrayLength));
  if (ArrayLength < 4 || ArrayLength > sizeof(mHandleParsingStringPackage)) return nullptr;
  UINT32 PackageBytes = ArrayLength - 4;
  UINT32 ListLength = static_cast<UINT32>(sizeof(EFI_HII_PACKAGE_LIST_HEADER)) + PackageBytes + 4;
  UINT8 *List = static_cast<UINT8 *>(PoolAllocZeroed(ListLength));
  if (List == nullptr) return nullptr;
  EFI_HII_PACKAGE_LIST_HEADER Header{};
  Header.PackageListGuid = gHandleParsingPackageListGuid;
  Header.PackageLength = ListLength;
  MemCopy(List, &Header, sizeof(Header));
  MemCopy(List + sizeof(Header), mHandleParsingStringPackage + 4, PackageBytes);
  UINT32 End = 4u | (static_cast<UINT32>(EFI_HII_PACKAGE_END) << 24);
  MemCopy(List + sizeof(Header) + PackageBytes, &End, sizeof(End));
  EFI_HII_HANDLE Handle = nullptr;
  EFI_STATUS Status = Database->NewPackageList(
      Database, reinterpret_cast<CONST EFI_HII_PACKAGE_LIST_HEADER *>(List), gImageHandle, &Handle);
  PoolFree(List);
  return EFI_ERROR(Status) ? nullptr : Handle;
}

CHAR16 *HiiText(UINT16 Id, CONST CHAR8 *Language) {
  CHAR8 *Chosen = PickDriverLanguage(HANDLE_PARSING_LANGUAGE, Language);
  CONST CHAR8 *Ask = Chosen != nullptr ? Chosen : HANDLE_PARSING_LANGUAGE;
  UINTN Size = 0;
  CHAR16 Probe = 0;
  CHAR16 *Text = nullptr;
  EFI_STATUS Status =
      mHiiString->GetString(mHiiString, Ask, mHandleParsingHiiHandle, Id, &Probe, &Size, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Text = static_cast<CHAR16 *>(PoolAllocZeroed(Size + sizeof(CHAR16)));
    if (Text != nullptr && EFI_ERROR(mHiiString->GetString(mHiiString, Ask, mHandleParsingHiiHandle, Id, Text,
                                                           &Size, nullptr))) {
      PoolFree(Text);
      Text = nullptr;
    }
  }
  if (Chosen != nullptr) PoolFree(Chosen);
  return Text;
}

}  // namespace

namespace hp {

CHAR16 *ParsingString(UINT16 StringId, CONST CHAR8 *Language) {
  LoadParsingStrings();
  if (StringId == 0) return nullptr;
  if (mHandleParsingHiiHandle != nullptr) return HiiText(StringId, Language);
  return TextCopy(LocalText(StringId));
}

}  // namespace hp

extern "C" {

VOID EFIAPI LoadParsingStrings(VOID) {
  if (mStringsLoaded) return;
  mStringsLoaded = TRUE;
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  if (gBS == nullptr || gBS->LocateProtocol == nullptr ||
      EFI_ERROR(
          gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database))) ||
      EFI_ERROR(
          gBS->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, reinterpret_cast<VOID **>(&mHiiString)))) {
    // No HII database: the built-in copy of the package serves every look-up.
    mHiiString = nullptr;
    return;
  }
  mHandleParsingHiiHandle = AddPackageList(Database);
  ASSERT(mHandleParsingHiiHandle != ((void *)0));
}

GuidNameEntry *EFIAPI FindGuidNameEntry(CONST EFI_GUID *Guid) {
  ASSERT(Guid != nullptr);
  if (Guid == nullptr) return nullptr;
  for (UINTN I = 0; mGuidNameList != nullptr && I < mGuidNameCount; I++) {
    if (CompareGuid(mGuidNameList[I].Guid, Guid)) return &mGuidNameList[I];
  }
  for (GuidNameEntry *Row = mWinNtGuidNameTable; Row->Guid != nullptr; Row++) {
    if (CompareGuid(Row->Guid, Guid)) return Row;
  }
  for (GuidNameEntry *Row = mGuidNameTable; Row->Guid != nullptr; Row++) {
    if (CompareGuid(Row->Guid, Guid)) return Row;
  }
  return nullptr;
}

CHAR16 *EFIAPI GuidNameText(CONST EFI_GUID *Guid, CONST CHAR8 *Language) {
  LoadParsingStrings();
  GuidNameEntry *Row = FindGuidNameEntry(Guid);
  return Row == nullptr ? nullptr : hp::ParsingString(Row->StringId, Language);
}

static BOOLEAN RowHasName(CONST GuidNameEntry *Row, CONST CHAR16 *Name, CONST CHAR8 *Language) {
  CHAR16 *Text = hp::ParsingString(Row->StringId, Language);
  BOOLEAN Match = Name != nullptr && Text != nullptr && hp::TextEqualNoCase(Name, Text);
  if (Text != nullptr) PoolFree(Text);
  return Match;
}

EFI_STATUS EFIAPI GuidFromNameText(CONST CHAR16 *Name, CONST CHAR8 *Language, EFI_GUID **Guid) {
  LoadParsingStrings();
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  *Guid = nullptr;
  for (GuidNameEntry *Row = mWinNtGuidNameTable; Row->Guid != nullptr; Row++) {
    if (RowHasName(Row, Name, Language)) {
      *Guid = Row->Guid;
      return EFI_SUCCESS;
    }
  }
  for (GuidNameEntry *Row = mGuidNameTable; Row->Guid != nullptr; Row++) {
    if (RowHasName(Row, Name, Language)) {
      *Guid = Row->Guid;
      return EFI_SUCCESS;
    }
  }
  for (UINTN I = 0; mGuidNameList != nullptr && I < mGuidNameCount; I++) {
    if (RowHasName(&mGuidNameList[I], Name, Language)) {
      *Guid = mGuidNameList[I].Guid;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI AllKnownGuids(EFI_GUID *Guids, UINTN *Count) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Needed = mGuidNameCount + HANDLE_PARSING_WINNT_ROWS + HANDLE_PARSING_MAIN_ROWS;
  if (*Count < Needed || Guids == nullptr) {
    *Count = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINTN N = 0;
  for (GuidNameEntry *Row = mWinNtGuidNameTable; Row->Guid != nullptr; Row++) Guids[N++] = *Row->Guid;
  for (GuidNameEntry *Row = mGuidNameTable; Row->Guid != nullptr; Row++) Guids[N++] = *Row->Guid;
  for (UINTN I = 0; I < mGuidNameCount; I++) Guids[N++] = *mGuidNameList[I].Guid;
  return EFI_SUCCESS;
}

CHAR16 *EFIAPI ProtocolInfoText(EFI_HANDLE TheHandle, CONST EFI_GUID *Guid, BOOLEAN Verbose) {
  ASSERT(TheHandle != nullptr);
  ASSERT(Guid != nullptr);
  if (TheHandle == nullptr || Guid == nullptr) return nullptr;
  GuidNameEntry *Row = FindGuidNameEntry(Guid);
  if (Row == nullptr || Row->DumpInfo == nullptr) return nullptr;
  return Row->DumpInfo(TheHandle, Verbose);
}

CHAR8 *EFIAPI PickDriverLanguage(CONST CHAR8 *SupportedLanguages, CONST CHAR8 *Language) {
  VOID *Platform = nullptr;
  ReadVariableAlloc(u"PlatformLang", &gEfiGlobalVariableGuid, &Platform, nullptr);
  CHAR8 *Best = PickBestLanguage(SupportedLanguages, 0, Language != nullptr ? Language : "",
                                 Platform != nullptr ? static_cast<CONST CHAR8 *>(Platform) : "",
                                 SupportedLanguages, static_cast<CONST CHAR8 *>(nullptr));
  if (Platform != nullptr) PoolFree(Platform);
  return Best;
}

EFI_STATUS EFIAPI RegisterGuidNameEntry(CONST EFI_GUID *Guid, CONST CHAR16 *GuidName) {
  LoadParsingStrings();
  if (Guid == nullptr || GuidName == nullptr) return EFI_INVALID_PARAMETER;
  if (FindGuidNameEntry(Guid) != nullptr) return EFI_ACCESS_DENIED;

  EFI_STRING_ID Id = 0;
  if (mHandleParsingHiiHandle != nullptr) {
    if (EFI_ERROR(mHiiString->NewString(mHiiString, mHandleParsingHiiHandle, &Id, HANDLE_PARSING_LANGUAGE,
                                        nullptr, const_cast<CHAR16 *>(GuidName), nullptr))) {
      return EFI_OUT_OF_RESOURCES;
    }
  } else {
    CHAR16 *Copy = hp::TextCopy(GuidName);
    if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
    LocalString *Grown =
        static_cast<LocalString *>(PoolRealloc(mLocalStringCount * sizeof(LocalString),
                                               (mLocalStringCount + 1) * sizeof(LocalString), mLocalStrings));
    if (Grown == nullptr) {
      PoolFree(Copy);
      return EFI_OUT_OF_RESOURCES;
    }
    mLocalStrings = Grown;
    Id = static_cast<EFI_STRING_ID>(HANDLE_PARSING_STRING_COUNT + mLocalStringCount);
    mLocalStrings[mLocalStringCount++] = {Id, Copy};
  }

  GuidNameEntry *Grown = static_cast<GuidNameEntry *>(PoolRealloc(
      mGuidNameCount * sizeof(GuidNameEntry), (mGuidNameCount + 1) * sizeof(GuidNameEntry), mGuidNameList));
  if (Grown == nullptr) {
    // The list cannot grow: it is emptied (its GUID copies freed with it).
    for (UINTN I = 0; I < mGuidNameCount; I++) PoolFree(mGuidNameList[I].Guid);
    if (mGuidNameList != nullptr) PoolFree(mGuidNameList);
    mGuidNameList = nullptr;
    mGuidNameCount = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  mGuidNameList = Grown;
  EFI_GUID *Copy = static_cast<EFI_GUID *>(PoolAllocateCopy(sizeof(EFI_GUID), Guid));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  mGuidNameList[mGuidNameCount++] = {Id, Copy, nullptr};
  return EFI_SUCCESS;
}

VOID EFIAPI HandleParsingShutdown(VOID) {
  hp::ReleaseHandleNumbers();
  for (UINTN I = 0; I < mGuidNameCount; I++) PoolFree(mGuidNameList[I].Guid);
  if (mGuidNameList != nullptr) PoolFree(mGuidNameList);
  mGuidNameList = nullptr;
  mGuidNameCount = 0;
  for (UINTN I = 0; I < mLocalStringCount; I++) PoolFree(mLocalStrings[I].Text);
  if (mLocalStrings != nullptr) PoolFree(mLocalStrings);
  mLocalStrings = nullptr;
  mLocalStringCount = 0;
  if (mHandleParsingHiiHandle != nullptr) {
    EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr,
                                       reinterpret_cast<VOID **>(&Database)))) {
      Database->RemovePackageList(Database, mHandleParsingHiiHandle);
    }
    mHandleParsingHiiHandle = nullptr;
  }
  mHiiString = nullptr;
  mStringsLoaded = FALSE;
}

}  // extern "C"
