#!/usr/bin/env python3
"""Firmware volumes in the PI flash format: build them from a JSON description, or dump one.

    FvBuilder.py build SPEC.json OUT.fv     write the volume SPEC describes
    FvBuilder.py dump VOLUME.fv             print what a volume holds (headers, files, sections)

The output of both is deterministic. A description is one volume object:

    {"format": "ffs2" | "ffs3",            file-system GUID (default ffs2)
     "name": GUID,                          FvName of an extended header (none without it)
     "used_size": true,                     a used-size entry in the extended header
     "erase_polarity": 0 | 1,               default 1; files and padding are written for it
     "alignment": N,                        alignment exponent (attribute bits 16-20)
     "weak_alignment": false,               attribute bit 31
     "attributes": N,                       further attribute bits
     "block_size": 4096, "length": N,       FvLength (padding with the erase byte; default: used size
                                            rounded up to the block size)
     "files": [FILE...]}

A file: {"name": GUID, "type": "raw" | "freeform" | "pei_core" | "peim" | "combined" | "fv_image" |
"pad" | N, "checksum": true (data checksum, else 0xAA), "fixed": false, "data_alignment": 0-7
(attribute bits 3-5; the file's data is placed at that alignment with a pad file before it),
"large": false (EFI_FFS_FILE_HEADER2), "state": "valid" | "deleted" | "header_only" | N (the bits
as written with erase polarity 0), "sections": [SECTION...] or "data": HEX}. {"apriori": [GUID...]}
is the apriori file listing those modules.

A section: {"type": "raw", "data": HEX} | {"type": "pe32" | "te", "file": PATH} or "data" (a te
section made from a PE32+ file holds its TE form; "rebase": ADDRESS applies the image's
relocations for the address of its first byte) |
{"type": "depex", "expr": "GUID AND (GUID OR NOT TRUE)"} | {"type": "ui", "text": TEXT} |
{"type": "fv", "volume": VOLUME} | {"type": "guided", "guid": GUID, "attributes": N,
"data_offset": N, "sections": [...]} | {"type": "compression", "compression": 0,
"sections": [...]} (content stored as it is) or {"type": "compression", "compression": 1,
"uncompressed_length": N, "data": HEX} (a stream compressed elsewhere) | {"type": N, "data": HEX};
any section takes
"large_header": true for the 8-byte header.
"""

import json
import os
import struct
import sys
import uuid

import PeImage

FFS2 = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"
FFS3 = "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A"
APRIORI = "1B45CC0A-156A-428A-AF62-49864DA0E6E6"

FILE_TYPES = {"raw": 0x01, "freeform": 0x02, "pei_core": 0x04, "peim": 0x06, "combined": 0x08,
              "fv_image": 0x0B, "pad": 0xF0}
SECTION_TYPES = {"compression": 0x01, "guided": 0x02, "pe32": 0x10, "te": 0x12, "ui": 0x15,
                 "fv": 0x17, "raw": 0x19, "depex": 0x1B}
STATES = {"valid": 0x07, "deleted": 0x17, "header_only": 0x03}

ERASE_POLARITY = 0x800
MEMORY_MAPPED = 0x400
BASE_ATTRIBUTES = 0x0000_06FE  # read/write caps and status, sticky write, memory mapped
HEADER_LENGTH = 0x48  # the header with one block-map entry and the terminating entry


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


def guid_text(data):
    return str(uuid.UUID(bytes_le=bytes(data))).upper()


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def sum8(data):
    return sum(data) & 0xFF


def checksum16(data):
    total = sum(struct.unpack_from("<%dH" % (len(data) // 2), data)) & 0xFFFF
    return (0x10000 - total) & 0xFFFF


#
# Dependency expressions: infix GUID / TRUE / FALSE with NOT, AND, OR and parentheses.
#
def compile_depex(text):
    tokens = text.replace("(", " ( ").replace(")", " ) ").split()
    out = bytearray()
    position = [0]

    def peek():
        return tokens[position[0]] if position[0] < len(tokens) else None

    def take():
        token = peek()
        if token is None:
            raise ValueError("dependency expression ends early: %r" % text)
        position[0] += 1
        return token

    def factor():
        token = take()
        upper = token.upper()
        if upper == "NOT":
            factor()
            out.append(0x05)
        elif token == "(":
            expression()
            if take() != ")":
                raise ValueError("missing ) in %r" % text)
        elif upper == "TRUE":
            out.append(0x06)
        elif upper == "FALSE":
            out.append(0x07)
        else:
            out.append(0x02)
            out.extend(guid_bytes(token))

    def term():
        factor()
        while peek() is not None and peek().upper() == "AND":
            take()
            factor()
            out.append(0x03)

    def expression():
        term()
        while peek() is not None and peek().upper() == "OR":
            take()
            term()
            out.append(0x04)

    expression()
    if peek() is not None:
        raise ValueError("unexpected %r in %r" % (peek(), text))
    out.append(0x08)
    return bytes(out)


#
# Sections.
#
def section_header(kind, body_length, large):
    if large:
        return struct.pack("<I", 0xFFFFFF | (kind << 24)) + struct.pack("<I", body_length + 8)
    size = body_length + 4
    if size >= 0xFFFFFF:
        return section_header(kind, body_length, True)
    return struct.pack("<I", size | (kind << 24))


def build_sections(sections, base_dir):
    out = bytearray()
    for section in sections:
        out.extend(b"\0" * (align(len(out), 4) - len(out)))
        out.extend(build_section(section, base_dir))
    return bytes(out)


def build_section(section, base_dir):
    kind = section["type"]
    number = SECTION_TYPES.get(kind, kind) if isinstance(kind, str) else kind
    large = section.get("large_header", False)
    if kind == "guided":
        content = build_sections(section.get("sections", []), base_dir) + bytes.fromhex(section.get("data", ""))
        fixed = (8 if large else 4) + 20
        offset = section.get("data_offset", fixed)
        head = section_header(number, offset - (8 if large else 4) + len(content), large)
        body = guid_bytes(section["guid"]) + struct.pack("<HH", offset, section.get("attributes", 0))
        return head + body + b"\0" * (offset - len(head) - len(body)) + content
    if kind == "compression":
        if "data" in section:  # a stream compressed elsewhere, stored as given
            body = struct.pack("<IB", section["uncompressed_length"], section.get("compression", 1)) + bytes.fromhex(
                section["data"])
            return section_header(number, len(body), large) + body
        content = build_sections(section.get("sections", []), base_dir)
        body = struct.pack("<IB", len(content), section.get("compression", 0)) + content
        return section_header(number, len(body), large) + body
    if kind == "depex":
        body = compile_depex(section["expr"])
    elif kind == "ui":
        body = (section["text"] + "\0").encode("utf-16-le")
    elif kind == "fv":
        body = build_volume(section["volume"], base_dir)
    elif "file" in section:
        with open(os.path.join(base_dir, section["file"]), "rb") as source:
            body = source.read()
        try:
            # A TE section made from a PE32+ image converts it; "rebase" then applies the
            # image's relocations for the address its first byte will have when it runs.
            if kind == "te" and body[:2] == b"MZ":
                body = PeImage.to_te(body)
            if "rebase" in section:
                body = PeImage.rebase(body, int(str(section["rebase"]), 0))
        except PeImage.ImageError as error:
            raise ValueError("%s: %s" % (section["file"], error))
    else:
        body = bytes.fromhex(section.get("data", ""))
    return section_header(number, len(body), large) + body


#
# Files.
#
def file_type(value):
    return FILE_TYPES[value] if isinstance(value, str) else value


def build_file(spec, base_dir, erase):
    if "apriori" in spec:
        spec = {"name": APRIORI, "type": "freeform",
                "sections": [{"type": "raw", "data": "".join(guid_bytes(g).hex() for g in spec["apriori"])}]}
    if "sections" in spec:
        data = build_sections(spec["sections"], base_dir)
    else:
        data = bytes.fromhex(spec.get("data", ""))
    large = spec.get("large", False)
    header_size = 32 if large else 24
    size = header_size + len(data)
    attributes = 0
    if large:
        attributes |= 0x01
    if spec.get("fixed", False):
        attributes |= 0x04
    attributes |= (spec.get("data_alignment", 0) & 7) << 3
    if spec.get("checksum", True):
        attributes |= 0x40
    file_checksum = (0x100 - sum8(data)) & 0xFF if attributes & 0x40 else 0xAA
    state = spec.get("state", "valid")
    state = STATES.get(state, state) if isinstance(state, str) else state
    if erase:
        state = ~state & 0xFF
    size24 = 0 if large else size
    header = bytearray(guid_bytes(spec.get("name", str(uuid.UUID(int=0))))
                       + struct.pack("<BBBB", 0, 0, file_type(spec.get("type", "raw")), attributes)
                       + struct.pack("<I", size24)[:3] + b"\0")
    if large:
        header += struct.pack("<Q", size)
    header[16] = (0x100 - sum8(header)) & 0xFF
    header[17] = file_checksum
    header[23] = state
    return bytes(header) + data


def data_alignment(spec):
    exponents = [0, 4, 7, 9, 10, 12, 15, 16]
    return 1 << exponents[spec.get("data_alignment", 0) & 7] if "data_alignment" in spec else 8


def pad_file(length, erase):
    return build_file({"type": "pad", "checksum": False, "data": "ff" * (length - 24) if erase else
                       "00" * (length - 24)}, "", erase)


#
# Volumes.
#
def build_volume(spec, base_dir=""):
    erase = spec.get("erase_polarity", 1)
    fill = b"\xff" if erase else b"\0"
    fs = FFS3 if spec.get("format", "ffs2") == "ffs3" else FFS2
    block = spec.get("block_size", 0x1000)
    attributes = BASE_ATTRIBUTES | spec.get("attributes", 0) | (ERASE_POLARITY if erase else 0)
    attributes |= (spec.get("alignment", 0) & 0x1F) << 16
    if spec.get("weak_alignment", False):
        attributes |= 0x80000000
    ext = b""
    if "name" in spec:
        entries = struct.pack("<HHI", 8, 3, 0) if spec.get("used_size", False) else b""
        ext = guid_bytes(spec["name"]) + struct.pack("<I", 20 + len(entries)) + entries
    body = bytearray(ext)
    for file_spec in spec.get("files", []):
        offset = HEADER_LENGTH + align(len(body), 8)
        body.extend(fill * (offset - HEADER_LENGTH - len(body)))
        wanted = data_alignment(file_spec)
        header_size = 32 if file_spec.get("large", False) else 24
        if wanted > 8:
            gap = (-(offset + header_size)) % wanted
            if gap:
                while gap < 24:
                    gap += wanted
                body.extend(pad_file(gap, erase))
                offset += gap
        body.extend(build_file(file_spec, base_dir, erase))
    used = HEADER_LENGTH + len(body)
    length = spec.get("length", align(used, block))
    if length < used:
        raise ValueError("the files need 0x%x bytes, more than the length 0x%x" % (used, length))
    if spec.get("used_size", False) and ext:
        struct.pack_into("<I", body, 24, used)
    header = bytearray(16) + guid_bytes(fs) + struct.pack("<Q", length) + b"_FVH" + struct.pack(
        "<IHHHBB", attributes, HEADER_LENGTH, 0, HEADER_LENGTH if ext else 0, 0, 2)
    header += struct.pack("<II", length // block, block) + struct.pack("<II", 0, 0)
    struct.pack_into("<H", header, 0x32, checksum16(bytes(header)))
    return bytes(header) + bytes(body) + fill * (length - used)


#
# Reading volumes back.
#
def dump_sections(data, indent, out):
    offset = 0
    while offset + 4 <= len(data):
        size = int.from_bytes(data[offset:offset + 3], "little")
        kind = data[offset + 3]
        head = 4
        if size == 0xFFFFFF:
            size = struct.unpack_from("<I", data, offset + 4)[0]
            head = 8
        if size < head or offset + size > len(data):
            out.append("%ssection at 0x%x: bad size 0x%x" % (indent, offset, size))
            return
        body = data[offset + head:offset + size]
        line = "%ssection 0x%02x size 0x%x" % (indent, kind, size)
        if kind == 0x15:
            line += " ui %r" % body.decode("utf-16-le").rstrip("\0")
        elif kind == 0x1B:
            line += " depex " + body.hex()
        elif kind == 0x02:
            guid, data_offset, attributes = struct.unpack_from("<16sHH", body)
            line += " guided %s offset 0x%x attributes 0x%x" % (guid_text(guid), data_offset, attributes)
        elif kind == 0x01:
            length, compression = struct.unpack_from("<IB", body)
            line += " compression %d length 0x%x" % (compression, length)
        out.append(line)
        if kind == 0x02:
            dump_sections(data[offset + data_offset:offset + size], indent + "  ", out)
        elif kind == 0x01 and compression == 0:
            dump_sections(body[5:], indent + "  ", out)
        elif kind == 0x17:
            dump_volume(body, indent + "  ", out)
        offset = align(offset + size, 4)


def dump_volume(data, indent, out):
    if len(data) < HEADER_LENGTH or data[40:44] != b"_FVH":
        out.append("%snot a volume" % indent)
        return
    fs = guid_text(data[16:32])
    length, attributes, header_length, checksum, ext_offset = struct.unpack_from("<Q4xIHHH", data, 32)
    out.append("%svolume %s length 0x%x attributes 0x%08x header 0x%x checksum %s" % (
        indent, "ffs3" if fs == FFS3 else ("ffs2" if fs == FFS2 else fs), length, attributes, header_length,
        "ok" if sum(struct.unpack_from("<%dH" % (header_length // 2), data)) & 0xFFFF == 0 else "bad"))
    start = header_length
    if ext_offset:
        name = guid_text(data[ext_offset:ext_offset + 16])
        ext_size = struct.unpack_from("<I", data, ext_offset + 16)[0]
        line = "%s  name %s" % (indent, name)
        entry = ext_offset + 20
        while entry + 4 <= ext_offset + ext_size:
            entry_size, entry_type = struct.unpack_from("<HH", data, entry)
            if entry_type == 3:
                line += " used 0x%x" % struct.unpack_from("<I", data, entry + 4)[0]
            if entry_size < 4:
                break
            entry += entry_size
        out.append(line)
        start = ext_offset + ext_size
    erase = attributes & ERASE_POLARITY
    offset = align(start, 8)
    end = min(length, len(data))
    while offset + 24 <= end:
        header = data[offset:offset + 24]
        state = header[23] ^ (0xFF if erase else 0)
        if state == 0:
            break
        large = header[19] & 0x01
        size = struct.unpack_from("<Q", data, offset + 24)[0] if large else int.from_bytes(header[20:23], "little")
        head = 32 if large else 24
        if size < head or offset + size > end:
            out.append("%s  file at 0x%x: bad size 0x%x" % (indent, offset, size))
            break
        check = bytearray(data[offset:offset + head])
        check[17] = 0
        check[23] = 0
        out.append("%s  file %s type 0x%02x attributes 0x%02x state 0x%02x size 0x%x at 0x%x header %s" % (
            indent, guid_text(header[:16]), header[18], header[19], state, size, offset,
            "ok" if sum8(check) == 0 else "bad"))
        if header[18] != 0xF0 and header[18] != 0x01:
            dump_sections(data[offset + head:offset + size], indent + "    ", out)
        offset = align(offset + size, 8)


def main(argv):
    if len(argv) == 4 and argv[1] == "build":
        with open(argv[2]) as source:
            spec = json.load(source)
        data = build_volume(spec, os.path.dirname(os.path.abspath(argv[2])))
        with open(argv[3], "wb") as target:
            target.write(data)
        return 0
    if len(argv) == 3 and argv[1] == "dump":
        with open(argv[2], "rb") as source:
            data = source.read()
        out = []
        dump_volume(data, "", out)
        print("\n".join(out))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
