/*
 * Keeps procedures in one first-in, first-out queue per task priority level and runs them later
 * from Dispatch. Users queue through the two protocol functions, which find the service object
 * through its Self pointer and share its queues. A dispatch takes the highest level first and
 * leaves alone what was queued below the caller's own level.
 */
#include "DeferredCallService.h"

namespace host_network {

namespace {

// Entries queued and not yet run, at most: a queue that only grows is a fault of its user.
constexpr size_t kQueueLimit = 4096;

// The cast holds only while Protocol is the first member of Interface.
DeferredCallService *Self(DEFERRED_CALL_PROTOCOL *This) {
  return reinterpret_cast<DeferredCallService::Interface *>(This)->Self;
}

EFI_STATUS EFIAPI QueueCall(DEFERRED_CALL_PROTOCOL *This, EFI_TPL Tpl, DEFERRED_PROCEDURE Procedure,
                            VOID *Context) {
  if (This == nullptr || Procedure == nullptr || Tpl < TPL_APPLICATION || Tpl > TPL_HIGH_LEVEL)
    return EFI_INVALID_PARAMETER;
  DeferredCallService *S = Self(This);
  // The limit counts the entries of all levels together.
  if (S->Queued() >= kQueueLimit) return EFI_OUT_OF_RESOURCES;
  S->Queues_[Tpl].push_back({Procedure, Context});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DispatchCalls(DEFERRED_CALL_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return Self(This)->Dispatch();
}

}  // namespace

DeferredCallService::DeferredCallService(host::Platform &P)
    : P_(P), Interface_{{QueueCall, DispatchCalls}, this} {}

EFI_STATUS DeferredCallService::Install() {
  return P_.BootServices()->InstallMultipleProtocolInterfaces(&Handle_, &gDeferredCallProtocolGuid,
                                                              &Interface_.Protocol, nullptr);
}

size_t DeferredCallService::Queued() const {
  size_t Count = 0;
  for (const auto &Queue : Queues_) Count += Queue.size();
  return Count;
}

EFI_STATUS DeferredCallService::Dispatch() {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  EFI_TPL Current = P_.CurrentTpl();
  bool Ran = false;
  // Highest level first; a procedure may queue more, which run in the same dispatch.
  for (;;) {
    EFI_TPL Level = TPL_HIGH_LEVEL + 1;
    for (EFI_TPL Candidate = TPL_HIGH_LEVEL; Candidate >= Current && Candidate <= TPL_HIGH_LEVEL;
         Candidate--) {
      if (!Queues_[Candidate].empty()) {
        Level = Candidate;
        break;
      }
      // The level is unsigned, so the loop ends at 0 before the decrement could wrap.
      if (Candidate == 0) break;
    }
    if (Level > TPL_HIGH_LEVEL) break;
    Entry Item = Queues_[Level].front();
    // The entry leaves the queue before it runs, so a procedure that dispatches again does not run
    // itself twice.
    Queues_[Level].pop_front();
    EFI_TPL Old = Bs->RaiseTPL(Level);
    Item.Procedure(Item.Context);
    Bs->RestoreTPL(Old);
    Ran = true;
  }
  return Ran ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace host_network
