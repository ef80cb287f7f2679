/*
 * Runs one shell command line from raw text to finished command. ExecuteCommandLine works on a
 * pool copy, cuts the comment, expands aliases and variables, and then either splits the line at
 * its first pipe or has RunSimpleLine classify the first word, redirect the console and dispatch.
 * Each side of a pipe goes through ExecuteCommandLine again, so nested runs share the split list,
 * the shell parameters and the "lasterror" variable, and must leave the first two as they found
 * them. Helpers that take a CHAR16 ** own a pool string and may replace it.
 */
#include "ShellCommandRunner.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "FileHandleWrappers.h"
#include "ShellArguments.h"
#include "ShellCoreDeps.h"
#include "ShellCoreStrings.h"
#include "ShellCoreText.h"
#include "ShellInfo.h"
#include "ShellRedirection.h"
#include "ShellScript.h"

using namespace shell_core;

namespace {

EFI_SHELL_PROTOCOL *Shell() {
  return gShellInfoObject.NewEfiShellProtocol;
}

BOOLEAN IsBlank(CHAR16 Character) {
  return Character == u' ' || Character == u'\t';
}

BOOLEAN IsNameStart(CHAR16 Character) {
  return (Character >= u'a' && Character <= u'z') || (Character >= u'A' && Character <= u'Z') ||
         Character == u'_';
}

BOOLEAN IsNameCharacter(CHAR16 Character) {
  return IsNameStart(Character) || (Character >= u'0' && Character <= u'9');
}

// The first Character at or after Position that is not directly preceded by "^".
CHAR16 *FindUnescapedCharacter(CHAR16 *Start, CHAR16 *Position, CHAR16 Character) {
  for (; *Position != 0; Position++) {
    // Start is passed besides Position so that a caret just before Position is still seen, while
    // the character before the line itself is not read.
    if (*Position == Character && (Position == Start || Position[-1] != u'^')) return Position;
  }
  return nullptr;
}

BOOLEAN NameIsValid(CONST CHAR16 *Start, CONST CHAR16 *End) {
  // End is exclusive. An empty name fails, so "%%" is no reference; "_a1" passes and "1x" does
  // not.
  if (Start >= End || !IsNameStart(*Start)) return FALSE;
  for (CONST CHAR16 *Position = Start; Position < End; Position++) {
    if (!IsNameCharacter(*Position)) return FALSE;
  }
  return TRUE;
}

// Removes every %name% whose name is valid and that lies outside double quotes.
VOID RemoveUnresolvedReferences(CHAR16 *Line) {
  CHAR16 *Position = Line;
  for (;;) {
    CHAR16 *FirstQuote = FindUnescapedCharacter(Line, Position, u'"');
    CHAR16 *Percent = FindUnescapedCharacter(Line, Position, u'%');
    if (Percent == nullptr) return;
    // With fewer than two unescaped percents left nothing more can be a reference, so the scan
    // ends.
    CHAR16 *Closing = FindUnescapedCharacter(Line, Percent + 1, u'%');
    if (Closing == nullptr) return;
    if (FirstQuote != nullptr && FirstQuote < Percent) {
      CHAR16 *SecondQuote = FindUnescapedCharacter(Line, FirstQuote + 1, u'"');
      if (SecondQuote == nullptr) return;  // the rest of the line is quoted
      Position = SecondQuote < Percent ? SecondQuote + 1 : Percent;
      continue;
    }
    if (FirstQuote == nullptr || FirstQuote > Closing) {
      if (NameIsValid(Percent + 1, Closing)) {
        CHAR16 *Rest = Closing + 1;
        // Closes the gap in place, terminator included, so the copy has to cope with overlapping
        // ranges. Position stays put, and the text that moved up is examined in the next round.
        MemCopy(Percent, Rest, TextSize(Rest));
      } else {
        // The closing percent of a rejected pair is skipped too, so it cannot open the next
        // reference.
        Position = Closing + 1;
      }
      continue;
    }
    // A quote stands between the two percents, so they do not pair. Restarting at the quote drops
    // the first percent and keeps the second as a candidate.
    Position = FirstQuote;
  }
}

// A new pool string of Prefix, then Word, then Rest.
CHAR16 *JoinText(CONST CHAR16 *Prefix, CONST CHAR16 *Word, CONST CHAR16 *Rest) {
  UINTN PrefixLength = TextLength(Prefix);
  UINTN WordLength = TextLength(Word);
  UINTN RestLength = TextLength(Rest);
  auto *Joined = (CHAR16 *)PoolAlloc((PrefixLength + WordLength + RestLength + 1) * sizeof(CHAR16));
  if (Joined == nullptr) return nullptr;
  MemCopy(Joined, Prefix, PrefixLength * sizeof(CHAR16));
  MemCopy(Joined + PrefixLength, Word, WordLength * sizeof(CHAR16));
  MemCopy(Joined + PrefixLength + WordLength, Rest, RestLength * sizeof(CHAR16));
  Joined[PrefixLength + WordLength + RestLength] = 0;
  return Joined;
}

// Replaces *Line by Replacement (which may be NULL after a failed allocation).
EFI_STATUS TakeLine(CHAR16 **Line, CHAR16 *Replacement) {
  // The old line is freed even when Replacement is NULL, so after a failure *Line is NULL and the
  // caller has nothing left to free. Replacement may be built from the old line, because it is
  // complete before this call frees that line.
  PoolFree(*Line);
  *Line = Replacement;
  return Replacement == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// ReplaceAllNew into *Line; a line without Search is kept as it is rather than copied
// (unless it is too long, which ReplaceAllNew refuses).
EFI_STATUS ReplaceInLine(CHAR16 **Line, CONST CHAR16 *Search, CONST CHAR16 *Replacement) {
  // An empty Search goes on to ReplaceAllNew, which then makes a plain copy.
  if (Search[0] != 0 && FindText(*Line, Search) == nullptr && TextLength(*Line) < kMaxTextLength)
    return EFI_SUCCESS;
  return TakeLine(Line, ReplaceAllNew(*Line, Search, Replacement, TRUE));
}

// The "-?" rewrite: an argument beginning with "-?" makes the line a help call.
EFI_STATUS RewriteHelpRequest(CHAR16 **Line) {
  // Most lines hold no question mark and leave here without an allocation.
  if (FindText(*Line, u"?") == nullptr) return EFI_SUCCESS;
  UINTN Size = TextSize(*Line);
  auto *Argument = (CHAR16 *)PoolAllocZeroed(Size);
  if (Argument == nullptr) return EFI_OUT_OF_RESOURCES;
  BOOLEAN Found = FALSE;
  for (CHAR16 *Walker = *Line; Walker != nullptr && *Walker != 0;) {
    // Argument is as large as the whole line, so one argument fits. A parse error ends the search
    // and leaves the line as it is.
    if (EFI_ERROR(NextArgument(&Walker, &Argument, Size, TRUE))) break;
    if (Argument[0] == u'-' && Argument[1] == u'?') {
      Found = TRUE;
      break;
    }
  }
  PoolFree(Argument);
  if (!Found) return EFI_SUCCESS;
  // The whole line is kept behind the new word: "ls -?" becomes "help ls -?".
  return TakeLine(Line, JoinText(u"help ", *Line, u""));
}

// The first argument of Line (quotes removed) in a new buffer as large as the line.
EFI_STATUS FirstArgument(CONST CHAR16 *Line, CHAR16 **Word) {
  // No argument is longer than the line it comes from, which makes this size sufficient. The
  // buffer can remain allocated when the parse below fails, so callers free *Word whenever it is
  // not NULL, whatever the status.
  UINTN Size = TextSize(Line);
  *Word = (CHAR16 *)PoolAllocZeroed(Size);
  if (*Word == nullptr) return EFI_OUT_OF_RESOURCES;
  CHAR16 *Walker = (CHAR16 *)Line;
  return NextArgument(&Walker, Word, Size, TRUE);
}

BOOLEAN ScriptIsRunning() {
  return ActiveScriptFile() != nullptr;
}

// Finds Word first in the command registry, then among the dynamic commands, and runs the handler
// with Argv and Argc split from a private copy of Line. The handler's result goes to
// *CommandStatus and "lasterror", while the returned status tells the caller whether to go on.
// Parameters and running command line are put back before returning, since a handler may run
// further lines.
EFI_STATUS RunRegisteredCommand(CONST CHAR16 *Line, CONST CHAR16 *Word, EFI_STATUS *CommandStatus) {
  CHAR16 *Copy = CopyText(Line);
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  // "^#" becomes "#": the comment stripper left it for the command.
  CHAR16 *Out = Copy;
  // Out is at or behind In throughout, so the text can shrink in place: "a^#b" becomes "a#b".
  for (CHAR16 *In = Copy; *In != 0; In++) {
    if (In[0] == u'^' && In[1] == u'#') {
      *Out++ = u'#';
      In++;
      continue;
    }
    *Out++ = *In;
  }
  *Out = 0;

  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = gShellInfoObject.NewShellParametersProtocol;
  CHAR16 **SavedArgv = Parameters->Argv;
  UINTN SavedArgc = Parameters->Argc;
  EFI_STATUS Status = SplitArguments(Copy, TRUE, &Parameters->Argv, &Parameters->Argc);
  // Nothing has run yet, so the outer arguments are simply put back by assignment.
  if (EFI_ERROR(Status)) {
    PoolFree(Copy);
    Parameters->Argv = SavedArgv;
    Parameters->Argc = SavedArgc;
    return Status;
  }
  // The running line points into Copy, so the outer one has to be put back before Copy is freed.
  CONST CHAR16 *OuterLine = SetRunningCommandLine(Copy);

  BOOLEAN Called = FALSE;
  // Stays TRUE for dynamic commands, which have no registry node to say otherwise.
  BOOLEAN SetsLastError = TRUE;
  SHELL_STATUS Result = SHELL_SUCCESS;
  // Once for every command line: the links are stepped directly, as the checked list
  // routines walk the whole registry on every step (it is checked as it is built).
  for (ListLink *Link = mCommandRegistry.ForwardLink; Link != &mCommandRegistry; Link = Link->ForwardLink) {
    auto *Node = BASE_CR(Link, ShellCommandNode, Link);
    if (IsSameCommandName(Word, Node->CommandString)) {
      Result = Node->Handler(nullptr, gST);
      SetsLastError = Node->SetsLastError;
      Called = TRUE;
      break;
    }
  }
  // Remains the result when neither lookup finds Word.
  Status = EFI_NOT_FOUND;
  if (!Called) {
    EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *Dynamic = LookUpDynamicCommand(Word);
    if (Dynamic != nullptr) {
      Result = Dynamic->Handler(Dynamic, gST, gShellInfoObject.NewShellParametersProtocol,
                                gShellInfoObject.NewEfiShellProtocol);
      Called = TRUE;
    }
  }
  if (Called) {
    // A failing result is reported with the top bit set so that it tests as an EFI error;
    // SHELL_SUCCESS maps to EFI_SUCCESS.
    if (CommandStatus != nullptr)
      *CommandStatus = Result == SHELL_SUCCESS ? EFI_SUCCESS : ((UINT64)Result | MAX_BIT);
    if (SetsLastError) StoreLastError(Result);
    // Once an exit is requested, the handler's result itself becomes the status. Otherwise a
    // command that failed still counts as a line that ran, except in the two cases below that
    // abort.
    if (ShellCommandGetExit()) {
      Status = (EFI_STATUS)Result;
    } else {
      Status = EFI_SUCCESS;
      if (Result != SHELL_SUCCESS && IsScriptControlCommand(Word)) Status = EFI_ABORTED;
      if (Result == SHELL_ABORTED && ScriptIsRunning()) Status = EFI_ABORTED;
    }
  }
  SetRunningCommandLine(OuterLine);
  PoolFree(Copy);
  RestoreArguments(Parameters, &SavedArgv, &SavedArgc);
  // Inside a script the status of an ordinary command is hidden from the caller, even
  // EFI_NOT_FOUND or an exit result. Only EFI_ABORTED and the statuses of the control words get
  // through.
  if (ScriptIsRunning() && Status != EFI_ABORTED && !IsScriptControlCommand(Word)) Status = EFI_SUCCESS;
  return Status;
}

// Locates the file behind Word and runs it as a script or an image, with the whole Line as its
// command line. Only the image branch writes *CommandStatus and "lasterror" here.
EFI_STATUS RunFile(CONST CHAR16 *Line, CONST CHAR16 *Word, ShellCommandKind Kind, EFI_STATUS *CommandStatus) {
  CHAR16 *Path = nullptr;
  // A word with a colon that names an existing file is taken literally; anything else goes through
  // the search that also tries extensions.
  if (FindText(Word, u":") != nullptr && PathIsRegularFile(Word) == EFI_SUCCESS) {
    Path = CopyText(Word);
  } else {
    Path = LocateFileWithExtensions(Word);
  }
  if (Path == nullptr) return EFI_NOT_FOUND;

  EFI_STATUS Status;
  if (Kind == KindScript) {
    CHAR16 *FullPath = QualifyPath(Path);
    // When the full path cannot be built, the path as found is used instead.
    Status = ExecuteScriptFile(FullPath != nullptr ? FullPath : Path, Line,
                               gShellInfoObject.NewShellParametersProtocol);
    FreeIfSet(FullPath);
  } else {
    EFI_DEVICE_PATH_PROTOCOL *DevicePath = Shell()->GetDevicePathFromFilePath(Path);
    if (DevicePath == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      EFI_STATUS StartStatus = EFI_SUCCESS;
      Status = RunImageWithArguments(&gImageHandle, DevicePath, Line, nullptr, &StartStatus);
      PoolFree(DevicePath);
      // Records the start failure if there was one, otherwise the status handed back through
      // StartStatus. The cast keeps the low 32 bits: on a 64-bit platform EFI_NOT_FOUND,
      // 0x800000000000000E, is stored as 0xe.
      UINT32 Value = (UINT32)(EFI_ERROR(Status) ? Status : StartStatus);
      if (CommandStatus != nullptr) *CommandStatus = Value;
      StoreLastError(Value);
    }
  }
  PoolFree(Path);
  return Status;
}

// Steps 5 to 12 of a line without pipes.
EFI_STATUS RunSimpleLine(CHAR16 *Line, EFI_STATUS *CommandStatus) {
  CHAR16 *Word = nullptr;
  EFI_STATUS Status = FirstArgument(Line, &Word);
  ShellCommandKind Kind = EFI_ERROR(Status) ? KindUnknown : ClassifyFirstWord(Word);
  // An unknown word is reported here and the line counts as handled, so the caller sees
  // EFI_SUCCESS and only "lasterror" tells of it. Word is NULL only when its buffer could not be
  // allocated.
  if (Kind == KindUnknown) {
    PrintHiiMessage(-1, -1, nullptr, STR_CORE_NOT_RECOGNIZED, gShellInfoObject.HiiHandle,
                    Word != nullptr ? Word : Line);
    StoreLastError(SHELL_NOT_FOUND);
    if (Word == nullptr) return EFI_OUT_OF_RESOURCES;
    PoolFree(Word);
    return EFI_SUCCESS;
  }
  // A bare mapping such as "fs0:" changes the current directory and returns before redirection is
  // set up.
  if (Kind == KindMapping) {
    Status = Shell()->SetCurDir(nullptr, Word);
    if (EFI_ERROR(Status)) {
      PrintHiiMessage(-1, -1, nullptr, STR_CORE_BAD_MAPPING, gShellInfoObject.HiiHandle, Word);
    }
    PoolFree(Word);
    return Status;
  }

  // Zeroed, because UndoRedirection below also runs when the set-up has failed.
  RedirectionSaved Saved{};
  Status = SetUpRedirection(gShellInfoObject.NewShellParametersProtocol, Line, &Saved);
  if (gST->ConIn == nullptr || gST->ConOut == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_CORE_REDIRECT_FAILED, gShellInfoObject.HiiHandle);
    Status = EFI_OUT_OF_RESOURCES;
  } else if (Status == EFI_NOT_FOUND) {
    PrintHiiMessage(-1, -1, nullptr, STR_CORE_REDIRECT_TWICE, gShellInfoObject.HiiHandle);
  } else if (EFI_ERROR(Status)) {
    PrintHiiMessage(-1, -1, nullptr, STR_CORE_REDIRECT_FAILED, gShellInfoObject.HiiHandle);
  }
  if (!EFI_ERROR(Status)) {
    // SetUpRedirection was given the line writable, so its ends may hold blanks again. Trimming
    // works in place, which keeps the caller's pointer valid for its PoolFree.
    TrimBlanks(&Line);
    CHAR16 *CommandLine = CopyText(Line);
    if (CommandLine == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      Status = Kind == KindCommand ? RunRegisteredCommand(CommandLine, Word, CommandStatus)
                                   : RunFile(CommandLine, Word, Kind, CommandStatus);
      PoolFree(CommandLine);
    }
  }

  if (EFI_ERROR(Status)) {
    ShellScriptFile *Script = ActiveScriptFile();
    BOOLEAN OutOfMemory = Status == EFI_OUT_OF_RESOURCES;
    if (Script != nullptr && Script->ActiveLine != nullptr) {
      // Running out of memory is reported once, until the flag is cleared elsewhere; other errors
      // are reported each time. The flag is set only after the message was printed, so a failed
      // print is tried again next time.
      if (!OutOfMemory || !mScriptMemoryFailureReported) {
        EFI_STATUS Printed =
            PrintHiiMessage(-1, -1, nullptr, STR_CORE_SCRIPT_ERROR, gShellInfoObject.HiiHandle, Status,
                            Script->ActiveLine->LineNumber);
        if (OutOfMemory && !EFI_ERROR(Printed)) mScriptMemoryFailureReported = TRUE;
      }
    } else {
      PrintHiiMessage(-1, -1, nullptr, STR_CORE_COMMAND_ERROR, gShellInfoObject.HiiHandle, Status);
    }
  }
  // Undone only after the error message, which is therefore written with the redirection still in
  // place.
  UndoRedirection(gShellInfoObject.NewShellParametersProtocol, &Saved);

  CONST CHAR16 *Directory = Shell()->GetCurDir(nullptr);
  // The command may have removed the current directory or its mapping. In that case "cwd" and the
  // current mapping are cleared, so later lines do not work from a path that is gone.
  if (Directory != nullptr && EFI_ERROR(PathExistsCheck(Directory))) {
    StoreShellVariable(u"cwd", nullptr, TRUE);
    mCurrentMapping = nullptr;
  }
  PoolFree(Word);
  return Status;
}

// The pipe check of every segment followed by a pipe: its first word must be known.
EFI_STATUS CheckPipeSegments(CONST CHAR16 *Line) {
  // The segment behind the last pipe is not checked here; RunSimpleLine classifies it when it
  // runs.
  CONST CHAR16 *Segment = Line;
  for (CHAR16 *Pipe = FindPipe(Segment); Pipe != nullptr; Pipe = FindPipe(Segment)) {
    UINTN Length = (UINTN)(Pipe - Segment);
    auto *Copy = (CHAR16 *)PoolAlloc((Length + 1) * sizeof(CHAR16));
    if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
    MemCopy(Copy, Segment, Length * sizeof(CHAR16));
    Copy[Length] = 0;
    // Expanded again per segment, because the expansion of the whole line replaced an alias only
    // in its very first word. A failure leaves Copy NULL, so nothing is left to free.
    EFI_STATUS Status = ExpandCommandLine(&Copy);
    if (EFI_ERROR(Status)) return Status;
    CHAR16 *Word = nullptr;
    Status = FirstArgument(Copy, &Word);
    if (!EFI_ERROR(Status) && ClassifyFirstWord(Word) == KindUnknown) {
      PrintHiiMessage(-1, -1, nullptr, STR_CORE_NOT_RECOGNIZED, gShellInfoObject.HiiHandle, Word);
      StoreLastError(SHELL_NOT_FOUND);
      Status = EFI_NOT_FOUND;
    }
    FreeIfSet(Word);
    PoolFree(Copy);
    if (EFI_ERROR(Status)) return Status;
    Segment = Pipe + 1;
    // In "ls |a more" the "a" belongs to the pipe and is skipped, but in "ls | a" it is the next
    // segment's command.
    if (Segment[0] == u'a' && (Segment[1] == u' ' || Segment[1] == 0)) Segment++;
  }
  return EFI_SUCCESS;
}

}  // namespace

// Trims in place and keeps the pointer, so the string must be writable. For "  ls  " Start is 2
// and Length 4; the text moves to the front and two trailing blanks are cut, giving "ls". A string
// of blanks becomes empty.
VOID TrimBlanks(CHAR16 **String) {
  ASSERT(String != nullptr && *String != nullptr);
  CHAR16 *Text = *String;
  UINTN Start = 0;
  while (IsBlank(Text[Start])) Start++;
  UINTN Length = TextLength(Text + Start);
  if (Start != 0) MemCopy(Text, Text + Start, (Length + 1) * sizeof(CHAR16));
  while (Length > 0 && IsBlank(Text[Length - 1])) Text[--Length] = 0;
}

CHAR16 *FindUnescapedText(CONST CHAR16 *Source, CONST CHAR16 *Text) {
  CONST CHAR16 *Position = Source;
  for (;;) {
    CHAR16 *Hit = FindText(Position, Text);
    if (Hit == nullptr) return nullptr;
    if (Hit == Source || Hit[-1] != u'^') return Hit;
    // Stops at the terminator, so the step below cannot leave Source.
    if (*Hit == 0) return nullptr;
    Position = Hit + 1;
  }
}

// Walks the quote pairs and bars side by side until a bar lies outside every pair. In the line
// echo "a|b" | more the first bar, at 7, lies between the quotes at 5 and 9, so the search resumes
// at 10 and returns the bar at 11. FindFirstUnescaped signals no hit by pointing at the
// terminator, hence the loop condition.
CHAR16 *FindPipe(CONST CHAR16 *Line) {
  CHAR16 *Quote = FindUnescapedText(Line, u"\"");
  CHAR16 *Pipe = FindFirstUnescaped(Line, u"|", u'^');
  while (*Pipe != 0) {
    if (Quote == nullptr || Pipe < Quote) return Pipe;
    CHAR16 *Closing = FindUnescapedText(Quote + 1, u"\"");
    if (Closing == nullptr) return Pipe;  // a quote without partner groups nothing
    // This pair ends before the bar and cannot cover it, so only the quote moves on and the same
    // bar is tested against the next pair.
    if (Pipe > Closing) {
      Quote = FindUnescapedText(Closing + 1, u"\"");
    } else {
      // The bar lies inside the pair: look again after its closing quote.
      Pipe = FindFirstUnescaped(Closing + 1, u"|", u'^');
      Quote = FindUnescapedText(Closing + 1, u"\"");
    }
  }
  return nullptr;
}

BOOLEAN LineHasPipe(CONST CHAR16 *Line) {
  return FindPipe(Line) != nullptr;
}

namespace {

// Search at Text, which holds at least SearchLength characters. Compared here rather than
// with the checked memory routines: it runs at every position of every line expanded.
BOOLEAN SearchIsAt(CONST CHAR16 *Text, CONST CHAR16 *Search, UINTN SearchLength) {
  for (UINTN Index = 0; Index < SearchLength; Index++) {
    if (Text[Index] != Search[Index]) return FALSE;
  }
  return TRUE;
}

// TRUE when "%" Name "%" stands in Line (compared exactly, as FindText does).
BOOLEAN LineRefersTo(CONST CHAR16 *Line, CONST CHAR16 *Name) {
  UINTN NameLength = TextLength(Name);
  for (CONST CHAR16 *At = Line; *At != 0; At++) {
    if (*At != u'%') continue;
    UINTN Index = 0;
    while (Index < NameLength && At[1 + Index] == Name[Index]) Index++;
    if (Index == NameLength && At[1 + NameLength] == u'%') return TRUE;
  }
  return FALSE;
}

}  // namespace

// Counts the hits, allocates the exact size, then fills it. Both passes must use the same test, or
// the text would not fit the buffer. Replacing "%x%" by "12" in "a%x%b" gives 5 - 3 + 2 = 4
// characters, "a12b". Inserted text is not searched again.
CHAR16 *ReplaceAllNew(CONST CHAR16 *Source, CONST CHAR16 *Search, CONST CHAR16 *Replacement,
                      BOOLEAN CaretCheck) {
  UINTN SearchLength = TextLength(Search);
  UINTN ReplacementLength = TextLength(Replacement);
  UINTN SourceLength = TextLength(Source);
  if (SearchLength == 0) return CopyText(Source);
  UINTN Hits = 0;
  for (UINTN Index = 0; Index + SearchLength <= SourceLength;) {
    if (SearchIsAt(Source + Index, Search, SearchLength) &&
        !(CaretCheck && Index > 0 && Source[Index - 1] == u'^')) {
      Hits++;
      Index += SearchLength;
    } else {
      Index++;
    }
  }
  // Hits do not overlap, so Hits * SearchLength is at most SourceLength and the subtraction cannot
  // wrap.
  UINTN Length = SourceLength - Hits * SearchLength + Hits * ReplacementLength;
  // Too long a result also yields NULL, which callers report as EFI_OUT_OF_RESOURCES.
  if (Length >= kMaxTextLength) return nullptr;
  auto *Result = (CHAR16 *)PoolAlloc((Length + 1) * sizeof(CHAR16));
  if (Result == nullptr) return nullptr;
  UINTN Out = 0;
  for (UINTN Index = 0; Index < SourceLength;) {
    // The length test has to come first, as SearchIsAt reads SearchLength characters unchecked.
    // The caret is looked for in Source, not in the text already written.
    if (Index + SearchLength <= SourceLength && SearchIsAt(Source + Index, Search, SearchLength) &&
        !(CaretCheck && Index > 0 && Source[Index - 1] == u'^')) {
      MemCopy(Result + Out, Replacement, ReplacementLength * sizeof(CHAR16));
      Out += ReplacementLength;
      Index += SearchLength;
    } else {
      Result[Out++] = Source[Index++];
    }
  }
  Result[Out] = 0;
  return Result;
}

BOOLEAN IsSameCommandName(CONST CHAR16 *Word, CONST CHAR16 *Name) {
  if (Word == nullptr || Name == nullptr) return FALSE;
  // First characters both ASCII and different beyond case: unequal under any collation,
  // settled without it (every line is compared with the whole registry).
  CHAR16 A = Word[0], B = Name[0];
  if (A < 0x80 && B < 0x80) {
    if (A >= u'a' && A <= u'z') A = (CHAR16)(A - u'a' + u'A');
    if (B >= u'a' && B <= u'z') B = (CHAR16)(B - u'a' + u'A');
    if (A != B) return FALSE;
  }
  // The collation protocol decides when there is one; until then the plain comparison without case
  // stands in.
  if (mCollation != nullptr) return mCollation->StriColl(mCollation, (CHAR16 *)Word, (CHAR16 *)Name) == 0;
  return TextCompareNoCase(Word, Name) == 0;
}

// These are the words whose failure RunRegisteredCommand turns into EFI_ABORTED and whose status
// it does not hide inside a script.
BOOLEAN IsScriptControlCommand(CONST CHAR16 *Word) {
  static CONST CHAR16 *CONST Names[] = {u"for", u"endfor", u"if", u"else", u"endif", u"goto"};
  for (CONST CHAR16 *Name : Names) {
    if (IsSameCommandName(Word, Name)) return TRUE;
  }
  return FALSE;
}

VOID FormatLastError(CHAR16 *Text, UINT64 Value) {
  // "0x" and lower-case hexadecimal digits without leading zeros.
  CHAR16 Digits[16];
  UINTN Count = 0;
  // Digits come out lowest first and are reversed below: 0x1F gives "f", "1" and then "0x1f". The
  // loop body runs at least once, so zero becomes "0x0". A 64-bit value has at most 16 digits,
  // which with "0x" and the terminator makes 19 characters.
  do {
    UINTN Digit = (UINTN)(Value & 0xF);
    Digits[Count++] = (CHAR16)(Digit < 10 ? u'0' + Digit : u'a' + Digit - 10);
    Value >>= 4;
  } while (Value != 0);
  Text[0] = u'0';
  Text[1] = u'x';
  for (UINTN Index = 0; Index < Count; Index++) Text[2 + Index] = Digits[Count - 1 - Index];
  Text[2 + Count] = 0;
}

VOID StoreLastError(UINT64 Value) {
  CHAR16 Text[19];
  FormatLastError(Text, Value);
  StoreShellVariable(u"debuglasterror", Text, TRUE);
  StoreShellVariable(u"lasterror", Text, TRUE);
}

// The order sets the precedence: a known command wins over a file of the same name, and a word
// ending in a colon is never looked up as a file.
ShellCommandKind ClassifyFirstWord(CONST CHAR16 *Word) {
  if (Word == nullptr || *Word == 0) return KindUnknown;
  if (CommandNameIsKnown(Word)) return KindCommand;
  UINTN Length = TextLength(Word);
  if (Word[Length - 1] != u':') {
    CHAR16 *Found = LocateFileWithExtensions(Word);
    if (Found == nullptr) return KindUnknown;
    UINTN FoundLength = TextLength(Found);
    // Decided by the file found, not by the word typed, since the search may have added the
    // extension.
    BOOLEAN Script = FoundLength > 4 && TextCompareNoCase(Found + FoundLength - 4, u".NSH") == 0;
    PoolFree(Found);
    return Script ? KindScript : KindImage;
  }
  if (FindText(Word, u" ") != nullptr) return KindUnknown;
  // The first colon must also be the last character: "fs0:" is a mapping, "a:b:" is unknown.
  return FindText(Word, u":") == Word + Length - 1 ? KindMapping : KindUnknown;
}

// The order of the steps matters: alias text may hold variable references, so aliases come first,
// and the help rewrite sees the final arguments. Each failure path leaves *Line NULL.
EFI_STATUS ExpandCommandLine(CHAR16 **Line) {
  ASSERT(Line != nullptr && *Line != nullptr);
  TrimBlanks(Line);

  // Aliases: only the first word, and only once.
  CHAR16 *Blank = FindText(*Line, u" ");
  UINTN WordLength = Blank == nullptr ? TextLength(*Line) : (UINTN)(Blank - *Line);
  auto *Word = (CHAR16 *)PoolAlloc((WordLength + 1) * sizeof(CHAR16));
  if (Word == nullptr) return TakeLine(Line, nullptr);
  MemCopy(Word, *Line, WordLength * sizeof(CHAR16));
  Word[WordLength] = 0;
  if (WordLength != 0 && !CommandNameIsKnown(Word)) {
    CONST CHAR16 *Alias = Shell()->GetAlias(Word, nullptr);
    if (Alias != nullptr) {
      // The rest starts with its blank, so with "ll" standing for "ls -l", "ll fs0:" becomes "ls
      // -l fs0:".
      if (EFI_ERROR(TakeLine(Line, JoinText(Alias, u"", Blank == nullptr ? u"" : *Line + WordLength)))) {
        PoolFree(Word);
        return EFI_OUT_OF_RESOURCES;
      }
    }
  }
  PoolFree(Word);
  TrimBlanks(Line);

  // Shell variables, in the order the shell lists their names.
  CONST CHAR16 *Names = FindText(*Line, u"%") != nullptr ? Shell()->GetEnv(nullptr) : nullptr;
  if (Names != nullptr) {
    // The names stand one after another, each with its terminator, and an empty one ends the list.
    // There is a single pass, so a reference brought in by a value is resolved only if its name
    // comes later in the list.
    for (CONST CHAR16 *Name = Names; *Name != 0; Name += TextLength(Name) + 1) {
      // The reference and the value (a copy each time) are made only for a name the line
      // refers to.
      if (!LineRefersTo(*Line, Name)) continue;
      CHAR16 *Reference = JoinText(u"%", Name, u"%");
      if (Reference == nullptr) return TakeLine(Line, nullptr);
      CONST CHAR16 *Value = Shell()->GetEnv(Name);
      if (Value != nullptr) {
        if (EFI_ERROR(TakeLine(Line, ReplaceAllNew(*Line, Reference, Value, TRUE)))) {
          PoolFree(Reference);
          return EFI_OUT_OF_RESOURCES;
        }
      }
      PoolFree(Reference);
    }
  }

  // Script variables (the for command's loop variables).
  ShellScriptFile *Script = ActiveScriptFile();
  if (Script != nullptr) {
    for (ListLink *Link = GetFirstNode(&Script->VariableList); !ListIsHead(&Script->VariableList, Link);
         Link = ListNext(&Script->VariableList, Link)) {
      auto *Variable = BASE_CR(Link, ScriptVariable, Link);
      if (Variable->Alias == nullptr || Variable->CommandString == nullptr) continue;
      // Alias is searched as it stands, without percent signs being added.
      if (EFI_ERROR(ReplaceInLine(Line, Variable->Alias, Variable->CommandString))) {
        return EFI_OUT_OF_RESOURCES;
      }
    }
  }

  // Must follow both replacements, or references that do have a value would be deleted. It must
  // precede the unescaping below, so that "^%a^%" survives as the literal text "%a%".
  RemoveUnresolvedReferences(*Line);
  if (EFI_ERROR(ReplaceInLine(Line, u"^%", u"%"))) return EFI_OUT_OF_RESOURCES;
  TrimBlanks(Line);
  EFI_STATUS Status = RewriteHelpRequest(Line);
  // RewriteHelpRequest can fail with the line still allocated or already gone; both cases end with
  // *Line NULL.
  if (EFI_ERROR(Status)) {
    FreeIfSet(*Line);
    *Line = nullptr;
    return Status;
  }
  TrimBlanks(Line);
  return EFI_SUCCESS;
}

// Runs the text before the first pipe with its output going to a memory file, then the rest with
// that file as input. The rest may hold more pipes: for "a | b | c" the right side "b | c" comes
// back here through ExecuteCommandLine with the file as StdIn. StdIn stays the caller's to close.
EFI_STATUS RunPipedCommandLine(CONST CHAR16 *Line, SHELL_FILE_HANDLE StdIn, SHELL_FILE_HANDLE StdOut) {
  ASSERT(StdOut == nullptr);
  CHAR16 *Pipe = FindPipe(Line);
  ASSERT(Pipe != nullptr);
  if (Pipe == nullptr) return EFI_INVALID_PARAMETER;

  // Only "|a" selects the ASCII form: "| a" runs a command named "a" on Unicode text,
  // as the segment check before took it.
  BOOLEAN Unicode = !(Pipe[1] == u'a' && (Pipe[2] == u' ' || Pipe[2] == 0));
  UINTN LeftLength = (UINTN)(Pipe - Line);
  auto *Left = (CHAR16 *)PoolAlloc((LeftLength + 1) * sizeof(CHAR16));
  CHAR16 *Right = CopyText(Pipe + (Unicode ? 1 : 2));
  if (Left == nullptr || Right == nullptr) {
    FreeIfSet(Left);
    FreeIfSet(Right);
    return EFI_OUT_OF_RESOURCES;
  }
  MemCopy(Left, Line, LeftLength * sizeof(CHAR16));
  Left[LeftLength] = 0;
  TrimBlanks(&Left);
  TrimBlanks(&Right);

  EFI_STATUS Status = EFI_SUCCESS;
  // A pipe with nothing on one side, as in "ls |", is refused before anything runs.
  if (Left[0] == 0 || Right[0] == 0) Status = EFI_INVALID_PARAMETER;

  SPLIT_LIST *Split = nullptr;
  if (!EFI_ERROR(Status)) {
    Split = (SPLIT_LIST *)PoolAllocZeroed(sizeof(SPLIT_LIST));
    if (Split == nullptr) Status = EFI_OUT_OF_RESOURCES;
  }
  if (!EFI_ERROR(Status)) {
    Split->SplitStdIn = StdIn;
    Split->SplitStdOut = NewMemoryFile(Unicode);
    ASSERT(Split->SplitStdOut != nullptr);
    if (Split->SplitStdOut == nullptr) Status = EFI_OUT_OF_RESOURCES;
  }
  if (!EFI_ERROR(Status)) {
    // Nested runs take their handles from the head of the list, so this entry has to be first
    // while both sides run.
    ListPrepend(&gShellInfoObject.SplitList, &Split->Link);
    Status = ExecuteCommandLine(Left, nullptr);

    // The file just written becomes the input and is rewound so the right side reads it from the
    // start. Clearing SplitStdOut leaves the right side's output alone and meets the StdOut
    // assertion of a nested pipe.
    Split->SplitStdIn = Split->SplitStdOut;
    Split->SplitStdOut = nullptr;
    Shell()->SetFilePosition(Split->SplitStdIn, 0);
    if (!EFI_ERROR(Status)) Status = ExecuteCommandLine(Right, nullptr);

    ASSERT(GetFirstNode(&gShellInfoObject.SplitList) == &Split->Link);
    ListUnlink(&Split->Link);
  }
  if (Split != nullptr) {
    if (Split->SplitStdOut != nullptr) Shell()->CloseFile(Split->SplitStdOut);
    // Closes the memory file after the switch above, but not the handle that was passed in.
    if (Split->SplitStdIn != nullptr && Split->SplitStdIn != StdIn) Shell()->CloseFile(Split->SplitStdIn);
    PoolFree(Split);
  }
  PoolFree(Left);
  PoolFree(Right);
  return Status;
}

EFI_STATUS ExecuteCommandLine(CONST CHAR16 *Line, EFI_STATUS *CommandStatus) {
  ASSERT(Line != nullptr);
  if (Line == nullptr) return EFI_INVALID_PARAMETER;
  if (*Line == 0) return EFI_SUCCESS;
  CHAR16 *Copy = CopyText(Line);
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  TrimBlanks(&Copy);

  // The comment is cut first, so nothing in it is expanded or searched for pipes. Only a caret
  // protects a "#"; quotes do not.
  for (CHAR16 *Walker = Copy; *Walker != 0; Walker++) {
    if (Walker[0] == u'^' && Walker[1] == u'#') {
      Walker++;
    } else if (*Walker == u'#') {
      *Walker = 0;
      break;
    }
  }
  TrimBlanks(&Copy);
  if (*Copy == 0) {
    PoolFree(Copy);
    return EFI_SUCCESS;
  }

  EFI_STATUS Status = ExpandCommandLine(&Copy);
  if (EFI_ERROR(Status)) {
    FreeIfSet(Copy);
    return Status;
  }

  // Tested after expansion, so a bar that came from an alias or a variable splits the line as
  // well.
  if (LineHasPipe(Copy)) {
    Status = CheckPipeSegments(Copy);
    if (!EFI_ERROR(Status)) {
      SHELL_FILE_HANDLE SplitIn = nullptr;
      SHELL_FILE_HANDLE SplitOut = nullptr;
      // A non-empty list means this line is itself one side of an outer pipe, whose handles are at
      // the head. *CommandStatus is not written for a piped line.
      if (!IsListEmpty(&gShellInfoObject.SplitList)) {
        auto *Split = BASE_CR(GetFirstNode(&gShellInfoObject.SplitList), SPLIT_LIST, Link);
        SplitIn = Split->SplitStdIn;
        SplitOut = Split->SplitStdOut;
      }
      Status = RunPipedCommandLine(Copy, SplitIn, SplitOut);
      if (EFI_ERROR(Status)) PrintHiiMessage(-1, -1, nullptr, STR_CORE_BAD_PIPE, gShellInfoObject.HiiHandle);
    }
    PoolFree(Copy);
    return Status;
  }

  Status = RunSimpleLine(Copy, CommandStatus);
  PoolFree(Copy);
  return Status;
}

VOID SaveCommandBuffers(ListLink *Saved) {
  ListLink *Head = &gShellInfoObject.DeferredFreeList;
  // An empty head points at itself, so a plain copy would point at Head instead of forming an
  // empty list of its own.
  if (IsListEmpty(Head)) {
    ListInit(Saved);
  } else {
    // The saved ring keeps pointing at the real head; it is whole again once restored.
    *Saved = *Head;
  }
  ListInit(Head);
}

// Pairs with SaveCommandBuffers: frees only what was added since the save, then puts the old links
// back into the head. The saved nodes still point at the real head, so copying the two links
// closes the ring again.
VOID FreeCommandBuffers(ListLink *Saved) {
  ListLink *Head = &gShellInfoObject.DeferredFreeList;
  FreeDeferredList(Head);
  if (Saved->ForwardLink == Saved || Saved->ForwardLink == Head) {
    ListInit(Head);
  } else {
    *Head = *Saved;
  }
}
