// The TCP layer over the host's TCP service in the test's own namespace, against a Python
// peer: a receive that spans segments, a receive and a connect cut short by a timer, send,
// abort; and its throughput beside a plain socket (a disabled test: scripts/bench-tcp-io.sh).
#include <HostDevices/DevicePathServices.h>
#include <HostPlatform/Platform.h>
#include <Library/NetBuffer.h>
#include <Library/TcpIoLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <NetworkNamespace.h>
#include <TcpService.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EnterNamespace.h"

namespace {

using net_test::NetworkNamespace;

// Tests the TCP layer end to end: a Python peer in a network namespace talks to TCP children
// served by the host. SetUp enters the namespace, then builds the platform, the controller handle
// and the TCP service on it, and TearDown takes these down in reverse. A test starts the peer in a
// mode, reads its port from its output, opens a child and drives it through the library calls.
// Timers made by the tests are kept in the fixture until the end.
class TcpIoPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NET_TEST_REQUIRE_NAMESPACES();
    Ns = std::make_unique<NetworkNamespace>();
    ASSERT_TRUE(Ns->Ready());
    // Entered before the service is made, so that its connections are set up inside the namespace
    // and can reach the peer.
    Inside = std::make_unique<net_test::EnterNamespace>(Ns->Name());
    ASSERT_TRUE(Inside->Entered());
    host::PlatformConfig Config;
    Config.VirtualClock = false;  // the peer paces itself in real time
    P = std::make_unique<host::Platform>(Config);
    UefiBootServicesTableLibConstructor(P->FirmwareHandle(), P->SystemTable());
    Path = host_devices::DevicePathBuilder().PciRoot(0).Pci(3, 0).Path();
    ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Controller, &gEfiDevicePathProtocolGuid, Path.data(),
                                                     nullptr),
              EFI_SUCCESS);
    Service = std::make_unique<host_network::TcpService>(*P, Controller);
    ASSERT_EQ(Service->Install(), EFI_SUCCESS);
  }
  void TearDown() override {
    // Closing an event goes through the boot services, so this must come before the platform is
    // destroyed.
    for (EFI_EVENT Event : Timers) gBS->CloseEvent(Event);
    // The service was built on a reference to the platform, so it has to go first.
    Service.reset();
    P.reset();
    Inside.reset();
  }

  // Starts the peer in MODE; returns its port.
  UINT16 Peer(const std::string &Mode) {
    PeerId = Ns->Start({net_test::kPython, std::string(TCP_IO_PEERS) + "/tcp_io_peer.py", Mode, "127.0.0.1"});
    // The peer prints this word together with its port, so once it appears the peer can be
    // connected to and the port can be read.
    EXPECT_TRUE(Ns->WaitForOutput(PeerId, "listening", 20000)) << Ns->Stop(PeerId).Err;
    std::string Text = PeerOutput();
    // Skips the ten characters of the prefix: "listening 40123" yields 40123.
    return (UINT16)atoi(Text.c_str() + strlen("listening "));
  }
  // Reads the peer's output file from the start on each call, so it also serves to show the whole
  // output when a check fails.
  std::string PeerOutput() {
    std::ifstream In(Ns->Dir() / ("out." + std::to_string(PeerId)));
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  }
  // The station port stays zero from the initialiser, which leaves the choice of a local port to
  // the service.
  EFI_STATUS Open(TCP_IO &Io, EFI_IPv4_ADDRESS Remote, UINT16 Port) {
    TCP_IO_CONFIG_DATA Config{};
    Config.Tcp4IoConfigData.LocalIp = {{127, 0, 0, 1}};
    Config.Tcp4IoConfigData.SubnetMask = {{255, 0, 0, 0}};
    Config.Tcp4IoConfigData.RemoteIp = Remote;
    Config.Tcp4IoConfigData.RemotePort = Port;
    Config.Tcp4IoConfigData.ActiveFlag = TRUE;
    return TcpIoOpenChild(P->FirmwareHandle(), Controller, TCP_VERSION_4, &Config, &Io);
  }
  EFI_EVENT Timer(uint64_t Milliseconds) {
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Event), EFI_SUCCESS);
    // SetTimer counts in units of 100 ns: 100 ms becomes 1000000.
    EXPECT_EQ(gBS->SetTimer(Event, TimerRelative, Milliseconds * 10000), EFI_SUCCESS);
    // Kept for TearDown, so a test can pass the timer straight into a call and need not close it.
    Timers.push_back(Event);
    return Event;
  }

  std::unique_ptr<NetworkNamespace> Ns;
  std::unique_ptr<net_test::EnterNamespace> Inside;
  std::unique_ptr<host::Platform> P;
  std::vector<uint8_t> Path;
  EFI_HANDLE Controller = nullptr;
  std::unique_ptr<host_network::TcpService> Service;
  std::vector<EFI_EVENT> Timers;
  int PeerId = -1;
};

// A packet of two blocks over caller memory, 40 and 8 bytes.
struct TwoBlocks {
  TwoBlocks() {
    NetFragment Fragments[2] = {{40, A}, {8, B}};
    Packet = PacketBufferFromFragments(Fragments, 2, 0, 0, Ignore, nullptr);
  }
  // Frees the packet only. The bytes belong to this object, which must outlive each use of the
  // packet.
  ~TwoBlocks() { PacketBufferFree(Packet); }
  // The packet calls this when it is done with the outside memory; there is nothing to free.
  static VOID EFIAPI Ignore(VOID *) {}
  uint8_t A[40] = {};
  uint8_t B[8] = {};
  NetBuffer *Packet = nullptr;
};

TEST_F(TcpIoPeerTest, ReceiveSpansSegmentsThenSendAndAbort) {
  UINT16 Port = Peer("segments");
  TCP_IO Io;
  ASSERT_EQ(Open(Io, {{127, 0, 0, 1}}, Port), EFI_SUCCESS);
  ASSERT_EQ(TcpIoConnectActive(&Io, nullptr), EFI_SUCCESS);
  TwoBlocks In;
  ASSERT_NE(In.Packet, nullptr);
  // The packet has room for 48 bytes, and the call returns success only when both blocks are full,
  // however the peer cut its segments.
  ASSERT_EQ(TcpIoReceivePacket(&Io, In.Packet, FALSE, Timer(5000)), EFI_SUCCESS);
  // The peer sends the values 0 to 47 in order, so the second block must continue with 40. A lost
  // or repeated byte at a segment or block border would show here.
  for (int I = 0; I < 40; I++) ASSERT_EQ(In.A[I], I) << I;
  for (int I = 0; I < 8; I++) ASSERT_EQ(In.B[I], 40 + I) << I;

  uint8_t Reply[16];
  for (int I = 0; I < 16; I++) Reply[I] = (uint8_t)(0xF0 + I);
  NetFragment Fragment = {sizeof(Reply), Reply};
  NetBuffer *Out = PacketBufferFromFragments(&Fragment, 1, 0, 0, TwoBlocks::Ignore, nullptr);
  ASSERT_EQ(TcpIoSendPacket(&Io, Out), EFI_SUCCESS);
  // The send returns after its token has completed, so the packet is no longer in use.
  PacketBufferFree(Out);
  // The reply bytes run from 0xF0 to 0xFF, and the peer prints them in hex.
  ASSERT_TRUE(Ns->WaitForOutput(PeerId, "got f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", 10000)) << PeerOutput();
  TcpIoAbortConnection(&Io);
  TcpIoCloseChild(&Io);
  EXPECT_EQ(Io.Handle, nullptr);
  EXPECT_EQ(Service->Children(), 0u);
  // The peer prints this when it sees the connection reset, which tells the abort apart from an
  // orderly close.
  EXPECT_TRUE(Ns->WaitForOutput(PeerId, "reset 0", 10000)) << PeerOutput();
  EXPECT_EQ(TcpIoSendPacket(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// The timer fires before the data: EFI_TIMEOUT, and the cancelled receive is gone, so
// the data that arrives later goes to the next receive, not into the first one's buffer.
TEST_F(TcpIoPeerTest, TimerBeforeTheData) {
  UINT16 Port = Peer("late");
  TCP_IO Io;
  ASSERT_EQ(Open(Io, {{127, 0, 0, 1}}, Port), EFI_SUCCESS);
  ASSERT_EQ(TcpIoConnectActive(&Io, nullptr), EFI_SUCCESS);
  TwoBlocks First;
  auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(TcpIoReceivePacket(&Io, First.Packet, FALSE, Timer(100)), EFI_TIMEOUT);
  // The upper limit shows that the timer ended the wait and not the peer's data.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(550));
  uint8_t Second[16] = {};
  NetFragment Fragment = {sizeof(Second), Second};
  NetBuffer *Packet = PacketBufferFromFragments(&Fragment, 1, 0, 0, TwoBlocks::Ignore, nullptr);
  // Same connection, new packet: the time-out cancelled one receive and left the stream usable.
  EXPECT_EQ(TcpIoReceivePacket(&Io, Packet, FALSE, Timer(5000)), EFI_SUCCESS);
  PacketBufferFree(Packet);
  for (uint8_t Byte : Second) EXPECT_EQ(Byte, 0xAA);
  // The buffer began as zeros, so a byte of 0xAA here would mean that the late data reached the
  // cancelled receive.
  for (uint8_t Byte : First.A) EXPECT_EQ(Byte, 0) << "the cancelled receive was filled";
  TcpIoAbortConnection(&Io);
  TcpIoCloseChild(&Io);
}

// Nobody answers the SYN (no host behind 192.0.2.99): the caller's timer ends the connect.
TEST_F(TcpIoPeerTest, ConnectTimeOut) {
  TCP_IO Io;
  TCP_IO_CONFIG_DATA Config{};
  Config.Tcp4IoConfigData.LocalIp = {{192, 0, 2, 1}};
  Config.Tcp4IoConfigData.SubnetMask = {{255, 255, 255, 0}};
  Config.Tcp4IoConfigData.Gateway = {{192, 0, 2, 254}};
  Config.Tcp4IoConfigData.RemoteIp = {{192, 0, 2, 99}};
  Config.Tcp4IoConfigData.RemotePort = 3260;
  Config.Tcp4IoConfigData.ActiveFlag = TRUE;
  ASSERT_EQ(TcpIoOpenChild(P->FirmwareHandle(), Controller, TCP_VERSION_4, &Config, &Io), EFI_SUCCESS);
  // The gateway became the default route of the child.
  EFI_TCP4_PROTOCOL *Tcp = static_cast<EFI_TCP4_PROTOCOL *>(Io.Tcp);
  EFI_IPv4_ADDRESS Zero{}, Gateway{{192, 0, 2, 254}};
  // Adding the same default route again is refused, which proves that opening the child had
  // already added it.
  EXPECT_EQ(Tcp->Routes(Tcp, FALSE, &Zero, &Zero, &Gateway), EFI_ACCESS_DENIED) << "already there";
  auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(TcpIoConnectActive(&Io, Timer(300)), EFI_TIMEOUT);
  auto Took = std::chrono::steady_clock::now() - Start;
  // The lower limit lies a little under the 300 ms timer to allow for clock differences; the upper
  // one shows that the call did not wait for the system's own connect time-out.
  EXPECT_GE(Took, std::chrono::milliseconds(250));
  EXPECT_LT(Took, std::chrono::milliseconds(2000));
  // The child was opened but never connected; closing it must still leave none behind.
  TcpIoCloseChild(&Io);
  EXPECT_EQ(Service->Children(), 0u);

  // A version other than 4 or 6, or no controller, makes nothing.
  EXPECT_EQ(TcpIoOpenChild(P->FirmwareHandle(), Controller, 5, &Config, &Io), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TcpIoOpenChild(P->FirmwareHandle(), nullptr, TCP_VERSION_4, &Config, &Io), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Service->Children(), 0u);
}

// Takes a copy, so the caller's order is kept. Five values give index 2, the middle one; the
// vector must not be empty.
double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

// A reading thread on 127.0.0.1 that counts bytes to the end.
struct Sink {
  UINT16 Start() {
    Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in A is zero, so the system picks a free one, and getsockname below reads it back
    // into A.
    bind(Listener, reinterpret_cast<sockaddr *>(&A), sizeof(A));
    // Listening starts before the port is returned, so a client can connect even if the thread has
    // not reached accept yet.
    listen(Listener, 1);
    socklen_t Length = sizeof(A);
    getsockname(Listener, reinterpret_cast<sockaddr *>(&A), &Length);
    Reader = std::thread([this] {
      int Fd = accept(Listener, nullptr, nullptr);
      std::vector<uint8_t> Buffer(1 << 20);
      ssize_t Got;
      while ((Got = read(Fd, Buffer.data(), Buffer.size())) > 0) Bytes += (size_t)Got;
      close(Fd);
    });
    return ntohs(A.sin_port);
  }
  ~Sink() {
    // The thread is joined before the listener is closed because it calls accept on it. A test
    // that has joined it already leaves nothing to join.
    if (Reader.joinable()) Reader.join();
    close(Listener);
  }
  int Listener = -1;
  std::thread Reader;
  // Written by the reading thread; the test reads it after the join, when the total is final.
  std::atomic<size_t> Bytes{0};
};

// 256 MiB in 64 KiB packets through the layer beside a plain socket's 64 KiB writes.
TEST_F(TcpIoPeerTest, DISABLED_Throughput) {
  // 268435456 bytes in pieces of 65536 make 4096 sends per run.
  constexpr size_t kChunk = 64 << 10, kTotal = 256u << 20;
  std::vector<uint8_t> Data(kChunk, 0x5A);
  std::vector<double> Plain, Layer;
  // Each run measures both ways in turn, so a change in the machine's load affects both series.
  for (int Run = 0; Run < 5; Run++) {
    {
      Sink S;
      UINT16 Port = S.Start();
      int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in A{};
      A.sin_family = AF_INET;
      A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      A.sin_port = htons(Port);
      ASSERT_EQ(connect(Fd, reinterpret_cast<sockaddr *>(&A), sizeof(A)), 0);
      auto Start = std::chrono::steady_clock::now();
      for (size_t Sent = 0; Sent < kTotal; Sent += kChunk)
        ASSERT_EQ(write(Fd, Data.data(), kChunk), (ssize_t)kChunk);
      // Closing the socket ends the reader's loop; the join would otherwise wait for ever.
      close(Fd);
      // The clock is read after the join, so the time includes the reader taking in the last
      // bytes.
      S.Reader.join();
      Plain.push_back(S.Bytes /
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count() / 1e6);
    }
    {
      Sink S;
      UINT16 Port = S.Start();
      TCP_IO Io;
      ASSERT_EQ(Open(Io, {{127, 0, 0, 1}}, Port), EFI_SUCCESS);
      ASSERT_EQ(TcpIoConnectActive(&Io, nullptr), EFI_SUCCESS);
      NetFragment Fragment = {(UINT32)kChunk, Data.data()};
      // One packet serves for all sends: the layer reads its blocks and leaves the packet with the
      // caller, who frees it after the loop.
      NetBuffer *Packet = PacketBufferFromFragments(&Fragment, 1, 0, 0, TwoBlocks::Ignore, nullptr);
      auto Start = std::chrono::steady_clock::now();
      for (size_t Sent = 0; Sent < kTotal; Sent += kChunk)
        ASSERT_EQ(TcpIoSendPacket(&Io, Packet), EFI_SUCCESS);
      PacketBufferFree(Packet);
      TcpIoCloseChild(&Io);  // unconfiguring closes the socket: the reader sees the end
      S.Reader.join();
      // Bytes divided by seconds and by 1e6 gives MB/s in decimal units, the same measure as for
      // the plain socket.
      Layer.push_back(S.Bytes /
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count() / 1e6);
    }
  }
  printf("tcp-io throughput (MB/s, median of 5): plain socket %.0f, TCP layer %.0f\n", Median(Plain),
         Median(Layer));
}

}  // namespace
