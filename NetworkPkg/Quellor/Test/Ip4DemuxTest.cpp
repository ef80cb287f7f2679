// Delivery of received datagrams to children: the accept tests, RawData children's own
// copies with the header in front, the shared packet copied until its last share, the
// bounded ready queue, ageing, and packets recycled after their child went; ICMP
// errors reaching children and IGMP queries and reports.
#include <Ip4PacketCheck.h>
#include <Ip4Reassembly.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FakeBootServices.h"

namespace {

// Builds a host-order address: Ip(192, 168, 1, 1) is 0xC0A80101. The unsigned parameters keep the
// shift by 24 out of the sign bit.
constexpr IP4_ADDR Ip(unsigned A, unsigned B, unsigned C, unsigned D) {
  return A << 24 | B << 16 | C << 8 | D;
}

// Changes no priority level: the code under test can raise and restore freely in this
// single-threaded setting.
EFI_TPL EFIAPI FakeRaise(EFI_TPL) {
  return TPL_APPLICATION;
}
VOID EFIAPI FakeRestore(EFI_TPL) {}

// A datagram from Src to Dst: header (with Options) and Payload bytes counting up from
// Seed, checksum correct.
std::vector<UINT8> Datagram(IP4_ADDR Src, IP4_ADDR Dst, UINT8 Protocol, std::vector<UINT8> Payload,
                            std::vector<UINT8> Options = {}) {
  // The header length is stored in units of 4 bytes, so Options must be a multiple of 4 long. Four
  // option bytes give 24, hence a first byte of 0x46.
  UINT32 HeadLength = 20 + (UINT32)Options.size();
  UINT32 Total = HeadLength + (UINT32)Payload.size();
  std::vector<UINT8> D = {(UINT8)(0x40 | HeadLength / 4),
                          0,
                          (UINT8)(Total >> 8),
                          (UINT8)Total,
                          0x12,
                          0x34,
                          0,
                          0,
                          64,
                          Protocol,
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
  D.insert(D.end(), Options.begin(), Options.end());
  // Taken over the header alone while its checksum bytes are still 0. Storing the complement makes
  // the full sum 0xFFFF, which Ip4HeaderCheck asks for.
  UINT16 Sum = (UINT16)~NetBytesChecksum(D.data(), HeadLength);
  std::memcpy(&D[10], &Sum, 2);
  D.insert(D.end(), Payload.begin(), Payload.end());
  return D;
}

std::vector<UINT8> Counting(size_t Size, UINT8 Seed = 0) {
  std::vector<UINT8> P(Size);
  // Values wrap after 255, so a payload longer than 256 bytes repeats its pattern.
  for (size_t I = 0; I < Size; I++) P[I] = (UINT8)(Seed + I);
  return P;
}

// One child with a receive token it may post.
struct TestChild {
  Ip4ChildContext Context{};
  EFI_IP4_COMPLETION_TOKEN Token{};
  bool Posted = false;
};

class Ip4DemuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake.EnableEvents();
    Fake.BootServices.RaiseTPL = FakeRaise;
    Fake.BootServices.RestoreTPL = FakeRestore;
    ListInit(&Service.InterfaceList);
    ListInit(&Service.ChildList);
    ListInit(&Service.Igmp.GroupList);
    Ip4ReassemblyInit(&Service.Reassembly);
    Iface.Configured = TRUE;
    Iface.Ip = Me;
    Iface.SubnetMask = Ip(255, 255, 255, 0);
    // Both broadcasts are the same address here, so Ip4InterfaceCast reports the subnet class for
    // it.
    Iface.SubnetBroadcast = Iface.NetBroadcast = Ip(192, 168, 1, 255);
    ListInit(&Iface.IpInstances);
    ListAppend(&Service.InterfaceList, &Iface.Link);
    // Stored in network order, because Ip4HostCast swaps the destination before it compares
    // groups.
    Group.Address = __builtin_bswap32(Ip(224, 1, 2, 3));
    ListAppend(&Service.Igmp.GroupList, &Group.Link);
  }
  void TearDown() override {
    for (auto &C : Children) {
      // Packets still with a consumer go back first, then the queued ones are flushed and the
      // token maps emptied. Each of these holds pool that the check at the end would count.
      Recycle(*C);
      Ip4ChildFlushReady(&C->Context);
      NetMapFreeItems(&C->Context.ReceiveTokens);
      NetMapFreeItems(&C->Context.SendTokens);
      if (C->Token.Event != nullptr) Fake.BootServices.CloseEvent(C->Token.Event);
    }
    EXPECT_TRUE(Fake.LivePool.empty()) << Fake.LivePool.size() << " pool blocks left";
  }

  // Sets up a child as if configured, by writing its state, settings and interface directly. The
  // reference stays valid when more children are added, since the vector holds pointers and not
  // the children themselves.
  TestChild &NewChild(EFI_IP4_CONFIG_DATA Config) {
    Children.push_back(std::make_unique<TestChild>());
    TestChild &C = *Children.back();
    Ip4ChildInit(&Service, &C.Context);
    C.Context.State = IP4_STATE_CONFIGED;
    C.Context.ConfigData = Config;
    C.Context.Interface = &Iface;
    ListAppend(&Iface.IpInstances, &C.Context.InterfaceLink);
    Fake.BootServices.CreateEvent(0, 0, nullptr, nullptr, &C.Token.Event);
    return C;
  }
  static EFI_IP4_CONFIG_DATA Udp() {
    EFI_IP4_CONFIG_DATA C{};
    // Protocol 17 is UDP. All else is zero, so broadcasts, ICMP errors, other protocols and
    // promiscuous receive are off until a test turns them on.
    C.DefaultProtocol = 17;
    C.ReceiveTimeout = 0;
    return C;
  }
  void Post(TestChild &C) {
    C.Token.Status = EFI_NOT_READY;
    // Cleared so that Got reports only what arrives from now on. A packet the token still held
    // must be recycled before, or its signal would be lost.
    C.Token.Packet.RxData = nullptr;
    ASSERT_EQ(NetMapAppend(&C.Context.ReceiveTokens, &C.Token, nullptr), EFI_SUCCESS);
    C.Posted = true;
    // Runs delivery at once, so a datagram already waiting in the ready queue completes the token
    // within Post.
    Ip4ChildDeliver(&C.Context);
  }
  // Receives a datagram as the acceptor would and demultiplexes it (Handler: ICMP or
  // IGMP instead).
  EFI_STATUS Receive(const std::vector<UINT8> &Bytes,
                     VOID (*Handler)(Ip4ServiceContext *, EFI_IP4_HEADER *, NetBuffer *) = nullptr) {
    NetBuffer *P = PacketBufferAlloc((UINT32)Bytes.size());
    // The whole datagram is written into one reserved stretch, which gives the header check the
    // contiguous header it needs.
    std::memcpy(PacketBufferReserveSpace(P, (UINT32)Bytes.size(), FALSE), Bytes.data(), Bytes.size());
    EFI_IP4_HEADER *Head = nullptr;
    UINT8 *Options = nullptr;
    UINT32 OptionsLength = 0;
    EFI_STATUS Status = Ip4PacketPreprocess(&Service, &P, 0, &Head, &Options, &OptionsLength);
    if (EFI_ERROR(Status)) {
      // A rejected packet is still ours to free. A fragment kept by reassembly leaves P null, so
      // there is nothing to free then.
      if (P != nullptr) PacketBufferFree(P);
      return Status;
    }
    if (Handler != nullptr) {
      // The handler takes over the packet and returns nothing, so the success below only says that
      // it was called. Tests of handlers must look at the child or the group instead.
      Handler(&Service, Head, P);
      return EFI_SUCCESS;
    }
    return Ip4DatagramDemux(&Service, Head, P, Options, OptionsLength);
  }
  static bool Got(const TestChild &C) { return C.Token.Packet.RxData != nullptr; }
  // Joins the fragments of the delivered data in order. It reads RxData without a check, so Got
  // must hold first.
  static std::vector<UINT8> DataOf(const TestChild &C) {
    std::vector<UINT8> Out;
    const EFI_IP4_RECEIVE_DATA *Rx = C.Token.Packet.RxData;
    for (UINT32 I = 0; I < Rx->FragmentCount; I++) {
      auto *B = static_cast<const UINT8 *>(Rx->FragmentTable[I].FragmentBuffer);
      Out.insert(Out.end(), B, B + Rx->FragmentTable[I].FragmentLength);
    }
    return Out;
  }
  void Recycle(TestChild &C) {
    // The signal gives the packet back to the driver. The pointer is cleared afterwards, so a
    // second call, such as the one in the teardown, does nothing.
    if (C.Token.Packet.RxData != nullptr) Fake.BootServices.SignalEvent(C.Token.Packet.RxData->RecycleSignal);
    C.Token.Packet.RxData = nullptr;
  }

  // Declared first and therefore destroyed last, after the children and the service that use its
  // boot services.
  zorn_test::FakeBootServices Fake;
  Ip4ServiceContext Service{};
  Ip4LinkInterface Iface{};
  Ip4MulticastGroup Group{};
  std::vector<std::unique_ptr<TestChild>> Children;
  const IP4_ADDR Peer = Ip(192, 168, 1, 2);
  const IP4_ADDR Me = Ip(192, 168, 1, 1);
};

TEST_F(Ip4DemuxTest, RawDataChildrenEachGetTheirOwnHeader) {
  EFI_IP4_CONFIG_DATA Raw = Udp();
  Raw.RawData = TRUE;
  TestChild &First = NewChild(Raw);
  TestChild &Second = NewChild(Raw);
  TestChild &Plain = NewChild(Udp());
  const std::vector<UINT8> Payload = Counting(32, 0x40);
  const std::vector<UINT8> RouterAlert = {0x94, 0x04, 0x00, 0x00};
  // One round has a 24-byte header and 56 bytes in all, the other a 20-byte header and 52. The
  // same children serve both rounds.
  for (const std::vector<UINT8> &Options : {RouterAlert, std::vector<UINT8>{}}) {
    std::vector<UINT8> Sent = Datagram(Peer, Me, 17, Payload, Options);
    for (TestChild *C : {&First, &Second, &Plain}) Post(*C);
    ASSERT_EQ(Receive(Sent), EFI_SUCCESS);
    // Each RawData child: the whole datagram as it came, header and options first.
    for (TestChild *C : {&First, &Second}) {
      ASSERT_TRUE(Got(*C));
      std::vector<UINT8> Data = DataOf(*C);
      ASSERT_EQ(Data.size(), Sent.size()) << Options.size() << " option bytes";
      EXPECT_EQ(Data, Sent) << Options.size() << " option bytes";
      // For a RawData child the header is part of the data, so it is not reported separately.
      EXPECT_EQ(C->Token.Packet.RxData->HeaderLength, 0u);
      // Pre-processing swapped header fields in place. A sum of 0xFFFF shows that this child's
      // copy is back in network order, not left in host order or swapped once too often for the
      // other child.
      EXPECT_EQ(NetBytesChecksum(Data.data(), 20 + (UINT32)Options.size()), 0xFFFF);
    }
    // The other child: the data alone, the header beside it in network order.
    ASSERT_TRUE(Got(Plain));
    const EFI_IP4_RECEIVE_DATA *Rx = Plain.Token.Packet.RxData;
    EXPECT_EQ(DataOf(Plain), Payload);
    EXPECT_EQ(Rx->HeaderLength, 20u + Options.size());
    EXPECT_EQ(Rx->OptionsLength, Options.size());
    // Compares the first 10 bytes, up to and including the protocol and ending before the
    // checksum.
    EXPECT_EQ(std::memcmp(Rx->Header, Sent.data(), 10), 0);
    if (!Options.empty()) EXPECT_EQ(std::memcmp(Rx->Options, RouterAlert.data(), 4), 0);
    // Must come before the next round's Post, which clears RxData and would lose the packets.
    for (TestChild *C : {&First, &Second, &Plain}) Recycle(*C);
  }
}

TEST_F(Ip4DemuxTest, AcceptTests) {
  struct Case {
    const char *Name;
    EFI_IP4_CONFIG_DATA Config;
    std::vector<UINT8> Datagram;
    bool Accepted;
  };
  auto With = [](auto Change) {
    EFI_IP4_CONFIG_DATA C = Udp();
    Change(C);
    return C;
  };
  // An ICMP error (unreachable) about a datagram of Protocol, and an echo request.
  auto IcmpError = [](UINT8 Protocol, size_t Size = 28) {
    // Eight bytes of ICMP header, then the 20-byte header of the datagram complained about. Its
    // protocol is at byte 8 + 9 = 17 of the message, and the default size of 28 just holds that
    // header whole. The checksum stays 0, since these cases go to the demultiplexer and not
    // through Ip4IcmpHandle.
    std::vector<UINT8> M = {3, 3, 0, 0, 0, 0, 0, 0};
    std::vector<UINT8> Inner = Datagram(Ip(192, 168, 1, 1), Ip(192, 168, 1, 2), Protocol, {});
    M.insert(M.end(), Inner.begin(), Inner.end());
    M.resize(Size);
    return M;
  };
  // Type 8 is an echo request, a query and not an error, so accepting ICMP errors does not admit
  // it.
  const std::vector<UINT8> Echo = {8, 0, 0, 0, 0, 1, 0, 1};
  const IP4_ADDR Subnet = Ip(192, 168, 1, 255), All = 0xFFFFFFFFu, Joined = Ip(224, 1, 2, 3);
  // Each row changes one setting of the plain UDP child at most, so a failure points at the rule
  // that setting controls.
  const Case Cases[] = {
      {"its protocol", Udp(), Datagram(Peer, Me, 17, Counting(8)), true},
      {"another protocol", Udp(), Datagram(Peer, Me, 6, Counting(8)), false},
      {"any protocol", With([](auto &C) { C.AcceptAnyProtocol = TRUE; }), Datagram(Peer, Me, 6, Counting(8)),
       true},
      {"receiving disabled", With([](auto &C) { C.ReceiveTimeout = 0xFFFFFFFF; }),
       Datagram(Peer, Me, 17, Counting(8)), false},
      {"promiscuous takes any protocol", With([](auto &C) { C.AcceptPromiscuous = TRUE; }),
       Datagram(Peer, Me, 6, Counting(8)), true},
      {"subnet broadcast unasked", Udp(), Datagram(Peer, Subnet, 17, Counting(8)), false},
      {"subnet broadcast", With([](auto &C) { C.AcceptBroadcast = TRUE; }),
       Datagram(Peer, Subnet, 17, Counting(8)), true},
      {"local broadcast", With([](auto &C) { C.AcceptBroadcast = TRUE; }),
       Datagram(Peer, All, 17, Counting(8)), true},
      {"a group the child did not join", Udp(), Datagram(Peer, Joined, 17, Counting(8)), false},
      {"ICMP error unasked", Udp(), Datagram(Peer, Me, 1, IcmpError(17)), false},
      {"ICMP error about its protocol", With([](auto &C) { C.AcceptIcmpErrors = TRUE; }),
       Datagram(Peer, Me, 1, IcmpError(17)), true},
      {"ICMP error about another protocol", With([](auto &C) { C.AcceptIcmpErrors = TRUE; }),
       Datagram(Peer, Me, 1, IcmpError(6)), false},
      {"ICMP error too short to name it", With([](auto &C) { C.AcceptIcmpErrors = TRUE; }),
       Datagram(Peer, Me, 1, IcmpError(17, 27)), false},
      {"ICMP query", With([](auto &C) { C.AcceptIcmpErrors = TRUE; }), Datagram(Peer, Me, 1, Echo), false},
      {"ICMP child takes a query", With([](auto &C) { C.DefaultProtocol = 1; }), Datagram(Peer, Me, 1, Echo),
       true},
  };
  for (const Case &C : Cases) {
    TestChild &Child = NewChild(C.Config);
    Post(Child);
    // The status must agree with the child: with a single child on the interface, a refusal means
    // no taker and gives EFI_NOT_FOUND.
    EXPECT_EQ(Receive(C.Datagram), C.Accepted ? EFI_SUCCESS : EFI_NOT_FOUND) << C.Name;
    EXPECT_EQ(Got(Child), C.Accepted) << C.Name;
    Recycle(Child);
    // Taken off the interface so that the next case meets only its own child. The link is
    // initialised again to leave it pointing at itself and not at old neighbours.
    ListUnlink(&Child.Context.InterfaceLink);
    ListInit(&Child.Context.InterfaceLink);
  }
  // A joined group reaches the child.
  TestChild &Member = NewChild(Udp());
  // The child's groups are in network order, like those of the service.
  IP4_ADDR Network = __builtin_bswap32(Joined);
  Member.Context.Groups = &Network;
  Member.Context.GroupCount = 1;
  Post(Member);
  EXPECT_EQ(Receive(Datagram(Peer, Joined, 17, Counting(8))), EFI_SUCCESS);
  EXPECT_TRUE(Got(Member));
  Recycle(Member);
  // The list is a local of this test, while the child lives on into the teardown, so the pointer
  // must not stay behind.
  Member.Context.Groups = nullptr;
  Member.Context.GroupCount = 0;
}

TEST_F(Ip4DemuxTest, SharedPacketIsCopiedUntilItsLastShare) {
  TestChild &Early = NewChild(Udp());
  TestChild &Late = NewChild(Udp());
  Post(Early);
  // 64 bytes of data after a 20-byte header make a total length of 84, the value expected in the
  // header below.
  std::vector<UINT8> Sent = Datagram(Peer, Me, 17, Counting(64));
  ASSERT_EQ(Receive(Sent), EFI_SUCCESS);
  ASSERT_TRUE(Got(Early));
  ASSERT_FALSE(Got(Late));
  // Late has no token posted, so its share of the datagram waits in the ready queue.
  EXPECT_EQ(Late.Context.ReadyCount, 1u);
  // The first consumer's data is its own copy; the last one's is the received buffer.
  const EFI_IP4_RECEIVE_DATA *First = Early.Token.Packet.RxData;
  EXPECT_EQ(DataOf(Early), Counting(64));
  // Looks into the queue without removing anything, to learn where the received bytes lie before
  // Late is served.
  NetBuffer *Queued = BASE_CR(GetFirstNode(&Late.Context.ReadyQueue), NetBuffer, List);
  UINT8 *Received = PacketBufferBytePointer(Queued, 0, nullptr);
  EXPECT_NE(First->FragmentTable[0].FragmentBuffer, Received);
  EXPECT_EQ(First->Header->TotalLength, __builtin_bswap16(84));
  // By now Late has the only remaining share, so its token is given the received buffer itself.
  Post(Late);
  ASSERT_TRUE(Got(Late));
  EXPECT_EQ(Late.Token.Packet.RxData->FragmentTable[0].FragmentBuffer, Received);
  EXPECT_EQ(DataOf(Late), Counting(64));
  EXPECT_EQ(std::memcmp(Late.Token.Packet.RxData->Header, Sent.data(), 20), 0);
  // Checked again after Late was served: handing out the second header must not have altered the
  // one Early still holds.
  EXPECT_EQ(std::memcmp(First->Header, Sent.data(), 20), 0);
}

TEST_F(Ip4DemuxTest, ReadyQueueIsBoundedOldestFirst) {
  // No token is posted, so every datagram stays queued until the bound pushes the oldest out.
  TestChild &Idle = NewChild(Udp());  // ReceiveTimeout 0: no limit in time
  for (int Index = 0; Index < 200; Index++)
    ASSERT_EQ(Receive(Datagram(Peer, Me, 17, Counting(100, (UINT8)Index))), EFI_SUCCESS);
  EXPECT_EQ(Idle.Context.ReadyCount, (UINT32)IP4_READY_QUEUE_MAX_PACKETS);
  Post(Idle);
  ASSERT_TRUE(Got(Idle));
  // Each payload starts with its own index, and 200 fits in a byte. The first byte therefore names
  // the oldest survivor, which is 200 less the bound.
  EXPECT_EQ(DataOf(Idle)[0], (UINT8)(200 - IP4_READY_QUEUE_MAX_PACKETS));
  Recycle(Idle);
  // Empties the queue so that the byte bound is tested from zero, without the small datagrams left
  // over.
  Ip4ChildFlushReady(&Idle.Context);
  // Large datagrams: the bytes held stay within the bound.
  for (int Index = 0; Index < 20; Index++)
    ASSERT_EQ(Receive(Datagram(Peer, Me, 17, Counting(60000))), EFI_SUCCESS);
  EXPECT_LE(Idle.Context.ReadyBytes, IP4_READY_QUEUE_MAX_BYTES);
  // The expected count is the byte bound divided by the 60,000 bytes of data in each, rounded
  // down. Twenty datagrams offer 1,200,000 bytes, so this holds only while the bound is below
  // that.
  EXPECT_EQ(Idle.Context.ReadyCount, IP4_READY_QUEUE_MAX_BYTES / 60000);
}

TEST_F(Ip4DemuxTest, QueuedPacketsAgeWithTheReceiveTimeout) {
  EFI_IP4_CONFIG_DATA Timed = Udp();
  Timed.ReceiveTimeout = 1500000;  // 1.5 s: two ticks
  TestChild &Short = NewChild(Timed);
  TestChild &Patient = NewChild(Udp());
  // One datagram is queued for both children, so the two timeouts are compared on the same
  // arrival.
  ASSERT_EQ(Receive(Datagram(Peer, Me, 17, Counting(8))), EFI_SUCCESS);
  // The first tick leaves half a second of the 1.5, so the packet must stay; the second uses up
  // the rest.
  Ip4ChildAgeReady(&Short.Context);
  EXPECT_EQ(Short.Context.ReadyCount, 1u);
  Ip4ChildAgeReady(&Short.Context);
  EXPECT_EQ(Short.Context.ReadyCount, 0u);
  // A timeout of 0 sets no limit, so ten ticks change nothing.
  for (int Tick = 0; Tick < 10; Tick++) Ip4ChildAgeReady(&Patient.Context);
  EXPECT_EQ(Patient.Context.ReadyCount, 1u);
}

TEST_F(Ip4DemuxTest, PacketRecycledAfterItsChildWent) {
  // Kept out of Children, because this child is destroyed inside the test and the teardown must
  // not touch it.
  auto Gone = std::make_unique<Ip4ChildContext>();
  Ip4ChildInit(&Service, Gone.get());
  Gone->State = IP4_STATE_CONFIGED;
  Gone->ConfigData = Udp();
  Gone->Interface = &Iface;
  ListAppend(&Iface.IpInstances, &Gone->InterfaceLink);
  EFI_IP4_COMPLETION_TOKEN Token{};
  Fake.BootServices.CreateEvent(0, 0, nullptr, nullptr, &Token.Event);
  // The token is queued before the datagram comes, so Receive completes it without a call to
  // Ip4ChildDeliver here.
  ASSERT_EQ(NetMapAppend(&Gone->ReceiveTokens, &Token, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Receive(Datagram(Peer, Me, 17, Counting(8))), EFI_SUCCESS);
  ASSERT_NE(Token.Packet.RxData, nullptr);
  // The child is cleaned and freed while its consumer still holds the packet.
  ListUnlink(&Gone->InterfaceLink);
  // Cuts the tie between the handed-out packet and the child. Without it, the recycling below
  // would follow a pointer into freed memory.
  Ip4ChildDetachHandedOut(Gone.get());
  NetMapFreeItems(&Gone->ReceiveTokens);
  // Overwritten before it is freed, so that a later read through a stale pointer finds junk and
  // not values that still look right.
  std::memset(static_cast<void *>(Gone.get()), 0xA5, sizeof(Ip4ChildContext));
  Gone.reset();
  // The packet must be released although its child is gone. The pool check in the teardown shows
  // whether it was.
  Fake.BootServices.SignalEvent(Token.Packet.RxData->RecycleSignal);
  Fake.BootServices.CloseEvent(Token.Event);
}

TEST_F(Ip4DemuxTest, PromiscuousReceiveReachesTheInterfacesChildren) {
  Service.MnpSettings.EnablePromiscuousReceive = TRUE;
  TestChild &Plain = NewChild(Udp());
  Post(Plain);
  const std::vector<UINT8> Stranger = Datagram(Peer, Ip(10, 0, 0, 5), 17, Counting(8));
  // EFI_NOT_FOUND shows that the datagram got past pre-processing and was refused by the children.
  EXPECT_EQ(Receive(Stranger), EFI_NOT_FOUND);
  EXPECT_FALSE(Got(Plain));
  // With a promiscuous child on the interface, every child whose protocol matches.
  EFI_IP4_CONFIG_DATA Promiscuous = Udp();
  Promiscuous.AcceptPromiscuous = TRUE;
  TestChild &Listener = NewChild(Promiscuous);
  Post(Listener);
  // Set by hand, since NewChild fills in the child's settings without telling the interface about
  // them.
  Iface.PromiscuousChild = TRUE;
  EXPECT_EQ(Receive(Stranger), EFI_SUCCESS);
  EXPECT_TRUE(Got(Plain));
  EXPECT_TRUE(Got(Listener));
}

TEST_F(Ip4DemuxTest, IcmpErrorsReachChildrenAsIcmpErrors) {
  EFI_IP4_CONFIG_DATA Config = Udp();
  Config.AcceptIcmpErrors = TRUE;
  TestChild &Child = NewChild(Config);
  Post(Child);
  std::vector<UINT8> Error = {3, 1, 0, 0, 0, 0, 0, 0};
  std::vector<UINT8> Inner = Datagram(Me, Ip(192, 168, 1, 9), 17, {});
  Error.insert(Error.end(), Inner.begin(), Inner.end());
  // An ICMP checksum covers the entire message, so it is taken after the inner header is added and
  // while its own two bytes are 0.
  UINT16 Sum = (UINT16)~NetBytesChecksum(Error.data(), (UINT32)Error.size());
  std::memcpy(&Error[2], &Sum, 2);
  // A wrong checksum is dropped; a sound one reaches the child with EFI_ICMP_ERROR.
  std::vector<UINT8> Spoilt = Error;
  // Flips a bit after the sum was stored, so the message no longer matches its checksum.
  Spoilt[1] ^= 1;
  Receive(Datagram(Peer, Me, 1, Spoilt), Ip4IcmpHandle);
  EXPECT_FALSE(Got(Child));
  Receive(Datagram(Peer, Me, 1, Error), Ip4IcmpHandle);
  ASSERT_TRUE(Got(Child));
  // The status tells the consumer that the data is an ICMP message about its traffic and not a
  // datagram of its own protocol.
  EXPECT_EQ(Child.Token.Status, EFI_ICMP_ERROR);
  EXPECT_EQ(DataOf(Child), Error);
  // Types beyond 16 and short messages are dropped.
  Recycle(Child);
  Post(Child);
  Receive(Datagram(Peer, Me, 1, {17, 0, 0, 0, 0, 0, 0, 0}), Ip4IcmpHandle);
  Receive(Datagram(Peer, Me, 1, {3, 1, 0}), Ip4IcmpHandle);
  EXPECT_FALSE(Got(Child));
}

TEST_F(Ip4DemuxTest, IgmpQueriesScheduleAndReportsSuppress) {
  // Starts with no report pending and with the last report counted as ours, so both changes made
  // by another member's report can be seen.
  Group.DelayTime = 0;
  Group.ReportedByUs = TRUE;
  auto Igmp = [](UINT8 Type, UINT8 MaxResp, IP4_ADDR GroupAddress) {
    std::vector<UINT8> M = {Type,
                            MaxResp,
                            0,
                            0,
                            (UINT8)(GroupAddress >> 24),
                            (UINT8)(GroupAddress >> 16),
                            (UINT8)(GroupAddress >> 8),
                            (UINT8)GroupAddress};
    // Summed while the checksum bytes are 0, over the 8 bytes that make up the message.
    UINT16 Sum = (UINT16)~NetBytesChecksum(M.data(), 8);
    std::memcpy(&M[2], &Sum, 2);
    return M;
  };
  const IP4_ADDR Joined = Ip(224, 1, 2, 3);
  struct Case {
    const char *Name;
    UINT8 MaxResp;
    IP4_ADDR Asked;
    INTN Delay;
  };
  const Case Cases[] = {
      {"25 tenths: 2 ticks", 25, Joined, 2},
      {"5 tenths: at least 1 tick", 5, 0, 1},
      {"another group", 25, Ip(224, 9, 9, 9), 0},
      {"the all-systems group", 25, Ip(224, 0, 0, 1), 0},
  };
  for (const Case &C : Cases) {
    // Cleared for each case, because a shorter delay left from the one before would stand against
    // the new one.
    Group.DelayTime = 0;
    Receive(Datagram(Peer, Joined, 2, Igmp(0x11, C.MaxResp, C.Asked)), Ip4IgmpHandle);
    EXPECT_EQ(Group.DelayTime, C.Delay) << C.Name;
  }
  // Every query so far had a non-zero response time, which marks no version 1 querier.
  EXPECT_EQ(Service.Igmp.V1QuerierTimer, 0);
  // A shorter delay stands against a later, longer one; a version 1 query marks a querier.
  Group.DelayTime = 1;
  // A response time of 0 is what makes a query version 1.
  Receive(Datagram(Peer, Joined, 2, Igmp(0x11, 0, 0)), Ip4IgmpHandle);
  EXPECT_EQ(Group.DelayTime, 1);
  EXPECT_EQ(Service.Igmp.V1QuerierTimer, 400);
  // Another member's report: ours is no longer due, nor ours the last.
  Receive(Datagram(Peer, Joined, 2, Igmp(0x16, 0, Joined)), Ip4IgmpHandle);
  EXPECT_EQ(Group.DelayTime, 0);
  EXPECT_FALSE(Group.ReportedByUs);
  // A wrong checksum changes nothing.
  std::vector<UINT8> Bad = Igmp(0x11, 25, Joined);
  Bad[7] ^= 1;
  Receive(Datagram(Peer, Joined, 2, Bad), Ip4IgmpHandle);
  EXPECT_EQ(Group.DelayTime, 0);
}

}  // namespace
