// The resume: the lock boxes, the boot-script executor on its own stack, and the return
// from it into the waking vector.
#include <Library/BaseMemoryLib.h>
#include <Library/CpuRoutines.h>
#include <Library/IoLib.h>
#include <Library/PeiHobLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/ProcessorLib.h>

#include "Kesslow.h"

namespace kesslow {

namespace {

// Names two things: the lock box that holds the context's address and, in S3RestoreConfig2, the
// HOB whose presence ends the resume as unsupported.
EFI_GUID gAcpiS3ContextPointerGuid = {
    0xAF9FFD67, 0xEC10, 0x488A, {0x9D, 0xFC, 0x6C, 0xBF, 0x5E, 0xE2, 0x2C, 0x2E}};
EFI_GUID gAcpiS3ContextGuid = {0x0EF98D3A, 0x3E33, 0x497A, {0xA4, 0x01, 0x77, 0xBE, 0x3E, 0xB7, 0x4F, 0x38}};
EFI_GUID gExecutorPointerGuid = {
    0x3079818C, 0x46D4, 0x4A73, {0xAE, 0xF3, 0xE3, 0xE4, 0x6C, 0xF1, 0xEE, 0xDB}};
EFI_GUID gExecutorGuid = {0x79CB58C4, 0xAC51, 0x442F, {0xAF, 0xD7, 0x98, 0xE4, 0x7D, 0x2E, 0x99, 0x08}};
EFI_GUID gPostBootScriptGuid = {0x88C9D306, 0x0900, 0x4EB5, {0x82, 0x60, 0x3E, 0x2D, 0xBE, 0xDA, 0x1F, 0x89}};
EFI_GUID gEndOfPeiGuid = {0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};
EFI_GUID gEndOfS3ResumeGuid = {0x96F5296D, 0x05F7, 0x4F3C, {0x84, 0x67, 0xE4, 0x56, 0x89, 0x0E, 0x0C, 0xB5}};
EFI_GUID gSmmCommunicationPpiGuid = {
    0xAE933E1C, 0xCC47, 0x4E38, {0x8F, 0x0E, 0xE2, 0xF6, 0x1D, 0x26, 0x05, 0xDF}};
EFI_GUID gCallerGuid = {0x89E549B0, 0x7CFE, 0x449D, {0x9B, 0xA3, 0x10, 0xD8, 0xB2, 0x31, 0x2D, 0x71}};

// No interface is attached: installing this PPI is itself the signal, as with mEndOfPeiPpi below.
EFI_PEI_PPI_DESCRIPTOR mPostBootScriptPpi = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPostBootScriptGuid, NULL};
EFI_PEI_PPI_DESCRIPTOR mEndOfPeiPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                       &gEndOfPeiGuid, NULL};

// null, null, 32-bit code 0x10, 32-bit data 0x18, null, 16-bit code 0x28, 16-bit data
// 0x30, 64-bit code 0x38, null.
alignas(16) UINT64 mGdt[9] = {0,
                              0,
                              0x00CF9B000000FFFFull,
                              0x00CF93000000FFFFull,
                              0,
                              0x000F9B000000FFFFull,
                              0x000F93000000FFFFull,
                              0x00AF9B000000FFFFull,
                              0};
// Packed to 10 bytes because the processor expects the base directly after the 16-bit limit;
// natural alignment would put six bytes of padding between them.
struct GDT_DESCRIPTOR {
  UINT16 Limit;
  UINT64 Base;
} __attribute__((packed));
GDT_DESCRIPTOR mGdtDescriptor;

// The 32-bit vector's stack: below 4 GiB wherever this frame lies.
alignas(16) UINT8 mVector32Stack[128];

typedef EFI_STATUS(EFIAPI *SMM_COMMUNICATE)(VOID *This, VOID *CommBuffer, UINTN *CommSize);
struct SMM_COMMUNICATION_PPI {
  SMM_COMMUNICATE Communicate;
};

struct SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
};
static_assert(sizeof(SMM_COMMUNICATE_HEADER) == 24);

// The GUID is the whole message, with no data behind the header, so the size passed is 16 + 8 = 24
// bytes. Failures are logged but not returned, so a missing PPI or a failed call does not stop the
// wake.
VOID SignalToSmm(CONST EFI_GUID *Guid) {
  DEBUG((DEBUG_INFO, "Signal %g to SMM - Enter\n", Guid));
  SMM_COMMUNICATE_HEADER Message;
  GuidCopy(&Message.HeaderGuid, Guid);
  Message.MessageLength = 0;
  VOID *Ppi = NULL;
  EFI_STATUS Status = PpiLocate(&gSmmCommunicationPpiGuid, 0, NULL, &Ppi);
  if (EFI_ERROR(Status) || Ppi == NULL) {
    DEBUG((DEBUG_INFO, "Locate Smm Communicate Ppi failed (%r)!\n", Status));
    return;
  }
  UINTN Size = sizeof Message;
  Status = ((SMM_COMMUNICATION_PPI *)Ppi)->Communicate(Ppi, &Message, &Size);
  if (EFI_ERROR(Status))
    DEBUG((DEBUG_ERROR, "SmmCommunicationPpi->Communicate return failure (%r)!\n", Status));
  DEBUG((DEBUG_INFO, "Signal %g to SMM - Exit (%r)\n", Guid, Status));
}

VOID ResumeFailed() {
  ReportCode(kErrorCode, kS3ResumeFailed);
  CpuDeadLoop();
}

// All three conditions must hold: FACS version 2, the firmware's flag bit 1 and the operating
// system's flag bit 0. Version 2 with Flags 2 and OspmFlags 1 gives TRUE; changing Flags to 1
// gives FALSE.
BOOLEAN Wants64BitWake(CONST ACPI_FACS *Facs) {
  return Facs->Version == 2 && (Facs->Flags & 2) != 0 && (Facs->OspmFlags & 1) != 0 ? TRUE : FALSE;
}

}  // namespace

// Without a services pointer or a status-code service the code is dropped silently, so callers may
// report at any stage of the resume.
VOID ReportCode(UINT32 Type, UINT32 Value) {
  CONST EFI_PEI_SERVICES **Services = FetchPeiServicesPointer();
  if (Services != NULL && (*Services)->ReportStatusCode != NULL) {
    (*Services)->ReportStatusCode(Services, Type, Value, 0, &gCallerGuid, NULL);
  }
}

// Entered from the executor through ReturnEntryPoint, not called directly here. Both structures
// must therefore still be intact after the boot script has run. Control leaves through a waking
// vector or ends in ResumeFailed.
VOID EFIAPI S3ResumeBootOs(ACPI_S3_CONTEXT *AcpiS3Context, PEI_S3_RESUME_STATE *State) {
  IA32_DESCRIPTOR Idtr;
  // The executor may have loaded an interrupt table of its own, so the one saved in State goes
  // back before any PEI service is used.
  Idtr.Limit = State->IdtrLimit;
  Idtr.Base = State->IdtrBase;
  AsmWriteIdtr(&Idtr);
  // A failed boot script counts as a minor error: it is reported and the wake goes on.
  if (State->ReturnStatus != 0) ReportCode(kMinorErrorCode, kS3BootScriptError);

  EFI_STATUS Status = PpiInstall(&mPostBootScriptPpi);
  ASSERT_EFI_ERROR(Status);

  ACPI_FACS *Facs = (ACPI_FACS *)(UINTN)AcpiS3Context->AcpiFacsTable;
  if (Facs != NULL && Facs->Signature == kFacsSignature &&
      (Facs->FirmwareWakingVector != 0 || Facs->XFirmwareWakingVector != 0)) {
    // Needs a valid FACS and a nonzero vector, unlike the post-boot-script PPI above. These
    // signals must precede the jump, because a successful wake does not come back here.
    Status = PpiInstall(&mEndOfPeiPpi);
    ASSERT_EFI_ERROR(Status);
    DEBUG((DEBUG_INFO, "Signal EndOfS3Resume\n"));
    SignalToSmm(&gEndOfS3ResumeGuid);
    ReportCode(kProgressCode, kS3OsWake);
    // XFirmwareWakingVector wins when both vectors are set. The 16-bit jump goes through
    // TransferControl, which S3ResumeExecuteBootScript leaves at zero, so the executor must have
    // filled it in.
    if (Facs->XFirmwareWakingVector == 0) {
      DEBUG((DEBUG_INFO, "Transfer to 16bit OS waking vector - %x\r\n", Facs->FirmwareWakingVector));
      ((TRANSFER_CONTROL)(UINTN)State->TransferControl)(Facs->FirmwareWakingVector, 0);
    } else {
      DEBUG((DEBUG_INFO, "%a() Stack Base: 0x%x, Stack Size: 0x%x\n", "S3ResumeBootOs",
             (UINT32)(UINTN)mVector32Stack, (UINT32)sizeof mVector32Stack));
      // Tested before the 4 GiB limit, so a 64-bit request is turned down even for a vector such
      // as 0x9A000 that would fit in 32 bits.
      if (Wants64BitWake(Facs)) {
        DEBUG((DEBUG_INFO, "Transfer to 64bit OS waking vector - %x\r\n", Facs->XFirmwareWakingVector));
        ReportCode(kErrorCode, kS3ResumeFailed);
        DEBUG((DEBUG_ERROR, "Unsupported for 32bit DXE transfer to 64bit OS waking vector!\r\n"));
        ASSERT_TEXT(FALSE, "((BOOLEAN)(0==1))");
      } else if (Facs->XFirmwareWakingVector <= MAX_UINT32) {
        // ACPI enters a 32-bit vector in protected mode with paging off, which 64-bit
        // code cannot simply call.
        DEBUG((DEBUG_INFO, "Transfer to 32bit OS waking vector - %x\r\n", Facs->XFirmwareWakingVector));
        // The stack grows down, so its top is one past the array's end. The range test above
        // ensures that narrowing the vector loses no bits.
        KesslowEnterVector32((UINT32)Facs->XFirmwareWakingVector,
                             (UINT32)(UINTN)(mVector32Stack + sizeof mVector32Stack));
      }
    }
  }
  // Catches whatever did not wake: a missing or invalid FACS, two zero vectors, a 64-bit request,
  // a vector above 4 GiB without one, or a 16-bit routine that returned.
  ResumeFailed();
}

// Returns only when the state cannot be allocated, and by then the module's descriptor table is
// already loaded.
VOID S3ResumeExecuteBootScript(ACPI_S3_CONTEXT *AcpiS3Context, BOOT_SCRIPT_EXECUTOR_VARIABLE *Executor) {
  DEBUG((DEBUG_INFO, "S3ResumeExecuteBootScript()\n"));
  // The limit is the offset of the last valid byte: nine entries of 8 bytes give 72 - 1 = 71.
  mGdtDescriptor.Limit = sizeof mGdt - 1;
  mGdtDescriptor.Base = (UINT64)(UINTN)mGdt;
  // An interrupt between loading the new table and reloading the segment registers could meet
  // selectors that do not match the table, so interrupts stay off across the switch.
  BOOLEAN Interrupts = InterruptsSaveAndDisable();
  KesslowLoadDescriptors(&mGdtDescriptor);
  InterruptsRestore(Interrupts);

  PEI_S3_RESUME_STATE *State = (PEI_S3_RESUME_STATE *)PeiPoolAlloc(sizeof(PEI_S3_RESUME_STATE));
  if (State == NULL) {
    ReportCode(kErrorCode, kS3BootScript);
    ASSERT_TEXT(State != NULL, "PeiS3ResumeState != ((void *) 0)");
    return;
  }
  DEBUG((DEBUG_INFO, "PeiS3ResumeState - %x\r\n", (UINT64)(UINTN)State));
  // A zero ReturnStatus reads as success in S3ResumeBootOs unless the executor stores an error
  // there.
  MemClear(State, sizeof *State);
  State->ReturnCs = 0x10;
  State->ReturnEntryPoint = (UINT64)(UINTN)&S3ResumeBootOs;
  // The return stack starts inside this frame, which stays live while the executor runs because
  // this function has not returned.
  State->ReturnStackPointer = (UINT64)(UINTN)&Interrupts;
  IA32_DESCRIPTOR Idtr;
  // Must be read before the switch, while the module's own interrupt table is still loaded;
  // S3ResumeBootOs loads these values again.
  AsmReadIdtr(&Idtr);
  State->IdtrLimit = Idtr.Limit;
  State->IdtrBase = Idtr.Base;

  ReportCode(kProgressCode, kS3BootScript);
  DEBUG((DEBUG_INFO, "transfer control to Standalone Boot Script Executor\r\n"));
  // The context supplies the lowest address and the size, while the call wants the top: base
  // 0x100000 with size 0x8000 gives 0x108000.
  KesslowSwitchStackCall(Executor->BootScriptExecutorEntrypoint, (UINT64)(UINTN)AcpiS3Context,
                         (UINT64)(UINTN)State,
                         AcpiS3Context->BootScriptStackBase + AcpiS3Context->BootScriptStackSize);
  // The executor ends in the return entry, which never comes back.
  ResumeFailed();
}

// Works in pairs of boxes: one yields the address of a structure, the next puts the structure's
// contents back. The context and the executor variable must both be in place before the script can
// start. Success is not a possible result, since a working resume leaves through the waking
// vector.
EFI_STATUS EFIAPI S3RestoreConfig2(VOID *This) {
  DEBUG((DEBUG_INFO, "Enter S3 PEIM\r\n"));
  UINT64 ContextAddress = 0;
  UINT64 ExecutorAddress = 0;
  UINTN Length = sizeof ContextAddress;
  // A box larger than 8 bytes fails with EFI_BUFFER_TOO_SMALL. A shorter one fills the low bytes,
  // and the zero initialisation covers the rest.
  EFI_STATUS Status = RestoreLockBox(&gAcpiS3ContextPointerGuid, &ContextAddress, &Length);
  ASSERT_EFI_ERROR(Status);
  // Repeats the assertion's condition so that builds with assertions disabled also stop here.
  if (EFI_ERROR(Status)) return Status;
  ACPI_S3_CONTEXT *AcpiS3Context = (ACPI_S3_CONTEXT *)(UINTN)ContextAddress;
  ASSERT_TEXT(AcpiS3Context != NULL, "AcpiS3Context != ((void *) 0)");
  if (AcpiS3Context == NULL) return EFI_NOT_FOUND;
  // Null buffer and length ask for the box's own OrigAddress, and the box must carry the in-place
  // attribute or the call fails. The contents are then read through AcpiS3Context, so both
  // addresses have to agree.
  Status = RestoreLockBox(&gAcpiS3ContextGuid, NULL, NULL);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;

  // Set again because RestoreLockBox replaced Length with the size of the first box.
  Length = sizeof ExecutorAddress;
  Status = RestoreLockBox(&gExecutorPointerGuid, &ExecutorAddress, &Length);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  BOOT_SCRIPT_EXECUTOR_VARIABLE *Executor = (BOOT_SCRIPT_EXECUTOR_VARIABLE *)(UINTN)ExecutorAddress;
  ASSERT_TEXT(Executor != NULL, "EfiBootScriptExecutorVariable != ((void *) 0)");
  if (Executor == NULL) return EFI_NOT_FOUND;
  Status = RestoreLockBox(&gExecutorGuid, NULL, NULL);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;

  ACPI_FACS *Facs = (ACPI_FACS *)(UINTN)AcpiS3Context->AcpiFacsTable;
  DEBUG((DEBUG_INFO, "AcpiS3Context = %x\n", ContextAddress));
  DEBUG((DEBUG_INFO, "Waking Vector = %x\n", Facs == NULL ? 0 : Facs->FirmwareWakingVector));
  DEBUG((DEBUG_INFO, "AcpiS3Context->AcpiFacsTable = %x\n", AcpiS3Context->AcpiFacsTable));
  DEBUG((DEBUG_INFO, "AcpiS3Context->IdtrProfile = %x\n", AcpiS3Context->IdtrProfile));
  DEBUG((DEBUG_INFO, "AcpiS3Context->S3NvsPageTableAddress = %x\n", AcpiS3Context->S3NvsPageTableAddress));
  DEBUG((DEBUG_INFO, "AcpiS3Context->S3DebugBufferAddress = %x\n", AcpiS3Context->S3DebugBufferAddress));
  DEBUG((DEBUG_INFO, "AcpiS3Context->BootScriptStackBase = %x\n", AcpiS3Context->BootScriptStackBase));
  DEBUG((DEBUG_INFO, "AcpiS3Context->BootScriptStackSize = %x\n", AcpiS3Context->BootScriptStackSize));
  DEBUG((DEBUG_INFO, "EfiBootScriptExecutorVariable->BootScriptExecutorEntrypoint = %x\n",
         Executor->BootScriptExecutorEntrypoint));

  // Comes before the executor starts, so memory it reads from in-place boxes already holds the
  // saved contents. Refused boxes are logged and skipped without stopping the resume. The context
  // and executor boxes are copied a second time here, which is harmless while both are still
  // unmodified.
  RestoreAllLockBoxInPlace();

  // SMRAM is not supported: no module of this firmware describes it.
  if (FindNextGuidHob(&gAcpiS3ContextPointerGuid, PeiHobListGet()) != NULL) {
    DEBUG((DEBUG_ERROR, "S3 resume: an SMRAM description was found, but SMRAM is not supported\n"));
    ASSERT_TEXT(FALSE, "sizeof (UINTN) == sizeof (UINT32)");
    return EFI_UNSUPPORTED;
  }
  S3ResumeExecuteBootScript(AcpiS3Context, Executor);
  // Reached when S3ResumeExecuteBootScript could not allocate its state.
  return EFI_DEVICE_ERROR;
}

}  // namespace kesslow
