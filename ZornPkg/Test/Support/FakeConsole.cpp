/*
 * Sends text from the output protocol both into a flat log and, character by character, onto a
 * screen grid, and feeds key reads from a queue. The callbacks find their console through the
 * static Current, which the constructor sets and the destructor clears, so one console can be live
 * at a time. gST is patched on construction and written again on destruction, so the same table
 * should be in place at both moments.
 */
#include "FakeConsole.h"

#include <Library/UefiBootServicesTableLib.h>

namespace zorn_test {

FakeConsole *FakeConsole::Current = nullptr;

namespace {

EFI_STATUS EFIAPI FakeOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  for (; *String != 0; String++) FakeConsole::Current->Written.push_back(*String);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  FakeConsole::Current->Mode.Attribute = (INT32)Attribute;
  FakeConsole::Current->AttributesSet.push_back(Attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  FakeConsole *Self = FakeConsole::Current;
  // Positions count from zero, so an 80-column screen takes 0 to 79; a refused move leaves the
  // cursor where it was.
  if (Column >= Self->Columns || Row >= Self->Rows) return EFI_UNSUPPORTED;
  Self->Mode.CursorColumn = (INT32)Column;
  Self->Mode.CursorRow = (INT32)Row;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  FakeConsole *Self = FakeConsole::Current;
  // Blanks take the current attribute, so clearing after SetAttribute repaints the whole
  // background.
  for (auto &Cell : Self->Grid) Cell = {u' ', (UINT8)Self->Mode.Attribute};
  Self->Mode.CursorColumn = Self->Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  FakeConsole *Self = FakeConsole::Current;
  if (Self->Keys.empty()) return EFI_NOT_READY;
  *Key = Self->Keys.front();
  Self->Keys.pop_front();
  return EFI_SUCCESS;
}

// Declared ahead of its body because the constructor needs its address.
EFI_STATUS EFIAPI FakeOutputStringToGrid(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);

}  // namespace

FakeConsole::FakeConsole(UINTN Columns, UINTN Rows, INT32 Attribute)
    : Columns(Columns), Rows(Rows), Grid(Columns * Rows, Cell{u' ', (UINT8)Attribute}) {
  Current = this;
  Mode.MaxMode = 1;
  Mode.Attribute = Attribute;
  Mode.CursorVisible = TRUE;
  Out.OutputString = FakeOutputStringToGrid;
  Out.SetAttribute = FakeSetAttribute;
  Out.SetCursorPosition = FakeSetCursorPosition;
  Out.ClearScreen = FakeClearScreen;
  Out.Mode = &Mode;
  In.ReadKeyStroke = FakeReadKeyStroke;
  In.WaitForKey = &WaitEvent_;
  SavedOut_ = gST != nullptr ? gST->ConOut : nullptr;
  SavedIn_ = gST != nullptr ? gST->ConIn : nullptr;
  if (gST != nullptr) {
    gST->ConOut = &Out;
    gST->ConIn = &In;
  }
}

FakeConsole::~FakeConsole() {
  if (gST != nullptr) {
    gST->ConOut = SavedOut_;
    gST->ConIn = SavedIn_;
  }
  Current = nullptr;
}

void FakeConsole::Put(char16_t Char) {
  if (Char == u'\r') {
    Mode.CursorColumn = 0;
    return;
  }
  // Wrapping is delayed: on 80 columns, a character written in column 79 leaves the cursor at 80,
  // and only the next one moves it down. A line feed keeps its column.
  if (Char == u'\n' || Mode.CursorColumn >= (INT32)Columns) {
    Mode.CursorColumn = Char == u'\n' ? Mode.CursorColumn : 0;
    if (Mode.CursorRow + 1 < (INT32)Rows) {
      Mode.CursorRow++;
    } else {
      // On the last row the grid drops its top row and gains a blank one, so its size and the
      // cursor row stay the same.
      Grid.erase(Grid.begin(), Grid.begin() + Columns);
      Grid.insert(Grid.end(), Columns, Cell{u' ', (UINT8)Mode.Attribute});
    }
    if (Char == u'\n') return;
  }
  if (Char == u'\b') {
    if (Mode.CursorColumn > 0) Mode.CursorColumn--;
    return;
  }
  Grid[Mode.CursorRow * Columns + Mode.CursorColumn] = Cell{Char, (UINT8)Mode.Attribute};
  Mode.CursorColumn++;
}

std::u16string FakeConsole::Row(UINTN RowIndex) const {
  std::u16string Text;
  for (UINTN Column = 0; Column < Columns; Column++) Text.push_back(At(Column, RowIndex).Char);
  while (!Text.empty() && Text.back() == u' ') Text.pop_back();
  return Text;
}

void FakeConsole::QueueKeys(const std::u16string &Text) {
  // Scan code 0 makes these plain characters; keys that need a scan code go through QueueKey.
  for (char16_t Char : Text) Keys.push_back(EFI_INPUT_KEY{0, Char});
}

namespace {
EFI_STATUS EFIAPI FakeOutputStringToGrid(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  FakeConsole::Current->OutputStringCalls++;
  FakeOutputString(This, String);
  for (; *String != 0; String++) FakeConsole::Current->Put(*String);
  return FakeConsole::Current->OutputStringStatus;
}
}  // namespace

}  // namespace zorn_test
