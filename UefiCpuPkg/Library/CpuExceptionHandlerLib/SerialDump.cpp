// The dump goes straight to the first serial port, polled: nothing else may be up.
#include <Library/CpuExceptionHandlerLib.h>
#include <Library/IoLib.h>
#include <Library/PrintLib.h>

namespace {

constexpr UINT16 kSerialData = 0x3F8;
constexpr UINT16 kSerialLineStatus = 0x3FD;
constexpr UINT8 kTransmitHoldingEmpty = 0x20;

}  // namespace

extern "C" VOID EFIAPI SerialDumpPrint(CONST CHAR8 *Format, ...) {
  CHAR8 Buffer[256];
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = PrintFormatWorker(Buffer, sizeof Buffer, 0, Format, Marker);
  VA_END(Marker);
  for (UINTN Index = 0; Index < Length; Index++) {
    while ((IoRead8(kSerialLineStatus) & kTransmitHoldingEmpty) == 0) {
    }
    IoWrite8(kSerialData, (UINT8)Buffer[Index]);
  }
}
