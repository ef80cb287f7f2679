// The module entry: the database HOB from the image in Drevel's own file, the callback HOB,
// the four PPIs and the end-of-phase notification.
#include <Library/BaseMemoryLib.h>
#include <Library/PeiHobLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/EndOfPeiPhase.h>

#include "Drevel.h"

namespace drevel {

UINT8 EFIAPI Get8(UINTN);
UINT16 EFIAPI Get16(UINTN);
UINT32 EFIAPI Get32(UINTN);
UINT64 EFIAPI Get64(UINTN);
VOID *EFIAPI GetPtr(UINTN);
BOOLEAN EFIAPI GetBool(UINTN);
UINTN EFIAPI GetSize(UINTN);
UINT8 EFIAPI Get8ByGuid(CONST EFI_GUID *, UINTN);
UINT16 EFIAPI Get16ByGuid(CONST EFI_GUID *, UINTN);
UINT32 EFIAPI Get32ByGuid(CONST EFI_GUID *, UINTN);
UINT64 EFIAPI Get64ByGuid(CONST EFI_GUID *, UINTN);
VOID *EFIAPI GetPtrByGuid(CONST EFI_GUID *, UINTN);
BOOLEAN EFIAPI GetBoolByGuid(CONST EFI_GUID *, UINTN);
UINTN EFIAPI GetSizeByGuid(CONST EFI_GUID *, UINTN);
EFI_STATUS EFIAPI Set8(UINTN, UINT8);
EFI_STATUS EFIAPI Set16(UINTN, UINT16);
EFI_STATUS EFIAPI Set32(UINTN, UINT32);
EFI_STATUS EFIAPI Set64(UINTN, UINT64);
EFI_STATUS EFIAPI SetPtr(UINTN, UINTN *, VOID *);
EFI_STATUS EFIAPI SetBool(UINTN, BOOLEAN);
EFI_STATUS EFIAPI Set8ByGuid(CONST EFI_GUID *, UINTN, UINT8);
EFI_STATUS EFIAPI Set16ByGuid(CONST EFI_GUID *, UINTN, UINT16);
EFI_STATUS EFIAPI Set32ByGuid(CONST EFI_GUID *, UINTN, UINT32);
EFI_STATUS EFIAPI Set64ByGuid(CONST EFI_GUID *, UINTN, UINT64);
EFI_STATUS EFIAPI SetPtrByGuid(CONST EFI_GUID *, UINTN, UINTN *, VOID *);
EFI_STATUS EFIAPI SetBoolByGuid(CONST EFI_GUID *, UINTN, BOOLEAN);

PcdPpi gPcdPpi = {SetSku,
                  Get8,
                  Get16,
                  Get32,
                  Get64,
                  GetPtr,
                  GetBool,
                  GetSize,
                  Get8ByGuid,
                  Get16ByGuid,
                  Get32ByGuid,
                  Get64ByGuid,
                  GetPtrByGuid,
                  GetBoolByGuid,
                  GetSizeByGuid,
                  Set8,
                  Set16,
                  Set32,
                  Set64,
                  SetPtr,
                  SetBool,
                  Set8ByGuid,
                  Set16ByGuid,
                  Set32ByGuid,
                  Set64ByGuid,
                  SetPtrByGuid,
                  SetBoolByGuid,
                  CallbackOnSet,
                  CancelCallback,
                  GetNextToken,
                  GetNextTokenSpace};
EFI_PEI_PCD_PPI gPiPcdPpi = {SetSku,         Get8ByGuid,    Get16ByGuid,      Get32ByGuid,   Get64ByGuid,
                             GetPtrByGuid,   GetBoolByGuid, GetSizeByGuid,    Set8ByGuid,    Set16ByGuid,
                             Set32ByGuid,    Set64ByGuid,   SetPtrByGuid,     SetBoolByGuid, CallbackOnSet,
                             CancelCallback, GetNextToken,  GetNextTokenSpace};
GetPcdInfoPpi gPcdInfoPpi = {GetInfo, GetInfoByGuid, GetSku};
EFI_GET_PCD_INFO_PPI gPiPcdInfoPpi = {GetInfoByGuid, GetSku};

}  // namespace drevel

namespace {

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
VOID *GuidHobBuild(CONST EFI_GUID *Name, UINTN DataSize) {
  ASSERT(DataSize <= PCD_HOB_DATA_LIMIT);
  if (DataSize > PCD_HOB_DATA_LIMIT) return NULL;
  EFI_HOB_GUID_TYPE *Hob = (EFI_HOB_GUID_TYPE *)HobCreate(EFI_HOB_TYPE_GUID_EXTENSION,
                                                          (UINT16)(sizeof(EFI_HOB_GUID_TYPE) + DataSize));
  if (Hob == NULL) return NULL;
  GuidCopy(&Hob->Name, Name);
  MemClear(Hob + 1, DataSize);
  return Hob + 1;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI DrevelEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **) {
  ASSERT(FileHandle != NULL);
  VOID *Image = NULL;
  EFI_STATUS Status = FileHandle == NULL ? EFI_INVALID_PARAMETER : PeiFindRawSection(FileHandle, &Image);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  ASSERT(PcdImageValid(Image));
  if (!PcdImageValid(Image)) return EFI_VOLUME_CORRUPTED;
  CONST PcdDatabaseHeader *H = PcdHeaderOf((CONST UINT8 *)Image);
  VOID *Database = GuidHobBuild(&gPcdDataBaseHobGuid, (UINTN)H->ImageLength + H->ZeroedAreaLength);
  if (Database == NULL) return EFI_OUT_OF_RESOURCES;
  MemCopyUnchecked(Database, Image, H->ImageLength);
  if (GuidHobBuild(&gDrevelFileGuid, (UINTN)H->TokenCount * 8 * DREVEL_CALLBACK_SLOTS) == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = PpiInstall(mPcdPpis);
  ASSERT_EFI_ERROR(Status);
  Status = PpiInstall(mInfoPpis);
  ASSERT_EFI_ERROR(Status);
  Status = PpiNotify(&mEndOfPhase);
  ASSERT_EFI_ERROR(Status);
  Status = drevel::CallbackOnSet(&gEfiZornModulePkgTokenSpaceGuid, PCD_DEFAULT_STORE_ID_TOKEN,
                                 drevel::DefaultStoreCallback);
  ASSERT_EFI_ERROR(Status);
  return Status;
}
