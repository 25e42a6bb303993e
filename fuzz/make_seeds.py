#!/usr/bin/python3
"""Writes the seed corpora of the fuzz harnesses.

fuzz/corpus/run/: minimal PE32 images (headers, a short .text, an import table, an export
table), each a few hundred bytes of real structure, plus a copy of examples/hello.exe.
fuzz/corpus/decoder/: short runs of x86 code covering prefixes, the two-byte map and the
longest operand forms, plus the start of hello.exe's .text.

Run from anywhere: fuzz/make_seeds.py. The output is deterministic.
"""

import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
HELLO = os.path.join(ROOT, "examples", "hello.exe")

FILE_ALIGNMENT = 0x200
SECTION_ALIGNMENT = 0x1000
E_LFANEW = 0x80


def align(value, to):
    return (value + to - 1) // to * to


class Blob:
    """Bytes of one section, laid out front to back; offsets become RVAs."""

    def __init__(self, rva):
        self.rva = rva
        self.data = bytearray()

    def put(self, raw, alignment=4):
        self.data.extend(b"\0" * (align(len(self.data), alignment) - len(self.data)))
        at = self.rva + len(self.data)
        self.data.extend(raw)
        return at

    def patch_u32(self, rva, value):
        struct.pack_into("<I", self.data, rva - self.rva, value)


def add_imports(blob, modules, time_stamps=None):
    """modules: [(dll name, [(hint, name) or ordinal entry as int])]. Returns (dir rva, size, iat rvas)."""
    count = len(modules)
    directory = blob.put(b"\0" * (20 * (count + 1)))
    iat_of = {}
    for index, (dll, functions) in enumerate(modules):
        entries = []
        for f in functions:
            if isinstance(f, int):
                entries.append(f)  # an import by ordinal: top bit set
            else:
                hint, name = f
                entries.append(blob.put(struct.pack("<H", hint) + name.encode() + b"\0", 2))
        lookup = blob.put(b"".join(struct.pack("<I", e) for e in entries + [0]))
        iat = blob.put(b"".join(struct.pack("<I", e) for e in entries + [0]))
        for i, f in enumerate(functions):
            iat_of[(dll, f if isinstance(f, int) else f[1])] = iat + 4 * i
        name = blob.put(dll.encode() + b"\0", 1)
        stamp = time_stamps[index] if time_stamps else 0
        offset = directory - blob.rva + 20 * index
        struct.pack_into("<IIIII", blob.data, offset, lookup, stamp, 0, name, iat)
    return directory, 20 * (count + 1), iat_of


def add_exports(blob, dll, base, functions, named, time_stamp):
    """functions: function RVAs; named: [(name, index into functions)], sorted by name."""
    # The linker's order: directory, the three arrays, then the strings.
    directory = blob.put(b"\0" * 40)
    address_of_functions = blob.put(b"".join(struct.pack("<I", f) for f in functions))
    address_of_names = blob.put(b"\0" * (4 * len(named)))
    address_of_ordinals = blob.put(b"".join(struct.pack("<H", i) for _, i in named), 2)
    name = blob.put(dll.encode() + b"\0", 1)
    for index, (function_name, _) in enumerate(named):
        blob.patch_u32(address_of_names + 4 * index, blob.put(function_name.encode() + b"\0", 1))
    struct.pack_into("<IIHHIIIIIII", blob.data, directory - blob.rva, 0, time_stamp, 0, 0, name,
                     base, len(functions), len(named), address_of_functions, address_of_names,
                     address_of_ordinals)
    return directory, len(blob.data) - (directory - blob.rva)


def section_header(name, virtual_size, rva, raw_size, raw_offset, characteristics):
    return struct.pack("<8sIIIIIIHHI", name.encode(), virtual_size, rva, raw_size, raw_offset,
                       0, 0, 0, 0, characteristics)


def build_image(sections, image_base, directories, dll=False, time_stamp=0):
    """sections: [(name, bytes, virtual_size or None, characteristics)], at consecutive RVAs
    from 1000 and consecutive file offsets from 200; a section with no bytes takes no file room."""
    headers = bytearray(FILE_ALIGNMENT)
    struct.pack_into("<HHHHHHHHH", headers, 0, 0x5A4D, 0x90, 3, 0, 4, 0, 0xFFFF, 0, 0xB8)
    struct.pack_into("<H", headers, 24, 0x40)
    struct.pack_into("<I", headers, 60, E_LFANEW)

    table = bytearray()
    body = bytearray()
    rva = SECTION_ALIGNMENT
    raw = FILE_ALIGNMENT
    code_size = data_size = 0
    for name, data, virtual_size, characteristics in sections:
        raw_size = align(len(data), FILE_ALIGNMENT)
        vsize = virtual_size if virtual_size is not None else len(data)
        table += section_header(name, vsize, rva, raw_size, raw if raw_size else 0, characteristics)
        body += data + b"\0" * (raw_size - len(data))
        if characteristics & 0x20:
            code_size += raw_size
        else:
            data_size += raw_size
        rva += align(max(vsize, 1), SECTION_ALIGNMENT)
        raw += raw_size

    characteristics = 0x2102 if dll else 0x0102
    file_header = struct.pack("<HHIIIHH", 0x014C, len(sections), time_stamp, 0, 0, 224,
                              characteristics)
    optional = struct.pack(
        "<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII",
        0x010B, 2, 38, code_size, data_size, 0, 0x1000, 0x1000, 0x2000, image_base,
        SECTION_ALIGNMENT, FILE_ALIGNMENT, 4, 0, 0, 0, 4, 0, 0, rva, FILE_ALIGNMENT, 0,
        3, 0x0140 if dll else 0, 0x200000, 0x1000, 0x100000, 0x1000, 0, 16)
    data_directory = bytearray(16 * 8)
    for index, (dir_rva, dir_size) in directories.items():
        struct.pack_into("<II", data_directory, 8 * index, dir_rva, dir_size)
    nt = b"PE\0\0" + file_header + optional + data_directory
    assert len(nt) == 248
    headers[E_LFANEW:E_LFANEW + 248] = nt
    at = E_LFANEW + 248
    headers[at:at + len(table)] = table
    return bytes(headers) + bytes(body)


def u32(value):
    return struct.pack("<I", value)


def call_indirect(address):  # call dword ptr [address]
    return b"\xFF\x15" + u32(address)


TEXT = ".text"
RDATA = ".rdata"
CODE = 0x60000020
DATA = 0x40000040


def exe_two_modules():
    image_base = 0x00400000
    rdata = Blob(0x2000)
    directory, size, iat = add_imports(rdata, [
        ("KERNEL32.dll", [(372, "GetModuleHandleA"), (0x11A, "ExitProcess")]),
        ("USER32.dll", [(0x1BD, "MessageBoxA"), 0x80000010]),
    ])
    code = (b"\x55\x8B\xEC\x83\xEC\x08"                        # push ebp; mov ebp, esp; sub esp, 8
            b"\x6A\x00" + call_indirect(image_base + iat[("KERNEL32.dll", "GetModuleHandleA")]) +
            b"\x6A\x00\x6A\x00\x6A\x00\x6A\x00" + call_indirect(image_base + iat[("USER32.dll", "MessageBoxA")]) +
            b"\x33\xC0\x8B\xE5\x5D\xC3")                       # xor eax, eax; mov esp, ebp; pop ebp; ret
    return build_image([(TEXT, code, None, CODE), (RDATA, bytes(rdata.data), None, DATA)],
                       image_base, {1: (directory, size), 12: (iat[("KERNEL32.dll", "GetModuleHandleA")], 8)})


def dll_exports():
    image_base = 0x10000000
    rdata = Blob(0x2000)
    directory, size, iat = add_imports(rdata, [("KERNEL32.dll", [(0x11A, "ExitProcess")])],
                                       time_stamps=[0xFFFFFFFF])
    exports, exports_size = add_exports(rdata, "MYLIB.dll", 1, [0x1000, 0x1010, 0x1020],
                                        [("Alpha", 0), ("Beta", 1)], 0x4A5BC60F)
    code = bytearray()
    code += b"\x8B\x44\x24\x04\x03\x44\x24\x08\xC3"               # Alpha: mov eax, [esp+4]; add eax, [esp+8]; ret
    code += b"\xCC" * (0x10 - len(code))
    code += b"\x56\x8B\x74\x24\x08\x33\xC0\x85\xF6\x74\x02\x8B\x06\x5E\xC3"  # Beta: test and load
    code += b"\xCC" * (0x20 - len(code))
    code += b"\x6A\x00" + call_indirect(image_base + iat[("KERNEL32.dll", "ExitProcess")])
    return build_image([(TEXT, bytes(code), None, CODE), (RDATA, bytes(rdata.data), None, DATA)],
                       image_base, {0: (exports, exports_size), 1: (directory, size)}, dll=True,
                       time_stamp=0x4A5BC60F)


def no_import_table():
    code = b"\x55\x8B\xEC\x33\xC0\x5D\xC3"
    return build_image([(TEXT, code, None, CODE)], 0x00400000, {})


def text_after_textbss():
    # .textbss first (no file data), then .text whose VirtualSize ends inside an instruction;
    # names longer than the report's columns; bound and dated import descriptors.
    image_base = 0x00400000
    rdata = Blob(0x3000)
    directory, size, _ = add_imports(rdata, [
        ("api-ms-win-crt-runtime-l1-1-0.dll", [(0, "_initialize_narrow_environment_with_a_long_tail")]),
        ("msvcrt.dll", [(0x48, "printf"), (0x30, "memcpy")]),
    ], time_stamps=[0x4A5BC60F, 1])
    code = (b"\xF3\xA5\xF3\xF3\xA4\x66\x0F\xB6\xC0\x64\xA1\x00\x00\x00\x00"
            b"\xC7\x84\x88\x78\x56\x34\x12\xEF\xBE\xAD\xDE"        # mov dword ptr [eax+ecx*4+12345678], DEADBEEF
            b"\x0F\x84\x10\x00\x00\x00\xE8\xF0\xFF\xFF\xFF")      # jz, call backwards
    return build_image([(".textbss", b"", 0x1000, 0xE00000A0), (TEXT, code, len(code) - 3, CODE),
                        (RDATA, bytes(rdata.data), None, DATA)],
                       image_base, {1: (directory, size)})


# Decoder seeds: raw code, walked from the first byte.
DECODER_SEEDS = {
    "prologue_epilogue": bytes.fromhex(
        "55 8B EC 83 EC 10 53 56 57 8B 7D 08 8B 75 0C 8B 4D 10 F3 A4 33 C0 5F 5E 5B 8B E5 5D C2 0C 00"),
    "prefix_runs": bytes.fromhex(
        "F3 F3 A4 F2 F3 A6 66 66 90 2E 66 2E 8B 00 F0 FF 00 26 36 64 65 8B 00 "
        "F0 F3 2E 66 67 8B 00 F2 AE 66 AB 67 AC 2E 90 F3 90"),
    "two_byte_map": bytes.fromhex(
        "0F 84 10 00 00 00 0F 85 F0 FF FF FF 0F B6 C0 0F BF 0C 24 0F AF C1 0F 90 C0 0F 9F 45 FC "
        "0F A3 C8 0F BA E0 05 0F A4 C2 04 0F AD D0 0F 31 0F A2 0F C8 0F 01 0D 00 00 00 00 0F FF"),
    "long_operand_forms": bytes.fromhex(
        "C7 84 88 78 56 34 12 EF BE AD DE 81 BC 24 00 01 00 00 FF FF 00 00 "
        "69 84 24 80 00 00 00 10 27 00 00 66 C7 84 24 00 01 00 00 34 12 "
        "67 8B 87 34 12 67 66 8B 00 67 C6 06 34 12 7F 3E 8B 04 25 00 00 00 00"),
    "one_byte_sweep": bytes(range(0x00, 0x100)),
}


def hello_text_start(limit=2048):
    with open(HELLO, "rb") as f:
        image = f.read()
    e_lfanew = struct.unpack_from("<I", image, 60)[0]
    count = struct.unpack_from("<H", image, e_lfanew + 6)[0]
    for i in range(count):
        name, vsize, _, raw_size, raw_offset = struct.unpack_from("<8sIIII", image, e_lfanew + 248 + 40 * i)
        if name.rstrip(b"\0") == b".text":
            return image[raw_offset:raw_offset + min(vsize, raw_size, limit)]
    raise SystemExit("hello.exe has no .text section")


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    run = os.path.join(HERE, "corpus", "run")
    decoder = os.path.join(HERE, "corpus", "decoder")
    for name, build in [("exe_two_modules", exe_two_modules), ("dll_exports", dll_exports),
                        ("no_import_table", no_import_table), ("text_after_textbss", text_after_textbss)]:
        write(run, name, build())
    shutil.copyfile(HELLO, os.path.join(run, "hello.exe"))
    for name, data in DECODER_SEEDS.items():
        write(decoder, name, data)
    write(decoder, "hello_text_start", hello_text_start())


if __name__ == "__main__":
    main()
