// Local APIC access in either mode, IPIs, virtual-wire set-up and APIC id decoding.
#include <Library/BaseLib/Arithmetic.h>
#include <Library/IoLib.h>
#include <Library/LocalApicLib.h>
#include <Library/ProcessorLib.h>

namespace {

// Both bits belong to the APIC base MSR; x2APIC mode needs the enable bit and this one set
// together.
constexpr UINT64 kApicBaseExtd = (1u << 10);
constexpr UINT64 kApicBaseEnable = (1u << 11);
constexpr UINT32 kIcrDeliveryStatus = (1u << 12);
constexpr UINT32 kLvtMask = (1u << 16);
constexpr UINT32 kDefaultApicBase = 0xFEE00000u;
// Sub-leaves of CPUID 0xB walked at most: a level type that never reads 2 or 0 ends here.
constexpr UINT32 kMaxTopologyLevels = 256;

// Leaf numbers must be checked against this before use: an Intel processor answers a leaf above
// its maximum with data of its highest basic leaf, which could pass for a real topology.
UINT32 MaxBasicLeaf() {
  UINT32 Max = 0;
  AsmCpuid(0, &Max, NULL, NULL, NULL);
  return Max;
}

UINT32 MaxExtendedLeaf() {
  UINT32 Max = 0;
  AsmCpuid(CPUID_EXTENDED_FUNCTION, &Max, NULL, NULL, NULL);
  return Max;
}

// CPUID 0xB exists and reports a topology.
BOOLEAN TopologyLeafPresent() {
  if (MaxBasicLeaf() < 0xB) return FALSE;
  UINT32 Ebx = 0;
  AsmCpuidEx(0xB, 0, NULL, &Ebx, NULL, NULL);
  // EBX bits 15:0 count the logical processors at this level; a processor that lists the leaf
  // without implementing it returns zero there.
  return (Ebx & 0xFFFF) != 0;
}

// Spins with no time limit until the last IPI has been accepted. ApicIpiSend calls it on the xAPIC
// path alone, as the x2APIC ICR has no delivery status bit.
VOID WaitForIcrIdle() {
  while ((ReadLocalApicReg(XAPIC_ICR_LOW_OFFSET) & kIcrDeliveryStatus) != 0) {
    CpuPause();
  }
}

}  // namespace

extern "C" {

// Guards each access to the APIC base MSR, since RDMSR of an absent register faults. The family is
// bits 11:8 of EAX: 0x543 gives 5 and FALSE, 0x306A9 gives 6 and TRUE.
BOOLEAN EFIAPI ApicBaseMsrPresent(VOID) {
  UINT32 Eax = 0;
  AsmCpuid(CPUID_VERSION_INFO, &Eax, NULL, NULL, NULL);
  UINT32 Family = (Eax >> 8) & 0xF;
  return Family == 4 || Family == 5 ? FALSE : TRUE;
}

// The mode is read from the MSR on every call and not cached, because it belongs to the processor
// that runs this and processors may differ during a switch.
UINTN EFIAPI ApicModeGet(VOID) {
  if (!ApicBaseMsrPresent()) return LOCAL_APIC_MODE_XAPIC;
  UINT64 Base = AsmReadMsr64(MSR_IA32_APIC_BASE);
  ASSERT((Base & kApicBaseEnable) != 0);
  return (Base & kApicBaseExtd) != 0 ? LOCAL_APIC_MODE_X2APIC : LOCAL_APIC_MODE_XAPIC;
}

// The one change made is xAPIC to x2APIC. A request to go back is silently ignored, since the
// hardware faults on a direct return to xAPIC.
VOID EFIAPI ApicModeSet(UINTN ApicMode) {
  ASSERT(ApicMode == LOCAL_APIC_MODE_XAPIC || ApicMode == LOCAL_APIC_MODE_X2APIC);
  if (!ApicBaseMsrPresent()) return;
  if (ApicModeGet() == LOCAL_APIC_MODE_XAPIC && ApicMode == LOCAL_APIC_MODE_X2APIC) {
    AsmWriteMsr64(MSR_IA32_APIC_BASE, AsmReadMsr64(MSR_IA32_APIC_BASE) | kApicBaseExtd);
  }
}

// Has the shape of an AP procedure so it can be started on other processors; each must run it
// itself, as the MSR written is its own. Buffer is not used.
VOID EFIAPI ApicX2ModeProcedure(VOID *Buffer) {
  if (ApicBaseMsrPresent()) ApicModeSet(LOCAL_APIC_MODE_X2APIC);
}

UINTN EFIAPI ApicBaseAddress(VOID) {
  if (!ApicBaseMsrPresent()) return kDefaultApicBase;
  // The low 12 bits hold flags, not address: 0xFEE00900 gives 0xFEE00000.
  return (UINTN)(AsmReadMsr64(MSR_IA32_APIC_BASE) & ~(UINT64)0xFFF);
}

UINT32 EFIAPI ReadLocalApicReg(UINTN MmioOffset) {
  if (ApicModeGet() == LOCAL_APIC_MODE_XAPIC) {
    return MmioLoad32(ApicBaseAddress() + MmioOffset);
  }
  // The destination format register does not exist in x2APIC mode, and the ICR is one
  // 64-bit MSR.
  ASSERT(MmioOffset != 0x0e0);
  ASSERT(MmioOffset != 0x310);
  // Where ASSERT does not stop, these offsets read as 0 instead of faulting on an MSR that does
  // not exist.
  if (MmioOffset == XAPIC_DFR_OFFSET || MmioOffset == XAPIC_ICR_HIGH_OFFSET) return 0;
  // Each 16-byte MMIO slot maps to one MSR, so offset 0xF0 becomes index 0xF.
  return (UINT32)AsmReadMsr64(X2APIC_MSR_BASE_ADDRESS + (UINT32)(MmioOffset >> 4));
}

VOID EFIAPI ApicRegWrite(UINTN MmioOffset, UINT32 Value) {
  if (ApicModeGet() == LOCAL_APIC_MODE_XAPIC) {
    MmioStore32(ApicBaseAddress() + MmioOffset, Value);
    return;
  }
  // The ICR goes through ApicIpiSend.
  ASSERT(MmioOffset != 0x300);
  ASSERT(MmioOffset != 0x310);
  if (MmioOffset == XAPIC_ICR_LOW_OFFSET || MmioOffset == XAPIC_ICR_HIGH_OFFSET) return;
  AsmWriteMsr64(X2APIC_MSR_BASE_ADDRESS + (UINT32)(MmioOffset >> 4), Value);
}

VOID EFIAPI ApicIpiSend(UINT32 IcrLow, UINT32 ApicId) {
  if (ApicModeGet() == LOCAL_APIC_MODE_X2APIC) {
    // Destination and command go out in one write, so this path needs neither the wait nor the
    // interrupt guard below: id 300 with 0x4500 is 0x12C00004500.
    AsmWriteMsr64(X2APIC_MSR_ICR_ADDRESS, ((UINT64)ApicId << 32) | IcrLow);
    return;
  }
  // An xAPIC destination is 8 bits wide: a larger id would reach another processor.
  ASSERT(ApicId <= 0xff);
  if (ApicId > 0xFF) return;
  // The two ICR writes must not be separated by an interrupt handler's own IPI.
  BOOLEAN Interrupts = GetInterruptState();
  DisableInterrupts();
  UINT32 SavedHigh = ReadLocalApicReg(XAPIC_ICR_HIGH_OFFSET);
  WaitForIcrIdle();
  // The high half must come first, because writing the low half is what sends the IPI. The id goes
  // in bits 31:24, so id 3 is 0x03000000.
  ApicRegWrite(XAPIC_ICR_HIGH_OFFSET, ApicId << 24);
  ApicRegWrite(XAPIC_ICR_LOW_OFFSET, IcrLow);
  // The destination may be put back once this IPI has left, not before.
  WaitForIcrIdle();
  ApicRegWrite(XAPIC_ICR_HIGH_OFFSET, SavedHigh);
  SetInterruptState(Interrupts);
}

VOID EFIAPI ApicTimerMask(VOID) {
  ApicRegWrite(XAPIC_LVT_TIMER_OFFSET, ReadLocalApicReg(XAPIC_LVT_TIMER_OFFSET) | kLvtMask);
}

VOID EFIAPI ApicLintMask(VOID) {
  ApicRegWrite(XAPIC_LVT_LINT0_OFFSET, ReadLocalApicReg(XAPIC_LVT_LINT0_OFFSET) | kLvtMask);
  ApicRegWrite(XAPIC_LVT_LINT1_OFFSET, ReadLocalApicReg(XAPIC_LVT_LINT1_OFFSET) | kLvtMask);
}

VOID EFIAPI ApicVirtualWireSet(VOID) {
  // The APIC is software-enabled (bit 8, spurious vector 0x0F) before the LINT entries are
  // written: while it is disabled the hardware holds their mask bits set, and the unmasking below
  // would be lost.
  UINT32 Svr = ReadLocalApicReg(XAPIC_SPURIOUS_VECTOR_OFFSET);
  ApicRegWrite(XAPIC_SPURIOUS_VECTOR_OFFSET, (Svr & 0xFFFFFE00u) | 0x10Fu);
  // Vector, delivery status, remote IRR and the reserved upper bits stay; delivery mode
  // is set, polarity, trigger mode and mask are cleared.
  constexpr UINT32 Kept = 0xFFu | (1u << 11) | (1u << 12) | (1u << 14) | 0xFFFE0000u;
  UINT32 Lint0 = ReadLocalApicReg(XAPIC_LVT_LINT0_OFFSET);
  // Delivery mode is bits 10:8: 7 is ExtINT for LINT0, and 4 is NMI for LINT1 below. An old value
  // of all ones becomes 0xFFFE5FFF.
  ApicRegWrite(XAPIC_LVT_LINT0_OFFSET, (Lint0 & Kept) | (7u << 8));
  UINT32 Lint1 = ReadLocalApicReg(XAPIC_LVT_LINT1_OFFSET);
  ApicRegWrite(XAPIC_LVT_LINT1_OFFSET, (Lint1 & Kept) | (4u << 8));
}

// This and ApicIdGet call each other without looping: in x2APIC mode ApicIdGet returns before its
// call here, and in xAPIC mode nothing here calls it.
UINT32 EFIAPI ApicInitialIdGet(VOID) {
  if (ApicModeGet() == LOCAL_APIC_MODE_X2APIC) return ApicIdGet();
  if (TopologyLeafPresent()) {
    UINT32 Edx = 0;
    AsmCpuidEx(0xB, 0, NULL, NULL, NULL, &Edx);
    return Edx;
  }
  UINT32 Ebx = 0;
  AsmCpuid(CPUID_VERSION_INFO, NULL, &Ebx, NULL, NULL);
  return Ebx >> 24;
}

UINT32 EFIAPI ApicIdGet(VOID) {
  UINT32 Id = ReadLocalApicReg(XAPIC_ID_OFFSET);
  if (ApicModeGet() == LOCAL_APIC_MODE_X2APIC) return Id;
  UINT32 Initial = ApicInitialIdGet();
  // The xAPIC register holds 8 bits of id, so a wider initial id is returned in its place;
  // otherwise the register wins, as software can change it.
  return Initial >= 256 ? Initial : Id >> 24;
}

// Splits the id into thread bits, core bits above them and the package in the rest. With 1 thread
// bit and 3 core bits, 0x1D (1 110 1 in binary) is package 1, core 6, thread 1. NULL outputs are
// skipped.
VOID EFIAPI ApicIdToLocation(UINT32 ApicId, UINT32 *Package, UINT32 *Core, UINT32 *Thread) {
  UINT32 Ebx1 = 0, Edx1 = 0;
  AsmCpuid(CPUID_VERSION_INFO, NULL, &Ebx1, NULL, &Edx1);
  UINT32 ThreadBits = 0;
  UINT32 CoreBits = 0;
  if ((Edx1 & (1u << 28)) == 0) {
    ThreadBits = CoreBits = 0;
    ApicId = 0;
  } else if (TopologyLeafPresent()) {
    UINT32 Eax = 0, Ecx = 0;
    AsmCpuidEx(0xB, 0, &Eax, NULL, &Ecx, NULL);
    UINT32 LevelType = (Ecx >> 8) & 0xFF;
    ASSERT(LevelType == 0x01);
    ThreadBits = Eax & 0x1F;
    for (UINT32 Level = 1; Level < kMaxTopologyLevels; Level++) {
      AsmCpuidEx(0xB, Level, &Eax, NULL, &Ecx, NULL);
      LevelType = (Ecx >> 8) & 0xFF;
      if (LevelType == 0) {
        CoreBits = LevelType;
        break;
      }
      if (LevelType == 2) {
        UINT32 Width = Eax & 0x1F;
        // The width at the core level includes the thread bits, so 4 with 1 thread bit leaves 3. A
        // smaller width gives 0 rather than an unsigned wrap.
        CoreBits = Width > ThreadBits ? Width - ThreadBits : 0;
        break;
      }
    }
  } else {
    UINT32 MaxLogical = (Ebx1 >> 16) & 0xFF;
    UINT32 MaxCores = 1;
    UINT32 MaxExtended = MaxExtendedLeaf();
    UINT32 Ecx81 = 0;
    if (MaxExtended >= 0x80000001u) AsmCpuid(0x80000001u, NULL, NULL, &Ecx81, NULL);
    if (CpuVendorIsAmd() && MaxExtended >= 0x8000001Eu && (Ecx81 & (1u << 22)) != 0) {
      UINT32 Ecx88 = 0, Ebx8E = 0;
      AsmCpuid(0x80000008u, NULL, NULL, &Ecx88, NULL);
      AsmCpuid(0x8000001Eu, NULL, &Ebx8E, NULL, NULL);
      MaxLogical = 1u << ((Ecx88 >> 12) & 0xF);
      // An id size of 4 bits gives 16 logical ids; with 2 threads per core that is 8 cores.
      MaxCores = MaxLogical / (((Ebx8E >> 8) & 0xFF) + 1);
    } else if (MaxBasicLeaf() >= 4) {
      UINT32 Eax4 = 0;
      AsmCpuidEx(4, 0, &Eax4, NULL, NULL, NULL);
      if (Eax4 != 0) MaxCores = (Eax4 >> 26) + 1;
    }
    // Counts a broken CPUID gives (none, or fewer processors than cores) are read as one
    // of each rather than divided by or shifted past 31 bits.
    if (MaxCores == 0) MaxCores = 1;
    if (MaxLogical < MaxCores) MaxLogical = MaxCores;
    // Rounds each count up to whole id bits: 16 / 8 - 1 = 1 needs 1 bit, and 8 - 1 = 7 needs 3. A
    // count of one needs HighestBit32(0) to be -1, which makes 0 bits.
    ThreadBits = (UINT32)(HighestBit32(MaxLogical / MaxCores - 1) + 1);
    CoreBits = (UINT32)(HighestBit32(MaxCores - 1) + 1);
  }
  UINT64 Id = ApicId;
  if (Thread != NULL) *Thread = (UINT32)(Id & ((1ull << ThreadBits) - 1));
  if (Core != NULL) *Core = (UINT32)((Id >> ThreadBits) & ((1ull << CoreBits) - 1));
  if (Package != NULL) *Package = (UINT32)(ThreadBits + CoreBits >= 32 ? 0 : Id >> (ThreadBits + CoreBits));
}

BOOLEAN EFIAPI CpuVendorIsAmd(VOID) {
  UINT32 Ebx = 0, Ecx = 0, Edx = 0;
  AsmCpuid(0, NULL, &Ebx, &Ecx, &Edx);
  // "Auth", "enti", "cAMD" as little-endian words.
  return Ebx == 0x68747541u && Edx == 0x69746E65u && Ecx == 0x444D4163u ? TRUE : FALSE;
}

}  // extern "C"
