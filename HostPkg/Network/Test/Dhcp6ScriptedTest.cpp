// The scripted DHCPv6 service: an information request refused once with
// EFI_NO_MAPPING, scripted replies offered until the callback takes one, and Parse on
// good and broken packets; the link service's checks of a caller's request.
#include <Dhcp6Link.h>
#include <Dhcp6Scripted.h>
#include <HostDevices/DevicePathServices.h>
#include <HostPlatform/Platform.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace host_network;

// Options in wire form: code, length, data.
std::vector<uint8_t> Option(uint16_t Code, std::vector<uint8_t> Data) {
  // Code and length go out as 16-bit big-endian values, so sixteen bytes under code 23 begin 00 17
  // 00 10. The length field limits Data to 65535 bytes.
  std::vector<uint8_t> O = {(uint8_t)(Code >> 8), (uint8_t)Code, (uint8_t)(Data.size() >> 8),
                            (uint8_t)Data.size()};
  O.insert(O.end(), Data.begin(), Data.end());
  return O;
}

// Passed as the callback's Context and filled by OnReply, so it must outlive the request that uses
// it.
struct Seen {
  std::vector<std::vector<uint16_t>> Codes;  // per reply offered
  std::string Url;
  // Compared with the number of replies recorded so far, which is at least 1 by then, so 0 refuses
  // them all.
  unsigned TakeAt = 2;  // the reply (1-based) the callback takes
};

// Parse is called twice: with no list it reports the count through EFI_BUFFER_TOO_SMALL, then it
// fills a list of that size. Any other status is turned into EFI_DEVICE_ERROR.
EFI_STATUS EFIAPI OnReply(EFI_DHCP6_PROTOCOL *This, VOID *Context, EFI_DHCP6_PACKET *Packet) {
  auto *S = static_cast<Seen *>(Context);
  UINT32 Count = 0;
  if (This->Parse(This, Packet, &Count, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_DEVICE_ERROR;
  std::vector<EFI_DHCP6_PACKET_OPTION *> List(Count);
  if (This->Parse(This, Packet, &Count, List.data()) != EFI_SUCCESS) return EFI_DEVICE_ERROR;
  std::vector<uint16_t> Codes;
  for (EFI_DHCP6_PACKET_OPTION *O : List) {
    // Read byte by byte because the fields are in network order: 00 3B gives 59 on any host.
    const uint8_t *B = reinterpret_cast<const uint8_t *>(O);
    uint16_t Code = (uint16_t)(B[0] << 8 | B[1]), Length = (uint16_t)(B[2] << 8 | B[3]);
    Codes.push_back(Code);
    // The URL follows the four header bytes and has no terminator, so the length must bound the
    // copy.
    if (Code == 59) S->Url.assign(reinterpret_cast<const char *>(B + 4), Length);
  }
  S->Codes.push_back(Codes);
  // EFI_NOT_READY asks for the next reply and EFI_SUCCESS ends the exchange. With TakeAt 2, the
  // first reply leaves one entry and is refused, the second makes two and is taken.
  return S->Codes.size() == S->TakeAt ? EFI_SUCCESS : EFI_NOT_READY;
}

class Dhcp6ScriptedTest : public ::testing::Test {
 protected:
  // Called by each test rather than from SetUp, since the script differs and is moved into the
  // service.
  void Start(Dhcp6Script Script) {
    Bs = P.BootServices();
    // Kept in a member because the installed protocol is a pointer into this buffer, which must
    // neither move nor go away while the handle carries it.
    Path = host_devices::DevicePathBuilder().PciRoot(0).Pci(3, 0).Path();
    ASSERT_EQ(
        Bs->InstallMultipleProtocolInterfaces(&Controller, &gEfiDevicePathProtocolGuid, Path.data(), nullptr),
        EFI_SUCCESS);
    Service = std::make_unique<Dhcp6Scripted>(P, Controller, std::move(Script));
    ASSERT_EQ(Service->Install(), EFI_SUCCESS);
    // The child comes through the installed binding protocol, the way a driver would get it, not
    // from the service object.
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    ASSERT_EQ(Bs->HandleProtocol(Controller, &gEfiDhcp6ServiceBindingProtocolGuid, (VOID **)&Binding),
              EFI_SUCCESS);
    EFI_HANDLE Child = nullptr;
    ASSERT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
    ASSERT_EQ(Bs->HandleProtocol(Child, &gEfiDhcp6ProtocolGuid, (VOID **)&Dhcp), EFI_SUCCESS);
  }
  // Without a Timeout event the outcome is the return value; with one, running out of replies is
  // told by signalling the event.
  EFI_STATUS Request(Seen &S, EFI_EVENT Timeout = nullptr) {
    // The option request option: DNS servers, boot file URL and parameters.
    static std::vector<uint8_t> Oro = Option(6, {0, 23, 0, 59, 0, 60});
    return Dhcp->InfoRequest(Dhcp, TRUE, reinterpret_cast<EFI_DHCP6_PACKET_OPTION *>(Oro.data()), 0, nullptr,
                             nullptr, Timeout, OnReply, &S);
  }
  // The service goes while the platform it was built on still exists.
  void TearDown() override { Service.reset(); }

  host::Platform P;
  EFI_BOOT_SERVICES *Bs = nullptr;
  std::vector<uint8_t> Path;
  EFI_HANDLE Controller = nullptr;
  std::unique_ptr<Dhcp6Scripted> Service;
  EFI_DHCP6_PROTOCOL *Dhcp = nullptr;
};

TEST_F(Dhcp6ScriptedTest, RefusedOnceThenRepliesUntilOneIsTaken) {
  std::vector<uint8_t> Dns(16, 0);
  Dns[0] = 0x20, Dns[1] = 0x01, Dns[15] = 0x53;
  std::string Url = "iscsi:[2001:db8::1]::3260:1:iqn.2004-01.test:disk";
  std::vector<uint8_t> Second = Option(23, Dns), Params = Option(60, {0, 2, 'x', 'y'}),
                       UrlOption = Option(59, std::vector<uint8_t>(Url.begin(), Url.end()));
  // Appended in the order 23, 59, 60, which is the order Parse must list them in.
  Second.insert(Second.end(), UrlOption.begin(), UrlOption.end());
  Second.insert(Second.end(), Params.begin(), Params.end());
  Start({true, {Option(23, Dns), Second}});
  Seen S;
  EXPECT_EQ(Request(S), EFI_NO_MAPPING);
  // The refusal comes before any reply is offered, so the callback has not run.
  EXPECT_TRUE(S.Codes.empty());
  EXPECT_EQ(Request(S), EFI_SUCCESS);
  ASSERT_EQ(S.Codes.size(), 2u);  // the first refused by the callback, the second taken
  EXPECT_EQ(S.Codes[0], (std::vector<uint16_t>{23}));
  EXPECT_EQ(S.Codes[1], (std::vector<uint16_t>{23, 59, 60}));
  EXPECT_EQ(S.Url, Url);
  // The refused request counts too. This is read before the call below, which fails on its null
  // option request.
  EXPECT_EQ(Service->Requests(), 2u);
  EXPECT_EQ(Dhcp->InfoRequest(Dhcp, TRUE, nullptr, 0, nullptr, nullptr, nullptr, OnReply, &S),
            EFI_INVALID_PARAMETER);
}

TEST_F(Dhcp6ScriptedTest, NoReplyTakenTimesOutOrSignals) {
  Start({false, {Option(23, std::vector<uint8_t>(16, 1))}});
  Seen S;
  S.TakeAt = 0;
  EXPECT_EQ(Request(S), EFI_TIMEOUT);
  EFI_EVENT Timeout = nullptr;
  // An event of type 0 has no notify function; it is only polled with CheckEvent.
  ASSERT_EQ(Bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Timeout), EFI_SUCCESS);
  // The same script as above, but now the call succeeds and the timeout shows only in the event.
  EXPECT_EQ(Request(S, Timeout), EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(Timeout), EFI_SUCCESS);
  Bs->CloseEvent(Timeout);
}

TEST(Dhcp6Parse, OptionsPastTheLengthAreRefused) {
  std::vector<uint8_t> Storage(64, 0);
  auto *Packet = reinterpret_cast<EFI_DHCP6_PACKET *>(Storage.data());
  // Size is the bound Parse must respect. It is kept below the 64 bytes of storage, so the
  // oversized Length further down still lies in memory the test owns.
  Packet->Size = 56;
  std::vector<uint8_t> Good = Option(23, std::vector<uint8_t>(16, 0));
  memcpy(Packet->Dhcp6.Option, Good.data(), Good.size());
  UINT32 Count = 0;
  EFI_DHCP6_PACKET_OPTION *List[2];
  // Length counts the four-byte message header too: 4 + 4 + 16 = 24.
  Packet->Length = (UINT32)(4 + Good.size());
  EXPECT_EQ(ParseDhcp6Options(Packet, &Count, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Count, 1u);
  EXPECT_EQ(ParseDhcp6Options(Packet, &Count, List), EFI_SUCCESS);
  // At 23 the option still claims 16 bytes but only 15 remain.
  Packet->Length = (UINT32)(4 + Good.size() - 1);  // the option's data runs past the packet
  EXPECT_EQ(ParseDhcp6Options(Packet, &Count, List), EFI_INVALID_PARAMETER);
  Packet->Length = 4 + 3;  // a truncated option header
  EXPECT_EQ(ParseDhcp6Options(Packet, &Count, List), EFI_INVALID_PARAMETER);
  Packet->Length = 57;  // more than the buffer
  EXPECT_EQ(ParseDhcp6Options(Packet, &Count, List), EFI_INVALID_PARAMETER);
}

// The link service checks what the caller gives before anything is sent; a controller
// without IPv6 has no address to send from.
TEST(Dhcp6LinkRequest, CallersArgumentsAreChecked) {
  host::Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  std::vector<uint8_t> Path = host_devices::DevicePathBuilder().PciRoot(0).Pci(3, 0).Path();
  EFI_HANDLE Controller = nullptr;
  ASSERT_EQ(
      Bs->InstallMultipleProtocolInterfaces(&Controller, &gEfiDevicePathProtocolGuid, Path.data(), nullptr),
      EFI_SUCCESS);
  Dhcp6Link Link(P, Controller, false);
  ASSERT_EQ(Link.Install(), EFI_SUCCESS);
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(Link.CreateChild(&Child), EFI_SUCCESS);
  EFI_DHCP6_PROTOCOL *Dhcp = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Child, &gEfiDhcp6ProtocolGuid, (VOID **)&Dhcp), EFI_SUCCESS);
  // Requested codes take two bytes each, so three bytes of data cannot be a list of them; NotOro
  // has sound data under the wrong code.
  std::vector<uint8_t> Oro = Option(6, {0, 23}), NotOro = Option(23, {0, 23}), OddOro = Option(6, {0, 23, 0});
  std::vector<uint8_t> Huge = Option(15, std::vector<uint8_t>(1300, 'x'));
  auto O = [](std::vector<uint8_t> &V) { return reinterpret_cast<EFI_DHCP6_PACKET_OPTION *>(V.data()); };
  EFI_DHCP6_PACKET_OPTION *HugeList[] = {O(Huge)}, *NullList[] = {nullptr};
  // Irt, the initial retransmission time, is the zero under test; Mrc and Mrt are set to 1.
  EFI_DHCP6_RETRANSMISSION NoIrt = {0, 1, 1, 0};
  Seen S;
  // Each row but the last spoils one argument of a good request. The last is entirely valid and so
  // gets as far as the missing address. A failure prints the row's index, from 0 to 8.
  struct Case {
    EFI_DHCP6_PACKET_OPTION *Request;
    UINT32 Count;
    EFI_DHCP6_PACKET_OPTION **List;
    EFI_DHCP6_RETRANSMISSION *Rt;
    EFI_DHCP6_INFO_CALLBACK Callback;
    EFI_STATUS Expected;
  } Cases[] = {
      {nullptr, 0, nullptr, nullptr, OnReply, EFI_INVALID_PARAMETER},
      {O(Oro), 0, nullptr, nullptr, nullptr, EFI_INVALID_PARAMETER},
      {O(NotOro), 0, nullptr, nullptr, OnReply, EFI_INVALID_PARAMETER},
      {O(OddOro), 0, nullptr, nullptr, OnReply, EFI_INVALID_PARAMETER},
      {O(Oro), 1, nullptr, nullptr, OnReply, EFI_INVALID_PARAMETER},
      {O(Oro), 1, NullList, nullptr, OnReply, EFI_INVALID_PARAMETER},
      {O(Oro), 0, nullptr, &NoIrt, OnReply, EFI_INVALID_PARAMETER},
      {O(Oro), 1, HugeList, nullptr, OnReply, EFI_BUFFER_TOO_SMALL},
      {O(Oro), 0, nullptr, nullptr, OnReply, EFI_NO_MAPPING},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(Dhcp->InfoRequest(Dhcp, TRUE, C.Request, C.Count, C.List, C.Rt, nullptr, C.Callback, &S),
              C.Expected)
        << &C - Cases;
  // S is shared by all the rows, so this one check shows that none of them reached the callback.
  EXPECT_TRUE(S.Codes.empty());
}

}  // namespace
