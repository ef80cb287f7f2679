// A console for the shell-core tests: a screen grid of characters and attributes with a
// cursor that wraps and scrolls like a firmware text console, and scripted keys (with
// scan codes and shift states) behind the simple and extended text input interfaces.
// Installs itself into the fake boot services' system table; protocol installs and
// CRC-32 are the fake boot services' own.
#pragma once

#include <Protocol/SimpleTextIn.h>
#include <Protocol/SimpleTextInEx.h>
#include <Protocol/SimpleTextOut.h>

#include <deque>
#include <list>
#include <string>
#include <vector>

#include "FakeBootServices.h"

namespace shell_test {

class KeyScriptConsole {
 public:
  KeyScriptConsole(zorn_test::FakeBootServices &Services, UINTN Columns, UINTN Rows);
  ~KeyScriptConsole();

  // Scripted input.
  void Type(const std::u16string &Text);
  void Key(UINT16 ScanCode, CHAR16 Character = 0, UINT32 ShiftState = 0);
  void ControlKey(CHAR16 Character);
  size_t KeysLeft() const { return Keys.size(); }

  // The screen: one row's text with trailing blanks removed, one cell's attribute.
  std::u16string Row(UINTN Row) const;
  UINT32 AttributeAt(UINTN Column, UINTN Row) const;
  std::u16string Screen() const;  // every row joined with "\n"

  UINTN Columns;
  UINTN Rows;
  std::vector<CHAR16> Cells;
  std::vector<UINT32> Attributes;
  SIMPLE_TEXT_OUTPUT_MODE Mode{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Out{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL In{};
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL InEx{};
  std::deque<EFI_KEY_DATA> Keys;
  std::u16string Written;  // everything written, in order
  size_t ClearCount = 0;
  std::vector<EFI_EVENT> Signalled;
  // What the code under test installed (the fake boot services' protocol database).
  const std::list<zorn_test::FakeBootServices::ProtocolEntry> &InstalledInterfaces;
  EFI_STATUS FailOutput = EFI_SUCCESS;
  static KeyScriptConsole *Current;

  void Put(CHAR16 Character);
  void LineFeed();

 private:
  zorn_test::FakeBootServices &Services_;
};

}  // namespace shell_test
