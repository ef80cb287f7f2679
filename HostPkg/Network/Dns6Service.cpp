#include "Dns6Service.h"

#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DnsMessage.h"

namespace host_network {

namespace {

// Retries and seconds between them when neither the token nor the configuration says.
constexpr UINT32 kDefaultRetries = 2, kDefaultInterval = 2;

Dns6Child &ChildOf(EFI_DNS6_PROTOCOL *This) {
  return *reinterpret_cast<Dns6Child *>(This);
}

bool IsZero(const EFI_IPv6_ADDRESS &A) {
  static const EFI_IPv6_ADDRESS Zero{};
  return memcmp(A.Addr, Zero.Addr, 16) == 0;
}

sockaddr_in6 Address(const EFI_IPv6_ADDRESS &A, uint16_t Port) {
  sockaddr_in6 S{};
  S.sin6_family = AF_INET6;
  memcpy(&S.sin6_addr, A.Addr, 16);
  S.sin6_port = htons(Port);
  return S;
}

VOID EFIAPI RetryDue(EFI_EVENT, VOID *Context) {
  auto *Q = static_cast<Dns6Child::Query *>(Context);
  Dns6Child &C = *Q->Owner;
  for (auto It = C.Queries.begin(); It != C.Queries.end(); ++It) {
    if (&*It != Q) continue;
    if (It->Left == 0) return C.Service->Finish(C, It, EFI_TIMEOUT, nullptr);
    It->Left--;
    C.Service->Send(*It);
    return;
  }
}

EFI_STATUS EFIAPI GetModeData(EFI_DNS6_PROTOCOL *This, EFI_DNS6_MODE_DATA *Mode) {
  if (This == nullptr || Mode == nullptr) return EFI_INVALID_PARAMETER;
  Dns6Child &C = ChildOf(This);
  if (!C.Configured) return EFI_NOT_STARTED;
  memset(Mode, 0, sizeof(*Mode));
  Mode->DnsConfigData = C.Config;
  Mode->DnsServerCount = (UINT32)C.Servers.size();
  // The caller owns the list it is handed and frees it, as the interface says: a copy
  // in pool, never the child's own.
  Mode->DnsServerList = nullptr;
  if (!C.Servers.empty()) {
    void *List = nullptr;
    size_t Bytes = C.Servers.size() * sizeof(C.Servers[0]);
    if (EFI_ERROR(C.Service->Platform().BootServices()->AllocatePool(EfiBootServicesData, Bytes, &List)))
      return EFI_OUT_OF_RESOURCES;
    memcpy(List, C.Servers.data(), Bytes);
    Mode->DnsServerList = static_cast<decltype(Mode->DnsServerList)>(List);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Configure(EFI_DNS6_PROTOCOL *This, EFI_DNS6_CONFIG_DATA *Data) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Dns6Child &C = ChildOf(This);
  Dns6Service &S = *C.Service;
  if (Data == nullptr) {
    while (!C.Queries.empty()) S.Finish(C, C.Queries.begin(), EFI_ABORTED, nullptr);
    S.CloseSocket(C);
    C.Configured = false;
    C.Servers.clear();
    return EFI_SUCCESS;
  }
  if (C.Configured) return EFI_ALREADY_STARTED;
  // The servers come from the caller: this host has no other source for them.
  if (Data->DnsServerCount == 0 || Data->DnsServerList == nullptr || Data->DnsServerCount > 64)
    return EFI_INVALID_PARAMETER;
  if (Data->Protocol != 0 && Data->Protocol != 17) return EFI_UNSUPPORTED;
  int Fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Fd < 0) return EFI_OUT_OF_RESOURCES;
  // As for TCP: the station address is the source only when the host owns it.
  EFI_IPv6_ADDRESS Any{};
  bool Station = !IsZero(Data->StationIp);
  sockaddr_in6 Local = Address(Station ? Data->StationIp : Any, Data->LocalPort);
  int Bound = bind(Fd, reinterpret_cast<sockaddr *>(&Local), sizeof(Local));
  if (Bound != 0 && errno == EADDRNOTAVAIL && Station) {
    Local = Address(Any, Data->LocalPort);
    Bound = bind(Fd, reinterpret_cast<sockaddr *>(&Local), sizeof(Local));
  }
  if (Bound != 0) {
    close(Fd);
    return EFI_ACCESS_DENIED;
  }
  C.Fd = Fd;
  C.Config = *Data;
  C.Servers.assign(Data->DnsServerList, Data->DnsServerList + Data->DnsServerCount);
  C.Config.DnsServerList = C.Servers.data();
  C.Configured = true;
  S.Platform().WatchDescriptor(Fd, [&C]() { C.Service->Step(C); });
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostNameToIp(EFI_DNS6_PROTOCOL *This, CHAR16 *HostName, EFI_DNS6_COMPLETION_TOKEN *Token) {
  if (This == nullptr || HostName == nullptr || Token == nullptr || Token->Event == nullptr)
    return EFI_INVALID_PARAMETER;
  Dns6Child &C = ChildOf(This);
  if (!C.Configured) return EFI_NOT_STARTED;
  for (const Dns6Child::Query &Q : C.Queries) {
    if (Q.Token == Token) return EFI_ACCESS_DENIED;
  }
  std::string Name;
  for (const CHAR16 *At = HostName; *At != 0; At++) {
    if (*At >= 0x80 || Name.size() > 255) return EFI_INVALID_PARAMETER;  // ASCII names only
    Name.push_back((char)*At);
  }
  uint16_t Id = 0;
  if (getrandom(&Id, sizeof(Id), 0) != sizeof(Id)) Id = (uint16_t)(uintptr_t)Token;
  std::vector<uint8_t> Message;
  if (!BuildDnsQuery(Id, Name, Message, 28)) return EFI_INVALID_PARAMETER;
  UINT32 Retries = Token->RetryCount != 0     ? Token->RetryCount
                   : C.Config.RetryCount != 0 ? C.Config.RetryCount
                                              : kDefaultRetries;
  Token->Status = EFI_NOT_READY;
  Token->RspData.H2AData = nullptr;
  C.Queries.push_back({Token, Id, Message, Retries, nullptr, &C});
  Dns6Child::Query &Q = C.Queries.back();
  EFI_BOOT_SERVICES *Bs = C.Service->Platform().BootServices();
  if (EFI_ERROR(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RetryDue, &Q, &Q.Timer))) {
    C.Queries.pop_back();
    return EFI_OUT_OF_RESOURCES;
  }
  C.Service->Send(Q);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IpToHostName(EFI_DNS6_PROTOCOL *This, EFI_IPv6_ADDRESS, EFI_DNS6_COMPLETION_TOKEN *) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GeneralLookUp(EFI_DNS6_PROTOCOL *This, CHAR8 *, UINT16, UINT16,
                                EFI_DNS6_COMPLETION_TOKEN *) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UpdateDnsCache(EFI_DNS6_PROTOCOL *This, BOOLEAN, BOOLEAN, EFI_DNS6_CACHE_ENTRY) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Poll(EFI_DNS6_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Dns6Child &C = ChildOf(This);
  if (!C.Configured) return EFI_NOT_STARTED;
  C.Service->Step(C);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Cancel(EFI_DNS6_PROTOCOL *This, EFI_DNS6_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Dns6Child &C = ChildOf(This);
  if (!C.Configured) return EFI_NOT_STARTED;
  bool Found = false;
  for (auto It = C.Queries.begin(); It != C.Queries.end();) {
    auto Next = std::next(It);
    if (Token == nullptr || It->Token == Token) {
      C.Service->Finish(C, It, EFI_ABORTED, nullptr);
      Found = true;
    }
    It = Next;
  }
  return Found || Token == nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI SbCreate(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle) {
  if (This == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  return (*reinterpret_cast<Dns6Service **>(This + 1))->CreateChild(Handle);
}
EFI_STATUS EFIAPI SbDestroy(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle) {
  if (This == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  return (*reinterpret_cast<Dns6Service **>(This + 1))->DestroyChild(Handle);
}

}  // namespace

Dns6Service::Dns6Service(host::Platform &P, EFI_HANDLE Controller)
    : P_(P), Controller_(Controller), Binding_{{SbCreate, SbDestroy}, this} {
  static_assert(offsetof(Binding, Self) == sizeof(EFI_SERVICE_BINDING_PROTOCOL));
}

Dns6Service::~Dns6Service() {
  while (!Children_.empty()) {
    if (EFI_ERROR(DestroyChild(Children_.front()->Handle))) break;
  }
  if (Installed_)
    P_.BootServices()->UninstallMultipleProtocolInterfaces(Controller_, &gEfiDns6ServiceBindingProtocolGuid,
                                                           &Binding_.Protocol, nullptr);
}

EFI_STATUS Dns6Service::Install() {
  EFI_STATUS Status = P_.BootServices()->InstallMultipleProtocolInterfaces(
      &Controller_, &gEfiDns6ServiceBindingProtocolGuid, &Binding_.Protocol, nullptr);
  Installed_ = !EFI_ERROR(Status);
  return Status;
}

EFI_STATUS Dns6Service::CreateChild(EFI_HANDLE *Handle) {
  auto C = std::make_unique<Dns6Child>();
  C->Protocol = {GetModeData,   Configure,      HostNameToIp, IpToHostName,
                 GeneralLookUp, UpdateDnsCache, Poll,         Cancel};
  C->Service = this;
  C->Handle = *Handle;
  EFI_STATUS Status = P_.BootServices()->InstallMultipleProtocolInterfaces(&C->Handle, &gEfiDns6ProtocolGuid,
                                                                           &C->Protocol, nullptr);
  if (EFI_ERROR(Status)) return Status;
  *Handle = C->Handle;
  Children_.push_back(std::move(C));
  return EFI_SUCCESS;
}

EFI_STATUS Dns6Service::DestroyChild(EFI_HANDLE Handle) {
  for (auto It = Children_.begin(); It != Children_.end(); ++It) {
    Dns6Child &C = **It;
    if (C.Handle != Handle) continue;
    EFI_STATUS Status = P_.BootServices()->UninstallMultipleProtocolInterfaces(Handle, &gEfiDns6ProtocolGuid,
                                                                               &C.Protocol, nullptr);
    if (EFI_ERROR(Status)) return Status;
    while (!C.Queries.empty()) Finish(C, C.Queries.begin(), EFI_ABORTED, nullptr);
    CloseSocket(C);
    Children_.erase(It);
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

void Dns6Service::CloseSocket(Dns6Child &C) {
  if (C.Fd < 0) return;
  P_.UnwatchDescriptor(C.Fd);
  close(C.Fd);
  C.Fd = -1;
}

void Dns6Service::Send(Dns6Child::Query &Q) {
  Dns6Child &C = *Q.Owner;
  sockaddr_in6 Server = Address(C.Servers[0], 53);
  sendto(C.Fd, Q.Message.data(), Q.Message.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&Server),
         sizeof(Server));
  UINT32 Seconds = Q.Token->RetryInterval != 0   ? Q.Token->RetryInterval
                   : C.Config.RetryInterval != 0 ? C.Config.RetryInterval
                                                 : kDefaultInterval;
  P_.BootServices()->SetTimer(Q.Timer, TimerRelative, (UINT64)Seconds * 10000000ull);
}

void Dns6Service::Finish(Dns6Child &C, std::list<Dns6Child::Query>::iterator Q, EFI_STATUS Status,
                         DNS6_HOST_TO_ADDR_DATA *Data) {
  EFI_DNS6_COMPLETION_TOKEN *Token = Q->Token;
  P_.BootServices()->CloseEvent(Q->Timer);
  C.Queries.erase(Q);
  Token->Status = Status;
  Token->RspData.H2AData = Data;
  P_.BootServices()->SignalEvent(Token->Event);
  P_.NoteTraffic();
}

void Dns6Service::Step(Dns6Child &C) {
  uint8_t Buffer[1500];
  for (int Count = 0; Count < 64 && C.Fd >= 0; Count++) {
    sockaddr_in6 From{};
    socklen_t Size = sizeof(From);
    ssize_t Got =
        recvfrom(C.Fd, Buffer, sizeof(Buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&From), &Size);
    if (Got < 0) break;
    // Only the server asked, from its port, answering a question of ours.
    if (memcmp(&From.sin6_addr, C.Servers[0].Addr, 16) != 0 || ntohs(From.sin6_port) != 53) continue;
    DnsAnswer Answer;
    if (!ParseDnsResponse(Buffer, (size_t)Got, Answer)) continue;
    for (auto It = C.Queries.begin(); It != C.Queries.end(); ++It) {
      if (It->Id != Answer.Id) continue;
      if (Answer.Rcode == 3 || (Answer.Rcode == 0 && Answer.Addresses6.empty())) {
        Finish(C, It, EFI_NOT_FOUND, nullptr);
      } else if (Answer.Rcode != 0) {
        Finish(C, It, EFI_DEVICE_ERROR, nullptr);
      } else {
        // The caller frees the record and its list.
        auto *Data = static_cast<DNS6_HOST_TO_ADDR_DATA *>(P_.AllocatePool(sizeof(DNS6_HOST_TO_ADDR_DATA)));
        auto *List = static_cast<EFI_IPv6_ADDRESS *>(
            P_.AllocatePool(Answer.Addresses6.size() * sizeof(EFI_IPv6_ADDRESS)));
        if (Data == nullptr || List == nullptr) {
          if (Data != nullptr) P_.BootServices()->FreePool(Data);
          if (List != nullptr) P_.BootServices()->FreePool(List);
          Finish(C, It, EFI_OUT_OF_RESOURCES, nullptr);
          break;
        }
        for (size_t I = 0; I < Answer.Addresses6.size(); I++)
          memcpy(List[I].Addr, Answer.Addresses6[I].data(), 16);
        Data->IpCount = (UINT32)Answer.Addresses6.size();
        Data->IpList = List;
        Finish(C, It, EFI_SUCCESS, Data);
      }
      break;
    }
  }
}

}  // namespace host_network
