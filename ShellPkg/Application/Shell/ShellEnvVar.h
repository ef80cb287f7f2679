// The environment cache: an in-memory copy of every shell variable (UEFI variables
// under gEnvVarNamespaceGuid, values stored as UCS-2 text without terminator), and the
// routines that load a variable set from the store, write one back, apply assignment
// lists and tell a variable's volatility.
#pragma once

#include <Guid/ShellVariableGuid.h>
#include <Library/BaseLib/LinkedList.h>
#include <Uefi.h>

#define SHELL_VARIABLE_ATTRIBUTES_VOLATILE EFI_VARIABLE_BOOTSERVICE_ACCESS
#define SHELL_VARIABLE_ATTRIBUTES_NON_VOLATILE (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)

struct EnvVarNode {
  ListLink Link;
  CHAR16 *Key;  // the variable name; owned by the node
  CHAR16 *Val;  // the value with a terminator; owned by the node
  UINT32 Attributes;
};

// The environment cache, in the order in which names were first read or added.
extern ListLink gShellEnvVarList;

// Sets Key's cached value to a copy of ValueSize bytes of Value (terminator included).
EFI_STATUS EnvCacheSet(CONST CHAR16 *Key, CONST VOID *Value, UINTN ValueSize, UINT32 Attributes);
// Drops Key (compared with case) from the cache; EFI_NOT_FOUND when it is not there.
EFI_STATUS EnvCacheRemove(CONST CHAR16 *Key);
// The cached node of Key (compared with case), or NULL.
EnvVarNode *EnvCacheFind(CONST CHAR16 *Key);

// Appends one node per shell variable of the store to List. On failure List is as it
// was and the status is returned.
EFI_STATUS LoadEnvVarList(ListLink *List);
// Frees every node of List; List is left empty.
VOID FreeEnvVarList(ListLink *List);
// Replaces every shell variable of the store by the nodes of List, frees the nodes and
// reloads the environment cache from the store. Returns the first failure.
EFI_STATUS StoreEnvVarList(ListLink *List);
// Replaces every shell variable by the volatile assignments "name=value" of the
// NULL-ended array Environment.
EFI_STATUS ApplyEnvAssignments(CONST CHAR16 *CONST *Environment);
// *Volatile is TRUE unless the variable exists and is non-volatile.
EFI_STATUS ShellVariableIsVolatile(CONST CHAR16 *Name, BOOLEAN *Volatile);
