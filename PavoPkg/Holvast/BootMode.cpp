// Xen detection by CPUID and the boot mode: normal, or S3 resume when CMOS says so.
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/QemuFwCfgLib.h>

#include "Holvast.h"

namespace holvast {

namespace {

constexpr UINT8 kCmosShutdownStatus = 0x0F;
constexpr UINT8 kShutdownS3Resume = 0xFE;

EFI_GUID gMasterBootModePpiGuid = {
    0x7408D748, 0xFC8C, 0x4EE6, {0x92, 0x88, 0xC4, 0xBE, 0xC0, 0x92, 0xA4, 0x10}};
// Not const: the core converts the pointers of installed descriptors when memory moves.
EFI_PEI_PPI_DESCRIPTOR mMasterBootModeDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gMasterBootModePpiGuid, NULL};

VOID CopyRegister(CHAR8 *Text, UINT32 Value) {
  for (UINTN Index = 0; Index < 4; Index++) Text[Index] = (CHAR8)(Value >> (8 * Index));
}

}  // namespace

VOID XenDetect() {
  if (gPlatform.XenLeaf != 0) return;
  for (UINT32 Leaf = 0x40000000; Leaf <= 0x4000FFFF; Leaf += 0x100) {
    UINT32 Ebx = 0, Ecx = 0, Edx = 0;
    AsmCpuid(Leaf, NULL, &Ebx, &Ecx, &Edx);
    CHAR8 Signature[13];
    CopyRegister(Signature, Ebx);
    CopyRegister(Signature + 4, Ecx);
    CopyRegister(Signature + 8, Edx);
    Signature[12] = 0;
    if (AsciiCompare(Signature, "XenVMMXenVMM") == 0) {
      gPlatform.XenLeaf = Leaf;
      gPlatform.XenDetected = TRUE;
      return;
    }
  }
}

EFI_STATUS BootModeInitialization() {
  UINT16 Item = 0;
  UINTN Size = 0;
  if (FwCfgFindFile("etc/system-states", &Item, &Size) == EFI_SUCCESS && Size == 6) {
    UINT8 States[6];
    FwCfgSelectItem(Item);
    FwCfgReadBytes(sizeof States, States);
    if ((States[3] & 0x80) != 0) {
      DEBUG((DEBUG_INFO, "S3 support was detected on QEMU\n"));
      gPlatform.S3Supported = TRUE;
      EFI_STATUS Status = TokenSetBool(kTokenS3Supported, TRUE);
      if (EFI_ERROR(Status)) return Status;
    }
  }

  // A wake request from a machine that offers no S3 cannot be resumed: there is no
  // reserved memory to resume on. It boots normally instead of halting later.
  if (CmosRead8(kCmosShutdownStatus) == kShutdownS3Resume) {
    if (gPlatform.S3Supported) {
      gPlatform.BootMode = kBootModeS3Resume;
    } else {
      DEBUG((DEBUG_WARN, "S3 resume requested (CMOS 0x0F = 0xFE) without S3 support: booting normally\n"));
    }
  }
  CmosWrite8(kCmosShutdownStatus, 0);

  CONST EFI_PEI_SERVICES **Services = FetchPeiServicesPointer();
  EFI_STATUS Status = (*Services)->SetBootMode(Services, gPlatform.BootMode);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  Status = PpiInstall(&mMasterBootModeDescriptor);
  ASSERT_EFI_ERROR(Status);
  return Status;
}

}  // namespace holvast
