// The DXE IPL stand-in of pre-memory runs (hosted and in the virtual machine): installs
// the DXE IPL PPI; its entry signals the end of the phase on a normal boot, prints the
// HOB list on the debug port in the text form of README.md (then the MTRRs on a real
// processor and the platform tokens) and ends the run through the exit port with status 0.
#include <Guid/MemoryStatusCodeLog.h>
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/QemuFwCfgLib.h>
#include <PiPei.h>
#include <Ppi/DxeIpl.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/Pcd.h>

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
VOID PrintPlatformTokens(EFI_PEI_SERVICES **PeiServices) {
  VOID *Ppi = NULL;
  if (EFI_ERROR(
          (*PeiServices)->LocatePpi((CONST EFI_PEI_SERVICES **)PeiServices, &gPcdPpiGuid, 0, NULL, &Ppi)) ||
      Ppi == NULL) {
    return;
  }
  PcdPpi *Pcd = (PcdPpi *)Ppi;
  for (UINTN Token = 1; Token <= 16; Token++) {
    UINTN Size = Pcd->GetSize(Token);
    UINT64 Value = Size == 1   ? Pcd->Get8(Token)
                   : Size == 2 ? Pcd->Get16(Token)
                   : Size == 4 ? Pcd->Get32(Token)
                               : Pcd->Get64(Token);
    DEBUG((DEBUG_ERROR, "PCD %u size=%u value=0x%lx\n", (UINT32)Token, (UINT32)Size, Value));
  }
}

// What a test asks the stand-in to do before the run ends, by the fw_cfg file
// "opt/zorn/ipl-action": "reset-wake" writes CMOS 0x0F = 0xFE (a wake request) and resets
// the machine through port 0xCF9 once; the boot after the reset finds its RAM marker and
// ends as usual.
constexpr UINTN kResetMarkerAddress = 0x7000;
constexpr UINT64 kResetMarker = 0x314B41575453455Aull;  // "ZESTWAK1"

VOID RunRequestedAction() {
  FwCfgProbe();
  UINT16 Item = 0;
  UINTN Size = 0;
  if (!FwCfgIsAvailable() || FwCfgFindFile("opt/zorn/ipl-action", &Item, &Size) != EFI_SUCCESS) return;
  CHAR8 Action[32] = {};
  FwCfgSelectItem(Item);
  FwCfgReadBytes(Size < sizeof Action - 1 ? Size : sizeof Action - 1, Action);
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
  PrintPlatformTokens(PeiServices);
  RunRequestedAction();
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
