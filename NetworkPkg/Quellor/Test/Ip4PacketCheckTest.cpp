// Checks of received IPv4 headers: every length is checked before use, link padding is
// trimmed, a zero checksum is taken as it stands, and the destination is classified
// against the configured interfaces.
#include <Ip4PacketCheck.h>
#include <Ip4Reassembly.h>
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
    Ip4ReassemblyInit(&Service.Reassembly);
    Iface.Configured = TRUE;
    Iface.Ip = Ip(192, 168, 1, 1);
    Iface.SubnetMask = Ip(255, 255, 255, 0);
    Iface.SubnetBroadcast = Iface.NetBroadcast = Ip(192, 168, 1, 255);
    ListAppend(&Service.InterfaceList, &Iface.Link);
  }
  void TearDown() override {
    Ip4ReassemblyFlush(&Service.Reassembly);
    for (NetBuffer *P : Packets) PacketBufferFree(P);
    EXPECT_TRUE(Fake.LivePool.empty()) << Fake.LivePool.size() << " pool blocks left";
  }
  NetBuffer *Packet(const std::vector<UINT8> &Bytes) {
    NetBuffer *P = PacketBufferAlloc((UINT32)Bytes.size());
    UINT8 *Space = PacketBufferReserveSpace(P, (UINT32)Bytes.size(), FALSE);
    std::memcpy(Space, Bytes.data(), Bytes.size());
    return P;
  }
  // Pre-processes a packet and keeps what is left of it for the tear-down; *Out is the
  // packet afterwards (the whole datagram, or NULL when reassembly took it).
  EFI_STATUS Preprocess(NetBuffer *P, NetBuffer **Out = nullptr, UINT32 LinkFlag = 0) {
    EFI_IP4_HEADER *Head = nullptr;
    UINT8 *Options = nullptr;
    UINT32 OptionsLength = 0;
    EFI_STATUS Status = Ip4PacketPreprocess(&Service, &P, LinkFlag, &Head, &Options, &OptionsLength);
    if (P != nullptr) Packets.push_back(P);
    if (Out != nullptr) *Out = P;
    return Status;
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
  Packets.push_back(P);
  ASSERT_EQ(Ip4PacketPreprocess(&Service, &P, IP4_LINK_BROADCAST, &Head, &Options, &OptionsLength),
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
  NetBuffer *Padded = nullptr;
  EXPECT_EQ(Preprocess(Packet(D), &Padded), EFI_SUCCESS);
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
  EXPECT_EQ(Preprocess(Packet(Datagram(Peer, Me, 16, {}, 8189))), EFI_NOT_READY);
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

namespace {

// A fragment of a datagram whose byte at offset N is N * 7 (mod 256), so overlaps from
// any fragment agree and the reassembled bytes show where each came from.
struct Piece {
  UINT32 Start, Length;
  bool More;
};

class Ip4ReassemblyTest : public Ip4PacketCheckTest {
 protected:
  EFI_STATUS Feed(Piece F, UINT16 Id = 0x1234, NetBuffer **Whole = nullptr, UINT16 Extra = 0) {
    std::vector<UINT8> D =
        Datagram(Peer, Me, F.Length, {}, (UINT16)(F.Start / 8 | (F.More ? 0x2000 : 0) | Extra));
    for (UINT32 I = 0; I < F.Length; I++) D[20 + I] = (UINT8)((F.Start + I) * 7);
    D[4] = (UINT8)(Id >> 8);
    D[5] = (UINT8)Id;
    D[10] = D[11] = 0;  // no checksum: accepted as it stands
    return Preprocess(Packet(D), Whole);
  }
  // Whether Whole holds the datagram's Length bytes as the fragments gave them.
  static bool Intact(NetBuffer *Whole, UINT32 Length) {
    if (Whole == nullptr || Whole->TotalSize != Length) return false;
    std::vector<UINT8> Bytes(Length);
    PacketBufferCopyOut(Whole, Length, Bytes.data());
    for (UINT32 I = 0; I < Length; I++)
      if (Bytes[I] != (UINT8)(I * 7)) return false;
    return true;
  }
};

TEST_F(Ip4ReassemblyTest, ArrangementsThatComplete) {
  struct Case {
    const char *Name;
    std::vector<Piece> Pieces;  // the last one completes the datagram
    UINT32 Length;
  };
  const Case Cases[] = {
      {"in order", {{0, 16, true}, {16, 16, true}, {32, 8, false}}, 40},
      {"last first", {{32, 8, false}, {16, 16, true}, {0, 16, true}}, 40},
      {"duplicate inside one held", {{0, 32, true}, {8, 8, true}, {32, 8, false}}, 40},
      {"same start, shorter", {{0, 32, true}, {0, 16, true}, {32, 8, false}}, 40},
      {"overlapping both ends", {{0, 16, true}, {24, 16, false}, {8, 24, true}}, 40},
      {"one covering smaller ones", {{8, 8, true}, {16, 8, true}, {0, 32, true}, {32, 8, false}}, 40},
      {"covered at the same start", {{8, 8, true}, {32, 8, false}, {0, 8, true}, {8, 24, true}}, 40},
  };
  for (const Case &C : Cases) {
    NetBuffer *Whole = nullptr;
    for (size_t I = 0; I < C.Pieces.size(); I++) {
      EFI_STATUS Status = Feed(C.Pieces[I], 0x1234, &Whole);
      EXPECT_EQ(Status, I + 1 < C.Pieces.size() ? EFI_NOT_READY : EFI_SUCCESS) << C.Name << " piece " << I;
    }
    ASSERT_TRUE(Intact(Whole, C.Length)) << C.Name;
    auto *Head = static_cast<EFI_IP4_HEADER *>(Whole->Ip);
    EXPECT_EQ(Head->Fragmentation & 0x1FFF, 0) << C.Name << ": the first fragment's header";
    EXPECT_EQ(Ip4InfoOf(Whole)->Length, (INTN)C.Length) << C.Name;
    EXPECT_EQ(Service.Reassembly.EntryCount, 0u) << C.Name;
    EXPECT_EQ(Service.Reassembly.HeldBytes, 0u) << C.Name;
  }
}

TEST_F(Ip4ReassemblyTest, FaultyFragmentsAreRefused) {
  EXPECT_EQ(Feed({0, 16, true}, 1, nullptr, 0x4000), EFI_INVALID_PARAMETER);  // DF with MF
  EXPECT_EQ(Feed({16, 100, true}), EFI_INVALID_PARAMETER);                    // middle not × 8
  // A fragment beyond the last one's end: the datagram is dropped at completion.
  NetBuffer *Whole = nullptr;
  EXPECT_EQ(Feed({40, 8, true}, 7), EFI_NOT_READY);
  EXPECT_EQ(Feed({16, 24, false}, 7), EFI_NOT_READY);
  EXPECT_EQ(Feed({0, 16, true}, 7, &Whole), EFI_NOT_READY);
  EXPECT_EQ(Whole, nullptr);
  EXPECT_EQ(Service.Reassembly.EntryCount, 0u);
}

TEST_F(Ip4ReassemblyTest, IncompleteDatagramsAreFreedAfterTheirLife) {
  size_t Before = Fake.LivePool.size();
  EXPECT_EQ(Feed({0, 16, true}), EFI_NOT_READY);
  for (int Second = 1; Second < IP4_REASSEMBLY_LIFE; Second++) Ip4ReassemblyAge(&Service.Reassembly);
  EXPECT_EQ(Service.Reassembly.EntryCount, 1u);
  Ip4ReassemblyAge(&Service.Reassembly);
  EXPECT_EQ(Service.Reassembly.EntryCount, 0u);
  EXPECT_EQ(Service.Reassembly.HeldBytes, 0u);
  EXPECT_EQ(Fake.LivePool.size(), Before);
}

TEST_F(Ip4ReassemblyTest, FloodsStayWithinTheBounds) {
  // Fresh identifications: the oldest datagram gives way, and one still completes.
  for (UINT16 Id = 0; Id < 2 * IP4_REASSEMBLY_MAX_ENTRIES; Id++) {
    EXPECT_EQ(Feed({0, 8, true}, Id), EFI_NOT_READY);
    Ip4ReassemblyAge(&Service.Reassembly);  // later ones are younger
  }
  EXPECT_EQ(Service.Reassembly.EntryCount, (UINT32)IP4_REASSEMBLY_MAX_ENTRIES);
  NetBuffer *Whole = nullptr;
  EXPECT_EQ(Feed({8, 8, false}, 0), EFI_NOT_READY);  // its first half was dropped
  EXPECT_EQ(Feed({8, 8, false}, 2 * IP4_REASSEMBLY_MAX_ENTRIES - 1, &Whole), EFI_SUCCESS);
  EXPECT_TRUE(Intact(Whole, 16));
  Ip4ReassemblyFlush(&Service.Reassembly);
  // Tiny non-overlapping fragments of one datagram: no more than the bound are held.
  for (UINT32 Start = 0; Start < 16 * (IP4_REASSEMBLY_MAX_FRAGMENTS + 50); Start += 16)
    Feed({Start, 8, true}, 99);
  UINT32 Held = 0;
  for (ListLink &Bucket : Service.Reassembly.Bucket)
    for (ListLink *L = GetFirstNode(&Bucket); !ListIsHead(&Bucket, L); L = ListNext(&Bucket, L))
      Held += BASE_CR(L, Ip4ReassemblyEntry, Link)->FragmentCount;
  EXPECT_LE(Held, (UINT32)IP4_REASSEMBLY_MAX_FRAGMENTS);
  EXPECT_LE(Service.Reassembly.HeldBytes, IP4_REASSEMBLY_MAX_BYTES);
  Ip4ReassemblyFlush(&Service.Reassembly);
  // Large fragments over many datagrams: the bytes held stay under the bound.
  for (UINT16 Id = 0; Id < 60; Id++)
    for (UINT32 Start = 0; Start < 8 * 1480 * 2; Start += 1480)
      Feed({Start, 1480, true}, (UINT16)(1000 + Id));
  EXPECT_LE(Service.Reassembly.HeldBytes, IP4_REASSEMBLY_MAX_BYTES);
  EXPECT_GT(Service.Reassembly.HeldBytes, IP4_REASSEMBLY_MAX_BYTES / 2);
}

}  // namespace
