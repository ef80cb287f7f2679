#!/usr/bin/env python3
"""Gavrin on the hosted machine: zorn-pei runs HostedMpPlatform.fv (the core, the platform
module, Gavrin and the DXE IPL stand-in) on pc and q35 with several processor counts. The
processors are host threads; what a user sees is the run's transcript: Gavrin's count,
the MP services PPIs, the HOB list with the MP data, and the stand-in's report of the MP
data records and of a procedure it ran on every processor through the MP services (its
APIC id, the feature-control MSR the platform module wrote from fw_cfg, its MTRRs). The
stand-in's fw_cfg actions add time-outs, the role exchange and stops on an AP's thread.

    HostedMpTest.py ZORN-PEI HOST-CORE MP-VOLUME BOOT-VOLUME
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Tools"))
import HobText  # noqa: E402

ZORN_PEI = CORE = VOLUME = BOOT_VOLUME = None
TIMEOUT = 120
MP_DATA_HOB = "58EB6A19-3699-4C68-A836-DACD8EDCAD4A"
MICROCODE_HOB = "D178F11D-8716-418E-A131-967D2AC42843"
SELF_TEST_HOB = "9E9F374B-8F16-4230-9824-5846EE766A97"
MP_SERVICES = "EE16160A-E8BE-47A6-820A-C6900DB0250A"
MP_SERVICES_2 = "5CB9CB3D-31A4-480C-9498-29D269BACFBA"
FEATURE_CONTROL = 0x100005  # locked, VMX outside SMX, an enable bit of the upper half
BAD_BIST = 0xBAD
SELF_TEST_ERROR = (0x80000002, 0x00011004, 0)  # an error code: type, value, instance
# (machine, --smp, present, possible); more than 255 processors force x2APIC mode.
CASES = [("q35", "1", 1, 1), ("pc", "4", 4, 4), ("q35", "4", 4, 4), ("pc", "2,maxcpus=4", 2, 4),
         ("q35", "8", 8, 8), ("pc", "260", 260, 260)]


def run(machine, smp, *extra):
    command = [ZORN_PEI, "--core", CORE, "--volume", VOLUME, "--boot-volume", BOOT_VOLUME,
               "--machine", machine, "-m", "256M", "--smp", smp, *extra]
    done = subprocess.run(command, capture_output=True, text=True, errors="replace", timeout=TIMEOUT)
    return done.returncode, done.stdout, done.stderr


def records(text, prefix):
    """The stand-in's "PREFIX N key=value ..." lines, by N."""
    found = {}
    for line in text.splitlines():
        if line.startswith(prefix + " "):
            number = int(line.split()[1])
            found[number] = HobText.fields(line)
    return found


class HostedMp(unittest.TestCase):
    runs = {}

    @classmethod
    def setUpClass(cls):
        scratch = tempfile.TemporaryDirectory(prefix="hosted-mp-")
        value = os.path.join(scratch.name, "feature-control")
        with open(value, "wb") as sink:
            sink.write(FEATURE_CONTROL.to_bytes(8, "little"))
        feature = ["--fw-cfg", "name=etc/msr_feature_control,file=" + value]
        jobs = {(m, s): (m, s, *feature) for m, s, _, _ in CASES}
        jobs["plain"] = ("q35", "2")
        switch = ["--fw-cfg", "name=opt/zorn/ipl-action,string=switch-bsp"]
        jobs["switch"] = ("q35", "4", "--bsp-flag-writable", *switch)
        jobs["switch-refused"] = ("pc", "2", *switch)
        jobs["bist"] = ("q35", "3", "--sec-bist", "0=0,2=0x%X" % BAD_BIST)
        for action in ("ap-exit-port", "ap-assert", "ap-time-out"):
            jobs[action] = ("pc", "2", "--fw-cfg", "name=opt/zorn/ipl-action,string=" + action)
        with ThreadPoolExecutor(max_workers=4) as pool:
            futures = {key: pool.submit(run, *args) for key, args in jobs.items()}
            cls.runs = {key: future.result() for key, future in futures.items()}
        scratch.cleanup()

    def test_every_processor_is_counted_started_and_parked(self):
        for machine, smp, present, possible in CASES:
            with self.subTest(machine=machine, smp=smp):
                status, text, errors = self.runs[(machine, smp)]
                self.assertEqual(status, 0, errors[-3000:] + text[-3000:])
                self.assertNotIn("stopped at", errors)
                self.assertIn("MaxCpuCountInitialization: BootCpuCount=%d mMaxCpuCount=%d\n" % (present, possible),
                              text)
                # One possible processor: nothing to count (token 9 is 1).
                counted = "MpInitLib: Find %d processors in system.\n" % present
                if possible > 1:
                    self.assertIn(counted, text)
                    # The wake-up buffer lies in the RAM the platform module reports below 640 KiB.
                    start = int(re.search(r"^WakeupBufferStart = ([0-9A-Fa-f]+),", text, re.M).group(1), 16)
                    low = [h for h in HobText.parse(text)["hobs"] if h.get("kind") == "resource"
                           and h["type"] == 0 and h["base"] <= start and start + 0x1000 <= h["base"] + h["length"]]
                    self.assertTrue(low and start < 0xA0000, hex(start))
                else:
                    self.assertNotIn("MpInitLib: Find", text)
                x2apic = present > 255
                self.assertEqual("Force x2APIC mode!\n" in text, x2apic)
                if possible > 1:
                    self.assertIn("APIC MODE is %d\n" % (2 if x2apic else 1), text)
                for ppi in (MP_SERVICES, MP_SERVICES_2):
                    self.assertIn("Install PPI: %s\n" % ppi, text)
                ids = [int(x, 16) for x in re.findall(r"^  APICID - 0x([0-9a-fA-F]{8}), BIST - 0x00000000$", text, re.M)]
                self.assertEqual(ids, list(range(present)))

    def test_the_mp_data_left_for_the_next_phase(self):
        for machine, smp, present, _ in CASES:
            with self.subTest(machine=machine, smp=smp):
                status, text, errors = self.runs[(machine, smp)]
                self.assertEqual(status, 0, errors[-3000:])
                hobs = {h.get("name"): h for h in HobText.parse(text)["hobs"] if h.get("kind") == "guid"}
                self.assertEqual(hobs[MP_DATA_HOB]["length"], 24 + 8)
                self.assertEqual(hobs[MICROCODE_HOB]["length"], 24 + (24 + 8 * present + 7) // 8 * 8)
                self.assertEqual(hobs[SELF_TEST_HOB]["length"], 24 + 72 + 64 * present)
                head = re.search(r"^MP-DATA at=0x[0-9A-F]+ cpus=(\d+) bsp=(\d+)$", text, re.M)
                self.assertEqual((int(head.group(1)), int(head.group(2))), (present, 0))
                # The records sorted by APIC id, each with its own stack and its self-test result.
                info = records(text, "CPU-INFO")
                self.assertEqual(sorted(info), list(range(present)))
                self.assertEqual([info[n]["apic"] for n in range(present)], list(range(present)))
                for n in range(present):
                    self.assertEqual((info[n]["initial-apic"], info[n]["health"]), (n, 0))
                self.assertEqual(len({info[n]["stack-top"] for n in range(present)}), present)

    def test_procedures_and_the_feature_control_value_reach_every_processor(self):
        for machine, smp, present, _ in CASES:
            with self.subTest(machine=machine, smp=smp):
                status, text, errors = self.runs[(machine, smp)]
                self.assertEqual(status, 0, errors[-3000:])
                started = "Success" if present > 1 else "Not started"
                self.assertIn("MP-SERVICES processors=%d enabled=%d status=Success startup-all-aps=%s\n"
                              % (present, present, started), text)
                # The platform module's two notifications (cache flush, feature control) ran
                # without an error from the services.
                self.assertEqual(len(re.findall(r"^Notify: PPI Guid: %s," % MP_SERVICES, text, re.M)), 2)
                self.assertIn("Holvast: ClearCacheOnMpServicesAvailable\n", text)
                self.assertNotIn("StartupAllAps():", text)
                seen = records(text, "MP-PROCESSOR")
                self.assertEqual(sorted(seen), list(range(present)))
                for n in range(present):
                    self.assertEqual((seen[n]["runs"], seen[n]["apic"], seen[n]["feature-control"],
                                      seen[n]["mtrrs"]), (1, n, FEATURE_CONTROL, "same"), n)

    def test_without_the_fw_cfg_value_the_msr_stays_clear(self):
        status, text, errors = self.runs["plain"]
        self.assertEqual(status, 0, errors[-3000:])
        self.assertEqual(len(re.findall(r"^Notify: PPI Guid: %s," % MP_SERVICES, text, re.M)), 1)
        seen = records(text, "MP-PROCESSOR")
        self.assertEqual([(seen[n]["apic"], seen[n]["feature-control"]) for n in sorted(seen)], [(0, 0), (1, 0)])

    def test_self_test_results_of_the_security_phase_reach_the_records(self):
        # zorn-pei's security-phase PPI gives processor 2 a failed self-test: Gavrin keeps
        # it in that processor's record and reports one error status code.
        status, text, errors = self.runs["bist"]
        self.assertEqual(status, 0, errors[-3000:])
        self.assertIn("  APICID - 0x00000002, BIST - 0x%08X\n" % BAD_BIST, text)
        info = records(text, "CPU-INFO")
        self.assertEqual([(info[n]["apic"], info[n]["health"]) for n in sorted(info)],
                         [(0, 0), (1, 0), (2, BAD_BIST)])
        parsed = HobText.parse(text)
        self.assertEqual([r for r in parsed["records"] if r[0] & 0x80000000], [SELF_TEST_ERROR])

    def test_time_outs_stop_the_aps_which_work_again_after(self):
        # A procedure that outlasts its time-out is stopped by an INIT (on the AP's thread,
        # in the middle of its calls into the machine); every AP runs the next procedure.
        status, text, errors = self.runs["ap-time-out"]
        self.assertEqual(status, 0, errors[-3000:])
        self.assertIn("DXE IPL stand-in: ap-time-out this-ap=Time out all-aps=Time out after=Success ran=1 of 2\n",
                      text)
        self.assertNotIn("did not stop its processor", errors)

    def test_the_role_exchange_and_back(self):
        # Where the BSP flag moves, the core's thread runs processor 3 and the old BSP
        # works as an AP; where it does not (as under TCG), the role stays.
        status, text, errors = self.runs["switch"]
        self.assertEqual(status, 0, errors[-3000:])
        self.assertIn("DXE IPL stand-in: switch-bsp to 3: Success, whoami 3 apic 0x3, all-aps Success ran=3 old-bsp=1\n",
                      text)
        self.assertIn("DXE IPL stand-in: switch-bsp back: Success, whoami 0 apic 0x0\n", text)
        status, text, errors = self.runs["switch-refused"]
        self.assertEqual(status, 0, errors[-3000:])
        self.assertIn("DXE IPL stand-in: switch-bsp to 1: Unsupported, whoami 0 apic 0x0, all-aps Success ran=1 "
                      "old-bsp=0\n", text)

    def test_a_stop_on_an_application_processor_ends_the_run_with_a_report(self):
        # Only the core's thread can return to the runner: the exit port or an assertion's
        # dead loop on an AP's thread ends the process there, saying so.
        for action, code, said in (("ap-exit-port", 3, "the exit port was written"),
                                   ("ap-assert", 1, "a dead loop was reached")):
            with self.subTest(action=action):
                status, text, errors = self.runs[action]
                self.assertEqual(status, code, errors[-3000:])
                self.assertIn("DXE IPL stand-in: %s on processor 1\n" % action, text)
                self.assertNotIn("came back", text)
                self.assertIn("zorn-pei: %s on processor 1's thread (not the core's): the run ends here\n" % said,
                              errors)
                self.assertIn("zorn-pei: exit code %d\n" % code, errors)
                if action == "ap-assert":
                    self.assertRegex(errors, r"zorn-pei: stopped at ASSERT \S*HostedMp\.cpp\(\d+\): FALSE")


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.stderr.write(__doc__)
        sys.exit(2)
    ZORN_PEI, CORE, VOLUME, BOOT_VOLUME = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)
