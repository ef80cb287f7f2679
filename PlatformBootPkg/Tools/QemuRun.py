#!/usr/bin/env python3
"""Boots a ROM in the virtual machine and reports how the run ended.

    QemuRun.py --rom ROM [--machine pc|q35] [--memory 256M] [--smp 1] [--timeout 20]
               [--log FILE] [--halt-on TEXT]... [--qemu PROGRAM] [--quiet]
    QemuRun.py --probe-rom OUT      writes a 64 KiB ROM that exits at once (code 0)

The command line is fixed: -machine M,accel=tcg -m SIZE -smp N -nodefaults -display none
-vga none -nic none -global apic-common.vapic=off -bios ROM -debugcon file:LOG -global
isa-debugcon.iobase=0x402 -device isa-debug-exit,iobase=0xf4,iosize=0x04 -qmp
unix:SOCK,server=on,wait=off. The debug port's output goes to LOG (a temporary file
unless --log is given) and is printed unless --quiet.

Exit status: the code c the firmware wrote to the exit device (QEMU ends with
(c << 1) | 1); 124 when the time-out passed; 125 when the log showed a halt (an
assertion, or a --halt-on text) and QEMU was stopped; 126 when QEMU ended otherwise;
127 when QEMU is not installed. QEMU is stopped by its own process id.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TIMEOUT, HALTED, QEMU_FAILED, NO_QEMU = 124, 125, 126, 127
HALT_TEXTS = ["ASSERT "]


def command(qemu, rom, machine, memory, smp, log, sock):
    return [qemu, "-machine", "%s,accel=tcg" % machine, "-m", memory, "-smp", str(smp), "-nodefaults",
            "-display", "none", "-vga", "none", "-nic", "none", "-global", "apic-common.vapic=off",
            "-bios", rom, "-debugcon", "file:%s" % log, "-global", "isa-debugcon.iobase=0x402",
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
            "-qmp", "unix:%s,server=on,wait=off" % sock]


def stop(process):
    if process.poll() is None:
        os.kill(process.pid, signal.SIGKILL)
    process.wait()


def smp_value(text):
    """N or N,maxcpus=M (N processors present of M possible)."""
    import re
    if not re.fullmatch(r"[1-9][0-9]*(,maxcpus=[1-9][0-9]*)?", str(text)):
        raise argparse.ArgumentTypeError("expected N or N,maxcpus=M: %r" % text)
    return str(text)


def run(rom, machine="pc", memory="256M", smp=1, timeout=20.0, log=None, halt_on=(), qemu="qemu-system-x86_64"):
    """Returns (status, log text, seconds from start to end)."""
    program = shutil.which(qemu)
    if program is None:
        return NO_QEMU, "", 0.0
    with tempfile.TemporaryDirectory(prefix="qemu-run-") as scratch:
        log_path = log or os.path.join(scratch, "debug.log")
        open(log_path, "wb").close()
        sock = os.path.join(scratch, "qmp.sock")
        start = time.monotonic()
        process = subprocess.Popen(command(program, rom, machine, memory, smp, log_path, sock),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        halts = [text.encode() for text in list(HALT_TEXTS) + list(halt_on)]
        status = None
        exited = False
        try:
            with open(log_path, "rb") as reader:
                seen = b""
                while True:
                    code = process.poll()
                    seen += reader.read()
                    if code is not None:
                        status, exited = code, True
                        break
                    if any(text in seen for text in halts):
                        # A halted core spins in place: give the port's last line a moment.
                        time.sleep(0.05)
                        status = HALTED
                        break
                    if time.monotonic() - start > timeout:
                        status = TIMEOUT
                        break
                    time.sleep(0.005)
        finally:
            stop(process)
            elapsed = time.monotonic() - start
        with open(log_path, "rb") as reader:
            text = reader.read().decode("latin-1")
        errors = process.stderr.read().decode(errors="replace")
        process.stdout.close()
        process.stderr.close()
        if exited:
            # QEMU's own failures (status 1 as well) come with a message.
            status = status >> 1 if status & 1 and not (status == 1 and errors.strip()) else QEMU_FAILED
        if status == QEMU_FAILED and errors:
            text += "\n[qemu] " + errors
        return status, text, elapsed


def probe_rom():
    """64 KiB whose reset vector writes 0 to the exit device: QEMU's own start and exit."""
    rom = bytearray(b"\xff" * 0x10000)
    rom[0xFFF0:0xFFF8] = bytes([0xB0, 0x00, 0xE6, 0xF4, 0xF4, 0xEB, 0xFD, 0x90])  # mov al,0; out 0xf4,al; hlt; jmp
    return bytes(rom)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rom")
    parser.add_argument("--probe-rom")
    parser.add_argument("--machine", default="pc", choices=["pc", "q35"])
    parser.add_argument("--memory", default="256M")
    parser.add_argument("--smp", type=smp_value, default="1")
    parser.add_argument("--timeout", type=float, default=20.0)
    parser.add_argument("--log")
    parser.add_argument("--halt-on", action="append", default=[])
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args(argv[1:])
    if args.probe_rom:
        with open(args.probe_rom, "wb") as sink:
            sink.write(probe_rom())
        return 0
    if not args.rom:
        parser.error("--rom is required")
    status, text, elapsed = run(args.rom, args.machine, args.memory, args.smp, args.timeout, args.log,
                                args.halt_on, args.qemu)
    if not args.quiet:
        sys.stdout.write(text)
    names = {TIMEOUT: "time-out", HALTED: "halted", QEMU_FAILED: "QEMU failed", NO_QEMU: "no QEMU"}
    sys.stderr.write("qemu-run: %s after %.3f s\n" % (names.get(status, "exit code %d" % status), elapsed))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
