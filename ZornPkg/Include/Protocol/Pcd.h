// The platform-configuration database interfaces of the boot-services phase: the native
// token interface (31 members) and the PI one (a subset of the same functions).
#pragma once

#include <Uefi.h>

#include <stddef.h>

// Declares two function tables over one configuration database, each found by its own GUID. The
// native table addresses a setting either by a plain token number or by a token-space GUID plus
// number, while the PI table has just the GUID form. Callers read and write by value size, may
// register a callback for a token, and can walk token spaces and the tokens within them. No member
// takes a This pointer, so the calls carry no instance to work on.
#define PCD_PROTOCOL_GUID                            \
  {                                                  \
    0x11B34006, 0xD85B, 0x4D0A, {                    \
      0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7 \
    }                                                \
  }
#define EFI_PCD_PROTOCOL_GUID                        \
  {                                                  \
    0x13A3F0F6, 0x264A, 0x3EF0, {                    \
      0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34 \
    }                                                \
  }

// The signature that CallbackOnSet and CancelCallback take. TokenData points to the data of the
// token being set and TokenDataSize is its length in bytes.
typedef VOID(EFIAPI *PCD_PROTOCOL_CALLBACK)(CONST EFI_GUID *CallBackGuid, UINTN CallBackToken,
                                            VOID *TokenData, UINTN TokenDataSize);

struct PCD_PROTOCOL {
  VOID(EFIAPI *SetSku)(UINTN SkuId);
  // The getters return the value itself and no status, so a caller can't learn of a bad token from
  // the result. The width in the name has to match the type the token was declared with.
  UINT8(EFIAPI *Get8)(UINTN TokenNumber);
  UINT16(EFIAPI *Get16)(UINTN TokenNumber);
  UINT32(EFIAPI *Get32)(UINTN TokenNumber);
  UINT64(EFIAPI *Get64)(UINTN TokenNumber);
  // Gives a pointer to the value and not a copy. Pair it with GetSize to learn how many bytes may
  // be read.
  VOID *(EFIAPI *GetPtr)(UINTN TokenNumber);
  BOOLEAN(EFIAPI *GetBool)(UINTN TokenNumber);
  UINTN(EFIAPI *GetSize)(UINTN TokenNumber);
  // The Ex forms take a token number that has meaning only within the token space named by Guid.
  // The same number under another GUID is a different setting.
  UINT8(EFIAPI *Get8Ex)(CONST EFI_GUID *Guid, UINTN ExTokenNumber);
  UINT16(EFIAPI *Get16Ex)(CONST EFI_GUID *Guid, UINTN ExTokenNumber);
  UINT32(EFIAPI *Get32Ex)(CONST EFI_GUID *Guid, UINTN ExTokenNumber);
  UINT64(EFIAPI *Get64Ex)(CONST EFI_GUID *Guid, UINTN ExTokenNumber);
  VOID *(EFIAPI *GetPtrEx)(CONST EFI_GUID *Guid, UINTN ExTokenNumber);
  BOOLEAN(EFIAPI *GetBoolEx)(CONST EFI_GUID *Guid, UINTN ExTokenNumber);
  UINTN(EFIAPI *GetSizeEx)(CONST EFI_GUID *Guid, UINTN ExTokenNumber);
  EFI_STATUS(EFIAPI *Set8)(UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI *Set16)(UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI *Set32)(UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI *Set64)(UINTN TokenNumber, UINT64 Value);
  // SizeOfBuffer goes both ways: the caller passes the length of Buffer, and when that is too
  // large for the token the call fails and stores the largest size allowed.
  EFI_STATUS(EFIAPI *SetPtr)(UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
  EFI_STATUS(EFIAPI *SetBool)(UINTN TokenNumber, BOOLEAN Value);
  EFI_STATUS(EFIAPI *Set8Ex)(CONST EFI_GUID *Guid, UINTN ExTokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI *Set16Ex)(CONST EFI_GUID *Guid, UINTN ExTokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI *Set32Ex)(CONST EFI_GUID *Guid, UINTN ExTokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI *Set64Ex)(CONST EFI_GUID *Guid, UINTN ExTokenNumber, UINT64 Value);
  EFI_STATUS(EFIAPI *SetPtrEx)(CONST EFI_GUID *Guid, UINTN ExTokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
  EFI_STATUS(EFIAPI *SetBoolEx)(CONST EFI_GUID *Guid, UINTN ExTokenNumber, BOOLEAN Value);
  EFI_STATUS(EFIAPI *CallbackOnSet)
  (CONST EFI_GUID *Guid, UINTN CallBackToken, PCD_PROTOCOL_CALLBACK CallBackFunction);
  // Takes the same GUID, token and function as the registration, since together they identify the
  // callback to remove.
  EFI_STATUS(EFIAPI *CancelCallback)
  (CONST EFI_GUID *Guid, UINTN CallBackToken, PCD_PROTOCOL_CALLBACK CallBackFunction);
  // Start with *TokenNumber at 0 to get the first token of the space, then pass each result back
  // in to get the next.
  EFI_STATUS(EFIAPI *GetNextToken)(CONST EFI_GUID *Guid, UINTN *TokenNumber);
  // Start with *Guid null to get the first token space. The call replaces the pointer, not the
  // GUID it points to.
  EFI_STATUS(EFIAPI *GetNextTokenSpace)(CONST EFI_GUID **Guid);
};
static_assert(sizeof(PCD_PROTOCOL) == 31 * 8);
static_assert(offsetof(PCD_PROTOCOL, Get16) == 2 * 8);
// Set32 is the eighteenth member: SetSku, seven getters, seven Ex getters, Set8 and Set16 come
// before it, so its offset is 17 * 8 = 136. A member added or moved ahead of it breaks the build
// here.
static_assert(offsetof(PCD_PROTOCOL, Set32) == 17 * 8);
static_assert(offsetof(PCD_PROTOCOL, GetNextTokenSpace) == 30 * 8);

// Slots 1, 9-15 and 22-31 of the native interface under their PI names.
struct EFI_PCD_PROTOCOL {
  VOID(EFIAPI *SetSku)(UINTN SkuId);
  // Despite the shared name this matches Get8Ex of the native table. Calling one table through the
  // other's type would pass the wrong arguments.
  UINT8(EFIAPI *Get8)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  UINT16(EFIAPI *Get16)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  UINT32(EFIAPI *Get32)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  UINT64(EFIAPI *Get64)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  VOID *(EFIAPI *GetPtr)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  BOOLEAN(EFIAPI *GetBool)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  UINTN(EFIAPI *GetSize)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  EFI_STATUS(EFIAPI *Set8)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI *Set16)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI *Set32)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI *Set64)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
  EFI_STATUS(EFIAPI *SetPtr)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
  EFI_STATUS(EFIAPI *SetBool)(CONST EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);
  EFI_STATUS(EFIAPI *CallbackOnSet)
  (CONST EFI_GUID *Guid, UINTN CallBackToken, PCD_PROTOCOL_CALLBACK CallBackFunction);
  EFI_STATUS(EFIAPI *CancelCallback)
  (CONST EFI_GUID *Guid, UINTN CallBackToken, PCD_PROTOCOL_CALLBACK CallBackFunction);
  EFI_STATUS(EFIAPI *GetNextToken)(CONST EFI_GUID *Guid, UINTN *TokenNumber);
  EFI_STATUS(EFIAPI *GetNextTokenSpace)(CONST EFI_GUID **Guid);
};
// One SetSku, seven getters, six setters and four callback and enumeration members make 18
// pointers.
static_assert(sizeof(EFI_PCD_PROTOCOL) == 18 * 8);

inline EFI_GUID gPcdProtocolGuid = PCD_PROTOCOL_GUID;
inline EFI_GUID gEfiPcdProtocolGuid = EFI_PCD_PROTOCOL_GUID;
