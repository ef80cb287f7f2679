#!/usr/bin/env python3
"""Builds an HII forms package (IFR) from a forms source and the image's strings source.

Input: a forms source (format in Tools/README.md) and the strings source(s) of the
same image, read with the string-package generator's own parser, so every prompt
names a string symbol and its id cannot drift from the string package. Output:
  --header   a C++ header: the package array's declaration and size, and the
             constants that the source names with const=.
  --output   a C++ source: the package array.
  --binary   optionally, the raw package array.

The package array has the form that HiiPackagesAdd takes: a UINT32 holding the
array's total length (the field included), then one UEFI forms package.
"""

import argparse
import re
import struct
import sys
import uuid

import HiiStringPackage

EFI_HII_PACKAGE_FORMS = 0x02
MAX_OPCODE_LENGTH = 0x7F
MAX_PACKAGE_LENGTH = 0xFFFFFF

# Opcodes.
FORM, SUBTITLE, TEXT, ONE_OF, CHECKBOX, NUMERIC, PASSWORD, ONE_OF_OPTION = 0x01, 0x02, 0x03, 0x05, 0x06, 0x07, 0x08, 0x09
SUPPRESS_IF, ACTION, RESET_BUTTON, FORM_SET, REF = 0x0A, 0x0C, 0x0D, 0x0E, 0x0F
GRAY_OUT_IF, DATE, TIME, STRING, ORDERED_LIST, VARSTORE, END = 0x19, 0x1A, 0x1B, 0x1C, 0x23, 0x24, 0x29
TRUE_OP, FALSE_OP, DEFAULTSTORE, GUID_OP = 0x46, 0x47, 0x5C, 0x5F
DEFAULT = 0x5B
NO_SUBMIT_IF, INCONSISTENT_IF, EQ_ID_VAL, NOT_OP, WARNING_IF = 0x10, 0x11, 0x12, 0x17, 0x63
QUESTION_KINDS = ("checkbox", "numeric", "oneof", "string", "password", "date", "time", "orderedlist", "action")

# The GUID opcodes of labels, banners, class and subclass carry this GUID; byte 18 is
# the extend code.
EXTENSION_GUID = "0F0B1735-87A0-4193-B266-538C38AF48CE"
EXTEND_LABEL, EXTEND_BANNER, EXTEND_CLASS, EXTEND_SUBCLASS = 0, 1, 3, 4

QUESTION_FLAGS = {"readonly": 0x01, "callback": 0x04, "reset": 0x10, "reconnect": 0x40, "optionsonly": 0x80}
VALUE_TYPES = {"u8": (0, 1), "u16": (1, 2), "u32": (2, 4), "u64": (3, 8), "bool": (4, 1), "time": (5, 3),
               "date": (6, 4), "string": (7, 2)}
WIDTH_BITS = {1: 0, 2: 1, 4: 2, 8: 3}
DISPLAY = {"dec": 0x00, "udec": 0x10, "hex": 0x20}
ALIGN = {"left": 0, "center": 1, "right": 2}

IDENT = r"[A-Za-z_][A-Za-z0-9_]*"


class SourceError(Exception):
    pass


def guid_bytes(text, where):
    if not re.fullmatch(r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}", text):
        raise SourceError(f"{where}: {text} is not a GUID (8-4-4-4-12 digits)")
    return uuid.UUID(text).bytes_le


class Line:
    """One source line: its keyword, its key=value fields and its bare words."""

    def __init__(self, where, word, fields, flags):
        self.where = where
        self.word = word
        self.fields = fields
        self.flags = flags
        self.used = set()

    def _take(self, key):
        self.used.add(key)
        return self.fields.get(key)

    def has(self, key):
        self.used.add(key)
        return key in self.fields

    def number(self, key, bits, default=None):
        text = self._take(key)
        if text is None:
            if default is None:
                raise SourceError(f"{self.where}: {self.word} needs {key}=")
            return default
        if not re.fullmatch(r"\d+|0[xX][0-9A-Fa-f]+", text):
            raise SourceError(f"{self.where}: {key}={text} is not a number")
        value = int(text, 0)
        if value >= 1 << bits:
            raise SourceError(f"{self.where}: {key}={text} does not fit in {bits} bits")
        return value

    def choice(self, key, table, default=None):
        text = self._take(key)
        if text is None:
            if default is None:
                raise SourceError(f"{self.where}: {self.word} needs {key}=")
            return default
        if text not in table:
            raise SourceError(f"{self.where}: {key}={text} is not one of {', '.join(map(str, table))}")
        return table[text]

    def guid(self, key):
        text = self._take(key)
        if text is None:
            raise SourceError(f"{self.where}: {self.word} needs {key}=")
        return guid_bytes(text, self.where)

    def text(self, key, default=None):
        text = self._take(key)
        if text is None and default is None:
            raise SourceError(f"{self.where}: {self.word} needs {key}=")
        return default if text is None else text

    def flag(self, word):
        self.used.add("#" + word)
        return word in self.flags

    def question_flags(self):
        text = self._take("flags")
        if text is None:
            return 0
        value = 0
        for part in text.split("|"):
            if part in QUESTION_FLAGS:
                value |= QUESTION_FLAGS[part]
            elif re.fullmatch(r"\d+|0[xX][0-9A-Fa-f]+", part) and int(part, 0) <= 0xFF:
                value |= int(part, 0)
            else:
                raise SourceError(f"{self.where}: flags={text}: {part} is not a question flag "
                                  f"({', '.join(QUESTION_FLAGS)} or a number)")
        return value

    def finish(self):
        for key in self.fields:
            if key not in self.used:
                raise SourceError(f"{self.where}: {self.word} has no field {key}=")
        for word in self.flags:
            if "#" + word not in self.used:
                raise SourceError(f"{self.where}: {self.word} does not take '{word}'")


class Scope:
    def __init__(self, kind, where, line_number):
        self.kind = kind
        self.where = where
        self.value_type = None  # one-of and ordered list: the options' default type


class FormsSource:
    """Reads a forms source line by line and emits its IFR as it goes."""

    def __init__(self, strings):
        self.strings = strings  # a HiiStringPackage.StringsSource
        self.ops = bytearray()
        self.scopes = []
        self.constants = []  # (kind, name, value, where)
        self.stated_size = None
        self.question_ids = {}  # id -> where, within the current form set
        self.form_ids = {}  # id -> where, within the current form set
        self.gotos = []  # (form id, where) to check when the form set closes
        self.varstores = {}  # id -> (size, where)
        self.formsets = 0

    # Helpers ---------------------------------------------------------------------------
    def string_id(self, line, key, default=None):
        text = line.text(key, default)
        if text == "0":
            return 0
        if not re.fullmatch(IDENT, text):
            raise SourceError(f"{line.where}: {key}={text} is not a string symbol")
        if text not in self.strings.symbols:
            raise SourceError(f"{line.where}: {text} is not a string of the strings source")
        return self.strings.symbols[text]

    def emit(self, line, opcode, body, scope=False):
        length = 2 + len(body)
        if length > MAX_OPCODE_LENGTH:
            raise SourceError(f"{line.where}: the opcode is {length} bytes, more than {MAX_OPCODE_LENGTH}")
        self.last_op_at = len(self.ops)
        self.ops += bytes([opcode, length | (0x80 if scope else 0)]) + body

    def constant(self, line, kind, value):
        name = line.text("const", "")
        if name:
            if not re.fullmatch(IDENT, name):
                raise SourceError(f"{line.where}: const={name} is not a C++ name")
            if any(c[1] == name for c in self.constants):
                raise SourceError(f"{line.where}: const={name} is already used")
            self.constants.append((kind, name, value, line.where))

    def inside(self, line, *kinds):
        current = self.scopes[-1].kind if self.scopes else None
        # Conditions are transparent: what they hold belongs to the scope around them.
        for scope in reversed(self.scopes):
            if scope.kind not in ("suppressif", "grayoutif"):
                current = scope.kind
                break
        if current not in kinds:
            where = f"inside {current}" if current else "outside every scope"
            raise SourceError(f"{line.where}: {line.word} cannot stand {where}")
        return current

    def open(self, line, kind):
        self.scopes.append(Scope(kind, line.where, 0))

    def question_header(self, line, storage=True):
        prompt = self.string_id(line, "prompt")
        help_id = self.string_id(line, "help", "0")
        qid = line.number("id", 16)
        if qid != 0:
            if qid in self.question_ids:
                raise SourceError(f"{line.where}: question id {qid:#x} is already used at "
                                  f"{self.question_ids[qid]}")
            self.question_ids[qid] = line.where
        varstore = line.number("varstore", 16, 0) if storage else 0
        offset = line.number("offset", 16, 0) if storage else 0
        flags = line.question_flags()
        self.constant(line, "EFI_QUESTION_ID", qid)
        return struct.pack("<HHHHHB", prompt, help_id, qid, varstore, offset, flags), varstore, offset

    def check_storage(self, line, varstore, offset, width):
        if varstore == 0:
            return
        if varstore not in self.varstores:
            raise SourceError(f"{line.where}: varstore {varstore:#x} is not declared in this form set")
        size = self.varstores[varstore][0]
        if offset + width > size:
            raise SourceError(f"{line.where}: offset {offset:#x} + {width} bytes runs past varstore "
                              f"{varstore:#x} ({size} bytes)")

    def range_width(self, line):
        return line.choice("width", {"1": 1, "2": 2, "4": 4, "8": 8}, 1)

    # Lines -----------------------------------------------------------------------------
    def handle(self, line):
        word = line.word
        handler = getattr(self, "line_" + word, None)
        if handler is None:
            raise SourceError(f"{line.where}: unknown line '{word}'")
        handler(line)
        if line.word in QUESTION_KINDS and line.flag("scope"):
            # A question with a scope holds checks (and anything else) up to its end.
            if line.word not in ("oneof", "orderedlist"):
                self.ops[self.last_op_at + 1] |= 0x80
                self.open(line, "question")
        line.finish()

    def line_size(self, line):
        if self.stated_size is not None:
            raise SourceError(f"{line.where}: the size is stated twice")
        self.stated_size = (line.number("bytes", 24), line.where)

    def line_formset(self, line):
        if self.scopes:
            raise SourceError(f"{line.where}: a form set cannot stand inside {self.scopes[-1].kind}")
        guid_text = line.text("guid")
        body = guid_bytes(guid_text, line.where)
        body += struct.pack("<HH", self.string_id(line, "title"), self.string_id(line, "help", "0"))
        classes = line.text("class", "")
        class_list = [c for c in classes.split(",") if c] if classes else []
        if len(class_list) > 3:
            raise SourceError(f"{line.where}: a form set has at most three class GUIDs")
        body += bytes([len(class_list)]) + b"".join(guid_bytes(c, line.where) for c in class_list)
        name = line.text("const", "")
        if name:
            if not re.fullmatch(IDENT, name):
                raise SourceError(f"{line.where}: const={name} is not a C++ name")
            self.constants.append(("EFI_GUID", name, guid_text, line.where))
        self.emit(line, FORM_SET, body, scope=True)
        self.open(line, "formset")
        self.question_ids, self.form_ids, self.gotos, self.varstores = {}, {}, [], {}
        self.formsets += 1

    def line_defaultstore(self, line):
        self.inside(line, "formset")
        self.emit(line, DEFAULTSTORE, struct.pack("<HH", self.string_id(line, "prompt"), line.number("id", 16)))

    def line_varstore(self, line):
        self.inside(line, "formset")
        vid = line.number("id", 16)
        if vid == 0:
            raise SourceError(f"{line.where}: varstore id 0 means no storage")
        if vid in self.varstores:
            raise SourceError(f"{line.where}: varstore {vid:#x} is already declared at {self.varstores[vid][1]}")
        size = line.number("size", 16)
        name = line.text("name")
        if not re.fullmatch(IDENT, name):
            raise SourceError(f"{line.where}: name={name} is not a varstore name")
        self.varstores[vid] = (size, line.where)
        self.constant(line, "EFI_VARSTORE_ID", vid)
        self.emit(line, VARSTORE, line.guid("guid") + struct.pack("<HH", vid, size) + name.encode("ascii") + b"\0")

    def extension(self, line, code, data):
        self.emit(line, GUID_OP, guid_bytes(EXTENSION_GUID, line.where) + bytes([code]) + data)

    def line_class(self, line):
        self.inside(line, "formset", "form")
        self.extension(line, EXTEND_CLASS, struct.pack("<H", line.number("value", 16)))

    def line_subclass(self, line):
        self.inside(line, "formset", "form")
        self.extension(line, EXTEND_SUBCLASS, struct.pack("<H", line.number("value", 16)))

    def line_form(self, line):
        self.inside(line, "formset")
        fid = line.number("id", 16)
        if fid == 0:
            raise SourceError(f"{line.where}: form id 0 is reserved")
        if fid in self.form_ids:
            raise SourceError(f"{line.where}: form {fid:#x} is already defined at {self.form_ids[fid]}")
        self.form_ids[fid] = line.where
        self.constant(line, "EFI_FORM_ID", fid)
        self.emit(line, FORM, struct.pack("<HH", fid, self.string_id(line, "title")), scope=True)
        self.open(line, "form")

    def line_modal(self, line):
        self.inside(line, "form")
        self.emit(line, 0x61, b"")

    def line_locked(self, line):
        self.inside(line, "form")
        self.emit(line, 0x0B, b"")

    def line_label(self, line):
        self.inside(line, "form")
        number = line.number("number", 16)
        self.constant(line, "UINT16", number)
        self.extension(line, EXTEND_LABEL, struct.pack("<H", number))

    def line_banner(self, line):
        self.inside(line, "form")
        title = self.string_id(line, "title")
        self.extension(line, EXTEND_BANNER, struct.pack("<HHB", title, line.number("line", 16),
                                                       line.choice("align", ALIGN)))

    def line_subtitle(self, line):
        self.inside(line, "form")
        body = struct.pack("<HHB", self.string_id(line, "prompt"), self.string_id(line, "help", "0"),
                           line.number("flags", 8, 0))
        scope = line.flag("scope")
        self.emit(line, SUBTITLE, body, scope=scope)
        if scope:
            self.open(line, "subtitle")

    def line_text(self, line):
        self.inside(line, "form", "subtitle")
        self.emit(line, TEXT, struct.pack("<HHH", self.string_id(line, "prompt"), self.string_id(line, "help", "0"),
                                          self.string_id(line, "text", "0")))

    def line_reset(self, line):
        self.inside(line, "form", "subtitle")
        self.emit(line, RESET_BUTTON, struct.pack("<HHH", self.string_id(line, "prompt"),
                                                  self.string_id(line, "help", "0"), line.number("default", 16, 0)))

    def line_action(self, line):
        self.inside(line, "form", "subtitle")
        header, _, _ = self.question_header(line, storage=False)
        self.emit(line, ACTION, header + struct.pack("<H", self.string_id(line, "config", "0")))

    def line_goto(self, line):
        self.inside(line, "form", "subtitle")
        header, _, _ = self.question_header(line, storage=False)
        form = line.number("form", 16, 0)
        if line.has("formset"):
            body = header + struct.pack("<HH", form, line.number("question", 16, 0)) + line.guid("formset")
            if line.has("devicepath"):
                body += struct.pack("<H", self.string_id(line, "devicepath"))
        else:
            if form == 0:
                raise SourceError(f"{line.where}: goto needs form= (or formset=)")
            self.gotos.append((form, line.where))
            body = header + struct.pack("<H", form)
            if line.has("question"):
                body += struct.pack("<H", line.number("question", 16))
        self.emit(line, REF, body)

    def line_checkbox(self, line):
        self.inside(line, "form", "subtitle")
        header, varstore, offset = self.question_header(line)
        self.check_storage(line, varstore, offset, 1)
        flags = (0x01 if line.flag("default") else 0) | (0x02 if line.flag("manufacturing") else 0)
        self.emit(line, CHECKBOX, header + bytes([flags]))

    def ranged(self, line, opcode, kind):
        header, varstore, offset = self.question_header(line)
        width = self.range_width(line)
        self.check_storage(line, varstore, offset, width)
        flags = WIDTH_BITS[width] | line.choice("display", DISPLAY, 0)
        limit = 1 << (8 * width)
        values = [line.number(key, 8 * width, default) for key, default in
                  (("min", 0), ("max", limit - 1 if kind == "numeric" else 0), ("step", 0))]
        fmt = {1: "B", 2: "H", 4: "I", 8: "Q"}[width]
        self.emit(line, opcode, header + bytes([flags]) + struct.pack("<" + fmt * 3, *values), scope=kind != "numeric")
        return width

    def line_numeric(self, line):
        self.inside(line, "form", "subtitle")
        self.ranged(line, NUMERIC, "numeric")

    def line_oneof(self, line):
        self.inside(line, "form", "subtitle")
        width = self.ranged(line, ONE_OF, "oneof")
        self.open(line, "oneof")
        self.scopes[-1].value_type = {1: "u8", 2: "u16", 4: "u32", 8: "u64"}[width]
        self.scopes[-1].options = 0

    def line_orderedlist(self, line):
        self.inside(line, "form", "subtitle")
        header, varstore, offset = self.question_header(line)
        containers = line.number("max", 8)
        value_type = line.text("type", "u8")
        if value_type not in VALUE_TYPES:
            raise SourceError(f"{line.where}: type={value_type} is not one of {', '.join(VALUE_TYPES)}")
        self.check_storage(line, varstore, offset, containers * VALUE_TYPES[value_type][1])
        flags = (0x01 if line.flag("unique") else 0) | (0x02 if line.flag("noempty") else 0)
        self.emit(line, ORDERED_LIST, header + bytes([containers, flags]), scope=True)
        self.open(line, "orderedlist")
        self.scopes[-1].value_type = value_type
        self.scopes[-1].options = 0

    def line_option(self, line):
        self.inside(line, "oneof", "orderedlist")
        owner = next(s for s in reversed(self.scopes) if s.kind in ("oneof", "orderedlist"))
        value_type = line.text("type", owner.value_type)
        if value_type not in VALUE_TYPES:
            raise SourceError(f"{line.where}: type={value_type} is not one of {', '.join(VALUE_TYPES)}")
        code, width = VALUE_TYPES[value_type]
        value = line.number("value", 8 * width)
        flags = (0x10 if line.flag("default") else 0) | (0x20 if line.flag("manufacturing") else 0)
        self.emit(line, ONE_OF_OPTION, struct.pack("<HBB", self.string_id(line, "text"), flags, code) +
                  value.to_bytes(width, "little"))
        owner.options += 1

    def line_default(self, line):
        # A question's default for one default store (a DEFAULT opcode in its scope); the
        # value's type is the options' one inside a one-of or ordered list, else u64 unless
        # type= names another.
        self.inside(line, "question", "oneof", "orderedlist")
        owner = self.scopes[-1]
        value_type = line.text("type", owner.value_type or "u64")
        if value_type not in VALUE_TYPES:
            raise SourceError(f"{line.where}: type={value_type} is not one of {', '.join(VALUE_TYPES)}")
        code, width = VALUE_TYPES[value_type]
        value = line.number("value", 8 * width)
        self.emit(line, DEFAULT, struct.pack("<HB", line.number("store", 16), code) + value.to_bytes(width, "little"))

    def line_string(self, line):
        self.inside(line, "form", "subtitle")
        header, varstore, offset = self.question_header(line)
        low, high = line.number("min", 8, 0), line.number("max", 8)
        if low > high:
            raise SourceError(f"{line.where}: min is above max")
        self.check_storage(line, varstore, offset, 2 * high)
        self.emit(line, STRING, header + bytes([low, high, 0x01 if line.flag("multiline") else 0]))

    def line_password(self, line):
        self.inside(line, "form", "subtitle")
        header, varstore, offset = self.question_header(line)
        low, high = line.number("min", 16, 0), line.number("max", 16)
        if low > high:
            raise SourceError(f"{line.where}: min is above max")
        self.check_storage(line, varstore, offset, 2 * high)
        self.emit(line, PASSWORD, header + struct.pack("<HH", low, high))

    def line_date(self, line):
        self.inside(line, "form", "subtitle")
        header, varstore, offset = self.question_header(line)
        self.check_storage(line, varstore, offset, 4)
        self.emit(line, DATE, header + bytes([line.number("dateflags", 8, 0)]))

    def line_time(self, line):
        self.inside(line, "form", "subtitle")
        header, varstore, offset = self.question_header(line)
        self.check_storage(line, varstore, offset, 3)
        self.emit(line, TIME, header + bytes([line.number("timeflags", 8, 0)]))

    def expression(self, line):
        """true, false, or question= value= (the question's value equals the number),
        each negated by the bare word not."""
        if line.has("question"):
            qid, value = line.number("question", 16), line.number("value", 16)
            body = [(EQ_ID_VAL, struct.pack("<HH", qid, value))]
        elif line.flag("true") and line.flag("false"):
            raise SourceError(f"{line.where}: {line.word} takes true or false, not both")
        elif line.flag("true"):
            body = [(TRUE_OP, b"")]
        elif line.flag("false"):
            body = [(FALSE_OP, b"")]
        else:
            raise SourceError(f"{line.where}: {line.word} needs true, false or question= value=")
        if line.flag("not"):
            body.append((NOT_OP, b""))
        return body

    def condition(self, line, opcode, kind):
        self.inside(line, "form", "subtitle", "oneof", "orderedlist", "question")
        expression = self.expression(line)
        self.emit(line, opcode, b"", scope=True)
        for code, body in expression:
            self.emit(line, code, body)
        self.open(line, kind)

    def check(self, line, opcode, extra):
        if not self.scopes or self.scopes[-1].kind not in ("question", "oneof", "orderedlist"):
            raise SourceError(f"{line.where}: {line.word} stands inside a question's scope (question ... scope)")
        expression = self.expression(line)
        self.emit(line, opcode, struct.pack("<H", self.string_id(line, "error")) + extra, scope=True)
        for code, body in expression:
            self.emit(line, code, body)
        self.open(line, "check")

    def line_nosubmitif(self, line):
        self.check(line, NO_SUBMIT_IF, b"")

    def line_inconsistentif(self, line):
        self.check(line, INCONSISTENT_IF, b"")

    def line_warningif(self, line):
        self.check(line, WARNING_IF, bytes([line.number("timeout", 8, 0)]))

    def line_suppressif(self, line):
        self.condition(line, SUPPRESS_IF, "suppressif")

    def line_grayoutif(self, line):
        self.condition(line, GRAY_OUT_IF, "grayoutif")

    def line_end(self, line):
        if not self.scopes:
            raise SourceError(f"{line.where}: end without an open scope")
        scope = self.scopes.pop()
        if scope.kind in ("oneof", "orderedlist") and scope.options == 0:
            raise SourceError(f"{scope.where}: {scope.kind} without options")
        if scope.kind == "formset":
            for form, where in self.gotos:
                if form not in self.form_ids:
                    raise SourceError(f"{where}: goto to form {form:#x}, which this form set lacks")
        self.emit(line, END, b"")

    # The whole source ------------------------------------------------------------------
    def finish(self, filename):
        if self.scopes:
            scope = self.scopes[-1]
            raise SourceError(f"{scope.where}: {scope.kind} is not closed by end")
        if self.formsets == 0:
            raise SourceError(f"{filename}: no form set")
        package = self.package()
        if self.stated_size is not None and self.stated_size[0] != len(package):
            raise SourceError(f"{self.stated_size[1]}: the package is {len(package)} bytes, "
                              f"not the {self.stated_size[0]} stated")
        return package

    def package(self):
        length = 4 + len(self.ops)
        if length > MAX_PACKAGE_LENGTH:
            raise SourceError(f"the forms package is {length} bytes, more than a package can hold")
        return struct.pack("<I", length | (EFI_HII_PACKAGE_FORMS << 24)) + bytes(self.ops)


def split_line(raw, where):
    words = raw.split()
    fields = {}
    flags = []
    for word in words[1:]:
        if "=" in word:
            key, _, value = word.partition("=")
            if not re.fullmatch(r"[a-z]+", key) or not value:
                raise SourceError(f"{where}: '{word}' is not key=value")
            if key in fields:
                raise SourceError(f"{where}: {key}= given twice")
            fields[key] = value
        else:
            flags.append(word)
    return Line(where, words[0], fields, flags)


def parse(text, filename, strings):
    forms = FormsSource(strings)
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        forms.handle(split_line(line, f"{filename}:{number}"))
    return forms, forms.finish(filename)


def package_array(package):
    return struct.pack("<I", 4 + len(package)) + package


def write_header(forms, array, size):
    out = ["// Generated by Tools/HiiFormPackage.py; do not edit.", "#pragma once", "", "#include <Uefi.h>",
           "#include <Uefi/UefiHii.h>", "", "// UINT32 total length, then one forms package.",
           f'extern "C" const UINT8 {array}[];', f"constexpr UINTN {array}Size = {size};"]
    if forms.constants:
        out.append("")
    for kind, name, value, _ in forms.constants:
        if kind == "EFI_GUID":
            out.append(f"inline constexpr EFI_GUID {name} = {HiiStringPackage.guid_initialiser(value)};")
        else:
            out.append(f"constexpr {kind} {name} = {value:#x};")
    return "\n".join(out) + "\n"


def write_source(array, data, header_name):
    return "\n".join(["// Generated by Tools/HiiFormPackage.py; do not edit.", f'#include "{header_name}"', "",
                      f'extern "C" alignas(4) const UINT8 {array}[] = {{', HiiStringPackage.c_bytes(data), "};"]) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", help="forms source file")
    parser.add_argument("--strings", nargs="+", required=True, help="the image's strings source files")
    parser.add_argument("--name", required=True, help="base name of the generated symbols")
    parser.add_argument("--header", required=True, help="header to write")
    parser.add_argument("--output", required=True, help="C++ source to write")
    parser.add_argument("--binary", help="also write the raw package array to this file")
    args = parser.parse_args(argv)
    try:
        texts = []
        for path in args.strings:
            with open(path, encoding="utf-8") as f:
                texts.append((f.read(), path))
        strings = HiiStringPackage.parse_many(texts)
    except HiiStringPackage.SourceError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    try:
        with open(args.source, encoding="utf-8") as f:
            forms, package = parse(f.read(), args.source, strings)
        data = package_array(package)
        array = f"{args.name}HiiForms"
        header = write_header(forms, array, len(data))
        source = write_source(array, data, args.header.replace("\\", "/").split("/")[-1])
    except SourceError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    HiiStringPackage.write_outputs(args, header, source, data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
