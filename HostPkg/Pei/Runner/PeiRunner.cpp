// The hosted pre-memory run: maps guest memory, lays out temporary RAM and the boot
// volume, loads the core's host image, and calls its entry on the temporary stack. The
// core's stop (its dead loop) ends the run and returns to the runner.
#include "PeiRunner.h"
#include "PeiMachine.h"
#include "RunnerMemoryPpi.h"
#include "RunnerVariables.h"

#include <Guid/MemoryStatusCodeLog.h>
#include <Ppi/MemoryDiscovered.h>
#include <Ppi/TemporaryRamSupport.h>
#include <sanitizer/asan_interface.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

namespace zorn_pei {

namespace {

constexpr uint16_t kDebugPort = 0x402;
constexpr uint16_t kExitPort = 0xF4;  // the exit device: a write ends the run with that status
constexpr size_t kIdtEntries = 256;

struct Run {
  const RunnerOptions *Options = nullptr;
  FILE *Log = stdout;
  // Processor threads report assertions too; the core's thread reads them at the end.
  std::mutex Lock;
  std::vector<std::string> Assertions;
  std::thread::id CoreThread;  // the host thread on which the core runs (and stops)
  ucontext_t Runner{};
  ucontext_t Core{};
  alignas(16) uint8_t Idt[sizeof(UINTN) + kIdtEntries * 16] = {};
  // Without a machine the one processor's IDTR; with one, each processor's descriptor
  // tables are its own in the machine (the boot processor's start as this one).
  uint16_t IdtLimit = kIdtEntries * 16 - 1;
  uint64_t IdtBase = 0;
  HOST_MACHINE_MODEL Model{};
  EFI_SEC_PEI_HAND_OFF HandOff{};
  void *CoreEntry = nullptr;
  std::vector<void *> Libraries;
  std::vector<EFI_PEI_PPI_DESCRIPTOR> Ppis;
  RUNNER_MEMORY_PPI Memory{};
  int ExitCode = -1;                      // written to the exit port
  HOST_MACHINE_MODEL *Machine = nullptr;  // the hosted pc/q35 machine, when asked for
  bool TemporaryRamGone = false;
  size_t StackEverUsed = 0;  // measured before temporary RAM is destroyed
};

Run *gRun = nullptr;

std::vector<std::string> AssertionsSoFar(Run &R) {
  std::lock_guard<std::mutex> Guard(R.Lock);
  return R.Assertions;
}

// Only the core's thread can leave the run (its context switches back to the runner). An
// application processor's thread that reaches a stop - the exit port or a dead loop -
// ends the process here instead, saying so, with the status the stop would have given.
[[noreturn]] void StopOnProcessorThread(Run &R, const char *What, int Status) {
  uint32_t Number = 0;
  if (R.Machine != nullptr && R.Machine->ProcessorNumber != nullptr)
    Number = R.Machine->ProcessorNumber(R.Machine->Context);
  fflush(R.Log);
  std::vector<std::string> Assertions = AssertionsSoFar(R);
  for (const std::string &A : Assertions) fprintf(stderr, "zorn-pei: stopped at %s", A.c_str());
  fprintf(stderr, "zorn-pei: %s on processor %u's thread (not the core's): the run ends here\n", What,
          Number);
  fprintf(stderr, "zorn-pei: exit code %d\n", Assertions.empty() ? Status : 1);
  fflush(stderr);
  _exit(Assertions.empty() ? Status : 1);
}

bool OnCoreThread(const Run &R) {
  return std::this_thread::get_id() == R.CoreThread;
}

uint32_t PortIn(VOID *Context, UINT16 Port, UINT8 Width) {
  HOST_MACHINE_MODEL *M = static_cast<Run *>(Context)->Machine;
  if (Port == kDebugPort) return 0xE9;
  return M != nullptr ? M->PortIn(M->Context, Port, Width) : 0xFFFFFFFF;
}

void PortOut(VOID *Context, UINT16 Port, UINT8 Width, UINT32 Value) {
  Run *R = static_cast<Run *>(Context);
  if (Port == kDebugPort) fputc((int)(Value & 0xFF), R->Log);
  if (Port != kDebugPort && Port != kExitPort && R->Machine != nullptr) {
    R->Machine->PortOut(R->Machine->Context, Port, Width, Value);
  }
  if (Port == kExitPort) {
    // As the machine's exit device: the run ends here.
    if (!OnCoreThread(*R)) StopOnProcessorThread(*R, "the exit port was written", (int)(Value & 0xFF));
    R->ExitCode = (int)(Value & 0xFF);
    swapcontext(&R->Core, &R->Runner);
    abort();
  }
}

void PortOutString(VOID *Context, UINT16 Port, UINT8 Width, UINTN Count, CONST VOID *Buffer) {
  Run *R = static_cast<Run *>(Context);
  if (Port == kDebugPort && Width == 1) {
    fwrite(Buffer, 1, Count, R->Log);
  } else if (R->Machine != nullptr) {
    R->Machine->PortOutString(R->Machine->Context, Port, Width, Count, Buffer);
  }
}

// Everything but the ports above and the stops goes to the machine.
void ForwardToMachine(HOST_MACHINE_MODEL &Model) {
  Model.PortInString = [](VOID *C, UINT16 Port, UINT8 Width, UINTN Count, VOID *Buffer) {
    HOST_MACHINE_MODEL *M = static_cast<Run *>(C)->Machine;
    M->PortInString(M->Context, Port, Width, Count, Buffer);
  };
  Model.Cpuid = [](VOID *C, UINT32 Leaf, UINT32 SubLeaf, UINT32 *A, UINT32 *B, UINT32 *Cx, UINT32 *D) {
    HOST_MACHINE_MODEL *M = static_cast<Run *>(C)->Machine;
    M->Cpuid(M->Context, Leaf, SubLeaf, A, B, Cx, D);
  };
  Model.ReadMsr = [](VOID *C, UINT32 Index) -> UINT64 {
    HOST_MACHINE_MODEL *M = static_cast<Run *>(C)->Machine;
    return M->ReadMsr(M->Context, Index);
  };
  Model.WriteMsr = [](VOID *C, UINT32 Index, UINT64 Value) {
    HOST_MACHINE_MODEL *M = static_cast<Run *>(C)->Machine;
    M->WriteMsr(M->Context, Index, Value);
  };
  Model.ReadControlRegister = [](VOID *C, UINT8 Number) -> UINT64 {
    HOST_MACHINE_MODEL *M = static_cast<Run *>(C)->Machine;
    return M->ReadControlRegister(M->Context, Number);
  };
  Model.WriteControlRegister = [](VOID *C, UINT8 Number, UINT64 Value) {
    HOST_MACHINE_MODEL *M = static_cast<Run *>(C)->Machine;
    M->WriteControlRegister(M->Context, Number, Value);
  };
  Model.ReadInterruptFlag = [](VOID *C) -> BOOLEAN {
    HOST_MACHINE_MODEL *M = static_cast<Run *>(C)->Machine;
    return M->ReadInterruptFlag(M->Context);
  };
  Model.WriteInterruptFlag = [](VOID *C, BOOLEAN Enabled) {
    HOST_MACHINE_MODEL *M = static_cast<Run *>(C)->Machine;
    M->WriteInterruptFlag(M->Context, Enabled);
  };
  Model.Halt = [](VOID *C) {
    HOST_MACHINE_MODEL *M = static_cast<Run *>(C)->Machine;
    M->Halt(M->Context);
  };
  Model.WriteBackInvalidate = [](VOID *C) {
    HOST_MACHINE_MODEL *M = static_cast<Run *>(C)->Machine;
    M->WriteBackInvalidate(M->Context);
  };
  Model.MmioRead = [](VOID *C, UINT64 Address, UINT8 Width, UINT32 *Value) -> BOOLEAN {
    HOST_MACHINE_MODEL *M = static_cast<Run *>(C)->Machine;
    return M->MmioRead(M->Context, Address, Width, Value);
  };
  Model.MmioWrite = [](VOID *C, UINT64 Address, UINT8 Width, UINT32 Value) -> BOOLEAN {
    HOST_MACHINE_MODEL *M = static_cast<Run *>(C)->Machine;
    return M->MmioWrite(M->Context, Address, Width, Value);
  };
  // Each processor loads its own descriptor tables and task register (an AP's start-up
  // and its IDT copy leave the boot processor's alone), and the threads trade processors
  // in a role exchange.
  Model.ReadDescriptorTable = [](VOID *C, UINT8 Which, UINT16 *Limit, UINT64 *Base) {
    HOST_MACHINE_MODEL *M = static_cast<Run *>(C)->Machine;
    M->ReadDescriptorTable(M->Context, Which, Limit, Base);
  };
  Model.LoadDescriptorTable = [](VOID *C, UINT8 Which, UINT16 Limit, UINT64 Base) {
    HOST_MACHINE_MODEL *M = static_cast<Run *>(C)->Machine;
    M->LoadDescriptorTable(M->Context, Which, Limit, Base);
  };
  Model.ReadTaskRegister = [](VOID *C) -> UINT16 {
    HOST_MACHINE_MODEL *M = static_cast<Run *>(C)->Machine;
    return M->ReadTaskRegister(M->Context);
  };
  Model.LoadTaskRegister = [](VOID *C, UINT16 Selector) {
    HOST_MACHINE_MODEL *M = static_cast<Run *>(C)->Machine;
    M->LoadTaskRegister(M->Context, Selector);
  };
  Model.ProcessorNumber = [](VOID *C) -> UINT32 {
    HOST_MACHINE_MODEL *M = static_cast<Run *>(C)->Machine;
    return M->ProcessorNumber(M->Context);
  };
  Model.ProcessorTakeOver = [](VOID *C, UINT32 Number) {
    HOST_MACHINE_MODEL *M = static_cast<Run *>(C)->Machine;
    M->ProcessorTakeOver(M->Context, Number);
  };
}

void ReadDescriptorTable(VOID *Context, UINT8 Which, UINT16 *Limit, UINT64 *Base) {
  Run *R = static_cast<Run *>(Context);
  *Limit = Which == HOST_DESCRIPTOR_IDTR ? R->IdtLimit : 0;
  *Base = Which == HOST_DESCRIPTOR_IDTR ? R->IdtBase : 0;
}

void LoadDescriptorTable(VOID *Context, UINT8 Which, UINT16 Limit, UINT64 Base) {
  Run *R = static_cast<Run *>(Context);
  if (Which == HOST_DESCRIPTOR_IDTR) {
    R->IdtLimit = Limit;
    R->IdtBase = Base;
  }
}

void Breakpoint(VOID *) {}

// The core stopped: the run is over.
void DeadLoop(VOID *Context) {
  Run *R = static_cast<Run *>(Context);
  if (!OnCoreThread(*R)) StopOnProcessorThread(*R, "a dead loop was reached", 1);
  swapcontext(&R->Core, &R->Runner);
  // Never resumed.
  abort();
}

void AssertionReported(VOID *Context, CONST CHAR8 *Text) {
  Run *R = static_cast<Run *>(Context);
  std::lock_guard<std::mutex> Guard(R->Lock);
  R->Assertions.emplace_back(Text);
}

// The services table the core keeps in the 8 bytes below the calling processor's IDT.
const EFI_PEI_SERVICES **ServicesPointer(const Run &R) {
  UINT16 Limit = 0;
  UINT64 Base = 0;
  R.Model.ReadDescriptorTable(R.Model.Context, HOST_DESCRIPTOR_IDTR, &Limit, &Base);
  if (Base < sizeof(UINTN)) return nullptr;
  return *(const EFI_PEI_SERVICES ***)(uintptr_t)(Base - sizeof(UINTN));
}

void InstallModel(void *Library, HOST_MACHINE_MODEL *Model) {
  if (auto **Slot = static_cast<HOST_MACHINE_MODEL **>(dlsym(Library, "gHostMachineModel"))) *Slot = Model;
  // --assert-continue: an assertion is reported and takes the breakpoint, which does
  // nothing here, instead of the dead loop that ends the run (a build whose assertions
  // do not stop).
  if (gRun != nullptr && gRun->Options->AssertContinue) {
    if (auto *Flag = static_cast<BOOLEAN *>(dlsym(Library, "gAssertStopsWithBreakpoint"))) *Flag = TRUE;
  }
}

// A host image from bytes: written to an anonymous file and opened from there.
void *OpenImage(const void *Bytes, size_t Size, std::string *Error) {
  int Fd = memfd_create("zorn-pei-module", MFD_CLOEXEC);
  if (Fd < 0 || write(Fd, Bytes, Size) != (ssize_t)Size) {
    if (Fd >= 0) close(Fd);
    *Error = "cannot stage the module image";
    return nullptr;
  }
  std::string Path = "/proc/self/fd/" + std::to_string(Fd);
  // The file stays open for the run: a path that names another module's closed file
  // would give that module's handle back.
  void *Library = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (Library == nullptr) {
    *Error = dlerror();
    close(Fd);
  }
  return Library;
}

// One raw section of a file, if it holds a host image: the image with its size (the
// 4-byte or the 8-byte header).
bool ElfSection(const uint8_t *Bytes, const uint8_t **Data, size_t *Size) {
  uint32_t Small = Bytes[-4] | (Bytes[-3] << 8) | (Bytes[-2] << 16);
  uint32_t Large = 0;
  if (Small != 0xFFFFFF) memcpy(&Large, Bytes - 4, 4);
  bool LargeForm =
      Bytes[-8] == 0xFF && Bytes[-7] == 0xFF && Bytes[-6] == 0xFF && Bytes[-5] == EFI_SECTION_RAW;
  uint64_t Total = LargeForm ? Large : Small;
  uint64_t HeaderSize = LargeForm ? 8 : 4;
  if (Total < HeaderSize + 64 || memcmp(Bytes,
                                        "\x7F"
                                        "ELF",
                                        4) != 0)
    return false;
  *Data = Bytes;
  *Size = (size_t)(Total - HeaderSize);
  return true;
}

// The first raw section of a host module that holds its image: a module may keep other raw
// sections before it (Drevel's database comes first, where Drevel looks for it).
bool ModuleBytes(const EFI_PEI_SERVICES **Services, EFI_PEI_FILE_HANDLE File, const uint8_t **Data,
                 size_t *Size) {
  constexpr UINTN kRawSectionsSearched = 8;
  for (UINTN Instance = 0; Instance < kRawSectionsSearched; Instance++) {
    VOID *Section = nullptr;
    UINT32 Authentication = 0;
    if (EFI_ERROR((*Services)->FindSectionData3(Services, EFI_SECTION_RAW, Instance, File, &Section,
                                                &Authentication)))
      return false;
    if (ElfSection(static_cast<const uint8_t *>(Section), Data, Size)) return true;
  }
  return false;
}

EFI_STATUS EFIAPI HostLoadFile(CONST EFI_PEI_LOAD_FILE_PPI *, EFI_PEI_FILE_HANDLE FileHandle,
                               EFI_PHYSICAL_ADDRESS *ImageAddress, UINT64 *ImageSize,
                               EFI_PHYSICAL_ADDRESS *EntryPoint, UINT32 *AuthenticationState) {
  Run *R = gRun;
  const EFI_PEI_SERVICES **Services = ServicesPointer(*R);
  const uint8_t *Data = nullptr;
  size_t Size = 0;
  if (Services == nullptr || !ModuleBytes(Services, FileHandle, &Data, &Size)) return EFI_NOT_FOUND;
  std::string Error;
  void *Library = OpenImage(Data, Size, &Error);
  if (Library == nullptr) {
    fprintf(stderr, "zorn-pei: module image: %s\n", Error.c_str());
    return EFI_LOAD_ERROR;
  }
  void *Entry = dlsym(Library, "_ModuleEntryPoint");
  if (Entry == nullptr) {
    dlclose(Library);
    return EFI_LOAD_ERROR;
  }
  InstallModel(Library, &R->Model);
  R->Libraries.push_back(Library);
  *ImageAddress = (EFI_PHYSICAL_ADDRESS)(uintptr_t)Data;
  *ImageSize = Size;
  *EntryPoint = (EFI_PHYSICAL_ADDRESS)(uintptr_t)Entry;
  *AuthenticationState = 0;
  return EFI_SUCCESS;
}

EFI_PEI_LOAD_FILE_PPI gHostLoadFilePpi = {HostLoadFile};

std::string GuidText(const EFI_GUID &G) {
  char Text[40];
  snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
           G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

EFI_STATUS EFIAPI ScriptedVerdict(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_SECURITY2_PPI *, UINT32,
                                  EFI_PEI_FV_HANDLE, EFI_PEI_FILE_HANDLE File, BOOLEAN *DeferExecution) {
  auto Found = gRun->Options->Security.find(GuidText(((const EFI_FFS_FILE_HEADER *)File)->Name));
  if (Found == gRun->Options->Security.end()) return EFI_SUCCESS;
  if (Found->second == Verdict::Defer) *DeferExecution = TRUE;
  return Found->second == Verdict::Refuse ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

EFI_PEI_SECURITY2_PPI gScriptedSecurity = {ScriptedVerdict};

// How much of the temporary stack the core used: the words below the first one that no
// longer holds the fill pattern.
size_t StackUse(const Run &R) {
  const uint8_t *Stack = static_cast<const uint8_t *>(R.HandOff.StackBase);
  size_t Untouched = 0;
  while (Untouched + 4 <= R.HandOff.StackSize && memcmp(Stack + Untouched, &kStackFill, 4) == 0)
    Untouched += 4;
  return R.HandOff.StackSize - Untouched;
}

// The core has left temporary RAM: it is destroyed as a platform that tears down
// cache-as-RAM leaves it, so a pointer still into it fails the run.
void DestroyTemporaryRam(Run &R, const char *When) {
  if (R.TemporaryRamGone) return;
  R.StackEverUsed = StackUse(R);
  R.TemporaryRamGone = true;
  ASAN_UNPOISON_MEMORY_REGION(R.HandOff.TemporaryRamBase, R.HandOff.TemporaryRamSize);
  memset(R.HandOff.TemporaryRamBase, 0xDB, R.HandOff.TemporaryRamSize);
  fprintf(R.Log, "zorn-pei: temporary RAM destroyed %s\n", When);
}

EFI_STATUS EFIAPI TemporaryRamDone() {
  DestroyTemporaryRam(*gRun, "after TemporaryRamDone");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LeftTemporaryRam(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  if (!gRun->Options->TemporaryRamDone) DestroyTemporaryRam(*gRun, "after the copy's first entry");
  return EFI_SUCCESS;
}

EFI_PEI_TEMPORARY_RAM_DONE_PPI gTemporaryRamDonePpi = {TemporaryRamDone};
EFI_PEI_NOTIFY_DESCRIPTOR gLeftTemporaryRam = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK,
                                               &gEfiPeiMemoryDiscoveredPpiGuid, LeftTemporaryRam};

// The copy of the platform's migration: the stack (live frames and their sanitizer
// guard zones included, so unchecked) to the permanent base, the heap right after it.
// The distance the stack moved, 0 with the status set when the request does not match
// the temporary RAM this platform handed over.
__attribute__((no_sanitize("address"))) void CopyUnchecked(uint8_t *To, const uint8_t *From, size_t Size) {
  volatile uint8_t *Target = To;
  const volatile uint8_t *Source = From;
  for (size_t Index = 0; Index < Size; Index++) Target[Index] = Source[Index];
}

}  // namespace
}  // namespace zorn_pei

extern "C" {
__attribute__((visibility("hidden"))) uint64_t ZornPeiMigrationStatus = 0;
int64_t EFIAPI ZornPeiMigrationCopy(CONST EFI_PEI_SERVICES **, EFI_PHYSICAL_ADDRESS TemporaryMemoryBase,
                                    EFI_PHYSICAL_ADDRESS PermanentMemoryBase, UINTN CopySize)
    __attribute__((visibility("hidden")));
EFI_STATUS EFIAPI ZornPeiTemporaryRamMigration(CONST EFI_PEI_SERVICES **, EFI_PHYSICAL_ADDRESS,
                                               EFI_PHYSICAL_ADDRESS, UINTN)
    __attribute__((visibility("hidden")));
}

int64_t EFIAPI ZornPeiMigrationCopy(CONST EFI_PEI_SERVICES **, EFI_PHYSICAL_ADDRESS TemporaryMemoryBase,
                                    EFI_PHYSICAL_ADDRESS PermanentMemoryBase, UINTN CopySize) {
  zorn_pei::Run &R = *zorn_pei::gRun;
  const EFI_SEC_PEI_HAND_OFF &H = R.HandOff;
  bool Valid = TemporaryMemoryBase == (uintptr_t)H.TemporaryRamBase && CopySize == H.TemporaryRamSize &&
               H.StackSize + H.PeiTemporaryRamSize <= CopySize &&
               PermanentMemoryBase >= R.Options->MemoryBase &&
               PermanentMemoryBase + CopySize <= R.Options->MemoryBase + R.Options->MemoryLength;
  if (!Valid) {
    fprintf(R.Log, "zorn-pei: temporary RAM migration refused\n");
    ZornPeiMigrationStatus = EFI_INVALID_PARAMETER;
    return 0;
  }
  auto *To = (uint8_t *)(uintptr_t)PermanentMemoryBase;
  zorn_pei::CopyUnchecked(To, static_cast<const uint8_t *>(H.StackBase), H.StackSize);
  zorn_pei::CopyUnchecked(To + H.StackSize, static_cast<const uint8_t *>(H.PeiTemporaryRamBase),
                          H.PeiTemporaryRamSize);
  fprintf(R.Log, "zorn-pei: temporary RAM migrated by the platform to 0x%llx\n",
          (unsigned long long)PermanentMemoryBase);
  ZornPeiMigrationStatus = EFI_SUCCESS;
  return (int64_t)(PermanentMemoryBase - (uintptr_t)H.StackBase);
}

// The migration returns on the moved stack: after the copy, the stack and frame pointers
// move by the distance the stack moved (the return address moved with it).
asm(R"(
  .text
  .p2align 4
  .type ZornPeiTemporaryRamMigration, @function
ZornPeiTemporaryRamMigration:
  sub $40, %rsp
  call ZornPeiMigrationCopy
  add $40, %rsp
  add %rax, %rsp
  add %rax, %rbp
  mov ZornPeiMigrationStatus(%rip), %rax
  ret
  .size ZornPeiTemporaryRamMigration, .-ZornPeiTemporaryRamMigration
)");

namespace zorn_pei {
namespace {

EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI gTemporaryRamSupportPpi = {ZornPeiTemporaryRamMigration};

void CoreThread() {
  Run *R = gRun;
  reinterpret_cast<VOID(EFIAPI *)(CONST EFI_SEC_PEI_HAND_OFF *, CONST EFI_PEI_PPI_DESCRIPTOR *)>(
      R->CoreEntry)(&R->HandOff, R->Ppis.data());
}

// After a run that halted: the memory status-code log, if the run made one, from the HOB
// list the core's services table leads to (oldest record first).
void PrintStatusCodeLog(const Run &R) {
  const EFI_PEI_SERVICES **Services = ServicesPointer(R);
  VOID *List = nullptr;
  if (Services == nullptr || EFI_ERROR((*Services)->GetHobList(Services, &List)) || List == nullptr) return;
  const auto *HandOff = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(List);
  const uint8_t *Cursor = static_cast<const uint8_t *>(List);
  const uint8_t *End = (const uint8_t *)(uintptr_t)HandOff->EfiEndOfHobList;
  while (Cursor + sizeof(EFI_HOB_GENERIC_HEADER) <= End) {
    const auto *Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Cursor);
    if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) ||
        (Hob->HobLength & 7) != 0 || Cursor + Hob->HobLength > End)
      return;
    const auto *Guid = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob);
    if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        Hob->HobLength >= sizeof(EFI_HOB_GUID_TYPE) + sizeof(MemoryStatusCodeLog) &&
        memcmp(&Guid->Name, &gMemoryStatusCodeLogGuid, sizeof(EFI_GUID)) == 0) {
      const auto *Log = reinterpret_cast<const MemoryStatusCodeLog *>(Guid + 1);
      uint32_t Capacity =
          Log->RecordCapacity < MEMORY_STATUS_CODE_RECORDS ? Log->RecordCapacity : MEMORY_STATUS_CODE_RECORDS;
      if (Capacity == 0) return;
      uint32_t Count = Log->WrapCount ? Capacity : (Log->NextRecord < Capacity ? Log->NextRecord : Capacity);
      uint32_t First = Log->WrapCount && Log->NextRecord < Capacity ? Log->NextRecord : 0;
      fprintf(stderr, "zorn-pei: status-code log wrap=%u next=%u\n", Log->WrapCount, Log->NextRecord);
      for (uint32_t N = 0; N < Count; N++) {
        const MemoryStatusCodeRecord &Record = Log->Records[(First + N) % Capacity];
        fprintf(stderr, "zorn-pei: status code type=0x%08x value=0x%08x instance=%u\n", Record.CodeType,
                Record.Value, Record.Instance);
      }
      return;
    }
    Cursor += Hob->HobLength;
  }
}

// At the hand-off (a write to the exit port): the HOB list the core's services table
// leads to, from the hand-off HOB through the end HOB, as the boot-services phase gets
// it. False when no list holds together up to its end HOB.
bool WriteHobList(const Run &R, const std::string &Path) {
  const EFI_PEI_SERVICES **Services = ServicesPointer(R);
  VOID *List = nullptr;
  if (Services == nullptr || EFI_ERROR((*Services)->GetHobList(Services, &List)) || List == nullptr)
    return false;
  const auto *HandOff = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(List);
  const uint8_t *Start = static_cast<const uint8_t *>(List);
  const uint8_t *Limit = (const uint8_t *)(uintptr_t)HandOff->EfiFreeMemoryBottom;
  if (HandOff->Header.HobType != EFI_HOB_TYPE_HANDOFF || Limit <= Start) return false;
  const uint8_t *Cursor = Start;
  while (Cursor + sizeof(EFI_HOB_GENERIC_HEADER) <= Limit) {
    const auto *Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Cursor);
    if (Hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || (Hob->HobLength & 7) != 0 ||
        Cursor + Hob->HobLength > Limit)
      return false;
    Cursor += Hob->HobLength;
    if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
      Out.write(reinterpret_cast<const char *>(Start), Cursor - Start);
      return (bool)Out;
    }
  }
  return false;
}

// What the run left, on stderr (and the HOB list file), and its exit status.
int RunOutcome(Run &R, size_t StackSize) {
  const RunnerOptions &Options = *R.Options;
  fflush(R.Log);
  fprintf(stderr, "zorn-pei: stack ever used 0x%zx of 0x%zx bytes\n",
          R.TemporaryRamGone ? R.StackEverUsed : StackUse(R), StackSize);
  std::vector<std::string> Assertions = AssertionsSoFar(R);
  for (const std::string &A : Assertions) fprintf(stderr, "zorn-pei: stopped at %s", A.c_str());
  if (R.ExitCode < 0) PrintStatusCodeLog(R);
  if (R.ExitCode >= 0 && !Options.HobListOut.empty()) {
    if (!WriteHobList(R, Options.HobListOut)) {
      fprintf(stderr, "zorn-pei: no HOB list to write to %s\n", Options.HobListOut.c_str());
      return 2;
    }
    fprintf(stderr, "zorn-pei: HOB list written to %s\n", Options.HobListOut.c_str());
  }
  if (R.ExitCode >= 0) {
    fprintf(stderr, "zorn-pei: exit code %d\n", R.ExitCode);
    return Assertions.empty() ? R.ExitCode : 1;
  }
  return Assertions.empty() ? 0 : 1;
}

void *MapFixed(uint64_t Address, size_t Size) {
  void *P = mmap((void *)(uintptr_t)Address, Size, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  return P == (void *)(uintptr_t)Address ? P : nullptr;
}

}  // namespace

bool ParseOptions(int AllArgc, char **AllArgv, RunnerOptions *Options, std::string *Error) {
  // The machine's options first; the runner's own are what is left.
  std::vector<std::string> All(AllArgv + 1, AllArgv + AllArgc), Rest;
  std::string Message = ParseMachineOptions(All, Options->Machine, Rest);
  if (!Message.empty()) {
    *Error = Message;
    return false;
  }
  Options->UseMachine = Rest.size() != All.size();
  std::vector<char *> RestArgv{AllArgv[0]};
  for (std::string &Arg : Rest) RestArgv.push_back(Arg.data());
  int Argc = (int)RestArgv.size();
  char **Argv = RestArgv.data();
  for (int Index = 1; Index < Argc; Index++) {
    std::string Arg = Argv[Index];
    auto Value = [&](std::string *Out) {
      if (Index + 1 >= Argc) {
        *Error = Arg + " needs a value";
        return false;
      }
      *Out = Argv[++Index];
      return true;
    };
    if (Arg == "--core") {
      if (!Value(&Options->Core)) return false;
    } else if (Arg == "--volume") {
      if (!Value(&Options->Volume)) return false;
    } else if (Arg == "--debug-log") {
      if (!Value(&Options->DebugLog)) return false;
    } else if (Arg == "--security") {
      std::string Rule;
      if (!Value(&Rule)) return false;
      size_t Equals = Rule.find('=');
      std::string Name = Rule.substr(0, Equals);
      std::string What = Equals == std::string::npos ? "" : Rule.substr(Equals + 1);
      for (char &C : Name) C = (char)toupper((unsigned char)C);
      if (Name.size() != 36 || (What != "allow" && What != "refuse" && What != "defer")) {
        *Error = "--security takes FILE-GUID=allow|refuse|defer";
        return false;
      }
      Options->Security[Name] = What == "allow"    ? Verdict::Allow
                                : What == "refuse" ? Verdict::Refuse
                                                   : Verdict::Defer;
    } else if (Arg == "--install-memory") {
      std::string Range;
      if (!Value(&Range)) return false;
      char *End = nullptr;
      Options->MemoryBase = strtoull(Range.c_str(), &End, 0);
      if (*End == ',') Options->MemoryLength = strtoull(End + 1, &End, 0);
      if (*End != 0 || Options->MemoryLength < 0x10000 ||
          ((Options->MemoryBase | Options->MemoryLength) & 0xFFF) ||
          Options->MemoryBase + Options->MemoryLength < Options->MemoryBase) {
        *Error = "--install-memory takes BASE,LENGTH (page-aligned, at least 64 KiB)";
        return false;
      }
    } else if (Arg == "--boot-mode") {
      std::string Mode;
      if (!Value(&Mode)) return false;
      char *End = nullptr;
      unsigned long long Number = strtoull(Mode.c_str(), &End, 0);
      if (Mode.empty() || *End != 0 || Number > 0xFFFFFFFFull) {
        *Error = "--boot-mode takes a number (0x11: S3 resume)";
        return false;
      }
      Options->SetBootMode = true;
      Options->BootMode = (uint32_t)Number;
    } else if (Arg == "--variables") {
      if (!Value(&Options->VariableFile)) return false;
    } else if (Arg == "--write-hob-list") {
      if (!Value(&Options->HobListOut)) return false;
    } else if (Arg == "--assert-continue") {
      Options->AssertContinue = true;
    } else if (Arg == "--temp-ram-support") {
      Options->TemporaryRamSupport = true;
    } else if (Arg == "--temp-ram-done") {
      Options->TemporaryRamDone = true;
    } else if (Arg == "--boot-volume") {
      if (!Value(&Options->BootVolume)) return false;
    } else if (Arg == "--time") {
      Options->Time = true;
    } else if (Arg == "--sec-bist") {
      std::string List;
      if (!Value(&List)) return false;
      std::string Message = ParseSecSelfTests(List, Options->SecSelfTests);
      if (!Message.empty()) {
        *Error = Message;
        return false;
      }
      Options->SecPlatformInformation = true;
    } else {
      *Error = "unknown option " + Arg;
      return false;
    }
  }
  if (Options->Core.empty() || Options->Volume.empty()) {
    *Error = "--core and --volume are required";
    return false;
  }
  if (Options->TemporaryRamSupport && Options->MemoryLength == 0) {
    *Error = "--temp-ram-support needs --install-memory";
    return false;
  }
  if (Options->SetBootMode && Options->MemoryLength == 0) {
    *Error = "--boot-mode needs --install-memory (the memory test module sets it)";
    return false;
  }
  return true;
}

int RunPreMemory(const RunnerOptions &Options) {
  static Run R;  // the core's stack frames outlive no run; one run per process
  R.Options = &Options;
  gRun = &R;
  if (!Options.DebugLog.empty()) {
    R.Log = fopen(Options.DebugLog.c_str(), "w");
    if (R.Log == nullptr) {
      fprintf(stderr, "zorn-pei: cannot write %s\n", Options.DebugLog.c_str());
      return 2;
    }
  }
  std::ifstream VolumeFile(Options.Volume, std::ios::binary);
  std::vector<uint8_t> Volume((std::istreambuf_iterator<char>(VolumeFile)), std::istreambuf_iterator<char>());
  if (Volume.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
    fprintf(stderr, "zorn-pei: no volume in %s\n", Options.Volume.c_str());
    return 2;
  }
  size_t VolumeMapping = (Volume.size() + 0xFFF) & ~(size_t)0xFFF;
  uint8_t *TemporaryRam = static_cast<uint8_t *>(MapFixed(kTemporaryRamBase, kTemporaryRamSize));
  // With a boot-services volume at 0x900000 a pre-memory volume of host images (larger
  // than the 0xE0000 bytes below it) lies 1 MiB into the boot-services volume's area,
  // which a placeholder volume leaves unused (and which sanitizer builds can map).
  uint64_t VolumeBase = kVolumeBase;
  if (!Options.BootVolume.empty() && kVolumeBase + VolumeMapping > 0x900000) {
    VolumeBase = VolumeMapping <= kBootAreaVolumeSize ? kBootAreaVolumeBase : 0;
  }
  uint8_t *VolumeMemory =
      VolumeBase == 0 ? nullptr : static_cast<uint8_t *>(MapFixed(VolumeBase, VolumeMapping));
  if (TemporaryRam == nullptr || VolumeMemory == nullptr) {
    fprintf(stderr, "zorn-pei: cannot map guest memory at its physical addresses\n");
    return 2;
  }
  memcpy(VolumeMemory, Volume.data(), Volume.size());
  if (Options.MemoryLength != 0 && MapFixed(Options.MemoryBase, Options.MemoryLength) == nullptr) {
    fprintf(stderr, "zorn-pei: cannot map permanent memory at 0x%llx\n",
            (unsigned long long)Options.MemoryBase);
    return 2;
  }

  static std::unique_ptr<PeiMachine> Machine;  // lives as long as the images may call it
  if (Options.UseMachine) {
    Machine = std::make_unique<PeiMachine>(Options.Machine);
    R.Machine = Machine->Model();
    ForwardToMachine(R.Model);
    // Guest RAM where the platform module works: the page tables and lock-box page below
    // temporary RAM, and low memory above the firmware's fixed areas (permanent memory).
    // Below 640 KiB, the RAM the platform module reports there, where the application
    // processors' wake-up buffer goes (all of it but page 0, which the host keeps unmapped).
    uint64_t Low = std::min<uint64_t>(Machine->LowMemory(), 0xC0000000ull);
    if (MapFixed(kBaseMemoryStart, kBaseMemoryEnd - kBaseMemoryStart) == nullptr ||
        MapFixed(0x800000, 0x10000) == nullptr ||
        (Low > 0x1400000 && MapFixed(0x1400000, Low - 0x1400000) == nullptr)) {
      fprintf(stderr, "zorn-pei: cannot map the machine's low memory\n");
      return 2;
    }
  }
  if (!Options.BootVolume.empty()) {
    std::ifstream BootFile(Options.BootVolume, std::ios::binary);
    std::vector<uint8_t> Boot((std::istreambuf_iterator<char>(BootFile)), std::istreambuf_iterator<char>());
    void *At = Boot.empty() || Boot.size() > kBootAreaVolumeBase - 0x900000
                   ? nullptr
                   : MapFixed(0x900000, (Boot.size() + 0xFFF) & ~(size_t)0xFFF);
    if (At == nullptr) {
      fprintf(stderr, "zorn-pei: cannot place the boot-services volume %s at 0x900000\n",
              Options.BootVolume.c_str());
      return 2;
    }
    memcpy(At, Boot.data(), Boot.size());
  }

  R.Model.Context = &R;
  R.Model.PortIn = PortIn;
  R.Model.PortOut = PortOut;
  R.Model.PortOutString = PortOutString;
  R.Model.Breakpoint = Breakpoint;
  R.Model.DeadLoop = DeadLoop;
  R.Model.AssertionReported = AssertionReported;
  R.IdtBase = (uint64_t)(uintptr_t)(R.Idt + sizeof(UINTN));
  R.CoreThread = std::this_thread::get_id();
  if (R.Machine != nullptr) {
    // The boot processor starts with the runner's IDT (and the services pointer below it).
    R.Machine->LoadDescriptorTable(R.Machine->Context, HOST_DESCRIPTOR_IDTR, R.IdtLimit, R.IdtBase);
  } else {
    R.Model.ReadDescriptorTable = ReadDescriptorTable;
    R.Model.LoadDescriptorTable = LoadDescriptorTable;
  }

  std::string Error;
  void *Core = dlopen(Options.Core.c_str(), RTLD_NOW | RTLD_LOCAL);
  R.CoreEntry = Core != nullptr ? dlsym(Core, "_ModuleEntryPoint") : nullptr;
  if (R.CoreEntry == nullptr) {
    fprintf(stderr, "zorn-pei: cannot load the core %s: %s\n", Options.Core.c_str(), dlerror());
    return 2;
  }
  InstallModel(Core, &R.Model);

  // Heap at the bottom of temporary RAM, the stack above it, filled with the pattern
  // that shows how much of it was used.
  uint8_t *Stack = TemporaryRam + kHeapSize;
  size_t StackSize = kTemporaryRamSize - kHeapSize;
  for (size_t Offset = 0; Offset + 4 <= StackSize; Offset += 4) memcpy(Stack + Offset, &kStackFill, 4);
  R.HandOff.DataSize = sizeof(R.HandOff);
  R.HandOff.BootFirmwareVolumeBase = VolumeMemory;
  R.HandOff.BootFirmwareVolumeSize = Volume.size();
  R.HandOff.TemporaryRamBase = TemporaryRam;
  R.HandOff.TemporaryRamSize = kTemporaryRamSize;
  R.HandOff.PeiTemporaryRamBase = TemporaryRam;
  R.HandOff.PeiTemporaryRamSize = kHeapSize;
  R.HandOff.StackBase = Stack;
  R.HandOff.StackSize = StackSize;

  R.Ppis.push_back({EFI_PEI_PPI_DESCRIPTOR_PPI, &gEfiPeiLoadFilePpiGuid, &gHostLoadFilePpi});
  if (!Options.Security.empty()) {
    R.Ppis.push_back({EFI_PEI_PPI_DESCRIPTOR_PPI, &gEfiPeiSecurity2PpiGuid, &gScriptedSecurity});
  }
  if (!Options.VariableFile.empty()) {
    if (!LoadVariableFile(Options.VariableFile, &Error)) {
      fprintf(stderr, "zorn-pei: %s\n", Error.c_str());
      return 2;
    }
    R.Ppis.push_back({EFI_PEI_PPI_DESCRIPTOR_PPI, &gEfiPeiReadOnlyVariable2PpiGuid, &gRunnerVariables});
  }
  if (Options.SecPlatformInformation) {
    SecPlatformInformationSet(Options.SecSelfTests);
    R.Ppis.push_back(
        {EFI_PEI_PPI_DESCRIPTOR_PPI, &gSecPlatformInformation2Guid, SecPlatformInformationPpi()});
  }
  if (Options.MemoryLength != 0) {
    R.Memory = {Options.MemoryBase, Options.MemoryLength, (BOOLEAN)Options.SetBootMode, Options.BootMode};
    R.Ppis.push_back({EFI_PEI_PPI_DESCRIPTOR_PPI, &gRunnerMemoryPpiGuid, &R.Memory});
    if (Options.TemporaryRamSupport) {
      R.Ppis.push_back(
          {EFI_PEI_PPI_DESCRIPTOR_PPI, &gEfiTemporaryRamSupportPpiGuid, &gTemporaryRamSupportPpi});
    }
    if (Options.TemporaryRamDone) {
      R.Ppis.push_back({EFI_PEI_PPI_DESCRIPTOR_PPI, &gEfiTemporaryRamDonePpiGuid, &gTemporaryRamDonePpi});
    }
    R.Ppis.push_back(
        {gLeftTemporaryRam.Flags, gLeftTemporaryRam.Guid, (VOID *)(void *)gLeftTemporaryRam.Notify});
  }
  R.Ppis.back().Flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

  getcontext(&R.Core);
  R.Core.uc_stack.ss_sp = Stack;
  R.Core.uc_stack.ss_size = StackSize;
  R.Core.uc_link = &R.Runner;
  makecontext(&R.Core, CoreThread, 0);
  auto Entered = std::chrono::steady_clock::now();
  swapcontext(&R.Runner, &R.Core);
  auto Stopped = std::chrono::steady_clock::now();
  if (Options.Time) {
    fprintf(stderr, "zorn-pei: core entry to stop %lld us\n",
            (long long)std::chrono::duration_cast<std::chrono::microseconds>(Stopped - Entered).count());
  }

  int Status = RunOutcome(R, StackSize);
  // The processor threads stop before the machine goes (parked ones at once). One that
  // runs code which never reaches the machine cannot be stopped: the process ends
  // without waiting for it.
  if (Machine != nullptr && !Machine->StopProcessors(std::chrono::seconds(1))) {
    fprintf(stderr,
            "zorn-pei: a processor thread still runs code that never reaches the machine; "
            "the run ends without it\n");
    fflush(nullptr);
    _exit(Status);
  }
  return Status;
}

}  // namespace zorn_pei
