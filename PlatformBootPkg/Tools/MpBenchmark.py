#!/usr/bin/env python3
"""AP start-up and an empty StartupAllAPs round trip under TCG: boots an MP ROM with each
processor count, reads the ticks Gavrin prints from its memory-discovered notification to
the MP services' installation ("MpInitLib: AP start-up took N PM timer ticks") and the
test module's round trip with an empty procedure ("MP-TEST empty round trip ... ticks N"),
and prints their medians over N boots in ticks and milliseconds (3,579,545 Hz).

    MpBenchmark.py MP.rom [--machine pc|q35] [--smp 4,8,16] [--runs 5]

MpPlatform.rom is the one to time: the platform module gives the processor count, so the
count ends as soon as every AP is there (Mp.rom waits out its 50 ms window).
"""

import argparse
import os
import re
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import QemuRun  # noqa: E402

PM_TIMER_HZ = 3579545
START_UP = re.compile(r"MpInitLib: AP start-up took (\d+) PM timer ticks")
ROUND_TRIP = re.compile(r"MP-TEST empty round trip \S+(?: \S+)? ticks (\d+)")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("rom")
    parser.add_argument("--machine", default="q35", choices=("pc", "q35"))
    parser.add_argument("--smp", default="4,8,16")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args(argv[1:])
    if args.runs < 1:
        parser.error("--runs takes at least 1")
    for count in args.smp.split(","):
        start_up, trip = [], []
        for _ in range(args.runs):
            status, text, _ = QemuRun.run(args.rom, args.machine, "256M", count, 60.0)
            found_start, found_trip = START_UP.search(text), ROUND_TRIP.search(text)
            if status != 0 or found_start is None or found_trip is None:
                sys.stderr.write("MpBenchmark.py: -smp %s: the boot ended with %d without the figures\n"
                                 % (count, status))
                return 1
            start_up.append(int(found_start.group(1)))
            trip.append(int(found_trip.group(1)))
        a, b = statistics.median(start_up), statistics.median(trip)
        print("%s -smp %s: AP start-up %d ticks (%.2f ms), empty StartupAllAPs %d ticks (%.3f ms), median of %d"
              % (args.machine, count, a, a * 1000.0 / PM_TIMER_HZ, b, b * 1000.0 / PM_TIMER_HZ, args.runs))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
