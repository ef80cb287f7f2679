// DNSv4 over the host's UDP sockets (DnsService.h): A queries, PTR queries under
// in-addr.arpa, the station address bound when the configuration gives one.
#pragma once

#include <Protocol/Dns4.h>

#include "DnsService.h"

namespace host_network {

struct Dns4Family {
  using Protocol = EFI_DNS4_PROTOCOL;
  using Config = EFI_DNS4_CONFIG_DATA;
  using Token = EFI_DNS4_COMPLETION_TOKEN;
  using Mode = EFI_DNS4_MODE_DATA;
  using CacheEntry = EFI_DNS4_CACHE_ENTRY;
  using Address = EFI_IPv4_ADDRESS;
  static constexpr int kFamily = AF_INET;
  static constexpr uint16_t kQueryType = 1;
  static EFI_GUID &BindingGuid() { return gEfiDns4ServiceBindingProtocolGuid; }
  static EFI_GUID &ProtocolGuid() { return gEfiDns4ProtocolGuid; }
  static size_t ServerCount(const Config &C) { return C.DnsServerListCount; }
  static Address *ServerList(const Config &C) { return C.DnsServerList; }
  static void SetServerList(Config &C, Address *List) { C.DnsServerList = List; }
  // The station address to bind: given unless the default setting is asked for.
  static bool Station(const Config &C, Address &Out);
  static sockaddr_in SocketAddress(const Address &A, uint16_t Port);
  static bool IsFrom(const sockaddr_in &From, const Address &Server, uint16_t Port);
  static std::string ReverseName(const Address &A);
  static std::vector<Address> Addresses(const DnsAnswer &Answer);
};

using Dns4Service = DnsService<Dns4Family>;

}  // namespace host_network
