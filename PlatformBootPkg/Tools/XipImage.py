#!/usr/bin/env python3
"""A PE32+ image laid out as it lies in memory, for modules that run in place.

    XipImage.py IN OUT

Every section's data is put at its virtual address (zero-filled up to its virtual size,
sections without file data among them), FileAlignment becomes SectionAlignment and the
file is SizeOfImage bytes long: file offsets equal addresses, so a loader that loads the
image onto itself moves nothing. The linker's output does not guarantee this even with
equal alignments: a section of zero-initialised data has no file data, and the sections
after it then lie lower in the file than in memory.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Tools"))
import PeImage  # noqa: E402


def xip(data):
    pe, optional, _, table = PeImage.pe_layout(data)
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    section_alignment = struct.unpack_from("<I", data, optional + 32)[0]
    image_size = struct.unpack_from("<I", data, optional + 56)[0]
    headers_size = struct.unpack_from("<I", data, optional + 60)[0]
    if section_alignment == 0 or image_size % section_alignment or table + 40 * sections > headers_size:
        raise PeImage.ImageError("inconsistent image layout")
    if headers_size > len(data) or image_size > 64 << 20:
        raise PeImage.ImageError("image headers or size out of range")
    out = bytearray(image_size)
    out[:headers_size] = data[:headers_size]
    struct.pack_into("<I", out, optional + 36, section_alignment)
    for index in range(sections):
        header = table + 40 * index
        virtual_size, address, raw_size, raw_pointer = struct.unpack_from("<IIII", data, header + 8)
        extent = (virtual_size + section_alignment - 1) // section_alignment * section_alignment
        if address < headers_size or address + max(extent, raw_size) > image_size:
            raise PeImage.ImageError("section %d outside the image" % index)
        copied = min(raw_size, extent if virtual_size else raw_size)
        if raw_pointer + copied > len(data):
            raise PeImage.ImageError("section %d data outside the file" % index)
        out[address:address + copied] = data[raw_pointer:raw_pointer + copied]
        struct.pack_into("<II", out, header + 16, max(extent, raw_size), address)
    return bytes(out)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    try:
        with open(argv[1], "rb") as source:
            out = xip(source.read())
    except (PeImage.ImageError, struct.error, OSError) as error:
        sys.stderr.write("XipImage.py: %s\n" % error)
        return 1
    with open(argv[2], "wb") as sink:
        sink.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
