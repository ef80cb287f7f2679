// Load options: the EFI_LOAD_OPTION records kept in "Boot####", "Driver####",
// "SysPrep####" and "PlatformRecovery####" under the global-variable GUID, their
// validity rules, their names, and the in-memory record that the boot-option editor and
// the boot manager build from a variable and write back.
#pragma once

#include <Protocol/DevicePath.h>
#include <Uefi.h>

#define LOAD_OPTION_ACTIVE 0x00000001u
// OptionNumber of a record that has no variable yet.
#define LOAD_OPTION_NUMBER_UNASSIGNED 0x10000u
// Non-volatile, boot-service and runtime access: the attributes of every load option.
#define LOAD_OPTION_VARIABLE_ATTRIBUTES 0x7u
// Boot-service and runtime access, volatile: the attributes of platform-recovery options.
#define LOAD_OPTION_RECOVERY_ATTRIBUTES 0x6u

enum LoadOptionType : UINT32 {
  LoadOptionTypeDriver = 0,
  LoadOptionTypeSysPrep = 1,
  LoadOptionTypeBoot = 2,
  LoadOptionTypePlatformRecovery = 3,
  LoadOptionTypeMax = 4
};

// The in-memory form of a load option. Description, FilePath and OptionalData are pool
// memory owned by the record (OptionalData is null exactly when OptionalDataSize is 0).
struct LoadOptionRecord {
  UINTN OptionNumber;
  UINT32 OptionType;
  UINT32 Attributes;
  CHAR16 *Description;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  UINT8 *OptionalData;
  UINT32 OptionalDataSize;
  EFI_GUID VendorGuid;
  // Filled only by booting the option.
  EFI_STATUS BootStatus;
  CHAR16 *ExitData;
  UINTN ExitDataSize;
};

// A stored option seen in place: pointers into the variable's bytes.
struct LoadOptionView {
  UINT32 Attributes;
  UINT16 FilePathListLength;
  CONST CHAR16 *Description;  // at byte 6, terminated inside the variable
  UINTN DescriptionSize;      // bytes, terminator included
  CONST EFI_DEVICE_PATH_PROTOCOL *FilePath;
  CONST UINT8 *OptionalData;  // null when no byte follows the path
  UINTN OptionalDataSize;
};

extern "C" {
// TRUE when Data (Size bytes) is a valid stored option: longer than 6 bytes, the
// description ends inside it, FilePathListLength is not 0, the fixed part fits, and the
// path's nodes each have a length of at least a node header and, up to and including
// the end node, fit in FilePathListLength. Fills View when it is not null.
BOOLEAN EFIAPI LoadOptionParse(CONST VOID *Data, UINTN Size, LoadOptionView *View);

// "Driver", "SysPrep", "Boot" or "PlatformRecovery"; null for another type.
CONST CHAR16 *EFIAPI LoadOptionPrefix(UINT32 OptionType);
// Writes the variable name (prefix and four upper-case hexadecimal digits) into Name,
// which holds NameSize bytes. EFI_INVALID_PARAMETER for an unknown type or a number
// above 0xFFFF, EFI_BUFFER_TOO_SMALL when the name does not fit.
EFI_STATUS EFIAPI LoadOptionVariableName(UINT32 OptionType, UINTN OptionNumber, CHAR16 *Name, UINTN NameSize);
// Reads the kind and number from a name such as "Boot000A" (the prefix compared as
// written, then exactly four hexadecimal digits in either case).
BOOLEAN EFIAPI LoadOptionNameParse(CONST CHAR16 *Name, UINT32 *OptionType, UINTN *OptionNumber);

// Builds Record from the variable Name under the global-variable GUID. EFI_INVALID_PARAMETER
// when the name is no load-option name, EFI_NOT_FOUND when the variable is missing,
// EFI_VOLUME_CORRUPTED when it is no valid option, EFI_OUT_OF_RESOURCES.
EFI_STATUS EFIAPI LoadOptionRecordFromVariable(CONST CHAR16 *Name, LoadOptionRecord *Record);
// The stored form of Record as a new pool buffer. A record without a description is
// stored with an empty one; one without a path is EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI LoadOptionRecordSerialize(CONST LoadOptionRecord *Record, VOID **Data, UINTN *Size);
// Writes Record to its variable (attributes 7; 6 for a platform-recovery option).
EFI_STATUS EFIAPI LoadOptionRecordWrite(CONST LoadOptionRecord *Record);
// Frees what the record owns and clears it.
VOID EFIAPI LoadOptionRecordFree(LoadOptionRecord *Record);
}
