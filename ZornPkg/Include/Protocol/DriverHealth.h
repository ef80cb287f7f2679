// Driver health protocol: a driver reports the health of its controllers (and of
// itself as a whole), repairs them, and names the messages and the form that go with
// a state.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiHii.h>

#define EFI_DRIVER_HEALTH_PROTOCOL_GUID              \
  {                                                  \
    0x2A534210, 0x9280, 0x41D8, {                    \
      0xAE, 0x79, 0xCA, 0xDA, 0x01, 0xA2, 0xB1, 0x27 \
    }                                                \
  }

typedef enum {
  EfiDriverHealthStatusHealthy,
  EfiDriverHealthStatusRepairRequired,
  EfiDriverHealthStatusConfigurationRequired,
  EfiDriverHealthStatusFailed,
  EfiDriverHealthStatusReconnectRequired,
  EfiDriverHealthStatusRebootRequired
} EFI_DRIVER_HEALTH_STATUS;

// One message of a controller's state; a list ends with an entry whose HiiHandle is null.
typedef struct {
  EFI_HII_HANDLE HiiHandle;
  EFI_STRING_ID StringId;
  UINT64 MessageCode;
} EFI_DRIVER_HEALTH_HII_MESSAGE;

struct EFI_DRIVER_HEALTH_PROTOCOL;

// The progress of a repair: Value of Limit steps done.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_HEALTH_REPAIR_NOTIFY)(UINTN Value, UINTN Limit);

typedef EFI_STATUS(EFIAPI *EFI_DRIVER_HEALTH_GET_HEALTH_STATUS)(
    EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE ControllerHandle OPTIONAL, EFI_HANDLE ChildHandle OPTIONAL,
    EFI_DRIVER_HEALTH_STATUS *HealthStatus, EFI_DRIVER_HEALTH_HII_MESSAGE **MessageList OPTIONAL,
    EFI_HII_HANDLE *FormHiiHandle OPTIONAL);

typedef EFI_STATUS(EFIAPI *EFI_DRIVER_HEALTH_REPAIR)(EFI_DRIVER_HEALTH_PROTOCOL *This,
                                                     EFI_HANDLE ControllerHandle,
                                                     EFI_HANDLE ChildHandle OPTIONAL,
                                                     EFI_DRIVER_HEALTH_REPAIR_NOTIFY RepairNotify OPTIONAL);

struct EFI_DRIVER_HEALTH_PROTOCOL {
  EFI_DRIVER_HEALTH_GET_HEALTH_STATUS GetHealthStatus;
  EFI_DRIVER_HEALTH_REPAIR Repair;
};

inline EFI_GUID gEfiDriverHealthProtocolGuid = EFI_DRIVER_HEALTH_PROTOCOL_GUID;
