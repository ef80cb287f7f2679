#!/usr/bin/env python3
"""The volume builder: layouts checked against the PI formats, the expression compiler,
and the dump of what was built."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid
import json

HERE = os.path.dirname(os.path.abspath(__file__))
BUILDER = os.path.join(HERE, "..", "FvBuilder.py")
sys.path.insert(0, os.path.join(HERE, ".."))
import FvBuilder  # noqa: E402

A = "A0000000-0000-4000-8000-000000000001"
B = "A0000000-0000-4000-8000-000000000002"


def files_of(volume):
    """(offset, header bytes, size) of each file, walking the volume as the PI layout says."""
    header_length, ext_offset = struct.unpack_from("<H", volume, 0x30)[0], struct.unpack_from("<H", volume, 0x34)[0]
    start = header_length
    if ext_offset:
        start = ext_offset + struct.unpack_from("<I", volume, ext_offset + 16)[0]
    offset = (start + 7) & ~7
    length = struct.unpack_from("<Q", volume, 0x20)[0]
    erase = struct.unpack_from("<I", volume, 0x2C)[0] & 0x800
    out = []
    while offset + 24 <= length:
        state = volume[offset + 23] ^ (0xFF if erase else 0)
        if state == 0:
            break
        large = volume[offset + 19] & 1
        size = struct.unpack_from("<Q", volume, offset + 24)[0] if large else int.from_bytes(
            volume[offset + 20:offset + 23], "little")
        out.append((offset, volume[offset:offset + (32 if large else 24)], size))
        offset = (offset + size + 7) & ~7
    return out


class Layout(unittest.TestCase):
    def test_volume_header_extended_header_and_files(self):
        volume = FvBuilder.build_volume({
            "format": "ffs3", "name": B, "used_size": True, "length": 0x2000, "alignment": 16,
            "files": [{"name": A, "type": "peim", "sections": [{"type": "raw", "data": "0102"}]},
                      {"name": B, "type": "raw", "checksum": False, "data": "ff"}]})
        self.assertEqual(len(volume), 0x2000)
        self.assertEqual(volume[40:44], b"_FVH")
        self.assertEqual(uuid.UUID(bytes_le=volume[16:32]), uuid.UUID(FvBuilder.FFS3))
        self.assertEqual(sum(struct.unpack_from("<36H", volume)) & 0xFFFF, 0, "header checksum")
        attributes = struct.unpack_from("<I", volume, 0x2C)[0]
        self.assertEqual((attributes >> 16) & 0x1F, 16)
        self.assertTrue(attributes & 0x800, "erase polarity 1 by default")
        ext = struct.unpack_from("<H", volume, 0x34)[0]
        self.assertEqual(uuid.UUID(bytes_le=volume[ext:ext + 16]), uuid.UUID(B))
        size, entry_size, entry_type, used = struct.unpack_from("<IHHI", volume, ext + 16)
        self.assertEqual((size, entry_size, entry_type), (28, 8, 3))
        files = files_of(volume)
        self.assertEqual(len(files), 2)
        end = files[-1][0] + files[-1][2]
        self.assertEqual(used, end, "the used size ends with the last file")
        self.assertEqual(volume[end:], b"\xff" * (0x2000 - end), "padding is the erase byte")
        for offset, header, size in files:
            check = bytearray(header)
            check[17] = check[23] = 0
            self.assertEqual(sum(check) & 0xFF, 0, "header checksum")
            self.assertEqual(header[23] ^ 0xFF, 0x07, "data valid, stored inverted")
        first, second = files
        data = volume[first[0] + 24:first[0] + first[2]]
        self.assertEqual((first[1][17] + sum(data)) & 0xFF, 0, "data checksum")
        self.assertEqual(data, b"\x06\x00\x00\x19\x01\x02", "one raw section")
        self.assertEqual(second[1][17], 0xAA, "no checksum attribute: 0xAA")

    def test_data_alignment_pad_file_and_large_forms(self):
        volume = FvBuilder.build_volume({"erase_polarity": 0, "files": [
            {"name": A, "type": "peim", "data_alignment": 4, "sections": [
                {"type": "raw", "data": "aa", "large_header": True}]},
            {"name": B, "type": "peim", "large": True, "sections": [{"type": "raw", "data": "bb"}]}]})
        files = files_of(volume)
        self.assertEqual(files[0][1][18], 0xF0, "a pad file first")
        aligned = files[1]
        self.assertEqual((aligned[0] + 24) % 1024, 0, "data at 2^10")
        self.assertEqual(volume[aligned[0] + 24:aligned[0] + 32], b"\xff\xff\xff\x19\x09\x00\x00\x00")
        large = files[2]
        self.assertEqual(large[1][19] & 1, 1)
        self.assertEqual(large[1][20:23], b"\0\0\0")
        self.assertEqual(large[2], 32 + 5)

    def test_guided_and_compression_sections(self):
        data = FvBuilder.build_sections([{"type": "guided", "guid": A, "attributes": 2, "sections": [
            {"type": "compression", "sections": [{"type": "raw", "data": "01"}]}]}], "")
        size, kind = int.from_bytes(data[0:3], "little"), data[3]
        self.assertEqual(kind, 0x02)
        self.assertEqual(size, len(data))
        offset, attributes = struct.unpack_from("<HH", data, 20)
        self.assertEqual((offset, attributes), (24, 2))
        inner = data[offset:]
        self.assertEqual(inner[3], 0x01)
        self.assertEqual(struct.unpack_from("<IB", inner, 4), (5, 0))
        self.assertEqual(inner[9:], b"\x05\x00\x00\x19\x01")


def small_pe(image_base=0x10000000):
    """A PE32+ image laid out as in memory: a code page holding one pointer to itself
    (ImageBase + 0x1020) and a relocation page with its DIR64 fixup."""
    image = bytearray(0x3000)
    struct.pack_into("<H", image, 0, 0x5A4D)
    struct.pack_into("<I", image, 0x3C, 0x40)
    struct.pack_into("<IHH", image, 0x40, 0x00004550, 0x8664, 2)
    struct.pack_into("<HH", image, 0x40 + 20, 240, 0x22)
    opt = 0x40 + 24
    struct.pack_into("<H", image, opt, 0x20B)
    struct.pack_into("<II", image, opt + 16, 0x1000, 0x1000)
    struct.pack_into("<QII", image, opt + 24, image_base, 0x1000, 0x1000)
    struct.pack_into("<II", image, opt + 56, 0x3000, 0x1000)
    struct.pack_into("<H", image, opt + 68, 10)
    struct.pack_into("<I", image, opt + 108, 16)
    struct.pack_into("<II", image, opt + 112 + 40, 0x2000, 12)
    for index, name in enumerate((b".text", b".reloc")):
        header = opt + 240 + 40 * index
        image[header:header + len(name)] = name
        struct.pack_into("<IIII", image, header + 8, 0x1000 if index == 0 else 12, 0x1000 * (index + 1), 0x1000,
                         0x1000 * (index + 1))
    struct.pack_into("<Q", image, 0x1010, image_base + 0x1020)
    struct.pack_into("<IIH", image, 0x2000, 0x1000, 12, 0xA010)
    return bytes(image)


class Images(unittest.TestCase):
    def test_te_section_from_a_pe_image_rebased(self):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "m.efi"), "wb") as out:
                out.write(small_pe())
            spec = {"files": [{"name": A, "type": "peim", "sections": [
                {"type": "te", "file": "m.efi", "rebase": "0x820000"}]}]}
            volume = FvBuilder.build_volume(spec, tmp)
            te = bytes(volume).find(b"VZ")
            self.assertGreater(te, 0)
            self.assertEqual(volume[te - 1], 0x12, "a TE section")
            stripped = struct.unpack_from("<H", volume, te + 6)[0]
            self.assertEqual(stripped, 0x40 + 24 + 240, "the headers up to the section table")
            # The image runs with its TE header at 0x820000: the image's base lies
            # StrippedSize - 40 below, and the pointer moved with it.
            adjust = stripped - 40
            pointer_at = te + 0x1010 - adjust
            self.assertEqual(struct.unpack_from("<Q", volume, pointer_at)[0], 0x820000 - adjust + 0x1020)
            self.assertEqual(struct.unpack_from("<Q", volume, te + 16)[0], 0x820000 - adjust)

    def test_a_broken_image_is_refused_by_name(self):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "bad.efi"), "wb") as out:
                out.write(b"MZ" + b"\0" * 100)
            spec = {"files": [{"name": A, "type": "peim", "sections": [{"type": "te", "file": "bad.efi"}]}]}
            with self.assertRaisesRegex(ValueError, "bad.efi: no PE signature"):
                FvBuilder.build_volume(spec, tmp)


class Depex(unittest.TestCase):
    def test_postfix_of_infix(self):
        push = lambda g: b"\x02" + uuid.UUID(g).bytes_le
        self.assertEqual(FvBuilder.compile_depex("%s AND NOT (%s OR TRUE)" % (A, B)),
                         push(A) + push(B) + b"\x06\x04\x05\x03\x08")
        self.assertEqual(FvBuilder.compile_depex("FALSE"), b"\x07\x08")

    def test_bad_expressions(self):
        for text in ["", "%s AND" % A, "(TRUE", "TRUE FALSE"]:
            with self.assertRaises(ValueError, msg=text):
                FvBuilder.compile_depex(text)


class CommandLine(unittest.TestCase):
    def test_build_is_deterministic_and_dump_reads_it_back(self):
        spec = {"name": B, "used_size": True, "files": [{"apriori": [A]}, {"name": A, "type": "fv_image", "sections": [
            {"type": "fv", "volume": {"format": "ffs3", "files": [{"name": B, "type": "raw", "data": "00"}]}}]}]}
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "v.json")
            with open(path, "w") as out:
                json.dump(spec, out)
            outputs = []
            for name in ("a.fv", "b.fv"):
                subprocess.run([sys.executable, BUILDER, "build", path, os.path.join(tmp, name)], check=True)
                with open(os.path.join(tmp, name), "rb") as result:
                    outputs.append(result.read())
            self.assertEqual(outputs[0], outputs[1])
            dump = subprocess.run([sys.executable, BUILDER, "dump", os.path.join(tmp, "a.fv")], check=True,
                                  capture_output=True, text=True).stdout.splitlines()
        self.assertTrue(dump[0].startswith("volume ffs2 length 0x2000"), dump[0])
        self.assertIn("checksum ok", dump[0])
        self.assertIn("name %s used 0x" % B, dump[1])
        self.assertIn("file 1B45CC0A-156A-428A-AF62-49864DA0E6E6 type 0x02", dump[2])
        self.assertTrue(any("volume ffs3" in line for line in dump), dump)
        self.assertTrue(all("header bad" not in line for line in dump))


if __name__ == "__main__":
    unittest.main()
