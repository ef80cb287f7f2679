// The platform services that images find beside the core: configuration tokens (PCD),
// the chipset's configuration space, ACPI tables and random numbers. zorn-host sets them
// up at every start; tests call InstallServices on their own platform.
#pragma once

#include <HostPlatform/Platform.h>

#include <cstdint>
#include <string>
#include <vector>

#include "AcpiTables.h"
#include "Chipset.h"
#include "Pcd.h"

namespace host_services {

struct ServicesConfig {
  uint16_t HostBridge = kI440fxHostBridge;
  struct Token {
    UINTN Number;
    uint64_t Value;
    unsigned Size;
  };
  std::vector<Token> Tokens;  // more tokens, or other values (after token 0xA)
  AcpiOem Oem;
  std::string DumpAcpiDir;  // written when the platform is torn down
  // Off when the real configuration database service (a --driver) serves the tokens.
  bool HostPcd = true;
  // Off: the ACPI table interface without the system description interface beside it.
  bool AcpiSdt = true;
  // Off: neither ACPI interface (nor the root tables) at all.
  bool Acpi = true;
};

struct Services {
  std::unique_ptr<PcdService> Pcd;
  std::unique_ptr<Chipset> Bridge;
  std::unique_ptr<AcpiTables> Acpi;
};

// Installs them; they are removed with the platform (the returned pointer stays valid
// until then). Error says what failed.
EFI_STATUS InstallServices(host::Platform &P, const ServicesConfig &Config, Services **Out,
                           std::string &Error);

// "0x1237", "0x29c0" (or decimal): false for any other bridge.
bool ParseHostBridge(const std::string &Text, uint16_t &Id, std::string &Error);
// "TOKEN=VALUE[:WIDTH]" with WIDTH 1, 2, 4 or 8 bytes (default 4).
bool ParseTokenSpec(const std::string &Text, ServicesConfig::Token &Token, std::string &Error);

}  // namespace host_services
