// A probe of the boot-manager library: its load options (after the image's name) name
// one action and its arguments, and it prints what the library did.
//   list                      the boot options of "BootOrder"
//   refresh                   create and remove automatic boot options, then list
//   boot NAME                 boot the option in the variable NAME and print its status
//   boot-path PATH [OPTIONS]  boot a record of no stored option (PATH in text form, the
//                             image's load options OPTIONS) and print its status
//   add DESC PATH [NUMBER]    add a boot option (PATH in text form; NUMBER hexadecimal)
//   erase NUMBER              erase a boot option
//   free                      the free boot option number
//   recovery NUMBER DESC PATH store a platform-recovery option
//   consoles                  connect the consoles and name the console output's device
//   connect-all               connect everything
//   connect PATH              connect along a device path
//   usb PATH                  connect a USB short-form path
//   popup LINE...             show a pop-up (attribute 0x17) and print the key read
//   setvar NAME               write 4 bytes to NAME (reporting a failure)
//   report                    report a load failure
// It returns the status of the action.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerLib.h>
#include <Library/BootManagerRoutines.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/DevicePathFromText.h>
#include <Protocol/LoadedImage.h>

namespace {

constexpr UINTN kMaxWords = 8;

struct Words {
  CHAR16 *Word[kMaxWords];
  UINTN Count;
};

// Splits the options in place at blanks; "..." keeps blanks inside one word.
VOID SplitWords(CHAR16 *Text, UINTN Units, Words &Out) {
  Out.Count = 0;
  UINTN Index = 0;
  while (Index < Units && Text[Index] != 0 && Out.Count < kMaxWords) {
    while (Index < Units && Text[Index] == u' ') Index++;
    if (Index >= Units || Text[Index] == 0) break;
    BOOLEAN Quoted = Text[Index] == u'"';
    if (Quoted) Index++;
    Out.Word[Out.Count++] = &Text[Index];
    while (Index < Units && Text[Index] != 0 && (Quoted ? Text[Index] != u'"' : Text[Index] != u' ')) Index++;
    if (Index < Units && Text[Index] != 0) Text[Index++] = 0;
  }
}

UINTN HexNumber(CONST CHAR16 *Text) {
  UINTN Value = 0;
  for (; *Text != 0 && IsHexDigitChar(*Text); Text++) Value = Value * 16 + HexDigitValue(*Text);
  return Value;
}

EFI_DEVICE_PATH_PROTOCOL *PathFromText(CONST CHAR16 *Text) {
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, NULL, (VOID **)&FromText)))
    return NULL;
  return FromText->ConvertTextToDevicePath(Text);
}

VOID PrintOption(CONST LoadOptionRecord &Option) {
  CHAR16 Name[32];
  LoadOptionVariableName(Option.OptionType, Option.OptionNumber, Name, sizeof(Name));
  zorn::PoolString Text(BmDevicePathText(Option.FilePath));
  CONST EFI_GUID Marker = BM_AUTO_CREATED_GUID;
  BOOLEAN Automatic =
      Option.OptionalDataSize == sizeof(Marker) && MemCompare(Option.OptionalData, &Marker, 16) == 0;
  ConsolePrint(u"%s attr=%08x \"%s\" %s optional=%d%s\r\n", Name, Option.Attributes, Option.Description,
               Text ? Text.get() : u"?", Option.OptionalDataSize, Automatic ? u" (automatic)" : u"");
}

EFI_STATUS List() {
  UINTN Count = 0;
  LoadOptionRecord *Options = BmBootOptionsFromOrder(&Count);
  for (UINTN Index = 0; Index < Count; Index++) PrintOption(Options[Index]);
  ConsolePrint(u"%d options\r\n", Count);
  if (Options != NULL) BmLoadOptionArrayRelease(Options, Count);
  return EFI_SUCCESS;
}

EFI_STATUS AddOption(UINT32 Type, CONST CHAR16 *Description, CONST CHAR16 *PathText, UINTN Number) {
  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(PathFromText(PathText));
  if (!Path) return EFI_INVALID_PARAMETER;
  LoadOptionRecord Option;
  EFI_STATUS Status =
      BmLoadOptionInit(&Option, Number, Type, LOAD_OPTION_ACTIVE, Description, Path.get(), NULL, 0);
  if (EFI_ERROR(Status)) return Status;
  Status = Type == LoadOptionTypePlatformRecovery ? BmLoadOptionStore(&Option) : BmLoadOptionAdd(&Option);
  CHAR16 Name[32];
  LoadOptionVariableName(Option.OptionType, Option.OptionNumber, Name, sizeof(Name));
  ConsolePrint(u"%s %s: %r\r\n", Type == LoadOptionTypePlatformRecovery ? u"stored" : u"added", Name, Status);
  BmLoadOptionRelease(&Option);
  return Status;
}

EFI_STATUS Consoles() {
  EFI_STATUS Status = BmConnectAllConsoles();
  zorn::PoolString Out(BmDevicePathText(GetHandleDevicePath(gST->ConsoleOutHandle)));
  ConsolePrint(u"consoles: %r, output %s\r\n", Status, Out ? Out.get() : u"(no path)");
  return Status;
}

EFI_STATUS Popup(Words &Args) {
  CONST CHAR16 *Lines[5] = {};
  for (UINTN Index = 2; Index < Args.Count && Index - 2 < 4; Index++) Lines[Index - 2] = Args.Word[Index];
  EFI_INPUT_KEY Key = {};
  EFI_STATUS Status = PopupMessageBox(0x17, &Key, Lines[0], Lines[1], Lines[2], Lines[3], Lines[4]);
  ConsolePrint(u"key %04x %04x: %r\r\n", Key.ScanCode, Key.UnicodeChar, Status);
  return Status;
}

EFI_STATUS Run(Words &Args) {
  if (Args.Count < 2) return EFI_INVALID_PARAMETER;
  CONST CHAR16 *Action = Args.Word[1];
  UINTN Extra = Args.Count - 2;
  if (WideCompare(Action, u"list") == 0) return List();
  if (WideCompare(Action, u"boot") == 0 && Extra >= 1) {
    LoadOptionRecord Option{};
    EFI_STATUS Status = BmLoadOptionRead(Args.Word[2], &gEfiGlobalVariableGuid, &Option);
    if (EFI_ERROR(Status)) {
      ConsolePrint(u"cannot read %s: %r\r\n", Args.Word[2], Status);
      return Status;
    }
    BmBootLoadOption(&Option);
    Status = Option.BootStatus;
    ConsolePrint(u"boot %s: %r\r\n", Args.Word[2], Status);
    BmLoadOptionRelease(&Option);
    return Status;
  }
  if (WideCompare(Action, u"boot-path") == 0 && Extra >= 1) {
    zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(PathFromText(Args.Word[2]));
    if (!Path) return EFI_INVALID_PARAMETER;
    CONST CHAR16 *Options = Extra >= 2 ? Args.Word[3] : NULL;
    LoadOptionRecord Option;
    EFI_STATUS Status = BmLoadOptionInit(&Option, LOAD_OPTION_NUMBER_UNASSIGNED, LoadOptionTypeBoot,
                                         LOAD_OPTION_ACTIVE, u"Boot from file", Path.get(), Options,
                                         Options != NULL ? (UINT32)StrSize(Options) : 0);
    if (EFI_ERROR(Status)) return Status;
    BmBootLoadOption(&Option);
    Status = Option.BootStatus;
    ConsolePrint(u"boot-path: %r\r\n", Status);
    BmLoadOptionRelease(&Option);
    return Status;
  }
  if (WideCompare(Action, u"refresh") == 0) {
    BmRefreshBootOptions();
    return List();
  }
  if (WideCompare(Action, u"add") == 0 && Extra >= 2)
    return AddOption(LoadOptionTypeBoot, Args.Word[2], Args.Word[3],
                     Extra >= 3 ? HexNumber(Args.Word[4]) : LOAD_OPTION_NUMBER_UNASSIGNED);
  if (WideCompare(Action, u"recovery") == 0 && Extra >= 3)
    return AddOption(LoadOptionTypePlatformRecovery, Args.Word[3], Args.Word[4], HexNumber(Args.Word[2]));
  if (WideCompare(Action, u"erase") == 0 && Extra >= 1) {
    EFI_STATUS Status = BmLoadOptionErase(HexNumber(Args.Word[2]), LoadOptionTypeBoot);
    ConsolePrint(u"erase: %r\r\n", Status);
    return Status;
  }
  if (WideCompare(Action, u"free") == 0) {
    UINT16 Number = 0;
    EFI_STATUS Status = BmFindFreeOptionNumber(LoadOptionTypeBoot, &Number);
    ConsolePrint(u"free %04x: %r\r\n", Number, Status);
    return Status;
  }
  if (WideCompare(Action, u"consoles") == 0) return Consoles();
  if (WideCompare(Action, u"connect-all") == 0) {
    BmConnectEverything();
    ConsolePrint(u"connected everything\r\n");
    return EFI_SUCCESS;
  }
  if ((WideCompare(Action, u"connect") == 0 || WideCompare(Action, u"usb") == 0) && Extra >= 1) {
    zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(PathFromText(Args.Word[2]));
    if (!Path) return EFI_INVALID_PARAMETER;
    EFI_STATUS Status = WideCompare(Action, u"usb") == 0 ? BmConnectUsbShortFormPath(Path.get())
                                                         : BmConnectDevicePath(Path.get(), NULL);
    ConsolePrint(u"%s: %r\r\n", Action, Status);
    return Status;
  }
  if (WideCompare(Action, u"popup") == 0) return Popup(Args);
  if (WideCompare(Action, u"setvar") == 0 && Extra >= 1) {
    UINT32 Value = 0x12345678;
    EFI_STATUS Status = BmSetVariableReport(Args.Word[2], &gEfiGlobalVariableGuid,
                                            LOAD_OPTION_VARIABLE_ATTRIBUTES, sizeof(Value), &Value);
    ConsolePrint(u"setvar: %r\r\n", Status);
    return Status;
  }
  if (WideCompare(Action, u"report") == 0) {
    BmReportLoadFailure(BM_CODE_BOOT_FAILED_TO_LOAD & 0xFFFF, EFI_NOT_FOUND);
    ConsolePrint(u"reported\r\n");
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  DevicePathLibConstructor(ImageHandle, SystemTable);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (EFI_ERROR(Status)) return Status;
  UINTN Units = Loaded->LoadOptionsSize / sizeof(CHAR16);
  if (Loaded->LoadOptions == NULL || Units == 0) return EFI_INVALID_PARAMETER;
  zorn::PoolString Text = zorn::PoolAllocArray<CHAR16>(Units + 1);
  if (!Text) return EFI_OUT_OF_RESOURCES;
  MemCopy(Text.get(), Loaded->LoadOptions, Units * sizeof(CHAR16));
  Words Args;
  SplitWords(Text.get(), Units, Args);
  return Run(Args);
}
