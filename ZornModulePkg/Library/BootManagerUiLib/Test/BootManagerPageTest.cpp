// The boot manager page's callback on the host platform with the boot manager's
// stand-ins: a question past the options read again, the BBS grouping's write, and the
// statuses of the other actions.
#include <BootManagerPlatform.h>
#include <Library/BootManagerUiLib.h>

namespace {

using bm_test::Bytes;

const Bytes kBbsFloppy = {0x05, 0x01, 9, 0, 0x01, 0x00, 0, 0, 0, 0x7F, 0xFF, 4, 0};

Bytes Bbs(const std::u16string &Description) {
  return bm_test::StoredOption(1, (uint16_t)kBbsFloppy.size(), Description, kBbsFloppy);
}

EFI_STATUS Action(EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Question, bool WithValue = true) {
  EFI_IFR_TYPE_VALUE Value{};
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  return BootManagerPageFormAction(nullptr, Action, Question, EFI_IFR_TYPE_ACTION,
                                   WithValue ? &Value : nullptr, &Request);
}

// The list is read again when an option is chosen: a question past its end (the list
// shrank since the page was drawn) boots nothing and rebuilds the page.
TEST(BootManagerPage, AQuestionPastTheOptionsBootsNothing) {
  bm_test::BootManagerPlatform B;
  B.Put(u"Boot0001", bm_test::ValidOption(u"Only"));
  B.PutOrder(u"BootOrder", {1});
  EXPECT_EQ(Action(EFI_BROWSER_ACTION_CHANGED, 2), EFI_SUCCESS);
  EXPECT_NE(B.P.DebugLog().find("question 0x2 is past the 1 options"), std::string::npos) << B.P.DebugLog();
  EXPECT_EQ(B.P.DebugLog().find("[Bds]Booting"), std::string::npos);
  EXPECT_FALSE(B.Has(u"BootCurrent"));

  EXPECT_EQ(Action(EFI_BROWSER_ACTION_CHANGED, 1, false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Action(EFI_BROWSER_ACTION_CHANGING, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(Action(EFI_BROWSER_ACTION_FORM_OPEN, 1), EFI_SUCCESS) << "only 0x1212 rebuilds the list";
}

// Opening the page writes "BootOrder" only when the grouping moved an option.
TEST(BootManagerPage, FormOpenWritesTheOrderOnlyWhenItRegroups) {
  struct Case {
    const char *Name;
    std::vector<uint16_t> Before, After;
  } Cases[] = {{"grouped already", {1, 3, 2}, {1, 3, 2}}, {"regrouped", {1, 2, 3}, {1, 3, 2}}};
  unsigned Writes[2] = {};
  for (unsigned Index = 0; Index < 2; Index++) {
    const Case &C = Cases[Index];
    bm_test::BootManagerPlatform B;
    B.Put(u"Boot0001", Bbs(u"Floppy A"));
    B.Put(u"Boot0002", bm_test::ValidOption(u"Disk B"));
    B.Put(u"Boot0003", Bbs(u"Floppy C"));
    B.PutOrder(u"BootOrder", C.Before);
    B.P.AddVariableWriteCheck([&](const std::u16string &Name, const EFI_GUID &, uint32_t, size_t) {
      if (Name == u"BootOrder") Writes[Index]++;
      return EFI_SUCCESS;
    });
    EXPECT_EQ(Action(EFI_BROWSER_ACTION_FORM_OPEN, 0x1212), EFI_SUCCESS) << C.Name;
    std::vector<uint16_t> Order = B.Order();
    ASSERT_GE(Order.size(), 3u) << C.Name;
    EXPECT_EQ(std::vector<uint16_t>(Order.begin(), Order.begin() + 3), C.After) << C.Name;
  }
  EXPECT_EQ(Writes[1], Writes[0] + 1) << "one write more, the regrouping's";
}

}  // namespace
