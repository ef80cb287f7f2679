// drivers: every driver with its version, kind, counts, name and image.
#include <Library/BaseLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HandleParsingLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/DriverConfiguration.h>
#include <Protocol/DriverDiagnostics.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadedImage.h>

#include "Driver1Commands.h"
#include "Driver1Common.h"

namespace {

// Prints one row for each handle that carries the driver binding protocol, as a table or, with
// "-sfo", in the comma-separated standard format. The handler checks the options, fetches the line
// format once, then gathers the counts, version, protocol flags, name and image of one driver at a
// time. The helpers above the handler return null or zero when something cannot be read, so a
// driver with missing parts still gets its row. Path and image texts are pool strings freed after
// each row.
const ShellOptionSpec kDriversOptions[] = {
    {u"-sfo", OptionFlag}, {u"-l", OptionValue}, {nullptr, OptionTableEnd}};

// How many controllers the driver manages, and how many children it made below them.
VOID CountManaged(EFI_HANDLE Driver, UINTN *Devices, UINTN *Children) {
  *Devices = 0;
  *Children = 0;
  // Starts null because the call may succeed without giving a list; both cases must end with a
  // count of zero.
  EFI_HANDLE *Controllers = nullptr;
  if (EFI_ERROR(CollectRelatedHandles(Driver, nullptr, RelationDevice | RelationController, Devices,
                                      &Controllers)) ||
      Controllers == nullptr) {
    *Devices = 0;
    return;
  }
  // Children are summed over the controllers: two controllers with 3 and 0 children give Devices 2
  // and Children 3. A controller whose query fails adds nothing.
  for (UINTN I = 0; I < *Devices; I++) {
    UINTN Count = 0;
    // The null list pointer asks for the count alone, so there is nothing to free here.
    if (!EFI_ERROR(
            CollectRelatedHandles(Driver, Controllers[I], RelationChild | RelationDevice, &Count, nullptr))) {
      *Children += Count;
    }
  }
  PoolFree(Controllers);
}

// The interface returned belongs to the image handle and must not be freed. Null means the handle
// carries no loaded image.
EFI_LOADED_IMAGE_PROTOCOL *LoadedImageOf(EFI_HANDLE Handle) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Handle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image),
                                  gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return nullptr;
  }
  return Image;
}

// The driver image's file as a shell path, or the display text of its path.
CHAR16 *DriverPathText(EFI_HANDLE Driver) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = LoadedImageOf(Driver);
  if (Image == nullptr) return nullptr;
  // FilePath is relative to the device the image came from, so the two are joined into a new path,
  // which is freed below once its text is made.
  EFI_DEVICE_PATH_PROTOCOL *Whole =
      JoinDevicePaths(GetHandleDevicePath(Image->DeviceHandle), Image->FilePath);
  if (Whole == nullptr) return nullptr;
  CHAR16 *Text = nullptr;
  if (mShellProtocol != nullptr && mShellProtocol->GetFilePathFromDevicePath != nullptr) {
    Text = mShellProtocol->GetFilePathFromDevicePath(Whole);
  }
  // The shell can only name files on volumes it has mapped; for other images the plain device path
  // text is used.
  if (Text == nullptr) Text = DevicePathAsText(Whole, TRUE, TRUE);
  PoolFree(Whole);
  return Text;
}

// The user-interface name of the image's firmware-volume file, else its path's text.
CHAR16 *ImageNameOf(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = LoadedImageOf(ImageHandle);
  if (Image == nullptr || Image->FilePath == nullptr) return nullptr;
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;
  // Only an image loaded from a firmware volume has a device handle with this protocol; others go
  // straight to the path text at the end.
  if (!EFI_ERROR(gBS->HandleProtocol(Image->DeviceHandle, &gEfiFirmwareVolume2ProtocolGuid,
                                     reinterpret_cast<VOID **>(&Fv)))) {
    for (EFI_DEVICE_PATH_PROTOCOL *Node = Image->FilePath; !IsDevicePathEnd(Node); Node = NodeNext(Node)) {
      // Gives null for a node that is not a firmware-volume file name, and the walk moves on to
      // the next node.
      EFI_GUID *File = FvFileNodeNameGuid(Node);
      if (File == nullptr) continue;
      // A null buffer makes ReadSection allocate the memory from pool itself.
      VOID *Buffer = nullptr;
      UINTN Size = 0;
      UINT32 Authentication = 0;
      if (!EFI_ERROR(
              Fv->ReadSection(Fv, File, EFI_SECTION_USER_INTERFACE, 0, &Buffer, &Size, &Authentication)) &&
          Buffer != nullptr) {
        // The caller frees this with PoolFree, just as it frees the path text returned below.
        return static_cast<CHAR16 *>(Buffer);
      }
    }
  }
  return DevicePathAsText(Image->FilePath, TRUE, TRUE);
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandDrivers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SHELL_STATUS Result = Driver1Begin();
  if (Result != SHELL_SUCCESS) return Result;
  ListLink *List = nullptr;
  Result = Driver1ParseOptions(kDriversOptions, u"drivers", &List);
  if (Result != SHELL_SUCCESS) return Result;

  // "-l" typed as the last word is present but has no value; it is refused instead of being taken
  // as no language at all.
  if (OptionIsPresent(List, u"-l") && OptionValueText(List, u"-l") == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_NO_VALUE, mDriver1HiiHandle, u"drivers", u"-l");
    ReleaseArgumentList(List);
    return SHELL_INVALID_PARAMETER;
  }
  // The command name is itself counted as a positional word, so 1 means that nothing else was
  // typed.
  if (CountPositionalArguments(List) > 1) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_TOO_MANY, mDriver1HiiHandle, u"drivers");
    ReleaseArgumentList(List);
    return SHELL_INVALID_PARAMETER;
  }
  // Allocated after the checks, so the early returns above have only the argument list to release.
  CHAR8 *Language = Driver1AsciiLanguage(OptionValueText(List, u"-l"));
  BOOLEAN Sfo = OptionIsPresent(List, u"-sfo");
  if (Sfo) {
    PrintHiiMessage(-1, -1, Language, STR_GEN_SFO_HEADER, mDriver1HiiHandle, u"drivers");
  } else {
    PrintHiiMessage(-1, -1, Language, STR_DRIVERS_HEADER_LINES, mDriver1HiiHandle);
  }
  // The two formats expect different argument types, so the choice here must agree with the two
  // PrintColored calls below.
  CHAR16 *LineFormat =
      HiiStringFetch(mDriver1HiiHandle, Sfo ? STR_DRIVERS_ITEM_LINE_SFO : STR_DRIVERS_ITEM_LINE, Language);
  // When the format string is missing, the handle list stays null, the loop is skipped and the
  // cleanup still runs.
  EFI_HANDLE *Handles = LineFormat == nullptr ? nullptr : HandlesWithProtocol(&gEfiDriverBindingProtocolGuid);
  for (UINTN I = 0; Handles != nullptr && Handles[I] != nullptr; I++) {
    EFI_HANDLE Driver = Handles[I];
    UINTN Devices = 0, Children = 0;
    CountManaged(Driver, &Devices, &Children);
    CHAR16 *PathText = Sfo ? DriverPathText(Driver) : nullptr;
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    // Printed as the version when the binding cannot be opened.
    UINT32 Version = 0xFFFFFFFF;
    EFI_HANDLE Image = nullptr;
    if (!EFI_ERROR(gBS->OpenProtocol(Driver, &gEfiDriverBindingProtocolGuid,
                                     reinterpret_cast<VOID **>(&Binding), gImageHandle, nullptr,
                                     EFI_OPEN_PROTOCOL_GET_PROTOCOL)) &&
        Binding != nullptr) {
      Version = Binding->Version;
      Image = Binding->ImageHandle;
    }
    BOOLEAN Configuration = Driver1HandleHas(Driver, &gEfiDriverConfigurationProtocolGuid);
    // Either generation of the diagnostics protocol is enough to set the flag.
    BOOLEAN Diagnostics = Driver1HandleHas(Driver, &gEfiDriverDiagnostics2ProtocolGuid) ||
                          Driver1HandleHas(Driver, &gEfiDriverDiagnosticsProtocolGuid);
    CONST CHAR16 *Name = DriverNameOfHandle(Driver, Language);
    CHAR16 *ImageName = Image != nullptr ? ImageNameOf(Image) : nullptr;
    // Children are counted only below counted controllers, so they are tested first: 2 devices
    // with 3 children give B, 2 devices with none give D, and no devices give the question mark.
    CHAR16 Type = Children != 0 ? u'B' : (Devices != 0 ? u'D' : u'?');
    if (Sfo) {
      PrintColored(-1, -1, LineFormat, IndexOfHandle(Driver), Version, Type, Configuration ? u'Y' : u'N',
                   Diagnostics ? u'Y' : u'N', Devices, Children, Name, PathText != nullptr ? PathText : u"");
    } else {
      // Twenty digits hold the largest 64-bit count and the last place holds the terminator. A
      // zero count keeps the dash, which is why this format takes text where the other takes
      // numbers.
      CHAR16 DevicesText[21] = u"-";
      CHAR16 ChildrenText[21] = u"-";
      if (Devices != 0) WideFormat(DevicesText, sizeof(DevicesText), u"%d", Devices);
      if (Children != 0) WideFormat(ChildrenText, sizeof(ChildrenText), u"%d", Children);
      // The name is cut to the column's 35 characters.
      CHAR16 ShortName[36] = {};
      if (Name != nullptr) WideCopyNChecked(ShortName, 36, Name, 35);
      PrintColored(-1, -1, LineFormat, IndexOfHandle(Driver), Version, Type, Configuration ? u'X' : u'-',
                   Diagnostics ? u'X' : u'-', DevicesText, ChildrenText,
                   Name != nullptr ? ShortName : nullptr, ImageName != nullptr ? ImageName : u"");
    }
    if (PathText != nullptr) PoolFree(PathText);
    if (ImageName != nullptr) PoolFree(ImageName);
    // Checked after the row's strings are freed, so breaking out leaves only the shared cleanup
    // below to do.
    if (BreakKeyPressed()) {
      Result = SHELL_ABORTED;
      break;
    }
  }
  if (Handles != nullptr) PoolFree(Handles);
  if (LineFormat != nullptr) PoolFree(LineFormat);
  if (Language != nullptr) PoolFree(Language);
  ReleaseArgumentList(List);
  return Result;
}
