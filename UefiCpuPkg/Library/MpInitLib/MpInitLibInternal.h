// The MP initialisation's building blocks that need no running application processor:
// the MP buffer's layout, microcode patch selection, PM-timer time-outs, the sort by
// APIC id, the wake-up buffer's placement, the local APIC timer's divide value, the MP
// services members' argument rules and the self-test record.
#pragma once

#include <Pi/PiHob.h>
#include <Uefi.h>

#include "MpData.h"

extern "C" {
// Lays out the MP buffer for MaxCpus processors; EFI_INVALID_PARAMETER for 0 processors
// or sizes whose sum does not fit.
EFI_STATUS EFIAPI MpBufferLayoutGet(UINTN MaxCpus, UINTN StartupCodeSize, UINT16 IdtLimit,
                                    MP_BUFFER_LAYOUT *Layout);

// Length of the patch at Header (2048 when its data size is 0).
UINT32 EFIAPI MicrocodePatchLength(CONST CPU_MICROCODE_HEADER *Header);
// Scans [Area, Area + Size) for the patch with the highest revision above *Revision that
// fits Signature and PlatformId; returns its address (and its revision in *Revision), or 0.
UINTN EFIAPI MicrocodePatchFind(UINTN Area, UINT64 Size, UINT32 Signature, UINT8 PlatformId,
                                UINT32 *Revision);

// Ticks for Microseconds (0: no limit); records the current timer value in *Current.
UINT64 EFIAPI MpTimeoutTicks(UINTN Microseconds, UINT64 *Current);
// The tick count without reading the timer.
UINT64 EFIAPI MpTimeoutTicksFor(UINTN Microseconds);
// Adds the ticks since *Current to *Total; TRUE once *Total exceeds Expected.
BOOLEAN EFIAPI MpTimeoutExpired(UINT64 *Current, UINT64 *Total, UINT64 Expected);
BOOLEAN EFIAPI MpTimeoutStep(UINT64 Now, UINT64 *Current, UINT64 *Total, UINT64 Expected);

// Sorts the info records (and the start-up signal pointers with them) by APIC id and
// sets BspNumber to the record of BspApicId.
VOID EFIAPI ApSortByApicId(CPU_MP_DATA *CpuMpData, UINT32 BspApicId);

// Places Size bytes (a multiple of 4 KiB) in untouched system memory below 1 MiB that
// no memory allocation HOB covers; all ones when there is none.
UINTN EFIAPI WakeupBufferFind(CONST VOID *HobList, UINTN Size);

// 1 to 128 from the local APIC's divide configuration register.
UINTN EFIAPI ApicTimerDivideValue(UINT32 DivideRegister);
// The divide configuration register's bits for a power of two from 1 to 128.
UINT32 EFIAPI ApicTimerDivideRegister(UINTN DivideValue);

// The calling processor's number by its APIC id; EFI_NOT_FOUND when it has none.
EFI_STATUS EFIAPI MpProcessorNumberGet(CONST CPU_MP_DATA *CpuMpData, UINTN *ProcessorNumber);
EFI_STATUS EFIAPI MpGetNumberOfProcessors(CONST CPU_MP_DATA *CpuMpData, UINTN *NumberOfProcessors,
                                          UINTN *NumberOfEnabledProcessors);
EFI_STATUS EFIAPI MpGetProcessorInfo(CONST CPU_MP_DATA *CpuMpData, UINTN ProcessorNumber,
                                     EFI_PROCESSOR_INFORMATION *Buffer);
EFI_STATUS EFIAPI MpWhoAmI(CONST CPU_MP_DATA *CpuMpData, UINTN *ProcessorNumber);
// The argument rules before an all-processors call wakes anyone.
EFI_STATUS EFIAPI MpStartupAllCheck(CONST CPU_MP_DATA *CpuMpData, AP_PROCEDURE Procedure, BOOLEAN ExcludeBsp);
EFI_STATUS EFIAPI MpStartupThisCheck(CONST CPU_MP_DATA *CpuMpData, AP_PROCEDURE Procedure,
                                     UINTN ProcessorNumber);
EFI_STATUS EFIAPI MpSwitchBspCheck(CONST CPU_MP_DATA *CpuMpData, UINTN ProcessorNumber);
EFI_STATUS EFIAPI MpEnableDisableCheck(CONST CPU_MP_DATA *CpuMpData, UINTN ProcessorNumber);
// Sets a processor's state under its lock.
VOID EFIAPI ApStateSet(CPU_AP_DATA *CpuData, CPU_STATE State);
CPU_STATE EFIAPI ApStateGet(CPU_AP_DATA *CpuData);

// Size of the self-test record for Count processors.
constexpr UINTN SelfTestRecordSize(UINTN Count) {
  return sizeof(EFI_SEC_PLATFORM_INFORMATION_RECORD2) + 64 + sizeof(EFI_SEC_PLATFORM_INFORMATION_CPU) * Count;
}
// The PlatformInformation2 answer from the self-test HOB in HobList.
EFI_STATUS EFIAPI SelfTestRecordCopy(CONST VOID *HobList, UINT64 *StructureSize, VOID *Buffer);
// The BIST of ApicId in a SEC record (0 when absent or the record is too short).
UINT32 EFIAPI SelfTestBistFind(CONST EFI_SEC_PLATFORM_INFORMATION_RECORD2 *Record, UINT64 RecordSize,
                               UINT32 ApicId);

// The security phase's two self-test interfaces (the same member shape: PEI services,
// in/out structure size, buffer).
struct SEC_PLATFORM_INFORMATION2_PPI {
  EFI_STATUS(EFIAPI *PlatformInformation2)
  (CONST EFI_PEI_SERVICES **PeiServices, UINT64 *StructureSize, VOID *Record);
};
struct SEC_PLATFORM_INFORMATION_PPI {
  EFI_STATUS(EFIAPI *PlatformInformation)
  (CONST EFI_PEI_SERVICES **PeiServices, UINT64 *StructureSize, VOID *Record);
};
// The largest record the security phase may ask room for (a pre-memory pool's limit).
constexpr UINT64 kSelfTestSecRecordLimit = 0xFFF0;
// Reads the security phase's self-test results into a record allocated with Allocate:
// from Sec2 when given, else from Sec1's single result, which belongs to the BSP. Each
// asks for its size first (the call with size 0 must answer EFI_BUFFER_TOO_SMALL).
// EFI_NOT_FOUND without either interface; EFI_DEVICE_ERROR for an interface that breaks
// that contract, asks for a size below its header or above the limit, or fails or
// grows its answer in the second call; EFI_OUT_OF_RESOURCES when Allocate fails. A
// record whose NumberOfCpus claims more entries than its size holds is cut to those.
EFI_STATUS EFIAPI SelfTestSecRead(CONST EFI_PEI_SERVICES **PeiServices, SEC_PLATFORM_INFORMATION2_PPI *Sec2,
                                  SEC_PLATFORM_INFORMATION_PPI *Sec1, UINT32 BspApicId,
                                  VOID *(EFIAPI *Allocate)(UINTN Size),
                                  EFI_SEC_PLATFORM_INFORMATION_RECORD2 **Record, UINT64 *RecordSize);
}

// 9E9F374B-8F16-4230-9824-5846EE766A97
inline EFI_GUID gEfiSecPlatformInformation2PpiGuid = {
    0x9E9F374B, 0x8F16, 0x4230, {0x98, 0x24, 0x58, 0x46, 0xEE, 0x76, 0x6A, 0x97}};
// 6F8C2B35-FEF4-448D-8256-E11B19D61077
inline EFI_GUID gEfiSecPlatformInformationPpiGuid = {
    0x6F8C2B35, 0xFEF4, 0x448D, {0x82, 0x56, 0xE1, 0x1B, 0x19, 0xD6, 0x10, 0x77}};
// 58EB6A19-3699-4C68-A836-DACD8EDCAD4A
inline EFI_GUID gMpInitLibCpuMpDataHobGuid = {
    0x58EB6A19, 0x3699, 0x4C68, {0xA8, 0x36, 0xDA, 0xCD, 0x8E, 0xDC, 0xAD, 0x4A}};
// D178F11D-8716-418E-A131-967D2AC42843
inline EFI_GUID gMicrocodePatchHobGuid = {
    0xD178F11D, 0x8716, 0x418E, {0xA1, 0x31, 0x96, 0x7D, 0x2A, 0xC4, 0x28, 0x43}};
