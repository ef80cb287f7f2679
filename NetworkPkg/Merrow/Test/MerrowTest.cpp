// The VLAN configuration driver on the host platform: a controller with a scripted VLAN
// protocol, the HII services and a browser whose uncommitted copy the test sets.
#include <HostDevices/DevicePathServices.h>
#include <HostDevices/HiiServices.h>
#include <HostPlatform/Platform.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Merrow.h>
#include <Protocol/DevicePathUtilities.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/SimpleNetwork.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MerrowStrings.h"

namespace {

using merrow::VlanConfigPrivate;
using merrow::VlanNvData;

// The controller's VLANs as the managed-network driver would keep them.
struct FakeVlans {
  // Must stay the first member: From casts the protocol pointer straight back to a FakeVlans,
  // which works only while both share one address.
  EFI_VLAN_CONFIG_PROTOCOL Protocol{Set, Find, Remove};
  std::vector<EFI_VLAN_FIND_DATA> Vlans;
  std::vector<std::string> Calls;
  static FakeVlans *From(EFI_VLAN_CONFIG_PROTOCOL *This) { return reinterpret_cast<FakeVlans *>(This); }
  static EFI_STATUS EFIAPI Set(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 Id, UINT8 Priority) {
    FakeVlans *F = From(This);
    F->Calls.push_back("Set " + std::to_string(Id) + " " + std::to_string(Priority));
    // An id already present just gets its new priority, so ids stay unique and the order of first
    // insertion is kept; the tests compare listings in that order.
    for (auto &V : F->Vlans)
      if (V.VlanId == Id) {
        V.Priority = Priority;
        return EFI_SUCCESS;
      }
    F->Vlans.push_back({Id, Priority});
    return EFI_SUCCESS;
  }
  // Ignores the id filter and returns the whole list in one pool buffer that the caller has to
  // free. An empty list gives EFI_NOT_FOUND with a zero count and a null pointer. Callers must go
  // by the status, since the count is already set when the allocation fails.
  static EFI_STATUS EFIAPI Find(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 *, UINT16 *Count,
                                EFI_VLAN_FIND_DATA **Entries) {
    FakeVlans *F = From(This);
    *Count = (UINT16)F->Vlans.size();
    *Entries = nullptr;
    if (F->Vlans.empty()) return EFI_NOT_FOUND;
    *Entries = static_cast<EFI_VLAN_FIND_DATA *>(PoolAlloc(F->Vlans.size() * sizeof(EFI_VLAN_FIND_DATA)));
    if (*Entries == nullptr) return EFI_OUT_OF_RESOURCES;
    std::memcpy(*Entries, F->Vlans.data(), F->Vlans.size() * sizeof(EFI_VLAN_FIND_DATA));
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Remove(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 Id) {
    FakeVlans *F = From(This);
    F->Calls.push_back("Remove " + std::to_string(Id));
    for (size_t I = 0; I < F->Vlans.size(); I++)
      if (F->Vlans[I].VlanId == Id) {
        F->Vlans.erase(F->Vlans.begin() + (long)I);
        return EFI_SUCCESS;
      }
    return EFI_NOT_FOUND;
  }
};

// The browser's uncommitted copy of the varstore, exchanged as a ConfigResp body.
struct FakeBrowser {
  EFI_FORM_BROWSER2_PROTOCOL Protocol{nullptr, Callback};
  std::u16string Data;
  bool Refuse = false;
  static FakeBrowser *Current;
  // Stands in for the browser's data exchange. With Retrieve false it replaces the stored body by
  // Results; with Retrieve true it copies the body out, using the usual two-call pattern in which
  // a short buffer gets EFI_BUFFER_TOO_SMALL and the needed size. Refuse makes both directions
  // fail. The object comes from Current, not from the protocol pointer.
  static EFI_STATUS EFIAPI Callback(CONST EFI_FORM_BROWSER2_PROTOCOL *, UINTN *Size, EFI_STRING Results,
                                    BOOLEAN Retrieve, CONST EFI_GUID *, CONST CHAR16 *) {
    FakeBrowser *B = Current;
    if (B->Refuse) return EFI_NOT_FOUND;
    if (!Retrieve) {
      B->Data = Results;
      return EFI_SUCCESS;
    }
    // Sizes are in bytes and include the terminator: a body from BodyOf has 39 characters of
    // prefix and 208 hex digits, so it needs (247 + 1) * 2 = 496 bytes.
    UINTN Needed = (B->Data.size() + 1) * sizeof(CHAR16);
    if (B->Data.empty()) return EFI_SUCCESS;
    if (*Size < Needed) {
      *Size = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(Results, B->Data.c_str(), Needed);
    return EFI_SUCCESS;
  }
};
FakeBrowser *FakeBrowser::Current = nullptr;

std::u16string Hex(const void *Bytes, size_t Size) {
  // The routing's VALUE is the block's bytes from the last to the first.
  static const char16_t Digits[] = u"0123456789abcdef";
  std::u16string Text;
  // The decrement inside the test visits Size - 1 down to 0 without the unsigned index wrapping
  // into the body. The bytes FE 0F 03 (VLAN 4094, priority 3) become "030ffe".
  for (size_t I = Size; I-- > 0;) {
    uint8_t B = static_cast<const uint8_t *>(Bytes)[I];
    Text += Digits[B >> 4];
    Text += Digits[B & 15];
  }
  return Text;
}

// The width is fixed text: hexadecimal 68 is 104, the size of VlanNvData, and has to change
// together with that structure.
std::u16string BodyOf(const VlanNvData &Data) {
  return u"&OFFSET=0&WIDTH=0000000000000068&VALUE=" + Hex(&Data, sizeof(Data));
}

#pragma pack(push, 1)
// Packed so that the nodes follow one another without gaps, as a device path is walked by the
// length in each header. The nodes take 12, 6, 37, 6 and 4 bytes, 65 in all.
struct ControllerPath {
  struct {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT32 Hid, Uid;
  } Root;
  struct {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT8 Function, Device;
  } Pci;
  struct {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT8 Mac[32];
    UINT8 IfType;
  } Mac;
  struct {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT16 Id;
  } Vlan;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

FakeBrowser *FakeBrowserCurrent() {
  static FakeBrowser Instance;
  return &Instance;
}

class Merrow : public ::testing::Test {
 protected:
  // The order matters: gBS must point at this test's platform before LocateProtocol is called, the
  // path and HII services must be installed before the library constructors that look for them,
  // and the driver's entry runs last, when everything it may use is in place.
  void SetUp() override {
    UefiBootServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
    UefiRuntimeServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
    VOID *Present = nullptr;
    EFI_HANDLE PathsHandle = nullptr, HiiHandle = nullptr;
    if (gBS->LocateProtocol(&gEfiDevicePathUtilitiesProtocolGuid, nullptr, &Present) != EFI_SUCCESS)
      ASSERT_EQ(Paths.Install(&PathsHandle), EFI_SUCCESS);
    if (gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, &Present) != EFI_SUCCESS)
      ASSERT_EQ(Hii.Install(&HiiHandle), EFI_SUCCESS);
    DevicePathLibConstructor(P.FirmwareHandle(), P.SystemTable());
    UefiHiiServicesLibConstructor(P.FirmwareHandle(), P.SystemTable());
    // The library keeps the first browser it finds: one fake for the whole run,
    // installed afresh on each test's platform.
    Browser.Data.clear();
    Browser.Refuse = false;
    FakeBrowser::Current = &Browser;
    EFI_HANDLE BrowserHandle = nullptr;
    ASSERT_EQ(P.InstallProtocol(&BrowserHandle, gEfiFormBrowser2ProtocolGuid, &Browser.Protocol),
              EFI_SUCCESS);
    ASSERT_EQ(merrow::VlanDriverEntry(P.FirmwareHandle(), P.SystemTable()), EFI_SUCCESS);
    Binding = &merrow::gVlanConfigDriverBinding;
  }

  // Builds a controller with a path, the fake VLAN protocol and a network interface. VlanNode 0
  // gives a path of 12 + 6 + 37 + 4 = 59 bytes; another value adds the VLAN node, for 65. The path
  // lives in the fixture, one buffer for each kind, so a second call of the same kind rewrites the
  // first controller's path.
  EFI_HANDLE AddController(UINT16 VlanNode = 0) {
    ControllerPath &Path = VlanNode == 0 ? Plain : Tagged;
    Path = {};
    Path.Root = {{0x02, 0x01, {12, 0}}, 0x0A0341D0, 0};
    Path.Pci = {{0x01, 0x01, {6, 0}}, 0, 5};
    // The length 37 is the 4-byte header, the 32-byte address field and the interface type; only
    // six address bytes are filled, matching HwAddressSize below.
    Path.Mac.Header = {0x03, 0x0B, {37, 0}};
    std::memcpy(Path.Mac.Mac, MacBytes, 6);
    Path.Mac.IfType = 1;
    size_t Length = sizeof(Path);
    if (VlanNode != 0) {
      Path.Vlan = {{0x03, 0x14, {6, 0}}, VlanNode};
      Path.End = {0x7F, 0xFF, {4, 0}};
    } else {
      // No VLAN node: the end node moves up over it.
      auto *End = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(&Path.Vlan);
      *End = {0x7F, 0xFF, {4, 0}};
      Length -= sizeof(Path.Vlan);
    }
    (void)Length;
    Mode.HwAddressSize = 6;
    std::memcpy(Mode.CurrentAddress.Addr, MacBytes, 6);
    Snp.Mode = &Mode;
    EFI_HANDLE Controller = nullptr;
    // Controller starts out null, so the first install makes the handle and the next two add their
    // protocols to it.
    EXPECT_EQ(P.InstallProtocol(&Controller, gEfiDevicePathProtocolGuid, &Path), EFI_SUCCESS);
    EXPECT_EQ(P.InstallProtocol(&Controller, gEfiVlanConfigProtocolGuid, &Vlans.Protocol), EFI_SUCCESS);
    EXPECT_EQ(P.InstallProtocol(&Controller, gEfiSimpleNetworkProtocolGuid, &Snp), EFI_SUCCESS);
    return Controller;
  }

  // A null result means the driver's marker is not on the controller, which is how the tests tell
  // a managed controller from one that was stopped.
  VlanConfigPrivate *PrivateOf(EFI_HANDLE Controller) {
    VOID *Interface = nullptr;
    if (gBS->HandleProtocol(Controller, &merrow::gVlanConfigPrivateGuid, &Interface) != EFI_SUCCESS)
      return nullptr;
    return static_cast<VlanConfigPrivate *>(Interface);
  }

  // Copies the text and frees the library's pool buffer. A missing string comes back as "<null>",
  // so a comparison fails readably instead of following a null pointer.
  std::u16string Text(EFI_HII_HANDLE Handle, EFI_STRING_ID Id) {
    EFI_STRING S = HiiStringFetch(Handle, Id, "en-US");
    if (S == nullptr) return u"<null>";
    std::u16string Result(S);
    PoolFree(S);
    return Result;
  }

  // The prompts of the checkboxes on the form, in order.
  std::vector<std::u16string> ListedPrompts(VlanConfigPrivate *Private) {
    // The first export, with no buffer, is made only to learn the size, so its status is not
    // checked; the second one has to succeed.
    UINTN Size = 0;
    gHiiDatabase->ExportPackageLists(gHiiDatabase, Private->HiiHandle, &Size, nullptr);
    std::vector<uint8_t> Lists(Size);
    EXPECT_EQ(gHiiDatabase->ExportPackageLists(gHiiDatabase, Private->HiiHandle, &Size,
                                               reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Lists.data())),
              EFI_SUCCESS);
    std::vector<std::u16string> Prompts;
    for (size_t At = sizeof(EFI_HII_PACKAGE_LIST_HEADER); At + 4 <= Lists.size();) {
      uint32_t Header;
      std::memcpy(&Header, &Lists[At], 4);
      // A package header packs the length into the low 24 bits and the type into the top 8:
      // 0x02000040 is a forms package of 64 bytes, header included.
      uint32_t Length = Header & 0xFFFFFF;
      uint8_t Type = (uint8_t)(Header >> 24);
      // A length below 4 could keep the walk from advancing, and one past the end would read
      // outside the buffer; either ends the walk with the prompts found so far.
      if (Length < 4 || At + Length > Lists.size()) break;
      if (Type == EFI_HII_PACKAGE_FORMS) {
        for (size_t Op = At + 4; Op + 2 <= At + Length;) {
          // The top bit of an opcode's second byte marks the opening of a scope and is masked off:
          // 0x8E means a length of 14.
          uint8_t Code = Lists[Op], OpLength = Lists[Op + 1] & 0x7F;
          if (OpLength < 2) break;
          // 0x06 is the checkbox opcode, and its prompt's string id comes directly after the
          // two-byte opcode header.
          if (Code == 0x06) {
            uint16_t Prompt;
            std::memcpy(&Prompt, &Lists[Op + 2], 2);
            Prompts.push_back(Text(Private->HiiHandle, Prompt));
          }
          Op += OpLength;
        }
      }
      At += Length;
    }
    return Prompts;
  }

  // Calls the driver as the browser would, but with a null value, so the answers must come from
  // the copy in FakeBrowser. Without a Request from the test, a local one takes whatever the
  // driver writes.
  EFI_STATUS Click(VlanConfigPrivate *Private, EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Question,
                   EFI_BROWSER_ACTION_REQUEST *Request = nullptr) {
    EFI_BROWSER_ACTION_REQUEST Ignored = EFI_BROWSER_ACTION_REQUEST_NONE;
    return Private->ConfigAccess.Callback(&Private->ConfigAccess, Action, Question, 0, nullptr,
                                          Request != nullptr ? Request : &Ignored);
  }

  static constexpr UINT8 MacBytes[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  // Stays ahead of Paths and Hii, whose initialisers use its boot services; members are built in
  // declaration order and destroyed in reverse.
  host::Platform P;
  host_devices::DevicePathServices Paths{P.BootServices()};
  host_devices::HiiServices Hii{P.BootServices()};
  FakeBrowser &Browser = *FakeBrowserCurrent();
  FakeVlans Vlans;
  EFI_SIMPLE_NETWORK_PROTOCOL Snp{};
  EFI_SIMPLE_NETWORK_MODE Mode{};
  ControllerPath Plain{}, Tagged{};
  EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
};

TEST_F(Merrow, StartPublishesTheFormAndStopTakesItBack) {
  EFI_HANDLE Controller = AddController();
  ASSERT_EQ(Binding->Supported(Binding, Controller, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Binding->Start(Binding, Controller, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Binding->Start(Binding, Controller, nullptr), EFI_ALREADY_STARTED);

  VlanConfigPrivate *Private = PrivateOf(Controller);
  ASSERT_NE(Private, nullptr);
  EXPECT_EQ(Text(Private->HiiHandle, STR_VLAN_FORM_SET_TITLE_HELP), u"VLAN Configuration (MAC:525400123456)");
  EXPECT_EQ(Text(Private->HiiHandle, STR_VLAN_MAC_INFORMATION), u"VLAN Configuration (MAC:525400123456)");
  // The form's path is the controller's plus the hardware vendor node of the form set.
  EFI_DEVICE_PATH_PROTOCOL *FormPath = GetHandleDevicePath(Private->DriverHandle);
  ASSERT_NE(FormPath, nullptr);
  // The 4 bytes taken off are the parent's end node. Here that leaves 59 - 4 = 55, and the form's
  // path must be 55 + 20 + 4 = 79 bytes.
  size_t ParentSize = DevicePathByteSize(Private->ParentDevicePath) - 4;
  ASSERT_EQ(DevicePathByteSize(FormPath), ParentSize + 20 + 4);
  const uint8_t *Node = reinterpret_cast<const uint8_t *>(FormPath) + ParentSize;
  // Type 1 with subtype 4 is a hardware vendor node; its length of 20, low byte first, is the
  // 4-byte header plus a 16-byte GUID.
  const uint8_t Expected[4] = {0x01, 0x04, 20, 0};
  EXPECT_EQ(std::memcmp(Node, Expected, 4), 0);
  const EFI_GUID FormSet = {0xD79DF6B0, 0xEF44, 0x43BD, {0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8}};
  EXPECT_EQ(std::memcmp(Node + 4, &FormSet, 16), 0);

  // Children other than the form's handle are refused.
  EFI_HANDLE Foreign = Controller;
  EXPECT_EQ(Binding->Stop(Binding, Controller, 1, &Foreign), EFI_DEVICE_ERROR);
  EFI_HANDLE FormHandle = Private->DriverHandle;
  // Stopping goes in two steps: a stop naming the child takes down the form but keeps the record,
  // which is why Private can still be read below; the stop with no children then removes the
  // marker.
  EXPECT_EQ(Binding->Stop(Binding, Controller, 1, &FormHandle), EFI_SUCCESS);
  EXPECT_EQ(Private->DriverHandle, nullptr);
  EXPECT_EQ(Binding->Stop(Binding, Controller, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(PrivateOf(Controller), nullptr);
  EXPECT_EQ(Binding->Start(Binding, Controller, nullptr), EFI_SUCCESS) << "managed again after the stop";
  EXPECT_EQ(Binding->Stop(Binding, Controller, 0, nullptr), EFI_SUCCESS) << "a stop with the form still up";
}

TEST_F(Merrow, VlanDeviceMacTextEndsWithItsId) {
  EFI_HANDLE Controller = AddController(0x5);
  ASSERT_EQ(Binding->Start(Binding, Controller, nullptr), EFI_SUCCESS);
  VlanConfigPrivate *Private = PrivateOf(Controller);
  ASSERT_NE(Private, nullptr);
  // The VLAN id follows the address after a backslash, as four digits; the C++ escape makes that
  // one character in the text.
  EXPECT_EQ(Text(Private->HiiHandle, STR_VLAN_FORM_SET_TITLE_HELP),
            u"VLAN Configuration (MAC:525400123456\\0005)");
}

TEST_F(Merrow, AddListsTheVlanAndClearsTheAnswers) {
  EFI_HANDLE Controller = AddController();
  ASSERT_EQ(Binding->Start(Binding, Controller, nullptr), EFI_SUCCESS);
  VlanConfigPrivate *Private = PrivateOf(Controller);
  VlanNvData Answers{};
  // Id 0 is a valid entry and must reach Set as it stands, not be taken for an unanswered
  // question.
  Answers.VlanId = 0;
  Answers.Priority = 7;
  Browser.Data = BodyOf(Answers);

  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  // A change of question 0x1000 is the add action: the driver reads id and priority from the
  // browser's copy, calls Set, relists the VLANs and writes cleared answers back.
  ASSERT_EQ(Click(Private, EFI_BROWSER_ACTION_CHANGED, 0x1000, &Request), EFI_SUCCESS);
  EXPECT_EQ(Vlans.Calls, std::vector<std::string>{"Set 0 7"});
  EXPECT_EQ(Request, (EFI_BROWSER_ACTION_REQUEST)EFI_BROWSER_ACTION_REQUEST_FORM_APPLY);
  EXPECT_EQ(ListedPrompts(Private), std::vector<std::u16string>{u"  VLAN ID:   0, Priority:7"});
  EXPECT_EQ(Browser.Data, BodyOf(VlanNvData{})) << "id and priority cleared for the next entry";

  Answers.VlanId = 4094;
  Answers.Priority = 3;
  // The previous click cleared the copy, so it has to be filled again before the second add.
  Browser.Data = BodyOf(Answers);
  ASSERT_EQ(Click(Private, EFI_BROWSER_ACTION_CHANGED, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(ListedPrompts(Private),
            (std::vector<std::u16string>{u"  VLAN ID:   0, Priority:7", u"  VLAN ID:4094, Priority:3"}));
  EXPECT_EQ(Private->NumberOfVlan, 2);
  EXPECT_EQ(Private->VlanId[1], 4094);
}

TEST_F(Merrow, RemoveTakesOnlyTheTickedVlans) {
  EFI_HANDLE Controller = AddController();
  ASSERT_EQ(Binding->Start(Binding, Controller, nullptr), EFI_SUCCESS);
  VlanConfigPrivate *Private = PrivateOf(Controller);
  Vlans.Vlans = {{5, 0}, {7, 1}, {9, 2}};
  // The VLANs were put straight into the fake, so the form does not know them yet. Question 0x3000
  // makes the driver list them anew, without a Set or Remove that would upset the exact comparison
  // of Calls below.
  ASSERT_EQ(Click(Private, EFI_BROWSER_ACTION_CHANGING, 0x3000), EFI_SUCCESS);
  EXPECT_EQ(ListedPrompts(Private).size(), 3u);

  VlanNvData Answers{};
  // Ticks go by position in the list, not by id: index 1 is the second listed VLAN, id 7.
  Answers.VlanList[1] = 1;
  Browser.Data = BodyOf(Answers);
  ASSERT_EQ(Click(Private, EFI_BROWSER_ACTION_CHANGED, 0x2000), EFI_SUCCESS);
  EXPECT_EQ(Vlans.Calls, std::vector<std::string>{"Remove 7"});
  EXPECT_EQ(ListedPrompts(Private),
            (std::vector<std::u16string>{u"  VLAN ID:   5, Priority:0", u"  VLAN ID:   9, Priority:2"}));
  EXPECT_EQ(Browser.Data, BodyOf(VlanNvData{}));

  // Nothing ticked: nothing removed, the list still rebuilt.
  Vlans.Calls.clear();
  ASSERT_EQ(Click(Private, EFI_BROWSER_ACTION_CHANGED, 0x2000), EFI_SUCCESS);
  EXPECT_TRUE(Vlans.Calls.empty());
  Answers = {};
  // The list now holds 5 and 9 at positions 0 and 1. Both must go in one click, so each tick has
  // to be matched against the list as shown; matched against a list already shortened by the first
  // removal, index 1 would find nothing.
  Answers.VlanList[0] = Answers.VlanList[1] = 1;
  Browser.Data = BodyOf(Answers);
  ASSERT_EQ(Click(Private, EFI_BROWSER_ACTION_CHANGED, 0x2000), EFI_SUCCESS);
  EXPECT_TRUE(ListedPrompts(Private).empty());
  EXPECT_EQ(Private->NumberOfVlan, 0);
}

TEST_F(Merrow, AHundredVlansAreListedOfMore) {
  EFI_HANDLE Controller = AddController();
  ASSERT_EQ(Binding->Start(Binding, Controller, nullptr), EFI_SUCCESS);
  VlanConfigPrivate *Private = PrivateOf(Controller);
  // One more than kMaxListedVlans, so the last VLAN, 101, must be left off the form while the
  // click still succeeds.
  for (UINT16 Id = 1; Id <= 101; Id++) Vlans.Vlans.push_back({Id, 0});
  ASSERT_EQ(Click(Private, EFI_BROWSER_ACTION_CHANGING, 0x3000), EFI_SUCCESS);
  std::vector<std::u16string> Prompts = ListedPrompts(Private);
  ASSERT_EQ(Prompts.size(), 100u);
  EXPECT_EQ(Prompts.back(), u"  VLAN ID: 100, Priority:0");
  EXPECT_EQ(Private->NumberOfVlan, 100);
}

TEST_F(Merrow, ShortageOrNoBrowserCopyChangesNothing) {
  EFI_HANDLE Controller = AddController();
  ASSERT_EQ(Binding->Start(Binding, Controller, nullptr), EFI_SUCCESS);
  VlanConfigPrivate *Private = PrivateOf(Controller);
  Vlans.Vlans = {{5, 0}};
  ASSERT_EQ(Click(Private, EFI_BROWSER_ACTION_CHANGING, 0x3000), EFI_SUCCESS);

  // The browser's copy cannot be read: no VLAN is added on zeros nobody entered.
  Browser.Refuse = true;
  EXPECT_EQ(Click(Private, EFI_BROWSER_ACTION_CHANGED, 0x1000), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Vlans.Calls.empty());
  Browser.Refuse = false;

  // Memory runs out while the list is rebuilt: the click says so and the list stays.
  Vlans.Vlans.push_back({6, 1});
  int Refused = 0;
  // Each round lets one more allocation through before failing, which moves the failure step by
  // step through the rebuild until a click succeeds; the bound of 40 only keeps the loop finite.
  for (long Allowed = 0; Allowed < 40; Allowed++) {
    P.FailAllocationsAfter(Allowed);
    EFI_STATUS Status = Click(Private, EFI_BROWSER_ACTION_CHANGING, 0x3000);
    // The limit is lifted before the checks, because ListedPrompts needs allocations of its own to
    // read the form back.
    P.FailAllocationsAfter(-1);
    if (Status == EFI_SUCCESS) break;
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << Allowed;
    Refused++;
    EXPECT_EQ(Private->NumberOfVlan, 1) << Allowed;
    EXPECT_EQ(ListedPrompts(Private), std::vector<std::u16string>{u"  VLAN ID:   5, Priority:0"}) << Allowed;
  }
  // More than one refused round shows that failures were met beyond the very first allocation.
  EXPECT_GT(Refused, 1) << "the shortage reached the rebuild";
  EXPECT_EQ(ListedPrompts(Private).size(), 2u);
}

TEST_F(Merrow, ExtractGivesZerosAndRouteStoresNothing) {
  EFI_HANDLE Controller = AddController();
  ASSERT_EQ(Binding->Start(Binding, Controller, nullptr), EFI_SUCCESS);
  VlanConfigPrivate *Private = PrivateOf(Controller);
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = &Private->ConfigAccess;

  EFI_STRING Progress = nullptr, Results = nullptr;
  // A null request asks for the whole store, so the answer has to carry its own header as well as
  // the data block.
  ASSERT_EQ(Access->ExtractConfig(Access, nullptr, &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(Progress, nullptr);
  std::u16string Whole(Results);
  PoolFree(Results);
  // The name is written as four hex digits for each UTF-16 character: 0056 is V, 006c is l.
  EXPECT_NE(Whole.find(u"&NAME=0056006c0061006e004e00760044006100740061&"), std::u16string::npos)
      << "VlanNvData";
  // 104 bytes at two digits each make the 208 zeros.
  EXPECT_NE(Whole.find(u"&OFFSET=0&WIDTH=0000000000000068&VALUE=" + std::u16string(208, u'0')),
            std::u16string::npos);

  CHAR16 Other[] = u"GUID=00000000000000000000000000000000&NAME=0041&PATH=00";
  EXPECT_EQ(Access->ExtractConfig(Access, Other, &Progress, &Results), EFI_NOT_FOUND);
  // Progress left at the start of the string tells the caller that none of the request was taken.
  EXPECT_EQ(Progress, Other);
  EXPECT_EQ(Access->RouteConfig(Access, Other, &Progress), EFI_NOT_FOUND);
  EXPECT_EQ(Access->ExtractConfig(Access, nullptr, nullptr, &Results), EFI_INVALID_PARAMETER);

  // A configuration of our store is taken whole and kept nowhere.
  std::u16string Ours = Whole;
  EXPECT_EQ(Access->RouteConfig(Access, Ours.data(), &Progress), EFI_SUCCESS);
  // On success Progress stands on the terminator, meaning that the whole string was consumed.
  EXPECT_EQ(Progress, Ours.data() + Ours.size());
  // The action decides before the question does: 0x1000 adds a VLAN when changed, but retrieving
  // it is unsupported and opening the form succeeds. Both calls pass no action request, so the
  // driver must not write through it here.
  EXPECT_EQ(Access->Callback(Access, EFI_BROWSER_ACTION_RETRIEVE, 0x1000, 0, nullptr, nullptr),
            EFI_UNSUPPORTED);
  EXPECT_EQ(Access->Callback(Access, EFI_BROWSER_ACTION_FORM_OPEN, 0x1000, 0, nullptr, nullptr), EFI_SUCCESS);
}

}  // namespace
