// The driver's start: its own database from the volume it was loaded from, the
// pre-memory database from the HOB list, the four interfaces on one new handle and the
// variable-lock notification.
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Pi/PiFirmwareFile.h>
#include <Pi/PiHob.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/VariableLock.h>

#include "Corvath.h"

namespace corvath {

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

PCD_PROTOCOL gPcdProtocol = {SetSku,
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
EFI_PCD_PROTOCOL gPiPcdProtocol = {
    SetSku,        Get8ByGuid,    Get16ByGuid,   Get32ByGuid,    Get64ByGuid,  GetPtrByGuid,
    GetBoolByGuid, GetSizeByGuid, Set8ByGuid,    Set16ByGuid,    Set32ByGuid,  Set64ByGuid,
    SetPtrByGuid,  SetBoolByGuid, CallbackOnSet, CancelCallback, GetNextToken, GetNextTokenSpace};
GET_PCD_INFO_PROTOCOL gPcdInfoProtocol = {GetInfo, GetInfoByGuid, GetSku};
EFI_GET_PCD_INFO_PROTOCOL gPiPcdInfoProtocol = {GetInfoByGuid, GetSku};

VOID LockVariables() {
  VARIABLE_LOCK_PROTOCOL *Lock = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gVariableLockProtocolGuid, NULL, (VOID **)&Lock))) return;
  State &St = S();
  UINT8 *Databases[2] = {St.PreMemory, St.Boot};
  for (UINT8 *Db : Databases) {
    CONST PcdDatabaseHeader *H = PcdHeaderOf(Db);
    for (UINTN Local = 0; Local < H->TokenCount; Local++) {
      UINT32 Entry = PcdLocalTokenGet(Db, Local);
      UINT32 Kind = Entry & PCD_TOKEN_KIND_MASK;
      if (Kind != PCD_KIND_HII && Kind != PCD_KIND_HII_STRING) continue;
      PcdVariableHead Head;
      MemCopyUnchecked(&Head, Db + (Entry & PCD_TOKEN_OFFSET_MASK), sizeof(Head));
      if ((Head.Property & 1) == 0) continue;
      CONST UINT8 *NameBytes = Db + H->StringTableOffset + Head.NameOffset;
      UINTN Length = 0;
      while (NameBytes[2 * Length] != 0 || NameBytes[2 * Length + 1] != 0) Length++;
      CHAR16 *Name = (CHAR16 *)PoolAllocateCopy(2 * (Length + 1), NameBytes);
      ASSERT(Name != NULL);
      if (Name == NULL) return;
      EFI_GUID Vendor;
      MemCopyUnchecked(&Vendor, Db + H->GuidTableOffset + 16 * Head.GuidIndex, sizeof(Vendor));
      EFI_STATUS Status = Lock->RequestToLock(Lock, Name, &Vendor);
      ASSERT_EFI_ERROR(Status);
      PoolFree(Name);
    }
  }
}

}  // namespace corvath

namespace {

// The HOB-list configuration table; NULL on a platform that left none (no pre-memory
// database then).
CONST VOID *HobList() {
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, &gEfiHobListGuid)) {
      return gST->ConfigurationTable[Index].VendorTable;
    }
  }
  return NULL;
}

VOID EFIAPI VariableLockNotify(EFI_EVENT, VOID *) {
  corvath::LockVariables();
}

}  // namespace

namespace corvath {

EFI_STATUS Publish(EFI_HANDLE *Handle) {
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(Handle, &gPcdProtocolGuid, &gPcdProtocol,
                                                             &gEfiPcdProtocolGuid, &gPiPcdProtocol, NULL);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->InstallMultipleProtocolInterfaces(Handle, &gGetPcdInfoProtocolGuid, &gPcdInfoProtocol,
                                                  &gEfiGetPcdInfoProtocolGuid, &gPiPcdInfoProtocol, NULL);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  EFI_EVENT Event = NULL;
  VOID *Registration = NULL;
  EFI_STATUS EventStatus =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, VariableLockNotify, NULL, &Event);
  ASSERT_EFI_ERROR(EventStatus);
  if (!EFI_ERROR(EventStatus)) {
    EventStatus = gBS->RegisterProtocolNotify(&gVariableLockProtocolGuid, Event, &Registration);
    ASSERT_EFI_ERROR(EventStatus);
    // An interface installed before us is seen at once.
    gBS->SignalEvent(Event);
  }
  // A database without the VPD base token has no VPD area.
  UINTN VpdToken = ExLookup(&gEfiZornModulePkgTokenSpaceGuid, PCD_VPD_BASE_TOKEN);
  if (VpdToken != 0) S().VpdBase = Get64(VpdToken);
  return Status;
}

}  // namespace corvath

extern "C" EFI_STATUS EFIAPI CorvathEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  VOID *Existing = NULL;
  if (!EFI_ERROR(gBS->LocateProtocol(&gPcdProtocolGuid, NULL, &Existing))) {
    DEBUG((DEBUG_ERROR, "&gPcdProtocolGuid already installed in database\n"));
    ASSERT(FALSE);
    return EFI_ALREADY_STARTED;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = NULL;
  Status = gBS->HandleProtocol(Loaded->DeviceHandle, &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Fv);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  VOID *Image = NULL;
  UINTN Length = 0;
  UINT32 Authentication = 0;
  Status = Fv->ReadSection(Fv, &gCorvathFileGuid, EFI_SECTION_RAW, 0, &Image, &Length, &Authentication);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  // The section buffer stays for the life of the service: SKU changes read it.
  Status = corvath::Start(Image, Length, HobList());
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE Handle = NULL;
  return corvath::Publish(&Handle);
}
