// The command and alias registries, profiles and the collation instance they compare
// names with.
#include <Library/ShellCommandLib.h>
#include <Library/ShellLib.h>

#include "../UefiShellLib/FoundationLibs.h"

extern "C" {
// Keeps the shell's command and alias registries and the state shared by command handlers.
// Registration copies the names into a node, puts the node at the head of its list and moves it to
// its place in collation order. Lookups walk the lists and compare through mCollation, and command
// lookups then turn to dynamic command protocols. The constructor must run before anything is
// registered, since it empties the lists and picks the collation; the destructor frees the nodes
// and the profile text.
ListLink mCommandRegistry = INITIALIZE_LIST_HEAD_VARIABLE(mCommandRegistry);
ListLink mAliasRegistry = INITIALIZE_LIST_HEAD_VARIABLE(mAliasRegistry);
ListLink mScriptStack = INITIALIZE_LIST_HEAD_VARIABLE(mScriptStack);
ListLink mOpenFileRecords = INITIALIZE_LIST_HEAD_VARIABLE(mOpenFileRecords);
ListLink mMappingList = INITIALIZE_LIST_HEAD_VARIABLE(mMappingList);
// Holds names between separators, such as ";Debug1;Driver1;". While it is null, mProfileListSize
// must be 0.
CHAR16 *mProfileList = nullptr;
UINTN mProfileListSize = 0;
// Borrowed from the handle that provides the protocol, so it is cleared but not freed. Null means
// that no instance has been picked.
EFI_UNICODE_COLLATION_PROTOCOL *mCollation = nullptr;
BOOLEAN mShellExitPending = FALSE;
BOOLEAN mShellExitScriptOnly = FALSE;
UINT64 mShellExitCode = 0;
BOOLEAN mScriptEchoOn = TRUE;
}

namespace {

// Names compare without regard to case through the chosen collation.
INTN CompareNames(CONST CHAR16 *First, CONST CHAR16 *Second) {
  // Until an instance is chosen, names go through the plain WideCompare instead of the collation.
  if (mCollation == nullptr) return WideCompare(First, Second);
  return mCollation->StriColl(mCollation, (CHAR16 *)First, (CHAR16 *)Second);
}

// Equal names through the collation. Two names whose first characters are both ASCII
// and differ beyond case cannot be equal, whatever the collation: that is settled here,
// since every command line looks its word up in the whole registry.
BOOLEAN SameName(CONST CHAR16 *First, CONST CHAR16 *Second) {
  // "ls" against "cd" is settled as L against C without a collation call, while "ls" against "LS"
  // goes on to the full comparison. An empty name has first character 0 and so differs at once
  // from any name that starts with ASCII.
  CHAR16 A = First[0], B = Second[0];
  if (A < 0x80 && B < 0x80) {
    if (A >= u'a' && A <= u'z') A = (CHAR16)(A - u'a' + u'A');
    if (B >= u'a' && B <= u'z') B = (CHAR16)(B - u'a' + u'A');
    if (A != B) return FALSE;
  }
  return CompareNames(First, Second) == 0;
}

// StrSize counts the terminator, so the copy is a complete string. The result is null when the
// allocation fails; otherwise the node that stores it has to free it.
CHAR16 *CopyText(CONST CHAR16 *Text) {
  return (CHAR16 *)PoolAllocateCopy(StrSize(Text), Text);
}

// Moves the node at the head of List to its place in collation order: while it
// compares greater than the entry after it, the two change places.
template <typename NODE>
VOID SortInFromHead(ListLink *List, NODE *New, CHAR16 *NODE::*Key) {
  // New must be at the head and the rest already sorted. With "ls" in front of "cd" and "map", it
  // changes places with "cd" and stops at "map".
  for (ListLink *Link = GetFirstNode(List); !ListIsHead(List, Link);) {
    NODE *Entry = BASE_CR(Link, NODE, Link);
    if (Entry == New) {
      Link = ListNext(List, Link);
      continue;
    }
    INTN Order = CompareNames(New->*Key, Entry->*Key);
    if (Order > 0) {
      ListExchangeNodes(&New->Link, Link);
      // After the exchange Entry lies in front of New, so the walk goes on with the link behind
      // New; going on from Entry would meet New again.
      Link = ListNext(List, &New->Link);
    } else if (Order == 0) {
      // An equal name is stepped over without an exchange, so New stays in front of it. For
      // aliases this means that the latest of several equal ones is found first.
      Link = ListNext(List, Link);
    } else {
      // The rest of the list is sorted, so no later entry can be smaller than New.
      break;
    }
  }
}

// Appends Name and ";" to the profile list (";" first when the list is empty).
EFI_STATUS AppendProfile(CONST CHAR16 *Name) {
  // The first profile "Debug1" gives ";Debug1;", and "Driver1" then extends it to
  // ";Debug1;Driver1;".
  if (mProfileList == nullptr) {
    ASSERT(mProfileListSize == 0);
    mProfileListSize = 0;
    if (AppendGrowString(&mProfileList, &mProfileListSize, u";", 0) == nullptr) {
      mProfileListSize = 0;
      return EFI_OUT_OF_RESOURCES;
    }
  }
  if (AppendGrowString(&mProfileList, &mProfileListSize, Name, 0) == nullptr ||
      AppendGrowString(&mProfileList, &mProfileListSize, u";", 0) == nullptr) {
    mProfileListSize = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

}  // namespace

// Compares Name with each piece between separators through WideCompareN, not through the
// collation. An empty Name is refused up front, since it would otherwise match the empty piece
// before the leading ";".
extern "C" BOOLEAN EFIAPI ProfileIsListed(CONST CHAR16 *Name) {
  if (mProfileList == nullptr || Name == nullptr || *Name == 0) return FALSE;
  UINTN Length = StrLen(Name);
  for (CONST CHAR16 *Entry = mProfileList; *Entry != 0;) {
    CONST CHAR16 *End = Entry;
    while (*End != 0 && *End != u';') End++;
    // The length is checked first, because WideCompareN alone would accept any entry that merely
    // begins with Name.
    if ((UINTN)(End - Entry) == Length && WideCompareN(Entry, Name, Length) == 0) return TRUE;
    // Steps over the separator, or stays on the terminator so that the loop ends.
    Entry = (*End == 0) ? End : End + 1;
  }
  return FALSE;
}

// Prefers the first instance that supports the platform language and falls back to the first
// usable one. Once a choice is made, later calls return at once, so command handlers can call this
// every time.
extern "C" EFI_STATUS EFIAPI PickUnicodeCollation(VOID) {
  if (mCollation != nullptr) return EFI_SUCCESS;
  CHAR8 *PlatformLang = nullptr;
  EFI_GUID GlobalGuid = EFI_GLOBAL_VARIABLE;
  // The status is not needed: if the variable cannot be read, PlatformLang stays null and the
  // language test below is skipped.
  ReadVariableAlloc(u"PlatformLang", &GlobalGuid, (VOID **)&PlatformLang, nullptr);

  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status =
      gBS->LocateHandleBuffer(ByProtocol, &gEfiUnicodeCollation2ProtocolGuid, nullptr, &Count, &Handles);
  // A failed search is treated as an empty one, so control still reaches the code that frees
  // PlatformLang.
  if (EFI_ERROR(Status)) {
    Count = 0;
    Handles = nullptr;
  }
  EFI_UNICODE_COLLATION_PROTOCOL *Chosen = nullptr;
  for (UINTN Index = 0; Index < Count; Index++) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiUnicodeCollation2ProtocolGuid, &Interface)) ||
        Interface == nullptr) {
      continue;
    }
    EFI_UNICODE_COLLATION_PROTOCOL *Candidate = (EFI_UNICODE_COLLATION_PROTOCOL *)Interface;
    if (Chosen == nullptr) Chosen = Candidate;
    if (PlatformLang != nullptr && Candidate->SupportedLanguages != nullptr) {
      // Only whether a language matched matters here, so the returned string is freed right away.
      CHAR8 *Best = ShellBestLanguage(Candidate->SupportedLanguages, PlatformLang);
      if (Best != nullptr) {
        PoolFree(Best);
        Chosen = Candidate;
        break;
      }
    }
  }
  if (Handles != nullptr) PoolFree(Handles);
  if (PlatformLang != nullptr) PoolFree(PlatformLang);
  // With no instance this stays null, and the next call searches again.
  mCollation = Chosen;
  return Chosen != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Searches the handles anew on each call, so commands installed or removed in between are noticed.
// The result belongs to whoever installed the protocol and must not be freed.
extern "C" EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *EFIAPI LookUpDynamicCommand(CONST CHAR16 *Name) {
  if (Name == nullptr) return nullptr;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiShellDynamicCommandProtocolGuid, nullptr, &Count,
                                        &Handles))) {
    return nullptr;
  }
  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *Found = nullptr;
  for (UINTN Index = 0; Index < Count && Found == nullptr; Index++) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiShellDynamicCommandProtocolGuid, &Interface)) ||
        Interface == nullptr) {
      continue;
    }
    EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *Command = (EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *)Interface;
    if (Command->CommandName != nullptr && CompareNames(Command->CommandName, Name) == 0) Found = Command;
  }
  if (Handles != nullptr) PoolFree(Handles);
  return Found;
}

extern "C" BOOLEAN EFIAPI CommandNameIsKnown(CONST CHAR16 *Name) {
  ASSERT(Name != nullptr);
  if (Name == nullptr) return FALSE;
  // Asked several times for every command line: the links are stepped directly, as the
  // checked list routines walk the whole registry on every step (it is checked as it is
  // built).
  for (ListLink *Link = mCommandRegistry.ForwardLink; Link != &mCommandRegistry; Link = Link->ForwardLink) {
    if (SameName(BASE_CR(Link, ShellCommandNode, Link)->CommandString, Name)) return TRUE;
  }
  // Dynamic commands come last, since looking them up means a handle search and an allocation.
  return LookUpDynamicCommand(Name) != nullptr;
}

extern "C" EFI_STATUS EFIAPI AddCommandEntry(CONST CHAR16 *CommandString, SHELL_RUN_COMMAND Handler,
                                             SHELL_GET_MAN_FILENAME HelpFileName, CONST CHAR16 *ProfileName,
                                             BOOLEAN SetsLastError, EFI_HII_HANDLE HelpPackage,
                                             EFI_STRING_ID HelpStringId, UINT32 SupportLevel) {
  if (CommandString == nullptr || Handler == nullptr) return EFI_INVALID_PARAMETER;
  // Names are unique across registered and dynamic commands, and the comparison ignores case once
  // a collation is chosen.
  if (CommandNameIsKnown(CommandString)) return EFI_ALREADY_STARTED;

  ShellCommandNode *Node = (ShellCommandNode *)PoolAllocZeroed(sizeof(ShellCommandNode));
  if (Node == nullptr) return EFI_OUT_OF_RESOURCES;
  Node->CommandString = CopyText(CommandString);
  if (Node->CommandString == nullptr) {
    PoolFree(Node);
    return EFI_OUT_OF_RESOURCES;
  }
  Node->HelpFileName = HelpFileName;
  Node->Handler = Handler;
  Node->SetsLastError = SetsLastError;
  Node->HelpPackage = HelpPackage;
  Node->HelpStringId = HelpStringId;

  // A profile counts as present only as a whole name between separators: "Debug" is
  // not listed because "Debug1" is.
  if (ProfileName != nullptr && *ProfileName != 0 && !ProfileIsListed(ProfileName)) {
    // The profile is recorded before the node is linked, so a failure here can free the node
    // without taking it out of the registry.
    if (EFI_ERROR(AppendProfile(ProfileName))) {
      PoolFree(Node->CommandString);
      PoolFree(Node);
      return EFI_OUT_OF_RESOURCES;
    }
  }

  // SortInFromHead expects the new node at the head of an otherwise sorted list, so these two
  // calls belong together.
  ListPrepend(&mCommandRegistry, &Node->Link);
  SortInFromHead(&mCommandRegistry, Node, &ShellCommandNode::CommandString);
  return EFI_SUCCESS;
}

// Unlike commands, aliases are not checked for duplicates, and the command named need not be
// registered.
extern "C" EFI_STATUS EFIAPI AddAliasEntry(CONST CHAR16 *CommandString, CONST CHAR16 *Alias) {
  if (CommandString == nullptr || Alias == nullptr) return EFI_INVALID_PARAMETER;
  ShellAliasNode *Node = (ShellAliasNode *)PoolAllocZeroed(sizeof(ShellAliasNode));
  if (Node == nullptr) return EFI_OUT_OF_RESOURCES;
  Node->CommandString = CopyText(CommandString);
  Node->Alias = CopyText(Alias);
  // Either copy may have failed alone, so each is tested before it is freed.
  if (Node->CommandString == nullptr || Node->Alias == nullptr) {
    if (Node->CommandString != nullptr) PoolFree(Node->CommandString);
    if (Node->Alias != nullptr) PoolFree(Node->Alias);
    PoolFree(Node);
    return EFI_OUT_OF_RESOURCES;
  }
  ListPrepend(&mAliasRegistry, &Node->Link);
  SortInFromHead(&mAliasRegistry, Node, &ShellAliasNode::Alias);
  return EFI_SUCCESS;
}

// True for a name on either side of an entry, as the alias or as the command it stands for.
extern "C" BOOLEAN EFIAPI NameIsInAliasList(CONST CHAR16 *Name) {
  ASSERT(Name != nullptr);
  if (Name == nullptr) return FALSE;
  for (ListLink *Link = GetFirstNode(&mAliasRegistry); !ListIsHead(&mAliasRegistry, Link);
       Link = ListNext(&mAliasRegistry, Link)) {
    ShellAliasNode *Node = BASE_CR(Link, ShellAliasNode, Link);
    if (CompareNames(Node->CommandString, Name) == 0 || CompareNames(Node->Alias, Name) == 0) return TRUE;
  }
  return FALSE;
}

// The returned text belongs to the alias node. The caller must not free it, and it is gone once
// the destructor has run.
extern "C" CONST CHAR16 *EFIAPI CommandOfAlias(CONST CHAR16 *Alias) {
  if (Alias == nullptr) return nullptr;
  for (ListLink *Link = GetFirstNode(&mAliasRegistry); !ListIsHead(&mAliasRegistry, Link);
       Link = ListNext(&mAliasRegistry, Link)) {
    ShellAliasNode *Node = BASE_CR(Link, ShellAliasNode, Link);
    if (CompareNames(Node->Alias, Alias) == 0) return Node->CommandString;
  }
  return nullptr;
}

extern "C" EFI_STATUS EFIAPI ShellCommandLibConstructor(EFI_HANDLE ImageHandle,
                                                        EFI_SYSTEM_TABLE *SystemTable) {
  ListInit(&mCommandRegistry);
  ListInit(&mAliasRegistry);
  ListInit(&mScriptStack);
  ListInit(&mOpenFileRecords);
  ListInit(&mMappingList);
  mScriptEchoOn = TRUE;
  mShellExitPending = FALSE;
  mShellExitScriptOnly = FALSE;
  mShellExitCode = 0;
  mProfileList = nullptr;
  mProfileListSize = 0;
  // Must be null before the call below, which would otherwise return at once and keep the old
  // instance. Its status becomes the constructor's, so a platform without any collation makes the
  // constructor fail.
  mCollation = nullptr;
  return PickUnicodeCollation();
}

extern "C" EFI_STATUS EFIAPI ShellCommandLibDestructor(EFI_HANDLE ImageHandle,
                                                       EFI_SYSTEM_TABLE *SystemTable) {
  while (!IsListEmpty(&mCommandRegistry)) {
    ListLink *Link = GetFirstNode(&mCommandRegistry);
    // Unlinked before it is freed, because the link is part of the node.
    ListUnlink(Link);
    ShellCommandNode *Node = BASE_CR(Link, ShellCommandNode, Link);
    PoolFree(Node->CommandString);
    PoolFree(Node);
  }
  while (!IsListEmpty(&mAliasRegistry)) {
    ListLink *Link = GetFirstNode(&mAliasRegistry);
    ListUnlink(Link);
    ShellAliasNode *Node = BASE_CR(Link, ShellAliasNode, Link);
    PoolFree(Node->CommandString);
    PoolFree(Node->Alias);
    PoolFree(Node);
  }
  while (!IsListEmpty(&mOpenFileRecords)) {
    // The loop takes the head each time and ends only because this call removes the record from
    // the list.
    RemoveOpenFileRecord(BASE_CR(GetFirstNode(&mOpenFileRecords), OpenFileRecord, Link)->Pair->FileHandle);
  }
  if (mProfileList != nullptr) PoolFree(mProfileList);
  mProfileList = nullptr;
  mProfileListSize = 0;
  mCollation = nullptr;
  return EFI_SUCCESS;
}

extern "C" VOID EFIAPI AddCommandTable(CONST ShellCommandRow *Rows, UINTN Count,
                                       SHELL_GET_MAN_FILENAME HelpFileName, CONST CHAR16 *ProfileName,
                                       EFI_HII_HANDLE HelpPackage) {
  for (UINTN Index = 0; Index < Count; Index++) {
    // The status of a row is not looked at: a name that is already known is passed over and the
    // remaining rows are still added.
    AddCommandEntry(Rows[Index].Name, Rows[Index].Handler, HelpFileName, ProfileName,
                    Rows[Index].SetsLastError, HelpPackage, Rows[Index].HelpId, Rows[Index].SupportLevel);
  }
}

extern "C" VOID EFIAPI AddAliasTable(CONST ShellCommandAlias *Aliases, UINTN Count) {
  // Command and alias text are copied into the node, so the table need not outlive this call.
  for (UINTN Index = 0; Index < Count; Index++) AddAliasEntry(Aliases[Index].Command, Aliases[Index].Alias);
}
