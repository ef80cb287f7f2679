// A test image: prints what the configuration database interface serves, one token a
// line ("T<number>=<hex value>/<size>"), then the ex tokens of the well-known space.
#include <Guid/PcdDatabase.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Pcd.h>

namespace {

VOID Line(CONST CHAR16 *Format, UINT64 A, UINT64 B) {
  CHAR16 Text[80];
  WideFormat(Text, sizeof(Text), Format, A, B);
  gST->ConOut->OutputString(gST->ConOut, Text);
}

UINT64 ValueOf(PCD_PROTOCOL *Pcd, UINTN Token) {
  switch (Pcd->GetSize(Token)) {
    case 1:
      return Pcd->Get8(Token);
    case 2:
      return Pcd->Get16(Token);
    case 4:
      return Pcd->Get32(Token);
    case 8:
      return Pcd->Get64(Token);
    default:
      return 0;
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  PCD_PROTOCOL *Pcd = NULL;
  Status = gBS->LocateProtocol(&gPcdProtocolGuid, NULL, (VOID **)&Pcd);
  if (EFI_ERROR(Status)) return Status;
  UINTN Token = 0;
  while (!EFI_ERROR(Pcd->GetNextToken(NULL, &Token)) && Token != 0) {
    Line((CONST CHAR16 *)u"T%Lx=%Lx\r\n", Token, ValueOf(Pcd, Token));
  }
  Token = 0;
  while (!EFI_ERROR(Status = Pcd->GetNextToken(&gEfiZornModulePkgTokenSpaceGuid, &Token)) && Token != 0) {
    Line((CONST CHAR16 *)u"X%Lx\r\n", Token, 0);
  }
  Line((CONST CHAR16 *)u"end %Lx %Lx\r\n", Token, (UINT64)Status);
  return EFI_SUCCESS;
}
