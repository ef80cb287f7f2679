// The receive side of the service: every frame the default interface receives is
// checked and classified, reassembled when it is a fragment, offered to IPsec, and
// handed to ICMP, IGMP or the children; the receive is armed again after each.
#include <Library/DpcLib.h>

#include "Ip4Common.h"
#include "Ip4Ipsec.h"
#include "Ip4PacketCheck.h"

namespace {

constexpr UINT8 kIcmp = 1;
constexpr UINT8 kIgmp = 2;

// Takes a checked datagram to its handler, which owns it from here.
VOID Dispatch(Ip4ServiceContext *Service, EFI_IP4_HEADER *Head, NetBuffer *Packet, UINT8 *Options,
              UINT32 OptionsLength) {
  Ip4InfoOf(Packet)->Status = EFI_SUCCESS;
  if (Head->Protocol == kIcmp) {
    Ip4IcmpHandle(Service, Head, Packet);
  } else if (Head->Protocol == kIgmp) {
    Ip4IgmpHandle(Service, Head, Packet);
  } else {
    Ip4DatagramDemux(Service, Head, Packet, Options, OptionsLength);
  }
}

// Steps 2 to 7 of acceptance; *Packet is NULL when it was taken, else the caller frees it.
VOID Accept(Ip4ServiceContext *Service, NetBuffer **Packet, UINT32 LinkFlag) {
  EFI_IP4_HEADER *Head = nullptr;
  UINT8 *Options = nullptr;
  UINT32 OptionsLength = 0;
  if ((*Packet)->TotalSize < sizeof(EFI_IP4_HEADER)) return;
  if (EFI_ERROR(Ip4PacketPreprocess(Service, Packet, LinkFlag, &Head, &Options, &OptionsLength))) return;
  if (EFI_ERROR(Ip4IpsecInbound(Service, Packet, &Head, Options, OptionsLength))) return;
  if (*Packet == nullptr) return;
  if (Head == nullptr) {
    // A tunnel unwrapped: the inner datagram is checked as a received one.
    if ((*Packet)->TotalSize < sizeof(EFI_IP4_HEADER)) return;
    if (EFI_ERROR(Ip4PacketPreprocess(Service, Packet, LinkFlag, &Head, &Options, &OptionsLength))) return;
  }
  // The options now lie in the header the packet records.
  OptionsLength = (UINT32)Head->HeaderLength * 4 - (UINT32)sizeof(EFI_IP4_HEADER);
  Options = OptionsLength != 0 ? reinterpret_cast<UINT8 *>(Head + 1) : nullptr;
  NetBuffer *Taken = *Packet;
  *Packet = nullptr;
  Dispatch(Service, Head, Taken, Options, OptionsLength);
}

}  // namespace

VOID Ip4FrameAccept(Ip4ChildContext *, NetBuffer *Packet, EFI_STATUS Status, UINT32 LinkFlag, VOID *Context) {
  auto *Service = static_cast<Ip4ServiceContext *>(Context);
  BOOLEAN Running = Service != nullptr && Service->State != IP4_SERVICE_DESTROY;
  if (Packet != nullptr) {
    if (!EFI_ERROR(Status) && Running) {
      Accept(Service, &Packet, LinkFlag);
      DeferredCallDispatch();
    }
    if (Packet != nullptr) PacketBufferFree(Packet);
  }
  // Keep listening while the service runs and this interface is still the default; a
  // receive that was cancelled is not armed again (a frame the link could not hand
  // over is no reason to stop listening).
  if (Status == EFI_ABORTED || !Running) return;
  // Arming may complete at once with the next waiting frame, which comes back here: the
  // outermost call arms again in a loop, so a burst of frames never nests deeper.
  Service->RearmPending = TRUE;
  if (Service->Accepting) return;
  Service->Accepting = TRUE;
  while (Service->RearmPending && Service->State != IP4_SERVICE_DESTROY) {
    Service->RearmPending = FALSE;
    if (Service->PrimaryInterface != nullptr && Service->PrimaryInterface->ReceiveRequest == nullptr)
      Ip4LinkListen(Service->PrimaryInterface, Service);
  }
  Service->Accepting = FALSE;
}
