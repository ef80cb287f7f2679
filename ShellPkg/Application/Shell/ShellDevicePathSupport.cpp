#include "ShellDevicePathSupport.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DevicePathToText.h>

#include "ShellCoreText.h"

namespace shell_core {

UINTN DpSize(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return 0;
  UINTN Size = 0;
  CONST EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  for (UINTN Count = 0; Count < kMaxDevicePathNodes; Count++) {
    UINTN Length = DpNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return 0;
    Size += Length;
    if (DpIsEnd(Node)) return Size;
    Node = DpNextNode(Node);
  }
  return 0;
}

EFI_DEVICE_PATH_PROTOCOL *DpClone(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = DpSize(Path);
  if (Size == 0) return nullptr;
  return (EFI_DEVICE_PATH_PROTOCOL *)PoolAllocateCopy(Size, Path);
}

EFI_DEVICE_PATH_PROTOCOL *DpNewEnd() {
  auto *End = (EFI_DEVICE_PATH_PROTOCOL *)PoolAlloc(END_DEVICE_PATH_LENGTH);
  if (End != nullptr) DpFillEnd(End);
  return End;
}

EFI_DEVICE_PATH_PROTOCOL *DpAppendPath(CONST EFI_DEVICE_PATH_PROTOCOL *First,
                                       CONST EFI_DEVICE_PATH_PROTOCOL *Second) {
  UINTN FirstSize = DpSize(First);
  UINTN SecondSize = DpSize(Second);
  if ((First != nullptr && FirstSize == 0) || (Second != nullptr && SecondSize == 0)) return nullptr;
  UINTN FirstBody = FirstSize == 0 ? 0 : FirstSize - END_DEVICE_PATH_LENGTH;
  UINTN SecondBody = SecondSize == 0 ? 0 : SecondSize - END_DEVICE_PATH_LENGTH;
  auto *Result = (UINT8 *)PoolAlloc(FirstBody + SecondBody + END_DEVICE_PATH_LENGTH);
  if (Result == nullptr) return nullptr;
  if (FirstBody != 0) MemCopy(Result, First, FirstBody);
  if (SecondBody != 0) MemCopy(Result + FirstBody, Second, SecondBody);
  DpFillEnd((EFI_DEVICE_PATH_PROTOCOL *)(Result + FirstBody + SecondBody));
  return (EFI_DEVICE_PATH_PROTOCOL *)Result;
}

EFI_DEVICE_PATH_PROTOCOL *DpAppendNode(CONST EFI_DEVICE_PATH_PROTOCOL *First,
                                       CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node == nullptr) return DpAppendPath(First, nullptr);
  UINTN NodeLength = DpNodeLength(Node);
  if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
  auto *Single = (UINT8 *)PoolAlloc(NodeLength + END_DEVICE_PATH_LENGTH);
  if (Single == nullptr) return nullptr;
  MemCopy(Single, Node, NodeLength);
  DpFillEnd((EFI_DEVICE_PATH_PROTOCOL *)(Single + NodeLength));
  EFI_DEVICE_PATH_PROTOCOL *Result = DpAppendPath(First, (EFI_DEVICE_PATH_PROTOCOL *)Single);
  PoolFree(Single);
  return Result;
}

EFI_DEVICE_PATH_PROTOCOL *DpMakeFilePath(CONST CHAR16 *Name) {
  UINTN NameSize = TextSize(Name);
  UINTN NodeLength = NameSize + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  if (NodeLength >= 0x10000) return nullptr;
  auto *Path = (UINT8 *)PoolAllocZeroed(NodeLength + END_DEVICE_PATH_LENGTH);
  if (Path == nullptr) return nullptr;
  auto *Node = (EFI_DEVICE_PATH_PROTOCOL *)Path;
  Node->Type = MEDIA_DEVICE_PATH;
  Node->SubType = MEDIA_FILEPATH_DP;
  DpSetNodeLength(Node, NodeLength);
  if (Name != nullptr) MemCopy(Path + sizeof(EFI_DEVICE_PATH_PROTOCOL), Name, NameSize);
  DpFillEnd((EFI_DEVICE_PATH_PROTOCOL *)(Path + NodeLength));
  return Node;
}

CHAR16 *DevicePathAsText(CONST EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  if (Path == nullptr || gBS == nullptr || gBS->LocateProtocol == nullptr) return nullptr;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr, (VOID **)&ToText)) ||
      ToText == nullptr) {
    return nullptr;
  }
  if (DpSize(Path) == 0) return nullptr;
  return ToText->ConvertDevicePathToText(Path, DisplayOnly, AllowShortcuts);
}

INTN CompareDevicePathsAsText(EFI_DEVICE_PATH_PROTOCOL *CONST *First,
                              EFI_DEVICE_PATH_PROTOCOL *CONST *Second) {
  CONST EFI_DEVICE_PATH_PROTOCOL *A = First == nullptr ? nullptr : *First;
  CONST EFI_DEVICE_PATH_PROTOCOL *B = Second == nullptr ? nullptr : *Second;
  if (A == nullptr && B == nullptr) return 0;
  if (A == nullptr) return -1;
  if (B == nullptr) return 1;
  CHAR16 *TextA = DevicePathAsText(A);
  CHAR16 *TextB = DevicePathAsText(B);
  INTN Result;
  if (TextA == nullptr) {
    Result = -1;
  } else if (TextB == nullptr) {
    Result = 1;
  } else {
    Result = TextCollate(TextA, TextB);
  }
  if (TextA != nullptr) PoolFree(TextA);
  if (TextB != nullptr) PoolFree(TextB);
  return Result;
}

VOID QuickSortEntries(EFI_DEVICE_PATH_PROTOCOL **Entries, UINTN Count) {
  // Insertion sort: the tables are a handful of devices long, and it keeps equal
  // texts in their found order.
  for (UINTN Index = 1; Index < Count; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Moving = Entries[Index];
    UINTN Place = Index;
    while (Place > 0 && CompareDevicePathsAsText(&Entries[Place - 1], &Moving) > 0) {
      Entries[Place] = Entries[Place - 1];
      Place--;
    }
    Entries[Place] = Moving;
  }
}

EFI_DEVICE_PATH_PROTOCOL *GetHandleDevicePath(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (Handle == nullptr) return nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, (VOID **)&Path))) return nullptr;
  return Path;
}

EFI_HANDLE *HandlesWithProtocol(EFI_GUID *Protocol) {
  UINTN Size = 0;
  EFI_LOCATE_SEARCH_TYPE Search = Protocol == nullptr ? AllHandles : ByProtocol;
  EFI_STATUS Status = gBS->LocateHandle(Search, Protocol, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return nullptr;
  auto *Handles = (EFI_HANDLE *)PoolAllocZeroed(Size + sizeof(EFI_HANDLE));
  if (Handles == nullptr) return nullptr;
  Status = gBS->LocateHandle(Search, Protocol, nullptr, &Size, Handles);
  if (EFI_ERROR(Status)) {
    PoolFree(Handles);
    return nullptr;
  }
  Handles[Size / sizeof(EFI_HANDLE)] = nullptr;
  return Handles;
}

EFI_STATUS LocateDeviceOnPath(EFI_GUID *Protocol, CONST EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Device,
                              CONST EFI_DEVICE_PATH_PROTOCOL **Rest) {
  if (Path == nullptr || Device == nullptr || DpSize(Path) == 0) return EFI_INVALID_PARAMETER;
  auto *Walk = (EFI_DEVICE_PATH_PROTOCOL *)Path;
  EFI_STATUS Status = gBS->LocateDevicePath(Protocol, &Walk, Device);
  if (!EFI_ERROR(Status) && Rest != nullptr) *Rest = Walk;
  return Status;
}

EFI_UNICODE_COLLATION_PROTOCOL *ShellCollation() {
  EFI_UNICODE_COLLATION_PROTOCOL *Collation = nullptr;
  if (gBS == nullptr || gBS->LocateProtocol == nullptr) return nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiUnicodeCollation2ProtocolGuid, nullptr, (VOID **)&Collation)) &&
      Collation != nullptr) {
    return Collation;
  }
  Collation = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiUnicodeCollationProtocolGuid, nullptr, (VOID **)&Collation))) {
    return Collation;
  }
  return nullptr;
}

INTN TextCollate(CONST CHAR16 *First, CONST CHAR16 *Second) {
  EFI_UNICODE_COLLATION_PROTOCOL *Collation = ShellCollation();
  if (Collation != nullptr) return Collation->StriColl(Collation, (CHAR16 *)First, (CHAR16 *)Second);
  return TextCompareNoCase(First, Second);
}

namespace {

// Plain matcher used when no collation interface exists: "*" any run, "?" one
// character, "[abc]" / "[a-z]" one character of the set, letters without case.
BOOLEAN PlainMatch(CONST CHAR16 *Text, CONST CHAR16 *Pattern, UINTN Depth) {
  if (Depth > 64) return FALSE;
  while (*Pattern != 0) {
    if (*Pattern == u'*') {
      while (*Pattern == u'*') Pattern++;
      if (*Pattern == 0) return TRUE;
      for (; *Text != 0; Text++) {
        if (PlainMatch(Text, Pattern, Depth + 1)) return TRUE;
      }
      return FALSE;
    }
    if (*Text == 0) return FALSE;
    if (*Pattern == u'?') {
      Pattern++;
      Text++;
      continue;
    }
    if (*Pattern == u'[') {
      Pattern++;
      BOOLEAN Found = FALSE;
      CHAR16 Wanted = FoldCase(*Text);
      while (*Pattern != 0 && *Pattern != u']') {
        CHAR16 Low = FoldCase(*Pattern);
        CHAR16 High = Low;
        if (Pattern[1] == u'-' && Pattern[2] != 0 && Pattern[2] != u']') {
          High = FoldCase(Pattern[2]);
          Pattern += 2;
        }
        if (Wanted >= Low && Wanted <= High) Found = TRUE;
        Pattern++;
      }
      if (*Pattern == u']') Pattern++;
      if (!Found) return FALSE;
      Text++;
      continue;
    }
    if (FoldCase(*Pattern) != FoldCase(*Text)) return FALSE;
    Pattern++;
    Text++;
  }
  return *Text == 0;
}

}  // namespace

BOOLEAN TextMetaMatch(CONST CHAR16 *Text, CONST CHAR16 *Pattern) {
  EFI_UNICODE_COLLATION_PROTOCOL *Collation = ShellCollation();
  if (Collation != nullptr) return Collation->MetaiMatch(Collation, (CHAR16 *)Text, (CHAR16 *)Pattern);
  return PlainMatch(Text, Pattern, 0);
}

}  // namespace shell_core
