/*
 * Checks the in-place quick sort and its compare functions on integers, text pointers and device
 * paths. The fixture supplies fake text conversion and collation protocols, which the compare
 * functions reach through cached globals; those are reset around each fixture test so that no
 * pointer to an earlier fake survives. Device path sorting runs the whole chain, from the sort
 * through text conversion to collation, while the last test removes collation to reach the
 * built-in case folding. Teardown also checks that scratch space and converted texts went back to
 * the pool.
 */
#include <Library/DevicePathLib.h>
#include <Library/SortLib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "FakeBootServices.h"
#include "FakeCollation.h"
#include "FakeDevicePath.h"
#include "FakeMachine.h"

namespace {

using zorn_test::DevicePathBuilder;

// Compares instead of subtracting, since a difference of two ints can overflow.
INTN EFIAPI CompareInts(CONST VOID *A, CONST VOID *B) {
  int X = *static_cast<const int *>(A), Y = *static_cast<const int *>(B);
  return X < Y ? -1 : (X > Y ? 1 : 0);
}

class SortLib : public ::testing::Test {
 protected:
  void SetUp() override {
    // A cached pointer skips the lookup, so one left by an earlier test would bypass the fakes
    // installed below.
    mDevicePathLibDevicePathUtilities = nullptr;
    mDevicePathToText = nullptr;
    mSortLibCollation = nullptr;
    Services.InstallProtocol(Services.NewHandle(), gEfiDevicePathToTextProtocolGuid, &Paths.ToText);
    Services.InstallProtocol(Services.NewHandle(), gEfiUnicodeCollation2ProtocolGuid, &Collation.Protocol);
  }
  void TearDown() override {
    mDevicePathToText = nullptr;
    mSortLibCollation = nullptr;
    EXPECT_TRUE(Services.LivePool.empty()) << "leaked pool";
  }
  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Services;
  zorn_test::FakeDevicePathProtocols Paths;
  zorn_test::FakeCollation Collation;
};

TEST_F(SortLib, QuickSortPartitionSortsAnyInput) {
  // The fixed seed gives the same values in every run, so a failure can be repeated.
  std::mt19937 Random(7);
  for (size_t Count : {0u, 1u, 2u, 3u, 17u, 200u}) {
    for (int Shape = 0; Shape < 4; Shape++) {
      std::vector<int> Values(Count);
      for (size_t Index = 0; Index < Count; Index++) {
        // The shapes are random values from 0 to 49, which must repeat at a count of 200, then
        // ascending, descending and all equal. The last three give lopsided partitions.
        Values[Index] = Shape == 0   ? int(Random() % 50)
                        : Shape == 1 ? int(Index)
                        : Shape == 2 ? int(Count - Index)
                                     : 5;
      }
      std::vector<int> Expected = Values;
      std::sort(Expected.begin(), Expected.end());
      // The sort needs room for exactly one element to exchange two of them.
      int Scratch = 0;
      QuickSortPartition(Values.data(), Values.size(), sizeof(int), CompareInts, &Scratch);
      EXPECT_EQ(Values, Expected) << "count " << Count << " shape " << Shape;
    }
  }
}

// The range starts inverted, so the first comparison sets both ends.
uintptr_t LowestStack = UINTPTR_MAX;
uintptr_t HighestStack = 0;

INTN EFIAPI CompareIntsNotingStack(CONST VOID *A, CONST VOID *B) {
  // The address of a local variable stands for the current stack depth; the spread between the
  // extremes shows how deep the sort recursed.
  volatile int Marker = 0;
  uintptr_t Here = reinterpret_cast<uintptr_t>(&Marker);
  LowestStack = std::min(LowestStack, Here);
  HighestStack = std::max(HighestStack, Here);
  return CompareInts(A, B);
}

TEST_F(SortLib, SortedInputDoesNotRecurseOnceAnElement) {
  // Sorted input puts every element but the pivot on one side. Recursing into the
  // smaller side keeps the stack flat; recursing into the larger one would take one
  // frame per element (thousands of frames here).
  std::vector<int> Values(3000);
  for (size_t Index = 0; Index < Values.size(); Index++) Values[Index] = int(Index);
  int Scratch = 0;
  QuickSortPartition(Values.data(), Values.size(), sizeof(int), CompareIntsNotingStack, &Scratch);
  EXPECT_TRUE(std::is_sorted(Values.begin(), Values.end()));
  // A frame for each of the 3000 elements would fit into 64 KiB only at under 22 bytes a frame, so
  // recursion per element exceeds the limit.
  EXPECT_LT(HighestStack - LowestStack, 64u * 1024);
}

// "FS0" has to land between "alpha" and "fs1"; by plain character codes the capital F would put it
// before "alpha".
TEST_F(SortLib, DevicePathsSortNullFirstThenByTextIgnoringCase) {
  auto Fs1 = DevicePathBuilder().File(u"fs1").Build();
  auto Fs0 = DevicePathBuilder().File(u"FS0").Build();
  auto Alpha = DevicePathBuilder().File(u"alpha").Build();
  std::vector<EFI_DEVICE_PATH_PROTOCOL *> Array = {reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Fs1.data()),
                                                   nullptr,
                                                   reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Alpha.data()),
                                                   reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Fs0.data())};
  QuickSortEntries(Array.data(), Array.size());
  EXPECT_EQ(Array[0], nullptr);
  EXPECT_EQ(Array[1], reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Alpha.data()));
  EXPECT_EQ(Array[2], reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Fs0.data()));
  EXPECT_EQ(Array[3], reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Fs1.data()));
  // Shows that the collation protocol did the comparing; the built-in folding would give the same
  // order for these names.
  EXPECT_GT(Collation.Calls, 0u);
  EXPECT_FALSE(Paths.LastDisplayOnly);
  EXPECT_FALSE(Paths.LastAllowShortcuts);
}

TEST_F(SortLib, CompareDevicePathsAsTextEdgeCases) {
  auto A = DevicePathBuilder().File(u"a").Build();
  auto B = DevicePathBuilder().File(u"B").Build();
  EFI_DEVICE_PATH_PROTOCOL *PathA = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(A.data());
  EFI_DEVICE_PATH_PROTOCOL *PathB = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(B.data());
  EFI_DEVICE_PATH_PROTOCOL *Null = nullptr;
  EXPECT_EQ(CompareDevicePathsAsText(&Null, &Null), 0);
  EXPECT_EQ(CompareDevicePathsAsText(&Null, &PathA), -1);
  EXPECT_EQ(CompareDevicePathsAsText(&PathA, &Null), 1);
  // The case matters here: 'B' is 0x42 and 'a' is 0x61, so a comparison by code would give the
  // opposite sign.
  EXPECT_LT(CompareDevicePathsAsText(&PathA, &PathB), 0);
  EXPECT_EQ(CompareDevicePathsAsText(&PathA, &PathA), 0);
  // From here on, converting PathA to text fails. A path without text sorts before one with text,
  // whichever argument it is.
  Paths.FailText.insert(PathA);
  EXPECT_EQ(CompareDevicePathsAsText(&PathA, &PathB), -1);
  EXPECT_EQ(CompareDevicePathsAsText(&PathB, &PathA), 1);
}

TEST_F(SortLib, TextsCompareIgnoringCase) {
  // The elements are pointers, so the sort moves pointers and leaves the texts alone; the scratch
  // space is one pointer wide.
  const CHAR16 *Names[] = {u"beta", u"ALPHA", u"Gamma", u"alpha2"};
  CHAR16 *Scratch = nullptr;
  QuickSortPartition(Names, 4, sizeof(Names[0]), CompareTextIgnoringCase, &Scratch);
  EXPECT_EQ(std::u16string(Names[0]), u"ALPHA");
  EXPECT_EQ(std::u16string(Names[1]), u"alpha2");
  EXPECT_EQ(std::u16string(Names[2]), u"beta");
  EXPECT_EQ(std::u16string(Names[3]), u"Gamma");
}

// With nothing installed the lookup fails and the folded comparison decides: the first two letters
// match, then 'C' minus 'D' gives -1.
TEST(SortLibAbsent, WithoutCollationTextsStillCompareIgnoringCase) {
  zorn_test::FakeBootServices Services;
  mSortLibCollation = nullptr;
  const CHAR16 *A = u"abc", *B = u"ABD";
  EXPECT_LT(CompareTextIgnoringCase(&A, &B), 0);
  EXPECT_EQ(CompareTextIgnoringCase(&A, &A), 0);
}

}  // namespace
