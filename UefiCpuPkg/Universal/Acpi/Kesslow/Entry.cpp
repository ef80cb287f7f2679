// The module's entry: the PM I/O space on, the lock-box storage signed, the S3 resume PPI.
#include <Library/AcpiTimerLib.h>
#include <Library/PeiServicesLib.h>

#include "Kesslow.h"

namespace {

EFI_GUID gS3Resume2PpiGuid = {0x6D582DBC, 0xDB85, 0x4514, {0x8F, 0xCC, 0x5A, 0xDF, 0x62, 0x27, 0xB1, 0x47}};

struct S3_RESUME2_PPI {
  EFI_STATUS(EFIAPI *S3RestoreConfig2)(VOID *This);
};

S3_RESUME2_PPI mS3Resume = {kesslow::S3RestoreConfig2};
// The PEI core keeps pointers to installed descriptors rather than copies, so this descriptor and
// the interface table it names need static storage.
EFI_PEI_PPI_DESCRIPTOR mS3ResumePpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                       &gS3Resume2PpiGuid, &mS3Resume};

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               CONST EFI_PEI_SERVICES **PeiServices) {
  AcpiTimerLibConstructor();
  // Writes at most the signature and leaves the entries alone, so boxes kept by the previous boot
  // are still there when S3RestoreConfig2 looks for them.
  kesslow::LockBoxStorageInitialize();
  EFI_STATUS Status = PpiInstall(&mS3ResumePpi);
  ASSERT_EFI_ERROR(Status);
  return Status;
}
