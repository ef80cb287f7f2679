// The iSCSI driver's readers of what a target or a DHCP server sends: login key lists
// through the CHAP steps, DHCPv4 offers (the root path), DHCPv6 replies (the boot-file
// URL) and LUN texts. Nothing may crash, read or write out of bounds or leave pool behind.
//
// Input: the first byte picks the reader (low 2 bits) and, for CHAP, the step (bits 2-3);
// the rest is the message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FakeBootServices.h"
#include "FakeMachine.h"
#include "IScsiChap.h"
#include "IScsiDhcp.h"

namespace {

void Chap(uint8_t Step, const uint8_t *Data, size_t Size) {
  IScsiAttemptRecord Attempt;
  IScsiDefaultAttempt(1, &Attempt);
  strcpy(Attempt.AuthConfigData.CHAPSecret, "forward-secret12");
  strcpy(Attempt.AuthConfigData.ReverseCHAPName, "target");
  strcpy(Attempt.AuthConfigData.ReverseCHAPSecret, "reverse-secret12");
  Attempt.AuthConfigData.CHAPType = IScsiChapMutual;
  IScsiChapState State;
  IScsiChapInit(&State, &Attempt, "iqn.2026-01.org.zorn:fuzz");
  static const uint8_t kSteps[] = {IScsiChapStepInitial, IScsiChapStepAlgorithm, IScsiChapStepResponse,
                                   IScsiChapStepMutual};
  State.ChapStep = kSteps[Step & 3];
  State.AuthData.OwnChallengeLength = kIScsiChapOwnChallengeSize;
  IScsiKeyList List;
  if (EFI_ERROR(IScsiParseKeyList(Data, Size, &List))) return;
  IScsiChapProcessResponse(&State, &List);
  if (State.AuthData.TargetChallengeLength > kIScsiChapChallengeMax) abort();
  IScsiFreeKeyList(&List);
}

void Dhcp4(const uint8_t *Data, size_t Size) {
  std::vector<uint8_t> Raw(offsetof(EFI_DHCP4_PACKET, Dhcp4.Option) + Size + 1);
  memcpy(Raw.data() + offsetof(EFI_DHCP4_PACKET, Dhcp4.Option), Data, Size);
  auto *Packet = reinterpret_cast<EFI_DHCP4_PACKET *>(Raw.data());
  Packet->Size = Packet->Length = (UINT32)(Raw.size() - 1 - offsetof(EFI_DHCP4_PACKET, Dhcp4));
  IScsiAttemptRecord Attempt;
  IScsiDefaultAttempt(1, &Attempt);
  IScsiDhcp4OfferCheck(nullptr, &Attempt, Dhcp4Selecting, Dhcp4RcvdOffer, Packet, nullptr);
}

void Dhcp6(const uint8_t *Data, size_t Size) {
  std::vector<uint8_t> Raw(offsetof(EFI_DHCP6_PACKET, Dhcp6.Option) + Size + 1);
  memcpy(Raw.data() + offsetof(EFI_DHCP6_PACKET, Dhcp6.Option), Data, Size);
  auto *Packet = reinterpret_cast<EFI_DHCP6_PACKET *>(Raw.data());
  Packet->Size = Packet->Length = (UINT32)(Raw.size() - 1 - offsetof(EFI_DHCP6_PACKET, Dhcp6));
  IScsiAttemptRecord Attempt;
  IScsiDefaultAttempt(1, &Attempt);
  Attempt.SessionConfigData.IpMode = IScsiIpMode6;
  IScsiDhcp6ReplyParse(nullptr, &Attempt, Packet);
}

void Lun(const uint8_t *Data, size_t Size) {
  std::vector<char> Text(Data, Data + Size);
  Text.push_back(0);
  UINT8 Out[8];
  IScsiParseLun(Text.data(), Out);
  EFI_IP_ADDRESS Address;
  IScsiTextToIp(Text.data(), IScsiIpModeAutoconfig, &Address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) return 0;
  zorn_test::FakeBootServices Fake;
  zorn_test::FakeMachine Machine;
  uint8_t Pick = Data[0];
  Data++;
  Size--;
  switch (Pick & 3) {
    case 0:
      Chap((uint8_t)(Pick >> 2), Data, Size);
      break;
    case 1:
      Dhcp4(Data, Size);
      break;
    case 2:
      Dhcp6(Data, Size);
      break;
    default:
      Lun(Data, Size);
      break;
  }
  if (!Fake.LivePool.empty()) abort();
  return 0;
}
