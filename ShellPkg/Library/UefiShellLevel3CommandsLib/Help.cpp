// "help": lists the commands the shell knows (built-in and dynamic) and shows their
// manual pages, whole or by section.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HandleParsingLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/ShellDynamicCommand.h>

#include "Level3Commands.h"

namespace {

// The handler turns the options into a topic pattern and a section list, then hands both to the
// lookup. The lookup builds one sorted buffer of command names, walks it, and prints the page of
// each name that matches the topic or the command its alias stands for. A name whose ordinary page
// fails is tried again among the dynamic commands, and if nothing was shown the topic itself is
// asked for as a page. Help texts, handle arrays and the name buffer are pool memory, freed by the
// function that obtained them or by its caller on failure.
CONST ShellOptionSpec kHelpOptions[] = {{u"-usage", OptionFlag},
                                        {u"-section", OptionRestOfLine},
                                        {u"-verbose", OptionFlag},
                                        {u"-v", OptionFlag},
                                        {nullptr, OptionTableEnd}};

// Gives a pool copy that the caller frees, or nullptr when memory runs out. StrSize counts bytes
// and includes the terminator.
CHAR16 *CopyText(CONST CHAR16 *Text) {
  return (CHAR16 *)PoolAllocateCopy(StrSize(Text), Text);
}

// The order of the arguments matters: wildcards are honoured only in Pattern. The match ignores
// case, and the casts are there because the protocol takes non-const strings.
BOOLEAN Matches(CONST CHAR16 *Name, CONST CHAR16 *Pattern) {
  return mCollation->MetaiMatch(mCollation, (CHAR16 *)Name, (CHAR16 *)Pattern);
}

// The help of one command, its trailing line ends and blanks removed; with
// PrintCommandText the name comes first, padded to 14 columns.
EFI_STATUS PrintCommandHelp(CONST CHAR16 *CommandName, CONST CHAR16 *Sections, BOOLEAN PrintCommandText) {
  CHAR16 *Text = nullptr;
  EFI_STATUS Status = mShellProtocol->GetHelpText(CommandName, Sections, &Text);
  if (EFI_ERROR(Status)) {
    if (Text != nullptr) PoolFree(Text);
    return Status;
  }
  // A successful call without any text counts as a missing page, so callers need to test only the
  // status.
  if (Text == nullptr) return EFI_NOT_FOUND;
  if (Text[0] == 0) {
    PoolFree(Text);
    return EFI_NOT_FOUND;
  }
  UINTN Length = StrLen(Text);
  // The length test stops the loop on a text made up only of blanks and line ends, which shrinks
  // to an empty string.
  while (Length > 0 && (Text[Length - 1] == u'\r' || Text[Length - 1] == u'\n' || Text[Length - 1] == u' ')) {
    Text[--Length] = 0;
  }
  if (PrintCommandText) {
    PrintColored(-1, -1, u"%H%-14s%N- %s\r\n", CommandName, Text);
  } else {
    PrintColored(-1, -1, u"%N%s\r\n", Text);
  }
  PoolFree(Text);
  return EFI_SUCCESS;
}

// Adds Name to the buffer of names kept in collation order; a name equal to names
// already there goes after them.
EFI_STATUS InsertSortedName(CHAR16 **Buffer, UINTN *Size, CONST CHAR16 *Name) {
  // An empty name must stay out of the buffer, because the walkers take an empty string as the end
  // of the names.
  if (Name == nullptr || Name[0] == 0) return EFI_SUCCESS;
  UINTN NameSize = StrSize(Name);
  auto *Grown = (CHAR16 *)PoolRealloc(*Size, *Size + NameSize, *Buffer);
  // *Buffer and *Size are not changed on failure, so the caller still holds what it has to free.
  if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
  *Buffer = Grown;
  UINTN OldSize = *Size;
  *Size += NameSize;
  // The buffer now ends in an empty name (the new zero bytes).
  UINTN Offset = 0;
  // Offsets and sizes are in bytes, not characters. Putting "cls" into "alias", "echo" steps over
  // the 12 bytes of "alias" and stops at "echo", which sorts after it.
  while (Offset < OldSize) {
    CHAR16 *Current = (CHAR16 *)((UINT8 *)Grown + Offset);
    if (Current[0] == 0) break;
    if (mCollation->StriColl(mCollation, Current, (CHAR16 *)Name) > 0) break;
    Offset += StrSize(Current);
  }
  UINT8 *Place = (UINT8 *)Grown + Offset;
  // The tail has to move before the name is written over its place. In the example 10 bytes move
  // up by 8, so source and target overlap and MemCopy must cope with that.
  if (Offset < OldSize) MemCopy(Place + NameSize, Place, OldSize - Offset);
  MemCopy(Place, Name, NameSize);
  return EFI_SUCCESS;
}

// Gives the interface installed on Handle, or nullptr when the handle does not carry it. The
// interface stays with its handle and is not freed by callers.
EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *DynamicCommandOf(EFI_HANDLE Handle) {
  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *Command = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiShellDynamicCommandProtocolGuid, (VOID **)&Command))) {
    return nullptr;
  }
  return Command;
}

// Every registered name, then every dynamic command's name, in one sorted buffer.
EFI_STATUS BuildNameBuffer(CHAR16 **Buffer, UINTN *Size) {
  EFI_STATUS Status = EFI_SUCCESS;
  // A failed insert ends this loop and also skips the dynamic commands, but the handle array is
  // still freed below.
  for (ListLink *Link = GetFirstNode(&mCommandRegistry);
       !ListIsHead(&mCommandRegistry, Link) && !EFI_ERROR(Status); Link = ListNext(&mCommandRegistry, Link)) {
    Status = InsertSortedName(Buffer, Size, BASE_CR(Link, ShellCommandNode, Link)->CommandString);
  }
  EFI_HANDLE *Handles = HandlesWithProtocol(&gEfiShellDynamicCommandProtocolGuid);
  for (UINTN Index = 0; Handles != nullptr && Handles[Index] != nullptr && !EFI_ERROR(Status); Index++) {
    EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *Command = DynamicCommandOf(Handles[Index]);
    if (Command == nullptr) break;
    Status = InsertSortedName(Buffer, Size, Command->CommandName);
  }
  if (Handles != nullptr) PoolFree(Handles);
  return Status;
}

// A name's page from the dynamic commands that match it. TRUE when one was shown;
// *LastFailure keeps the status of the last failed print.
BOOLEAN PrintDynamicHelp(CONST CHAR16 *Name, CONST CHAR16 *AliasCommand, CONST CHAR16 *Sections,
                         BOOLEAN PrintCommandText, EFI_STATUS *LastFailure) {
  BOOLEAN Found = FALSE;
  EFI_HANDLE *Handles = HandlesWithProtocol(&gEfiShellDynamicCommandProtocolGuid);
  for (UINTN Index = 0; Handles != nullptr && Handles[Index] != nullptr; Index++) {
    // Polled before each page, so a long listing can be stopped between commands.
    if (BreakKeyPressed()) break;
    EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *Command = DynamicCommandOf(Handles[Index]);
    if (Command == nullptr || Command->CommandName == nullptr) continue;
    if (!Matches(Command->CommandName, Name) &&
        (AliasCommand == nullptr || !Matches(Command->CommandName, AliasCommand))) {
      continue;
    }
    EFI_STATUS Status = PrintCommandHelp(Command->CommandName, Sections, PrintCommandText);
    if (!EFI_ERROR(Status)) {
      Found = TRUE;
    } else {
      *LastFailure = Status;
      PrintHiiMessage(-1, -1, nullptr, Status == EFI_DEVICE_ERROR ? STR_HELP_BAD_FORMAT : STR_HELP_NOT_FOUND,
                      mLevel3HiiHandle, Command->CommandName);
    }
  }
  if (Handles != nullptr) PoolFree(Handles);
  return Found;
}

// Returns SHELL_SUCCESS as soon as at least one page was shown, even if other matching names
// failed and were reported. Only when none was shown does it try Topic as a page name of its own.
SHELL_STATUS ShowHelp(CONST CHAR16 *Topic, CONST CHAR16 *Sections, BOOLEAN PrintCommandText) {
  CHAR16 *Names = nullptr;
  UINTN Size = 0;
  // A failure part way leaves the names gathered so far in Names, hence the free.
  if (EFI_ERROR(BuildNameBuffer(&Names, &Size))) {
    if (Names != nullptr) PoolFree(Names);
    return SHELL_OUT_OF_RESOURCES;
  }
  // Lets "help cat" show the page of "type": the walk below accepts a name that matches either the
  // topic or the aliased command.
  CONST CHAR16 *AliasCommand = mShellProtocol->GetAlias(Topic, nullptr);
  BOOLEAN Found = FALSE;
  UINTN Offset = 0;
  while (Offset < Size && !BreakKeyPressed()) {
    CONST CHAR16 *Name = (CONST CHAR16 *)((UINT8 *)Names + Offset);
    if (Name[0] == 0) break;
    // Advanced before the filter, so that each "continue" below already stands on the next name.
    Offset += StrSize(Name);
    if (!Matches(Name, Topic) && (AliasCommand == nullptr || !Matches(Name, AliasCommand))) continue;
    EFI_STATUS Status = PrintCommandHelp(Name, Sections, PrintCommandText);
    if (!EFI_ERROR(Status)) {
      Found = TRUE;
      continue;
    }
    // Starts with the ordinary page's status, so the message below still has a reason when no
    // dynamic command matches.
    EFI_STATUS LastFailure = Status;
    if (PrintDynamicHelp(Name, AliasCommand, Sections, PrintCommandText, &LastFailure)) {
      Found = TRUE;
      continue;
    }
    PrintHiiMessage(-1, -1, nullptr,
                    LastFailure == EFI_DEVICE_ERROR ? STR_HELP_BAD_FORMAT : STR_HELP_NOT_FOUND,
                    mLevel3HiiHandle, Name);
  }
  if (Names != nullptr) PoolFree(Names);
  if (Found) return SHELL_SUCCESS;

  // Help text that no registered name carries (a .man file or an image's own pages).
  EFI_STATUS Status = PrintCommandHelp(Topic, Sections, FALSE);
  if (!EFI_ERROR(Status)) return SHELL_SUCCESS;
  PrintHiiMessage(-1, -1, nullptr, Status == EFI_DEVICE_ERROR ? STR_HELP_BAD_FORMAT : STR_HELP_NOT_FOUND,
                  mLevel3HiiHandle, Topic);
  return SHELL_NOT_FOUND;
}

VOID PrintSpecialCharacters() {
  PrintHiiMessage(-1, -1, nullptr, STR_HELP_SPECIAL_HEADER, mLevel3HiiHandle);
  // The table holds "%" characters that are no format codes: it is printed as text.
  CHAR16 *Table = HiiStringFetch(mLevel3HiiHandle, STR_HELP_SPECIAL_TABLE, nullptr);
  if (Table != nullptr) {
    PrintColored(-1, -1, u"%s", Table);
    PoolFree(Table);
  }
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandHelp(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *Arguments = nullptr;
  SHELL_STATUS Result = level3::ParseArguments(u"help", kHelpOptions, FALSE, &Arguments);
  if (Result != SHELL_SUCCESS) return Result;

  BOOLEAN Verbose = OptionIsPresent(Arguments, u"-verbose") || OptionIsPresent(Arguments, u"-v");
  // Only all three together are refused. With two of them, the chain below prefers "-section",
  // then "-usage".
  if (OptionIsPresent(Arguments, u"-usage") && OptionIsPresent(Arguments, u"-section") && Verbose) {
    PrintHiiMessage(-1, -1, nullptr, STR_L3_PARAMS_CONFLICT, mLevel3HiiHandle, u"help");
    ReleaseArgumentList(Arguments);
    return SHELL_INVALID_PARAMETER;
  }
  // The command name is counted too, so 2 allows a single topic.
  if (CountPositionalArguments(Arguments) > 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_L3_TOO_MANY, mLevel3HiiHandle, u"help");
    ReleaseArgumentList(Arguments);
    return SHELL_INVALID_PARAMETER;
  }

  CONST CHAR16 *Given = PositionalArgument(Arguments, 1);
  // Null asks for the whole page; "-verbose" alone leaves it that way.
  CONST CHAR16 *Sections = nullptr;
  BOOLEAN PrintCommandText = FALSE;
  CHAR16 *Topic = nullptr;
  // A bare "help" lists each command with its NAME section, while "help -?" falls to the other
  // branch and shows the page of "help" itself.
  if (Given == nullptr && !OptionIsPresent(Arguments, u"-?")) {
    Topic = CopyText(u"*");
    Sections = u"NAME";
    PrintCommandText = TRUE;
  } else {
    // Both branches copy the topic, even the fixed texts, so the one PoolFree at the end is right
    // for either.
    Topic = CopyText(Given != nullptr ? Given : u"help");
    if (OptionIsPresent(Arguments, u"-section")) {
      Sections = OptionValueText(Arguments, u"-section");
      if (Sections == nullptr) Sections = u"";
    } else if (OptionIsPresent(Arguments, u"-usage")) {
      Sections = u"NAME,SYNOPSIS";
    } else if (!Verbose) {
      Sections = u"NAME,SYNOPSIS,OPTIONS,DESCRIPTION,EXAMPLES";
    }
  }
  if (Topic == nullptr) {
    ReleaseArgumentList(Arguments);
    return SHELL_OUT_OF_RESOURCES;
  }

  // Caught before the name lookup and without regard to case.
  if (mCollation->StriColl(mCollation, Topic, (CHAR16 *)u"special") == 0) {
    PrintSpecialCharacters();
    Result = SHELL_SUCCESS;
  } else {
    Result = ShowHelp(Topic, Sections, PrintCommandText);
    // The usage line closes the full list, whether it came from a bare "help" or from "help *".
    if (WideCompare(Topic, u"*") == 0) PrintHiiMessage(-1, -1, nullptr, STR_HELP_USAGE, mLevel3HiiHandle);
  }
  PoolFree(Topic);
  ReleaseArgumentList(Arguments);
  return Result;
}
