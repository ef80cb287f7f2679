// DNS messages (RFC 1035) for the DNSv4 stand-in: an A query, and the addresses of an
// answer, with every name, count and length checked against the message.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace host_network {

// A query for the A records of Name (dot-separated ASCII labels of 1 to 63 bytes, at
// most 253 in all); false for a name that cannot be sent.
bool BuildDnsQuery(uint16_t Id, const std::string &Name, std::vector<uint8_t> &Query);

struct DnsAnswer {
  uint16_t Id = 0;
  uint8_t Rcode = 0;
  std::vector<std::array<uint8_t, 4>> Addresses;  // class IN, type A, in order
};

// A response: header, questions skipped, answers read. False for anything malformed
// (too short, a name running past the end or looping, a record past the end, not a
// response).
bool ParseDnsResponse(const uint8_t *Message, size_t Length, DnsAnswer &Answer);

}  // namespace host_network
