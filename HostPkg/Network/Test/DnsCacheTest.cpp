// The DNS cache of a controller as UpdateDnsCache and GetModeData see it: entries added,
// refused twice unless overridden, deleted, expired, and the checks of the caller's
// entry. No query leaves the host.
#include <Dns4Service.h>
#include <HostDevices/DevicePathServices.h>
#include <HostPlatform/Platform.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace host_network;

// Exercises the DNS cache that a DNSv4 service shares among its children, without any lookup. The
// fixture puts the service on a controller and configures one child; Update adds, overrides or
// deletes an entry, and Entries reads the cache back as text for comparison. Each entry is
// identified by its name, whatever its case, together with its address. A child has to be
// configured before use, which NewChild does, and the time to live runs on the platform's clock,
// moved on with Stall.
class DnsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Path = host_devices::DevicePathBuilder().PciRoot(0).Pci(3, 0).Path();
    ASSERT_EQ(P.BootServices()->InstallMultipleProtocolInterfaces(&Controller, &gEfiDevicePathProtocolGuid,
                                                                  Path.data(), nullptr),
              EFI_SUCCESS);
    Service = std::make_unique<Dns4Service>(P, Controller);
    ASSERT_EQ(Service->Install(), EFI_SUCCESS);
    Dns = NewChild();
  }
  EFI_DNS4_PROTOCOL *NewChild() {
    EFI_HANDLE Child = nullptr;
    EXPECT_EQ(Service->CreateChild(&Child), EFI_SUCCESS);
    EFI_DNS4_PROTOCOL *D = nullptr;
    EXPECT_EQ(P.BootServices()->HandleProtocol(Child, &gEfiDns4ProtocolGuid, (VOID **)&D), EFI_SUCCESS);
    EFI_DNS4_CONFIG_DATA Data{};
    Data.DnsServerListCount = 1;
    Data.DnsServerList = &Server;
    Data.UseDefaultSetting = TRUE;
    Data.EnableDnsCache = TRUE;
    EXPECT_EQ(D->Configure(D, &Data), EFI_SUCCESS);
    return D;
  }
  EFI_STATUS Update(EFI_DNS4_PROTOCOL *D, bool Delete, bool Override, const char16_t *Name, uint8_t Last,
                    UINT32 Timeout) {
    // This address is gone once the call returns, so the later comparisons also rely on the cache
    // having its own copy.
    EFI_IPv4_ADDRESS Ip = {{192, 0, 2, Last}};
    return D->UpdateDnsCache(D, Delete, Override,
                             {const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(Name)), &Ip, Timeout});
  }
  // The cache as "name=last byte/timeout" in order.
  std::vector<std::string> Entries() {
    EFI_DNS4_MODE_DATA Mode;
    EXPECT_EQ(Dns->GetModeData(Dns, &Mode), EFI_SUCCESS);
    std::vector<std::string> Out;
    for (UINT32 I = 0; I < Mode.DnsCacheCount; I++) {
      std::string Name;
      // Narrowing to one byte per character suits the ASCII names of these tests.
      for (CHAR16 *At = Mode.DnsCacheList[I].HostName; *At != 0; At++) Name.push_back((char)*At);
      Out.push_back(Name + "=" + std::to_string(Mode.DnsCacheList[I].IpAddress->Addr[3]) + "/" +
                    std::to_string(Mode.DnsCacheList[I].Timeout));
    }
    P.BootServices()->FreePool(Mode.DnsServerList);
    // The list may be null when the cache is empty, while the server list is freed each time.
    if (Mode.DnsCacheList != nullptr) EXPECT_EQ(P.BootServices()->FreePool(Mode.DnsCacheList), EFI_SUCCESS);
    return Out;
  }

  host::Platform P;
  std::vector<uint8_t> Path;
  EFI_HANDLE Controller = nullptr;
  std::unique_ptr<Dns4Service> Service;
  EFI_DNS4_PROTOCOL *Dns = nullptr;
  EFI_IPv4_ADDRESS Server = {{192, 0, 2, 1}};
};

TEST_F(DnsCacheTest, EntriesAddOverrideDeleteAndExpire) {
  EXPECT_TRUE(Entries().empty());
  // Added in mixed case and read back below as boot.test.
  EXPECT_EQ(Update(Dns, false, false, u"Boot.Test", 7, 10), EFI_SUCCESS);
  EXPECT_EQ(Update(Dns, false, false, u"boot.test", 8, 100), EFI_SUCCESS);  // a second address
  // Name and address match the first entry, so without Override it is refused and its timeout
  // stays at 10, as the next check shows.
  EXPECT_EQ(Update(Dns, false, false, u"boot.TEST", 7, 50), EFI_ACCESS_DENIED);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"boot.test=7/10", "boot.test=8/100"}));
  EXPECT_EQ(Update(Dns, false, true, u"boot.test", 7, 50), EFI_SUCCESS);  // overridden
  // One cache for the controller: another child sees and changes the same entries.
  EFI_DNS4_PROTOCOL *Other = NewChild();
  // Deletion goes by name and address; the timeout of 0 does not matter here, though it is refused
  // when adding.
  EXPECT_EQ(Update(Other, true, false, u"boot.test", 8, 0), EFI_SUCCESS);
  EXPECT_EQ(Update(Other, true, false, u"boot.test", 8, 0), EFI_NOT_FOUND);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"boot.test=7/50"}));
  // Gone once its time is up.
  P.BootServices()->Stall(51 * 1000000);
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(Update(Dns, true, false, u"boot.test", 7, 0), EFI_NOT_FOUND);
}

TEST_F(DnsCacheTest, CallersEntriesAreChecked) {
  EFI_IPv4_ADDRESS Ip = {{192, 0, 2, 7}};
  // Wide has a character that does not fit in one byte; Empty is only a terminator.
  CHAR16 Name[] = {'a', 0}, Empty[] = {0}, Wide[] = {'a', 0x100, 0};
  // A DNS name is limited to 255 bytes and a label to 63, so 300 letters break both.
  std::vector<CHAR16> Long(300, 'a');
  Long.push_back(0);
  EFI_DNS4_CACHE_ENTRY Bad[] = {{nullptr, &Ip, 10}, {Name, nullptr, 10}, {Name, &Ip, 0},
                                {Empty, &Ip, 10},   {Wide, &Ip, 10},     {Long.data(), &Ip, 10}};
  for (EFI_DNS4_CACHE_ENTRY &E : Bad)
    EXPECT_EQ(Dns->UpdateDnsCache(Dns, FALSE, FALSE, E), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dns->UpdateDnsCache(nullptr, FALSE, FALSE, {Name, &Ip, 10}), EFI_INVALID_PARAMETER);
  // The cache is bounded.
  for (unsigned I = 0; I < Dns4Service::kCacheLimit; I++) {
    // The two letters are the remainder and quotient by 26, so no name repeats: 0 gives ha.a and
    // 27 gives hb.b. A repeat would be refused as a duplicate before the cache was full.
    std::u16string Host = u"h" + std::u16string(1, (char16_t)('a' + I % 26)) + u"." +
                          std::u16string(1, (char16_t)('a' + I / 26));
    ASSERT_EQ(Update(Dns, false, false, Host.c_str(), 1, 10), EFI_SUCCESS) << I;
  }
  // The refused entries above left nothing behind, so exactly kCacheLimit entries fit and the next
  // one does not.
  EXPECT_EQ(Update(Dns, false, false, u"one.more", 1, 10), EFI_OUT_OF_RESOURCES);
}

}  // namespace
