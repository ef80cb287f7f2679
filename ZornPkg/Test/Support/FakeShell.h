// A running shell for unit tests of commands and of the shell library: the shell and
// shell-parameters protocols over an in-memory file system, an environment, current
// directories per mapping and an argument list. Standard output goes to the system
// table's console (so a FakeConsole sees text and attributes) and is also kept.
// Installs both protocols on gImageHandle through a FakeProtocolDatabase.
#pragma once

#include <Protocol/Shell.h>
#include <Protocol/ShellParameters.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeProtocolDatabase.h"

namespace zorn_test {

class FakeShell {
 public:
  explicit FakeShell(FakeProtocolDatabase &Database);
  ~FakeShell();
  FakeShell(const FakeShell &) = delete;
  FakeShell &operator=(const FakeShell &) = delete;

  struct Node {
    std::u16string Name;  // full name as created, e.g. fs0:\dir\file.txt
    bool Directory = false;
    std::string Bytes;
    UINT64 Attribute = 0;
  };
  struct OpenFile {
    std::u16string Key;
    UINT64 Position = 0;
  };

  // Full names ("fs0:\a\b.txt"); a mapping's root exists once the mapping is added.
  void AddMapping(const std::u16string &Mapping);  // "fs0:"
  void AddDirectory(const std::u16string &Name);
  void AddFile(const std::u16string &Name, const std::string &Bytes, UINT64 Attribute = 0);
  bool Exists(const std::u16string &Name) const;
  const Node *Lookup(const std::u16string &Name) const;
  void SetArguments(const std::vector<std::u16string> &Arguments);
  void SetCurrentDirectory(const std::u16string &Directory);  // "fs0:\dir"; also the "cwd" variable

  // Normalised key of a name: absolute, "\" separators, upper case, no final "\".
  std::u16string KeyOf(const std::u16string &Name) const;

  EFI_SHELL_PROTOCOL Shell{};
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{};
  std::map<std::u16string, Node> Files;                         // by key
  std::map<std::u16string, std::u16string> Environment;         // by upper-case name
  std::map<std::u16string, std::u16string> CurrentDirectories;  // upper-case mapping -> directory
  std::u16string CurrentMapping;                                // "FS0:"
  std::u16string StdOutText;
  bool StdOutFails = false;
  bool PageBreakEnabled = false;
  unsigned SetFileInfoCalls = 0;
  std::vector<std::unique_ptr<OpenFile>> Open;

  static FakeShell *Current;

 private:
  std::vector<std::u16string> Arguments_;
  std::vector<CHAR16 *> Argv_;
  std::deque<std::u16string> Strings_;  // names handed out in file lists
  char StdOutHandle_ = 0, NullHandle_ = 0;
  EFI_DEVICE_PATH_PROTOCOL MapPath_{0x7F, 0xFF, {4, 0}};
  FakeProtocolDatabase &Database_;

  friend struct FakeShellMembers;
};

}  // namespace zorn_test
