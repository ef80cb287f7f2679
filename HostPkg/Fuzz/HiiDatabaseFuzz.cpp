// Feeds arbitrary package lists to the HII database: a list it accepts is listed,
// exported (into a buffer of its exact size), read for its languages and strings and
// removed again, with nothing left behind.
//
// Input: bytes 0-1 the string id to read, byte 2 how many bytes of language follow,
// then the language to ask for, then the list. The list's own length field is set to
// the bytes given unless byte 2's top bit asks to keep the one in the input (the list
// then lies in a buffer of that length).
#include <HostDevices/HiiServices.h>
#include <HostPlatform/Platform.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.h"

namespace {

void Check(bool Condition, const char *What) {
  FuzzCheck(Condition, "HiiDatabaseFuzz", What);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 3) return 0;
  EFI_STRING_ID Id = (EFI_STRING_ID)(Data[0] | Data[1] << 8);
  bool KeepLength = (Data[2] & 0x80) != 0;
  size_t LanguageSize = Data[2] & 0x7F;
  Data += 3;
  Size -= 3;
  if (LanguageSize > Size) LanguageSize = Size;
  std::string Language(reinterpret_cast<const char *>(Data), LanguageSize);
  Language.resize(std::strlen(Language.c_str()));
  Data += LanguageSize;
  Size -= LanguageSize;
  if (Size < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return 0;

  // The interface takes no buffer size: a list is as long as its length field says,
  // so a kept field that is longer than the bytes given gets zeros up to it.
  UINT32 Field = 0;
  std::memcpy(&Field, Data + OFFSET_OF(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), sizeof(Field));
  if (KeepLength && Field > (1u << 20)) return 0;
  size_t Allocated = KeepLength && Field > Size ? Field : Size;
  std::unique_ptr<uint8_t[]> List(new uint8_t[Allocated]());
  std::memcpy(List.get(), Data, Size);
  auto *Header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.get());
  if (!KeepLength) Header->PackageLength = (UINT32)Size;

  static host::Platform *P = new host::Platform();
  static host_devices::HiiServices *Hii = [] {
    auto *Services = new host_devices::HiiServices(P->BootServices());
    return Services;
  }();
  EFI_HII_DATABASE_PROTOCOL *Db = Hii->Database();
  EFI_HII_STRING_PROTOCOL *Strings = Hii->String();
  size_t PoolBefore = P->LivePoolAllocations();

  EFI_HII_HANDLE Handle = nullptr;
  EFI_STATUS Status = Db->NewPackageList(Db, Header, nullptr, &Handle);
  if (EFI_ERROR(Status)) {
    Check(P->LivePoolAllocations() == PoolBefore, "a refused list leaked pool");
    return 0;
  }
  Check(Handle != nullptr, "no handle");

  UINTN ListSize = 0;
  Status = Db->ExportPackageLists(Db, Handle, &ListSize, nullptr);
  Check(Status == EFI_BUFFER_TOO_SMALL && ListSize >= sizeof(EFI_HII_PACKAGE_LIST_HEADER), "export size");
  std::unique_ptr<uint8_t[]> Exported(new uint8_t[ListSize]);
  Check(!EFI_ERROR(
            Db->ExportPackageLists(Db, Handle, &ListSize, (EFI_HII_PACKAGE_LIST_HEADER *)Exported.get())),
        "export");
  // What was exported is accepted again as a list of its own.
  auto *Again = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Exported.get());
  Again->PackageListGuid.Data1 ^= 1;
  EFI_HII_HANDLE Second = nullptr;
  Check(!EFI_ERROR(Db->NewPackageList(Db, Again, nullptr, &Second)), "an exported list was refused");
  Db->RemovePackageList(Db, Second);

  UINTN HandlesSize = 0;
  Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &HandlesSize, nullptr);

  UINTN LanguagesSize = 0;
  if (Strings->GetLanguages(Strings, Handle, nullptr, &LanguagesSize) == EFI_BUFFER_TOO_SMALL) {
    std::unique_ptr<CHAR8[]> Languages(new CHAR8[LanguagesSize]);
    Check(!EFI_ERROR(Strings->GetLanguages(Strings, Handle, Languages.get(), &LanguagesSize)), "languages");
    Check(LanguagesSize > 0 && Languages[LanguagesSize - 1] == 0, "languages not terminated");
    // Every language of the list, and the one asked for.
    std::string All(Languages.get());
    All += ";" + Language;
    for (size_t Start = 0; Start <= All.size();) {
      size_t End = All.find(';', Start);
      if (End == std::string::npos) End = All.size();
      std::string One = All.substr(Start, End - Start);
      UINTN TextSize = 0;
      if (Strings->GetString(Strings, One.c_str(), Handle, Id, nullptr, &TextSize, nullptr) ==
          EFI_BUFFER_TOO_SMALL) {
        Check(TextSize >= 2 && TextSize % 2 == 0, "string size");
        std::unique_ptr<CHAR16[]> Text(new CHAR16[TextSize / 2]);
        Check(
            !EFI_ERROR(Strings->GetString(Strings, One.c_str(), Handle, Id, Text.get(), &TextSize, nullptr)),
            "string");
        Check(Text[TextSize / 2 - 1] == 0, "string not terminated");
      }
      UINTN SecondarySize = 0;
      Strings->GetSecondaryLanguages(Strings, Handle, One.c_str(), nullptr, &SecondarySize);
      Start = End + 1;
    }
  }
  Check(!EFI_ERROR(Db->RemovePackageList(Db, Handle)), "remove");
  Check(P->LivePoolAllocations() == PoolBefore, "leaked pool");
  return 0;
}
