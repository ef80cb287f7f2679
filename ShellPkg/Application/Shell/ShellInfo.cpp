// The one state record of the running shell. Its list heads start empty, so code that
// runs before start-up has set the record up still finds valid lists.
#include "ShellInfo.h"

#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>

ShellInfoObject gShellInfoObject = {
    .NewShellParametersProtocol = nullptr,
    .NewEfiShellProtocol = nullptr,
    .PageBreakEnabled = FALSE,
    .RootShellInstance = FALSE,
    .ShellInitSettings = {0, 0, nullptr, nullptr},
    .DeferredFreeList = INITIALIZE_LIST_HEAD_VARIABLE(gShellInfoObject.DeferredFreeList),
    .HistoryList = INITIALIZE_LIST_HEAD_VARIABLE(gShellInfoObject.HistoryList),
    .TypingInsertMode = TRUE,
    .HiiHandle = nullptr,
    .LoggedScreenCount = 3,
    .ShellDevicePath = nullptr,
    .ShellFilePath = nullptr,
    .ConsoleInfo = nullptr,
    .ParentShellParameters = nullptr,
    .OldShellList = INITIALIZE_LIST_HEAD_VARIABLE(gShellInfoObject.OldShellList),
    .SplitList = INITIALIZE_LIST_HEAD_VARIABLE(gShellInfoObject.SplitList),
    .BreakKeyHandles = {},
    .PauseKeyHandles = {},
    .OutputPaused = FALSE,
};

VOID *AddToDeferredFreeList(VOID *Buffer) {
  if (Buffer == nullptr) return nullptr;
  auto *Node = (DeferredFreeNode *)PoolAllocZeroed(sizeof(DeferredFreeNode));
  if (Node == nullptr) {
    // The caller hands the buffer out and never frees it; without a node it would leak.
    PoolFree(Buffer);
    return nullptr;
  }
  Node->Buffer = Buffer;
  // Linked directly: a command that asks for the current directory per file (a tree
  // copy) gathers thousands of nodes, and the checked list routines walk the whole ring
  // on every append.
  ListLink *Head = &gShellInfoObject.DeferredFreeList;
  Node->Link.ForwardLink = Head;
  Node->Link.BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = &Node->Link;
  Head->BackLink = &Node->Link;
  return Buffer;
}

VOID FreeDeferredList(ListLink *List) {
  ASSERT(InternalBaseLibIsListValid(List));
  // Stepped directly, for the same reason as the append above.
  while (List->ForwardLink != List) {
    auto *Node = BASE_CR(List->ForwardLink, DeferredFreeNode, Link);
    List->ForwardLink = Node->Link.ForwardLink;
    Node->Link.ForwardLink->BackLink = List;
    if (Node->Buffer != nullptr) PoolFree(Node->Buffer);
    PoolFree(Node);
  }
}
