// devtree: the controllers as trees from the root controllers down.
#include <Library/BaseLib.h>
#include <Library/HandleParsingLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/LoadedImage.h>

#include "Driver1Commands.h"
#include "Driver1Common.h"

namespace {

// Prints controllers as indented trees, either below one given handle or below each root found in
// the handle database. The command fetches one line format for the chosen language and passes it
// down, and DevtreeForHandle prints a line and calls itself for the children with a deeper indent.
// A break key press travels back as SHELL_ABORTED through every level and also ends the walk over
// the roots.
const ShellOptionSpec kDevtreeOptions[] = {
    {u"-d", OptionFlag}, {u"-l", OptionValue}, {nullptr, OptionTableEnd}};

}  // namespace

// Prints Handle and then, depth first, what lies below it. Language and LineFormat are borrowed
// from the caller, while the format, name and child list made here are freed at each level.
SHELL_STATUS DevtreeForHandle(EFI_HANDLE Handle, CONST CHAR8 *Language, BOOLEAN UseDevicePaths,
                              UINTN IndentCount, CONST CHAR16 *LineFormat) {
  if (BreakKeyPressed()) return SHELL_ABORTED;
  // Drivers and images are no controllers.
  if (Driver1HandleHas(Handle, &gEfiDriverBindingProtocolGuid) ||
      Driver1HandleHas(Handle, &gEfiLoadedImageProtocolGuid)) {
    return SHELL_SUCCESS;
  }
  // IndentCount blanks, one more, then the line format.
  UINTN Size = StrSize(LineFormat) + 20;
  CHAR16 *Format = static_cast<CHAR16 *>(PoolAllocZeroed(Size));
  if (Format == nullptr) return SHELL_OUT_OF_RESOURCES;
  // The result is itself a format: an indent of 4 gives "%4s " followed by the line format.
  WideFormat(Format, Size, u"%%%ds %s", IndentCount, LineFormat);
  CHAR16 *Name = Driver1DeviceName(
      Handle, UseDevicePaths ? EFI_DEVICE_NAME_USE_DEVICE_PATH : kNameByComponentOrPath, Language);
  // The empty string fills the padded field and so becomes the indent. The line format then takes
  // the handle index and the name, in that order.
  PrintColored(-1, -1, Format, u"", IndexOfHandle(Handle), Name != nullptr ? Name : u"Unknown");
  if (Name != nullptr) PoolFree(Name);
  PoolFree(Format);

  SHELL_STATUS Result = SHELL_SUCCESS;
  UINTN Count = 0;
  EFI_HANDLE *Children = nullptr;
  // A handle whose children cannot be collected is treated as a leaf, not as an error.
  if (!EFI_ERROR(CollectChildControllers(Handle, &Count, &Children)) && Children != nullptr) {
    // Testing Result in the condition stops the siblings as soon as one subtree fails or is
    // aborted, and the list is still freed below.
    for (UINTN I = 0; I < Count && Result == SHELL_SUCCESS; I++) {
      Result = DevtreeForHandle(Children[I], Language, UseDevicePaths, IndentCount + 2, LineFormat);
    }
    PoolFree(Children);
  }
  return Result;
}

extern "C" SHELL_STATUS EFIAPI RunCommandDevtree(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SHELL_STATUS Result = Driver1Begin();
  if (Result != SHELL_SUCCESS) return Result;
  ListLink *List = nullptr;
  Result = Driver1ParseOptions(kDevtreeOptions, u"devtree", &List);
  if (Result != SHELL_SUCCESS) return Result;

  // The flag can be present without a value, so both are tested before the value is used.
  if (OptionIsPresent(List, u"-l") && OptionValueText(List, u"-l") == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_NO_VALUE, mDriver1HiiHandle, u"devtree", u"-l");
    ReleaseArgumentList(List);
    return SHELL_INVALID_PARAMETER;
  }
  // The count includes the command word, so 2 allows a single handle.
  if (CountPositionalArguments(List) > 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_TOO_MANY, mDriver1HiiHandle, u"devtree");
    ReleaseArgumentList(List);
    return SHELL_INVALID_PARAMETER;
  }
  CHAR8 *Language = Driver1AsciiLanguage(OptionValueText(List, u"-l"));
  BOOLEAN UseDevicePaths = OptionIsPresent(List, u"-d");
  CHAR16 *LineFormat = HiiStringFetch(mDriver1HiiHandle, STR_DEVTREE_LINE_FORMAT, Language);
  CONST CHAR16 *Word = PositionalArgument(List, 1);
  if (LineFormat == nullptr) {
    Result = SHELL_OUT_OF_RESOURCES;
  } else if (Word != nullptr) {
    EFI_HANDLE Handle = nullptr;
    if (EFI_ERROR(HandleFromWord(Word, &Handle))) {
      PrintHiiMessage(-1, -1, nullptr, STR_GEN_INV_HANDLE, mDriver1HiiHandle, u"devtree", Word);
      Result = SHELL_INVALID_PARAMETER;
    } else {
      Result = DevtreeForHandle(Handle, Language, UseDevicePaths, 0, LineFormat);
    }
  } else {
    // Every handle of the database, whatever numbers lie between them: numbers of
    // handles that went away name nothing, and the walk goes on past them.
    EFI_HANDLE *Handles = HandlesWithProtocol(nullptr);
    for (UINTN I = 0; Handles != nullptr && Handles[I] != nullptr; I++) {
      // A root is a handle with a device path and no parent controller. The parents are only
      // counted, so no buffer is requested and none has to be freed.
      if (!Driver1HandleHas(Handles[I], &gEfiDevicePathProtocolGuid)) continue;
      UINTN Parents = 0;
      CollectRelatedHandles(nullptr, Handles[I], RelationParent, &Parents, nullptr);
      if (Parents != 0) continue;
      Result = DevtreeForHandle(Handles[I], Language, UseDevicePaths, 0, LineFormat);
      // Only an abort ends the walk; after another result the next root is still tried.
      if (Result == SHELL_ABORTED) break;
    }
    if (Handles != nullptr) PoolFree(Handles);
  }
  // Every exit past the option checks comes through here, because the format and language stay in
  // use until the last tree is printed.
  if (LineFormat != nullptr) PoolFree(LineFormat);
  if (Language != nullptr) PoolFree(Language);
  ReleaseArgumentList(List);
  return Result;
}
