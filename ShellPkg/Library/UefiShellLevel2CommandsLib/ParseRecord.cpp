// Column extraction for parse. Fields are separated by a comma that a double quote
// follows, so commas inside a field's text do not split it.
#include "ParseRecord.h"

namespace {

// The comma at or after Text that a double quote follows, or null.
CHAR16 *NextFieldSeparator(CHAR16 *Text) {
  for (; *Text != 0; Text++) {
    if (Text[0] == u',' && Text[1] == u'"') return Text;
  }
  return nullptr;
}

UINTN TextLength(CONST CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) Length++;
  return Length;
}

}  // namespace

RecordColumn ExtractRecordColumn(CHAR16 *Line, UINTN Column, CHAR16 **Field) {
  *Field = nullptr;
  if (Line == nullptr || Column == 0) return RecordColumn::Absent;
  CHAR16 *Start = Line;
  for (UINTN Move = 1; Move < Column; Move++) {
    CHAR16 *Separator = NextFieldSeparator(Start);
    if (Separator == nullptr) return Move + 1 == Column ? RecordColumn::OneShort : RecordColumn::Absent;
    Start = Separator + 1;
  }
  CHAR16 *End = NextFieldSeparator(Start);
  if (End != nullptr) *End = 0;
  while (*Start == u' ') Start++;
  if (*Start == u'"') Start++;
  UINTN Length = TextLength(Start);
  if (Length > 0 && Start[Length - 1] == u'"') Start[--Length] = 0;
  UINTN Out = 0;
  for (UINTN In = 0; In < Length; In++) {
    if (Start[In] == u'^' && (Start[In + 1] == u'^' || Start[In + 1] == u'"')) In++;
    Start[Out++] = Start[In];
  }
  Start[Out] = 0;
  *Field = Start;
  return RecordColumn::Found;
}
