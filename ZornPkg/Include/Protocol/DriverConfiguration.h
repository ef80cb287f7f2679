// Driver configuration protocols (the older one and version 2 share one member table).
#pragma once

#include <Base.h>

// Declares the interface by which a platform lets a driver configure its controllers. SetOptions
// runs the driver's own configuration dialog, OptionsValid checks the stored result, and
// ForceDefaults replaces it with a chosen default set. The two calls that change settings also
// report what must happen before the changes take effect, and the caller has to carry that out.
#define EFI_DRIVER_CONFIGURATION_PROTOCOL_GUID       \
  {                                                  \
    0x107A772B, 0xD5E1, 0x11D4, {                    \
      0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D \
    }                                                \
  }
#define EFI_DRIVER_CONFIGURATION2_PROTOCOL_GUID      \
  {                                                  \
    0xBFD7DC1D, 0x24F1, 0x40D9, {                    \
      0x82, 0xE7, 0x2E, 0x09, 0xBB, 0x6B, 0x4E, 0xBE \
    }                                                \
  }

enum EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED : UINT32 {
  EfiDriverConfigurationActionNone,
  EfiDriverConfigurationActionStopController,
  EfiDriverConfigurationActionRestartController,
  EfiDriverConfigurationActionRestartPlatform,
  // Equals 4, the number of real actions, and serves as an upper bound rather than as an action.
  EfiDriverConfigurationActionMaximum
};

// These are numbers for DefaultType, not bit flags, so they must not be combined.
#define EFI_DRIVER_CONFIGURATION_SAFE_DEFAULTS 0x00000000u
#define EFI_DRIVER_CONFIGURATION_MANUFACTURING_DEFAULTS 0x00000001u
#define EFI_DRIVER_CONFIGURATION_CUSTOM_DEFAULTS 0x00000002u
#define EFI_DRIVER_CONFIGURATION_PERORMANCE_DEFAULTS 0x00000003u

struct EFI_DRIVER_CONFIGURATION_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_CONFIGURATION_SET_OPTIONS)(
    EFI_DRIVER_CONFIGURATION_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
    CHAR8 *Language, EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED *ActionRequired);
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_CONFIGURATION_OPTIONS_VALID)(EFI_DRIVER_CONFIGURATION_PROTOCOL *This,
                                                                   EFI_HANDLE ControllerHandle,
                                                                   EFI_HANDLE ChildHandle);
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_CONFIGURATION_FORCE_DEFAULTS)(
    EFI_DRIVER_CONFIGURATION_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
    UINT32 DefaultType, EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED *ActionRequired);

struct EFI_DRIVER_CONFIGURATION_PROTOCOL {
  EFI_DRIVER_CONFIGURATION_SET_OPTIONS SetOptions;
  EFI_DRIVER_CONFIGURATION_OPTIONS_VALID OptionsValid;
  EFI_DRIVER_CONFIGURATION_FORCE_DEFAULTS ForceDefaults;
  CHAR8 *SupportedLanguages;
};
// An alias, not a new type, so the compiler cannot catch a mix-up. The GUID tells them apart, and
// with it the language code format: ISO 639-2 for the older protocol, RFC 4646 for version 2.
typedef EFI_DRIVER_CONFIGURATION_PROTOCOL EFI_DRIVER_CONFIGURATION2_PROTOCOL;

inline EFI_GUID gEfiDriverConfigurationProtocolGuid = EFI_DRIVER_CONFIGURATION_PROTOCOL_GUID;
inline EFI_GUID gEfiDriverConfiguration2ProtocolGuid = EFI_DRIVER_CONFIGURATION2_PROTOCOL_GUID;
