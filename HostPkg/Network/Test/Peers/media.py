"""Takes the TAP's kernel side down and up again once NetProbe's media action is ready.

Usage: media.py TAP PROBE_MAC
"""
import select
import subprocess
import sys
import time

from scapy.all import conf

ANSWER_TYPE = 0x88B6


def main():
    tap, probe = sys.argv[1], sys.argv[2].lower()
    sock = conf.L2socket(iface=tap)
    print("listening", flush=True)
    end = time.time() + 20
    while time.time() < end:
        ready, _, _ = select.select([sock], [], [], 0.5)
        if ready:
            frame = sock.recv()
            if frame is not None and frame.src.lower() == probe and frame.type == ANSWER_TYPE:
                break
    else:
        print("no ready frame", flush=True)
        return 1
    time.sleep(0.3)
    subprocess.run(["ip", "link", "set", tap, "down"], check=True)
    print("down", flush=True)
    time.sleep(0.5)
    subprocess.run(["ip", "link", "set", tap, "up"], check=True)
    print("up", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
