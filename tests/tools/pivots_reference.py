#!/usr/bin/env python3
"""The pivots of vorn-batch's database against the reference tools.

    pivots_reference.py --db INDEX.SQLITE --folder FOLDER

For every row of the table images (path relative to FOLDER, as in index.tsv):
  md5, sha1                       md5sum, sha1sum
  ssdeep                          the ssdeep tool's hash column
  tlsh                            the tlsh tool (tlsh -f), NULL where it gives no hash
  rich_header_hash                pefile's get_rich_header_hash()
  debug_path, debug_guid,         pefile's first CodeView entry whose record is RSDS: its
  debug_age                       PdbFileName up to the NUL, its GUID in the registry's form
                                  (lower case), its Age; not compared where pefile stopped
                                  reading the section table, through which it maps RVAs
  sections.md5, sections.entropy  pefile's get_hash_md5() and get_entropy() of the same section
                                  (entropy to 6 decimals)
A comparison whose tool is missing is skipped, and said so. NULL where the reference gives a
value is vorn-batch declining a table that it reads within tighter bounds (a section that the
file holds only in part, a rich header whose key lies past e_lfanew, a path without its NUL):
counted, not a difference. A value where the reference gives none is a difference.

A section is compared where pefile reads its header where vorn does (vorn puts the table at
e_lfanew + 248, whatever SizeOfOptionalHeader and Magic say), and as far as pefile read the
table (it stops at a header with too many faults).

Exit status: 0 when every row agrees, 1 with the differences listed, 2 when the database cannot
be read, 77 when pefile cannot be imported (the test is then reported as skipped).
"""
import argparse
import os
import re
import shutil
import sqlite3
import struct
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

try:
    import pefile
except ImportError:
    print(f"SKIP: pefile is not importable by {sys.executable} (install python3-pefile)")
    sys.exit(77)

IMAGE_COLUMNS = ("md5", "sha1", "ssdeep", "tlsh", "rich_header_hash", "debug_path", "debug_guid",
                 "debug_age")
TOOLS = {"md5": "md5sum", "sha1": "sha1sum", "ssdeep": "ssdeep", "tlsh": "tlsh"}
TLSH_HASH = re.compile(rb"^[0-9A-F]{70}$")


def tool_digest(tool, path):
    """The digest `tool` prints for the file, "" when it prints none."""
    if tool in ("md5sum", "sha1sum"):
        out = subprocess.run([tool, "-z", "--", path], capture_output=True, check=True).stdout
        return out.split(b" ", 1)[0].decode("ascii")
    if tool == "ssdeep":
        out = subprocess.run([tool, "-s", "--", path], capture_output=True, check=True).stdout
        lines = out.splitlines()
        # A header line, then HASH,"NAME"; the hash holds no comma.
        return lines[1].split(b",", 1)[0].decode("ascii") if len(lines) > 1 else ""
    out = subprocess.run([tool, "-f", path], capture_output=True, check=True).stdout
    first = out.split(b"\t", 1)[0].strip()
    return first.decode("ascii") if TLSH_HASH.match(first) else ""


def codeview(pe):
    """(path, guid, age) of pefile's first CodeView entry with an RSDS record, or None."""
    for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        record = entry.entry
        if entry.struct.Type != 2 or record is None:
            continue
        if getattr(record, "CvSignature", None) != b"RSDS":
            continue
        data4 = bytes([record.Signature_Data4, record.Signature_Data5]) + record.Signature_Data6
        guid = (f"{record.Signature_Data1:08x}-{record.Signature_Data2:04x}-"
                f"{record.Signature_Data3:04x}-{data4[:2].hex()}-{data4[2:].hex()}")
        path = getattr(record, "PdbFileName", b"").split(b"\0", 1)[0]
        return path, guid, record.Age
    return None


def reference(job):
    """What the reference tools give for one image: a dict of columns, each None where the tool
    gives no value, and {section number: (md5, entropy)} of the sections whose header is one
    of vorn's rows; or a reason the file could not be read."""
    path, tools = job
    want = {}
    try:
        for column, tool in TOOLS.items():
            if tool in tools:
                want[column] = tool_digest(tool, path) or None
    except (OSError, subprocess.CalledProcessError) as e:
        return None, None, f"{e}"
    try:
        pe = pefile.PE(path)  # a fast load leaves the rich header out
    except OSError as e:
        return None, None, f"cannot read: {e.strerror}"
    except Exception:  # not an image pefile can parse: no rich header, debug entry or sections
        want.update(rich_header_hash=None, debug_path=None, debug_guid=None, debug_age=None)
        return want, {}, ""
    want["rich_header_hash"] = pe.get_rich_header_hash() or None
    # A section table that pefile gave up on maps RVAs otherwise than vorn's whole table.
    if len(pe.sections) == pe.FILE_HEADER.NumberOfSections:
        cv = codeview(pe)
        want["debug_path"], want["debug_guid"], want["debug_age"] = (None, None, None)
        if cv is not None:
            want["debug_path"] = cv[0] or None
            want["debug_guid"], want["debug_age"] = cv[1], cv[2]
    # pefile lists the sections in the order of their VirtualAddress: keyed by the offset of
    # their header, they meet vorn's rows, which stand at e_lfanew + 248 on, one per 40 bytes.
    sections = {}
    for s in pe.sections:
        number, rest = divmod(s.get_file_offset() - pe.DOS_HEADER.e_lfanew - 248, 40)
        if rest == 0 and number >= 0:
            sections[number + 1] = (s.get_hash_md5(), s.get_entropy())
    return want, sections, ""


def same(column, have, want):
    if column == "debug_path":
        return os.fsencode(have) == want if isinstance(have, str) else have == want
    return have == want


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--db", required=True, help="vorn-batch's index.sqlite")
    parser.add_argument("--folder", required=True, help="the FOLDER of the batch")
    args = parser.parse_args()

    tools = {tool for tool in TOOLS.values() if shutil.which(tool)}
    for column, tool in TOOLS.items():
        if tool not in tools:
            print(f"pivots_reference: {tool} is not installed: {column} is not compared")
    try:
        db = sqlite3.connect(f"file:{args.db}?mode=ro", uri=True)
        db.text_factory = bytes  # paths are bytes, as the file system has them
        rows = db.execute(f"SELECT id, path, {', '.join(IMAGE_COLUMNS)} FROM images "
                          "ORDER BY path").fetchall()
        section_rows = {}
        for image, number, md5, entropy in db.execute(
                "SELECT image, number, md5, entropy FROM sections ORDER BY image, number"):
            section_rows.setdefault(image, []).append((number, md5, entropy))
    except sqlite3.Error as e:
        print(f"pivots_reference: {args.db}: {e}", file=sys.stderr)
        return 2
    folder = os.fsencode(args.folder)
    jobs = [(os.path.join(folder, row[1]), tools) for row in rows]
    with ProcessPoolExecutor() as pool:
        answers = list(pool.map(reference, jobs, chunksize=8))

    differences = []
    declined = {}
    valued = {}
    compared_sections = 0
    for row, (want, sections, why) in zip(rows, answers):
        image, path = row[0], row[1]
        name = path.decode("utf-8", "backslashreplace")
        if want is None:
            differences.append(f"{name}: {why}")
            continue
        for column, have in zip(IMAGE_COLUMNS, row[2:]):
            if column not in want:
                continue
            if isinstance(have, bytes) and column != "debug_path":
                have = have.decode("ascii", "backslashreplace")
            reference_value = want[column]
            if have is not None:
                valued[column] = valued.get(column, 0) + 1
            if reference_value is None:
                if have is not None:
                    differences.append(f"{name}: {column} {have!r}, not NULL; the reference "
                                       "gives none")
            elif have is None:
                declined[column] = declined.get(column, 0) + 1
            elif not same(column, have, reference_value):
                differences.append(f"{name}: {column} {have!r}, reference {reference_value!r}")
        for number, md5, entropy in section_rows.get(image, []):
            if number not in sections:
                continue
            want_md5, want_entropy = sections[number]
            compared_sections += 1
            if md5 is None:
                declined["sections"] = declined.get("sections", 0) + 1
                continue
            valued["sections"] = valued.get("sections", 0) + 1
            md5 = md5.decode("ascii", "backslashreplace")
            if md5 != want_md5:
                differences.append(f"{name}: section {number} md5 {md5}, pefile {want_md5}")
            if entropy is None or abs(entropy - want_entropy) > 1e-6:
                differences.append(f"{name}: section {number} entropy {entropy}, pefile "
                                   f"{want_entropy:.6f}")

    for line in differences:
        print(line)
    counts = ", ".join(f"{column} {valued.get(column, 0)} ({declined.get(column, 0)} declined)"
                       for column in IMAGE_COLUMNS + ("sections",)
                       if column == "sections" or column in TOOLS and TOOLS[column] in tools
                       or column not in TOOLS)
    print(f"pivots_reference: {len(rows)} images, {compared_sections} sections compared; "
          f"values: {counts}; {len(differences)} differences")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
