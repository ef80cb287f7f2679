// DNS messages (RFC 1035) for the DNS stand-ins: an A or AAAA query, and the addresses
// of an answer, with every name, count and length checked against the message.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace host_network {

// A query for the records of Type (1 A, 28 AAAA) of Name (dot-separated ASCII labels of
// 1 to 63 bytes, at most 253 in all); false for a name that cannot be sent.
bool BuildDnsQuery(uint16_t Id, const std::string &Name, std::vector<uint8_t> &Query, uint16_t Type = 1);

struct DnsAnswer {
  uint16_t Id = 0;
  uint8_t Rcode = 0;
  std::vector<std::array<uint8_t, 4>> Addresses;    // class IN, type A, in order
  std::vector<std::array<uint8_t, 16>> Addresses6;  // class IN, type AAAA, in order
  std::vector<std::string> Names;                   // class IN, type PTR, dotted, in order
  uint32_t Ttl = 0xFFFFFFFF;  // the least time to live of the A and AAAA records read
};

// A response: header, questions skipped, answers read. False for anything malformed
// (too short, a name running past the end or looping, a record past the end, not a
// response).
bool ParseDnsResponse(const uint8_t *Message, size_t Length, DnsAnswer &Answer);

}  // namespace host_network
