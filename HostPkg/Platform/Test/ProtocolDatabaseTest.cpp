// The protocol database: installs, opens and their rules, searches, notifications and
// the driver-binding model.
#include <HostPlatform/Platform.h>
#include <Protocol/DriverBinding.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

EFI_GUID gWidget = {0xAAAA0001, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
EFI_GUID gGadget = {0xAAAA0002, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
// Only the addresses matter: nothing reads the values, and each address tells which install a
// look-up gave back.
int gWidgetInterface, gGadgetInterface, gOtherInterface;

class ProtocolDb : public ::testing::Test {
 protected:
  // P has to come before Bs, since members are initialised in declaration order and Bs takes its
  // value from P.
  host::Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  // A null handle makes the database create a new one, so each call gives a separate handle. The
  // check is EXPECT because gtest's fatal assertions cannot be used in a function that returns a
  // value.
  EFI_HANDLE NewHandle(EFI_GUID &Guid, void *Interface) {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Bs->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
    return Handle;
  }
};

struct OpenCase {
  const char *Name;
  UINT32 First;    // held by agent A
  UINT32 Second;   // then asked for
  bool SameAgent;  // by A again, or by agent B
  EFI_STATUS Expected;
};

class OpenRules : public ProtocolDb, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenRules, FollowTheAttributeRules) {
  const OpenCase &Case = GetParam();
  EFI_HANDLE Controller = NewHandle(gWidget, &gWidgetInterface);
  // The agents are ordinary handles; they carry the gadget so that Controller remains the only one
  // with the widget.
  EFI_HANDLE AgentA = NewHandle(gGadget, &gGadgetInterface);
  EFI_HANDLE AgentB = NewHandle(gGadget, &gOtherInterface);
  void *Interface = nullptr;
  ASSERT_EQ(Bs->OpenProtocol(Controller, &gWidget, &Interface, AgentA, Controller, Case.First), EFI_SUCCESS);
  Interface = nullptr;
  EXPECT_EQ(Bs->OpenProtocol(Controller, &gWidget, &Interface, Case.SameAgent ? AgentA : AgentB, Controller,
                             Case.Second),
            Case.Expected);
  // EFI_ALREADY_STARTED still hands out the interface, as the agent already holds it; for the
  // refusals nothing is asked of the pointer.
  if (Case.Expected == EFI_SUCCESS || Case.Expected == EFI_ALREADY_STARTED) {
    EXPECT_EQ(Interface, &gWidgetInterface);
  }
}

constexpr UINT32 kGet = EFI_OPEN_PROTOCOL_GET_PROTOCOL;
constexpr UINT32 kDriver = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr UINT32 kExclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE;
constexpr UINT32 kDriverExclusive = EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE;

// A plain get neither blocks nor is blocked in these rows. An exclusive open keeps out another
// agent's driver or exclusive open, and a driver open keeps out another agent's driver open; the
// same agent repeating its driver open is told EFI_ALREADY_STARTED. The last row joins two modes
// that may not be combined, while by-driver with exclusive may.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenRules,
    ::testing::Values(OpenCase{"GetThenGet", kGet, kGet, false, EFI_SUCCESS},
                      OpenCase{"DriverThenGet", kDriver, kGet, false, EFI_SUCCESS},
                      OpenCase{"DriverTwiceSameAgent", kDriver, kDriver, true, EFI_ALREADY_STARTED},
                      OpenCase{"DriverTwiceOtherAgent", kDriver, kDriver, false, EFI_ACCESS_DENIED},
                      OpenCase{"ExclusiveThenDriver", kExclusive, kDriver, false, EFI_ACCESS_DENIED},
                      OpenCase{"ExclusiveTwice", kExclusive, kExclusive, false, EFI_ACCESS_DENIED},
                      OpenCase{"DriverExclusiveTwiceSameAgent", kDriverExclusive, kDriverExclusive, true,
                               EFI_ALREADY_STARTED},
                      OpenCase{"DriverExclusiveThenDriver", kDriverExclusive, kDriver, false,
                               EFI_ACCESS_DENIED},
                      OpenCase{"GetThenExclusive", kGet, kExclusive, false, EFI_SUCCESS},
                      OpenCase{"BadAttributes", kGet, kGet | kDriver, false, EFI_INVALID_PARAMETER}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(ProtocolDb, OpenInformationCountsAndCloseRemoves) {
  EFI_HANDLE Controller = NewHandle(gWidget, &gWidgetInterface);
  EFI_HANDLE Agent = NewHandle(gGadget, &gGadgetInterface);
  EFI_HANDLE Child = NewHandle(gGadget, &gOtherInterface);
  void *Interface;
  Bs->OpenProtocol(Controller, &gWidget, &Interface, Agent, nullptr, kGet);
  // The repeat has the same agent, controller and attributes, so it raises the first entry's count
  // to 2 and adds no entry; the open for Child differs and gets its own.
  Bs->OpenProtocol(Controller, &gWidget, &Interface, Agent, nullptr, kGet);
  Bs->OpenProtocol(Controller, &gWidget, &Interface, Agent, Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  // A test open returns no interface, hence the null pointer, and leaves no entry: the count below
  // stays at 2.
  EXPECT_EQ(Bs->OpenProtocol(Controller, &gWidget, nullptr, Agent, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(Bs->OpenProtocol(Controller, &gGadget, nullptr, Agent, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_UNSUPPORTED);
  EXPECT_EQ(Bs->OpenProtocol(Controller, &gWidget, &Interface, Agent, Controller,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_INVALID_PARAMETER);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Bs->OpenProtocolInformation(Controller, &gWidget, &Entries, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Entries[0].AgentHandle, Agent);
  EXPECT_EQ(Entries[0].Attributes, kGet);
  EXPECT_EQ(Entries[0].OpenCount, 2u);
  EXPECT_EQ(Entries[1].ControllerHandle, Child);
  EXPECT_EQ(Entries[1].Attributes, (UINT32)EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  EXPECT_EQ(Bs->FreePool(Entries), EFI_SUCCESS);
  // One close removes the whole entry although its count was 2, so the second close finds nothing;
  // the child's entry remains.
  EXPECT_EQ(Bs->CloseProtocol(Controller, &gWidget, Agent, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Bs->CloseProtocol(Controller, &gWidget, Agent, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(Bs->OpenProtocolInformation(Controller, &gWidget, &Entries, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 1u);
  Bs->FreePool(Entries);
}

TEST_F(ProtocolDb, LocateHandleKeepsInstallOrderAndSizes) {
  EFI_HANDLE First = NewHandle(gWidget, &gWidgetInterface);
  NewHandle(gGadget, &gGadgetInterface);
  EFI_HANDLE Third = NewHandle(gWidget, &gOtherInterface);
  UINTN Size = 0;
  // The usual size query: with room for nothing the call reports the bytes needed, here two
  // handles, and Size then goes back in unchanged with a buffer that fits.
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &gWidget, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE Found[2];
  ASSERT_EQ(Bs->LocateHandle(ByProtocol, &gWidget, nullptr, &Size, Found), EFI_SUCCESS);
  EXPECT_EQ(Found[0], First);
  EXPECT_EQ(Found[1], Third);
  EFI_HANDLE *Buffer = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &gWidget, nullptr, &Count, &Buffer), EFI_SUCCESS);
  EXPECT_EQ(Count, 2u);
  EXPECT_EQ(Buffer[1], Third);
  Bs->FreePool(Buffer);
  EFI_GUID Nobody = {9, 0, 0, {0}};
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &Nobody, nullptr, &Size, Found), EFI_NOT_FOUND);
  void *Interface = nullptr;
  EXPECT_EQ(Bs->LocateProtocol(&gWidget, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &gWidgetInterface);
  // Installing twice on one handle is refused; uninstalling the last interface ends the handle.
  EXPECT_EQ(Bs->InstallProtocolInterface(&First, &gWidget, EFI_NATIVE_INTERFACE, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->UninstallProtocolInterface(First, &gWidget, &gOtherInterface), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->UninstallProtocolInterface(First, &gWidget, &gWidgetInterface), EFI_SUCCESS);
  // EFI_INVALID_PARAMETER, not EFI_UNSUPPORTED: the handle itself is gone, not just the protocol.
  EXPECT_EQ(Bs->HandleProtocol(First, &gWidget, &Interface), EFI_INVALID_PARAMETER);
}

int gNotifies;
VOID EFIAPI CountNotify(EFI_EVENT Event, VOID *Context) {
  gNotifies++;
}

TEST_F(ProtocolDb, RegisterProtocolNotifyHandsOutNewHandlesOnce) {
  gNotifies = 0;
  EFI_EVENT Event;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &Event), EFI_SUCCESS);
  void *Registration = nullptr;
  ASSERT_EQ(Bs->RegisterProtocolNotify(&gWidget, Event, &Registration), EFI_SUCCESS);
  EFI_HANDLE Handle = NewHandle(gWidget, &gWidgetInterface);
  // The event is signalled inside the install, and at application level its notification runs
  // before the call returns, so the count is already 1.
  EXPECT_EQ(gNotifies, 1);
  void *Interface = nullptr;
  EXPECT_EQ(Bs->LocateProtocol(&gWidget, Registration, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &gWidgetInterface);
  // The registration remembers which handles it has given out; Handle was its only new one.
  EXPECT_EQ(Bs->LocateProtocol(&gWidget, Registration, &Interface), EFI_NOT_FOUND);
  // A reinstall counts as new: it signals the event again and puts Handle back for the
  // registration to hand out.
  EXPECT_EQ(Bs->ReinstallProtocolInterface(Handle, &gWidget, &gWidgetInterface, &gOtherInterface),
            EFI_SUCCESS);
  EXPECT_EQ(gNotifies, 2);
  EFI_HANDLE Found = nullptr;
  UINTN Size = sizeof(Found);
  EXPECT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, Handle);
}

// A device path of one vendor node per entry of Ids.
std::vector<uint8_t> VendorPath(std::vector<uint8_t> Ids) {
  std::vector<uint8_t> Bytes;
  for (uint8_t Id : Ids) {
    // Type, subtype, length as low and high byte, then the id: 4 header bytes and 1 of data make
    // 5. Three ids give 3 * 5 + 4 = 19 bytes with the end node.
    uint8_t Node[5] = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 5, 0, Id};
    Bytes.insert(Bytes.end(), Node, Node + 5);
  }
  uint8_t End[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  Bytes.insert(Bytes.end(), End, End + 4);
  return Bytes;
}

TEST_F(ProtocolDb, LocateDevicePathFindsTheDeepestMatch) {
  // Each path is the start of the next, so both handles match Wanted and only the depth of the
  // match decides.
  std::vector<uint8_t> Short = VendorPath({1}), Long = VendorPath({1, 2}), Wanted = VendorPath({1, 2, 3});
  EFI_HANDLE ShortHandle = nullptr, LongHandle = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&ShortHandle, &gEfiDevicePathProtocolGuid, Short.data(),
                                                  &gWidget, &gWidgetInterface, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&LongHandle, &gEfiDevicePathProtocolGuid, Long.data(),
                                                  &gWidget, &gOtherInterface, nullptr),
            EFI_SUCCESS);
  auto *Path = (EFI_DEVICE_PATH_PROTOCOL *)Wanted.data();
  EFI_HANDLE Device = nullptr;
  ASSERT_EQ(Bs->LocateDevicePath(&gWidget, &Path, &Device), EFI_SUCCESS);
  EXPECT_EQ(Device, LongHandle);
  // Path is moved past the matched part: two nodes of 5 bytes, leaving the node with id 3 and the
  // end node.
  EXPECT_EQ((uint8_t *)Path, Wanted.data() + 10);
  // The same device path again on a new handle is refused, and nothing is left behind.
  std::vector<uint8_t> Again = VendorPath({1, 2});
  EFI_HANDLE Duplicate = nullptr;
  EXPECT_EQ(
      Bs->InstallMultipleProtocolInterfaces(&Duplicate, &gEfiDevicePathProtocolGuid, Again.data(), nullptr),
      EFI_ALREADY_STARTED);
  EXPECT_EQ(Duplicate, nullptr);
  // All or nothing: a second interface that cannot go on rolls back the first.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&ShortHandle, &gGadget, &gGadgetInterface, &gWidget,
                                                  &gWidgetInterface, nullptr),
            EFI_INVALID_PARAMETER);
  void *Interface;
  // The gadget went on first and was taken off when the widget, already on ShortHandle, was
  // refused. EFI_UNSUPPORTED shows that the handle lives and just lacks the gadget.
  EXPECT_EQ(Bs->HandleProtocol(ShortHandle, &gGadget, &Interface), EFI_UNSUPPORTED);
}

// A bus driver for the driver-model tests: it takes the widget of a controller by driver
// and makes one child that holds the widget by child controller.
struct TestDriver {
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  // Keeps its value after the child is uninstalled, so a test can ask whether the old handle is
  // still valid.
  EFI_HANDLE Child = nullptr;
  std::string Log;
  bool RefuseStop = false;
};
// The callbacks have fixed C signatures with no context argument, so they reach the running test's
// state through this pointer, which SetUp sets.
TestDriver *gDriver;

EFI_STATUS EFIAPI DriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  EFI_BOOT_SERVICES *Bs = host::Platform::Current()->BootServices();
  // A test open leaves no record, so asking about a controller changes nothing on it.
  return Bs->OpenProtocol(Controller, &gWidget, nullptr, This->DriverBindingHandle, Controller,
                          EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

EFI_STATUS EFIAPI DriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                              EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  EFI_BOOT_SERVICES *Bs = host::Platform::Current()->BootServices();
  void *Interface;
  // Taken first: if the widget is already held, the function returns before it has made a child
  // that would need undoing.
  EFI_STATUS Status = Bs->OpenProtocol(Controller, &gWidget, &Interface, This->DriverBindingHandle,
                                       Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (Status != EFI_SUCCESS) return Status;
  gDriver->Child = nullptr;
  Bs->InstallProtocolInterface(&gDriver->Child, &gGadget, EFI_NATIVE_INTERFACE, &gGadgetInterface);
  // This record ties the child to the controller; from it the database learns which children to
  // pass to DriverStop. The child's handle must exist by then, so the gadget is installed first.
  Bs->OpenProtocol(Controller, &gWidget, &Interface, This->DriverBindingHandle, gDriver->Child,
                   EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  gDriver->Log += "start;";
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Children,
                             EFI_HANDLE *ChildHandles) {
  EFI_BOOT_SERVICES *Bs = host::Platform::Current()->BootServices();
  // Refuses before touching anything, so the widget stays open and the child stays in place.
  if (gDriver->RefuseStop) return EFI_DEVICE_ERROR;
  // A disconnect calls the driver first with its children and then with none; the by-driver open
  // is given back only in the last call.
  if (Children == 0) {
    gDriver->Log += "stop;";
    return Bs->CloseProtocol(Controller, &gWidget, This->DriverBindingHandle, Controller);
  }
  gDriver->Log += "stop-child;";
  for (UINTN Index = 0; Index < Children; Index++) {
    // The child's open is closed while its handle is still valid: the gadget is its only
    // interface, so uninstalling it ends the handle.
    Bs->CloseProtocol(Controller, &gWidget, This->DriverBindingHandle, ChildHandles[Index]);
    Bs->UninstallProtocolInterface(ChildHandles[Index], &gGadget, &gGadgetInterface);
  }
  return EFI_SUCCESS;
}

class DriverModel : public ProtocolDb {
 protected:
  void SetUp() override {
    gDriver = &Driver;
    Driver.Binding = {DriverSupported, DriverStart, DriverStop, 0x10, nullptr, nullptr};
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Driver.Binding),
              EFI_SUCCESS);
    // The handle is known only after the install. DriverSupported and DriverStart use
    // DriverBindingHandle as their agent, so it must be filled in before any connect.
    Driver.Binding.ImageHandle = Driver.Binding.DriverBindingHandle = Handle;
    Controller = NewHandle(gWidget, &gWidgetInterface);
  }
  TestDriver Driver;
  EFI_HANDLE Controller = nullptr;
};

TEST_F(DriverModel, ConnectStartsAndDisconnectStopsChildrenFirst) {
  // Recursive, so the child is offered too; it has no widget, DriverSupported turns it down, and
  // the log keeps one start.
  EXPECT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Driver.Log, "start;");
  EXPECT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);  // already managed
  EXPECT_EQ(Bs->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Driver.Log, "start;stop-child;stop;");
  void *Interface;
  EXPECT_EQ(Bs->HandleProtocol(Driver.Child, &gGadget, &Interface), EFI_INVALID_PARAMETER);  // child gone
}

TEST_F(DriverModel, UninstallDisconnectsTheDriverFirst) {
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Bs->UninstallProtocolInterface(Controller, &gWidget, &gWidgetInterface), EFI_SUCCESS);
  EXPECT_EQ(Driver.Log, "start;stop-child;stop;");
}

TEST_F(DriverModel, UninstallIsRefusedWhileTheDriverWillNotStop) {
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  Driver.RefuseStop = true;
  EXPECT_EQ(Bs->UninstallProtocolInterface(Controller, &gWidget, &gWidgetInterface), EFI_ACCESS_DENIED);
  void *Interface;
  EXPECT_EQ(Bs->HandleProtocol(Controller, &gWidget, &Interface), EFI_SUCCESS);
  Driver.RefuseStop = false;
}

}  // namespace
