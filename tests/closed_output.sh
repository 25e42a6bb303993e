#!/usr/bin/env bash
# closed_output.sh VORN_EXE EMULATOR...
# A cross-built vorn under its emulator (the EMULATOR command: cmake/wine-run.sh PREFIX for
# vorn.exe, qemu-aarch64 for arm64) with standard output closed, and on a full device: the run
# must end with exit 1 and the one write-error line on standard error, as on Linux. Under Wine
# the reason is Wine's text for the Windows error.
set -uo pipefail
vorn="$(realpath "$1")"
shift
emulator=("$@")
cd "$(dirname "$0")/.."
failures=0
# check NAME: the last run wrote "vorn: cannot write the report: REASON" and exited with 1.
check() {
    local err
    err="$(tr -d '\r' <"$work/err")"
    if [ "$code" != 1 ] || ! [[ "$err" =~ ^"vorn: cannot write the report: ".+$ ]]; then
        echo "FAIL: $1: exit $code, standard error '$err'"
        failures=$((failures + 1))
    else
        echo "ok: $1: $err"
    fi
}
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
code=0; "${emulator[@]}" "$vorn" examples/hello.exe >&- 2>"$work/err" || code=$?
check "standard output closed"
code=0; "${emulator[@]}" "$vorn" examples/hello.exe >/dev/full 2>"$work/err" || code=$?
check "standard output on /dev/full"
[ "$failures" -eq 0 ]
