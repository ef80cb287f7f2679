// What the configuration form's parts share: the callback record, the pop-up seam, the
// buffer's text fields and the attempt operations of the form and the keywords.
#pragma once

#include <Protocol/HiiConfigAccess.h>
#include <Uefi.h>

#include "IScsiAttempt.h"
#include "IScsiConfigNvData.h"

inline constexpr UINT32 kIScsiFormCallbackSignature = 0x69636649;  // "Ifci"

struct IScsiFormCallbackInfo {
  UINT32 Signature;
  EFI_HANDLE DriverHandle;
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
  EFI_HII_HANDLE RegisteredHandle;
  IScsiAttemptRecord *Current;  // the attempt being edited; null when none
  // Current is a newly bound record that only the form holds (not in the attempt list).
  BOOLEAN CurrentIsNew;
};

extern IScsiFormCallbackInfo *mCallbackInfo;

// Shows one refused value or warning and waits for a key; tests replace it.
using IScsiFormPopupFn = VOID (*)(CONST CHAR16 *Text);
extern IScsiFormPopupFn gIScsiFormPopup;
VOID EFIAPI IScsiFormPopupf(CONST CHAR16 *Format, ...);

EFI_STATUS EFIAPI IScsiFormExtract(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Request,
                                   EFI_STRING *Progress, EFI_STRING *Results);
EFI_STATUS EFIAPI IScsiFormRoute(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Configuration,
                                 EFI_STRING *Progress);
EFI_STATUS EFIAPI IScsiFormAction(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                  EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                  EFI_BROWSER_ACTION_REQUEST *ActionRequest);

//
// Text fields of the buffer. A field of Chars characters may be full (no NUL): reads stop
// at its end; writes leave room for the NUL.
//
// The field's text in Out (Chars + 1 characters), always NUL-terminated.
VOID IScsiFieldRead(CONST CHAR16 *Field, UINTN Chars, CHAR16 *Out);
UINTN IScsiFieldLength(CONST CHAR16 *Field, UINTN Chars);
// At most Chars - 1 characters of Text, then NUL and zeros to the field's end.
VOID IScsiFieldWrite(CHAR16 *Field, UINTN Chars, CONST CHAR16 *Text);
VOID IScsiFieldWriteAscii(CHAR16 *Field, UINTN Chars, CONST CHAR8 *Text);
// The field as ASCII in Out (OutSize bytes with its NUL): EFI_INVALID_PARAMETER for a
// character above 0xFF, EFI_BUFFER_TOO_SMALL when it does not fit.
EFI_STATUS IScsiFieldToAscii(CONST CHAR16 *Field, UINTN Chars, CHAR8 *Out, UINTN OutSize);

VOID IScsiIp4ToField(CONST EFI_IPv4_ADDRESS *Address, CHAR16 *Field, UINTN Chars);
VOID IScsiIp6ToField(CONST EFI_IPv6_ADDRESS *Address, CHAR16 *Field, UINTN Chars);
VOID IScsiLunToField(CONST UINT8 *Lun, CHAR16 *Field, UINTN Chars);
VOID IScsiIsidToField(CONST UINT8 *Isid, CHAR16 *Field, UINTN Chars);
// The ISID rule: 6 or 12 hexadecimal characters, the last 6 give bytes 3 to 5.
EFI_STATUS IScsiIsidFromField(CONST CHAR16 *Field, UINTN Chars, UINT8 *Isid);
// "attempt:" followed by one digit, any one character after each digit. Indices in
// Out (at most kIScsiMaxAttempts), their number in *Count.
EFI_STATUS IScsiParseAttemptList(CONST CHAR16 *Field, UINTN Chars, UINT8 *Out, UINTN *Count);
BOOLEAN IScsiIsZeroIp(CONST EFI_IP_ADDRESS *Address);
// A target address valid for the IP mode (IPv4 not 0.0.0.0 or broadcast; IPv6 not
// multicast, :: or ::1).
BOOLEAN IScsiIsValidTargetIp(UINT8 IpMode, CONST EFI_IP_ADDRESS *Address);
CONST CHAR16 *IScsiModeText(UINT8 Mode);
CONST CHAR16 *IScsiIpModeText(UINT8 IpMode);

//
// Attempt operations shared by the form and the keywords.
//
// Binds a free attempt record to controller Nic (MAC text, index, in use, ISID from the
// MAC, the description line).
EFI_STATUS IScsiBindAttempt(IScsiAttemptRecord *Attempt, IScsiNicInfo *Nic);
// The description line into the attempt's help string (a new one when HelpToken is 0): its
// id, 0 without the form.
EFI_STRING_ID IScsiDescribeAttempt(IScsiAttemptRecord *Attempt);
// Appends Index to "AttemptOrder".
EFI_STATUS IScsiAppendAttemptOrder(UINT8 Index);
// Moves the mode counters from OldMode to NewMode; EFI_ABORTED when one would go below 0.
EFI_STATUS IScsiMoveModeCounters(UINT8 OldMode, UINT8 NewMode);
// Deletes the loaded attempts whose position in the list has its flag set.
EFI_STATUS IScsiDeleteFlaggedAttempts(CONST UINT8 *Flags);
// Orders the attempts by the indices of Order (until the first 0, at most 8).
EFI_STATUS IScsiOrderAttempts(CONST UINT8 *Order);
// The rules of the initiator address (Which 0), mask (1) and gateway (2) texts, with their
// pop-ups; the attempt's value is set when the text passes.
EFI_STATUS IScsiApplyIp4Field(IScsiAttemptRecord *Attempt, UINTN Which, CONST CHAR16 *Field, UINTN Chars);
// A target address valid for the mode, else a host name of at most MaxName characters.
EFI_STATUS IScsiApplyTargetAddress(IScsiAttemptRecord *Attempt, CONST CHAR16 *Field, UINTN Chars,
                                   UINTN MaxName);
// The attempt's values into the form's fields of the attempt page (secrets left empty).
VOID IScsiAttemptToBuffer(CONST IScsiAttemptRecord *Attempt, IScsiConfigIfrNvData *Data);
// The pages built when they are opened.
EFI_STATUS IScsiFormBuildMacPage();
EFI_STATUS IScsiFormBuildOrderPage();
EFI_STATUS IScsiFormBuildDeletePage();
// The attempt being edited. A loaded one the driver has since dropped (its controller
// went away) is forgotten here, found by address only: such a record may be freed already.
IScsiAttemptRecord *IScsiFormCurrent();
// Makes Attempt (a loaded one, or a new one the form then owns) the one being edited; an
// unsaved new one it replaces is freed.
VOID IScsiFormSetCurrent(IScsiAttemptRecord *Attempt, BOOLEAN IsNew);
// TRUE when Attempt is in the attempt list (compared by address).
BOOLEAN IScsiAttemptIsLoaded(CONST IScsiAttemptRecord *Attempt);
// Reads "Attempt Index" (null when absent or damaged).
IScsiAttemptRecord *IScsiReadAttemptVariable(UINT8 Index);
