#!/usr/bin/env python3
"""The import hashes of vorn-batch's database against pefile's get_imphash().

    imphash_pefile.py --db INDEX.SQLITE --folder FOLDER

For every row of the table images (path relative to FOLDER, as in index.tsv): a hash must be the
one pefile gives, and where pefile gives none ("", or the file is no image it can parse) the
column must be NULL. NULL where pefile gives a hash is vorn-batch declining a table whose bytes
pefile may read otherwise than vorn did: counted, not a difference.

Exit status: 0 when every row agrees, 1 with the differences listed, 2 when the database cannot
be read, 77 when pefile cannot be imported (the test is then reported as skipped).
"""
import argparse
import os
import sqlite3
import sys
from concurrent.futures import ProcessPoolExecutor

try:
    import pefile
except ImportError:
    print(f"SKIP: pefile is not importable by {sys.executable} (install python3-pefile)")
    sys.exit(77)


def pefile_hash(path):
    """pefile's import hash of the file, "" for none; and why there is none, if pefile failed."""
    try:
        return pefile.PE(path).get_imphash(), ""
    except OSError as e:
        return None, f"cannot read: {e.strerror}"
    except Exception as e:  # pefile.PEFormatError, and whatever else a damaged file makes it raise
        return "", f"pefile: {e}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--db", required=True, help="vorn-batch's index.sqlite")
    parser.add_argument("--folder", required=True, help="the FOLDER of the batch")
    args = parser.parse_args()

    try:
        db = sqlite3.connect(f"file:{args.db}?mode=ro", uri=True)
        db.text_factory = bytes  # paths are bytes, as the file system has them
        rows = db.execute("SELECT path, imphash FROM images ORDER BY path").fetchall()
    except sqlite3.Error as e:
        print(f"imphash_pefile: {args.db}: {e}", file=sys.stderr)
        return 2
    folder = os.fsencode(args.folder)
    paths = [os.path.join(folder, path) for path, _ in rows]
    with ProcessPoolExecutor() as pool:
        answers = list(pool.map(pefile_hash, paths, chunksize=16))

    differences = []
    declined = 0
    for (path, column), (want, why) in zip(rows, answers):
        name = path.decode("utf-8", "backslashreplace")
        have = None if column is None else column.decode("ascii", "backslashreplace")
        if want is None:
            differences.append(f"{name}: {why}")
        elif want == "":
            if have is not None:
                why = why or "no import to hash"
                differences.append(f"{name}: imphash {have!r}, not NULL; pefile gives none ({why})")
        elif have is None:
            declined += 1
        elif have != want:
            differences.append(f"{name}: imphash {have!r}, pefile {want!r}")

    for line in differences:
        print(line)
    hashed = sum(1 for _, column in rows if column is not None)
    print(f"imphash_pefile: {len(rows)} images, {hashed} with a hash, {declined} declined where "
          f"pefile gives one, {len(differences)} differences")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
