// The typed members both phases' configuration-database services answer (the getters and
// setters of every width, by number and by GUID), written once over a phase's untyped
// workers, and the member tables they fill. The native and PI tables of both phases keep
// one member order each, so one initialiser serves the protocol and the PPI alike.
//
// A Backend is a struct of static functions:
//   VOID *ValueOf(UINTN TokenNumber, UINTN Size)      value address, NULL when not served
//   UINTN SizeOf(UINTN TokenNumber)                   0 for an absent token
//   UINTN TokenNumberOf(CONST EFI_GUID *, UINTN Ex)   0 when no map holds it
//   EFI_STATUS SetWorker(UINTN, VOID *, UINTN *, BOOLEAN IsPointer)
//   VOID InvokeCallbacks(CONST EFI_GUID *, UINTN CallbackToken, UINTN, VOID *, UINTN)
//   VOID BeforeSetByGuid(CONST EFI_GUID *, UINTN Ex, UINTN Size, BOOLEAN IsPointer)
// and the phase's own members SetSku, GetSku, CallbackOnSet, CancelCallback, GetNextToken,
// GetNextTokenSpace, GetInfo and GetInfoByGuid.
#pragma once

#include <Library/BaseMemoryLib.h>
#include <Uefi.h>

namespace pcd_members {

template <typename Backend>
struct Typed {
  template <typename T>
  static T Read(UINTN TokenNumber) {
    VOID *At = Backend::ValueOf(TokenNumber, sizeof(T));
    T Value = 0;
    if (At != NULL) MemCopyUnchecked(&Value, At, sizeof(T));
    return Value;
  }

  static UINT8 EFIAPI Get8(UINTN TokenNumber) { return Read<UINT8>(TokenNumber); }
  static UINT16 EFIAPI Get16(UINTN TokenNumber) { return Read<UINT16>(TokenNumber); }
  static UINT32 EFIAPI Get32(UINTN TokenNumber) { return Read<UINT32>(TokenNumber); }
  static UINT64 EFIAPI Get64(UINTN TokenNumber) { return Read<UINT64>(TokenNumber); }
  static VOID *EFIAPI GetPtr(UINTN TokenNumber) { return Backend::ValueOf(TokenNumber, 0); }
  static BOOLEAN EFIAPI GetBool(UINTN TokenNumber) { return Read<UINT8>(TokenNumber) != 0; }
  static UINTN EFIAPI GetSize(UINTN TokenNumber) { return Backend::SizeOf(TokenNumber); }

  static UINT8 EFIAPI Get8ByGuid(CONST EFI_GUID *Guid, UINTN Ex) {
    return Get8(Backend::TokenNumberOf(Guid, Ex));
  }
  static UINT16 EFIAPI Get16ByGuid(CONST EFI_GUID *Guid, UINTN Ex) {
    return Get16(Backend::TokenNumberOf(Guid, Ex));
  }
  static UINT32 EFIAPI Get32ByGuid(CONST EFI_GUID *Guid, UINTN Ex) {
    return Get32(Backend::TokenNumberOf(Guid, Ex));
  }
  static UINT64 EFIAPI Get64ByGuid(CONST EFI_GUID *Guid, UINTN Ex) {
    return Get64(Backend::TokenNumberOf(Guid, Ex));
  }
  static VOID *EFIAPI GetPtrByGuid(CONST EFI_GUID *Guid, UINTN Ex) {
    return GetPtr(Backend::TokenNumberOf(Guid, Ex));
  }
  static BOOLEAN EFIAPI GetBoolByGuid(CONST EFI_GUID *Guid, UINTN Ex) {
    return GetBool(Backend::TokenNumberOf(Guid, Ex));
  }
  static UINTN EFIAPI GetSizeByGuid(CONST EFI_GUID *Guid, UINTN Ex) {
    return GetSize(Backend::TokenNumberOf(Guid, Ex));
  }

  // A set by GUID runs the ex token's callbacks before the size is checked.
  static EFI_STATUS SetByGuid(CONST EFI_GUID *Guid, UINTN Ex, VOID *Data, UINTN *Size, BOOLEAN IsPointer) {
    Backend::BeforeSetByGuid(Guid, Ex, *Size, IsPointer);
    UINTN TokenNumber = Backend::TokenNumberOf(Guid, Ex);
    if (TokenNumber == 0) return EFI_NOT_FOUND;
    Backend::InvokeCallbacks(Guid, Ex, TokenNumber, Data, *Size);
    return Backend::SetWorker(TokenNumber, Data, Size, IsPointer);
  }

  template <typename T>
  static EFI_STATUS SetValue(UINTN TokenNumber, T Value) {
    UINTN Size = sizeof(T);
    return Backend::SetWorker(TokenNumber, &Value, &Size, FALSE);
  }
  template <typename T>
  static EFI_STATUS SetValueByGuid(CONST EFI_GUID *Guid, UINTN Ex, T Value) {
    UINTN Size = sizeof(T);
    return SetByGuid(Guid, Ex, &Value, &Size, FALSE);
  }

  static EFI_STATUS EFIAPI Set8(UINTN TokenNumber, UINT8 Value) { return SetValue(TokenNumber, Value); }
  static EFI_STATUS EFIAPI Set16(UINTN TokenNumber, UINT16 Value) { return SetValue(TokenNumber, Value); }
  static EFI_STATUS EFIAPI Set32(UINTN TokenNumber, UINT32 Value) { return SetValue(TokenNumber, Value); }
  static EFI_STATUS EFIAPI Set64(UINTN TokenNumber, UINT64 Value) { return SetValue(TokenNumber, Value); }
  static EFI_STATUS EFIAPI SetBool(UINTN TokenNumber, BOOLEAN Value) {
    return SetValue<UINT8>(TokenNumber, Value);
  }
  static EFI_STATUS EFIAPI SetPtr(UINTN TokenNumber, UINTN *Size, VOID *Buffer) {
    return Backend::SetWorker(TokenNumber, Buffer, Size, TRUE);
  }
  static EFI_STATUS EFIAPI Set8ByGuid(CONST EFI_GUID *Guid, UINTN Ex, UINT8 Value) {
    return SetValueByGuid(Guid, Ex, Value);
  }
  static EFI_STATUS EFIAPI Set16ByGuid(CONST EFI_GUID *Guid, UINTN Ex, UINT16 Value) {
    return SetValueByGuid(Guid, Ex, Value);
  }
  static EFI_STATUS EFIAPI Set32ByGuid(CONST EFI_GUID *Guid, UINTN Ex, UINT32 Value) {
    return SetValueByGuid(Guid, Ex, Value);
  }
  static EFI_STATUS EFIAPI Set64ByGuid(CONST EFI_GUID *Guid, UINTN Ex, UINT64 Value) {
    return SetValueByGuid(Guid, Ex, Value);
  }
  static EFI_STATUS EFIAPI SetBoolByGuid(CONST EFI_GUID *Guid, UINTN Ex, BOOLEAN Value) {
    return SetValueByGuid<UINT8>(Guid, Ex, Value);
  }
  static EFI_STATUS EFIAPI SetPtrByGuid(CONST EFI_GUID *Guid, UINTN Ex, UINTN *Size, VOID *Buffer) {
    return SetByGuid(Guid, Ex, Buffer, Size, TRUE);
  }
};

// The native table: 31 members, the typed ones by number, then by GUID, then the rest.
template <typename Table, typename Backend>
constexpr Table NativeTable() {
  using M = Typed<Backend>;
  return Table{Backend::SetSku,
               M::Get8,
               M::Get16,
               M::Get32,
               M::Get64,
               M::GetPtr,
               M::GetBool,
               M::GetSize,
               M::Get8ByGuid,
               M::Get16ByGuid,
               M::Get32ByGuid,
               M::Get64ByGuid,
               M::GetPtrByGuid,
               M::GetBoolByGuid,
               M::GetSizeByGuid,
               M::Set8,
               M::Set16,
               M::Set32,
               M::Set64,
               M::SetPtr,
               M::SetBool,
               M::Set8ByGuid,
               M::Set16ByGuid,
               M::Set32ByGuid,
               M::Set64ByGuid,
               M::SetPtrByGuid,
               M::SetBoolByGuid,
               Backend::CallbackOnSet,
               Backend::CancelCallback,
               Backend::GetNextToken,
               Backend::GetNextTokenSpace};
}

// The PI table: 18 members, every typed one by GUID.
template <typename Table, typename Backend>
constexpr Table PiTable() {
  using M = Typed<Backend>;
  return Table{Backend::SetSku,         M::Get8ByGuid,         M::Get16ByGuid,
               M::Get32ByGuid,          M::Get64ByGuid,        M::GetPtrByGuid,
               M::GetBoolByGuid,        M::GetSizeByGuid,      M::Set8ByGuid,
               M::Set16ByGuid,          M::Set32ByGuid,        M::Set64ByGuid,
               M::SetPtrByGuid,         M::SetBoolByGuid,      Backend::CallbackOnSet,
               Backend::CancelCallback, Backend::GetNextToken, Backend::GetNextTokenSpace};
}

template <typename Table, typename Backend>
constexpr Table NativeInfoTable() {
  return Table{Backend::GetInfo, Backend::GetInfoByGuid, Backend::GetSku};
}

template <typename Table, typename Backend>
constexpr Table PiInfoTable() {
  return Table{Backend::GetInfoByGuid, Backend::GetSku};
}

}  // namespace pcd_members
