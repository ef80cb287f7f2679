// map: shows the file-system mappings, creates a mapping for a handle or for the device
// of another mapping, deletes mappings, and re-creates or updates them. The mapping list
// itself belongs to the shell core; this command reaches it through the shell protocol's
// mapping members, and through the core's routines that build default and consistent
// names.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HandleParsingLib.h>
#include <Library/HiiLib.h>
#include <Library/SortLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DevicePath.h>

#include "../../Application/Shell/ShellMappings.h"
#include "CommandSteps.h"

namespace {

// Dispatches one of three actions on the shell's mappings: deleting by pattern, showing a table,
// or giving a device a new name. Deleting and showing both walk device handles, ask the shell
// protocol for the names of each handle's device path as one ";"-separated list, and search that
// list with FindInNameList. A TableRequest carries the display choices down to the single entry.
// Re-creating and updating run before the table is shown, so it reflects the new state, and a new
// mapping is confirmed by showing it.
CONST CHAR16 kMap[] = u"map";

// "-sfo" is a flag here, so that "map -sfo fs0" still names the mapping to show.
const ShellOptionSpec kMapOptions[] = {
    {u"-d", OptionValue}, {u"-r", OptionFlag},   {u"-v", OptionFlag},
    {u"-c", OptionFlag},  {u"-f", OptionFlag},   {u"-u", OptionFlag},
    {u"-t", OptionValue}, {u"-sfo", OptionFlag}, {nullptr, OptionTableEnd}};

// Names are tested against these after their trailing digits and ":" are trimmed. One hit is
// enough, so the order does not matter here, unlike in the list below.
CONST CHAR16 *const kConsistentPatterns[] = {u"HD*", u"CD*", u"F*", u"FP*"};
// The order in which a consistent name is chosen to head an entry.
CONST CHAR16 *const kConsistentPreference[] = {u"HD*", u"CD*", u"FP*", u"F*"};

// MetaiMatch ignores case, so "hd*" matches "HD0a:". Without a collation protocol nothing matches.
BOOLEAN Matches(CONST CHAR16 *Text, CONST CHAR16 *Pattern) {
  return mCollation != nullptr && mCollation->MetaiMatch(mCollation, (CHAR16 *)Text, (CHAR16 *)Pattern);
}

CHAR16 *CopyText(CONST CHAR16 *Text) {
  return (CHAR16 *)PoolAllocateCopy(StrSize(Text), Text);
}

// Text with ":" appended when it has none at its end.
CHAR16 *WithColon(CONST CHAR16 *Text) {
  UINTN Length = StrLen(Text);
  // "fs0" becomes "fs0:", while "fs0:" is copied unchanged. Either way the result is a new text,
  // so callers free it in both cases.
  if (Length > 0 && Text[Length - 1] == u':') return CopyText(Text);
  return AppendFormatted(nullptr, u"%s:", Text);
}

// Each element of a ";"-separated list, copied (and with TrimSuffix its trailing
// digits and ":" removed), compared with Pattern as a wildcard or exactly. The first
// match goes to *Found (when given).
BOOLEAN FindInNameList(CONST CHAR16 *List, CONST CHAR16 *Pattern, CHAR16 **Found, BOOLEAN Wildcard,
                       BOOLEAN TrimSuffix) {
  if (List == nullptr || Pattern == nullptr) return FALSE;
  for (CONST CHAR16 *Start = List; *Start != 0;) {
    CONST CHAR16 *End = Start;
    while (*End != 0 && *End != u';') End++;
    UINTN Length = (UINTN)(End - Start);
    // The zeroed extra character terminates the copy. When this allocation fails the search
    // reports no match.
    CHAR16 *Element = (CHAR16 *)PoolAllocZeroed((Length + 1) * sizeof(CHAR16));
    if (Element == nullptr) return FALSE;
    MemCopy(Element, Start, Length * sizeof(CHAR16));
    // Trims from the end while it sees digits or ":", so "FS12:" becomes "FS" and can be compared
    // exactly, while "HD0a1:" stops at the letter and becomes "HD0a".
    if (TrimSuffix) {
      while (Length > 0 &&
             (Element[Length - 1] == u':' || (Element[Length - 1] >= u'0' && Element[Length - 1] <= u'9')))
        Element[--Length] = 0;
    }
    BOOLEAN Hit = Wildcard ? Matches(Element, Pattern) : WideCompare(Element, Pattern) == 0;
    if (Hit) {
      // The match is handed over in the form that was compared, trimmed if TrimSuffix was set, and
      // the caller then owns it.
      if (Found != nullptr) {
        *Found = Element;
      } else {
        PoolFree(Element);
      }
      return TRUE;
    }
    PoolFree(Element);
    // Steps over the separator, or stays on the terminator so that the loop ends.
    Start = *End == u';' ? End + 1 : End;
  }
  return FALSE;
}

// An empty text passes, so a caller that needs at least one character checks the length itself.
BOOLEAN IsLetterDigitText(CONST CHAR16 *Text, UINTN Length) {
  for (UINTN Index = 0; Index < Length && Text[Index] != 0; Index++) {
    CHAR16 C = Text[Index];
    if (!((C >= u'a' && C <= u'z') || (C >= u'A' && C <= u'Z') || (C >= u'0' && C <= u'9'))) return FALSE;
  }
  return TRUE;
}

// The mapping names of a handle's device, or null.
CONST CHAR16 *NamesOfHandle(EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL **Path) {
  *Path = GetHandleDevicePath(Handle);
  if (*Path == nullptr) return nullptr;
  // GetMapFromDevicePath receives the address of a pointer and may move it along the path. A
  // separate variable keeps *Path at the start for callers that go on to print it.
  EFI_DEVICE_PATH_PROTOCOL *Walker = *Path;
  return mShellProtocol->GetMapFromDevicePath(&Walker);
}

// Removes one name per call, the first in the handle's list that matches. The pattern is compared
// with the whole name, colon included. EFI_NOT_FOUND covers both a device without names and one
// whose names do not match.
EFI_STATUS DeleteMappingOfHandle(CONST CHAR16 *Pattern, EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  CONST CHAR16 *Names = NamesOfHandle(Handle, &Path);
  CHAR16 *Name = nullptr;
  if (Names == nullptr || !FindInNameList(Names, Pattern, &Name, TRUE, FALSE)) return EFI_NOT_FOUND;
  // A null device path tells SetMap to delete the name. Name is a copy, so it does not depend on
  // the list that this call changes.
  EFI_STATUS Status = mShellProtocol->SetMap(nullptr, Name);
  PoolFree(Name);
  return Status;
}

// The handles carrying Protocol, or null (and *Status the reason).
EFI_HANDLE *LocateHandles(EFI_GUID *Protocol, UINTN *Count, EFI_STATUS *Status) {
  EFI_HANDLE *Handles = nullptr;
  *Count = 0;
  *Status = gBS->LocateHandleBuffer(ByProtocol, Protocol, nullptr, Count, &Handles);
  // The count is reset on failure, so callers can loop up to it without testing the pointer first.
  // On success they free the buffer.
  if (EFI_ERROR(*Status)) {
    *Count = 0;
    return nullptr;
  }
  return Handles;
}

// The test-only open returns no interface and needs no matching close.
BOOLEAN HasProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol) {
  return !EFI_ERROR(
      gBS->OpenProtocol(Handle, Protocol, nullptr, gImageHandle, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL));
}

SHELL_STATUS DeleteMappings(CONST CHAR16 *Pattern) {
  BOOLEAN Deleted = FALSE;
  UINTN Count = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  // The first pass takes the handles with a device path, the second the block devices. A handle
  // that carries both is skipped in the second, so it is not handled twice.
  for (int Pass = 0; Pass < 2; Pass++) {
    EFI_HANDLE *Handles =
        LocateHandles(Pass == 0 ? &gEfiDevicePathProtocolGuid : &gEfiBlockIoProtocolGuid, &Count, &Status);
    if (Handles == nullptr) {
      if (Status == EFI_ACCESS_DENIED) {
        PrintHiiMessage(-1, -1, nullptr, STR_L2_ACCESS_DENIED, mLevel2HiiHandle, kMap);
        return SHELL_ACCESS_DENIED;
      }
      // Having no handle of one kind is normal and moves on to the next pass; other failures end
      // the command.
      if (Status != EFI_NOT_FOUND) {
        PrintHiiMessage(-1, -1, nullptr, STR_L2_STATUS, mLevel2HiiHandle, kMap, Status);
        return SHELL_UNSUPPORTED;
      }
      continue;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
      if (Pass == 1 && HasProtocol(Handles[Index], &gEfiDevicePathProtocolGuid)) continue;
      // A handle that fails does not stop the rest. The command succeeds as soon as one mapping is
      // gone.
      if (!EFI_ERROR(DeleteMappingOfHandle(Pattern, Handles[Index]))) Deleted = TRUE;
    }
    PoolFree(Handles);
  }
  if (!Deleted) {
    PrintHiiMessage(-1, -1, nullptr, STR_MAP_NF, mLevel2HiiHandle, kMap, Pattern);
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

//
// Showing.
//

struct TableRequest {
  // Verbose adds the detail lines to an entry. Consist and Normal select the consistent names and
  // the FS and BLK names; Qualifies ignores both once Specific is set. Sfo switches to the script
  // format.
  BOOLEAN Verbose;
  BOOLEAN Consist;
  BOOLEAN Normal;
  CONST CHAR16 *TypeMatch;  // "cd*", "hd*", "fp*" or null
  BOOLEAN Sfo;
  // Borrowed from a buffer in ShowMappingTable, so a request must not outlive that call.
  CONST CHAR16 *Specific;  // with its ":"
};

// The tests are alternatives: one that holds is enough. A given name switches off the two general
// groups but not the type test, so a name combined with a type shows entries that meet either.
BOOLEAN Qualifies(CONST CHAR16 *Names, CONST TableRequest &Request) {
  if (Request.Specific != nullptr && FindInNameList(Names, Request.Specific, nullptr, TRUE, FALSE))
    return TRUE;
  if (Request.Consist && Request.Specific == nullptr) {
    for (CONST CHAR16 *Pattern : kConsistentPatterns) {
      if (FindInNameList(Names, Pattern, nullptr, TRUE, TRUE)) return TRUE;
    }
  }
  // These two are exact comparisons after trimming: "FS0:" and "BLK12:" are reduced to "FS" and
  // "BLK".
  if (Request.Normal && Request.Specific == nullptr &&
      (FindInNameList(Names, u"FS", nullptr, FALSE, TRUE) ||
       FindInNameList(Names, u"BLK", nullptr, FALSE, TRUE))) {
    return TRUE;
  }
  return Request.TypeMatch != nullptr && FindInNameList(Names, Request.TypeMatch, nullptr, TRUE, TRUE);
}

// Splits the list into the name an entry is shown under and the other names (both new).
BOOLEAN PickShownName(CONST CHAR16 *Names, CONST TableRequest &Request, CHAR16 **Shown, CHAR16 **Others) {
  CONST CHAR16 *FirstEnd = Names;
  while (*FirstEnd != 0 && *FirstEnd != u';') FirstEnd++;
  // Another name is put in front only when consistent names alone were asked for and the list
  // holds more than one name. Otherwise the first name is shown, as further down.
  if (Request.Consist && !Request.Normal && *FirstEnd == u';') {
    // The outer loop runs over the patterns, so preference beats position in the list. "FP*" has
    // to be tried before "F*", which would match the same names.
    for (CONST CHAR16 *Pattern : kConsistentPreference) {
      CHAR16 *Found = nullptr;
      // The search starts at the second name. Trimming is off because the full name, with digits
      // and colon, is what gets shown.
      if (!FindInNameList(FirstEnd + 1, Pattern, &Found, TRUE, FALSE)) continue;
      // The other names: the whole list without the chosen one.
      CHAR16 *Rest = nullptr;
      BOOLEAN Skipped = FALSE;
      for (CONST CHAR16 *Start = Names; *Start != 0;) {
        CONST CHAR16 *End = Start;
        while (*End != 0 && *End != u';') End++;
        UINTN Length = (UINTN)(End - Start);
        // Leaves out one occurrence of the chosen name and never the first element, which was not
        // part of the search. For "FS0:;HD0a:;BLK1:" the shown name is "HD0a:" and the others are
        // "FS0:;BLK1:".
        if (!Skipped && Start != Names && Length == StrLen(Found) &&
            WideCompareN(Start, Found, Length) == 0) {
          Skipped = TRUE;
        } else {
          CHAR16 *Element = (CHAR16 *)PoolAllocZeroed((Length + 1) * sizeof(CHAR16));
          CHAR16 *Grown = nullptr;
          if (Element != nullptr) {
            MemCopy(Element, Start, Length * sizeof(CHAR16));
            // The grown text is a separate buffer, so the previous one is freed after this step
            // and not before, as it is still being read here.
            Grown = AppendFormatted(Rest, Rest == nullptr ? u"%s" : u";%s", Element);
            PoolFree(Element);
          }
          if (Rest != nullptr) PoolFree(Rest);
          Rest = Grown;
          if (Rest == nullptr) break;
        }
        Start = *End == u';' ? End + 1 : End;
      }
      if (Rest == nullptr) Rest = CopyText(u"");
      if (Rest == nullptr) {
        PoolFree(Found);
        return FALSE;
      }
      *Shown = Found;
      *Others = Rest;
      return TRUE;
    }
  }
  // The default split takes the text up to the first ";" as the shown name. With a single name,
  // the others are an empty text rather than null.
  UINTN Length = (UINTN)(FirstEnd - Names);
  *Shown = (CHAR16 *)PoolAllocZeroed((Length + 1) * sizeof(CHAR16));
  *Others = CopyText(*FirstEnd == u';' ? FirstEnd + 1 : FirstEnd);
  if (*Shown == nullptr || *Others == nullptr) {
    if (*Shown != nullptr) PoolFree(*Shown);
    if (*Others != nullptr) PoolFree(*Others);
    return FALSE;
  }
  MemCopy(*Shown, Names, Length * sizeof(CHAR16));
  return TRUE;
}

// Walks the path node by node and returns at the first one it recognises, so the node nearest the
// start decides. Null means no known medium.
CONST CHAR16 *MediaTypeText(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NodeNext(Node)) {
    // NodeNext advances by the node's own length. A length below the header size could keep the
    // walk on the same spot for ever, so it ends there.
    if (NodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    UINT8 Type = DevicePathType(Node);
    UINT8 SubType = DevicePathSubType(Node);
    if (Type == MEDIA_DEVICE_PATH && SubType == MEDIA_HARDDRIVE_DP) return u"HardDisk";
    if (Type == MEDIA_DEVICE_PATH && SubType == MEDIA_CDROM_DP) return u"CD-Rom";
    if (Type == ACPI_DEVICE_PATH && SubType == ACPI_DP && NodeLength(Node) >= sizeof(ACPI_HID_DEVICE_PATH)) {
      // Nodes are packed one after the other without alignment, hence the unaligned load. The
      // length was checked before this, so the HID field lies inside the node.
      UINT32 Hid = LoadU32Unaligned(&((CONST ACPI_HID_DEVICE_PATH *)Node)->HID);
      if ((Hid >> 16) == 0x0604) return u"Floppy";
    }
  }
  return nullptr;
}

BOOLEAN IsRemovable(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NodeNext(Node)) {
    if (NodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    if (DevicePathType(Node) != MESSAGING_DEVICE_PATH) continue;
    // The first messaging node settles the answer: SCSI and USB count as removable, anything else
    // does not. Later messaging nodes are not looked at.
    return DevicePathSubType(Node) == MSG_SCSI_DP || DevicePathSubType(Node) == MSG_USB_DP;
  }
  return FALSE;
}

// EFI_NOT_FOUND means that the handle has no names or was not asked for, and callers just go on.
// EFI_OUT_OF_RESOURCES makes them stop.
EFI_STATUS ShowMappingsOfHandle(CONST TableRequest &Request, EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  CONST CHAR16 *Names = NamesOfHandle(Handle, &Path);
  if (Names == nullptr || !Qualifies(Names, Request)) return EFI_NOT_FOUND;
  PoolBuffer<CHAR16> Shown;
  PoolBuffer<CHAR16> Others;
  if (!PickShownName(Names, Request, Shown.Address(), Others.Address())) return EFI_OUT_OF_RESOURCES;
  PoolBuffer<CHAR16> PathText(DevicePathAsText(Path, TRUE, FALSE));
  // A path that cannot be turned into text is shown as empty, so the entry still appears.
  CONST CHAR16 *PathShown = PathText ? PathText.Get() : u"";
  if (Request.Sfo) {
    // When consistent names are requested, which includes a plain "map -sfo", the field for the
    // other names is left empty.
    PrintHiiMessage(-1, -1, nullptr, STR_MAP_SFO_MAPPINGS, mLevel2HiiHandle, Shown.Get(), PathShown,
                    Request.Consist ? u"" : Others.Get());
    return EFI_SUCCESS;
  }
  PrintHiiMessage(-1, -1, nullptr, STR_MAP_ENTRY, mLevel2HiiHandle, Shown.Get(), Others.Get(), PathShown);
  if (!Request.Verbose) return EFI_SUCCESS;
  CONST CHAR16 *Media = MediaTypeText(Path);
  EFI_STRING_ID MediaId = STR_MAP_MEDIA_UNKNOWN;
  if (Media != nullptr && WideCompare(Media, u"HardDisk") == 0) MediaId = STR_MAP_MEDIA_HARDDISK;
  if (Media != nullptr && WideCompare(Media, u"CD-Rom") == 0) MediaId = STR_MAP_MEDIA_CDROM;
  if (Media != nullptr && WideCompare(Media, u"Floppy") == 0) MediaId = STR_MAP_MEDIA_FLOPPY;
  if (Media == nullptr) Media = u"Unknown";
  // "-t" names the types as a user types them ("hd", "cd", "fp"): the verbose lines are
  // shown for the media of that type only.
  CONST CHAR16 *TypedAs = MediaId == STR_MAP_MEDIA_HARDDISK ? u"hd"
                          : MediaId == STR_MAP_MEDIA_CDROM  ? u"cd"
                          : MediaId == STR_MAP_MEDIA_FLOPPY ? u"fp"
                                                            : nullptr;
  // Comparing two characters is enough because TypeMatch is one of "cd*", "hd*" and "fp*". The
  // entry itself is already printed; a mismatch drops only its detail lines.
  if (Request.TypeMatch != nullptr &&
      (TypedAs == nullptr || WideCompareN(Request.TypeMatch, TypedAs, 2) != 0))
    return EFI_SUCCESS;
  // If the localized text is not available, the plain word in Media is printed instead.
  PoolBuffer<CHAR16> MediaText(HiiStringFetch(mLevel2HiiHandle, MediaId, nullptr));
  CONST CHAR16 *Directory = CurrentDirectoryText(Shown.Get());
  PrintHiiMessage(-1, -1, nullptr, STR_MAP_ENTRY_VERBOSE, mLevel2HiiHandle, IndexOfHandle(Handle),
                  MediaText ? MediaText.Get() : Media, IsRemovable(Path) ? u"Yes" : u"No",
                  Directory != nullptr ? Directory : u"");
  return EFI_SUCCESS;
}

// Prints one entry per file system and per block device that qualifies. *Shown is
// set when something was printed.
SHELL_STATUS ShowHandles(CONST TableRequest &Request, BOOLEAN *Shown) {
  UINTN Count = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_HANDLE *FileSystems = LocateHandles(&gEfiSimpleFileSystemProtocolGuid, &Count, &Status);
  // Other failures have set the count to zero, so the loop is skipped and the block devices still
  // get their turn.
  if (Status == EFI_OUT_OF_RESOURCES) return SHELL_OUT_OF_RESOURCES;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_STATUS One = ShowMappingsOfHandle(Request, FileSystems[Index]);
    if (One == EFI_OUT_OF_RESOURCES) {
      PoolFree(FileSystems);
      return SHELL_OUT_OF_RESOURCES;
    }
    if (!EFI_ERROR(One)) *Shown = TRUE;
  }
  if (FileSystems != nullptr) PoolFree(FileSystems);
  EFI_HANDLE *Blocks = LocateHandles(&gEfiBlockIoProtocolGuid, &Count, &Status);
  if (Status == EFI_OUT_OF_RESOURCES) return SHELL_OUT_OF_RESOURCES;
  for (UINTN Index = 0; Index < Count; Index++) {
    // A block device that also carries a file system was dealt with in the first loop and would
    // otherwise be listed twice.
    if (HasProtocol(Blocks[Index], &gEfiSimpleFileSystemProtocolGuid)) continue;
    EFI_STATUS One = ShowMappingsOfHandle(Request, Blocks[Index]);
    if (One == EFI_OUT_OF_RESOURCES) {
      PoolFree(Blocks);
      return SHELL_OUT_OF_RESOURCES;
    }
    if (!EFI_ERROR(One)) *Shown = TRUE;
  }
  if (Blocks != nullptr) PoolFree(Blocks);
  return SHELL_SUCCESS;
}

// Checks the request, prints the header if wanted, then lets ShowHandles do the work. At least one
// selection is required: consistent, normal, a type or a name. Callers that want everything pass
// TRUE for both groups.
SHELL_STATUS ShowMappingTable(BOOLEAN Verbose, BOOLEAN Consist, BOOLEAN Normal, CONST CHAR16 *TypeString,
                              BOOLEAN Sfo, CONST CHAR16 *Specific, BOOLEAN Header) {
  if (!Consist && !Normal && Specific == nullptr && TypeString == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_TOO_FEW, mLevel2HiiHandle, kMap);
    return SHELL_INVALID_PARAMETER;
  }
  TableRequest Request = {Verbose, Consist, Normal, nullptr, Sfo, nullptr};
  if (TypeString != nullptr) {
    // The length test makes sure that two characters exist before they are compared. Only those
    // two count, so a longer text starting with "cd" is accepted as well.
    if (StrnLenS(TypeString, 2) == 2 && WideCompareN(TypeString, u"cd", 2) == 0) {
      Request.TypeMatch = u"cd*";
    } else if (StrnLenS(TypeString, 2) == 2 && WideCompareN(TypeString, u"hd", 2) == 0) {
      Request.TypeMatch = u"hd*";
    } else if (StrnLenS(TypeString, 2) == 2 && WideCompareN(TypeString, u"fp", 2) == 0) {
      Request.TypeMatch = u"fp*";
    } else {
      PrintHiiMessage(-1, -1, nullptr, STR_L2_INVALID_ARG, mLevel2HiiHandle, kMap, TypeString);
      return SHELL_INVALID_PARAMETER;
    }
  }
  // Mapping names end in ":", so "fs0" must become "fs0:" before it can match. The buffer is
  // declared at this level because Request keeps pointing at it until the table is done.
  PoolBuffer<CHAR16> SpecificName(Specific != nullptr ? WithColon(Specific) : nullptr);
  if (Specific != nullptr && !SpecificName) return SHELL_OUT_OF_RESOURCES;
  Request.Specific = SpecificName.Get();
  if (Header) {
    if (Sfo) {
      PrintHiiMessage(-1, -1, nullptr, STR_L2_SFO_HEADER, mLevel2HiiHandle, kMap);
    } else {
      PrintHiiMessage(-1, -1, nullptr, STR_MAP_HEADER, mLevel2HiiHandle);
    }
  }
  BOOLEAN Shown = FALSE;
  SHELL_STATUS Status = ShowHandles(Request, &Shown);
  if (Status != SHELL_SUCCESS || Shown) return Status;
  // Nothing to show: the message goes over the header line this call printed (and
  // where there is none, at the cursor, so that no entry is overwritten).
  INT32 Column = gST->ConOut->Mode->CursorColumn;
  INT32 Row = gST->ConOut->Mode->CursorRow;
  // Steps back onto the header line, unless the cursor is in the top row, where there is no line
  // above.
  if (Header && Row > 0) Row--;
  // An empty table is not an error when no particular name was asked for.
  if (Specific == nullptr) {
    PrintHiiMessage(Column, Row, nullptr, STR_NO_MAPPING_FOUND, mLevel2HiiHandle, kMap);
    return SHELL_SUCCESS;
  }
  // A name that matches no mapping is a failure, so scripts can tell.
  PrintHiiMessage(Column, Row, nullptr, STR_MAP_NF, mLevel2HiiHandle, kMap, Specific);
  return SHELL_NOT_FOUND;
}

//
// Re-creating and updating.
//

// Issues a zero-byte read on every whole-device block interface, so drivers notice
// changed media.
VOID TouchMedia() {
  UINTN Count = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_HANDLE *Blocks = LocateHandles(&gEfiBlockIoProtocolGuid, &Count, &Status);
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
    // Partitions are skipped, since the read on the whole device reaches the same medium.
    if (EFI_ERROR(gBS->HandleProtocol(Blocks[Index], &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo)) ||
        BlockIo == nullptr || BlockIo->Media == nullptr || BlockIo->Media->LogicalPartition) {
      continue;
    }
    UINT8 Unused = 0;
    // The transfer size is zero, so the one-byte buffer is never filled and serves only as a valid
    // address. The status is dropped because a failed read here is no reason to stop.
    BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, 0, &Unused);
  }
  if (Blocks != nullptr) PoolFree(Blocks);
}

// Adds a default and a consistent name for every file system that has no mapping yet.
EFI_STATUS AddMissingMappings() {
  UINTN Count = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_HANDLE *FileSystems = LocateHandles(&gEfiSimpleFileSystemProtocolGuid, &Count, &Status);
  // No file systems means nothing to add, which counts as success.
  if (FileSystems == nullptr) return EFI_SUCCESS;
  PoolBuffer<EFI_DEVICE_PATH_PROTOCOL *> Paths(
      (EFI_DEVICE_PATH_PROTOCOL **)PoolAllocZeroed((Count + 1) * sizeof(EFI_DEVICE_PATH_PROTOCOL *)));
  if (!Paths) {
    PoolFree(FileSystems);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Used = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = GetHandleDevicePath(FileSystems[Index]);
    // Handles without a device path are passed over, and Used counts the slots that were filled,
    // so the sort and the loop below see no gaps.
    if (Path != nullptr) Paths.Get()[Used++] = Path;
  }
  PoolFree(FileSystems);
  // New names are handed out in sorted order, so they do not depend on the order in which the
  // firmware lists its handles.
  QuickSortEntries(Paths.Get(), Used);
  EFI_DEVICE_PATH_PROTOCOL **Table = nullptr;
  Status = BuildConsistentMapTable(&Table);
  // The table is needed for the consistent names only. Without it the default names are still
  // added, which is why Status is set back to success next.
  if (EFI_ERROR(Status)) Table = nullptr;
  Status = EFI_SUCCESS;
  for (UINTN Index = 0; Index < Used && !EFI_ERROR(Status); Index++) {
    // The lookup may move the pointer it is given, and the stored path is needed again for SetMap.
    EFI_DEVICE_PATH_PROTOCOL *Walker = Paths.Get()[Index];
    if (mShellProtocol->GetMapFromDevicePath(&Walker) != nullptr) continue;
    PoolBuffer<CHAR16> Name(MakeNewMapName(0));
    if (!Name) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    Status = mShellProtocol->SetMap(Paths.Get()[Index], Name.Get());
    // After an error this leads to the loop condition, which then ends the loop. Without a table
    // it goes on to the next file system.
    if (EFI_ERROR(Status) || Table == nullptr) continue;
    PoolBuffer<CHAR16> Consistent(MakeConsistentMapName(Paths.Get()[Index], Table));
    // A device for which no consistent name can be made keeps just its default name, and that is
    // not an error.
    if (Consistent) Status = mShellProtocol->SetMap(Paths.Get()[Index], Consistent.Get());
  }
  if (Table != nullptr) FreeConsistentMapTable(Table);
  return Status;
}

//
// Creating a mapping.
//

SHELL_STATUS CreateMapping(CONST CHAR16 *Name, CONST CHAR16 *Target, BOOLEAN Sfo) {
  EFI_HANDLE Handle = nullptr;
  // The target may be a handle number or an existing mapping. If the number does not lead to a
  // handle, Handle stays null and the text must pass as a mapping name.
  if (IsNumberString(Target, TRUE)) {
    UINT64 Index = 0;
    if (!EFI_ERROR(ParseNumberText(Target, &Index, TRUE, FALSE))) Handle = HandleOfIndex((UINTN)Index);
  }
  UINTN TargetLength = StrLen(Target);
  // A mapping name has to end in ":", so "fs0:" goes on to the lookup while "fs0" is refused here.
  if (Handle == nullptr && (TargetLength == 0 || Target[TargetLength - 1] != u':')) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_INVALID_ARG, mLevel2HiiHandle, kMap, Target);
    return SHELL_INVALID_PARAMETER;
  }
  UINTN NameLength = StrLen(Name);
  // The colon at the end is left out of the check: "data:" is tested as four characters. A lone
  // ":" has nothing left and is refused, as is "a:b" for its inner colon.
  if (NameLength > 0 && Name[NameLength - 1] == u':') NameLength--;
  if (NameLength == 0 || !IsLetterDigitText(Name, NameLength)) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_INVALID_ARG, mLevel2HiiHandle, kMap, Name);
    return SHELL_INVALID_PARAMETER;
  }
  PoolBuffer<CHAR16> NewName(WithColon(Name));
  if (!NewName) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_STATUS, mLevel2HiiHandle, kMap, EFI_OUT_OF_RESOURCES);
    return SHELL_OUT_OF_RESOURCES;
  }
  CONST EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (Handle == nullptr) {
    // Looking up the existing mapping gives its device path, so the new name refers to the same
    // device as the old one.
    Path = mShellProtocol->GetDevicePathFromMap(Target);
    if (Path == nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_L2_INVALID_ARG, mLevel2HiiHandle, kMap, Target);
      return SHELL_INVALID_PARAMETER;
    }
  } else if (EFI_ERROR(gBS->OpenProtocol(Handle, &gEfiDevicePathProtocolGuid, (VOID **)&Path, gImageHandle,
                                         nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
             Path == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_MAP_NOF, mLevel2HiiHandle, kMap, Target);
    return SHELL_DEVICE_ERROR;
  }
  if (EFI_ERROR(mShellProtocol->SetMap(Path, NewName.Get()))) {
    PrintHiiMessage(-1, -1, nullptr, STR_MAP_NOF, mLevel2HiiHandle, kMap, Target);
    return SHELL_DEVICE_ERROR;
  }
  // Shows the mapping just made, and that result becomes the command's. Name can be passed as
  // typed because ShowMappingTable adds a missing colon.
  return ShowMappingTable(FALSE, FALSE, FALSE, nullptr, Sfo, Name, TRUE);
}

// "-t hd,cd": the table once per type, the header only before the first.
SHELL_STATUS ShowTypes(CONST CHAR16 *Types, const TableRequest &Request, CONST CHAR16 *Specific) {
  // The commas are overwritten with terminators below, so this works on a copy and leaves the
  // argument list intact.
  PoolBuffer<CHAR16> Copy(CopyText(Types));
  if (!Copy) return SHELL_OUT_OF_RESOURCES;
  SHELL_STATUS Result = SHELL_SUCCESS;
  BOOLEAN Header = TRUE;
  for (CHAR16 *Piece = Copy.Get(); Piece != nullptr;) {
    CHAR16 *Next = Piece;
    while (*Next != 0 && *Next != u',') Next++;
    // Stays null for the last piece, which ends the loop. For "hd,cd" the first round sets it to
    // "cd" and the second leaves it null.
    CHAR16 *After = nullptr;
    if (*Next == u',') {
      *Next = 0;
      After = Next + 1;
    }
    SHELL_STATUS One = ShowMappingTable(Request.Verbose, Request.Consist, Request.Normal, Piece, Request.Sfo,
                                        Specific, Header);
    // The first failure is kept and returned, but the remaining types are still shown.
    if (Result == SHELL_SUCCESS) Result = One;
    Header = FALSE;
    Piece = After;
  }
  return Result;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandMap(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *List = nullptr;
  SHELL_STATUS Status = StartLevel2Command(kMap, kMapOptions, FALSE, &List);
  if (Status != SHELL_SUCCESS) return Status;
  // Name and the option values point into the argument list, so it has to live until the command
  // returns. The scope object covers all the returns below.
  ArgumentListScope ListScope(List);

  if (PositionalArgument(List, 3) != nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_TOO_MANY, mLevel2HiiHandle, kMap);
    return SHELL_INVALID_PARAMETER;
  }
  BOOLEAN Reset = OptionIsPresent(List, u"-r");
  BOOLEAN Verbose = OptionIsPresent(List, u"-v");
  BOOLEAN Consist = OptionIsPresent(List, u"-c");
  BOOLEAN Normal = OptionIsPresent(List, u"-f");
  BOOLEAN Update = OptionIsPresent(List, u"-u");
  BOOLEAN Typed = OptionIsPresent(List, u"-t");
  BOOLEAN Sfo = OptionIsPresent(List, u"-sfo");
  CONST CHAR16 *Name = PositionalArgument(List, 1);

  if (OptionIsPresent(List, u"-d")) {
    // Deleting cannot be combined with the options that show or rebuild mappings. "-sfo" is not
    // part of this check.
    if (Reset || Verbose || Consist || Normal || Update || Typed) {
      PrintHiiMessage(-1, -1, nullptr, STR_L2_PARAMS_CONFLICT, mLevel2HiiHandle, kMap);
      return SHELL_INVALID_PARAMETER;
    }
    CONST CHAR16 *Pattern = OptionValueText(List, u"-d");
    if (Pattern == nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_L2_TOO_FEW, mLevel2HiiHandle, kMap);
      return SHELL_INVALID_PARAMETER;
    }
    return DeleteMappings(Pattern);
  }

  if (Reset || Consist || Normal || Update || Typed) {
    // Drivers get the chance to notice changed media before mappings are rebuilt or looked up.
    TouchMedia();
    // Rebuilding comes first, so an update given along with it adds only what is still missing
    // afterwards.
    if (Reset) {
      EFI_STATUS Made = CreateStartupMappings();
      if (EFI_ERROR(Made)) {
        PrintHiiMessage(-1, -1, nullptr, STR_L2_STATUS, mLevel2HiiHandle, kMap, Made);
        return SHELL_UNSUPPORTED;
      }
    }
    if (Update) {
      EFI_STATUS Added = AddMissingMappings();
      if (EFI_ERROR(Added)) {
        PrintHiiMessage(-1, -1, nullptr, STR_L2_STATUS, mLevel2HiiHandle, kMap, Added);
        return SHELL_UNSUPPORTED;
      }
    }
    CONST CHAR16 *Types = OptionValueText(List, u"-t");
    // A "-t" without a value falls through to the general table below.
    if (Types != nullptr) {
      TableRequest Request = {Verbose, Consist, Normal, nullptr, Sfo, nullptr};
      return ShowTypes(Types, Request, Name);
    }
    // Options such as "-r" or "-u" choose no group of names, so both groups are shown.
    if (!Consist && !Normal) return ShowMappingTable(Verbose, TRUE, TRUE, nullptr, Sfo, Name, TRUE);
    return ShowMappingTable(Verbose, Consist, Normal, nullptr, Sfo, Name, TRUE);
  }

  if (Name == nullptr) return ShowMappingTable(Verbose, TRUE, TRUE, nullptr, Sfo, nullptr, TRUE);
  CONST CHAR16 *Target = PositionalArgument(List, 2);
  // One name shows that mapping; a second argument turns the call into the creation of a new one.
  if (Target == nullptr) return ShowMappingTable(FALSE, FALSE, FALSE, nullptr, Sfo, Name, TRUE);
  return CreateMapping(Name, Target, Sfo);
}
