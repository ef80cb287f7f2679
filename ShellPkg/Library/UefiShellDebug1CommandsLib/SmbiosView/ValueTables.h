// The value and bit tables of the SMBIOS structure printer and their decoders.
#pragma once

#include "SmbiosViewInternal.h"

// A value row: Key's low byte is a value (high byte 0), or the row covers the range
// from the low byte to the high byte when the high byte is the greater. In a bit table
// Key is a bit number.
struct SmbiosValueTextRow {
  UINT16 Key;
  CONST CHAR16 *Text;
};

struct SmbiosTable {
  CONST SmbiosValueTextRow *Rows;
  UINTN Count;
};

// The text of Value into Buffer (66 characters): at most 65 characters of the row's text
// and a line break, or "Undefined Value" and a line break. Returns the value, or 0xFF
// when no row matched. The line break is kept also when the text is cut, so the next
// label starts a line of its own.
UINT8 LookupValueText(CONST SmbiosTable &Table, UINT8 Value, CHAR16 *Buffer);
// Prints the looked-up text.
VOID PrintValueText(CONST SmbiosTable &Table, UINT8 Value);
// The names of Value's set bits joined by " | ", "No Info" when none, the bits without
// a row, then a line break.
VOID PrintBitNames(CONST SmbiosTable &Table, UINT32 Value);
// An event log record's system management type.
VOID PrintSystemManagementType(UINT32 Value);
// A label message, then a value text or the bit names.
VOID ShowValue(EFI_STRING_ID Label, CONST SmbiosTable &Table, UINT8 Value);
VOID ShowBits(EFI_STRING_ID Label, CONST SmbiosTable &Table, UINT32 Value);
VOID ShowChassisType(UINT8 Value);
VOID ShowChassisState(UINT8 Value);
// The processor family's text (byte at 0x06, or Processor Family 2 for 0xFE).
VOID PrintProcessorFamily(UINT16 Family, BOOLEAN Extended);

extern CONST SmbiosTable kStructureTypeTable, kSystemWakeupTypeTable, kBaseBoardFeatureFlagsTable,
    kBaseBoardTypeTable, kChassisTypeTable, kChassisStateTable, kChassisSecurityTable, kProcessorTypeTable,
    kProcessorUpgradeTable, kProcessorCharacteristicsTable, kMemoryErrorDetectTable,
    kErrorCorrectCapabilityTable, kMemoryInterleaveTable, kMemorySpeedTable, kMemoryVoltageTable,
    kMemoryModuleTypeTable, kMemoryModuleErrorStatusTable, kCacheSramTypeTable, kCacheErrorCorrectionTable,
    kSystemCacheTypeTable, kCacheAssociativityTable, kPortConnectorTypeTable, kPortTypeTable,
    kSystemSlotTypeTable, kSlotDataBusWidthTable, kSlotCurrentUsageTable, kSlotLengthTable,
    kSlotCharacteristics1Table, kSlotCharacteristics2Table, kOnboardDeviceTypeTable, kEventLogTypeTable,
    kEventLogDataFormatTable, kPostResults1Table, kPostResults2Table, kMemoryArrayLocationTable,
    kMemoryArrayUseTable, kMemoryArrayErrorCorrectionTable, kMemoryFormFactorTable, kMemoryDeviceTypeTable,
    kMemoryTypeDetailTable, kMemoryTechnologyTable, kMemoryOperatingModeTable, kMemoryErrorTypeTable,
    kMemoryErrorGranularityTable, kMemoryErrorOperationTable, kPointingDeviceTypeTable,
    kPointingDeviceInterfaceTable, kBatteryChemistryTable, kProbeStatusTable, kVoltageProbeLocationTable,
    kCoolingDeviceStatusTable, kCoolingDeviceTypeTable, kTemperatureProbeLocationTable,
    kCurrentProbeLocationTable, kManagementDeviceTypeTable, kManagementAddressTypeTable,
    kMemoryChannelTypeTable, kIpmiInterfaceTypeTable, kHostInterfaceTypeTable, kProcessorArchitectureTable;
