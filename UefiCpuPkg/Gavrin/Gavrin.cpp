// Gavrin, the MP module of the pre-memory phase: sets up the ACPI timer and, once
// permanent memory exists, starts, counts and parks every application processor and
// installs the MP services interfaces.
#include <Library/AcpiTimerLib.h>
#include <Library/CpuExceptionHandlerLib.h>
#include <Library/EarlyStatusCodeLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <PiPei.h>
#include <Ppi/MemoryDiscovered.h>

#include "MpEfi.h"

// The caller of Gavrin's status codes (a processor's failed self-test).
extern "C" CONST EFI_GUID gEarlyStatusCodeCallerId = {
    0xEDADEB9D, 0xDDBA, 0x48BD, {0x9D, 0x22, 0xC1, 0xC1, 0x69, 0xC8, 0xC5, 0xC6}};

namespace {

// 3CD652B4-6D33-4DCE-89DB-83DF9766FCCA
EFI_GUID gVectorHandoffInfoPpiGuid = {
    0x3CD652B4, 0x6D33, 0x4DCE, {0x89, 0xDB, 0x83, 0xDF, 0x97, 0x66, 0xFC, 0xCA}};

EFI_STATUS EFIAPI MemoryDiscovered(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  EFI_PEI_PPI_DESCRIPTOR *Descriptor;
  CONST EFI_VECTOR_HANDOFF_INFO *Vectors = nullptr;
  if (PpiLocate(&gVectorHandoffInfoPpiGuid, 0, &Descriptor, (VOID **)&Vectors) != EFI_SUCCESS)
    Vectors = nullptr;
  EFI_STATUS Status = ExceptionHandlersInstall(Vectors);
  ASSERT_EFI_ERROR(Status);
  Status = MpInitialize();
  ASSERT_EFI_ERROR(Status);
  return Status;
}

EFI_PEI_NOTIFY_DESCRIPTOR mMemoryNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &gEfiPeiMemoryDiscoveredPpiGuid, MemoryDiscovered};

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **PeiServices) {
  StorePeiServicesPointer(PeiServices);
  EFI_STATUS Status = AcpiTimerLibConstructor();
  if (EFI_ERROR(Status)) return Status;
  Status = PpiNotify(&mMemoryNotify);
  ASSERT_EFI_ERROR(Status);
  return Status;
}
