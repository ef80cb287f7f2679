// DHCP for boot information without a network: root paths through the offer callback,
// LUN and address texts, DHCPv6 replies from a scripted service, and the media wait on
// the virtual clock.
#include <Library/NetLib.h>
#include <Protocol/Ip4Config2.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "IScsiDhcp.h"
#include "TarnwickFixture.h"

namespace {

using tarnwick_test::FakeNic;
using tarnwick_test::TarnwickPlatform;
using Bytes = std::vector<uint8_t>;

// A DHCPv4 packet whose options are Options (code, data) and an end option.
std::vector<uint8_t> Dhcp4Packet(const std::vector<std::pair<uint8_t, std::string>> &Options) {
  // Each option is one code byte, one length byte and its data, so a text can be at most 255 bytes
  // long. The closing 255 is the end option and has no length byte.
  Bytes Body;
  for (auto &O : Options) {
    Body.push_back(O.first);
    Body.push_back((uint8_t)O.second.size());
    Body.insert(Body.end(), O.second.begin(), O.second.end());
  }
  Body.push_back(255);
  Bytes Raw(offsetof(EFI_DHCP4_PACKET, Dhcp4.Option) + Body.size());
  memcpy(Raw.data() + offsetof(EFI_DHCP4_PACKET, Dhcp4.Option), Body.data(), Body.size());
  auto *P = reinterpret_cast<EFI_DHCP4_PACKET *>(Raw.data());
  // Both counts start at the Dhcp4 member and leave out the two size fields in front of it, so
  // here Length equals Size: the buffer is exactly full.
  P->Size = P->Length = (UINT32)(Raw.size() - offsetof(EFI_DHCP4_PACKET, Dhcp4));
  // Stored little-endian, this value gives the bytes 63 82 53 63, the magic cookie that precedes
  // DHCP options.
  P->Dhcp4.Magik = 0x63538263;
  return Raw;
}

std::string Hex(const uint8_t *Data, size_t Length) {
  std::string Out;
  char Pair[3];
  for (size_t I = 0; I < Length; I++) {
    snprintf(Pair, sizeof(Pair), "%02x", Data[I]);
    Out += Pair;
  }
  return Out;
}

class DhcpText : public ::testing::Test {
 protected:
  // Calls the offer callback directly, with Attempt as its context, as a DHCP driver would. The
  // packet is gone when this returns, so whatever the tests read afterwards must have been copied
  // into Attempt.
  EFI_STATUS Offer(const std::vector<std::pair<uint8_t, std::string>> &Options,
                   EFI_DHCP4_EVENT Event = Dhcp4RcvdOffer) {
    Bytes Raw = Dhcp4Packet(Options);
    return IScsiDhcp4OfferCheck(nullptr, &Attempt, Dhcp4Selecting, Event,
                                reinterpret_cast<EFI_DHCP4_PACKET *>(Raw.data()), nullptr);
  }
  // Tests also call this themselves to get a fresh attempt record between the cases of a table.
  void SetUp() override { IScsiDefaultAttempt(1, &Attempt); }
  TarnwickPlatform Platform;
  IScsiAttemptRecord Attempt;
};

TEST_F(DhcpText, RootPaths) {
  struct Case {
    // The fields after the scheme are server, protocol, port, LUN and target name. Empty ones take
    // defaults: TCP (6), port 3260 and LUN 0. The port is cut to 16 bits, so 65537 gives 1. LUN
    // groups are hexadecimal and fill from the left, so 4186-9 gives 4186 0009 0000 0000. Target
    // names are compared in lower case, even if the path has capitals.
    std::string Root;
    EFI_STATUS Status;
    const char *Address = nullptr;  // target address, or the host name with UseTargetUrl
    bool Url = false;
    UINT16 Port = 0;
    const char *Lun = nullptr;
    const char *Name = nullptr;
  } Cases[] = {
      {"iscsi:192.168.1.10:6:3260:0:iqn.2001-04.a.b:disk1", EFI_SUCCESS, "c0a8010a", false, 3260,
       "0000000000000000", "iqn.2001-04.a.b:disk1"},
      {"iscsi:192.168.1.10::::iqn.2001-04.a.b:disk1", EFI_SUCCESS, "c0a8010a", false, 3260,
       "0000000000000000", "iqn.2001-04.a.b:disk1"},
      {"iscsi:10.0.0.2::3261:4752-3A4F-6b7e-2F99:IQN.2001-04.A.B:X", EFI_SUCCESS, "0a000002", false, 3261,
       "47523a4f6b7e2f99", "iqn.2001-04.a.b:x"},
      {"iscsi:10.0.0.2::65537:4186-9:iqn.x", EFI_SUCCESS, "0a000002", false, 1, "4186000900000000", "iqn.x"},
      {"iscsi:t:::1:iqn.2001-04.a.b:disk1", EFI_SUCCESS, "t", true, 3260, "0001000000000000",
       "iqn.2001-04.a.b:disk1"},
      {"iscsi:[10.0.0.3]::::iqn.x", EFI_SUCCESS, "0a000003", false, 3260, "0000000000000000", "iqn.x"},
      {"iscsi:192.168.1.10:17:3260:0:iqn.x", EFI_INVALID_PARAMETER},  // protocol 17
      {"iscsi:192.168.1.10:7:3260:0:iqn.x", EFI_INVALID_PARAMETER},
      {"iscsi::6:3260:0:iqn.x", EFI_INVALID_PARAMETER},         // no server
      {"iscsi:192.168.1.10:6:3260:0:", EFI_INVALID_PARAMETER},  // no target name
      {"iscsi:192.168.1.10:6:3260:0", EFI_INVALID_PARAMETER},   // four fields
      {"iscsi:192.168.1.10:6:32x0:0:iqn.x", EFI_INVALID_PARAMETER},
      {"iscsi:192.168.1.10::::eui.0123", EFI_INVALID_PARAMETER},
      {"iscsi:192.168.1.300::::iqn.x", EFI_INVALID_PARAMETER},
      {"iscsi:10.0.0.2:::12345:iqn.x", EFI_INVALID_PARAMETER},  // a five-digit LUN group
      {"iscsi:10.0.0.2:::1-2-3-4-5:iqn.x", EFI_INVALID_PARAMETER},
      {"iscsi:10.0.0.2:::-1:iqn.x", EFI_INVALID_PARAMETER},
      {"iscsi:10.0.0.2:::1g:iqn.x", EFI_INVALID_PARAMETER},
      {"iscsi:", EFI_NOT_FOUND},
      {"tftp:10.0.0.2::::iqn.x", EFI_NOT_FOUND},
  };
  for (const Case &C : Cases) {
    SetUp();
    // A marker in place of the default name: if a refused path had been stored in part before the
    // error was found, this text would be gone.
    strcpy(Attempt.SessionConfigData.TargetName, "iqn.untouched");
    // The root path comes second, so the callback has to step over another option to find it.
    EXPECT_EQ(Offer({{1, "\xff\xff\xff\x00"}, {17, C.Root}}), C.Status) << C.Root;
    const IScsiSessionConfigData &S = Attempt.SessionConfigData;
    if (C.Status != EFI_SUCCESS) {
      EXPECT_STREQ(S.TargetName, "iqn.untouched") << C.Root << ": a refused offer writes nothing";
      continue;
    }
    EXPECT_EQ((bool)S.UseTargetUrl, C.Url) << C.Root;
    if (C.Url) {
      EXPECT_STREQ(S.TargetUrl, C.Address) << C.Root;
    } else {
      EXPECT_EQ(Hex(S.TargetIpAddress.v4.Addr, 4), C.Address) << C.Root;
    }
    EXPECT_EQ((int)S.TargetTcpPort, (int)C.Port) << C.Root;
    EXPECT_EQ(Hex(S.BootLun, 8), C.Lun) << C.Root;
    EXPECT_STREQ(S.TargetName, C.Name) << C.Root;
  }
}

TEST_F(DhcpText, OffersWithoutRootPathAndOtherEvents) {
  EXPECT_EQ(Offer({{1, "\xff\xff\xff\x00"}}), EFI_NOT_READY) << "ignored while the target is wanted";
  // The same kind of path passes without a check when the event is not a received offer, and the
  // next line shows this with a path that an offer would be refused for.
  EXPECT_EQ(Offer({{17, "iscsi:10.0.0.1::::iqn.x"}}, Dhcp4SelectOffer), EFI_SUCCESS);
  EXPECT_EQ(Offer({{17, "iscsi:junk"}}, Dhcp4RcvdAck), EFI_SUCCESS) << "only offers are checked";
  // An option that claims more bytes than the packet holds.
  Bytes Raw = Dhcp4Packet({{17, "iscsi:10.0.0.1::::iqn.x"}});
  auto *P = reinterpret_cast<EFI_DHCP4_PACKET *>(Raw.data());
  // Option[0] is the code and Option[1] the length of the first option. The text has 23 bytes, so
  // a length of 200 reaches far past the end of the packet. The option then counts as not found,
  // and the offer is passed over like one without a root path.
  P->Dhcp4.Option[1] = 200;
  EXPECT_EQ(IScsiDhcp4OfferCheck(nullptr, &Attempt, Dhcp4Selecting, Dhcp4RcvdOffer, P, nullptr),
            EFI_NOT_READY);
  // The used length now exceeds the size of the packet, which must not lead the search past the
  // buffer.
  P->Length = P->Size + 1;
  EXPECT_EQ(IScsiDhcp4OfferCheck(nullptr, &Attempt, Dhcp4Selecting, Dhcp4RcvdOffer, P, nullptr),
            EFI_NOT_READY);
}

TEST_F(DhcpText, ShorterHostNameLeavesNoTrace) {
  ASSERT_EQ(Offer({{17, "iscsi:a-rather-long-host-name.example:::0:iqn.x"}}), EFI_SUCCESS);
  // Attempt is deliberately not reset between these offers, since the point is what the second one
  // leaves of the first.
  ASSERT_EQ(Offer({{17, "iscsi:t::::iqn.x"}}), EFI_SUCCESS);
  EXPECT_STREQ(Attempt.SessionConfigData.TargetUrl, "t");
  // A string comparison stops at the first zero byte and would miss the tail of the longer name,
  // so the rest of the field is checked byte by byte.
  for (size_t I = 1; I < sizeof(Attempt.SessionConfigData.TargetUrl); I++) {
    ASSERT_EQ(Attempt.SessionConfigData.TargetUrl[I], 0) << I;
  }
  // Switching from a name to an address has to clear both the flag and the text; otherwise the old
  // host name would stay in the record next to the new address.
  ASSERT_EQ(Offer({{17, "iscsi:10.1.2.3::::iqn.x"}}), EFI_SUCCESS);
  EXPECT_FALSE(Attempt.SessionConfigData.UseTargetUrl);
  EXPECT_EQ(Attempt.SessionConfigData.TargetUrl[0], 0);
}

TEST(DhcpAddressText, LunsAddressesAndPrefixes) {
  UINT8 Lun[8];
  ASSERT_EQ(IScsiParseLun("4752-3A4F-6b7e-2F99", Lun), EFI_SUCCESS);
  EXPECT_EQ(Hex(Lun, 8), "47523a4f6b7e2f99");
  ASSERT_EQ(IScsiParseLun("4186-9", Lun), EFI_SUCCESS);
  EXPECT_EQ(Hex(Lun, 8), "4186000900000000");
  // An empty group is refused wherever it stands, so "1--2", "1-" and "-" fail just like a group
  // of five digits or a fifth group.
  for (const char *Bad : {"", "1--2", "12345", "1-2-3-4-5", "-", "1-", "x"}) {
    EXPECT_EQ(IScsiParseLun(Bad, Lun), EFI_INVALID_PARAMETER) << Bad;
  }
  // The mode decides which kinds of text are accepted: a fixed mode takes only its own family,
  // plain autoconfiguration takes both, and its IPv4 attempt takes IPv4 text. An unknown mode such
  // as 5 is an error even for a valid address.
  struct IpCase {
    const char *Text;
    UINT8 Mode;
    EFI_STATUS Status;
    const char *Hex;
  } Ips[] = {{"10.0.0.1", IScsiIpMode4, EFI_SUCCESS, "0a000001000000000000000000000000"},
             {"10.0.0.1", IScsiAutoconfigTryingIp4, EFI_SUCCESS, "0a000001000000000000000000000000"},
             {"fe80::1", IScsiIpMode4, EFI_INVALID_PARAMETER, nullptr},
             {"fe80::1", IScsiIpMode6, EFI_SUCCESS, "fe800000000000000000000000000001"},
             {"fe80::1", IScsiIpModeAutoconfig, EFI_SUCCESS, "fe800000000000000000000000000001"},
             {"10.0.0.1", IScsiIpModeAutoconfig, EFI_SUCCESS, "0a000001000000000000000000000000"},
             {"10.0.0.1", 5, EFI_INVALID_PARAMETER, nullptr}};
  for (const IpCase &C : Ips) {
    EFI_IP_ADDRESS A;
    // The fill shows that an IPv4 result clears the whole 16-byte union: the expected text has the
    // four address bytes followed by twelve zero bytes, not EE.
    memset(&A, 0xEE, sizeof(A));
    EXPECT_EQ(IScsiTextToIp(C.Text, C.Mode, &A), C.Status) << C.Text << " " << (int)C.Mode;
    if (C.Hex != nullptr) {
      EXPECT_EQ(Hex((const uint8_t *)&A, 16), C.Hex);
    }
  }
  struct MaskCase {
    EFI_IPv4_ADDRESS Mask;
    UINT8 Prefix;
  } Masks[] = {{{{255, 255, 255, 0}}, 24}, {{{255, 255, 255, 255}}, 32}, {{{0, 0, 0, 0}}, 0},
               {{{255, 128, 0, 0}}, 9},    {{{255, 0, 255, 0}}, 0},      {{{0, 255, 255, 255}}, 0}};
  for (const MaskCase &C : Masks) EXPECT_EQ(IScsiMaskToPrefix(&C.Mask), C.Prefix);
}

// A DHCPv6 service on the controller whose information request answers from a script.
class ScriptedDhcp6 {
 public:
  explicit ScriptedDhcp6(EFI_HANDLE Controller) : Controller_(Controller) {
    // The protocol functions are static and receive no pointer to this object, so they find it
    // through Self(). Only one instance may exist at a time.
    Self() = this;
    Binding.CreateChild = CreateChild;
    Binding.DestroyChild = DestroyChild;
    Dhcp6.InfoRequest = InfoRequest;
    EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&Controller_, &gEfiDhcp6ServiceBindingProtocolGuid,
                                                     &Binding, nullptr),
              EFI_SUCCESS);
  }
  ~ScriptedDhcp6() {
    // The binding goes first and Self() is cleared after it, so no function of the service can be
    // reached through the controller once the object is gone.
    gBS->UninstallMultipleProtocolInterfaces(Controller_, &gEfiDhcp6ServiceBindingProtocolGuid, &Binding,
                                             nullptr);
    Self() = nullptr;
  }
  // Options of the reply (code, data), big-endian on the wire.
  std::vector<std::pair<uint16_t, std::string>> Reply;
  unsigned NoMappingAnswers = 0;  // requests answered EFI_NO_MAPPING first
  // Times on the virtual clock, in units of 100 ns. Requests that were refused for lack of an
  // address are recorded as well.
  std::vector<uint64_t> RequestTimes;
  // What the callback itself returned. InfoRequest turns any failure into EFI_NO_RESPONSE, so the
  // exact reason can be read only here.
  EFI_STATUS CallbackStatus = EFI_SUCCESS;
  unsigned Destroyed = 0;
  Bytes OptionRequest;
  EFI_DHCP6_RETRANSMISSION Retransmission{};
  // The fixture has to set this before the first request, because InfoRequest reads the clock
  // through it.
  host::Platform *P = nullptr;

 private:
  static ScriptedDhcp6 *&Self() {
    static ScriptedDhcp6 *Current = nullptr;
    return Current;
  }
  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE *Child) {
    // Every child gets the same protocol instance. With a null handle the boot service creates a
    // new one, which DestroyChild later removes by taking the interface off again.
    return gBS->InstallMultipleProtocolInterfaces(Child, &gEfiDhcp6ProtocolGuid, &Self()->Dhcp6, nullptr);
  }
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE Child) {
    Self()->Destroyed++;
    return gBS->UninstallMultipleProtocolInterfaces(Child, &gEfiDhcp6ProtocolGuid, &Self()->Dhcp6, nullptr);
  }
  static EFI_STATUS EFIAPI InfoRequest(EFI_DHCP6_PROTOCOL *This, BOOLEAN, EFI_DHCP6_PACKET_OPTION *Request,
                                       UINT32, EFI_DHCP6_PACKET_OPTION **,
                                       EFI_DHCP6_RETRANSMISSION *Retransmission, EFI_EVENT,
                                       EFI_DHCP6_INFO_CALLBACK Callback, VOID *Context) {
    ScriptedDhcp6 &S = *Self();
    S.RequestTimes.push_back(S.P->Now());
    const UINT8 *Raw = reinterpret_cast<const UINT8 *>(Request);
    // The option is two bytes of code and two bytes of big-endian length before the data, so a
    // length of 6 makes 4 + 6 = 10 bytes. It is copied because the tests look at it after the
    // request has ended.
    S.OptionRequest.assign(Raw, Raw + 4 + ((Raw[2] << 8) | Raw[3]));
    S.Retransmission = *Retransmission;
    // A refusal returns before any reply is built and without calling the callback. The counter
    // goes down each time, so later requests are answered normally.
    if (S.NoMappingAnswers > 0) {
      S.NoMappingAnswers--;
      return EFI_NO_MAPPING;
    }
    Bytes Body;
    // Unlike DHCPv4, code and length take two bytes each, high byte first: option 59 starts with
    // 00 3b.
    for (auto &O : S.Reply) {
      Body.push_back((uint8_t)(O.first >> 8));
      Body.push_back((uint8_t)O.first);
      Body.push_back((uint8_t)(O.second.size() >> 8));
      Body.push_back((uint8_t)O.second.size());
      Body.insert(Body.end(), O.second.begin(), O.second.end());
    }
    Bytes Packet(offsetof(EFI_DHCP6_PACKET, Dhcp6.Option) + Body.size());
    // The pointer of an empty vector may be null, and memcpy must not be given a null pointer even
    // for zero bytes.
    if (!Body.empty())
      memcpy(Packet.data() + offsetof(EFI_DHCP6_PACKET, Dhcp6.Option), Body.data(), Body.size());
    auto *P6 = reinterpret_cast<EFI_DHCP6_PACKET *>(Packet.data());
    P6->Size = P6->Length = (UINT32)(Packet.size() - offsetof(EFI_DHCP6_PACKET, Dhcp6));
    // The reply is delivered before InfoRequest returns, so no event is needed. Packet lives only
    // until then, and the callback has to copy what it wants to keep.
    S.CallbackStatus = Callback(This, Context, P6);
    return S.CallbackStatus == EFI_SUCCESS ? EFI_SUCCESS : EFI_NO_RESPONSE;
  }
  EFI_HANDLE Controller_;
  EFI_SERVICE_BINDING_PROTOCOL Binding{};
  EFI_DHCP6_PROTOCOL Dhcp6{};
};

std::string Ip6(const char *Text) {
  EFI_IP_ADDRESS A;
  EXPECT_EQ(IScsiTextToIp(Text, IScsiIpMode6, &A), EFI_SUCCESS);
  // The explicit length of 16 keeps the zero bytes inside the address, at which a plain C string
  // would end.
  return std::string((const char *)A.v6.Addr, 16);
}

class Dhcp6Test : public ::testing::Test {
 protected:
  // Tests call this again between runs. It resets the attempt record but none of the service's
  // counters and recordings, which go on adding up.
  void SetUp() override {
    IScsiDefaultAttempt(1, &Attempt);
    Attempt.SessionConfigData.IpMode = IScsiIpMode6;
    Attempt.SessionConfigData.InitiatorInfoViaDhcp = TRUE;
    Attempt.SessionConfigData.TargetInfoViaDhcp = TRUE;
    Service.P = Platform.P.get();
  }
  TarnwickPlatform Platform;
  FakeNic Nic{{0x02, 0, 0, 0, 0, 0x06}};
  // The declaration order matters: the service installs itself on the adapter's handle when
  // constructed, and being destroyed first it can uninstall while the adapter and the platform
  // still exist.
  ScriptedDhcp6 Service{Nic.Handle};
  IScsiAttemptRecord Attempt;
};

TEST_F(Dhcp6Test, RepliesFromTheScript) {
  std::string Dns = Ip6("2001:db8::53") + Ip6("2001:db8::54");
  // A boot file parameter is a two-byte length and then its bytes, here 0x0010 for the 16 bytes of
  // an address. The length 2 is passed to the string constructor because the first byte is zero.
  std::string Params = std::string("\x00\x10", 2) + Ip6("2001:db8::1");
  std::string Long(250, 'h');
  struct Case {
    const char *Name;
    std::vector<std::pair<uint16_t, std::string>> Reply;
    // The status expected from the callback, not from the whole run; of the run only success or
    // failure is compared.
    EFI_STATUS Callback;
  } Cases[] = {
      {"address",
       {{23, Dns}, {59, "iscsi:[2001:db8::10]::3261:1:iqn.2001-04.a.b:d6"}, {60, Params}},
       EFI_SUCCESS},
      {"host name", {{59, "iscsi:target.example::::iqn.x"}}, EFI_SUCCESS},
      {"no URL", {{23, Dns}}, EFI_UNSUPPORTED},
      {"DNS of 20 bytes", {{23, Dns.substr(0, 20)}, {59, "iscsi:t::::iqn.x"}}, EFI_UNSUPPORTED},
      {"empty DNS", {{23, ""}, {59, "iscsi:t::::iqn.x"}}, EFI_UNSUPPORTED},
      {"parameter of 15",
       {{59, "iscsi:t::::iqn.x"}, {60, std::string("\x00\x0f", 2) + Ip6("::1")}},
       EFI_UNSUPPORTED},
      {"other scheme", {{59, "http://t/x"}}, EFI_NOT_FOUND},
      {"protocol 17", {{59, "iscsi:[2001:db8::10]:17:::iqn.x"}}, EFI_INVALID_PARAMETER},
      {"unbracketed address", {{59, "iscsi:2001:db8::10::::iqn.x"}}, EFI_INVALID_PARAMETER},
      {"text of 256", {{59, "iscsi:" + Long + "::::iqn.x"}}, EFI_INVALID_PARAMETER},
      {"host name of 255", {{59, "iscsi:" + std::string(255, 'h') + "::::iqn.x"}}, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    SetUp();
    Service.Reply = C.Reply;
    EFI_STATUS Status = IScsiRunDhcp6(Platform.P->FirmwareHandle(), Nic.Handle, &Attempt);
    EXPECT_EQ(Service.CallbackStatus, C.Callback) << C.Name;
    EXPECT_EQ(Status == EFI_SUCCESS, C.Callback == EFI_SUCCESS) << C.Name;
    if (C.Callback != EFI_SUCCESS) {
      // A reply must be judged completely before anything is stored. In the case with a parameter
      // of 15 bytes the valid URL comes before the bad option, and in the one without a URL the
      // DNS addresses are good, yet both leave the record empty.
      EXPECT_EQ(Attempt.SessionConfigData.TargetName[0], 0) << C.Name;
      EXPECT_EQ(Attempt.PrimaryDns.v6.Addr[0], 0) << C.Name;
    }
  }
  // The counter was not reset between the cases, so it must equal their number, failed ones
  // included. The check has to stand before the extra run below, which would add one.
  EXPECT_EQ(Service.Destroyed, sizeof(Cases) / sizeof(Cases[0])) << "every child is destroyed";
  // The request lists options 23, 59 and 60 with the retransmission settings.
  EXPECT_EQ(Service.OptionRequest, (Bytes{0, 6, 0, 6, 0, 23, 0, 59, 0, 60}));
  EXPECT_EQ(Service.Retransmission.Irt, 4u);
  EXPECT_EQ(Service.Retransmission.Mrc, 1u);
  EXPECT_EQ(Service.Retransmission.Mrt, 10u);
  EXPECT_EQ(Service.Retransmission.Mrd, 30u);

  // The loop reset the record for every later case, so the first reply is run again to look at the
  // values it stores.
  SetUp();
  Service.Reply = Cases[0].Reply;
  ASSERT_EQ(IScsiRunDhcp6(Platform.P->FirmwareHandle(), Nic.Handle, &Attempt), EFI_SUCCESS);
  const IScsiSessionConfigData &S = Attempt.SessionConfigData;
  EXPECT_EQ(std::string((const char *)S.TargetIpAddress.v6.Addr, 16), Ip6("2001:db8::10"));
  EXPECT_EQ((int)S.TargetTcpPort, 3261);
  // The LUN text "1" fills the first 16-bit group, whose low byte is at index 1.
  EXPECT_EQ(S.BootLun[1], 1);
  EXPECT_STREQ(S.TargetName, "iqn.2001-04.a.b:d6");
  EXPECT_EQ(std::string((const char *)Attempt.PrimaryDns.v6.Addr, 16), Ip6("2001:db8::53"));
  // The DNS option held 32 bytes: the first 16 become the primary server and the next 16 the
  // secondary.
  EXPECT_EQ(std::string((const char *)Attempt.SecondaryDns.v6.Addr, 16), Ip6("2001:db8::54"));
  // The server address comes from the first boot file parameter, option 60.
  EXPECT_EQ(std::string((const char *)Attempt.DhcpServer.v6.Addr, 16), Ip6("2001:db8::1"));
}

TEST_F(Dhcp6Test, RequestBeforeTheAddressIsSentAgainAfterTenSeconds) {
  Service.Reply = {{59, "iscsi:t::::iqn.x"}};
  Service.NoMappingAnswers = 1;
  ASSERT_EQ(IScsiRunDhcp6(Platform.P->FirmwareHandle(), Nic.Handle, &Attempt), EFI_SUCCESS);
  ASSERT_EQ(Service.RequestTimes.size(), 2u);
  // The clock counts 100 ns units, so ten million are one second and the gap must be at least ten
  // of them.
  EXPECT_GE(Service.RequestTimes[1] - Service.RequestTimes[0], 10ull * 10000000ull);
  EXPECT_STREQ(Attempt.SessionConfigData.TargetUrl, "t");
  // Without the target from DHCP the stack's address is all it needs.
  SetUp();
  // The recordings survive SetUp, so they are cleared to show that the next run sends no request
  // at all.
  Service.RequestTimes.clear();
  Attempt.SessionConfigData.TargetInfoViaDhcp = FALSE;
  EXPECT_EQ(IScsiRunDhcp6(Platform.P->FirmwareHandle(), Nic.Handle, &Attempt), EFI_SUCCESS);
  EXPECT_TRUE(Service.RequestTimes.empty());
}

// The adapter keeps reporting its media as changing: both DHCP runs give up after 20 s of
// the (virtual) clock with the console message; a link that is down gives up at once.
TEST_F(Dhcp6Test, NoMediaAfterTwentySeconds) {
  // The same record serves both runs although its mode is IPv6, since each run ends at the media
  // check before any DHCP exchange. The media state is set anew in each pass because the previous
  // one ended with the link down.
  for (bool Ipv6 : {false, true}) {
    Nic.MediaState = EFI_NOT_READY;
    uint64_t Start = Platform.P->Now();
    EFI_STATUS Status = Ipv6 ? IScsiRunDhcp6(Platform.P->FirmwareHandle(), Nic.Handle, &Attempt)
                             : IScsiRunDhcp4(Platform.P->FirmwareHandle(), Nic.Handle, &Attempt);
    EXPECT_EQ(Status, EFI_NO_MEDIA);
    uint64_t Waited = Platform.P->Now() - Start;
    EXPECT_GE(Waited, 20ull * 10000000ull);
    // The upper bound of 21 seconds catches a wait that runs twice or overshoots by a long step.
    EXPECT_LT(Waited, 21ull * 10000000ull);
    Nic.MediaState = EFI_NO_MEDIA;
    Start = Platform.P->Now();
    EXPECT_EQ(Ipv6 ? IScsiRunDhcp6(Platform.P->FirmwareHandle(), Nic.Handle, &Attempt)
                   : IScsiRunDhcp4(Platform.P->FirmwareHandle(), Nic.Handle, &Attempt),
              EFI_NO_MEDIA);
    // Less than one second of virtual time: a link reported as down is not waited for.
    EXPECT_LT(Platform.P->Now() - Start, 10000000ull);
  }
  std::string Transcript = Platform.P->Transcript();
  size_t Count = 0;
  for (size_t At = Transcript.find("Error: Could not detect network connection."); At != std::string::npos;
       At = Transcript.find("Error: Could not detect network connection.", At + 1)) {
    Count++;
  }
  // Two runs, IPv4 and IPv6, each fail once after the wait and once at once, so the message has to
  // appear 2 * 2 = 4 times.
  EXPECT_EQ(Count, 4u);
  // Without media not even the first DHCPv6 request may go out.
  EXPECT_TRUE(Service.RequestTimes.empty());
}

// The IPv4 configuration of the controller as the IPv4 driver keeps it: the policy set
// through SetData is stored at once in the variable named after the MAC text.
class StoringIp4Config {
 public:
  StoringIp4Config(host::Platform &P, EFI_HANDLE Controller) : P_(P), Controller_(Controller) {
    Self() = this;
    Config.SetData = SetData;
    Config.GetData = GetData;
    EXPECT_EQ(
        gBS->InstallMultipleProtocolInterfaces(&Controller_, &gEfiIp4Config2ProtocolGuid, &Config, nullptr),
        EFI_SUCCESS);
  }
  ~StoringIp4Config() {
    gBS->UninstallMultipleProtocolInterfaces(Controller_, &gEfiIp4Config2ProtocolGuid, &Config, nullptr);
    Self() = nullptr;
  }
  // Built from the adapter's MAC text each time, so the tests and SetData always mean the same
  // variable. NicMacString allocates the text, which is copied and then freed here.
  std::u16string VariableName() const {
    CHAR16 *Name = nullptr;
    EXPECT_EQ(NicMacString(Controller_, &Name), EFI_SUCCESS);
    std::u16string Text(Name);
    gBS->FreePool(Name);
    return Text;
  }
  Bytes Stored() const {
    Bytes Data;
    // A missing variable comes back as empty data, so the tests can compare both states in the
    // same way.
    if (!P_.ReadVariable(VariableName(), gEfiIp4Config2ProtocolGuid, Data)) Data.clear();
    return Data;
  }
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyDhcp;

 private:
  static StoringIp4Config *&Self() {
    static StoringIp4Config *Current = nullptr;
    return Current;
  }
  static EFI_STATUS EFIAPI SetData(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN Size,
                                   VOID *Data) {
    StoringIp4Config &S = *Self();
    // Only the policy can be set; any other data type or a wrong size is refused and leaves both
    // the policy and the variable alone.
    if (Type != Ip4Config2DataTypePolicy || Size != sizeof(S.Policy)) return EFI_UNSUPPORTED;
    memcpy(&S.Policy, Data, sizeof(S.Policy));
    // The record holds only the letter and the policy byte, so storing it replaces whatever longer
    // record was there before. A run that did not put the old contents back would be noticed by
    // that.
    Bytes Record = {'P', (uint8_t)S.Policy};
    return S.P_.WriteVariable(S.VariableName(), gEfiIp4Config2ProtocolGuid, 3, Record);
  }
  static EFI_STATUS EFIAPI GetData(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN *Size,
                                   VOID *Data) {
    StoringIp4Config &S = *Self();
    if (Type != Ip4Config2DataTypePolicy) return EFI_UNSUPPORTED;
    if (*Size < sizeof(S.Policy)) return EFI_BUFFER_TOO_SMALL;
    memcpy(Data, &S.Policy, sizeof(S.Policy));
    *Size = sizeof(S.Policy);
    return EFI_SUCCESS;
  }
  // Only a reference, so the platform has to outlive this object; the test declares it first for
  // that reason.
  host::Platform &P_;
  EFI_HANDLE Controller_;
  EFI_IP4_CONFIG2_PROTOCOL Config{};
};

// The switch to a static policy for this boot leaves the stored configuration as it was,
// also when there was none.
TEST(Dhcp4Policy, StoredConfigurationKept) {
  TarnwickPlatform Platform;
  FakeNic Nic({0x02, 0, 0, 0, 0, 0x04});
  StoringIp4Config Config(*Platform.P, Nic.Handle);
  IScsiAttemptRecord Attempt;
  IScsiDefaultAttempt(1, &Attempt);
  // The two extra bytes stand for configuration beyond the policy. SetData would lose them, so
  // finding them again proves that the old record was written back.
  Bytes Before = {'P', 1, 'x', 'y'};
  ASSERT_EQ(Platform.P->WriteVariable(Config.VariableName(), gEfiIp4Config2ProtocolGuid, 3, Before),
            EFI_SUCCESS);
  // No DHCPv4 service on the controller: the run ends after the switch.
  EXPECT_EQ(IScsiRunDhcp4(Platform.P->FirmwareHandle(), Nic.Handle, &Attempt), EFI_UNSUPPORTED);
  // The live policy and the stored one part ways here: the switch stays in force in the driver
  // while the variable shows the old contents again.
  EXPECT_EQ(Config.Policy, Ip4Config2PolicyStatic) << "static for this boot";
  EXPECT_EQ(Config.Stored(), Before);

  // Back to DHCP, so that the second run has a switch to make again.
  Config.Policy = Ip4Config2PolicyDhcp;
  // Writing no data stands for deletion, as a size of zero does for SetVariable in UEFI.
  Platform.P->WriteVariable(Config.VariableName(), gEfiIp4Config2ProtocolGuid, 3, {});
  EXPECT_EQ(IScsiRunDhcp4(Platform.P->FirmwareHandle(), Nic.Handle, &Attempt), EFI_UNSUPPORTED);
  EXPECT_EQ(Config.Policy, Ip4Config2PolicyStatic);
  // The switch itself created a variable through SetData, so the run has to remove it again
  // instead of writing back an old record.
  EXPECT_TRUE(Config.Stored().empty()) << "no variable before, none after";
}

}  // namespace
