/*
 * Sends the output, error and input streams of a command line to files or environment variables,
 * and later puts the old streams back. SetUpRedirection saves the current streams and consoles,
 * then scans a copy of the line for operators, cuts the line at the first one, trims and checks
 * the target names, and opens them. Each opened target replaces a handle in the shell parameters
 * and a console in the system table, so both places have to change together. A setup that fails
 * while opening leaves the streams it has already switched in place. UndoRedirection, given the
 * same saved record, closes and restores them.
 */
#include "ShellRedirection.h"

#include <Library/BaseMemoryLib.h>
#include <Library/FileHandleLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/SimpleFileSystem.h>

#include "FileHandleWrappers.h"
#include "ShellCoreText.h"
#include "ShellEnvVar.h"
#include "ShellFileAccess.h"
#include "ShellInfo.h"
#include "ShellProtocol.h"

using namespace shell_core;

namespace {

// The values index WorkState::Streams, so a new stream also needs a larger array there.
enum class Stream { Output, Error, Input };
enum class Target { File, Variable };
enum class Mode { Overwrite, Append, Read };

struct OperatorRow {
  // The spaces at both ends are part of the match: "a>b" holds no operator, while "a > b" does.
  CONST CHAR16 *Text;
  Stream Which;
  Target Kind;
  BOOLEAN Ascii;
  Mode How;
};

// In search order; rows 1 to 3 (" 1>>v ", " >>v ", " >v ") are one choice.
constexpr OperatorRow kOperators[] = {
    {u" 2>>v ", Stream::Error, Target::Variable, FALSE, Mode::Append},
    {u" 1>>v ", Stream::Output, Target::Variable, FALSE, Mode::Append},
    {u" >>v ", Stream::Output, Target::Variable, FALSE, Mode::Append},
    {u" >v ", Stream::Output, Target::Variable, FALSE, Mode::Overwrite},
    {u" 1>>a ", Stream::Output, Target::File, TRUE, Mode::Append},
    {u" 1>> ", Stream::Output, Target::File, FALSE, Mode::Append},
    {u" >> ", Stream::Output, Target::File, FALSE, Mode::Append},
    {u" >>a ", Stream::Output, Target::File, TRUE, Mode::Append},
    {u" 1>a ", Stream::Output, Target::File, TRUE, Mode::Overwrite},
    {u" >a ", Stream::Output, Target::File, TRUE, Mode::Overwrite},
    {u" 2>> ", Stream::Error, Target::File, FALSE, Mode::Append},
    {u" 2>v ", Stream::Error, Target::Variable, FALSE, Mode::Overwrite},
    {u" 1>v ", Stream::Output, Target::Variable, FALSE, Mode::Overwrite},
    {u" 2>a ", Stream::Error, Target::File, TRUE, Mode::Overwrite},
    {u" 2> ", Stream::Error, Target::File, FALSE, Mode::Overwrite},
    {u" 1> ", Stream::Output, Target::File, FALSE, Mode::Overwrite},
    {u" > ", Stream::Output, Target::File, FALSE, Mode::Overwrite},
    {u" < ", Stream::Input, Target::File, FALSE, Mode::Read},
    {u" <a ", Stream::Input, Target::File, TRUE, Mode::Read},
    {u" <v ", Stream::Input, Target::Variable, FALSE, Mode::Read},
};
// These are indexes into kOperators, so a row inserted above the group or inside it means changing
// them too.
constexpr UINTN kFirstChoiceRow = 1;
constexpr UINTN kLastChoiceRow = 3;

// File and Variable point into the working copy of the line, not into memory of their own, so they
// are valid only until SetUpRedirection frees that copy. Both are null for a stream that is not
// redirected.
struct StreamTargets {
  CHAR16 *File;
  CHAR16 *Variable;
  BOOLEAN Append;
  BOOLEAN Unicode;
};

struct WorkState {
  StreamTargets Streams[3];
  StreamTargets &Of(Stream Which) { return Streams[(UINTN)Which]; }
};

// Ignores case, and two absent targets do not count as the same, so streams without redirection
// cause no conflict.
BOOLEAN SameName(CONST CHAR16 *First, CONST CHAR16 *Second) {
  return First != nullptr && Second != nullptr && TextCompareNoCase(First, Second) == 0;
}

BOOLEAN IsNulName(CONST CHAR16 *Name) {
  return TextCompareNoCase(Name, u"NUL") == 0 || TextCompareNoCase(Name, u"NULL") == 0;
}

// Blanks out the text between double quotes (the quotes stay; "^" escapes a quote).
VOID BlankQuotedText(CHAR16 *Text) {
  BOOLEAN InQuotes = FALSE;
  for (UINTN Index = 0; Text[Index] != 0; Index++) {
    // Steps over both characters, so an escaped quote neither opens nor closes a quoted stretch.
    if (Text[Index] == u'^' && Text[Index + 1] == u'"') {
      Index++;
      continue;
    }
    if (Text[Index] == u'"') {
      InQuotes = !InQuotes;
      continue;
    }
    if (InQuotes) Text[Index] = u' ';
  }
}

// Applies one operator row to the copy. Returns the status of the row.
EFI_STATUS ApplyRow(CONST OperatorRow &Row, CHAR16 *Copy, CHAR16 *Hit, UINTN *FirstLocation,
                    WorkState *State) {
  UINTN Length = TextLength(Row.Text);
  UINTN Offset = (UINTN)(Hit - Copy);
  // Rows are applied in table order, not in line order, so the smallest offset has to be kept. In
  // "cmd > a 2> b" the row for " 2> " comes first and gives 7, then " > " lowers it to 3.
  if (Offset < *FirstLocation) *FirstLocation = Offset;
  for (UINTN Index = 0; Index < Length; Index++) Hit[Index] = u' ';
  StreamTargets &Targets = State->Of(Row.Which);
  CHAR16 **Slot = Row.Kind == Target::File ? &Targets.File : &Targets.Variable;
  // The slot is already taken when two different operators aim the same stream at the same kind of
  // target, as in "> a 1> b".
  if (*Slot != nullptr) return EFI_INVALID_PARAMETER;
  *Slot = Hit + Length;
  // Input rows leave Append as it is, since it has a meaning for output and error alone.
  if (Row.How != Mode::Read) Targets.Append = Row.How == Mode::Append;
  if (Row.Ascii) {
    Targets.Unicode = FALSE;
    if (Row.Which == Stream::Input) mAsciiInputRedirection = TRUE;
  }
  // The same operator a second time, as in "ls > a > b", is an error too, with a status of its
  // own. The search starts behind the operator just handled.
  if (FindText(Hit + Length, Row.Text) != nullptr) return EFI_NOT_FOUND;
  return EFI_SUCCESS;
}

// Tries the rows from top to bottom and stops at the first error. FirstLocation then reflects the
// rows handled so far, and the caller still cuts the line there.
EFI_STATUS FindOperators(CHAR16 *Copy, UINTN *FirstLocation, WorkState *State) {
  for (UINTN Row = 0; Row < ARRAY_SIZE(kOperators); Row++) {
    // The rest of the group was already tried when the loop stood on its first row.
    if (Row > kFirstChoiceRow && Row <= kLastChoiceRow) continue;
    CONST OperatorRow *Chosen = &kOperators[Row];
    CHAR16 *Hit = FindText(Copy, Chosen->Text);
    if (Row == kFirstChoiceRow) {
      // Takes the first row of the group that matches and does not look for the others. If none
      // matches, Hit stays null and the group is skipped below.
      for (UINTN Choice = kFirstChoiceRow; Hit == nullptr && Choice <= kLastChoiceRow; Choice++) {
        Chosen = &kOperators[Choice];
        Hit = FindText(Copy, Chosen->Text);
      }
    }
    if (Hit == nullptr) continue;
    EFI_STATUS Status = ApplyRow(*Chosen, Copy, Hit, FirstLocation, State);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

// Appending UCS-2 text to a file without the tag, or ASCII text to a file with it,
// would mix the two forms in one file.
BOOLEAN AppendMixesForms(CONST StreamTargets &Targets) {
  // A NUL target keeps no text, so there is nothing to mix with.
  if (Targets.File == nullptr || !Targets.Append || IsNulName(Targets.File)) return FALSE;
  // There are three outcomes: success means the tag is there, EFI_BUFFER_TOO_SMALL means the file
  // opened but has no tag, and an error from the open itself, as for a missing file, matches
  // neither test and lets the append go on.
  EFI_STATUS Status = FileHasUnicodeTag(Targets.File);
  if (Targets.Unicode) return Status == EFI_BUFFER_TOO_SMALL;
  return Status == EFI_SUCCESS;
}

BOOLEAN IsNonVolatileVariable(CONST CHAR16 *Name) {
  BOOLEAN Volatile = TRUE;
  // A failed lookup, as for a variable that does not exist yet, counts as not non-volatile, so
  // output may create it.
  if (Name == nullptr || EFI_ERROR(ShellVariableIsVolatile(Name, &Volatile))) return FALSE;
  return !Volatile;
}

// Runs on trimmed names and before any target is opened, so a refused line has not deleted or
// created a file.
EFI_STATUS CheckTargets(WorkState *State, BOOLEAN LineHasConnectR) {
  StreamTargets &Out = State->Of(Stream::Output);
  StreamTargets &Err = State->Of(Stream::Error);
  StreamTargets &In = State->Of(Stream::Input);
  if (SameName(Err.File, Out.File) || SameName(Err.File, In.File) || SameName(Out.File, In.File) ||
      SameName(Err.Variable, In.Variable) || SameName(Out.Variable, In.Variable) ||
      SameName(Err.Variable, Out.Variable)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!IsListEmpty(&gShellInfoObject.SplitList)) {
    auto *Split = BASE_CR(GetFirstNode(&gShellInfoObject.SplitList), SPLIT_LIST, Link);
    // A stream that a pipe already feeds or drains cannot be redirected as well. The error stream
    // takes no part in pipes and stays free.
    if (Split->SplitStdIn != nullptr && (In.File != nullptr || In.Variable != nullptr))
      return EFI_INVALID_PARAMETER;
    if (Split->SplitStdOut != nullptr && (Out.File != nullptr || Out.Variable != nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // ApplyRow notices a second target of the same kind only. A file together with a variable, as in
  // "ls > a >v b", is caught here.
  for (const StreamTargets &Targets : State->Streams) {
    if (Targets.File != nullptr && Targets.Variable != nullptr) return EFI_INVALID_PARAMETER;
  }
  if (IsNonVolatileVariable(Err.Variable) || IsNonVolatileVariable(Out.Variable))
    return EFI_INVALID_PARAMETER;
  // Output into a variable the shell keeps itself ("cwd", "lasterror", ...) would
  // overwrite the shell's own state.
  if ((Err.Variable != nullptr && ShellManagesVariable(Err.Variable)) ||
      (Out.Variable != nullptr && ShellManagesVariable(Out.Variable))) {
    return EFI_INVALID_PARAMETER;
  }
  // Input redirection is still accepted on such a line.
  if (LineHasConnectR &&
      (Out.File != nullptr || Out.Variable != nullptr || Err.File != nullptr || Err.Variable != nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (AppendMixesForms(Out) || AppendMixesForms(Err)) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS OpenNamedFile(CONST CHAR16 *Name, SHELL_FILE_HANDLE *Handle, UINT64 OpenMode) {
  EFI_SHELL_PROTOCOL *Shell = gShellInfoObject.NewEfiShellProtocol;
  if (Shell == nullptr) return EFI_NOT_READY;
  *Handle = nullptr;
  EFI_STATUS Status = Shell->OpenFileByName(Name, Handle, OpenMode);
  // A success without a handle becomes an error, so callers may use the handle whenever the status
  // is good.
  if (!EFI_ERROR(Status) && *Handle == nullptr) return EFI_INVALID_PARAMETER;
  return Status;
}

// FALSE only when Name is missing from its volume. A NUL name counts as the volume file
// of that name here, as it does for the deletion.
BOOLEAN VolumeEntryMayExist(CONST CHAR16 *Name) {
  // Any doubt counts as "may exist": without a device path, or with an open error other than
  // EFI_NOT_FOUND, the deletion is still tried. The shell protocol pointer is used unchecked here
  // because DeleteNamedFile has tested it first.
  EFI_DEVICE_PATH_PROTOCOL *Path = EfiShellGetDevicePathFromFilePath(Name);
  if (Path == nullptr) return TRUE;
  SHELL_FILE_HANDLE File = nullptr;
  EFI_STATUS Status = OpenFileAtDevicePath(Path, &File, EFI_FILE_MODE_READ, 0);
  PoolFree(Path);
  if (EFI_ERROR(Status)) return Status != EFI_NOT_FOUND;
  gShellInfoObject.NewEfiShellProtocol->CloseFile(File);
  return TRUE;
}

VOID DeleteNamedFile(CONST CHAR16 *Name) {
  EFI_SHELL_PROTOCOL *Shell = gShellInfoObject.NewEfiShellProtocol;
  // The deletion creates a missing file only to delete it again, which costs the volume
  // what it knows of the directory (every "> NUL" would): a missing name is left alone.
  if (Shell != nullptr && VolumeEntryMayExist(Name)) Shell->DeleteFileByName(Name);
}

// TRUE when Name opens as a directory: no output can go there, and deleting it to
// make room (an empty one goes) would lose it.
BOOLEAN NamesDirectory(CONST CHAR16 *Name) {
  if (IsNulName(Name)) return FALSE;
  SHELL_FILE_HANDLE File = nullptr;
  if (EFI_ERROR(OpenNamedFile(Name, &File, EFI_FILE_MODE_READ))) return FALSE;
  BOOLEAN Directory = HandleIsDirectoryTest(File) == EFI_SUCCESS;
  gShellInfoObject.NewEfiShellProtocol->CloseFile(File);
  return Directory;
}

// Opens an output or error file target, prepares its start (tag or end position) and
// wraps it for ASCII text. *Handle is set as soon as a file is open.
EFI_STATUS OpenOutputTarget(CONST StreamTargets &Targets, SHELL_FILE_HANDLE *Handle) {
  // Has to come before the deletion below, which could remove an empty directory.
  if (NamesDirectory(Targets.File)) return EFI_INVALID_PARAMETER;
  // Opening with the create flag keeps the contents of an existing file, so without the deletion
  // the end of a longer old file would remain behind the new output.
  if (!Targets.Append) DeleteNamedFile(Targets.File);
  SHELL_FILE_HANDLE File = nullptr;
  EFI_STATUS Status =
      OpenNamedFile(Targets.File, &File, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE);
  if (EFI_ERROR(Status)) return Status;
  *Handle = File;
  // The NUL target has neither a tag nor an end position to prepare.
  if (!IsNulName(Targets.File)) {
    if (!Targets.Append) {
      if (Targets.Unicode) Status = WriteUnicodeTag(File);
    } else {
      UINT64 Size = 0;
      Status = ShellFileGetSize(File, &Size);
      if (!EFI_ERROR(Status)) {
        // A size of 0 here means the open has just created the file, or it was empty, so Unicode
        // text needs its tag first. Otherwise writing continues at the end: a 10-byte file gets
        // position 10.
        Status = (Size == 0 && Targets.Unicode) ? WriteUnicodeTag(File) : ShellFileSetPosition(File, Size);
      }
    }
    if (EFI_ERROR(Status)) return Status;
  }
  if (!Targets.Unicode) {
    // The wrapper goes on last, so the tag and the position are handled on the raw file. If it
    // cannot be made, *Handle still holds the raw file for UndoRedirection to close.
    EFI_FILE_PROTOCOL *Wrapped = NewAsciiFileWrapper((EFI_FILE_PROTOCOL *)File);
    if (Wrapped == nullptr) return EFI_OUT_OF_RESOURCES;
    *Handle = Wrapped;
  }
  return EFI_SUCCESS;
}

EFI_STATUS OpenVariableTarget(CONST StreamTargets &Targets, SHELL_FILE_HANDLE *Handle) {
  if (!Targets.Append) {
    // A data size of 0 deletes the variable. The attributes are those of a volatile one, and
    // CheckTargets has already refused non-volatile targets.
    gRT->SetVariable(Targets.Variable, &gEnvVarNamespaceGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 0, nullptr);
    // The cache follows the store: a variable that receives no output stays missing.
    EnvCacheRemove(Targets.Variable);
  }
  EFI_FILE_PROTOCOL *File = NewVariableFile(Targets.Variable);
  if (File == nullptr) return EFI_OUT_OF_RESOURCES;
  *Handle = File;
  return EFI_SUCCESS;
}

// Makes the console output of a redirected stream write into File.
EFI_STATUS RouteConsole(SHELL_FILE_HANDLE File, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL **Console,
                        EFI_HANDLE *Handle) {
  EFI_HANDLE NewHandle = nullptr;
  // The current console is handed to the new one, and *Console and *Handle change only after
  // success. A failure therefore leaves the old pair in use.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *NewConsole = NewFileConOut(File, &NewHandle, *Console);
  if (NewConsole == nullptr) return EFI_OUT_OF_RESOURCES;
  *Console = NewConsole;
  *Handle = NewHandle;
  return EFI_SUCCESS;
}

EFI_STATUS RouteConsoleIn(SHELL_FILE_HANDLE File) {
  EFI_HANDLE NewHandle = nullptr;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *NewConsole = NewFileConIn(File, &NewHandle);
  if (NewConsole == nullptr) return EFI_OUT_OF_RESOURCES;
  gST->ConIn = NewConsole;
  gST->ConsoleInHandle = NewHandle;
  return EFI_SUCCESS;
}

// Opens error, then output, then input, and returns at the first failure without undoing earlier
// streams. CheckTargets has made sure that no stream has both a file and a variable, so no handle
// set here is overwritten by a later branch.
EFI_STATUS OpenTargets(EFI_SHELL_PARAMETERS_PROTOCOL *Parameters, WorkState *State) {
  StreamTargets &Out = State->Of(Stream::Output);
  StreamTargets &Err = State->Of(Stream::Error);
  StreamTargets &In = State->Of(Stream::Input);
  EFI_STATUS Status = EFI_SUCCESS;
  if (Err.File != nullptr) {
    Status = OpenOutputTarget(Err, &Parameters->StdErr);
    if (!EFI_ERROR(Status))
      Status = RouteConsole(Parameters->StdErr, &gST->StdErr, &gST->StandardErrorHandle);
    if (EFI_ERROR(Status)) return Status;
  }
  if (Out.File != nullptr) {
    Status = OpenOutputTarget(Out, &Parameters->StdOut);
    if (!EFI_ERROR(Status)) Status = RouteConsole(Parameters->StdOut, &gST->ConOut, &gST->ConsoleOutHandle);
    if (EFI_ERROR(Status)) return Status;
  }
  if (Out.Variable != nullptr) {
    Status = OpenVariableTarget(Out, &Parameters->StdOut);
    if (!EFI_ERROR(Status)) Status = RouteConsole(Parameters->StdOut, &gST->ConOut, &gST->ConsoleOutHandle);
    if (EFI_ERROR(Status)) return Status;
  }
  if (Err.Variable != nullptr) {
    Status = OpenVariableTarget(Err, &Parameters->StdErr);
    if (!EFI_ERROR(Status))
      Status = RouteConsole(Parameters->StdErr, &gST->StdErr, &gST->StandardErrorHandle);
    if (EFI_ERROR(Status)) return Status;
  }
  if (In.Variable != nullptr) {
    EFI_FILE_PROTOCOL *File = NewVariableFile(In.Variable);
    if (File == nullptr) return EFI_OUT_OF_RESOURCES;
    // An input variable must hold something: a read of no bytes asks for more room.
    UINTN Size = 0;
    // Any other answer means the variable is missing or empty. The file is closed on the spot
    // because it is not in Parameters yet, where UndoRedirection would find it.
    if (File->Read(File, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) {
      File->Close(File);
      return EFI_INVALID_PARAMETER;
    }
    ReadVariableFileOnce(File);
    Parameters->StdIn = File;
    Status = RouteConsoleIn(File);
    if (EFI_ERROR(Status)) return Status;
  }
  if (In.File != nullptr) {
    SHELL_FILE_HANDLE File = nullptr;
    Status = OpenNamedFile(In.File, &File, EFI_FILE_MODE_READ);
    if (EFI_ERROR(Status)) return Status;
    // Stored before wrapping, so that the raw file can still be closed by UndoRedirection if the
    // wrapper cannot be made.
    Parameters->StdIn = File;
    if (!In.Unicode) {
      EFI_FILE_PROTOCOL *Wrapped = NewAsciiFileWrapper((EFI_FILE_PROTOCOL *)File);
      if (Wrapped == nullptr) return EFI_OUT_OF_RESOURCES;
      Parameters->StdIn = Wrapped;
    }
    Status = RouteConsoleIn(Parameters->StdIn);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS RedirectLine(EFI_SHELL_PARAMETERS_PROTOCOL *Parameters, CHAR16 *Line, CHAR16 *Copy,
                        CONST RedirectionSaved *Saved) {
  UINTN LineLength = TextLength(Line);
  BlankQuotedText(Copy);
  UINTN FirstLocation = LineLength;

  // Pipe ends go in first. CheckTargets later refuses a redirection of the same stream, so they
  // are not replaced by a file or variable.
  if (!IsListEmpty(&gShellInfoObject.SplitList)) {
    auto *Split = BASE_CR(GetFirstNode(&gShellInfoObject.SplitList), SPLIT_LIST, Link);
    if (Split->SplitStdIn != nullptr) Parameters->StdIn = Split->SplitStdIn;
    if (Split->SplitStdOut != nullptr) Parameters->StdOut = Split->SplitStdOut;
  }

  WorkState State{};
  // Unicode is the default form; the operator rows marked as ASCII clear it.
  for (StreamTargets &Targets : State.Streams) Targets.Unicode = TRUE;
  EFI_STATUS Status = FindOperators(Copy, &FirstLocation, &State);

  // Searched in the whole line, before it is cut. It is a plain substring test, so "disconnect -r"
  // matches as well.
  BOOLEAN LineHasConnectR = FindText(Line, u"connect -r") != nullptr;
  // Brings back the quoted text that was blanked for the search, so a target such as "my file" has
  // its name again. The pointers in State still fit because no character has moved.
  MemCopy(Copy, Line, (LineLength + 1) * sizeof(CHAR16));
  // Leaves the command without its redirections: "ls > out" is cut at offset 2 and becomes "ls".
  // This happens even if the scan failed.
  if (FirstLocation < LineLength) Line[FirstLocation] = 0;
  if (EFI_ERROR(Status)) return Status;

  for (StreamTargets &Targets : State.Streams) {
    if (Targets.File != nullptr) {
      Targets.File = TrimTargetName(Targets.File);
      // An operator with no name behind it ends up here, as does an empty pair of quotes.
      if (Targets.File == nullptr) return EFI_INVALID_PARAMETER;
    }
    if (Targets.Variable != nullptr) {
      Targets.Variable = TrimVariableTarget(Targets.Variable);
      if (Targets.Variable == nullptr) return EFI_INVALID_PARAMETER;
    }
  }

  Status = CheckTargets(&State, LineHasConnectR);
  if (EFI_ERROR(Status)) {
    // Nothing has been opened yet, so the pipe ends are the only change to take back. They are not
    // closed, since they belong to the split entry.
    Parameters->StdIn = Saved->StdIn;
    Parameters->StdOut = Saved->StdOut;
    Parameters->StdErr = Saved->StdErr;
    return Status;
  }
  return OpenTargets(Parameters, &State);
}

}  // namespace

EFI_STATUS SetUpRedirection(EFI_SHELL_PARAMETERS_PROTOCOL *Parameters, CHAR16 *Line,
                            RedirectionSaved *Saved) {
  if (Saved == nullptr) return EFI_INVALID_PARAMETER;
  // Reset for every line, because ApplyRow only ever sets it.
  mAsciiInputRedirection = FALSE;
  *Saved = {};
  // The record is filled before anything is switched, so it can serve UndoRedirection after a
  // failure as well. With null Parameters only the console half is saved.
  Saved->ConIn = gST->ConIn;
  Saved->ConsoleInHandle = gST->ConsoleInHandle;
  Saved->ConOut = gST->ConOut;
  Saved->ConsoleOutHandle = gST->ConsoleOutHandle;
  Saved->ErrOut = gST->StdErr;
  Saved->StandardErrorHandle = gST->StandardErrorHandle;
  if (Parameters == nullptr) return EFI_INVALID_PARAMETER;
  Saved->StdIn = Parameters->StdIn;
  Saved->StdOut = Parameters->StdOut;
  Saved->StdErr = Parameters->StdErr;
  // No line means nothing to redirect, and the record then equals the current state.
  if (Line == nullptr) return EFI_SUCCESS;

  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  CHAR16 *Copy = CopyText(Line);
  if (Copy != nullptr) {
    Status = RedirectLine(Parameters, Line, Copy, Saved);
    PoolFree(Copy);
  }
  // Needed on failure too, since some consoles may already have been swapped in the table.
  RecomputeTableCrc(gST);
  return Status;
}

// Compares current and saved values, and closes and restores just what differs. A second call with
// the same record therefore finds nothing left to close. The split entry used during setup must
// still be the first in the list, or pipe ends would be taken for files opened here.
EFI_STATUS UndoRedirection(EFI_SHELL_PARAMETERS_PROTOCOL *Parameters, CONST RedirectionSaved *Saved) {
  if (Parameters == nullptr || Saved == nullptr) return EFI_INVALID_PARAMETER;
  SPLIT_LIST *Split = nullptr;
  if (!IsListEmpty(&gShellInfoObject.SplitList)) {
    Split = BASE_CR(GetFirstNode(&gShellInfoObject.SplitList), SPLIT_LIST, Link);
  }
  if (Parameters->StdIn != Saved->StdIn) {
    // A pipe end belongs to the split entry, so it is taken out of Parameters without being
    // closed.
    if (Split == nullptr || Parameters->StdIn != Split->SplitStdIn) ShellFileClose(Parameters->StdIn);
    Parameters->StdIn = Saved->StdIn;
  }
  if (Parameters->StdOut != Saved->StdOut) {
    if (Split == nullptr || Parameters->StdOut != Split->SplitStdOut) ShellFileClose(Parameters->StdOut);
    Parameters->StdOut = Saved->StdOut;
  }
  if (Parameters->StdErr != Saved->StdErr) {
    // Needs no pipe test, because setup never puts a pipe end into StdErr.
    ShellFileClose(Parameters->StdErr);
    Parameters->StdErr = Saved->StdErr;
  }
  if (gST->ConIn != Saved->ConIn) {
    // A console that differs from the saved one was made by RouteConsoleIn, so this never closes
    // the original. Pointer and handle are restored as a pair.
    CloseFileConIn(gST->ConIn);
    gST->ConIn = Saved->ConIn;
    gST->ConsoleInHandle = Saved->ConsoleInHandle;
  }
  if (gST->ConOut != Saved->ConOut) {
    CloseFileConOut(gST->ConOut);
    gST->ConOut = Saved->ConOut;
    gST->ConsoleOutHandle = Saved->ConsoleOutHandle;
  }
  if (gST->StdErr != Saved->ErrOut) {
    CloseFileConOut(gST->StdErr);
    gST->StdErr = Saved->ErrOut;
    gST->StandardErrorHandle = Saved->StandardErrorHandle;
  }
  RecomputeTableCrc(gST);
  return EFI_SUCCESS;
}

// Works in place: it ends the name with a zero and returns a pointer into Text. "out.txt more"
// gives out.txt, and a leading quote makes the name run to the next quote, spaces included. A
// missing closing quote takes the rest of the text, and an empty name gives null.
CHAR16 *TrimTargetName(CHAR16 *Text) {
  if (Text == nullptr) return nullptr;
  CHAR16 *Start = Text;
  CHAR16 Stop = u' ';
  if (*Start == u'"') {
    Start++;
    Stop = u'"';
  } else {
    while (*Start == u' ') Start++;
  }
  CHAR16 *End = Start;
  while (*End != 0 && *End != Stop) End++;
  *End = 0;
  return *Start == 0 ? nullptr : Start;
}

CHAR16 *TrimVariableTarget(CHAR16 *Text) {
  if (Text == nullptr) return nullptr;
  while (*Text == u' ') Text++;
  // Accepts a name in the form used to read a variable: "%out% rest" is cut to out. Text without
  // percent signs goes straight to TrimTargetName.
  if (*Text == u'%') {
    Text++;
    CHAR16 *End = Text;
    while (*End != 0 && *End != u'%') End++;
    *End = 0;
  }
  return TrimTargetName(Text);
}

// Writes at the current position, so the file has to stand at its start.
EFI_STATUS WriteUnicodeTag(SHELL_FILE_HANDLE FileHandle) {
  CHAR16 Tag = UNICODE_FILE_TAG;
  UINTN Size = sizeof(Tag);
  EFI_STATUS Status = ShellFileWrite(FileHandle, &Size, &Tag);
  ASSERT(EFI_ERROR(Status) || Size == sizeof(Tag));
  return Status;
}

// Returns the open error if the file cannot be opened. Once it is open, every failure and every
// missing tag becomes EFI_BUFFER_TOO_SMALL, which AppendMixesForms relies on to tell an untagged
// file from one that could not be opened.
EFI_STATUS FileHasUnicodeTag(CONST CHAR16 *FileName) {
  if (FileName == nullptr) return EFI_INVALID_PARAMETER;
  SHELL_FILE_HANDLE File = nullptr;
  EFI_STATUS Status = OpenNamedFile(FileName, &File, EFI_FILE_MODE_READ);
  if (EFI_ERROR(Status)) return Status;
  UINT64 Position = 0;
  CHAR16 Tag = 0;
  UINTN Size = sizeof(Tag);
  Status = ShellFileGetPosition(File, &Position);
  if (!EFI_ERROR(Status)) Status = ShellFileSetPosition(File, 0);
  if (!EFI_ERROR(Status)) {
    Status = ShellFileRead(File, &Size, &Tag);
    ShellFileSetPosition(File, Position);
  }
  ShellFileClose(File);
  // The size test rejects files shorter than the tag, where a read can succeed with fewer bytes.
  return (!EFI_ERROR(Status) && Size == sizeof(Tag) && Tag == UNICODE_FILE_TAG) ? EFI_SUCCESS
                                                                                : EFI_BUFFER_TOO_SMALL;
}

// Must follow any change to the system table, whose header checksum covers the console pointers
// and handles.
VOID RecomputeTableCrc(EFI_SYSTEM_TABLE *Table) {
  if (Table == nullptr) return;
  UINT32 Crc = 0;
  // The checksum is defined with its own field as zero, so the old value has to be cleared before
  // the calculation.
  Table->Hdr.CRC32 = 0;
  gBS->CalculateCrc32(Table, Table->Hdr.HeaderSize, &Crc);
  Table->Hdr.CRC32 = Crc;
}
