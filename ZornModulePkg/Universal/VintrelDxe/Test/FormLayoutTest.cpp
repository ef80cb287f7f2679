// The regions of a form for screen areas of each shape, and the help column's pages.
#include <gtest/gtest.h>

#include "FormLayout.h"

namespace {

// Checks the layout arithmetic on plain numbers, with no firmware behind it. One table pins the
// rows and columns of accepted areas, and a second lists areas to refuse, followed by the lowest
// one still accepted. A third pages help texts of several lengths and follows each page from the
// end of the one before. SCOPED_TRACE puts the failing case into the message.
TEST(FormLayout, RegionsAndColumnsForEachShapeOfArea) {
  struct Case {
    const char *Name;
    UINTN Right, Bottom, Top, HotKeys;
    BOOLEAN FrontPage, Modal;
    UINTN Footer, St, Sb, First, Last, Rows;
    UINT16 Prompt, Value, Help;
    UINTN PromptCol, ValueCol, HelpCol, ArrowCol;
  } Cases[] = {
      {"80x25 two hot keys", 80, 25, 0, 2, FALSE, FALSE, 4, 3, 20, 4, 18, 15, 27, 27, 23, 3, 30, 57, 55},
      {"100x31", 100, 31, 0, 0, FALSE, FALSE, 4, 3, 26, 4, 24, 21, 33, 34, 30, 3, 36, 70, 68},
      {"modal 80x25", 80, 25, 0, 0, FALSE, TRUE, 4, 3, 20, 4, 18, 15, 27, 27, 23, 16, 43, 57, 55},
      {"front page", 80, 25, 0, 3, TRUE, FALSE, 5, 6, 19, 7, 17, 11, 27, 27, 23, 3, 30, 57, 55},
      // The smallest area the test accepts for the front-page class: B - T = F + 11.
      {"smallest front page", 80, 17, 2, 0, TRUE, FALSE, 4, 8, 12, 9, 10, 2, 27, 27, 23, 3, 30, 57, 55},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    FormLayout L = {};
    // The screen is 100x31 in each case, so the 80-column areas are smaller than it. For 80x25
    // with two hot keys the footer takes 4 rows: the statement area ends at 25 - 4 - 1 = 20, and
    // rows 4 to 18 make 15. Three margin columns plus the spans 27, 27 and 23 add up to 80.
    ASSERT_EQ(ComputeFormLayout(100, 31, 0, C.Right, C.Top, C.Bottom, C.HotKeys, C.FrontPage, C.Modal, &L),
              EFI_SUCCESS);
    EXPECT_EQ(L.FooterHeight, C.Footer);
    EXPECT_EQ(L.StatementTop, C.St);
    EXPECT_EQ(L.StatementBottom, C.Sb);
    EXPECT_EQ(L.FirstRow, C.First);
    EXPECT_EQ(L.LastRow, C.Last);
    EXPECT_EQ(L.Rows, C.Rows);
    EXPECT_EQ(L.PromptSpan, C.Prompt);
    EXPECT_EQ(L.ValueSpan, C.Value);
    EXPECT_EQ(L.HelpSpan, C.Help);
    EXPECT_EQ(L.PromptColumn, C.PromptCol);
    EXPECT_EQ(L.ValueColumn, C.ValueCol);
    EXPECT_EQ(L.HelpColumn, C.HelpCol);
    EXPECT_EQ(L.ArrowColumn, C.ArrowCol);
  }
}

TEST(FormLayout, RefusesAreasOffScreenTooNarrowOrTooLow) {
  // F is the footer height. Rows 5 to 19 are 14 = 4 + 10, one too few; six hot keys raise F to 6,
  // so 16 rows fall short as well.
  struct Case {
    const char *Name;
    UINTN Left, Right, Top, Bottom, HotKeys;
  } Cases[] = {
      {"2 columns wide", 10, 12, 0, 25, 0},
      {"F + 10 rows high", 0, 80, 5, 19, 0},
      {"F + 10 rows with six hot keys", 0, 80, 0, 16, 6},
      {"right of the screen", 0, 81, 0, 25, 0},
      {"below the screen", 0, 80, 0, 26, 0},
      {"left not before right", 40, 40, 0, 25, 0},
      {"top not above bottom", 0, 80, 25, 25, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    FormLayout L = {};
    EXPECT_EQ(ComputeFormLayout(80, 25, C.Left, C.Right, C.Top, C.Bottom, C.HotKeys, FALSE, FALSE, &L),
              EFI_INVALID_PARAMETER);
  }
  FormLayout L = {};
  EXPECT_EQ(ComputeFormLayout(80, 25, 0, 80, 5, 20, 0, FALSE, FALSE, &L), EFI_SUCCESS) << "F + 11 rows";
}

TEST(FormLayout, HelpPagesShowEveryLineOnce) {
  // 18 lines in 10 rows need three pages, at most 9, 8 and 8 lines; 17 lines just fit in 9 + 8.
  struct Case {
    UINTN Lines, Rows, Pages;
  } Cases[] = {
      {0, 15, 1},
      {15, 15, 1},
      {16, 15, 2},
      {18, 10, 3},
      {17, 10, 2},
      // Two statement rows leave no room between the "More" marks: a line a page.
      {5, 2, 5},
      {3, 3, 1},
      {4, 3, 3},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Lines << " lines in " << C.Rows << " rows");
    HelpPaging P = PageHelp(C.Lines, C.Rows);
    EXPECT_EQ(P.Pages, C.Pages);
    UINTN Next = 0;
    for (UINTN Page = 0; Page < P.Pages; Page++) {
      UINTN First = 0, Count = 0;
      HelpPageLines(P, C.Lines, Page, &First, &Count);
      // Starting where the previous page ended rules out both gaps and repeats; the check after
      // the loop shows that the last line was reached.
      EXPECT_EQ(First, Next) << "page " << Page;
      if (C.Lines > 0) EXPECT_GE(Count, 1u) << "page " << Page;
      // Page 0 of several keeps its last row for "More (D/d)"; later ones their first.
      if (P.Pages > 1) EXPECT_LE(Count, C.Rows > 2 ? (Page == 0 ? C.Rows - 1 : C.Rows - 2) : 1u);
      Next = First + Count;
    }
    EXPECT_EQ(Next, C.Lines);
    UINTN First = 0, Count = 0;
    HelpPageLines(P, C.Lines, P.Pages, &First, &Count);
    EXPECT_EQ(Count, 0u) << "past the last page";
  }
}

}  // namespace
