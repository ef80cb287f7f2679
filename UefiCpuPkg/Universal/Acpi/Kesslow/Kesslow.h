// The S3 resume module: restores what the previous boot's boot-services phase kept in
// lock boxes, lets the boot-script executor replay the hardware set-up, and enters the
// operating system's waking vector from the ACPI FACS.
#pragma once

#include <Library/AssertText.h>
#include <PiPei.h>

namespace kesslow {

// The lock-box storage page, written by the previous boot.
constexpr UINTN kLockBoxPage = 0x806000;
constexpr UINTN kLockBoxPageSize = 0x1000;
constexpr UINT32 kLockBoxSignature = 0x5347424C;
constexpr UINTN kLockBoxFirstEntry = 0x80600C;
constexpr UINTN kLockBoxEntriesEnd = 0x806FDC;  // 92 entries of 44 bytes

constexpr UINT64 kLockBoxRestoreInPlace = 1;

struct LOCK_BOX_ENTRY {
  EFI_GUID Guid;
  UINT64 OrigAddress;
  UINT64 CopyAddress;
  UINT32 Size;
  UINT64 Attributes;
} __attribute__((packed));
static_assert(sizeof(LOCK_BOX_ENTRY) == 44);

struct ACPI_S3_CONTEXT {
  UINT64 AcpiFacsTable;
  UINT64 IdtrProfile;
  UINT64 S3NvsPageTableAddress;
  UINT64 BootScriptStackBase;
  UINT64 BootScriptStackSize;
  UINT64 S3DebugBufferAddress;
};

struct BOOT_SCRIPT_EXECUTOR_VARIABLE {
  UINT64 BootScriptExecutorEntrypoint;
};

struct PEI_S3_RESUME_STATE {
  UINT16 ReturnCs;
  UINT64 ReturnStatus;
  UINT64 ReturnEntryPoint;
  UINT64 ReturnStackPointer;
  UINT64 TransferControl;
  UINT16 IdtrLimit;
  UINT64 IdtrBase;
} __attribute__((packed));
static_assert(sizeof(PEI_S3_RESUME_STATE) == 44);

// The ACPI firmware ACPI control structure, as far as waking uses it.
struct ACPI_FACS {
  UINT32 Signature;
  UINT32 Length;
  UINT32 HardwareSignature;
  UINT32 FirmwareWakingVector;
  UINT32 GlobalLock;
  UINT32 Flags;
  UINT64 XFirmwareWakingVector;
  UINT8 Version;
  UINT8 Reserved0[3];
  UINT32 OspmFlags;
} __attribute__((packed));
static_assert(sizeof(ACPI_FACS) == 40);
constexpr UINT32 kFacsSignature = 0x53434146;  // "FACS"

// The executor's routine that enters a 16-bit real-mode waking vector.
typedef VOID(EFIAPI *TRANSFER_CONTROL)(UINT64 WakingVector, UINT64 Reserved);
// The executor's entry, and the return entry it calls back.
typedef VOID(EFIAPI *S3_RESUME_ENTRY)(ACPI_S3_CONTEXT *AcpiS3Context, PEI_S3_RESUME_STATE *State);

// Status codes of the resume path.
constexpr UINT32 kProgressCode = 0x00000001;
constexpr UINT32 kErrorCode = 0x80000002;       // error, unrecovered
constexpr UINT32 kMinorErrorCode = 0x40000002;  // error, minor
constexpr UINT32 kS3BootScript = 0x03031005;    // before the executor / cannot allocate its state
constexpr UINT32 kS3OsWake = 0x03031006;        // before the waking vector
constexpr UINT32 kS3ResumeFailed = 0x03031004;  // no usable vector, a 64-bit request, a return
constexpr UINT32 kS3BootScriptError = 0x03031003;

EFI_STATUS EFIAPI RestoreLockBox(CONST EFI_GUID *Guid, VOID *Buffer, UINTN *Length);
VOID RestoreAllLockBoxInPlace();
VOID LockBoxStorageInitialize();

VOID ReportCode(UINT32 Type, UINT32 Value);
VOID EFIAPI S3ResumeBootOs(ACPI_S3_CONTEXT *AcpiS3Context, PEI_S3_RESUME_STATE *State);
VOID S3ResumeExecuteBootScript(ACPI_S3_CONTEXT *AcpiS3Context, BOOT_SCRIPT_EXECUTOR_VARIABLE *Executor);
EFI_STATUS EFIAPI S3RestoreConfig2(VOID *This);

}  // namespace kesslow

// The processor-mode changes of the resume (assembly in the efi flavour; the host flavour
// records them through its hook).
extern "C" {
// Loads the module's descriptor table, CS with 0x38 and the data segments with 0x18.
VOID EFIAPI KesslowLoadDescriptors(CONST VOID *GdtDescriptor);
// Calls Entry(Context1, Context2) on the stack whose top is StackTop.
VOID EFIAPI KesslowSwitchStackCall(UINT64 Entry, UINT64 Context1, UINT64 Context2, UINT64 StackTop);
// Enters a 32-bit waking vector in 32-bit protected mode with paging off (CS 0x10, the
// data segments 0x18, CR0.PG, EFER.LME and CR4.PAE cleared) on StackTop; never returns.
VOID EFIAPI KesslowEnterVector32(UINT32 Vector, UINT32 StackTop);
}
