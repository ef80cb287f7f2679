// The parts of the MP initialisation that run processors (efi flavour).
#pragma once

#include "MpInitLibInternal.h"

extern "C" {
extern UINT8 MpStartupCode[], MpStartupCodeEnd[], MpFlat32Entry[], MpLongModeEntry[];
extern UINT8 MpRelocateApLoop[], MpRelocateApLoopEnd[];
VOID MpFpuInit(VOID);
VOID EFIAPI MpExchangeRole(CPU_EXCHANGE_ROLE_INFO *Mine, CPU_EXCHANGE_ROLE_INFO *Other);

// The MP initialisation (the memory-discovered notification's work).
EFI_STATUS EFIAPI MpInitialize(VOID);
// The MP data: the BSP finds it through its HOB, an AP after its IDT copy.
CPU_MP_DATA *EFIAPI MpDataLocate(VOID);
VOID EFIAPI ApWake(CPU_MP_DATA *CpuMpData, BOOLEAN Broadcast, UINTN ProcessorNumber, AP_PROCEDURE Procedure,
                   VOID *Argument, BOOLEAN WakeDisabled);
VOID EFIAPI ApResetToIdle(CPU_MP_DATA *CpuMpData, UINTN ProcessorNumber);
VOID EFIAPI ApEntryWorker(volatile MP_CPU_EXCHANGE_INFO *ExchangeInfo, UINTN ApIndex);
// Collects the self-test results and installs the MP services interfaces; prints the PM
// timer ticks from StartTicks (the MP initialisation's start) to the installation.
EFI_STATUS EFIAPI MpServicesInstall(CPU_MP_DATA *CpuMpData, UINT32 StartTicks);
}
