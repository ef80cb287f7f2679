// Feeds arbitrary key scripts and arbitrary terminal input to the console input: every
// key that comes out is read, nothing hangs, and bytes that remain pending are only the
// start of an escape sequence or of a UTF-8 character.
//
// Input: byte 0 bit 0 selects terminal input (the rest as bytes typed on a terminal),
// else the rest is a key script.
#include <Core.h>
#include <HostPlatform/Platform.h>

#include <string>

#include "FuzzCheck.h"

namespace {

void Check(bool Condition, const char *What) {
  FuzzCheck(Condition, "KeyInputFuzz", What);
}

size_t DrainKeys(host::Platform &P) {
  host::Core &C = P.Internals();
  size_t Count = 0;
  for (;;) {
    C.Idling = true;  // every wait in the script is reached
    C.PollKeys();
    EFI_KEY_DATA Key;
    EFI_STATUS Status = C.ConInEx.ReadKeyStrokeEx(&C.ConInEx, &Key);
    if (Status == EFI_NOT_READY && C.Script.empty()) return Count;
    if (!EFI_ERROR(Status)) Count++;
    Check(Count < (1u << 20), "keys without end");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  std::string Text(reinterpret_cast<const char *>(Data + 1), Size - 1);
  static host::Platform *P = new host::Platform();
  host::Core &C = P->Internals();
  if (Data[0] & 1) {
    C.TerminalPending = Text;
    C.DecodeTerminalInput();
    size_t Keys = DrainKeys(*P);
    Check(Keys <= Text.size(), "more keys than bytes");
    Check(C.TerminalPending.size() < 6, "a pending tail longer than any sequence");
    C.TerminalPending.clear();
    C.TerminalQuit = false;
  } else {
    P->FeedKeys(Text);
    size_t Keys = DrainKeys(*P);
    Check(Keys <= Text.size(), "more keys than characters");
  }
  return 0;
}
