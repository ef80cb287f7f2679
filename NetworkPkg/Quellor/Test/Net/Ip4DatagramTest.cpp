// IPv4 datagrams between the driver and the kernel over the TAP: echo replies to the
// kernel's pings (fragmented both ways, broadcast, checksum 0), reassembly of crafted
// fragments, the transmit path with fragmentation, redirects, IGMP membership, the
// IPsec hooks and floods of hostile fragments.
#include <Ip4PacketCheck.h>
#include <Ip4Reassembly.h>
#include <IpSecDouble.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Ip4NetFixture.h"

namespace {

// Scapy's DMAC text spells the same address. Both must change together, or the crafted frames miss
// the driver and IpFrames stops recognising its answers.
constexpr uint8_t kDriverMac[6] = {0x02, 0, 0, 0, 0, 0x01};

// An IPv4 frame of the capture.
struct IpFrame {
  std::vector<uint8_t> Bytes;  // from the Ethernet header on
  bool FromDriver = false;
  // Skips the 14-byte Ethernet header. The accessors below index without bounds checks and rely on
  // IpFrames having admitted just frames with a complete IPv4 header.
  const uint8_t *Ip() const { return Bytes.data() + 14; }
  // The low four bits count 4-byte words: 0x45 gives 20 bytes, 0x46 gives 24 with one option word.
  uint32_t HeadLength() const { return (uint32_t)(Ip()[0] & 15) * 4; }
  uint16_t Id() const { return (uint16_t)(Ip()[4] << 8 | Ip()[5]); }
  uint16_t Fragment() const { return (uint16_t)(Ip()[6] << 8 | Ip()[7]); }
  // The low 13 bits count units of 8 bytes. A fragment word of 0x20B9 has the more-fragments bit
  // 0x2000 and 0xB9 = 185 units, so Offset is 1480 and More is true.
  uint32_t Offset() const { return (uint32_t)(Fragment() & 0x1FFF) * 8; }
  bool More() const { return (Fragment() & 0x2000) != 0; }
  uint8_t Ttl() const { return Ip()[8]; }
  uint8_t Protocol() const { return Ip()[9]; }
  std::string Src() const { return Dotted(Ip() + 12); }
  std::string Dst() const { return Dotted(Ip() + 16); }
  uint32_t Total() const { return (uint32_t)(Ip()[2] << 8 | Ip()[3]); }
  const uint8_t *Payload() const { return Ip() + HeadLength(); }
  // Computed from the header's total length and not from the frame size, so Ethernet padding
  // behind a short datagram is not counted as payload.
  uint32_t PayloadLength() const { return Total() - HeadLength(); }
  static std::string Dotted(const uint8_t *A) {
    return std::to_string(A[0]) + "." + std::to_string(A[1]) + "." + std::to_string(A[2]) + "." +
           std::to_string(A[3]);
  }
};

class Ip4DatagramTest : public Ip4NetFixture {
 protected:
  void SetUp() override {
    Ip4NetFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this check the
    // code would go on to use a Config2 that may not have been set up.
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(SetStatic(Ip(192, 0, 2, 2), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  }
  void TearDown() override {
    Ip4NetFixture::TearDown();
    // An IPsec double of the test is gone with its platform.
    Ip4IpsecInstalled = FALSE;
    // Both globals outlive the fixture, so a pointer left here would be seen by the next test in
    // the process.
    mIpSec = nullptr;
  }

  // Runs a shell command in the namespace while the platform runs, until it ends.
  net_test::Outcome Peer(const std::string &Command, int TimeoutMs) {
    // The marker lets the loop notice the end of the command from its output, without a blocking
    // wait. The semicolon prints it even if the command failed.
    int Id = Ns->Start({"sh", "-c", Command + "; echo __peer_end__"});
    auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < End) {
      // The predicate is false on purpose: this just runs the platform for a slice of time. The
      // driver can answer the peer only while the platform runs, so a plain blocking wait here
      // would leave its pings unanswered.
      RunUntil([] { return false; }, 20);
      if (Ns->WaitForOutput(Id, "__peer_end__", 1)) break;
    }
    return Ns->Wait(Id, 5000);
  }
  // A scapy peer: Script runs with IFACE, KMAC (the kernel side's MAC) and DMAC (the
  // driver's) defined.
  net_test::Outcome Scapy(const std::string &Script, int TimeoutMs = 20000) {
    // The counter gives every script of a test its own file name, so a later one does not
    // overwrite an earlier one.
    std::filesystem::path File = Ns->Dir() / ("peer" + std::to_string(Scripts++) + ".py");
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before Python opens it. The script's last line prints "sent", so finding that word
    // means it ran to its end without an exception.
    std::ofstream(File) << "from scapy.all import *\nconf.verb = 0\nIFACE = '" << Ns->Tap() << "'\nKMAC = '"
                        << Ns->KernelMac() << "'\nDMAC = '02:00:00:00:00:01'\n"
                        << "def out(p):\n    sendp(Ether(src=KMAC, dst=DMAC) / p, iface=IFACE)\n"
                        << Script << "\nprint('sent', flush=True)\n";
    return Peer(std::string(net_test::kPython) + " " + File.string(), TimeoutMs);
  }
  std::vector<IpFrame> IpFrames() {
    std::vector<IpFrame> Out;
    for (auto &F : Frames()) {
      // 34 bytes are the Ethernet header and the shortest IPv4 header. Type 0x0800 and version 4
      // then keep ARP and other traffic out of the result.
      if (F.size() < 34 || F[12] != 0x08 || F[13] != 0x00 || (F[14] >> 4) != 4) continue;
      IpFrame Frame;
      // Has to come before the move on the next line, which takes the bytes out of F.
      Frame.FromDriver = memcmp(F.data() + 6, kDriverMac, 6) == 0;
      Frame.Bytes = std::move(F);
      // A header with options is longer than the 20 bytes checked above, so its stated length is
      // tested against the frame as well.
      if (Frame.Bytes.size() < 14 + Frame.HeadLength()) continue;
      Out.push_back(std::move(Frame));
    }
    return Out;
  }
  // The driver's echo replies (first fragments or whole) with ICMP identifier Ident.
  int RepliesFor(uint16_t Ident) {
    // Counting at offset 0 counts a fragmented reply once, and the ICMP header with the identifier
    // is found just in that fragment. Type 0 is an echo reply; the identifier is read high byte
    // first.
    int Count = 0;
    for (auto &F : IpFrames())
      if (F.FromDriver && F.Protocol() == 1 && F.Offset() == 0 && F.Payload()[0] == 0 &&
          (F.Payload()[4] << 8 | F.Payload()[5]) == Ident)
        Count++;
    return Count;
  }
  // Identifications of the driver's datagrams: one per datagram, each one more than the last.
  void ExpectConsecutiveIdentifications() {
    std::vector<uint16_t> Ids;
    for (auto &F : IpFrames())
      if (F.FromDriver && F.Offset() == 0) Ids.push_back(F.Id());
    // The cast keeps the comparison in 16 bits, so 65535 followed by 0 counts as consecutive. With
    // fewer than two datagrams captured there is nothing to compare and the check passes.
    for (size_t I = 1; I < Ids.size(); I++)
      EXPECT_EQ((uint16_t)(Ids[I - 1] + 1), Ids[I]) << "datagram " << I << " of " << Ids.size();
  }
  // Goes from the protocol pointer back to the driver's structure around it, so it is valid just
  // for protocols that this driver's children expose.
  Ip4ChildContext *ChildOf(EFI_IP4_PROTOCOL *Ip4) { return IP4_CHILD_FROM_PROTOCOL(Ip4); }
  EFI_IP4_PROTOCOL *UdpChild(bool RawData = false) {
    EFI_IP4_PROTOCOL *Ip4 = NewChild();
    EFI_IP4_CONFIG_DATA Config = ChildConfig({}, {}, true);
    Config.RawData = RawData;
    Config.AcceptBroadcast = TRUE;
    // A refused configuration is recorded as a failure, but the child is returned all the same and
    // the test goes on with it.
    EXPECT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
    return Ip4;
  }
  int Scripts = 0;
};

TEST_F(Ip4DatagramTest, KernelPingsAreAnswered) {
  // 200 at 10 ms: all answered (a frame or two may go under a heavily loaded machine).
  net_test::Outcome Many = Peer("ping -c 200 -i 0.01 -W 2 192.0.2.2", 30000);
  // Stays -1 if the summary line is missing, so the comparison below fails. In "200 packets
  // transmitted, 199 received" the search runs back from " received" to the comma, and stoi skips
  // the blank and reads 199.
  int Received = -1;
  size_t At = Many.Out.find(" received");
  if (At != std::string::npos) Received = std::stoi(Many.Out.substr(Many.Out.rfind(',', At) + 1));
  EXPECT_GE(Received, 196) << Many.Out << Many.Err;
  // 8,000 bytes both ways: the kernel's request and the reply in six fragments, last first.
  net_test::Outcome Big = Peer("ping -c 3 -i 0.3 -W 2 -s 8000 192.0.2.2", 10000);
  EXPECT_TRUE(Big.Has("3 received")) << Big.Out << Big.Err;
  std::vector<std::vector<uint32_t>> Replies;
  for (auto &F : IpFrames()) {
    // Whole replies, at offset 0 with no more to follow, belong to the small pings and are passed
    // over.
    if (!F.FromDriver || F.Protocol() != 1 || (F.Offset() == 0 && !F.More())) continue;
    // 8,000 data bytes and the 8-byte ICMP header make 8,008. Five fragments of 1,480 cover 7,400,
    // leaving 608 for the one at offset 7400. As that one leaves first, seeing it opens the list
    // for a new reply.
    if (F.Offset() == 7400) Replies.emplace_back();
    if (!Replies.empty()) Replies.back().push_back(F.Offset());
  }
  ASSERT_GE(Replies.size(), 3u);
  for (auto &Offsets : Replies) EXPECT_EQ(Offsets, (std::vector<uint32_t>{7400, 5920, 4440, 2960, 1480, 0}));
  // To the subnet broadcast: answered from the interface address.
  net_test::Outcome Broadcast = Peer("ping -b -c 2 -i 0.3 -W 2 192.0.2.255", 10000);
  EXPECT_TRUE(Broadcast.Has("from 192.0.2.2")) << Broadcast.Out << Broadcast.Err;
  // A request with checksum 0: answered with a correct checksum and time to live 64.
  net_test::Outcome Zero = Scapy(
      "out(IP(src='192.0.2.1', dst='192.0.2.2') / ICMP(id=0x4242, seq=7, chksum=0) / "
      "b'zero sum')");
  ASSERT_TRUE(Zero.Has("sent")) << Zero.Err;
  RunUntil([&] { return RepliesFor(0x4242) > 0; }, 3000);
  bool Seen = false;
  for (auto &F : IpFrames())
    if (F.FromDriver && F.Protocol() == 1 && F.PayloadLength() >= 8 &&
        (F.Payload()[4] << 8 | F.Payload()[5]) == 0x4242) {
      // Without this flag the loop would pass with nothing checked if no reply had been captured.
      Seen = true;
      EXPECT_EQ(F.Ttl(), 64);
      // Summing a block together with its own correct checksum field gives 0xFFFF, so the expected
      // value need not be computed separately.
      EXPECT_EQ(NetBytesChecksum(F.Payload(), F.PayloadLength()), 0xFFFF);
      EXPECT_EQ(NetBytesChecksum(F.Ip(), F.HeadLength()), 0xFFFF);
    }
  EXPECT_TRUE(Seen);
  // One from the broadcast address is not answered (the reply would go to all).
  ASSERT_TRUE(Scapy("out(IP(src='255.255.255.255', dst='192.0.2.2') / ICMP(id=0x4343, seq=1))").Has("sent"));
  // An absence cannot be waited for, so the platform gets a fixed time in which a wrong reply
  // would show up.
  RunUntil([] { return false; }, 500);
  EXPECT_EQ(RepliesFor(0x4343), 0);
  ExpectConsecutiveIdentifications();
}

TEST_F(Ip4DatagramTest, CraftedFragmentsReassembledOrDropped) {
  // Each case: an echo request of Size bytes (ICMP identifier = case number) sent as
  // fragments (start, end, flags); answered only when it can be put together.
  std::string Script = R"(
cases = [
  (64, [(32, 64, 0), (16, 32, 1), (0, 16, 1)], 'reverse order'),
  (64, [(0, 32, 1), (8, 16, 1), (32, 64, 0)], 'duplicate inside one held'),
  (64, [(0, 32, 1), (0, 16, 1), (32, 64, 0)], 'same start shorter'),
  (64, [(0, 24, 1), (16, 40, 1), (32, 64, 0)], 'overlaps'),
  (64, [(0, 16, 3), (16, 64, 0)], 'DF with MF'),
  (160, [(0, 16, 1), (16, 116, 1), (112, 160, 0)], 'middle not a multiple of 8'),
  (64, [(0, 16, 1), (65512, 65552, 0)], 'End above 65,535'),
  (64, [(0, 16, 1)], 'never completed'),
]
for number, (size, pieces, name) in enumerate(cases, 1):
    message = raw(ICMP(type=8, id=number, seq=1) / (b'\xA5' * (size - 8)))
    for start, end, flags in pieces:
        data = message[start:end] if end <= len(message) else b'\x5A' * (end - start)
        out(IP(src='192.0.2.1', dst='192.0.2.2', id=0x7000 + number, proto=1, flags=flags, frag=start // 8) /
            Raw(data))
)";
  // In the script flag 1 is more-fragments, 2 is do-not-fragment and 3 is both. The numbers are
  // byte positions, sent as start // 8. Case 6's middle piece is 116 - 16 = 100 bytes, not a
  // multiple of 8, and case 7's last piece ends at 65,552.
  net_test::Outcome Sent = Scapy(Script);
  ASSERT_TRUE(Sent.Has("sent")) << Sent.Err;
  // Case 4 is the last one that can be answered, so its reply means the earlier ones were handled
  // too. The extra time after it lets a wrong answer to cases 5 to 8 appear.
  RunUntil([&] { return RepliesFor(4) > 0; }, 3000);
  RunUntil([] { return false; }, 500);
  const bool Answered[] = {true, true, true, true, false, false, false, false};
  // An exact 1 for the good cases also catches a message answered twice because of its duplicate
  // or overlapping pieces.
  for (int Number = 1; Number <= 8; Number++)
    EXPECT_EQ(RepliesFor((uint16_t)Number), Answered[Number - 1] ? 1 : 0) << "case " << Number;
  // The incomplete ones wait out their life, then nothing of them is held.
  EXPECT_GE(Service->Reassembly.EntryCount, 3u);
  // Calls the ageing step by hand once per second of life, so the test need not wait that time
  // out.
  for (int Second = 0; Second < IP4_REASSEMBLY_LIFE; Second++) Ip4ReassemblyAge(&Service->Reassembly);
  EXPECT_EQ(Service->Reassembly.EntryCount, 0u);
  // The byte count has to fall along with the entries; a remainder would use up the reassembly
  // budget for good.
  EXPECT_EQ(Service->Reassembly.HeldBytes, 0u);
}

TEST_F(Ip4DatagramTest, TransmitFragmentsAndDestinations) {
  EFI_IP4_PROTOCOL *Ip4 = UdpChild();
  // The socket ends by itself after three seconds without a datagram, which lets the Wait at the
  // end of the test collect its output.
  int Listener = Ns->Start({net_test::kPython, "-c",
                            "import socket, sys\n"
                            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                            "s.bind(('192.0.2.1', 9999))\n"
                            "s.settimeout(3)\n"
                            "print('listening', flush=True)\n"
                            "try:\n"
                            "    while True: print('got', len(s.recv(70000)), flush=True)\n"
                            "except socket.timeout: pass\n"});
  // The socket has to be bound before the first datagram leaves, or the kernel would have no
  // receiver for it.
  ASSERT_TRUE(Ns->WaitForOutput(Listener, "listening", 5000));
  // UDP datagrams of Size bytes in all (header included, checksum 0).
  auto Udp = [](size_t Size) {
    std::vector<uint8_t> D(Size, 0x33);
    // Source port 0x1388 is 5000 and destination port 0x270F is 9999, the listener's. The length
    // field covers the header as well, and a UDP checksum of 0 over IPv4 means that none was
    // computed.
    D[0] = 0x13, D[1] = 0x88, D[2] = 0x27, D[3] = 0x0F, D[4] = (uint8_t)(Size >> 8), D[5] = (uint8_t)Size;
    D[6] = D[7] = 0;
    return D;
  };
  // The router alert option: type 0x94, length 4, value 0. It fills one option word, so the header
  // grows from 20 to 24 bytes.
  uint8_t RouterAlert[4] = {0x94, 0x04, 0x00, 0x00};
  struct Case {
    const char *Name;
    EFI_IPv4_ADDRESS To;
    size_t Size;
    bool Options;
    bool DontFragment;
    EFI_STATUS Status;
    std::vector<uint32_t> Offsets;  // in the order the frames left
    uint32_t HeadLength;
  };
  // With a 20-byte header 1,480 bytes fit in a frame, so 3,000 split at 0, 1480 and 2960. With 24
  // bytes 1,476 would fit, but fragments must be multiples of 8, hence 1472 and 2944. At 1,481
  // bytes the datagram is one byte too big and must not be split, so no frame may leave.
  const Case Cases[] = {
      {"3,000 bytes", Ip(192, 0, 2, 1), 3000, false, false, EFI_SUCCESS, {2960, 1480, 0}, 20},
      {"4 option bytes", Ip(192, 0, 2, 1), 3000, true, false, EFI_SUCCESS, {2944, 1472, 0}, 24},
      {"exactly the link's payload", Ip(192, 0, 2, 1), 1480, false, false, EFI_SUCCESS, {0}, 20},
      {"do-not-fragment too big", Ip(192, 0, 2, 1), 1481, false, true, EFI_BAD_BUFFER_SIZE, {}, 20},
      {"224.0.0.9", Ip(224, 0, 0, 9), 100, false, false, EFI_SUCCESS, {0}, 20},
      {"subnet broadcast", Ip(192, 0, 2, 255), 100, false, false, EFI_SUCCESS, {0}, 20},
  };
  size_t Seen = IpFrames().size();
  for (const Case &C : Cases) {
    std::vector<uint8_t> Data = Udp(C.Size);
    // Made with size 0 because its transmit data is replaced below. Data is declared before it and
    // has to stay alive until the token completes.
    Datagram D(Bs, C.To, 0);
    D.Tx.TotalDataLength = (UINT32)Data.size();
    D.Tx.FragmentTable[0] = {(UINT32)Data.size(), Data.data()};
    if (C.Options) {
      D.Tx.OptionsLength = sizeof(RouterAlert);
      D.Tx.OptionsBuffer = RouterAlert;
    }
    // After the source and an empty gateway come protocol 17 (UDP), type of service 0, time to
    // live 64 and the do-not-fragment flag. The next line attaches it for the one case that needs
    // it.
    EFI_IP4_OVERRIDE_DATA Override{Ip(192, 0, 2, 2), {}, 17, 0, 64, TRUE};
    if (C.DontFragment) D.Tx.OverrideData = &Override;
    ASSERT_EQ(Ip4->Transmit(Ip4, &D.Token), C.Status) << C.Name;
    if (C.Status == EFI_SUCCESS) {
      ASSERT_TRUE(RunUntil([&] { return D.Token.Status != EFI_NOT_READY; }, 5000)) << C.Name;
      EXPECT_EQ(D.Token.Status, EFI_SUCCESS) << C.Name;
    }
    RunUntil([] { return false; }, 100);
    std::vector<IpFrame> All = IpFrames();
    std::vector<uint32_t> Offsets;
    for (size_t I = Seen; I < All.size(); I++) {
      const IpFrame &F = All[I];
      // Frames sent to other destinations in the meantime are ignored, so Offsets holds the case's
      // own fragments in their order on the link.
      if (!F.FromDriver || F.Dst() != IpFrame::Dotted(C.To.Addr)) continue;
      Offsets.push_back(F.Offset());
      EXPECT_EQ(F.HeadLength(), C.HeadLength) << C.Name;
      // More must be set exactly while data follows: the fragment at 1480 ends at 2960, short of
      // 3,000, while the one at 2960 carries 40 bytes and ends there.
      EXPECT_EQ(F.More(), F.Offset() + F.PayloadLength() < C.Size) << C.Name;
      EXPECT_EQ(NetBytesChecksum(F.Ip(), F.HeadLength()), 0xFFFF) << C.Name;
      if (C.To.Addr[0] == 224) EXPECT_EQ(memcmp(F.Bytes.data(), "\x01\x00\x5E\x00\x00\x09", 6), 0) << C.Name;
      if (C.To.Addr[3] == 255) EXPECT_EQ(memcmp(F.Bytes.data(), "\xFF\xFF\xFF\xFF\xFF\xFF", 6), 0) << C.Name;
    }
    EXPECT_EQ(Offsets, C.Offsets) << C.Name;
    // Moves the start past the frames examined so far, so that the next case does not count them
    // again.
    Seen = All.size();
    Bs->CloseEvent(D.Token.Event);
  }
  const uint8_t Broadcast[4] = {192, 0, 2, 255};
  EXPECT_EQ(ArpRequestsFor(Broadcast), 0);
  ExpectConsecutiveIdentifications();
  net_test::Outcome Heard = Ns->Wait(Listener, 15000);
  // The kernel reports the sizes without the 8-byte UDP header: 3,000 gives 2,992 twice, the
  // second time with options, and 1,480 gives 1,472. Receiving them shows that fragments sent last
  // first can be reassembled by a real stack.
  EXPECT_TRUE(Heard.Has("got 2992\ngot 2992\ngot 1472")) << Heard.Out << Heard.Err;
}

// A datagram whose last frame cannot be queued leaves none of its fragments behind.
TEST_F(Ip4DatagramTest, FailedDatagramCancelsItsFragments) {
  EFI_IP4_PROTOCOL *Ip4 = UdpChild();
  // The driver keeps pointers to the queued tokens, so the datagrams live on the heap: growth of
  // the vector moves the pointers but not the tokens.
  std::vector<std::unique_ptr<Datagram>> Waiting;
  // The frames wait for the hop's hardware address, and two places in its queue are left free for
  // the datagram below.
  for (int Index = 0; Index < IP4_ARP_WAIT_PER_HOP - 2; Index++) {
    Waiting.push_back(std::make_unique<Datagram>(Bs, Ip(192, 0, 2, 77)));
    ASSERT_EQ(Ip4->Transmit(Ip4, &Waiting.back()->Token), EFI_SUCCESS);
  }
  Ip4LinkInterface *If = Service->PrimaryInterface;
  ASSERT_EQ(If->ArpWaitingFrames, (UINT32)IP4_ARP_WAIT_PER_HOP - 2);
  // Three fragments: the two sent first fill the hop's queue, the one at offset 0 fails.
  Datagram Big(Bs, Ip(192, 0, 2, 77), 3000);
  EXPECT_EQ(Ip4->Transmit(Ip4, &Big.Token), EFI_NO_MAPPING);
  // The two fragments already queued were withdrawn again, leaving the count where it was before
  // the failure.
  EXPECT_EQ(If->ArpWaitingFrames, (UINT32)IP4_ARP_WAIT_PER_HOP - 2);
  // The earlier datagrams must still be pending: cleaning up after the failed one may not take
  // their tokens with it.
  EXPECT_EQ(NetMapHasNoItems(&ChildOf(Ip4)->SendTokens), FALSE);
  Ip4->Cancel(Ip4, nullptr);
  EXPECT_EQ(If->ArpWaitingFrames, 0u);
  EXPECT_TRUE(NetMapHasNoItems(&ChildOf(Ip4)->SendTokens));
  for (auto &D : Waiting) Bs->CloseEvent(D->Token.Event);
  Bs->CloseEvent(Big.Token.Event);
}

TEST_F(Ip4DatagramTest, RedirectsMoveTheChildsCachedHop) {
  EFI_IPv4_ADDRESS Gateway = Ip(192, 0, 2, 1);
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeGateway, 4, &Gateway), EFI_SUCCESS);
  EFI_IP4_PROTOCOL *Ip4 = UdpChild();
  Datagram Far(Bs, Ip(198, 51, 100, 9));
  // This transmit creates the cached route that the redirects below try to change. The destination
  // is off the subnet, so it starts out with the gateway as next hop.
  ASSERT_EQ(Ip4->Transmit(Ip4, &Far.Token), EFI_SUCCESS);
  ASSERT_TRUE(RunUntil([&] { return Far.Token.Status != EFI_NOT_READY; }, 5000));
  Ip4RoutingTable *Routes = ChildOf(Ip4)->Routes;
  auto Hop = [&] {
    Ip4CachedRoute *Entry = Ip4CachedRouteFind(Routes, 0xC6336409u, 0xC0000202u);
    if (Entry == nullptr) return 0u;
    IP4_ADDR Next = Entry->NextHop;
    Ip4CachedRouteRelease(Entry);
    return Next;
  };
  ASSERT_EQ(Hop(), 0xC0000201u);
  struct Case {
    const char *Name, *From, *Gateway;
    IP4_ADDR After;
  };
  const Case Cases[] = {
      {"gateway off the subnet", "192.0.2.1", "10.9.9.9", 0xC0000201u},
      {"from a router that is not the hop", "192.0.2.7", "192.0.2.3", 0xC0000201u},
      {"on the subnet", "192.0.2.1", "192.0.2.3", 0xC0000203u},
  };
  for (const Case &C : Cases) {
    // A redirect carries the header of the datagram that caused it. Its source and destination
    // have to be those of the cached route, or the driver could not tell which entry is meant.
    std::string Script = std::string("out(IP(src='") + C.From +
                         "', dst='192.0.2.2') / ICMP(type=5, code=1, gw='" + C.Gateway +
                         "') / IP(src='192.0.2.2', dst='198.51.100.9', proto=17) / UDP(sport=1, dport=2))";
    net_test::Outcome Sent = Scapy(Script);
    ASSERT_TRUE(Sent.Has("sent")) << Sent.Err;
    RunUntil([] { return false; }, 300);
    EXPECT_EQ(Hop(), C.After) << C.Name;
  }
  Bs->CloseEvent(Far.Token.Event);
}

TEST_F(Ip4DatagramTest, GroupsAreReportedAndLearnt) {
  // The TAP in a bridge: its snooping learns the groups reported from the TAP port.
  net_test::Outcome Bridge = Peer(
      "ip addr flush dev zt0 && ip link add br0 type bridge mcast_snooping 1 && ip link set zt0 master br0 "
      "&& "
      "ip addr add 192.0.2.1/24 dev br0 && ip link set br0 up",
      5000);
  ASSERT_EQ(Bridge.Code, 0) << Bridge.Err;
  EFI_IP4_PROTOCOL *Ip4 = UdpChild();
  EFI_IPv4_ADDRESS Group = Ip(239, 1, 2, 3), Other = Ip(239, 1, 2, 4);
  // Counts the driver's messages of one type to one address and checks their form on the way. Type
  // 0x16 is a version 2 report, 0x12 a version 1 report and 0x17 a leave. They need time to live 1
  // and the router alert option, hence the 24-byte header.
  auto Igmp = [&](uint8_t Type, const std::string &Dst) {
    int Count = 0;
    for (auto &F : IpFrames())
      if (F.FromDriver && F.Protocol() == 2 && F.Payload()[0] == Type && F.Dst() == Dst) {
        Count++;
        EXPECT_EQ(F.Ttl(), 1);
        EXPECT_EQ(F.HeadLength(), 24u);
        EXPECT_EQ(memcmp(F.Ip() + 20, "\x94\x04\x00\x00", 4), 0);
        EXPECT_EQ(NetBytesChecksum(F.Payload(), 8), 0xFFFF);
      }
    return Count;
  };
  ASSERT_EQ(Ip4->Groups(Ip4, TRUE, &Group), EFI_SUCCESS);
  RunUntil([&] { return Igmp(0x16, "239.1.2.3") > 0; }, 2000);
  EXPECT_EQ(Igmp(0x16, "239.1.2.3"), 1);
  net_test::Outcome Mdb = Peer("bridge mdb show", 5000);
  EXPECT_TRUE(Mdb.Has("239.1.2.3")) << Mdb.Out << Mdb.Err;
  // Leaving sends the leave message to all routers.
  ASSERT_EQ(Ip4->Groups(Ip4, FALSE, &Group), EFI_SUCCESS);
  RunUntil([&] { return Igmp(0x17, "224.0.0.2") > 0; }, 2000);
  EXPECT_EQ(Igmp(0x17, "224.0.0.2"), 1);

  // A version 1 querier: reports are version 1 for 400 seconds and leaving is silent.
  net_test::Outcome Query = Scapy(
      "out(IP(src='192.0.2.1', dst='224.0.0.1', ttl=1, proto=2) / Raw(bytes([0x11, 0, 0xEE, 0xFF, 0, 0, 0, "
      "0])))");
  // A response time of 0 is what marks the query as version 1. Its one nonzero word is 0x1100,
  // whose complement 0xEEFF is the checksum in the message.
  ASSERT_TRUE(Query.Has("sent")) << Query.Err;
  RunUntil([&] { return Service->Igmp.V1QuerierTimer != 0; }, 2000);
  // One less than 400 is allowed, since a tick may pass between the query's arrival and this
  // check.
  EXPECT_GE(Service->Igmp.V1QuerierTimer, 399);
  ASSERT_EQ(Ip4->Groups(Ip4, TRUE, &Other), EFI_SUCCESS);
  RunUntil([&] { return Igmp(0x12, "239.1.2.4") > 0; }, 2000);
  EXPECT_EQ(Igmp(0x12, "239.1.2.4"), 1);
  EXPECT_EQ(Igmp(0x16, "239.1.2.4"), 0);
  // A query with MaxRespTime 25 for the group: a report is due in 2 ticks (counted
  // here with the service's tick held, then let run).
  ASSERT_EQ(Bs->SetTimer(Service->TickTimer, TimerCancel, 0), EFI_SUCCESS);
  // The lookup takes the group in network byte order, so the address bytes are copied as they
  // stand and not converted.
  IP4_ADDR Network;
  memcpy(&Network, Other.Addr, 4);
  Ip4MulticastGroup *Member = Ip4MembershipLookup(&Service->Igmp, Network);
  ASSERT_NE(Member, nullptr);
  // Joining may have left a delay of its own. Cleared here, a nonzero value can come just from the
  // query that follows.
  Member->DelayTime = 0;
  // The checksum is computed with its own field zero. The words 0x1119, 0xEF01 and 0x0204 add up
  // to 0x021F with the carry folded in, so 0xFDE0 goes into bytes 2 and 3.
  const std::string SpecificQuery =
      "m = bytes([0x11, 25, 0, 0, 239, 1, 2, 4])\n"
      "s = checksum(m)\n"
      "out(IP(src='192.0.2.1', dst='239.1.2.4', ttl=1, proto=2) / Raw(m[:2] + bytes([s >> 8, s & 255]) + "
      "m[4:]))";
  net_test::Outcome Specific = Scapy(SpecificQuery);
  ASSERT_TRUE(Specific.Has("sent")) << Specific.Err;
  RunUntil([&] { return Member->DelayTime != 0; }, 2000);
  EXPECT_EQ(Member->DelayTime, 2);
  ASSERT_EQ(Bs->SetTimer(Service->TickTimer, TimerPeriodic, IP4_TIMER_TICK), EFI_SUCCESS);
  // One version 1 report was already sent on joining, so the answer to the query is the second.
  RunUntil([&] { return Igmp(0x12, "239.1.2.4") > 1; }, 4000);
  EXPECT_EQ(Igmp(0x12, "239.1.2.4"), 2);
  EXPECT_EQ(Member->DelayTime, 0);
  // Another member's report first: ours is dropped.
  ASSERT_EQ(Bs->SetTimer(Service->TickTimer, TimerCancel, 0), EFI_SUCCESS);
  ASSERT_TRUE(Scapy(SpecificQuery).Has("sent"));
  RunUntil([&] { return Member->DelayTime != 0; }, 2000);
  EXPECT_EQ(Member->DelayTime, 2);
  net_test::Outcome Report = Scapy(
      "m = bytes([0x16, 0, 0, 0, 239, 1, 2, 4])\n"
      "s = checksum(m)\n"
      "out(IP(src='192.0.2.9', dst='239.1.2.4', ttl=1, proto=2) / Raw(m[:2] + bytes([s >> 8, s & 255]) + "
      "m[4:]))");
  ASSERT_TRUE(Report.Has("sent")) << Report.Err;
  RunUntil([&] { return Member->DelayTime == 0; }, 2000);
  EXPECT_EQ(Member->DelayTime, 0);
  // With the flag clear another member is known to have reported last. The group may then be left
  // without a leave message, as the end of this test checks.
  EXPECT_FALSE(Member->ReportedByUs);
  ASSERT_EQ(Bs->SetTimer(Service->TickTimer, TimerPeriodic, IP4_TIMER_TICK), EFI_SUCCESS);
  ASSERT_EQ(Ip4->Groups(Ip4, FALSE, &Other), EFI_SUCCESS);
  RunUntil([] { return false; }, 300);
  EXPECT_EQ(Igmp(0x17, "224.0.0.2"), 1);  // still only the first leave
}

TEST_F(Ip4DatagramTest, IpsecPaths) {
  struct Case {
    const char *Name;
    host_network::IpSecMode Mode;
    bool PingAnswered;     // the kernel's ping
    bool DataInverted;     // what the child received went through the double
    EFI_STATUS Transmit;   // the child's datagram
    uint8_t FirstSent;     // its first byte on the link
    UINT32 MaxPacketLess;  // below the link's payload
  };
  // The double inverts data in the last two modes: the ping's type 8 becomes 0xF7, which is no
  // echo request, and the datagram's 0x5A leaves as 0xA5. In tunnel mode the first byte sent is
  // 0x45, the start of an inner IPv4 header.
  const Case Cases[] = {
      {"pass", host_network::IpSecMode::Pass, true, false, EFI_SUCCESS, 0x5A, IP4_IPSEC_OVERHEAD},
      {"off", host_network::IpSecMode::Off, true, false, EFI_SUCCESS, 0x5A, 0},
      {"fail", host_network::IpSecMode::Fail, false, false, EFI_ACCESS_DENIED, 0, IP4_IPSEC_OVERHEAD},
      {"fragments", host_network::IpSecMode::Fragments, false, true, EFI_SUCCESS, 0xA5, IP4_IPSEC_OVERHEAD},
      // (the tunnel's answer leads with the inner header)
      {"tunnel", host_network::IpSecMode::Tunnel, false, true, EFI_SUCCESS, 0x45, IP4_IPSEC_OVERHEAD},
  };
  EFI_IP4_PROTOCOL *Ip4 = UdpChild();
  for (const Case &C : Cases) {
    auto Double = std::make_unique<host_network::IpSecDouble>(*P, C.Mode);
    ASSERT_EQ(Double->Install(), EFI_SUCCESS) << C.Name;
    // The driver's watch takes the first one; later ones are handed to it here.
    RunUntil([] { return Ip4IpsecInstalled; }, 500);
    if (!Ip4IpsecInstalled) {
      ASSERT_EQ(Bs->LocateProtocol(&gEfiIpSec2ProtocolGuid, nullptr, &mIpSec), EFI_SUCCESS);
      Ip4IpsecInstalled = TRUE;
    }
    // The kernel's ping (the ICMP message inverted is no echo request).
    net_test::Outcome Ping = Peer("ping -c 1 -W 1 192.0.2.2", 5000);
    EXPECT_EQ(Ping.Has("1 received"), C.PingAnswered) << C.Name << Ping.Out;
    EXPECT_EQ(Service->MaxPacketSize, Service->BaseMaxPacketSize - C.MaxPacketLess) << C.Name;
    // A UDP datagram to the child.
    EFI_IP4_COMPLETION_TOKEN Token{};
    // An event without a notify function is enough, because the test watches the token itself.
    ASSERT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &Token.Event), EFI_SUCCESS);
    ASSERT_EQ(Ip4->Receive(Ip4, &Token), EFI_SUCCESS);
    net_test::Outcome Sent = Scapy(
        "out(IP(src='192.0.2.1', dst='192.0.2.2') / UDP(sport=7, dport=9, chksum=0) / b'\\x01\\x02\\x03')");
    ASSERT_TRUE(Sent.Has("sent")) << Sent.Err;
    bool Got = RunUntil([&] { return Token.Packet.RxData != nullptr; }, 2000);
    // Fail mode is the one case in which both flags are false: the packet is dropped and the token
    // stays queued.
    EXPECT_EQ(Got, C.PingAnswered || C.DataInverted) << C.Name;
    if (Got) {
      const EFI_IP4_RECEIVE_DATA *Rx = Token.Packet.RxData;
      // The 8-byte UDP header and three data bytes. Index 8 is thus the first data byte, 0x01, or
      // 0xFE once inverted.
      ASSERT_EQ(Rx->DataLength, 11u) << C.Name;
      auto *Bytes = static_cast<const uint8_t *>(Rx->FragmentTable[0].FragmentBuffer);
      EXPECT_EQ(Bytes[8], C.DataInverted ? 0xFE : 0x01) << C.Name;
      Bs->SignalEvent(Rx->RecycleSignal);
    } else {
      // The token is still in the driver's hands, so it has to be taken back before its event is
      // closed and it goes out of scope.
      Ip4->Cancel(Ip4, &Token);
    }
    Bs->CloseEvent(Token.Event);
    // The child's datagram to the kernel.
    size_t Before = IpFrames().size();
    Datagram D(Bs, Ip(192, 0, 2, 1), 16);
    EXPECT_EQ(Ip4->Transmit(Ip4, &D.Token), C.Transmit) << C.Name;
    if (C.Transmit == EFI_SUCCESS) {
      ASSERT_TRUE(RunUntil([&] { return D.Token.Status != EFI_NOT_READY; }, 3000)) << C.Name;
      std::vector<IpFrame> All = IpFrames();
      ASSERT_GT(All.size(), Before) << C.Name;
      const IpFrame &Last = All.back();
      EXPECT_EQ(Last.Payload()[0], C.FirstSent) << C.Name;
    }
    Bs->CloseEvent(D.Token.Event);
    EXPECT_EQ(Double->Outstanding(), 0u) << C.Name << ": every buffer given back";
    // The double goes first, then the globals that may still point at it. Restoring the packet
    // size lets the next mode start from the link's own value, without an overhead subtracted
    // earlier.
    Double.reset();
    Ip4IpsecInstalled = FALSE;
    mIpSec = nullptr;
    Service->MaxPacketSize = Service->BaseMaxPacketSize;
  }
}

// Floods of hostile fragments for Seconds each: pool and time per frame stay bounded,
// and the driver still answers pings.
class Ip4FloodTest : public Ip4DatagramTest {
 protected:
  // Set in the constructor, which runs before SetUp. Storing a flood's frames would take memory
  // without end, and the checks here read the driver's counters and the peer's output instead of
  // captured frames.
  Ip4FloodTest() { CaptureFrames = false; }
};

TEST_F(Ip4FloodTest, FragmentFloodsStayWithinTheBounds) {
  const char *Seconds = getenv("ZORN_FLOOD_SECONDS");
  int Duration = Seconds != nullptr ? atoi(Seconds) : 30;
  struct Case {
    const char *Name, *Body;
  };
  // Raw frames through a packet socket: scapy builds them once, the loop only sends,
  // in bursts below the 256 frames the link stand-in keeps waiting for a receive.
  const Case Cases[] = {
      {"first fragments with fresh identifications",
       "frames = [raw(Ether(src=KMAC, dst=DMAC) / IP(src='192.0.2.1', dst='192.0.2.2', id=i, proto=17, "
       "flags=1) "
       "/ Raw(b'F' * 1024)) for i in range(4096)]"},
      {"tiny overlapping fragments",
       "frames = [raw(Ether(src=KMAC, dst=DMAC) / IP(src='192.0.2.1', dst='192.0.2.2', id=77, proto=17, "
       "flags=1, "
       "frag=(i * 7) % 8000) / Raw(b'T' * 64)) for i in range(4096)]"},
  };
  // The first flood opens a new datagram with each of its 4,096 identifications and so presses on
  // the entry limit. The second piles fragments into a single one: starts are mostly 7 units, 56
  // bytes, apart and carry 64 bytes, so neighbours overlap by 8.
  for (const Case &C : Cases) {
    // Bursts of 64 with a pause of 6 ms bound the rate at about 10,600 frames a second. The slice
    // serves as a counter; the frame sent is picked by n, which runs round the whole list.
    std::string Script = std::string(C.Body) +
                         "\nimport socket, time\n"
                         "s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)\n"
                         "s.bind((IFACE, 0))\n"
                         "end = time.time() + " +
                         std::to_string(Duration) +
                         "\nn = 0\n"
                         "while time.time() < end:\n"
                         "    for f in frames[:64]:\n"
                         "        s.send(frames[n % len(frames)]); n += 1\n"
                         "    time.sleep(0.006)\n"
                         "print('frames', n, flush=True)\n";
    std::filesystem::path File = Ns->Dir() / ("flood" + std::to_string(Scripts++) + ".py");
    std::ofstream(File) << "from scapy.all import *\nIFACE = '" << Ns->Tap() << "'\nKMAC = '"
                        << Ns->KernelMac() << "'\nDMAC = '02:00:00:00:00:01'\n"
                        << Script;
    // Taken before the flood starts, so that the peak measures what the flood added and not what
    // the driver already held.
    uint64_t Base = P->MemoryInUse(), Peak = Base;
    UINT32 MaxEntries = 0, MaxHeld = 0;
    int Id = Ns->Start({net_test::kPython, File.string()});
    auto Start = std::chrono::steady_clock::now();
    int Pings = 0, Answered = 0;
    while (std::chrono::steady_clock::now() - Start < std::chrono::seconds(Duration)) {
      RunUntil([] { return false; }, 100);
      Peak = std::max(Peak, P->MemoryInUse());
      MaxEntries = std::max(MaxEntries, Service->Reassembly.EntryCount);
      MaxHeld = std::max(MaxHeld, Service->Reassembly.HeldBytes);
      EXPECT_LE(Service->Reassembly.EntryCount, (UINT32)IP4_REASSEMBLY_MAX_ENTRIES);
      EXPECT_LE(Service->Reassembly.HeldBytes, IP4_REASSEMBLY_MAX_BYTES);
      // Pings once, half way through, when the reassembly table has had time to fill. Peer keeps
      // the platform running meanwhile, so the flood goes on being processed.
      if (std::chrono::steady_clock::now() - Start > std::chrono::seconds(Duration / 2) && Pings == 0) {
        Pings = 5;
        net_test::Outcome Ping = Peer("ping -c 5 -i 0.2 -W 2 192.0.2.2", 8000);
        for (const char *N : {"1 received", "2 received", "3 received", "4 received", "5 received"})
          if (Ping.Has(N)) Answered = N[0] - '0';
      }
    }
    net_test::Outcome Flood = Ns->Wait(Id, 20000);
    // Stays 0 if the script died before its last line; the check below then fails and prints the
    // script's error output.
    long Frames = 0;
    size_t At = Flood.Out.find("frames ");
    if (At != std::string::npos) Frames = std::stol(Flood.Out.substr(At + 7));
    std::cout << C.Name << ": " << Frames << " frames offered in " << Duration << " s, peak pool "
              << (Peak - Base) << " bytes above the start, reassembly at most " << MaxEntries
              << " datagrams and " << MaxHeld << " bytes, " << Answered << "/5 pings answered\n";
    EXPECT_GT(Frames, 1000) << C.Name << Flood.Err;
    EXPECT_GE(Answered, 2) << C.Name;  // (frames of a flood this fast may crowd out a ping)
    // The margin above the byte limit leaves room for bookkeeping and for frames in transit, which
    // HeldBytes need not include.
    EXPECT_LT(Peak - Base, 4u * IP4_REASSEMBLY_MAX_BYTES) << C.Name;
    // Drops what this flood left behind, so that the next case measures its base and its limits
    // from an empty table.
    Ip4ReassemblyFlush(&Service->Reassembly);
  }
}

}  // namespace
