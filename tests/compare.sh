#!/usr/bin/env bash
# compare.sh [--emulator CMD] [--large] [--full-disk] LINUX_VORN OTHER_VORN [WINE_PREFIX]
# Runs the Linux build and another build of vorn on the same inputs and compares standard
# output, standard error and exit code byte for byte: the sample image, every file under
# tests/images/ (the PE images, and their sources for the error paths), a path in three scripts,
# a missing file, a directory and wrong argument counts.
#   OTHER_VORN runs under Wine (vorn.exe, in WINE_PREFIX, by default beside it), or under CMD:
#   qemu-aarch64 for arm64, node for the wasm build's vorn-node.js.
#   --large      also bench/large.exe (46 MB of report);
#   --full-disk  also a report written to /dev/full, where standard error and exit code must
#                agree (Wine words the system's reasons its own way, so not for vorn.exe).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
emulator=
large=false
full_disk=false
while [ $# -gt 0 ]; do
    case "$1" in
        --emulator) emulator="$2"; shift 2 ;;
        --large) large=true; shift ;;
        --full-disk) full_disk=true; shift ;;
        *) break ;;
    esac
done
linux_vorn="$(realpath "$1")"
other_vorn="$(realpath "$2")"
prefix="${3:-$(dirname "$other_vorn")/wine}"
wine_run="$root/cmake/wine-run.sh"
# other ARGS...: the build under comparison.
other() {
    if [ -n "$emulator" ]; then
        "$emulator" "$other_vorn" "$@"
    else
        "$wine_run" "$prefix" "$other_vorn" "$@"
    fi
}
# Wine reads the Unix command line in the locale's character set.
export LC_ALL=C.UTF-8

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
compared=0
identical=0
different=()

# verdict NAME CODE_L CODE_W FILE...: the two runs agree when their exit codes and each pair
# l.FILE/w.FILE do.
verdict() {
    local name="$1" code_l="$2" code_w="$3" file same=true
    shift 3
    for file in "$@"; do cmp -s "$work/l.$file" "$work/w.$file" || same=false; done
    [ "$code_l" = "$code_w" ] || same=false
    compared=$((compared + 1))
    if "$same"; then
        identical=$((identical + 1))
        printf 'identical  exit %3s  %9s bytes  %s\n' "$code_l" "$(wc -c <"$work/l.$1")" "$name"
    else
        different+=("$name")
        printf 'DIFFERENT  exit %s/%s  %s\n' "$code_l" "$code_w" "$name"
        for file in "$@"; do cmp "$work/l.$file" "$work/w.$file" || true; done
        head -c 2000 "$work/w.err"
    fi
}

# compare NAME DIR ARGS...: both builds run in DIR with ARGS.
compare() {
    local name="$1" dir="$2"
    shift 2
    local code_l=0 code_w=0
    (cd "$dir" && "$linux_vorn" "$@") >"$work/l.out" 2>"$work/l.err" || code_l=$?
    (cd "$dir" && other "$@") >"$work/w.out" 2>"$work/w.err" || code_w=$?
    verdict "$name" "$code_l" "$code_w" out err
}

# compare_full NAME ARGS...: both builds with standard output on /dev/full.
compare_full() {
    local name="$1"
    shift
    local code_l=0 code_w=0
    (cd "$root" && "$linux_vorn" "$@") >/dev/full 2>"$work/l.err" || code_l=$?
    (cd "$root" && other "$@") >/dev/full 2>"$work/w.err" || code_w=$?
    verdict "$name" "$code_l" "$code_w" err
}

compare examples/hello.exe "$root" examples/hello.exe
"$large" && compare bench/large.exe "$root" bench/large.exe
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
if "$full_disk" && [ -w /dev/full ]; then
    compare_full "examples/hello.exe to a full disk" examples/hello.exe
fi

printf 'compared %d, identical %d\n' "$compared" "$identical"
[ "${#different[@]}" -eq 0 ]
