#!/usr/bin/env python3
"""pivots_corpus.py OUT_FOLDER: images crafted from the repository's compiled ones, carrying
what those lack: a rich header, a CodeView (RSDS) debug entry, an overlay, a certificate table.

  rich_debug_a.exe   console_O2.exe with a rich header and an RSDS entry (GUID, age 1)
  rich_debug_b.exe   console_Os.exe with the same rich header and GUID (age 2): with a, a pair
                     in rich_header_groups and debug_guid_groups
  overlay.exe        console_O0.exe with bytes appended after its last section's raw data
  certificate.exe    shapes_O2.exe with a WIN_CERTIFICATE appended and named by data directory 4;
                     Authenticode leaves out both and the checksum, so its hash is shapes_O2.exe's
  signed.exe         console_clang.exe signed by osslsigncode with a throwaway self-signed
                     certificate; only where osslsigncode and openssl are installed

The rich header goes where MSVC puts it, at 0x80 after the 64-byte DOS stub; the NT headers and
the section table move forward within SizeOfHeaders to make room. The debug directory and its
record go into the slack of a section's raw data, its VirtualSize grown to cover them. Every
crafted image but signed.exe is the same bytes on every run.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import uuid

IMAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "images")

RICH_AT = 0x80
# (product id << 16 | build, count), as a linker lists the tools of its objects and imports.
RICH_ENTRIES = [(0x00010000, 41), (0x01037809, 12), (0x01047809, 5), (0x01057809, 2),
                (0x00FF7809, 1), (0x01027809, 1)]
GUID = uuid.UUID("5f0c3a1e-7b2d-4c9a-8e61-2d4b9f07a3c5")
PDB_PATH = b"C:\\build\\x\\app.pdb"
OVERLAY = bytes((i * 37 + 11) & 0xFF for i in range(1000))  # not a multiple of 8 on purpose


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


class Image:
    """The offsets of a PE32's headers that the crafting changes."""

    def __init__(self, data):
        self.data = bytearray(data)
        self.e_lfanew = u32(data, 0x3C)
        assert data[self.e_lfanew:self.e_lfanew + 4] == b"PE\0\0"
        self.sections = u16(data, self.e_lfanew + 6)
        optional = self.e_lfanew + 24
        assert u16(data, optional) == 0x10B, "PE32 only"
        self.checksum = optional + 64
        self.directories = optional + 96
        self.table = optional + u16(data, self.e_lfanew + 20)
        self.headers_end = self.table + 40 * self.sections
        self.size_of_headers = u32(data, optional + 60)
        self.section_alignment = u32(data, optional + 32)

    def set_directory(self, index, rva, size):
        struct.pack_into("<II", self.data, self.directories + 8 * index, rva, size)

    def section(self, i):
        """(VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData) of section i."""
        return struct.unpack_from("<4I", self.data, self.table + 40 * i + 8)


def rol32(value, count):
    count %= 32
    return (value << count | value >> (32 - count)) & 0xFFFFFFFF if count else value


def rich_header(dos):
    """The rich header for the DOS header and stub `dos`, with the key as MSVC's linker computes
    it: the header's offset, each byte of what precedes it but e_lfanew rotated by its offset,
    each entry's id rotated by its count."""
    key = len(dos)
    for i, byte in enumerate(dos):
        if not 0x3C <= i < 0x40:
            key = (key + rol32(byte, i)) & 0xFFFFFFFF
    for comp_id, count in RICH_ENTRIES:
        key = (key + rol32(comp_id, count)) & 0xFFFFFFFF
    words = [0x536E6144, 0, 0, 0]  # "DanS" and three zero words
    for comp_id, count in RICH_ENTRIES:
        words += [comp_id, count]
    block = struct.pack(f"<{len(words)}I", *(w ^ key for w in words))
    return block + b"Rich" + struct.pack("<I", key)


def add_rich_header(image):
    """A copy of `image` with the rich header at 0x80 and the NT headers moved after it."""
    data = image.data
    assert image.e_lfanew == RICH_AT, "the stub must end where the rich header starts"
    rich = rich_header(bytes(data[:RICH_AT]))
    moved = RICH_AT + len(rich) + (-len(rich) % 8)  # the NT headers stay 8-aligned
    end = moved + image.headers_end - image.e_lfanew
    # Nothing past the section table that the move would overwrite (a bound import table).
    assert end <= image.size_of_headers
    assert not any(data[image.headers_end:image.size_of_headers])
    headers = bytes(data[image.e_lfanew:image.headers_end])
    data[RICH_AT:image.size_of_headers] = bytes(image.size_of_headers - RICH_AT)
    data[RICH_AT:RICH_AT + len(rich)] = rich
    data[moved:end] = headers
    struct.pack_into("<I", data, 0x3C, moved)
    return Image(data)


def add_codeview(image, age):
    """Data directory 6 naming a debug directory of one CodeView entry, with its RSDS record,
    both in the slack after the VirtualSize of the first read-only data section with room for
    them (.rdata, where MSVC puts them)."""
    record = b"RSDS" + GUID.bytes_le + struct.pack("<I", age) + PDB_PATH + b"\0"
    need = 28 + len(record)
    for i in range(image.sections):
        virtual_size, rva, raw_size, raw_pointer = image.section(i)
        start = (virtual_size + 3) & ~3
        # Of MEM_WRITE, MEM_EXECUTE, CNT_CODE and CNT_INITIALIZED_DATA, the last alone.
        flags = u32(image.data, image.table + 40 * i + 36)
        if flags & 0xA0000060 != 0x40 or raw_pointer == 0 or start + need > raw_size:
            continue
        if start + need > -(-virtual_size // image.section_alignment) * image.section_alignment:
            continue  # growing VirtualSize past its alignment would move SizeOfImage
        break
    else:
        raise SystemExit("pivots_corpus: no section with room for a debug directory")
    at = raw_pointer + start
    assert not any(image.data[at:at + need])
    entry = struct.pack("<IIHHIIII", 0, 0, 0, 0, 2, len(record), rva + start + 28, at + 28)
    image.data[at:at + need] = entry + record
    struct.pack_into("<I", image.data, image.table + 40 * i + 8, start + need)
    image.set_directory(6, rva + start, 28)


def add_certificate(image):
    """A WIN_CERTIFICATE (revision 2.0, PKCS#7 SignedData; its content no real signature)
    appended at an 8-aligned end of the file, and data directory 4 giving its offset and size."""
    assert len(image.data) % 8 == 0
    content = bytes(range(256)) * 2
    length = 8 + len(content)
    certificate = struct.pack("<IHH", length, 0x0200, 0x0002) + content
    certificate += bytes(-len(certificate) % 8)
    image.set_directory(4, len(image.data), len(certificate))
    image.data += certificate


def set_checksum(image):
    """The optional header's CheckSum as the loader computes it."""
    data = image.data
    struct.pack_into("<I", data, image.checksum, 0)
    padded = bytes(data) + bytes(len(data) % 2)
    total = sum(struct.unpack(f"<{len(padded) // 2}H", padded))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    struct.pack_into("<I", data, image.checksum, total + len(data))


def source(name):
    with open(os.path.join(IMAGES, name), "rb") as f:
        return Image(f.read())


def write(folder, name, image):
    set_checksum(image)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(image.data)


def sign(folder, name, unsigned):
    """Signs `unsigned` with a self-signed certificate made for it; openssl and osslsigncode keep
    their state in a temporary folder, removed after."""
    tools = [shutil.which(tool) for tool in ("openssl", "osslsigncode")]
    if None in tools:
        print("pivots_corpus: openssl or osslsigncode is not installed: no signed image")
        return
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, HOME=scratch, RANDFILE=os.path.join(scratch, "rnd"))
        key, cert = os.path.join(scratch, "key.pem"), os.path.join(scratch, "cert.pem")
        run = lambda *argv: subprocess.run(argv, env=env, cwd=scratch, check=True,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run(tools[0], "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
            "-out", cert, "-days", "2", "-subj", "/CN=vorn pivots test")
        run(tools[1], "sign", "-certs", cert, "-key", key, "-h", "sha256",
            "-in", os.path.join(IMAGES, unsigned), "-out", os.path.join(folder, name))


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__.split("\n\n")[0])
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, base, age in (("rich_debug_a.exe", "console_O2.exe", 1),
                            ("rich_debug_b.exe", "console_Os.exe", 2)):
        image = add_rich_header(source(base))
        add_codeview(image, age)
        write(folder, name, image)
    image = source("console_O0.exe")
    image.data += OVERLAY
    write(folder, "overlay.exe", image)
    image = source("shapes_O2.exe")
    add_certificate(image)
    write(folder, "certificate.exe", image)
    sign(folder, "signed.exe", "console_clang.exe")


if __name__ == "__main__":
    main()
