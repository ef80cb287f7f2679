/*
 * Builds the set of services an image finds on the host: configuration tokens, chipset, ACPI
 * tables and random numbers. Option handlers fill one ServicesConfig, and the registered function
 * later passes it to InstallServices, which creates the parts in a fixed order and stops at the
 * first failure. The parts belong to a teardown callback registered before any of them exists, so
 * a partly built set is released too.
 */
#include "Services.h"

#include <HostPlatform/Extension.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "DriverPcd.h"
#include "Rng.h"

namespace host_services {

namespace {

// Accepts a whole string as a number, in base 0: "0x10" is 16 and "010" is 8. errno is cleared
// first because strtoull sets it on overflow but does not reset it. A leading minus is refused
// since strtoull would turn "-1" into the largest value.
bool ParseUnsigned(const std::string &Text, uint64_t &Value) {
  if (Text.empty()) return false;
  char *End = nullptr;
  errno = 0;
  Value = strtoull(Text.c_str(), &End, 0);
  return errno == 0 && End != nullptr && *End == 0 && Text[0] != '-';
}

ServicesConfig &Config() {
  static auto *C = new ServicesConfig;
  return *C;
}

host::ExtensionRegistrar gServices(
    {"services",
     {{"host-bridge", "ID",
       "the host bridge's PCI device id, 0x1237 (default) or 0x29C0 (its configuration space also at "
       "0xB0000000)",
       [](const std::string &Value, std::string &Error) {
         return ParseHostBridge(Value, Config().HostBridge, Error);
       }},
      {"pcd", "TOKEN=VALUE[:WIDTH]",
       "a configuration token of WIDTH bytes (1, 2, 4 or 8; default 4), repeatable",
       [](const std::string &Value, std::string &Error) {
         ServicesConfig::Token Token;
         if (!ParseTokenSpec(Value, Token, Error)) return false;
         Config().Tokens.push_back(Token);
         return true;
       }},
      {"no-host-pcd", "",
       "leave the configuration-token interfaces to a driver that brings its own (--pcd values are set "
       "through it once it is installed)",
       [](const std::string &, std::string &) {
         Config().HostPcd = false;
         return true;
       }},
      {"no-acpi", "", "install no ACPI tables and no ACPI table or system description interface",
       [](const std::string &, std::string &) {
         Config().Acpi = false;
         return true;
       }},
      {"no-acpi-sdt", "", "install the ACPI table interface without the system description (SDT) interface",
       [](const std::string &, std::string &) {
         Config().AcpiSdt = false;
         return true;
       }},
      {"dump-acpi", "DIR", "write the RSDP, RSDT, XSDT and each installed ACPI table into DIR at the end",
       [](const std::string &Value, std::string &Error) {
         if (Value.empty()) {
           Error = "--dump-acpi needs a directory";
           return false;
         }
         Config().DumpAcpiDir = Value;
         return true;
       }}},
     [](host::Platform &P) -> EFI_STATUS {
       std::string Error;
       Services *Out = nullptr;
       EFI_STATUS Status = InstallServices(P, Config(), &Out, Error);
       if (EFI_ERROR(Status)) fprintf(stderr, "zorn-host: %s\n", Error.c_str());
       return Status;
     }});

}  // namespace

bool ParseHostBridge(const std::string &Text, uint16_t &Id, std::string &Error) {
  uint64_t Value = 0;
  // Id is written only after this check, so a refused text leaves the earlier setting in place.
  if (!ParseUnsigned(Text, Value) || (Value != kI440fxHostBridge && Value != kQ35HostBridge)) {
    Error = "host-bridge: expected 0x1237 or 0x29C0, got '" + Text + "'";
    return false;
  }
  Id = (uint16_t)Value;
  return true;
}

bool ParseTokenSpec(const std::string &Text, ServicesConfig::Token &Token, std::string &Error) {
  size_t Equals = Text.find('=');
  // The colon is searched for after the equals sign. In "0x20=800:2" they stand at 4 and 8, so the
  // value is the 3 characters from 5 and the width is 2.
  size_t Colon = Text.find(':', Equals == std::string::npos ? 0 : Equals);
  uint64_t Number = 0, Value = 0, Width = 4;
  // The order of the tests matters: the width is known to be valid before it is used in the shift,
  // and 8 is let through first because shifting by 64 bits is undefined. Width 1 allows values up
  // to 255. Number 0 is refused; the token walk uses 0 as its start.
  bool Good = Equals != std::string::npos && ParseUnsigned(Text.substr(0, Equals), Number) &&
              ParseUnsigned(Text.substr(Equals + 1,
                                        Colon == std::string::npos ? std::string::npos : Colon - Equals - 1),
                            Value) &&
              (Colon == std::string::npos || ParseUnsigned(Text.substr(Colon + 1), Width)) &&
              (Width == 1 || Width == 2 || Width == 4 || Width == 8) && Number != 0 &&
              (Width == 8 || Value < (1ull << (8 * Width)));
  if (!Good) {
    Error =
        "pcd: expected TOKEN=VALUE[:WIDTH] (WIDTH 1, 2, 4 or 8, the value fitting it), got '" + Text + "'";
    return false;
  }
  Token = {(UINTN)Number, Value, (unsigned)Width};
  return true;
}

EFI_STATUS InstallServices(host::Platform &P, const ServicesConfig &Config, Services **Out,
                           std::string &Error) {
  // Shared with the teardown callback, which keeps the services alive after this function returns.
  auto Set = std::make_shared<Services>();
  std::string Dump = Config.DumpAcpiDir;
  P.AtTeardown([Set, Dump]() mutable {
    // The dump needs the tables still in place, so it comes before the resets. Acpi is null when
    // ACPI is off or an earlier step failed.
    if (!Dump.empty() && Set->Acpi != nullptr) {
      std::string Error;
      if (!Set->Acpi->Dump(Dump, Error)) fprintf(stderr, "zorn-host: %s\n", Error.c_str());
    }
    Set->Acpi.reset();
    Set->Pcd.reset();
    Set->Bridge.reset();
  });
  EFI_STATUS Status = EFI_SUCCESS;
  if (Config.HostPcd) {
    Set->Pcd = std::make_unique<PcdService>(P);
    Set->Pcd->SetToken(kHostBridgeToken, Config.HostBridge, 2);
    // The front page application's tokens, numbered as the system's database numbers them.
    for (const FrontPageToken &Token : kFrontPageTokens)
      Set->Pcd->SetToken(Token.Number, Token.Value, Token.Size);
    // Comes after the defaults so that the options win: SetToken replaces both value and width,
    // and "0x20=1024:2" turns the 4-byte 800 into a 2-byte 1024.
    for (const ServicesConfig::Token &Token : Config.Tokens)
      Set->Pcd->SetToken(Token.Number, Token.Value, Token.Size);
    // Installed once the table is filled, so the first caller already sees the final values.
    Status = Set->Pcd->Install();
    if (EFI_ERROR(Status)) {
      Error = "cannot install the configuration-token interfaces";
      return Status;
    }
  } else {
    Status = WatchDriverPcd(P, Config.Tokens);
    if (EFI_ERROR(Status)) {
      Error = "cannot watch for the configuration-token interface";
      return Status;
    }
  }
  Set->Bridge = std::make_unique<Chipset>(P, Config.HostBridge);
  if (!Set->Bridge->Install(Error)) return EFI_DEVICE_ERROR;
  if (Config.Acpi) {
    Set->Acpi = std::make_unique<AcpiTables>(P, Config.Oem);
    Status = Set->Acpi->Install(Config.AcpiSdt);
  }
  // With ACPI off, Status still holds the success of the token step, so this runs in both cases; a
  // failed ACPI install skips it.
  if (!EFI_ERROR(Status)) Status = InstallRng(P);
  if (EFI_ERROR(Status)) {
    Error = "cannot install the ACPI table and random number services";
    return Status;
  }
  // The caller borrows this pointer: the set stays owned by the teardown callback, which empties
  // it.
  if (Out != nullptr) *Out = Set.get();
  return EFI_SUCCESS;
}

}  // namespace host_services
