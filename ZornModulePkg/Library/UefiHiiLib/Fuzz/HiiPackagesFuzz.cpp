// Feeds arbitrary package arrays to HiiPackagesAdd, and reads back the languages and
// one string of what the database accepted, with an arbitrary requested language and
// an arbitrary "PlatformLang" variable.
//
// Input: byte 0 holds the number of arrays (bits 0-1, plus one) and options (bit 2:
// set "PlatformLang"; bit 3: request a language; bit 4: give the first array a
// length field below its own size), bytes 1-2 the string id; then, each with a
// one-byte length, the requested language and the variable's value; then the arrays,
// each with a two-byte length. Every array and text lies in an allocation of its exact
// size; an array's leading length field is true unless bit 4 asks otherwise. The
// database is the tests' fake, which refuses malformed lists; nothing may be left in
// pool and any returned string must be one of the list's strings.
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FakeBootServices.h"
#include "FakeHii.h"
#include "FakeMachine.h"

namespace {

void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "HiiPackagesFuzz: %s\n", What);
    std::abort();
  }
}

EFI_GUID ListGuid = {0x5d3f2c1b, 0x7a6e, 0x4b09, {0x91, 0x2c, 0x3e, 0x4f, 0x50, 0x61, 0x72, 0x83}};

struct Reader {
  const uint8_t *Data;
  size_t Size;
  size_t Take(size_t Wanted) { return Wanted < Size ? Wanted : Size; }
  std::vector<uint8_t> Bytes(size_t Count) {
    Count = Take(Count);
    std::vector<uint8_t> Out(Data, Data + Count);
    Data += Count;
    Size -= Count;
    return Out;
  }
  uint8_t Byte() { return Size > 0 ? (Size--, *Data++) : 0; }
};

EFI_HII_HANDLE Add(const std::vector<std::unique_ptr<uint8_t[]>> &Arrays) {
  auto A = [&](size_t Index) { return (VOID *)Arrays[Index].get(); };
  switch (Arrays.size()) {
    case 1:
      return HiiPackagesAdd(&ListGuid, nullptr, A(0), nullptr);
    case 2:
      return HiiPackagesAdd(&ListGuid, nullptr, A(0), A(1), nullptr);
    case 3:
      return HiiPackagesAdd(&ListGuid, nullptr, A(0), A(1), A(2), nullptr);
    default:
      return HiiPackagesAdd(&ListGuid, nullptr, A(0), A(1), A(2), A(3), nullptr);
  }
}

void Run(const uint8_t *Data, size_t Size, zorn_test::FakeBootServices &Services, zorn_test::FakeHii &Hii,
         zorn_test::FakeMachine &Machine) {
  if (Size < 3) return;
  size_t ArrayCount = (Data[0] & 3) + 1;
  bool SetPlatform = (Data[0] & 4) != 0;
  bool Request = (Data[0] & 8) != 0;
  bool Broken = (Data[0] & 16) != 0;
  EFI_STRING_ID Id = (EFI_STRING_ID)(Data[1] | Data[2] << 8);
  Reader In{Data + 3, Size - 3};

  std::vector<uint8_t> Requested = In.Bytes(In.Byte());
  std::unique_ptr<CHAR8[]> Language(new CHAR8[Requested.size() + 1]);
  if (!Requested.empty()) std::memcpy(Language.get(), Requested.data(), Requested.size());
  Language[Requested.size()] = 0;
  std::vector<uint8_t> Platform = In.Bytes(In.Byte());
  if (SetPlatform)
    Services.SetVariable(u"PlatformLang", gEfiGlobalVariableGuid, Platform.data(), Platform.size());

  std::vector<std::unique_ptr<uint8_t[]>> Arrays;
  for (size_t Index = 0; Index < ArrayCount; Index++) {
    size_t Length = In.Byte();
    Length |= (size_t)In.Byte() << 8;
    std::vector<uint8_t> Packages = In.Bytes(Length);
    uint32_t Field = (uint32_t)(Packages.size() + 4);
    if (Broken && Index == 0) Field &= 3;
    Arrays.emplace_back(new uint8_t[Packages.size() + 4]);
    std::memcpy(Arrays.back().get(), &Field, 4);
    if (!Packages.empty()) std::memcpy(Arrays.back().get() + 4, Packages.data(), Packages.size());
  }

  EFI_HII_HANDLE Handle = Add(Arrays);
  if (Broken) {
    Check(Handle == nullptr, "a malformed array was registered");
    Check(!Machine.Assertions.empty(), "a malformed array was not reported");
    return;
  }
  if (Handle == nullptr) return;
  const zorn_test::FakeHiiPackageList &List = Hii.Lists.at(Handle);
  size_t Joined = 0;
  for (const auto &Array : Arrays) {
    uint32_t Field;
    std::memcpy(&Field, Array.get(), 4);
    Joined += Field - 4;
  }
  Check(List.Bytes.size() == 20 + Joined + 4, "list length");

  CHAR8 *Languages = HiiPackageLanguages(Handle);
  if (Languages != nullptr) {
    std::string Expected;
    for (const auto &Package : List.StringPackages)
      Expected += (Expected.empty() ? "" : ";") + Package.Language;
    Check(Expected == Languages, "languages differ from the list's");
    PoolFree(Languages);
  }

  if (Id != 0) {
    EFI_STRING Text = HiiStringFetch(Handle, Id, Request ? Language.get() : nullptr);
    if (Text != nullptr) {
      std::u16string Got(reinterpret_cast<const char16_t *>(Text));
      bool Known = false;
      for (const auto &Package : List.StringPackages) {
        auto Found = Package.Strings.find(Id);
        Known = Known || (Found != Package.Strings.end() && Found->second == Got);
      }
      Check(Known, "a string that the list does not hold");
      PoolFree(Text);
    }
  }
  HiiPackagesRemove(Handle);
  Check(Hii.Lists.empty(), "the list was not removed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Services;
  zorn_test::FakeHii Hii;
  Services.InstallProtocol(Services.NewHandle(), gEfiHiiDatabaseProtocolGuid, &Hii.Database);
  Services.InstallProtocol(Services.NewHandle(), gEfiHiiStringProtocolGuid, &Hii.String);
  UefiHiiServicesLibConstructor(gImageHandle, gST);
  Run(Data, Size, Services, Hii, Machine);
  gHiiDatabase = nullptr;
  gHiiString = nullptr;
  gHiiConfigRouting = nullptr;
  Check(Services.LivePool.empty(), "leaked pool");
  return 0;
}
