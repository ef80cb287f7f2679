// The DXE IPL stand-in of pre-memory runs (hosted and in the virtual machine): installs
// the DXE IPL PPI; its entry signals the end of the phase on a normal boot, prints the
// HOB list on the debug port in the text form of README.md (then the MTRRs on a real
// processor and the platform tokens; hosted, the processors as HostedMp.cpp reports them)
// and ends the run through the exit port with status 0.
#include <Guid/MemoryStatusCodeLog.h>
#include <Guid/PcdDatabase.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/QemuFwCfgLib.h>
#include <PiPei.h>
#include <Ppi/DxeIpl.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/Pcd.h>

#if defined(ZORN_FLAVOUR_HOST)
#include "HostedMp.h"
#endif

namespace {

constexpr UINT16 kExitPort = 0xF4;

EFI_PEI_PPI_DESCRIPTOR mEndOfPei = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                    &gEfiEndOfPeiSignalPpiGuid, NULL};

BOOLEAN SameGuid(CONST EFI_GUID &A, CONST EFI_GUID &B) {
  CONST UINT8 *X = (CONST UINT8 *)&A;
  CONST UINT8 *Y = (CONST UINT8 *)&B;
  for (UINTN N = 0; N < sizeof(EFI_GUID); N++) {
    if (X[N] != Y[N]) {
      return FALSE;
    }
  }
  return TRUE;
}

// The log's records, oldest first.
VOID PrintStatusCodeLog(CONST EFI_HOB_GUID_TYPE *Hob) {
  if (Hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + sizeof(MemoryStatusCodeLog)) {
    DEBUG((DEBUG_ERROR, "STATUS-CODE-LOG damaged length=%u\n", Hob->Header.HobLength));
    return;
  }
  CONST MemoryStatusCodeLog *Log = (CONST MemoryStatusCodeLog *)(Hob + 1);
  UINT32 Capacity =
      Log->RecordCapacity < MEMORY_STATUS_CODE_RECORDS ? Log->RecordCapacity : MEMORY_STATUS_CODE_RECORDS;
  DEBUG((DEBUG_ERROR, "STATUS-CODE-LOG at=0x%lx wrap=%u next=%u capacity=%u\n", (UINT64)(UINTN)Hob,
         Log->WrapCount, Log->NextRecord, Log->RecordCapacity));
  UINT32 Count = Log->WrapCount != 0 ? Capacity : (Log->NextRecord < Capacity ? Log->NextRecord : Capacity);
  UINT32 First = Log->WrapCount != 0 && Log->NextRecord < Capacity ? Log->NextRecord : 0;
  for (UINT32 N = 0; N < Count; N++) {
    CONST MemoryStatusCodeRecord &R = Log->Records[(First + N) % (Capacity == 0 ? 1 : Capacity)];
    DEBUG((DEBUG_ERROR, "STATUS-CODE %u type=0x%08x value=0x%08x instance=%u\n", N, R.CodeType, R.Value,
           R.Instance));
  }
}

VOID PrintHob(UINTN Index, EFI_PEI_HOB_POINTERS Hob) {
  UINT16 Type = Hob.Header->HobType;
  UINT16 Length = Hob.Header->HobLength;
  switch (Type) {
    case EFI_HOB_TYPE_HANDOFF: {
      EFI_HOB_HANDOFF_INFO_TABLE *H = Hob.HandoffInformationTable;
      DEBUG((DEBUG_ERROR,
             "HOB %u handoff version=0x%x boot-mode=0x%x memory=0x%lx-0x%lx free=0x%lx-0x%lx end=0x%lx\n",
             Index, H->Version, H->BootMode, H->EfiMemoryBottom, H->EfiMemoryTop, H->EfiFreeMemoryBottom,
             H->EfiFreeMemoryTop, H->EfiEndOfHobList));
      break;
    }
    case EFI_HOB_TYPE_MEMORY_ALLOCATION: {
      EFI_HOB_MEMORY_ALLOCATION_HEADER *A = &Hob.MemoryAllocation->AllocDescriptor;
      DEBUG((DEBUG_ERROR, "HOB %u memory-allocation name=%g base=0x%lx length=0x%lx type=%u\n", Index,
             &A->Name, A->MemoryBaseAddress, A->MemoryLength, (UINT32)A->MemoryType));
      break;
    }
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR: {
      EFI_HOB_RESOURCE_DESCRIPTOR *R = Hob.ResourceDescriptor;
      DEBUG((DEBUG_ERROR, "HOB %u resource owner=%g type=%u attributes=0x%x base=0x%lx length=0x%lx\n", Index,
             &R->Owner, R->ResourceType, R->ResourceAttribute, R->PhysicalStart, R->ResourceLength));
      break;
    }
    case EFI_HOB_TYPE_GUID_EXTENSION:
      DEBUG((DEBUG_ERROR, "HOB %u guid name=%g length=%u\n", Index, &Hob.Guid->Name, Length));
      if (SameGuid(Hob.Guid->Name, gMemoryStatusCodeLogGuid)) {
        PrintStatusCodeLog(Hob.Guid);
      }
      break;
    case EFI_HOB_TYPE_FV:
      DEBUG((DEBUG_ERROR, "HOB %u fv base=0x%lx length=0x%lx\n", Index, Hob.FirmwareVolume->BaseAddress,
             Hob.FirmwareVolume->Length));
      break;
    case EFI_HOB_TYPE_FV2:
      DEBUG((DEBUG_ERROR, "HOB %u fv2 base=0x%lx length=0x%lx fv-name=%g file-name=%g\n", Index,
             Hob.FirmwareVolume2->BaseAddress, Hob.FirmwareVolume2->Length, &Hob.FirmwareVolume2->FvName,
             &Hob.FirmwareVolume2->FileName));
      break;
    case EFI_HOB_TYPE_FV3:
      DEBUG((DEBUG_ERROR,
             "HOB %u fv3 base=0x%lx length=0x%lx authentication=0x%x extracted=%u fv-name=%g file-name=%g\n",
             Index, Hob.FirmwareVolume3->BaseAddress, Hob.FirmwareVolume3->Length,
             Hob.FirmwareVolume3->AuthenticationStatus, (UINT32)Hob.FirmwareVolume3->ExtractedFv,
             &Hob.FirmwareVolume3->FvName, &Hob.FirmwareVolume3->FileName));
      break;
    case EFI_HOB_TYPE_CPU:
      DEBUG((DEBUG_ERROR, "HOB %u cpu memory-space=%u io-space=%u\n", Index, Hob.Cpu->SizeOfMemorySpace,
             Hob.Cpu->SizeOfIoSpace));
      break;
    case EFI_HOB_TYPE_MEMORY_POOL:
      DEBUG((DEBUG_ERROR, "HOB %u memory-pool length=%u\n", Index, Length));
      break;
    default:
      DEBUG((DEBUG_ERROR, "HOB %u type=0x%x length=%u\n", Index, Type, Length));
      break;
  }
}

// One HOB a line from the hand-off HOB to the end HOB; a HOB whose length cannot be
// stepped over ends the walk with a line saying so.
VOID PrintHobList(EFI_PEI_HOB_POINTERS Hob) {
  DEBUG((DEBUG_ERROR, "HOB-LIST BEGIN at=0x%lx\n", (UINT64)(UINTN)Hob.Raw));
  UINTN Index = 0;
  for (; Hob.Header->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST; Index++) {
    if (Hob.Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || (Hob.Header->HobLength & 7) != 0) {
      DEBUG((DEBUG_ERROR, "HOB-LIST BROKEN at=0x%lx length=%u\n", (UINT64)(UINTN)Hob.Raw,
             Hob.Header->HobLength));
      return;
    }
    PrintHob(Index, Hob);
    Hob.Raw += Hob.Header->HobLength;
  }
  DEBUG((DEBUG_ERROR, "HOB-LIST END count=%u\n", Index));
}

// The memory type range registers as the pre-memory phase left them, when the processor
// has them (CPUID 1, EDX bit 12): the default type, the fixed ranges, the variable pairs.
VOID PrintMtrrs() {
  UINT32 Edx = 0;
  AsmCpuid(1, NULL, NULL, NULL, &Edx);
  if ((Edx & (1u << 12)) == 0) return;
  UINT32 Count = (UINT32)(AsmReadMsr64(0xFE) & 0xFF);
  DEBUG((DEBUG_ERROR, "MTRR default=0x%lx variable-count=%u\n", AsmReadMsr64(0x2FF), Count));
  CONST UINT32 Fixed[] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
  for (UINT32 Msr : Fixed) DEBUG((DEBUG_ERROR, "MTRR fixed 0x%x=0x%016lx\n", Msr, AsmReadMsr64(Msr)));
  for (UINT32 Index = 0; Index < Count && Index < 32; Index++) {
    DEBUG((DEBUG_ERROR, "MTRR variable %u base=0x%lx mask=0x%lx\n", Index, AsmReadMsr64(0x200 + 2 * Index),
           AsmReadMsr64(0x201 + 2 * Index)));
  }
}

// The platform tokens 1-16 as the pre-memory phase left them (when the PCD service runs).
// Each is read by its own type, so a database whose low tokens are pointers or absent
// (a test database) is printed without a read of the wrong width.
// The database Drevel keeps in its HOB, or NULL.
CONST UINT8 *PcdDatabaseOf(EFI_PEI_HOB_POINTERS Hob) {
  for (; Hob.Header->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && Hob.Header->HobLength != 0;
       Hob.Raw += Hob.Header->HobLength) {
    if (Hob.Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && SameGuid(Hob.Guid->Name, gPcdDataBaseHobGuid) &&
        Hob.Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) + sizeof(PcdDatabaseHeader))
      return (CONST UINT8 *)(Hob.Guid + 1);
  }
  return NULL;
}

// Whether reading Token needs more than the database (a VPD base, a variable), which a
// test database without them answers with an assertion.
BOOLEAN ReadsBeyondTheDatabase(CONST UINT8 *Database, UINTN Token) {
  if (Database == NULL) return TRUE;
  CONST PcdDatabaseHeader *Header = (CONST PcdDatabaseHeader *)Database;
  if (Token == 0 || Token > Header->TokenCount || Header->TokenTableOffset + 4 * Token > Header->ImageLength)
    return TRUE;
  UINT32 Entry = 0;
  MemCopyUnchecked(&Entry, Database + Header->TokenTableOffset + 4 * (Token - 1), sizeof(Entry));
  UINT32 Kind = Entry & PCD_TOKEN_KIND_MASK;
  return Kind != PCD_KIND_DATA && Kind != PCD_KIND_STRING;
}

VOID PrintPlatformTokens(EFI_PEI_SERVICES **PeiServices, EFI_PEI_HOB_POINTERS HobList) {
  CONST UINT8 *Database = PcdDatabaseOf(HobList);
  VOID *Ppi = NULL;
  VOID *InfoPpi = NULL;
  CONST EFI_PEI_SERVICES **Services = (CONST EFI_PEI_SERVICES **)PeiServices;
  if (EFI_ERROR((*PeiServices)->LocatePpi(Services, &gPcdPpiGuid, 0, NULL, &Ppi)) || Ppi == NULL ||
      EFI_ERROR((*PeiServices)->LocatePpi(Services, &gGetPcdInfoPpiGuid, 0, NULL, &InfoPpi)) ||
      InfoPpi == NULL) {
    return;
  }
  PcdPpi *Pcd = (PcdPpi *)Ppi;
  GetPcdInfoPpi *Info = (GetPcdInfoPpi *)InfoPpi;
  for (UINTN Token = 1; Token <= 16; Token++) {
    EFI_PCD_INFO Type;
    if (ReadsBeyondTheDatabase(Database, Token) || EFI_ERROR(Info->GetInfo(Token, &Type))) continue;
    UINTN Size = Pcd->GetSize(Token);
    UINT64 Value = 0;
    switch (Type.PcdType) {
      case EFI_PCD_TYPE_8:
        Value = Pcd->Get8(Token);
        break;
      case EFI_PCD_TYPE_BOOL:
        Value = Pcd->GetBool(Token);
        break;
      case EFI_PCD_TYPE_16:
        Value = Pcd->Get16(Token);
        break;
      case EFI_PCD_TYPE_32:
        Value = Pcd->Get32(Token);
        break;
      case EFI_PCD_TYPE_64:
        Value = Pcd->Get64(Token);
        break;
      default:
        DEBUG((DEBUG_ERROR, "PCD %u size=%u pointer\n", (UINT32)Token, (UINT32)Size));
        continue;
    }
    DEBUG((DEBUG_ERROR, "PCD %u size=%u value=0x%lx\n", (UINT32)Token, (UINT32)Size, Value));
  }
}

// What a test asks the stand-in to do before the run ends, by the fw_cfg file
// "opt/zorn/ipl-action": "reset-wake" writes CMOS 0x0F = 0xFE (a wake request) and resets
// the machine through port 0xCF9 once; the boot after the reset finds its RAM marker and
// ends as usual.
constexpr UINTN kResetMarkerAddress = 0x7000;
constexpr UINT64 kResetMarker = 0x314B41575453455Aull;  // "ZESTWAK1"

#if defined(ZORN_FLAVOUR_EFI)
// "s3-sleep16" and "s3-sleep32": the boot plays the previous boot's boot-services phase
// for an S3 resume (lock boxes, AcpiS3Context, a FACS, a boot-script executor stand-in),
// leaves a marker in RAM and sleeps (PM1a_CNT = 0x2400); the boot after the wake-up calls
// the S3 resume PPI, and the waking vector prints the marker and ends the run.
extern "C" UINT8 StandInTransfer16Start[], StandInTransfer16End[];
extern "C" UINT8 StandInWake16Start[], StandInWake16End[];
extern "C" UINT8 StandInWake32Start[], StandInWake32End[];

__asm__(R"(
  .data
  # TransferControl (the executor's): by the MS ABI with the vector in ECX, from 64-bit
  # code under the resume module's descriptors (0x10 32-bit code, 0x28/0x30 16-bit code
  # and data) to real mode at vector >> 4 : vector & 0xF. Runs at 0x8000.
  .globl StandInTransfer16Start, StandInTransfer16End
  .code64
StandInTransfer16Start:
  cli
  movl  %ecx, %ebx
  pushq $0x10
  pushq $(1f - StandInTransfer16Start + 0x8000)
  lretq
  .code32
1:
  movl  %cr0, %eax
  andl  $0x7FFFFFFF, %eax
  movl  %eax, %cr0
  movl  $0xC0000080, %ecx
  rdmsr
  andl  $0xFFFFFEFF, %eax
  wrmsr
  movl  %cr4, %eax
  andl  $0xFFFFFFDF, %eax
  movl  %eax, %cr4
  ljmp  $0x28, $(2f - StandInTransfer16Start + 0x8000)
  .code16
2:
  movw  $0x30, %ax
  movw  %ax, %ds
  movw  %ax, %es
  movw  %ax, %ss
  movl  %cr0, %eax
  andl  $0xFFFFFFFE, %eax
  movl  %eax, %cr0
  ljmp  $0, $(3f - StandInTransfer16Start + 0x8000)
3:
  xorw  %ax, %ax
  movw  %ax, %ds
  movw  %ax, %es
  movw  %ax, %ss
  movw  $0x7C00, %sp
  movl  %ebx, %eax
  shrl  $4, %eax
  pushw %ax
  movl  %ebx, %eax
  andl  $0xF, %eax
  pushw %ax
  lretw
StandInTransfer16End:

  # The 16-bit waking vector (at 0x9000, entered as 0900:0000): names the mode it runs
  # in, prints the marker at 0x9800 and ends the run.
  .globl StandInWake16Start, StandInWake16End
StandInWake16Start:
  xorw  %ax, %ax
  movw  %ax, %ds
  movw  $0x402, %dx
  movw  $(5f - StandInWake16Start + 0x9000), %si
  movl  %cr0, %eax
  testb $1, %al
  jz    4f
  movw  $(6f - StandInWake16Start + 0x9000), %si
4:
  lodsb
  testb %al, %al
  jz    7f
  outb  %al, %dx
  jmp   4b
7:
  movw  $0x9800, %si
8:
  lodsb
  testb %al, %al
  jz    9f
  outb  %al, %dx
  jmp   8b
9:
  movb  $0, %al
  outb  %al, $0xF4
10:
  hlt
  jmp   10b
5:
  .asciz "waking vector (16-bit real mode): "
6:
  .asciz "waking vector (16-bit, but protected mode): "
StandInWake16End:

  # The 32-bit waking vector (at 0xA000): checks paging and long mode are off.
  .globl StandInWake32Start, StandInWake32End
  .code32
StandInWake32Start:
  movl  $(15f - StandInWake32Start + 0xA000), %esi
  movl  %cr0, %eax
  testl $0x80000000, %eax
  jnz   11f
  testl $1, %eax
  jz    11f
  movl  $0xC0000080, %ecx
  rdmsr
  testl $0x500, %eax
  jnz   11f
  movl  $(14f - StandInWake32Start + 0xA000), %esi
11:
  movw  $0x402, %dx
12:
  lodsb
  testb %al, %al
  jz    13f
  outb  %al, %dx
  jmp   12b
13:
  movl  $0x9800, %esi
16:
  lodsb
  testb %al, %al
  jz    17f
  outb  %al, %dx
  jmp   16b
17:
  movb  $0, %al
  outb  %al, $0xF4
18:
  hlt
  jmp   18b
14:
  .asciz "waking vector (32-bit protected mode, paging off): "
15:
  .asciz "waking vector (32-bit, wrong mode): "
StandInWake32End:
  .code64
  .text
)");

constexpr UINTN kTransfer16 = 0x8000, kWake16 = 0x9000, kMarker = 0x9800, kWake32 = 0xA000;
constexpr UINTN kRecords = 0x10000;  // pointers, AcpiS3Context, executor variable, FACS
constexpr UINTN kScriptStack = 0x18000, kScriptStackSize = 0x8000;
constexpr UINTN kLockBoxEntries = 0x80600C;
CONST CHAR8 kMarkerText[] = "S3-MARKER-5A17 kept in RAM\n";

struct LockBox {
  EFI_GUID Guid;
  UINT64 OrigAddress;
  UINT64 CopyAddress;
  UINT32 Size;
  UINT64 Attributes;
} __attribute__((packed));

EFI_GUID gS3Resume2PpiGuid = {0x6D582DBC, 0xDB85, 0x4514, {0x8F, 0xCC, 0x5A, 0xDF, 0x62, 0x27, 0xB1, 0x47}};

VOID CopyBytes(UINTN Destination, CONST VOID *Source, UINTN Size) {
  for (UINTN N = 0; N < Size; N++) ((volatile UINT8 *)Destination)[N] = ((CONST UINT8 *)Source)[N];
}

// The boot-script executor stand-in: replays nothing, offers the real-mode transfer and
// returns into the resume module.
struct ResumeState {
  UINT16 ReturnCs;
  UINT64 ReturnStatus;
  UINT64 ReturnEntryPoint;
  UINT64 ReturnStackPointer;
  UINT64 TransferControl;
} __attribute__((packed));
typedef VOID(EFIAPI *ResumeEntry)(VOID *Context, ResumeState *State);

VOID EFIAPI ExecutorStandIn(VOID *Context, ResumeState *State) {
  DEBUG((DEBUG_ERROR, "boot-script executor stand-in: context 0x%p, returning to 0x%lx\n", Context,
         State->ReturnEntryPoint));
  State->TransferControl = kTransfer16;
  State->ReturnStatus = 0;
  ((ResumeEntry)(UINTN)State->ReturnEntryPoint)(Context, State);
}

VOID PlayBootServicesPhaseAndSleep(BOOLEAN Vector32) {
  CopyBytes(kTransfer16, StandInTransfer16Start, StandInTransfer16End - StandInTransfer16Start);
  CopyBytes(kWake16, StandInWake16Start, StandInWake16End - StandInWake16Start);
  CopyBytes(kWake32, StandInWake32Start, StandInWake32End - StandInWake32Start);
  CopyBytes(kMarker, kMarkerText, sizeof kMarkerText);
  volatile UINT64 *R = (volatile UINT64 *)kRecords;
  for (UINTN N = 0; N < 0x600 / 8; N++) R[N] = 0;
  R[0] = kRecords + 0x100;  // the AcpiS3Context's address
  R[1] = kRecords + 0x300;  // the executor variable's address
  // The saved AcpiS3Context at +0x200 (its original at +0x100 stays zero: the resume
  // restores it in place), the saved executor variable at +0x400.
  volatile UINT64 *Context = (volatile UINT64 *)(kRecords + 0x200);
  Context[0] = kRecords + 0x500;  // AcpiFacsTable
  Context[3] = kScriptStack;
  Context[4] = kScriptStackSize;
  *(volatile UINT64 *)(kRecords + 0x400) = (UINT64)(UINTN)&ExecutorStandIn;
  volatile UINT32 *Facs = (volatile UINT32 *)(kRecords + 0x500);
  Facs[0] = 0x53434146;  // "FACS"
  Facs[1] = 64;
  Facs[3] = kWake16;                                                // FirmwareWakingVector
  *(volatile UINT64 *)(kRecords + 0x518) = Vector32 ? kWake32 : 0;  // XFirmwareWakingVector
  *(volatile UINT8 *)(kRecords + 0x520) = 2;                        // Version

  EFI_GUID ContextPointer = {0xAF9FFD67, 0xEC10, 0x488A, {0x9D, 0xFC, 0x6C, 0xBF, 0x5E, 0xE2, 0x2C, 0x2E}};
  EFI_GUID ContextRecord = {0x0EF98D3A, 0x3E33, 0x497A, {0xA4, 0x01, 0x77, 0xBE, 0x3E, 0xB7, 0x4F, 0x38}};
  EFI_GUID ExecutorPointer = {0x3079818C, 0x46D4, 0x4A73, {0xAE, 0xF3, 0xE3, 0xE4, 0x6C, 0xF1, 0xEE, 0xDB}};
  EFI_GUID ExecutorRecord = {0x79CB58C4, 0xAC51, 0x442F, {0xAF, 0xD7, 0x98, 0xE4, 0x7D, 0x2E, 0x99, 0x08}};
  LockBox Boxes[] = {
      {ContextPointer, 0, kRecords, 8, 0},
      {ContextRecord, kRecords + 0x100, kRecords + 0x200, 48, 1},
      {ExecutorPointer, 0, kRecords + 8, 8, 0},
      {ExecutorRecord, kRecords + 0x300, kRecords + 0x400, 8, 1},
      {{}, 0, 0, 0, 0},
  };
  CopyBytes(kLockBoxEntries, Boxes, sizeof Boxes);

  // PM1a_CNT at the chipset's PM base + 4: SLP_TYP 1 (S3) with SLP_EN.
  IoWrite32(0xCF8, 0x80000000u);
  BOOLEAN Q35 = (IoRead32(0xCFC) >> 16) == 0x29C0;
  IoWrite32(0xCF8, Q35 ? 0x8000F840u : 0x80000B40u);
  UINT16 PmBase = (UINT16)(IoRead32(0xCFC) & (Q35 ? 0xFF80 : 0xFFC0));
  DEBUG((DEBUG_ERROR, "DXE IPL stand-in: sleeping (PM1a_CNT 0x%x = 0x2400), %a waking vector\n", PmBase + 4,
         Vector32 ? "32-bit" : "16-bit"));
  IoWrite16(PmBase + 4, 0x2400);
  CpuDeadLoop();
}

VOID ResumeFromS3(EFI_PEI_SERVICES **PeiServices) {
  VOID *Ppi = NULL;
  if (EFI_ERROR((*PeiServices)
                    ->LocatePpi((CONST EFI_PEI_SERVICES **)PeiServices, &gS3Resume2PpiGuid, 0, NULL, &Ppi))) {
    DEBUG((DEBUG_ERROR, "DXE IPL stand-in: no S3 resume PPI\n"));
    IoWrite8(kExitPort, 5);
    return;
  }
  DEBUG((DEBUG_ERROR, "DXE IPL stand-in: S3 resume\n"));
  (*(EFI_STATUS(EFIAPI **)(VOID *))Ppi)(Ppi);
}
#endif

VOID RunRequestedAction(EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode) {
  FwCfgProbe();
  UINT16 Item = 0;
  UINTN Size = 0;
  if (!FwCfgIsAvailable() || FwCfgFindFile("opt/zorn/ipl-action", &Item, &Size) != EFI_SUCCESS) return;
  CHAR8 Action[32] = {};
  FwCfgSelectItem(Item);
  FwCfgReadBytes(Size < sizeof Action - 1 ? Size : sizeof Action - 1, Action);
#if defined(ZORN_FLAVOUR_EFI)
  if (AsciiCompare(Action, "s3-sleep16") == 0 || AsciiCompare(Action, "s3-sleep32") == 0) {
    if (BootMode == BOOT_ON_S3_RESUME) {
      ResumeFromS3(PeiServices);
    } else {
      PlayBootServicesPhaseAndSleep(Action[8] == '3' ? TRUE : FALSE);
    }
    return;
  }
#endif
#if defined(ZORN_FLAVOUR_HOST)
  if (HostedMpAction(PeiServices, Action)) return;
#endif
  if (AsciiCompare(Action, "reset-wake") == 0) {
    volatile UINT64 *Marker = (volatile UINT64 *)kResetMarkerAddress;
    if (*Marker == kResetMarker) {
      *Marker = 0;
      DEBUG((DEBUG_ERROR, "DXE IPL stand-in: back after the reset\n"));
      return;
    }
    *Marker = kResetMarker;
    IoWrite8(0x70, 0x0F);
    IoWrite8(0x71, 0xFE);
    DEBUG((DEBUG_ERROR, "DXE IPL stand-in: CMOS 0x0F = 0xFE, resetting through 0xCF9\n"));
    IoWrite8(0xCF9, 0x02);
    IoWrite8(0xCF9, 0x06);
    CpuDeadLoop();
  }
}

EFI_STATUS EFIAPI StandInEntry(CONST EFI_DXE_IPL_PPI *This, EFI_PEI_SERVICES **PeiServices,
                               EFI_PEI_HOB_POINTERS HobList) {
  EFI_HOB_HANDOFF_INFO_TABLE *HandOff = HobList.HandoffInformationTable;
  if (HandOff->BootMode != BOOT_ON_S3_RESUME) {
    (*PeiServices)->InstallPpi((CONST EFI_PEI_SERVICES **)PeiServices, &mEndOfPei);
  }
  DEBUG((DEBUG_ERROR, "DXE IPL stand-in: HOB list at 0x%p, memory 0x%lx-0x%lx, boot mode 0x%x\n", HobList.Raw,
         HandOff->EfiMemoryBottom, HandOff->EfiMemoryTop, HandOff->BootMode));
  PrintHobList(HobList);
  PrintMtrrs();
  PrintPlatformTokens(PeiServices, HobList);
#if defined(ZORN_FLAVOUR_HOST)
  HostedMpReport(PeiServices, HobList);
#endif
  RunRequestedAction(PeiServices, HandOff->BootMode);
  // The machine's exit device ends the run with status 0; the hosted runner stops there too.
  IoWrite8(kExitPort, 0);
  return EFI_SUCCESS;
}

EFI_DXE_IPL_PPI mDxeIpl = {StandInEntry};
EFI_PEI_PPI_DESCRIPTOR mDxeIplPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                     &gEfiDxeIplPpiGuid, &mDxeIpl};

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               CONST EFI_PEI_SERVICES **PeiServices) {
  return (*PeiServices)->InstallPpi(PeiServices, &mDxeIplPpi);
}
