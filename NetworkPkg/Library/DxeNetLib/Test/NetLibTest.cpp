/*
 * Checks how network media is detected, using fake UEFI services, and tests the IPv6 and IPv4
 * address helpers. The fixture puts a fake simple network on a controller handle, and the library
 * finds it there or along a device path. The fake logs its calls as a string of letters, so a test
 * can compare their order as well as the state left behind. A fake adapter information protocol
 * can be added to the same handle; it is asked first, and an unsupported answer sends the query on
 * to the simple network. The address helpers run from tables of values without that fixture.
 */
#include <Library/DevicePathLib.h>
#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakeBootServices.h"
#include "FakeDevicePath.h"
#include "FakeMachine.h"

namespace {

using zorn_test::DevicePathBuilder;

EFI_GUID DevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

// A simple network interface that records the member calls it receives.
struct FakeSnp {
  EFI_SIMPLE_NETWORK_PROTOCOL Protocol{};  // first: a This pointer is the record's address
  EFI_SIMPLE_NETWORK_MODE Mode{};
  std::string
      Calls;  // one letter per call: a=Start o=Stop i=Initialize d=Shutdown f=ReceiveFilters g=GetStatus
  // Copied to Mode.MediaPresent by a successful Initialize, so media can be made to show up only
  // after the interface is brought up again.
  bool MediaAfterInit = true;
  // What the matching call returns. The call is logged before this is looked at, so failed calls
  // appear in Calls too.
  EFI_STATUS StartStatus = EFI_SUCCESS, InitializeStatus = EFI_SUCCESS, GetStatusStatus = EFI_SUCCESS;
  // These and the two members below keep the arguments of the latest ReceiveFilters call.
  UINT32 Enable = 0, Disable = 0;
  BOOLEAN ResetFilter = FALSE;
  std::vector<EFI_MAC_ADDRESS> Filters;

  static FakeSnp *From(EFI_SIMPLE_NETWORK_PROTOCOL *This) { return reinterpret_cast<FakeSnp *>(This); }

  // The members are lambdas without captures, as they must convert to plain function pointers;
  // each finds its record through This. State and media start zeroed, which means stopped and
  // without media.
  FakeSnp() {
    Protocol.Mode = &Mode;
    Mode.MediaPresentSupported = TRUE;
    Protocol.Start = [](EFI_SIMPLE_NETWORK_PROTOCOL *This) EFIAPI -> EFI_STATUS {
      FakeSnp *S = From(This);
      S->Calls += 'a';
      if (EFI_ERROR(S->StartStatus)) return S->StartStatus;
      S->Mode.State = EfiSimpleNetworkStarted;
      return EFI_SUCCESS;
    };
    Protocol.Stop = [](EFI_SIMPLE_NETWORK_PROTOCOL *This) EFIAPI -> EFI_STATUS {
      FakeSnp *S = From(This);
      S->Calls += 'o';
      S->Mode.State = EfiSimpleNetworkStopped;
      return EFI_SUCCESS;
    };
    Protocol.Initialize = [](EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN, UINTN) EFIAPI -> EFI_STATUS {
      FakeSnp *S = From(This);
      S->Calls += 'i';
      if (EFI_ERROR(S->InitializeStatus)) return S->InitializeStatus;
      S->Mode.State = EfiSimpleNetworkInitialized;
      S->Mode.MediaPresent = S->MediaAfterInit;
      // Initialising drops the receive filters.
      S->Mode.ReceiveFilterSetting = 0;
      S->Mode.MCastFilterCount = 0;
      return EFI_SUCCESS;
    };
    Protocol.Shutdown = [](EFI_SIMPLE_NETWORK_PROTOCOL *This) EFIAPI -> EFI_STATUS {
      FakeSnp *S = From(This);
      S->Calls += 'd';
      // Shutdown goes back to started, not stopped, so a caller that wants the stopped state has
      // to call Stop as well.
      S->Mode.State = EfiSimpleNetworkStarted;
      return EFI_SUCCESS;
    };
    Protocol.ReceiveFilters = [](EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable, UINT32 Disable,
                                 BOOLEAN Reset, UINTN Count, EFI_MAC_ADDRESS *List) EFIAPI -> EFI_STATUS {
      FakeSnp *S = From(This);
      S->Calls += 'f';
      S->Enable = Enable;
      S->Disable = Disable;
      S->ResetFilter = Reset;
      // Copies the entries, since the caller's list need not outlive the call. A Count of 0 leaves
      // the vector empty.
      S->Filters.assign(List, List + Count);
      return EFI_SUCCESS;
    };
    Protocol.GetStatus = [](EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *, VOID **Tx) EFIAPI -> EFI_STATUS {
      FakeSnp *S = From(This);
      S->Calls += 'g';
      // Asking for a transmit buffer would take a finished one away from whoever sent it, so media
      // detection has to pass null.
      EXPECT_EQ(Tx, nullptr);
      return S->GetStatusStatus;
    };
  }
};

// Keeps two results apart: Answer is the status of the call itself, MediaState the payload
// returned when the call succeeds.
struct FakeAdapterInfo {
  EFI_ADAPTER_INFORMATION_PROTOCOL Protocol{};
  EFI_STATUS Answer = EFI_SUCCESS;
  EFI_STATUS MediaState = EFI_SUCCESS;
  size_t BlockSize = sizeof(EFI_ADAPTER_INFO_MEDIA_STATE);
  // GetInformation works through this pointer and not its protocol argument, so the record built
  // last answers for all; a test should have one at a time.
  static inline FakeAdapterInfo *Current = nullptr;
  FakeAdapterInfo() {
    Current = this;
    Protocol.GetInformation = [](EFI_ADAPTER_INFORMATION_PROTOCOL *, EFI_GUID *Type, VOID **Block,
                                 UINTN *Size) EFIAPI -> EFI_STATUS {
      EXPECT_EQ(std::memcmp(Type, &gEfiAdapterInfoMediaStateGuid, sizeof(EFI_GUID)), 0);
      FakeAdapterInfo *Self = Current;
      if (EFI_ERROR(Self->Answer)) return Self->Answer;
      // The block comes from the fake pool and passes to the caller. If the query does not free
      // it, TearDown reports a leak.
      gBS->AllocatePool(EfiBootServicesData, Self->BlockSize, Block);
      // Bounded by both sizes, so a deliberately short block is not overrun here: BlockSize 4
      // copies 4 bytes.
      std::memcpy(*Block, &Self->MediaState, std::min(Self->BlockSize, sizeof(EFI_STATUS)));
      *Size = Self->BlockSize;
      return EFI_SUCCESS;
    };
  }
};

// Every test starts with the simple network installed on Controller and in the stopped state, and
// ends with a check that the library has returned all pool memory.
class NetLib : public ::testing::Test {
 protected:
  void SetUp() override {
    Controller = Services.NewHandle();
    Services.InstallProtocol(Controller, gEfiSimpleNetworkProtocolGuid, &Snp.Protocol);
  }
  void TearDown() override { EXPECT_TRUE(Services.LivePool.empty()) << "leaked pool"; }
  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Services;
  FakeSnp Snp;
  EFI_HANDLE Controller = nullptr;
};

TEST_F(NetLib, SimpleNetworkIsFoundOnTheHandleOrAlongItsDevicePath) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Found = nullptr;
  EXPECT_EQ(LocateSnpForHandle(Controller, &Found), Controller);
  EXPECT_EQ(Found, &Snp.Protocol);

  auto ParentPath = DevicePathBuilder().Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 3}).Build();
  // The child's path is the parent's plus a VLAN node. The child has no simple network itself, so
  // it must be found on the handle whose path is a prefix of this one.
  auto ChildPath = DevicePathBuilder()
                       .Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 3})
                       .Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {5, 0})
                       .Build();
  Services.InstallProtocol(Controller, DevicePathGuid, ParentPath.data());
  EFI_HANDLE Child = Services.NewHandle();
  Services.InstallProtocol(Child, DevicePathGuid, ChildPath.data());
  Found = nullptr;
  // The result is the handle that carries the protocol, not the one asked about.
  EXPECT_EQ(LocateSnpForHandle(Child, &Found), Controller);
  EXPECT_EQ(Found, &Snp.Protocol);

  EXPECT_EQ(LocateSnpForHandle(Services.NewHandle(), &Found), nullptr);  // no device path
  // The PCI node differs from the controller's in its device number, so no installed path with a
  // simple network is a prefix of it.
  auto Other = DevicePathBuilder().Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 4}).Build();
  EFI_HANDLE Stranger = Services.NewHandle();
  Services.InstallProtocol(Stranger, DevicePathGuid, Other.data());
  EXPECT_EQ(LocateSnpForHandle(Stranger, &Found), nullptr);
}

TEST_F(NetLib, AdapterInformationAnswersWithoutTouchingTheSimpleNetwork) {
  FakeAdapterInfo Aip;
  Aip.MediaState = EFI_NO_MEDIA;
  Services.InstallProtocol(Controller, gEfiAdapterInformationProtocolGuid, &Aip.Protocol);
  EFI_STATUS Media = EFI_SUCCESS;
  // The return value says whether the question could be answered, and Media holds the answer: a
  // missing cable is still EFI_SUCCESS here.
  EXPECT_EQ(NetMediaPresentQuery(Controller, 0, &Media), EFI_SUCCESS);
  EXPECT_EQ(Media, EFI_NO_MEDIA);
  EXPECT_EQ(Snp.Calls, "");

  // A block too small for the record is a device error, not a read past its end.
  Aip.BlockSize = 4;
  EXPECT_EQ(NetMediaPresentQuery(Controller, 0, &Media), EFI_DEVICE_ERROR);

  Aip.Answer = EFI_DEVICE_ERROR;
  // A device error is passed on; it does not lead to the simple network, as the empty call log
  // below shows.
  EXPECT_EQ(NetMediaPresentQuery(Controller, 0, &Media), EFI_DEVICE_ERROR);
  EXPECT_EQ(Snp.Calls, "");
}

TEST_F(NetLib, UnsupportedAdapterInformationFallsBackToSimpleNetwork) {
  FakeAdapterInfo Aip;
  Aip.Answer = EFI_UNSUPPORTED;
  Services.InstallProtocol(Controller, gEfiAdapterInformationProtocolGuid, &Aip.Protocol);
  // Media is already reported, so GetStatus alone settles the matter and the interface is not
  // restarted.
  Snp.Mode.MediaPresent = TRUE;
  // Starts as the wrong answer, so the query has to write the right one.
  EFI_STATUS Media = EFI_NO_MEDIA;
  EXPECT_EQ(NetMediaPresentQuery(Controller, 0, &Media), EFI_SUCCESS);
  EXPECT_EQ(Media, EFI_SUCCESS);
  EXPECT_EQ(Snp.Calls, "g");
}

// State is where the interface starts and FinalState where it must end; Result and MediaState are
// the two outputs of the query, and Calls is the exact call log expected between them.
struct SnpCase {
  const char *Name;
  UINT32 State;
  bool MediaAfterInit;
  EFI_STATUS Result;
  EFI_STATUS MediaState;
  const char *Calls;
  UINT32 FinalState;
};

// NetLib already derives from the gtest base class, so just the parameter interface is added here.
class SnpStates : public NetLib, public ::testing::WithParamInterface<SnpCase> {};

TEST_P(SnpStates, MediaIsAskedAndTheStateKept) {
  const SnpCase &C = GetParam();
  Snp.Mode.State = C.State;
  Snp.MediaAfterInit = C.MediaAfterInit;
  // A value no case expects, which proves that Media is written in each of them, the failing one
  // included.
  EFI_STATUS Media = 0x1234;
  EXPECT_EQ(NetMediaPresentQuery(Controller, 0, &Media), C.Result);
  EXPECT_EQ(Media, C.MediaState);
  EXPECT_EQ(Snp.Calls, C.Calls);
  EXPECT_EQ(Snp.Mode.State, C.FinalState);
}

// Mode.MediaPresent is false at the start of each case, so GetStatus does not settle it and the
// interface must be initialised afresh. From stopped that is start, initialise, then shutdown and
// stop to undo both (gaido); from started the start and stop fall away (gid). An initialised
// interface is taken down, brought up again and given its filters back (gdoaif). State 3 is none
// of the known ones and is refused after GetStatus.
INSTANTIATE_TEST_SUITE_P(
    States, SnpStates,
    ::testing::Values(SnpCase{"StoppedWithMedia", EfiSimpleNetworkStopped, true, EFI_SUCCESS, EFI_SUCCESS,
                              "gaido", EfiSimpleNetworkStopped},
                      SnpCase{"StoppedWithoutMedia", EfiSimpleNetworkStopped, false, EFI_SUCCESS,
                              EFI_NO_MEDIA, "gaido", EfiSimpleNetworkStopped},
                      SnpCase{"Started", EfiSimpleNetworkStarted, true, EFI_SUCCESS, EFI_SUCCESS, "gid",
                              EfiSimpleNetworkStarted},
                      SnpCase{"Initialised", EfiSimpleNetworkInitialized, false, EFI_SUCCESS, EFI_NO_MEDIA,
                              "gdoaif", EfiSimpleNetworkInitialized},
                      SnpCase{"InvalidState", 3, true, EFI_DEVICE_ERROR, EFI_SUCCESS, "g", 3}),
    [](const ::testing::TestParamInfo<SnpCase> &Info) { return std::string(Info.param.Name); });

TEST_F(NetLib, InitialisedInterfaceGetsItsFiltersBack) {
  Snp.Mode.State = EfiSimpleNetworkInitialized;
  Snp.Mode.ReceiveFilterMask = 0x1F;
  // Initialize clears this setting and the multicast count, so the values expected below can be
  // met only if they were saved before the restart.
  Snp.Mode.ReceiveFilterSetting = 0x07;
  Snp.Mode.MCastFilterCount = 2;
  Snp.Mode.MCastFilter[0].Addr[0] = 0x01;
  Snp.Mode.MCastFilter[1].Addr[0] = 0x33;
  BOOLEAN Present = TRUE;
  EXPECT_EQ(DetectMediaThroughSnp(Controller, &Present), EFI_SUCCESS);
  EXPECT_TRUE(Present);
  EXPECT_EQ(Snp.Enable, 0x07u);
  // The filters that are supported but were not enabled: 0x07 ^ 0x1F = 0x18.
  EXPECT_EQ(Snp.Disable, 0x07u ^ 0x1Fu);
  EXPECT_FALSE(Snp.ResetFilter);
  ASSERT_EQ(Snp.Filters.size(), 2u);
  EXPECT_EQ(Snp.Filters[0].Addr[0], 0x01);
  EXPECT_EQ(Snp.Filters[1].Addr[0], 0x33);

  // Without multicast entries the list is reset.
  Snp.Calls.clear();
  // The first pass left MediaPresent true, and with that the detection would end at GetStatus and
  // never reach the filters.
  Snp.Mode.MediaPresent = FALSE;
  Snp.Mode.MCastFilterCount = 0;
  EXPECT_EQ(DetectMediaThroughSnp(Controller, &Present), EFI_SUCCESS);
  EXPECT_TRUE(Snp.ResetFilter);
  EXPECT_TRUE(Snp.Filters.empty());

  // A count beyond the mode record's table is refused before anything is touched.
  Snp.Calls.clear();
  Snp.Mode.MediaPresent = FALSE;
  // One more than the table holds. Copying that many entries would read past MCastFilter, and the
  // log shows that the interface was not even shut down.
  Snp.Mode.MCastFilterCount = MAX_MCAST_FILTER_CNT + 1;
  EXPECT_EQ(DetectMediaThroughSnp(Controller, &Present), EFI_DEVICE_ERROR);
  EXPECT_EQ(Snp.Calls, "g");
}

TEST_F(NetLib, SimpleNetworkFailures) {
  BOOLEAN Present = TRUE;
  EFI_STATUS Media = EFI_NO_MEDIA;
  Snp.Mode.MediaPresentSupported = FALSE;
  EXPECT_EQ(NetMediaPresentQuery(Controller, 0, &Media), EFI_UNSUPPORTED);
  // Media is set to EFI_SUCCESS even though the query fails, so callers must look at the returned
  // status first.
  EXPECT_EQ(Media, EFI_SUCCESS);
  Snp.Mode.MediaPresentSupported = TRUE;

  Snp.GetStatusStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(DetectMediaThroughSnp(Controller, &Present), EFI_DEVICE_ERROR);
  Snp.GetStatusStatus = EFI_SUCCESS;

  Snp.Calls.clear();
  Snp.StartStatus = EFI_NOT_READY;
  EXPECT_EQ(DetectMediaThroughSnp(Controller, &Present), EFI_NOT_READY);
  // Stop is called even after a failed Start, and the error from Start comes back unchanged.
  EXPECT_EQ(Snp.Calls, "gao");
  Snp.StartStatus = EFI_SUCCESS;

  Snp.Calls.clear();
  Snp.InitializeStatus = EFI_TIMEOUT;
  // Unlike a Start error, the timeout from Initialize is turned into EFI_DEVICE_ERROR. Shutdown is
  // left out, since nothing was initialised, but Stop still undoes the Start.
  EXPECT_EQ(DetectMediaThroughSnp(Controller, &Present), EFI_DEVICE_ERROR);
  EXPECT_EQ(Snp.Calls, "gaio");
  EXPECT_EQ(Snp.Mode.State, EfiSimpleNetworkStopped);

  // A new handle has neither the protocol nor a device path, so the lookup finds nothing to ask.
  EXPECT_EQ(DetectMediaThroughSnp(Services.NewHandle(), &Present), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NetMediaPresentQuery(Services.NewHandle(), 0, &Media), EFI_INVALID_PARAMETER);
}

struct Ip6Case {
  std::vector<uint8_t> Bytes;
  bool LinkLocal;
  bool Zero;
};

class Ip6Tests : public ::testing::TestWithParam<Ip6Case> {};

TEST_P(Ip6Tests, LinkLocalAndZero) {
  EFI_IPv6_ADDRESS Address{};
  // Copies a fixed 16 bytes, so each case must list a full address.
  std::memcpy(Address.Addr, GetParam().Bytes.data(), 16);
  // Comparing with FALSE turns the BOOLEAN into a bool, so any nonzero value counts as true.
  EXPECT_EQ(Ip6AddressIsLinkLocal(&Address) != FALSE, GetParam().LinkLocal);
  EXPECT_EQ(Ip6AddressIsZero(&Address) != FALSE, GetParam().Zero);
}

// Link-local needs FE 80 followed by six zero bytes: a 1 in the eighth byte or C0 in the second
// rules it out, while the last eight bytes may hold anything. The final case has a single nonzero
// byte at the very end, which a zero test that stops early would miss.
INSTANTIATE_TEST_SUITE_P(
    Addresses, Ip6Tests,
    ::testing::Values(
        Ip6Case{{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true, false},
        Ip6Case{{0xFE, 0x80, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, false, false},
        Ip6Case{{0xFE, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false, false},
        Ip6Case{{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, false},
        Ip6Case{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, true},
        Ip6Case{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false, false}));

// The fake machine records a failed assertion and lets the code run on, so both functions must
// also return FALSE for null instead of reading through it.
TEST(Ip6Null, NullAddressIsAnAssertion) {
  zorn_test::FakeMachine Machine;
  EXPECT_FALSE(Ip6AddressIsLinkLocal(nullptr));
  EXPECT_FALSE(Ip6AddressIsZero(nullptr));
  ASSERT_EQ(Machine.Assertions.size(), 2u);
  EXPECT_NE(Machine.Assertions[0].find("Ip6 != ((void *) 0)"), std::string::npos) << Machine.Assertions[0];
}

}  // namespace

namespace {

// IPv4 classes, prefix lengths and the unicast test, as tables.
TEST(NetIp4Address, ClassesPrefixesAndUnicast) {
  struct ClassCase {
    IP4_ADDR Address;
    INTN Class;
  };
  // Values sit at the class edges, such as 0x7FFFFFFF beside 0x80000000 and 0xEFFFFFFF beside
  // 0xF0000000, where a wrong top-bit test would show.
  for (const ClassCase &C : {ClassCase{0x0A000001, 1},
                             {0x7FFFFFFF, 1},
                             {0x80000000, 2},
                             {0xBFFFFFFF, 2},
                             {0xC0A80101, 3},
                             {0xE0000001, 4},
                             {0xEFFFFFFF, 4},
                             {0xF0000000, 5},
                             {0xFFFFFFFF, 5}}) {
    EXPECT_EQ(NetIp4AddressClass(C.Address), C.Class) << std::hex << C.Address;
  }
  struct MaskCase {
    IP4_ADDR Mask;
    INTN Length;
  };
  // The last three have a gap in their one bits or do not start at the top bit, so they match no
  // table entry and give 33. A zero mask is a valid prefix of length 0.
  for (const MaskCase &C : {MaskCase{0, 0},
                            {0x80000000, 1},
                            {0xFFFFFF00, 24},
                            {0xFFFFFFFE, 31},
                            {0xFFFFFFFF, 32},
                            {0xFF00FF00, 33},
                            {0x00FFFFFF, 33},
                            {0xFFFFFF01, 33}}) {
    EXPECT_EQ(NetMaskPrefixLength(C.Mask), C.Length) << std::hex << C.Mask;
  }
  struct UnicastCase {
    IP4_ADDR Address, Mask;
    BOOLEAN Unicast;
  };
  for (const UnicastCase &C : {
           UnicastCase{0xC0A80100, 0xFFFFFF00, FALSE},  // the network itself
           {0xC0A801FF, 0xFFFFFF00, FALSE},             // its broadcast
           {0xC0A80101, 0xFFFFFF00, TRUE},
           {0x0A000001, 0xFF00FF00, TRUE},  // no prefix mask: length 33
           {0xC0A80100, 0xFFFFFFFE, TRUE},  // a /31 has no network or broadcast address
           {0xC0A80100, 0xFFFFFFFF, TRUE},
           {0x00000000, 0xFFFFFF00, FALSE},
           {0xFFFFFFFF, 0xFFFFFFFF, FALSE},
       }) {
    EXPECT_EQ(NetIp4IsUnicastAddress(C.Address, C.Mask), C.Unicast) << std::hex << C.Address << "/" << C.Mask;
  }
}

}  // namespace
