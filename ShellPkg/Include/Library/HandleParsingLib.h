// Handle parsing: names of protocols and GUIDs, shell handle numbers, the relations
// between drivers, controllers and children, and the protocol information dumps.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiHii.h>

// A protocol dump: a new pool string describing the protocol on TheHandle, or null.
typedef CHAR16 *(EFIAPI *DUMP_PROTOCOL_INFO)(EFI_HANDLE TheHandle, BOOLEAN Verbose);

// One row of a GUID-name table.
struct GuidNameEntry {
  UINT16 StringId;  // display name in the handle-parsing string package
  EFI_GUID *Guid;   // null in a table's end row
  DUMP_PROTOCOL_INFO DumpInfo;
};

// Handle relation bits.
#define RelationImage 0x2u
#define RelationDriverBinding 0x4u
#define RelationDeviceDriver 0x8u
#define RelationBusDriver 0x10u
#define RelationDriverConfiguration 0x20u
#define RelationDriverDiagnostics 0x40u
#define RelationComponentName 0x80u
#define RelationDevice 0x100u
#define RelationParent 0x200u
#define RelationController 0x400u
#define RelationChild 0x800u

// Package list of the handle-parsing strings.
#define HANDLE_PARSING_PACKAGE_LIST_GUID_VALUE       \
  {                                                  \
    0xB8969637, 0x81DE, 0x43AF, {                    \
      0xBC, 0x9A, 0x24, 0xD9, 0x89, 0x13, 0xF2, 0xF6 \
    }                                                \
  }
inline EFI_GUID gHandleParsingPackageListGuid = HANDLE_PARSING_PACKAGE_LIST_GUID_VALUE;

extern "C" {

//
// GUID names.
//
extern GuidNameEntry mGuidNameTable[];
extern GuidNameEntry mWinNtGuidNameTable[];
extern GuidNameEntry *mGuidNameList;
extern UINTN mGuidNameCount;
extern EFI_HII_HANDLE mHandleParsingHiiHandle;

// Adds the string package once (to the HII database when there is one).
VOID EFIAPI LoadParsingStrings(VOID);
// The first row for Guid: registered names, then the second table, then the main one.
GuidNameEntry *EFIAPI FindGuidNameEntry(CONST EFI_GUID *Guid);
// New pool name of Guid in Language (null: the default), or null when it has none.
CHAR16 *EFIAPI GuidNameText(CONST EFI_GUID *Guid, CONST CHAR8 *Language);
// The table's own GUID of a name (compared without regard to case).
EFI_STATUS EFIAPI GuidFromNameText(CONST CHAR16 *Name, CONST CHAR8 *Language, EFI_GUID **Guid);
// Every known GUID: the second table, the main table, then the registered ones.
EFI_STATUS EFIAPI AllKnownGuids(EFI_GUID *Guids, UINTN *Count);
// The dump text of the protocol Guid on TheHandle, or null.
CHAR16 *EFIAPI ProtocolInfoText(EFI_HANDLE TheHandle, CONST EFI_GUID *Guid, BOOLEAN Verbose);
// The language to ask a driver for (RFC 4646): Language, the platform language, the
// driver's first language. New pool string or null.
CHAR8 *EFIAPI PickDriverLanguage(CONST CHAR8 *SupportedLanguages, CONST CHAR8 *Language);
// Adds a name for a GUID that has none: EFI_INVALID_PARAMETER, EFI_ACCESS_DENIED (the
// GUID has a name already), EFI_OUT_OF_RESOURCES or EFI_SUCCESS.
EFI_STATUS EFIAPI RegisterGuidNameEntry(CONST EFI_GUID *Guid, CONST CHAR16 *GuidName);
// Frees the registered names and removes the string package (at shell exit).
VOID EFIAPI HandleParsingShutdown(VOID);

//
// Handle numbers and relations.
//
EFI_STATUS EFIAPI NumberAllHandles(VOID);
EFI_HANDLE EFIAPI HandleOfIndex(UINTN Index);
UINTN EFIAPI IndexOfHandle(EFI_HANDLE Handle);
// Null-ended pool arrays of handles (null when none).
EFI_HANDLE *EFIAPI HandlesWithProtocol(CONST EFI_GUID *Protocol);
EFI_HANDLE *EFIAPI HandlesWithAnyProtocol(CONST EFI_GUID **ProtocolGuids);
EFI_STATUS EFIAPI ComputeHandleRelations(EFI_HANDLE DriverBindingHandle, EFI_HANDLE ControllerHandle,
                                         UINTN *HandleCount, EFI_HANDLE **HandleBuffer, UINTN **HandleType);
EFI_STATUS EFIAPI CollectRelatedHandles(EFI_HANDLE DriverBindingHandle, EFI_HANDLE ControllerHandle,
                                        UINTN Mask, UINTN *MatchingHandleCount,
                                        EFI_HANDLE **MatchingHandleBuffer);
EFI_STATUS EFIAPI CollectChildControllers(EFI_HANDLE ControllerHandle, UINTN *MatchingHandleCount,
                                          EFI_HANDLE **MatchingHandleBuffer);
// The driver's own name string (not to be freed), or null.
CHAR16 *EFIAPI DriverNameOfHandle(EFI_HANDLE Handle, CONST CHAR8 *Language);

//
// Protocol dumps and their helpers.
//
CHAR16 *EFIAPI MemoryTypeName(UINT32 Type);
// Text (freed) followed by a hexadecimal dump of Data, as a new pool string.
CHAR16 *EFIAPI HexDumpText(CHAR16 *Text, UINTN DataSize, CONST VOID *Data);
// The debug (PDB) file name recorded in a PE32, PE32+ or TE image in memory, or null.
// ImageSize bounds every read; 0 trusts the image's own headers.
CONST CHAR8 *EFIAPI ImageDebugFileName(CONST VOID *ImageBase, UINT64 ImageSize);

CHAR16 *EFIAPI LoadedImageDump(EFI_HANDLE TheHandle, BOOLEAN Verbose);
CHAR16 *EFIAPI DevicePathDump(EFI_HANDLE TheHandle, BOOLEAN Verbose);
CHAR16 *EFIAPI ImageDevicePathDump(EFI_HANDLE TheHandle, BOOLEAN Verbose);
CHAR16 *EFIAPI BusSpecificDriverOverrideDump(EFI_HANDLE TheHandle, BOOLEAN Verbose);
CHAR16 *EFIAPI SupportedEfiSpecVersionDump(EFI_HANDLE TheHandle, BOOLEAN Verbose);
CHAR16 *EFIAPI SimpleTextOutDump(EFI_HANDLE TheHandle, BOOLEAN Verbose);
CHAR16 *EFIAPI GraphicsOutputDump(EFI_HANDLE TheHandle, BOOLEAN Verbose);
CHAR16 *EFIAPI EdidDiscoveredDump(EFI_HANDLE TheHandle, BOOLEAN Verbose);
CHAR16 *EFIAPI EdidActiveDump(EFI_HANDLE TheHandle, BOOLEAN Verbose);
CHAR16 *EFIAPI BlockIoDump(EFI_HANDLE TheHandle, BOOLEAN Verbose);
CHAR16 *EFIAPI PciRootBridgeIoDump(EFI_HANDLE TheHandle, BOOLEAN Verbose);
CHAR16 *EFIAPI PciIoDump(EFI_HANDLE TheHandle, BOOLEAN Verbose);
CHAR16 *EFIAPI UsbIoDump(EFI_HANDLE TheHandle, BOOLEAN Verbose);
CHAR16 *EFIAPI DebugSupportDump(EFI_HANDLE TheHandle, BOOLEAN Verbose);
CHAR16 *EFIAPI FirmwareManagementDump(EFI_HANDLE TheHandle, BOOLEAN Verbose);
CHAR16 *EFIAPI AdapterInfoDump(EFI_HANDLE TheHandle, BOOLEAN Verbose);
CHAR16 *EFIAPI PartitionInfoDump(EFI_HANDLE TheHandle, BOOLEAN Verbose);
}
