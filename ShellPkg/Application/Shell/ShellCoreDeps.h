// The command registry, the shell library and the shell-core parts that the
// command-line runner, the script runner and start-up call.
#pragma once

#include <Library/ShellCommandLib.h>
#include <Library/ShellLib.h>

#include "ShellInfo.h"
#include "ShellMappings.h"
#include "ShellProtocol.h"
