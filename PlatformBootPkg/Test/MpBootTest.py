#!/usr/bin/env python3
"""MP boots: Mp.rom (Gavrin and the MP test module) on pc and q35 with several processor
counts. Gavrin must count, sort and park every present AP, leave its HOBs, and the test
module's procedures must run on every AP through the MP services, with the members'
statuses as the interface defines them.

    MpBootTest.py BOOT_DIR
"""
import os
import re
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Tools"))
import HobText  # noqa: E402
import QemuRun  # noqa: E402

BOOT_DIR = None
TIMEOUT = 30.0
MP_DATA_HOB = "58EB6A19-3699-4C68-A836-DACD8EDCAD4A"
MICROCODE_HOB = "D178F11D-8716-418E-A131-967D2AC42843"
SELF_TEST_HOB = "9E9F374B-8F16-4230-9824-5846EE766A97"
# (machine, -smp, processors present)
CASES = [(m, smp, present) for m in ("pc", "q35")
         for smp, present in (("1", 1), ("2", 2), ("4", 4), ("8", 8), ("2,maxcpus=4", 2))]
# MpPlatform.rom: the same with the platform module (its CPU counts, memory, MTRRs and
# MP services notifications).
PLATFORM_CASES = [(m, smp, present) for m in ("pc", "q35") for smp, present in (("4", 4), ("2,maxcpus=4", 2))]


def status_of(text, what):
    found = re.search(r"^MP-TEST %s ([A-Z].*)$" % re.escape(what), text, re.M)  # statuses are capitalised
    return found.group(1).strip() if found else None


class MpBoot(unittest.TestCase):
    runs = {}

    @classmethod
    def setUpClass(cls):
        rom = os.path.join(BOOT_DIR, "Mp.rom")
        with ThreadPoolExecutor(max_workers=4) as pool:
            futures = {(m, s): pool.submit(QemuRun.run, rom, m, "256M", s, TIMEOUT) for m, s, _ in CASES}
            platform_rom = os.path.join(BOOT_DIR, "MpPlatform.rom")
            futures.update({("platform", m, s): pool.submit(QemuRun.run, platform_rom, m, "256M", s, TIMEOUT)
                            for m, s, _ in PLATFORM_CASES})
            cls.runs = {}
            for key, future in futures.items():
                status, text, elapsed = future.result()
                cls.runs[key] = (status, text.replace("\r\n", "\n"), elapsed)
        # Mp.rom counts in the 50 ms window of a platform that does not know its count: on a
        # loaded host a TCG processor can miss it. Such a run is repeated once on its own;
        # MpPlatform.rom (the platform's count) waits for every processor and never is.
        for machine, smp, present in CASES:
            status, text, _ = cls.runs[(machine, smp)]
            if "MpInitLib: Find %d processors in system.\n" % present not in text:
                status, text, elapsed = QemuRun.run(rom, machine, "256M", smp, TIMEOUT)
                cls.runs[(machine, smp)] = (status, text.replace("\r\n", "\n"), elapsed)

    def test_every_processor_is_counted_sorted_and_parked(self):
        for machine, smp, present in CASES:
            with self.subTest(machine=machine, smp=smp):
                status, text, _ = self.runs[(machine, smp)]
                self.assertEqual(status, 0, text[-3000:])
                self.assertIn("MpInitLib: Find %d processors in system.\n" % present, text)
                self.assertIn("MP-TEST processors %d enabled %d\n" % (present, present), text)
                # The records are in APIC id order and the BSP is number 0.
                ids = [int(x, 16) for x in re.findall(r"^  APICID - 0x([0-9a-f]{8}), BIST - 0x00000000$", text, re.M)]
                self.assertEqual(ids, sorted(ids))
                self.assertEqual(len(ids), present)
                for number in range(present):
                    flags = 0x7 if number == 0 else 0x6
                    self.assertIn("MP-TEST info %d apic %d flags 0x%x\n" % (number, ids[number], flags), text)
                # (the test module's microcode area HOB comes first; Gavrin's record later wins)
                hobs = {hob.get("name"): hob for hob in HobText.parse(text)["hobs"] if hob.get("kind") == "guid"}
                self.assertEqual(int(hobs[MP_DATA_HOB]["length"]), 24 + 8)
                self.assertEqual(int(hobs[MICROCODE_HOB]["length"]), 24 + (24 + 8 * present + 7) // 8 * 8)
                self.assertEqual(int(hobs[SELF_TEST_HOB]["length"]), 24 + 72 + 64 * present)

    def test_the_patch_is_selected_on_every_processor(self):
        # The test module's area holds one 2048-byte patch (data size 0) of revision 2 for
        # the guest's processor; TCG ignores the load, so each processor reports it.
        for machine, smp, present in CASES:
            with self.subTest(machine=machine, smp=smp):
                status, text, _ = self.runs[(machine, smp)]
                self.assertRegex(text, r"MicrocodeAreaFind: MicrocodeBase = 0x[0-9a-f]+, MicrocodeSize = 0x800\n")
                mismatches = re.findall(r"^Updated microcode signature \[0x00000002\] does not match", text, re.M)
                self.assertEqual(len(mismatches), present)

    def test_procedures_run_on_every_ap_through_the_mp_services(self):
        for machine, smp, present in CASES:
            with self.subTest(machine=machine, smp=smp):
                status, text, _ = self.runs[(machine, smp)]
                self.assertEqual(status, 0, text[-3000:])
                self.assertIn("MP-TEST done", text)
                self.assertEqual(status_of(text, "StartupAllCPUs"), "Success")
                self.assertIn("MP-TEST bsp runs 1\n", text)
                self.assertEqual(status_of(text, "StartupThisAP BSP"), "Invalid Parameter")
                self.assertEqual(status_of(text, "StartupThisAP past the end"), "Not Found")
                if present == 1:
                    self.assertEqual(status_of(text, "StartupAllAPs"), "Not started")
                    continue
                self.assertEqual(status_of(text, "StartupAllAPs"), "Success")
                for number in range(1, present):
                    # Its own APIC id, WhoAmI's answer, and the BSP's MTRRs after the sync.
                    self.assertIn("MP-TEST ap %d apic %d whoami %d mtrrs same runs 1\n" % (number, number, number),
                                  text)
                expected = {
                    "StartupAllAPs single-threaded": "Success",
                    "StartupThisAP": "Success",
                    "StartupAllAPs spinning": "Time out",
                    "StartupThisAP spinning": "Time out",
                    "StartupAllAPs after time-out": "Success",
                    "member from an AP": "Device Error",
                    "EnableDisableAP off": "Success",
                    "StartupThisAP disabled": "Invalid Parameter",
                    "EnableDisableAP on": "Success",
                    "StartupThisAP enabled": "Success",
                    "SwitchBSP itself": "Invalid Parameter",
                    "SwitchBSP past the end": "Not Found",
                    # TCG keeps the APIC base MSR's BSP flag read-only: an INIT would
                    # restart the old BSP at the reset vector, so the role stays.
                    "SwitchBSP": "Unsupported",
                    "StartupAllAPs after switch": "Success",
                }
                for what, answer in expected.items():
                    self.assertEqual(status_of(text, what), answer, what)
                # Single-threaded: one AP after the other, in number order.
                self.assertIn("MP-TEST single-threaded order %s\n" % " ".join(str(n) for n in range(1, present)), text)
                self.assertIn("MP-TEST enabled after disable %d\n" % (present - 1), text)
                self.assertIn("MP-TEST after switch whoami 0 apic 0 flags 0x7\n", text)
                self.assertIn("MP-TEST at the end whoami 0 apic 0\n", text)

    def test_with_the_platform_module(self):
        # Its counts end the wait as soon as every AP is there; its MTRRs (write-back
        # default, uncached holes) reach every AP and stay there across the INIT of each
        # wake-up; its cache-flush notification runs on every processor.
        for machine, smp, present in PLATFORM_CASES:
            with self.subTest(machine=machine, smp=smp):
                status, text, _ = self.runs[("platform", machine, smp)]
                self.assertEqual(status, 0, text[-3000:])
                self.assertIn("MpInitLib: Find %d processors in system.\n" % present, text)
                self.assertIn("Holvast: ClearCacheOnMpServicesAvailable", text)
                for number in range(1, present):
                    self.assertIn("MP-TEST ap %d apic %d whoami %d mtrrs same runs 1\n" % (number, number, number),
                                  text)
                self.assertIn("MP-TEST done", text)

    def test_benchmark_figures_are_printed(self):
        for machine, smp, present in CASES:
            status, text, _ = self.runs[(machine, smp)]
            ticks = re.search(r"MpInitLib: AP start-up took (\d+) PM timer ticks", text)
            self.assertIsNotNone(ticks, (machine, smp))
            trip = re.search(r"MP-TEST empty round trip \S+(?: \S+)? ticks (\d+)", text)
            self.assertIsNotNone(trip, (machine, smp))
            print("%s -smp %s: start-up %s ticks, empty StartupAllAPs %s ticks"
                  % (machine, smp, ticks.group(1), trip.group(1)))
        for machine, smp, present in PLATFORM_CASES:
            status, text, _ = self.runs[("platform", machine, smp)]
            ticks = re.search(r"MpInitLib: AP start-up took (\d+) PM timer ticks", text)
            self.assertIsNotNone(ticks, (machine, smp))
            print("%s -smp %s with the platform module: start-up %s ticks" % (machine, smp, ticks.group(1)))


def main(argv):
    global BOOT_DIR
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    BOOT_DIR = argv[1]
    if QemuRun.shutil.which("qemu-system-x86_64") is None:
        print("skipped: qemu-system-x86_64 is not installed")
        return 77
    if not os.path.exists(os.path.join(BOOT_DIR, "Mp.rom")):
        if os.environ.get("ZORN_REQUIRE_EFI_IMAGES"):
            print("the efi flavour's Mp.rom is missing in %s" % BOOT_DIR)
            return 1
        print("skipped: the efi flavour's ROMs are not built (%s)" % BOOT_DIR)
        return 77
    result = unittest.main(argv=[argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
