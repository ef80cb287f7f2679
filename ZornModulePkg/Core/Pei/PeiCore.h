// The pre-memory core's private record and the routines its parts share. All state of
// the core lives in one CorePrivateData in the main function's stack frame; every
// service finds it from the services pointer it is given (or from the one below the
// interrupt descriptor table).
#pragma once

#include <PiPei.h>
#include <Ppi/CpuIo.h>
#include <Ppi/PciCfg2.h>
#include <Ppi/Security2.h>

#define PEI_CORE_SIGNATURE SIGNATURE_32('P', 'e', 'i', 'C')

// How the PPI lists grow (entries per step).
#define PPI_LIST_GROWTH 64
#define CALLBACK_NOTIFY_LIST_GROWTH 32
#define DISPATCH_NOTIFY_LIST_GROWTH 8

#define SECTION_CACHE_SIZE 16

// The records of the volume reader and of announced volumes (their own files).
struct FvRecord;
struct PendingFvRecord;

struct PeiPpiList {
  UINTN Count;
  UINTN Capacity;
  UINTN NotifiedCount;  // entries the dispatch notifications have seen
  EFI_PEI_PPI_DESCRIPTOR **Entries;
};

struct PeiCallbackNotifyList {
  UINTN Count;
  UINTN Capacity;
  EFI_PEI_NOTIFY_DESCRIPTOR **Entries;
};

struct PeiDispatchNotifyList {
  UINTN Count;
  UINTN Capacity;
  UINTN NotifiedCount;  // entries that have seen all PPIs up to Ppis.NotifiedCount
  EFI_PEI_NOTIFY_DESCRIPTOR **Entries;
};

// A part of temporary RAM and where it moved in permanent memory.
struct PeiMovedRange {
  EFI_PHYSICAL_ADDRESS Base;
  UINT64 Size;
  UINT64 Offset;
  BOOLEAN OffsetPositive;
};

struct PeiSectionCache {
  VOID *Section[SECTION_CACHE_SIZE];
  VOID *Data[SECTION_CACHE_SIZE];
  UINTN Size[SECTION_CACHE_SIZE];
  UINT32 AuthenticationStatus[SECTION_CACHE_SIZE];
  UINTN Count;
  UINTN NextIndex;
};

struct CorePrivateData;
typedef VOID(EFIAPI *PEI_CORE_MAIN)(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData,
                                    CONST EFI_PEI_PPI_DESCRIPTOR *PpiList, CorePrivateData *OldCoreData);

struct CorePrivateData {
  UINTN Signature;
  EFI_PEI_SERVICES *Services;  // &ServiceTable; &Services is what modules receive
  PeiPpiList Ppis;
  PeiCallbackNotifyList CallbackNotifies;
  PeiDispatchNotifyList DispatchNotifies;
  UINTN FvCount;
  UINTN FvCapacity;
  FvRecord *Fv;
  PendingFvRecord *PendingFvs;
  UINTN PendingFvCapacity;
  UINTN PendingFvCount;
  EFI_PEI_FILE_HANDLE *CurrentFvFiles;
  UINTN CurrentAprioriCount;
  UINTN CurrentFvIndex;
  UINTN CurrentFileIndex;
  EFI_PEI_FILE_HANDLE CurrentFileHandle;
  BOOLEAN SkippedThisPass;
  BOOLEAN DispatchedThisPass;
  BOOLEAN ResumeDispatch;
  EFI_HOB_HANDOFF_INFO_TABLE *HobList;
  BOOLEAN SwitchStackPending;
  BOOLEAN PeiMemoryInstalled;
  EFI_PEI_CPU_IO_PPI **CpuIoPointer;
  EFI_PEI_SECURITY2_PPI *SecurityPpi;
  EFI_PEI_SERVICES ServiceTable;
  EFI_PEI_PPI_DESCRIPTOR *OwnLoadFileDescriptor;
  UINT64 PhysicalMemoryBegin;
  UINT64 PhysicalMemoryLength;
  UINT64 FreePhysicalMemoryTop;
  UINTN HeapOffset;
  BOOLEAN HeapOffsetPositive;
  UINTN StackOffset;
  BOOLEAN StackOffsetPositive;
  PeiMovedRange MemoryPages;
  PEI_CORE_MAIN ShadowedCoreEntry;
  PeiSectionCache SectionCache;
  UINTN TempCapacity;
  EFI_PEI_FILE_HANDLE *TempFileHandles;
  EFI_GUID *TempFileGuid;
  PeiMovedRange TempRamHoles[3];
};
static_assert(OFFSET_OF(CorePrivateData, Signature) == 0);
static_assert(OFFSET_OF(CorePrivateData, Services) == 8);
static_assert(OFFSET_OF(CorePrivateData, Ppis) == 16);
static_assert(OFFSET_OF(CorePrivateData, CallbackNotifies) == 48);
static_assert(OFFSET_OF(CorePrivateData, DispatchNotifies) == 72);
static_assert(OFFSET_OF(CorePrivateData, FvCount) == 104);

// The record that holds the services pointer PeiServices points to; a bad signature is
// the assertion "CR has Bad Signature" and gives NULL.
CorePrivateData *CoreFromServices(CONST EFI_PEI_SERVICES **PeiServices);
// The same through the pointer below the interrupt descriptor table.
CorePrivateData *CoreFromIdt(VOID);
inline CONST EFI_PEI_SERVICES **ServicesOf(CorePrivateData *Private) {
  return (CONST EFI_PEI_SERVICES **)&Private->Services;
}

// The main function and its first-entry steps (everything before the dispatcher).
VOID EFIAPI CoreMain(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList,
                     CorePrivateData *OldCoreData);
VOID CoreFirstEntry(CorePrivateData *Private, CONST EFI_SEC_PEI_HAND_OFF *SecCoreData,
                    CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
// The core's copy in permanent memory takes over the previous record.
VOID CoreEnterShadowedCopy(CorePrivateData *Private, CONST EFI_SEC_PEI_HAND_OFF *SecCoreData,
                           CorePrivateData *OldCoreData);
// The services template every record's ServiceTable is copied from.
extern CONST EFI_PEI_SERVICES gPeiServicesTemplate;

// Boot mode, status code, reset.
EFI_STATUS EFIAPI PeiGetBootMode(CONST EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode);
EFI_STATUS EFIAPI PeiSetBootMode(CONST EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode);
EFI_STATUS EFIAPI PeiReportStatusCode(CONST EFI_PEI_SERVICES **PeiServices, EFI_STATUS_CODE_TYPE Type,
                                      EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID *CallerId,
                                      CONST EFI_STATUS_CODE_DATA *Data);
EFI_STATUS EFIAPI PeiResetSystem(CONST EFI_PEI_SERVICES **PeiServices);
VOID EFIAPI PeiResetSystem2(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                            VOID *ResetData);

// The default CPU I/O and PCI configuration interfaces of the services table.
extern EFI_PEI_CPU_IO_PPI gPeiDefaultCpuIoPpi;
extern EFI_PEI_PCI_CFG2_PPI gPeiDefaultPciCfgPpi;

// PPI database.
EFI_STATUS EFIAPI PeiInstallPpi(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
EFI_STATUS EFIAPI PeiReInstallPpi(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                  CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
EFI_STATUS EFIAPI PeiLocatePpi(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid, UINTN Instance,
                               EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi);
EFI_STATUS EFIAPI PeiNotifyPpi(CONST EFI_PEI_SERVICES **PeiServices,
                               CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
// Single: exactly one descriptor, whatever its end-of-list bit says.
EFI_STATUS InstallPpiWorker(CorePrivateData *Private, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList, BOOLEAN Single);
EFI_STATUS RegisterNotifyWorker(CorePrivateData *Private, CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList,
                                BOOLEAN Single);
// Every pending pair of a dispatch notification and a matching PPI is called once.
VOID RunDispatchNotifications(CorePrivateData *Private);

// HOB list and memory.
VOID BuildHandOffHob(CorePrivateData *Private, CONST EFI_SEC_PEI_HAND_OFF *SecCoreData);
// Appends the security phase's HOBs; FALSE (after the report and assertion) when they
// are malformed or do not fit.
BOOLEAN InstallSecHobData(CorePrivateData *Private, CONST EFI_HOB_GENERIC_HEADER *SecHobList);
EFI_STATUS EFIAPI PeiGetHobList(CONST EFI_PEI_SERVICES **PeiServices, VOID **HobList);
EFI_STATUS EFIAPI PeiCreateHob(CONST EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length, VOID **Hob);
EFI_STATUS EFIAPI PeiAllocatePool(CONST EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer);
EFI_STATUS EFIAPI PeiAllocatePages(CONST EFI_PEI_SERVICES **PeiServices, EFI_MEMORY_TYPE MemoryType,
                                   UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
EFI_STATUS EFIAPI PeiFreePages(CONST EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS Memory,
                               UINTN Pages);
EFI_STATUS EFIAPI PeiInstallPeiMemory(CONST EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS MemoryBegin,
                                      UINT64 MemoryLength);
VOID EFIAPI PeiCopyMem(VOID *Destination, VOID *Source, UINTN Length);
VOID EFIAPI PeiSetMem(VOID *Buffer, UINTN Size, UINT8 Value);

// Volumes, files, shadowing (answers for a core that knows no volume yet).
EFI_STATUS EFIAPI PeiFfsFindNextVolume(CONST EFI_PEI_SERVICES **PeiServices, UINTN Instance,
                                       EFI_PEI_FV_HANDLE *VolumeHandle);
EFI_STATUS EFIAPI PeiFfsFindNextFile(CONST EFI_PEI_SERVICES **PeiServices, EFI_FV_FILETYPE SearchType,
                                     CONST EFI_PEI_FV_HANDLE VolumeHandle, EFI_PEI_FILE_HANDLE *FileHandle);
EFI_STATUS EFIAPI PeiFfsFindSectionData(CONST EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE SectionType,
                                        EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData);
EFI_STATUS EFIAPI PeiFfsFindFileByName(CONST EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                       EFI_PEI_FILE_HANDLE *FileHandle);
EFI_STATUS EFIAPI PeiFfsGetFileInfo(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO *FileInfo);
EFI_STATUS EFIAPI PeiFfsGetVolumeInfo(EFI_PEI_FV_HANDLE VolumeHandle, EFI_FV_INFO *VolumeInfo);
EFI_STATUS EFIAPI PeiRegisterForShadow(EFI_PEI_FILE_HANDLE FileHandle);
EFI_STATUS EFIAPI PeiFfsFindSectionData3(CONST EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE SectionType,
                                         UINTN SectionInstance, EFI_PEI_FILE_HANDLE FileHandle,
                                         VOID **SectionData, UINT32 *AuthenticationStatus);
EFI_STATUS EFIAPI PeiFfsGetFileInfo2(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO2 *FileInfo);
// First-entry steps 5 to 8: the volume PPIs, the boot volume, the volume-info
// notifications and the load-file PPI.
VOID CoreInstallVolumeServices(CorePrivateData *Private, CONST EFI_SEC_PEI_HAND_OFF *SecCoreData);
// In the core's copy: its own FFS2 and FFS3 readers replace the previous image's, in the
// database and in the volume records.
VOID CoreReinstallVolumeServices(CorePrivateData *Private);

// TRUE when the dependency expression of Size bytes holds now; malformed ones are FALSE.
BOOLEAN EvaluateDepex(CorePrivateData *Private, CONST VOID *Expression, UINTN Size);
// EFI_SECURITY_VIOLATION when the module or image must not run.
EFI_STATUS CheckModuleSecurity(CorePrivateData *Private, EFI_PEI_FV_HANDLE VolumeHandle,
                               EFI_PEI_FILE_HANDLE FileHandle, UINT32 AuthenticationStatus);

// Module states of the dispatcher: they only rise.
#define PEIM_STATE_NOT_DISPATCHED 0
#define PEIM_STATE_DISPATCHED 1
#define PEIM_STATE_REGISTER_FOR_SHADOW 2
#define PEIM_STATE_DONE 3

// First-entry step 8: the core's load-file PPI, remembered for the memory switch.
VOID CoreInstallLoadFile(CorePrivateData *Private);
// In the core's copy: its own load-file PPI replaces the previous image's.
VOID CoreReinstallLoadFile(CorePrivateData *Private);
// Loads the module through every installed load-file PPI in turn until one succeeds; at
// ModuleState 2 an image without relocations is refused.
EFI_STATUS LoadModuleImage(CorePrivateData *Private, EFI_PEI_FILE_HANDLE FileHandle, UINT8 ModuleState,
                           EFI_PHYSICAL_ADDRESS *EntryPoint, UINT32 *AuthenticationState);
// The module name printed for a PDB path: its last component up to the first '.', at
// most PEI_MODULE_NAME_MAX characters, with ".efi"; FALSE when NameSize is too small.
#define PEI_MODULE_NAME_MAX 508
BOOLEAN FormatModuleName(CONST CHAR8 *PdbPath, CHAR8 *Name, UINTN NameSize);

// The dispatcher and the hand-off to the DXE IPL that ends the main function.
VOID PeiDispatcher(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private);
VOID CoreHandOff(CorePrivateData *Private);

// The memory switch, called after every module: unless permanent memory was installed it
// returns at once, else it moves temporary RAM into memory and never returns.
VOID SwitchStackIfPending(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private);
// Its parts: the copy of stack, heap, pages and holes (gives the new stack's top, 0 after
// an assertion); the move of the pages carved from temporary RAM; and, on the new stack,
// the conversion of the old record's pointers and HOBs.
UINT64 CopyTemporaryRamToMemory(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private);
VOID MoveTempRamPages(CorePrivateData *Private, BOOLEAN Migrated);
VOID ConvertPpiListPointers(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private);
VOID CoreConvertAfterSwitch(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Old);
// The main function's entry on the new stack: the conversion, then the core's copy in
// memory (the running image on S3 resume) is entered with the old record; never returns.
VOID CoreEnterAfterSwitch(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList,
                          CorePrivateData *Old);

// The core's shift: the count is taken modulo 64.
namespace pei_core {
UINT64 LShiftU64(UINT64 Value, UINTN Count);
}
