// The pre-memory configuration-token interfaces: the native PcdPpi (31 members), the PI
// EFI_PEI_PCD_PPI, and the two token-information PPIs.
#pragma once

#include <Guid/PcdDatabase.h>
#include <Pi/PiPeiCis.h>

// Declares two tables for reading and writing configuration tokens, and two smaller ones for
// querying token information. The native tables accept either a bare token number or a GUID with a
// token number, while the PI tables offer just the GUID form for values. None of the functions
// takes a This pointer, so an implementation must find its database by other means. Members of the
// same name can differ in signature between a native table and its PI counterpart, so the GUID
// used for the lookup must match the structure type used for the call.
#define PCD_PPI_GUID                                 \
  {                                                  \
    0x06E81C58, 0x4AD7, 0x44BC, {                    \
      0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80 \
    }                                                \
  }
#define EFI_PEI_PCD_PPI_GUID                         \
  {                                                  \
    0x01F34D25, 0x4DE2, 0x23AD, {                    \
      0x3F, 0xF3, 0x36, 0x35, 0x3F, 0xF3, 0x23, 0xF1 \
    }                                                \
  }
#define GET_PCD_INFO_PPI_GUID                        \
  {                                                  \
    0x4D8B155B, 0xC059, 0x4C8F, {                    \
      0x89, 0x26, 0x06, 0xFD, 0x43, 0x31, 0xDB, 0x8A \
    }                                                \
  }
#define EFI_GET_PCD_INFO_PPI_GUID                    \
  {                                                  \
    0xA60C6B59, 0xE459, 0x425D, {                    \
      0x9C, 0x69, 0x0B, 0xCC, 0x9C, 0xB2, 0x7D, 0x81 \
    }                                                \
  }
inline EFI_GUID gPcdPpiGuid = PCD_PPI_GUID;
inline EFI_GUID gEfiPeiPcdPpiGuid = EFI_PEI_PCD_PPI_GUID;
inline EFI_GUID gGetPcdInfoPpiGuid = GET_PCD_INFO_PPI_GUID;
inline EFI_GUID gEfiGetPcdInfoPpiGuid = EFI_GET_PCD_INFO_PPI_GUID;

// The data arrives untyped, with its size in bytes. The callback returns nothing, so it can't
// report a refusal of the new value through its result.
typedef VOID(EFIAPI *EFI_PEI_PCD_PPI_CALLBACK)(CONST EFI_GUID *CallBackGuid, UINTN CallBackToken,
                                               VOID *TokenData, UINTN TokenDataSize);

typedef VOID(EFIAPI *PCD_PPI_SET_SKU)(UINTN SkuId);
// Getters return the bare value with no status, so zero from a getter does not by itself show that
// a lookup failed. Setters do return a status.
typedef UINT8(EFIAPI *PCD_PPI_GET8)(UINTN TokenNumber);
typedef UINT16(EFIAPI *PCD_PPI_GET16)(UINTN TokenNumber);
typedef UINT32(EFIAPI *PCD_PPI_GET32)(UINTN TokenNumber);
typedef UINT64(EFIAPI *PCD_PPI_GET64)(UINTN TokenNumber);
// Returns an address without a length; the matching size getter supplies the byte count.
typedef VOID *(EFIAPI *PCD_PPI_GET_POINTER)(UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *PCD_PPI_GET_BOOLEAN)(UINTN TokenNumber);
typedef UINTN(EFIAPI *PCD_PPI_GET_SIZE)(UINTN TokenNumber);
typedef UINT8(EFIAPI *PCD_PPI_GET_EX8)(CONST EFI_GUID *Guid, UINTN ExTokenNumber);
typedef UINT16(EFIAPI *PCD_PPI_GET_EX16)(CONST EFI_GUID *Guid, UINTN ExTokenNumber);
typedef UINT32(EFIAPI *PCD_PPI_GET_EX32)(CONST EFI_GUID *Guid, UINTN ExTokenNumber);
typedef UINT64(EFIAPI *PCD_PPI_GET_EX64)(CONST EFI_GUID *Guid, UINTN ExTokenNumber);
typedef VOID *(EFIAPI *PCD_PPI_GET_EX_POINTER)(CONST EFI_GUID *Guid, UINTN ExTokenNumber);
typedef BOOLEAN(EFIAPI *PCD_PPI_GET_EX_BOOLEAN)(CONST EFI_GUID *Guid, UINTN ExTokenNumber);
typedef UINTN(EFIAPI *PCD_PPI_GET_EX_SIZE)(CONST EFI_GUID *Guid, UINTN ExTokenNumber);
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET8)(UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET16)(UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET32)(UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET64)(UINTN TokenNumber, UINT64 Value);
// SizeOfBuffer is a pointer because it works both ways: it gives the size of Buffer on entry, and
// on a size that is too large it returns the maximum allowed. Pass a variable that may be
// overwritten.
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET_POINTER)(UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET_BOOLEAN)(UINTN TokenNumber, BOOLEAN Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET_EX8)(CONST EFI_GUID *Guid, UINTN ExTokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET_EX16)(CONST EFI_GUID *Guid, UINTN ExTokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET_EX32)(CONST EFI_GUID *Guid, UINTN ExTokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET_EX64)(CONST EFI_GUID *Guid, UINTN ExTokenNumber, UINT64 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET_EX_POINTER)(CONST EFI_GUID *Guid, UINTN ExTokenNumber,
                                                   UINTN *SizeOfBuffer, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET_EX_BOOLEAN)(CONST EFI_GUID *Guid, UINTN ExTokenNumber, BOOLEAN Value);
// Registering and cancelling share this type. To cancel, pass the same GUID, token and function
// that were registered.
typedef EFI_STATUS(EFIAPI *PCD_PPI_CALLBACK_ONSET)(CONST EFI_GUID *Guid, UINTN CallBackToken,
                                                   EFI_PEI_PCD_PPI_CALLBACK CallBackFunction);
// TokenNumber is input and output: start with 0, then pass each result back to get the one after
// it.
typedef EFI_STATUS(EFIAPI *PCD_PPI_GET_NEXT_TOKEN)(CONST EFI_GUID *Guid, UINTN *TokenNumber);
// The double pointer carries the position in the walk: a null GUID pointer asks for the first
// token space, and the result is passed back for the next.
typedef EFI_STATUS(EFIAPI *PCD_PPI_GET_NEXT_TOKENSPACE)(CONST EFI_GUID **Guid);

// The slots form five runs: SKU selection, getters by token and by GUID, setters by token and by
// GUID, then callbacks and enumeration. Get8 is at offset 8 and Get8ByGuid at 64. Callers depend
// on these offsets, so members must not be reordered.
struct PcdPpi {
  PCD_PPI_SET_SKU SetSku;
  PCD_PPI_GET8 Get8;
  PCD_PPI_GET16 Get16;
  PCD_PPI_GET32 Get32;
  PCD_PPI_GET64 Get64;
  PCD_PPI_GET_POINTER GetPtr;
  PCD_PPI_GET_BOOLEAN GetBool;
  PCD_PPI_GET_SIZE GetSize;
  PCD_PPI_GET_EX8 Get8ByGuid;
  PCD_PPI_GET_EX16 Get16ByGuid;
  PCD_PPI_GET_EX32 Get32ByGuid;
  PCD_PPI_GET_EX64 Get64ByGuid;
  PCD_PPI_GET_EX_POINTER GetPtrByGuid;
  PCD_PPI_GET_EX_BOOLEAN GetBoolByGuid;
  PCD_PPI_GET_EX_SIZE GetSizeByGuid;
  PCD_PPI_SET8 Set8;
  PCD_PPI_SET16 Set16;
  PCD_PPI_SET32 Set32;
  PCD_PPI_SET64 Set64;
  PCD_PPI_SET_POINTER SetPtr;
  PCD_PPI_SET_BOOLEAN SetBool;
  PCD_PPI_SET_EX8 Set8ByGuid;
  PCD_PPI_SET_EX16 Set16ByGuid;
  PCD_PPI_SET_EX32 Set32ByGuid;
  PCD_PPI_SET_EX64 Set64ByGuid;
  PCD_PPI_SET_EX_POINTER SetPtrByGuid;
  PCD_PPI_SET_EX_BOOLEAN SetBoolByGuid;
  PCD_PPI_CALLBACK_ONSET CallbackOnSet;
  PCD_PPI_CALLBACK_ONSET CancelCallback;
  PCD_PPI_GET_NEXT_TOKEN GetNextToken;
  PCD_PPI_GET_NEXT_TOKENSPACE GetNextTokenSpace;
};
static_assert(sizeof(PcdPpi) == 31 * 8);

// The PI record: slots 1, 9-15 and 22-31 of PcdPpi.
struct EFI_PEI_PCD_PPI {
  // Leaving out the bare-token slots gives 1 + 7 + 10 = 18 members and moves the rest: the
  // function at offset 64 in PcdPpi, Get8ByGuid, is Get8 at offset 8 here. A PcdPpi pointer
  // therefore can't be cast to this type.
  PCD_PPI_SET_SKU SetSku;
  PCD_PPI_GET_EX8 Get8;
  PCD_PPI_GET_EX16 Get16;
  PCD_PPI_GET_EX32 Get32;
  PCD_PPI_GET_EX64 Get64;
  PCD_PPI_GET_EX_POINTER GetPtr;
  PCD_PPI_GET_EX_BOOLEAN GetBool;
  PCD_PPI_GET_EX_SIZE GetSize;
  PCD_PPI_SET_EX8 Set8;
  PCD_PPI_SET_EX16 Set16;
  PCD_PPI_SET_EX32 Set32;
  PCD_PPI_SET_EX64 Set64;
  PCD_PPI_SET_EX_POINTER SetPtr;
  PCD_PPI_SET_EX_BOOLEAN SetBool;
  PCD_PPI_CALLBACK_ONSET CallbackOnSet;
  PCD_PPI_CALLBACK_ONSET CancelCallback;
  PCD_PPI_GET_NEXT_TOKEN GetNextToken;
  PCD_PPI_GET_NEXT_TOKENSPACE GetNextTokenSpace;
};
static_assert(sizeof(EFI_PEI_PCD_PPI) == 18 * 8);

typedef EFI_STATUS(EFIAPI *GET_PCD_INFO_PPI_GET_INFO)(UINTN TokenNumber, EFI_PCD_INFO *PcdInfo);
typedef EFI_STATUS(EFIAPI *GET_PCD_INFO_PPI_GET_INFO_EX)(CONST EFI_GUID *Guid, UINTN TokenNumber,
                                                         EFI_PCD_INFO *PcdInfo);
typedef UINTN(EFIAPI *GET_PCD_INFO_PPI_GET_SKU)(VOID);

struct GetPcdInfoPpi {
  // Takes a bare token number, whereas the member of the same name in EFI_GET_PCD_INFO_PPI also
  // takes a GUID.
  GET_PCD_INFO_PPI_GET_INFO GetInfo;
  GET_PCD_INFO_PPI_GET_INFO_EX GetInfoByGuid;
  GET_PCD_INFO_PPI_GET_SKU GetSku;
};
struct EFI_GET_PCD_INFO_PPI {
  GET_PCD_INFO_PPI_GET_INFO_EX GetInfo;
  // Sits at offset 8 here but at 16 in GetPcdInfoPpi, which has one more query before it.
  GET_PCD_INFO_PPI_GET_SKU GetSku;
};
