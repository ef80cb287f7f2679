#!/usr/bin/env python3
"""Boots of modules that install the processor exception handlers and then fault: the
handlers' assembly entry on a real (virtual) processor, their dump on the first serial
port, and the halt or the chain to the security phase's previous handler.

    ExceptionBootTest.py EFI-BOOT-DIR

EFI-BOOT-DIR holds the Exception*.rom files and their .json maps (the efi flavour's build).
Exits 77 (skipped) when QEMU is not installed; missing ROMs skip too unless
ZORN_REQUIRE_EFI_IMAGES is set.
"""

import json
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Tools"))
import QemuRun  # noqa: E402

BOOT_DIR = None
MODULE = "6F0E4C1A-33B2-4A8D-9C5E-1D2B3A4C5D65"
ROMS = ("ExceptionUd", "ExceptionPageFault", "ExceptionHookBefore", "ExceptionHookBeforePageFault")
TIMEOUT = 20.0
HEX = "[0-9A-F]{16}"
# The dump's register lines, in order (after the type line and, for an error code, its line).
REGISTER_LINES = [
    r"RIP  - (?P<rip>%s), CS  - 0000000000000018, RFLAGS - %s" % (HEX, HEX),
    r"RAX  - %s, RCX - %s, RDX - %s" % (HEX, HEX, HEX),
    r"RBX  - %s, RSP - (?P<rsp>%s), RBP - %s" % (HEX, HEX, HEX),
    r"RSI  - %s, RDI - %s" % (HEX, HEX),
    r"R8   - %s, R9  - %s, R10 - %s" % (HEX, HEX, HEX),
    r"R11  - %s, R12 - %s, R13 - %s" % (HEX, HEX, HEX),
    r"R14  - %s, R15 - %s" % (HEX, HEX),
    r"DS   - 0000000000000010, ES  - 0000000000000010, FS  - 0000000000000010",
    r"GS   - 0000000000000010, SS  - 0000000000000010",
    r"CR0  - %s, CR2 - (?P<cr2>%s), CR3 - 0000000000800000" % (HEX, HEX),
    r"CR4  - %s, CR8 - 0000000000000000" % HEX,
    r"DR0  - %s, DR1 - %s, DR2 - %s" % (HEX, HEX, HEX),
    r"DR3  - %s, DR6 - %s, DR7 - %s" % (HEX, HEX, HEX),
    r"GDTR - %s %s, LDTR - 0000000000000000" % (HEX, HEX),
    # The security phase's IDT: 32 gates (limit 0x1FF).
    r"IDTR - (?P<idt>%s) 00000000000001FF,   TR - 0000000000000000" % HEX,
    r"FXSAVE_STATE - (?P<fx>%s)" % HEX,
]


def module_range(rom):
    with open(os.path.join(BOOT_DIR, rom + ".json")) as source:
        module = [m for m in json.load(source)["modules"] if m["file"] == MODULE][0]
    return module["address"], module["address"] + module["size"]


class ExceptionBoot(unittest.TestCase):
    def boot(self, rom, machine, chained):
        with tempfile.TemporaryDirectory() as scratch:
            serial = os.path.join(scratch, "serial.log")
            # Unchained, the handler halts in place after its dump: the dump's last line
            # is the halt text.
            halt_on = () if chained else ("FXSAVE_STATE - ",)
            status, text, elapsed = QemuRun.run(os.path.join(BOOT_DIR, rom + ".rom"), machine, "256M", 1, TIMEOUT,
                                                halt_on=halt_on, serial=serial)
            with open(serial, "rb") as source:
                dump = source.read().decode("latin-1")
        return status, text, dump

    def test_handlers_dump_the_fault_on_the_serial_port(self):
        cases = [
            # rom, machine, type line, error-code line, chained to the previous handler
            ("ExceptionUd", "pc", "06(#UD - Invalid Opcode)", None, False),
            ("ExceptionUd", "q35", "06(#UD - Invalid Opcode)", None, False),
            ("ExceptionPageFault", "pc", "0E(#PF - Page-Fault)",
             "ExceptionData - 0000000000000002  I:0 R:0 U:0 W:1 P:0 PK:0 SS:0 SGX:0", False),
            ("ExceptionHookBefore", "pc", "06(#UD - Invalid Opcode)", None, True),
            ("ExceptionHookBeforePageFault", "q35", "0E(#PF - Page-Fault)",
             "ExceptionData - 0000000000000002  I:0 R:0 U:0 W:1 P:0 PK:0 SS:0 SGX:0", True),
        ]
        for rom, machine, kind, error_line, chained in cases:
            with self.subTest(rom=rom, machine=machine):
                status, text, dump = self.boot(rom, machine, chained)
                self.assertIn("exception test module: handlers installed: Success", text)
                # The print library ends each line with CR LF.
                lines = dump.split("\r\n")
                self.assertEqual(lines[0], "!!!! X64 Exception Type - %s  CPU Apic ID - 00000000 !!!!" % kind, dump)
                registers = lines[1:]
                if error_line:
                    self.assertEqual(lines[1], error_line)
                    registers = lines[2:]
                fields = {}
                for pattern, line in zip(REGISTER_LINES, registers):
                    found = re.fullmatch(pattern, line)
                    self.assertIsNotNone(found, "%r does not match %r" % (line, pattern))
                    fields.update({k: int(v, 16) for k, v in found.groupdict().items()})
                low, high = module_range(rom)
                self.assertTrue(low <= fields["rip"] < high, dump)
                # The stack and the IDT are the temporary RAM's; the save area is aligned.
                self.assertTrue(0x810000 <= fields["rsp"] < 0x820000, dump)
                self.assertEqual(fields["fx"] % 16, 0)
                self.assertTrue(0x810000 <= fields["idt"] < 0x820000, dump)
                if error_line:
                    self.assertEqual(fields["cr2"], 0x100000000)
                image = re.escape("!!!! Find image based on IP(0x%X) (No PDB)  (ImageBase=%016X, EntryPoint=" %
                                  (fields["rip"], low))
                self.assertRegex(dump, image)
                vector = kind[:2].lower()
                sec_line = "SEC: exception vector 0x%s at RIP 0x%016x error code 0x%08x" % (
                    vector, fields["rip"], 2 if error_line else 0)
                if chained:
                    # The previous handler got the frame it expects: the faulting RIP, and
                    # the error code exactly when the processor pushed one.
                    self.assertEqual(status, 3, text[-2000:])
                    self.assertIn(sec_line, text)
                else:
                    self.assertEqual(status, QemuRun.HALTED, text[-2000:])
                    self.assertNotIn("SEC: exception", text)
                self.assertNotIn("HOB-LIST", text)


def main(argv):
    global BOOT_DIR
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    BOOT_DIR = argv[1]
    if QemuRun.shutil.which("qemu-system-x86_64") is None:
        print("skipped: qemu-system-x86_64 is not installed")
        return 77
    if not all(os.path.exists(os.path.join(BOOT_DIR, name + ".rom")) for name in ROMS):
        if os.environ.get("ZORN_REQUIRE_EFI_IMAGES"):
            print("the efi flavour's exception ROMs are missing in %s" % BOOT_DIR)
            return 1
        print("skipped: the efi flavour's exception ROMs are not built (%s)" % BOOT_DIR)
        return 77
    result = unittest.main(argv=[argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
