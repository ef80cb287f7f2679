// The driver on VLAN 5 of the controller against a scapy peer on the TAP's kernel side
// (the kernel here has no 802.1Q): echo replies carry the VLAN's tag and priority, and
// the peer's round trip is measured beside the same peer untagged.
#include <Protocol/VlanConfig.h>

#include <fstream>
#include <iostream>

#include "Ip4NetFixture.h"

namespace {

class Ip4VlanTest : public Ip4NetFixture {
 protected:
  // The peer answers ARP for 192.0.2.9 (tagged as it is asked) and pings 192.0.2.2
  // twenty times; it prints the tags of the replies and the median round trip.
  net_test::Outcome Pings(int Vlan, int Priority) {
    char Mac[18];
    const UINT8 *M = Service->LinkMode.CurrentAddress.Addr;
    snprintf(Mac, sizeof(Mac), "%02x:%02x:%02x:%02x:%02x:%02x", M[0], M[1], M[2], M[3], M[4], M[5]);
    std::filesystem::path File = Ns->Dir() / ("vlan" + std::to_string(Vlan) + ".py");
    std::ofstream(File) << "from scapy.all import *\n"
                           "import statistics\n"
                           "conf.verb = 0\n"
                           "IFACE = '"
                        << Ns->Tap() << "'\nDMAC = '" << Mac << "'\nVLAN = " << Vlan
                        << "\nPRIO = " << Priority << R"(
ME = get_if_hwaddr(IFACE)
def tag(f):
    return Dot1Q(vlan=f[Dot1Q].vlan, prio=f[Dot1Q].prio) if Dot1Q in f else None
def answer(f):
    if ARP in f and f[ARP].op == 1 and f[ARP].pdst == '192.0.2.9':
        reply = ARP(op=2, hwsrc=ME, psrc='192.0.2.9', hwdst=f.src, pdst=f[ARP].psrc)
        t = tag(f)
        sendp(Ether(src=ME, dst=f.src) / t / reply if t else Ether(src=ME, dst=f.src) / reply, iface=IFACE)
sniffer = AsyncSniffer(iface=IFACE, prn=answer, store=False)
sniffer.start()
time.sleep(0.5)
rtts, tags = [], set()
for seq in range(20):
    ip = IP(src='192.0.2.9', dst='192.0.2.2') / ICMP(id=77, seq=seq) / (b'z' * 56)
    frame = Ether(src=ME, dst=DMAC) / Dot1Q(vlan=VLAN, prio=PRIO) / ip if VLAN else Ether(src=ME, dst=DMAC) / ip
    reply = srp1(frame, iface=IFACE, timeout=3)
    if reply is None or ICMP not in reply or reply[ICMP].type != 0:
        continue
    tags.add((reply[Dot1Q].vlan, reply[Dot1Q].prio) if Dot1Q in reply else (0, 0))
    if seq > 0:  # the first one waits for ARP
        rtts.append((reply.time - frame.sent_time) * 1000)
sniffer.stop()
print('replies', len(rtts) + (1 if rtts else 0), 'tags', sorted(tags))
print('rtt %.3f' % (statistics.median(rtts) if rtts else -1))
)";
    int Id = Ns->Start({net_test::kPython, File.string()});
    RunUntil([&] { return Ns->WaitForOutput(Id, "rtt ", 1); }, 90000);
    return Ns->Wait(Id, 5000);
  }
};

TEST_F(Ip4VlanTest, EchoOnVlanFiveBesideUntagged) {
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 2), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  net_test::Outcome Plain = Pings(0, 0);
  EXPECT_TRUE(Plain.Has("tags [(0, 0)]")) << Plain.Out << Plain.Err;
  // VLAN 5 with priority 3: the managed network moves to the VLAN's child.
  EFI_VLAN_CONFIG_PROTOCOL *Vlan = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Controller, &gEfiVlanConfigProtocolGuid, (VOID **)&Vlan), EFI_SUCCESS);
  Destroy();
  ASSERT_EQ(Vlan->Set(Vlan, 5, 3), EFI_SUCCESS);
  Service = nullptr;
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr, &Count,
                                   &Handles),
            EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  Controller = Handles[0];
  Bs->FreePool(Handles);
  Connect();
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 2), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  net_test::Outcome Tagged = Pings(5, 3);
  EXPECT_TRUE(Tagged.Has("replies 20 tags [(5, 3)]")) << Tagged.Out << Tagged.Err;
  EXPECT_TRUE(Plain.Has("replies 20 ")) << Plain.Out;
  auto Rtt = [](const net_test::Outcome &O) {
    size_t At = O.Out.find("rtt ");
    return At == std::string::npos ? std::string("?") : O.Out.substr(At + 4, O.Out.find('\n', At) - At - 4);
  };
  std::cout << "[ perf ] scapy peer echo RTT, median of 19: VLAN 5 " << Rtt(Tagged) << " ms, untagged "
            << Rtt(Plain) << " ms\n";
}

}  // namespace
