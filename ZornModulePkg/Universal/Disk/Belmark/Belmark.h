// Belmark, the RAM disk driver: memory ranges registered as block devices, those in
// reserved memory described to the operating system in the NFIT, and a setup form that
// creates and removes disks.
#pragma once

#include <Library/BaseLib.h>
#include <Protocol/AcpiTable.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/RamDisk.h>
#include <Protocol/SimpleFileSystem.h>
#include <Uefi.h>

namespace belmark {

// The driver's own file; also the GUID under which the form's private record is
// installed beside the RAM disk interface.
inline constexpr EFI_GUID BelmarkFileGuid = {
    0x28A03FF4, 0x12B3, 0x4305, {0xA4, 0x17, 0xBB, 0x1A, 0x4F, 0x94, 0x08, 0x1E}};
inline constexpr EFI_GUID VirtualDiskGuid = {
    0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}};

inline constexpr UINTN RamDiskSignature = SIGNATURE_32('R', 'D', 'S', 'K');
inline constexpr UINTN ConfigSignature = SIGNATURE_32('R', 'C', 'F', 'G');
inline constexpr UINTN DebugInfo = 0x40;

inline constexpr UINT32 CreatedByInterface = 0;
inline constexpr UINT32 CreatedByForm = 1;  // the driver allocated the memory and frees it

struct RamDiskPrivate {
  UINTN Signature;
  EFI_HANDLE Handle;
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  EFI_BLOCK_IO2_PROTOCOL BlockIo2;
  EFI_BLOCK_IO_MEDIA Media;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
  UINT64 StartingAddr;
  UINT64 Size;
  EFI_GUID TypeGuid;
  UINT32 InstanceNumber;
  UINT32 CreateMethod;
  BOOLEAN InNfit;
  UINT16 CheckBoxId;
  BOOLEAN CheckBoxChecked;
  ListLink ThisInstance;
};

inline RamDiskPrivate *DiskOfLink(ListLink *Link) {
  return CR(Link, RamDiskPrivate, ThisInstance, RamDiskSignature);
}

// All registered disks, in registration order.
extern ListLink gRegisteredRamDisks;
extern EFI_RAM_DISK_PROTOCOL gRamDiskProtocol;

// Block size and LastBlock of a disk of Size bytes (Size > 0): 512 halved until it
// divides Size.
VOID ChooseBlockSize(UINT64 Size, UINT32 *BlockSize, EFI_LBA *LastBlock);

EFI_STATUS EFIAPI RamDiskRegister(UINT64 RamDiskBase, UINT64 RamDiskSize, EFI_GUID *RamDiskType,
                                  EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath,
                                  EFI_DEVICE_PATH_PROTOCOL **DevicePath);
EFI_STATUS EFIAPI RamDiskUnregister(EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// Takes one disk away: uninstalls its interfaces (a refusal keeps everything and is
// returned), then removes its NFIT range when asked to and it has one, unlinks it and
// frees its memory (form-created disks), path and record.
EFI_STATUS RemoveDisk(RamDiskPrivate *Disk, BOOLEAN RemoveFromNfit);

// The block interfaces of a disk, copied into each record.
extern const EFI_BLOCK_IO_PROTOCOL gBlockIoTemplate;
extern const EFI_BLOCK_IO2_PROTOCOL gBlockIo2Template;

// NFIT publishing.
struct AcpiState {
  EFI_ACPI_TABLE_PROTOCOL *Table;  // both found at ready-to-boot; publishing needs both
  EFI_ACPI_SDT_PROTOCOL *Sdt;
  UINTN SsdtKey;
  BOOLEAN SsdtInstalled;
};
extern AcpiState gAcpi;
inline constexpr UINT32 NfitHeaderSize = 40;
inline constexpr UINT32 NfitRangeSize = 56;

VOID EFIAPI RamDiskAcpiCheck(EFI_EVENT Event, VOID *Context);
// EFI_NOT_FOUND for a disk outside reserved memory; EFI_SUCCESS sets InNfit.
EFI_STATUS RamDiskPublishNfit(RamDiskPrivate *Disk);
EFI_STATUS RamDiskUnpublishNfit(RamDiskPrivate *Disk);

// The configuration form.
struct ConfigStore {
  UINT64 Size;
  UINT8 MemType;  // 0 boot-services data, 1 reserved
};
struct RamDiskConfigPrivate {
  UINTN Signature;
  ConfigStore Store;
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
  EFI_HANDLE DriverHandle;
  EFI_HII_HANDLE HiiHandle;
};
EFI_STATUS CreateConfigForm(RamDiskConfigPrivate **Private);
VOID RemoveConfigForm(RamDiskConfigPrivate *Private);
VOID RefreshDiskList(RamDiskConfigPrivate *Private);
// A disk of Size bytes (filled from File when given) in memory type MemType, registered
// with the virtual disk type and marked as form-created; failures shown in a pop-up.
EFI_STATUS CreateDiskOnForm(UINT64 Size, EFI_FILE_PROTOCOL *File, UINT8 MemType);
// Runs the file explorer and creates a disk from the chosen file.
EFI_STATUS CreateDiskFromChosenFile(RamDiskConfigPrivate *Private);
EFI_STATUS CreateDiskFromFilePath(RamDiskConfigPrivate *Private, EFI_DEVICE_PATH_PROTOCOL *FilePath);

// The image and its handle with the interface and the form's record.
struct DriverState {
  EFI_HANDLE ImageHandle;
  EFI_HANDLE InterfaceHandle;
  EFI_EVENT ReadyToBoot;
};
extern DriverState gDriver;

EFI_STATUS BelmarkEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI BelmarkUnload(EFI_HANDLE ImageHandle);

}  // namespace belmark
