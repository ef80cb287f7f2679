// The first steps that every level-2 handler shares: bind the shell library to the
// running shell, make sure names can be compared without regard to case, and read the
// command line against the handler's option table.
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>

#include "Level2Commands.h"

extern "C" SHELL_STATUS EFIAPI Level2ParseCommandLine(CONST CHAR16 *CommandName,
                                                      CONST ShellOptionSpec *Options, ListLink **Arguments) {
  *Arguments = nullptr;
  if (EFI_ERROR(ReattachShellProtocols())) return SHELL_DEVICE_ERROR;
  if (mCollation == nullptr) PickUnicodeCollation();
  CHAR16 *Problem = nullptr;
  EFI_STATUS Status = ParseCommandOptions(Options, Arguments, &Problem, FALSE);
  if (!EFI_ERROR(Status)) return SHELL_SUCCESS;
  *Arguments = nullptr;
  SHELL_STATUS Result = SHELL_OUT_OF_RESOURCES;
  if (Status == EFI_VOLUME_CORRUPTED && Problem != nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_UNKNOWN_FLAG, mLevel2HiiHandle, CommandName, Problem);
    Result = SHELL_INVALID_PARAMETER;
  } else if (Status == EFI_INVALID_PARAMETER) {
    Result = SHELL_INVALID_PARAMETER;
  }
  if (Problem != nullptr) PoolFree(Problem);
  return Result;
}

// These walk the links directly: the checked list routines validate the whole ring on
// every step, which makes a walk of a large directory's list quadratic.
extern "C" EFI_SHELL_FILE_INFO *EFIAPI FirstFileOfList(EFI_SHELL_FILE_INFO *List) {
  if (List == nullptr || List->Link.ForwardLink == nullptr || List->Link.ForwardLink == &List->Link)
    return nullptr;
  return BASE_CR(List->Link.ForwardLink, EFI_SHELL_FILE_INFO, Link);
}

extern "C" EFI_SHELL_FILE_INFO *EFIAPI NextFileOfList(EFI_SHELL_FILE_INFO *List, EFI_SHELL_FILE_INFO *Node) {
  if (List == nullptr || Node == nullptr) return nullptr;
  ListLink *Next = Node->Link.ForwardLink;
  if (Next == nullptr || Next == &List->Link) return nullptr;
  return BASE_CR(Next, EFI_SHELL_FILE_INFO, Link);
}

extern "C" UINTN EFIAPI CountFilesOfList(EFI_SHELL_FILE_INFO *List) {
  UINTN Count = 0;
  for (EFI_SHELL_FILE_INFO *Node = FirstFileOfList(List); Node != nullptr; Node = NextFileOfList(List, Node))
    Count++;
  return Count;
}

extern "C" BOOLEAN EFIAPI IsDotEntryName(CONST CHAR16 *FileName) {
  if (FileName == nullptr || FileName[0] != u'.') return FALSE;
  return FileName[1] == u'\0' || (FileName[1] == u'.' && FileName[2] == u'\0');
}

extern "C" CHAR16 *EFIAPI JoinText(CONST CHAR16 *First, CONST CHAR16 *Second, CONST CHAR16 *Third) {
  CONST CHAR16 *Pieces[] = {First, Second, Third};
  UINTN Length = 0;
  for (CONST CHAR16 *Piece : Pieces) Length += Piece == nullptr ? 0 : StrLen(Piece);
  CHAR16 *Text = (CHAR16 *)PoolAlloc((Length + 1) * sizeof(CHAR16));
  if (Text == nullptr) return nullptr;
  UINTN At = 0;
  for (CONST CHAR16 *Piece : Pieces) {
    for (UINTN Index = 0; Piece != nullptr && Piece[Index] != u'\0'; Index++) Text[At++] = Piece[Index];
  }
  Text[At] = u'\0';
  return Text;
}

extern "C" BOOLEAN EFIAPI FileEntryIsDirectory(CONST EFI_SHELL_FILE_INFO *Entry) {
  return Entry != nullptr && Entry->Info != nullptr && (Entry->Info->Attribute & EFI_FILE_DIRECTORY) != 0;
}
