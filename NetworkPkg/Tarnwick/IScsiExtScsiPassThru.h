// One logged-in session offered as an extended SCSI pass-thru: one target (id 0) with one
// LUN (the attempt's boot LUN), commands run synchronously with one re-login and retry.
#pragma once

#include <Protocol/DevicePath.h>
#include <Protocol/ExtScsiPassThru.h>

#include "IScsiSession.h"

inline constexpr UINT32 kIScsiDriverDataSignature = 0x41445349;  // "ISDA"

struct IScsiPassThruData {
  UINT32 Signature;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL PassThru;
  EFI_EXT_SCSI_PASS_THRU_MODE Mode;
  EFI_HANDLE Image;
  EFI_HANDLE Controller;
  IScsiAttemptRecord *ConfigData;
  CONST CHAR8 *InitiatorName;
  IScsiSessionState Session;
  IScsiTcpConnection Tcp;
};

// Fills the interface, its mode (adapter id 2, physical and logical channel, alignment 4)
// and the signature.
VOID IScsiPassThruInit(IScsiPassThruData *Data);

// The node of the session's target: messaging/iSCSI, 19 bytes and the target name.
EFI_DEVICE_PATH_PROTOCOL *IScsiBuildDevicePathNode(IScsiAttemptRecord *Attempt, UINT16 TargetPortalGroupTag);
