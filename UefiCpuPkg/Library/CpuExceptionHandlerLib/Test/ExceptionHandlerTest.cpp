// Installing the exception handlers in an IDT, the hook chains, the serial dump and the
// faulting image's name, on the hosted machine.
#include <Library/CpuExceptionHandlerLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <memory>
#include <sstream>
#include <vector>

#include "../ExceptionInternal.h"
#include "PeiMachine.h"

namespace {

using zorn_pei::MachineOptions;
using zorn_pei::PeiMachine;

// Owns the pool blocks until the process ends. The IDT and the handler data hold raw pointers into
// them, so they must outlive the call that allocated them.
std::vector<std::unique_ptr<uint8_t[]>> gPool;

// Hands out uninitialised bytes, as new uint8_t[Size] does not clear them, so the installer has to
// set each field it relies on.
EFI_STATUS EFIAPI AllocatePool(CONST EFI_PEI_SERVICES **, UINTN Size, VOID **Buffer) {
  gPool.emplace_back(new uint8_t[Size]);
  *Buffer = gPool.back().get();
  return EFI_SUCCESS;
}

// Repeats the joining done by GateOffset, which is local to Install.cpp, so the tests read a gate
// independently of the code they check.
UINTN Offset(const IA32_IDT_GATE_DESCRIPTOR &Gate) {
  return (UINTN)Gate.OffsetLow | (UINTN)Gate.OffsetHigh << 16 | (UINTN)Gate.OffsetUpper << 32;
}

void SetOffset(IA32_IDT_GATE_DESCRIPTOR &Gate, UINTN Value) {
  Gate.OffsetLow = (UINT16)Value;
  Gate.OffsetHigh = (UINT16)(Value >> 16);
  Gate.OffsetUpper = (UINT32)((UINT64)Value >> 32);
}

// A machine whose processor has an IDT of Entries gates, with the services pointer
// below it.
struct Fixture {
  // Memory has room for 256 gates whatever Entries is, so a test can look at gates past the limit:
  // with 16 entries the limit is 255, yet Idt[20] is still valid storage. The bytes start at zero,
  // so a gate has offset 0 until a test sets it.
  explicit Fixture(unsigned Entries = 256) : Machine(MachineOptions{}), Scope(Machine), Memory(8 + 16 * 256) {
    Idt = reinterpret_cast<IA32_IDT_GATE_DESCRIPTOR *>(Memory.data() + 8);
    Machine.Cpu().IdtBase = (uint64_t)(uintptr_t)Idt;
    Machine.Cpu().IdtLimit = (uint16_t)(Entries * 16 - 1);
    Services.AllocatePool = AllocatePool;
    ServicesPointer = &Services;
    // Comes after IdtBase is set, because the slot for this pointer lies in the 8 bytes just below
    // the table. The stored address points into the fixture itself, which therefore must not be
    // moved.
    StorePeiServicesPointer(&ServicesPointer);
  }
  // Splits the serial output at CR LF and drops the separators. Text after the last one still
  // counts as a line, so "a\r\nb" gives two lines and "a\r\n" gives one.
  std::vector<std::string> SerialLines() const {
    std::vector<std::string> Lines;
    std::string Text = Machine.SerialOutput;
    size_t Start = 0;
    for (size_t End; (End = Text.find("\r\n", Start)) != std::string::npos; Start = End + 2) {
      Lines.push_back(Text.substr(Start, End - Start));
    }
    if (Start < Text.size()) Lines.push_back(Text.substr(Start));
    return Lines;
  }
  PeiMachine Machine;
  zorn_pei::ScopedMachineModel Scope;
  std::vector<uint8_t> Memory;
  IA32_IDT_GATE_DESCRIPTOR *Idt;
  EFI_PEI_SERVICES Services{};
  CONST EFI_PEI_SERVICES *ServicesPointer = nullptr;
};

// Covers the limits on what gets hooked: vector 3 is excluded by its attribute, vector 20 by the
// 16-entry IDT, and the table entry for vector 40 is accepted but has no record to change.
TEST(ExceptionHandlersInstall, SixteenEntryIdtAndHandOffAttributes) {
  Fixture F(16);
  F.Idt[3].Selector = 0x10;
  SetOffset(F.Idt[3], 0x123456);
  SetOffset(F.Idt[20], 0x777);
  EFI_VECTOR_HANDOFF_INFO Table[] = {{3, EFI_VECTOR_HANDOFF_DO_NOT_HOOK, {}},
                                     {40, EFI_VECTOR_HANDOFF_HOOK_BEFORE, {}},
                                     {0, EFI_VECTOR_HANDOFF_LAST_ENTRY, {}}};
  ASSERT_EQ(ExceptionHandlersInstall(Table), EFI_SUCCESS);
  EXCEPTION_HANDLER_TEMPLATE_MAP Map;
  ExceptionTemplateMapGet(&Map);
  EXPECT_EQ(Map.ExceptionStubHeaderSize, 15u);
  // Starts at 1 because entry 0 no longer points into the template but at its own record.
  for (UINTN Vector = 1; Vector < 16; Vector++) {
    if (Vector == 3) continue;
    EXPECT_EQ(Offset(F.Idt[Vector]), Map.ExceptionStart + Vector * 15) << Vector;
    EXPECT_EQ(F.Idt[Vector].GateType, 0x8E) << Vector;
    EXPECT_EQ(F.Idt[Vector].Selector, 0x38) << Vector;
  }
  EXPECT_EQ(Offset(F.Idt[3]), 0x123456u) << "the breakpoint handler stays";
  EXPECT_EQ(Offset(F.Idt[20]), 0x777u) << "beyond the 16-entry IDT";

  // Entry 0 runs a copy of vector 0's stub and carries the data behind it.
  auto *Header = reinterpret_cast<EXCEPTION0_STUB_HEADER *>(Offset(F.Idt[0]));
  // Compares 15 bytes, the size of a stub; the array's sixteenth byte is not part of it.
  EXPECT_EQ(std::memcmp(Header->ExceptionStubHeader, (const void *)Map.ExceptionStart, 15), 0);
  EXCEPTION_HANDLER_DATA *Data = ExceptionHandlerDataFromIdt();
  ASSERT_EQ(Data, Header->ExceptionHandlerData);
  EXPECT_EQ(Data->IdtEntryCount, 16u);
  EXPECT_EQ(Data->ReservedVectors[3].Attribute, 0u);
  // Vector 4 is not in the table, so its attribute still holds the 0xFF fill.
  EXPECT_EQ(Data->ReservedVectors[4].Attribute, 0xFFFFFFFFu);
  const uint8_t *Stub = (const uint8_t *)Map.ExceptionStart + 13 * 15;
  EXPECT_EQ(Stub[0], 0x6A);
  EXPECT_EQ(Stub[1], 13) << "push the vector";
  EXPECT_EQ(Stub[13], 0xFF);

  Fixture G;
  // Attribute 3 is one above EFI_VECTOR_HANDOFF_HOOK_AFTER, the highest value the installer
  // accepts.
  EFI_VECTOR_HANDOFF_INFO Bad[] = {{3, 3, {}}, {0, EFI_VECTOR_HANDOFF_LAST_ENTRY, {}}};
  EXPECT_EQ(ExceptionHandlersInstall(Bad), EFI_INVALID_PARAMETER);
  // Each of the 300 entries is valid by itself, so only the limit of 256 can reject the table, and
  // the installer stops reading while still inside the vector.
  std::vector<EFI_VECTOR_HANDOFF_INFO> Endless(300, {5, 1, {}});
  EXPECT_EQ(ExceptionHandlersInstall(Endless.data()), EFI_INVALID_PARAMETER) << "a table that lost its end";
}

// An address in host memory with nothing that looks like an image below it for the
// whole search window (host processes cannot read the low addresses a guest would).
UINT64 NoImageRip() {
  // The address returned is 0x100 below the end of the buffer, so a search of 16 MiB downwards
  // ends 0xF00 bytes above its start and reads nothing but zeros. Being static, the buffer gives
  // the same address on each call, which the comparisons below depend on.
  static std::vector<uint8_t> Zeros(FAULT_IMAGE_SCAN_LIMIT + 0x1000, 0);
  return (UINT64)(uintptr_t)(Zeros.data() + Zeros.size() - 0x100);
}

// Fields not set here are zero, and the dump test expects them printed as such. Rflags 0x246 has
// the interrupt flag (0x200) set, so the hook-after test can see it cleared and restored.
EXCEPTION_CONTEXT Context(UINT64 Rip, UINT64 ErrorCode) {
  EXCEPTION_CONTEXT C{};
  C.System.Rip = Rip;
  C.System.Rsp = 0x7FF00;
  C.System.Ss = 0x30;
  C.System.Cs = 0x38;
  C.System.Rflags = 0x246;
  C.System.ExceptionData = ErrorCode;
  return C;
}

// Vector 13 dumps first and then chains to its old handler. Vector 3 is dispatched twice: the
// first call sends it to the old handler, the second stands for the return through the stub and
// does the dump.
TEST(ExceptionDispatch, HookBeforeAndHookAfterChains) {
  Fixture F;
  SetOffset(F.Idt[13], 0xABCD00);
  SetOffset(F.Idt[3], 0x5555);
  EFI_VECTOR_HANDOFF_INFO Table[] = {{13, EFI_VECTOR_HANDOFF_HOOK_BEFORE, {}},
                                     {3, EFI_VECTOR_HANDOFF_HOOK_AFTER, {}},
                                     {0, EFI_VECTOR_HANDOFF_LAST_ENTRY, {}}};
  ASSERT_EQ(ExceptionHandlersInstall(Table), EFI_SUCCESS);

  // Hook before: this handler dumps, then the exit chains to the old one with the code.
  EXCEPTION_CONTEXT Gp = Context(NoImageRip(), 0x18);
  ExceptionDispatch(13, &Gp);
  EXPECT_EQ(Gp.OldIdtHandler, 0xABCD00u);
  // Vector 13 is in CPU_EXCEPTION_ERROR_CODE_MASK, so the flag must be set; vector 3 is not, and
  // the same flag is expected to be 0 below.
  EXPECT_EQ(Gp.ExceptionDataFlag, 1u);
  EXPECT_EQ(F.Machine.DeadLoops, 0u) << "no halt: the old handler goes on";
  EXPECT_NE(F.Machine.SerialOutput.find("#GP - General Protection"), std::string::npos);

  // Hook after, first entry: nothing printed, the old handler runs and returns into the
  // vector's stub with interrupts off.
  F.Machine.SerialOutput.clear();
  EXCEPTION_CONTEXT Bp = Context(NoImageRip(), 0);
  ExceptionDispatch(3, &Bp);
  RESERVED_VECTORS_DATA &Reserved = ExceptionHandlerDataFromIdt()->ReservedVectors[3];
  EXPECT_EQ(Bp.System.Rip, (UINT64)(UINTN)Reserved.HookAfterStubHeaderCode);
  EXPECT_EQ(Reserved.HookAfterStubHeaderCode[1], 3);
  EXPECT_EQ(Bp.System.Rflags & 0x200, 0u);
  EXPECT_EQ(Bp.System.Rsp, 0x7FF00u - 64) << "the stub's second entry stays below the interrupted stack";
  EXPECT_EQ(Bp.OldIdtHandler, 0x5555u);
  EXPECT_EQ(Bp.ExceptionDataFlag, 0u);
  EXPECT_EQ(F.Machine.SerialOutput, "");
  // Second entry, from the stub: the interrupted context comes back, then the dump.
  EXCEPTION_CONTEXT Again = Context(0x9999, 0);
  Bp.System.Rip = NoImageRip();
  Again.OldIdtHandler = 0;
  ExceptionDispatch(3, &Again);
  EXPECT_EQ(Again.System.Rip, NoImageRip());
  EXPECT_EQ(Again.System.Rflags, 0x246u);
  EXPECT_EQ(Again.System.Rsp, 0x7FF00u);
  EXPECT_EQ(Again.OldIdtHandler, 0u);
  EXPECT_EQ(Reserved.SpinLock, (UINTN)1) << "released";
  EXPECT_NE(F.Machine.SerialOutput.find("#BP - Breakpoint"), std::string::npos);
  // Counted over the whole test: neither the hook-before dispatch nor the first hook-after entry
  // halts, only the second entry does.
  EXPECT_EQ(F.Machine.DeadLoops, 1u);
}

// Builds expected text for addresses that change from run to run, as 16 upper-case digits with
// leading zeros like the dump's own fields.
std::string Hex(const char *Prefix, UINT64 Value) {
  std::ostringstream Out;
  Out << Prefix << std::hex << std::uppercase << std::setw(16) << std::setfill('0') << Value;
  return Out.str();
}

TEST(ExceptionDispatch, PageFaultDumpLineForLine) {
  Fixture F;
  ASSERT_EQ(ExceptionHandlersInstall(NULL), EFI_SUCCESS);
  // The error code 0x8007 has bits 0, 1, 2 and 15 set, which the second line of the dump must show
  // as P:1, W:1, U:1 and SGX:1 with the other flags 0.
  EXCEPTION_CONTEXT Pf = Context(NoImageRip(), 0x8007);
  Pf.System.Rax = 0x1111;
  Pf.System.Cr2 = 0xDEAD000;
  Pf.System.R15 = 0xF;
  ExceptionDispatch(14, &Pf);
  EXPECT_EQ(F.Machine.DeadLoops, 1u);
  std::vector<std::string> Lines = F.SerialLines();
  // The 17 fixed lines below are followed by the FXSAVE_STATE line and the image line. Stopping
  // here when there are fewer keeps the indexes 17 and 18 within the vector.
  ASSERT_GE(Lines.size(), 19u);
  std::vector<std::string> Expected = {
      "!!!! X64 Exception Type - 0E(#PF - Page-Fault)  CPU Apic ID - 00000000 !!!!",
      "ExceptionData - 0000000000008007  I:0 R:0 U:1 W:1 P:1 PK:0 SS:0 SGX:1",
      Hex("RIP  - ", NoImageRip()) + ", CS  - 0000000000000038, RFLAGS - 0000000000000246",
      "RAX  - 0000000000001111, RCX - 0000000000000000, RDX - 0000000000000000",
      "RBX  - 0000000000000000, RSP - 000000000007FF00, RBP - 0000000000000000",
      "RSI  - 0000000000000000, RDI - 0000000000000000",
      "R8   - 0000000000000000, R9  - 0000000000000000, R10 - 0000000000000000",
      "R11  - 0000000000000000, R12 - 0000000000000000, R13 - 0000000000000000",
      "R14  - 0000000000000000, R15 - 000000000000000F",
      "DS   - 0000000000000000, ES  - 0000000000000000, FS  - 0000000000000000",
      "GS   - 0000000000000000, SS  - 0000000000000030",
      "CR0  - 0000000000000000, CR2 - 000000000DEAD000, CR3 - 0000000000000000",
      "CR4  - 0000000000000000, CR8 - 0000000000000000",
      "DR0  - 0000000000000000, DR1 - 0000000000000000, DR2 - 0000000000000000",
      "DR3  - 0000000000000000, DR6 - 0000000000000000, DR7 - 0000000000000000",
      "GDTR - 0000000000000000 0000000000000000, LDTR - 0000000000000000",
      "IDTR - 0000000000000000 0000000000000000,   TR - 0000000000000000",
  };
  for (size_t Index = 0; Index < Expected.size(); Index++) EXPECT_EQ(Lines[Index], Expected[Index]) << Index;
  EXPECT_EQ(Lines[17], Hex("FXSAVE_STATE - ", (UINT64)(uintptr_t)&Pf.System.FxSaveState));
  EXPECT_EQ(Lines[18], "!!!! Can't find image information. !!!!");
  // The port was set to 115200 8N2 before the first byte.
  EXPECT_EQ(F.Machine.SerialOutput.substr(0, 4), "!!!!");
}

// Image bytes with a debug directory whose CodeView record names Pdb.
std::vector<uint8_t> PeImage(const char *Signature, size_t NameOffset, const char *Pdb,
                             uint32_t DirectoryCount) {
  // The layout is a DOS header at 0, the PE signature at 0x80, the optional header at 0x98, the
  // debug directory at 0x300 and the CodeView record at 0x340. File offsets and RVAs are the same,
  // as the buffer stands for a loaded image.
  std::vector<uint8_t> Image(0x1000, 0);
  auto Put32 = [&](size_t At, uint32_t V) { std::memcpy(&Image[At], &V, 4); };
  auto Put16 = [&](size_t At, uint16_t V) { std::memcpy(&Image[At], &V, 2); };
  Put16(0, 0x5A4D);
  Put32(0x3C, 0x80);
  Put32(0x80, 0x4550);
  size_t Optional = 0x80 + 24;
  // The magic 0x20B marks PE32+, which puts the directory count at offset 108 and the directories
  // at 112. The debug directory is number 6, at 8 bytes each.
  Put16(Optional, 0x20B);
  Put32(Optional + 16, 0x400);   // entry point
  Put32(Optional + 56, 0x1000);  // image size
  Put32(Optional + 108, DirectoryCount);
  Put32(Optional + 112 + 6 * 8, 0x300);
  Put32(Optional + 112 + 6 * 8 + 4, 28);
  // One 28-byte debug entry: type 2 is CodeView, followed by the record's size and its RVA. With
  // 64 bytes in the record, a name starting at offset 24 has at most 40.
  Put32(0x300 + 12, 2);
  Put32(0x300 + 16, 64);
  Put32(0x300 + 20, 0x340);
  std::memcpy(&Image[0x340], Signature, 4);
  std::strcpy((char *)&Image[0x340 + NameOffset], Pdb);
  return Image;
}

// Three record signatures put the name at different offsets. The fourth case declares only 6
// directories, so number 6 does not count although its bytes are filled in, and the fifth has a
// signature that is not recognised.
TEST(FaultImageDump, NamesPeAndTeImagesByDebugName) {
  Fixture F;
  struct Case {
    std::vector<uint8_t> Image;
    const char *Expected;
  } Cases[] = {
      {PeImage("RSDS", 24, "Gavrin.pdb", 16), "Gavrin.pdb"},
      {PeImage("NB10", 16, "Holvast.dll", 16), "Holvast.dll"},
      {PeImage("MTOC", 20, "Mach.dll", 16), "Mach.dll"},
      {PeImage("RSDS", 24, "Short.pdb", 6), "(No PDB) "},
      {PeImage("XXXX", 24, "Unknown.pdb", 16), "(No PDB) "},
  };
  for (Case &C : Cases) {
    F.Machine.SerialOutput.clear();
    uintptr_t Base = (uintptr_t)C.Image.data();
    // The odd address checks the rounding: the search starts at Base + 0x800 and goes down in
    // steps of 4 until it meets the header at Base.
    FaultImageDump(Base + 0x801);
    std::ostringstream Line;
    // The IP is printed without padding, while the two addresses after it are filled to 16 digits.
    // The width has to be set again for each number, but the fill character stays.
    Line << "!!!! Find image based on IP(0x" << std::hex << std::uppercase << Base + 0x801 << ") "
         << C.Expected << " (ImageBase=" << std::setw(16) << std::setfill('0') << Base
         << ", EntryPoint=" << std::setw(16) << Base + 0x400 << ") !!!!\r\n";
    EXPECT_EQ(F.Machine.SerialOutput, Line.str()) << C.Expected;
  }

  // A TE image: RVAs count from the stripped headers.
  std::vector<uint8_t> Te(0x800, 0);
  auto Put32 = [&](size_t At, uint32_t V) { std::memcpy(&Te[At], &V, 4); };
  // With 0x1E8 bytes stripped and a 40-byte TE header, RVA 0 lies 0x1C0 below the buffer. The
  // directory at 0x100 therefore has RVA 0x2C0 and the record at 0x140 has RVA 0x300.
  uint16_t Stripped = 0x1E8;
  std::memcpy(&Te[0], "VZ", 2);
  uint16_t Machine = 0x8664;
  std::memcpy(&Te[2], &Machine, 2);
  std::memcpy(&Te[6], &Stripped, 2);
  Put32(8, 0x300);  // entry point RVA
  uintptr_t RvaBase = (uintptr_t)Te.data() - Stripped + 40;
  uintptr_t Directory = (uintptr_t)Te.data() + 0x100;
  Put32(32, (uint32_t)(Directory - RvaBase));
  Put32(36, 28);
  Put32(0x100 + 12, 2);
  Put32(0x100 + 16, 40);
  Put32(0x100 + 20, (uint32_t)((uintptr_t)Te.data() + 0x140 - RvaBase));
  std::memcpy(&Te[0x140], "RSDS", 4);
  std::strcpy((char *)&Te[0x140 + 24], "Kesslow.pdb");
  F.Machine.SerialOutput.clear();
  FaultImageDump((uintptr_t)Te.data() + 0x600);
  EXPECT_NE(F.Machine.SerialOutput.find(") Kesslow.pdb (ImageBase="), std::string::npos)
      << F.Machine.SerialOutput;
  // The entry point must be counted from RvaBase as well, not from the TE header that is printed
  // as ImageBase.
  std::ostringstream Entry;
  Entry << "EntryPoint=" << std::hex << std::uppercase << std::setw(16) << std::setfill('0')
        << RvaBase + 0x300;
  EXPECT_NE(F.Machine.SerialOutput.find(Entry.str()), std::string::npos) << F.Machine.SerialOutput;

  // Nothing below the address within the search window.
  std::vector<uint8_t> Empty(FAULT_IMAGE_SCAN_LIMIT + 0x1000, 0);
  F.Machine.SerialOutput.clear();
  // The address is 8 bytes below the end, so the search window ends 0xFF8 bytes above the start of
  // the buffer and stays inside it.
  FaultImageDump((uintptr_t)Empty.data() + Empty.size() - 8);
  EXPECT_EQ(F.Machine.SerialOutput, "!!!! Can't find image information. !!!!\r\n");
}

}  // namespace
