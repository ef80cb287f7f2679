// The engine's layout and key loop on a console grid (host flavour, -O2): the first
// display of a form of N checkboxes (records, highlight and top, statements, help) and
// one DOWN inside the screen with the UP back (the key loop, the two records, the help),
// with the cells written per iteration as a counter.
#include <HostDevices/MachineDevices.h>
#include <HostPlatform/Platform.h>
#include <Library/BaseLib.h>
#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <vector>

#include "../../../../ZornPkg/Test/Support/FakeConsole.h"
#include "KeyLoop.h"
#include "SavedHighlight.h"
#include "Vintrel.h"

namespace {

// Measures the engine's menu building, painting and key handling against a fake console. An Engine
// sets up the host platform, the string package and a form of Count checkboxes, then points the
// engine's globals at them, so two must not be alive at once. One benchmark rebuilds the display
// in every iteration. The other two display once outside the timed loop and then feed queued keys
// to RunFormKeys. The cells counter holds the size of the console's Written from the last
// iteration.
EFI_GUID gBenchGuid = {0x6B7C8D9E, 0xA0B1, 0x42C3, {0xD4, 0xE5, 0xF6, 0x07, 0x18, 0x29, 0x3A, 0x4B}};

// Reports 80 by 25 for whatever mode is asked, matching the console and the layout computed in the
// constructor.
EFI_STATUS EFIAPI GridQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN, UINTN *Columns, UINTN *Rows) {
  *Columns = 80;
  *Rows = 25;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NoCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
  return EFI_SUCCESS;
}

struct Engine {
  host::Platform P;
  host_devices::MachineDevices Devices;
  std::unique_ptr<zorn_test::FakeConsole> Console;
  FormDisplayForm Form = {};
  FormDisplayUserInput Input = {};
  FormView View = {};
  HelpView Help = {};
  // Deques because growth at the end leaves existing elements in place. The form's list links run
  // through the statements themselves, and a vector would move them when it grew.
  std::deque<std::vector<UINT8>> OpCodes;
  std::deque<FormDisplayStatement> Statements;

  explicit Engine(size_t Count) {
    Devices.Install(P.BootServices());
    UefiBootServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
    UefiRuntimeServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
    UefiHiiServicesLibConstructor(P.FirmwareHandle(), P.SystemTable());
    Console = std::make_unique<zorn_test::FakeConsole>(80, 25);
    Console->Out.QueryMode = GridQueryMode;
    Console->Out.EnableCursor = NoCursor;
    CustomizedDisplayLibConstructor(P.FirmwareHandle(), P.SystemTable());
    gEngineHiiHandle = HiiPackagesAdd(&gBenchGuid, P.FirmwareHandle(), EngineHiiStrings, NULL);
    // Needs gEngineHiiHandle, which the line above sets, because the texts are fetched from that
    // package.
    LoadEngineStrings();
    Form.HiiHandle = gEngineHiiHandle;
    Form.FormId = 1;
    ListInit(&Form.Items);
    ListInit(&Form.KeyList);
    ListInit(&View.Menu);
    gFormData = &Form;
    gUserInput = &Input;
    ComputeFormLayout(80, 25, 0, 80, 0, 25, 0, FALSE, FALSE, &gLayout);
    gScreenArea = {0, 80, 0, 25};
    gFooterHeight = gLayout.FooterHeight;
    for (size_t I = 0; I < Count; I++) {
      std::vector<UINT8> &Op = OpCodes.emplace_back(15, 0);
      Op[0] = EFI_IFR_CHECKBOX_OP;
      Op[1] = 15;
      // Only the low byte of the string id is stored and the high byte stays 0, so this holds for
      // ids up to 255.
      Op[2] = (UINT8)STR_ENGINE_KEY_YES;
      Op[4] = (UINT8)STR_ENGINE_OPTION_MISMATCH;
      // Question ids start at 0x100 and are stored low byte first: for I = 300 the id is 0x22C,
      // stored as 0x2C, 0x02.
      Op[6] = (UINT8)(0x100 + I);
      Op[7] = (UINT8)((0x100 + I) >> 8);
      FormDisplayStatement &S = Statements.emplace_back();
      S.Signature = FORM_DISPLAY_STATEMENT_SIGNATURE;
      S.OpCode = reinterpret_cast<EFI_IFR_OP_HEADER *>(Op.data());
      S.Value.Kind = EFI_IFR_TYPE_BOOLEAN;
      ListInit(&S.NestedStatements);
      ListInit(&S.Options);
      ListAppend(&Form.Items, &S.Link);
    }
  }
  // The globals point into this object, so they are cleared before its members go. P is declared
  // first and therefore destroyed last, after everything set up on it.
  ~Engine() {
    FreeMenu(&View.Menu);
    FreeHelp(Help);
    ClearSavedHighlight();
    gFormData = NULL;
    gUserInput = NULL;
    FreeEngineStrings();
    HiiPackagesRemove(gEngineHiiHandle);
    CustomizedDisplayLibDestructor(P.FirmwareHandle(), P.SystemTable());
    Console.reset();
  }
  // Frees the previous menu and help first so that iterations don't pile them up. The highlight is
  // chosen from the records BuildMenu makes, and painting needs the chosen top.
  void FirstDisplay() {
    FreeMenu(&View.Menu);
    FreeHelp(Help);
    BuildMenu(&View.Menu, &Form, gLayout);
    ChooseHighlightAndTop(View, &Form, &Input, gLayout.Rows);
    RepaintStatements(View);
    UpdateHelp(View, Help, TRUE);
  }
};

void FirstDisplay(benchmark::State &State) {
  Engine E(static_cast<size_t>(State.range(0)));
  size_t Cells = 0;
  for (auto _ : State) {
    E.Console->Written.clear();
    // Without this, the highlight saved by one iteration could steer the next.
    ClearSavedHighlight();
    E.FirstDisplay();
    Cells = E.Console->Written.size();
  }
  State.counters["cells"] = static_cast<double>(Cells);
}
BENCHMARK(FirstDisplay)->Arg(30)->Arg(1000)->Unit(benchmark::kMicrosecond);

void DownAndUp(benchmark::State &State) {
  Engine E(static_cast<size_t>(State.range(0)));
  E.FirstDisplay();
  size_t Cells = 0;
  for (auto _ : State) {
    E.Console->Written.clear();
    E.Console->QueueKey({SCAN_DOWN, 0});
    E.Console->QueueKey({SCAN_UP, 0});
    // ESC is queued last to end the key loop. UP has by then undone DOWN, so the next iteration
    // starts from the same highlight.
    E.Console->QueueKey({SCAN_ESC, 0});
    RunFormKeys(E.View, E.Help, &E.Form, &E.Input);
    Cells = E.Console->Written.size();
  }
  State.counters["cells"] = static_cast<double>(Cells);
}
BENCHMARK(DownAndUp)->Arg(30)->Arg(1000)->Unit(benchmark::kMicrosecond);

void PageDownAndUp(benchmark::State &State) {
  Engine E(static_cast<size_t>(State.range(0)));
  E.FirstDisplay();
  size_t Cells = 0;
  for (auto _ : State) {
    E.Console->Written.clear();
    E.Console->QueueKey({SCAN_PAGE_DOWN, 0});
    E.Console->QueueKey({SCAN_PAGE_UP, 0});
    E.Console->QueueKey({SCAN_ESC, 0});
    RunFormKeys(E.View, E.Help, &E.Form, &E.Input);
    Cells = E.Console->Written.size();
  }
  State.counters["cells"] = static_cast<double>(Cells);
}
// Even 30 checkboxes are more than the 25 screen rows, so paging has somewhere to go in the
// smaller form too.
BENCHMARK(PageDownAndUp)->Arg(30)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
