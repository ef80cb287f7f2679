// The boot manager's stand-ins on the host platform.
#include "BootSupport.h"

#include <Protocol/DevicePath.h>
#include <Protocol/SimpleTextOut.h>
#include <Protocol/StatusCode.h>
#include <Protocol/VariableLock.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace host_boot {

namespace {

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return memcmp(&A, &B, sizeof(EFI_GUID)) == 0;
}

// The result is 32 hexadecimal digits and 4 hyphens, so 36 characters and the null fit in the
// 40-byte buffer.
std::string GuidText(const EFI_GUID &Guid) {
  char Text[40];
  snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1, Guid.Data2,
           Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4],
           Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

// The state behind the interfaces of the platform that is running (one at a time).
struct Installed {
  // InstallBootSupport returns a reference to this member, so that reference is valid only until
  // teardown releases the object.
  BootSupport State;
  BootSupportOptions Options;
  host::Platform *Owner = nullptr;
  EFI_STATUS_CODE_PROTOCOL StatusCode{};
  VARIABLE_LOCK_PROTOCOL Lock{};
  EFI_HANDLE ServiceHandle = nullptr;
  EFI_HANDLE LockHandle = nullptr;  // the handle the lock interface is on, once installed
  EFI_EVENT LateLock = nullptr;     // the timer that installs it late
  // The second console: text output only.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Out{};
  SIMPLE_TEXT_OUTPUT_MODE OutMode{};
  std::vector<uint8_t> SecondPath;
  // Set at the first dispatch that has images, so the list is started no more than once.
  bool Dispatched = false;
};

// The protocol functions look up their state here. It has to be set before the interfaces are
// installed, because they can be called from then on.
Installed *gInstalled = nullptr;

// Copies each report into a record of its own, so nothing in StatusCodes depends on the reporter's
// buffers after the return. A report with a bad header is refused before anything is stored.
EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                   EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data) {
  StatusCodeRecord Record;
  Record.Type = Type;
  Record.Value = Value;
  Record.Instance = Instance;
  if (CallerId != nullptr) Record.Caller = *CallerId;
  if (Data != nullptr) {
    // The header's sizes come from the reporter: only what they announce is read.
    if (Data->HeaderSize < sizeof(EFI_STATUS_CODE_DATA)) return EFI_INVALID_PARAMETER;
    // Tells a report without data from one whose data is empty; StatusCodeLine prints the two
    // differently.
    Record.HasData = true;
    Record.DataType = Data->Type;
    // The payload starts after the announced header size, not after the structure, so a longer
    // header is skipped correctly: with HeaderSize 24, reading starts at byte 24 although the
    // structure has 20.
    const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Data) + Data->HeaderSize;
    Record.Data.assign(Bytes, Bytes + Data->Size);
  }
  gInstalled->State.StatusCodes.push_back(std::move(Record));
  return EFI_SUCCESS;
}

// A line on the debug port, as the platform's own log lines go.
void DebugLine(const std::string &Line) {
  HOST_MACHINE_MODEL *Model = gInstalled->Owner->MachineModel();
  Model->PortOutString(Model->Context, 0x402, 1, Line.size(), Line.data());
}

// Records the name and GUID in the Locked list. The lock itself is enforced by the write check
// that InstallBootSupport registers, which reads this list and so refuses writes from the next one
// on.
EFI_STATUS EFIAPI RequestToLock(VARIABLE_LOCK_PROTOCOL *, CONST CHAR16 *Name, CONST EFI_GUID *Guid) {
  if (Name == nullptr || Guid == nullptr || Name[0] == 0) return EFI_INVALID_PARAMETER;
  std::u16string Text(reinterpret_cast<const char16_t *>(Name));
  // Logged before the duplicate test, so repeated requests show up in the log although the list
  // keeps a single entry.
  DebugLine("[host] variable lock request " + host::Utf8FromUcs2(Text) + " " + GuidText(*Guid) + "\n");
  for (const auto &Entry : gInstalled->State.Locked)
    if (Entry.first == Text && SameGuid(Entry.second, *Guid)) return EFI_SUCCESS;
  // Reached only for a new pair: the same name under another GUID counts as a separate lock.
  gInstalled->State.Locked.push_back({Text, *Guid});
  return EFI_SUCCESS;
}

// The late install: the interface on a handle of its own, which every driver that asked
// to be told of it hears of.
VOID EFIAPI InstallLateLock(EFI_EVENT Event, VOID *) {
  // Does nothing once teardown has cleared the state or when the interface already has a handle.
  if (gInstalled == nullptr || gInstalled->LockHandle != nullptr) return;
  EFI_BOOT_SERVICES *Bs = gInstalled->Owner->BootServices();
  // The timer is needed only once. Clearing the field as well keeps teardown from closing the same
  // event a second time.
  Bs->CloseEvent(Event);
  gInstalled->LateLock = nullptr;
  // Written before the install, so the line comes ahead of whatever drivers log when they are
  // notified of the interface.
  DebugLine("[host] variable lock installed\n");
  Bs->InstallMultipleProtocolInterfaces(&gInstalled->LockHandle, &gVariableLockProtocolGuid,
                                        &gInstalled->Lock, nullptr);
}

EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *Text) {
  if (Text == nullptr) return EFI_INVALID_PARAMETER;
  // The text is appended as it arrives, control characters included, and the cursor position in
  // the mode is not advanced.
  gInstalled->State.SecondConsoleText += reinterpret_cast<const char16_t *>(Text);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutTest(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *) {
  return EFI_SUCCESS;
}
// The one mode is number 0 with 80 columns and 25 rows. Another mode number is reported as
// unsupported even if the output pointers are null.
EFI_STATUS EFIAPI OutQuery(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Mode, UINTN *Columns, UINTN *Rows) {
  if (Mode != 0) return EFI_UNSUPPORTED;
  if (Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  *Columns = 80;
  *Rows = 25;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode) {
  if (Mode != 0) return EFI_UNSUPPORTED;
  // This->Mode points at OutMode in the Installed state, so the setters here and below change what
  // a reader of the protocol's mode sees.
  This->Mode->Mode = 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  This->Mode->Attribute = (INT32)Attribute;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutClear(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  // Positions count from zero: column 79, row 24 is the last one accepted. A refused position
  // leaves the cursor as it was.
  if (Column >= 80 || Row >= 25) return EFI_UNSUPPORTED;
  This->Mode->CursorColumn = (INT32)Column;
  This->Mode->CursorRow = (INT32)Row;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutEnable(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  This->Mode->CursorVisible = Visible;
  return EFI_SUCCESS;
}

// A vendor hardware node with the GUID, then the end node.
std::vector<uint8_t> VendorPath(const EFI_GUID &Guid) {
  // Room for the 20-byte vendor node and the 4-byte end node. The zero fill also supplies the high
  // bytes of both node lengths, which are not written below.
  std::vector<uint8_t> Path(sizeof(VENDOR_DEVICE_PATH) + 4, 0);
  auto *Node = reinterpret_cast<VENDOR_DEVICE_PATH *>(Path.data());
  Node->Header.Type = HARDWARE_DEVICE_PATH;
  Node->Header.SubType = HW_VENDOR_DP;
  Node->Header.Length[0] = sizeof(VENDOR_DEVICE_PATH);
  Node->Guid = Guid;
  uint8_t *End = Path.data() + sizeof(VENDOR_DEVICE_PATH);
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = 4;
  return Path;
}

// The instances joined into one multi-instance path.
std::vector<uint8_t> MultiInstance(const std::vector<std::vector<uint8_t>> &Instances) {
  std::vector<uint8_t> Out;
  for (const std::vector<uint8_t> &Instance : Instances) {
    // Each path ends in a 4-byte end node whose second byte, at size - 3, is the subtype. Before
    // another path is appended, the end of the previous one is turned from "entire path" into
    // "instance". Joining two 24-byte paths changes byte 21, and the last path keeps its "entire
    // path" end. Each instance must therefore come with its own end node.
    if (!Out.empty()) Out[Out.size() - 3] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
    Out.insert(Out.end(), Instance.begin(), Instance.end());
  }
  return Out;
}

// Returns a copy of the handle's device path including the end node, or an empty vector when the
// handle has none.
std::vector<uint8_t> HandlePath(host::Platform &P, EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(P.BootServices()->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface))) return {};
  auto *Path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Interface);
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Path);
  return std::vector<uint8_t>(Bytes, Bytes + host::DevicePathSize(Path));
}

// "…Dev" lists every console device of its kind (volatile, rewritten at each start);
// ConIn, ConOut and ErrOut are the user's choice and only set when missing.
void PublishConsoleVariables(host::Platform &P, Installed &Self) {
  const EFI_GUID Global = EFI_GLOBAL_VARIABLE;
  std::vector<uint8_t> Main = HandlePath(P, P.ConsoleHandle());
  // Without a path for the main console none of the variables is written.
  if (Main.empty()) return;
  std::vector<std::vector<uint8_t>> Outputs = {Main};
  if (!Self.SecondPath.empty()) Outputs.push_back(Self.SecondPath);
  // With only the main console the list is simply its path, unchanged.
  std::vector<uint8_t> OutList = MultiInstance(Outputs);
  const uint32_t Volatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  const uint32_t Kept = Volatile | EFI_VARIABLE_NON_VOLATILE;
  P.WriteVariable(u"ConInDev", Global, Volatile, Main);
  P.WriteVariable(u"ConOutDev", Global, Volatile, OutList);
  P.WriteVariable(u"ErrOutDev", Global, Volatile, OutList);
  // Only whether the variable exists matters; the value read into this buffer is not used.
  std::vector<uint8_t> Existing;
  if (!P.ReadVariable(u"ConIn", Global, Existing)) P.WriteVariable(u"ConIn", Global, Kept, Main);
  if (!P.ReadVariable(u"ConOut", Global, Existing)) P.WriteVariable(u"ConOut", Global, Kept, OutList);
  if (!P.ReadVariable(u"ErrOut", Global, Existing)) P.WriteVariable(u"ErrOut", Global, Kept, OutList);
}

// Starts the configured images on the first call. Later calls return EFI_NOT_FOUND, the usual
// dispatcher answer when nothing new was found, so a caller that repeats until nothing is left
// comes to an end.
EFI_STATUS DispatchOnce(host::Platform &P, Installed &Self) {
  // Counts the calls, including those that start nothing.
  Self.State.Dispatches++;
  if (Self.Dispatched || Self.Options.DispatchImages.empty()) return EFI_NOT_FOUND;
  // Set before any image starts, so an image that asks for a dispatch itself gets EFI_NOT_FOUND
  // instead of starting the list again. It also means a failed run is not retried.
  Self.Dispatched = true;
  for (const std::string &Image : Self.Options.DispatchImages) {
    EFI_HANDLE Handle = nullptr;
    EFI_STATUS Status = P.LoadImageFile(Image, &Handle);
    // The first failure ends the run, and the images after it are not loaded.
    if (EFI_ERROR(Status)) return Status;
    Status = P.BootServices()->StartImage(Handle, nullptr, nullptr);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

}  // namespace

// Formats a record as type, value, instance, caller, data type and data, separated by spaces. A
// "-" stands for an absent part, so a line has six fields in each case.
std::string StatusCodeLine(const StatusCodeRecord &Record) {
  char Head[64];
  snprintf(Head, sizeof(Head), "%08X %08X %u ", Record.Type, Record.Value, Record.Instance);
  std::string Line = Head;
  EFI_GUID Zero{};
  // An all-zero caller GUID is shown as no caller.
  Line += SameGuid(Record.Caller, Zero) ? "-" : GuidText(Record.Caller);
  if (!Record.HasData) return Line + " - -";
  Line += " " + GuidText(Record.DataType) + " ";
  if (Record.Data.empty()) return Line + "-";
  // Two digits per byte without separators: the bytes 0A and FF become "0AFF".
  for (uint8_t Byte : Record.Data) {
    char Hex[3];
    snprintf(Hex, sizeof(Hex), "%02X", Byte);
    Line += Hex;
  }
  return Line;
}

// Takes "NAME" or "NAME:STATUS". "Boot0001" alone means a device error, "Boot0001:EFI_NOT_FOUND"
// names the status. Everything after the first colon is the status, so a name cannot contain one.
// When the status is bad, Fault already holds the name and the default status.
bool ParseVariableFault(const std::string &Text, VariableFault &Fault, std::string &Error) {
  size_t Colon = Text.find(':');
  std::string Name = Text.substr(0, Colon);
  if (Name.empty()) {
    Error = "--var-fail needs a variable name";
    return false;
  }
  Fault.Name = host::Ucs2FromUtf8(Name);
  Fault.Status = EFI_DEVICE_ERROR;
  if (Colon == std::string::npos) return true;
  std::string Status = Text.substr(Colon + 1);
  static const std::pair<const char *, EFI_STATUS> kNames[] = {
      {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR},
      {"EFI_WRITE_PROTECTED", EFI_WRITE_PROTECTED},
      {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES},
      {"EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER},
      {"EFI_NOT_FOUND", EFI_NOT_FOUND},
      {"EFI_SECURITY_VIOLATION", EFI_SECURITY_VIOLATION},
  };
  // The names must match exactly, including case; anything else is then tried as a number.
  for (const auto &Entry : kNames) {
    if (Status == Entry.first) {
      Fault.Status = Entry.second;
      return true;
    }
  }
  char *End = nullptr;
  unsigned long long Value = strtoull(Status.c_str(), &End, 0);
  // Zero is refused because it is EFI_SUCCESS, and the write check would let the write through
  // instead of failing it.
  if (Status.empty() || *End != 0 || Value == 0) {
    Error = "bad status in --var-fail " + Text + " (a name such as EFI_DEVICE_ERROR or a non-zero number)";
    return false;
  }
  // The number is used as it stands, so an error code needs its top bit: on a 64-bit build
  // 0x8000000000000007 is EFI_DEVICE_ERROR, while plain 7 is not an error to EFI_ERROR.
  Fault.Status = (EFI_STATUS)Value;
  return true;
}

// Installs the interfaces, then the variable and dispatch hooks, then the consoles and the other
// parts. The state lives until teardown, and P must still exist then.
BootSupport &InstallBootSupport(host::Platform &P, const BootSupportOptions &Options) {
  auto Self = std::make_shared<Installed>();
  Self->Options = Options;
  Self->Owner = &P;
  gInstalled = Self.get();
  Self->StatusCode.ReportStatusCode = ReportStatusCode;
  Self->Lock.RequestToLock = RequestToLock;
  P.BootServices()->InstallMultipleProtocolInterfaces(
      &Self->ServiceHandle, &gEfiStatusCodeRuntimeProtocolGuid, &Self->StatusCode, nullptr);
  if (Options.VariableLock == VariableLockInstall::AtStart) {
    // At start the lock interface shares the status code handle. Copying the handle first adds the
    // interface there and leaves LockHandle non-null, which is how teardown knows there is
    // something to remove.
    Self->LockHandle = Self->ServiceHandle;
    P.BootServices()->InstallMultipleProtocolInterfaces(&Self->LockHandle, &gVariableLockProtocolGuid,
                                                        &Self->Lock, nullptr);
  } else if (Options.VariableLock == VariableLockInstall::Late) {
    EFI_BOOT_SERVICES *Bs = P.BootServices();
    // The timer is armed only if the event was created. Its unit is 100 ns, hence the factor
    // 10000: a delay of 50 ms becomes 500000.
    if (!EFI_ERROR(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, InstallLateLock, nullptr,
                                   &Self->LateLock)))
      Bs->SetTimer(Self->LateLock, TimerRelative, (UINT64)Options.LateDelayMs * 10000);
  }
  Installed *Raw = Self.get();
  P.AddVariableWriteCheck(
      [Raw](const std::u16string &Name, const EFI_GUID &Guid, uint32_t, size_t) -> EFI_STATUS {
        // Faults are matched by name alone, whatever the GUID, and come before the locks: a
        // variable with both returns the status of its fault.
        for (const VariableFault &Fault : Raw->Options.VariableFaults)
          if (Fault.Name == Name) return Fault.Status;
        // A lock needs both name and GUID to match.
        for (const auto &Entry : Raw->State.Locked)
          if (Entry.first == Name && SameGuid(Entry.second, Guid)) return EFI_WRITE_PROTECTED;
        return EFI_SUCCESS;
      });
  P.SetDispatchHandler([Raw, &P]() { return DispatchOnce(P, *Raw); });
  if (Options.SecondConsole) {
    const EFI_GUID SecondGuid = {
        0x5a6f726e, 0x436f, 0x6e73, {0x6f, 0x6c, 0x65, 0x00, 0x00, 0x00, 0x00, 0x02}};
    // Filled before the install, which hands out its address, and before PublishConsoleVariables,
    // which adds the second console only when this path is not empty.
    Self->SecondPath = VendorPath(SecondGuid);
    Self->OutMode.MaxMode = 1;
    Self->OutMode.Mode = 0;
    Self->OutMode.Attribute = 0x07;
    // The functions are listed in the order of the protocol's members, with the mode pointer last;
    // a swapped pair of the same signature would still compile.
    Self->Out = {OutReset,     OutString, OutTest,   OutQuery,  OutSetMode,
                 OutAttribute, OutClear,  OutCursor, OutEnable, &Self->OutMode};
    // Path and text output go in with one call, so the new handle does not appear with only one of
    // them.
    P.BootServices()->InstallMultipleProtocolInterfaces(&Self->State.SecondConsoleHandle,
                                                        &gEfiDevicePathProtocolGuid, Self->SecondPath.data(),
                                                        &gEfiSimpleTextOutProtocolGuid, &Self->Out, nullptr);
  }
  PublishConsoleVariables(P, *Self);
  InstallBootEvents(P, Options);
  InstallLoadFileDevices(P, Options);
  InstallFirmwareFiles(P, Options);
  // Owns the state through the shared pointer. The dump comes first, while the records still
  // exist; then the interfaces are withdrawn, and only after that is the memory they point into
  // released.
  P.AtTeardown([Self, &P]() mutable {
    if (!Self->Options.StatusCodeDump.empty()) {
      std::ofstream Out(Self->Options.StatusCodeDump, std::ios::binary | std::ios::trunc);
      for (const StatusCodeRecord &Record : Self->State.StatusCodes) Out << StatusCodeLine(Record) << "\n";
      // Checked once after writing, which catches a file that could not be opened as well as a
      // write that already failed.
      if (!Out) fprintf(stderr, "zorn-host: cannot write %s\n", Self->Options.StatusCodeDump.c_str());
    }
    EFI_BOOT_SERVICES *Bs = P.BootServices();
    if (Self->State.SecondConsoleHandle != nullptr)
      Bs->UninstallMultipleProtocolInterfaces(Self->State.SecondConsoleHandle, &gEfiDevicePathProtocolGuid,
                                              Self->SecondPath.data(), &gEfiSimpleTextOutProtocolGuid,
                                              &Self->Out, nullptr);
    // Still set only when the timer has not fired; otherwise InstallLateLock has closed the event
    // and cleared the field.
    if (Self->LateLock != nullptr) Bs->CloseEvent(Self->LateLock);
    // Covers both ways of installing the lock. A late lock that never fired left the handle null,
    // and there is nothing to remove.
    if (Self->LockHandle != nullptr)
      Bs->UninstallMultipleProtocolInterfaces(Self->LockHandle, &gVariableLockProtocolGuid, &Self->Lock,
                                              nullptr);
    Bs->UninstallMultipleProtocolInterfaces(Self->ServiceHandle, &gEfiStatusCodeRuntimeProtocolGuid,
                                            &Self->StatusCode, nullptr);
    // The handler holds a plain pointer to the state, so it is removed before the state goes.
    P.SetDispatchHandler(nullptr);
    if (gInstalled == Self.get()) gInstalled = nullptr;
    Self.reset();
  });
  return Self->State;
}

}  // namespace host_boot
