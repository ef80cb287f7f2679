// The SMBIOS interface over the tables zorn-host installs: GetNext walks the structures
// of the table (any type, or one type), each handed out only when its formatted part and
// its string area (ended by two zero bytes) lie inside the table; the walk ends at the
// end-of-table structure (type 127) or at the first structure that does not fit. Add,
// UpdateString and Remove answer EFI_UNSUPPORTED: the machine's tables are fixed.
#pragma once

#include <Protocol/Smbios.h>

#include "SmbiosTables.h"

namespace host_smbios {

// Installs the interface on a new handle; its records live as long as the process.
EFI_STATUS InstallSmbiosProtocol(EFI_BOOT_SERVICES *Bs, const SmbiosTables &Tables,
                                 EFI_SMBIOS_PROTOCOL **Installed = nullptr);

// The byte sizes (formatted part and strings) of the whole structures at the start of
// Structures, up to and including the end-of-table structure.
std::vector<size_t> StructureSizes(const std::vector<uint8_t> &Structures);

// Appends a structure: its formatted part (type, length and handle filled in) and its
// strings (no strings: two zero bytes).
void AppendStructure(std::vector<uint8_t> &Table, uint8_t Type, uint16_t Handle,
                     const std::vector<uint8_t> &Body, const std::vector<std::string> &Strings);
// The bytes of a dump file (64-bit entry point at 0, the structures at 0x20) that
// ReadDumpFile reads back.
std::vector<uint8_t> DumpFileBytes(const std::vector<uint8_t> &Structures);

}  // namespace host_smbios
