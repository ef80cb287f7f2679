// IPv4 option checks and copying.
#include "Ip4Option.h"

#include <Library/BaseMemoryLib.h>

namespace {

constexpr UINT8 kEnd = 0x00;
constexpr UINT8 kNoOperation = 0x01;
constexpr UINT8 kRecordRoute = 0x07;
constexpr UINT8 kLooseSourceRoute = 0x83;
constexpr UINT8 kStrictSourceRoute = 0x89;
constexpr UINT8 kCopyFlag = 0x80;
constexpr UINT32 kMaxOptions = 40;

// Walks the options up to an end-of-options byte; Step sees (type, start, length) of
// each option but the one-byte ones and answers FALSE to stop.
template <typename F>
BOOLEAN Walk(CONST UINT8 *Options, UINT32 Length, F Step) {
  UINT32 Cursor = 0;
  while (Cursor < Length) {
    UINT8 Type = Options[Cursor];
    if (Type == kEnd) return TRUE;
    if (Type == kNoOperation) {
      Cursor++;
      continue;
    }
    if (Length - Cursor < 2) return FALSE;
    UINT8 OptionLength = Options[Cursor + 1];
    if (OptionLength < 2 || OptionLength > Length - Cursor) return FALSE;
    if (!Step(Type, Cursor, OptionLength)) return FALSE;
    Cursor += OptionLength;
  }
  return TRUE;
}

}  // namespace

BOOLEAN Ip4OptionsWellFormed(CONST UINT8 *Options, UINT32 Length, BOOLEAN Received) {
  if (Length == 0) return TRUE;
  if (Options == nullptr) return FALSE;
  return Walk(Options, Length, [&](UINT8 Type, UINT32 Start, UINT32 OptionLength) -> BOOLEAN {
    if (Type != kRecordRoute && Type != kLooseSourceRoute && Type != kStrictSourceRoute) return TRUE;
    // The pointer byte must lie inside the option too.
    if (OptionLength < 3 || (OptionLength - 3) % 4 != 0) return FALSE;
    UINT32 Pointer = Options[Start + 2];
    if (Pointer > OptionLength + 1 || Pointer % 4 != 0) return FALSE;
    if (Type == kRecordRoute) return TRUE;
    return Received ? Pointer == OptionLength + 1 : Pointer == 4;
  });
}

EFI_STATUS Ip4OptionsForFragment(CONST UINT8 *Options, UINT32 Length, BOOLEAN FirstFragment, UINT8 *Buffer,
                                 UINT32 *BufferLength) {
  if (BufferLength == nullptr || Length > kMaxOptions || (Length != 0 && Options == nullptr))
    return EFI_INVALID_PARAMETER;
  UINT8 Kept[kMaxOptions];
  UINT32 KeptLength = 0;
  UINT32 Cursor = 0;
  while (Cursor < Length) {
    UINT8 Type = Options[Cursor];
    if (Type == kEnd) break;
    if (Type == kNoOperation) {
      Kept[KeptLength++] = Type;
      Cursor++;
      continue;
    }
    // A malformed tail is not copied (outgoing options were checked before).
    if (Length - Cursor < 2) break;
    UINT32 OptionLength = Options[Cursor + 1];
    if (OptionLength < 2 || OptionLength > Length - Cursor) break;
    if (FirstFragment || (Type & kCopyFlag) != 0) {
      MemCopy(Kept + KeptLength, Options + Cursor, OptionLength);
      KeptLength += OptionLength;
    }
    Cursor += OptionLength;
  }
  if (KeptLength == 0) {
    *BufferLength = 0;
    return EFI_SUCCESS;
  }
  UINT32 Needed = (KeptLength + 3) & ~3u;  // the end byte, when one is added, falls in the padding
  if (Buffer == nullptr || *BufferLength < Needed) {
    *BufferLength = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  MemClear(Buffer, Needed);
  MemCopy(Buffer, Kept, KeptLength);
  *BufferLength = Needed;
  return EFI_SUCCESS;
}
