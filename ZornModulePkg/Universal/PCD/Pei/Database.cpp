// Finding the database HOB and resolving tokens in it: the variable reads of HII tokens
// through the read-only variable PPI, the VPD base from token 0x30006.
#include <Library/BaseLib/Unaligned.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiHobLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/ReadOnlyVariable2.h>

#include "Drevel.h"

namespace {

// Asks twice: the first call passes size 0 and no buffer, so "too small" brings back the needed
// size, and the second fills pool of exactly that size. Data and Size are written only after both
// calls succeed, so on failure the caller's values stay as they were.
EFI_STATUS ReadVariable(VOID *, CONST CHAR16 *Name, CONST EFI_GUID *Guid, VOID **Data, UINTN *Size) {
  EFI_PEI_READ_ONLY_VARIABLE2_PPI *Variables = NULL;
  EFI_STATUS Status = PpiLocate(&gEfiPeiReadOnlyVariable2PpiGuid, 0, NULL, (VOID **)&Variables);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  UINTN DataSize = 0;
  Status = Variables->GetVariable(Variables, Name, Guid, NULL, &DataSize, NULL);
  // Anything but "too small" (an absent variable among them) leaves the default in use.
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_NOT_FOUND;
  // Pre-memory pool is never given back.
  VOID *Buffer = PeiPoolAlloc(DataSize);
  ASSERT(Buffer != NULL);
  if (Buffer == NULL) return EFI_OUT_OF_RESOURCES;
  Status = Variables->GetVariable(Variables, Name, Guid, NULL, &DataSize, Buffer);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  *Data = Buffer;
  *Size = DataSize;
  return EFI_SUCCESS;
}

// Goes back through ValueOf, since the base is itself a token's value. An unmapped token gives
// number 0, then a NULL address, then base 0.
UINT64 VpdBase(VOID *) {
  VOID *Base =
      drevel::ValueOf(drevel::TokenNumberOf(&gEfiZornModulePkgTokenSpaceGuid, PCD_VPD_BASE_TOKEN), 8);
  return Base == NULL ? 0 : LoadU64Unaligned((CONST UINT64 *)Base);
}

CONST PcdReaderHooks kHooks = {ReadVariable, VpdBase, NULL};

}  // namespace

namespace drevel {

// PEI moves the HOB list when permanent memory is installed, so an address kept from an earlier
// call could point into the old copy. The database bytes start right behind the HOB header.
UINT8 *Database() {
  EFI_HOB_GUID_TYPE *Hob = (EFI_HOB_GUID_TYPE *)FindNextPcdDatabaseHob(PeiHobListGet());
  return Hob == NULL ? NULL : (UINT8 *)(Hob + 1);
}

CONST PcdDatabaseHeader *DatabaseHeader() {
  return PcdHeaderOf(Database());
}

// Turns 1-based numbers into 0-based indexes: with TokenCount 5, numbers 1 to 5 give 0 to 4.
// LocalIndex is not written when the result is FALSE.
BOOLEAN LocalIndexOf(UINTN TokenNumber, UINTN *LocalIndex) {
  UINT8 *Db = Database();
  if (Db == NULL || TokenNumber == 0 || TokenNumber > PcdHeaderOf(Db)->TokenCount) return FALSE;
  *LocalIndex = TokenNumber - 1;
  return TRUE;
}

// With TokenCount 10 and ExTokenCount 3, numbers 1 to 7 pass and 8 to 10 are refused. The database
// must already exist.
BOOLEAN IsNumberOnly(UINTN TokenNumber) {
  CONST PcdDatabaseHeader *H = DatabaseHeader();
  return TokenNumber != 0 && TokenNumber <= (UINTN)H->TokenCount - H->ExTokenCount;
}

VOID *ValueOf(UINTN TokenNumber, UINTN Size) {
  UINTN Local;
  // Token 0 and numbers outside the database are never looked up in the tables.
  if (!LocalIndexOf(TokenNumber, &Local)) return NULL;
  return PcdValueAddress(Database(), Local, Size, &kHooks);
}

// 0 can mean "not found" because token numbers start at 1; LocalIndexOf then refuses it.
UINTN TokenNumberOf(CONST EFI_GUID *Guid, UINTN ExTokenNumber) {
  UINT8 *Db = Database();
  if (Db == NULL || Guid == NULL) return 0;
  return PcdExTokenLookup(Db, Guid, ExTokenNumber);
}

UINTN SizeOf(UINTN TokenNumber) {
  UINTN Local;
  if (!LocalIndexOf(TokenNumber, &Local)) return 0;
  return PcdTokenSize(Database(), Local);
}

VOID *OwnImage() {
  CONST EFI_PEI_SERVICES **Services = FetchPeiServicesPointer();
  EFI_PEI_FILE_HANDLE File = NULL;
  // Ends when the file is found, or with NULL once the volume search fails.
  for (UINTN Instance = 0; File == NULL; Instance++) {
    EFI_PEI_FV_HANDLE Volume = NULL;
    EFI_STATUS Status = (*Services)->FfsFindNextVolume(Services, Instance, &Volume);
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) return NULL;
    if (EFI_ERROR((*Services)->FfsFindFileByName(&gDrevelFileGuid, Volume, &File))) File = NULL;
  }
  VOID *Image = NULL;
  EFI_STATUS Status = PeiFindRawSection(File, &Image);
  ASSERT_EFI_ERROR(Status);
  return EFI_ERROR(Status) ? NULL : Image;
}

}  // namespace drevel
