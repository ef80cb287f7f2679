// The deferred-call service: procedures queued from notify functions run later, at the
// level they were queued for, when someone dispatches the queue.
#pragma once

#include <Base.h>

#define DEFERRED_CALL_PROTOCOL_GUID                  \
  {                                                  \
    0x480F8AE9, 0x0C46, 0x4AA9, {                    \
      0xBC, 0x89, 0xDB, 0x9F, 0xBA, 0x61, 0x98, 0x06 \
    }                                                \
  }

typedef VOID(EFIAPI *DEFERRED_PROCEDURE)(VOID *Context);

struct DEFERRED_CALL_PROTOCOL;
// EFI_INVALID_PARAMETER for a NULL procedure or a level outside TPL_APPLICATION to
// TPL_HIGH_LEVEL; EFI_OUT_OF_RESOURCES when the entry cannot be stored.
typedef EFI_STATUS(EFIAPI *DEFERRED_CALL_QUEUE)(DEFERRED_CALL_PROTOCOL *This, EFI_TPL Tpl,
                                                DEFERRED_PROCEDURE Procedure, VOID *Context);
// Runs every queued procedure whose level is at least the caller's; EFI_NOT_FOUND when
// there was none.
typedef EFI_STATUS(EFIAPI *DEFERRED_CALL_DISPATCH)(DEFERRED_CALL_PROTOCOL *This);

struct DEFERRED_CALL_PROTOCOL {
  DEFERRED_CALL_QUEUE Queue;
  DEFERRED_CALL_DISPATCH Dispatch;
};
static_assert(sizeof(DEFERRED_CALL_PROTOCOL) == 16);

inline EFI_GUID gDeferredCallProtocolGuid = DEFERRED_CALL_PROTOCOL_GUID;
