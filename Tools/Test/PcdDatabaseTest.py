#!/usr/bin/env python3
"""The configuration database generator read back by the format's reader: every kind of token,
SKU records, names on and off, the default store, and the refusals of bad descriptions."""

import copy
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(HERE, ".."))
import PcdDatabase  # noqa: E402

ALL_KINDS = os.path.join(ROOT, "ZornModulePkg", "Universal", "PCD", "Pei", "Test", "AllKinds.json")
SYSTEM = os.path.join(ROOT, "ZornModulePkg", "Universal", "PCD", "Tokens.json")
SPACE = "5E2C1B6A-0D3F-4E55-9A71-3C8F0E6D2B11"
MODULE = PcdDatabase.MODULE_SPACE
VENDOR = "7A9D3E20-64B1-4C8E-8F25-1B0C6A4D9E37"


def load(path):
    with open(path) as f:
        return json.load(f)


class RoundTrip(unittest.TestCase):
    def setUp(self):
        self.premem, self.boot = PcdDatabase.build(load(ALL_KINDS))
        self.db = PcdDatabase.Database(self.premem)

    def test_every_kind_reads_back_with_its_size_and_type(self):
        db = self.db
        cases = [  # local, info type, size, value
            (0, "8", 1, 0x12), (1, "BOOL", 1, 1), (2, "16", 2, 0x3456), (3, "32", 4, 0),
            (4, "64", 8, 0x1122334455667788), (5, "PTR", 3, bytes.fromhex("a1a2a3")),
            (6, "PTR", 4, b"abc\0"), (10, "8", 1, 9), (14, "16", 2, 0xBEEF)]
        for local, kind, size, value in cases:
            with self.subTest(local=local):
                self.assertEqual(db.info_type(local), kind)
                self.assertEqual(db.size(local), size)
                got = db.value(local)
                self.assertEqual(got[:size] if isinstance(got, bytes) else got, value)
        self.assertEqual(db.value(7), ("vpd", 4))
        self.assertEqual(db.max_size(5), 8)
        # Values whose default is zero live in the zeroed area behind the image.
        self.assertGreaterEqual(db.offset(3), db.image_length)
        self.assertTrue(all(db.offset(i) < 0x100000 for i in range(db.token_count)))

    def test_hii_defaults_and_the_variables_bytes(self):
        db = self.db
        head = db.variable_head(8)
        self.assertEqual((head["name"], head["vendor"], head["offset"]), ("Setup", VENDOR, 2))
        self.assertEqual(db.value(8), 7)
        short = {("Setup", VENDOR): b"\0\0\1\2\3"}  # shorter than offset + size: the default stays
        self.assertEqual(db.value(8, short), 7)
        full = {("Setup", VENDOR): bytes([0, 0, 0x44, 0x33, 0x22, 0x11, ord("Q"), 0, 0, 0, 0, 0, 0, 0])}
        self.assertEqual(db.value(8, full), 0x11223344)
        self.assertEqual(db.value(8), 0x11223344, "the default place caches the last read")
        self.assertEqual(db.kind(9), PcdDatabase.KIND["hii_string"])
        self.assertEqual(db.value(9)[:6], "de".encode("utf-16-le") + b"\0\0")
        self.assertEqual(db.value(9, full)[:6], bytes([ord("Q"), 0, 0, 0, 0, 0]))

    def test_ex_tokens_walks_and_names(self):
        db = self.db
        self.assertEqual(db.lookup(SPACE, 7), 11)
        self.assertEqual(db.lookup(MODULE, 0x30005), 13)
        self.assertEqual(db.lookup(MODULE, 7), 0)
        self.assertEqual(db.numbered_walk(), list(range(1, 11)))
        self.assertEqual(db.ex_walk(SPACE), [7, 8])
        self.assertEqual(db.spaces(), [SPACE, MODULE])
        self.assertEqual(db.name(1), ("gTestSpace", "Flag"))
        boot = PcdDatabase.Database(self.boot, db.token_count + 1)
        self.assertIsNone(boot.name(0), "names off")
        self.assertEqual(boot.numbered_walk(), [16])
        self.assertEqual(boot.value(0), 42)

    def test_sku_records_for_every_sku_even_empty_ones(self):
        records = self.db.sku_records()
        self.assertEqual([r[0] for r in records], [2, 5])
        self.assertEqual(self.db.skus(), [0, 2, 5])
        boot = PcdDatabase.Database(self.boot, 16)
        self.assertEqual([(r[0], r[2]) for r in boot.sku_records()], [(2, []), (5, [])])
        self.assertTrue(self.db.apply_sku(2))
        self.assertEqual(self.db.value(2), 0x1111)
        self.assertEqual(self.db.value(6)[:4], b"abc\0", "SKU 5's text is not applied with SKU 2")
        other = PcdDatabase.Database(self.premem)
        self.assertTrue(other.apply_sku(5))
        self.assertEqual(other.value(6)[:4], b"xyz\0")
        self.assertFalse(other.apply_sku(9))

    def test_no_delta_records_means_equal_lengths(self):
        desc = load(ALL_KINDS)
        desc["skus"] = [0]
        for token in desc["premem"]["tokens"]:
            token.pop("sku", None)
        premem, _ = PcdDatabase.build(desc)
        db = PcdDatabase.Database(premem)
        self.assertEqual(db.all_sku_length, db.image_length)
        self.assertEqual(db.sku_records(), [])

    def test_default_store_buffer_layout(self):
        buf = self.db.value(12)
        used = struct.unpack_from("<I", buf, 4)[0]
        self.assertEqual(used, len(buf))
        data_size, header_size = struct.unpack_from("<II", buf, 16)
        image = buf[20 + header_size:16 + data_size]
        self.assertEqual(PcdDatabase.guid_text(image[:16]), "DDCF3616-3275-4164-98B6-FE85707FFE7D")
        self.assertEqual(struct.unpack_from("<I", image, 16)[0], len(image))
        second = (16 + data_size + 7) & ~7
        size2, header2 = struct.unpack_from("<II", buf, second)
        sku, store = struct.unpack_from("<QH", buf, second + 8)
        self.assertEqual((sku, store), (0, 1))
        deltas = struct.unpack_from("<2I", buf, second + 4 + header2)
        self.assertEqual([(d & 0xFFFFFF, d >> 24) for d in deltas], [(20, 0xEE), (29, 0xFF)])

    def test_system_token_file(self):
        premem, boot = PcdDatabase.build(load(SYSTEM))
        db = PcdDatabase.Database(premem)
        self.assertEqual((db.token_count, db.ex_count), (19, 3))
        self.assertEqual([db.lookup(MODULE, n) for n in (0x30004, 0x30005, 0x30006)], [17, 18, 19])
        self.assertEqual([db.size(i) for i in range(16)], [1, 8, 1, 1, 8, 1, 4, 4, 4, 2, 8, 8, 8, 8, 8, 8])
        self.assertEqual(db.info_type(0), "BOOL")
        bs = PcdDatabase.Database(boot, 20)
        by_name = {bs.name(i)[1]: (20 + i, bs.size(i)) for i in range(bs.token_count)}
        self.assertEqual(by_name["SetupHorizontal"], (0x1B, 4))
        self.assertEqual(by_name["SetupVertical"], (0x1C, 4))
        self.assertEqual(by_name["TestKeyUsed"], (0x1F, 1))
        self.assertEqual(by_name["ConsoleHorizontal"], (0x20, 4))
        self.assertEqual(by_name["ConsoleVertical"], (0x21, 4))
        self.assertEqual(by_name["AutoBootTimeout"], (0x22, 2))


class Refusals(unittest.TestCase):
    def refused(self, change, message):
        desc = load(ALL_KINDS)
        change(desc)
        with self.assertRaises(PcdDatabase.DescriptionError) as caught:
            PcdDatabase.build(desc)
        self.assertIn(message, str(caught.exception))

    def test_bad_descriptions(self):
        tokens = lambda d: d["premem"]["tokens"]  # noqa: E731

        def many(d):
            d["premem"]["tokens"] = [{"name": "T%d" % i, "space": "gTestSpace", "type": "UINT8"} for i in range(1024)]

        def huge_value(d):
            tokens(d)[5]["max_size"] = 0xFFFF
            for i in range(20):
                tokens(d).insert(0, {"name": "Big%d" % i, "space": "gTestSpace", "type": "VOID*", "max_size": 0xFFFF})

        cases = [
            (lambda d: tokens(d).__setitem__(14, dict(tokens(d)[14], ex=7)), "given twice"),
            (lambda d: tokens(d).append({"name": "Late", "space": "gTestSpace", "type": "UINT8"}), "after an ex token"),
            (lambda d: tokens(d)[5].__setitem__("max_size", 2), "longer than MaxSize"),
            (lambda d: d.__setitem__("hii_in_premem", False), "no HII tokens"),
            (many, "at most 1023"),
            (huge_value, "beyond 1 MiB"),
            (lambda d: tokens(d)[2].__setitem__("sku", {"3": 1}), "not in the SKU list"),
            (lambda d: tokens(d)[0].__setitem__("default", 256), "does not fit"),
        ]
        for change, message in cases:
            with self.subTest(message=message):
                self.refused(change, message)

    def test_hob_limit_of_the_pre_memory_database(self):
        def fat(d):
            d["premem"]["tokens"][:0] = [{"name": "F%d" % i, "space": "gTestSpace", "type": "VOID*",
                                          "max_size": 20000} for i in range(4)]
        self.refused(fat, "above the HOB's 65504")

    def test_command_line_reports_and_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            bad = os.path.join(tmp, "bad.json")
            desc = load(ALL_KINDS)
            desc["premem"]["tokens"][5]["max_size"] = 1
            with open(bad, "w") as f:
                json.dump(desc, f)
            run = subprocess.run([sys.executable, os.path.join(HERE, "..", "PcdDatabase.py"), "build", bad,
                                  os.path.join(tmp, "a"), os.path.join(tmp, "b")], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertIn("MaxSize", run.stderr)


if __name__ == "__main__":
    unittest.main()
