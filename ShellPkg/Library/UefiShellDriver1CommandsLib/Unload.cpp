// unload: unloads a driver image by its handle number, after asking.
#include <Library/HandleParsingLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/LoadedImage.h>

#include "Driver1Commands.h"
#include "Driver1Common.h"

namespace {

// Turns one word into a handle and asks the firmware to unload that image, after a yes from the
// user or at once with "-n". Failures in Driver1Begin or in option parsing return directly; from
// then on every outcome is kept in Result, so that the argument list is released in one place at
// the end.
const ShellOptionSpec kUnloadOptions[] = {
    {u"-n", OptionFlag}, {u"-v", OptionFlag}, {u"-verbose", OptionFlag}, {nullptr, OptionTableEnd}};

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandUnload(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SHELL_STATUS Result = Driver1Begin();
  if (Result != SHELL_SUCCESS) return Result;
  ListLink *List = nullptr;
  Result = Driver1ParseOptions(kUnloadOptions, u"unload", &List);
  if (Result != SHELL_SUCCESS) return Result;

  // The command's own name is counted too: "unload 3A" gives 2, and the handle word is argument 1.
  UINTN Count = CountPositionalArguments(List);
  CONST CHAR16 *Word = PositionalArgument(List, 1);
  EFI_HANDLE Handle = nullptr;
  if (Count > 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_TOO_MANY, mDriver1HiiHandle, u"unload");
    Result = SHELL_INVALID_PARAMETER;
  } else if (Count < 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_TOO_FEW, mDriver1HiiHandle, u"unload");
    Result = SHELL_INVALID_PARAMETER;
  } else if (EFI_ERROR(HandleFromWord(Word, &Handle))) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_INV_HANDLE, mDriver1HiiHandle, u"unload", Word);
    Result = SHELL_INVALID_PARAMETER;
  } else {
    if (OptionIsPresent(List, u"-v") || OptionIsPresent(List, u"-verbose")) {
      CHAR16 *Dump = ProtocolInfoText(Handle, &gEfiLoadedImageProtocolGuid, TRUE);
      // The dump is only extra information: without one, the command still goes on to the question
      // and the unload.
      if (Dump != nullptr) {
        // The dump ends without a line break; one is added so the result line stands alone.
        PrintColored(-1, -1, u"%s\r\n", Dump);
        PoolFree(Dump);
      }
    }
    // The number is taken first: an unloaded image's handle is gone and has none.
    UINTN Number = IndexOfHandle(Handle);
    EFI_STATUS Status = EFI_SUCCESS;
    // "-n" counts as a yes given in advance, so the prompt is skipped.
    BOOLEAN Unload = OptionIsPresent(List, u"-n");
    if (!Unload) {
      PrintHiiMessage(-1, -1, nullptr, STR_UNLOAD_CONF, mDriver1HiiHandle, Number);
      VOID *Answer = nullptr;
      Status = AskForResponse(PromptYesNo, nullptr, &Answer);
      // Only an explicit yes unloads. A failed prompt, no answer or another response leaves Unload
      // FALSE.
      Unload = !EFI_ERROR(Status) && Answer != nullptr &&
               *static_cast<ShellPromptResponse *>(Answer) == ResponseYes;
      if (Answer != nullptr) PoolFree(Answer);
    }
    if (Unload) {
      Status = gBS->UnloadImage(Handle);
      PrintHiiMessage(-1, -1, nullptr, STR_HANDLE_RESULT, mDriver1HiiHandle, u"Unload", Number, Status);
    }
    // When nothing was unloaded, Status is still the prompt's own, so a refusal is not turned into
    // an error here, while a failed prompt is passed on.
    Result = Driver1StatusToShell(Status);
  }
  ReleaseArgumentList(List);
  return Result;
}
