// The driver's name and the name of a controller's pass-thru child, "iSCSI (IPv4,
// NicIndex=1)", in "eng" and "en".
#include <Library/BaseLib/SafeString.h>
#include <Library/BaseMemoryLib.h>
#include <Library/NetLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Tcp4.h>
#include <Protocol/Tcp6.h>

#include "IScsiDriver.h"
#include "IScsiLibRoutines.h"

namespace {

// Answers the UEFI component name protocols for the driver and for its iSCSI children. The four
// protocol entry points are thin wrappers: driver names come from a constant, controller names
// from ControllerNameText. That function finds out whether the controller is used over TCP4 or
// TCP6, rebuilds the shared table gControllerNames when a child is given, and then looks the
// requested language up in it. A call without a child reads what the last child query left there.
CONST CHAR16 kDriverName[] = u"iSCSI Driver";
constexpr UINTN kControllerNameChars = 80;
IScsiNameTableEntry *gControllerNames = nullptr;

// An exact, case-sensitive match on at most 16 characters. Lengths are compared first, so "en"
// does not match "eng" as a prefix.
BOOLEAN SameLanguage(CONST CHAR8 *A, CONST CHAR8 *B) {
  if (A == nullptr || B == nullptr) return FALSE;
  UINTN Length = AsciiStrnLenS(B, 16);
  return AsciiStrnLenS(A, 16) == Length && MemCompare(A, B, Length) == 0;
}

EFI_STATUS EFIAPI DriverNameText(CONST CHAR8 *Language, CONST CHAR8 *Own, CHAR16 **DriverName) {
  if (Language == nullptr || DriverName == nullptr) return EFI_INVALID_PARAMETER;
  if (!SameLanguage(Language, Own)) return EFI_UNSUPPORTED;
  *DriverName = const_cast<CHAR16 *>(kDriverName);
  return EFI_SUCCESS;
}

EFI_STATUS ControllerNameText(EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle, CONST CHAR8 *Language,
                              CHAR16 **ControllerName) {
  if (ControllerHandle == nullptr) return EFI_UNSUPPORTED;
  if (Language == nullptr || ControllerName == nullptr) return EFI_INVALID_PARAMETER;
  BOOLEAN V4 = TRUE;
  // TCP4 is tried first, so a controller found under both protocols is treated as IPv4. V4 then
  // selects the marker, the child test and the text.
  EFI_HANDLE Controller = NicControllerFromDriverOpener(ControllerHandle, &gEfiTcp4ProtocolGuid);
  if (Controller == nullptr) {
    V4 = FALSE;
    Controller = NicControllerFromDriverOpener(ControllerHandle, &gEfiTcp6ProtocolGuid);
  }
  if (Controller == nullptr) return EFI_UNSUPPORTED;
  // Only the presence of the marker matters; the interface pointer is not used afterwards.
  VOID *Marker = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(Controller, V4 ? &gIScsiIp4MarkerGuid : &gIScsiIp6MarkerGuid, &Marker);
  if (EFI_ERROR(Status)) return Status;
  if (ChildHandle != nullptr) {
    if (EFI_ERROR(TestChildHandle(ControllerHandle, ChildHandle,
                                  V4 ? &gEfiTcp4ProtocolGuid : &gEfiTcp6ProtocolGuid)))
      return EFI_UNSUPPORTED;
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru = nullptr;
    Status = gBS->HandleProtocol(ChildHandle, &gEfiExtScsiPassThruProtocolGuid,
                                 reinterpret_cast<VOID **>(&PassThru));
    if (EFI_ERROR(Status)) return Status;
    if (PassThru == nullptr) return EFI_INVALID_PARAMETER;
    IScsiDriverData *Data = IScsiDriverDataOf(PassThru);
    // The NIC index in the name comes from the session's attempt, so driver data without a session
    // has no name to give.
    if (Data->Session == nullptr) return EFI_UNSUPPORTED;
    CHAR16 Name[kControllerNameChars + 1];
    WideFormat(Name, sizeof(Name), u"iSCSI (%s, NicIndex=%d)", V4 ? u"IPv4" : u"IPv6",
               (UINTN)Data->Session->Attempt.NicIndex);
    // The old table is released before the new one is built. A name returned by an earlier call
    // points into that old table, so callers must not keep it across queries.
    IScsiFreeControllerNames();
    Status = AddNameStringToTable("eng", "eng", &gControllerNames, Name, TRUE);
    if (EFI_ERROR(Status)) return Status;
    Status = AddNameStringToTable("en", "en", &gControllerNames, Name, FALSE);
    if (EFI_ERROR(Status)) return Status;
  }
  // The table ends at an entry whose Language is null. An empty table, as before the first child
  // query, falls through to EFI_UNSUPPORTED.
  for (IScsiNameTableEntry *Entry = gControllerNames; Entry != nullptr && Entry->Language != nullptr;
       Entry++) {
    if (SameLanguage(Entry->Language, Language)) {
      *ControllerName = Entry->Name;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

// The older protocol takes the three-letter code "eng" and the newer one "en"; each refuses the
// other's code for the driver name.
EFI_STATUS EFIAPI Name1Driver(EFI_COMPONENT_NAME_PROTOCOL *, CHAR8 *Language, CHAR16 **DriverName) {
  return DriverNameText(Language, "eng", DriverName);
}
EFI_STATUS EFIAPI Name2Driver(EFI_COMPONENT_NAME2_PROTOCOL *, CHAR8 *Language, CHAR16 **DriverName) {
  return DriverNameText(Language, "en", DriverName);
}
// Controller lookups pass no language of their own, so both protocols accept either code that the
// table holds.
EFI_STATUS EFIAPI Name1Controller(EFI_COMPONENT_NAME_PROTOCOL *, EFI_HANDLE ControllerHandle,
                                  EFI_HANDLE ChildHandle, CHAR8 *Language, CHAR16 **ControllerName) {
  return ControllerNameText(ControllerHandle, ChildHandle, Language, ControllerName);
}
EFI_STATUS EFIAPI Name2Controller(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE ControllerHandle,
                                  EFI_HANDLE ChildHandle, CHAR8 *Language, CHAR16 **ControllerName) {
  return ControllerNameText(ControllerHandle, ChildHandle, Language, ControllerName);
}

}  // namespace

EFI_COMPONENT_NAME_PROTOCOL gIScsiComponentName = {Name1Driver, Name1Controller, const_cast<CHAR8 *>("eng")};
EFI_COMPONENT_NAME2_PROTOCOL gIScsiComponentName2 = {Name2Driver, Name2Controller, const_cast<CHAR8 *>("en")};

// Also called before each rebuild of the table. Clearing the pointer keeps later lookups from
// walking released entries.
VOID IScsiFreeControllerNames() {
  FreeNameStringTable(gControllerNames);
  gControllerNames = nullptr;
}
