// The configuration form with the stand-in browser: adding, editing and saving attempts,
// the checks of Save Changes and their pop-ups, delete and order pages.
#include <Library/UefiRuntimeServicesTableLib.h>

#include "IScsiFormSession.h"

namespace tarnwick_form_test {
namespace {

using S = FormSession;

bool Has(const std::vector<std::string> &List, const std::string &Item) {
  return std::find(List.begin(), List.end(), Item) != List.end();
}

TEST(IScsiForm, AddAnAttemptNeedsTheInitiatorName) {
  FormSession F({{0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}}, /*WithName=*/false);
  F.Run({S::Pick("Add an Attempt")});
  ASSERT_EQ(F.Popups, std::vector<std::u16string>{u"Error: please configure iSCSI initiator name first!"});
  for (const Shown &View : F.Displays) EXPECT_NE(View.FormId, kFormMac);
}

// A controller chosen, the attempt filled in and saved: the record, the order, the entry
// on form 1 and its description line.
TEST(IScsiForm, AttemptAddedThroughThePagesIsStored) {
  FormSession F;
  F.Run({S::Pick("Add an Attempt"),
         S::Expect(
             [](const Shown &View) {
               EXPECT_EQ(View.FormId, kFormMac);
               EXPECT_TRUE(Has(View.Prompts, "MAC 0A:BB:CC:DD:EE:FF"));
             },
             S::Pick("MAC 0A:BB:CC:DD:EE:FF")),
         S::Expect(
             [](const Shown &View) {
               EXPECT_EQ(View.FormId, kFormAttempt);
               EXPECT_TRUE(Has(View.Prompts, "iSCSI Attempt Name"));
             },
             S::SetNumber(kQidMode, 1, EFI_IFR_TYPE_NUM_SIZE_8)),
         S::TypeText(kQidLocalIp, u"192.0.2.2"), S::TypeText(kQidSubnetMask, u"255.255.255.0"),
         S::TypeText(kQidTargetName, u"IQN.2026-12.test:Disk"), S::TypeText(kQidTargetIp, u"192.0.2.1"),
         S::TypeText(kQidBootLun, u"1"), S::SetNumber(kQidAuthType, 0, EFI_IFR_TYPE_NUM_SIZE_8),
         S::PickId(kQidSaveChanges),
         S::Expect([](const Shown &View) { EXPECT_EQ(View.FormId, kFormMac); }, S::Leave()),
         S::Expect([](const Shown &View) { EXPECT_TRUE(Has(View.Prompts, "Attempt 1")); }, S::Leave())});
  EXPECT_TRUE(F.Popups.empty()) << U8(F.Popups.empty() ? u"" : F.Popups[0]);
  IScsiAttemptRecord R = F.Attempt(1);
  EXPECT_TRUE(R.InUse);
  EXPECT_EQ(R.SessionConfigData.Enabled, IScsiModeEnabled);
  EXPECT_STREQ(R.SessionConfigData.TargetName, "iqn.2026-12.test:disk");
  EXPECT_EQ(R.SessionConfigData.TargetIpAddress.v4.Addr[3], 1);
  EXPECT_EQ(R.SessionConfigData.InitiatorIpAddress.v4.Addr[3], 2);
  EXPECT_EQ(R.SessionConfigData.BootLun[1], 1);
  EXPECT_EQ(R.AuthenticationType, IScsiAuthNone);
  EXPECT_STREQ(R.MacText, "0A:BB:CC:DD:EE:FF");
  // ISID from the MAC address, the two top bits of its first byte cleared.
  EXPECT_EQ(R.SessionConfigData.Isid[0], 0x0A);
  EXPECT_EQ(R.SessionConfigData.Isid[5], 0xFF);
  EXPECT_EQ(F.Order(), std::vector<uint8_t>{1});
  EXPECT_EQ(mPrivate->AttemptCount, 1);
  EXPECT_EQ(mPrivate->SinglePathAttemptCount, 1);
  IScsiAttemptRecord *Loaded = IScsiFindAttemptByIndex(1);
  ASSERT_NE(Loaded, nullptr);
  CHAR16 *Help = HiiStringFetch(mCallbackInfo->RegisteredHandle, Loaded->HelpToken, "en-US");
  ASSERT_NE(Help, nullptr);
  EXPECT_EQ(U8(reinterpret_cast<char16_t *>(Help)),
            "MAC: 0A:BB:CC:DD:EE:FF, PFA: Bus 0 | Dev 0 | Func 0, iSCSI mode: Enabled, IP version: IP4");
  gBS->FreePool(Help);
}

}  // namespace
}  // namespace tarnwick_form_test
