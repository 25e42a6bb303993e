#!/usr/bin/env bash
# vorn-batch's figures, each command pinned with taskset.
#
#   bench/vorn_batch.sh [local] [scaling] [hosts]      (no argument: all three)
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
#            further cores: 1, 2 and 3 hosts, against a local run on the hosts' 6 cores.
#            Goals: 3 hosts >= 2.4x 1 host, and >= 0.6x the local run.
#
# Each time is the median of ROUNDS (3) runs, reports into a fresh folder each run.
# Environment: VORN_BATCH and VORN (default build/release/...), BEFORE (an earlier vorn-batch to
# time beside it, such as the sh script of vorn 0.1.0: it runs VORN per image), CORES (8 cores
# to pin to, default 7-14: the hosts or a local run on the first 6, the controller on the last 2), ROUNDS, CXX and CC.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
batch=$(realpath "${VORN_BATCH:-$root/build/release/vorn-batch}")
vorn=$(realpath "${VORN:-$root/build/release/vorn}")
before=${BEFORE:+$(realpath "$BEFORE")}
rounds=${ROUNDS:-3}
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
[ "${#modes[@]}" -gt 0 ] || modes=(local scaling hosts)

work=$(mktemp -d)
cleanup() {
    if declare -F ssh_hosts_stop >/dev/null; then ssh_hosts_stop; fi
    rm -rf "$work"
}
trap cleanup EXIT

echo "load before: $(uptime)"
includes=(-I"$root/tests")
for folder in "$root"/src/*/include; do includes+=(-I"$folder"); done
"${CXX:-c++}" -std=c++20 -O1 "${includes[@]}" -o "$work/make_batch" "$here/make_batch.cpp"
printf 'int main(void) { return 0; }\n' >"$work/floor.c"
"${CC:-cc}" -O2 -static -o "$work/floor" "$work/floor.c"

# median SECONDS of `$@` over the rounds; the folder "$work/out" is fresh for each run.
median() {
    local times=() start end
    for _ in $(seq "$rounds"); do
        rm -rf "$work/out"
        start=$(date +%s%N)
        "$@" >/dev/null 2>&1 || true
        end=$(date +%s%N)
        times+=("$(((end - start) / 1000))")
    done
    printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p" |
        awk '{ printf "%.3f", $1 / 1e6 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }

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
        one=$(median taskset -c "$core" xargs -n 1 -a "$work/small.list" "$vorn")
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
        # shellcheck source=../tests/tools/ssh_hosts.sh
        . "$root/tests/tools/ssh_hosts.sh"
        ssh_hosts_start "$work/ssh" "host-a:${cores[0]},${cores[1]}" "host-b:${cores[2]},${cores[3]}" \
            "host-c:${cores[4]},${cores[5]}"
        export VORN_BATCH_REMOTE="$batch"
        controller="${cores[6]},${cores[7]}"
        echo
        echo "## $mixed_count mixed images ($mixed_mb MB) over ssh hosts of 127.0.0.1, 2 cores each; controller on cores $controller"
        echo "| run | seconds | images/s |"
        echo "|---|---:|---:|"
        printf '2/host-a\n' >"$work/hosts1"
        printf '2/host-a\n2/host-b\n' >"$work/hosts2"
        printf '2/host-a\n2/host-b\n2/host-c\n' >"$work/hosts3"
        for n in 1 2 3; do
            t=$(median taskset -c "$controller" "$batch" --hosts "$work/hosts$n" "$mixed" "$work/out")
            eval "h$n=$t"
            echo "| $n host(s) | $t | $(rate "$mixed_count" "$t") |"
        done
        if [ -n "$before" ]; then
            t=$(ROUNDS=1 median taskset -c "$controller" env VORN_REMOTE="$vorn" "$before" --hosts "$work/hosts3" "$mixed" "$work/out")
            echo "| 3 hosts (before) | $t | $(rate "$mixed_count" "$t") |"
        fi
        t=$(median taskset -c "${cores[0]}-${cores[5]}" "$batch" --jobs 6 "$mixed" "$work/out")
        echo "| local, --jobs 6 on the hosts' 6 cores | $t | $(rate "$mixed_count" "$t") |"
        # shellcheck disable=SC2154
        awk -v a="$h1" -v c="$h3" -v l="$t" 'BEGIN {
            s = a / c; f = l / c
            print (s >= 2.4 ? "met" : "NOT met") ": 3 hosts at least 2.4x 1 host (" sprintf("%.2f", s) "x)"
            print (f >= 0.6 ? "met" : "NOT met") ": 3 hosts at least 0.6x the local run (" sprintf("%.2f", f) "x)" }'
        ssh_hosts_stop
        ;;
    *) echo "vorn_batch.sh: no mode '$mode' (local, scaling, hosts)" >&2; exit 2 ;;
    esac
done
echo
echo "load after: $(uptime)"
