#!/usr/bin/env python3
"""Reads the HOB list that the DXE IPL stand-in prints (README.md, "HOB list text"), from
a hosted run's output or a virtual machine's debug log alike.

    HobText.py LOG      prints the status-code records, one "type value instance" a line
"""

import re
import sys

FIELD = re.compile(r"([a-z0-9-]+)=(\S+)")


def number(text):
    if re.fullmatch(r"0[xX][0-9a-fA-F]+", text):
        return int(text, 16)
    return int(text) if text.isdigit() else text


def fields(line):
    return {key: number(value) for key, value in FIELD.findall(line)}


def parse(text):
    """{"hobs": [{"kind", fields...}], "log": fields of STATUS-CODE-LOG or None,
    "records": [(type, value, instance)], "complete": END line seen, "at": list address}."""
    result = {"hobs": [], "log": None, "records": [], "complete": False, "at": None}
    inside = False
    for line in text.splitlines():
        if line.startswith("HOB-LIST BEGIN"):
            result = {"hobs": [], "log": None, "records": [], "complete": False, "at": fields(line).get("at")}
            inside = True
        elif not inside:
            continue
        elif line.startswith("HOB-LIST END"):
            result["complete"] = fields(line).get("count") == len(result["hobs"])
            inside = False
        elif line.startswith("HOB "):
            words = line.split()
            hob = {"kind": words[2] if len(words) > 2 and "=" not in words[2] else "other"}
            hob.update(fields(line))
            result["hobs"].append(hob)
        elif line.startswith("STATUS-CODE-LOG "):
            result["log"] = fields(line)
        elif line.startswith("STATUS-CODE "):
            f = fields(line)
            result["records"].append((f["type"], f["value"], f["instance"]))
    return result


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], encoding="latin-1") as source:
        parsed = parse(source.read())
    for record in parsed["records"]:
        print("0x%08x 0x%08x %d" % record)
    return 0 if parsed["complete"] else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
