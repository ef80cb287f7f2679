// Graphics output on the console handle: three resolutions, each tied to the text mode a
// console rebuilt on it offers (640x480 80x25, 800x600 100x31, 1024x768 128x40). A
// graphics mode change takes effect on the text output once the console is disconnected
// and connected again, as consoles over a frame buffer rebuild themselves; a driver
// binding of this stand-in manages the console handle for that.
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/GraphicsOutput.h>

#include <string>

namespace host_graphics {

struct TiedMode {
  UINT32 Horizontal, Vertical;
  unsigned Columns, Rows;
};
inline constexpr TiedMode kConsoleModes[] = {{640, 480, 80, 25}, {800, 600, 100, 31}, {1024, 768, 128, 40}};

class ConsoleGraphics {
 public:
  explicit ConsoleGraphics(host::Platform &P);
  ~ConsoleGraphics();
  // Installs the graphics output on the console handle (the current mode: the one tied to
  // the console's text mode, else 640x480) and the driver binding on a handle of its own.
  EFI_STATUS Install();

  EFI_STATUS QueryMode(UINT32 Mode, UINTN *Size, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
  EFI_STATUS SetMode(UINT32 Mode);
  EFI_STATUS Supported(EFI_HANDLE Controller);
  EFI_STATUS Start(EFI_HANDLE Controller);
  EFI_STATUS Stop(EFI_HANDLE Controller, UINTN Count, EFI_HANDLE *Children);

  struct GopWithOwner {
    EFI_GRAPHICS_OUTPUT_PROTOCOL Gop;
    ConsoleGraphics *Owner;
  };
  struct BindingWithOwner {
    EFI_DRIVER_BINDING_PROTOCOL Binding;
    ConsoleGraphics *Owner;
  };

 private:
  void Log(const std::string &Text);
  void SelectMode(UINT32 Mode);
  host::Platform &P_;
  GopWithOwner Gop_{};
  BindingWithOwner Binding_{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode_{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info_{};
  unsigned TextModes_[3] = {};
  EFI_HANDLE BindingHandle_ = nullptr;
  bool Installed_ = false;
  bool Started_ = false;
  bool RebuildPending_ = false;
};

}  // namespace host_graphics
