// A test image: prints what the configuration database interface serves, one token a
// line ("T<number>=<hex value>/<size>"), then the ex tokens of the well-known space; then
// it lets 20 ms pass (a stall), so that what the platform installs late comes during
// its run, and says so on the debug port before and after.
#include <Guid/PcdDatabase.h>
#include <Library/DebugLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Pcd.h>

namespace {

// The information interface of the database service, for the type of each token: a
// pointer token is read by neither fixed-width getter (that would be the service's
// wrong-width assertion), so the probe prints its size only ("T<number>=ptr/<size>").
struct PcdInfoInterface {
  EFI_STATUS(EFIAPI *GetInfo)(UINTN TokenNumber, EFI_PCD_INFO *PcdInfo);
  EFI_STATUS(EFIAPI *GetInfoEx)(CONST EFI_GUID *Guid, UINTN TokenNumber, EFI_PCD_INFO *PcdInfo);
  UINTN(EFIAPI *GetSku)(VOID);
};
EFI_GUID mPcdInfoGuid = {0x5BE40F57, 0xFA68, 0x4610, {0xBB, 0xBF, 0xE9, 0xC5, 0xFC, 0xDA, 0xD3, 0x65}};

BOOLEAN IsPointer(PcdInfoInterface *Info, UINTN Token) {
  EFI_PCD_INFO Data = {};
  return Info != NULL && !EFI_ERROR(Info->GetInfo(Token, &Data)) && Data.PcdType == EFI_PCD_TYPE_PTR;
}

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
  PcdInfoInterface *Info = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&mPcdInfoGuid, NULL, (VOID **)&Info))) Info = NULL;
  UINTN Token = 0;
  while (!EFI_ERROR(Pcd->GetNextToken(NULL, &Token)) && Token != 0) {
    if (IsPointer(Info, Token)) {
      Line((CONST CHAR16 *)u"T%Lx=ptr/%Ld\r\n", Token, Pcd->GetSize(Token));
    } else {
      Line((CONST CHAR16 *)u"T%Lx=%Lx\r\n", Token, ValueOf(Pcd, Token));
    }
  }
  Token = 0;
  while (!EFI_ERROR(Status = Pcd->GetNextToken(&gEfiZornModulePkgTokenSpaceGuid, &Token)) && Token != 0) {
    Line((CONST CHAR16 *)u"X%Lx\r\n", Token, 0);
  }
  Line((CONST CHAR16 *)u"end %Lx %Lx\r\n", Token, (UINT64)Status);
  DEBUG((DEBUG_INFO, "PcdProbe: walked\n"));
  gBS->Stall(20000);
  DEBUG((DEBUG_INFO, "PcdProbe: stalled\n"));
  return EFI_SUCCESS;
}
