// Serial ports of the host machine: each port is an EFI_SERIAL_IO_PROTOCOL on a handle
// of its own (ACPI PNP0501 and UART device-path nodes), whose bytes go to a host file or
// to the master side of a pseudo-terminal.
#pragma once

#include <Protocol/SerialIo.h>
#include <Uefi.h>

#include <memory>
#include <string>
#include <vector>

namespace host_board {

class SerialPort {
 public:
  // Target: a host file name (bytes are appended; nothing is ever read), or "pty" for a
  // new pseudo-terminal whose slave name SlaveName() gives.
  static std::unique_ptr<SerialPort> Open(const std::string &Target, std::string &Error);
  ~SerialPort();
  SerialPort(const SerialPort &) = delete;
  SerialPort &operator=(const SerialPort &) = delete;

  // Installs the port as COM(Index + 1) on a new handle; Uid is its ACPI UID.
  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs, UINT32 Index) { return Install(Bs, Index, Index); }
  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs, UINT32 Index, UINT32 Uid);
  void Uninstall();

  const std::string &SlaveName() const { return PtyName; }
  const SERIAL_IO_MODE &CurrentMode() const { return Mode; }
  EFI_HANDLE Handle() const { return DeviceHandle; }

 private:
  SerialPort() = default;
  struct Instance {
    EFI_SERIAL_IO_PROTOCOL Io;
    SerialPort *Owner;
  };
  static SerialPort *Of(EFI_SERIAL_IO_PROTOCOL *This);
  static EFI_STATUS EFIAPI Reset(EFI_SERIAL_IO_PROTOCOL *This);
  static EFI_STATUS EFIAPI SetAttributes(EFI_SERIAL_IO_PROTOCOL *This, UINT64 BaudRate,
                                         UINT32 ReceiveFifoDepth, UINT32 Timeout, EFI_PARITY_TYPE Parity,
                                         UINT8 DataBits, EFI_STOP_BITS_TYPE StopBits);
  static EFI_STATUS EFIAPI SetControl(EFI_SERIAL_IO_PROTOCOL *This, UINT32 Control);
  static EFI_STATUS EFIAPI GetControl(EFI_SERIAL_IO_PROTOCOL *This, UINT32 *Control);
  static EFI_STATUS EFIAPI Write(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI Read(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  std::vector<uint8_t> BuildDevicePath() const;
  void RestoreDefaults();

  Instance Self{};
  SERIAL_IO_MODE Mode{};
  UINT32 Control = 0;
  int Fd = -1;
  bool IsPty = false;
  std::string PtyName;
  std::vector<uint8_t> Loopback;
  UINT32 Uid = 0;
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_HANDLE DeviceHandle = nullptr;
  // The device path in use, and the ones it replaced (an image may still hold them).
  std::vector<std::unique_ptr<std::vector<uint8_t>>> Paths;
};

}  // namespace host_board
