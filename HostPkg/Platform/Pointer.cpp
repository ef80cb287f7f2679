// A simple pointer on the console handle, moved by the key script's {Mouse:DX,DY[,L]}
// items. Each item is one state change; it becomes visible to GetState once the image
// has read the keys typed before it, so pointer and keys keep the script's order.
#include "Core.h"

namespace host {

namespace {

Core &C() {
  return *gCore;
}

EFI_STATUS EFIAPI PointerReset(EFI_SIMPLE_POINTER_PROTOCOL *This, BOOLEAN Extended) {
  C().PointerQueue.clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PointerGetState(EFI_SIMPLE_POINTER_PROTOCOL *This, EFI_SIMPLE_POINTER_STATE *State) {
  if (This == nullptr || State == nullptr) return EFI_INVALID_PARAMETER;
  Core &Self = C();
  Self.PollKeys();
  if (Self.PointerQueue.empty() || Self.PointerQueue.front().KeysBefore > Self.KeysRead) return EFI_NOT_READY;
  PointerEvent Event = Self.PointerQueue.front();
  Self.PointerQueue.pop_front();
  *State = {};
  State->RelativeMovementX = Event.Dx;
  State->RelativeMovementY = Event.Dy;
  State->LeftButton = Event.Left ? TRUE : FALSE;
  return EFI_SUCCESS;
}

}  // namespace

void Core::InitPointer() {
  // Eight counts a millimetre: a movement of 400 counts crosses the whole screen.
  PointerMode = {};
  PointerMode.ResolutionX = 8;
  PointerMode.ResolutionY = 8;
  PointerMode.LeftButton = TRUE;
  PointerMode.RightButton = TRUE;
  PointerProtocol.Reset = PointerReset;
  PointerProtocol.GetState = PointerGetState;
  PointerProtocol.Mode = &PointerMode;
  BsCreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &PointerProtocol.WaitForInput);
  Install(&ConsoleHandle, gEfiSimplePointerProtocolGuid, &PointerProtocol);
}

}  // namespace host
