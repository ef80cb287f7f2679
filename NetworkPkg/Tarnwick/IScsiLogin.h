// The login phase on one connected connection (RFC 3720, error recovery level 0, no
// digests): security negotiation with optional CHAP, operational negotiation, the move to
// full feature, and login redirection.
#pragma once

#include "IScsiChap.h"
#include "IScsiKeyValue.h"
#include "IScsiPdu.h"

// Bounds on the data of one stage's continued responses and on the exchanges of a stage:
// a target that sets the continue bit for ever cannot make the login gather without end.
inline constexpr UINT32 kIScsiLoginTextMax = 65536;
inline constexpr UINT32 kIScsiLoginExchangesMax = 16;

inline constexpr UINT8 kIScsiStageSecurity = 0;
inline constexpr UINT8 kIScsiStageOperational = 1;
inline constexpr UINT8 kIScsiStageFullFeature = 3;

// What one connection's login keeps between requests.
struct IScsiLoginState {
  IScsiChapState Chap;  // holds CurrentStage and ChapStep
  UINT8 NextStage;
  BOOLEAN ContinueReceived;
  BOOLEAN TransitRequested;
  BOOLEAN OptionsAgreed;
  UINT16 Cid;
  // Each response receive ends after this many 100 ns units (0: no bound).
  UINT64 ResponseTimeout;
};

// The values a session starts with, and has again before a re-login.
VOID IScsiSessionDefaults(IScsiSessionState *Session);

// Prepares a login on Conn for Attempt.
VOID IScsiLoginInit(IScsiLoginState *Login, IScsiAttemptRecord *Attempt, CONST CHAR8 *InitiatorName,
                    UINT16 Cid, UINT64 ResponseTimeout);

// Runs the login on Conn (connected). EFI_SUCCESS with the session in full feature;
// EFI_MEDIA_CHANGED after a redirection taken into Attempt; EFI_TIMEOUT when a response
// does not come in time; EFI_PROTOCOL_ERROR for a malformed or refused response;
// EFI_SECURITY_VIOLATION for a target failing mutual CHAP.
EFI_STATUS IScsiLoginConnection(IScsiSessionState *Session, IScsiConnection *Conn, IScsiLoginState *Login,
                                IScsiAttemptRecord *Attempt);

// The target's operational keys applied to the session and connection.
EFI_STATUS IScsiNegotiate(IScsiSessionState *Session, IScsiConnection *Conn, IScsiKeyList *Keys);

// The "TargetAddress" keys of a redirection taken into Config (Autoconfig: 3 IPv4, 4 IPv6).
// EFI_MEDIA_CHANGED when an address was taken, EFI_NOT_FOUND when none was usable,
// EFI_INVALID_PARAMETER for a host name too long.
EFI_STATUS IScsiTakeRedirect(IScsiKeyList *Keys, IScsiSessionConfigData *Config, UINT8 AutoconfigMode);

// The value of the first Key in List, removed from it; null when absent.
CONST CHAR8 *IScsiTakeValue(IScsiKeyList *List, CONST CHAR8 *Key);
