// What a boot reserves and announces once memory is known: the S3 areas, the variable
// store, the firmware volumes, the memory type information, the MMIO layout, the
// no-execute and SEV settings, and the chipset's PM I/O space.
#include <Library/BaseMemoryLib.h>
#include <Library/CpuRoutines.h>
#include <Library/IoLib.h>
#include <Library/PciCf8Lib.h>
#include <Library/PeiHobLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/QemuFwCfgLib.h>

#include "Holvast.h"

namespace holvast {

namespace {

EFI_GUID gMemoryTypeInformationGuid = {
    0x4C19049F, 0x4137, 0x4DD3, {0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA}};

struct MEMORY_TYPE_INFORMATION {
  UINT32 Type;
  UINT32 NumberOfPages;
};
// Counts are in 4 KiB pages: 0x180 pages of boot services code make 1.5 MiB, and 0xF00 pages of
// boot services data make 15 MiB.
CONST MEMORY_TYPE_INFORMATION mDefaultMemoryTypeInformation[] = {
    {EfiACPIMemoryNVS, 0x004},       {EfiACPIReclaimMemory, 0x008},
    {EfiReservedMemoryType, 0x004},  {EfiRuntimeServicesData, 0x024},
    {EfiRuntimeServicesCode, 0x030}, {EfiBootServicesCode, 0x180},
    {EfiBootServicesData, 0xF00},    {15, 0x000}};  // the end marker
// Eight entries of two UINT32 each: 8 * 8 = 64 bytes. Adding or dropping an entry must be matched
// here.
static_assert(sizeof mDefaultMemoryTypeInformation == 64);

constexpr UINT32 kVariableStorePages = 32;
constexpr UINT64 kPciExpressBase = 0xB0000000u;
// The configuration window ends at 0xB0000000 + 0x10000000 = 0xC0000000, which is where
// PublishMmioLayout starts the Q35 PCI window; change them together.
constexpr UINT64 kPciExpressSize = 0x10000000u;
constexpr UINT64 kPci32WindowEnd = 0xFC000000u;

// The chipset's PM function.
struct PM_CHIPSET {
  UINTN BaseRegister;
  UINTN EnableRegister;
  UINT8 EnableBit;
  UINTN CommandRegister;
  UINT32 PmBase;
  // Bits of the old base register value that survive when PmBase is merged in.
  UINT32 KeptMask;
};

// Fills Chipset for the two known host bridges and leaves it unset when returning FALSE, so the
// result must be checked before use.
BOOLEAN ChipsetOf(UINT16 DeviceId, PM_CHIPSET *Chipset) {
  if (DeviceId == kI440fxDeviceId) {
    *Chipset = {PCI_LIB_ADDRESS(0, 1, 3, 0x40),
                PCI_LIB_ADDRESS(0, 1, 3, 0x80),
                0x01,
                PCI_LIB_ADDRESS(0, 1, 3, 0x04),
                0xB000,
                0xFFFF003F};
    return TRUE;
  }
  if (DeviceId == kQ35DeviceId) {
    *Chipset = {PCI_LIB_ADDRESS(0, 31, 0, 0x40),
                PCI_LIB_ADDRESS(0, 31, 0, 0x44),
                0x80,
                PCI_LIB_ADDRESS(0, 31, 0, 0x04),
                0x600,
                0xFFFF007F};
    return TRUE;
  }
  return FALSE;
}

// With S3 the range must survive while the OS runs, which ACPI NVS guarantees; without it, boot
// services data lets the OS reclaim the memory.
EFI_MEMORY_TYPE S3OrBootServices() {
  return gPlatform.S3Supported ? EfiACPIMemoryNVS : EfiBootServicesData;
}

}  // namespace

EFI_STATUS ReserveS3Areas() {
  // These ranges are used again on resume, so the normal boot has to keep the OS out of them. A
  // resume returns to an OS that already has its memory map.
  if (gPlatform.S3Supported && !OnS3Resume()) {
    MemoryAllocationHobBuild(gPlatform.S3ReservedBase, gPlatform.S3ReservedSize, EfiACPIMemoryNVS);
    MemoryAllocationHobBuild(kTemporaryRamBase, kTemporaryRamSize, EfiACPIMemoryNVS);
    MemoryAllocationHobBuild(kScratchBase, kScratchSize, EfiACPIMemoryNVS);
    MemoryAllocationHobBuild(kPageTablesBase, kPageTablesSize, EfiACPIMemoryNVS);
  }
  // On resume the lock boxes hold what the earlier boot saved, so they must not be cleared.
  if (!OnS3Resume()) {
    // The previous boot's lock boxes are gone on a normal boot: the storage starts empty.
    MemClear((VOID *)(UINTN)kLockBoxBase, kLockBoxSize);
    MemoryAllocationHobBuild(kLockBoxBase, kLockBoxSize, S3OrBootServices());
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReserveVariableStore() {
  EFI_PHYSICAL_ADDRESS Address = 0;
  // A failed allocation does not stop the boot: address 0 is recorded instead, and the caller sees
  // just the status of setting the token.
  if (EFI_ERROR(PagesAllocateTyped(EfiRuntimeServicesData, kVariableStorePages, &Address))) Address = 0;
  DEBUG(
      (DEBUG_INFO, "Reserved variable store memory: 0x%lX; size: %dkb\n", Address, kVariableStorePages * 4));
  return TokenSet64(kTokenVariableStoreBase, Address);
}

EFI_STATUS PeiFvInitialization() {
  DEBUG((DEBUG_INFO, "Platform PEI Firmware Volume Initialization\n"));
  MemoryAllocationHobBuild(kPeiVolumeBase, kPeiVolumeSize, S3OrBootServices());
  auto *Volume = (CONST EFI_FIRMWARE_VOLUME_HEADER *)(UINTN)kBootVolumeBase;
  // Bit 31 marks weak alignment, which waives the check. Otherwise bits 16 to 20 hold the
  // alignment as a power of two: attributes of 0x00030000 give 3, so 1 << 3 = 8 bytes, which is
  // also the minimum.
  if ((Volume->Attributes & 0x80000000u) == 0) {
    UINT64 Alignment = 1ull << ((Volume->Attributes >> 16) & 0x1F);
    if (Alignment < 8) Alignment = 8;
    if (kBootVolumeBase % Alignment != 0) {
      DEBUG((DEBUG_ERROR, "Unaligned FvImage found at 0x%lx:0x%lx, the required alignment is 0x%x\n",
             kBootVolumeBase, kBootVolumeSize, (UINT32)Alignment));
      ASSERT_TEXT(FALSE, "((BOOLEAN)(0==1))");
      return EFI_UNSUPPORTED;
    }
  }
  // The volume HOB tells the next phase where to find the volume; the allocation HOB keeps its
  // memory from being handed out meanwhile.
  FvHobBuild(kBootVolumeBase, kBootVolumeSize);
  MemoryAllocationHobBuild(kBootVolumeBase, kBootVolumeSize, EfiBootServicesData);
  ASSERT_TEXT(CompareGuid(&Volume->FileSystemGuid, &gEfiFirmwareFileSystem2Guid),
              "CompareGuid (&FvHeader->FileSystemGuid, &gEfiFirmwareFileSystem2Guid)");
  if (!CompareGuid(&Volume->FileSystemGuid, &gEfiFirmwareFileSystem2Guid)) return EFI_VOLUME_CORRUPTED;
  // Announced after the GUID check because the PPI states the volume's format as FFS2.
  FvInfoPpiInstall(TRUE, &gEfiFirmwareFileSystem2Guid, (VOID *)(UINTN)kBootVolumeBase,
                   (UINT32)kBootVolumeSize, NULL, NULL, 0);
  return EFI_SUCCESS;
}

EFI_STATUS MemoryTypeInformationInitialization() {
  GuidHobBuild(&gMemoryTypeInformationGuid, mDefaultMemoryTypeInformation,
               sizeof mDefaultMemoryTypeInformation);
  return EFI_SUCCESS;
}

EFI_STATUS PublishMmioLayout() {
  // The legacy video and ROM range, 0xA0000 up to 1 MiB, is published under Xen too.
  AddMmioHob(0xA0000, 0x60000);
  if (!gPlatform.XenDetected) {
    UINT32 TopOfLowRam = CmosLowMemorySize();
    UINT64 PciBase;
    if (OnQ35()) {
      PciBase = 0xC0000000u;
      // RAM reaching above 0xB0000000 would overlap the configuration window, so the layout is
      // refused.
      ASSERT_TEXT(TopOfLowRam <= kPciExpressBase, "TopOfLowRam <= PciExBarBase");
      if (TopOfLowRam > kPciExpressBase) return EFI_UNSUPPORTED;
    } else {
      PciBase = gPlatform.Uc32Base;
      ASSERT_TEXT(TopOfLowRam <= gPlatform.Uc32Base, "TopOfLowRam <= mQemuUc32Base");
      if (TopOfLowRam > gPlatform.Uc32Base) return EFI_UNSUPPORTED;
    }
    // On Q35 this is 0xFC000000 - 0xC0000000 = 0x3C000000, or 960 MiB. The end stays below the I/O
    // APIC at 0xFEC00000.
    UINT64 PciSize = kPci32WindowEnd - PciBase;
    AddMmioHob(PciBase, PciSize);
    EFI_STATUS Status = TokenSet64(kTokenPciMmio32Base, PciBase);
    if (EFI_ERROR(Status)) return Status;
    Status = TokenSet64(kTokenPciMmio32Size, PciSize);
    if (EFI_ERROR(Status)) return Status;
    AddMmioHob(0xFEC00000u, 0x1000);  // I/O APIC
    AddMmioHob(0xFED00000u, 0x400);   // HPET
    if (OnQ35()) {
      AddMmioHob(0xFED1C000u, 0x4000);  // root complex register block
      // The configuration window is described as reserved memory and also allocated as such, so
      // nothing is placed there and the OS sees it as reserved.
      AddReservedHob(kPciExpressBase, kPciExpressSize);
      MemoryAllocationHobBuild(kPciExpressBase, kPciExpressSize, EfiReservedMemoryType);
    }
    AddMmioHob(0xFEE00000u, 0x100000);  // local APIC
  }
  // Both windows end at 0x10000: 0x6000 + 0xA000 and 0xC000 + 0x4000. Each starts above the PM
  // base from ChipsetOf, 0x600 on Q35 and 0xB000 on the other.
  BOOLEAN Q35Window = OnQ35() && !gPlatform.XenDetected;
  UINT64 IoBase = Q35Window ? 0x6000 : 0xC000;
  UINT64 IoSize = Q35Window ? 0xA000 : 0x4000;
  ResourceHobBuild(kResourceIo, kIoAttributes, IoBase, IoSize);
  EFI_STATUS Status = TokenSet64(kTokenPciIoBase, IoBase);
  if (EFI_ERROR(Status)) return Status;
  return TokenSet64(kTokenPciIoSize, IoSize);
}

EFI_STATUS NoExecuteInitialization() {
  BOOLEAN Value = FALSE;
  // A missing or unparsable setting leaves the token at its default; the two settings are
  // independent of each other.
  if (FwCfgParseBool("opt/pavo/PcdPropertiesTableEnable", &Value) == EFI_SUCCESS) {
    EFI_STATUS Status = TokenSetBool(kTokenPropertiesTableEnable, Value);
    if (EFI_ERROR(Status)) return Status;
  }
  if (FwCfgParseBool("opt/pavo/PcdSetNxForStack", &Value) == EFI_SUCCESS) {
    return TokenSetBool(kTokenSetNxForStack, Value);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SevInitialization() {
  if (!MemEncryptSevIsEnabled()) return EFI_SUCCESS;
  UINT32 Ebx = 0;
  AsmCpuid(0x8000001Fu, NULL, &Ebx, NULL, NULL);
  // EBX bits 0 to 5 give the position of the page table encryption bit; a position of 47 yields
  // the mask 0x800000000000.
  UINT64 Mask = 1ull << (Ebx & 0x3F);
  EFI_STATUS Status = TokenSet64(kTokenSevEncryptionMask, Mask);
  if (EFI_ERROR(Status)) return Status;
  DEBUG((DEBUG_INFO, "SEV is enabled (mask 0x%lx)\n", Mask));
  return TokenSet32(kTokenSevStatus, 4);
}

EFI_STATUS MiscInitialization() {
  // The OR keeps the port's other bits as read, since bit 0 of the same port resets the machine.
  IoWrite8(0x92, IoRead8(0x92) | 0x02);  // fast A20 gate

  auto *Cpu = (EFI_HOB_CPU *)HobCreate(EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU));
  if (Cpu != NULL) {
    Cpu->SizeOfMemorySpace = gPlatform.PhysMemAddressWidth;
    // 16 address bits cover the 64 KiB of x86 port space.
    Cpu->SizeOfIoSpace = 16;
    MemClear(Cpu->Reserved, sizeof Cpu->Reserved);
  }

  PM_CHIPSET Chipset;
  if (!ChipsetOf(gPlatform.HostBridgeDevId, &Chipset)) {
    DEBUG((DEBUG_ERROR, "%a: Unknown Host Bridge Device ID: 0x%04x\n", "MiscInitialization",
           gPlatform.HostBridgeDevId));
    ASSERT_TEXT(FALSE, "((BOOLEAN)(0==1))");
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = TokenSet16(kTokenHostBridgeDeviceId, gPlatform.HostBridgeDevId);
  if (EFI_ERROR(Status)) return Status;

  // An enable bit that is already set means the PM space was configured earlier, and its base is
  // then left alone.
  if ((PciCfgRead8(Chipset.EnableRegister) & Chipset.EnableBit) == 0) {
    // Configuration accesses go through a shared address port, so its old value is put back and
    // interrupts stay off until then, or a handler could see the wrong register selected.
    BOOLEAN Interrupts = InterruptsSaveAndDisable();
    UINT32 Address = IoRead32(PCI_CONFIG_ADDRESS_PORT);
    UINT32 Old = PciCfgRead32(Chipset.BaseRegister);
    // On the i440FX an old value of 0x00000001 becomes (1 & 0xFFFF003F) | 0xB000 = 0xB001. The
    // base is set before decoding is enabled.
    PciCfgWrite32(Chipset.BaseRegister, (Old & Chipset.KeptMask) | Chipset.PmBase);
    IoWrite32(PCI_CONFIG_ADDRESS_PORT, Address);
    InterruptsRestore(Interrupts);
    PciCfgOr8(Chipset.CommandRegister, 0x01);
    PciCfgOr8(Chipset.EnableRegister, Chipset.EnableBit);
  }
  if (OnQ35()) {
    // Bit 0 enables the root complex block at 0xFED1C000, the range PublishMmioLayout describes.
    PciCfgWrite32(PCI_LIB_ADDRESS(0, 31, 0, 0xF0), 0xFED1C001u);
    // The 64-bit window register is written in halves. Clearing the low half first drops the
    // enable bit, so no half-written address is decoded; the last write sets base and enable
    // together.
    PciCfgWrite32(PCI_LIB_ADDRESS(0, 0, 0, 0x60), 0);
    PciCfgWrite32(PCI_LIB_ADDRESS(0, 0, 0, 0x64), 0);
    PciCfgWrite32(PCI_LIB_ADDRESS(0, 0, 0, 0x60), (UINT32)kPciExpressBase | 1);
  }
  return EFI_SUCCESS;
}

}  // namespace holvast
