// The module dispatcher: passes over every known volume, each volume's files ordered by
// its apriori list, each module taken when its dependency expression holds, loaded,
// checked and called; passes repeat while one dispatched something and something waits.
#include <Library/AssertText.h>
#include <Library/BaseMemoryLib.h>
#include <Library/EarlyStatusCodeLib.h>

#include "FwVol.h"

namespace {

// Takes modules from discovery to their entry call. PrepareFileList gives each volume an ordered
// file list and a state byte per file; DispatchFile then tests, loads, checks and calls one
// waiting file. The position in the pass is kept in Private, not in locals, so that a dispatcher
// entered again with ResumeDispatch set goes on at the same file. Two flags, for something skipped
// and something dispatched, decide whether another pass follows.
constexpr EFI_GUID kAprioriFileName = {
    0x1B45CC0A, 0x156A, 0x428A, {0xAF, 0x62, 0x49, 0x86, 0x4D, 0xA0, 0xE6, 0xE6}};
constexpr UINTN kTempGrowth = 32;

// The volume's reader is recognised by its address. Only for the core's own readers can the
// section search that also returns a size be used.
BOOLEAN CoreReader(CONST FvRecord &Record) {
  return Record.FvPpi == &gPeiFfs2FvPpi.Fv || Record.FvPpi == &gPeiFfs3FvPpi.Fv;
}

// A section of the file with the bytes it may be read over: its own size with the
// core's readers, the rest of the file with another reader.
EFI_STATUS FindFileSection(CorePrivateData *Private, CONST FvRecord &Record, EFI_PEI_FILE_HANDLE FileHandle,
                           EFI_SECTION_TYPE Type, VOID **Data, UINTN *Size) {
  UINT32 AuthenticationStatus = 0;
  if (CoreReader(Record)) {
    return FindSectionWithSize(Private, Record.FvPpi == &gPeiFfs3FvPpi.Fv, Type, 0, FileHandle, Data, Size,
                               &AuthenticationStatus);
  }
  // This interface returns an address without a size, so the end of the file has to serve as the
  // bound.
  EFI_STATUS Status = Record.FvPpi->FindSectionByType(Record.FvPpi, Type, FileHandle, Data);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FV_FILE_INFO Info;
  Status = Record.FvPpi->GetFileInfo(Record.FvPpi, FileHandle, &Info);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // For a file at 0x1000 of 0x200 bytes and data at 0x1040, Size is 0x1C0, which may take in later
  // sections too. Data at or past the end gives 0, and an expression of size 0 evaluates to FALSE.
  UINTN End = (UINTN)Info.Buffer + Info.BufferSize;
  *Size = (UINTN)*Data < End ? End - (UINTN)*Data : 0;
  return EFI_SUCCESS;
}

// Makes room for 32 more files. Both new arrays are allocated before either old one is replaced,
// so that after a failure the old pair and its capacity still match. The old arrays are not given
// back, as the PEI pool has no free.
EFI_STATUS GrowTempArrays(CorePrivateData *Private) {
  UINTN Capacity = Private->TempCapacity + kTempGrowth;
  EFI_PEI_FILE_HANDLE *Handles = NULL;
  EFI_GUID *Names = NULL;
  EFI_STATUS Status = PeiAllocatePool(ServicesOf(Private), Capacity * sizeof(*Handles), (VOID **)&Handles);
  if (!EFI_ERROR(Status)) {
    Status = PeiAllocatePool(ServicesOf(Private), Capacity * sizeof(*Names), (VOID **)&Names);
  }
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Private->TempCapacity != 0) {
    MemCopyUnchecked(Handles, Private->TempFileHandles, Private->TempCapacity * sizeof(*Handles));
    MemCopyUnchecked(Names, Private->TempFileGuid, Private->TempCapacity * sizeof(*Names));
  }
  Private->TempFileHandles = Handles;
  Private->TempFileGuid = Names;
  Private->TempCapacity = Capacity;
  return EFI_SUCCESS;
}

// The apriori file's names (bounded by its raw section) place their files first.
UINTN PlaceAprioriFiles(CorePrivateData *Private, FvRecord &Record, UINTN Count) {
  EFI_PEI_FILE_HANDLE Apriori = NULL;
  // Returning 0 means that no file of this volume may skip its dependency expression.
  if (EFI_ERROR(Record.FvPpi->FindFileByName(Record.FvPpi, &kAprioriFileName, &Record.FvHandle, &Apriori))) {
    return 0;
  }
  VOID *List = NULL;
  UINTN ListSize = 0;
  if (EFI_ERROR(FindFileSection(Private, Record, Apriori, EFI_SECTION_RAW, &List, &ListSize))) {
    return 0;
  }
  // The names are collected once here, so the matching below need not ask for file information
  // again for each listed name.
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_FV_FILE_INFO Info;
    EFI_STATUS Status = PeiFfsGetFileInfo(Private->TempFileHandles[Index], &Info);
    ASSERT_EFI_ERROR(Status);
    MemCopyUnchecked(&Private->TempFileGuid[Index], &Info.FileName, sizeof(EFI_GUID));
  }
  UINTN Placed = 0;
  // The division drops an incomplete name at the end of the list.
  for (UINTN Name = 0; Name < ListSize / sizeof(EFI_GUID); Name++) {
    EFI_GUID Wanted;
    MemCopyUnchecked(&Wanted, (CONST UINT8 *)List + Name * sizeof(EFI_GUID), sizeof(Wanted));
    for (UINTN Index = 0; Index < Count; Index++) {
      // A placed file's handle is NULL, so a name listed twice places its file once. With files A,
      // B, C and the list C, A, C, the order becomes C, A and the result is 2; PrepareFileList
      // then appends B.
      if (Private->TempFileHandles[Index] != NULL && CompareGuid(&Private->TempFileGuid[Index], &Wanted)) {
        Record.FvFileHandles[Placed++] = Private->TempFileHandles[Index];
        Private->TempFileHandles[Index] = NULL;  // placed
        break;
      }
    }
  }
  return Placed;
}

// Makes the volume's list the current one. The search and ordering are done on the first
// successful visit; later passes reuse the stored order.
VOID PrepareFileList(CorePrivateData *Private, UINTN FvIndex) {
  FvRecord &Record = Private->Fv[FvIndex];
  if (Record.Scanned) {
    // Each volume keeps its own apriori count: the one of the volume scanned last would
    // let files of this volume skip their expressions.
    Private->CurrentFvFiles = Record.FvFileHandles;
    Private->CurrentAprioriCount = Record.AprioriCount;
    return;
  }
  UINTN Count = 0;
  // A NULL handle starts the search, and each found handle is passed back in to get the next file.
  for (EFI_PEI_FILE_HANDLE File = NULL;;) {
    if (EFI_ERROR(
            Record.FvPpi->FindFileByType(Record.FvPpi, PEI_FV_SEARCH_DISPATCHABLE, Record.FvHandle, &File))) {
      break;
    }
    if (Count == Private->TempCapacity && EFI_ERROR(GrowTempArrays(Private))) {
      break;
    }
    Private->TempFileHandles[Count++] = File;
  }
  DEBUG((DEBUG_INFO, "%a(): Found 0x%x PEI FFS files in the %dth FV\n", "DiscoverPeimsAndOrderWithApriori",
         (UINT32)Count, (UINT32)FvIndex));
  // Cleared before anything can fail, so that an early return does not leave the previous volume's
  // count in force.
  Private->CurrentAprioriCount = 0;
  if (Count == 0) {
    Record.Scanned = TRUE;
    Private->CurrentFvFiles = NULL;
    return;
  }
  UINT8 *States = NULL;
  EFI_PEI_FILE_HANDLE *Order = NULL;
  EFI_STATUS Status = PeiAllocatePool(ServicesOf(Private), Count, (VOID **)&States);
  if (!EFI_ERROR(Status)) {
    Status = PeiAllocatePool(ServicesOf(Private), Count * sizeof(*Order), (VOID **)&Order);
  }
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    return;  // left unscanned: a later pass tries again
  }
  MemClear(States, Count);
  MemClear(Order, Count * sizeof(*Order));
  // Set only once both arrays exist, because the dispatcher's loops index PeimState and
  // FvFileHandles up to this count.
  Record.PeimCount = Count;
  Record.PeimState = States;
  Record.FvFileHandles = Order;
  UINTN Placed = PlaceAprioriFiles(Private, Record, Count);
  UINTN Index = Placed;
  // The files not placed by the apriori list follow in the order they were found.
  for (UINTN File = 0; File < Count; File++) {
    if (Private->TempFileHandles[File] != NULL) {
      Order[Index++] = Private->TempFileHandles[File];
    }
  }
  ASSERT_TEXT(Index == Count, "Index == PeimCount");
  Record.AprioriCount = Placed;
  Record.Scanned = TRUE;
  Private->CurrentAprioriCount = Placed;
  Private->CurrentFvFiles = Order;
}

BOOLEAN DependencyHolds(CorePrivateData *Private, CONST FvRecord &Record, EFI_PEI_FILE_HANDLE FileHandle,
                        UINTN FileIndex) {
  // The apriori files stand first in the order, so the index alone tells them apart: with a count
  // of 3, files 0 to 2 are taken without evaluating an expression.
  if (FileIndex < Private->CurrentAprioriCount) {
    DEBUG((DEBUG_DISPATCH, "  RESULT = TRUE (Apriori)\n"));
    return TRUE;
  }
  VOID *Expression = NULL;
  UINTN Size = 0;
  if (EFI_ERROR(FindFileSection(Private, Record, FileHandle, EFI_SECTION_PEI_DEPEX, &Expression, &Size))) {
    DEBUG((DEBUG_DISPATCH, "  RESULT = TRUE (No DEPEX)\n"));
    return TRUE;
  }
  return EvaluateDepex(Private, Expression, Size);
}

// The status returned by the module is not looked at: a module that reports an error still counts
// as dispatched and is not called again for it.
VOID CallEntry(CorePrivateData *Private, EFI_PHYSICAL_ADDRESS EntryPoint, EFI_PEI_FILE_HANDLE FileHandle) {
  ((EFI_PEIM_ENTRY_POINT2)(UINTN)EntryPoint)(FileHandle, ServicesOf(Private));
}

// One waiting file of the current volume at the current index.
VOID DispatchFile(CorePrivateData *Private) {
  UINTN FvIndex = Private->CurrentFvIndex;
  UINTN FileIndex = Private->CurrentFileIndex;
  EFI_PEI_FILE_HANDLE FileHandle = Private->CurrentFvFiles[FileIndex];
  Private->CurrentFileHandle = FileHandle;
  EFI_FV_FILE_INFO Info;
  if (!EFI_ERROR(PeiFfsGetFileInfo(FileHandle, &Info))) {
    DEBUG((DEBUG_DISPATCH, "Evaluate PEI DEPEX for FFS(%g)\n", &Info.FileName));
  } else {
    DEBUG((DEBUG_DISPATCH, "Evaluate PEI DEPEX for FFS(Unknown)\n"));
  }
  if (!DependencyHolds(Private, Private->Fv[FvIndex], FileHandle, FileIndex)) {
    // Asks for another pass, since a module dispatched later in this one may install the missing
    // PPI.
    Private->SkippedThisPass = TRUE;
    return;
  }
  FvRecord *Record = &Private->Fv[FvIndex];
  EFI_STATUS Status = Record->FvPpi->GetFileInfo(Record->FvPpi, FileHandle, &Info);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    return;
  }
  UINT8 *State = &Record->PeimState[FileIndex];
  if (Info.FileType == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) {
    // A volume image is not called but handed over to be processed as a volume. Success counts as
    // a dispatch, so files waiting for something in the new volume get another pass; failure
    // leaves the image waiting.
    if (!EFI_ERROR(ProcessFvFile(Private, Record, FileHandle))) {
      *State = PEIM_STATE_DISPATCHED;
      Private->DispatchedThisPass = TRUE;
    } else {
      Private->SkippedThisPass = TRUE;
    }
  } else {
    EFI_PHYSICAL_ADDRESS EntryPoint = 0;
    UINT32 AuthenticationStatus = 0;
    if (EFI_ERROR(LoadModuleImage(Private, FileHandle, *State, &EntryPoint, &AuthenticationStatus))) {
      return;  // stays waiting without causing another pass
    }
    StatusCodeReportWithData(EFI_PROGRESS_CODE, EFI_SOFTWARE_PEI_CORE | EFI_SW_PC_INIT_BEGIN,
                             (UINT64)(UINTN)FileHandle);
    Status = CheckModuleSecurity(Private, Private->Fv[FvIndex].FvHandle, FileHandle, AuthenticationStatus);
    // Only this status holds the module back. Its state stays unchanged, so a later pass loads and
    // checks it again.
    if (Status == EFI_SECURITY_VIOLATION) {
      Private->SkippedThisPass = TRUE;
    } else {
      *State = PEIM_STATE_DISPATCHED;
      // The state is marked before the call because the module may change it to
      // PEIM_STATE_REGISTER_FOR_SHADOW while it runs; marking it afterwards would erase that
      // request.
      CallEntry(Private, EntryPoint, FileHandle);
      Private->DispatchedThisPass = TRUE;
    }
    StatusCodeReportWithData(EFI_PROGRESS_CODE, EFI_SOFTWARE_PEI_CORE | EFI_SW_PC_INIT_END,
                             (UINT64)(UINTN)FileHandle);
    RunDispatchNotifications(Private);
    // A module that asked to be shadowed after memory already exists runs again now.
    if (Private->PeiMemoryInstalled && *State == PEIM_STATE_REGISTER_FOR_SHADOW &&
        Private->HobList->BootMode != BOOT_ON_S3_RESUME) {
      ASSERT_TEXT(EntryPoint != 0, "PeimEntryPoint != ((void *) 0)");
      if (EntryPoint != 0) {
        // The second call uses the same entry point, without loading the image again.
        CallEntry(Private, EntryPoint, FileHandle);
      }
      *State = PEIM_STATE_DONE;
      RunDispatchNotifications(Private);
    }
    return;
  }
  RunDispatchNotifications(Private);
}

// Once the core runs in permanent memory, the modules that asked for it are loaded
// again there and called a second time.
VOID RerunShadowedModules(CorePrivateData *Private) {
  // This walk borrows the fields that hold the dispatcher's position. Without saving and restoring
  // them, an interrupted pass would go on at the wrong file.
  UINTN SavedFv = Private->CurrentFvIndex;
  UINTN SavedFile = Private->CurrentFileIndex;
  EFI_PEI_FILE_HANDLE SavedHandle = Private->CurrentFileHandle;
  for (UINTN FvIndex = 0; FvIndex < Private->FvCount; FvIndex++) {
    for (UINTN FileIndex = 0; FileIndex < Private->Fv[FvIndex].PeimCount; FileIndex++) {
      if (Private->Fv[FvIndex].PeimState[FileIndex] != PEIM_STATE_REGISTER_FOR_SHADOW) {
        continue;
      }
      EFI_PEI_FILE_HANDLE FileHandle = Private->Fv[FvIndex].FvFileHandles[FileIndex];
      Private->CurrentFvIndex = FvIndex;
      Private->CurrentFileIndex = FileIndex;
      Private->CurrentFileHandle = FileHandle;
      EFI_PHYSICAL_ADDRESS EntryPoint = 0;
      UINT32 AuthenticationStatus = 0;
      if (!EFI_ERROR(LoadModuleImage(Private, FileHandle, PEIM_STATE_REGISTER_FOR_SHADOW, &EntryPoint,
                                     &AuthenticationStatus))) {
        // Marked before the call, so the module is not taken for a rerun again. If loading fails,
        // the state stays as it was and the module is not called here.
        Private->Fv[FvIndex].PeimState[FileIndex] = PEIM_STATE_DONE;
        CallEntry(Private, EntryPoint, FileHandle);
      }
      RunDispatchNotifications(Private);
    }
  }
  Private->CurrentFvIndex = SavedFv;
  Private->CurrentFileIndex = SavedFile;
  Private->CurrentFileHandle = SavedHandle;
}

}  // namespace

VOID PeiDispatcher(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private) {
  // The security phase's PPIs meet their dispatch notifications (the security PPI's
  // among them) before the first module is checked.
  RunDispatchNotifications(Private);
  // On S3 resume the second call is left out, by the same condition as in DispatchFile.
  if (Private->PeiMemoryInstalled && Private->HobList->BootMode != BOOT_ON_S3_RESUME) {
    RerunShadowedModules(Private);
  }
  // Example: A needs a PPI that B installs. The first pass skips A and dispatches B, so a second
  // one follows; it dispatches A, skips nothing and is the last. If two modules wait only for each
  // other, nothing is dispatched and the loop ends after that pass.
  do {
    // A resumed pass keeps both flags, so that files skipped before the interruption still count
    // towards another pass.
    if (Private->ResumeDispatch) {
      Private->ResumeDispatch = FALSE;  // the interrupted pass goes on where it was
    } else {
      Private->SkippedThisPass = FALSE;
      Private->DispatchedThisPass = FALSE;
    }
    // The count is read again after each volume: volumes added in the pass are visited.
    for (; Private->CurrentFvIndex < Private->FvCount; Private->CurrentFvIndex++) {
      if (Private->Fv[Private->CurrentFvIndex].FvPpi == NULL) {
        continue;
      }
      // Only at a volume's first file: a pass resumed further on relies on the current list and
      // apriori count still being those of this volume.
      if (Private->CurrentFileIndex == 0) {
        PrepareFileList(Private, Private->CurrentFvIndex);
      }
      for (; Private->CurrentFileIndex < Private->Fv[Private->CurrentFvIndex].PeimCount;
           Private->CurrentFileIndex++) {
        if (Private->Fv[Private->CurrentFvIndex].PeimState[Private->CurrentFileIndex] ==
            PEIM_STATE_NOT_DISPATCHED) {
          DispatchFile(Private);
          // Called before the index moves on, so a pass resumed here meets the same file again;
          // once dispatched, its state keeps it from being called twice.
          SwitchStackIfPending(SecCoreData, Private);
        }
      }
      Private->CurrentFileHandle = NULL;
      // Back to 0, so that the next volume starts at its first file and has its list prepared.
      Private->CurrentFileIndex = 0;
      Private->CurrentFvFiles = NULL;
    }
    Private->CurrentFvIndex = 0;
  } while (Private->SkippedThisPass && Private->DispatchedThisPass);
  RunDispatchNotifications(Private);
}
