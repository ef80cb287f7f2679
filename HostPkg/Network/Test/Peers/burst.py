"""Feeds NetProbe's hold action: waits for "ready", sends COUNT frames "seq N" at once,
then "after" frames every 5 ms until stopped.

Usage: burst.py TAP PROBE_MAC COUNT
"""
import select
import sys
import time

from scapy.all import Ether, Raw, conf

PROBE_TYPE = 0x88B5
ANSWER_TYPE = 0x88B6


def main():
    tap, probe, count = sys.argv[1], sys.argv[2].lower(), int(sys.argv[3])
    sock = conf.L2socket(iface=tap)
    print("listening", flush=True)
    end = time.time() + 20
    while time.time() < end:
        ready, _, _ = select.select([sock], [], [], 0.5)
        if not ready:
            continue
        frame = sock.recv()
        if frame is not None and frame.src.lower() == probe and frame.type == ANSWER_TYPE:
            break
    else:
        print("no ready frame", flush=True)
        return 1
    for n in range(count):
        sock.send(Ether(dst=probe, type=PROBE_TYPE) / Raw(b"seq %d" % n))
    print("sent %d" % count, flush=True)
    for _ in range(4000):
        sock.send(Ether(dst=probe, type=PROBE_TYPE) / Raw(b"after"))
        time.sleep(0.005)
    return 0


if __name__ == "__main__":
    sys.exit(main())
