// A session's login on a controller, on the virtual clock: the wait for the link, the
// connect tries, the TCP child opened under the parent handle and closed by the abort, and
// the IPv6 station details, the target's name resolved through the controller's DNS
// server list, against scripted TCP and DNS services (the TCP byte stream is a scripted
// target).
#include <Protocol/Dns4.h>
#include <Protocol/Ip4Config2.h>
#include <Protocol/Ip6ModeData.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "IScsiScriptedTarget.h"
#include "IScsiSession.h"
#include "IScsiTargetName.h"
#include "TarnwickFixture.h"

namespace {

using namespace tarnwick_test;

constexpr uint64_t kSecond = 10000000;
constexpr uint8_t kIsid[6] = {0x80, 1, 2, 3, 4, 5};

// TCPv4 and TCPv6 service bindings on a controller. A connect completes with ConnectResult
// (or never, with EFI_NOT_READY); the byte stream is Target's.
class ScriptedTcp {
 public:
  ScriptedTcp(host::Platform &P, EFI_HANDLE Controller, ScriptedTarget &Target)
      : P_(P), Controller_(Controller), Target_(Target) {
    Self() = this;
    Binding4.CreateChild = CreateChild4;
    Binding4.DestroyChild = DestroyChild4;
    Binding6.CreateChild = CreateChild6;
    Binding6.DestroyChild = DestroyChild6;
    Tcp4 = {nullptr, Configure4, Routes4, Connect4, nullptr, Transmit4, Receive4, Close4, Cancel4, Poll4};
    Tcp6 = {GetModeData6, Configure6, Connect6, nullptr, Transmit6, Receive6, Close6, Cancel6, Poll6};
    EXPECT_EQ(
        gBS->InstallMultipleProtocolInterfaces(&Controller_, &gEfiTcp4ServiceBindingProtocolGuid, &Binding4,
                                               &gEfiTcp6ServiceBindingProtocolGuid, &Binding6, nullptr),
        EFI_SUCCESS);
  }
  ~ScriptedTcp() {
    gBS->UninstallMultipleProtocolInterfaces(Controller_, &gEfiTcp4ServiceBindingProtocolGuid, &Binding4,
                                             &gEfiTcp6ServiceBindingProtocolGuid, &Binding6, nullptr);
    Self() = nullptr;
  }
  EFI_STATUS ConnectResult = EFI_NOT_READY;
  // Called with the header of each PDU the initiator sends; may queue the answer.
  std::function<void(const uint8_t *Bhs)> Respond;
  std::vector<uint64_t> ConnectTimes;
  int Children = 0;
  EFI_HANDLE LastChild = nullptr;
  EFI_TCP4_CONFIG_DATA Last4{};
  EFI_TCP6_CONFIG_DATA Last6{};
  // What the TCPv6 child's mode data reports.
  bool Started6 = true;
  EFI_IPv6_ADDRESS Station6{};
  std::vector<EFI_IP6_ADDRESS_INFO> Addresses6;
  std::vector<EFI_IP6_ROUTE_TABLE> Routes6;

 private:
  static ScriptedTcp *&Self() {
    static ScriptedTcp *Current = nullptr;
    return Current;
  }
  static EFI_STATUS Create(EFI_HANDLE *Child, EFI_GUID *Guid, VOID *Protocol) {
    EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(Child, Guid, Protocol, nullptr);
    if (!EFI_ERROR(Status)) {
      Self()->Children++;
      Self()->LastChild = *Child;
    }
    return Status;
  }
  static EFI_STATUS Destroy(EFI_HANDLE Child, EFI_GUID *Guid, VOID *Protocol) {
    EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(Child, Guid, Protocol, nullptr);
    if (!EFI_ERROR(Status)) Self()->Children--;
    return Status;
  }
  static EFI_STATUS EFIAPI CreateChild4(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE *Child) {
    return Create(Child, &gEfiTcp4ProtocolGuid, &Self()->Tcp4);
  }
  static EFI_STATUS EFIAPI DestroyChild4(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE Child) {
    return Destroy(Child, &gEfiTcp4ProtocolGuid, &Self()->Tcp4);
  }
  static EFI_STATUS EFIAPI CreateChild6(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE *Child) {
    return Create(Child, &gEfiTcp6ProtocolGuid, &Self()->Tcp6);
  }
  static EFI_STATUS EFIAPI DestroyChild6(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE Child) {
    return Destroy(Child, &gEfiTcp6ProtocolGuid, &Self()->Tcp6);
  }
  static void Complete(EFI_TCP4_COMPLETION_TOKEN *Token, EFI_STATUS Status) {
    Token->Status = Status;
    gBS->SignalEvent(Token->Event);
  }
  static EFI_STATUS EFIAPI Configure4(EFI_TCP4_PROTOCOL *, EFI_TCP4_CONFIG_DATA *Data) {
    if (Data != nullptr) Self()->Last4 = *Data;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Routes4(EFI_TCP4_PROTOCOL *, BOOLEAN, EFI_IPv4_ADDRESS *, EFI_IPv4_ADDRESS *,
                                   EFI_IPv4_ADDRESS *) {
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Connect4(EFI_TCP4_PROTOCOL *, EFI_TCP4_CONNECTION_TOKEN *Token) {
    ScriptedTcp &S = *Self();
    S.ConnectTimes.push_back(S.P_.Now());
    // A new connection's stream starts empty when the target answers as it goes.
    if (S.Respond) {
      S.Target_.Queue.clear();
      S.Target_.Position = 0;
    }
    S.PendingConnect = &Token->CompletionToken;
    if (S.ConnectResult != EFI_NOT_READY) {
      S.PendingConnect = nullptr;
      Complete(&Token->CompletionToken, S.ConnectResult);
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Transmit4(EFI_TCP4_PROTOCOL *, EFI_TCP4_IO_TOKEN *Token) {
    EFI_TCP4_TRANSMIT_DATA *Tx = Token->Packet.TxData;
    std::vector<NetFragment> Fragments;
    for (UINT32 I = 0; I < Tx->FragmentCount; I++)
      Fragments.push_back(
          {Tx->FragmentTable[I].FragmentLength, static_cast<UINT8 *>(Tx->FragmentTable[I].FragmentBuffer)});
    ScriptedTarget::Send(&Self()->Target_, Fragments.data(), (UINT32)Fragments.size());
    if (Self()->Respond && !Fragments.empty() && Fragments[0].Len >= kIScsiBhsLength)
      Self()->Respond(Fragments[0].Bulk);
    Complete(&Token->CompletionToken, EFI_SUCCESS);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Receive4(EFI_TCP4_PROTOCOL *, EFI_TCP4_IO_TOKEN *Token) {
    Self()->PendingReceive = Token;
    Deliver();
    return EFI_SUCCESS;
  }
  // Hands a pending receive what the target has made visible.
  static void Deliver() {
    ScriptedTcp &S = *Self();
    ScriptedTarget &T = S.Target_;
    if (S.PendingReceive == nullptr || !T.Visible()) return;
    EFI_TCP4_RECEIVE_DATA *Rx = S.PendingReceive->Packet.RxData;
    UINT32 Got = 0;
    auto *Out = static_cast<UINT8 *>(Rx->FragmentTable[0].FragmentBuffer);
    while (Got < Rx->FragmentTable[0].FragmentLength && T.Visible()) Out[Got++] = T.Queue[T.Position++];
    Rx->DataLength = Got;
    EFI_TCP4_IO_TOKEN *Token = S.PendingReceive;
    S.PendingReceive = nullptr;
    Complete(&Token->CompletionToken, EFI_SUCCESS);
  }
  static EFI_STATUS EFIAPI Close4(EFI_TCP4_PROTOCOL *, EFI_TCP4_CLOSE_TOKEN *Token) {
    Complete(&Token->CompletionToken, EFI_SUCCESS);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Cancel4(EFI_TCP4_PROTOCOL *, EFI_TCP4_COMPLETION_TOKEN *Token) {
    ScriptedTcp &S = *Self();
    if (S.PendingConnect != nullptr && (Token == nullptr || Token == S.PendingConnect)) {
      Complete(S.PendingConnect, EFI_ABORTED);
      S.PendingConnect = nullptr;
    }
    if (S.PendingReceive != nullptr && (Token == nullptr || Token == &S.PendingReceive->CompletionToken)) {
      Complete(&S.PendingReceive->CompletionToken, EFI_ABORTED);
      S.PendingReceive = nullptr;
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Poll4(EFI_TCP4_PROTOCOL *) {
    Self()->P_.AdvanceTime(10 * 10000);  // 10 ms of a stack's work
    Deliver();
    return EFI_SUCCESS;
  }
  template <typename T>
  static T *Alloc(const std::vector<T> &Items) {
    if (Items.empty()) return nullptr;
    VOID *Buffer = nullptr;
    gBS->AllocatePool(EfiBootServicesData, Items.size() * sizeof(T), &Buffer);
    memcpy(Buffer, Items.data(), Items.size() * sizeof(T));
    return static_cast<T *>(Buffer);
  }
  static EFI_STATUS EFIAPI GetModeData6(EFI_TCP6_PROTOCOL *, EFI_TCP6_CONNECTION_STATE *,
                                        EFI_TCP6_CONFIG_DATA *, EFI_IP6_MODE_DATA *Mode,
                                        EFI_MANAGED_NETWORK_CONFIG_DATA *, EFI_SIMPLE_NETWORK_MODE *) {
    ScriptedTcp &S = *Self();
    if (Mode == nullptr) return EFI_SUCCESS;
    memset(Mode, 0, sizeof(*Mode));
    Mode->IsStarted = S.Started6;
    Mode->ConfigData.StationAddress = S.Station6;
    Mode->AddressCount = (UINT32)S.Addresses6.size();
    Mode->AddressList = Alloc(S.Addresses6);
    Mode->RouteCount = (UINT32)S.Routes6.size();
    Mode->RouteTable = Alloc(S.Routes6);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Configure6(EFI_TCP6_PROTOCOL *, EFI_TCP6_CONFIG_DATA *Data) {
    if (Data != nullptr) Self()->Last6 = *Data;
    return EFI_SUCCESS;
  }
  // The TCPv6 tokens share the TCPv4 layouts.
  static EFI_STATUS EFIAPI Connect6(EFI_TCP6_PROTOCOL *, EFI_TCP6_CONNECTION_TOKEN *Token) {
    return Connect4(nullptr, reinterpret_cast<EFI_TCP4_CONNECTION_TOKEN *>(Token));
  }
  static EFI_STATUS EFIAPI Transmit6(EFI_TCP6_PROTOCOL *, EFI_TCP6_IO_TOKEN *Token) {
    return Transmit4(nullptr, reinterpret_cast<EFI_TCP4_IO_TOKEN *>(Token));
  }
  static EFI_STATUS EFIAPI Receive6(EFI_TCP6_PROTOCOL *, EFI_TCP6_IO_TOKEN *Token) {
    return Receive4(nullptr, reinterpret_cast<EFI_TCP4_IO_TOKEN *>(Token));
  }
  static EFI_STATUS EFIAPI Close6(EFI_TCP6_PROTOCOL *, EFI_TCP6_CLOSE_TOKEN *Token) {
    return Close4(nullptr, reinterpret_cast<EFI_TCP4_CLOSE_TOKEN *>(Token));
  }
  static EFI_STATUS EFIAPI Cancel6(EFI_TCP6_PROTOCOL *, EFI_TCP6_COMPLETION_TOKEN *Token) {
    return Cancel4(nullptr, reinterpret_cast<EFI_TCP4_COMPLETION_TOKEN *>(Token));
  }
  static EFI_STATUS EFIAPI Poll6(EFI_TCP6_PROTOCOL *) { return Poll4(nullptr); }

  host::Platform &P_;
  EFI_HANDLE Controller_;
  ScriptedTarget &Target_;
  EFI_SERVICE_BINDING_PROTOCOL Binding4{}, Binding6{};
  EFI_TCP4_PROTOCOL Tcp4{};
  EFI_TCP6_PROTOCOL Tcp6{};
  EFI_TCP4_COMPLETION_TOKEN *PendingConnect = nullptr;
  EFI_TCP4_IO_TOKEN *PendingReceive = nullptr;
};

// The controller's IPv4 configuration (its DNS server list) and a DNSv4 service whose
// lookups answer Answer (none: no address; never: no completion).
class ScriptedDns4 {
 public:
  enum Mode { kAnswer, kNoAddress, kNever };
  ScriptedDns4(host::Platform &P, EFI_HANDLE Controller) : P_(P), Controller_(Controller) {
    Self() = this;
    Binding.CreateChild = CreateChild;
    Binding.DestroyChild = DestroyChild;
    Dns.Configure = Configure;
    Dns.HostNameToIp = HostNameToIp;
    Dns.Poll = Poll;
    Dns.Cancel = Cancel;
    Config.GetData = GetData;
    EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&Controller_, &gEfiDns4ServiceBindingProtocolGuid,
                                                     &Binding, &gEfiIp4Config2ProtocolGuid, &Config, nullptr),
              EFI_SUCCESS);
  }
  ~ScriptedDns4() {
    gBS->UninstallMultipleProtocolInterfaces(Controller_, &gEfiDns4ServiceBindingProtocolGuid, &Binding,
                                             &gEfiIp4Config2ProtocolGuid, &Config, nullptr);
    Self() = nullptr;
  }
  Mode Behaviour = kAnswer;
  EFI_IPv4_ADDRESS Answer{{192, 0, 2, 1}};
  std::vector<EFI_IPv4_ADDRESS> Servers{{{198, 51, 100, 53}}};
  int Children = 0;
  unsigned Cancels = 0;
  std::u16string Name;
  EFI_DNS4_CONFIG_DATA Last{};
  std::vector<EFI_IPv4_ADDRESS> LastServers;

 private:
  static ScriptedDns4 *&Self() {
    static ScriptedDns4 *Current = nullptr;
    return Current;
  }
  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE *Child) {
    Self()->Children++;
    return gBS->InstallMultipleProtocolInterfaces(Child, &gEfiDns4ProtocolGuid, &Self()->Dns, nullptr);
  }
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE Child) {
    Self()->Children--;
    return gBS->UninstallMultipleProtocolInterfaces(Child, &gEfiDns4ProtocolGuid, &Self()->Dns, nullptr);
  }
  static EFI_STATUS EFIAPI GetData(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN *Size,
                                   VOID *Data) {
    ScriptedDns4 &S = *Self();
    UINTN Needed = S.Servers.size() * sizeof(EFI_IPv4_ADDRESS);
    if (Type != Ip4Config2DataTypeDnsServer || Needed == 0) return EFI_NOT_FOUND;
    if (*Size < Needed) {
      *Size = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(Data, S.Servers.data(), Needed);
    *Size = Needed;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Configure(EFI_DNS4_PROTOCOL *, EFI_DNS4_CONFIG_DATA *Data) {
    if (Data == nullptr) return EFI_SUCCESS;
    Self()->Last = *Data;
    Self()->LastServers.assign(Data->DnsServerList, Data->DnsServerList + Data->DnsServerListCount);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI HostNameToIp(EFI_DNS4_PROTOCOL *, CHAR16 *HostName,
                                        EFI_DNS4_COMPLETION_TOKEN *Token) {
    ScriptedDns4 &S = *Self();
    S.Name = std::u16string(reinterpret_cast<const char16_t *>(HostName));
    S.Pending = Token;
    if (S.Behaviour == kNever) return EFI_SUCCESS;
    VOID *Data = nullptr, *List = nullptr;
    gBS->AllocatePool(EfiBootServicesData, sizeof(DNS_HOST_TO_ADDR_DATA), &Data);
    auto *Answer = static_cast<DNS_HOST_TO_ADDR_DATA *>(Data);
    Answer->IpCount = 0;
    Answer->IpList = nullptr;
    if (S.Behaviour == kAnswer) {
      gBS->AllocatePool(EfiBootServicesData, sizeof(EFI_IPv4_ADDRESS), &List);
      memcpy(List, &S.Answer, sizeof(S.Answer));
      Answer->IpCount = 1;
      Answer->IpList = static_cast<EFI_IPv4_ADDRESS *>(List);
    }
    Token->RspData.H2AData = Answer;
    Token->Status = EFI_SUCCESS;
    S.Pending = nullptr;
    gBS->SignalEvent(Token->Event);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Poll(EFI_DNS4_PROTOCOL *) {
    Self()->P_.AdvanceTime(10 * 10000);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Cancel(EFI_DNS4_PROTOCOL *, EFI_DNS4_COMPLETION_TOKEN *Token) {
    ScriptedDns4 &S = *Self();
    S.Cancels++;
    if (S.Pending == nullptr || Token != S.Pending) return EFI_NOT_FOUND;
    S.Pending = nullptr;
    Token->Status = EFI_ABORTED;
    Token->RspData.H2AData = nullptr;
    gBS->SignalEvent(Token->Event);
    return EFI_SUCCESS;
  }
  host::Platform &P_;
  EFI_HANDLE Controller_;
  EFI_SERVICE_BINDING_PROTOCOL Binding{};
  EFI_DNS4_PROTOCOL Dns{};
  EFI_IP4_CONFIG2_PROTOCOL Config{};
  EFI_DNS4_COMPLETION_TOKEN *Pending = nullptr;
};

Bytes Keys(const std::vector<std::string> &Pairs) {
  Bytes Out;
  for (const std::string &P : Pairs) {
    Out.insert(Out.end(), P.begin(), P.end());
    Out.push_back(0);
  }
  return Out;
}

Pdu LoginResponse(uint8_t Flags, uint32_t StatSN, const Bytes &Data) {
  Pdu P(kIScsiOpLoginRsp, Flags, 1);
  memcpy(&P.B[8], kIsid, 6);
  P.U32(24, StatSN).U32(28, 1).U32(32, 16);
  P.Data(Data);
  return P;
}

VOID EFIAPI MediaUp(EFI_EVENT, VOID *Context) {
  *static_cast<EFI_STATUS *>(Context) = EFI_SUCCESS;
}

EFI_GUID kParentMarkerGuid = {0x5d0c1a52, 0x7e33, 0x4a61, {0x9b, 0x1e, 0x2f, 0x44, 0x0a, 0x6c, 0x81, 0x3d}};

EFI_IPv6_ADDRESS Ip6(std::vector<uint8_t> Head, uint8_t Last) {
  EFI_IPv6_ADDRESS A{};
  if (!Head.empty()) memcpy(A.Addr, Head.data(), Head.size());
  A.Addr[15] = Last;
  return A;
}

class IScsiSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IScsiDefaultAttempt(1, &Attempt);
    IScsiSessionConfigData &C = Attempt.SessionConfigData;
    strcpy(C.TargetName, "iqn.2001-04.a.b:disk1");
    Attempt.AuthenticationType = IScsiAuthNone;
    C.IpMode = IScsiIpMode4;
    C.TargetIpAddress.v4 = {{192, 0, 2, 1}};
    C.InitiatorIpAddress.v4 = {{192, 0, 2, 2}};
    C.InitiatorNetmask = {{255, 255, 255, 0}};
    C.TargetTcpPort = 3260;
    C.ConnectTimeout = 1500;
    C.ConnectRetryCount = 2;
    memcpy(C.Isid, kIsid, 6);
    IScsiSessionDefaults(&Session);
    memset(&Tcp, 0, sizeof(Tcp));
  }
  void TearDown() override { IScsiAbortSession(&Session, &Tcp); }
  // A target that logs the initiator in without authentication.
  void QueueLogin() {
    auto Queue = [&](const Pdu &P) { Target.Queue.insert(Target.Queue.end(), P.B.begin(), P.B.end()); };
    Queue(LoginResponse(0x81, 0, Keys({"TargetPortalGroupTag=1", "AuthMethod=None"})));
    Target.HoldFromHere();
    Pdu Operational =
        LoginResponse(0x87, 1,
                      Keys({"HeaderDigest=None", "DataDigest=None", "ErrorRecoveryLevel=0", "InitialR2T=No",
                            "ImmediateData=Yes", "MaxRecvDataSegmentLength=8192", "MaxBurstLength=131072",
                            "FirstBurstLength=65536", "MaxConnections=1", "DefaultTime2Wait=2",
                            "DefaultTime2Retain=0", "MaxOutstandingR2T=1"}));
    Operational.B[15] = 5;  // TSIH
    Queue(Operational);
  }
  // A target that answers as the initiator goes: logins without authentication, and each
  // command with a response claiming more data than the initiator accepts (the data
  // following).
  void AnswerLogins() {
    Service.Respond = [this](const uint8_t *Bhs) {
      auto Queue = [this](const Pdu &P) { Target.Queue.insert(Target.Queue.end(), P.B.begin(), P.B.end()); };
      uint8_t Opcode = Bhs[0] & 0x3F;
      if (Opcode == kIScsiOpLoginReq && ((Bhs[1] >> 2) & 3) == 0) {
        Queue(LoginResponse(0x81, 0, Keys({"TargetPortalGroupTag=1", "AuthMethod=None"})));
      } else if (Opcode == kIScsiOpLoginReq) {
        Pdu Operational =
            LoginResponse(0x87, 1,
                          Keys({"HeaderDigest=None", "DataDigest=None", "ErrorRecoveryLevel=0",
                                "InitialR2T=No", "ImmediateData=Yes", "MaxRecvDataSegmentLength=8192",
                                "MaxBurstLength=131072", "FirstBurstLength=65536", "MaxConnections=1",
                                "DefaultTime2Wait=2", "DefaultTime2Retain=0", "MaxOutstandingR2T=1"}));
        Operational.B[15] = 5;
        Queue(Operational);
      } else if (Opcode == kIScsiOpScsiCmd) {
        // A response claiming more data than the initiator accepts, the data following.
        Pdu Response(kIScsiOpScsiRsp, kIScsiFlagFinal, IScsiGet32(&Bhs[16]));
        Response.U32(24, 2).U32(28, IScsiGet32(&Bhs[24]) + 1).U32(32, IScsiGet32(&Bhs[24]) + 16);
        Response.Data(Bytes(70000, 0x21));
        Queue(Response);
      }
    };
  }
  EFI_STATUS Login(EFI_HANDLE Parent = nullptr) {
    IScsiLoginContext Context{Platform.P->FirmwareHandle(), Nic.Handle, Parent, &Attempt,
                              "iqn.2026-01.test:i"};
    return IScsiLoginSession(&Context, &Session, &Tcp);
  }
  TarnwickPlatform Platform;
  FakeNic Nic{{0x52, 0x54, 0, 0x12, 0x34, 0x56}};
  ScriptedTarget Target;
  ScriptedTcp Service{*Platform.P, Nic.Handle, Target};
  IScsiAttemptRecord Attempt{};
  IScsiSessionState Session{};
  IScsiTcpConnection Tcp;
};

// A link that keeps changing is waited for 20 s, one that is down not at all; a link that
// comes up during the wait lets the login go on.
TEST_F(IScsiSessionTest, WaitsTwentySecondsForTheLink) {
  Nic.MediaState = EFI_NOT_READY;
  uint64_t Start = Platform.P->Now();
  EXPECT_EQ(Login(), EFI_NO_MEDIA);
  EXPECT_GE(Platform.P->Now() - Start, 20 * kSecond);
  EXPECT_LT(Platform.P->Now() - Start, 21 * kSecond);
  Nic.MediaState = EFI_NO_MEDIA;
  Start = Platform.P->Now();
  EXPECT_EQ(Login(), EFI_NO_MEDIA);
  EXPECT_LT(Platform.P->Now() - Start, kSecond);
  EXPECT_TRUE(Service.ConnectTimes.empty());

  Nic.MediaState = EFI_NOT_READY;
  EFI_EVENT LinkUp = nullptr;
  ASSERT_EQ(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MediaUp, &Nic.MediaState, &LinkUp),
            EFI_SUCCESS);
  Start = Platform.P->Now();
  ASSERT_EQ(gBS->SetTimer(LinkUp, TimerRelative, 5 * kSecond), EFI_SUCCESS);
  Attempt.SessionConfigData.ConnectRetryCount = 0;
  QueueLogin();
  Service.ConnectResult = EFI_SUCCESS;
  EXPECT_EQ(Login(), EFI_SUCCESS);
  ASSERT_EQ(Service.ConnectTimes.size(), 1u);
  EXPECT_GE(Service.ConnectTimes[0] - Start, 5 * kSecond);
  EXPECT_LT(Service.ConnectTimes[0] - Start, 6 * kSecond);
  gBS->CloseEvent(LinkUp);
}

struct TryCase {
  const char *Name;
  EFI_STATUS Connect;  // EFI_NOT_READY: the connect never completes
  EFI_STATUS Result;
  size_t Connects;
};

class IScsiSessionTries : public IScsiSessionTest, public ::testing::WithParamInterface<TryCase> {};

// Timed-out connects and login responses are tried 1 + ConnectRetryCount times, each
// bounded by ConnectTimeout, each on a connection of its own (the next CID); any other
// failure ends the login at once. Nothing is left of the connections.
TEST_P(IScsiSessionTries, EachTryBoundedByTheConnectTimeout) {
  const TryCase &C = GetParam();
  Service.ConnectResult = C.Connect;
  uint64_t Start = Platform.P->Now();
  EXPECT_EQ(Login(), C.Result);
  ASSERT_EQ(Service.ConnectTimes.size(), C.Connects);
  for (size_t I = 1; I < C.Connects; I++) {
    uint64_t Apart = Service.ConnectTimes[I] - Service.ConnectTimes[I - 1];
    EXPECT_GE(Apart, 15 * kSecond / 10);
    EXPECT_LT(Apart, 17 * kSecond / 10);
  }
  if (C.Result == EFI_TIMEOUT) EXPECT_LT(Platform.P->Now() - Start, 5 * kSecond);
  EXPECT_EQ(Service.Children, 0);
  EXPECT_EQ(Session.State, kIScsiSessionFree);
  EXPECT_EQ(Tcp.Conn.TimeoutEvent, nullptr);
  // A connected try sent its login request with the connection's own CID.
  std::vector<Bytes> Sent = SplitSent(Target.Sent);
  ASSERT_EQ(Sent.size(), C.Connect == EFI_SUCCESS ? C.Connects : 0u);
  for (size_t I = 0; I < Sent.size(); I++) EXPECT_EQ(IScsiGet16(&Sent[I][20]), I + 1);
}

const TryCase kTries[] = {
    {"ConnectNeverCompletes", EFI_NOT_READY, EFI_TIMEOUT, 3},
    {"TargetSilentAfterConnect", EFI_SUCCESS, EFI_TIMEOUT, 3},
    {"ConnectRefused", EFI_CONNECTION_REFUSED, EFI_CONNECTION_REFUSED, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, IScsiSessionTries, ::testing::ValuesIn(kTries),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Logged in, the TCP child is open as a child controller of the parent handle; the abort
// closes that, ends the connection and destroys the child.
TEST_F(IScsiSessionTest, ChildOpenUnderTheParentUntilTheAbort) {
  EFI_HANDLE Parent = nullptr;
  static int Marker;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Parent, &kParentMarkerGuid, &Marker, nullptr),
            EFI_SUCCESS);
  Service.ConnectResult = EFI_SUCCESS;
  QueueLogin();
  ASSERT_EQ(Login(Parent), EFI_SUCCESS);
  EXPECT_EQ(Session.State, kIScsiSessionLoggedIn);
  EXPECT_EQ(Session.Tsih, 5);
  EXPECT_EQ(Service.Last4.AccessPoint.RemotePort, 3260);
  EXPECT_EQ(Service.Last4.AccessPoint.StationAddress.Addr[3], 2);
  auto OpenedUnderParent = [&] {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN Count = 0;
    bool Found = false;
    if (gBS->OpenProtocolInformation(Service.LastChild, &gEfiTcp4ProtocolGuid, &Entries, &Count) ==
        EFI_SUCCESS) {
      for (UINTN I = 0; I < Count; I++)
        Found = Found || (Entries[I].ControllerHandle == Parent &&
                          (Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0);
      gBS->FreePool(Entries);
    }
    return Found;
  };
  EXPECT_TRUE(OpenedUnderParent());
  EXPECT_EQ(Service.Children, 1);
  IScsiAbortSession(&Session, &Tcp);
  EXPECT_EQ(Session.State, kIScsiSessionFailed);
  EXPECT_EQ(Service.Children, 0);
  gBS->UninstallMultipleProtocolInterfaces(Parent, &kParentMarkerGuid, &Marker, nullptr);
}

// Over IPv6 the attempt takes the station address the connection uses, the prefix length
// of that address, and the gateway of the longest route covering the target; a child
// whose IPv6 is not started fails the login.
TEST_F(IScsiSessionTest, Ipv6StationDetails) {
  IScsiSessionConfigData &C = Attempt.SessionConfigData;
  C.IpMode = IScsiIpMode6;
  C.TargetIpAddress.v6 = Ip6({0x20, 0x01, 0x0d, 0xb8}, 1);
  Service.ConnectResult = EFI_SUCCESS;
  Service.Station6 = Ip6({0x20, 0x01, 0x0d, 0xb8}, 2);
  Service.Addresses6 = {{Ip6({0xfe, 0x80}, 2), 64}, {Service.Station6, 56}};
  Service.Routes6 = {{Ip6({0xfe, 0x80}, 0xAA), Ip6({}, 0), 0},
                     {Ip6({0xfe, 0x80}, 0x32), Ip6({0x20, 0x01, 0x0d, 0xb8}, 0), 32},
                     {Ip6({0xfe, 0x80}, 0x48), Ip6({0x20, 0x01, 0x0d, 0xb8, 0, 1}, 0), 48}};
  QueueLogin();
  ASSERT_EQ(Login(), EFI_SUCCESS);
  EXPECT_EQ(memcmp(Service.Last6.AccessPoint.RemoteAddress.Addr, C.TargetIpAddress.v6.Addr, 16), 0);
  EXPECT_EQ(Service.Last6.AccessPoint.RemotePort, 3260);
  EXPECT_EQ(memcmp(C.InitiatorIpAddress.v6.Addr, Service.Station6.Addr, 16), 0);
  EXPECT_EQ(C.PrefixLength, 56);
  EXPECT_EQ(C.InitiatorGateway.v6.Addr[15], 0x32);

  IScsiAbortSession(&Session, &Tcp);
  IScsiSessionDefaults(&Session);
  Session.State = kIScsiSessionFree;
  Target = ScriptedTarget();
  QueueLogin();
  Service.Started6 = false;
  EXPECT_EQ(Login(), EFI_ABORTED);
  EXPECT_EQ(Service.Children, 0);
}

// A command whose retry meets a broken response too: the result is returned unchanged, and
// the session is gone, so the next command logs in afresh rather than reading what the
// target left in the stream.
TEST_F(IScsiSessionTest, FailedRetryLeavesNoSessionBehind) {
  Service.ConnectResult = EFI_SUCCESS;
  AnswerLogins();
  ASSERT_EQ(Login(), EFI_SUCCESS);
  IScsiLoginContext Context{Platform.P->FirmwareHandle(), Nic.Handle, nullptr, &Attempt,
                            "iqn.2026-01.test:i"};
  UINT8 Cdb[6] = {0};  // TEST UNIT READY
  UINT8 Lun[8] = {0, 1};
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Packet{};
  Packet.Timeout = kSecond;
  Packet.Cdb = Cdb;
  Packet.CdbLength = sizeof(Cdb);
  Packet.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_READ;
  EXPECT_EQ(IScsiRunWithRecovery(&Context, &Session, &Tcp, Lun, &Packet), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(Service.ConnectTimes.size(), 2u);
  EXPECT_EQ(Session.State, kIScsiSessionFailed);
  EXPECT_EQ(Service.Children, 0);
  // The next command starts with a new login.
  EXPECT_EQ(IScsiRunWithRecovery(&Context, &Session, &Tcp, Lun, &Packet), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(Service.ConnectTimes.size(), 3u);
}

// A login on a session still logged in replaces its connection: the old TCP child goes.
TEST_F(IScsiSessionTest, LoginAgainReplacesTheConnection) {
  Service.ConnectResult = EFI_SUCCESS;
  AnswerLogins();
  ASSERT_EQ(Login(), EFI_SUCCESS);
  ASSERT_EQ(Login(), EFI_SUCCESS);
  EXPECT_EQ(Service.ConnectTimes.size(), 2u);
  EXPECT_EQ(Service.Children, 1);
  EXPECT_EQ(Session.State, kIScsiSessionLoggedIn);
}

// A target named by host name on a controller without a DNS service: the login ends
// before any connect, with the console message.
TEST_F(IScsiSessionTest, UnresolvableTargetNameEndsTheLogin) {
  Attempt.SessionConfigData.UseTargetUrl = TRUE;
  strcpy(Attempt.SessionConfigData.TargetUrl, "disk.test");
  EXPECT_EQ(Login(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Service.ConnectTimes.empty());
  EXPECT_EQ(Service.Children, 0);
  EXPECT_NE(
      Platform.P->Transcript().find("The configuration of Target address or DNS server address is invalid!"),
      std::string::npos);
}

struct NameCase {
  const char *Name;
  ScriptedDns4::Mode Behaviour;
  EFI_STATUS Result;
};

class IScsiSessionNames : public IScsiSessionTest, public ::testing::WithParamInterface<NameCase> {};

// The name goes in UCS-2 to a DNSv4 child configured with the controller's server list;
// the first address of the answer is the one connected to. No address, or no answer within
// the bound, ends the login before any connect; the child is gone either way.
TEST_P(IScsiSessionNames, ResolvedThroughTheControllersServers) {
  const NameCase &C = GetParam();
  ScriptedDns4 Dns(*Platform.P, Nic.Handle);
  Dns.Behaviour = C.Behaviour;
  IScsiSessionConfigData &S = Attempt.SessionConfigData;
  S.UseTargetUrl = TRUE;
  strcpy(S.TargetUrl, "disk.test");
  S.TargetIpAddress.v4 = {{203, 0, 113, 9}};
  Service.ConnectResult = EFI_SUCCESS;
  QueueLogin();
  uint64_t Start = Platform.P->Now();
  EXPECT_EQ(Login(), C.Result);
  EXPECT_EQ(Dns.Name, u"disk.test");
  ASSERT_EQ(Dns.LastServers.size(), 1u);
  EXPECT_EQ(Dns.LastServers[0].Addr[3], 53);
  EXPECT_TRUE(Dns.Last.EnableDnsCache);
  EXPECT_EQ(Dns.Last.Protocol, 17);
  EXPECT_EQ(Dns.Last.StationIp.Addr[3], 2);
  EXPECT_EQ(Dns.Last.SubnetMask.Addr[0], 255);
  EXPECT_EQ(Dns.Children, 0);
  if (C.Result == EFI_SUCCESS) {
    ASSERT_EQ(Service.ConnectTimes.size(), 1u);
    EXPECT_EQ(Service.Last4.AccessPoint.RemoteAddress.Addr[0], 192);
    EXPECT_EQ(Service.Last4.AccessPoint.RemoteAddress.Addr[3], 1);
  } else {
    EXPECT_TRUE(Service.ConnectTimes.empty());
  }
  if (C.Behaviour == ScriptedDns4::kNever) {
    EXPECT_GE(Platform.P->Now() - Start, kIScsiDnsWait);
    EXPECT_LT(Platform.P->Now() - Start, kIScsiDnsWait + kSecond);
    EXPECT_EQ(Dns.Cancels, 1u);
  }
}

const NameCase kNames[] = {
    {"Answered", ScriptedDns4::kAnswer, EFI_SUCCESS},
    {"NoAddress", ScriptedDns4::kNoAddress, EFI_OUT_OF_RESOURCES},
    {"NeverAnswered", ScriptedDns4::kNever, EFI_OUT_OF_RESOURCES},
};

INSTANTIATE_TEST_SUITE_P(Table, IScsiSessionNames, ::testing::ValuesIn(kNames),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
