// Feeds arbitrary forms packages to the routines that walk registered forms: the
// bounded package and opcode walks over the raw bytes, then, for what the host HII
// database accepts, HiiFormLabelUpdate (labels 0x1000 and 0xFFFF of form byte 0 of the
// first form set) and HiiFormSetOpCodes.
//
// Input: byte 0 the form id, then a package array as HiiPackagesAdd takes it (its
// leading length is set to the input's true size). Every walk must stay inside the
// bytes and end; an update that succeeds must leave a list that walks without fault
// and keeps its scopes balanced; nothing may be left in pool.
#include <HostDevices/HiiServices.h>
#include <Library/HiiLib.h>
#include <Library/HiiPackageWalk.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FakeBootServices.h"
#include "FakeMachine.h"

namespace {

void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "HiiFormsFuzz: %s\n", What);
    std::abort();
  }
}

EFI_GUID ListGuid = {0x3A4B5C6D, 0x7E8F, 0x4901, {0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7, 0x08, 0x19}};

// Walks every package and opcode of a buffer of lists; FALSE when a walk reports a fault.
bool WalkAll(const uint8_t *Data, size_t Size) {
  HiiPackageCursor Packages;
  HiiPackageWalkStart(&Packages, Data, Size);
  EFI_STATUS Status;
  size_t Steps = 0;
  while ((Status = HiiPackageWalkNext(&Packages)) == EFI_SUCCESS) {
    const uint8_t *Package = reinterpret_cast<const uint8_t *>(Packages.Package);
    UINTN Length = HiiPackageWalkLength(&Packages);
    Check(Package >= Data && Length >= 4 && Package + Length <= Data + Size, "a package outside the buffer");
    Check(++Steps <= Size, "the package walk does not end");
    if (HiiPackageWalkType(&Packages) != EFI_HII_PACKAGE_FORMS) continue;
    HiiOpCodeCursor Ops;
    HiiOpCodeWalkStart(&Ops, Packages.Package);
    EFI_STATUS OpStatus;
    while ((OpStatus = HiiOpCodeWalkNext(&Ops)) == EFI_SUCCESS) {
      Check(Ops.Length >= 2 && Ops.OpCode + Ops.Length <= Package + Length, "an opcode outside its package");
      Check(++Steps <= Size, "the opcode walk does not end");
    }
    if (OpStatus != EFI_END_OF_FILE) return false;
  }
  return Status == EFI_END_OF_FILE;
}

// The scope balance of every forms package of a list.
long ScopeBalance(const uint8_t *Data, size_t Size) {
  long Depth = 0;
  HiiPackageCursor Packages;
  HiiPackageWalkStart(&Packages, Data, Size);
  while (HiiPackageWalkNext(&Packages) == EFI_SUCCESS) {
    if (HiiPackageWalkType(&Packages) != EFI_HII_PACKAGE_FORMS) continue;
    HiiOpCodeCursor Ops;
    HiiOpCodeWalkStart(&Ops, Packages.Package);
    while (HiiOpCodeWalkNext(&Ops) == EFI_SUCCESS) {
      if (Ops.OpCode[0] == EFI_IFR_END_OP) Depth--;
      if ((Ops.OpCode[1] & 0x80) != 0) Depth++;
    }
  }
  return Depth;
}

std::vector<uint8_t> Export(EFI_HII_HANDLE Handle) {
  UINTN Size = 0;
  gHiiDatabase->ExportPackageLists(gHiiDatabase, Handle, &Size, nullptr);
  std::vector<uint8_t> List(Size);
  if (Size == 0 ||
      EFI_ERROR(gHiiDatabase->ExportPackageLists(
          gHiiDatabase, Handle, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data())))) {
    return {};
  }
  return List;
}

void Run(const uint8_t *Data, size_t Size) {
  if (Size < 5) return;
  EFI_FORM_ID FormId = Data[0];
  std::vector<uint8_t> Array(Data + 1, Data + Size);
  uint32_t Total = static_cast<uint32_t>(Array.size());
  std::memcpy(Array.data(), &Total, 4);

  // The raw packages as a list (header of 20 bytes made up around them).
  std::vector<uint8_t> Raw(20, 0);
  Raw.insert(Raw.end(), Array.begin() + 4, Array.end());
  uint32_t RawLength = static_cast<uint32_t>(Raw.size());
  std::memcpy(Raw.data() + 16, &RawLength, 4);
  bool Sound = WalkAll(Raw.data(), Raw.size());

  EFI_HII_HANDLE Handle = HiiPackagesAdd(&ListGuid, nullptr, Array.data(), nullptr);
  if (Handle == nullptr) return;
  std::vector<uint8_t> Before = Export(Handle);
  long Balance = ScopeBalance(Before.data(), Before.size());

  // The form set of the first form-set opcode, if any.
  EFI_GUID FormSet = {};
  UINT8 *FormSets = nullptr;
  UINTN FormSetsSize = 0;
  if (HiiFormSetOpCodes(Handle, &FormSets, &FormSetsSize) == EFI_SUCCESS) {
    Check(FormSetsSize >= 2 && (FormSets[1] & 0x7F) <= FormSetsSize, "a form-set opcode cut short");
    if ((FormSets[1] & 0x7F) >= 18) std::memcpy(&FormSet, FormSets + 2, sizeof(FormSet));
    for (UINTN Index = 0; Index < HiiFormSetClassGuidCount(FormSets); Index++) {
      Check(23 + 16 * (Index + 1) <= (FormSets[1] & 0x7FU), "a class GUID past its opcode");
    }
  }
  if (FormSets != nullptr) PoolFree(FormSets);

  HiiOpCodeBuffer *Start = HiiOpBufferNew();
  HiiOpCodeBuffer *End = HiiOpBufferNew();
  IfrGuidLabelOpCode(Start, 0x1000);
  CreateSubtitleOpCode(Start, 2, 0, 0, 0);
  IfrGuidLabelOpCode(End, 0xFFFF);
  EFI_STATUS Status = HiiFormLabelUpdate(Handle, &FormSet, FormId, Start, End);
  HiiOpBufferRelease(Start);
  HiiOpBufferRelease(End);
  std::vector<uint8_t> After = Export(Handle);
  if (Status == EFI_SUCCESS) {
    Check(Sound, "a malformed package was updated");
    Check(WalkAll(After.data(), After.size()), "the updated list does not walk");
    Check(ScopeBalance(After.data(), After.size()) == Balance, "the update changed the scope balance");
  } else {
    Check(After == Before, "a failed update changed the list");
  }
  HiiPackagesRemove(Handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Services;
  {
    host_devices::HiiServices Hii{&Services.BootServices};
    EFI_HANDLE Handle = Services.NewHandle();
    Services.InstallProtocol(Handle, gEfiHiiDatabaseProtocolGuid, Hii.Database());
    Services.InstallProtocol(Handle, gEfiHiiStringProtocolGuid, Hii.String());
    UefiHiiServicesLibConstructor(gImageHandle, gST);
    Run(Data, Size);
    gHiiDatabase = nullptr;
    gHiiString = nullptr;
    gHiiConfigRouting = nullptr;
  }
  Check(Services.LivePool.empty(), "leaked pool");
  return 0;
}
