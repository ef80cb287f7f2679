/*
 * Publishes a DHCPv6 service binding on a controller and manages the child protocol instances made
 * through it. Calls arrive at plain functions holding only a protocol pointer, which recover the
 * child or the service from its position in memory and forward to the Dhcp6Children object. Of the
 * child protocol, only information requests, stopping and option parsing do work; the
 * address-lease calls answer EFI_UNSUPPORTED. Children must go before the binding, an order the
 * destructor keeps.
 */
#include "Dhcp6Children.h"

namespace host_network {

namespace {

// The cast holds only while the protocol structure is the very first member of Child; moving it
// would break every call that comes through here.
Dhcp6Children::Child &ChildOf(EFI_DHCP6_PROTOCOL *This) {
  return *reinterpret_cast<Dhcp6Children::Child *>(This);
}

EFI_STATUS EFIAPI GetModeData(EFI_DHCP6_PROTOCOL *This, EFI_DHCP6_MODE_DATA *, EFI_DHCP6_CONFIG_DATA *) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Configure(EFI_DHCP6_PROTOCOL *This, EFI_DHCP6_CONFIG_DATA *) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Start(EFI_DHCP6_PROTOCOL *This) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI InfoRequest(EFI_DHCP6_PROTOCOL *This, BOOLEAN SendClientId,
                              EFI_DHCP6_PACKET_OPTION *OptionRequest, UINT32 OptionCount,
                              EFI_DHCP6_PACKET_OPTION *OptionList[], EFI_DHCP6_RETRANSMISSION *Retransmission,
                              EFI_EVENT TimeoutEvent, EFI_DHCP6_INFO_CALLBACK ReplyCallback, VOID *Context) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return ChildOf(This).Service->InfoRequest(ChildOf(This), SendClientId, OptionRequest, OptionCount,
                                            OptionList, Retransmission, TimeoutEvent, ReplyCallback, Context);
}
EFI_STATUS EFIAPI RenewRebind(EFI_DHCP6_PROTOCOL *This, BOOLEAN) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Decline(EFI_DHCP6_PROTOCOL *This, UINT32, EFI_IPv6_ADDRESS *) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Release(EFI_DHCP6_PROTOCOL *This, UINT32, EFI_IPv6_ADDRESS *) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Stop(EFI_DHCP6_PROTOCOL *This) {
  // Stops the child's activity but keeps the child itself, which remains installed until
  // DestroyChild.
  return This == nullptr ? EFI_INVALID_PARAMETER : ChildOf(This).Service->StopChild(ChildOf(This));
}
EFI_STATUS EFIAPI Parse(EFI_DHCP6_PROTOCOL *This, EFI_DHCP6_PACKET *Packet, UINT32 *Count,
                        EFI_DHCP6_PACKET_OPTION *List[]) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return ParseDhcp6Options(Packet, Count, List);
}

EFI_STATUS EFIAPI SbCreate(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle) {
  if (This == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  // The owner's pointer is read from the memory directly behind the protocol structure; the
  // static_assert in the constructor guards that layout.
  return (*reinterpret_cast<Dhcp6Children **>(This + 1))->CreateChild(Handle);
}
EFI_STATUS EFIAPI SbDestroy(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle) {
  if (This == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  return (*reinterpret_cast<Dhcp6Children **>(This + 1))->DestroyChild(Handle);
}

}  // namespace

// Works in two passes: the first checks and counts the options, the second fills List with
// pointers into the packet, which must therefore outlive them. A caller can pass a Count of 0 to
// learn the number needed. A packet without options succeeds with a Count of 0, even when List is
// null.
EFI_STATUS ParseDhcp6Options(EFI_DHCP6_PACKET *Packet, UINT32 *Count, EFI_DHCP6_PACKET_OPTION *List[]) {
  if (Packet == nullptr || Count == nullptr || Packet->Length < sizeof(EFI_DHCP6_HEADER) ||
      Packet->Length > Packet->Size)
    return EFI_INVALID_PARAMETER;
  uint8_t *Options = Packet->Dhcp6.Option;
  size_t Length = Packet->Length - sizeof(EFI_DHCP6_HEADER);
  UINT32 Found = 0;
  for (size_t At = 0; At < Length;) {
    // An option starts with a 2-byte code and a 2-byte length, so at least 4 bytes must remain.
    if (At + 4 > Length) return EFI_INVALID_PARAMETER;
    // The length is big-endian: bytes 0x01 0x02 give 258, and the next option then starts 262
    // bytes further on.
    size_t Size = (size_t)(Options[At + 2] << 8 | Options[At + 3]);
    if (At + 4 + Size > Length) return EFI_INVALID_PARAMETER;
    At += 4 + Size;
    Found++;
  }
  // A null List with options present is reported as too small, however large Count is.
  if (*Count < Found || (Found != 0 && List == nullptr)) {
    *Count = Found;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT32 Index = 0;
  // No bounds checks are needed here, as the first pass has shown that each option ends within
  // Length.
  for (size_t At = 0; At < Length; At += 4 + (size_t)(Options[At + 2] << 8 | Options[At + 3]))
    List[Index++] = reinterpret_cast<EFI_DHCP6_PACKET_OPTION *>(Options + At);
  *Count = Found;
  return EFI_SUCCESS;
}

Dhcp6Children::Dhcp6Children(host::Platform &P, EFI_HANDLE Controller)
    : P_(P), Controller_(Controller), Binding_{{SbCreate, SbDestroy}, this} {
  static_assert(offsetof(Binding, Self) == sizeof(EFI_SERVICE_BINDING_PROTOCOL));
}

Dhcp6Children::~Dhcp6Children() {
  DestroyChildren();
  // The binding is withdrawn only if Install succeeded; otherwise there is nothing of ours on the
  // controller.
  if (Installed_)
    P_.BootServices()->UninstallMultipleProtocolInterfaces(Controller_, &gEfiDhcp6ServiceBindingProtocolGuid,
                                                           &Binding_.Protocol, nullptr);
}

void Dhcp6Children::DestroyChildren() {
  while (!Children_.empty()) {
    // A child whose uninstall fails stays at the front of the list, so going on would loop
    // forever.
    if (EFI_ERROR(DestroyChild(Children_.front()->Handle))) break;
  }
}

EFI_STATUS Dhcp6Children::Install() {
  EFI_STATUS Status = P_.BootServices()->InstallMultipleProtocolInterfaces(
      &Controller_, &gEfiDhcp6ServiceBindingProtocolGuid, &Binding_.Protocol, nullptr);
  Installed_ = !EFI_ERROR(Status);
  return Status;
}

EFI_STATUS Dhcp6Children::CreateChild(EFI_HANDLE *Handle) {
  auto C = std::make_unique<Child>();
  // InfoRequest is qualified because the class has a member of that name, which would otherwise be
  // found first in here.
  C->Protocol = {GetModeData, Configure, Start, ::host_network::InfoRequest, RenewRebind, Decline,
                 Release,     Stop,      Parse};
  C->Service = this;
  // A null handle makes the install create a new one; a handle given by the caller gets the
  // protocol added to it.
  C->Handle = *Handle;
  EFI_STATUS Status = P_.BootServices()->InstallMultipleProtocolInterfaces(&C->Handle, &gEfiDhcp6ProtocolGuid,
                                                                           &C->Protocol, nullptr);
  // On failure the child is freed on return and the caller's handle is left as it was.
  if (EFI_ERROR(Status)) return Status;
  *Handle = C->Handle;
  // The installed interface points into the heap-allocated child, so moving the owning pointer
  // into the list does not change its address.
  Children_.push_back(std::move(C));
  return EFI_SUCCESS;
}

EFI_STATUS Dhcp6Children::DestroyChild(EFI_HANDLE Handle) {
  for (auto It = Children_.begin(); It != Children_.end(); ++It) {
    if ((*It)->Handle != Handle) continue;
    // Uninstalling comes first because it can be refused, for instance while another driver still
    // uses the protocol; the child then stays listed and is not stopped.
    EFI_STATUS Status = P_.BootServices()->UninstallMultipleProtocolInterfaces(Handle, &gEfiDhcp6ProtocolGuid,
                                                                               &(*It)->Protocol, nullptr);
    if (EFI_ERROR(Status)) return Status;
    // Stopping needs the child alive, so it precedes the erase that frees it. The erase also
    // invalidates the iterator, hence the immediate return.
    StopChild(**It);
    Children_.erase(It);
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

}  // namespace host_network
