// One SCSI command in the full-feature phase: the command PDU (with its additional headers
// and immediate data), Data-Out sequences, and the PDUs the target answers with. Data moves
// between the socket and the caller's buffers without copies.
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "IScsiPdu.h"

namespace {

// Runs one SCSI command over a logged-in iSCSI connection and blocks until the target's status
// arrives or an error ends it. IScsiRunCommand claims a task tag and a CmdSN, sends the command
// with its immediate data and permitted unsolicited Data-Out, then reads PDUs in a loop and
// dispatches on the opcode. The handlers share the stack-held IScsiTask: they check sequence
// numbers, write lengths and status back into the caller's packet, and end the loop through
// StatusReceived. An R2T is answered inside its handler, so its data goes out before the next PDU
// is read.
constexpr UINT32 kMaxAhsLength = 8 + 4 + 244;  // bidirectional + the longest CDB (255 bytes)
constexpr UINT8 kZeroPad[4] = {0, 0, 0, 0};

// The PDU header (BHS and AHS), then an optional data piece and its padding.
EFI_STATUS SendWithData(IScsiConnection *Conn, UINT8 *Header, UINT32 HeaderLength, UINT8 *Data,
                        UINT32 DataLength) {
  // The third entry's length is set once the data length is known: 5 bytes of data are followed by
  // 3 zero bytes, while 8 bytes need none and the entry is then left out of the count.
  NetFragment Pieces[3] = {{HeaderLength, Header}, {DataLength, Data}, {0, (UINT8 *)kZeroPad}};
  UINT32 Count = 1;
  if (DataLength != 0) {
    Count = 2;
    Pieces[2].Len = IScsiPadding(DataLength);
    if (Pieces[2].Len != 0) Count = 3;
  }
  return Conn->Transport.Send(Conn->Transport.Context, Pieces, Count);
}

// The answer to a target's ping (a NOP-In with a Target Transfer Tag of its own): an
// immediate NOP-Out carrying back the tag and the LUN; RFC 3720 asks for it, and targets
// that ping end the session when it does not come.
EFI_STATUS AnswerPing(IScsiSessionState *Session, IScsiConnection *Conn, const UINT8 *NopIn) {
  UINT8 Bhs[kIScsiBhsLength] = {};
  Bhs[0] = kIScsiOpNopOut | kIScsiOpImmediate;
  Bhs[1] = kIScsiFlagFinal;
  // Bytes 8 to 15 are the LUN and bytes 20 to 23 the target's tag. The reserved initiator tag
  // between them marks a NOP-Out that wants no reply, and an immediate PDU carries CmdSN without
  // advancing it.
  MemCopy(Bhs + 8, NopIn + 8, 8);
  IScsiPut32(Bhs + 16, kIScsiReservedTag);
  MemCopy(Bhs + 20, NopIn + 20, 4);
  IScsiPut32(Bhs + 24, Session->CmdSN);
  IScsiPut32(Bhs + 28, Conn->ExpStatSN);
  return SendWithData(Conn, Bhs, kIScsiBhsLength, nullptr, 0);
}

// Fills the header for Session->Task, which must already hold its tag and CmdSN, and returns the
// length in use. The final flag and the immediate data length are left to IScsiRunCommand, because
// they depend on the login settings.
UINT32 BuildCommandHeader(IScsiSessionState *Session, IScsiConnection *Conn, const UINT8 *Lun,
                          const EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet, UINT8 *Header) {
  MemFill(Header, kIScsiBhsLength + kMaxAhsLength, 0);
  const UINT8 *Cdb = static_cast<const UINT8 *>(Packet->Cdb);
  UINT32 AhsLength = 0;
  UINT8 *Ahs = Header + kIScsiBhsLength;
  Header[0] = kIScsiOpScsiCmd;
  switch (Packet->DataDirection) {
    case EFI_EXT_SCSI_DATA_DIRECTION_READ:
      Header[1] = kIScsiCmdRead | kIScsiTaskSimple;
      IScsiPut32(Header + 20, Packet->InTransferLength);
      break;
    case EFI_EXT_SCSI_DATA_DIRECTION_WRITE:
      Header[1] = kIScsiCmdWrite | kIScsiTaskSimple;
      IScsiPut32(Header + 20, Packet->OutTransferLength);
      break;
    default:
      // A bidirectional command puts its write length in the fixed header and its read length in
      // an 8-byte additional header, whose length field of 5 counts a reserved byte and the 4-byte
      // value.
      Header[1] = kIScsiCmdRead | kIScsiCmdWrite | kIScsiTaskSimple;
      IScsiPut32(Header + 20, Packet->OutTransferLength);
      IScsiPut16(Ahs, 5);
      Ahs[2] = 2;
      IScsiPut32(Ahs + 4, Packet->InTransferLength);
      AhsLength = 8;
      break;
  }
  MemCopy(Header + 8, Lun, 8);
  IScsiPut32(Header + 16, Session->Task->Itt);
  IScsiPut32(Header + 24, Session->Task->CmdSN);
  IScsiPut32(Header + 28, Conn->ExpStatSN);
  UINT32 CdbLength = Packet->CdbLength;
  MemCopy(Header + 32, Cdb, CdbLength < 16 ? CdbLength : 16);
  if (CdbLength > 16) {
    UINT8 *Extended = Ahs + AhsLength;
    // Holds the CDB bytes past the first 16. The length field also counts one reserved byte, and
    // the space is rounded up to 4: a 32-byte CDB gives 17 here and 4 + 16 = 20 bytes of header, a
    // 17-byte CDB gives 2 and 4 + 4 = 8.
    IScsiPut16(Extended, (UINT16)(CdbLength - 15));
    Extended[2] = 1;
    MemCopy(Extended + 4, Cdb + 16, CdbLength - 16);
    AhsLength += 4 + ((CdbLength - 13) & ~3u);
  }
  // The field counts 4-byte words. The largest case, 8 + 244 = 252 bytes, gives 63 and fits the
  // byte.
  Header[4] = (UINT8)(AhsLength / 4);
  return kIScsiBhsLength + AhsLength;
}

// Compares serial numbers that wrap at 32 bits: 0 is greater than 0xFFFFFFFF, because their
// difference is 1 and so below half the range.
BOOLEAN SerialGreater(UINT32 A, UINT32 B) {
  return A != B && (UINT32)(A - B) < 0x80000000u;
}

// A residual the target reports, applied to a transfer length: overflow raises it (the
// caller's buffer was short), underflow lowers it and may not go below zero.
EFI_STATUS ApplyResidual(UINT32 *Length, UINT32 Residual, BOOLEAN Overflow, EFI_STATUS *Result) {
  // Overflow is reported through Result and not as a failure, so the handler goes on and the
  // caller still gets the raised length, capped at MAX_UINT32.
  if (Overflow) {
    *Length = (UINT64)*Length + Residual > MAX_UINT32 ? MAX_UINT32 : *Length + Residual;
    *Result = EFI_BAD_BUFFER_SIZE;
    return EFI_SUCCESS;
  }
  // An underflow of 1024 turns a 4096-byte length into 3072; one above 4096 would wrap the
  // unsigned length and is refused.
  if (Residual > *Length) return EFI_PROTOCOL_ERROR;
  *Length -= Residual;
  return EFI_SUCCESS;
}

// Works on the header only; the payload is left to IScsiReadPdu, which was given the caller's
// buffer. ExpDataSN is also used by OnR2T, so both kinds of PDU are checked as one sequence.
EFI_STATUS OnDataIn(IScsiSessionState *Session, IScsiTask *Task, const IScsiPdu &Pdu,
                    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet, EFI_STATUS *Result) {
  const UINT8 *H = Pdu.Bhs;
  if (IScsiCheckSequence(&Task->ExpDataSN, IScsiGet32(H + 36)) != EFI_SUCCESS) return EFI_PROTOCOL_ERROR;
  if (IScsiGet32(H + 16) != Task->Itt) return EFI_PROTOCOL_ERROR;
  IScsiUpdateWindow(Session, IScsiGet32(H + 32), IScsiGet32(H + 28));
  // StatSN, status and residual have meaning only with the status flag, so they are not looked at
  // before this point. With the flag set, this PDU stands in for a separate SCSI response and must
  // also be final.
  if ((H[1] & kIScsiDataInStatus) == 0) return EFI_SUCCESS;
  if ((H[1] & kIScsiFlagFinal) == 0) return EFI_PROTOCOL_ERROR;
  BOOLEAN Over = (H[1] & kIScsiRspOverflow) != 0, Under = (H[1] & kIScsiRspUnderflow) != 0;
  if (Over && Under) return EFI_PROTOCOL_ERROR;
  if (IScsiCheckSequence(&Task->Conn->ExpStatSN, IScsiGet32(H + 24)) != EFI_SUCCESS)
    return EFI_PROTOCOL_ERROR;
  Task->StatusReceived = TRUE;
  Packet->HostAdapterStatus = 0;
  Packet->TargetStatus = H[3];
  if (Over || Under) return ApplyResidual(&Packet->InTransferLength, IScsiGet32(H + 44), Over, Result);
  return EFI_SUCCESS;
}

EFI_STATUS OnResponse(IScsiSessionState *Session, IScsiTask *Task, const IScsiPdu &Pdu,
                      EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet, EFI_STATUS *Result) {
  const UINT8 *H = Pdu.Bhs;
  if (IScsiGet32(H + 16) != Task->Itt) return EFI_PROTOCOL_ERROR;
  if (IScsiCheckSequence(&Task->Conn->ExpStatSN, IScsiGet32(H + 24)) != EFI_SUCCESS)
    return EFI_PROTOCOL_ERROR;
  IScsiUpdateWindow(Session, IScsiGet32(H + 32), IScsiGet32(H + 28));
  Task->StatusReceived = TRUE;
  Packet->HostAdapterStatus = H[2];
  // A non-zero response code means the target did not complete the command, so SCSI status,
  // residuals and sense are not read. The call itself can still return success; the code is in
  // HostAdapterStatus.
  if (H[2] != 0) return EFI_SUCCESS;
  Packet->TargetStatus = H[3];
  UINT8 F = H[1];
  BOOLEAN BidiOver = (F & kIScsiRspBidiOverflow) != 0, BidiUnder = (F & kIScsiRspBidiUnderflow) != 0;
  BOOLEAN Over = (F & kIScsiRspOverflow) != 0, Under = (F & kIScsiRspUnderflow) != 0;
  if ((BidiOver && BidiUnder) || (Over && Under)) return EFI_PROTOCOL_ERROR;
  EFI_STATUS Status = EFI_SUCCESS;
  // The residual at byte 40 concerns the read half of a bidirectional command. The one at byte 44
  // then concerns the write half, or the only direction of a one-way command.
  if (BidiOver || BidiUnder)
    Status = ApplyResidual(&Packet->InTransferLength, IScsiGet32(H + 40), BidiOver, Result);
  if (!EFI_ERROR(Status) && (Over || Under)) {
    UINT32 *Length = Packet->DataDirection == EFI_EXT_SCSI_DATA_DIRECTION_READ ? &Packet->InTransferLength
                                                                               : &Packet->OutTransferLength;
    Status = ApplyResidual(Length, IScsiGet32(H + 44), Over, Result);
  }
  if (EFI_ERROR(Status)) return Status;
  if (Pdu.DataLength == 0) {
    Packet->SenseDataLength = 0;
    return EFI_SUCCESS;
  }
  // The segment starts with the sense length; a segment shorter than what it announces is
  // refused rather than read past.
  if (Pdu.DataLength < 2) return EFI_PROTOCOL_ERROR;
  UINT32 SenseLength = IScsiGet16(Pdu.Data);
  if (SenseLength > Pdu.DataLength - 2) return EFI_PROTOCOL_ERROR;
  // SenseDataLength comes in as the room in the caller's buffer. With 18 sense bytes and room for
  // 14, 14 are copied and reported; the minimum also keeps the cast to UINT8 below exact.
  UINT32 Copy = SenseLength < Packet->SenseDataLength ? SenseLength : Packet->SenseDataLength;
  if (Copy != 0 && Packet->SenseData != nullptr) MemCopy(Packet->SenseData, Pdu.Data + 2, Copy);
  Packet->SenseDataLength = Packet->SenseData != nullptr ? (UINT8)Copy : 0;
  return EFI_SUCCESS;
}

EFI_STATUS OnR2T(IScsiSessionState *Session, IScsiTask *Task, const IScsiPdu &Pdu, const UINT8 *Lun,
                 EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet) {
  const UINT8 *H = Pdu.Bhs;
  // An R2T shows the next StatSN without using it up, so the number is compared here and ExpStatSN
  // is not advanced.
  if (IScsiGet32(H + 16) != Task->Itt || IScsiGet32(H + 24) != Task->Conn->ExpStatSN)
    return EFI_PROTOCOL_ERROR;
  if (IScsiCheckSequence(&Task->ExpDataSN, IScsiGet32(H + 36)) != EFI_SUCCESS) return EFI_PROTOCOL_ERROR;
  IScsiUpdateWindow(Session, IScsiGet32(H + 32), IScsiGet32(H + 28));
  UINT32 Offset = IScsiGet32(H + 40), Length = IScsiGet32(H + 44);
  // Counted in 64 bits so an offset near 4 GiB cannot wrap back into the buffer; a
  // transfer of no bytes is not allowed by RFC 3720.
  if (Length == 0 || (UINT64)Offset + Length > Packet->OutTransferLength ||
      Length > Session->MaxBurstLength || Packet->DataDirection == EFI_EXT_SCSI_DATA_DIRECTION_READ)
    return EFI_PROTOCOL_ERROR;
  // The task has room for one transfer. That is enough because IScsiSendDataOut finishes this one
  // before the loop can read another R2T.
  Task->TransferTag = IScsiGet32(H + 20);
  Task->TransferOffset = Offset;
  Task->TransferLength = Length;
  return IScsiSendDataOut(static_cast<UINT8 *>(Packet->OutDataBuffer), Lun, Task);
}

EFI_STATUS OnNopIn(IScsiSessionState *Session, IScsiTask *Task, const IScsiPdu &Pdu) {
  const UINT8 *H = Pdu.Bhs;
  IScsiConnection *Conn = Task->Conn;
  // With the reserved initiator tag the NOP-In was started by the target and does not use up a
  // StatSN; otherwise it answers a NOP-Out and its number must be counted.
  if (IScsiGet32(H + 16) == kIScsiReservedTag) {
    if (IScsiGet32(H + 24) != Conn->ExpStatSN) return EFI_PROTOCOL_ERROR;
  } else if (IScsiCheckSequence(&Conn->ExpStatSN, IScsiGet32(H + 24)) != EFI_SUCCESS) {
    return EFI_PROTOCOL_ERROR;
  }
  IScsiUpdateWindow(Session, IScsiGet32(H + 32), IScsiGet32(H + 28));
  if (IScsiGet32(H + 20) != kIScsiReservedTag) return AnswerPing(Session, Conn, H);
  return EFI_SUCCESS;
}

}  // namespace

// Sends one Data-Out sequence as described by the task's tag, offset and length, and uses up that
// length as it goes. The offset counts from the start of Data, and DataSN starts at 0 in each
// call.
EFI_STATUS IScsiSendDataOut(UINT8 *Data, const UINT8 *Lun, IScsiTask *Task) {
  IScsiConnection *Conn = Task->Conn;
  // A zero limit would cut pieces of no bytes for ever; the login refuses it, and this
  // guard keeps the loop finite whatever the caller set.
  if (Conn->MaxSendSegmentLength == 0) return EFI_PROTOCOL_ERROR;
  UINT32 DataSN = 0;
  while (Task->TransferLength != 0) {
    UINT32 Piece =
        Task->TransferLength < Conn->MaxSendSegmentLength ? Task->TransferLength : Conn->MaxSendSegmentLength;
    UINT8 Bhs[kIScsiBhsLength] = {};
    Bhs[0] = kIScsiOpDataOut;
    // Only the piece that empties the transfer is final. With 10000 bytes and a limit of 4096 the
    // pieces are 4096, 4096 and 1808, and the third carries the flag.
    if (Piece == Task->TransferLength) Bhs[1] = kIScsiFlagFinal;
    IScsiPut24(Bhs + 5, Piece);
    // The reserved tag means unsolicited data, for which the LUN field stays zero.
    if (Task->TransferTag != kIScsiReservedTag) MemCopy(Bhs + 8, Lun, 8);
    IScsiPut32(Bhs + 16, Task->Itt);
    IScsiPut32(Bhs + 20, Task->TransferTag);
    IScsiPut32(Bhs + 28, Conn->ExpStatSN);
    IScsiPut32(Bhs + 36, DataSN);
    IScsiPut32(Bhs + 40, Task->TransferOffset);
    EFI_STATUS Status = SendWithData(Conn, Bhs, kIScsiBhsLength, Data + Task->TransferOffset, Piece);
    if (EFI_ERROR(Status)) return Status;
    DataSN++;
    Task->TransferOffset += Piece;
    Task->TransferLength -= Piece;
  }
  return EFI_SUCCESS;
}

EFI_STATUS IScsiRunCommand(IScsiSessionState *Session, const UINT8 *Lun,
                           EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet) {
  if (Session->State != kIScsiSessionLoggedIn || Session->Conn == nullptr) return EFI_DEVICE_ERROR;
  IScsiConnection *Conn = Session->Conn;
  // The command window is tested before a tag or number is taken, so a refused command leaves the
  // session unchanged. With CmdSN 8 and MaxCmdSN 7 the window is closed.
  if (SerialGreater(Session->CmdSN, Session->MaxCmdSN)) return EFI_NOT_READY;
  UINT32 OutLength =
      Packet->DataDirection == EFI_EXT_SCSI_DATA_DIRECTION_READ ? 0 : Packet->OutTransferLength;
  UINT32 InLength = Packet->DataDirection == EFI_EXT_SCSI_DATA_DIRECTION_WRITE ? 0 : Packet->InTransferLength;
  if ((OutLength != 0 && Packet->OutDataBuffer == nullptr) ||
      (InLength != 0 && Packet->InDataBuffer == nullptr))
    return EFI_INVALID_PARAMETER;

  IScsiTask Task = {};
  Task.Itt = Session->InitiatorTaskTag++;
  // The number is used up even if the send below fails; it is not given back.
  Task.CmdSN = Session->CmdSN++;
  Task.Conn = Conn;
  // BuildCommandHeader reads the tag and CmdSN through this pointer, so it is set first. It points
  // at a local object and must be cleared before the function returns.
  Session->Task = &Task;

  UINT8 Header[kIScsiBhsLength + kMaxAhsLength];
  UINT32 HeaderLength = BuildCommandHeader(Session, Conn, Lun, Packet, Header);
  UINT8 *Out = static_cast<UINT8 *>(Packet->OutDataBuffer);
  UINT32 Immediate = 0;
  if (Session->ImmediateData && OutLength != 0) {
    // Immediate data is the smallest of the write length, the segment limit and the first burst.
    // For 100000, 8192 and 65536 it is 8192; without InitialR2T another 57344 bytes follow
    // unsolicited, and the last 34464 wait for R2Ts.
    Immediate = OutLength;
    if (Immediate > Conn->MaxSendSegmentLength) Immediate = Conn->MaxSendSegmentLength;
    if (Immediate > Session->FirstBurstLength) Immediate = Session->FirstBurstLength;
    IScsiPut24(Header + 5, Immediate);
  }
  // The final flag says that no unsolicited Data-Out follows. A read has both Immediate and
  // OutLength at 0 and so gets it too.
  if (Session->InitialR2T || Immediate == Session->FirstBurstLength || Immediate == OutLength)
    Header[1] |= kIScsiFlagFinal;
  EFI_STATUS Status = SendWithData(Conn, Header, HeaderLength, Out, Immediate);
  if (!EFI_ERROR(Status) && !Session->InitialR2T && Immediate < Session->FirstBurstLength &&
      Immediate < OutLength) {
    Task.TransferTag = kIScsiReservedTag;
    Task.TransferOffset = Immediate;
    UINT32 Rest = OutLength - Immediate, Burst = Session->FirstBurstLength - Immediate;
    Task.TransferLength = Rest < Burst ? Rest : Burst;
    Status = IScsiSendDataOut(Out, Lun, &Task);
  }

  // One timer bounds the whole command: PDUs that carry nothing for it (pings, vendor
  // PDUs) do not restart it, so a target cannot hold the command for ever.
  BOOLEAN Armed = FALSE;
  if (!EFI_ERROR(Status) && Packet->Timeout != 0 && Conn->TimeoutEvent != nullptr) {
    // Both values are in 100 ns units, so a packet timeout of 1 second arms a 4-second timer. The
    // test before the multiplication prevents a wrap to a short wait.
    UINT64 Wait = Packet->Timeout > MAX_UINT64 / 4 ? MAX_UINT64 : Packet->Timeout * 4;
    Status = gBS->SetTimer(Conn->TimeoutEvent, TimerRelative, Wait);
    Armed = !EFI_ERROR(Status);
  }
  // For a write InLength is 0, so the context offers no room for incoming data.
  IScsiDataInContext DataIn = {static_cast<UINT8 *>(Packet->InDataBuffer), InLength};
  EFI_STATUS Result = EFI_SUCCESS;
  while (!EFI_ERROR(Status) && !Task.StatusReceived) {
    IScsiPdu Pdu;
    Status = IScsiReadPdu(Conn, &Pdu, Armed ? Conn->TimeoutEvent : nullptr, &DataIn);
    if (EFI_ERROR(Status)) break;
    // The mask drops the two top bits, including the immediate flag, and leaves the 6-bit opcode.
    UINT8 Opcode = Pdu.Bhs[0] & 0x3F;
    if (Opcode == kIScsiOpDataIn) {
      Status = OnDataIn(Session, &Task, Pdu, Packet, &Result);
    } else if (Opcode == kIScsiOpScsiRsp) {
      Status = OnResponse(Session, &Task, Pdu, Packet, &Result);
    } else if (Opcode == kIScsiOpR2T) {
      Status = OnR2T(Session, &Task, Pdu, Lun, Packet);
    } else if (Opcode == kIScsiOpNopIn) {
      Status = OnNopIn(Session, &Task, Pdu);
    } else if (Opcode < 0x3C || Opcode > 0x3E) {
      // Opcodes 0x3C to 0x3E pass without action; another opcode with no branch above ends the
      // command.
      Status = EFI_PROTOCOL_ERROR;
    }
    IScsiFreePdu(&Pdu);
  }
  if (Armed) gBS->SetTimer(Conn->TimeoutEvent, TimerCancel, 0);
  Session->Task = nullptr;
  // A transport or protocol error outranks Result, which can only hold the overflow outcome of a
  // command that did complete.
  return EFI_ERROR(Status) ? Status : Result;
}
