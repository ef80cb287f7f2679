/*
 * Stands in for UEFI firmware in tests: Platform puts its own functions into the fake boot and
 * runtime service tables, and the code under test reaches handles, images, variables and files
 * through ordinary UEFI calls. Those functions find their state through Platform::Current, which
 * the constructor sets and the destructor clears, so one Platform may exist at a time. FakeVolume
 * holds a directory tree in memory; OpenVolume and FileOpen hand out handles into it, which
 * FileClose or FileDelete releases. The node builders make the device path bytes given to
 * AddHandle, and PathText turns such bytes into comparable text.
 */
#include "MappingTestPlatform.h"

#include <Library/DevicePathLib.h>
#include <Library/ShellCommandLib.h>
#include <Library/SortLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DevicePathToText.h>
#include <Protocol/ShellParameters.h>

#include <cstring>
#include <cwctype>

namespace shell_test {

// UEFI service calls carry no context argument, so the fake services reach the running test's
// state through this pointer. It is null outside a Platform's lifetime.
Platform *Platform::Current = nullptr;

namespace {

// Appends the low Size bytes of Value, lowest byte first: Put(B, 0x1234, 2) appends 34 12.
void Put(Bytes &B, uint64_t Value, int Size) {
  for (int I = 0; I < Size; I++) B.push_back((uint8_t)(Value >> (8 * I)));
}

// The buffer comes from the boot services pool, so whoever receives a text made here can release
// it as ordinary pool memory.
void *Pool(size_t Size) {
  void *Buffer = nullptr;
  gBS->AllocatePool(EfiBootServicesData, Size, &Buffer);
  return Buffer;
}

bool SameGuid(const EFI_GUID &A, const EFI_GUID *B) {
  return std::memcmp(&A, B, sizeof(EFI_GUID)) == 0;
}

// The length is a 16-bit little-endian field at bytes 2 and 3 and counts the 4-byte header too, so
// adding it to a node's address gives the next node.
size_t NodeLen(const uint8_t *N) {
  return N[2] | (N[3] << 8);
}
// Both bytes must match: a node of type 0x7F with another subtype does not end the walk in
// PathText.
bool IsEndNode(const uint8_t *N) {
  return N[0] == 0x7F && N[1] == 0xFF;
}

// ---- device path to text: a generic form, file-path nodes as their names ----
std::u16string NodeText(const uint8_t *N) {
  static const char16_t *Hex = u"0123456789ABCDEF";
  // The name is read up to its null terminator, not up to the node length, so the node body must
  // hold a terminated string, as FilePathNode makes it.
  if (N[0] == 4 && N[1] == 4) return U((const CHAR16 *)(N + 4));
  std::u16string T = u"Path(";
  T += (char16_t)Hex[N[0] >> 4];
  T += (char16_t)Hex[N[0] & 15];
  T += u',';
  T += (char16_t)Hex[N[1] >> 4];
  T += (char16_t)Hex[N[1] & 15];
  T += u',';
  // The body starts after the 4-byte header and is dumped as hex in memory order. Pci(0x1F, 2) has
  // the body 02 1F and becomes "Path(01,01,021F)".
  for (size_t I = 4; I < NodeLen(N); I++) {
    T += (char16_t)Hex[N[I] >> 4];
    T += (char16_t)Hex[N[I] & 15];
  }
  return T + u")";
}

CHAR16 *CopyOut(const std::u16string &T) {
  // One extra CHAR16 makes room for the terminator, which c_str() supplies to the copy below.
  auto *Out = (CHAR16 *)Pool((T.size() + 1) * 2);
  std::memcpy(Out, T.c_str(), (T.size() + 1) * 2);
  return Out;
}

// The two unnamed flags are ignored, so a node gets the same text whatever form the caller asks
// for.
CHAR16 *EFIAPI ToTextNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN, BOOLEAN) {
  return CopyOut(NodeText((const uint8_t *)Node));
}
CHAR16 *EFIAPI ToTextPath(CONST EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN, BOOLEAN) {
  return CopyOut(PathText(Path));
}
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL mToText = {ToTextNode, ToTextPath};

// ---- boot services: the fake's protocol database, with the platform's own
// protocols found first by LocateProtocol and interfaces replaced in place ----
zorn_test::FakeBootServices &Db() {
  return Platform::Current->Fake;
}

// The fake's original LocateProtocol, saved by the Platform constructor as the fallback for GUIDs
// that FakeLocateProtocol does not answer itself.
EFI_LOCATE_PROTOCOL mDatabaseLocateProtocol = nullptr;

EFI_STATUS EFIAPI FakeLocateProtocol(EFI_GUID *Guid, VOID *Registration, VOID **Interface) {
  if (SameGuid(gEfiDevicePathToTextProtocolGuid, Guid)) {
    *Interface = &mToText;
    return EFI_SUCCESS;
  }
  if (SameGuid(gEfiDevicePathUtilitiesProtocolGuid, Guid)) {
    *Interface = &Platform::Current->DevicePaths.Utilities;
    return EFI_SUCCESS;
  }
  if (SameGuid(gEfiUnicodeCollation2ProtocolGuid, Guid)) {
    *Interface = &Platform::Current->Collation.Protocol;
    return EFI_SUCCESS;
  }
  return mDatabaseLocateProtocol(Guid, Registration, Interface);
}

// Swaps the interface pointer inside the existing database entry, so the handle and its other
// protocols stay as they were. An unknown handle is refused first; a known one whose current
// interface is not Old gives EFI_NOT_FOUND and changes nothing.
EFI_STATUS EFIAPI FakeReinstall(EFI_HANDLE Handle, EFI_GUID *Guid, VOID *Old, VOID *New) {
  if (!Db().KnownHandle(Handle)) return EFI_INVALID_PARAMETER;
  auto *Entry = Db().FindProtocol(Handle, Guid);
  if (Entry == nullptr || Entry->Interface != Old) return EFI_NOT_FOUND;
  Entry->Interface = New;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeLoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *, UINTN,
                                EFI_HANDLE *Image) {
  auto *P = Platform::Current;
  // The path is recorded at load time, although the field is named for the start; an image that is
  // loaded but not started still overwrites it.
  P->StartedPathText = PathText(Path);
  auto Loaded = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  Loaded->ImageCodeType = P->NextImageCodeType;
  *Image = P->AddHandle({});
  P->AddProtocol(*Image, &gEfiLoadedImageProtocolGuid, Loaded.get());
  // Moving the unique_ptr leaves the object where it is, so the interface pointer installed just
  // above stays valid for as long as LoadedImages keeps it.
  P->LoadedImages.push_back(std::move(Loaded));
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeStartImage(EFI_HANDLE Image, UINTN *, CHAR16 **) {
  // Arguments come from the shell parameters protocol the caller has put on the image handle
  // before starting it; without one, nothing is recorded. The list is appended to and not cleared,
  // so a second start adds to the first.
  if (auto *Entry = Db().FindProtocol(Image, &gEfiShellParametersProtocolGuid)) {
    auto *Parameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(Entry->Interface);
    for (UINTN I = 0; I < Parameters->Argc; I++)
      Platform::Current->StartedArguments.push_back(U(Parameters->Argv[I]));
  }
  return Platform::Current->StartStatus;
}
// Counts the call and leaves the handle and its loaded-image interface in place, so a test can
// still inspect them.
EFI_STATUS EFIAPI FakeUnloadImage(EFI_HANDLE) {
  Platform::Current->Unloaded++;
  return EFI_SUCCESS;
}

// ---- variables ----
EFI_STATUS EFIAPI FakeGetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size, VOID *Data) {
  auto It = Platform::Current->Variables.find({Platform::GuidKey(Guid), U(Name)});
  if (It == Platform::Current->Variables.end()) return EFI_NOT_FOUND;
  if (Attributes != nullptr) *Attributes = It->second.Attributes;
  // A short buffer gets the needed size and no data, but the attributes have already been written.
  // The usual two-call pattern works: ask with size 0, allocate, ask again.
  if (*Size < It->second.Data.size()) {
    *Size = It->second.Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *Size = It->second.Data.size();
  if (!It->second.Data.empty()) std::memcpy(Data, It->second.Data.data(), It->second.Data.size());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN Size, VOID *Data) {
  auto *P = Platform::Current;
  auto Key = std::make_pair(Platform::GuidKey(Guid), U(Name));
  // Zero size or zero attributes means delete. This comes before the FailVariableWrites check, so
  // deletions still work while a test makes writes fail.
  if (Size == 0 || Attributes == 0) {
    if (P->Variables.erase(Key) == 0) return EFI_NOT_FOUND;
    std::erase(P->VariableOrder, Key);
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(P->FailVariableWrites)) return P->FailVariableWrites;
  // VariableOrder must list the same keys as Variables, since enumeration walks it. A new key goes
  // to the end; overwriting a variable keeps its place.
  if (P->Variables.count(Key) == 0) P->VariableOrder.push_back(Key);
  P->Variables[Key] = {Attributes, Bytes((uint8_t *)Data, (uint8_t *)Data + Size)};
  return EFI_SUCCESS;
}

// Walks VariableOrder using the name and GUID from the previous call as the cursor. An empty name
// starts at the first variable, a pair that is no longer stored gives EFI_INVALID_PARAMETER, and
// passing the last one gives EFI_NOT_FOUND.
EFI_STATUS EFIAPI FakeGetNextVariableName(UINTN *Size, CHAR16 *Name, EFI_GUID *Guid) {
  auto &Order = Platform::Current->VariableOrder;
  size_t Next = 0;
  if (Name[0] != 0) {
    auto Key = std::make_pair(Platform::GuidKey(Guid), U(Name));
    size_t I = 0;
    while (I < Order.size() && Order[I] != Key) I++;
    if (I == Order.size()) return EFI_INVALID_PARAMETER;
    Next = I + 1;
  }
  if (Next >= Order.size()) return EFI_NOT_FOUND;
  const std::u16string &N = Order[Next].second;
  // Size is in bytes and includes the terminator: a three-letter name needs (3 + 1) * 2 = 8. If it
  // does not fit, Name and Guid stay unchanged, so the caller can repeat the same step with a
  // larger buffer.
  UINTN Need = (N.size() + 1) * 2;
  if (*Size < Need) {
    *Size = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  *Size = Need;
  std::memcpy(Name, N.c_str(), Need);
  const std::string &G = Order[Next].first;
  std::memcpy(Guid, G.data(), sizeof(EFI_GUID));
  return EFI_SUCCESS;
}

// ---- file protocol over FakeVolume ----
struct OpenFile {
  EFI_FILE_PROTOCOL Proto;
  FakeVolume *Volume;
  FakeVolume::Entry *Entry;
  size_t DirPosition;
};

// Declared early because NewHandle stores FileOpen in the function table while FileOpen itself
// calls NewHandle.
EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, CHAR16 *, UINT64, UINT64);

EFI_FILE_PROTOCOL *NewHandle(FakeVolume *Volume, FakeVolume::Entry *Entry);

// Frees the handle made by NewHandle and lowers the volume's count, which lets a test detect
// handles left open. The pointer is invalid afterwards.
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  auto *F = (OpenFile *)This;
  F->Volume->OpenHandles--;
  delete F;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  auto *F = (OpenFile *)This;
  // Parent is read before the erase, because removing the entry from Children destroys it together
  // with its subtree. The root has no parent and cannot be removed, which gives the warning
  // status; the handle is closed in both cases.
  auto *Parent = F->Entry->Parent;
  if (Parent != nullptr) {
    std::erase_if(Parent->Children, [&](auto &C) { return C.get() == F->Entry; });
  }
  FileClose(This);
  return Parent != nullptr ? EFI_SUCCESS : EFI_WARN_DELETE_FAILURE;
}

// Returns the byte count the record needs and fills Buffer only if Room is large enough, so
// callers detect a short buffer by comparing the result with the room they offered. Name is passed
// separately so that directory reads can report "." and "..".
size_t InfoFor(FakeVolume::Entry *E, const std::u16string &Name, void *Buffer, size_t Room) {
  size_t Size = SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * 2;
  if (Room < Size) return Size;
  auto *Info = (EFI_FILE_INFO *)Buffer;
  std::memset(Info, 0, Size);
  Info->Size = Size;
  Info->FileSize = E->Data.size();
  Info->Attribute = E->Directory ? EFI_FILE_DIRECTORY : 0;
  std::memcpy(Info->FileName, Name.c_str(), (Name.size() + 1) * 2);
  return Size;
}

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
  auto *F = (OpenFile *)This;
  if (!F->Entry->Directory) {
    // A position at or past the end leaves 0 bytes, and the read succeeds with size 0. With 10
    // bytes of data and position 8, a request for 4 returns 2.
    UINTN Left = F->DirPosition < F->Entry->Data.size() ? F->Entry->Data.size() - F->DirPosition : 0;
    if (*Size > Left) *Size = Left;
    std::memcpy(Buffer, F->Entry->Data.data() + F->DirPosition, *Size);
    F->DirPosition += *Size;
    return EFI_SUCCESS;
  }
  // A directory read returns one entry per call. Below the root, indexes 0 and 1 are "." and "..",
  // so with three children Count is 5 and index 2 is Children[0]; in the root, index 0 is
  // Children[0].
  bool Dots = F->Entry->Parent != nullptr;
  size_t Count = F->Entry->Children.size() + (Dots ? 2 : 0);
  if (F->DirPosition >= Count) {
    *Size = 0;
    return EFI_SUCCESS;
  }
  FakeVolume::Entry *E;
  std::u16string Name;
  size_t Index = F->DirPosition;
  if (Dots && Index < 2) {
    E = Index == 0 ? F->Entry : F->Entry->Parent;
    Name = Index == 0 ? u"." : u"..";
  } else {
    E = F->Entry->Children[Index - (Dots ? 2 : 0)].get();
    Name = E->Name;
  }
  size_t Need = InfoFor(E, Name, Buffer, *Size);
  if (Need > *Size) {
    *Size = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  *Size = Need;
  // The index moves on only after the record has fitted, so a caller told EFI_BUFFER_TOO_SMALL
  // gets the same entry when it retries.
  F->DirPosition++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
  auto *F = (OpenFile *)This;
  // Data goes to the end of the file whatever the handle's position is, and the position does not
  // move.
  F->Entry->Data.append((const char *)Buffer, *Size);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  *Position = ((OpenFile *)This)->DirPosition;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  ((OpenFile *)This)->DirPosition = Position;
  return EFI_SUCCESS;
}
// The requested information GUID is ignored; the answer is the file information record. For the
// root the name in it is empty.
EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *, UINTN *Size, VOID *Buffer) {
  auto *F = (OpenFile *)This;
  size_t Need = InfoFor(F->Entry, F->Entry->Name, Buffer, *Size);
  if (Need > *Size) {
    *Size = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  *Size = Need;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *, EFI_GUID *, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *) {
  return EFI_SUCCESS;
}

EFI_FILE_PROTOCOL *NewHandle(FakeVolume *Volume, FakeVolume::Entry *Entry) {
  auto *F = new OpenFile{};
  F->Proto.Revision = 0x00010000;
  F->Proto.Open = FileOpen;
  F->Proto.Close = FileClose;
  F->Proto.Delete = FileDelete;
  F->Proto.Read = FileRead;
  F->Proto.Write = FileWrite;
  F->Proto.GetPosition = FileGetPosition;
  F->Proto.SetPosition = FileSetPosition;
  F->Proto.GetInfo = FileGetInfo;
  F->Proto.SetInfo = FileSetInfo;
  F->Proto.Flush = FileFlush;
  F->Volume = Volume;
  F->Entry = Entry;
  Volume->OpenHandles++;
  return &F->Proto;
}

// Names match without regard to case, one code unit at a time. Add, Find and FileOpen share this
// lookup, so "EFI" and "efi" name the same entry.
FakeVolume::Entry *Child(FakeVolume::Entry *E, const std::u16string &Name) {
  for (auto &C : E->Children) {
    if (C->Name.size() != Name.size()) continue;
    bool Same = true;
    for (size_t I = 0; I < Name.size(); I++)
      Same = Same && std::towlower(C->Name[I]) == std::towlower(Name[I]);
    if (Same) return C.get();
  }
  return nullptr;
}

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, CHAR16 *Name, UINT64 Mode,
                           UINT64 Attributes) {
  auto *F = (OpenFile *)This;
  std::u16string Path = U(Name);
  FakeVolume::Entry *E = F->Entry;
  size_t Pos = 0;
  // A leading backslash restarts at the volume root; otherwise the walk begins at the entry this
  // handle has open. An empty name therefore opens the same entry again.
  if (!Path.empty() && Path[0] == u'\\') {
    E = &F->Volume->Root;
    Pos = 1;
  }
  // The bound is inclusive so that an empty last part, as in "a\" or an empty path, is still seen
  // and ends the walk through the break. For "\a\b", the parts are "a" and "b", and Pos ends at 5,
  // past the size of 4.
  while (Pos <= Path.size()) {
    size_t End = Path.find(u'\\', Pos);
    if (End == std::u16string::npos) End = Path.size();
    std::u16string Part = Path.substr(Pos, End - Pos);
    bool Last = End == Path.size();
    // Pos must advance before the branches below, since several of them continue the loop.
    Pos = End + 1;
    if (Part.empty() || Part == u".") {
      if (Last) break;
      continue;
    }
    if (Part == u"..") {
      if (E->Parent == nullptr) return EFI_NOT_FOUND;
      E = E->Parent;
      continue;
    }
    if (!E->Directory) return EFI_NOT_FOUND;
    FakeVolume::Entry *Next = Child(E, Part);
    if (Next == nullptr) {
      // Only the last part may be created, and only in create mode; a missing directory on the way
      // is an error. An entry that already exists is opened as it is, and Attributes has no effect
      // on it.
      if (!Last || (Mode & EFI_FILE_MODE_CREATE) == 0) return EFI_NOT_FOUND;
      auto Made = std::make_unique<FakeVolume::Entry>();
      Made->Name = Part;
      Made->Directory = (Attributes & EFI_FILE_DIRECTORY) != 0;
      Made->Parent = E;
      Next = Made.get();
      E->Children.push_back(std::move(Made));
    }
    E = Next;
  }
  *New = NewHandle(F->Volume, E);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  // The interface is a member of FakeVolume, so stepping back by its offset recovers the volume.
  // This holds only for interfaces embedded in a FakeVolume.
  auto *V = (FakeVolume *)((char *)This - offsetof(FakeVolume, FileSystem));
  *Root = NewHandle(V, &V->Root);
  return EFI_SUCCESS;
}

}  // namespace

// A null pointer gives an empty string, so callers need no check of their own.
std::u16string U(const CHAR16 *Text) {
  return Text == nullptr ? u"" : std::u16string(Text);
}

Bytes Node(uint8_t Type, uint8_t SubType, const Bytes &Body) {
  Bytes B = {Type, SubType};
  // The length field counts the 4 header bytes: the 2-byte body from Pci gives 6, stored as 06 00.
  Put(B, Body.size() + 4, 2);
  B.insert(B.end(), Body.begin(), Body.end());
  return B;
}
Bytes PciRoot(uint32_t Uid) {
  Bytes B;
  Put(B, 0x0A0341D0, 4);
  Put(B, Uid, 4);
  return Node(2, 1, B);
}
Bytes Pci(uint8_t Device, uint8_t Function) {
  // Function comes before Device in the node body, the reverse of the parameter order.
  return Node(1, 1, {Function, Device});
}
Bytes Sata(uint16_t Port, uint16_t Multiplier, uint16_t Lun) {
  Bytes B;
  Put(B, Port, 2);
  Put(B, Multiplier, 2);
  Put(B, Lun, 2);
  return Node(3, 0x12, B);
}
Bytes Scsi(uint16_t Pun, uint16_t Lun) {
  Bytes B;
  Put(B, Pun, 2);
  Put(B, Lun, 2);
  return Node(3, 2, B);
}
Bytes Usb(uint8_t Port, uint8_t Interface) {
  return Node(3, 5, {Port, Interface});
}
Bytes Nvme(uint32_t Namespace, uint64_t Eui) {
  Bytes B;
  Put(B, Namespace, 4);
  Put(B, Eui, 8);
  return Node(3, 0x17, B);
}
Bytes HardDrive(uint32_t Partition) {
  Bytes B;
  Put(B, Partition, 4);
  // This field varies with the partition number, so HardDrive(2) stores 0x1000 here. The body
  // comes to 4 + 8 + 8 + 16 + 1 + 1 = 38 bytes, which makes the node length 42.
  Put(B, 0x800 * Partition, 8);
  Put(B, 0x1000, 8);
  B.resize(B.size() + 16, 0xAB);
  B.push_back(2);
  B.push_back(2);
  return Node(4, 1, B);
}
Bytes CdRom(uint32_t BootEntry) {
  Bytes B;
  Put(B, BootEntry, 4);
  Put(B, 0, 8);
  Put(B, 0x100, 8);
  return Node(4, 2, B);
}
Bytes FilePathNode(const std::u16string &Name) {
  Bytes B;
  for (char16_t C : Name) Put(B, C, 2);
  // The terminator is required, because NodeText reads the name as a null-terminated string.
  Put(B, 0, 2);
  return Node(4, 4, B);
}
Bytes Path(std::initializer_list<Bytes> Nodes) {
  Bytes B;
  for (auto &N : Nodes) B.insert(B.end(), N.begin(), N.end());
  // PathText stops at this node, so a byte string built without it must not be passed there.
  Bytes End = {0x7F, 0xFF, 4, 0};
  B.insert(B.end(), End.begin(), End.end());
  return B;
}

std::u16string PathText(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const auto *N = (const uint8_t *)Path;
  std::u16string T;
  while (!IsEndNode(N)) {
    // The separator goes between nodes. Pci(0x1F, 2) followed by a file node "a.efi" gives
    // "Path(01,01,021F)/a.efi", and a path holding just the end node gives an empty string.
    if (!T.empty()) T += u"/";
    T += NodeText(N);
    N += NodeLen(N);
  }
  return T;
}

FakeVolume::FakeVolume() {
  Root.Directory = true;
  FileSystem.Revision = 0x00010000;
  FileSystem.OpenVolume = OpenVolume;
}

// Path is relative to the root and must not begin with a backslash, since the empty first part
// would become a directory with an empty name. For "a\b.txt", "a" is followed by a backslash and
// becomes a directory; "b.txt" is last and becomes the file. Entries that already exist are
// reused, and their data is not replaced.
void FakeVolume::Add(const std::u16string &Path, const std::string &Data) {
  Entry *E = &Root;
  size_t Pos = 0;
  while (Pos < Path.size()) {
    size_t End = Path.find(u'\\', Pos);
    bool Dir = End != std::u16string::npos;
    if (!Dir) End = Path.size();
    std::u16string Part = Path.substr(Pos, End - Pos);
    Entry *Next = Child(E, Part);
    if (Next == nullptr) {
      auto Made = std::make_unique<Entry>();
      Made->Name = Part;
      Made->Directory = Dir;
      Made->Parent = E;
      if (!Dir) Made->Data = Data;
      Next = Made.get();
      E->Children.push_back(std::move(Made));
    }
    E = Next;
    Pos = End + 1;
  }
}

// Returns null as soon as a part is missing. An empty path gives the root, and the volume keeps
// ownership of the entry.
FakeVolume::Entry *FakeVolume::Find(const std::u16string &Path) {
  Entry *E = &Root;
  size_t Pos = 0;
  while (E != nullptr && Pos < Path.size()) {
    size_t End = Path.find(u'\\', Pos);
    if (End == std::u16string::npos) End = Path.size();
    E = Child(E, Path.substr(Pos, End - Pos));
    Pos = End + 1;
  }
  return E;
}

Platform::Platform() {
  Current = this;
  // The libraries keep the protocols they located; each test's platform is new.
  mDevicePathLibDevicePathUtilities = nullptr;
  mDevicePathToText = nullptr;
  mSortLibCollation = nullptr;
  mCollation = &Collation.Protocol;
  Fake.EnableDriverModel();
  auto &Bs = Fake.BootServices;
  // The original must be saved before the next line replaces it; otherwise the fallback in
  // FakeLocateProtocol would call itself without end.
  mDatabaseLocateProtocol = Bs.LocateProtocol;
  Bs.LocateProtocol = FakeLocateProtocol;
  Bs.ReinstallProtocolInterface = FakeReinstall;
  Bs.LoadImage = FakeLoadImage;
  Bs.StartImage = FakeStartImage;
  Bs.UnloadImage = FakeUnloadImage;
  auto &Rt = Fake.RuntimeServices;
  Rt.GetVariable = FakeGetVariable;
  Rt.SetVariable = FakeSetVariable;
  Rt.GetNextVariableName = FakeGetNextVariableName;
}

Platform::~Platform() {
  // These globals can point at protocols that are members of this object, so they are cleared
  // before the members are destroyed.
  mDevicePathLibDevicePathUtilities = nullptr;
  mDevicePathToText = nullptr;
  mSortLibCollation = nullptr;
  mCollation = nullptr;
  Current = nullptr;
}

std::string Platform::GuidKey(const EFI_GUID *Guid) {
  // The key is the GUID's 16 raw bytes, not printable text. The explicit length keeps zero bytes,
  // and FakeGetNextVariableName copies the bytes back into an EFI_GUID.
  return std::string((const char *)Guid, sizeof(EFI_GUID));
}

EFI_HANDLE Platform::AddHandle(const Bytes &DevicePath) {
  auto H = std::make_unique<HandleRecord>();
  H->DevicePath = DevicePath;
  HandleRecord *Raw = H.get();
  Handles.push_back(std::move(H));
  // The installed interface points into the record's own byte vector, so DevicePath must not be
  // resized afterwards. The record lives on the heap and its address is the handle, so growth of
  // Handles does not disturb it. An empty path installs no device path protocol.
  if (!DevicePath.empty()) AddProtocol(Raw, &gEfiDevicePathProtocolGuid, Raw->DevicePath.data());
  return Raw;
}

void Platform::AddProtocol(EFI_HANDLE Handle, EFI_GUID *Guid, void *Interface) {
  Fake.InstallProtocol(Handle, *Guid, Interface);
}

EFI_HANDLE Platform::AddVolume(const Bytes &DevicePath, FakeVolume &Volume) {
  EFI_HANDLE H = AddHandle(DevicePath);
  // The database keeps a pointer into Volume, so the volume must stay in place while the handle is
  // in use.
  AddProtocol(H, &gEfiSimpleFileSystemProtocolGuid, &Volume.FileSystem);
  return H;
}

EFI_HANDLE Platform::AddBlockDevice(const Bytes &DevicePath) {
  EFI_HANDLE H = AddHandle(DevicePath);
  // The interface is a block of zero bytes: enough for code that checks for the protocol, not for
  // code that calls through it.
  AddProtocol(H, &gEfiBlockIoProtocolGuid, BlockIoDummy);
  return H;
}

std::u16string Platform::VariableText(EFI_GUID *Guid, const std::u16string &Name) {
  auto It = Variables.find({GuidKey(Guid), Name});
  if (It == Variables.end()) return u"<none>";
  return std::u16string((const char16_t *)It->second.Data.data(), It->second.Data.size() / 2);
}

bool Platform::HasVariable(EFI_GUID *Guid, const std::u16string &Name) {
  return Variables.count({GuidKey(Guid), Name}) != 0;
}

}  // namespace shell_test
