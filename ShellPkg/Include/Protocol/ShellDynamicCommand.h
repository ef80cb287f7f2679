// Dynamic shell command protocol: a command provided by another image.
#pragma once

#include <Protocol/Shell.h>
#include <Protocol/ShellParameters.h>
#include <Uefi/UefiSpec.h>

// Defines the table through which a shell runs a command that lives in another image: CommandName
// identifies it, Handler runs it with the system table, parameters and shell protocol it is
// handed, and GetHelp returns its help text for a language.
#define EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL_GUID \
  {0x3C7200E9, 0x005F, 0x4EA4, {0x87, 0xDE, 0xA3, 0xDF, 0xAC, 0x8A, 0x27, 0xC3}}

// Declared ahead because both function types take a pointer to the structure that holds them.
struct EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL;
typedef SHELL_STATUS(EFIAPI *SHELL_COMMAND_HANDLER)(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This,
                                                     EFI_SYSTEM_TABLE *SystemTable,
                                                     EFI_SHELL_PARAMETERS_PROTOCOL *ShellParameters,
                                                     EFI_SHELL_PROTOCOL *Shell);
typedef CHAR16 *(EFIAPI *SHELL_COMMAND_GETHELP)(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This, CONST CHAR8 *Language);

struct EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL {
  CONST CHAR16 *CommandName;
  SHELL_COMMAND_HANDLER Handler;
  SHELL_COMMAND_GETHELP GetHelp;
};

inline EFI_GUID gEfiShellDynamicCommandProtocolGuid = EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL_GUID;
