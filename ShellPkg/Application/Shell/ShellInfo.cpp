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
  ListAppend(&gShellInfoObject.DeferredFreeList, &Node->Link);
  return Buffer;
}

VOID FreeDeferredList(ListLink *List) {
  while (!IsListEmpty(List)) {
    auto *Node = BASE_CR(GetFirstNode(List), DeferredFreeNode, Link);
    ListUnlink(&Node->Link);
    if (Node->Buffer != nullptr) PoolFree(Node->Buffer);
    PoolFree(Node);
  }
}
