// Runs arbitrary script files: the line reader (UCS-2 with its mark, or ASCII), the
// script record with its arguments, comment stripping and argument substitution, and
// the runner. A script may name itself; the pool is finite, so such a script must stop
// when memory runs out and every level must unwind. Afterwards no script is active and
// no file is left open.
//
// Input: byte 0 bit 0 makes the file UCS-2 (the rest, little-endian, after the byte
// order mark), else the rest is the file's bytes.
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CoreWorld.h"
#include "FakeMachine.h"
#include "ShellCommandRunner.h"
#include "ShellScript.h"

namespace {

void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "ScriptFuzz: %s\n", What);
    std::abort();
  }
}

SHELL_STATUS EFIAPI EchoCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  std::u16string Text;
  for (const auto &Argument : shell_test::CurrentArguments()) Text += Argument + u" ";
  shell_test::WriteStdOut(Text + u"\r\n");
  return SHELL_SUCCESS;
}

class FuzzWorld : public shell_test::CoreWorldFixture {
 public:
  void TestBody() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  zorn_test::FakeMachine Machine;
  FuzzWorld W;
  W.AddCommand(u"echo", EchoCommand);
  W.World.Mappings = {u"fs0:"};
  std::vector<UINT8> File;
  if (Data[0] & 1) File = {0xFF, 0xFE};
  File.insert(File.end(), Data + 1, Data + Size);
  W.Volume.File(u"test.nsh") = File;
  // Enough for a few levels of a script that runs itself.
  W.Services.FailAllocationsAfter = 20000;
  ExecuteCommandLine(u"test.nsh first second", nullptr);
  W.Services.FailAllocationsAfter = -1;
  Check(ActiveScriptFile() == nullptr, "a script stayed active");
  Check(W.Volume.OpenHandles() == 0, "a file was left open");
  return 0;
}
