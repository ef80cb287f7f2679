// Framing of received PDUs, sequence numbers and the command window.
#include "IScsiPdu.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

// Reads one PDU at a time from a connection's transport: the fixed header first, then, once its
// fields pass the checks, the data segment into a pool buffer or the caller's Data-In memory.
// Freeing a PDU clears its pointer, so a second free does nothing. The sequence and window helpers
// compare 32-bit counters by wrapped distance, so they keep working past 0xFFFFFFFF; reading a PDU
// does not touch those counters.
VOID IScsiFreePdu(IScsiPdu *Pdu) {
  if (Pdu->Data != nullptr) PoolFree(Pdu->Data);
  Pdu->Data = nullptr;
  Pdu->DataLength = 0;
}

EFI_STATUS IScsiCheckSequence(UINT32 *Expected, UINT32 Received) {
  // Unsigned wrap sorts old from future: with 5 expected, 3 gives distance 2 (old), while 6 gives
  // 0xFFFFFFFF (future). Neither moves Expected.
  UINT32 Distance = *Expected - Received;
  if (Distance == 0) {
    (*Expected)++;
    return EFI_SUCCESS;
  }
  return Distance < 0x80000000u ? EFI_NOT_READY : EFI_PROTOCOL_ERROR;
}

// A serially after B (RFC 1982 over 32 bits).
static BOOLEAN SerialGreater(UINT32 A, UINT32 B) {
  return A != B && (UINT32)(A - B) < 0x80000000u;
}

VOID IScsiUpdateWindow(IScsiSessionState *Session, UINT32 MaxCmdSN, UINT32 ExpCmdSN) {
  // MaxCmdSN may equal ExpCmdSN - 1, a closed window: with ExpCmdSN 10, 9 is taken, but 8 drops
  // both values.
  if (SerialGreater(ExpCmdSN - 1, MaxCmdSN)) return;
  if (SerialGreater(MaxCmdSN, Session->MaxCmdSN)) Session->MaxCmdSN = MaxCmdSN;
  if (SerialGreater(ExpCmdSN, Session->ExpCmdSN)) Session->ExpCmdSN = ExpCmdSN;
}

BOOLEAN IScsiDataSegmentLimitValid(UINT64 Value) {
  return Value >= kIScsiMinDataSegmentLimit && Value <= kIScsiMaxDataSegmentLimit;
}

static BOOLEAN CarriesData(UINT8 Opcode) {
  switch (Opcode) {
    case kIScsiOpNopIn:
    case kIScsiOpScsiRsp:
    case kIScsiOpLoginRsp:
    case kIScsiOpTextRsp:
    case kIScsiOpAsync:
      return TRUE;
    default:
      return Opcode >= 0x3C && Opcode <= kIScsiOpReject;
  }
}

EFI_STATUS IScsiReadPdu(IScsiConnection *Conn, IScsiPdu *Pdu, EFI_EVENT Timeout,
                        const IScsiDataInContext *DataIn) {
  // Cleared before the first return, so IScsiFreePdu is harmless after any failure.
  Pdu->Data = nullptr;
  Pdu->DataLength = 0;
  NetFragment Header = {kIScsiBhsLength, Pdu->Bhs};
  EFI_STATUS Status = Conn->Transport.Receive(Conn->Transport.Context, &Header, 1, Timeout);
  if (EFI_ERROR(Status)) return Status;
  // This initiator negotiates no additional header segments for received PDUs; one
  // arriving anyway would shift every later PDU in the stream.
  if (Pdu->Bhs[4] != 0) return EFI_PROTOCOL_ERROR;
  UINT32 Length = IScsiGet24(Pdu->Bhs + 5);
  // An empty segment skips the opcode checks, so a Data-In without data succeeds even when DataIn
  // is null.
  if (Length == 0) return EFI_SUCCESS;
  // Never allocate or accept more than we declared we take.
  if (Length > Conn->MaxRecvSegmentLength) return EFI_PROTOCOL_ERROR;
  UINT32 Pad = IScsiPadding(Length);
  UINT8 Opcode = Pdu->Bhs[0] & 0x3F;
  if (Opcode == kIScsiOpDataIn) {
    UINT64 Offset = IScsiGet32(Pdu->Bhs + 40);
    // The 64-bit sum cannot wrap: 0xFFFFFFF0 + 0x20 would pass as 0x10 in 32 bits.
    if (DataIn == nullptr || Offset + Length > DataIn->Length) return EFI_PROTOCOL_ERROR;
    UINT8 Scratch[4];
    // Padding must leave the stream before the next header, but not land in the caller's buffer: 5
    // data bytes put 3 in Scratch.
    NetFragment Pieces[2] = {{Length, DataIn->Data + Offset}, {Pad, Scratch}};
    return Conn->Transport.Receive(Conn->Transport.Context, Pieces, Pad == 0 ? 1 : 2, Timeout);
  }
  if (!CarriesData(Opcode)) return EFI_PROTOCOL_ERROR;
  auto *Data = static_cast<UINT8 *>(PoolAlloc(Length + Pad));
  if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
  NetFragment Piece = {Length + Pad, Data};
  Status = Conn->Transport.Receive(Conn->Transport.Context, &Piece, 1, Timeout);
  if (EFI_ERROR(Status)) {
    PoolFree(Data);
    return Status;
  }
  Pdu->Data = Data;
  Pdu->DataLength = Length;
  return EFI_SUCCESS;
}
