// The module's state, its token setters, CMOS and the resource HOBs it builds.
#include <Library/IoLib.h>
#include <Library/PeiHobLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/Pcd.h>

#include "Holvast.h"

namespace holvast {

// Holds the state the module's steps share and the small helpers they use to reach tokens, CMOS
// and HOBs. Token setters funnel through one template that locates the PCD interface afresh and
// asserts on failure. The host bridge and boot mode queries read gPlatform, so their answers are
// meaningful once the entry has filled those fields.
PLATFORM_STATE gPlatform;

namespace {

constexpr UINT8 kCmosIndexPort = 0x70;
constexpr UINT8 kCmosDataPort = 0x71;

PcdPpi *Pcd(EFI_STATUS *Status) {
  VOID *Ppi = NULL;
  *Status = PpiLocate(&gPcdPpiGuid, 0, NULL, &Ppi);
  // A lookup that succeeds without an interface becomes an error, so a NULL result comes with a
  // failing status.
  if (!EFI_ERROR(*Status) && Ppi == NULL) *Status = EFI_NOT_FOUND;
  return EFI_ERROR(*Status) ? NULL : (PcdPpi *)Ppi;
}

template <typename Setter>
EFI_STATUS TokenSet(Setter Set) {
  EFI_STATUS Status;
  PcdPpi *Ppi = Pcd(&Status);
  // When the lookup failed, Set is skipped and the lookup's own error is what gets asserted and
  // returned.
  if (Ppi != NULL) Status = Set(Ppi);
  HOLVAST_ASSERT_RETURN_ERROR(Status);
  return Status;
}

}  // namespace

EFI_STATUS TokenSetBool(UINTN Token, BOOLEAN Value) {
  return TokenSet([&](PcdPpi *P) { return P->SetBool(Token, Value); });
}
EFI_STATUS TokenSet16(UINTN Token, UINT16 Value) {
  return TokenSet([&](PcdPpi *P) { return P->Set16(Token, Value); });
}
EFI_STATUS TokenSet32(UINTN Token, UINT32 Value) {
  return TokenSet([&](PcdPpi *P) { return P->Set32(Token, Value); });
}
EFI_STATUS TokenSet64(UINTN Token, UINT64 Value) {
  return TokenSet([&](PcdPpi *P) { return P->Set64(Token, Value); });
}

BOOLEAN OnS3Resume() {
  return gPlatform.BootMode == kBootModeS3Resume ? TRUE : FALSE;
}

BOOLEAN OnQ35() {
  return gPlatform.HostBridgeDevId == kQ35DeviceId ? TRUE : FALSE;
}

UINT8 CmosRead8(UINT8 Index) {
  // The index port selects the cell that the next data port access touches, so the two accesses
  // must stay together in this order.
  IoWrite8(kCmosIndexPort, Index);
  return IoRead8(kCmosDataPort);
}

VOID CmosWrite8(UINT8 Index, UINT8 Value) {
  IoWrite8(kCmosIndexPort, Index);
  IoWrite8(kCmosDataPort, Value);
}

// 64 KiB units above 16 MiB in 0x34/0x35.
UINT32 CmosLowMemorySize() {
  // With 0x7F in 0x35 and 0 in 0x34, Units is 0x7F00 and the result 0x80000000, the end of low
  // memory at 2 GiB.
  UINT32 Units = ((UINT32)CmosRead8(0x35) << 8) | CmosRead8(0x34);
  return Units * 0x10000 + 0x1000000;
}

// 64 KiB units above 4 GiB in 0x5B-0x5D.
UINT64 CmosHighMemorySize() {
  UINT64 Units = ((UINT64)CmosRead8(0x5D) << 16) | ((UINT64)CmosRead8(0x5C) << 8) | CmosRead8(0x5B);
  return Units * 0x10000;
}

VOID AddRamHob(UINT64 Base, UINT64 Length) {
  ResourceHobBuild(kResourceSystemMemory, kRamAttributes, Base, Length);
}

// End is exclusive and must not lie below Start, or the unsigned difference wraps to a huge
// length.
VOID AddMemoryRangeHob(UINT64 Start, UINT64 End) {
  AddRamHob(Start, End - Start);
}

VOID AddMmioHob(UINT64 Base, UINT64 Length) {
  ResourceHobBuild(kResourceMmio, kMmioAttributes, Base, Length);
}

VOID AddReservedHob(UINT64 Base, UINT64 Length) {
  ResourceHobBuild(kResourceReserved, kMmioAttributes, Base, Length);
}

}  // namespace holvast
