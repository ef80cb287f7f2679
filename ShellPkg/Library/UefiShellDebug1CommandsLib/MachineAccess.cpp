// Helpers of the machine access commands (see MachineAccess.h).
#include "MachineAccess.h"

#include <Library/BaseMemoryLib.h>

#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// A root bridge describes a handful of windows; more than this is a broken list.
constexpr UINTN kMaxDescriptors = 64;

// Hands the descriptors to Visit one at a time until Visit returns false. A null list produces no
// calls, so callers may pass a bridge's missing list straight in.
template <typename Visitor>
VOID WalkDescriptors(CONST VOID *Resources, Visitor Visit) {
  CONST UINT8 *At = static_cast<CONST UINT8 *>(Resources);
  for (UINTN Index = 0; At != nullptr && Index < kMaxDescriptors; Index++) {
    if (At[0] != ACPI_ADDRESS_SPACE_DESCRIPTOR) return;  // the end tag, or something unknown
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR Descriptor;
    // Copied into a local because the list is a packed byte sequence whose entries may be
    // unaligned.
    MemCopy(&Descriptor, At, sizeof(Descriptor));
    if (!Visit(Descriptor)) return;
    At += sizeof(Descriptor);
  }
}

}  // namespace

// Both ends of a range belong to it: a window from 0xE0000000 to 0xEFFFFFFF holds 0xEFFFFFFF. The
// first match ends the walk.
BOOLEAN DescriptorsHold(CONST VOID *Resources, UINT8 ResourceType, UINT64 Value) {
  BOOLEAN Found = FALSE;
  WalkDescriptors(Resources, [&](CONST EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR &D) {
    if (D.ResType == ResourceType && D.AddrRangeMin <= Value && Value <= D.AddrRangeMax) Found = TRUE;
    return !Found;
  });
  return Found;
}

VOID ForEachBusRange(CONST VOID *Resources, BusRangeVisitor Visit, VOID *Context) {
  WalkDescriptors(Resources, [&](CONST EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR &D) {
    // TRUE means carry on, so descriptors of other types are passed over; for bus ranges the
    // visitor decides.
    if (D.ResType != ACPI_ADDRESS_SPACE_TYPE_BUS) return TRUE;
    return Visit(Context, D.AddrRangeMin, D.AddrRangeMax);
  });
}

EFI_STATUS PciRootBridgeOfHandle(EFI_HANDLE Handle, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL **Bridge,
                                 VOID **Resources) {
  *Resources = nullptr;
  // An interface opened with GET_PROTOCOL needs no matching close.
  EFI_STATUS Status =
      gBS->OpenProtocol(Handle, &gEfiPciRootBridgeIoProtocolGuid, reinterpret_cast<VOID **>(Bridge),
                        gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  Status = (*Bridge)->Configuration(*Bridge, Resources);
  // A bridge without a list is still usable, so callers must expect null Resources on success.
  if (Status == EFI_UNSUPPORTED) {
    *Resources = nullptr;
    return EFI_SUCCESS;
  }
  return Status;
}
