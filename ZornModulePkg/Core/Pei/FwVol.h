// The core's firmware-volume reader: the table of known volumes, the two reader
// instances (FFS2 and FFS3), and what the services and the dispatcher ask of them.
#pragma once

#include <Ppi/FirmwareVolume.h>
#include <Ppi/FirmwareVolumeInfo.h>

#include "PeiCore.h"

#define PEI_FV_PPI_SIGNATURE SIGNATURE_32('P', 'F', 'W', 'V')
#define FV_TABLE_GROWTH 8

// Dispatchable files (modules, combined modules and volume images) in a type search.
#define PEI_FV_SEARCH_DISPATCHABLE 0xFF

struct FvRecord {
  EFI_FIRMWARE_VOLUME_HEADER *FvHeader;
  EFI_PEI_FIRMWARE_VOLUME_PPI *FvPpi;  // NULL: no reader for its format
  EFI_PEI_FV_HANDLE FvHandle;
  UINTN PeimCount;
  UINT8 *PeimState;
  EFI_PEI_FILE_HANDLE *FvFileHandles;
  BOOLEAN Scanned;
  UINT32 AuthenticationStatus;  // inherited by every section read from the volume
  UINTN AprioriCount;           // files at the front of FvFileHandles placed by the apriori list
};

// An announced volume of a format no reader knows yet.
struct PendingFvRecord {
  EFI_GUID FvFormat;
  VOID *FvInfo;
  UINT32 FvInfoSize;
  UINT32 AuthenticationStatus;
  EFI_PEI_NOTIFY_DESCRIPTOR Notify;  // on FvFormat: a reader was installed
};

struct FvPpiInstance {
  UINTN Signature;
  BOOLEAN IsFfs3;
  EFI_PEI_FIRMWARE_VOLUME_PPI Fv;
};

extern FvPpiInstance gPeiFfs2FvPpi;
extern FvPpiInstance gPeiFfs3FvPpi;

// The record of the volume with this handle, or NULL.
FvRecord *FindVolumeRecord(CorePrivateData *Private, EFI_PEI_FV_HANDLE Handle);
// The known volume that holds the file: of those whose range holds its address, the one
// with the highest header address.
FvRecord *VolumeOfFile(CorePrivateData *Private, CONST VOID *File);
// Appends a volume record (the table grows by 8); prints the volume line.
EFI_STATUS AddVolumeRecord(CorePrivateData *Private, EFI_FIRMWARE_VOLUME_HEADER *Header,
                           EFI_PEI_FIRMWARE_VOLUME_PPI *FvPpi, EFI_PEI_FV_HANDLE Handle,
                           UINT32 AuthenticationStatus);
// TRUE when the volume header holds together within Size bytes: its signature, header
// length, extended header and length.
BOOLEAN VolumeHeaderOk(CONST EFI_FIRMWARE_VOLUME_HEADER *Header, UINT64 Size);
// The file's whole size, or 0 when its header is not within the volume or its size is
// below its header or runs past the volume's end.
UINT64 FileSizeWithin(CONST EFI_FIRMWARE_VOLUME_HEADER *Volume, CONST EFI_FFS_FILE_HEADER *File);
// The FV-info notifications and the pending-volume notification.
EFI_STATUS EFIAPI FvInfoNotify(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                               VOID *Ppi);
EFI_STATUS EFIAPI PendingFvNotify(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                  VOID *Ppi);

// The section search of the readers, with the found section's data size.
EFI_STATUS FindSectionWithSize(CorePrivateData *Private, BOOLEAN IsFfs3, EFI_SECTION_TYPE SearchType,
                               UINTN SearchInstance, EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData,
                               UINTN *SectionSize, UINT32 *AuthenticationStatus);
// A firmware-volume image file of a known volume becomes new volumes, PPIs and HOBs.
EFI_STATUS ProcessFvFile(CorePrivateData *Private, FvRecord *ParentRecord, EFI_PEI_FILE_HANDLE FileHandle);
