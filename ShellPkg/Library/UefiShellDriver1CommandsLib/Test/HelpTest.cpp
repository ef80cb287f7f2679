// The help pages of the driver-model commands: each command's synopsis as help shows it.
#include "Driver1TestSupport.h"

namespace driver1_test {
namespace {

// A class of its own makes the TEST_P cases below a suite named HelpTest.
class HelpTest : public Driver1Test {};

// Strips blanks only at the end, so the indentation of a continued synopsis line still counts in
// the comparison.
std::string TrimRight(std::string Text) {
  while (!Text.empty() && Text.back() == ' ') Text.pop_back();
  return Text;
}

TEST_P(HelpTest, EverySynopsis) {
  const std::pair<const char *, std::vector<std::string>> Pages[] = {
      {"connect", {"CONNECT [[DeviceHandle] [DriverHandle] | [-c] | [-r]]"}},
      {"disconnect", {"DISCONNECT DeviceHandle [DriverHandle [ChildHandle]]", "DISCONNECT -r [-nc]"}},
      {"reconnect", {"RECONNECT DeviceHandle [DriverHandle [ChildHandle]]", "RECONNECT -r"}},
      {"devices", {"DEVICES [-b] [-l XXX] [-sfo]"}},
      {"devtree", {"DEVTREE [-b] [-d] [-l XXX] [DeviceHandle]"}},
      {"drivers", {"DRIVERS [-l XXX] [-sfo]"}},
      {"dh", {"DH [-l <lang>] [handle | -p <prot_id>] [-d] [-v]"}},
      {"openinfo", {"OPENINFO Handle [-b]"}},
      {"unload", {"UNLOAD [-n] [-v|-verbose] Handle"}},
      {"drvdiag", {"DRVDIAG [-c] [-l XXX] [-s|-e|-m] [DriverHandle [DeviceHandle [ChildHandle]]]"}},
      {"drvcfg",
       {"DRVCFG [-l XXX] [-c] [-f <Type>|-v|-s]",
        "       [DriverHandle [DeviceHandle [ChildHandle]]] [-i filename] [-o filename]"}},
  };
  std::vector<std::string> Lines;
  for (const auto &[Command, Synopsis] : Pages)
    Lines.push_back(std::string("help ") + Command + " -section SYNOPSIS");
  shell_test::ShellRun R = Run(Lines);
  for (size_t I = 0; I < std::size(Pages); I++) {
    std::vector<std::string> Shown;
    for (const std::string &Line : R.OutputOf(I)) {
      // A line of nothing but blanks trims to empty and is dropped, so the spacing around a
      // synopsis does not matter, but the order and number of its text lines do.
      if (!TrimRight(Line).empty()) Shown.push_back(TrimRight(Line));
    }
    EXPECT_EQ(Shown, Pages[I].second) << Pages[I].first << "\n" << R.Describe();
  }
}

SHELL_COMMAND_TEST_SUITE(HelpTest);

}  // namespace
}  // namespace driver1_test
