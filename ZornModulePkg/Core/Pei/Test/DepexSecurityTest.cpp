// Dependency expressions against the installed PPIs, and the security check without and
// with a security PPI.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CoreFixture.h"

namespace {

using pei_test::CoreFixture;

// The fixture of the expression tests installs the first GUID and not the second.
const EFI_GUID kInstalled = pei_test::TestGuid(0x100), kMissing = pei_test::TestGuid(0x200);

// A push is opcode 0x02 followed by the 16 GUID bytes, 17 bytes in all.
std::vector<uint8_t> Push(const EFI_GUID &Guid) {
  std::vector<uint8_t> Out = {0x02};
  Out.insert(Out.end(), (const uint8_t *)&Guid, (const uint8_t *)&Guid + 16);
  return Out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> Parts) {
  std::vector<uint8_t> Out;
  for (auto &P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

struct DepexCase {
  const char *Name;
  std::vector<uint8_t> Expression;
  bool Result;
};

class Depex : public ::testing::TestWithParam<DepexCase> {};

// Evaluates the expression against a started core with one additional PPI. Malformed expressions
// must come out as false, the same as unmet ones.
TEST_P(Depex, Evaluates) {
  CoreFixture Core;
  Core.Start();
  int Interface = 0;
  // A local copy, because the descriptor takes a pointer to a GUID that is not const.
  EFI_GUID Guid = kInstalled;
  EFI_PEI_PPI_DESCRIPTOR Ppi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &Guid,
                                &Interface};
  ASSERT_EQ(Core.Table().InstallPpi(Core.Services(), &Ppi), EFI_SUCCESS);
  const DepexCase &C = GetParam();
  // An unaligned copy: operands are read wherever the section puts them.
  std::vector<uint8_t> Buffer(C.Expression.size() + 1);
  memcpy(Buffer.data() + 1, C.Expression.data(), C.Expression.size());
  EXPECT_EQ(EvaluateDepex(&Core.Private, Buffer.data() + 1, C.Expression.size()), C.Result);
}

// Count pushes need Count - 1 ANDs (0x03) to leave one value for the end opcode 0x08. The pushes
// come first, so the stack really gets Count values deep: 64 pushes make 1088 + 63 + 1 = 1152
// bytes.
std::vector<uint8_t> ManyPushes(size_t Count) {
  std::vector<uint8_t> Out;
  for (size_t Index = 0; Index < Count; Index++) {
    auto P = Push(kInstalled);
    Out.insert(Out.end(), P.begin(), P.end());
  }
  for (size_t Index = 1; Index < Count; Index++) Out.push_back(0x03);
  Out.push_back(0x08);
  return Out;
}

// Opcodes used: 0x03 AND, 0x04 OR, 0x05 NOT, 0x06 true, 0x07 false, 0x08 end. The stack holds 64
// values, so the 65th push fails although its PPI is installed. The end needs exactly one value
// left, and an operator needs its operands. Before (0x00) and After (0x01) give false here, and a
// push with 2 of its 16 GUID bytes must not be read past the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, Depex,
    ::testing::Values(
        DepexCase{"Installed", Cat({Push(kInstalled), {0x08}}), true},
        DepexCase{"Missing", Cat({Push(kMissing), {0x08}}), false},
        DepexCase{"AndWithOneMissing", Cat({Push(kInstalled), Push(kMissing), {0x03, 0x08}}), false},
        DepexCase{"OrWithOneMissing", Cat({Push(kMissing), Push(kInstalled), {0x04, 0x08}}), true},
        DepexCase{"NotMissing", Cat({Push(kMissing), {0x05, 0x08}}), true},
        DepexCase{"TrueAndFalse", {0x06, 0x07, 0x03, 0x08}, false},
        DepexCase{"SixtyFourPushes", ManyPushes(64), true},
        DepexCase{"SixtyFivePushes", ManyPushes(65), false},
        DepexCase{"EndWithTwoLeft", {0x06, 0x06, 0x08}, false},
        DepexCase{"AndOfOne", {0x06, 0x03, 0x08}, false}, DepexCase{"NotOfNothing", {0x05, 0x08}, false},
        DepexCase{"Before", Cat({{0x00}, Push(kInstalled), {0x08}}), false},
        DepexCase{"After", Cat({{0x01}, Push(kInstalled), {0x08}}), false},
        DepexCase{"UnknownOpcode", {0x06, 0x09, 0x08}, false}, DepexCase{"NoEnd", {0x06}, false},
        DepexCase{"PushCutShort", {0x02, 0x01, 0x02}, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Holds the answer that the fake PPI gives and the status it was passed, as the function has no
// other link to the test.
struct Verdict {
  EFI_STATUS Status;
  BOOLEAN Defer;
  UINT32 SeenStatus;
} gVerdict;
EFI_STATUS EFIAPI Authenticate(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_SECURITY2_PPI *, UINT32 Status,
                               EFI_PEI_FV_HANDLE, EFI_PEI_FILE_HANDLE, BOOLEAN *Defer) {
  gVerdict.SeenStatus = Status;
  *Defer = gVerdict.Defer;
  return gVerdict.Status;
}

// Covers the default rule first, then the PPI's verdict. Without a PPI, 0x02 combined with 0x04 or
// 0x08 is a violation; other values, even 0x04 with 0x08, give "not found".
TEST(ModuleSecurity, WithoutAndWithASecurityPpi) {
  CoreFixture Core;
  Core.Start();
  struct {
    UINT32 Status;
    EFI_STATUS Result;
  } Plain[] = {{0, EFI_NOT_FOUND},
               {0x02, EFI_NOT_FOUND},
               {0x02 | 0x04, EFI_SECURITY_VIOLATION},
               {0x02 | 0x08, EFI_SECURITY_VIOLATION},
               {0x04 | 0x08, EFI_NOT_FOUND}};
  // Null handles will do, since the default rule looks at the status value alone.
  for (auto &C : Plain) EXPECT_EQ(CheckModuleSecurity(&Core.Private, nullptr, nullptr, C.Status), C.Result);

  EFI_PEI_SECURITY2_PPI Security = {Authenticate};
  // Set directly in the record, which skips the notification that normally fills it.
  Core.Private.SecurityPpi = &Security;
  gVerdict = {EFI_SUCCESS, FALSE, 0};
  // 0x0A is 0x02 with 0x08, a violation in the table above. Success here shows that the PPI
  // replaces the default rule, and SeenStatus shows that it got the value unchanged.
  EXPECT_EQ(CheckModuleSecurity(&Core.Private, nullptr, nullptr, 0x0A), EFI_SUCCESS) << "the PPI decides";
  EXPECT_EQ(gVerdict.SeenStatus, 0x0Au);
  gVerdict = {EFI_SUCCESS, TRUE, 0};
  // Success with the defer flag set still must not let the module run, so it becomes a violation.
  EXPECT_EQ(CheckModuleSecurity(&Core.Private, nullptr, nullptr, 0), EFI_SECURITY_VIOLATION) << "deferred";
  gVerdict = {EFI_ACCESS_DENIED, FALSE, 0};
  // An error from the PPI is returned as it is, not turned into a violation.
  EXPECT_EQ(CheckModuleSecurity(&Core.Private, nullptr, nullptr, 0), EFI_ACCESS_DENIED);
}

}  // namespace
