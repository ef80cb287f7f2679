#include "Dns4Service.h"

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

Dns4Child &ChildOf(EFI_DNS4_PROTOCOL *This) {
  return *reinterpret_cast<Dns4Child *>(This);
}

bool IsZero(const EFI_IPv4_ADDRESS &A) {
  return (A.Addr[0] | A.Addr[1] | A.Addr[2] | A.Addr[3]) == 0;
}

sockaddr_in Address(const EFI_IPv4_ADDRESS &A, uint16_t Port) {
  sockaddr_in S{};
  S.sin_family = AF_INET;
  memcpy(&S.sin_addr, A.Addr, 4);
  S.sin_port = htons(Port);
  return S;
}

VOID EFIAPI RetryDue(EFI_EVENT, VOID *Context) {
  auto *Q = static_cast<Dns4Child::Query *>(Context);
  Dns4Child &C = *Q->Owner;
  for (auto It = C.Queries.begin(); It != C.Queries.end(); ++It) {
    if (&*It != Q) continue;
    if (It->Left == 0) return C.Service->Finish(C, It, EFI_TIMEOUT, nullptr);
    It->Left--;
    C.Service->Send(*It);
    return;
  }
}

EFI_STATUS EFIAPI GetModeData(EFI_DNS4_PROTOCOL *This, EFI_DNS4_MODE_DATA *Mode) {
  if (This == nullptr || Mode == nullptr) return EFI_INVALID_PARAMETER;
  Dns4Child &C = ChildOf(This);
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

EFI_STATUS EFIAPI Configure(EFI_DNS4_PROTOCOL *This, EFI_DNS4_CONFIG_DATA *Data) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Dns4Child &C = ChildOf(This);
  Dns4Service &S = *C.Service;
  if (Data == nullptr) {
    while (!C.Queries.empty()) S.Finish(C, C.Queries.begin(), EFI_ABORTED, nullptr);
    S.CloseSocket(C);
    C.Configured = false;
    C.Servers.clear();
    return EFI_SUCCESS;
  }
  if (C.Configured) return EFI_ALREADY_STARTED;
  // The servers come from the caller: this host has no other source for them.
  if (Data->DnsServerListCount == 0 || Data->DnsServerList == nullptr || Data->DnsServerListCount > 64)
    return EFI_INVALID_PARAMETER;
  if (Data->Protocol != 0 && Data->Protocol != 17) return EFI_UNSUPPORTED;
  int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Fd < 0) return EFI_OUT_OF_RESOURCES;
  // As for TCP: the station address is the source only when the host owns it.
  EFI_IPv4_ADDRESS Any{};
  bool Station = !Data->UseDefaultSetting && !IsZero(Data->StationIp);
  sockaddr_in Local = Address(Station ? Data->StationIp : Any, Data->LocalPort);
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
  C.Servers.assign(Data->DnsServerList, Data->DnsServerList + Data->DnsServerListCount);
  C.Config.DnsServerList = C.Servers.data();
  C.Configured = true;
  S.Platform().WatchDescriptor(Fd, [&C]() { C.Service->Step(C); });
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostNameToIp(EFI_DNS4_PROTOCOL *This, CHAR16 *HostName, EFI_DNS4_COMPLETION_TOKEN *Token) {
  if (This == nullptr || HostName == nullptr || Token == nullptr || Token->Event == nullptr)
    return EFI_INVALID_PARAMETER;
  Dns4Child &C = ChildOf(This);
  if (!C.Configured) return EFI_NOT_STARTED;
  for (const Dns4Child::Query &Q : C.Queries) {
    if (Q.Token == Token) return EFI_ACCESS_DENIED;
  }
  std::string Name;
  for (const CHAR16 *At = HostName; *At != 0; At++) {
    if (*At >= 0x80 || Name.size() > 255) return EFI_INVALID_PARAMETER;  // ASCII names only
    Name.push_back((char)*At);
  }
  return C.Service->StartQuery(C, Name, 1, Token);
}

// A PTR query for the address's name under in-addr.arpa.
EFI_STATUS EFIAPI IpToHostName(EFI_DNS4_PROTOCOL *This, EFI_IPv4_ADDRESS Address,
                               EFI_DNS4_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  Dns4Child &C = ChildOf(This);
  if (!C.Configured) return EFI_NOT_STARTED;
  for (const Dns4Child::Query &Q : C.Queries) {
    if (Q.Token == Token) return EFI_ACCESS_DENIED;
  }
  std::string Name;
  for (int I = 3; I >= 0; I--) Name += std::to_string(Address.Addr[I]) + ".";
  Name += "in-addr.arpa";
  return C.Service->StartQuery(C, Name, 12, Token);
}
EFI_STATUS EFIAPI GeneralLookUp(EFI_DNS4_PROTOCOL *This, CHAR8 *, UINT16, UINT16,
                                EFI_DNS4_COMPLETION_TOKEN *) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UpdateDnsCache(EFI_DNS4_PROTOCOL *This, BOOLEAN, BOOLEAN, EFI_DNS4_CACHE_ENTRY) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Poll(EFI_DNS4_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Dns4Child &C = ChildOf(This);
  if (!C.Configured) return EFI_NOT_STARTED;
  C.Service->Step(C);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Cancel(EFI_DNS4_PROTOCOL *This, EFI_DNS4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Dns4Child &C = ChildOf(This);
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
  return (*reinterpret_cast<Dns4Service **>(This + 1))->CreateChild(Handle);
}
EFI_STATUS EFIAPI SbDestroy(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle) {
  if (This == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  return (*reinterpret_cast<Dns4Service **>(This + 1))->DestroyChild(Handle);
}

}  // namespace

Dns4Service::Dns4Service(host::Platform &P, EFI_HANDLE Controller)
    : P_(P), Controller_(Controller), Binding_{{SbCreate, SbDestroy}, this} {
  static_assert(offsetof(Binding, Self) == sizeof(EFI_SERVICE_BINDING_PROTOCOL));
}

Dns4Service::~Dns4Service() {
  while (!Children_.empty()) {
    if (EFI_ERROR(DestroyChild(Children_.front()->Handle))) break;
  }
  if (Installed_)
    P_.BootServices()->UninstallMultipleProtocolInterfaces(Controller_, &gEfiDns4ServiceBindingProtocolGuid,
                                                           &Binding_.Protocol, nullptr);
}

EFI_STATUS Dns4Service::Install() {
  EFI_STATUS Status = P_.BootServices()->InstallMultipleProtocolInterfaces(
      &Controller_, &gEfiDns4ServiceBindingProtocolGuid, &Binding_.Protocol, nullptr);
  Installed_ = !EFI_ERROR(Status);
  return Status;
}

EFI_STATUS Dns4Service::CreateChild(EFI_HANDLE *Handle) {
  auto C = std::make_unique<Dns4Child>();
  C->Protocol = {GetModeData,   Configure,      HostNameToIp, IpToHostName,
                 GeneralLookUp, UpdateDnsCache, Poll,         Cancel};
  C->Service = this;
  C->Handle = *Handle;
  EFI_STATUS Status = P_.BootServices()->InstallMultipleProtocolInterfaces(&C->Handle, &gEfiDns4ProtocolGuid,
                                                                           &C->Protocol, nullptr);
  if (EFI_ERROR(Status)) return Status;
  *Handle = C->Handle;
  Children_.push_back(std::move(C));
  return EFI_SUCCESS;
}

EFI_STATUS Dns4Service::DestroyChild(EFI_HANDLE Handle) {
  for (auto It = Children_.begin(); It != Children_.end(); ++It) {
    Dns4Child &C = **It;
    if (C.Handle != Handle) continue;
    EFI_STATUS Status = P_.BootServices()->UninstallMultipleProtocolInterfaces(Handle, &gEfiDns4ProtocolGuid,
                                                                               &C.Protocol, nullptr);
    if (EFI_ERROR(Status)) return Status;
    while (!C.Queries.empty()) Finish(C, C.Queries.begin(), EFI_ABORTED, nullptr);
    CloseSocket(C);
    Children_.erase(It);
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS Dns4Service::StartQuery(Dns4Child &C, const std::string &Name, uint16_t Type,
                                   EFI_DNS4_COMPLETION_TOKEN *Token) {
  uint16_t Id = 0;
  if (getrandom(&Id, sizeof(Id), 0) != sizeof(Id)) Id = (uint16_t)(uintptr_t)Token;
  std::vector<uint8_t> Message;
  if (!BuildDnsQuery(Id, Name, Message, Type)) return EFI_INVALID_PARAMETER;
  UINT32 Retries = Token->RetryCount != 0     ? Token->RetryCount
                   : C.Config.RetryCount != 0 ? C.Config.RetryCount
                                              : kDefaultRetries;
  Token->Status = EFI_NOT_READY;
  Token->RspData.H2AData = nullptr;
  C.Queries.push_back({Token, Id, Message, Retries, nullptr, &C, Type == 12});
  Dns4Child::Query &Q = C.Queries.back();
  if (EFI_ERROR(P_.BootServices()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RetryDue, &Q,
                                               &Q.Timer))) {
    C.Queries.pop_back();
    return EFI_OUT_OF_RESOURCES;
  }
  Send(Q);
  return EFI_SUCCESS;
}

void Dns4Service::CloseSocket(Dns4Child &C) {
  if (C.Fd < 0) return;
  P_.UnwatchDescriptor(C.Fd);
  close(C.Fd);
  C.Fd = -1;
}

void Dns4Service::Send(Dns4Child::Query &Q) {
  Dns4Child &C = *Q.Owner;
  sockaddr_in Server = Address(C.Servers[0], 53);
  sendto(C.Fd, Q.Message.data(), Q.Message.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&Server),
         sizeof(Server));
  UINT32 Seconds = Q.Token->RetryInterval != 0   ? Q.Token->RetryInterval
                   : C.Config.RetryInterval != 0 ? C.Config.RetryInterval
                                                 : kDefaultInterval;
  P_.BootServices()->SetTimer(Q.Timer, TimerRelative, (UINT64)Seconds * 10000000ull);
}

void Dns4Service::Finish(Dns4Child &C, std::list<Dns4Child::Query>::iterator Q, EFI_STATUS Status,
                         VOID *Data) {
  EFI_DNS4_COMPLETION_TOKEN *Token = Q->Token;
  bool Reverse = Q->Reverse;
  P_.BootServices()->CloseEvent(Q->Timer);
  C.Queries.erase(Q);
  Token->Status = Status;
  if (Reverse)
    Token->RspData.A2HData = static_cast<DNS_ADDR_TO_HOST_DATA *>(Data);
  else
    Token->RspData.H2AData = static_cast<DNS_HOST_TO_ADDR_DATA *>(Data);
  P_.BootServices()->SignalEvent(Token->Event);
  P_.NoteTraffic();
}

void Dns4Service::Step(Dns4Child &C) {
  uint8_t Buffer[1500];
  for (int Count = 0; Count < 64 && C.Fd >= 0; Count++) {
    sockaddr_in From{};
    socklen_t Size = sizeof(From);
    ssize_t Got =
        recvfrom(C.Fd, Buffer, sizeof(Buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&From), &Size);
    if (Got < 0) break;
    // Only the server asked, from its port, answering a question of ours.
    if (memcmp(&From.sin_addr, C.Servers[0].Addr, 4) != 0 || ntohs(From.sin_port) != 53) continue;
    DnsAnswer Answer;
    if (!ParseDnsResponse(Buffer, (size_t)Got, Answer)) continue;
    for (auto It = C.Queries.begin(); It != C.Queries.end(); ++It) {
      if (It->Id != Answer.Id) continue;
      if (It->Reverse && Answer.Rcode == 0 && !Answer.Names.empty()) {
        // The caller frees the record and the name.
        const std::string &Name = Answer.Names.front();
        auto *Data = static_cast<DNS_ADDR_TO_HOST_DATA *>(P_.AllocatePool(sizeof(DNS_ADDR_TO_HOST_DATA)));
        auto *Text = static_cast<CHAR16 *>(P_.AllocatePool((Name.size() + 1) * sizeof(CHAR16)));
        if (Data == nullptr || Text == nullptr) {
          if (Data != nullptr) P_.BootServices()->FreePool(Data);
          if (Text != nullptr) P_.BootServices()->FreePool(Text);
          Finish(C, It, EFI_OUT_OF_RESOURCES, nullptr);
          break;
        }
        for (size_t I = 0; I < Name.size(); I++) Text[I] = (CHAR16)(uint8_t)Name[I];
        Text[Name.size()] = 0;
        Data->HostName = Text;
        Finish(C, It, EFI_SUCCESS, Data);
      } else if (Answer.Rcode == 3 || (Answer.Rcode == 0 && (It->Reverse || Answer.Addresses.empty()))) {
        Finish(C, It, EFI_NOT_FOUND, nullptr);
      } else if (Answer.Rcode != 0) {
        Finish(C, It, EFI_DEVICE_ERROR, nullptr);
      } else {
        // The caller frees the record and its list.
        auto *Data = static_cast<DNS_HOST_TO_ADDR_DATA *>(P_.AllocatePool(sizeof(DNS_HOST_TO_ADDR_DATA)));
        auto *List = static_cast<EFI_IPv4_ADDRESS *>(
            P_.AllocatePool(Answer.Addresses.size() * sizeof(EFI_IPv4_ADDRESS)));
        if (Data == nullptr || List == nullptr) {
          if (Data != nullptr) P_.BootServices()->FreePool(Data);
          if (List != nullptr) P_.BootServices()->FreePool(List);
          Finish(C, It, EFI_OUT_OF_RESOURCES, nullptr);
          break;
        }
        for (size_t I = 0; I < Answer.Addresses.size(); I++)
          memcpy(List[I].Addr, Answer.Addresses[I].data(), 4);
        Data->IpCount = (UINT32)Answer.Addresses.size();
        Data->IpList = List;
        Finish(C, It, EFI_SUCCESS, Data);
      }
      break;
    }
  }
}

}  // namespace host_network
