// Joins the shell core's parts at start-up: the console logger and line editor behind
// the console hooks, and the real help sources behind the help search.
#pragma once

#include <Uefi.h>

// Sets gShellConsoleHooks, the console input's line reader and gHelpSourceServices.
VOID ConnectShellCoreParts();
