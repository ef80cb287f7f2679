#!/usr/bin/env python3
"""Time from QMP "system_wakeup" to the waking vector's exit under TCG: the S3 boot
(reset vector, the pre-memory phase on the S3 range, the resume module, the executor
stand-in, the vector), medians of N sleep/wake cycles, pc and q35, 16- and 32-bit vectors.

    WakeBenchmark.py PLATFORM.rom [--runs 5]
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import QemuRun  # noqa: E402


def wake_time(rom, machine, action):
    state = {}

    def wake(qmp, text):
        if "woken" not in state and "DXE IPL stand-in: sleeping" in text:
            while qmp.command("query-status")["status"] != "suspended":
                time.sleep(0.002)
            state["woken"] = time.monotonic()
            qmp.command("system_wakeup")
        return False

    status, text, _ = QemuRun.run(rom, machine, "256M", 1, 30.0, on_poll=wake,
                                  extra=["-fw_cfg", "name=opt/zorn/ipl-action,string=" + action])
    end = time.monotonic()
    if status != 0 or "woken" not in state:
        raise SystemExit("%s %s: run ended with %d\n%s" % (machine, action, status, text[-1000:]))
    # The runner polls every 5 ms and stops QEMU after the exit: an upper bound.
    return end - state["woken"]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("rom")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args(argv[1:])
    print("machine  vector  wake-up to vector exit (s)   median of %d" % args.runs)
    for machine in ("pc", "q35"):
        for action in ("s3-sleep16", "s3-sleep32"):
            times = [wake_time(args.rom, machine, action) for _ in range(args.runs)]
            print("%-8s %-7s %10.3f" % (machine, action[-2:] + "-bit", statistics.median(times)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
