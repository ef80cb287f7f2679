// A console for unit tests: text output onto a screen grid of characters and
// attributes (with the cursor), and text input from a script of keys. Installs itself
// as the system table's ConOut and ConIn; the destructor puts the old ones back.
#pragma once

#include <Uefi.h>

#include <deque>
#include <string>
#include <vector>

namespace zorn_test {

class FakeConsole {
 public:
  FakeConsole(UINTN Columns = 80, UINTN Rows = 25, INT32 Attribute = 0x07);
  ~FakeConsole();
  FakeConsole(const FakeConsole &) = delete;
  FakeConsole &operator=(const FakeConsole &) = delete;

  struct Cell {
    char16_t Char = u' ';
    UINT8 Attribute = 0x07;
  };

  // The text of one row without trailing blanks.
  std::u16string Row(UINTN Row) const;
  const Cell &At(UINTN Column, UINTN Row) const { return Grid[Row * Columns + Column]; }
  // Every string OutputString received, joined, and how many calls it had; it answers
  // OutputStringStatus (after taking the text).
  std::u16string Written;
  unsigned OutputStringCalls = 0;
  EFI_STATUS OutputStringStatus = EFI_SUCCESS;

  void QueueKeys(const std::u16string &Keys);
  void QueueKey(EFI_INPUT_KEY Key) { Keys.push_back(Key); }

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Out{};
  SIMPLE_TEXT_OUTPUT_MODE Mode{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL In{};
  UINTN Columns;
  UINTN Rows;
  std::vector<Cell> Grid;
  std::deque<EFI_INPUT_KEY> Keys;
  std::vector<UINTN> AttributesSet;  // every SetAttribute call

  static FakeConsole *Current;

  // Writes one character at the cursor with the current attribute (CR, LF, BS move).
  void Put(char16_t Char);

 private:
  char WaitEvent_ = 0;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *SavedOut_;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *SavedIn_;
};

}  // namespace zorn_test
