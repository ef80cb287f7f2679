// The DXE IPL stand-in's processor report on the hosted machine (host flavour only).
#pragma once

#include <PiPei.h>

// Prints the MP data the MP module left ("MP-DATA", "CPU-INFO" lines) and runs a
// procedure on every processor through the MP services ("MP-SERVICES", "MP-PROCESSOR").
VOID HostedMpReport(EFI_PEI_SERVICES **PeiServices, EFI_PEI_HOB_POINTERS HobList);

// The actions of "opt/zorn/ipl-action" for the processors: "ap-exit-port" (processor 1
// writes 3 to the exit port) and "ap-assert" (an assertion fails there) stop the run on
// an application processor; "ap-time-out" lets a procedure time out on processor 1 and on
// all APs, then runs one on every AP again; "switch-bsp" gives the boot processor's role
// to the last processor and takes it back. FALSE for any other action.
BOOLEAN HostedMpAction(EFI_PEI_SERVICES **PeiServices, CONST CHAR8 *Action);
