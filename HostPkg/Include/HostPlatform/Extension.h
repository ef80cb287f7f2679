// The registration point of the stand-ins that the program zorn-host carries: each adds
// command-line (and config-file) options and sets itself up on the new platform.
//
//   static host::ExtensionRegistrar gVolumes({"volumes",
//       {{"volume", "DIR", "a file-system volume over a host directory",
//         [](const std::string &Value, std::string &Error) { gDirs.push_back(Value); return true; }}},
//       [](host::Platform &P) { return InstallVolumes(P); }});
//
// See HostPkg/README.md for how the library is linked into the program.
#pragma once

#include <HostPlatform/Platform.h>

#include <functional>
#include <string>
#include <vector>

namespace host {

struct ProgramOption {
  std::string Name;      // "--Name VALUE" on the command line, "Name VALUE" in a config file
  std::string Argument;  // the value's name in the help text; empty: a flag without a value
  std::string Help;
  // Takes the value ("" for a flag); false with Error set rejects it.
  std::function<bool(const std::string &Value, std::string &Error)> Handle;
};

struct Extension {
  std::string Name;
  std::vector<ProgramOption> Options;
  // Runs once the platform exists, before the image is loaded.
  std::function<EFI_STATUS(Platform &)> Setup;
};

void RegisterExtension(Extension Item);
std::vector<Extension> &Extensions();

struct ExtensionRegistrar {
  explicit ExtensionRegistrar(Extension Item) { RegisterExtension(std::move(Item)); }
};

}  // namespace host
