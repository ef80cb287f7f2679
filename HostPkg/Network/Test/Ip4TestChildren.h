// The children of an IPv4 test back end: each is an EFI_IP4_PROTOCOL that keeps its
// configuration and its pending receives, created and destroyed through the back end's
// service binding (an EFI_SERVICE_BINDING_PROTOCOL followed by a pointer to the back end).
// A back end supplies only how a child transmits and what polling does; the rest of the
// protocol answers the same in every back end.
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/Ip4.h>
#include <Protocol/ServiceBinding.h>

#include <memory>
#include <utility>

namespace ip4_test {

// Owner has a nested Child (its EFI_IP4_PROTOCOL first, then Owner, Handle, Config,
// Configured and Receives), a list Children of unique_ptr<Child> and the platform P_.
template <class Owner, EFI_IP4_TRANSMIT Transmit, EFI_IP4_POLL Poll>
struct Ip4TestChildren {
  using Child = typename Owner::Child;

  static Child &ChildOf(EFI_IP4_PROTOCOL *This) { return *reinterpret_cast<Child *>(This); }

  static EFI_STATUS EFIAPI GetModeData(EFI_IP4_PROTOCOL *, EFI_IP4_MODE_DATA *,
                                       EFI_MANAGED_NETWORK_CONFIG_DATA *, EFI_SIMPLE_NETWORK_MODE *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Configure(EFI_IP4_PROTOCOL *This, EFI_IP4_CONFIG_DATA *Data) {
    Child &C = ChildOf(This);
    C.Configured = Data != nullptr;
    if (Data != nullptr) C.Config = *Data;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Groups(EFI_IP4_PROTOCOL *, BOOLEAN, EFI_IPv4_ADDRESS *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI Routes(EFI_IP4_PROTOCOL *, BOOLEAN, EFI_IPv4_ADDRESS *, EFI_IPv4_ADDRESS *,
                                  EFI_IPv4_ADDRESS *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Receive(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
    Child &C = ChildOf(This);
    if (!C.Configured) return EFI_NOT_STARTED;
    C.Receives.push_back(Token);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Cancel(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
    Child &C = ChildOf(This);
    bool Found = false;
    for (auto It = C.Receives.begin(); It != C.Receives.end();) {
      if (Token != nullptr && *It != Token) {
        ++It;
        continue;
      }
      EFI_IP4_COMPLETION_TOKEN *T = *It;
      It = C.Receives.erase(It);
      T->Status = EFI_ABORTED;
      C.Owner->P_.BootServices()->SignalEvent(T->Event);
      Found = true;
    }
    return Found || Token == nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI SbCreate(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle) {
    Owner &O = **reinterpret_cast<Owner **>(This + 1);
    auto C = std::make_unique<Child>();
    C->Protocol = {GetModeData, Configure, Groups, Routes, Transmit, Receive, Cancel, Poll};
    C->Owner = &O;
    EFI_STATUS Status = O.P_.BootServices()->InstallMultipleProtocolInterfaces(
        &C->Handle, &gEfiIp4ProtocolGuid, &C->Protocol, nullptr);
    if (EFI_ERROR(Status)) return Status;
    *Handle = C->Handle;
    O.Children.push_back(std::move(C));
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SbDestroy(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle) {
    Owner &O = **reinterpret_cast<Owner **>(This + 1);
    for (auto It = O.Children.begin(); It != O.Children.end(); ++It) {
      if ((*It)->Handle != Handle) continue;
      EFI_STATUS Status = O.P_.BootServices()->UninstallMultipleProtocolInterfaces(
          Handle, &gEfiIp4ProtocolGuid, &(*It)->Protocol, nullptr);
      if (EFI_ERROR(Status)) return Status;
      O.Children.erase(It);
      return EFI_SUCCESS;
    }
    return EFI_INVALID_PARAMETER;
  }
};

}  // namespace ip4_test
