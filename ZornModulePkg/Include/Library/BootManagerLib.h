// The boot-manager library: load options kept in variables ("Boot####", "Driver####",
// "SysPrep####", "PlatformRecovery####" and the order variables) and connecting the
// drivers of devices and consoles.
#pragma once

#include <Library/LoadOptionLib.h>
#include <Protocol/DevicePath.h>
#include <Uefi.h>

// "ConIn", "ConOut", "ErrOut".
enum BmConsoleKind : UINT32 { BmConsoleIn = 0, BmConsoleOut = 1, BmConsoleErr = 2, BmConsoleKindMax = 3 };

extern "C" {
// --- Load options -----------------------------------------------------------------

// Fills Record with copies of the description, path and optional data (pool owned by the
// record). EFI_INVALID_PARAMETER for a missing record, description or path, optional
// data given without a size or a size without data, or a type above 3;
// EFI_OUT_OF_RESOURCES, with Record cleared and nothing held, when a copy fails.
EFI_STATUS EFIAPI BmLoadOptionInit(LoadOptionRecord *Record, UINTN Number, UINT32 Type, UINT32 Attributes,
                                   CONST CHAR16 *Description, CONST EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                   CONST VOID *OptionalData, UINT32 OptionalDataSize);
// Frees what the record holds (exit data included); EFI_NOT_FOUND without a record.
EFI_STATUS EFIAPI BmLoadOptionRelease(LoadOptionRecord *Record);
// Releases Count records and frees the array; EFI_NOT_FOUND without an array.
EFI_STATUS EFIAPI BmLoadOptionArrayRelease(LoadOptionRecord *Array, UINTN Count);
// Index of the first record equal to Key in kind, attributes, description (case
// sensitive), path and optional data (the number is not compared); -1 when none.
INTN EFIAPI BmLoadOptionIndexOf(CONST LoadOptionRecord *Key, CONST LoadOptionRecord *Array, UINTN Count);
// TRUE with the kind and number for a load-option name: a prefix as written and four
// digits 0-9 or A-F (upper case only).
BOOLEAN EFIAPI BmParseLoadOptionName(CONST CHAR16 *Name, UINT32 *Type, UINTN *Number);
// Reads and validates the variable Name under VendorGuid. EFI_INVALID_PARAMETER for a
// name that is no load-option name and for a damaged option, EFI_NOT_FOUND when the
// variable is missing, EFI_OUT_OF_RESOURCES.
EFI_STATUS EFIAPI BmLoadOptionRead(CONST CHAR16 *Name, CONST EFI_GUID *VendorGuid, LoadOptionRecord *Record);
// Writes the record's variable: attributes 7, or for a platform-recovery option
// attributes 6 and the variable locked once written.
EFI_STATUS EFIAPI BmLoadOptionStore(CONST LoadOptionRecord *Record);
// The lowest number of the kind (0 to 2) that is in neither the order variable nor
// "BootNext" nor used by an existing option variable; EFI_OUT_OF_RESOURCES when all are.
EFI_STATUS EFIAPI BmFindFreeOptionNumber(UINT32 Type, UINT16 *Number);
// Appends the record's number to its order variable and writes the option (a record
// without a number gets a free one). EFI_ALREADY_STARTED when the number is listed.
EFI_STATUS EFIAPI BmLoadOptionAdd(LoadOptionRecord *Record);
// Removes the first entry Number from the order variable and deletes the option
// variable, whose status is the result.
EFI_STATUS EFIAPI BmLoadOptionErase(UINTN Number, UINT32 Type);
// The boot options "BootOrder" names, in its order; null (Count 0) without "BootOrder".
// Entries without a variable are removed from "BootOrder"; damaged or unreadable ones
// are skipped.
LoadOptionRecord *EFIAPI BmBootOptionsFromOrder(UINTN *Count);
// ReadVariableAlloc of Name under the global-variable GUID.
EFI_STATUS EFIAPI GlobalVariableFetch(CONST CHAR16 *Name, VOID **Value, UINTN *Size);

// --- Automatic boot options -------------------------------------------------------

// The 16 bytes of optional data that mark a boot option the boot manager created itself.
#define BM_AUTO_CREATED_GUID                         \
  {                                                  \
    0x8108AC4E, 0x9F11, 0x4D59, {                    \
      0x85, 0x0E, 0xE2, 0x1A, 0x52, 0x2C, 0x59, 0xB2 \
    }                                                \
  }
// This application's own file GUID: a path to it gets no automatic option.
#define BM_APPLICATION_FILE_GUID                     \
  {                                                  \
    0x462CAA21, 0x7614, 0x4503, {                    \
      0x83, 0x6E, 0x8A, 0xB6, 0xF4, 0x66, 0x23, 0x31 \
    }                                                \
  }

// One automatic option for every whole disk (removable media first), every file system
// without block I/O and every load-file device but this application; automatic options
// of devices that are gone are erased, new ones appended to "BootOrder". Options without
// the marker are never touched.
VOID EFIAPI BmRefreshBootOptions(VOID);
// "UEFI " and the device's description (new pool string).
CHAR16 *EFIAPI BmBootDescription(EFI_HANDLE Handle);
// Drops blanks at the start and every blank after a blank, in place.
VOID EFIAPI BmSqueezeSpaces(CHAR16 *String);
// TRUE when FilePath leads through a firmware volume to this application's file.
BOOLEAN EFIAPI BmIsThisApplication(CONST EFI_DEVICE_PATH_PROTOCOL *FilePath);

// --- Booting -----------------------------------------------------------------------

#define BM_MEMORY_TYPE_INFORMATION_GUID              \
  {                                                  \
    0x4C19049F, 0x4137, 0x4DD3, {                    \
      0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA \
    }                                                \
  }

// Boots Record: "BootCurrent" names it while its image runs; the result is left in
// BootStatus (and ExitData, ExitDataSize). "BootCurrent", and a temporary "Boot####"
// written for a record that matches no stored option, are removed on every return.
VOID EFIAPI BmBootLoadOption(LoadOptionRecord *Record);
// TRUE when Size bytes hold a PE image of an EFI application.
BOOLEAN EFIAPI BmIsEfiApplicationImage(CONST VOID *Buffer, UINTN Size);
// The memory-type sizing hint for the next boot from this boot's (Previous) and the
// pages in use (Current).
UINT32 EFIAPI BmNextMemoryTypePages(UINT32 Previous, UINT32 Current, UINT32 BootMode);
// Driver-health repair before a boot, filled in by the driver-health unit (null: none).
extern VOID(EFIAPI *gBmRepairAllControllers)(UINTN ReconnectCount);

// --- Device-path expansion ---------------------------------------------------------

// "HDDP": the device paths through which partition short forms were expanded.
#define BM_HDDP_GUID                                 \
  {                                                  \
    0xFAB7E9E1, 0x39DD, 0x4F2B, {                    \
      0x84, 0x08, 0xE2, 0x0E, 0x90, 0x6C, 0xB6, 0xDE \
    }                                                \
  }

// The next full device path to try for FilePath after Previous (none for the first),
// as a new pool path; none when no candidate is left.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI BmNextBootFilePath(CONST EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                                    CONST EFI_DEVICE_PATH_PROTOCOL *Previous);
// "\EFI\BOOT\BOOTX64.EFI" on the file systems of a disk or file-system device.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI BmExpandMediaPath(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                   CONST EFI_DEVICE_PATH_PROTOCOL *Previous);
// A load-file device's path (its file is read later), or the removable-media file of
// the RAM disk it delivered.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI BmExpandLoadFile(EFI_HANDLE Handle,
                                                  CONST EFI_DEVICE_PATH_PROTOCOL *FilePath);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI BmExpandFirmwareFile(CONST EFI_DEVICE_PATH_PROTOCOL *FilePath);
// TRUE when a hard-drive node of BlockIoPath has the node's partition number, format,
// signature type and signature.
BOOLEAN EFIAPI BmPartitionMatches(CONST EFI_DEVICE_PATH_PROTOCOL *BlockIoPath,
                                  CONST EFI_DEVICE_PATH_PROTOCOL *HardDriveNode);
// Puts Instance first in the cache (at most 12 instances); *Cache is replaced.
VOID EFIAPI BmCachePartitionPath(EFI_DEVICE_PATH_PROTOCOL **Cache, CONST EFI_DEVICE_PATH_PROTOCOL *Instance);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI BmFileDevicePath(EFI_HANDLE Handle, CONST CHAR16 *FileName);
// The part of Path through a RAM disk node right after a load-file device, or none.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI BmRamDiskPathOf(CONST EFI_DEVICE_PATH_PROTOCOL *Path);
VOID EFIAPI BmRamDiskRelease(CONST EFI_DEVICE_PATH_PROTOCOL *RamDiskPath);

// --- Connecting ---------------------------------------------------------------------

// Connects the drivers along DevicePath, dispatching newly found drivers once when the
// same handle comes back (at TPL_APPLICATION only). Handle receives the last handle.
EFI_STATUS EFIAPI BmConnectDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE *Handle);
// Connects the consoles, every controller recursively while the dispatcher finds new
// drivers, and the consoles again.
VOID EFIAPI BmConnectEverything(VOID);
// Connects every USB host controller (PCI class 0C03) with a USB class or WWID path as
// the remaining path. EFI_NOT_FOUND when no connect succeeded.
EFI_STATUS EFIAPI BmConnectUsbShortFormPath(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// Connects the instances of "ConIn", "ConOut" or "ErrOut"; instances that cannot be
// connected are removed from the variable. EFI_UNSUPPORTED without the variable,
// EFI_NOT_FOUND when no instance connected.
EFI_STATUS EFIAPI BmConnectConsoleVariable(UINT32 Kind);
// Points the system table's console fields at the first working instance of the
// variable when the current handle no longer carries the current interface. TRUE when
// the fields changed.
BOOLEAN EFIAPI BmAdoptConsoleHandle(CONST CHAR16 *VariableName, CONST EFI_GUID *InterfaceGuid,
                                    EFI_HANDLE *HandleField, VOID **InterfaceField);
// Connects the three console variables and adopts their handles (the system table's
// CRC recomputed when it changed). EFI_DEVICE_ERROR when no console kind connected.
EFI_STATUS EFIAPI BmConnectAllConsoles(VOID);
}
