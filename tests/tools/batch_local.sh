#!/usr/bin/env bash
# batch_local.sh VORN VORN_BATCH: vorn-batch on this machine.
#  - a folder of odd names, non-images, FIFOs, links and an unreadable file: every report equals
#    `vorn IMAGE` byte for byte, index.tsv has a line per image, links are counted, not followed;
#  - a re-run skips what is done, a newer image is done again, --redo does all;
#  - SIGINT mid-batch: exit 130, no temporary file, every report whole; the re-run completes it;
#  - a worker killed mid-image: that image alone has no report, named with the signal;
#  - a report that cannot be made, and usage errors;
#  - --compress: zstd -dc of each report is vorn's, and the forms replace each other.
# A full disk is tested in-process (tests/batch/batch_test.cpp).
set -euo pipefail
export LC_ALL=C  # names are bytes: bash reads a non-UTF-8 one whole only in the C locale
# A worker of a sanitizer build must die of the SIGSEGV it is sent, not report it and exit.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}handle_segv=0"
root=$(cd "$(dirname "$0")/../.." && pwd)
vorn=$(realpath "$1")
batch=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "batch_local: $*" >&2
    exit 1
}

# The files under $1 named as $2 (a name may hold a newline).
count() { find "$1" -name "$2" -print0 2>/dev/null | tr -dc '\0' | wc -c; }

# No temporary file under REPORTS $1: none beside the lock and the folder of temporaries, that
# folder empty.
no_temporaries() {
    [ -z "$(find "$1" -name '.vorn-batch*' ! -path "$1/.vorn-batch-lock" ! -path "$1/.vorn-batch-tmp")" ] &&
        [ -z "$(find "$1/.vorn-batch-tmp" -mindepth 1 2>/dev/null)" ]
}

# Every report under $2 equals vorn on the image under $1 of the same path; prints the count.
same_reports() {
    local in=$1 reports=$2 n=0 image rel
    while IFS= read -r -d '' image; do
        rel=${image#"$in"/}
        [ "$(head -c 2 "$image" 2>/dev/null)" = MZ ] || continue
        "$vorn" "$image" >"$work/direct.txt" 2>/dev/null || true
        cmp -s "$work/direct.txt" "$reports/$rel.txt" || fail "report of $(printf %q "$rel")"
        n=$((n + 1))
    done < <(find "$in" -type f -print0)
    echo "$n"
}

in=$work/in
mkdir -p "$in/a" "$in/b/deeper" "$in/noms à part" "$in/-dash"
cp "$root/examples/hello.exe" "$in/a/hello.exe"
cp "$root/tests/images/console_O2.exe" "$in/a/control.cpl"
cp "$root/tests/images/console_Os.exe" "$in/b/control.cpl"
cp "$root/tests/images/ordinals.dll" "$in/b/deeper/widget.ocx"
cp "$root/tests/images/console_O0.exe" "$in/noms à part/écran.scr"
cp "$root/tests/images/console_clang.exe" "$in/b/no-extension"
cp "$root/tests/images/shapes_O2.exe" "$in/-dash/--help"
cp "$root/tests/images/ordinals.dll" "$in/b/tab	and
newline"
cp "$root/tests/images/ordinals.dll" "$in/b/$(printf 'latin1-\351t\351')"
cp "$root/tests/images/ordinals.dll" "$in/b/quote'\"\\back"
printf 'MZ' >"$in/b/tiny.sys"                                    # exit 1: no DOS header
head -c 300 "$root/tests/images/shapes_O2.exe" >"$in/a/cut.efi"  # exit 0: no .text
cp "$root/tests/images/console.c" "$in/a/console.c"
printf 'not an image' >"$in/b/fake.dll"
printf 'M' >"$in/b/one-byte"
: >"$in/b/empty"
mkfifo "$in/b/fifo.exe"  # opened, it would wait for a writer for ever
ln -s ../a/hello.exe "$in/b/link.exe"
ln -s fifo.exe "$in/b/link-to-fifo.exe"
images=12 links=2 unreadable=0
if [ "$(id -u)" -ne 0 ]; then  # root reads any file
    cp "$root/tests/images/ordinals.dll" "$in/b/unreadable.dll"
    chmod 000 "$in/b/unreadable.dll"
    unreadable=1
fi
summary="vorn-batch: $images images, $images reports, 1 ended with exit 1, 0 with exit 255"

# The unreadable file is an image without a report: exit 1 ($unreadable), and an index line.
status=0
timeout 60 "$batch" --jobs 3 "$in" "$work/reports" >"$work/summary" 2>"$work/err" || status=$?
[ "$status" -eq "$unreadable" ] || fail "exit $status on a complete batch: $(cat "$work/err")"
grep -qx "$summary, 0 skipped, $links symbolic links not followed, $unreadable unreadable, 0 reports of images gone" \
    "$work/summary" || fail "summary: $(cat "$work/summary")"
if [ "$unreadable" -eq 1 ]; then
    grep -qx 'vorn-batch: cannot read b/unreadable.dll: Permission denied' "$work/err" ||
        fail "the unreadable file: $(cat "$work/err")"
    grep -qxF "b/unreadable.dll	-	-	no report: cannot read: Permission denied	$(stat -c '%s	%.9Y	%.9Z	%i' "$in/b/unreadable.dll")	-" \
        "$work/reports/index.tsv" || fail "index.tsv of the unreadable file: $(cat "$work/reports/index.tsv")"
else
    [ ! -s "$work/err" ] || fail "standard error: $(cat "$work/err")"
fi
[ "$(same_reports "$in" "$work/reports")" -eq "$images" ] || fail "not every image has its report"
[ "$(count "$work/reports" '*.txt')" -eq "$images" ] || fail "reports of no image"
[ "$(wc -l <"$work/reports/index.tsv")" -eq $((images + unreadable)) ] ||
    fail "index.tsv: $(cat "$work/reports/index.tsv")"
# The first four fields; the image's identity follows.
cut -f 1-4 "$work/reports/index.tsv" | grep -qxF "b/tab\\tand\\nnewline	0	$(wc -c <"$work/reports/b/tab	and
newline.txt")	" || fail "index.tsv escapes: $(cat "$work/reports/index.tsv")"
cut -f 1-4 "$work/reports/index.tsv" | grep -qx 'b/tiny.sys	1	[0-9]*	' || fail "index.tsv exit code"

# Again: all skipped. An image made newer than its report, and a report removed, are made again.
touch -d '+1 minute' "$in/a/hello.exe"
rm "$work/reports/b/control.cpl.txt"
status=0
"$batch" "$in" "$work/reports" >"$work/summary" 2>/dev/null || status=$?
[ "$status" -eq "$unreadable" ] || fail "exit $status on a re-run"
grep -qx "$summary, $((images - 2)) skipped, .*" "$work/summary" || fail "re-run: $(cat "$work/summary")"
[ "$(same_reports "$in" "$work/reports")" -eq "$images" ] || fail "re-run reports"
status=0
"$batch" --redo "$in" "$work/reports" >"$work/summary" 2>/dev/null || status=$?
[ "$status" -eq "$unreadable" ] || fail "exit $status with --redo"
grep -qx "$summary, 0 skipped, .*" "$work/summary" || fail "--redo: $(cat "$work/summary")"
[ "$(wc -l <"$work/reports/index.tsv")" -eq $((images + unreadable)) ] || fail "index.tsv after --redo"

# SIGINT mid-batch, then a re-run.
many=$work/many
mkdir -p "$many/x" "$many/y"
# Links of copies of the test's own: a link made to the same file elsewhere (another test) would
# change its status-change time, and with it the images' identity, so the re-run would redo them.
cp "$root/tests/images/console_O2.exe" "$root/tests/images/big_text.exe" "$work/"
for i in $(seq 200); do
    ln "$work/console_O2.exe" "$many/x/$i.exe"
done
for i in $(seq 30); do
    ln "$work/big_text.exe" "$many/y/$i.exe"  # 30 ms and 14 MB of report each
done
"$batch" --jobs 2 "$many" "$work/many-reports" >"$work/summary" 2>"$work/err" &
pid=$!
for _ in $(seq 200); do
    [ "$(count "$work/many-reports" '*.txt')" -lt 20 ] || break
    sleep 0.05
done
kill -INT "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 130 ] || fail "exit $status after SIGINT, not 130"
made=$(count "$work/many-reports" '*.txt')
[ "$made" -gt 0 ] && [ "$made" -lt 230 ] || fail "$made reports after SIGINT"
no_temporaries "$work/many-reports" || fail "temporary files after SIGINT"
[ "$(wc -l <"$work/many-reports/index.tsv")" -eq "$made" ] || fail "index.tsv after SIGINT"
while IFS= read -r -d '' report; do
    rel=${report#"$work/many-reports"/}
    "$vorn" "$many/${rel%.txt}" | cmp -s - "$report" || fail "report $rel after SIGINT"
done < <(find "$work/many-reports" -name '*.txt' -print0)
"$batch" --jobs 2 "$many" "$work/many-reports" >"$work/summary" 2>"$work/err" ||
    fail "exit $? on the run after SIGINT"
grep -qx "vorn-batch: 230 images, 230 reports, 0 ended with exit 1, 0 with exit 255, $made skipped, .*" \
    "$work/summary" || fail "summary after SIGINT: $(cat "$work/summary")"
[ "$(same_reports "$many" "$work/many-reports")" -eq 230 ] || fail "reports after SIGINT"

# A worker killed mid-image: stopped while it holds an image of y/ open, then sent SIGSEGV.
"$batch" --jobs 1 --redo "$many" "$work/many-reports" >"$work/summary" 2>"$work/err" &
pid=$!
victim=
for _ in $(seq 400); do
    for worker in $(pgrep -P "$pid" || true); do
        kill -STOP "$worker" 2>/dev/null || continue
        held=$(readlink "/proc/$worker/fd/"* 2>/dev/null | grep "^$many/y/" || true)
        if [ -n "$held" ] && readlink "/proc/$worker/fd/"* 2>/dev/null | grep -q '/\.vorn-batch-tmp/.'; then
            victim=${held#"$many"/}
            kill -SEGV "$worker"
            kill -CONT "$worker"
            break 2
        fi
        kill -CONT "$worker"
    done
    sleep 0.01
done
status=0
wait "$pid" || status=$?
[ -n "$victim" ] || fail "no worker caught mid-image"
[ "$status" -eq 1 ] || fail "exit $status with a killed worker, not 1"
grep -qxF "vorn-batch: no report for $victim: the run was killed by signal 11" "$work/err" ||
    fail "the killed image: $(cat "$work/err")"
[ "$(grep -c . "$work/err")" -eq 1 ] || fail "standard error: $(cat "$work/err")"
grep -qx 'vorn-batch: 230 images, 229 reports, .*' "$work/summary" || fail "summary: $(cat "$work/summary")"
cut -f 1-4 "$work/many-reports/index.tsv" | grep -qxF "$victim	-	-	no report: the run was killed by signal 11" ||
    fail "index.tsv of the killed image $victim: $(grep -F "$victim	" "$work/many-reports/index.tsv" | cut -f 1-4)"
[ ! -e "$work/many-reports/$victim.txt" ] || fail "a report of the killed image"
[ "$(count "$work/many-reports" '*.txt')" -eq 229 ] || fail "reports beside the killed image"
no_temporaries "$work/many-reports" || fail "temporary files of the killed worker"

# A report that cannot be made: its folder is taken by a file.
mkdir "$work/taken"
: >"$work/taken/a"
status=0
"$batch" "$in" "$work/taken" >"$work/summary" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "exit $status with missing reports"
grep -qx 'vorn-batch: no report for a/hello.exe: cannot make the folder REPORTS/a: Not a directory' \
    "$work/err" || fail "unnamed missing report: $(cat "$work/err")"
grep -qx "vorn-batch: $images images, $((images - 3)) reports, .*" "$work/summary" ||
    fail "summary with missing reports: $(cat "$work/summary")"

# Compressed: each report one zstd frame that decompresses to what vorn prints, the index giving
# both sizes; a re-run skips them, and a run of the other form replaces each report by its other
# form, one report an image.
if command -v zstd >/dev/null; then
    small="$work/small"
    mkdir -p "$small/sub"
    cp "$root/examples/hello.exe" "$small/hello.exe"
    cp "$root/tests/images/ordinals.dll" "$small/sub/ord.dll"
    printf 'MZ' >"$small/sub/tiny.sys"
    "$batch" --compress "$small" "$work/packed" >/dev/null 2>&1 || fail "--compress: exit $?"
    for rel in hello.exe sub/ord.dll sub/tiny.sys; do
        "$vorn" "$small/$rel" >"$work/direct.txt" 2>/dev/null || true  # tiny.sys: exit 1
        zstd -dcq "$work/packed/$rel.txt.zst" | cmp -s - "$work/direct.txt" ||
            fail "--compress: zstd -dc of $rel.txt.zst is not vorn's report"
        line=$(awk -F '\t' -v p="$rel" '$1 == p' "$work/packed/index.tsv")
        [ "$(cut -f 3 <<<"$line")" -eq "$(wc -c <"$work/direct.txt")" ] &&
            [ "$(cut -f 9 <<<"$line")" -eq "$(wc -c <"$work/packed/$rel.txt.zst")" ] ||
            fail "--compress: the index line of $rel: $line"
    done
    [ "$(count "$work/packed" '*.txt')" -eq 0 ] || fail "--compress: a plain report"
    "$batch" --compress=3 "$small" "$work/packed" >"$work/summary" 2>&1
    grep -q ' 3 skipped, ' "$work/summary" || fail "--compress re-run: $(cat "$work/summary")"
    "$batch" "$small" "$work/packed" >"$work/summary" 2>&1
    grep -q ' 0 skipped, ' "$work/summary" || fail "plain after --compress: $(cat "$work/summary")"
    [ "$(count "$work/packed" '*.zst')" -eq 0 ] && [ "$(count "$work/packed" '*.txt')" -eq 3 ] ||
        fail "plain after --compress: $(cd "$work/packed" && find . -type f | sort)"
    cmp -s <("$vorn" "$small/hello.exe") "$work/packed/hello.exe.txt" || fail "plain after --compress: hello.exe"
    "$batch" --compress "$small" "$work/packed" >/dev/null 2>&1
    [ "$(count "$work/packed" '*.zst')" -eq 3 ] && [ "$(count "$work/packed" '*.txt')" -eq 0 ] ||
        fail "--compress after plain: $(cd "$work/packed" && find . -type f | sort)"
fi

# Usage errors: exit 2, and no folder of reports made.
for args in "" "$in" "--jobs 0 $in $work/x" "--jobs two $in $work/x" "--frobnicate $in $work/x" \
    "$work/no-folder $work/x" "--hosts $work/no-hosts $in $work/x" "--compress=0 $in $work/x" \
    "--compress=20 $in $work/x" "--shared $in $work/x"; do
    status=0
    # shellcheck disable=SC2086
    "$batch" $args >/dev/null 2>&1 || status=$?
    [ "$status" -eq 2 ] || fail "exit $status for arguments '$args'"
done
[ ! -e "$work/x" ] || fail "a folder of reports after a usage error"
"$batch" --version | grep -qx 'vorn-batch [0-9.]*' || fail "--version"
"$batch" --help | grep -q '^usage: vorn-batch' || fail "--help"
echo "batch_local: $images images among odd names, resumed, interrupted and a worker killed: every report as vorn prints it"
