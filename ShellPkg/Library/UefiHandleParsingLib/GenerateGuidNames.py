#!/usr/bin/env python3
"""Writes the GUID-name tables and the string package of the handle-parsing library
from its one source file (HandleParsingStrings.txt).

Usage: GenerateGuidNames.py <source> <output.inc>
"""
import re
import struct
import sys

GUID_RE = re.compile(r"^([0-9A-Fa-f]{8})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{12})$")
ESCAPES = {"r": "\r", "n": "\n", "t": "\t", "\\": "\\", '"': '"'}


def fail(line_no, message):
    sys.exit(f"HandleParsingStrings.txt:{line_no}: {message}")


def parse_guid(text, line_no):
    m = GUID_RE.match(text)
    if not m:
        fail(line_no, f"bad GUID {text!r}")
    d1, d2, d3, d4a, d4b = m.groups()
    data4 = bytes.fromhex(d4a + d4b)
    return int(d1, 16), int(d2, 16), int(d3, 16), data4


def parse_text(text, line_no):
    if len(text) < 2 or text[0] != '"' or text[-1] != '"':
        fail(line_no, "text must stand in double quotes")
    out, i, body = [], 0, text[1:-1]
    while i < len(body):
        c = body[i]
        if c == "\\":
            if i + 1 >= len(body) or body[i + 1] not in ESCAPES:
                fail(line_no, "unknown escape")
            out.append(ESCAPES[body[i + 1]])
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def cxx_text(value):
    parts = []
    for c in value:
        if c == "\\":
            parts.append("\\\\")
        elif c == '"':
            parts.append('\\"')
        elif c == "\r":
            parts.append("\\r")
        elif c == "\n":
            parts.append("\\n")
        elif c == "\t":
            parts.append("\\t")
        elif 0x20 <= ord(c) < 0x7F:
            parts.append(c)
        else:
            parts.append("\\x%04X" % ord(c))
    return 'u"' + "".join(parts) + '"'


def cxx_guid(g):
    d1, d2, d3, d4 = g
    return "{0x%08X, 0x%04X, 0x%04X, {%s}}" % (d1, d2, d3, ", ".join("0x%02X" % b for b in d4))


def string_package(strings, language):
    """An HII string package holding ids 1..max, as a length-prefixed package array."""
    lang = language.encode("ascii") + b"\0"
    hdr_size = 4 + 4 + 4 + 32 + 2 + len(lang)
    blocks = bytearray()
    top = max(strings)
    sid = 1
    while sid <= top:
        if sid in strings:
            blocks += b"\x14" + strings[sid].encode("utf-16-le") + b"\0\0"
            sid += 1
        else:
            run = 0
            while sid <= top and sid not in strings and run < 255:
                run += 1
                sid += 1
            blocks += bytes([0x20, run])
    blocks += b"\x00"
    length = hdr_size + len(blocks)
    header = struct.pack("<I", length | (0x04 << 24))
    header += struct.pack("<II", hdr_size, hdr_size)
    header += b"\0" * 32 + struct.pack("<H", 1) + lang
    package = header + blocks
    return struct.pack("<I", len(package) + 4) + package


def main():
    source, output = sys.argv[1], sys.argv[2]
    strings, skip, rows, winnt, name_ids = {}, set(), [], [], {}
    package_guid, language = None, None
    with open(source, encoding="utf-8") as f:
        lines = f.read().splitlines()
    next_id = 2
    for line_no, raw in enumerate(lines, 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        word, _, rest = line.partition(" ")
        if word == "package":
            g, language = rest.split()
            package_guid = parse_guid(g, line_no)
        elif word == "string":
            sid, _, text = rest.partition(" ")
            sid = int(sid)
            if sid in strings:
                fail(line_no, f"string {sid} given twice")
            strings[sid] = parse_text(text, line_no)
        elif word == "names-skip":
            first, last = map(int, rest.split())
            skip.update(range(first, last + 1))
        elif word == "winnt":
            sid, g = rest.split()
            winnt.append((int(sid), parse_guid(g, line_no)))
        elif word == "row":
            fields = rest.split()
            if len(fields) not in (2, 3):
                fail(line_no, "row needs a name, a GUID and an optional dump function")
            name, g = fields[0], fields[1]
            dump = fields[2] if len(fields) == 3 else None
            if g.startswith("="):
                twin = [r for r in rows if r[0] == g[1:]]
                if not twin:
                    fail(line_no, f"no earlier row named {g[1:]}")
                guid = twin[0][2]
            else:
                guid = parse_guid(g, line_no)
            if name in name_ids:
                sid = name_ids[name]
            else:
                while next_id in skip or next_id in strings:
                    next_id += 1
                sid = next_id
                strings[sid] = name
                name_ids[name] = sid
                next_id += 1
            rows.append((name, sid, guid, dump))
        else:
            fail(line_no, f"unknown keyword {word!r}")
    if package_guid is None:
        sys.exit("HandleParsingStrings.txt: no package line")
    missing = [i for i in range(1, max(strings) + 1) if i not in strings]
    if missing:
        sys.exit(f"HandleParsingStrings.txt: string ids without text: {missing}")

    out = []
    out.append("// Generated by GenerateGuidNames.py from HandleParsingStrings.txt. Do not edit.")
    out.append("#pragma once")
    out.append("")
    out.append(f"#define HANDLE_PARSING_STRING_COUNT {max(strings) + 1}")
    out.append(f"#define HANDLE_PARSING_MAIN_ROWS {len(rows)}")
    out.append(f"#define HANDLE_PARSING_WINNT_ROWS {len(winnt)}")
    out.append(f'#define HANDLE_PARSING_LANGUAGE "{language}"')
    out.append("#define HANDLE_PARSING_PACKAGE_LIST_GUID " + cxx_guid(package_guid))
    out.append("")
    out.append("static CONST CHAR16 *CONST mHandleParsingStringText[HANDLE_PARSING_STRING_COUNT] = {")
    out.append("    nullptr,")
    for sid in range(1, max(strings) + 1):
        out.append(f"    /* {sid} */ {cxx_text(strings[sid])},")
    out.append("};")
    out.append("")
    dumps = sorted({r[3] for r in rows if r[3]})
    for d in dumps:
        out.append(f'extern "C" CHAR16 *EFIAPI {d}(EFI_HANDLE TheHandle, BOOLEAN Verbose);')
    out.append("")
    out.append("static EFI_GUID mWinNtGuids[HANDLE_PARSING_WINNT_ROWS] = {")
    for _, g in winnt:
        out.append(f"    {cxx_guid(g)},")
    out.append("};")
    out.append("static EFI_GUID mMainGuids[HANDLE_PARSING_MAIN_ROWS] = {")
    for name, _, g, _ in rows:
        out.append(f"    {cxx_guid(g)},  // {name}")
    out.append("};")
    out.append("")
    out.append("GuidNameEntry mWinNtGuidNameTable[HANDLE_PARSING_WINNT_ROWS + 1] = {")
    for i, (sid, _) in enumerate(winnt):
        out.append(f"    {{{sid}, &mWinNtGuids[{i}], nullptr}},")
    out.append("    {0, nullptr, nullptr},")
    out.append("};")
    out.append("GuidNameEntry mGuidNameTable[HANDLE_PARSING_MAIN_ROWS + 1] = {")
    for i, (name, sid, _, dump) in enumerate(rows):
        out.append(f"    {{{sid}, &mMainGuids[{i}], {dump or 'nullptr'}}},  // {name}")
    out.append("    {0, nullptr, nullptr},")
    out.append("};")
    out.append("")
    blob = string_package(strings, language)
    out.append(f"// The string package as a length-prefixed package array ({len(blob)} bytes).")
    out.append(f"static CONST UINT8 mHandleParsingStringPackage[{len(blob)}] = {{")
    for i in range(0, len(blob), 16):
        out.append("    " + ", ".join("0x%02X" % b for b in blob[i:i + 16]) + ",")
    out.append("};")
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
