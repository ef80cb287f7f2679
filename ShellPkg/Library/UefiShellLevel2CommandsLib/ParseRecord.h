// Reading one column of a standard-format record: comma-separated fields, each in
// double quotes, where a caret escapes a following caret or double quote.
#pragma once

#include <Base.h>

enum class RecordColumn {
  Found,    // the field is in *Field
  Absent,   // column 0, or the record is more than one column short: nothing to show
  OneShort  // the record has exactly one column fewer than asked for
};

// Finds column Column of Line (column 1 is the record kind) and unescapes it in place:
// *Field then points into Line at a NUL-ended text. Line is changed.
RecordColumn ExtractRecordColumn(CHAR16 *Line, UINTN Column, CHAR16 **Field);
