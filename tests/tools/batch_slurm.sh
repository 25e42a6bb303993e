#!/usr/bin/env bash
# batch_slurm.sh VORN VORN_BATCH: vorn-batch --slurm on a Slurm cluster of one node of this
# machine (slurm_local.sh: slurmctld and slurmd on 127.0.0.1, their state in the test's folder).
#  - a batch of array tasks: every report is what vorn prints, index.tsv a line per image, and a
#    re-run skips them all without a task;
#  - one task killed (SIGKILL, as a node lost) mid-run: its images go again in a task of their
#    own, and the batch still ends with exit 0 and every report;
#  - SIGINT to the controller mid-run: the job is cancelled, exit 130, every report in place is
#    whole and in the index; the next run makes the rest;
#  - --compress through the tasks: zstd -dc of each report is vorn's.
# The daemons are stopped by PID at the end. Exit 77 where Slurm is missing.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
vorn=$(realpath "$1")
batch=$(realpath "$2")
for tool in slurmctld slurmd sbatch squeue scancel; do
    command -v "$tool" >/dev/null || { echo "SKIP: no $tool (package slurm-wlm)"; exit 77; }
done
work=$(mktemp -d)
# shellcheck source=slurm_local.sh
. "$root/tests/tools/slurm_local.sh"
cleanup() {
    slurm_local_stop
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "batch_slurm: $*" >&2
    [ -z "${slurm_local_work:-}" ] || tail -n 20 "$slurm_local_work"/slurm*.log >&2 || true
    exit 1
}

mkdir "$work/slurm"
slurm_local_start "$work/slurm" 4 || fail "no Slurm cluster"
export VORN_BATCH_REMOTE=$batch

# Hard links of copies of the test's own: vorn runs once for each.
mkdir -p "$work/images" "$work/in/big" "$work/in/small"
cp "$root/examples/hello.exe" "$root"/tests/images/{console_O2.exe,big_text.exe} "$work/images"
for i in $(seq 80); do ln "$work/images/big_text.exe" "$work/in/big/$i.exe"; done
for i in $(seq 40); do ln "$work/images/console_O2.exe" "$work/in/small/$i.exe"; done
ln "$work/images/hello.exe" "$work/in/hello.exe"
printf 'MZ' >"$work/in/tiny.sys"
count=122
for image in big_text console_O2 hello; do
    "$vorn" "$work/images/$image.exe" >"$work/$image.txt"
done
"$vorn" "$work/in/tiny.sys" >"$work/tiny.txt" 2>/dev/null || true

# Fails unless every image under in/ has its report in OUT ($2: "" or ".zst"), as vorn prints it.
reports_right() {
    local out=$1 zst=$2 rel want
    while IFS= read -r rel; do
        case $rel in
        big/*) want=big_text ;;
        small/*) want=console_O2 ;;
        hello.exe) want=hello ;;
        *) want=tiny ;;
        esac
        if [ -n "$zst" ]; then
            zstd -dcq "$out/$rel.txt.zst" | cmp -s - "$work/$want.txt" || fail "$out: report of $rel"
        else
            cmp -s "$out/$rel.txt" "$work/$want.txt" || fail "$out: report of $rel"
        fi
    done < <(cd "$work/in" && find . -type f | sed 's|^\./||')
    [ "$(wc -l <"$out/index.tsv")" -eq "$count" ] || fail "$out: index.tsv has $(wc -l <"$out/index.tsv") lines"
    # The rows of every report came back with its line.
    [ "$(python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM images").fetchone()[0])' "$out/index.sqlite")" -eq "$count" ] ||
        fail "$out: index.sqlite lacks rows of reports"
    [ -z "$(ls -A "$out/.vorn-batch-tmp")" ] || fail "$out: left: $(ls -A "$out/.vorn-batch-tmp")"
}
none_queued() {
    [ -z "$(squeue --me -h -n vorn-batch -o %i)" ] || fail "$1: tasks left in the queue: $(squeue --me -h -n vorn-batch)"
}
# Until OUT holds N reports; fails if PID ended first.
wait_reports() {
    for _ in $(seq 600); do
        [ "$(find "$1" -name '*.txt' 2>/dev/null | wc -l)" -lt "$2" ] || return 0
        kill -0 "$3" 2>/dev/null || fail "the batch ended before $2 reports: too short to be stopped mid-run"
        sleep 0.05
    done
    fail "no $2 reports in $1 after 30 s"
}

# A batch of four tasks of one worker each, one of them killed once it has made reports.
"$batch" --slurm --slurm-tasks 4 --jobs 1 "$work/in" "$work/out" >"$work/summary" 2>"$work/err" &
pid=$!
wait_reports "$work/out" 2 "$pid"
victim=$(pgrep -f -- '--slurm-task .* 0 0 0 facts$' || true)
[ -n "$victim" ] || fail "no task 0 running to kill"
# shellcheck disable=SC2086
kill -KILL $victim
status=0
timeout 300 tail --pid="$pid" -f /dev/null || fail "the batch did not end in 300 s"
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "exit $status after a task was killed: $(cat "$work/summary" "$work/err")"
grep -qx "vorn-batch: $count images, $count reports, 1 ended with exit 1, 0 with exit 255, 0 skipped, 0 symbolic links not followed, 0 unreadable, 0 reports of images gone, 5 Slurm tasks, 1 retried" \
    "$work/summary" || fail "summary after a killed task: $(cat "$work/summary")"
grep -q '^vorn-batch: Slurm task 0 of job [0-9]* failed with [0-9]* images left.*; they go again$' "$work/err" ||
    fail "no message of the killed task: $(cat "$work/err")"
reports_right "$work/out" ""
none_queued "after a killed task"
"$batch" --slurm "$work/in" "$work/out" >"$work/summary" 2>&1 || fail "re-run: exit $?"
grep -q " $count skipped, .*, 0 Slurm tasks, 0 retried$" "$work/summary" || fail "re-run: $(cat "$work/summary")"
rm -rf "$work/out"

# SIGINT mid-run: the tasks are cancelled; what they put in place is whole and noted.
"$batch" --slurm --slurm-tasks 2 --jobs 1 "$work/in" "$work/stopped" >"$work/summary" 2>"$work/err" &
pid=$!
wait_reports "$work/stopped" 4 "$pid"
kill -INT "$pid"
status=0
timeout 120 tail --pid="$pid" -f /dev/null || fail "the interrupted batch did not end in 120 s"
wait "$pid" || status=$?
[ "$status" -eq 130 ] || fail "exit $status after SIGINT: $(cat "$work/summary" "$work/err")"
none_queued "after SIGINT"
noted=$(wc -l <"$work/stopped/index.tsv")
[ "$noted" -lt "$count" ] || fail "SIGINT: every image noted; the batch was over before the interrupt"
while IFS=$'\t' read -r rel _; do
    [ -e "$work/stopped/$rel.txt" ] || fail "SIGINT: index.tsv names $rel, which has no report"
done <"$work/stopped/index.tsv"
[ "$(find "$work/stopped" -name '*.txt' | wc -l)" -eq "$noted" ] || fail "SIGINT: reports not in index.tsv"
"$batch" --slurm "$work/in" "$work/stopped" >"$work/summary" 2>&1 || fail "after SIGINT, the re-run: exit $?"
grep -q " $noted skipped, " "$work/summary" || fail "after SIGINT, the re-run: $(cat "$work/summary")"
reports_right "$work/stopped" ""
rm -rf "$work/stopped"

if command -v zstd >/dev/null; then
    "$batch" --slurm --compress "$work/in" "$work/packed" >"$work/summary" 2>&1 || fail "--compress: exit $?"
    reports_right "$work/packed" .zst
fi
echo "batch_slurm: $count reports through Slurm array tasks, a task killed and the batch interrupted, as vorn prints them"
