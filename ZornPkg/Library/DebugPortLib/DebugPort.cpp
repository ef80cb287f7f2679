// Debug messages and assertion reports on the hypervisor's debug console.
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#if defined(ZORN_FLAVOUR_HOST)
#include <Library/HostMachineSeam.h>
#endif

#include <Library/PrintLib.h>

namespace {

// The port is probed at most once per image.
BOOLEAN mDebugPortProbed = FALSE;
// Meaningful only once mDebugPortProbed is TRUE; later calls reuse it instead of reading the port
// again.
BOOLEAN mDebugPortAnswered = FALSE;

VOID WriteToPort(CONST CHAR8 *Text, UINTN Length) {
  PortWriteByteString(DEBUG_PORT_ADDRESS, Length, Text);
}

}  // namespace

extern "C" {

// FALSE makes a failed assertion spin in CpuDeadLoop; an image sets TRUE to stop in CpuBreakpoint
// instead.
BOOLEAN gAssertStopsWithBreakpoint = FALSE;

BOOLEAN EFIAPI DebugPortPresent(VOID) {
  if (!mDebugPortProbed) {
    mDebugPortProbed = TRUE;
    mDebugPortAnswered = (BOOLEAN)(IoRead8(DEBUG_PORT_ADDRESS) == DEBUG_PORT_ANSWER);
  }
  return mDebugPortAnswered;
}

// Writes without probing, so a direct caller checks DebugPortPresent first, as EmitDebugMessage
// does.
VOID EFIAPI DebugPortPrint(CONST CHAR8 *Format, VA_LIST Marker) {
  CHAR8 Buffer[DEBUG_MESSAGE_BUFFER_SIZE];
  // The buffer size bounds the message: 300 characters are cut to DEBUG_MESSAGE_BUFFER_SIZE - 1,
  // which is 255 in the tests.
  UINTN Length = PrintFormatWorker(Buffer, sizeof(Buffer), 0, Format, Marker);
  WriteToPort(Buffer, Length);
}

VOID EFIAPI EmitDebugMessage(UINTN ErrorLevel, CONST CHAR8 *Format, ...) {
  if (!DebugPortPresent()) {
    return;
  }
  VA_LIST Marker;
  VA_START(Marker, Format);
  DebugPortPrint(Format, Marker);
  VA_END(Marker);
}

VOID EFIAPI ReportAssertionAndHalt(CONST CHAR8 *FileName, UINTN LineNumber, CONST CHAR8 *Description) {
  CHAR8 Buffer[DEBUG_MESSAGE_BUFFER_SIZE];
  // Formatted before the port is probed, because the host hook below needs the text even when no
  // port answers.
  UINTN Length = AsciiFormatInto(Buffer, sizeof(Buffer), "ASSERT %a(%Lu): %a\n", FileName, (UINT64)LineNumber,
                                 Description);
  if (DebugPortPresent()) {
    WriteToPort(Buffer, Length);
  }
#if defined(ZORN_FLAVOUR_HOST)
  // The hook runs before the stop, since code after CpuDeadLoop may never be reached.
  if (gHostMachineModel != NULL && gHostMachineModel->AssertionReported != NULL) {
    gHostMachineModel->AssertionReported(gHostMachineModel->Context, Buffer);
  }
#endif
  if (gAssertStopsWithBreakpoint) {
    CpuBreakpoint();
  } else {
    CpuDeadLoop();
  }
}

BOOLEAN EFIAPI DebugCodeOn(VOID) { return TRUE; }
BOOLEAN EFIAPI DebugPrintOn(VOID) { return TRUE; }

}  // extern "C"
