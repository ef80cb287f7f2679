"""Sends a table of frames to NetProbe's managed-network echo and reports what came back.

Usage: frames.py TAP PROBE_MAC
Waits for the probe's "ready" frame, sends each case, and prints one line per case:
"CASE answer TEXT [vlan ID priority P]" or "CASE none". After the untagged cases it
sends "vlan", waits for "ready-vlan" on VLAN 5 and goes on with the tagged cases, then
sends "stop" on VLAN 5.
"""
import select
import sys
import time

from scapy.all import Dot1Q, Ether, Raw, conf

PROBE_TYPE = 0x88B5
ANSWER_TYPE = 0x88B6
BROADCAST = "ff:ff:ff:ff:ff:ff"


def main():
    tap, probe = sys.argv[1], sys.argv[2].lower()
    sock = conf.L2socket(iface=tap)
    print("listening", flush=True)

    def answers(timeout):
        """Frames from the probe of the answer type, as (text, vlan, priority)."""
        end = time.time() + timeout
        while True:
            left = end - time.time()
            if left <= 0:
                return
            ready, _, _ = select.select([sock], [], [], left)
            if not ready:
                return
            frame = sock.recv()
            if frame is None or frame.src.lower() != probe:
                continue
            vlan = priority = None
            if frame.haslayer(Dot1Q):
                vlan, priority = frame[Dot1Q].vlan, frame[Dot1Q].prio
                kind = frame[Dot1Q].type
            else:
                kind = frame.type
            if kind == ANSWER_TYPE and frame.haslayer(Raw):
                yield bytes(frame[Raw].load).decode("latin-1"), vlan, priority

    def wait_text(text, timeout):
        for got, vlan, priority in answers(timeout):
            if got.startswith(text):
                return vlan
        return "missing"

    def case(name, frame, wait=0.4):
        tag = frame[Raw].load.decode()
        sock.send(frame)
        for got, vlan, priority in answers(wait):
            if got.endswith(" " + tag):
                extra = "" if vlan is None else " vlan %d priority %d" % (vlan, priority)
                print("%s answer %s%s" % (name, got, extra), flush=True)
                return
        print("%s none" % name, flush=True)

    if wait_text("ready", 20) == "missing":
        print("no ready frame", flush=True)
        return 1
    cases = [
        ("unicast", Ether(dst=probe, type=PROBE_TYPE) / Raw(b"u1")),
        ("broadcast", Ether(dst=BROADCAST, type=PROBE_TYPE) / Raw(b"b1")),
        ("multicast-joined", Ether(dst="01:00:5e:01:02:03", type=PROBE_TYPE) / Raw(b"m1")),
        ("multicast-not-joined", Ether(dst="01:00:5e:01:02:04", type=PROBE_TYPE) / Raw(b"m2")),
        ("other-protocol", Ether(dst=probe, type=0x88B7) / Raw(b"f1")),
        ("other-station", Ether(dst="02:00:00:00:00:99", type=PROBE_TYPE) / Raw(b"o1")),
        ("tagged-before-vlan", Ether(dst=probe) / Dot1Q(vlan=5, type=PROBE_TYPE) / Raw(b"t0")),
    ]
    for name, frame in cases:
        case(name, frame)
    sock.send(Ether(dst=probe, type=PROBE_TYPE) / Raw(b"vlan"))
    vlan = wait_text("ready-vlan", 20)
    print("ready-vlan %s" % vlan, flush=True)
    tagged = [
        ("vlan5", Ether(dst=probe) / Dot1Q(vlan=5, type=PROBE_TYPE) / Raw(b"v5")),
        ("vlan5-broadcast", Ether(dst=BROADCAST) / Dot1Q(vlan=5, type=PROBE_TYPE) / Raw(b"v5b")),
        ("vlan7", Ether(dst=probe) / Dot1Q(vlan=7, type=PROBE_TYPE) / Raw(b"v7")),
        ("untagged-with-vlan", Ether(dst=probe, type=PROBE_TYPE) / Raw(b"u2")),
    ]
    for name, frame in tagged:
        case(name, frame)
    sock.send(Ether(dst=probe) / Dot1Q(vlan=5, type=PROBE_TYPE) / Raw(b"stop"))
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
