// drvdiag: runs the driver diagnostics on the controllers (and children) a driver
// manages, or lists what could be diagnosed.
#include <Library/HandleParsingLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DriverDiagnostics.h>

#include "Driver1Commands.h"
#include "Driver1Common.h"

namespace {

// Lists or runs driver diagnostics for the driver, controller and child combinations that the
// command line selects. RunCommandDrvdiag checks the options and turns up to three words into
// handles, DiagnoseAll walks drivers, controllers and children in nested loops, and RunOne makes
// one diagnostic call. A null driver or controller handle means "not named" and widens the search,
// while a null child stands for the controller itself. Handle arrays come from the pool and are
// freed by the level that obtained them. Driver1Begin runs first, and nothing else happens when it
// fails.
const ShellOptionSpec kDrvdiagOptions[] = {{u"-c", OptionFlag},  {u"-s", OptionFlag},
                                           {u"-e", OptionFlag},  {u"-m", OptionFlag},
                                           {u"-l", OptionValue}, {nullptr, OptionTableEnd}};

// List is what remains when no mode option is given; it prints the combinations and runs no
// diagnostic.
enum class DiagMode { List, Standard, Extended, Manufacturing };

// A pool array holding one handle (or null when Handle is null), with its count.
EFI_HANDLE *OneHandle(EFI_HANDLE Handle, UINTN *Count) {
  *Count = 0;
  // Null comes back both for a null Handle and for a failed allocation, with a count of 0 either
  // way. A caller that passes a real handle can read null as out of memory, as DiagnoseAll does
  // for the named driver. A returned array is the caller's to free.
  if (Handle == nullptr) return nullptr;
  EFI_HANDLE *List = static_cast<EFI_HANDLE *>(PoolAlloc(sizeof(EFI_HANDLE)));
  if (List != nullptr) {
    List[0] = Handle;
    *Count = 1;
  }
  return List;
}

// Runs the diagnostics of one driver on one controller (and child).
EFI_STATUS RunOne(EFI_HANDLE Driver, EFI_HANDLE Controller, EFI_HANDLE Child, DiagMode Mode,
                  CONST CHAR8 *Language) {
  // Both protocol versions are read through this one type, because their interfaces have the same
  // layout.
  EFI_DRIVER_DIAGNOSTICS_PROTOCOL *Diagnostics = nullptr;
  EFI_STATUS Status = EFI_UNSUPPORTED;
  // A language of the newer form ("en-US") asks version 2 only, an older three-letter
  // code the older protocol only; without a language version 2 is tried first.
  BOOLEAN NewForm = Language == nullptr || (Language[0] != 0 && Language[1] != 0 && Language[2] == '-');
  // With "en-US" only this open is tried and its failure is final. "eng" has 'g' at index 2, so it
  // skips this step and opens the older protocol in the last branch. The form test above stops at
  // a terminator, so a one-letter text is not read past its end.
  if (NewForm) {
    Status = gBS->OpenProtocol(Driver, &gEfiDriverDiagnostics2ProtocolGuid,
                               reinterpret_cast<VOID **>(&Diagnostics), gImageHandle, nullptr,
                               EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  }
  if ((EFI_ERROR(Status) || Diagnostics == nullptr) && Language == nullptr) {
    Status =
        gBS->OpenProtocol(Driver, &gEfiDriverDiagnosticsProtocolGuid, reinterpret_cast<VOID **>(&Diagnostics),
                          gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  } else if (!NewForm) {
    Status =
        gBS->OpenProtocol(Driver, &gEfiDriverDiagnosticsProtocolGuid, reinterpret_cast<VOID **>(&Diagnostics),
                          gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  }
  // An open that succeeds without giving an interface counts as unsupported, so the block below
  // never dereferences null.
  if (!EFI_ERROR(Status) && Diagnostics == nullptr) Status = EFI_UNSUPPORTED;
  if (!EFI_ERROR(Status)) {
    CHAR8 *Picked = PickDriverLanguage(Diagnostics->SupportedLanguages, Language);
    EFI_GUID *ErrorType = nullptr;
    UINTN Size = 0;
    CHAR16 *Text = nullptr;
    // DiagnoseAll keeps List away from here, so the last arm stands for Manufacturing alone.
    EFI_DRIVER_DIAGNOSTIC_TYPE Type = Mode == DiagMode::Standard   ? EfiDriverDiagnosticTypeStandard
                                      : Mode == DiagMode::Extended ? EfiDriverDiagnosticTypeExtended
                                                                   : EfiDriverDiagnosticTypeManufacturing;
    Status =
        Diagnostics->RunDiagnostics(Diagnostics, Controller, Child, Type, Picked, &ErrorType, &Size, &Text);
    // The language copy and the driver's two output buffers are this function's to free, whatever
    // status the call returned; each may still be null.
    if (Picked != nullptr) PoolFree(Picked);
    if (ErrorType != nullptr) PoolFree(ErrorType);
    if (Text != nullptr) PoolFree(Text);
  }
  // Reached on failure too, so a driver without a matching protocol still gets its line, with the
  // error as its result.
  PrintHiiMessage(-1, -1, nullptr, STR_3P_RESULT, mDriver1HiiHandle, u"DrvDiag", IndexOfHandle(Driver),
                  IndexOfHandle(Controller), IndexOfHandle(Child), Status);
  return Status;
}

// Returns EFI_NOT_FOUND when there is no driver to look at, otherwise success or the last failed
// run. A driver without controllers is skipped and does not count as a failure.
EFI_STATUS DiagnoseAll(DiagMode Mode, CONST CHAR8 *Language, BOOLEAN AllChildren, EFI_HANDLE DriverNamed,
                       EFI_HANDLE ControllerNamed, EFI_HANDLE ChildNamed) {
  EFI_HANDLE *Drivers = nullptr;
  UINTN DriverCount = 0;
  if (DriverNamed != nullptr) {
    Drivers = OneHandle(DriverNamed, &DriverCount);
    if (Drivers == nullptr) return EFI_OUT_OF_RESOURCES;
  } else {
    CONST EFI_GUID *Protocols[] = {&gEfiDriverDiagnosticsProtocolGuid, &gEfiDriverDiagnostics2ProtocolGuid,
                                   nullptr};
    // The array ends at a null entry, which the count below relies on.
    Drivers = HandlesWithAnyProtocol(Protocols);
    while (Drivers != nullptr && Drivers[DriverCount] != nullptr) DriverCount++;
  }
  if (DriverCount == 0) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_PROTOCOL_NF, mDriver1HiiHandle, u"drvdiag",
                    u"gEfiDriverDiagnosticsProtocolGuid", &gEfiDriverDiagnosticsProtocolGuid);
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_PROTOCOL_NF, mDriver1HiiHandle, u"drvdiag",
                    u"gEfiDriverDiagnostics2ProtocolGuid", &gEfiDriverDiagnostics2ProtocolGuid);
    // An array that holds just the terminator is still an allocation.
    if (Drivers != nullptr) PoolFree(Drivers);
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Result = EFI_SUCCESS;
  if (Mode == DiagMode::List) PrintHiiMessage(-1, -1, nullptr, STR_DRVDIAG_HEADER, mDriver1HiiHandle);
  for (UINTN D = 0; D < DriverCount; D++) {
    if (Mode == DiagMode::List) {
      PrintHiiMessage(-1, -1, nullptr, STR_DRVDIAG_DRIVER_HEADER, mDriver1HiiHandle,
                      IndexOfHandle(Drivers[D]));
    }
    UINTN ControllerCount = 0;
    EFI_HANDLE *Controllers = nullptr;
    if (ControllerNamed != nullptr) {
      Controllers = OneHandle(ControllerNamed, &ControllerCount);
    } else if (EFI_ERROR(CollectRelatedHandles(Drivers[D], nullptr, RelationDevice | RelationController,
                                               &ControllerCount, &Controllers))) {
      // A failed lookup is handled like a driver that manages nothing, so the walk goes on to the
      // next driver.
      ControllerCount = 0;
    }
    if (ControllerCount == 0) {
      if (Mode == DiagMode::List)
        PrintHiiMessage(-1, -1, nullptr, STR_DRVDIAG_DRIVER_NO_HANDLES, mDriver1HiiHandle);
      if (Controllers != nullptr) PoolFree(Controllers);
      continue;
    }
    if (Mode == DiagMode::List) PrintColored(-1, -1, u"\r\n");
    for (UINTN C = 0; C < ControllerCount; C++) {
      UINTN ChildCount = 0;
      EFI_HANDLE *Children = nullptr;
      // With -c the children are looked up for this driver and controller pair; without it the
      // array holds the named child or stays empty.
      if (AllChildren) {
        if (EFI_ERROR(CollectRelatedHandles(Drivers[D], Controllers[C], RelationDevice | RelationChild,
                                            &ChildCount, &Children))) {
          ChildCount = 0;
        }
      } else {
        Children = OneHandle(ChildNamed, &ChildCount);
      }
      // An empty child array still gives one pass, with a null child, so the controller itself is
      // listed or diagnosed. With two children K runs over 0 and 1; with none it is 0 once and
      // Children is not read.
      for (UINTN K = 0; K < (ChildCount == 0 ? 1 : ChildCount); K++) {
        EFI_HANDLE Child = ChildCount == 0 ? nullptr : Children[K];
        if (Mode == DiagMode::List) {
          PrintHiiMessage(-1, -1, nullptr, STR_DRVDIAG_ITEM_LINE, mDriver1HiiHandle,
                          IndexOfHandle(Drivers[D]), IndexOfHandle(Controllers[C]), IndexOfHandle(Child));
        } else {
          EFI_STATUS Status = RunOne(Drivers[D], Controllers[C], Child, Mode, Language);
          // A later success does not clear an earlier error, but a later error replaces it:
          // Success, Unsupported, Success ends as Unsupported.
          if (EFI_ERROR(Status)) Result = Status;
        }
      }
      if (Children != nullptr) PoolFree(Children);
    }
    if (Controllers != nullptr) PoolFree(Controllers);
  }
  PoolFree(Drivers);
  return Result;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandDrvdiag(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SHELL_STATUS Result = Driver1Begin();
  if (Result != SHELL_SUCCESS) return Result;
  ListLink *List = nullptr;
  Result = Driver1ParseOptions(kDrvdiagOptions, u"drvdiag", &List);
  if (Result != SHELL_SUCCESS) return Result;

  UINTN Modes = (OptionIsPresent(List, u"-s") ? 1 : 0) + (OptionIsPresent(List, u"-e") ? 1 : 0) +
                (OptionIsPresent(List, u"-m") ? 1 : 0);
  // The handles sit at positions 1 to 3 and position 0 is counted as well, so a full command line
  // counts 4. The modes exclude each other: -s with -e makes Modes 2 and gets the same message as
  // too many words.
  if (CountPositionalArguments(List) > 4 || Modes > 1) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_TOO_MANY, mDriver1HiiHandle, u"drvdiag");
    Result = SHELL_INVALID_PARAMETER;
  }
  if (OptionIsPresent(List, u"-l") && OptionValueText(List, u"-l") == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_NO_VALUE, mDriver1HiiHandle, u"drvdiag", u"-l");
    Result = SHELL_INVALID_PARAMETER;
  }
  // Driver, controller and child. A word that names no handle is refused: taking it as
  // "not given" would diagnose every driver.
  EFI_HANDLE Handles[3] = {};
  // The first refused word ends the loop, and an earlier refusal keeps it from starting. A word
  // that is absent leaves its handle null.
  for (UINTN I = 0; I < 3 && Result == SHELL_SUCCESS; I++) {
    CONST CHAR16 *Word = PositionalArgument(List, I + 1);
    if (Word != nullptr && EFI_ERROR(HandleFromWord(Word, &Handles[I]))) {
      PrintHiiMessage(-1, -1, nullptr, STR_GEN_INV_HANDLE, mDriver1HiiHandle, u"drvdiag", Word);
      Result = SHELL_INVALID_PARAMETER;
    }
  }
  BOOLEAN AllChildren = OptionIsPresent(List, u"-c");
  // Asking for all children contradicts naming one; this refusal sets the status but prints
  // nothing.
  if (Result == SHELL_SUCCESS && AllChildren && Handles[2] != nullptr) Result = SHELL_INVALID_PARAMETER;
  if (Result == SHELL_SUCCESS) {
    // At most one of the three options is present by now, so the order of these tests does not
    // matter.
    DiagMode Mode = OptionIsPresent(List, u"-s")   ? DiagMode::Standard
                    : OptionIsPresent(List, u"-e") ? DiagMode::Extended
                    : OptionIsPresent(List, u"-m") ? DiagMode::Manufacturing
                                                   : DiagMode::List;
    CHAR8 *Language = Driver1AsciiLanguage(OptionValueText(List, u"-l"));
    Result =
        Driver1StatusToShell(DiagnoseAll(Mode, Language, AllChildren, Handles[0], Handles[1], Handles[2]));
    if (Language != nullptr) PoolFree(Language);
  }
  // Every path after a successful parse ends here, refusals included, so the list is released
  // exactly once.
  ReleaseArgumentList(List);
  return Result;
}
