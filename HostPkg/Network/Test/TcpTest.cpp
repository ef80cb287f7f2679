// The TCP stand-in in the test's own namespace: the test thread enters it, so the
// stand-in's sockets and the Python peer (run in it by the harness) meet there.
#include <HostDevices/DevicePathServices.h>
#include <HostPlatform/Platform.h>
#include <NetworkNamespace.h>
#include <TcpService.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include "EnterNamespace.h"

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

namespace {

using net_test::NetworkNamespace;

using net_test::EnterNamespace;

// The octets are stored in the order written, which is network order, so a result can be compared
// bytewise with the address in a device path node.
EFI_IPv4_ADDRESS Ip(uint8_t A, uint8_t B, uint8_t C, uint8_t D) {
  return {{A, B, C, D}};
}

// Each test gets one TCPv4 child in a fresh namespace. The helpers wrap the token calls in the
// order a connection needs them: Peer, Configure, Connect, Send or Receive, Close. They return the
// final status instead of asserting it, so a test can expect a failure.
class TcpTest : public ::testing::Test {
 protected:
  // The order matters: a socket belongs to the namespace its thread is in when it is created, so
  // the thread enters before the platform and the service exist.
  void SetUp() override {
    NET_TEST_REQUIRE_NAMESPACES();
    Ns = std::make_unique<NetworkNamespace>();
    ASSERT_TRUE(Ns->Ready());
    Inside = std::make_unique<EnterNamespace>(Ns->Name());
    ASSERT_TRUE(Inside->Entered());
    host::PlatformConfig Config;
    Config.VirtualClock = false;  // the peer paces itself in real time
    P = std::make_unique<host::Platform>(Config);
    Bs = P->BootServices();
    Path = host_devices::DevicePathBuilder().PciRoot(0).Pci(3, 0).Path();
    // Controller is null here, so this call creates the handle. The protocol database keeps the
    // pointer and not a copy, which is why Path is a member that outlives the platform.
    ASSERT_EQ(
        Bs->InstallMultipleProtocolInterfaces(&Controller, &gEfiDevicePathProtocolGuid, Path.data(), nullptr),
        EFI_SUCCESS);
    Service = std::make_unique<host_network::TcpService>(*P, Controller);
    ASSERT_EQ(Service->Install(), EFI_SUCCESS);
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    ASSERT_EQ(Bs->HandleProtocol(Controller, &gEfiTcp4ServiceBindingProtocolGuid, (VOID **)&Binding),
              EFI_SUCCESS);
    ASSERT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
    ASSERT_EQ(Bs->HandleProtocol(Child, &gEfiTcp4ProtocolGuid, (VOID **)&Tcp), EFI_SUCCESS);
  }
  // Takes things down in the reverse of SetUp: the service refers to the platform, and the thread
  // leaves the namespace only once both are gone. Ns goes last, with the fixture itself.
  // GoogleTest also calls this after a SetUp that stopped early, when some pointers are still null
  // and their reset does nothing.
  void TearDown() override {
    Service.reset();
    P.reset();
    Inside.reset();
  }

  // Starts the peer; returns the port it listens on.
  UINT16 Peer(const std::string &Mode, const std::string &Address = "127.0.0.1") {
    PeerId = Ns->Start({net_test::kPython, std::string(NET_PEERS) + "/tcp_peer.py", Mode, Address});
    // The streamed message is evaluated only when the expectation fails, so Stop does not touch a
    // peer that came up.
    EXPECT_TRUE(Ns->WaitForOutput(PeerId, "listening", 20000)) << Ns->Stop(PeerId).Err;
    return PeerPort();
  }
  // Waits for the whole first line, up to 200 times 10 ms, because a line caught half written
  // would give a cut-off port. With "listening 40123\n" the number starts after ten characters and
  // atoi stops at the newline, giving 40123. Tests may call it again later, since the first line
  // stays in place.
  UINT16 PeerPort() {
    std::string Text;
    for (int Try = 0; Try < 200; Try++) {
      Text = Slurp();
      if (Text.find('\n') != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return (UINT16)atoi(Text.c_str() + strlen("listening "));
  }
  // Reads the current peer's output from its beginning on every call, also while the peer still
  // runs. A file that does not exist yet gives an empty string, so a caller can simply try again.
  std::string Slurp() {
    std::string Text;
    FILE *F = fopen((Ns->Dir() / ("out." + std::to_string(PeerId))).c_str(), "r");
    if (F == nullptr) return Text;
    char Buffer[4096];
    size_t Got;
    while ((Got = fread(Buffer, 1, sizeof(Buffer), F)) > 0) Text.append(Buffer, Got);
    fclose(F);
    return Text;
  }

  EFI_STATUS Configure(EFI_IPv4_ADDRESS Remote, UINT16 Port, bool UseDefault = true,
                       EFI_IPv4_ADDRESS Station = {}, UINT32 ConnectSeconds = 0) {
    // The zeroed structure leaves the station port at 0, which asks for an ephemeral port.
    EFI_TCP4_CONFIG_DATA Data{};
    Data.TimeToLive = 64;
    Data.AccessPoint.UseDefaultAddress = UseDefault;
    Data.AccessPoint.StationAddress = Station;
    Data.AccessPoint.SubnetMask = Ip(255, 255, 255, 0);
    Data.AccessPoint.RemoteAddress = Remote;
    Data.AccessPoint.RemotePort = Port;
    Data.AccessPoint.ActiveFlag = TRUE;
    // Option is a member, so the pointer stored in Data does not point into this call's stack
    // frame.
    Option.ConnectionTimeout = ConnectSeconds;
    Data.ControlOption = &Option;
    return Tcp->Configure(Tcp, &Data);
  }
  EFI_EVENT NewEvent() {
    EFI_EVENT Event = nullptr;
    // Type 0 means no notification function, and such an event can be polled with CheckEvent.
    EXPECT_EQ(Bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Event), EFI_SUCCESS);
    Events.push_back(Event);
    return Event;
  }
  // Waits for Event through the platform's poll points; false after Seconds.
  bool Wait(EFI_EVENT Event, int Seconds = 10) {
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (std::chrono::steady_clock::now() < Deadline) {
      // CheckEvent clears the signal it reports, so one completion satisfies one Wait; a second
      // Wait on the same event needs a new signal.
      if (Bs->CheckEvent(Event) == EFI_SUCCESS) return true;
      // Stall counts in microseconds: 1 ms between checks.
      Bs->Stall(1000);
    }
    return false;
  }
  EFI_STATUS Connect() {
    // The token starts as EFI_NOT_READY, so a connect that never completes cannot be taken for a
    // success. The return value of the call says only that the token was accepted; the outcome is
    // in the token, which lives on this stack frame and must therefore be waited for here. Send,
    // Receive and Close follow the same pattern.
    EFI_TCP4_CONNECTION_TOKEN Token{{NewEvent(), EFI_NOT_READY}};
    EXPECT_EQ(Tcp->Connect(Tcp, &Token), EFI_SUCCESS);
    EXPECT_TRUE(Wait(Token.CompletionToken.Event));
    return Token.CompletionToken.Status;
  }
  EFI_STATUS Send(const std::string &Text) {
    // Pushed, not urgent, in one fragment that points straight at the characters of Text, which
    // the caller's string keeps alive until the wait below is over.
    EFI_TCP4_TRANSMIT_DATA Tx{
        TRUE, FALSE, (UINT32)Text.size(), 1, {{(UINT32)Text.size(), (VOID *)Text.data()}}};
    EFI_TCP4_IO_TOKEN Token{{NewEvent(), EFI_NOT_READY}, {}};
    Token.Packet.TxData = &Tx;
    EXPECT_EQ(Tcp->Transmit(Tcp, &Token), EFI_SUCCESS);
    EXPECT_TRUE(Wait(Token.CompletionToken.Event));
    return Token.CompletionToken.Status;
  }
  // One receive into a 64-byte buffer split in two fragments.
  EFI_STATUS Receive(std::string &Out) {
    uint8_t A[40], B[24];
    EFI_TCP4_FRAGMENT_DATA Fragments[2] = {{40, A}, {24, B}};
    // The structure declares a table of one fragment, so the second needs room of its own. On a
    // 64-bit host that is 32 + 16 = 48 bytes, and the copy below fills the last 32 of them.
    std::vector<uint8_t> Storage(sizeof(EFI_TCP4_RECEIVE_DATA) + sizeof(EFI_TCP4_FRAGMENT_DATA));
    auto *Rx = reinterpret_cast<EFI_TCP4_RECEIVE_DATA *>(Storage.data());
    Rx->DataLength = 64;
    Rx->FragmentCount = 2;
    memcpy(Rx->FragmentTable, Fragments, sizeof(Fragments));
    EFI_TCP4_IO_TOKEN Token{{NewEvent(), EFI_NOT_READY}, {}};
    Token.Packet.RxData = Rx;
    EFI_STATUS Status = Tcp->Receive(Tcp, &Token);
    // A refused call queued nothing, so there is no event to wait for. The caller gets one status
    // whether the end of the stream is reported by the call or by the token.
    if (Status != EFI_SUCCESS) return Status;
    EXPECT_TRUE(Wait(Token.CompletionToken.Event));
    if (Token.CompletionToken.Status == EFI_SUCCESS) {
      // A success must carry data; an end of stream has to show as a status and not as zero bytes.
      EXPECT_GE(Rx->DataLength, 1u);
      // On completion the lengths are no longer the capacities 40 and 24 but the bytes stored.
      // Filled in order, 48 bytes would give 40 in A and 8 in B, which is why A is appended before
      // B.
      EXPECT_EQ(Rx->FragmentTable[0].FragmentLength + Rx->FragmentTable[1].FragmentLength, Rx->DataLength);
      Out.append(reinterpret_cast<char *>(A), Rx->FragmentTable[0].FragmentLength);
      Out.append(reinterpret_cast<char *>(B), Rx->FragmentTable[1].FragmentLength);
    }
    return Token.CompletionToken.Status;
  }
  EFI_STATUS Close(bool Abort) {
    EFI_TCP4_CLOSE_TOKEN Token{{NewEvent(), EFI_NOT_READY}, (BOOLEAN)Abort};
    EXPECT_EQ(Tcp->Close(Tcp, &Token), EFI_SUCCESS);
    EXPECT_TRUE(Wait(Token.CompletionToken.Event));
    return Token.CompletionToken.Status;
  }
  bool PeerSays(const std::string &Text) { return Ns->WaitForOutput(PeerId, Text, 10000); }

  std::unique_ptr<NetworkNamespace> Ns;
  std::unique_ptr<EnterNamespace> Inside;
  std::unique_ptr<host::Platform> P;
  EFI_BOOT_SERVICES *Bs = nullptr;
  // Installed by address on Controller, so it must not be resized or freed while the platform
  // lives.
  std::vector<uint8_t> Path;
  EFI_HANDLE Controller = nullptr, Child = nullptr;
  std::unique_ptr<host_network::TcpService> Service;
  EFI_TCP4_PROTOCOL *Tcp = nullptr;
  EFI_TCP4_OPTION Option{};
  std::vector<EFI_EVENT> Events;
  // The peer started last; Slurp, PeerPort and PeerSays all look at this one.
  int PeerId = -1;
};

// 48 bytes in three segments arrive whole and in order, each receive done with what
// came; the peer's FIN ends the next receive and every later one; our reply and a
// graceful close reach the peer as data and a FIN.
TEST_F(TcpTest, SegmentsThenFin) {
  Peer("segments");
  ASSERT_EQ(Configure(Ip(127, 0, 0, 1), PeerPort()), EFI_SUCCESS);
  // A configured child must be reset before it takes a new configuration. Port 1 is never
  // contacted.
  EXPECT_EQ(Configure(Ip(127, 0, 0, 1), 1), EFI_ACCESS_DENIED);
  EFI_TCP4_CONNECTION_STATE State;
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  Tcp->GetModeData(Tcp, &State, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(State, Tcp4StateEstablished);
  std::string Got;
  EFI_STATUS Status = EFI_SUCCESS;
  // The count stops the loop at 100 if no FIN is ever reported, and shows below that the data came
  // in more than one piece.
  int Receives = 0;
  while ((Status = Receive(Got)) == EFI_SUCCESS && Receives < 100) Receives++;
  EXPECT_EQ(Status, EFI_CONNECTION_FIN);
  ASSERT_EQ(Got.size(), 48u);
  // Each byte equals its position in the stream, so a lost, repeated or swapped piece shows at its
  // first wrong index.
  for (size_t Index = 0; Index < Got.size(); Index++) EXPECT_EQ((uint8_t)Got[Index], Index) << Index;
  EXPECT_GE(Receives, 2);  // the segments came 50 ms apart: not all in one receive
  std::string More;
  EXPECT_EQ(Receive(More), EFI_CONNECTION_FIN);
  Tcp->GetModeData(Tcp, &State, nullptr, nullptr, nullptr, nullptr);
  // Only the peer's direction is closed in this state, so the send that follows must still work.
  EXPECT_EQ(State, Tcp4StateCloseWait);
  EXPECT_EQ(Send("hello"), EFI_SUCCESS);
  EXPECT_EQ(Close(false), EFI_SUCCESS);
  // The 5 matches the length of "hello".
  EXPECT_TRUE(PeerSays("fin 5")) << Slurp();
}

// A reset from the peer ends the waiting receive with EFI_CONNECTION_RESET.
TEST_F(TcpTest, PeerResetEndsTheReceive) {
  Peer("reset");
  ASSERT_EQ(Configure(Ip(127, 0, 0, 1), PeerPort()), EFI_SUCCESS);
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  EXPECT_EQ(Send(std::string(16, 'x')), EFI_SUCCESS);
  std::string Got;
  EXPECT_EQ(Receive(Got), EFI_CONNECTION_RESET);
  // Receive appends only on success, so a reset must leave the string untouched.
  EXPECT_TRUE(Got.empty());
}

// Close with AbortOnClose resets the connection (SO_LINGER 0); the waiting receive is
// aborted.
TEST_F(TcpTest, AbortOnCloseResets) {
  Peer("sink");
  ASSERT_EQ(Configure(Ip(127, 0, 0, 1), PeerPort()), EFI_SUCCESS);
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  EXPECT_EQ(Send("0123456789"), EFI_SUCCESS);
  // Waits until the peer has reported the connection, so the abort hits one that is established on
  // both sides.
  EXPECT_TRUE(PeerSays("from"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint8_t Buffer[8];
  std::vector<uint8_t> Storage(sizeof(EFI_TCP4_RECEIVE_DATA));
  // The call is made directly because the Receive helper would wait for the completion, and this
  // token has to be still pending when Close runs. One fragment fits the declared table, so no
  // extra storage is needed.
  auto *Rx = reinterpret_cast<EFI_TCP4_RECEIVE_DATA *>(Storage.data());
  *Rx = {FALSE, 8, 1, {{8, Buffer}}};
  EFI_TCP4_IO_TOKEN Pending{{NewEvent(), EFI_NOT_READY}, {}};
  Pending.Packet.RxData = Rx;
  ASSERT_EQ(Tcp->Receive(Tcp, &Pending), EFI_SUCCESS);
  EXPECT_EQ(Close(true), EFI_SUCCESS);
  // Checked without a wait: by the time the close has completed, the pending token must already
  // have its result.
  EXPECT_EQ(Pending.CompletionToken.Status, EFI_ABORTED);
  EXPECT_TRUE(PeerSays("reset")) << Slurp();
}

// Cancel aborts one token, or all; a token never queued is not found.
TEST_F(TcpTest, CancelAbortsTokens) {
  Peer("sink");
  ASSERT_EQ(Configure(Ip(127, 0, 0, 1), PeerPort()), EFI_SUCCESS);
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  uint8_t Buffer[8];
  std::vector<uint8_t> Storage(sizeof(EFI_TCP4_RECEIVE_DATA));
  auto *Rx = reinterpret_cast<EFI_TCP4_RECEIVE_DATA *>(Storage.data());
  *Rx = {FALSE, 8, 1, {{8, Buffer}}};
  EFI_TCP4_IO_TOKEN One{{NewEvent(), EFI_NOT_READY}, {}};
  One.Packet.RxData = Rx;
  ASSERT_EQ(Tcp->Receive(Tcp, &One), EFI_SUCCESS);
  EXPECT_EQ(Tcp->Receive(Tcp, &One), EFI_ACCESS_DENIED);  // its event is queued already
  // No data has come, so polling finds nothing to do and the token stays queued for the cancel
  // below.
  EXPECT_EQ(Tcp->Poll(Tcp), EFI_NOT_READY);
  EXPECT_EQ(Tcp->Cancel(Tcp, &One.CompletionToken), EFI_SUCCESS);
  EXPECT_EQ(One.CompletionToken.Status, EFI_ABORTED);
  // Cancel must signal the event as well as set the status, or a caller waiting on the event would
  // hang.
  EXPECT_EQ(Bs->CheckEvent(One.CompletionToken.Event), EFI_SUCCESS);
  // The first cancel took the token out of the queue, so the same token is now unknown.
  EXPECT_EQ(Tcp->Cancel(Tcp, &One.CompletionToken), EFI_NOT_FOUND);
  EFI_TCP4_IO_TOKEN Two{{NewEvent(), EFI_NOT_READY}, {}};
  Two.Packet.RxData = Rx;
  ASSERT_EQ(Tcp->Receive(Tcp, &Two), EFI_SUCCESS);
  // A null token stands for all that are queued.
  EXPECT_EQ(Tcp->Cancel(Tcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Two.CompletionToken.Status, EFI_ABORTED);
}

// A refused connect and one that runs out of its time-out (nobody answers for the
// address on the TAP's link).
TEST_F(TcpTest, ConnectFailures) {
  // Binding to port 0 lets the kernel pick a free port, getsockname reads it back, and closing the
  // socket leaves that port without a listener.
  int Probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Any{};
  Any.sin_family = AF_INET;
  Any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(Probe, reinterpret_cast<sockaddr *>(&Any), sizeof(Any)), 0);
  socklen_t Length = sizeof(Any);
  getsockname(Probe, reinterpret_cast<sockaddr *>(&Any), &Length);
  close(Probe);  // a port nobody listens on
  // The socket address holds the port in network order, while the configuration takes it in host
  // order.
  ASSERT_EQ(Configure(Ip(127, 0, 0, 1), ntohs(Any.sin_port)), EFI_SUCCESS);
  EXPECT_EQ(Connect(), EFI_CONNECTION_REFUSED);

  // A null configuration resets the child; without it the next Configure would be refused with
  // EFI_ACCESS_DENIED.
  ASSERT_EQ(Tcp->Configure(Tcp, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Configure(Ip(192, 0, 2, 77), 3260, true, {}, 1), EFI_SUCCESS);
  auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(Connect(), EFI_TIMEOUT);
  auto Took = std::chrono::steady_clock::now() - Start;
  // The time-out was set to 1 s. The lower bound leaves 100 ms for timer granularity and rules out
  // an immediate failure; the upper one shows that the configured time ended the attempt, well
  // before the 10 s limit of Wait.
  EXPECT_GE(Took, std::chrono::milliseconds(900));
  EXPECT_LT(Took, std::chrono::seconds(3));
  EFI_TCP4_CONNECTION_STATE State;
  Tcp->GetModeData(Tcp, &State, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(State, Tcp4StateClosed);
}

// A station address the host owns is the connection's source; one it does not own is
// left to the host's routes. The child's path ends in an IPv4 node with both ends.
TEST_F(TcpTest, StationAddressBoundWhenLocal) {
  // Seen is the source address the peer has to report for a connection configured with Station.
  struct Case {
    EFI_IPv4_ADDRESS Station;
    const char *Seen;
  };
  for (const Case &C :
       {Case{Ip(192, 0, 2, 1), "from 192.0.2.1"}, Case{Ip(192, 0, 2, 50), "from 127.0.0.1"}}) {
    Peer("sink");
    ASSERT_EQ(Configure(Ip(127, 0, 0, 1), PeerPort(), false, C.Station), EFI_SUCCESS);
    ASSERT_EQ(Connect(), EFI_SUCCESS);
    EXPECT_TRUE(PeerSays(C.Seen)) << Slurp();
    EFI_DEVICE_PATH_PROTOCOL *ChildPath = nullptr;
    ASSERT_EQ(Bs->HandleProtocol(Child, &gEfiDevicePathProtocolGuid, (VOID **)&ChildPath), EFI_SUCCESS);
    size_t Size = host::DevicePathSize(ChildPath);
    // Both sizes include the 4-byte end node, so the child's path is longer by exactly one IPv4
    // node. That node begins where the parent's end node was: with 12 bytes for the PCI root, 6
    // for the PCI device and 4 for the end, Path has 22 bytes and the node starts at offset 18.
    ASSERT_EQ(Size, Path.size() + sizeof(IPv4_DEVICE_PATH));
    auto *Node = reinterpret_cast<const IPv4_DEVICE_PATH *>(reinterpret_cast<const uint8_t *>(ChildPath) +
                                                            Path.size() - 4);
    EXPECT_EQ(Node->Header.SubType, MSG_IPv4_DP);
    // The node shows the configured station address even in the second case, where the
    // connection's real source is another one.
    EXPECT_EQ(memcmp(&Node->LocalIpAddress, &C.Station, 4), 0);
    EXPECT_EQ(Node->RemoteIpAddress.Addr[0], 127);
    // 6 is the IP protocol number of TCP.
    EXPECT_EQ(Node->Protocol, 6);
    EXPECT_NE(Node->LocalPort, 0);
    EXPECT_EQ(Close(false), EFI_SUCCESS);
    EXPECT_TRUE(PeerSays("fin 0"));
    ASSERT_EQ(Tcp->Configure(Tcp, nullptr), EFI_SUCCESS);
    // The reset must also take the device path off the child, since the connection it described is
    // gone.
    EXPECT_NE(Bs->HandleProtocol(Child, &gEfiDevicePathProtocolGuid, (VOID **)&ChildPath), EFI_SUCCESS);
    // The next round starts a peer of its own and overwrites PeerId, so this one has to be stopped
    // first.
    Ns->Stop(PeerId);
  }
}

// Calls that the state does not allow.
TEST_F(TcpTest, RefusesWhatTheStateDoesNotAllow) {
  EFI_TCP4_CONNECTION_TOKEN Token{{NewEvent(), EFI_NOT_READY}};
  EXPECT_EQ(Tcp->Connect(Tcp, &Token), EFI_NOT_STARTED);
  EXPECT_EQ(Tcp->Poll(Tcp), EFI_NOT_STARTED);
  // An active connection needs a remote address. The refusal leaves the child unconfigured, as the
  // next Configure succeeds.
  EXPECT_EQ(Configure(Ip(0, 0, 0, 0), 80), EFI_INVALID_PARAMETER);
  // No peer is needed: configuring alone does not contact port 9.
  ASSERT_EQ(Configure(Ip(127, 0, 0, 1), 9), EFI_SUCCESS);
  EFI_TCP4_TRANSMIT_DATA Tx{TRUE, FALSE, 5, 1, {{4, (VOID *)"abcd"}}};
  EFI_TCP4_IO_TOKEN Io{{NewEvent(), EFI_NOT_READY}, {}};
  Io.Packet.TxData = &Tx;
  EXPECT_EQ(Tcp->Transmit(Tcp, &Io), EFI_INVALID_PARAMETER);  // fragments do not add up
  // Now the lengths agree, so the call gets past that check and fails on the state instead. The
  // literal has five bytes with its NUL, so the fragment stays within it.
  Tx.FragmentTable[0].FragmentLength = 5;
  EXPECT_EQ(Tcp->Transmit(Tcp, &Io), EFI_ACCESS_DENIED);  // not connected
  EFI_IPv4_ADDRESS Net = Ip(10, 0, 0, 0), Mask = Ip(255, 0, 0, 0), Gw = Ip(192, 0, 2, 1);
  EXPECT_EQ(Tcp->Routes(Tcp, FALSE, &Net, &Mask, &Gw), EFI_NO_MAPPING);  // default address
}

}  // namespace

namespace {

// A sink on 127.0.0.1 in the namespace, read by a thread of its own: returns the port;
// Done is set once the connection ended.
struct Sink {
  int Listener = -1;
  std::thread Reader;
  // Written by the reader thread; the total is final only after Reader has been joined.
  std::atomic<uint64_t> Bytes{0};
  // Must run on a thread already inside the namespace. The socket is listening before the reader
  // starts, so a client may connect as soon as this returns, even if accept has not been reached.
  UINT16 Start() {
    Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(Listener, reinterpret_cast<sockaddr *>(&A), sizeof(A));
    listen(Listener, 1);
    socklen_t Length = sizeof(A);
    getsockname(Listener, reinterpret_cast<sockaddr *>(&A), &Length);
    // Serves a single connection and ends at its close or at a read error. The lambda holds this,
    // so the Sink must stay where it is until the join.
    Reader = std::thread([this]() {
      int Fd = accept(Listener, nullptr, nullptr);
      std::vector<char> Buffer(1 << 20);
      ssize_t Got;
      while ((Got = read(Fd, Buffer.data(), Buffer.size())) > 0) Bytes += (uint64_t)Got;
      close(Fd);
    });
    return ntohs(A.sin_port);
  }
  // Joins before closing the listener, because the reader uses it in accept. The join blocks until
  // a client has connected and gone; a test that joined already is not joined twice.
  ~Sink() {
    if (Reader.joinable()) Reader.join();
    if (Listener >= 0) close(Listener);
  }
};

// Sorts a copy, so the caller's order is kept. Five values give the one at index 2; an even count
// gives the upper of the two middle ones. V must not be empty.
double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

}  // namespace

// Throughput of the stand-in (64 KiB transmit tokens) against a plain socket copy of
// the same size, each into a reading thread, median of 5 runs of 256 MiB.
// Run with --gtest_also_run_disabled_tests (scripts/bench-network.sh does).
TEST_F(TcpTest, DISABLED_Throughput) {
  // 65,536 and 268,435,456 bytes: the total is exactly 4096 chunks, so the loops send neither more
  // nor less.
  constexpr size_t kChunk = 64 << 10, kTotal = 256u << 20;
  std::vector<uint8_t> Data(kChunk, 0x5A);
  std::vector<double> Plain, StandIn;
  // Both variants run in every round, so a slow phase of the machine does not fall on one of them
  // alone.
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
      close(Fd);
      // The clock stops only when the reader has drained everything, so data still in socket
      // buffers is not counted as done. The close above has to come first, or the reader would
      // never see the end.
      S.Reader.join();
      double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
      // Decimal megabytes: 268,435,456 bytes in 0.1 s are about 2684 MB/s.
      Plain.push_back(S.Bytes / Seconds / 1e6);
    }
    {
      Sink S;
      UINT16 Port = S.Start();
      ASSERT_EQ(Configure(Ip(127, 0, 0, 1), Port), EFI_SUCCESS);
      ASSERT_EQ(Connect(), EFI_SUCCESS);
      EFI_TCP4_TRANSMIT_DATA Tx{TRUE, FALSE, (UINT32)kChunk, 1, {{(UINT32)kChunk, Data.data()}}};
      EFI_TCP4_IO_TOKEN Token{{NewEvent(), EFI_NOT_READY}, {}};
      Token.Packet.TxData = &Tx;
      auto Start = std::chrono::steady_clock::now();
      for (size_t Sent = 0; Sent < kTotal; Sent += kChunk) {
        // One token serves all chunks, which works because each transmit completes before the next
        // is queued.
        ASSERT_EQ(Tcp->Transmit(Tcp, &Token), EFI_SUCCESS);
        UINTN Index;
        // Used instead of the Wait helper, whose 1 ms stalls could add about 4 s over 4096 chunks
        // and hide the real rate.
        Bs->WaitForEvent(1, &Token.CompletionToken.Event, &Index);
        ASSERT_EQ(Token.CompletionToken.Status, EFI_SUCCESS);
      }
      EXPECT_EQ(Close(false), EFI_SUCCESS);
      S.Reader.join();
      double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
      StandIn.push_back(S.Bytes / Seconds / 1e6);
      ASSERT_EQ(Tcp->Configure(Tcp, nullptr), EFI_SUCCESS);
    }
  }
  printf("tcp throughput (MB/s, median of 5): plain socket %.0f, stand-in %.0f\n", Median(Plain),
         Median(StandIn));
}

// TCPv6 through the same engine: 48 bytes and a FIN from a peer on ::1, the child's
// 60-byte IPv6 node, and the IPv6 mode data with the host's addresses and routes.
TEST(Tcp6Test, SegmentsFinAndModeData) {
  NET_TEST_REQUIRE_NAMESPACES();
  net_test::NamespaceOptions Options;
  Options.Ipv6 = true;
  Options.Addresses = {"192.0.2.1/24", "2001:db8::1/64"};
  NetworkNamespace Ns(Options);
  ASSERT_TRUE(Ns.Ready());
  int PeerId = Ns.Start({net_test::kPython, std::string(NET_PEERS) + "/tcp_peer.py", "segments", "::1"});
  ASSERT_TRUE(Ns.WaitForOutput(PeerId, "listening", 20000)) << Ns.Stop(PeerId).Err;
  std::string Out;
  for (int Try = 0; Try < 200 && Out.find('\n') == std::string::npos; Try++) {
    std::ifstream In(Ns.Dir() / ("out." + std::to_string(PeerId)));
    Out.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  }
  UINT16 Port = (UINT16)atoi(Out.c_str() + strlen("listening "));
  // Ns, Inside, P and Service are declared in the fixture's set-up order, so leaving the test
  // destroys them in the order TearDown uses.
  EnterNamespace Inside(Ns.Name());
  ASSERT_TRUE(Inside.Entered());
  host::PlatformConfig Config;
  Config.VirtualClock = false;
  host::Platform P(Config);
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  std::vector<uint8_t> Path = host_devices::DevicePathBuilder().PciRoot(0).Pci(3, 0).Path();
  EFI_HANDLE Controller = nullptr;
  ASSERT_EQ(
      Bs->InstallMultipleProtocolInterfaces(&Controller, &gEfiDevicePathProtocolGuid, Path.data(), nullptr),
      EFI_SUCCESS);
  host_network::TcpService Service(P, Controller);
  ASSERT_EQ(Service.Install(), EFI_SUCCESS);
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Controller, &gEfiTcp6ServiceBindingProtocolGuid, (VOID **)&Binding),
            EFI_SUCCESS);
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
  EFI_TCP6_PROTOCOL *Tcp = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Child, &gEfiTcp6ProtocolGuid, (VOID **)&Tcp), EFI_SUCCESS);
  EFI_IPv6_ADDRESS Loopback{};
  Loopback.Addr[15] = 1;
  EFI_TCP6_CONFIG_DATA Data{};
  Data.HopLimit = 64;
  Data.AccessPoint.RemoteAddress = Loopback;
  Data.AccessPoint.RemotePort = Port;
  Data.AccessPoint.ActiveFlag = TRUE;
  ASSERT_EQ(Tcp->Configure(Tcp, &Data), EFI_SUCCESS);
  // Returns nothing on a time-out; the token then still holds EFI_NOT_READY and the status checks
  // after each call catch it.
  auto Wait = [&](EFI_EVENT Event) {
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Bs->CheckEvent(Event) != EFI_SUCCESS && std::chrono::steady_clock::now() < Deadline)
      Bs->Stall(1000);
  };
  // One event serves every token here, since only one operation is outstanding at a time and
  // CheckEvent clears the signal between them.
  EFI_EVENT Event = nullptr;
  Bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Event);
  EFI_TCP6_CONNECTION_TOKEN Connect{{Event, EFI_NOT_READY}};
  ASSERT_EQ(Tcp->Connect(Tcp, &Connect), EFI_SUCCESS);
  Wait(Event);
  ASSERT_EQ(Connect.CompletionToken.Status, EFI_SUCCESS);
  std::string Got;
  EFI_STATUS Status = EFI_SUCCESS;
  for (int Receives = 0; Status == EFI_SUCCESS && Receives < 100; Receives++) {
    uint8_t Buffer[64];
    EFI_TCP6_RECEIVE_DATA Rx{FALSE, sizeof(Buffer), 1, {{sizeof(Buffer), Buffer}}};
    EFI_TCP6_IO_TOKEN Token{{Event, EFI_NOT_READY}, {}};
    Token.Packet.RxData = &Rx;
    Status = Tcp->Receive(Tcp, &Token);
    // Leaves with the status of the refused call, which the check after the loop compares with the
    // FIN.
    if (Status != EFI_SUCCESS) break;
    Wait(Event);
    Status = Token.CompletionToken.Status;
    if (Status == EFI_SUCCESS) Got.append(reinterpret_cast<char *>(Buffer), Rx.DataLength);
  }
  EXPECT_EQ(Status, EFI_CONNECTION_FIN);
  ASSERT_EQ(Got.size(), 48u);
  for (size_t Index = 0; Index < Got.size(); Index++) EXPECT_EQ((uint8_t)Got[Index], Index);

  EFI_IP6_MODE_DATA Mode;
  EFI_TCP6_CONNECTION_STATE State;
  ASSERT_EQ(Tcp->GetModeData(Tcp, &State, nullptr, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(State, Tcp6StateCloseWait);
  EXPECT_TRUE(Mode.IsStarted);
  // No station address was configured, so this must be the source the connection really got, ::1.
  EXPECT_EQ(memcmp(&Mode.ConfigData.StationAddress, &Loopback, 16), 0);
  bool Found = false;
  for (UINT32 I = 0; I < Mode.AddressCount; I++) {
    const uint8_t *A = Mode.AddressList[I].Address.Addr;
    // Compares the 2001:db8 prefix and the last byte of the address given to the namespace; the
    // bytes between are not looked at.
    if (A[0] == 0x20 && A[1] == 0x01 && A[2] == 0x0D && A[3] == 0xB8 && A[15] == 1)
      Found = Mode.AddressList[I].PrefixLength == 64;
  }
  EXPECT_TRUE(Found) << Mode.AddressCount << " addresses";
  EXPECT_GT(Mode.RouteCount, 0u);
  // The lists are pool memory that GetModeData hands to its caller, so they are freed here once
  // the checks are done.
  if (Mode.AddressList != nullptr) Bs->FreePool(Mode.AddressList);
  if (Mode.RouteTable != nullptr) Bs->FreePool(Mode.RouteTable);

  EFI_DEVICE_PATH_PROTOCOL *ChildPath = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Child, &gEfiDevicePathProtocolGuid, (VOID **)&ChildPath), EFI_SUCCESS);
  ASSERT_EQ(host::DevicePathSize(ChildPath), Path.size() + sizeof(IPv6_DEVICE_PATH));
  // Steps back over the parent's 4-byte end node to where the IPv6 node begins.
  auto *Node = reinterpret_cast<const IPv6_DEVICE_PATH *>(reinterpret_cast<const uint8_t *>(ChildPath) +
                                                          Path.size() - 4);
  EXPECT_EQ(Node->Header.SubType, MSG_IPv6_DP);
  EXPECT_EQ(Node->RemotePort, Port);
  EXPECT_EQ(memcmp(&Node->RemoteIpAddress, &Loopback, 16), 0);
  EFI_TCP6_CLOSE_TOKEN Close{{Event, EFI_NOT_READY}, FALSE};
  EXPECT_EQ(Tcp->Close(Tcp, &Close), EFI_SUCCESS);
  EXPECT_TRUE(Ns.WaitForOutput(PeerId, "fin 0", 10000));
  Binding->DestroyChild(Binding, Child);
  // Closed after the child is destroyed, so no token of the child can still refer to it.
  Bs->CloseEvent(Event);
}
