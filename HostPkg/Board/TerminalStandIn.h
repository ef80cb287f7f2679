// A stand-in for a serial terminal driver: a console path "port / terminal-type node"
// connects to a child of the port carrying that path and a text output that writes the
// text to the port (ASCII, one 80x25 mode). Without it such a console instance would
// never connect, and the boot manager would drop it from the console variables.
#pragma once

#include <Protocol/DriverBinding.h>
#include <Protocol/SimpleTextOut.h>
#include <Uefi.h>

#include <memory>
#include <vector>

namespace host_board {

class TerminalStandIn {
 public:
  // Installs the driver binding on a new handle.
  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs);
  void Uninstall();
  ~TerminalStandIn() { Uninstall(); }

  // TRUE when Node is a messaging vendor node (20 bytes) of one of the nine terminal types.
  static bool IsTerminalTypeNode(const EFI_DEVICE_PATH_PROTOCOL *Node);

 private:
  struct Child {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Out;
    TerminalStandIn *Owner;
    EFI_HANDLE Handle = nullptr;
    EFI_HANDLE Port = nullptr;
    SIMPLE_TEXT_OUTPUT_MODE Mode{};
    std::vector<uint8_t> Path;
  };
  struct Binding {
    EFI_DRIVER_BINDING_PROTOCOL Protocol;
    TerminalStandIn *Owner;
  };
  static TerminalStandIn *Of(EFI_DRIVER_BINDING_PROTOCOL *This);
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *Remaining);
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *Remaining);
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count,
                                EFI_HANDLE *Children);
  static EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Extended);
  static EFI_STATUS EFIAPI OutString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
  static EFI_STATUS EFIAPI OutTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
  static EFI_STATUS EFIAPI OutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode, UINTN *Columns,
                                        UINTN *Rows);
  static EFI_STATUS EFIAPI OutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode);
  static EFI_STATUS EFIAPI OutSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
  static EFI_STATUS EFIAPI OutClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
  static EFI_STATUS EFIAPI OutSetCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row);
  static EFI_STATUS EFIAPI OutEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);
  Child *ChildOf(EFI_HANDLE Port);

  EFI_BOOT_SERVICES *Bs_ = nullptr;
  EFI_HANDLE BindingHandle_ = nullptr;
  Binding Binding_{};
  std::vector<std::unique_ptr<Child>> Children_;
};

}  // namespace host_board
