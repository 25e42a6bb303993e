#!/usr/bin/env python3
"""Checks with pefile that each compiled test image is a PE32 for i386 with a .text section
and an import table, plus what each image is there for (exports of ordinals.dll, the size of
big_text.exe's .text). Prints one line per image; exits 1 on the first broken expectation.

    check_images.py IMAGE...
"""
import os
import sys

import pefile

MIB = 1 << 20


def fail(image, why):
    print(f"check_images: {image}: {why}", file=sys.stderr)
    sys.exit(1)


def section(pe, name):
    for s in pe.sections:
        if s.Name.rstrip(b"\0") == name:
            return s
    return None


def check(path):
    image = os.path.basename(path)
    pe = pefile.PE(path)
    if pe.FILE_HEADER.Machine != 0x14C:
        fail(image, f"machine {pe.FILE_HEADER.Machine:#x}, not i386")
    if pe.OPTIONAL_HEADER.Magic != 0x10B:
        fail(image, f"optional header magic {pe.OPTIONAL_HEADER.Magic:#x}, not PE32")
    if pe.FILE_HEADER.SizeOfOptionalHeader != 224:
        fail(image, "optional header is not 224 bytes")
    text = section(pe, b".text")
    if text is None or text.Misc_VirtualSize == 0 or text.SizeOfRawData == 0:
        fail(image, "no .text section with data")
    imports = getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])
    if not imports or not all(entry.imports for entry in imports):
        fail(image, "no import table, or a module without functions")
    modules = [entry.dll.decode("ascii") for entry in imports]

    if image == "ordinals.dll":
        if not pe.FILE_HEADER.Characteristics & 0x2000:
            fail(image, "not flagged as a DLL")
        exports = pe.DIRECTORY_ENTRY_EXPORT
        if exports.struct.Base != 3:
            fail(image, f"ordinal base {exports.struct.Base}, not 3")
        by_ordinal = {s.ordinal: s.name for s in exports.symbols}
        if by_ordinal.get(9, b"") is not None or by_ordinal.get(12, b"") is not None:
            fail(image, "ordinals 9 and 12 are not ordinal-only exports")
        if by_ordinal.get(5) != b"crc_block" or by_ordinal.get(13) != b"ordinals_version":
            fail(image, "named exports missing")
    if image == "big_text.exe" and text.Misc_VirtualSize < MIB:
        fail(image, f".text VirtualSize {text.Misc_VirtualSize:#x} is below 1 MiB")
    if image == "shapes_O2.exe" and "libstdc++-6.dll" not in modules:
        fail(image, "does not import the C++ runtime")
    if image == "console_clang.exe" and section(pe, b".reloc") is None:
        fail(image, "lld wrote no .reloc")

    print(f"{image}: {os.path.getsize(path)} bytes, .text VirtualSize {text.Misc_VirtualSize:#x},"
          f" {len(pe.sections)} sections, imports {', '.join(modules)}")


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    for path in sys.argv[1:]:
        check(path)


if __name__ == "__main__":
    main()
