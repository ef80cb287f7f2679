// The extended SCSI pass-thru members over one iSCSI session.
#include "IScsiExtScsiPassThru.h"

#include <Library/BaseLib/StringRoutines.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// Offers one iSCSI session as a SCSI device with a single target and LUN. The protocol members get
// from the interface address back to the driver record and, except for the resets and the target
// walk, work on its session. IScsiPassThruInit has to run before an interface is used, because
// that way back asserts the signature it sets. Commands go to the recovery routine, while
// BuildDevicePath and GetTargetLun translate between the target and its iSCSI path node.
// IScsiFindOwnPassThru picks this driver's instances out of those installed in the system.
constexpr UINT16 kLoginOptionNoAuth = 0x0800;
constexpr UINT16 kLoginOptionChap = 0x1000;
// 4 header bytes, 2 for the protocol (left zero), 2 login options, 8 LUN bytes and 2 for the
// portal group tag make 18; the NUL is the 19th.
constexpr UINTN kNodeFixedLength = 19;  // the header and fields, with the name's NUL

// The stored name's length, within its field even when the record lacks the NUL.
UINTN NameLength(const IScsiAttemptRecord *Attempt) {
  const CHAR8 *Name = Attempt->SessionConfigData.TargetName;
  // Stops at one less than the field size, so a name and its NUL never need more than the field
  // holds.
  UINTN Length = 0;
  while (Length + 1 < sizeof(Attempt->SessionConfigData.TargetName) && Name[Length] != '\0') Length++;
  return Length;
}

IScsiDriverData *DataOf(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This) {
  return IScsiDriverDataOf(This);
}

// The session's LUN; none without a session.
UINT64 BootLun(const IScsiDriverData *Data) {
  // The eight bytes are copied as stored, with no byte swap, so the number is good for comparing
  // and handing back but is not a LUN in host order.
  UINT64 Lun = 0;
  if (Data->Session != nullptr) MemCopy(&Lun, Data->Session->Attempt.SessionConfigData.BootLun, sizeof(Lun));
  return Lun;
}

BOOLEAN AllOnes(const UINT8 *Target) {
  for (UINTN I = 0; I < TARGET_MAX_BYTES; I++)
    if (Target[I] != 0xFF) return FALSE;
  return TRUE;
}

// Gives 00 FF FF and so on: byte 0 carries the id, and the result can no longer be taken for the
// all-ones start value.
VOID FirstTarget(UINT8 *Target) {
  MemFill(Target, TARGET_MAX_BYTES, 0xFF);
  Target[0] = 0;
}

EFI_STATUS EFIAPI PassThru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 *Target, UINT64 Lun,
                           EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet, EFI_EVENT) {
  // Byte 0 alone decides the target; the rest may hold 0xFF, as the target walk leaves it.
  if (Target == nullptr || Target[0] != 0 || Packet == nullptr || Packet->Cdb == nullptr)
    return EFI_INVALID_PARAMETER;
  IScsiDriverData *Data = DataOf(This);
  IScsiDriverSession *S = Data->Session;
  if (S == nullptr || S->State.State == kIScsiSessionFree) return EFI_DEVICE_ERROR;
  // The re-login after a failure goes through the session's own context, so its new TCP
  // child is opened under the pass-thru handle as the first one was.
  return IScsiRunWithRecovery(&S->Login, &S->State, &S->Tcp, reinterpret_cast<const UINT8 *>(&Lun), Packet);
}

EFI_STATUS EFIAPI GetNextTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 **Target, UINT64 *Lun) {
  if (Target == nullptr || *Target == nullptr || Lun == nullptr) return EFI_INVALID_PARAMETER;
  IScsiDriverData *Data = DataOf(This);
  if (Data->Session == nullptr) return EFI_NOT_FOUND;
  // The walk has one step: all 0xFF gives target 0 with the boot LUN, and that pair passed back
  // ends it. Another pair is invalid unless its target is all ones.
  if ((*Target)[0] == 0 && *Lun == BootLun(Data)) return EFI_NOT_FOUND;
  if (!AllOnes(*Target)) return EFI_INVALID_PARAMETER;
  (*Target)[0] = 0;
  *Lun = BootLun(Data);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BuildDevicePath(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 *Target, UINT64 Lun,
                                  EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (DevicePath == nullptr || Target == nullptr) return EFI_INVALID_PARAMETER;
  IScsiDriverData *Data = DataOf(This);
  if (Data->Session == nullptr || Target[0] != 0 || Lun != BootLun(Data)) return EFI_NOT_FOUND;
  *DevicePath = IScsiBuildDevicePathNode(&Data->Session->Attempt, Data->Session->State.TargetPortalGroupTag);
  // The builder returns null only when its allocation fails; otherwise the caller owns the node.
  return *DevicePath == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                               UINT8 **Target, UINT64 *Lun) {
  if (DevicePath == nullptr || Target == nullptr || *Target == nullptr || Lun == nullptr)
    return EFI_INVALID_PARAMETER;
  IScsiDriverData *Data = DataOf(This);
  if (Data->Session == nullptr) return EFI_UNSUPPORTED;
  UINTN Length = (UINTN)DevicePath->Length[0] | ((UINTN)DevicePath->Length[1] << 8);
  // Past this test Length is at least 19, so Length - 18 cannot wrap and there is at least one
  // name byte.
  if (DevicePath->Type != MESSAGING_DEVICE_PATH || DevicePath->SubType != MSG_ISCSI_DP || Length <= 18)
    return EFI_UNSUPPORTED;
  FirstTarget(*Target);
  // The name is compared within the node's own length: a node without its NUL cannot
  // make the comparison read past it.
  const CHAR8 *Name = reinterpret_cast<const CHAR8 *>(DevicePath) + 18;
  const CHAR8 *Ours = Data->Session->Attempt.SessionConfigData.TargetName;
  UINTN OursLength = NameLength(&Data->Session->Attempt);
  // A name of 20 characters needs a node of 39 bytes: 39 - 18 = 21, the name and its NUL. The
  // length is compared first, which keeps the two later reads inside the node.
  if (Length - 18 != OursLength + 1 || MemCompare(Name, Ours, OursLength) != 0 || Name[OursLength] != '\0')
    return EFI_UNSUPPORTED;
  *Lun = BootLun(Data);
  return EFI_SUCCESS;
}

// Both resets refuse without looking at the session; recovery happens inside PassThru, by logging
// in again.
EFI_STATUS EFIAPI ResetChannel(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ResetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *, UINT8 *, UINT64) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetNextTarget(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 **Target) {
  if (Target == nullptr || *Target == nullptr) return EFI_INVALID_PARAMETER;
  // Called for its signature assertion; the record is not needed, since the target id does not
  // depend on a session.
  DataOf(This);
  if (AllOnes(*Target)) {
    (*Target)[0] = 0;
    return EFI_SUCCESS;
  }
  // Target 0 was the last one, so the walk ends; another first byte was never handed out.
  return (*Target)[0] != 0 ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

}  // namespace

VOID IScsiPassThruInit(IScsiDriverData *Data) {
  Data->Signature = kIScsiDriverDataSignature;
  Data->PassThruMode.AdapterId = 2;
  // Non-blocking I/O is not announced, which fits PassThru ignoring its event argument.
  Data->PassThruMode.Attributes =
      EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_LOGICAL;
  Data->PassThruMode.IoAlign = 4;
  // The entries follow the member order of the protocol. The mode pointer leads into this same
  // record, so the record must stay at its address once filled.
  Data->PassThru = {&Data->PassThruMode, PassThru,     GetNextTargetLun, BuildDevicePath,
                    GetTargetLun,        ResetChannel, ResetTargetLun,   GetNextTarget};
}

IScsiDriverData *IScsiDriverDataOf(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru) {
  // Holds only for an interface embedded in a record, so one found in the system has to pass
  // IScsiIsOwnPassThru first.
  auto *Data = reinterpret_cast<IScsiDriverData *>(reinterpret_cast<UINT8 *>(PassThru) -
                                                   offsetof(IScsiDriverData, PassThru));
  ASSERT(Data->Signature == kIScsiDriverDataSignature);
  return Data;
}

BOOLEAN IScsiIsOwnPassThru(const EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru) {
  // The template is filled just to get at this driver's PassThru address. The signature cannot
  // serve here: for another driver's interface, the bytes in front of it are not such a record.
  IScsiDriverData Template{};
  IScsiPassThruInit(&Template);
  return PassThru != nullptr && PassThru->PassThru == Template.PassThru.PassThru;
}

IScsiDriverData *IScsiFindOwnPassThru(IScsiPassThruMatch Match, VOID *Context) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiExtScsiPassThruProtocolGuid, nullptr, &Count, &Handles)))
    return nullptr;
  // LocateHandleBuffer leaves the buffer to its caller; the owner covers both returns below.
  zorn::PoolPtr<EFI_HANDLE[]> Owned(Handles);
  for (UINTN I = 0; I < Count; I++) {
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiExtScsiPassThruProtocolGuid,
                                      reinterpret_cast<VOID **>(&PassThru))) ||
        !IScsiIsOwnPassThru(PassThru)) {
      continue;
    }
    IScsiDriverData *Data = IScsiDriverDataOf(PassThru);
    if (Match(Handles[I], Data, Context)) return Data;
  }
  return nullptr;
}

EFI_DEVICE_PATH_PROTOCOL *IScsiBuildDevicePathNode(IScsiAttemptRecord *Attempt, UINT16 TargetPortalGroupTag) {
  const CHAR8 *Name = Attempt->SessionConfigData.TargetName;
  UINTN Chars = NameLength(Attempt);
  // A 20-character name gives 39, stored low byte first as 27 00.
  UINTN Length = kNodeFixedLength + Chars;
  auto *Node = static_cast<UINT8 *>(PoolAllocZeroed(Length));
  if (Node == nullptr) return nullptr;
  Node[0] = MESSAGING_DEVICE_PATH;
  Node[1] = MSG_ISCSI_DP;
  Node[2] = (UINT8)Length;
  Node[3] = (UINT8)(Length >> 8);
  // Stays 0 for a CHAP type other than one-way and for other authentication types. 0x1000 is
  // stored as the bytes 00 10.
  UINT16 Option = 0;
  if (Attempt->AuthenticationType == IScsiAuthNone) {
    Option = kLoginOptionNoAuth;
  } else if (Attempt->AuthenticationType == IScsiAuthChap &&
             Attempt->AuthConfigData.CHAPType == IScsiChapOneWay) {
    Option = kLoginOptionChap;
  }
  Node[6] = (UINT8)Option;
  Node[7] = (UINT8)(Option >> 8);
  MemCopy(Node + 8, Attempt->SessionConfigData.BootLun, 8);
  Node[16] = (UINT8)TargetPortalGroupTag;
  Node[17] = (UINT8)(TargetPortalGroupTag >> 8);
  MemCopy(Node + 18, Name, Chars);  // the NUL is the zeroed last byte
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node);
}
