// Connecting on the host platform with small drivers of the test's own: the dispatch
// retry, display outputs, dead console instances, adoption of a console and the USB
// short form over PCI class 0C03.
#include <Library/BootManagerLib.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/PciIo.h>
#include <Protocol/SimpleTextOut.h>

#include <cstring>
#include <list>
#include <memory>

#include "BootManagerPlatform.h"
#include "DevicePathBytes.h"

namespace {

using bm_test::BootManagerPlatform;
using bm_test::Bytes;

using bm_test::AcpiAdr;
using bm_test::AsPath;
using bm_test::End;
using bm_test::Instances;
using bm_test::Path;
using bm_test::Vendor;

// A bus driver for one controller: its children are the controller's path with one more
// node. A remaining path makes it produce that child only; none makes it produce all.
// Children carry a text output when the driver is asked to give them one.
struct ChildMaker {
  EFI_DRIVER_BINDING_PROTOCOL Binding{};
  EFI_HANDLE DriverHandle = nullptr;
  Bytes Parent;
  // Bare nodes without an end node, while Parent is a whole path that includes one.
  std::vector<Bytes> ChildNodes;
  std::vector<Bytes> ChildPaths;  // kept alive for the handles
  std::vector<EFI_HANDLE> Children;
  bool GiveTextOutput = false;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Output{};
  SIMPLE_TEXT_OUTPUT_MODE OutputMode{};
  unsigned Starts = 0;

  static ChildMaker *Of(EFI_DRIVER_BINDING_PROTOCOL *This) {
    // The firmware hands back only the address of Binding. Subtracting the member's offset gives
    // the object around it, so an installed ChildMaker must stay where it is.
    return reinterpret_cast<ChildMaker *>(reinterpret_cast<char *>(This) - offsetof(ChildMaker, Binding));
  }
  static bool IsParent(ChildMaker &Self, EFI_HANDLE Controller) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiDevicePathProtocolGuid, &Interface))) return false;
    // The sizes are compared first, so memcmp does not read past the shorter path.
    return host::DevicePathSize((EFI_DEVICE_PATH_PROTOCOL *)Interface) == Self.Parent.size() &&
           memcmp(Interface, Self.Parent.data(), Self.Parent.size()) == 0;
  }
  static int ChildFor(ChildMaker &Self, EFI_DEVICE_PATH_PROTOCOL *Remaining) {
    // Only the front of the remaining path is compared, so it may go on after the child's node. -1
    // means that this driver makes no such child.
    for (size_t I = 0; I < Self.ChildNodes.size(); I++)
      if (memcmp(Remaining, Self.ChildNodes[I].data(), Self.ChildNodes[I].size()) == 0) return (int)I;
    return -1;
  }
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *Remaining) {
    ChildMaker &Self = *Of(This);
    if (!IsParent(Self, Controller)) return EFI_UNSUPPORTED;
    // Null or an end node asks for no particular child, so the parent alone decides.
    if (Remaining != nullptr && !NodeIsEndType(Remaining) && ChildFor(Self, Remaining) < 0)
      return EFI_UNSUPPORTED;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE,
                                 EFI_DEVICE_PATH_PROTOCOL *Remaining) {
    ChildMaker &Self = *Of(This);
    // Counted before the loop, so a start that adds no child counts as well.
    Self.Starts++;
    for (size_t I = 0; I < Self.ChildNodes.size(); I++) {
      if (Remaining != nullptr && !NodeIsEndType(Remaining) && ChildFor(Self, Remaining) != (int)I) continue;
      // A repeated start must not make a child again: its handle exists and points into the bytes
      // kept in ChildPaths.
      if (Self.Children[I] != nullptr) continue;
      // The parent's 4-byte end node is cut off, the child's node added and a new end node put
      // behind it.
      Bytes Child(Self.Parent.begin(), Self.Parent.end() - 4);
      Child.insert(Child.end(), Self.ChildNodes[I].begin(), Self.ChildNodes[I].end());
      Bytes E = End();
      Child.insert(Child.end(), E.begin(), E.end());
      // Stored before the install, because the handle keeps the pointer and the local copy dies
      // with this pass of the loop.
      Self.ChildPaths[I] = Child;
      gBS->InstallProtocolInterface(&Self.Children[I], &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                    Self.ChildPaths[I].data());
      if (Self.GiveTextOutput)
        gBS->InstallProtocolInterface(&Self.Children[I], &gEfiSimpleTextOutProtocolGuid, EFI_NATIVE_INTERFACE,
                                      &Self.Output);
    }
    return EFI_SUCCESS;
  }
  // Writes the mode back through the protocol, so a test can see that the output was switched on.
  static EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode) {
    This->Mode->Mode = (INT32)Mode;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *) {
    return EFI_SUCCESS;
  }

  ChildMaker(const Bytes &ParentPath, std::vector<Bytes> Nodes)
      : Parent(ParentPath), ChildNodes(std::move(Nodes)) {
    ChildPaths.resize(ChildNodes.size());
    Children.resize(ChildNodes.size(), nullptr);
    Binding = {Supported, Start, Stop, 0x10, nullptr, nullptr};
    // Mode -1 stands for an output that has not been set up yet; a test can watch it become 0.
    OutputMode.Mode = -1;
    OutputMode.MaxMode = 1;
    Output.Mode = &OutputMode;
    Output.SetMode = SetMode;
  }
  void Install() {
    // gBS must already point at a platform. The handle starts as null, so the install makes a new
    // one, and only then can the binding be given its own handle.
    gBS->InstallProtocolInterface(&DriverHandle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                  &Binding);
    Binding.ImageHandle = Binding.DriverBindingHandle = DriverHandle;
  }
};

// A controller handle with just a device path; the path's bytes live as long as the
// test program, since the platform keeps the handle until it is destroyed.
EFI_HANDLE AddController(const Bytes &PathBytes) {
  EFI_HANDLE Handle = nullptr;
  gBS->InstallProtocolInterface(&Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                bm_test::Kept(PathBytes));
  return Handle;
}

TEST(BmConnectDevicePath, DispatchesOnceWhenTheSameHandleComesBack) {
  BootManagerPlatform M;
  Bytes Parent = Path({Vendor(1)});
  AddController(Parent);
  ChildMaker Driver(Parent, {Vendor(2)});
  unsigned Dispatches = 0;
  // The handler holds references to the locals of the test. Its first call brings the driver and
  // every later one reports EFI_NOT_FOUND, which would end a retry.
  M.P.SetDispatchHandler([&]() -> EFI_STATUS {
    if (Dispatches++ != 0) return EFI_NOT_FOUND;
    Driver.Install();  // the driver arrives with the first dispatch
    return EFI_SUCCESS;
  });
  Bytes Wanted = Path({Vendor(1), Vendor(2)});
  EFI_HANDLE Reached = nullptr;
  EXPECT_EQ(BmConnectDevicePath(AsPath(Wanted), &Reached), EFI_SUCCESS);
  // The first pass stops at the handle of Vendor(1), which has no driver. After one dispatch the
  // same handle can be connected further, down to the wanted child.
  EXPECT_EQ(Dispatches, 1u);
  ASSERT_NE(Driver.Children[0], nullptr);
  EXPECT_EQ(Reached, Driver.Children[0]);

  // Nothing more to dispatch, and no driver goes further: the dispatcher's answer.
  Bytes Unknown = Path({Vendor(1), Vendor(9)});
  EXPECT_EQ(BmConnectDevicePath(AsPath(Unknown), nullptr), EFI_NOT_FOUND);
  // Vendor(1) is found, but the driver makes no Vendor(9) child. The dispatcher is asked once more
  // and its refusal ends the search.
  EXPECT_EQ(Dispatches, 2u);
  // Above TPL_APPLICATION the dispatcher is not run.
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(BmConnectDevicePath(AsPath(Unknown), nullptr), EFI_NOT_FOUND);
  // Lowered again before the next calls, which would otherwise run without the dispatcher too.
  gBS->RestoreTPL(Old);
  EXPECT_EQ(Dispatches, 2u);
  Bytes Nowhere = Path({Vendor(7)});
  EXPECT_EQ(BmConnectDevicePath(AsPath(Nowhere), nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(BmConnectDevicePath(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST(BmConnectConsoles, DisplayOutputConnectsTheWholeVideoController) {
  BootManagerPlatform M;
  Bytes Video = Path({Vendor(3)});
  AddController(Video);
  // Two outputs of one controller, as ACPI _ADR nodes. The variable below names only the first.
  ChildMaker Driver(Video, {AcpiAdr(0x80010100), AcpiAdr(0x80010200)});
  Driver.GiveTextOutput = true;
  Driver.Install();
  Bytes Display = Path({Vendor(3), AcpiAdr(0x80010100)});
  M.Put(u"ConOut", Display);
  EXPECT_EQ(BmConnectConsoleVariable(BmConsoleOut), EFI_SUCCESS);
  // Started with the first output's node as the remaining path, the driver would make that child
  // alone. Both children exist, so it was started for the controller as a whole.
  EXPECT_NE(Driver.Children[0], nullptr);
  EXPECT_NE(Driver.Children[1], nullptr);  // every output, not just the one named
  EXPECT_EQ(M.Get(u"ConOut"), Display);
}

TEST(BmConnectConsoles, DeadInstancesLeaveTheVariable) {
  BootManagerPlatform M;
  Bytes Console;
  VOID *Interface = nullptr;
  // The platform's own console gives a path that is surely present, to stand between two instances
  // that lead nowhere.
  ASSERT_EQ(gBS->HandleProtocol(M.P.ConsoleHandle(), &gEfiDevicePathProtocolGuid, &Interface), EFI_SUCCESS);
  const uint8_t *ConsoleBytes = (const uint8_t *)Interface;
  Console.assign(ConsoleBytes, ConsoleBytes + host::DevicePathSize((EFI_DEVICE_PATH_PROTOCOL *)Interface));
  Bytes Removed = Path({Vendor(8)});
  M.Put(u"ConOut", Instances({Removed, Console, Removed}));
  EXPECT_EQ(BmConnectConsoleVariable(BmConsoleOut), EFI_SUCCESS);
  // Dead instances go from the front and from the back, and what is left is a plain path with a
  // single end node.
  EXPECT_EQ(M.Get(u"ConOut"), Console);
  // The only instance gone: the variable goes too.
  M.Put(u"ErrOut", Removed);
  // With no instance connected the call reports EFI_NOT_FOUND, whereas one live instance was
  // enough for success above.
  EXPECT_EQ(BmConnectConsoleVariable(BmConsoleErr), EFI_NOT_FOUND);
  EXPECT_FALSE(M.Has(u"ErrOut"));
  // A damaged variable is not walked.
  M.Put(u"ConIn", Bytes{0x01, 0x04, 0x30, 0x00, 1, 2});
  EXPECT_EQ(BmConnectConsoleVariable(BmConsoleIn), EFI_UNSUPPORTED);
}

TEST(BmConnectConsoles, WithoutVariablesNothingChanges) {
  BootManagerPlatform M;
  // Deletes whatever the platform may have set up, so that all three consoles are without a
  // variable.
  for (const char16_t *Name : {u"ConIn", u"ConOut", u"ErrOut"})
    M.P.WriteVariable(Name, bm_test::kGlobal, 0, {});
  EFI_SYSTEM_TABLE Before = *gST;
  EXPECT_EQ(BmConnectAllConsoles(), EFI_DEVICE_ERROR);
  // The comparison covers the whole table, its CRC included.
  EXPECT_EQ(memcmp(&Before, gST, sizeof(Before)), 0);
}

TEST(BmConnectConsoles, AdoptsAWorkingOutputAndKeepsTheCrcRight) {
  BootManagerPlatform M;
  Bytes Video = Path({Vendor(4)});
  AddController(Video);
  ChildMaker Driver(Video, {AcpiAdr(0x80010100)});
  Driver.GiveTextOutput = true;
  Driver.Install();
  M.Put(u"ConOut", Path({Vendor(4), AcpiAdr(0x80010100)}));
  // The console output in the table no longer works: its handle lost the interface.
  EFI_HANDLE Stale = AddController(Path({Vendor(5)}));
  gST->ConsoleOutHandle = Stale;
  // The CRC is computed with its own field set to 0. The table was just changed by hand, so it is
  // put right here and the later check judges only what the library did.
  gST->Hdr.CRC32 = 0;
  gBS->CalculateCrc32(gST, gST->Hdr.HeaderSize, &gST->Hdr.CRC32);
  EXPECT_EQ(BmConnectAllConsoles(), EFI_SUCCESS);
  // Handle and interface have to change together; a handle without its matching ConOut would leave
  // the table pointing at two different consoles.
  EXPECT_EQ(gST->ConsoleOutHandle, Driver.Children[0]);
  EXPECT_EQ(gST->ConOut, &Driver.Output);
  EXPECT_EQ(Driver.OutputMode.Mode, 0);  // an output in mode -1 is set to mode 0
  UINT32 Stored = gST->Hdr.CRC32, Computed = 0;
  // The same rule for checking: clear the field, compute over HeaderSize bytes, then put the
  // stored value back.
  gST->Hdr.CRC32 = 0;
  gBS->CalculateCrc32(gST, gST->Hdr.HeaderSize, &Computed);
  gST->Hdr.CRC32 = Stored;
  EXPECT_EQ(Stored, Computed);
}

// A PCI function that answers only its class code.
struct PciFunction {
  // Must stay the first member: Read casts the protocol pointer straight to the whole object.
  EFI_PCI_IO_PROTOCOL Io{};
  uint8_t ClassCode[3];
  Bytes DevicePath;
  EFI_HANDLE Handle = nullptr;
  static EFI_STATUS EFIAPI Read(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                UINTN Count, VOID *Buffer) {
    auto *Self = reinterpret_cast<PciFunction *>(This);
    // Offset 9 of the PCI configuration space starts the three class bytes: programming interface,
    // sub-class and base class. ClassCode is kept in that order, and any other read is refused.
    if (Width != EfiPciIoWidthUint8 || Offset != 9 || Count != 3) return EFI_UNSUPPORTED;
    memcpy(Buffer, Self->ClassCode, 3);
    return EFI_SUCCESS;
  }
  PciFunction(uint8_t Base, uint8_t Sub, uint8_t Id)
      : ClassCode{0x30, Sub, Base}, DevicePath(Path({Vendor(Id)})) {
    // The other members of Io stay null, so code under test may call nothing but this read.
    Io.Pci.Read = Read;
    gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, DevicePath.data(),
                                           &gEfiPciIoProtocolGuid, &Io, nullptr);
  }
};
static_assert(offsetof(PciFunction, Io) == 0);

TEST(BmConnectUsbShortFormPath, ConnectsUsbHostControllersOnly) {
  BootManagerPlatform M;
  // Eleven bytes: the 4-byte header, vendor and product 0xFFFF, class 0xFF, sub-class 3 and
  // protocol 0xFF.
  Bytes UsbClass = {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, 11, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0xFF};
  Bytes Short = Path({UsbClass});
  EXPECT_EQ(BmConnectUsbShortFormPath(AsPath(Short)), EFI_NOT_FOUND);  // no PCI function yet
  PciFunction Network(0x02, 0x00, 0x20), Usb(0x0C, 0x03, 0x21), Serial(0x0C, 0x05, 0x22);
  ChildMaker UsbDriver(Usb.DevicePath, {UsbClass});
  UsbDriver.Install();
  // This driver offers the same child as the USB one, so only the function's class code can keep
  // it from being started.
  ChildMaker OtherDriver(Serial.DevicePath, {UsbClass});
  OtherDriver.Install();
  EXPECT_EQ(BmConnectUsbShortFormPath(AsPath(Short)), EFI_SUCCESS);
  EXPECT_EQ(UsbDriver.Starts, 1u);
  EXPECT_EQ(OtherDriver.Starts, 0u);  // class 0C05 is no USB host controller
  // A path that does not begin with a USB short-form node is refused, even though a USB controller
  // is present now.
  Bytes NotUsb = Path({Vendor(1)});
  EXPECT_EQ(BmConnectUsbShortFormPath(AsPath(NotUsb)), EFI_INVALID_PARAMETER);
}

TEST(BmConnectEverything, ConnectsWhileTheDispatcherFindsDrivers) {
  BootManagerPlatform M;
  Bytes First = Path({Vendor(1)});
  AddController(First);
  ChildMaker Late(First, {Vendor(2), Vendor(3)});
  unsigned Dispatches = 0;
  M.P.SetDispatchHandler([&]() -> EFI_STATUS {
    // The first call brings the driver and the second finds nothing, so two dispatches mean that
    // the loop connected again and then stopped.
    if (Dispatches++ != 0) return EFI_NOT_FOUND;
    Late.Install();
    return EFI_SUCCESS;
  });
  BmConnectEverything();
  EXPECT_EQ(Dispatches, 2u);
  // No path was asked for, so the driver was started without a remaining path and made both
  // children.
  EXPECT_NE(Late.Children[0], nullptr);
  EXPECT_NE(Late.Children[1], nullptr);
}

}  // namespace
