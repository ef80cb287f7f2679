// The TCP layer's TCPv6 configuration before the stack has an address, against a scripted
// TCPv6 service on the virtual clock: its Poll moves the clock as a stack's work would.
#include <HostPlatform/Platform.h>
#include <Library/TcpIoLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Opens a TCPv6 child through TcpIoOpenChild against a fake service whose Configure answers
// EFI_NO_MAPPING until a chosen virtual time, and checks that the open rides out the wait or gives
// up after ten seconds. The fixture passes the fake's controller handle to the library, and the
// fake records the settings and counts the children for the tests to read. Each Poll pushes the
// platform clock forward, so the waits cost virtual time only. Times are in 100 ns units, which
// makes 10000000 one second.
constexpr uint64_t kSecond = 10000000;

class ScriptedTcp6 {
 public:
  explicit ScriptedTcp6(host::Platform &P) : P_(P) {
    // The callbacks find their object through this static slot, so one ScriptedTcp6 can be live at
    // a time, and the slot is filled before the binding is installed and can be called.
    Self() = this;
    Binding.CreateChild = CreateChild;
    Binding.DestroyChild = DestroyChild;
    Tcp.Configure = Configure;
    Tcp.Poll = Poll;
    Tcp.Cancel = Cancel;
    EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&Controller, &gEfiTcp6ServiceBindingProtocolGuid,
                                                     &Binding, nullptr),
              EFI_SUCCESS);
  }
  ~ScriptedTcp6() {
    gBS->UninstallMultipleProtocolInterfaces(Controller, &gEfiTcp6ServiceBindingProtocolGuid, &Binding,
                                             nullptr);
    Self() = nullptr;
  }
  EFI_HANDLE Controller = nullptr;
  uint64_t AddressAt = 0;  // virtual time from which Configure succeeds
  unsigned Configures = 0, Children = 0;
  EFI_TCP6_CONFIG_DATA Last{};
  EFI_TCP6_OPTION LastOption{};

 private:
  static ScriptedTcp6 *&Self() {
    static ScriptedTcp6 *Current = nullptr;
    return Current;
  }
  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE *Child) {
    Self()->Children++;
    return gBS->InstallMultipleProtocolInterfaces(Child, &gEfiTcp6ProtocolGuid, &Self()->Tcp, nullptr);
  }
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE Child) {
    Self()->Children--;
    return gBS->UninstallMultipleProtocolInterfaces(Child, &gEfiTcp6ProtocolGuid, &Self()->Tcp, nullptr);
  }
  static EFI_STATUS EFIAPI Configure(EFI_TCP6_PROTOCOL *, EFI_TCP6_CONFIG_DATA *Data) {
    ScriptedTcp6 &S = *Self();
    // A null configuration is TCPv6's reset of an instance; it succeeds at once and is left out of
    // Configures, which counts only attempts with settings.
    if (Data == nullptr) return EFI_SUCCESS;
    S.Configures++;
    S.Last = *Data;
    // Last copies just the ControlOption pointer. The options are copied out as well because the
    // tests read them after Open has returned, when the caller's structure may be gone.
    if (Data->ControlOption != nullptr) S.LastOption = *Data->ControlOption;
    return S.P_.Now() >= S.AddressAt ? EFI_SUCCESS : EFI_NO_MAPPING;
  }
  static EFI_STATUS EFIAPI Poll(EFI_TCP6_PROTOCOL *) {
    // If nothing else moves the clock, a three second wait takes 30000000 / 100000 = 300 polls.
    Self()->P_.AdvanceTime(10 * 10000);  // 10 ms
    return EFI_NOT_READY;
  }
  static EFI_STATUS EFIAPI Cancel(EFI_TCP6_PROTOCOL *, EFI_TCP6_COMPLETION_TOKEN *) { return EFI_NOT_FOUND; }
  host::Platform &P_;
  EFI_SERVICE_BINDING_PROTOCOL Binding{};
  EFI_TCP6_PROTOCOL Tcp{};
};

class TcpIoScriptedTest : public ::testing::Test {
 protected:
  EFI_STATUS Open(TCP_IO &Io) {
    TCP_IO_CONFIG_DATA Config{};
    Config.Tcp6IoConfigData.RemoteIp.Addr[15] = 1;
    Config.Tcp6IoConfigData.RemotePort = 3260;
    Config.Tcp6IoConfigData.ActiveFlag = TRUE;
    return TcpIoOpenChild(P.FirmwareHandle(), Service.Controller, TCP_VERSION_6, &Config, &Io);
  }
  host::Platform P;
  // The library's tables point at the platform before the service is installed.
  EFI_STATUS Tables = UefiBootServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
  // Declared last so that it is destroyed first: its destructor still needs gBS and the platform
  // behind it.
  ScriptedTcp6 Service{P};
};

TEST_F(TcpIoScriptedTest, Tcp6BeforeItsAddress) {
  uint64_t Start = P.Now();
  Service.AddressAt = Start + 3 * kSecond;
  TCP_IO Io;
  ASSERT_EQ(Open(Io), EFI_SUCCESS);
  EXPECT_GE(P.Now() - Start, 3 * kSecond);
  EXPECT_LT(P.Now() - Start, 4 * kSecond);
  EXPECT_GT(Service.Configures, 2u);
  // The settings of the child.
  EXPECT_EQ(Service.Last.HopLimit, 255);
  EXPECT_EQ(Service.Last.TrafficClass, 0);
  EXPECT_EQ(Service.Last.AccessPoint.RemotePort, 3260);
  EXPECT_EQ(Service.LastOption.ReceiveBufferSize, 2097152u);
  EXPECT_EQ(Service.LastOption.SendBufferSize, 2097152u);
  EXPECT_EQ(Service.LastOption.DataRetries, 6u);
  EXPECT_EQ(Service.LastOption.KeepAliveProbes, 4u);
  EXPECT_TRUE(Service.LastOption.EnableWindowScaling);
  EXPECT_FALSE(Service.LastOption.EnableNagle);
  EXPECT_EQ(Service.Children, 1u);
  TcpIoCloseChild(&Io);
  EXPECT_EQ(Service.Children, 0u);
}

TEST_F(TcpIoScriptedTest, Tcp6WithoutAnAddressGivesUpAfterTenSeconds) {
  uint64_t Start = P.Now();
  // The clock cannot reach the largest 64-bit value, so each Configure with settings fails and
  // only the library's own time limit ends the open.
  Service.AddressAt = ~0ull;
  TCP_IO Io;
  EXPECT_EQ(Open(Io), EFI_NO_MAPPING);
  EXPECT_GE(P.Now() - Start, 10 * kSecond);
  EXPECT_LT(P.Now() - Start, 11 * kSecond);
  EXPECT_EQ(Service.Children, 0u) << "the child is destroyed";
}

}  // namespace
