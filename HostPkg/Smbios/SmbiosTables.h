// SMBIOS tables in the configuration table: from a dump file in the format Linux's
// `dmidecode --dump-bin` writes (the entry point at offset 0, the structure table at
// offset 0x20; a "_SM_" or a "_SM3_" entry point), or a default set that describes the
// host platform itself.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <string>
#include <vector>

// Where the structure table is placed when that address is free (dumps may point into
// their own table at this address).
#define SMBIOS_TABLE_ADDRESS 0x5A000000u

namespace host_smbios {

struct SmbiosTables {
  std::vector<uint8_t> EntryPoint32;  // empty when absent
  std::vector<uint8_t> EntryPoint64;  // empty when absent
  std::vector<uint8_t> Structures;    // the structure table both entry points describe
};

// Reads a dump file; false with a message when it is no SMBIOS dump (too short, no
// anchor, an entry point length that does not fit). The structure table holds what the
// file has after 0x20, zero-filled up to the length the entry point declares.
bool ReadDumpFile(const std::string &Path, SmbiosTables &Tables, std::string &Error);
// The default tables: BIOS, system, chassis, processor and memory device structures of
// the host platform, SMBIOS 3.2, with both entry points.
SmbiosTables DefaultTables();
// Places the structure table at SMBIOS_TABLE_ADDRESS, or else anywhere below 4 GiB (the 32-bit entry point
// holds a 32-bit address), points the entry points at it, fixes their checksums and adds them to the
// configuration table. The memory lives as long as the process.
EFI_STATUS InstallTables(EFI_BOOT_SERVICES *Bs, const SmbiosTables &Tables);

}  // namespace host_smbios
