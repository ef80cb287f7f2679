// Disks created on the form: of a size, or filled from a file the user picked. Their
// memory comes from the pool and is the driver's, freed when the disk goes.
#include <Guid/FileInfo.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerRoutines.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Belmark.h"
#include "FileChooser.h"

namespace belmark {

namespace {

// Allocates a disk's memory, fills it from a file if there is one, and registers it. The form's
// create request enters at CreateDiskOnForm with a size; the file route goes from
// CreateDiskFromChosenFile through CreateDiskFromFilePath, which opens the file node by node and
// then calls CreateDiskOnForm with it. Until registration succeeds the memory is given back on
// every failure; afterwards the disk record owns it.
constexpr UINTN PopupAttribute = 0x17;  // light grey on blue
// A first guess; a file whose information needs more is asked again with the size the file system
// reports.
constexpr UINTN FirstFileInfoSize = 0x118;

// Shows the message until ENTER is pressed.
VOID ShowError(CONST CHAR16 *Message) {
  EFI_INPUT_KEY Key = {};
  do {
    // A pop-up that cannot be shown ends the loop, since no key would ever arrive.
    if (EFI_ERROR(PopupMessageBox(PopupAttribute, &Key, u"", Message, u"Press ENTER to continue ...", u"",
                                  nullptr)))
      return;
  } while (Key.UnicodeChar != CHAR_CARRIAGE_RETURN);
}

EFI_STATUS FileSize(EFI_FILE_PROTOCOL *File, UINT64 *Size) {
  UINTN InfoSize = FirstFileInfoSize;
  zorn::PoolPtr<EFI_FILE_INFO> Info(static_cast<EFI_FILE_INFO *>(PoolAllocZeroed(InfoSize)));
  if (!Info) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info.get());
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Info.reset(static_cast<EFI_FILE_INFO *>(PoolAllocZeroed(InfoSize)));
    if (!Info) return EFI_OUT_OF_RESOURCES;
    Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info.get());
  }
  if (EFI_ERROR(Status)) return Status;
  // The size without the file name: a shorter answer may not have filled in the fixed fields,
  // FileSize among them.
  if (InfoSize < SIZE_OF_EFI_FILE_INFO) return EFI_DEVICE_ERROR;
  *Size = Info->FileSize;
  return EFI_SUCCESS;
}

// Reads Size bytes; fewer (a read that fails, or one that ends early) is an error.
EFI_STATUS ReadWhole(EFI_FILE_PROTOCOL *File, UINT8 *Buffer, UINT64 Size) {
  UINT64 Done = 0;
  while (Done < Size) {
    // Read takes the wanted count and returns the count it delivered, so a short read just goes
    // round again: of 10000 bytes, a first read of 4096 leaves 5904. A count of 0 is the end of
    // the file and would otherwise loop forever.
    UINTN Chunk = (UINTN)(Size - Done);
    if (EFI_ERROR(File->Read(File, &Chunk, Buffer + Done)) || Chunk == 0 || Chunk > Size - Done)
      return EFI_DEVICE_ERROR;
    Done += Chunk;
  }
  return EFI_SUCCESS;
}

// The list is a ring, so the entry before the head is the last one, which is the latest
// registered.
RamDiskPrivate *NewestDisk() {
  if (IsListEmpty(&gRegisteredRamDisks)) return nullptr;
  return DiskOfLink(ListPrevious(&gRegisteredRamDisks, &gRegisteredRamDisks));
}

}  // namespace

EFI_STATUS CreateDiskOnForm(UINT64 Size, EFI_FILE_PROTOCOL *File, UINT8 MemType) {
  // A file's own size replaces the Size argument, which is why the file route can pass 0.
  if (File != nullptr && EFI_ERROR(FileSize(File, &Size))) {
    ShowError(u"Not enough memory to get the file information!");
    return EFI_OUT_OF_RESOURCES;
  }
  VOID *Memory = nullptr;
  EFI_MEMORY_TYPE Type = MemType == 0 ? EfiBootServicesData : EfiReservedMemoryType;
  // The type and the size are checked before the allocation, so the cast to UINTN cannot cut the
  // size short on a 32-bit platform.
  if (MemType > 1 || Size > MAX_UINTN || EFI_ERROR(gBS->AllocatePool(Type, (UINTN)Size, &Memory))) {
    ShowError(u"Not enough memory to create the RAM disk!");
    return EFI_OUT_OF_RESOURCES;
  }
  // Nothing registered: the memory goes back.
  zorn::ScopeExit GiveBack([&] { gBS->FreePool(Memory); });
  if (File != nullptr && EFI_ERROR(ReadWhole(File, static_cast<UINT8 *>(Memory), Size))) {
    ShowError(u"File content read error!");
    return EFI_DEVICE_ERROR;
  }
  EFI_GUID Type2 = VirtualDiskGuid;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_STATUS Status = RamDiskRegister((UINT64)(UINTN)Memory, Size, &Type2, nullptr, &Path);
  if (EFI_ERROR(Status)) {
    ShowError(u"Fail to register the newly created RAM disk!");
    return Status;
  }
  GiveBack.dismiss();
  // RamDiskRegister hands back a path, not the record, so the record is looked up as the newest in
  // the list. The mark must be set before another disk is registered, as it decides whether
  // removal frees the memory.
  RamDiskPrivate *Disk = NewestDisk();
  if (Disk != nullptr) Disk->CreateMethod = CreatedByForm;
  return EFI_SUCCESS;
}

EFI_STATUS CreateDiskFromFilePath(RamDiskConfigPrivate *Private, EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  EFI_DEVICE_PATH_PROTOCOL *Remaining = FilePath;
  EFI_HANDLE Device = nullptr;
  // Moves Remaining past the part of the path that names the volume, leaving the file path nodes.
  EFI_STATUS Status = gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Device);
  if (EFI_ERROR(Status)) return Status;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  Status = gBS->OpenProtocol(Device, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&Volume),
                             gDriver.ImageHandle, Device, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL *Current = nullptr;
  Status = Volume->OpenVolume(Volume, &Current);
  if (EFI_ERROR(Status)) return Status;
  // Captures Current by reference, so it closes whichever directory or file is open when the
  // function returns.
  zorn::ScopeExit CloseCurrent([&] { Current->Close(Current); });
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = Remaining; !IsDevicePathEnd(Node); Node = NodeNext(Node)) {
    UINTN Length = NodeLength(Node);
    if (DevicePathType(Node) != MEDIA_DEVICE_PATH || DevicePathSubType(Node) != MEDIA_FILEPATH_DP ||
        Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(CHAR16))
      return EFI_UNSUPPORTED;
    // The name, copied so that it is aligned and ends within the node.
    UINTN NameBytes = (Length - sizeof(EFI_DEVICE_PATH_PROTOCOL)) & ~(UINTN)1;
    // Odd trailing bytes were dropped above: a node of 15 bytes has 11 after its header, of which
    // 10 are copied, into an array of 6 characters.
    zorn::PoolPtr<CHAR16[]> Name = zorn::PoolAllocArray<CHAR16>(NameBytes / sizeof(CHAR16) + 1);
    if (!Name) return EFI_OUT_OF_RESOURCES;
    MemCopy(Name.get(), reinterpret_cast<CONST UINT8 *>(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), NameBytes);
    EFI_FILE_PROTOCOL *Next = nullptr;
    // Each name is opened relative to the previous node's file, so Current may be closed once Next
    // is open, not before.
    Status = Current->Open(Current, &Next, Name.get(), EFI_FILE_MODE_READ, 0);
    if (EFI_ERROR(Status)) return Status;
    Current->Close(Current);
    Current = Next;
  }
  Status = CreateDiskOnForm(0, Current, Private->Store.MemType);
  if (!EFI_ERROR(Status)) RefreshDiskList(Private);
  return Status;
}

EFI_STATUS CreateDiskFromChosenFile(RamDiskConfigPrivate *Private) {
  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Chosen;
  EFI_STATUS Status = ChooseFile(Chosen.out());
  // Nothing chosen is no error: the explorer's status is returned and no disk is made.
  if (EFI_ERROR(Status) || !Chosen) return Status;
  return CreateDiskFromFilePath(Private, Chosen.get());
}

}  // namespace belmark
