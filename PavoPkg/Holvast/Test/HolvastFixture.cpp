/*
 * Runs the platform module's entry point inside a host process, against PEI services and PCD
 * functions that record what the module asks for. The HolvastRun constructor resets the shared
 * buffers, prepares the guest pages and fills the service tables; a test then adjusts the machine
 * or the tokens and calls Run. Service calls land in the static functions here, which reach the
 * current run through gRun, while HOBs and pages come from file-level buffers. Since that state is
 * shared, runs must not overlap, and HOB queries must be made before another run is constructed.
 */
#include "HolvastFixture.h"

#include <Library/IoLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/Pcd.h>
#include <sys/mman.h>

#include <cstring>

#include "../../Library/QemuFwCfgLib/FwCfgState.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               CONST EFI_PEI_SERVICES **PeiServices);

namespace holvast_test {

namespace {

// Set by the constructor and cleared by the destructor; the service functions use it unchecked, so
// they need a live run.
HolvastRun *gRun = nullptr;
alignas(8) uint8_t gHobSpace[0x10000];
size_t gHobUsed = 0;
alignas(4096) uint8_t gPageSpace[0x100000];
size_t gPagesUsed = 0;
// On x64 the PEI services pointer is kept in the 8 bytes just below the IDT; 32 gates of 16 bytes
// follow.
alignas(16) uint8_t gIdt[8 + 16 * 32];
EFI_PEI_SERVICES gServices{};
CONST EFI_PEI_SERVICES *gServicesPointer = &gServices;
PcdPpi gPcd{};
EFI_PEI_PPI_DESCRIPTOR gPcdDescriptor{EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                      &gPcdPpiGuid, &gPcd};

// MAP_FIXED_NOREPLACE refuses to replace an existing mapping, so a later run gets the same pages
// with their old contents, and the constructor has to initialise them again.
uint8_t *MapGuest(uint64_t Address, size_t Size) {
  void *P = mmap((void *)(uintptr_t)Address, Size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (P == MAP_FAILED) {
    // Mapped by an earlier run of this process.
    return (uint8_t *)(uintptr_t)Address;
  }
  return (uint8_t *)P;
}

// The marker is not counted in gHobUsed, so the next HOB overwrites it and a new marker follows.
void EndHob() {
  auto *End = (EFI_HOB_GENERIC_HEADER *)(gHobSpace + gHobUsed);
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  End->Reserved = 0;
}

EFI_STATUS EFIAPI CreateHob(CONST EFI_PEI_SERVICES **, UINT16 Type, UINT16 Length, VOID **Hob) {
  // Rounds up to 8 bytes to keep each header aligned: 45 becomes 52 & ~7 = 48.
  size_t Rounded = (Length + 7u) & ~7u;
  // The extra 8 bytes keep room for the end marker.
  if (gHobUsed + Rounded + 8 > sizeof gHobSpace) return EFI_OUT_OF_RESOURCES;
  auto *Header = (EFI_HOB_GENERIC_HEADER *)(gHobSpace + gHobUsed);
  memset(Header, 0, Rounded);
  Header->HobType = Type;
  // The rounded length is stored because HobsOfType steps from one HOB to the next by it.
  Header->HobLength = (UINT16)Rounded;
  *Hob = Header;
  gHobUsed += Rounded;
  EndHob();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetHobList(CONST EFI_PEI_SERVICES **, VOID **HobList) {
  *HobList = gHobSpace;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetBootMode(CONST EFI_PEI_SERVICES **, EFI_BOOT_MODE Mode) {
  gRun->BootMode = Mode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetBootMode(CONST EFI_PEI_SERVICES **, EFI_BOOT_MODE *Mode) {
  *Mode = gRun->BootMode;
  return EFI_SUCCESS;
}

// Stores pointers to the descriptors, not copies, and does not trigger registered notifications.
EFI_STATUS EFIAPI InstallPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_PPI_DESCRIPTOR *List) {
  for (;; List++) {
    gRun->Ppis.push_back(List);
    if (List->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  return EFI_SUCCESS;
}

// Registration is just recorded; a test that wants the callback has to call it through the stored
// descriptor.
EFI_STATUS EFIAPI NotifyPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_NOTIFY_DESCRIPTOR *List) {
  for (;; List++) {
    gRun->Notifies.push_back(List);
    if (List->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  return EFI_SUCCESS;
}

// The PCD PPI is the one interface that can be found, so the module sees the MP services as
// absent.
EFI_STATUS EFIAPI LocatePpi(CONST EFI_PEI_SERVICES **, CONST EFI_GUID *Guid, UINTN Instance,
                            EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  if (Instance == 0 && memcmp(Guid, &gPcdPpiGuid, sizeof *Guid) == 0) {
    if (Descriptor != nullptr) *Descriptor = &gPcdDescriptor;
    *Ppi = &gPcd;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI InstallPeiMemory(CONST EFI_PEI_SERVICES **, EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  gRun->Memory = {Base, Length};
  return EFI_SUCCESS;
}

// Hands out consecutive pages from a 1 MiB buffer, enough for 256, and ignores the memory type.
// Nothing is freed until the next run resets the counter.
EFI_STATUS EFIAPI AllocatePages(CONST EFI_PEI_SERVICES **, EFI_MEMORY_TYPE, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory) {
  if (gRun->FailPageAllocations || gPagesUsed + Pages * 4096 > sizeof gPageSpace) return EFI_OUT_OF_RESOURCES;
  *Memory = (uintptr_t)(gPageSpace + gPagesUsed);
  gRun->Pages.push_back({*Memory, Pages * 4096});
  gPagesUsed += Pages * 4096;
  return EFI_SUCCESS;
}

// A pool allocation is a HOB whose body is the buffer: 8 bytes are added for the header, and the
// result points just past it.
EFI_STATUS EFIAPI AllocatePool(CONST EFI_PEI_SERVICES **Services, UINTN Size, VOID **Buffer) {
  EFI_HOB_GENERIC_HEADER *Hob = nullptr;
  EFI_STATUS Status = CreateHob(Services, EFI_HOB_TYPE_MEMORY_POOL, (UINT16)(Size + 8), (VOID **)&Hob);
  if (!EFI_ERROR(Status)) *Buffer = Hob + 1;
  return Status;
}

// Reading an unknown token yields 0 and adds it to Tokens, but not to TokensSet.
UINT32 EFIAPI Get32(UINTN Token) {
  return (UINT32)gRun->Tokens[Token];
}
UINT64 EFIAPI Get64(UINTN Token) {
  return gRun->Tokens[Token];
}
BOOLEAN EFIAPI GetBool(UINTN Token) {
  return gRun->Tokens[Token] != 0;
}
// TokensSet keeps the order of writes, with repeats, so a test can tell a token that was written
// from one still at its default.
template <typename T>
EFI_STATUS EFIAPI Set(UINTN Token, T Value) {
  gRun->Tokens[Token] = Value;
  gRun->TokensSet.push_back(Token);
  return EFI_SUCCESS;
}

}  // namespace

HolvastRun::HolvastRun(zorn_pei::MachineOptions Options) : Machine(std::move(Options)), Scope_(Machine) {
  gRun = this;
  XenPage = MapGuest(0x1000, 0x1000);
  // Maps 0x800000 to 0x80FFFF and points at the page at 0x806000.
  LockBoxPage = MapGuest(0x800000, 0x10000) + 0x6000;
  BootVolume = MapGuest(0x900000, 0x1000);
  memset(XenPage, 0, 0x1000);
  // The nonzero fill lets a test tell a page the module cleared from one it left alone.
  memset(LockBoxPage, 0xA5, 0x1000);  // the previous boot's lock boxes
  memset(BootVolume, 0, 0x1000);
  // The boot-services volume's header as the ROM layout leaves it: FFS2, 8-byte alignment.
  auto *Volume = (EFI_FIRMWARE_VOLUME_HEADER *)BootVolume;
  Volume->FileSystemGuid = gEfiFirmwareFileSystem2Guid;
  Volume->FvLength = 0xB00000;
  Volume->Signature = 0x4856465F;
  Volume->Attributes = 0x00030000u;  // alignment 2^3
  Volume->HeaderLength = 0x48;
  Volume->Revision = 2;

  Tokens = {{9, 64}, {16, 0x800000000ull}};
  // Both buffers start over before the first CreateHob, which places the handoff HOB at the head
  // of the list, where PEI code expects it.
  gHobUsed = 0;
  gPagesUsed = 0;
  EFI_HOB_GENERIC_HEADER *HandOff = nullptr;
  CreateHob(nullptr, EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), (VOID **)&HandOff);

  // Services not assigned below stay null, so the module can call just the ones listed.
  gServices = {};
  gServices.CreateHob = CreateHob;
  gServices.GetHobList = GetHobList;
  gServices.SetBootMode = SetBootMode;
  gServices.GetBootMode = GetBootMode;
  gServices.InstallPpi = InstallPpi;
  gServices.NotifyPpi = NotifyPpi;
  gServices.LocatePpi = LocatePpi;
  gServices.InstallPeiMemory = InstallPeiMemory;
  gServices.AllocatePages = AllocatePages;
  gServices.AllocatePool = AllocatePool;
  gPcd = {};
  gPcd.Get32 = Get32;
  gPcd.Get64 = Get64;
  gPcd.GetBool = GetBool;
  gPcd.Set16 = Set<UINT16>;
  gPcd.Set32 = Set<UINT32>;
  gPcd.Set64 = Set<UINT64>;
  gPcd.SetBool = Set<BOOLEAN>;
  Machine.Cpu().IdtBase = (uintptr_t)(gIdt + 8);
  // The limit is the last valid offset: 520 - 9 = 511 for a 512-byte table.
  Machine.Cpu().IdtLimit = sizeof gIdt - 9;
  StorePeiServicesPointer(&gServicesPointer);
  // The firmware configuration state is global to the process, so it is reset lest one run inherit
  // it from another.
  gFwCfgState = {};
}

HolvastRun::~HolvastRun() {
  gRun = nullptr;
}

// The index must go to port 0x70 first, as it selects the register that the write to 0x71 changes.
void HolvastRun::SetCmos(uint8_t Index, uint8_t Value) {
  IoWrite8(0x70, Index);
  IoWrite8(0x71, Value);
}

EFI_STATUS HolvastRun::Run() {
  return _ModuleEntryPoint(nullptr, &gServicesPointer);
}

std::vector<Hob> HolvastRun::HobsOfType(uint16_t Type) const {
  std::vector<Hob> Found;
  // Stopping at gHobUsed leaves the end marker out of the walk.
  for (size_t Offset = 0; Offset < gHobUsed;) {
    auto *Header = (const EFI_HOB_GENERIC_HEADER *)(gHobSpace + Offset);
    if (Header->HobType == Type) {
      Hob H;
      H.Type = Type;
      if (Type == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
        auto *R = (const EFI_HOB_RESOURCE_DESCRIPTOR *)Header;
        H.ResourceType = R->ResourceType;
        H.Attributes = R->ResourceAttribute;
        H.Base = R->PhysicalStart;
        H.Length = R->ResourceLength;
      } else if (Type == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
        auto *A = (const EFI_HOB_MEMORY_ALLOCATION *)Header;
        H.Base = A->AllocDescriptor.MemoryBaseAddress;
        H.Length = A->AllocDescriptor.MemoryLength;
        H.MemoryType = A->AllocDescriptor.MemoryType;
      } else if (Type == EFI_HOB_TYPE_GUID_EXTENSION) {
        auto *G = (const EFI_HOB_GUID_TYPE *)Header;
        H.Name = G->Name;
        // The data runs to the rounded end of the HOB: a 5-byte payload makes 24 + 5 = 29 bytes,
        // stored as 32, and comes back as 8 bytes with three zeros at the end.
        H.Data.assign((const uint8_t *)(G + 1), (const uint8_t *)Header + Header->HobLength);
      } else if (Type == EFI_HOB_TYPE_FV) {
        auto *F = (const EFI_HOB_FIRMWARE_VOLUME *)Header;
        H.Base = F->BaseAddress;
        H.Length = F->Length;
      } else {
        H.Data.assign((const uint8_t *)(Header + 1), (const uint8_t *)Header + Header->HobLength);
      }
      Found.push_back(H);
    }
    Offset += Header->HobLength;
  }
  return Found;
}

std::vector<Range> HolvastRun::Resources(uint32_t ResourceType) const {
  std::vector<Range> Found;
  for (const Hob &H : HobsOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR)) {
    if (H.ResourceType == ResourceType) Found.push_back({H.Base, H.Length});
  }
  return Found;
}

// Reads through the stored descriptor pointers, so the descriptors must still exist when this is
// called.
bool HolvastRun::HasPpi(const EFI_GUID &Guid) const {
  for (auto *D : Ppis) {
    if (memcmp(D->Guid, &Guid, sizeof Guid) == 0) return true;
  }
  return false;
}

bool HolvastRun::HasNotify(const EFI_GUID &Guid) const {
  for (auto *D : Notifies) {
    if (memcmp(D->Guid, &Guid, sizeof Guid) == 0) return true;
  }
  return false;
}

std::string HolvastRun::Debug() const {
  std::string Text;
  for (char C : Machine.DebugOutput) {
    if (C != '\r') Text.push_back(C);
  }
  return Text;
}

// Matches a substring, so part of an assertion's expression is enough; "TopOfLowRam" would match
// either memory layout assertion.
bool HolvastRun::Asserted(const std::string &Text) const {
  for (const std::string &A : Machine.Assertions) {
    if (A.find(Text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace holvast_test
