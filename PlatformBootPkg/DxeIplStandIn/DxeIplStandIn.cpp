// The DXE IPL stand-in of pre-memory runs (hosted and in the virtual machine): installs
// the DXE IPL PPI; its entry signals the end of the phase on a normal boot, prints the
// HOB list on the debug port in the text form of README.md and ends the run through the
// exit port with status 0.
#include <Guid/MemoryStatusCodeLog.h>
#include <Library/IoLib.h>
#include <PiPei.h>
#include <Ppi/DxeIpl.h>
#include <Ppi/EndOfPeiPhase.h>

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

EFI_STATUS EFIAPI StandInEntry(CONST EFI_DXE_IPL_PPI *This, EFI_PEI_SERVICES **PeiServices,
                               EFI_PEI_HOB_POINTERS HobList) {
  EFI_HOB_HANDOFF_INFO_TABLE *HandOff = HobList.HandoffInformationTable;
  if (HandOff->BootMode != BOOT_ON_S3_RESUME) {
    (*PeiServices)->InstallPpi((CONST EFI_PEI_SERVICES **)PeiServices, &mEndOfPei);
  }
  DEBUG((DEBUG_ERROR, "DXE IPL stand-in: HOB list at 0x%p, memory 0x%lx-0x%lx, boot mode 0x%x\n", HobList.Raw,
         HandOff->EfiMemoryBottom, HandOff->EfiMemoryTop, HandOff->BootMode));
  PrintHobList(HobList);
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
