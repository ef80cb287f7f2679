// The MP services interfaces of the pre-memory phase: the PI one (each member takes the
// services table first) and the firmware's own second form (no services table, and one
// more member that also runs the procedure on the BSP).
#pragma once

#include <Pi/PiPeiCis.h>

using EFI_AP_PROCEDURE = VOID(EFIAPI *)(VOID *Argument);

// These masks are tested against StatusFlag and combine freely: 0x7 is an enabled, healthy BSP,
// and 0x6 is an enabled, healthy AP.
#define PROCESSOR_AS_BSP_BIT 0x00000001u
#define PROCESSOR_ENABLED_BIT 0x00000002u
#define PROCESSOR_HEALTH_STATUS_BIT 0x00000004u
struct EFI_CPU_PHYSICAL_LOCATION {
  UINT32 Package;
  UINT32 Core;
  UINT32 Thread;
};
struct EFI_PROCESSOR_INFORMATION {
  UINT64 ProcessorId;
  UINT32 StatusFlag;
  EFI_CPU_PHYSICAL_LOCATION Location;
};

struct EFI_PEI_MP_SERVICES_PPI;
// Callers reach a service by its position in this table, so the member order is a binary
// interface. With 8-byte pointers GetNumberOfProcessors sits at offset 0 and WhoAmI at 48;
// inserting or reordering members would send existing callers to the wrong service.
struct EFI_PEI_MP_SERVICES_PPI {
  EFI_STATUS(EFIAPI *GetNumberOfProcessors)
  (CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_MP_SERVICES_PPI *This, UINTN *NumberOfProcessors,
   UINTN *NumberOfEnabledProcessors);
  EFI_STATUS(EFIAPI *GetProcessorInfo)
  (CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_MP_SERVICES_PPI *This, UINTN ProcessorNumber,
   EFI_PROCESSOR_INFORMATION *ProcessorInfoBuffer);
  // SingleThread TRUE runs the APs one after another, FALSE all at once. A timeout of 0 means no
  // time limit.
  EFI_STATUS(EFIAPI *StartupAllAPs)
  (CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_MP_SERVICES_PPI *This, EFI_AP_PROCEDURE Procedure,
   BOOLEAN SingleThread, UINTN TimeoutInMicroSeconds, VOID *ProcedureArgument);
  EFI_STATUS(EFIAPI *StartupThisAP)
  (CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_MP_SERVICES_PPI *This, EFI_AP_PROCEDURE Procedure,
   UINTN ProcessorNumber, UINTN TimeoutInMicroseconds, VOID *ProcedureArgument);
  EFI_STATUS(EFIAPI *SwitchBSP)
  (CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_MP_SERVICES_PPI *This, UINTN ProcessorNumber,
   BOOLEAN EnableOldBSP);
  // HealthFlag is an optional input; when given, its PROCESSOR_HEALTH_STATUS_BIT becomes the new
  // health state.
  EFI_STATUS(EFIAPI *EnableDisableAP)
  (CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_MP_SERVICES_PPI *This, UINTN ProcessorNumber,
   BOOLEAN EnableAP, UINT32 *HealthFlag);
  EFI_STATUS(EFIAPI *WhoAmI)
  (CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_MP_SERVICES_PPI *This, UINTN *ProcessorNumber);
};

struct MpServices2Ppi;
// The two tables cannot be cast to each other although their first seven members have the same
// names and order: This is the first argument here and the second one above, so every argument
// would arrive shifted by one.
struct MpServices2Ppi {
  EFI_STATUS(EFIAPI *GetNumberOfProcessors)
  (MpServices2Ppi *This, UINTN *NumberOfProcessors, UINTN *NumberOfEnabledProcessors);
  EFI_STATUS(EFIAPI *GetProcessorInfo)
  (MpServices2Ppi *This, UINTN ProcessorNumber, EFI_PROCESSOR_INFORMATION *ProcessorInfoBuffer);
  EFI_STATUS(EFIAPI *StartupAllAPs)
  (MpServices2Ppi *This, EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread, UINTN TimeoutInMicroSeconds,
   VOID *ProcedureArgument);
  EFI_STATUS(EFIAPI *StartupThisAP)
  (MpServices2Ppi *This, EFI_AP_PROCEDURE Procedure, UINTN ProcessorNumber, UINTN TimeoutInMicroseconds,
   VOID *ProcedureArgument);
  EFI_STATUS(EFIAPI *SwitchBSP)
  (MpServices2Ppi *This, UINTN ProcessorNumber, BOOLEAN EnableOldBSP);
  EFI_STATUS(EFIAPI *EnableDisableAP)
  (MpServices2Ppi *This, UINTN ProcessorNumber, BOOLEAN EnableAP, UINT32 *HealthFlag);
  EFI_STATUS(EFIAPI *WhoAmI)(MpServices2Ppi *This, UINTN *ProcessorNumber);
  // Kept last, at offset 56 with 8-byte pointers, so the seven members before it hold the same
  // positions as in the PI table. There is no SingleThread choice here.
  EFI_STATUS(EFIAPI *StartupAllCPUs)
  (MpServices2Ppi *This, EFI_AP_PROCEDURE Procedure, UINTN TimeoutInMicroSeconds, VOID *ProcedureArgument);
};

// EE16160A-E8BE-47A6-820A-C6900DB0250A
inline EFI_GUID gEfiPeiMpServicesPpiGuid = {
    0xEE16160A, 0xE8BE, 0x47A6, {0x82, 0x0A, 0xC6, 0x90, 0x0D, 0xB0, 0x25, 0x0A}};
// 5CB9CB3D-31A4-480C-9498-29D269BACFBA
inline EFI_GUID gMpServices2PpiGuid = {
    0x5CB9CB3D, 0x31A4, 0x480C, {0x94, 0x98, 0x29, 0xD2, 0x69, 0xBA, 0xCF, 0xBA}};
