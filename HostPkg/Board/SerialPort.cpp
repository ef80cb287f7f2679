// A serial port over a host file or a pseudo-terminal. The line settings are kept as a
// 16550-style UART would accept them; the host side ignores them (bytes pass unchanged).
#include "SerialPort.h"

#include <Protocol/DevicePath.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace host_board {

namespace {

constexpr UINT64 kDefaultBaudRate = 115200;
constexpr UINT64 kMaxBaudRate = 115200;  // the UART clock divided by the smallest divisor
constexpr UINT32 kDefaultFifoDepth = 1;
constexpr UINT32 kMaxFifoDepth = 16;
constexpr UINT32 kDefaultTimeout = 1000000;
constexpr UINT32 kMaxTimeout = 100000000;
// Reported to callers as ControlMask. It includes status bits that SetControl refuses; the
// settable subset follows.
constexpr UINT32 kSupportedControl = EFI_SERIAL_CLEAR_TO_SEND | EFI_SERIAL_DATA_SET_READY |
                                     EFI_SERIAL_CARRIER_DETECT | EFI_SERIAL_REQUEST_TO_SEND |
                                     EFI_SERIAL_DATA_TERMINAL_READY | EFI_SERIAL_INPUT_BUFFER_EMPTY |
                                     EFI_SERIAL_OUTPUT_BUFFER_EMPTY | EFI_SERIAL_SOFTWARE_LOOPBACK_ENABLE;
constexpr UINT32 kSettableControl =
    EFI_SERIAL_REQUEST_TO_SEND | EFI_SERIAL_DATA_TERMINAL_READY | EFI_SERIAL_SOFTWARE_LOOPBACK_ENABLE;

// Copies raw bytes, so nodes pack with no gaps and a later node may be unaligned.
void PutNode(std::vector<uint8_t> &Path, const void *Node, size_t Size) {
  const uint8_t *Bytes = static_cast<const uint8_t *>(Node);
  Path.insert(Path.end(), Bytes, Bytes + Size);
}

}  // namespace

// Returns null with Error set on failure. The half-built port is then destroyed, which closes any
// descriptor it had opened. Plain new is used because the constructor is private and
// std::make_unique could not reach it.
std::unique_ptr<SerialPort> SerialPort::Open(const std::string &Target, std::string &Error) {
  std::unique_ptr<SerialPort> Port(new SerialPort);
  if (Target == "pty") {
    // O_NONBLOCK lets Read return at once when nothing is waiting, and lets Write see EAGAIN
    // instead of hanging on a full buffer.
    Port->Fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (Port->Fd < 0 || grantpt(Port->Fd) != 0 || unlockpt(Port->Fd) != 0) {
      Error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
      return nullptr;
    }
    const char *Name = ptsname(Port->Fd);
    Port->PtyName = Name != nullptr ? Name : "";
    Port->IsPty = true;
  } else {
    // The descriptor is write-only, and IsPty stays false, which is what keeps Read from touching
    // it.
    Port->Fd = open(Target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (Port->Fd < 0) {
      Error = "cannot open serial target " + Target + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  // Must happen before Install, because the device path is built from Mode.
  Port->RestoreDefaults();
  return Port;
}

SerialPort::~SerialPort() {
  // The protocols go before the descriptor closes, so no caller can find a port whose Fd is gone.
  Uninstall();
  if (Fd >= 0) close(Fd);
}

// Shared by Open and Reset. Besides the line settings it turns off the request-to-send,
// terminal-ready and loopback bits and drops any bytes still queued in Loopback.
void SerialPort::RestoreDefaults() {
  Mode.ControlMask = kSupportedControl;
  Mode.Timeout = kDefaultTimeout;
  Mode.BaudRate = kDefaultBaudRate;
  Mode.ReceiveFifoDepth = kDefaultFifoDepth;
  Mode.DataBits = 8;
  Mode.Parity = NoParity;
  Mode.StopBits = OneStopBit;
  Control = EFI_SERIAL_CLEAR_TO_SEND | EFI_SERIAL_DATA_SET_READY | EFI_SERIAL_CARRIER_DETECT;
  Loopback.clear();
}

// Lays out the ACPI node (12 bytes), the UART node (19 bytes) and the end node from the current
// Uid and Mode. Both must be set before the call.
std::vector<uint8_t> SerialPort::BuildDevicePath() const {
  std::vector<uint8_t> Path;
  ACPI_HID_DEVICE_PATH Acpi{};
  // Length is stored low byte first; the high byte can be 0 because the node is far shorter than
  // 256 bytes.
  Acpi.Header = {ACPI_DEVICE_PATH, ACPI_DP, {sizeof(Acpi), 0}};
  Acpi.HID = 0x050141D0;  // EISA "PNP0501": a 16550-compatible UART
  Acpi.UID = Uid;
  PutNode(Path, &Acpi, sizeof(Acpi));
  UART_DEVICE_PATH Uart{};
  Uart.Header = {MESSAGING_DEVICE_PATH, MSG_UART_DP, {sizeof(Uart), 0}};
  Uart.BaudRate = Mode.BaudRate;
  Uart.DataBits = (UINT8)Mode.DataBits;
  Uart.Parity = (UINT8)Mode.Parity;
  Uart.StopBits = (UINT8)Mode.StopBits;
  PutNode(Path, &Uart, sizeof(Uart));
  EFI_DEVICE_PATH_PROTOCOL End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  PutNode(Path, &End, sizeof(End));
  return Path;
}

EFI_STATUS SerialPort::Install(EFI_BOOT_SERVICES *Services, UINT32 Index, UINT32 PortUid) {
  (void)Index;
  Bs = Services;
  Uid = PortUid;
  // Of() reaches the port through this pointer, so it is set before the protocol becomes visible.
  Self.Owner = this;
  Self.Io = {
      EFI_SERIAL_IO_PROTOCOL_REVISION, Reset, SetAttributes, SetControl, GetControl, Write, Read, &Mode};
  // The handle database keeps the pointer, not a copy, so the bytes must outlive the installation.
  // Paths owns them, and its last element is the path that is installed.
  Paths.push_back(std::make_unique<std::vector<uint8_t>>(BuildDevicePath()));
  return Bs->InstallMultipleProtocolInterfaces(&DeviceHandle, &gEfiDevicePathProtocolGuid,
                                               Paths.back()->data(), &gEfiSerialIoProtocolGuid, &Self.Io,
                                               nullptr);
}

void SerialPort::Uninstall() {
  // Makes a second call, or one on a port that was never installed, do nothing; the destructor
  // relies on this.
  if (DeviceHandle == nullptr || Bs == nullptr) return;
  // The interface pointers must be the very ones installed, hence Paths.back() and not a freshly
  // built path.
  Bs->UninstallMultipleProtocolInterfaces(DeviceHandle, &gEfiDevicePathProtocolGuid, Paths.back()->data(),
                                          &gEfiSerialIoProtocolGuid, &Self.Io, nullptr);
  DeviceHandle = nullptr;
}

// The cast works only while Io is the first member of Instance. Null passes through, and the
// protocol functions turn it into EFI_INVALID_PARAMETER.
SerialPort *SerialPort::Of(EFI_SERIAL_IO_PROTOCOL *This) {
  return This == nullptr ? nullptr : reinterpret_cast<Instance *>(This)->Owner;
}

EFI_STATUS EFIAPI SerialPort::Reset(EFI_SERIAL_IO_PROTOCOL *This) {
  SerialPort *Port = Of(This);
  if (Port == nullptr) return EFI_INVALID_PARAMETER;
  Port->RestoreDefaults();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SerialPort::SetAttributes(EFI_SERIAL_IO_PROTOCOL *This, UINT64 BaudRate,
                                            UINT32 ReceiveFifoDepth, UINT32 Timeout, EFI_PARITY_TYPE Parity,
                                            UINT8 DataBits, EFI_STOP_BITS_TYPE StopBits) {
  SerialPort *Port = Of(This);
  if (Port == nullptr) return EFI_INVALID_PARAMETER;
  // Zero (or the default value) stands for the port's default setting.
  if (BaudRate == 0) BaudRate = kDefaultBaudRate;
  if (ReceiveFifoDepth == 0) ReceiveFifoDepth = kDefaultFifoDepth;
  if (Timeout == 0) Timeout = kDefaultTimeout;
  if (Parity == DefaultParity) Parity = NoParity;
  if (DataBits == 0) DataBits = 8;
  if (StopBits == DefaultStopBits) StopBits = OneStopBit;
  // Checked after the zero values were replaced, and before anything is stored, so a refused call
  // changes nothing.
  if (BaudRate > kMaxBaudRate || ReceiveFifoDepth > kMaxFifoDepth || Timeout > kMaxTimeout) {
    return EFI_INVALID_PARAMETER;
  }
  // The unsigned casts also catch negative enum values, which would otherwise pass an upper-bound
  // test.
  if ((UINT32)Parity > SpaceParity || DataBits < 5 || DataBits > 8 || (UINT32)StopBits > TwoStopBits) {
    return EFI_INVALID_PARAMETER;
  }
  // Kept both to detect whether anything changed and to roll back. Mode has to be updated first
  // because BuildDevicePath reads it.
  SERIAL_IO_MODE Before = Port->Mode;
  Port->Mode.BaudRate = BaudRate;
  Port->Mode.ReceiveFifoDepth = ReceiveFifoDepth;
  Port->Mode.Timeout = Timeout;
  Port->Mode.Parity = Parity;
  Port->Mode.DataBits = DataBits;
  Port->Mode.StopBits = StopBits;
  // An uninstalled port has no published path to replace, and an unchanged mode needs no new one;
  // this spares the handle a needless reinstall.
  if (Port->DeviceHandle == nullptr || std::memcmp(&Before, &Port->Mode, sizeof(Before)) == 0)
    return EFI_SUCCESS;
  // The UART node of the device path follows the settings.
  auto NewPath = std::make_unique<std::vector<uint8_t>>(Port->BuildDevicePath());
  EFI_STATUS Status = Port->Bs->ReinstallProtocolInterface(Port->DeviceHandle, &gEfiDevicePathProtocolGuid,
                                                           Port->Paths.back()->data(), NewPath->data());
  if (EFI_ERROR(Status)) {
    // The old path is still the current one, so Mode goes back to match it; NewPath is freed on
    // return.
    Port->Mode = Before;
    return EFI_DEVICE_ERROR;
  }
  // Added only after success, so Paths.back() stays equal to the installed pointer that the next
  // change or Uninstall must name.
  Port->Paths.push_back(std::move(NewPath));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SerialPort::SetControl(EFI_SERIAL_IO_PROTOCOL *This, UINT32 Control) {
  SerialPort *Port = Of(This);
  if (Port == nullptr) return EFI_INVALID_PARAMETER;
  // One bit outside the settable set refuses the whole request, leaving Control as it was.
  if ((Control & ~kSettableControl) != 0) return EFI_UNSUPPORTED;
  // Replaces all settable bits at once: passing 0 clears loopback too, while the clear-to-send,
  // data-set-ready and carrier bits survive.
  Port->Control = (Port->Control & ~kSettableControl) | Control;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SerialPort::GetControl(EFI_SERIAL_IO_PROTOCOL *This, UINT32 *Control) {
  SerialPort *Port = Of(This);
  if (Port == nullptr || Control == nullptr) return EFI_INVALID_PARAMETER;
  *Control = Port->Control | EFI_SERIAL_OUTPUT_BUFFER_EMPTY;
  // Worked out from the queue at each call rather than stored in Control.
  if (Port->Loopback.empty()) *Control |= EFI_SERIAL_INPUT_BUFFER_EMPTY;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SerialPort::Write(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  SerialPort *Port = Of(This);
  if (Port == nullptr || BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  const uint8_t *Bytes = static_cast<const uint8_t *>(Buffer);
  // Looped-back bytes wait in memory for Read and never reach Fd.
  if ((Port->Control & EFI_SERIAL_SOFTWARE_LOOPBACK_ENABLE) != 0) {
    Port->Loopback.insert(Port->Loopback.end(), Bytes, Bytes + *BufferSize);
    return EFI_SUCCESS;
  }
  size_t Done = 0;
  while (Done < *BufferSize) {
    // write may take only part of the data, so the loop resumes at Done; an interrupted call is
    // simply repeated.
    ssize_t Count = write(Port->Fd, Bytes + Done, *BufferSize - Done);
    if (Count < 0 && errno == EINTR) continue;
    // A pseudo-terminal nobody reads drops what does not fit, as a line without a peer.
    if (Count < 0 && errno == EAGAIN && Port->IsPty) break;
    if (Count <= 0) {
      *BufferSize = Done;
      return EFI_DEVICE_ERROR;
    }
    Done += (size_t)Count;
  }
  // Reached also after dropped pseudo-terminal bytes. *BufferSize then still holds the full
  // request, so the caller sees a complete write.
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SerialPort::Read(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  SerialPort *Port = Of(This);
  if (Port == nullptr || BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t *Bytes = static_cast<uint8_t *>(Buffer);
  size_t Wanted = *BufferSize, Done = 0;
  // Queued loopback bytes come first, even if loopback has been switched off since they were
  // written.
  while (Done < Wanted && !Port->Loopback.empty()) {
    Bytes[Done++] = Port->Loopback.front();
    Port->Loopback.erase(Port->Loopback.begin());
  }
  if (Done < Wanted && Port->IsPty) {
    // A zero or negative count means no data and is not reported as a device error.
    ssize_t Count = read(Port->Fd, Bytes + Done, Wanted - Done);
    if (Count > 0) Done += (size_t)Count;
  }
  *BufferSize = Done;
  // A partial read is also a timeout: 2 bytes available for a request of 4 gives a size of 2 and
  // EFI_TIMEOUT.
  return Done < Wanted ? EFI_TIMEOUT : EFI_SUCCESS;
}

}  // namespace host_board
