/*
 * Gives the shared DNS service its IPv4 parts: the address to bind, socket addresses, the check of
 * a sender, reverse names and the addresses of an answer. The functions keep no state, and
 * addresses stay in network byte order throughout.
 */
#include "Dns4Service.h"

namespace host_network {

// Out is filled either way; the result tells whether to use it.
bool Dns4Family::Station(const Config &C, Address &Out) {
  Out = C.StationIp;
  return !C.UseDefaultSetting && (Out.Addr[0] | Out.Addr[1] | Out.Addr[2] | Out.Addr[3]) != 0;
}

sockaddr_in Dns4Family::SocketAddress(const Address &A, uint16_t Port) {
  sockaddr_in S{};
  S.sin_family = AF_INET;
  // Both sides hold the bytes in network order, so only the port is converted. An all-zero address
  // gives the wildcard.
  memcpy(&S.sin_addr, A.Addr, 4);
  S.sin_port = htons(Port);
  return S;
}

bool Dns4Family::IsFrom(const sockaddr_in &From, const Address &Server, uint16_t Port) {
  return memcmp(&From.sin_addr, Server.Addr, 4) == 0 && ntohs(From.sin_port) == Port;
}

std::string Dns4Family::ReverseName(const Address &A) {
  std::string Name;
  for (int I = 3; I >= 0; I--) Name += std::to_string(A.Addr[I]) + ".";
  return Name + "in-addr.arpa";
}

std::vector<Dns4Family::Address> Dns4Family::Addresses(const DnsAnswer &Answer) {
  std::vector<Address> Out(Answer.Addresses.size());
  for (size_t I = 0; I < Out.size(); I++) memcpy(Out[I].Addr, Answer.Addresses[I].data(), 4);
  return Out;
}

}  // namespace host_network
