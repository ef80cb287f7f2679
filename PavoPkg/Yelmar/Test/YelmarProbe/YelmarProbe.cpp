// A test image: prints tokens 0x20/0x21, then drives the platform settings driver's
// configuration access as the form browser would and prints each outcome, one line each:
// the extracted state, a commit of mode 2, the stored "PlatformConfig" bytes, then a
// commit of mode 7 (outside any list).
//
// Built as YelmarFormProbe (YELMAR_FORM_PROBE), it instead shows the form set through the
// form browser, as a person would use it, prints SendForm's outcome, then the tokens and
// the stored bytes.
#include <Library/BaseLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/Pcd.h>

namespace {

constexpr EFI_GUID StoreGuid = {0x7235C51C, 0x0C80, 0x4CAB, {0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1}};

VOID EFIAPI Print(CONST CHAR16 *Format, ...) {
  CHAR16 Text[400];
  VA_LIST Marker;
  VA_START(Marker, Format);
  WideFormatToBuffer(Text, sizeof(Text), Format, Marker);
  VA_END(Marker);
  gST->ConOut->OutputString(gST->ConOut, Text);
}

EFI_STATUS Route(EFI_HII_CONFIG_ACCESS_PROTOCOL *Access, CONST CHAR16 *Header, UINT32 Index) {
  CHAR16 Text[400];
  WideFormat(Text, sizeof(Text), u"%s&OFFSET=0020&WIDTH=0004&VALUE=%08x", Header, Index);
  EFI_STRING Progress = nullptr;
  return Access->RouteConfig(Access, Text, &Progress);
}

VOID PrintStored() {
  UINT8 Data[16];
  UINTN Size = sizeof(Data);
  EFI_GUID Guid = StoreGuid;
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(u"PlatformConfig"), &Guid, nullptr, &Size, Data);
  Print(u"stored %r", Status);
  for (UINTN Index = 0; !EFI_ERROR(Status) && Index < Size; Index++) Print(u" %02x", Data[Index]);
  Print(u"\n");
}

#ifdef YELMAR_FORM_PROBE
// The form set among every package list, shown by the form browser.
EFI_STATUS ShowForm() {
  EFI_FORM_BROWSER2_PROTOCOL *Browser = nullptr;
  EFI_STATUS Status =
      gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Browser));
  if (EFI_ERROR(Status)) return Status;
  zorn::PoolPtr<EFI_HII_HANDLE[]> Handles(HiiHandleList());
  if (Handles.get() == nullptr) return EFI_NOT_FOUND;
  UINTN Count = 0;
  while (Handles[Count] != nullptr) Count++;
  EFI_GUID FormSet = StoreGuid;
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  Status = Browser->SendForm(Browser, Handles.get(), Count, &FormSet, 0, nullptr, &Request);
  Print(u"sendform %r %d\n", Status, static_cast<INT32>(Request));
  return Status;
}
#endif

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (!EFI_ERROR(Status)) Status = UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  UefiHiiServicesLibConstructor(ImageHandle, SystemTable);
  PCD_PROTOCOL *Pcd = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gPcdProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Pcd))))
    Print(u"tokens %u %u\n", Pcd->Get32(0x20), Pcd->Get32(0x21));
#ifdef YELMAR_FORM_PROBE
  Status = ShowForm();
  if (Pcd != nullptr) Print(u"tokens %u %u\n", Pcd->Get32(0x20), Pcd->Get32(0x21));
  PrintStored();
  return Status;
#endif
  UINTN Count = 0;
  zorn::PoolPtr<EFI_HANDLE[]> Handles;
  Status =
      gBS->LocateHandleBuffer(ByProtocol, &gEfiHiiConfigAccessProtocolGuid, nullptr, &Count, Handles.out());
  if (EFI_ERROR(Status) || Count == 0) {
    Print(u"no config access %r\n", Status);
    return EFI_NOT_FOUND;
  }
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
  Status =
      gBS->HandleProtocol(Handles[0], &gEfiHiiConfigAccessProtocolGuid, reinterpret_cast<VOID **>(&Access));
  if (EFI_ERROR(Status)) return Status;
  EFI_GUID Guid = StoreGuid;
  zorn::PoolString Header(BuildConfigHeader(&Guid, u"MainFormState", Handles[0]));
  if (Header.get() == nullptr) return EFI_OUT_OF_RESOURCES;

  CHAR16 Request[400];
  WideFormat(Request, sizeof(Request), u"%s&OFFSET=0000&WIDTH=0024", Header.get());
  EFI_STRING Progress = nullptr;
  zorn::PoolString Results;
  Status = Access->ExtractConfig(Access, Request, &Progress, Results.out());
  struct {
    CHAR16 Current[16];
    UINT32 Next;
  } State = {};
  UINTN Size = sizeof(State);
  if (!EFI_ERROR(Status) && gHiiConfigRouting != nullptr)
    Status = gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Results.get(),
                                              reinterpret_cast<UINT8 *>(&State), &Size, &Progress);
  State.Current[15] = 0;
  Print(u"extract %r \"%s\" %u\n", Status, State.Current, State.Next);
  Print(u"commit 2 %r\n", Route(Access, Header.get(), 2));
  PrintStored();
  Print(u"commit 7 %r\n", Route(Access, Header.get(), 7));
  return EFI_SUCCESS;
}
