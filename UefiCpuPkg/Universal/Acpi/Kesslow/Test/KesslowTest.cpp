// The S3 resume module hosted: its entry on the pc and q35 machine model, the lock boxes
// (arguments, sizes, and entries from a broken previous boot), and the resume through a
// boot-script executor stand-in to each kind of waking vector.
#include <Library/IoLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Kesslow.h"
#include "PeiMachine.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               CONST EFI_PEI_SERVICES **PeiServices);
extern "C" VOID (*gKesslowHostVectorEntry)(UINT32 Mode, UINT64 Vector, UINT64 StackTop);
extern "C" UINTN gKesslowHostDescriptorLoads;

namespace {

using namespace kesslow;
using zorn_pei::MachineOptions;
using zorn_pei::MachineType;
using zorn_pei::PeiMachine;

const EFI_GUID kContextPointer = {
    0xAF9FFD67, 0xEC10, 0x488A, {0x9D, 0xFC, 0x6C, 0xBF, 0x5E, 0xE2, 0x2C, 0x2E}};
const EFI_GUID kContext = {0x0EF98D3A, 0x3E33, 0x497A, {0xA4, 0x01, 0x77, 0xBE, 0x3E, 0xB7, 0x4F, 0x38}};
const EFI_GUID kExecutorPointer = {
    0x3079818C, 0x46D4, 0x4A73, {0xAE, 0xF3, 0xE3, 0xE4, 0x6C, 0xF1, 0xEE, 0xDB}};
const EFI_GUID kExecutor = {0x79CB58C4, 0xAC51, 0x442F, {0xAF, 0xD7, 0x98, 0xE4, 0x7D, 0x2E, 0x99, 0x08}};
const EFI_GUID kS3Resume2 = {0x6D582DBC, 0xDB85, 0x4514, {0x8F, 0xCC, 0x5A, 0xDF, 0x62, 0x27, 0xB1, 0x47}};
const EFI_GUID kPostBootScript = {
    0x88C9D306, 0x0900, 0x4EB5, {0x82, 0x60, 0x3E, 0x2D, 0xBE, 0xDA, 0x1F, 0x89}};
const EFI_GUID kEndOfPei = {0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};

struct Report {
  uint32_t Type, Value;
  // Needed both for comparing whole report vectors in EXPECT_EQ and for finding the Failed report
  // where a resume run is cut.
  bool operator==(const Report &) const = default;
};

struct World;
World *gWorld = nullptr;
EFI_STATUS EFIAPI InstallPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_PPI_DESCRIPTOR *D);
// Every lookup fails and the output pointer is left untouched, so the module runs as if no other
// PPI were present.
EFI_STATUS EFIAPI LocatePpi(CONST EFI_PEI_SERVICES **, CONST EFI_GUID *, UINTN, EFI_PEI_PPI_DESCRIPTOR **,
                            VOID **) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI ReportStatusCode(CONST EFI_PEI_SERVICES **, EFI_STATUS_CODE_TYPE Type,
                                   EFI_STATUS_CODE_VALUE Value, UINT32, CONST EFI_GUID *,
                                   CONST EFI_STATUS_CODE_DATA *);
EFI_STATUS EFIAPI AllocatePool(CONST EFI_PEI_SERVICES **, UINTN Size, VOID **Buffer);
EFI_STATUS EFIAPI GetHobList(CONST EFI_PEI_SERVICES **, VOID **List);

struct World {
  explicit World(MachineOptions Options = {}) : Machine(std::move(Options)), Scope(Machine) {
    gWorld = this;
    // Static, because the mapping outlives each World and a second MAP_FIXED_NOREPLACE request for
    // the same address would fail. The range is 0x800000 to 0x80FFFF, which puts Page at 0x806000.
    static uint8_t *Low = (uint8_t *)mmap((void *)0x800000, 0x10000, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    EXPECT_EQ(Low, (uint8_t *)0x800000);
    Page = Low + 0x6000;
    // The mapping is shared by successive Worlds, so entries of an earlier test must be wiped
    // here. Zeroed entries have Size 0, which ends the lock box walk, so a new page reads as
    // signed and empty.
    memset(Page, 0, 0x1000);
    memcpy(Page, &kLockBoxSignature, 4);
    Services.InstallPpi = InstallPpi;
    Services.LocatePpi = LocatePpi;
    Services.ReportStatusCode = ReportStatusCode;
    Services.AllocatePool = AllocatePool;
    Services.GetHobList = GetHobList;
    // An end HOB alone, or an SMRAM description before it.
    Hobs.assign(64, 0);
    // The end HOB takes 8 of the 64 bytes. The rest leaves room for a test to put a 32-byte GUID
    // HOB first and move the end HOB to offset 32.
    auto *End = (EFI_HOB_GENERIC_HEADER *)Hobs.data();
    End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
    End->HobLength = 8;
    // On x64 the PEI services pointer is kept in the 8 bytes just below the IDT base, hence the
    // offset into the array. The base has to be set before StorePeiServicesPointer runs. The limit
    // is the offset of the last byte: 0x200 - 1 = 0x1FF.
    Machine.Cpu().IdtBase = (uintptr_t)(Idt + 8);
    Machine.Cpu().IdtLimit = 0x1FF;
    StorePeiServicesPointer(&ServicesPointer);
    gKesslowHostVectorEntry = [](UINT32 Mode, UINT64 Vector, UINT64 StackTop) {
      gWorld->Entries.push_back("mode " + std::to_string(Mode) + " vector " + std::to_string(Vector));
      EXPECT_LT(StackTop, 1ull << 32);
    };
  }
  ~World() {
    // The host KesslowEnterVector32 skips a null hook, so clearing it keeps a late call from
    // reaching the lambda, which would dereference the cleared gWorld.
    gKesslowHostVectorEntry = nullptr;
    gWorld = nullptr;
  }
  // Entries follow a 12-byte header and are 44 bytes each, so entry 2 starts at 12 + 2 * 44 = 100.
  // Index is not checked and must stay below 92, the number that fits in the page.
  LOCK_BOX_ENTRY &Entry(size_t Index) {
    return *(LOCK_BOX_ENTRY *)(Page + 12 + Index * sizeof(LOCK_BOX_ENTRY));
  }
  // Copy is where the saved bytes lie and Orig is where an in-place restore puts them. Attr 1
  // permits that restore; with Attr 0 the caller must pass its own buffer or gets
  // EFI_WRITE_PROTECTED.
  void Box(size_t Index, const EFI_GUID &Guid, const void *Orig, const void *Copy, uint32_t Size,
           uint64_t Attr) {
    LOCK_BOX_ENTRY E{Guid, (uint64_t)(uintptr_t)Orig, (uint64_t)(uintptr_t)Copy, Size, Attr};
    memcpy(&Entry(Index), &E, sizeof E);
  }
  bool Installed(const EFI_GUID &Guid) const {
    for (const EFI_GUID &G : Ppis) {
      if (memcmp(&G, &Guid, sizeof G) == 0) return true;
    }
    return false;
  }
  bool Asserted(const std::string &Text) const {
    for (const std::string &A : Machine.Assertions) {
      if (A.find(Text) != std::string::npos) return true;
    }
    return false;
  }

  PeiMachine Machine;
  // Declared after Machine, which it refers to: members are built in this order and destroyed in
  // reverse, so the model outlives its scope.
  zorn_pei::ScopedMachineModel Scope;
  uint8_t *Page;
  EFI_PEI_SERVICES Services{};
  CONST EFI_PEI_SERVICES *ServicesPointer = &Services;
  alignas(16) uint8_t Idt[8 + 0x200] = {};
  std::vector<EFI_GUID> Ppis;
  std::vector<VOID *> PpiInterfaces;
  std::vector<Report> Reports;
  // Owns each buffer handed to the module until the World ends, as nothing frees PEI pool. Growing
  // a deque at its end does not move the earlier elements.
  std::deque<std::vector<uint8_t>> Pool;
  std::vector<uint8_t> Hobs;
  std::vector<std::string> Entries;
};

EFI_STATUS EFIAPI InstallPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_PPI_DESCRIPTOR *D) {
  gWorld->Ppis.push_back(*D->Guid);
  gWorld->PpiInterfaces.push_back(D->Ppi);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ReportStatusCode(CONST EFI_PEI_SERVICES **, EFI_STATUS_CODE_TYPE Type,
                                   EFI_STATUS_CODE_VALUE Value, UINT32, CONST EFI_GUID *,
                                   CONST EFI_STATUS_CODE_DATA *) {
  gWorld->Reports.push_back({Type, Value});
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI AllocatePool(CONST EFI_PEI_SERVICES **, UINTN Size, VOID **Buffer) {
  gWorld->Pool.emplace_back(Size);
  *Buffer = gWorld->Pool.back().data();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetHobList(CONST EFI_PEI_SERVICES **, VOID **List) {
  *List = gWorld->Hobs.data();
  return EFI_SUCCESS;
}

// The entry enables the chipset's PM I/O space, signs an unsigned page (and keeps a
// signed one) and installs the resume PPI.
TEST(Kesslow, EntryEnablesPmSignsThePageAndInstallsThePpi) {
  for (MachineType Type : {MachineType::Pc, MachineType::Q35}) {
    MachineOptions Options;
    Options.Machine = Type;
    World W(Options);
    // World has already signed the page, so the signature is removed to exercise the unsigned
    // case.
    memset(W.Page, 0, 4);
    W.Page[100] = 0x77;
    ASSERT_EQ(_ModuleEntryPoint(nullptr, &W.ServicesPointer), EFI_SUCCESS);
    uint32_t Signature;
    memcpy(&Signature, W.Page, 4);
    EXPECT_EQ(Signature, kLockBoxSignature);
    EXPECT_EQ(W.Page[100], 0x77) << "the rest of the page is the previous boot's";
    EXPECT_TRUE(W.Installed(kS3Resume2));
    bool Q35 = Type == MachineType::Q35;
    // Selects the PM base register at offset 0x40 in PCI configuration space: device 31 function 0
    // on q35 (0xF840), device 1 function 3 on pc (0x0B40). Bit 31 enables the access.
    IoWrite32(0xCF8, Q35 ? 0x8000F840u : 0x80000B40u);
    // The mask drops the low six bits, which are not part of the base address being compared.
    EXPECT_EQ(IoRead32(0xCFC) & 0xFFC0, Q35 ? 0x600u : 0xB000u);
  }
}

// Arguments and sizes, entries the walk must not reach, and copies a broken previous boot
// could ask for.
TEST(Kesslow, RestoreLockBoxCases) {
  World W;
  uint64_t Source = 0x1122334455667788ull, Target = 0;
  uint32_t Small = 0;
  W.Box(0, kContextPointer, &Target, &Source, 8, 0);
  W.Box(1, kContext, &Target, &Source, 8, 1);
  // 0x806100 lies inside the page at 0x806000, so a restore would overwrite the lock box's own
  // records.
  W.Box(2, kExecutorPointer, (void *)0x806100, &Source, 8, 1);                   // over the page itself
  // Eight bytes from 0xFFFFFFFFFFFFFFFC end at 4 after the overflow, so a plain end-address
  // comparison would be misled.
  W.Box(3, kExecutor, &Target, (void *)(uintptr_t)0xFFFFFFFFFFFFFFFCull, 8, 1);  // wraps
  UINTN Length = 8;
  // Buffer and length go together: one without the other is invalid, while both null asks for a
  // restore in place, which box 0 does not permit.
  EXPECT_EQ(RestoreLockBox(&kContextPointer, nullptr, &Length), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RestoreLockBox(&kContextPointer, &Target, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RestoreLockBox(&kContextPointer, nullptr, nullptr), EFI_WRITE_PROTECTED);
  Length = 4;
  // A short buffer is left unwritten and Length is raised from 4 to the 8 bytes needed, so a
  // caller can retry.
  EXPECT_EQ(RestoreLockBox(&kContextPointer, &Small, &Length), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Length, 8u);
  EXPECT_EQ(Small, 0u);
  Length = 8;
  EXPECT_EQ(RestoreLockBox(&kContextPointer, &Target, &Length), EFI_SUCCESS);
  EXPECT_EQ(Target, Source);
  Target = 0;
  EXPECT_EQ(RestoreLockBox(&kContext, nullptr, nullptr), EFI_SUCCESS) << "in place";
  EXPECT_EQ(Target, Source);
  // A refused range gives the same status as an absent GUID, although the entry is there.
  EXPECT_EQ(RestoreLockBox(&kExecutorPointer, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(RestoreLockBox(&kExecutor, nullptr, nullptr), EFI_NOT_FOUND);
  const EFI_GUID Absent = {1, 2, 3, {4}};
  EXPECT_EQ(RestoreLockBox(&Absent, nullptr, nullptr), EFI_NOT_FOUND);

  // All in place: the refused ones are skipped, the page stays whole.
  Target = 0;
  RestoreAllLockBoxInPlace();
  EXPECT_EQ(Target, Source);
  EXPECT_EQ(W.Entry(2).Size, 8u);

  // An end marker hides what follows; a page full of entries ends at its end.
  W.Entry(1).Size = 0;
  EXPECT_EQ(RestoreLockBox(&kExecutorPointer, &Target, &Length), EFI_NOT_FOUND);
  // (4096 - 12) / 44 gives 92 whole entries and leaves 36 bytes over.
  for (size_t Index = 0; Index < 92; Index++) W.Box(Index, kContext, &Target, &Source, 8, 0);
  // The Size field of a 93rd entry would fall in the last four bytes of the page. Filling the tail
  // makes it nonzero, so a walk that runs too far finds no end marker there.
  memset(W.Page + 12 + 92 * 44, 0xFF, 0x1000 - 12 - 92 * 44);  // past the last entry
  EXPECT_EQ(RestoreLockBox(&Absent, &Target, &Length), EFI_NOT_FOUND);
}

// The previous boot's records, as its boot-services phase left them.
struct Previous {
  // Stores addresses of its own members in W's page, so the object must stay where it was built
  // for as long as the module may read them.
  explicit Previous(World &W, uint32_t Vector16, uint64_t Vector32, bool Facs = true) {
    memset(&FacsTable, 0, sizeof FacsTable);
    FacsTable.Signature = kFacsSignature;
    FacsTable.FirmwareWakingVector = Vector16;
    FacsTable.XFirmwareWakingVector = Vector32;
    FacsTable.Version = 2;
    Context = {Facs ? (uint64_t)(uintptr_t)&FacsTable : 0, 0, 0, (uint64_t)(uintptr_t)Stack, sizeof Stack, 0};
    // The copy must be taken before Context is cleared; the later comparison of the two then
    // proves that the module restored it.
    Saved = Context;
    memset(&Context, 0, sizeof Context);  // restored in place from the saved copy
    ContextAddress = (uint64_t)(uintptr_t)&Context;
    Executor.BootScriptExecutorEntrypoint = (uint64_t)(uintptr_t)&ExecutorStandIn;
    ExecutorAddress = (uint64_t)(uintptr_t)&Executor;
    // The pointer boxes hold only the 8-byte address of a record and have no original location, so
    // they are read into a caller's buffer. The records themselves are restored in place.
    W.Box(0, kContextPointer, nullptr, &ContextAddress, 8, 0);
    W.Box(1, kContext, &Context, &Saved, sizeof Context, 1);
    W.Box(2, kExecutorPointer, nullptr, &ExecutorAddress, 8, 0);
    W.Box(3, kExecutor, &Executor, &Executor, sizeof Executor, 1);
    gPrevious = this;
  }
  // Plays the boot-script executor: checks the state it was given, fills in the result, then goes
  // back into the module through ReturnEntryPoint. On the host this is a nested call that does
  // return.
  static void EFIAPI ExecutorStandIn(ACPI_S3_CONTEXT *Context, PEI_S3_RESUME_STATE *State) {
    gPrevious->Calls.push_back("executor");
    EXPECT_EQ(Context, &gPrevious->Context);
    // The record is packed: its fields are read by value.
    uint16_t Cs = State->ReturnCs, Limit = State->IdtrLimit;
    uint64_t Entry = State->ReturnEntryPoint;
    EXPECT_EQ(Cs, 0x10);
    EXPECT_EQ(Entry, (uint64_t)(uintptr_t)&S3ResumeBootOs);
    EXPECT_EQ(Limit, 0x1FF);
    // Must be set before the return entry is called, since the module uses it to reach a 16-bit
    // vector.
    State->TransferControl = (uint64_t)(uintptr_t)&TransferControl;
    State->ReturnStatus = gPrevious->ReturnStatus;
    ((S3_RESUME_ENTRY)(uintptr_t)State->ReturnEntryPoint)(Context, State);
  }
  static void EFIAPI TransferControl(UINT64 Vector, UINT64 Reserved) {
    gPrevious->Calls.push_back("real mode vector " + std::to_string(Vector));
  }
  static Previous *gPrevious;
  ACPI_FACS FacsTable;
  ACPI_S3_CONTEXT Context, Saved;
  uint64_t ContextAddress, ExecutorAddress;
  BOOT_SCRIPT_EXECUTOR_VARIABLE Executor;
  alignas(16) uint8_t Stack[0x1000];
  uint64_t ReturnStatus = 0;
  std::vector<std::string> Calls;
};
Previous *Previous::gPrevious = nullptr;

// FACS 0, a 16-bit vector (the executor's real-mode transfer), a 32-bit vector (protected
// mode with paging off), a 64-bit request (refused), an executor that failed.
TEST(Kesslow, ResumeToEachKindOfWakingVector) {
  const Report Script{1, 0x03031005}, Wake{1, 0x03031006}, Failed{0x80000002, 0x03031004},
      ScriptError{0x40000002, 0x03031003};
  // Vectors are logged in decimal: 0x9000 is 36864 and 0xA000 is 40960. The 32-bit case sets both
  // vectors and expects only 40960, so the 32-bit one takes precedence.
  struct Case {
    const char *Name;
    bool Facs;
    uint32_t Vector16;
    uint64_t Vector32;
    bool Request64;
    uint64_t ReturnStatus;
    std::vector<std::string> Calls;
    std::vector<std::string> Entries;
    std::vector<Report> Reports;
  } Cases[] = {
      {"no FACS", false, 0x9000, 0, false, 0, {"executor"}, {}, {Script, Failed}},
      {"16-bit",
       true,
       0x9000,
       0,
       false,
       0,
       {"executor", "real mode vector 36864"},
       {},
       {Script, Wake, Failed}},
      {"32-bit",
       true,
       0x9000,
       0xA000,
       false,
       0,
       {"executor"},
       {"mode 32 vector 40960"},
       {Script, Wake, Failed}},
      {"64-bit request", true, 0, 0x100000, true, 0, {"executor"}, {}, {Script, Wake, Failed}},
      {"empty vectors", true, 0, 0, false, 0, {"executor"}, {}, {Script, Failed}},
      {"executor error",
       true,
       0x9000,
       0,
       false,
       5,
       {"executor", "real mode vector 36864"},
       {},
       {Script, ScriptError, Wake, Failed}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    World W;
    Previous P(W, C.Vector16, C.Vector32, C.Facs);
    P.ReturnStatus = C.ReturnStatus;
    // In the ACPI FACS, bit 1 of Flags says the firmware supports a 64-bit wake and bit 0 of
    // OspmFlags says the OS asks for it.
    if (C.Request64) {
      P.FacsTable.Flags = 2;
      P.FacsTable.OspmFlags = 1;
    }
    // This counter is a global outside World, so a new World does not reset it.
    gKesslowHostDescriptorLoads = 0;
    S3RestoreConfig2(nullptr);
    EXPECT_EQ(memcmp(&P.Context, &P.Saved, sizeof P.Context), 0) << "restored in place";
    EXPECT_EQ(P.Calls, C.Calls);
    EXPECT_EQ(W.Entries, C.Entries);
    // A halt ends the run at the first failure; the host's halt returns, so what its
    // callers report after it is not looked at.
    std::vector<Report> UpToHalt;
    for (const Report &R : W.Reports) {
      UpToHalt.push_back(R);
      if (R == Failed) break;
    }
    EXPECT_EQ(UpToHalt, C.Reports);
    EXPECT_EQ(gKesslowHostDescriptorLoads, 1u);
    EXPECT_TRUE(W.Installed(kPostBootScript));
    // End of PEI is signalled only if there is a vector to wake to, so the cases without a FACS or
    // with empty vectors must not install it.
    EXPECT_EQ(W.Installed(kEndOfPei), C.Facs && (C.Vector16 || C.Vector32));
    // This is the text that FALSE expands to inside an ASSERT; only the refused 64-bit request may
    // reach it.
    EXPECT_EQ(W.Asserted("((BOOLEAN)(0==1))"), C.Request64);
    EXPECT_GE(W.Machine.DeadLoops, 1u) << "the resume never returns";
  }
}

// A missing lock box is the status assertion; an SMRAM description stops with a message.
TEST(Kesslow, MissingLockBoxAndSmramStop) {
  {
    World W;
    Previous P(W, 0x9000, 0);
    // Size 0 ends the walk here, so the executor's own box at index 3 is hidden too, while the two
    // context boxes can still be found.
    W.Entry(2).Size = 0;  // the executor's pointer is gone
    EXPECT_EQ(S3RestoreConfig2(nullptr), EFI_NOT_FOUND);
    EXPECT_NE(W.Machine.DebugOutput.find("ASSERT_EFI_ERROR (Status = Not Found)"), std::string::npos);
    EXPECT_TRUE(P.Calls.empty());
  }
  {
    World W;
    Previous P(W, 0x9000, 0);
    // Overwrites the end HOB that World placed at offset 0, which is why a new one is written
    // after it. The 32 bytes are an 8-byte header, a 16-byte GUID and 8 bytes of data.
    auto *Smram = (EFI_HOB_GUID_TYPE *)W.Hobs.data();
    Smram->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
    Smram->Header.HobLength = 32;
    // The same GUID names the context pointer's lock box and the HOB with the SMRAM description.
    Smram->Name = kContextPointer;
    auto *End = (EFI_HOB_GENERIC_HEADER *)(W.Hobs.data() + 32);
    End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
    End->HobLength = 8;
    EXPECT_EQ(S3RestoreConfig2(nullptr), EFI_UNSUPPORTED);
    // The hosted build is 64-bit, so this size check fails; the assertion is recorded and
    // execution goes on to the EFI_UNSUPPORTED return.
    EXPECT_TRUE(W.Asserted("sizeof (UINTN) == sizeof (UINT32)"));
    EXPECT_NE(W.Machine.DebugOutput.find("an SMRAM description was found, but SMRAM is not supported"),
              std::string::npos);
    EXPECT_TRUE(P.Calls.empty());
  }
}

}  // namespace
