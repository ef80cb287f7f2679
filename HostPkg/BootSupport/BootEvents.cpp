// Boot events of the host platform: what the boot manager does just before and after it
// starts an image (the ready-to-boot group, the watchdog, the boot logo, the platform's
// refresh) is written to the debug log so that tests can check it; the hand-off HOB's
// boot mode and the memory-type HOB and table come from options.
#include <Library/HostMachineSeam.h>
#include <Pi/PiHob.h>
#include <Protocol/BootLogo.h>
#include <Protocol/PlatformBootManager.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "BootSupport.h"

namespace host_boot {

namespace {

// The GUID of the memory-type HOB, table and variable.
const EFI_GUID kMemoryTypeInformationGuid = {
    0x4C19049F, 0x4137, 0x4DD3, {0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA}};
constexpr uint32_t kMemoryTypeEnd = 15;  // the row that ends the array

// One row of the memory-type array. The HOB and the configuration table share this layout, and
// RebuildHobList writes rows straight into raw HOB bytes, so a row has to stay two packed 32-bit
// fields (8 bytes).
struct MemoryTypeEntry {
  uint32_t Type;
  uint32_t NumberOfPages;
};

// What the hooks and interfaces need while the platform runs. The firmware is given pointers into
// this object (the protocols, the HOB bytes, the table rows), so it must neither move nor be freed
// before the teardown in InstallBootEvents has withdrawn them.
struct Events {
  host::Platform *Owner = nullptr;
  BootSupportOptions Options;
  // The service that LoggedWatchdog forwards to and that teardown puts back.
  EFI_SET_WATCHDOG_TIMER RealWatchdog = nullptr;
  EFI_EVENT ReadyToBoot = nullptr;
  BOOT_LOGO_PROTOCOL Logo{};
  PLATFORM_BOOT_MANAGER_PROTOCOL PlatformBootManager{};
  // Shared by both optional protocols: the first install finds it null and gets a new handle, a
  // second one adds to that handle.
  EFI_HANDLE Handle = nullptr;
  // Installed by address, so it must not be resized after RebuildHobList has handed it over. It
  // stays empty when the list was not replaced, and teardown relies on that.
  std::vector<uint8_t> HobList;
  std::vector<MemoryTypeEntry> CurrentTable;
  void *OldHobList = nullptr;
};

// The hooks receive no context that leads to their Events, so they find it here. It is set before
// the first hook goes in and must be non-null whenever Log or a hook runs.
Events *gEvents = nullptr;

// Through the debug port, as the firmware's own messages reach the log.
void Log(const std::string &Text) {
  // The length passed is that of the whole line with prefix and newline, without a terminating
  // null.
  HOST_MACHINE_MODEL *Model = gEvents->Owner->MachineModel();
  std::string Line = "[host] " + Text + "\n";
  Model->PortOutString(Model->Context, 0x402, 1, Line.size(), Line.data());
}

// The checksum covers the table header, including its own field, so that field must be zero during
// the calculation. Call this after each change to the table, or a consumer that verifies the
// header will find a mismatch.
void UpdateBootServicesCrc(EFI_BOOT_SERVICES *Bs) {
  Bs->Hdr.CRC32 = 0;
  uint32_t Crc = 0;
  Bs->CalculateCrc32(Bs, Bs->Hdr.HeaderSize, &Crc);
  Bs->Hdr.CRC32 = Crc;
}

// Stands in the boot services table in place of the real service, so callers that go through the
// table are logged. The arguments and the returned status pass through unchanged; a five-minute
// timeout gives "watchdog 300", and 0, which disables the timer, gives "watchdog 0".
EFI_STATUS EFIAPI LoggedWatchdog(UINTN Timeout, UINT64 Code, UINTN DataSize, CHAR16 *Data) {
  Log("watchdog " + std::to_string(Timeout));
  return gEvents->RealWatchdog(Timeout, Code, DataSize, Data);
}

VOID EFIAPI ReadyToBootNotify(EFI_EVENT, VOID *) {
  Log("ready to boot");
}

EFI_STATUS EFIAPI SetBootLogo(BOOT_LOGO_PROTOCOL *, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Blt, UINTN X, UINTN Y,
                              UINTN Width, UINTN Height) {
  // A null Blt means "clear" only when both dimensions are zero; null with a width of 10, say, is
  // rejected and logs nothing.
  if (Blt == nullptr && (Width != 0 || Height != 0)) return EFI_INVALID_PARAMETER;
  if (Blt == nullptr) {
    Log("boot logo cleared");
  } else {
    Log("boot logo " + std::to_string(Width) + "x" + std::to_string(Height) + " at " + std::to_string(X) +
        "," + std::to_string(Y));
  }
  // The pixels are never read or kept: the log line is the whole effect.
  return EFI_SUCCESS;
}

// A pool copy of Size bytes at Source (nullptr for none), which the caller frees.
template <typename T>
T *PoolCopy(EFI_BOOT_SERVICES *Bs, const T *Source, size_t Size, bool &Failed) {
  // Nothing to copy is not a failure, so Failed stays as it was and the caller just gets a null
  // field.
  if (Source == nullptr || Size == 0) return nullptr;
  void *Copy = nullptr;
  if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, Size, &Copy))) {
    // The flag is set here but never cleared, so a caller can run many copies with one flag and
    // test it once at the end.
    Failed = true;
    return nullptr;
  }
  memcpy(Copy, Source, Size);
  return static_cast<T *>(Copy);
}

// Releases the array and the buffers its records own. Null fields are skipped, which lets it clean
// up records whose copies partly failed, but a non-null field must be a pool allocation of its own
// and not a pointer borrowed from the source.
void FreeRecords(EFI_BOOT_SERVICES *Bs, LoadOptionRecord *Records, size_t Count) {
  for (size_t Index = 0; Index < Count; Index++) {
    if (Records[Index].Description != nullptr) Bs->FreePool(Records[Index].Description);
    if (Records[Index].FilePath != nullptr) Bs->FreePool(Records[Index].FilePath);
    if (Records[Index].OptionalData != nullptr) Bs->FreePool(Records[Index].OptionalData);
  }
  Bs->FreePool(Records);
}

// Keeps the first PlatformKeeps options: a platform that offers fewer boot devices than
// the enumeration found.
EFI_STATUS EFIAPI RefreshAllBootOptions(CONST LoadOptionRecord *Options, CONST UINTN Count,
                                        LoadOptionRecord **Updated, UINTN *UpdatedCount) {
  // A null Options is accepted for an empty list, because the loop below then reads no record.
  if ((Options == nullptr && Count != 0) || Updated == nullptr || UpdatedCount == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *Bs = gEvents->Owner->BootServices();
  // PlatformKeeps can be dereferenced because the protocol is installed only when that option is
  // set. With 5 options and a limit of 2 the log reads "5 -> 2"; with 1 option and a limit of 3 it
  // reads "1 -> 1".
  size_t Keep = std::min<size_t>(Count, *gEvents->Options.PlatformKeeps);
  Log("platform refresh " + std::to_string(Count) + " -> " + std::to_string(Keep));
  void *Array = nullptr;
  // When nothing is kept, room for one record is still allocated, so the caller gets a real pool
  // pointer to free along with a count of 0.
  if (EFI_ERROR(
          Bs->AllocatePool(EfiBootServicesData, sizeof(LoadOptionRecord) * (Keep == 0 ? 1 : Keep), &Array)))
    return EFI_OUT_OF_RESOURCES;
  auto *Records = static_cast<LoadOptionRecord *>(Array);
  memset(Records, 0, sizeof(LoadOptionRecord) * (Keep == 0 ? 1 : Keep));
  bool Failed = false;
  for (size_t Index = 0; Index < Keep; Index++) {
    const LoadOptionRecord &From = Options[Index];
    LoadOptionRecord &To = Records[Index];
    // Brings over the plain fields, but also the source's pointers. Those are replaced below in
    // the same pass, so that the result shares no buffer with the input and FreeRecords cannot
    // free the caller's memory.
    To = From;
    // The count leaves out the terminator, which the copy adds back: "ab" gives 2 characters and
    // (2 + 1) * 2 = 6 bytes. For a null Description the size is 2, but PoolCopy returns null on
    // the null source.
    size_t Chars = 0;
    if (From.Description != nullptr)
      while (From.Description[Chars] != 0) Chars++;
    To.Description = PoolCopy(Bs, From.Description, (Chars + 1) * sizeof(CHAR16), Failed);
    To.FilePath =
        PoolCopy(Bs, From.FilePath, From.FilePath ? host::DevicePathSize(From.FilePath) : 0, Failed);
    To.OptionalData = PoolCopy(Bs, From.OptionalData, From.OptionalDataSize, Failed);
    // Exit data is not carried over; clearing pointer and size keeps the new record from referring
    // to the source's buffer.
    To.ExitData = nullptr;
    To.ExitDataSize = 0;
  }
  // Tested only after the loop, when the pointers in each record are either null or its own copy,
  // as FreeRecords requires. The output parameters are not touched on this path.
  if (Failed) {
    FreeRecords(Bs, Records, Keep);
    return EFI_OUT_OF_RESOURCES;
  }
  *Updated = Records;
  *UpdatedCount = Keep;
  return EFI_SUCCESS;
}

// Searches the system table's entries for the GUID and returns the table's address, not a copy, or
// null when no entry matches.
void *ConfigTable(host::Platform &P, const EFI_GUID &Guid) {
  EFI_SYSTEM_TABLE *St = P.SystemTable();
  for (UINTN Index = 0; Index < St->NumberOfTableEntries; Index++)
    if (memcmp(&St->ConfigurationTable[Index].VendorGuid, &Guid, sizeof(EFI_GUID)) == 0)
      return St->ConfigurationTable[Index].VendorTable;
  return nullptr;
}

// The platform's HOB list with Options' boot mode and a memory-type GUID HOB before its end.
void RebuildHobList(host::Platform &P, Events &E) {
  auto *Old = static_cast<const uint8_t *>(ConfigTable(P, gEfiHobListGuid));
  // Without a HOB list there is nothing to rebuild; HobList stays empty and teardown leaves the
  // table alone.
  if (Old == nullptr) return;
  E.OldHobList = const_cast<uint8_t *>(Old);
  size_t Length = 0;
  // Adds up the HOB lengths until the end HOB. A length shorter than the header also stops the
  // walk, since a length of 0 would otherwise loop forever.
  for (;;) {
    const auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Old + Length);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER))
      break;
    Length += Header->HobLength;
  }
  // The copy leaves out the end HOB, because a new HOB may have to go before it. The original list
  // is only read and can be put back as it was.
  E.HobList.assign(Old, Old + Length);
  if (!E.Options.MemoryTypes.empty()) {
    size_t Rows = E.Options.MemoryTypes.size() + 1;
    // One extra row holds the terminator, and the length is rounded up to the 8-byte multiple HOBs
    // need. Three types give 4 rows: 24 + 4 * 8 = 56, already a multiple of 8. The 64 types
    // ParseMemoryTypes allows give 544, well within the 16-bit length field.
    size_t HobLength = (sizeof(EFI_HOB_GUID_TYPE) + Rows * sizeof(MemoryTypeEntry) + 7) & ~size_t(7);
    size_t At = E.HobList.size();
    // Growing the vector may move its bytes, so the pointers into it are formed only after this
    // call.
    E.HobList.resize(At + HobLength);
    auto *Guid = reinterpret_cast<EFI_HOB_GUID_TYPE *>(E.HobList.data() + At);
    Guid->Header = {EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)HobLength, 0};
    Guid->Name = kMemoryTypeInformationGuid;
    auto *Entries = reinterpret_cast<MemoryTypeEntry *>(Guid + 1);
    // The HOB gets the Previous page counts; the configuration table built in InstallBootEvents
    // gets the Current ones.
    for (size_t Row = 0; Row + 1 < Rows; Row++)
      Entries[Row] = {E.Options.MemoryTypes[Row].Type, E.Options.MemoryTypes[Row].Previous};
    Entries[Rows - 1] = {kMemoryTypeEnd, 0};
  }
  size_t End = E.HobList.size();
  E.HobList.resize(End + sizeof(EFI_HOB_GENERIC_HEADER));
  *reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(E.HobList.data() + End) = {EFI_HOB_TYPE_END_OF_HOB_LIST,
                                                                         sizeof(EFI_HOB_GENERIC_HEADER), 0};
  // Taken after the last resize for the same reason. The hand-off fields are changed only if the
  // list really starts with a hand-off HOB.
  auto *Handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(E.HobList.data());
  if (Handoff->Header.HobType == EFI_HOB_TYPE_HANDOFF) {
    if (E.Options.BootMode) Handoff->BootMode = *E.Options.BootMode;
    // The copied value still refers to the old list, so it is set to the address of the end HOB in
    // the new buffer.
    Handoff->EfiEndOfHobList = (EFI_PHYSICAL_ADDRESS)(uintptr_t)(E.HobList.data() + End);
  }
  // Installing under a GUID already present replaces that entry's pointer, so later lookups find
  // the new list.
  P.BootServices()->InstallConfigurationTable(&gEfiHobListGuid, E.HobList.data());
}

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal: "16", "0x10" and "020" all give
// 16. The text must be used up completely and fit 32 bits; otherwise Value is left unchanged.
bool ParseNumber(const std::string &Text, uint32_t &Value) {
  char *End = nullptr;
  unsigned long long Number = strtoull(Text.c_str(), &End, 0);
  if (Text.empty() || *End != 0 || Number > 0xFFFFFFFFull) return false;
  Value = (uint32_t)Number;
  return true;
}

}  // namespace

// Reads a comma-separated list such as "4:100:200,6:50:60" and appends a row for each item. On
// failure Error is set, but rows parsed before the bad item remain in Rows.
bool ParseMemoryTypes(const std::string &Text, std::vector<MemoryTypeRow> &Rows, std::string &Error) {
  size_t Start = 0;
  // The comparison includes the end of the text, so an empty text or a trailing comma yields an
  // empty item, which is then rejected instead of ignored.
  while (Start <= Text.size()) {
    size_t Comma = Text.find(',', Start);
    std::string Item = Text.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start);
    // When the first colon is missing, Second takes the same "not found" value, so one test covers
    // both. A third colon ends up in the last number and fails there.
    size_t First = Item.find(':'), Second = First == std::string::npos ? First : Item.find(':', First + 1);
    MemoryTypeRow Row;
    if (Second == std::string::npos || !ParseNumber(Item.substr(0, First), Row.Type) ||
        !ParseNumber(Item.substr(First + 1, Second - First - 1), Row.Previous) ||
        !ParseNumber(Item.substr(Second + 1), Row.Current) || Row.Type >= kMemoryTypeEnd) {
      Error = "bad memory type \"" + Item + "\" (TYPE:PREVIOUS:CURRENT, TYPE below 15)";
      return false;
    }
    Rows.push_back(Row);
    if (Comma == std::string::npos) break;
    Start = Comma + 1;
  }
  // Keeps the memory-type HOB small enough for its 16-bit length.
  if (Rows.size() > 64) {
    Error = "at most 64 memory types";
    return false;
  }
  return true;
}

// Hooks the watchdog and the ready-to-boot group unconditionally and adds the rest as the options
// ask. P must still exist at teardown, because the closure holds it by reference.
void InstallBootEvents(host::Platform &P, const BootSupportOptions &Options) {
  auto Self = std::make_shared<Events>();
  Self->Owner = &P;
  Self->Options = Options;
  // Must come before the hooks below, since they use it as soon as they are called.
  gEvents = Self.get();
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  Self->RealWatchdog = Bs->SetWatchdogTimer;
  Bs->SetWatchdogTimer = LoggedWatchdog;
  UpdateBootServicesCrc(Bs);
  Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadyToBootNotify, nullptr, &gEfiEventReadyToBootGuid,
                    &Self->ReadyToBoot);
  if (Options.BootLogo) {
    Self->Logo.SetBootLogo = SetBootLogo;
    Bs->InstallProtocolInterface(&Self->Handle, &gBootLogoProtocolGuid, EFI_NATIVE_INTERFACE, &Self->Logo);
  }
  if (Options.PlatformKeeps) {
    Self->PlatformBootManager.RefreshAllBootOptions = RefreshAllBootOptions;
    Bs->InstallProtocolInterface(&Self->Handle, &gPlatformBootManagerProtocolGuid, EFI_NATIVE_INTERFACE,
                                 &Self->PlatformBootManager);
  }
  if (Options.BootMode || !Options.MemoryTypes.empty()) RebuildHobList(P, *Self);
  if (!Options.MemoryTypes.empty()) {
    for (const MemoryTypeRow &Row : Options.MemoryTypes)
      Self->CurrentTable.push_back({Row.Type, Row.Current});
    // The terminator goes in before the address is handed out; a later push_back could move the
    // rows under the installed pointer.
    Self->CurrentTable.push_back({kMemoryTypeEnd, 0});
    Bs->InstallConfigurationTable(const_cast<EFI_GUID *>(&kMemoryTypeInformationGuid),
                                  Self->CurrentTable.data());
  }
  // The closure shares ownership of the state, which keeps it alive after this function returns.
  // It undoes only what was installed, judging by the same options and by which buffers were
  // filled.
  P.AtTeardown([Self, &P]() mutable {
    EFI_BOOT_SERVICES *Bs = P.BootServices();
    // Installing a null table removes the entry for the GUID, so no pointer to the rows is left
    // behind.
    if (!Self->CurrentTable.empty())
      Bs->InstallConfigurationTable(const_cast<EFI_GUID *>(&kMemoryTypeInformationGuid), nullptr);
    if (!Self->HobList.empty()) Bs->InstallConfigurationTable(&gEfiHobListGuid, Self->OldHobList);
    if (Self->Options.PlatformKeeps)
      Bs->UninstallProtocolInterface(Self->Handle, &gPlatformBootManagerProtocolGuid,
                                     &Self->PlatformBootManager);
    if (Self->Options.BootLogo)
      Bs->UninstallProtocolInterface(Self->Handle, &gBootLogoProtocolGuid, &Self->Logo);
    if (Self->ReadyToBoot != nullptr) Bs->CloseEvent(Self->ReadyToBoot);
    // The table contents change again here, so the checksum has to be recalculated as well.
    Bs->SetWatchdogTimer = Self->RealWatchdog;
    UpdateBootServicesCrc(Bs);
    // A later install may have put its own state here, which must not be cleared.
    if (gEvents == Self.get()) gEvents = nullptr;
    Self.reset();
  });
}

}  // namespace host_boot
