// Checks of received IPv4 headers: every length is checked before use, link padding is
// trimmed, a zero checksum is taken as it stands, and the destination is classified
// against the configured interfaces.
#include <Ip4PacketCheck.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FakeBootServices.h"

namespace {

constexpr IP4_ADDR Ip(unsigned A, unsigned B, unsigned C, unsigned D) {
  return A << 24 | B << 16 | C << 8 | D;
}

// A header of 20 + OptionBytes bytes with a correct checksum, followed by Payload bytes.
std::vector<UINT8> Datagram(IP4_ADDR Src, IP4_ADDR Dst, UINT32 Payload, std::vector<UINT8> Options = {},
                            UINT16 Fragment = 0) {
  UINT32 HeadLength = 20 + (UINT32)Options.size();
  std::vector<UINT8> D(HeadLength + Payload, 0x5A);
  UINT32 Total = HeadLength + Payload;
  UINT8 H[20] = {(UINT8)(0x40 | HeadLength / 4),
                 0,
                 (UINT8)(Total >> 8),
                 (UINT8)Total,
                 0x12,
                 0x34,
                 (UINT8)(Fragment >> 8),
                 (UINT8)Fragment,
                 64,
                 17,
                 0,
                 0,
                 (UINT8)(Src >> 24),
                 (UINT8)(Src >> 16),
                 (UINT8)(Src >> 8),
                 (UINT8)Src,
                 (UINT8)(Dst >> 24),
                 (UINT8)(Dst >> 16),
                 (UINT8)(Dst >> 8),
                 (UINT8)Dst};
  std::copy(std::begin(H), std::end(H), D.begin());
  std::copy(Options.begin(), Options.end(), D.begin() + 20);
  UINT16 Sum = (UINT16)~NetBytesChecksum(D.data(), HeadLength);
  std::memcpy(&D[10], &Sum, 2);
  return D;
}

class Ip4PacketCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ListInit(&Service.InterfaceList);
    ListInit(&Service.Igmp.GroupList);
    Iface.Configured = TRUE;
    Iface.Ip = Ip(192, 168, 1, 1);
    Iface.SubnetMask = Ip(255, 255, 255, 0);
    Iface.SubnetBroadcast = Iface.NetBroadcast = Ip(192, 168, 1, 255);
    ListAppend(&Service.InterfaceList, &Iface.Link);
  }
  void TearDown() override {
    for (NetBuffer *P : Packets) PacketBufferFree(P);
    EXPECT_TRUE(Fake.LivePool.empty()) << Fake.LivePool.size() << " pool blocks left";
  }
  NetBuffer *Packet(const std::vector<UINT8> &Bytes) {
    NetBuffer *P = PacketBufferAlloc((UINT32)Bytes.size());
    UINT8 *Space = PacketBufferReserveSpace(P, (UINT32)Bytes.size(), FALSE);
    std::memcpy(Space, Bytes.data(), Bytes.size());
    Packets.push_back(P);
    return P;
  }
  EFI_STATUS Preprocess(NetBuffer *P) {
    EFI_IP4_HEADER *Head = nullptr;
    UINT8 *Options = nullptr;
    UINT32 OptionsLength = 0;
    return Ip4PacketPreprocess(&Service, P, 0, &Head, &Options, &OptionsLength);
  }
  zorn_test::FakeBootServices Fake;
  Ip4ServiceContext Service{};
  Ip4LinkInterface Iface{};
  std::vector<NetBuffer *> Packets;
  const IP4_ADDR Peer = Ip(192, 168, 1, 2);
  const IP4_ADDR Me = Ip(192, 168, 1, 1);
};

TEST_F(Ip4PacketCheckTest, SoundHeaderIsTurnedToHostOrderAndTrimmedOff) {
  NetBuffer *P = Packet(Datagram(Peer, Me, 80, {}, 0x4000));  // DF alone is no fragment
  EFI_IP4_HEADER *Head = nullptr;
  UINT8 *Options = nullptr;
  UINT32 OptionsLength = 0;
  ASSERT_EQ(Ip4PacketPreprocess(&Service, P, IP4_LINK_BROADCAST, &Head, &Options, &OptionsLength),
            EFI_SUCCESS);
  EXPECT_EQ(Head->TotalLength, 100);
  EXPECT_EQ(Head->Identification, 0x1234);
  EXPECT_EQ(Head->Fragmentation, 0x4000);
  EXPECT_EQ(Ip4HeadSource(Head), Peer);
  EXPECT_EQ(Ip4HeadDestination(Head), Me);
  EXPECT_EQ(P->Ip, Head);
  EXPECT_EQ(P->TotalSize, 80u);
  EXPECT_EQ(Options, nullptr);
  const Ip4PacketInfo *Info = Ip4InfoOf(P);
  EXPECT_EQ(Info->CastClass, IP4_CAST_LOCAL);
  EXPECT_EQ(Info->LinkFlags, IP4_LINK_BROADCAST);
  EXPECT_EQ(Info->Start, 0);
  EXPECT_EQ(Info->Length, 80);
  EXPECT_EQ(Info->End, 80);
}

TEST_F(Ip4PacketCheckTest, LinkPaddingIsTrimmedAndZeroChecksumAccepted) {
  std::vector<UINT8> D = Datagram(Peer, Me, 80);
  D.resize(120, 0);  // a total length of 100 in a 120-byte frame
  NetBuffer *Padded = Packet(D);
  EXPECT_EQ(Preprocess(Padded), EFI_SUCCESS);
  EXPECT_EQ(Padded->TotalSize, 80u);
  // A zero checksum field is taken whatever the sum.
  D = Datagram(Peer, Me, 10);
  D[10] = D[11] = 0;
  D[8] = 1;  // the sum no longer fits any checksum
  EXPECT_EQ(Preprocess(Packet(D)), EFI_SUCCESS);
}

TEST_F(Ip4PacketCheckTest, MalformedHeadersAreRefusedBeforeAnyUse) {
  struct Case {
    const char *Name;
    std::function<void(std::vector<UINT8> &)> Spoil;
    bool Resum = true;
  };
  const Case Cases[] = {
      {"shorter than a header", [](auto &D) { D.resize(19); }},
      {"version 6", [](auto &D) { D[0] = 0x65; }},
      {"header length 16", [](auto &D) { D[0] = 0x44; }},
      {"header length 60 in a 40-byte datagram",
       [](auto &D) {
         D[0] = 0x4F;
         D[2] = 0;
         D[3] = 40;
         D.resize(40);
       }},
      {"total length below the header",
       [](auto &D) {
         D[2] = 0;
         D[3] = 12;
       }},
      {"total length beyond the frame",
       [](auto &D) {
         D[2] = 0;
         D[3] = 200;
       }},
      {"checksum wrong", [](auto &D) { D[10] ^= 0x01; }, false},
      {"to another host", [](auto &D) { D[19] = 9; }},
      {"from a broadcast to the subnet broadcast",
       [](auto &D) {
         D[15] = 255;
         D[19] = 255;
       }},
  };
  for (const Case &C : Cases) {
    std::vector<UINT8> D = Datagram(Peer, Me, 20);
    C.Spoil(D);
    // Re-sum the spoilt header, so each case fails for its own fault alone.
    if (C.Resum && D.size() >= 20) {
      D[10] = D[11] = 0;
      UINT16 Sum = (UINT16)~NetBytesChecksum(D.data(), 20);
      std::memcpy(&D[10], &Sum, 2);
    }
    EXPECT_EQ(Preprocess(Packet(D)), EFI_INVALID_PARAMETER) << C.Name;
  }
}

TEST_F(Ip4PacketCheckTest, EndBeyondTheLargestDatagramAndBadOptionsAreRefused) {
  // Offset 8,189 × 8 = 65,512 plus 40 bytes ends above 65,535.
  EXPECT_EQ(Preprocess(Packet(Datagram(Peer, Me, 40, {}, 8189))), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Preprocess(Packet(Datagram(Peer, Me, 16, {}, 8189))), EFI_SUCCESS);
  // Router alert (4 bytes) is sound; an option whose length runs past the header is not,
  // nor one of length 0 (which would never advance).
  EXPECT_EQ(Preprocess(Packet(Datagram(Peer, Me, 8, {0x94, 0x04, 0, 0}))), EFI_SUCCESS);
  EXPECT_EQ(Preprocess(Packet(Datagram(Peer, Me, 8, {0x94, 0x08, 0, 0}))), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Preprocess(Packet(Datagram(Peer, Me, 8, {0x01, 0x83, 0x00, 0x00}))), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Preprocess(Packet(Datagram(Peer, Me, 8, {0x01, 0x01, 0x01, 0x83}))), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Preprocess(Packet(Datagram(Peer, Me, 8, {0x01, 0x00, 0x83, 0x00}))), EFI_SUCCESS);
}

TEST_F(Ip4PacketCheckTest, HostCastTable) {
  Ip4MulticastGroup Joined{};
  Joined.Address = __builtin_bswap32(Ip(239, 1, 2, 3));
  ListAppend(&Service.Igmp.GroupList, &Joined.Link);
  struct Case {
    IP4_ADDR Dst, Src;
    BOOLEAN Promiscuous;
    INTN Class;
  };
  const Case Cases[] = {
      {Me, Peer, FALSE, IP4_CAST_LOCAL},
      {Ip(192, 168, 1, 255), Peer, FALSE, IP4_CAST_SUBNET_BROADCAST},
      {0xFFFFFFFFu, Peer, FALSE, IP4_CAST_LOCAL_BROADCAST},
      {0xFFFFFFFFu, Ip(10, 0, 0, 1), FALSE, IP4_CAST_NONE},  // limited broadcast from off the subnet
      {Ip(239, 1, 2, 3), Peer, FALSE, IP4_CAST_MULTICAST},
      {Ip(239, 1, 2, 4), Peer, FALSE, IP4_CAST_NONE},
      {Ip(10, 0, 0, 5), Peer, FALSE, IP4_CAST_NONE},
      {Ip(10, 0, 0, 5), Peer, TRUE, IP4_CAST_PROMISC},
      {Me, Ip(192, 168, 1, 255), FALSE, IP4_CAST_NONE},  // from a broadcast: interface skipped
  };
  for (const Case &C : Cases) {
    Service.MnpSettings.EnablePromiscuousReceive = C.Promiscuous;
    EXPECT_EQ(Ip4HostCast(&Service, C.Dst, C.Src), C.Class) << std::hex << C.Dst << " from " << C.Src;
  }
}

}  // namespace
