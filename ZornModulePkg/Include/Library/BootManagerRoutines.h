// Small routines of the front page application and the boot-manager library: the framed
// pop-up, number text, console printing, status-code reports of load and variable
// failures, and device-path helpers over the firmware's utilities interface.
#pragma once

#include <Protocol/DevicePath.h>
#include <Protocol/SimpleTextIn.h>
#include <Protocol/StatusCode.h>
#include <Uefi.h>

// Flags of WideNumberToText.
#define NUMBER_TEXT_LEFT_JUSTIFY 0x01u
#define NUMBER_TEXT_PREFIX_ZERO 0x20u
#define NUMBER_TEXT_RADIX_HEX 0x80u

// Marks inside a string that switch the display width of the characters that follow.
#define DISPLAY_WIDTH_NARROW_MARK 0xFFF0u
#define DISPLAY_WIDTH_WIDE_MARK 0xFFF1u

// ConsolePrint formats at most this many characters.
#define CONSOLE_PRINT_MAX_CHARACTERS 320u

// Status codes of the boot manager (values).
#define BM_CODE_CONNECT_ALL 0x03050007u
#define BM_CODE_FRONT_PAGE 0x03050006u
#define BM_CODE_READY_TO_BOOT 0x03051001u
#define BM_CODE_BOOT_FAILED_TO_LOAD 0x03051002u
#define BM_CODE_BOOT_IMAGE_FAILED 0x03051003u
#define BM_CODE_LOAD_IMAGE 0x03058000u
#define BM_CODE_START_IMAGE 0x03058001u
#define BM_CODE_SET_VARIABLE_FAILED 0x03058002u

#define SET_VARIABLE_STATUS_DATA_GUID                \
  {                                                  \
    0xF6EE6DBB, 0xD67F, 0x4EA0, {                    \
      0x8B, 0x96, 0x6A, 0x71, 0xB1, 0x9D, 0x84, 0xAD \
    }                                                \
  }

// The extended data of a failed variable write; the name (NameSize bytes) and the data
// (DataSize bytes) follow the record.
struct SetVariableStatusData {
  EFI_GUID Guid;
  UINTN NameSize;
  UINTN DataSize;
  EFI_STATUS SetStatus;
  UINT32 Attributes;
  UINT8 Reserved[4];
};
static_assert(sizeof(SetVariableStatusData) == 48);
static_assert(__builtin_offsetof(SetVariableStatusData, NameSize) == 16);
static_assert(__builtin_offsetof(SetVariableStatusData, DataSize) == 24);
static_assert(__builtin_offsetof(SetVariableStatusData, SetStatus) == 32);
static_assert(__builtin_offsetof(SetVariableStatusData, Attributes) == 40);

extern "C" {
// A framed box of the text lines (CONST CHAR16 *, ended by a null pointer) in the centre
// of the screen; waits for a key and returns it in Key. Lines wider than the screen are
// cut with "..."; only as many lines as fit are shown. EFI_INVALID_PARAMETER (after the
// assertion report) without a line or with lines of width 0.
EFI_STATUS EFIAPI PopupMessageBox(UINTN Attribute, EFI_INPUT_KEY *Key, ...);
// Display columns of String: 1 a character, 2 after the wide mark until the narrow
// mark; the marks take no room.
UINTN EFIAPI StringDisplayWidth(CONST CHAR16 *String);

// Value as decimal (signed) or, with NUMBER_TEXT_RADIX_HEX, upper-case hexadecimal
// text; NUMBER_TEXT_PREFIX_ZERO pads with "0" to Width characters (Width 0 means 37 and
// cancels the padding). EFI_INVALID_PARAMETER for a missing or odd Buffer or a
// BufferSize above 2000001 bytes, EFI_BUFFER_TOO_SMALL when the text and its
// terminator do not fit.
EFI_STATUS EFIAPI WideNumberToText(CHAR16 *Buffer, UINTN BufferSize, UINTN Flags, INT64 Value, UINTN Width);

// Formats (at most CONSOLE_PRINT_MAX_CHARACTERS characters) and writes the text to the
// console output. The characters written, 0 when the output failed.
UINTN EFIAPI ConsolePrint(CONST CHAR16 *Format, ...);

// Error code 0x03050000 | ErrorCode (type error, minor) with the failing status as data.
VOID EFIAPI BmReportLoadFailure(EFI_STATUS_CODE_VALUE ErrorCode, EFI_STATUS FailingStatus);
// SetVariable; a failure is reported as BM_CODE_SET_VARIABLE_FAILED with a
// SetVariableStatusData. Returns the status of SetVariable.
EFI_STATUS EFIAPI BmSetVariableReport(CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                                      CONST VOID *Data);

// The HOB list from the configuration table (looked up once); null when absent, after
// the assertion report.
VOID *EFIAPI HobListFromConfigTable(VOID);
// New pool text of the path (no display-only form, no shortcuts), null without the
// to-text interface.
CHAR16 *EFIAPI BmDevicePathText(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// The utilities interface's AppendDeviceNode, AppendDevicePathInstance and
// GetNextDevicePathInstance.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilAppendDeviceNode(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                      CONST EFI_DEVICE_PATH_PROTOCOL *Node);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilAppendDevicePathInstance(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                              CONST EFI_DEVICE_PATH_PROTOCOL *Instance);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilNextDevicePathInstance(EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                            UINTN *InstanceSize);
// TRUE when an instance of MultiPath is byte-equal to Single over the instance's size.
BOOLEAN EFIAPI BmMultiPathContains(CONST EFI_DEVICE_PATH_PROTOCOL *MultiPath,
                                   CONST EFI_DEVICE_PATH_PROTOCOL *Single);
// New multi-instance path of the instances of MultiPath that differ from Instance; null
// when none is left.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI BmRemoveMatchingInstances(CONST EFI_DEVICE_PATH_PROTOCOL *MultiPath,
                                                           CONST EFI_DEVICE_PATH_PROTOCOL *Instance);
// Writes a node's length (unaligned); a length outside 4 to 0xFFFF is an internal error.
VOID EFIAPI NodeLengthSet(EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Length);
UINTN EFIAPI AsciiStrSize(CONST CHAR8 *String);
// TRUE when the 40 bytes at Buffer are all zero.
BOOLEAN EFIAPI BufferIsZero(CONST VOID *Buffer);
VOID EFIAPI PagesFree(EFI_PHYSICAL_ADDRESS Address, UINTN Pages);
// Does nothing: the notify function of events that are only signalled.
VOID EFIAPI BmEmptyNotify(EFI_EVENT Event, VOID *Context);
}
