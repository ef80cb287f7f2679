#!/usr/bin/env python3
"""The forms-package generator read back by an independent IFR reader, and its refusals."""

import glob
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
GENERATOR = os.path.join(HERE, "..", "HiiFormPackage.py")
sys.path.insert(0, os.path.join(HERE, ".."))
from HiiStringPackageTest import read_packages  # noqa: E402

# Fixed parts of the opcodes the generator may write, from the UEFI IFR layouts:
# opcode -> (name, format of the fields behind the 2-byte header).
QUESTION = "HHHHHB"  # prompt, help, question id, varstore id, offset, flags
LAYOUTS = {
    0x01: ("form", "HH"),
    0x02: ("subtitle", "HHB"),
    0x03: ("text", "HHH"),
    0x05: ("oneof", QUESTION + "B"),
    0x06: ("checkbox", QUESTION + "B"),
    0x07: ("numeric", QUESTION + "B"),
    0x08: ("password", QUESTION + "HH"),
    0x09: ("option", "HBB"),
    0x0A: ("suppressif", ""),
    0x0B: ("locked", ""),
    0x0C: ("action", QUESTION + "H"),
    0x0D: ("reset", "HHH"),
    0x0E: ("formset", "16sHHB"),
    0x0F: ("goto", QUESTION),
    0x10: ("nosubmitif", "H"),
    0x11: ("inconsistentif", "H"),
    0x12: ("eqidval", "HH"),
    0x17: ("not", ""),
    0x19: ("grayoutif", ""),
    0x1A: ("date", QUESTION + "B"),
    0x1B: ("time", QUESTION + "B"),
    0x1C: ("string", QUESTION + "BBB"),
    0x23: ("orderedlist", QUESTION + "BB"),
    0x24: ("varstore", "16sHH"),
    0x29: ("end", ""),
    0x46: ("true", ""),
    0x47: ("false", ""),
    0x5B: ("default", "HB"),
    0x5C: ("defaultstore", "HH"),
    0x5F: ("guid", "16s"),
    0x61: ("modal", ""),
    0x63: ("warningif", "HB"),
}
VALUE_WIDTHS = {0: 1, 1: 2, 2: 4, 3: 8, 4: 1, 5: 3, 6: 4, 7: 2}
EXTENSION_GUID = uuid.UUID("0F0B1735-87A0-4193-B266-538C38AF48CE").bytes_le


def read_forms(data):
    """Reads a length-prefixed array holding one forms package into a tree of
    {"name", "fields", "raw", "children"} records, checking every length and scope."""
    (total,) = struct.unpack_from("<I", data, 0)
    assert total == len(data), (total, len(data))
    (word,) = struct.unpack_from("<I", data, 4)
    length, kind = word & 0xFFFFFF, word >> 24
    assert kind == 0x02 and 4 + length == total, (kind, length, total)
    package = data[4:4 + length]
    root = {"name": "package", "children": []}
    stack = [root]
    pos = 4
    while pos < length:
        assert pos + 2 <= length, "opcode header past the package"
        op, size = package[pos], package[pos + 1] & 0x7F
        scope = package[pos + 1] >> 7
        assert size >= 2 and pos + size <= length, (op, size, pos)
        raw = package[pos:pos + size]
        assert op in LAYOUTS, f"unexpected opcode {op:#x}"
        name, fmt = LAYOUTS[op]
        fixed = struct.calcsize("<" + fmt)
        assert 2 + fixed <= size, (name, size)
        record = {"name": name, "fields": struct.unpack_from("<" + fmt, raw, 2), "raw": raw, "children": []}
        tail = raw[2 + fixed:]
        if name in ("oneof", "numeric"):
            width = 1 << (record["fields"][6] & 3)
            assert len(tail) == 3 * width, (name, len(tail), width)
            record["range"] = [int.from_bytes(tail[i * width:(i + 1) * width], "little") for i in range(3)]
        elif name in ("option", "default"):
            assert len(tail) == VALUE_WIDTHS[record["fields"][-1]], (len(tail), record["fields"])
            record["value"] = int.from_bytes(tail, "little")
        elif name == "formset":
            count = record["fields"][3] & 3
            assert len(tail) == 16 * count, (len(tail), count)
            record["classes"] = [str(uuid.UUID(bytes_le=tail[i * 16:(i + 1) * 16])).upper() for i in range(count)]
        elif name == "varstore":
            assert tail.endswith(b"\0") and b"\0" not in tail[:-1]
            record["store"] = tail[:-1].decode("ascii")
        elif name == "goto":
            assert len(tail) in (2, 4, 20, 22), len(tail)
            record["target"] = tail
        elif name == "guid":
            record["extension"] = tail
        else:
            assert not tail, (name, tail)
        if name == "end":
            assert not scope and len(stack) > 1, "end without an open scope"
            stack.pop()
        else:
            stack[-1]["children"].append(record)
            if scope:
                stack.append(record)
        pos += size
    assert len(stack) == 1, "unclosed scope"
    return root


def walk(node):
    for child in node["children"]:
        yield child
        yield from walk(child)


STRINGS = 'language en-US "English"\n2 STR_TITLE en-US "Title"\n3 STR_HELP en-US "Help"\n4 STR_A en-US "A"\n'
GUID = "5E1B6F2A-3C4D-4E5F-8A9B-0C1D2E3F4A5B"


class FormsGenerator(unittest.TestCase):
    def generate(self, forms, strings=STRINGS):
        with tempfile.TemporaryDirectory() as tmp:
            paths = {n: os.path.join(tmp, n) for n in ("T.forms", "T.strings", "T.h", "T.cpp", "raw.bin")}
            with open(paths["T.forms"], "w", encoding="utf-8") as f:
                f.write(forms)
            with open(paths["T.strings"], "w", encoding="utf-8") as f:
                f.write(strings)
            run = subprocess.run([sys.executable, GENERATOR, paths["T.forms"], "--strings", paths["T.strings"],
                                  "--name", "T", "--header", paths["T.h"], "--output", paths["T.cpp"],
                                  "--binary", paths["raw.bin"]], capture_output=True, text=True)
            if run.returncode != 0:
                return run, None, None
            with open(paths["T.h"], encoding="utf-8") as f:
                header = f.read()
            with open(paths["raw.bin"], "rb") as f:
                return run, header, f.read()

    def test_every_kind_reads_back(self):
        forms = f"""
formset guid={GUID} title=STR_TITLE help=STR_HELP class=93039971-8545-4B04-B45E-32EB8326040E const=TheGuid
  defaultstore id=0 prompt=STR_A
  varstore id=0x1000 guid={GUID} name=Data size=64
  subclass value=3
  form id=1 title=STR_TITLE const=FirstForm
    banner title=STR_A line=2 align=right
    label number=0x1000 const=Start
    goto form=2 id=0x10 prompt=STR_A flags=callback|reset
    goto formset={GUID} id=0x11 prompt=STR_A form=3 question=4 devicepath=STR_HELP
    oneof id=0x12 varstore=0x1000 offset=0 prompt=STR_A width=2
      option text=STR_A value=513 default
      option text=STR_A type=date value=0x0C1F07E8
    end
    suppressif true
      checkbox id=0x13 varstore=0x1000 offset=2 prompt=STR_A default manufacturing
    end
    grayoutif false
      numeric id=0x14 varstore=0x1000 offset=4 prompt=STR_A width=4 min=1 max=99 step=2 display=hex
    end
    string id=0x15 varstore=0x1000 offset=8 prompt=STR_A min=1 max=8 multiline
    label number=0xFFFF
  end
  form id=2 title=STR_A
    modal
    locked
  end
end
"""
        run, header, data = self.generate(forms)
        self.assertEqual(run.returncode, 0, run.stderr)
        tree = read_forms(data)
        [formset] = tree["children"]
        self.assertEqual(formset["name"], "formset")
        self.assertEqual(formset["classes"], ["93039971-8545-4B04-B45E-32EB8326040E"])
        self.assertEqual(formset["fields"][1:3], (2, 3))
        names = [r["name"] for r in walk(tree)]
        self.assertEqual(names, ["formset", "defaultstore", "varstore", "guid", "form", "guid", "guid", "goto",
                                 "goto", "oneof", "option", "option", "suppressif", "true", "checkbox",
                                 "grayoutif", "false", "numeric", "string", "guid", "form", "modal", "locked"])
        records = list(walk(tree))
        self.assertEqual(records[2]["store"], "Data")
        self.assertEqual(records[3]["extension"], bytes([4, 3, 0]))               # subclass 3
        self.assertEqual(records[5]["extension"], bytes([1, 4, 0, 2, 0, 2]))      # banner
        self.assertEqual(records[6]["extension"], bytes([0, 0x00, 0x10]))         # label
        self.assertEqual(records[7]["fields"][5], 0x14)
        self.assertEqual(records[7]["target"], struct.pack("<H", 2))
        self.assertEqual(len(records[8]["raw"]), 35)
        self.assertEqual(records[9]["range"], [0, 0, 0])
        self.assertEqual([records[10]["value"], records[11]["value"]], [513, 0x0C1F07E8])
        self.assertEqual(records[10]["fields"][1], 0x10)
        self.assertEqual(records[14]["fields"][6], 0x03)
        self.assertEqual(records[17]["range"], [1, 99, 2])
        self.assertEqual(records[17]["fields"][6], 0x22)
        self.assertEqual(records[18]["fields"][6:], (1, 8, 1))
        for line in ("inline constexpr EFI_GUID TheGuid = {0x5E1B6F2A,", "constexpr EFI_FORM_ID FirstForm = 0x1;",
                     "constexpr UINT16 Start = 0x1000;", f"constexpr UINTN THiiFormsSize = {len(data)};"):
            self.assertIn(line, header)

    def test_checks_sit_in_their_questions_scope(self):
        run, _, data = self.generate(f"""formset guid={GUID} title=STR_TITLE
  varstore id=1 guid={GUID} name=V size=4
  form id=1 title=STR_A
    numeric id=5 varstore=1 prompt=STR_A scope
      inconsistentif error=STR_A question=5 value=3
      end
      warningif error=STR_HELP timeout=9 true
      end
    end
    suppressif question=5 value=2 not
      text prompt=STR_A
    end
  end
end
""")
        self.assertEqual(run.returncode, 0, run.stderr)
        tree = read_forms(data)
        numeric = next(r for r in walk(tree) if r["name"] == "numeric")
        inconsistent, warning = numeric["children"]
        self.assertEqual((inconsistent["name"], inconsistent["fields"]), ("inconsistentif", (4,)))
        self.assertEqual([(c["name"], c["fields"]) for c in inconsistent["children"]], [("eqidval", (5, 3))])
        self.assertEqual((warning["name"], warning["fields"]), ("warningif", (3, 9)))
        self.assertEqual([c["name"] for c in warning["children"]], ["true"])
        suppress = next(r for r in walk(tree) if r["name"] == "suppressif")
        self.assertEqual([c["name"] for c in suppress["children"]], ["eqidval", "not", "text"])
        run, _, _ = self.generate(f"formset guid={GUID} title=STR_TITLE\n  form id=1 title=STR_A\n"
                                  "    nosubmitif error=STR_A true\n    end\n  end\nend\n")
        self.assertIn("T.forms:3:", run.stderr)

    def test_defaults_of_any_store_sit_in_their_questions_scope(self):
        run, _, data = self.generate(f"""formset guid={GUID} title=STR_TITLE
  varstore id=1 guid={GUID} name=V size=4
  form id=1 title=STR_A
    numeric id=5 varstore=1 prompt=STR_A width=2 scope
      default store=2 value=0x1234
    end
    oneof id=6 varstore=1 offset=2 prompt=STR_A
      option text=STR_A value=1
      default store=0x4000 value=1
    end
  end
end
""")
        self.assertEqual(run.returncode, 0, run.stderr)
        defaults = [(r["fields"], r["value"]) for r in walk(read_forms(data)) if r["name"] == "default"]
        self.assertEqual(defaults, [((2, 3), 0x1234), ((0x4000, 0), 1)])
        run, _, _ = self.generate(f"formset guid={GUID} title=STR_TITLE\n  form id=1 title=STR_A\n"
                                  "    default store=2 value=1\n  end\nend\n")
        self.assertIn("T.forms:3:", run.stderr)

    def test_the_gotos_have_their_four_lengths(self):
        body = "\n".join(f"    goto {g} prompt=STR_A" for g in (
            "form=1 id=1", "form=1 id=2 question=1", f"formset={GUID} id=3", f"formset={GUID} id=4 devicepath=STR_A"))
        run, _, data = self.generate(f"formset guid={GUID} title=STR_TITLE\n  form id=1 title=STR_A\n{body}\n"
                                     "  end\nend\n")
        self.assertEqual(run.returncode, 0, run.stderr)
        gotos = [r for r in walk(read_forms(data)) if r["name"] == "goto"]
        self.assertEqual([len(g["raw"]) for g in gotos], [15, 17, 33, 35])

    def test_bad_sources_fail_at_their_line(self):
        head = f"formset guid={GUID} title=STR_TITLE\n  form id=1 title=STR_A\n"
        tail = "  end\nend\n"
        cases = {
            "unknown symbol": (head + "    text prompt=STR_NOPE\n" + tail, 3),
            "duplicate question id": (head + "    action id=5 prompt=STR_A\n    action id=5 prompt=STR_A\n" + tail, 4),
            "unclosed scope": (head + "    suppressif true\n    text prompt=STR_A\n" + tail, 1),
            "wrong size": ("size bytes=10\n" + head + tail, 1),
            "end without scope": (head + tail + "end\n", 5),
            "unknown field": (head + "    text prompt=STR_A colour=red\n" + tail, 3),
            "goto to a missing form": (head + "    goto form=9 id=1 prompt=STR_A\n" + tail, 3),
            "offset past the varstore": (f"formset guid={GUID} title=STR_TITLE\n"
                                         f"  varstore id=1 guid={GUID} name=V size=4\n  form id=1 title=STR_A\n"
                                         "    numeric id=2 varstore=1 offset=2 prompt=STR_A width=4\n" + tail, 4),
            "undeclared varstore": (head + "    checkbox id=2 varstore=7 prompt=STR_A\n" + tail, 3),
            "statement outside a form": (f"formset guid={GUID} title=STR_TITLE\n  text prompt=STR_A\nend\n", 2),
            "value too wide": (head + "    oneof id=2 prompt=STR_A\n      option text=STR_A value=256\n    end\n"
                               + tail, 4),
            "one-of without options": (head + "    oneof id=2 prompt=STR_A\n    end\n" + tail, 3),
        }
        for why, (text, line) in cases.items():
            with self.subTest(why):
                run, _, _ = self.generate(text)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(f"T.forms:{line}:", run.stderr)

    def test_stated_size_is_checked(self):
        source = f"formset guid={GUID} title=STR_TITLE\n  form id=1 title=STR_A\n  end\nend\n"
        _, _, data = self.generate(source)
        run, _, again = self.generate(f"size bytes={len(data) - 4}\n" + source)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(again, data)

    def test_every_forms_source_of_the_tree_reads_back(self):
        sources = glob.glob(os.path.join(ROOT, "**", "*.forms"), recursive=True)
        sources = [s for s in sources if os.sep + "build" + os.sep not in s]
        self.assertTrue(sources)
        for forms in sources:
            with self.subTest(os.path.relpath(forms, ROOT)):
                strings = forms[:-len(".forms")] + ".strings"
                if not os.path.exists(strings):
                    # Several forms sources of one image may share its one strings source.
                    beside = glob.glob(os.path.join(os.path.dirname(forms), "*.strings"))
                    if len(beside) == 1:
                        strings = beside[0]
                with open(forms, encoding="utf-8") as f, open(strings, encoding="utf-8") as g:
                    run, _, data = self.generate(f.read(), g.read())
                self.assertEqual(run.returncode, 0, run.stderr)
                tree = read_forms(data)
                self.assertTrue(all(r["name"] == "formset" for r in tree["children"]))
                # Every prompt names a string of the package.
                ids = set(next(iter(read_packages(self.strings_array(strings)).values()))[1])
                for record in walk(tree):
                    if record["name"] in ("text", "subtitle", "action", "checkbox", "goto", "oneof", "numeric",
                                          "string", "password", "date", "time", "orderedlist", "reset"):
                        self.assertIn(record["fields"][0], ids, record["name"])

    def strings_array(self, path):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "raw.bin")
            subprocess.run([sys.executable, os.path.join(HERE, "..", "HiiStringPackage.py"), path, "--name", "S",
                            "--header", os.path.join(tmp, "S.h"), "--output", os.path.join(tmp, "S.cpp"),
                            "--binary", out], check=True)
            with open(out, "rb") as f:
                return f.read()


if __name__ == "__main__":
    unittest.main()
