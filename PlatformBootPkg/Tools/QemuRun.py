#!/usr/bin/env python3
"""Boots a ROM in the virtual machine and reports how the run ended.

    QemuRun.py --rom ROM [--machine pc|q35] [--memory 256M] [--smp 1] [--timeout 20]
               [--log FILE] [--serial FILE] [--halt-on TEXT]... [--qemu PROGRAM] [--quiet]
    QemuRun.py --probe-rom OUT      writes a 64 KiB ROM that exits at once (code 0)

The command line is fixed: -machine M,accel=tcg -m SIZE -smp N -nodefaults -display none
-vga none -nic none -global apic-common.vapic=off -bios ROM -debugcon file:LOG -global
isa-debugcon.iobase=0x402 -device isa-debug-exit,iobase=0xf4,iosize=0x04 -qmp
unix:SOCK,server=on,wait=off. The debug port's output goes to LOG (a temporary file
unless --log is given) and is printed unless --quiet. With --serial the first serial port
(0x3F8) writes to FILE (-serial file:FILE); a halt text counts there too.

Exit status: the code c the firmware wrote to the exit device (QEMU ends with
(c << 1) | 1); 124 when the time-out passed; 125 when the log showed a halt (an
assertion, or a --halt-on text) and QEMU was stopped; 126 when QEMU ended otherwise;
127 when QEMU is not installed. QEMU is stopped by its own process id.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TIMEOUT, HALTED, QEMU_FAILED, NO_QEMU = 124, 125, 126, 127
HALT_TEXTS = ["ASSERT "]


def command(qemu, rom, machine, memory, smp, log, sock, serial=None, extra=()):
    return [qemu, "-machine", "%s,accel=tcg" % machine, "-m", memory, "-smp", str(smp), "-nodefaults",
            "-display", "none", "-vga", "none", "-nic", "none", "-global", "apic-common.vapic=off",
            "-bios", rom, "-debugcon", "file:%s" % log, "-global", "isa-debugcon.iobase=0x402",
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
            "-qmp", "unix:%s,server=on,wait=off" % sock] + (["-serial", "file:%s" % serial] if serial else []) + list(extra)


class Qmp:
    """A client of QEMU's machine protocol on its socket: commands and their answers
    (events in between are kept in `events`)."""

    def __init__(self, path, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.settimeout(timeout)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.01)
        self.reader = self.sock.makefile("r")
        self.events = []
        json.loads(self.reader.readline())  # the greeting
        self.command("qmp_capabilities")

    def command(self, name, **arguments):
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        self.sock.sendall((json.dumps(message) + "\n").encode())
        while True:
            answer = json.loads(self.reader.readline())
            if "event" in answer:
                self.events.append(answer)
                continue
            if "error" in answer:
                raise RuntimeError("QMP %s: %s" % (name, answer["error"]))
            return answer.get("return")

    def hmp(self, line):
        return self.command("human-monitor-command", **{"command-line": line})

    def close(self):
        self.reader.close()
        self.sock.close()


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


def run(rom, machine="pc", memory="256M", smp=1, timeout=20.0, log=None, halt_on=(), qemu="qemu-system-x86_64",
        serial=None, extra=(), on_start=None, on_poll=None):
    """Returns (status, log text, seconds from start to end). `serial` is a file for the
    first serial port; `extra` are further QEMU arguments. With `on_start(qmp)` the machine
    starts paused (-S), the callback runs over QMP and the machine then continues; with
    `on_poll(qmp, text)` the callback sees the debug text as it grows (it may send
    commands; a true result ends the run as halted)."""
    program = shutil.which(qemu)
    if program is None:
        return NO_QEMU, "", 0.0
    with tempfile.TemporaryDirectory(prefix="qemu-run-") as scratch:
        log_path = log or os.path.join(scratch, "debug.log")
        open(log_path, "wb").close()
        if serial:
            open(serial, "wb").close()
        sock = os.path.join(scratch, "qmp.sock")
        start = time.monotonic()
        arguments = list(extra) + (["-S"] if on_start else [])
        process = subprocess.Popen(command(program, rom, machine, memory, smp, log_path, sock, serial, arguments),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        qmp = None
        halts = [text.encode() for text in list(HALT_TEXTS) + list(halt_on)]
        status = None
        exited = False
        try:
            if on_start or on_poll:
                qmp = Qmp(sock)
            if on_start:
                on_start(qmp)
                qmp.command("cont")
            with open(log_path, "rb") as reader, open(serial or os.devnull, "rb") as serial_reader:
                seen = b""
                serial_seen = b""
                while True:
                    code = process.poll()
                    seen += reader.read()
                    serial_seen += serial_reader.read()
                    if code is not None:
                        status, exited = code, True
                        break
                    if on_poll and on_poll(qmp, seen.decode("latin-1")):
                        status = HALTED
                        break
                    if any(text in seen or text in serial_seen for text in halts):
                        # A halted core spins in place: give the port's last line a moment.
                        time.sleep(0.05)
                        status = HALTED
                        break
                    if time.monotonic() - start > timeout:
                        status = TIMEOUT
                        break
                    time.sleep(0.005)
        finally:
            if qmp:
                qmp.close()
            stop(process)
            elapsed = time.monotonic() - start
        with open(log_path, "rb") as reader:
            text = reader.read().decode("latin-1")
        errors = process.stderr.read().decode(errors="replace")
        process.stdout.close()
        process.stderr.close()
        if exited:
            # QEMU's own failures (status 1 as well) come with a message; its warnings (such
            # as the one for an -fw_cfg name outside "opt/") do not make a failure.
            failures = [line for line in errors.splitlines() if line.strip() and ": warning: " not in line]
            status = status >> 1 if status & 1 and not (status == 1 and failures) else QEMU_FAILED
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
    parser.add_argument("--serial")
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
                                args.halt_on, args.qemu, args.serial)
    if not args.quiet:
        sys.stdout.write(text)
    names = {TIMEOUT: "time-out", HALTED: "halted", QEMU_FAILED: "QEMU failed", NO_QEMU: "no QEMU"}
    sys.stderr.write("qemu-run: %s after %.3f s\n" % (names.get(status, "exit code %d" % status), elapsed))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
