/*
 * Simulates a text console in memory, with a queue of scripted keys as its keyboard. The
 * constructor hooks the protocol functions into the fake system table and boot services, and those
 * functions find their console through the Current pointer. Output runs from OutString through Put
 * and LineFeed into a grid of characters and attributes, at the cursor kept in Mode. Tests queue
 * keys first, run the code that reads them, and then inspect the grid.
 */
#include "KeyScriptConsole.h"

#include <cstring>

namespace shell_test {

// One console can be in use at a time: a newer one takes over the pointer, and destroying either
// clears it.
KeyScriptConsole *KeyScriptConsole::Current = nullptr;

namespace {

// Valid only while a console exists, since the pointer is followed unchecked.
KeyScriptConsole &Self() {
  return *KeyScriptConsole::Current;
}

EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *String) {
  // An error set in FailOutput is returned before anything is written, so a failed call leaves the
  // grid and cursor alone.
  if (EFI_ERROR(Self().FailOutput)) return Self().FailOutput;
  for (; *String != 0; String++) Self().Put(*String);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutTest(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *) {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Mode, UINTN *Columns, UINTN *Rows) {
  if (Mode != 0) return EFI_UNSUPPORTED;
  *Columns = Self().Columns;
  *Rows = Self().Rows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Mode) {
  return Mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI OutSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Attribute) {
  // Affects only what is written or cleared from now on; cells already on the screen keep their
  // attributes.
  Self().Mode.Attribute = (INT32)Attribute;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutClear(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
  KeyScriptConsole &C = Self();
  std::fill(C.Cells.begin(), C.Cells.end(), u' ');
  // The whole screen takes the current attribute, so a colour set just before clearing fills it.
  std::fill(C.Attributes.begin(), C.Attributes.end(), (UINT32)C.Mode.Attribute);
  C.Mode.CursorColumn = 0;
  C.Mode.CursorRow = 0;
  C.ClearCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutSetCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Column, UINTN Row) {
  // A refused position leaves the cursor where it was, which keeps the cell index computed in Put
  // inside the grid.
  if (Column >= Self().Columns || Row >= Self().Rows) return EFI_UNSUPPORTED;
  Self().Mode.CursorColumn = (INT32)Column;
  Self().Mode.CursorRow = (INT32)Row;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN Visible) {
  Self().Mode.CursorVisible = Visible;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InRead(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *Key) {
  // Both input protocols draw on the same queue, so a key read through one is gone for the other.
  // This one passes on the key without its shift state.
  if (Self().Keys.empty()) return EFI_NOT_READY;
  *Key = Self().Keys.front().Key;
  Self().Keys.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InExReset(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, BOOLEAN) {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InExRead(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, EFI_KEY_DATA *Key) {
  if (Self().Keys.empty()) return EFI_NOT_READY;
  *Key = Self().Keys.front();
  Self().Keys.pop_front();
  return EFI_SUCCESS;
}

// Waiting with no scripted key left would wait forever: the script is over.
EFI_STATUS EFIAPI WaitForEvent(UINTN, EFI_EVENT *, UINTN *Index) {
  // With keys left, the first event in the list is reported as ready, whatever events were passed.
  if (Self().Keys.empty()) return EFI_DEVICE_ERROR;
  *Index = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
  // The signal is only recorded for the test to look at; no event changes state.
  Self().Signalled.push_back(Event);
  return EFI_SUCCESS;
}

// The extended input interface sits on the input handle outside the protocol
// database, so that InstalledInterfaces lists only what the code under test installed.
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Guid, VOID **Interface) {
  if (Handle == &Self().In && std::memcmp(Guid, &gEfiSimpleTextInputExProtocolGuid, sizeof(EFI_GUID)) == 0) {
    *Interface = &Self().InEx;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

}  // namespace

KeyScriptConsole::KeyScriptConsole(zorn_test::FakeBootServices &Services, UINTN ColumnsIn, UINTN RowsIn)
    : Columns(ColumnsIn),
      Rows(RowsIn),
      Cells(ColumnsIn * RowsIn, u' '),
      Attributes(ColumnsIn * RowsIn, 0x07),
      InstalledInterfaces(Services.Protocols),
      Services_(Services) {
  Current = this;
  Mode.MaxMode = 1;
  Mode.Attribute = 0x07;
  Mode.CursorVisible = TRUE;
  // The functions must stand in the order of the protocol's members. Mode is shared by address, so
  // callers see cursor and attribute changes at once.
  Out = {OutReset,        OutString, OutTest,      OutQueryMode,    OutSetMode,
         OutSetAttribute, OutClear,  OutSetCursor, OutEnableCursor, &Mode};
  In.Reset = InReset;
  In.ReadKeyStroke = InRead;
  // The addresses serve as events that are merely not null: WaitForEvent looks at the key queue
  // and not at them.
  In.WaitForKey = &In;
  InEx.Reset = InExReset;
  InEx.ReadKeyStrokeEx = InExRead;
  InEx.WaitForKeyEx = &InEx;
  auto &Bs = Services_.BootServices;
  Bs.WaitForEvent = WaitForEvent;
  Bs.SignalEvent = SignalEvent;
  Bs.HandleProtocol = HandleProtocol;
  Services_.EnableCrc32();
  auto &St = Services_.SystemTable;
  // A table's CRC32 is taken over the length given in its header, so the length has to be filled
  // in.
  St.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  St.ConOut = &Out;
  St.ConsoleOutHandle = &Out;
  St.ConIn = &In;
  St.ConsoleInHandle = &In;
}

// The services still point at the functions above, so they must not be called once the console is
// gone.
KeyScriptConsole::~KeyScriptConsole() {
  Current = nullptr;
}

void KeyScriptConsole::Type(const std::u16string &Text) {
  for (CHAR16 Character : Text) Key(SCAN_NULL, Character);
}

void KeyScriptConsole::Key(UINT16 ScanCode, CHAR16 Character, UINT32 ShiftState) {
  EFI_KEY_DATA Data{};
  Data.Key.ScanCode = ScanCode;
  Data.Key.UnicodeChar = Character;
  Data.KeyState.KeyShiftState = ShiftState;
  Keys.push_back(Data);
}

void KeyScriptConsole::ControlKey(CHAR16 Character) {
  // The shift state counts only when its valid bit is set, so the control bit alone would not do.
  Key(SCAN_NULL, Character, EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED);
}

// Moves down a row without touching the column. On the last row the grid scrolls instead: with 25
// rows, the lower 24 move up and the bottom one is blanked in the current attribute. The ranges
// overlap, hence memmove.
void KeyScriptConsole::LineFeed() {
  if ((UINTN)Mode.CursorRow + 1 < Rows) {
    Mode.CursorRow++;
    return;
  }
  std::memmove(Cells.data(), Cells.data() + Columns, (Rows - 1) * Columns * sizeof(CHAR16));
  std::memmove(Attributes.data(), Attributes.data() + Columns, (Rows - 1) * Columns * sizeof(UINT32));
  for (UINTN Column = 0; Column < Columns; Column++) {
    Cells[(Rows - 1) * Columns + Column] = u' ';
    Attributes[(Rows - 1) * Columns + Column] = (UINT32)Mode.Attribute;
  }
}

// A line feed does not return to column 0, so text needs "\r\n" to start a new line. A backspace
// moves the cursor without erasing and stops at the left edge.
void KeyScriptConsole::Put(CHAR16 Character) {
  // Keeps every character, control characters included, even after it has scrolled off or been
  // cleared.
  Written.push_back(Character);
  switch (Character) {
    case u'\n':
      LineFeed();
      return;
    case u'\r':
      Mode.CursorColumn = 0;
      return;
    case u'\b':
      if (Mode.CursorColumn > 0) Mode.CursorColumn--;
      return;
    default:
      break;
  }
  UINTN Cell = (UINTN)Mode.CursorRow * Columns + (UINTN)Mode.CursorColumn;
  Cells[Cell] = Character;
  Attributes[Cell] = (UINT32)Mode.Attribute;
  // The wrap comes as soon as the last column is filled: on 80 columns, a character at column 79
  // moves the cursor to column 0 of the next row, and in the bottom right corner it scrolls the
  // screen.
  if ((UINTN)++Mode.CursorColumn >= Columns) {
    Mode.CursorColumn = 0;
    LineFeed();
  }
}

// RowIndex must be below Rows. Trailing spaces are cut, so spaces that were really written at the
// end of a row are lost too.
std::u16string KeyScriptConsole::Row(UINTN RowIndex) const {
  std::u16string Text(Cells.begin() + RowIndex * Columns, Cells.begin() + (RowIndex + 1) * Columns);
  while (!Text.empty() && Text.back() == u' ') Text.pop_back();
  return Text;
}

UINT32 KeyScriptConsole::AttributeAt(UINTN Column, UINTN RowIndex) const {
  return Attributes[RowIndex * Columns + Column];
}

// Blank rows stay as empty lines, so 25 rows give 24 line breaks and a row's place in the text
// matches its place on the screen.
std::u16string KeyScriptConsole::Screen() const {
  std::u16string Text;
  for (UINTN Index = 0; Index < Rows; Index++) {
    if (Index != 0) Text += u"\n";
    Text += Row(Index);
  }
  return Text;
}

}  // namespace shell_test
