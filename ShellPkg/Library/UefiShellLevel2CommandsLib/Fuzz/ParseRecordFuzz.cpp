// Feeds arbitrary record lines to parse's column extraction: the field found always
// lies inside the line, ends inside it, and is never longer than what it came from.
//
// Input: byte 0 is the column; the rest is the line as UCS-2 (little endian).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ParseRecord.h"

namespace {

void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "ParseRecordFuzz: %s\n", What);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  UINTN Column = Data[0];
  std::vector<CHAR16> Line;
  for (size_t I = 1; I + 1 < Size; I += 2) {
    CHAR16 C = (CHAR16)(Data[I] | (Data[I + 1] << 8));
    if (C == 0) break;
    Line.push_back(C);
  }
  size_t Length = Line.size();
  Line.push_back(0);
  CHAR16 *Field = nullptr;
  RecordColumn Result = ExtractRecordColumn(Line.data(), Column, &Field);
  if (Result != RecordColumn::Found) {
    Check(Field == nullptr, "no field without a column");
    return 0;
  }
  Check(Field >= Line.data() && Field <= Line.data() + Length, "the field starts inside the line");
  size_t FieldLength = 0;
  while (Field + FieldLength < Line.data() + Line.size() && Field[FieldLength] != 0) FieldLength++;
  Check(Field + FieldLength < Line.data() + Line.size(), "the field ends inside the line");
  Check(FieldLength <= Length, "the field is no longer than the line");
  return 0;
}
