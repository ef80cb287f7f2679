// Handle numbering, handle lists and the relation analysis over a small driver-model
// database: a bus driver with a controller and two children, and a device driver (with
// configuration and diagnostics) managing the first child.
#include "HandleParsingTestSupport.h"

#include <vector>

using host_fixtures::DriverModelFixture;
using host_fixtures::DriverModelSpec;

namespace hp_test {
namespace {

class RelationsTest : public HandleParsingTest {
 protected:
  // Built after the base fixture's fakes, whose system table it needs, and destroyed before them.
  DriverModelFixture Model{&Services.SystemTable, DriverModelSpec{}};
  EFI_HANDLE Bus() const { return Model.BusDriver; }
  EFI_HANDLE Dev() const { return Model.DeviceDriver; }
  EFI_HANDLE Ctl() const { return Model.Controller; }
  EFI_HANDLE Child(int I) const { return Model.Children[I]; }
};

// Bits a driver handle has from its own protocols, whatever driver or controller is asked about.
// The expected words below add the relation bits to these.
constexpr UINTN kBusOwn = RelationImage | RelationDriverBinding | RelationComponentName;
constexpr UINTN kDevOwn = RelationImage | RelationDriverBinding | RelationComponentName |
                          RelationDriverConfiguration | RelationDriverDiagnostics;
// A bus driver is expected to carry the device driver bit too, so a search for device drivers also
// finds it.
constexpr UINTN kBoth = RelationBusDriver | RelationDeviceDriver;
constexpr UINTN kCtl = RelationController | RelationDevice;
constexpr UINTN kChild = RelationChild | RelationDevice;
constexpr UINTN kParent = RelationParent | RelationDevice;

// Test parameters are created before any fixture exists, so they cannot hold real handles. They
// name a role instead, and Of turns it into a handle once the model is built.
enum Who { kNone, kBus, kDev, kCtl_, kChild0, kChild1 };
struct RelationCase {
  const char *Name;
  Who Driver;
  Who Controller;
  UINTN Expected[5];  // bus driver, device driver, controller, child 0, child 1
};

class RelationWords : public RelationsTest, public ::testing::WithParamInterface<RelationCase> {
 protected:
  EFI_HANDLE Of(Who W) const {
    switch (W) {
      case kBus:
        return Bus();
      case kDev:
        return Dev();
      case kCtl_:
        return Ctl();
      case kChild0:
        return Child(0);
      case kChild1:
        return Child(1);
      default:
        return nullptr;
    }
  }
};

// A role of kNone becomes a null handle, which leaves that side of the question open. The answer
// lists all five handles of the model, including those with no relation to the question, in a
// fixed order with one relation word each.
TEST_P(RelationWords, EveryBitOfEveryHandle) {
  const RelationCase &C = GetParam();
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  UINTN *Types = nullptr;
  ASSERT_EQ(ComputeHandleRelations(Of(C.Driver), Of(C.Controller), &Count, &Handles, &Types), EFI_SUCCESS);
  ASSERT_EQ(Count, 5u);
  const EFI_HANDLE Order[] = {Bus(), Dev(), Ctl(), Child(0), Child(1)};
  for (int I = 0; I < 5; I++) {
    EXPECT_EQ(Handles[I], Order[I]);
    EXPECT_EQ(Types[I], C.Expected[I]) << C.Name << " handle " << I;
  }
  // Handles and words are two parallel pool arrays, and the caller frees both.
  PoolFree(Handles);
  PoolFree(Types);
}

// In the "child" case no driver is given and child 0 is the controller. The device driver manages
// it and gains RelationDeviceDriver, the controller above it becomes its parent, and child 1 stays
// a plain device. Naming the device driver alone gives the same words except that the controller
// is not marked as a parent. For "device driver and controller" the named driver does not manage
// that controller, so it gains no bit, while the bus driver that does manage it gains both.
INSTANTIATE_TEST_SUITE_P(
    DriverModel, RelationWords,
    ::testing::Values(
        RelationCase{"controller", kNone, kCtl_, {kBusOwn | kBoth, kDevOwn, kCtl, kChild, kChild}},
        RelationCase{"bus driver", kBus, kNone, {kBusOwn | kBoth, kDevOwn, kCtl, kChild, kChild}},
        RelationCase{"device driver",
                     kDev,
                     kNone,
                     {kBusOwn, kDevOwn | RelationDeviceDriver, RelationDevice, kCtl, RelationDevice}},
        RelationCase{"child",
                     kNone,
                     kChild0,
                     {kBusOwn, kDevOwn | RelationDeviceDriver, kParent, kCtl, RelationDevice}},
        RelationCase{
            "bus driver and controller", kBus, kCtl_, {kBusOwn | kBoth, kDevOwn, kCtl, kChild, kChild}},
        RelationCase{"device driver and controller",
                     kDev,
                     kCtl_,
                     {kBusOwn | kBoth, kDevOwn, kCtl, RelationDevice, RelationDevice}},
        RelationCase{"device driver and child",
                     kDev,
                     kChild0,
                     {kBusOwn, kDevOwn | RelationDeviceDriver, kParent, kCtl, RelationDevice}}),
    [](const auto &Info) {
      // Test names may not contain spaces, so "bus driver" becomes "bus_driver".
      std::string Name = Info.param.Name;
      for (char &C : Name)
        if (C == ' ') C = '_';
      return Name;
    });

// Count starts at 99 so that a failing call has to clear it to pass the check below. A null Buffer
// gives an empty vector, and the status goes back through the pointer for the callers that check
// it.
std::vector<EFI_HANDLE> Collect(EFI_HANDLE Driver, EFI_HANDLE Controller, UINTN Mask, EFI_STATUS *Status) {
  UINTN Count = 99;
  EFI_HANDLE *Buffer = nullptr;
  *Status = CollectRelatedHandles(Driver, Controller, Mask, &Count, &Buffer);
  std::vector<EFI_HANDLE> Out(Buffer, Buffer == nullptr ? Buffer : Buffer + Count);
  if (Buffer != nullptr) {
    // The list has one null entry beyond Count, so it can also be walked without the count.
    EXPECT_EQ(Buffer[Count], nullptr);
    PoolFree(Buffer);
  } else {
    EXPECT_EQ(Count, 0u);
  }
  return Out;
}

// A handle is collected only if it has every bit of the mask. Asking for driver binding together
// with device driver on the controller finds just the bus driver: the device driver has the first
// bit but not the second.
TEST_F(RelationsTest, CollectedHandlesFollowTheCallersMasks) {
  EFI_STATUS Status;
  EXPECT_EQ(Collect(nullptr, Ctl(), RelationDriverBinding | RelationDeviceDriver, &Status),
            (std::vector<EFI_HANDLE>{Bus()}));
  EXPECT_EQ(Collect(Bus(), nullptr, kCtl, &Status), (std::vector<EFI_HANDLE>{Ctl()}));
  EXPECT_EQ(Collect(Bus(), Ctl(), kChild, &Status), (std::vector<EFI_HANDLE>{Child(0), Child(1)}));
  EXPECT_EQ(Collect(nullptr, Child(0), RelationParent, &Status), (std::vector<EFI_HANDLE>{Ctl()}));
  // An empty mask demands nothing, so all five handles come back.
  EXPECT_EQ(Collect(Bus(), nullptr, 0, &Status).size(), 5u);
  // A controller whose protocols nobody opened is still the controller.
  EXPECT_EQ(Collect(nullptr, Child(1), kCtl, &Status), (std::vector<EFI_HANDLE>{Child(1)}));
  // Children asked for without a driver, and a mask nothing matches.
  EXPECT_TRUE(Collect(nullptr, Ctl(), RelationChild, &Status).empty());
  // Children belong to a driver and controller pair, so asking for them without a driver is an
  // invalid request and not just an empty result.
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Collect(Dev(), Ctl(), kChild, &Status).empty());
  // The request is valid here, but the device driver has no children on this controller.
  EXPECT_EQ(Status, EFI_NOT_FOUND);
}

TEST_F(RelationsTest, ChildControllersOverAllDrivers) {
  UINTN Count = 0;
  EFI_HANDLE *Buffer = nullptr;
  // Unlike the masked search, this needs no driver: the children are gathered over all of them.
  ASSERT_EQ(CollectChildControllers(Ctl(), &Count, &Buffer), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Buffer[0], Child(0));
  EXPECT_EQ(Buffer[1], Child(1));
  PoolFree(Buffer);
  // Buffer still holds the freed address here. The failing call hands out no new list, so nothing
  // may be freed after it.
  EXPECT_EQ(CollectChildControllers(Child(1), &Count, &Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Count, 0u);
}

TEST_F(RelationsTest, DriverNamesThroughComponentName2ThenComponentName) {
  EXPECT_EQ(std::u16string(DriverNameOfHandle(Bus(), nullptr)), u"Fixture Bus Driver");
  // A language the caller asks for does not have to be one the driver offers; a name still comes
  // back.
  EXPECT_EQ(std::u16string(DriverNameOfHandle(Dev(), "fr-FR")), u"Fixture Device Driver");
  // The controller is no driver and has no name to give.
  EXPECT_EQ(DriverNameOfHandle(Ctl(), nullptr), nullptr);
  // Without component name 2 the older protocol answers.
  Database.FindInterface(Bus(), &gEfiComponentName2ProtocolGuid)->Guid = EFI_GUID{0xDEAD, 0, 0, {0}};
  // Changing the stored GUID hides the newer protocol while the handle and its driver stay in
  // place, so this name can only come from the older one.
  EXPECT_EQ(std::u16string(DriverNameOfHandle(Bus(), nullptr)), u"Fixture Bus Driver");
}

class NumberingTest : public HandleParsingTest {};

TEST_F(NumberingTest, NumbersAreStableWhenHandlesComeAndGo) {
  int Tokens[4] = {};
  EFI_GUID Guid = {0x1234, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
  EFI_HANDLE A = Database.NewHandle({{&Guid, &Tokens[0]}});
  EFI_HANDLE B = Database.NewHandle({{&Guid, &Tokens[1]}});
  EFI_HANDLE C = Database.NewHandle({{&Guid, &Tokens[2]}});
  // Index 0 is reserved to mean no handle, so real handles are numbered from 1 in database order:
  // A is 1, B is 2 and C is 3.
  EXPECT_EQ(HandleOfIndex(0), nullptr);
  EXPECT_EQ(IndexOfHandle(nullptr), 0u);
  EXPECT_EQ(IndexOfHandle(B), 2u);
  EXPECT_EQ(HandleOfIndex(1), A);
  EXPECT_EQ(HandleOfIndex(3), C);
  EXPECT_EQ(HandleOfIndex(4), nullptr);

  Database.RemoveHandle(B);
  // The number of a removed handle stays behind as a gap, so C keeps 3 and does not move down to
  // 2.
  EXPECT_EQ(HandleOfIndex(2), nullptr);
  EXPECT_EQ(IndexOfHandle(B), 0u);
  EXPECT_EQ(IndexOfHandle(C), 3u);

  // A handle installed later takes the next number; the gone handle's number is never reused.
  EFI_HANDLE D = Database.NewHandle({{&Guid, &Tokens[3]}});
  // The order of these checks matters. Looking up index 4 does not discover the new handle; it is
  // numbered only when it is itself passed to IndexOfHandle, after which index 4 resolves to it.
  EXPECT_EQ(HandleOfIndex(4), nullptr);
  EXPECT_EQ(IndexOfHandle(D), 4u);
  EXPECT_EQ(HandleOfIndex(4), D);
  EXPECT_EQ(HandleOfIndex(2), nullptr);
  EXPECT_EQ(IndexOfHandle(A), 1u);
}

TEST_F(NumberingTest, HandleListsByProtocol) {
  int Tokens[3] = {};
  EFI_GUID First = {0x1, 0, 0, {0}}, Second = {0x2, 0, 0, {0}}, Absent = {0x3, 0, 0, {0}};
  EFI_HANDLE A = Database.NewHandle({{&First, &Tokens[0]}});
  EFI_HANDLE B = Database.NewHandle({{&Second, &Tokens[1]}, {&First, &Tokens[2]}});
  // No match gives a null pointer, not an empty list, so callers must check before walking.
  EXPECT_EQ(HandlesWithProtocol(&Absent), nullptr);
  EFI_HANDLE *List = HandlesWithProtocol(&Second);
  ASSERT_NE(List, nullptr);
  EXPECT_EQ(List[0], B);
  EXPECT_EQ(List[1], nullptr);
  PoolFree(List);

  // Results follow the order of the GUIDs, not of the database: Second contributes B, then First
  // contributes A. B carries First as well but is listed once, and Absent adds nothing. The GUID
  // array and the returned list both end with a null.
  const EFI_GUID *Both[] = {&Second, &First, &Absent, nullptr};
  List = HandlesWithAnyProtocol(Both);
  ASSERT_NE(List, nullptr);
  EXPECT_EQ(List[0], B);
  EXPECT_EQ(List[1], A);
  EXPECT_EQ(List[2], nullptr);
  PoolFree(List);
  const EFI_GUID *None[] = {&Absent, nullptr};
  EXPECT_EQ(HandlesWithAnyProtocol(None), nullptr);
}

}  // namespace
}  // namespace hp_test
