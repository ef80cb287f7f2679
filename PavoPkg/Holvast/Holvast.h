// The platform module: the virtual machine's description (fw_cfg, CMOS, PCI, CPUID, the
// Xen information page) turned into the boot mode, resource and memory HOBs, permanent
// memory, the MTRR set-up, the boot-services volume and the platform tokens.
#pragma once

#include <Library/AssertText.h>
#include <Library/BaseLib.h>
#include <PiPei.h>

// The status assertion of the library routines (PCD sets, MTRR programming): the report
// names the status before the assertion's condition.
#define HOLVAST_ASSERT_RETURN_ERROR(StatusParameter)                                                         \
  do {                                                                                                       \
    if (DebugPrintOn() && EFI_ERROR(StatusParameter)) {                                                      \
      EmitDebugMessage(DEBUG_ERROR, "\nASSERT_RETURN_ERROR (Status = %r)\n", (EFI_STATUS)(StatusParameter)); \
      ReportAssertionAndHalt(__FILE__, __LINE__, "!RETURN_ERROR (" #StatusParameter ")");                    \
    }                                                                                                        \
  } while (FALSE)

namespace holvast {

constexpr EFI_BOOT_MODE kBootModeFullConfiguration = 0x00;
constexpr EFI_BOOT_MODE kBootModeS3Resume = 0x11;

// Host bridges by PCI device id.
constexpr UINT16 kI440fxDeviceId = 0x1237;
constexpr UINT16 kQ35DeviceId = 0x29C0;

// Fixed areas of the firmware in guest RAM (the security phase's layout).
constexpr UINT64 kPageTablesBase = 0x800000;  // 24 KiB
constexpr UINT64 kPageTablesSize = 0x6000;
constexpr UINT64 kLockBoxBase = 0x806000;  // 4 KiB, the lock-box storage page
constexpr UINT64 kLockBoxSize = 0x1000;
constexpr UINT64 kScratchBase = 0x807000;  // 4 KiB
constexpr UINT64 kScratchSize = 0x1000;
constexpr UINT64 kTemporaryRamBase = 0x810000;  // 64 KiB
constexpr UINT64 kTemporaryRamSize = 0x10000;
constexpr UINT64 kPeiVolumeBase = 0x820000;
constexpr UINT64 kPeiVolumeSize = 0xE0000;
constexpr UINT64 kBootVolumeBase = 0x900000;
constexpr UINT64 kBootVolumeSize = 0xB00000;
// Permanent memory never starts below the end of the boot-services volume.
constexpr UINT64 kPermanentMemoryFloor = 0x1400000;

constexpr UINT64 kBase4GiB = 0x100000000ull;
constexpr UINT64 kSize1GiB = 0x40000000ull;

// Resource types and attributes of the HOBs this module builds.
constexpr EFI_RESOURCE_TYPE kResourceSystemMemory = 0;
constexpr EFI_RESOURCE_TYPE kResourceMmio = 1;
constexpr EFI_RESOURCE_TYPE kResourceIo = 2;
constexpr EFI_RESOURCE_TYPE kResourceReserved = 5;
// Resource attributes of the HOBs this module builds.
constexpr UINT32 kRamAttributes = 0x3C07;
constexpr UINT32 kMmioAttributes = 0x407;
constexpr UINT32 kIoAttributes = 0x3;

struct XEN_INFO {
  UINT64 HyperPages;
  UINT16 VersionMajor;
  UINT16 VersionMinor;
  UINT8 Reserved[12];
};
static_assert(sizeof(XEN_INFO) == 24);

// The module's globals: what one run found out about the machine.
struct PLATFORM_STATE {
  EFI_BOOT_MODE BootMode;
  BOOLEAN S3Supported;
  BOOLEAN XenDetected;
  UINT32 XenLeaf;
  XEN_INFO XenInfo;
  UINT16 HostBridgeDevId;
  UINT8 PhysMemAddressWidth;
  UINT32 MaxCpuCount;
  UINT32 S3ReservedBase;
  UINT32 S3ReservedSize;
  UINT32 Uc32Base;
  UINT64 FeatureControlValue;
  UINT64 FirstNonAddress;
};

extern PLATFORM_STATE gPlatform;

// Platform tokens of the pre-memory database, by number.
enum PlatformToken : UINTN {
  kTokenS3Supported = 1,
  kTokenVariableStoreBase = 2,
  kTokenXenDetected = 3,
  kTokenPropertiesTableEnable = 4,
  kTokenSevEncryptionMask = 5,
  kTokenSetNxForStack = 6,
  kTokenSevStatus = 7,
  kTokenCpuBootCount = 8,
  kTokenCpuMaxCount = 9,
  kTokenHostBridgeDeviceId = 10,
  kTokenPciIoBase = 11,
  kTokenPciIoSize = 12,
  kTokenPciMmio32Base = 13,
  kTokenPciMmio32Size = 14,
  kTokenPciMmio64Base = 15,
  kTokenPciMmio64Size = 16,
};

// Token setters whose failure is fatal (an assertion), as every PCD set of this module.
EFI_STATUS TokenSetBool(UINTN Token, BOOLEAN Value);
EFI_STATUS TokenSet16(UINTN Token, UINT16 Value);
EFI_STATUS TokenSet32(UINTN Token, UINT32 Value);
EFI_STATUS TokenSet64(UINTN Token, UINT64 Value);

BOOLEAN OnS3Resume();
BOOLEAN OnQ35();

UINT8 CmosRead8(UINT8 Index);
VOID CmosWrite8(UINT8 Index, UINT8 Value);
UINT32 CmosLowMemorySize();
UINT64 CmosHighMemorySize();

VOID AddRamHob(UINT64 Base, UINT64 Length);
VOID AddMemoryRangeHob(UINT64 Start, UINT64 End);
VOID AddMmioHob(UINT64 Base, UINT64 Length);
VOID AddReservedHob(UINT64 Base, UINT64 Length);

// The steps of the entry, in its order. Each returns an error only after a fatal
// assertion (the module then stops).
VOID XenDetect();
EFI_STATUS BootModeInitialization();
EFI_STATUS ScanOrAdd64BitE820Ram(UINT64 *MaxAddress);
EFI_STATUS GetFirstNonAddress();
EFI_STATUS AddressWidthInitialization();
EFI_STATUS MaxCpuCountInitialization();
EFI_STATUS PublishPeiMemory();
EFI_STATUS QemuUc32BaseInitialization();
EFI_STATUS QemuInitializeRam();
EFI_STATUS XenPublishRamRegions();
EFI_STATUS ReserveS3Areas();
EFI_STATUS XenInitialization();
EFI_STATUS ReserveVariableStore();
EFI_STATUS PeiFvInitialization();
EFI_STATUS MemoryTypeInformationInitialization();
EFI_STATUS PublishMmioLayout();
EFI_STATUS NoExecuteInitialization();
VOID InstallClearCacheCallback();
EFI_STATUS SevInitialization();
EFI_STATUS MiscInitialization();
VOID InstallFeatureControlCallback();

}  // namespace holvast
