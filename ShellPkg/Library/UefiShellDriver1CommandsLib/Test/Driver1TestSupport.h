// The fixture machine as the driver-model commands see it: the shell handle numbers of
// its devices and drivers, read once per flavour from the standard-format handle dump.
#pragma once

#include <ShellCommandHarness.h>

#include <map>
#include <string>

namespace driver1_test {

struct FixtureHandles {
  std::string BusDriver, DeviceDriver, BrokenDriver;
  std::string BusController, Child0, Child1, GrandChild, RefusedController;
  std::string Disk, Partition, PciFunction, Graphics, Image;
  std::string Unloadable, HiiDevice;
};

class Driver1Test : public shell_test::ShellCommandTest {
 protected:
  // Every run installs the whole fixture machine.
  shell_test::ShellRun Run(const std::vector<std::string> &Lines, shell_test::RunOptions Options = {}) {
    Options.HostArgs.push_back("--fixtures=all");
    return RunScript(Lines, Options);
  }
  // The handle numbers (upper-case hexadecimal, two digits) of the fixture machine.
  const FixtureHandles &Handles();
};

}  // namespace driver1_test
