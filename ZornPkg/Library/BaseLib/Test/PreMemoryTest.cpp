// Base routines of the pre-memory images: checksum, shift, stack switch, APIC base.
#include <Library/BaseLib.h>
#include <Pi/PiFirmwareFile.h>
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>

#include "FakeMachine.h"

namespace {

TEST(ByteSum8, FileHeaderWithItsChecksumSumsToZero) {
  EFI_FFS_FILE_HEADER Header{};
  Header.Name = {0x1B45CC0A, 0x156A, 0x428A, {0xAF, 0x62, 0x49, 0x86, 0x4D, 0xA0, 0xE6, 0xE6}};
  Header.Type = EFI_FV_FILETYPE_FREEFORM;
  Header.Size[0] = 0x30;
  // State and the file checksum are both 0 here, so summing the whole header gives the same result
  // as leaving them out. The header checksum is also still 0 while the sum is taken; otherwise the
  // old value would be counted in.
  Header.State = 0;
  // The header checksum makes the header (without State and the file checksum) sum to 0.
  Header.IntegrityCheck.Checksum.Header = (UINT8)(0x100 - ByteSum8((UINT8 *)&Header, sizeof(Header)));
  EXPECT_EQ(ByteSum8((UINT8 *)&Header, sizeof(Header)), 0);
  EXPECT_EQ(ByteSum8((UINT8 *)&Header, 0), 0);
  UINT8 Bytes[3] = {0xFF, 0x02, 0x10};
  // 0xFF + 0x02 + 0x10 is 0x111, and only the low byte 0x11 is kept.
  EXPECT_EQ(ByteSum8(Bytes, 3), 0x11);
}

TEST(ByteSum8, RangeThatWrapsIsAnAssertion) {
  zorn_test::FakeMachine Machine;
  // Four bytes from MAX_ADDRESS - 1 would run past the top of the address space. The result must
  // be 0 with one report.
  EXPECT_EQ(ByteSum8((UINT8 *)(UINTN)(MAX_ADDRESS - 1), 4), 0);
  ASSERT_EQ(Machine.Assertions.size(), 1u);
}

TEST(LShiftU64, CountOf64OrMoreIsAnAssertion) {
  zorn_test::FakeMachine Machine;
  EXPECT_EQ(LShiftU64(1, 63), 0x8000000000000000ull);
  EXPECT_TRUE(Machine.Assertions.empty());
  EXPECT_EQ(LShiftU64(1, 64), 0u);
  ASSERT_EQ(Machine.Assertions.size(), 1u);
  EXPECT_NE(Machine.Assertions[0].find("Count < 64"), std::string::npos);
}

TEST(SwitchStack, MisalignedOrMissingArgumentsStop) {
  struct {
    SWITCH_STACK_ENTRY_POINT Entry;
    UINTN Stack;
    const char *Text;
  } Cases[] = {{nullptr, 0x10000, "EntryPoint != ((void *) 0)"},
               {(SWITCH_STACK_ENTRY_POINT)0x1234, 0, "NewStack != ((void *) 0)"},
               {(SWITCH_STACK_ENTRY_POINT)0x1234, 0x10008, "((UINTN)NewStack & (16 - 1)) == 0"}};
  // A fresh FakeMachine per row keeps the reports apart. The last report is compared, so earlier
  // ones do not matter. In the third row 0x10008 & 15 is 8, so the stack is not 16-byte aligned.
  for (auto &C : Cases) {
    zorn_test::FakeMachine Machine;
    SwitchStack(C.Entry, nullptr, nullptr, (VOID *)C.Stack);
    ASSERT_FALSE(Machine.Assertions.empty()) << C.Text;
    EXPECT_NE(Machine.Assertions.back().find(C.Text), std::string::npos) << Machine.Assertions.back();
  }
}

// The entry point runs on the new stack with both contexts; it leaves by a jump back.
jmp_buf gBack;
struct SwitchSeen {
  UINTN StackPointer;
  VOID *Context1, *Context2;
} gSeen;

VOID EFIAPI OnNewStack(VOID *Context1, VOID *Context2) {
  // The frame address is the stack pointer at entry less the saved frame pointer.
  gSeen = {(UINTN)__builtin_frame_address(0) + 8, Context1, Context2};
  // Control goes back to the setjmp in the test, which then returns 1; SwitchStack itself is not
  // expected to return.
  longjmp(gBack, 1);
}

TEST(SwitchStack, EntryRunsOnTheNewStackBelowItsHomeArea) {
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
  GTEST_SKIP() << "a jump back from a foreign stack confuses the address sanitizer's stack bookkeeping";
#endif
  // The alignment and the size, a multiple of 16, make Top pass the alignment check of
  // SwitchStack.
  alignas(16) static uint8_t Stack[0x4000];
  uint8_t *Top = Stack + sizeof(Stack);
  int A = 1, B = 2;
  if (setjmp(gBack) == 0) {
    SwitchStack(OnNewStack, &A, &B, Top);
    FAIL() << "SwitchStack returned";
  }
  EXPECT_EQ(gSeen.Context1, &A);
  EXPECT_EQ(gSeen.Context2, &B);
  // The call pushes an 8-byte return address below the 32-byte home area, so the entry sees Top -
  // 40.
  EXPECT_EQ(gSeen.StackPointer, (UINTN)Top - 32 - 8) << "called below the 32-byte home area";
}

TEST(Paging64Enter, OnlyChecksThenStops) {
  zorn_test::FakeMachine Machine;
  Paging64Enter(0x10, 0, 0, 0, 0x1000);
  EXPECT_EQ(Machine.Assertions.size(), 2u) << "the entry point check, then the stop";
}

TEST(ApicBaseFromMsr, HighHalfAndPageBits) {
  zorn_test::FakeMachine Machine;
  // The low 12 bits (0x900) must be dropped, while the 0xF above bit 31 must survive. A result
  // built from the low half alone would be 0xFEE00000.
  Machine.Msrs[0x1B] = 0x0000000FFEE00900ull;
  EXPECT_EQ(ApicBaseFromMsr(), 0x0000000FFEE00000ull);
  Machine.PortValues[0xCFC] = 0x12345678;
  EXPECT_EQ(PortRead32(0xCFC), 0x12345678u);
}

}  // namespace
