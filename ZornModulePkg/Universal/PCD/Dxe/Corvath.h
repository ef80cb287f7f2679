// Corvath, the boot-services configuration database: the pre-memory database that Drevel
// left in its HOB and Corvath's own database joined under one token-number space (1..P
// the pre-memory tokens, P+1..T the boot-services ones). Shared declarations of its parts.
#pragma once

#include <Library/PcdDatabaseLib.h>
#include <Library/TplLock.h>
#include <Protocol/Pcd.h>
#include <Uefi.h>

#define CORVATH_FILE_GUID                            \
  {                                                  \
    0x80CF7257, 0x87AB, 0x47F9, {                    \
      0xA3, 0xFE, 0xD5, 0x0B, 0x76, 0xD8, 0x95, 0x41 \
    }                                                \
  }
inline EFI_GUID gCorvathFileGuid = CORVATH_FILE_GUID;

#define GET_PCD_INFO_PROTOCOL_GUID                   \
  {                                                  \
    0x5BE40F57, 0xFA68, 0x4610, {                    \
      0xBB, 0xBF, 0xE9, 0xC5, 0xFC, 0xDA, 0xD3, 0x65 \
    }                                                \
  }
#define EFI_GET_PCD_INFO_PROTOCOL_GUID               \
  {                                                  \
    0xFD0F4478, 0x0EFD, 0x461D, {                    \
      0xBA, 0x2D, 0xE5, 0x8C, 0x45, 0xFD, 0x5F, 0x5E \
    }                                                \
  }
inline EFI_GUID gGetPcdInfoProtocolGuid = GET_PCD_INFO_PROTOCOL_GUID;
inline EFI_GUID gEfiGetPcdInfoProtocolGuid = EFI_GET_PCD_INFO_PROTOCOL_GUID;

struct GET_PCD_INFO_PROTOCOL {
  EFI_STATUS(EFIAPI *GetInfo)(UINTN TokenNumber, EFI_PCD_INFO *PcdInfo);
  EFI_STATUS(EFIAPI *GetInfoEx)(CONST EFI_GUID *Guid, UINTN TokenNumber, EFI_PCD_INFO *PcdInfo);
  UINTN(EFIAPI *GetSku)(VOID);
};
struct EFI_GET_PCD_INFO_PROTOCOL {
  EFI_STATUS(EFIAPI *GetInfo)(CONST EFI_GUID *Guid, UINTN TokenNumber, EFI_PCD_INFO *PcdInfo);
  UINTN(EFIAPI *GetSku)(VOID);
};

namespace corvath {

// One entry of a token's callback list.
struct CallbackEntry {
  CallbackEntry *Next;
  CallbackEntry *Previous;
  PCD_PROTOCOL_CALLBACK Function;
};

struct State {
  UINT8 *PreMemory = NULL;              // the first database HOB's data, or a zeroed header
  CONST UINT8 *PreMemoryAllSku = NULL;  // the second database HOB's data, if any
  UINTN PreMemoryAllSkuLength = 0;
  UINTN PreMemoryLength = 0;       // bytes of PreMemory
  UINT8 *Boot = NULL;              // pool copy of the own image with its zeroed area
  CONST UINT8 *BootAllSku = NULL;  // the own RAW section
  UINTN BootAllSkuLength = 0;
  UINTN BootLength = 0;
  UINTN P = 0, D = 0, T = 0;
  UINTN PreNumberOnly = 0, BootNumberOnly = 0;
  CallbackEntry *Callbacks = NULL;  // T list heads (Next/Previous only)
  CONST EFI_GUID **Spaces = NULL;   // filled on the first GetNextTokenSpace
  UINTN SpaceCount = 0;
  UINT64 VpdBase = 0;
  TplLock Lock = TplLockInit(TPL_NOTIFY);
  VOID *VariableBuffer = NULL;  // the last HII read, kept until the next one
};

State &S();

// Builds the state from the own image (the RAW section, Length bytes) and the HOB list
// (NULL: no pre-memory database). EFI_VOLUME_CORRUPTED for a bad image.
EFI_STATUS Start(CONST VOID *OwnImage, UINTN Length, CONST VOID *HobList);
// Frees the state (for hosts that run the service more than once).
VOID Stop();
// The first GUID HOB named Guid at or after Start, bounded; its data length in *Length.
CONST VOID *GuidHobFind(CONST VOID *Start, CONST EFI_GUID *Guid, UINTN *Length, CONST VOID **After);

// The database and local index of a token number 1..T; FALSE otherwise.
BOOLEAN Locate(UINTN TokenNumber, UINT8 **Database, UINTN *Local);
BOOLEAN IsNumberOnly(UINTN TokenNumber);
// The token number of (Guid, Ex): the pre-memory map first; 0 when neither map holds it.
UINTN ExLookup(CONST EFI_GUID *Guid, UINTN ExTokenNumber);
CONST PcdReaderHooks *Hooks();

EFI_STATUS SetWorker(UINTN TokenNumber, VOID *Data, UINTN *Size, BOOLEAN IsPointer);
// Asserts on a set by GUID that cannot take effect in this phase.
VOID BeforeSetByGuid(CONST EFI_GUID *Guid, UINTN ExTokenNumber, UINTN Size, BOOLEAN IsPointer);
// The value's address for a getter of Size bytes (0 for pointers); NULL for an absent token.
VOID *ValueOf(UINTN TokenNumber, UINTN Size);
UINTN SizeOf(UINTN TokenNumber);
// ExLookup, asserting the token exists.
UINTN TokenNumberOf(CONST EFI_GUID *Guid, UINTN ExTokenNumber);
EFI_STATUS HiiWrite(UINT8 *Database, UINTN Local, CONST VOID *Data, UINTN Size);
VOID InvokeCallbacks(CONST EFI_GUID *Guid, UINTN CallbackToken, UINTN TokenNumber, VOID *Data, UINTN Size);
// Requests the locks of every HII token asking for one.
VOID LockVariables();

VOID EFIAPI SetSku(UINTN SkuId);
UINTN EFIAPI GetSku();
EFI_STATUS EFIAPI CallbackOnSet(CONST EFI_GUID *Guid, UINTN Token, PCD_PROTOCOL_CALLBACK Function);
EFI_STATUS EFIAPI CancelCallback(CONST EFI_GUID *Guid, UINTN Token, PCD_PROTOCOL_CALLBACK Function);
EFI_STATUS EFIAPI GetNextToken(CONST EFI_GUID *Guid, UINTN *TokenNumber);
EFI_STATUS EFIAPI GetNextTokenSpace(CONST EFI_GUID **Guid);
EFI_STATUS EFIAPI GetInfo(UINTN TokenNumber, EFI_PCD_INFO *PcdInfo);
EFI_STATUS EFIAPI GetInfoByGuid(CONST EFI_GUID *Guid, UINTN TokenNumber, EFI_PCD_INFO *PcdInfo);

extern PCD_PROTOCOL gPcdProtocol;
extern EFI_PCD_PROTOCOL gPiPcdProtocol;
extern GET_PCD_INFO_PROTOCOL gPcdInfoProtocol;
extern EFI_GET_PCD_INFO_PROTOCOL gPiPcdInfoProtocol;

// Installs the four interfaces on a new handle and arms the variable-lock notification.
EFI_STATUS Publish(EFI_HANDLE *Handle);

}  // namespace corvath

// The driver's work after the library start-up: the own image from the volume the image
// was loaded from, the HOB list from the configuration table.
extern "C" EFI_STATUS EFIAPI CorvathEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
