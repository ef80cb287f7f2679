/*
 * Gives the shared DNS service its IPv6 parts: the address to bind, socket addresses, the check of
 * a sender, reverse names and the addresses of an answer. The functions keep no state that changes
 * between calls.
 */
#include "Dns6Service.h"

namespace host_network {

bool Dns6Family::Station(const Config &C, Address &Out) {
  Out = C.StationIp;
  static const Address Zero{};
  // An all-zero station address counts as none given, and the service then binds the wildcard.
  return memcmp(Out.Addr, Zero.Addr, 16) != 0;
}

sockaddr_in6 Dns6Family::SocketAddress(const Address &A, uint16_t Port) {
  sockaddr_in6 S{};
  S.sin6_family = AF_INET6;
  memcpy(&S.sin6_addr, A.Addr, 16);
  S.sin6_port = htons(Port);
  return S;
}

bool Dns6Family::IsFrom(const sockaddr_in6 &From, const Address &Server, uint16_t Port) {
  // Address and port must both match; the scope id and flow label are not compared.
  return memcmp(&From.sin6_addr, Server.Addr, 16) == 0 && ntohs(From.sin6_port) == Port;
}

std::string Dns6Family::ReverseName(const Address &A) {
  static const char Hex[] = "0123456789abcdef";
  std::string Name;
  for (int I = 15; I >= 0; I--) {
    // The low nibble goes first because the whole name runs backwards: a last byte of 0x2b starts
    // it with "b.2.".
    Name += Hex[A.Addr[I] & 15];
    Name += '.';
    Name += Hex[A.Addr[I] >> 4];
    Name += '.';
  }
  return Name + "ip6.arpa";
}

std::vector<Dns6Family::Address> Dns6Family::Addresses(const DnsAnswer &Answer) {
  // Takes the AAAA records only, in the answer's order; with none, the list is empty.
  std::vector<Address> Out(Answer.Addresses6.size());
  for (size_t I = 0; I < Out.size(); I++) memcpy(Out[I].Addr, Answer.Addresses6[I].data(), 16);
  return Out;
}

}  // namespace host_network
