/*
 * Reads one line from the console with editing, history recall, file-name completion and log
 * scrolling. StdInFileReadLine builds a LineEdit and loops: each key changes the text and notes in
 * Update, UpdateIndex, Advance and Blank what to repaint, then Redraw prints it and recomputes
 * Length. The text lives directly in the caller's buffer and stays NUL-terminated within Limit.
 * Column and Row give the screen place of Index, or of UpdateIndex while a repaint is pending, so
 * a jump calls MoveToLineStart before it changes Index. History and insert mode are kept in
 * gShellInfoObject and outlast the call.
 */
#include "ShellLineEditor.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Shell.h>
#include <Protocol/SimpleTextIn.h>

#include "ConsoleLogger.h"
#include "ShellConsoleText.h"
#include "ShellCoreStrings.h"
#include "ShellInfo.h"

namespace {

// The state of one edit.
struct LineEdit {
  CHAR16 *Line;
  UINTN BufferCharacters;  // size of the caller's buffer in characters
  UINTN Limit;             // L: the line holds at most Limit - 1 characters
  UINTN StartColumn;
  UINTN Columns;
  UINTN Rows;
  UINTN Length;
  UINTN Index;   // cursor index within the line
  UINTN Column;  // cursor on screen
  UINTN Row;
  // Equals the list head, which is no entry, until the first Up or Down; after that it points at
  // the entry last recalled.
  ListLink *HistoryPosition;
  // Completion.
  EFI_SHELL_FILE_INFO *TabList;
  // Pointers to the nodes of TabList, valid only until that list is freed.
  EFI_SHELL_FILE_INFO **Candidates;
  UINTN CandidateCount;
  UINTN CandidateIndex;
  BOOLEAN InTab;
  // Where a candidate is written: just after the last unquoted blank, colon or backslash, so a
  // typed path prefix stays in place.
  UINTN TabIndex;
  // Redraw of the last key.
  BOOLEAN Update;
  // First character to print again; the screen position must already be on it when Redraw starts.
  UINTN UpdateIndex;
  // How far the cursor ends up beyond UpdateIndex once the text is printed.
  UINTN Advance;
  // Old characters past the new end of the line, to be overprinted with blanks.
  UINTN Blank;
};

// One place is kept for the terminator: with a Limit of 80 the line takes 79 characters.
UINTN MaxCharacters(CONST LineEdit &Edit) {
  return Edit.Limit - 1;
}

// Stops at Limit when no terminator turns up before it. Text must not be NULL.
UINTN TextLength(CONST CHAR16 *Text, UINTN Limit) {
  UINTN Length = 0;
  while (Length < Limit && Text[Length] != 0) Length++;
  return Length;
}

// Works with or without a completion in progress, since each pointer is tested before it is freed
// and cleared afterwards. The failure paths of StartCompletion rely on that to drop a half-built
// state.
VOID EndCompletion(LineEdit &Edit) {
  if (Edit.Candidates != nullptr) PoolFree(Edit.Candidates);
  Edit.Candidates = nullptr;
  Edit.CandidateCount = 0;
  if (Edit.TabList != nullptr) {
    EFI_SHELL_PROTOCOL *Shell = gShellInfoObject.NewEfiShellProtocol;
    if (Shell != nullptr && Shell->FreeFileList != nullptr) Shell->FreeFileList(&Edit.TabList);
  }
  Edit.TabList = nullptr;
  Edit.InTab = FALSE;
}

// Moves the screen position back to where the line begins.
VOID MoveToLineStart(LineEdit &Edit) {
  // The rows to go up are worked out from the present Index, so callers change Index only
  // afterwards. With 80 columns, start column 10 and Index 75, (10 + 75) / 80 gives 1 row.
  UINTN Back = (Edit.StartColumn + Edit.Index) / Edit.Columns;
  Edit.Row = Edit.Row > Back ? Edit.Row - Back : 0;
  Edit.Column = Edit.StartColumn;
}

// Sets the screen position of the line character at Index, counted from the line start.
VOID PlaceAt(LineEdit &Edit, UINTN Index) {
  MoveToLineStart(Edit);
  // Start column 10 and Index 75 in 80 columns give 85: one row below the start, column 5.
  UINTN Linear = Edit.StartColumn + Index;
  Edit.Row += Linear / Edit.Columns;
  Edit.Column = Linear % Edit.Columns;
  if (Edit.Row >= Edit.Rows) Edit.Row = Edit.Rows - 1;
  Edit.Index = Index;
}

// Overwrites the line from From on and notes the repaint. The caller must have moved the screen
// position to From already. Text beyond MaxCharacters is dropped, the closing quote included.
// Length keeps its old value until Redraw recomputes it.
VOID ReplaceTail(LineEdit &Edit, UINTN From, CONST CHAR16 *Text, UINTN TextLengthToCopy, BOOLEAN Quote) {
  UINTN Room = MaxCharacters(Edit) > From ? MaxCharacters(Edit) - From : 0;
  UINTN Written = 0;
  auto Put = [&](CHAR16 Character) {
    if (Written < Room) Edit.Line[From + Written++] = Character;
  };
  if (Quote) Put(u'"');
  for (UINTN Index = 0; Index < TextLengthToCopy; Index++) Put(Text[Index]);
  if (Quote) Put(u'"');
  UINTN NewLength = From + Written;
  for (UINTN Index = NewLength; Index < Edit.Length; Index++) Edit.Line[Index] = 0;
  Edit.Line[NewLength] = 0;
  // A line that shrinks from 12 characters to 9 leaves 3 on the screen to blank out.
  Edit.Blank = Edit.Length > NewLength ? Edit.Length - NewLength : 0;
  Edit.Update = TRUE;
  Edit.UpdateIndex = From;
  Edit.Advance = Written;
  Edit.Index = NewLength;
}

// Uses the attributes delivered with the search result and opens the file only when there are
// none. An entry that cannot be opened or queried counts as no directory, so completion after "cd"
// leaves it out.
BOOLEAN IsDirectory(EFI_SHELL_PROTOCOL *Shell, EFI_SHELL_FILE_INFO *Entry) {
  if (Entry->Info != nullptr) return (Entry->Info->Attribute & EFI_FILE_DIRECTORY) != 0;
  if (Entry->FullName == nullptr || Shell->OpenFileByName == nullptr || Shell->GetFileInfo == nullptr)
    return FALSE;
  SHELL_FILE_HANDLE Handle = nullptr;
  if (EFI_ERROR(Shell->OpenFileByName(Entry->FullName, &Handle, EFI_FILE_MODE_READ))) return FALSE;
  BOOLEAN Directory = FALSE;
  EFI_FILE_INFO *Info = Shell->GetFileInfo(Handle);
  if (Info != nullptr) {
    Directory = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
    PoolFree(Info);
  }
  if (Shell->CloseFile != nullptr) Shell->CloseFile(Handle);
  return Directory;
}

// TRUE when the command word of the line is "cd" (any case).
BOOLEAN CommandIsCd(CONST LineEdit &Edit) {
  UINTN Index = 0;
  while (Index < Edit.Length && Edit.Line[Index] == u' ') Index++;
  // Both letters must lie within the line before they are compared.
  if (Index + 2 > Edit.Length) return FALSE;
  // Setting bit 0x20 folds ASCII capitals: 'C' is 0x43 and becomes 0x63, which is 'c'.
  if ((Edit.Line[Index] | 0x20) != u'c' || (Edit.Line[Index + 1] | 0x20) != u'd') return FALSE;
  // The word has to end here, so that "cdrom" is not taken for "cd".
  return Index + 2 == Edit.Length || Edit.Line[Index + 2] == u' ';
}

// TabIndex stays put from one candidate to the next, so each Tab replaces the name shown before
// instead of adding to it. A name with a blank in it is put in double quotes.
VOID ShowCandidate(LineEdit &Edit) {
  EFI_SHELL_FILE_INFO *Entry = Edit.Candidates[Edit.CandidateIndex];
  CONST CHAR16 *Name = Entry->FileName;
  UINTN NameLength = TextLength(Name, Edit.BufferCharacters);
  BOOLEAN Quote = FALSE;
  for (UINTN Index = 0; Index < NameLength; Index++) Quote = Quote || Name[Index] == u' ';
  // Must come before ReplaceTail, which changes Index and expects the screen position at TabIndex.
  PlaceAt(Edit, Edit.TabIndex);
  ReplaceTail(Edit, Edit.TabIndex, Name, NameLength, Quote);
}

// Builds the search pattern for the last word and collects the candidates.
VOID StartCompletion(LineEdit &Edit) {
  EFI_SHELL_PROTOCOL *Shell = gShellInfoObject.NewEfiShellProtocol;
  if (Shell == nullptr || Shell->FindFiles == nullptr) return;
  BOOLEAN Quoted = FALSE;
  UINTN WordStart = 0;
  // Completion works on the last word of the line, wherever the cursor is. For "dir fs0:\ab" the
  // word starts at 4 and TabIndex ends at 9: the search is for fs0:\ab*, but just "ab" is
  // replaced.
  Edit.TabIndex = 0;
  for (UINTN Index = 0; Index < Edit.Length; Index++) {
    CHAR16 Character = Edit.Line[Index];
    if (Character == u'"') Quoted = !Quoted;
    if (Character == u' ' && !Quoted) {
      WordStart = Index + 1;
      Edit.TabIndex = Index + 1;
    } else if (Character == u':' || Character == u'\\') {
      Edit.TabIndex = Index + 1;
    }
  }
  CONST CHAR16 *Word = Edit.Line + WordStart;
  UINTN WordLength = Edit.Length - WordStart;
  BOOLEAN WordHasMap = FALSE;
  for (UINTN Index = 0; Index < WordLength; Index++) WordHasMap = WordHasMap || Word[Index] == u':';

  UINTN Capacity = Edit.BufferCharacters;
  CHAR16 *Pattern = (CHAR16 *)PoolAllocZeroed(Capacity * sizeof(CHAR16));
  if (Pattern == nullptr) return;
  UINTN Used = 0;
  BOOLEAN Fits = TRUE;
  auto Put = [&](CHAR16 Character) {
    // The last place stays zero as the terminator of the pattern.
    if (Used + 1 < Capacity) {
      Pattern[Used++] = Character;
    } else {
      Fits = FALSE;
    }
  };
  CONST CHAR16 *Cwd = (!WordHasMap && Shell->GetCurDir != nullptr) ? Shell->GetCurDir(nullptr) : nullptr;
  if (Cwd != nullptr) {
    UINTN CwdLength = TextLength(Cwd, Capacity);
    // A relative word is put behind the current directory: "ab" in fs0:\efi becomes fs0:\efi\ab*.
    if (WordLength == 0 || Word[0] != u'\\') {
      for (UINTN Index = 0; Index < CwdLength; Index++) Put(Cwd[Index]);
      if (CwdLength == 0 || Cwd[CwdLength - 1] != u'\\') Put(u'\\');
    } else {
      // A word that starts at the root takes just the mapping name from the directory: "\ab" in
      // fs0:\efi becomes fs0:\ab*.
      for (UINTN Index = 0; Index < CwdLength; Index++) {
        Put(Cwd[Index]);
        if (Cwd[Index] == u':') break;
      }
    }
  }
  // The quotes of a quoted word are not part of the name.
  for (UINTN Index = 0; Index < WordLength; Index++) {
    if (Word[Index] != u'"') Put(Word[Index]);
  }
  Put(u'*');
  // A pattern cut short would match other files, so one that does not fit is not searched for.
  EFI_STATUS Status = Fits ? Shell->FindFiles(Pattern, &Edit.TabList) : EFI_BUFFER_TOO_SMALL;
  PoolFree(Pattern);
  if (EFI_ERROR(Status) || Edit.TabList == nullptr) {
    EndCompletion(Edit);
    return;
  }
  UINTN Count = 0;
  ListLink *Head = &Edit.TabList->Link;
  // The limit ends the walk even if the links never lead back to the head. The second walk is held
  // to this Count, and so to the size of the array.
  for (ListLink *Node = Head->ForwardLink; Node != Head && Count < LIST_WALK_LIMIT; Node = Node->ForwardLink)
    Count++;
  Edit.Candidates =
      Count != 0 ? (EFI_SHELL_FILE_INFO **)PoolAlloc(Count * sizeof(EFI_SHELL_FILE_INFO *)) : nullptr;
  if (Edit.Candidates == nullptr) {
    EndCompletion(Edit);
    return;
  }
  BOOLEAN DirectoriesOnly = CommandIsCd(Edit);
  UINTN Taken = 0;
  UINTN Walked = 0;
  for (ListLink *Node = Head->ForwardLink; Node != Head && Walked < Count;
       Node = Node->ForwardLink, Walked++) {
    EFI_SHELL_FILE_INFO *Entry = BASE_CR(Node, EFI_SHELL_FILE_INFO, Link);
    if (Entry->FileName == nullptr) continue;
    if (WideCompare(Entry->FileName, u".") == 0 || WideCompare(Entry->FileName, u"..") == 0) continue;
    if (DirectoriesOnly && !IsDirectory(Shell, Entry)) continue;
    Edit.Candidates[Taken++] = Entry;
  }
  Edit.CandidateCount = Taken;
  if (Taken == 0) {
    EndCompletion(Edit);
    return;
  }
  // InTab is set only with at least one candidate; the modulo on the next Tab divides by
  // CandidateCount.
  Edit.InTab = TRUE;
  Edit.CandidateIndex = 0;
  ShowCandidate(Edit);
}

// Replaces the whole line with the entry at HistoryPosition, which must not be the list head. Text
// typed so far is not kept, and an entry longer than the present line limit is cut.
VOID RecallHistory(LineEdit &Edit) {
  HistoryEntry *Entry = BASE_CR(Edit.HistoryPosition, HistoryEntry, Link);
  UINTN OldLength = Edit.Length;
  // Needs the old Index, so it runs before the new one is set below.
  MoveToLineStart(Edit);
  UINTN Length = TextLength(Entry->Buffer, MaxCharacters(Edit));
  MemCopy(Edit.Line, Entry->Buffer, Length * sizeof(CHAR16));
  for (UINTN Index = Length; Index < Edit.Limit; Index++) Edit.Line[Index] = 0;
  Edit.Blank = OldLength > Length ? OldLength - Length : 0;
  Edit.Update = TRUE;
  Edit.UpdateIndex = 0;
  Edit.Advance = Length;
  Edit.Index = Length;
}

UINTN HistoryCount() {
  UINTN Count = 0;
  ListLink *Head = &gShellInfoObject.HistoryList;
  for (ListLink *Node = Head->ForwardLink; Node != Head && Count < LIST_WALK_LIMIT; Node = Node->ForwardLink)
    Count++;
  return Count;
}

// The link is part of the entry, so it leaves the list before the memory is freed.
VOID FreeHistoryEntry(ListLink *Node) {
  HistoryEntry *Entry = BASE_CR(Node, HistoryEntry, Link);
  ListUnlink(Node);
  if (Entry->Buffer != nullptr) PoolFree(Entry->Buffer);
  PoolFree(Entry);
}

// Stores a copy of the line as the newest entry, even when the same line is there already. Without
// memory the line is just not remembered.
VOID AddToHistory(CONST CHAR16 *Line, UINTN Length) {
  HistoryEntry *Entry = (HistoryEntry *)PoolAllocZeroed(sizeof(HistoryEntry));
  if (Entry == nullptr) return;
  Entry->Buffer = (CHAR16 *)PoolAllocZeroed((Length + 1) * sizeof(CHAR16));
  if (Entry->Buffer == nullptr) {
    PoolFree(Entry);
    return;
  }
  MemCopy(Entry->Buffer, Line, Length * sizeof(CHAR16));
  // The oldest entry follows the head and goes first. Both allocations have succeeded by now, so a
  // failure costs no old line. At 32 entries one is freed and the new one makes 32 again.
  ListLink *Head = &gShellInfoObject.HistoryList;
  while (HistoryCount() >= SHELL_HISTORY_LIMIT) FreeHistoryEntry(Head->ForwardLink);
  ListAppend(Head, &Entry->Link);
}

VOID ListHistory(CONST LineEdit &Edit) {
  shell_console::PrintAt(-1, -1, u"\n");
  UINTN RowsSincePause = 0;
  UINTN Number = 1;
  ListLink *Head = &gShellInfoObject.HistoryList;
  for (ListLink *Node = Head->ForwardLink; Node != Head && Number <= LIST_WALK_LIMIT;
       Node = Node->ForwardLink) {
    HistoryEntry *Entry = BASE_CR(Node, HistoryEntry, Link);
    // The 5 allows for the number in front: in 80 columns an entry of 80 characters counts as (80
    // + 5) / 80 + 1 = 2 rows.
    UINTN EntryRows = (StrLen(Entry->Buffer) + 5) / Edit.Columns + 1;
    // With 25 rows and one-row entries the pause comes after 24 of them, before the first can
    // scroll away.
    if (RowsSincePause + EntryRows >= Edit.Rows) {
      shell_console::WaitForEnter(STR_CORE_PAGE_ENTER);
      RowsSincePause = 0;
    }
    shell_console::PrintAt(-1, -1, u"%2d. %s\n", Number++, Entry->Buffer);
    RowsSincePause += EntryRows;
  }
}

// Prints the changed part of the line and moves the screen position past the typed text.
VOID Redraw(LineEdit &Edit, BOOLEAN MovesCursor) {
  if (!Edit.Update) return;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN Tail = TextLength(Edit.Line + Edit.UpdateIndex, Edit.Limit - Edit.UpdateIndex);
  UINTN Printed = Tail + Edit.Blank;
  // If this fails nothing is printed, but the bookkeeping further down still runs, so Length and
  // Index keep matching the buffer.
  CHAR16 *Text = (CHAR16 *)PoolAlloc((Printed + 1) * sizeof(CHAR16));
  if (Text != nullptr) {
    MemCopy(Text, Edit.Line + Edit.UpdateIndex, Tail * sizeof(CHAR16));
    for (UINTN Index = Tail; Index < Printed; Index++) Text[Index] = u' ';
    Text[Printed] = 0;
    Out->SetCursorPosition(Out, Edit.Column, Edit.Row);
    if (Printed != 0) Out->OutputString(Out, Text);
    PoolFree(Text);
    // When the text ran past the bottom of the screen the console scrolled; the rows
    // of the line moved up with it.
    UINTN Expected = Edit.Row + (Edit.Column + Printed) / Edit.Columns;
    UINTN Actual = (UINTN)Out->Mode->CursorRow;
    if (Printed != 0 && Expected > Actual) {
      // Example with 80 columns and 25 rows: 20 characters from row 24, column 70 should end on
      // row 25, but the cursor reports 24. One row was scrolled, so the text now starts on row 23.
      UINTN Scrolled = Expected - Actual;
      Edit.Row = Edit.Row > Scrolled ? Edit.Row - Scrolled : 0;
    }
  }
  // Key handlers change the text and leave Length alone; it is brought up to date here.
  Edit.Length = TextLength(Edit.Line, Edit.Limit);
  for (UINTN Index = Edit.Length; Index < Edit.Length + Edit.Blank && Index < Edit.Limit; Index++)
    Edit.Line[Index] = 0;
  if (Edit.Index > Edit.Length) Edit.Index = Edit.Length;
  if (MovesCursor) {
    // From column 70 an Advance of 20 in 80 columns gives 90: one row down, column 10.
    UINTN Linear = Edit.Column + Edit.Advance;
    Edit.Row += Linear / Edit.Columns;
    Edit.Column = Linear % Edit.Columns;
    if (Edit.Row >= Edit.Rows) Edit.Row = Edit.Rows - 1;
  }
}

VOID TypeCharacter(LineEdit &Edit, CHAR16 Character) {
  BOOLEAN Insert = gShellInfoObject.TypingInsertMode;
  // A full line refuses an insertion or an appended character, but in overwrite mode a character
  // inside it can still be replaced.
  if (Edit.Length >= MaxCharacters(Edit) && (Insert || Edit.Index == Edit.Length)) return;
  if (Insert) {
    // Runs from the end backwards so that no character is overwritten before it is copied. What
    // lies past the text is zero, which terminates the longer line.
    for (UINTN Index = Edit.Length; Index > Edit.Index; Index--) Edit.Line[Index] = Edit.Line[Index - 1];
  }
  Edit.Line[Edit.Index] = Character;
  Edit.Update = TRUE;
  Edit.UpdateIndex = Edit.Index;
  Edit.Advance = 1;
  Edit.Index++;
}

// The shift takes the terminator along, and one blank wipes the last character left on the screen.
VOID RemoveAt(LineEdit &Edit, UINTN Index) {
  for (UINTN Walk = Index; Walk < Edit.Length; Walk++) Edit.Line[Walk] = Edit.Line[Walk + 1];
  Edit.Update = TRUE;
  Edit.UpdateIndex = Index;
  Edit.Advance = 0;
  Edit.Blank = 1;
}

// Index must be above 0; both callers test that first. From column 0 the cursor goes to the last
// column of the row above.
VOID StepBack(LineEdit &Edit) {
  Edit.Index--;
  if (Edit.Column == 0) {
    Edit.Column = Edit.Columns - 1;
    if (Edit.Row > 0) Edit.Row--;
  } else {
    Edit.Column--;
  }
}

}  // namespace

EFI_STATUS EFIAPI StdInFileReadLine(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // Four bytes hold one character and the terminator. The size is tested before Buffer, so a
  // caller can learn the minimum with a NULL buffer.
  if (*BufferSize < 4) {
    *BufferSize = 4;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = gST->ConIn;
  LineEdit Edit{};
  Edit.Line = (CHAR16 *)Buffer;
  Edit.BufferCharacters = *BufferSize / sizeof(CHAR16);
  Edit.StartColumn = (UINTN)Out->Mode->CursorColumn;
  Edit.Column = Edit.StartColumn;
  Edit.Row = (UINTN)Out->Mode->CursorRow;
  EFI_STATUS Status = Out->QueryMode(Out, (UINTN)Out->Mode->Mode, &Edit.Columns, &Edit.Rows);
  if (EFI_ERROR(Status)) return Status;
  // Columns is a divisor in the position arithmetic, and Rows - 1 would wrap round for 0.
  if (Edit.Columns == 0 || Edit.Rows == 0) return EFI_DEVICE_ERROR;
  // The line may fill one row less than the screen. With 80 by 25 and start column 10 that is 24 *
  // 80 - 10 = 1910 places, the terminator included.
  UINTN ScreenRoom = (Edit.Rows - 1) * Edit.Columns;
  ScreenRoom = ScreenRoom > Edit.StartColumn ? ScreenRoom - Edit.StartColumn : 1;
  Edit.Limit = Edit.BufferCharacters < ScreenRoom ? Edit.BufferCharacters : ScreenRoom;
  if (Edit.Limit == 0) Edit.Limit = 1;
  for (UINTN Index = 0; Index < Edit.Limit; Index++) Edit.Line[Index] = 0;
  // Starting at the head, the first Up steps back to the newest entry and the first Down forward
  // to the oldest.
  Edit.HistoryPosition = &gShellInfoObject.HistoryList;
  ConsoleLoggerRecord *Log = gShellInfoObject.ConsoleInfo;
  BOOLEAN Scrolling = FALSE;
  BOOLEAN ReturnEmpty = FALSE;

  for (;;) {
    EFI_INPUT_KEY Key{};
    UINTN EventIndex = 0;
    // A wait that fails would fail again: it ends the call like a failed read.
    EFI_STATUS WaitStatus = gBS->WaitForEvent(1, &In->WaitForKey, &EventIndex);
    Status = EFI_ERROR(WaitStatus) ? WaitStatus : In->ReadKeyStroke(In, &Key);
    if (Status == EFI_NOT_READY && !EFI_ERROR(WaitStatus)) continue;
    if (EFI_ERROR(Status)) {
      for (UINTN Index = 0; Index < Edit.Limit; Index++) Edit.Line[Index] = 0;
      EndCompletion(Edit);
      *BufferSize = 0;
      return Status;
    }
    // These describe the repaint of a single key, so they start afresh for each one.
    Edit.Update = FALSE;
    Edit.Advance = 0;
    Edit.Blank = 0;
    BOOLEAN MovesCursor = TRUE;
    BOOLEAN Done = FALSE;

    if (Key.UnicodeChar == CHAR_NULL && (Key.ScanCode == SCAN_PAGE_UP || Key.ScanCode == SCAN_PAGE_DOWN)) {
      if (Log != nullptr) ScrollLogView(Key.ScanCode == SCAN_PAGE_DOWN, Log);
      Scrolling = TRUE;
      // Skips the redraw and leaves a running completion as it is.
      continue;
    }
    if (Scrolling) {
      if (Log != nullptr) StopLogScrolling(Log);
      Scrolling = FALSE;
    }
    // The candidate's text is in the line already, so another key accepts it and just the search
    // data goes.
    if (Edit.InTab && !(Key.UnicodeChar == CHAR_TAB)) EndCompletion(Edit);

    if (Key.UnicodeChar != CHAR_NULL) {
      switch (Key.UnicodeChar) {
        case CHAR_CARRIAGE_RETURN:
          // The cursor may be inside the text; the new line has to start below its end.
          PlaceAt(Edit, Edit.Length);
          Out->SetCursorPosition(Out, Edit.Column, Edit.Row);
          shell_console::PrintAt(-1, -1, u"%N\n");
          Done = TRUE;
          break;
        case CHAR_BACKSPACE:
          if (Edit.Index == 0) break;
          // Steps first, because RemoveAt needs Index and the screen position on the character
          // that goes.
          StepBack(Edit);
          RemoveAt(Edit, Edit.Index);
          MovesCursor = FALSE;
          break;
        case CHAR_TAB:
          if (!Edit.InTab) {
            StartCompletion(Edit);
          } else {
            Edit.CandidateIndex = (Edit.CandidateIndex + 1) % Edit.CandidateCount;
            ShowCandidate(Edit);
          }
          break;
        default:
          if (Key.UnicodeChar >= 0x20) TypeCharacter(Edit, Key.UnicodeChar);
          break;
      }
    } else {
      switch (Key.ScanCode) {
        case SCAN_UP:
          if (IsListEmpty(&gShellInfoObject.HistoryList)) break;
          // The head is no entry, so it is stepped over, which makes the recall go round. The list
          // is not empty, so the second step lands on an entry.
          Edit.HistoryPosition = Edit.HistoryPosition->BackLink;
          if (Edit.HistoryPosition == &gShellInfoObject.HistoryList)
            Edit.HistoryPosition = Edit.HistoryPosition->BackLink;
          RecallHistory(Edit);
          break;
        case SCAN_DOWN:
          if (IsListEmpty(&gShellInfoObject.HistoryList)) break;
          Edit.HistoryPosition = Edit.HistoryPosition->ForwardLink;
          if (Edit.HistoryPosition == &gShellInfoObject.HistoryList) {
            Edit.HistoryPosition = Edit.HistoryPosition->ForwardLink;
          }
          RecallHistory(Edit);
          break;
        case SCAN_RIGHT:
          if (Edit.Index >= Edit.Length) break;
          Edit.Index++;
          Edit.Column++;
          if (Edit.Column >= Edit.Columns) {
            Edit.Column = 0;
            if (Edit.Row + 1 < Edit.Rows) Edit.Row++;
          }
          break;
        case SCAN_LEFT:
          if (Edit.Index > 0) StepBack(Edit);
          break;
        case SCAN_HOME:
          // Counts rows from the old Index, so Index is zeroed afterwards.
          MoveToLineStart(Edit);
          Edit.Index = 0;
          break;
        case SCAN_END:
          PlaceAt(Edit, Edit.Length);
          break;
        case SCAN_INSERT:
          gShellInfoObject.TypingInsertMode = !gShellInfoObject.TypingInsertMode;
          break;
        case SCAN_DELETE:
          if (Edit.Length == 0 || Edit.Index >= Edit.Length) break;
          RemoveAt(Edit, Edit.Index);
          MovesCursor = FALSE;
          break;
        case SCAN_F7:
          ListHistory(Edit);
          // The caller gets a successful read of zero bytes.
          ReturnEmpty = TRUE;
          Done = TRUE;
          break;
        case SCAN_ESC: {
          UINTN OldLength = Edit.Length;
          MoveToLineStart(Edit);
          for (UINTN Index = 0; Index < Edit.Limit; Index++) Edit.Line[Index] = 0;
          Edit.Index = 0;
          Edit.Update = TRUE;
          Edit.UpdateIndex = 0;
          Edit.Advance = 0;
          Edit.Blank = OldLength;
          break;
        }
        default:
          break;
      }
    }
    if (Done) break;
    Redraw(Edit, MovesCursor);
    Out->SetCursorPosition(Out, Edit.Column, Edit.Row);
  }

  EndCompletion(Edit);
  if (ReturnEmpty) {
    for (UINTN Index = 0; Index < Edit.Limit; Index++) Edit.Line[Index] = 0;
    Edit.Length = 0;
  }
  if (Edit.Length != 0) AddToHistory(Edit.Line, Edit.Length);
  *BufferSize = Edit.Length * sizeof(CHAR16);
  return EFI_SUCCESS;
}

VOID FreeHistoryList() {
  ListLink *Head = &gShellInfoObject.HistoryList;
  // Bounded like the other list walks here.
  UINTN Walked = 0;
  while (!IsListEmpty(Head) && Walked++ < LIST_WALK_LIMIT) FreeHistoryEntry(Head->ForwardLink);
}
