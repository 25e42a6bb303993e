#!/bin/sh
# batch_local.sh VORN: vorn-batch on one machine. Images are found by their MZ magic whatever
# their names, images of the same name in two folders get reports of their own, each report
# equals a run of VORN byte for byte, the summary counts the runs, and the exit status tells a
# complete batch from a report that could not be made, a usage error and a vorn that cannot run.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
vorn=$1
batch=$root/tools/vorn-batch
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "batch_local: $*" >&2
    exit 1
}

in=$work/in
mkdir -p "$in/a" "$in/b/deeper" "$in/noms à part"
cp "$root/examples/hello.exe" "$in/a/hello.exe"
cp "$root/tests/images/console_O2.exe" "$in/a/control.cpl"
cp "$root/tests/images/console_Os.exe" "$in/b/control.cpl"
cp "$root/tests/images/ordinals.dll" "$in/b/deeper/widget.ocx"
cp "$root/tests/images/console_O0.exe" "$in/noms à part/écran.scr"
cp "$root/tests/images/console_clang.exe" "$in/b/no-extension"
printf 'MZ' >"$in/b/tiny.sys"                                    # exit 1: no DOS header
head -c 300 "$root/tests/images/shapes_O2.exe" >"$in/a/cut.efi"  # exit 0: no .text
cp "$root/tests/images/console.c" "$in/a/console.c"
printf 'not an image' >"$in/b/fake.dll"
printf 'ZM' >"$in/b/reversed.exe"

VORN=$vorn "$batch" --jobs 3 "$in" "$work/reports" >"$work/summary" 2>"$work/err" ||
    fail "exit $? on a complete batch: $(cat "$work/err")"
grep -qx 'vorn-batch: 8 images, 8 reports, 1 ended with exit 1, 0 with exit 255' "$work/summary" ||
    fail "summary: $(cat "$work/summary")"
[ ! -s "$work/err" ] || fail "standard error: $(cat "$work/err")"
for rel in a/hello.exe a/control.cpl b/control.cpl b/deeper/widget.ocx "noms à part/écran.scr" \
    b/no-extension b/tiny.sys a/cut.efi; do
    "$vorn" "$in/$rel" >"$work/direct.txt" || true
    cmp "$work/direct.txt" "$work/reports/$rel.txt" || fail "report of $rel"
done
[ "$(find "$work/reports" -type f | wc -l)" -eq 8 ] || fail "reports of files that are no image"

# A report that cannot be made: its folder is taken by a file.
mkdir "$work/taken"
: >"$work/taken/a"
if VORN=$vorn "$batch" "$in" "$work/taken" >"$work/summary" 2>"$work/err"; then
    fail "a missing report went unnoticed"
fi
grep -q 'no report for a/hello.exe' "$work/err" || fail "unnamed missing report: $(cat "$work/err")"
grep -qx 'vorn-batch: 8 images, 5 reports, 1 ended with exit 1, 0 with exit 255' "$work/summary" ||
    fail "summary with missing reports: $(cat "$work/summary")"

# vorn that cannot be run: a clear message, exit 2, no report.
status=0
VORN=$work/no-vorn "$batch" "$in" "$work/none" 2>"$work/err" || status=$?
[ "$status" -eq 2 ] || fail "exit $status without vorn"
grep -q 'cannot run vorn' "$work/err" || fail "message without vorn: $(cat "$work/err")"
[ ! -e "$work/none" ] || fail "a folder of reports without vorn"

# Usage errors.
for args in "" "$in" "--jobs 0 $in $work/x" "--jobs two $in $work/x" "--frobnicate $in $work/x" \
    "$work/no-folder $work/x"; do
    status=0
    # shellcheck disable=SC2086
    VORN=$vorn "$batch" $args >/dev/null 2>&1 || status=$?
    [ "$status" -eq 2 ] || fail "exit $status for arguments '$args'"
done
echo "batch_local: 8 images among 11 files, every report as vorn prints it"
