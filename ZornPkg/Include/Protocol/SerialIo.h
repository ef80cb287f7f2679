// Serial I/O protocol: a byte stream with its line settings (baud rate, parity, data and
// stop bits) and modem control bits.
#pragma once

#include <Uefi/UefiBaseType.h>

// Declares a serial port as a table of functions plus a pointer to its current settings. A caller
// sets the line with SetAttributes and SetControl, moves bytes with Read and Write, and looks in
// Mode for the settings in force.
#define EFI_SERIAL_IO_PROTOCOL_GUID                  \
  {                                                  \
    0xBB25CF6F, 0xF1D4, 0x11D2, {                    \
      0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0xFD \
    }                                                \
  }

#define EFI_SERIAL_IO_PROTOCOL_REVISION 0x00010000

enum EFI_PARITY_TYPE : UINT32 {
  DefaultParity = 0,
  NoParity = 1,
  EvenParity = 2,
  OddParity = 3,
  MarkParity = 4,
  SpaceParity = 5
};

enum EFI_STOP_BITS_TYPE : UINT32 {
  DefaultStopBits = 0,
  OneStopBit = 1,
  // The values are codes and not counts of bits: 2 means one and a half stop bits, and two stop
  // bits are 3.
  OneFiveStopBits = 2,
  TwoStopBits = 3
};

// Control bits (GetControl and SetControl).
#define EFI_SERIAL_CLEAR_TO_SEND 0x00000010
#define EFI_SERIAL_DATA_SET_READY 0x00000020
#define EFI_SERIAL_RING_INDICATE 0x00000040
#define EFI_SERIAL_CARRIER_DETECT 0x00000080
// This bit and DTR are outputs that SetControl may drive, as are the loopback and flow control
// bits. The modem inputs and the two buffer-empty bits can just be read.
#define EFI_SERIAL_REQUEST_TO_SEND 0x00000002
#define EFI_SERIAL_DATA_TERMINAL_READY 0x00000001
#define EFI_SERIAL_INPUT_BUFFER_EMPTY 0x00000100
#define EFI_SERIAL_OUTPUT_BUFFER_EMPTY 0x00000200
#define EFI_SERIAL_HARDWARE_LOOPBACK_ENABLE 0x00001000
#define EFI_SERIAL_SOFTWARE_LOOPBACK_ENABLE 0x00002000
#define EFI_SERIAL_HARDWARE_FLOW_CONTROL_ENABLE 0x00004000

struct SERIAL_IO_MODE {
  UINT32 ControlMask;
  // Together with ControlMask this fills the first 8 bytes, so BaudRate is aligned without
  // padding.
  UINT32 Timeout;  // microseconds per character
  UINT64 BaudRate;
  UINT32 ReceiveFifoDepth;
  UINT32 DataBits;
  UINT32 Parity;    // EFI_PARITY_TYPE
  UINT32 StopBits;  // EFI_STOP_BITS_TYPE
};
static_assert(sizeof(SERIAL_IO_MODE) == 32);
static_assert(OFFSET_OF(SERIAL_IO_MODE, BaudRate) == 8);

struct EFI_SERIAL_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SERIAL_RESET)(EFI_SERIAL_IO_PROTOCOL *This);
// Zero for BaudRate, ReceiveFifoDepth, Timeout or DataBits asks for the device's default, as the
// Default values do for parity and stop bits. DataBits is 8 bits wide here but 32 in
// SERIAL_IO_MODE.
typedef EFI_STATUS(EFIAPI *EFI_SERIAL_SET_ATTRIBUTES)(EFI_SERIAL_IO_PROTOCOL *This, UINT64 BaudRate,
                                                      UINT32 ReceiveFifoDepth, UINT32 Timeout,
                                                      EFI_PARITY_TYPE Parity, UINT8 DataBits,
                                                      EFI_STOP_BITS_TYPE StopBits);
typedef EFI_STATUS(EFIAPI *EFI_SERIAL_SET_CONTROL_BITS)(EFI_SERIAL_IO_PROTOCOL *This, UINT32 Control);
typedef EFI_STATUS(EFIAPI *EFI_SERIAL_GET_CONTROL_BITS)(EFI_SERIAL_IO_PROTOCOL *This, UINT32 *Control);
// BufferSize holds the bytes to send on entry and the bytes really sent on return, so check it
// after a timeout.
typedef EFI_STATUS(EFIAPI *EFI_SERIAL_WRITE)(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
// A timeout can return fewer bytes than asked for, with BufferSize telling how many arrived.
typedef EFI_STATUS(EFIAPI *EFI_SERIAL_READ)(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);

struct EFI_SERIAL_IO_PROTOCOL {
  UINT32 Revision;
  EFI_SERIAL_RESET Reset;
  EFI_SERIAL_SET_ATTRIBUTES SetAttributes;
  EFI_SERIAL_SET_CONTROL_BITS SetControl;
  EFI_SERIAL_GET_CONTROL_BITS GetControl;
  EFI_SERIAL_WRITE Write;
  EFI_SERIAL_READ Read;
  SERIAL_IO_MODE *Mode;
};

inline EFI_GUID gEfiSerialIoProtocolGuid = EFI_SERIAL_IO_PROTOCOL_GUID;
