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

#include "../PcdTypedMembers.h"
#include "Corvath.h"

namespace corvath {

// The driver's workers under the shared typed members.
struct Backend {
  // Backend is a template argument of the four table builders and of Typed, so all the interfaces
  // run on the same workers and the same state.
  static constexpr auto ValueOf = corvath::ValueOf;
  static constexpr auto SizeOf = corvath::SizeOf;
  static constexpr auto TokenNumberOf = corvath::TokenNumberOf;
  static constexpr auto SetWorker = corvath::SetWorker;
  static constexpr auto InvokeCallbacks = corvath::InvokeCallbacks;
  static constexpr auto BeforeSetByGuid = corvath::BeforeSetByGuid;
  static constexpr auto SetSku = corvath::SetSku;
  static constexpr auto GetSku = corvath::GetSku;
  static constexpr auto CallbackOnSet = corvath::CallbackOnSet;
  static constexpr auto CancelCallback = corvath::CancelCallback;
  static constexpr auto GetNextToken = corvath::GetNextToken;
  static constexpr auto GetNextTokenSpace = corvath::GetNextTokenSpace;
  static constexpr auto GetInfo = corvath::GetInfo;
  static constexpr auto GetInfoByGuid = corvath::GetInfoByGuid;
};

// Publish installs the addresses of these four tables, so they need static storage: clients call
// through them for as long as the protocols stay installed.
PCD_PROTOCOL gPcdProtocol = pcd_members::NativeTable<PCD_PROTOCOL, Backend>();
EFI_PCD_PROTOCOL gPiPcdProtocol = pcd_members::PiTable<EFI_PCD_PROTOCOL, Backend>();
GET_PCD_INFO_PROTOCOL gPcdInfoProtocol = pcd_members::NativeInfoTable<GET_PCD_INFO_PROTOCOL, Backend>();
EFI_GET_PCD_INFO_PROTOCOL gPiPcdInfoProtocol = pcd_members::PiInfoTable<EFI_GET_PCD_INFO_PROTOCOL, Backend>();

VOID LockVariables() {
  VARIABLE_LOCK_PROTOCOL *Lock = NULL;
  // A normal outcome when the lock protocol is not installed yet. The registration in Publish runs
  // this function again once it appears.
  if (EFI_ERROR(gBS->LocateProtocol(&gVariableLockProtocolGuid, NULL, (VOID **)&Lock))) return;
  State &St = S();
  UINT8 *Databases[2] = {St.PreMemory, St.Boot};
  for (UINT8 *Db : Databases) {
    CONST PcdDatabaseHeader *H = PcdHeaderOf(Db);
    for (UINTN Local = 0; Local < H->TokenCount; Local++) {
      UINT32 Entry = PcdLocalTokenGet(Db, Local);
      UINT32 Kind = Entry & PCD_TOKEN_KIND_MASK;
      // Only these two kinds have a PcdVariableHead at the token's offset; for others the bytes
      // there mean something else.
      if (Kind != PCD_KIND_HII && Kind != PCD_KIND_HII_STRING) continue;
      PcdVariableHead Head;
      // Copied out because the offset need not be aligned for the structure. The token entry holds
      // kind and offset in one word, hence the mask.
      MemCopyUnchecked(&Head, Db + (Entry & PCD_TOKEN_OFFSET_MASK), sizeof(Head));
      // Bit 0 of Property is the token's request for a lock; variables without it stay writable.
      if ((Head.Property & 1) == 0) continue;
      CONST UINT8 *NameBytes = Db + H->StringTableOffset + Head.NameOffset;
      UINTN Length = 0;
      while (NameBytes[2 * Length] != 0 || NameBytes[2 * Length + 1] != 0) Length++;
      // The text in the table may be unaligned, so an aligned copy is passed on. A character ends
      // the name only when both its bytes are 0: for 41 00 42 00 00 00 Length is 2 and 6 bytes are
      // copied, terminator included.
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
  // Compares the GUID of each configuration table entry and returns the first match, which Start
  // takes as the head of the HOB list.
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, &gEfiHobListGuid)) {
      return gST->ConfigurationTable[Index].VendorTable;
    }
  }
  return NULL;
}

// Runs for the signal Publish sends itself and for each later installation of the variable-lock
// protocol.
VOID EFIAPI VariableLockNotify(EFI_EVENT, VOID *) {
  corvath::LockVariables();
}

}  // namespace

namespace corvath {

// Needs a completed Start, because clients may call the tables as soon as they are installed.
// *Handle is NULL on the first call, which creates the handle; the second call adds the
// information interfaces to that same handle.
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
  // A separate status: trouble with the lock notification asserts but does not make Publish fail,
  // since the database itself is already in service.
  EFI_STATUS EventStatus =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, VariableLockNotify, NULL, &Event);
  ASSERT_EFI_ERROR(EventStatus);
  if (!EFI_ERROR(EventStatus)) {
    // The registration comes before the signal, so a protocol installed between the two steps is
    // not missed. Registration is only the required output; LockVariables locates the protocol
    // without it.
    EventStatus = gBS->RegisterProtocolNotify(&gVariableLockProtocolGuid, Event, &Registration);
    ASSERT_EFI_ERROR(EventStatus);
    // An interface installed before us is seen at once.
    gBS->SignalEvent(Event);
  }
  // A database without the VPD base token has no VPD area.
  UINTN VpdToken = ExLookup(&gEfiZornModulePkgTokenSpaceGuid, PCD_VPD_BASE_TOKEN);
  // Read through the ordinary 64-bit getter, so a pre-memory or a boot token works alike. The
  // VpdBase hook hands the value to the reader from here on.
  if (VpdToken != 0) S().VpdBase = pcd_members::Typed<Backend>::Get64(VpdToken);
  return Status;
}

}  // namespace corvath

extern "C" EFI_STATUS EFIAPI CorvathEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  VOID *Existing = NULL;
  // LocateProtocol succeeding means that a PCD database is already in service. A second one would
  // keep its own copies of the values, so the start is refused before anything is allocated.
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
  // DeviceHandle of the loaded image is the volume the driver came from, so the database is read
  // from the same volume as the code.
  Status = gBS->HandleProtocol(Loaded->DeviceHandle, &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Fv);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  VOID *Image = NULL;
  UINTN Length = 0;
  UINT32 Authentication = 0;
  // With Image NULL on entry, ReadSection allocates the buffer itself and returns its size in
  // Length.
  Status = Fv->ReadSection(Fv, &gCorvathFileGuid, EFI_SECTION_RAW, 0, &Image, &Length, &Authentication);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  // The section buffer stays for the life of the service: SKU changes read it.
  Status = corvath::Start(Image, Length, HobList());
  if (EFI_ERROR(Status)) return Status;
  // NULL asks the first installation in Publish to create a new handle.
  EFI_HANDLE Handle = NULL;
  return corvath::Publish(&Handle);
}
