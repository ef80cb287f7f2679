// Console printing and appending formatted text to pool strings.
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

extern "C" {

UINTN EFIAPI PrintToConsole(CONST CHAR16 *Format, ...) {
  ASSERT(Format != NULL);
  // CHAR16 text must start at an even address.
  ASSERT(((UINTN)Format & BIT0) == 0);
  ASSERT(gST != NULL && gST->ConOut != NULL);
  if (Format == NULL || gST == NULL || gST->ConOut == NULL) {
    return 0;
  }
  // One extra character is reserved for the terminator. Longer text is cut to the maximum, not
  // refused.
  UINTN BufferSize = (PRINT_TO_CONSOLE_MAX_CHARACTERS + 1) * sizeof(CHAR16);
  CHAR16 *Buffer = (CHAR16 *)PoolAlloc(BufferSize);
  ASSERT(Buffer != NULL);
  if (Buffer == NULL) {
    return 0;
  }
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = WideFormatToBuffer(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  if (Length > 0) {
    EFI_STATUS Status = gST->ConOut->OutputString(gST->ConOut, Buffer);
    if (EFI_ERROR(Status)) {
      // A failed output counts as nothing printed, but control still goes on to free the buffer.
      Length = 0;
    }
  }
  PoolFree(Buffer);
  return Length;
}

// String is only read and stays with the caller. The result is a separate pool buffer for the
// caller to free, or null if the allocation fails.
CHAR16 *EFIAPI AppendFormattedList(CHAR16 *String, CONST CHAR16 *Format, VA_LIST Marker) {
  ASSERT(((UINTN)Format & BIT0) == 0);
  VA_LIST CountMarker;
  // Counting uses up its argument list, so it works on a copy and leaves Marker unread for the
  // real formatting below.
  VA_COPY(CountMarker, Marker);
  UINTN Count = PrintFormatWorker(NULL, 0, PRINT_COUNT_ONLY | PRINT_OUTPUT_UCS2 | PRINT_FORMAT_UCS2, Format,
                                  CountMarker);
  VA_END(CountMarker);
  // StrSize already includes the terminator: "12-ab" takes 12 bytes, and 3 more characters make
  // 18. Without a String the terminator is added explicitly.
  UINTN SizeRequired =
      String != NULL ? StrSize(String) + Count * sizeof(CHAR16) : (Count + 1) * sizeof(CHAR16);
  CHAR16 *BufferToReturn = (CHAR16 *)PoolAlloc(SizeRequired);
  if (BufferToReturn == NULL) {
    return NULL;
  }
  // Makes the buffer a valid empty string, so that OldLength comes out as 0 when there is no
  // String.
  BufferToReturn[0] = 0;
  if (String != NULL) {
    WideCopyChecked(BufferToReturn, SizeRequired / sizeof(CHAR16), String);
  }
  UINTN OldLength = StrnLenS(BufferToReturn, SizeRequired / sizeof(CHAR16));
  // An empty formatted text leaves the copy's terminator in place.
  if (OldLength < SizeRequired / sizeof(CHAR16)) {
    // Writing starts on the old terminator, and the size given is exactly the room left: the new
    // characters and one terminator.
    WideFormatToBuffer(BufferToReturn + OldLength, (Count + 1) * sizeof(CHAR16), Format, Marker);
  }
  // The report's text is the condition exactly as written here.
  // clang-format off
  ASSERT(StrSize(BufferToReturn)==SizeRequired);
  // clang-format on
  return BufferToReturn;
}

CHAR16 *EFIAPI AppendFormatted(CHAR16 *String, CONST CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  CHAR16 *Result = AppendFormattedList(String, Format, Marker);
  VA_END(Marker);
  return Result;
}

}  // extern "C"
