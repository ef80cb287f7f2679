/*
 * Answers information requests from a fixed list of replies, with no network, timer or waiting.
 * InfoRequest wraps each scripted option block in a packet and offers it to the caller's callback
 * before returning, even when an event was given. Each request starts again from the first reply,
 * and only the one-time refusal, the request count and the transaction number carry over between
 * requests.
 */
#include "Dhcp6Scripted.h"

#include <cstring>

namespace host_network {

namespace {

constexpr uint8_t kReply = 7;
constexpr size_t kPacketHeader = offsetof(EFI_DHCP6_PACKET, Dhcp6.Option);  // Size, Length, header

}  // namespace

Dhcp6Scripted::Dhcp6Scripted(host::Platform &P, EFI_HANDLE Controller, Dhcp6Script Script)
    : Dhcp6Children(P, Controller), Script_(std::move(Script)) {}

EFI_STATUS Dhcp6Scripted::InfoRequest(Child &C, BOOLEAN, EFI_DHCP6_PACKET_OPTION *OptionRequest,
                                      UINT32 OptionCount, EFI_DHCP6_PACKET_OPTION *OptionList[],
                                      EFI_DHCP6_RETRANSMISSION *, EFI_EVENT TimeoutEvent,
                                      EFI_DHCP6_INFO_CALLBACK ReplyCallback, VOID *Context) {
  if (OptionRequest == nullptr || ReplyCallback == nullptr || (OptionCount != 0 && OptionList == nullptr))
    return EFI_INVALID_PARAMETER;
  // Counted after the argument check, so calls with bad arguments do not show in Requests().
  Requests_++;
  if (Script_.NoMappingOnce) {
    Script_.NoMappingOnce = false;
    return EFI_NO_MAPPING;
  }
  for (const std::vector<uint8_t> &Options : Script_.Replies) {
    std::vector<uint8_t> Storage(kPacketHeader + Options.size() + 1, 0);
    auto *Packet = reinterpret_cast<EFI_DHCP6_PACKET *>(Storage.data());
    // Size leaves out the two leading UINT32 fields and includes one spare byte, which Length does
    // not. Six bytes of options give 19 of storage, Size 11 and Length 10.
    Packet->Size = (UINT32)(Storage.size() - 2 * sizeof(UINT32));
    Packet->Length = (UINT32)(sizeof(EFI_DHCP6_HEADER) + Options.size());
    Packet->Dhcp6.Header.MessageType = kReply;
    // Each packet offered gets the next number, kept to the field's 24 bits.
    Packet->Dhcp6.Header.TransactionId = Transaction_++ & 0xFFFFFF;
    if (!Options.empty()) memcpy(Packet->Dhcp6.Option, Options.data(), Options.size());
    // The callback answers EFI_SUCCESS to take a reply; anything else waits for the next.
    if (ReplyCallback(&C.Protocol, Context, Packet) == EFI_SUCCESS) return EFI_SUCCESS;
  }
  // No reply taken: a synchronous request times out, an asynchronous one signals its
  // event.
  if (TimeoutEvent == nullptr) return EFI_TIMEOUT;
  // The event is signalled before the call returns, so the caller may be notified while still
  // inside InfoRequest.
  P_.BootServices()->SignalEvent(TimeoutEvent);
  return EFI_SUCCESS;
}

}  // namespace host_network
