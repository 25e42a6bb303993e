#!/usr/bin/env bash
# batch_faults.sh VORN VORN_BATCH_FAULTS [local|hosts|serve|relay]: every fork, pipe, open, write
# and rename of vorn-batch fails in turn, one a run (the test build's VORN_BATCH_FAULT=N; `serve`
# and `relay`: the host side's, VORN_BATCH_SERVE_FAULT=N, with the images shipped and on shared
# storage; over the hosts file's ":", this machine). Each run
# ends with its reason on standard error and a non-zero exit, or with every report made; no
# report stands that differs from vorn's; nothing is left in the temporary folder; and no
# process but the batch's own children is signalled (a bystander of the same user lives on).
# The series ends at the first N that no call reaches.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
vorn=$(realpath "$1")
batch=$(realpath "$2")
mode=${3:-local}
work=$(mktemp -d)
bystander=
trap '[ -z "$bystander" ] || kill "$bystander" 2>/dev/null; rm -rf "$work"' EXIT
fail() {
    echo "batch_faults ($mode): $*" >&2
    exit 1
}

in=$work/in
mkdir -p "$in/sub" "$work/tmp"
cp "$root/examples/hello.exe" "$in/hello.exe"
cp "$root/tests/images/ordinals.dll" "$in/sub/ordinals.dll"
printf 'MZ' >"$in/sub/tiny.sys"
for image in "$in/hello.exe" "$in/sub/ordinals.dll" "$in/sub/tiny.sys"; do
    "$vorn" "$image" >"$image.want" 2>/dev/null || true
done
mv "$in"/*.want "$in"/sub/*.want "$work/" 2>/dev/null || true
printf '2/:\n' >"$work/hosts"
export TMPDIR=$work/tmp VORN_BATCH_REMOTE=$batch

sleep 600 &
bystander=$!
variable=VORN_BATCH_FAULT
[ "$mode" = serve ] || [ "$mode" = relay ] && variable=VORN_BATCH_SERVE_FAULT
args=()
[ "$mode" = local ] || args=(--hosts "$work/hosts")
[ "$mode" != serve ] || args+=(--ship)

n=0
while :; do
    n=$((n + 1))
    [ "$n" -le 2000 ] || fail "more than 2000 calls: the series does not end"
    reports=$work/reports
    rm -rf "$reports" "$work/fault"
    status=0
    env "$variable=$n" VORN_BATCH_FAULT_LOG="$work/fault" timeout 60 \
        "$batch" "${args[@]}" "$in" "$reports" >"$work/out" 2>"$work/err" || status=$?
    [ -s "$work/fault" ] || break  # no call number N: every one has failed once
    what=$(tr '\n' ' ' <"$work/fault")
    [ "$status" -ne 124 ] || fail "call $n ($what): the run hung"
    [ "$status" -lt 128 ] || fail "call $n ($what): the run died, status $status"
    kill -0 "$bystander" 2>/dev/null || fail "call $n ($what): a process not the batch's own was signalled"
    made=0
    if [ -d "$reports" ]; then
        while IFS= read -r -d '' report; do
            rel=${report#"$reports"/}
            want=$work/$(basename "${rel%.txt}").want
            cmp -s "$want" "$report" || fail "call $n ($what): $rel is not vorn's report"
            made=$((made + 1))
        done < <(find "$reports" -name '*.txt' -print0)
        if [ -d "$reports/.vorn-batch-tmp" ] && [ -n "$(ls -A "$reports/.vorn-batch-tmp")" ]; then
            fail "call $n ($what): temporary reports left: $(ls -A "$reports/.vorn-batch-tmp")"
        fi
    fi
    if [ "$status" -eq 0 ]; then
        [ "$made" -eq 3 ] || fail "call $n ($what): exit 0 with $made reports of 3"
    else
        [ -s "$work/err" ] || fail "call $n ($what): exit $status and no reason said"
    fi
done
[ "$status" -eq 0 ] || fail "the run without a fault: exit $status: $(cat "$work/err")"
[ -z "$(ls -A "$work/tmp")" ] || fail "left in TMPDIR: $(ls -A "$work/tmp")"
echo "batch_faults ($mode): $((n - 1)) calls failed in turn, each run ended with a reason or its reports"
