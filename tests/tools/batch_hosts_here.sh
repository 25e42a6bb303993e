#!/usr/bin/env bash
# batch_hosts_here.sh VORN VORN_BATCH: the whole --hosts path (GNU parallel, the chunk stream,
# `vorn-batch --serve`, the replies, the rounds) over a hosts file of "2/:", GNU parallel's name
# for this machine, so no ssh: every report and every index line as a local run makes them,
# nothing left in TMPDIR, and a re-run skips every image. Exit 77 where GNU parallel is missing.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
vorn=$(realpath "$1")
batch=$(realpath "$2")
command -v parallel >/dev/null || { echo "SKIP: no GNU parallel (package parallel)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "batch_hosts_here: $*" >&2
    exit 1
}

in=$work/in
mkdir -p "$in/a" "$in/b" "$work/tmp"
cp "$root/examples/hello.exe" "$in/a/hello.exe"
cp "$root/tests/images/ordinals.dll" "$in/b/tab	new
line"
printf 'MZ' >"$in/b/tiny.sys"                                    # exit 1
head -c 300 "$root/tests/images/shapes_O2.exe" >"$in/a/cut.efi"  # no .text: exit 0
# Links of a copy of the test's own: a link made to the same file elsewhere (another test) would
# change its status-change time, and with it the images' identity.
cp "$root/tests/images/console_O2.exe" "$work/console_O2.exe"
for i in $(seq 12); do ln "$work/console_O2.exe" "$in/b/$i.exe"; done
printf '2/:\n' >"$work/hosts"
export TMPDIR=$work/tmp VORN_BATCH_REMOTE=$batch

"$batch" "$in" "$work/local" >/dev/null 2>&1 || fail "the local run: exit $?"
VORN_BATCH_CHUNK_IMAGES=3 "$batch" --hosts "$work/hosts" "$in" "$work/reports" \
    >"$work/summary" 2>"$work/err" || fail "exit $?: $(cat "$work/summary" "$work/err")"
[ ! -s "$work/err" ] || fail "messages on a run that succeeded: $(cat "$work/err")"
grep -qx 'vorn-batch: 16 images, 16 reports, 1 ended with exit 1, 0 with exit 255, 0 skipped, 0 symbolic links not followed, 0 unreadable, 0 reports of images gone, 0 chunks retried' \
    "$work/summary" || fail "summary: $(cat "$work/summary")"
diff -r -x index.tsv "$work/local" "$work/reports" >&2 || fail "the reports differ from a local run's"
cmp "$work/local/index.tsv" "$work/reports/index.tsv" || fail "index.tsv differs from a local run's"
"$vorn" "$in/a/hello.exe" | cmp -s - "$work/reports/a/hello.exe.txt" || fail "report of a/hello.exe"
[ -z "$(ls -A "$work/tmp")" ] || fail "left in TMPDIR: $(ls -A "$work/tmp")"
"$batch" --hosts "$work/hosts" "$in" "$work/reports" >"$work/summary" 2>&1 || fail "re-run: exit $?"
grep -q ' 16 skipped, ' "$work/summary" || fail "re-run: $(cat "$work/summary")"
echo "batch_hosts_here: 16 reports over GNU parallel's ':' equal a local run's"
