// The driver-health repair before a boot: repair and configuration passes, a reconnect
// pass, a report, and a reset when a driver asks for one.
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerDriverHealth.h>
#include <Library/BootManagerRoutines.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/FormBrowser2.h>

// Brings drivers that report health problems to a bootable state, as far as they allow.
// BmRepairAllControllers runs RepairPass until nothing asks for repair or configuration or the
// pass limit is reached, opening the configuration form between passes. It then reconnects
// controllers, logs the resulting states, calls itself again if anything was reconnected, and
// finally resets if needed. Each stage collects its own HealthRecords, because the stage before
// may have changed the states. An all-zero form set GUID turns the whole procedure off.
extern "C" EFI_GUID gBmHealthConfigureFormSetGuid = BM_HEALTH_CONFIGURE_FORMSET_GUID;

namespace {

// The collected records, released on every exit.
struct HealthRecords {
  // Count must be declared before Array: members are initialised in declaration order, and the
  // collection writes Count. The other way round, Count would be set back to 0 afterwards.
  UINTN Count = 0;
  DriverHealthInfo *Array = BmCollectDriverHealth(&Count);
  // The destructor frees the array, so a HealthRecords must not be copied, or it would be released
  // twice.
  ~HealthRecords() { BmDriverHealthRelease(Array, Count); }
};

BOOLEAN GuidIsZero(CONST EFI_GUID &Guid) {
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(&Guid);
  for (UINTN I = 0; I < sizeof(EFI_GUID); I++) {
    if (Bytes[I] != 0) return FALSE;
  }
  return TRUE;
}

// Offers every package list to the browser with the configuration form set until one
// holds it (the driver health manager's).
VOID OpenConfigurationForm(EFI_FORM_BROWSER2_PROTOCOL *Browser) {
  if (Browser == NULL) {
    DEBUG((DEBUG_ERROR, "[BDS] No form browser: driver configuration skipped.\n"));
    return;
  }
  zorn::PoolPtr<EFI_HII_HANDLE[]> Handles(HiiHandleList());
  if (!Handles) return;
  // The handle list ends with a NULL entry.
  for (UINTN I = 0; Handles[I] != NULL; I++) {
    EFI_HII_HANDLE One = Handles[I];
    if (!EFI_ERROR(Browser->SendForm(Browser, &One, 1, &gBmHealthConfigureFormSetGuid, 0, NULL, NULL))) break;
  }
}

// One repair pass; tells whether a record asked for repair or configuration.
VOID RepairPass(BOOLEAN *RepairSeen, BOOLEAN *ConfigurationNeeded) {
  // The two flags are only ever set here, never cleared; the caller clears them before each pass.
  HealthRecords Records;
  for (UINTN I = 0; I < Records.Count; I++) {
    DriverHealthInfo &Record = Records.Array[I];
    if (Record.HealthStatus == EfiDriverHealthStatusConfigurationRequired) {
      *ConfigurationNeeded = TRUE;
    } else if (Record.HealthStatus == EfiDriverHealthStatusRepairRequired) {
      BmShowHealthMessages(&Record);
      EFI_STATUS Status = Record.DriverHealth->Repair(Record.DriverHealth, Record.ControllerHandle,
                                                      Record.ChildHandle, BootManagerRepairNotify);
      // A repair can end in a request for configuration. Asking again now lets the form open after
      // this pass; it is pointless once the flag is set.
      if (!EFI_ERROR(Status) && !*ConfigurationNeeded) {
        EFI_DRIVER_HEALTH_STATUS Now = EfiDriverHealthStatusHealthy;
        Status = Record.DriverHealth->GetHealthStatus(Record.DriverHealth, Record.ControllerHandle,
                                                      Record.ChildHandle, &Now, NULL, NULL);
        if (!EFI_ERROR(Status) && Now == EfiDriverHealthStatusConfigurationRequired)
          *ConfigurationNeeded = TRUE;
      }
      *RepairSeen = TRUE;
    }
  }
}

}  // namespace

// Progress callback handed to each driver's Repair; it only prints.
extern "C" EFI_STATUS EFIAPI BootManagerRepairNotify(UINTN Value, UINTN Limit) {
  DEBUG((DEBUG_INFO, "[BDS]RepairNotify: %d/%d\n", Value, Limit));
  ConsolePrint(u"[BDS]RepairNotify: %d/%d\n", Value, Limit);
  return EFI_SUCCESS;
}

extern "C" VOID EFIAPI BmShowHealthMessages(CONST DriverHealthInfo *Record) {
  // A message list ends at an entry with a NULL HiiHandle. Checking the first entry here avoids
  // printing a controller heading with nothing below it.
  if (Record == NULL || Record->MessageList == NULL || Record->MessageList[0].HiiHandle == NULL) return;
  zorn::PoolPtr<CHAR16[]> Name(
      BmControllerName(Record->DriverHealthHandle, Record->ControllerHandle, Record->ChildHandle));
  DEBUG((DEBUG_INFO, "Controller: %s\n", Name.get()));
  ConsolePrint(u"Controller: %s\n", Name.get());
  for (UINTN I = 0; Record->MessageList[I].HiiHandle != NULL; I++) {
    zorn::PoolPtr<CHAR16[]> Text(
        HiiStringFetch(Record->MessageList[I].HiiHandle, Record->MessageList[I].StringId, NULL));
    if (!Text) continue;
    DEBUG((DEBUG_INFO, "  %s\n", Text.get()));
    ConsolePrint(u"  %s\n", Text.get());
  }
}

// ReconnectCount is the recursion depth. It is compared with the limit for equality, so a caller
// must start at or below the limit, normally at 0.
extern "C" VOID EFIAPI BmRepairAllControllers(UINTN ReconnectCount) {
  if (GuidIsZero(gBmHealthConfigureFormSetGuid)) return;
  // Located when first needed: a platform without a browser still repairs and reconnects.
  EFI_FORM_BROWSER2_PROTOCOL *Browser = NULL;
  // Kept apart from Browser so that a failed lookup is not repeated on every pass.
  BOOLEAN BrowserLooked = FALSE;

  // A driver that keeps asking for repair, or for configuration nobody offers, would
  // hold the boot for ever: the passes are bounded, then the boot goes on.
  BOOLEAN RepairSeen = FALSE;
  BOOLEAN ConfigurationNeeded = FALSE;
  UINTN Pass = 0;
  do {
    RepairSeen = FALSE;
    ConfigurationNeeded = FALSE;
    RepairPass(&RepairSeen, &ConfigurationNeeded);
    if (ConfigurationNeeded) {
      if (!BrowserLooked) {
        Browser =
            static_cast<EFI_FORM_BROWSER2_PROTOCOL *>(LocateProtocolOrNull(&gEfiFormBrowser2ProtocolGuid));
        BrowserLooked = TRUE;
      }
      OpenConfigurationForm(Browser);
    }
    Pass++;
  } while ((RepairSeen || ConfigurationNeeded) && Pass < BM_HEALTH_REPAIR_PASS_LIMIT);
  // A flag still set here means that the limit, not a quiet pass, ended the loop.
  if (RepairSeen || ConfigurationNeeded) {
    DEBUG((DEBUG_ERROR, "[BDS] Driver health repair gave up after %d passes.\n", Pass));
    ConsolePrint(u"Driver health repair gave up after %d passes.\n", Pass);
  }

  BOOLEAN Reconnected = FALSE;
  BOOLEAN RebootNeeded = FALSE;
  {
    HealthRecords Records;
    for (UINTN I = 0; I < Records.Count; I++) {
      CONST DriverHealthInfo &Record = Records.Array[I];
      BmShowHealthMessages(&Record);
      if (Record.HealthStatus == EfiDriverHealthStatusReconnectRequired) {
        // NULL driver and child arguments detach all drivers from the controller, and TRUE
        // reconnects its children too. A controller that cannot be disconnected is left to a
        // reboot.
        if (!EFI_ERROR(gBS->DisconnectController(Record.ControllerHandle, NULL, NULL))) {
          gBS->ConnectController(Record.ControllerHandle, NULL, NULL, TRUE);
          Reconnected = TRUE;
        } else {
          RebootNeeded = TRUE;
        }
      } else if (Record.HealthStatus == EfiDriverHealthStatusRebootRequired) {
        RebootNeeded = TRUE;
      }
    }
  }

  {
    // Collected afresh, so the log shows the states after the reconnects.
    HealthRecords Records;
    for (UINTN I = 0; I < Records.Count; I++) {
      CONST DriverHealthInfo &Record = Records.Array[I];
      zorn::PoolPtr<CHAR16[]> Name(
          BmControllerName(Record.DriverHealthHandle, Record.ControllerHandle, Record.ChildHandle));
      DEBUG((DEBUG_INFO, "%02d: %s - %s\n", I, Name.get(), BmHealthStatusName(Record.HealthStatus)));
    }
  }

  if (Reconnected) {
    if (ReconnectCount == BM_HEALTH_RECONNECT_LIMIT) {
      DEBUG((DEBUG_ERROR, "[%a:%d] Repair failed after %d retries.\n", "BmRepairAllControllers", 577,
             BM_HEALTH_RECONNECT_LIMIT));
    } else {
      // Reconnected drivers may report new states, so the whole procedure runs again.
      BmRepairAllControllers(ReconnectCount + 1);
    }
  }

  if (RebootNeeded) {
    DEBUG((DEBUG_INFO, "[BDS] One of the Driver Health instances requires rebooting.\n"));
    // Comes after the recursion, so the nested repairs finish before a reset requested at this
    // level.
    gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, NULL);
  }
}
