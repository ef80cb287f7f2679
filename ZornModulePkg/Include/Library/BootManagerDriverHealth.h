// Driver health as the boot manager and the driver health manager see it: one record
// per (driver, controller, child) that answered, the collection of all of them, and the
// repair the boot manager runs before it boots an option.
#pragma once

#include <Protocol/DriverHealth.h>
#include <Uefi.h>

// The driver health manager's configuration form set, which the repair opens when a
// driver asks for configuration.
#define BM_HEALTH_CONFIGURE_FORMSET_GUID             \
  {                                                  \
    0x4296D9F4, 0xF6FC, 0x4DDE, {                    \
      0x86, 0x85, 0x8C, 0xE2, 0xD7, 0x9D, 0x90, 0xF0 \
    }                                                \
  }

// Passes of the repair: reconnect passes (each a new call) and repair passes inside one
// call. A driver that keeps asking for repair or configuration is given up on after
// that many passes, so that the boot goes on.
#define BM_HEALTH_RECONNECT_LIMIT 10
#define BM_HEALTH_REPAIR_PASS_LIMIT 10

struct DriverHealthInfo {
  EFI_DRIVER_HEALTH_PROTOCOL *DriverHealth;
  EFI_HANDLE DriverHealthHandle;
  EFI_HANDLE ControllerHandle;  // null for the driver-level record
  EFI_HANDLE ChildHandle;
  EFI_DRIVER_HEALTH_HII_MESSAGE *MessageList;  // owned by the record, or null
  EFI_HII_HANDLE HiiHandle;
  UINT32 HealthStatus;
};

extern "C" {
// Asks the driver on DriverHealthHandle about Controller and Child (or, without a
// Controller, about itself). A controller answer is appended to *Array and its status
// returned; a driver healthy as a whole gets one record and EFI_ABORTED; a driver not
// healthy as a whole adds nothing and returns the call's status.
EFI_STATUS EFIAPI CollectControllerHealth(EFI_HANDLE Controller, EFI_HANDLE DriverHealthHandle,
                                          EFI_HANDLE Child, UINTN *Count, DriverHealthInfo **Array);
// Every record of every driver-health driver, in handle order; null with Count 0 when
// there is none.
DriverHealthInfo *EFIAPI BmCollectDriverHealth(UINTN *Count);
VOID EFIAPI BmDriverHealthRelease(DriverHealthInfo *Array, UINTN Count);
// Repairs, configures, reconnects and reports; resets the platform when a driver asks.
VOID EFIAPI BmRepairAllControllers(UINTN ReconnectCount);
EFI_STATUS EFIAPI BootManagerRepairNotify(UINTN Value, UINTN Limit);
VOID EFIAPI BmShowHealthMessages(CONST DriverHealthInfo *Record);
// The controller's (or child's) name as a new pool string: component name 2, then 1,
// then the device-path text; "Unknown" when none of them gives one. Null only when
// memory runs out.
CHAR16 *EFIAPI BmControllerName(EFI_HANDLE DriverHealthHandle, EFI_HANDLE Controller, EFI_HANDLE Child);
// The status name of the debug output ("Healthy" ... "Reboot Required"), "Unknown" for
// a status outside 0-5.
CONST CHAR16 *EFIAPI BmHealthStatusName(UINT32 HealthStatus);
// The form-set GUID the repair opens for configuration (all zero: no repair at all).
extern EFI_GUID gBmHealthConfigureFormSetGuid;
}
