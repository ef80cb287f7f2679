// The command line of the built-in command that is running, as the runner received it
// (double quotes kept): the parameters interface gives the command its words with the
// quotes removed, and a few arguments mean something else when quoted (bcfg -opt).
#include <Library/ShellCommandLib.h>

namespace {

CONST CHAR16 *mRunningCommandLine = nullptr;

}  // namespace

extern "C" CONST CHAR16 *EFIAPI RunningCommandLine(VOID) {
  return mRunningCommandLine;
}

extern "C" CONST CHAR16 *EFIAPI SetRunningCommandLine(CONST CHAR16 *Line) {
  CONST CHAR16 *Previous = mRunningCommandLine;
  mRunningCommandLine = Line;
  return Previous;
}
