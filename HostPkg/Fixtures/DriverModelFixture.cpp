// The driver-model fixture: a bus driver, a device driver and (optionally) a driver
// whose Start fails, each binding through its driver binding protocol.
#include <algorithm>
#include <cstring>

#include "DeviceFixtures.h"

namespace host_fixtures {

namespace {

using Driver = DriverModelFixture::Driver;
using Node = DriverModelFixture::Node;

// The bus GUID marks handles the bus driver can take, the child GUID each child it makes, and the
// broken GUID the controller of the failing driver. They are not const because the Boot Services
// take plain EFI_GUID pointers.
EFI_GUID mFixtureBusIoGuid = {0x6C1E7B50, 0x3A24, 0x4F0E, {0x9B, 0x1D, 0x52, 0x7A, 0x10, 0x33, 0x8E, 0x01}};
EFI_GUID mFixtureChildIoGuid = {0x6C1E7B50, 0x3A24, 0x4F0E, {0x9B, 0x1D, 0x52, 0x7A, 0x10, 0x33, 0x8E, 0x02}};
EFI_GUID mFixtureBrokenIoGuid = {
    0x6C1E7B50, 0x3A24, 0x4F0E, {0x9B, 0x1D, 0x52, 0x7A, 0x10, 0x33, 0x8E, 0x03}};

// Every live fixture, so that a member function finds the one its interface belongs to.
std::vector<DriverModelFixture *> &Fixtures() {
  static std::vector<DriverModelFixture *> All;
  return All;
}

// M may only compare addresses: This can come from another fixture, so it is matched against
// members and not followed.
template <typename Match>
DriverModelFixture *FindFixture(Match M) {
  for (DriverModelFixture *F : Fixtures()) {
    if (M(F)) return F;
  }
  return nullptr;
}

// Searches both name protocols of each driver, because the same two functions serve both. Older is
// set only on a match and tells the caller which language list and which format apply. Broken is
// nullptr unless the spec asks for it.
Driver *DriverOfName(EFI_COMPONENT_NAME_PROTOCOL *This, bool &Older) {
  for (DriverModelFixture *F : Fixtures()) {
    for (Driver *D : {F->Bus.get(), F->Device.get(), F->Broken.get()}) {
      if (D == nullptr) continue;
      if (reinterpret_cast<VOID *>(&D->Name2) == This || &D->Name == This) {
        Older = &D->Name == This;
        return D;
      }
    }
  }
  return nullptr;
}

// Whether Asked is one of the supported languages: a ';'-separated list of RFC 4646
// tags, or (Older) a run of three-letter ISO 639-2 codes.
bool LanguageListed(const std::string &Supported, const CHAR8 *Asked, bool Older) {
  if (Asked == nullptr) return false;
  std::string Wanted(Asked);
  if (Older) {
    // Steps through whole codes, so "engfra" is read as "eng" and "fra" and never as "ngf". Only
    // the first three letters asked for count; a shorter request matches nothing, and one or two
    // letters left over at the end of the list are ignored.
    for (size_t At = 0; At + 3 <= Supported.size(); At += 3) {
      if (Supported.compare(At, 3, Wanted.substr(0, 3)) == 0) return true;
    }
    return false;
  }
  size_t Start = 0;
  // For "en-US;fr" the rounds cover 0 to 5 and 6 to 8, then Start is 9 and the loop ends. Empty
  // entries are passed over, so an empty request is never found. The match is exact: "en" does not
  // find "en-US".
  while (Start <= Supported.size()) {
    size_t End = Supported.find(';', Start);
    if (End == std::string::npos) End = Supported.size();
    if (End > Start && Supported.compare(Start, End - Start, Wanted) == 0) return true;
    Start = End + 1;
  }
  return false;
}

EFI_STATUS EFIAPI FixtureGetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, CHAR8 *Language, CHAR16 **Name) {
  bool Older = false;
  Driver *D = DriverOfName(This, Older);
  if (D == nullptr || Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  // The name returned after this check points into the Driver object, so it lasts as long as the
  // fixture and is not the caller's to free.
  if (!LanguageListed(Older ? D->Iso639Languages : D->Languages, Language, Older)) return EFI_UNSUPPORTED;
  *Name = D->DriverName.data();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FixtureGetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE Controller,
                                           EFI_HANDLE Child, CHAR8 *Language, CHAR16 **Name) {
  bool Older = false;
  Driver *D = DriverOfName(This, Older);
  if (D == nullptr || Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  DriverModelFixture *F = D->Owner;
  auto Managed = F->Managed.find(Controller);
  // A driver names only the controllers it manages at the moment; after a disconnect the same
  // question gives EFI_UNSUPPORTED.
  if (Managed == F->Managed.end() || Managed->second != D) return EFI_UNSUPPORTED;
  if (!LanguageListed(Older ? D->Iso639Languages : D->Languages, Language, Older)) return EFI_UNSUPPORTED;
  EFI_HANDLE Named = Controller;
  if (Child != nullptr) {
    // The child must have been made by the bus driver under this very controller. A controller
    // without children gets an empty list here, so the search fails as it should.
    const std::vector<EFI_HANDLE> &Made = F->MadeChildren[Controller];
    if (std::find(Made.begin(), Made.end(), Child) == Made.end()) return EFI_UNSUPPORTED;
    Named = Child;
  }
  auto It = F->Nodes.find(Named);
  if (It == F->Nodes.end() || It->second->Name.empty()) return EFI_UNSUPPORTED;
  *Name = It->second->Name.data();
  return EFI_SUCCESS;
}

// Decides by the node's data and changes nothing. A handle that is no node of this fixture, or is
// meant for another driver, is unsupported. A fitting one that is taken gives EFI_ALREADY_STARTED
// to its own driver and EFI_ACCESS_DENIED to another.
EFI_STATUS EFIAPI FixtureSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *) {
  DriverModelFixture *F = FindFixture([&](DriverModelFixture *O) { return O->DriverOf(This) != nullptr; });
  if (F == nullptr) return EFI_UNSUPPORTED;
  Driver *D = F->DriverOf(This);
  auto It = F->Nodes.find(Controller);
  if (It == F->Nodes.end()) return EFI_UNSUPPORTED;
  const Node &N = *It->second;
  // A node can fit two drivers. With a single child that has grandchildren, that child is both
  // DeviceDriven and a bus, and the driver that comes first in Connect gets it.
  bool Fits = (D == F->Bus.get() && N.Children > 0) || (D == F->Device.get() && N.DeviceDriven) ||
              (D == F->Broken.get() && N.Broken);
  if (!Fits) return EFI_UNSUPPORTED;
  auto Managed = F->Managed.find(Controller);
  if (Managed != F->Managed.end()) return Managed->second == D ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
  return EFI_SUCCESS;
}

// The protocol a driver opens on the controllers it manages.
EFI_GUID *ProtocolOpenedBy(DriverModelFixture *F, Driver *D, const Node &N) {
  // FixtureStart and FixtureStop both ask here, so the protocol closed is the one that was opened.
  // The choice depends on the driver first, and on where the node came from only for the device
  // driver.
  if (D == F->Bus.get()) return &mFixtureBusIoGuid;
  if (D == F->Broken.get()) return &mFixtureBrokenIoGuid;
  return N.Made ? &mFixtureChildIoGuid : &mFixtureBusIoGuid;
}

// Called by FixtureStart once the bus driver holds Controller. For each child it builds a node,
// installs its protocols on a new handle, ties that handle to the parent and records it in
// MadeChildren and Nodes. Connecting the children to drivers is left to Connect.
VOID MakeChildren(DriverModelFixture *F, EFI_HANDLE Controller, Node &Parent) {
  EFI_BOOT_SERVICES *Bs = F->BootServices();
  std::vector<EFI_HANDLE> &Made = F->MadeChildren[Controller];
  // True for the root controller only. It limits the tree to two levels: children made below any
  // other controller get neither a driver nor children of their own.
  bool Top = Controller == F->Controller;
  for (unsigned I = 0; I < Parent.Children; I++) {
    auto Child = std::make_unique<Node>();
    // The parent's path with one vendor node more, its last data byte telling the
    // children apart.
    DevicePathBuilder Builder;
    std::vector<UINT8> Path = Parent.Path;
    Path.resize(Path.size() - 4);  // without the end node
    std::vector<UINT8> Vendor = DevicePathBuilder().Vendor(mFixtureChildIoGuid).Build();
    // The last 4 bytes are the end node, so size - 5 is the last byte of the vendor node itself.
    // Child 0 gets 0 there and child 1 gets 1, which keeps the device paths of siblings distinct.
    Vendor[Vendor.size() - 5] = static_cast<UINT8>(I);
    Path.insert(Path.end(), Vendor.begin(), Vendor.end());
    Child->Path = Path;
    Child->Index = I;
    Child->Made = true;
    Child->Parent = Controller;
    // With 3 children and 2 grandchildren, child 0 goes to the device driver, child 2 becomes a
    // bus with 2 children, and child 1 is left without a driver.
    Child->DeviceDriven = Top && I == 0;
    Child->Children = (Top && I + 1 == Parent.Children) ? F->Spec.GrandChildren : 0;
    Child->Name = std::u16string(Top ? u"Fixture Child " : u"Fixture Grandchild ") + char16_t(u'0' + I % 10);
    // A null handle asks for a new one to be created. The installed interfaces point into the
    // Child node, which therefore must outlive them.
    EFI_HANDLE Handle = nullptr;
    EFI_STATUS Status =
        Bs->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, Child->Path.data(),
                                              &mFixtureChildIoGuid, &Child->Token, nullptr);
    // A child that could not be installed is dropped: its node is freed at the end of the round
    // and it appears in no list, so the rest of the code never meets a node without a handle.
    if (EFI_ERROR(Status)) continue;
    // FixtureStart opens this protocol when the bus driver takes the child. FixtureStop removes it
    // again under the same condition on Children.
    if (Child->Children > 0) {
      Bs->InstallMultipleProtocolInterfaces(&Handle, &mFixtureBusIoGuid, &Child->Token, nullptr);
    }
    VOID *Interface = nullptr;
    // These opens record the new handle as a child of Controller, which is how the handle database
    // can show the tree. FixtureStop closes them with the same agent and child handles.
    Bs->OpenProtocol(Controller, &mFixtureBusIoGuid, &Interface, F->BusDriver, Handle,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Bs->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, &Interface, F->BusDriver, Handle,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Made.push_back(Handle);
    // Moving the pointer does not move the node, so the addresses of its path and token given to
    // the handle database stay good.
    F->Nodes[Handle] = std::move(Child);
  }
}

EFI_STATUS EFIAPI FixtureStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  // Asking again makes Start independent of whether the caller did. A controller that is already
  // managed, by this driver or another, also ends here as EFI_UNSUPPORTED. After this check the
  // fixture, the driver and the node are known to exist.
  if (FixtureSupported(This, Controller, Remaining) != EFI_SUCCESS) return EFI_UNSUPPORTED;
  DriverModelFixture *F = FindFixture([&](DriverModelFixture *O) { return O->DriverOf(This) != nullptr; });
  Driver *D = F->DriverOf(This);
  Node &N = *F->Nodes[Controller];
  // The broken driver fails before it takes the controller.
  if (D == F->Broken.get()) return EFI_DEVICE_ERROR;
  VOID *Interface = nullptr;
  EFI_STATUS Status = F->BootServices()->OpenProtocol(Controller, ProtocolOpenedBy(F, D, N), &Interface,
                                                      D->Binding.DriverBindingHandle, Controller,
                                                      EFI_OPEN_PROTOCOL_BY_DRIVER);
  // Nothing has been recorded yet, so a refused open leaves the controller free for another
  // attempt.
  if (EFI_ERROR(Status)) return Status;
  // Both also hold the device path, as real drivers do: the bus driver shared, the
  // device driver for itself alone.
  F->BootServices()->OpenProtocol(
      Controller, &gEfiDevicePathProtocolGuid, &Interface, D->Binding.DriverBindingHandle, Controller,
      D == F->Bus.get() ? EFI_OPEN_PROTOCOL_BY_DRIVER
                        : EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
  // Managed is what the other functions go by: the name, option and diagnostics functions refuse a
  // controller that is not entered here for their driver.
  F->Managed[Controller] = D;
  if (D == F->Bus.get()) {
    MakeChildren(F, Controller, N);
    // The public lists are copies of the inner ones and must be refreshed wherever those change,
    // here and at the end of FixtureStop. One list is enough for the grandchildren because only
    // the last child gets any.
    if (Controller == F->Controller) F->Children = F->MadeChildren[Controller];
    if (N.Made) F->GrandChildren = F->MadeChildren[Controller];
  }
  return EFI_SUCCESS;
}

// Works in two steps, as a driver with children is stopped: a call with Count above 0 takes away
// the listed children, and a later call with Count 0 releases the controller. Disconnect makes the
// calls in this order.
EFI_STATUS EFIAPI FixtureStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count,
                              EFI_HANDLE *ChildHandles) {
  DriverModelFixture *F = FindFixture([&](DriverModelFixture *O) { return O->DriverOf(This) != nullptr; });
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  Driver *D = F->DriverOf(This);
  auto Managed = F->Managed.find(Controller);
  if (Managed == F->Managed.end() || Managed->second != D) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *Bs = F->BootServices();
  std::vector<EFI_HANDLE> &Made = F->MadeChildren[Controller];
  if (Count == 0) {
    // The controller itself: only once its children are gone.
    if (!Made.empty()) return EFI_DEVICE_ERROR;
    // The node is still needed to tell which protocol was opened, so the closes come before the
    // entries are erased.
    Bs->CloseProtocol(Controller, ProtocolOpenedBy(F, D, *F->Nodes[Controller]),
                      D->Binding.DriverBindingHandle, Controller);
    Bs->CloseProtocol(Controller, &gEfiDevicePathProtocolGuid, D->Binding.DriverBindingHandle, Controller);
    F->Managed.erase(Managed);
    // Made refers to this entry and must not be used afterwards, hence the return right after it.
    F->MadeChildren.erase(Controller);
    return EFI_SUCCESS;
  }
  if (ChildHandles == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN I = 0; I < Count; I++) {
    EFI_HANDLE Child = ChildHandles[I];
    auto Pos = std::find(Made.begin(), Made.end(), Child);
    if (Pos == Made.end()) {
      // An unknown child does not end the loop. The others are still removed and the caller learns
      // of the bad handle from the result.
      Result = EFI_INVALID_PARAMETER;
      continue;
    }
    // A child that is managed itself is stopped first, the way firmware disconnects
    // before a parent takes a child away.
    F->Disconnect(Child);
    // Undoes the two opens of MakeChildren, so the parent no longer lists the child before the
    // child's own protocols go.
    Bs->CloseProtocol(Controller, &mFixtureBusIoGuid, F->BusDriver, Child);
    Bs->CloseProtocol(Controller, &gEfiDevicePathProtocolGuid, F->BusDriver, Child);
    // The node owns the path and token that are installed as interfaces. It is erased last, after
    // both uninstalls, or the handle database would point at freed memory.
    Node &N = *F->Nodes[Child];
    if (N.Children > 0) Bs->UninstallMultipleProtocolInterfaces(Child, &mFixtureBusIoGuid, &N.Token, nullptr);
    Bs->UninstallMultipleProtocolInterfaces(Child, &gEfiDevicePathProtocolGuid, N.Path.data(),
                                            &mFixtureChildIoGuid, &N.Token, nullptr);
    Made.erase(std::find(Made.begin(), Made.end(), Child));
    F->Nodes.erase(Child);
  }
  // If only some of the children were removed, the public lists now show the ones left.
  if (Controller == F->Controller) F->Children = Made;
  if (F->Nodes[Controller]->Made) F->GrandChildren = Made;
  return Result;
}

// The newer protocol belongs to the device driver and the older one to the bus driver, so the
// address of the interface also tells the driver. D is written only when a fixture is found;
// callers test the result first.
DriverModelFixture *FixtureOfConfiguration(EFI_DRIVER_CONFIGURATION_PROTOCOL *This, Driver **D) {
  DriverModelFixture *F = FindFixture(
      [&](DriverModelFixture *O) { return &O->Configuration == This || &O->OlderConfiguration == This; });
  if (F != nullptr) *D = &F->Configuration == This ? F->Device.get() : F->Bus.get();
  return F;
}

// Whether the driver manages Controller and (when given) made Child below it or manages
// it too.
bool Manages(DriverModelFixture *F, Driver *D, EFI_HANDLE Controller, EFI_HANDLE Child) {
  // Being listed in Nodes is not enough: a controller that exists but is not started, or is held
  // by another driver, gives false.
  auto It = F->Managed.find(Controller);
  if (It == F->Managed.end() || It->second != D) return false;
  if (Child == nullptr) return true;
  const std::vector<EFI_HANDLE> &Made = F->MadeChildren[Controller];
  return std::find(Made.begin(), Made.end(), Child) != Made.end();
}

// A null Controller stands for the driver as a whole: it needs no managed handle and the action is
// none. For a managed controller the action comes from the spec, so the creator of the fixture
// chooses what the caller has to carry out.
EFI_STATUS EFIAPI FixtureSetOptions(EFI_DRIVER_CONFIGURATION_PROTOCOL *This, EFI_HANDLE Controller,
                                    EFI_HANDLE Child, CHAR8 *Language,
                                    EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED *Action) {
  Driver *D = nullptr;
  DriverModelFixture *F = FixtureOfConfiguration(This, &D);
  if (F == nullptr || Action == nullptr) return EFI_INVALID_PARAMETER;
  // The older protocol's languages are three-letter codes, so the interface that was called also
  // decides how its list is read.
  if (!LanguageListed(This->SupportedLanguages, Language, &F->OlderConfiguration == This))
    return EFI_UNSUPPORTED;
  if (Controller != nullptr && !Manages(F, D, Controller, Child)) return EFI_UNSUPPORTED;
  *Action = Controller == nullptr ? EfiDriverConfigurationActionNone : F->Spec.SetOptionsAction;
  return EFI_SUCCESS;
}

// Needs a controller, unlike FixtureSetOptions. Options count as valid whenever the driver manages
// it.
EFI_STATUS EFIAPI FixtureOptionsValid(EFI_DRIVER_CONFIGURATION_PROTOCOL *This, EFI_HANDLE Controller,
                                      EFI_HANDLE Child) {
  Driver *D = nullptr;
  DriverModelFixture *F = FixtureOfConfiguration(This, &D);
  if (F == nullptr || Controller == nullptr) return EFI_INVALID_PARAMETER;
  return Manages(F, D, Controller, Child) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Hands DefaultType back as the required action, so a caller picks the answer through its
// argument: type 2 returns the action with value 2. Values from the enum's maximum on are refused,
// which keeps the cast within the enum.
EFI_STATUS EFIAPI FixtureForceDefaults(EFI_DRIVER_CONFIGURATION_PROTOCOL *This, EFI_HANDLE Controller,
                                       EFI_HANDLE Child, UINT32 DefaultType,
                                       EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED *Action) {
  Driver *D = nullptr;
  DriverModelFixture *F = FixtureOfConfiguration(This, &D);
  if (F == nullptr || Controller == nullptr || Action == nullptr) return EFI_INVALID_PARAMETER;
  if (!Manages(F, D, Controller, Child) || DefaultType >= EfiDriverConfigurationActionMaximum) {
    return EFI_UNSUPPORTED;
  }
  *Action = static_cast<EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED>(DefaultType);
  return EFI_SUCCESS;
}

// The outcome follows from the type alone: manufacturing diagnostics fail and the other accepted
// types pass. A failed run still returns its text, so a caller has to look at Buffer with
// EFI_DEVICE_ERROR as well and release it in both cases.
EFI_STATUS EFIAPI FixtureRunDiagnostics(EFI_DRIVER_DIAGNOSTICS_PROTOCOL *This, EFI_HANDLE Controller,
                                        EFI_HANDLE Child, EFI_DRIVER_DIAGNOSTIC_TYPE Type, CHAR8 *Language,
                                        EFI_GUID **ErrorType, UINTN *BufferSize, CHAR16 **Buffer) {
  DriverModelFixture *F = FindFixture(
      [&](DriverModelFixture *O) { return &O->Diagnostics == This || &O->OlderDiagnostics == This; });
  if (F == nullptr || ErrorType == nullptr || BufferSize == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Driver *D = &F->Diagnostics == This ? F->Device.get() : F->Bus.get();
  if (!LanguageListed(This->SupportedLanguages, Language, &F->OlderDiagnostics == This))
    return EFI_UNSUPPORTED;
  // Also turns away a null controller, since that is never entered as managed. Cancel and whatever
  // lies above it are no diagnostics to run.
  if (!Manages(F, D, Controller, Child) || Type >= EfiDriverDiagnosticTypeCancel) return EFI_UNSUPPORTED;
  bool Passed = Type != EfiDriverDiagnosticTypeManufacturing;
  const std::u16string Text = Passed ? u"Passed" : u"Failed";
  *ErrorType = nullptr;
  *BufferSize = (Text.size() + 1) * sizeof(char16_t);
  VOID *Copy = nullptr;
  if (EFI_ERROR(F->BootServices()->AllocatePool(EfiBootServicesData, *BufferSize, &Copy))) {
    return EFI_OUT_OF_RESOURCES;
  }
  // BufferSize is in bytes and includes the terminator: "Passed" takes (6 + 1) * 2 = 14. On a
  // failed allocation Buffer is left as the caller had it.
  std::memcpy(Copy, Text.c_str(), *BufferSize);
  *Buffer = static_cast<CHAR16 *>(Copy);
  return Passed ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Fills all but the handles of the binding, which the constructor adds once the driver's image
// exists.
std::unique_ptr<Driver> MakeDriver(DriverModelFixture *Owner, const std::u16string &Name,
                                   const std::string &Languages) {
  auto D = std::make_unique<Driver>();
  D->Owner = Owner;
  D->DriverName = Name;
  D->Languages = Languages;
  // The name protocols point into the strings of the Driver itself. That works because the object
  // is on the heap and does not move with its unique_ptr; the language strings must not be changed
  // after this.
  D->Name2 = {FixtureGetDriverName, FixtureGetControllerName, D->Languages.data()};
  D->Name = {FixtureGetDriverName, FixtureGetControllerName, D->Iso639Languages.data()};
  D->Binding.Supported = FixtureSupported;
  D->Binding.Start = FixtureStart;
  D->Binding.Stop = FixtureStop;
  D->Binding.Version = 0x10;
  return D;
}

}  // namespace

// Compares addresses only, so it can be asked about a binding of any driver. The protocol
// functions use it both to find the fixture and to tell its drivers apart.
Driver *DriverModelFixture::DriverOf(EFI_DRIVER_BINDING_PROTOCOL *Binding) {
  for (Driver *D : {Bus.get(), Device.get(), Broken.get()}) {
    if (D != nullptr && &D->Binding == Binding) return D;
  }
  return nullptr;
}

// Offers Handle to the drivers in a fixed order, bus first, and then goes down into its children.
// The result speaks for Handle alone: it is EFI_NOT_FOUND when no driver started now, even if the
// handle was managed before or a child found a driver.
EFI_STATUS DriverModelFixture::Connect(EFI_HANDLE Handle) {
  EFI_STATUS Result = EFI_NOT_FOUND;
  for (Driver *D : {Bus.get(), Device.get(), Broken.get()}) {
    // Checked in each round, so once a driver has started, the ones after it are passed over.
    if (D == nullptr || Managed.count(Handle) != 0) continue;
    if (D->Binding.Supported(&D->Binding, Handle, nullptr) != EFI_SUCCESS) continue;
    if (D->Binding.Start(&D->Binding, Handle, nullptr) == EFI_SUCCESS) Result = EFI_SUCCESS;
  }
  // A copy, because the calls for the children add entries to MadeChildren. The count test avoids
  // an empty entry for a handle that made none.
  std::vector<EFI_HANDLE> Made =
      MadeChildren.count(Handle) ? MadeChildren[Handle] : std::vector<EFI_HANDLE>{};
  for (EFI_HANDLE Child : Made) Connect(Child);
  return Result;
}

VOID DriverModelFixture::Disconnect(EFI_HANDLE Handle) {
  auto It = Managed.find(Handle);
  if (It == Managed.end()) return;
  Driver *D = It->second;
  // A copy again: FixtureStop removes handles from the stored list while it walks the array passed
  // to it.
  std::vector<EFI_HANDLE> Made = MadeChildren[Handle];
  // Children first, since the second call refuses to release a controller that still has some.
  // FixtureStop calls back into Disconnect for each child, so a whole tree is taken down from the
  // leaves up.
  if (!Made.empty()) D->Binding.Stop(&D->Binding, Handle, Made.size(), Made.data());
  D->Binding.Stop(&D->Binding, Handle, 0, nullptr);
}

DriverModelFixture::DriverModelFixture(EFI_SYSTEM_TABLE *SystemTable, const DriverModelSpec &Given)
    : Fixture(SystemTable), Spec(Given) {
  // Has to precede Connect below, whose calls reach the binding functions and look for the fixture
  // in this list.
  Fixtures().push_back(this);
  Bus = MakeDriver(this, Spec.BusDriverName, Spec.SupportedLanguages);
  Device = MakeDriver(this, Spec.DeviceDriverName, Spec.SupportedLanguages);
  // Each driver gets a loaded image of its own, and its protocols are put on that image's handle.
  // One handle thus serves as image handle and as driver binding handle.
  BusImage = std::make_unique<LoadedImageFixture>(
      SystemTable, ImageSpec{u"\\BusDriver.efi", nullptr, nullptr, "BusDriver.pdb"});
  DeviceImage = std::make_unique<LoadedImageFixture>(
      SystemTable, ImageSpec{u"\\DeviceDriver.efi", nullptr, nullptr, "DeviceDriver.pdb"});
  BusDriver = BusImage->Handle;
  DeviceDriver = DeviceImage->Handle;
  Bus->Binding.ImageHandle = Bus->Binding.DriverBindingHandle = BusDriver;
  Device->Binding.ImageHandle = Device->Binding.DriverBindingHandle = DeviceDriver;
  // The language pointers refer to strings held by the fixture or its Device driver, so neither
  // may be replaced while these protocols are installed.
  Configuration = {FixtureSetOptions, FixtureOptionsValid, FixtureForceDefaults, Device->Languages.data()};
  Diagnostics = {FixtureRunDiagnostics, Device->Languages.data()};
  OlderConfiguration = {FixtureSetOptions, FixtureOptionsValid, FixtureForceDefaults, OlderLanguages.data()};
  OlderDiagnostics = {FixtureRunDiagnostics, OlderLanguages.data()};
  Install(&BusDriver, {{&gEfiDriverBindingProtocolGuid, &Bus->Binding},
                       {&gEfiComponentName2ProtocolGuid, &Bus->Name2},
                       {&gEfiComponentNameProtocolGuid, &Bus->Name}});
  // Only the bus driver carries the older configuration and diagnostics protocols, and the device
  // driver only the newer ones. FixtureOfConfiguration and FixtureRunDiagnostics rely on that
  // split.
  if (Spec.OlderProtocols) {
    Install(&BusDriver, {{&gEfiDriverConfigurationProtocolGuid, &OlderConfiguration},
                         {&gEfiDriverDiagnosticsProtocolGuid, &OlderDiagnostics}});
  }
  Install(&DeviceDriver, {{&gEfiDriverBindingProtocolGuid, &Device->Binding},
                          {&gEfiComponentName2ProtocolGuid, &Device->Name2},
                          {&gEfiDriverConfiguration2ProtocolGuid, &Configuration},
                          {&gEfiDriverDiagnostics2ProtocolGuid, &Diagnostics}});
  // The failing driver is made whole before its controller exists. Without it Broken stays
  // nullptr, and the loops over the drivers skip it.
  if (Spec.BrokenDriver) {
    Broken = MakeDriver(this, u"Fixture Broken Driver", Spec.SupportedLanguages);
    BrokenImage = std::make_unique<LoadedImageFixture>(
        SystemTable, ImageSpec{u"\\BrokenDriver.efi", nullptr, nullptr, "BrokenDriver.pdb"});
    BrokenDriver = BrokenImage->Handle;
    Broken->Binding.ImageHandle = Broken->Binding.DriverBindingHandle = BrokenDriver;
    Install(&BrokenDriver, {{&gEfiDriverBindingProtocolGuid, &Broken->Binding},
                            {&gEfiComponentName2ProtocolGuid, &Broken->Name2}});
  }

  auto Top = std::make_unique<Node>();
  Top->Path = DevicePathBuilder().Acpi(0x0A0341D0, 0).Pci(3, 0).Build();
  Top->Children = Spec.Children;
  Top->Name = u"Fixture Bus Controller";
  // Taken before the node is moved into the map. The move hands over the pointer only, so the path
  // and token addresses installed here remain right.
  Node &TopNode = *Top;
  Install(&Controller,
          {{&gEfiDevicePathProtocolGuid, TopNode.Path.data()}, {&mFixtureBusIoGuid, &TopNode.Token}});
  // Only after Install, because the handle that serves as key is filled there.
  Nodes[Controller] = std::move(Top);
  if (Spec.BrokenDriver) {
    auto Refused = std::make_unique<Node>();
    Refused->Path = DevicePathBuilder().Acpi(0x0A0341D0, 0).Pci(6, 0).Build();
    Refused->Broken = true;
    Node &RefusedNode = *Refused;
    Install(&BrokenController, {{&gEfiDevicePathProtocolGuid, RefusedNode.Path.data()},
                                {&mFixtureBrokenIoGuid, &RefusedNode.Token}});
    Nodes[BrokenController] = std::move(Refused);
  }
  // Connected at once, as firmware connects its devices before the shell runs.
  Connect(Controller);
  // Supported accepts this controller but Start returns EFI_DEVICE_ERROR, so it stays unmanaged.
  // That is the state wanted here, and the result is not looked at.
  if (BrokenController != nullptr) Connect(BrokenController);
}

DriverModelFixture::~DriverModelFixture() {
  // Before the fixture leaves the list, since FixtureStop finds it there. It takes down
  // grandchildren, children and then the root. The broken controller needs no such call because it
  // never becomes managed.
  Disconnect(Controller);
  Fixtures().erase(std::find(Fixtures().begin(), Fixtures().end(), this));
}

}  // namespace host_fixtures
