// The older shell interface that shells before the shell protocol installed on the
// image handle of each command they started: its arguments, the redirection words and
// its standard files.
#pragma once

#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>
#include <Uefi.h>

#define SHELL_INTERFACE_PROTOCOL_GUID                \
  {                                                  \
    0x47C7B223, 0xC42A, 0x11D2, {                    \
      0x8E, 0x57, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B \
    }                                                \
  }

struct EFI_SHELL_ARG_INFO {
  UINT32 Attributes;
};

struct EFI_SHELL_INTERFACE {
  EFI_HANDLE ImageHandle;
  EFI_LOADED_IMAGE_PROTOCOL *Info;
  CHAR16 **Argv;
  UINTN Argc;
  CHAR16 **RedirArgv;
  UINTN RedirArgc;
  EFI_FILE_PROTOCOL *StdIn;
  EFI_FILE_PROTOCOL *StdOut;
  EFI_FILE_PROTOCOL *StdErr;
  EFI_SHELL_ARG_INFO *ArgInfo;
  BOOLEAN EchoOn;
};

inline EFI_GUID gEfiShellInterfaceGuid = SHELL_INTERFACE_PROTOCOL_GUID;
