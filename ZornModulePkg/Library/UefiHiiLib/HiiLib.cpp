// Registering and removing HII package lists built from package arrays.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiHiiServicesLib.h>

namespace {

constexpr UINTN ArrayLengthField = sizeof(UINT32);
constexpr UINTN ListHeaderSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr UINTN EndPackageSize = sizeof(EFI_HII_PACKAGE_HEADER);

}  // namespace

extern "C" {

// The arguments after DeviceHandle are package arrays ended by a null pointer, each led by a
// 32-bit length that counts itself. They are walked twice, first to check and measure, then to
// copy.
EFI_HII_HANDLE EFIAPI HiiPackagesAdd(CONST EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...) {
  ASSERT(PackageListGuid != NULL);
  if (PackageListGuid == NULL) {
    return NULL;
  }

  // Sum the packages of every array; a length field below its own size, or a sum the
  // list's 32-bit length cannot hold, makes the request invalid.
  VA_LIST Args;
  VA_START(Args, DeviceHandle);
  UINT64 Sum = 0;
  BOOLEAN Malformed = FALSE;
  for (CONST UINT8 *Array = VA_ARG(Args, CONST UINT8 *); Array != NULL; Array = VA_ARG(Args, CONST UINT8 *)) {
    UINT32 Length = LoadU32Unaligned((CONST UINT32 *)Array);
    if (Length < ArrayLengthField) {
      Malformed = TRUE;
      break;
    }
    Sum += Length - ArrayLengthField;
    // Checked after each addition, so the 64-bit sum cannot wrap however many arrays follow.
    if (Sum > MAX_UINT32 - ListHeaderSize - EndPackageSize) {
      Malformed = TRUE;
      break;
    }
  }
  VA_END(Args);
  ASSERT(!Malformed);
  // A zero sum means no arrays were given, or only arrays with nothing behind their length field.
  if (Malformed || Sum == 0 || gHiiDatabase == NULL) {
    return NULL;
  }

  // Arrays with length fields 14 and 24 contribute 10 + 20 bytes; the 20-byte list header and
  // 4-byte end package make 54.
  UINT32 ListLength = (UINT32)(Sum + ListHeaderSize + EndPackageSize);
  UINT8 *List = static_cast<UINT8 *>(PoolAllocZeroed(ListLength));
  if (List == NULL) {
    return NULL;
  }
  EFI_HII_PACKAGE_LIST_HEADER *Header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List);
  GuidCopy(&Header->PackageListGuid, PackageListGuid);
  Header->PackageLength = ListLength;

  UINT8 *Place = List + ListHeaderSize;
  // The list is restarted because the first walk used it up. The copies fit only because the
  // lengths are the same ones summed above.
  VA_START(Args, DeviceHandle);
  for (CONST UINT8 *Array = VA_ARG(Args, CONST UINT8 *); Array != NULL; Array = VA_ARG(Args, CONST UINT8 *)) {
    UINT32 Length = LoadU32Unaligned((CONST UINT32 *)Array) - ArrayLengthField;
    MemCopy(Place, Array + ArrayLengthField, Length);
    Place += Length;
  }
  VA_END(Args);
  // A package header is a 24-bit little-endian length followed by the type byte; these are the
  // last four bytes of the allocation.
  Place[0] = EndPackageSize;
  Place[1] = 0;
  Place[2] = 0;
  Place[3] = EFI_HII_PACKAGE_END;

  EFI_HII_HANDLE HiiHandle = NULL;
  EFI_STATUS Status = gHiiDatabase->NewPackageList(gHiiDatabase, Header, DeviceHandle, &HiiHandle);
  // Freed before the status is looked at, so success and failure both release it.
  PoolFree(List);
  if (EFI_ERROR(Status)) {
    return NULL;
  }
  return HiiHandle;
}

VOID EFIAPI HiiPackagesRemove(EFI_HII_HANDLE HiiHandle) {
  ASSERT(HiiHandle != NULL);
  ASSERT(gHiiDatabase != NULL);
  if (HiiHandle == NULL || gHiiDatabase == NULL) {
    return;
  }
  EFI_STATUS Status = gHiiDatabase->RemovePackageList(gHiiDatabase, HiiHandle);
  // The caller gets no status back; a failed removal shows only through this assertion.
  ASSERT_EFI_ERROR(Status);
}

}  // extern "C"
