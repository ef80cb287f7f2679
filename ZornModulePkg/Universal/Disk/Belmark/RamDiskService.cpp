// The RAM disk interface: Register turns a memory range into a disk on a new handle,
// Unregister takes it away again.
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Belmark.h"

namespace belmark {

ListLink gRegisteredRamDisks = {&gRegisteredRamDisks, &gRegisteredRamDisks};
EFI_RAM_DISK_PROTOCOL gRamDiskProtocol = {RamDiskRegister, RamDiskUnregister};

namespace {

constexpr UINT8 RamDiskNodeLength = sizeof(MEDIA_RAM_DISK_DEVICE_PATH);

VOID WriteUnaligned64(VOID *At, UINT64 Value) {
  MemCopy(At, &Value, sizeof(Value));
}
UINT64 ReadUnaligned64(CONST VOID *At) {
  UINT64 Value;
  MemCopy(&Value, At, sizeof(Value));
  return Value;
}

BOOLEAN SamePathRegistered(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = DevicePathByteSize(Path);
  for (ListLink *Link = GetFirstNode(&gRegisteredRamDisks); !ListIsHead(&gRegisteredRamDisks, Link);
       Link = ListNext(&gRegisteredRamDisks, Link)) {
    RamDiskPrivate *Disk = DiskOfLink(Link);
    if (DevicePathByteSize(Disk->DevicePath) == Size && MemCompare(Disk->DevicePath, Path, Size) == 0)
      return TRUE;
  }
  return FALSE;
}

EFI_STATUS UninstallDiskInterfaces(RamDiskPrivate *Disk) {
  return gBS->UninstallMultipleProtocolInterfaces(Disk->Handle, &gEfiBlockIoProtocolGuid, &Disk->BlockIo,
                                                  &gEfiBlockIo2ProtocolGuid, &Disk->BlockIo2,
                                                  &gEfiDevicePathProtocolGuid, Disk->DevicePath, nullptr);
}

}  // namespace

VOID ChooseBlockSize(UINT64 Size, UINT32 *BlockSize, EFI_LBA *LastBlock) {
  UINT32 Block = 512;
  while (Block != 0) {
    *LastBlock = Size / Block - 1;
    if (Size % Block == 0) break;
    Block /= 2;
  }
  ASSERT(Block != 0);
  *BlockSize = Block;
}

EFI_STATUS EFIAPI RamDiskRegister(UINT64 RamDiskBase, UINT64 RamDiskSize, EFI_GUID *RamDiskType,
                                  EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath,
                                  EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  // The last byte must be addressable: a range may end at the top of the address space
  // but not run past it.
  if (RamDiskSize == 0 || RamDiskType == nullptr || DevicePath == nullptr ||
      RamDiskSize - 1 > MAX_UINT64 - RamDiskBase)
    return EFI_INVALID_PARAMETER;

  zorn::PoolPtr<RamDiskPrivate> Disk = zorn::PoolAllocRecord<RamDiskPrivate>();
  if (!Disk) return EFI_OUT_OF_RESOURCES;
  Disk->Signature = RamDiskSignature;
  Disk->StartingAddr = RamDiskBase;
  Disk->Size = RamDiskSize;
  MemCopy(&Disk->TypeGuid, RamDiskType, sizeof(EFI_GUID));

  // The node, ended, so that it can be appended to the parent as a path.
  UINT8 Node[RamDiskNodeLength + sizeof(EFI_DEVICE_PATH_PROTOCOL)];
  Node[0] = MEDIA_DEVICE_PATH;
  Node[1] = MEDIA_RAM_DISK_DP;
  Node[2] = RamDiskNodeLength;
  Node[3] = 0;
  WriteUnaligned64(&Node[4], RamDiskBase);
  WriteUnaligned64(&Node[12], RamDiskBase + RamDiskSize - 1);
  MemCopy(&Node[20], RamDiskType, sizeof(EFI_GUID));
  UINT16 Instance = (UINT16)Disk->InstanceNumber;
  MemCopy(&Node[36], &Instance, sizeof(Instance));
  FillEndNode(Node + RamDiskNodeLength);

  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(
      JoinDevicePaths(ParentDevicePath, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node)));
  *DevicePath = Path.get();
  if (!Path) return EFI_OUT_OF_RESOURCES;
  if (SamePathRegistered(Path.get())) {
    *DevicePath = nullptr;
    return EFI_ALREADY_STARTED;
  }
  Disk->DevicePath = Path.get();

  MemCopy(&Disk->BlockIo, &gBlockIoTemplate, sizeof(gBlockIoTemplate));
  MemCopy(&Disk->BlockIo2, &gBlockIo2Template, sizeof(gBlockIo2Template));
  Disk->BlockIo.Media = &Disk->Media;
  Disk->BlockIo2.Media = &Disk->Media;
  Disk->Media.MediaPresent = TRUE;
  ChooseBlockSize(RamDiskSize, &Disk->Media.BlockSize, &Disk->Media.LastBlock);

  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &Disk->Handle, &gEfiBlockIoProtocolGuid, &Disk->BlockIo, &gEfiBlockIo2ProtocolGuid, &Disk->BlockIo2,
      &gEfiDevicePathProtocolGuid, Disk->DevicePath, nullptr);
  if (EFI_ERROR(Status)) {
    *DevicePath = nullptr;
    return Status;
  }
  (VOID) Path.release();
  RamDiskPrivate *Registered = Disk.release();
  ListAppend(&gRegisteredRamDisks, &Registered->ThisInstance);
  gBS->ConnectController(Registered->Handle, nullptr, nullptr, TRUE);
  if (gAcpi.Table != nullptr && gAcpi.Sdt != nullptr) RamDiskPublishNfit(Registered);
  return EFI_SUCCESS;
}

EFI_STATUS RemoveDisk(RamDiskPrivate *Disk, BOOLEAN RemoveFromNfit) {
  // While a driver holds the interfaces the disk stays as it is: its memory may still
  // be read through them.
  EFI_STATUS Status = UninstallDiskInterfaces(Disk);
  if (EFI_ERROR(Status)) return Status;
  if (RemoveFromNfit && Disk->InNfit) RamDiskUnpublishNfit(Disk);
  ListUnlink(&Disk->ThisInstance);
  if (Disk->CreateMethod == CreatedByForm) PoolFree((VOID *)(UINTN)Disk->StartingAddr);
  PoolFree(Disk->DevicePath);
  PoolFree(Disk);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RamDiskUnregister(EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  CONST EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;
  while (!(DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_RAM_DISK_DP)) {
    if (NodeIsEndType(Node)) return EFI_UNSUPPORTED;
    // A node shorter than its header would never reach the end.
    if (NodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return EFI_INVALID_PARAMETER;
    Node = NodeNext(Node);
  }
  if (NodeLength(Node) < RamDiskNodeLength) return EFI_INVALID_PARAMETER;
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Node);
  UINT64 Start = ReadUnaligned64(Bytes + 4);
  UINT64 End = ReadUnaligned64(Bytes + 12);
  EFI_GUID Type;
  MemCopy(&Type, Bytes + 20, sizeof(Type));
  // The disk of this very path when there is one: twins of a range registered under
  // other parent paths share start, end and type, and each must go by its own path.
  UINTN PathSize = DevicePathByteSize(DevicePath);
  RamDiskPrivate *Found = nullptr;
  for (ListLink *Link = GetFirstNode(&gRegisteredRamDisks); !ListIsHead(&gRegisteredRamDisks, Link);
       Link = ListNext(&gRegisteredRamDisks, Link)) {
    RamDiskPrivate *Disk = DiskOfLink(Link);
    if (Disk->StartingAddr != Start || Disk->StartingAddr + Disk->Size - 1 != End ||
        MemCompare(&Disk->TypeGuid, &Type, sizeof(Type)) != 0)
      continue;
    if (DevicePathByteSize(Disk->DevicePath) == PathSize &&
        MemCompare(Disk->DevicePath, DevicePath, PathSize) == 0)
      return RemoveDisk(Disk, TRUE);
    if (Found == nullptr) Found = Disk;
  }
  if (Found != nullptr) return RemoveDisk(Found, TRUE);
  return EFI_NOT_FOUND;
}

}  // namespace belmark
