// A typical shell line formatted into a UCS-2 buffer by the engine, beside the C
// library's swprintf on the same line. swprintf writes wchar_t (32-bit here) and knows
// no %r, so it gets the status name as a string; the engine also turns the line feed
// into CR LF.
#include <Library/PrintLib.h>
#include <benchmark/benchmark.h>

#include <cwchar>

namespace {

void EngineShellLine(benchmark::State &State) {
  CHAR16 Buffer[256];
  const CHAR16 *Name = u"FS0:\\EFI\\Boot\\bootx64.efi";
  const CHAR16 *Kind = u"File";
  for (auto _ : State) {
    UINTN Length = WideFormat(Buffer, sizeof(Buffer), u"%-32s %-6s %8d 0x%08x %r\n", Name, Kind, 123456,
                              0x1F2E3Du, EFI_NOT_FOUND);
    benchmark::DoNotOptimize(Length);
    benchmark::DoNotOptimize(Buffer);
  }
}
BENCHMARK(EngineShellLine);

void SwprintfShellLine(benchmark::State &State) {
  wchar_t Buffer[256];
  const wchar_t *Name = L"FS0:\\EFI\\Boot\\bootx64.efi";
  const wchar_t *Kind = L"File";
  const wchar_t *Status = L"Not Found";
  for (auto _ : State) {
    int Length =
        std::swprintf(Buffer, 256, L"%-32ls %-6ls %8d 0x%08X %ls\n", Name, Kind, 123456, 0x1F2E3Du, Status);
    benchmark::DoNotOptimize(Length);
    benchmark::DoNotOptimize(Buffer);
  }
}
BENCHMARK(SwprintfShellLine);

}  // namespace

BENCHMARK_MAIN();
