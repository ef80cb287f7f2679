// Load options of the boot manager: records, the order variables and option numbers.
// The variables are the only state.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/VariableLock.h>

namespace {

// Room in bytes for the longest option name: "PlatformRecovery" is 16 characters, and four hex
// digits and the terminator make 21. Arrays are declared with this size divided by sizeof(CHAR16),
// while LoadOptionVariableName gets the size in bytes.
constexpr UINTN kNameSize = 21 * sizeof(CHAR16);
// Option numbers are 16 bits wide, 0x0000 to 0xFFFF, so a bitmap with one bit for each takes 8192
// bytes.
constexpr UINTN kNumberCount = 0x10000;

// Indexed by option type, so the entries must stay in the order of the LoadOptionType values. NULL
// marks the kind that has no order variable; ReadOrder reports it as empty, and WriteOrder must
// not be called for it.
CONST CHAR16 *const kOrderNames[LoadOptionTypeMax] = {u"DriverOrder", u"SysPrepOrder", u"BootOrder", NULL};

// The order variable of the kind as an array of numbers (an odd last byte is ignored).
// EFI_SUCCESS with no entries when the variable does not exist.
EFI_STATUS ReadOrder(UINT32 Type, zorn::PoolPtr<UINT16[]> &Order, UINTN *Count) {
  *Count = 0;
  Order.reset();
  if (kOrderNames[Type] == NULL) return EFI_SUCCESS;
  UINTN Size = 0;
  EFI_STATUS Status = GlobalVariableFetch(kOrderNames[Type], Order.outVoid(), &Size);
  // A missing order is the normal state before the first option is added, so callers get an empty
  // list and need no case of their own. Other errors are passed on, because taking an unreadable
  // order for an empty one would let the next write replace it.
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  *Count = Size / sizeof(UINT16);
  return EFI_SUCCESS;
}

// Replaces the whole variable. With a Count of 0 the data size is 0, which by the UEFI rules for
// SetVariable deletes the variable, so an emptied order disappears and ReadOrder then reports no
// entries.
EFI_STATUS WriteOrder(UINT32 Type, CONST UINT16 *Order, UINTN Count) {
  return gRT->SetVariable(const_cast<CHAR16 *>(kOrderNames[Type]), &gEfiGlobalVariableGuid,
                          LOAD_OPTION_VARIABLE_ATTRIBUTES, Count * sizeof(UINT16),
                          const_cast<UINT16 *>(Order));
}

UINT16 OrderEntry(CONST UINT16 *Order, UINTN Index) {
  return LoadU16Unaligned(Order + Index);
}

BOOLEAN OptionVariableExists(UINT32 Type, UINTN Number) {
  CHAR16 Name[kNameSize / sizeof(CHAR16)];
  if (EFI_ERROR(LoadOptionVariableName(Type, Number, Name, sizeof(Name)))) return FALSE;
  UINTN Size = 0;
  // The size of 0 asks only whether the variable is there: an existing one answers
  // EFI_BUFFER_TOO_SMALL, not success. Every status but EFI_NOT_FOUND counts as existing, so a
  // variable that fails to read is never taken for a free number.
  EFI_STATUS Status = gRT->GetVariable(Name, &gEfiGlobalVariableGuid, NULL, &Size, NULL);
  return Status != EFI_NOT_FOUND;
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI GlobalVariableFetch(CONST CHAR16 *Name, VOID **Value, UINTN *Size) {
  return ReadVariableAlloc(Name, &gEfiGlobalVariableGuid, Value, Size);
}

// Fills the record with its own copies of the text, path and data, so the caller keeps its buffers
// and later frees the record with BmLoadOptionRelease. Bad arguments leave the record untouched; a
// failed allocation leaves it zeroed.
EFI_STATUS EFIAPI BmLoadOptionInit(LoadOptionRecord *Record, UINTN Number, UINT32 Type, UINT32 Attributes,
                                   CONST CHAR16 *Description, CONST EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                   CONST VOID *OptionalData, UINT32 OptionalDataSize) {
  if (Record == NULL || Description == NULL || FilePath == NULL) return EFI_INVALID_PARAMETER;
  // Data and size must come together: a pointer with size 0, or a size without a pointer, is
  // refused.
  if ((OptionalData == NULL) != (OptionalDataSize == 0)) return EFI_INVALID_PARAMETER;
  if (Type >= LoadOptionTypeMax) return EFI_INVALID_PARAMETER;
  zorn::PoolString Text(static_cast<CHAR16 *>(PoolAllocateCopy(StrSize(Description), Description)));
  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(CloneDevicePath(FilePath));
  zorn::PoolPtr<UINT8[]> Data;
  if (OptionalDataSize != 0)
    Data.reset(static_cast<UINT8 *>(PoolAllocateCopy(OptionalDataSize, OptionalData)));
  // Cleared only after the copies are made, so the arguments may point at memory the record itself
  // refers to. The old pointers are overwritten, not freed, so a record that still owns buffers
  // must be released first.
  MemClear(Record, sizeof(*Record));
  if (!Text || !Path || (OptionalDataSize != 0 && !Data)) return EFI_OUT_OF_RESOURCES;
  Record->OptionNumber = Number;
  Record->OptionType = Type;
  Record->Attributes = Attributes;
  // From here on nothing can fail, so ownership passes from the local holders to the record in one
  // go.
  Record->Description = Text.release();
  Record->FilePath = Path.release();
  Record->OptionalData = Data.release();
  Record->OptionalDataSize = OptionalDataSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BmLoadOptionRelease(LoadOptionRecord *Record) {
  if (Record == NULL) return EFI_NOT_FOUND;
  LoadOptionRecordFree(Record);
  return EFI_SUCCESS;
}

// Frees what each record owns and then the array itself, so the array must be a pool allocation of
// its own, such as the one BmBootOptionsFromOrder returns.
EFI_STATUS EFIAPI BmLoadOptionArrayRelease(LoadOptionRecord *Array, UINTN Count) {
  if (Array == NULL) return EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count; Index++) LoadOptionRecordFree(&Array[Index]);
  PoolFree(Array);
  return EFI_SUCCESS;
}

// Finds the first option with the same type, attributes, description, path and optional data as
// the key, or -1. Option numbers are not compared, so the same option stored under another number
// still matches.
INTN EFIAPI BmLoadOptionIndexOf(CONST LoadOptionRecord *Key, CONST LoadOptionRecord *Array, UINTN Count) {
  if (Key == NULL || Array == NULL || Key->Description == NULL || Key->FilePath == NULL) return -1;
  UINTN KeyPathSize = DevicePathByteSize(Key->FilePath);
  for (UINTN Index = 0; Index < Count; Index++) {
    CONST LoadOptionRecord &Item = Array[Index];
    if (Item.OptionType != Key->OptionType || Item.Attributes != Key->Attributes) continue;
    if (Item.Description == NULL || WideCompare(Item.Description, Key->Description) != 0) continue;
    // The path compared over the key's size only when the item's is as long.
    if (Item.FilePath == NULL || DevicePathByteSize(Item.FilePath) != KeyPathSize ||
        MemCompare(Item.FilePath, Key->FilePath, KeyPathSize) != 0)
      continue;
    if (Item.OptionalDataSize != Key->OptionalDataSize) continue;
    if (Key->OptionalDataSize != 0 &&
        MemCompare(Item.OptionalData, Key->OptionalData, Key->OptionalDataSize) != 0)
      continue;
    return (INTN)Index;
  }
  return -1;
}

BOOLEAN EFIAPI BmParseLoadOptionName(CONST CHAR16 *Name, UINT32 *Type, UINTN *Number) {
  // Turns away names too short for a prefix and four digits. The bounded length calls here and
  // below look at no more than 5 and 32 characters, so an overlong name is not scanned to its end.
  if (Name == NULL || StrnLenS(Name, 5) <= 4) return FALSE;
  UINTN Length = StrnLenS(Name, 32);
  for (UINT32 Kind = 0; Kind < LoadOptionTypeMax; Kind++) {
    CONST CHAR16 *Prefix = LoadOptionPrefix(Kind);
    UINTN PrefixLength = StrLen(Prefix);
    // The exact length is checked first, which keeps the prefix comparison and the four digit
    // reads inside the name.
    if (Length != PrefixLength + 4 || MemCompare(Name, Prefix, PrefixLength * sizeof(CHAR16)) != 0) continue;
    UINTN Value = 0;
    for (UINTN Index = 0; Index < 4; Index++) {
      CHAR16 Char = Name[PrefixLength + Index];
      UINTN Digit;
      // Only upper case hex digits are accepted, so Boot001a is refused. For Boot001A the value
      // runs 0, 0, 1, 26, giving number 0x1A.
      if (Char >= u'0' && Char <= u'9') {
        Digit = Char - u'0';
      } else if (Char >= u'A' && Char <= u'F') {
        Digit = Char - u'A' + 10;
      } else {
        return FALSE;
      }
      Value = Value * 16 + Digit;
    }
    // Both outputs are optional and are written only on success.
    if (Type != NULL) *Type = Kind;
    if (Number != NULL) *Number = Value;
    return TRUE;
  }
  return FALSE;
}

EFI_STATUS EFIAPI BmLoadOptionRead(CONST CHAR16 *Name, CONST EFI_GUID *VendorGuid, LoadOptionRecord *Record) {
  UINT32 Type = 0;
  UINTN Number = 0;
  if (Record == NULL || VendorGuid == NULL || !BmParseLoadOptionName(Name, &Type, &Number))
    return EFI_INVALID_PARAMETER;
  zorn::PoolPtr<UINT8[]> Data;
  UINTN Size = 0;
  EFI_STATUS Status = ReadVariableAlloc(Name, VendorGuid, Data.outVoid(), &Size);
  // A variable that is missing and one that cannot be read stay apart: only the first
  // lets a caller drop the option's references.
  if (EFI_ERROR(Status)) return Status;
  if (!Data) return EFI_NOT_FOUND;
  // The view's pointers are used while Data is still alive; BmLoadOptionInit copies what they
  // refer to, so the buffer can go when this function returns.
  LoadOptionView View;
  if (!LoadOptionParse(Data.get(), Size, &View)) return EFI_INVALID_PARAMETER;
  Status = BmLoadOptionInit(Record, Number, Type, View.Attributes, View.Description, View.FilePath,
                            View.OptionalData, (UINT32)View.OptionalDataSize);
  // BmLoadOptionInit zeroes the whole record, so the GUID can be set only after it.
  if (!EFI_ERROR(Status)) Record->VendorGuid = *VendorGuid;
  return Status;
}

EFI_STATUS EFIAPI BmLoadOptionStore(CONST LoadOptionRecord *Record) {
  if (Record == NULL || Record->OptionNumber >= LOAD_OPTION_NUMBER_UNASSIGNED || Record->FilePath == NULL ||
      Record->OptionType >= LoadOptionTypeMax)
    return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = LoadOptionRecordWrite(Record);
  if (EFI_ERROR(Status) || Record->OptionType != LoadOptionTypePlatformRecovery) return Status;
  // The lock is asked for once the variable holds the option, so that the lock itself
  // cannot refuse the write that it is meant to protect.
  VARIABLE_LOCK_PROTOCOL *Lock = NULL;
  // Without the lock protocol the option is already stored, so the result is still success.
  if (EFI_ERROR(gBS->LocateProtocol(&gVariableLockProtocolGuid, NULL, (VOID **)&Lock)) || Lock == NULL)
    return EFI_SUCCESS;
  CHAR16 Name[kNameSize / sizeof(CHAR16)];
  LoadOptionVariableName(Record->OptionType, Record->OptionNumber, Name, sizeof(Name));
  return Lock->RequestToLock(Lock, Name, &gEfiGlobalVariableGuid);
}

// Gives the lowest number that neither the order, nor BootNext for boot options, nor an existing
// option variable uses. With an order of 0000, 0001 and 0003 the answer is 2, unless a variable
// with number 0002 exists. The number is not reserved; it counts as taken only once it is stored
// or listed.
EFI_STATUS EFIAPI BmFindFreeOptionNumber(UINT32 Type, UINT16 *Number) {
  if (Type > LoadOptionTypeBoot || Number == NULL) return EFI_INVALID_PARAMETER;
  zorn::PoolPtr<UINT16[]> Order;
  UINTN Count = 0;
  EFI_STATUS Status = ReadOrder(Type, Order, &Count);
  if (EFI_ERROR(Status)) return Status;
  // One bit per number in use, so that the search stays linear in the order's length.
  zorn::PoolPtr<UINT8[]> Used = zorn::PoolAllocArray<UINT8>(kNumberCount / 8);
  if (!Used) return EFI_OUT_OF_RESOURCES;
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT16 Entry = OrderEntry(Order.get(), Index);
    // Byte Entry / 8, bit Entry % 8: number 10 sets bit 2 of byte 1. Duplicates in the order just
    // set the same bit again.
    Used[Entry / 8] |= (UINT8)(1u << (Entry % 8));
  }
  // BootNext may name a number that is not in BootOrder. Reusing it would make the next boot start
  // the new option instead.
  if (Type == LoadOptionTypeBoot) {
    UINT16 Next = 0;
    UINTN Size = sizeof(Next);
    if (gRT->GetVariable(const_cast<CHAR16 *>(u"BootNext"), &gEfiGlobalVariableGuid, NULL, &Size, &Next) ==
            EFI_SUCCESS &&
        Size == sizeof(Next))
      Used[Next / 8] |= (UINT8)(1u << (Next % 8));
  }
  for (UINTN Candidate = 0; Candidate < kNumberCount; Candidate++) {
    // The bitmap is tested first because it is cheap; the variable service is asked only about
    // numbers that no list mentions.
    if ((Used[Candidate / 8] & (1u << (Candidate % 8))) != 0) continue;
    // An option variable that nothing lists is still taken: writing it would destroy it.
    if (OptionVariableExists(Type, Candidate)) continue;
    *Number = (UINT16)Candidate;
    return EFI_SUCCESS;
  }
  return EFI_OUT_OF_RESOURCES;
}

// Appends the option to the end of its order and then stores its variable: an order of 0000, 0002
// and a new 0001 becomes 0000, 0002, 0001. A number picked here stays in the record even if a
// later step fails.
EFI_STATUS EFIAPI BmLoadOptionAdd(LoadOptionRecord *Record) {
  if (Record == NULL || Record->OptionType > LoadOptionTypeBoot) return EFI_INVALID_PARAMETER;
  if (Record->OptionNumber == LOAD_OPTION_NUMBER_UNASSIGNED) {
    UINT16 Free = 0;
    EFI_STATUS Status = BmFindFreeOptionNumber(Record->OptionType, &Free);
    if (EFI_ERROR(Status)) return Status;
    Record->OptionNumber = Free;
  }
  // Checked before the number is narrowed to 16 bits below, where 0x10001 would otherwise turn
  // into 0001.
  if (Record->OptionNumber > 0xFFFF) return EFI_INVALID_PARAMETER;
  zorn::PoolPtr<UINT16[]> Order;
  UINTN Count = 0;
  EFI_STATUS Status = ReadOrder(Record->OptionType, Order, &Count);
  if (EFI_ERROR(Status)) return Status;
  for (UINTN Index = 0; Index < Count; Index++)
    if (OrderEntry(Order.get(), Index) == Record->OptionNumber) return EFI_ALREADY_STARTED;
  zorn::PoolPtr<UINT16[]> Longer = zorn::PoolAllocArray<UINT16>(Count + 1);
  if (!Longer) return EFI_OUT_OF_RESOURCES;
  if (Count != 0) MemCopy(Longer.get(), Order.get(), Count * sizeof(UINT16));
  Longer[Count] = (UINT16)Record->OptionNumber;
  Status = WriteOrder(Record->OptionType, Longer.get(), Count + 1);
  if (EFI_ERROR(Status)) return Status;
  Status = BmLoadOptionStore(Record);
  if (EFI_ERROR(Status)) {
    // Back to the order as it was. The option variable was not written, and one that
    // existed before stays.
    WriteOrder(Record->OptionType, Order.get(), Count);
  }
  return Status;
}

// Takes the number out of the order first and then deletes the variable. EFI_NOT_FOUND means that
// the variable was already missing; the order has been updated all the same.
EFI_STATUS EFIAPI BmLoadOptionErase(UINTN Number, UINT32 Type) {
  if (Type >= LoadOptionTypeMax || Number > 0xFFFF) return EFI_INVALID_PARAMETER;
  zorn::PoolPtr<UINT16[]> Order;
  UINTN Count = 0;
  EFI_STATUS Status = ReadOrder(Type, Order, &Count);
  if (EFI_ERROR(Status)) return Status;
  // Count stands for "not listed". Platform recovery options have no order, so for them Count is
  // 0, this stays true and no order is written.
  UINTN Found = Count;
  for (UINTN Index = 0; Index < Count && Found == Count; Index++)
    if (OrderEntry(Order.get(), Index) == Number) Found = Index;
  if (Found != Count) {
    zorn::PoolPtr<UINT16[]> Shorter = zorn::PoolAllocArray<UINT16>(Count);
    if (!Shorter) return EFI_OUT_OF_RESOURCES;
    // Copies all but the found place: erasing 1 from 3, 1, 4 gives Found = 1 and leaves 3, 4. At
    // moves on only when an entry is kept.
    for (UINTN Index = 0, At = 0; Index < Count; Index++)
      if (Index != Found) Shorter[At++] = OrderEntry(Order.get(), Index);
    Status = WriteOrder(Type, Shorter.get(), Count - 1);
    if (EFI_ERROR(Status)) return Status;
  }
  CHAR16 Name[kNameSize / sizeof(CHAR16)];
  LoadOptionVariableName(Type, Number, Name, sizeof(Name));
  // Attributes and size of 0 delete the variable.
  Status = gRT->SetVariable(Name, &gEfiGlobalVariableGuid, 0, 0, NULL);
  // An option that could not be deleted keeps its place in the order.
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND && Found != Count) WriteOrder(Type, Order.get(), Count);
  return Status;
}

// Returns the readable boot options in BootOrder sequence, to be freed with
// BmLoadOptionArrayRelease, or NULL with a count of 0. With 0000 to 0003 listed, 0001 missing and
// 0002 damaged, it returns 0000 and 0003 and rewrites the order as 0000, 0002, 0003.
LoadOptionRecord *EFIAPI BmBootOptionsFromOrder(UINTN *Count) {
  if (Count == NULL) return NULL;
  *Count = 0;
  zorn::PoolPtr<UINT16[]> Order;
  UINTN Entries = 0;
  if (EFI_ERROR(ReadOrder(LoadOptionTypeBoot, Order, &Entries)) || Entries == 0) return NULL;
  zorn::PoolPtr<LoadOptionRecord[]> Options = zorn::PoolAllocArray<LoadOptionRecord>(Entries);
  if (!Options) return NULL;
  UINTN Read = 0;
  // Entries whose variable is missing leave the order in one write at the end, so that
  // a long order of dangling entries costs one rewrite, not one per entry.
  zorn::PoolPtr<UINT16[]> Kept = zorn::PoolAllocArray<UINT16>(Entries);
  UINTN KeptCount = 0;
  for (UINTN Index = 0; Index < Entries; Index++) {
    UINT16 Number = OrderEntry(Order.get(), Index);
    CHAR16 Name[kNameSize / sizeof(CHAR16)];
    LoadOptionVariableName(LoadOptionTypeBoot, Number, Name, sizeof(Name));
    // Reads into the next unused slot. Read advances only on success, so a failed entry's slot is
    // used again and the array has no gaps.
    EFI_STATUS Status = BmLoadOptionRead(Name, &gEfiGlobalVariableGuid, &Options[Read]);
    if (Status != EFI_NOT_FOUND && Kept) Kept[KeptCount++] = Number;
    if (!EFI_ERROR(Status)) {
      Read++;
      continue;
    }
    if (Status == EFI_NOT_FOUND) {
      DEBUG((DEBUG_INFO, "[Bds] %s doesn't exist - Update ****Order variable to remove the reference!!\n",
             Name));
      // Without memory for the kept list, each missing entry is erased on its own. The loop walks
      // its own copy of the order, so these rewrites do not disturb it.
      if (!Kept) BmLoadOptionErase(Number, LoadOptionTypeBoot);
    } else {
      // A damaged or unreadable option is left for the user to repair or delete.
      DEBUG((DEBUG_INFO, "[Bds] %s cannot be read (%r) - skipped\n", Name, Status));
    }
  }
  // Done before the early return below, so that an order of nothing but missing entries is cleaned
  // up too.
  if (Kept && KeptCount != Entries) WriteOrder(LoadOptionTypeBoot, Kept.get(), KeptCount);
  if (Read == 0) {
    BmLoadOptionArrayRelease(Options.release(), 0);
    return NULL;
  }
  if (Read < Entries) {
    // PoolRealloc frees the old array when it succeeds; on failure the larger one stays.
    VOID *Shrunk =
        PoolRealloc(Entries * sizeof(LoadOptionRecord), Read * sizeof(LoadOptionRecord), Options.get());
    if (Shrunk != NULL) {
      (void)Options.release();
      // The old block is already freed, so the holder had to let go of it first; otherwise this
      // reset would free it a second time.
      Options.reset(static_cast<LoadOptionRecord *>(Shrunk));
    }
  }
  *Count = Read;
  return Options.release();
}

}  // extern "C"
