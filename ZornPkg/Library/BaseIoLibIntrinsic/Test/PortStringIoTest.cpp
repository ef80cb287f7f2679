/*
 * Checks how string port moves choose between one string instruction and a loop of single
 * accesses. Each case programs the fake machine's CPUID leaves and status MSR, asks for the
 * decision, then sends three words and counts which kind of access arrived. A separate test covers
 * reads and zero counts.
 */
#include <Library/IoLib.h>
#include <gtest/gtest.h>

#include "FakeMachine.h"

namespace {

// Each of the four conditions alone is not enough to unroll string port moves.
struct SevCase {
  const char *Name;
  bool Hypervisor;
  // The highest extended leaf the processor reports; below 0x8000001F the encryption leaf must not
  // be consulted.
  uint32_t MaxExtendedLeaf;
  bool Encryption;
  // Only the low two bits count: 1 is encrypted memory with plain register state, 3 adds encrypted
  // register state.
  uint64_t SevStatus;
  bool Unrolled;
};

class UnrolledStringIo : public ::testing::TestWithParam<SevCase> {};

TEST_P(UnrolledStringIo, Decision) {
  const SevCase C = GetParam();
  zorn_test::FakeMachine Machine;
  // Registers are listed as EAX, EBX, ECX, EDX, so the hypervisor bit sits in the third place.
  Machine.CpuidLeaves[{1, 0}] = {0, 0, C.Hypervisor ? 0x80000000u : 0u, 0};
  Machine.CpuidLeaves[{0x80000000u, 0}] = {C.MaxExtendedLeaf, 0, 0, 0};
  Machine.CpuidLeaves[{0x8000001Fu, 0}] = {C.Encryption ? 0x2u : 0u, 0, 0, 0};
  Machine.Msrs[0xC0010131u] = C.SevStatus;
  EXPECT_EQ(NeedsUnrolledStringIo() != 0, C.Unrolled);

  UINT16 Words[3] = {1, 2, 3};
  PortWriteWordString(0x510, 3, Words);
  EXPECT_EQ(Machine.StringWrites, C.Unrolled ? 0u : 1u);
  EXPECT_EQ(Machine.SingleWritesTo(0x510), C.Unrolled ? 3u : 0u);
  // Whichever path ran, the port must receive the same six bytes, low byte first. The explicit
  // length is needed because the literal holds NULs, at which a plain string conversion would
  // stop.
  EXPECT_EQ(Machine.PortOutput[0x510], std::string("\1\0\2\0\3\0", 6));
}

// Each row after the first changes one input of AllFour, so a failure points at the condition that
// was ignored. EncryptedState shows that the status is compared as a pair: 3 & 3 is not 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnrolledStringIo,
    ::testing::Values(SevCase{"AllFour", true, 0x8000001F, true, 1, true},
                      SevCase{"NoHypervisor", false, 0x8000001F, true, 1, false},
                      SevCase{"LeafMissing", true, 0x8000001E, true, 1, false},
                      SevCase{"NoEncryption", true, 0x8000001F, false, 1, false},
                      SevCase{"EncryptedState", true, 0x8000001F, true, 3, false},
                      SevCase{"SevOff", true, 0x8000001F, true, 0, false}),
    [](const ::testing::TestParamInfo<SevCase> &Info) { return std::string(Info.param.Name); });

TEST(PortStringIo, ReadsFillConsecutivePlacesAndZeroCountMovesNothing) {
  zorn_test::FakeMachine Machine;
  // Puts the machine in the state that forces single accesses, so the reads can be counted one by
  // one.
  Machine.EnableSevWithoutEs();
  Machine.PortValues[0x511] = 0xAB;
  UINT8 Bytes[4] = {};
  PortReadByteString(0x511, 4, Bytes);
  EXPECT_EQ(Machine.ReadsOf(0x511), 4u);
  for (UINT8 Byte : Bytes) EXPECT_EQ(Byte, 0xAB);
  // A zero count returns before a path is chosen, so the read count stays at 4 and no write
  // appears.
  PortReadDwordString(0x511, 0, Bytes);
  PortWriteDwordString(0x511, 0, Bytes);
  EXPECT_EQ(Machine.ReadsOf(0x511), 4u);
  EXPECT_EQ(Machine.SingleWritesTo(0x511), 0u);
}

}  // namespace
