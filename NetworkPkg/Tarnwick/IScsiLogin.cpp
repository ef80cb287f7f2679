// The login phase of one connection: requests by stage, each response checked, continued
// responses gathered (within bounds), the operational negotiation and redirection.
#include "IScsiLogin.h"

#include <Library/BaseLib/StringRoutines.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>

#include "IScsiLibRoutines.h"

namespace {

// Bits 7 and 6 of header byte 1. CheckResponseHeader refuses a response that has both set.
constexpr UINT8 kLoginTransit = 0x80;
constexpr UINT8 kLoginContinue = 0x40;
constexpr UINT8 kStatusClassSuccess = 0;
constexpr UINT8 kStatusClassRedirect = 1;
// Used for a redirection address that carries no port of its own.
constexpr UINT16 kDefaultPort = 3260;

// Digits come out lowest first, so they are collected in Reverse and then turned round: 3600 is
// gathered as "0063" and stored as "3600". The do loop runs once even for zero, which gives "0".
// The largest UINT64 has 20 digits, so 24 characters also hold the terminator.
VOID Decimal(UINT64 Value, CHAR8 (&Text)[24]) {
  CHAR8 Reverse[24];
  UINTN Count = 0;
  do {
    Reverse[Count++] = (CHAR8)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  for (UINTN I = 0; I < Count; I++) Text[I] = Reverse[Count - 1 - I];
  Text[Count] = '\0';
}

EFI_STATUS AddNumber(IScsiTextSegment *Segment, CONST CHAR8 *Key, UINT64 Value) {
  CHAR8 Text[24];
  Decimal(Value, Text);
  return IScsiAddKeyValuePair(Segment, Key, Text);
}

// Puts the session's present values into the request as offers. Once one addition fails the later
// ones are skipped, so the first error is the one returned. Transit is set either way, but
// SendRequest drops the segment on an error.
EFI_STATUS AddOperationalKeys(IScsiSessionState *S, IScsiTextSegment *Segment) {
  struct Number {
    CONST CHAR8 *Key;
    UINT64 Value;
  };
  auto YesNo = [](BOOLEAN V) { return V ? "Yes" : "No"; };
  EFI_STATUS Status = IScsiAddKeyValuePair(Segment, "HeaderDigest", "None");
  if (!EFI_ERROR(Status)) Status = IScsiAddKeyValuePair(Segment, "DataDigest", "None");
  if (!EFI_ERROR(Status)) Status = AddNumber(Segment, "ErrorRecoveryLevel", S->ErrorRecoveryLevel);
  if (!EFI_ERROR(Status)) Status = IScsiAddKeyValuePair(Segment, "InitialR2T", YesNo(S->InitialR2T));
  if (!EFI_ERROR(Status)) Status = IScsiAddKeyValuePair(Segment, "ImmediateData", YesNo(S->ImmediateData));
  // MaxRecvDataSegmentLength is a fixed declaration of what this side accepts, not an offer to be
  // bargained down. The other three come from the session and are narrowed by IScsiNegotiate.
  const Number Numbers[] = {{"MaxRecvDataSegmentLength", kIScsiMaxRecvDataSegment},
                            {"MaxBurstLength", S->MaxBurstLength},
                            {"FirstBurstLength", S->FirstBurstLength},
                            {"MaxConnections", S->MaxConnections}};
  for (const Number &N : Numbers)
    if (!EFI_ERROR(Status)) Status = AddNumber(Segment, N.Key, N.Value);
  if (!EFI_ERROR(Status)) Status = IScsiAddKeyValuePair(Segment, "DataPDUInOrder", YesNo(S->DataPDUInOrder));
  if (!EFI_ERROR(Status))
    Status = IScsiAddKeyValuePair(Segment, "DataSequenceInOrder", YesNo(S->DataSequenceInOrder));
  const Number Tail[] = {{"DefaultTime2Wait", S->DefaultTime2Wait},
                         {"DefaultTime2Retain", S->DefaultTime2Retain},
                         {"MaxOutstandingR2T", S->MaxOutstandingR2T}};
  for (const Number &N : Tail)
    if (!EFI_ERROR(Status)) Status = AddNumber(Segment, N.Key, N.Value);
  Segment->Transit = TRUE;
  return Status;
}

// A required numeric key within [Low, High].
EFI_STATUS TakeNumber(IScsiKeyList *Keys, CONST CHAR8 *Key, UINT64 Low, UINT64 High, UINT64 *Value) {
  // The key counts as taken even when its value is then refused. Value may hold an out-of-range
  // number after a failure, so callers use it only on success.
  CONST CHAR8 *Text = IScsiTakeValue(Keys, Key);
  if (Text == nullptr || !IScsiTextToNumber(Text, Value) || *Value < Low || *Value > High)
    return EFI_PROTOCOL_ERROR;
  return EFI_SUCCESS;
}

// Yes is written only for "Yes" or "No"; a missing key or other text is a protocol error and
// leaves it as it was.
EFI_STATUS TakeYesNo(IScsiKeyList *Keys, CONST CHAR8 *Key, BOOLEAN *Yes) {
  CONST CHAR8 *Text = IScsiTakeValue(Keys, Key);
  if (Text == nullptr) return EFI_PROTOCOL_ERROR;
  if (AsciiCompare(Text, "Yes") == 0) {
    *Yes = TRUE;
  } else if (AsciiCompare(Text, "No") == 0) {
    *Yes = FALSE;
  } else {
    return EFI_PROTOCOL_ERROR;
  }
  return EFI_SUCCESS;
}

template <typename T>
T Min(T A, T B) {
  // Callers name T explicitly, so both operands are converted to that width before they are
  // compared.
  return A < B ? A : B;
}

// Sends the request of the current stage (empty after a continued response).
EFI_STATUS SendRequest(IScsiSessionState *Session, IScsiConnection *Conn, IScsiLoginState *Login) {
  IScsiTextSegment Segment;
  IScsiTextSegmentInit(&Segment);
  // Frees the segment on every return path, including the early error returns below.
  zorn::ScopeExit FreeSegment([&] { IScsiTextSegmentFree(&Segment); });
  EFI_STATUS Status = EFI_SUCCESS;
  UINT8 Stage = Login->Chap.CurrentStage;
  // The target still has text to send, so this request carries no keys. It repeats the transit bit
  // of the request being answered, which CheckResponseHeader goes on comparing with the responses.
  if (Login->ContinueReceived) {
    Segment.Transit = Login->TransitRequested;
  } else if (Stage == kIScsiStageSecurity) {
    // With Kerberos nothing is added here, and the request keeps the segment's initial Transit
    // value.
    if (Login->Chap.AuthenticationType != IScsiAuthKerberos)
      Status = IScsiChapBuildRequest(&Login->Chap, &Segment);
  } else if (Stage == kIScsiStageOperational) {
    // If the options were agreed but the target did not move on, the next request has no keys and
    // only asks for the transition again.
    Segment.Transit = TRUE;
    if (!Login->OptionsAgreed) Status = AddOperationalKeys(Session, &Segment);
  } else {
    return EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(Status)) return EFI_DEVICE_ERROR;
  if (Segment.Length > kIScsiLoginMaxRecvDataSegment) return EFI_DEVICE_ERROR;
  UINT8 Bhs[kIScsiBhsLength] = {};
  Bhs[0] = kIScsiOpLoginReq | kIScsiOpImmediate;
  // Current stage goes in bits 2-3, next stage in bits 0-1. With transit asked, current stage 1
  // and next stage 3, the byte is 0x80 | 0x04 | 0x03 = 0x87.
  Bhs[1] = (UINT8)((Segment.Transit ? kLoginTransit : 0) | (Stage << 2) | Login->NextStage);
  // The length field counts the text alone; the padding sent after it is not included.
  IScsiPut24(Bhs + 5, (UINT32)Segment.Length);
  MemCopy(Bhs + 8, Session->Isid, 6);
  IScsiPut16(Bhs + 14, Session->Tsih);
  IScsiPut32(Bhs + 16, Session->InitiatorTaskTag);
  IScsiPut16(Bhs + 20, Login->Cid);
  // CmdSN is sent but not advanced, because login requests are marked immediate and use up no
  // command number.
  IScsiPut32(Bhs + 24, Session->CmdSN);
  IScsiPut32(Bhs + 28, Conn->ExpStatSN);
  // Kept for CheckResponseHeader, which accepts a transition only if it was asked for, and for the
  // empty request after a continued response.
  Login->TransitRequested = Segment.Transit;
  static const UINT8 Zero[4] = {};
  // The pieces point at stack memory and at the segment, which is freed on return, so Send must be
  // finished with them when it returns.
  NetFragment Pieces[3] = {{kIScsiBhsLength, Bhs},
                           {(UINT32)Segment.Length, (UINT8 *)Segment.Data},
                           {IScsiPadding((UINT32)Segment.Length), (UINT8 *)Zero}};
  // Empty pieces are left out: no text sends the header alone, 12 bytes of text need no padding
  // and give two pieces, 10 bytes need two zero bytes and give three.
  UINT32 Count = Segment.Length == 0 ? 1 : (Pieces[2].Len == 0 ? 2 : 3);
  return Conn->Transport.Send(Conn->Transport.Context, Pieces, Count);
}

// Receives one login response, bounded by the login's response timeout.
EFI_STATUS ReceiveResponse(IScsiConnection *Conn, IScsiLoginState *Login, IScsiPdu *Pdu) {
  // Armed records whether the timer really runs. Without a timeout value or an event, the read
  // gets no timeout event at all.
  BOOLEAN Armed = FALSE;
  if (Login->ResponseTimeout != 0 && Conn->TimeoutEvent != nullptr) {
    EFI_STATUS Status = gBS->SetTimer(Conn->TimeoutEvent, TimerRelative, Login->ResponseTimeout);
    if (EFI_ERROR(Status)) return Status;
    Armed = TRUE;
  }
  EFI_STATUS Status = IScsiReadPdu(Conn, Pdu, Armed ? Conn->TimeoutEvent : nullptr, nullptr);
  // Cancelled after a failed read too, so that a leftover timer cannot signal the event during a
  // later wait.
  if (Armed) gBS->SetTimer(Conn->TimeoutEvent, TimerCancel, 0);
  return Status;
}

// The header checks of a status-class-0 response, and its sequence numbers.
EFI_STATUS CheckResponseHeader(IScsiSessionState *Session, IScsiConnection *Conn, IScsiLoginState *Login,
                               const UINT8 *H, BOOLEAN FirstOfConnection) {
  UINT8 Flags = H[1];
  BOOLEAN Transit = (Flags & kLoginTransit) != 0, Continue = (Flags & kLoginContinue) != 0;
  if (Transit && Continue) return EFI_PROTOCOL_ERROR;
  // The target must answer in the stage the request named; the stage advances only after its
  // response has been processed.
  if (((Flags >> 2) & 3) != Login->Chap.CurrentStage) return EFI_PROTOCOL_ERROR;
  // A target may decline a requested transition by leaving the bit clear, but may not start one
  // itself. The next-stage bits are compared only when the transit bit is set.
  if (!Login->TransitRequested && Transit) return EFI_PROTOCOL_ERROR;
  if (Login->TransitRequested && Transit && (Flags & 3) != Login->NextStage) return EFI_PROTOCOL_ERROR;
  if (MemCompare(H + 8, Session->Isid, 6) != 0 || IScsiGet32(H + 16) != Session->InitiatorTaskTag)
    return EFI_PROTOCOL_ERROR;
  UINT32 StatSN = IScsiGet32(H + 24), ExpCmdSN = IScsiGet32(H + 28), MaxCmdSN = IScsiGet32(H + 32);
  // The first response sets the starting point for status numbers: a StatSN of 100 makes 101 the
  // next expected. Later responses must pass IScsiCheckSequence against that.
  if (FirstOfConnection) {
    // Before the session is logged in, no command number has been used, so the target must still
    // expect the CmdSN that was sent. A session already logged in may have moved on.
    if (Session->State != kIScsiSessionLoggedIn && ExpCmdSN != Session->CmdSN) return EFI_PROTOCOL_ERROR;
    Conn->ExpStatSN = StatSN + 1;
    Session->ExpCmdSN = ExpCmdSN;
    Session->MaxCmdSN = MaxCmdSN;
    return EFI_SUCCESS;
  }
  if (IScsiCheckSequence(&Conn->ExpStatSN, StatSN) != EFI_SUCCESS) return EFI_PROTOCOL_ERROR;
  IScsiUpdateWindow(Session, MaxCmdSN, ExpCmdSN);
  return EFI_SUCCESS;
}

}  // namespace

// Clearing Key marks the pair as used. Repeated calls therefore return duplicates of a key one by
// one, as IScsiTakeRedirect needs, and IScsiNegotiate can recognise leftover keys by their
// non-null Key.
CONST CHAR8 *IScsiTakeValue(IScsiKeyList *List, CONST CHAR8 *Key) {
  for (UINTN I = 0; I < List->Count; I++) {
    if (List->Pairs[I].Key != nullptr && AsciiCompare(List->Pairs[I].Key, Key) == 0) {
      List->Pairs[I].Key = nullptr;
      return List->Pairs[I].Value;
    }
  }
  return nullptr;
}

// These values are the opening offers of AddOperationalKeys, and IScsiNegotiate overwrites them
// with the results. They must be set again before a fresh negotiation, or it would start from the
// earlier outcome.
VOID IScsiSessionDefaults(IScsiSessionState *S) {
  S->ErrorRecoveryLevel = 0;
  S->Tsih = 0;
  S->FirstBurstLength = 65536;
  S->DefaultTime2Wait = 2;
  S->CmdSN = 1;
  S->InitiatorTaskTag = 1;
  S->TargetPortalGroupTag = 0;
  S->MaxConnections = 1;
  S->InitialR2T = FALSE;
  S->ImmediateData = TRUE;
  S->MaxBurstLength = 262144;
  S->DefaultTime2Retain = 20;
  S->MaxOutstandingR2T = 1;
  S->DataPDUInOrder = TRUE;
  S->DataSequenceInOrder = TRUE;
}

VOID IScsiLoginInit(IScsiLoginState *Login, IScsiAttemptRecord *Attempt, CONST CHAR8 *InitiatorName,
                    UINT16 Cid, UINT64 ResponseTimeout) {
  // Must come before IScsiChapInit, whose results live inside Login and would otherwise be wiped.
  MemFill(Login, sizeof(*Login), 0);
  IScsiChapInit(&Login->Chap, Attempt, InitiatorName);
  // The current stage is kept in the CHAP state and the next one in Login; IScsiLoginConnection
  // advances the two together.
  Login->Chap.CurrentStage = kIScsiStageSecurity;
  Login->NextStage = kIScsiStageOperational;
  Login->Cid = Cid;
  Login->ResponseTimeout = ResponseTimeout;
}

// Combines the target's answers with the offers held in S and stores each result at once, so a
// failure can leave S partly updated. Answers are consumed from Keys as they are read, which lets
// the last loop detect keys nobody expected.
EFI_STATUS IScsiNegotiate(IScsiSessionState *S, IScsiConnection *Conn, IScsiKeyList *Keys) {
  static CONST CHAR8 *CONST Digests[] = {"HeaderDigest", "DataDigest"};
  // Both digests must be answered, and with "None", the only value offered.
  for (CONST CHAR8 *Digest : Digests) {
    CONST CHAR8 *Value = IScsiTakeValue(Keys, Digest);
    if (Value == nullptr || AsciiCompare(Value, "None") != 0) return EFI_PROTOCOL_ERROR;
  }
  UINT64 V = 0;
  if (EFI_ERROR(TakeNumber(Keys, "ErrorRecoveryLevel", 0, 2, &V))) return EFI_PROTOCOL_ERROR;
  S->ErrorRecoveryLevel = Min<UINT8>(S->ErrorRecoveryLevel, (UINT8)V);
  BOOLEAN Yes = FALSE;
  // The result is Yes if either side says Yes, so the answer matters only while our own value is
  // No. Otherwise a reply is discarded further down.
  if (!S->InitialR2T) {
    if (EFI_ERROR(TakeYesNo(Keys, "InitialR2T", &Yes))) return EFI_PROTOCOL_ERROR;
    S->InitialR2T = Yes;
  }
  if (EFI_ERROR(TakeYesNo(Keys, "ImmediateData", &Yes))) return EFI_PROTOCOL_ERROR;
  // Immediate data needs the consent of both sides.
  S->ImmediateData = S->ImmediateData && Yes;
  // A limit outside what RFC 3720 allows (0 in particular) would leave Data-Out no usable
  // segment length.
  if (CONST CHAR8 *Text = IScsiTakeValue(Keys, "MaxRecvDataSegmentLength"); Text != nullptr) {
    // This is the target's declaration of what it can receive, so it is stored as our send limit
    // without taking a minimum. If the key is absent the connection keeps its present limit.
    if (!IScsiTextToNumber(Text, &V) || !IScsiDataSegmentLimitValid(V)) return EFI_PROTOCOL_ERROR;
    Conn->MaxSendSegmentLength = (UINT32)V;
  }
  if (EFI_ERROR(TakeNumber(Keys, "MaxBurstLength", kIScsiMinDataSegmentLimit, kIScsiMaxDataSegmentLimit, &V)))
    return EFI_PROTOCOL_ERROR;
  // The smaller side wins: an offer of 262144 answered with 65536 gives 65536.
  S->MaxBurstLength = Min<UINT32>(S->MaxBurstLength, (UINT32)V);
  // The first burst matters only if data may be sent unasked. The test uses the InitialR2T and
  // ImmediateData results settled above, so those keys must be handled first.
  if (!S->InitialR2T || S->ImmediateData) {
    if (EFI_ERROR(
            TakeNumber(Keys, "FirstBurstLength", kIScsiMinDataSegmentLimit, kIScsiMaxDataSegmentLimit, &V)))
      return EFI_PROTOCOL_ERROR;
    S->FirstBurstLength = Min<UINT32>(S->FirstBurstLength, (UINT32)V);
  }
  if (EFI_ERROR(TakeNumber(Keys, "MaxConnections", 1, 65535, &V))) return EFI_PROTOCOL_ERROR;
  S->MaxConnections = Min<UINT32>(S->MaxConnections, (UINT32)V);
  // As with InitialR2T, a Yes from either side decides, so the answer is required only if our
  // value is No.
  if (!S->DataPDUInOrder) {
    if (EFI_ERROR(TakeYesNo(Keys, "DataPDUInOrder", &Yes))) return EFI_PROTOCOL_ERROR;
    S->DataPDUInOrder = Yes;
  }
  if (!S->DataSequenceInOrder) {
    if (EFI_ERROR(TakeYesNo(Keys, "DataSequenceInOrder", &Yes))) return EFI_PROTOCOL_ERROR;
    S->DataSequenceInOrder = Yes;
  }
  if (EFI_ERROR(TakeNumber(Keys, "DefaultTime2Wait", 0, 3600, &V))) return EFI_PROTOCOL_ERROR;
  S->DefaultTime2Wait = V == 0 ? 0 : (V > S->DefaultTime2Wait ? (UINT32)V : S->DefaultTime2Wait);
  if (EFI_ERROR(TakeNumber(Keys, "DefaultTime2Retain", 0, 3600, &V))) return EFI_PROTOCOL_ERROR;
  S->DefaultTime2Retain = V == 0 ? 0 : Min<UINT32>(S->DefaultTime2Retain, (UINT32)V);
  if (EFI_ERROR(TakeNumber(Keys, "MaxOutstandingR2T", 1, 65535, &V))) return EFI_PROTOCOL_ERROR;
  // The accepted range ends at 65535, so the cast to UINT16 loses nothing.
  S->MaxOutstandingR2T = Min<UINT16>(S->MaxOutstandingR2T, (UINT16)V);
  static CONST CHAR8 *CONST Known[] = {"SessionType", "TargetAlias",    "TargetPortalGroupTag",
                                       "InitialR2T",  "DataPDUInOrder", "DataSequenceInOrder"};
  // Drops one occurrence of each key that may arrive without needing an answer, so that the final
  // check does not take it for an unknown one.
  for (CONST CHAR8 *Key : Known) IScsiTakeValue(Keys, Key);
  // With neither form of unasked data in use the value was not read above, but a target may still
  // send it.
  if (S->InitialR2T && !S->ImmediateData) IScsiTakeValue(Keys, "FirstBurstLength");
  // Any key still unconsumed is unknown or repeated, and fails the negotiation.
  for (UINTN I = 0; I < Keys->Count; I++)
    if (Keys->Pairs[I].Key != nullptr) return EFI_PROTOCOL_ERROR;
  return EFI_SUCCESS;
}

// Tries the TargetAddress values in order. The first numeric address that converts ends the search
// with EFI_MEDIA_CHANGED; a host name is stored and the search goes on. EFI_NOT_FOUND means that
// no value was usable.
EFI_STATUS IScsiTakeRedirect(IScsiKeyList *Keys, IScsiSessionConfigData *Config, UINT8 AutoconfigMode) {
  // A host name is resolved by the next login; a redirection naming only a host is taken
  // too, or a target redirecting by name could never be followed.
  BOOLEAN NameTaken = FALSE;
  for (CONST CHAR8 *Value = IScsiTakeValue(Keys, "TargetAddress"); Value != nullptr;
       Value = IScsiTakeValue(Keys, "TargetAddress")) {
    CHAR8 Address[kIScsiTargetUrlSize];
    UINTN Length = 0;
    CONST CHAR8 *P = Value;
    BOOLEAN Name = FALSE;
    // An address in brackets may itself contain colons, so only the closing bracket ends it.
    // "[fe80::1]:3261" gives the address "fe80::1" and leaves P at ":3261".
    if (*P == '[') {
      P++;
      while (P[Length] != '\0' && P[Length] != ']') Length++;
      if (P[Length] != ']') continue;
      CONST CHAR8 *After = P + Length + 1;
      if (Length >= sizeof(Address)) continue;
      MemCopy(Address, P, Length);
      P = After;
    } else {
      // The first character decides: a digit means a numeric address, anything else a host name.
      // An overlong name ends the whole search, while an overlong numeric address is merely passed
      // over.
      Name = !(*P >= '0' && *P <= '9');
      while (P[Length] != '\0' && P[Length] != ':' && P[Length] != ',') Length++;
      if (Name && Length > 254) return EFI_INVALID_PARAMETER;
      if (Length >= sizeof(Address)) continue;
      MemCopy(Address, P, Length);
      P += Length;
    }
    Address[Length] = '\0';
    if (*P == ',') continue;  // a portal group tag follows the address: not taken
    UINT64 Port = kDefaultPort;
    if (*P == ':' && (!IScsiTextToNumber(P + 1, &Port) || Port > 65535)) continue;
    // Catches other text directly after a closing bracket.
    if (*P != '\0' && *P != ':') continue;
    // Keeps the port and address being replaced before the new ones are written.
    Config->PreRedirectPort = Config->TargetTcpPort;
    UINT16 OldPort = Config->TargetTcpPort;
    Config->TargetTcpPort = (UINT16)Port;
    Config->PreRedirectIp = Config->TargetIpAddress;
    if (Name) {
      Config->UseTargetUrl = TRUE;
      MemCopy(Config->TargetUrl, Address, Length + 1);
      NameTaken = TRUE;
      continue;
    }
    // The configured IP mode picks the converter, not the form of the text, so an address of the
    // other family fails to convert and is skipped.
    BOOLEAN Six =
        Config->IpMode == IScsiIpMode6 || (Config->IpMode == IScsiIpModeAutoconfig && AutoconfigMode == 4);
    // Converting into a local leaves the configured address untouched on failure; only the port
    // has to be put back.
    EFI_IP_ADDRESS Ip{};
    RETURN_STATUS Converted =
        Six ? AsciiTextToIpv6Address(Address, &Ip.v6) : AsciiTextToIpv4Address(Address, &Ip.v4);
    if (EFI_ERROR(Converted)) {
      Config->TargetTcpPort = OldPort;
      continue;
    }
    Config->TargetIpAddress = Ip;
    Config->Redirected = TRUE;
    return EFI_MEDIA_CHANGED;
  }
  // Reached only when no numeric address was accepted.
  if (NameTaken) {
    Config->Redirected = TRUE;
    return EFI_MEDIA_CHANGED;
  }
  return EFI_NOT_FOUND;
}

// Repeats request and response until the full-feature stage is reached. Errors end the login at
// once; a redirection also ends it, returning the result of IScsiTakeRedirect. The session is
// marked logged in and tied to Conn only on full success.
EFI_STATUS IScsiLoginConnection(IScsiSessionState *Session, IScsiConnection *Conn, IScsiLoginState *Login,
                                IScsiAttemptRecord *Attempt) {
  // While logging in we take what we declare for it; after, what the keys declared.
  Conn->MaxRecvSegmentLength = kIScsiLoginMaxRecvDataSegment;
  // Holds the text of a response spread over several PDUs; each PDU is freed at the end of its
  // pass, so its data must be copied.
  zorn::PoolPtr<UINT8[]> Gathered(PoolAlloc(kIScsiLoginTextMax));
  if (Gathered.get() == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 GatheredLength = 0, Exchanges = 0;
  BOOLEAN First = TRUE;
  while (Login->Chap.CurrentStage != kIScsiStageFullFeature) {
    // Limits the exchanges within one stage, continued responses included, so a target that never
    // moves on cannot hold the loop forever. The count restarts at each transition.
    if (++Exchanges > kIScsiLoginExchangesMax) return EFI_PROTOCOL_ERROR;
    EFI_STATUS Status = SendRequest(Session, Conn, Login);
    if (EFI_ERROR(Status)) return Status;
    IScsiPdu Pdu;
    Status = ReceiveResponse(Conn, Login, &Pdu);
    if (EFI_ERROR(Status)) return Status;
    // Set up only after a successful read. H points into Pdu and is valid only within this pass.
    zorn::ScopeExit FreePdu([&] { IScsiFreePdu(&Pdu); });
    const UINT8 *H = Pdu.Bhs;
    if ((H[0] & 0x3F) != kIScsiOpLoginRsp) return EFI_PROTOCOL_ERROR;
    if (H[36] == kStatusClassRedirect) {
      if (Pdu.DataLength == 0) return EFI_PROTOCOL_ERROR;
      IScsiKeyList Keys;
      if (EFI_ERROR(IScsiParseKeyList(Pdu.Data, Pdu.DataLength, &Keys))) return EFI_PROTOCOL_ERROR;
      Status = IScsiTakeRedirect(&Keys, &Attempt->SessionConfigData, Attempt->AutoconfigMode);
      IScsiFreeKeyList(&Keys);
      return Status;
    }
    if (H[36] != kStatusClassSuccess) return EFI_PROTOCOL_ERROR;
    Status = CheckResponseHeader(Session, Conn, Login, H, First);
    if (EFI_ERROR(Status)) return Status;
    First = FALSE;
    // The sum is formed in 64 bits so that it cannot wrap before the comparison.
    if ((UINT64)GatheredLength + Pdu.DataLength > kIScsiLoginTextMax) return EFI_PROTOCOL_ERROR;
    if (Pdu.DataLength != 0) MemCopy(Gathered.get() + GatheredLength, Pdu.Data, Pdu.DataLength);
    GatheredLength += Pdu.DataLength;
    Login->ContinueReceived = (H[1] & kLoginContinue) != 0;
    // A key may be split between two responses, so nothing is parsed until the last part is in.
    // The next pass sends an empty request to fetch more.
    if (Login->ContinueReceived) continue;

    UINT8 Stage = Login->Chap.CurrentStage;
    IScsiKeyList Keys;
    Status = IScsiParseKeyList(Gathered.get(), GatheredLength, &Keys);
    if (EFI_ERROR(Status)) return Stage == kIScsiStageSecurity ? EFI_OUT_OF_RESOURCES : EFI_PROTOCOL_ERROR;
    if (Stage == kIScsiStageSecurity) {
      if (Login->Chap.AuthenticationType != IScsiAuthKerberos)
        Status = IScsiChapProcessResponse(&Login->Chap, &Keys);
      Session->TargetPortalGroupTag = Login->Chap.TargetPortalGroupTag;
    } else {
      Status = IScsiNegotiate(Session, Conn, &Keys);
      // Stops SendRequest from offering the keys again if the target stays in this stage.
      if (!EFI_ERROR(Status)) Login->OptionsAgreed = TRUE;
    }
    IScsiFreeKeyList(&Keys);
    if (EFI_ERROR(Status)) return Status;
    // The text has been consumed, so the next response is gathered from the start of the buffer.
    GatheredLength = 0;
    // Without the transit bit the loop stays in the same stage. With it, security leads to
    // operational with full feature as the next target, and operational leads to full feature,
    // which ends the loop.
    if ((H[1] & kLoginTransit) != 0) {
      Login->Chap.CurrentStage = Login->NextStage;
      Exchanges = 0;
      if (Login->Chap.CurrentStage == kIScsiStageOperational) {
        Login->NextStage = kIScsiStageFullFeature;
      } else if (Login->Chap.CurrentStage == kIScsiStageFullFeature) {
        // The handle the target assigned is taken from the response that completes the login.
        Session->Tsih = IScsiGet16(H + 14);
      }
    }
  }
  // The smaller login limit no longer applies; from here on the connection accepts the size
  // declared in AddOperationalKeys.
  Conn->MaxRecvSegmentLength = kIScsiMaxRecvDataSegment;
  Session->State = kIScsiSessionLoggedIn;
  Session->Conn = Conn;
  return EFI_SUCCESS;
}
