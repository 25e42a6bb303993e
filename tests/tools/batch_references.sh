#!/usr/bin/env bash
# batch_references.sh PYTHON VORN_BATCH: index.sqlite against the reference tools, on every
# compiled image of the repository and the fuzzers' regressions: the import hashes against
# pefile's (imphash_pefile.py), the pivots against pefile, md5sum, sha1sum, ssdeep and tlsh
# (pivots_reference.py). Exit 77 (skipped) without pefile.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
python=$1
batch=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" -c 'import pefile' 2>/dev/null || { echo "SKIP: pefile is not importable by $python"; exit 77; }
mkdir -p "$work/in/images" "$work/in/exports" "$work/in/examples" "$work/in/fuzz"
cp "$root"/tests/images/*.exe "$root"/tests/images/*.dll "$work/in/images/"
cp "$root"/tests/images/exports_dll/*.dll "$work/in/exports/"
cp "$root"/examples/*.exe "$work/in/examples/"
cp -r "$root"/tests/fuzz_regressions/. "$work/in/fuzz/"
"$batch" "$work/in" "$work/r" >/dev/null 2>&1 || true  # a regression may end with exit 1
status=0
"$python" "$root/tests/tools/imphash_pefile.py" --db "$work/r/index.sqlite" --folder "$work/in" |
    tee "$work/out" || status=1
# Declining every table would agree too: the compiled images have hashes.
hashed=$(sed -n 's/^imphash_pefile: [0-9]* images, \([0-9]*\) with a hash.*/\1/p' "$work/out")
[ "${hashed:-0}" -ge 8 ] || { echo "batch_references: only ${hashed:-0} images with an import hash" >&2; status=1; }
"$python" "$root/tests/tools/pivots_reference.py" --db "$work/r/index.sqlite" --folder "$work/in" ||
    status=1
exit "$status"
