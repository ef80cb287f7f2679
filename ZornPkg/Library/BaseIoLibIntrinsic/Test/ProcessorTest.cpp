// The processor-state routines reach the machine model of the processor that runs them.
#include <Library/ProcessorLib.h>
#include <gtest/gtest.h>

#include "FakeMachine.h"

namespace {

// Machine.Current selects whose registers the routines reach. Tables and the task register are
// loaded on processor 0, checked to be absent on the second, then read again on processor 0 to
// show that the switch did not disturb them.
TEST(ProcessorState, DescriptorTablesAreKeptPerProcessor) {
  zorn_test::FakeMachine Machine;
  size_t Second = Machine.AddProcessor();

  IA32_DESCRIPTOR Idtr{};
  AsmReadIdtr(&Idtr);
  EXPECT_EQ(Idtr.Limit, 0x0FFF);
  EXPECT_EQ((UINTN)Idtr.Base, (UINTN)(Machine.Processors[0].IdtMemory + 8));

  IA32_DESCRIPTOR Loaded = {0x7F, 0x123450};
  AsmWriteIdtr(&Loaded);
  AsmWriteGdtr(&Loaded);
  AsmWriteTr(0x28);
  Machine.Current = Second;
  AsmReadIdtr(&Idtr);
  EXPECT_EQ((UINTN)Idtr.Base, (UINTN)(Machine.Processors[Second].IdtMemory + 8))
      << "the second processor's own";
  // The 0x28 loaded above belongs to processor 0, so the second still has its initial selector.
  EXPECT_EQ(AsmReadTr(), 0);

  Machine.Current = 0;
  IA32_DESCRIPTOR Gdtr{};
  AsmReadIdtr(&Idtr);
  AsmReadGdtr(&Gdtr);
  EXPECT_EQ(Idtr.Limit, 0x7F);
  EXPECT_EQ((UINTN)Idtr.Base, 0x123450u);
  EXPECT_EQ((UINTN)Gdtr.Base, 0x123450u);
  EXPECT_EQ(AsmReadTr(), 0x28);
}

TEST(ProcessorState, ControlRegistersInterruptFlagHaltAndFlush) {
  zorn_test::FakeMachine Machine;
  EXPECT_EQ(AsmReadCr0() & 0x80000001u, 0x80000001u) << "long mode: paging and protection on";
  EXPECT_EQ(AsmWriteCr3(0x9000), 0x9000u);
  AsmWriteCr2(0xDEAD);
  // ORs the bit into the value read, so the other CR4 bits keep their settings.
  AsmWriteCr4(AsmReadCr4() | 0x10);
  EXPECT_EQ(AsmReadCr3(), 0x9000u);
  EXPECT_EQ(AsmReadCr2(), 0xDEADu);
  EXPECT_EQ(AsmReadCr4() & 0x10, 0x10u);

  EXPECT_FALSE(GetInterruptState());
  EnableInterrupts();
  EXPECT_TRUE(GetInterruptState());
  // SetInterruptState returns the state it was asked to set, not the earlier one; interrupts were
  // on here and the result is still FALSE.
  EXPECT_FALSE(SetInterruptState(FALSE));
  EXPECT_FALSE(GetInterruptState());

  CpuSleep();
  AsmWbinvd();
  AsmWbinvd();
  EXPECT_EQ(Machine.Cpu().Halts, 1u);
  EXPECT_EQ(Machine.Cpu().CacheFlushes, 2u);
}

TEST(ProcessorState, BareMachineReadsZero) {
  // The pointer is global, so it is put back before the expectations, and later tests find the
  // model they had.
  HOST_MACHINE_MODEL *Saved = gHostMachineModel;
  gHostMachineModel = nullptr;
  // Nonzero starting values prove that the read stores zeros rather than leaving the descriptor
  // alone. The write and the halt need only return without a model.
  IA32_DESCRIPTOR Idtr = {1, 2};
  AsmReadIdtr(&Idtr);
  AsmWriteCr0(5);
  CpuSleep();
  gHostMachineModel = Saved;
  EXPECT_EQ(Idtr.Limit, 0);
  EXPECT_EQ((UINTN)Idtr.Base, 0u);
}

}  // namespace
