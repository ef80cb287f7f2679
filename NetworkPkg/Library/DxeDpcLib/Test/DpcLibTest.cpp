// The client against the platform's deferred-call service: work queued runs at
// TPL_CALLBACK on dispatch; a platform without the service stops the image.
#include <DeferredCallService.h>
#include <HostPlatform/Platform.h>
#include <Library/DpcLib.h>
#include <gtest/gtest.h>

#include <string>

#include "FakeBootServices.h"
#include "FakeMachine.h"

namespace {

std::string gRan;

// Appends its context and the task priority level it runs at, so the expected "a8" proves both
// that it ran and that it ran at TPL_CALLBACK, which is 8.
VOID EFIAPI Work(VOID *Context) {
  gRan += static_cast<const char *>(Context);
  gRan += std::to_string(host::Platform::Current()->CurrentTpl());
}

TEST(DpcLib, QueuesAtCallbackAndDispatches) {
  host::Platform P;
  host_network::DeferredCallService Service(P);
  ASSERT_EQ(Service.Install(), EFI_SUCCESS);
  ASSERT_EQ(DpcLibConstructor(P.FirmwareHandle(), P.SystemTable()), EFI_SUCCESS);
  gRan.clear();
  EXPECT_EQ(DeferredCallQueue(Work, (VOID *)"a"), EFI_SUCCESS);
  EXPECT_EQ(DeferredCallQueue(nullptr, nullptr), EFI_INVALID_PARAMETER);
  // Still empty here: queueing must not run the procedure itself.
  EXPECT_EQ(gRan, "");
  EXPECT_EQ(DeferredCallDispatch(), EFI_SUCCESS);
  EXPECT_EQ(gRan, "a8");
  // The first dispatch emptied the queue, and the refused null procedure left nothing in it.
  EXPECT_EQ(DeferredCallDispatch(), EFI_NOT_FOUND);
}

TEST(DpcLib, AssertsWithoutTheService) {
  zorn_test::FakeBootServices Fake;
  zorn_test::FakeMachine Machine;
  // Machine records the assertion and the call still returns, so the status can be checked as
  // well.
  EXPECT_EQ(DpcLibConstructor(nullptr, &Fake.SystemTable), EFI_NOT_FOUND);
  ASSERT_EQ(Machine.Assertions.size(), 1u);
}

}  // namespace
