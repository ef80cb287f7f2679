// The core's main function: the three ways it is entered, the first-entry steps, and the
// services template.
#include <Library/AssertText.h>
#include <Library/BaseMemoryLib.h>
#include <Library/EarlyStatusCodeLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/MemoryDiscovered.h>
#include <Ppi/SecHobData.h>
#include <Ppi/TemporaryRamSupport.h>

#include "PeiCore.h"

// The core's own caller GUID in status codes.
extern "C" CONST EFI_GUID gEarlyStatusCodeCallerId = {
    0x52C05B14, 0x0B98, 0x496C, {0xBC, 0x3B, 0x04, 0xB5, 0x02, 0x11, 0xD6, 0x80}};

// Initialisers are positional, so their order must match the members of EFI_PEI_SERVICES. The
// template is constant: each core record gets its own copy through CopyServicesTemplate, and
// replacing an interface such as CpuIo changes that copy alone.
CONST EFI_PEI_SERVICES gPeiServicesTemplate = {
    {PEI_SERVICES_SIGNATURE, PEI_SERVICES_REVISION, sizeof(EFI_PEI_SERVICES), 0, 0},
    PeiInstallPpi,
    PeiReInstallPpi,
    PeiLocatePpi,
    PeiNotifyPpi,
    PeiGetBootMode,
    PeiSetBootMode,
    PeiGetHobList,
    PeiCreateHob,
    PeiFfsFindNextVolume,
    PeiFfsFindNextFile,
    PeiFfsFindSectionData,
    PeiInstallPeiMemory,
    PeiAllocatePages,
    PeiAllocatePool,
    PeiCopyMem,
    PeiSetMem,
    PeiReportStatusCode,
    PeiResetSystem,
    &gPeiDefaultCpuIoPpi,
    &gPeiDefaultPciCfgPpi,
    PeiFfsFindFileByName,
    PeiFfsGetFileInfo,
    PeiFfsGetVolumeInfo,
    PeiRegisterForShadow,
    PeiFfsFindSectionData3,
    PeiFfsGetFileInfo2,
    PeiResetSystem2,
    PeiFreePages,
};

namespace {

// Keeps the first security PPI it is told of and ignores later ones, so the interface
// CheckModuleSecurity consults does not change once set.
EFI_STATUS EFIAPI SecurityPpiNotify(EFI_PEI_SERVICES **PeiServices,
                                    EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi) {
  CorePrivateData *Private = CoreFromServices((CONST EFI_PEI_SERVICES **)PeiServices);
  if (Private != NULL && Private->SecurityPpi == NULL) {
    Private->SecurityPpi = (EFI_PEI_SECURITY2_PPI *)Ppi;
  }
  return EFI_SUCCESS;
}

EFI_PEI_NOTIFY_DESCRIPTOR mSecurityNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiSecurity2PpiGuid,
    SecurityPpiNotify};

// The interface pointer is NULL because the PPI's presence is the whole message. PeiLocatePpi
// succeeds for such an entry and hands back NULL, so success alone does not prove that there is an
// interface to call.
EFI_PEI_PPI_DESCRIPTOR mMemoryDiscoveredPpi = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiMemoryDiscoveredPpiGuid,
    NULL};

// Services must point at the table inside the same record. After a record has been copied bytewise
// it still points into the old one, so this has to run again on the copy.
VOID CopyServicesTemplate(CorePrivateData *Private) {
  MemCopyUnchecked(&Private->ServiceTable, &gPeiServicesTemplate, sizeof(Private->ServiceTable));
  Private->Services = &Private->ServiceTable;
}

// Step 10: the security phase's descriptors, each alone; a refused one stops the core.
VOID InstallSecPpis(CorePrivateData *Private, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  if (PpiList == NULL) {
    return;
  }
  // The list may mix PPIs and notifications, so each descriptor goes alone to the worker for its
  // kind. Passed whole to InstallPpiWorker, a mixed list would be refused at its first
  // notification and rolled back.
  for (CONST EFI_PEI_PPI_DESCRIPTOR *Descriptor = PpiList;; Descriptor++) {
    EFI_STATUS Status;
    if ((Descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) != 0) {
      Status = RegisterNotifyWorker(Private, (CONST EFI_PEI_NOTIFY_DESCRIPTOR *)Descriptor, TRUE);
    } else {
      Status = InstallPpiWorker(Private, Descriptor, TRUE);
    }
    ASSERT_EFI_ERROR(Status);
    // Tested after the descriptor is handled, because the flag sits on the last real entry and not
    // on an empty one behind it.
    if ((Descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      return;
    }
  }
}

// Step 11: the HOBs the security phase built before the core started.
VOID AppendSecHobs(CorePrivateData *Private) {
  // The HOB data PPI can only come from what is already installed, hence the call after
  // InstallSecPpis. Without the PPI, or when GetHobs fails or yields no list, the HOB list stays
  // as it is.
  EFI_SEC_HOB_DATA_PPI *SecHobData = NULL;
  if (EFI_ERROR(PeiLocatePpi(ServicesOf(Private), &gEfiSecHobDataPpiGuid, 0, NULL, (VOID **)&SecHobData)) ||
      SecHobData == NULL) {
    return;
  }
  EFI_HOB_GENERIC_HEADER *SecHobList = NULL;
  if (!EFI_ERROR(SecHobData->GetHobs(SecHobData, &SecHobList)) && SecHobList != NULL) {
    InstallSecHobData(Private, SecHobList);
  }
}

}  // namespace

// Steps back from the address of the record's Services field to the record itself. PeiServices
// must therefore be that very address; a pointer to some other variable holding the same table
// pointer fails the signature test. Should the halt return, the caller gets NULL and has to check
// for it.
CorePrivateData *CoreFromServices(CONST EFI_PEI_SERVICES **PeiServices) {
  if (PeiServices == NULL) {
    ReportAssertionAndHalt(__FILE__, __LINE__, "CR has Bad Signature");
    return NULL;
  }
  CorePrivateData *Private = BASE_CR(PeiServices, CorePrivateData, Services);
  if (Private->Signature != PEI_CORE_SIGNATURE) {
    ReportAssertionAndHalt(__FILE__, __LINE__, "CR has Bad Signature");
    return NULL;
  }
  return Private;
}

// For entry points that are given no services pointer, such as FindSectionInFile. It works only
// once StorePeiServicesPointer has run.
CorePrivateData *CoreFromIdt(VOID) {
  return CoreFromServices(FetchPeiServicesPointer());
}

// Builds the record from nothing. The signature, the service table and the stored pointer come
// first, since CoreFromServices and the notification runner depend on them.
VOID CoreFirstEntry(CorePrivateData *Private, CONST EFI_SEC_PEI_HAND_OFF *SecCoreData,
                    CONST EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  // The record is an uninitialised local of CoreMain. Clearing it sets the list counts and
  // capacities to zero, which makes the first GrowList allocate, and leaves HobList NULL until the
  // hand-off HOB is built.
  MemClear(Private, sizeof(*Private));
  Private->Signature = PEI_CORE_SIGNATURE;
  CopyServicesTemplate(Private);
  StorePeiServicesPointer(ServicesOf(Private));
  Private->SwitchStackPending = FALSE;

  BuildHandOffHob(Private, SecCoreData);
  if (Private->HobList == NULL) {
    return;  // temporary RAM cannot hold the list: reported and stopped there
  }

  // This only records the notification. Being of the dispatch kind, it runs in
  // RunDispatchNotifications, so a security PPI in PpiList is not taken up at the moment it is
  // installed.
  EFI_STATUS Status = RegisterNotifyWorker(Private, &mSecurityNotify, FALSE);
  ASSERT_EFI_ERROR(Status);
  Private->ResumeDispatch = FALSE;

  CoreInstallVolumeServices(Private, SecCoreData);

  StatusCodeReport(EFI_PROGRESS_CODE, EFI_SOFTWARE_PEI_CORE | EFI_SW_PC_INIT);
  InstallSecPpis(Private, PpiList);
  AppendSecHobs(Private);
}

// Moves the core's state into the record of the copy now running. The order matters: the services
// pointer, volume readers and loader are switched first, and only then are PPIs called and
// notifications run, so the functions reached from there see this copy's services.
VOID CoreEnterShadowedCopy(CorePrivateData *Private, CONST EFI_SEC_PEI_HAND_OFF *SecCoreData,
                           CorePrivateData *OldCoreData) {
  // The whole previous record, then this copy's own services, keeping the two
  // interfaces a platform module may have replaced.
  MemCopyUnchecked(Private, OldCoreData, sizeof(*Private));
  // Saved because CopyServicesTemplate overwrites the whole table with the default interfaces.
  EFI_PEI_CPU_IO_PPI *CpuIo = OldCoreData->ServiceTable.CpuIo;
  EFI_PEI_PCI_CFG2_PPI *PciCfg = OldCoreData->ServiceTable.PciCfg;
  CopyServicesTemplate(Private);
  Private->ServiceTable.CpuIo = CpuIo;
  Private->ServiceTable.PciCfg = PciCfg;
  // The bytewise copy left this pointer aimed at the old record's table.
  Private->CpuIoPointer = &Private->ServiceTable.CpuIo;
  StorePeiServicesPointer(ServicesOf(Private));
  Private->SwitchStackPending = FALSE;

  // The volume readers and the loader the volume records and modules use are this copy's.
  CoreReinstallVolumeServices(Private);
  CoreReinstallLoadFile(Private);

  EFI_PEI_TEMPORARY_RAM_DONE_PPI *TemporaryRamDone = NULL;
  if (!EFI_ERROR(PeiLocatePpi(ServicesOf(Private), &gEfiTemporaryRamDonePpiGuid, 0, NULL,
                              (VOID **)&TemporaryRamDone)) &&
      TemporaryRamDone != NULL) {
    TemporaryRamDone->TemporaryRamDone();
  }

  // Installing runs the matching callback notifications at once; the dispatch ones follow in
  // RunDispatchNotifications.
  EFI_STATUS Status = InstallPpiWorker(Private, &mMemoryDiscoveredPpi, FALSE);
  ASSERT_EFI_ERROR(Status);
  RunDispatchNotifications(Private);
}

// OldCoreData selects the path: NULL means first entry, a record without ShadowedCoreEntry means
// the entry after the stack switch, and a record with it means the shadowed copy. Private lives in
// this frame and the stored services pointer refers into it, so the frame must last as long as the
// services are used.
VOID EFIAPI CoreMain(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList,
                     CorePrivateData *OldCoreData) {
  CorePrivateData Private;
  // The copy's own hand-off record: it outlives the branch that fills it, since the
  // dispatcher keeps using it.
  EFI_SEC_PEI_HAND_OFF HandOff;
  if (OldCoreData == NULL) {
    CoreFirstEntry(&Private, SecCoreData, PpiList);
    // CoreFirstEntry returns early without a HOB list, and the dispatcher must not start on such a
    // half-built record.
    if (Private.HobList == NULL) {
      CpuDeadLoop();
      return;
    }
  } else if (OldCoreData->ShadowedCoreEntry == NULL) {
    // Entered on the new stack in permanent memory.
    CoreEnterAfterSwitch(SecCoreData, PpiList, OldCoreData);
    return;
  } else {
    MemCopyUnchecked(&HandOff, SecCoreData, sizeof(HandOff));
    SecCoreData = &HandOff;
    CoreEnterShadowedCopy(&Private, SecCoreData, OldCoreData);
  }
  PeiDispatcher(SecCoreData, &Private);
  CoreHandOff(&Private);
}

namespace pei_core {

// Shifting a 64-bit value by 64 or more is undefined in C++, so the count is masked: 65 shifts by
// 1, and 64 leaves the value unchanged.
UINT64 LShiftU64(UINT64 Value, UINTN Count) {
  return Value << (Count & 63);
}

}  // namespace pei_core
