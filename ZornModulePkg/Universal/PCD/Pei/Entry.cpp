// The module entry: the database HOB from the image in Drevel's own file, the callback HOB,
// the four PPIs and the end-of-phase notification.
#include <Library/BaseMemoryLib.h>
#include <Library/PeiHobLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/EndOfPeiPhase.h>

#include "../PcdTypedMembers.h"
#include "Drevel.h"

namespace drevel {

namespace {

// The phase's workers under the shared typed members.
struct Backend {
  // The drevel:: prefix is needed: inside the struct the bare name would mean the member being
  // declared.
  static constexpr auto ValueOf = drevel::ValueOf;
  static constexpr auto SizeOf = drevel::SizeOf;
  static constexpr auto TokenNumberOf = drevel::TokenNumberOf;
  static constexpr auto SetWorker = drevel::SetWorker;
  static constexpr auto InvokeCallbacks = drevel::InvokeCallbacks;
  // SetByGuid calls this hook unconditionally, so it must exist even though this phase has nothing
  // to do here.
  static VOID BeforeSetByGuid(CONST EFI_GUID *, UINTN, UINTN, BOOLEAN) {}
  static constexpr auto SetSku = drevel::SetSku;
  static constexpr auto GetSku = drevel::GetSku;
  static constexpr auto CallbackOnSet = drevel::CallbackOnSet;
  static constexpr auto CancelCallback = drevel::CancelCallback;
  static constexpr auto GetNextToken = drevel::GetNextToken;
  static constexpr auto GetNextTokenSpace = drevel::GetNextTokenSpace;
  static constexpr auto GetInfo = drevel::GetInfo;
  static constexpr auto GetInfoByGuid = drevel::GetInfoByGuid;
};

}  // namespace

// These tables are filled by position, so the member order of each table type must match its
// initialiser. Swapping two members of the same signature would still compile and misroute calls.
PcdPpi gPcdPpi = pcd_members::NativeTable<PcdPpi, Backend>();
EFI_PEI_PCD_PPI gPiPcdPpi = pcd_members::PiTable<EFI_PEI_PCD_PPI, Backend>();
GetPcdInfoPpi gPcdInfoPpi = pcd_members::NativeInfoTable<GetPcdInfoPpi, Backend>();
EFI_GET_PCD_INFO_PPI gPiPcdInfoPpi = pcd_members::PiInfoTable<EFI_GET_PCD_INFO_PPI, Backend>();

}  // namespace drevel

namespace {

// The terminate flag belongs on the last entry only, since installation walks the list until it
// meets that flag.
EFI_PEI_PPI_DESCRIPTOR mPcdPpis[] = {{EFI_PEI_PPI_DESCRIPTOR_PPI, &gPcdPpiGuid, &drevel::gPcdPpi},
                                     {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                      &gEfiPeiPcdPpiGuid, &drevel::gPiPcdPpi}};
EFI_PEI_PPI_DESCRIPTOR mInfoPpis[] = {{EFI_PEI_PPI_DESCRIPTOR_PPI, &gGetPcdInfoPpiGuid, &drevel::gPcdInfoPpi},
                                      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                       &gEfiGetPcdInfoPpiGuid, &drevel::gPiPcdInfoPpi}};
EFI_PEI_NOTIFY_DESCRIPTOR mEndOfPhase = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &gEfiEndOfPeiSignalPpiGuid, drevel::EndOfPhase};

// A new GUID HOB of DataSize zeroed bytes.
VOID *ZeroedGuidHobBuild(CONST EFI_GUID *Name, UINTN DataSize) {
  ASSERT(DataSize <= PCD_HOB_DATA_LIMIT);
  if (DataSize > PCD_HOB_DATA_LIMIT) return NULL;
  // The HOB length is a 16-bit field covering header and data, so the limit test has to come
  // before this narrowing cast.
  EFI_HOB_GUID_TYPE *Hob = (EFI_HOB_GUID_TYPE *)HobCreate(EFI_HOB_TYPE_GUID_EXTENSION,
                                                          (UINT16)(sizeof(EFI_HOB_GUID_TYPE) + DataSize));
  if (Hob == NULL) return NULL;
  GuidCopy(&Hob->Name, Name);
  MemClear(Hob + 1, DataSize);
  return Hob + 1;
}

}  // namespace

// Order matters: the image is checked before its header is used, and both HOBs exist before the
// PPIs are installed, because the members behind those PPIs look the HOBs up on each call.
extern "C" EFI_STATUS EFIAPI DrevelEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **) {
  ASSERT(FileHandle != NULL);
  VOID *Image = NULL;
  EFI_STATUS Status = FileHandle == NULL ? EFI_INVALID_PARAMETER : PeiFindRawSection(FileHandle, &Image);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  ASSERT(PcdImageValid(Image));
  if (!PcdImageValid(Image)) return EFI_VOLUME_CORRUPTED;
  CONST PcdDatabaseHeader *H = PcdHeaderOf((CONST UINT8 *)Image);
  // The HOB holds the image plus a zeroed tail: an ImageLength of 0x1000 and a ZeroedAreaLength of
  // 0x200 take 0x1200 bytes. The copy below fills the first 0x1000 and leaves the rest zero.
  VOID *Database = ZeroedGuidHobBuild(&gPcdDataBaseHobGuid, (UINTN)H->ImageLength + H->ZeroedAreaLength);
  if (Database == NULL) return EFI_OUT_OF_RESOURCES;
  MemCopyUnchecked(Database, Image, H->ImageLength);
  // Each token takes 8 slots of 8 bytes, so 100 tokens need 6400 bytes. Zeroing matters here
  // because a slot of 0 counts as free when a callback is registered and is skipped when callbacks
  // run.
  if (ZeroedGuidHobBuild(&gDrevelFileGuid, (UINTN)H->TokenCount * 8 * DREVEL_CALLBACK_SLOTS) == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = PpiInstall(mPcdPpis);
  ASSERT_EFI_ERROR(Status);
  Status = PpiInstall(mInfoPpis);
  ASSERT_EFI_ERROR(Status);
  Status = PpiNotify(&mEndOfPhase);
  ASSERT_EFI_ERROR(Status);
  // Registration resolves the token through the database HOB and stores the function in the
  // callback HOB, so it can only follow both. The callback cancels itself when it runs.
  Status = drevel::CallbackOnSet(&gEfiZornModulePkgTokenSpaceGuid, PCD_DEFAULT_STORE_ID_TOKEN,
                                 drevel::DefaultStoreCallback);
  ASSERT_EFI_ERROR(Status);
  return Status;
}
