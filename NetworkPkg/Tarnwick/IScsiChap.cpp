// CHAP steps of the security stage, the digest and the hexadecimal texts.
#define OPENSSL_SUPPRESS_DEPRECATED  // MD5_Init and friends are deprecated in OpenSSL 3
#include "IScsiChap.h"

#include <Library/BaseLib/SafeString.h>
#include <Library/BaseLib/StringRoutines.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Rng.h>
#include <openssl/md5.h>

#include "IScsiLibRoutines.h"

// Runs the initiator's side of CHAP as a state machine on ChapStep. After IScsiChapInit, the
// caller alternates IScsiChapBuildRequest, which adds keys to a text segment, with
// IScsiChapProcessResponse, which checks the target's keys. The step becomes 1 when the method is
// agreed, 2 once the algorithm is proposed, 3 when the target's challenge has been digested and 4
// when a mutual request carries our own challenge. AuthData carries identifiers, challenges and
// the digest from one call to the next, so the order matters. The assertion matters because
// MD5_Final writes MD5_DIGEST_LENGTH bytes into buffers sized by kIScsiChapResponseSize.
static_assert(MD5_DIGEST_LENGTH == kIScsiChapResponseSize);

namespace {

// Room for the hexadecimal text of the largest challenge.
constexpr UINTN kHexTextMax = 2 + 2 * kIScsiChapChallengeMax + 1;
// How often a challenge equal to the target's is drawn again before giving up.
constexpr UINTN kChallengeDraws = 4;

// Gives 17, the field size, when the secret has no NUL; callers reject that with their upper
// bound, so usable secrets have 12 to 16 characters.
UINTN SecretLength(CONST CHAR8 *Secret) {
  return AsciiStrnLenS(Secret, kIScsiChapSecretSize);
}

// The fixed-size fields of the settings end within their field (a damaged record may not).
bool Terminated(CONST CHAR8 *Field, UINTN Size) {
  return AsciiStrnLenS(Field, Size) < Size;
}

bool SameSecrets(CONST IScsiChapSettings *Config) {
  // Lengths are compared first, so a secret that is merely the beginning of the other does not
  // count as the same. Two unterminated secrets both give 17, and the comparison still stays
  // inside the fields.
  UINTN Length = SecretLength(Config->CHAPSecret);
  return Length == SecretLength(Config->ReverseCHAPSecret) &&
         MemCompare(Config->CHAPSecret, Config->ReverseCHAPSecret, Length) == 0;
}

// The buffer takes the largest challenge: 2 + 2 * 1024 + 1 = 2051 bytes. A 16-byte digest uses 35
// of them.
EFI_STATUS AddHex(IScsiTextSegment *Pdu, CONST CHAR8 *Key, CONST UINT8 *Bytes, UINTN Length) {
  zorn::PoolPtr<CHAR8[]> Text(PoolAlloc(kHexTextMax));
  if (Text.get() == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Size = kHexTextMax;
  EFI_STATUS Status = IScsiBytesToHexText(Bytes, Length, Text.get(), &Size);
  if (EFI_ERROR(Status)) return Status;
  return IScsiAddKeyValuePair(Pdu, Key, Text.get());
}

// Our identifier and challenge for mutual CHAP, from the random number generator. RFC 3720
// 8.2.1: the challenge must differ from the one the target sent.
EFI_STATUS DrawOwnChallenge(IScsiChapAuthData *Auth) {
  UINT8 Identifier = 0;
  EFI_STATUS Status = IScsiGenerateRandom(&Identifier, 1);
  if (EFI_ERROR(Status)) return Status;
  Auth->OwnIdentifier = Identifier;
  // The challenge array has room for 1024 bytes, but 16 are used; ProcessMutual hashes the same
  // 16, so both places must keep one size.
  Auth->OwnChallengeLength = kIScsiChapOwnChallengeSize;
  for (UINTN Draw = 0; Draw < kChallengeDraws; Draw++) {
    Status = IScsiGenerateRandom(Auth->OwnChallenge, kIScsiChapOwnChallengeSize);
    if (EFI_ERROR(Status)) return Status;
    // Challenges of different lengths differ already, so the bytes are compared only when the
    // target also sent 16. A match leads to another draw.
    if (Auth->TargetChallengeLength != kIScsiChapOwnChallengeSize ||
        MemCompare(Auth->OwnChallenge, Auth->TargetChallenge, kIScsiChapOwnChallengeSize) != 0) {
      return EFI_SUCCESS;
    }
  }
  // Reached when all four draws equalled the target's challenge, which points to a generator that
  // does not give random bytes.
  return EFI_SECURITY_VIOLATION;
}

// Uses the digest that ProcessChallenge left in AuthData. The own challenge is drawn before the
// first key is added, so a failed draw leaves the segment as it was.
EFI_STATUS BuildResponse(IScsiChapState *State, IScsiTextSegment *Pdu) {
  IScsiChapAuthData &Auth = State->AuthData;
  IScsiChapSettings *Config = Auth.AuthConfig;
  if (!Terminated(Config->CHAPName, sizeof(Config->CHAPName))) return EFI_PROTOCOL_ERROR;
  bool Mutual = Config->CHAPType == IScsiChapMutual;
  if (Mutual) {
    EFI_STATUS Status = DrawOwnChallenge(&Auth);
    if (Status == EFI_UNSUPPORTED) {
      DEBUG((DEBUG_ERROR, "IScsiChapBuildRequest: no random number generator: mutual CHAP refused\n"));
    }
    if (EFI_ERROR(Status)) return Status;
  }
  EFI_STATUS Status = IScsiAddKeyValuePair(Pdu, "CHAP_N", Config->CHAPName);
  if (!EFI_ERROR(Status)) Status = AddHex(Pdu, "CHAP_R", Auth.ResponseDigest, kIScsiChapResponseSize);
  if (!EFI_ERROR(Status) && Mutual) {
    // ProcessMutual needs the identifier sent here to recompute the digest. It was drawn as one
    // byte, so its text is at most "255" and fits with its NUL.
    CHAR8 Number[8];
    AsciiFormatInto(Number, sizeof(Number), "%d", (UINTN)Auth.OwnIdentifier);
    Status = IScsiAddKeyValuePair(Pdu, "CHAP_I", Number);
    if (!EFI_ERROR(Status)) Status = AddHex(Pdu, "CHAP_C", Auth.OwnChallenge, Auth.OwnChallengeLength);
  }
  if (EFI_ERROR(Status)) return Status;
  Pdu->Transit = TRUE;
  // One-way CHAP stays in the response step, where the target's next answer needs no CHAP check.
  // Mutual CHAP moves on so that the answer goes to ProcessMutual.
  if (Mutual) State->ChapStep = IScsiChapStepMutual;
  return EFI_SUCCESS;
}

EFI_STATUS ProcessInitial(IScsiChapState *State, CONST IScsiKeyList *KeyList) {
  CONST CHAR8 *Tag = IScsiFindKeyValue(KeyList, "TargetPortalGroupTag");
  UINT64 TagValue = 0;
  // The tag must be present and fit 16 bits: 65535 is accepted and 65536 refused, so the cast
  // below loses nothing.
  if (Tag == nullptr || !IScsiTextToNumber(Tag, &TagValue) || TagValue >= 65536) return EFI_PROTOCOL_ERROR;
  State->TargetPortalGroupTag = (UINT16)TagValue;
  CONST CHAR8 *Method = IScsiFindKeyValue(KeyList, "AuthMethod");
  if (Method == nullptr) return EFI_PROTOCOL_ERROR;
  CONST CHAR8 *Wanted = State->AuthenticationType == IScsiAuthChap ? "CHAP" : "None";
  // The whole value must match, so an answer such as "CHAP,None" is refused: the target has to
  // pick one method.
  if (AsciiCompare(Method, Wanted) != 0) return EFI_PROTOCOL_ERROR;
  State->ChapStep = IScsiChapStepAuthAgreed;
  return EFI_SUCCESS;
}

EFI_STATUS ProcessChallenge(IScsiChapState *State, CONST IScsiKeyList *KeyList) {
  IScsiChapAuthData &Auth = State->AuthData;
  IScsiChapSettings *Config = Auth.AuthConfig;
  CONST CHAR8 *Algorithm = IScsiFindKeyValue(KeyList, "CHAP_A");
  UINT64 Value = 0;
  if (Algorithm == nullptr || !IScsiTextToNumber(Algorithm, &Value) || Value != kIScsiChapAlgorithmMd5) {
    return EFI_PROTOCOL_ERROR;
  }
  CONST CHAR8 *Identifier = IScsiFindKeyValue(KeyList, "CHAP_I");
  CONST CHAR8 *Challenge = IScsiFindKeyValue(KeyList, "CHAP_C");
  if (Identifier == nullptr || Challenge == nullptr) return EFI_PROTOCOL_ERROR;
  if (!IScsiTextToNumber(Identifier, &Value) || Value > 255) return EFI_PROTOCOL_ERROR;
  Auth.TargetIdentifier = (UINT32)Value;
  // Length goes in as the room for the challenge, 1024 bytes, and comes out as the bytes decoded.
  // A text such as "0x" decodes to nothing without an error, hence the separate test for 0.
  UINTN Length = sizeof(Auth.TargetChallenge);
  if (EFI_ERROR(IScsiHexTextToBytes(Challenge, Auth.TargetChallenge, &Length)) || Length == 0) {
    return EFI_PROTOCOL_ERROR;
  }
  // The length is checked before any digest is made, so a short or unterminated secret never
  // yields a response that could be sent.
  UINTN Secret = SecretLength(Config->CHAPSecret);
  if (Secret < kIScsiChapSecretMinLength || Secret >= kIScsiChapSecretSize) return EFI_PROTOCOL_ERROR;
  Auth.TargetChallengeLength = Length;
  // With mutual CHAP one secret for both directions would let a target answer our
  // challenge by reflecting it back to us.
  if (Config->CHAPType == IScsiChapMutual && SameSecrets(Config)) {
    DEBUG(
        (DEBUG_ERROR, "IScsiChapProcessResponse: mutual CHAP with one secret for both directions refused\n"));
    return EFI_SECURITY_VIOLATION;
  }
  // The digest is computed now and kept in AuthData for the next request. The step advances only
  // on success, so BuildResponse cannot send a digest that was not computed.
  EFI_STATUS Status =
      IScsiChapComputeResponse(Auth.TargetIdentifier, Config->CHAPSecret, Secret, Auth.TargetChallenge,
                               Auth.TargetChallengeLength, Auth.ResponseDigest);
  if (EFI_ERROR(Status)) return Status;
  State->ChapStep = IScsiChapStepResponse;
  return EFI_SUCCESS;
}

// Checks the target's answer to the challenge in AuthData: first the name, then the digest
// recomputed with the reverse secret. Success leaves the step at 4, where IScsiChapBuildRequest
// refuses to add more.
EFI_STATUS ProcessMutual(IScsiChapState *State, CONST IScsiKeyList *KeyList) {
  IScsiChapAuthData &Auth = State->AuthData;
  IScsiChapSettings *Config = Auth.AuthConfig;
  CONST CHAR8 *Name = IScsiFindKeyValue(KeyList, "CHAP_N");
  CONST CHAR8 *Response = IScsiFindKeyValue(KeyList, "CHAP_R");
  if (Name == nullptr || Response == nullptr) return EFI_PROTOCOL_ERROR;
  // The stored name must end within its field before it is compared, or the comparison could read
  // on into the reverse secret behind it.
  if (!Terminated(Config->ReverseCHAPName, sizeof(Config->ReverseCHAPName)) ||
      AsciiCompare(Name, Config->ReverseCHAPName) != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  UINT8 Received[kIScsiChapResponseSize];
  UINTN Length = sizeof(Received);
  // Exactly 16 bytes are required. A shorter answer would leave the rest of Received unset, and a
  // longer one does not fit and fails in the conversion.
  if (EFI_ERROR(IScsiHexTextToBytes(Response, Received, &Length)) || Length != kIScsiChapResponseSize) {
    return EFI_SECURITY_VIOLATION;
  }
  UINTN Secret = SecretLength(Config->ReverseCHAPSecret);
  if (Secret < kIScsiChapSecretMinLength || Secret >= kIScsiChapSecretSize) return EFI_PROTOCOL_ERROR;
  UINT8 Expected[kIScsiChapResponseSize];
  EFI_STATUS Status = IScsiChapComputeResponse(Auth.OwnIdentifier, Config->ReverseCHAPSecret, Secret,
                                               Auth.OwnChallenge, kIScsiChapOwnChallengeSize, Expected);
  if (EFI_ERROR(Status)) return Status;
  if (MemCompare(Received, Expected, sizeof(Expected)) != 0) return EFI_SECURITY_VIOLATION;
  // A response our own secret gives proves nothing about the target's.
  UINT8 Ours[kIScsiChapResponseSize];
  // CHAPSecret needs no length check here, since step 4 is reached only after ProcessChallenge has
  // accepted it.
  Status = IScsiChapComputeResponse(Auth.OwnIdentifier, Config->CHAPSecret, SecretLength(Config->CHAPSecret),
                                    Auth.OwnChallenge, kIScsiChapOwnChallengeSize, Ours);
  if (EFI_ERROR(Status)) return Status;
  if (MemCompare(Received, Ours, sizeof(Ours)) == 0) return EFI_SECURITY_VIOLATION;
  return EFI_SUCCESS;
}

}  // namespace

VOID IScsiChapInit(IScsiChapState *State, IScsiAttemptRecord *Attempt, CONST CHAR8 *InitiatorName) {
  // Clearing also sets the stage to security negotiation and the step to IScsiChapStepInitial,
  // both 0. Attempt and InitiatorName must outlive State, because it keeps pointers into them.
  MemClear(State, sizeof(*State));
  State->AuthenticationType = Attempt->AuthenticationType;
  State->InitiatorName = InitiatorName;
  State->TargetName = Attempt->SessionConfigData.TargetName;
  State->AuthData.AuthConfig = &Attempt->AuthConfigData;
}

EFI_STATUS IScsiChapComputeResponse(UINT32 Identifier, CONST CHAR8 *Secret, UINTN SecretLength,
                                    CONST UINT8 *Challenge, UINTN ChallengeLength, UINT8 *Response) {
  // A null pointer is accepted with a length of 0; Response must always be given.
  if ((Secret == nullptr && SecretLength != 0) || (Challenge == nullptr && ChallengeLength != 0) ||
      Response == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  zorn::PoolPtr<MD5_CTX> Context(PoolAllocZeroed(sizeof(MD5_CTX)));
  if (Context.get() == nullptr) return EFI_OUT_OF_RESOURCES;
  // CHAP hashes a one-byte identifier, so an identifier of 0x105 would count as 0x05. The order of
  // identifier, secret and challenge is fixed: both ends must hash the same bytes. With a 12-byte
  // secret and a 16-byte challenge that is 29 bytes.
  UINT8 Id = (UINT8)Identifier;
  if (!MD5_Init(Context.get()) || !MD5_Update(Context.get(), &Id, 1) ||
      !MD5_Update(Context.get(), Secret, SecretLength) ||
      !MD5_Update(Context.get(), Challenge, ChallengeLength) || !MD5_Final(Response, Context.get())) {
    return EFI_PROTOCOL_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS IScsiBytesToHexText(CONST UINT8 *Bin, UINTN BinLength, CHAR8 *Hex, UINTN *HexLength) {
  if (Bin == nullptr || Hex == nullptr || HexLength == nullptr) return EFI_INVALID_PARAMETER;
  static CONST CHAR8 kDigits[] = "0123456789ABCDEF";
  // Prefix, two digits a byte and the NUL: the bytes 0x0A 0xF3 need 7 and become "0x0AF3". An
  // empty input gives "0x".
  UINTN Needed = 2 + 2 * BinLength + 1;
  if (*HexLength < Needed) {
    *HexLength = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  Hex[0] = '0';
  Hex[1] = 'x';
  for (UINTN Index = 0; Index < BinLength; Index++) {
    Hex[2 + 2 * Index] = kDigits[Bin[Index] >> 4];
    Hex[3 + 2 * Index] = kDigits[Bin[Index] & 0xF];
  }
  Hex[Needed - 1] = 0;
  *HexLength = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS IScsiHexTextToBytes(CONST CHAR8 *Hex, UINT8 *Bin, UINTN *BinLength) {
  if (Hex == nullptr || Bin == nullptr || BinLength == nullptr) return EFI_INVALID_PARAMETER;
  if (Hex[0] == '0' && (Hex[1] == 'x' || Hex[1] == 'X')) Hex += 2;
  // Counting stops just past the capacity, so a long text is not scanned to its end. With room for
  // 16 bytes it stops at 34 digits and reports 17, which means "too long" and not the size really
  // needed.
  UINTN Digits = 0;
  while (Digits <= 2 * *BinLength + 1 && AsciiIsHexDigit(Hex[Digits])) Digits++;
  UINTN Needed = (Digits + 1) / 2;
  if (Needed > *BinLength) {
    *BinLength = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  for (UINTN Index = 0; Index < Digits; Index++) {
    UINT8 Nibble = (UINT8)AsciiHexCharValue(Hex[Index]);
    // An even digit assigns the byte and so clears its old content; an odd one fills the low
    // nibble. An odd count leaves the last low nibble 0: "0xABC" gives 0xAB 0xC0.
    if (Index % 2 == 0) {
      Bin[Index / 2] = (UINT8)(Nibble << 4);
    } else {
      Bin[Index / 2] |= Nibble;
    }
  }
  *BinLength = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS IScsiGenerateRandom(UINT8 *Buffer, UINTN Length) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  EFI_RNG_PROTOCOL *Rng = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiRngProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Rng))) ||
      Rng == nullptr) {
    // Kept apart from the EFI_DEVICE_ERROR of a failing generator, so that BuildResponse can
    // report a missing one.
    return EFI_UNSUPPORTED;
  }
  // The null algorithm asks for the generator's default one.
  EFI_STATUS Status = Rng->GetRNG(Rng, nullptr, Length, Buffer);
  return EFI_ERROR(Status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS IScsiChapBuildRequest(IScsiChapState *State, IScsiTextSegment *Pdu) {
  if (State == nullptr || Pdu == nullptr || State->AuthData.AuthConfig == nullptr)
    return EFI_INVALID_PARAMETER;
  ASSERT(State->CurrentStage == 0);
  // Repeats the assertion as a real check, since ASSERT may do nothing in a release build.
  if (State->CurrentStage != 0) return EFI_PROTOCOL_ERROR;
  EFI_STATUS Status = EFI_SUCCESS;
  switch (State->ChapStep) {
    case IScsiChapStepInitial:
      // The step stays at 0 here; ProcessInitial moves it on once the target has agreed to the
      // method.
      Status = IScsiAddKeyValuePair(Pdu, "InitiatorName", State->InitiatorName);
      if (!EFI_ERROR(Status)) Status = IScsiAddKeyValuePair(Pdu, "SessionType", "Normal");
      if (!EFI_ERROR(Status)) Status = IScsiAddKeyValuePair(Pdu, "TargetName", State->TargetName);
      if (EFI_ERROR(Status)) return Status;
      if (State->AuthenticationType == IScsiAuthNone) {
        Status = IScsiAddKeyValuePair(Pdu, "AuthMethod", "None");
        Pdu->Transit = TRUE;
      } else {
        Status = IScsiAddKeyValuePair(Pdu, "AuthMethod", "CHAP");
      }
      return Status;
    case IScsiChapStepAuthAgreed:
      Status = IScsiAddKeyValuePair(Pdu, "CHAP_A", "5");
      // Advances only when the key was added, so a failed call can be repeated. The target's
      // answer to the proposal then goes to ProcessChallenge.
      if (!EFI_ERROR(Status)) State->ChapStep = IScsiChapStepAlgorithm;
      return Status;
    case IScsiChapStepResponse:
      return BuildResponse(State, Pdu);
    default:
      return EFI_PROTOCOL_ERROR;
  }
}

EFI_STATUS IScsiChapProcessResponse(IScsiChapState *State, CONST IScsiKeyList *KeyList) {
  if (State == nullptr || KeyList == nullptr || State->AuthData.AuthConfig == nullptr)
    return EFI_INVALID_PARAMETER;
  switch (State->ChapStep) {
    case IScsiChapStepInitial:
      return ProcessInitial(State, KeyList);
    case IScsiChapStepAlgorithm:
      return ProcessChallenge(State, KeyList);
    case IScsiChapStepResponse:
      // One-way CHAP asks no proof of the target, so there are no keys to check.
      return EFI_SUCCESS;
    case IScsiChapStepMutual:
      return ProcessMutual(State, KeyList);
    // Step 1 ends here: the method is agreed but no algorithm has been proposed, so no answer is
    // due yet.
    default:
      return EFI_PROTOCOL_ERROR;
  }
}
