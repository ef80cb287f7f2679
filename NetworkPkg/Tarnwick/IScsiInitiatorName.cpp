// The initiator-name interface over the "I_NAME" variable.
#include <Library/BaseLib/SafeString.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "IScsiAttempt.h"

// Gives other drivers a protocol to read and store the iSCSI initiator name, which is kept in a
// UEFI variable. Reading passes straight through to the variable service, while storing first
// checks the text and puts it in lower case.
EFI_ISCSI_INITIATOR_NAME_PROTOCOL gIScsiInitiatorName = {IScsiGetInitiatorName, IScsiSetInitiatorName};

namespace {
CONST CHAR16 kInitiatorNameVariable[] = u"I_NAME";
}

// Lower-cases Name in place before judging it, so the caller's buffer can be changed even when the
// name is refused. Length leaves out the NUL.
EFI_STATUS IScsiCheckIqnName(CHAR8 *Name, UINTN Length) {
  if (Name == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Name[Index] >= 'A' && Name[Index] <= 'Z') Name[Index] = (CHAR8)(Name[Index] - 'A' + 'a');
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    CHAR8 C = Name[Index];
    bool Allowed = (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == ':' || C == '-' || C == '.';
    if (!Allowed) return EFI_PROTOCOL_ERROR;
  }
  // Length is tested first so that a short name is not indexed past its end.
  if (Length < 4 || Name[0] != 'i' || Name[1] != 'q' || Name[2] != 'n' || Name[3] != '.')
    return EFI_PROTOCOL_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IScsiGetInitiatorName(EFI_ISCSI_INITIATOR_NAME_PROTOCOL *This, UINTN *BufferSize,
                                        VOID *Buffer) {
  if (BufferSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // A buffer that is too small gets EFI_BUFFER_TOO_SMALL with the needed size in *BufferSize.
  return gRT->GetVariable(const_cast<CHAR16 *>(kInitiatorNameVariable), &gEfiIScsiInitiatorNameProtocolGuid,
                          nullptr, BufferSize, Buffer);
}

EFI_STATUS EFIAPI IScsiSetInitiatorName(EFI_ISCSI_INITIATOR_NAME_PROTOCOL *This, UINTN *BufferSize,
                                        VOID *Buffer) {
  if (BufferSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (*BufferSize > kIScsiNameMaxSize) {
    *BufferSize = kIScsiNameMaxSize;
    return EFI_INVALID_PARAMETER;
  }
  // The stored name is text with its NUL: a buffer without one inside it is refused.
  CHAR8 *Name = static_cast<CHAR8 *>(Buffer);
  UINTN Length = AsciiStrnLenS(Name, *BufferSize);
  // This also catches a size of 0, with which SetVariable would delete the stored name.
  if (Length >= *BufferSize) return EFI_PROTOCOL_ERROR;
  if (EFI_ERROR(IScsiCheckIqnName(Name, Length))) return EFI_PROTOCOL_ERROR;
  return gRT->SetVariable(const_cast<CHAR16 *>(kInitiatorNameVariable), &gEfiIScsiInitiatorNameProtocolGuid,
                          kIScsiVariableAttributes, *BufferSize, Buffer);
}
