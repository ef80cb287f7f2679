// The serial terminal stand-in (see TerminalStandIn.h).
#include "TerminalStandIn.h"

#include <Protocol/DevicePath.h>
#include <Protocol/SerialIo.h>

#include <cstring>

namespace host_board {

namespace {

// The nine terminal types' vendor GUIDs (PC-ANSI, VT-100, VT-100+, VT-UTF8, TTY, Linux,
// XtermR6, VT-400, SCO).
const EFI_GUID kTerminalTypes[] = {
    {0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}},
    {0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}},
    {0x7BAEC70B, 0x57E0, 0x4C76, {0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43}},
    {0xAD15A0D6, 0x8BEC, 0x4ACF, {0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88}},
    {0x7D916D80, 0x5BB1, 0x458C, {0xA4, 0x8F, 0xE2, 0x5F, 0xDD, 0x51, 0xEF, 0x94}},
    {0xE4364A7F, 0xF825, 0x430E, {0x9D, 0x3A, 0x9C, 0x9B, 0xE6, 0x81, 0x7C, 0xA5}},
    {0xFBFCA56B, 0xBB36, 0x4B78, {0xAA, 0xAB, 0xBE, 0x1B, 0x97, 0xEC, 0x7C, 0xCB}},
    {0x8E46DDDD, 0x3D49, 0x4A9D, {0xB8, 0x75, 0x3C, 0x08, 0x6F, 0x6A, 0xA2, 0xBD}},
    {0xFC7DD6E0, 0x813C, 0x434D, {0xA4, 0x1D, 0xB3, 0xD6, 0x49, 0xE9, 0xE1, 0x5A}}};
// A 4-byte node header plus the 16-byte GUID.
constexpr size_t kTerminalNodeLength = 20;

// Joins the two length bytes, low byte first: 0x14, 0x00 gives 20. Reading single bytes also works
// for unaligned nodes.
size_t NodeSize(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (size_t)Node->Length[0] | ((size_t)Node->Length[1] << 8);
}

// The byte size of a path up to its end node (not counted); 0 for a malformed one.
size_t PathBodySize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  // Stops after 64 nodes, so a path without an end node cannot be walked forever. A path holding
  // nothing but its end node also yields 0.
  size_t Size = 0;
  const auto *Bytes = reinterpret_cast<const uint8_t *>(Path);
  for (int Nodes = 0; Nodes < 64; Nodes++) {
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Size);
    if (Node->Type == 0x7F && Node->SubType == 0xFF) return Size;
    size_t Length = NodeSize(Node);
    // A length below the 4-byte header is malformed, and 0 would keep the walk on the same node.
    if (Length < 4) return 0;
    Size += Length;
  }
  return 0;
}

struct OutInstance {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Out;
  TerminalStandIn *Owner;
};

}  // namespace

// Accepts null and answers false, which is how a plain connect without a remaining path is turned
// away in Supported.
bool TerminalStandIn::IsTerminalTypeNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node == nullptr || Node->Type != 3 || Node->SubType != 10 || NodeSize(Node) != kTerminalNodeLength)
    return false;
  // Compares bytes after the header instead of casting to EFI_GUID, since the node may be
  // unaligned inside its path.
  for (const EFI_GUID &Guid : kTerminalTypes)
    if (memcmp(reinterpret_cast<const uint8_t *>(Node) + 4, &Guid, sizeof(Guid)) == 0) return true;
  return false;
}

// Valid only while Protocol is the first member of Binding, as both then share one address.
TerminalStandIn *TerminalStandIn::Of(EFI_DRIVER_BINDING_PROTOCOL *This) {
  return reinterpret_cast<Binding *>(This)->Owner;
}

// Null means the port has no terminal yet. Supported uses this to allow one child per port.
TerminalStandIn::Child *TerminalStandIn::ChildOf(EFI_HANDLE Port) {
  for (auto &C : Children_)
    if (C->Port == Port) return C.get();
  return nullptr;
}

// Publishes the driver binding; children appear later, when a connect reaches Start. The object
// must stay at its address while installed, because the handle database holds a pointer into
// Binding_.
EFI_STATUS TerminalStandIn::Install(EFI_BOOT_SERVICES *Bs) {
  Bs_ = Bs;
  Binding_.Protocol.Supported = Supported;
  Binding_.Protocol.Start = Start;
  Binding_.Protocol.Stop = Stop;
  Binding_.Protocol.Version = 0x10;
  // Set before installation, because Supported and Start find their object through it.
  Binding_.Owner = this;
  EFI_STATUS Status = Bs->InstallMultipleProtocolInterfaces(&BindingHandle_, &gEfiDriverBindingProtocolGuid,
                                                            &Binding_.Protocol, nullptr);
  if (EFI_ERROR(Status)) return Status;
  // The handle starts out null and is created by the install call, so these two fields can be
  // filled only afterwards.
  Binding_.Protocol.ImageHandle = Binding_.Protocol.DriverBindingHandle = BindingHandle_;
  return EFI_SUCCESS;
}

// Children are removed before the binding that made them. The guard makes repeated calls harmless,
// so the destructor may follow an explicit Uninstall.
void TerminalStandIn::Uninstall() {
  if (Bs_ == nullptr || BindingHandle_ == nullptr) return;
  for (auto &C : Children_)
    Bs_->UninstallMultipleProtocolInterfaces(C->Handle, &gEfiDevicePathProtocolGuid, C->Path.data(),
                                             &gEfiSimpleTextOutProtocolGuid, &C->Out, nullptr);
  // Freed only after the loop, since the uninstall calls pass pointers into each child's path and
  // output protocol.
  Children_.clear();
  Bs_->UninstallMultipleProtocolInterfaces(BindingHandle_, &gEfiDriverBindingProtocolGuid, &Binding_.Protocol,
                                           nullptr);
  BindingHandle_ = nullptr;
}

EFI_STATUS EFIAPI TerminalStandIn::Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                             EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  TerminalStandIn *Self = Of(This);
  // Only a connect that asks for a terminal node: nothing appears on a plain connect.
  if (!IsTerminalTypeNode(Remaining) || Self->ChildOf(Controller) != nullptr) return EFI_UNSUPPORTED;
  // Only the presence of the serial protocol matters here; OutString looks the interface up again
  // when it needs it.
  void *Serial = nullptr;
  if (EFI_ERROR(Self->Bs_->HandleProtocol(Controller, &gEfiSerialIoProtocolGuid, &Serial)))
    return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

// Builds the child completely before installing it, and records it in Children_ only once the
// installation has succeeded.
EFI_STATUS EFIAPI TerminalStandIn::Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                         EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  TerminalStandIn *Self = Of(This);
  // Repeats the test because the code below copies a fixed 20 bytes from Remaining and relies on
  // the port having no child.
  if (EFI_ERROR(Supported(This, Controller, Remaining))) return EFI_UNSUPPORTED;
  void *Parent = nullptr;
  if (EFI_ERROR(Self->Bs_->HandleProtocol(Controller, &gEfiDevicePathProtocolGuid, &Parent)))
    return EFI_UNSUPPORTED;
  size_t ParentSize = PathBodySize(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Parent));
  // Covers a malformed parent path and an empty one alike, as PathBodySize gives 0 for both.
  if (ParentSize == 0) return EFI_UNSUPPORTED;
  // Allocated separately so that its address survives growth of Children_; the installed protocols
  // point at its Out, Mode and Path.
  auto C = std::make_unique<Child>();
  const auto *ParentBytes = static_cast<const uint8_t *>(Parent);
  const auto *NodeBytes = reinterpret_cast<const uint8_t *>(Remaining);
  // The parent's end node is left out, then the terminal node and a new end node follow. For a
  // SerialPort path this is 31 + 20 + 4 = 55 bytes.
  C->Path.assign(ParentBytes, ParentBytes + ParentSize);
  C->Path.insert(C->Path.end(), NodeBytes, NodeBytes + kTerminalNodeLength);
  C->Path.insert(C->Path.end(), {0x7F, 0xFF, 4, 0});
  C->Owner = Self;
  C->Port = Controller;
  // MaxMode is a count, so 1 means that mode 0 is the only one, in line with OutQueryMode and
  // OutSetMode.
  C->Mode.MaxMode = 1;
  C->Mode.Attribute = 0x07;
  // The initializer is positional, so the functions must follow the member order of the text
  // output protocol.
  C->Out = {OutReset,        OutString,      OutTestString, OutQueryMode,    OutSetMode,
            OutSetAttribute, OutClearScreen, OutSetCursor,  OutEnableCursor, &C->Mode};
  EFI_STATUS Status =
      Self->Bs_->InstallMultipleProtocolInterfaces(&C->Handle, &gEfiDevicePathProtocolGuid, C->Path.data(),
                                                   &gEfiSimpleTextOutProtocolGuid, &C->Out, nullptr);
  // C still owns the child here, so a failed installation frees it and the port stays available
  // for another try.
  if (EFI_ERROR(Status)) return Status;
  Self->Children_.push_back(std::move(C));
  return EFI_SUCCESS;
}

// Removes the child belonging to Controller and ignores the list of child handles, as a port has
// at most one.
EFI_STATUS EFIAPI TerminalStandIn::Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN,
                                        EFI_HANDLE *) {
  TerminalStandIn *Self = Of(This);
  for (size_t I = 0; I < Self->Children_.size(); I++) {
    Child *C = Self->Children_[I].get();
    if (C->Port != Controller) continue;
    Self->Bs_->UninstallMultipleProtocolInterfaces(C->Handle, &gEfiDevicePathProtocolGuid, C->Path.data(),
                                                   &gEfiSimpleTextOutProtocolGuid, &C->Out, nullptr);
    // Erasing frees the child, so it must come after the uninstall that reads its Path and Out.
    Self->Children_.erase(Self->Children_.begin() + (long)I);
    return EFI_SUCCESS;
  }
  return EFI_NOT_STARTED;
}

// Succeeds without sending anything to the port, as do the clear-screen and cursor functions
// below.
EFI_STATUS EFIAPI TerminalStandIn::OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
  return EFI_SUCCESS;
}

// The text as bytes on the port: ASCII as is, anything else as '?'.
EFI_STATUS EFIAPI TerminalStandIn::OutString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  // Out is the first member of Child, which makes this cast valid.
  auto *C = reinterpret_cast<Child *>(This);
  EFI_SERIAL_IO_PROTOCOL *Serial = nullptr;
  // Looked up on each call, so no serial pointer is kept that could outlive the port's protocol.
  if (EFI_ERROR(C->Owner->Bs_->HandleProtocol(C->Port, &gEfiSerialIoProtocolGuid, (void **)&Serial)))
    return EFI_DEVICE_ERROR;
  std::vector<uint8_t> Bytes;
  // Works per 16-bit unit: "hi" followed by U+00E9 becomes "hi?", and a surrogate pair becomes two
  // question marks.
  for (const CHAR16 *At = String; *At != 0; At++) Bytes.push_back(*At < 0x80 ? (uint8_t)*At : (uint8_t)'?');
  UINTN Size = Bytes.size();
  // Empty text succeeds without calling the port; otherwise the port's own status is returned.
  return Size == 0 ? EFI_SUCCESS : Serial->Write(Serial, &Size, Bytes.data());
}

// Accepts every string, although OutString replaces characters outside ASCII.
EFI_STATUS EFIAPI TerminalStandIn::OutTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *) {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TerminalStandIn::OutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Mode, UINTN *Columns,
                                                UINTN *Rows) {
  // The pointers are checked before the mode, and both outputs stay untouched on either failure.
  if (Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  if (Mode != 0) return EFI_UNSUPPORTED;
  *Columns = 80;
  *Rows = 25;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TerminalStandIn::OutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Mode) {
  return Mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// The value is only remembered in Mode for callers to read back; no colour sequence goes to the
// port.
EFI_STATUS EFIAPI TerminalStandIn::OutSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  reinterpret_cast<Child *>(This)->Mode.Attribute = (INT32)Attribute;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TerminalStandIn::OutClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TerminalStandIn::OutSetCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN, UINTN) {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TerminalStandIn::OutEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
  return EFI_SUCCESS;
}

}  // namespace host_board
