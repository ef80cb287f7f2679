// Word wrap of display texts: blanks, words longer than the line, wide glyphs and the
// line breaks.
#include <HostPlatform/Platform.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <gtest/gtest.h>

#include "Vintrel.h"

namespace {

// Every line of Text cut at Width, each with its leading glyph mark shown as "<n>" or "<w>".
std::vector<std::string> Cut(const char16_t *Text, UINTN Width) {
  std::vector<std::string> Lines;
  UINTN Glyph = 1;
  UINTN Index = 0;
  CHAR16 *Line = nullptr;
  while (CutDisplayLine(reinterpret_cast<const CHAR16 *>(Text), Width, &Glyph, &Index, &Line) != 0) {
    std::u16string Shown;
    for (const CHAR16 *C = Line; *C != 0; C++) {
      if (*C == NARROW_CHAR) {
        Shown += u"<n>";
      } else if (*C == WIDE_CHAR) {
        Shown += u"<w>";
      } else {
        Shown += *C;
      }
    }
    Lines.push_back(host::Utf8FromUcs2(Shown));
    PoolFree(Line);
    if (Lines.size() > 100) break;  // a cut that never advances
  }
  return Lines;
}

TEST(CutDisplayLine, WrapsAtBlanksCutsLongWordsAndFollowsTheMarks) {
  host::Platform P;
  UefiBootServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
  struct Case {
    const char16_t *Text;
    UINTN Width;
    std::vector<std::string> Lines;
  };
  const Case Cases[] = {
      {u"Short", 10, {"<n>Short"}},
      {u"ab cdef", 4, {"<n>ab", "<n>cdef"}},
      {u"abc def", 3, {"<n>abc", "<n>def"}},
      {u"one two three four", 9, {"<n>one two", "<n>three", "<n>four"}},
      {u"Unbreakable", 4, {"<n>Unbr", "<n>eaka", "<n>ble"}},
      {u"a\r\nb\n\rc\n\nd", 5, {"<n>a", "<n>b", "<n>c", "<n>", "<n>d"}},
      {u"\xFFF1wide glyphs", 12, {"<n><w>wide", "<w>glyphs"}},
      {u"\xFFF1wide glyphs", 6, {"<n><w>wid", "<w>e", "<w>gly", "<w>phs"}},
      {u"\xFFF1"
       u"ab\xFFF0"
       u"cd",
       5,
       {"<n><w>ab<n>c", "<n>d"}},
      {u"\xFFF1W", 1, {"<n><w>W"}},  // wider than the line: taken alone
      {u"\xFFF0\rtext", 10, {"<n>text"}},
      {u"", 5, {}},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(Cut(C.Text, C.Width), C.Lines) << host::Utf8FromUcs2(C.Text) << " at " << C.Width;
  }
  UINTN Glyph = 1;
  UINTN Index = 0;
  CHAR16 *Line = nullptr;
  EXPECT_EQ(CutDisplayLine(reinterpret_cast<const CHAR16 *>(u"text"), 0, &Glyph, &Index, &Line), 0);
  EXPECT_EQ(Line, nullptr);
  Glyph = 0;
  EXPECT_EQ(CutDisplayLine(reinterpret_cast<const CHAR16 *>(u"text"), 4, &Glyph, &Index, &Line), 0);
  EXPECT_EQ(CutDisplayLine(nullptr, 4, &Glyph, &Index, &Line), 0);
}

}  // namespace
