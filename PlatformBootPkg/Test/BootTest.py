#!/usr/bin/env python3
"""Boots of the real pre-memory images: the ROMs in the virtual machine (pc and q35) from
our reset vector to the DXE IPL stand-in, the hosted run of the same modules, and the
bad-input boots (a faulting module, damaged volumes, a ROM that never ends).

    BootTest.py EFI-BOOT-DIR ZORN-PEI HOST-CORE HOSTED-VOLUME

EFI-BOOT-DIR holds Boot.rom, Fault.rom, PageFault.rom and their .json maps (the efi
flavour's build).
Exits 77 (skipped) when QEMU is not installed; missing ROMs skip too unless
ZORN_REQUIRE_EFI_IMAGES is set.
"""

import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Tools"))
import HobText  # noqa: E402
import QemuRun  # noqa: E402
import RomLayout  # noqa: E402

BOOT_DIR = ZORN_PEI = HOST_CORE = HOSTED_VOLUME = None
PROGRESS = 0x00000001
BEGIN, END = 0x03020002, 0x03020003
CORE = "6F0E4C1A-33B2-4A8D-9C5E-1D2B3A4C5D60"
DREVEL = "9B3ADA4F-AE56-4C24-8DEA-F03B7558AE50"
LANTRY, PELLUM, MEMORY, IPL, FAULT = ("6F0E4C1A-33B2-4A8D-9C5E-1D2B3A4C5D6%d" % n for n in range(1, 6))
STACK_SIZE = 0xA000
TIMEOUT = 20.0


def rom_path(name):
    return os.path.join(BOOT_DIR, name)


def layout(name):
    with open(rom_path(name + ".json")) as source:
        return json.load(source)


def loaded_modules(text):
    """File names in the order the core loaded them (its "Loading PEIM <name>" lines)."""
    return re.findall(r"^Loading PEIM ([0-9A-F-]{36})", text, re.M)


def expected_records(text):
    """Pellum's own end code, then a begin/end pair for every module loaded after it (the
    core's copy of itself is not dispatched and reports nothing)."""
    order = loaded_modules(text)
    later = [name for name in order[order.index(PELLUM) + 1:] if name != CORE]
    return [(PROGRESS, END, 0)] + [(PROGRESS, code, 0) for _ in later for code in (BEGIN, END)]


def handoff_memory(parsed):
    handoff = parsed["hobs"][0]
    low, high = handoff["memory"].split("-")
    return int(low, 16), int(high, 16)


class Boot(unittest.TestCase):
    runs = {}

    @classmethod
    def boot(cls, machine, memory="256M"):
        key = (machine, memory)
        if key not in cls.runs:
            cls.runs[key] = QemuRun.run(rom_path("Boot.rom"), machine, memory, 1, TIMEOUT)
        return cls.runs[key]

    def test_boots_to_hand_off_on_pc_and_q35(self):
        for machine in ("pc", "q35"):
            with self.subTest(machine=machine):
                status, text, elapsed = self.boot(machine)
                self.assertEqual(status, 0, text[-2000:])
                self.assertIn("SEC: reset vector, long mode", text)
                self.assertEqual(loaded_modules(text), [DREVEL, LANTRY, PELLUM, MEMORY, CORE, IPL])
                parsed = HobText.parse(text)
                self.assertTrue(parsed["complete"], text[-2000:])
                self.assertEqual(parsed["records"], expected_records(text))
                self.assertEqual(parsed["records"][0], (PROGRESS, END, 0))
                # The log moved with the HOB list: it lies in permanent memory now.
                low, high = handoff_memory(parsed)
                self.assertEqual((low, high), (0xE000000, 0x10000000))
                self.assertTrue(low <= parsed["log"]["at"] < high)
                self.assertEqual((parsed["log"]["wrap"], parsed["log"]["capacity"]), (0, 85))
                # Temporary RAM's split holds: at least 4 KiB of the 40 KiB stack unused.
                used = int(re.search(r"temporary memory stack ever used:\s+(\d+) bytes", text).group(1))
                self.assertGreaterEqual(STACK_SIZE - used, 0x1000)

    def test_largest_rom_boots_too(self):
        # ROMs up to 32 MiB boot: the same parts laid out in one, on q35 with four processors.
        parts = []
        for path in (os.path.join(BOOT_DIR, "..", "Sec", "Sec.bin"), rom_path("BootPreMemory.fv"),
                     rom_path("BootServices.fv")):
            with open(path, "rb") as source:
                parts.append(source.read())
        rom, info = RomLayout.layout(*parts, size=32 << 20)
        self.assertEqual(info["base"], 0xFE000000)
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "large.rom")
            with open(path, "wb") as sink:
                sink.write(rom)
            status, text, _ = QemuRun.run(path, "q35", "256M", 4, TIMEOUT)
        self.assertEqual(status, 0, text[-2000:])
        small_status, small_text, _ = self.boot("q35")
        self.assertEqual(HobText.parse(text)["records"], HobText.parse(small_text)["records"])

    def test_hosted_run_logs_the_same_records(self):
        hosted = subprocess.run([ZORN_PEI, "--core", HOST_CORE, "--volume", HOSTED_VOLUME,
                                 "--install-memory", "0xE000000,0x2000000"],
                                capture_output=True, text=True, errors="replace", timeout=TIMEOUT)
        self.assertEqual(hosted.returncode, 0, hosted.stderr[-2000:])
        self.assertIn("zorn-pei: exit code 0", hosted.stderr)
        parsed = HobText.parse(hosted.stdout)
        self.assertTrue(parsed["complete"])
        low, high = handoff_memory(parsed)
        self.assertTrue(low <= parsed["log"]["at"] < high)
        # Host images come through the runner's load-file PPI (no loader lines): the
        # modules' own lines show the order.
        self.assertRegex(hosted.stdout, r"(?s)memory module: installing.*DXE IPL stand-in: HOB list")
        status, text, _ = self.boot("pc")
        self.assertEqual(status, 0)
        booted = HobText.parse(text)
        self.assertEqual(parsed["records"], booted["records"])
        self.assertEqual(parsed["log"], booted["log"])
        # The same HOBs but for the pages of the images the core loaded into memory (host
        # images are the runner's shared objects), so the hand-off's free range and end differ.
        def comparable(hobs):
            return [{k: v for k, v in hob.items() if k not in ("free", "end")} for hob in hobs
                    if not (hob["kind"] == "memory-allocation" and hob.get("type") == 3)]
        self.assertEqual(comparable(parsed["hobs"]), comparable(booted["hobs"]))


class BadInput(unittest.TestCase):
    def test_faulting_module_ends_with_the_exception_line(self):
        # ud2 pushes no error code, a page fault does (a write, page not present: 0x2): the
        # stub prints the faulting RIP, inside the module, either way.
        cases = [("Fault", "pc", "06", None), ("Fault", "q35", "06", None), ("PageFault", "pc", "0e", "00000002")]
        for rom, machine, vector, error_code in cases:
            with self.subTest(rom=rom, machine=machine):
                status, text, elapsed = QemuRun.run(rom_path(rom + ".rom"), machine, "256M", 1, TIMEOUT)
                self.assertEqual(status, 3, text[-2000:])
                found = re.search(r"SEC: exception vector 0x%s at RIP 0x([0-9a-f]{16}) error code 0x([0-9a-f]{8})\n"
                                  % vector, text)
                self.assertIsNotNone(found, text[-2000:])
                fault = [m for m in layout(rom)["modules"] if m["file"] == FAULT][0]
                self.assertTrue(fault["address"] <= int(found.group(1), 16) < fault["address"] + fault["size"])
                if error_code:
                    self.assertEqual(found.group(2), error_code)
                self.assertNotIn("HOB-LIST", text)

    def test_damaged_volume_stops_with_the_core_message(self):
        with open(rom_path("Boot.rom"), "rb") as source:
            rom = source.read()
        info = layout("Boot")
        base = info["pei_offset"]
        volume = rom[base:base + info["pei_length"]]
        lantry = [f for f in RomLayout.files(volume) if volume[f[0]:f[0] + 16] == RomLayout.guid_bytes(LANTRY)][0][0]

        def put(offset, data):
            return lambda r: r.__setitem__(slice(base + offset, base + offset + len(data)), data)

        cases = [
            ("signature", put(0x28, b"_FVX"), "ASSERT_EFI_ERROR (Status = Volume Corrupt)"),
            ("length below the header", put(0x20, struct.pack("<Q", 0x10)), "ASSERT_EFI_ERROR (Status = Volume Corrupt)"),
            ("file header checksum", put(lantry + 16, bytes([volume[lantry + 16] ^ 0x55])),
             "FileHeaderChecksum == 0"),
            # A size of 0 ends the file search: nothing is dispatched, no memory.
            ("file size 0", put(lantry + 20, b"\0\0\0"), "PrivateData.PeiMemoryInstalled"),
            ("file past the volume", put(lantry + 20, b"\xf0\xff\x7f"), "PrivateData.PeiMemoryInstalled"),
        ]
        with tempfile.TemporaryDirectory() as scratch:
            for name, damage, message in cases:
                with self.subTest(case=name):
                    damaged = bytearray(rom)
                    damage(damaged)
                    path = os.path.join(scratch, "damaged.rom")
                    with open(path, "wb") as sink:
                        sink.write(damaged)
                    status, text, elapsed = QemuRun.run(path, "pc", "256M", 1, TIMEOUT)
                    self.assertEqual(status, QemuRun.HALTED, text[-2000:])
                    self.assertIn(message, text)
                    self.assertNotIn("HOB-LIST", text)

    def test_a_run_that_never_ends_is_stopped_at_its_time_out(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "spin.rom")
            rom = bytearray(QemuRun.probe_rom())
            rom[0xFFF0:0xFFF2] = b"\xeb\xfe"  # jmp $
            with open(path, "wb") as sink:
                sink.write(rom)
            status, text, elapsed = QemuRun.run(path, "pc", "16M", 1, 1.0)
            self.assertEqual(status, QemuRun.TIMEOUT)
            self.assertLess(elapsed, 5.0)
            # The probe itself exits at once with code 0.
            with open(path, "wb") as sink:
                sink.write(QemuRun.probe_rom())
            status, _, elapsed = QemuRun.run(path, "pc", "16M", 1, TIMEOUT)
            self.assertEqual(status, 0)

    def test_a_rom_qemu_cannot_use_is_reported(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "odd.rom")
            with open(path, "wb") as sink:
                sink.write(b"\xff" * 1000)  # not a multiple of 4 KiB
            status, text, _ = QemuRun.run(path, "pc", "16M", 1, TIMEOUT)
            self.assertEqual(status, QemuRun.QEMU_FAILED)
            self.assertIn("[qemu]", text)


def main(argv):
    global BOOT_DIR, ZORN_PEI, HOST_CORE, HOSTED_VOLUME
    if len(argv) != 5:
        sys.stderr.write(__doc__)
        return 2
    BOOT_DIR, ZORN_PEI, HOST_CORE, HOSTED_VOLUME = argv[1:]
    if QemuRun.shutil.which("qemu-system-x86_64") is None:
        print("skipped: qemu-system-x86_64 is not installed")
        return 77
    if not all(os.path.exists(rom_path(name + ".rom")) for name in ("Boot", "Fault", "PageFault")):
        if os.environ.get("ZORN_REQUIRE_EFI_IMAGES"):
            print("the efi flavour's ROMs are missing in %s" % BOOT_DIR)
            return 1
        print("skipped: the efi flavour's ROMs are not built (%s)" % BOOT_DIR)
        return 77
    result = unittest.main(argv=[argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
