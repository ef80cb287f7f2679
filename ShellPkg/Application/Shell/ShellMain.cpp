/*
 * Starts, runs and ends the shell. ShellMain prepares the lists and hooks, StartShell installs the
 * protocols, parses the options and runs the start-up file, PromptLoop executes lines until an
 * exit request or the end of input, and Teardown takes it all down. Shared state is in
 * gShellInfoObject, while StartupState tells Teardown what was swapped or installed, so it can
 * also follow a start that stopped half-way. The order in StartShell matters: messages need the
 * HII package, Shell() the installed protocol, and option parsing the argument vector.
 */
#include "ShellMain.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/LoadedImage.h>

#include "FileHandleWrappers.h"
#include "ShellArguments.h"
#include "ShellCommandRunner.h"
#include "ShellCoreDeps.h"
#include "ShellCoreStrings.h"
#include "ShellCoreText.h"
#include "ShellEnvVar.h"
#include "ShellRedirection.h"
#include "ShellScript.h"

using namespace shell_core;

// Starts with no hook set. ShellMain, PromptLoop and Teardown test a hook before calling it, so
// the shell also runs without a console log.
ShellConsoleHooks gShellConsoleHooks = {};

namespace {

// NULL until InstallShellProtocolInstance has run in StartShell and again after Teardown, so code
// that can run outside that span has to test it.
EFI_SHELL_PROTOCOL *Shell() {
  return gShellInfoObject.NewEfiShellProtocol;
}

// Compared as a whole shift state: with a further shift key held down the value differs and does
// not match.
constexpr UINT32 kLeftControl = EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED;
constexpr UINT32 kRightControl = EFI_SHIFT_STATE_VALID | EFI_RIGHT_CONTROL_PRESSED;
constexpr UINT16 kScanEsc = 0x17;

// What start-up replaced or built, for the teardown.
struct StartupState {
  // Set only when the system table's console input was replaced; the two saved fields have meaning
  // only then.
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *NulConIn;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *SavedConIn;
  EFI_HANDLE SavedConsoleInHandle;
  // Tells Teardown whether the parameters protocol is on the image handle and has to be taken off
  // before its memory is freed.
  BOOLEAN ParametersInstalled;
};

BOOLEAN HasOption(UINT16 Flag) {
  return (gShellInfoObject.ShellInitSettings.OptionFlags & Flag) != 0;
}

// StriColl compares without regard to case, so "-NoMap" matches "-nomap". The casts are there
// because the protocol takes non-const strings.
BOOLEAN SameOption(EFI_UNICODE_COLLATION_PROTOCOL *Collation, CONST CHAR16 *Word, CONST CHAR16 *Name) {
  return Collation->StriColl(Collation, (CHAR16 *)Word, (CHAR16 *)Name) == 0;
}

// Appends Word to *Text (a pool string or NULL), after Separator when *Text is set,
// in double quotes when it holds a blank.
EFI_STATUS AppendWord(CHAR16 **Text, CONST CHAR16 *Word, BOOLEAN Separator) {
  BOOLEAN Quote = FindText(Word, u" ") != nullptr;
  UINTN OldLength = TextLength(*Text);
  UINTN WordLength = TextLength(Word);
  // Appending the word b c to the text a with a separator gives a "b c": 1 + 1 + 3 + 2 = 7
  // characters.
  UINTN Length = OldLength + (Separator && *Text != nullptr ? 1 : 0) + WordLength + (Quote ? 2 : 0);
  auto *Joined = (CHAR16 *)PoolAlloc((Length + 1) * sizeof(CHAR16));
  // *Text is still untouched here, so after a failure the caller keeps its old string and still
  // has to free it.
  if (Joined == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Out = 0;
  if (*Text != nullptr) {
    MemCopy(Joined, *Text, OldLength * sizeof(CHAR16));
    Out = OldLength;
    if (Separator) Joined[Out++] = u' ';
  }
  if (Quote) Joined[Out++] = u'"';
  MemCopy(Joined + Out, Word, WordLength * sizeof(CHAR16));
  Out += WordLength;
  if (Quote) Joined[Out++] = u'"';
  Joined[Out] = 0;
  // The old string is released only after it has been copied into the new one.
  FreeIfSet(*Text);
  *Text = Joined;
  return EFI_SUCCESS;
}

EFI_STATUS StoreFormatted(CONST CHAR16 *Name, CONST CHAR16 *Format, UINTN First, UINTN Second) {
  CHAR16 Buffer[50];  // the 100-byte buffer of the read-only variables
  // The size is passed in bytes, not characters.
  WideFormat(Buffer, sizeof(Buffer), Format, First, Second);
  return StoreShellVariable(Name, Buffer, TRUE);
}

// Stops at the first variable that cannot be stored and returns that status. The shell protocol
// must be installed, as its version numbers are read here.
EFI_STATUS SetReadOnlyVariables() {
  EFI_SHELL_PROTOCOL *Interface = Shell();
  // The upper 16 bits hold the major and the lower 16 the minor revision: 0x00020046 is stored as
  // "2.70".
  UINT32 Revision = gST->Hdr.Revision;
  EFI_STATUS Status = StoreFormatted(u"uefishellsupport", u"%d", 3, 0);
  if (!EFI_ERROR(Status)) {
    Status = StoreFormatted(u"uefishellversion", u"%d.%d", Interface->MajorVersion, Interface->MinorVersion);
  }
  if (!EFI_ERROR(Status))
    Status = StoreFormatted(u"uefiversion", u"%d.%d", Revision >> 16, Revision & 0xFFFF);
  return Status;
}

// Registers a key under four descriptions, because Ctrl-C may be reported as the letter with a
// Ctrl state or as the control character, and with either Ctrl key. Handles must have room for
// four. After a failure the handles obtained so far stay there for RemoveKeyHooks.
EFI_STATUS RegisterKeys(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *InputEx, CHAR16 Letter, CHAR16 Control,
                        VOID **Handles) {
  CONST struct {
    CHAR16 Character;
    UINT32 Shift;
  } Keys[4] = {
      {Letter, kLeftControl}, {Letter, kRightControl}, {Control, kLeftControl}, {Control, kRightControl}};
  for (UINTN Index = 0; Index < 4; Index++) {
    EFI_KEY_DATA Key{};
    Key.Key.UnicodeChar = Keys[Index].Character;
    Key.KeyState.KeyShiftState = Keys[Index].Shift;
    EFI_STATUS Status = InputEx->RegisterKeyNotify(InputEx, &Key, BreakKeyNotify, &Handles[Index]);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

// Goes through the system table's present console handle, so it has to be called while the real
// console is in place. NULL means that handle offers no extended input.
EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *OpenInputEx() {
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *InputEx = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(gST->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid, (VOID **)&InputEx,
                        gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  return EFI_ERROR(Status) ? nullptr : InputEx;
}

EFI_STATUS SetUpKeyHooks() {
  if (HasOption(SHELL_OPTION_NO_INTERRUPT)) return EFI_SUCCESS;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *InputEx = OpenInputEx();
  if (InputEx == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_CORE_NO_INPUT_EX, gShellInfoObject.HiiHandle);
    // Without extended input the shell still starts, just with no break or pause keys.
    return EFI_SUCCESS;
  }
  // BreakKeyNotify signals this event, so without it the keys would have nothing to act on.
  if (Shell()->ExecutionBreak == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS Status = RegisterKeys(InputEx, u'c', 0x03, gShellInfoObject.BreakKeyHandles);
  // With console input switched off, the break keys are registered but not the pause keys.
  if (EFI_ERROR(Status) || HasOption(SHELL_OPTION_NO_CONSOLE_IN)) return Status;
  return RegisterKeys(InputEx, u's', 0x13, gShellInfoObject.PauseKeyHandles);
}

// Clears each handle even when the input protocol is gone, so a second call does nothing.
VOID RemoveKeyHooks() {
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *InputEx = OpenInputEx();
  for (UINTN Index = 0; Index < 4; Index++) {
    VOID **Handles[2] = {&gShellInfoObject.BreakKeyHandles[Index], &gShellInfoObject.PauseKeyHandles[Index]};
    for (VOID **Handle : Handles) {
      if (*Handle != nullptr && InputEx != nullptr) InputEx->UnregisterKeyNotify(InputEx, *Handle);
      *Handle = nullptr;
    }
  }
}

// The copy comes from the pool and is freed in Teardown. NULL also stands for a failed allocation.
EFI_DEVICE_PATH_PROTOCOL *CopyDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return nullptr;
  return (EFI_DEVICE_PATH_PROTOCOL *)PoolAllocateCopy(DevicePathByteSize(Path), Path);
}

// The text of the file-path node of a device path, or NULL.
CONST CHAR16 *FilePathText(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  // The bound ends the walk on a path without an end node.
  for (UINTN Guard = 0; Path != nullptr && Guard < 4096; Guard++) {
    // The node length is stored low byte first and includes the 4-byte header: bytes 0x1E and 0x00
    // mean 30, of which 26 are text.
    UINTN Length = (UINTN)Path->Length[0] | ((UINTN)Path->Length[1] << 8);
    // A length below 4 cannot cover the header, and 0 would keep the walk on the same node.
    if (Path->Type == END_DEVICE_PATH_TYPE || Length < 4) return nullptr;
    if (Path->Type == MEDIA_DEVICE_PATH && Path->SubType == MEDIA_FILEPATH_DP && Length > 4) {
      // Points into the device path itself, so it lives no longer than Path and must not be freed.
      return (CONST CHAR16 *)((CONST UINT8 *)Path + 4);
    }
    Path = (CONST EFI_DEVICE_PATH_PROTOCOL *)((CONST UINT8 *)Path + Length);
  }
  return nullptr;
}

// The start-up script next to the shell's own image, else along "path". NULL: none.
CHAR16 *FindStartupScript() {
  CHAR16 *Found = nullptr;
  // The call gets the address of this pointer and may move it; with a local one, ShellDevicePath
  // keeps the address that Teardown has to free.
  EFI_DEVICE_PATH_PROTOCOL *Walker = gShellInfoObject.ShellDevicePath;
  CONST CHAR16 *Mapping = Walker != nullptr ? Shell()->GetMapFromDevicePath(&Walker) : nullptr;
  if (Mapping != nullptr) {
    // Copied because the list of names is cut at its first semicolon: "fs0:;blk0:" leaves "fs0:".
    CHAR16 *Home = CopyText(Mapping);
    if (Home != nullptr) {
      CHAR16 *Separator = FindText(Home, u";");
      if (Separator != nullptr) *Separator = 0;
      StoreShellVariable(u"homefilesystem", Home, TRUE);
      CONST CHAR16 *File = FilePathText(gShellInfoObject.ShellFilePath);
      CHAR16 *Path = nullptr;
      // Builds the path of the shell image and then swaps its last element: fs0: and
      // \efi\shell.efi lead to fs0:\efi\startup.nsh.
      if (!EFI_ERROR(AppendWord(&Path, Home, FALSE)) &&
          (File == nullptr || !EFI_ERROR(AppendWord(&Path, File, FALSE)))) {
        DropLastPathElement(Path);
        UINTN Length = TextLength(Path);
        // The separator is added only if the shortened path does not end in one already.
        BOOLEAN Separated = Length > 0 && Path[Length - 1] == u'\\';
        if (!EFI_ERROR(AppendWord(&Path, Separated ? u"startup.nsh" : u"\\startup.nsh", FALSE)) &&
            PathIsRegularFile(Path) == EFI_SUCCESS) {
          Found = Path;
          // Found owns the string now; clearing Path keeps the release below from freeing it.
          Path = nullptr;
        }
      }
      FreeIfSet(Path);
      PoolFree(Home);
    }
  }
  // Reached when the shell's device has no mapping, when memory ran out, or when there is no
  // script beside the image.
  if (Found == nullptr) Found = LocateFileOnPath(u"startup.nsh");
  return Found;
}

// Blanks from the cursor to the last column but one (the last would wrap), so that a
// shorter text leaves nothing of a longer one before it on the row.
VOID ClearRestOfRow() {
  UINTN Columns = 0;
  UINTN Rows = 0;
  if (EFI_ERROR(gST->ConOut->QueryMode(gST->ConOut, (UINTN)gST->ConOut->Mode->Mode, &Columns, &Rows))) return;
  CHAR16 Blanks[33];
  // In 80 columns with the cursor at 30 this is 80 - 1 - 30 = 49 blanks, written as 32 and then
  // 17.
  UINTN Left = (UINTN)gST->ConOut->Mode->CursorColumn + 1 < Columns
                   ? Columns - 1 - (UINTN)gST->ConOut->Mode->CursorColumn
                   : 0;
  INT32 Row = gST->ConOut->Mode->CursorRow;
  INT32 Column = gST->ConOut->Mode->CursorColumn;
  while (Left != 0) {
    UINTN Count = Left < 32 ? Left : 32;
    for (UINTN Index = 0; Index < Count; Index++) Blanks[Index] = u' ';
    Blanks[Count] = 0;
    gST->ConOut->OutputString(gST->ConOut, Blanks);
    Left -= Count;
  }
  // Back to where the text ended, so the caller sees no cursor movement.
  gST->ConOut->SetCursorPosition(gST->ConOut, (UINTN)Column, (UINTN)Row);
}

// A file named on the command line is run unless -startup was given, which also outranks
// -nostartup. Otherwise a countdown leads to the start-up script. Finding no script, or stopping
// with Esc, is a success, and the prompt follows.
EFI_STATUS RunStartupFile() {
  ShellInitSettingsRecord &Settings = gShellInfoObject.ShellInitSettings;
  if (!HasOption(SHELL_OPTION_STARTUP) && Settings.StartFileName != nullptr) {
    // The file name, a blank and the options (which already carry their quotes).
    UINTN NameLength = TextLength(Settings.StartFileName);
    UINTN OptionsLength = TextLength(Settings.FileOptions);
    // The 2 extra characters are the blank before the options and the terminator.
    auto *Line = (CHAR16 *)PoolAllocZeroed((NameLength + OptionsLength + 2) * sizeof(CHAR16));
    if (Line == nullptr) return EFI_OUT_OF_RESOURCES;
    MemCopy(Line, Settings.StartFileName, NameLength * sizeof(CHAR16));
    if (Settings.FileOptions != nullptr) {
      Line[NameLength] = u' ';
      MemCopy(Line + NameLength + 1, Settings.FileOptions, OptionsLength * sizeof(CHAR16));
    }
    EFI_STATUS CommandStatus = EFI_SUCCESS;
    EFI_STATUS Status = ExecuteCommandLine(Line, &CommandStatus);
    // With -exit the shell leaves with the file's status; when the file itself asked to
    // leave ("exit CODE"), a second request would cancel that one and lose its code.
    if (HasOption(SHELL_OPTION_EXIT) && !ShellCommandGetExit())
      RecordExitRequest(Shell()->BatchIsActive(), (UINT64)CommandStatus);
    PoolFree(Line);
    return Status;
  }
  if (HasOption(SHELL_OPTION_NO_STARTUP) && !HasOption(SHELL_OPTION_STARTUP)) return EFI_SUCCESS;

  gST->ConOut->EnableCursor(gST->ConOut, FALSE);
  // Any error value starts the loop and means "no key yet". With a delay of 0 it stays in place,
  // so the Esc test below fails and the script runs.
  EFI_STATUS Status = EFI_UNSUPPORTED;
  EFI_INPUT_KEY Key{};
  // The first key read ends the countdown. The cast loses nothing, as ParseShellOptions refuses a
  // delay above 32 bits.
  for (UINT32 Count = (UINT32)Settings.StartDelay; Count != 0 && EFI_ERROR(Status); Count--) {
    PrintHiiMessage(0, gST->ConOut->Mode->CursorRow, nullptr, STR_CORE_COUNTDOWN, gShellInfoObject.HiiHandle,
                    Count);
    ClearRestOfRow();
    // Microseconds, so one second for each count.
    gBS->Stall(1000000);
    // With console input switched off no key is read, and the countdown runs its full length.
    if (!HasOption(SHELL_OPTION_NO_CONSOLE_IN)) Status = gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
  }
  PrintHiiMessage(-1, -1, nullptr, STR_CORE_LINE_END, gShellInfoObject.HiiHandle);
  gST->ConOut->EnableCursor(gST->ConOut, TRUE);
  // Only Esc skips the script; another key just cuts the wait short.
  if (Status == EFI_SUCCESS && Key.ScanCode == kScanEsc && Key.UnicodeChar == 0) return EFI_SUCCESS;

  CHAR16 *Found = FindStartupScript();
  if (Found == nullptr) return EFI_SUCCESS;
  // The path as found is used if it cannot be qualified. Both strings are freed here after the
  // script has ended.
  CHAR16 *FullPath = QualifyPath(Found);
  CONST CHAR16 *Path = FullPath != nullptr ? FullPath : Found;
  Status = ExecuteScriptFile(Path, Path, gShellInfoObject.NewShellParametersProtocol);
  FreeIfSet(FullPath);
  PoolFree(Found);
  return Status;
}

// Each round frees what the last command left behind, shows the prompt, reads a line and executes
// it. An exit request recorded during a command is seen at the top of the next round.
VOID PromptLoop() {
  while (!ShellCommandGetExit()) {
    FreeDeferredList(&gShellInfoObject.DeferredFreeList);
    gShellInfoObject.PageBreakEnabled = FALSE;
    if (gShellConsoleHooks.BeginPrompt != nullptr)
      gShellConsoleHooks.BeginPrompt(gShellInfoObject.ConsoleInfo);

    // Used when the mode query fails without setting them.
    UINTN Columns = 80;
    UINTN Rows = 25;
    gST->ConOut->QueryMode(gST->ConOut, gST->ConOut->Mode->Mode, &Columns, &Rows);
    // A screenful of characters: 80 by 25 gives 2000 characters, 4000 bytes.
    UINTN Size = Columns * Rows * sizeof(CHAR16);
    // At least one character and the terminator.
    if (Size < 2 * sizeof(CHAR16)) Size = 2 * sizeof(CHAR16);
    auto *Line = (CHAR16 *)PoolAllocZeroed(Size);
    if (Line == nullptr) continue;

    ListLink Saved;
    // Paired with FreeCommandBuffers below, which is reached whether or not the read succeeds.
    SaveCommandBuffers(&Saved);
    CONST CHAR16 *Directory = Shell()->GetEnv(u"cwd");
    gST->ConOut->SetCursorPosition(gST->ConOut, 0, (UINTN)gST->ConOut->Mode->CursorRow);
    if (Directory != nullptr && TextLength(Directory) > 1) {
      PrintHiiMessage(-1, -1, nullptr, STR_CORE_PROMPT_DIR, gShellInfoObject.HiiHandle, Directory);
    } else {
      PrintHiiMessage(-1, -1, nullptr, STR_CORE_PROMPT, gShellInfoObject.HiiHandle);
    }
    // Room for the terminator stays at the end of the buffer.
    UINTN Read = Size - sizeof(CHAR16);
    EFI_STATUS Status = Shell()->ReadFile(gShellInfoObject.NewShellParametersProtocol->StdIn, &Read, Line);
    if (!EFI_ERROR(Status)) {
      // CheckEvent clears a signalled event, so a Ctrl-C pressed while typing does not stop the
      // command about to run.
      if (Shell()->ExecutionBreak != nullptr) gBS->CheckEvent(Shell()->ExecutionBreak);
      // Keeps the terminator written next inside the buffer, whatever count the read reports.
      if (Read > Size - sizeof(CHAR16)) Read = Size - sizeof(CHAR16);
      // An odd byte count is rounded down: 5 bytes are 2 characters, so the terminator goes to
      // index 2.
      Line[(Read & ~(UINTN)1) / sizeof(CHAR16)] = 0;
      ExecuteCommandLine(Line, nullptr);
    }
    FreeCommandBuffers(&Saved);
    PoolFree(Line);
    // A read that was aborted or had nothing ready leads to a new prompt; other errors end the
    // loop.
    if (EFI_ERROR(Status) && Status != EFI_NOT_READY && Status != EFI_ABORTED) {
      // Standard input has ended: nothing more will be read.
      break;
    }
  }
}

// Frees the argument strings, their array and the record. The standard handles are left alone,
// since they are the console files defined elsewhere or belong to the parent.
VOID FreeParameters(EFI_SHELL_PARAMETERS_PROTOCOL *Parameters) {
  if (Parameters->Argv != nullptr) {
    for (UINTN Index = 0; Index < Parameters->Argc; Index++) FreeIfSet(Parameters->Argv[Index]);
    PoolFree(Parameters->Argv);
  }
  PoolFree(Parameters);
}

// Undoes start-up and copes with one that stopped early, by testing what exists before releasing
// it. The order matters: the console comes back before the key hooks are removed, protocols leave
// their handle before their memory is freed, and the variable list goes last because "cwd" is
// still changed on the way.
VOID Teardown(StartupState &State, EFI_HANDLE ImageHandle) {
  if (State.NulConIn != nullptr) {
    CloseFileConIn(State.NulConIn);
    gST->ConIn = State.SavedConIn;
    // RemoveKeyHooks finds the input protocol through this handle, and the keys were registered on
    // the real console.
    gST->ConsoleInHandle = State.SavedConsoleInHandle;
    // The table header holds a checksum over the table, so it has to be renewed after a field
    // changes.
    RecomputeTableCrc(gST);
  }
  FreeIfSet(gShellInfoObject.ShellDevicePath);
  FreeIfSet(gShellInfoObject.ShellFilePath);
  gShellInfoObject.ShellDevicePath = nullptr;
  gShellInfoObject.ShellFilePath = nullptr;

  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = gShellInfoObject.NewShellParametersProtocol;
  if (Parameters != nullptr) {
    if (State.ParametersInstalled) {
      // A nested shell puts its parent's interface back on the handle; a root shell leaves the
      // handle without one.
      if (gShellInfoObject.ParentShellParameters != nullptr) {
        gBS->ReinstallProtocolInterface(ImageHandle, &gEfiShellParametersProtocolGuid, Parameters,
                                        gShellInfoObject.ParentShellParameters);
      } else {
        gBS->UninstallProtocolInterface(ImageHandle, &gEfiShellParametersProtocolGuid, Parameters);
      }
    }
    FreeParameters(Parameters);
    gShellInfoObject.NewShellParametersProtocol = nullptr;
  }

  if (Shell() != nullptr) {
    // Needs the shell interface, which is given up a few lines below.
    if (Shell()->IsRootShell()) StoreShellVariable(u"cwd", nullptr, TRUE);
    // The notify function signals ExecutionBreak, so the keys are unhooked before the event is
    // closed.
    RemoveKeyHooks();
    if (Shell()->ExecutionBreak != nullptr) {
      gBS->CloseEvent(Shell()->ExecutionBreak);
      Shell()->ExecutionBreak = nullptr;
    }
    RestoreOldShellProtocols(&gShellInfoObject.NewEfiShellProtocol);
    gShellInfoObject.NewEfiShellProtocol = nullptr;
  }
  FreeDeferredList(&gShellInfoObject.DeferredFreeList);

  // Pipes should have ended by now. Where ASSERT is compiled out, the loop releases any records
  // that are left.
  ASSERT(IsListEmpty(&gShellInfoObject.SplitList));
  while (!IsListEmpty(&gShellInfoObject.SplitList)) {
    ListLink *Link = GetFirstNode(&gShellInfoObject.SplitList);
    ListUnlink(Link);
    PoolFree(BASE_CR(Link, SPLIT_LIST, Link));
  }

  ShellInitSettingsRecord &Settings = gShellInfoObject.ShellInitSettings;
  FreeIfSet(Settings.StartFileName);
  FreeIfSet(Settings.FileOptions);
  Settings.StartFileName = nullptr;
  Settings.FileOptions = nullptr;
  if (gShellInfoObject.HiiHandle != nullptr) {
    // The hook prints from this string package, so it goes before the package does.
    gShellCoreHooks.PrintCoreMessage = nullptr;
    HiiPackagesRemove(gShellInfoObject.HiiHandle);
    gShellInfoObject.HiiHandle = nullptr;
  }
  while (!IsListEmpty(&gShellInfoObject.HistoryList)) {
    // Must keep the same layout as HistoryEntry in ShellLineEditor.h, because the line editor
    // allocates these nodes.
    struct HistoryNode {
      ListLink Link;
      CHAR16 *Buffer;
    };
    auto *Node = BASE_CR(GetFirstNode(&gShellInfoObject.HistoryList), HistoryNode, Link);
    // Unlinked first, since the link lies inside the memory freed below.
    ListUnlink(&Node->Link);
    FreeIfSet(Node->Buffer);
    PoolFree(Node);
  }
  if (gShellInfoObject.ConsoleInfo != nullptr && gShellConsoleHooks.RemoveConsoleLogger != nullptr) {
    gShellConsoleHooks.RemoveConsoleLogger(gShellInfoObject.ConsoleInfo);
  }
  gShellInfoObject.ConsoleInfo = nullptr;
  FreeEnvVarList(&gShellEnvVarList);
}

// Finds out whether another shell started this one, builds the argument vector and puts this
// shell's parameters on the image handle. StartShell calls it before the shell protocol is
// installed, so Shell() cannot be used here.
EFI_STATUS SetUpParameters(EFI_HANDLE ImageHandle, StartupState &State) {
  EFI_SHELL_PARAMETERS_PROTOCOL *Parent = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, (VOID **)&Parent,
                                  ImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    Parent = nullptr;
  }
  gShellInfoObject.ParentShellParameters = Parent;
  // Parameters already on the image handle mean that a shell launched this image; without them
  // this is the root shell.
  gShellInfoObject.RootShellInstance = Parent == nullptr;

  auto *Parameters = (EFI_SHELL_PARAMETERS_PROTOCOL *)PoolAllocZeroed(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL));
  ASSERT(Parameters != nullptr);
  if (Parameters == nullptr) return EFI_OUT_OF_RESOURCES;
  // Recorded before anything else can fail, so that Teardown frees it on each later return.
  gShellInfoObject.NewShellParametersProtocol = Parameters;

  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Image,
                                        ImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;

  CHAR16 *Text = nullptr;
  Status = ReadShellOptionText(Image->LoadOptions, Image->LoadOptionsSize, &Text);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  if (Text != nullptr) {
    Status = SplitArguments(Text, TRUE, &Parameters->Argv, &Parameters->Argc);
    PoolFree(Text);
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) return Status;
  }

  if (Parent == nullptr) {
    Parameters->StdIn = &ShellStdInFile;
    Parameters->StdOut = &ShellStdOutFile;
    Parameters->StdErr = &ShellStdErrFile;
    Status = gBS->InstallProtocolInterface(&ImageHandle, &gEfiShellParametersProtocolGuid,
                                           EFI_NATIVE_INTERFACE, Parameters);
  } else {
    // A nested shell reads and writes where its parent does, so a redirection of the parent
    // carries over.
    Parameters->StdIn = Parent->StdIn;
    Parameters->StdOut = Parent->StdOut;
    Parameters->StdErr = Parent->StdErr;
    Status =
        gBS->ReinstallProtocolInterface(ImageHandle, &gEfiShellParametersProtocolGuid, Parent, Parameters);
  }
  ASSERT_EFI_ERROR(Status);
  // Set only on success; otherwise Teardown would try to remove an interface that is not there.
  State.ParametersInstalled = !EFI_ERROR(Status);
  return Status;
}

EFI_STATUS KeepShellPaths(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Image,
                                        ImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  Status = gBS->OpenProtocol(Image->DeviceHandle, &gEfiDevicePathProtocolGuid, (VOID **)&DevicePath,
                             ImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  // Private copies, because the protocols are closed again below. FindStartupScript accepts NULL
  // for either, so a failed copy does not stop the start.
  gShellInfoObject.ShellDevicePath = CopyDevicePath(DevicePath);
  gShellInfoObject.ShellFilePath = CopyDevicePath(Image->FilePath);
  gBS->CloseProtocol(Image->DeviceHandle, &gEfiDevicePathProtocolGuid, ImageHandle, nullptr);
  gBS->CloseProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, ImageHandle, nullptr);
  return EFI_SUCCESS;
}

VOID PrintBanner() {
  EFI_SHELL_PROTOCOL *Interface = Shell();
  PrintHiiMessage(0, gST->ConOut->Mode->CursorRow, nullptr, STR_CORE_BANNER_SHELL, gShellInfoObject.HiiHandle,
                  u"Interactive", Interface->MajorVersion, Interface->MinorVersion);
  PrintHiiMessage(-1, -1, nullptr, STR_CORE_BANNER_SUPPLIER, gShellInfoObject.HiiHandle, u"Brisa");
  PrintHiiMessage(-1, -1, nullptr, STR_CORE_BANNER_FIRMWARE, gShellInfoObject.HiiHandle,
                  gST->Hdr.Revision >> 16, gST->Hdr.Revision & 0xFFFF,
                  gST->FirmwareVendor != nullptr ? gST->FirmwareVendor : u"", gST->FirmwareRevision);
}

// Stores each registered alias in turn and gives up at the first failure, which makes StartShell
// fail too.
EFI_STATUS StoreFixedAliases() {
  for (ListLink *Link = GetFirstNode(&mAliasRegistry); !ListIsHead(&mAliasRegistry, Link);
       Link = ListNext(&mAliasRegistry, Link)) {
    auto *Node = BASE_CR(Link, ShellAliasNode, Link);
    EFI_STATUS Status = StoreAliasVariable(Node->CommandString, Node->Alias, TRUE);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

// A message of the shell core's string package, for the shell interface's image runner.
VOID PrintCoreMessage(UINTN Id) {
  if (gShellInfoObject.HiiHandle != nullptr)
    PrintHiiMessage(-1, -1, nullptr, (EFI_STRING_ID)Id, gShellInfoObject.HiiHandle);
}

// Steps 5 to 22 of start-up; the caller tears down.
EFI_STATUS StartShell(EFI_HANDLE ImageHandle, StartupState &State) {
  // Each failure simply returns, without cleaning up. Whatever was built by then is already
  // recorded in gShellInfoObject or State.
  gST->ConOut->EnableCursor(gST->ConOut, TRUE);
  gShellInfoObject.HiiHandle =
      HiiPackagesAdd(&gShellCoreStringPackageGuid, ImageHandle, ShellCoreHiiStrings, nullptr);
  if (gShellInfoObject.HiiHandle == nullptr) return EFI_NOT_STARTED;
  // Set only once the string package exists.
  gShellCoreHooks.PrintCoreMessage = PrintCoreMessage;

  EFI_STATUS Status = SetUpParameters(ImageHandle, State);
  if (EFI_ERROR(Status)) return Status;
  // From here on Shell() is valid; the steps below that store variables or run commands depend on
  // it.
  Status = InstallShellProtocolInstance(&gShellInfoObject.NewEfiShellProtocol);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  ASSERT(gShellInfoObject.NewEfiShellProtocol != nullptr);
  Status = ShellLibraryAttach(ImageHandle);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  Status = PickUnicodeCollation();
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;

  // A store that cannot be read leaves the cache empty: no reason to refuse the shell.
  FreeEnvVarList(&gShellEnvVarList);
  LoadEnvVarList(&gShellEnvVarList);

  EFI_UNICODE_COLLATION_PROTOCOL *Collation = nullptr;
  // Prefers the newer collation protocol and falls back to the older one. Option names cannot be
  // compared without either, so the start fails then.
  Status = gBS->LocateProtocol(&gEfiUnicodeCollation2ProtocolGuid, nullptr, (VOID **)&Collation);
  if (EFI_ERROR(Status))
    Status = gBS->LocateProtocol(&gEfiUnicodeCollationProtocolGuid, nullptr, (VOID **)&Collation);
  if (EFI_ERROR(Status)) return Status;
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = gShellInfoObject.NewShellParametersProtocol;
  Status = ParseShellOptions(Collation, Parameters->Argv, Parameters->Argc);
  if (EFI_ERROR(Status)) return Status;
  // Without interruption there is no point in waiting for a key, so a -delay value is overridden
  // too.
  if (HasOption(SHELL_OPTION_NO_INTERRUPT)) gShellInfoObject.ShellInitSettings.StartDelay = 0;

  // A machine without storage has no mappings (EFI_NOT_FOUND): the shell still starts,
  // and so it does with whatever mappings could be made.
  CreateStartupMappings();
  StoreShellVariable(u"nonesting", HasOption(SHELL_OPTION_NO_NEST) ? u"True" : u"False", TRUE);
  // Needed before RunStartupFile, which looks for the script beside the shell's own image.
  Status = KeepShellPaths(ImageHandle);
  if (EFI_ERROR(Status)) return Status;

  if (!HasOption(SHELL_OPTION_NO_VERSION)) PrintBanner();
  if (!HasOption(SHELL_OPTION_NO_MAP)) {
    Status = ExecuteCommandLine(u"map", nullptr);
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) return Status;
  }
  Status = StoreFixedAliases();
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  if (mProfileList != nullptr) StoreShellVariable(u"profiles", mProfileList, TRUE);
  Status = SetReadOnlyVariables();
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;

  // Comes before the console is swapped below, so that the keys are registered on the real input
  // device.
  Status = SetUpKeyHooks();
  if (EFI_ERROR(Status)) return Status;

  if (HasOption(SHELL_OPTION_NO_CONSOLE_IN)) {
    EFI_HANDLE NulHandle = nullptr;
    State.NulConIn = NewFileConIn(&ShellNulFile, &NulHandle);
    // If the null console cannot be made, the real one stays and Teardown has nothing to restore.
    if (State.NulConIn != nullptr) {
      State.SavedConIn = gST->ConIn;
      State.SavedConsoleInHandle = gST->ConsoleInHandle;
      gST->ConIn = State.NulConIn;
      gST->ConsoleInHandle = NulHandle;
      // Both console fields changed, so the header checksum is renewed.
      RecomputeTableCrc(gST);
    }
  }
  // This status becomes the result of the start: on an error ShellMain goes to Teardown without
  // showing a prompt.
  return RunStartupFile();
}

}  // namespace

// Gets the option text from the load options or, when those are empty, from the "ShellOpt"
// variable. With neither, *Text is NULL and the result is still a success. The caller frees the
// text.
EFI_STATUS ReadShellOptionText(CONST VOID *LoadOptions, UINT32 LoadOptionsSize, CHAR16 **Text) {
  *Text = nullptr;
  if (LoadOptions == nullptr) LoadOptionsSize = 0;
  // An 11-byte option block counts as 10 bytes, or 5 characters.
  UINTN OptionSize = LoadOptionsSize & ~(UINT32)1;  // whole characters only
  UINTN StoredSize = 0;
  CHAR16 *Buffer = nullptr;
  EFI_STATUS Status =
      gRT->GetVariable((CHAR16 *)u"ShellOpt", &gEnvVarNamespaceGuid, nullptr, &StoredSize, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    // Room for either text and its terminator.
    Buffer = (CHAR16 *)PoolAllocZeroed(StoredSize + OptionSize + sizeof(CHAR16));
    if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    Status = gRT->GetVariable((CHAR16 *)u"ShellOpt", &gEnvVarNamespaceGuid, nullptr, &StoredSize, Buffer);
    if (EFI_ERROR(Status)) {
      PoolFree(Buffer);
      return Status;
    }
    // The stored text need not end in a NUL, so one is written after its last whole character.
    Buffer[(StoredSize & ~(UINTN)1) / sizeof(CHAR16)] = 0;
  } else if (Status != EFI_NOT_FOUND && Status != EFI_SUCCESS) {
    // A variable that exists but cannot be read is an error, unlike a missing one.
    return Status;
  } else {
    StoredSize = 0;
  }
  // No buffer has been made yet when there was no stored text.
  if (StoredSize == 0 && OptionSize != 0) {
    Buffer = (CHAR16 *)PoolAllocZeroed(OptionSize + sizeof(CHAR16));
    if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  if (Buffer != nullptr && OptionSize != 0) {
    // The load options take the stored text's place, and nothing of it stays behind.
    MemCopy(Buffer, LoadOptions, OptionSize);
    // Ends the text here even where the stored one was longer.
    Buffer[OptionSize / sizeof(CHAR16)] = 0;
  }
  *Text = Buffer;
  return EFI_SUCCESS;
}

// Options are read up to the first plain word, which is the file to run; the rest are its
// arguments. For shell.efi -nomap -delay 3 a.nsh x "b c" the flags are 0x0020 | 0x0080 | 0x0002 =
// 0x00A2, StartDelay is 3, StartFileName is a.nsh and FileOptions is x "b c". An unknown word with
// a leading dash is reported and refused.
EFI_STATUS ParseShellOptions(EFI_UNICODE_COLLATION_PROTOCOL *Collation, CHAR16 **Argv, UINTN Argc) {
  static CONST struct {
    CONST CHAR16 *Name;
    UINT16 Flag;
  } Options[] = {{u"-startup", SHELL_OPTION_STARTUP},
                 {u"-nostartup", SHELL_OPTION_NO_STARTUP},
                 {u"-noconsoleout", SHELL_OPTION_NO_CONSOLE_OUT},
                 {u"-noconsolein", SHELL_OPTION_NO_CONSOLE_IN},
                 {u"-nointerrupt", SHELL_OPTION_NO_INTERRUPT},
                 {u"-nomap", SHELL_OPTION_NO_MAP},
                 {u"-noversion", SHELL_OPTION_NO_VERSION},
                 {u"-nonest", SHELL_OPTION_NO_NEST},
                 {u"-exit", SHELL_OPTION_EXIT}};
  ShellInitSettingsRecord &Settings = gShellInfoObject.ShellInitSettings;
  Settings.OptionFlags = 0;
  // Seconds; this stays in force when -delay comes without a usable number.
  Settings.StartDelay = 5;
  for (UINTN Index = 0; Index < Argc; Index++) {
    CONST CHAR16 *Word = Argv[Index];
    if (Word == nullptr) continue;
    BOOLEAN Matched = FALSE;
    for (CONST auto &Option : Options) {
      if (SameOption(Collation, Word, Option.Name)) {
        Settings.OptionFlags |= Option.Flag;
        Matched = TRUE;
        break;
      }
    }
    if (Matched) continue;
    if (SameOption(Collation, Word, u"-delay")) {
      Settings.OptionFlags |= SHELL_OPTION_DELAY;
      if (Index + 1 < Argc && Argv[Index + 1] != nullptr) {
        CONST CHAR16 *Number = Argv[Index + 1];
        // Accepts the number with a colon in front, as in ":3".
        if (*Number == u':') Number++;
        UINT64 Value = 0;
        // Decimal, or hexadecimal after "0x": a word such as "abc" is no count but the
        // file to run.
        if (LooksLikeNumber(Number, FALSE, FALSE, FALSE) &&
            !EFI_ERROR(ParseNumberText(Number, &Value, FALSE, FALSE))) {
          // The countdown counts seconds in 32 bits.
          if (Value > MAX_UINT32) {
            PrintHiiMessage(-1, -1, nullptr, STR_CORE_BAD_ARGUMENT, gShellInfoObject.HiiHandle,
                            Argv[Index + 1]);
            return EFI_INVALID_PARAMETER;
          }
          Settings.StartDelay = (UINTN)Value;
          // Skips the number. A word that is no number is not skipped and gets its own turn in the
          // loop.
          Index++;
        }
      }
      continue;
    }
    // Tested before the position, so a first word with a dash is treated as an option as well.
    if (Word[0] == u'-') {
      PrintHiiMessage(-1, -1, nullptr, STR_CORE_BAD_ARGUMENT, gShellInfoObject.HiiHandle, Word);
      return EFI_INVALID_PARAMETER;
    }
    if (Index == 0) continue;  // the shell image's own name

    FreeIfSet(Settings.StartFileName);
    Settings.StartFileName = nullptr;
    // Quoted if it holds a blank, since RunStartupFile joins name and options into one command
    // line.
    if (EFI_ERROR(AppendWord(&Settings.StartFileName, Word, FALSE))) return EFI_OUT_OF_RESOURCES;
    Settings.OptionFlags |= SHELL_OPTION_NO_STARTUP;
    for (Index++; Index < Argc; Index++) {
      if (Argv[Index] == nullptr) continue;
      // The separator puts one blank between arguments, and each one with a blank inside gets its
      // own quotes.
      if (EFI_ERROR(AppendWord(&Settings.FileOptions, Argv[Index], TRUE))) return EFI_OUT_OF_RESOURCES;
    }
    break;
  }
  return EFI_SUCCESS;
}

// Called by the firmware when a registered key is pressed. It does no work of its own beyond
// signalling the break event or setting OutputPaused; other code has to look at those.
EFI_STATUS EFIAPI BreakKeyNotify(EFI_KEY_DATA *KeyData) {
  if (KeyData == nullptr) return EFI_INVALID_PARAMETER;
  // A command that reads the keys itself (an editor) takes Ctrl-C and Ctrl-S as its own.
  if (ShellCommandKeysOwned()) return EFI_SUCCESS;
  CHAR16 Character = KeyData->Key.UnicodeChar;
  UINT32 Shift = KeyData->KeyState.KeyShiftState;
  BOOLEAN Control = Shift == kLeftControl || Shift == kRightControl;
  // The letter needs a matching Ctrl state, while the control character 0x03 counts by itself.
  if ((Character == u'c' && Control) || Character == 0x03) {
    EFI_SHELL_PROTOCOL *Interface = Shell();
    // Tested because the interface and its event do not exist for the whole run of the image.
    if (Interface == nullptr || Interface->ExecutionBreak == nullptr) return EFI_UNSUPPORTED;
    return gBS->SignalEvent(Interface->ExecutionBreak);
  }
  if ((Character == u's' && Control) || Character == 0x13) gShellInfoObject.OutputPaused = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ShellMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = SystemTable->ConOut->ClearScreen(SystemTable->ConOut);
  // Nothing has been set up yet, so there is nothing to tear down.
  if (EFI_ERROR(Status)) return Status;

  gShellInfoObject.PageBreakEnabled = FALSE;
  gShellInfoObject.ShellDevicePath = nullptr;
  gShellInfoObject.ShellFilePath = nullptr;
  gShellInfoObject.TypingInsertMode = TRUE;
  gShellInfoObject.LoggedScreenCount = 3;
  // The lists must be valid rings before any step can fail, because Teardown walks them even after
  // a failed start.
  ListInit(&gShellInfoObject.DeferredFreeList);
  ListInit(&gShellInfoObject.HistoryList);
  ListInit(&gShellInfoObject.SplitList);
  ListInit(&gShellInfoObject.OldShellList);
  // A timeout of 0 turns the firmware's watchdog off, which could otherwise reset the machine
  // while the prompt waits.
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);

  // The shell core's own routines that the shell interface calls.
  gShellCoreHooks.ExecuteCommandLine = ExecuteCommandLine;
  gShellCoreHooks.ScriptIsRunning = []() -> BOOLEAN { return ActiveScriptFile() != nullptr; };

  StartupState State{};
  // Without this hook Status is still the success of ClearScreen, and the start goes on without a
  // log.
  if (gShellConsoleHooks.InstallConsoleLogger != nullptr) {
    Status = gShellConsoleHooks.InstallConsoleLogger(gShellInfoObject.LoggedScreenCount,
                                                     &gShellInfoObject.ConsoleInfo);
  }
  if (!EFI_ERROR(Status)) {
    Status = StartShell(ImageHandle, State);
    // With -exit, or with no console to read from, the shell ends after its start-up file.
    if (!EFI_ERROR(Status) && !HasOption(SHELL_OPTION_EXIT) && !HasOption(SHELL_OPTION_NO_CONSOLE_IN))
      PromptLoop();
  }
  Teardown(State, ImageHandle);
  // A code given with an exit request outranks the status of the start-up.
  if (ShellCommandGetExit()) return (EFI_STATUS)ShellCommandGetExitCode();
  return Status;
}
