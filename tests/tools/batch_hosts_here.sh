#!/usr/bin/env bash
# batch_hosts_here.sh VORN VORN_BATCH: the whole --hosts path, shared (`vorn-batch --serve-shared`,
# whose workers write into REPORTS) and shipped (`vorn-batch --serve-ship`, the images out and the
# reports back), over a hosts file of "2/:", this machine, so no ssh: every report and every
# index line as a local run makes them, nothing left in TMPDIR, and a re-run skips every image.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
vorn=$(realpath "$1")
batch=$(realpath "$2")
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
"$batch" --compress "$in" "$work/local-z" >/dev/null 2>&1 || fail "the local run, compressed: exit $?"
# This machine sees FOLDER and REPORTS as itself: by default its workers write into REPORTS; with
# --ship the images go to the host's session and the reports come back.
for mode in shared ship; do
    case $mode in
    shared) tail='0 hosts lost' ;;
    ship) tail='0 hosts lost' ;;
    esac
    rm -rf "$work/reports"
    "$batch" "--$mode" --hosts "$work/hosts" "$in" "$work/reports" \
        >"$work/summary" 2>"$work/err" || fail "$mode: exit $?: $(cat "$work/summary" "$work/err")"
    [ ! -s "$work/err" ] || fail "$mode: messages on a run that succeeded: $(cat "$work/err")"
    grep -qx "vorn-batch: 16 images, 16 reports, 1 ended with exit 1, 0 with exit 255, 0 skipped, 0 symbolic links not followed, 0 unreadable, 0 reports of images gone, $tail" \
        "$work/summary" || fail "$mode: summary: $(cat "$work/summary")"
    diff -r -x index.tsv -x 'index.sqlite*' "$work/local" "$work/reports" >&2 || fail "$mode: the reports differ from a local run's"
    cmp "$work/local/index.tsv" "$work/reports/index.tsv" || fail "$mode: index.tsv differs from a local run's"
    cmp <(python3 "$root/tests/tools/db_rows.py" "$work/local/index.sqlite") \
        <(python3 "$root/tests/tools/db_rows.py" "$work/reports/index.sqlite") || fail "$mode: index.sqlite differs from a local run's"
    "$vorn" "$in/a/hello.exe" | cmp -s - "$work/reports/a/hello.exe.txt" || fail "$mode: report of a/hello.exe"
    [ -z "$(ls -A "$work/tmp")" ] || fail "$mode: left in TMPDIR: $(ls -A "$work/tmp")"
    [ -z "$(ls -A "$work/reports/.vorn-batch-tmp")" ] || fail "$mode: left in REPORTS: $(ls -A "$work/reports/.vorn-batch-tmp")"
    "$batch" "--$mode" --hosts "$work/hosts" "$in" "$work/reports" >"$work/summary" 2>&1 || fail "$mode: re-run: exit $?"
    grep -q ' 16 skipped, ' "$work/summary" || fail "$mode: re-run: $(cat "$work/summary")"
    # Compressed where they are made, on the host: the same frames as a local run's, kept as
    # they came.
    rm -rf "$work/reports"
    "$batch" "--$mode" --compress --hosts "$work/hosts" "$in" "$work/reports" \
        >"$work/summary" 2>&1 || fail "$mode --compress: exit $?: $(cat "$work/summary")"
    diff -r -x 'index.sqlite*' "$work/local-z" "$work/reports" >&2 || fail "$mode --compress: the reports differ from a local run's"
done
# SIGINT mid-run, shared and shipped: exit 130, every report in place whole and in index.tsv, and
# nothing left in REPORTS' temporary folder or TMPDIR.
mkdir -p "$work/many"
for i in $(seq 40); do ln "$work/console_O2.exe" "$work/many/$i.exe"; done
cp "$root/tests/images/big_text.exe" "$work/big_text.exe"
for i in $(seq 24); do ln "$work/big_text.exe" "$work/many/big$i.exe"; done
printf '1/:\n' >"$work/hosts1"
for mode in shared ship; do
    rm -rf "$work/stopped"
    "$batch" "--$mode" --hosts "$work/hosts1" "$work/many" "$work/stopped" >"$work/summary" 2>"$work/err" &
    pid=$!
    for _ in $(seq 400); do
        [ "$(find "$work/stopped" -name '*.txt' 2>/dev/null | wc -l)" -lt 2 ] || break
        sleep 0.01
    done
    kill -INT "$pid"
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 130 ] || fail "$mode, SIGINT: exit $status: $(cat "$work/summary" "$work/err")"
    noted=$(wc -l <"$work/stopped/index.tsv")
    [ "$(find "$work/stopped" -name '*.txt' | wc -l)" -eq "$noted" ] || fail "$mode, SIGINT: reports not in index.tsv"
    while IFS=$'\t' read -r rel _ size _; do
        [ "$(stat -c %s "$work/stopped/$rel.txt")" = "$size" ] || fail "$mode, SIGINT: $rel is cut"
    done <"$work/stopped/index.tsv"
    [ -z "$(ls -A "$work/stopped/.vorn-batch-tmp")" ] || fail "$mode, SIGINT: left in REPORTS: $(ls -A "$work/stopped/.vorn-batch-tmp")"
    [ -z "$(ls -A "$work/tmp")" ] || fail "$mode, SIGINT: left in TMPDIR: $(ls -A "$work/tmp")"
done

# Without --ship, a host that sees REPORTS takes it; one that cannot see it, with --shared,
# stops the batch before it begins, naming the host and leaving no REPORTS.
rm -rf "$work/reports"
"$batch" --hosts "$work/hosts" "$in" "$work/reports" >"$work/summary" 2>&1 || fail "guessed: exit $?"
grep -q ', 0 hosts lost$' "$work/summary" || fail "guessed: not shared: $(cat "$work/summary")"
# "Elsewhere": an ssh of the test's own that runs the command here, as a host of other storage
# would: with nothing at the probe's path.
cat >"$work/elsewhere-ssh" <<'EOF'
#!/bin/bash
[ "$1" != -G ] || exit 1
# As ssh: the options, the host, then the command's words joined by spaces, run by a shell.
while [ "$#" -gt 0 ]; do
    case $1 in
    -[oplFiS]) shift 2 ;;
    --) shift ;;
    -*) shift ;;
    *) shift; break ;;
    esac
done
[ "${1:-}" != -- ] || shift
printf '%s\n' "$*" >>"${0%-ssh}.log"
exec /bin/sh -c "$(printf '%s' "$*" | sed 's/\.vorn-batch-probe\./&elsewhere-/')"
EOF
chmod +x "$work/elsewhere-ssh"
printf '1/:\n1/%s elsewhere\n' "$work/elsewhere-ssh" >"$work/hosts-elsewhere"
status=0
"$batch" --shared --hosts "$work/hosts-elsewhere" "$in" "$work/blind-reports" \
    >"$work/summary" 2>"$work/err" || status=$?
[ "$status" -eq 2 ] || fail "--shared with a host that sees nothing: exit $status"
grep -qx "vorn-batch: $work/elsewhere-ssh elsewhere: does not see $work/blind-reports/.vorn-batch-probe.[0-9a-f]* or $in (--shared)" "$work/err" ||
    fail "--shared with a host that sees nothing: $(cat "$work/err")"
[ ! -e "$work/blind-reports" ] || fail "--shared with a host that sees nothing: REPORTS made"
# Without --shared, the same hosts get the images shipped.
"$batch" --hosts "$work/hosts-elsewhere" "$in" "$work/blind-reports" >"$work/summary" 2>&1 ||
    fail "a host elsewhere: exit $?: $(cat "$work/summary")"
grep -q ', 0 hosts lost$' "$work/summary" && grep -q -- '--serve-ship' "$work/elsewhere.log" &&
    ! grep -q -- '--serve-shared' "$work/elsewhere.log" ||
    fail "a host elsewhere: not shipped: $(cat "$work/summary" "$work/elsewhere.log")"
diff -r -x index.tsv -x 'index.sqlite*' "$work/local" "$work/blind-reports" >&2 || fail "a host elsewhere: the reports differ"
echo "batch_hosts_here: 16 reports over the hosts file's ':', shared and shipped, equal a local run's"
