// Adds a boot or driver option as a user of the boot maintenance pages does:
//   add-boot DESC DATA    "Add Boot Option": the file explorer (keys pick the file), the
//   add-driver DESC DATA  description form (left with ESC), then the description and
//                         optional data routed to the pages' RouteConfig ("" for none)
//   boot-file             "Boot From File": the explorer (keys pick the file, which is
//                         booted; keys then leave the explorer)
//   pages FORM            the pages' form FORM (hexadecimal) through the form browser,
//                         for keys to do everything a user does
// The pages' configuration access is reached through their vendor device path; the
// buffer is read with ExtractConfig and the two fields written back as routing blocks.
// Prints "route STATUS" and returns the status.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootMaintenanceManagerUiLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/FileExplorerLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/LoadedImage.h>

extern "C" CONST EFI_GUID gFileExplorerVendorGuid = {
    0x5A6F726E, 0x424D, 0x4D50, {0x72, 0x6F, 0x62, 0x65, 0x00, 0x00, 0x00, 0x01}};

namespace {

// The varstore "BmmData": its size and the fields the probe writes.
constexpr UINTN kBufferSize = 3576;
constexpr UINTN kBootDescription = 2662, kBootOptionalData = 2862;
constexpr UINTN kDriverDescription = 3116, kDriverOptionalData = 3316;
constexpr UINTN kDescriptionBytes = 200, kOptionalDataBytes = 254;

#pragma pack(push, 1)
struct VendorDevicePath {
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
VendorDevicePath mPagesPath = {{0x01, 0x04, {20, 0}},
                               {0x165A028F, 0x0BB2, 0x4B5F, {0x87, 0x47, 0x77, 0x59, 0x2E, 0x3F, 0x64, 0x99}},
                               {0x7F, 0xFF, {4, 0}}};

constexpr UINTN kMaxWords = 4;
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

VOID PutText(UINT8 *Buffer, UINTN Offset, UINTN Bytes, CONST CHAR16 *Text) {
  MemClear(Buffer + Offset, Bytes);
  UINTN Length = StrLen(Text);
  if ((Length + 1) * sizeof(CHAR16) > Bytes) Length = Bytes / sizeof(CHAR16) - 1;
  MemCopy(Buffer + Offset, Text, Length * sizeof(CHAR16));
}

UINTN HexNumber(CONST CHAR16 *Text) {
  UINTN Value = 0;
  for (; *Text != 0 && IsHexDigitChar(*Text); Text++) Value = Value * 16 + HexDigitValue(*Text);
  return Value;
}

// Shows form FormId of the pages' package list (the list of the pages' driver handle).
EFI_STATUS ShowPages(EFI_HANDLE Pages, EFI_FORM_ID FormId) {
  zorn::PoolPtr<EFI_HII_HANDLE[]> Lists(HiiHandleList());
  if (!Lists) return EFI_NOT_FOUND;
  EFI_FORM_BROWSER2_PROTOCOL *Browser = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, NULL, (VOID **)&Browser);
  if (EFI_ERROR(Status)) return Status;
  for (UINTN Index = 0; Lists[Index] != NULL; Index++) {
    EFI_HANDLE Driver = NULL;
    if (EFI_ERROR(gHiiDatabase->GetPackageListHandle(gHiiDatabase, Lists[Index], &Driver)) || Driver != Pages)
      continue;
    EFI_HII_HANDLE Handle = Lists[Index];
    return Browser->SendForm(Browser, &Handle, 1, NULL, FormId, NULL, NULL);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS AddOption(EFI_HII_CONFIG_ACCESS_PROTOCOL *Access, BOOLEAN Boot, CONST CHAR16 *Description,
                     CONST CHAR16 *OptionalData) {
  // "Add Boot Option" / "Add Driver Option Using File", as the browser calls it.
  EFI_IFR_TYPE_VALUE Value = {};
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_STATUS Status = Access->Callback(Access, EFI_BROWSER_ACTION_CHANGING, Boot ? 0x1002 : 0x100E,
                                       EFI_IFR_TYPE_UNDEFINED, &Value, &Request);
  if (EFI_ERROR(Status)) return Status;

  zorn::PoolString Results;
  EFI_STRING Progress = NULL;
  Status = Access->ExtractConfig(Access, NULL, &Progress, Results.out());
  if (EFI_ERROR(Status)) return Status;
  zorn::PoolPtr<UINT8[]> Buffer = zorn::PoolAllocArray<UINT8>(kBufferSize);
  if (!Buffer) return EFI_OUT_OF_RESOURCES;
  UINTN Size = kBufferSize;
  Status = gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Results.get(), Buffer.get(), &Size, &Progress);
  if (EFI_ERROR(Status)) return Status;
  UINTN DescriptionAt = Boot ? kBootDescription : kDriverDescription;
  UINTN OptionalAt = Boot ? kBootOptionalData : kDriverOptionalData;
  PutText(Buffer.get(), DescriptionAt, kDescriptionBytes, Description);
  PutText(Buffer.get(), OptionalAt, kOptionalDataBytes, OptionalData);

  // The header of the buffer's configuration, then one block per field.
  CHAR16 *HeaderEnd = StrStr(Results.get(), u"&OFFSET=");
  if (HeaderEnd == NULL) return EFI_NOT_FOUND;
  *HeaderEnd = 0;
  UINTN RequestSize = StrSize(Results.get()) + 80 * sizeof(CHAR16);
  zorn::PoolString ConfigRequest(static_cast<CHAR16 *>(PoolAllocZeroed(RequestSize)));
  if (!ConfigRequest) return EFI_OUT_OF_RESOURCES;
  WideFormat(ConfigRequest.get(), RequestSize, u"%s&OFFSET=%04x&WIDTH=%04x&OFFSET=%04x&WIDTH=%04x",
             Results.get(), (UINT32)DescriptionAt, (UINT32)kDescriptionBytes, (UINT32)OptionalAt,
             (UINT32)kOptionalDataBytes);
  zorn::PoolString Configuration;
  Status = gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, ConfigRequest.get(), Buffer.get(), kBufferSize,
                                            Configuration.out(), &Progress);
  if (EFI_ERROR(Status)) return Status;
  return Access->RouteConfig(Access, Configuration.get(), &Progress);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  UefiHiiServicesLibConstructor(ImageHandle, SystemTable);
  DevicePathLibConstructor(ImageHandle, SystemTable);
  Status = FileExplorerLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  Status = BootMaintenanceManagerUiLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    FileExplorerLibDestructor(ImageHandle, SystemTable);
    return Status;
  }

  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  Words Args = {};
  zorn::PoolString Options;
  if (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)) &&
      Loaded->LoadOptions != NULL && Loaded->LoadOptionsSize >= sizeof(CHAR16)) {
    Options.reset(static_cast<CHAR16 *>(PoolAllocZeroed(Loaded->LoadOptionsSize + sizeof(CHAR16))));
    if (Options) {
      MemCopy(Options.get(), Loaded->LoadOptions, Loaded->LoadOptionsSize);
      SplitWords(Options.get(), Loaded->LoadOptionsSize / sizeof(CHAR16), Args);
    }
  }
  EFI_DEVICE_PATH_PROTOCOL *Remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(&mPagesPath);
  EFI_HANDLE Pages = NULL;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = NULL;
  Status = gBS->LocateDevicePath(&gEfiHiiConfigAccessProtocolGuid, &Remaining, &Pages);
  if (!EFI_ERROR(Status))
    Status = gBS->HandleProtocol(Pages, &gEfiHiiConfigAccessProtocolGuid, (VOID **)&Access);
  if (!EFI_ERROR(Status)) {
    BOOLEAN Boot = Args.Count >= 2 && StrStr(Args.Word[1], u"add-boot") == Args.Word[1];
    BOOLEAN Driver = Args.Count >= 2 && StrStr(Args.Word[1], u"add-driver") == Args.Word[1];
    if (Args.Count >= 3 && StrStr(Args.Word[1], u"pages") == Args.Word[1]) {
      Status = ShowPages(Pages, (EFI_FORM_ID)HexNumber(Args.Word[2]));
    } else if (Args.Count >= 2 && StrStr(Args.Word[1], u"boot-file") == Args.Word[1]) {
      EFI_IFR_TYPE_VALUE Value = {};
      EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
      Status = Access->Callback(Access, EFI_BROWSER_ACTION_CHANGING, 0x110D, EFI_IFR_TYPE_UNDEFINED, &Value,
                                &Request);
    } else if (Boot || Driver) {
      Status =
          AddOption(Access, Boot, Args.Count >= 3 ? Args.Word[2] : u"", Args.Count >= 4 ? Args.Word[3] : u"");
    } else {
      Status = EFI_INVALID_PARAMETER;
    }
  }
  PrintToConsole(
      u"%s %r\n",
      Args.Count >= 2 && StrStr(Args.Word[1], u"boot-file") == Args.Word[1] ? u"boot-file" : u"route",
      Status);
  BootMaintenanceManagerUiLibDestructor(ImageHandle, SystemTable);
  FileExplorerLibDestructor(ImageHandle, SystemTable);
  return Status;
}
