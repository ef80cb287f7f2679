// Whether a running command reads the console's keys itself (see ShellCommandLib.h).
#include <Library/ShellCommandLib.h>

namespace {
BOOLEAN mKeysOwnedByCommand = FALSE;
}  // namespace

extern "C" BOOLEAN EFIAPI ShellCommandKeysOwned(VOID) {
  return mKeysOwnedByCommand;
}

extern "C" VOID EFIAPI ShellCommandSetKeysOwned(BOOLEAN Owned) {
  mKeysOwnedByCommand = Owned;
}
