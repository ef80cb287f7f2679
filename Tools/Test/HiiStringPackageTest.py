#!/usr/bin/env python3
"""Round trip of the HII string-package generator through an independent reader."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "..", "HiiStringPackage.py")
sys.path.insert(0, os.path.join(HERE, ".."))
import HiiStringPackage  # noqa: E402


def read_packages(data):
    """Reads a length-prefixed array of UEFI string packages: {language: {id: text}}
    plus each package's language-name id. Written from the UEFI HII string-package
    layout, not from the generator; it accepts only the UCS-2 string and END blocks,
    the ones every firmware HII database implements."""
    (total,) = struct.unpack_from("<I", data, 0)
    assert total == len(data), (total, len(data))
    offset = 4
    result = {}
    while offset < total:
        (word,) = struct.unpack_from("<I", data, offset)
        length, kind = word & 0xFFFFFF, word >> 24
        assert kind == 0x04 and offset + length <= total
        package = data[offset:offset + length]
        header_size, info_offset = struct.unpack_from("<II", package, 4)
        (name_id,) = struct.unpack_from("<H", package, 44)
        end = package.index(b"\0", 46)
        assert header_size == end + 1
        language = package[46:end].decode("ascii")
        strings = {}
        sid = 1
        pos = info_offset
        while True:
            block = package[pos]
            if block == 0x00:
                pos += 1
                break
            if block == 0x14:
                stop = pos + 1
                while package[stop:stop + 2] != b"\0\0":
                    stop += 2
                strings[sid] = package[pos + 1:stop].decode("utf-16-le")
                sid += 1
                pos = stop + 2
            else:
                # Firmware HII databases refuse a package list over any other block.
                raise AssertionError(f"block type {block:#x} is not allowed")
        assert pos == length, (pos, length)
        result[language] = (name_id, strings)
        offset += length
    return result


SOURCE = r'''
# two languages, a gap, an escape set and a string only one language has
language en-US "English"
language fr-FR "Fran\u00e7ais"
2   STR_HELLO      en-US  "Hello %H%s%N\r\n"
2   STR_HELLO      fr-FR  "Bonjour %H%s%N\r\n"
3   STR_QUOTE      en-US  "say \"hi\"\tback\\"
0x10 STR_SIXTEEN   en-US  "sixteen"
700 STR_FAR        en-US  "far away"
700 STR_FAR        fr-FR  "loin"
'''


class RoundTrip(unittest.TestCase):
    def generate(self, text):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "Sample.strings")
            with open(src, "w", encoding="utf-8") as f:
                f.write(text)
            paths = [os.path.join(tmp, n) for n in ("SampleStrings.h", "SampleStrings.cpp", "raw.bin")]
            run = subprocess.run([sys.executable, GENERATOR, src, "--name", "Sample", "--header", paths[0],
                                  "--output", paths[1], "--binary", paths[2]],
                                 capture_output=True, text=True)
            if run.returncode != 0:
                return run, None, None
            with open(paths[0], encoding="utf-8") as f:
                header = f.read()
            with open(paths[2], "rb") as f:
                data = f.read()
            return run, header, data

    def test_every_string_comes_back_by_id(self):
        run, header, data = self.generate(SOURCE)
        self.assertEqual(run.returncode, 0, run.stderr)
        packages = read_packages(data)
        self.assertEqual(list(packages), ["en-US", "fr-FR"])
        name_id, en = packages["en-US"]
        self.assertEqual(name_id, 1)
        # Every id up to the highest is present; the ones the language lacks are empty.
        self.assertEqual(sorted(en), list(range(1, 701)))
        self.assertEqual({k: v for k, v in en.items() if v},
                         {1: "English", 2: "Hello %H%s%N\r\n", 3: 'say "hi"\tback\\',
                          16: "sixteen", 700: "far away"})
        _, fr = packages["fr-FR"]
        self.assertEqual(sorted(fr), list(range(1, 701)))
        self.assertEqual({k: v for k, v in fr.items() if v},
                         {1: "Fran\u00e7ais", 2: "Bonjour %H%s%N\r\n", 700: "loin"})
        self.assertEqual((fr[3], fr[16]), ("", ""))
        for line in ("constexpr UINT16 STR_HELLO = 2;", "constexpr UINT16 STR_SIXTEEN = 16;",
                     "constexpr UINT16 STR_FAR = 700;", 'extern "C" const UINT8 SampleHiiStrings[];',
                     f"constexpr UINTN SampleHiiStringsSize = {len(data)};"):
            self.assertIn(line, header)

    def test_several_sources_make_one_package_and_clash_across_files(self):
        with tempfile.TemporaryDirectory() as tmp:
            files = {"A.strings": 'language en-US "English"\n2 STR_A en-US "a"\n',
                     "B.strings": '5 STR_B en-US "b"\n',
                     "C.strings": '2 STR_C en-US "clash"\n'}
            for name, text in files.items():
                with open(os.path.join(tmp, name), "w", encoding="utf-8") as f:
                    f.write(text)

            def run(*names):
                out = [os.path.join(tmp, n) for n in ("S.h", "S.cpp", "raw.bin")]
                done = subprocess.run([sys.executable, GENERATOR, *[os.path.join(tmp, n) for n in names],
                                       "--name", "S", "--header", out[0], "--output", out[1],
                                       "--binary", out[2]], capture_output=True, text=True)
                data = open(out[2], "rb").read() if done.returncode == 0 else None
                return done, data

            done, data = run("A.strings", "B.strings")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(read_packages(data)["en-US"][1], {1: "English", 2: "a", 3: "", 4: "", 5: "b"})
            done, _ = run("A.strings", "C.strings")
            self.assertNotEqual(done.returncode, 0)
            self.assertIn("C.strings:1", done.stderr)

    def test_gaps_hold_empty_strings_and_a_language_ends_at_its_last_id(self):
        text = ('language en-US "English"\nlanguage de-DE "Deutsch"\n2 STR_A en-US "a"\n'
                '2 STR_A de-DE "ah"\n65535 STR_B en-US "b"\n')
        _, _, data = self.generate(text)
        packages = read_packages(data)
        _, en = packages["en-US"]
        self.assertEqual(len(en), 65535)
        self.assertEqual((en[2], en[3], en[65534], en[65535]), ("a", "", "", "b"))
        # The second language lacks the last id: its package ends before it.
        self.assertEqual(packages["de-DE"][1], {1: "Deutsch", 2: "ah"})

    def test_bad_sources_are_refused(self):
        cases = {
            "no language": '2 STR_A en-US "a"\n',
            "id 1 is reserved": 'language en-US "E"\n1 STR_A en-US "a"\n',
            "id above 65535": 'language en-US "E"\n65536 STR_A en-US "a"\n',
            "undeclared language": 'language en-US "E"\n2 STR_A de-DE "a"\n',
            "symbol reused": 'language en-US "E"\n2 STR_A en-US "a"\n3 STR_A en-US "b"\n',
            "two texts": 'language en-US "E"\n2 STR_A en-US "a"\n2 STR_A en-US "b"\n',
            "unknown escape": 'language en-US "E"\n2 STR_A en-US "a\\q"\n',
            "unquoted": 'language en-US "E"\n2 STR_A en-US a\n',
            "not UCS-2": 'language en-US "E"\n2 STR_A en-US "\U0001F600"\n',
            "row of unknown symbol": 'table T t symbol\nlanguage en-US "E"\nrow STR_B f\n',
            "row with bad GUID": 'table T t guidptr\nlanguage en-US "E"\n2 STR_A en-US "a"\nrow STR_A 1234\n',
        }
        for why, text in cases.items():
            with self.subTest(why):
                run, _, _ = self.generate(text)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn("error:", run.stderr)

    def test_table_rows_take_their_ids_from_the_strings(self):
        text = ('include <Library/Sample.h>\n'
                'table Entry mTable guidptr symbol number end {0, nullptr, nullptr, 0}\n'
                'language en-US "english"\n'
                '5 STR_LOADED en-US "LoadedImage"\n'
                '2 STR_PATH en-US "DevicePath"\n'
                'row STR_LOADED 5B1B31A1-9562-11D2-8E3F-00A0C969723B DumpLoaded 7\n'
                'row STR_PATH 09576E91-6D3F-11D2-8E39-00A0C969723B - 0x10\n')
        src = HiiStringPackage.parse(text, "t")
        cpp = HiiStringPackage.write_source(src, "SampleHiiStrings", "SampleStrings.h")
        header = HiiStringPackage.write_header(src, "SampleHiiStrings")
        self.assertIn("{STR_LOADED, &mTableGuid0, DumpLoaded, 7},", cpp)
        self.assertIn("{STR_PATH, &mTableGuid1, nullptr, 0x10},", cpp)
        self.assertIn("{0, nullptr, nullptr, 0},", cpp)
        self.assertIn("{0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}", cpp)
        self.assertIn("extern Entry mTable[3];", header)
        self.assertIn("constexpr UINTN mTableRows = 2;", header)
        self.assertIn("#include <Library/Sample.h>", header)

    def test_rows_go_to_the_latest_table(self):
        text = ('table Entry mFirst guidptr\n'
                'language en-US "english"\n'
                '2 STR_A en-US "a"\n'
                '3 STR_B en-US "b"\n'
                'row STR_A 5B1B31A1-9562-11D2-8E3F-00A0C969723B\n'
                'table Entry mSecond guidptr end {0, nullptr}\n'
                'row STR_B 09576E91-6D3F-11D2-8E39-00A0C969723B\n'
                'row STR_A -\n')
        src = HiiStringPackage.parse(text, "t")
        cpp = HiiStringPackage.write_source(src, "SampleHiiStrings", "SampleStrings.h")
        header = HiiStringPackage.write_header(src, "SampleHiiStrings")
        first = cpp[cpp.index("Entry mFirst[]"):cpp.index("Entry mSecond[]")]
        second = cpp[cpp.index("Entry mSecond[]"):]
        self.assertIn("{STR_A, &mFirstGuid0},", first)
        self.assertNotIn("STR_B", first)
        self.assertIn("{STR_B, &mSecondGuid0},", second)
        self.assertIn("{STR_A, nullptr},", second)
        self.assertIn("{0, nullptr},", second)
        self.assertIn("extern Entry mFirst[1];", header)
        self.assertIn("extern Entry mSecond[3];", header)
        self.assertIn("constexpr UINTN mSecondRows = 2;", header)
        run, _, _ = self.generate('table E t symbol\ntable E t symbol\nlanguage en-US "E"\n')
        self.assertNotEqual(run.returncode, 0)


if __name__ == "__main__":
    unittest.main()
