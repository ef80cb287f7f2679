// DNS over the host's UDP sockets, for either address family: a service binding on a
// controller whose children send A or AAAA queries (and PTR queries for IpToHostName)
// to the first configured server (port 53), retrying after RetryInterval seconds
// RetryCount times, and a cache per controller that UpdateDnsCache fills and empties
// and that children configured with EnableDnsCache answer from and add their answers
// to. A family (Dns4Family, Dns6Family) names the protocol's types and how its
// addresses are bound, compared and reversed.
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/ServiceBinding.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "DnsMessage.h"

namespace host_network {

// Declared ahead because a child points to its service while the service's own code needs the
// child's full type.
template <class F>
class DnsService;

// One child's state: the interface handed to the caller, its configuration, its socket and the
// queries waiting for an answer. It must not move once installed, since callers hold the address
// of Protocol and the descriptor watch holds a reference to the child.
template <class F>
struct DnsChild {
  typename F::Protocol Protocol;  // first
  DnsService<F> *Service = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Configured = false;
  typename F::Config Config{};
  // Config's server list points into this vector once configured, so the two must change together.
  std::vector<typename F::Address> Servers;
  int Fd = -1;
  struct Query {
    typename F::Token *Token;
    // Ties a datagram to its query; resends keep the same id, so a late answer to an earlier copy
    // still counts.
    uint16_t Id;
    std::vector<uint8_t> Message;
    UINT32 Left;  // retries left
    // Null for an entry made to answer from the cache, which Step passes over.
    EFI_EVENT Timer;
    DnsChild *Owner;
    bool Reverse;      // a PTR query of IpToHostName
    std::string Name;  // the name asked for, lower case (for the cache)
  };
  // A list, because each timer event holds its query's address, which must stay put while others
  // come and go.
  std::list<Query> Queries;
};

template <class F>
class DnsService {
 public:
  using Child = DnsChild<F>;
  using Address = typename F::Address;
  using Token = typename F::Token;
  // Retries and seconds between them when neither the token nor the configuration says.
  static constexpr UINT32 kDefaultRetries = 2, kDefaultInterval = 2;
  // Cache entries at most; beyond them an answer is not kept and an update is refused.
  static constexpr size_t kCacheLimit = 256;

  DnsService(host::Platform &P, EFI_HANDLE Controller)
      : P_(P), Controller_(Controller), Binding_{{SbCreate, SbDestroy}, this} {
    // SbCreate and SbDestroy find the service right behind the protocol structure, so there must
    // be no padding between the two.
    static_assert(offsetof(Binding, Self) == sizeof(EFI_SERVICE_BINDING_PROTOCOL));
  }
  ~DnsService() {
    while (!Children_.empty()) {
      // A child whose protocol cannot be uninstalled stays at the front, so without this break the
      // loop would never end.
      if (EFI_ERROR(DestroyChild(Children_.front()->Handle))) break;
    }
    if (Installed_)
      P_.BootServices()->UninstallMultipleProtocolInterfaces(Controller_, &F::BindingGuid(),
                                                             &Binding_.Protocol, nullptr);
  }
  EFI_STATUS Install() {
    EFI_STATUS Status = P_.BootServices()->InstallMultipleProtocolInterfaces(&Controller_, &F::BindingGuid(),
                                                                             &Binding_.Protocol, nullptr);
    // Remembered so that the destructor uninstalls only a binding that was really installed.
    Installed_ = !EFI_ERROR(Status);
    return Status;
  }
  EFI_STATUS CreateChild(EFI_HANDLE *Handle) {
    auto C = std::make_unique<Child>();
    C->Protocol = {GetModeData,   Configure,      HostNameToIp, IpToHostName,
                   GeneralLookUp, UpdateDnsCache, Poll,         Cancel};
    C->Service = this;
    // A null handle has the install make a new one; any other gets the protocol added to it. The
    // caller's variable is written only on success.
    C->Handle = *Handle;
    EFI_STATUS Status = P_.BootServices()->InstallMultipleProtocolInterfaces(&C->Handle, &F::ProtocolGuid(),
                                                                             &C->Protocol, nullptr);
    if (EFI_ERROR(Status)) return Status;
    *Handle = C->Handle;
    // The installed interface lies inside the child, so the service must own it from here until
    // DestroyChild uninstalls it.
    Children_.push_back(std::move(C));
    return EFI_SUCCESS;
  }
  EFI_STATUS DestroyChild(EFI_HANDLE Handle) {
    for (auto It = Children_.begin(); It != Children_.end(); ++It) {
      Child &C = **It;
      if (C.Handle != Handle) continue;
      // Uninstalled before anything is torn down: if the firmware refuses because the protocol is
      // in use, the child goes on working unchanged.
      EFI_STATUS Status = P_.BootServices()->UninstallMultipleProtocolInterfaces(Handle, &F::ProtocolGuid(),
                                                                                 &C.Protocol, nullptr);
      if (EFI_ERROR(Status)) return Status;
      Unconfigure(C);
      Children_.erase(It);
      return EFI_SUCCESS;
    }
    return EFI_INVALID_PARAMETER;
  }

 private:
  // One record holds one address, so a name with two addresses takes two records, each with its
  // own expiry.
  struct CacheRecord {
    std::string Name;  // lower case
    Address Ip;
    uint64_t Expires;  // platform time
  };

  // Valid because Protocol is the child's first member; moving it would break every entry point
  // that takes This.
  static Child &ChildOf(typename F::Protocol *This) { return *reinterpret_cast<Child *>(This); }
  static bool Same(const Address &A, const Address &B) { return memcmp(&A, &B, sizeof(Address)) == 0; }
  static bool IsZero(const Address &A) { return Same(A, Address{}); }

  // An ASCII name of at most 255 characters; false for anything else.
  static bool AsciiName(const CHAR16 *Text, std::string &Name) {
    Name.clear();
    for (const CHAR16 *At = Text; *At != 0; At++) {
      if (*At >= 0x80 || Name.size() > 255) return false;
      Name.push_back((char)*At);
    }
    return true;
  }
  // The cache's key of a name: DNS names compare without case.
  static std::string Key(std::string Name) {
    // Only A to Z change, whatever the locale: "Host.Example" is kept as "host.example".
    for (char &Ch : Name) Ch = (char)(Ch >= 'A' && Ch <= 'Z' ? Ch + 32 : Ch);
    return Name;
  }

  static EFI_STATUS EFIAPI GetModeData(typename F::Protocol *This, typename F::Mode *Mode) {
    if (This == nullptr || Mode == nullptr) return EFI_INVALID_PARAMETER;
    Child &C = ChildOf(This);
    // An unconfigured child has no servers to report, so the copies below are never of zero size.
    if (!C.Configured) return EFI_NOT_STARTED;
    DnsService &S = *C.Service;
    memset(Mode, 0, sizeof(*Mode));
    Mode->DnsConfigData = C.Config;
    Mode->DnsServerCount = (UINT32)C.Servers.size();
    // The caller owns the lists it is handed and frees them, as the interface says:
    // copies in pool, never the child's own. The cache list is one pool block holding
    // its entries, then their addresses and names.
    size_t Bytes = C.Servers.size() * sizeof(Address);
    auto *Servers = static_cast<Address *>(S.P_.AllocatePool(Bytes));
    if (Servers == nullptr) return EFI_OUT_OF_RESOURCES;
    memcpy(Servers, C.Servers.data(), Bytes);
    Mode->DnsServerList = Servers;
    S.DropExpired();
    // The memset above already left the cache count zero and its list null.
    if (S.Cache_.empty()) return EFI_SUCCESS;
    size_t Total = S.Cache_.size() * (sizeof(typename F::CacheEntry) + sizeof(Address));
    // Names are stored as CHAR16 with a terminator: "a.b" takes (3 + 1) * 2 = 8 bytes.
    for (const CacheRecord &R : S.Cache_) Total += (R.Name.size() + 1) * sizeof(CHAR16);
    auto *Block = static_cast<uint8_t *>(S.P_.AllocatePool(Total));
    if (Block == nullptr) {
      // The caller frees nothing after an error, so the server list already allocated is given
      // back here.
      S.P_.BootServices()->FreePool(Servers);
      Mode->DnsServerList = nullptr;
      return EFI_OUT_OF_RESOURCES;
    }
    auto *Entries = reinterpret_cast<typename F::CacheEntry *>(Block);
    // Entries, then addresses, then text: the parts with the strictest alignment come first, so
    // each one starts aligned without padding.
    auto *Ips = reinterpret_cast<Address *>(Block + S.Cache_.size() * sizeof(typename F::CacheEntry));
    auto *Text = reinterpret_cast<CHAR16 *>(Ips + S.Cache_.size());
    size_t Index = 0;
    uint64_t Now = S.P_.Now();
    for (const CacheRecord &R : S.Cache_) {
      Ips[Index] = R.Ip;
      Entries[Index].IpAddress = &Ips[Index];
      Entries[Index].HostName = Text;
      for (char Ch : R.Name) *Text++ = (CHAR16)(uint8_t)Ch;
      *Text++ = 0;
      // The seconds left, at least one while it is there.
      uint64_t Left = (R.Expires - Now + 9999999) / 10000000;
      // Seconds are rounded up, so 1.5 s left is reported as 2, and a value too large for the
      // field is held at its maximum.
      Entries[Index].Timeout = (UINT32)(Left > 0xFFFFFFFF ? 0xFFFFFFFF : Left < 1 ? 1 : Left);
      Index++;
    }
    Mode->DnsCacheCount = (UINT32)S.Cache_.size();
    Mode->DnsCacheList = Entries;
    return EFI_SUCCESS;
  }

  static void Unconfigure(Child &C) {
    while (!C.Queries.empty()) C.Service->Finish(C, C.Queries.begin(), EFI_ABORTED, nullptr);
    // The queries are finished first, so their tokens are signalled as aborted before the socket
    // goes. On a child never configured each step finds nothing to do. The cache stays, as it
    // belongs to the service.
    C.Service->CloseSocket(C);
    C.Configured = false;
    C.Servers.clear();
  }

  static EFI_STATUS EFIAPI Configure(typename F::Protocol *This, typename F::Config *Data) {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    Child &C = ChildOf(This);
    DnsService &S = *C.Service;
    if (Data == nullptr) {
      Unconfigure(C);
      return EFI_SUCCESS;
    }
    // A new configuration needs a Configure with null first, which also aborts the queries still
    // waiting.
    if (C.Configured) return EFI_ALREADY_STARTED;
    // The servers come from the caller: this host has no other source for them.
    size_t Count = F::ServerCount(*Data);
    // All the servers are kept and reported by GetModeData, though Send asks only the first.
    if (Count == 0 || F::ServerList(*Data) == nullptr || Count > 64) return EFI_INVALID_PARAMETER;
    if (Data->Protocol != 0 && Data->Protocol != 17) return EFI_UNSUPPORTED;
    // Non-blocking, because Step reads until nothing is left and must then return.
    int Fd = socket(F::kFamily, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Fd < 0) return EFI_OUT_OF_RESOURCES;
    // As for TCP: the station address is the source only when the host owns it.
    Address Station{};
    bool Given = F::Station(*Data, Station);
    auto Local = F::SocketAddress(Given ? Station : Address{}, Data->LocalPort);
    int Bound = bind(Fd, reinterpret_cast<sockaddr *>(&Local), sizeof(Local));
    // Only an address the host does not own falls back to the wildcard. Other failures, such as a
    // port already taken, are reported as EFI_ACCESS_DENIED. A LocalPort of zero lets the host
    // choose.
    if (Bound != 0 && errno == EADDRNOTAVAIL && Given) {
      Local = F::SocketAddress(Address{}, Data->LocalPort);
      Bound = bind(Fd, reinterpret_cast<sockaddr *>(&Local), sizeof(Local));
    }
    if (Bound != 0) {
      close(Fd);
      return EFI_ACCESS_DENIED;
    }
    C.Fd = Fd;
    C.Config = *Data;
    C.Servers.assign(F::ServerList(*Data), F::ServerList(*Data) + Count);
    // The copied configuration still points at the caller's list, which may go after this call;
    // from here it points at the child's own.
    F::SetServerList(C.Config, C.Servers.data());
    C.Configured = true;
    // The watch keeps a reference to the child, so CloseSocket must remove it before the child is
    // freed.
    S.P_.WatchDescriptor(Fd, [&C]() { C.Service->Step(C); });
    return EFI_SUCCESS;
  }

  // The checks shared by both kinds of lookup. A token needs an event, the only sign of
  // completion, and can serve one query at a time, since Cancel finds queries by their token.
  static EFI_STATUS Prepare(typename F::Protocol *This, Token *T) {
    if (This == nullptr || T == nullptr || T->Event == nullptr) return EFI_INVALID_PARAMETER;
    Child &C = ChildOf(This);
    if (!C.Configured) return EFI_NOT_STARTED;
    for (const typename Child::Query &Q : C.Queries) {
      if (Q.Token == T) return EFI_ACCESS_DENIED;
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI HostNameToIp(typename F::Protocol *This, CHAR16 *HostName, Token *T) {
    EFI_STATUS Status = HostName == nullptr ? EFI_INVALID_PARAMETER : Prepare(This, T);
    if (EFI_ERROR(Status)) return Status;
    std::string Name;
    if (!AsciiName(HostName, Name)) return EFI_INVALID_PARAMETER;  // ASCII names only
    Child &C = ChildOf(This);
    // The lower-case key is used for the cache alone; the query itself carries the name as the
    // caller wrote it.
    if (C.Config.EnableDnsCache && C.Service->AnswerFromCache(C, Key(Name), T)) return EFI_SUCCESS;
    return C.Service->StartQuery(C, Name, F::kQueryType, T);
  }

  // A PTR query for the address's name (in-addr.arpa or ip6.arpa).
  static EFI_STATUS EFIAPI IpToHostName(typename F::Protocol *This, Address Ip, Token *T) {
    EFI_STATUS Status = Prepare(This, T);
    if (EFI_ERROR(Status)) return Status;
    // Type 12 is PTR. The cache is not consulted, so each reverse lookup goes to the server.
    return ChildOf(This).Service->StartQuery(ChildOf(This), F::ReverseName(Ip), 12, T);
  }

  static EFI_STATUS EFIAPI GeneralLookUp(typename F::Protocol *This, CHAR8 *, UINT16, UINT16, Token *) {
    return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
  }

  // Adds an entry (EFI_ACCESS_DENIED when it is there and Override is not given, which
  // renews its time-out) or deletes it (EFI_NOT_FOUND when it is not there).
  static EFI_STATUS EFIAPI UpdateDnsCache(typename F::Protocol *This, BOOLEAN DeleteFlag, BOOLEAN Override,
                                          typename F::CacheEntry Entry) {
    // A zero time-out is accepted only for a deletion, where it plays no part.
    if (This == nullptr || Entry.HostName == nullptr || Entry.IpAddress == nullptr ||
        (!DeleteFlag && Entry.Timeout == 0))
      return EFI_INVALID_PARAMETER;
    std::string Name;
    if (!AsciiName(Entry.HostName, Name) || Name.empty()) return EFI_INVALID_PARAMETER;
    Name = Key(Name);
    DnsService &S = *ChildOf(This).Service;
    // Expired records go first, so they neither block an addition as duplicates nor take up room
    // under the limit.
    S.DropExpired();
    for (auto It = S.Cache_.begin(); It != S.Cache_.end(); ++It) {
      // A match needs name and address both, so another address for a known name is added as a new
      // record.
      if (It->Name != Name || !Same(It->Ip, *Entry.IpAddress)) continue;
      if (DeleteFlag) {
        S.Cache_.erase(It);
        return EFI_SUCCESS;
      }
      if (!Override) return EFI_ACCESS_DENIED;
      // Counted from now, not added to the time left: a time-out of 30 becomes 300000000 units of
      // 100 ns.
      It->Expires = S.P_.Now() + (uint64_t)Entry.Timeout * 10000000ull;
      return EFI_SUCCESS;
    }
    if (DeleteFlag) return EFI_NOT_FOUND;
    if (S.Cache_.size() >= kCacheLimit) return EFI_OUT_OF_RESOURCES;
    S.Cache_.push_back({Name, *Entry.IpAddress, S.P_.Now() + (uint64_t)Entry.Timeout * 10000000ull});
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Poll(typename F::Protocol *This) {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    Child &C = ChildOf(This);
    if (!C.Configured) return EFI_NOT_STARTED;
    // The same work the descriptor watch does, for callers that wait in a loop; it does not block
    // when nothing has arrived.
    C.Service->Step(C);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Cancel(typename F::Protocol *This, Token *T) {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    Child &C = ChildOf(This);
    if (!C.Configured) return EFI_NOT_STARTED;
    bool Found = false;
    for (auto It = C.Queries.begin(); It != C.Queries.end();) {
      // Finish erases the query, so the following position is taken beforehand.
      auto Next = std::next(It);
      if (T == nullptr || It->Token == T) {
        C.Service->Finish(C, It, EFI_ABORTED, nullptr);
        Found = true;
      }
      It = Next;
    }
    // Cancelling everything succeeds even with nothing waiting; a given token that is not in
    // progress is reported as not found.
    return Found || T == nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI SbCreate(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle) {
    if (This == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
    // Self lies right behind the protocol structure, which the constructor's assertion guarantees.
    return (*reinterpret_cast<DnsService **>(This + 1))->CreateChild(Handle);
  }
  static EFI_STATUS EFIAPI SbDestroy(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle) {
    if (This == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
    return (*reinterpret_cast<DnsService **>(This + 1))->DestroyChild(Handle);
  }

  static VOID EFIAPI RetryDue(EFI_EVENT, VOID *Context) {
    auto *Q = static_cast<typename Child::Query *>(Context);
    Child &C = *Q->Owner;
    // The event carries the query's address, while Finish needs its place in the list, hence the
    // search.
    for (auto It = C.Queries.begin(); It != C.Queries.end(); ++It) {
      if (&*It != Q) continue;
      // Left counts resends, not sends. The defaults of 2 retries and 2 s send at 0, 2 and 4 s and
      // time out at 6 s.
      if (It->Left == 0) return C.Service->Finish(C, It, EFI_TIMEOUT, nullptr);
      It->Left--;
      C.Service->Send(*It);
      return;
    }
  }

  void DropExpired() {
    uint64_t Now = P_.Now();
    // A record is already gone at the very moment it expires.
    Cache_.remove_if([Now](const CacheRecord &R) { return R.Expires <= Now; });
  }

  // Every cached address of Name (the caller frees the record and its list) completes
  // the token at once; false when there is none.
  bool AnswerFromCache(Child &C, const std::string &Name, Token *T) {
    DropExpired();
    std::vector<Address> Found;
    for (const CacheRecord &R : Cache_) {
      if (R.Name == Name) Found.push_back(R.Ip);
    }
    if (Found.empty()) return false;
    T->Status = EFI_NOT_READY;
    // A short-lived query lets the cached answer complete by the same path as one from the
    // network. Without a timer or message it is never sent, and it has left the list before this
    // method returns.
    C.Queries.push_back({T, 0, {}, 0, nullptr, &C, false, Name});
    // The token's event is signalled within the caller's HostNameToIp. If memory runs out the
    // token completes with that error, and the lookup still counts as answered.
    CompleteWithAddresses(C, std::prev(C.Queries.end()), Found);
    return true;
  }

  EFI_STATUS StartQuery(Child &C, const std::string &Name, uint16_t Type, Token *T) {
    uint16_t Id = 0;
    if (getrandom(&Id, sizeof(Id), 0) != sizeof(Id)) Id = (uint16_t)(uintptr_t)T;
    std::vector<uint8_t> Message;
    // Built before the token is touched, so a name that cannot be sent leaves it unchanged.
    if (!BuildDnsQuery(Id, Name, Message, Type)) return EFI_INVALID_PARAMETER;
    // The token's count comes first, then the configuration's, then the default; zero means not
    // given, so "no retries" cannot be asked for.
    UINT32 Retries = T->RetryCount != 0         ? T->RetryCount
                     : C.Config.RetryCount != 0 ? C.Config.RetryCount
                                                : kDefaultRetries;
    T->Status = EFI_NOT_READY;
    T->RspData.H2AData = nullptr;
    // Queued before the event is created, because the event must be given the query's lasting
    // address in the list.
    C.Queries.push_back({T, Id, Message, Retries, nullptr, &C, Type == 12, Key(Name)});
    typename Child::Query &Q = C.Queries.back();
    if (EFI_ERROR(P_.BootServices()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RetryDue, &Q,
                                                 &Q.Timer))) {
      C.Queries.pop_back();
      return EFI_OUT_OF_RESOURCES;
    }
    Send(Q);
    return EFI_SUCCESS;
  }

  void CloseSocket(Child &C) {
    if (C.Fd < 0) return;
    // Unwatched before closing, since the host may give the same descriptor number to another
    // socket at once.
    P_.UnwatchDescriptor(C.Fd);
    close(C.Fd);
    C.Fd = -1;
  }

  void Send(typename Child::Query &Q) {
    Child &C = *Q.Owner;
    auto Server = F::SocketAddress(C.Servers[0], 53);
    // The result is not looked at: a failed send is treated like a lost datagram, and the timer
    // set below tries again or times out.
    sendto(C.Fd, Q.Message.data(), Q.Message.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&Server),
           sizeof(Server));
    // The token is read at each send, so the caller must keep it in place until its event is
    // signalled.
    UINT32 Seconds = Q.Token->RetryInterval != 0   ? Q.Token->RetryInterval
                     : C.Config.RetryInterval != 0 ? C.Config.RetryInterval
                                                   : kDefaultInterval;
    P_.BootServices()->SetTimer(Q.Timer, TimerRelative, (UINT64)Seconds * 10000000ull);
  }

  // The one way out for a queued query, whatever its outcome. Q is no longer valid afterwards, so
  // callers must not use or advance it.
  void Finish(Child &C, typename std::list<typename Child::Query>::iterator Q, EFI_STATUS Status,
              VOID *Data) {
    Token *T = Q->Token;
    bool Reverse = Q->Reverse;
    // Closed before the erase, as the timer's context is the query itself.
    if (Q->Timer != nullptr) P_.BootServices()->CloseEvent(Q->Timer);
    // The query leaves the list before the event is signalled, so a notification function can
    // submit the same token again without Prepare refusing it.
    C.Queries.erase(Q);
    T->Status = Status;
    if (Reverse)
      T->RspData.A2HData = static_cast<decltype(T->RspData.A2HData)>(Data);
    else
      T->RspData.H2AData = static_cast<decltype(T->RspData.H2AData)>(Data);
    // Status and data are in place by now, because the notification may run at once and read them.
    P_.BootServices()->SignalEvent(T->Event);
    P_.NoteTraffic();
  }

  // The addresses as the caller's record and list (it frees both).
  void CompleteWithAddresses(Child &C, typename std::list<typename Child::Query>::iterator Q,
                             const std::vector<Address> &Found) {
    using Record = std::remove_pointer_t<decltype(Q->Token->RspData.H2AData)>;
    auto *Data = static_cast<Record *>(P_.AllocatePool(sizeof(Record)));
    auto *List = static_cast<Address *>(P_.AllocatePool(Found.size() * sizeof(Address)));
    // Either allocation may fail alone, so each is checked and freed separately and the token
    // completes without data. Both callers pass at least one address.
    if (Data == nullptr || List == nullptr) {
      if (Data != nullptr) P_.BootServices()->FreePool(Data);
      if (List != nullptr) P_.BootServices()->FreePool(List);
      return Finish(C, Q, EFI_OUT_OF_RESOURCES, nullptr);
    }
    memcpy(List, Found.data(), Found.size() * sizeof(Address));
    Data->IpCount = (UINT32)Found.size();
    Data->IpList = List;
    Finish(C, Q, EFI_SUCCESS, Data);
  }

  // The first name of a PTR answer as the caller's record and text (it frees both).
  void CompleteWithName(Child &C, typename std::list<typename Child::Query>::iterator Q,
                        const std::string &Name) {
    using Record = std::remove_pointer_t<decltype(Q->Token->RspData.A2HData)>;
    auto *Data = static_cast<Record *>(P_.AllocatePool(sizeof(Record)));
    auto *Text = static_cast<CHAR16 *>(P_.AllocatePool((Name.size() + 1) * sizeof(CHAR16)));
    if (Data == nullptr || Text == nullptr) {
      if (Data != nullptr) P_.BootServices()->FreePool(Data);
      if (Text != nullptr) P_.BootServices()->FreePool(Text);
      return Finish(C, Q, EFI_OUT_OF_RESOURCES, nullptr);
    }
    // The step through uint8_t keeps a byte such as 0xE9 as 0x00E9 instead of extending its sign.
    for (size_t I = 0; I < Name.size(); I++) Text[I] = (CHAR16)(uint8_t)Name[I];
    Text[Name.size()] = 0;
    Data->HostName = Text;
    Finish(C, Q, EFI_SUCCESS, Data);
  }

  // Answers the child's queries: only from the server asked, from its port, to a
  // question of ours.
  void Step(Child &C) {
    uint8_t Buffer[1500];
    // At most 64 datagrams a call, so a busy socket cannot hold the caller for ever. The
    // descriptor is checked each time because completing a query may run code that unconfigures
    // the child.
    for (int Count = 0; Count < 64 && C.Fd >= 0; Count++) {
      decltype(F::SocketAddress(Address{}, 0)) From{};
      socklen_t Size = sizeof(From);
      ssize_t Got =
          recvfrom(C.Fd, Buffer, sizeof(Buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&From), &Size);
      if (Got < 0) break;
      // The answer must come from the address and port Send used; anything else is dropped and the
      // reading goes on.
      if (!F::IsFrom(From, C.Servers[0], 53)) continue;
      DnsAnswer Answer;
      if (!ParseDnsResponse(Buffer, (size_t)Got, Answer)) continue;
      for (auto It = C.Queries.begin(); It != C.Queries.end(); ++It) {
        if (It->Id != Answer.Id || It->Timer == nullptr) continue;
        std::vector<Address> Found = F::Addresses(Answer);
        // A reverse query takes the first name. A name that does not exist (code 3) or an answer
        // without usable records gives EFI_NOT_FOUND, and other codes, such as 2 for a server
        // failure, give EFI_DEVICE_ERROR.
        if (It->Reverse && Answer.Rcode == 0 && !Answer.Names.empty()) {
          CompleteWithName(C, It, Answer.Names.front());
        } else if (Answer.Rcode == 3 || (Answer.Rcode == 0 && (It->Reverse || Found.empty()))) {
          Finish(C, It, EFI_NOT_FOUND, nullptr);
        } else if (Answer.Rcode != 0) {
          Finish(C, It, EFI_DEVICE_ERROR, nullptr);
        } else {
          // Stored before the completion, which erases the query and its name. A time to live of
          // zero means the answer may not be cached.
          if (C.Config.EnableDnsCache && Answer.Ttl != 0) Remember(It->Name, Found, Answer.Ttl);
          CompleteWithAddresses(C, It, Found);
        }
        // Needed after a match: the query has been erased, so the iterator cannot go on.
        break;
      }
    }
  }

  // An answer's addresses kept for its time to live (each one once, while there is room).
  void Remember(const std::string &Name, const std::vector<Address> &Found, uint32_t Ttl) {
    DropExpired();
    // Even the largest 32-bit time to live stays far inside 64 bits once turned into 100 ns units.
    uint64_t Expires = P_.Now() + (uint64_t)Ttl * 10000000ull;
    for (const Address &Ip : Found) {
      bool Known = false;
      for (CacheRecord &R : Cache_) {
        if (R.Name == Name && Same(R.Ip, Ip)) {
          R.Expires = Expires;
          Known = true;
        }
      }
      // A full cache still renews the records it has; only new addresses are left out.
      if (!Known && Cache_.size() < kCacheLimit) Cache_.push_back({Name, Ip, Expires});
    }
  }

  host::Platform &P_;
  EFI_HANDLE Controller_;
  struct Binding {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    DnsService *Self;
  } Binding_;
  bool Installed_ = false;
  // Held by pointer, so each child keeps its address while the list changes.
  std::list<std::unique_ptr<Child>> Children_;
  // Shared by the controller's children, so what one of them learns or adds answers the others
  // that enable the cache.
  std::list<CacheRecord> Cache_;
};

}  // namespace host_network
