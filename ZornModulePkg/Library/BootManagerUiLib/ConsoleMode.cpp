// The console-mode switch between the setup resolution and the one the console had when
// a page started.
#include <Library/BootManagerUiLib.h>
#include <Library/DebugLib.h>
#include <Library/DxePcdLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/SimpleTextOut.h>

namespace {

// Records the console's graphics and text sizes and later moves the console between them and the
// setup sizes. ConsoleModeRecordFill has to run while the console is still in its boot mode,
// because ConsoleModeSwitchTo takes its targets from that record. A switch looks for a graphics
// mode of the exact size; if that size is already active only the text mode is settled, otherwise
// the mode is set and the text consoles are reconnected. Both start from ConsoleInterfaces, which
// leaves a null pointer for an interface the console handle lacks.
VOID ConsoleInterfaces(EFI_GRAPHICS_OUTPUT_PROTOCOL **Gop, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL **Text) {
  *Gop = nullptr;
  *Text = nullptr;
  EFI_HANDLE Console = gST->ConsoleOutHandle;
  if (Console == nullptr) return;
  if (EFI_ERROR(
          gBS->HandleProtocol(Console, &gEfiGraphicsOutputProtocolGuid, reinterpret_cast<VOID **>(Gop))))
    *Gop = nullptr;
  if (EFI_ERROR(
          gBS->HandleProtocol(Console, &gEfiSimpleTextOutProtocolGuid, reinterpret_cast<VOID **>(Text))))
    *Text = nullptr;
}

// Only the text mode: the current one when it has the size, else the first that has it.
EFI_STATUS SettleTextMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Text, UINT32 Columns, UINT32 Rows) {
  UINTN CurrentColumns = 0, CurrentRows = 0;
  // Checked first because SetMode clears the screen even when the mode stays the same.
  if (!EFI_ERROR(Text->QueryMode(Text, (UINTN)Text->Mode->Mode, &CurrentColumns, &CurrentRows)) &&
      CurrentColumns == Columns && CurrentRows == Rows) {
    return EFI_SUCCESS;
  }
  for (INT32 Mode = 0; Mode < Text->Mode->MaxMode; Mode++) {
    UINTN ModeColumns = 0, ModeRows = 0;
    // Mode numbers below MaxMode may still be unsupported, so a failed query skips the number and
    // the search goes on.
    if (EFI_ERROR(Text->QueryMode(Text, (UINTN)Mode, &ModeColumns, &ModeRows))) continue;
    if (ModeColumns != Columns || ModeRows != Rows) continue;
    EFI_STATUS Status = Text->SetMode(Text, (UINTN)Mode);
    ASSERT_EFI_ERROR(Status);
    return Status;
  }
  return EFI_UNSUPPORTED;
}

// Every text console is disconnected, then each is connected again, so that they
// rebuild themselves at the new resolution.
VOID ReconnectTextConsoles() {
  UINTN Count = 0;
  zorn::PoolPtr<EFI_HANDLE[]> Handles;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleTextOutProtocolGuid, nullptr, &Count,
                                        Handles.out()))) {
    return;
  }
  // The handles were collected beforehand, so the second loop still reaches consoles whose text
  // protocol went away in the first.
  for (UINTN Index = 0; Index < Count; Index++) gBS->DisconnectController(Handles[Index], nullptr, nullptr);
  for (UINTN Index = 0; Index < Count; Index++)
    gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
}

}  // namespace

extern "C" {

VOID EFIAPI ConsoleModeRecordFill(ConsoleModeRecord *Record) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Text = nullptr;
  ConsoleInterfaces(&Gop, &Text);
  // Sizes stay 0 when the console has no graphics output or no mode information.
  Record->BootHorizontal = Record->BootVertical = 0;
  if (Gop != nullptr && Gop->Mode != nullptr && Gop->Mode->Info != nullptr) {
    Record->BootHorizontal = Gop->Mode->Info->HorizontalResolution;
    Record->BootVertical = Gop->Mode->Info->VerticalResolution;
  }
  UINTN Columns = 0, Rows = 0;
  if (Text == nullptr || EFI_ERROR(Text->QueryMode(Text, (UINTN)Text->Mode->Mode, &Columns, &Rows))) {
    Columns = Rows = 0;
  }
  Record->BootColumns = (UINT32)Columns;
  Record->BootRows = (UINT32)Rows;
  Record->SetupHorizontal = PcdTokenGet32(PCD_TOKEN_SETUP_HORIZONTAL);
  Record->SetupVertical = PcdTokenGet32(PCD_TOKEN_SETUP_VERTICAL);
  // Copied now, so a later change of the two globals does not reach a record already filled.
  Record->SetupColumns = gSetupTextColumns;
  Record->SetupRows = gSetupTextRows;
  Record->Filled = TRUE;
}

EFI_STATUS EFIAPI ConsoleModeSwitchTo(CONST ConsoleModeRecord *Record, BOOLEAN Setup) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Text = nullptr;
  ConsoleInterfaces(&Gop, &Text);
  if (Gop == nullptr || Text == nullptr || Record == nullptr) return EFI_UNSUPPORTED;
  UINT32 Horizontal = Setup ? Record->SetupHorizontal : Record->BootHorizontal;
  UINT32 Vertical = Setup ? Record->SetupVertical : Record->BootVertical;
  UINT32 Columns = Setup ? Record->SetupColumns : Record->BootColumns;
  UINT32 Rows = Setup ? Record->SetupRows : Record->BootRows;

  // Both sizes must match exactly: for 800 by 600, a mode of 800 by 480 is passed over. The first
  // match that can be set wins, and without one the result is EFI_UNSUPPORTED.
  for (UINT32 Mode = 0; Mode < Gop->Mode->MaxMode; Mode++) {
    UINTN InfoSize = 0;
    zorn::PoolPtr<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> Info;
    if (EFI_ERROR(Gop->QueryMode(Gop, Mode, &InfoSize, Info.out())) || !Info) continue;
    if (Info->HorizontalResolution != Horizontal || Info->VerticalResolution != Vertical) continue;
    // The resolution is already right, so the graphics mode is left alone and the consoles are not
    // reconnected.
    if (Gop->Mode->Info != nullptr && Gop->Mode->Info->HorizontalResolution == Horizontal &&
        Gop->Mode->Info->VerticalResolution == Vertical) {
      return SettleTextMode(Text, Columns, Rows);
    }
    // A mode that cannot be set is not the end: a later mode number may have the same size.
    if (EFI_ERROR(Gop->SetMode(Gop, Mode))) continue;
    // The resolution is stored after the mode is really set and before the reconnect, so that
    // drivers starting again can read the new values.
    EFI_STATUS Status = PcdTokenSet32(PCD_TOKEN_CONSOLE_HORIZONTAL, Horizontal);
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) return Status;
    Status = PcdTokenSet32(PCD_TOKEN_CONSOLE_VERTICAL, Vertical);
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) return Status;
    ReconnectTextConsoles();
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}
}
