// Steps every Driver1 command shares.
#pragma once

#include <Library/ShellLib.h>
#include <Protocol/Shell.h>
#include <ShellBase.h>

// Makes sure the shell library is attached and the collation chosen; a failure is an
// internal error (asserted) and ends the command.
SHELL_STATUS Driver1Begin();
// Parses the command line; an unknown flag prints the Unknown-flag message with the
// word. SHELL_SUCCESS with *List set, or the status to return.
SHELL_STATUS Driver1ParseOptions(CONST ShellOptionSpec *Table, CONST CHAR16 *Command, ListLink **List);
// The "-l" value as a new ASCII pool string, or null.
CHAR8 *Driver1AsciiLanguage(CONST CHAR16 *Value);
// The status of a driver-model service as a command result: security violation and
// invalid parameter keep their meaning, every other error is "not found".
SHELL_STATUS Driver1StatusToShell(EFI_STATUS Status);
// Whether the handle carries the protocol (opened with the test attribute).
BOOLEAN Driver1HandleHas(EFI_HANDLE Handle, EFI_GUID *Protocol);
// The shell's name of a device (a new pool string), or null.
CHAR16 *Driver1DeviceName(EFI_HANDLE Handle, EFI_SHELL_DEVICE_NAME_FLAGS Flags, CONST CHAR8 *Language);

inline constexpr EFI_SHELL_DEVICE_NAME_FLAGS kNameByComponentOrPath =
    static_cast<EFI_SHELL_DEVICE_NAME_FLAGS>(EFI_DEVICE_NAME_USE_COMPONENT_NAME |
                                             EFI_DEVICE_NAME_USE_DEVICE_PATH);

// The console variables whose devices "connect -c" and "disconnect -r" connect, in order.
extern CONST CHAR16 *const kConsoleVariables[6];
// Connects the devices of every instance of one console variable.
EFI_STATUS ConnectFromConsoleVariable(CONST CHAR16 *Name);
// TRUE while reconnect runs: it lets connect take one more handle word.
extern BOOLEAN mInReconnect;

// openinfo's listing of one handle: the records of every named protocol. A protocol
// list or record list that cannot be read is reported (with Word, the handle as typed)
// and gives SHELL_NOT_FOUND, never taken for an empty one.
SHELL_STATUS ShowOpenRecords(EFI_HANDLE Handle, CONST CHAR16 *Word);
