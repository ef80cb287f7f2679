/*
 * Builds, copies, edits and walks DHCPv4 messages held in memory. WalkDhcpOptions is the common
 * check: it yields pointers into the caller's message, so they last only as long as that buffer.
 * Each function that produces a packet ends in DhcpPacketFromMessage, which puts the Size and
 * Length fields in front of a copy of the message bytes.
 */
#include "Dhcp4Message.h"

#include <arpa/inet.h>

#include <cstring>

namespace host_network {

namespace {

constexpr uint8_t kMagic[4] = {0x63, 0x82, 0x53, 0x63};
constexpr size_t kFileOffset = offsetof(EFI_DHCP4_HEADER, BootFileName);
constexpr size_t kServerNameOffset = offsetof(EFI_DHCP4_HEADER, ServerName);

// Appends to Options without clearing it, so that several fields can be gathered in one list. On
// false, the options found before the bad one remain in the list.
bool WalkField(const uint8_t *Field, size_t Size, std::vector<EFI_DHCP4_PACKET_OPTION *> &Options) {
  size_t At = 0;
  while (At < Size) {
    uint8_t Code = Field[At];
    if (Code == kDhcpEnd) return true;
    // Pad is a single byte with no length byte after it, so it must be stepped over before a
    // length is read.
    if (Code == kDhcpPad) {
      At++;
      continue;
    }
    // The first test keeps the length byte itself inside the field. With 4 bytes left, an option
    // of length 3 needs 5 and is refused, while one of length 2 just fits.
    if (At + 2 > Size || At + 2 + Field[At + 1] > Size) return false;
    Options.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(const_cast<uint8_t *>(Field + At)));
    At += 2 + Field[At + 1];
  }
  return true;  // a field may end without an end option
}

}  // namespace

bool WalkDhcpOptions(const uint8_t *Message, size_t Length, std::vector<EFI_DHCP4_PACKET_OPTION *> &Options) {
  Options.clear();
  if (Message == nullptr || Length < kDhcpOptionsOffset ||
      memcmp(Message + sizeof(EFI_DHCP4_HEADER), kMagic, 4) != 0)
    return false;
  if (!WalkField(Message + kDhcpOptionsOffset, Length - kDhcpOptionsOffset, Options)) return false;
  // Looked up before the header fields are walked, so only an overload option in the option field
  // itself has effect.
  const EFI_DHCP4_PACKET_OPTION *Overload = FindDhcpOption(Options, kDhcpOverload);
  if (Overload == nullptr) return true;
  if (Overload->Length != 1 || Overload->Data[0] < 1 || Overload->Data[0] > 3) return false;
  // The value is a bit set: 1 means the 128-byte file field, 2 the 64-byte server name, 3 both,
  // with file walked first.
  uint8_t Which = Overload->Data[0];
  if ((Which & 1) != 0 && !WalkField(Message + kFileOffset, 128, Options)) return false;
  if ((Which & 2) != 0 && !WalkField(Message + kServerNameOffset, 64, Options)) return false;
  return true;
}

const EFI_DHCP4_PACKET_OPTION *FindDhcpOption(const std::vector<EFI_DHCP4_PACKET_OPTION *> &Options,
                                              uint8_t Code) {
  // On a repeated code the earliest wins, so the option field takes precedence over the overloaded
  // header fields.
  for (const EFI_DHCP4_PACKET_OPTION *Option : Options) {
    if (Option->OpCode == Code) return Option;
  }
  return nullptr;
}

bool CopyDhcpPacket(const EFI_DHCP4_PACKET *From, DhcpPacket &To) {
  if (From == nullptr || From->Length > From->Size || From->Length < kDhcpOptionsOffset) return false;
  To = DhcpPacketFromMessage(reinterpret_cast<const uint8_t *>(&From->Dhcp4), From->Length);
  return true;
}

DhcpPacket DhcpPacketFromMessage(const uint8_t *Message, size_t Length) {
  DhcpPacket P;
  // Size is at least one byte more than the fixed part, so the packet structure's one-byte option
  // member lies within the buffer. Length keeps the true count: a 240-byte message gets Size 241
  // and Length 240.
  size_t Size = Length < kDhcpOptionsOffset + 1 ? kDhcpOptionsOffset + 1 : Length;
  P.Bytes.assign(offsetof(EFI_DHCP4_PACKET, Dhcp4) + Size, 0);
  memcpy(P.Message(), Message, Length);
  P.Packet()->Size = (UINT32)Size;
  P.Packet()->Length = (UINT32)Length;
  return P;
}

DhcpPacket BuildDhcpMessage(DhcpType Type, uint32_t Xid, const uint8_t Mac[6],
                            const EFI_IPv4_ADDRESS &ClientAddress, bool Broadcast,
                            const std::vector<std::vector<uint8_t>> &Extra) {
  std::vector<uint8_t> M(kDhcpOptionsOffset, 0);
  auto *H = reinterpret_cast<EFI_DHCP4_HEADER *>(M.data());
  H->OpCode = 1;
  H->HwType = 1;
  H->HwAddrLen = 6;
  H->Xid = htonl(Xid);
  H->Reserved = Broadcast ? htons(0x8000) : 0;  // the flags field: answer by broadcast
  H->ClientAddr = ClientAddress;
  memcpy(H->ClientHwAddr, Mac, 6);
  memcpy(M.data() + sizeof(EFI_DHCP4_HEADER), kMagic, 4);
  // The message type leads the options. Each Extra entry is copied as it stands and so must
  // already hold its code, length and data.
  M.insert(M.end(), {kDhcpMessageType, 1, Type});
  for (const std::vector<uint8_t> &Option : Extra) M.insert(M.end(), Option.begin(), Option.end());
  M.push_back(kDhcpEnd);
  // Short messages are padded to the 300 bytes of a BOOTP message, as some relays expect.
  if (M.size() < 300) M.resize(300, kDhcpPad);
  return DhcpPacketFromMessage(M.data(), M.size());
}

// Out is assigned only at the end, so a refused call leaves it unchanged. For a seed with options
// 53, 55 and 61, deleting 55 and appending 60 gives 53, 61, 60, end.
bool RebuildDhcpPacket(const EFI_DHCP4_PACKET *Seed, UINT32 DeleteCount, const UINT8 *DeleteList,
                       UINT32 AppendCount, EFI_DHCP4_PACKET_OPTION *const *AppendList, DhcpPacket &Out) {
  if (Seed == nullptr || Seed->Length > Seed->Size || (DeleteCount != 0 && DeleteList == nullptr) ||
      (AppendCount != 0 && AppendList == nullptr))
    return false;
  const uint8_t *Message = reinterpret_cast<const uint8_t *>(&Seed->Dhcp4);
  std::vector<EFI_DHCP4_PACKET_OPTION *> Options;
  if (!WalkDhcpOptions(Message, Seed->Length, Options)) return false;
  // Copying the whole fixed part also carries over any options held in the file and server-name
  // fields.
  std::vector<uint8_t> Bytes(Message, Message + kDhcpOptionsOffset);
  const uint8_t *Field = Message + kDhcpOptionsOffset, *FieldEnd = Message + Seed->Length;
  for (const EFI_DHCP4_PACKET_OPTION *Option : Options) {
    auto *At = reinterpret_cast<const uint8_t *>(Option);
    if (At < Field || At >= FieldEnd) continue;  // options overloaded into the header stay there
    bool Deleted = false;
    // Each occurrence of a listed code is dropped, repeats included. Pads vanish too, since the
    // walk never reports them.
    for (UINT32 D = 0; D < DeleteCount && !Deleted; D++) Deleted = DeleteList[D] == Option->OpCode;
    if (!Deleted) Bytes.insert(Bytes.end(), At, At + 2 + Option->Length);
  }
  for (UINT32 A = 0; A < AppendCount; A++) {
    const EFI_DHCP4_PACKET_OPTION *Option = AppendList[A];
    // Pad and end have no length byte, so copying them as ordinary options would read a length
    // that is not there.
    if (Option == nullptr || Option->OpCode == kDhcpPad || Option->OpCode == kDhcpEnd) return false;
    auto *At = reinterpret_cast<const uint8_t *>(Option);
    Bytes.insert(Bytes.end(), At, At + 2 + Option->Length);
  }
  Bytes.push_back(kDhcpEnd);
  Out = DhcpPacketFromMessage(Bytes.data(), Bytes.size());
  return true;
}

}  // namespace host_network
