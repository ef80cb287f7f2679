/*
 * Reads and writes platform configuration tokens through the DXE PCD protocol, which is located on
 * first use and kept in one pointer shared by the accessors. Without the protocol, reads give 0 or
 * FALSE and the write gives EFI_NOT_FOUND.
 */
#include <Library/DebugLib.h>
#include <Library/DxePcdLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {
PCD_PROTOCOL *mPcd = nullptr;
}

extern "C" {

PCD_PROTOCOL *EFIAPI PcdServiceGet(VOID) {
  if (mPcd == nullptr) {
    EFI_STATUS Status = gBS->LocateProtocol(&gPcdProtocolGuid, nullptr, reinterpret_cast<VOID **>(&mPcd));
    // A failed lookup is not kept, so the next access tries again.
    if (EFI_ERROR(Status)) mPcd = nullptr;
    ASSERT_EFI_ERROR(Status);
  }
  return mPcd;
}

UINT32 EFIAPI PcdTokenGet32(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = PcdServiceGet();
  return Pcd == nullptr ? 0 : Pcd->Get32(TokenNumber);
}

UINT16 EFIAPI PcdTokenGet16(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = PcdServiceGet();
  return Pcd == nullptr ? 0 : Pcd->Get16(TokenNumber);
}

BOOLEAN EFIAPI PcdTokenGetBool(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = PcdServiceGet();
  return Pcd == nullptr ? FALSE : Pcd->GetBool(TokenNumber);
}

EFI_STATUS EFIAPI PcdTokenSet32(UINTN TokenNumber, UINT32 Value) {
  PCD_PROTOCOL *Pcd = PcdServiceGet();
  return Pcd == nullptr ? EFI_NOT_FOUND : Pcd->Set32(TokenNumber, Value);
}

VOID EFIAPI PcdServiceForget(VOID) {
  mPcd = nullptr;
}
}
