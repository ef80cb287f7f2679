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
import tempfile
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
# MpBist.rom: Mp.rom whose security phase reports a failed self-test (0xBAD) for the BSP;
# with one processor its record covers them all and stays, with two Gavrin's replaces it.
BIST_CASES = [("pc", "2", 2), ("q35", "1", 1)]
BAD_BIST = 0xBAD
# MpPlatform.rom with fw_cfg's etc/msr_feature_control: the platform module's notification
# writes its value on every processor (TCG ignores the MSR, so only its success shows).
FEATURE_CONTROL_CASES = [("pc", "2", 2), ("q35", "2", 2)]
MP_SERVICES = "EE16160A-E8BE-47A6-820A-C6900DB0250A"
SELF_TEST_ERROR = (0x80000002, 0x00011004, 0)  # an error code: type, value, instance


def possible_of(smp):
    found = re.search(r"maxcpus=(\d+)", smp)
    return int(found.group(1)) if found else int(smp)


def self_test_entries(text):
    return [(int(n), int(apic), int(bist, 16))
            for n, apic, bist in re.findall(r"^MP-TEST self-test (\d+) apic (\d+) bist 0x([0-9A-Fa-f]+)$", text, re.M)]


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
            scratch = tempfile.TemporaryDirectory(prefix="mp-boot-")
            feature_control = os.path.join(scratch.name, "feature-control")
            with open(feature_control, "wb") as sink:
                sink.write((0x5).to_bytes(8, "little"))
            extra = ["-fw_cfg", "name=etc/msr_feature_control,file=" + feature_control]
            futures.update({("feature-control", m, s): pool.submit(QemuRun.run, platform_rom, m, "256M", s, TIMEOUT,
                                                                   extra=extra)
                            for m, s, _ in FEATURE_CONTROL_CASES})
            bist_rom = os.path.join(BOOT_DIR, "MpBist.rom")
            futures.update({("bist", m, s): pool.submit(QemuRun.run, bist_rom, m, "256M", s, TIMEOUT)
                            for m, s, _ in BIST_CASES})
            cls.runs = {}
            for key, future in futures.items():
                status, text, elapsed = future.result()
                cls.runs[key] = (status, text.replace("\r\n", "\n"), elapsed)
            scratch.cleanup()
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

    def test_self_test_results_through_the_sec_interface(self):
        # The security phase's PPI answers for the BSP alone (72 bytes); with more
        # processors Gavrin reinstalls the PPI with its record of every one (72 + 64 each).
        for machine, smp, present in CASES:
            with self.subTest(machine=machine, smp=smp):
                status, text, _ = self.runs[(machine, smp)]
                self.assertEqual(status, 0, text[-3000:])
                self.assertNotIn("Does not find any stored CPU BIST information", text)
                size = 72 if present == 1 else 72 + 64 * present
                self.assertIn("MP-TEST PlatformInformation2 size 0 Buffer Too Small needs %d\n" % size, text)
                self.assertIn("MP-TEST PlatformInformation2 Success size %d cpus %d\n" % (size, present), text)
                self.assertEqual(self_test_entries(text), [(n, n, 0) for n in range(present)])
                self.assertNotIn(SELF_TEST_ERROR, HobText.parse(text)["records"])

    def test_a_failed_self_test_is_reported(self):
        for machine, smp, present in BIST_CASES:
            with self.subTest(machine=machine, smp=smp):
                status, text, _ = self.runs[("bist", machine, smp)]
                self.assertEqual(status, 0, text[-3000:])
                self.assertRegex(text, r"(?i)\n  APICID - 0x00000000, BIST - 0x%08x\n" % BAD_BIST)
                self.assertEqual(self_test_entries(text), [(0, 0, BAD_BIST)] + [(n, n, 0) for n in range(1, present)])
                # One error status code, in the log, for the one failed processor.
                parsed = HobText.parse(text)
                self.assertEqual([r for r in parsed["records"] if r[0] & 0x80000000], [SELF_TEST_ERROR])
                # The failed BSP is not reported healthy; the AP is.
                self.assertIn("MP-TEST info 0 apic 0 flags 0x3\n", text)
                if present > 1:
                    self.assertIn("MP-TEST info 1 apic 1 flags 0x6\n", text)
                hobs = {hob.get("name"): hob for hob in HobText.parse(text)["hobs"] if hob.get("kind") == "guid"}
                self.assertEqual(int(hobs[SELF_TEST_HOB]["length"]), 24 + 72 + 64 * present)

    def test_processor_counts_of_the_machine(self):
        # fw_cfg item 5 counts the processors at boot; the hot-plug block walks the
        # possible ones and marks the present: -smp 2,maxcpus=4 is 2 of 4.
        for machine, smp, present in CASES:
            with self.subTest(machine=machine, smp=smp):
                status, text, _ = self.runs[(machine, smp)]
                self.assertIn("MP-TEST fw_cfg cpus %d hot-plug present %d possible %d\n"
                              % (present, present, possible_of(smp)), text)
        for machine, smp, present in PLATFORM_CASES:
            with self.subTest(machine=machine, smp=smp, platform=True):
                status, text, _ = self.runs[("platform", machine, smp)]
                self.assertIn("MaxCpuCountInitialization: BootCpuCount=%d mMaxCpuCount=%d\n"
                              % (present, possible_of(smp)), text)
                self.assertIn("PCD 8 size=4 value=0x%x\n" % present, text)
                self.assertIn("PCD 9 size=4 value=0x%x\n" % possible_of(smp), text)
                self.assertIn("MpInitLib: Find %d processors in system.\n" % present, text)
                self.assertIn("MP-TEST processors %d enabled %d\n" % (present, present), text)

    def test_the_patch_is_selected_on_every_processor(self):
        # The test module's 5 KiB area: revision 5 with a bad checksum at 0, revision 2 of
        # data size 0 (2048 bytes) at 1024 hiding a revision 9 at 2048 in its data, and
        # revision 4 at 3072 that fits through its extended table alone. Only the last
        # one is right; TCG ignores the load, so each processor reports the mismatch and
        # Gavrin's record gives every processor the offset 3072.
        for machine, smp, present in CASES:
            with self.subTest(machine=machine, smp=smp):
                status, text, _ = self.runs[(machine, smp)]
                self.assertRegex(text, r"MicrocodeAreaFind: MicrocodeBase = 0x[0-9a-fA-F]+, MicrocodeSize = 0x1400\n")
                revisions = re.findall(r"^Updated microcode signature \[0x([0-9a-fA-F]{8})\] does not match", text, re.M)
                self.assertEqual(revisions, ["00000004"] * present)
                self.assertIn("MP-TEST microcode record area ours size 5120 count %d offsets%s\n"
                              % (present, " 3072" * present), text)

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
                    # TCG keeps MTRR writes (above) and ignores the feature-control MSR.
                    self.assertIn("MP-TEST ap %d feature-control wrote 0x5 read 0x0\n" % number, text)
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

    def test_the_feature_control_notification(self):
        # Its notification is the third on the MP services (the test module's and the
        # cache flush are the others) and succeeds on every processor.
        for machine, smp, present in FEATURE_CONTROL_CASES:
            with self.subTest(machine=machine, smp=smp):
                status, text, _ = self.runs[("feature-control", machine, smp)]
                self.assertEqual(status, 0, text[-3000:])
                self.assertEqual(len(re.findall(r"^Notify: PPI Guid: %s," % MP_SERVICES, text, re.M)), 3)
                self.assertNotIn("StartupAllAps():", text)
                self.assertIn("MP-TEST done", text)
                _, plain, _ = self.runs[("platform", machine, "4")]
                self.assertEqual(len(re.findall(r"^Notify: PPI Guid: %s," % MP_SERVICES, plain, re.M)), 2)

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
