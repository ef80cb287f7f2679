/*
 * Sets the configured tokens once the PCD protocol appears, then logs later changes to the tokens
 * it lists. WatchDriverPcd registers for the protocol's installation, Installed does the work
 * once, and LogSet runs on each set after that, finding the platform through gWatch.
 */
#include "DriverPcd.h"

#include <Protocol/Pcd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace host_services {

namespace {

struct Watch {
  host::Platform *Platform = nullptr;
  std::vector<ServicesConfig::Token> Tokens;
  EFI_EVENT Event = nullptr;
  VOID *Registration = nullptr;
};
Watch *gWatch = nullptr;  // the callbacks carry no context: one watch per platform

VOID EFIAPI LogSet(CONST EFI_GUID *, UINTN Token, VOID *Data, UINTN Size) {
  if (gWatch == nullptr) return;
  uint64_t Value = 0;
  // Copies at most 8 bytes into a zeroed value, so shorter data is zero-extended and longer data
  // shows only its first 8 bytes.
  if (Data != nullptr) memcpy(&Value, Data, Size < sizeof(Value) ? Size : sizeof(Value));
  char Line[96];
  snprintf(Line, sizeof(Line), "[host] pcd set 0x%llx = 0x%llx (%zu bytes)\n", (unsigned long long)Token,
           (unsigned long long)Value, (size_t)Size);
  HOST_MACHINE_MODEL *Model = gWatch->Platform->MachineModel();
  Model->PortOutString(Model->Context, 0x402, 1, strlen(Line), Line);
}

EFI_STATUS SetToken(PCD_PROTOCOL *Pcd, const ServicesConfig::Token &Token) {
  switch (Token.Size) {
    case 1:
      return Pcd->Set8(Token.Number, (UINT8)Token.Value);
    case 2:
      return Pcd->Set16(Token.Number, (UINT16)Token.Value);
    case 8:
      return Pcd->Set64(Token.Number, Token.Value);
    // Size 4 and any size not listed above are set as 32 bits.
    default:
      return Pcd->Set32(Token.Number, (UINT32)Token.Value);
  }
}

VOID EFIAPI Installed(EFI_EVENT, VOID *Context) {
  Watch *W = static_cast<Watch *>(Context);
  PCD_PROTOCOL *Pcd = nullptr;
  EFI_BOOT_SERVICES *Bs = W->Platform->BootServices();
  // If no protocol is found the event stays open, so a later installation can still be handled.
  if (EFI_ERROR(Bs->LocateProtocol(&gPcdProtocolGuid, W->Registration, (VOID **)&Pcd)) || Pcd == nullptr)
    return;
  // Closing the event makes this run once; the null tells the teardown not to close it again.
  Bs->CloseEvent(W->Event);
  W->Event = nullptr;
  // The values are set before the callbacks are registered, so these sets are not logged. A
  // refused token is reported and the rest still go in.
  for (const ServicesConfig::Token &Token : W->Tokens) {
    EFI_STATUS Status = SetToken(Pcd, Token);
    if (EFI_ERROR(Status))
      fprintf(stderr, "zorn-host: --pcd 0x%llx: the token service refused it (status 0x%llx)\n",
              (unsigned long long)Token.Number, (unsigned long long)Status);
  }
  // Token 0 asks for the first token, and getting 0 back ends the walk.
  UINTN Token = 0;
  while (!EFI_ERROR(Pcd->GetNextToken(nullptr, &Token)) && Token != 0)
    Pcd->CallbackOnSet(nullptr, Token, LogSet);
}

}  // namespace

EFI_STATUS WatchDriverPcd(host::Platform &P, const std::vector<ServicesConfig::Token> &Tokens) {
  auto W = std::make_shared<Watch>();
  W->Platform = &P;
  W->Tokens = Tokens;
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  EFI_STATUS Status = Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Installed, W.get(), &W->Event);
  if (!EFI_ERROR(Status)) Status = Bs->RegisterProtocolNotify(&gPcdProtocolGuid, W->Event, &W->Registration);
  if (EFI_ERROR(Status)) return Status;
  gWatch = W.get();
  // The event holds only a raw pointer to the Watch. The shared pointer captured here keeps it
  // alive until teardown, where the event is closed before the Watch is released.
  P.AtTeardown([W, &P]() mutable {
    if (W->Event != nullptr) P.BootServices()->CloseEvent(W->Event);
    if (gWatch == W.get()) gWatch = nullptr;
    W.reset();
  });
  return EFI_SUCCESS;
}

}  // namespace host_services
