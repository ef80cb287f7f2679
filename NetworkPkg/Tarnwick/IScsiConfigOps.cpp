// Attempt operations of the configuration form and the keywords: binding a free slot to
// a controller, the description line, the mode counters, delete and order.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiLib/Services.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "IScsiFormInternal.h"

namespace {

// Keeps an attempt's traces in step: its record in the list of mPrivate, the mode counters, its
// own stored variable and its place in the stored order, a byte array of attempt indexes. Binding
// fills a record in memory only, while append, delete and order write the order variable back.
// Delete goes through the mode counters before it unlinks and frees a record. The form's current
// attempt is either a member of the list or a new record that the form itself owns, and the last
// functions keep that distinction.
CONST CHAR16 kAttemptOrder[] = u"AttemptOrder";

// The cast is valid only while Link is the first member of IScsiAttemptRecord, and only for a node
// that is not the list head.
IScsiAttemptRecord *AttemptOf(ListLink *Link) {
  return reinterpret_cast<IScsiAttemptRecord *>(Link);
}

// Replaces the whole variable, one byte per index. A size of zero makes SetVariable delete it. The
// casts are there because SetVariable takes pointers to non-const data.
EFI_STATUS WriteOrder(CONST UINT8 *Order, UINTN Size) {
  return gRT->SetVariable(const_cast<CHAR16 *>(kAttemptOrder), &gIScsiConfigGuid, kIScsiVariableAttributes,
                          Size, const_cast<UINT8 *>(Order));
}

}  // namespace

// Returns a record that the caller owns and has yet to link into the list, or null if the variable
// can't be read or doesn't match the index.
IScsiAttemptRecord *IScsiReadAttemptVariable(UINT8 Index) {
  CHAR16 Name[16];
  // The longest name, "Attempt 255", takes 12 of the 16 characters with its NUL. The size is
  // passed in bytes.
  WideFormat(Name, sizeof(Name), u"Attempt %d", (UINTN)Index);
  VOID *Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(ReadVariableAlloc(Name, &gEfiIScsiInitiatorNameProtocolGuid, &Data, &Size))) return nullptr;
  zorn::PoolPtr<IScsiAttemptRecord> Record(Data);
  // The size is tested first, so the index is not read from a variable too short to hold it. A
  // mismatch returns through PoolPtr, which frees the buffer.
  if (Size != sizeof(IScsiAttemptRecord) || Record->AttemptConfigIndex != Index) return nullptr;
  // The texts come from storage and may fill their arrays; ending each one here keeps later string
  // reads inside the field.
  Record->AttemptName[sizeof(Record->AttemptName) - 1] = 0;
  Record->MacText[sizeof(Record->MacText) - 1] = 0;
  IScsiSessionConfigData &Session = Record->SessionConfigData;
  Session.TargetName[sizeof(Session.TargetName) - 1] = 0;
  Session.TargetUrl[sizeof(Session.TargetUrl) - 1] = 0;
  IScsiChapSettings &Chap = Record->AuthConfigData;
  Chap.CHAPName[sizeof(Chap.CHAPName) - 1] = 0;
  Chap.CHAPSecret[sizeof(Chap.CHAPSecret) - 1] = 0;
  Chap.ReverseCHAPName[sizeof(Chap.ReverseCHAPName) - 1] = 0;
  Chap.ReverseCHAPSecret[sizeof(Chap.ReverseCHAPSecret) - 1] = 0;
  // String ids stored by an earlier boot name nothing in this form.
  Record->TitleToken = 0;
  // IScsiDescribeAttempt passes this id to HiiStringStore, so a stale one could hit some other
  // string.
  Record->HelpToken = 0;
  // The stored record includes its list link, whose pointers meant something only in the boot that
  // saved them.
  ListInit(&Record->Link);
  return Record.release();
}

// Returns the string id without putting it in the attempt, so the caller has to keep it. The
// result is 0 while the form is not registered.
EFI_STRING_ID IScsiDescribeAttempt(IScsiAttemptRecord *Attempt) {
  if (mCallbackInfo == nullptr || mCallbackInfo->RegisteredHandle == nullptr) return 0;
  IScsiNicInfo *Nic = IScsiFindNicByIndex(Attempt->NicIndex);
  CHAR16 Mac[kIScsiMacTextSize];
  // Widening through UINT8 keeps a character above 0x7F from being sign-extended.
  for (UINTN At = 0; At < kIScsiMacTextSize; At++) Mac[At] = (UINT8)Attempt->MacText[At];
  Mac[kIScsiMacTextSize - 1] = 0;
  CHAR16 Line[256];
  WideFormat(Line, sizeof(Line), u"MAC: %s, PFA: Bus %d | Dev %d | Func %d, iSCSI mode: %s, IP version: %s",
             Mac, Nic == nullptr ? 0 : Nic->Bus, Nic == nullptr ? 0 : Nic->Device,
             Nic == nullptr ? 0 : Nic->Function, IScsiModeText(Attempt->SessionConfigData.Enabled),
             IScsiIpModeText(Attempt->SessionConfigData.IpMode));
  return HiiStringStore(mCallbackInfo->RegisteredHandle, Attempt->HelpToken, Line);
}

// Neither saves the attempt nor adds it to the list or the order; those steps are left to the
// caller. The MAC text is made first, so a failure there returns before the other fields change.
EFI_STATUS IScsiBindAttempt(IScsiAttemptRecord *Attempt, IScsiNicInfo *Nic) {
  EFI_STATUS Status = IScsiFormatMacText(Nic->MacAddress, Nic->MacSize, Nic->VlanId, Attempt->MacText,
                                         sizeof(Attempt->MacText));
  if (EFI_ERROR(Status)) return Status;
  Attempt->NicIndex = Nic->NicIndex;
  Attempt->InUse = TRUE;
  // The ISID's first bytes come from the MAC address, the two top bits cleared.
  MemCopy(Attempt->SessionConfigData.Isid, Nic->MacAddress, 6);
  // A first byte of 0xC2 becomes 0x02. The two top bits of an ISID give its type, and zero is the
  // type based on a vendor's OUI.
  Attempt->SessionConfigData.Isid[0] &= 0x3F;
  CHAR16 Mac[kIScsiMacTextSize];
  for (UINTN At = 0; At < kIScsiMacTextSize; At++) Mac[At] = (UINT8)Attempt->MacText[At];
  CHAR16 Line[160];
  WideFormat(Line, sizeof(Line), u"MAC: %s, PFA: Bus %d | Dev %d | Func %d", Mac, Nic->Bus, Nic->Device,
             Nic->Function);
  // This shorter line lacks mode and IP version; IScsiDescribeAttempt later passes the same
  // HelpToken with the full line.
  Attempt->HelpToken =
      mCallbackInfo == nullptr ? 0 : HiiStringStore(mCallbackInfo->RegisteredHandle, 0, Line);
  return EFI_SUCCESS;
}

// Adds the index at the end: 2, 5 with index 3 becomes 2, 5, 3. An index already present succeeds
// without a write.
EFI_STATUS IScsiAppendAttemptOrder(UINT8 Index) {
  UINTN Size = 0;
  zorn::PoolPtr<UINT8[]> Order(IScsiReadOrderVariable(kAttemptOrder, &Size));
  for (UINTN At = 0; At < Size; At++) {
    if (Order[At] == Index) return EFI_SUCCESS;
  }
  zorn::PoolPtr<UINT8[]> Grown(PoolAllocZeroed(Size + 1));
  if (Grown.get() == nullptr) return EFI_OUT_OF_RESOURCES;
  // With no stored order there may be no buffer to copy from.
  if (Size != 0) MemCopy(Grown.get(), Order.get(), Size);
  Grown[Size] = Index;
  return WriteOrder(Grown.get(), Size + 1);
}

// Takes the attempt out of the old mode's count, then adds it to the new one. Going from MPIO to
// enabled with counts 1 and 0 gives 0 and 1 and turns MultipathOn off. Other modes, such as
// disabled, have no count.
EFI_STATUS IScsiMoveModeCounters(UINT8 OldMode, UINT8 NewMode) {
  if (OldMode == NewMode) return EFI_SUCCESS;
  if (OldMode == IScsiModeEnabledForMpio) {
    // A count of zero would wrap around when decremented, so the move is refused before anything
    // changes.
    if (mPrivate->MultipathAttemptCount == 0) return EFI_ABORTED;
    if (--mPrivate->MultipathAttemptCount == 0) mPrivate->MultipathOn = FALSE;
  } else if (OldMode == IScsiModeEnabled) {
    if (mPrivate->SinglePathAttemptCount == 0) return EFI_ABORTED;
    mPrivate->SinglePathAttemptCount--;
  }
  if (NewMode == IScsiModeEnabledForMpio) {
    mPrivate->MultipathAttemptCount++;
    mPrivate->MultipathOn = TRUE;
  } else if (NewMode == IScsiModeEnabled) {
    mPrivate->SinglePathAttemptCount++;
  }
  return EFI_SUCCESS;
}

// Flags go by position in the list, not by attempt index, and kIScsiMaxAttempts of them are
// expected. With attempts 2, 5, 7 and flags 0, 1, 1, attempts 5 and 7 go.
EFI_STATUS IScsiDeleteFlaggedAttempts(CONST UINT8 *Flags) {
  UINTN Size = 0;
  zorn::PoolPtr<UINT8[]> Order(IScsiReadOrderVariable(kAttemptOrder, &Size));
  UINTN Position = 0;
  ListLink *Link = GetFirstNode(&mPrivate->AttemptList);
  while (!ListIsHead(&mPrivate->AttemptList, Link) && Position < kIScsiMaxAttempts) {
    IScsiAttemptRecord *Attempt = AttemptOf(Link);
    // The next node is fetched now because the current one may be freed below.
    Link = ListNext(&mPrivate->AttemptList, Link);
    // Position advances for kept and deleted attempts alike, so a deletion doesn't shift the later
    // flags.
    if (Flags[Position++] == 0) continue;
    // Copied out because the index is still needed after the record is freed.
    UINT8 Index = Attempt->AttemptConfigIndex;
    EFI_STATUS Status = IScsiMoveModeCounters(Attempt->SessionConfigData.Enabled, IScsiModeDisabled);
    if (EFI_ERROR(Status)) return Status;
    ListUnlink(&Attempt->Link);
    mPrivate->AttemptCount--;
    // Current would otherwise point to freed memory.
    if (mCallbackInfo != nullptr && mCallbackInfo->Current == Attempt) mCallbackInfo->Current = nullptr;
    PoolFree(Attempt);
    IScsiAttemptRecord Fresh;
    // The slot's variable is overwritten with a default record under the same index, not removed.
    IScsiDefaultAttempt(Index, &Fresh);
    Status = IScsiSaveAttempt(&Fresh);
    if (EFI_ERROR(Status)) return Status;
    // The index leaves the order; the shortened list is written back.
    UINTN Kept = 0;
    // Compacts in place; Kept never passes At, so no unread entry is overwritten.
    for (UINTN At = 0; At < Size; At++) {
      if (Order[At] != Index) Order[Kept++] = Order[At];
    }
    Size = Kept;
  }
  if (Order.get() == nullptr) return EFI_SUCCESS;
  return WriteOrder(Order.get(), Size);
}

// NewOrder ends at a zero or after kIScsiMaxAttempts entries. Old order 1, 2, 3 with NewOrder 3,
// 1, 0 gives 3, 1, 2.
EFI_STATUS IScsiOrderAttempts(CONST UINT8 *NewOrder) {
  UINTN Size = 0;
  zorn::PoolPtr<UINT8[]> Old(IScsiReadOrderVariable(kAttemptOrder, &Size));
  if (Old.get() == nullptr || Size == 0) return EFI_NOT_FOUND;
  zorn::PoolPtr<UINT8[]> Result(PoolAllocZeroed(Size));
  if (Result.get() == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Used = 0;
  for (UINTN At = 0; At < kIScsiMaxAttempts && NewOrder[At] != 0; At++) {
    IScsiAttemptRecord *Attempt = IScsiFindAttemptByIndex(NewOrder[At]);
    if (Attempt == nullptr) return EFI_NOT_FOUND;
    // Moving each named attempt to the tail in turn lines them up in the requested order, behind
    // those not yet moved.
    ListUnlink(&Attempt->Link);
    ListAppend(&mPrivate->AttemptList, &Attempt->Link);
    bool Seen = false;
    for (UINTN C = 0; C < Used; C++) Seen = Seen || Result[C] == NewOrder[At];
    // A repeated index is stored once, and the bound on Used protects Result when NewOrder names
    // attempts the old order lacks.
    if (!Seen && Used < Size) Result[Used++] = NewOrder[At];
  }
  for (UINTN At = 0; At < Size && Used < Size; At++) {
    bool Named = false;
    for (UINTN C = 0; C < Used; C++) Named = Named || Result[C] == Old[At];
    if (Named) continue;
    Result[Used++] = Old[At];
    // The loaded attempts the field leaves out follow too, so the list keeps the order
    // that is stored.
    IScsiAttemptRecord *Attempt = Old[At] == 0 ? nullptr : IScsiFindAttemptByIndex(Old[At]);
    if (Attempt != nullptr) {
      ListUnlink(&Attempt->Link);
      ListAppend(&mPrivate->AttemptList, &Attempt->Link);
    }
  }
  // The stored length stays that of the old order.
  return WriteOrder(Result.get(), Size);
}

// Compares addresses without reading through Attempt, so it can be asked about a pointer whose
// record was freed.
BOOLEAN IScsiAttemptIsLoaded(CONST IScsiAttemptRecord *Attempt) {
  if (mPrivate == nullptr || Attempt == nullptr) return FALSE;
  for (ListLink *Link = GetFirstNode(&mPrivate->AttemptList); !ListIsHead(&mPrivate->AttemptList, Link);
       Link = ListNext(&mPrivate->AttemptList, Link)) {
    if (AttemptOf(Link) == Attempt) return TRUE;
  }
  return FALSE;
}

IScsiAttemptRecord *IScsiFormCurrent() {
  if (mCallbackInfo == nullptr) return nullptr;
  // A new attempt is not in the list yet, so only one that should be there is dropped when it's
  // missing.
  if (mCallbackInfo->Current != nullptr && !mCallbackInfo->CurrentIsNew &&
      !IScsiAttemptIsLoaded(mCallbackInfo->Current)) {
    mCallbackInfo->Current = nullptr;
  }
  return mCallbackInfo->Current;
}

VOID IScsiFormSetCurrent(IScsiAttemptRecord *Attempt, BOOLEAN IsNew) {
  if (mCallbackInfo == nullptr) return;
  // A new attempt belongs to the form and is freed when replaced. Passing the same pointer with
  // IsNew false keeps the record and ends the form's ownership, as when it has joined the list.
  if (mCallbackInfo->Current != nullptr && mCallbackInfo->CurrentIsNew && mCallbackInfo->Current != Attempt) {
    PoolFree(mCallbackInfo->Current);
  }
  mCallbackInfo->Current = Attempt;
  mCallbackInfo->CurrentIsNew = Attempt != nullptr && IsNew;
}
