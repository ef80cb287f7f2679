// The one-shot callback on the default-store token: it publishes the variable defaults of
// the chosen store in a GUID HOB named by the store image's GUID.
#include <Library/BaseLib/Unaligned.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiHobLib.h>

#include "Drevel.h"

namespace {

UINT32 U32(CONST UINT8 *At) {
  return LoadU32Unaligned((CONST UINT32 *)At);
}

// TRUE when an entry of the record at Record names (Sku, Store).
BOOLEAN RecordNames(CONST UINT8 *Record, UINT64 Sku, UINT16 Store) {
  UINT32 HeaderSize = U32(Record + 4);
  for (UINTN At = 8; At + 16 <= 4 + (UINTN)HeaderSize; At += 16) {
    if (LoadU64Unaligned((CONST UINT64 *)(Record + At)) == Sku &&
        LoadU16Unaligned((CONST UINT16 *)(Record + At + 8)) == Store) {
      return TRUE;
    }
  }
  return FALSE;
}

VOID Publish(CONST UINT8 *Buffer, UINTN BufferSize, UINT16 Store) {
  UINTN Used = U32(Buffer + 4);
  if (Used > BufferSize) Used = BufferSize;
  CONST UINT8 *First = Buffer + 16;
  UINTN ImageOffset = 20 + (UINTN)U32(First + 4);
  // The store image and its size field lie inside the token's value, and fit one HOB.
  if (ImageOffset + 20 > BufferSize) return;
  CONST UINT8 *Image = Buffer + ImageOffset;
  UINT32 ImageSize = U32(Image + 16);
  ASSERT(ImageSize <= PCD_HOB_DATA_LIMIT && ImageSize <= BufferSize - ImageOffset);
  if (ImageSize > PCD_HOB_DATA_LIMIT || ImageSize > BufferSize - ImageOffset) return;
  EFI_HOB_GUID_TYPE *Hob = (EFI_HOB_GUID_TYPE *)HobCreate(EFI_HOB_TYPE_GUID_EXTENSION,
                                                          (UINT16)(sizeof(EFI_HOB_GUID_TYPE) + ImageSize));
  ASSERT(Hob != NULL);
  if (Hob == NULL) return;
  MemCopyUnchecked(&Hob->Name, Image, sizeof(EFI_GUID));
  UINT8 *Copy = (UINT8 *)(Hob + 1);
  MemCopyUnchecked(Copy, Image, ImageSize);
  UINT64 Sku = drevel::DatabaseHeader()->CurrentSkuId;
  if (RecordNames(First, Sku, Store)) return;
  UINTN Offset = (16 + (UINTN)U32(First) + 7) & ~(UINTN)7;
  while (Offset + 8 <= Used && U32(Buffer + Offset) != 0xFFFFFFFFu) {
    CONST UINT8 *Record = Buffer + Offset;
    UINT32 DataSize = U32(Record);
    // A record shorter than its own two fields would walk in place.
    if (DataSize < 8) return;
    if (RecordNames(Record, Sku, Store)) {
      for (UINTN At = 4 + (UINTN)U32(Record + 4); At + 4 <= DataSize; At += 4) {
        UINT32 Delta = U32(Record + At);
        if ((Delta & 0xFFFFFF) < ImageSize) Copy[Delta & 0xFFFFFF] = (UINT8)(Delta >> 24);
      }
      return;
    }
    Offset = (Offset + DataSize + 7) & ~(UINTN)7;
  }
}

}  // namespace

namespace drevel {

VOID EFIAPI DefaultStoreCallback(CONST EFI_GUID *, UINTN, VOID *Data, UINTN) {
  UINT16 Store = LoadU16Unaligned((CONST UINT16 *)Data);
  UINTN Buffer = TokenNumberOf(&gEfiZornModulePkgTokenSpaceGuid, PCD_DEFAULT_STORE_BUFFER_TOKEN);
  UINTN Size = SizeOf(Buffer);
  if (Size > 16) Publish((CONST UINT8 *)ValueOf(Buffer, 0), Size, Store);
  EFI_STATUS Status =
      CancelCallback(&gEfiZornModulePkgTokenSpaceGuid, PCD_DEFAULT_STORE_ID_TOKEN, DefaultStoreCallback);
  ASSERT_EFI_ERROR(Status);
}

}  // namespace drevel
