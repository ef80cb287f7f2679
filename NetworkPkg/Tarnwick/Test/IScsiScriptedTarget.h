// A scripted iSCSI target for tests: its PDUs are queued before the initiator runs, the
// initiator's bytes are recorded; an empty queue is silence (or a refill of the test's).
#pragma once
#include <Library/UefiBootServicesTableLib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "IScsiPdu.h"

namespace tarnwick_test {

using Bytes = std::vector<uint8_t>;

struct ScriptedTarget {
  Bytes Queue;  // what the target has sent and the initiator not yet read
  size_t Position = 0;
  Bytes Sent;  // everything the initiator sent
  // Called when the queue runs dry; may queue more (after waiting), else silence.
  std::function<bool(ScriptedTarget &)> Refill;
  unsigned Polls = 0;
  // Queued bytes from HeldFrom on answer a request: they stay unseen until the initiator
  // sends one more command or login request than it had when they were held. By default
  // the whole script answers the first request.
  size_t HeldFrom = 0;
  unsigned Requests = 0, RequestsAtHold = 0;
  void HoldFromHere() {
    HeldFrom = Queue.size();
    RequestsAtHold = Requests;
  }
  bool Visible() const {
    return Position < Queue.size() && (Position < HeldFrom || Requests > RequestsAtHold);
  }

  static EFI_STATUS Send(VOID *Context, NetFragment *Fragments, UINT32 Count) {
    auto *Self = static_cast<ScriptedTarget *>(Context);
    UINT8 Opcode = Fragments[0].Bulk[0] & 0x3F;
    if (Opcode == kIScsiOpScsiCmd || Opcode == kIScsiOpLoginReq) Self->Requests++;
    for (UINT32 I = 0; I < Count; I++)
      Self->Sent.insert(Self->Sent.end(), Fragments[I].Bulk, Fragments[I].Bulk + Fragments[I].Len);
    return EFI_SUCCESS;
  }
  static EFI_STATUS Receive(VOID *Context, NetFragment *Fragments, UINT32 Count, EFI_EVENT Timeout) {
    auto *Self = static_cast<ScriptedTarget *>(Context);
    for (UINT32 I = 0; I < Count; I++) {
      for (UINT32 Done = 0; Done < Fragments[I].Len;) {
        if (!Self->Visible()) {
          if (Timeout != nullptr && gBS->CheckEvent(Timeout) == EFI_SUCCESS) return EFI_TIMEOUT;
          // A bound far above any timer the tests arm: a loop that would not end fails.
          if (++Self->Polls > 100000) return EFI_ABORTED;
          if (!(Self->Refill && Self->Refill(*Self))) gBS->Stall(100000);
          continue;
        }
        Fragments[I].Bulk[Done++] = Self->Queue[Self->Position++];
      }
    }
    return EFI_SUCCESS;
  }
};

// A target PDU: opcode, flags, ITT, and fields by offset; the data segment padded.
struct Pdu {
  Bytes B = Bytes(48, 0);
  explicit Pdu(uint8_t Opcode, uint8_t Flags = 0, uint32_t Itt = 1) {
    B[0] = Opcode;
    B[1] = Flags;
    IScsiPut32(&B[16], Itt);
  }
  Pdu &U32(size_t At, uint32_t V) {
    IScsiPut32(&B[At], V);
    return *this;
  }
  Pdu &U8(size_t At, uint8_t V) {
    B[At] = V;
    return *this;
  }
  Pdu &Data(const Bytes &D) {
    IScsiPut24(&B[5], (uint32_t)D.size());
    B.insert(B.end(), D.begin(), D.end());
    B.resize(B.size() + IScsiPadding((uint32_t)D.size()), 0);
    return *this;
  }
  // A header that claims a data segment without carrying it.
  Pdu &ClaimedLength(uint32_t L) {
    IScsiPut24(&B[5], L);
    return *this;
  }
};

// The initiator's PDUs, split by their headers.
inline std::vector<Bytes> SplitSent(const Bytes &Sent) {
  std::vector<Bytes> Out;
  for (size_t At = 0; At + 48 <= Sent.size();) {
    uint32_t Length = 48 + Sent[At + 4] * 4u + IScsiGet24(&Sent[At + 5]);
    Length += IScsiPadding(IScsiGet24(&Sent[At + 5]));
    Out.emplace_back(Sent.begin() + At, Sent.begin() + At + Length);
    At += Length;
  }
  return Out;
}

}  // namespace tarnwick_test
