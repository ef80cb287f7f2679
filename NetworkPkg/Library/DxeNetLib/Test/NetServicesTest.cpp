// The map and list routines, and the controller routines on the host platform: MAC and
// its text, VLAN ids, driver openers, media with a time-out, the default unload.
#include <HostPlatform/Platform.h>
#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/ComponentName.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/ManagedNetwork.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs NetLib's map, list and controller routines against a simulated UEFI platform and checks
// results, pool counts and elapsed time. The fixture points the boot services at its own platform
// for each test, and the tests make handles from hand-built device paths. Fake protocol records
// are installed on those handles, where the routine under test finds them through the boot
// services. The fakes that answer calls use function pointers without captures, so each reaches
// its record through a static pointer that the test sets first.
class NetServices : public ::testing::Test {
 protected:
  void SetUp() override { UefiBootServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable()); }
  // The platform receives a pointer to the path bytes, so they are stored in the fixture before
  // the install. The null handle asks for a new one.
  EFI_HANDLE Handle(std::vector<uint8_t> Path) {
    Paths.push_back(std::move(Path));
    EFI_HANDLE H = nullptr;
    EXPECT_EQ(P.InstallProtocol(&H, gEfiDevicePathProtocolGuid, Paths.back().data()), EFI_SUCCESS);
    return H;
  }
  // PciRoot-like vendor node, then an optional VLAN node, then the end.
  static std::vector<uint8_t> PathWithVlan(int Vlan) {
    // A node is type, subtype, a two-byte little-endian length, then data. Length 6 covers the
    // 4-byte header, function 0 and device 0x18.
    std::vector<uint8_t> Path = {HARDWARE_DEVICE_PATH, 1, 6, 0, 0, 0x18};  // Pci(0x18,0)
    // A negative id leaves the node out. Only the low byte of the 16-bit id is filled, so 5
    // becomes the bytes 5, 0 and ids above 255 cannot be built here.
    if (Vlan >= 0) Path.insert(Path.end(), {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, (uint8_t)Vlan, 0});
    Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    return Path;
  }
  host::Platform P;
  // When the outer vector grows it moves the inner ones, whose heap buffers stay where they are,
  // so path pointers already installed remain valid.
  std::vector<std::vector<uint8_t>> Paths;
};

TEST_F(NetServices, MapBatchesRecyclesAndWalks) {
  NetMap Map;
  NetMapPrepare(&Map);
  size_t Before = P.LivePoolAllocations();
  // Only the addresses serve as keys; the values play no part.
  static int Keys[70];
  for (int I = 0; I < 64; I++) ASSERT_EQ(NetMapAppend(&Map, &Keys[I], nullptr), EFI_SUCCESS);
  EXPECT_EQ(P.LivePoolAllocations(), Before + 64);
  ASSERT_EQ(NetMapAppend(&Map, &Keys[64], nullptr), EFI_SUCCESS);  // the 65th: a second batch
  EXPECT_EQ(P.LivePoolAllocations(), Before + 128);
  // Detaching returns the key and keeps the item as a spare, so the append below needs no pool
  // memory and the count stays at 128.
  EXPECT_EQ(NetMapDetachItem(&Map, NetMapLookup(&Map, &Keys[3])), &Keys[3]);
  EXPECT_EQ(NetMapLookup(&Map, &Keys[3]), nullptr);
  ASSERT_EQ(NetMapAppend(&Map, &Keys[3], nullptr), EFI_SUCCESS);
  EXPECT_EQ(P.LivePoolAllocations(), Before + 128);
  EXPECT_EQ(NetMapDetachFirst(&Map), &Keys[0]);
  // A walk whose callback detaches each item it is given sees every item once.
  int Seen = 0;
  auto Detach = [](NetMap *M, NetMapItem *Item, VOID *Argument) EFIAPI -> EFI_STATUS {
    (*static_cast<int *>(Argument))++;
    // The visited item leaves the list here, so the walk has to know its successor before it makes
    // the callback.
    NetMapDetachItem(M, Item);
    return EFI_SUCCESS;
  };
  EXPECT_EQ(NetMapForEach(&Map, Detach, &Seen), EFI_SUCCESS);
  // 65 items went in, one was detached and put back, and the first was detached: 65 - 1 + 1 - 1 =
  // 64.
  EXPECT_EQ(Seen, 64);
  EXPECT_TRUE(NetMapHasNoItems(&Map));
  // Detached items stay allocated until this call, which gives both batches back to the pool.
  NetMapFreeItems(&Map);
  EXPECT_EQ(P.LivePoolAllocations(), Before);
  // Only part of a batch: kept; none at all: refused.
  P.FailAllocationsAfter(5);
  // The pool grants five allocations and then refuses, so the batch ends at five items: one is
  // used here and four are spare.
  EXPECT_EQ(NetMapAppend(&Map, &Keys[0], nullptr), EFI_SUCCESS);
  P.FailAllocationsAfter(0);
  // With the pool refusing everything, these four appends can only be served from the spares. The
  // next one needs a new batch and fails.
  for (int I = 1; I < 5; I++) EXPECT_EQ(NetMapAppend(&Map, &Keys[I], nullptr), EFI_SUCCESS);
  EXPECT_EQ(NetMapAppend(&Map, &Keys[5], nullptr), EFI_OUT_OF_RESOURCES);
  P.FailAllocationsAfter(-1);
  NetMapFreeItems(&Map);
  EXPECT_EQ(P.LivePoolAllocations(), Before);
}

TEST_F(NetServices, ListRoutines) {
  ListLink Head, A, B;
  ListInit(&Head);
  EXPECT_EQ(NetListTakeFirst(&Head), nullptr);
  NetListLinkBefore(&Head, &A);  // before the head: at the tail
  NetListLinkBefore(&Head, &B);
  EXPECT_EQ(Head.ForwardLink, &A);
  EXPECT_EQ(A.ForwardLink, &B);
  EXPECT_EQ(NetListTakeFirst(&Head), &A);
  // Taking a link out clears both of its pointers, so it no longer refers to the list it came
  // from.
  EXPECT_EQ(A.ForwardLink, nullptr);
  EXPECT_EQ(A.BackLink, nullptr);
  EXPECT_EQ(Head.ForwardLink, &B);
}

// Protocol.Mode points into the same object, so a copy would still refer to the original's Mode.
// Keep the object in place and alive while it is installed.
struct FakeSnp {
  EFI_SIMPLE_NETWORK_PROTOCOL Protocol{};
  EFI_SIMPLE_NETWORK_MODE Mode{};
  FakeSnp() {
    Protocol.Mode = &Mode;
    Mode.HwAddressSize = 6;
    const uint8_t Mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    for (int I = 0; I < 6; I++) Mode.CurrentAddress.Addr[I] = Mac[I];
  }
};

TEST_F(NetServices, MacTextWithAndWithoutVlan) {
  FakeSnp Snp;
  EFI_HANDLE Plain = Handle(PathWithVlan(-1));
  ASSERT_EQ(P.InstallProtocol(&Plain, gEfiSimpleNetworkProtocolGuid, &Snp.Protocol), EFI_SUCCESS);
  CHAR16 *Text = nullptr;
  ASSERT_EQ(NicMacString(Plain, &Text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Text), u"525400123456");
  // The text comes from the pool and belongs to the caller, who frees it after each successful
  // call.
  gBS->FreePool(Text);
  // A VLAN child finds the controller's simple network along its path.
  Paths.push_back(PathWithVlan(5));
  // This handle gets no simple network of its own. Its path starts with the same PCI node as
  // Plain, which is how the address is found.
  EFI_HANDLE Vlan = nullptr;
  ASSERT_EQ(P.InstallProtocol(&Vlan, gEfiDevicePathProtocolGuid, Paths.back().data()), EFI_SUCCESS);
  EXPECT_EQ(NetDeviceVlanId(Vlan), 5);
  EXPECT_EQ(NetDeviceVlanId(Plain), 0);
  ASSERT_EQ(NicMacString(Vlan, &Text), EFI_SUCCESS);
  // The VLAN id follows the address as a backslash and four digits: id 5 gives \0005.
  EXPECT_EQ(std::u16string(Text), std::u16string(u"525400123456\\0005"));
  gBS->FreePool(Text);
  // A damaged path ends the walk instead of running off.
  EFI_HANDLE Broken = Handle({MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 2, 0, 5, 0, 0x7F, 0xFF, 4, 0});
  // The node claims a length of 2, less than its own 4-byte header, so the id byte 5 behind it
  // must not be believed and the answer is 0.
  EXPECT_EQ(NetDeviceVlanId(Broken), 0);
}

// A managed network whose children answer EFI_NOT_STARTED with the link's mode.
struct FakeMnp {
  EFI_SERVICE_BINDING_PROTOCOL Binding{};
  EFI_MANAGED_NETWORK_PROTOCOL Mnp{};
  int Children = 0;
  // The protocol calls are lambdas without captures and can reach the test's record only through
  // this pointer.
  static FakeMnp *Self;
};
FakeMnp *FakeMnp::Self = nullptr;

TEST_F(NetServices, MacThroughATemporaryManagedNetworkChild) {
  FakeMnp Fake;
  FakeMnp::Self = &Fake;
  Fake.Binding.CreateChild = [](EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE *Child) EFIAPI -> EFI_STATUS {
    FakeMnp::Self->Children++;
    // Installing on a null handle creates the child handle, which then carries the managed network
    // protocol.
    return gBS->InstallMultipleProtocolInterfaces(Child, &gEfiManagedNetworkProtocolGuid, &FakeMnp::Self->Mnp,
                                                  nullptr);
  };
  Fake.Binding.DestroyChild = [](EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE Child) EFIAPI -> EFI_STATUS {
    FakeMnp::Self->Children--;
    return gBS->UninstallMultipleProtocolInterfaces(Child, &gEfiManagedNetworkProtocolGuid,
                                                    &FakeMnp::Self->Mnp, nullptr);
  };
  Fake.Mnp.GetModeData = [](EFI_MANAGED_NETWORK_PROTOCOL *, EFI_MANAGED_NETWORK_CONFIG_DATA *,
                            EFI_SIMPLE_NETWORK_MODE *Mode) EFIAPI -> EFI_STATUS {
    *Mode = {};
    Mode->HwAddressSize = 6;
    Mode->CurrentAddress.Addr[5] = 0x42;
    // An unconfigured child reports an error status although the mode data is filled in, so the
    // address lookup has to accept this status as an answer.
    return EFI_NOT_STARTED;
  };
  EFI_HANDLE Controller = Handle(PathWithVlan(-1));
  ASSERT_EQ(P.InstallProtocol(&Controller, gEfiManagedNetworkServiceBindingProtocolGuid, &Fake.Binding),
            EFI_SUCCESS);
  EFI_MAC_ADDRESS Mac;
  // Starts at zero so that the 6 checked below can only come from the call.
  UINTN Size = 0;
  ASSERT_EQ(NicMacAddress(Controller, &Mac, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 6u);
  EXPECT_EQ(Mac.Addr[5], 0x42);
  EXPECT_EQ(Fake.Children, 0);  // the temporary child is gone again
  EFI_HANDLE Bare = Handle(PathWithVlan(-1));
  // With neither a simple network nor a managed network binding to ask, the lookup has no source
  // for an address.
  EXPECT_EQ(NicMacAddress(Bare, &Mac, &Size), EFI_UNSUPPORTED);
}

struct FakeAip {
  EFI_ADAPTER_INFORMATION_PROTOCOL Protocol{};
  std::vector<EFI_STATUS> States;  // answered in turn, the last one repeated
  size_t Asked = 0;
  static FakeAip *Self;
};
FakeAip *FakeAip::Self = nullptr;

TEST_F(NetServices, MediaWaitsIn100MillisecondSteps) {
  FakeSnp Snp;
  FakeAip Aip;
  FakeAip::Self = &Aip;
  Aip.Protocol.GetInformation = [](EFI_ADAPTER_INFORMATION_PROTOCOL *, EFI_GUID *, VOID **Block, UINTN *Size)
                                    EFIAPI -> EFI_STATUS {
    FakeAip &A = *FakeAip::Self;
    // The block comes from the pool because the caller of GetInformation has to free it; the pool
    // count compared after each case shows that it does.
    auto *State = static_cast<EFI_ADAPTER_INFO_MEDIA_STATE *>(host::Platform::Current()->AllocatePool(8));
    // The index stops at the last state: with three states, the fourth question is answered by
    // States[2] again.
    State->MediaState = A.States[A.Asked < A.States.size() ? A.Asked : A.States.size() - 1];
    A.Asked++;
    *Block = State;
    *Size = sizeof(*State);
    return EFI_SUCCESS;
  };
  EFI_HANDLE Controller = Handle(PathWithVlan(-1));
  P.InstallProtocol(&Controller, gEfiSimpleNetworkProtocolGuid, &Snp.Protocol);
  P.InstallProtocol(&Controller, gEfiAdapterInformationProtocolGuid, &Aip.Protocol);
  // Timeout is in units of 100 ns, so 3500000 is 350 ms. Asked is the expected number of state
  // queries.
  struct Case {
    std::vector<EFI_STATUS> States;
    UINT64 Timeout;
    EFI_STATUS Result, Media;
    size_t Asked;
  };
  const Case Cases[] = {
      {{EFI_NOT_READY}, 0, EFI_SUCCESS, EFI_NOT_READY, 1},  // no time to wait
      {{EFI_NO_MEDIA}, 50000000, EFI_SUCCESS, EFI_NO_MEDIA, 1},
      {{EFI_NOT_READY, EFI_NOT_READY, EFI_SUCCESS}, 50000000, EFI_SUCCESS, EFI_SUCCESS, 3},
      {{EFI_NOT_READY}, 3500000, EFI_TIMEOUT, EFI_NOT_READY, 4},  // three steps of 100 ms fit
  };
  for (const Case &C : Cases) {
    Aip.States = C.States;
    Aip.Asked = 0;
    // Preset to a status that no case expects, so a result left unwritten would show.
    EFI_STATUS Media = EFI_DEVICE_ERROR;
    size_t Live = P.LivePoolAllocations();
    uint64_t Start = P.Now();
    EXPECT_EQ(NetDetectMediaWaitTimeout(Controller, C.Timeout, &Media), C.Result);
    EXPECT_EQ(Media, C.Media);
    EXPECT_EQ(Aip.Asked, C.Asked);
    // A wait lies between two queries, none before the first: 3 queries make 2 steps, or 2000000
    // units.
    EXPECT_EQ(P.Now() - Start, (C.Asked - 1) * 1000000);
    EXPECT_EQ(P.LivePoolAllocations(), Live);
  }
  // A device elsewhere, with no simple network on its path.
  EFI_HANDLE Nothing = Handle(
      {HARDWARE_DEVICE_PATH, 1, 6, 0, 0, 0x19, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  EFI_STATUS Media;
  // The path names device 0x19, so the simple network at 0x18 does not match.
  EXPECT_EQ(NetDetectMediaWaitTimeout(Nothing, 0, &Media), EFI_INVALID_PARAMETER);
}

// A driver whose Stop can be made to fail, bound to one controller.
struct StubbornDriver {
  EFI_DRIVER_BINDING_PROTOCOL Binding{};
  EFI_COMPONENT_NAME2_PROTOCOL Name{};
  EFI_HANDLE Controller = nullptr;
  // While set, Stop fails before closing anything, so the driver stays bound to the controller.
  bool Refuse = true;
  static StubbornDriver *Self;
};
StubbornDriver *StubbornDriver::Self = nullptr;

TEST_F(NetServices, DefaultUnloadKeepsADriverThatWillNotStop) {
  StubbornDriver D;
  StubbornDriver::Self = &D;
  EFI_HANDLE Image = Handle(PathWithVlan(-1));
  D.Binding.Supported = [](EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE C, EFI_DEVICE_PATH_PROTOCOL *)
                            EFIAPI -> EFI_STATUS {
    // Restricting support to one controller keeps the driver from binding to the image handle,
    // which has a device path too.
    return C == StubbornDriver::Self->Controller ? EFI_SUCCESS : EFI_UNSUPPORTED;
  };
  D.Binding.Start = [](EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE C, EFI_DEVICE_PATH_PROTOCOL *)
                        EFIAPI -> EFI_STATUS {
    VOID *Path = nullptr;
    // Opening BY_DRIVER records this driver as the opener of the controller's device path, the
    // record that NicControllerFromDriverOpener looks for.
    return gBS->OpenProtocol(C, &gEfiDevicePathProtocolGuid, &Path, This->DriverBindingHandle, C,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  };
  D.Binding.Stop = [](EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE C, UINTN, EFI_HANDLE *)
                       EFIAPI -> EFI_STATUS {
    if (StubbornDriver::Self->Refuse) return EFI_DEVICE_ERROR;
    return gBS->CloseProtocol(C, &gEfiDevicePathProtocolGuid, This->DriverBindingHandle, C);
  };
  D.Binding.Version = 0x10;
  D.Binding.ImageHandle = Image;
  // One handle serves as image and as driver binding handle, so the unload finds the binding on
  // the handle it is given.
  D.Binding.DriverBindingHandle = Image;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Image, &gEfiDriverBindingProtocolGuid, &D.Binding,
                                                   &gEfiComponentName2ProtocolGuid, &D.Name, nullptr),
            EFI_SUCCESS);
  // Supported compares against this field, so it must be set before the connect below.
  D.Controller = Handle(PathWithVlan(-1));
  ASSERT_EQ(gBS->ConnectController(D.Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(NicControllerFromDriverOpener(D.Controller, &gEfiDevicePathProtocolGuid), D.Controller);
  // The image handle has a device path as well, but no driver has opened it.
  EXPECT_EQ(NicControllerFromDriverOpener(Image, &gEfiDevicePathProtocolGuid), nullptr);

  // Stop refuses, so the unload reports its error and must leave the binding installed, as the
  // next lookup confirms.
  EXPECT_EQ(NetDriverDefaultUnload(Image), EFI_DEVICE_ERROR);
  VOID *Interface = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(Image, &gEfiDriverBindingProtocolGuid, &Interface), EFI_SUCCESS);
  D.Refuse = false;
  EXPECT_EQ(NetDriverDefaultUnload(Image), EFI_SUCCESS);
  EXPECT_NE(gBS->HandleProtocol(Image, &gEfiDriverBindingProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_NE(gBS->HandleProtocol(Image, &gEfiComponentName2ProtocolGuid, &Interface), EFI_SUCCESS);
  // The successful Stop closed the device path, which removed the opener record.
  EXPECT_EQ(NicControllerFromDriverOpener(D.Controller, &gEfiDevicePathProtocolGuid), nullptr);
}

}  // namespace
