// Cost of the driver-health collection (a benchmark, not a test): every handle is asked
// as controller and, for each controller that answers, every handle as child, and a boot
// collects three times. Measured with 300 handles and three driver-health drivers: the
// repair before a boot, and one opening of the health form. The GetHealthStatus calls
// per iteration are reported as a counter.
#include <DriverHealthFixture.h>
#include <HostDevices/HiiServices.h>
#include <Library/BootManagerDriverHealth.h>
#include <Library/UefiHiiServicesLib.h>
#include <benchmark/benchmark.h>

#include <memory>

#include "../../../Library/UefiBootManagerLib/Test/BootManagerPlatform.h"
#include "Nesslin.h"

namespace {

VOID EFIAPI NoReset(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID *) {}

// The platform with Handles handles in all and three drivers of Script.
struct HealthPlatform {
  HealthPlatform(size_t Handles, const std::string &Script) {
    Hii.Install(&HiiHandle);
    UefiHiiServicesLibConstructor(M.P.FirmwareHandle(), M.P.SystemTable());
    std::vector<host_fixtures::HealthScript> Scripts;
    std::string Error;
    host_fixtures::ParseHealthScripts(Script, Scripts, Error);
    for (int I = 0; I < 3; I++)
      Drivers.push_back(std::make_unique<host_fixtures::DriverHealthFixture>(
          M.P.SystemTable(), Scripts, static_cast<UINT8>(0x20 + 0x10 * I)));
    UINTN Count = 0;
    EFI_HANDLE *All = nullptr;
    gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &All);
    gBS->FreePool(All);
    static UINT32 Marker;
    EFI_GUID Filler = {0x6C1E7B50, 0x3A24, 0x4F0E, {0x9B, 0x1D, 0x52, 0x7A, 0x10, 0x33, 0x8E, 0x40}};
    for (size_t I = Count; I < Handles; I++) {
      EFI_HANDLE H = nullptr;
      gBS->InstallMultipleProtocolInterfaces(&H, &Filler, &Marker, nullptr);
    }
    gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &All);
    gBS->FreePool(All);
    HandleCount = Count;
    // Reset is not wanted here.
    Runtime = *gRT;
    Runtime.ResetSystem = NoReset;
    gRT = &Runtime;
  }
  unsigned Calls() const {
    unsigned N = 0;
    for (const auto &D : Drivers) N += D->GetHealthCalls;
    return N;
  }
  bm_test::BootManagerPlatform M;
  host_devices::HiiServices Hii{M.P.BootServices()};
  EFI_HANDLE HiiHandle = nullptr;
  std::vector<std::unique_ptr<host_fixtures::DriverHealthFixture>> Drivers;
  EFI_RUNTIME_SERVICES Runtime{};
  UINTN HandleCount = 0;
};

// Scripts: every driver healthy as a whole, or each with a failed and a healthy controller
// (not healthy as a whole: asked per controller and child, yet nothing to repair).
const char *const kScripts[] = {"healthy/healthy", "failed/healthy"};

void BM_RepairBeforeBoot(benchmark::State &State) {
  HealthPlatform H(300, kScripts[State.range(0)]);
  unsigned Before = H.Calls();
  for (auto _ : State) BmRepairAllControllers(0);
  State.counters["GetHealthStatus"] =
      benchmark::Counter(double(H.Calls() - Before) / double(State.iterations()));
  State.counters["handles"] = double(H.HandleCount);
  State.SetLabel(kScripts[State.range(0)]);
}
BENCHMARK(BM_RepairBeforeBoot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HealthFormOpening(benchmark::State &State) {
  HealthPlatform H(300, kScripts[State.range(0)]);
  if (EFI_ERROR(nesslin::DriverHealthManagerStart(H.M.P.FirmwareHandle()))) State.SkipWithError("no manager");
  unsigned Before = H.Calls();
  EFI_IFR_TYPE_VALUE Value{};
  EFI_BROWSER_ACTION_REQUEST Request = 0;
  for (auto _ : State) {
    nesslin::DriverHealthFormAction(nullptr, EFI_BROWSER_ACTION_FORM_OPEN, nesslin::StatusFormQuestion, 0,
                                    &Value, &Request);
    nesslin::DriverHealthFormAction(nullptr, EFI_BROWSER_ACTION_FORM_CLOSE, nesslin::StatusFormQuestion, 0,
                                    &Value, &Request);
  }
  State.counters["GetHealthStatus"] =
      benchmark::Counter(double(H.Calls() - Before) / double(State.iterations()));
  State.SetLabel(kScripts[State.range(0)]);
  nesslin::DriverHealthManagerStop();
}
BENCHMARK(BM_HealthFormOpening)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
