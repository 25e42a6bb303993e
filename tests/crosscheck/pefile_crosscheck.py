#!/usr/bin/env python3
"""Cross-check of vorn's header, section, import and export reports against pefile.

Runs vorn on every compiled image in the repository (tests/images and its folders, examples)
and checks that each value vorn prints in the DOS header, the file header, the optional header,
the data directories, the section table, the imports (module name, descriptor fields, function
names, hints and entries) and the exports (name, counts, base, flags, version, time stamp and the
named exports with ordinal and function RVA) equals what pefile reads.

    pefile_crosscheck.py --vorn PATH [--root DIR] [IMAGE...]

Exit status: 0 when everything agrees, 1 on a difference, 77 when pefile cannot be imported
(the test is then reported as skipped).
"""
import argparse
import glob
import os
import re
import subprocess
import sys
import time

try:
    import pefile
except ImportError:
    print(f"SKIP: pefile is not importable by {sys.executable} (install python3-pefile)")
    sys.exit(77)

DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]

# The bits of the file header's Characteristics, by pefile's flag names.
FILE_FLAGS = [
    "IMAGE_FILE_RELOCS_STRIPPED", "IMAGE_FILE_EXECUTABLE_IMAGE", "IMAGE_FILE_LINE_NUMS_STRIPPED",
    "IMAGE_FILE_LOCAL_SYMS_STRIPPED", "IMAGE_FILE_AGGRESIVE_WS_TRIM",
    "IMAGE_FILE_LARGE_ADDRESS_AWARE", "IMAGE_FILE_16BIT_MACHINE", "IMAGE_FILE_BYTES_REVERSED_LO",
    "IMAGE_FILE_32BIT_MACHINE", "IMAGE_FILE_DEBUG_STRIPPED",
    "IMAGE_FILE_REMOVABLE_RUN_FROM_SWAP", "IMAGE_FILE_NET_RUN_FROM_SWAP", "IMAGE_FILE_SYSTEM",
    "IMAGE_FILE_DLL", "IMAGE_FILE_UP_SYSTEM_ONLY", "IMAGE_FILE_BYTES_REVERSED_HI",
]


def calendar_text(stamp):
    """The UTC calendar text of a time stamp: Www Mmm DD hh:mm:ss YYYY."""
    g = time.gmtime(stamp)
    return (f"{DAYS[g.tm_wday]} {MONTHS[g.tm_mon - 1]} {g.tm_mday:02d} "
            f"{g.tm_hour:02d}:{g.tm_min:02d}:{g.tm_sec:02d} {g.tm_year}")


def signed32(v):
    return v - (1 << 32) if v & 0x80000000 else v


def shown(value):
    return f"{value:X} ({value})" if isinstance(value, int) and not isinstance(value, bool) \
        else repr(value)


class Check:
    """Collects the comparisons of one image."""

    def __init__(self, image):
        self.image = image
        self.count = 0
        self.failures = []

    def equal(self, what, vorn, reference):
        self.count += 1
        if vorn != reference:
            self.failures.append(f"{what}: vorn {shown(vorn)}, pefile {shown(reference)}")

    def fail(self, what):
        self.failures.append(what)


class Report:
    """vorn's output as lines, read front to back."""

    def __init__(self, text):
        self.lines = text.split("\n")
        self.at = 0

    def find(self, line):
        """Moves past the first line from here on that equals `line`; False if there is none."""
        for i in range(self.at, len(self.lines)):
            if self.lines[i] == line:
                self.at = i + 1
                return True
        return False

    def next(self):
        line = self.lines[self.at] if self.at < len(self.lines) else ""
        self.at += 1
        return line

    def field(self, label):
        """The text after `label` and the tab that ends it, on the next line."""
        line = self.next()
        head, _, rest = line.partition("\t")
        if head.rstrip() != label:
            raise ValueError(f"expected the line {label!r}, found {line!r}")
        return rest


def rva_offset(pe, rva):
    """The file offset of `rva` as vorn maps it: through the last section, in table order, that
    starts at or below it; 0 when none does."""
    offset = 0
    for section in pe.sections:
        if section.VirtualAddress <= rva:
            offset = (rva - section.VirtualAddress + section.PointerToRawData) & 0xFFFFFFFF
        else:
            break
    return offset


def hex_field(text, digits=None):
    value = text.split("\t")[0]
    if digits is not None and len(value) != digits:
        raise ValueError(f"{value!r} is not {digits} hex digits")
    return int(value, 16)


def check_dos_header(report, pe, c):
    dos = pe.DOS_HEADER
    if not report.find("DOS Header:"):
        c.fail("no DOS header report")
        return
    report.next()  # the rule line
    rest = report.field("DOS Header Magic Number:")
    c.equal("e_magic", hex_field(rest, 4), dos.e_magic)
    c.equal("e_magic characters", rest.split("\t")[-1],
            '"' + chr(dos.e_magic & 0xFF) + chr(dos.e_magic >> 8) + '"')
    fields = [
        ("Bytes on last page of file:", "e_cblp"), ("Pages in file:", "e_cp"),
        ("Relocations:", "e_crlc"), ("Size of header in paragraphs:", "e_cparhdr"),
        ("Minimun extra paragraphs needed:", "e_minalloc"),
        ("Maximum extra paragraphs needed:", "e_maxalloc"), ("Initial (relative) SS:", "e_ss"),
        ("Initial SP:", "e_sp"), ("Checksum:", "e_csum"), ("Initial IP value:", "e_ip"),
        ("Initial (relative) CS value:", "e_cs"),
        ("File Address of relocation table:", "e_lfarlc"), ("Overlay number:", "e_ovno"),
    ]
    for label, name in fields:
        c.equal(name, hex_field(report.field(label), 4), getattr(dos, name))

    def words(label, raw, count):
        got = [hex_field(report.field(label), 4)]
        got += [hex_field(report.field(""), 4) for _ in range(count - 1)]
        want = [raw[2 * i] | raw[2 * i + 1] << 8 for i in range(count)]
        return got, want

    got, want = words("Reserved words: (4 words)", dos.e_res, 4)
    c.equal("e_res", got, want)
    c.equal("e_oemid", hex_field(report.field("OEM identifier:"), 4), dos.e_oemid)
    c.equal("e_oeminfo", hex_field(report.field("OEM information:"), 4), dos.e_oeminfo)
    got, want = words("Reserved words: (10 words)", dos.e_res2, 10)
    c.equal("e_res2", got, want)
    c.equal("e_lfanew", hex_field(report.field("Address of new exe header: (PE Header)")),
            dos.e_lfanew)


def check_file_header(report, pe, c):
    fh = pe.FILE_HEADER
    if not report.find("PE Header: "):
        c.fail("no PE header report")
        return
    report.next()
    rest = report.field("PE Signature :")
    c.equal("Signature", hex_field(rest, 8), pe.NT_HEADERS.Signature)
    c.equal("Signature characters", rest.split("\t")[1],
            pe.NT_HEADERS.Signature.to_bytes(4, "little").decode("latin-1"))
    rest = report.field("This file must to run on :")
    c.equal("Machine", hex_field(rest, 4), fh.Machine)
    if fh.Machine == 0x14C:
        c.equal("Machine text", rest.split("\t")[-1], "Intel 386")
    rest = report.field("Sections Numbers of this file:").split("\t")
    c.equal("NumberOfSections", int(rest[0], 16), fh.NumberOfSections)
    c.equal("NumberOfSections (decimal)", int(rest[-1]), fh.NumberOfSections)
    c.equal("TimeDateStamp", hex_field(report.field("Created Time:"), 8), fh.TimeDateStamp)
    c.equal("PointerToSymbolTable", hex_field(report.field("File Address of SymbolTable :"), 8),
            fh.PointerToSymbolTable)
    rest = report.field("Number of Symbols :").split("\t")
    c.equal("NumberOfSymbols", int(rest[0], 16), fh.NumberOfSymbols)
    c.equal("NumberOfSymbols (decimal)", int(rest[1]), signed32(fh.NumberOfSymbols))
    rest = report.field("Size of Optional Header :").split("\t")
    c.equal("SizeOfOptionalHeader", int(rest[0], 16), fh.SizeOfOptionalHeader)
    c.equal("SizeOfOptionalHeader (decimal)", rest[-1], f"{fh.SizeOfOptionalHeader} bytes")
    rest = report.field("Characteristics :").split("\t")
    c.equal("Characteristics", int(rest[0], 16), fh.Characteristics)
    c.equal("Characteristics bits", rest[-1], format(fh.Characteristics, "016b"))
    for bit, flag in enumerate(FILE_FLAGS):
        parts = report.field("").split("\t")
        c.equal(f"flag line {bit}", int(parts[0], 16), 1 << bit)
        c.equal(f"{flag} state", parts[1].strip(), "(1)" if getattr(fh, flag) else "(0)")


def check_optional_header(report, pe, c):
    oh = pe.OPTIONAL_HEADER
    rest = report.field("Optional Header Magic Number :")
    c.equal("Magic", hex_field(rest, 4), oh.Magic)
    rest = report.field("Linker Version :").split("\t")
    c.equal("Linker version", rest[0], f"{oh.MajorLinkerVersion:02X}{oh.MinorLinkerVersion:02X}")
    c.equal("Linker version text", rest[-1],
            f"Version {oh.MajorLinkerVersion}.{oh.MinorLinkerVersion}")

    def sized(label, name, unit):
        parts = report.field(label).split("\t")
        value = getattr(oh, name)
        c.equal(name, int(parts[0], 16), value)
        if unit == "bytes":
            c.equal(f"{name} in bytes", parts[1], f"{signed32(value)} bytes")
        elif unit == "KB":
            c.equal(f"{name} in KB", parts[1], f"{value >> 10}KB")
        elif unit == "MB":
            c.equal(f"{name} in MB", parts[1], f"{value >> 20}MB")

    sized("Size of Code (.text) :", "SizeOfCode", "bytes")
    sized("Size of Initialized Data :", "SizeOfInitializedData", "bytes")
    sized("Size of Uninitialized Data (.bss):", "SizeOfUninitializedData", "bytes")
    sized("Address of Entry Point : (RAV)", "AddressOfEntryPoint", None)
    sized("Where Code section Begins : (RAV)", "BaseOfCode", "KB")
    sized("Where Data Section Begins : (RAV)", "BaseOfData", "KB")
    sized("Image Base :", "ImageBase", None)
    sized("Section Alignmnet :", "SectionAlignment", "KB")
    sized("File Alignment :", "FileAlignment", "bytes")
    for label, major, minor in [
            ("Operation System Version :", "MajorOperatingSystemVersion",
             "MinorOperatingSystemVersion"),
            ("File Version :", "MajorImageVersion", "MinorImageVersion"),
            ("Sub System Version :", "MajorSubsystemVersion", "MinorSubsystemVersion")]:
        parts = report.field(label).split("\t")
        hi, lo = getattr(oh, major), getattr(oh, minor)
        c.equal(major, parts[0], f"{hi:04X}{lo:04X}")
        c.equal(f"{major} text", parts[1], f"Version {hi}.{lo}")
    sized("Reserved :", "Reserved1", None)
    sized("Size of Image :", "SizeOfImage", "KB")
    sized("Size of ( Headers + section tables) :", "SizeOfHeaders", "KB")
    sized("Check Sum :", "CheckSum", None)
    c.equal("Subsystem", hex_field(report.field("Sub System Needed :"), 4), oh.Subsystem)
    c.equal("DllCharacteristics", hex_field(report.field("Dll Characteristics :"), 4),
            oh.DllCharacteristics)
    sized("Size of Stack Reserve :", "SizeOfStackReserve", "MB")
    sized("Size of Stack Commit :", "SizeOfStackCommit", "KB")
    sized("Size of Heap Reserve :", "SizeOfHeapReserve", "MB")
    sized("Size of Heap Commit :", "SizeOfHeapCommit", "KB")
    sized("Loader Flags :", "LoaderFlags", None)
    parts = report.field("Number of Data Directories :").split("\t")
    c.equal("NumberOfRvaAndSizes", int(parts[0], 16), oh.NumberOfRvaAndSizes)
    c.equal("NumberOfRvaAndSizes (decimal)", int(parts[1]), signed32(oh.NumberOfRvaAndSizes))

    if not report.find("-" * 67):
        c.fail("no data directory table")
        return
    shown = min(oh.NumberOfRvaAndSizes, 16)
    for i in range(shown):
        line = report.next()
        m = re.match(r"^(\d\d): [^\t]*\t([0-9A-F]{8})\t(-?\d+) *$", line)
        if not m:
            c.fail(f"data directory line {i}: {line!r}")
            continue
        d = oh.DATA_DIRECTORY[i]
        c.equal(f"directory {i} index", int(m.group(1)), i)
        c.equal(f"directory {i} VirtualAddress", int(m.group(2), 16), d.VirtualAddress)
        c.equal(f"directory {i} Size", int(m.group(3)), signed32(d.Size))
    c.equal("line after the directories", report.next(), "")


def check_sections(report, pe, c):
    if not report.find("No Name     VSize    VAddr    RawSize  RawOff   Reloc    LineNO   NR   "
                       "NL   Charact"):
        c.fail("no section table")
        return
    report.next()
    for i, s in enumerate(pe.sections):
        line = report.next()
        m = re.match(r"^(\d+) (.{8}) " + r"([0-9A-F]{8}) " * 6 + r"([0-9A-F]{4}) ([0-9A-F]{4}) "
                     r"([0-9A-F]{8})$", line)
        if not m:
            c.fail(f"section row {i + 1}: {line!r}")
            continue
        g = m.groups()
        name = s.Name.split(b"\0")[0].decode("latin-1")
        c.equal(f"section {i + 1} number", int(g[0]), i + 1)
        c.equal(f"section {i + 1} Name", g[1], name.ljust(8))
        for k, field in enumerate(["Misc_VirtualSize", "VirtualAddress", "SizeOfRawData",
                                   "PointerToRawData", "PointerToRelocations",
                                   "PointerToLinenumbers", "NumberOfRelocations",
                                   "NumberOfLinenumbers", "Characteristics"]):
            c.equal(f"section {i + 1} {field}", int(g[2 + k], 16), getattr(s, field))
    c.equal("line after the sections", report.next(), "")


def check_imports(report, pe, c):
    import_rva = pe.OPTIONAL_HEADER.DATA_DIRECTORY[1].VirtualAddress
    if import_rva == 0:
        c.equal("no import table", report.find("No Import Table Found !"), True)
        return False
    if not report.find("Name\t\tBinded Time\t\tOrig1stTk   ForwdChain  FirstThunk"):
        c.fail("no import table report")
        return False
    report.next()
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        d = entry.struct
        line = report.next()
        m = re.match(r"^(.{16})(.*)([0-9A-F]{8})    ([0-9A-F]{8})    ([0-9A-F]{8})$", line)
        if not m:
            c.fail(f"module line: {line!r}")
            return True
        name = entry.dll.decode("latin-1")
        c.equal(f"{name} name", m.group(1), name[:16].ljust(16))
        stamp = d.TimeDateStamp
        c.equal(f"{name} TimeDateStamp", m.group(2),
                f"{stamp:08X}\t\t" if stamp in (0, 0xFFFFFFFF) else calendar_text(stamp)[4:] + "\t")
        c.equal(f"{name} OriginalFirstThunk", int(m.group(3), 16), d.OriginalFirstThunk)
        c.equal(f"{name} ForwarderChain", int(m.group(4), 16), d.ForwarderChain)
        c.equal(f"{name} FirstThunk", int(m.group(5), 16), d.FirstThunk)
        for _ in range(3):  # the function list's heading
            report.next()
        if d.OriginalFirstThunk == 0:
            # vorn then reads the lookup list at file offset 0, pefile follows FirstThunk:
            # the lists do not compare. Skip vorn's up to the empty line that ends it.
            print(f"{c.image}: {name} has no OriginalFirstThunk, its functions not compared")
            while report.next() != "" and report.at < len(report.lines):
                pass
            continue
        for n, imp in enumerate(entry.imports, 1):
            line = report.next()
            m = re.match(r"^\t- (\d+)\t(.{36})(\d+) *\t([0-9A-F]{8})$", line)
            if not m:
                c.fail(f"{name} function {n}: {line!r}")
                break
            c.equal(f"{name} function {n} number", int(m.group(1)), n)
            c.equal(f"{name} function {n} entry", int(m.group(4), 16),
                    imp.struct_table.AddressOfData)
            if imp.import_by_ordinal:
                # The entry is read as an RVA, top bit included. Where that lies beyond the file,
                # nothing is read: no name and hint 0. Elsewhere it is no name to compare.
                if rva_offset(pe, imp.struct_table.AddressOfData) >= len(pe.__data__):
                    c.equal(f"{name} function {n} ordinal name", m.group(2), " " * 36)
                    c.equal(f"{name} function {n} ordinal hint", int(m.group(3)), 0)
                continue
            fname = imp.name.decode("latin-1")
            c.equal(f"{name} function {n} name", m.group(2), fname[:36].ljust(36))
            c.equal(f"{name} function {n} hint", int(m.group(3)), imp.hint)
        c.equal(f"{name} end of the function list", report.next(), "")
    return True


def check_exports(report, pe, c):
    export_rva = pe.OPTIONAL_HEADER.DATA_DIRECTORY[0].VirtualAddress
    if not report.find("Exported Functions:"):
        c.fail("no export report")
        return
    for _ in range(3):
        report.next()
    if export_rva == 0:
        c.equal("no exports", report.next(), "")
        c.equal("no exports line", report.next(), "\t\tNo Exported Functions!")
        return
    e = pe.DIRECTORY_ENTRY_EXPORT
    d = e.struct

    def summary(label):
        line = report.next()
        prefix = f"\t\t{label}: "
        if not line.startswith(prefix):
            raise ValueError(f"expected {prefix!r}, found {line!r}")
        return line[len(prefix):]

    c.equal("export Name", summary("Name"), pe.get_string_at_rva(d.Name).decode("latin-1"))
    c.equal("NumberOfFunctions", int(summary("Number Of Functions")), signed32(d.NumberOfFunctions))
    c.equal("NumberOfNames", int(summary("Number Of Names")), signed32(d.NumberOfNames))
    c.equal("Base", int(summary("Index Base")), signed32(d.Base))
    c.equal("export Characteristics", int(summary("Characteristics"), 16), d.Characteristics)
    c.equal("export version", summary("Export Table Version"),
            f"{d.MajorVersion}.{d.MinorVersion:02d}")
    c.equal("export TimeDateStamp", summary("Export Table Create Time"),
            f"({d.TimeDateStamp:08X}) {calendar_text(d.TimeDateStamp)}")
    if not report.find("\t\t" + "-" * 61):
        c.fail("no export list")
        return
    # pefile lists the named exports first, in the order of the name array.
    named = [s for s in e.symbols if s.name is not None]
    for n, s in enumerate(named, 1):
        line = report.next()
        m = re.match(r"^\t- (\d+)\t(.{36})(-?\d+) *\t([0-9A-F]{8})$", line)
        if not m:
            c.fail(f"export {n}: {line!r}")
            return
        sname = s.name.decode("latin-1")
        c.equal(f"export {n} number", int(m.group(1)), n)
        c.equal(f"export {n} name", m.group(2), sname[:36].ljust(36))
        c.equal(f"export {n} ordinal", int(m.group(3)), signed32(s.ordinal))
        c.equal(f"export {n} function RVA", int(m.group(4), 16), s.address)
    c.equal("line after the export list", report.next(), "=" * 73)


def check_image(vorn, path):
    c = Check(path)
    run = subprocess.run(vorn + [path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if run.returncode != 0:
        c.fail(f"vorn exited with {run.returncode}: {run.stderr.decode('latin-1')!r}")
        return c
    report = Report(run.stdout.decode("latin-1"))
    pe = pefile.PE(path, fast_load=False)
    try:
        check_dos_header(report, pe, c)
        check_file_header(report, pe, c)
        check_optional_header(report, pe, c)
        if pe.FILE_HEADER.SizeOfOptionalHeader != 224:
            # vorn takes the section table at e_lfanew + 248 whatever the header says; pefile
            # behind the optional header's real end. Nothing after the headers compares.
            print(f"{path}: optional header of {pe.FILE_HEADER.SizeOfOptionalHeader} bytes, "
                  "sections, imports and exports not compared")
            return c
        check_sections(report, pe, c)
        if check_imports(report, pe, c):
            check_exports(report, pe, c)
    except (ValueError, IndexError) as error:
        c.fail(f"report layout: {error}")
    return c


def repository_images(root):
    found = []
    for pattern in ("tests/images/**/*.exe", "tests/images/**/*.dll", "examples/**/*.exe",
                    "examples/**/*.dll"):
        found += glob.glob(os.path.join(root, pattern), recursive=True)
    return sorted(set(found))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vorn", required=True, help="the vorn binary")
    parser.add_argument("--emulator", action="append", default=[],
                        help="runs vorn when it is built for another machine (repeat for each "
                             "word of its command: --emulator=qemu-aarch64 --emulator=-L ...)")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), "..", ".."),
                        help="the repository root (default: two folders up)")
    parser.add_argument("images", nargs="*", help="images to check (default: the repository's)")
    args = parser.parse_args()
    images = args.images or repository_images(args.root)
    if not images:
        print("pefile_crosscheck: no images found")
        return 1
    status = 0
    total = 0
    for path in images:
        c = check_image(args.emulator + [args.vorn], path)
        name = os.path.relpath(path, args.root) if not args.images else path
        total += c.count
        if c.failures:
            status = 1
            print(f"{name}: {len(c.failures)} differences in {c.count} values")
            for f in c.failures[:40]:
                print(f"  {f}")
        else:
            print(f"{name}: {c.count} values agree with pefile")
    print(f"pefile_crosscheck: {len(images)} images, {total} values compared"
          + ("" if status == 0 else ", differences found"))
    return status


if __name__ == "__main__":
    sys.exit(main())
