#!/usr/bin/env bash
# batch_references.sh PYTHON VORN_BATCH: index.sqlite against the reference tools, on every
# compiled image of the repository and the fuzzers' regressions: the import hashes against
# pefile's (imphash_pefile.py), the pivots against pefile, md5sum, sha1sum, ssdeep and tlsh
# (pivots_reference.py). Crafted images (pivots_corpus.py) give what the compiled ones lack: a
# rich header and a CodeView entry that two images share, an overlay, a certificate table and,
# with osslsigncode, a signed image whose Authenticode digest it calculates.
# Exit 77 (skipped) without pefile.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
python=$1
batch=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"  # openssl's and osslsigncode's state
mkdir "$HOME"

"$python" -c 'import pefile' 2>/dev/null || { echo "SKIP: pefile is not importable by $python"; exit 77; }
mkdir -p "$work/in/images" "$work/in/exports" "$work/in/examples" "$work/in/fuzz"
cp "$root"/tests/images/*.exe "$root"/tests/images/*.dll "$work/in/images/"
cp "$root"/tests/images/exports_dll/*.dll "$work/in/exports/"
cp "$root"/examples/*.exe "$work/in/examples/"
cp -r "$root"/tests/fuzz_regressions/. "$work/in/fuzz/"
"$python" "$root/tests/tools/pivots_corpus.py" "$work/in/corpus"
"$batch" "$work/in" "$work/r" >/dev/null 2>&1 || true  # a regression may end with exit 1
status=0
"$python" "$root/tests/tools/imphash_pefile.py" --db "$work/r/index.sqlite" --folder "$work/in" |
    tee "$work/out" || status=1
# Declining every table would agree too: the compiled images have hashes.
hashed=$(sed -n 's/^imphash_pefile: [0-9]* images, \([0-9]*\) with a hash.*/\1/p' "$work/out")
[ "${hashed:-0}" -ge 8 ] || { echo "batch_references: only ${hashed:-0} images with an import hash" >&2; status=1; }
"$python" "$root/tests/tools/pivots_reference.py" --db "$work/r/index.sqlite" --folder "$work/in" |
    tee "$work/pivots" || status=1
# Likewise the rich header and the CodeView entry: the crafted images have them.
for column in rich_header_hash debug_guid; do
    n=$(sed -n "s/^pivots_reference: .* $column \([0-9]*\) (.*/\1/p" "$work/pivots")
    [ "${n:-0}" -ge 1 ] || { echo "batch_references: no $column compared" >&2; status=1; }
done

digest=""
if command -v osslsigncode >/dev/null && [ -f "$work/in/corpus/signed.exe" ]; then
    # A self-signed certificate fails the chain, not the digest: the exit status tells nothing.
    digest=$(osslsigncode verify -in "$work/in/corpus/signed.exe" 2>&1 |
        sed -n 's/^Calculated message digest *: *\([0-9A-Fa-f]*\).*/\1/p' | head -n 1 || true)
    [ -n "$digest" ] || { echo "batch_references: osslsigncode calculated no digest" >&2; status=1; }
fi
"$python" - "$work/r/index.sqlite" "$work/in" "$digest" <<'PY' || status=1
import os
import sqlite3
import sys

db_path, folder, digest = sys.argv[1:]
db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)


def image(path, columns):
    found = db.execute(f"SELECT {columns} FROM images WHERE path = ?", (path,)).fetchone()
    return found or (None,) * (columns.count(",") + 1)


def size(path):
    return os.path.getsize(os.path.join(folder, path))


faults = []
pair = ("corpus/rich_debug_a.exe", "corpus/rich_debug_b.exe")
for column, view in (("rich_header_hash", "rich_header_groups"),
                     ("debug_guid", "debug_guid_groups")):
    values = {image(path, column)[0] for path in pair} - {None}
    listed = db.execute(f"SELECT images, example FROM {view} WHERE {column} = ?",
                        (values.pop(),)).fetchall() if len(values) == 1 else []
    if listed != [(2, pair[0])]:
        faults.append(f"{view} does not list the pair {', '.join(pair)}: {listed}")
# overlay.exe is its source with bytes appended.
source = size("images/console_O0.exe")
have = image("corpus/overlay.exe", "overlay_offset, overlay_size")
if have != (source, size("corpus/overlay.exe") - source):
    faults.append(f"corpus/overlay.exe: overlay at {have[0]}, {have[1]} bytes; appended at "
                  f"{source}, {size('corpus/overlay.exe') - source} bytes")
# Authenticode leaves out the checksum, the certificate table's entry and the table: all that
# certificate.exe adds to its source.
certified = image("corpus/certificate.exe", "authentihash")[0]
plain = image("images/shapes_O2.exe", "authentihash")[0]
if certified is None or certified != plain:
    faults.append(f"corpus/certificate.exe: authentihash {certified}, its source's {plain}")
if digest:
    signed = image("corpus/signed.exe", "authentihash")[0]
    if signed != digest.lower():
        faults.append(f"corpus/signed.exe: authentihash {signed}, osslsigncode {digest.lower()}")
for fault in faults:
    print(f"batch_references: {fault}")
print(f"batch_references: crafted images: {len(faults)} differences"
      + ("" if digest else "; no signed image (osslsigncode is not installed)"))
sys.exit(1 if faults else 0)
PY
exit "$status"
