// The one state record of the running shell. Its list heads start empty, so code that
// runs before start-up has set the record up still finds valid lists.
#include "ShellInfo.h"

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
