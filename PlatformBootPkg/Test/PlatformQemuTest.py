#!/usr/bin/env python3
"""Boots of the platform module (Holvast) in the virtual machine: the memory map it
publishes against QEMU's own layout (QMP "info mtree -f", read before the machine
starts), the MMIO HOBs, tokens, CPU HOB and MTRRs it leaves, the stop on too little
memory, a wake request on a machine without S3, and S3 sleep and wake-up (QMP
"system_wakeup") to a 16-bit and a 32-bit waking vector through the resume module.

    PlatformQemuTest.py EFI-BOOT-DIR ZORN-PEI HOST-CORE HOSTED-PLATFORM-VOLUME HOSTED-BOOT-VOLUME

EFI-BOOT-DIR holds Platform.rom (the efi flavour's build); the other four are the hosted
runner and the host flavour's platform volume and boot-services volume, whose run on the
hosted machine with the same -m and machine must publish the same map as QEMU's. Exits 77 (skipped) when QEMU
is not installed; a missing ROM skips too unless ZORN_REQUIRE_EFI_IMAGES is set.
"""

import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Tools"))
import HobText  # noqa: E402
import QemuRun  # noqa: E402

BOOT_DIR = ZORN_PEI = HOST_CORE = HOSTED_VOLUME = HOSTED_BOOT_VOLUME = None
TIMEOUT = 20.0
K, M, G = 1 << 10, 1 << 20, 1 << 30
SIZES = {"128M": 128 * M, "512M": 512 * M, "2G": 2 * G, "3G": 3 * G, "4G": 4 * G, "6G": 6 * G}
RAM_LINE = re.compile(r"^\s+([0-9a-f]{16})-([0-9a-f]{16}) \(prio \d+, ram\): pc\.ram\b", re.M)


def rom():
    return os.path.join(BOOT_DIR, "Platform.rom")


def merged(ranges):
    out = []
    for base, end in sorted(ranges):
        if out and base <= out[-1][1]:
            out[-1][1] = max(out[-1][1], end)
        else:
            out.append([base, end])
    return [tuple(r) for r in out]


def less_legacy_hole(ranges):
    """[640 KiB, 1 MiB) taken out of (base, end) ranges."""
    out = []
    for base, end in ranges:
        if base < 0xA0000:
            out.append((base, min(end, 0xA0000)))
        if end > 0x100000:
            out.append((max(base, 0x100000), end))
    return [r for r in out if r[0] < r[1]]


def guest_ram(mtree):
    """The RAM of the guest's memory address space in QEMU's flat view."""
    block = next(b for b in mtree.split("FlatView #") if 'AS "memory"' in b)
    return merged((int(a, 16), int(b, 16) + 1) for a, b in RAM_LINE.findall(block))


def tokens(text):
    return {int(n): int(v, 16) for n, v in re.findall(r"^PCD (\d+) size=\d+ value=0x([0-9A-Fa-f]+)", text, re.M)}


def mtrrs(text):
    default = int(re.search(r"^MTRR default=0x([0-9A-F]+)", text, re.M).group(1), 16)
    fixed = {int(a, 16): int(v, 16) for a, v in re.findall(r"^MTRR fixed 0x([0-9A-F]+)=0x([0-9A-F]+)", text, re.M)}
    variable = []
    for base, mask in re.findall(r"^MTRR variable \d+ base=0x([0-9A-F]+) mask=0x([0-9A-F]+)", text, re.M):
        base, mask = int(base, 16), int(mask, 16)
        if mask & (1 << 11):
            bits = mask & ~0xFFF
            variable.append((base & ~0xFFF, bits & -bits, base & 0xFF))
    return default, fixed, variable


def resources(parsed, kind):
    return [(h["base"], h["base"] + h["length"]) for h in parsed["hobs"]
            if h.get("kind") == "resource" and h["type"] == kind]


class PlatformBoot(unittest.TestCase):
    def boot(self, machine, memory, extra=()):
        layout = {}

        def read_layout(qmp):
            layout["mtree"] = qmp.hmp("info mtree -f")

        status, text, elapsed = QemuRun.run(rom(), machine, memory, 1, TIMEOUT, extra=extra, on_start=read_layout)
        return status, text, layout.get("mtree", "")

    def test_memory_map_matches_qemus_own_layout(self):
        for machine in ("pc", "q35"):
            for memory in SIZES:
                with self.subTest(machine=machine, memory=memory):
                    status, text, mtree = self.boot(machine, memory)
                    self.assertEqual(status, 0, text[-3000:])
                    ram = guest_ram(mtree)
                    # All of -m but the legacy hole (QEMU maps ROM at [768 KiB, 1 MiB)).
                    self.assertEqual(sum(e - b for b, e in less_legacy_hole(ram)), SIZES[memory] - 384 * K, mtree)
                    parsed = HobText.parse(text)
                    self.assertTrue(parsed["complete"])
                    self.assertEqual(resources(parsed, 0), less_legacy_hole(ram))
                    low = max(e for b, e in ram if b < 4 * G)
                    q35 = machine == "q35"
                    uc32 = 0xB0000000 if q35 else 4 * G - (1 << ((4 * G - low).bit_length() - 1))
                    pci = 0xC0000000 if q35 else uc32
                    mmio = [(0xA0000, 0x100000), (pci, 0xFC000000), (0xFEC00000, 0xFEC01000), (0xFED00000, 0xFED00400)]
                    if q35:
                        mmio.append((0xFED1C000, 0xFED20000))
                    mmio.append((0xFEE00000, 0xFEF00000))
                    self.assertEqual(resources(parsed, 1), mmio)
                    self.assertEqual(resources(parsed, 5), [(0xB0000000, 0xC0000000)] if q35 else [])
                    self.assertEqual(resources(parsed, 2), [(0x6000, 0x10000)] if q35 else [(0xC000, 0x10000)])
                    t = tokens(text)
                    top = max(e for b, e in ram)
                    pci64 = -(-max(top, 4 * G) // (32 * G)) * (32 * G)
                    self.assertEqual([t[n] for n in range(11, 17)],
                                     [0x6000 if q35 else 0xC000, 0xA000 if q35 else 0x4000, pci, 0xFC000000 - pci,
                                      pci64, 32 * G])
                    self.assertEqual((t[8], t[9], t[10]), (1, 1, 0x29C0 if q35 else 0x1237))
                    cpu = [h for h in parsed["hobs"] if h.get("kind") == "cpu"]
                    self.assertEqual([(h["memory-space"], h["io-space"]) for h in cpu],
                                     [((pci64 + 32 * G - 1).bit_length(), 16)])
                    # Permanent memory lies below the S3 reservation, above the fixed areas.
                    bottom, top_of_memory = (int(x, 16) for x in parsed["hobs"][0]["memory"].split("-"))
                    self.assertGreaterEqual(bottom, 0x1400000)
                    self.assertLessEqual(top_of_memory, low - 544 * K)
                    default, fixed, variable = mtrrs(text)
                    self.assertEqual(default, 0xC06)
                    self.assertEqual((fixed[0x250], fixed[0x258]), (0x0606060606060606,) * 2)
                    self.assertTrue(all(fixed[msr] == 0 for msr in fixed if msr >= 0x259))
                    uncached = sorted((b, b + s) for b, s, kind in variable if kind == 0)
                    self.assertEqual(merged(uncached), [(uc32, 4 * G)], variable)

    def test_too_little_low_memory_stops_with_a_message(self):
        for machine, memory in (("pc", "16M"), ("q35", "20M")):
            with self.subTest(machine=machine, memory=memory):
                status, text, _ = self.boot(machine, memory)
                self.assertEqual(status, QemuRun.HALTED, text[-2000:])
                self.assertRegex(text, r"PublishPeiMemory: low memory ends at 0x%X: no room" %
                                 (16 * M if memory == "16M" else 20 * M))
                self.assertNotIn("HOB-LIST", text)

    def test_wake_request_without_s3_boots_normally(self):
        # Boot 1 writes CMOS 0x0F = 0xFE and resets through 0xCF9; CMOS survives it (the
        # second boot's dump shows it), and without S3 the boot is a normal one.
        for machine, option in (("pc", "PIIX4_PM.disable_s3=1"), ("q35", "ICH9-LPC.disable_s3=1")):
            with self.subTest(machine=machine):
                extra = ["-global", option, "-fw_cfg", "name=opt/zorn/ipl-action,string=reset-wake"]
                status, text, _ = self.boot(machine, "128M", extra)
                self.assertEqual(status, 0, text[-3000:])
                first, second = text.split("DXE IPL stand-in: CMOS 0x0F = 0xFE, resetting through 0xCF9")
                self.assertNotIn("S3 support was detected", text)
                self.assertRegex(second, r"\n00:( [0-9A-F]{2}){15} FE\r?\n")
                self.assertIn("S3 resume requested (CMOS 0x0F = 0xFE) without S3 support: booting normally", second)
                self.assertIn("DXE IPL stand-in: back after the reset", second)
                self.assertEqual(HobText.parse(second)["hobs"][0]["boot-mode"], 0)

    def test_hosted_machine_publishes_the_same_map(self):
        # The same command line on the hosted machine (zorn-pei with the host images)
        # and in QEMU: the same resource HOBs, CPU HOB, permanent memory and tokens.
        def summary(text):
            parsed = HobText.parse(text)
            kept = [(h["type"], h["attributes"], h["base"], h["length"]) for h in parsed["hobs"]
                    if h.get("kind") == "resource"]
            cpu = [(h["memory-space"], h["io-space"]) for h in parsed["hobs"] if h.get("kind") == "cpu"]
            t = tokens(text)
            t.pop(2, None)  # the variable store's pages: where each run's allocator put them
            return kept, cpu, parsed["hobs"][0]["memory"], parsed["hobs"][0]["boot-mode"], t

        for machine in ("pc", "q35"):
            for memory in ("128M", "2G", "6G"):
                with self.subTest(machine=machine, memory=memory):
                    status, text, _ = self.boot(machine, memory)
                    self.assertEqual(status, 0, text[-2000:])
                    hosted = subprocess.run([ZORN_PEI, "--core", HOST_CORE, "--volume", HOSTED_VOLUME,
                                             "--boot-volume", HOSTED_BOOT_VOLUME, "--machine", machine, "-m", memory],
                                            capture_output=True, text=True, errors="replace", timeout=60)
                    self.assertEqual(hosted.returncode, 0, hosted.stderr[-2000:])
                    self.assertEqual(summary(hosted.stdout), summary(text))

    def sleep_and_wake(self, machine, action):
        """Boot 1 sleeps; once QEMU reports "suspended" the harness wakes the machine."""
        state = {}

        def wake(qmp, text):
            if "woken" not in state and "DXE IPL stand-in: sleeping" in text:
                for _ in range(400):
                    state["status"] = qmp.command("query-status")["status"]
                    if state["status"] == "suspended":
                        break
                    time.sleep(0.005)
                qmp.command("system_wakeup")
                state["woken"] = time.monotonic()
            return False

        status, text, _ = QemuRun.run(rom(), machine, "256M", 1, TIMEOUT, on_poll=wake,
                                      extra=["-fw_cfg", "name=opt/zorn/ipl-action,string=" + action])
        state["vector"] = time.monotonic() - state["woken"] if "woken" in state else None
        return status, text, state

    def test_s3_sleep_and_wake_to_the_waking_vector(self):
        for machine in ("pc", "q35"):
            for action, line in (("s3-sleep16", "waking vector (16-bit real mode): S3-MARKER-5A17 kept in RAM"),
                                 ("s3-sleep32", "waking vector (32-bit protected mode, paging off): "
                                                "S3-MARKER-5A17 kept in RAM")):
                with self.subTest(machine=machine, action=action):
                    status, text, state = self.sleep_and_wake(machine, action)
                    self.assertEqual(status, 0, text[-3000:])
                    self.assertEqual(state.get("status"), "suspended")
                    first, second = text.split("DXE IPL stand-in: sleeping")
                    self.assertIn("S3 support was detected on QEMU", first)
                    # Boot 2: an S3 resume on the reserved range, [0, 640 KiB) as its RAM.
                    resumed = HobText.parse(second)
                    self.assertEqual(resumed["hobs"][0]["boot-mode"], 0x11)
                    self.assertEqual(resources(resumed, 0), [(0, 0xA0000)])
                    bottom, top = (int(x, 16) for x in resumed["hobs"][0]["memory"].split("-"))
                    self.assertEqual(top, 256 * M)
                    self.assertEqual(bottom, 256 * M - 544 * K)
                    order = ["DXE IPL stand-in: S3 resume", "Enter S3 PEIM", "AcpiS3Context = 10100",
                             "transfer control to Standalone Boot Script Executor",
                             "boot-script executor stand-in", "Install PPI: 88C9D306-0900-4EB5-8260-3E2DBEDA1F89",
                             "Install PPI: 605EA650-C65C-42E1-BA80-91A52AB618C6", "Signal EndOfS3Resume",
                             "Transfer to %s OS waking vector" % ("32bit" if action.endswith("32") else "16bit"),
                             line]
                    positions = [second.find(text_) for text_ in order]
                    self.assertNotIn(-1, positions, second[-3000:])
                    self.assertEqual(positions, sorted(positions))
                    self.assertLess(state["vector"], 5.0)


def main(argv):
    global BOOT_DIR, ZORN_PEI, HOST_CORE, HOSTED_VOLUME, HOSTED_BOOT_VOLUME
    if len(argv) != 6:
        sys.stderr.write(__doc__)
        return 2
    BOOT_DIR, ZORN_PEI, HOST_CORE, HOSTED_VOLUME, HOSTED_BOOT_VOLUME = argv[1:]
    if QemuRun.shutil.which("qemu-system-x86_64") is None:
        print("skipped: qemu-system-x86_64 is not installed")
        return 77
    if not os.path.exists(rom()):
        if os.environ.get("ZORN_REQUIRE_EFI_IMAGES"):
            print("the efi flavour's Platform.rom is missing in %s" % BOOT_DIR)
            return 1
        print("skipped: the efi flavour's Platform.rom is not built (%s)" % BOOT_DIR)
        return 77
    result = unittest.main(argv=[argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
