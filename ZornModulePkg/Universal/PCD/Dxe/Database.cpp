// The joined databases: building them at start, telling which holds a token number, the
// ex-token lookup across both and the variable reads of HII tokens.
#include <Library/BaseLib/Unaligned.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Pi/PiHob.h>

#include "Corvath.h"

namespace {

// The one instance behind S(). Start fills it, Stop resets it, and each worker reaches the
// databases, the lock and the callback lists through it.
corvath::State gState;

// A HOB list longer than this is not one (the walk must end on a bad list).
constexpr UINTN kMaxHobs = 0x10000;

// The first hook of kHooks. It asks for the size with an empty buffer, allocates that much and
// reads again. An absent variable is a normal outcome and returns EFI_NOT_FOUND without an
// assertion; any other answer to the size query asserts.
EFI_STATUS ReadVariable(VOID *, CONST CHAR16 *Name, CONST EFI_GUID *Guid, VOID **Data, UINTN *Size) {
  UINTN DataSize = 0;
  EFI_STATUS Status = gRT->GetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, NULL, &DataSize, NULL);
  if (Status == EFI_NOT_FOUND) return Status;
  ASSERT(Status == EFI_BUFFER_TOO_SMALL);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  VOID *Buffer = PoolAlloc(DataSize);
  ASSERT(Buffer != NULL);
  if (Buffer == NULL) return EFI_OUT_OF_RESOURCES;
  Status = gRT->GetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, NULL, &DataSize, Buffer);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    PoolFree(Buffer);
    return Status;
  }
  // The reader copies out of the buffer at once; it is freed on the next read.
  corvath::State &St = corvath::S();
  // The previous buffer goes only after the new read has succeeded, so a failed read leaves the
  // old one in place. Stop frees the last one.
  if (St.VariableBuffer != NULL) PoolFree(St.VariableBuffer);
  St.VariableBuffer = Buffer;
  *Data = Buffer;
  *Size = DataSize;
  return EFI_SUCCESS;
}

// Read from the state on each call, so kHooks can be constant although Publish sets the base only
// after Start. Until then the base is 0.
UINT64 VpdBase(VOID *) {
  return corvath::S().VpdBase;
}

CONST PcdReaderHooks kHooks = {ReadVariable, VpdBase, NULL};

BOOLEAN ImageFits(CONST UINT8 *Image, UINTN Length) {
  // The order matters: the length must cover a header before PcdImageValid and the ImageLength
  // tests read it. ImageLength may be smaller than Length, since bytes may follow the image, but
  // never larger.
  return Image != NULL && Length >= sizeof(PcdDatabaseHeader) && PcdImageValid(Image) &&
         PcdHeaderOf(Image)->ImageLength >= sizeof(PcdDatabaseHeader) &&
         PcdHeaderOf(Image)->ImageLength <= Length;
}

}  // namespace

namespace corvath {

State &S() {
  return gState;
}

CONST PcdReaderHooks *Hooks() {
  return &kHooks;
}

// Returns the address of the data behind the GUID header, not of the HOB itself. *Length and
// *After are written only on a match; passing *After as the next Start continues behind the match.
CONST VOID *GuidHobFind(CONST VOID *Start, CONST EFI_GUID *Guid, UINTN *Length, CONST VOID **After) {
  CONST UINT8 *Hob = (CONST UINT8 *)Start;
  for (UINTN Steps = 0; Hob != NULL && Steps < kMaxHobs; Steps++) {
    CONST EFI_HOB_GENERIC_HEADER *Header = (CONST EFI_HOB_GENERIC_HEADER *)Hob;
    // A length below 8 or not a multiple of 8 ends the walk as a bad list. A length of 0 would
    // otherwise keep Hob at the same place until the step limit.
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
        Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || (Header->HobLength & 7) != 0) {
      return NULL;
    }
    // The length test comes before CompareGuid because Name lies behind the generic header, and it
    // also keeps the data length from going below zero.
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        CompareGuid(&((CONST EFI_HOB_GUID_TYPE *)Hob)->Name, Guid)) {
      *Length = Header->HobLength - sizeof(EFI_HOB_GUID_TYPE);
      if (After != NULL) *After = Hob + Header->HobLength;
      return Hob + sizeof(EFI_HOB_GUID_TYPE);
    }
    Hob += Header->HobLength;
  }
  return NULL;
}

// Must succeed before the other workers run, since they read both headers without a NULL test. The
// own image is copied first, then the pre-memory side is found, and the counts are taken from
// both.
EFI_STATUS Start(CONST VOID *OwnImage, UINTN Length, CONST VOID *HobList) {
  State &St = S();
  CONST UINT8 *Image = (CONST UINT8 *)OwnImage;
  ASSERT(ImageFits(Image, Length));
  if (!ImageFits(Image, Length)) return EFI_VOLUME_CORRUPTED;
  CONST PcdDatabaseHeader *H = PcdHeaderOf(Image);
  // Room for the image and the zeroed area behind it. With ImageLength 0x400 and ZeroedAreaLength
  // 0x40 the pool block has 0x440 bytes; the copy fills the first 0x400 and the rest stays 0.
  St.BootLength = (UINTN)H->ImageLength + H->ZeroedAreaLength;
  St.Boot = (UINT8 *)PoolAllocZeroed(St.BootLength);
  ASSERT(St.Boot != NULL);
  if (St.Boot == NULL) return EFI_OUT_OF_RESOURCES;
  MemCopyUnchecked(St.Boot, Image, H->ImageLength);
  // Kept by pointer, not copied, so the caller's buffer must outlive the service. SetSku reads it
  // later.
  St.BootAllSku = Image;
  St.BootAllSkuLength = Length;

  UINTN HobLength = 0;
  CONST VOID *After = NULL;
  CONST VOID *First = HobList == NULL ? NULL : GuidHobFind(HobList, &gPcdDataBaseHobGuid, &HobLength, &After);
  if (First != NULL) {
    // Drevel wrote the database with its zeroed area into the HOB; anything shorter is
    // not its database.
    ASSERT(ImageFits((CONST UINT8 *)First, HobLength));
    if (!ImageFits((CONST UINT8 *)First, HobLength)) return EFI_VOLUME_CORRUPTED;
    St.PreMemory = (UINT8 *)First;
    St.PreMemoryLength = HobLength;
    UINTN AllSkuLength = 0;
    // The search resumes behind the first HOB because both carry the same GUID. Without a second
    // one the pointer stays NULL, and SetSku then leaves the pre-memory side alone.
    St.PreMemoryAllSku = (CONST UINT8 *)GuidHobFind(After, &gPcdDataBaseHobGuid, &AllSkuLength, NULL);
    St.PreMemoryAllSkuLength = AllSkuLength;
    // A SKU already chosen before memory is applied to the own database too, so both sides hold
    // values for the same SKU. With 0 the copied image is used as it is.
    UINT64 Sku = PcdHeaderOf(St.PreMemory)->CurrentSkuId;
    if (Sku != 0) {
      EFI_STATUS Status = PcdSkuApply(St.Boot, St.BootAllSku, St.BootAllSkuLength, Sku);
      ASSERT_EFI_ERROR(Status);
    }
    ((PcdDatabaseHeader *)St.Boot)->CurrentSkuId = Sku;
  } else {
    // A zeroed header has TokenCount and ExTokenCount 0, so loops over both databases need no
    // special case for a missing one.
    St.PreMemory = (UINT8 *)PoolAllocZeroed(sizeof(PcdDatabaseHeader));
    ASSERT(St.PreMemory != NULL);
    if (St.PreMemory == NULL) return EFI_OUT_OF_RESOURCES;
    St.PreMemoryLength = 0;  // marks the header as owned
  }
  St.P = PcdHeaderOf(St.PreMemory)->TokenCount;
  St.D = PcdHeaderOf(St.Boot)->TokenCount;
  St.T = St.P + St.D;
  // In each database the tokens known by number only come first and those with a GUID mapping
  // last. With P = 10 and 4 ex tokens, 1..6 are number-only and 7..10 are not.
  St.PreNumberOnly = St.P - PcdHeaderOf(St.PreMemory)->ExTokenCount;
  St.BootNumberOnly = St.D - PcdHeaderOf(St.Boot)->ExTokenCount;
  UINTN ExTotal = (UINTN)PcdHeaderOf(St.PreMemory)->ExTokenCount + PcdHeaderOf(St.Boot)->ExTokenCount;
  St.Spaces = (CONST EFI_GUID **)PoolAllocZeroed((ExTotal + 1) * sizeof(EFI_GUID *));
  // One element more than needed, so the size is not 0 even when there are no tokens.
  St.Callbacks = (CallbackEntry *)PoolAllocZeroed((St.T + 1) * sizeof(CallbackEntry));
  ASSERT(St.Spaces != NULL && St.Callbacks != NULL);
  if (St.Spaces == NULL || St.Callbacks == NULL) return EFI_OUT_OF_RESOURCES;
  for (UINTN Index = 0; Index < St.T; Index++) {
    // An empty list is a head linked to itself. The walks end on reaching the head again, never on
    // NULL, so this must run before any registration.
    St.Callbacks[Index].Next = St.Callbacks[Index].Previous = &St.Callbacks[Index];
  }
  St.Lock = TplLockInit(TPL_NOTIFY);
  return EFI_SUCCESS;
}

VOID Stop() {
  State &St = S();
  if (St.Callbacks != NULL) {
    for (UINTN Index = 0; Index < St.T; Index++) {
      CallbackEntry *Head = &St.Callbacks[Index];
      // Only Next is kept up while draining; the Previous links no longer matter because the whole
      // list goes. T must still hold its value here.
      while (Head->Next != Head) {
        CallbackEntry *Entry = Head->Next;
        Head->Next = Entry->Next;
        PoolFree(Entry);
      }
    }
    PoolFree(St.Callbacks);
  }
  if (St.Spaces != NULL) PoolFree(St.Spaces);
  if (St.Boot != NULL) PoolFree(St.Boot);
  // Length 0 marks the header that Start allocated. A database inside a HOB is not pool memory of
  // this service and must not be freed.
  if (St.PreMemory != NULL && St.PreMemoryLength == 0) PoolFree(St.PreMemory);
  if (St.VariableBuffer != NULL) PoolFree(St.VariableBuffer);
  St = State();
}

// With P = 10 and D = 5, token 10 is pre-memory index 9, token 11 is boot index 0, and 16 gives
// FALSE. On FALSE the outputs are left unwritten, so callers must test the result.
BOOLEAN Locate(UINTN TokenNumber, UINT8 **Database, UINTN *Local) {
  State &St = S();
  if (TokenNumber == 0 || TokenNumber > St.T) return FALSE;
  if (TokenNumber <= St.P) {
    *Database = St.PreMemory;
    *Local = TokenNumber - 1;
  } else {
    *Database = St.Boot;
    *Local = TokenNumber - St.P - 1;
  }
  return TRUE;
}

BOOLEAN IsNumberOnly(UINTN TokenNumber) {
  State &St = S();
  if (TokenNumber == 0) return FALSE;
  if (TokenNumber <= St.P) return TokenNumber <= St.PreNumberOnly;
  // With P = 10 and BootNumberOnly = 3, token 12 gives 2 <= 3 and is number-only; token 14 gives 4
  // and is not.
  return TokenNumber <= St.T && TokenNumber - St.P <= St.BootNumberOnly;
}

UINTN ExLookup(CONST EFI_GUID *Guid, UINTN ExTokenNumber) {
  State &St = S();
  if (Guid == NULL) return 0;
  UINTN Number = 0;
  if (PcdHeaderOf(St.PreMemory)->ExTokenCount != 0)
    Number = PcdExTokenLookup(St.PreMemory, Guid, ExTokenNumber);
  // The own map is asked only when the pre-memory map gave 0, so a pair present in both resolves
  // to the pre-memory token.
  if (Number == 0 && PcdHeaderOf(St.Boot)->ExTokenCount != 0) {
    Number = PcdExTokenLookup(St.Boot, Guid, ExTokenNumber);
  }
  // A map entry naming a number outside the joined space is not a token.
  return Number <= St.T ? Number : 0;
}

}  // namespace corvath
