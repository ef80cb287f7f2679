// What a --net controller tells an iSCSI initiator about itself, by option: the
// network-boot block with its offload byte, the UNDI IPv6 block, the network interface
// identifier 3.1.
#include <HostPlatform/Platform.h>
#include <Network.h>
#include <NetworkNamespace.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "EnterNamespace.h"

namespace {

using namespace host_network;

TEST(LinkOptions, AdapterItemsParseAndRefuse) {
  LinkSpec Spec;
  std::string Error;
  ASSERT_TRUE(ParseLinkSpec("tap=zt0,offload=1,undi6=0,nii=1", Spec, Error)) << Error;
  EXPECT_EQ(Spec.Offload, 1);
  EXPECT_EQ(Spec.Undi6, 0);
  EXPECT_EQ(Spec.Nii, 1);
  // Spec still holds 1 for Offload and Nii from the first parse, so the -1 results show that an
  // item left out is reset, not carried over.
  ASSERT_TRUE(ParseLinkSpec("tap=zt0", Spec, Error));
  EXPECT_EQ(Spec.Offload, -1);
  EXPECT_EQ(Spec.Nii, -1);
  // A number other than 0 or 1, an empty value and a word are each refused.
  for (const char *Bad : {"tap=zt0,offload=2", "tap=zt0,nii=", "tap=zt0,undi6=yes"})
    EXPECT_FALSE(ParseLinkSpec(Bad, Spec, Error)) << Bad;
}

// Items is appended directly to the TAP name, so it is either empty or starts with a comma.
struct AdapterCase {
  const char *Items;
  int Offload, Undi6, Nii;  // expected bytes, -1: the type or protocol is absent
};

class AdapterBlocks : public ::testing::TestWithParam<AdapterCase> {};

TEST_P(AdapterBlocks, AsTheOptionsSay) {
  NET_TEST_REQUIRE_NAMESPACES();
  const AdapterCase &C = GetParam();
  net_test::NetworkNamespace Ns;
  ASSERT_TRUE(Ns.Ready());
  // Entered before the platform exists, so the TAP is looked up inside the namespace. Locals are
  // destroyed in reverse order: the platform goes first, then the thread leaves, then the
  // namespace ends.
  net_test::EnterNamespace Inside(Ns.Name());
  ASSERT_TRUE(Inside.Entered());
  host::Platform P;
  LinkSpec Spec;
  std::string Error;
  ASSERT_TRUE(ParseLinkSpec("tap=" + Ns.Tap() + C.Items, Spec, Error)) << Error;
  ASSERT_EQ(InstallNetwork(P, {Spec}, Error), EFI_SUCCESS) << Error;
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(P.BootServices()->LocateHandleBuffer(ByProtocol, &gEfiSimpleNetworkProtocolGuid, nullptr, &Count,
                                                 &Handles),
            EFI_SUCCESS);
  EFI_HANDLE Nic = Handles[0];
  P.BootServices()->FreePool(Handles);
  EFI_ADAPTER_INFORMATION_PROTOCOL *Aip = nullptr;
  ASSERT_EQ(P.BootServices()->HandleProtocol(Nic, &gEfiAdapterInformationProtocolGuid, (VOID **)&Aip),
            EFI_SUCCESS);
  EFI_GUID *Types = nullptr;
  ASSERT_EQ(Aip->GetSupportedTypes(Aip, &Types, &Count), EFI_SUCCESS);
  // One type is present in every case. A value of 0 still counts as present: ",offload=0,undi6=1"
  // gives 1 + 1 + 1 = 3. Nii adds nothing, being a protocol of its own.
  EXPECT_EQ(Count, 1u + (C.Offload >= 0) + (C.Undi6 >= 0));
  P.BootServices()->FreePool(Types);
  // Returns -1 when the type is absent, the same mark AdapterCase uses, so the checks below need
  // no branch. A block too short gives -2, which no case expects.
  auto Byte = [&](EFI_GUID &Type, size_t At) {
    VOID *Block = nullptr;
    UINTN Size = 0;
    if (Aip->GetInformation(Aip, &Type, &Block, &Size) != EFI_SUCCESS) return -1;
    int Value = At < Size ? static_cast<uint8_t *>(Block)[At] : -2;
    P.BootServices()->FreePool(Block);
    return Value;
  };
  EXPECT_EQ(Byte(gEfiAdapterInfoNetworkBootGuid, 3), C.Offload);
  EXPECT_EQ(Byte(gEfiAdapterInfoUndiIpv6SupportGuid, 0), C.Undi6);
  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL *Nii = nullptr;
  EFI_STATUS Status =
      P.BootServices()->HandleProtocol(Nic, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, (VOID **)&Nii);
  if (C.Nii < 0) {
    EXPECT_EQ(Status, EFI_UNSUPPORTED);
  } else {
    ASSERT_EQ(Status, EFI_SUCCESS);
    EXPECT_EQ(Nii->Ipv6Supported, C.Nii);
    EXPECT_EQ(Nii->MajorVer, 3);
    EXPECT_EQ(Nii->MinorVer, 1);
    // StringId is four characters with no terminator, hence a compare of fixed length.
    EXPECT_EQ(memcmp(Nii->StringId, "UNDI", 4), 0);
  }
}

// The last case leaves offload out but sets undi6=0, so it expects two types, the UNDI one holding
// 0.
INSTANTIATE_TEST_SUITE_P(Options, AdapterBlocks,
                         ::testing::Values(AdapterCase{"", -1, -1, -1}, AdapterCase{",offload=1", 1, -1, -1},
                                           AdapterCase{",offload=0,undi6=1", 0, 1, -1},
                                           AdapterCase{",nii=1,undi6=0", -1, 0, 1}));

}  // namespace
