#!/usr/bin/env python3
"""Writes the 1,000-token pre-memory database of the benchmarks and reports how long the
generator took for it:  LargeDatabase.py OUT.premem OUT.boot"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..", "Tools"))
import PcdDatabase  # noqa: E402

SPACE = "5E2C1B6A-0D3F-4E55-9A71-3C8F0E6D2B11"


def description():
    tokens = [{"name": "Value%d" % i, "space": "gTestSpace", "type": "UINT32", "default": i + 1} for i in range(990)]
    tokens += [{"name": "Ex%d" % i, "space": "gTestSpace", "type": "UINT32", "ex": 0x100 + i, "default": i}
               for i in range(10)]
    return {"spaces": {"gTestSpace": SPACE}, "premem": {"names": True, "tokens": tokens},
            "boot": {"tokens": []}}


def main(argv):
    start = time.perf_counter()
    premem, boot = PcdDatabase.build(description())
    elapsed = time.perf_counter() - start
    for path, data in ((argv[1], premem), (argv[2], boot)):
        with open(path, "wb") as f:
            f.write(data)
    print("generator: 1,000 pre-memory tokens in %.1f ms (%d bytes)" % (elapsed * 1000, len(premem)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
