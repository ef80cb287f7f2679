#!/usr/bin/env python3
"""Platform configuration database images: build both from a token description, read them back.

    PcdDatabase.py build TOKENS.json PREMEM.bin BOOT.bin    write the pre-memory and the
                                                            boot-services all-SKU images
    PcdDatabase.py dump IMAGE.bin [PREMEM-TOKEN-COUNT]      print what an image holds
    PcdDatabase.py facts IMAGE.bin FIRST-NUMBER [SKU]       every value, size, name and walk
                                                            as lines (round-trip tests)

A description (JSON):

    {"skus": [0, 1, 2],                        SKU identifiers of both SKU tables (0 is added)
     "spaces": {"gSpaceName": GUID, ...},      token spaces by name
     "guids": {"gVendorName": GUID, ...},      variable vendor GUIDs by name
     "hii_in_premem": false,                   HII tokens in the pre-memory database (tests only)
     "premem": DATABASE, "boot": DATABASE}

    DATABASE: {"names": true, "tokens": [TOKEN, ...]}

Tokens are numbered in file order: the pre-memory database's from 1, the boot-services
database's after them. Within each database every token without "ex" must come before every
token with one. A token:

    {"name": "Name", "space": "gSpaceName", "type": "BOOLEAN" | "UINT8" | "UINT16" | "UINT32" |
     "UINT64" | "VOID*",
     "kind": "data" (default) | "string" | "vpd" | "hii",
     "ex": NUMBER,                     also addressed by (space GUID, NUMBER)
     "default": VALUE,                 a number, or for VOID*: "text" (ASCII), {"ucs2": "text"},
                                       {"hex": "0102"} or a list of bytes
     "max_size": N,                    VOID* only (default: the default's size)
     "sku": {"1": VALUE, ...},         values of other SKUs (become delta records)
     "vpd_offset": N,                  vpd: offset of the value in the VPD area
     "variable": "Name", "vendor": "gVendorName", "offset": N, "attributes": N, "lock": false,
                                       hii: the variable that holds the value
     "string_default": false}          hii VOID*: the default lives in the string table

The token of ex-number 0x30005 in the gEfiZornModulePkgTokenSpaceGuid space may instead take
"default_store": {"guid": GUID, "body": HEX, "keys": [[SKU, STORE], ...],
                  "records": [{"keys": [[SKU, STORE], ...], "patch": [[OFFSET, BYTE], ...]}]}:
the default-store buffer, whose first record holds the store image (GUID, UINT32 total size,
then the body) and whose later records patch bytes of that image.

Every refusal is a message on standard error and exit status 1.
"""

import json
import struct
import sys
import uuid

SIGNATURE = "3C7D193C-682C-4C14-A68F-552DEA4F437E"
FORMAT_VERSION = 7
HEADER_SIZE = 80
HOB_DATA_LIMIT = 65504
PREMEM_TOKEN_LIMIT = HOB_DATA_LIMIT // 64  # eight 8-byte callback slots per token
VALUE_LIMIT = 0x100000
MODULE_SPACE = "A1AFF049-FDEB-442A-B320-13AB4CB72BBC"
DEFAULT_STORE_TOKEN = 0x30005

DATUM = {"VOID*": 0, "UINT8": 1, "BOOLEAN": 1, "UINT16": 2, "UINT32": 4, "UINT64": 8}
KIND = {"data": 0x00000000, "string": 0x10000000, "vpd": 0x40000000, "hii": 0x80000000,
        "hii_string": 0x90000000}
BOOLEAN_BIT = 1 << 20
VARIABLE_HEAD_SIZE = 20  # 18 bytes padded to a multiple of 4


class DescriptionError(Exception):
    pass


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


def guid_text(data):
    return str(uuid.UUID(bytes_le=bytes(data))).upper()


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def number(value, what):
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value
    if isinstance(value, str):
        try:
            return int(value, 0)
        except ValueError:
            pass
    raise DescriptionError("%s: not a number: %r" % (what, value))


def value_bytes(token, value, what):
    """The bytes of a value of the token's type."""
    kind_type = token["type"]
    if kind_type == "VOID*":
        if isinstance(value, str):
            return value.encode("ascii") + b"\0"
        if isinstance(value, dict) and "ucs2" in value:
            return value["ucs2"].encode("utf-16-le") + b"\0\0"
        if isinstance(value, dict) and "hex" in value:
            return bytes.fromhex(value["hex"])
        if isinstance(value, list):
            return bytes(number(b, what) & 0xFF for b in value)
        raise DescriptionError("%s: a VOID* value is text, {\"ucs2\"}, {\"hex\"} or a byte list" % what)
    size = DATUM[kind_type]
    n = number(value, what)
    if kind_type == "BOOLEAN" and n not in (0, 1):
        raise DescriptionError("%s: a BOOLEAN is 0 or 1" % what)
    if n < 0 or n >= 1 << (8 * size):
        raise DescriptionError("%s: %d does not fit %s" % (what, n, kind_type))
    return n.to_bytes(size, "little")


class Image:
    """One database under construction: tables, then values, then the string table."""

    def __init__(self):
        self.strings = bytearray()
        self.string_index = {}

    def add_string(self, data, dedupe=True):
        if dedupe and data in self.string_index:
            return self.string_index[data]
        offset = len(self.strings)
        self.strings += data
        if dedupe:
            self.string_index[data] = offset
        return offset


def default_store_buffer(spec, what):
    """The PcdDefaultStoreBuffer bytes for a "default_store" description."""
    body = bytes.fromhex(spec.get("body", ""))
    image = guid_bytes(spec["guid"]) + struct.pack("<I", 20 + len(body)) + body

    def record(keys, data):
        entries = b"".join(struct.pack("<QH6x", number(s, what), number(d, what)) for s, d in keys)
        header_size = 4 + len(entries)
        return struct.pack("<II", 8 + len(entries) + len(data), header_size) + entries + data

    buf = bytearray(16)
    buf += record(spec.get("keys", [[0, 0]]), image)
    for rec in spec.get("records", []):
        buf += bytes(align(len(buf), 8) - len(buf))
        patch = b""
        for offset, byte in rec.get("patch", []):
            offset, byte = number(offset, what), number(byte, what)
            if offset >= len(image) or offset >= 1 << 24 or not 0 <= byte <= 0xFF:
                raise DescriptionError("%s: default-store patch at %#x is outside the store" % (what, offset))
            patch += struct.pack("<I", offset | byte << 24)
        buf += record(rec.get("keys", []), patch)
    buf += bytes(align(len(buf), 8) - len(buf))
    struct.pack_into("<I", buf, 4, len(buf))
    return bytes(buf)


def check_database(desc, tokens, which, hii_allowed):
    seen_ex = False
    ex_keys = set()
    names = set()
    for index, token in enumerate(tokens):
        what = "%s token %d (%s)" % (which, index + 1, token.get("name", "?"))
        for field in ("name", "space", "type"):
            if field not in token:
                raise DescriptionError("%s: no \"%s\"" % (what, field))
        if token["type"] not in DATUM:
            raise DescriptionError("%s: unknown type %r" % (what, token["type"]))
        if token["space"] not in desc.get("spaces", {}):
            raise DescriptionError("%s: unknown token space %r" % (what, token["space"]))
        kind = token.get("kind", "data")
        if kind not in ("data", "string", "vpd", "hii"):
            raise DescriptionError("%s: unknown kind %r" % (what, kind))
        if kind == "string" and token["type"] != "VOID*":
            raise DescriptionError("%s: a string token is VOID*" % what)
        if kind == "hii" and not hii_allowed:
            raise DescriptionError("%s: the pre-memory database holds no HII tokens" % what)
        if token.get("string_default") and (kind != "hii" or token["type"] != "VOID*"):
            raise DescriptionError("%s: a string default belongs to an HII VOID* token" % what)
        key = (token["space"], token["name"])
        if key in names:
            raise DescriptionError("%s: a second token of that name in its space" % what)
        names.add(key)
        if "ex" in token:
            seen_ex = True
            ex = (token["space"], number(token["ex"], what))
            if ex in ex_keys:
                raise DescriptionError("%s: ex token %#x of %s given twice" % (what, ex[1], ex[0]))
            ex_keys.add(ex)
        elif seen_ex:
            raise DescriptionError("%s: a number-only token after an ex token" % what)
    return ex_keys


def token_default(desc, token, what):
    if token["type"] == "VOID*" and "default_store" in token:
        return default_store_buffer(token["default_store"], what)
    default = token.get("default", "" if token["type"] == "VOID*" and token.get("kind") == "string" else 0)
    if token["type"] == "VOID*" and default == 0:
        default = []
    return value_bytes(token, default, what)


def build_database(desc, which, tokens, first_number, guid_names, skus):
    """(database bytes, zeroed area length, {sku: {offset: byte}}) for one database."""
    names_on = desc[which].get("names", True)
    img = Image()
    guids = []

    def guid_index(text):
        data = guid_bytes(text)
        if data not in guids:
            guids.append(data)
        return guids.index(data)

    count = len(tokens)
    ex_tokens = [(i, t) for i, t in enumerate(tokens) if "ex" in t]
    pointer_tokens = [i for i, t in enumerate(tokens) if t["type"] == "VOID*"]
    for _, t in ex_tokens:
        guid_index(desc["spaces"][t["space"]])
    for t in tokens:
        if t.get("kind") == "hii":
            if t.get("vendor") not in guid_names:
                raise DescriptionError("%s token %s: unknown vendor GUID %r" % (which, t["name"], t.get("vendor")))
            guid_index(guid_names[t["vendor"]])

    # Place the fixed tables; the GUID table goes last among them, at a multiple of 16 after
    # the header's own alignment, so a scan of it reads aligned entries.
    cursor = HEADER_SIZE
    token_table = cursor
    cursor += 4 * count
    ex_map = cursor
    cursor += 8 * len(ex_tokens)
    cursor = align(cursor, 8)
    sku_table = cursor
    cursor += 8 + 8 * len(skus)
    size_table = cursor
    cursor += 4 * len(pointer_tokens)
    name_table = 0
    if names_on:
        name_table = cursor
        cursor += 8 * count
    cursor = align(cursor, 16)
    guid_table = cursor
    cursor += 16 * len(guids)
    heads = cursor
    cursor += VARIABLE_HEAD_SIZE * sum(1 for t in tokens if t.get("kind") == "hii")

    values = {}        # local index -> (bytes placed in the image at offset)
    entries = [0] * count
    size_entries = {}
    sku_patches = {sku: {} for sku in skus if sku != 0}
    body = bytearray()  # values area after the heads
    zeroed = []         # (index, size, alignment) of zero-default data values
    head_cursor = heads
    head_blobs = []
    string_defaults = []  # (index, data, max size)
    sku_values = {}     # index -> {sku: bytes}

    for index, t in enumerate(tokens):
        what = "%s token %d (%s)" % (which, first_number + index, t["name"])
        kind = t.get("kind", "data")
        datum = DATUM[t["type"]]
        default = token_default(desc, t, what)
        max_size = None
        if t["type"] == "VOID*":
            max_size = number(t.get("max_size", len(default)), what)
            if len(default) > max_size:
                raise DescriptionError("%s: the default (%d bytes) is longer than MaxSize %d" % (what, len(default), max_size))
            if max_size > 0xFFFF:
                raise DescriptionError("%s: MaxSize %d above 65535" % (what, max_size))
            size_entries[index] = (max_size, len(default))
        for sku_text, value in t.get("sku", {}).items():
            sku = number(sku_text, what)
            if sku not in sku_patches:
                raise DescriptionError("%s: SKU %s is not in the SKU list" % (what, sku_text))
            if kind in ("vpd", "hii"):
                raise DescriptionError("%s: SKU values of a %s token" % (what, kind))
            data = value_bytes(t, value, what)
            if t["type"] == "VOID*" and len(data) > max_size:
                raise DescriptionError("%s: the SKU %d value is longer than MaxSize %d" % (what, sku, max_size))
            sku_values.setdefault(index, {})[sku] = data
        entry_kind = KIND["hii_string" if t.get("string_default") else kind]
        entries[index] = entry_kind | datum << 24 | (BOOLEAN_BIT if t["type"] == "BOOLEAN" else 0)
        if kind == "data" and t["type"] != "VOID*" and not any(default) and index not in sku_values:
            zeroed.append((index, datum))
            continue
        if kind == "data":
            width = max_size if max_size is not None else datum
            body += bytes(align(len(body), max(1, min(width, 8))) - len(body))
            values[index] = len(body)
            body += default + bytes(width - len(default))
        elif kind == "string":
            offset = img.add_string(default + bytes(max_size - len(default)), dedupe=False)
            body += bytes(align(len(body), 4) - len(body))
            values[index] = len(body)
            body += struct.pack("<I", offset)
            values[index] = ("string", values[index], offset)
        elif kind == "vpd":
            body += bytes(align(len(body), 4) - len(body))
            values[index] = len(body)
            body += struct.pack("<I", number(t.get("vpd_offset", 0), what))
        else:
            name = t.get("variable")
            if not name:
                raise DescriptionError("%s: an HII token names its \"variable\"" % what)
            name_offset = img.add_string(name.encode("utf-16-le") + b"\0\0")
            width = max_size if max_size is not None else datum
            if t.get("string_default"):
                string_offset = img.add_string(default + bytes(width - len(default)), dedupe=False)
                body += bytes(align(len(body), 4) - len(body))
                default_at = len(body)
                body += struct.pack("<I", string_offset)
            else:
                body += bytes(align(len(body), max(1, min(width, 8))) - len(body))
                default_at = len(body)
                body += default + bytes(width - len(default))
            head_blobs.append((head_cursor, name_offset, default_at, guid_index(guid_names[t["vendor"]]),
                               number(t.get("offset", 0), what), number(t.get("attributes", 0), what),
                               1 if t.get("lock") else 0))
            values[index] = ("head", head_cursor)
            head_cursor += VARIABLE_HEAD_SIZE

    name_offsets = []
    if names_on:
        for t in tokens:
            name_offsets.append((img.add_string(t["space"].encode("ascii") + b"\0"),
                                 img.add_string(t["name"].encode("ascii") + b"\0")))
    values_start = align(head_cursor, 8)
    string_table = align(values_start + len(body), 8)
    image_length = string_table + len(img.strings)
    # Zero-default values follow the image in the zeroed area, widest first so each is aligned.
    zero_cursor = align(image_length, 8)
    zero_offsets = {}
    for index, width in sorted(zeroed, key=lambda z: -z[1]):
        zero_cursor = align(zero_cursor, width)
        zero_offsets[index] = zero_cursor
        zero_cursor += width
    zeroed_length = zero_cursor - image_length if zeroed else 0

    def place(index):
        v = values.get(index)
        if index in zero_offsets:
            return zero_offsets[index]
        if isinstance(v, tuple) and v[0] == "string":
            return values_start + v[1]
        if isinstance(v, tuple) and v[0] == "head":
            return v[1]
        return values_start + v

    out = bytearray(image_length)
    for index in range(count):
        offset = place(index)
        if offset >= VALUE_LIMIT:
            raise DescriptionError("%s token %d (%s): its value lies at %#x, beyond 1 MiB" % (
                which, first_number + index, tokens[index]["name"], offset))
        entries[index] |= offset
    out[values_start:values_start + len(body)] = body
    out[string_table:] = img.strings
    for head, name_offset, default_at, gi, var_offset, attributes, prop in head_blobs:
        struct.pack_into("<IIHHIH2x", out, head, name_offset, values_start + default_at, gi, var_offset,
                         attributes, prop)
    for index in range(count):
        struct.pack_into("<I", out, token_table + 4 * index, entries[index])
    for slot, (index, t) in enumerate(ex_tokens):
        struct.pack_into("<IHH", out, ex_map + 8 * slot, number(t["ex"], t["name"]), first_number + index,
                         guid_index(desc["spaces"][t["space"]]))
    struct.pack_into("<Q", out, sku_table, len(skus))
    for i, sku in enumerate(skus):
        struct.pack_into("<Q", out, sku_table + 8 + 8 * i, sku)
    for slot, index in enumerate(pointer_tokens):
        struct.pack_into("<HH", out, size_table + 4 * slot, *size_entries[index])
    if names_on:
        for index, (space, name) in enumerate(name_offsets):
            struct.pack_into("<II", out, name_table + 8 * index, space, name)
    for i, data in enumerate(guids):
        out[guid_table + 16 * i:guid_table + 16 * i + 16] = data

    # SKU delta records: the bytes that differ from the default SKU at each value's place
    # (a string token's bytes live in the string table).
    for index, per_sku in sku_values.items():
        t = tokens[index]
        offset = place(index)
        if t.get("kind") == "string":
            offset = string_table + struct.unpack_from("<I", out, offset)[0]
        default = token_default(desc, t, t["name"])
        width = size_entries[index][0] if t["type"] == "VOID*" else DATUM[t["type"]]
        default = default + bytes(width - len(default))
        for sku, data in per_sku.items():
            data = data + bytes(width - len(data))
            for i in range(width):
                if data[i] != default[i]:
                    sku_patches[sku][offset + i] = data[i]

    header = struct.pack("<16sIIQIIIIIIIIIHHH6x", guid_bytes(SIGNATURE), FORMAT_VERSION, 0, 0, 0, 0,
                         token_table, ex_map, guid_table, string_table, size_table, sku_table, name_table,
                         count, len(ex_tokens), len(guids))
    out[:HEADER_SIZE] = header
    return out, zeroed_length, sku_patches


def all_sku_image(database, zeroed_length, patches, skus):
    """The database with its lengths set, followed by one delta record for every SKU other
    than the default, empty ones included."""
    image = bytearray(database)
    image_length = len(database)
    for sku in skus:
        if sku == 0:
            continue
        entries = b"".join(struct.pack("<I", off | byte << 24) for off, byte in sorted(patches[sku].items()))
        image += bytes(align(len(image), 8) - len(image))
        image += struct.pack("<QQI", sku, 0, 20 + len(entries)) + entries
    struct.pack_into("<I", image, 20, image_length)
    struct.pack_into("<I", image, 32, len(image))
    struct.pack_into("<I", image, 36, zeroed_length)
    return bytes(image)


def build(desc):
    skus = sorted({0} | {number(s, "skus") for s in desc.get("skus", [])})
    guid_names = desc.get("guids", {})
    premem = desc.get("premem", {"tokens": []}).get("tokens", [])
    boot = desc.get("boot", {"tokens": []}).get("tokens", [])
    desc.setdefault("premem", {"tokens": premem})
    desc.setdefault("boot", {"tokens": boot})
    check_database(desc, premem, "premem", bool(desc.get("hii_in_premem")))
    check_database(desc, boot, "boot", True)
    if len(premem) > PREMEM_TOKEN_LIMIT:
        raise DescriptionError("premem: %d tokens, at most %d fit the callback HOB" % (len(premem), PREMEM_TOKEN_LIMIT))
    if len(premem) + len(boot) > 0xFFFF:
        raise DescriptionError("more than 65535 tokens in both databases")
    images = []
    for which, tokens, first in (("premem", premem, 1), ("boot", boot, len(premem) + 1)):
        data, zeroed, patches = build_database(desc, which, tokens, first, guid_names, skus)
        image = all_sku_image(data, zeroed, patches, skus)
        if which == "premem":
            if len(data) + zeroed > HOB_DATA_LIMIT:
                raise DescriptionError("premem: the database and its zeroed area take %d bytes, above the HOB's %d"
                                       % (len(data) + zeroed, HOB_DATA_LIMIT))
            if len(image) > HOB_DATA_LIMIT:
                raise DescriptionError("premem: the all-SKU image takes %d bytes, above the HOB's %d"
                                       % (len(image), HOB_DATA_LIMIT))
        images.append(image)
    return images[0], images[1]


#
# Reading an image back.
#


class Database:
    """A database image as the readers see it: every rule of the format, in Python."""

    def __init__(self, image, first_number=1):
        self.image = bytes(image)
        if guid_text(self.image[0:16]) != SIGNATURE:
            raise ValueError("not a configuration database (signature)")
        (self.version, self.image_length, self.current_sku, self.all_sku_length, self.zeroed_length,
         self.token_table, self.ex_map, self.guid_table, self.string_table, self.size_table,
         self.sku_table, self.name_table, self.token_count, self.ex_count,
         self.guid_count) = struct.unpack_from("<IIQIIIIIIIIIHHH", self.image, 16)
        if self.version != FORMAT_VERSION:
            raise ValueError("format version %d" % self.version)
        self.first_number = first_number
        self.db = bytearray(self.image[:self.image_length]) + bytearray(self.zeroed_length)

    def entry(self, local):
        return struct.unpack_from("<I", self.db, self.token_table + 4 * local)[0]

    def datum(self, local):
        return (self.entry(local) >> 24) & 0xF

    def kind(self, local):
        return self.entry(local) & 0xD0000000

    def offset(self, local):
        return self.entry(local) & 0x20EFFFFF

    def size_entry_offset(self, local):
        pointers = sum(1 for i in range(local) if self.datum(i) == 0)
        return self.size_table + 4 * pointers

    def max_size(self, local):
        return struct.unpack_from("<H", self.db, self.size_entry_offset(local))[0]

    def size(self, local):
        datum = self.datum(local)
        if datum:
            return datum
        max_size, current = struct.unpack_from("<HH", self.db, self.size_entry_offset(local))
        return max_size if self.kind(local) == KIND["vpd"] else current

    def guid(self, index):
        return guid_text(self.db[self.guid_table + 16 * index:self.guid_table + 16 * index + 16])

    def cstring(self, at, wide=False):
        end = at
        if wide:
            while self.db[end:end + 2] != b"\0\0":
                end += 2
            return self.db[at:end].decode("utf-16-le")
        while self.db[end]:
            end += 1
        return self.db[at:end].decode("ascii")

    def variable_head(self, local):
        name, default, gi, var_offset, attributes, prop = struct.unpack_from("<IIHHIH", self.db, self.offset(local))
        return {"name": self.cstring(self.string_table + name, wide=True), "default": default,
                "vendor": self.guid(gi), "offset": var_offset, "attributes": attributes, "property": prop}

    def value_place(self, local, variables=None, vpd_base=None):
        """Database offset of the value (VPD: the VPD-area offset); HII reads apply variables
        {(name, vendor): bytes} into the default place first, as the readers do."""
        kind, offset = self.kind(local), self.offset(local)
        if kind == KIND["data"]:
            return offset
        if kind == KIND["string"]:
            return self.string_table + struct.unpack_from("<I", self.db, offset)[0]
        if kind == KIND["vpd"]:
            return ("vpd", struct.unpack_from("<I", self.db, offset)[0])
        head = self.variable_head(local)
        place = head["default"]
        if kind == KIND["hii_string"]:
            place = self.string_table + struct.unpack_from("<I", self.db, place)[0]
        data = (variables or {}).get((head["name"], head["vendor"]))
        if data is not None:
            size = self.datum(local)
            if size and head["offset"] + size <= len(data):
                self.db[place:place + size] = data[head["offset"]:head["offset"] + size]
            elif not size and head["offset"] <= len(data):
                n = min(self.max_size(local), len(data) - head["offset"])
                self.db[place:place + n] = data[head["offset"]:head["offset"] + n]
        return place

    def value(self, local, variables=None):
        place = self.value_place(local, variables)
        if isinstance(place, tuple):
            return place
        size = self.size(local) if self.datum(local) == 0 else self.datum(local)
        data = bytes(self.db[place:place + size])
        return data if self.datum(local) == 0 else int.from_bytes(data, "little")

    def ex_entries(self):
        return [struct.unpack_from("<IHH", self.db, self.ex_map + 8 * i) for i in range(self.ex_count)]

    def lookup(self, guid, ex):
        for ex_number, token, gi in self.ex_entries():
            if ex_number == ex and self.guid(gi) == guid.upper():
                return token
        return 0

    def numbered_walk(self):
        return list(range(self.first_number, self.first_number + self.token_count - self.ex_count))

    def ex_walk(self, guid):
        return [ex for ex, _, gi in self.ex_entries() if self.guid(gi) == guid.upper()]

    def spaces(self):
        out = []
        for _, _, gi in self.ex_entries():
            if self.guid(gi) not in out:
                out.append(self.guid(gi))
        return out

    def name(self, local):
        if not self.name_table:
            return None
        space, name = struct.unpack_from("<II", self.db, self.name_table + 8 * local)
        return (self.cstring(self.string_table + space), self.cstring(self.string_table + name))

    def info_type(self, local):
        datum = self.datum(local)
        if datum == 1:
            return "BOOL" if self.entry(local) & BOOLEAN_BIT else "8"
        return {2: "16", 4: "32", 8: "64", 0: "PTR"}[datum]

    def skus(self):
        n = struct.unpack_from("<Q", self.db, self.sku_table)[0]
        return [struct.unpack_from("<Q", self.db, self.sku_table + 8 + 8 * i)[0] for i in range(n)]

    def sku_records(self):
        out = []
        offset = align(self.image_length, 8)
        while offset < self.all_sku_length:
            sku, reference, length = struct.unpack_from("<QQI", self.image, offset)
            entries = [struct.unpack_from("<I", self.image, offset + 20 + 4 * i)[0] for i in range((length - 20) // 4)]
            out.append((sku, reference, [(e & 0xFFFFFF, e >> 24) for e in entries]))
            offset = align(offset + length, 8)
        return out

    def apply_sku(self, sku):
        for record_sku, reference, entries in self.sku_records():
            if record_sku == sku and reference == 0:
                for offset, byte in entries:
                    self.db[offset] = byte
                self.current_sku = sku
                struct.pack_into("<Q", self.db, 24, sku)
                return True
        return False


def dump(image, premem_count=0):
    db = Database(image, premem_count + 1)
    lines = ["database: %d bytes, zeroed %d, all-SKU %d, %d tokens (%d ex), %d GUIDs, names %s" % (
        db.image_length, db.zeroed_length, db.all_sku_length, db.token_count, db.ex_count, db.guid_count,
        "on" if db.name_table else "off")]
    ex_of = {token: (ex, gi) for ex, token, gi in db.ex_entries()}
    for local in range(db.token_count):
        number_ = db.first_number + local
        name = db.name(local)
        value = db.value(local)
        text = value.hex() if isinstance(value, bytes) else ("vpd+%#x" % value[1] if isinstance(value, tuple)
                                                             else "%#x" % value)
        ex = ex_of.get(number_)
        lines.append("  %#06x %-4s size %-4d %s%s = %s" % (
            number_, db.info_type(local), db.size(local), "%s.%s " % name if name else "",
            "[%s %#x] " % (db.guid(ex[1]), ex[0]) if ex else "", text))
    lines.append("SKUs: %s" % ", ".join("%#x" % s for s in db.skus()))
    for sku, reference, entries in db.sku_records():
        lines.append("  record SKU %#x (from %#x): %d bytes" % (sku, reference, len(entries)))
    return "\n".join(lines)


def facts(image, first_number=1, sku=None):
    """Every value, size, type, name and walk of an image as plain lines, the form the C++
    reader's test writes too (VPD values as the offset into the VPD area)."""
    db = Database(image, first_number)
    if sku is not None:
        db.apply_sku(sku)
    lines = []
    for local in range(db.token_count):
        value = db.value(local)
        if isinstance(value, tuple):
            text = "vpd+%x" % value[1]
        elif isinstance(value, bytes):
            text = value.hex()
        else:
            text = "%x" % value
        name = db.name(local)
        lines.append("token %d %s %d %s %s" % (first_number + local, db.info_type(local), db.size(local), text,
                                              "%s.%s" % name if name else "-"))
    for ex, token, gi in db.ex_entries():
        lines.append("ex %s %x %d" % (db.guid(gi), ex, token))
    lines.append("numbered %s" % " ".join(str(n) for n in db.numbered_walk()))
    for space in db.spaces():
        lines.append("space %s %s" % (space, " ".join("%x" % e for e in db.ex_walk(space))))
    return "\n".join(lines) + "\n"


def main(argv):
    try:
        if len(argv) == 5 and argv[1] == "build":
            with open(argv[2]) as f:
                desc = json.load(f)
            premem, boot = build(desc)
            for path, data in ((argv[3], premem), (argv[4], boot)):
                with open(path, "wb") as f:
                    f.write(data)
            return 0
        if len(argv) in (3, 4) and argv[1] == "dump":
            with open(argv[2], "rb") as f:
                print(dump(f.read(), int(argv[3], 0) if len(argv) == 4 else 0))
            return 0
        if len(argv) in (4, 5) and argv[1] == "facts":
            with open(argv[2], "rb") as f:
                sys.stdout.write(facts(f.read(), int(argv[3], 0), int(argv[4], 0) if len(argv) == 5 else None))
            return 0
    except DescriptionError as error:
        sys.stderr.write("%s: %s\n" % (argv[2], error))
        return 1
    except (OSError, ValueError, KeyError) as error:
        sys.stderr.write("%s: %s\n" % (argv[2] if len(argv) > 2 else "PcdDatabase", error))
        return 1
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
