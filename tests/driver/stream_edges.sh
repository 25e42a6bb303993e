#!/usr/bin/env bash
# stream_edges.sh VORN [--no-ulimit]
# The real binary at the edges of the machine: standard output on a full device, closed, or a
# pipe whose reader leaves early; and an address-space limit (ulimit -v) at a series of sizes
# from the smallest at which vorn starts up to 32 MiB. Every run must end with its exit code
# and its message, never by a signal (but SIGPIPE, when its default action is kept).
# --no-ulimit skips the series: AddressSanitizer reserves terabytes of address space up front.
set -uo pipefail
vorn="$1"
series=yes
[ "${2:-}" = --no-ulimit ] && series=no
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expect NAME CODE STDERR: the last run's exit code and standard error.
expect() {
    local name="$1" want_code="$2" want_err="$3"
    local got_err
    got_err="$(cat "$work/err")"
    [ "$code" = "$want_code" ] || fail "$name: exit $code, not $want_code (stderr: $got_err)"
    [ "$got_err" = "$want_err" ] || fail "$name: stderr '$got_err', not '$want_err'"
}

cannot="vorn: cannot write the report:"
images=(examples/hello.exe tests/images/ordinals.dll tests/images/big_text.exe)
cd "$root"

for image in "${images[@]}"; do
    code=0; "$vorn" "$image" >/dev/full 2>"$work/err" || code=$?
    expect "$image > /dev/full" 1 "$cannot No space left on device"
    code=0; "$vorn" "$image" >&- 2>"$work/err" || code=$?
    expect "$image, standard output closed" 1 "$cannot Bad file descriptor"
done
code=0; "$vorn" >/dev/full 2>"$work/err" || code=$?
expect "usage line > /dev/full" 1 "$cannot No space left on device"
code=0; "$vorn" no-such-image.exe >&- 2>"$work/err" || code=$?
expect "open failure, standard output closed" 1 "$cannot Bad file descriptor"

# A reader that takes 100 bytes of a 14 MB listing and goes. With SIGPIPE ignored (trap '' is
# inherited through exec) the write fails with EPIPE; with its default action vorn ends by it,
# silently, as every Unix tool does.
code=0
(trap '' PIPE; exec "$vorn" tests/images/big_text.exe 2>"$work/err") | head -c 100 >/dev/null
code=${PIPESTATUS[0]}
expect "pipe closed early, SIGPIPE ignored" 1 "$cannot Broken pipe"
("$vorn" tests/images/big_text.exe 2>"$work/err") | head -c 100 >/dev/null
code=${PIPESTATUS[0]}
expect "pipe closed early, SIGPIPE default" 141 ""

if [ "$series" = yes ]; then
    # limited KIB IMAGE: runs vorn under ulimit -v KIB; sets code.
    limited() {
        code=0
        (ulimit -v "$1" && exec "$vorn" "$2") >"$work/out" 2>"$work/err" || code=$?
    }
    # vorn has started when its main has run: the usage line, or "Memory Error!" when not even
    # its reserve can be had. Below that the loader, or the C library's start-up in a static
    # binary, fails before any of vorn's code runs (exit 127, or a fault).
    start=1024
    while :; do
        code=0
        (ulimit -v "$start" && exec "$vorn") >"$work/out" 2>/dev/null || code=$?
        out="$(cat "$work/out")"
        { [ "$code" = 0 ] && [ "$out" = "Usage: vorn.exe PEFile" ]; } ||
            { [ "$code" = 1 ] && [ "$out" = "Memory Error!" ]; } && break
        start=$((start + 64))
        [ "$start" -le 32768 ] || { fail "vorn does not start under 32 MiB"; break; }
    done
    echo "smallest ulimit -v at which vorn starts: $start KiB"
    limits=()
    for ((kib = start; kib < start + 2048; kib += 64)); do limits+=("$kib"); done
    for ((kib = (start / 1024 + 2) * 1024; kib <= 32768; kib += 1024)); do limits+=("$kib"); done
    for image in "${images[@]}"; do
        "$vorn" "$image" >"$work/whole" 2>/dev/null
        declare -A seen=()
        for kib in "${limits[@]}"; do
            limited "$kib" "$image"
            err="$(cat "$work/err")"
            case "$code" in
                0)
                    cmp -s "$work/out" "$work/whole" && [ -z "$err" ] ||
                        fail "$image under $kib KiB: exit 0 without the whole report"
                    seen[complete]=$((${seen[complete]:-0} + 1)) ;;
                1)
                    # "Memory Error!" after a prefix of the report, nothing on standard error.
                    size=$(($(wc -c <"$work/out") - 14))
                    if [ "$size" -lt 0 ] || [ -n "$err" ] ||
                        [ "$(tail -c 14 "$work/out")" != "Memory Error!" ] ||
                        ! cmp -s <(head -c "$size" "$work/out") <(head -c "$size" "$work/whole"); then
                        fail "$image under $kib KiB: exit 1 without 'Memory Error!' after a prefix (stderr: $err)"
                    fi
                    seen["Memory Error!"]=$((${seen["Memory Error!"]:-0} + 1)) ;;
                255)
                    size=$(wc -c <"$work/out")
                    [ "$err" = "Memory allocation error !" ] &&
                        cmp -s "$work/out" <(head -c "$size" "$work/whole") ||
                        fail "$image under $kib KiB: exit -1 without its message after a prefix"
                    seen["Memory allocation error !"]=$((${seen["Memory allocation error !"]:-0} + 1)) ;;
                *)
                    fail "$image under $kib KiB: exit $code${err:+ ($err)}" ;;
            esac
        done
        summary=""
        for k in "${!seen[@]}"; do summary+=" $k: ${seen[$k]};"; done
        echo "$image: ${#limits[@]} limits from $start KiB to 32 MiB;$summary"
        unset seen
    done
fi

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "stream edges: all as specified"
