// The deferred-call service: notify functions of network drivers queue their work here,
// and it runs, at the level it was queued for, when the queue is dispatched.
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/DeferredCall.h>

#include <deque>
#include <memory>

namespace host_network {

class DeferredCallService {
 public:
  explicit DeferredCallService(host::Platform &P);
  // Installs the protocol on a new handle.
  EFI_STATUS Install();
  // Runs what is queued at the current level or above (Dispatch).
  EFI_STATUS Dispatch();
  DEFERRED_CALL_PROTOCOL *Protocol() { return &Interface_.Protocol; }
  size_t Queued() const;

  struct Entry {
    DEFERRED_PROCEDURE Procedure;
    VOID *Context;
  };
  struct Interface {
    DEFERRED_CALL_PROTOCOL Protocol;
    DeferredCallService *Self;
  };
  std::deque<Entry> Queues_[TPL_HIGH_LEVEL + 1];
  host::Platform &P_;

 private:
  Interface Interface_;
  EFI_HANDLE Handle_ = nullptr;
};

}  // namespace host_network
