// The token wrappers against a stand-in PCD PPI behind a minimal services table.
#include <Library/PcdLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/Pcd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "FakeMachine.h"

namespace {

// Token values by number, whatever their width. The getters use operator[], which inserts a
// missing token, so an empty map proves that neither a getter nor a setter ran.
std::map<UINTN, UINT64> gTokens;
// What the setters return. They store the value even when this is an error.
EFI_STATUS gSetStatus = EFI_SUCCESS;
bool gPpiInstalled = true;
unsigned gLocates = 0;
PcdPpi gPcd{};

// Answers only for instance 0 of the PCD PPI, and counts refused lookups too.
EFI_STATUS EFIAPI Locate(CONST EFI_PEI_SERVICES **, CONST EFI_GUID *Guid, UINTN Instance,
                         EFI_PEI_PPI_DESCRIPTOR **, VOID **Ppi) {
  gLocates++;
  if (!gPpiInstalled || Instance != 0 || std::memcmp(Guid, &gPcdPpiGuid, sizeof(EFI_GUID)) != 0) {
    return EFI_NOT_FOUND;
  }
  *Ppi = &gPcd;
  return EFI_SUCCESS;
}

UINT32 EFIAPI Get32(UINTN Token) {
  return (UINT32)gTokens[Token];
}
UINT64 EFIAPI Get64(UINTN Token) {
  return gTokens[Token];
}
BOOLEAN EFIAPI GetBool(UINTN Token) {
  return gTokens[Token] != 0;
}
EFI_STATUS EFIAPI Set32(UINTN Token, UINT32 Value) {
  // The comma expression stores the value first and then yields the status.
  return gTokens[Token] = Value, gSetStatus;
}
EFI_STATUS EFIAPI Set64(UINTN Token, UINT64 Value) {
  return gTokens[Token] = Value, gSetStatus;
}
EFI_STATUS EFIAPI SetBool(UINTN Token, BOOLEAN Value) {
  return gTokens[Token] = Value, gSetStatus;
}

struct Fixture {
  Fixture() {
    gTokens.clear();
    gSetStatus = EFI_SUCCESS;
    gPpiInstalled = true;
    gLocates = 0;
    gPcd.Get32 = Get32;
    gPcd.Get64 = Get64;
    gPcd.GetBool = GetBool;
    gPcd.Set32 = Set32;
    gPcd.Set64 = Set64;
    gPcd.SetBool = SetBool;
    Services.LocatePpi = Locate;
    ServicesPointer = &Services;
    // Stores the address of a member, which keeps the table reachable until the fixture is
    // destroyed.
    StorePeiServicesPointer(&ServicesPointer);
  }
  zorn_test::FakeMachine Machine;
  EFI_PEI_SERVICES Services{};
  // A member rather than a constructor local, because its address stays in use after the
  // constructor returns.
  CONST EFI_PEI_SERVICES *ServicesPointer = nullptr;
};

TEST(PeiPcdLib, TokensByNumberAndThePpisStatus) {
  Fixture F;
  EXPECT_EQ(LibPcdSet32S(8, 2), EFI_SUCCESS);
  // This value needs 36 bits, so a 32-bit path would lose it and read back 0.
  EXPECT_EQ(LibPcdSet64S(15, 0x800000000ull), EFI_SUCCESS);
  EXPECT_EQ(LibPcdSetBoolS(3, TRUE), EFI_SUCCESS);
  EXPECT_EQ(LibPcdGet32(8), 2u);
  EXPECT_EQ(LibPcdGet64(15), 0x800000000ull);
  EXPECT_TRUE(LibPcdGetBool(3));
  // Three sets and three gets, each with its own lookup.
  EXPECT_EQ(gLocates, 6u) << "located on every call";
  gSetStatus = EFI_INVALID_PARAMETER;
  EXPECT_EQ(LibPcdSet32S(9, 4), EFI_INVALID_PARAMETER) << "the PPI's status for the caller to assert";
  // A refused set is left to the caller: the wrapper raises no assertion.
  EXPECT_TRUE(F.Machine.Assertions.empty());
}

TEST(PeiPcdLib, MissingPpiAssertsAndNothingIsCalled) {
  Fixture F;
  gPpiInstalled = false;
  EXPECT_EQ(LibPcdGet32(8), 0u);
  EXPECT_EQ(LibPcdSet32S(8, 1), EFI_NOT_FOUND);
  // One from the get and one from the set, both raised by the lookup.
  EXPECT_EQ(F.Machine.Assertions.size(), 2u);
  EXPECT_TRUE(gTokens.empty());
}

}  // namespace
