#!/usr/bin/env python3
"""Time from the reset vector to the hand-off under TCG: the runner's wall time for a
boot minus that of a probe ROM that exits at its reset vector (QEMU's own start and
exit), medians of N runs each, for pc and q35; and the sizes of the ROM and its modules.

    BootBenchmark.py ROM MAP.json [--runs 5] [--memory 256M]
"""

import argparse
import json
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import QemuRun  # noqa: E402


def median_run(rom, machine, memory, smp, runs):
    times = []
    for _ in range(runs):
        status, text, elapsed = QemuRun.run(rom, machine, memory, smp, 30.0)
        if status != 0:
            raise SystemExit("%s: run ended with %d\n%s" % (rom, status, text[-1000:]))
        times.append(elapsed)
    return statistics.median(times)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("rom")
    parser.add_argument("map")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--memory", default="256M")
    args = parser.parse_args(argv[1:])
    with tempfile.TemporaryDirectory() as scratch:
        probe = os.path.join(scratch, "probe.rom")
        with open(probe, "wb") as sink:
            sink.write(QemuRun.probe_rom())
        print("machine  smp  boot (s)  probe (s)  reset to hand-off (s)   median of %d" % args.runs)
        for machine, smp in (("pc", 1), ("q35", 1), ("q35", 4)):
            boot = median_run(args.rom, machine, args.memory, smp, args.runs)
            base = median_run(probe, machine, args.memory, smp, args.runs)
            print("%-7s  %3d  %8.3f  %9.3f  %21.3f" % (machine, smp, boot, base, boot - base))
    with open(args.map) as source:
        info = json.load(source)
    print("ROM %d bytes (pre-memory volume %d, boot-services volume %d, stand-in 4096)"
          % (info["size"], info["pei_length"], info["boot_length"]))
    for module in info["modules"]:
        print("  %s  %-4s %7d bytes at 0x%x" % (module["file"], module["form"], module["size"], module["address"]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
