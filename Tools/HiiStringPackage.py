#!/usr/bin/env python3
"""Builds HII string packages (and optional tables) from one strings source file.

Input: a strings source file (format in Tools/README.md). Output:
  --header   a C++ header: one id constant per string, the package array's
             declaration and, when the source declares a table, the table's.
  --source   a C++ source: the package array and the table.

The package array has the form that HiiPackagesAdd takes: a UINT32 holding the
array's total length (the field included), then one UEFI string package per
language. Each package names its language in string 1 and holds its strings in
id order as plain UCS-2 string blocks, one per id from 1 to the language's highest
id, then an END block. An id the language lacks below that highest id holds an
empty string: the skip blocks that would leave it out are part of the UEFI format,
but HII databases of firmware in the field implement only the UCS-2 string and END
blocks and refuse the whole package list when they meet any other, so no other
block type is written.
"""

import argparse
import re
import struct
import sys
import uuid

EFI_HII_PACKAGE_STRINGS = 0x04
SIBT_END = 0x00
SIBT_STRING_UCS2 = 0x14
STRING_HEADER_FIXED = 46  # package header .. LanguageName; the ASCII tag follows
LANGUAGE_NAME_ID = 1
MAX_PACKAGE_LENGTH = 0xFFFFFF  # the package header's 24-bit length field
MAX_STRING_ID = 0xFFFF

IDENT = r"[A-Za-z_][A-Za-z0-9_]*"
# RFC 4646 tags, the private-use ones ("x-UEFI-ns", the configuration keywords) among them.
LANG = r"(?:[A-Za-z]{2,8}|[xX])(?:-[A-Za-z0-9]{1,8})*"
COLUMN_KINDS = ("guid", "guidptr", "symbol", "number")


class SourceError(Exception):
    pass


def decode_text(text, where):
    """Decodes the escapes \\n \\r \\t \\\\ \\" and \\uXXXX; everything else
    (the colour escapes such as %H included) is kept as written."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        if i + 1 >= len(text):
            raise SourceError(f"{where}: backslash at the end of the text")
        e = text[i + 1]
        if e in "nrt\\\"":
            out.append({"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"'}[e])
            i += 2
        elif e == "u":
            digits = text[i + 2:i + 6]
            if not re.fullmatch(r"[0-9A-Fa-f]{4}", digits):
                raise SourceError(f"{where}: \\u needs four hexadecimal digits")
            out.append(chr(int(digits, 16)))
            i += 6
        else:
            raise SourceError(f"{where}: unknown escape \\{e}")
    value = "".join(out)
    for ch in value:
        if ord(ch) > 0xFFFF or 0xD800 <= ord(ch) <= 0xDFFF:
            raise SourceError(f"{where}: character U+{ord(ch):04X} is not UCS-2")
        if ch == "\0":
            raise SourceError(f"{where}: NUL character inside a string")
    return value


def split_quoted(rest, where):
    """Splits 'QUOTED "text" more words' into (text, remaining words)."""
    m = re.match(r'"((?:[^"\\]|\\.)*)"(.*)$', rest)
    if not m:
        raise SourceError(f"{where}: expected a text in double quotes")
    return decode_text(m.group(1), where), m.group(2).split()


class StringsSource:
    def __init__(self):
        self.languages = []  # [(tag, name)] in declaration order
        self.strings = {}  # id -> (symbol, {lang: text})
        self.symbols = {}  # symbol -> id
        self.tables = []  # [dict]: every table line, in file order; rows go to the latest
        self.includes = []

    def language_tags(self):
        return [tag for tag, _ in self.languages]


def parse(text, filename):
    return parse_many([(text, filename)])


def parse_many(sources):
    """One package from several sources, read in order as if they were one file: the
    language lines may stand in any of them, and an id or symbol used twice is refused
    wherever the two uses stand."""
    src = StringsSource()
    lines = [(f"{filename}:{number}", raw) for text, filename in sources
             for number, raw in enumerate(text.splitlines(), 1)]
    filename = sources[0][1] if sources else "<no source>"
    for where, raw in lines:
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        word, _, rest = line.partition(" ")
        rest = rest.strip()
        if word == "language":
            m = re.match(rf"({LANG})\s+(.*)$", rest)
            if not m:
                raise SourceError(f"{where}: language <tag> \"<name>\"")
            name, extra = split_quoted(m.group(2), where)
            if extra:
                raise SourceError(f"{where}: unexpected words after the language name")
            if m.group(1) in src.language_tags():
                raise SourceError(f"{where}: language {m.group(1)} declared twice")
            src.languages.append((m.group(1), name))
        elif word == "include":
            if not re.fullmatch(r"<[^<>\s]+>|\"[^\"\s]+\"", rest):
                raise SourceError(f"{where}: include <Header.h>")
            src.includes.append(rest)
        elif word == "table":
            parse_table_line(src, rest, where)
        elif word == "row":
            if not src.tables:
                raise SourceError(f"{where}: row before the table line")
            table = src.tables[-1]
            fields = rest.split()
            if not fields or not re.fullmatch(IDENT, fields[0]):
                raise SourceError(f"{where}: row <SYMBOL> <columns...>")
            if len(fields) - 1 != len(table["columns"]):
                raise SourceError(f"{where}: the table has {len(table['columns'])} columns")
            table["rows"].append((fields[0], fields[1:], where))
        elif re.fullmatch(r"\d+|0[xX][0-9A-Fa-f]+", word):
            parse_string_line(src, int(word, 0), rest, where)
        else:
            raise SourceError(f"{where}: unknown line")
    check(src, filename)
    return src


def parse_table_line(src, rest, where):
    # table <RowType> <ArrayName> <column kinds...> [end <terminator initialiser>]
    head, _, end = rest.partition(" end ")
    fields = head.split()
    if len(fields) < 2 or not all(re.fullmatch(IDENT, f) for f in fields[:2]):
        raise SourceError(f"{where}: table <RowType> <ArrayName> <columns...> [end <initialiser>]")
    for kind in fields[2:]:
        if kind not in COLUMN_KINDS:
            raise SourceError(f"{where}: column kind {kind} is not one of {', '.join(COLUMN_KINDS)}")
    if any(t["name"] == fields[1] for t in src.tables):
        raise SourceError(f"{where}: table {fields[1]} declared twice")
    src.tables.append({"type": fields[0], "name": fields[1], "columns": fields[2:],
                       "end": end.strip() or None, "rows": []})


def parse_string_line(src, sid, rest, where):
    m = re.match(rf"({IDENT})\s+({LANG})\s+(.*)$", rest)
    if not m:
        raise SourceError(f"{where}: <id> <SYMBOL> <language> \"<text>\"")
    symbol, lang = m.group(1), m.group(2)
    text, extra = split_quoted(m.group(3), where)
    if extra:
        raise SourceError(f"{where}: unexpected words after the text")
    if sid <= LANGUAGE_NAME_ID or sid > MAX_STRING_ID:
        raise SourceError(f"{where}: string ids run from 2 to {MAX_STRING_ID} (1 is the language name)")
    if symbol in src.symbols and src.symbols[symbol] != sid:
        raise SourceError(f"{where}: {symbol} already names string {src.symbols[symbol]}")
    if sid in src.strings:
        old_symbol, texts = src.strings[sid]
        if old_symbol != symbol:
            raise SourceError(f"{where}: string {sid} is already {old_symbol}")
        if lang in texts:
            raise SourceError(f"{where}: string {sid} already has a {lang} text")
    else:
        src.strings[sid] = (symbol, {})
        src.symbols[symbol] = sid
    src.strings[sid][1][lang] = text


def check(src, filename):
    if not src.languages:
        raise SourceError(f"{filename}: no language line")
    tags = src.language_tags()
    for sid, (symbol, texts) in src.strings.items():
        for lang in texts:
            if lang not in tags:
                raise SourceError(f"{filename}: {symbol} uses the undeclared language {lang}")
    for table in src.tables:
        for symbol, values, where in table["rows"]:
            if symbol not in src.symbols:
                raise SourceError(f"{where}: {symbol} is not a string of this source")
            for kind, value in zip(table["columns"], values):
                check_value(kind, value, where)


def check_value(kind, value, where):
    if value == "-" and kind in ("guidptr", "symbol"):
        return
    if kind in ("guid", "guidptr"):
        try:
            uuid.UUID(value)
        except ValueError:
            raise SourceError(f"{where}: {value} is not a GUID") from None
        if not re.fullmatch(r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}",
                            value):
            raise SourceError(f"{where}: write the GUID as 8-4-4-4-12 digits")
    elif kind == "symbol":
        if not re.fullmatch(rf"{IDENT}(?:::{IDENT})*", value):
            raise SourceError(f"{where}: {value} is not a C++ name")
    elif kind == "number":
        if not re.fullmatch(r"-?(?:\d+|0[xX][0-9A-Fa-f]+)", value):
            raise SourceError(f"{where}: {value} is not a number")


def ucs2_block(text):
    return bytes([SIBT_STRING_UCS2]) + text.encode("utf-16-le") + b"\0\0"


def string_package(src, lang, name):
    blocks = ucs2_block(name)
    next_id = LANGUAGE_NAME_ID + 1
    for sid in sorted(src.strings):
        texts = src.strings[sid][1]
        if lang not in texts:
            continue
        blocks += ucs2_block("") * (sid - next_id)
        blocks += ucs2_block(texts[lang])
        next_id = sid + 1
    blocks += bytes([SIBT_END])
    tag = lang.encode("ascii") + b"\0"
    header_size = STRING_HEADER_FIXED + len(tag)
    length = header_size + len(blocks)
    if length > MAX_PACKAGE_LENGTH:
        raise SourceError(f"the {lang} package is {length} bytes, more than a package can hold")
    header = struct.pack("<III", length | (EFI_HII_PACKAGE_STRINGS << 24), header_size, header_size)
    header += b"\0" * 32 + struct.pack("<H", LANGUAGE_NAME_ID) + tag
    return header + blocks


def package_array(src):
    body = b"".join(string_package(src, tag, name) for tag, name in src.languages)
    return struct.pack("<I", 4 + len(body)) + body


def guid_initialiser(text):
    g = uuid.UUID(text)
    d = g.bytes
    data4 = ", ".join(f"0x{b:02X}" for b in d[8:])
    return f"{{0x{g.fields[0]:08X}, 0x{g.fields[1]:04X}, 0x{g.fields[2]:04X}, {{{data4}}}}}"


def c_bytes(data, indent="  ", per_line=16):
    lines = []
    for i in range(0, len(data), per_line):
        lines.append(indent + ", ".join(f"0x{b:02X}" for b in data[i:i + per_line]) + ",")
    return "\n".join(lines)


def write_header(src, array):
    out = ["// Generated by Tools/HiiStringPackage.py; do not edit.", "#pragma once", "",
           "#include <Base.h>"]
    out += [f"#include {inc}" for inc in src.includes]
    out += ["", "// Ids of this package (string 1 is each language's name)."]
    for sid in sorted(src.strings):
        out.append(f"constexpr UINT16 {src.strings[sid][0]} = {sid};")
    out += ["", "// UINT32 total length, then one string package per language.",
            f'extern "C" const UINT8 {array}[];',
            f"constexpr UINTN {array}Size = {len(package_array(src))};"]
    for t in src.tables:
        count = len(t["rows"]) + (1 if t["end"] else 0)
        out += ["", f"extern {t['type']} {t['name']}[{count}];",
                f"constexpr UINTN {t['name']}Rows = {len(t['rows'])};"]
    return "\n".join(out) + "\n"


def write_source(src, array, header_name):
    data = package_array(src)
    out = ["// Generated by Tools/HiiStringPackage.py; do not edit.", f'#include "{header_name}"', "",
           f'extern "C" alignas(4) const UINT8 {array}[] = {{', c_bytes(data), "};"]
    for t in src.tables:
        guids = []
        rows = []
        for symbol, values, _ in t["rows"]:
            fields = [symbol]
            for kind, value in zip(t["columns"], values):
                if kind == "guid":
                    fields.append(guid_initialiser(value))
                elif kind == "guidptr":
                    if value == "-":
                        fields.append("nullptr")
                    else:
                        name = f"{t['name']}Guid{len(guids)}"
                        guids.append(f"static EFI_GUID {name} = {guid_initialiser(value)};")
                        fields.append(f"&{name}")
                elif kind == "symbol":
                    fields.append("nullptr" if value == "-" else value)
                else:
                    fields.append(value)
            rows.append("  {" + ", ".join(fields) + "},")
        if t["end"]:
            rows.append(f"  {t['end']},")
        out += [""] + guids + ["", f"{t['type']} {t['name']}[] = {{"] + rows + ["};"]
    return "\n".join(out) + "\n"


def write_outputs(args, header, source, data):
    """Writes the generated header and source, and the raw package array when --binary asks."""
    for path, text in ((args.header, header), (args.output, source)):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    if args.binary:
        with open(args.binary, "wb") as f:
            f.write(data)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", nargs="+", help="strings source files (one package)")
    parser.add_argument("--name", required=True, help="base name of the generated symbols")
    parser.add_argument("--header", required=True, help="header to write")
    parser.add_argument("--output", required=True, help="C++ source to write")
    parser.add_argument("--binary", help="also write the raw package array to this file")
    args = parser.parse_args(argv)
    try:
        texts = []
        for path in args.source:
            with open(path, encoding="utf-8") as f:
                texts.append((f.read(), path))
        src = parse_many(texts)
        array = f"{args.name}HiiStrings"
        header = write_header(src, array)
        source = write_source(src, array, args.header.replace("\\", "/").split("/")[-1])
        data = package_array(src)
    except SourceError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    write_outputs(args, header, source, data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
