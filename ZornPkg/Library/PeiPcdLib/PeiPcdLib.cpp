// The token wrappers of the pre-memory modules over the database's native PPI.
#include <Library/PcdLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/Pcd.h>

namespace {

// Looks the PPI up afresh on each call and keeps no pointer. On failure it returns NULL with an
// error in Status, which the setters hand to their callers.
PcdPpi *LocatePcdPpi(EFI_STATUS *Status) {
  VOID *Ppi = NULL;
  *Status = PpiLocate(&gPcdPpiGuid, 0, NULL, &Ppi);
  ASSERT_EFI_ERROR(*Status);
  if (EFI_ERROR(*Status) || Ppi == NULL) {
    // A lookup that succeeds without an interface becomes EFI_NOT_FOUND, so a setter cannot report
    // success when nothing was written.
    if (!EFI_ERROR(*Status)) *Status = EFI_NOT_FOUND;
    return NULL;
  }
  return (PcdPpi *)Ppi;
}

}  // namespace

extern "C" {

// A missing PPI reads as 0, which a caller cannot tell from a stored 0 except by the assertion.
UINT32 EFIAPI LibPcdGet32(UINTN TokenNumber) {
  EFI_STATUS Status;
  PcdPpi *Pcd = LocatePcdPpi(&Status);
  return Pcd == NULL ? 0 : Pcd->Get32(TokenNumber);
}

UINT64 EFIAPI LibPcdGet64(UINTN TokenNumber) {
  EFI_STATUS Status;
  PcdPpi *Pcd = LocatePcdPpi(&Status);
  return Pcd == NULL ? 0 : Pcd->Get64(TokenNumber);
}

BOOLEAN EFIAPI LibPcdGetBool(UINTN TokenNumber) {
  EFI_STATUS Status;
  PcdPpi *Pcd = LocatePcdPpi(&Status);
  return Pcd == NULL ? FALSE : Pcd->GetBool(TokenNumber);
}

// The PPI's own status is passed on without an assertion; only a failed lookup asserts here.
EFI_STATUS EFIAPI LibPcdSet32S(UINTN TokenNumber, UINT32 Value) {
  EFI_STATUS Status;
  PcdPpi *Pcd = LocatePcdPpi(&Status);
  return Pcd == NULL ? Status : Pcd->Set32(TokenNumber, Value);
}

EFI_STATUS EFIAPI LibPcdSet64S(UINTN TokenNumber, UINT64 Value) {
  EFI_STATUS Status;
  PcdPpi *Pcd = LocatePcdPpi(&Status);
  return Pcd == NULL ? Status : Pcd->Set64(TokenNumber, Value);
}

EFI_STATUS EFIAPI LibPcdSetBoolS(UINTN TokenNumber, BOOLEAN Value) {
  EFI_STATUS Status;
  PcdPpi *Pcd = LocatePcdPpi(&Status);
  return Pcd == NULL ? Status : Pcd->SetBool(TokenNumber, Value);
}

}  // extern "C"
