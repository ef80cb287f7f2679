// The deferred-call service on a platform of the test's own: order by level, the
// caller's level as the floor, procedures queued while dispatching.
#include <DeferredCallService.h>
#include <HostPlatform/Platform.h>
#include <gtest/gtest.h>

#include <string>

namespace {

std::string gOrder;
host_network::DeferredCallService *gService = nullptr;

VOID EFIAPI Record(VOID *Context) {
  gOrder += static_cast<const char *>(Context);
  gOrder += "@" + std::to_string(host::Platform::Current()->CurrentTpl()) + " ";
}

VOID EFIAPI QueueAnother(VOID *Context) {
  Record(Context);
  DEFERRED_CALL_PROTOCOL *P = gService->Protocol();
  P->Queue(P, TPL_CALLBACK, Record, (VOID *)"later");
}

TEST(DeferredCall, RunsByLevelFromTheCallersLevelUp) {
  host::Platform P;
  host_network::DeferredCallService Service(P);
  gService = &Service;
  ASSERT_EQ(Service.Install(), EFI_SUCCESS);
  DEFERRED_CALL_PROTOCOL *Dpc = nullptr;
  ASSERT_EQ(P.BootServices()->LocateProtocol(&gDeferredCallProtocolGuid, nullptr, (VOID **)&Dpc),
            EFI_SUCCESS);
  EXPECT_EQ(Dpc->Dispatch(Dpc), EFI_NOT_FOUND);
  EXPECT_EQ(Dpc->Queue(Dpc, TPL_CALLBACK, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dpc->Queue(Dpc, TPL_HIGH_LEVEL + 1, Record, (VOID *)"x"), EFI_INVALID_PARAMETER);

  gOrder.clear();
  Dpc->Queue(Dpc, TPL_CALLBACK, Record, (VOID *)"a");
  Dpc->Queue(Dpc, TPL_NOTIFY, Record, (VOID *)"b");
  Dpc->Queue(Dpc, TPL_CALLBACK, QueueAnother, (VOID *)"c");
  // At TPL_NOTIFY only the TPL_NOTIFY entry runs; the others wait for a lower caller.
  EFI_TPL Old = P.BootServices()->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Dpc->Dispatch(Dpc), EFI_SUCCESS);
  P.BootServices()->RestoreTPL(Old);
  EXPECT_EQ(gOrder, "b@16 ");
  EXPECT_EQ(Dpc->Dispatch(Dpc), EFI_SUCCESS);
  EXPECT_EQ(gOrder, "b@16 a@8 c@8 later@8 ");
  EXPECT_EQ(P.CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
  EXPECT_EQ(Dpc->Dispatch(Dpc), EFI_NOT_FOUND);
}

}  // namespace
