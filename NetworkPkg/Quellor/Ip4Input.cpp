// The receive side of the service: frames the default interface received. Until the
// datagram path is built, every frame is released at once.
#include "Ip4Common.h"

VOID Ip4FrameAccept(Ip4ChildContext *, NetBuffer *Packet, EFI_STATUS Status, UINT32, VOID *Context) {
  auto *Service = static_cast<Ip4ServiceContext *>(Context);
  if (Packet != nullptr) PacketBufferFree(Packet);
  // Keep listening while the service runs and this interface is still the default.
  if (EFI_ERROR(Status) && Status == EFI_ABORTED) return;
  if (Service != nullptr && Service->State != IP4_SERVICE_DESTROY && Service->PrimaryInterface != nullptr &&
      Service->PrimaryInterface->ReceiveRequest == nullptr)
    Ip4LinkListen(Service->PrimaryInterface, Service);
}

VOID Ip4ReassemblyFlush(Ip4ReassemblyTable *Table) {
  for (ListLink &Bucket : Table->Bucket) {
    while (!IsListEmpty(&Bucket)) {
      ListLink *L = GetFirstNode(&Bucket);
      ListUnlink(L);
      PacketBufferFree(BASE_CR(L, NetBuffer, List));
    }
  }
}
