// Wrappers over the services table: each fetches the table and calls its member.
#include <Library/AssertText.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/FirmwareVolumeInfo.h>

namespace {

// A 16-byte pool copy of Guid, or NULL for a NULL Guid or when pool fails (assertion).
EFI_GUID *PoolGuidCopy(CONST EFI_GUID *Guid) {
  // NULL stands for an absent parent and is passed on without an assertion.
  if (Guid == NULL) {
    return NULL;
  }
  EFI_GUID *Copy = (EFI_GUID *)PeiPoolAlloc(sizeof(EFI_GUID));
  ASSERT_TEXT(Copy != NULL, "Buffer != ((void *) 0)");
  if (Copy != NULL) {
    GuidCopy(Copy, Guid);
  }
  return Copy;
}

}  // namespace

extern "C" {

// The services pointer must be stored before this or any other wrapper here runs, since it is
// dereferenced at once.
EFI_STATUS EFIAPI PpiInstall(CONST EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  CONST EFI_PEI_SERVICES **PeiServices = FetchPeiServicesPointer();
  return (*PeiServices)->InstallPpi(PeiServices, PpiList);
}

EFI_STATUS EFIAPI PpiReinstall(CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi, CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi) {
  CONST EFI_PEI_SERVICES **PeiServices = FetchPeiServicesPointer();
  return (*PeiServices)->ReInstallPpi(PeiServices, OldPpi, NewPpi);
}

// Instance counts from 0 among the PPIs with the same GUID. PpiDescriptor may be NULL when only
// the interface is wanted, as in the PCD wrappers.
EFI_STATUS EFIAPI PpiLocate(CONST EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                            VOID **Ppi) {
  CONST EFI_PEI_SERVICES **PeiServices = FetchPeiServicesPointer();
  return (*PeiServices)->LocatePpi(PeiServices, Guid, Instance, PpiDescriptor, Ppi);
}

EFI_STATUS EFIAPI PpiNotify(CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  CONST EFI_PEI_SERVICES **PeiServices = FetchPeiServicesPointer();
  return (*PeiServices)->NotifyPpi(PeiServices, NotifyList);
}

// Pages counts 4 KiB units, and the address comes back through Memory as a physical address.
EFI_STATUS EFIAPI PagesAllocateTyped(EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  CONST EFI_PEI_SERVICES **PeiServices = FetchPeiServicesPointer();
  return (*PeiServices)->AllocatePages(PeiServices, MemoryType, Pages, Memory);
}

EFI_STATUS EFIAPI PeiFindRawSection(EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData) {
  CONST EFI_PEI_SERVICES **PeiServices = FetchPeiServicesPointer();
  return (*PeiServices)->FfsFindSectionData(PeiServices, EFI_SECTION_RAW, FileHandle, SectionData);
}

// Folds the status into the pointer, with no assertion, so callers decide how serious a failure
// is. The contents are not cleared here; PeiPoolAllocZeroed does that.
VOID *EFIAPI PeiPoolAlloc(UINTN Size) {
  CONST EFI_PEI_SERVICES **PeiServices = FetchPeiServicesPointer();
  VOID *Buffer = NULL;
  EFI_STATUS Status = (*PeiServices)->AllocatePool(PeiServices, Size, &Buffer);
  return EFI_ERROR(Status) ? NULL : Buffer;
}

// For callers that need the service's status, not just NULL.
EFI_STATUS EFIAPI PoolAllocateRaw(UINTN Size, VOID **Buffer) {
  CONST EFI_PEI_SERVICES **PeiServices = FetchPeiServicesPointer();
  return (*PeiServices)->AllocatePool(PeiServices, Size, Buffer);
}

// Zero pages give NULL without asking the service, so NULL means either an empty request or a
// failed one.
VOID *EFIAPI PagesAllocate(UINTN Pages) {
  if (Pages == 0) {
    return NULL;
  }
  EFI_PHYSICAL_ADDRESS Memory = 0;
  EFI_STATUS Status = PagesAllocateTyped(EfiBootServicesData, Pages, &Memory);
  return EFI_ERROR(Status) ? NULL : (VOID *)(UINTN)Memory;
}

// Announces a firmware volume to the core by building a record and a descriptor in pool and
// installing them. InfoForm1 selects the older record, which has no authentication status; that
// argument is then ignored.
VOID EFIAPI FvInfoPpiInstall(BOOLEAN InfoForm1, CONST EFI_GUID *FvFormat, VOID *FvInfo, UINT32 FvInfoSize,
                             CONST EFI_GUID *ParentFvName, CONST EFI_GUID *ParentFileName,
                             UINT32 AuthenticationStatus) {
  ASSERT_TEXT(FvInfo != NULL, "FvInfo != ((void *) 0)");
  if (FvInfo == NULL) {
    return;
  }
  // Both forms begin alike; the second adds the authentication status.
  UINTN RecordSize =
      InfoForm1 ? sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI) : sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI);
  // The pointer has the larger type, but only RecordSize bytes belong to it. On a 64-bit build
  // that is 48 for the first form and 56 for the second, whose extra field starts at offset 48.
  EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI *Record = (EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI *)PeiPoolAlloc(RecordSize);
  ASSERT_TEXT(Record != NULL, "FvInfoPpi != ((void *) 0)");
  if (Record == NULL) {
    return;
  }
  MemClear(Record, RecordSize);
  if (FvFormat != NULL) {
    GuidCopy(&Record->FvFormat, FvFormat);
  } else {
    GuidCopy(&Record->FvFormat, &gEfiFirmwareFileSystem2Guid);
    // Only with a NULL FvFormat is FvInfo read as a volume header; it must then be a volume in the
    // default format filled in above.
    ASSERT_TEXT(
        CompareGuid(&((EFI_FIRMWARE_VOLUME_HEADER *)FvInfo)->FileSystemGuid, &gEfiFirmwareFileSystem2Guid),
        "CompareGuid (&(((EFI_FIRMWARE_VOLUME_HEADER *) FvInfo)->FileSystemGuid), "
        "&gEfiFirmwareFileSystem2Guid)");
  }
  Record->FvInfo = FvInfo;
  Record->FvInfoSize = FvInfoSize;
  // The record holds pointers to the names, so pool copies keep them valid after the caller's own
  // GUIDs are gone.
  Record->ParentFvName = PoolGuidCopy(ParentFvName);
  Record->ParentFileName = PoolGuidCopy(ParentFileName);
  // In the first form this field lies beyond the allocated record, so it must not be written.
  if (!InfoForm1) {
    Record->AuthenticationStatus = AuthenticationStatus;
  }

  EFI_PEI_PPI_DESCRIPTOR *Descriptor = (EFI_PEI_PPI_DESCRIPTOR *)PeiPoolAlloc(sizeof(EFI_PEI_PPI_DESCRIPTOR));
  ASSERT_TEXT(Descriptor != NULL, "FvInfoPpiDescriptor != ((void *) 0)");
  if (Descriptor == NULL) {
    return;
  }
  // The descriptor is a list of one; without the terminate flag the core would read on past it for
  // another entry.
  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid = InfoForm1 ? &gEfiPeiFirmwareVolumeInfoPpiGuid : &gEfiPeiFirmwareVolumeInfo2PpiGuid;
  // The core keeps using the descriptor and the record after the install, so both stay allocated.
  Descriptor->Ppi = Record;
  EFI_STATUS Status = PpiInstall(Descriptor);
  ASSERT_EFI_ERROR(Status);
}

}  // extern "C"
