#!/usr/bin/env python3
"""The ROM tools on a small PE32+ fixture: the in-place layout (XipImage.py) and the ROM
layout (RomLayout.py) with its refusals."""

import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "Tools"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "Tools"))
import FvBuilder  # noqa: E402
import PeImage  # noqa: E402
import RomLayout  # noqa: E402
import XipImage  # noqa: E402

IMAGE_BASE = 0x140000000
ENTRY = 0x1004


def fixture():
    """.text at 0x1000 holding a pointer to .data; .data (0x2000) zero-initialised with no
    file data, as the linker writes it; .reloc (0x3000) with one DIR64 entry for the pointer.
    File alignment 0x200, section alignment 0x1000."""
    text = bytearray(0x200)
    text[0:4] = b"\xcc\xcc\xcc\xcc"
    struct.pack_into("<Q", text, 8, IMAGE_BASE + 0x2000)
    reloc = bytearray(0x200)
    struct.pack_into("<IIHH", reloc, 0, 0x1000, 12, (10 << 12) | 8, 0)
    sections = [(b".text", 0x10, 0x1000, 0x200, 0x400), (b".data", 0x100, 0x2000, 0, 0),
                (b".reloc", 12, 0x3000, 0x200, 0x600)]
    image = bytearray(0x800)
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, 0x40)
    image[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", image, 0x44, 0x8664, len(sections), 0, 0, 0, 0xF0, 0x22)
    optional = 0x58
    struct.pack_into("<H", image, optional, 0x20B)
    struct.pack_into("<IIQII", image, optional + 16, ENTRY, 0x1000, IMAGE_BASE, 0x1000, 0x200)
    struct.pack_into("<II", image, optional + 56, 0x4000, 0x400)
    struct.pack_into("<H", image, optional + 68, 11)
    struct.pack_into("<I", image, optional + 108, 16)
    struct.pack_into("<II", image, optional + 112 + 40, 0x3000, 12)
    table = optional + 0xF0
    for index, (name, vsize, address, raw_size, raw_pointer) in enumerate(sections):
        struct.pack_into("<8sIIII", image, table + 40 * index, name, vsize, address, raw_size, raw_pointer)
    image[0x400:0x600] = text
    image[0x600:0x800] = reloc
    return bytes(image)


def sec_image():
    sec = bytearray(b"\xcc" * RomLayout.SEC_SIZE)
    sec[RomLayout.PARAMS_OFFSET:RomLayout.PARAMS_OFFSET + 8] = RomLayout.PARAMS_MAGIC
    sec[RomLayout.PARAMS_OFFSET + 8:RomLayout.PARAMS_OFFSET + 48] = bytes(40)
    return bytes(sec)


def pre_memory_volume(image, checksum=False, kind="pei_core", length=None):
    filler = {"type": 20, "data": "00" * 4088}
    spec = {"format": "ffs2", "name": "6F0E4C1A-33B2-4A8D-9C5E-1D2B3A4C5DA0", "alignment": 12,
            "files": [{"name": "6F0E4C1A-33B2-4A8D-9C5E-1D2B3A4C5D60", "type": kind, "data_alignment": 5,
                       "checksum": checksum, "sections": [filler, {"type": "pe32", "data": image.hex()}]}]}
    if length:
        spec["length"] = length
    return FvBuilder.build_volume(spec)


def boot_volume():
    return FvBuilder.build_volume({"format": "ffs2", "name": "6F0E4C1A-33B2-4A8D-9C5E-1D2B3A4C5DB0",
                                   "used_size": True, "files": []})


class XipLayout(unittest.TestCase):
    def test_sections_land_at_their_addresses(self):
        raw = fixture()
        # The linker's file puts .reloc at 0x600: rebasing it for a run in place fails.
        with self.assertRaises(PeImage.ImageError):
            PeImage.rebase(raw, 0x822000)
        out = XipImage.xip(raw)
        self.assertEqual(len(out), 0x4000)
        self.assertEqual(out[0x1000:0x1010], raw[0x400:0x410])
        self.assertEqual(out[0x2000:0x3000], bytes(0x1000))  # zero-filled data
        self.assertEqual(out[0x3000:0x300C], raw[0x600:0x60C])
        _, optional, _, table = PeImage.pe_layout(out)
        self.assertEqual(struct.unpack_from("<I", out, optional + 36)[0], 0x1000)
        for index in range(3):
            _, address, raw_size, pointer = struct.unpack_from("<IIII", out, table + 40 * index + 8)
            self.assertEqual((pointer, raw_size), (address, 0x1000))
        rebased = PeImage.rebase(out, 0x822000)
        self.assertEqual(struct.unpack_from("<Q", rebased, 0x1008)[0], 0x822000 + 0x2000)

    def test_refusals(self):
        raw = bytearray(fixture())
        _, optional, _, table = PeImage.pe_layout(bytes(raw))
        outside = bytearray(raw)
        struct.pack_into("<I", outside, table + 40 * 2 + 12, 0x4000)  # .reloc beyond SizeOfImage
        cut = bytearray(raw)
        struct.pack_into("<I", cut, table + 20, 0x700)  # .text data past the file's end
        for name, image in (("outside", outside), ("cut", cut), ("short", raw[:0x100])):
            with self.subTest(case=name), self.assertRaises((PeImage.ImageError, struct.error)):
                XipImage.xip(bytes(image))


class Layout(unittest.TestCase):
    def test_rom_layout_and_parameters(self):
        image = XipImage.xip(fixture())
        pei = pre_memory_volume(image)
        rom, info = RomLayout.layout(sec_image(), pei, boot_volume())
        self.assertEqual(len(rom) % 0x10000, 0)
        self.assertEqual(info["base"], (1 << 32) - len(rom))
        pei_rom, pei_size, boot_rom, boot_size, entry = struct.unpack_from(
            "<QQQQQ", rom, len(rom) - 0x1000 + RomLayout.PARAMS_OFFSET + 8)
        self.assertEqual((pei_rom, pei_size), (info["base"] + info["pei_offset"], len(pei)))
        self.assertEqual((boot_rom, boot_size), (info["base"], 0x1000))
        self.assertEqual(rom[info["pei_offset"] + 0x28:info["pei_offset"] + 0x2C], b"_FVH")
        [module] = info["modules"]
        self.assertEqual(module["address"] % 0x1000, 0)
        self.assertEqual(entry, module["address"] + ENTRY)
        # Rebased for the copy at 0x820000: the pointer names the copy's data section.
        in_rom = info["pei_offset"] + module["address"] - RomLayout.PEI_VOLUME
        self.assertEqual(struct.unpack_from("<Q", rom, in_rom + 0x1008)[0], module["address"] + 0x2000)
        # A given size is kept, the stand-in's reset vector ends the ROM.
        rom, _ = RomLayout.layout(sec_image(), pei, boot_volume(), size=0x200000)
        self.assertEqual(len(rom), 0x200000)
        self.assertEqual(rom[-0x1000:-0x80], sec_image()[:-0x80])
        # The BSP's self-test value follows the core's entry (0 unless a test value is given).
        self.assertEqual(struct.unpack_from("<Q", rom, len(rom) - 0x1000 + RomLayout.PARAMS_OFFSET + 48)[0], 0)
        rom, _ = RomLayout.layout(sec_image(), pei, boot_volume(), sec_bist=0x80000001)
        self.assertEqual(struct.unpack_from("<Q", rom, len(rom) - 0x1000 + RomLayout.PARAMS_OFFSET + 48)[0],
                         0x80000001)

    def test_refusals(self):
        image = XipImage.xip(fixture())
        good = pre_memory_volume(image)
        bad_signature = bytearray(good)
        bad_signature[0x28:0x2C] = b"_FVX"
        cases = [
            ("data checksum", sec_image(), pre_memory_volume(image, checksum=True), {}),
            ("no core", sec_image(), pre_memory_volume(image, kind="peim"), {}),
            ("signature", sec_image(), bytes(bad_signature), {}),
            ("length differs from the file", sec_image(), good + b"\xff" * 0x1000, {}),
            ("no parameter block", b"\xcc" * 0x1000, good, {}),
            ("size not a multiple of 64 KiB", sec_image(), good, {"size": 0x18000}),
            ("size too small", sec_image(), pre_memory_volume(image, length=0x10000), {"size": 0x10000}),
            ("pre-memory volume reaching the boot volume's copy", sec_image(),
             pre_memory_volume(image, length=0xE1000), {}),
            ("size above 32 MiB", sec_image(), good, {"size": 0x2010000}),
        ]
        for name, sec, pei, extra in cases:
            with self.subTest(case=name), self.assertRaises(RomLayout.LayoutError):
                RomLayout.layout(sec, pei, boot_volume(), **extra)


if __name__ == "__main__":
    unittest.main()
