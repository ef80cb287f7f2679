// One logged-in session offered as an extended SCSI pass-thru: one target (id 0) with one
// LUN (the attempt's boot LUN), commands run synchronously with one re-login and retry.
#pragma once

#include <Protocol/DevicePath.h>
#include <Protocol/ExtScsiPassThru.h>

#include "IScsiAttempt.h"
#include "IScsiSession.h"

inline constexpr UINTN kIScsiDriverDataSignature = 0x41445349;  // "ISDA"

// A logged-in session with its own copy of the attempt it logged in with: the loaded
// records may go (their controller stopped) while the pass-thru still runs commands.
struct IScsiDriverSession {
  IScsiAttemptRecord Attempt;
  CHAR8 InitiatorName[kIScsiNameMaxSize];
  IScsiSessionState State;
  IScsiTcpConnection Tcp;
  // Where the session logs in again after a failure (its parent the pass-thru handle).
  IScsiLoginContext Login;
};

// What Start keeps for one controller, freed by Stop.
struct IScsiDriverData {
  UINTN Signature;
  EFI_HANDLE Image;
  EFI_HANDLE BindingHandle;  // the binding that started the controller
  EFI_HANDLE Controller;
  // Installed on the controller under the binding's marker GUID: its address leads back
  // to the record.
  UINTN MarkerInterface;
  EFI_EVENT ExitEvent;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL PassThru;
  EFI_EXT_SCSI_PASS_THRU_MODE PassThruMode;
  EFI_HANDLE PassThruHandle;
  EFI_DEVICE_PATH_PROTOCOL *PassThruPath;  // owned
  EFI_HANDLE TcpChild;
  UINT8 IpVersion;
  IScsiDriverSession *Session;  // owned, null without a session
};

// Fills the interface, its mode (adapter id 2, physical and logical channel, alignment 4)
// and the signature.
VOID IScsiPassThruInit(IScsiDriverData *Data);

// The record a pass-thru interface belongs to (its signature asserted).
IScsiDriverData *IScsiDriverDataOf(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru);

// Whether an installed pass-thru is one of this driver's (others' share the protocol).
BOOLEAN IScsiIsOwnPassThru(const EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru);

// The first record among this driver's installed pass-thru instances for which Match
// (given the instance's handle and record, and Context) answers TRUE; NULL when none does.
using IScsiPassThruMatch = BOOLEAN (*)(EFI_HANDLE Handle, IScsiDriverData *Data, VOID *Context);
IScsiDriverData *IScsiFindOwnPassThru(IScsiPassThruMatch Match, VOID *Context);

// The node of the session's target: messaging/iSCSI, 19 bytes and the target name.
EFI_DEVICE_PATH_PROTOCOL *IScsiBuildDevicePathNode(IScsiAttemptRecord *Attempt, UINT16 TargetPortalGroupTag);
