// The IPsec double in each mode, as the IPv4 driver's hooks call it.
#include <HostPlatform/Platform.h>
#include <IpSecDouble.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace host_network;

// Each row pairs a mode name with what one call must do: the status returned, whether the fragment
// table is replaced, whether the caller's IP header is zeroed, and whether the protocol reports
// itself disabled. The parameterised test installs the double on a fresh platform, finds it
// through LocateProtocol as a driver would, and passes it an 8-byte payload in two fragments. A
// replaced table stays outstanding until the caller signals the recycle event. The last test
// covers an unknown mode name and calls that must be refused.
struct ModeCase {
  const char *Name;
  EFI_STATUS Status;
  bool NewTable, ZeroHeader, Disabled;
};

class IpSecModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(IpSecModes, ProcessExtActsAsTheModeSays) {
  const ModeCase &C = GetParam();
  IpSecMode Mode;
  ASSERT_TRUE(ParseIpSecMode(C.Name, Mode));
  host::Platform P;
  IpSecDouble Double(P, Mode);
  ASSERT_EQ(Double.Install(), EFI_SUCCESS);
  EFI_IPSEC2_PROTOCOL *IpSec = nullptr;
  ASSERT_EQ(P.BootServices()->LocateProtocol(&gEfiIpSec2ProtocolGuid, nullptr, (VOID **)&IpSec), EFI_SUCCESS);
  EXPECT_EQ(IpSec->DisabledFlag, C.Disabled);
  // A minimal IPv4 header: 0x45 is version 4 with 20 header bytes, the total length 28 covers the
  // 8 payload bytes, and 17 is UDP.
  uint8_t Header[20] = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17};
  uint8_t A[5] = {1, 2, 3, 4, 5}, B[3] = {6, 7, 8};
  EFI_IPSEC_FRAGMENT_DATA Fragments[2] = {{5, A}, {3, B}};
  // Passed by address so that the double can point it at a table of its own; comparing it with
  // Fragments afterwards shows whether it did.
  EFI_IPSEC_FRAGMENT_DATA *Table = Fragments;
  UINT32 Count = 2;
  UINT8 Last = 17;
  VOID *Options = nullptr;
  UINT32 OptionsLength = 0;
  EFI_EVENT Recycle = nullptr;
  EXPECT_EQ(IpSec->ProcessExt(IpSec, nullptr, 4, Header, &Last, &Options, &OptionsLength, &Table, &Count,
                              EfiIPsecInBound, &Recycle),
            C.Status);
  // The call is counted under its own direction in every mode, even when it fails or the protocol
  // is marked disabled.
  EXPECT_EQ(Double.Calls(EfiIPsecInBound), 1u);
  EXPECT_EQ(Double.Calls(EfiIPsecOutBound), 0u);
  EXPECT_EQ(Table != Fragments, C.NewTable);
  EXPECT_EQ(Header[0] == 0, C.ZeroHeader);
  if (C.NewTable) {
    ASSERT_EQ(Count, 1u);
    std::vector<uint8_t> Data(static_cast<uint8_t *>(Table[0].FragmentBuffer),
                              static_cast<uint8_t *>(Table[0].FragmentBuffer) + Table[0].FragmentLength);
    // In tunnel mode the new data is a whole inner datagram, 20 + 8 = 28 bytes; otherwise it is
    // just the 8 payload bytes.
    size_t Head = C.ZeroHeader ? 20 : 0;
    ASSERT_EQ(Data.size(), Head + 8);
    if (C.ZeroHeader) EXPECT_EQ(Data[0], 0x45);  // the inner datagram starts with a header
    // Payload bytes come back inverted: 1 becomes 0xFE and 8 becomes 0xF7. The cast is needed
    // because ~ yields a negative int. Checking the first and last byte shows that both fragments
    // were joined in order.
    EXPECT_EQ(Data[Head], (uint8_t)~1);
    EXPECT_EQ(Data[Head + 7], (uint8_t)~8);
    ASSERT_NE(Recycle, nullptr);
    EXPECT_EQ(Double.Outstanding(), 1u);
    // Data is a copy taken earlier, as the returned table must not be used once it is recycled.
    P.BootServices()->SignalEvent(Recycle);
    EXPECT_EQ(Double.Outstanding(), 0u);
  } else {
    EXPECT_EQ(Count, 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, IpSecModes,
                         ::testing::Values(ModeCase{"pass", EFI_SUCCESS, false, false, false},
                                           ModeCase{"fragments", EFI_SUCCESS, true, false, false},
                                           ModeCase{"tunnel", EFI_SUCCESS, true, true, false},
                                           ModeCase{"fail", EFI_ACCESS_DENIED, false, false, false},
                                           ModeCase{"off", EFI_SUCCESS, false, false, true}),
                         [](const ::testing::TestParamInfo<ModeCase> &Info) {
                           return std::string(Info.param.Name);
                         });

TEST(IpSecModes, UnknownModeAndBadCalls) {
  IpSecMode Mode;
  EXPECT_FALSE(ParseIpSecMode("on", Mode));
  host::Platform P;
  IpSecDouble Double(P, IpSecMode::Fragments);
  ASSERT_EQ(Double.Install(), EFI_SUCCESS);
  // A fragment that claims 4 bytes but has no buffer.
  EFI_IPSEC_FRAGMENT_DATA Broken = {4, nullptr};
  EFI_IPSEC_FRAGMENT_DATA *Table = &Broken;
  UINT32 Count = 1;
  EFI_EVENT Recycle = nullptr;
  EXPECT_EQ(Double.Process(4, nullptr, nullptr, nullptr, &Table, &Count, EfiIPsecOutBound, &Recycle),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Double.Process(5, nullptr, nullptr, nullptr, &Table, &Count, EfiIPsecOutBound, &Recycle),
            EFI_INVALID_PARAMETER);
  // Refused calls must leave nothing for the caller to recycle.
  EXPECT_EQ(Double.Outstanding(), 0u);
}

}  // namespace
