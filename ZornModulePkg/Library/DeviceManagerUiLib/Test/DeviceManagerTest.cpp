// The device manager page on the host platform with form sets of the platform-setup
// class on a network device (two under one MAC), its VLAN child, a PCI device with a
// network child controller and a device without a MAC.
#include <FixturePackages.h>
#include <HostDevices/HiiServices.h>
#include <Library/DeviceManagerUiLib.h>
#include <Library/HiiLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <NetworkSetupFixture.h>

#include <cstring>
#include <memory>

#include "BootManagerPlatform.h"
#include "DeviceManagerForms.h"

namespace {

using bm_test::BootManagerPlatform;

// Builds device manager forms over simulated HII and network devices and checks them by decoding
// the forms back out of the HII database. A Page sets up the services, the devices and the
// library; tests then press questions through Choose and read the generated gotos with Gotos,
// Prompts and Text. The main form can be read right after construction, while the network forms
// are read after the choice that builds them. The last test needs no page: it feeds device paths
// assembled byte by byte to DeviceMacText.
struct Goto {
  std::u16string Prompt, Help;
  EFI_QUESTION_ID Question = 0;
  EFI_FORM_ID Form = 0;
  UINTN Length = 0;
  bool operator==(const Goto &) const = default;
};

struct Page {
  // The order counts: the HII protocols must be installed before the library constructor looks
  // them up, and the devices must exist before DeviceManagerUiStart so that the first main form
  // can list them.
  explicit Page(bool Network = true) {
    EXPECT_EQ(Hii.Install(&HiiHandle), EFI_SUCCESS);
    UefiHiiServicesLibConstructor(M.P.FirmwareHandle(), M.P.SystemTable());
    if (Network) {
      Nic = std::make_unique<host_fixtures::NetworkFixture>(M.P.SystemTable(), host_fixtures::NetworkSpec{});
      Setup = std::make_unique<host_fixtures::NetworkSetupFixture>(M.P.SystemTable(), *Nic);
    } else {
      // Only a device without a MAC.
      EFI_GUID List = {1, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}}, FormSet = {2, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};
      EFI_GUID Class = {0x93039971, 0x8545, 0x4B04, {0xB4, 0x5E, 0x32, 0xEB, 0x83, 0x26, 0x04, 0x0E}};
      PlainList = host_fixtures::SimpleFormSetList(List, FormSet, Class, u"Lone Setup");
      // Only an ACPI and a PCI node, so no MAC can be found. Installing the protocol stores a
      // pointer to these bytes, which is why the buffer is a member and not a local.
      PlainPath = host_fixtures::DevicePathBuilder().Acpi(0x0A0341D0, 0).Pci(0x0D, 0).Build();
      EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&PlainHandle, &gEfiDevicePathProtocolGuid,
                                                       PlainPath.data(), nullptr),
                EFI_SUCCESS);
      EXPECT_EQ(gHiiDatabase->NewPackageList(
                    gHiiDatabase, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(PlainList.data()),
                    PlainHandle, &PlainHii),
                EFI_SUCCESS);
    }
    EXPECT_EQ(DeviceManagerUiStart(M.P.FirmwareHandle()), EFI_SUCCESS);
  }
  // The page stops while its devices are still there. Setup was built on *Nic and so goes before
  // it; PlainHii is null when the network fixtures were used.
  ~Page() {
    DeviceManagerUiStop();
    if (PlainHii != nullptr) gHiiDatabase->RemovePackageList(gHiiDatabase, PlainHii);
    Setup.reset();
    Nic.reset();
  }

  // A missing string becomes "(none)", so a comparison fails with readable text instead of using a
  // null pointer. The fetched string is pool memory and is freed here after copying.
  std::u16string Text(EFI_STRING_ID Id) const {
    CHAR16 *S = HiiStringFetch(DeviceManagerHiiHandle(), Id, "en-US");
    if (S == nullptr) return u"(none)";
    std::u16string T(reinterpret_cast<char16_t *>(S));
    gBS->FreePool(S);
    return T;
  }
  // The gotos between the form's start label (its id + 0x100) and 0xFFFF.
  std::vector<Goto> Gotos(EFI_FORM_ID FormId) const {
    UINTN Size = 0;
    EFI_HII_HANDLE Handle = DeviceManagerHiiHandle();
    // Called without a buffer, the export only reports the size it needs; the second call fills
    // the buffer.
    gHiiDatabase->ExportPackageLists(gHiiDatabase, Handle, &Size, nullptr);
    std::vector<uint8_t> L(Size);
    gHiiDatabase->ExportPackageLists(gHiiDatabase, Handle, &Size,
                                     reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(L.data()));
    std::vector<Goto> Out;
    // Packages start after the 20-byte list header (a GUID and a length). Each has a 4-byte header
    // with the length in the low 24 bits and the type in the high 8: 0x02000040 is a forms package
    // of 64 bytes.
    for (size_t Off = 20; Off + 4 <= L.size();) {
      uint32_t H;
      std::memcpy(&H, &L[Off], 4);
      uint32_t PackageLength = H & 0xFFFFFF;
      // 0xDF is the end package. A length below 4 cannot even cover the header, and a length of 0
      // would keep the walk in place forever.
      if ((H >> 24) == 0xDF || PackageLength < 4) break;
      if ((H >> 24) == EFI_HII_PACKAGE_FORMS) {
        EFI_FORM_ID Current = 0;
        bool Inside = false;
        // The second byte of an op code holds its length in the low 7 bits and the scope flag in
        // bit 7, so 0x86 advances by 6 bytes.
        for (size_t Op = Off + 4; Op + 2 <= Off + PackageLength; Op += L[Op + 1] & 0x7F) {
          const uint8_t *C = &L[Op];
          UINTN Len = C[1] & 0x7F;
          if (Len < 2) break;
          if (C[0] == EFI_IFR_FORM_OP) Current = static_cast<EFI_FORM_ID>(C[2] | (C[3] << 8));
          // A label is a GUID op code of 21 bytes: 2 of header, 16 of GUID, 1 for the kind and 2
          // for the number. Each label sets Inside anew, so for form 1 label 0x101 starts the
          // collecting and the next label, such as 0xFFFF, ends it.
          if (C[0] == 0x5F && Len == 21 && C[18] == 0) {
            Inside = Current == FormId && (C[19] | (C[20] << 8)) == FormId + 0x100;
            continue;
          }
          // 0x0F is the goto op code. Its fields are little-endian at fixed offsets: prompt 2,
          // help 4, question 6 and target form 13; longer variants add their fields behind these.
          if (!Inside || C[0] != 0x0F) continue;
          Goto G;
          G.Prompt = Text(static_cast<EFI_STRING_ID>(C[2] | (C[3] << 8)));
          G.Help = Text(static_cast<EFI_STRING_ID>(C[4] | (C[5] << 8)));
          G.Question = static_cast<EFI_QUESTION_ID>(C[6] | (C[7] << 8));
          G.Form = static_cast<EFI_FORM_ID>(C[13] | (C[14] << 8));
          G.Length = Len;
          Out.push_back(G);
        }
      }
      Off += PackageLength;
    }
    return Out;
  }
  std::vector<std::u16string> Prompts(EFI_FORM_ID FormId) const {
    std::vector<std::u16string> Out;
    for (const Goto &G : Gotos(FormId)) Out.push_back(G.Prompt);
    return Out;
  }
  // Sends the CHANGING action a browser sends when an entry is selected. The form built in
  // response is then read with Gotos.
  EFI_STATUS Choose(EFI_QUESTION_ID Question) {
    EFI_IFR_TYPE_VALUE Value{};
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    return DeviceManagerPageFormAction(nullptr, EFI_BROWSER_ACTION_CHANGING, Question, 0, &Value, &Request);
  }

  // M must stay ahead of Hii, which is constructed from its boot services; members are destroyed
  // in reverse, so the platform goes last.
  BootManagerPlatform M;
  host_devices::HiiServices Hii{M.P.BootServices()};
  EFI_HANDLE HiiHandle = nullptr;
  std::unique_ptr<host_fixtures::NetworkFixture> Nic;
  std::unique_ptr<host_fixtures::NetworkSetupFixture> Setup;
  std::vector<UINT8> PlainList, PlainPath;
  EFI_HANDLE PlainHandle = nullptr;
  EFI_HII_HANDLE PlainHii = nullptr;
};

TEST(DeviceManagerPage, NetworkFormSetsHideBehindOneNetworkDeviceList) {
  Page P;
  auto Main = P.Gotos(DEVICE_MANAGER_FORM);
  ASSERT_EQ(Main.size(), 2u);
  EXPECT_EQ(Main[0].Prompt, u"Network Device List");
  EXPECT_EQ(Main[0].Help, u"Select the network device according the MAC address");
  EXPECT_EQ(Main[0].Question, NETWORK_DEVICE_LIST_QUESTION);
  EXPECT_EQ(Main[0].Form, NETWORK_DEVICE_LIST_FORM);
  // The device without a MAC is listed as a goto into its own form set, with its path.
  EXPECT_EQ(Main[1].Prompt, u"Plain Setup");
  EXPECT_EQ(Main[1].Help, u"Plain Setup help");
  // 35 bytes is the goto that can leave the form set: the basic 15, a question id (2), a form set
  // GUID (16) and the string id of a device path (2).
  EXPECT_EQ(Main[1].Length, 35u);
  EXPECT_GE(Main[1].Question, DEVICE_FORMSET_QUESTION_FIRST);
}

TEST(DeviceManagerPage, WithoutANetworkDeviceThereIsNoNetworkDeviceList) {
  Page P(false);
  EXPECT_EQ(P.Prompts(DEVICE_MANAGER_FORM), std::vector<std::u16string>{u"Lone Setup"});
  // The hidden forms stay empty when built.
  EXPECT_EQ(P.Choose(NETWORK_DEVICE_LIST_QUESTION), EFI_SUCCESS);
  EXPECT_TRUE(P.Gotos(NETWORK_DEVICE_LIST_FORM).empty());
}

TEST(DeviceManagerPage, DevicesByMacAndTheFormSetsOfEach) {
  Page P;
  ASSERT_EQ(P.Choose(NETWORK_DEVICE_LIST_QUESTION), EFI_SUCCESS);
  auto List = P.Gotos(NETWORK_DEVICE_LIST_FORM);
  ASSERT_EQ(List.size(), 3u);
  // Two form sets under one MAC give one entry; the VLAN child and the PCI device's
  // network child give their own.
  EXPECT_EQ(List[0], (Goto{u"MAC:52:54:00:12:34:56", u"Network Device", 0x2000, NETWORK_DEVICE_FORM, 15}));
  EXPECT_EQ(List[1],
            (Goto{u"MAC:52:54:00:12:34:56\\0005", u"Network Device", 0x2001, NETWORK_DEVICE_FORM, 15}));
  EXPECT_EQ(List[2], (Goto{u"MAC:02:00:00:00:0B:01", u"Network Device", 0x2002, NETWORK_DEVICE_FORM, 15}));

  struct {
    EFI_QUESTION_ID Question;
    std::vector<std::u16string> FormSets;
    std::u16string Title;
  } Cases[] = {{0x2000, {u"Network Setup A", u"Network Setup B"}, u"Network Device MAC:52:54:00:12:34:56"},
               {0x2001, {u"VLAN Setup"}, u"Network Device MAC:52:54:00:12:34:56\\0005"},
               {0x2002, {u"PCI NIC Setup"}, u"Network Device MAC:02:00:00:00:0B:01"}};
  // All devices share one form, so an exact match in each round also shows that the previous
  // device's form sets are gone. String 9 is the form's title and changes with the choice.
  for (const auto &C : Cases) {
    ASSERT_EQ(P.Choose(C.Question), EFI_SUCCESS);
    EXPECT_EQ(P.Prompts(NETWORK_DEVICE_FORM), C.FormSets) << C.Question;
    EXPECT_EQ(P.Text(9), C.Title);
  }

  // Built again, the list starts afresh: the same entries from 0x2000.
  ASSERT_EQ(P.Choose(NETWORK_DEVICE_LIST_QUESTION), EFI_SUCCESS);
  auto Again = P.Gotos(NETWORK_DEVICE_LIST_FORM);
  ASSERT_EQ(Again.size(), 3u);
  EXPECT_EQ(Again[0].Question, 0x2000);
  EXPECT_EQ(Again[2].Question, 0x2002);
  // A question of no entry builds the device form for the last choice.
  ASSERT_EQ(P.Choose(0x2FFF), EFI_SUCCESS);
  // The loop chose 0x2002 last, and building the list again has not reset that choice.
  EXPECT_EQ(P.Prompts(NETWORK_DEVICE_FORM), std::vector<std::u16string>{u"PCI NIC Setup"});
}

TEST(DeviceManagerPage, CallbackArguments) {
  Page P(false);
  EFI_IFR_TYPE_VALUE Value{};
  EFI_BROWSER_ACTION_REQUEST Request;
  EXPECT_EQ(DeviceManagerPageFormAction(nullptr, EFI_BROWSER_ACTION_CHANGED, 0x3FFF, 0, &Value, &Request),
            EFI_UNSUPPORTED);
  // This call and the next differ from a valid one by a single null pointer, so that pointer alone
  // accounts for the status.
  EXPECT_EQ(DeviceManagerPageFormAction(nullptr, EFI_BROWSER_ACTION_CHANGING, 0x3FFF, 0, nullptr, &Request),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(DeviceManagerPageFormAction(nullptr, EFI_BROWSER_ACTION_CHANGING, 0x3FFF, 0, &Value, nullptr),
            EFI_INVALID_PARAMETER);
  CHAR16 Request16[] = u"GUID=00";
  EFI_STRING Progress = nullptr, Results = nullptr;
  EXPECT_EQ(DeviceManagerPageFormExtract(nullptr, Request16, &Progress, &Results), EFI_NOT_FOUND);
  // Progress at the start of the request means that none of it was processed.
  EXPECT_EQ(Progress, Request16);
  EXPECT_EQ(DeviceManagerPageFormExtract(nullptr, Request16, nullptr, &Results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DeviceManagerPageFormRoute(nullptr, nullptr, &Progress), EFI_INVALID_PARAMETER);
}

// Device paths: nodes given as bytes, the end node added.
bm_test::Bytes Path(std::initializer_list<bm_test::Bytes> Nodes) {
  bm_test::Bytes Out;
  for (const auto &N : Nodes) Out.insert(Out.end(), N.begin(), N.end());
  // The end node stops a walk along the path: type 0x7F, subtype 0xFF, length 4.
  Out.insert(Out.end(), {0x7F, 0xFF, 4, 0});
  return Out;
}
// A full node has 37 bytes: 4 of header, 32 of address and the interface type. The address bytes
// count up from 0, hence the expected 00:01:02. A smaller Length gives a shortened node whose
// length field matches its real size.
bm_test::Bytes MacNode(UINT8 IfType, UINTN Length = 37) {
  bm_test::Bytes N(Length, 0);
  N[0] = 3;
  N[1] = 11;
  N[2] = static_cast<UINT8>(Length);
  for (UINTN I = 4; I < Length && I < 36; I++) N[I] = static_cast<UINT8>(I - 4);
  if (Length > 36) N[36] = IfType;
  return N;
}
bm_test::Bytes VlanNode(UINT16 Id) {
  // The id is stored low byte first: 0x1AB becomes AB 01.
  return {3, 20, 6, 0, static_cast<UINT8>(Id), static_cast<UINT8>(Id >> 8)};
}
const bm_test::Bytes kPciNode = {1, 1, 6, 0, 0, 5};

TEST(DeviceMacText, AddressesVlansAndMalformedNodes) {
  BootManagerPlatform M;
  std::u16string Long = u"MAC:00";
  for (int I = 1; I < 32; I++) {
    char Byte[4];
    // Expects all 32 bytes, up to ":1F". Each piece is three characters and a terminator, which
    // fills Byte exactly.
    std::snprintf(Byte, sizeof(Byte), ":%02X", I);
    for (const char *C = Byte; *C; C++) Long += static_cast<char16_t>(*C);
  }
  struct {
    const char *Name;
    bm_test::Bytes Path;
    const char16_t *Text;  // null: no text
  } Cases[] = {
      {"Ethernet", Path({kPciNode, MacNode(1)}), u"MAC:00:01:02:03:04:05"},
      {"interface type 0", Path({MacNode(0)}), u"MAC:00:01:02:03:04:05"},
      {"other interface: all 32 bytes", Path({MacNode(6)}), Long.c_str()},
      {"VLAN", Path({MacNode(1), VlanNode(0x1AB)}), u"MAC:00:01:02:03:04:05\\01AB"},
      {"the last VLAN counts", Path({MacNode(1), VlanNode(7), VlanNode(0x20)}),
       u"MAC:00:01:02:03:04:05\\0020"},
      {"VLAN 0 adds nothing", Path({MacNode(1), VlanNode(0)}), u"MAC:00:01:02:03:04:05"},
      {"VLAN before the MAC does not count", Path({VlanNode(9), MacNode(1)}), u"MAC:00:01:02:03:04:05"},
      {"no MAC", Path({kPciNode}), nullptr},
      {"MAC node too short", Path({MacNode(1, 20)}), nullptr},
  };
  for (const auto &C : Cases) {
    CHAR16 *Text = DeviceMacText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(C.Path.data()));
    if (C.Text == nullptr) {
      EXPECT_EQ(Text, nullptr) << C.Name;
      continue;
    }
    ASSERT_NE(Text, nullptr) << C.Name;
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(Text)), C.Text) << C.Name;
    gBS->FreePool(Text);
  }
}

}  // namespace
