/*
 * Reads a whole script file into a record in memory, pushes that record on the script stack and
 * feeds its lines one by one to the command-line runner. ExecuteScriptFile installs the script's
 * arguments first, because the record copies them, and on the way out pops the record and puts the
 * caller's arguments back. A script started by a script line comes back in through
 * ExecuteCommandLine, so the stack and the echo state are shared by all levels. The line being run
 * is the record's ActiveLine, and the loop moves it on only when the command just run has left it
 * alone.
 */
#include "ShellScript.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Protocol/SimpleFileSystem.h>

#include "ShellArguments.h"
#include "ShellCommandRunner.h"
#include "ShellCoreDeps.h"
#include "ShellCoreStrings.h"
#include "ShellCoreText.h"
#include "ShellInfo.h"

using namespace shell_core;

namespace {

EFI_SHELL_PROTOCOL *Shell() {
  return gShellInfoObject.NewEfiShellProtocol;
}

CONST CHAR16 *CONST mEmptyArgument = u"\"\"";

// The characters a script line may hold (the line buffers keep one more for the end).
constexpr UINTN kScriptLineChars = SCRIPT_LINE_BUFFER_SIZE / sizeof(CHAR16) - 1;

// Copies at most the buffer's characters of Text into Buffer.
VOID CopyLine(CHAR16 *Buffer, CONST CHAR16 *Text) {
  // The limit is 16000 / 2 - 1 = 7999 characters, which leaves room for the terminator. Longer
  // text is cut without a report, so RunScriptLines checks a line's length before it copies.
  UINTN Length = TextLength(Text);
  UINTN Limit = kScriptLineChars;
  if (Length > Limit) Length = Limit;
  MemCopy(Buffer, Text, Length * sizeof(CHAR16));
  Buffer[Length] = 0;
}

// Labels and comments: "^:" loses its caret, "^#" stays whole, any other "#" ends it.
VOID StripScriptComment(CHAR16 *Line) {
  // Works in place: Out never gets ahead of In, since each step writes at most as much as it
  // reads. "echo ^# a # b" becomes "echo ^# a ".
  CHAR16 *Out = Line;
  for (CHAR16 *In = Line; *In != 0; In++) {
    if (In[0] == u'^' && In[1] == u':') {
      *Out++ = u':';
      In++;
      continue;
    }
    // The caret has to survive here because ExecuteCommandLine looks for comments again; without
    // it the "#" would cut the line there.
    if (In[0] == u'^' && In[1] == u'#') {
      *Out++ = *In++;
      *Out++ = *In;
      continue;
    }
    if (*In == u'#') break;
    *Out++ = *In;
  }
  *Out = 0;
}

// Replaces Search in Buffer; EFI_BUFFER_TOO_SMALL when the result does not fit.
EFI_STATUS ReplaceInLine(CHAR16 *Buffer, CONST CHAR16 *Search, CONST CHAR16 *Replacement) {
  // Returning early spares an allocation for the usual line without this placeholder. On an error
  // Buffer keeps its old text.
  if (FindText(Buffer, Search) == nullptr) return EFI_SUCCESS;
  CHAR16 *Result = ReplaceAllNew(Buffer, Search, Replacement, FALSE);
  if (Result == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = EFI_SUCCESS;
  if (TextSize(Result) > SCRIPT_LINE_BUFFER_SIZE) {
    Status = EFI_BUFFER_TOO_SMALL;
  } else {
    MemCopy(Buffer, Result, TextSize(Result));
  }
  PoolFree(Result);
  return Status;
}

// %0 to %9 from the script's arguments, then every remaining %1 to %9 as "".
EFI_STATUS SubstituteArguments(CONST ShellScriptFile *Script, CHAR16 *Buffer) {
  // Each search text is a percent sign and one digit, so "%12" reads as %1 followed by a 2. With
  // Argc 3 the first loop fills %2, %1 and %0, and the second turns what is left of %3 to %9 into
  // a pair of quotes. A null entry is replaced by nothing.
  EFI_STATUS Status = EFI_SUCCESS;
  if (Script->Argv != nullptr) {
    UINTN Count = Script->Argc < 10 ? Script->Argc : 10;
    for (UINTN Index = Count; Index > 0 && !EFI_ERROR(Status); Index--) {
      CHAR16 Search[3] = {u'%', (CHAR16)(u'0' + Index - 1), 0};
      CONST CHAR16 *Value = Script->Argv[Index - 1];
      Status = ReplaceInLine(Buffer, Search, Value != nullptr ? Value : u"");
    }
  }
  // The quotes make the command line parser deliver an empty argument; with plain empty text the
  // argument would vanish and later ones would move up.
  for (UINTN Digit = 1; Digit <= 9 && !EFI_ERROR(Status); Digit++) {
    CHAR16 Search[3] = {u'%', (CHAR16)(u'0' + Digit), 0};
    Status = ReplaceInLine(Buffer, Search, mEmptyArgument);
  }
  return Status;
}

VOID PrintScriptPrompt() {
  CONST CHAR16 *Directory = Shell()->GetEnv(u"cwd");
  if (Directory != nullptr && TextLength(Directory) > 1) {
    PrintHiiMessage(-1, -1, nullptr, STR_CORE_PROMPT_DIR, gShellInfoObject.HiiHandle, Directory);
  } else {
    PrintHiiMessage(-1, -1, nullptr, STR_CORE_PROMPT, gShellInfoObject.HiiHandle);
  }
}

// The line list is walked by its links directly (see ShellScriptRecord.h).
VOID FreeScriptLines(ListLink *Lines) {
  // Each line is unlinked from the head before it is freed, so the list stays a valid ring at
  // every step.
  ASSERT(InternalBaseLibIsListValid(Lines));
  while (Lines->ForwardLink != Lines) {
    auto *Line = BASE_CR(Lines->ForwardLink, ShellScriptLine, Link);
    Lines->ForwardLink = Line->Link.ForwardLink;
    Lines->ForwardLink->BackLink = Lines;
    FreeIfSet(Line->LineText);
    FreeIfSet(Line->ControlData);
    PoolFree(Line);
  }
}

// Builds the record: name, arguments and lines. NULL when memory runs out.
ShellScriptFile *BuildScriptRecord(CONST CHAR16 *ScriptPath, SHELL_FILE_HANDLE File) {
  // The zeroed allocation matters: the failure paths below pass a half-built record to
  // ReleaseScriptFile, which tells the unset parts by their null pointers.
  auto *Script = (ShellScriptFile *)PoolAllocZeroed(sizeof(ShellScriptFile));
  if (Script == nullptr) return nullptr;
  ListInit(&Script->LineList);
  ListInit(&Script->VariableList);
  Script->ScriptName = CopyText(ScriptPath);
  if (Script->ScriptName == nullptr) {
    ReleaseScriptFile(Script);
    return nullptr;
  }

  // The arguments come from the shell's own parameters interface, so the script's command line
  // must already be split into it when this runs.
  EFI_SHELL_PARAMETERS_PROTOCOL *Own = gShellInfoObject.NewShellParametersProtocol;
  Script->Argc = Own->Argc;
  if (Script->Argc != 0) {
    Script->Argv = (CHAR16 **)PoolAllocZeroed(Script->Argc * sizeof(CHAR16 *));
    if (Script->Argv == nullptr) {
      ReleaseScriptFile(Script);
      return nullptr;
    }
    // %0 is the path of the script, not the word that was typed.
    Script->Argv[0] = CopyText(Script->ScriptName);
    BOOLEAN Failed = Script->Argv[0] == nullptr;
    // Only %0 to %9 can be named in a line, so entries from 10 on stay null although Argc counts
    // them.
    for (UINTN Index = 1; Index < Script->Argc && Index < 10 && !Failed; Index++) {
      Script->Argv[Index] = CopyText(Own->Argv[Index]);
      Failed = Script->Argv[Index] == nullptr;
    }
    if (Failed) {
      ReleaseScriptFile(Script);
      return nullptr;
    }
  }

  UINTN LineNumber = 0;
  // The encoding is found at the start of the file and holds for every later line.
  BOOLEAN Ascii = FALSE;
  while (!OpenFileAtEnd(File)) {
    UINT64 Before = 0;
    UINT64 After = 0;
    if (EFI_ERROR(Shell()->GetFilePosition(File, &Before))) break;
    CHAR16 *Text = ReadLineIntoNewBuffer(File, &Ascii);
    // Counted before blank and comment lines are dropped, so that an error message gives the
    // line's place in the file.
    LineNumber++;
    if (Text == nullptr) {
      // A read that neither gives a line nor moves on ends the file here.
      if (EFI_ERROR(Shell()->GetFilePosition(File, &After)) || After == Before) break;
      continue;
    }
    // Only a "#" in the first column is dropped here; an indented comment is stored and comes out
    // blank at run time.
    if (Text[0] == 0 || Text[0] == u'#') {
      PoolFree(Text);
      continue;
    }
    auto *Line = (ShellScriptLine *)PoolAllocZeroed(sizeof(ShellScriptLine));
    if (Line == nullptr) {
      PoolFree(Text);
      ReleaseScriptFile(Script);
      return nullptr;
    }
    Line->LineText = Text;
    Line->LineNumber = LineNumber;
    // Appends at the tail, which is the head itself while the list is empty; the lines therefore
    // run in file order.
    ListLink *Head = &Script->LineList;
    Line->Link.ForwardLink = Head;
    Line->Link.BackLink = Head->BackLink;
    Head->BackLink->ForwardLink = &Line->Link;
    Head->BackLink = &Line->Link;
  }
  return Script;
}

// Runs the lines of the active script. EFI_BUFFER_TOO_SMALL when a line's arguments
// make it longer than the line buffer.
EFI_STATUS RunScriptLines(ShellScriptFile *Script, CHAR16 *BufferA, CHAR16 *BufferB) {
  // The result is EFI_SUCCESS also when a failed command, a break or an exit ended the loop;
  // errors are returned only for a line that is too long and for lack of memory.
  Script->ActiveLine = FirstScriptLine(Script);
  while (Script->ActiveLine != nullptr) {
    // A line longer than the line buffer is refused whole, never run cut short: the
    // script stops there with an error.
    if (StrnLenS(Script->ActiveLine->LineText, kScriptLineChars + 1) > kScriptLineChars) {
      // The count stops at 8000, so a line of 7999 characters runs and one of 8000 or more ends
      // here.
      PrintHiiMessage(-1, -1, nullptr, STR_CORE_SCRIPT_ERROR, gShellInfoObject.HiiHandle,
                      EFI_BUFFER_TOO_SMALL, Script->ActiveLine->LineNumber);
      StoreLastError(SHELL_BUFFER_TOO_SMALL);
      return EFI_BUFFER_TOO_SMALL;
    }
    ListLink Saved;
    CopyLine(BufferB, Script->ActiveLine->LineText);
    // From here on each way out of this pass has to call FreeCommandBuffers once; the length check
    // above returns before there is anything to free.
    SaveCommandBuffers(&Saved);
    // Remembers the line so that the end of the pass can see whether the command moved ActiveLine.
    ShellScriptLine *Noted = Script->ActiveLine;
    StripScriptComment(BufferB);

    if (BufferB[0] != 0) {
      CopyLine(BufferA, BufferB);
      EFI_STATUS Status = SubstituteArguments(Script, BufferA);
      if (EFI_ERROR(Status)) {
        PrintHiiMessage(-1, -1, nullptr, STR_CORE_SCRIPT_ERROR, gShellInfoObject.HiiHandle, Status,
                        Noted->LineNumber);
        FreeCommandBuffers(&Saved);
        return Status;
      }
      CopyLine(BufferB, BufferA);
      Noted = Script->ActiveLine;
      CHAR16 *Text = BufferB;
      while (*Text == u' ' || *Text == u'\t') Text++;

      if (*Text != u':') {
        // A line that held only blanks before its comment is empty now; it runs nothing and Status
        // is still the success of the substitution.
        if (*Text != 0) {
          // "@" silences echo for this one line. The old state comes back afterwards, except when
          // the line itself is one of the two that set it.
          if (*Text == u'@') {
            BOOLEAN EchoState = mScriptEchoOn;
            mScriptEchoOn = FALSE;
            Status = ExecuteCommandLine(Text + 1, nullptr);
            if (TextCompare(Text, u"@echo -off") != 0 && TextCompare(Text, u"@echo -on") != 0) {
              mScriptEchoOn = EchoState;
            }
          } else {
            if (mScriptEchoOn) {
              PrintScriptPrompt();
              PrintColored(-1, -1, u"%s\r\n", BufferB);
            }
            Status = ExecuteCommandLine(Text, nullptr);
          }
        }
        // Looked at before Status, so a script-only exit counts even when the line also returned
        // an error.
        if (ShellCommandGetScriptExit()) {
          CHAR16 Code[19];
          FormatLastError(Code, mShellExitCode);
          StoreShellVariable(u"lasterror", Code, TRUE);
          StoreShellVariable(u"debuglasterror", Code, TRUE);
          // Takes the request back; otherwise the script that called this one would find it still
          // set and end as well.
          RecordExitRequest(FALSE, 0);
          FreeCommandBuffers(&Saved);
          break;
        }
        // Lack of memory is passed up, while the other failures below end only this script. A full
        // exit is left set, so the calling levels stop on it too.
        if (Status == EFI_OUT_OF_RESOURCES) {
          FreeCommandBuffers(&Saved);
          return Status;
        }
        if (EFI_ERROR(Status) || BreakKeyPressed() || ShellCommandGetExit()) {
          FreeCommandBuffers(&Saved);
          break;
        }
      }
    }

    // If the command moved ActiveLine, the loop goes on from there. Rearmed is set only on a line
    // reached by plain stepping.
    if (Script->ActiveLine == Noted) {
      Script->ActiveLine = ScriptLineAfter(Script, Noted);
      if (Script->ActiveLine != nullptr) Script->ActiveLine->Rearmed = TRUE;
    }
    FreeCommandBuffers(&Saved);
  }
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN mScriptMemoryFailureReported = FALSE;

ShellScriptFile *ActiveScriptFile() {
  // New nodes go to the front, so the first node is the innermost script.
  if (IsListEmpty(&mScriptStack)) return nullptr;
  return BASE_CR(GetFirstNode(&mScriptStack), ScriptStackNode, Link)->Script;
}

ShellScriptFile *SetActiveScript(ShellScriptFile *Script) {
  if (Script != nullptr) {
    // When the node cannot be allocated the stack is unchanged, the result is NULL and the caller
    // still owns Script.
    auto *Node = (ScriptStackNode *)PoolAllocZeroed(sizeof(ScriptStackNode));
    if (Node == nullptr) return nullptr;
    Node->Script = Script;
    ListPrepend(&mScriptStack, &Node->Link);
  } else if (!IsListEmpty(&mScriptStack)) {
    auto *Node = BASE_CR(GetFirstNode(&mScriptStack), ScriptStackNode, Link);
    ListUnlink(&Node->Link);
    // Popping frees the record itself, so pointers to it are dead after the call.
    ReleaseScriptFile(Node->Script);
    PoolFree(Node);
  }
  return ActiveScriptFile();
}

VOID ReleaseScriptFile(ShellScriptFile *Script) {
  if (Script == nullptr) return;
  if (Script->Argv != nullptr) {
    for (UINTN Index = 0; Index < Script->Argc; Index++) FreeIfSet(Script->Argv[Index]);
    PoolFree(Script->Argv);
  }
  // A null link means the list was never initialised and cannot be walked.
  if (Script->LineList.ForwardLink != nullptr) FreeScriptLines(&Script->LineList);
  // Loop variables of loops left by "goto" or by an error end with their script.
  while (Script->VariableList.ForwardLink != nullptr && !IsListEmpty(&Script->VariableList)) {
    auto *Variable = BASE_CR(GetFirstNode(&Script->VariableList), ScriptVariable, Link);
    ListUnlink(&Variable->Link);
    FreeIfSet(Variable->CommandString);
    FreeIfSet(Variable->Alias);
    PoolFree(Variable);
  }
  FreeIfSet(Script->ScriptName);
  PoolFree(Script);
}

BOOLEAN OpenFileAtEnd(SHELL_FILE_HANDLE FileHandle) {
  UINT64 Position = 0;
  UINT64 Size = 0;
  // A failed query counts as not at the end; the read loop then stops on its own when the position
  // is unreadable or does not advance.
  if (EFI_ERROR(Shell()->GetFilePosition(FileHandle, &Position))) return FALSE;
  if (EFI_ERROR(Shell()->GetFileSize(FileHandle, &Size))) return FALSE;
  // Puts the position back, so the caller's place holds whatever the size query did to it.
  Shell()->SetFilePosition(FileHandle, Position);
  return Position == Size;
}

EFI_STATUS ExecuteScriptFile(CONST CHAR16 *ScriptPath, CONST CHAR16 *CommandLine,
                             EFI_SHELL_PARAMETERS_PROTOCOL *Parameters) {
  ASSERT(Parameters != nullptr);
  if (ScriptPath == nullptr || CommandLine == nullptr || Parameters == nullptr) return EFI_INVALID_PARAMETER;
  if (PathIsRegularFile(ScriptPath) != EFI_SUCCESS) return EFI_INVALID_PARAMETER;

  CHAR16 **SavedArgv = Parameters->Argv;
  UINTN SavedArgc = Parameters->Argc;
  EFI_STATUS Status = SplitArguments(CommandLine, FALSE, &Parameters->Argv, &Parameters->Argc);
  if (EFI_ERROR(Status)) {
    // A failed split leaves no new arguments to undo, so the old pair is simply written back; the
    // later exits use RestoreArguments.
    Parameters->Argv = SavedArgv;
    Parameters->Argc = SavedArgc;
    return Status;
  }

  SHELL_FILE_HANDLE File = nullptr;
  Status = OpenByPathName(ScriptPath, &File, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    RestoreArguments(Parameters, &SavedArgv, &SavedArgc);
    return Status;
  }

  ASSERT(!ShellCommandGetScriptExit());
  BOOLEAN EchoBefore = mScriptEchoOn;
  ShellScriptFile *Script = BuildScriptRecord(ScriptPath, File);
  CHAR16 *BufferA = nullptr;
  CHAR16 *BufferB = nullptr;
  BOOLEAN Pushed = FALSE;
  if (Script != nullptr) {
    // A successful push makes this script the active one. Any other result means the stack did not
    // take it, and it is released here.
    Pushed = SetActiveScript(Script) == Script;
    if (!Pushed) ReleaseScriptFile(Script);
  }
  if (Pushed) {
    BufferA = (CHAR16 *)PoolAllocZeroed(SCRIPT_LINE_BUFFER_SIZE);
    BufferB = (CHAR16 *)PoolAllocZeroed(SCRIPT_LINE_BUFFER_SIZE);
  }
  // Covers a missing record, a failed push and either missing buffer, so they all share the
  // cleanup below.
  if (!Pushed || BufferA == nullptr || BufferB == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    // A line too long after substitution stops the script; it was reported with its
    // line number and does not make the script's own status an error. Running out of
    // memory does: the scripts that called this one stop too.
    if (RunScriptLines(Script, BufferA, BufferB) == EFI_OUT_OF_RESOURCES) Status = EFI_OUT_OF_RESOURCES;
  }
  FreeIfSet(BufferA);
  FreeIfSet(BufferB);
  if (Pushed) SetActiveScript(nullptr);
  // Only the outermost script restores echo. A nested script's change is not undone here and
  // carries over to its caller.
  if (ActiveScriptFile() == nullptr) {
    mScriptEchoOn = EchoBefore;
    mScriptMemoryFailureReported = FALSE;
  }
  Shell()->CloseFile(File);
  RestoreArguments(Parameters, &SavedArgv, &SavedArgc);
  return Status;
}
