// Leaving temporary RAM: once a module has installed permanent memory, the core moves
// its stack, heap and pages there and enters its main function again on the new stack,
// where every pointer into the moved parts of temporary RAM is converted.
#include <Library/AssertText.h>
#include <Library/BaseLib/PreMemory.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/PeiHobLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/PeiCoreFvLocation.h>
#include <Ppi/TemporaryRamSupport.h>

#include "FwVol.h"
#include "PeiCore.h"

namespace {

// Carries the running core from temporary RAM into permanent memory. SwitchStackIfPending takes
// one of two ways: the platform's migration interface moves stack and heap, or this code copies
// stack, holes, heap and pages itself and changes the stack. Both ways store what moved, and how
// far, in the CorePrivateData record, then enter CoreMain with that record. On the new stack
// CoreEnterAfterSwitch uses those offsets to convert the record, its lists and the HOBs, and only
// then loads and enters the core's copy in memory. The order matters throughout: offsets come
// before conversion, and a container is moved before the pointers inside it.
constexpr UINT64 kMaxNewStack = 0x20000;
// A word at the low end of the old stack that still holds this value is counted as never used.
constexpr UINT32 kStackFill = 0x5AA55AA5;

// The values are unsigned, so a move is kept as a size and a direction. From 0x3000 to 0x1000
// gives 0x2000 with Positive FALSE; equal addresses give 0 with TRUE.
UINT64 Distance(UINT64 To, UINT64 From, BOOLEAN *Positive) {
  *Positive = To >= From;
  return To >= From ? To - From : From - To;
}

// Applies what Distance returned: Moved(0x3000, 0x2000, FALSE) is 0x1000 again.
UINT64 Moved(UINT64 Value, UINT64 Offset, BOOLEAN Positive) {
  return Positive ? Value + Offset : Value - Offset;
}

// For pointers known to point into the old heap. There is no range check, so a pointer from
// elsewhere would be spoiled, and a second call would shift the same pointer twice. NULL stays
// NULL.
template <typename T>
VOID MoveByHeap(CorePrivateData *Private, T **Pointer) {
  if (*Pointer != NULL) {
    *Pointer = (T *)(UINTN)Moved((UINTN)*Pointer, Private->HeapOffset, Private->HeapOffsetPositive);
  }
}

// How much of the temporary stack and heap the core used.
VOID ReportTemporaryRamUse(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private) {
  UINTN Untouched = 0;
  CONST UINT8 *Stack = (CONST UINT8 *)SecCoreData->StackBase;
  // The stack grows down, so its unused part starts at StackBase and the scan runs upward to the
  // first changed word. With 0x1000 bytes of which the lowest 0xC00 still hold the fill, 0x400
  // count as used. The bound keeps the 4-byte read inside the stack.
  while (Untouched + 4 <= SecCoreData->StackSize) {
    UINT32 Word;
    MemCopyUnchecked(&Word, Stack + Untouched, 4);
    if (Word != kStackFill) {
      break;
    }
    Untouched += 4;
  }
  EFI_HOB_HANDOFF_INFO_TABLE *HandOff = Private->HobList;
  DEBUG((DEBUG_INFO, "Temp Stack : BaseAddress=0x%p Length=0x%X\n", SecCoreData->StackBase,
         (UINT32)SecCoreData->StackSize));
  DEBUG((DEBUG_INFO, "Temp Heap  : BaseAddress=0x%p Length=0x%X\n", SecCoreData->PeiTemporaryRamBase,
         (UINT32)SecCoreData->PeiTemporaryRamSize));
  DEBUG((DEBUG_INFO, "Total temporary memory:    %d bytes.\n", (UINT32)SecCoreData->TemporaryRamSize));
  DEBUG((DEBUG_INFO, "  temporary memory stack ever used:       %d bytes.\n",
         (UINT32)(SecCoreData->StackSize - Untouched)));
  DEBUG((DEBUG_INFO, "  temporary memory heap used for HobList: %d bytes.\n",
         (UINT32)(HandOff->EfiFreeMemoryBottom - (UINTN)HandOff)));
  // Pages are handed out from the top of the heap downward, so the distance from the top to the
  // free top is what they take.
  DEBUG((DEBUG_INFO, "  temporary memory heap occupied by memory pages: %d bytes.\n",
         (UINT32)(HandOff->EfiMemoryTop - HandOff->EfiFreeMemoryTop)));
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = (UINT8 *)HandOff;
  while ((Hob.Raw = (UINT8 *)FindNextHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, Hob.Raw)) != NULL) {
    EFI_HOB_MEMORY_ALLOCATION_HEADER *A = &Hob.MemoryAllocation->AllocDescriptor;
    DEBUG((DEBUG_INFO, "Memory Allocation 0x%08x 0x%0lx - 0x%0lx\n", A->MemoryType, A->MemoryBaseAddress,
           A->MemoryBaseAddress + A->MemoryLength - 1));
    // The search may return the HOB it starts from, so the loop has to step past the one just
    // printed.
    Hob.Raw = (UINT8 *)GET_NEXT_HOB(Hob);
  }
}

// The holes: the parts of temporary RAM below, between and above heap and stack, copied
// one after the other from Destination upward.
VOID CopyTemporaryRamHoles(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private,
                           UINT64 Destination) {
  // With RAM 0x1000-0x9000, heap 0x2000-0x4000 and stack 0x6000-0x7000, the holes are
  // 0x1000-0x2000, 0x4000-0x6000 and 0x7000-0x9000. They land at Destination, Destination + 0x1000
  // and Destination + 0x3000.
  UINT64 HeapBase = (UINTN)SecCoreData->PeiTemporaryRamBase;
  UINT64 StackBase = (UINTN)SecCoreData->StackBase;
  BOOLEAN HeapLower = HeapBase <= StackBase;
  UINT64 LowBase = HeapLower ? HeapBase : StackBase;
  UINT64 LowEnd = LowBase + (HeapLower ? SecCoreData->PeiTemporaryRamSize : SecCoreData->StackSize);
  UINT64 HighBase = HeapLower ? StackBase : HeapBase;
  UINT64 HighEnd = HighBase + (HeapLower ? SecCoreData->StackSize : SecCoreData->PeiTemporaryRamSize);
  UINT64 RamBase = (UINTN)SecCoreData->TemporaryRamBase;
  UINT64 RamEnd = RamBase + SecCoreData->TemporaryRamSize;
  CONST UINT64 Starts[3] = {RamBase, LowEnd, HighEnd};
  CONST UINT64 Ends[3] = {LowBase, HighBase, RamEnd};
  for (UINTN Index = 0; Index < 3; Index++) {
    PeiMovedRange *Hole = &Private->TempRamHoles[Index];
    // A skipped hole keeps size 0, which ConvertAddress takes as no range.
    MemClear(Hole, sizeof(*Hole));
    // Neighbouring parts leave nothing between them. The test also keeps the unsigned subtraction
    // below from wrapping.
    if (Ends[Index] <= Starts[Index]) {
      continue;
    }
    Hole->Base = Starts[Index];
    Hole->Size = Ends[Index] - Starts[Index];
    // The holes are packed together without the heap and stack that lay between them, so one
    // common offset would not do.
    Hole->Offset = Distance(Destination, Hole->Base, &Hole->OffsetPositive);
    MemCopyUnchecked((VOID *)(UINTN)Destination, (VOID *)(UINTN)Hole->Base, (UINTN)Hole->Size);
    Destination += Hole->Size;
  }
}

// The whole old stack, live frames included: in sanitized hosted builds the frames' guard
// zones are part of what is copied, so this copy is not checked.
__attribute__((no_sanitize("address"))) VOID CopyStack(UINT64 Destination, CONST VOID *Source, UINTN Size) {
  // The volatile accesses keep the loop from being turned into a call to a library copy, which
  // could be a checked one.
  volatile UINT8 *To = (volatile UINT8 *)(UINTN)Destination;
  CONST volatile UINT8 *From = (CONST volatile UINT8 *)Source;
  for (UINTN Index = 0; Index < Size; Index++) {
    To[Index] = From[Index];
  }
}

// Fits CoreMain to the two-argument entry SwitchStack calls. The record passed as the last
// argument marks this as a later entry, and the PPI list is NULL because the record already holds
// the database. It must not return, as there is no caller on the new stack.
VOID EFIAPI EnterOnNewStack(VOID *Context1, VOID *Context2) {
  CoreMain((CONST EFI_SEC_PEI_HAND_OFF *)Context1, NULL, (CorePrivateData *)Context2);
}

// A pointer value moved by the ranges that hold it, checked in this order: moved pages,
// old heap, old stack, the holes.
UINT64 ConvertAddress(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private, UINT64 Value) {
  // The pages were carved from the heap, so they are tested first; the heap test would shift them
  // by the wrong offset. The tests are not exclusive: each works on the value the one before left,
  // which relies on new addresses lying outside the old ranges. Comparing Value - Base with Size
  // avoids an overflow in Base + Size. A value outside all ranges, such as a flash address, comes
  // back unchanged.
  if (Private->MemoryPages.Size != 0 && Value >= Private->MemoryPages.Base &&
      Value - Private->MemoryPages.Base < Private->MemoryPages.Size) {
    Value = Moved(Value, Private->MemoryPages.Offset, Private->MemoryPages.OffsetPositive);
  }
  UINT64 Heap = (UINTN)SecCoreData->PeiTemporaryRamBase;
  if (Value >= Heap && Value - Heap < SecCoreData->PeiTemporaryRamSize) {
    Value = Moved(Value, Private->HeapOffset, Private->HeapOffsetPositive);
  }
  UINT64 Stack = (UINTN)SecCoreData->StackBase;
  if (Value >= Stack && Value - Stack < SecCoreData->StackSize) {
    Value = Moved(Value, Private->StackOffset, Private->StackOffsetPositive);
  }
  for (CONST PeiMovedRange &Hole : Private->TempRamHoles) {
    if (Hole.Size != 0 && Value >= Hole.Base && Value - Hole.Base < Hole.Size) {
      Value = Moved(Value, Hole.Offset, Hole.OffsetPositive);
    }
  }
  return Value;
}

// Unlike MoveByHeap this checks the ranges, so it suits pointers that may lead anywhere, and a
// repeated call changes nothing as long as the new places lie outside temporary RAM.
template <typename T>
VOID Convert(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private, T **Pointer) {
  *Pointer = (T *)(UINTN)ConvertAddress(SecCoreData, Private, (UINTN)*Pointer);
}

// The array itself must have been moved already. The descriptor's address is converted before its
// Guid, so that the Guid is changed in the moved descriptor and not in the copy left behind.
template <typename Descriptor>
VOID ConvertEntries(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private, Descriptor **Entries,
                    UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    Convert(SecCoreData, Private, &Entries[Index]);
    Convert(SecCoreData, Private, &Entries[Index]->Guid);
  }
}

// Needs ConvertEntries to have run on the same list, since it reaches the descriptors through the
// converted entries. A notification function changes only when its code lay in a moved range.
VOID ConvertNotifyFunctions(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private,
                            EFI_PEI_NOTIFY_DESCRIPTOR **Entries, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT64 Notify = ConvertAddress(SecCoreData, Private, (UINTN)(VOID *)Entries[Index]->Notify);
    Entries[Index]->Notify = (EFI_PEIM_NOTIFY_ENTRY_POINT)(UINTN)Notify;
  }
}

// A pointer the core keeps, NULL left as it is.
template <typename T>
VOID ConvertKept(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private, T **Pointer) {
  if (*Pointer != NULL) {
    Convert(SecCoreData, Private, Pointer);
  }
}

// A missing list is accepted whatever Count says, and NULL handles inside a list stay NULL.
VOID ConvertFileHandles(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private,
                        EFI_PEI_FILE_HANDLE *Handles, UINTN Count) {
  for (UINTN Index = 0; Handles != NULL && Index < Count; Index++) {
    ConvertKept(SecCoreData, Private, &Handles[Index]);
  }
}

// Volumes copied or extracted into temporary RAM before memory moved with it: their
// records, the file lists taken from them, the extractions the section search caches,
// the volumes that wait for a reader, their announcements and HOBs, and the security PPI
// all name the new places. Pointers into the firmware volumes lie outside every moved
// range and stay.
VOID ConvertVolumePointers(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private) {
  // The record array and the handle lists must already have been shifted by MoveByHeap; here the
  // values stored in them are converted.
  for (UINTN Index = 0; Index < Private->FvCount; Index++) {
    FvRecord &Record = Private->Fv[Index];
    ConvertKept(SecCoreData, Private, &Record.FvHeader);
    ConvertKept(SecCoreData, Private, &Record.FvHandle);
    ConvertFileHandles(SecCoreData, Private, Record.FvFileHandles, Record.PeimCount);
  }
  // The current list is one of the records' lists or, before its record took it, its own.
  BOOLEAN CurrentIsRecords = FALSE;
  // Comparing addresses still works after the move, because the current list and the records'
  // lists were shifted by the same heap offset.
  for (UINTN Index = 0; Index < Private->FvCount; Index++) {
    CurrentIsRecords = CurrentIsRecords || Private->CurrentFvFiles == Private->Fv[Index].FvFileHandles;
  }
  // A list that belongs to a record had its handles converted in the first loop. Otherwise the
  // current volume's module count gives the list's length, and the index test keeps the record
  // access in bounds.
  if (!CurrentIsRecords && Private->CurrentFvIndex < Private->FvCount) {
    ConvertFileHandles(SecCoreData, Private, Private->CurrentFvFiles,
                       Private->Fv[Private->CurrentFvIndex].PeimCount);
  }
  ConvertKept(SecCoreData, Private, &Private->CurrentFileHandle);
  // The full capacity is walked, not just the part in use; an entry that points into no moved
  // range stays as it is.
  ConvertFileHandles(SecCoreData, Private, Private->TempFileHandles, Private->TempCapacity);
  PeiSectionCache &Cache = Private->SectionCache;
  // The second bound keeps the index inside the fixed arrays whatever Count holds.
  for (UINTN Index = 0; Index < Cache.Count && Index < SECTION_CACHE_SIZE; Index++) {
    ConvertKept(SecCoreData, Private, &Cache.Section[Index]);
    ConvertKept(SecCoreData, Private, &Cache.Data[Index]);
  }
  for (UINTN Index = 0; Index < Private->PendingFvCount; Index++) {
    ConvertKept(SecCoreData, Private, &Private->PendingFvs[Index].FvInfo);
  }
  // The volume announcements (both revisions begin alike), once their interfaces moved.
  for (UINTN Index = 0; Index < Private->Ppis.Count; Index++) {
    // Reads the descriptor's Guid and Ppi, so ConvertPpiListPointers has to run before this.
    EFI_PEI_PPI_DESCRIPTOR *Descriptor = Private->Ppis.Entries[Index];
    if ((CompareGuid(Descriptor->Guid, &gEfiPeiFirmwareVolumeInfoPpiGuid) ||
         CompareGuid(Descriptor->Guid, &gEfiPeiFirmwareVolumeInfo2PpiGuid)) &&
        Descriptor->Ppi != NULL) {
      ConvertKept(SecCoreData, Private, &((EFI_PEI_FIRMWARE_VOLUME_INFO_PPI *)Descriptor->Ppi)->FvInfo);
    }
  }
  EFI_PEI_HOB_POINTERS Hob;
  // HobList must point at the moved list already, as the addresses are changed in place.
  Hob.Raw = (UINT8 *)Private->HobList;
  while (Hob.Header->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    UINT16 Type = Hob.Header->HobType;
    if (Type == EFI_HOB_TYPE_FV || Type == EFI_HOB_TYPE_FV2 || Type == EFI_HOB_TYPE_FV3) {
      // The base address is the first field of all three.
      Hob.FirmwareVolume->BaseAddress = ConvertAddress(SecCoreData, Private, Hob.FirmwareVolume->BaseAddress);
    }
    Hob.Raw = (UINT8 *)GET_NEXT_HOB(Hob);
  }
  ConvertKept(SecCoreData, Private, &Private->SecurityPpi);
}

}  // namespace

// Moves the pages to the top of free permanent memory. Migrated tells where their bytes are now:
// FALSE means still at the old address, TRUE means where the platform's heap move put them.
VOID MoveTempRamPages(CorePrivateData *Private, BOOLEAN Migrated) {
  EFI_HOB_HANDOFF_INFO_TABLE *HandOff = Private->HobList;
  Private->MemoryPages.Size = HandOff->EfiMemoryTop - HandOff->EfiFreeMemoryTop;
  // Base and Offset are left alone here, so readers have to test Size first, as ConvertAddress and
  // CoreConvertAfterSwitch do.
  if (Private->MemoryPages.Size == 0) {
    return;
  }
  Private->MemoryPages.Base = HandOff->EfiFreeMemoryTop;
  ASSERT_TEXT(Private->MemoryPages.Size <= Private->FreePhysicalMemoryTop,
              "Private->MemoryPages.Size <= Private->FreePhysicalMemoryTop");
  // Rounded down so the pages stay page aligned: a free top of 0x100800 and 0x2000 bytes give
  // 0xFE800, then 0xFE000.
  UINT64 NewBase = (Private->FreePhysicalMemoryTop - Private->MemoryPages.Size) & ~(UINT64)EFI_PAGE_MASK;
  ASSERT_TEXT(NewBase >= Private->PhysicalMemoryBegin, "NewMemPagesBase >= Private->PhysicalMemoryBegin");
  // Tested again because assertions can be compiled out. The size comparison also catches the case
  // where the subtraction above wrapped.
  if (Private->MemoryPages.Size > Private->FreePhysicalMemoryTop || NewBase < Private->PhysicalMemoryBegin) {
    CpuDeadLoop();
    return;
  }
  UINT64 Source = Migrated
                      ? Moved(Private->MemoryPages.Base, Private->HeapOffset, Private->HeapOffsetPositive)
                      : Private->MemoryPages.Base;
  MemCopyUnchecked((VOID *)(UINTN)NewBase, (VOID *)(UINTN)Source, (UINTN)Private->MemoryPages.Size);
  // Measured from the original base even after a platform move, because the pointers and HOBs to
  // be converted still hold the original addresses.
  Private->MemoryPages.Offset =
      Distance(NewBase, Private->MemoryPages.Base, &Private->MemoryPages.OffsetPositive);
  DEBUG((DEBUG_INFO, "Pages Offset = 0x%lX\n", Private->MemoryPages.Offset));
  // Lowering the top reserves the pages. The heap's fit is checked against this value, and it
  // later becomes the free top in the hand-off HOB.
  Private->FreePhysicalMemoryTop = NewBase;
}

namespace {

// The steps both ways of the switch share: the report, the new stack's size and offset,
// and its HOB. The new stack's top, 0 after an assertion.
UINT64 PrepareNewStack(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private) {
  ReportTemporaryRamUse(SecCoreData, Private);

  // Half of the memory, rounded up to whole pages and capped: a length of 0x21000 gives 0x10800,
  // then 0x11000, while 0x100000 gives 0x80000, cut to 0x20000.
  UINT64 NewStackSize = (Private->PhysicalMemoryLength / 2 + EFI_PAGE_MASK) & ~(UINT64)EFI_PAGE_MASK;
  if (NewStackSize > kMaxNewStack) {
    NewStackSize = kMaxNewStack;
  }
  DEBUG((DEBUG_INFO, "Old Stack size %d, New stack size %d\n", (UINT32)SecCoreData->StackSize,
         (UINT32)NewStackSize));
  ASSERT_TEXT(NewStackSize >= SecCoreData->StackSize, "NewStackSize >= SecCoreData->StackSize");
  // The whole old stack is placed at the upper end of the new one, so the new one may not be
  // smaller.
  if (NewStackSize < SecCoreData->StackSize) {
    CpuDeadLoop();
    return 0;
  }
  // The new stack takes the bottom of permanent memory, and the offset joins the two tops, not the
  // bases. With an old top of 0xA000 and a new top of 0x120000 the offset is 0x116000, so 0x9F00
  // becomes 0x11FF00, still 0x100 below the top.
  UINT64 TopOfNewStack = Private->PhysicalMemoryBegin + NewStackSize;
  UINT64 TopOfOldStack = (UINTN)SecCoreData->StackBase + SecCoreData->StackSize;
  Private->StackOffset = (UINTN)Distance(TopOfNewStack, TopOfOldStack, &Private->StackOffsetPositive);
  DEBUG((DEBUG_INFO, "Stack Hob: BaseAddress=0x%lX Length=0x%lX\n", Private->PhysicalMemoryBegin,
         NewStackSize));
  // Done while the list is still in the old heap, so that the entry moves along with it.
  StackHobBuild(Private->PhysicalMemoryBegin, NewStackSize);
  // The platform's way never fills the holes; zero sizes make ConvertAddress pass over them.
  MemClear(Private->TempRamHoles, sizeof(Private->TempRamHoles));
  return TopOfNewStack;
}

// Where a record is after the platform moved temporary RAM: moved with the stack when it
// lies on it; a hand-off record the security phase keeps elsewhere stays.
template <typename T>
T *AfterMigration(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private, T *Record) {
  UINT64 Address = (UINTN)Record;
  UINT64 Stack = (UINTN)SecCoreData->StackBase;
  if (Address >= Stack && Address - Stack < SecCoreData->StackSize) {
    Address = Moved(Address, Private->StackOffset, Private->StackOffsetPositive);
  }
  return (T *)(UINTN)Address;
}

// The platform moves temporary RAM: the old stack to just below the new stack's top, the
// heap right after it. The core then runs on from the moved copies of its records.
VOID MigrateThroughPlatform(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private,
                            EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI *Support, UINT64 TopOfNewStack) {
  // Must match the layout the platform produces, with the heap starting exactly at the new stack's
  // top.
  Private->HeapOffset =
      (UINTN)Distance(TopOfNewStack, (UINTN)SecCoreData->PeiTemporaryRamBase, &Private->HeapOffsetPositive);
  DEBUG((DEBUG_INFO, "Heap Offset = 0x%lX Stack Offset = 0x%lX\n", (UINT64)Private->HeapOffset,
         (UINT64)Private->StackOffset));
  // What the platform writes and the pages moved after it must fit below the free top.
  UINT64 PermanentBase = TopOfNewStack - SecCoreData->StackSize;
  EFI_HOB_HANDOFF_INFO_TABLE *HandOff = Private->HobList;
  // Rounded up because MoveTempRamPages rounds the pages' new base down.
  UINT64 Pages = (HandOff->EfiMemoryTop - HandOff->EfiFreeMemoryTop + EFI_PAGE_MASK) & ~(UINT64)EFI_PAGE_MASK;
  // The first comparison has to hold before the second may subtract, or the unsigned difference
  // would wrap.
  BOOLEAN Fits = PermanentBase + SecCoreData->TemporaryRamSize <= Private->FreePhysicalMemoryTop &&
                 Pages <= Private->FreePhysicalMemoryTop - (PermanentBase + SecCoreData->TemporaryRamSize);
  ASSERT(Fits);
  if (!Fits) {
    CpuDeadLoop();
    return;
  }
  // Worked out before the call, while the offsets and the old hand-off record are at hand. Both
  // results are locals, so they are carried along when the stack moves.
  CONST EFI_SEC_PEI_HAND_OFF *MovedHandOff = AfterMigration(SecCoreData, Private, SecCoreData);
  CorePrivateData *MovedPrivate = AfterMigration(SecCoreData, Private, Private);
  // Returns running on the moved stack. Private still names the old record at that point, which is
  // why the steps below use MovedPrivate.
  EFI_STATUS Status =
      Support->TemporaryRamMigration(ServicesOf(Private), (UINTN)SecCoreData->TemporaryRamBase, PermanentBase,
                                     (UINTN)SecCoreData->TemporaryRamSize);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    CpuDeadLoop();
    return;
  }
  // The pages' offset and the lowered free top have to be written to the record CoreMain goes on
  // with. The pages now lie in the migrated heap and go from there to the top of free memory.
  MoveTempRamPages(MovedPrivate, TRUE);
  CoreMain(MovedHandOff, NULL, MovedPrivate);
  UNREACHABLE_ASSERT();
  CpuDeadLoop();
}

}  // namespace

// Builds this layout from the bottom of permanent memory upward: new stack, holes, heap, free
// memory, pages. Gives 0 when a size check failed; otherwise the caller still has to change the
// stack.
UINT64 CopyTemporaryRamToMemory(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private) {
  UINT64 TopOfNewStack = PrepareNewStack(SecCoreData, Private);
  if (TopOfNewStack == 0) {
    return 0;
  }
  // Comes before the heap is placed, because it lowers the free top that the heap's fit is checked
  // against.
  MoveTempRamPages(Private, FALSE);
  // Relies on heap and stack both lying inside temporary RAM without overlapping; otherwise the
  // difference would not be the holes' size.
  UINT64 HoleSize = SecCoreData->TemporaryRamSize - SecCoreData->PeiTemporaryRamSize - SecCoreData->StackSize;
  // Holes can have odd sizes, so the heap is brought back to an 8-byte boundary: 0x120000 + 0x5004
  // becomes 0x125008. Without holes it follows the stack directly.
  UINT64 NewHeap = HoleSize == 0 ? TopOfNewStack : (TopOfNewStack + HoleSize + 7) & ~(UINT64)7;
  Private->HeapOffset =
      (UINTN)Distance(NewHeap, (UINTN)SecCoreData->PeiTemporaryRamBase, &Private->HeapOffsetPositive);
  DEBUG((DEBUG_INFO, "Heap Offset = 0x%lX Stack Offset = 0x%lX\n", (UINT64)Private->HeapOffset,
         (UINT64)Private->StackOffset));
  // Only the filled lower part of the heap is copied. The pages at its upper end have already been
  // moved.
  UINT64 HeapUsed = Private->HobList->EfiFreeMemoryBottom - Private->HobList->EfiMemoryBottom;
  ASSERT(NewHeap + HeapUsed <= Private->FreePhysicalMemoryTop);
  if (NewHeap + HeapUsed > Private->FreePhysicalMemoryTop) {
    CpuDeadLoop();
    return 0;
  }
  MemCopyUnchecked((VOID *)(UINTN)NewHeap, SecCoreData->PeiTemporaryRamBase, (UINTN)HeapUsed);
  CopyStack(TopOfNewStack - SecCoreData->StackSize, SecCoreData->StackBase, SecCoreData->StackSize);
  if (HoleSize != 0) {
    CopyTemporaryRamHoles(SecCoreData, Private, TopOfNewStack);
  }
  return TopOfNewStack;
}

// Called with no switch pending it has no effect. Otherwise it is meant not to return; it comes
// back only if a preparation step failed.
VOID SwitchStackIfPending(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private) {
  if (!Private->SwitchStackPending) {
    return;
  }
  EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI *Support = NULL;
  // A platform that offers the migration interface does the move itself; the core copies only when
  // none is found.
  if (!EFI_ERROR(
          PeiLocatePpi(ServicesOf(Private), &gEfiTemporaryRamSupportPpiGuid, 0, NULL, (VOID **)&Support)) &&
      Support != NULL) {
    UINT64 TopOfNewStack = PrepareNewStack(SecCoreData, Private);
    if (TopOfNewStack != 0) {
      MigrateThroughPlatform(SecCoreData, Private, Support, TopOfNewStack);
    }
    return;
  }
  UINT64 TopOfNewStack = CopyTemporaryRamToMemory(SecCoreData, Private);
  if (TopOfNewStack == 0) {
    return;
  }
  RelocatePeiServicesPointer();
  // The 64-bit calling conventions need a 16-byte aligned stack. The new size is whole pages, so
  // this comes down to where permanent memory begins.
  ASSERT_TEXT((TopOfNewStack & 15) == 0, "((UINTN)NewStack & (16 - 1)) == 0");
  // Passes the record at its old address, so CoreMain starts from the state in temporary RAM.
  SwitchStack(EnterOnNewStack, (VOID *)SecCoreData, Private, (VOID *)(UINTN)TopOfNewStack);
  UNREACHABLE_ASSERT();
  CpuDeadLoop();
}

// Expects the three entry arrays at their new addresses. In each list the descriptors are
// converted first, since the interfaces and notification functions are reached through them.
VOID ConvertPpiListPointers(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private) {
  ConvertEntries(SecCoreData, Private, Private->Ppis.Entries, Private->Ppis.Count);
  for (UINTN Index = 0; Index < Private->Ppis.Count; Index++) {
    Convert(SecCoreData, Private, &Private->Ppis.Entries[Index]->Ppi);
  }
  ConvertEntries(SecCoreData, Private, Private->CallbackNotifies.Entries, Private->CallbackNotifies.Count);
  ConvertNotifyFunctions(SecCoreData, Private, Private->CallbackNotifies.Entries,
                         Private->CallbackNotifies.Count);
  ConvertEntries(SecCoreData, Private, Private->DispatchNotifies.Entries, Private->DispatchNotifies.Count);
  ConvertNotifyFunctions(SecCoreData, Private, Private->DispatchNotifies.Entries,
                         Private->DispatchNotifies.Count);
}

VOID CoreConvertAfterSwitch(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Old) {
  // These two point into the record itself, so they are taken afresh from where it lies now and
  // not shifted by an offset.
  Old->Services = &Old->ServiceTable;
  Old->CpuIoPointer = &Old->ServiceTable.CpuIo;
  MoveByHeap(Old, &Old->HobList);
  MoveByHeap(Old, &Old->PendingFvs);
  MoveByHeap(Old, &Old->CurrentFvFiles);
  MoveByHeap(Old, &Old->Ppis.Entries);
  MoveByHeap(Old, &Old->CallbackNotifies.Entries);
  MoveByHeap(Old, &Old->DispatchNotifies.Entries);
  // The array moves before the loop, so that the loop changes the lists' addresses in the moved
  // records.
  MoveByHeap(Old, &Old->Fv);
  for (UINTN Index = 0; Index < Old->FvCount; Index++) {
    MoveByHeap(Old, &Old->Fv[Index].PeimState);
    MoveByHeap(Old, &Old->Fv[Index].FvFileHandles);
  }
  MoveByHeap(Old, &Old->TempFileHandles);
  MoveByHeap(Old, &Old->TempFileGuid);
  // From here on a service called through the stored pointer finds this record and no longer the
  // one in temporary RAM.
  StorePeiServicesPointer(ServicesOf(Old));

  EFI_HOB_HANDOFF_INFO_TABLE *HandOff = Old->HobList;
  // The list was copied unchanged, so its own end address still names the old heap. The fields
  // below then replace the bounds of temporary RAM with those of permanent memory.
  HandOff->EfiEndOfHobList = Moved(HandOff->EfiEndOfHobList, Old->HeapOffset, Old->HeapOffsetPositive);
  HandOff->EfiMemoryTop = Old->PhysicalMemoryBegin + Old->PhysicalMemoryLength;
  HandOff->EfiMemoryBottom = Old->PhysicalMemoryBegin;
  HandOff->EfiFreeMemoryTop = Old->FreePhysicalMemoryTop;
  // Free memory starts behind the end-of-list HOB, which is a bare 8-byte header: an end at
  // 0x125800 gives 0x125808.
  HandOff->EfiFreeMemoryBottom = HandOff->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
  if (Old->MemoryPages.Size != 0) {
    EFI_PEI_HOB_POINTERS Hob;
    Hob.Raw = (UINT8 *)HandOff;
    while ((Hob.Raw = (UINT8 *)FindNextHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, Hob.Raw)) != NULL) {
      EFI_HOB_MEMORY_ALLOCATION_HEADER *A = &Hob.MemoryAllocation->AllocDescriptor;
      // Only allocations that start in the moved pages change, so that their HOBs agree with the
      // pointers ConvertAddress moves.
      if (A->MemoryBaseAddress >= Old->MemoryPages.Base &&
          A->MemoryBaseAddress - Old->MemoryPages.Base < Old->MemoryPages.Size) {
        A->MemoryBaseAddress =
            Moved(A->MemoryBaseAddress, Old->MemoryPages.Offset, Old->MemoryPages.OffsetPositive);
      }
      Hob.Raw = (UINT8 *)GET_NEXT_HOB(Hob);
    }
  }
  // Has to precede the volume conversion, which looks through the database for volume
  // announcements.
  ConvertPpiListPointers(SecCoreData, Old);
  ConvertVolumePointers(SecCoreData, Old);
  Old->PeiMemoryInstalled = TRUE;
  Old->ResumeDispatch = TRUE;
}

namespace {

// The running image's entry; the copy's main function lies at the same distance from the
// copy's entry. Weak: parts of the core linked without the image entry have none.
extern "C" VOID EFIAPI _ModuleEntryPoint(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData,
                                         CONST EFI_PEI_PPI_DESCRIPTOR *PpiList) __attribute__((weak));

// The record of the volume that holds the core: the one the core-volume location PPI
// names, else the boot volume.
FvRecord *CoreVolume(CorePrivateData *Private) {
  EFI_PEI_CORE_FV_LOCATION_PPI *Location = NULL;
  if (!EFI_ERROR(
          PeiLocatePpi(ServicesOf(Private), &gEfiPeiCoreFvLocationPpiGuid, 0, NULL, (VOID **)&Location)) &&
      Location != NULL && Location->PeiCoreFvLocation != NULL) {
    // Looks for the record whose header address equals the one the PPI names. If none matches, the
    // boot volume's record is used, so the caller must make sure at least one record exists.
    UINTN Index = 0;
    while (Index < Private->FvCount && (VOID *)Private->Fv[Index].FvHeader != Location->PeiCoreFvLocation) {
      Index++;
    }
    ASSERT_TEXT(Index < Private->FvCount, "Index < PrivateData->FvCount");
    return &Private->Fv[Index < Private->FvCount ? Index : 0];
  }
  return &Private->Fv[0];
}

// Loads the core's file into memory: the copy's main function, NULL after an assertion.
PEI_CORE_MAIN LoadCoreCopy(CorePrivateData *Private) {
  FvRecord *Record = Private->FvCount != 0 ? CoreVolume(Private) : NULL;
  EFI_PEI_FILE_HANDLE CoreFile = NULL;
  // Preset so that a missing volume or reader ends in the same failure as a file that was not
  // found.
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (Record != NULL && Record->FvPpi != NULL) {
    Status =
        Record->FvPpi->FindFileByType(Record->FvPpi, EFI_FV_FILETYPE_PEI_CORE, Record->FvHandle, &CoreFile);
  }
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status) || _ModuleEntryPoint == NULL) {
    return NULL;
  }
  EFI_PHYSICAL_ADDRESS Entry = 0;
  UINT32 AuthenticationState = 0;
  // The register-for-shadow state makes the loader refuse an image without relocations, since the
  // copy has to run at another address than the running core.
  Status = LoadModuleImage(Private, CoreFile, PEIM_STATE_REGISTER_FOR_SHADOW, &Entry, &AuthenticationState);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    return NULL;
  }
  // Both images have the same layout. With the running entry at 0x1000, CoreMain at 0x1400 and the
  // copy's entry at 0x7F000, the result is 0x7F400.
  return (PEI_CORE_MAIN)(UINTN)(Entry + ((UINTN)(VOID *)CoreMain - (UINTN)(VOID *)_ModuleEntryPoint));
}

}  // namespace

VOID CoreEnterAfterSwitch(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList,
                          CorePrivateData *Old) {
  // Must come first: the boot mode below is read through HobList, and LoadCoreCopy uses the PPI
  // database and the volume records.
  CoreConvertAfterSwitch(SecCoreData, Old);
  // This choice stands on S3 resume, where the running image is entered again and nothing is
  // loaded.
  Old->ShadowedCoreEntry = CoreMain;
  if (Old->HobList->BootMode != BOOT_ON_S3_RESUME) {
    Old->ShadowedCoreEntry = LoadCoreCopy(Old);
    if (Old->ShadowedCoreEntry == NULL) {
      CpuDeadLoop();
      return;
    }
  }
  // Whichever image was chosen, it gets the converted record and takes over from here, so control
  // is not expected back.
  Old->ShadowedCoreEntry(SecCoreData, PpiList, Old);
  UNREACHABLE_ASSERT();
  CpuDeadLoop();
}
