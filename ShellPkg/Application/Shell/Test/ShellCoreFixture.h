// A running-shell stand-in for the core's unit tests: pool, variables, handles and
// events, a memory volume behind a shell protocol whose file members forward to the
// handles, recording consoles, and a parameters interface on the console files.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "FakeBootServices.h"
#include "FakeMemoryFiles.h"
#include "FakeVariableStore.h"
#include "FileHandleWrappers.h"
#include "ShellEnvVar.h"
#include "ShellInfo.h"

namespace shell_test {

struct RecordingConsole {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol{};
  SIMPLE_TEXT_OUTPUT_MODE Mode{};
  std::u16string Text;
};

class ShellCoreFixture : public ::testing::Test {
 public:
  ShellCoreFixture();
  ~ShellCoreFixture() override;

  std::u16string VariableText(const std::u16string &Name) { return Store.Text(Name, gEnvVarNamespaceGuid); }
  bool TableCrcIsValid();
  static std::vector<UINT8> Ucs2(const std::u16string &Text, bool Tag);
  static std::vector<UINT8> Ascii(const std::string &Text);

  zorn_test::FakeBootServices Services;
  zorn_test::FakeVariableStore Store;
  zorn_test::FakeHandleServices Handles;
  zorn_test::FakeMemoryVolume Volume;
  EFI_SHELL_PROTOCOL Shell{};
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{};
  RecordingConsole ConOut;
  RecordingConsole ErrOut;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL ConIn{};
  static ShellCoreFixture *Current;
};

}  // namespace shell_test
