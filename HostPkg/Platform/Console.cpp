// Consoles: text output into a screen grid (and onto the terminal), text input and the
// extended input with key notifications, fed from a key script or the terminal.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Core.h"

namespace host {

namespace {

// Filled just before the terminal goes raw; its contents count only while TerminalRaw is set.
termios gSavedTerminal;

// The protocol functions reach their state through the global core and ignore This, so gCore must
// be set before one of them is called.
Core &C() {
  return *gCore;
}

EFI_STATUS CheckMode() {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Extended) {
  // The attribute comes first because SetTextMode fills the new grid with it.
  C().OutMode.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
  C().SetTextMode(0);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  // The transcript keeps the string as the image wrote it, control characters included, so text
  // that later scrolls off or is overwritten in the grid is still there. The screen is rendered
  // once, after the whole string.
  C().Transcript += String;
  for (CHAR16 *Cursor = String; *Cursor != 0; Cursor++) C().PutChar(*Cursor);
  C().Render();
  return CheckMode();
}

EFI_STATUS EFIAPI OutTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  for (CHAR16 *Cursor = String; *Cursor != 0; Cursor++) {
    // A surrogate is half of a character, and the grid is written one 16-bit unit at a time, so
    // neither half could be shown.
    if (*Cursor >= 0xD800 && *Cursor <= 0xDFFF) return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode, UINTN *Columns,
                               UINTN *Rows) {
  if (Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  if (Mode >= C().Modes.size()) return EFI_UNSUPPORTED;
  *Columns = C().Modes[Mode].Columns;
  *Rows = C().Modes[Mode].Rows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode) {
  if (Mode >= C().Modes.size()) return EFI_UNSUPPORTED;
  C().SetTextMode((unsigned)Mode);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  // Values up to 0xFF pass, so the wide-glyph bit 0x80 can be set along with the colours. Cells
  // already written keep their own attribute.
  if (Attribute > 0xFF) return EFI_UNSUPPORTED;
  C().OutMode.Attribute = (INT32)Attribute;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  Core &Self = C();
  // Blanks take the current colours without the wide bit, which would mark them as glyphs that
  // cover two cells.
  for (ScreenCell &Cell : Self.Grid) Cell = {u' ', (uint8_t)(Self.OutMode.Attribute & 0x7F)};
  Self.OutMode.CursorColumn = 0;
  Self.OutMode.CursorRow = 0;
  Self.Render();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutSetCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  Core &Self = C();
  const TextMode &Mode = Self.Modes[(size_t)Self.OutMode.Mode];
  // The limits are those of the current mode: in 80x25 the last valid position is column 79, row
  // 24. A refused position leaves the cursor where it was.
  if (Column >= Mode.Columns || Row >= Mode.Rows) return EFI_UNSUPPORTED;
  Self.OutMode.CursorColumn = (INT32)Column;
  Self.OutMode.CursorRow = (INT32)Row;
  Self.Render();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  C().OutMode.CursorVisible = Visible;
  return EFI_SUCCESS;
}

// Input.
EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN Extended) {
  // Only keys already delivered are dropped; script items not yet typed stay in the script.
  C().KeyQueue.clear();
  return EFI_SUCCESS;
}

// Takes the next key for both input protocols, polling up to twice. With the script "ab" and
// nothing queued, the first poll only marks a key as due and the second types "a"; "b" stays in
// the script because the queue is no longer empty. The next read goes the same way and gets "b".
EFI_STATUS PopKey(EFI_KEY_DATA *Out) {
  Core &Self = C();
  Self.PollKeys();
  if (Self.KeyQueue.empty()) {
    // Nothing typed: the image is idle, so the script may go on past a wait.
    Self.Idling = true;
    Self.PollKeys();
    // PollKeys clears the flag only when it passes a wait, so it is cleared here for the other
    // cases; a later poll outside an idle read must not pass one.
    Self.Idling = false;
  }
  // A pointer event typed before the next key is seen first.
  if (Self.KeyQueue.empty() || Self.KeyHeldByPointer()) return EFI_NOT_READY;
  *Out = Self.KeyQueue.front();
  // Reading a key also takes back the due mark, so the next script key needs a fresh look for
  // input before it is typed.
  Self.KeyQueue.pop_front();
  Self.KeysRead++;
  Self.ScriptKeyDue = false;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InReadKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  if (Key == nullptr) return EFI_INVALID_PARAMETER;
  EFI_KEY_DATA Data{};
  EFI_STATUS Status = PopKey(&Data);
  if (!EFI_ERROR(Status)) *Key = Data.Key;
  return Status;
}

EFI_STATUS EFIAPI InExReset(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, BOOLEAN Extended) {
  C().KeyQueue.clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InExReadKey(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *Key) {
  if (Key == nullptr) return EFI_INVALID_PARAMETER;
  return PopKey(Key);
}

EFI_STATUS EFIAPI InExSetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_TOGGLE_STATE *State) {
  if (State == nullptr) return EFI_INVALID_PARAMETER;
  // A state without the valid bit is refused and the stored one stays as it was.
  if ((*State & EFI_TOGGLE_STATE_VALID) == 0) return EFI_UNSUPPORTED;
  C().Toggle = *State;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InExRegisterNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *Key,
                                     EFI_KEY_NOTIFY_FUNCTION Function, VOID **Handle) {
  if (Key == nullptr || Function == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  for (KeyNotify &Existing : C().KeyNotifies) {
    // The same function with a byte-for-byte equal key gets the existing handle. Two such
    // registrations therefore share one entry, and a single unregister removes it.
    if (Existing.Function == Function && memcmp(&Existing.Data, Key, sizeof(EFI_KEY_DATA)) == 0) {
      *Handle = &Existing;
      return EFI_SUCCESS;
    }
  }
  // The handle is the address of the list element, so KeyNotifies has to be a container whose
  // elements stay in place while others are added or erased.
  C().KeyNotifies.push_back({*Key, Function});
  *Handle = &C().KeyNotifies.back();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InExUnregisterNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, VOID *Handle) {
  auto &List = C().KeyNotifies;
  for (auto It = List.begin(); It != List.end(); ++It) {
    // The handle is compared as an address and not dereferenced, so null or a pointer that matches
    // no entry ends in EFI_INVALID_PARAMETER.
    if (&*It == Handle) {
      List.erase(It);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// Runs when someone checks or waits on one of the two key events. It looks at the queue without
// polling, and a key held back by an earlier pointer event does not signal, because PopKey would
// not hand it out either.
VOID EFIAPI WaitForKeyNotify(EFI_EVENT Event, VOID *Context) {
  if (!C().KeyQueue.empty() && !C().KeyHeldByPointer()) BsSignalEvent(Event);
}

// The scan code and character must be equal. The shift and toggle states count only if the
// registration marks them valid, and then must match exactly: one for left Ctrl does not match
// left Ctrl with Shift, while one with shift state 0 matches whatever is held.
bool NotifyMatches(const EFI_KEY_DATA &Want, const EFI_KEY_DATA &Got) {
  if (Want.Key.ScanCode != Got.Key.ScanCode || Want.Key.UnicodeChar != Got.Key.UnicodeChar) return false;
  if ((Want.KeyState.KeyShiftState & EFI_SHIFT_STATE_VALID) &&
      Want.KeyState.KeyShiftState != Got.KeyState.KeyShiftState) {
    return false;
  }
  if ((Want.KeyState.KeyToggleState & EFI_TOGGLE_STATE_VALID) &&
      Want.KeyState.KeyToggleState != Got.KeyState.KeyToggleState) {
    return false;
  }
  return true;
}

// A key that scripts name in braces. One of Scan and Char is set and the other is zero, as a key
// reports either a scan code or a character.
struct NamedKey {
  const char *Name;
  UINT16 Scan;
  CHAR16 Char;
};

// Names match exactly, case included. LBrace is there because a "{" cannot stand inside braces:
// {Alt+LBrace} is the way to give that key a modifier.
const NamedKey kNamedKeys[] = {
    {"Enter", SCAN_NULL, CHAR_CARRIAGE_RETURN},
    {"Esc", SCAN_ESC, 0},
    {"Tab", SCAN_NULL, CHAR_TAB},
    {"Bs", SCAN_NULL, CHAR_BACKSPACE},
    {"Space", SCAN_NULL, u' '},
    {"Del", SCAN_DELETE, 0},
    {"Ins", SCAN_INSERT, 0},
    {"Home", SCAN_HOME, 0},
    {"End", SCAN_END, 0},
    {"PgUp", SCAN_PAGE_UP, 0},
    {"PgDn", SCAN_PAGE_DOWN, 0},
    {"Up", SCAN_UP, 0},
    {"Down", SCAN_DOWN, 0},
    {"Left", SCAN_LEFT, 0},
    {"Right", SCAN_RIGHT, 0},
    {"F1", SCAN_F1, 0},
    {"F2", SCAN_F2, 0},
    {"F3", SCAN_F3, 0},
    {"F4", SCAN_F4, 0},
    {"F5", SCAN_F5, 0},
    {"F6", SCAN_F6, 0},
    {"F7", SCAN_F7, 0},
    {"F8", SCAN_F8, 0},
    {"F9", SCAN_F9, 0},
    {"F10", SCAN_F10, 0},
    {"F11", SCAN_F11, 0},
    {"F12", SCAN_F12, 0},
    {"LBrace", SCAN_NULL, u'{'},
};

// Both states are marked valid even with nothing held, so a Shift of 0 tells the reader that no
// modifier was down, not that the state is unknown.
EFI_KEY_DATA MakeKey(UINT16 Scan, CHAR16 Char, UINT32 Shift) {
  EFI_KEY_DATA Key{};
  Key.Key.ScanCode = Scan;
  Key.Key.UnicodeChar = Char;
  Key.KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID | Shift;
  Key.KeyState.KeyToggleState = EFI_TOGGLE_STATE_VALID;
  return Key;
}

// A control character typed on the terminal or in a script: Ctrl and the letter.
EFI_KEY_DATA CharKey(char16_t Char) {
  // Code 3 becomes left Ctrl with character 3. Codes 8, 9, 10 and 13 are left out because
  // Backspace, Tab and Enter are keys of their own.
  if (Char >= 1 && Char <= 26 && Char != CHAR_BACKSPACE && Char != CHAR_TAB && Char != CHAR_CARRIAGE_RETURN &&
      Char != CHAR_LINEFEED) {
    return MakeKey(SCAN_NULL, Char, EFI_LEFT_CONTROL_PRESSED);
  }
  if (Char == CHAR_LINEFEED) Char = CHAR_CARRIAGE_RETURN;
  // Capitals and the symbols of the shifted keys come with Shift held, as on a keyboard.
  static const char16_t kShifted[] = u"~!@#$%^&*()_+{}|:\"<>?";
  bool Symbol = false;
  for (const char16_t *Scan = kShifted; *Scan != 0; Scan++) Symbol = Symbol || *Scan == Char;
  UINT32 Shift = ((Char >= u'A' && Char <= u'Z') || Symbol) ? EFI_LEFT_SHIFT_PRESSED : 0;
  return MakeKey(SCAN_NULL, Char, Shift);
}

}  // namespace

void Core::InitConsoles() {
  // UEFI fixes mode 0 as 80x25 and mode 1 as 80x50, so further sizes have to go behind these.
  Modes = {{80, 25}, {80, 50}, {100, 31}};
  unsigned Initial = 0;
  bool Known = false;
  for (unsigned Index = 0; Index < Modes.size(); Index++) {
    if (Modes[Index].Columns == Config.Columns && Modes[Index].Rows == Config.Rows) {
      Initial = Index;
      Known = true;
    }
  }
  // A configured size of 120x40 becomes mode 3 and raises MaxMode to 4. A size outside these
  // bounds adds no mode, and the console starts in mode 0.
  if (!Known && Config.Columns >= 20 && Config.Rows >= 5 && Config.Columns <= 1000 && Config.Rows <= 1000) {
    Modes.push_back({Config.Columns, Config.Rows});
    Initial = (unsigned)Modes.size() - 1;
  }
  OutMode.MaxMode = (INT32)Modes.size();
  // The mode record has to be filled before SetTextMode below, which reads the attribute for the
  // blank cells.
  OutMode.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
  OutMode.CursorVisible = TRUE;
  ConOut = {OutReset,        OutString,      OutTestString, OutQueryMode,    OutSetMode,
            OutSetAttribute, OutClearScreen, OutSetCursor,  OutEnableCursor, &OutMode};
  ConIn.Reset = InReset;
  ConIn.ReadKeyStroke = InReadKey;
  ConInEx.Reset = InExReset;
  ConInEx.ReadKeyStrokeEx = InExReadKey;
  ConInEx.SetState = InExSetState;
  ConInEx.RegisterKeyNotify = InExRegisterNotify;
  ConInEx.UnregisterKeyNotify = InExUnregisterNotify;
  // Both input protocols draw on one key queue, so their events share the notification function,
  // and a key read through one is gone for the other.
  BsCreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, nullptr, &ConIn.WaitForKey);
  BsCreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, nullptr, &ConInEx.WaitForKeyEx);
  SetTextMode(Initial);

  // The console's device path: one vendor node, so that the console variables can name it.
  {
    const EFI_GUID ConsoleGuid = {
        0x5a6f726e, 0x436f, 0x6e73, {0x6f, 0x6c, 0x65, 0x00, 0x00, 0x00, 0x00, 0x01}};
    SetVendorNodeDevicePath(ConsoleDevicePath, ConsoleGuid);
  }
  Install(&ConsoleHandle, gEfiDevicePathProtocolGuid, ConsoleDevicePath.data());
  Install(&ConsoleHandle, gEfiSimpleTextOutProtocolGuid, &ConOut);
  Install(&ConsoleHandle, gEfiSimpleTextInProtocolGuid, &ConIn);
  Install(&ConsoleHandle, gEfiSimpleTextInputExProtocolGuid, &ConInEx);
  St.ConsoleInHandle = ConsoleHandle;
  St.ConIn = &ConIn;
  St.ConsoleOutHandle = ConsoleHandle;
  St.ConOut = &ConOut;
  // Standard error uses the same output protocol, so its text lands in the same grid and
  // transcript as ordinary output.
  St.StandardErrorHandle = ConsoleHandle;
  St.StdErr = &ConOut;

  ParseKeyScript(Config.KeyScript);
  // The pointer is set up here only if the configured script holds a pointer event, and once
  // however many it holds.
  for (const ScriptItem &Item : Script) {
    if (Item.What == ScriptItem::Pointer) {
      InitPointer();
      break;
    }
  }
  // Raw mode passes keys on byte by byte without echo, and Ctrl-C arrives as byte 3 instead of
  // raising a signal. cfmakeraw also stops output processing; OPOST and ONLCR put it back, so a
  // plain "\n" on the terminal still returns to the first column.
  if (Config.Interactive && isatty(0)) {
    tcgetattr(0, &gSavedTerminal);
    termios Raw = gSavedTerminal;
    cfmakeraw(&Raw);
    Raw.c_oflag |= OPOST | ONLCR;
    tcsetattr(0, TCSANOW, &Raw);
    TerminalRaw = true;
  }
  if (Config.Interactive) fputs("\x1b[2J", stdout);
}

void Core::RestoreTerminal() {
  // Clearing the flag makes a second call leave the terminal settings alone.
  if (TerminalRaw) {
    tcsetattr(0, TCSANOW, &gSavedTerminal);
    TerminalRaw = false;
  }
  if (Config.Interactive) {
    // Resets the colours and moves to the bottom row before the line feed, so what the shell
    // prints next comes below the screen.
    printf("\x1b[0m\x1b[%u;1H\n", Modes[(size_t)OutMode.Mode].Rows);
    fflush(stdout);
  }
}

// Mode must be a valid index into Modes: it is not checked here, and the protocol function checks
// it before calling. Switching clears the screen, even to the mode already in use.
void Core::SetTextMode(unsigned Mode) {
  OutMode.Mode = (INT32)Mode;
  Grid.assign((size_t)Modes[Mode].Columns * Modes[Mode].Rows, {u' ', (uint8_t)(OutMode.Attribute & 0x7F)});
  // Character 0 differs from the blanks in the grid, so the next Render draws the whole screen.
  Shown.assign(Grid.size(), {0, 0});
  OutMode.CursorColumn = 0;
  OutMode.CursorRow = 0;
  Render();
}

// Drops the top row and adds a blank one at the bottom, so the grid keeps its size. The cursor is
// left alone: a line feed on the last row stays on that row.
void Core::Scroll() {
  unsigned Columns = Modes[(size_t)OutMode.Mode].Columns;
  Grid.erase(Grid.begin(), Grid.begin() + Columns);
  Grid.insert(Grid.end(), Columns, {u' ', (uint8_t)(OutMode.Attribute & 0x7F)});
}

void Core::PutChar(char16_t Char) {
  const TextMode &Mode = Modes[(size_t)OutMode.Mode];
  switch (Char) {
    case CHAR_CARRIAGE_RETURN:
      OutMode.CursorColumn = 0;
      return;
    // A line feed keeps the column; going to the start of the next line takes a carriage return as
    // well.
    case CHAR_LINEFEED:
      if ((unsigned)OutMode.CursorRow + 1 >= Mode.Rows) {
        Scroll();
      } else {
        OutMode.CursorRow++;
      }
      return;
    // Only the cursor moves and the character under it stays. From column 0 it goes to the end of
    // the row above, and at the top left corner nothing happens.
    case CHAR_BACKSPACE:
      if (OutMode.CursorColumn > 0) {
        OutMode.CursorColumn--;
      } else if (OutMode.CursorRow > 0) {
        OutMode.CursorRow--;
        OutMode.CursorColumn = (INT32)Mode.Columns - 1;
      }
      return;
    default:
      break;
  }
  // The remaining control characters, Tab among them, are not drawn and do not move the cursor.
  if (Char < 0x20) return;
  // A wide glyph (attribute bit 0x80) fills two cells: the glyph, then a continuation cell
  // (character 0) with the same attribute. One that would not fit goes to the next row.
  bool Wide = (OutMode.Attribute & EFI_WIDE_ATTRIBUTE) != 0;
  // In 80 columns a wide glyph at column 79 would need 79 + 2 = 81 cells, so it wraps first; at
  // column 78 it just fits. With a single column it can never fit and is stored as a narrow one.
  unsigned Cells = Wide && Mode.Columns > 1 ? 2 : 1;
  if ((unsigned)OutMode.CursorColumn + Cells > Mode.Columns) {
    OutMode.CursorColumn = 0;
    PutChar(CHAR_LINEFEED);
  }
  // The wide bit is kept only when two cells are really used, so a cell that carries it has a
  // partner.
  uint8_t Attribute = (uint8_t)(OutMode.Attribute & (Cells == 2 ? 0xFF : 0x7F));
  size_t Index = (size_t)OutMode.CursorRow * Mode.Columns + (size_t)OutMode.CursorColumn;
  Grid[Index] = {Char, Attribute};
  if (Cells == 2) Grid[Index + 1] = {0, Attribute};
  OutMode.CursorColumn += (INT32)Cells;
  // Writing the last cell of the last row scrolls, as a terminal does.
  if ((unsigned)OutMode.CursorColumn >= Mode.Columns) {
    OutMode.CursorColumn = 0;
    PutChar(CHAR_LINEFEED);
  }
}

// Sends the terminal only the cells that differ from what it already shows, then the cursor
// position. Without an interactive session it does nothing, and the grid alone holds the screen.
void Core::Render() {
  if (!Config.Interactive) return;
  // UEFI colours have blue in bit 0 and red in bit 2, the terminal has them the other way round,
  // so 1 maps to 4 and 4 to 1.
  static const int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  const TextMode &Mode = Modes[(size_t)OutMode.Mode];
  std::string Out;
  int LastAttr = -1;
  for (unsigned Row = 0; Row < Mode.Rows; Row++) {
    bool Placed = false;
    for (unsigned Column = 0; Column < Mode.Columns; Column++) {
      size_t Index = (size_t)Row * Mode.Columns + Column;
      if (Grid[Index].Char == Shown[Index].Char && Grid[Index].Attribute == Shown[Index].Attribute) {
        // The terminal's cursor does not pass over skipped cells, so the next changed cell needs a
        // position of its own; a run of changed cells needs just one.
        Placed = false;
        continue;
      }
      if (!Placed) Out += "\x1b[" + std::to_string(Row + 1) + ";" + std::to_string(Column + 1) + "H";
      Placed = true;
      if (Grid[Index].Attribute != LastAttr) {
        uint8_t Attr = Grid[Index].Attribute;
        // Attribute 0x1E gives foreground 90 + 3 = 93, bright yellow, and background 40 + 4 = 44,
        // blue.
        int Fg = (Attr & 8 ? 90 : 30) + kAnsi[Attr & 7];
        int Bg = 40 + kAnsi[(Attr >> 4) & 7];
        Out += "\x1b[0;" + std::to_string(Fg) + ";" + std::to_string(Bg) + "m";
        LastAttr = Attr;
      }
      // Recorded before the continuation check, or a continuation cell would count as changed in
      // each later call.
      Shown[Index] = Grid[Index];
      // The terminal draws a wide glyph over both cells, or over one: either way the next
      // cell is placed anew.
      if (Grid[Index].Char == 0) {
        Placed = false;
        continue;
      }
      Out += Utf8FromUcs2(std::u16string(1, Grid[Index].Char));
      if ((Grid[Index].Attribute & EFI_WIDE_ATTRIBUTE) != 0) Placed = false;
    }
  }
  // Added even when no cell changed, so a mere cursor move reaches the terminal too. The terminal
  // counts from 1, the mode record from 0.
  Out +=
      "\x1b[" + std::to_string(OutMode.CursorRow + 1) + ";" + std::to_string(OutMode.CursorColumn + 1) + "H";
  fwrite(Out.data(), 1, Out.size(), stdout);
  fflush(stdout);
}

namespace {

// Line and column (from 1) of the character at Index of the script's UCS-2 text.
std::string Position(const std::u16string &Units, size_t Index) {
  size_t Line = 1, Column = 1;
  for (size_t I = 0; I < Index && I < Units.size(); I++) {
    if (Units[I] == u'\n') {
      Line++;
      Column = 1;
    } else {
      Column++;
    }
  }
  return "line " + std::to_string(Line) + ", column " + std::to_string(Column);
}

// "DX,DY" or "DX,DY,L": a movement in counts, with the left button held for ",L".
bool ParsePointerEvent(const std::string &Text, PointerEvent &Event) {
  int Dx = 0, Dy = 0, Used = 0;
  // %n stores how many characters were read and is not part of the returned count, hence 2.
  // "-5,3,L" leaves Used at 4 and ",L" as the rest; "3,4x" leaves "x" and is refused.
  if (sscanf(Text.c_str(), "%d,%d%n", &Dx, &Dy, &Used) != 2) return false;
  std::string Rest = Text.substr((size_t)Used);
  if (Rest != "" && Rest != ",L") return false;
  Event.Dx = Dx;
  Event.Dy = Dy;
  Event.Left = Rest == ",L";
  return true;
}

// Reads a key script into Out (when given); false with Error set at the first key name
// that is not known, an empty one, or a "{" without its "}".
bool ParseKeys(std::string_view Text, std::deque<ScriptItem> *Out, std::string &Error,
               bool *HasSnap = nullptr) {
  std::u16string Units = Ucs2FromUtf8(Text);
  // Without Out the text is only checked, by the very steps that parse it, so the check and the
  // run accept the same scripts.
  auto Add = [Out](ScriptItem Item) {
    if (Out != nullptr) Out->push_back(Item);
  };
  for (size_t Index = 0; Index < Units.size(); Index++) {
    char16_t Char = Units[Index];
    if (Char != u'{') {
      Add({ScriptItem::Key, CharKey(Char)});
      continue;
    }
    // Handled before the search for a closing brace, which would take the second "{" as a fault.
    if (Index + 1 < Units.size() && Units[Index + 1] == u'{') {
      Add({ScriptItem::Key, CharKey(u'{')});
      Index++;
      continue;
    }
    size_t Open = Index;
    // The search also stops at another "{" or a line end, so a forgotten "}" is reported where it
    // was opened and does not swallow the text after it.
    size_t Close = Units.find_first_of(u"}{\n", Index + 1);
    if (Close == std::u16string::npos || Units[Close] != u'}') {
      Error = Position(Units, Open) + ": \"{\" without a closing \"}\" (type \"{{\" for a brace)";
      return false;
    }
    std::string Whole = Utf8FromUcs2(Units.substr(Index + 1, Close - Index - 1));
    std::string Name = Whole;
    // The loop's own increment then steps past the closing brace.
    Index = Close;
    // Wait, Snap and Mouse are tested before modifiers are taken off, so {Ctrl+Wait} is an unknown
    // key.
    if (Name == "Wait") {
      Add({ScriptItem::WaitIdle, {}});
      continue;
    }
    if (Name == "Snap") {
      if (HasSnap != nullptr) *HasSnap = true;
      Add({ScriptItem::Snap, {}});
      continue;
    }
    if (Name.rfind("Mouse:", 0) == 0) {
      ScriptItem Item{ScriptItem::Pointer, {}};
      if (!ParsePointerEvent(Name.substr(6), Item.Move)) {
        Error = Position(Units, Open) + ": bad pointer event {" + Whole + "} (Mouse:DX,DY or Mouse:DX,DY,L)";
        return false;
      }
      Add(Item);
      continue;
    }
    UINT32 Shift = 0;
    // Prefixes may come in any order, and the name shrinks with each: {Ctrl+Shift+Up} leaves "Up"
    // with both bits set. Whole keeps the full text for the message.
    for (;;) {
      if (Name.rfind("Ctrl+", 0) == 0) {
        Shift |= EFI_LEFT_CONTROL_PRESSED;
        Name.erase(0, 5);
      } else if (Name.rfind("Shift+", 0) == 0) {
        Shift |= EFI_LEFT_SHIFT_PRESSED;
        Name.erase(0, 6);
      } else if (Name.rfind("Alt+", 0) == 0) {
        Shift |= EFI_LEFT_ALT_PRESSED;
        Name.erase(0, 4);
      } else {
        break;
      }
    }
    EFI_KEY_DATA Key{};
    bool Found = false;
    for (const NamedKey &Named : kNamedKeys) {
      if (Name == Named.Name) {
        Key = MakeKey(Named.Scan, Named.Char, Shift);
        Found = true;
      }
    }
    std::u16string Single = Ucs2FromUtf8(Name);
    // A single character needs no table entry. Its shift state is just what the prefixes gave, and
    // {Ctrl+C} works out as 0x63 - 0x61 + 1 = 3. Empty braces match nothing and are reported as
    // unknown.
    if (!Found && Single.size() == 1) {
      char16_t Letter = Single[0];
      // Ctrl with a letter gives the control character, as a keyboard does.
      if ((Shift & EFI_LEFT_CONTROL_PRESSED) && ((Letter | 0x20) >= u'a' && (Letter | 0x20) <= u'z')) {
        Letter = (char16_t)((Letter | 0x20) - u'a' + 1);
      }
      Key = MakeKey(SCAN_NULL, Letter, Shift);
      Found = true;
    }
    if (!Found) {
      Error = Position(Units, Open) + ": unknown key {" + Whole + "}";
      return false;
    }
    Add({ScriptItem::Key, Key});
  }
  return true;
}

}  // namespace

void Core::ParseKeyScript(std::string_view Text) {
  // A script that is not valid is refused by CheckKeyScript before a run; here the keys
  // before the fault are typed.
  std::string Error;
  // New items go behind those still waiting, so a script fed during a run continues the earlier
  // one.
  ParseKeys(Text, &Script, Error);
}

bool CheckKeyScript(std::string_view Text, std::string &Error, bool *HasSnap) {
  // HasSnap is set to true but not to false, so the caller has to clear it first.
  return ParseKeys(Text, nullptr, Error, HasSnap);
}

void Core::DeliverKey(const EFI_KEY_DATA &Key) {
  // The functions are collected before the first is called, because a notification may register or
  // unregister others and change the list during the walk.
  std::vector<EFI_KEY_NOTIFY_FUNCTION> Calls;
  for (const KeyNotify &Notify : KeyNotifies) {
    if (NotifyMatches(Notify.Data, Key)) Calls.push_back(Notify.Function);
  }
  KeyQueue.push_back(Key);
  KeysDelivered++;
  // At this level PollKeys returns at once, so a notification that reads input can take queued
  // keys but cannot start another delivery inside this one.
  EFI_TPL Old = Raise(TPL_CALLBACK);
  for (EFI_KEY_NOTIFY_FUNCTION Function : Calls) {
    // Each function gets a fresh copy, so what one changes reaches neither the next function nor
    // the queued key.
    EFI_KEY_DATA Copy = Key;
    Function(&Copy);
  }
  Restore(Old);
}

void Core::PollKeys() {
  // Key notifications run at the callback level: not while the image is above it.
  if (Tpl >= TPL_CALLBACK) return;
  if (TerminalRaw) ReadTerminal();
  while (!Script.empty()) {
    // A copy, because the item is removed from the script before it is used.
    ScriptItem Item = Script.front();
    if (Item.What == ScriptItem::Pointer) {
      Script.pop_front();
      PointerEvent Event = Item.Move;
      // The count of keys delivered so far fixes the event's place among the keys. Pointer events
      // do not wait for earlier keys to be read.
      Event.KeysBefore = KeysDelivered;
      PointerQueue.push_back(Event);
      continue;
    }
    if (Item.What == ScriptItem::WaitIdle || Item.What == ScriptItem::Snap) {
      // A wait passes only in the second poll of a read that found no key. In "{Wait}{Wait}a" the
      // first idle read passes one wait and stops at the other, as the flag is already cleared.
      if (!Idling || !KeyQueue.empty()) break;
      Script.pop_front();
      Idling = false;  // one wait per idle moment
      if (Item.What == ScriptItem::Snap && SnapHook) SnapHook();
      continue;
    }
    // A key is typed once the image has read the ones before it and looked for input
    // once more (a person types slower than the image reads), so its notifications
    // (Ctrl-C's break, Ctrl-S's pause) act where the image has got to, not all at the
    // start of the script.
    if (!KeyQueue.empty()) break;
    // The first look with an empty queue only sets the mark; the key is typed at the next one.
    if (!ScriptKeyDue) {
      ScriptKeyDue = true;
      break;
    }
    Script.pop_front();
    DeliverKey(Item.Data);
  }
}

// A raw terminal can bring more input until the user leaves the session, so until then input is
// not exhausted even with every queue empty.
bool Core::InputExhausted() const {
  return (!TerminalRaw || TerminalQuit) && Script.empty() && KeyQueue.empty() && PointerQueue.empty();
}

void Core::ReadTerminal() {
  char Buffer[64];
  for (;;) {
    pollfd Fd{0, POLLIN, 0};
    // A timeout of 0 takes what has already arrived and does not block the image. Bytes read
    // before an end of file or an error are still decoded.
    if (poll(&Fd, 1, 0) <= 0) break;
    ssize_t Count = read(0, Buffer, sizeof(Buffer));
    if (Count <= 0) break;
    TerminalPending.append(Buffer, (size_t)Count);
  }
  DecodeTerminalInput();
}

// Turns the pending bytes into keys from the front. An incomplete sequence or character stays
// pending, so one split between two reads is put together by the next call.
void Core::DecodeTerminalInput() {
  static const struct {
    const char *Sequence;
    UINT16 Scan;
  } kSequences[] = {
      {"\x1b[A", SCAN_UP},    {"\x1b[B", SCAN_DOWN},     {"\x1b[C", SCAN_RIGHT},
      {"\x1b[D", SCAN_LEFT},  {"\x1b[H", SCAN_HOME},     {"\x1b[F", SCAN_END},
      {"\x1b[1~", SCAN_HOME}, {"\x1b[2~", SCAN_INSERT},  {"\x1b[3~", SCAN_DELETE},
      {"\x1b[4~", SCAN_END},  {"\x1b[5~", SCAN_PAGE_UP}, {"\x1b[6~", SCAN_PAGE_DOWN},
      {"\x1bOP", SCAN_F1},    {"\x1bOQ", SCAN_F2},       {"\x1bOR", SCAN_F3},
      {"\x1bOS", SCAN_F4},    {"\x1b[15~", SCAN_F5},     {"\x1b[17~", SCAN_F6},
      {"\x1b[18~", SCAN_F7},  {"\x1b[19~", SCAN_F8},     {"\x1b[20~", SCAN_F9},
      {"\x1b[21~", SCAN_F10}, {"\x1b[23~", SCAN_F11},    {"\x1b[24~", SCAN_F12},
  };
  while (!TerminalPending.empty()) {
    if (TerminalPending[0] == '\x1b') {
      bool Matched = false;
      for (const auto &Entry : kSequences) {
        size_t Length = strlen(Entry.Sequence);
        // No sequence in the table is the start of another, so the order of entries does not
        // matter; a new one that breaks this would need its longer partner first.
        if (TerminalPending.compare(0, Length, Entry.Sequence) == 0) {
          DeliverKey(MakeKey(Entry.Scan, 0, 0));
          TerminalPending.erase(0, Length);
          Matched = true;
          break;
        }
      }
      if (Matched) continue;
      // An escape that is alone, or not followed by "[" or "O", is the Esc key itself. The byte
      // after it stays and is decoded as a key of its own.
      if (TerminalPending.size() == 1 || (TerminalPending[1] != '[' && TerminalPending[1] != 'O')) {
        DeliverKey(MakeKey(SCAN_ESC, 0, 0));
        TerminalPending.erase(0, 1);
        continue;
      }
      // The longest entry has five bytes, so six without a match cannot become a known sequence.
      // Once the escape is dropped, the bytes behind it are typed as characters.
      if (TerminalPending.size() < 6) break;  // the rest of the sequence may still come
      TerminalPending.erase(0, 1);            // unknown: drop the escape
      continue;
    }
    uint8_t Byte = (uint8_t)TerminalPending[0];
    if (Byte == 0x1D) {
      // Ctrl-]: leave the session; nothing typed after it is delivered.
      TerminalQuit = true;
      TerminalPending.clear();
      break;
    }
    // The first byte of a UTF-8 character tells its length: 0xC3 asks for 2 bytes, 0xE2 for 3.
    // Until they are all there the character waits.
    size_t Length = Byte >= 0xF0 ? 4 : Byte >= 0xE0 ? 3 : Byte >= 0xC0 ? 2 : 1;
    if (TerminalPending.size() < Length) break;
    std::u16string Units = Ucs2FromUtf8(TerminalPending.substr(0, Length));
    TerminalPending.erase(0, Length);
    char16_t Char = Units.empty() ? 0 : Units[0];
    // Terminals commonly send 0x7F for the Backspace key.
    if (Char == 0x7F) Char = CHAR_BACKSPACE;
    DeliverKey(CharKey(Char));
  }
}

void Platform::FeedKeys(std::string_view Script) {
  Core_->ParseKeyScript(Script);
}
unsigned Platform::Columns() const {
  return Core_->Modes[(size_t)Core_->OutMode.Mode].Columns;
}
unsigned Platform::Rows() const {
  return Core_->Modes[(size_t)Core_->OutMode.Mode].Rows;
}

// A size that exists already returns its index, so adding it twice is harmless. The new mode is
// only offered through MaxMode; the current one stays selected.
unsigned Platform::AddTextMode(unsigned Columns, unsigned Rows) {
  for (unsigned Index = 0; Index < Core_->Modes.size(); Index++) {
    if (Core_->Modes[Index].Columns == Columns && Core_->Modes[Index].Rows == Rows) return Index;
  }
  Core_->Modes.push_back({Columns, Rows});
  Core_->OutMode.MaxMode = (INT32)Core_->Modes.size();
  return (unsigned)Core_->Modes.size() - 1;
}

ScreenCell Platform::Cell(unsigned Column, unsigned Row) const {
  // A position off the screen gives a default cell instead of reading past the grid.
  if (Column >= Columns() || Row >= Rows()) return {};
  return Core_->Grid[(size_t)Row * Columns() + Column];
}

// Gives one string for each row, blank rows included, with trailing spaces removed.
std::vector<std::string> Platform::ScreenLines() const {
  std::vector<std::string> Lines;
  for (unsigned Row = 0; Row < Rows(); Row++) {
    std::u16string Line;
    for (unsigned Column = 0; Column < Columns(); Column++) {
      // The continuation cell of a wide glyph adds nothing to the text.
      if (Cell(Column, Row).Char != 0) Line += Cell(Column, Row).Char;
    }
    while (!Line.empty() && Line.back() == u' ') Line.pop_back();
    Lines.push_back(Utf8FromUcs2(Line));
  }
  return Lines;
}

std::string Platform::Transcript() const {
  return Utf8FromUcs2(Core_->Transcript);
}

void Platform::OnSnap(std::function<void()> Hook) {
  Core_->SnapHook = std::move(Hook);
}

// The text rows come first, then as many rows of attributes with two hex digits a cell. An 80x25
// screen gives 50 lines, the last 25 of them 160 digits long, so two screens that differ only in
// colour give different snapshots.
std::string Platform::ScreenSnapshot() const {
  std::string Out;
  for (const std::string &Line : ScreenLines()) Out += Line + "\n";
  static const char Digits[] = "0123456789abcdef";
  for (unsigned Row = 0; Row < Rows(); Row++) {
    std::string Line;
    for (unsigned Column = 0; Column < Columns(); Column++) {
      uint8_t Attribute = Cell(Column, Row).Attribute;
      Line += Digits[Attribute >> 4];
      Line += Digits[Attribute & 0xF];
    }
    Out += Line + "\n";
  }
  return Out;
}

// Empty rows at the bottom are left out while those between lines of text stay; a blank screen
// gives an empty string.
std::string Platform::ScreenText() const {
  std::vector<std::string> Lines = ScreenLines();
  while (!Lines.empty() && Lines.back().empty()) Lines.pop_back();
  std::string Text;
  for (const std::string &Line : Lines) Text += Line + "\n";
  return Text;
}

}  // namespace host
