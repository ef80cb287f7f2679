// Variable-lock interface: once a variable's lock is requested, the variable can no
// longer be changed.
#pragma once

#include <Base.h>

// Declares the one-call interface that locks a variable, found by its GUID and called with the
// protocol itself as This.
#define VARIABLE_LOCK_PROTOCOL_GUID                  \
  {                                                  \
    0xCD3D0A05, 0x9E24, 0x437C, {                    \
      0xA8, 0x91, 0x1E, 0xE0, 0x53, 0xDB, 0x76, 0x38 \
    }                                                \
  }

struct VARIABLE_LOCK_PROTOCOL;

// A variable is identified by name and vendor GUID together, so the same name under another GUID
// is a different variable.
typedef EFI_STATUS(EFIAPI *VARIABLE_LOCK_REQUEST_TO_LOCK)(VARIABLE_LOCK_PROTOCOL *This,
                                                          CONST CHAR16 *VariableName,
                                                          CONST EFI_GUID *VendorGuid);

struct VARIABLE_LOCK_PROTOCOL {
  VARIABLE_LOCK_REQUEST_TO_LOCK RequestToLock;
};

inline EFI_GUID gVariableLockProtocolGuid = VARIABLE_LOCK_PROTOCOL_GUID;
