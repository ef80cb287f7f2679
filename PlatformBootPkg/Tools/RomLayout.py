#!/usr/bin/env python3
"""The ROM of virtual-machine boots: the boot-services volume, the pre-memory volume and
the security-phase stand-in at the top.

    RomLayout.py --sec SEC.bin --pei PEI.fv --boot BOOT.fv [--size N] [--sec-bist V] OUT.rom [--map OUT.json]

The ROM ends at 4 GiB. The stand-in (4 KiB, its reset vector 16 bytes below the top)
copies the pre-memory volume to 0x820000 and the boot-services volume to 0x900000 and
runs the core there, so every module image of the pre-memory volume (PE32 or TE, in
pre-memory core, module and combined files) is rebased here to the address its section
data has in that copy. Those files must have no data checksum (the images write their
data where they lie). The stand-in's
parameter block gets the volumes' ROM addresses and sizes, the core's entry address and
the self-test result its SEC platform information 2 PPI reports for the BSP (--sec-bist,
default 0: a test value for boots that check how a failed self-test is reported).
The size is a multiple of 64 KiB (default: the smallest that holds all three). --map
writes the layout (offsets, sizes, each module's address and size) as JSON.
"""

import argparse
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Tools"))
import PeImage  # noqa: E402

PEI_VOLUME = 0x820000
BOOT_VOLUME = 0x900000
PEI_VOLUME_LIMIT = 0x900000 - PEI_VOLUME  # the copy must stay below the boot volume
BOOT_VOLUME_LIMIT = 0x800000              # and this one below the first permanent memory used
SEC_SIZE = 0x1000
PARAMS_OFFSET = 0xF80
PARAMS_MAGIC = b"ZSECPRM1"
IMAGE_FILE_TYPES = {0x04, 0x06, 0x08}  # pre-memory core, module, combined
PE32, TE = 0x10, 0x12
FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_CHECKSUM = 0x40


class LayoutError(Exception):
    pass


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def volume_length(data, what):
    if len(data) < 0x48 or data[0x28:0x2C] != b"_FVH":
        raise LayoutError("%s: no firmware volume header" % what)
    length = struct.unpack_from("<Q", data, 0x20)[0]
    if length != len(data):
        raise LayoutError("%s: FvLength 0x%x but 0x%x bytes" % (what, length, len(data)))
    return length


def files(volume):
    """(offset, header length, size, type, attributes) of every file of the volume."""
    header_length = struct.unpack_from("<H", volume, 0x30)[0]
    ext_offset = struct.unpack_from("<H", volume, 0x34)[0]
    offset = header_length
    if ext_offset:
        if ext_offset + 20 > len(volume):
            raise LayoutError("extended header outside the volume")
        offset = ext_offset + struct.unpack_from("<I", volume, ext_offset + 16)[0]
    offset = align(offset, 8)
    erased = b"\xff" * 24 if struct.unpack_from("<I", volume, 0x2C)[0] & 0x800 else b"\0" * 24
    while offset + 24 <= len(volume):
        header = volume[offset:offset + 24]
        if header == erased:
            break
        kind, attributes = header[18], header[19]
        size = header[20] | header[21] << 8 | header[22] << 16
        length = 24
        if attributes & FFS_ATTRIB_LARGE_FILE:
            size = struct.unpack_from("<Q", volume, offset + 24)[0]
            length = 32
        if size < length or offset + size > len(volume):
            raise LayoutError("file at 0x%x: bad size 0x%x" % (offset, size))
        yield offset, length, size, kind, attributes
        offset = align(offset + size, 8)


def image_sections(volume, start, end):
    """(offset, length) of the PE32 and TE sections' data between start and end."""
    offset = start
    while offset + 4 <= end:
        size = volume[offset] | volume[offset + 1] << 8 | volume[offset + 2] << 16
        kind = volume[offset + 3]
        header = 4
        if size == 0xFFFFFF:
            size = struct.unpack_from("<I", volume, offset + 4)[0]
            header = 8
        if size < header or offset + size > end:
            raise LayoutError("section at 0x%x: bad size 0x%x" % (offset, size))
        if kind in (PE32, TE):
            yield offset + header, size - header, kind
        offset = align(offset + size, 4)


def entry_address(image, address):
    if image[:2] == b"VZ":
        stripped = struct.unpack_from("<H", image, 6)[0]
        return address + struct.unpack_from("<I", image, 8)[0] - (stripped - 40)
    _, optional, _, _ = PeImage.pe_layout(image)
    return address + struct.unpack_from("<I", image, optional + 16)[0]


def rebase_volume(volume):
    """Rebases every module image for the volume's copy; returns (core entry, modules)."""
    volume = bytearray(volume)
    core_entry = None
    modules = []
    for offset, header, size, kind, attributes in files(volume):
        if kind not in IMAGE_FILE_TYPES:
            continue
        name = volume[offset:offset + 16]
        for data, length, section in image_sections(volume, offset + header, offset + size):
            address = PEI_VOLUME + data
            image = PeImage.rebase(bytes(volume[data:data + length]), address)
            volume[data:data + length] = image
            modules.append({"file": str_guid(name), "type": kind, "address": address, "size": length,
                            "form": "te" if section == TE else "pe32"})
            if kind == 0x04 and core_entry is None:
                core_entry = entry_address(image, address)
            if attributes & FFS_ATTRIB_CHECKSUM:
                # The image writes its own data where it lies: the checksum would not hold.
                raise LayoutError("file %s: a data checksum on an image that runs in place" % str_guid(name))
    if core_entry is None:
        raise LayoutError("the pre-memory volume has no core image")
    return bytes(volume), core_entry, modules


def guid_bytes(text):
    a, b, c, d, e = text.split("-")
    return struct.pack("<IHH", int(a, 16), int(b, 16), int(c, 16)) + bytes.fromhex(d + e)


def str_guid(raw):
    a, b, c = struct.unpack_from("<IHH", raw)
    d = raw[8:16].hex().upper()
    return "%08X-%04X-%04X-%s-%s" % (a, b, c, d[:4], d[4:])


def layout(sec, pei, boot, size=None, sec_bist=0):
    if len(sec) != SEC_SIZE or sec[PARAMS_OFFSET:PARAMS_OFFSET + 8] != PARAMS_MAGIC:
        raise LayoutError("the stand-in is not a 4 KiB image with its parameter block")
    pei_length = volume_length(pei, "pre-memory volume")
    boot_length = volume_length(boot, "boot-services volume")
    if pei_length > PEI_VOLUME_LIMIT:
        raise LayoutError("the pre-memory volume (0x%x bytes) does not fit below 0x%x" % (pei_length, BOOT_VOLUME))
    if boot_length > BOOT_VOLUME_LIMIT:
        raise LayoutError("the boot-services volume (0x%x bytes) is too large" % boot_length)
    pei, core_entry, modules = rebase_volume(pei)
    needed = align(boot_length, 0x1000) + align(pei_length, 0x1000) + SEC_SIZE
    if size is None:
        size = align(needed, 0x10000)
    if size % 0x10000 or size < needed or size > 32 << 20:
        raise LayoutError("ROM size 0x%x: a multiple of 64 KiB from 0x%x up to 32 MiB" % (size, needed))
    base = (1 << 32) - size
    pei_offset = size - SEC_SIZE - align(pei_length, 0x1000)
    rom = bytearray(b"\xff" * size)
    rom[0:boot_length] = boot
    rom[pei_offset:pei_offset + pei_length] = pei
    sec = bytearray(sec)
    struct.pack_into("<QQQQQQ", sec, PARAMS_OFFSET + 8, base + pei_offset, pei_length, base, boot_length, core_entry,
                     sec_bist)
    rom[size - SEC_SIZE:] = sec
    info = {"size": size, "base": base, "pei_offset": pei_offset, "pei_length": pei_length,
            "boot_offset": 0, "boot_length": boot_length, "sec_offset": size - SEC_SIZE,
            "core_entry": core_entry, "modules": modules}
    return bytes(rom), info


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sec", required=True)
    parser.add_argument("--pei", required=True)
    parser.add_argument("--boot", required=True)
    parser.add_argument("--size", type=lambda text: int(text, 0))
    parser.add_argument("--map")
    parser.add_argument("--sec-bist", type=lambda text: int(text, 0), default=0,
                        help="the self-test result the stand-in reports for the BSP (a test value)")
    parser.add_argument("out")
    args = parser.parse_args(argv[1:])
    try:
        blobs = []
        for path in (args.sec, args.pei, args.boot):
            with open(path, "rb") as source:
                blobs.append(source.read())
        if not 0 <= args.sec_bist <= 0xFFFFFFFF:
            raise LayoutError("--sec-bist takes a 32-bit value")
        rom, info = layout(*blobs, size=args.size, sec_bist=args.sec_bist)
    except (LayoutError, PeImage.ImageError, struct.error, OSError) as error:
        sys.stderr.write("RomLayout.py: %s\n" % error)
        return 1
    with open(args.out, "wb") as sink:
        sink.write(rom)
    if args.map:
        with open(args.map, "w") as sink:
            json.dump(info, sink, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
