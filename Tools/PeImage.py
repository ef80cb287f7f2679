#!/usr/bin/env python3
"""PE32+ images for pre-memory volumes: conversion to TE and rebasing.

  PeImage.py te IN OUT              the TE form of a PE32+ image: the headers up to the
                                    section table become a 40-byte TE header (every later
                                    offset moves down by StrippedSize - 40)
  PeImage.py rebase IN ADDRESS OUT  applies the image's base relocations for the image
                                    (PE) or its TE header (TE) lying at ADDRESS, as a
                                    loader would for an image that runs where it lies

Images linked with FileAlignment equal to SectionAlignment have file offsets equal to
their addresses, so a rebased image runs in place and its loader finds nothing to adjust.
"""

import struct
import sys


class ImageError(Exception):
    pass


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def u64(data, offset):
    return struct.unpack_from("<Q", data, offset)[0]


def pe_layout(data):
    if len(data) < 64:
        raise ImageError("image too short")
    pe = u32(data, 0x3C) if u16(data, 0) == 0x5A4D else 0
    if pe + 24 > len(data) or u32(data, pe) != 0x00004550:
        raise ImageError("no PE signature")
    optional = pe + 24
    if u16(data, optional) != 0x20B:
        raise ImageError("not a PE32+ image")
    count = u32(data, optional + 108)
    size_of_optional = u16(data, pe + 20)
    if count > 16 or size_of_optional != 0x70 + 8 * count:
        raise ImageError("inconsistent optional header")
    return pe, optional, count, optional + size_of_optional


def to_te(data):
    pe, optional, count, table = pe_layout(data)
    if table > 0xFFFF or table <= 40:
        raise ImageError("headers too large for TE")
    sections = u16(data, pe + 6)
    if sections > 255:
        raise ImageError("too many sections for TE")
    base_of_code = u32(data, optional + 20)
    if base_of_code <= table:
        raise ImageError("BaseOfCode inside the stripped headers")
    directory = optional + 112

    def entry(index):
        return (u32(data, directory + 8 * index), u32(data, directory + 8 * index + 4)) if index < count else (0, 0)

    header = struct.pack("<HHBBHIIQ", 0x5A56, u16(data, pe + 4), sections, u16(data, optional + 68) & 0xFF, table,
                         u32(data, optional + 16), base_of_code, u64(data, optional + 24))
    header += struct.pack("<IIII", *entry(5), *entry(6))
    return header + bytes(data[table:])


def rebase(data, address):
    data = bytearray(data)
    if u16(data, 0) == 0x5A56:
        adjust = u16(data, 6) - 40
        image_base, base_offset = u64(data, 16), 16
        reloc_rva, reloc_size = u32(data, 24), u32(data, 28)
    else:
        _, optional, count, _ = pe_layout(data)
        adjust = 0
        image_base, base_offset = u64(data, optional + 24), optional + 24
        reloc_rva, reloc_size = (u32(data, optional + 112 + 40), u32(data, optional + 112 + 44)) if count > 5 else (0, 0)
    delta = (address - (image_base + adjust)) & 0xFFFFFFFFFFFFFFFF
    if delta == 0:
        return bytes(data)
    struct.pack_into("<Q", data, base_offset, (image_base + delta) & 0xFFFFFFFFFFFFFFFF)
    start, end = reloc_rva - adjust, reloc_rva - adjust + reloc_size
    if reloc_size and (reloc_rva < adjust or end > len(data)):
        raise ImageError("relocation directory outside the image")
    block = start
    while reloc_size and block < end:
        if end - block < 8:
            raise ImageError("relocation block cut short")
        page, size = u32(data, block), u32(data, block + 4)
        if size < 8 or size > end - block or page < adjust:
            raise ImageError("bad relocation block at 0x%x" % block)
        for index in range((size - 8) // 2):
            value = u16(data, block + 8 + 2 * index)
            kind, offset = value >> 12, page - adjust + (value & 0xFFF)
            widths = {1: 2, 2: 2, 3: 4, 10: 8}
            if kind == 0:
                continue
            if kind not in widths or offset + widths[kind] > len(data):
                raise ImageError("bad relocation entry 0x%04x in block 0x%x" % (value, block))
            if kind == 1:
                struct.pack_into("<H", data, offset, (u16(data, offset) + (delta >> 16)) & 0xFFFF)
            elif kind == 2:
                struct.pack_into("<H", data, offset, (u16(data, offset) + delta) & 0xFFFF)
            elif kind == 3:
                struct.pack_into("<I", data, offset, (u32(data, offset) + delta) & 0xFFFFFFFF)
            else:
                struct.pack_into("<Q", data, offset, (u64(data, offset) + delta) & 0xFFFFFFFFFFFFFFFF)
        block += size
    return bytes(data)


def main(argv):
    try:
        if len(argv) == 4 and argv[1] == "te":
            with open(argv[2], "rb") as source:
                out = to_te(source.read())
            target = argv[3]
        elif len(argv) == 5 and argv[1] == "rebase":
            with open(argv[2], "rb") as source:
                out = rebase(source.read(), int(argv[3], 0))
            target = argv[4]
        else:
            sys.stderr.write(__doc__)
            return 2
    except (ImageError, struct.error) as error:
        sys.stderr.write("PeImage.py: %s\n" % error)
        return 1
    with open(target, "wb") as sink:
        sink.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
