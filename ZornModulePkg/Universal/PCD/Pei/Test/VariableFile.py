#!/usr/bin/env python3
"""Writes a zorn-host variable file of non-volatile variables.

    VariableFile.py OUT [NAME GUID HEXDATA]...

Each variable gets the attributes non-volatile, boot-service and runtime access (7).
"""
import struct
import sys
import uuid


def main(argv):
    if len(argv) < 2 or (len(argv) - 2) % 3 != 0:
        sys.exit(__doc__)
    out = bytearray(b"ZVARS01\n")
    for index in range(2, len(argv), 3):
        name, guid, data = argv[index], uuid.UUID(argv[index + 1]), bytes.fromhex(argv[index + 2])
        out += guid.bytes_le + struct.pack("<III", 7, len(name), len(data))
        out += name.encode("utf-16-le") + data
    with open(argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv)
