#!/usr/bin/env python3
"""fw_cfg read throughput under TCG: a file of SIZE random bytes given with -fw_cfg is
read by the benchmark module (FwCfgBench.rom) once by DMA and once through the data port,
timed on the ACPI PM timer (3,579,545 Hz); medians of N boots, MB/s (10^6 bytes), and
the copies' checksums against the file's.

    FwCfgBenchmark.py FWCFGBENCH.rom [--size 1048576] [--runs 5]
"""

import argparse
import os
import re
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import QemuRun  # noqa: E402

PM_TIMER_HZ = 3579545
LINE = re.compile(r"fw_cfg benchmark: (dma|port) bytes=(\d+) ticks=(\d+) checksum=0x([0-9A-Fa-f]{8})")


def checksum(data):
    total = 0
    for byte in data:
        total = (total * 31 + byte) & 0xFFFFFFFF
    return total


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("rom")
    parser.add_argument("--size", type=int, default=1 << 20)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args(argv[1:])
    data = os.urandom(args.size)
    expected = checksum(data)
    results = {"dma": [], "port": []}
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "bench.bin")
        with open(path, "wb") as sink:
            sink.write(data)
        for machine in ("pc", "q35"):
            for _ in range(args.runs):
                status, text, _ = QemuRun.run(args.rom, machine, "256M", 1, 60.0,
                                              extra=["-fw_cfg", "name=opt/zorn/bench,file=%s" % path])
                found = LINE.findall(text)
                if status != 0 or len(found) != 2:
                    raise SystemExit("%s: run ended with %d\n%s" % (machine, status, text[-1500:]))
                for mode, size, ticks, sum_ in found:
                    if int(sum_, 16) != expected or int(size) != args.size:
                        raise SystemExit("%s %s: the copy differs from the file" % (machine, mode))
                    results[mode].append((machine, int(ticks)))
    print("%d bytes, median of %d boots each" % (args.size, args.runs))
    print("machine  mode   ms        MB/s")
    for machine in ("pc", "q35"):
        for mode in ("dma", "port"):
            ticks = statistics.median(t for m, t in results[mode] if m == machine)
            seconds = ticks / PM_TIMER_HZ
            print("%-8s %-5s %8.2f %9.1f" % (machine, mode, seconds * 1000, args.size / seconds / 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
