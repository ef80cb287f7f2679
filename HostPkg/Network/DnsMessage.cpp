#include "DnsMessage.h"

#include <algorithm>

namespace host_network {

namespace {

constexpr size_t kHeader = 12;

// The end of the (possibly compressed) name at At; false when it is broken. Pointers
// may only go backwards, so a name cannot loop.
bool SkipName(const uint8_t *M, size_t Length, size_t &At) {
  size_t Limit = At;
  for (int Labels = 0; Labels < 128; Labels++) {
    if (At >= Length) return false;
    uint8_t Size = M[At];
    if (Size == 0) {
      At++;
      return true;
    }
    if ((Size & 0xC0) == 0xC0) {
      if (At + 2 > Length) return false;
      size_t Target = (size_t)((Size & 0x3F) << 8 | M[At + 1]);
      if (Target >= Limit) return false;
      At += 2;
      return true;  // the rest of the name is elsewhere; what follows it is here
    }
    if ((Size & 0xC0) != 0) return false;
    At += 1 + Size;
  }
  return false;
}

// The (possibly compressed) name at At, dotted; false when it is broken or longer than
// a name may be. Each pointer must go backwards, so following them ends.
bool ReadName(const uint8_t *M, size_t Length, size_t At, std::string &Name) {
  Name.clear();
  size_t Limit = At;
  for (int Steps = 0; Steps < 256; Steps++) {
    if (At >= Length) return false;
    uint8_t Size = M[At];
    if (Size == 0) return true;
    if ((Size & 0xC0) == 0xC0) {
      if (At + 2 > Length) return false;
      size_t Target = (size_t)((Size & 0x3F) << 8 | M[At + 1]);
      if (Target >= Limit) return false;
      At = Limit = Target;
      continue;
    }
    if ((Size & 0xC0) != 0 || At + 1 + Size > Length) return false;
    if (!Name.empty()) Name.push_back('.');
    Name.append(reinterpret_cast<const char *>(M + At + 1), Size);
    if (Name.size() > 253) return false;
    At += 1 + Size;
  }
  return false;
}

uint16_t Be16(const uint8_t *At) {
  return (uint16_t)(At[0] << 8 | At[1]);
}

}  // namespace

bool BuildDnsQuery(uint16_t Id, const std::string &Name, std::vector<uint8_t> &Query, uint16_t Type) {
  std::string Host = Name;
  if (!Host.empty() && Host.back() == '.') Host.pop_back();
  if (Host.empty() || Host.size() > 253) return false;
  Query = {(uint8_t)(Id >> 8), (uint8_t)Id, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};  // recursion desired
  size_t Start = 0;
  while (Start <= Host.size()) {
    size_t Dot = Host.find('.', Start);
    std::string Label = Host.substr(Start, Dot == std::string::npos ? std::string::npos : Dot - Start);
    if (Label.empty() || Label.size() > 63) return false;
    for (char C : Label) {
      if ((unsigned char)C <= ' ' || (unsigned char)C >= 0x7F) return false;
    }
    Query.push_back((uint8_t)Label.size());
    Query.insert(Query.end(), Label.begin(), Label.end());
    if (Dot == std::string::npos) break;
    Start = Dot + 1;
  }
  Query.insert(Query.end(), {0, (uint8_t)(Type >> 8), (uint8_t)Type, 0, 1});  // end, type, class IN
  return true;
}

bool ParseDnsResponse(const uint8_t *M, size_t Length, DnsAnswer &Answer) {
  Answer = {};
  if (M == nullptr || Length < kHeader || (M[2] & 0x80) == 0) return false;
  Answer.Id = Be16(M);
  Answer.Rcode = M[3] & 0x0F;
  uint16_t Questions = Be16(M + 4), Answers = Be16(M + 6);
  size_t At = kHeader;
  for (uint16_t Q = 0; Q < Questions; Q++) {
    if (!SkipName(M, Length, At) || At + 4 > Length) return false;
    At += 4;
  }
  for (uint16_t A = 0; A < Answers; A++) {
    if (!SkipName(M, Length, At) || At + 10 > Length) return false;
    uint16_t Type = Be16(M + At), Class = Be16(M + At + 2), Size = Be16(M + At + 8);
    uint32_t Ttl = (uint32_t)Be16(M + At + 4) << 16 | Be16(M + At + 6);
    At += 10;
    if (((Type == 1 && Size == 4) || (Type == 28 && Size == 16)) && Class == 1 && Ttl < Answer.Ttl) Answer.Ttl = Ttl;
    if (At + Size > Length) return false;
    if (Type == 1 && Class == 1 && Size == 4)
      Answer.Addresses.push_back({M[At], M[At + 1], M[At + 2], M[At + 3]});
    if (Type == 12 && Class == 1) {
      std::string Name;
      // The name must lie inside the record's data (its pointers may reach back).
      if (!ReadName(M, At + Size, At, Name)) return false;
      Answer.Names.push_back(Name);
    }
    if (Type == 28 && Class == 1 && Size == 16) {
      std::array<uint8_t, 16> Address;
      std::copy(M + At, M + At + 16, Address.begin());
      Answer.Addresses6.push_back(Address);
    }
    At += Size;
  }
  return true;
}

}  // namespace host_network
