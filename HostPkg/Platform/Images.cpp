// Loading, starting, exiting and unloading images: PE32+ files mapped and relocated into
// executable memory, and host shared objects loaded from a fresh copy each time.
#include <Protocol/SimpleFileSystem.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Core.h"

namespace host {

namespace {

// Images larger than this are refused rather than read.
constexpr uint64_t kMaxImageFileSize = 256u << 20;

// The whole of a regular host file, read in one piece (images run to megabytes); a
// directory, a device or an oversized file is not read.
bool ReadHostFile(const std::string &Name, std::vector<uint8_t> &Data) {
  int Fd = open(Name.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  struct stat St;
  // The type and size are checked before the buffer is sized, so a refused file costs no
  // allocation.
  bool Ok = fstat(Fd, &St) == 0 && S_ISREG(St.st_mode) && (uint64_t)St.st_size <= kMaxImageFileSize;
  if (Ok) {
    Data.resize((size_t)St.st_size);
    size_t Done = 0;
    // read may deliver less than asked, so the loop carries on from Done. A return of 0 before the
    // expected size means the file has shrunk and counts as a failure. An empty file skips the
    // loop and succeeds with no data.
    while (Ok && Done < Data.size()) {
      ssize_t Count = read(Fd, Data.data() + Done, Data.size() - Done);
      if (Count <= 0) {
        Ok = false;
      } else {
        Done += (size_t)Count;
      }
    }
  }
  close(Fd);
  return Ok;
}

// The dynamic loader maps what the ELF headers describe and faults on any part beyond
// the end of the file: the headers and every segment must lie within the Size bytes.
bool ElfFitsFile(const uint8_t *Data, size_t Size) {
  Elf64_Ehdr Header;
  if (Size < sizeof(Header)) return false;
  memcpy(&Header, Data, sizeof(Header));
  // Dividing the room left by the entry size avoids a multiplication or sum that could wrap, and
  // testing e_phoff first keeps the subtraction from going below zero. With Size 1000 and e_phoff
  // 64, 936 / 56 allows at most 16 program headers.
  if (Header.e_ident[EI_CLASS] != ELFCLASS64 || Header.e_ident[EI_DATA] != ELFDATA2LSB ||
      Header.e_type != ET_DYN || Header.e_machine != EM_X86_64 || Header.e_phentsize != sizeof(Elf64_Phdr) ||
      Header.e_phnum == 0 || Header.e_phoff > Size ||
      (Size - Header.e_phoff) / sizeof(Elf64_Phdr) < Header.e_phnum) {
    return false;
  }
  // The section table may be absent: a count of 0 skips this check.
  if (Header.e_shnum != 0 && (Header.e_shentsize != sizeof(Elf64_Shdr) || Header.e_shoff > Size ||
                              (Size - Header.e_shoff) / sizeof(Elf64_Shdr) < Header.e_shnum)) {
    return false;
  }
  bool Loadable = false;
  for (uint16_t Index = 0; Index < Header.e_phnum; Index++) {
    Elf64_Phdr Segment;
    memcpy(&Segment, Data + Header.e_phoff + (size_t)Index * sizeof(Segment), sizeof(Segment));
    if (Segment.p_type == PT_NULL) continue;
    // The same order as for the tables: the offset is tested first, so that Size - p_offset cannot
    // wrap, and no sum of two file values is formed.
    if (Segment.p_offset > Size || Segment.p_filesz > Size - Segment.p_offset) return false;
    if (Segment.p_type == PT_LOAD) {
      if (Segment.p_filesz > Segment.p_memsz) return false;
      Loadable = true;
    }
  }
  // An object with no PT_LOAD segment has nothing to map and is refused.
  return Loadable;
}

// Copies a value out of the file if it lies wholly inside it; otherwise *Out keeps its old value.
// With Size 64, a uint32_t at offset 60 fits and one at 61 does not. memcpy is used because file
// offsets need not be aligned for T.
template <typename T>
bool ReadAt(const uint8_t *Data, size_t Size, size_t Offset, T *Out) {
  if (Offset > Size || Size - Offset < sizeof(T)) return false;
  memcpy(Out, Data + Offset, sizeof(T));
  return true;
}

// More sections than a loader accepts marks a damaged header.
constexpr uint16_t kMaxSections = 96;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionWrite = 0x80000000;

// What ParsePe takes from the headers for LoadPe. EntryPoint and RelocRva count from the start of
// the image in memory, while SectionTable is an offset in the file. The relocation range is not
// checked by ParsePe; LoadPe does that against its mapping.
struct PeLayout {
  uint32_t EntryPoint;
  uint64_t ImageBase;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint16_t Subsystem;
  uint32_t RelocRva;
  uint32_t RelocSize;
  size_t SectionTable;
  uint16_t Sections;
  bool RelocsStripped;
};

// Wrong signatures, another machine or another optional header format give EFI_UNSUPPORTED; a file
// header cut off after the signature, or optional header values out of range, give EFI_LOAD_ERROR.
// Out may be partly filled on failure.
EFI_STATUS ParsePe(const uint8_t *Data, size_t Size, PeLayout &Out) {
  uint16_t Mz = 0;
  uint32_t PeOffset = 0;
  if (!ReadAt(Data, Size, 0, &Mz) || Mz != 0x5A4D || !ReadAt(Data, Size, 0x3C, &PeOffset)) {
    return EFI_UNSUPPORTED;
  }
  uint32_t Signature = 0;
  uint16_t Machine = 0, Sections = 0, OptionalSize = 0, Magic = 0;
  if (!ReadAt(Data, Size, PeOffset, &Signature) || Signature != 0x00004550) return EFI_UNSUPPORTED;
  // The sum is made in size_t, so a PeOffset near 4 GiB does not wrap back into the file. With
  // PeOffset 0x80 the file header is at 0x84 and the optional header, 20 bytes on, at 0x98.
  size_t File = (size_t)PeOffset + 4;
  if (!ReadAt(Data, Size, File, &Machine) || !ReadAt(Data, Size, File + 2, &Sections) ||
      !ReadAt(Data, Size, File + 16, &OptionalSize)) {
    return EFI_LOAD_ERROR;
  }
  uint16_t Characteristics = 0;
  // The result needs no check: if these two bytes are beyond the end, so is the optional header's
  // magic just after them, and that read fails below.
  ReadAt(Data, Size, File + 18, &Characteristics);
  Out.RelocsStripped = (Characteristics & 0x0001) != 0;
  size_t Optional = File + 20;
  if (!ReadAt(Data, Size, Optional, &Magic) || Magic != kPe32PlusMagic || Machine != kMachineX64) {
    return EFI_UNSUPPORTED;
  }
  uint32_t DirectoryCount = 0;
  // The fixed part of a PE32+ optional header takes 112 bytes, and the data directories follow it.
  if (OptionalSize < 112 || !ReadAt(Data, Size, Optional + 16, &Out.EntryPoint) ||
      !ReadAt(Data, Size, Optional + 24, &Out.ImageBase) ||
      !ReadAt(Data, Size, Optional + 56, &Out.SizeOfImage) ||
      !ReadAt(Data, Size, Optional + 60, &Out.SizeOfHeaders) ||
      !ReadAt(Data, Size, Optional + 68, &Out.Subsystem) ||
      !ReadAt(Data, Size, Optional + 108, &DirectoryCount)) {
    return EFI_LOAD_ERROR;
  }
  Out.RelocRva = Out.RelocSize = 0;
  // Directory entry 5 describes the base relocations, as an address and a size of 4 bytes each.
  // Both the count and the header size must reach past it (112 + 48 = 160 bytes); otherwise the
  // size stays 0 and LoadPe applies no relocations.
  if (DirectoryCount > 5 && OptionalSize >= 112 + 6 * 8) {
    ReadAt(Data, Size, Optional + 112 + 5 * 8, &Out.RelocRva);
    ReadAt(Data, Size, Optional + 112 + 5 * 8 + 4, &Out.RelocSize);
  }
  Out.SectionTable = Optional + OptionalSize;
  Out.Sections = Sections;
  // LoadPe relies on these limits: SizeOfHeaders bytes can be copied from file to mapping
  // unchecked, the entry point falls inside the image, and its reads of the 40-byte section
  // headers cannot fail.
  if (Out.SizeOfImage == 0 || Out.SizeOfImage > (256u << 20) || Out.SizeOfHeaders > Out.SizeOfImage ||
      Out.SizeOfHeaders > Size || Out.EntryPoint >= Out.SizeOfImage || Sections > kMaxSections ||
      Out.SectionTable + (size_t)Sections * 40 > Size) {
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LoadImageService(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path,
                                   VOID *Source, UINTN SourceSize, EFI_HANDLE *Image) {
  Core &C = *gCore;
  if (Image == nullptr || !C.IsHandle(Parent)) return EFI_INVALID_PARAMETER;
  // A buffer takes precedence over the path, which then merely describes where the image came
  // from.
  if (Source != nullptr) {
    return C.LoadFromBuffer(Parent, Path, static_cast<const uint8_t *>(Source), SourceSize, Image);
  }
  if (Path == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> Data;
  EFI_HANDLE Device = nullptr;
  EFI_STATUS Status = C.ReadImageFile(Path, Data, &Device);
  if (EFI_ERROR(Status)) return Status;
  return C.LoadFromBuffer(Parent, Path, Data.data(), Data.size(), Image);
}

// Boot services are plain functions without a context argument, so these wrappers reach the core
// through gCore.
EFI_STATUS EFIAPI StartImageService(EFI_HANDLE Image, UINTN *ExitDataSize, CHAR16 **ExitData) {
  return gCore->Start(Image, ExitDataSize, ExitData);
}

EFI_STATUS EFIAPI ExitService(EFI_HANDLE Image, EFI_STATUS Status, UINTN Size, CHAR16 *Data) {
  return gCore->ExitImage(Image, Status, Size, Data);
}

// Passing true has the image's own unload handler consulted; Start and ExitImage pass false to
// skip it.
EFI_STATUS EFIAPI UnloadImageService(EFI_HANDLE Image) {
  return gCore->Unload(Image, true);
}

// An event of type EVT_NOTIFY_SIGNAL must have a notification function, even when nothing is to be
// done.
VOID EFIAPI NothingToDo(EFI_EVENT Event, VOID *Context) {}

EFI_STATUS EFIAPI ExitBootServicesService(EFI_HANDLE Image, UINTN MapKey) {
  Core &C = *gCore;
  // Loading and unloading images change the core's key, so a caller must fetch the key after its
  // last such call.
  if (MapKey != C.MapKey) return EFI_INVALID_PARAMETER;
  EFI_EVENT Event = nullptr;
  // Signal the group through a member made for the purpose.
  if (!EFI_ERROR(C.Bs.CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NothingToDo, nullptr,
                                    &gEfiEventExitBootServicesGuid, &Event))) {
    BsSignalEvent(Event);
    BsCloseEvent(Event);
  }
  return EFI_SUCCESS;
}

// Runs the entry point under a jump target that Exit returns to.
__attribute__((noinline)) EFI_STATUS RunEntry(StartFrame *Frame, EFI_SYSTEM_TABLE *Table) {
  // setjmp returns 0 when first called; the longjmp in ExitImage makes it return again with 1. The
  // status then comes from the frame, not from a local variable, whose value could be lost in the
  // jump. The jump is valid because this function is still active while the entry point runs.
  if (setjmp(Frame->Jump) != 0) {
    return Frame->Status;
  }
  EFI_STATUS Status = Frame->Image->Entry(Frame->Image->Handle, Table);
  Frame->Status = Status;
  return Status;
}

}  // namespace

// The range is half-open: the byte just past the mapping is outside. Shared objects do not count,
// since the dynamic loader maps them and Mapping is not set for them.
bool Core::InPeImage(uint64_t Address) const {
  for (const auto &Entry : Images) {
    const ImageRec *Image = Entry.second;
    uint64_t Base = (uint64_t)(uintptr_t)Image->Mapping;
    if (Image->Kind == ImageKind::Pe && Image->Mapping != nullptr && Address >= Base &&
        Address < Base + Image->MappingSize) {
      return true;
    }
  }
  return false;
}

// Three places are tried in order: a file system on the path's device, the registered sources,
// then a host file. Once a file system is found its answer is final, even a failure. File system
// data is appended, so Data should come in empty.
EFI_STATUS Core::ReadImageFile(const EFI_DEVICE_PATH_PROTOCOL *Path, std::vector<uint8_t> &Data,
                               EFI_HANDLE *Device) {
  // The node walk below depends on node lengths and a closing end node, so a path that measures 0
  // is turned away first.
  if (DevicePathSize(Path) == 0) return EFI_INVALID_PARAMETER;
  // A file system on the device the path names.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  EFI_HANDLE FsHandle = nullptr;
  // On success Remaining has moved past the device's nodes and points at the file part.
  if (!EFI_ERROR(LocateDevicePath(gEfiSimpleFileSystemProtocolGuid, &Remaining, &FsHandle))) {
    auto *Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
        FindInterface(FsHandle, gEfiSimpleFileSystemProtocolGuid)->Interface);
    std::u16string Name;
    // The node length is a little-endian 16-bit value in bytes 2 and 3. Parts are joined with a
    // backslash where neither side has one: "\EFI" and "boot.efi" give "\EFI\boot.efi".
    for (const uint8_t *Node = reinterpret_cast<const uint8_t *>(Remaining); Node[0] != END_DEVICE_PATH_TYPE;
         Node += Node[2] | (Node[3] << 8)) {
      if (Node[0] != MEDIA_DEVICE_PATH || Node[1] != MEDIA_FILEPATH_DP) return EFI_NOT_FOUND;
      std::u16string Part = NodeText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node));
      if (!Name.empty() && Name.back() != u'\\' && !Part.empty() && Part.front() != u'\\') Name += u'\\';
      Name += Part;
    }
    EFI_FILE_PROTOCOL *Root = nullptr;
    EFI_FILE_PROTOCOL *File = nullptr;
    if (EFI_ERROR(Fs->OpenVolume(Fs, &Root))) return EFI_NOT_FOUND;
    EFI_STATUS Status =
        Root->Open(Root, &File, reinterpret_cast<CHAR16 *>(Name.data()), EFI_FILE_MODE_READ, 0);
    // The root is closed before the status is looked at, so it is released on failure too; an open
    // file does not depend on it.
    Root->Close(Root);
    if (EFI_ERROR(Status)) return EFI_NOT_FOUND;
    // A successful read of 0 bytes marks the end of the file. The limit is tested after appending,
    // so Data can exceed 256 MiB by at most one 64 KiB chunk before the load is refused.
    for (;;) {
      uint8_t Chunk[65536];
      UINTN Size = sizeof(Chunk);
      Status = File->Read(File, &Size, Chunk);
      if (EFI_ERROR(Status) || Size == 0) break;
      Data.insert(Data.end(), Chunk, Chunk + Size);
      if (Data.size() > (256u << 20)) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
    }
    File->Close(File);
    if (EFI_ERROR(Status)) return Status;
    *Device = FsHandle;
    return EFI_SUCCESS;
  }
  // EFI_NOT_FOUND passes the question to the next source. Success or another error ends the
  // search, and whatever a source that declined left in Data is dropped.
  for (ImageSource &Source : Sources) {
    EFI_STATUS Status = Source(Path, Data);
    if (Status != EFI_NOT_FOUND) return Status;
    Data.clear();
  }
  // A file-path node holding a host file name, bare or after the platform's own node.
  auto *Node = reinterpret_cast<const uint8_t *>(Path);
  // The last 4 bytes are the end node, which is left out of the comparison. The path must be
  // longer than the vendor part plus an end node, so that a node remains to look at after
  // skipping. Platform::LoadImageFile builds such paths.
  size_t VendorSize = FirmwareDevicePath.size() - 4;
  if (DevicePathSize(Path) > VendorSize + 4 && memcmp(Node, FirmwareDevicePath.data(), VendorSize) == 0) {
    Node += VendorSize;
    *Device = FirmwareHandle;
  }
  if (Node[0] == MEDIA_DEVICE_PATH && Node[1] == MEDIA_FILEPATH_DP) {
    std::string Name = Utf8FromUcs2(NodeText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node)));
    return ReadHostFile(Name, Data) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Core::LoadFromBuffer(EFI_HANDLE Parent, const EFI_DEVICE_PATH_PROTOCOL *Path, const uint8_t *Data,
                                size_t Size, EFI_HANDLE *Handle) {
  // The minimum size also guarantees the four magic bytes compared next.
  if (Data == nullptr || Size < 64) return EFI_LOAD_ERROR;
  auto Image = std::make_unique<ImageRec>();
  EFI_STATUS Status;
  if (memcmp(Data,
             "\x7f"
             "ELF",
             4) == 0) {
    Status = LoadSharedObject(*Image, Data, Size);
  } else {
    Status = LoadPe(*Image, Data, Size);
  }
  if (EFI_ERROR(Status)) {
    // A failed load may leave a mapping, an open library or a temporary file in the record.
    // FreeImage releases those and deletes the record, which the unique_ptr alone would not do.
    // Handle is still null here, so Images is not touched.
    FreeImage(Image.release());
    return Status;
  }
  // The file part of the path goes to the loaded image, the whole path to the loaded-image
  // device path.
  size_t PathSize = DevicePathSize(Path);
  EFI_HANDLE Device = nullptr;
  const uint8_t *FilePart = reinterpret_cast<const uint8_t *>(Path);
  if (PathSize != 0) {
    // The path is copied into the record because the installed protocols point at it after the
    // caller's buffer may be gone.
    Image->LoadedImagePath.assign(FilePart, FilePart + PathSize);
    EFI_DEVICE_PATH_PROTOCOL *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
    if (!EFI_ERROR(LocateDevicePath(gEfiDevicePathProtocolGuid, &Remaining, &Device))) {
      FilePart = reinterpret_cast<const uint8_t *>(Remaining);
    }
    size_t FileSize = DevicePathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(FilePart));
    Image->FilePath.assign(FilePart, FilePart + FileSize);
  }
  EFI_LOADED_IMAGE_PROTOCOL &Loaded = Image->Loaded;
  Loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Loaded.ParentHandle = Parent;
  Loaded.SystemTable = &St;
  Loaded.DeviceHandle = Device;
  Loaded.FilePath = Image->FilePath.empty()
                        ? nullptr
                        : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Image->FilePath.data());
  EFI_HANDLE NewHandle = nullptr;
  // The null handle asks for a new one, and the second protocol joins it there. Both interfaces
  // point into the heap record, so that must stay in place until they are uninstalled.
  Status = Install(&NewHandle, gEfiLoadedImageProtocolGuid, &Image->Loaded);
  if (!EFI_ERROR(Status)) {
    Status = Install(&NewHandle, gEfiLoadedImageDevicePathProtocolGuid,
                     Image->LoadedImagePath.empty() ? nullptr : Image->LoadedImagePath.data());
  }
  if (EFI_ERROR(Status)) {
    // Just the first protocol can need removing: either it failed itself and NewHandle is null, or
    // the second one failed.
    if (NewHandle != nullptr) Uninstall(NewHandle, gEfiLoadedImageProtocolGuid, &Image->Loaded);
    FreeImage(Image.release());
    return Status;
  }
  // From here the record belongs to Images, which holds a plain pointer, and Unload frees it.
  // Registration comes last so that the failure paths above have no map entry to undo.
  Image->Handle = NewHandle;
  Images[NewHandle] = Image.get();
  *Handle = NewHandle;
  Image.release();
  // A memory map key taken before this load no longer satisfies ExitBootServices.
  MapKey++;
  return EFI_SUCCESS;
}

EFI_STATUS Core::LoadPe(ImageRec &Image, const uint8_t *Data, size_t Size) {
  PeLayout Pe{};
  EFI_STATUS Status = ParsePe(Data, Size, Pe);
  if (EFI_ERROR(Status)) return Status;
  // The subsystem number sets the memory types: 10 is an application, 11 a boot service driver and
  // 12 a runtime driver. Start later relies on the code type to tell applications, which it
  // unloads on return, from drivers.
  switch (Pe.Subsystem) {
    case 10:
      Image.Loaded.ImageCodeType = EfiLoaderCode;
      Image.Loaded.ImageDataType = EfiLoaderData;
      break;
    case 11:
      Image.Loaded.ImageCodeType = EfiBootServicesCode;
      Image.Loaded.ImageDataType = EfiBootServicesData;
      break;
    case 12:
      Image.Loaded.ImageCodeType = EfiRuntimeServicesCode;
      Image.Loaded.ImageDataType = EfiRuntimeServicesData;
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  if (!AllocationAllowed()) return EFI_OUT_OF_RESOURCES;
  // The mapping covers whole pages: a SizeOfImage of 0x5200 takes 0x6000 bytes. The rounded size
  // is what is charged and later given back.
  size_t MapSize = ALIGN_VALUE((size_t)Pe.SizeOfImage, (size_t)EFI_PAGE_SIZE);
  if (!TakeMemory(MapSize)) return EFI_OUT_OF_RESOURCES;
  // An image without relocation information runs only where it was linked.
  void *Map = Pe.RelocsStripped
                  ? mmap((void *)(uintptr_t)Pe.ImageBase, MapSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0)
                  : mmap(nullptr, MapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // MAP_FIXED_NOREPLACE fails rather than displacing an existing mapping, so an image tied to an
  // occupied address ends here.
  if (Map == MAP_FAILED) {
    GiveMemory(MapSize);
    return EFI_OUT_OF_RESOURCES;
  }
  // The mapping is recorded at once, so the error returns below need no cleanup: LoadFromBuffer
  // calls FreeImage, which unmaps it and gives the memory back.
  Image.Kind = ImageKind::Pe;
  Image.Mapping = Map;
  Image.MappingSize = MapSize;
  uint8_t *Base = static_cast<uint8_t *>(Map);
  memcpy(Base, Data, Pe.SizeOfHeaders);
  struct Section {
    uint32_t Rva, Size, Flags;
  };
  std::vector<Section> Sections;
  for (uint16_t Index = 0; Index < Pe.Sections; Index++) {
    size_t Header = Pe.SectionTable + (size_t)Index * 40;
    uint32_t VirtualSize, Rva, RawSize, RawOffset, Flags;
    ReadAt(Data, Size, Header + 8, &VirtualSize);
    ReadAt(Data, Size, Header + 12, &Rva);
    ReadAt(Data, Size, Header + 16, &RawSize);
    ReadAt(Data, Size, Header + 20, &RawOffset);
    ReadAt(Data, Size, Header + 36, &Flags);
    // The section's place in memory: its virtual size, or its raw size when that is 0.
    // It lies after the headers and inside the image, and overlaps no other section.
    uint32_t Extent = VirtualSize != 0 ? VirtualSize : RawSize;
    // The sum is made in 64 bits. In 32 bits, an Rva of 0xFFFFF000 with an extent of 0x2000 would
    // wrap to 0x1000 and pass.
    if (Rva == 0 || Rva < Pe.SizeOfHeaders || (uint64_t)Rva + Extent > Pe.SizeOfImage) return EFI_LOAD_ERROR;
    for (const Section &Other : Sections) {
      // Sections may touch but not overlap: 0x1000-0x2000 and 0x2000-0x3000 are accepted. The
      // 32-bit sums cannot wrap, because both ranges have been checked against SizeOfImage.
      if (Extent != 0 && Other.Size != 0 && Rva < Other.Rva + Other.Size && Other.Rva < Rva + Extent) {
        return EFI_LOAD_ERROR;
      }
    }
    // The smaller of the two sizes is copied, or the raw size when the virtual size is 0. With
    // 0x400 raw and 0x1234 virtual bytes, 0x400 are copied and the rest stays zero from the
    // anonymous mapping; with 0x600 raw and 0x5A0 virtual, the file padding is left out.
    uint32_t Copy = RawSize < VirtualSize || VirtualSize == 0 ? RawSize : VirtualSize;
    if (Copy != 0) {
      if ((uint64_t)RawOffset + Copy > Size) return EFI_LOAD_ERROR;
      memcpy(Base + Rva, Data + RawOffset, Copy);
    }
    Sections.push_back({Rva, Extent, Flags});
  }
  // Base relocations: the difference between where the image is and where it was linked.
  uint64_t Delta = (uint64_t)(uintptr_t)Base - Pe.ImageBase;
  // The table is read from the mapping, so the sections must be in place by now, and the pages
  // must still be writable for the fixes.
  if (Pe.RelocSize != 0) {
    if ((uint64_t)Pe.RelocRva + Pe.RelocSize > MapSize) return EFI_LOAD_ERROR;
    size_t Offset = Pe.RelocRva;
    size_t End = (size_t)Pe.RelocRva + Pe.RelocSize;
    while (Offset + 8 <= End) {
      uint32_t Page, BlockSize;
      memcpy(&Page, Base + Offset, 4);
      memcpy(&BlockSize, Base + Offset + 4, 4);
      // BlockSize includes the 8-byte block header. A smaller value would leave the loop stuck or
      // misaligned; 12 means two entries.
      if (BlockSize < 8 || Offset + BlockSize > End) return EFI_LOAD_ERROR;
      for (size_t Entry = Offset + 8; Entry + 2 <= Offset + BlockSize; Entry += 2) {
        uint16_t Item;
        memcpy(&Item, Base + Entry, 2);
        // The top 4 bits are the type and the low 12 the offset in the page: 0xA123 with Page
        // 0x3000 is type 10 at 0x3123.
        uint32_t Type = Item >> 12;
        uint64_t Target = (uint64_t)Page + (Item & 0xFFF);
        if (Type == 0) continue;  // padding
        // Type 10 adjusts a full 64-bit address, and the 8 bytes must lie inside the mapping.
        if (Type != 10 || Target + 8 > MapSize) return EFI_LOAD_ERROR;
        uint64_t Value;
        memcpy(&Value, Base + Target, 8);
        // Unsigned wrap-around makes this right for a move in either direction. Linked at
        // 0x180000000 and mapped at 0x7F0000000000, the pointer 0x180001000 becomes
        // 0x7F0000001000.
        Value += Delta;
        memcpy(Base + Target, &Value, 8);
      }
      Offset += BlockSize;
    }
  } else if (Delta != 0 && Pe.RelocsStripped) {
    // Kernels that do not know MAP_FIXED_NOREPLACE take the address as a hint and may map the
    // image elsewhere.
    return EFI_LOAD_ERROR;  // not relocatable and not at its address
  }
  // Protections: code executes, data is writable, headers are read-only. Sections
  // aligned below the page size share pages, so each page gets the union of what the
  // sections on it need (a writable section beside a read-only one stays writable).
  size_t Pages = ALIGN_VALUE(MapSize, (size_t)EFI_PAGE_SIZE) / EFI_PAGE_SIZE;
  std::vector<int> PageProtection(Pages, PROT_READ);
  for (const Section &Item : Sections) {
    if (Item.Size == 0) continue;
    int Prot = PROT_READ;
    if (Item.Flags & kSectionExecute) Prot |= PROT_EXEC;
    if (Item.Flags & kSectionWrite) Prot |= PROT_WRITE;
    // First rounds down and End rounds up, so partly covered pages are included. An Rva of 0x1800
    // with size 0x1000 ends at 0x2800 and gives pages 1 and 2.
    size_t First = Item.Rva / EFI_PAGE_SIZE;
    size_t End =
        std::min(Pages, ALIGN_VALUE((size_t)Item.Rva + Item.Size, (size_t)EFI_PAGE_SIZE) / EFI_PAGE_SIZE);
    for (size_t Page = First; Page < End; Page++) PageProtection[Page] |= Prot;
  }
  // Neighbouring pages with equal protection are changed in one call: R, RX, RX, RW takes three
  // calls. This comes after copying and relocation, which need write access throughout.
  for (size_t Page = 0; Page < Pages;) {
    size_t Run = Page + 1;
    while (Run < Pages && PageProtection[Run] == PageProtection[Page]) Run++;
    mprotect(Base + Page * EFI_PAGE_SIZE, (Run - Page) * EFI_PAGE_SIZE, PageProtection[Page]);
    Page = Run;
  }
  Image.Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Base + Pe.EntryPoint);
  Image.Loaded.ImageBase = Base;
  Image.Loaded.ImageSize = Pe.SizeOfImage;
  InstallTrapHandlers();
  return EFI_SUCCESS;
}

EFI_STATUS Core::LoadSharedObject(ImageRec &Image, const uint8_t *Data, size_t Size) {
  // Checked before dlopen, which would fault on a truncated file instead of returning an error.
  if (!ElfFitsFile(Data, Size)) return EFI_LOAD_ERROR;
  if (!AllocationAllowed()) return EFI_OUT_OF_RESOURCES;
  // A fresh file per load: the loader maps it as a new object with its own globals. It is
  // a real file, kept until the image is unloaded, so that a debugger can read its symbols.
  std::string Template;
  int Fd = CreateTempImageFile(Template);
  if (Fd < 0) return EFI_OUT_OF_RESOURCES;
  bool Written = true;
  for (size_t Done = 0; Done < Size;) {
    ssize_t Count = write(Fd, Data + Done, Size - Done);
    if (Count <= 0) {
      Written = false;
      break;
    }
    Done += (size_t)Count;
  }
  close(Fd);
  // The name is recorded before the write result is examined, so that FreeImage also removes a
  // half-written file.
  Image.TempPath = Template;
  if (!Written) return EFI_OUT_OF_RESOURCES;
  // RTLD_NOW makes an unresolved function fail the load rather than a later call, and RTLD_LOCAL
  // keeps this object's symbols from satisfying those of other images. Constructors run inside
  // this call, before gHostMachineModel is filled in.
  void *Library = dlopen(Template.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (Library == nullptr) return EFI_LOAD_ERROR;
  Image.Kind = ImageKind::SharedObject;
  // Kept before the entry point is looked up, so that FreeImage closes the library if the symbol
  // is missing.
  Image.Library = Library;
  void *Entry = dlsym(Library, "_ModuleEntryPoint");
  if (Entry == nullptr) return EFI_UNSUPPORTED;
  Image.Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Entry);
  // The symbol is optional. An image that exports it shares this core's model by pointer, not a
  // copy.
  if (auto **Model = static_cast<HOST_MACHINE_MODEL **>(dlsym(Library, "gHostMachineModel"))) {
    *Model = &this->Model;
  }
  link_map *Map = nullptr;
  if (dlinfo(Library, RTLD_DI_LINKMAP, &Map) == 0 && Map != nullptr) {
    Image.Loaded.ImageBase = reinterpret_cast<void *>(Map->l_addr);
  }
  Image.Loaded.ImageSize = Size;
  InstallTrapHandlers();  // a fault while it runs fails the run instead of the program
  Image.Loaded.ImageCodeType = EfiLoaderCode;
  Image.Loaded.ImageDataType = EfiLoaderData;
  // Without this symbol, or with a value other than 11 or 12, the image keeps the application
  // types set above and is unloaded when it returns.
  if (auto *Subsystem = static_cast<const uint16_t *>(dlsym(Library, "gZornImageSubsystem"))) {
    if (*Subsystem == 11) {
      Image.Loaded.ImageCodeType = EfiBootServicesCode;
      Image.Loaded.ImageDataType = EfiBootServicesData;
    } else if (*Subsystem == 12) {
      Image.Loaded.ImageCodeType = EfiRuntimeServicesCode;
      Image.Loaded.ImageDataType = EfiRuntimeServicesData;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS Core::Start(EFI_HANDLE Handle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  auto It = Images.find(Handle);
  if (It == Images.end()) return EFI_INVALID_PARAMETER;
  ImageRec *Image = It->second;
  // Started is not reset, so an image runs once per load.
  if (Image->Started) return EFI_INVALID_PARAMETER;
  if (ExitDataSize != nullptr) *ExitDataSize = 0;
  if (ExitData != nullptr) *ExitData = nullptr;
  Image->Started = true;
  StartFrame Frame{};
  Frame.Image = Image;
  // The frame lives on this function's stack and StartStack holds its address, so it must be
  // popped before returning. An image that starts another puts a second frame on top.
  StartStack.push_back(&Frame);
  EFI_TPL SavedTpl = Tpl;
  EFI_STATUS Status = RunEntry(&Frame, &St);
  // The image may leave with the task priority raised, above all through Exit, which abandons its
  // code midway.
  Tpl = SavedTpl;
  // Unload refuses images that are still on the stack, so the pop must precede the call below.
  StartStack.pop_back();
  Image->Finished = true;
  // The exit data goes to the caller when both output pointers are given, and the caller then
  // frees it; otherwise it is freed here.
  if (Frame.ExitData != nullptr) {
    if (ExitDataSize != nullptr && ExitData != nullptr) {
      *ExitDataSize = Frame.ExitDataSize;
      *ExitData = Frame.ExitData;
    } else {
      FreePool(Frame.ExitData);
    }
  }
  // An application is gone when it returns; a driver that failed is unloaded too.
  if (Image->Loaded.ImageCodeType == EfiLoaderCode || EFI_ERROR(Status)) {
    // This can delete the record, so Image must not be used afterwards.
    Unload(Handle, false);
  }
  return Status;
}

// For a running image this does not return on success: control resumes in RunEntry, and Start
// finishes the work. An image that was loaded but not started is simply unloaded.
EFI_STATUS Core::ExitImage(EFI_HANDLE Handle, EFI_STATUS Status, UINTN Size, CHAR16 *Data) {
  auto It = Images.find(Handle);
  if (It == Images.end()) return EFI_INVALID_PARAMETER;
  ImageRec *Image = It->second;
  if (!Image->Started) {
    Unload(Handle, false);
    return EFI_SUCCESS;
  }
  // Just the innermost running image may exit; jumping to an outer one would abandon the images it
  // started with their frames still on the stack.
  if (StartStack.empty() || StartStack.back()->Image != Image) return EFI_INVALID_PARAMETER;
  StartFrame *Frame = StartStack.back();
  Frame->Status = Status;
  // Data is kept only if it is a known pool allocation, because Start may hand it to FreePool.
  if (Data != nullptr && Size != 0 && Pool.Find(Data) != nullptr) {
    Frame->ExitData = Data;
    Frame->ExitDataSize = Size;
  }
  // The frames between here and RunEntry are dropped without running destructors.
  longjmp(Frame->Jump, 1);
}

EFI_STATUS Core::Unload(EFI_HANDLE Handle, bool CallUnload) {
  auto It = Images.find(Handle);
  if (It == Images.end()) return EFI_INVALID_PARAMETER;
  ImageRec *Image = It->second;
  for (StartFrame *Frame : StartStack) {
    if (Frame->Image == Image) return EFI_ACCESS_DENIED;  // still running
  }
  // An image that has been started needs a handler to be unloaded this way, and an error from the
  // handler leaves it loaded. One that has not been started skips the handler.
  if (CallUnload && Image->Started) {
    if (Image->Loaded.Unload == nullptr) return EFI_UNSUPPORTED;
    EFI_STATUS Status = Image->Loaded.Unload(Handle);
    if (EFI_ERROR(Status)) return Status;
  }
  // The handler may itself have unloaded the image, in which case Image is dangling. The test
  // therefore goes by handle and does not touch the record.
  if (Images.count(Handle) == 0) return EFI_SUCCESS;
  // Opens the image made as an agent go with it.
  for (HandleRec *Rec : Handles) {
    for (InterfaceEntry &Entry : Rec->Interfaces) {
      Entry.Opens.erase(std::remove_if(Entry.Opens.begin(), Entry.Opens.end(),
                                       [&](const OpenEntry &Open) { return Open.Agent == Handle; }),
                        Entry.Opens.end());
    }
  }
  // The interface pointers must match those LoadFromBuffer installed, including null for an empty
  // path. They come off before FreeImage because they point into the record.
  Uninstall(Handle, gEfiLoadedImageDevicePathProtocolGuid,
            Image->LoadedImagePath.empty() ? nullptr : Image->LoadedImagePath.data());
  Uninstall(Handle, gEfiLoadedImageProtocolGuid, &Image->Loaded);
  Images.erase(Handle);
  FreeImage(Image);
  MapKey++;
  return EFI_SUCCESS;
}

// Also serves half-loaded images, so every resource is tested before release. The Images entry may
// already be gone, and erasing it again does nothing.
void Core::FreeImage(ImageRec *Image) {
  if (Image->Handle != nullptr) Images.erase(Image->Handle);
  if (Image->Library != nullptr) dlclose(Image->Library);
  if (!Image->TempPath.empty()) RemoveTempImageFile(Image->TempPath);
  if (Image->Mapping != nullptr) {
    munmap(Image->Mapping, Image->MappingSize);
    GiveMemory(Image->MappingSize);
  }
  delete Image;
}

void RegisterImageServices(EFI_BOOT_SERVICES &Bs) {
  Bs.LoadImage = LoadImageService;
  Bs.StartImage = StartImageService;
  Bs.Exit = ExitService;
  Bs.UnloadImage = UnloadImageService;
  Bs.ExitBootServices = ExitBootServicesService;
}

EFI_STATUS Platform::LoadImageFile(const std::string &Path, EFI_HANDLE *Image,
                                   const std::u16string &LoadOptions) {
  Core &C = *Core_;
  std::vector<uint8_t> Data;
  if (!ReadHostFile(Path, Data)) return EFI_NOT_FOUND;
  std::vector<uint8_t> FilePath;
  // The first locator to return a non-empty path decides.
  for (ImageLocator &Locator : C.Locators) {
    FilePath = Locator(Path);
    if (!FilePath.empty()) break;
  }
  if (FilePath.empty()) {
    // The platform's vendor node, then the host name.
    if (!C.FirmwareDevicePathInstalled) {
      // Installed when first needed; the flag keeps later loads from installing it again.
      C.Install(&C.FirmwareHandle, gEfiDevicePathProtocolGuid, C.FirmwareDevicePath.data());
      C.FirmwareDevicePathInstalled = true;
    }
    std::vector<uint8_t> File = FilePathDevicePath(Ucs2FromUtf8(Path));
    // The vendor path loses its 4-byte end node so that the file node can follow, and the appended
    // path brings its own end node.
    FilePath.assign(C.FirmwareDevicePath.begin(), C.FirmwareDevicePath.end() - 4);
    FilePath.insert(FilePath.end(), File.begin(), File.end());
  }
  EFI_STATUS Status =
      C.LoadFromBuffer(C.FirmwareHandle, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath.data()),
                       Data.data(), Data.size(), Image);
  if (EFI_ERROR(Status)) return Status;
  ImageRec *Rec = C.Images[*Image];
  if (!LoadOptions.empty()) {
    // The options are copied into the record, which outlives the argument, and get a closing zero.
    // The size is in bytes and includes it: "ab" becomes 3 units, 6 bytes.
    Rec->Options.assign(LoadOptions.begin(), LoadOptions.end());
    Rec->Options.push_back(0);
    Rec->Loaded.LoadOptions = Rec->Options.data();
    Rec->Loaded.LoadOptionsSize = (UINT32)(Rec->Options.size() * 2);
  }
  return EFI_SUCCESS;
}

}  // namespace host
