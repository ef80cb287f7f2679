#!/usr/bin/env python3
"""Checks that a file is a PE32+ EFI image for x86-64 of the expected kind."""
import argparse
import struct
import sys

SUBSYSTEMS = {"application": 10, "driver": 11, "pei": 11}


def check(path, kind):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"MZ":
        return "no MZ header"
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe_offset:pe_offset + 4] != b"PE\0\0":
        return "no PE signature"
    machine, sections, _, _, _, opt_size, characteristics = struct.unpack_from(
        "<HHIIIHH", data, pe_offset + 4)
    if machine != 0x8664:
        return "machine is 0x%04x, not 0x8664" % machine
    opt = pe_offset + 24
    (magic,) = struct.unpack_from("<H", data, opt)
    if magic != 0x20B:
        return "optional header magic 0x%x is not PE32+" % magic
    (subsystem,) = struct.unpack_from("<H", data, opt + 68)
    if subsystem != SUBSYSTEMS[kind]:
        return "subsystem %d, expected %d" % (subsystem, SUBSYSTEMS[kind])
    (entry,) = struct.unpack_from("<I", data, opt + 16)
    if entry == 0:
        return "no entry point"
    (dll_characteristics,) = struct.unpack_from("<H", data, opt + 70)
    # Relocatable: dynamic base, and no "relocations stripped" flag.
    if characteristics & 0x0001:
        return "relocations stripped"
    if not dll_characteristics & 0x0040:
        return "not relocatable (no dynamic base)"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--type", choices=sorted(SUBSYSTEMS), required=True)
    parser.add_argument("image")
    args = parser.parse_args()
    problem = check(args.image, args.type)
    if problem:
        print("%s: %s" % (args.image, problem))
        return 1
    print("%s: PE32+ EFI %s" % (args.image, args.type))
    return 0


if __name__ == "__main__":
    sys.exit(main())
