// Collecting the health of every driver-health driver, and naming its controllers.
#include <Library/BaseLib.h>
#include <Library/BootManagerDriverHealth.h>
#include <Library/BootManagerRoutines.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/ComponentName.h>

namespace {

// Appends one record; FALSE when the array cannot grow (the array is kept).
BOOLEAN AppendRecord(DriverHealthInfo **Array, UINTN *Count, CONST DriverHealthInfo &Record) {
  // Grows by one record: with *Count at 2, room for two becomes room for three and the new record
  // goes to index 2. *Array and *Count change only after the allocation worked, so they stay in
  // step.
  VOID *Grown =
      PoolRealloc(*Count * sizeof(DriverHealthInfo), (*Count + 1) * sizeof(DriverHealthInfo), *Array);
  if (Grown == NULL) return FALSE;
  *Array = static_cast<DriverHealthInfo *>(Grown);
  (*Array)[*Count] = Record;
  (*Count)++;
  return TRUE;
}

// Every handle of the database, listed once when first asked for.
struct HandleList {
  zorn::PoolPtr<EFI_HANDLE[]> Handles;
  UINTN Count = 0;
  BOOLEAN Listed = FALSE;
  VOID List() {
    if (Listed) return;
    // Set before the call, so a failed listing is not tried again; Count is then 0 and the loops
    // over the list do nothing.
    Listed = TRUE;
    if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, NULL, NULL, &Count, Handles.out()))) Count = 0;
  }
};

// The name through one component-name interface, copied; null when it gives none.
CHAR16 *NameThrough(EFI_GUID *Protocol, EFI_HANDLE DriverHealthHandle, EFI_HANDLE Controller,
                    EFI_HANDLE Child) {
  EFI_COMPONENT_NAME2_PROTOCOL *Name = NULL;
  // Both component-name protocols have the same layout, so one interface type serves for either.
  // They differ in the form of their language codes.
  if (EFI_ERROR(gBS->HandleProtocol(DriverHealthHandle, Protocol, reinterpret_cast<VOID **>(&Name))) ||
      Name == NULL) {
    return NULL;
  }
  // Compares addresses, not GUID contents: the caller has to pass the global GUID itself.
  BOOLEAN Iso639 = Protocol == &gEfiComponentNameProtocolGuid;
  zorn::PoolPtr<CHAR8[]> Variable;
  ReadVariableAlloc(Iso639 ? u"Lang" : u"PlatformLang", &gEfiGlobalVariableGuid,
                    reinterpret_cast<VOID **>(Variable.out()), NULL);
  CONST CHAR8 *Asked = Variable ? Variable.get() : "";
  zorn::PoolPtr<CHAR8[]> Best(PickBestLanguage(Name->SupportedLanguages, Iso639, Asked,
                                               Iso639 ? "eng" : "en-US", static_cast<CONST CHAR8 *>(NULL)));
  if (!Best) return NULL;
  CHAR16 *Text = NULL;
  if (EFI_ERROR(Name->GetControllerName(Name, Controller, Child, Best.get(), &Text)) || Text == NULL)
    return NULL;
  // The text belongs to the driver, so the caller gets a pool copy it can free. StrSize counts
  // bytes with the terminator.
  return static_cast<CHAR16 *>(PoolAllocateCopy(StrSize(Text), Text));
}

}  // namespace

// Works in two modes. Without a controller it asks about the driver as a whole, and EFI_ABORTED
// then means "healthy, one record added, skip its controllers". With a controller, and perhaps a
// child, it adds one record holding whatever status the driver reports.
extern "C" EFI_STATUS EFIAPI CollectControllerHealth(EFI_HANDLE Controller, EFI_HANDLE DriverHealthHandle,
                                                     EFI_HANDLE Child, UINTN *Count,
                                                     DriverHealthInfo **Array) {
  EFI_DRIVER_HEALTH_PROTOCOL *Health = NULL;
  EFI_STATUS Status = gBS->HandleProtocol(DriverHealthHandle, &gEfiDriverHealthProtocolGuid,
                                          reinterpret_cast<VOID **>(&Health));
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status) || Health == NULL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;

  EFI_DRIVER_HEALTH_STATUS HealthStatus = EfiDriverHealthStatusHealthy;
  if (Controller == NULL) {
    Status = Health->GetHealthStatus(Health, NULL, NULL, &HealthStatus, NULL, NULL);
    // A driver that is not healthy as a whole adds no record here and may return EFI_SUCCESS; the
    // caller then goes through the controllers to find out which one is concerned.
    if (EFI_ERROR(Status) || HealthStatus != EfiDriverHealthStatusHealthy) return Status;
    DriverHealthInfo Record = {Health, DriverHealthHandle,          NULL, NULL, NULL,
                               NULL,   EfiDriverHealthStatusHealthy};
    if (!AppendRecord(Array, Count, Record)) return EFI_OUT_OF_RESOURCES;
    return EFI_ABORTED;
  }

  EFI_DRIVER_HEALTH_HII_MESSAGE *Messages = NULL;
  EFI_HII_HANDLE Form = NULL;
  Status = Health->GetHealthStatus(Health, Controller, Child, &HealthStatus, &Messages, &Form);
  if (EFI_ERROR(Status)) return Status;
  DriverHealthInfo Record = {
      Health, DriverHealthHandle, Controller, Child, Messages, Form, static_cast<UINT32>(HealthStatus)};
  if (!AppendRecord(Array, Count, Record)) {
    // A stored record owns the message list. This one was not stored, so the list is freed here or
    // lost.
    if (Messages != NULL) PoolFree(Messages);
    return EFI_OUT_OF_RESOURCES;
  }
  return Status;
}

// The result goes back through BmDriverHealthRelease with the same count. It is NULL with a count
// of 0 when no driver offers the protocol.
extern "C" DriverHealthInfo *EFIAPI BmCollectDriverHealth(UINTN *Count) {
  *Count = 0;
  zorn::PoolPtr<EFI_HANDLE[]> Drivers;
  UINTN DriverCount = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiDriverHealthProtocolGuid, NULL, &DriverCount,
                                        Drivers.out()))) {
    return NULL;
  }
  DriverHealthInfo *Array = NULL;
  HandleList All;
  for (UINTN D = 0; D < DriverCount; D++) {
    // A driver healthy as a whole answers for all its controllers at once.
    if (CollectControllerHealth(NULL, Drivers[D], NULL, Count, &Array) == EFI_ABORTED) continue;
    All.List();
    for (UINTN C = 0; C < All.Count; C++) {
      // An error means the driver has no answer for this controller, so its children are not asked
      // about. With 100 handles of which 3 get an answer, that makes 100 controller queries and
      // 300 child queries instead of 10,000.
      if (EFI_ERROR(CollectControllerHealth(All.Handles[C], Drivers[D], NULL, Count, &Array))) continue;
      for (UINTN H = 0; H < All.Count; H++) {
        // The status is ignored: a handle that is no child of this controller is expected to fail
        // and adds no record.
        CollectControllerHealth(All.Handles[C], Drivers[D], All.Handles[H], Count, &Array);
      }
    }
  }
  return Array;
}

// Frees the message lists before the array that points to them. The handles and the health
// interface in a record are not owned and stay untouched.
extern "C" VOID EFIAPI BmDriverHealthRelease(DriverHealthInfo *Array, UINTN Count) {
  if (Array == NULL) return;
  for (UINTN I = 0; I < Count; I++) {
    if (Array[I].MessageList != NULL) PoolFree(Array[I].MessageList);
  }
  PoolFree(Array);
}

// Tries the newer name protocol, then the older one, then the device path as text, and last a
// fixed word.
extern "C" CHAR16 *EFIAPI BmControllerName(EFI_HANDLE DriverHealthHandle, EFI_HANDLE Controller,
                                           EFI_HANDLE Child) {
  CHAR16 *Name = NameThrough(&gEfiComponentName2ProtocolGuid, DriverHealthHandle, Controller, Child);
  if (Name == NULL) Name = NameThrough(&gEfiComponentNameProtocolGuid, DriverHealthHandle, Controller, Child);
  if (Name == NULL) Name = BmDevicePathText(GetHandleDevicePath(Child != NULL ? Child : Controller));
  if (Name == NULL) {
    static CONST CHAR16 Unknown[] = u"Unknown";
    // Copied although it is constant, so that the caller can free the result whichever way it was
    // found.
    Name = static_cast<CHAR16 *>(PoolAllocateCopy(sizeof(Unknown), Unknown));
  }
  return Name;
}

// The table follows the order of the health status enumeration, 0 to 5; a value of 6 or more gives
// "Unknown". The strings are static and must not be freed.
extern "C" CONST CHAR16 *EFIAPI BmHealthStatusName(UINT32 HealthStatus) {
  static CONST CHAR16 *CONST Names[] = {u"Healthy", u"Repair Required",    u"Configuration Required",
                                        u"Failed",  u"Reconnect Required", u"Reboot Required"};
  return HealthStatus < sizeof(Names) / sizeof(Names[0]) ? Names[HealthStatus] : u"Unknown";
}
