// Yelmar, the platform settings driver: the preferred graphics resolution kept in
// "PlatformConfig", handed to tokens 0x20/0x21 at start and edited on a setup form.
#pragma once

#include <Protocol/HiiConfigAccess.h>
#include <Uefi.h>

namespace yelmar {

// The content of "PlatformConfig" (8 bytes as written).
struct PlatformConfigData {
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
};
static_assert(sizeof(PlatformConfigData) == 8);

#pragma pack(push, 1)
// The form's buffer varstore "MainFormState" (store id 1, 36 bytes).
struct MainFormState {
  CHAR16 CurrentPreferredResolution[16];
  UINT32 NextPreferredResolution;
};
#pragma pack(pop)
static_assert(sizeof(MainFormState) == 36);

struct GraphicsMode {
  UINT32 Horizontal;
  UINT32 Vertical;
};

inline constexpr UINTN TokenHorizontalResolution = 0x20;
inline constexpr UINTN TokenVerticalResolution = 0x21;
inline constexpr UINTN DebugVerbose = 0x00400000;

// Module state: the modes of the first graphics device (null until one appeared), the
// notification for the graphics output interface and the added package list.
struct YelmarState {
  GraphicsMode *Modes;
  UINTN ModeCount;
  EFI_EVENT GraphicsEvent;
  VOID *GraphicsRegistration;
  BOOLEAN PresentDeviceChecked;
  EFI_HII_HANDLE HiiHandle;
  EFI_HANDLE ImageHandle;
};
extern YelmarState gYelmar;
extern EFI_HII_CONFIG_ACCESS_PROTOCOL gYelmarConfigAccess;

// Reads "PlatformConfig": EFI_NOT_FOUND when absent; else *HasResolution tells whether
// it held at least 8 bytes (a shorter one is zero-extended and holds none).
EFI_STATUS ReadPlatformConfig(PlatformConfigData *Config, BOOLEAN *HasResolution);
EFI_STATUS WritePlatformConfig(CONST PlatformConfigData *Config);
// Sets tokens 0x20/0x21 from a stored resolution; a failed read is only printed.
VOID ExecutePlatformConfig();
// The 36 bytes the form shows: the stored resolution (or "Unset") and the index of the
// first mode with exactly that resolution (0 when there is none).
EFI_STATUS BuildFormState(MainFormState *State);
// Commits a mode index: EFI_INVALID_PARAMETER (nothing written) outside the mode list.
EFI_STATUS CommitResolution(UINT32 ModeIndex);

VOID EFIAPI GraphicsOutputNotify(EFI_EVENT Event, VOID *Context);
EFI_STATUS YelmarEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI YelmarUnload(EFI_HANDLE ImageHandle);

}  // namespace yelmar
