/*
 * Builds a boot maintenance session over a simulated platform and gives tests byte-level helpers
 * for load options and order variables. The constructor installs a PCD protocol, lets the caller
 * seed variables, hooks variable writes, and only then runs the library constructor, so the pages
 * start from the seeded state. Tests then turn a buffer into configuration text with Configuration
 * and submit it through Route. The time-out lives in a file-wide variable that each new session
 * overwrites.
 */
#include "BmmSession.h"

#include <Library/DxePcdLib.h>
#include <Library/HiiLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace bmm_test {

namespace {

UINT16 gTimeoutToken = 0;
UINT16 EFIAPI PcdGet16(UINTN Token) {
  return Token == 0x22 ? gTimeoutToken : 0;
}
UINT32 EFIAPI PcdGet32(UINTN) {
  return 0;
}
BOOLEAN EFIAPI PcdGetBool(UINTN) {
  return FALSE;
}
EFI_STATUS EFIAPI PcdSet32(UINTN, UINT32) {
  return EFI_SUCCESS;
}

}  // namespace

std::u16string U16(const std::string &Text) {
  return host::Ucs2FromUtf8(Text);
}
std::string U8(const std::u16string &Text) {
  return host::Utf8FromUcs2(Text);
}

// Packs attributes, path length, description, device path and optional data in that order, numbers
// low byte first. The path length counts the name with its terminator plus two four-byte node
// headers: "\a.efi" gives 14 name bytes, a file node of 18 and a path of 22.
Bytes StoredOption(uint32_t Attributes, const std::u16string &Description, const std::u16string &File,
                   const Bytes &Optional) {
  Bytes Name;
  for (char16_t C : File) Name.insert(Name.end(), {(uint8_t)C, (uint8_t)(C >> 8)});
  Name.insert(Name.end(), {0, 0});
  uint16_t PathLength = (uint16_t)(Name.size() + 8);
  Bytes B;
  for (int I = 0; I < 4; I++) B.push_back((uint8_t)(Attributes >> (8 * I)));
  B.insert(B.end(), {(uint8_t)PathLength, (uint8_t)(PathLength >> 8)});
  for (char16_t C : Description) B.insert(B.end(), {(uint8_t)C, (uint8_t)(C >> 8)});
  B.insert(B.end(), {0, 0});
  B.insert(B.end(), {4, 4, (uint8_t)(Name.size() + 4), (uint8_t)((Name.size() + 4) >> 8)});
  B.insert(B.end(), Name.begin(), Name.end());
  B.insert(B.end(), {0x7F, 0xFF, 4, 0});
  B.insert(B.end(), Optional.begin(), Optional.end());
  return B;
}

Bytes Order(const std::vector<uint16_t> &Numbers) {
  Bytes B;
  for (uint16_t N : Numbers) B.insert(B.end(), {(uint8_t)N, (uint8_t)(N >> 8)});
  return B;
}

std::vector<uint16_t> OrderOf(const Bytes &Data) {
  std::vector<uint16_t> Numbers;
  // Testing I + 1 drops an odd trailing byte and makes empty data yield an empty list.
  for (size_t I = 0; I + 1 < Data.size(); I += 2) Numbers.push_back((uint16_t)(Data[I] | Data[I + 1] << 8));
  return Numbers;
}

BmmSession::BmmSession(const std::function<void(BmmSession &)> &Setup, UINT16 Timeout) {
  gTimeoutToken = Timeout;
  PcdServiceForget();
  Pcd.Get16 = PcdGet16;
  Pcd.Get32 = PcdGet32;
  Pcd.GetBool = PcdGetBool;
  Pcd.Set32 = PcdSet32;
  EXPECT_EQ(Session.Platform().InstallProtocol(&PcdHandle, gPcdProtocolGuid, &Pcd), EFI_SUCCESS);
  if (Setup) Setup(*this);
  // Hooked after Setup, so seeding is neither recorded nor made to fail, but before the library
  // constructor, whose own writes would show up. The lambda holds this, so the session must stay
  // at its address.
  Session.Platform().AddVariableWriteCheck(
      [this](const std::u16string &Name, const EFI_GUID &Guid, uint32_t, size_t) -> EFI_STATUS {
        if (std::memcmp(&Guid, &gEfiGlobalVariableGuid, sizeof(Guid)) != 0) return EFI_SUCCESS;
        // Recorded before the fault lookup, so refused writes are listed too.
        Writes.push_back(Name);
        auto Fault = Faults.find(Name);
        return Fault == Faults.end() ? EFI_SUCCESS : Fault->second;
      });
  EXPECT_EQ(BootMaintenanceManagerUiLibConstructor(gImageHandle, gST), EFI_SUCCESS);
}

BmmSession::~BmmSession() {
  // Runs in the destructor body, while Session and Pcd still exist.
  BootMaintenanceManagerUiLibDestructor(gImageHandle, gST);
  PcdServiceForget();
  bmm::gBmmConsoleMode = {};
}

void BmmSession::Put(const std::u16string &Name, const Bytes &Data) {
  ASSERT_EQ(Session.Platform().WriteVariable(Name, gEfiGlobalVariableGuid, 7, Data), EFI_SUCCESS);
}
bool BmmSession::Has(const std::u16string &Name) {
  Bytes Data;
  return Session.Platform().ReadVariable(Name, gEfiGlobalVariableGuid, Data);
}
Bytes BmmSession::Get(const std::u16string &Name) {
  Bytes Data;
  // The read's result is dropped; use Has to tell a missing variable from an empty one.
  Session.Platform().ReadVariable(Name, gEfiGlobalVariableGuid, Data);
  return Data;
}

std::u16string BmmSession::Configuration(const bmm::BmmFakeNvData &Data,
                                         const std::vector<std::pair<size_t, size_t>> &Blocks) {
  CHAR16 *Header = BuildConfigHeader(&sorvane::BmmVarStoreGuid, sorvane::BmmVarStoreName,
                                     bmm::mBmmCallbackInfo.BmmDriverHandle);
  EXPECT_NE(Header, nullptr);
  std::u16string Request = reinterpret_cast<char16_t *>(Header);
  gBS->FreePool(Header);
  for (auto [Offset, Width] : Blocks) {
    // Sized for two 16-digit values: 8 + 16 + 7 + 16 characters and the terminator make exactly
    // 48.
    char Block[48];
    std::snprintf(Block, sizeof(Block), "&OFFSET=%04zx&WIDTH=%04zx", Offset, Width);
    Request += U16(Block);
  }
  EFI_STRING Results = nullptr, Progress = nullptr;
  EXPECT_EQ(gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, reinterpret_cast<CHAR16 *>(Request.data()),
                                             reinterpret_cast<const UINT8 *>(&Data), sizeof(Data), &Results,
                                             &Progress),
            EFI_SUCCESS);
  std::u16string Text = Results != nullptr ? reinterpret_cast<char16_t *>(Results) : u"";
  if (Results != nullptr) gBS->FreePool(Results);
  return Text;
}

EFI_STATUS BmmSession::Route(const std::u16string &Text, size_t *ProgressAt) {
  // Progress points into this copy, so it is turned into an index, equally valid in Text, before
  // the copy goes away.
  std::u16string Copy = Text;
  EFI_STRING Progress = nullptr;
  EFI_STATUS Status = Access()->RouteConfig(Access(), reinterpret_cast<CHAR16 *>(Copy.data()), &Progress);
  if (ProgressAt != nullptr)
    *ProgressAt = Progress == nullptr ? std::u16string::npos
                                      : (size_t)(reinterpret_cast<char16_t *>(Progress) - Copy.data());
  return Status;
}

}  // namespace bmm_test
