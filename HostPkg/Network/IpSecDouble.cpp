/*
 * Provides an IPsec protocol interface whose handling of packets is fixed by a mode chosen at
 * construction: it leaves packets alone, refuses them, or replaces the caller's fragments with one
 * bitwise-inverted buffer. Both protocol entry points recover the object from the interface
 * pointer and end in the same Process call. Each replacement buffer lives in a record on the
 * object's list, and the caller gets an event with it. Signalling that event frees the record; the
 * destructor closes the events still open.
 */
#include "IpSecDouble.h"

#include <cstring>

namespace host_network {

namespace {

EFI_STATUS EFIAPI ProcessExt(EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE, UINT8 IpVer, VOID *IpHead, UINT8 *,
                             VOID **Options, UINT32 *OptionsLength, EFI_IPSEC_FRAGMENT_DATA **Table,
                             UINT32 *Count, EFI_IPSEC_TRAFFIC_DIR Direction, EFI_EVENT *Recycle) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // The object pointer is stored directly behind the protocol structure, so one step past This
  // reads it.
  return (*reinterpret_cast<IpSecDouble **>(This + 1))
      ->Process(IpVer, IpHead, Options, OptionsLength, Table, Count, Direction, Recycle);
}

EFI_STATUS EFIAPI ProcessWhole(EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE, UINT8 IpVer, VOID *IpHead, UINT8 *,
                               VOID *, UINT32, EFI_IPSEC_FRAGMENT_DATA **Table, UINT32 *Count,
                               EFI_IPSEC_TRAFFIC_DIR Direction, EFI_EVENT *Recycle) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return (*reinterpret_cast<IpSecDouble **>(This + 1))
      ->Process(IpVer, IpHead, nullptr, nullptr, Table, Count, Direction, Recycle);
}

}  // namespace

// Runs when the caller signals the recycle event. Owner is read first because removing the record
// destroys what G points to. Records are matched by address, so packets with equal contents are
// not confused.
VOID EFIAPI IpSecRecycled(EFI_EVENT Event, VOID *Context) {
  auto *G = static_cast<IpSecDouble::Given *>(Context);
  IpSecDouble *Owner = G->Owner;
  Owner->P_.BootServices()->CloseEvent(Event);
  Owner->Given_.remove_if([G](const IpSecDouble::Given &Item) { return &Item == G; });
}

// Matches whole names, case included; on an unknown name it returns false and leaves Mode
// unchanged.
bool ParseIpSecMode(const std::string &Text, IpSecMode &Mode) {
  static const std::pair<const char *, IpSecMode> Names[] = {{"pass", IpSecMode::Pass},
                                                             {"fragments", IpSecMode::Fragments},
                                                             {"tunnel", IpSecMode::Tunnel},
                                                             {"fail", IpSecMode::Fail},
                                                             {"off", IpSecMode::Off}};
  for (const auto &Name : Names) {
    if (Text == Name.first) {
      Mode = Name.second;
      return true;
    }
  }
  return false;
}

IpSecDouble::IpSecDouble(host::Platform &P, IpSecMode Mode)
    : P_(P), Mode_(Mode), Interface_{{ProcessExt, ProcessWhole, nullptr, Mode == IpSecMode::Off}, this} {
  // The entry points rely on this layout: padding before Self would make This + 1 read the wrong
  // bytes.
  static_assert(offsetof(Interface, Self) == sizeof(EFI_IPSEC2_PROTOCOL));
}

IpSecDouble::~IpSecDouble() {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  if (Handle_ != nullptr)
    Bs->UninstallMultipleProtocolInterfaces(Handle_, &gEfiIpSec2ProtocolGuid, &Interface_.Protocol, nullptr);
  for (Given &G : Given_) Bs->CloseEvent(G.Event);
  if (Interface_.Protocol.DisabledEvent != nullptr) Bs->CloseEvent(Interface_.Protocol.DisabledEvent);
}

EFI_STATUS IpSecDouble::Install() {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  // Created before the install so that whoever finds the protocol sees a valid event. If the
  // install fails, the destructor still closes it.
  EFI_STATUS Status = Bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Interface_.Protocol.DisabledEvent);
  if (EFI_ERROR(Status)) return Status;
  return Bs->InstallMultipleProtocolInterfaces(&Handle_, &gEfiIpSec2ProtocolGuid, &Interface_.Protocol,
                                               nullptr);
}

EFI_STATUS IpSecDouble::Process(UINT8 IpVer, VOID *IpHead, VOID **, UINT32 *, EFI_IPSEC_FRAGMENT_DATA **Table,
                                UINT32 *Count, EFI_IPSEC_TRAFFIC_DIR Direction, EFI_EVENT *Recycle) {
  if (Table == nullptr || Count == nullptr || (*Count != 0 && *Table == nullptr) || Recycle == nullptr ||
      Direction > EfiIPsecOutBound || (IpVer != 4 && IpVer != 6))
    return EFI_INVALID_PARAMETER;
  // Direction was range-checked above, so it can index the counters. Calls that are passed or
  // refused count too.
  Calls_[Direction]++;
  switch (Mode_) {
    case IpSecMode::Pass:
    case IpSecMode::Off:
      // Table, Count and Recycle stay untouched, so the caller keeps its own fragments and has no
      // event to signal.
      return EFI_SUCCESS;
    case IpSecMode::Fail:
      return EFI_ACCESS_DENIED;
    case IpSecMode::Fragments:
    case IpSecMode::Tunnel:
      break;
  }
  Given_.push_back({this, nullptr, {}, {}});
  Given &G = Given_.back();
  size_t HeaderSize = 0;
  if (Mode_ == IpSecMode::Tunnel && IpHead != nullptr) {
    // The caller's header (IPv4: its length field; IPv6: the 40 fixed bytes) in front.
    const uint8_t *Head = static_cast<const uint8_t *>(IpHead);
    // The low four bits of an IPv4 header's first byte count 32-bit words: 0x45 gives 5 * 4 = 20
    // bytes.
    HeaderSize = IpVer == 4 ? (size_t)(Head[0] & 0x0F) * 4 : 40;
    G.Data.assign(Head, Head + HeaderSize);
  }
  for (UINT32 Index = 0; Index < *Count; Index++) {
    const EFI_IPSEC_FRAGMENT_DATA &F = (*Table)[Index];
    if (F.FragmentLength != 0 && F.FragmentBuffer == nullptr) {
      Given_.pop_back();
      return EFI_INVALID_PARAMETER;
    }
    const uint8_t *Bytes = static_cast<const uint8_t *>(F.FragmentBuffer);
    // Payload bytes are inverted, 0x0F becoming 0xF0, while a header copied in front stays as it
    // was.
    for (UINT32 At = 0; At < F.FragmentLength; At++) G.Data.push_back((uint8_t)~Bytes[At]);
  }
  if (Mode_ == IpSecMode::Tunnel && IpHead != nullptr) memset(IpHead, 0, HeaderSize);
  EFI_STATUS Status =
      P_.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, IpSecRecycled, &G, &G.Event);
  if (EFI_ERROR(Status)) {
    Given_.pop_back();
    return EFI_OUT_OF_RESOURCES;
  }
  // The fragment points into G.Data, so the caller may use it until it signals the event. With no
  // input fragments and no header, the result is one fragment of length 0.
  G.Fragment = {(UINT32)G.Data.size(), G.Data.data()};
  *Table = &G.Fragment;
  *Count = 1;
  *Recycle = G.Event;
  return EFI_SUCCESS;
}

}  // namespace host_network
