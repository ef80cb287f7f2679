// What the Shell's ping and ifconfig rely on of the IPv4 driver, checked member by member
// against Quellor on a live link. Where the commands' contract and the driver's own rules
// answer differently, the driver keeps its rule, the commands accept either answer, and
// the difference is named in kDifferences and checked here.
#include <Protocol/Ip4.h>
#include <Protocol/Ip4Config2.h>

#include "Ip4NetFixture.h"

namespace {

// A row names a behaviour for which two answers are accepted. Name is also the lookup key: Named
// compares its beginning, so rewording the start of a Name breaks the test that asks for it.
struct Difference {
  const char *Name;
  EFI_STATUS Contract;  // what the commands' contract says
  EFI_STATUS Driver;    // what the driver answers by its own rules
};

// The named differences; each is checked where the member is exercised below.
constexpr Difference kDifferences[] = {
    {"DestroyChild of a handle without an IPv4 child of this service", EFI_UNSUPPORTED,
     EFI_INVALID_PARAMETER},
    {"a DNS server list with a duplicate", EFI_INVALID_PARAMETER, EFI_SUCCESS},
    {"a manual address confirmed later (EFI_NOT_READY), which the driver never answers", EFI_NOT_READY,
     EFI_SUCCESS},
};

// Returns the first row whose Name begins with Prefix; rfind with position 0 can match nowhere but
// at the start. Two names begin with "a ", so a prefix must run far enough to tell them apart: "a
// manual" finds the last row, while "a" alone would find the DNS one.
const Difference &Named(const char *Prefix) {
  for (const Difference &D : kDifferences)
    if (std::string(D.Name).rfind(Prefix, 0) == 0) return D;
  // ADD_FAILURE records the failure without leaving the function, so a valid reference still has
  // to be returned. The caller then goes on with the first row's statuses, and its own checks may
  // fail as a consequence.
  ADD_FAILURE() << "no difference named " << Prefix;
  return kDifferences[0];
}

class Ip4CommandContract : public Ip4NetFixture {
 protected:
  // The configuration ping gives its child.
  static EFI_IP4_CONFIG_DATA PingConfig() {
    // The braces zero the whole structure, so flags and addresses not set below are FALSE or 0.
    // With UseDefaultAddress set, the station address comes from the interface's configuration,
    // which is why the tests control that through Config2.
    EFI_IP4_CONFIG_DATA C{};
    C.DefaultProtocol = 1;
    C.AcceptIcmpErrors = TRUE;
    C.UseDefaultAddress = TRUE;
    C.TimeToLive = 128;
    return C;
  }
  EFI_STATUS Policy(EFI_IP4_CONFIG2_POLICY Value) {
    return Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Value), &Value);
  }
  // CountSignal receives the address of one of these as its event context. Separate counters let a
  // test wait for its send and its reply independently.
  int Signals = 0, Sent = 0, Replies = 0;
};

TEST_F(Ip4CommandContract, ServiceBindingChildren) {
  EXPECT_EQ(Binding->CreateChild(Binding, nullptr), EFI_INVALID_PARAMETER);
  // The handle has to be null on entry: that asks CreateChild for a new handle instead of adding
  // the protocol to an existing one.
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(Child, &gEfiIp4ProtocolGuid, (VOID **)&Ip4), EFI_SUCCESS);
  EXPECT_EQ(Binding->DestroyChild(Binding, Controller), EFI_UNSUPPORTED) << "a handle without an IPv4 child";
  EXPECT_EQ(Named("DestroyChild").Driver, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Binding->DestroyChild(Binding, Child), EFI_SUCCESS);
  // The check accepts any failure status, because destroying the child may remove just the
  // protocol or the whole handle with it.
  EXPECT_NE(Bs->HandleProtocol(Child, &gEfiIp4ProtocolGuid, (VOID **)&Ip4), EFI_SUCCESS) << "uninstalled";
}

TEST_F(Ip4CommandContract, ChildMembersAsPingUsesThem) {
  EFI_IP4_PROTOCOL *Ip4 = NewChild();
  EFI_IP4_COMPLETION_TOKEN Token{};
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &Signals, &Token.Event),
            EFI_SUCCESS);
  // Not configured.
  EXPECT_EQ(Ip4->Transmit(nullptr, &Token), EFI_INVALID_PARAMETER);
  // The token has an event but no packet data yet, so this status also shows that the not-started
  // check comes before the look at TxData.
  EXPECT_EQ(Ip4->Transmit(Ip4, &Token), EFI_NOT_STARTED);
  EXPECT_EQ(Ip4->Receive(Ip4, &Token), EFI_NOT_STARTED);
  EXPECT_EQ(Ip4->Cancel(Ip4, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(Ip4->Poll(nullptr), EFI_INVALID_PARAMETER);

  // The default address with none yet: configured, but no mapping.
  ASSERT_EQ(Policy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  EFI_IP4_CONFIG_DATA Config = PingConfig();
  EXPECT_EQ(Ip4->Configure(Ip4, &Config), EFI_NO_MAPPING);
  // A service not started yet is switched to DHCP first.
  EFI_IP4_CONFIG2_POLICY Current = Ip4Config2PolicyStatic;
  UINTN Size = sizeof(Current);
  ASSERT_EQ(Config2->GetData(Config2, Ip4Config2DataTypePolicy, &Size, &Current), EFI_SUCCESS);
  EXPECT_EQ(Current, Ip4Config2PolicyDhcp);
  // Back to static, because SetStatic is refused with EFI_WRITE_PROTECTED while the DHCP policy is
  // in force.
  ASSERT_EQ(Policy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 2), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  // With the address in place the same configuration takes at once.
  ASSERT_EQ(Ip4->Configure(Ip4, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);

  // Receive: no token, then a token queued twice.
  EXPECT_EQ(Ip4->Receive(Ip4, nullptr), EFI_INVALID_PARAMETER);
  EFI_IP4_COMPLETION_TOKEN NoEvent{};
  EXPECT_EQ(Ip4->Receive(Ip4, &NoEvent), EFI_INVALID_PARAMETER);
  // From here the driver holds a pointer to Token, so it has to stay in place until it completes
  // or is cancelled.
  ASSERT_EQ(Ip4->Receive(Ip4, &Token), EFI_SUCCESS);
  EXPECT_EQ(Ip4->Receive(Ip4, &Token), EFI_ACCESS_DENIED);
  // Cancel of all: the receive token completes as aborted.
  Signals = 0;
  EXPECT_EQ(Ip4->Cancel(Ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Token.Status, EFI_ABORTED);
  EXPECT_EQ(Signals, 1);
  EFI_STATUS Polled = Ip4->Poll(Ip4);
  EXPECT_TRUE(Polled == EFI_SUCCESS || Polled == EFI_NOT_READY) << Polled;

  // Transmit: too long, then an echo request the kernel answers.
  static uint8_t Echo[16] = {8, 0, 0xF7, 0xFE, 0, 0, 0, 1};  // checksum of this message
  EFI_IP4_TRANSMIT_DATA Tx{};
  Tx.DestinationAddress = Ip(192, 0, 2, 1);
  Tx.TotalDataLength = 65535;
  Tx.FragmentCount = 1;
  // The fragment length equals the total, so the two agree and the size itself is what gets
  // refused: 65,535 bytes plus a header of at least 20 exceed the 16-bit total length. The refusal
  // must come before the data is read, as Echo holds 16 bytes.
  Tx.FragmentTable[0] = {65535, Echo};
  EFI_IP4_COMPLETION_TOKEN Send{};
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &Sent, &Send.Event), EFI_SUCCESS);
  Send.Packet.TxData = &Tx;
  EXPECT_EQ(Ip4->Transmit(Ip4, &Send), EFI_BAD_BUFFER_SIZE);
  // Now the real message: its 16-bit words 0x0800, 0, 0 and 1 sum to 0x0801, whose complement is
  // the 0xF7FE in Echo. The eight remaining bytes are zero and add nothing.
  Tx.TotalDataLength = sizeof(Echo);
  Tx.FragmentTable[0].FragmentLength = sizeof(Echo);
  EFI_IP4_COMPLETION_TOKEN Reply{};
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &Replies, &Reply.Event),
            EFI_SUCCESS);
  // Queued before the transmit, so that a token is already waiting when the reply arrives.
  ASSERT_EQ(Ip4->Receive(Ip4, &Reply), EFI_SUCCESS);
  ASSERT_EQ(Ip4->Transmit(Ip4, &Send), EFI_SUCCESS);
  // The send and the reply may complete in either order, so both are awaited. Sent == 1 also
  // requires that the refused transmit did not signal the event; otherwise the count would reach
  // 2.
  ASSERT_TRUE(RunUntil([&] { return Sent == 1 && Replies == 1; }, 5000));
  EXPECT_EQ(Send.Status, EFI_SUCCESS);
  ASSERT_EQ(Reply.Status, EFI_SUCCESS);
  EFI_IP4_RECEIVE_DATA *Rx = Reply.Packet.RxData;
  ASSERT_NE(Rx, nullptr);
  EXPECT_EQ(Rx->DataLength, sizeof(Echo));
  ASSERT_GE(Rx->FragmentCount, 1u);
  EXPECT_EQ(static_cast<uint8_t *>(Rx->FragmentTable[0].FragmentBuffer)[0], 0) << "an echo reply";
  EXPECT_EQ(memcmp(&Rx->Header->SourceAddress, Ip(192, 0, 2, 1).Addr, 4), 0);
  // Signalling the recycle event hands the receive buffers back to the driver, so Rx must not be
  // touched after this line.
  Bs->SignalEvent(Rx->RecycleSignal);
  Bs->CloseEvent(Token.Event);
  Bs->CloseEvent(Send.Event);
  Bs->CloseEvent(Reply.Event);
}

TEST_F(Ip4CommandContract, ConfigurationMembersAsIfconfigUsesThem) {
  // GetData's argument rules and the interface information.
  UINTN Size = 0;
  EXPECT_EQ(Config2->GetData(nullptr, Ip4Config2DataTypePolicy, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Config2->GetData(Config2, Ip4Config2DataTypePolicy, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // A null buffer is accepted as a size query when Size is 0; with a nonzero Size it is an invalid
  // argument.
  Size = 4;
  EXPECT_EQ(Config2->GetData(Config2, Ip4Config2DataTypePolicy, &Size, nullptr), EFI_INVALID_PARAMETER);
  Size = 0;
  EXPECT_EQ(Config2->GetData(Config2, (EFI_IP4_CONFIG2_DATA_TYPE)5, &Size, nullptr), EFI_NOT_FOUND);

  ASSERT_EQ(Policy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 2), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Gateway = Ip(192, 0, 2, 1);
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeGateway, sizeof(Gateway), &Gateway), EFI_SUCCESS);
  Size = 0;
  ASSERT_EQ(Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  // A route is three 4-byte addresses, 12 bytes. The subnet's own route and the default route give
  // 128 + 24 = 152.
  ASSERT_EQ(Size, 128u + 12 * 2) << "the record and two routes";
  std::vector<uint8_t> Buffer(Size);
  ASSERT_EQ(Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Buffer.data()), EFI_SUCCESS);
  // RouteTable points into this same buffer, so Buffer must outlive the uses of Info and must not
  // be resized.
  auto *Info = reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Buffer.data());
  EXPECT_EQ(std::u16string(Info->Name), u"eth0");
  EXPECT_EQ(Info->HwAddressSize, 6u);
  EXPECT_EQ(memcmp(Info->StationAddress.Addr, Ip(192, 0, 2, 2).Addr, 4), 0);
  EXPECT_EQ(memcmp(Info->SubnetMask.Addr, Ip(255, 255, 255, 0).Addr, 4), 0);
  ASSERT_EQ(Info->RouteTableSize, 2u);
  EXPECT_EQ((uint8_t *)Info->RouteTable, Buffer.data() + 128) << "the routes right after the record";
  EXPECT_EQ(memcmp(Info->RouteTable[0].SubnetMask.Addr, Ip(255, 255, 255, 0).Addr, 4), 0) << "longest first";
  EXPECT_EQ(memcmp(Info->RouteTable[1].GatewayAddress.Addr, Gateway.Addr, 4), 0) << "the default route last";

  // No DNS servers yet: the item answers for itself.
  Size = 0;
  EXPECT_EQ(Config2->GetData(Config2, Ip4Config2DataTypeDnsServer, &Size, nullptr), EFI_NOT_FOUND);

  // SetData's refusals.
  EXPECT_EQ(Config2->SetData(Config2, (EFI_IP4_CONFIG2_DATA_TYPE)5, 4, &Gateway), EFI_UNSUPPORTED);
  EXPECT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeInterfaceInfo, Buffer.size(), Buffer.data()),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(Config2->SetData(Config2, Ip4Config2DataTypePolicy, 4, nullptr), EFI_INVALID_PARAMETER);
  UINT32 Bad = 2;
  // Both the length and the value are wrong here, and the size error has to win. The next call has
  // the right length, so the value 2, past static (0) and DHCP (1), is what it refuses.
  EXPECT_EQ(Config2->SetData(Config2, Ip4Config2DataTypePolicy, 3, &Bad), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Config2->SetData(Config2, Ip4Config2DataTypePolicy, 4, &Bad), EFI_INVALID_PARAMETER);
  EFI_IPv4_ADDRESS Zero = Ip(0, 0, 0, 0);
  EXPECT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeGateway, 4, &Zero), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeDnsServer, 3, &Gateway), EFI_BAD_BUFFER_SIZE);

  EFI_IPv4_ADDRESS Dns[2] = {Ip(192, 0, 2, 53), Ip(192, 0, 2, 53)};
  const Difference &Duplicate = Named("a DNS server list");
  EXPECT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeDnsServer, sizeof(Dns), Dns), Duplicate.Driver)
      << Duplicate.Name;
  const Difference &Late = Named("a manual address");
  EXPECT_EQ(SetStatic(Ip(192, 0, 2, 3), Ip(255, 255, 255, 0)), Late.Driver) << Late.Name;

  // Notifications.
  EFI_EVENT Event = nullptr;
  int Changes = 0;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountSignal, &Changes, &Event), EFI_SUCCESS);
  EXPECT_EQ(Config2->RegisterDataNotify(Config2, Ip4Config2DataTypeManualAddress, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Config2->RegisterDataNotify(Config2, (EFI_IP4_CONFIG2_DATA_TYPE)5, Event), EFI_UNSUPPORTED);
  ASSERT_EQ(Config2->RegisterDataNotify(Config2, Ip4Config2DataTypeManualAddress, Event), EFI_SUCCESS);
  EXPECT_EQ(Config2->RegisterDataNotify(Config2, Ip4Config2DataTypeManualAddress, Event), EFI_ACCESS_DENIED);
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 4), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  EXPECT_EQ(Changes, 1) << "a changed item signals its events";
  EXPECT_EQ(Config2->UnregisterDataNotify(Config2, Ip4Config2DataTypeManualAddress, Event), EFI_SUCCESS);
  EXPECT_EQ(Config2->UnregisterDataNotify(Config2, Ip4Config2DataTypeManualAddress, Event), EFI_NOT_FOUND);
  EXPECT_EQ(Config2->UnregisterDataNotify(Config2, (EFI_IP4_CONFIG2_DATA_TYPE)5, Event), EFI_NOT_FOUND);
  Bs->CloseEvent(Event);

  // Under DHCP the manual items are refused.
  ASSERT_EQ(Policy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_EQ(SetStatic(Ip(192, 0, 2, 5), Ip(255, 255, 255, 0)), EFI_WRITE_PROTECTED);
  // Four bytes are one well-formed server, so the refusal comes from the policy and not from the
  // size.
  EXPECT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeDnsServer, 4, Dns), EFI_WRITE_PROTECTED);
}

}  // namespace
