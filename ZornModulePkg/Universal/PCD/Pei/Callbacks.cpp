// Set-callbacks: eight slots per token in the callback HOB, run in slot order before a
// set stores its value.
#include <Library/BaseLib/Unaligned.h>
#include <Library/PeiHobLib.h>

#include "Drevel.h"

namespace {

// The eight slots of the token at Local, read and written without alignment assumptions.
UINT64 *SlotsOf(UINTN Local) {
  EFI_HOB_GUID_TYPE *Hob = (EFI_HOB_GUID_TYPE *)FindNextGuidHob(&gDrevelFileGuid, PeiHobListGet());
  ASSERT(Hob != NULL);
  if (Hob == NULL) return NULL;
  return (UINT64 *)((UINT8 *)(Hob + 1) + 8 * DREVEL_CALLBACK_SLOTS * Local);
}

}  // namespace

namespace drevel {

VOID InvokeCallbacks(CONST EFI_GUID *Guid, UINTN CallbackToken, UINTN TokenNumber, VOID *Data, UINTN Size) {
  UINTN Local;
  if (!LocalIndexOf(TokenNumber, &Local)) return;
  UINT64 *Slots = SlotsOf(Local);
  if (Slots == NULL) return;
  for (UINTN Slot = 0; Slot < DREVEL_CALLBACK_SLOTS; Slot++) {
    UINT64 Function = LoadU64Unaligned(&Slots[Slot]);
    if (Function != 0) ((EFI_PEI_PCD_PPI_CALLBACK)(UINTN)Function)(Guid, CallbackToken, Data, Size);
  }
}

EFI_STATUS CallbackRegister(CONST EFI_GUID *Guid, UINTN Token, EFI_PEI_PCD_PPI_CALLBACK Function,
                            BOOLEAN Register) {
  if (Function == NULL) return EFI_INVALID_PARAMETER;
  UINTN TokenNumber = Token;
  if (Guid == NULL) {
    // Only number-only tokens take callbacks by number; others are refused, never looked
    // up beyond the table.
    ASSERT(IsNumberOnly(Token));
    if (!IsNumberOnly(Token)) return EFI_NOT_FOUND;
  } else {
    TokenNumber = TokenNumberOf(Guid, Token);
    if (TokenNumber == 0) return EFI_NOT_FOUND;
  }
  UINTN Local;
  if (!LocalIndexOf(TokenNumber, &Local)) return EFI_NOT_FOUND;
  UINT32 Kind = PcdLocalTokenGet(Database(), Local) & PCD_TOKEN_KIND_MASK;
  ASSERT(Kind != PCD_KIND_HII && Kind != PCD_KIND_HII_STRING && Kind != PCD_KIND_VPD);
  if (Kind == PCD_KIND_HII || Kind == PCD_KIND_HII_STRING || Kind == PCD_KIND_VPD)
    return EFI_INVALID_PARAMETER;
  UINT64 *Slots = SlotsOf(Local);
  if (Slots == NULL) return EFI_NOT_FOUND;
  UINT64 Wanted = Register ? 0 : (UINT64)(UINTN)Function;
  for (UINTN Slot = 0; Slot < DREVEL_CALLBACK_SLOTS; Slot++) {
    if (LoadU64Unaligned(&Slots[Slot]) == Wanted) {
      StoreU64Unaligned(&Slots[Slot], Register ? (UINT64)(UINTN)Function : 0);
      return EFI_SUCCESS;
    }
  }
  return Register ? EFI_OUT_OF_RESOURCES : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI CallbackOnSet(CONST EFI_GUID *Guid, UINTN Token, EFI_PEI_PCD_PPI_CALLBACK Function) {
  return CallbackRegister(Guid, Token, Function, TRUE);
}

EFI_STATUS EFIAPI CancelCallback(CONST EFI_GUID *Guid, UINTN Token, EFI_PEI_PCD_PPI_CALLBACK Function) {
  return CallbackRegister(Guid, Token, Function, FALSE);
}

}  // namespace drevel
