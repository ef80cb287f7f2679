// The "PlatformConfig" variable and the tokens it feeds at start.
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/Pcd.h>

#include "Yelmar.h"
#include "YelmarForms.h"

namespace yelmar {
namespace {

// Loads and stores the preferred resolution, passes it to the platform at start and turns it into
// form state. ReadPlatformConfig is the shared reader: ExecutePlatformConfig feeds its result to
// the PCD tokens, and BuildFormState shows it and looks it up in gYelmar's mode list.
// CommitResolution goes the other way, from a list index to the stored width and height.
CHAR16 mVariableName[] = u"PlatformConfig";
EFI_GUID mVariableGuid = YelmarFormSetGuid;  // the variable shares the form set GUID
constexpr UINT32 VariableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

}  // namespace

// Success alone does not mean there is a resolution: a short variable also succeeds, with
// HasResolution FALSE. On failure Config is all zeros.
EFI_STATUS ReadPlatformConfig(PlatformConfigData *Config, BOOLEAN *HasResolution) {
  MemClear(Config, sizeof(*Config));
  *HasResolution = FALSE;
  UINTN Size = sizeof(*Config);
  UINT32 Attributes = 0;
  EFI_STATUS Status = gRT->GetVariable(mVariableName, &mVariableGuid, &Attributes, &Size, Config);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    // A longer variable holds its resolution in its first 8 bytes: read it whole.
    if (Size <= sizeof(*Config)) return EFI_DEVICE_ERROR;
    // For a 12-byte variable the first read reports Size 12; all 12 bytes are read here and the
    // first 8 are copied to Config.
    zorn::PoolPtr<UINT8[]> Whole(PoolAlloc(Size));
    if (Whole.get() == nullptr) return EFI_OUT_OF_RESOURCES;
    UINTN WholeSize = Size;
    Status = gRT->GetVariable(mVariableName, &mVariableGuid, &Attributes, &WholeSize, Whole.get());
    // A size above the buffer's cannot describe bytes that were really delivered.
    if (!EFI_ERROR(Status) && WholeSize > Size) Status = EFI_DEVICE_ERROR;
    if (!EFI_ERROR(Status))
      MemCopy(Config, Whole.get(), WholeSize < sizeof(*Config) ? WholeSize : sizeof(*Config));
    // The second read may return less than the first announced, and the short-variable check below
    // must see the real length.
    Size = WholeSize;
  }
  if (EFI_ERROR(Status)) {
    MemClear(Config, sizeof(*Config));
    return Status;
  }
  if (Size < sizeof(*Config)) {
    // Zero-extended; a short variable holds no resolution.
    UINT8 *Bytes = reinterpret_cast<UINT8 *>(Config);
    // With 5 bytes read, bytes 5 to 7 are cleared.
    MemClear(Bytes + Size, sizeof(*Config) - Size);
    return EFI_SUCCESS;
  }
  *HasResolution = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS WritePlatformConfig(CONST PlatformConfigData *Config) {
  return gRT->SetVariable(mVariableName, &mVariableGuid, VariableAttributes, sizeof(*Config),
                          const_cast<PlatformConfigData *>(Config));
}

VOID ExecutePlatformConfig() {
  PlatformConfigData Config;
  BOOLEAN HasResolution = FALSE;
  EFI_STATUS Status = ReadPlatformConfig(&Config, &HasResolution);
  if (EFI_ERROR(Status)) {
    // A variable that was never stored is an ordinary state and is logged at the verbose level;
    // other failures are logged as errors.
    DEBUG((Status == EFI_NOT_FOUND ? DebugVerbose : DEBUG_ERROR, "%a: failed to load platform config: %r\n",
           "ExecutePlatformConfig", Status));
    return;
  }
  if (!HasResolution) return;
  PCD_PROTOCOL *Pcd = nullptr;
  Status = gBS->LocateProtocol(&gPcdProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Pcd));
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return;
  Status = Pcd->Set32(TokenHorizontalResolution, Config.HorizontalResolution);
  ASSERT_EFI_ERROR(Status);
  Status = Pcd->Set32(TokenVerticalResolution, Config.VerticalResolution);
  ASSERT_EFI_ERROR(Status);
}

EFI_STATUS BuildFormState(MainFormState *State) {
  MemClear(State, sizeof(*State));
  PlatformConfigData Config;
  BOOLEAN HasResolution = FALSE;
  EFI_STATUS Status = ReadPlatformConfig(&Config, &HasResolution);
  // A missing variable is shown as "Unset", while other read failures go back to the caller, so
  // the form does not present them as an empty setting.
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
  if (EFI_ERROR(Status) || !HasResolution) {
    WideFormat(State->CurrentPreferredResolution, sizeof(State->CurrentPreferredResolution), u"Unset");
    return EFI_SUCCESS;
  }
  // The widest pair does not fit the 16 characters: the bounded formatter cuts it.
  WideFormat(State->CurrentPreferredResolution, sizeof(State->CurrentPreferredResolution), u"%Ldx%Ld",
             static_cast<INT64>(Config.HorizontalResolution), static_cast<INT64>(Config.VerticalResolution));
  // The first equal resolution wins. Without a match, or before a list exists, the index stays at
  // the 0 set by the clear.
  for (UINTN Index = 0; Index < gYelmar.ModeCount; Index++) {
    if (gYelmar.Modes[Index].Horizontal == Config.HorizontalResolution &&
        gYelmar.Modes[Index].Vertical == Config.VerticalResolution) {
      State->NextPreferredResolution = static_cast<UINT32>(Index);
      break;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS CommitResolution(UINT32 ModeIndex) {
  // The index comes from the form's configuration string, and the list is null until a graphics
  // device has been published; both are checked before the access.
  if (gYelmar.Modes == nullptr || ModeIndex >= gYelmar.ModeCount) return EFI_INVALID_PARAMETER;
  // Stores the width and height, not the index, so the setting keeps its meaning when a later
  // start lists the modes in another order.
  PlatformConfigData Config = {gYelmar.Modes[ModeIndex].Horizontal, gYelmar.Modes[ModeIndex].Vertical};
  return WritePlatformConfig(&Config);
}

}  // namespace yelmar
