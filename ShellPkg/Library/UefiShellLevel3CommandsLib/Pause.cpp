// "pause": waits for a key inside a script; "q" ends the script.
#include <Library/MemoryAllocationLib.h>

#include "Level3Commands.h"

namespace {

// Attaches the shell protocols, makes sure a script is running, parses the arguments and waits for
// an answer. Quitting records an exit request for the script and returns SHELL_ABORTED; any other
// key returns success.
CONST ShellOptionSpec kPauseOptions[] = {{u"-q", OptionFlag}, {nullptr, OptionTableEnd}};

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandPause(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Needed before parsing, because the script check below already uses mShellProtocol.
  EFI_STATUS Attached = ReattachShellProtocols();
  if (EFI_ERROR(Attached) || mShellProtocol == nullptr) return SHELL_DEVICE_ERROR;
  if (!mShellProtocol->BatchIsActive()) {
    PrintHiiMessage(-1, -1, nullptr, STR_L3_SCRIPT_ONLY, mLevel3HiiHandle, u"pause");
    return SHELL_UNSUPPORTED;
  }
  ListLink *Arguments = nullptr;
  SHELL_STATUS Status = level3::ParseArguments(u"pause", kPauseOptions, FALSE, &Arguments);
  if (Status != SHELL_SUCCESS) return Status;
  if (CountPositionalArguments(Arguments) > 1) {
    PrintHiiMessage(-1, -1, nullptr, STR_L3_TOO_MANY, mLevel3HiiHandle, u"pause");
    ReleaseArgumentList(Arguments);
    return SHELL_INVALID_PARAMETER;
  }
  VOID *Response = nullptr;
  EFI_STATUS Asked =
      OptionIsPresent(Arguments, u"-q")
          ? AskForResponse(PromptQuitContinue, nullptr, &Response)
          : AskForResponseHii(PromptQuitContinue, STR_PAUSE_PROMPT, mLevel3HiiHandle, &Response);
  ReleaseArgumentList(Arguments);
  // A failed question or a missing answer counts as quitting. The answer is read here because the
  // next line frees it.
  BOOLEAN Quit = EFI_ERROR(Asked) || Response == nullptr || *(ShellPromptResponse *)Response == ResponseQuit;
  if (Response != nullptr) PoolFree(Response);
  // An exit request that is already recorded is left as it is.
  if (Quit) {
    // The running script ends; the request is read by the script runner.
    if (!ShellCommandGetExit()) RecordExitRequest(TRUE, 0);
    return SHELL_ABORTED;
  }
  return SHELL_SUCCESS;
}
