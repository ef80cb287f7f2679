// Drevel, the pre-memory configuration database: shared declarations of its parts. The
// database lives in the first PcdDatabaseHob, found again on every call.
#pragma once

#include <Library/PcdDatabaseLib.h>
#include <PiPei.h>
#include <Ppi/Pcd.h>

#define DREVEL_FILE_GUID                             \
  {                                                  \
    0x9B3ADA4F, 0xAE56, 0x4C24, {                    \
      0x8D, 0xEA, 0xF0, 0x3B, 0x75, 0x58, 0xAE, 0x50 \
    }                                                \
  }
inline EFI_GUID gDrevelFileGuid = DREVEL_FILE_GUID;

// Callback slots per token in the callback HOB.
#define DREVEL_CALLBACK_SLOTS 8

namespace drevel {

// The database in its HOB (NULL before the entry built it).
UINT8 *Database();
CONST PcdDatabaseHeader *DatabaseHeader();
// Local index of a pre-memory token number 1..TokenCount; FALSE for 0 and numbers above.
BOOLEAN LocalIndexOf(UINTN TokenNumber, UINTN *LocalIndex);
BOOLEAN IsNumberOnly(UINTN TokenNumber);
// The value's address for a getter of Size bytes (0 for pointers); NULL when the token
// is not in the database or the read cannot be served.
VOID *ValueOf(UINTN TokenNumber, UINTN Size);
UINTN TokenNumberOf(CONST EFI_GUID *Guid, UINTN ExTokenNumber);
UINTN SizeOf(UINTN TokenNumber);
// The first RAW section of Drevel's own file, searched by name across every volume.
VOID *OwnImage();

EFI_STATUS SetWorker(UINTN TokenNumber, VOID *Data, UINTN *Size, BOOLEAN IsPointer);
VOID InvokeCallbacks(CONST EFI_GUID *Guid, UINTN CallbackToken, UINTN TokenNumber, VOID *Data, UINTN Size);
EFI_STATUS CallbackRegister(CONST EFI_GUID *Guid, UINTN Token, EFI_PEI_PCD_PPI_CALLBACK Function,
                            BOOLEAN Register);

// Members.
VOID EFIAPI SetSku(UINTN SkuId);
EFI_STATUS EFIAPI CallbackOnSet(CONST EFI_GUID *Guid, UINTN Token, EFI_PEI_PCD_PPI_CALLBACK Function);
EFI_STATUS EFIAPI CancelCallback(CONST EFI_GUID *Guid, UINTN Token, EFI_PEI_PCD_PPI_CALLBACK Function);
EFI_STATUS EFIAPI GetNextToken(CONST EFI_GUID *Guid, UINTN *TokenNumber);
EFI_STATUS EFIAPI GetNextTokenSpace(CONST EFI_GUID **Guid);
EFI_STATUS EFIAPI GetInfo(UINTN TokenNumber, EFI_PCD_INFO *PcdInfo);
EFI_STATUS EFIAPI GetInfoByGuid(CONST EFI_GUID *Guid, UINTN TokenNumber, EFI_PCD_INFO *PcdInfo);
UINTN EFIAPI GetSku();
EFI_STATUS EFIAPI EndOfPhase(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                             VOID *Ppi);
VOID EFIAPI DefaultStoreCallback(CONST EFI_GUID *Guid, UINTN Token, VOID *Data, UINTN Size);

extern PcdPpi gPcdPpi;
extern EFI_PEI_PCD_PPI gPiPcdPpi;
extern GetPcdInfoPpi gPcdInfoPpi;
extern EFI_GET_PCD_INFO_PPI gPiPcdInfoPpi;

}  // namespace drevel

extern "C" EFI_STATUS EFIAPI DrevelEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                         CONST EFI_PEI_SERVICES **PeiServices);
