// A session's connection over a TCPv4 child: connect with the attempt's timeout and retry
// count, log in, abort.
#pragma once

#include <Library/TcpIoLib.h>

#include "IScsiLogin.h"

struct IScsiTcpConnection {
  IScsiConnection Conn;
  TCP_IO TcpIo;
  BOOLEAN Open;
};

// Connects to the attempt's target from Controller and logs in; tries 1 + ConnectRetryCount
// times while connects or login responses time out (each bounded by ConnectTimeout ms).
// On success Tcp holds the connection of the session.
EFI_STATUS IScsiLoginSessionTcp4(EFI_HANDLE Image, EFI_HANDLE Controller, IScsiAttemptRecord *Attempt,
                                 CONST CHAR8 *InitiatorName, IScsiSessionState *Session,
                                 IScsiTcpConnection *Tcp);

// Ends the connection with a reset and marks the session failed (nothing when not logged in).
VOID IScsiAbortSessionTcp(IScsiSessionState *Session, IScsiTcpConnection *Tcp);

// Runs Packet; a failure other than a closed window aborts the session, logs in again with
// the default values and runs the command once more (its result returned unchanged). A
// failed re-login answers EFI_DEVICE_ERROR.
EFI_STATUS IScsiRunWithRecovery(EFI_HANDLE Image, EFI_HANDLE Controller, IScsiAttemptRecord *Attempt,
                                CONST CHAR8 *InitiatorName, IScsiSessionState *Session,
                                IScsiTcpConnection *Tcp, const UINT8 *Lun,
                                EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet);
