// dmpstore: lists, deletes, saves and restores UEFI variables chosen by a name pattern
// and a vendor GUID. A save file is a sequence of records, each name and value with its
// GUID, attributes and a CRC-32; a load sets nothing unless the whole file is sound.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <Protocol/SimpleFileSystem.h>

#include "Debug1Commands.h"

namespace {

CONST CHAR16 kCommand[] = u"dmpstore";
// The save file is written beside its final name and renamed only once it is complete.
CONST CHAR16 kPartialSuffix[] = u".dmpstore-new";

enum class Operation { Display, Delete, Save, Load };

// What one run selects and does.
struct Selection {
  Operation Op = Operation::Display;
  CONST CHAR16 *Pattern = nullptr;  // none: every name
  CONST EFI_GUID *Guid = nullptr;   // none: every GUID
  BOOLEAN Sfo = FALSE;
  SHELL_FILE_HANDLE File = nullptr;  // the save file being written, or the load file
  BOOLEAN Found = FALSE;
};

// Save-file record layout: NameSize, DataSize, Name, VendorGuid, Attributes, Data, Crc32.
constexpr UINT64 kRecordFixedSize = 32;  // the two sizes, GUID, attributes and CRC

// A record read back from a save file: name and data follow the node in one allocation.
constexpr UINT32 kLoadedSignature = 0x7373645F;  // "_dss" in memory order
struct DmpstoreLoadedVariable {
  UINT32 Signature;
  CHAR16 *Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  UINT32 DataSize;
  VOID *Data;
  ListLink Link;
};

DmpstoreLoadedVariable *LoadedOf(ListLink *Link) {
  DmpstoreLoadedVariable *Node = BASE_CR(Link, DmpstoreLoadedVariable, Link);
  ASSERT(Node->Signature == kLoadedSignature);
  return Node;
}

BOOLEAN Selected(CONST Selection &Sel, CONST CHAR16 *Name, CONST EFI_GUID *Guid) {
  if (Sel.Pattern != nullptr &&
      (mCollation == nullptr || !mCollation->MetaiMatch(mCollation, (CHAR16 *)Name, (CHAR16 *)Sel.Pattern))) {
    return FALSE;
  }
  return Sel.Guid == nullptr || CompareGuid(Sel.Guid, Guid);
}

SHELL_STATUS ShellStatusOfLevel(EFI_STATUS Status) {
  if (!EFI_ERROR(Status)) return SHELL_SUCCESS;
  if (Status == EFI_DEVICE_ERROR) return SHELL_DEVICE_ERROR;
  if (Status == EFI_SECURITY_VIOLATION) return SHELL_SECURITY_VIOLATION;
  return SHELL_NOT_READY;
}

// The attribute bits as text ("NV+RT+BS", ...), a new pool string; null without memory.
CHAR16 *VariableAttributeText(UINT32 Attributes) {
  CONST UINTN Capacity = 32;
  CHAR16 *Text = (CHAR16 *)PoolAllocZeroed(Capacity * sizeof(CHAR16));
  if (Text == nullptr) return nullptr;
  if ((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) WideAppendChecked(Text, Capacity, u"+NV");
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) {
    WideAppendChecked(Text, Capacity, u"+RT+BS");
  } else if ((Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0) {
    WideAppendChecked(Text, Capacity, u"+BS");
  }
  if ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) WideAppendChecked(Text, Capacity, u"+HR");
  if ((Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) WideAppendChecked(Text, Capacity, u"+AW");
  if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
    WideAppendChecked(Text, Capacity, u"+AT");
  }
  if (Text[0] == 0) {
    WideCopyChecked(Text, Capacity, u"Invalid");
  } else {
    UINTN Length = StrLen(Text);
    MemCopy(Text, Text + 1, Length * sizeof(CHAR16));  // drops the leading "+", moves the terminator
  }
  return Text;
}

VOID PrintVariableHeader(CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                         BOOLEAN UseGuidName) {
  zorn::PoolString AttributeText(VariableAttributeText(Attributes));
  CONST CHAR16 *Shown = AttributeText ? AttributeText.get() : u"";
  CONST CHAR16 *GuidName = nullptr;
  if (UseGuidName && mShellProtocol != nullptr && !EFI_ERROR(mShellProtocol->GetGuidName(Guid, &GuidName)) &&
      GuidName != nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_DMPSTORE_HEADER_NAMED, mDebug1HiiHandle, Shown, GuidName, Name,
                    DataSize);
  } else {
    PrintHiiMessage(-1, -1, nullptr, STR_DMPSTORE_HEADER, mDebug1HiiHandle, Shown, Guid, Name, DataSize);
  }
}

EFI_STATUS DisplaySfo(CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                      CONST UINT8 *Data) {
  // Upper-case digits, as every hexadecimal conversion of the print engine gives them.
  static CONST CHAR16 kHex[] = u"0123456789ABCDEF";
  zorn::PoolString Text(PoolAllocZeroed(4 * DataSize + 2));
  if (!Text) return EFI_OUT_OF_RESOURCES;
  for (UINTN Index = 0; Index < DataSize; Index++) {
    Text[Index * 2] = kHex[Data[Index] >> 4];
    Text[Index * 2 + 1] = kHex[Data[Index] & 0xF];
  }
  PrintHiiMessage(-1, -1, nullptr, STR_DMPSTORE_SFO_ITEM, mDebug1HiiHandle, Name, Guid, Attributes, DataSize,
                  Text.get());
  return EFI_SUCCESS;
}

// Appends one record to the save file.
EFI_STATUS SaveRecord(SHELL_FILE_HANDLE File, CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 Attributes,
                      UINTN DataSize, CONST VOID *Data) {
  UINTN NameSize = StrSize(Name);
  if (NameSize > MAX_UINT32 || DataSize > MAX_UINT32 - NameSize - kRecordFixedSize)
    return EFI_BAD_BUFFER_SIZE;
  UINTN RecordSize = (UINTN)kRecordFixedSize + NameSize + DataSize;
  zorn::PoolPtr<UINT8[]> Owner(PoolAlloc(RecordSize));
  UINT8 *Record = Owner.get();
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  StoreU32Unaligned((UINT32 *)Record, (UINT32)NameSize);
  StoreU32Unaligned((UINT32 *)(Record + 4), (UINT32)DataSize);
  MemCopy(Record + 8, Name, NameSize);
  MemCopy(Record + 8 + NameSize, Guid, sizeof(EFI_GUID));
  StoreU32Unaligned((UINT32 *)(Record + 24 + NameSize), Attributes);
  MemCopy(Record + 28 + NameSize, Data, DataSize);
  UINT32 Crc = 0;
  EFI_STATUS Status = gBS->CalculateCrc32(Record, RecordSize - 4, &Crc);
  if (EFI_ERROR(Status)) return Status;
  StoreU32Unaligned((UINT32 *)(Record + RecordSize - 4), Crc);
  UINTN Written = RecordSize;
  Status = WriteOpenFile(File, &Written, Record);
  return !EFI_ERROR(Status) && Written != RecordSize ? EFI_DEVICE_ERROR : Status;
}

// Handles one selected variable; the status of this variable's step.
EFI_STATUS HandleVariable(Selection &Sel, CONST CHAR16 *Name, CONST EFI_GUID *Guid) {
  UINT32 Attributes = 0;
  UINTN DataSize = 0;
  zorn::PoolPtr<UINT8[]> Owner;
  EFI_STATUS Status = gRT->GetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, &Attributes, &DataSize, nullptr);
  BOOLEAN Read = FALSE;
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Owner.reset((UINT8 *)PoolAlloc(DataSize));
    Status = !Owner ? EFI_OUT_OF_RESOURCES
                    : gRT->GetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, &Attributes, &DataSize, Owner.get());
    Read = !EFI_ERROR(Status);
  }
  UINT8 *Data = Owner.get();
  if (Sel.Op == Operation::Display && Read) {
    if (Sel.Sfo) {
      Status = DisplaySfo(Name, Guid, Attributes, DataSize, Data);
    } else {
      PrintVariableHeader(Name, Guid, Attributes, DataSize, TRUE);
      PrintHexRows(2, 0, DataSize, Data);
    }
  } else if (Sel.Op == Operation::Save && Read) {
    PrintVariableHeader(Name, Guid, Attributes, DataSize, FALSE);
    Status = SaveRecord(Sel.File, Name, Guid, Attributes, DataSize, Data);
  } else if (Sel.Op == Operation::Delete) {
    EFI_STATUS Deleted = gRT->SetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, Attributes, 0, nullptr);
    if (!Sel.Sfo) {
      PrintHiiMessage(-1, -1, nullptr, STR_DMPSTORE_DELETE, mDebug1HiiHandle, Guid, Name, Deleted);
    } else if (!EFI_ERROR(Deleted)) {
      PrintHiiMessage(-1, -1, nullptr, STR_DMPSTORE_SFO_DELETED, mDebug1HiiHandle, Name, Guid);
    }
  }
  return Status;
}

// One enumerated variable.
struct VariableKey {
  CHAR16 *Name;
  EFI_GUID Guid;
};

struct KeyList {
  VariableKey *Keys = nullptr;
  UINTN Count = 0;
  UINTN Capacity = 0;
  ~KeyList() {
    for (UINTN Index = 0; Index < Count; Index++) PoolFree(Keys[Index].Name);
    if (Keys != nullptr) PoolFree(Keys);
  }
  BOOLEAN Add(CONST CHAR16 *Name, CONST EFI_GUID &Guid) {
    if (Count == Capacity) {
      UINTN NewCapacity = Capacity == 0 ? 64 : Capacity * 2;
      VariableKey *Grown =
          (VariableKey *)PoolRealloc(Capacity * sizeof(VariableKey), NewCapacity * sizeof(VariableKey), Keys);
      if (Grown == nullptr) return FALSE;
      Keys = Grown;
      Capacity = NewCapacity;
    }
    CHAR16 *Copy = (CHAR16 *)PoolAllocateCopy(StrSize(Name), Name);
    if (Copy == nullptr) return FALSE;
    Keys[Count++] = {Copy, Guid};
    return TRUE;
  }
};

// Enumerates every variable into Keys. SHELL_SUCCESS at the end of the enumeration,
// SHELL_DEVICE_ERROR when it failed (what was enumerated before stays in Keys), or
// SHELL_ABORTED on the break key.
SHELL_STATUS EnumerateVariables(KeyList &Keys) {
  UINTN BufferSize = 64 * sizeof(CHAR16);
  zorn::PoolString Name(PoolAllocZeroed(BufferSize));
  if (!Name) return SHELL_DEVICE_ERROR;
  EFI_GUID Guid = {};
  while (TRUE) {
    if (BreakKeyPressed()) return SHELL_ABORTED;
    UINTN Size = BufferSize;
    EFI_STATUS Status = gRT->GetNextVariableName(&Size, Name.get(), &Guid);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // On failure the old buffer stays allocated, and its owner still frees it.
      CHAR16 *Grown = (CHAR16 *)PoolRealloc(BufferSize, Size, Name.get());
      if (Grown == nullptr) return SHELL_DEVICE_ERROR;
      (VOID) Name.release();
      Name.reset(Grown);
      BufferSize = Size;
      Status = gRT->GetNextVariableName(&Size, Name.get(), &Guid);
    }
    if (Status == EFI_NOT_FOUND) return SHELL_SUCCESS;
    if (EFI_ERROR(Status) ||
        StrnLenS(Name.get(), BufferSize / sizeof(CHAR16)) >= BufferSize / sizeof(CHAR16) ||
        !Keys.Add(Name.get(), Guid)) {
      return SHELL_DEVICE_ERROR;
    }
  }
}

// The whole enumeration completes first; the variables are then handled from the last
// enumerated to the first, so that deleting one never disturbs the enumeration.
SHELL_STATUS VisitVariablesLastFirst(Selection &Sel) {
  KeyList Keys;
  SHELL_STATUS Result = EnumerateVariables(Keys);
  if (Result == SHELL_ABORTED) return Result;
  for (UINTN Index = Keys.Count; Index > 0; Index--) {
    if (BreakKeyPressed()) return SHELL_ABORTED;
    VariableKey &Key = Keys.Keys[Index - 1];
    if (!Selected(Sel, Key.Name, &Key.Guid)) continue;
    Sel.Found = TRUE;
    SHELL_STATUS Level = ShellStatusOfLevel(HandleVariable(Sel, Key.Name, &Key.Guid));
    if (Level != SHELL_SUCCESS) Result = Level;
  }
  return Result;
}

// A save file can hold thousands of records. The checked list routines walk the whole
// list on every call, so the loaded list is built, walked and freed through its links
// directly; it is this command's own.
VOID AppendLoaded(ListLink *Head, ListLink *Link) {
  Link->ForwardLink = Head;
  Link->BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = Link;
  Head->BackLink = Link;
}

VOID FreeLoadedList(ListLink *Head) {
  ASSERT(InternalBaseLibIsListValid(Head));
  while (Head->ForwardLink != Head) {
    ListLink *Link = Head->ForwardLink;
    DmpstoreLoadedVariable *Node = LoadedOf(Link);
    Head->ForwardLink = Link->ForwardLink;
    Head->ForwardLink->BackLink = Head;
    PoolFree(Node);
  }
}

enum class LoadOutcome { Sound, BadFormat, OutOfMemory };

// Reads one record at the file's current position into a new node. Every size is
// checked against Remaining, the bytes left in the file, before anything is read or
// allocated for it.
LoadOutcome ReadOneRecord(SHELL_FILE_HANDLE File, UINT64 Remaining, UINT64 *RecordLength,
                          DmpstoreLoadedVariable **NodeOut) {
  *NodeOut = nullptr;
  if (Remaining < kRecordFixedSize) return LoadOutcome::BadFormat;
  UINT32 Sizes[2] = {};
  UINTN Size = sizeof(Sizes);
  if (EFI_ERROR(ReadOpenFile(File, &Size, Sizes)) || Size != sizeof(Sizes)) return LoadOutcome::BadFormat;
  UINT64 NameSize = Sizes[0], DataSize = Sizes[1];
  UINT64 Length = kRecordFixedSize + NameSize + DataSize;  // cannot wrap in 64 bits
  if (Length > Remaining) return LoadOutcome::BadFormat;
  // A name is UCS-2 ending in its only NUL character.
  if (NameSize < sizeof(CHAR16) || (NameSize % sizeof(CHAR16)) != 0) return LoadOutcome::BadFormat;

  zorn::PoolPtr<UINT8[]> Owner(PoolAlloc((UINTN)Length));
  UINT8 *Record = Owner.get();
  if (Record == nullptr) return LoadOutcome::OutOfMemory;
  MemCopy(Record, Sizes, sizeof(Sizes));
  Size = (UINTN)(Length - sizeof(Sizes));
  if (EFI_ERROR(ReadOpenFile(File, &Size, Record + sizeof(Sizes))) || Size != Length - sizeof(Sizes))
    return LoadOutcome::BadFormat;
  UINT32 Crc = 0;
  CONST CHAR16 *Name = (CONST CHAR16 *)(Record + 8);
  UINTN NameChars = (UINTN)NameSize / sizeof(CHAR16);
  if (EFI_ERROR(gBS->CalculateCrc32(Record, (UINTN)Length - 4, &Crc)) ||
      Crc != LoadU32Unaligned((UINT32 *)(Record + Length - 4)) ||
      StrnLenS(Name, NameChars) != NameChars - 1) {
    return LoadOutcome::BadFormat;
  }
  DmpstoreLoadedVariable *Node = (DmpstoreLoadedVariable *)PoolAllocZeroed(sizeof(DmpstoreLoadedVariable) +
                                                                           (UINTN)(NameSize + DataSize));
  if (Node == nullptr) return LoadOutcome::OutOfMemory;
  Node->Signature = kLoadedSignature;
  Node->Name = (CHAR16 *)(Node + 1);
  MemCopy(Node->Name, Name, (UINTN)NameSize);
  MemCopy(&Node->Guid, Record + 8 + NameSize, sizeof(EFI_GUID));
  Node->Attributes = LoadU32Unaligned((UINT32 *)(Record + 8 + NameSize + sizeof(EFI_GUID)));
  Node->DataSize = (UINT32)DataSize;
  Node->Data = (UINT8 *)Node->Name + NameSize;
  MemCopy(Node->Data, Record + 28 + NameSize, (UINTN)DataSize);
  *NodeOut = Node;
  *RecordLength = Length;
  return LoadOutcome::Sound;
}

SHELL_STATUS LoadVariables(Selection &Sel) {
  UINT64 FileSize = 0;
  if (EFI_ERROR(FileSizeOf(Sel.File, &FileSize))) return SHELL_SUCCESS;
  ListLink Loaded;
  ListInit(&Loaded);
  zorn::ScopeExit FreeLoaded([&Loaded] { FreeLoadedList(&Loaded); });
  UINT64 Position = 0;
  LoadOutcome Outcome = LoadOutcome::Sound;
  while (Position < FileSize && Outcome == LoadOutcome::Sound) {
    UINT64 Length = 0;
    DmpstoreLoadedVariable *Node = nullptr;
    Outcome = ReadOneRecord(Sel.File, FileSize - Position, &Length, &Node);
    if (Outcome != LoadOutcome::Sound) break;
    AppendLoaded(&Loaded, &Node->Link);
    Position += Length;
  }
  if (Outcome != LoadOutcome::Sound || Position != FileSize) {
    // The file is all or nothing: a damaged record anywhere sets no variable.
    PrintHiiMessage(-1, -1, nullptr, STR_DMPSTORE_BAD_FORMAT, mDebug1HiiHandle, kCommand);
    return Outcome == LoadOutcome::OutOfMemory ? SHELL_OUT_OF_RESOURCES : SHELL_SUCCESS;
  }
  ASSERT(InternalBaseLibIsListValid(&Loaded));
  for (ListLink *Link = Loaded.ForwardLink; Link != &Loaded; Link = Link->ForwardLink) {
    DmpstoreLoadedVariable *Node = LoadedOf(Link);
    if (!Selected(Sel, Node->Name, &Node->Guid)) continue;
    PrintVariableHeader(Node->Name, &Node->Guid, Node->Attributes, Node->DataSize, FALSE);
    Sel.Found = TRUE;
    EFI_STATUS Status =
        gRT->SetVariable(Node->Name, &Node->Guid, Node->Attributes, Node->DataSize, Node->Data);
    if (EFI_ERROR(Status)) {
      PrintHiiMessage(-1, -1, nullptr, STR_DMPSTORE_SET_FAILED, mDebug1HiiHandle, kCommand, Node->Name,
                      Status);
    }
  }
  return SHELL_SUCCESS;
}

VOID PrintNotFound(CONST Selection &Sel) {
  if (Sel.Pattern == nullptr && Sel.Guid == nullptr) {
    if (Sel.Sfo) {
      PrintHiiMessage(-1, -1, nullptr, STR_DMPSTORE_SFO_NONE, mDebug1HiiHandle);
    } else {
      PrintHiiMessage(-1, -1, nullptr, STR_DMPSTORE_NONE, mDebug1HiiHandle, kCommand);
    }
  } else if (Sel.Pattern == nullptr) {
    if (Sel.Sfo) {
      PrintHiiMessage(-1, -1, nullptr, STR_DMPSTORE_SFO_NONE_GUID, mDebug1HiiHandle, Sel.Guid);
    } else {
      PrintHiiMessage(-1, -1, nullptr, STR_DMPSTORE_NONE_GUID, mDebug1HiiHandle, kCommand, Sel.Guid);
    }
  } else if (Sel.Guid == nullptr) {
    if (Sel.Sfo) {
      PrintHiiMessage(-1, -1, nullptr, STR_DMPSTORE_SFO_NONE_NAME, mDebug1HiiHandle, Sel.Pattern);
    } else {
      PrintHiiMessage(-1, -1, nullptr, STR_DMPSTORE_NONE_NAME, mDebug1HiiHandle, kCommand, Sel.Pattern);
    }
  } else {
    PrintHiiMessage(-1, -1, nullptr, STR_DMPSTORE_NONE_GUID_NAME, mDebug1HiiHandle, kCommand, Sel.Guid,
                    Sel.Pattern);
  }
}

// The last element of a path: what a file in the same directory is renamed to.
CONST CHAR16 *LeafName(CONST CHAR16 *Path) {
  CONST CHAR16 *Leaf = Path;
  for (CONST CHAR16 *Cursor = Path; *Cursor != 0; Cursor++) {
    if (*Cursor == u'\\' || *Cursor == u'/' || *Cursor == u':') Leaf = Cursor + 1;
  }
  return Leaf;
}

// A save in progress: the records go to a partial file beside the target, which takes
// the target's place only when every record was written.
struct SaveTarget {
  CONST CHAR16 *Name = nullptr;
  zorn::PoolString PartialName;
  BOOLEAN TargetExists = FALSE;
};

// Checks the target and creates the partial file in Sel.File. SHELL_SUCCESS or the
// reported failure.
SHELL_STATUS BeginSave(SaveTarget &Target, Selection &Sel) {
  // The target must be a file that may be replaced: it is opened for writing.
  SHELL_FILE_HANDLE Existing = nullptr;
  EFI_STATUS Status = OpenByPathName(Target.Name, &Existing, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (!EFI_ERROR(Status)) {
    zorn::PoolPtr<EFI_FILE_INFO> Info(InfoOfOpenFile(Existing));
    CloseOpenFile(&Existing);
    if (!Info) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_CANNOT_OPEN, mDebug1HiiHandle, kCommand, Target.Name);
      return SHELL_INVALID_PARAMETER;
    }
    if ((Info->Attribute & EFI_FILE_DIRECTORY) != 0) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_IS_DIR, mDebug1HiiHandle, kCommand, Target.Name);
      return SHELL_INVALID_PARAMETER;
    }
    Target.TargetExists = TRUE;
  } else if (Status != EFI_NOT_FOUND) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_CANNOT_OPEN, mDebug1HiiHandle, kCommand, Target.Name);
    return SHELL_INVALID_PARAMETER;
  }
  UINTN Size = StrSize(Target.Name) + sizeof(kPartialSuffix);
  Target.PartialName.reset((CHAR16 *)PoolAllocZeroed(Size));
  if (!Target.PartialName) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_ALLOC_FAILED, mDebug1HiiHandle, kCommand);
    return SHELL_OUT_OF_RESOURCES;
  }
  WideCopyChecked(Target.PartialName.get(), Size / sizeof(CHAR16), Target.Name);
  WideAppendChecked(Target.PartialName.get(), Size / sizeof(CHAR16), kPartialSuffix);
  // A partial file left by an earlier run that stopped half-way starts again empty.
  SHELL_FILE_HANDLE Partial = nullptr;
  Status = OpenByPathName(Target.PartialName.get(), &Partial, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (!EFI_ERROR(Status) && EFI_ERROR(DeleteOpenFile(&Partial))) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_CANNOT_DELETE, mDebug1HiiHandle, kCommand,
                    Target.PartialName.get());
    return SHELL_INVALID_PARAMETER;
  }
  Status = OpenByPathName(Target.PartialName.get(), &Sel.File,
                          EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
  if (EFI_ERROR(Status)) {
    Sel.File = nullptr;
    PrintHiiMessage(-1, -1, nullptr, STR_D1_CANNOT_OPEN, mDebug1HiiHandle, kCommand, Target.Name);
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

// Renames the open partial file to the target's name.
EFI_STATUS RenameOpenFile(SHELL_FILE_HANDLE File, CONST CHAR16 *NewLeaf) {
  zorn::PoolPtr<EFI_FILE_INFO> Info(InfoOfOpenFile(File));
  if (!Info) return EFI_DEVICE_ERROR;
  UINTN NewSize = SIZE_OF_EFI_FILE_INFO + StrSize(NewLeaf);
  zorn::PoolPtr<EFI_FILE_INFO> Renamed(PoolAllocZeroed(NewSize));
  if (!Renamed) return EFI_OUT_OF_RESOURCES;
  MemCopy(Renamed.get(), Info.get(), SIZE_OF_EFI_FILE_INFO);
  Renamed->Size = NewSize;
  MemCopy(Renamed->FileName, NewLeaf, StrSize(NewLeaf));
  return mShellProtocol->SetFileInfo(File, Renamed.get());
}

// Ends a save: with Keep the partial file replaces the target, otherwise it is removed
// and the target (if any) is left as it was.
SHELL_STATUS FinishSave(SaveTarget &Target, Selection &Sel, BOOLEAN Keep) {
  SHELL_STATUS Result = SHELL_SUCCESS;
  if (Sel.File == nullptr) return Result;
  if (!Keep) {
    DeleteOpenFile(&Sel.File);
    Sel.File = nullptr;
    return Result;
  }
  if (Target.TargetExists) {
    SHELL_FILE_HANDLE Old = nullptr;
    if (EFI_ERROR(OpenByPathName(Target.Name, &Old, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0)) ||
        EFI_ERROR(DeleteOpenFile(&Old))) {
      // The old file stays; the new records are kept under the partial name.
      PrintHiiMessage(-1, -1, nullptr, STR_D1_CANNOT_DELETE, mDebug1HiiHandle, kCommand, Target.Name);
      CloseOpenFile(&Sel.File);
      Sel.File = nullptr;
      return SHELL_ACCESS_DENIED;
    }
  }
  if (EFI_ERROR(RenameOpenFile(Sel.File, LeafName(Target.Name)))) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_WRITE_ERROR, mDebug1HiiHandle, kCommand, Target.Name);
    Result = SHELL_DEVICE_ERROR;
  }
  CloseOpenFile(&Sel.File);
  Sel.File = nullptr;
  return Result;
}

// Checks the options; SHELL_SUCCESS with Sel filled in, or the reported failure.
SHELL_STATUS ReadSelection(ListLink *Arguments, Selection &Sel, EFI_GUID *GuidStorage,
                           CONST CHAR16 **SaveName, CONST CHAR16 **LoadName) {
  BOOLEAN All = OptionIsPresent(Arguments, u"-all");
  BOOLEAN HasGuid = OptionIsPresent(Arguments, u"-guid");
  BOOLEAN Save = OptionIsPresent(Arguments, u"-s");
  BOOLEAN Load = OptionIsPresent(Arguments, u"-l");
  BOOLEAN Delete = OptionIsPresent(Arguments, u"-d");
  Sel.Sfo = OptionIsPresent(Arguments, u"-sfo");
  if (CountPositionalArguments(Arguments) > 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_MANY, mDebug1HiiHandle, kCommand);
    return SHELL_INVALID_PARAMETER;
  }
  if (All && HasGuid) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_FLAGS_CONFLICT, mDebug1HiiHandle, kCommand, u"-all", u"-guid");
    return SHELL_INVALID_PARAMETER;
  }
  if (Save && Load) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_FLAGS_CONFLICT, mDebug1HiiHandle, kCommand, u"-l", u"-s");
    return SHELL_INVALID_PARAMETER;
  }
  if ((Save || Load) && Delete) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_FLAGS_CONFLICT, mDebug1HiiHandle, kCommand, u"-l or -s", u"-d");
    return SHELL_INVALID_PARAMETER;
  }
  if ((Save || Load) && Sel.Sfo) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_FLAGS_CONFLICT, mDebug1HiiHandle, kCommand, u"-l or -s", u"-sfo");
    return SHELL_INVALID_PARAMETER;
  }
  if (!All) {
    if (HasGuid) {
      CONST CHAR16 *GuidText = OptionValueText(Arguments, u"-guid");
      if (GuidText == nullptr) {
        PrintHiiMessage(-1, -1, nullptr, STR_D1_MISSING_FLAG_VALUE, mDebug1HiiHandle, kCommand, u"-guid");
        return SHELL_INVALID_PARAMETER;
      }
      if (StrnLenS(GuidText, 37) != 36 || EFI_ERROR(TextToGuid(GuidText, GuidStorage))) {
        PrintHiiMessage(-1, -1, nullptr, STR_D1_INVALID_ARG, mDebug1HiiHandle, kCommand, GuidText);
        return SHELL_INVALID_PARAMETER;
      }
    } else {
      GuidCopy(GuidStorage, &gEfiGlobalVariableGuid);
    }
    Sel.Guid = GuidStorage;
  }
  Sel.Pattern = PositionalArgument(Arguments, 1);
  if (Save) {
    *SaveName = OptionValueText(Arguments, u"-s");
    if (*SaveName == nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_MISSING_FLAG_VALUE, mDebug1HiiHandle, kCommand, u"-s");
      return SHELL_INVALID_PARAMETER;
    }
    Sel.Op = Operation::Save;
  } else if (Load) {
    *LoadName = OptionValueText(Arguments, u"-l");
    if (*LoadName == nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_MISSING_FLAG_VALUE, mDebug1HiiHandle, kCommand, u"-l");
      return SHELL_INVALID_PARAMETER;
    }
    Sel.Op = Operation::Load;
  } else {
    Sel.Op = Delete ? Operation::Delete : Operation::Display;
  }
  return SHELL_SUCCESS;
}

SHELL_STATUS OpenLoadFile(CONST CHAR16 *Name, Selection &Sel) {
  if (EFI_ERROR(OpenByPathName(Name, &Sel.File, EFI_FILE_MODE_READ, 0))) {
    Sel.File = nullptr;
    PrintHiiMessage(-1, -1, nullptr, STR_D1_CANNOT_OPEN, mDebug1HiiHandle, kCommand, Name);
    return SHELL_INVALID_PARAMETER;
  }
  zorn::PoolPtr<EFI_FILE_INFO> Info(InfoOfOpenFile(Sel.File));
  if (!Info) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_CANNOT_OPEN, mDebug1HiiHandle, kCommand, Name);
    return SHELL_DEVICE_ERROR;
  }
  if ((Info->Attribute & EFI_FILE_DIRECTORY) != 0) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_IS_DIR, mDebug1HiiHandle, kCommand, Name);
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandDmpstore(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  static CONST ShellOptionSpec kOptions[] = {
      {u"-d", OptionFlag},     {u"-l", OptionValue},  {u"-s", OptionValue},     {u"-all", OptionFlag},
      {u"-guid", OptionValue}, {u"-sfo", OptionFlag}, {nullptr, OptionTableEnd}};
  ListLink *Arguments = nullptr;
  SHELL_STATUS Result = Debug1ParseCommandLine(kCommand, kOptions, TRUE, &Arguments);
  if (Result != SHELL_SUCCESS) return Result;
  zorn::ScopeExit ReleaseArguments([Arguments] { ReleaseArgumentList(Arguments); });

  Selection Sel;
  EFI_GUID Guid = {};
  SaveTarget Target;
  CONST CHAR16 *LoadName = nullptr;
  Result = ReadSelection(Arguments, Sel, &Guid, &Target.Name, &LoadName);
  if (Result == SHELL_SUCCESS && Sel.Op == Operation::Save) Result = BeginSave(Target, Sel);
  if (Result == SHELL_SUCCESS && Sel.Op == Operation::Load) Result = OpenLoadFile(LoadName, Sel);

  if (Result == SHELL_SUCCESS) {
    if (Sel.Op == Operation::Save) {
      PrintHiiMessage(-1, -1, nullptr, STR_DMPSTORE_SAVE, mDebug1HiiHandle, Target.Name);
    } else if (Sel.Op == Operation::Load) {
      PrintHiiMessage(-1, -1, nullptr, STR_DMPSTORE_LOAD, mDebug1HiiHandle, LoadName);
    }
    if (Sel.Sfo) PrintHiiMessage(-1, -1, nullptr, STR_D1_SFO_HEADER, mDebug1HiiHandle, kCommand);
    Result = Sel.Op == Operation::Load ? LoadVariables(Sel) : VisitVariablesLastFirst(Sel);
    if (!Sel.Found) {
      if (Result == SHELL_OUT_OF_RESOURCES) {
        PrintHiiMessage(-1, -1, nullptr, STR_D1_ALLOC_FAILED, mDebug1HiiHandle, kCommand);
      } else {
        PrintNotFound(Sel);
        Result = SHELL_NOT_FOUND;
      }
    }
  }
  if (Sel.Op == Operation::Save) {
    // A failed walk keeps the previous save file as it was.
    if (Result != SHELL_SUCCESS && Sel.Found) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_WRITE_ERROR, mDebug1HiiHandle, kCommand, Target.Name);
    }
    SHELL_STATUS Finished = FinishSave(Target, Sel, Result == SHELL_SUCCESS);
    if (Result == SHELL_SUCCESS) Result = Finished;
  } else if (Sel.File != nullptr) {
    CloseOpenFile(&Sel.File);
  }
  return Result;
}
