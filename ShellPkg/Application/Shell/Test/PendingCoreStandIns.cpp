// Weak stand-ins for shell-core routines that other parts of the shell core provide
// (environment cache, argument splitting, shell file interfaces). The real ones, when
// linked, take their place.
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>

#include "FileHandleWrappers.h"
#include "ShellArguments.h"
#include "ShellCoreText.h"
#include "ShellEnvVar.h"

using namespace shell_core;

#define WEAK __attribute__((weak))

WEAK ListLink gShellEnvVarList = INITIALIZE_LIST_HEAD_VARIABLE(gShellEnvVarList);
WEAK EFI_FILE_PROTOCOL ShellStdInFile = {};
WEAK EFI_FILE_PROTOCOL ShellStdOutFile = {};
WEAK EFI_FILE_PROTOCOL ShellStdErrFile = {};
WEAK EFI_FILE_PROTOCOL ShellNulFile = {};

// Returns the node still linked in the list, not a copy, so EnvCacheSet can update it in place.
WEAK EnvVarNode *EnvCacheFind(CONST CHAR16 *Key) {
  for (ListLink *L = GetFirstNode(&gShellEnvVarList); !ListIsHead(&gShellEnvVarList, L);
       L = ListNext(&gShellEnvVarList, L)) {
    auto *N = BASE_CR(L, EnvVarNode, Link);
    if (TextCompare(N->Key, Key) == 0) return N;
  }
  return nullptr;
}

WEAK EFI_STATUS EnvCacheSet(CONST CHAR16 *Key, CONST VOID *Value, UINTN ValueSize, UINT32 Attributes) {
  // The copy is made before the old value is freed, so Value may point at the text already cached
  // for this key. ValueSize is in bytes and must cover the terminator, as nothing here adds one.
  auto *Copy = (CHAR16 *)PoolAllocateCopy(ValueSize, Value);
  EnvVarNode *N = EnvCacheFind(Key);
  if (N != nullptr) {
    PoolFree(N->Val);
  } else {
    N = (EnvVarNode *)PoolAllocZeroed(sizeof(EnvVarNode));
    N->Key = CopyText(Key);
    ListAppend(&gShellEnvVarList, &N->Link);
  }
  N->Val = Copy;
  N->Attributes = Attributes;
  return EFI_SUCCESS;
}

WEAK EFI_STATUS EnvCacheRemove(CONST CHAR16 *Key) {
  EnvVarNode *N = EnvCacheFind(Key);
  if (N == nullptr) return EFI_NOT_FOUND;
  // The link is part of the node, so the node must leave the list before its memory is freed.
  ListUnlink(&N->Link);
  PoolFree(N->Key);
  PoolFree(N->Val);
  PoolFree(N);
  return EFI_SUCCESS;
}

WEAK VOID FreeEnvVarList(ListLink *List) {
  // Takes the first node afresh in each round, because the freed node held the link to the next.
  // The head itself is not freed and ends as an empty, reusable list.
  while (!IsListEmpty(List)) {
    auto *N = BASE_CR(GetFirstNode(List), EnvVarNode, Link);
    ListUnlink(&N->Link);
    PoolFree(N->Key);
    PoolFree(N->Val);
    PoolFree(N);
  }
}

WEAK EFI_STATUS LoadEnvVarList(ListLink *) {
  return EFI_SUCCESS;
}
// Saves nothing but consumes the list, so the caller must not use its nodes afterwards.
WEAK EFI_STATUS StoreEnvVarList(ListLink *List) {
  FreeEnvVarList(List);
  return EFI_SUCCESS;
}
WEAK EFI_STATUS ApplyEnvAssignments(CONST CHAR16 *CONST *) {
  return EFI_SUCCESS;
}
WEAK EFI_STATUS ShellVariableIsVolatile(CONST CHAR16 *, BOOLEAN *Volatile) {
  *Volatile = TRUE;
  return EFI_SUCCESS;
}
WEAK EFI_FILE_PROTOCOL *NewVariableFile(CONST CHAR16 *) {
  return nullptr;
}

// One argument per blank-separated word.
WEAK EFI_STATUS SplitArguments(CONST CHAR16 *Line, BOOLEAN, CHAR16 ***Argv, UINTN *Argc) {
  UINTN Count = 0;
  *Argv = (CHAR16 **)PoolAllocZeroed(64 * sizeof(CHAR16 *));
  // Stopping at 63 words keeps at least one null slot at the end of the 64-slot array; later words
  // are dropped. Quotes and tabs are ordinary characters here, and only a space separates.
  for (CONST CHAR16 *P = Line; *P != 0 && Count < 63;) {
    while (*P == u' ') P++;
    // Reached after trailing spaces; without it an empty word would be added.
    if (*P == 0) break;
    CONST CHAR16 *Start = P;
    while (*P != 0 && *P != u' ') P++;
    // The extra zeroed unit is the word's terminator.
    auto *Word = (CHAR16 *)PoolAllocZeroed((UINTN)(P - Start + 1) * sizeof(CHAR16));
    for (UINTN I = 0; Start + I < P; I++) Word[I] = Start[I];
    (*Argv)[Count++] = Word;
  }
  *Argc = Count;
  return EFI_SUCCESS;
}
