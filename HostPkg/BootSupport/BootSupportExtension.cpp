// zorn-host options of the boot manager's stand-ins: --dump-status-codes FILE,
// --var-fail NAME[:STATUS], --dispatch IMAGE, --second-console, --boot-mode N,
// --memory-types TYPE:PREVIOUS:CURRENT,..., --boot-logo, --platform-boot-manager N,
// --variable-lock at-start|late[=MS]|off.
#include <HostPlatform/Extension.h>

#include <sys/stat.h>

#include <cstdlib>

#include "BootSupport.h"

namespace host_boot {

namespace {

// Turns command-line options into one shared BootSupportOptions value, which the platform callback
// at the end hands to InstallBootSupport. Each handler checks only its own text, stores the result
// in gOptions and returns true, or fills Error and returns false. Repeatable options append to a
// vector, while the others overwrite, so the last one given counts. What the callback installs is
// whatever gOptions holds at that moment, so the handlers have to run before it.
BootSupportOptions gOptions;

}  // namespace

// The handlers capture nothing and reach gOptions as a namespace variable. It is defined above
// this object, so it is constructed first.
static host::ExtensionRegistrar gBootSupport(
    {"boot-support",
     {{"dump-status-codes", "FILE",
       "write every reported status code to FILE at the end: TYPE VALUE INSTANCE CALLER DATATYPE DATA",
       [](const std::string &Value, std::string &Error) {
         struct stat St;
         // A path that does not exist yet passes, because stat fails and the file is only written
         // at the end. One that exists must be a regular file, which keeps out directories and
         // devices.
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
         // Parsing goes into a local, so a rejected value adds no half-filled fault to the list.
         if (!ParseVariableFault(Value, Fault, Error)) return false;
         gOptions.VariableFaults.push_back(Fault);
         return true;
       }},
      {"dispatch", "IMAGE",
       "a driver that the first Dispatch of the DXE services loads and starts; repeatable",
       [](const std::string &Value, std::string &Error) {
         struct stat St;
         // Unlike the dump file, an image must exist already. stat follows symbolic links, so a
         // link to a regular file is accepted.
         if (stat(Value.c_str(), &St) != 0 || !S_ISREG(St.st_mode)) {
           Error = "cannot read dispatch image " + Value;
           return false;
         }
         gOptions.DispatchImages.push_back(Value);
         return true;
       }},
      {"boot-mode", "N",
       "the boot mode of the hand-off HOB (0 full configuration, 4 with defaults, 0x20 recovery)",
       [](const std::string &Value, std::string &Error) {
         char *End = nullptr;
         unsigned long long Mode = strtoull(Value.c_str(), &End, 0);
         // Base 0 takes "0x20" as 32 and "010" as octal 8. *End catches trailing text such as
         // "4x". The empty check is separate because strtoull leaves End on the terminator for ""
         // and would pass as 0. Overflow yields the largest 64-bit value, which the range check
         // refuses.
         if (Value.empty() || *End != 0 || Mode > 0xFFFFFFFFull) {
           Error = "bad --boot-mode " + Value;
           return false;
         }
         gOptions.BootMode = (uint32_t)Mode;
         return true;
       }},
      {"memory-types", "TYPE:PREVIOUS:CURRENT,...",
       "the memory-type HOB (PREVIOUS pages) and table (CURRENT pages) that boot sizing reads",
       [](const std::string &Value, std::string &Error) {
         // Rows of an earlier --memory-types are dropped, so a repeated option replaces the table
         // and does not extend it.
         gOptions.MemoryTypes.clear();
         return ParseMemoryTypes(Value, gOptions.MemoryTypes, Error);
       }},
      {"boot-logo", "", "the boot-logo interface; its calls are logged",
       [](const std::string &, std::string &) {
         gOptions.BootLogo = true;
         return true;
       }},
      {"platform-boot-manager", "N",
       "the platform boot-manager interface: a refresh keeps the first N automatic options",
       [](const std::string &Value, std::string &Error) {
         char *End = nullptr;
         unsigned long long Keep = strtoull(Value.c_str(), &End, 0);
         // 0 is a valid count and differs from leaving the option out, since PlatformKeeps is then
         // set and holds 0.
         if (Value.empty() || *End != 0 || Keep > 0xFFFF) {
           Error = "bad --platform-boot-manager " + Value;
           return false;
         }
         gOptions.PlatformKeeps = (uint32_t)Keep;
         return true;
       }},
      {"load-file", "PATH,file=HOSTFILE|disk=DIRECTORY[,short]",
       "a network load-file device on PATH serving a file, or a disk image as a RAM disk holding "
       "DIRECTORY; short: it delivers half of what it announces; repeatable",
       [](const std::string &Value, std::string &Error) {
         LoadFileDeviceOptions Device;
         if (!ParseLoadFileDevice(Value, Device, Error)) return false;
         gOptions.LoadFiles.push_back(Device);
         return true;
       }},
      {"fv-file", "GUID:HOSTFILE[:raw]",
       "a file of the firmware volume Fv(5A6F726E-4676-0000-0000-000000000001): an application (PE32 and "
       "user-interface sections) or, with :raw, a raw file; repeatable",
       [](const std::string &Value, std::string &Error) {
         FirmwareFileOptions File;
         if (!ParseFirmwareFile(Value, File, Error)) return false;
         gOptions.FirmwareFiles.push_back(File);
         return true;
       }},
      {"ram-disk", "", "the RAM disk interface (a stand-in; on with any --load-file)",
       [](const std::string &, std::string &) {
         gOptions.RamDisk = true;
         return true;
       }},
      {"variable-lock", "at-start|late[=MS]|off",
       "when the variable-lock interface appears: at start (default), on its own handle after MS "
       "milliseconds of virtual time (default 10), or never",
       [](const std::string &Value, std::string &Error) {
         if (Value == "at-start" || Value == "off") {
           gOptions.VariableLock = Value == "off" ? VariableLockInstall::Off : VariableLockInstall::AtStart;
           return true;
         }
         // rfind from position 0 is a prefix test. Bare "late" leaves LateDelayMs as it stands,
         // which is 10 unless an earlier late=MS changed it.
         if (Value.rfind("late", 0) == 0) {
           gOptions.VariableLock = VariableLockInstall::Late;
           if (Value == "late") return true;
           char *End = nullptr;
           // Bare "late" has returned already, so index 4 is a real character. The number starts
           // at index 5 and is decimal: "late=010" means 10.
           unsigned long long Ms = Value[4] == '=' ? strtoull(Value.c_str() + 5, &End, 10) : 0;
           // End stays null when no '=' follows, so "later" ends in the error below. The upper
           // bound is one hour in milliseconds and fits the 32-bit field.
           if (End != nullptr && *End == 0 && Value.size() > 5 && Ms >= 1 && Ms <= 3600000) {
             gOptions.LateDelayMs = (uint32_t)Ms;
             return true;
           }
         }
         Error = "bad --variable-lock " + Value + " (at-start, late, late=MS with MS from 1 to 3600000, off)";
         return false;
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
