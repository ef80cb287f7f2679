// The multi-processor records shared by the boot processor, the application processors'
// start-up code and the boot-services MP driver that takes them over: their layouts are
// fixed (the start-up code reads the exchange area by offset; the later phase reads the
// MP data through its HOB), so every offset that others read is checked here.
#pragma once

#include <Base.h>
#include <Library/MtrrLib.h>
#include <Library/ProcessorLib.h>
#include <Library/SynchronizationLib.h>

// Processor states, changed only under the processor's own lock.
enum CPU_STATE : UINT32 { CpuStateIdle = 0, CpuStateReady, CpuStateBusy, CpuStateFinished, CpuStateDisabled };

// Initialisation phase.
enum : UINT32 { ApInitConfig = 1, ApInitReconfig = 2, ApInitDone = 3 };

// AP loop modes; this module always parks APs in HLT.
enum : UINT8 { ApInHltLoop = 1, ApInMwaitLoop = 2, ApInRunLoop = 3 };

// "STAP": written to an AP's start-up signal to send it to its procedure.
constexpr UINT32 kMpStartupSignal = 0x50415453;
constexpr UINTN kMpApStackSize = 0x8000;
constexpr UINT32 kMpTimerFrequency = 3579545;  // ACPI PM timer, 24 bits

using AP_PROCEDURE = VOID(EFIAPI *)(VOID *Argument);

#pragma pack(push, 1)
struct CPU_INFO_IN_HOB {
  UINT32 InitialApicId;
  UINT32 ApicId;
  UINT32 Health;  // built-in self-test result, 0 = healthy
  UINT64 ApTopOfStack;
};
static_assert(sizeof(CPU_INFO_IN_HOB) == 20);
static_assert(OFFSET_OF(CPU_INFO_IN_HOB, ApTopOfStack) == 12);

struct MP_CPU_EXCHANGE_INFO {
  UINTN Lock;        // 0 free, 0xFF taken
  UINTN StackStart;  //
  UINTN StackSize;   //
  UINTN CFunction;   // ApEntryWorker
  IA32_DESCRIPTOR GdtrProfile;
  IA32_DESCRIPTOR IdtrProfile;
  UINTN BufferStart;  // the wake-up buffer
  UINTN ModeOffset;   // offset of the 64-bit entry
  UINTN ApIndex;
  UINTN CodeSegment;
  UINTN DataSegment;
  UINTN EnableExecuteDisable;
  UINTN Cr3;
  UINTN InitFlag;
  UINTN CpuInfo;  // the CPU_INFO_IN_HOB array
  UINTN NumApsExecuting;
  UINTN CpuMpData;
  UINTN InitializeFloatingPointUnits;
  UINT32 ModeTransitionMemory;  // 32-bit entry address
  UINT16 ModeTransitionSegment;
  UINT32 ModeHighMemory;  // 64-bit entry address
  UINT16 ModeHighSegment;
  BOOLEAN Enable5LevelPaging;
};
#pragma pack(pop)
static_assert(sizeof(MP_CPU_EXCHANGE_INFO) == 161);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, StackStart) == 8);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, CFunction) == 24);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, GdtrProfile) == 32);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, IdtrProfile) == 42);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, BufferStart) == 52);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, ModeOffset) == 60);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, ApIndex) == 68);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, CodeSegment) == 76);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, DataSegment) == 84);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, EnableExecuteDisable) == 92);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, Cr3) == 100);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, InitFlag) == 108);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, CpuInfo) == 116);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, NumApsExecuting) == 124);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, CpuMpData) == 132);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, InitializeFloatingPointUnits) == 140);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, ModeTransitionMemory) == 148);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, ModeTransitionSegment) == 152);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, ModeHighMemory) == 154);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, ModeHighSegment) == 158);
static_assert(OFFSET_OF(MP_CPU_EXCHANGE_INFO, Enable5LevelPaging) == 160);

struct CPU_VOLATILE_REGISTERS {
  UINTN Cr0, Cr3, Cr4;
  UINTN Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  IA32_DESCRIPTOR Gdtr;
  IA32_DESCRIPTOR Idtr;
  UINT16 Tr;
};
static_assert(sizeof(CPU_VOLATILE_REGISTERS) == 96);

struct CPU_AP_DATA {
  SPIN_LOCK ApLock;
  volatile UINT32 *StartupApSignal;
  volatile UINTN ApFunction;  // AP_PROCEDURE
  volatile UINTN ApFunctionArgument;
  BOOLEAN CpuHealthy;
  volatile CPU_STATE State;
  CPU_VOLATILE_REGISTERS VolatileRegisters;
  BOOLEAN Waiting;  // part of the current all-processors call
  BOOLEAN *Finished;
  UINT64 ExpectedTime;
  UINT64 CurrentTime;
  UINT64 TotalTime;
  VOID *WaitEvent;  // always NULL here
  UINT32 ProcessorSignature;
  UINT8 PlatformId;
  UINT64 MicrocodeEntryAddr;
};
static_assert(sizeof(CPU_AP_DATA) == 200);
static_assert(OFFSET_OF(CPU_AP_DATA, State) == 36);
static_assert(OFFSET_OF(CPU_AP_DATA, VolatileRegisters) == 40);
static_assert(OFFSET_OF(CPU_AP_DATA, Waiting) == 136);
static_assert(OFFSET_OF(CPU_AP_DATA, ProcessorSignature) == 184);
static_assert(OFFSET_OF(CPU_AP_DATA, MicrocodeEntryAddr) == 192);

struct MP_ASSEMBLY_ADDRESS_MAP {
  UINT8 *RendezvousFunnelAddress;  // the start-up code
  UINTN ModeEntryOffset;           // its 64-bit entry
  UINTN RendezvousFunnelSize;
  UINT8 *RelocateApLoopFuncAddress;
  UINTN RelocateApLoopFuncSize;
  UINTN ModeTransitionOffset;  // its 32-bit entry
};
static_assert(sizeof(MP_ASSEMBLY_ADDRESS_MAP) == 48);

// The state of one side of a boot-processor switch.
enum : UINT8 { CpuSwapStateIdle = 0, CpuSwapStateStored = 1, CpuSwapStateLoaded = 2 };
struct CPU_EXCHANGE_ROLE_INFO {
  volatile UINT8 State;
  UINTN StackPointer;
  IA32_DESCRIPTOR Gdtr;
  IA32_DESCRIPTOR Idtr;
};
static_assert(sizeof(CPU_EXCHANGE_ROLE_INFO) == 40);
static_assert(OFFSET_OF(CPU_EXCHANGE_ROLE_INFO, StackPointer) == 8);
static_assert(OFFSET_OF(CPU_EXCHANGE_ROLE_INFO, Gdtr) == 16);

struct CPU_MP_DATA {
  UINT64 CpuInfoInHob;  // the CPU_INFO_IN_HOB array
  UINT32 CpuCount;
  UINT32 BspNumber;
  SPIN_LOCK MpLock;
  UINTN Buffer;  // the AP stacks
  UINTN CpuApStackSize;
  MP_ASSEMBLY_ADDRESS_MAP AddressMap;
  UINTN WakeupBuffer;  // all ones until placed
  UINTN WakeupBufferHigh;
  UINTN BackupBuffer;
  UINTN BackupBufferSize;
  volatile UINT32 FinishedCount;
  UINT32 RunningCount;
  BOOLEAN SingleThread;
  AP_PROCEDURE Procedure;
  VOID *ProcArguments;
  UINT64 Reserved;
  UINT64 ExpectedTime;
  UINT64 CurrentTime;
  UINT64 TotalTime;
  VOID *WaitEvent;
  UINTN **FailedCpuList;
  volatile UINT32 InitFlag;
  BOOLEAN SwitchBspFlag;
  UINTN NewBspNumber;
  CPU_EXCHANGE_ROLE_INFO BSPInfo;
  CPU_EXCHANGE_ROLE_INFO APInfo;
  MTRR_SETTINGS MtrrTable;
  UINT8 ApLoopMode;
  UINT8 ApTargetCState;
  UINT16 PmCodeSegment;  // the 32-bit code selector for the AP-loop relocation
  CPU_AP_DATA *CpuData;  // the array that follows this record
  volatile MP_CPU_EXCHANGE_INFO *MpCpuExchangeInfo;
  UINT32 CurrentTimerCount;
  UINTN DivideValue;
  UINT8 Vector;
  BOOLEAN PeriodicMode;
  BOOLEAN TimerInterruptState;
  UINT64 MicrocodePatchAddress;
  UINT64 MicrocodePatchRegionSize;
  BOOLEAN WakeUpByInitSipiSipi;
};
static_assert(sizeof(CPU_MP_DATA) == 976);
static_assert(OFFSET_OF(CPU_MP_DATA, MpLock) == 16);
static_assert(OFFSET_OF(CPU_MP_DATA, AddressMap) == 40);
static_assert(OFFSET_OF(CPU_MP_DATA, WakeupBuffer) == 88);
static_assert(OFFSET_OF(CPU_MP_DATA, FinishedCount) == 120);
static_assert(OFFSET_OF(CPU_MP_DATA, InitFlag) == 200);
static_assert(OFFSET_OF(CPU_MP_DATA, BSPInfo) == 216);
static_assert(OFFSET_OF(CPU_MP_DATA, MtrrTable) == 296);
static_assert(OFFSET_OF(CPU_MP_DATA, ApLoopMode) == 904);
static_assert(OFFSET_OF(CPU_MP_DATA, MicrocodePatchAddress) == 952);
static_assert(OFFSET_OF(CPU_MP_DATA, WakeUpByInitSipiSipi) == 968);

// Microcode patch header, the processor vendor's format.
struct CPU_MICROCODE_HEADER {
  UINT32 HeaderVersion;  // 1
  UINT32 UpdateRevision;
  UINT32 Date;
  UINT32 ProcessorSignature;
  UINT32 Checksum;
  UINT32 LoaderRevision;
  UINT32 ProcessorFlags;
  UINT32 DataSize;  // 0: 2000 bytes of data
  UINT32 TotalSize;
  UINT8 Reserved[12];
};
static_assert(sizeof(CPU_MICROCODE_HEADER) == 48);
struct CPU_MICROCODE_EXTENDED_TABLE_HEADER {
  UINT32 ExtendedSignatureCount;
  UINT32 ExtendedChecksum;
  UINT8 Reserved[12];
};
struct CPU_MICROCODE_EXTENDED_TABLE {
  UINT32 ProcessorSignature;
  UINT32 ProcessorFlag;
  UINT32 ProcessorChecksum;
};
static_assert(sizeof(CPU_MICROCODE_EXTENDED_TABLE) == 12);

// The microcode patch HOB's data; PatchOffset has ProcessorCount entries.
struct MICROCODE_PATCH_RECORD {
  UINT64 MicrocodePatchAddress;
  UINT64 MicrocodePatchRegionSize;
  UINT32 ProcessorCount;
  UINT64 ProcessorSpecificPatchOffset[];
};
static_assert(OFFSET_OF(MICROCODE_PATCH_RECORD, ProcessorSpecificPatchOffset) == 24);
constexpr UINT64 kMicrocodeNoPatch = ~0ull;

// PI self-test record (SEC platform information 2).
struct EFI_SEC_PLATFORM_INFORMATION_CPU {
  UINT32 CpuLocation;
  UINT32 InfoRecordPad;
  UINT32 IA32HealthFlags;
  UINT8 Rest[52];
};
static_assert(sizeof(EFI_SEC_PLATFORM_INFORMATION_CPU) == 64);
struct EFI_SEC_PLATFORM_INFORMATION_RECORD2 {
  UINT32 NumberOfCpus;
  UINT32 Pad;
  EFI_SEC_PLATFORM_INFORMATION_CPU CpuInstance[];
};
static_assert(OFFSET_OF(EFI_SEC_PLATFORM_INFORMATION_RECORD2, CpuInstance) == 8);

// Processor information record (PI).
#include <Ppi/MpServices.h>
static_assert(sizeof(EFI_PROCESSOR_INFORMATION) == 24);

// The MP buffer: AP stacks, start-up signals, the wake-up area's backup, the APs' IDT
// copy, then CPU_MP_DATA, the CPU_AP_DATA array and the CPU_INFO_IN_HOB array.
struct MP_BUFFER_LAYOUT {
  UINTN SignalsOffset;
  UINTN BackupOffset;
  UINTN IdtOffset;
  UINTN MpDataOffset;
  UINTN ApDataOffset;
  UINTN CpuInfoOffset;
  UINTN Size;
};
