// Booting one load option: "BootCurrent", ready-to-boot, the memory-type sizing for the
// next boot, the image behind a possibly short-form path, and its start.
#include <Guid/FileInfo.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerDriverHealth.h>
#include <Library/BootManagerLib.h>
#include <Library/BootManagerRoutines.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Pi/PiHob.h>
#include <Protocol/BootLogo.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadFile.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>

// Boots one load option and leaves the outcome in the record's BootStatus instead of returning it.
// Control runs from choosing the number for "BootCurrent", through ready-to-boot and the
// memory-type sizing, to a walk over candidate full paths until one of them yields an application
// image, which is then loaded and started. The image bytes and paths pass between the helpers as
// pool memory that the caller owns. The devices must be connected before the paths are expanded,
// and a RAM disk behind a path must stay until its image has returned. The pointer here may be
// null, and the repair of the controllers is then skipped.
extern "C" VOID(EFIAPI *gBmRepairAllControllers)(UINTN ReconnectCount) = BmRepairAllControllers;

namespace {

constexpr UINT32 kMemoryTypeEnd = 15;        // EfiMaxMemoryType: the row that ends the array
constexpr UINT32 kBootModeRecovery = 0x20;   // the sizing is left alone
constexpr UINT32 kBootModeWithDefaults = 4;  // the variable is always rewritten
constexpr UINTN kWatchdogSeconds = 300;
CONST EFI_GUID kMarker = BM_AUTO_CREATED_GUID;
// One GUID names three things: the HOB with the earlier sizing, the configuration table with the
// present usage, and the variable that carries the next sizing.
EFI_GUID gMemoryTypeInformationGuid = BM_MEMORY_TYPE_INFORMATION_GUID;

// The HOB, the table and the variable are all read or written as raw arrays of this 8-byte row, so
// a change of its layout breaks all three at once.
struct MemoryTypeInfoEntry {
  UINT32 Type;
  UINT32 NumberOfPages;
};

// The GUID HOB of Guid in the HOB list: its data and data size.
CONST VOID *FindGuidHob(CONST EFI_GUID &Guid, UINTN *DataSize) {
  // The walk starts at the first HOB and steps by each header's length.
  CONST UINT8 *Hob = static_cast<CONST UINT8 *>(HobListFromConfigTable());
  if (Hob == NULL) return NULL;
  // The step limit ends the walk through a list that has no end marker.
  for (UINTN Steps = 0; Steps < 0x10000; Steps++) {
    CONST EFI_HOB_GENERIC_HEADER *Header = reinterpret_cast<CONST EFI_HOB_GENERIC_HEADER *>(Hob);
    // A length below the header size, zero above all, would keep the walk on the same spot, so it
    // counts as the end of the list.
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER))
      return NULL;
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        MemCompare(&reinterpret_cast<CONST EFI_HOB_GUID_TYPE *>(Hob)->Name, &Guid, sizeof(EFI_GUID)) == 0) {
      *DataSize = Header->HobLength - sizeof(EFI_HOB_GUID_TYPE);
      return Hob + sizeof(EFI_HOB_GUID_TYPE);
    }
    Hob += Header->HobLength;
  }
  return NULL;
}

// The hand-off HOB must come first in the list. Without it the mode is 0, which matches neither
// special mode, so the normal sizing rules apply.
UINT32 BootMode() {
  CONST EFI_HOB_HANDOFF_INFO_TABLE *Handoff =
      static_cast<CONST EFI_HOB_HANDOFF_INFO_TABLE *>(HobListFromConfigTable());
  return Handoff != NULL && Handoff->Header.HobType == EFI_HOB_TYPE_HANDOFF ? Handoff->BootMode : 0;
}

// The HOB gives the rows and their previous page counts, the table gives the current ones, and a
// changed copy of the HOB rows becomes the variable. A missing HOB or table, or a lack of memory,
// leaves the variable as it was.
VOID UpdateMemoryTypeInformation() {
  UINT32 Mode = BootMode();
  if (Mode == kBootModeRecovery) return;
  VOID *Table = NULL;
  if (EFI_ERROR(ConfigTableLookup(&gMemoryTypeInformationGuid, &Table)) || Table == NULL) return;
  UINTN HobSize = 0;
  CONST VOID *Hob = FindGuidHob(gMemoryTypeInformationGuid, &HobSize);
  if (Hob == NULL || HobSize < sizeof(MemoryTypeInfoEntry)) return;
  BOOLEAN Present = FALSE;
  if (Mode != kBootModeWithDefaults) {
    // A size query without a buffer: "buffer too small" is the answer that proves the variable
    // exists. In the with-defaults mode the query is skipped, so Present stays false and the write
    // below takes place.
    UINTN Size = 0;
    Present = gRT->GetVariable(const_cast<CHAR16 *>(u"MemoryTypeInformation"), &gMemoryTypeInformationGuid,
                               NULL, &Size, NULL) == EFI_BUFFER_TOO_SMALL;
  }
  UINTN Rows = HobSize / sizeof(MemoryTypeInfoEntry);
  // The new counts go into a copy, so the HOB itself keeps its values.
  zorn::PoolPtr<MemoryTypeInfoEntry[]> Next(
      static_cast<MemoryTypeInfoEntry *>(PoolAllocateCopy(Rows * sizeof(MemoryTypeInfoEntry), Hob)));
  if (!Next) return;
  DEBUG((DEBUG_INFO, "Memory  Previous  Current    Next   \n"));
  DEBUG((DEBUG_INFO, " Type    Pages     Pages     Pages  \n"));
  DEBUG((DEBUG_INFO, "======  ========  ========  ========\n"));
  CONST MemoryTypeInfoEntry *Current = static_cast<CONST MemoryTypeInfoEntry *>(Table);
  BOOLEAN Changed = FALSE;
  UINTN Used = Rows;
  for (UINTN Index = 0; Index < Rows; Index++) {
    // The end row is stored with the others, so that the saved array ends the same way. With Type
    // 15 at index 3, Used is 4 and 32 bytes are written; without an end row all rows are written.
    if (Next[Index].Type == kMemoryTypeEnd) {
      Used = Index + 1;
      break;
    }
    // The table ends with its Type-15 row too; at most as many rows as the HOB's.
    CONST MemoryTypeInfoEntry *Match = NULL;
    // The scan stops at the end row or after 64 rows. If a type occurs twice, its last row counts.
    for (UINTN Row = 0; Row < 64 && Current[Row].Type != kMemoryTypeEnd; Row++)
      if (Current[Row].Type == Next[Index].Type) Match = &Current[Row];
    // A type the table doesn't list keeps its previous count.
    if (Match == NULL) continue;
    UINT32 Previous = Next[Index].NumberOfPages;
    UINT32 Pages = BmNextMemoryTypePages(Previous, Match->NumberOfPages, Mode);
    if (Pages != Previous) {
      Next[Index].NumberOfPages = Pages;
      Changed = TRUE;
    }
    DEBUG((DEBUG_INFO, "  %02x    %08x  %08x  %08x\n", Next[Index].Type, Previous, Match->NumberOfPages,
           Pages));
  }
  // Skipping an unchanged write spares the non-volatile store a rewrite on every boot.
  if (Present && !Changed) return;
  EFI_STATUS Status = BmSetVariableReport(u"MemoryTypeInformation", &gMemoryTypeInformationGuid,
                                          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                          Used * sizeof(MemoryTypeInfoEntry), Next.get());
  // A failed save is only logged, and the boot goes on with the sizing unsaved.
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "Memory Type Information settings cannot be saved. OS S4 may fail!\n"));
  } else if (Changed) {
    DEBUG((DEBUG_INFO, "Memory Type Information settings change.\n"));
  }
}

// The number "BootCurrent" names for Record: its own, an equal option's, or a new
// temporary option's (TemporaryNumber then names it).
EFI_STATUS ChooseNumber(CONST LoadOptionRecord &Record, UINT16 *Number, BOOLEAN *Temporary) {
  *Temporary = FALSE;
  // A number alone proves nothing, since the stored option may have changed. The stored option
  // must equal Record before its number is used; otherwise the search goes on through the boot
  // order.
  if (Record.OptionNumber < LOAD_OPTION_NUMBER_UNASSIGNED) {
    CHAR16 Name[32];
    LoadOptionVariableName(LoadOptionTypeBoot, Record.OptionNumber, Name, sizeof(Name));
    LoadOptionRecord Stored{};
    if (!EFI_ERROR(BmLoadOptionRead(Name, &gEfiGlobalVariableGuid, &Stored))) {
      BOOLEAN Same = BmLoadOptionIndexOf(&Record, &Stored, 1) == 0;
      BmLoadOptionRelease(&Stored);
      if (Same) {
        *Number = (UINT16)Record.OptionNumber;
        return EFI_SUCCESS;
      }
    }
  }
  UINTN Count = 0;
  LoadOptionRecord *Options = BmBootOptionsFromOrder(&Count);
  INTN Found = BmLoadOptionIndexOf(&Record, Options, Count);
  // The number has to be copied out before the array that holds it is released.
  if (Found >= 0) *Number = (UINT16)Options[Found].OptionNumber;
  if (Options != NULL) BmLoadOptionArrayRelease(Options, Count);
  if (Found >= 0) return EFI_SUCCESS;
  EFI_STATUS Status = BmFindFreeOptionNumber(LoadOptionTypeBoot, Number);
  if (EFI_ERROR(Status)) return Status;
  // A shallow copy that shares its pointers with Record, so it must not be released. The caller's
  // record keeps its own number.
  LoadOptionRecord Copy = Record;
  Copy.OptionNumber = *Number;
  // Temporary becomes true only after a successful store, so the caller erases nothing but an
  // option that was written here.
  Status = BmLoadOptionStore(&Copy);
  *Temporary = !EFI_ERROR(Status);
  return Status;
}

// Signalling one event of the ready-to-boot group notifies every event in that group. The event
// made here serves only as the trigger and is closed at once.
VOID SignalReadyToBoot() {
  // The upper 16 bits hold the major revision, so this covers all of 1.x, such as 0x1000A for
  // 1.10. CreateEventEx came with 2.0.
  if (gST->Hdr.Revision <= 0x1FFFF) {
    DEBUG((DEBUG_ERROR, "EFI1.1 can't support ReadyToBootEvent!"));
    ASSERT(FALSE);
    return;
  }
  EFI_EVENT Event = NULL;
  if (!EFI_ERROR(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, BmEmptyNotify, NULL,
                                    &gEfiEventReadyToBootGuid, &Event))) {
    gBS->SignalEvent(Event);
    gBS->CloseEvent(Event);
  }
}

// The file the nodes after a file system's part name, read whole; none for a directory.
EFI_STATUS ReadFromFileSystem(EFI_HANDLE Handle, CONST EFI_DEVICE_PATH_PROTOCOL *Remaining, VOID **Buffer,
                              UINTN *Size) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = NULL;
  EFI_STATUS Status = gBS->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&FileSystem);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL *File = NULL;
  Status = FileSystem->OpenVolume(FileSystem, &File);
  if (EFI_ERROR(Status)) return Status;
  // Each file path node is opened relative to the one before it, starting at the volume's root. A
  // node of another kind makes the path unsupported.
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = Remaining; !NodeIsEndType(Node); Node = NodeNext(Node)) {
    if (DevicePathType(Node) != MEDIA_DEVICE_PATH || DevicePathSubType(Node) != MEDIA_FILEPATH_DP) {
      File->Close(File);
      return EFI_UNSUPPORTED;
    }
    // The name, terminated inside the node even when the node lacks its NUL.
    UINTN Characters = (NodeLength(Node) - 4) / sizeof(CHAR16);
    // One more character than the node holds, for the terminator: a 22-byte node has (22 - 4) / 2
    // = 9 characters, so 10 are allocated.
    zorn::PoolString Name = zorn::PoolAllocArray<CHAR16>(Characters + 1);
    if (!Name) {
      File->Close(File);
      return EFI_OUT_OF_RESOURCES;
    }
    MemCopy(Name.get(), reinterpret_cast<CONST UINT8 *>(Node) + 4, Characters * sizeof(CHAR16));
    EFI_FILE_PROTOCOL *Next = NULL;
    Status = File->Open(File, &Next, Name.get(), EFI_FILE_MODE_READ, 0);
    // The parent is closed whether or not the open succeeded, so one handle at most stays open
    // from node to node.
    File->Close(File);
    if (EFI_ERROR(Status)) return Status;
    File = Next;
  }
  // Set up only after the loop, because the returns inside it close the handle themselves.
  zorn::ScopeExit Closing([&] { File->Close(File); });
  UINTN InfoSize = 0;
  // The first call asks only for the size. A success without a buffer makes no sense here and is
  // turned into a device error.
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  zorn::PoolPtr<EFI_FILE_INFO> Info(static_cast<EFI_FILE_INFO *>(PoolAlloc(InfoSize)));
  if (!Info) return EFI_OUT_OF_RESOURCES;
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info.get());
  if (EFI_ERROR(Status)) return Status;
  // A path that ends at the file system itself leaves File at the root directory, so it ends here
  // too.
  if ((Info->Attribute & EFI_FILE_DIRECTORY) != 0) return EFI_NOT_FOUND;
  // The 64-bit file size is checked before the cast, which could otherwise cut it off where UINTN
  // has 32 bits.
  if (Info->FileSize > MAX_UINTN / 2) return EFI_OUT_OF_RESOURCES;
  UINTN FileSize = (UINTN)Info->FileSize;
  // An empty file still gets a one-byte buffer, so a null pointer can only mean a failed
  // allocation.
  zorn::PoolPtr<UINT8[]> Data(static_cast<UINT8 *>(PoolAlloc(FileSize != 0 ? FileSize : 1)));
  if (!Data) return EFI_OUT_OF_RESOURCES;
  UINTN Read = FileSize;
  Status = File->Read(File, &Read, Data.get());
  if (EFI_ERROR(Status)) return Status;
  *Buffer = Data.release();
  *Size = Read;
  return EFI_SUCCESS;
}

// The image bytes behind a full device path: from a firmware volume, a file system or a
// load-file device.
EFI_STATUS ReadImage(CONST EFI_DEVICE_PATH_PROTOCOL *Path, VOID **Buffer, UINTN *Size) {
  *Buffer = NULL;
  *Size = 0;
  EFI_HANDLE Handle = NULL;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  // LocateDevicePath moves Remaining past the part it matched, so it is set back to Path before
  // each of the later searches.
  if (!EFI_ERROR(gBS->LocateDevicePath(&gEfiFirmwareVolume2ProtocolGuid, &Remaining, &Handle))) {
    EFI_GUID *Name = FvFileNodeNameGuid(Remaining);
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = NULL;
    if (Name != NULL &&
        !EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Volume))) {
      UINT32 Authentication = 0;
      // The PE32 section is preferred. If it can't be read, the whole file is, into a buffer that
      // ReadFile allocates because Buffer is null again.
      if (!EFI_ERROR(Volume->ReadSection(Volume, Name, EFI_SECTION_PE32, 0, Buffer, Size, &Authentication)))
        return EFI_SUCCESS;
      *Buffer = NULL;
      EFI_FV_FILETYPE Type = 0;
      EFI_FV_FILE_ATTRIBUTES Attributes = 0;
      return Volume->ReadFile(Volume, Name, Buffer, Size, &Type, &Attributes, &Authentication);
    }
  }
  Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  // Once a file system matches, its result is final, even an error, and no load-file device is
  // tried.
  if (!EFI_ERROR(gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Handle)))
    return ReadFromFileSystem(Handle, Remaining, Buffer, Size);
  Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  if (!EFI_ERROR(gBS->LocateDevicePath(&gEfiLoadFileProtocolGuid, &Remaining, &Handle))) {
    EFI_LOAD_FILE_PROTOCOL *LoadFile = NULL;
    EFI_STATUS Status = gBS->HandleProtocol(Handle, &gEfiLoadFileProtocolGuid, (VOID **)&LoadFile);
    if (EFI_ERROR(Status)) return Status;
    UINTN Needed = 0;
    // The first call, without a buffer, only learns the size. The second one gets its own size
    // variable, so that the two can be compared.
    Status = LoadFile->LoadFile(LoadFile, Remaining, TRUE, &Needed, NULL);
    if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
    zorn::PoolPtr<UINT8[]> Data(static_cast<UINT8 *>(PoolAlloc(Needed)));
    if (!Data) return EFI_OUT_OF_RESOURCES;
    UINTN Delivered = Needed;
    Status = LoadFile->LoadFile(LoadFile, Remaining, TRUE, &Delivered, Data.get());
    if (EFI_ERROR(Status)) return Status;
    // A device that delivers less than it announced gives no image.
    if (Delivered != Needed) return EFI_NOT_FOUND;
    *Buffer = Data.release();
    *Size = Delivered;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

}  // namespace

extern "C" {

// Grows by a quarter as soon as usage exceeds the previous count: 100 and 120 give 150. A previous
// count above one and a half times the usage shrinks only in the with-defaults mode: 200 and 100
// give 125 there and stay 200 otherwise. In between, as with 150 and 100, nothing changes, so
// small swings cause no new sizing.
UINT32 EFIAPI BmNextMemoryTypePages(UINT32 Previous, UINT32 Current, UINT32 BootMode) {
  UINT32 Next;
  if (Current > Previous) {
    Next = Current + Current / 4;
  } else if (Previous > Current + Current / 2) {
    Next = BootMode == kBootModeWithDefaults ? Current + Current / 4 : Previous;
  } else {
    Next = Previous;
  }
  // Small non-zero results rise to 4 pages, while 0 stays 0. Usage of 1 after 0 gives 1 + 0 = 1
  // and so 4.
  if (Next > 0 && Next < 4) Next = 4;
  return Next;
}

BOOLEAN EFIAPI BmIsEfiApplicationImage(CONST VOID *Buffer, UINTN Size) {
  CONST UINT8 *Bytes = static_cast<CONST UINT8 *>(Buffer);
  // The DOS header must be there in full: the offset read at 0x3C ends at byte 64.
  if (Bytes == NULL || Size < 64) return FALSE;
  if (LoadU16Unaligned(reinterpret_cast<CONST UINT16 *>(Bytes)) != 0x5A4D) return FALSE;
  UINT32 PeOffset = LoadU32Unaligned(reinterpret_cast<CONST UINT32 *>(Bytes + 0x3C));
  // Comparing the offset first keeps the subtraction from wrapping. The last field read below ends
  // at PeOffset + 0x5E, well inside the 264 bytes. The reads are unaligned because the offset can
  // be any number.
  if (PeOffset >= Size || Size - PeOffset < 264) return FALSE;
  if (LoadU32Unaligned(reinterpret_cast<CONST UINT32 *>(Bytes + PeOffset)) != 0x00004550) return FALSE;
  UINT16 Magic = LoadU16Unaligned(reinterpret_cast<CONST UINT16 *>(Bytes + PeOffset + 0x18));
  if (Magic != 0x10B && Magic != 0x20B) return FALSE;
  // The subsystem field has the same offset in PE32 and PE32+, so one read serves both. Value 10
  // is an EFI application; drivers (11 and 12) are refused.
  return LoadU16Unaligned(reinterpret_cast<CONST UINT16 *>(Bytes + PeOffset + 0x5C)) == 10;
}

// A null record is ignored; otherwise BootStatus tells the caller how the boot ended. Record must
// stay alive throughout, since the started image may use its optional data.
VOID EFIAPI BmBootLoadOption(LoadOptionRecord *Record) {
  if (Record == NULL) return;
  if (Record->FilePath == NULL || Record->OptionType != LoadOptionTypeBoot) {
    Record->BootStatus = EFI_INVALID_PARAMETER;
    return;
  }
  UINT16 Number = 0;
  BOOLEAN Temporary = FALSE;
  EFI_STATUS Status = ChooseNumber(*Record, &Number, &Temporary);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "[Bds] Failed to create Boot#### for a temporary boot - %r!\n", Status));
    Record->BootStatus = Status;
    return;
  }
  BmSetVariableReport(u"BootCurrent", &gEfiGlobalVariableGuid,
                      EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(Number), &Number);
  // Every return from here on removes "BootCurrent" and a temporary option: nothing runs
  // under that number any more.
  zorn::ScopeExit Cleanup([&] {
    // Zero attributes and size delete the variable. "Not found" is accepted because it may not
    // exist by now. Status is free for reuse here, as BootStatus has already been set.
    Status = gRT->SetVariable(const_cast<CHAR16 *>(u"BootCurrent"), &gEfiGlobalVariableGuid, 0, 0, NULL);
    ASSERT(Status == EFI_SUCCESS || Status == EFI_NOT_FOUND);
    if (Temporary) BmLoadOptionErase(Number, LoadOptionTypeBoot);
  });

  // The boot manager's own menu is no real boot, so ready-to-boot is not signalled and no
  // controller is repaired for it.
  if (BmIsThisApplication(Record->FilePath)) {
    DEBUG((DEBUG_INFO, "[Bds] Booting Boot Manager Menu.\n"));
    DEBUG((DEBUG_INFO, "[Bds]Stop Hotkey Service!\n"));
  } else {
    SignalReadyToBoot();
    StatusCodeProgress(BM_CODE_READY_TO_BOOT);
    if (gBmRepairAllControllers != NULL) gBmRepairAllControllers(0);
  }
  UpdateMemoryTypeInformation();
  if (Record->Description != NULL) {
    DEBUG((DEBUG_INFO, "[Bds]Booting %s\n", Record->Description));
  } else {
    DEBUG((DEBUG_INFO, "[Bds]Booting from unknown device path\n"));
  }
  // Legacy (BBS) paths name no image this boot manager can load, whatever their kind.
  if (DevicePathType(Record->FilePath) == BBS_DEVICE_PATH) {
    Record->BootStatus = EFI_UNSUPPORTED;
    return;
  }
  // Expanding a short path and finding its device both need handles that may appear only once the
  // drivers are connected.
  BmConnectDevicePath(Record->FilePath, NULL);

  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Chosen;
  zorn::PoolPtr<UINT8[]> Image;
  UINTN ImageSize = 0;
  // Passing null gives the first full path, and passing the last candidate gives the one after it.
  // Each candidate is owned here until it is freed or handed to Chosen.
  for (EFI_DEVICE_PATH_PROTOCOL *Candidate = BmNextBootFilePath(Record->FilePath, NULL); Candidate != NULL;) {
    VOID *Buffer = NULL;
    UINTN Size = 0;
    if (!EFI_ERROR(ReadImage(Candidate, &Buffer, &Size)) && BmIsEfiApplicationImage(Buffer, Size)) {
      Chosen.reset(Candidate);
      Image.reset(static_cast<UINT8 *>(Buffer));
      ImageSize = Size;
      break;
    }
    // The buffer is also set when the file was read but turned out to be no application image.
    if (Buffer != NULL) PoolFree(Buffer);
    // A rejected candidate may have brought up a RAM disk, which would otherwise remain
    // registered.
    zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> RamDisk(BmRamDiskPathOf(Candidate));
    if (RamDisk) BmRamDiskRelease(RamDisk.get());
    // The next path is derived from the current one, so this must come before the free.
    EFI_DEVICE_PATH_PROTOCOL *Next = BmNextBootFilePath(Record->FilePath, Candidate);
    PoolFree(Candidate);
    Candidate = Next;
  }
  {
    zorn::PoolString From(BmDevicePathText(Record->FilePath));
    zorn::PoolString To(Chosen ? BmDevicePathText(Chosen.get()) : NULL);
    // In pieces: each path's text may fill a debug message of its own.
    DEBUG((DEBUG_INFO, "[Bds] Expand "));
    DEBUG((DEBUG_INFO, "%s", From ? From.get() : u""));
    DEBUG((DEBUG_INFO, " -> "));
    DEBUG((DEBUG_INFO, "%s", To ? To.get() : u""));
    DEBUG((DEBUG_INFO, "\n"));
  }
  if (!Chosen) {
    Record->BootStatus = EFI_NOT_FOUND;
    BmReportLoadFailure(BM_CODE_BOOT_FAILED_TO_LOAD & 0xFFFF, EFI_NOT_FOUND);
    return;
  }

  // Taken while Chosen still exists, because Chosen is freed before the image starts and the RAM
  // disk is released only afterwards.
  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> RamDisk(BmRamDiskPathOf(Chosen.get()));
  StatusCodeProgress(BM_CODE_LOAD_IMAGE);
  EFI_HANDLE ImageHandle = NULL;
  Status = gBS->LoadImage(TRUE, gImageHandle, Chosen.get(), Image.get(), ImageSize, &ImageHandle);
  // LoadImage has placed the image in memory of its own, so the file buffer and the path can go
  // before the start.
  Image.reset();
  Chosen.reset();
  if (EFI_ERROR(Status)) {
    // On a security violation the image may be loaded although it must not start, so its handle
    // has to be unloaded.
    if (Status == EFI_SECURITY_VIOLATION && ImageHandle != NULL) gBS->UnloadImage(ImageHandle);
    BmReportLoadFailure(BM_CODE_BOOT_FAILED_TO_LOAD & 0xFFFF, Status);
    Record->BootStatus = Status;
    if (RamDisk) BmRamDiskRelease(RamDisk.get());
    return;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  ASSERT_EFI_ERROR(Status);
  if (Loaded != NULL) {
    // Optional data equal to the marker GUID only labels an automatic option and is not handed to
    // the image as its load options.
    BOOLEAN Automatic = Record->OptionalDataSize == sizeof(kMarker) && Record->OptionalData != NULL &&
                        MemCompare(Record->OptionalData, &kMarker, sizeof(kMarker)) == 0;
    if (!Automatic) {
      Loaded->LoadOptions = Record->OptionalData;
      Loaded->LoadOptionsSize = Record->OptionalDataSize;
    }
    Loaded->ParentHandle = NULL;
  }
  // Five minutes guard against an image that hangs. The timer is switched off below once the image
  // returns.
  gBS->SetWatchdogTimer(kWatchdogSeconds, 0, 0, NULL);
  StatusCodeProgress(BM_CODE_START_IMAGE);
  // The exit data is left in Record for whoever owns the record.
  Status = gBS->StartImage(ImageHandle, &Record->ExitDataSize, &Record->ExitData);
  DEBUG((DEBUG_INFO, "Image Return Status = %r\n", Status));
  Record->BootStatus = Status;
  if (EFI_ERROR(Status)) BmReportLoadFailure(BM_CODE_BOOT_IMAGE_FAILED & 0xFFFF, Status);
  // Not before the image has returned, since it may read from the RAM disk while it runs.
  if (RamDisk) BmRamDiskRelease(RamDisk.get());
  gBS->SetWatchdogTimer(0, 0, 0, NULL);
  BOOT_LOGO_PROTOCOL *Logo = NULL;
  if (!EFI_ERROR(gBS->LocateProtocol(&gBootLogoProtocolGuid, NULL, (VOID **)&Logo)) && Logo != NULL) {
    // After an application has run, the screen may no longer show the logo, so the protocol gets
    // no image and zero sizes.
    Status = Logo->SetBootLogo(Logo, NULL, 0, 0, 0, 0);
    ASSERT_EFI_ERROR(Status);
  }
}

}  // extern "C"
