// The receive side of the service: frames the default interface received. Each frame's
// header is checked and classified; datagrams are released after the checks until
// delivery to children is built.
#include "Ip4Common.h"
#include "Ip4PacketCheck.h"

VOID Ip4FrameAccept(Ip4ChildContext *, NetBuffer *Packet, EFI_STATUS Status, UINT32 LinkFlag, VOID *Context) {
  auto *Service = static_cast<Ip4ServiceContext *>(Context);
  if (Packet != nullptr) {
    if (!EFI_ERROR(Status) && Service != nullptr && Service->State != IP4_SERVICE_DESTROY) {
      EFI_IP4_HEADER *Head = nullptr;
      UINT8 *Options = nullptr;
      UINT32 OptionsLength = 0;
      (VOID) Ip4PacketPreprocess(Service, &Packet, LinkFlag, &Head, &Options, &OptionsLength);
    }
    if (Packet != nullptr) PacketBufferFree(Packet);
  }
  // Keep listening while the service runs and this interface is still the default.
  if (EFI_ERROR(Status) && Status == EFI_ABORTED) return;
  if (Service != nullptr && Service->State != IP4_SERVICE_DESTROY && Service->PrimaryInterface != nullptr &&
      Service->PrimaryInterface->ReceiveRequest == nullptr)
    Ip4LinkListen(Service->PrimaryInterface, Service);
}
