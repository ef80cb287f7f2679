/*
 * Registers the --net, --pcap and --ipsec options and builds the network stack they describe on a
 * platform. The option callbacks only parse and store settings in function-local statics; the
 * registrar's last callback reads them, installs the IPsec double if a mode was given and hands
 * the links to InstallNetwork. That function goes from the bottom up: deferred calls, TAP
 * controllers, drivers, socket-backed services, then the connect, and last IPv6 and DHCPv6. One
 * shared set owns the objects and is emptied from the top down at platform teardown.
 */
#include "Network.h"

#include <HostPlatform/Extension.h>
#include <ScsiBus.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "Arp.h"
#include "DeferredCallService.h"
#include "Dhcp4Driver.h"
#include "Dhcp6Link.h"
#include "Dns4Service.h"
#include "Dns6Service.h"
#include "Ip6Service.h"
#include "IpSecDouble.h"
#include "ManagedNetwork.h"
#include "TcpService.h"

namespace host_network {

namespace {

// Owner of one installed stack. Later members lean on earlier ones: Mnp, for one, holds plain
// pointers to the Taps and a reference to Dpc, so those two must outlive it.
struct NetworkSet {
  std::unique_ptr<DeferredCallService> Dpc;
  std::vector<std::unique_ptr<TapController>> Taps;
  std::unique_ptr<ManagedNetworkDriver> Mnp;
  std::unique_ptr<ArpDriver> Arp;
  std::vector<std::unique_ptr<TcpService>> Tcp;
  std::vector<std::unique_ptr<Dns4Service>> Dns4;
  std::vector<std::unique_ptr<Dns6Service>> Dns6;
  std::vector<std::unique_ptr<Ip6Service>> Ip6;
  std::vector<std::unique_ptr<Dhcp6Link>> Dhcp6;
  std::unique_ptr<Dhcp4Driver> Dhcp4;
  std::unique_ptr<host_scsi::ScsiBusDriver> Scsi;
};

// The IPsec double's mode when --ipsec was given.
std::optional<IpSecMode> &IpSecSetting() {
  // Created on first use, so it is ready whatever the order of static initialization. An empty
  // optional means --ipsec was absent; "off" stores a mode too, and the double is then still
  // installed.
  static auto *Mode = new std::optional<IpSecMode>;
  return *Mode;
}

std::vector<LinkSpec> &Links() {
  // Kept in command-line order, which later decides each controller's index.
  static auto *List = new std::vector<LinkSpec>;
  return *List;
}

host::ExtensionRegistrar gNetwork(
    {"network",
     {{"net", "tap=NAME[,mac=M][,mtu=N][,offload=0|1][,undi6=0|1][,nii=0|1][,ip6=ADDR[/LEN]][,dhcp6=0|1|nomap]",
       "a network controller over the existing TAP device NAME (repeatable; MAC 02:00:00:00:00:0N and MTU "
       "1500 "
       "unless given), with the managed network, VLAN, ARP, deferred-call, TCP and IPv6 services on it (ip6: "
       "an "
       "address beside the link-local one, repeatable; dhcp6: the DHCPv6 service, nomap: its first request answers "
       "EFI_NO_MAPPING)",
       [](const std::string &Value, std::string &Error) {
         LinkSpec Spec;
         if (!ParseLinkSpec(Value, Spec, Error)) return false;
         // Appended only after the whole text parsed, so a refused --net leaves no entry behind.
         Links().push_back(Spec);
         return true;
       }},
      {"pcap", "FILE", "capture the frames of the --net given before it in FILE (pcap format)",
       [](const std::string &Value, std::string &Error) {
         if (Links().empty() || Value.empty()) {
           Error = Value.empty() ? "--pcap needs a file name" : "--pcap follows the --net it captures";
           return false;
         }
         // Applies to the latest link only: "--net tap=a --net tap=b --pcap f" captures b. A
         // second --pcap for the same link replaces the first.
         Links().back().Pcap = Value;
         return true;
       }},
      {"ipsec", "pass|fragments|tunnel|fail|off",
       "an IPsec protocol for the IPv4 driver's hooks: passes datagrams, hands back new fragments, unwraps a "
       "tunnel (zero header), fails, or is disabled",
       [](const std::string &Value, std::string &Error) {
         IpSecMode Mode;
         if (!ParseIpSecMode(Value, Mode)) {
           Error = "--ipsec takes pass, fragments, tunnel, fail or off";
           return false;
         }
         IpSecSetting() = Mode;
         return true;
       }}},
     [](host::Platform &P) -> EFI_STATUS {
       if (IpSecSetting().has_value()) {
         auto Double = std::make_shared<IpSecDouble>(P, *IpSecSetting());
         // Registered before Install, so the double is released at teardown even if its
         // installation fails.
         P.AtTeardown([Double]() mutable { Double.reset(); });
         if (EFI_ERROR(Double->Install())) return EFI_DEVICE_ERROR;
       }
       if (Links().empty()) return EFI_SUCCESS;
       std::string Error;
       EFI_STATUS Status = InstallNetwork(P, Links(), Error);
       if (EFI_ERROR(Status)) fprintf(stderr, "zorn-host: %s\n", Error.c_str());
       return Status;
     }});

}  // namespace

EFI_STATUS InstallNetwork(host::Platform &P, const std::vector<LinkSpec> &Links, std::string &Error) {
  auto Set = std::make_shared<NetworkSet>();
  // Registered before anything is built, so each early return below leaves its partial stack to
  // this callback; members not yet created are null or empty and reset harmlessly. The order is
  // the reverse of construction, so nothing outlives what it points to.
  P.AtTeardown([Set]() mutable {
    Set->Scsi.reset();
    Set->Dhcp4.reset();
    Set->Dhcp6.clear();
    Set->Ip6.clear();
    Set->Dns6.clear();
    Set->Dns4.clear();
    Set->Tcp.clear();
    Set->Arp.reset();
    Set->Mnp.reset();
    Set->Taps.clear();
    Set->Dpc.reset();
  });
  Set->Dpc = std::make_unique<DeferredCallService>(P);
  EFI_STATUS Status = Set->Dpc->Install();
  if (EFI_ERROR(Status)) {
    Error = "cannot install the deferred-call service";
    return Status;
  }
  std::vector<TapController *> Taps;
  for (size_t Index = 0; Index < Links.size(); Index++) {
    // Stored before Start, so a controller that fails to start is still owned by the set. The
    // index feeds the default MAC address and the PCI device number, so reordering links changes
    // their identity.
    Set->Taps.push_back(std::make_unique<TapController>(P, Links[Index], (unsigned)Index));
    if (!Set->Taps.back()->Start(Error)) return EFI_DEVICE_ERROR;
    Taps.push_back(Set->Taps.back().get());
  }
  Set->Mnp = std::make_unique<ManagedNetworkDriver>(P, *Set->Dpc, Taps);
  Set->Arp = std::make_unique<ArpDriver>(P, *Set->Dpc);
  Status = Set->Mnp->Install();
  // From here each install runs only if the ones before it succeeded; the single check below
  // reports the first failure.
  if (!EFI_ERROR(Status)) Status = Set->Arp->Install();
  // The DHCPv4 client binds where an IPv4 driver has put its service binding.
  Set->Dhcp4 = std::make_unique<Dhcp4Driver>(P);
  if (!EFI_ERROR(Status)) Status = Set->Dhcp4->Install();
  // Disks behind a SCSI pass-thru (an iSCSI initiator's sessions).
  Set->Scsi = std::make_unique<host_scsi::ScsiBusDriver>(P);
  if (!EFI_ERROR(Status)) Status = Set->Scsi->Install();
  if (EFI_ERROR(Status)) {
    Error = "cannot install the network drivers";
    return Status;
  }
  // TCP and DNS over the host's sockets on every controller, beside the managed network.
  for (TapController *Tap : Taps) {
    Set->Tcp.push_back(std::make_unique<TcpService>(P, Tap->Handle()));
    Set->Dns4.push_back(std::make_unique<Dns4Service>(P, Tap->Handle()));
    Set->Dns6.push_back(std::make_unique<Dns6Service>(P, Tap->Handle()));
    if (EFI_ERROR(Set->Tcp.back()->Install()) || EFI_ERROR(Set->Dns4.back()->Install()) ||
        EFI_ERROR(Set->Dns6.back()->Install())) {
      Error = "cannot install the TCP and DNS services";
      return EFI_DEVICE_ERROR;
    }
  }
  // Must follow the driver installs, since connecting only reaches drivers already registered.
  // TRUE makes it recursive, so child handles are connected too.
  for (TapController *Tap : Taps) P.BootServices()->ConnectController(Tap->Handle(), nullptr, nullptr, TRUE);
  // IPv6 over the managed network the connect has put on each controller.
  for (size_t Index = 0; Index < Taps.size(); Index++) {
    Set->Ip6.push_back(std::make_unique<Ip6Service>(P, *Taps[Index], (unsigned)Index));
    if (EFI_ERROR(Set->Ip6.back()->Install())) {
      Error = "cannot install the IPv6 service";
      return EFI_DEVICE_ERROR;
    }
    // Taps was filled in the order of Links, so one index serves both.
    if (!Links[Index].Dhcp6) continue;
    Set->Dhcp6.push_back(std::make_unique<Dhcp6Link>(P, Taps[Index]->Handle(), Links[Index].Dhcp6NoMapping));
    if (EFI_ERROR(Set->Dhcp6.back()->Install())) {
      Error = "cannot install the DHCPv6 service";
      return EFI_DEVICE_ERROR;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace host_network
