/*
 * Publishes a graphics output protocol on the console handle and a driver binding on a separate
 * handle, and ties the console's text mode to the graphics mode. Install fills in both protocols,
 * whose functions find their object through an owner pointer kept beside each one. SetMode changes
 * the reported resolution at once but only marks the text mode as pending; the next Start, reached
 * by disconnecting and connecting the console, applies it. The mode number indexes both
 * kConsoleModes and TextModes_, so the two must keep the same order.
 */
#include "ConsoleGraphics.h"

#include <HostPlatform/DriverBindingThunks.h>

#include <cstring>

namespace host_graphics {

namespace {

// The cast holds only while Gop is the first member of GopWithOwner, so that both share one
// address.
ConsoleGraphics *OwnerOf(EFI_GRAPHICS_OUTPUT_PROTOCOL *This) {
  return reinterpret_cast<ConsoleGraphics::GopWithOwner *>(This)->Owner;
}

EFI_STATUS EFIAPI GopQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 Mode, UINTN *Size,
                               EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return OwnerOf(This)->QueryMode(Mode, Size, Info);
}

EFI_STATUS EFIAPI GopSetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 Mode) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return OwnerOf(This)->SetMode(Mode);
}

EFI_STATUS EFIAPI GopBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL *, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *,
                         EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN) {
  // The text grid is the screen: nothing of a frame buffer is kept.
  return EFI_SUCCESS;
}

}  // namespace

ConsoleGraphics::ConsoleGraphics(host::Platform &P) : P_(P) {}

// After a failed Install there is nothing to undo, because Installed_ is still false. Otherwise
// the console is disconnected first, so that Stop closes its open on the graphics protocol before
// that protocol is removed. The platform must outlive this object.
ConsoleGraphics::~ConsoleGraphics() {
  if (!Installed_) return;
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  if (Started_) Bs->DisconnectController(P_.ConsoleHandle(), BindingHandle_, nullptr);
  Bs->UninstallMultipleProtocolInterfaces(P_.ConsoleHandle(), &gEfiGraphicsOutputProtocolGuid, &Gop_.Gop,
                                          nullptr);
  Bs->UninstallMultipleProtocolInterfaces(BindingHandle_, &gEfiDriverBindingProtocolGuid, &Binding_.Binding,
                                          nullptr);
}

void ConsoleGraphics::Log(const std::string &Text) {
  HOST_MACHINE_MODEL *Model = P_.MachineModel();
  std::string Line = "[host] " + Text + "\n";
  Model->PortOutString(Model->Context, 0x402, 1, Line.size(), Line.data());
}

// Does no range check: SetMode tests the number first, and Install passes an index below 3.
void ConsoleGraphics::SelectMode(UINT32 Mode) {
  Mode_.Mode = Mode;
  Info_.HorizontalResolution = kConsoleModes[Mode].Horizontal;
  Info_.VerticalResolution = kConsoleModes[Mode].Vertical;
  Info_.PixelsPerScanLine = Info_.HorizontalResolution;
  // Four bytes per pixel, so 640x480 gives 1,228,800. The cast makes the multiplication run in
  // UINTN.
  Mode_.FrameBufferSize = (UINTN)Info_.PixelsPerScanLine * Info_.VerticalResolution * 4;
}

EFI_STATUS ConsoleGraphics::Install() {
  // Keeps the numbers the platform gives the text modes, since Start needs them for the text
  // output's SetMode.
  for (unsigned Index = 0; Index < 3; Index++)
    TextModes_[Index] = P_.AddTextMode(kConsoleModes[Index].Columns, kConsoleModes[Index].Rows);
  UINT32 Current = 0;
  for (UINT32 Index = 0; Index < 3; Index++) {
    if (kConsoleModes[Index].Columns == P_.Columns() && kConsoleModes[Index].Rows == P_.Rows())
      Current = Index;
  }
  Info_.Version = 0;
  Info_.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  Mode_.MaxMode = 3;
  Mode_.Info = &Info_;
  Mode_.SizeOfInfo = sizeof(Info_);
  Mode_.FrameBufferBase = 0;
  SelectMode(Current);
  Gop_.Gop.QueryMode = GopQueryMode;
  Gop_.Gop.SetMode = GopSetMode;
  Gop_.Gop.Blt = GopBlt;
  Gop_.Gop.Mode = &Mode_;
  Gop_.Owner = this;
  using Thunks = host::DriverBindingThunks<ConsoleGraphics>;
  Binding_.Binding.Supported = Thunks::Supported;
  Binding_.Binding.Start = Thunks::Start;
  Binding_.Binding.Stop = Thunks::Stop;
  Binding_.Binding.Version = 0x10;
  Binding_.Owner = this;
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  EFI_HANDLE Console = P_.ConsoleHandle();
  // Console already holds a handle, so the protocol is added to it. BindingHandle_ below starts as
  // null, which makes the boot services create a new handle.
  EFI_STATUS Status =
      Bs->InstallMultipleProtocolInterfaces(&Console, &gEfiGraphicsOutputProtocolGuid, &Gop_.Gop, nullptr);
  if (EFI_ERROR(Status)) return Status;
  Status = Bs->InstallMultipleProtocolInterfaces(&BindingHandle_, &gEfiDriverBindingProtocolGuid,
                                                 &Binding_.Binding, nullptr);
  if (EFI_ERROR(Status)) {
    // Takes the first protocol back, so a failed Install leaves nothing that points into this
    // object.
    Bs->UninstallMultipleProtocolInterfaces(Console, &gEfiGraphicsOutputProtocolGuid, &Gop_.Gop, nullptr);
    return Status;
  }
  // The binding's handle is known only once the install has created it.
  Binding_.Binding.ImageHandle = Binding_.Binding.DriverBindingHandle = BindingHandle_;
  Installed_ = true;
  return EFI_SUCCESS;
}

// Answers for any listed mode without switching to it. The caller owns the returned pool buffer
// and releases it with FreePool.
EFI_STATUS ConsoleGraphics::QueryMode(UINT32 Mode, UINTN *Size, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  if (Size == nullptr || Info == nullptr || Mode >= Mode_.MaxMode) return EFI_INVALID_PARAMETER;
  // Starting from the current information carries over the version and pixel format; only the
  // resolution fields differ by mode.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION ModeInfo = Info_;
  ModeInfo.HorizontalResolution = kConsoleModes[Mode].Horizontal;
  ModeInfo.VerticalResolution = kConsoleModes[Mode].Vertical;
  ModeInfo.PixelsPerScanLine = ModeInfo.HorizontalResolution;
  void *Copy = nullptr;
  if (EFI_ERROR(P_.BootServices()->AllocatePool(EfiBootServicesData, sizeof(ModeInfo), &Copy)))
    return EFI_OUT_OF_RESOURCES;
  memcpy(Copy, &ModeInfo, sizeof(ModeInfo));
  *Info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(Copy);
  *Size = sizeof(ModeInfo);
  return EFI_SUCCESS;
}

EFI_STATUS ConsoleGraphics::SetMode(UINT32 Mode) {
  if (Mode >= Mode_.MaxMode) return EFI_UNSUPPORTED;
  SelectMode(Mode);
  // Set even when the mode chosen is already the current one. The text output keeps its size until
  // Start sees this flag.
  RebuildPending_ = true;
  Log("graphics mode " + std::to_string(Info_.HorizontalResolution) + "x" +
      std::to_string(Info_.VerticalResolution));
  return EFI_SUCCESS;
}

// Refuses while started, so connecting the console again does not start it twice.
EFI_STATUS ConsoleGraphics::Supported(EFI_HANDLE Controller) {
  if (Controller != P_.ConsoleHandle() || Started_) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFI_STATUS ConsoleGraphics::Start(EFI_HANDLE Controller) {
  if (Controller != P_.ConsoleHandle() || Started_) return EFI_UNSUPPORTED;
  VOID *Interface = nullptr;
  // Opening by driver records this binding as a manager of the console handle, which is how a
  // later disconnect finds it and calls Stop.
  EFI_STATUS Status =
      P_.BootServices()->OpenProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, &Interface, BindingHandle_,
                                      Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  Started_ = true;
  // Without a pending mode change, a connect leaves the text mode as it was.
  if (RebuildPending_) {
    // The console comes back in the text mode of the resolution it now runs at.
    RebuildPending_ = false;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = P_.SystemTable()->ConOut;
    Out->SetMode(Out, TextModes_[Mode_.Mode]);
    Log("console rebuilt " + std::to_string(P_.Columns()) + "x" + std::to_string(P_.Rows()));
  }
  return EFI_SUCCESS;
}

// Undoes the open made in Start and clears Started_, so the next connect is accepted.
// RebuildPending_ is left alone, which carries a mode change across the disconnect.
EFI_STATUS ConsoleGraphics::Stop(EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  if (Controller != P_.ConsoleHandle() || !Started_) return EFI_UNSUPPORTED;
  P_.BootServices()->CloseProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, BindingHandle_, Controller);
  Started_ = false;
  Log("console stopped");
  return EFI_SUCCESS;
}

}  // namespace host_graphics
