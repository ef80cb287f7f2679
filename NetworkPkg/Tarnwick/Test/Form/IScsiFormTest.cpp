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

// The constructor sets no initiator name here. The pop-up alone would not prove that the
// controller list stayed closed, so the recorded displays are searched for it as well.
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
  // Each step answers one display, so an Expect looks at the page that the step before it led to.
  // Save Changes returns to the controller list; the first Leave goes from there to form 1, and
  // the second leaves form 1.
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
  // Typed as "IQN.2026-12.test:Disk": the name is stored in lower case.
  EXPECT_STREQ(R.SessionConfigData.TargetName, "iqn.2026-12.test:disk");
  // The last address byte tells the two apart, 1 for the target and 2 for the initiator, so
  // swapped fields would be noticed.
  EXPECT_EQ(R.SessionConfigData.TargetIpAddress.v4.Addr[3], 1);
  EXPECT_EQ(R.SessionConfigData.InitiatorIpAddress.v4.Addr[3], 2);
  // The LUN text "1" is one group of two bytes stored high byte first, 00 01, so the digit lands
  // in the second byte.
  EXPECT_EQ(R.SessionConfigData.BootLun[1], 1);
  EXPECT_EQ(R.AuthenticationType, IScsiAuthNone);
  EXPECT_STREQ(R.MacText, "0A:BB:CC:DD:EE:FF");
  // ISID from the MAC address, the two top bits of its first byte cleared.
  EXPECT_EQ(R.SessionConfigData.Isid[0], 0x0A);
  EXPECT_EQ(R.SessionConfigData.Isid[5], 0xFF);
  EXPECT_EQ(F.Order(), std::vector<uint8_t>{1});
  EXPECT_EQ(mPrivate->AttemptCount, 1);
  EXPECT_EQ(mPrivate->SinglePathAttemptCount, 1);
  // The description line is reached through a string token, and the token to use is the one in the
  // loaded record, not in the stored copy that Attempt returns.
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

namespace tarnwick_form_test {
namespace {

using S = FormSession;

// The controller is named first, since the attempts are then added for that MAC address. Clearing
// Popups leaves a test with the texts of its own steps. A failed ASSERT returns from this helper
// only, and the calling test goes on.
void AddAttempts(FormSession &F, const std::u16string &List) {
  ASSERT_EQ(F.SetKeyword("iSCSIMacAddr", u"0A:BB:CC:DD:EE:FF"), EFI_SUCCESS);
  ASSERT_EQ(F.SetKeyword("iSCSIAddAttempts", List), EFI_SUCCESS);
  F.Popups.clear();
}

// Opens attempt 1 from form 1, runs Edits, presses Save Changes and leaves.
std::vector<Step> EditAndSave(std::vector<Step> Edits, const std::string &Entry = "Attempt 1") {
  std::vector<Step> Steps = {S::Pick(Entry)};
  Steps.insert(Steps.end(), Edits.begin(), Edits.end());
  // No Leave step follows. When the script has run out, ShowForm itself asks the browser to exit,
  // whether the save was accepted or refused.
  Steps.push_back(S::PickId(kQidSaveChanges));
  return Steps;
}

// Enough for Save Changes to accept an attempt without a pop-up: enabled, no authentication, a
// target address and a target name. Steps added behind these can overwrite a value, because the
// last one typed counts.
std::vector<Step> ValidTarget() {
  return {S::SetNumber(kQidMode, 1, EFI_IFR_TYPE_NUM_SIZE_8),
          S::SetNumber(kQidAuthType, 0, EFI_IFR_TYPE_NUM_SIZE_8), S::TypeText(kQidTargetIp, u"192.0.2.1"),
          S::TypeText(kQidTargetName, u"iqn.2026-12.test:disk")};
}

// A is taken by value, so lists used for several cases, such as Target and Chap, stay unchanged.
std::vector<Step> Join(std::vector<Step> A, const std::vector<Step> &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// Each case must give exactly one pop-up and leave the attempt as it was stored.
TEST(IScsiForm, SaveChangesChecksAndTheirPopups) {
  struct Case {
    const char *Name;
    std::vector<Step> Edits;
    std::u16string Popup;
  };
  const std::vector<Step> Target = ValidTarget();
  // As ValidTarget, but with authentication type 1 and no CHAP name or secret yet. The cases built
  // on it supply some of these and leave out the one to be reported.
  const std::vector<Step> Chap = {S::SetNumber(kQidMode, 1, EFI_IFR_TYPE_NUM_SIZE_8),
                                  S::TypeText(kQidTargetIp, u"192.0.2.1"),
                                  S::TypeText(kQidTargetName, u"iqn.2026-12.test:disk"),
                                  S::SetNumber(kQidAuthType, 1, EFI_IFR_TYPE_NUM_SIZE_8)};
  Case Cases[] = {
      {"timeout", Join(Target, {S::SetNumber(kQidTimeout, 99, EFI_IFR_TYPE_NUM_SIZE_16)}),
       u"Connection Establishing Timeout is less than minimum value 100ms."},
      {"gateway without mask", Join(Target, {S::TypeText(kQidGateway, u"192.0.2.254")}),
       u"Gateway address is set but subnet mask is zero."},
      {"gateway elsewhere",
       Join(Target, {S::TypeText(kQidSubnetMask, u"255.255.255.0"), S::TypeText(kQidLocalIp, u"192.0.2.2"),
                     S::TypeText(kQidGateway, u"198.51.100.1")}),
       u"Local IP and Gateway are not in the same subnet."},
      {"no target address",
       {S::SetNumber(kQidMode, 1, EFI_IFR_TYPE_NUM_SIZE_8),
        S::TypeText(kQidTargetName, u"iqn.2026-12.test:disk")},
       u"Target IP is invalid!"},
      {"empty host name", Join(Target, {S::TypeText(kQidTargetIp, u"")}),
       u"iSCSI target Url should not be NULL!"},
      {"no target name",
       {S::SetNumber(kQidMode, 1, EFI_IFR_TYPE_NUM_SIZE_8), S::TypeText(kQidTargetIp, u"192.0.2.1")},
       u"iSCSI target name is NULL!"},
      {"no CHAP secret", Join(Chap, {S::TypeText(kQidChapName, u"user")}),
       u"CHAP Name or CHAP Secret is invalid!"},
      {"no reverse secret",
       Join(Chap, {S::TypeText(kQidChapName, u"user"), S::TypeText(kQidChapSecret, u"secret-secret"),
                   S::SetNumber(kQidChapType, 1, EFI_IFR_TYPE_NUM_SIZE_8),
                   S::TypeText(kQidReverseChapName, u"target")}),
       u"Reverse CHAP Name or Reverse CHAP Secret is invalid!"},
  };
  for (Case &C : Cases) {
    // A session for each case, so that no pop-up, slot or stored variable carries over from the
    // case before.
    FormSession F;
    AddAttempts(F, u"attempt:1");
    // The raw bytes are kept, so the comparison after the run notices a change in any field of the
    // stored record.
    std::vector<uint8_t> Before = F.Variable(u"Attempt 1", gEfiIScsiInitiatorNameProtocolGuid);
    F.Run(EditAndSave(C.Edits));
    EXPECT_EQ(F.Popups, std::vector<std::u16string>{C.Popup}) << C.Name;
    EXPECT_EQ(F.Variable(u"Attempt 1", gEfiIScsiInitiatorNameProtocolGuid), Before) << C.Name;
    // The edits switched the mode to enabled on the page, but an attempt is counted only once its
    // save goes through.
    EXPECT_EQ(mPrivate->SinglePathAttemptCount, 0) << C.Name;
  }
}

// Unlike the refusals above, this pop-up does not stop the save: the second attempt is stored as
// enabled and both are counted.
TEST(IScsiForm, SecondAttemptOnTheSameControllerIsSavedWithAWarning) {
  FormSession F;
  AddAttempts(F, u"attempt:1 attempt:2");
  F.Run(EditAndSave(ValidTarget()));
  EXPECT_TRUE(F.Popups.empty());
  // Popups still holds whatever the first run left, and that was just checked to be empty, so the
  // warning belongs to this save.
  F.Run(EditAndSave(ValidTarget(), "Attempt 2"));
  EXPECT_EQ(F.Popups, std::vector<std::u16string>{
                          u"Warning! Attempt \"Attempt 2\" uses same NIC as Attempt \"Attempt 1\"."});
  EXPECT_EQ(F.Attempt(2).SessionConfigData.Enabled, IScsiModeEnabled);
  EXPECT_EQ(mPrivate->SinglePathAttemptCount, 2);
}

TEST(IScsiForm, NoMoreThanEightAttempts) {
  FormSession F;
  // Uses up the attempt numbers 1 to 8, so that choosing a controller on the page below asks for a
  // ninth.
  AddAttempts(F, u"attempt:1 attempt:2 attempt:3 attempt:4 attempt:5 attempt:6 attempt:7 attempt:8");
  F.Run({S::Pick("Add an Attempt"), S::Pick("MAC 0A:BB:CC:DD:EE:FF"),
         S::Expect([](const Shown &View) { EXPECT_EQ(View.FormId, kFormMac); }, S::Leave())});
  // The pop-up, and the browser stays on the controller list: no attempt page edits nothing.
  EXPECT_EQ(F.Popups,
            std::vector<std::u16string>{
                u"Can not create more attempts, Please configure the PcdMaxIScsiAttemptNumber if needed!"});
  // The refused ninth attempt must not leave a half-made record behind as the one being edited.
  EXPECT_EQ(mCallbackInfo->Current, nullptr);
}

TEST(IScsiForm, IsidTextKeepsTheBytesFromTheMac) {
  FormSession F;
  AddAttempts(F, u"attempt:1");
  std::u16string ShownIsid;
  // Three texts in turn. F07901 is accepted; the Expect step reads the field as it is shown
  // afterwards and then types F079, which is refused; the twelve digits come last and are what
  // Save Changes stores.
  F.Run(EditAndSave(Join(ValidTarget(), {S::TypeText(kQidIsid, u"F07901"),
                                         S::Expect(
                                             [&](const Shown &View) {
                                               for (size_t I = 0; I < View.QuestionIds.size(); I++) {
                                                 // DataSize is in bytes, so half of it is the number
                                                 // of characters. Data may be null, and then there is
                                                 // no text to read.
                                                 const QuestionValue &V = View.Statements[I]->Value;
                                                 if (View.QuestionIds[I] == kQidIsid && V.Data != nullptr)
                                                   ShownIsid =
                                                       FieldText(reinterpret_cast<const CHAR16 *>(V.Data),
                                                                 V.DataSize / 2);
                                               }
                                             },
                                             S::TypeText(kQidIsid, u"F079")),
                                         S::TypeText(kQidIsid, u"112233F07902")})));
  // The six digits replace the last three bytes and the text is shown again in full.
  EXPECT_EQ(ShownIsid, u"0ABBCCF07901");
  ASSERT_EQ(F.Popups.size(), 1u);  // the four-digit text
  // rfind with position 0 matches at the start only, so this compares the beginning of the pop-up
  // and leaves its remaining text open.
  EXPECT_EQ(F.Popups[0].rfind(u"Error! Only last 3 bytes are configurable", 0), 0u);
  // Of 112233F07902 only F0 79 02 is taken. The typed 11 22 33 is ignored, and 0A BB CC still
  // comes from the MAC address.
  const uint8_t Isid[] = {0x0A, 0xBB, 0xCC, 0xF0, 0x79, 0x02};
  EXPECT_EQ(memcmp(F.Attempt(1).SessionConfigData.Isid, Isid, 6), 0);
}

TEST(IScsiForm, StoredSecretsAreNeverShownAndKeptWhenNotTyped) {
  FormSession F;
  AddAttempts(F, u"attempt:1");
  // With CHAP type 1 a reverse name and secret are needed as well, so both secrets are stored
  // below. The ":1" in a keyword names attempt 1.
  ASSERT_EQ(F.SetKeywordNumber("iSCSIChapType:1", 1, 1), EFI_SUCCESS);
  for (auto [Keyword, Text] : {std::pair{"iSCSIChapUsername:1", u"user"},
                               {"iSCSIChapSecret:1", u"secret-secret"},
                               {"iSCSIReverseChapUsername:1", u"target"},
                               {"iSCSIReverseChapSecret:1", u"reverse-secret"}}) {
    ASSERT_EQ(F.SetKeyword(Keyword, Text), EFI_SUCCESS) << Keyword;
  }
  // The secrets start as "unset", so an empty text at the end proves that the question was shown
  // and read. Left empty here, they would pass even if the page had no such question.
  std::u16string ShownName, ShownSecret = u"unset", ShownReverse = u"unset";
  // Save Changes is picked without either secret being typed, so the form has to take the empty
  // fields as "keep what is stored" and not as a missing or cleared secret.
  F.Run({S::Pick("Attempt 1"),
         S::Expect(
             [&](const Shown &View) {
               for (size_t I = 0; I < View.QuestionIds.size(); I++) {
                 const QuestionValue &V = View.Statements[I]->Value;
                 std::u16string Text =
                     V.Data == nullptr ? u""
                                       : FieldText(reinterpret_cast<const CHAR16 *>(V.Data), V.DataSize / 2);
                 if (View.QuestionIds[I] == kQidChapName) ShownName = Text;
                 if (View.QuestionIds[I] == kQidChapSecret) ShownSecret = Text;
                 if (View.QuestionIds[I] == kQidReverseChapSecret) ShownReverse = Text;
               }
             },
             S::SetNumber(kQidMode, 1, EFI_IFR_TYPE_NUM_SIZE_8)),
         S::TypeText(kQidTargetIp, u"192.0.2.1"), S::TypeText(kQidTargetName, u"iqn.2026-12.test:disk"),
         S::PickId(kQidSaveChanges)});
  EXPECT_EQ(ShownName, u"user");
  EXPECT_EQ(ShownSecret, u"");
  EXPECT_EQ(ShownReverse, u"");
  EXPECT_TRUE(F.Popups.empty()) << U8(F.Popups.empty() ? u"" : F.Popups[0]);
  IScsiAttemptRecord R = F.Attempt(1);
  EXPECT_EQ(R.SessionConfigData.Enabled, IScsiModeEnabled);
  // Read back from the stored variable, so the secrets have survived the save itself and not only
  // the editing.
  EXPECT_STREQ(R.AuthConfigData.CHAPSecret, "secret-secret");
  EXPECT_STREQ(R.AuthConfigData.ReverseCHAPSecret, "reverse-secret");
}

// The runs build on one another in a single session: attempts 1, 2 and 3 become 1 and 3 by the
// delete, stay so after the discard, and end as 3 and 1.
TEST(IScsiForm, DeleteAndOrderPages) {
  FormSession F;
  AddAttempts(F, u"attempt:1 attempt:2 attempt:3");
  // Delete: the second position's check box, then commit.
  F.Run({S::Pick("Delete Attempts"),
         S::Expect([](const Shown &View) { EXPECT_EQ(View.FormId, kFormDelete); },
                   S::SetNumber(kQidDeleteEntryBase + 1, 1, EFI_IFR_TYPE_BOOLEAN)),
         S::PickId(kQidDeleteCommit),
         S::Expect(
             [](const Shown &View) {
               EXPECT_EQ(View.FormId, kFormMain);
               EXPECT_TRUE(Has(View.Prompts, "Attempt 1"));
               EXPECT_FALSE(Has(View.Prompts, "Attempt 2"));
             },
             S::Leave())});
  // Positions count from 0, so the entry at base + 1 was attempt 2. The remaining attempts keep
  // their order.
  EXPECT_EQ(F.Order(), (std::vector<uint8_t>{1, 3}));
  // Holds both for a removed variable, which Attempt returns as zeros, and for a record stored as
  // not in use.
  EXPECT_FALSE(F.Attempt(2).InUse);
  // Discard leaves the flags and the attempts alone.
  F.Run({S::Pick("Delete Attempts"), S::SetNumber(kQidDeleteEntryBase, 1, EFI_IFR_TYPE_BOOLEAN),
         S::PickId(kQidDeleteDiscard), S::Leave()});
  // The box of the first position, attempt 1, was ticked before the discard, so a delete in spite
  // of it would leave only 3.
  EXPECT_EQ(F.Order(), (std::vector<uint8_t>{1, 3}));
  // Order: the ordered list names the loaded attempts; a new order is committed.
  F.Run({S::Pick("Change Attempt Order"),
         S::Expect(
             [](const Shown &View) {
               EXPECT_EQ(View.FormId, kFormOrder);
               EXPECT_TRUE(Has(View.Prompts, "Change Attempt Order"));
             },
             [](const Shown &View, FormDisplayUserInput *Input) {
               // Written out here because the ready-made steps enter strings and numbers, while an
               // ordered list takes a buffer with one byte for each place.
               for (size_t I = 0; I < View.QuestionIds.size(); I++) {
                 if (View.QuestionIds[I] != kQidOrderedList) continue;
                 VOID *Data = nullptr;
                 gBS->AllocatePool(EfiBootServicesData, kIScsiMaxAttempts, &Data);
                 // The places after 3 and 1 are zero. They fill the list to its full length and do
                 // not appear in the stored order.
                 uint8_t Order[kIScsiMaxAttempts] = {3, 1};
                 memcpy(Data, Order, sizeof(Order));
                 Input->Chosen = View.Statements[I];
                 Input->NewValue.Kind = EFI_IFR_TYPE_BUFFER;
                 Input->NewValue.Data = static_cast<UINT8 *>(Data);
                 Input->NewValue.DataSize = kIScsiMaxAttempts;
                 return true;
               }
               ADD_FAILURE() << "no ordered list";
               return false;
             }),
         S::PickId(kQidOrderCommit), S::Leave()});
  EXPECT_EQ(F.Order(), (std::vector<uint8_t>{3, 1}));
  std::u16string Text;
  ASSERT_EQ(F.GetKeyword("iSCSIDisplayAttemptList", &Text), EFI_SUCCESS);
  // The keyword lists the attempts in their new order, with a blank after each one, the last
  // included.
  EXPECT_EQ(Text, u"Attempt:3 Attempt:1 ");
}

TEST(IScsiForm, IpVersionSixNeedsAControllerThatCanCarryIt) {
  FormSession F;
  AddAttempts(F, u"attempt:1");
  F.Run({S::Pick("Attempt 1"), S::SetNumber(kQidIpMode, 1, EFI_IFR_TYPE_NUM_SIZE_8),
         S::Expect(
             [](const Shown &View) {
               for (size_t I = 0; I < View.QuestionIds.size(); I++) {
                 // The 1 entered a step earlier was refused, so the page must show 0 again and not
                 // keep the rejected choice.
                 if (View.QuestionIds[I] == kQidIpMode) EXPECT_EQ(View.Statements[I]->Value.Scalar.u8, 0);
               }
             },
             S::Leave())});
  EXPECT_EQ(F.Popups, std::vector<std::u16string>{u"Current NIC doesn't Support IPv6!"});
}

TEST(IScsiForm, RefusedTextsShowTheirPopups) {
  struct Case {
    uint16_t Id;
    std::u16string Text;
    std::u16string Popup;
  } Cases[] = {
      {kQidLocalIp, u"192.0.2", u"Invalid IP address!"},
      {kQidSubnetMask, u"255.0.255.0", u"Invalid Subnet Mask!"},
      {kQidGateway, u"10.0.0.x", u"Invalid Gateway!"},
      {kQidTargetName, u"iqn with blanks", u"Invalid iSCSI Name!"},
      {kQidBootLun, u"1-2-3-4-5", u"Invalid LUN string!"},
  };
  for (const Case &C : Cases) {
    // The last step leaves the page without saving, so the single pop-up expected comes from
    // typing the text and not from the checks of Save Changes.
    FormSession F;
    AddAttempts(F, u"attempt:1");
    F.Run({S::Pick("Attempt 1"), S::SetNumber(kQidAuthType, 0, EFI_IFR_TYPE_NUM_SIZE_8),
           S::TypeText(C.Id, C.Text), S::Leave()});
    EXPECT_EQ(F.Popups, std::vector<std::u16string>{C.Popup}) << U8(C.Text);
  }
}

}  // namespace
}  // namespace tarnwick_form_test

namespace tarnwick_form_test {
namespace {

using S = FormSession;

// Loading a controller's attempts with the form installed: each gets its description line
// and the attempt entries of form 1 are rebuilt (string ids stored by another boot are not
// used).
TEST(IScsiForm, LoadedAttemptsAppearOnTheMainForm) {
  FormSession F;
  IScsiAttemptRecord R;
  // Builds by hand what an earlier boot would have stored: a record for attempt 2 and, below, an
  // order that names it. Both variables have to exist before the attempts are loaded.
  IScsiDefaultAttempt(2, &R);
  R.InUse = TRUE;
  R.SessionConfigData.Enabled = IScsiModeEnabledForMpio;
  R.SessionConfigData.IpMode = IScsiIpMode6;
  // Made-up string ids. If loading kept them, the lookup through HelpToken further down would not
  // find the description line.
  R.TitleToken = 0x7777;
  R.HelpToken = 0x7778;
  // 17 characters and the terminating null make 18.
  memcpy(R.MacText, "0A:BB:CC:DD:EE:FF", 18);
  ASSERT_EQ(IScsiSaveAttempt(&R), EFI_SUCCESS);
  uint8_t Order[] = {2};
  ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(u"AttemptOrder"), &gIScsiConfigGuid,
                             kIScsiVariableAttributes, sizeof(Order), Order),
            EFI_SUCCESS);
  ASSERT_EQ(IScsiLoadAttemptsForNic(), EFI_SUCCESS);
  IScsiAttemptRecord *Loaded = IScsiFindAttemptByIndex(2);
  ASSERT_NE(Loaded, nullptr);
  CHAR16 *Help = HiiStringFetch(mCallbackInfo->RegisteredHandle, Loaded->HelpToken, "en-US");
  ASSERT_NE(Help, nullptr);
  EXPECT_EQ(
      U8(reinterpret_cast<char16_t *>(Help)),
      "MAC: 0A:BB:CC:DD:EE:FF, PFA: Bus 0 | Dev 0 | Func 0, iSCSI mode: Enabled for MPIO, IP version: IP6");
  gBS->FreePool(Help);
  std::string HelpShown;
  F.Run({S::Expect(
      [&](const Shown &View) {
        ASSERT_EQ(View.FormId, kFormMain);
        EXPECT_TRUE(std::find(View.Prompts.begin(), View.Prompts.end(), "Attempt 2") != View.Prompts.end());
        for (size_t I = 0; I < View.QuestionIds.size(); I++) {
          // The question id of an entry is the base plus the attempt's number, here 2, and not its
          // position in the list.
          if (View.QuestionIds[I] != kQidAttemptEntryBase + 2) continue;
          const uint8_t *Op = reinterpret_cast<const uint8_t *>(View.Statements[I]->OpCode);
          // An IFR statement starts with a two-byte opcode header, then the prompt id in bytes 2
          // and 3 and the help id in bytes 4 and 5, low byte first: 0x34, 0x12 gives 0x1234.
          CHAR16 *Text = HiiStringFetch(View.Handle, (EFI_STRING_ID)(Op[4] | Op[5] << 8), "en-US");
          if (Text != nullptr) HelpShown = U8(reinterpret_cast<char16_t *>(Text));
          if (Text != nullptr) gBS->FreePool(Text);
        }
      },
      S::Leave())});
  // HelpShown stays empty if the entry was not on the page or its help id led to no string, and
  // the comparison then fails.
  EXPECT_EQ(HelpShown.rfind("MAC: 0A:BB:CC:DD:EE:FF", 0), 0u);
}

// The configuration access's answers to bad calls.
TEST(IScsiForm, AccessRefusesBadCalls) {
  FormSession F;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *A = &mCallbackInfo->ConfigAccess;
  EFI_STRING Progress = nullptr, Results = nullptr;
  // Well formed, but with a GUID and NAME that are not the form's, so the answer is "not found"
  // and not "invalid".
  std::u16string Foreign = u"GUID=00000000000000000000000000000000&NAME=0041&PATH=00&OFFSET=0&WIDTH=2";
  EXPECT_EQ(A->ExtractConfig(A, Foreign.data(), &Progress, &Results), EFI_NOT_FOUND);
  // The same foreign string now gives "invalid parameter", so the missing output pointers are
  // noticed before the header is compared.
  EXPECT_EQ(A->ExtractConfig(A, Foreign.data(), nullptr, &Results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(A->ExtractConfig(A, Foreign.data(), &Progress, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(A->RouteConfig(A, Foreign.data(), &Progress), EFI_NOT_FOUND);
  // Progress at the very start tells the caller that nothing of the string was taken.
  EXPECT_EQ(Progress, Foreign.data());
  EXPECT_EQ(A->RouteConfig(A, nullptr, &Progress), EFI_INVALID_PARAMETER);
  // A request without OFFSET covers the whole buffer; Progress ends at the request's end.
  EFI_GUID Guid = IScsiConfigFormSetGuid;
  CHAR16 *Header = BuildConfigHeader(&Guid, u"ISCSI_CONFIG_IFR_NVDATA", mCallbackInfo->DriverHandle);
  ASSERT_EQ(A->ExtractConfig(A, Header, &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(Progress, Header + StrLen(Header));
  // 0x453C is 17724 bytes, the size of the whole buffer. When that size changes, this text has to
  // change with it.
  EXPECT_NE(StrStr(Results, u"&OFFSET=0&WIDTH=000000000000453C&VALUE="), nullptr);
  // Results and Header are pool memory for the caller to free. Progress points into Header, so it
  // is compared before this.
  gBS->FreePool(Results);
  gBS->FreePool(Header);
  EFI_IFR_TYPE_VALUE Value{};
  EFI_BROWSER_ACTION_REQUEST Request = 0;
  // Opening a form needs neither a value nor a request, so null is accepted for both here. The
  // CHANGED calls below leave out one at a time, and each is refused.
  EXPECT_EQ(A->Callback(A, EFI_BROWSER_ACTION_FORM_OPEN, kQidAddAttempt, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(A->Callback(A, EFI_BROWSER_ACTION_RETRIEVE, kQidAddAttempt, 0, &Value, &Request),
            EFI_UNSUPPORTED);
  EXPECT_EQ(A->Callback(A, EFI_BROWSER_ACTION_CHANGED, kQidSaveChanges, 0, nullptr, &Request),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(A->Callback(A, EFI_BROWSER_ACTION_CHANGED, kQidSaveChanges, 0, &Value, nullptr),
            EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace tarnwick_form_test

namespace tarnwick_form_test {
namespace {

using S = FormSession;

// The questions asked for hold one byte, so the rest of the 64-bit value is masked off. A question
// not shown returns all ones, which no masked value from 0 to 255 can equal.
uint64_t ShownValue(const Shown &View, uint16_t Id) {
  for (size_t I = 0; I < View.QuestionIds.size(); I++) {
    if (View.QuestionIds[I] == Id) return View.Statements[I]->Value.Scalar.u64 & 0xFF;
  }
  ADD_FAILURE() << "question " << Id << " not shown";
  return ~0ull;
}

bool Shows(const Shown &View, uint16_t Id) {
  return std::find(View.QuestionIds.begin(), View.QuestionIds.end(), Id) != View.QuestionIds.end();
}

// Questions whose change rewrites others on the page: DHCP off clears the target's DHCP,
// CHAP chosen starts as one-way; the initiator name typed on form 1 is stored at once.
TEST(IScsiForm, ChangedQuestionsRewriteThePage) {
  FormSession F;
  ASSERT_EQ(F.SetKeyword("iSCSIMacAddr", u"0A:BB:CC:DD:EE:FF"), EFI_SUCCESS);
  ASSERT_EQ(F.SetKeyword("iSCSIAddAttempts", u"attempt:1"), EFI_SUCCESS);
  // DHCP on and then target by DHCP hide the target name. The later steps switch DHCP off and
  // authentication from 0 to 1, and each Expect sees the page as the change before it left it. The
  // name is typed on form 1, reached by leaving the attempt page.
  F.Run({S::Pick("Attempt 1"), S::SetNumber(kQidEnableDhcp, 1, EFI_IFR_TYPE_BOOLEAN),
         S::SetNumber(kQidTargetViaDhcp, 1, EFI_IFR_TYPE_BOOLEAN),
         S::Expect([](const Shown &View) { EXPECT_FALSE(Shows(View, kQidTargetName)); },
                   S::SetNumber(kQidEnableDhcp, 0, EFI_IFR_TYPE_BOOLEAN)),
         S::Expect(
             [](const Shown &View) {
               // Target from DHCP went off with DHCP: the target's questions are back.
               EXPECT_TRUE(Shows(View, kQidTargetName));
               // The question itself is hidden while DHCP is off, so its cleared value shows
               // through the target name being back.
               EXPECT_FALSE(Shows(View, kQidTargetViaDhcp));
             },
             S::SetNumber(kQidAuthType, 0, EFI_IFR_TYPE_NUM_SIZE_8)),
         S::Expect([](const Shown &View) { EXPECT_FALSE(Shows(View, kQidChapType)); },
                   S::SetNumber(kQidAuthType, 1, EFI_IFR_TYPE_NUM_SIZE_8)),
         S::Expect([](const Shown &View) { EXPECT_EQ(ShownValue(View, kQidChapType), IScsiChapOneWay); },
                   S::Leave()),
         S::Expect([](const Shown &View) { EXPECT_EQ(View.FormId, kFormMain); },
                   S::TypeText(kQidInitiatorName, u"iqn.2027-02.example:other")),
         S::Leave()});
  // Popups was not cleared after the two keywords, so this covers them as well as the run.
  EXPECT_TRUE(F.Popups.empty()) << U8(F.Popups.empty() ? u"" : F.Popups[0]);
  std::u16string Name;
  // Save Changes was not picked in this run. The name read through the keyword handler therefore
  // comes from typing it alone.
  ASSERT_EQ(F.GetKeyword("iSCSIInitiatorName", &Name), EFI_SUCCESS);
  EXPECT_EQ(Name, u"iqn.2027-02.example:other");
}

}  // namespace
}  // namespace tarnwick_form_test

namespace tarnwick_form_test {
namespace {

using S = FormSession;

// The attempt being edited goes with its controller: the form forgets it whether the
// driver clears it after dropping the controller's attempts or not at all, and an unsaved
// new attempt is freed (the sanitizers see any use of the dropped record).
TEST(IScsiForm, EditedAttemptGoesWithItsController) {
  // Both ways a controller can go: with the form told to clear its current attempt, and without a
  // word to it.
  for (bool Cleared : {true, false}) {
    FormSession F;
    ASSERT_EQ(F.SetKeyword("iSCSIMacAddr", u"0A:BB:CC:DD:EE:FF"), EFI_SUCCESS);
    ASSERT_EQ(F.SetKeyword("iSCSIAddAttempts", u"attempt:1"), EFI_SUCCESS);
    F.Run({S::Pick("Attempt 1"), S::Leave(), S::Leave()});
    // Leaving the pages does not end the editing: the form still points at attempt 1 after the
    // browser has closed. Without this the rest would test nothing.
    ASSERT_NE(mCallbackInfo->Current, nullptr);
    ASSERT_EQ(IScsiForgetNic(F.Nics[0]->Handle), EFI_SUCCESS);
    if (Cleared) IScsiFormClearCurrentAttempt();
    IScsiConfigIfrNvData Data;
    // Extracting makes the form fill its buffer again, which is where it would read the record
    // that went with the controller. The empty name shows that no attempt is current.
    ASSERT_EQ(F.Extract(&Data), EFI_SUCCESS);
    EXPECT_EQ(FieldText(Data.AttemptName, kIScsiAttemptNameChars), u"");
    EXPECT_EQ(IScsiFormCurrent(), nullptr);
  }
  // A new attempt not yet saved.
  FormSession F;
  // Three Leave steps, for the attempt page, the controller list and form 1. Save Changes is not
  // among them, so the new attempt exists only in the form.
  F.Run({S::Pick("Add an Attempt"), S::Pick("MAC 0A:BB:CC:DD:EE:FF"), S::Leave(), S::Leave(), S::Leave()});
  ASSERT_NE(mCallbackInfo->Current, nullptr);
  EXPECT_TRUE(mCallbackInfo->CurrentIsNew);
  IScsiFormClearCurrentAttempt();
  EXPECT_EQ(mCallbackInfo->Current, nullptr);
  EXPECT_FALSE(F.Attempt(1).InUse);  // never stored
}

}  // namespace
}  // namespace tarnwick_form_test
