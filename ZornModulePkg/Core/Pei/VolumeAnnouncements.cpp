// New volumes: announced through the volume-info PPIs (waiting when no reader knows their
// format yet), and volume image files turned into volumes, announcements and HOBs.
#include <Library/AssertText.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiHobLib.h>
#include <Library/PeiServicesLib.h>

#include "FwVol.h"

namespace {

// Turns newly announced firmware volumes into core records and unpacks the volume images nested in
// them. FvInfoNotify looks for a reader under the volume's format GUID; without one, the volume is
// parked in PendingFvs until PendingFvNotify runs for that format. Both paths meet in
// EnterAnnouncedVolume, which records the volume and lets ProcessVolumeImages pass its image files
// to ProcessFvFile. That function announces each image again, so these functions can be re-entered
// while a caller is still looping. The Fv and PendingFvs tables may move or shrink meanwhile, so
// the loops hold copies and indexes, not pointers into the tables.
constexpr UINTN kPendingGrowth = 8;
constexpr UINT64 kPage = EFI_PAGE_SIZE;
// A bound for expressions read through a reader of another format, which reports no size.
constexpr UINTN kForeignDepexBound = 0x10000;

// A reader is recognised by the address of its PPI, not by its format GUID. IsFfs3 is written only
// when the result is TRUE, so the caller sets it beforehand.
BOOLEAN OurReader(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *Ppi, BOOLEAN *IsFfs3) {
  if (Ppi == &gPeiFfs2FvPpi.Fv || Ppi == &gPeiFfs3FvPpi.Fv) {
    *IsFfs3 = Ppi == &gPeiFfs3FvPpi.Fv;
    return TRUE;
  }
  return FALSE;
}

BOOLEAN CurrentReader(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *Ppi) {
  return Ppi->Signature == EFI_PEI_FIRMWARE_VOLUME_PPI_SIGNATURE &&
         Ppi->Revision == EFI_PEI_FIRMWARE_VOLUME_PPI_REVISION;
}

// A section of the file through the volume's reader, with its size when the reader is
// ours (0 otherwise).
EFI_STATUS ReadSection(CorePrivateData *Private, EFI_PEI_FIRMWARE_VOLUME_PPI *Reader, EFI_SECTION_TYPE Type,
                       UINTN Instance, EFI_PEI_FILE_HANDLE File, VOID **Data, UINTN *Size, UINT32 *Status) {
  BOOLEAN IsFfs3 = FALSE;
  *Size = 0;
  *Status = 0;
  if (OurReader(Reader, &IsFfs3)) {
    return FindSectionWithSize(Private, IsFfs3, Type, Instance, File, Data, Size, Status);
  }
  // FindSectionByType2 may be called only on a reader with the current signature and revision; an
  // older PPI structure has no such member.
  if (CurrentReader(Reader)) {
    return Reader->FindSectionByType2(Reader, Type, Instance, File, Data, Status);
  }
  // The older call takes no instance and would give the first section for every number. Refusing
  // instances above 0 is what ends the section loop in ProcessFvFile with such a reader.
  return Instance == 0 ? Reader->FindSectionByType(Reader, Type, File, Data) : EFI_NOT_FOUND;
}

// Every volume image file of the volume whose expression holds is processed.
VOID ProcessVolumeImages(CorePrivateData *Private, UINTN RecordIndex) {
  // A null handle starts the search at the first file; each call then goes on from the file found
  // last, so File must keep its value between passes.
  EFI_PEI_FILE_HANDLE File = NULL;
  for (;;) {
    FvRecord Record = Private->Fv[RecordIndex];  // the table may move while images are processed
    if (EFI_ERROR(Record.FvPpi->FindFileByType(Record.FvPpi, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                                               Record.FvHandle, &File))) {
      return;
    }
    VOID *Depex = NULL;
    UINTN DepexSize = 0;
    UINT32 Status = 0;
    // Only an expression that was read and evaluates to FALSE skips the file. A file without a
    // dependency section, or whose section can't be read, is processed.
    if (!EFI_ERROR(ReadSection(Private, Record.FvPpi, EFI_SECTION_PEI_DEPEX, 0, File, &Depex, &DepexSize,
                               &Status)) &&
        !EvaluateDepex(Private, Depex, DepexSize != 0 ? DepexSize : kForeignDepexBound)) {
      continue;
    }
    DEBUG((DEBUG_INFO, "Found firmware volume Image File %p in FV[%d] %p\n", File, (UINT32)RecordIndex,
           Record.FvHeader));
    // The record is addressed afresh by index, because an earlier pass may have moved the table.
    // The result is dropped, so one image that fails does not keep the following files from being
    // tried.
    ProcessFvFile(Private, &Private->Fv[RecordIndex], File);
  }
}

// Appends a waiting volume and registers a callback for the PPI whose GUID is its format. The
// record counts only once its notification has memory; a failed allocation leaves PendingFvCount
// as it was.
EFI_STATUS AddPending(CorePrivateData *Private, CONST EFI_GUID *Format, VOID *FvInfo, UINT32 FvInfoSize,
                      UINT32 AuthenticationStatus) {
  if (Private->PendingFvCount == Private->PendingFvCapacity) {
    // The table grows in steps of eight: capacity 0 becomes 8, and the ninth waiting volume makes
    // it 16. The old table is left behind, as PEI pool memory can't be freed.
    UINTN Capacity = Private->PendingFvCapacity + kPendingGrowth;
    PendingFvRecord *Table = NULL;
    EFI_STATUS Status =
        PeiAllocatePool(ServicesOf(Private), Capacity * sizeof(PendingFvRecord), (VOID **)&Table);
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    MemClear(Table, Capacity * sizeof(PendingFvRecord));
    if (Private->PendingFvCount != 0) {
      MemCopyUnchecked(Table, Private->PendingFvs, Private->PendingFvCount * sizeof(PendingFvRecord));
    }
    Private->PendingFvs = Table;
    Private->PendingFvCapacity = Capacity;
  }
  PendingFvRecord &Pending = Private->PendingFvs[Private->PendingFvCount++];
  GuidCopy(&Pending.FvFormat, Format);
  Pending.FvInfo = FvInfo;
  Pending.FvInfoSize = FvInfoSize;
  Pending.AuthenticationStatus = AuthenticationStatus;
  // This descriptor serves as the template for the registered copy below, which replaces the GUID
  // pointer with one to its own Format.
  Pending.Notify.Flags = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Pending.Notify.Guid = &Pending.FvFormat;
  Pending.Notify.Notify = PendingFvNotify;
  // The database keeps a pointer to what is registered, while pending records move (the
  // table grows, taken records close up): register a copy that stays where it is.
  struct StableNotify {
    EFI_PEI_NOTIFY_DESCRIPTOR Notify;
    EFI_GUID Format;
  } *Stable = NULL;
  EFI_STATUS Status = PeiAllocatePool(ServicesOf(Private), sizeof(*Stable), (VOID **)&Stable);
  if (EFI_ERROR(Status)) {
    // The record was appended last, so lowering the count is enough to take it back.
    Private->PendingFvCount--;
    return Status;
  }
  GuidCopy(&Stable->Format, Format);
  Stable->Notify = Pending.Notify;
  Stable->Notify.Guid = &Stable->Format;
  return RegisterNotifyWorker(Private, &Stable->Notify, TRUE);
}

// A misplaced volume image is copied into boot-services-data pages at its alignment;
// a used-size entry limits the copy, the rest is the erase byte.
EFI_STATUS CopyToAlignedPages(CorePrivateData *Private, EFI_FIRMWARE_VOLUME_HEADER *Image,
                              CONST EFI_FIRMWARE_VOLUME_HEADER *Header, UINT64 Alignment, UINT64 UsedSize,
                              EFI_FIRMWARE_VOLUME_HEADER **Copy) {
  UINT64 Length = Header->FvLength;
  UINT64 Pages = EFI_SIZE_TO_PAGES(Length);
  // Pages come aligned to 4 KiB only, so a larger alignment needs slack to slide the image into
  // place. For 64 KiB that is 16 pages.
  UINT64 Extra = Alignment > kPage ? EFI_SIZE_TO_PAGES(Alignment) : 0;
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (EFI_ERROR(
          PeiAllocatePages(ServicesOf(Private), EfiBootServicesData, (UINTN)(Pages + Extra), &Memory))) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Rounding up with a mask works only for a power of two. Take 4 image pages at 64 KiB alignment:
  // 20 pages allocated at 0x101000 give Aligned 0x110000. The 15 pages before it are freed, and so
  // is the one page from 0x114000 to the end at 0x115000.
  EFI_PHYSICAL_ADDRESS Aligned = (Memory + Alignment - 1) & ~(Alignment - 1);
  if (Extra != 0) {
    if (Aligned > Memory) {
      PeiFreePages(ServicesOf(Private), Memory, (UINTN)((Aligned - Memory) / kPage));
    }
    EFI_PHYSICAL_ADDRESS End = Memory + (Pages + Extra) * kPage, UsedEnd = Aligned + Pages * kPage;
    if (End > UsedEnd) {
      PeiFreePages(ServicesOf(Private), UsedEnd, (UINTN)((End - UsedEnd) / kPage));
    }
  }
  UINT8 *Target = (UINT8 *)(UINTN)Aligned;
  if (UsedSize != 0) {
    // The polarity bit tells which value erased flash bits read as, so the filled tail looks like
    // untouched flash.
    UINT8 Erase = (Header->Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 0xFF : 0;
    DEBUG((DEBUG_INFO, "FV at 0x%x has 0x%x used size, and erase byte is 0x%02x\n", Image, (UINT32)UsedSize,
           Erase));
    MemCopyUnchecked(Target, Image, (UINTN)UsedSize);
    // UsedSize must not exceed Length, or the subtraction wraps; ProcessFvFile checks this before
    // it calls.
    MemFill(Target + UsedSize, (UINTN)(Length - UsedSize), Erase);
  } else {
    MemCopyUnchecked(Target, Image, (UINTN)Length);
  }
  *Copy = (EFI_FIRMWARE_VOLUME_HEADER *)Target;
  return EFI_SUCCESS;
}

// The used size of a volume's extended header, or 0 without one. The header is known to
// hold together.
UINT64 UsedSizeOf(CONST EFI_FIRMWARE_VOLUME_HEADER *Volume) {
  // Fields are copied out byte by byte, since the image may not be aligned yet when this runs.
  UINT16 ExtOffset;
  MemCopyUnchecked(&ExtOffset, (CONST UINT8 *)Volume + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset),
                   sizeof(ExtOffset));
  if (ExtOffset == 0) {
    return 0;
  }
  CONST UINT8 *Ext = (CONST UINT8 *)Volume + ExtOffset;
  UINT32 ExtSize;
  MemCopyUnchecked(&ExtSize, Ext + OFFSET_OF(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize), sizeof(ExtSize));
  UINT32 Offset = sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER);
  // Entries lie one after another behind the 20-byte extended header. With ExtSize 28, an 8-byte
  // used-size entry at offset 20 fits exactly, and its value is read from offset 24.
  while (Offset + sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY) <= ExtSize) {
    EFI_FIRMWARE_VOLUME_EXT_ENTRY Entry;
    MemCopyUnchecked(&Entry, Ext + Offset, sizeof(Entry));
    // An entry smaller than its own 4-byte header could stop the walk from advancing, and one
    // reaching past the header would be read out of bounds. Either ends the search as if no used
    // size were given.
    if (Entry.ExtEntrySize < sizeof(Entry) || Offset + Entry.ExtEntrySize > ExtSize) {
      return 0;
    }
    // The least size of 8 is the 4-byte entry header plus the 4-byte value.
    if (Entry.ExtEntryType == EFI_FV_EXT_TYPE_USED_SIZE_TYPE && Entry.ExtEntrySize >= 8) {
      UINT32 Used;
      MemCopyUnchecked(&Used, Ext + Offset + sizeof(Entry), sizeof(Used));
      return Used;
    }
    Offset += Entry.ExtEntrySize;
  }
  return 0;
}

// Steps 3 to 6 of an announcement once a reader is known: enter the volume unless it is
// known already, then its volume images.
EFI_STATUS EnterAnnouncedVolume(CorePrivateData *Private, EFI_PEI_FIRMWARE_VOLUME_PPI *Reader, VOID *FvInfo,
                                UINT32 FvInfoSize, UINT32 AuthenticationStatus, BOOLEAN UpdateStatus,
                                CONST CHAR8 *CorruptMessage) {
  EFI_PEI_FV_HANDLE Handle = NULL;
  // The reader has to run before the duplicate check, because the handle it returns is the key by
  // which known volumes are found.
  EFI_STATUS Status = Reader->ProcessVolume(Reader, FvInfo, FvInfoSize, &Handle);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, CorruptMessage, FvInfo));
    return Status;
  }
  FvRecord *Known = FindVolumeRecord(Private, Handle);
  if (Known != NULL) {
    // Only an Info2 announcement carries an authentication status. A volume first announced in the
    // plain form is entered with status 0 and corrected here when its Info2 form follows; a plain
    // one must not reset a status already recorded.
    if (UpdateStatus && Known->AuthenticationStatus != AuthenticationStatus) {
      Known->AuthenticationStatus = AuthenticationStatus;
      DEBUG((DEBUG_INFO, "Update AuthenticationStatus of the %dth FV to 0x%x!\n",
             (UINT32)(Known - Private->Fv), AuthenticationStatus));
    }
    DEBUG((DEBUG_INFO, "The FV %p has already been processed!\n", FvInfo));
    return EFI_SUCCESS;
  }
  Status =
      AddVolumeRecord(Private, (EFI_FIRMWARE_VOLUME_HEADER *)FvInfo, Reader, Handle, AuthenticationStatus);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The new record is taken to be the last one. Its index is passed instead of a pointer, since
  // nested volumes may move the table.
  ProcessVolumeImages(Private, Private->FvCount - 1);
  return EFI_SUCCESS;
}

}  // namespace

// Serves both volume-info PPIs; the GUID in the descriptor tells which structure Ppi points to.
EFI_STATUS EFIAPI FvInfoNotify(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                               VOID *Ppi) {
  CorePrivateData *Private = CoreFromServices((CONST EFI_PEI_SERVICES **)PeiServices);
  if (Private == NULL || Ppi == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  BOOLEAN Info2 = CompareGuid(NotifyDescriptor->Guid, &gEfiPeiFirmwareVolumeInfo2PpiGuid);
  EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI Info;
  MemClear(&Info, sizeof(Info));
  // The plain structure is a shorter prefix of the Info2 one. Copying only its own size avoids
  // reading past it, and AuthenticationStatus keeps the 0 from the clearing above.
  MemCopyUnchecked(
      &Info, Ppi,
      Info2 ? sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI) : sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI));
  if (Info.FvInfo == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (CompareGuid(&Info.FvFormat, &gEfiFirmwareFileSystem2Guid) &&
      Info.FvInfoSize >= sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
    ASSERT(CompareGuid(&((EFI_FIRMWARE_VOLUME_HEADER *)Info.FvInfo)->FileSystemGuid,
                       &gEfiFirmwareFileSystem2Guid));
  }
  EFI_PEI_FIRMWARE_VOLUME_PPI *Reader = NULL;
  // Readers are published under the GUID of the format they read, so the volume's format doubles
  // as the PPI to look up and, if it is absent, to wait for.
  if (EFI_ERROR(PeiLocatePpi(ServicesOf(Private), &Info.FvFormat, 0, NULL, (VOID **)&Reader)) ||
      Reader == NULL) {
    DEBUG((DEBUG_ERROR, "Fail to process FV %p because no corresponding EFI_FIRMWARE_VOLUME_PPI is found!\n",
           Info.FvInfo));
    AddPending(Private, &Info.FvFormat, Info.FvInfo, Info.FvInfoSize, Info.AuthenticationStatus);
    return EFI_SUCCESS;
  }
  return EnterAnnouncedVolume(Private, Reader, Info.FvInfo, Info.FvInfoSize, Info.AuthenticationStatus, Info2,
                              "Fail to process new found FV, FV may be corrupted!\n");
}

EFI_STATUS EFIAPI PendingFvNotify(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                  VOID *Ppi) {
  CorePrivateData *Private = CoreFromServices((CONST EFI_PEI_SERVICES **)PeiServices);
  if (Private == NULL || Ppi == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID Format;
  GuidCopy(&Format, NotifyDescriptor->Guid);
  // The search restarts at index 0 after every volume, because entering one may add or remove
  // pending records. One call drains all records of the format, so further notifications
  // registered for it find nothing and return success.
  for (;;) {
    UINTN Index = 0;
    while (Index < Private->PendingFvCount && !CompareGuid(&Private->PendingFvs[Index].FvFormat, &Format)) {
      Index++;
    }
    if (Index == Private->PendingFvCount) {
      return EFI_SUCCESS;
    }
    // The record is copied and taken out before the volume is entered. A nested call then can't
    // pick it up again, and the loop ends even when the volume turns out to be corrupt.
    PendingFvRecord Pending = Private->PendingFvs[Index];
    for (UINTN Next = Index + 1; Next < Private->PendingFvCount; Next++) {
      Private->PendingFvs[Next - 1] = Private->PendingFvs[Next];
    }
    Private->PendingFvCount--;
    EnterAnnouncedVolume(Private, (EFI_PEI_FIRMWARE_VOLUME_PPI *)Ppi, Pending.FvInfo, Pending.FvInfoSize,
                         Pending.AuthenticationStatus, FALSE,
                         "Fail to process the FV 0x%p, FV may be corrupted!\n");
  }
}

// Handles every volume image section of one file: check, align, announce, then describe in HOBs. A
// file whose name is already in an FV2 HOB is left alone with success.
EFI_STATUS ProcessFvFile(CorePrivateData *Private, FvRecord *ParentRecord, EFI_PEI_FILE_HANDLE FileHandle) {
  // Announcing images may grow the volume table: keep what is needed of the parent.
  FvRecord Parent = *ParentRecord;
  EFI_PEI_FIRMWARE_VOLUME_PPI *Reader = Parent.FvPpi;
  CONST EFI_FFS_FILE_HEADER *File = (CONST EFI_FFS_FILE_HEADER *)FileHandle;

  for (EFI_PEI_HOB_POINTERS Hob = {(EFI_HOB_GENERIC_HEADER *)FindNextHobOfType(EFI_HOB_TYPE_FV2,
                                                                               Private->HobList)};
       Hob.Raw != NULL; Hob.Raw = (UINT8 *)FindNextHobOfType(EFI_HOB_TYPE_FV2, GET_NEXT_HOB(Hob))) {
    // The length check keeps FileName from being read out of a HOB too short to hold it. The match
    // rests on the file name alone.
    if (Hob.Header->HobLength >= sizeof(EFI_HOB_FIRMWARE_VOLUME2) &&
        CompareGuid(&Hob.FirmwareVolume2->FileName, &File->Name)) {
      DEBUG((DEBUG_INFO, "FV file %p has been dispatched!\r\n", FileHandle));
      return EFI_SUCCESS;
    }
  }

  // The loop is left only through a return. For a file with two good images, passes 0 and 1
  // announce them and pass 2 finds no section, which counts as success.
  for (UINTN Index = 0;; Index++) {
    VOID *Data = NULL;
    UINTN DataSize = 0;
    UINT32 AuthenticationStatus = 0;
    EFI_STATUS Status;
    Status = ReadSection(Private, Reader, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Index, FileHandle, &Data,
                         &DataSize, &AuthenticationStatus);
    if (!EFI_ERROR(Status) && CheckModuleSecurity(Private, Parent.FvHandle, FileHandle,
                                                  AuthenticationStatus) == EFI_SECURITY_VIOLATION) {
      Status = EFI_SECURITY_VIOLATION;
    }
    EFI_FIRMWARE_VOLUME_HEADER *Image = (EFI_FIRMWARE_VOLUME_HEADER *)Data;
    UINT64 UsedSize = 0;
    EFI_FIRMWARE_VOLUME_HEADER Header;  // the image may lie at any address
    if (!EFI_ERROR(Status)) {
      // The image must lie within its section, and its used size within its length.
      UINT64 Room = DataSize != 0 ? DataSize : MAX_UINT64;
      MemCopyUnchecked(&Header, Image, sizeof(Header));
      // A reader that reports no section size leaves Room at MAX_UINT64, so the section then sets
      // no limit on the volume.
      if (!VolumeHeaderOk(Image, Room)) {
        Status = EFI_VOLUME_CORRUPTED;
      } else {
        UsedSize = UsedSizeOf(Image);
        if (UsedSize > Header.FvLength) {
          Status = EFI_VOLUME_CORRUPTED;
        }
      }
    }
    if (!EFI_ERROR(Status)) {
      // Below 8 bytes even a weakly aligned image is copied: the reader reads its header
      // fields in place.
      UINT64 Alignment = 8;
      if ((Header.Attributes & EFI_FVB2_WEAK_ALIGNMENT) == 0) {
        // The attribute holds the exponent: 16 asks for 64 KiB, while 0 to 2 would give 1, 2 or 4
        // and are raised to 8.
        Alignment = 1ull << ((Header.Attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT);
        if (Alignment < 8) {
          Alignment = 8;
        }
        DEBUG((DEBUG_INFO, "%a() FV at 0x%x, FvAlignment required is 0x%x\n", "ProcessFvFile", Image,
               (UINT32)Alignment));
      }
      // An image at 0x81234 that needs 16 bytes has remainder 4 and is copied. Image then points
      // to the copy, so the announcements and HOBs below name the aligned address.
      if (((UINTN)Image & (Alignment - 1)) != 0) {
        Status = CopyToAlignedPages(Private, Image, &Header, Alignment, UsedSize, &Image);
      }
    }
    if (EFI_ERROR(Status)) {
      // A failure on the first section is the caller's result; once an image has been announced,
      // any later failure just ends the file with success.
      return Index > 0 ? EFI_SUCCESS : Status;
    }

    EFI_FV_INFO ParentInfo;
    EFI_FV_FILE_INFO FileInfo;
    Status = Reader->GetVolumeInfo(Reader, Parent.FvHandle, &ParentInfo);
    ASSERT_EFI_ERROR(Status);
    if (!EFI_ERROR(Status)) {
      Status = Reader->GetFileInfo(Reader, FileHandle, &FileInfo);
      ASSERT_EFI_ERROR(Status);
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINT32 Length = (UINT32)Image->FvLength;
    FvInfoPpiInstall(FALSE, &Image->FileSystemGuid, Image, Length, &ParentInfo.FvName, &FileInfo.FileName,
                     AuthenticationStatus);
    FvInfoPpiInstall(TRUE, &Image->FileSystemGuid, Image, Length, &ParentInfo.FvName, &FileInfo.FileName,
                     AuthenticationStatus);
    FvHobBuild((UINTN)Image, Image->FvLength);
    // This HOB carries the file name that the search at the top looks for. It is built after that
    // search, so it stops a later call for the same file but not the remaining images of this one.
    Fv2HobBuild((UINTN)Image, Image->FvLength, &ParentInfo.FvName, &FileInfo.FileName);
    Fv3HobBuild((UINTN)Image, Image->FvLength, AuthenticationStatus, TRUE, &ParentInfo.FvName,
                &FileInfo.FileName);
  }
}
