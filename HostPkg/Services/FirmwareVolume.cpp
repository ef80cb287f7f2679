/*
 * Turns a firmware volume file and a HOB list file into things an image can find through the boot
 * services. The option handlers record file names; when the platform runs the extension, each file
 * is read, checked and installed. ParseVolume splits a volume into files and sections,
 * InstallVolume keeps the result in a Volume on the Volumes() list, and ReadSection later answers
 * from that list by matching the interface pointer. The first volume on the list also supplies the
 * device part of image paths. Teardown uninstalls a volume's interfaces before freeing it.
 */
#include "FirmwareVolume.h"

#include <HostPlatform/Extension.h>
#include <Pi/PiHob.h>
#include <Protocol/DevicePath.h>
#include <Protocol/FirmwareVolume2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace host_services {

namespace {

constexpr size_t kVolumeHeader = 0x38;  // up to the block map
constexpr size_t kFileHeader = 24;
constexpr uint8_t kPadFile = 0xF0;

uint32_t Size24(const uint8_t *At) {
  return At[0] | (uint32_t)At[1] << 8 | (uint32_t)At[2] << 16;
}

// The installed protocols point straight at Fv and Path, and the device path holds the address of
// Bytes. A Volume must therefore stay at one address, with Bytes and Path unchanged, until its
// interfaces are uninstalled; the list holds unique_ptr so that its growth moves no Volume.
struct Volume {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Fv{};
  std::vector<VolumeFile> Files;
  std::vector<uint8_t> Bytes;
  std::vector<uint8_t> Path;
  EFI_HANDLE Handle = nullptr;
  host::Platform *P = nullptr;
};

// Allocated on first use and not deleted, so the list does not depend on the order in which
// globals are built or destroyed.
std::vector<std::unique_ptr<Volume>> &Volumes() {
  static auto *List = new std::vector<std::unique_ptr<Volume>>;
  return *List;
}

Volume *VolumeOf(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This) {
  for (auto &V : Volumes())
    if (&V->Fv == This) return V.get();
  return nullptr;
}

EFI_STATUS EFIAPI ReadSection(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *Name,
                              EFI_SECTION_TYPE Type, UINTN Instance, VOID **Buffer, UINTN *Size,
                              UINT32 *Authentication) {
  Volume *V = VolumeOf(This);
  if (V == nullptr || Name == nullptr || Buffer == nullptr || Size == nullptr || Authentication == nullptr)
    return EFI_INVALID_PARAMETER;
  // The first file with a matching name decides the result: if it lacks the section, later files
  // are not tried.
  for (const VolumeFile &File : V->Files) {
    if (memcmp(&File.Name, Name, sizeof(EFI_GUID)) != 0) continue;
    UINTN Seen = 0;
    for (const auto &[SectionType, Body] : File.Sections) {
      // Seen advances only on sections of the wanted type, because the type test short-circuits.
      // With types 0x10, 0x19, 0x10 and Instance 1, the first is counted and passed over, the
      // second is not counted, and the third matches.
      if (SectionType != Type || Seen++ != Instance) continue;
      *Authentication = 0;
      if (*Buffer == nullptr) {
        // An empty section still gets one byte of pool, so that success hands back a real pointer
        // and null can mean a failed allocation.
        void *Copy = V->P->AllocatePool(Body.empty() ? 1 : Body.size());
        if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
        if (!Body.empty()) memcpy(Copy, Body.data(), Body.size());
        *Buffer = Copy;
        *Size = Body.size();
        return EFI_SUCCESS;
      }
      // The caller's capacity has to be saved before Size is overwritten with the full length. A
      // 16-byte buffer for a 40-byte section receives 16 bytes, Size becomes 40 and the status is
      // the warning, which EFI_ERROR does not count as an error.
      UINTN Given = *Size;
      *Size = Body.size();
      memcpy(*Buffer, Body.data(), std::min<size_t>(Given, Body.size()));
      return Given < Body.size() ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
  return EFI_NOT_FOUND;
}

// Builds a file-path node: a 4-byte header, the name widened to two bytes per character, and a
// two-byte terminator. The length goes in last because it covers the whole node: "ab" gives 4 + 4
// + 2 = 10, stored as 0x0A, 0x00.
std::vector<uint8_t> FilePathNode(const std::string &Name) {
  std::vector<uint8_t> Node(4);
  for (char C : Name) {
    Node.push_back((uint8_t)C);
    Node.push_back(0);
  }
  Node.push_back(0);
  Node.push_back(0);
  Node[0] = MEDIA_DEVICE_PATH;
  Node[1] = MEDIA_FILEPATH_DP;
  Node[2] = (uint8_t)Node.size();
  Node[3] = (uint8_t)(Node.size() >> 8);
  return Node;
}

struct Options {
  std::vector<std::string> Volumes;
  std::string HobList;
};
Options &Config() {
  static auto *O = new Options;
  return *O;
}

bool ReadAll(const std::string &Name, std::vector<uint8_t> &Bytes, std::string &Error) {
  std::ifstream In(Name, std::ios::binary);
  if (!In) {
    Error = "cannot read " + Name;
    return false;
  }
  Bytes.assign(std::istreambuf_iterator<char>(In), {});
  return true;
}

host::ExtensionRegistrar gFirmwareVolumes(
    {"firmware-volumes",
     {{"fv", "FILE",
       "an FFS2 firmware volume as the firmware-volume interface on a handle; images loaded afterwards take "
       "it as their device (repeatable, the first volume places the images)",
       [](const std::string &Value, std::string &Error) {
         if (Value.empty()) {
           Error = "--fv needs a file";
           return false;
         }
         Config().Volumes.push_back(Value);
         return true;
       }},
      {"hob-list", "FILE", "a binary HOB list (ending in the end HOB), installed as the HOB-list table",
       [](const std::string &Value, std::string &Error) {
         if (Value.empty()) {
           Error = "--hob-list needs a file";
           return false;
         }
         Config().HobList = Value;
         return true;
       }}},
     [](host::Platform &P) -> EFI_STATUS {
       std::string Error;
       for (const std::string &Name : Config().Volumes) {
         std::vector<uint8_t> Bytes;
         // A file that cannot be read becomes EFI_NOT_FOUND; either way Error holds the text
         // printed below. The first failure ends the installation.
         EFI_STATUS Status = ReadAll(Name, Bytes, Error) ? InstallVolume(P, Bytes, Error) : EFI_NOT_FOUND;
         if (EFI_ERROR(Status)) {
           fprintf(stderr, "zorn-host: %s: %s\n", Name.c_str(), Error.c_str());
           return Status;
         }
       }
       if (!Config().HobList.empty()) {
         std::vector<uint8_t> Bytes;
         EFI_STATUS Status =
             ReadAll(Config().HobList, Bytes, Error) ? InstallHobList(P, Bytes, Error) : EFI_NOT_FOUND;
         if (EFI_ERROR(Status)) {
           fprintf(stderr, "zorn-host: %s: %s\n", Config().HobList.c_str(), Error.c_str());
           return Status;
         }
       }
       return EFI_SUCCESS;
     }});

}  // namespace

bool ParseVolume(const std::vector<uint8_t> &Bytes, std::vector<VolumeFile> &Files, std::string &Error) {
  Files.clear();
  // The size test comes first, since the signature and the fields read below all lie within these
  // 0x38 bytes.
  if (Bytes.size() < kVolumeHeader || memcmp(Bytes.data() + 0x28, "_FVH", 4) != 0) {
    Error = "not a firmware volume";
    return false;
  }
  uint64_t Length;
  memcpy(&Length, Bytes.data() + 0x20, 8);
  uint16_t HeaderLength;
  memcpy(&HeaderLength, Bytes.data() + 0x30, 2);
  uint32_t Attributes;
  memcpy(&Attributes, Bytes.data() + 0x2C, 4);
  uint8_t Erased = (Attributes & 0x800) != 0 ? 0xFF : 0x00;  // EFI_FVB2_ERASE_POLARITY
  // From here on Length is the limit for the walk, and it is known to lie within Bytes. Bytes
  // beyond Length are ignored.
  if (Length > Bytes.size() || HeaderLength < kVolumeHeader || HeaderLength > Length) {
    Error = "volume length or header length out of bounds";
    return false;
  }
  // Files start on 8-byte boundaries counted from the start of the volume.
  size_t At = (HeaderLength + 7) & ~(size_t)7;
  while (At + kFileHeader <= Length) {
    const uint8_t *File = Bytes.data() + At;
    bool Free = true;
    for (size_t I = 0; I < kFileHeader; I++) Free = Free && File[I] == Erased;
    // A header made up wholly of erased bytes starts the free space and ends the walk. This has to
    // precede the size check, which would reject the erased size field, 0 or 0xFFFFFF, as out of
    // bounds.
    if (Free) break;
    uint32_t Size = Size24(File + 20);
    // The size includes the header. Length - At cannot wrap, because the loop condition keeps At
    // below Length.
    if (Size < kFileHeader || Size > Length - At) {
      Error = "file size out of bounds";
      return false;
    }
    VolumeFile Entry;
    memcpy(&Entry.Name, File, sizeof(EFI_GUID));
    Entry.Type = File[18];
    size_t Section = kFileHeader;
    // Pad files are stepped over without looking for sections. Fewer than 4 bytes left at the end
    // of a file cannot hold a section header and are ignored.
    while (Entry.Type != kPadFile && Section + 4 <= Size) {
      uint32_t SectionSize = Size24(File + Section);
      // A section must at least cover its own header; a size of 0 would otherwise keep the loop in
      // place.
      if (SectionSize < 4 || SectionSize > Size - Section) {
        Error = "section size out of bounds";
        return false;
      }
      Entry.Sections.push_back(
          {File[Section + 3], std::vector<uint8_t>(File + Section + 4, File + Section + SectionSize)});
      // Sections are aligned to 4 bytes within the file: one at 0x18 of size 0x15 ends at 0x2D, so
      // the next starts at 0x30.
      Section = (Section + SectionSize + 3) & ~(size_t)3;
    }
    if (Entry.Type != kPadFile) Files.push_back(std::move(Entry));
    At = (At + Size + 7) & ~(size_t)7;
  }
  return true;
}

EFI_STATUS InstallVolume(host::Platform &P, const std::vector<uint8_t> &Bytes, std::string &Error) {
  auto V = std::make_unique<Volume>();
  if (!ParseVolume(Bytes, V->Files, Error)) return EFI_VOLUME_CORRUPTED;
  V->Bytes = Bytes;
  V->P = &P;
  V->Fv.ReadSection = ReadSection;
  MEMMAP_DEVICE_PATH Node{};
  Node.Header = {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, {(UINT8)sizeof(Node), 0}};
  Node.MemoryType = EfiMemoryMappedIO;
  Node.StartingAddress = (UINTN)V->Bytes.data();
  // The ending address is inclusive, hence the minus one.
  Node.EndingAddress = (UINTN)V->Bytes.data() + V->Bytes.size() - 1;
  V->Path.assign((uint8_t *)&Node, (uint8_t *)&Node + sizeof(Node));
  V->Path.insert(V->Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  // The handle starts as null, so this call creates it; the next call adds the second interface to
  // the same handle.
  EFI_STATUS Status = P.InstallProtocol(&V->Handle, gEfiDevicePathProtocolGuid, V->Path.data());
  if (!EFI_ERROR(Status)) Status = P.InstallProtocol(&V->Handle, gEfiFirmwareVolume2ProtocolGuid, &V->Fv);
  if (EFI_ERROR(Status)) {
    Error = "cannot install the firmware-volume interface";
    return Status;
  }
  // Tested before the new volume joins the list, so the locator is added for the first volume and
  // not again for later ones.
  if (Volumes().empty()) {
    // Images are placed in the first volume: they find their own files there.
    P.AddImageLocator([](const std::string &Path) {
      std::vector<uint8_t> Full;
      if (Volumes().empty()) return Full;
      const std::vector<uint8_t> &Device = Volumes().front()->Path;
      // Drops the 4-byte end node of the volume's path, so that the file node can follow and one
      // end node closes the whole.
      Full.assign(Device.begin(), Device.end() - 4);
      std::vector<uint8_t> File = FilePathNode(Path);
      Full.insert(Full.end(), File.begin(), File.end());
      Full.insert(Full.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
      return Full;
    });
  }
  // Moving the unique_ptr leaves the Volume where it is, so Raw stays valid for the teardown
  // below.
  Volume *Raw = V.get();
  Volumes().push_back(std::move(V));
  P.AtTeardown([Raw, &P]() {
    // Both interfaces go before the erase, which frees the memory they point to.
    P.UninstallProtocol(Raw->Handle, gEfiFirmwareVolume2ProtocolGuid, &Raw->Fv);
    P.UninstallProtocol(Raw->Handle, gEfiDevicePathProtocolGuid, Raw->Path.data());
    auto &List = Volumes();
    for (auto It = List.begin(); It != List.end(); ++It) {
      if (It->get() == Raw) {
        List.erase(It);
        break;
      }
    }
  });
  return EFI_SUCCESS;
}

EFI_STATUS InstallHobList(host::Platform &P, const std::vector<uint8_t> &Bytes, std::string &Error) {
  // Walk the list once: every HOB within the file, a whole number of 8-byte units, and an
  // end HOB before the file ends.
  size_t At = 0;
  bool Ended = false;
  while (At + sizeof(EFI_HOB_GENERIC_HEADER) <= Bytes.size()) {
    EFI_HOB_GENERIC_HEADER Header;
    memcpy(&Header, Bytes.data() + At, sizeof(Header));
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      Ended = true;
      break;
    }
    // A length below the header size, above all 0, would stall the walk. Leaving here keeps Ended
    // false, so the list is refused.
    if (Header.HobLength < sizeof(Header) || (Header.HobLength & 7) != 0 ||
        Header.HobLength > Bytes.size() - At)
      break;
    At += Header.HobLength;
  }
  if (!Ended) {
    Error = "not a HOB list (a HOB out of bounds or no end HOB)";
    return EFI_VOLUME_CORRUPTED;
  }
  // Pool that lives as long as the platform, 8-byte aligned.
  void *List = P.AllocatePool(Bytes.size(), EfiBootServicesData);
  if (List == nullptr) return EFI_OUT_OF_RESOURCES;
  memcpy(List, Bytes.data(), Bytes.size());
  // The table keeps this pointer rather than a copy, which is why the file's bytes were moved into
  // pool first.
  EFI_STATUS Status = P.BootServices()->InstallConfigurationTable(&gEfiHobListGuid, List);
  if (EFI_ERROR(Status)) Error = "cannot install the HOB-list table";
  return Status;
}

}  // namespace host_services
