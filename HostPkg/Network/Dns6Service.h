// DNSv6 over the host's UDP sockets (DnsService.h): AAAA queries, PTR queries under
// ip6.arpa, the station address bound when the configuration gives one.
#pragma once

#include <Protocol/Dns6.h>

#include "DnsService.h"

namespace host_network {

struct Dns6Family {
  using Protocol = EFI_DNS6_PROTOCOL;
  using Config = EFI_DNS6_CONFIG_DATA;
  using Token = EFI_DNS6_COMPLETION_TOKEN;
  using Mode = EFI_DNS6_MODE_DATA;
  using CacheEntry = EFI_DNS6_CACHE_ENTRY;
  using Address = EFI_IPv6_ADDRESS;
  static constexpr int kFamily = AF_INET6;
  static constexpr uint16_t kQueryType = 28;
  static EFI_GUID &BindingGuid() { return gEfiDns6ServiceBindingProtocolGuid; }
  static EFI_GUID &ProtocolGuid() { return gEfiDns6ProtocolGuid; }
  static size_t ServerCount(const Config &C) { return C.DnsServerCount; }
  static Address *ServerList(const Config &C) { return C.DnsServerList; }
  static void SetServerList(Config &C, Address *List) { C.DnsServerList = List; }
  static bool Station(const Config &C, Address &Out);
  static sockaddr_in6 SocketAddress(const Address &A, uint16_t Port);
  static bool IsFrom(const sockaddr_in6 &From, const Address &Server, uint16_t Port);
  // The 32 nibbles from the last, then ip6.arpa (RFC 3596 2.5).
  static std::string ReverseName(const Address &A);
  static std::vector<Address> Addresses(const DnsAnswer &Answer);
};

using Dns6Service = DnsService<Dns6Family>;

}  // namespace host_network
