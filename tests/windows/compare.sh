#!/usr/bin/env bash
# compare.sh LINUX_VORN WINDOWS_VORN_EXE [WINE_PREFIX]
# compare.sh --emulator EMULATOR LINUX_VORN OTHER_VORN
# Runs the Linux build and the Windows build (under Wine), or a build for another machine
# (under EMULATOR, such as qemu-aarch64), on the same inputs and compares standard output,
# standard error and exit code byte for byte: the sample image, every file under tests/images/
# (the PE images, and their sources for the error paths), a path in three scripts, a missing
# file, a directory and wrong argument counts.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
emulator=
if [ "${1:-}" = --emulator ]; then
    emulator="$2"
    shift 2
fi
linux_vorn="$(realpath "$1")"
windows_vorn="$(realpath "$2")"
prefix="${3:-$(dirname "$windows_vorn")/wine}"
wine_run="$root/cmake/wine-run.sh"
# other ARGS...: the build under comparison.
other() {
    if [ -n "$emulator" ]; then
        "$emulator" "$windows_vorn" "$@"
    else
        "$wine_run" "$prefix" "$windows_vorn" "$@"
    fi
}
# Wine reads the Unix command line in the locale's character set.
export LC_ALL=C.UTF-8

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
compared=0
identical=0
different=()

# compare NAME DIR ARGS...: both binaries run in DIR with ARGS.
compare() {
    local name="$1" dir="$2"
    shift 2
    local code_l=0 code_w=0
    (cd "$dir" && "$linux_vorn" "$@") >"$work/l.out" 2>"$work/l.err" || code_l=$?
    (cd "$dir" && other "$@") >"$work/w.out" 2>"$work/w.err" || code_w=$?
    compared=$((compared + 1))
    if cmp -s "$work/l.out" "$work/w.out" && cmp -s "$work/l.err" "$work/w.err" &&
       [ "$code_l" = "$code_w" ]; then
        identical=$((identical + 1))
        printf 'identical  exit %3s  %9s bytes  %s\n' "$code_l" "$(wc -c <"$work/l.out")" "$name"
    else
        different+=("$name")
        printf 'DIFFERENT  exit %s/%s  %s\n' "$code_l" "$code_w" "$name"
        cmp "$work/l.out" "$work/w.out" || true
        cmp "$work/l.err" "$work/w.err" || true
    fi
}

compare examples/hello.exe "$root" examples/hello.exe
while IFS= read -r -d '' file; do
    compare "${file#"$root"/}" "$root" "${file#"$root"/}"
done < <(find "$root/tests/images" -type f -print0 | sort -z)

mkdir "$work/dir"
cp "$root/examples/hello.exe" "$work/dir/Prüfung-образ-例.exe"
compare "non-ASCII name, relative" "$work/dir" "Prüfung-образ-例.exe"
compare "non-ASCII name, absolute" "$root" "$work/dir/Prüfung-образ-例.exe"
compare "missing file" "$root" no-such-image.exe
compare "directory" "$root" tests/images
compare "no argument" "$root"
compare "two arguments" "$root" examples/hello.exe examples/hello.exe

printf 'compared %d, identical %d\n' "$compared" "$identical"
[ "${#different[@]}" -eq 0 ]
