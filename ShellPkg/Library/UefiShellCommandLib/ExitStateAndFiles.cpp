// The exit and echo state, and the hex-row printer.
#include <Library/ShellCommandLib.h>
#include <Library/ShellLib.h>

#include "../UefiShellLib/FoundationLibs.h"

// The code is stored on every call, even on one that clears the request: (FALSE, 3) and then
// (TRUE, 4) leave nothing pending, but 4 as the exit code.
extern "C" VOID EFIAPI RecordExitRequest(BOOLEAN ScriptOnly, UINT64 Code) {
  mShellExitCode = Code;
  if (!mShellExitPending) {
    mShellExitPending = TRUE;
    mShellExitScriptOnly = ScriptOnly;
  } else {
    // A second request clears the first (the script runner ends a script-only exit so).
    mShellExitPending = FALSE;
    mShellExitScriptOnly = FALSE;
  }
}

extern "C" BOOLEAN EFIAPI ShellCommandGetExit(VOID) {
  return mShellExitPending;
}
extern "C" BOOLEAN EFIAPI ShellCommandGetScriptExit(VOID) {
  return mShellExitScriptOnly;
}
extern "C" UINT64 EFIAPI ShellCommandGetExitCode(VOID) {
  return mShellExitCode;
}
extern "C" BOOLEAN EFIAPI ShellCommandGetEchoState(VOID) {
  return mScriptEchoOn;
}
extern "C" VOID EFIAPI ShellCommandSetEchoState(BOOLEAN State) {
  mScriptEchoOn = State;
}

extern "C" VOID EFIAPI PrintHexRows(UINTN Indent, UINTN Offset, UINTN DataSize, VOID *Data) {
  static CONST CHAR8 kHex[] = "0123456789ABCDEF";
  CONST UINT8 *Bytes = (CONST UINT8 *)Data;
  // Null data prints nothing, whatever DataSize says.
  if (Bytes == nullptr) return;
  while (DataSize != 0) {
    UINTN Count = MIN((UINTN)16, DataSize);
    // Zero-filled, so both texts end in a null however few bytes the row has. A last row of 4
    // bytes gives 12 hex characters, which %-48a pads to 48 so that the text column stays aligned.
    CHAR8 HexText[16 * 3 + 1] = {};
    CHAR8 CharText[16 + 1] = {};
    for (UINTN Index = 0; Index < Count; Index++) {
      UINT8 Byte = Bytes[Index];
      HexText[Index * 3] = kHex[Byte >> 4];
      HexText[Index * 3 + 1] = kHex[Byte & 0xF];
      HexText[Index * 3 + 2] = (Index == 7) ? '-' : ' ';
      CharText[Index] = (Byte >= 0x20 && Byte <= 0x7E) ? (CHAR8)Byte : '.';
    }
    // Only the low 32 bits of the offset are shown.
    PrintColored(-1, -1, u"%*a%08X: %-48a *%a*\r\n", Indent, "", (UINT32)Offset, HexText, CharText);
    Bytes += Count;
    Offset += Count;
    DataSize -= Count;
  }
}
