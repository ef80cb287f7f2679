// dh: the handles with their protocols, relations and protocol dumps.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HandleParsingLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/ComponentName.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/DriverConfiguration.h>
#include <Protocol/DriverDiagnostics.h>
#include <Protocol/LoadedImage.h>

#include "Driver1Commands.h"
#include "Driver1Common.h"

namespace {

// Shows handles with their protocols, and translates between protocol names and GUIDs.
// RunCommandDh validates the options and settles the language, then Dh picks one of three paths: a
// list through DhShowHandles, a single handle through DhShowHandle, or a translation through
// DhDecode. The list path also ends in DhShowHandle, once per handle, which gets its protocol text
// from ProtocolListText and, with -d, adds the driver model block. Texts are built in pool memory,
// and the function that receives one frees it after printing.
const ShellOptionSpec kDhOptions[] = {{u"-p", OptionValue},      {u"-d", OptionFlag},   {u"-v", OptionFlag},
                                      {u"-verbose", OptionFlag}, {u"-sfo", OptionFlag}, {u"-l", OptionValue},
                                      {nullptr, OptionTableEnd}};

CONST CHAR16 *YesNo(BOOLEAN Value) {
  return Value ? u"YES" : u"NO";
}

}  // namespace

// Accepts only the plain 8-4-4-4-12 form, without braces. The first pass checks the whole shape
// and the second converts by fixed offsets, so Guid is left untouched when the text is refused.
EFI_STATUS ParseGuidText(CONST CHAR16 *Text, EFI_GUID *Guid) {
  if (Text == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  static const UINTN kGroupLengths[5] = {8, 4, 4, 4, 12};
  UINTN Group = 0;
  UINTN Length = 0;
  for (CONST CHAR16 *P = Text;; P++) {
    if (*P == u'-' || *P == 0) {
      // A dash or the terminator closes a group, which must then have its exact length: "1234-"
      // fails because 4 digits were counted where 8 are required.
      if (Group >= 5 || Length != kGroupLengths[Group]) return EFI_INVALID_PARAMETER;
      if (*P == 0) break;
      // A dash after the fifth group is refused here, which keeps Group a valid index into
      // kGroupLengths.
      if (++Group == 5) return EFI_INVALID_PARAMETER;
      Length = 0;
    } else if (IsHexDigitChar(*P)) {
      Length++;
    } else {
      return EFI_INVALID_PARAMETER;
    }
  }
  // Text that ends early with a complete group, such as eight digits alone, leaves the loop with
  // Group 0 and is refused here.
  if (Group != 4) return EFI_INVALID_PARAMETER;
  UINT64 Value = 0;
  for (UINTN I = 0; I < 8; I++) Value = (Value << 4) | HexDigitValue(Text[I]);
  Guid->Data1 = static_cast<UINT32>(Value);
  UINT16 Parts[2] = {};
  // The second and third groups start at offsets 9 and 14, that is 9 + 5 * Part: four digits and a
  // dash apart.
  for (UINTN Part = 0; Part < 2; Part++) {
    for (UINTN I = 0; I < 4; I++)
      Parts[Part] = static_cast<UINT16>((Parts[Part] << 4) | HexDigitValue(Text[9 + 5 * Part + I]));
  }
  Guid->Data2 = Parts[0];
  Guid->Data3 = Parts[1];
  // Offset 19 is the first digit of the fourth group. The last two groups are read as one run of
  // eight bytes, in text order.
  CONST CHAR16 *P = Text + 19;
  for (UINTN Byte = 0; Byte < 8; Byte++) {
    // The dash at offset 23 is met when Byte is 2, after two bytes of the fourth group.
    if (*P == u'-') P++;
    Guid->Data4[Byte] = static_cast<UINT8>((HexDigitValue(P[0]) << 4) | HexDigitValue(P[1]));
    P += 2;
  }
  return EFI_SUCCESS;
}

// Returns a new pool string that the caller frees, or nullptr when the protocols can't be read or
// there are none. Separator goes between the entries and also after the last one. Verbose adds the
// interface value to each entry, and ExtraInfo adds the protocol's own dump where there is one.
CHAR16 *ProtocolListText(EFI_HANDLE Handle, CONST CHAR8 *Language, CONST CHAR16 *Separator, BOOLEAN Verbose,
                         BOOLEAN ExtraInfo) {
  EFI_GUID **Guids = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->ProtocolsPerHandle(Handle, &Guids, &Count))) return nullptr;
  CHAR16 *Text = nullptr;
  UINTN Size = 0;
  CHAR16 Piece[64];
  for (UINTN I = 0; I < Count; I++) {
    if (Text != nullptr && *Text != 0) AppendGrowString(&Text, &Size, Separator, 0);
    // The %H and %N marks stay in the text as they are; they are the shell's print codes for
    // highlighted and normal output.
    AppendGrowString(&Text, &Size, u"%H", 0);
    CHAR16 *Name = GuidNameText(Guids[I], Language);
    if (Name != nullptr) {
      AppendGrowString(&Text, &Size, Name, 0);
      PoolFree(Name);
    } else {
      // A protocol without a known name is shown as its GUID, whose 36 characters fit in Piece.
      WideFormat(Piece, sizeof(Piece), u"%g", Guids[I]);
      AppendGrowString(&Text, &Size, Piece, 0);
    }
    AppendGrowString(&Text, &Size, u"%N", 0);
    VOID *Interface = nullptr;
    if (Verbose && !EFI_ERROR(gBS->HandleProtocol(Handle, Guids[I], &Interface))) {
      // The doubled percent signs come out as single ones, so the marks survive this formatting
      // step and land in the text.
      WideFormat(Piece, sizeof(Piece), u"(%%H%x%%N)", Interface);
      AppendGrowString(&Text, &Size, Piece, 0);
    }
    if (ExtraInfo) {
      CHAR16 *Dump = ProtocolInfoText(Handle, Guids[I], Verbose);
      if (Dump != nullptr) {
        // A verbose dump stands as an entry of its own after the separator; a short one follows
        // the name in parentheses.
        if (Verbose) {
          AppendGrowString(&Text, &Size, Separator, 0);
          AppendGrowString(&Text, &Size, Dump, 0);
        } else {
          AppendGrowString(&Text, &Size, u"(", 0);
          AppendGrowString(&Text, &Size, Dump, 0);
          AppendGrowString(&Text, &Size, u")", 0);
        }
        PoolFree(Dump);
      }
    }
  }
  // Only the array of pointers is freed; the GUIDs it points to belong to the firmware.
  PoolFree(Guids);
  if (Text != nullptr && *Text != 0) AppendGrowString(&Text, &Size, Separator, 0);
  return Text;
}

// Gives the driver's own name as a pool copy for the caller to free. Name is written only when a
// string was found, so callers set it to nullptr first and test it afterwards: success with no
// string is possible.
EFI_STATUS DhDriverName(EFI_HANDLE Driver, CONST CHAR8 *Language, CHAR16 **Name) {
  EFI_COMPONENT_NAME_PROTOCOL *ComponentName = nullptr;
  // The newer Component Name 2 protocol is tried first and the older one only if that fails. Both
  // have the same layout, so one pointer type serves for either.
  if (EFI_ERROR(gBS->OpenProtocol(Driver, &gEfiComponentName2ProtocolGuid,
                                  reinterpret_cast<VOID **>(&ComponentName), gImageHandle, nullptr,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL)) &&
      EFI_ERROR(gBS->OpenProtocol(Driver, &gEfiComponentNameProtocolGuid,
                                  reinterpret_cast<VOID **>(&ComponentName), gImageHandle, nullptr,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_NOT_FOUND;
  }
  if (ComponentName == nullptr) return EFI_NOT_FOUND;
  // The two protocols write language codes differently, so the code passed on is picked from the
  // list this driver supports.
  CHAR8 *Picked = PickDriverLanguage(ComponentName->SupportedLanguages, Language);
  CHAR16 *Found = nullptr;
  EFI_STATUS Status = ComponentName->GetDriverName(ComponentName, Picked, &Found);
  if (Picked != nullptr) PoolFree(Picked);
  // The string found belongs to the driver, hence the copy: callers can free theirs without
  // touching the driver's.
  if (!EFI_ERROR(Status) && Found != nullptr) {
    *Name = static_cast<CHAR16 *>(PoolAllocateCopy(StrSize(Found), Found));
    if (*Name == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  return Status;
}

// Names a driver by the file path of its loaded image. An error leaves Name unchanged; on success
// it holds the converted text, which callers still test for nullptr.
EFI_STATUS DhImageName(EFI_HANDLE Handle, CHAR16 **Name) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Handle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image), gImageHandle,
                        nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  *Name = DevicePathAsText(Image->FilePath, TRUE, TRUE);
  return EFI_SUCCESS;
}

namespace {

// The driver's name, else its image's name, else "<Unknown>" (a new pool string or a
// constant, told apart by *Owned).
CONST CHAR16 *DriverLabel(EFI_HANDLE Driver, CONST CHAR8 *Language, CHAR16 **Owned) {
  *Owned = nullptr;
  // Both the status and the pointer are tested, since a look-up can succeed without delivering a
  // name. Owned is then still nullptr and the next source is tried.
  if (!EFI_ERROR(DhDriverName(Driver, Language, Owned)) && *Owned != nullptr) return *Owned;
  if (!EFI_ERROR(DhImageName(Driver, Owned)) && *Owned != nullptr) return *Owned;
  return u"<Unknown>";
}

// Prints one line of a handle list with the handle's device name.
VOID PrintNamed(EFI_STRING_ID Id, EFI_HANDLE Handle, CONST CHAR8 *Language) {
  CHAR16 *Name = Driver1DeviceName(Handle, kNameByComponentOrPath, Language);
  PrintHiiMessage(-1, -1, Language, Id, mDriver1HiiHandle, IndexOfHandle(Handle),
                  Name != nullptr ? Name : u"<Unknown>");
  if (Name != nullptr) PoolFree(Name);
}

// Prints up to two parts. The first treats the handle as a controller and appears if it has
// drivers, parents or children; the second treats it as a driver and appears only if it carries
// the Driver Binding protocol. A handle can qualify for both, or for neither and print nothing.
VOID PrintDriverModelBlock(EFI_HANDLE Handle, CONST CHAR8 *Language) {
  UINTN DriverCount = 0, ParentCount = 0, ChildCount = 0;
  EFI_HANDLE *Drivers = nullptr, *Parents = nullptr, *Children = nullptr;
  // Each count is forced to 0 on failure, so the loops below never index an array that wasn't
  // delivered.
  if (EFI_ERROR(CollectRelatedHandles(nullptr, Handle, RelationDriverBinding | RelationDeviceDriver,
                                      &DriverCount, &Drivers))) {
    DriverCount = 0;
  }
  if (EFI_ERROR(CollectRelatedHandles(nullptr, Handle, RelationParent, &ParentCount, &Parents)))
    ParentCount = 0;
  if (EFI_ERROR(CollectChildControllers(Handle, &ChildCount, &Children))) ChildCount = 0;
  BOOLEAN Configuration = Driver1HandleHas(Handle, &gEfiDriverConfigurationProtocolGuid) ||
                          Driver1HandleHas(Handle, &gEfiDriverConfiguration2ProtocolGuid);
  BOOLEAN Diagnostics = Driver1HandleHas(Handle, &gEfiDriverDiagnosticsProtocolGuid) ||
                        Driver1HandleHas(Handle, &gEfiDriverDiagnostics2ProtocolGuid);

  // A failed name look-up does not hide the driver part: every name falls back to a
  // placeholder text, so the block always goes on.
  if (DriverCount != 0 || ParentCount != 0 || ChildCount != 0) {
    // The name is a new pool string or nullptr, so the placeholder is chosen in the call and only
    // a real name is freed.
    CHAR16 *Name = Driver1DeviceName(Handle, kNameByComponentOrPath, Language);
    PrintHiiMessage(-1, -1, Language, STR_DH_OUTPUT_DRIVER1, mDriver1HiiHandle,
                    Name != nullptr ? Name : u"<Unknown>");
    if (Name != nullptr) PoolFree(Name);
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    CHAR16 *PathText = nullptr;
    if (!EFI_ERROR(
            gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path)))) {
      PathText = DevicePathAsText(Path, TRUE, FALSE);
    }
    // The kind follows from the counts: no parent is ROOT whatever the children, one parent with
    // no child is DEVICE, and one parent with three children is BUS.
    PrintHiiMessage(-1, -1, Language, STR_DH_OUTPUT_DRIVER2, mDriver1HiiHandle,
                    PathText != nullptr ? PathText : u"<None>",
                    ParentCount == 0 ? u"ROOT" : (ChildCount == 0 ? u"DEVICE" : u"BUS"), YesNo(Configuration),
                    YesNo(Diagnostics));
    if (PathText != nullptr) PoolFree(PathText);

    PrintHiiMessage(-1, -1, Language, STR_DH_OUTPUT_DRIVER3, mDriver1HiiHandle,
                    DriverCount == 0 ? u"<None>" : u"");
    for (UINTN I = 0; I < DriverCount; I++) {
      CHAR16 *Owned = nullptr;
      CONST CHAR16 *Label = DriverLabel(Drivers[I], Language, &Owned);
      PrintHiiMessage(-1, -1, Language, STR_DH_OUTPUT_DRIVER4B, mDriver1HiiHandle, IndexOfHandle(Drivers[I]),
                      Label);
      // Owned is nullptr when Label is the constant placeholder, which must not be freed.
      if (Owned != nullptr) PoolFree(Owned);
    }
    PrintHiiMessage(-1, -1, Language, STR_DH_OUTPUT_DRIVER5, mDriver1HiiHandle,
                    ParentCount == 0 ? u"<None>" : u"");
    for (UINTN I = 0; I < ParentCount; I++) PrintNamed(STR_DH_OUTPUT_DRIVER5B, Parents[I], Language);
    PrintHiiMessage(-1, -1, Language, STR_DH_OUTPUT_DRIVER6, mDriver1HiiHandle,
                    ChildCount == 0 ? u"<None>" : u"");
    for (UINTN I = 0; I < ChildCount; I++) PrintNamed(STR_DH_OUTPUT_DRIVER6B, Children[I], Language);
  }
  // The arrays of the first part are released before the driver test, because that test may
  // return.
  if (Drivers != nullptr) PoolFree(Drivers);
  if (Parents != nullptr) PoolFree(Parents);
  if (Children != nullptr) PoolFree(Children);

  EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Handle, &gEfiDriverBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding),
                                  nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      Binding == nullptr) {
    return;
  }
  UINTN ManagedCount = 0;
  EFI_HANDLE *Managed = nullptr;
  // The roles are swapped here: the handle is now passed as the driver, with no controller named,
  // to collect the controllers it manages.
  if (EFI_ERROR(CollectRelatedHandles(Handle, nullptr, RelationDevice | RelationController, &ManagedCount,
                                      &Managed))) {
    ManagedCount = 0;
  }
  // Adds up the children this driver made over all its controllers. With two controllers that have
  // 3 and 0 children the total is 3, and the driver is shown as Bus; a total of 0 with controllers
  // present gives Device.
  UINTN ChildTotal = 0;
  for (UINTN I = 0; I < ManagedCount; I++) {
    UINTN Count = 0;
    if (!EFI_ERROR(
            CollectRelatedHandles(Handle, Managed[I], RelationDevice | RelationChild, &Count, nullptr))) {
      ChildTotal += Count;
    }
  }
  CHAR16 *Name = nullptr;
  DhDriverName(Handle, Language, &Name);
  PrintHiiMessage(-1, -1, Language, STR_DH_OUTPUT_DRIVER7, mDriver1HiiHandle, IndexOfHandle(Handle),
                  Name != nullptr ? Name : u"<Unknown>");
  if (Name != nullptr) PoolFree(Name);
  // The old string is already freed and DhImageName may leave Name alone, so without this reset a
  // stale pointer would be printed and freed again.
  Name = nullptr;
  DhImageName(Handle, &Name);
  PrintHiiMessage(-1, -1, Language, STR_DH_OUTPUT_DRIVER7B, mDriver1HiiHandle,
                  Name != nullptr ? Name : u"<Unknown>");
  if (Name != nullptr) PoolFree(Name);
  PrintHiiMessage(-1, -1, Language, STR_DH_OUTPUT_DRIVER8, mDriver1HiiHandle, Binding->Version,
                  ChildTotal != 0 ? u"Bus" : (ManagedCount != 0 ? u"Device" : u"<Unknown>"),
                  YesNo(Configuration), YesNo(Diagnostics));
  PrintHiiMessage(-1, -1, Language, STR_DH_OUTPUT_DRIVER9, mDriver1HiiHandle,
                  ManagedCount == 0 ? u"None" : u"");
  for (UINTN I = 0; I < ManagedCount; I++) {
    PrintNamed(STR_DH_OUTPUT_DRIVER9B, Managed[I], Language);
    UINTN Count = 0;
    EFI_HANDLE *Made = nullptr;
    // The children are collected again, this time with the handles, to list them under their
    // controller. A failure skips just this controller's children.
    if (EFI_ERROR(CollectRelatedHandles(Handle, Managed[I], RelationDevice | RelationChild, &Count, &Made)))
      continue;
    for (UINTN J = 0; J < Count; J++) PrintNamed(STR_DH_OUTPUT_DRIVER6C, Made[J], Language);
    if (Made != nullptr) PoolFree(Made);
  }
  if (Managed != nullptr) PoolFree(Managed);
}

}  // namespace

// Prints one handle in one of four layouts: a standard-format record, a list row, or a single
// handle in short or verbose form. Multiple tells whether the handle is part of a list.
VOID DhShowHandle(EFI_HANDLE Handle, BOOLEAN Verbose, CONST CHAR8 *Language, BOOLEAN Sfo, BOOLEAN DriverInfo,
                  BOOLEAN Multiple) {
  if (Sfo) {
    // Protocols are joined by semicolons inside one field, without interface values or dumps.
    // Verbose and DriverInfo have no effect on this path, which returns before they are used.
    CHAR16 *Text = ProtocolListText(Handle, Language, u";", FALSE, FALSE);
    CHAR16 *DriverName = nullptr;
    CHAR16 *ControllerName = Driver1DeviceName(Handle, kNameByComponentOrPath, Language);
    // The status is ignored on purpose of output: a handle that isn't a driver leaves DriverName
    // at nullptr and gets an empty field.
    DhDriverName(Handle, Language, &DriverName);
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    CHAR16 *PathText = nullptr;
    if (!EFI_ERROR(
            gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path)))) {
      PathText = DevicePathAsText(Path, TRUE, FALSE);
    }
    // Standard-format records carry the values themselves, each field quoted.
    PrintHiiMessage(-1, -1, Language, STR_DH_OUTPUT_SFO, mDriver1HiiHandle,
                    Multiple ? u"HandlesInfo" : u"HandleInfo", DriverName != nullptr ? DriverName : u"",
                    ControllerName != nullptr ? ControllerName : u"", IndexOfHandle(Handle),
                    PathText != nullptr ? PathText : u"", Text != nullptr ? Text : u"");
    if (DriverName != nullptr) PoolFree(DriverName);
    if (ControllerName != nullptr) PoolFree(ControllerName);
    if (PathText != nullptr) PoolFree(PathText);
    if (Text != nullptr) PoolFree(Text);
    return;
  }
  CHAR16 *Text = nullptr;
  if (Multiple) {
    // List rows keep the blank as separator even in verbose mode; only a single verbose handle
    // gets its entries on separate lines.
    Text = ProtocolListText(Handle, Language, u" ", Verbose, TRUE);
    PrintHiiMessage(-1, -1, Language, STR_DH_OUTPUT_ALL, mDriver1HiiHandle, IndexOfHandle(Handle),
                    Text != nullptr ? Text : u"");
  } else {
    Text = ProtocolListText(Handle, Language, Verbose ? u"\r\n" : u" ", Verbose, TRUE);
    if (Verbose) {
      PrintHiiMessage(-1, -1, Language, STR_DH_OUTPUT_SINGLE_D, mDriver1HiiHandle, IndexOfHandle(Handle),
                      Handle, Text != nullptr ? Text : u"");
    } else {
      PrintHiiMessage(-1, -1, Language, STR_DH_OUTPUT_SINGLE, mDriver1HiiHandle, IndexOfHandle(Handle),
                      Text != nullptr ? Text : u"");
    }
  }
  // Comes after the protocol text, so the driver model block reads as a continuation of the handle
  // just printed.
  if (DriverInfo) PrintDriverModelBlock(Handle, Language);
  if (Text != nullptr) PoolFree(Text);
}

// A null Protocol means all handles. The heading depends on the filter: a general one, the
// protocol's name, or its GUID when no name is known. Finding no handle is still a success.
SHELL_STATUS DhShowHandles(CONST EFI_GUID *Protocol, BOOLEAN Verbose, CONST CHAR8 *Language, BOOLEAN Sfo,
                           BOOLEAN DriverInfo) {
  // Standard-format output gets no heading from here.
  if (!Sfo) {
    if (Protocol == nullptr) {
      PrintHiiMessage(-1, -1, Language, STR_DH_OUTPUT_ALL_HEADER, mDriver1HiiHandle);
    } else {
      CHAR16 *Name = GuidNameText(Protocol, nullptr);
      if (Name != nullptr) {
        PrintHiiMessage(-1, -1, Language, STR_DH_OUTPUT_NAME_HEADER, mDriver1HiiHandle, Name);
        PoolFree(Name);
      } else {
        PrintHiiMessage(-1, -1, Language, STR_DH_OUTPUT_GUID_HEADER, mDriver1HiiHandle, Protocol);
      }
    }
  }
  SHELL_STATUS Result = SHELL_SUCCESS;
  EFI_HANDLE *Handles = HandlesWithProtocol(Protocol);
  // The array ends with a null handle, so no count is needed; a null array means there is nothing
  // to show.
  for (UINTN I = 0; Handles != nullptr && Handles[I] != nullptr; I++) {
    DhShowHandle(Handles[I], Verbose, Language, Sfo, DriverInfo, TRUE);
    if (BreakKeyPressed()) {
      Result = SHELL_ABORTED;
      break;
    }
  }
  if (Handles != nullptr) PoolFree(Handles);
  return Result;
}

namespace {

// With -p it translates one entry, in either direction; without it, it lists every GUID that
// AllKnownGuids reports. An entry that can't be translated gets a message but still counts as
// success.
SHELL_STATUS DhDecode(ListLink *List, CONST CHAR8 *Language) {
  if (OptionIsPresent(List, u"-p")) {
    CONST CHAR16 *P = OptionValueText(List, u"-p");
    if (P == nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_GEN_NO_VALUE, mDriver1HiiHandle, u"dh", u"-p");
      return SHELL_INVALID_PARAMETER;
    }
    EFI_GUID Guid;
    // The text is tried as a GUID first and as a protocol name only if its shape doesn't fit.
    if (!EFI_ERROR(ParseGuidText(P, &Guid))) {
      CHAR16 *Name = GuidNameText(&Guid, Language);
      if (Name != nullptr) {
        PrintHiiMessage(-1, -1, Language, STR_DH_OUTPUT_DECODE, mDriver1HiiHandle, Name, &Guid);
        PoolFree(Name);
      } else {
        PrintHiiMessage(-1, -1, Language, STR_DH_NO_GUID_FOUND, mDriver1HiiHandle, &Guid);
      }
    } else {
      EFI_GUID *Found = nullptr;
      if (!EFI_ERROR(GuidFromNameText(P, Language, &Found)) && Found != nullptr) {
        PrintHiiMessage(-1, -1, Language, STR_DH_OUTPUT_DECODE, mDriver1HiiHandle, P, Found);
      } else {
        PrintHiiMessage(-1, -1, Language, STR_DH_NO_NAME_FOUND, mDriver1HiiHandle, P);
      }
    }
    return SHELL_SUCCESS;
  }
  UINTN Count = 0;
  // The first call has no buffer and serves to learn the count. A result other than "buffer too
  // small" leaves nothing to list, and the command ends quietly.
  if (AllKnownGuids(nullptr, &Count) != EFI_BUFFER_TOO_SMALL) return SHELL_SUCCESS;
  EFI_GUID *Guids = static_cast<EFI_GUID *>(PoolAllocZeroed(Count * sizeof(EFI_GUID)));
  if (Guids == nullptr) return SHELL_OUT_OF_RESOURCES;
  if (!EFI_ERROR(AllKnownGuids(Guids, &Count))) {
    for (UINTN I = 0; I < Count; I++) {
      CHAR16 *Name = GuidNameText(&Guids[I], Language);
      if (Name != nullptr) {
        PrintHiiMessage(-1, -1, Language, STR_DH_OUTPUT_DECODE, mDriver1HiiHandle, Name, &Guids[I]);
        PoolFree(Name);
      } else {
        PrintHiiMessage(-1, -1, Language, STR_DH_NO_GUID_FOUND, mDriver1HiiHandle, &Guids[I]);
      }
    }
  }
  PoolFree(Guids);
  return SHELL_SUCCESS;
}

// Chooses the action from the first word after the command name: none lists handles, "decode"
// translates, and anything else must denote a handle.
SHELL_STATUS Dh(ListLink *List, CONST CHAR8 *Language) {
  BOOLEAN Verbose = OptionIsPresent(List, u"-v") || OptionIsPresent(List, u"-verbose");
  BOOLEAN DriverInfo = OptionIsPresent(List, u"-d");
  BOOLEAN Sfo = OptionIsPresent(List, u"-sfo");
  CONST CHAR16 *Word = PositionalArgument(List, 1);
  CONST CHAR16 *P = OptionValueText(List, u"-p");
  if (Word == nullptr) {
    // Declared outside the option branch because Protocol may point to it until DhShowHandles
    // returns.
    EFI_GUID Guid;
    CONST EFI_GUID *Protocol = nullptr;
    if (OptionIsPresent(List, u"-p")) {
      if (P == nullptr) {
        PrintHiiMessage(-1, -1, nullptr, STR_GEN_NO_VALUE, mDriver1HiiHandle, u"dh", u"-p");
        return SHELL_INVALID_PARAMETER;
      }
      EFI_GUID *Named = nullptr;
      if (!EFI_ERROR(ParseGuidText(P, &Guid))) {
        Protocol = &Guid;
      } else if (!EFI_ERROR(GuidFromNameText(P, Language, &Named)) && Named != nullptr) {
        Protocol = Named;
      } else {
        PrintHiiMessage(-1, -1, Language, STR_DH_NO_NAME_FOUND, mDriver1HiiHandle, P);
        return SHELL_NOT_FOUND;
      }
    }
    return DhShowHandles(Protocol, Verbose, Language, Sfo, DriverInfo);
  }
  // The comparison ignores case. Without a collation protocol the word is not recognised as
  // "decode" and is taken as a handle instead.
  if (mCollation != nullptr &&
      mCollation->StriColl(mCollation, const_cast<CHAR16 *>(Word), const_cast<CHAR16 *>(u"decode")) == 0) {
    return DhDecode(List, Language);
  }
  // A protocol filter makes no sense with a single handle. The test has to follow the decode
  // branch, which does accept -p.
  if (OptionIsPresent(List, u"-p")) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_TOO_MANY, mDriver1HiiHandle, u"dh");
    return SHELL_INVALID_PARAMETER;
  }
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(HandleFromWord(Word, &Handle))) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_INV_HANDLE, mDriver1HiiHandle, u"dh", Word);
    return SHELL_INVALID_PARAMETER;
  }
  DhShowHandle(Handle, Verbose, Language, Sfo, DriverInfo, FALSE);
  return SHELL_SUCCESS;
}

}  // namespace

// Owns the argument list and the language string. After parsing succeeds, every path runs through
// the release at the end, so errors are put in Result instead of being returned at once.
extern "C" SHELL_STATUS EFIAPI RunCommandDh(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SHELL_STATUS Result = Driver1Begin();
  if (Result != SHELL_SUCCESS) return Result;
  ListLink *List = nullptr;
  Result = Driver1ParseOptions(kDhOptions, u"dh", &List);
  if (Result != SHELL_SUCCESS) return Result;
  // The command name counts too, so at most one further word is accepted.
  if (CountPositionalArguments(List) > 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_TOO_MANY, mDriver1HiiHandle, u"dh");
    Result = SHELL_INVALID_PARAMETER;
  } else if (OptionIsPresent(List, u"-l") && OptionValueText(List, u"-l") == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_NO_VALUE, mDriver1HiiHandle, u"dh", u"-l");
    Result = SHELL_INVALID_PARAMETER;
  } else {
    // dh always names things in a language: the one asked for, or English.
    CHAR8 *Language = OptionIsPresent(List, u"-l") ? Driver1AsciiLanguage(OptionValueText(List, u"-l"))
                                                   : static_cast<CHAR8 *>(PoolAllocZeroed(10));
    if (Language == nullptr) {
      Result = SHELL_OUT_OF_RESOURCES;
    } else {
      // Fills only the 10-byte buffer allocated here, where "en-us" and its terminator take 6
      // bytes; a language given with -l is already in place.
      if (!OptionIsPresent(List, u"-l")) AsciiFormatInto(Language, 10, "en-us");
      Result = Dh(List, Language);
      PoolFree(Language);
    }
  }
  ReleaseArgumentList(List);
  return Result;
}
