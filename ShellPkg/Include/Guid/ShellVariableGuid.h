// The vendor GUIDs under which the shell keeps its environment variables and its
// aliases as UEFI variables.
#pragma once

#include <Uefi/UefiBaseType.h>

#define SHELL_ENV_VAR_NAMESPACE_GUID                 \
  {                                                  \
    0x158DEF5A, 0xF656, 0x419C, {                    \
      0xB0, 0x27, 0x7A, 0x31, 0x92, 0xC0, 0x79, 0xD2 \
    }                                                \
  }
#define SHELL_ALIAS_NAMESPACE_GUID                   \
  {                                                  \
    0x0053D9D6, 0x2659, 0x4599, {                    \
      0xA2, 0x6B, 0xEF, 0x45, 0x36, 0xE6, 0x31, 0xA9 \
    }                                                \
  }

inline EFI_GUID gEnvVarNamespaceGuid = SHELL_ENV_VAR_NAMESPACE_GUID;
inline EFI_GUID gAliasNamespaceGuid = SHELL_ALIAS_NAMESPACE_GUID;
