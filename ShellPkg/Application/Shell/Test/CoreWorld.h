// A small world for the command-line and script runner tests: a running-shell stand-in
// (from ShellCoreFixture) with environment, aliases, mappings, registered commands, a
// fake image runner and the messages the core prints.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "FakeCollation.h"
#include "ShellCoreDeps.h"
#include "ShellCoreFixture.h"

namespace shell_test {

struct CoreWorld {
  std::u16string Messages;        // formatted core messages and echoed lines
  std::vector<UINTN> MessageIds;  // ids of the core messages, in order
  std::map<std::u16string, std::u16string> Aliases;
  std::vector<std::u16string> Mappings;      // valid mapping names, e.g. u"fs0:"
  std::vector<std::u16string> ImageLines;    // command lines of started images
  EFI_STATUS ImageExitStatus = EFI_SUCCESS;  // what a started image returns
  bool BreakPressed = false;
  static CoreWorld *Current;
};

class CoreWorldFixture : public ShellCoreFixture {
 public:
  CoreWorldFixture();
  ~CoreWorldFixture() override;

  // Registers a command; the handler sees the parameters interface's arguments.
  void AddCommand(const char16_t *Name, SHELL_RUN_COMMAND Handler, BOOLEAN SetsLastError = TRUE);
  void SetVariable(const std::u16string &Name, const std::u16string &Value);
  std::u16string Variable(const std::u16string &Name);
  void AddFile(const std::u16string &Name, const std::string &Text) { Volume.File(Name) = Ascii(Text); }
  bool HasVariable(const std::u16string &Name);

  CoreWorld World;
  // The shell core links the command registry: its name compares go through this.
  zorn_test::FakeCollation Collation;

 private:
  std::vector<ShellCommandNode *> Commands;
};

// The arguments of the command being run, as text.
std::vector<std::u16string> CurrentArguments();
// Writes Text to the running command's standard output.
void WriteStdOut(const std::u16string &Text);
// Reads the running command's whole standard input.
std::u16string ReadStdIn();

}  // namespace shell_test
