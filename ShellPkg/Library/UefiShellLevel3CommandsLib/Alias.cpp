// "alias": lists, shows, creates (volatile with "-v") and deletes ("-d") command aliases.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

#include "Level3Commands.h"

namespace {

// Turns the number of plain arguments and the two options into one of four actions on the shell
// protocol's aliases. RunCommandAlias picks the action, SetAliasReporting carries out creation and
// deletion and translates the protocol's status, and PrintAliasLine shows one alias, for a single
// name or for ListAliases. The command text is copied before its quotes are removed, and that copy
// and the argument list are released together at the end.
CONST ShellOptionSpec kAliasOptions[] = {
    {u"-v", OptionFlag}, {u"-d", OptionValue}, {nullptr, OptionTableEnd}};

SHELL_STATUS SetAliasReporting(CONST CHAR16 *Command, CONST CHAR16 *Alias, BOOLEAN Replace,
                               BOOLEAN Volatile) {
  EFI_STATUS Status = mShellProtocol->SetAlias(Command, Alias, Replace, Volatile);
  if (!EFI_ERROR(Status)) return SHELL_SUCCESS;
  if (Status == EFI_ACCESS_DENIED) {
    PrintHiiMessage(-1, -1, nullptr, STR_L3_ACCESS_DENIED, mLevel3HiiHandle, u"alias");
    return SHELL_ACCESS_DENIED;
  }
  // The message names Command, which is the alias itself when deleting, since the deletion passes
  // it in that position.
  if (Status == EFI_NOT_FOUND) {
    PrintHiiMessage(-1, -1, nullptr, STR_L3_NOT_EXIST, mLevel3HiiHandle, u"alias", Command);
    return SHELL_NOT_FOUND;
  }
  PrintHiiMessage(-1, -1, nullptr, STR_L3_STATUS, mLevel3HiiHandle, u"alias", Status);
  return SHELL_DEVICE_ERROR;
}

SHELL_STATUS PrintAliasLine(CONST CHAR16 *Alias) {
  BOOLEAN Volatile = FALSE;
  CONST CHAR16 *Command = mShellProtocol->GetAlias(Alias, &Volatile);
  // A name that is not an alias is reported as an invalid argument.
  if (Command == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L3_INVALID_ARG, mLevel3HiiHandle, u"alias", Alias);
    return SHELL_INVALID_PARAMETER;
  }
  // The star marks a volatile alias, except for names that NameIsInAliasList knows, which get a
  // blank even when the protocol calls them volatile.
  CHAR16 Mark = (Volatile && !NameIsInAliasList(Alias)) ? u'*' : u' ';
  PrintHiiMessage(-1, -1, nullptr, STR_ALIAS_LINE, mLevel3HiiHandle, Mark, Alias, Command);
  return SHELL_SUCCESS;
}

SHELL_STATUS ListAliases() {
  // With no name given, GetAlias answers the list of alias names instead of a command.
  CONST CHAR16 *Names = mShellProtocol->GetAlias(nullptr, nullptr);
  // Having no names counts as success and prints nothing.
  if (Names == nullptr) return SHELL_SUCCESS;
  // The names stand one after another, each ended by ";".
  CHAR16 *Copy = (CHAR16 *)PoolAllocateCopy(StrSize(Names), Names);
  // A copy is needed because the loop below ends each name by writing a NUL into the text.
  if (Copy == nullptr) return SHELL_OUT_OF_RESOURCES;
  CHAR16 *Name = Copy;
  while (*Name != 0) {
    CHAR16 *End = Name;
    while (*End != 0 && *End != u';') End++;
    // Must be noted before the NUL is written, or the first name would already look like the last
    // one.
    BOOLEAN Last = *End == 0;
    *End = 0;
    // Skips empty names, such as one between two semicolons. The result is ignored, so a name that
    // cannot be shown does not stop the rest.
    if (*Name != 0) PrintAliasLine(Name);
    // Without this the next step would move past the terminator of the copy.
    if (Last) break;
    Name = End + 1;
  }
  PoolFree(Copy);
  return SHELL_SUCCESS;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandAlias(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *Arguments = nullptr;
  SHELL_STATUS Status = level3::ParseArguments(u"alias", kAliasOptions, FALSE, &Arguments);
  if (Status != SHELL_SUCCESS) return Status;
  // The count includes the command's own name: 1 means no arguments, 2 an alias name, 3 a name and
  // its command.
  UINTN Count = CountPositionalArguments(Arguments);
  CONST CHAR16 *Name = PositionalArgument(Arguments, 1);
  CHAR16 *Command = nullptr;
  if (PositionalArgument(Arguments, 2) != nullptr) {
    Command = (CHAR16 *)PoolAllocateCopy(StrSize(PositionalArgument(Arguments, 2)),
                                         PositionalArgument(Arguments, 2));
    if (Command == nullptr) {
      ReleaseArgumentList(Arguments);
      return SHELL_OUT_OF_RESOURCES;
    }
    UINTN Length = StrLen(Command);
    // The length test keeps a lone quote from being taken as both the opening and the closing one.
    if (Length >= 2 && Command[0] == u'"' && Command[Length - 1] == u'"') {
      Command[Length - 1] = 0;
      // Moves the text down over the opening quote together with its new terminator. For "ls" in
      // quotes Length is 4, and three characters are moved: l, s and the NUL.
      MemCopy(Command, Command + 1, (Length - 1) * sizeof(CHAR16));
    }
  }
  BOOLEAN Delete = OptionIsPresent(Arguments, u"-d");
  BOOLEAN Volatile = OptionIsPresent(Arguments, u"-v");
  if (!Delete && !Volatile) {
    if (Count == 1) {
      Status = ListAliases();
    } else if (Count == 2) {
      Status = PrintAliasLine(Name);
    } else if (Count == 3) {
      // Replace is FALSE, so an alias that already exists is left unchanged and reported as access
      // denied.
      Status = SetAliasReporting(Command, Name, FALSE, FALSE);
    } else {
      PrintHiiMessage(-1, -1, nullptr, STR_L3_TOO_MANY, mLevel3HiiHandle, u"alias");
      Status = SHELL_INVALID_PARAMETER;
    }
  } else if (Delete) {
    CONST CHAR16 *Value = OptionValueText(Arguments, u"-d");
    // The alias to delete is the value of -d, so any plain argument is already one too many, and
    // so is -v.
    if (Volatile || Count > 1) {
      PrintHiiMessage(-1, -1, nullptr, STR_L3_TOO_MANY, mLevel3HiiHandle, u"alias");
      Status = SHELL_INVALID_PARAMETER;
    } else if (Value == nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_L3_TOO_FEW, mLevel3HiiHandle, u"alias");
      Status = SHELL_INVALID_PARAMETER;
    } else {
      // A null alias asks SetAlias to delete the one named in the command position.
      Status = SetAliasReporting(Value, nullptr, TRUE, FALSE);
    }
  } else {
    // -v only creates, so it needs both a name and a command; there is no volatile listing.
    if (Count == 3) {
      Status = SetAliasReporting(Command, Name, FALSE, TRUE);
    } else {
      PrintHiiMessage(-1, -1, nullptr, Count < 3 ? STR_L3_TOO_FEW : STR_L3_TOO_MANY, mLevel3HiiHandle,
                      u"alias");
      Status = SHELL_INVALID_PARAMETER;
    }
  }
  if (Command != nullptr) PoolFree(Command);
  ReleaseArgumentList(Arguments);
  return Status;
}
