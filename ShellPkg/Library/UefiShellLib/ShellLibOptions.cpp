// The command-line option parser and the queries over its parsed list.
#include <Library/ShellLib.h>

#include "FoundationLibs.h"

namespace {

// Sorts the running command's arguments into a linked list of nodes and answers questions about
// that list. ParseCommandOptions takes each argument as an option, as a value for the option still
// waiting, as a positional argument or as a problem that ends the parse. Nodes own copies of their
// texts, and the query functions return pointers into those nodes, so results last only until
// ReleaseArgumentList frees the list. A null list is accepted by the queries and by the release,
// because a command without arguments parses successfully to null.
CONST CHAR16 *const kHelpFlag = u"-?";
CONST CHAR16 *const kPageBreakFlag = u"-b";

CHAR16 *CopyText(CONST CHAR16 *Text) {
  return (CHAR16 *)PoolAllocateCopy(StrSize(Text), Text);
}

BOOLEAN EqualIgnoringCase(CONST CHAR16 *First, CONST CHAR16 *Second) {
  return CompareTextIgnoringCase(&First, &Second) == 0;
}

// TRUE when the first StrLen(Prefix) characters of Text equal Prefix, compared exactly
// or without regard to case.
BOOLEAN BeginsWith(CONST CHAR16 *Text, CONST CHAR16 *Prefix) {
  UINTN Length = StrLen(Prefix);
  // Text must hold at least Length characters, or the copy below would read past its end.
  if (StrnLenS(Text, Length) < Length) return FALSE;
  if (WideCompareN(Text, Prefix, Length) == 0) return TRUE;
  // The copied head has its own terminator, so a whole-string comparison can serve for a prefix:
  // for "-Sfo" and "-s" it compares "-S" with "-s".
  CHAR16 *Head = (CHAR16 *)PoolAllocZeroed((Length + 1) * sizeof(CHAR16));
  if (Head == nullptr) return FALSE;
  MemCopy(Head, Text, Length * sizeof(CHAR16));
  BOOLEAN Equal = EqualIgnoringCase(Head, Prefix);
  PoolFree(Head);
  return Equal;
}

// The table row an argument stands for; FALSE when it is in no row.
BOOLEAN MatchOption(CONST ShellOptionSpec *Table, CONST CHAR16 *Argument, ShellOptionType *Type) {
  // These two flags are recognised even when the command's table is null or does not list them.
  if (WideCompare(Argument, kHelpFlag) == 0 || WideCompare(Argument, kPageBreakFlag) == 0) {
    *Type = OptionFlag;
    return TRUE;
  }
  // The first matching row wins, so a prefix row placed before a longer name that starts with it
  // hides that name.
  for (; Table != nullptr && Table->Name != nullptr && Table->Type != OptionTableEnd; Table++) {
    BOOLEAN Matches = (Table->Type == OptionPrefix) ? BeginsWith(Argument, Table->Name)
                                                    : EqualIgnoringCase(Argument, Table->Name);
    if (Matches) {
      *Type = Table->Type;
      return TRUE;
    }
  }
  return FALSE;
}

ShellParsedParam *NewNode(CONST CHAR16 *Name, ShellOptionType Type, CONST CHAR16 *Value, UINTN Position) {
  ShellParsedParam *Node = (ShellParsedParam *)PoolAllocZeroed(sizeof(ShellParsedParam));
  if (Node == nullptr) return nullptr;
  Node->Type = Type;
  Node->Position = Position;
  if (Name != nullptr) Node->Name = CopyText(Name);
  if (Value != nullptr) Node->Value = CopyText(Value);
  // A null Name or Value is legitimate and stays null in the zeroed node; only a requested copy
  // that is missing counts as failure.
  if ((Name != nullptr && Node->Name == nullptr) || (Value != nullptr && Node->Value == nullptr)) {
    if (Node->Name != nullptr) PoolFree(Node->Name);
    if (Node->Value != nullptr) PoolFree(Node->Value);
    PoolFree(Node);
    return nullptr;
  }
  return Node;
}

VOID FreeNode(ShellParsedParam *Node) {
  if (Node->Name != nullptr) PoolFree(Node->Name);
  if (Node->Value != nullptr) PoolFree(Node->Value);
  PoolFree(Node);
}

// The option node a walk from the front finds for Name, or null; positional nodes are
// skipped.
CONST ShellParsedParam *FindOption(CONST ListLink *List, CONST CHAR16 *Name) {
  if (List == nullptr || Name == nullptr) return nullptr;
  for (ListLink *Link = GetFirstNode(List); !ListIsHead(List, Link); Link = ListNext(List, Link)) {
    CONST ShellParsedParam *Node = BASE_CR(Link, ShellParsedParam, Link);
    // Positional nodes carry no name, so they cannot be compared.
    if (Node->Type == OptionPositional || Node->Name == nullptr) continue;
    BOOLEAN Matches =
        (Node->Type == OptionPrefix) ? BeginsWith(Node->Name, Name) : EqualIgnoringCase(Node->Name, Name);
    if (Matches) return Node;
  }
  return nullptr;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ParseCommandOptions(CONST ShellOptionSpec *Table, ListLink **List,
                                                 CHAR16 **ProblemArgument, BOOLEAN AllowSignedNumbers) {
  if (List == nullptr) return EFI_INVALID_PARAMETER;
  *List = nullptr;
  if (ProblemArgument != nullptr) *ProblemArgument = nullptr;
  // The arguments of the running command: from its parameters interface, or from the
  // older shell interface of a shell that offers no shell protocol.
  ASSERT(mShellParameters != nullptr || mEfiShellInterface != nullptr);
  if (mShellParameters == nullptr && mEfiShellInterface == nullptr) return EFI_UNSUPPORTED;
  CHAR16 **Argv = mShellParameters != nullptr ? mShellParameters->Argv : mEfiShellInterface->Argv;
  UINTN Argc = mShellParameters != nullptr ? mShellParameters->Argc : mEfiShellInterface->Argc;
  // Success with a null list: the query functions treat it as holding nothing.
  if (Argc == 0 || Argv == nullptr) return EFI_SUCCESS;

  ListLink *Head = (ListLink *)PoolAlloc(sizeof(ListLink));
  if (Head == nullptr) return EFI_OUT_OF_RESOURCES;
  ListInit(Head);

  ShellParsedParam *Waiting = nullptr;  // an option still collecting its values
  UINTN ValuesWanted = 0;               // MAX_UINTN: every following value
  UINTN ValueSize = 0;
  UINTN NextPosition = 0;
  EFI_STATUS Status = EFI_SUCCESS;

  // Counting starts at Argv[0], so the command's own name normally becomes positional argument 0.
  for (UINTN Index = 0; Index < Argc && !EFI_ERROR(Status); Index++) {
    CONST CHAR16 *Argument = Argv[Index];
    if (Argument == nullptr) continue;
    ShellOptionType Type;
    if (MatchOption(Table, Argument, &Type)) {
      // A new option ends the collecting of the previous one, which is listed with whatever values
      // it has, possibly none.
      if (Waiting != nullptr) ListPrepend(Head, &Waiting->Link);
      Waiting = nullptr;
      ShellParsedParam *Node = NewNode(Argument, Type, nullptr, MAX_UINTN);
      if (Node == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      // Options that take values stay out of the list until they are complete; flags and prefix
      // options are linked at once.
      if (Type == OptionValue || Type == OptionTimeValue) {
        ValuesWanted = 1;
      } else if (Type == OptionTwoValues) {
        ValuesWanted = 2;
      } else if (Type == OptionRestOfLine) {
        ValuesWanted = MAX_UINTN;
      } else {
        ListPrepend(Head, &Node->Link);
        continue;
      }
      Waiting = Node;
      // The size belongs to the Value of the waiting node; 0 makes AppendGrowString start a new
      // string for this option.
      ValueSize = 0;
    } else if (Waiting != nullptr &&
               !ArgumentIsFlag(Argument, AllowSignedNumbers, Waiting->Type == OptionTimeValue)) {
      // Values are joined by one blank: an option wanting two values, given "a" and "b", ends with
      // "a b". The first value finds Value null and gets no blank.
      if (Waiting->Value != nullptr && AppendGrowString(&Waiting->Value, &ValueSize, u" ", 0) == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      if (AppendGrowString(&Waiting->Value, &ValueSize, Argument, 0) == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      // MAX_UINTN is not counted down, so such an option collects until another option, a
      // flag-like argument or the end of the line.
      if (ValuesWanted != MAX_UINTN && --ValuesWanted == 0) {
        ListPrepend(Head, &Waiting->Link);
        Waiting = nullptr;
      }
    } else if (!ArgumentIsFlag(Argument, AllowSignedNumbers, FALSE)) {
      CONST CHAR16 *Text = Argument;
      // A caret lets a positional argument begin with a flag character: "^-x" is stored as "-x".
      if (Text[0] == u'^' && (Text[1] == u'-' || Text[1] == u'/' || Text[1] == u'+')) Text++;
      ShellParsedParam *Node = NewNode(nullptr, OptionPositional, Text, NextPosition++);
      if (Node == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      ListPrepend(Head, &Node->Link);
    } else {
      // The copy is left for the caller to free. The error status set here also ends the loop.
      if (ProblemArgument != nullptr) {
        *ProblemArgument = CopyText(Argument);
        if (*ProblemArgument == nullptr) Status = EFI_OUT_OF_RESOURCES;
      }
      if (!EFI_ERROR(Status)) Status = EFI_VOLUME_CORRUPTED;
    }
  }

  if (EFI_ERROR(Status)) {
    // The waiting node is not in the list yet, so releasing the list would miss it. Waiting is
    // cleared whenever its node is linked, which rules out a double free.
    if (Waiting != nullptr) FreeNode(Waiting);
    ReleaseArgumentList(Head);
    return Status;
  }
  // The line ended while an option was still collecting; it is listed with the values it got.
  if (Waiting != nullptr) ListPrepend(Head, &Waiting->Link);

  if (OptionIsPresent(Head, kPageBreakFlag)) {
    if (mShellProtocol != nullptr) {
      mShellProtocol->EnablePageBreak();
    } else if (mEfiShellEnvironment2 != nullptr) {
      mEfiShellEnvironment2->EnablePageBreak(1, FALSE);
    }
  }
  *List = Head;
  return EFI_SUCCESS;
}

extern "C" BOOLEAN EFIAPI OptionIsPresent(CONST ListLink *List, CONST CHAR16 *Name) {
  return FindOption(List, Name) != nullptr;
}

extern "C" CONST CHAR16 *EFIAPI OptionValueText(CONST ListLink *List, CONST CHAR16 *Name) {
  CONST ShellParsedParam *Node = FindOption(List, Name);
  if (Node == nullptr) return nullptr;
  // A prefix option keeps its whole argument as the name, and its value is what follows the
  // prefix: for "-n" and the argument "-n12" this is "12".
  if (Node->Type == OptionPrefix) return Node->Name + StrLen(Name);
  // Null here can also mean an option without a value; OptionIsPresent tells the two apart.
  return Node->Value;
}

extern "C" UINTN EFIAPI CountPositionalArguments(CONST ListLink *List) {
  if (List == nullptr) return 0;
  UINTN Count = 0;
  for (ListLink *Link = GetFirstNode(List); !ListIsHead(List, Link); Link = ListNext(List, Link)) {
    if (BASE_CR(Link, ShellParsedParam, Link)->Type == OptionPositional) Count++;
  }
  return Count;
}

extern "C" CONST CHAR16 *EFIAPI PositionalArgument(CONST ListLink *List, UINTN Position) {
  if (List == nullptr) return nullptr;
  for (ListLink *Link = GetFirstNode(List); !ListIsHead(List, Link); Link = ListNext(List, Link)) {
    CONST ShellParsedParam *Node = BASE_CR(Link, ShellParsedParam, Link);
    // The lookup goes by the stored number, so it does not depend on the order in which nodes were
    // linked.
    if (Node->Type == OptionPositional && Node->Position == Position) return Node->Value;
  }
  return nullptr;
}

extern "C" VOID EFIAPI ReleaseArgumentList(ListLink *List) {
  if (List == nullptr) return;
  while (!IsListEmpty(List)) {
    ListLink *Link = GetFirstNode(List);
    // The link lies inside the node, so it must leave the list before the node is freed.
    ListUnlink(Link);
    FreeNode(BASE_CR(Link, ShellParsedParam, Link));
  }
  PoolFree(List);
}

extern "C" BOOLEAN EFIAPI ArgumentIsFlag(CONST CHAR16 *Argument, BOOLEAN AllowSignedNumbers,
                                         BOOLEAN AllowColon) {
  if (Argument == nullptr) return FALSE;
  if (Argument[0] != u'-' && Argument[0] != u'+' && Argument[0] != u'/') return FALSE;
  // The sign is skipped before the number test. With signed numbers allowed, "-5" is no flag, and
  // "+1:30" is none when colons are allowed too; "/5" and a lone "-" remain flags.
  if (AllowSignedNumbers && Argument[0] != u'/' && LooksLikeNumber(Argument + 1, FALSE, FALSE, AllowColon)) {
    return FALSE;
  }
  return TRUE;
}
