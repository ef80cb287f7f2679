// The FFS services of the services table, the volume table, and first-entry steps 5 to 7:
// the two readers, the boot volume as record 0 and the volume-info notifications.
#include <Library/AssertText.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiServicesTablePointerLib.h>

#include "FwVol.h"

namespace {

// Routes the firmware file services to the reader that handles the volume in question.
// CoreInstallVolumeServices publishes the two readers, has one of them accept the boot volume,
// records it and then registers for volume announcements. The table in CorePrivateData is the
// shared state: AddVolumeRecord grows it, and lookups by volume handle or by file address yield
// the record whose FvPpi a service calls. CoreReinstallVolumeServices swaps the readers of a
// previous core image for this image's, both in the PPI database and in the records.
EFI_PEI_PPI_DESCRIPTOR mFfs2Ppi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                   &gEfiFirmwareFileSystem2Guid, &gPeiFfs2FvPpi.Fv};
EFI_PEI_PPI_DESCRIPTOR mFfs3Ppi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                   &gEfiFirmwareFileSystem3Guid, &gPeiFfs3FvPpi.Fv};
// The terminate flag sits on the second entry alone, so one registration covers both announcement
// GUIDs, and both lead to FvInfoNotify.
EFI_PEI_NOTIFY_DESCRIPTOR mFvInfoNotifies[2] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &gEfiPeiFirmwareVolumeInfoPpiGuid, FvInfoNotify},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
     &gEfiPeiFirmwareVolumeInfo2PpiGuid, FvInfoNotify}};

// Guards the calls to GetFileInfo2 and FindSectionByType2, which a reader of an older PPI revision
// need not have. The revision must match exactly, so a different one is refused even if it is
// newer.
BOOLEAN CurrentReader(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *Ppi) {
  return Ppi->Signature == EFI_PEI_FIRMWARE_VOLUME_PPI_SIGNATURE &&
         Ppi->Revision == EFI_PEI_FIRMWARE_VOLUME_PPI_REVISION;
}

// NULL covers three cases alike: no core data, an unknown handle, and a record that has no reader.
// The result points into the table, so it should be used before a further AddVolumeRecord can move
// the table.
FvRecord *ReaderOfVolume(EFI_PEI_FV_HANDLE VolumeHandle) {
  CorePrivateData *Private = CoreFromIdt();
  if (Private == NULL) {
    return NULL;
  }
  FvRecord *Record = FindVolumeRecord(Private, VolumeHandle);
  return Record != NULL && Record->FvPpi != NULL ? Record : NULL;
}

// A file handle is the address of the file's header, so the volume is found by address range and
// not by a stored link.
FvRecord *ReaderOfFile(EFI_PEI_FILE_HANDLE FileHandle) {
  CorePrivateData *Private = CoreFromIdt();
  if (Private == NULL || FileHandle == NULL) {
    return NULL;
  }
  FvRecord *Record = VolumeOfFile(Private, FileHandle);
  return Record != NULL && Record->FvPpi != NULL ? Record : NULL;
}

}  // namespace

// Handles are not checked for duplicates when added; the earliest record wins here.
FvRecord *FindVolumeRecord(CorePrivateData *Private, EFI_PEI_FV_HANDLE Handle) {
  for (UINTN Index = 0; Index < Private->FvCount; Index++) {
    if (Private->Fv[Index].FvHandle == Handle) {
      return &Private->Fv[Index];
    }
  }
  return NULL;
}

// Picks the innermost volume that contains the address. With one volume at 0x1000 of length 0x8000
// and another nested at 0x3000 of length 0x1000, a file at 0x3048 lies in both, and the higher
// base, 0x3000, is chosen whatever the order of the records.
FvRecord *VolumeOfFile(CorePrivateData *Private, CONST VOID *File) {
  FvRecord *Best = NULL;
  UINTN Address = (UINTN)File;
  for (UINTN Index = 0; Index < Private->FvCount; Index++) {
    FvRecord &Record = Private->Fv[Index];
    UINTN Base = (UINTN)Record.FvHeader;
    // The volume's own base is excluded, because its header lies there and not a file. Comparing
    // the distance with the length avoids forming Base + FvLength, which could wrap.
    if (Address > Base && Address - Base <= Record.FvHeader->FvLength - 1 &&
        (Best == NULL || Base > (UINTN)Best->FvHeader)) {
      Best = &Record;
    }
  }
  return Best;
}

// Appends a record and leaves the table as it was if memory runs out. The header is read for the
// debug line, so it must be valid by then.
EFI_STATUS AddVolumeRecord(CorePrivateData *Private, EFI_FIRMWARE_VOLUME_HEADER *Header,
                           EFI_PEI_FIRMWARE_VOLUME_PPI *FvPpi, EFI_PEI_FV_HANDLE Handle,
                           UINT32 AuthenticationStatus) {
  // A full table is replaced by one larger by FV_TABLE_GROWTH records; a count and capacity of 0
  // also take this path for the first volume.
  if (Private->FvCount == Private->FvCapacity) {
    UINTN Capacity = Private->FvCapacity + FV_TABLE_GROWTH;
    FvRecord *Table = NULL;
    EFI_STATUS Status = PeiAllocatePool(ServicesOf(Private), Capacity * sizeof(FvRecord), (VOID **)&Table);
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    MemClear(Table, Capacity * sizeof(FvRecord));
    if (Private->FvCount != 0) {
      MemCopyUnchecked(Table, Private->Fv, Private->FvCount * sizeof(FvRecord));
    }
    // The switch comes after the copy, so a failed allocation above leaves the old table in use.
    // Pointers to records taken before this step now refer to the old copy.
    Private->Fv = Table;
    Private->FvCapacity = Capacity;
  }
  // The old count becomes the new record's index, which is also the Instance that
  // PeiFfsFindNextVolume accepts for it.
  UINTN Index = Private->FvCount++;
  FvRecord &Record = Private->Fv[Index];
  // Fields without an argument here, such as PeimState, must start as zero: PeiRegisterForShadow
  // tests PeimState for NULL.
  MemClear(&Record, sizeof(Record));
  Record.FvHeader = Header;
  Record.FvPpi = FvPpi;
  Record.FvHandle = Handle;
  Record.AuthenticationStatus = AuthenticationStatus;
  DEBUG((DEBUG_INFO, "The %dth FV start address is 0x%11p, size is 0x%08x, handle is 0x%p\n", (UINT32)Index,
         Header, (UINT32)Header->FvLength, Handle));
  return EFI_SUCCESS;
}

namespace {

// The reader the previous image installed for Format gives way to this image's: in the
// database and in every volume record that uses it.
VOID ReinstallReader(CorePrivateData *Private, CONST EFI_GUID *Format, EFI_PEI_PPI_DESCRIPTOR *Own) {
  EFI_PEI_PPI_DESCRIPTOR *Previous = NULL;
  VOID *PreviousReader = NULL;
  EFI_STATUS Status = PeiLocatePpi(ServicesOf(Private), Format, 0, &Previous, &PreviousReader);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    return;
  }
  // Done before the records change, so a failure leaves them with the reader they had.
  Status = PeiReInstallPpi(ServicesOf(Private), Previous, Own);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    return;
  }
  // Records hold the reader's address directly and do not see the database change. Those that use
  // some other reader are left alone.
  for (UINTN Index = 0; Index < Private->FvCount; Index++) {
    if (Private->Fv[Index].FvPpi == PreviousReader) {
      Private->Fv[Index].FvPpi = (EFI_PEI_FIRMWARE_VOLUME_PPI *)Own->Ppi;
    }
  }
}

}  // namespace

VOID CoreReinstallVolumeServices(CorePrivateData *Private) {
  ReinstallReader(Private, &gEfiFirmwareFileSystem2Guid, &mFfs2Ppi);
  ReinstallReader(Private, &gEfiFirmwareFileSystem3Guid, &mFfs3Ppi);
}

// The order matters: the readers must be in the database before the boot volume's format can be
// looked up there, and the boot volume is recorded before the notifications are registered, so
// that volumes announced through them come after it.
VOID CoreInstallVolumeServices(CorePrivateData *Private, CONST EFI_SEC_PEI_HAND_OFF *SecCoreData) {
  EFI_STATUS Status = InstallPpiWorker(Private, &mFfs2Ppi, FALSE);
  ASSERT_EFI_ERROR(Status);
  Status = InstallPpiWorker(Private, &mFfs3Ppi, FALSE);
  ASSERT_EFI_ERROR(Status);

  // The boot volume: the reader of its format, its length from its own header.
  EFI_FIRMWARE_VOLUME_HEADER *Boot = (EFI_FIRMWARE_VOLUME_HEADER *)SecCoreData->BootFirmwareVolumeBase;
  if (Boot != NULL) {
    EFI_PEI_FIRMWARE_VOLUME_PPI *Reader = NULL;
    EFI_PEI_FV_HANDLE Handle = NULL;
    // The format GUID in the volume header doubles as the PPI GUID of its reader. A format without
    // an installed reader ends in an error, and the volume is not recorded.
    Status = PeiLocatePpi(ServicesOf(Private), &Boot->FileSystemGuid, 0, NULL, (VOID **)&Reader);
    ASSERT_EFI_ERROR(Status);
    if (!EFI_ERROR(Status)) {
      Status = Reader->ProcessVolume(Reader, Boot, (UINTN)Boot->FvLength, &Handle);
      ASSERT_EFI_ERROR(Status);
    }
    // Status holds the result of the lookup or, if that worked, of ProcessVolume, so one test
    // covers both; Handle is set when it passes.
    if (!EFI_ERROR(Status)) {
      AddVolumeRecord(Private, Boot, Reader, Handle, 0);
    }
  }

  Status = RegisterNotifyWorker(Private, mFvInfoNotifies, FALSE);
  ASSERT_EFI_ERROR(Status);

  CoreInstallLoadFile(Private);
}

// Instance is a plain index into the table. With two records, 0 and 1 return handles, while 2
// returns EFI_NOT_FOUND and sets the handle to NULL, which ends a caller's loop.
EFI_STATUS EFIAPI PeiFfsFindNextVolume(CONST EFI_PEI_SERVICES **PeiServices, UINTN Instance,
                                       EFI_PEI_FV_HANDLE *VolumeHandle) {
  CorePrivateData *Private = CoreFromServices(PeiServices);
  if (VolumeHandle == NULL || Private == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (Instance >= Private->FvCount) {
    *VolumeHandle = NULL;
    return EFI_NOT_FOUND;
  }
  *VolumeHandle = Private->Fv[Instance].FvHandle;
  return EFI_SUCCESS;
}

// The file handle is both input and output: NULL starts at the first file, and a handle from an
// earlier call continues after that file.
EFI_STATUS EFIAPI PeiFfsFindNextFile(CONST EFI_PEI_SERVICES **PeiServices, EFI_FV_FILETYPE SearchType,
                                     CONST EFI_PEI_FV_HANDLE VolumeHandle, EFI_PEI_FILE_HANDLE *FileHandle) {
  FvRecord *Record = ReaderOfVolume(VolumeHandle);
  if (Record == NULL) {
    return EFI_NOT_FOUND;
  }
  return Record->FvPpi->FindFileByType(Record->FvPpi, SearchType, VolumeHandle, FileHandle);
}

EFI_STATUS EFIAPI PeiFfsFindFileByName(CONST EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                       EFI_PEI_FILE_HANDLE *FileHandle) {
  if (FileName == NULL || VolumeHandle == NULL || FileHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  FvRecord *Record = ReaderOfVolume(VolumeHandle);
  if (Record == NULL) {
    return EFI_NOT_FOUND;
  }
  // The reader gets the address of the local parameter, so a change to it does not reach the
  // caller. As NULL was refused above, the readers here search this one volume and not the whole
  // table.
  return Record->FvPpi->FindFileByName(Record->FvPpi, FileName, &VolumeHandle, FileHandle);
}

// Bad arguments and an unknown volume both give EFI_INVALID_PARAMETER, whereas the search services
// answer EFI_NOT_FOUND for an unknown volume.
EFI_STATUS EFIAPI PeiFfsGetVolumeInfo(EFI_PEI_FV_HANDLE VolumeHandle, EFI_FV_INFO *VolumeInfo) {
  FvRecord *Record = VolumeHandle == NULL || VolumeInfo == NULL ? NULL : ReaderOfVolume(VolumeHandle);
  if (Record == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  return Record->FvPpi->GetVolumeInfo(Record->FvPpi, VolumeHandle, VolumeInfo);
}

EFI_STATUS EFIAPI PeiFfsGetFileInfo(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO *FileInfo) {
  FvRecord *Record = FileInfo == NULL ? NULL : ReaderOfFile(FileHandle);
  if (Record == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  return Record->FvPpi->GetFileInfo(Record->FvPpi, FileHandle, FileInfo);
}

// Needs a reader that passes CurrentReader, unlike PeiFfsGetFileInfo, which uses the older member.
EFI_STATUS EFIAPI PeiFfsGetFileInfo2(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO2 *FileInfo) {
  FvRecord *Record = FileInfo == NULL ? NULL : ReaderOfFile(FileHandle);
  if (Record == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (!CurrentReader(Record->FvPpi)) {
    return EFI_UNSUPPORTED;
  }
  return Record->FvPpi->GetFileInfo2(Record->FvPpi, FileHandle, FileInfo);
}

EFI_STATUS EFIAPI PeiFfsFindSectionData(CONST EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE SectionType,
                                        EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData) {
  FvRecord *Record = ReaderOfFile(FileHandle);
  if (Record == NULL) {
    return EFI_NOT_FOUND;
  }
  return Record->FvPpi->FindSectionByType(Record->FvPpi, SectionType, FileHandle, SectionData);
}

// SectionInstance counts from 0 for the first match. A reader that fails CurrentReader gives
// EFI_UNSUPPORTED before the newer member is touched.
EFI_STATUS EFIAPI PeiFfsFindSectionData3(CONST EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE SectionType,
                                         UINTN SectionInstance, EFI_PEI_FILE_HANDLE FileHandle,
                                         VOID **SectionData, UINT32 *AuthenticationStatus) {
  FvRecord *Record = ReaderOfFile(FileHandle);
  if (Record == NULL) {
    return EFI_NOT_FOUND;
  }
  if (!CurrentReader(Record->FvPpi)) {
    return EFI_UNSUPPORTED;
  }
  return Record->FvPpi->FindSectionByType2(Record->FvPpi, SectionType, SectionInstance, FileHandle,
                                           SectionData, AuthenticationStatus);
}

EFI_STATUS EFIAPI PeiRegisterForShadow(EFI_PEI_FILE_HANDLE FileHandle) {
  // Only the module being dispatched may ask.
  CorePrivateData *Private = CoreFromIdt();
  if (Private == NULL || Private->CurrentFileHandle == NULL || FileHandle != Private->CurrentFileHandle ||
      Private->CurrentFvIndex >= Private->FvCount) {
    return EFI_NOT_FOUND;
  }
  FvRecord &Record = Private->Fv[Private->CurrentFvIndex];
  // A volume may have no state array yet, and the file index must lie within it before the entry
  // is referenced.
  if (Record.PeimState == NULL || Private->CurrentFileIndex >= Record.PeimCount) {
    return EFI_NOT_FOUND;
  }
  UINT8 &State = Record.PeimState[Private->CurrentFileIndex];
  // States 0 and 1 move to 2; a second request finds 2 and gets EFI_ALREADY_STARTED, so the state
  // is not lowered from a higher value.
  if (State >= 2) {
    return EFI_ALREADY_STARTED;
  }
  State = 2;
  return EFI_SUCCESS;
}
