"""Frame-to-token latency through NetProbe's "echo" action: one frame at a time to the
probe, timed until its answer is back; prints the median and the 99th percentile.

Usage: latency.py TAP PROBE_MAC COUNT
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

    def answer(timeout):
        end = time.perf_counter() + timeout
        while True:
            left = end - time.perf_counter()
            if left <= 0:
                return None
            ready, _, _ = select.select([sock], [], [], left)
            if ready:
                frame = sock.recv()
                if frame is not None and frame.src.lower() == probe and frame.type == ANSWER_TYPE:
                    return frame

    if answer(20) is None:
        print("no ready frame", flush=True)
        return 1
    times = []
    for n in range(count):
        frame = Ether(dst=probe, type=PROBE_TYPE) / Raw(b"t %d" % n)
        start = time.perf_counter()
        sock.send(frame)
        if answer(2) is None:
            print("lost %d" % n, flush=True)
            continue
        times.append((time.perf_counter() - start) * 1000.0)
    sock.send(Ether(dst=probe, type=PROBE_TYPE) / Raw(b"stop"))
    times.sort()
    if times:
        print("median %.3f ms p99 %.3f ms (%d frames)" % (times[len(times) // 2],
                                                        times[min(len(times) - 1, int(len(times) * 0.99))],
                                                        len(times)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
