// CHAP for the login's security stage (RFC 1994 with the iSCSI keys of RFC 3720), one-way
// or mutual, with MD5 from OpenSSL's libcrypto.
#pragma once

#include "IScsiAttempt.h"
#include "IScsiKeyValue.h"

inline constexpr UINTN kIScsiChapChallengeMax = 1024;
inline constexpr UINTN kIScsiChapResponseSize = 16;
inline constexpr UINTN kIScsiChapOwnChallengeSize = 16;
inline constexpr UINT8 kIScsiChapAlgorithmMd5 = 5;

enum : UINT8 {
  IScsiChapStepInitial = 0,     // nothing sent yet
  IScsiChapStepAuthAgreed = 1,  // authentication method agreed
  IScsiChapStepAlgorithm = 2,   // algorithm proposed
  IScsiChapStepResponse = 3,    // response sent (one-way: done)
  IScsiChapStepMutual = 4,      // response and own challenge sent
};

struct IScsiChapAuthData {
  IScsiChapSettings *AuthConfig;
  UINT32 TargetIdentifier;
  UINT8 TargetChallenge[kIScsiChapChallengeMax];
  UINTN TargetChallengeLength;
  UINT8 ResponseDigest[kIScsiChapResponseSize];
  UINT32 OwnIdentifier;
  UINT8 OwnChallenge[kIScsiChapChallengeMax];
  UINTN OwnChallengeLength;
};

// What the security stage of a connection uses; the connection of the login embeds it.
struct IScsiChapState {
  UINT8 CurrentStage;  // 0: security negotiation
  UINT8 ChapStep;
  UINT8 AuthenticationType;
  CONST CHAR8 *InitiatorName;
  CONST CHAR8 *TargetName;
  UINT16 TargetPortalGroupTag;
  IScsiChapAuthData AuthData;
};

// Starts the state for an attempt (its CHAP settings and names are referred to, not copied).
VOID IScsiChapInit(IScsiChapState *State, IScsiAttemptRecord *Attempt, CONST CHAR8 *InitiatorName);
// Adds the keys of the current step; EFI_PROTOCOL_ERROR in steps 2 and 4 (a response is
// awaited); EFI_UNSUPPORTED for mutual CHAP without a random number generator.
EFI_STATUS IScsiChapBuildRequest(IScsiChapState *State, IScsiTextSegment *Pdu);
// Checks the target's keys of the current step. EFI_PROTOCOL_ERROR for a missing or bad
// key; EFI_SECURITY_VIOLATION when the target fails to prove itself.
EFI_STATUS IScsiChapProcessResponse(IScsiChapState *State, CONST IScsiKeyList *KeyList);
// MD5 over the identifier's low byte, the secret and the challenge.
EFI_STATUS IScsiChapComputeResponse(UINT32 Identifier, CONST CHAR8 *Secret, UINTN SecretLength,
                                    CONST UINT8 *Challenge, UINTN ChallengeLength, UINT8 *Response);
// "0x" and two upper-case digits a byte, with a NUL. *HexLength: the buffer's size in;
// the text's size with its NUL out (EFI_BUFFER_TOO_SMALL when it does not fit).
EFI_STATUS IScsiBytesToHexText(CONST UINT8 *Bin, UINTN BinLength, CHAR8 *Hex, UINTN *HexLength);
// An optional "0x"/"0X", then digits of either case up to the first other character, two a
// byte (the first the high nibble). *BinLength: the buffer's size in, the bytes out
// ((digits + 1) / 2); EFI_BUFFER_TOO_SMALL, with nothing written, when they do not fit.
EFI_STATUS IScsiHexTextToBytes(CONST CHAR8 *Hex, UINT8 *Bin, UINTN *BinLength);
// Random bytes from the platform's random number generator; EFI_UNSUPPORTED without one.
EFI_STATUS IScsiGenerateRandom(UINT8 *Buffer, UINTN Length);
