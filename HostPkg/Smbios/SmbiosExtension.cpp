// --smbios FILE: the machine's SMBIOS tables come from a dump file; without it the
// default tables describe the host platform.
#include <HostPlatform/Extension.h>

#include <cstdio>

#include "SmbiosProtocol.h"
#include "SmbiosTables.h"

namespace {

// The option handler and the installer below share this one object. It starts as the default
// tables on first use, and ReadDumpFile clears it before filling it from a dump. It is never
// deleted, so it stays usable while the process exits.
host_smbios::SmbiosTables &Chosen() {
  static auto *Tables = new host_smbios::SmbiosTables(host_smbios::DefaultTables());
  return *Tables;
}

host::ExtensionRegistrar gSmbios({"smbios",
                                  {{"smbios", "FILE",
                                    "SMBIOS tables from FILE (the format of `dmidecode --dump-bin`: entry "
                                    "point at 0, structures at 0x20); "
                                    "default: tables describing the host platform",
                                    [](const std::string &Value, std::string &Error) {
                                      return host_smbios::ReadDumpFile(Value, Chosen(), Error);
                                    }}},
                                  [](host::Platform &P) {
                                    EFI_STATUS Status =
                                        host_smbios::InstallTables(P.BootServices(), Chosen());
                                    // The protocol is installed only once the tables are in memory
                                    // and registered; both steps use the same Chosen() contents,
                                    // so the two views agree.
                                    if (EFI_ERROR(Status)) return Status;
                                    return host_smbios::InstallSmbiosProtocol(P.BootServices(), Chosen());
                                  }});

}  // namespace
