// The pre-memory phase's core interface (PI specification): the services table every
// module receives, PPI and notification descriptors, the security phase's hand-off record,
// and the volume and file records of the FFS services.
#pragma once

#include <Pi/PiFirmwareFile.h>
#include <Pi/PiFirmwareVolume.h>
#include <Pi/PiHob.h>
#include <Pi/PiStatusCode.h>
#include <Uefi/UefiSpec.h>

typedef UINT32 EFI_BOOT_MODE;
// Opaque to modules: a handle comes from one service and is passed unchanged to another.
typedef VOID *EFI_PEI_FV_HANDLE;
typedef VOID *EFI_PEI_FILE_HANDLE;

// The function types below take pointers to this table before it is defined; the two PPI types
// after it are only pointed to here and can stay incomplete.
struct EFI_PEI_SERVICES;
struct EFI_PEI_CPU_IO_PPI;
struct EFI_PEI_PCI_CFG2_PPI;

// Descriptor flags; the core tests bits, not values.
#define EFI_PEI_PPI_DESCRIPTOR_PIC 0x00000001u
#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010u
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK 0x00000020u
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH 0x00000040u
// The mask of both notification kinds, 0x20 | 0x40, so one test separates notifications from PPIs.
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES 0x00000060u
// Combined with the flags of the last real descriptor, not put in an extra empty one: a final PPI
// has 0x80000010. A list without it would be read past its end.
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000u

// An interface installed under a GUID. Lists end at the first descriptor whose flags
// have EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST.
struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  EFI_GUID *Guid;
  VOID *Ppi;
};
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 24);

// Declared ahead to break a cycle: the callback type takes a descriptor, and the descriptor holds
// a callback.
struct EFI_PEI_NOTIFY_DESCRIPTOR;
typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(EFI_PEI_SERVICES **PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                                        VOID *Ppi);

// Has the same shape as EFI_PEI_PPI_DESCRIPTOR, with flags, GUID and one pointer in 24 bytes, so
// flags and GUID can be read before the kind is known. The flags then decide whether the last
// pointer is an interface or a function.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 24);

// What the security phase hands the core.
struct EFI_SEC_PEI_HAND_OFF {
  UINT16 DataSize;
  VOID *BootFirmwareVolumeBase;
  UINTN BootFirmwareVolumeSize;
  VOID *TemporaryRamBase;
  UINTN TemporaryRamSize;
  VOID *PeiTemporaryRamBase;
  UINTN PeiTemporaryRamSize;
  VOID *StackBase;
  UINTN StackSize;
};
static_assert(sizeof(EFI_SEC_PEI_HAND_OFF) == 72);
static_assert(OFFSET_OF(EFI_SEC_PEI_HAND_OFF, BootFirmwareVolumeBase) == 8);
static_assert(OFFSET_OF(EFI_SEC_PEI_HAND_OFF, PeiTemporaryRamBase) == 40);
static_assert(OFFSET_OF(EFI_SEC_PEI_HAND_OFF, StackSize) == 64);

// Returns nothing: control is handed over to the core for good.
typedef VOID(EFIAPI *EFI_PEI_CORE_ENTRY_POINT)(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData,
                                               CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
// The table is passed through a pointer to a pointer, so it can move to permanent memory by
// changing one pointer. A module should fetch the table through it each time and not keep the
// inner address across that move.
typedef EFI_STATUS(EFIAPI *EFI_PEIM_ENTRY_POINT2)(EFI_PEI_FILE_HANDLE FileHandle,
                                                  CONST EFI_PEI_SERVICES **PeiServices);

// The 1-byte FileType is padded to 20, FileAttributes ends at 24, and the 4 bytes after BufferSize
// are padding.
struct EFI_FV_FILE_INFO {
  EFI_GUID FileName;
  EFI_FV_FILETYPE FileType;
  UINT32 FileAttributes;
  VOID *Buffer;
  UINT32 BufferSize;
};
static_assert(sizeof(EFI_FV_FILE_INFO) == 40);

// AuthenticationStatus occupies what is tail padding in EFI_FV_FILE_INFO, so both records have 40
// bytes and the size cannot tell them apart; the service called decides which one is filled.
struct EFI_FV_FILE_INFO2 {
  EFI_GUID FileName;
  EFI_FV_FILETYPE FileType;
  UINT32 FileAttributes;
  VOID *Buffer;
  UINT32 BufferSize;
  UINT32 AuthenticationStatus;
};
static_assert(sizeof(EFI_FV_FILE_INFO2) == 40);
static_assert(OFFSET_OF(EFI_FV_FILE_INFO2, AuthenticationStatus) == 36);

// File attributes reported by FfsGetFileInfo.
#define EFI_FV_FILE_ATTRIB_ALIGNMENT 0x0000001Fu
// Lies above the five alignment bits, so flags and alignment share one word. These values differ
// from the FFS_ATTRIB bits in the file header (fixed is 0x04 there, 0x100 here) and have to be
// translated, not copied.
#define EFI_FV_FILE_ATTRIB_FIXED 0x00000100u
#define EFI_FV_FILE_ATTRIB_MEMORY_MAPPED 0x00000200u

// The 4-byte attributes and two 16-byte GUIDs end at 36, and padding brings FvStart to 40.
struct EFI_FV_INFO {
  EFI_FVB_ATTRIBUTES_2 FvAttributes;
  EFI_GUID FvFormat;
  EFI_GUID FvName;
  VOID *FvStart;
  UINT64 FvSize;
};
static_assert(sizeof(EFI_FV_INFO) == 56);
static_assert(OFFSET_OF(EFI_FV_INFO, FvStart) == 40);

// Authentication status bits of a section or image.
#define EFI_AUTH_STATUS_PLATFORM_OVERRIDE 0x01u
// The bits combine and are tested by mask: 0x0A is a signed image that failed its test, 0x06 a
// signed one that was not tested. The signed bit alone therefore only means success when neither
// of the next two is set.
#define EFI_AUTH_STATUS_IMAGE_SIGNED 0x02u
#define EFI_AUTH_STATUS_NOT_TESTED 0x04u
#define EFI_AUTH_STATUS_TEST_FAILED 0x08u

//
// The services table.
//
#define PEI_SERVICES_SIGNATURE 0x5652455320494550ULL  // "PEI SERV"
// Major number in the high half, minor in the low: 0x0001003C.
#define PEI_SERVICES_REVISION ((1u << 16) | 60u)

// PpiList may hold several descriptors; the call takes them in order up to the one with the
// terminate flag.
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REINSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
// Instance counts from 0 among the PPIs with the same GUID, so a caller visits them all by raising
// it until the call reports not found.
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid,
                                               UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                                               VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                               CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_SET_BOOT_MODE)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  EFI_BOOT_MODE BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_HOB_LIST)(CONST EFI_PEI_SERVICES **PeiServices, VOID **HobList);
// Length includes the HOB header and is rounded up to a multiple of 8. This is why the limit is
// 0xFFF8: 0xFFF9 would round to 0x10000, which a 16-bit HobLength cannot hold.
typedef EFI_STATUS(EFIAPI *EFI_PEI_CREATE_HOB)(CONST EFI_PEI_SERVICES **PeiServices, UINT16 Type,
                                               UINT16 Length, VOID **Hob);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_VOLUME2)(CONST EFI_PEI_SERVICES **PeiServices,
                                                          UINTN Instance, EFI_PEI_FV_HANDLE *VolumeHandle);
// FileHandle is both input and output: null starts at the first file, and the handle returned is
// passed back to continue the search after it.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_FILE2)(CONST EFI_PEI_SERVICES **PeiServices,
                                                        EFI_FV_FILETYPE SearchType,
                                                        CONST EFI_PEI_FV_HANDLE VolumeHandle,
                                                        EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA2)(CONST EFI_PEI_SERVICES **PeiServices,
                                                           EFI_SECTION_TYPE SectionType,
                                                           EFI_PEI_FILE_HANDLE FileHandle,
                                                           VOID **SectionData);
// Announces permanent memory; the core moves its data there after the calling module has returned,
// so the caller still runs on the temporary stack.
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PEI_MEMORY)(CONST EFI_PEI_SERVICES **PeiServices,
                                                       EFI_PHYSICAL_ADDRESS MemoryBegin, UINT64 MemoryLength);
// Pages counts 4 KiB units, so 3 asks for 0x3000 bytes; the address comes back through Memory.
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_PAGES)(CONST EFI_PEI_SERVICES **PeiServices,
                                                   EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                   EFI_PHYSICAL_ADDRESS *Memory);
// Pool memory comes from the HOB list, so a block is limited by the HOB length: 0xFFF8 less the
// 8-byte header leaves 0xFFF0 bytes. The table has no matching free service; larger requests need
// pages.
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_POOL)(CONST EFI_PEI_SERVICES **PeiServices, UINTN Size,
                                                  VOID **Buffer);
// Takes no services pointer and returns no status, unlike most of its neighbours, so a caller gets
// no report of failure.
typedef VOID(EFIAPI *EFI_PEI_COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
typedef VOID(EFIAPI *EFI_PEI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REPORT_STATUS_CODE)(CONST EFI_PEI_SERVICES **PeiServices,
                                                       EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                       UINT32 Instance, CONST EFI_GUID *CallerId,
                                                       CONST EFI_STATUS_CODE_DATA *Data);
typedef EFI_STATUS(EFIAPI *EFI_PEI_RESET_SYSTEM)(CONST EFI_PEI_SERVICES **PeiServices);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_BY_NAME)(CONST EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                                     EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO)(EFI_PEI_FILE_HANDLE FileHandle,
                                                      EFI_FV_FILE_INFO *FileInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_VOLUME_INFO)(EFI_PEI_FV_HANDLE VolumeHandle,
                                                        EFI_FV_INFO *VolumeInfo);
// Asks for the calling module to be loaded into permanent memory and entered again, so its entry
// point has to tell the first run from the second.
typedef EFI_STATUS(EFIAPI *EFI_PEI_REGISTER_FOR_SHADOW)(EFI_PEI_FILE_HANDLE FileHandle);
// Extends the older section search with an instance number counted from 0 and with the
// authentication status of the section found.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA3)(CONST EFI_PEI_SERVICES **PeiServices,
                                                           EFI_SECTION_TYPE SectionType,
                                                           UINTN SectionInstance,
                                                           EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData,
                                                           UINT32 *AuthenticationStatus);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO2)(EFI_PEI_FILE_HANDLE FileHandle,
                                                       EFI_FV_FILE_INFO2 *FileInfo);
// Takes the reset kind and optional data but no services pointer; it has no return value because a
// successful reset never comes back.
typedef VOID(EFIAPI *EFI_PEI_RESET2_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                            VOID *ResetData);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FREE_PAGES)(CONST EFI_PEI_SERVICES **PeiServices,
                                               EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);

// Modules call by offset, so entries must keep their places: the 24-byte header, then 28 pointers
// of 8 bytes, 248 or 0xF8 in all. Each function type above must match its slot, because a wrong
// signature would still fit in 8 bytes.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2 FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2 FfsFindSectionData;
  EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
  EFI_PEI_RESET_SYSTEM ResetSystem;
  // This and PciCfg point to interface structures, not functions, yet they take the same 8 bytes
  // and count in the offsets of everything after them.
  EFI_PEI_CPU_IO_PPI *CpuIo;
  EFI_PEI_PCI_CFG2_PPI *PciCfg;
  EFI_PEI_FFS_FIND_BY_NAME FfsFindFileByName;
  EFI_PEI_FFS_GET_FILE_INFO FfsGetFileInfo;
  EFI_PEI_FFS_GET_VOLUME_INFO FfsGetVolumeInfo;
  EFI_PEI_REGISTER_FOR_SHADOW RegisterForShadow;
  EFI_PEI_FFS_FIND_SECTION_DATA3 FindSectionData3;
  EFI_PEI_FFS_GET_FILE_INFO2 FfsGetFileInfo2;
  EFI_PEI_RESET2_SYSTEM ResetSystem2;
  EFI_PEI_FREE_PAGES FreePages;
};
static_assert(sizeof(EFI_PEI_SERVICES) == 0xF8);
static_assert(OFFSET_OF(EFI_PEI_SERVICES, InstallPpi) == 24);
// Together with the checks at index 18 and 27 this pins points inside the table; a swap of two
// entries between them would pass, so the order there has to be checked by hand.
static_assert(OFFSET_OF(EFI_PEI_SERVICES, CopyMem) == 24 + 14 * 8);
static_assert(OFFSET_OF(EFI_PEI_SERVICES, CpuIo) == 24 + 18 * 8);
static_assert(OFFSET_OF(EFI_PEI_SERVICES, FreePages) == 24 + 27 * 8);
