// Runs IbftCheck.py (the checker written from the published iBFT layout) on a table file
// or a --dump-acpi directory and reads its "path=value" fields.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace tarnwick_test {

struct IbftCheckResult {
  int Status = -1;     // 0 sound, 1 faulty
  std::string Faults;  // one line per fault
  std::map<std::string, std::string> Fields;
  std::string Field(const std::string &Key) const {
    auto It = Fields.find(Key);
    return It == Fields.end() ? "<absent>" : It->second;
  }
};

inline IbftCheckResult RunIbftChecker(const std::string &Path) {
  static const std::string Checker =
      (std::filesystem::path(__FILE__).parent_path() / "IbftCheck.py").string();
  IbftCheckResult Result;
  std::string Errors = Path + ".faults";
  // The system's interpreter when there is one: it starts faster than a wrapper on PATH.
  std::string Python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::string Command = Python + " '" + Checker + "' '" + Path + "' --fields 2>'" + Errors + "'";
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) return Result;
  char Line[1024];
  while (fgets(Line, sizeof(Line), Pipe) != nullptr) {
    std::string Text(Line);
    while (!Text.empty() && Text.back() == '\n') Text.pop_back();
    size_t Equal = Text.find('=');
    if (Equal != std::string::npos) Result.Fields[Text.substr(0, Equal)] = Text.substr(Equal + 1);
  }
  int Raw = pclose(Pipe);
  Result.Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1;
  std::ifstream In(Errors);
  Result.Faults.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  std::error_code Ignored;
  std::filesystem::remove(Errors, Ignored);
  return Result;
}

}  // namespace tarnwick_test
