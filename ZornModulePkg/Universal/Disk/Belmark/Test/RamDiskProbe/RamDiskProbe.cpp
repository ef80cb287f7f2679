// A test image for the RAM disk driver, run from the Shell with a scenario name: it calls
// the RAM disk interface, the disks' block interfaces, the form's configuration access
// and the ACPI system description interface, and prints one line per outcome. Not a
// deliverable.
//
//   service  registration, bad input, block transfers, the asynchronous interface
//   held     a disk whose interfaces a driver holds
//   nfit     the NFIT around ready-to-boot, growing and shrinking, with twins
//   publish  one disk in reserved memory, published and left (for a table dump)
//   file F   a disk in reserved memory holding file F of the probe's volume, left
//   unload   the form shown by the browser (keys from the run), then unloading the driver
//            with a form-created and an interface disk published
//   form     the form shown by the browser (keys from the run), with a disk of the
//            probe's own registered; what is registered afterwards, with each disk's
//            blocks and memory type
//   calls    the form's configuration access called as the browser would
//   chosen   the form shown by the browser (keys from the run); the disks with their
//            memory type, then the NFIT at ready-to-boot
//
// The scenario comes from the Shell's arguments, or from the load options when the probe
// is the run's image.
#include <Guid/FileInfo.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/AcpiTable.h>
#include <Protocol/BlockIo.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/RamDisk.h>
#include <Protocol/ShellParameters.h>
#include <Protocol/SimpleFileSystem.h>
#include <Uefi/UefiHii.h>

namespace {

constexpr EFI_GUID kVirtualDisk = {
    0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}};
constexpr EFI_GUID kRecordGuid = {
    0x28A03FF4, 0x12B3, 0x4305, {0xA4, 0x17, 0xBB, 0x1A, 0x4F, 0x94, 0x08, 0x1E}};

EFI_HANDLE gProbe;
EFI_RAM_DISK_PROTOCOL *gRamDisk;

VOID EFIAPI Print(CONST CHAR16 *Format, ...) {
  CHAR16 Text[400];
  VA_LIST Marker;
  VA_START(Marker, Format);
  WideFormatToBuffer(Text, sizeof(Text), Format, Marker);
  VA_END(Marker);
  gST->ConOut->OutputString(gST->ConOut, Text);
}

struct Disk {
  UINT8 *Memory = nullptr;
  UINT64 Size = 0;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_STATUS Status = EFI_NOT_STARTED;
};

UINT8 *Allocate(EFI_MEMORY_TYPE Type, UINTN Size) {
  VOID *Memory = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(Type, Size, &Memory))) return nullptr;
  MemFill(Memory, Size, 0xA5);
  return static_cast<UINT8 *>(Memory);
}

Disk Register(EFI_MEMORY_TYPE Type, UINTN Size, EFI_DEVICE_PATH_PROTOCOL *Parent = nullptr,
              UINT8 *Memory = nullptr) {
  Disk D;
  D.Size = Size;
  D.Memory = Memory != nullptr ? Memory : Allocate(Type, Size);
  EFI_GUID Type2 = kVirtualDisk;
  D.Status = gRamDisk->Register((UINT64)(UINTN)D.Memory, Size, &Type2, Parent, &D.Path);
  return D;
}

EFI_BLOCK_IO_PROTOCOL *BlockIoOf(const Disk &D, EFI_HANDLE *Handle = nullptr) {
  EFI_DEVICE_PATH_PROTOCOL *Remaining = D.Path;
  EFI_HANDLE Found = nullptr;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Remaining, &Found)) ||
      !IsDevicePathEnd(Remaining) ||
      EFI_ERROR(gBS->HandleProtocol(Found, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo))))
    return nullptr;
  if (Handle != nullptr) *Handle = Found;
  return BlockIo;
}

// A path of one vendor node, as a parent that is not ours.
struct VendorParent {
  VENDOR_DEVICE_PATH Node;
  EFI_DEVICE_PATH_PROTOCOL End;
};
VendorParent MakeParent(UINT8 Tag) {
  VendorParent P = {};
  P.Node.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}};
  P.Node.Guid = kRecordGuid;
  P.Node.Guid.Data4[7] = Tag;
  P.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}};
  return P;
}

VOID Service() {
  // Block sizes.
  const UINTN Sizes[] = {4096, 1000, 1001};
  for (UINTN Size : Sizes) {
    Disk D = Register(EfiBootServicesData, Size);
    EFI_BLOCK_IO_PROTOCOL *BlockIo = BlockIoOf(D);
    Print(u"size %u %r block %u last %lu\n", Size, D.Status, BlockIo ? BlockIo->Media->BlockSize : 0,
          BlockIo ? BlockIo->Media->LastBlock : 0);
    gRamDisk->Unregister(D.Path);
  }
  // Bad input to Register.
  EFI_GUID Type = kVirtualDisk;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  Print(u"register size 0 %r\n", gRamDisk->Register(0x100000, 0, &Type, nullptr, &Path));
  Print(u"register no type %r\n", gRamDisk->Register(0x100000, 512, nullptr, nullptr, &Path));
  Print(u"register no path %r\n", gRamDisk->Register(0x100000, 512, &Type, nullptr, nullptr));
  Print(u"register past the top %r\n",
        gRamDisk->Register(0xFFFFFFFFFFFFF000ull, 0x1001, &Type, nullptr, &Path));
  EFI_STATUS Status = gRamDisk->Register(0xFFFFFFFFFFFFF000ull, 0x1000, &Type, nullptr, &Path);
  Print(u"register to the top %r\n", Status);
  if (!EFI_ERROR(Status)) Print(u"unregister to the top %r\n", gRamDisk->Unregister(Path));

  // The same range twice; under another parent it is a twin of its own.
  Disk First = Register(EfiBootServicesData, 4096);
  Disk Again = Register(EfiBootServicesData, 4096, nullptr, First.Memory);
  Print(u"same range %r path %s\n", Again.Status, Again.Path == nullptr ? u"null" : u"set");
  VendorParent Parent = MakeParent(1);
  Disk Twin = Register(EfiBootServicesData, 4096, &Parent.Node.Header, First.Memory);
  Print(u"twin %r\n", Twin.Status);

  // Unregister.
  Print(u"unregister null %r\n", gRamDisk->Unregister(nullptr));
  Print(u"unregister no node %r\n", gRamDisk->Unregister(&Parent.Node.Header));
  UINTN PathSize = DevicePathByteSize(First.Path);
  zorn::PoolPtr<UINT8[]> Wrong(static_cast<UINT8 *>(PoolAllocateCopy(PathSize, First.Path)));
  UINT64 End;
  MemCopy(&End, &Wrong[12], 8);
  End -= 512;
  MemCopy(&Wrong[12], &End, 8);
  Print(u"unregister wrong end %r\n",
        gRamDisk->Unregister(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Wrong.get())));

  // A RAM disk node too short for its fields, and a node of length 0 before it.
  UINT8 Short[24] = {MEDIA_DEVICE_PATH, 9, 20, 0};
  Short[20] = END_DEVICE_PATH_TYPE;
  Short[21] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  Short[22] = 4;
  Print(u"unregister short node %r\n",
        gRamDisk->Unregister(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Short)));
  UINT8 Stuck[8] = {
      HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  Print(u"unregister zero-length node %r\n",
        gRamDisk->Unregister(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Stuck)));

  // Block transfers on the 4,096-byte disk (512 x 8).
  EFI_BLOCK_IO_PROTOCOL *BlockIo = BlockIoOf(First);
  UINT8 Buffer[1024];
  struct Case {
    const CHAR16 *Name;
    UINT32 MediaId;
    EFI_LBA Lba;
    UINTN Size;
    VOID *Buffer;
  };
  const Case Cases[] = {
      {u"media changed", 1, 0, 512, Buffer},
      {u"null buffer", 0, 0, 512, nullptr},
      {u"size 0", 0, 0, 0, Buffer},
      {u"not a block", 0, 0, 100, Buffer},
      {u"last block", 0, 7, 512, Buffer},
      {u"two from last", 0, 7, 1024, Buffer},
      {u"past last", 0, 8, 512, Buffer},
      {u"lba at the top", 0, MAX_UINT64, 512, Buffer},
      {u"count past the top", 0, 1, MAX_UINTN & ~(UINTN)511, Buffer},
  };
  for (const Case &C : Cases) {
    Print(u"read %s %r\n", C.Name, BlockIo->ReadBlocks(BlockIo, C.MediaId, C.Lba, C.Size, C.Buffer));
    Print(u"write %s %r\n", C.Name, BlockIo->WriteBlocks(BlockIo, C.MediaId, C.Lba, C.Size, C.Buffer));
  }
  for (UINTN Index = 0; Index < 1024; Index++) Buffer[Index] = (UINT8)(Index * 7);
  Status = BlockIo->WriteBlocks(BlockIo, 0, 6, 1024, Buffer);
  BOOLEAN Landed = MemCompare(First.Memory + 3072, Buffer, 1024) == 0;
  UINT8 Back[1024] = {};
  EFI_STATUS ReadStatus = BlockIo->ReadBlocks(BlockIo, 0, 6, 1024, Back);
  Print(u"write and read %r %r %s\n", Status, ReadStatus,
        Landed && MemCompare(Back, Buffer, 1024) == 0 ? u"same" : u"differ");
  // Block size 1: a count that would wrap the sum of Lba and count.
  Disk Odd = Register(EfiBootServicesData, 1001);
  EFI_BLOCK_IO_PROTOCOL *OddIo = BlockIoOf(Odd);
  Print(u"read wrapping count %r\n", OddIo->ReadBlocks(OddIo, 0, 5, MAX_UINTN - 3, Buffer));
  Print(u"read last byte %r\n", OddIo->ReadBlocks(OddIo, 0, 1000, 1, Buffer));

  // The asynchronous interface.
  EFI_HANDLE Handle = nullptr;
  BlockIoOf(First, &Handle);
  EFI_BLOCK_IO2_PROTOCOL *BlockIo2 = nullptr;
  gBS->HandleProtocol(Handle, &gEfiBlockIo2ProtocolGuid, reinterpret_cast<VOID **>(&BlockIo2));
  EFI_BLOCK_IO2_TOKEN Token = {nullptr, EFI_NOT_READY};
  Status = BlockIo2->ReadBlocksEx(BlockIo2, 0, 0, &Token, 512, Buffer);
  Print(u"read ex null event %r token %r\n", Status, Token.TransactionStatus);
  gBS->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Token.Event);
  Status = BlockIo2->ReadBlocksEx(BlockIo2, 0, 8, &Token, 512, Buffer);
  Print(u"read ex failing %r token %r event %r\n", Status, Token.TransactionStatus,
        gBS->CheckEvent(Token.Event));
  Status = BlockIo2->WriteBlocksEx(BlockIo2, 0, 1, &Token, 512, Buffer);
  Print(u"write ex %r token %r event %r\n", Status, Token.TransactionStatus, gBS->CheckEvent(Token.Event));
  Token.TransactionStatus = EFI_NOT_READY;
  Status = BlockIo2->FlushBlocksEx(BlockIo2, &Token);
  Print(u"flush ex %r token %r event %r\n", Status, Token.TransactionStatus, gBS->CheckEvent(Token.Event));
  gBS->CloseEvent(Token.Event);

  Print(u"unregister first %r\n", gRamDisk->Unregister(First.Path));
  Print(u"unregister twin %r\n", gRamDisk->Unregister(Twin.Path));
  Print(u"unregister odd %r\n", gRamDisk->Unregister(Odd.Path));
}

VOID Held() {
  Disk D = Register(EfiBootServicesData, 4096);
  EFI_HANDLE Handle = nullptr;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = BlockIoOf(D, &Handle);
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Handle, &gEfiBlockIoProtocolGuid, &Interface, gProbe, Handle,
                                        EFI_OPEN_PROTOCOL_BY_DRIVER);
  Print(u"held %r\n", Status);
  Print(u"unregister held %r\n", gRamDisk->Unregister(D.Path));
  UINT8 Buffer[512];
  Status = BlockIo->ReadBlocks(BlockIo, 0, 0, 512, Buffer);
  Print(u"still readable %r %s\n", Status, BlockIoOf(D) == BlockIo ? u"listed" : u"gone");
  gBS->CloseProtocol(Handle, &gEfiBlockIoProtocolGuid, gProbe, Handle);
  Print(u"unregister released %r\n", gRamDisk->Unregister(D.Path));
}

EFI_ACPI_SDT_PROTOCOL *Sdt() {
  EFI_ACPI_SDT_PROTOCOL *Sdt = nullptr;
  gBS->LocateProtocol(&gEfiAcpiSdtProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Sdt));
  return Sdt;
}

// The NFIT's length and the base of each range; whether the SSDT is there.
VOID PrintTables(CONST CHAR16 *Step) {
  Print(u"%s:", Step);
  EFI_ACPI_SDT_PROTOCOL *Interface = Sdt();
  BOOLEAN Nfit = FALSE, Ssdt = FALSE;
  for (UINTN Index = 0; Interface != nullptr; Index++) {
    EFI_ACPI_SDT_HEADER *Table = nullptr;
    EFI_ACPI_TABLE_VERSION Version;
    UINTN Key;
    if (EFI_ERROR(Interface->GetAcpiTable(Index, &Table, &Version, &Key))) break;
    if (MemCompare(&Table->Signature, "SSDT", 4) == 0 && MemCompare(Table->OemTableId, "RamDisk ", 8) == 0)
      Ssdt = TRUE;
    if (MemCompare(&Table->Signature, "NFIT", 4) != 0) continue;
    Nfit = TRUE;
    Print(u" nfit %u", Table->Length);
    for (UINT32 At = 40; At + 56 <= Table->Length; At += 56) {
      UINT64 Base;
      MemCopy(&Base, reinterpret_cast<UINT8 *>(Table) + At + 32, 8);
      Print(u" %lx", Base);
    }
  }
  Print(u"%s%s\n", Nfit ? u"" : u" no nfit", Ssdt ? u" ssdt" : u" no ssdt");
}

VOID EFIAPI Nothing(EFI_EVENT, VOID *) {}

// Signals the ready-to-boot group, as a boot manager does before it boots.
VOID SignalReadyToBoot() {
  EFI_EVENT Event = nullptr;
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &gEfiEventReadyToBootGuid, &Event);
  gBS->SignalEvent(Event);
  gBS->CloseEvent(Event);
}

VOID Nfit() {
  Disk R1 = Register(EfiReservedMemoryType, 4096);
  Disk B1 = Register(EfiBootServicesData, 4096);
  Print(u"disks %lx %lx\n", (UINT64)(UINTN)R1.Memory, (UINT64)(UINTN)B1.Memory);
  PrintTables(u"before ready to boot");
  SignalReadyToBoot();
  PrintTables(u"at ready to boot");
  Disk R2 = Register(EfiReservedMemoryType, 8192);
  Print(u"second %lx\n", (UINT64)(UINTN)R2.Memory);
  PrintTables(u"second reserved");
  Disk B2 = Register(EfiBootServicesData, 4096);
  PrintTables(u"boot services");
  gRamDisk->Unregister(R1.Path);
  PrintTables(u"first removed");
  VendorParent Parent = MakeParent(2);
  Disk Twin = Register(EfiReservedMemoryType, 8192, &Parent.Node.Header, R2.Memory);
  PrintTables(u"twin");
  gRamDisk->Unregister(Twin.Path);
  PrintTables(u"twin removed");
  gRamDisk->Unregister(R2.Path);
  PrintTables(u"last removed");
  gRamDisk->Unregister(B1.Path);
  gRamDisk->Unregister(B2.Path);
}

VOID Publish() {
  Disk R = Register(EfiReservedMemoryType, 0x10000);
  SignalReadyToBoot();
  Print(u"published %r %lx %lx\n", R.Status, (UINT64)(UINTN)R.Memory, R.Size);
}

VOID FromFile(CONST CHAR16 *Name) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr, *File = nullptr;
  gBS->HandleProtocol(gProbe, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(gBS->HandleProtocol(Loaded->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid,
                                    reinterpret_cast<VOID **>(&Volume))) ||
      EFI_ERROR(Volume->OpenVolume(Volume, &Root)) ||
      EFI_ERROR(Root->Open(Root, &File, const_cast<CHAR16 *>(Name), EFI_FILE_MODE_READ, 0))) {
    Print(u"file cannot be opened\n");
    return;
  }
  UINT8 InfoBuffer[512];
  UINTN InfoSize = sizeof(InfoBuffer);
  File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, InfoBuffer);
  UINTN Size = (UINTN) reinterpret_cast<EFI_FILE_INFO *>(InfoBuffer)->FileSize;
  UINT8 *Memory = Allocate(EfiReservedMemoryType, Size);
  File->Read(File, &Size, Memory);
  File->Close(File);
  Root->Close(Root);
  Disk D = Register(EfiReservedMemoryType, Size, nullptr, Memory);
  Print(u"file disk %r %u bytes\n", D.Status, Size);
}

EFI_HII_CONFIG_ACCESS_PROTOCOL *FormAccess() {
  UINTN Count = 0;
  zorn::PoolPtr<EFI_HANDLE[]> Handles;
  if (EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiRamDiskProtocolGuid, nullptr, &Count, Handles.out())))
    return nullptr;
  UINT8 *Record = nullptr;
  EFI_GUID Guid = kRecordGuid;
  if (EFI_ERROR(gBS->HandleProtocol(Handles[0], &Guid, reinterpret_cast<VOID **>(&Record)))) return nullptr;
  // After the signature and the two fields of the next raw disk.
  return reinterpret_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Record + 24);
}

// The driver's image: the one whose file path names "Belmark" (looked for in the path's
// bytes, since a host file name is no path the text form shows as such).
EFI_HANDLE DriverImage() {
  UINTN Count = 0;
  zorn::PoolPtr<EFI_HANDLE[]> Handles;
  gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadedImageProtocolGuid, nullptr, &Count, Handles.out());
  CONST CHAR16 Name[] = u"Belmark";
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    gBS->HandleProtocol(Handles[Index], &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
    CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Loaded->FilePath);
    UINTN Size = DevicePathByteSize(Loaded->FilePath);
    for (UINTN At = 0; At + sizeof(Name) - 2 <= Size; At++) {
      if (MemCompare(Bytes + At, Name, sizeof(Name) - 2) == 0) return Handles[Index];
    }
  }
  return nullptr;
}

EFI_STATUS SendForm();
VOID PrintDiskDetails();

VOID Unload() {
  // The form's disk comes from the run's keys.
  Print(u"send form %r\n", SendForm());
  PrintDiskDetails();
  Disk Mine = Register(EfiReservedMemoryType, 4096);
  Print(u"mine %lx\n", (UINT64)(UINTN)Mine.Memory);
  SignalReadyToBoot();
  PrintTables(u"published");
  EFI_HANDLE Image = DriverImage();
  EFI_HANDLE Handle = nullptr;
  BlockIoOf(Mine, &Handle);
  VOID *Interface = nullptr;
  gBS->OpenProtocol(Handle, &gEfiBlockIoProtocolGuid, &Interface, gProbe, Handle,
                    EFI_OPEN_PROTOCOL_BY_DRIVER);
  Print(u"unload held %r\n", gBS->UnloadImage(Image));
  VOID *Service = nullptr;
  Print(u"interface %r\n", gBS->LocateProtocol(&gEfiRamDiskProtocolGuid, nullptr, &Service));
  gBS->CloseProtocol(Handle, &gEfiBlockIoProtocolGuid, gProbe, Handle);
  Print(u"unload %r\n", gBS->UnloadImage(Image));
  Print(u"interface %r\n", gBS->LocateProtocol(&gEfiRamDiskProtocolGuid, nullptr, &Service));
  PrintTables(u"after unload");
  UINT8 Pattern[4096];
  MemFill(Pattern, sizeof(Pattern), 0xA5);
  Print(u"memory %s\n", MemCompare(Mine.Memory, Pattern, sizeof(Pattern)) == 0 ? u"untouched" : u"changed");
}

// The form's record: its configuration access follows the signature and the next raw
// disk's two fields; the package list's handle comes after the driver handle.
UINT8 *FormRecord() {
  UINTN Count = 0;
  zorn::PoolPtr<EFI_HANDLE[]> Handles;
  if (EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiRamDiskProtocolGuid, nullptr, &Count, Handles.out())))
    return nullptr;
  UINT8 *Record = nullptr;
  EFI_GUID Guid = kRecordGuid;
  if (EFI_ERROR(gBS->HandleProtocol(Handles[0], &Guid, reinterpret_cast<VOID **>(&Record)))) return nullptr;
  return Record;
}

// Every registered disk (block handles whose path ends in a RAM disk node): start and size.
VOID PrintDisks(CONST CHAR16 *Step) {
  UINTN Count = 0;
  zorn::PoolPtr<EFI_HANDLE[]> Handles;
  gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, Handles.out());
  Print(u"%s:", Step);
  UINTN Disks = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Node = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiDevicePathProtocolGuid,
                                      reinterpret_cast<VOID **>(&Node))))
      continue;
    while (!IsDevicePathEnd(Node) &&
           !(DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == 9))
      Node = NodeNext(Node);
    if (IsDevicePathEnd(Node)) continue;
    UINT64 Start, End;
    MemCopy(&Start, reinterpret_cast<UINT8 *>(Node) + 4, 8);
    MemCopy(&End, reinterpret_cast<UINT8 *>(Node) + 12, 8);
    Print(u" %lx+%lx", Start, End - Start + 1);
    Disks++;
  }
  Print(u"%s\n", Disks == 0 ? u" none" : u"");
}

// Whether the memory map lists Address as reserved memory.
BOOLEAN InReservedMemory(UINT64 Address) {
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  gBS->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  Size += 8 * sizeof(EFI_MEMORY_DESCRIPTOR);
  zorn::PoolPtr<UINT8[]> Map(static_cast<UINT8 *>(PoolAlloc(Size)));
  if (Map.get() == nullptr ||
      EFI_ERROR(gBS->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.get()), &Key,
                                  &DescriptorSize, &Version)))
    return FALSE;
  for (UINTN At = 0; At + DescriptorSize <= Size; At += DescriptorSize) {
    auto *Entry = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.get() + At);
    if (Entry->Type == EfiReservedMemoryType && Address >= Entry->PhysicalStart &&
        Address - Entry->PhysicalStart < Entry->NumberOfPages * EFI_PAGE_SIZE)
      return TRUE;
  }
  return FALSE;
}

// Each disk's block geometry and whether its memory is reserved, one line a disk.
VOID PrintDiskDetails() {
  UINTN Count = 0;
  zorn::PoolPtr<EFI_HANDLE[]> Handles;
  gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, Handles.out());
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Node = nullptr;
    EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiDevicePathProtocolGuid,
                                      reinterpret_cast<VOID **>(&Node))) ||
        EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiBlockIoProtocolGuid,
                                      reinterpret_cast<VOID **>(&BlockIo))))
      continue;
    while (!IsDevicePathEnd(Node) &&
           !(DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == 9))
      Node = NodeNext(Node);
    if (IsDevicePathEnd(Node)) continue;
    UINT64 Start;
    MemCopy(&Start, reinterpret_cast<UINT8 *>(Node) + 4, 8);
    Print(u"disk %lx block %u last %lu %s\n", Start, BlockIo->Media->BlockSize, BlockIo->Media->LastBlock,
          InReservedMemory(Start) ? u"reserved" : u"boot services");
  }
}

// Shows the RAM disk form set; the run's keys answer it.
EFI_STATUS SendForm() {
  EFI_FORM_BROWSER2_PROTOCOL *Browser = nullptr;
  EFI_STATUS Status =
      gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Browser));
  if (EFI_ERROR(Status)) return Status;
  EFI_HII_HANDLE HiiHandle = *reinterpret_cast<EFI_HII_HANDLE *>(FormRecord() + 56);
  EFI_GUID FormSet = {0x2A46715F, 0x3581, 0x4A55, {0x8E, 0x73, 0x2B, 0x76, 0x9A, 0xAA, 0x30, 0xC5}};
  EFI_BROWSER_ACTION_REQUEST Request = 0;
  return Browser->SendForm(Browser, &HiiHandle, 1, &FormSet, 0, nullptr, &Request);
}

VOID Form() {
  Disk Mine = Register(EfiBootServicesData, 4096);
  Print(u"mine %r %lx\n", Mine.Status, (UINT64)(UINTN)Mine.Memory);
  Print(u"send form %r\n", SendForm());
  PrintDisks(u"disks");
  PrintDiskDetails();
  UINT8 Pattern[4096];
  MemFill(Pattern, sizeof(Pattern), 0xA5);
  Print(u"mine %s\n", MemCompare(Mine.Memory, Pattern, sizeof(Pattern)) == 0 ? u"untouched" : u"changed");
}

// The configuration access as the browser calls it, question by question.
VOID Calls() {
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = FormAccess();
  EFI_BROWSER_ACTION_REQUEST Request = 0;
  EFI_IFR_TYPE_VALUE Value = {};
  EFI_STRING Progress = nullptr, Results = nullptr;
  CHAR16 Request16[] = u"GUID=0&NAME=0&PATH=0";
  EFI_STATUS Extracted = Access->ExtractConfig(Access, Request16, &Progress, &Results);
  Print(u"extract %r %s\n", Extracted, Progress == Request16 ? u"progress at start" : u"progress moved");
  Print(u"extract no results %r\n", Access->ExtractConfig(Access, Request16, &Progress, nullptr));
  Print(u"route %r\n", Access->RouteConfig(Access, Request16, &Progress));
  Print(u"route no configuration %r\n", Access->RouteConfig(Access, nullptr, &Progress));
  Print(u"callback no value %r\n", Access->Callback(Access, EFI_BROWSER_ACTION_CHANGED, 0x2001,
                                                    EFI_IFR_TYPE_NUM_SIZE_64, nullptr, &Request));
  Print(u"callback no request %r\n", Access->Callback(Access, EFI_BROWSER_ACTION_CHANGED, 0x2001,
                                                      EFI_IFR_TYPE_NUM_SIZE_64, &Value, nullptr));
  Value.u64 = 0x5555;
  EFI_STATUS Status = Access->Callback(Access, EFI_BROWSER_ACTION_RETRIEVE, 0x2001, 0, &Value, &Request);
  Print(u"retrieve size %r %lx\n", Status, Value.u64);
  Print(u"retrieve other %r\n",
        Access->Callback(Access, EFI_BROWSER_ACTION_RETRIEVE, 0x1002, 0, &Value, &Request));
  Print(u"form open other %r\n",
        Access->Callback(Access, EFI_BROWSER_ACTION_FORM_OPEN, 0x2001, 0, &Value, &Request));
  Print(u"form close %r\n", Access->Callback(Access, 4, 0x2001, 0, &Value, &Request));
  // A raw disk of the size the form starts with (sizes are typed in the form by keys).
  Request = 0;
  Status =
      Access->Callback(Access, EFI_BROWSER_ACTION_CHANGED, 0x2002, EFI_IFR_TYPE_ACTION, &Value, &Request);
  Print(u"create %r request %u\n", Status, Request);
  Request = 0;
  Status =
      Access->Callback(Access, EFI_BROWSER_ACTION_CHANGED, 0x1002, EFI_IFR_TYPE_ACTION, &Value, &Request);
  Print(u"remove none %r request %u\n", Status, Request);
  // Tick the disk (its check box is the first of the list) and remove it.
  Value.u8 = 1;
  Access->Callback(Access, EFI_BROWSER_ACTION_CHANGED, 0x1100, EFI_IFR_TYPE_BOOLEAN, &Value, &Request);
  Request = 0;
  Status =
      Access->Callback(Access, EFI_BROWSER_ACTION_CHANGED, 0x1002, EFI_IFR_TYPE_ACTION, &Value, &Request);
  Print(u"remove %r request %u\n", Status, Request);
  PrintDisks(u"after removal");
}

VOID Chosen() {
  Print(u"send form %r\n", SendForm());
  PrintDisks(u"disks");
  PrintDiskDetails();
  SignalReadyToBoot();
  PrintTables(u"at ready to boot");
}

// The words of the load options, after the image's own name.
UINTN OptionWords(CHAR16 *Options, UINTN Size, CHAR16 **Words, UINTN Room) {
  UINTN Count = 0, Length = Size / sizeof(CHAR16);
  for (UINTN At = 0; At < Length && Options[At] != 0 && Count < Room;) {
    while (At < Length && Options[At] == u' ') Options[At++] = 0;
    if (At >= Length || Options[At] == 0) break;
    Words[Count++] = &Options[At];
    while (At < Length && Options[At] != 0 && Options[At] != u' ') At++;
  }
  return Count;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  DevicePathLibConstructor(ImageHandle, SystemTable);
  gProbe = ImageHandle;
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = nullptr;
  CHAR16 *Words[4] = {};
  UINTN Argc = 0;
  if (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiShellParametersProtocolGuid,
                                     reinterpret_cast<VOID **>(&Parameters)))) {
    for (; Argc < Parameters->Argc && Argc < 4; Argc++) Words[Argc] = Parameters->Argv[Argc];
  } else {
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
    if (Loaded->LoadOptions != nullptr)
      Argc = OptionWords(static_cast<CHAR16 *>(Loaded->LoadOptions), Loaded->LoadOptionsSize, Words, 4);
  }
  if (Argc < 2) return EFI_INVALID_PARAMETER;
  Status = gBS->LocateProtocol(&gEfiRamDiskProtocolGuid, nullptr, reinterpret_cast<VOID **>(&gRamDisk));
  if (EFI_ERROR(Status)) {
    Print(u"no RAM disk interface %r\n", Status);
    return Status;
  }
  CONST CHAR16 *Scenario = Words[1];
  if (WideCompare(Scenario, u"service") == 0) {
    Service();
  } else if (WideCompare(Scenario, u"held") == 0) {
    Held();
  } else if (WideCompare(Scenario, u"nfit") == 0) {
    Nfit();
  } else if (WideCompare(Scenario, u"publish") == 0) {
    Publish();
  } else if (WideCompare(Scenario, u"file") == 0 && Argc > 2) {
    FromFile(Words[2]);
  } else if (WideCompare(Scenario, u"form") == 0) {
    Form();
  } else if (WideCompare(Scenario, u"calls") == 0) {
    Calls();
  } else if (WideCompare(Scenario, u"chosen") == 0) {
    Chosen();
  } else if (WideCompare(Scenario, u"unload") == 0) {
    Unload();
  } else {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}
