// zorn-host options of the boot manager's stand-ins: --dump-status-codes FILE,
// --var-fail NAME[:STATUS], --dispatch IMAGE, --second-console.
#include <HostPlatform/Extension.h>

#include <sys/stat.h>

#include "BootSupport.h"

namespace host_boot {

namespace {

BootSupportOptions gOptions;

}  // namespace

static host::ExtensionRegistrar gBootSupport(
    {"boot-support",
     {{"dump-status-codes", "FILE",
       "write every reported status code to FILE at the end: TYPE VALUE INSTANCE CALLER DATATYPE DATA",
       [](const std::string &Value, std::string &Error) {
         struct stat St;
         if (Value.empty() || (stat(Value.c_str(), &St) == 0 && !S_ISREG(St.st_mode))) {
           Error = "cannot use status-code dump " + Value;
           return false;
         }
         gOptions.StatusCodeDump = Value;
         return true;
       }},
      {"var-fail", "NAME[:STATUS]",
       "SetVariable of NAME fails with STATUS (default EFI_DEVICE_ERROR); repeatable",
       [](const std::string &Value, std::string &Error) {
         VariableFault Fault;
         if (!ParseVariableFault(Value, Fault, Error)) return false;
         gOptions.VariableFaults.push_back(Fault);
         return true;
       }},
      {"dispatch", "IMAGE",
       "a driver that the first Dispatch of the DXE services loads and starts; repeatable",
       [](const std::string &Value, std::string &Error) {
         struct stat St;
         if (stat(Value.c_str(), &St) != 0 || !S_ISREG(St.st_mode)) {
           Error = "cannot read dispatch image " + Value;
           return false;
         }
         gOptions.DispatchImages.push_back(Value);
         return true;
       }},
      {"second-console", "",
       "a second text console (output only) in ConOutDev, ErrOutDev and new ConOut, ErrOut",
       [](const std::string &, std::string &) {
         gOptions.SecondConsole = true;
         return true;
       }}},
     [](host::Platform &P) -> EFI_STATUS {
       InstallBootSupport(P, gOptions);
       return EFI_SUCCESS;
     }});

}  // namespace host_boot
