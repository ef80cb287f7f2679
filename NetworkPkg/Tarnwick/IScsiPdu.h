// The iSCSI PDUs of the full-feature phase (big-endian fields of the 48-byte basic header),
// the framing of received PDUs, sequence numbers, the command window and the run of one
// SCSI command: command PDU with immediate data, unsolicited and solicited Data-Out,
// Data-In straight into the caller's buffer, R2T, NOP-In and the SCSI response.
#pragma once

#include <Library/NetBuffer.h>
#include <Protocol/ExtScsiPassThru.h>
#include <Uefi.h>

inline constexpr UINT32 kIScsiBhsLength = 48;
inline constexpr UINT32 kIScsiReservedTag = 0xFFFFFFFFu;

// Opcodes (bits 0-5 of byte 0).
inline constexpr UINT8 kIScsiOpNopOut = 0x00;
inline constexpr UINT8 kIScsiOpScsiCmd = 0x01;
inline constexpr UINT8 kIScsiOpLoginReq = 0x03;
inline constexpr UINT8 kIScsiOpDataOut = 0x05;
inline constexpr UINT8 kIScsiOpNopIn = 0x20;
inline constexpr UINT8 kIScsiOpScsiRsp = 0x21;
inline constexpr UINT8 kIScsiOpTextRsp = 0x24;
inline constexpr UINT8 kIScsiOpLoginRsp = 0x23;
inline constexpr UINT8 kIScsiOpDataIn = 0x25;
inline constexpr UINT8 kIScsiOpR2T = 0x31;
inline constexpr UINT8 kIScsiOpAsync = 0x32;
inline constexpr UINT8 kIScsiOpReject = 0x3F;
inline constexpr UINT8 kIScsiOpImmediate = 0x40;

// Flag bits of byte 1.
inline constexpr UINT8 kIScsiFlagFinal = 0x80;
inline constexpr UINT8 kIScsiCmdRead = 0x40;
inline constexpr UINT8 kIScsiCmdWrite = 0x20;
inline constexpr UINT8 kIScsiTaskSimple = 0x01;
inline constexpr UINT8 kIScsiRspBidiOverflow = 0x10;
inline constexpr UINT8 kIScsiRspBidiUnderflow = 0x08;
inline constexpr UINT8 kIScsiRspOverflow = 0x04;
inline constexpr UINT8 kIScsiRspUnderflow = 0x02;
inline constexpr UINT8 kIScsiDataInStatus = 0x01;

// Received data segments are refused above what this initiator declared as its
// MaxRecvDataSegmentLength: 8,192 bytes while logging in, 65,536 after.
inline constexpr UINT32 kIScsiLoginMaxRecvDataSegment = 8192;
inline constexpr UINT32 kIScsiMaxRecvDataSegment = 65536;
// The range RFC 3720 allows for a MaxRecvDataSegmentLength.
inline constexpr UINT32 kIScsiMinDataSegmentLimit = 512;
inline constexpr UINT32 kIScsiMaxDataSegmentLimit = 16777215;

inline UINT32 IScsiGet32(const UINT8 *P) {
  return ((UINT32)P[0] << 24) | ((UINT32)P[1] << 16) | ((UINT32)P[2] << 8) | P[3];
}
inline UINT32 IScsiGet24(const UINT8 *P) {
  return ((UINT32)P[0] << 16) | ((UINT32)P[1] << 8) | P[2];
}
inline UINT16 IScsiGet16(const UINT8 *P) {
  return (UINT16)(((UINT32)P[0] << 8) | P[1]);
}
inline void IScsiPut32(UINT8 *P, UINT32 V) {
  P[0] = (UINT8)(V >> 24);
  P[1] = (UINT8)(V >> 16);
  P[2] = (UINT8)(V >> 8);
  P[3] = (UINT8)V;
}
inline void IScsiPut24(UINT8 *P, UINT32 V) {
  P[0] = (UINT8)(V >> 16);
  P[1] = (UINT8)(V >> 8);
  P[2] = (UINT8)V;
}
inline void IScsiPut16(UINT8 *P, UINT16 V) {
  P[0] = (UINT8)(V >> 8);
  P[1] = (UINT8)V;
}
inline UINT32 IScsiPadding(UINT32 Length) {
  return (4 - (Length % 4)) % 4;
}

// The byte stream under a connection: the TCP child in the driver, a scripted peer in
// tests. Send transmits the fragments in order as one unit; Receive fills every byte of the
// fragments, or answers EFI_TIMEOUT once Timeout (optional) is signalled.
struct IScsiTransport {
  EFI_STATUS (*Send)(VOID *Context, NetFragment *Fragments, UINT32 Count);
  EFI_STATUS (*Receive)(VOID *Context, NetFragment *Fragments, UINT32 Count, EFI_EVENT Timeout);
  VOID *Context;
};

struct IScsiConnection {
  IScsiTransport Transport;
  UINT32 ExpStatSN;
  // The target's declared MaxRecvDataSegmentLength: the longest data segment we send.
  UINT32 MaxSendSegmentLength;
  // Ours: the longest data segment we accept.
  UINT32 MaxRecvSegmentLength;
  EFI_EVENT TimeoutEvent;  // the command timer
};

// The outstanding command (at most one a session).
struct IScsiTask {
  UINT32 ExpDataSN;
  BOOLEAN StatusReceived;
  UINT32 Itt;
  UINT32 CmdSN;
  UINT32 TransferTag;
  UINT32 TransferOffset;
  UINT32 TransferLength;
  IScsiConnection *Conn;
};

inline constexpr UINT8 kIScsiSessionFree = 0;
inline constexpr UINT8 kIScsiSessionLoggedIn = 1;
inline constexpr UINT8 kIScsiSessionFailed = 2;

// The values of a session the full-feature phase uses.
struct IScsiSessionState {
  UINT8 State;
  UINT32 CmdSN;
  UINT32 ExpCmdSN;
  UINT32 MaxCmdSN;
  UINT32 InitiatorTaskTag;
  BOOLEAN InitialR2T;
  BOOLEAN ImmediateData;
  UINT32 FirstBurstLength;
  UINT32 MaxBurstLength;
  IScsiConnection *Conn;
  IScsiTask *Task;  // the command in flight, null when idle
};

// Where Data-In payloads go: the caller's in-buffer.
struct IScsiDataInContext {
  UINT8 *Data;
  UINT32 Length;
};

// One received PDU: the header, and the data segment (padding trimmed) unless it went into
// the caller's buffer (Data-In, whose DataInBytes tells how much arrived).
struct IScsiPdu {
  UINT8 Bhs[kIScsiBhsLength];
  UINT8 *Data;  // pool, owned by the record (see IScsiFreePdu)
  UINT32 DataLength;
};

VOID IScsiFreePdu(IScsiPdu *Pdu);

// EFI_SUCCESS and Expected + 1 when Received is Expected; EFI_NOT_READY for an old
// number; EFI_PROTOCOL_ERROR for one from the future.
EFI_STATUS IScsiCheckSequence(UINT32 *Expected, UINT32 Received);
// Takes MaxCmdSN and ExpCmdSN when they move the window forward (serial arithmetic).
VOID IScsiUpdateWindow(IScsiSessionState *Session, UINT32 MaxCmdSN, UINT32 ExpCmdSN);
// TRUE when Value is a MaxRecvDataSegmentLength RFC 3720 allows (512 to 16,777,215).
BOOLEAN IScsiDataSegmentLimitValid(UINT64 Value);

// Receives one PDU. A PDU with an additional header, a data segment longer than the
// connection accepts, a Data-In without DataIn or reaching past it, and a data segment on
// an opcode that carries none are EFI_PROTOCOL_ERROR, found before any allocation or byte
// is written to the caller's buffer.
EFI_STATUS IScsiReadPdu(IScsiConnection *Conn, IScsiPdu *Pdu, EFI_EVENT Timeout,
                        const IScsiDataInContext *DataIn);

// Sends one Data-Out sequence of Task (TransferTag, TransferOffset, TransferLength) from
// Data, each PDU at most the connection's MaxSendSegmentLength.
EFI_STATUS IScsiSendDataOut(UINT8 *Data, const UINT8 *Lun, IScsiTask *Task);

// Runs Packet to completion on the session's connection.
EFI_STATUS IScsiRunCommand(IScsiSessionState *Session, const UINT8 *Lun,
                           EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet);
