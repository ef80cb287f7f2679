/*
 * Plays the servers' side of a DHCP exchange without a network. Transmit records each datagram in
 * Sent_ and passes its UDP payload to Script_, whose replies wait in Pending. Deliver, run by Poll
 * and by a periodic timer, wraps each reply in a UDP header and completes a child's queued receive
 * with it. The controller the children hang on is made here too, with a device path and a simple
 * network interface.
 */
#include "ScriptedIp4.h"

#include "Ip4TestChildren.h"

#include <HostDevices/DevicePathServices.h>
#include <Protocol/DevicePath.h>

#include <cstring>

namespace dhcp_test {

namespace {

// Relies on the protocol standing at the very start of the child.
ScriptedIp4::Child &ChildOf(EFI_IP4_PROTOCOL *This) {
  return *reinterpret_cast<ScriptedIp4::Child *>(This);
}

EFI_STATUS EFIAPI Transmit(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  ScriptedIp4::Child &C = ChildOf(This);
  if (!C.Configured) return EFI_NOT_STARTED;
  EFI_IP4_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  SentDatagram D{C.Config, Tx->DestinationAddress, {}};
  for (UINT32 Index = 0; Index < Tx->FragmentCount; Index++) {
    auto *Bytes = static_cast<const uint8_t *>(Tx->FragmentTable[Index].FragmentBuffer);
    D.Udp.insert(D.Udp.end(), Bytes, Bytes + Tx->FragmentTable[Index].FragmentLength);
  }
  ScriptedIp4 &O = *C.Owner;
  O.Sent_.push_back(D);
  // The script sees only what follows the 8-byte UDP header: a 308-byte datagram gives it 300
  // bytes. One with nothing after the header is recorded but not answered.
  if (D.Udp.size() > 8) {
    for (auto &Reply : O.Script_(std::vector<uint8_t>(D.Udp.begin() + 8, D.Udp.end())))
      O.Pending.push_back(Reply);
  }
  // The replies are only queued by now, so the sender's token completes before this transmit's
  // replies are delivered by a later Deliver.
  Token->Status = EFI_SUCCESS;
  O.P_.BootServices()->SignalEvent(Token->Event);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Poll(EFI_IP4_PROTOCOL *This) {
  ChildOf(This).Owner->Deliver();
  return EFI_SUCCESS;
}

using Ip4Children = ip4_test::Ip4TestChildren<ScriptedIp4, Transmit, Poll>;

// Empties the vector but leaves the vector object in Given_, so the context pointer remains valid
// until the event is closed.
VOID EFIAPI Recycled(EFI_EVENT, VOID *Context) {
  std::vector<uint8_t> &Storage = *static_cast<std::vector<uint8_t> *>(Context);
  Storage.clear();
  Storage.shrink_to_fit();
}

VOID EFIAPI TickNotify(EFI_EVENT, VOID *Context) {
  static_cast<ScriptedIp4 *>(Context)->Deliver();
}

}  // namespace

ScriptedIp4::ScriptedIp4(host::Platform &P, Script S)
    : Script_(std::move(S)), P_(P), Binding_{{Ip4Children::SbCreate, Ip4Children::SbDestroy}, this} {
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  Path_ = host_devices::DevicePathBuilder().PciRoot(0).Pci(4, 0).Path();
  Mode_.HwAddressSize = 6;
  const uint8_t Mac[6] = {0x02, 0, 0, 0, 0, 0x01};
  memcpy(Mode_.CurrentAddress.Addr, Mac, 6);
  memcpy(Mode_.PermanentAddress.Addr, Mac, 6);
  Snp_.Mode = &Mode_;
  Bs->InstallMultipleProtocolInterfaces(&Controller_, &gEfiDevicePathProtocolGuid, Path_.data(),
                                        &gEfiSimpleNetworkProtocolGuid, &Snp_,
                                        &gEfiIp4ServiceBindingProtocolGuid, &Binding_.Protocol, nullptr);
  Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TickNotify, this, &Tick_);
  // The period is in units of 100 ns, so 10000 is 1 ms. Replies thus arrive even if the client
  // never calls Poll.
  Bs->SetTimer(Tick_, TimerPeriodic, 10000);
}

ScriptedIp4::~ScriptedIp4() {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  // The controller goes with its back end: its path and interfaces point into it.
  Bs->UninstallMultipleProtocolInterfaces(Controller_, &gEfiDevicePathProtocolGuid, Path_.data(),
                                          &gEfiSimpleNetworkProtocolGuid, &Snp_,
                                          &gEfiIp4ServiceBindingProtocolGuid, &Binding_.Protocol, nullptr);
  // Closed here so that no tick can call Deliver on a destroyed object.
  Bs->CloseEvent(Tick_);
  for (EFI_EVENT E : Recycle_) Bs->CloseEvent(E);
}

void ScriptedIp4::Deliver() {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  for (auto &C : Children) {
    // Each reply goes to one child, the first in the list with a receive queued. The rest stay in
    // Pending until a receive turns up. Both queues are tested again after each signal, as a
    // notify function may have changed them.
    while (!Pending.empty() && !C->Receives.empty()) {
      std::vector<uint8_t> Payload = Pending.front();
      Pending.pop_front();
      // UDP from the servers' port to the client's; the checksum left out, as UDP allows.
      std::vector<uint8_t> Udp = {
          0, 67, 0, 68, (uint8_t)((Payload.size() + 8) >> 8), (uint8_t)(Payload.size() + 8), 0, 0};
      // The length field counts the header: a payload of 300 gives 308, or 0x0134, stored as 0x01,
      // 0x34.
      Udp.insert(Udp.end(), Payload.begin(), Payload.end());
      // The new record is zeroed, and no IPv4 header is built, so Header stays null and
      // HeaderLength 0.
      Given_.emplace_back(sizeof(EFI_IP4_RECEIVE_DATA) + Udp.size());
      std::vector<uint8_t> &Storage = Given_.back();
      auto *Rx = reinterpret_cast<EFI_IP4_RECEIVE_DATA *>(Storage.data());
      uint8_t *Data = Storage.data() + sizeof(EFI_IP4_RECEIVE_DATA);
      memcpy(Data, Udp.data(), Udp.size());
      // Recycling frees the record at once, as an IPv4 driver does: a reader that still
      // looks at it afterwards is caught by the sanitizer builds.
      EFI_EVENT Recycle = nullptr;
      // TPL_NOTIFY is above TPL_CALLBACK, so the release runs within the signal even when the
      // reader is itself at callback level.
      Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Recycled, &Storage, &Recycle);
      Recycle_.push_back(Recycle);
      Rx->RecycleSignal = Recycle;
      Rx->DataLength = (UINT32)Udp.size();
      Rx->FragmentCount = 1;
      Rx->FragmentTable[0] = {(UINT32)Udp.size(), Data};
      EFI_IP4_COMPLETION_TOKEN *Token = C->Receives.front();
      // Reply and token have both left their queues before the signal, so code run by it cannot
      // use either twice.
      C->Receives.pop_front();
      Token->Status = EFI_SUCCESS;
      Token->Packet.RxData = Rx;
      Bs->SignalEvent(Token->Event);
    }
  }
}

}  // namespace dhcp_test
