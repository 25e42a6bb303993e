#!/usr/bin/env bash
# vorn-batch's figures, each command pinned with taskset.
#
#   bench/vorn_batch.sh [local] [scaling] [hosts] [slurm] [compress] [database] [pivots]
#                                                                        (no argument: all seven)
#
#   local    200 small images (make_batch.cpp: real compiler code from big_text.exe, .text of 2
#            to 64 KiB), all on one core: `vorn-batch --jobs 1` against the floor, a static
#            program that does nothing, started once per image by xargs -n 1 on the same core;
#            and one vorn per image (xargs -n 1 vorn) for comparison. Goal: <= 0.35x the floor.
#   scaling  a mixed folder of 600 and more images (the small ones, the committed test images,
#            big_text.exe and large.exe copies): --jobs 1, 2, 4, 6 on 6 cores; and the first 64
#            small ones at --jobs 1 and 6 (no loss for small batches).
#   hosts    the mixed folder over three sshd "hosts" of 127.0.0.1 (tests/tools/ssh_hosts.sh),
#            each sshd and its sessions pinned to 2 cores of its own, the controller to 2
#            further cores: 1, 2 and 3 hosts, --shared and --ship, against a local run on the
#            hosts' 6 cores. Goals, each mode: 3 hosts >= 2.4x 1 host, and >= 0.6x the local run.
#            Then the steady state: hard links of the mixed folder 4 and 8 times over
#            (copy1..copy8), rate = (images of 8x - images of 4x) / (time of 8x - time of 4x),
#            so logins and starts cancel; shared and shipped on 1 and 3 hosts, and local.
#            Goals: shared, 3 hosts >= 2.7x 1 host and >= 0.85x the local run; shipped on 3
#            hosts, at most 1.3x the time an image of the floor of shipping: the same reports,
#            made beforehand in a third on each host, brought back by three concurrent
#            `ssh HOST 'tar -C DIR -c .' | tar -x` on the controller's cores.
#   slurm    a Slurm cluster of one node (tests/tools/slurm_local.sh), slurmd and its tasks pinned
#            to the 6 cores of the local run, slurmctld and the controller to the 2 further cores:
#            the start of a task (`sbatch --wait --wrap true`, and sbatch until the job's command
#            runs), the mixed folder with --slurm --jobs 6 against a local --jobs 6, and the steady
#            state of --slurm --slurm-tasks 1 --jobs 6 (one task, so its start cancels) against the
#            local run, by the wall clock and without the ticks of a second at which the controller
#            looks for the task's end and Slurm schedules it (the task's own start to end, and the
#            controller's processor time). Goal: at the steady state, --slurm at least 0.8x the
#            local run's rate (without the ticks unless the 4 copies more take 10 s locally).
#            Left out, and said so, where slurmctld, slurmd, sbatch, squeue, scancel or GNU time
#            is missing.
#   compress the seconds and the bytes written (du --apparent-size of REPORTS; the sums of
#            index.tsv's columns 3 and 9) of plain reports, --compress (level 1) and --compress=3:
#            locally (--jobs 6 on 6 cores) and shipped (--ship, the 3 hosts of `hosts`), on the
#            mixed folder and at the steady state. Figures only, no goal.
#   database the cost of REPORTS/index.sqlite: vorn-batch against --no-database on the 200 small
#            images (--jobs 1 on one core, as `local`) and on the mixed folder (--jobs 6 on 6
#            cores, as `scaling`). Goals: at most 1.5x and 1.25x. Then a lookup by function name
#            over 40,000 images and more (the mixed folder hard-linked K times over, copy1..copyK;
#            K smaller, and said so, where the work folder has no room for their reports and 4 GB
#            to spare), whose reports are made once, off the clock: `sqlite3 index.sqlite "SELECT
#            DISTINCT path FROM imports WHERE function = 'F'"` (F the function most images import,
#            a fresh sqlite3 each run, the file in the page cache) against `grep -rlaF F` over the
#            reports (the same page-cache state: each read once before its runs); a join of two
#            functions and the imphash groups as figures. Goal: the lookup in at most 50 ms.
#   pivots   the cost of the pivots of index.sqlite (the digests, fuzzy hashes and entropy of each
#            image and section, in one pass over its bytes): vorn-batch against the vorn-batch of
#            BEFORE_PIVOTS (the database without them; built here from `git archive` of that
#            commit, `cmake --preset release` with the tests off, removed after) and against
#            --no-database, on the 200 small images (--jobs 1 on one core) and the mixed folder
#            (--jobs 6 on 6 cores). Goal: at most 1.3x the time of the earlier one. Then the MB/s
#            of the pass: the bytes of the images (a hard link each time it is read) over the
#            processor time that the run adds, to --no-database and to the earlier one: user plus
#            system of the whole run, controller and workers, as GNU time gives them (median of
#            the rounds). Left out, and said so, where GNU time is missing.
#
# Each time is the median of ROUNDS (3) runs, reports into a fresh folder each run, removed after
# it. A run that fails, writes on standard error, loses a host or retries a chunk or a Slurm task
# is named on standard error.
# Environment: VORN_BATCH and VORN (default build/release/...), BEFORE (an earlier vorn-batch to
# time beside it, such as the sh script of vorn 0.1.0: it runs VORN per image), CORES (8 cores
# to pin to, default 7-14: the hosts or a local run on the first 6, the controller on the last 2),
# ROUNDS, STEADY_ROUNDS (1: the rounds of each steady-state run, some GB of reports), CXX and CC;
# BEFORE_PIVOTS (8912e5d: the commit whose vorn-batch `pivots` times beside this one).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
batch=$(realpath "${VORN_BATCH:-$root/build/release/vorn-batch}")
vorn=$(realpath "${VORN:-$root/build/release/vorn}")
before=${BEFORE:+$(realpath "$BEFORE")}
rounds=${ROUNDS:-3}
steady_rounds=${STEADY_ROUNDS:-1}
read -r -a cores < <(python3 -c '
import sys
ranges = sys.argv[1]
out = []
for part in ranges.split(","):
    a, _, b = part.partition("-")
    out += range(int(a), int(b or a) + 1)
print(*out)' "${CORES:-7-14}")
[ "${#cores[@]}" -ge 8 ] || { echo "vorn_batch.sh: CORES must name 8 cores" >&2; exit 2; }
modes=("$@")
[ "${#modes[@]}" -gt 0 ] || modes=(local scaling hosts slurm compress database pivots)
for mode in "${modes[@]}"; do
    case $mode in
    local | scaling | hosts | slurm | compress | database | pivots) ;;
    *) echo "vorn_batch.sh: no mode '$mode' (local, scaling, hosts, slurm, compress, database, pivots)" >&2; exit 2 ;;
    esac
done

# Sourced here, at the top: each declares its table of PIDs, which in a function would be local.
# shellcheck source=../tests/tools/ssh_hosts.sh
. "$root/tests/tools/ssh_hosts.sh"
# shellcheck source=../tests/tools/slurm_local.sh
. "$root/tests/tools/slurm_local.sh"
work=$(mktemp -d)
cleanup() {
    ssh_hosts_stop
    slurm_local_stop
    rm -rf "$work"
}
trap cleanup EXIT

echo "load before: $(uptime)"
includes=(-I"$root/tests")
for folder in "$root"/src/*/include; do includes+=(-I"$folder"); done
"${CXX:-c++}" -std=c++20 -O1 "${includes[@]}" -o "$work/make_batch" "$here/make_batch.cpp"
printf 'int main(void) { return 0; }\n' >"$work/floor.c"
"${CC:-cc}" -O2 -static -o "$work/floor" "$work/floor.c"

# median SECONDS of `$@` over the rounds; the folder "$work/out" is fresh for each run and gone
# after it. Standard output goes to $sink (a file, for the summary; /dev/null where it is reports).
# $measure, if set, is a command given "$work/out" after the first run, off the clock.
median() {
    local times=() start end status round out=${sink:-$work/run.out}
    for round in $(seq "$rounds"); do
        rm -rf "$work/out"
        status=0
        start=$(date +%s%N)
        "$@" >"$out" 2>"$work/run.err" || status=$?
        end=$(date +%s%N)
        if [ -n "${measure:-}" ] && [ "$round" -eq 1 ]; then "$measure" "$work/out"; fi
        rm -rf "$work/out"
        times+=("$(((end - start) / 1000))")
        if [ "$status" -ne 0 ] || [ -s "$work/run.err" ] ||
            grep -Eq ', [1-9][0-9]* (hosts? lost|chunks retried|retried)' "$out"; then
            {
                echo "vorn_batch.sh: exit $status: $*"
                tail -n 3 "$out"
                head -n 20 "$work/run.err"
            } >&2
        fi
    done
    printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p" |
        awk '{ printf "%.3f", $1 / 1e6 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }
# bytes_of REPORTS: into $work/bytes, the bytes of REPORTS (du --apparent-size) and the sums of
# index.tsv's column 3 (a report's size) and column 9 (its compressed size; "-" when plain).
bytes_of() {
    local du
    du=$(du -sb "$1" | cut -f1)
    awk -F '\t' -v du="$du" '{ r += $3; if ($9 != "-") z += $9 }
        END { printf "%.0f %.0f %.0f\n", du, r, z }' "$1/index.tsv" >"$work/bytes"
}
# The three ssh "hosts" of 127.0.0.1 in FOLDER, each sshd and its sessions on 2 of the first 6
# cores; $work/hostsN names the first N of them, 2 images (shared) or chunks (shipped) each.
hosts_up() {
    ssh_hosts_start "$1" "host-a:${cores[0]},${cores[1]}" "host-b:${cores[2]},${cores[3]}" \
        "host-c:${cores[4]},${cores[5]}"
    export VORN_BATCH_REMOTE="$batch"
    printf '2/host-a\n' >"$work/hosts1"
    printf '2/host-a\n2/host-b\n' >"$work/hosts2"
    printf '2/host-a\n2/host-b\n2/host-c\n' >"$work/hosts3"
}
# The steady state: the mixed folder 4 and 8 times over, hard links under copy1..copyK so that
# every path differs. The difference of the two runs is the cost of 4 more copies, with the
# logins, the version check and the starts of both cancelled.
make_copies() {
    local k i
    for k in 4 8; do
        rm -rf "$work/x$k"
        mkdir -p "$work/x$k"
        for i in $(seq "$k"); do cp -al "$mixed" "$work/x$k/copy$i"; done
    done
    count4=$(find "$work/x4" -type f | wc -l)
    count8=$(find "$work/x8" -type f | wc -l)
}
# reports_mb: the MB of the mixed folder's reports (index.sqlite too), from a local run made once.
reports_mb=
mixed_reports_mb() {
    if [ -z "$reports_mb" ]; then
        taskset -c "${cores[0]}-${cores[5]}" "$batch" --jobs 6 "$mixed" "$work/out" >/dev/null
        reports_mb=$(du -sm "$work/out" | cut -f1)
        rm -rf "$work/out"
    fi
}
# room_for COPIES: whether $work has room for COPIES times the reports of 8x, and 1 GB; says so
# either way.
room_for() {
    local need free
    mixed_reports_mb
    need=$(($1 * 8 * reports_mb + 1024))
    free=$(df -Pm "$work" | awk 'NR == 2 { print $4 }')
    if [ "$free" -lt "$need" ]; then
        echo "no room for the steady state: $free MB free under $work, $need MB needed (the reports of 8x are about $((8 * reports_mb)) MB)"
        return 1
    fi
    echo "room: $free MB free, $need MB needed (the reports of 8x are about $((8 * reports_mb)) MB)"
}
# steady[RUN4] and steady[RUN8] are the times of RUN on 4x and 8x. steady_rate RUN: images/s of
# the 4 copies more, (count8 - count4) / (t8 - t4); steady_time RUN: t8 - t4.
declare -A steady=()
steady_rate() {
    awk -v n="$((count8 - count4))" -v a="${steady[${1}4]}" -v b="${steady[${1}8]}" \
        'BEGIN { if (b > a) printf "%.0f", n / (b - a); else printf "-" }'
}
steady_time() {
    awk -v a="${steady[${1}4]}" -v b="${steady[${1}8]}" 'BEGIN { printf "%.3f", b - a }'
}
# ship_floor PART: each host's PART of the reports (made beforehand under its own folder) brought
# into "$work/out/HOST" through the hosts' ssh, the three at once, pinned as the controller is.
ship_floor() {
    local host pids=() status=0
    for host in host-a host-b host-c; do
        mkdir -p "$work/out/$host"
        taskset -c "$controller" "$PARALLEL_SSH" "$host" "tar -C $(printf %q "$work/ssh/$host/$1") -c ." |
            taskset -c "$controller" tar -x -C "$work/out/$host" &
        pids+=("$!")
    done
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
    return "$status"
}

small=$work/small
mkdir -p "$small"
"$work/make_batch" "$root/tests/images/big_text.exe" 200 "$small" >/dev/null
find "$small" -type f | sort >"$work/small.list"

mixed=$work/mixed
mkdir -p "$mixed/small" "$mixed/committed" "$mixed/large"
"$work/make_batch" "$root/tests/images/big_text.exe" 560 "$mixed/small" >/dev/null
cp "$root"/tests/images/*.exe "$root"/tests/images/*.dll "$root"/tests/images/exports_dll/*.dll \
    "$root"/examples/*.exe "$mixed/committed/"
for i in $(seq 30); do ln "$root/tests/images/big_text.exe" "$mixed/large/big_text.$i.exe"; done
for i in $(seq 4); do ln "$root/bench/large.exe" "$mixed/large/large.$i.exe"; done
mixed_count=$(find "$mixed" -type f | wc -l)
mixed_mb=$(du -sm --apparent-size "$mixed" | cut -f1)

for mode in "${modes[@]}"; do
    case $mode in
    local)
        core=${cores[0]}
        echo
        echo "## 200 small images on core $core"
        floor=$(median taskset -c "$core" xargs -n 1 -a "$work/small.list" "$work/floor")
        one=$(sink=/dev/null median taskset -c "$core" xargs -n 1 -a "$work/small.list" "$vorn")
        after=$(median taskset -c "$core" "$batch" --jobs 1 "$small" "$work/out")
        echo "| run | seconds | ratio to the floor |"
        echo "|---|---:|---:|"
        echo "| floor: a static do-nothing program per image | $floor | 1.00 |"
        echo "| one vorn per image | $one | $(ratio "$one" "$floor") |"
        if [ -n "$before" ]; then
            old=$(median taskset -c "$core" env VORN="$vorn" "$before" --jobs 1 "$small" "$work/out")
            echo "| vorn-batch before (sh, a vorn per image) | $old | $(ratio "$old" "$floor") |"
        fi
        echo "| vorn-batch --jobs 1 | $after | $(ratio "$after" "$floor") |"
        awk -v r="$(ratio "$after" "$floor")" 'BEGIN { print (r <= 0.35 ? "met" : "NOT met") ": vorn-batch --jobs 1 at most 0.35x the floor (" r "x)" }'
        ;;
    scaling)
        set6="${cores[0]}-${cores[5]}"
        echo
        echo "## $mixed_count mixed images ($mixed_mb MB) on cores $set6"
        echo "| jobs | seconds | images/s | speed-up |"
        echo "|---:|---:|---:|---:|"
        for jobs in 1 2 4 6; do
            t=$(median taskset -c "$set6" "$batch" --jobs "$jobs" "$mixed" "$work/out")
            [ "$jobs" -eq 1 ] && t1=$t
            echo "| $jobs | $t | $(rate "$mixed_count" "$t") | $(ratio "$t1" "$t") |"
            if [ -n "$before" ]; then
                t=$(median taskset -c "$set6" env VORN="$vorn" "$before" --jobs "$jobs" "$mixed" "$work/out")
                echo "| $jobs (before) | $t | $(rate "$mixed_count" "$t") | |"
            fi
        done
        mkdir -p "$work/first64"
        head -n 64 "$work/small.list" | xargs -I{} ln {} "$work/first64/"
        echo
        echo "## 64 small images on cores $set6"
        for jobs in 1 6; do
            t=$(median taskset -c "$set6" "$batch" --jobs "$jobs" "$work/first64" "$work/out")
            echo "--jobs $jobs: $t s"
            if [ -n "$before" ]; then
                t=$(median taskset -c "$set6" env VORN="$vorn" "$before" --jobs "$jobs" "$work/first64" "$work/out")
                echo "--jobs $jobs (before): $t s"
            fi
        done
        ;;
    hosts)
        hosts_up "$work/ssh"
        controller="${cores[6]},${cores[7]}"
        set6="${cores[0]}-${cores[5]}"
        declare -A took=()
        echo
        echo "## $mixed_count mixed images ($mixed_mb MB) over ssh hosts of 127.0.0.1, 2 cores each; controller on cores $controller"
        echo "| run | seconds | images/s |"
        echo "|---|---:|---:|"
        for how in shared ship; do
            for n in 1 2 3; do
                t=$(median taskset -c "$controller" "$batch" "--$how" --hosts "$work/hosts$n" "$mixed" "$work/out")
                took[$how$n]=$t
                echo "| --$how, $n host(s) | $t | $(rate "$mixed_count" "$t") |"
            done
        done
        if [ -n "$before" ]; then
            t=$(rounds=1 median taskset -c "$controller" env VORN_REMOTE="$vorn" "$before" --hosts "$work/hosts3" "$mixed" "$work/out")
            echo "| 3 hosts (before) | $t | $(rate "$mixed_count" "$t") |"
        fi
        t=$(median taskset -c "$set6" "$batch" --jobs 6 "$mixed" "$work/out")
        echo "| local, --jobs 6 on the hosts' 6 cores | $t | $(rate "$mixed_count" "$t") |"
        for how in shared ship; do
            awk -v m="--$how" -v a="${took[${how}1]}" -v c="${took[${how}3]}" -v l="$t" 'BEGIN {
                s = a / c; f = l / c
                print (s >= 2.4 ? "met" : "NOT met") ": " m ", 3 hosts at least 2.4x 1 host (" sprintf("%.2f", s) "x)"
                print (f >= 0.6 ? "met" : "NOT met") ": " m ", 3 hosts at least 0.6x the local run (" sprintf("%.2f", f) "x)" }'
        done

        make_copies
        echo
        echo "## steady state: $count4 and $count8 images (the mixed folder 4x and 8x, hard links), $steady_rounds round(s) each"
        # Room for the reports of 8x twice over: the floor's, made beforehand, and those a run
        # makes (each removed right after its run).
        if room_for 2; then
            # The floor of shipping is measured at the steady state too: on the mixed folder alone
            # (640 MB of reports) a shipped run's logins, version check and the sessions' start
            # would be most of its time, and those are no cost of the shipping. The reports of 8x,
            # made here, go a third of their bytes to each host's own folder (floor8), and the
            # first four copies' part of them, linked, to floor4; each third is split by bytes
            # within the first four copies and then within the rest.
            taskset -c "$set6" "$batch" --jobs 6 "$work/x8" "$work/floor-reports" >/dev/null
            python3 - "$work/floor-reports" "$work/ssh" host-a host-b host-c <<'SPLIT'
import os
import sys

src, hosts_dir, hosts = sys.argv[1], sys.argv[2], sys.argv[3:]
files = []
for top, dirs, names in os.walk(src):
    dirs[:] = [d for d in dirs if not d.startswith(".")]
    for name in names:
        if name.endswith(".txt"):
            path = os.path.relpath(os.path.join(top, name), src)
            files.append((path, os.path.getsize(os.path.join(src, path))))


def first(path):
    return path.split("/")[0] in ("copy1", "copy2", "copy3", "copy4")


files.sort(key=lambda f: (not first(f[0]), -f[1]))
load = dict.fromkeys(hosts, 0)
for path, size in files:
    host = min(hosts, key=load.get)
    load[host] += size
    for part in ("floor8", "floor4") if first(path) else ("floor8",):
        dest = os.path.join(hosts_dir, host, part, path)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        os.link(os.path.join(src, path), dest)
SPLIT
            rm -rf "$work/floor-reports"
            # On disk before the clock starts: else the floor's runs pay for writing back the
            # reports they read.
            sync
            steady=()
            for k in 4 8; do
                steady[floor$k]=$(rounds=$steady_rounds median ship_floor "floor$k")
            done
            rm -rf "$work"/ssh/host-?/floor4 "$work"/ssh/host-?/floor8
            for run in shared1 shared3 ship1 ship3 local; do
                for k in 4 8; do
                    case $run in
                    local) command=(taskset -c "$set6" "$batch" --jobs 6) ;;
                    *) command=(taskset -c "$controller" "$batch" "--${run%[0-9]}" --hosts "$work/hosts${run: -1}") ;;
                    esac
                    steady[$run$k]=$(rounds=$steady_rounds median "${command[@]}" "$work/x$k" "$work/out")
                done
            done
            echo "| run | 4x: seconds | 8x: seconds | steady state: images/s |"
            echo "|---|---:|---:|---:|"
            for run in shared1 shared3 ship1 ship3 local floor; do
                case $run in
                shared1) label="--shared, 1 host" ;;
                shared3) label="--shared, 3 hosts" ;;
                ship1) label="--ship, 1 host" ;;
                ship3) label="--ship, 3 hosts" ;;
                local) label="local, --jobs 6 on the hosts' 6 cores" ;;
                floor) label="the floor of shipping: \`ssh HOST 'tar -C DIR -c .' \\| tar -x\` from the 3 hosts at once" ;;
                esac
                echo "| $label | ${steady[${run}4]} | ${steady[${run}8]} | $(steady_rate "$run") |"
            done
            # The rates' ratios are those of the differences of the times: n is the same for all.
            awk -v s1="$(steady_rate shared1)" -v s3="$(steady_rate shared3)" -v l="$(steady_rate local)" \
                -v p3="$(steady_rate ship3)" -v f="$(steady_rate floor)" \
                -v p8="${steady[ship38]}" -v f8="${steady[floor8]}" 'BEGIN {
                ok = s1 != "-" && s3 != "-"
                r = ok ? s3 / s1 : 0
                print (ok && r >= 2.7 ? "met" : "NOT met") ": --shared, steady state, 3 hosts at least 2.7x 1 host (" (ok ? sprintf("%.2f", r) "x" : "no steady rate") ")"
                ok = s3 != "-" && l != "-"
                r = ok ? s3 / l : 0
                print (ok && r >= 0.85 ? "met" : "NOT met") ": --shared, steady state, 3 hosts at least 0.85x the local run (" (ok ? sprintf("%.2f", r) "x" : "no steady rate") ")"
                ok = p3 != "-" && f != "-"
                r = ok ? f / p3 : 0
                print (ok && r <= 1.3 ? "met" : "NOT met") ": --ship, steady state, 3 hosts take at most 1.3x the time of the floor of shipping (" (ok ? sprintf("%.2f", r) "x" : "no steady rate") "; 8x alone: " sprintf("%.2f", p8 / f8) "x)" }'
        fi
        rm -rf "$work/x4" "$work/x8"
        ssh_hosts_stop
        ;;
    slurm)
        missing=
        for tool in slurmctld slurmd sbatch squeue scancel; do
            command -v "$tool" >/dev/null || missing+=" $tool (package slurm-wlm)"
        done
        [ -x /usr/bin/time ] || missing+=" /usr/bin/time (package time)"
        if [ -n "$missing" ]; then
            echo
            echo "## slurm: left out, no$missing"
            continue
        fi
        set6="${cores[0]}-${cores[5]}"
        controller="${cores[6]},${cores[7]}"
        mkdir -p "$work/slurm"
        slurm_local_start "$work/slurm" 6 "$set6"
        # slurmctld answers the controller's sbatch and squeue: it goes with the controller.
        taskset -a -cp "$controller" "${slurm_local_pid[ctld]}" >/dev/null
        export VORN_BATCH_REMOTE="$batch"
        # slurm_started STAMP: back once a job that touches STAMP has run its command.
        slurm_started() {
            local _
            rm -f "$1"
            taskset -c "$controller" sbatch --quiet --chdir="$work" --output=/dev/null \
                --wrap "touch $(printf %q "$1")"
            for _ in $(seq 6000); do
                [ ! -e "$1" ] || return 0
                sleep 0.01
            done
            echo "slurm_started: no job ran in 60 s" >&2
            return 1
        }
        # The first job after the node came up is no figure of a start.
        slurm_started "$work/stamp"
        waited=$(median taskset -c "$controller" sbatch --quiet --wait --chdir="$work" \
            --output=/dev/null --wrap true)
        started=$(median slurm_started "$work/stamp")
        # The array tasks below want all 6 CPUs: none of these jobs may hold one.
        for _ in $(seq 100); do
            [ -n "$(squeue -h -o %i)" ] || break
            sleep 0.1
        done
        echo
        echo "## Slurm: one node of 6 CPUs, slurmd and its tasks on cores $set6; slurmctld and the controller on cores $controller"
        echo "the start of a task: \`sbatch --wait --wrap true\` $waited s (sbatch --wait polls every 2 s or more); from sbatch to the job's command $started s"
        t_slurm=$(median taskset -c "$controller" "$batch" --slurm --jobs 6 "$mixed" "$work/out")
        tasks=$(grep -Eo '[0-9]+ Slurm tasks?' "$work/run.out" || echo "? Slurm tasks")
        t_local=$(median taskset -c "$set6" "$batch" --jobs 6 "$mixed" "$work/out")
        echo
        echo "| $mixed_count mixed images ($mixed_mb MB) | seconds | images/s |"
        echo "|---|---:|---:|"
        echo "| --slurm --jobs 6 (default --slurm-tasks: $tasks) | $t_slurm | $(rate "$mixed_count" "$t_slurm") |"
        echo "| local, --jobs 6 on cores $set6 | $t_local | $(rate "$mixed_count" "$t_local") |"

        # The controller sees a task's end at its look of each second, and Slurm's scheduler
        # starts it from a loop of a second: where the 4 copies more take about a second, the
        # wall clock's difference is mostly where those ticks fell. So each run is timed without
        # them too: the task from its start to its end (a wrapper around the task's vorn-batch)
        # and the controller's processor time (GNU time), which are all the rest.
        cat >"$work/slurm-task" <<TASK
#!/bin/sh
start=\$(date +%s%N)
$(printf %q "$batch") "\$@"
status=\$?
echo "\$start \$(date +%s%N)" >>$(printf %q "$work/task.times")
exit \$status
TASK
        chmod +x "$work/slurm-task"
        make_copies
        echo
        echo "## Slurm, steady state: $count4 and $count8 images (the mixed folder 4x and 8x, hard links), $steady_rounds round(s) each"
        if room_for 1; then
            steady=()
            for k in 4 8; do
                rm -f "$work/task.times" "$work/controller.times"
                steady[slurm$k]=$(rounds=$steady_rounds median taskset -c "$controller" \
                    /usr/bin/time -a -o "$work/controller.times" -f '%U %S' \
                    env VORN_BATCH_REMOTE="$work/slurm-task" \
                    "$batch" --slurm --slurm-tasks 1 --jobs 6 "$work/x$k" "$work/out")
                # The median over the rounds of the task's seconds, and of those and the
                # controller's processor seconds together.
                steady[task$k]=$(awk '{ printf "%.3f\n", ($2 - $1) / 1e9 }' "$work/task.times" |
                    sort -n | sed -n "$(((steady_rounds + 1) / 2))p")
                steady[busy$k]=$(grep -E '^[0-9.]+ [0-9.]+$' "$work/controller.times" |
                    paste -d ' ' "$work/task.times" - |
                    awk '{ printf "%.3f\n", ($2 - $1) / 1e9 + $3 + $4 }' |
                    sort -n | sed -n "$(((steady_rounds + 1) / 2))p")
                steady[local$k]=$(rounds=$steady_rounds median taskset -c "$set6" "$batch" --jobs 6 "$work/x$k" "$work/out")
            done
            echo "| run | 4x: seconds | 8x: seconds | steady state: images/s |"
            echo "|---|---:|---:|---:|"
            echo "| --slurm --slurm-tasks 1 --jobs 6, wall clock | ${steady[slurm4]} | ${steady[slurm8]} | $(steady_rate slurm) |"
            echo "| the same without the ticks: the task, start to end, and the controller's processor time | ${steady[busy4]} | ${steady[busy8]} | $(steady_rate busy) |"
            echo "| the task alone (vorn-batch --slurm-task, start to end) | ${steady[task4]} | ${steady[task8]} | $(steady_rate task) |"
            echo "| local, --jobs 6 on cores $set6 | ${steady[local4]} | ${steady[local8]} | $(steady_rate local) |"
            # Judged on the wall clock where the 4 copies more take 10 s and more locally, ten
            # times the ticks; else on the run without them.
            awk -v w="$(steady_rate slurm)" -v b="$(steady_rate busy)" -v l="$(steady_rate local)" \
                -v d="$(steady_time local)" 'BEGIN {
                wall = d >= 10
                s = wall ? w : b
                ok = s != "-" && l != "-"
                r = ok ? s / l : 0
                print (ok && r >= 0.8 ? "met" : "NOT met") ": --slurm, steady state, at least 0.8x the local run (" \
                    (ok ? sprintf("%.2f", r) "x" : "no steady rate") ", " \
                    (wall ? "wall clock" : "without the ticks: the 4 copies more take " d " s locally; wall clock " \
                        (w != "-" && l != "-" ? sprintf("%.2f", w / l) "x" : "no steady rate")) ")" }'
        fi
        rm -rf "$work/x4" "$work/x8"
        slurm_local_stop
        ;;
    compress)
        set6="${cores[0]}-${cores[5]}"
        controller="${cores[6]},${cores[7]}"
        hosts_up "$work/ssh-compress"
        declare -A took=() written=()
        # compress_run WHERE LEVEL KEY FOLDER [ROUNDS]: times it into took[KEY], and its bytes (du, index
        # column 3, index column 9) into written[KEY].
        compress_run() {
            local command flag
            case $1 in
            local) command=(taskset -c "$set6" "$batch" --jobs 6) ;;
            ship) command=(taskset -c "$controller" "$batch" --ship --hosts "$work/hosts3") ;;
            esac
            case $2 in
            plain) flag=() ;;
            z1) flag=(--compress) ;;
            z3) flag=(--compress=3) ;;
            esac
            rm -f "$work/bytes"
            took[$3]=$(rounds=${5:-$rounds} measure=bytes_of median "${command[@]}" "${flag[@]}" "$4" "$work/out")
            written[$3]=$(cat "$work/bytes" 2>/dev/null || echo "0 0 0")
        }
        for where in local ship; do
            for level in plain z1 z3; do
                compress_run "$where" "$level" "$where.mixed.$level" "$mixed"
            done
        done
        make_copies
        echo
        echo "## compress: $mixed_count mixed images ($mixed_mb MB), and the steady state of $count4 and $count8 (the mixed folder 4x and 8x, hard links, $steady_rounds round(s) each)"
        echo "local: --jobs 6 on cores $set6; --ship: 3 ssh hosts of 127.0.0.1, 2 cores each, the controller on cores $controller"
        steady_done=
        if room_for 1; then
            steady_done=1
            for where in local ship; do
                for level in plain z1 z3; do
                    for k in 4 8; do
                        compress_run "$where" "$level" "$where.x$k.$level" "$work/x$k" "$steady_rounds"
                    done
                    # The 4 copies more: the differences of the times and of the bytes.
                    took[$where.steady.$level]=$(awk -v a="${took[$where.x4.$level]}" -v b="${took[$where.x8.$level]}" \
                        'BEGIN { printf "%.3f", b - a }')
                    written[$where.steady.$level]=$(paste -d ' ' <(tr ' ' '\n' <<<"${written[$where.x4.$level]}") \
                        <(tr ' ' '\n' <<<"${written[$where.x8.$level]}") | awk '{ printf "%.0f ", $2 - $1 }')
                done
            done
        fi
        mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }
        # field N of written[KEY]: 1 du, 2 index column 3, 3 index column 9
        field() { read -r -a f <<<"${written[$1]}"; echo "${f[$(($2 - 1))]}"; }
        echo
        echo "| run | seconds plain | seconds compressed | time ratio (compressed / plain) | MB written plain | MB written compressed | fewer bytes (plain / compressed) |"
        echo "|---|---:|---:|---:|---:|---:|---:|"
        for where in local ship; do
            for part in mixed steady; do
                [ "$part" = mixed ] || [ -n "$steady_done" ] || continue
                for level in z1 z3; do
                    case $where in
                    local) label="local, --jobs 6" ;;
                    ship) label="--ship, 3 hosts" ;;
                    esac
                    case $part in
                    mixed) label+=", mixed folder" ;;
                    steady) label+=", steady state (8x - 4x)" ;;
                    esac
                    case $level in
                    z1) label+=", --compress" ;;
                    z3) label+=", --compress=3" ;;
                    esac
                    p=$where.$part.plain
                    z=$where.$part.$level
                    echo "| $label | ${took[$p]} | ${took[$z]} | $(ratio "${took[$z]}" "${took[$p]}") | $(mb "$(field "$p" 1)") | $(mb "$(field "$z" 1)") | $(ratio "$(field "$p" 1)" "$(field "$z" 1)") |"
                done
            done
        done
        echo
        echo "| index.tsv of the mixed folder | column 3, MB (the reports) | column 9, MB (compressed) | column 3 / column 9 |"
        echo "|---|---:|---:|---:|"
        for where in local ship; do
            for level in plain z1 z3; do
                key=$where.mixed.$level
                case $level in
                plain) label="$where, plain" ;;
                z1) label="$where, --compress" ;;
                z3) label="$where, --compress=3" ;;
                esac
                if [ "$level" = plain ]; then
                    echo "| $label | $(mb "$(field "$key" 2)") | - | - |"
                else
                    echo "| $label | $(mb "$(field "$key" 2)") | $(mb "$(field "$key" 3)") | $(ratio "$(field "$key" 2)" "$(field "$key" 3)") |"
                fi
            done
        done
        part=mixed
        [ -z "$steady_done" ] || part=steady
        echo "compress: local $(ratio "${took[local.$part.z1]}" "${took[local.$part.plain]}")x the time of plain, ship $(ratio "${took[ship.$part.z1]}" "${took[ship.$part.plain]}")x, $(ratio "$(field "local.$part.plain" 1)" "$(field "local.$part.z1" 1)")x fewer bytes (--compress, $([ "$part" = mixed ] && echo "the mixed folder" || echo "steady state"))"
        rm -rf "$work/x4" "$work/x8"
        ssh_hosts_stop
        ;;
    database)
        core=${cores[0]}
        set6="${cores[0]}-${cores[5]}"
        echo
        echo "## index.sqlite against --no-database"
        echo "| run | seconds | seconds with --no-database | ratio | goal |"
        echo "|---|---:|---:|---:|---|"
        with=$(median taskset -c "$core" "$batch" --jobs 1 "$small" "$work/out")
        without=$(median taskset -c "$core" "$batch" --jobs 1 --no-database "$small" "$work/out")
        small_ratio=$(ratio "$with" "$without")
        echo "| 200 small images, --jobs 1 on core $core | $with | $without | $small_ratio | <= 1.5x |"
        with=$(median taskset -c "$set6" "$batch" --jobs 6 "$mixed" "$work/out")
        without=$(median taskset -c "$set6" "$batch" --jobs 6 --no-database "$mixed" "$work/out")
        mixed_ratio=$(ratio "$with" "$without")
        echo "| $mixed_count mixed images ($mixed_mb MB), --jobs 6 on cores $set6 | $with | $without | $mixed_ratio | <= 1.25x |"
        awk -v s="$small_ratio" -v m="$mixed_ratio" 'BEGIN {
            print (s <= 1.5 ? "met" : "NOT met") ": index.sqlite, 200 small images, at most 1.5x --no-database (" s "x)"
            print (m <= 1.25 ? "met" : "NOT met") ": index.sqlite, mixed folder, at most 1.25x --no-database (" m "x)" }'

        # The lookup: 40,000 images and more, as many copies of the mixed folder as that takes,
        # or as many as there is room for with 4 GB to spare (the disk is shared).
        mixed_reports_mb
        want=$(((40000 + mixed_count - 1) / mixed_count))
        spare=4096
        free=$(df -Pm "$work" | awk 'NR == 2 { print $4 }')
        copies=$(((free - spare) / reports_mb))
        [ "$copies" -le "$want" ] || copies=$want
        echo
        if [ "$copies" -lt "$want" ]; then
            echo "no room for 40,000 images: $free MB free under $work, $((want * reports_mb + spare)) MB needed ($want copies of the mixed folder, about $reports_mb MB of reports each, and $spare MB to spare); $((copies > 0 ? copies : 0)) copies instead, $((copies > 0 ? copies * mixed_count : 0)) images"
        else
            echo "room: $free MB free, $((want * reports_mb + spare)) MB needed ($want copies of the mixed folder, about $reports_mb MB of reports each, and $spare MB to spare)"
        fi
        if [ "$copies" -lt 1 ]; then
            echo "## lookup by function name: left out, no room"
            continue
        fi
        many=$work/many
        lookup=$work/lookup
        mkdir -p "$many"
        for i in $(seq "$copies"); do cp -al "$mixed" "$many/copy$i"; done
        count=$(find "$many" -type f | wc -l)
        start=$(date +%s%N)
        status=0
        taskset -c "$set6" "$batch" --jobs 6 "$many" "$lookup" >"$work/run.out" 2>"$work/run.err" || status=$?
        end=$(date +%s%N)
        if [ "$status" -ne 0 ] || [ -s "$work/run.err" ]; then
            {
                echo "vorn_batch.sh: exit $status: vorn-batch --jobs 6 of $count images"
                tail -n 3 "$work/run.out"
                head -n 20 "$work/run.err"
            } >&2
        fi
        made=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
        # The reports written back before any clock runs, so that no query pays for it.
        start=$(date +%s%N)
        sync -f "$lookup/index.tsv"
        end=$(date +%s%N)
        synced=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
        db=$lookup/index.sqlite
        db_mb=$(stat -c %s "$db" | awk '{ printf "%.1f", $1 / 1e6 }')
        reports_gb=$(awk -F '\t' '$3 != "-" { r += $3; n++ } END { printf "%.1f GB in %d reports", r / 1e9, n }' "$lookup/index.tsv")
        # The functions most images import; a name's quotes doubled for SQL.
        mapfile -t top < <(sqlite3 "$db" "SELECT function FROM imports WHERE typeof(function) = 'text'
            GROUP BY function ORDER BY COUNT(DISTINCT image) DESC, function LIMIT 2")
        if [ "${#top[@]}" -lt 2 ]; then
            echo "## lookup by function name: left out, fewer than 2 functions in the imports of $count images" >&2
            rm -rf "$many" "$lookup"
            continue
        fi
        first=${top[0]} second=${top[1]}
        by_name="SELECT DISTINCT path FROM imports WHERE function = '${first//\'/\'\'}'"
        by_both="SELECT DISTINCT x.path FROM imports AS x JOIN imports AS y ON y.image = x.image
            WHERE x.function = '${first//\'/\'\'}' AND y.function = '${second//\'/\'\'}'"
        groups="SELECT imphash, images, example FROM imphash_groups ORDER BY images DESC"
        # The same page-cache state for both: grep's reads done once, and the database read whole,
        # before their runs; each run a fresh process.
        taskset -c "$core" grep -rlaF -e "$first" "$lookup" --include='*.txt' >/dev/null || true
        cat "$db" >/dev/null
        ms() { awk -v s="$1" 'BEGIN { printf "%.0f", s * 1000 }'; }
        t_name=$(median taskset -c "$core" sqlite3 "$db" "$by_name")
        n_name=$(wc -l <"$work/run.out")
        t_both=$(median taskset -c "$core" sqlite3 "$db" "$by_both")
        n_both=$(wc -l <"$work/run.out")
        t_groups=$(median taskset -c "$core" sqlite3 "$db" "$groups")
        n_groups=$(wc -l <"$work/run.out")
        t_grep=$(median taskset -c "$core" grep -rlaF -e "$first" "$lookup" --include='*.txt')
        n_grep=$(wc -l <"$work/run.out")
        echo
        echo "## lookup by function name: $count images (the mixed folder $copies times over, hard links), on core $core"
        echo "the reports, made once off the clock: $made s (--jobs 6 on cores $set6), $synced s more to write them back; index.sqlite $db_mb MB; reports $reports_gb"
        echo "function: $first (imported by the most images), in $n_name paths; the join with $second"
        echo "| query | ms | rows |"
        echo "|---|---:|---:|"
        echo "| \`sqlite3 index.sqlite \"$by_name\"\` | $(ms "$t_name") | $n_name |"
        echo "| \`grep -rlaF $first REPORTS --include='*.txt'\` ($reports_gb) | $(ms "$t_grep") | $n_grep |"
        echo "| sqlite3: the images that import both $first and $second (a join of imports with itself) | $(ms "$t_both") | $n_both |"
        echo "| sqlite3: the imphash groups, by size (\`$groups\`) | $(ms "$t_groups") | $n_groups |"
        awk -v t="$(ms "$t_name")" -v g="$(ratio "$t_grep" "$t_name")" 'BEGIN {
            print (t <= 50 ? "met" : "NOT met") ": the sqlite3 lookup by function name in at most 50 ms (" t " ms; grep " g "x that)" }'
        rm -rf "$many" "$lookup"
        ;;
    pivots)
        if [ ! -x /usr/bin/time ]; then
            echo
            echo "## the pivots: left out, no GNU time (/usr/bin/time)"
            continue
        fi
        core=${cores[0]}
        set6="${cores[0]}-${cores[5]}"
        all_cores=$(IFS=,; echo "${cores[*]}")
        pivots_rev=$(git -C "$root" rev-parse --short "${BEFORE_PIVOTS:-8912e5d}^{commit}")
        # The earlier vorn-batch, built as the release preset builds this one, on the bench's cores.
        earlier_src=$work/before-pivots
        earlier=$work/vorn-batch-$pivots_rev
        mkdir -p "$earlier_src"
        if ! {
            git -C "$root" archive "$pivots_rev" | tar -x -C "$earlier_src" &&
                (cd "$earlier_src" &&
                    taskset -c "$all_cores" cmake --preset release -DVORN_BUILD_TESTS=OFF &&
                    taskset -c "$all_cores" cmake --build --preset release --target vorn-batch -j "${#cores[@]}")
        } >"$work/build.log" 2>&1; then
            echo "vorn_batch.sh: cannot build the vorn-batch of $pivots_rev" >&2
            tail -n 20 "$work/build.log" >&2
            exit 1
        fi
        cp "$earlier_src/build/release/vorn-batch" "$earlier"
        rm -rf "$earlier_src"
        declare -A took=() cpu=()
        # pivots_run KEY CORES COMMAND...: the median seconds into took[KEY], and the median of
        # the whole run's user plus system seconds (GNU time: the workers are its children) into
        # cpu[KEY].
        pivots_run() {
            local key=$1 on=$2
            shift 2
            rm -f "$work/cpu.times"
            took[$key]=$(median taskset -c "$on" /usr/bin/time -a -o "$work/cpu.times" -f '%U %S' "$@")
            cpu[$key]=$(grep -E '^[0-9.]+ [0-9.]+$' "$work/cpu.times" | awk '{ printf "%.2f\n", $1 + $2 }' |
                sort -n | sed -n "$(((rounds + 1) / 2))p")
        }
        # The bytes that a run reads: each path once, so a hard link as often as it is listed.
        bytes_in() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f", s }'; }
        # mb_per_s BYTES MORE LESS: BYTES over the seconds MORE - LESS, in MB/s.
        mb_per_s() {
            awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { if (a > b) printf "%.1f", n / 1e6 / (a - b); else printf "-" }'
        }
        for part in small mixed; do
            case $part in
            small) on=$core jobs=1 folder=$small ;;
            mixed) on=$set6 jobs=6 folder=$mixed ;;
            esac
            pivots_run "$part.now" "$on" "$batch" --jobs "$jobs" "$folder" "$work/out"
            pivots_run "$part.earlier" "$on" "$earlier" --jobs "$jobs" "$folder" "$work/out"
            pivots_run "$part.none" "$on" "$batch" --jobs "$jobs" --no-database "$folder" "$work/out"
        done
        small_bytes=$(bytes_in "$small")
        mixed_bytes=$(bytes_in "$mixed")
        echo
        echo "## the pivots: vorn-batch against the vorn-batch of $pivots_rev (index.sqlite without the pivots) and --no-database"
        echo "| run | seconds | seconds, $pivots_rev | seconds, --no-database | ratio to $pivots_rev | goal | ratio to --no-database | CPU s | CPU s, $pivots_rev | CPU s, --no-database |"
        echo "|---|---:|---:|---:|---:|---|---:|---:|---:|---:|"
        for part in small mixed; do
            case $part in
            small) label="200 small images, --jobs 1 on core $core" ;;
            mixed) label="$mixed_count mixed images, --jobs 6 on cores $set6" ;;
            esac
            echo "| $label | ${took[$part.now]} | ${took[$part.earlier]} | ${took[$part.none]} | $(ratio "${took[$part.now]}" "${took[$part.earlier]}") | <= 1.3x | $(ratio "${took[$part.now]}" "${took[$part.none]}") | ${cpu[$part.now]} | ${cpu[$part.earlier]} | ${cpu[$part.none]} |"
        done
        echo
        echo "## the pass of the pivots: the bytes of the images over the processor time the run adds (user + system of the whole run, GNU time)"
        echo "| images | MB read | CPU s over --no-database | MB/s | CPU s over $pivots_rev | MB/s |"
        echo "|---|---:|---:|---:|---:|---:|"
        for part in small mixed; do
            case $part in
            small) label="200 small images" bytes=$small_bytes ;;
            mixed) label="$mixed_count mixed images" bytes=$mixed_bytes ;;
            esac
            over_none=$(awk -v a="${cpu[$part.now]}" -v b="${cpu[$part.none]}" 'BEGIN { printf "%.2f", a - b }')
            over_earlier=$(awk -v a="${cpu[$part.now]}" -v b="${cpu[$part.earlier]}" 'BEGIN { printf "%.2f", a - b }')
            echo "| $label | $(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }') | $over_none | $(mb_per_s "$bytes" "${cpu[$part.now]}" "${cpu[$part.none]}") | $over_earlier | $(mb_per_s "$bytes" "${cpu[$part.now]}" "${cpu[$part.earlier]}") |"
        done
        awk -v s="$(ratio "${took[small.now]}" "${took[small.earlier]}")" \
            -v m="$(ratio "${took[mixed.now]}" "${took[mixed.earlier]}")" -v rev="$pivots_rev" 'BEGIN {
            print (s <= 1.3 ? "met" : "NOT met") ": the pivots, 200 small images, at most 1.3x the database of " rev " without them (" s "x)"
            print (m <= 1.3 ? "met" : "NOT met") ": the pivots, mixed folder, at most 1.3x the database of " rev " without them (" m "x)" }'
        rm -f "$earlier"
        ;;
    esac
done
echo
echo "load after: $(uptime)"
