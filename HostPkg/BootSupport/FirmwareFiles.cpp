// A firmware volume of host files (--fv-file GUID:HOSTFILE[:raw]) on the device path
// Fv(5A6F726E-4676-0000-0000-000000000001): an application file answers ReadSection of
// its PE32 section (the host file) and of its user-interface section (the host file's
// name), and ReadFile with the whole file (the PE32 section with its header); a raw file
// answers ReadFile with the host file only. The boot manager reads images from it and
// finds firmware-file short forms through it.
#include <Pi/PiFirmwareFile.h>
#include <Protocol/DevicePath.h>
#include <Protocol/FirmwareVolume2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "BootSupport.h"

namespace host_boot {

namespace {

// Serves host files, copied into memory, as a firmware volume that can be read but not written.
// InstallFirmwareFiles fills the volume and publishes it with its device path; after that ReadFile
// and ReadSection look a file up by GUID with Find and hand out bytes through Deliver. These
// callbacks ignore the protocol pointer they receive and use gVolume instead, so one volume
// answers at a time. gVolume must therefore be set before the protocol is installed and stay valid
// until it is uninstalled.
const EFI_GUID kVolumeName = {0x5A6F726E, 0x4676, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

// Bytes is the host file as it is, without a section header; ReadFile adds the header on each
// call. UiName is filled for raw files too, but ReadSection does not serve them.
struct StoredFile {
  EFI_GUID Name;
  bool Raw = false;
  std::vector<uint8_t> Bytes;
  std::u16string UiName;
};

// The installed protocols point at Fv and into Path, so neither this object nor the Path buffer
// may move or be freed before the uninstall.
struct Volume {
  host::Platform *Owner = nullptr;
  EFI_FIRMWARE_VOLUME2_PROTOCOL Fv{};
  std::vector<uint8_t> Path;
  std::vector<StoredFile> Files;
  EFI_HANDLE Handle = nullptr;
};

// Does not own the volume: the teardown callback holds the reference that keeps it alive.
Volume *gVolume = nullptr;

EFI_STATUS EFIAPI VolumeUnsupported() {
  return EFI_UNSUPPORTED;
}
// The members this volume does not offer answer EFI_UNSUPPORTED, whatever they take.
template <typename T>
T Unsupported() {
  return reinterpret_cast<T>(reinterpret_cast<void *>(&VolumeUnsupported));
}

// The first match wins, so of two files given with the same GUID the earlier is served. The
// pointer stays good because Files does not change once the volume is installed.
const StoredFile *Find(const EFI_GUID *Name) {
  if (Name == nullptr) return nullptr;
  for (const StoredFile &File : gVolume->Files)
    if (memcmp(&File.Name, Name, sizeof(EFI_GUID)) == 0) return &File;
  return nullptr;
}

// Data into *Buffer: a pool copy for the caller when *Buffer is null, else at most
// *Size bytes (EFI_WARN_BUFFER_TOO_SMALL when cut, as a section read answers).
EFI_STATUS Deliver(const void *Data, size_t Length, VOID **Buffer, UINTN *Size, bool WarnWhenCut) {
  EFI_BOOT_SERVICES *Bs = gVolume->Owner->BootServices();
  if (*Buffer == nullptr) {
    // An empty file asks for one byte, so the caller still gets a real pool pointer to free.
    if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, Length == 0 ? 1 : Length, Buffer)))
      return EFI_OUT_OF_RESOURCES;
    memcpy(*Buffer, Data, Length);
    *Size = Length;
    return EFI_SUCCESS;
  }
  // The capacity is saved before *Size becomes the full length, which tells a caller with a short
  // buffer what it needs. With 100 bytes for a 40-byte buffer, a section read copies 40 and warns,
  // while a file read copies nothing and fails; both set *Size to 100.
  UINTN Given = *Size;
  *Size = Length;
  if (Given < Length && !WarnWhenCut) return EFI_BUFFER_TOO_SMALL;
  memcpy(*Buffer, Data, std::min<size_t>(Given, Length));
  return Given < Length ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *, CONST EFI_GUID *Name, VOID **Buffer,
                           UINTN *Size, EFI_FV_FILETYPE *Type, EFI_FV_FILE_ATTRIBUTES *Attributes,
                           UINT32 *Authentication) {
  // Buffer is missing from this check on purpose of the interface: null is a valid query, answered
  // below.
  if (Name == nullptr || Size == nullptr || Type == nullptr || Attributes == nullptr ||
      Authentication == nullptr)
    return EFI_INVALID_PARAMETER;
  const StoredFile *File = Find(Name);
  if (File == nullptr) return EFI_NOT_FOUND;
  *Type = File->Raw ? EFI_FV_FILETYPE_RAW : EFI_FV_FILETYPE_APPLICATION;
  *Attributes = 0;
  *Authentication = 0;
  std::vector<uint8_t> Whole;
  if (!File->Raw) {
    // One PE32 section: a 24-bit size (header included) and the type.
    size_t Length = File->Bytes.size() + 4;
    // The size field has 24 bits, so the largest application file is 0xFFFFFF - 4 = 16777211
    // bytes.
    if (Length > 0xFFFFFF) return EFI_UNSUPPORTED;
    // The size goes in low byte first: a file of 0x12345 bytes gives length 0x12349, stored as 49
    // 23 01.
    Whole = {(uint8_t)Length, (uint8_t)(Length >> 8), (uint8_t)(Length >> 16), EFI_SECTION_PE32};
  }
  Whole.insert(Whole.end(), File->Bytes.begin(), File->Bytes.end());
  // A null Buffer asks for size, type and attributes only. That differs from a null *Buffer, for
  // which Deliver allocates the memory.
  if (Buffer == nullptr) {
    *Size = Whole.size();
    return EFI_SUCCESS;
  }
  return Deliver(Whole.data(), Whole.size(), Buffer, Size, false);
}

EFI_STATUS EFIAPI ReadSection(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *, CONST EFI_GUID *Name,
                              EFI_SECTION_TYPE Type, UINTN Instance, VOID **Buffer, UINTN *Size,
                              UINT32 *Authentication) {
  if (Name == nullptr || Buffer == nullptr || Size == nullptr || Authentication == nullptr)
    return EFI_INVALID_PARAMETER;
  const StoredFile *File = Find(Name);
  // A file has one section of each kind, so any instance but 0 is not found.
  if (File == nullptr || File->Raw || Instance != 0) return EFI_NOT_FOUND;
  *Authentication = 0;
  if (Type == EFI_SECTION_PE32) return Deliver(File->Bytes.data(), File->Bytes.size(), Buffer, Size, true);
  // The length counts the terminating null: the name "Shell" takes 12 bytes.
  if (Type == EFI_SECTION_USER_INTERFACE)
    return Deliver(File->UiName.c_str(), (File->UiName.size() + 1) * sizeof(char16_t), Buffer, Size, true);
  return EFI_NOT_FOUND;
}

}  // namespace

bool ParseFirmwareFile(const std::string &Text, FirmwareFileOptions &File, std::string &Error) {
  unsigned D1, D2, D3, B[8];
  int Used = 0;
  // 36 GUID characters and the colon make 37, which also keeps Text[36] in range. The widths in
  // the format are only maxima, so Used must be 36 to refuse a GUID with shortened groups.
  if (Text.size() < 37 ||
      sscanf(Text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &D1, &D2, &D3, &B[0], &B[1], &B[2],
             &B[3], &B[4], &B[5], &B[6], &B[7], &Used) != 11 ||
      Used != 36 || Text[36] != ':') {
    Error = "bad --fv-file " + Text + " (GUID:HOSTFILE[:raw])";
    return false;
  }
  File.Name = {D1, (uint16_t)D2, (uint16_t)D3, {}};
  for (int Index = 0; Index < 8; Index++) File.Name.Data4[Index] = (uint8_t)B[Index];
  File.HostFile = Text.substr(37);
  File.Raw = false;
  // The suffix is cut once and only when a name remains: "x:raw:raw" is the raw file "x:raw", and
  // ":raw" alone is taken as a file name.
  if (File.HostFile.size() > 4 && File.HostFile.compare(File.HostFile.size() - 4, 4, ":raw") == 0) {
    File.Raw = true;
    File.HostFile.resize(File.HostFile.size() - 4);
  }
  // Opened only to report an unreadable or empty name early; the contents are read at install.
  std::ifstream In(File.HostFile, std::ios::binary);
  if (!In) {
    Error = "cannot read --fv-file " + File.HostFile;
    return false;
  }
  return true;
}

void InstallFirmwareFiles(host::Platform &P, const BootSupportOptions &Options) {
  if (Options.FirmwareFiles.empty()) return;
  auto Self = std::make_shared<Volume>();
  Self->Owner = &P;
  gVolume = Self.get();
  for (const FirmwareFileOptions &Given : Options.FirmwareFiles) {
    StoredFile File;
    File.Name = Given.Name;
    File.Raw = Given.Raw;
    std::ifstream In(Given.HostFile, std::ios::binary);
    File.Bytes.assign(std::istreambuf_iterator<char>(In), {});
    // Without a slash find_last_of gives npos, and adding 1 wraps to 0, so the whole name is kept.
    // The name then ends at its first dot: "fw/Shell.x64.efi" becomes "Shell".
    std::string Base = Given.HostFile.substr(Given.HostFile.find_last_of('/') + 1);
    File.UiName = host::Ucs2FromUtf8(Base.substr(0, Base.find('.')));
    Self->Files.push_back(std::move(File));
  }
  MEDIA_FW_VOL_DEVICE_PATH Node{};
  Node.Header = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, {sizeof(Node), 0}};
  Node.FvName = kVolumeName;
  const auto *Bytes = reinterpret_cast<const uint8_t *>(&Node);
  Self->Path.assign(Bytes, Bytes + sizeof(Node));
  Self->Path.insert(Self->Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  Self->Fv.GetVolumeAttributes = Unsupported<EFI_FV_GET_ATTRIBUTES>();
  Self->Fv.SetVolumeAttributes = Unsupported<EFI_FV_SET_ATTRIBUTES>();
  Self->Fv.WriteFile = Unsupported<EFI_FV_WRITE_FILE>();
  Self->Fv.GetNextFile = Unsupported<EFI_FV_GET_NEXT_FILE>();
  Self->Fv.GetInfo = Unsupported<EFI_FV_GET_INFO>();
  Self->Fv.SetInfo = Unsupported<EFI_FV_SET_INFO>();
  Self->Fv.ReadFile = ReadFile;
  Self->Fv.ReadSection = ReadSection;
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  // Handle is still null, so this creates a new handle carrying both the path and the volume.
  Bs->InstallMultipleProtocolInterfaces(&Self->Handle, &gEfiDevicePathProtocolGuid, Self->Path.data(),
                                        &gEfiFirmwareVolume2ProtocolGuid, &Self->Fv, nullptr);
  // The captured Self keeps the volume alive after this function returns. The protocols come off
  // first, since they point into it, and the memory is released last.
  P.AtTeardown([Self, &P]() mutable {
    P.BootServices()->UninstallMultipleProtocolInterfaces(Self->Handle, &gEfiDevicePathProtocolGuid,
                                                          Self->Path.data(), &gEfiFirmwareVolume2ProtocolGuid,
                                                          &Self->Fv, nullptr);
    // Cleared only if it still points here, so a volume installed later keeps its pointer.
    if (gVolume == Self.get()) gVolume = nullptr;
    Self.reset();
  });
}

}  // namespace host_boot
