// Automatic boot options: one per bootable device, described after the device, made
// unique, and kept in step with the devices present.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/BlockIo.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadFile.h>
#include <Protocol/PlatformBootManager.h>
#include <Protocol/SimpleFileSystem.h>

namespace {

// Builds a list of boot options from the handles now present, then reconciles the stored options
// with it. BmRefreshBootOptions drives one NewOptions through Enumerate, MakeDescriptionsUnique
// and MarkAutomatic in that order, and a platform protocol may then swap the list for its own. The
// marker stored as optional data tells these options from others, so only options carrying it are
// erased here. BmIsThisApplication keeps the boot manager's own firmware file out of the list.
CONST EFI_GUID kMarker = BM_AUTO_CREATED_GUID;
CONST EFI_GUID kApplicationFile = BM_APPLICATION_FILE_GUID;

// The automatic options under construction.
struct NewOptions {
  // Only the first Count entries are initialised; Capacity is the number allocated.
  zorn::PoolPtr<LoadOptionRecord[]> Records;
  UINTN Count = 0;
  UINTN Capacity = 0;
};

// Makes room for More further records. Doubling plus More also works from an empty list: adding
// one at a time gives capacities 1, 3, 7, 15. On failure the list is left as it was.
BOOLEAN Grow(NewOptions &Options, UINTN More) {
  if (Options.Count + More <= Options.Capacity) return TRUE;
  UINTN Capacity = Options.Capacity * 2 + More;
  VOID *Larger = PoolRealloc(Options.Capacity * sizeof(LoadOptionRecord), Capacity * sizeof(LoadOptionRecord),
                             Options.Records.get());
  if (Larger == NULL) return FALSE;
  (void)Options.Records.release();
  // The old pointer was given up just before, because PoolRealloc has already dealt with that
  // block and reset must not free it again.
  Options.Records.reset(static_cast<LoadOptionRecord *>(Larger));
  Options.Capacity = Capacity;
  return TRUE;
}

// Appends one option for Handle, or nothing when it has no device path, no description or no
// memory.
VOID AddDevice(NewOptions &Options, EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = GetHandleDevicePath(Handle);
  if (Path == NULL || !Grow(Options, 1)) return;
  zorn::PoolString Description(BmBootDescription(Handle));
  if (!Description) return;
  EFI_STATUS Status =
      BmLoadOptionInit(&Options.Records[Options.Count], LOAD_OPTION_NUMBER_UNASSIGNED, LoadOptionTypeBoot,
                       LOAD_OPTION_ACTIVE, Description.get(), Path, NULL, 0);
  ASSERT_EFI_ERROR(Status);
  // Counting only after success lets the next device reuse the slot of a failed initialisation.
  if (!EFI_ERROR(Status)) Options.Count++;
}

// The order here is the order of the list, and so also decides which of several equal descriptions
// stays without a number.
VOID Enumerate(NewOptions &Options) {
  UINTN Count = 0;
  zorn::PoolPtr<EFI_HANDLE[]> Handles;
  // Whole disks: removable media first.
  if (!EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, NULL, &Count, Handles.out()))) {
    CONST BOOLEAN RemovableFirst[] = {TRUE, FALSE};
    for (BOOLEAN Removable : RemovableFirst) {
      for (UINTN Index = 0; Index < Count; Index++) {
        EFI_BLOCK_IO_PROTOCOL *BlockIo = NULL;
        // Partitions are skipped so that a disk gets one option, not one per partition. The
        // comparison with FALSE reduces RemovableMedia to 0 or 1 before it is matched against the
        // pass.
        if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo)) ||
            BlockIo->Media == NULL || BlockIo->Media->LogicalPartition ||
            (BlockIo->Media->RemovableMedia != FALSE) != Removable)
          continue;
        AddDevice(Options, Handles[Index]);
      }
    }
  }
  // File systems that no block device carries.
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, NULL, &Count,
                                         Handles.out()))) {
    for (UINTN Index = 0; Index < Count; Index++) {
      VOID *BlockIo = NULL;
      // A file system with block I/O on its handle lies on a disk or partition, which the loops
      // above have dealt with.
      if (!EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiBlockIoProtocolGuid, &BlockIo))) continue;
      AddDevice(Options, Handles[Index]);
    }
  }
  // Load-file devices, but not this application.
  if (!EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadFileProtocolGuid, NULL, &Count, Handles.out()))) {
    for (UINTN Index = 0; Index < Count; Index++) {
      if (BmIsThisApplication(GetHandleDevicePath(Handles[Index]))) continue;
      AddDevice(Options, Handles[Index]);
    }
  }
}

// Counts by repeated division: 120 becomes 12, then 1, giving 3. Zero counts as one digit.
UINTN DecimalDigits(UINTN Value) {
  UINTN Digits = 1;
  while (Value >= 10) {
    Value /= 10;
    Digits++;
  }
  return Digits;
}

// Later options with a description an earlier one has get " 2", " 3", ... after it.
VOID MakeDescriptionsUnique(NewOptions &Options) {
  if (Options.Count < 2) return;
  // Comparisons use the original pointers, since descriptions change during the loop. Three
  // options named "Disk" become "Disk", "Disk 2", "Disk 3"; against the changed names the third
  // would find only one match.
  zorn::PoolPtr<CHAR16 *[]> Original = zorn::PoolAllocArray<CHAR16 *>(Options.Count);
  if (!Original) return;
  for (UINTN Index = 0; Index < Options.Count; Index++) Original[Index] = Options.Records[Index].Description;
  UINTN Digits = DecimalDigits(Options.Count);
  for (UINTN Index = 1; Index < Options.Count; Index++) {
    UINTN Position = 1;
    for (UINTN Earlier = 0; Earlier < Index; Earlier++)
      if (WideCompare(Original[Earlier], Original[Index]) == 0) Position++;
    if (Position == 1) continue;
    // StrSize already includes the terminator, so this adds the blank and the digits. Position
    // never exceeds Count, so its digits suffice: "Disk" among three options needs 10 + 2 + 2 = 14
    // bytes.
    UINTN Size = StrSize(Original[Index]) + sizeof(CHAR16) + Digits * sizeof(CHAR16);
    CHAR16 *Unique = static_cast<CHAR16 *>(PoolAllocZeroed(Size));
    // Without memory the option keeps its duplicate description.
    if (Unique == NULL) continue;
    WideFormat(Unique, Size, u"%s %d", Original[Index], Position);
    Options.Records[Index].Description = Unique;
  }
  // The originals that were replaced.
  for (UINTN Index = 0; Index < Options.Count; Index++)
    if (Options.Records[Index].Description != Original[Index]) PoolFree(Original[Index]);
}

// Replaces any optional data with the marker. The copy is allocated before the old data is freed,
// so a failed allocation leaves the record consistent but unmarked.
VOID MarkAutomatic(NewOptions &Options) {
  for (UINTN Index = 0; Index < Options.Count; Index++) {
    LoadOptionRecord &Record = Options.Records[Index];
    UINT8 *Marker = static_cast<UINT8 *>(PoolAllocateCopy(sizeof(kMarker), &kMarker));
    if (Marker == NULL) continue;
    if (Record.OptionalData != NULL) PoolFree(Record.OptionalData);
    Record.OptionalData = Marker;
    Record.OptionalDataSize = sizeof(kMarker);
  }
}

// The size is compared first, so the marker comparison never reads beyond shorter data.
BOOLEAN IsAutomatic(CONST LoadOptionRecord &Record) {
  return Record.OptionalDataSize == sizeof(kMarker) && Record.OptionalData != NULL &&
         MemCompare(Record.OptionalData, &kMarker, sizeof(kMarker)) == 0;
}

BOOLEAN StartsWithBbs(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  return Path != NULL && DevicePathType(Path) == BBS_DEVICE_PATH && DevicePathSubType(Path) == BBS_BBS_DP;
}

}  // namespace

extern "C" {

BOOLEAN EFIAPI BmIsThisApplication(CONST EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  if (FilePath == NULL) return FALSE;
  // LocateDevicePath moves this local pointer past the part that matched the volume, leaving the
  // file node to examine; the caller's pointer stays put.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath);
  EFI_HANDLE Volume = NULL;
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiFirmwareVolume2ProtocolGuid, &Remaining, &Volume))) return FALSE;
  EFI_GUID *Name = FvFileNodeNameGuid(Remaining);
  return Name != NULL && MemCompare(Name, &kApplicationFile, sizeof(EFI_GUID)) == 0;
}

VOID EFIAPI BmRefreshBootOptions(VOID) {
  NewOptions Fresh;
  Enumerate(Fresh);
  MakeDescriptionsUnique(Fresh);
  MarkAutomatic(Fresh);

  PLATFORM_BOOT_MANAGER_PROTOCOL *Platform = NULL;
  if (!EFI_ERROR(gBS->LocateProtocol(&gPlatformBootManagerProtocolGuid, NULL, (VOID **)&Platform)) &&
      Platform != NULL) {
    LoadOptionRecord *Replaced = NULL;
    UINTN ReplacedCount = 0;
    if (!EFI_ERROR(
            Platform->RefreshAllBootOptions(Fresh.Records.get(), Fresh.Count, &Replaced, &ReplacedCount))) {
      // The old list must go before Count is overwritten, because its release needs the old count.
      // If the platform call fails, the enumerated list stays in use.
      BmLoadOptionArrayRelease(Fresh.Records.release(), Fresh.Count);
      Fresh.Records.reset(Replaced);
      Fresh.Count = Fresh.Capacity = ReplacedCount;
    }
  }

  UINTN ExistingCount = 0;
  LoadOptionRecord *Existing = BmBootOptionsFromOrder(&ExistingCount);
  for (UINTN Index = 0; Index < ExistingCount; Index++) {
    CONST LoadOptionRecord &Option = Existing[Index];
    // BBS options and options without the marker are left alone, whether or not their device is
    // present.
    if (StartsWithBbs(Option.FilePath) || !IsAutomatic(Option)) continue;
    if (BmLoadOptionIndexOf(&Option, Fresh.Records.get(), Fresh.Count) != -1) continue;
    // An option that cannot be erased stays for the next refresh.
    EFI_STATUS Status = BmLoadOptionErase(Option.OptionNumber, LoadOptionTypeBoot);
    if (EFI_ERROR(Status))
      DEBUG((DEBUG_ERROR, "[Bds] Boot%04x cannot be removed: %r\n", Option.OptionNumber, Status));
  }
  for (UINTN Index = 0; Index < Fresh.Count; Index++) {
    // An option already stored is not added again, so it keeps its number and its place in the
    // order.
    if (BmLoadOptionIndexOf(&Fresh.Records[Index], Existing, ExistingCount) != -1) continue;
    BmLoadOptionAdd(&Fresh.Records[Index]);
  }
  if (Existing != NULL) BmLoadOptionArrayRelease(Existing, ExistingCount);
  // Ownership is given up first, so that the destructor of Fresh does not free the array a second
  // time.
  if (Fresh.Records) BmLoadOptionArrayRelease(Fresh.Records.release(), Fresh.Count);
}

}  // extern "C"
