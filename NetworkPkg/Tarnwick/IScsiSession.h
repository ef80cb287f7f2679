// A session's connection over a TCPv4 or TCPv6 child of the network controller: wait for
// the link, resolve a target given by name, connect with the attempt's timeout and retry
// count, log in, abort.
#pragma once

#include <Library/TcpIoLib.h>

#include "IScsiLogin.h"

// How long a login waits for the link to come up (100 ns units).
inline constexpr UINT64 kIScsiLoginMediaWait = 200000000ull;

struct IScsiTcpConnection {
  IScsiConnection Conn;
  TCP_IO TcpIo;
  BOOLEAN Open;
  BOOLEAN OverIpv6;
  // The handle under which the TCP child's protocol is open as a child controller (null
  // when it is not).
  EFI_HANDLE ChildOf;
};

// Where and for whom a session logs in.
struct IScsiLoginContext {
  EFI_HANDLE Image;       // the driver image: agent of the TCP and DNS children
  EFI_HANDLE Controller;  // the network controller offering the TCP, DNS and IP services
  // Once logged in, the TCP child's protocol is opened as a child controller of this
  // handle (the pass-thru handle), so that the child shows below it; null: not opened.
  EFI_HANDLE ParentHandle;
  IScsiAttemptRecord *Attempt;
  CONST CHAR8 *InitiatorName;
};

// TRUE when the attempt's connections run over TCPv6 (IPv6 mode, or Autoconfigure while
// trying IPv6).
BOOLEAN IScsiAttemptOverIpv6(const IScsiAttemptRecord *Attempt);

// Logs the session in: waits up to 20 seconds for the link (EFI_NO_MEDIA without it),
// resolves the target's name when the attempt gives one, then connects and logs in,
// trying 1 + ConnectRetryCount times while connects or login responses time out (each
// bounded by ConnectTimeout ms). EFI_SUCCESS with Tcp holding the logged-in connection (on
// IPv6 the attempt then holds the station address, its prefix length and the gateway
// towards the target); EFI_MEDIA_CHANGED after a redirection taken into the attempt (log in
// again); EFI_TIMEOUT after the last try; otherwise the login's error.
EFI_STATUS IScsiLoginSession(const IScsiLoginContext *Context, IScsiSessionState *Session,
                             IScsiTcpConnection *Tcp);

// Ends the connection with a reset, closes the child's protocol opened under the parent,
// destroys the TCP child and marks the session failed (nothing when not logged in).
VOID IScsiAbortSession(IScsiSessionState *Session, IScsiTcpConnection *Tcp);

// Runs Packet; a failure other than a closed window aborts the session, logs in again with
// the default values and runs the command once more (its result returned unchanged). A
// failed re-login answers EFI_DEVICE_ERROR. A retry that fails in the middle of the
// exchange aborts the session too, so that the next command logs in afresh instead of
// reading what is left in the stream.
EFI_STATUS IScsiRunWithRecovery(const IScsiLoginContext *Context, IScsiSessionState *Session,
                                IScsiTcpConnection *Tcp, const UINT8 *Lun,
                                EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet);

// The same over IPv4 or IPv6 without a parent handle (the session's TCP child is not opened
// as a child controller).
EFI_STATUS IScsiLoginSessionTcp4(EFI_HANDLE Image, EFI_HANDLE Controller, IScsiAttemptRecord *Attempt,
                                 CONST CHAR8 *InitiatorName, IScsiSessionState *Session,
                                 IScsiTcpConnection *Tcp);
VOID IScsiAbortSessionTcp(IScsiSessionState *Session, IScsiTcpConnection *Tcp);
EFI_STATUS IScsiRunWithRecovery(EFI_HANDLE Image, EFI_HANDLE Controller, IScsiAttemptRecord *Attempt,
                                CONST CHAR8 *InitiatorName, IScsiSessionState *Session,
                                IScsiTcpConnection *Tcp, const UINT8 *Lun,
                                EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet);
