#!/usr/bin/env python3
"""Checks an iSCSI Boot Firmware Table against the published iBFT layout.

Usage: IbftCheck.py PATH [--json | --fields]

PATH is a directory written by zorn-host --dump-acpi (iBFT.bin, and RSDP.bin, XSDT.bin and
RSDT.bin whose OEM ids the table must carry), or a single table file (no OEM check).
Exit status 0 when the table is sound, 1 with one line per fault on stderr, 2 for a usage
error. With --json the decoded table is printed on stdout (also when it is faulty); with
--fields the same as one "path=value" line per value (pairs.0.target.port=3260), values
that are absent left out.
"""

import ipaddress
import json
import os
import struct
import sys

HEADER_SIZE = 48
CONTROL, INITIATOR, NIC, TARGET, EXTENSIONS = 1, 2, 3, 4, 5
LENGTHS = {INITIATOR: 74, NIC: 102, TARGET: 54}
NAMES = {CONTROL: "control", INITIATOR: "initiator", NIC: "NIC", TARGET: "target"}
# Flag bits the layout defines per structure; the others are reserved (zero).
DEFINED_FLAGS = {CONTROL: 0x01, INITIATOR: 0x03, NIC: 0x07, TARGET: 0x0F}
ORIGINS = range(0, 5)  # other, manual, well-known, DHCP, router advertisement


class Table:
    def __init__(self, data):
        self.data = data
        self.faults = []
        self.regions = []  # (start, end, what): bytes the structures and strings own

    def fault(self, text):
        self.faults.append(text)

    def u8(self, at):
        return self.data[at]

    def u16(self, at):
        return struct.unpack_from("<H", self.data, at)[0]

    def claim(self, start, end, what):
        for other_start, other_end, other in self.regions:
            if start < other_end and other_start < end:
                self.fault(f"{what} [{start}, {end}) overlaps {other} [{other_start}, {other_end})")
        self.regions.append((start, end, what))


def address(raw):
    value = ipaddress.IPv6Address(bytes(raw))
    if value.ipv4_mapped is not None:
        return str(value.ipv4_mapped)
    return str(value)


def is_v4(raw):
    return bytes(raw[:12]) == b"\0" * 10 + b"\xff\xff"


def structure(t, offset, kind, what, index=None):
    """Checks a structure's header at offset; returns True when it may be decoded."""
    length_needed = LENGTHS.get(kind, 18)
    if offset % 8 != 0:
        t.fault(f"{what} at {offset} is not on a multiple of 8")
    if offset < HEADER_SIZE or offset + 6 > len(t.data):
        t.fault(f"{what} offset {offset} is outside the table")
        return False
    sid, version, length, idx, flags = struct.unpack_from("<BBHBB", t.data, offset)
    if sid != kind:
        t.fault(f"{what} at {offset} has structure id {sid}, not {kind}")
        return False
    if version != 1:
        t.fault(f"{what} has version {version}")
    if kind == CONTROL:
        if length < 18 or (length - 10) % 4 != 0:
            t.fault(f"control length {length} is not 18 or 10 + 4 x pairs")
            return False
    elif length != length_needed:
        t.fault(f"{what} length {length}, not {length_needed}")
        return False
    if offset + length > len(t.data):
        t.fault(f"{what} [{offset}, {offset + length}) runs past the table")
        return False
    if index is not None and idx != index:
        t.fault(f"{what} has index {idx}, not {index}")
    if flags & ~DEFINED_FLAGS[kind]:
        t.fault(f"{what} sets reserved flag bits: {flags:#x}")
    t.claim(offset, offset + length, what)
    return True


def string(t, at, what, required):
    length, offset = t.u16(at), t.u16(at + 2)
    if length == 0 and offset == 0:
        if required:
            t.fault(f"{what} is missing")
        return None
    if offset < HEADER_SIZE or offset + length + 1 > len(t.data):
        t.fault(f"{what} [{offset}, {offset + length}] is outside the table")
        return None
    raw = bytes(t.data[offset : offset + length])
    if t.data[offset + length] != 0:
        t.fault(f"{what} at {offset} is not followed by a NUL")
    if any(b < 0x20 or b > 0x7E for b in raw):
        t.fault(f"{what} at {offset} holds bytes that are not printable ASCII")
    t.claim(offset, offset + length + 1, what)
    return raw.decode("ascii", "replace")


def check_oem(t, path):
    """The OEM ids must be the XSDT's (RSDP revision 2 or more) or else the RSDT's."""
    directory = os.path.dirname(path)
    rsdp_path = os.path.join(directory, "RSDP.bin")
    if not os.path.exists(rsdp_path):
        return
    rsdp = open(rsdp_path, "rb").read()
    root_name = "XSDT.bin" if len(rsdp) >= 36 and rsdp[15] >= 2 else "RSDT.bin"
    root_path = os.path.join(directory, root_name)
    if not os.path.exists(root_path):
        root_path = os.path.join(directory, "RSDT.bin")
    root = open(root_path, "rb").read()
    if len(root) < 24:
        t.fault(f"{root_path} is too short for its header")
        return
    if t.data[10:16] != root[10:16] or t.data[16:24] != root[16:24]:
        t.fault(
            f"OEM ids {t.data[10:16]!r}/{t.data[16:24]!r} differ from "
            f"{os.path.basename(root_path)}'s {root[10:16]!r}/{root[16:24]!r}"
        )


def decode_nic(t, offset, index):
    d = t.data
    prefix, origin = d[offset + 22], d[offset + 23]
    ip = d[offset + 6 : offset + 22]
    if prefix > (32 if is_v4(ip) else 128):
        t.fault(f"NIC {index} prefix length {prefix} is too long for its address")
    if origin not in ORIGINS:
        t.fault(f"NIC {index} origin {origin} is not defined")
    pci = t.u16(offset + 96)
    host = string(t, offset + 98, f"NIC {index} host name", False)
    return {
        "index": index,
        "flags": d[offset + 5],
        "address": address(ip),
        "prefix": prefix,
        "origin": origin,
        "gateway": address(d[offset + 24 : offset + 40]),
        "primary_dns": address(d[offset + 40 : offset + 56]),
        "secondary_dns": address(d[offset + 56 : offset + 72]),
        "dhcp_server": address(d[offset + 72 : offset + 88]),
        "vlan": t.u16(offset + 88),
        "mac": ":".join(f"{b:02x}" for b in d[offset + 90 : offset + 96]),
        "pci": {"bus": pci >> 8, "device": (pci >> 3) & 0x1F, "function": pci & 7},
        "host_name": host,
    }


def decode_target(t, offset, index):
    d = t.data
    chap = d[offset + 32]
    if chap not in (0, 1, 2):
        t.fault(f"target {index} CHAP type {chap} is not defined")
    target = {
        "index": index,
        "flags": d[offset + 5],
        "address": address(d[offset + 6 : offset + 22]),
        "port": t.u16(offset + 22),
        "lun": bytes(d[offset + 24 : offset + 32]).hex(),
        # The first level of the SCSI LUN (peripheral or flat addressing).
        "lun_number": ((d[offset + 24] & 0x3F) << 8) | d[offset + 25],
        "chap_type": chap,
        "nic_index": d[offset + 33],
        "name": string(t, offset + 34, f"target {index} name", True),
    }
    names = [("chap_name", 38), ("chap_secret", 42), ("reverse_chap_name", 46), ("reverse_chap_secret", 50)]
    for number, (key, at) in enumerate(names):
        # Type 1 carries the first two strings, type 2 all four, type 0 none.
        wanted = chap >= 1 if number < 2 else chap == 2
        value = string(t, offset + at, f"target {index} {key.replace('_', ' ')}", wanted)
        if value is not None and not wanted:
            t.fault(f"target {index} carries its {key.replace('_', ' ')} with CHAP type {chap}")
        target[key] = value
    return target


def check(data, path=None):
    t = Table(bytearray(data))
    out = {"faults": t.faults}
    if len(t.data) < HEADER_SIZE:
        t.fault(f"{len(t.data)} bytes are too few for the header")
        return out
    signature, length, revision = struct.unpack_from("<4sIB", t.data, 0)
    if signature != b"iBFT":
        t.fault(f"signature {signature!r}, not b'iBFT'")
    if length < HEADER_SIZE + 18 or length > len(t.data):
        t.fault(f"length {length} does not fit the {len(t.data)} bytes given")
        return out
    t.data = t.data[:length]
    if revision != 1:
        t.fault(f"revision {revision}, not 1")
    if sum(t.data) % 256 != 0:
        t.fault(f"the {length} bytes sum to {sum(t.data) % 256}, not 0")
    if any(t.data[36:48]):
        t.fault("the 12 reserved bytes after the ACPI header are not zero")
    out.update(
        {
            "length": length,
            "oem_id": bytes(t.data[10:16]).decode("ascii", "replace"),
            "oem_table_id": bytes(t.data[16:24]).decode("ascii", "replace"),
        }
    )
    if path is not None:
        check_oem(t, path)
    t.claim(0, HEADER_SIZE, "header")

    if not structure(t, HEADER_SIZE, CONTROL, "control", 0):
        return out
    control_length = t.u16(HEADER_SIZE + 2)
    slots = (control_length - 10) // 4
    if t.u16(HEADER_SIZE + 6) != 0:
        extensions = t.u16(HEADER_SIZE + 6)
        structure(t, extensions, EXTENSIONS, "extensions")
    initiator_offset = t.u16(HEADER_SIZE + 8)
    if structure(t, initiator_offset, INITIATOR, "initiator", 0):
        out["initiator"] = {
            "flags": t.u8(initiator_offset + 5),
            "name": string(t, initiator_offset + 70, "initiator name", True),
        }

    pairs = []
    ended = False
    for slot in range(slots):
        nic_offset = t.u16(HEADER_SIZE + 10 + 4 * slot)
        target_offset = t.u16(HEADER_SIZE + 12 + 4 * slot)
        if nic_offset == 0 and target_offset == 0:
            ended = True
            continue
        if ended:
            t.fault(f"pair {slot} follows an empty pair slot")
        if nic_offset == 0 or target_offset == 0:
            t.fault(f"pair {slot} has a NIC offset {nic_offset} and a target offset {target_offset}")
            continue
        pair = {}
        if structure(t, nic_offset, NIC, f"NIC {slot}", slot):
            pair["nic"] = decode_nic(t, nic_offset, slot)
        if structure(t, target_offset, TARGET, f"target {slot}", slot):
            pair["target"] = decode_target(t, target_offset, slot)
        pairs.append(pair)
    if slots > 2 and ended:
        t.fault(f"the control length {control_length} names empty pair slots")
    out["pairs"] = pairs
    nics = {p["nic"]["index"] for p in pairs if "nic" in p}
    for p in pairs:
        if "target" in p and p["target"]["nic_index"] not in nics:
            t.fault(f"target {p['target']['index']} names NIC {p['target']['nic_index']}, which is absent")
        for key in ("nic", "target"):
            if key in p and not p[key]["flags"] & 1:
                t.fault(f"{key} {p[key]['index']} is not marked valid")
    if not pairs:
        t.fault("the table describes no NIC and target")

    # Every byte that no structure or string owns is zero: nothing was written astray.
    owned = bytearray(length)
    for start, end, _ in t.regions:
        owned[start:end] = b"\1" * (end - start)
    stray = [at for at in range(length) if not owned[at] and t.data[at] != 0]
    if stray:
        t.fault(f"{len(stray)} bytes outside every structure and string are not zero (first at {stray[0]})")
    return out


def flatten(value, prefix, lines):
    if isinstance(value, dict):
        for key, item in value.items():
            flatten(item, f"{prefix}.{key}" if prefix else key, lines)
    elif isinstance(value, list):
        for number, item in enumerate(value):
            flatten(item, f"{prefix}.{number}", lines)
    elif value is not None:
        lines.append(f"{prefix}={value}")


def main(argv):
    args = [a for a in argv[1:] if a not in ("--json", "--fields")]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    path = args[0]
    if os.path.isdir(path):
        path = os.path.join(path, "iBFT.bin")
        if not os.path.exists(path):
            print(f"{args[0]} holds no iBFT.bin", file=sys.stderr)
            return 1
    with open(path, "rb") as f:
        data = f.read()
    out = check(data, path if os.path.isdir(args[0]) else None)
    # The platform lists one iBFT: an earlier one is replaced, never left beside it.
    if os.path.isdir(args[0]) and os.path.exists(os.path.join(args[0], "iBFT-2.bin")):
        out["faults"].append("the directory holds more than one iBFT")
    if "--json" in argv:
        print(json.dumps(out, indent=1))
    if "--fields" in argv:
        lines = []
        flatten({k: v for k, v in out.items() if k != "faults"}, "", lines)
        print("\n".join(lines))
    for fault in out["faults"]:
        print(f"iBFT: {fault}", file=sys.stderr)
    return 1 if out["faults"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
