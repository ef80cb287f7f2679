/*
 * Keeps the shell's variables as a linked list of name and value nodes and moves whole sets
 * between such lists and the UEFI variable store. The cache routines touch memory only; loading
 * and storing go through the runtime services. A load collects into a private list and splices it
 * in at the end, and a store deletes the old set, writes the new one and then reloads the cache.
 * Each node owns its two texts, so nodes change lists by relinking and nothing is copied.
 */
#include "ShellEnvVar.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "ShellCoreText.h"

using namespace shell_core;

ListLink gShellEnvVarList = INITIALIZE_LIST_HEAD_VARIABLE(gShellEnvVarList);

namespace {

constexpr UINTN kFirstNameBufferSize = 128;
constexpr UINTN kFirstValueBufferSize = 1024;

// The node must already be off its list, since its link is freed with it.
VOID FreeNode(EnvVarNode *Node) {
  FreeIfSet(Node->Key);
  FreeIfSet(Node->Val);
  FreeIfSet(Node);
}

// Takes over Key and Val only on success; when it returns NULL the caller still owns both and must
// free them.
EnvVarNode *NewNode(CHAR16 *Key, CHAR16 *Val, UINT32 Attributes) {
  auto *Node = (EnvVarNode *)PoolAllocZeroed(sizeof(EnvVarNode));
  if (Node == nullptr) return nullptr;
  Node->Key = Key;
  Node->Val = Val;
  Node->Attributes = Attributes;
  return Node;
}

// Reduces attributes to the two sets the shell writes, dropping other bits: 7 (non-volatile, boot
// and runtime access) becomes 3, and 6 becomes 2.
UINT32 StoredAttributes(UINT32 Attributes) {
  return (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? SHELL_VARIABLE_ATTRIBUTES_NON_VOLATILE
                                                       : SHELL_VARIABLE_ATTRIBUTES_VOLATILE;
}

// Moves every node of From to the tail of To.
VOID SpliceList(ListLink *To, ListLink *From) {
  while (!IsListEmpty(From)) {
    ListLink *Link = GetFirstNode(From);
    ListUnlink(Link);
    ListAppend(To, Link);
  }
}

// Reads Name's value into a zero-filled buffer two bytes longer than *ValueBufferSize,
// growing *ValueBufferSize (never shrinking it) until the value fits.
EFI_STATUS ReadValue(CHAR16 *Name, EFI_GUID *Guid, UINTN *ValueBufferSize, CHAR16 **Value,
                     UINT32 *Attributes) {
  // With a 1024-byte size, a value of 1500 bytes is retried with 2048 and one of 5000 with 5000.
  // The grown size goes back to the caller, so later reads start from it.
  for (;;) {
    if (*ValueBufferSize > MAX_UINTN - 2) return EFI_OUT_OF_RESOURCES;
    // The two extra zero bytes terminate a value that fills the whole buffer, as stored values
    // carry no terminator.
    auto *Buffer = (CHAR16 *)PoolAllocZeroed(*ValueBufferSize + 2);
    if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    UINTN DataSize = *ValueBufferSize;
    EFI_STATUS Status = gRT->GetVariable(Name, Guid, Attributes, &DataSize, Buffer);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      FreeIfSet(Buffer);
      // Without this check a service that keeps asking for no more than it was given would loop
      // forever.
      if (DataSize <= *ValueBufferSize) return EFI_DEVICE_ERROR;  // the service contradicts itself
      UINTN Doubled = *ValueBufferSize > MAX_UINTN / 2 ? MAX_UINTN : *ValueBufferSize * 2;
      *ValueBufferSize = Doubled > DataSize ? Doubled : DataSize;
      continue;
    }
    if (EFI_ERROR(Status)) {
      FreeIfSet(Buffer);
      return Status;
    }
    *Value = Buffer;
    return EFI_SUCCESS;
  }
}

}  // namespace

EnvVarNode *EnvCacheFind(CONST CHAR16 *Key) {
  if (Key == nullptr) return nullptr;
  // Asked for every variable a line refers to: the links are stepped directly, as the
  // checked list routines walk the whole list on every step.
  ASSERT(InternalBaseLibIsListValid(&gShellEnvVarList));
  for (ListLink *Link = gShellEnvVarList.ForwardLink; Link != &gShellEnvVarList; Link = Link->ForwardLink) {
    auto *Node = BASE_CR(Link, EnvVarNode, Link);
    if (TextCompare(Node->Key, Key) == 0) return Node;
  }
  return nullptr;
}

EFI_STATUS EnvCacheSet(CONST CHAR16 *Key, CONST VOID *Value, UINTN ValueSize, UINT32 Attributes) {
  if (Key == nullptr || Value == nullptr || ValueSize == 0) return EFI_INVALID_PARAMETER;
  // The copy gets a terminator of its own, so a value given without one stays text.
  if (ValueSize > MAX_UINTN - sizeof(CHAR16)) return EFI_INVALID_PARAMETER;
  auto *Copy = (CHAR16 *)PoolAllocZeroed(ValueSize + sizeof(CHAR16));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  // Copied before the old value is freed below, so Value may point into the cached value it
  // replaces.
  MemCopy(Copy, Value, ValueSize);
  EnvVarNode *Node = EnvCacheFind(Key);
  if (Node != nullptr) {
    // An existing node keeps its key and its place in the list; only value and attributes change.
    FreeIfSet(Node->Val);
    Node->Val = Copy;
    Node->Attributes = Attributes;
    return EFI_SUCCESS;
  }
  CHAR16 *KeyCopy = CopyText(Key);
  Node = KeyCopy == nullptr ? nullptr : NewNode(KeyCopy, Copy, Attributes);
  if (Node == nullptr) {
    FreeIfSet(KeyCopy);
    FreeIfSet(Copy);
    return EFI_OUT_OF_RESOURCES;
  }
  ListAppend(&gShellEnvVarList, &Node->Link);
  return EFI_SUCCESS;
}

EFI_STATUS EnvCacheRemove(CONST CHAR16 *Key) {
  if (Key == nullptr) return EFI_INVALID_PARAMETER;
  EnvVarNode *Node = EnvCacheFind(Key);
  if (Node == nullptr) return EFI_NOT_FOUND;
  ListUnlink(&Node->Link);
  FreeNode(Node);
  return EFI_SUCCESS;
}

EFI_STATUS LoadEnvVarList(ListLink *List) {
  if (List == nullptr) return EFI_INVALID_PARAMETER;
  ListLink Loaded;
  // Nodes gather here first, so a failure halfway leaves List untouched.
  ListInit(&Loaded);
  UINTN NameBufferSize = kFirstNameBufferSize;
  UINTN ValueBufferSize = kFirstValueBufferSize;
  // The zeroed buffer holds an empty name, which is how GetNextVariableName is told to start from
  // the first variable.
  auto *Name = (CHAR16 *)PoolAllocZeroed(NameBufferSize);
  EFI_STATUS Status = Name == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  EFI_GUID Guid{};
  while (!EFI_ERROR(Status)) {
    // Set anew for each call, because the service overwrites it with the size of the name.
    UINTN NameSize = NameBufferSize;
    Status = gRT->GetNextVariableName(&NameSize, Name, &Guid);
    if (Status == EFI_NOT_FOUND) {
      Status = EFI_SUCCESS;
      break;
    }
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // Grow the buffer, keeping the last name returned: the walk goes on from it.
      UINTN Doubled = NameBufferSize * 2;
      // From 128 bytes, a name needing 200 gets 256 and one needing 300 gets exactly 300.
      UINTN NewSize = Doubled > NameSize ? Doubled : NameSize;
      auto *Grown = (CHAR16 *)PoolRealloc(NameBufferSize, NewSize, Name);
      if (Grown == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      Name = Grown;
      NameBufferSize = NewSize;
      Status = EFI_SUCCESS;
      continue;
    }
    if (EFI_ERROR(Status)) break;
    // The service must leave a terminated name inside the buffer.
    Name[NameBufferSize / sizeof(CHAR16) - 1] = 0;
    // The walk covers every vendor's variables. Name and Guid stay as they are when one is
    // skipped, since the next call continues from them.
    if (!CompareGuid(&Guid, &gEnvVarNamespaceGuid)) continue;
    CHAR16 *Value = nullptr;
    UINT32 Attributes = 0;
    Status = ReadValue(Name, &Guid, &ValueBufferSize, &Value, &Attributes);
    if (EFI_ERROR(Status)) break;
    CHAR16 *Key = CopyText(Name);
    EnvVarNode *Node = Key == nullptr ? nullptr : NewNode(Key, Value, Attributes);
    if (Node == nullptr) {
      FreeIfSet(Key);
      FreeIfSet(Value);
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    ListAppend(&Loaded, &Node->Link);
  }
  FreeIfSet(Name);
  if (EFI_ERROR(Status)) {
    FreeEnvVarList(&Loaded);
    return Status;
  }
  SpliceList(List, &Loaded);
  return EFI_SUCCESS;
}

VOID FreeEnvVarList(ListLink *List) {
  ASSERT(List != nullptr);
  if (List == nullptr) return;
  while (!IsListEmpty(List)) {
    ListLink *Link = GetFirstNode(List);
    // Unlinked before the free, so the list head never points at released memory.
    ListUnlink(Link);
    FreeNode(BASE_CR(Link, EnvVarNode, Link));
  }
}

EFI_STATUS StoreEnvVarList(ListLink *List) {
  if (List == nullptr) return EFI_INVALID_PARAMETER;
  // Take the nodes off List first, so that List may even be the cache itself.
  ListLink Wanted;
  ListInit(&Wanted);
  SpliceList(&Wanted, List);

  EFI_STATUS FirstError = EFI_SUCCESS;
  // Keeps the first failure and lets the work go on, so one refused variable does not stop the
  // rest from being written.
  auto Note = [&FirstError](EFI_STATUS Status) {
    if (EFI_ERROR(Status) && !EFI_ERROR(FirstError)) FirstError = Status;
  };

  ListLink Current;
  ListInit(&Current);
  Note(LoadEnvVarList(&Current));
  // The old variables go before the new ones are written: those not in Wanted must vanish, and
  // UEFI refuses to rewrite an existing variable with different attributes.
  for (ListLink *Link = GetFirstNode(&Current); !ListIsHead(&Current, Link);
       Link = ListNext(&Current, Link)) {
    auto *Node = BASE_CR(Link, EnvVarNode, Link);
    Note(gRT->SetVariable(Node->Key, &gEnvVarNamespaceGuid, 0, 0, nullptr));
  }
  FreeEnvVarList(&Current);

  for (ListLink *Link = GetFirstNode(&Wanted); !ListIsHead(&Wanted, Link); Link = ListNext(&Wanted, Link)) {
    auto *Node = BASE_CR(Link, EnvVarNode, Link);
    // Length without the terminator: "abc" is stored as 6 bytes. An empty value gives size 0,
    // which SetVariable treats as a deletion.
    UINTN Size = TextLength(Node->Val) * sizeof(CHAR16);
    EFI_STATUS Status = gRT->SetVariable(Node->Key, &gEnvVarNamespaceGuid, StoredAttributes(Node->Attributes),
                                         Size, Node->Val);
    // An empty value is no variable; it was deleted above already.
    if (!(Size == 0 && Status == EFI_NOT_FOUND)) Note(Status);
  }
  FreeEnvVarList(&Wanted);

  // The cache follows the store, whatever part of the writes went through.
  ListLink Reloaded;
  ListInit(&Reloaded);
  EFI_STATUS Status = LoadEnvVarList(&Reloaded);
  Note(Status);
  // The old cache is dropped only once the new list has loaded completely.
  if (!EFI_ERROR(Status)) {
    FreeEnvVarList(&gShellEnvVarList);
    SpliceList(&gShellEnvVarList, &Reloaded);
  }
  return FirstError;
}

EFI_STATUS ApplyEnvAssignments(CONST CHAR16 *CONST *Environment) {
  if (Environment == nullptr) return EFI_INVALID_PARAMETER;
  ListLink Assignments;
  ListInit(&Assignments);
  // All entries are parsed before the store is touched, so a malformed one changes nothing. If a
  // name occurs twice, the later entry is written last and wins.
  for (UINTN Index = 0; Environment[Index] != nullptr; Index++) {
    CONST CHAR16 *Text = Environment[Index];
    CONST CHAR16 *Equals = Text;
    while (*Equals != 0 && *Equals != u'=') Equals++;
    // Rejects entries with no equals sign or no name. Only the first sign splits, so "a=b=c" sets
    // a to "b=c", while "a=" is accepted and leaves a undefined.
    if (*Equals == 0 || Equals == Text) {
      FreeEnvVarList(&Assignments);
      return EFI_INVALID_PARAMETER;
    }
    UINTN KeyLength = (UINTN)(Equals - Text);
    auto *Key = (CHAR16 *)PoolAllocZeroed((KeyLength + 1) * sizeof(CHAR16));
    CHAR16 *Val = CopyText(Equals + 1);
    EnvVarNode *Node =
        (Key == nullptr || Val == nullptr) ? nullptr : NewNode(Key, Val, SHELL_VARIABLE_ATTRIBUTES_VOLATILE);
    if (Node == nullptr) {
      FreeIfSet(Key);
      FreeIfSet(Val);
      FreeEnvVarList(&Assignments);
      return EFI_OUT_OF_RESOURCES;
    }
    // The zeroed buffer has one character more than KeyLength, so the key ends up terminated.
    MemCopy(Key, Text, KeyLength * sizeof(CHAR16));
    ListAppend(&Assignments, &Node->Link);
  }
  // An empty array gives the command an empty environment: the set of shell variables
  // is always exactly the assignments given.
  return StoreEnvVarList(&Assignments);
}

EFI_STATUS ShellVariableIsVolatile(CONST CHAR16 *Name, BOOLEAN *Volatile) {
  if (Name == nullptr || Volatile == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 Attributes = 0;
  UINTN Size = 0;
  // Size 0 makes an existing variable answer EFI_BUFFER_TOO_SMALL with the size needed; the second
  // call then reads the attributes along with the data, which is discarded.
  EFI_STATUS Status = gRT->GetVariable((CHAR16 *)Name, &gEnvVarNamespaceGuid, &Attributes, &Size, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    VOID *Buffer = PoolAllocZeroed(Size);
    if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    Status = gRT->GetVariable((CHAR16 *)Name, &gEnvVarNamespaceGuid, &Attributes, &Size, Buffer);
    FreeIfSet(Buffer);
  }
  // Also catches a variable that disappeared between the two calls.
  if (Status == EFI_NOT_FOUND) {
    *Volatile = TRUE;
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) return Status;
  *Volatile = (Attributes & EFI_VARIABLE_NON_VOLATILE) == 0;
  return EFI_SUCCESS;
}
