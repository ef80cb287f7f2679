#!/usr/bin/env python3
"""The HOB list of a fixed hosted run against its golden copy.

    HobListGolden.py ZORN-PEI HOST-CORE HOSTED-VOLUME GOLDEN [--update]

Runs zorn-pei on the hosted volume with permanent memory at 0xE000000 (32 MiB), takes the
DXE IPL stand-in's text from "HOB-LIST BEGIN" to "HOB-LIST END" and compares it with
GOLDEN line by line (--update writes it instead). Every address in a hosted run is fixed
(temporary RAM, the volume and the memory are mapped at their physical addresses), so any
difference is a change of the HOB list.
"""

import difflib
import subprocess
import sys


def hob_list(text):
    lines = text.splitlines()
    try:
        start = next(i for i, line in enumerate(lines) if line.startswith("HOB-LIST BEGIN"))
        end = next(i for i, line in enumerate(lines) if line.startswith("HOB-LIST END"))
    except StopIteration:
        return None
    return [line + "\n" for line in lines[start:end + 1]]


def main(argv):
    if len(argv) not in (5, 6) or (len(argv) == 6 and argv[5] != "--update"):
        sys.stderr.write(__doc__)
        return 2
    zorn_pei, core, volume, golden = argv[1:5]
    run = subprocess.run([zorn_pei, "--core", core, "--volume", volume, "--install-memory", "0xE000000,0x2000000"],
                         capture_output=True, text=True, errors="replace", timeout=60)
    found = hob_list(run.stdout)
    if run.returncode != 0 or found is None:
        sys.stderr.write("the run did not reach the hand-off (status %d)\n%s" % (run.returncode, run.stderr[-2000:]))
        return 1
    if len(argv) == 6:
        with open(golden, "w") as sink:
            sink.writelines(found)
        return 0
    with open(golden) as source:
        expected = source.readlines()
    if found != expected:
        sys.stdout.writelines(difflib.unified_diff(expected, found, "golden", "this run"))
        return 1
    print("the HOB list matches %s (%d lines)" % (golden, len(found)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
