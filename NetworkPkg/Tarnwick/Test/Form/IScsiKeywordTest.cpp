// The x-UEFI-ns keywords end to end through the platform's keyword handler: the lists that
// add, delete and order attempts, the per-attempt rules and their pop-ups, the secrets
// never read back, and the buffer's text fields at their limits.
#include <Library/UefiRuntimeServicesTableLib.h>

#include "IScsiFormSession.h"

namespace tarnwick_form_test {
namespace {

// The same six bytes that the tests write as the text 0A:BB:CC:DD:EE:FF. Only the session built
// without an initiator name passes them explicitly.
const std::vector<uint8_t> kMac = {0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// A session with attempts 1 to Count added on the first controller by keywords.
void AddByKeywords(FormSession &F, int Count) {
  // The MAC keyword is set before the add list, and the new record then carries this address in
  // MacText. A failed ASSERT in this void helper returns only from the helper, so the calling test
  // goes on without the attempts.
  ASSERT_EQ(F.SetKeyword("iSCSIMacAddr", u"0A:BB:CC:DD:EE:FF"), EFI_SUCCESS);
  std::u16string List;
  // Count 2 gives "attempt:1 attempt:2 ", so a separator left at the end of a list has to be
  // accepted.
  for (int I = 1; I <= Count; I++) List += u"attempt:" + U16(std::to_string(I)) + u" ";
  ASSERT_EQ(F.SetKeyword("iSCSIAddAttempts", List), EFI_SUCCESS);
}

// Follows two added attempts through the order list, the stored record and the keywords that read
// them back, including the values a new attempt has before anything is configured.
TEST(IScsiKeywords, AddedAttemptsAreStoredListedAndNamed) {
  FormSession F;
  AddByKeywords(F, 2);
  EXPECT_EQ(F.Order(), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(mPrivate->AttemptCount, 2);
  IScsiAttemptRecord R = F.Attempt(2);
  EXPECT_TRUE(R.InUse);
  EXPECT_STREQ(R.MacText, "0A:BB:CC:DD:EE:FF");
  std::u16string Text;
  bool ReadOnly = false;
  // Asks for the read-only flag as well, because the name is derived from the slot number: reading
  // works, while the set that follows is denied.
  ASSERT_EQ(F.GetKeyword("iSCSIAttemptName:2", &Text, nullptr, &ReadOnly), EFI_SUCCESS);
  EXPECT_EQ(Text, u"Attempt 2");
  EXPECT_TRUE(ReadOnly);
  EXPECT_EQ(F.SetKeyword("iSCSIAttemptName:2", u"Other"), EFI_ACCESS_DENIED);
  ASSERT_EQ(F.GetKeyword("iSCSIDisplayAttemptList", &Text), EFI_SUCCESS);
  // The displayed list has a capital A and ends with a space, unlike the lower-case lists that the
  // tests send.
  EXPECT_EQ(Text, u"Attempt:1 Attempt:2 ");
  ASSERT_EQ(F.GetKeyword("iSCSIMacAddr", &Text), EFI_SUCCESS);
  EXPECT_EQ(Text, u"0A:BB:CC:DD:EE:FF");
  ASSERT_EQ(F.GetKeyword("iSCSIISID:1", &Text), EFI_SUCCESS);
  // A new attempt's ISID is the controller's six MAC bytes written as twelve hex digits without
  // colons.
  EXPECT_EQ(Text, u"0ABBCCDDEEFF");
  uint64_t Number = 0;
  ASSERT_EQ(F.GetKeyword("iSCSIConnectTimeout:1", nullptr, &Number), EFI_SUCCESS);
  // The timeout of an attempt that nobody has configured is 1000, well inside the 100 to 20000
  // that the keyword accepts.
  EXPECT_EQ(Number, 1000u);
  ASSERT_EQ(F.GetKeyword("iSCSIInitiatorName", &Text), EFI_SUCCESS);
  EXPECT_EQ(Text, u"iqn.2026-12.test:initiator");
  // An attempt of the form exists once per slot: the keyword of slot 9 does not.
  EXPECT_EQ(F.GetKeyword("iSCSIAttemptName:9", &Text), EFI_NOT_FOUND);
}

TEST(IScsiKeywords, InitiatorNameIsSetAndCheckedByKeyword) {
  FormSession F;
  EXPECT_EQ(F.SetKeyword("iSCSIInitiatorName", u"IQN.2027-01.Example:Host"), EFI_SUCCESS);
  std::u16string Text;
  ASSERT_EQ(F.GetKeyword("iSCSIInitiatorName", &Text), EFI_SUCCESS);
  // The name was sent in mixed case and comes back in lower case, so callers can't expect their
  // own spelling to be kept.
  EXPECT_EQ(Text, u"iqn.2027-01.example:host");
  EXPECT_NE(F.SetKeyword("iSCSIInitiatorName", u"not an iqn"), EFI_SUCCESS);
  // Comparing the whole pop-up list also proves that the valid name set earlier in this session
  // raised no pop-up.
  EXPECT_EQ(F.Popups, std::vector<std::u16string>{u"Invalid iSCSI Name!"});
}

TEST(IScsiKeywords, ListsNeedTheInitiatorName) {
  // A controller is present and only the initiator name is absent, so the refusal can't come from
  // an unknown MAC address.
  FormSession F({kMac}, /*WithName=*/false);
  EXPECT_NE(F.SetKeyword("iSCSIMacAddr", u"0A:BB:CC:DD:EE:FF"), EFI_SUCCESS);
  EXPECT_EQ(F.Popups, std::vector<std::u16string>{u"Error: please configure iSCSI initiator name first!"});
}

// Runs each bad list against a fresh session with attempts 1 and 2 loaded, and expects one pop-up
// and an unchanged order. The lists cover a slot already in use, numbers beyond the eight slots, a
// missing prefix, a missing number and slots that aren't loaded.
TEST(IScsiKeywords, BadAttemptListsAreRefused) {
  struct Case {
    const char *Keyword;
    std::u16string List;
    std::u16string Popup;
  } Cases[] = {
      {"iSCSIAddAttempts", u"attempt:1", u"Error: The add attempt list is invalid"},  // 1 is loaded
      {"iSCSIAddAttempts", u"attempt:9", u"Error: The add attempt list is invalid"},
      {"iSCSIAddAttempts", u"attempt:12", u"Error: The add attempt list is invalid"},
      {"iSCSIAddAttempts", u"3", u"Error: The add attempt list is invalid"},
      {"iSCSIDeleteAttempts", u"attempt:4", u"Error: The delete attempt list is invalid"},
      {"iSCSIDeleteAttempts", u"attempt:", u"Error: The delete attempt list is invalid"},
      {"iSCSIAttemptOrder", u"attempt:2 attempt:5", u"Error: The new attempt order list is invalid"},
  };
  for (const Case &C : Cases) {
    FormSession F;
    AddByKeywords(F, 2);
    // Drops whatever the setup raised, so that the comparison below sees only the pop-ups of the
    // list under test.
    F.Popups.clear();
    EXPECT_EQ(F.SetKeyword(C.Keyword, C.List), EFI_INVALID_PARAMETER) << C.Keyword << " " << U8(C.List);
    EXPECT_EQ(F.Popups, std::vector<std::u16string>{C.Popup}) << C.Keyword << " " << U8(C.List);
    // A list is taken whole or not at all. In "attempt:2 attempt:5" the first entry is valid, and
    // applying it alone would have left the order as 2, 1.
    EXPECT_EQ(F.Order(), (std::vector<uint8_t>{1, 2}));
  }
}

TEST(IScsiKeywords, DeleteResetsTheSlotAndOrderMovesTheList) {
  FormSession F;
  AddByKeywords(F, 3);
  // Enabling attempt 3 raises the single-path count to 1, which gives the delete a count to take
  // back as well as a record to reset.
  ASSERT_EQ(F.SetKeywordNumber("iSCSIBootEnable:3", 1, 1), EFI_SUCCESS);
  EXPECT_EQ(mPrivate->SinglePathAttemptCount, 1);
  ASSERT_EQ(F.SetKeyword("iSCSIDeleteAttempts", u"attempt:3"), EFI_SUCCESS);
  IScsiAttemptRecord Default{};
  // The expected record is built for slot 3 by the same routine that makes defaults, and is then
  // compared byte for byte, so a field the delete forgot to reset shows up.
  IScsiDefaultAttempt(3, &Default);
  IScsiAttemptRecord Stored = F.Attempt(3);
  EXPECT_EQ(memcmp(&Stored, &Default, sizeof(Default)), 0);
  EXPECT_EQ(F.Order(), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(mPrivate->AttemptCount, 2);
  EXPECT_EQ(mPrivate->SinglePathAttemptCount, 0);
  // The slot is free again.
  ASSERT_EQ(F.SetKeyword("iSCSIAddAttempts", u"attempt:3"), EFI_SUCCESS);
  // Here the entries are separated by a comma, where the other lists use spaces.
  ASSERT_EQ(F.SetKeyword("iSCSIAttemptOrder", u"attempt:3,attempt:1"), EFI_SUCCESS);
  // Only 3 and 1 were named. Attempt 2, which the list leaves out, stays loaded and follows the
  // named ones, so 1, 2, 3 becomes 3, 1, 2.
  EXPECT_EQ(F.Order(), (std::vector<uint8_t>{3, 1, 2}));
  std::u16string Text;
  ASSERT_EQ(F.GetKeyword("iSCSIDisplayAttemptList", &Text), EFI_SUCCESS);
  EXPECT_EQ(Text, u"Attempt:3 Attempt:1 Attempt:2 ");
}

// One rule of the per-attempt keywords: the setup keywords, then the one under test.
struct RuleCase {
  // Applied in the order given, which matters: the target may use DHCP only once the initiator
  // does, so that setting has to come first in the pair.
  std::vector<std::pair<std::string, uint64_t>> Numbers;  // set first (8- or 16-bit by name)
  std::string Keyword;
  std::u16string Text;  // a string keyword when Number is unset
  // Signed so that -1 can mark a text case. Zero is a real value and is still sent as a number.
  int64_t Number;       // -1: Text is used
  EFI_STATUS Expected;
  // Compared even when empty, so a refusal without a pop-up, such as the ISID of an attempt that
  // isn't loaded, is checked to be silent.
  std::u16string Popup;  // empty: none
};

// Gives the byte width a numeric keyword is sent with. Calling rfind with position 0 tests for a
// prefix, so "iSCSIConnectTimeout:1" matches whatever its attempt number and gives 2, while
// "iSCSIBootEnable:1" gives 1.
unsigned WidthOf(const std::string &Keyword) {
  return Keyword.rfind("iSCSIConnectTimeout", 0) == 0 || Keyword.rfind("iSCSITargetTcpPort", 0) == 0 ? 2 : 1;
}

// Gives each rule its own session with attempt 1 added, applies the setup numbers, sends the
// keyword under test, then checks the status, the exact pop-ups and, after a refusal, that the
// stored record is unchanged.
TEST(IScsiKeywords, PerAttemptRulesAndTheirPopups) {
  const std::u16string kIpMode = u"Invalid Configuration, Check value of IpMode or Enable DHCP!";
  const std::u16string kTargetDhcp = u"Invalid Configuration, Check value of IpMode or Target Via DHCP!";
  // An empty setup means the rule is tested against a new attempt's defaults. Limits are tried at
  // their edges: a timeout of 99 is refused and 100 accepted, 20001 is one past the maximum, and
  // 17 retries are one too many.
  const RuleCase Cases[] = {
      {{},
       "iSCSIConnectTimeout:1",
       u"",
       99,
       EFI_INVALID_PARAMETER,
       u"The minimum value is 100 milliseconds and the maximum is 20 seconds."},
      {{}, "iSCSIConnectTimeout:1", u"", 100, EFI_SUCCESS, u""},
      {{},
       "iSCSIConnectTimeout:1",
       u"",
       20001,
       EFI_INVALID_PARAMETER,
       u"The minimum value is 100 milliseconds and the maximum is 20 seconds."},
      {{},
       "iSCSIConnectRetry:1",
       u"",
       17,
       EFI_INVALID_PARAMETER,
       u"The minimum value is 0 and the maximum is 16. 0 means no retry."},
      {{}, "iSCSITargetInfoViaDHCP:1", u"", 1, EFI_INVALID_PARAMETER, kIpMode},
      {{{"iSCSIInitiatorInfoViaDHCP:1", 1}}, "iSCSITargetInfoViaDHCP:1", u"", 1, EFI_SUCCESS, u""},
      {{{"iSCSIInitiatorInfoViaDHCP:1", 1}},
       "iSCSIInitiatorIpAddress:1",
       u"192.0.2.2",
       -1,
       EFI_INVALID_PARAMETER,
       kIpMode},
      {{{"iSCSIIpAddressType:1", 1}},
       "iSCSIInitiatorIpAddress:1",
       u"192.0.2.2",
       -1,
       EFI_INVALID_PARAMETER,
       kIpMode},
      {{}, "iSCSIInitiatorIpAddress:1", u"192.0.2.256", -1, EFI_INVALID_PARAMETER, u"Invalid IP address!"},
      {{}, "iSCSIInitiatorNetmask:1", u"255.0.255.0", -1, EFI_INVALID_PARAMETER, u"Invalid Subnet Mask!"},
      {{}, "iSCSIInitiatorGateway:1", u"gateway", -1, EFI_INVALID_PARAMETER, u"Invalid Gateway!"},
      {{{"iSCSIInitiatorInfoViaDHCP:1", 1}, {"iSCSITargetInfoViaDHCP:1", 1}},
       "iSCSITargetTcpPort:1",
       u"",
       3261,
       EFI_INVALID_PARAMETER,
       kTargetDhcp},
      {{{"iSCSIIpAddressType:1", 2}},
       "iSCSITargetName:1",
       u"iqn.2026-12.test:t",
       -1,
       EFI_INVALID_PARAMETER,
       kTargetDhcp},
      {{}, "iSCSITargetName:1", u"disk one", -1, EFI_INVALID_PARAMETER, u"Invalid iSCSI Name!"},
      {{{"iSCSIBootEnable:1", 1}},
       "iSCSITargetName:1",
       u"",
       -1,
       EFI_INVALID_PARAMETER,
       u"iSCSI target name is NULL!"},
      {{},
       "iSCSILUN:1",
       u"12345-1",
       -1,
       EFI_INVALID_PARAMETER,
       u"Invalid LUN string, Examples are: 4752-3A4F-6b7e-2F99, 6734-9-156f-127, 4186-9!"},
      {{{"iSCSIAuthenticationMethod:1", 0}},
       "iSCSIChapUsername:1",
       u"user",
       -1,
       EFI_INVALID_PARAMETER,
       u"Invalid Configuration, Check value of AuthenticationType!"},
      {{},
       "iSCSIReverseChapUsername:1",
       u"user",
       -1,
       EFI_INVALID_PARAMETER,
       u"Invalid Configuration, Check value of AuthenticationType or Chap Type!"},
      {{{"iSCSIBootEnable:1", 1}},
       "iSCSIChapUsername:1",
       u"",
       -1,
       EFI_INVALID_PARAMETER,
       u"CHAP Name is invalid!"},
      {{{"iSCSIBootEnable:1", 1}},
       "iSCSIChapSecret:1",
       u"short",
       -1,
       EFI_INVALID_PARAMETER,
       u"The Chap Secret minimum length is 12 bytes and the maximum length is 16 bytes."},
      {{{"iSCSIBootEnable:1", 1}, {"iSCSIChapType:1", 1}},
       "iSCSIReverseChapSecret:1",
       u"short",
       -1,
       EFI_INVALID_PARAMETER,
       u"The Reverse CHAP Secret minimum length is 12 bytes and the maximum length is 16 bytes."},
      {{},
       "iSCSIISID:1",
       u"F0790",
       -1,
       EFI_INVALID_PARAMETER,
       u"Error! Only last 3 bytes are configurable, please input 6 hex numbers for last 3 bytes only or 12 "
       u"hex "
       u"numbers for full SSID!\n"},
      {{}, "iSCSIISID:2", u"F07901", -1, EFI_INVALID_PARAMETER, u""},  // attempt 2 is not loaded
  };
  for (const RuleCase &C : Cases) {
    FormSession F;
    AddByKeywords(F, 1);
    for (auto &[Name, Value] : C.Numbers)
      ASSERT_EQ(F.SetKeywordNumber(Name, Value, WidthOf(Name)), EFI_SUCCESS) << Name;
    // Pop-ups of the setup keywords don't belong to the rule, so they are dropped before the
    // keyword under test is sent.
    F.Popups.clear();
    // Taken after the setup, because the setup keywords change the record themselves and only the
    // tested keyword must leave it alone.
    IScsiAttemptRecord Before = F.Attempt(1);
    // The sign decides the kind of keyword, and the cast to unsigned is reached only when Number
    // is zero or more.
    EFI_STATUS Status = C.Number < 0 ? F.SetKeyword(C.Keyword, C.Text)
                                     : F.SetKeywordNumber(C.Keyword, (uint64_t)C.Number, WidthOf(C.Keyword));
    EXPECT_EQ(Status, C.Expected) << C.Keyword << " " << U8(C.Text) << " " << C.Number;
    std::vector<std::u16string> Popups;
    if (!C.Popup.empty()) Popups.push_back(C.Popup);
    EXPECT_EQ(F.Popups, Popups) << C.Keyword << " " << U8(C.Text) << " " << C.Number;
    // Accepted values are meant to change the record, so only the refused cases are compared.
    if (Status != EFI_SUCCESS) {
      IScsiAttemptRecord After = F.Attempt(1);
      EXPECT_EQ(memcmp(&Before, &After, sizeof(After)), 0)
          << C.Keyword << ": a refused value changed the record";
    }
  }
}

// Sets one attempt completely through keywords, then checks the binary record, the texts read back
// and the form buffer.
TEST(IScsiKeywords, ValuesReachTheRecord) {
  FormSession F;
  AddByKeywords(F, 1);
  ASSERT_EQ(F.SetKeywordNumber("iSCSIConnectTimeout:1", 100, 2), EFI_SUCCESS);
  // Six digits replace only the last three ISID bytes. The first three stay those of the MAC
  // address, so 0A BB CC and F0 79 01 make up the stored value.
  ASSERT_EQ(F.SetKeyword("iSCSIISID:1", u"F07901"), EFI_SUCCESS);
  ASSERT_EQ(F.SetKeyword("iSCSIInitiatorNetmask:1", u"255.255.255.0"), EFI_SUCCESS);
  ASSERT_EQ(F.SetKeyword("iSCSIInitiatorIpAddress:1", u"192.0.2.2"), EFI_SUCCESS);
  ASSERT_EQ(F.SetKeyword("iSCSITargetIpAddress:1", u"192.0.2.1"), EFI_SUCCESS);
  // Port 0 is accepted and stands for the default: the record holds 3260 afterwards.
  ASSERT_EQ(F.SetKeywordNumber("iSCSITargetTcpPort:1", 0, 2), EFI_SUCCESS);
  // Four groups of four hex digits fill all eight LUN bytes. The lower-case letters are
  // deliberate, since the text read back is in upper case.
  ASSERT_EQ(F.SetKeyword("iSCSILUN:1", u"4752-3A4F-6b7e-2F99"), EFI_SUCCESS);
  ASSERT_EQ(F.SetKeyword("iSCSITargetName:1", u"iqn.2026-12.test:disk"), EFI_SUCCESS);
  ASSERT_EQ(F.SetKeyword("iSCSIChapUsername:1", u"user"), EFI_SUCCESS);
  ASSERT_EQ(F.SetKeyword("iSCSIChapSecret:1", u"secret-secret"), EFI_SUCCESS);
  // Value 2 enables the attempt for multipath, which shows both in the record's mode and in the
  // driver-wide MultipathOn flag.
  ASSERT_EQ(F.SetKeywordNumber("iSCSIBootEnable:1", 2, 1), EFI_SUCCESS);
  EXPECT_TRUE(mPrivate->MultipathOn);
  IScsiAttemptRecord R = F.Attempt(1);
  EXPECT_EQ((int)R.SessionConfigData.ConnectTimeout, 100);
  const uint8_t Isid[] = {0x0A, 0xBB, 0xCC, 0xF0, 0x79, 0x01};
  EXPECT_EQ(memcmp(R.SessionConfigData.Isid, Isid, 6), 0);
  EXPECT_EQ((int)R.SessionConfigData.TargetTcpPort, 3260);
  const uint8_t Lun[] = {0x47, 0x52, 0x3A, 0x4F, 0x6B, 0x7E, 0x2F, 0x99};
  EXPECT_EQ(memcmp(R.SessionConfigData.BootLun, Lun, 8), 0);
  // The record keeps the secret as plain characters, which proves that the empty text read back
  // later is withheld rather than never stored.
  EXPECT_STREQ(R.AuthConfigData.CHAPSecret, "secret-secret");
  EXPECT_EQ(R.SessionConfigData.Enabled, IScsiModeEnabledForMpio);
  // Read back as texts; the secret never is.
  std::u16string Text;
  ASSERT_EQ(F.GetKeyword("iSCSILUN:1", &Text), EFI_SUCCESS);
  EXPECT_EQ(Text, u"4752-3A4F-6B7E-2F99");
  ASSERT_EQ(F.GetKeyword("iSCSIISID:1", &Text), EFI_SUCCESS);
  EXPECT_EQ(Text, u"0ABBCCF07901");
  ASSERT_EQ(F.GetKeyword("iSCSITargetIpAddress:1", &Text), EFI_SUCCESS);
  EXPECT_EQ(Text, u"192.0.2.1");
  ASSERT_EQ(F.GetKeyword("iSCSIChapUsername:1", &Text), EFI_SUCCESS);
  EXPECT_EQ(Text, u"user");
  // Reading the secret succeeds with an empty text instead of failing, so a caller can't tell from
  // the status that a value is held back.
  ASSERT_EQ(F.GetKeyword("iSCSIChapSecret:1", &Text), EFI_SUCCESS);
  EXPECT_EQ(Text, u"");
  // Checks the extracted buffer too, because the secret must not leave through the form's storage
  // either. Keyword[0] belongs to attempt 1.
  IScsiConfigIfrNvData Data;
  ASSERT_EQ(F.Extract(&Data), EFI_SUCCESS);
  EXPECT_EQ(FieldText(Data.Keyword[0].ChapSecret, kIScsiChapSecretSize), u"");
  // A host name in place of an address.
  ASSERT_EQ(F.SetKeyword("iSCSITargetIpAddress:1", u"target.example"), EFI_SUCCESS);
  // R is a copy taken before the host name was set, so the record has to be fetched again.
  R = F.Attempt(1);
  EXPECT_TRUE(R.SessionConfigData.UseTargetUrl);
  EXPECT_STREQ(R.SessionConfigData.TargetUrl, "target.example");
}

TEST(IScsiKeywords, IpVersionSixTextsAndLunZero) {
  FormSession F;
  AddByKeywords(F, 1);
  // The address type comes first because the address rules depend on it: with type 1 set, the rule
  // table above sees an IPv4 initiator address refused.
  ASSERT_EQ(F.SetKeywordNumber("iSCSIIpAddressType:1", 1, 1), EFI_SUCCESS);
  ASSERT_EQ(F.SetKeyword("iSCSITargetIpAddress:1", u"2001:db8:0:0:0:0:0:1"), EFI_SUCCESS);
  ASSERT_EQ(F.SetKeyword("iSCSILUN:1", u"0"), EFI_SUCCESS);
  std::u16string Text;
  ASSERT_EQ(F.GetKeyword("iSCSITargetIpAddress:1", &Text), EFI_SUCCESS);
  // The address is formatted from its binary form, so the run of zero groups that was sent in full
  // comes back as "::".
  EXPECT_EQ(Text, u"2001:db8::1");
  ASSERT_EQ(F.GetKeyword("iSCSILUN:1", &Text), EFI_SUCCESS);
  // LUN zero is shown as a single digit and not as groups of zeros.
  EXPECT_EQ(Text, u"0");
  // ::1 is no target: it becomes a host name.
  ASSERT_EQ(F.SetKeyword("iSCSITargetIpAddress:1", u"::1"), EFI_SUCCESS);
  EXPECT_TRUE(F.Attempt(1).SessionConfigData.UseTargetUrl);
}

// Fields filled to their last character have no NUL: each is read within its field and the
// rule sees exactly its characters (the next field holds text that must not join it).
TEST(IScsiKeywords, FullFieldsAreReadWithinTheirSize) {
  FormSession F;
  AddByKeywords(F, 1);
  // Turns a text into its UCS-2 bytes, low byte first and without a NUL, so that a block can fill
  // a field completely: "1" becomes 31 00.
  auto Chars = [](const std::u16string &Text) {
    std::vector<uint8_t> Bytes;
    for (char16_t C : Text) Bytes.insert(Bytes.end(), {uint8_t(C), uint8_t(C >> 8)});
    return Bytes;
  };
  constexpr size_t kSlot1 = offsetof(IScsiConfigIfrNvData, Keyword);
  // ISID of 13 characters: not 6 or 12, whatever follows.
  F.Popups.clear();
  // The ISID field is 13 characters, or 26 bytes, so the second block starts the initiator address
  // right behind it. A read that ran over would see 14 digits.
  EXPECT_EQ(F.Route({{kSlot1, Chars(u"0ABBCCDDF0790")}, {kSlot1 + 26, Chars(u"1")}}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(F.Popups.size(), 1u);
  // An address of 16 characters followed by a mask text.
  F.Popups.clear();
  // The address field starts at 26 and holds 16 characters, so the mask begins at 26 + 32 = 58.
  // Nothing separates the two texts in the buffer.
  EXPECT_EQ(F.Route({{kSlot1 + 26, Chars(u"192.0.2.2.......")}, {kSlot1 + 58, Chars(u"255.255.255.0")}}),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(F.Popups, std::vector<std::u16string>{u"Invalid IP address!"});
  // The MAC list of 96 characters: no controller has that text.
  EXPECT_EQ(F.Route({{offsetof(IScsiConfigIfrNvData, IScsiMacAddr), Chars(std::u16string(96, u'A'))}}),
            EFI_NOT_FOUND);
  // The add list of 96 characters: "attempt:2" then an entry cut by the field's end.
  std::u16string Add = u"attempt:2 ";
  while (Add.size() < 96) Add += u"x";
  F.Popups.clear();
  // The valid first entry doesn't rescue the list: the 86 characters after "attempt:2 " form an
  // entry that makes the whole list invalid.
  EXPECT_EQ(F.Route({{offsetof(IScsiConfigIfrNvData, IScsiAddAttempts), Chars(Add)}}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(F.Popups, std::vector<std::u16string>{u"Error: The add attempt list is invalid"});
  // A target address of 255 characters is too long for a host name.
  EXPECT_EQ(F.Route({{kSlot1 + 570, Chars(std::u16string(255, u'h'))}}), EFI_INVALID_PARAMETER);
  // The refused name must not have switched the attempt from an address to a host name.
  EXPECT_FALSE(F.Attempt(1).SessionConfigData.UseTargetUrl);
}

// The lists ExtractConfig writes leave room for their NUL.
TEST(IScsiKeywords, WrittenListsEndWithinTheirFields) {
  std::vector<std::vector<uint8_t>> Macs;
  // Six controllers whose addresses differ only in the last byte, one more than the list field can
  // show.
  for (uint8_t I = 1; I <= 6; I++) Macs.push_back({0x02, 0, 0, 0, 0, I});
  FormSession F(Macs);
  IScsiConfigIfrNvData Data;
  ASSERT_EQ(F.Extract(&Data), EFI_SUCCESS);
  // Five texts of 17 characters and their four separators fit; a sixth would not.
  std::u16string List = FieldText(Data.IScsiMacAddr, kIScsiKeywordListChars);
  // That is 89 characters. A sixth address with its separator would need 107, more than the 96 the
  // field holds, so the list stops after a whole address and doesn't cut one.
  EXPECT_EQ(List.size(), 5 * 17 + 4u);
  EXPECT_EQ(List.substr(0, 18), u"02:00:00:00:00:01/");
  EXPECT_EQ(Data.IScsiMacAddr[List.size()], 0);
}

TEST(IScsiKeywords, LongTargetHostNameIsShownWithItsNul) {
  FormSession F;
  AddByKeywords(F, 1);
  // Returns the driver's live record, where F.Attempt gives a copy. Writing through it puts a name
  // of the greatest length in place without passing the keyword rules.
  IScsiAttemptRecord *A = IScsiFindAttemptByIndex(1);
  ASSERT_NE(A, nullptr);
  A->SessionConfigData.UseTargetUrl = TRUE;
  // Fills all but the last byte, which is left for the terminating NUL.
  memset(A->SessionConfigData.TargetUrl, 'h', sizeof(A->SessionConfigData.TargetUrl) - 1);
  IScsiConfigIfrNvData Data;
  ASSERT_EQ(F.Extract(&Data), EFI_SUCCESS);
  // The 254 characters and their NUL use the field's 255 characters exactly, so losing the last
  // letter or the NUL would both be noticed.
  EXPECT_EQ(FieldText(Data.Keyword[0].TargetIp, kIScsiTargetAddressChars), std::u16string(254, u'h'));
  EXPECT_EQ(Data.Keyword[0].TargetIp[254], 0);
}

// Every text field of the last attempt slot filled to its last byte, in a buffer whose
// every other byte is text as well: each keyword rule runs on its own field (under the
// sanitizers a read past the buffer's end is caught; the last field ends the buffer).
TEST(IScsiKeywords, EveryFieldAtItsLimit) {
  // Offset counts bytes from the start of the buffer while Chars counts 16-bit characters, hence
  // the doubling when the block is built.
  struct Field {
    size_t Offset, Chars;
  };
  // Slots are counted from zero in the array, so attempt 8 lies seven entries in.
  constexpr size_t kSlot8 = offsetof(IScsiConfigIfrNvData, Keyword) + 7 * sizeof(IScsiKeywordTexts);
  const Field Fields[] = {
      {kSlot8 + offsetof(IScsiKeywordTexts, Isid), kIScsiIsidChars},
      {kSlot8 + offsetof(IScsiKeywordTexts, InitiatorIp), kIScsiAddressChars},
      {kSlot8 + offsetof(IScsiKeywordTexts, InitiatorNetmask), kIScsiAddressChars},
      {kSlot8 + offsetof(IScsiKeywordTexts, InitiatorGateway), kIScsiAddressChars},
      {kSlot8 + offsetof(IScsiKeywordTexts, TargetName), kIScsiNameMaxSize},
      {kSlot8 + offsetof(IScsiKeywordTexts, TargetIp), kIScsiTargetAddressChars},
      {kSlot8 + offsetof(IScsiKeywordTexts, Lun), kIScsiLunChars},
      {kSlot8 + offsetof(IScsiKeywordTexts, ChapName), kIScsiChapNameSize},
      {kSlot8 + offsetof(IScsiKeywordTexts, ChapSecret), kIScsiChapSecretSize},
      {kSlot8 + offsetof(IScsiKeywordTexts, ReverseChapName), kIScsiChapNameSize},
      {kSlot8 + offsetof(IScsiKeywordTexts, ReverseChapSecret), kIScsiChapSecretSize},
      {offsetof(IScsiConfigIfrNvData, IScsiMacAddr), kIScsiKeywordListChars},
      {offsetof(IScsiConfigIfrNvData, IScsiAttemptOrder), kIScsiKeywordListChars},
      {offsetof(IScsiConfigIfrNvData, IScsiAddAttempts), kIScsiKeywordListChars},
      {offsetof(IScsiConfigIfrNvData, IScsiDeleteAttempts), kIScsiKeywordListChars},
  };
  FormSession F;
  ASSERT_EQ(F.SetKeyword("iSCSIMacAddr", u"0A:BB:CC:DD:EE:FF"), EFI_SUCCESS);
  ASSERT_EQ(F.SetKeyword("iSCSIAddAttempts", u"attempt:8"), EFI_SUCCESS);
  // Chap type 1 and an enabled boot mode are set so that the secret rules apply, the reverse ones
  // included. The rule table uses the same pair to have a short reverse secret refused.
  ASSERT_EQ(F.SetKeywordNumber("iSCSIChapType:8", 1, 1), EFI_SUCCESS);
  ASSERT_EQ(F.SetKeywordNumber("iSCSIBootEnable:8", 1, 1), EFI_SUCCESS);
  // The saved variable's raw bytes, taken after the setup, so the comparison at the end covers the
  // stored form of the whole attempt.
  std::vector<uint8_t> Before = F.Variable(u"Attempt 8", gEfiIScsiInitiatorNameProtocolGuid);
  for (const Field &Fd : Fields) {
    // The field first (its offset names the keyword), then the rest of the buffer.
    std::vector<uint8_t> Text(Fd.Chars * 2);
    // Only the low bytes are written. The high bytes stay zero from the vector's construction, so
    // each pair reads as the character 7.
    for (size_t I = 0; I < Fd.Chars; I++) Text[2 * I] = '7';
    std::vector<uint8_t> Rest(sizeof(IScsiConfigIfrNvData) - Fd.Offset - Text.size());
    // Comparing I + 1 with the size keeps the loop from wrapping when Rest is empty, and leaves an
    // odd last byte at zero.
    for (size_t I = 0; I + 1 < Rest.size(); I += 2) Rest[I] = '1';
    std::vector<std::pair<size_t, std::vector<uint8_t>>> Blocks = {{Fd.Offset, Text}};
    // The reverse secret of slot 8 ends the buffer and leaves no rest, so that case sends a single
    // block.
    if (!Rest.empty()) Blocks.push_back({Fd.Offset + Text.size(), Rest});
    F.Popups.clear();
    // Only failure is required, since the status depends on the field: a MAC list without a
    // matching controller gives EFI_NOT_FOUND, a bad add list EFI_INVALID_PARAMETER.
    EXPECT_NE(F.Route(Blocks), EFI_SUCCESS) << Fd.Offset;
  }
  // Nothing that was refused reached the record.
  EXPECT_EQ(F.Variable(u"Attempt 8", gEfiIScsiInitiatorNameProtocolGuid), Before);
  IScsiConfigIfrNvData Data;
  // The form must still be readable after all the refused buffers.
  ASSERT_EQ(F.Extract(&Data), EFI_SUCCESS);
}

}  // namespace
}  // namespace tarnwick_form_test

namespace tarnwick_form_test {
namespace {

// The keyword questions of label 0x6000 in the registered form: for N = 1 to 8, each
// keyword's question id, storage offset and width, and its x-UEFI-ns name.
TEST(IScsiKeywords, KeywordQuestionsOfEveryAttempt) {
  // Exports the registered form, collects its string and numeric questions by id, then compares
  // them with the table for all eight attempts.
  FormSession F;
  struct Row {
    const char *Keyword;
    // Ids advance by one per attempt in all rows, but offsets don't. With Step 2,
    // iSCSIConnectTimeout:2 lies at 0xFEA + 4 = 0xFEE; with Step 0, the text lies in a block of
    // 1698 bytes per attempt, so iSCSIISID:2 is at 0x102C + 1698 = 0x16CE.
    unsigned Id0, Offset0, Step;  // id = Id0 + N, offset = Offset0 + Step * N (K rows: 1698 x (N - 1))
    bool Text;
    unsigned Max;  // strings: characters; numerics: the width in bytes
  } Rows[] = {
      {"iSCSIAttemptName:%d", 0x9F13, 0xEFC, 24, true, 12},
      {"iSCSIBootEnable:%d", 0x9FD3, 0xFD3, 1, false, 1},
      {"iSCSIIpAddressType:%d", 0x9FDB, 0xFDB, 1, false, 1},
      {"iSCSIConnectRetry:%d", 0x9FE3, 0xFE3, 1, false, 1},
      {"iSCSIConnectTimeout:%d", 0x9FEB, 0xFEA, 2, false, 2},
      {"iSCSIISID:%d", 0xA02B, 0x102C, 0, true, 13},
      {"iSCSIInitiatorInfoViaDHCP:%d", 0x9FFB, 0xFFB, 1, false, 1},
      {"iSCSIInitiatorIpAddress:%d", 0xA045, 0x1046, 0, true, 16},
      {"iSCSIInitiatorNetmask:%d", 0xA065, 0x1066, 0, true, 16},
      {"iSCSIInitiatorGateway:%d", 0xA085, 0x1086, 0, true, 16},
      {"iSCSITargetInfoViaDHCP:%d", 0xA003, 0x1003, 1, false, 1},
      {"iSCSITargetTcpPort:%d", 0xA00B, 0x100A, 2, false, 2},
      {"iSCSITargetName:%d", 0xA0A5, 0x10A6, 0, true, 223},
      {"iSCSITargetIpAddress:%d", 0xA265, 0x1266, 0, true, 40},
      {"iSCSILUN:%d", 0xA463, 0x1464, 0, true, 20},
      {"iSCSIAuthenticationMethod:%d", 0xA01B, 0x101B, 1, false, 1},
      {"iSCSIChapType:%d", 0xA023, 0x1023, 1, false, 1},
      {"iSCSIChapUsername:%d", 0xA48D, 0x148E, 0, true, 126},
      {"iSCSIChapSecret:%d", 0xA58B, 0x158C, 0, true, 16},
      {"iSCSIReverseChapUsername:%d", 0xA5AD, 0x15AE, 0, true, 126},
      {"iSCSIReverseChapSecret:%d", 0xA6AB, 0x16AC, 0, true, 16},
  };
  // The form's questions by id: offset, width or max, prompt.
  struct Question {
    unsigned Offset, Max;
    EFI_STRING_ID Prompt;
    bool Text;
  };
  std::map<unsigned, Question> Questions;
  UINTN Size = 0;
  // The first call passes a size of zero only to learn how large the buffer must be; the second
  // call fills it.
  ASSERT_EQ(gHiiDatabase->ExportPackageLists(gHiiDatabase, mCallbackInfo->RegisteredHandle, &Size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> List(Size);
  ASSERT_EQ(gHiiDatabase->ExportPackageLists(gHiiDatabase, mCallbackInfo->RegisteredHandle, &Size,
                                             reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data())),
            EFI_SUCCESS);
  for (size_t At = sizeof(EFI_HII_PACKAGE_LIST_HEADER); At + 4 <= List.size();) {
    uint32_t Header;
    memcpy(&Header, &List[At], 4);
    // A package header packs the length into its low 24 bits and the type into the top 8. The
    // length includes the header itself.
    size_t Length = Header & 0xFFFFFF;
    // A length below the header's own size would stall or misplace the walk, so the test stops
    // there.
    ASSERT_GE(Length, 4u);
    if ((Header >> 24) == EFI_HII_PACKAGE_FORMS) {
      for (size_t Op = At + 4; Op + 2 <= At + Length;) {
        // The top bit of the second byte marks an opcode that opens a scope and isn't part of the
        // length, so it is masked off.
        uint8_t Code = List[Op], OpLength = List[Op + 1] & 0x7F;
        ASSERT_GE(OpLength, 2);
        // Reads a little-endian 16-bit value relative to the current opcode. In a question opcode
        // the prompt is at byte 2, the question id at 6 and the storage offset at 10.
        auto U16At = [&](size_t Off) { return unsigned(List[Op + Off] | List[Op + Off + 1] << 8); };
        // Byte 14 of a string opcode is its maximum length in characters.
        if (Code == EFI_IFR_STRING_OP)
          Questions[U16At(6)] = {U16At(10), List[Op + 14], (EFI_STRING_ID)U16At(2), true};
        // The low two bits of a numeric's flags hold its size as a power of two: 0 means one byte,
        // 1 means two.
        if (Code == EFI_IFR_NUMERIC_OP)
          Questions[U16At(6)] = {U16At(10), 1u << (List[Op + 13] & 3), (EFI_STRING_ID)U16At(2), false};
        Op += OpLength;
      }
    }
    At += Length;
  }
  for (const Row &R : Rows) {
    for (unsigned N = 1; N <= 8; N++) {
      unsigned Offset = R.Step != 0 ? R.Offset0 + R.Step * N : R.Offset0 + 1698 * (N - 1);
      char Name[48];
      snprintf(Name, sizeof(Name), R.Keyword, N);
      auto Found = Questions.find(R.Id0 + N);
      ASSERT_NE(Found, Questions.end()) << Name;
      EXPECT_EQ(Found->second.Offset, Offset) << Name;
      EXPECT_EQ(Found->second.Max, R.Max) << Name;
      EXPECT_EQ(Found->second.Text, R.Text) << Name;
      // The keyword name is the question's prompt string in the language x-UEFI-ns, which ties a
      // keyword to its question. The fetched string is pool memory that this loop frees after
      // comparing it.
      CHAR16 *Keyword = HiiStringFetch(mCallbackInfo->RegisteredHandle, Found->second.Prompt, "x-UEFI-ns");
      ASSERT_NE(Keyword, nullptr) << Name;
      EXPECT_EQ(U8(reinterpret_cast<char16_t *>(Keyword)), Name);
      gBS->FreePool(Keyword);
    }
  }
}

}  // namespace
}  // namespace tarnwick_form_test
