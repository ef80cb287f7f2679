// Device-path expansion: the full paths of real handles, one candidate at a time, for
// a boot option's possibly short-form path; the "HDDP" cache of expanded partition
// paths; load-file devices and the RAM disks they deliver.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerLib.h>
#include <Library/BootManagerRoutines.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/BlockIo.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadFile.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/RamDisk.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/UsbIo.h>

namespace {

// Turns the path of a boot option into full paths of devices present now, handing out one
// candidate per call: the caller passes the last result back to get the next, until NULL.
// BmNextBootFilePath sorts the path by its first nodes and sends it to the routine for that kind;
// several of these build a fuller path and call it again. Partition short forms go through a cache
// kept in a variable, most recent first. Load-file devices may deliver a disk image, whose RAM
// disk and pages live until the candidate is given up.
constexpr UINTN kNodeHeaderSize = 4;
constexpr UINTN kMaxCachedPartitions = 12;
// The default boot file on removable media for x64; it is added to a path that names a whole
// device or file system.
CONST CHAR16 kRemovableFile[] = u"\\EFI\\BOOT\\BOOTX64.EFI";
EFI_GUID gHddpGuid = BM_HDDP_GUID;
// Looked up when first needed, then kept for later calls.
EFI_RAM_DISK_PROTOCOL *mRamDisk = NULL;

BOOLEAN IsNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return Node != NULL && DevicePathType(Node) == Type && DevicePathSubType(Node) == SubType;
}

CONST UINT8 *Bytes(CONST VOID *Node) {
  return static_cast<CONST UINT8 *>(Node);
}

// The size of Path without its end node.
UINTN BodySize(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = DevicePathByteSize(Path);
  // Guards the subtraction: a size of 0 would otherwise wrap to a huge value.
  return Size >= kNodeHeaderSize ? Size - kNodeHeaderSize : 0;
}

BOOLEAN SamePath(CONST EFI_DEVICE_PATH_PROTOCOL *A, CONST EFI_DEVICE_PATH_PROTOCOL *B) {
  UINTN Size = DevicePathByteSize(A);
  // A size of 0 means there is no usable path, and that equals nothing, not even another such
  // path.
  return Size != 0 && Size == DevicePathByteSize(B) && MemCompare(A, B, Size) == 0;
}

// TRUE when Path begins with the nodes of Prefix (its end node excluded).
BOOLEAN StartsWith(CONST EFI_DEVICE_PATH_PROTOCOL *Path, CONST VOID *Prefix, UINTN PrefixSize) {
  // The size test comes first so that the comparison stays inside Path. A PrefixSize of 0 accepts
  // every path.
  return BodySize(Path) >= PrefixSize && MemCompare(Path, Prefix, PrefixSize) == 0;
}

EFI_STATUS Locate(EFI_GUID *Guid, CONST EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Handle,
                  EFI_DEVICE_PATH_PROTOCOL **Remaining) {
  *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  // On success Remaining points to the first node the handle does not cover. It points into Path,
  // so it is not freed and lasts no longer than Path.
  return gBS->LocateDevicePath(Guid, Remaining, Handle);
}

// Chooses among candidates produced in a fixed order: the first without a previous
// candidate, else the one after the candidate equal to Previous.
struct CandidatePicker {
  CONST EFI_DEVICE_PATH_PROTOCOL *Previous;
  BOOLEAN ReleaseRamDisks = FALSE;  // candidates passed over give their RAM disks back
  BOOLEAN PassedPrevious = FALSE;
  // Belongs to whoever called the expansion once Offer has returned TRUE.
  EFI_DEVICE_PATH_PROTOCOL *Result = NULL;

  // Takes over Candidate; TRUE once the result is chosen.
  BOOLEAN Offer(EFI_DEVICE_PATH_PROTOCOL *Candidate) {
    // A device that gave no candidate is skipped without disturbing the order.
    if (Candidate == NULL) return FALSE;
    if (Previous == NULL || PassedPrevious) {
      Result = Candidate;
      return TRUE;
    }
    // The equal candidate is itself freed and the next one wins. With candidates A, B, C and
    // Previous B, A is dropped, B sets the flag and C is returned. If Previous no longer turns up,
    // no candidate is chosen and the expansion ends.
    if (SamePath(Candidate, Previous)) PassedPrevious = TRUE;
    if (ReleaseRamDisks) {
      zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> RamDisk(BmRamDiskPathOf(Candidate));
      // Tested after the flag is set: the candidate equal to Previous names the same RAM disk as
      // the path the caller still holds, so that disk has to stay.
      if (RamDisk && !PassedPrevious) BmRamDiskRelease(RamDisk.get());
    }
    PoolFree(Candidate);
    return FALSE;
  }
};

// Handles with the interface, in handle-database order.
struct HandleList {
  zorn::PoolPtr<EFI_HANDLE[]> Handles;
  UINTN Count = 0;
  explicit HandleList(EFI_GUID *Guid) {
    // After a failure the count is 0, so loops over the list run no round.
    if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, Guid, NULL, &Count, Handles.out()))) Count = 0;
  }
};

// The path with everything after the first node of Node's kind replaced: Prefix's
// nodes, then the nodes of FilePath after Node.
EFI_DEVICE_PATH_PROTOCOL *JoinAfter(CONST EFI_DEVICE_PATH_PROTOCOL *Prefix,
                                    CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  // Node itself is left out because Prefix already holds its full form: a disk path ending in
  // HD(1), joined with the short form HD(1)/File, gives the disk path, HD(1) and File.
  return JoinDevicePaths(Prefix, NodeNext(Node));
}

// --- "HDDP" -----------------------------------------------------------------------

// TRUE when Size bytes hold a valid cache: whole nodes, file-path nodes with their
// terminator, a final end node of 4 bytes.
BOOLEAN CacheValid(CONST UINT8 *Data, UINTN Size) {
  if (Size < kNodeHeaderSize) return FALSE;
  UINTN Offset = 0;
  for (;;) {
    if (Size - Offset < kNodeHeaderSize) return FALSE;
    UINTN Length = (UINTN)Data[Offset + 2] | ((UINTN)Data[Offset + 3] << 8);
    // A length below 4 would stall the walk or misread the header, and one beyond the rest would
    // leave the buffer. With both ruled out, Size - Offset cannot wrap.
    if (Length < kNodeHeaderSize || Length > Size - Offset) return FALSE;
    // Path text is later read up to its terminator, so the last two bytes of the node must be
    // zero; the smallest such node has 6 bytes.
    if (Data[Offset] == MEDIA_DEVICE_PATH && Data[Offset + 1] == MEDIA_FILEPATH_DP &&
        (Length < kNodeHeaderSize + 2 || Data[Offset + Length - 2] != 0 || Data[Offset + Length - 1] != 0))
      return FALSE;
    // The end node must close the data exactly; bytes after it make the cache invalid.
    if (Data[Offset] == END_DEVICE_PATH_TYPE && Data[Offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return Length == kNodeHeaderSize && Offset + Length == Size;
    Offset += Length;
  }
}

EFI_DEVICE_PATH_PROTOCOL *ReadCache() {
  zorn::PoolPtr<UINT8[]> Data;
  UINTN Size = 0;
  if (EFI_ERROR(ReadVariableAlloc(u"HDDP", &gHddpGuid, Data.outVoid(), &Size))) return NULL;
  if (!CacheValid(Data.get(), Size)) {
    // A size of 0 deletes the variable, so a damaged cache is dropped once and built again by the
    // next successful expansion.
    EFI_STATUS Status = gRT->SetVariable(const_cast<CHAR16 *>(u"HDDP"), &gHddpGuid, 0, 0, NULL);
    ASSERT_EFI_ERROR(Status);
    return NULL;
  }
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Data.release());
}

VOID WriteCache(CONST EFI_DEVICE_PATH_PROTOCOL *Cache) {
  // Without a list, for example after a failed allocation, the stored variable keeps its old
  // contents.
  if (Cache == NULL) return;
  gRT->SetVariable(const_cast<CHAR16 *>(u"HDDP"), &gHddpGuid,
                   EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, DevicePathByteSize(Cache),
                   const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Cache));
}

// Instances of a multi-instance path, each through its end-of-instance node.
template <typename F>
VOID ForEachInstance(CONST EFI_DEVICE_PATH_PROTOCOL *Multi, F Visit) {
  CONST EFI_DEVICE_PATH_PROTOCOL *Start = Multi;
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = Multi; Node != NULL; Node = NodeNext(Node)) {
    if (!NodeIsEndType(Node)) continue;
    // The size leaves out the end node: an instance with nodes of 12 and 42 bytes is visited with
    // 54. When Visit returns FALSE the walk leaves without touching Multi again, so Visit may free
    // it in that case.
    if (!Visit(Start, (UINTN)(Bytes(Node) - Bytes(Start)))) return;
    if (IsDevicePathEnd(Node)) return;
    Start = NodeNext(Node);
  }
}

// Instance (Size bytes, no end node) as a path of its own.
EFI_DEVICE_PATH_PROTOCOL *InstanceCopy(CONST EFI_DEVICE_PATH_PROTOCOL *Instance, UINTN Size) {
  // Four extra bytes for the end node, which the visited instance does not include in its size.
  UINT8 *Copy = static_cast<UINT8 *>(PoolAlloc(Size + kNodeHeaderSize));
  if (Copy == NULL) return NULL;
  MemCopy(Copy, Instance, Size);
  FillEndNode(Copy + Size);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy);
}

// The partition short form expanded through BlockIoPath, or none.
EFI_DEVICE_PATH_PROTOCOL *ExpandThroughPartition(CONST EFI_DEVICE_PATH_PROTOCOL *BlockIoPath,
                                                 CONST EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  if (!BmPartitionMatches(BlockIoPath, FilePath)) return NULL;
  // A cached path may name a partition that no driver has produced yet, so it is connected before
  // it is searched.
  if (EFI_ERROR(BmConnectDevicePath(BlockIoPath, NULL))) return NULL;
  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Full(JoinAfter(BlockIoPath, FilePath));
  if (!Full) return NULL;
  // The joined path starts at a real device instead of the partition node, so this call takes
  // another branch and does not come back here.
  return BmNextBootFilePath(Full.get(), NULL);
}

// Tries the cached partitions first, because a hit saves connecting every device. After a miss it
// connects everything, searches all block devices and puts the partition found at the front of the
// cache.
EFI_DEVICE_PATH_PROTOCOL *ExpandPartition(CONST EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Cache(ReadCache());
  EFI_DEVICE_PATH_PROTOCOL *Result = NULL;
  UINTN Tried = 0;
  if (Cache) {
    ForEachInstance(Cache.get(), [&](CONST EFI_DEVICE_PATH_PROTOCOL *Instance, UINTN Size) {
      zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(InstanceCopy(Instance, Size));
      if (!Path) return TRUE;
      // Counts the position in the cache. A hit on the first instance leaves the order as it is
      // and spares a write to the variable; a hit on a later one moves it to the front.
      Tried++;
      Result = ExpandThroughPartition(Path.get(), FilePath);
      if (Result == NULL) return TRUE;
      if (Tried > 1) {
        // Moving the instance frees the cache being walked: the walk stops right here.
        EFI_DEVICE_PATH_PROTOCOL *Updated = Cache.release();
        // Path is a copy of its own, so it outlives the old cache that this call frees.
        BmCachePartitionPath(&Updated, Path.get());
        Cache.reset(Updated);
        WriteCache(Cache.get());
      }
      return FALSE;
    });
    if (Result != NULL) return Result;
  }
  // Costly, but a partition that is not in the cache may sit behind a controller nobody has
  // connected.
  BmConnectEverything();
  HandleList Disks(&gEfiBlockIoProtocolGuid);
  for (UINTN Index = 0; Index < Disks.Count; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *DiskPath = GetHandleDevicePath(Disks.Handles[Index]);
    if (DiskPath == NULL) continue;
    Result = ExpandThroughPartition(DiskPath, FilePath);
    if (Result == NULL) continue;
    // The list passes to BmCachePartitionPath, which frees it and hands back a new one. Without a
    // cache the list is NULL and a new one is started.
    EFI_DEVICE_PATH_PROTOCOL *Updated = Cache.release();
    BmCachePartitionPath(&Updated, DiskPath);
    Cache.reset(Updated);
    WriteCache(Cache.get());
    return Result;
  }
  return NULL;
}

// --- Short forms ------------------------------------------------------------------

EFI_DEVICE_PATH_PROTOCOL *ExpandFileShortForm(CONST EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                              CONST EFI_DEVICE_PATH_PROTOCOL *Previous) {
  BmConnectEverything();
  HandleList FileSystems(&gEfiSimpleFileSystemProtocolGuid);
  CandidatePicker Picker{Previous};
  // Removable media, then fixed media, then file systems without block I/O.
  for (UINTN Pass = 0; Pass < 3; Pass++) {
    for (UINTN Index = 0; Index < FileSystems.Count; Index++) {
      EFI_BLOCK_IO_PROTOCOL *BlockIo = NULL;
      // The status is not needed: on failure BlockIo stays NULL and the file system falls into the
      // last group.
      gBS->HandleProtocol(FileSystems.Handles[Index], &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo);
      UINTN Kind = BlockIo == NULL || BlockIo->Media == NULL ? 2 : BlockIo->Media->RemovableMedia ? 0 : 1;
      // Each file system belongs to one group, so it is offered in one pass. The order is then the
      // same from call to call while the handles stay the same, which the picker relies on.
      if (Kind != Pass) continue;
      if (Picker.Offer(JoinDevicePaths(GetHandleDevicePath(FileSystems.Handles[Index]), FilePath)))
        return Picker.Result;
    }
  }
  return NULL;
}

EFI_DEVICE_PATH_PROTOCOL *ExpandUriShortForm(CONST EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                             CONST EFI_DEVICE_PATH_PROTOCOL *Previous) {
  BmConnectEverything();
  HandleList LoadFiles(&gEfiLoadFileProtocolGuid);
  CandidatePicker Picker{Previous};
  // Each candidate here may load a disk image into memory, so one that is passed over must give
  // its RAM disk back.
  Picker.ReleaseRamDisks = TRUE;
  for (UINTN Index = 0; Index < LoadFiles.Count; Index++)
    if (Picker.Offer(BmExpandLoadFile(LoadFiles.Handles[Index], FilePath))) return Picker.Result;
  return NULL;
}

// Finds the first USB class or WWID node wherever it stands, since real hardware nodes may come
// before it.
CONST EFI_DEVICE_PATH_PROTOCOL *FindUsbNode(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = Path; !NodeIsEndType(Node); Node = NodeNext(Node))
    if (IsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) ||
        IsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP))
      return Node;
  return NULL;
}

BOOLEAN UsbClassMatches(EFI_USB_IO_PROTOCOL *UsbIo, CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The node has 11 bytes: vendor at 4, product at 6, then class, sub-class and protocol at 8, 9
  // and 10.
  if (NodeLength(Node) < 11) return FALSE;
  CONST UINT8 *N = Bytes(Node);
  UINT16 Vendor = LoadU16Unaligned(reinterpret_cast<CONST UINT16 *>(N + 4));
  UINT16 Product = LoadU16Unaligned(reinterpret_cast<CONST UINT16 *>(N + 6));
  EFI_USB_DEVICE_DESCRIPTOR Device;
  if (EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &Device))) return FALSE;
  // 0xFFFF in the node accepts any vendor or product; 0xFF does the same for the three class bytes
  // below.
  if ((Vendor != 0xFFFF && Vendor != Device.IdVendor) || (Product != 0xFFFF && Product != Device.IdProduct))
    return FALSE;
  UINT8 Class = Device.DeviceClass, SubClass = Device.DeviceSubClass, Protocol = Device.DeviceProtocol;
  // Device class 0 means that the class is given per interface. A memory stick often reports 0
  // here and class 8 in its interface descriptor.
  if (Class == 0) {
    EFI_USB_INTERFACE_DESCRIPTOR Interface;
    if (EFI_ERROR(UsbIo->UsbGetInterfaceDescriptor(UsbIo, &Interface))) return FALSE;
    Class = Interface.InterfaceClass;
    SubClass = Interface.InterfaceSubClass;
    Protocol = Interface.InterfaceProtocol;
  }
  return (N[8] == 0xFF || N[8] == Class) && (N[9] == 0xFF || N[9] == SubClass) &&
         (N[10] == 0xFF || N[10] == Protocol);
}

BOOLEAN UsbWwidMatches(EFI_USB_IO_PROTOCOL *UsbIo, CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  UINTN Length = NodeLength(Node);
  // The fixed part ends at byte 10: interface number at 4, vendor at 6, product at 8. The serial
  // number follows.
  if (Length < 10) return FALSE;
  CONST UINT8 *N = Bytes(Node);
  UINT16 InterfaceNumber = LoadU16Unaligned(reinterpret_cast<CONST UINT16 *>(N + 4));
  UINT16 Vendor = LoadU16Unaligned(reinterpret_cast<CONST UINT16 *>(N + 6));
  UINT16 Product = LoadU16Unaligned(reinterpret_cast<CONST UINT16 *>(N + 8));
  EFI_USB_DEVICE_DESCRIPTOR Device;
  EFI_USB_INTERFACE_DESCRIPTOR Interface;
  if (EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &Device)) ||
      EFI_ERROR(UsbIo->UsbGetInterfaceDescriptor(UsbIo, &Interface)))
    return FALSE;
  // Unlike the class node, this one has no wildcards. A device without a serial number string
  // cannot match.
  if (Device.IdVendor != Vendor || Device.IdProduct != Product ||
      Interface.InterfaceNumber != InterfaceNumber || Device.StrSerialNumber == 0)
    return FALSE;
  // The node's serial: from offset 10 to its end, a final NUL not counted.
  UINTN SerialLength = (Length - 10) / sizeof(CHAR16);
  CONST UINT8 *Serial = N + 10;
  if (SerialLength != 0 &&
      LoadU16Unaligned(reinterpret_cast<CONST UINT16 *>(Serial + 2 * (SerialLength - 1))) == 0)
    SerialLength--;
  // The language table belongs to the device.
  UINT16 *Languages = NULL;
  UINT16 TableSize = 0;
  if (UsbIo->UsbGetSupportedLanguages == NULL ||
      EFI_ERROR(UsbIo->UsbGetSupportedLanguages(UsbIo, &Languages, &TableSize)) || Languages == NULL ||
      TableSize < sizeof(UINT16))
    return FALSE;
  // TableSize counts bytes and a language takes two, so 6 bytes give 3 rounds. The serial string
  // is read in each language until one matches.
  for (UINTN Index = 0; Index < TableSize / sizeof(UINT16); Index++) {
    zorn::PoolString DeviceSerial;
    if (EFI_ERROR(UsbIo->UsbGetStringDescriptor(UsbIo, Languages[Index], Device.StrSerialNumber,
                                                DeviceSerial.out())))
      continue;
    UINTN DeviceLength = StrLen(DeviceSerial.get());
    // Keeps the start of the comparison from falling before the string. The node may hold just the
    // tail of a long serial number, so the ends are compared: "5678" matches a device with
    // "12345678".
    if (DeviceLength < SerialLength) continue;
    if (MemCompare(DeviceSerial.get() + DeviceLength - SerialLength, Serial, SerialLength * sizeof(CHAR16)) ==
        0)
      return TRUE;
  }
  return FALSE;
}

EFI_DEVICE_PATH_PROTOCOL *ExpandUsbShortForm(CONST EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                             CONST EFI_DEVICE_PATH_PROTOCOL *UsbNode,
                                             CONST EFI_DEVICE_PATH_PROTOCOL *Previous) {
  // A path that begins with the USB node names no controller, so the USB host controllers are
  // connected for it. With nodes in front, the path already tells which controller is meant.
  if (UsbNode == FilePath) BmConnectUsbShortFormPath(FilePath);
  // The bytes before the USB node must begin the path of a matching device. For a pure short form
  // this is 0 and every USB device qualifies.
  UINTN PrefixSize = (UINTN)(Bytes(UsbNode) - Bytes(FilePath));
  BOOLEAN Wwid = IsNode(UsbNode, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP);
  HandleList Devices(&gEfiUsbIoProtocolGuid);
  CandidatePicker Picker{Previous};
  for (UINTN Index = 0; Index < Devices.Count; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *DevicePath = GetHandleDevicePath(Devices.Handles[Index]);
    EFI_USB_IO_PROTOCOL *UsbIo = NULL;
    if (DevicePath == NULL || !StartsWith(DevicePath, FilePath, PrefixSize) ||
        EFI_ERROR(gBS->HandleProtocol(Devices.Handles[Index], &gEfiUsbIoProtocolGuid, (VOID **)&UsbIo)))
      continue;
    if (!(Wwid ? UsbWwidMatches(UsbIo, UsbNode) : UsbClassMatches(UsbIo, UsbNode))) continue;
    zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Full(JoinAfter(DevicePath, UsbNode));
    // A device offers at most one candidate, its first boot file, so passing Previous moves on to
    // the next matching device.
    if (Full && Picker.Offer(BmNextBootFilePath(Full.get(), NULL))) return Picker.Result;
  }
  return NULL;
}

// Network paths match node by node; an IP or URI node of the same kind matches whatever
// its addresses, and one DNS node on either side is stepped over.
BOOLEAN NetworkPathMatches(CONST EFI_DEVICE_PATH_PROTOCOL *A, CONST EFI_DEVICE_PATH_PROTOCOL *B) {
  for (;;) {
    if (NodeIsEndType(A) || NodeIsEndType(B)) return NodeIsEndType(A) && NodeIsEndType(B);
    // The lengths are compared first so that neither node is read beyond its end.
    if (NodeLength(A) == NodeLength(B) && MemCompare(A, B, NodeLength(A)) == 0) {
      A = NodeNext(A);
      B = NodeNext(B);
      continue;
    }
    if (DevicePathType(A) != MESSAGING_DEVICE_PATH || DevicePathType(B) != MESSAGING_DEVICE_PATH)
      return FALSE;
    // For example MAC/IPv4/Uri() matches MAC/IPv4/Dns/Uri(address): the MAC nodes are equal, the
    // IPv4 nodes are of one kind, Dns is stepped over, and the URI nodes are again of one kind.
    if (DevicePathSubType(A) == MSG_DNS_DP) A = NodeNext(A);
    if (DevicePathSubType(B) == MSG_DNS_DP) B = NodeNext(B);
    // Stepping over a DNS node may have reached the end of a path, so the test is repeated before
    // the nodes are read.
    if (NodeIsEndType(A) || NodeIsEndType(B)) return NodeIsEndType(A) && NodeIsEndType(B);
    UINT8 Kind = DevicePathSubType(A);
    if (DevicePathType(A) != MESSAGING_DEVICE_PATH || DevicePathType(B) != MESSAGING_DEVICE_PATH ||
        Kind != DevicePathSubType(B) || (Kind != MSG_IPv4_DP && Kind != MSG_IPv6_DP && Kind != MSG_URI_DP))
      return FALSE;
    A = NodeNext(A);
    B = NodeNext(B);
  }
}

// Handles paths with at most one expansion. The order of the tests matters: firmware files come
// first, then a file on a known file system, whose path is already full, then an exact load-file
// device, and last a network device whose addresses may differ.
EFI_DEVICE_PATH_PROTOCOL *ExpandSingle(CONST EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  EFI_HANDLE Handle = NULL;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = NULL;
  // Just these two nodes and the end: a firmware file named by the memory address of its volume.
  // The address may have changed since the option was stored, so no volume need be found for it
  // here.
  BOOLEAN MemoryMappedFile = IsNode(FilePath, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP) &&
                             IsNode(NodeNext(FilePath), MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) &&
                             IsDevicePathEnd(NodeNext(NodeNext(FilePath)));
  if (!EFI_ERROR(Locate(&gEfiFirmwareVolume2ProtocolGuid, FilePath, &Handle, &Remaining)) || MemoryMappedFile)
    return BmExpandFirmwareFile(FilePath);
  if (!EFI_ERROR(Locate(&gEfiSimpleFileSystemProtocolGuid, FilePath, &Handle, &Remaining)))
    return CloneDevicePath(FilePath);
  // The device must cover the whole path; nodes left over lead to the looser network match below.
  if (!EFI_ERROR(Locate(&gEfiLoadFileProtocolGuid, FilePath, &Handle, &Remaining)) &&
      IsDevicePathEnd(Remaining))
    return BmExpandLoadFile(Handle, FilePath);
  HandleList LoadFiles(&gEfiLoadFileProtocolGuid);
  for (UINTN Index = 0; Index < LoadFiles.Count; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = GetHandleDevicePath(LoadFiles.Handles[Index]);
    if (Path != NULL && NetworkPathMatches(Path, FilePath))
      return BmExpandLoadFile(LoadFiles.Handles[Index], FilePath);
  }
  return NULL;
}

}  // namespace

extern "C" {

// Returns the candidate after Previous, or the first when Previous is NULL; NULL ends the series.
// The caller frees the result and must keep Previous unchanged between calls, because the position
// is found by comparing paths.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI BmNextBootFilePath(CONST EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                                    CONST EFI_DEVICE_PATH_PROTOCOL *Previous) {
  if (FilePath == NULL) return NULL;
  EFI_HANDLE Handle = NULL;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = NULL;
  EFI_STATUS Status = Locate(&gEfiSimpleFileSystemProtocolGuid, FilePath, &Handle, &Remaining);
  if (EFI_ERROR(Status)) Status = Locate(&gEfiBlockIoProtocolGuid, FilePath, &Handle, &Remaining);
  // Nothing is left after the device, so the path names no file and the default boot file is
  // added.
  if (!EFI_ERROR(Status) && IsDevicePathEnd(Remaining)) return BmExpandMediaPath(FilePath, Previous);

  if (IsNode(FilePath, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) {
    // A partition short form has one expansion, so asking for a second ends the series.
    return Previous != NULL ? NULL : ExpandPartition(FilePath);
  }
  if (IsNode(FilePath, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) return ExpandFileShortForm(FilePath, Previous);
  if (IsNode(FilePath, MESSAGING_DEVICE_PATH, MSG_URI_DP)) return ExpandUriShortForm(FilePath, Previous);
  CONST EFI_DEVICE_PATH_PROTOCOL *UsbNode = FindUsbNode(FilePath);
  // If a USB device handle already covers the start of the path, it is no short form and is
  // treated as a full path.
  if (UsbNode != NULL && EFI_ERROR(Locate(&gEfiUsbIoProtocolGuid, FilePath, &Handle, &Remaining)))
    return ExpandUsbShortForm(FilePath, UsbNode, Previous);
  return Previous != NULL ? NULL : ExpandSingle(FilePath);
}

// Produces the default boot file of each file system on a device. For a disk with file systems on
// partitions 1 and 2, the first call gives the file on 1, a call with that result gives the one on
// 2, and the next gives NULL.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI BmExpandMediaPath(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                   CONST EFI_DEVICE_PATH_PROTOCOL *Previous) {
  EFI_HANDLE Handle = NULL;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = NULL;
  if (!EFI_ERROR(Locate(&gEfiSimpleFileSystemProtocolGuid, DevicePath, &Handle, &Remaining)) &&
      IsDevicePathEnd(Remaining))
    return Previous != NULL ? NULL : BmFileDevicePath(Handle, kRemovableFile);
  if (EFI_ERROR(Locate(&gEfiBlockIoProtocolGuid, DevicePath, &Handle, &Remaining))) return NULL;
  // Recursive, so that the partition and file system drivers create their handles below the disk.
  gBS->ConnectController(Handle, NULL, NULL, TRUE);
  // One read, so that the media is detected.
  EFI_BLOCK_IO_PROTOCOL *BlockIo = NULL;
  if (!EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo)) &&
      BlockIo->Media != NULL && BlockIo->Media->BlockSize != 0 && BlockIo->ReadBlocks != NULL) {
    zorn::PoolPtr<UINT8[]> Scratch = zorn::PoolAllocArray<UINT8>(BlockIo->Media->BlockSize);
    // The data and the status are thrown away; the read matters for its effect on the driver.
    // Without memory it is skipped and the search goes on.
    if (Scratch)
      BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, BlockIo->Media->BlockSize, Scratch.get());
  }
  UINTN PrefixSize = BodySize(DevicePath);
  // Taken after the connect and the read, as file systems they brought up would otherwise be
  // absent from the list.
  HandleList FileSystems(&gEfiSimpleFileSystemProtocolGuid);
  CandidatePicker Picker{Previous};
  for (UINTN Index = 0; Index < FileSystems.Count; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = GetHandleDevicePath(FileSystems.Handles[Index]);
    if (Path == NULL || !StartsWith(Path, DevicePath, PrefixSize)) continue;
    if (Picker.Offer(BmFileDevicePath(FileSystems.Handles[Index], kRemovableFile))) return Picker.Result;
  }
  return NULL;
}

// A path that leads to a present firmware volume is returned as a copy. A memory-mapped one that
// does not is tried again with its file node on each volume in turn.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI BmExpandFirmwareFile(CONST EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  EFI_HANDLE Handle = NULL;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = NULL;
  if (!EFI_ERROR(Locate(&gEfiFirmwareVolume2ProtocolGuid, FilePath, &Handle, &Remaining)))
    return CloneDevicePath(FilePath);
  if (!IsNode(FilePath, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP)) return NULL;
  CONST EFI_DEVICE_PATH_PROTOCOL *FileNode = NodeNext(FilePath);
  // The volume this application came from first, then every other one.
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  EFI_HANDLE Own = NULL;
  if (!EFI_ERROR(gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)))
    Own = Loaded->DeviceHandle;
  HandleList Volumes(&gEfiFirmwareVolume2ProtocolGuid);
  for (UINTN Pass = 0; Pass < 2; Pass++) {
    for (UINTN Index = 0; Index < Volumes.Count; Index++) {
      // The first pass takes just the own volume and the second all but that one. With Own NULL
      // the first pass takes nothing.
      if ((Volumes.Handles[Index] == Own) != (Pass == 0)) continue;
      EFI_DEVICE_PATH_PROTOCOL *VolumePath = GetHandleDevicePath(Volumes.Handles[Index]);
      if (VolumePath == NULL) continue;
      zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Full(JoinDevicePaths(VolumePath, FileNode));
      // A volume whose own path starts with a memory-mapped node is passed over. The nested call
      // therefore never starts this search again and returns at once with a copy or NULL.
      if (!Full || IsNode(Full.get(), HARDWARE_DEVICE_PATH, HW_MEMMAP_DP)) continue;
      EFI_DEVICE_PATH_PROTOCOL *Result = BmExpandFirmwareFile(Full.get());
      if (Result != NULL) return Result;
    }
  }
  return NULL;
}

// Asks the device what it would deliver. An ordinary boot image stays unloaded and the path of the
// device is returned; a disk image is loaded into memory and the boot file on the resulting RAM
// disk is returned.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI BmExpandLoadFile(EFI_HANDLE Handle,
                                                  CONST EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  EFI_LOAD_FILE_PROTOCOL *LoadFile = NULL;
  EFI_STATUS Status = gBS->OpenProtocol(Handle, &gEfiLoadFileProtocolGuid, (VOID **)&LoadFile, gImageHandle,
                                        NULL, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return NULL;
  UINTN Size = 0;
  EFI_DEVICE_PATH_PROTOCOL *Path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath);
  // With no buffer this only asks for the size. EFI_BUFFER_TOO_SMALL means an ordinary image,
  // EFI_WARN_FILE_SYSTEM a disk image of Size bytes; other answers give no candidate.
  Status = LoadFile->LoadFile(LoadFile, Path, TRUE, &Size, NULL);
  if (Status == EFI_BUFFER_TOO_SMALL) return CloneDevicePath(GetHandleDevicePath(Handle));
  if (Status != EFI_WARN_FILE_SYSTEM) return NULL;
  // A disk image: into reserved pages, then found again as a RAM disk below the device.
  UINTN Pages = EFI_SIZE_TO_PAGES(Size);
  EFI_PHYSICAL_ADDRESS Base = 0;
  // Reserved memory is left alone by the operating system, so the RAM disk survives the handover.
  if (Size == 0 || EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiReservedMemoryType, Pages, &Base))) {
    zorn::PoolString Device(BmDevicePathText(GetHandleDevicePath(Handle)));
    zorn::PoolString File(BmDevicePathText(FilePath));
    DEBUG((DEBUG_ERROR,
           "%a:%a: failed to allocate reserved pages: BufferSize=%Lu LoadFile=\"%s\" FilePath=\"%s\"\n",
           "Sorvane", "BmExpandLoadFile", (UINT64)Size, Device ? Device.get() : u"",
           File ? File.get() : u""));
    return NULL;
  }
  // The second call may change Size, so the announced value is kept to notice an image that came
  // out different.
  UINTN Announced = Size;
  Status = LoadFile->LoadFile(LoadFile, Path, TRUE, &Size, (VOID *)(UINTN)Base);
  if (EFI_ERROR(Status)) {
    PagesFree(Base, Pages);
    return NULL;
  }
  HandleList Disks(&gEfiBlockIoProtocolGuid);
  for (UINTN Index = 0; Index < Disks.Count; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *DiskPath = GetHandleDevicePath(Disks.Handles[Index]);
    EFI_HANDLE Found = NULL;
    EFI_DEVICE_PATH_PROTOCOL *Rest = NULL;
    // The RAM disk must sit directly below this very device; disks of other load-file devices and
    // partitions elsewhere are passed over.
    if (DiskPath == NULL || EFI_ERROR(Locate(&gEfiLoadFileProtocolGuid, DiskPath, &Found, &Rest)) ||
        Found != Handle || !IsNode(Rest, MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP))
      continue;
    if (Size != Announced) {
      // A disk image cut short is no disk to boot from: the RAM disk goes, and with it
      // the pages, which are ours whatever part of them the disk covers.
      if (mRamDisk == NULL) gBS->LocateProtocol(&gEfiRamDiskProtocolGuid, NULL, (VOID **)&mRamDisk);
      zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> RamDisk(BmRamDiskPathOf(DiskPath));
      // The pages are freed only once the disk is unregistered; until then its driver may still
      // read them.
      if (mRamDisk != NULL && RamDisk && !EFI_ERROR(mRamDisk->Unregister(RamDisk.get())))
        PagesFree(Base, Pages);
      return NULL;
    }
    EFI_DEVICE_PATH_PROTOCOL *Result = BmExpandMediaPath(DiskPath, NULL);
    // The disk holds nothing to boot from. No candidate will carry its path, so it is released
    // now.
    if (Result == NULL) {
      zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> RamDisk(BmRamDiskPathOf(DiskPath));
      if (RamDisk) BmRamDiskRelease(RamDisk.get());
    }
    return Result;
  }
  // No RAM disk appeared for the image: nothing will ever release these pages.
  PagesFree(Base, Pages);
  return NULL;
}

BOOLEAN EFIAPI BmPartitionMatches(CONST EFI_DEVICE_PATH_PROTOCOL *BlockIoPath,
                                  CONST EFI_DEVICE_PATH_PROTOCOL *HardDriveNode) {
  // HardDriveNode may be a whole short-form path; only its first node is read. The comparison
  // below reaches byte 41, hence the 42 bytes.
  if (BlockIoPath == NULL || HardDriveNode == NULL || NodeLength(HardDriveNode) < 42) return FALSE;
  CONST UINT8 *Want = Bytes(HardDriveNode);
  // The partition node may stand anywhere in the path. Without one, as for a whole disk, the
  // answer is FALSE.
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = BlockIoPath; !NodeIsEndType(Node); Node = NodeNext(Node)) {
    if (!IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) || NodeLength(Node) < 42) continue;
    CONST UINT8 *Have = Bytes(Node);
    // Partition number, then signature, format and signature type; start and size not.
    if (MemCompare(Have + 4, Want + 4, 4) == 0 && MemCompare(Have + 24, Want + 24, 18) == 0) return TRUE;
  }
  return FALSE;
}

// Puts Instance at the front of the list and drops older entries that match it. It frees the old
// list and stores a new one in *Cache, so pointers into the old list are dead afterwards; *Cache
// may be NULL on entry.
VOID EFIAPI BmCachePartitionPath(EFI_DEVICE_PATH_PROTOCOL **Cache, CONST EFI_DEVICE_PATH_PROTOCOL *Instance) {
  EFI_DEVICE_PATH_PROTOCOL *Current = *Cache;
  if (Current != NULL && BmMultiPathContains(Current, Instance)) {
    // Every instance equal to Instance over the shorter of the two.
    UINTN InstanceBody = BodySize(Instance);
    UINTN Total = DevicePathByteSize(Current);
    // The old size is enough, since entries are only copied or left out, each with a 4-byte end
    // node as before.
    zorn::PoolPtr<UINT8[]> Kept(static_cast<UINT8 *>(PoolAlloc(Total)));
    UINTN Used = 0;
    if (Kept) {
      ForEachInstance(Current, [&](CONST EFI_DEVICE_PATH_PROTOCOL *Item, UINTN Size) {
        // An entry also goes when one path is just the beginning of the other: a 54-byte entry is
        // dropped for a 30-byte Instance if their first 30 bytes agree.
        UINTN Shorter = Size < InstanceBody ? Size : InstanceBody;
        if (MemCompare(Item, Instance, Shorter) == 0) return TRUE;
        // Turns the end node of the entry before into a separator. If that entry had 20 bytes, its
        // end node lies at 20 to 23, Used is 24, and the sub-type is byte 21.
        if (Used != 0) Kept[Used - 3] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
        MemCopy(&Kept[Used], Item, Size);
        Used += Size;
        FillEndNode(&Kept[Used]);
        Used += kNodeHeaderSize;
        return TRUE;
      });
      PoolFree(Current);
      // If all entries matched, nothing is left and the list starts afresh with Instance.
      Current = Used != 0 ? reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Kept.release()) : NULL;
    }
  }
  EFI_DEVICE_PATH_PROTOCOL *Updated =
      Current == NULL ? CloneDevicePath(Instance) : UtilAppendDevicePathInstance(Instance, Current);
  if (Current != NULL) PoolFree(Current);
  // At most twelve instances: the end of the twelfth ends the path.
  UINTN Count = 0;
  for (EFI_DEVICE_PATH_PROTOCOL *Node = Updated; Node != NULL && !IsDevicePathEnd(Node);
       Node = NodeNext(Node)) {
    if (!NodeIsEndType(Node)) continue;
    // With 13 entries the twelfth separator becomes the end and the oldest entry falls off. A list
    // of exactly twelve has eleven separators and stays whole.
    if (++Count == kMaxCachedPartitions) {
      Node->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
      break;
    }
  }
  *Cache = Updated;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI BmFileDevicePath(EFI_HANDLE Handle, CONST CHAR16 *FileName) {
  return MakeFileDevicePath(Handle, FileName);
}

// Returns the part of Path up to and including its RAM disk node as a new path, so a boot file on
// Device/RamDisk/HD/File gives Device/RamDisk. NULL means Path is not on a RAM disk of a load-file
// device. The caller frees the result.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI BmRamDiskPathOf(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == NULL) return NULL;
  EFI_HANDLE Handle = NULL;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = NULL;
  if (EFI_ERROR(Locate(&gEfiLoadFileProtocolGuid, Path, &Handle, &Remaining)) ||
      !IsNode(Remaining, MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP))
    return NULL;
  UINTN Size = (UINTN)(Bytes(NodeNext(Remaining)) - Bytes(Path));
  return InstanceCopy(Path, Size);
}

// Unregisters the RAM disk and frees the pages its node describes. The path must end at the RAM
// disk node, as BmRamDiskPathOf delivers it.
VOID EFIAPI BmRamDiskRelease(CONST EFI_DEVICE_PATH_PROTOCOL *RamDiskPath) {
  EFI_HANDLE Handle = NULL;
  EFI_DEVICE_PATH_PROTOCOL *Node = NULL;
  EFI_STATUS Status = Locate(&gEfiLoadFileProtocolGuid, RamDiskPath, &Handle, &Node);
  ASSERT(!EFI_ERROR(Status) && IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP));
  // Repeats the assertion because ASSERT may be compiled out. A full RAM disk node has 38 bytes,
  // with the start address at 4 and the end address at 12.
  if (EFI_ERROR(Status) || !IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP) || NodeLength(Node) < 38)
    return;
  UINT64 Start = LoadU64Unaligned(reinterpret_cast<CONST UINT64 *>(Bytes(Node) + 4));
  UINT64 End = LoadU64Unaligned(reinterpret_cast<CONST UINT64 *>(Bytes(Node) + 12));
  if (End < Start) return;
  // End is the last byte of the disk, hence the + 1: from 0x1000000 to 0x1002FFF are 0x3000 bytes,
  // 3 pages.
  UINTN Pages = (UINTN)EFI_SIZE_TO_PAGES(End + 1 - Start);
  if (mRamDisk == NULL) gBS->LocateProtocol(&gEfiRamDiskProtocolGuid, NULL, (VOID **)&mRamDisk);
  ASSERT(mRamDisk != NULL);
  if (mRamDisk == NULL) return;
  Status = mRamDisk->Unregister(const_cast<EFI_DEVICE_PATH_PROTOCOL *>(RamDiskPath));
  ASSERT_EFI_ERROR(Status);
  // If the disk is still registered its pages must stay, since the driver goes on using them.
  if (EFI_ERROR(Status)) return;
  PagesFree(Start, Pages);
}

}  // extern "C"
