#!/usr/bin/env bash
# compare.sh LINUX_VORN WEB_BUILD_DIR
# Runs the Linux build and the wasm build under node (WEB_BUILD_DIR/vorn-node.js, the module
# the page runs) on the same inputs and compares standard output, standard error and exit code
# byte for byte: the sample image, the large benchmark image, every file under tests/images/
# (the PE images, and their sources for the error paths), a path in three scripts, a missing
# file, a directory and wrong argument counts; and a report written to a full disk (/dev/full),
# where standard error and exit code must agree: the node front-end hands a failed write back
# to the program as write(2) failing, as the system does for the native build.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
linux_vorn="$(realpath "$1")"
web_vorn="$(realpath "$2")/vorn-node.js"
node="${NODE:-node}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
compared=0
identical=0
different=()

# compare NAME DIR ARGS...: both builds run in DIR with ARGS.
compare() {
    local name="$1" dir="$2"
    shift 2
    local code_l=0 code_w=0
    (cd "$dir" && "$linux_vorn" "$@") >"$work/l.out" 2>"$work/l.err" || code_l=$?
    (cd "$dir" && "$node" "$web_vorn" "$@") >"$work/w.out" 2>"$work/w.err" || code_w=$?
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
        head -c 2000 "$work/w.err"
    fi
}

# compare_full NAME ARGS...: both builds with standard output on /dev/full.
compare_full() {
    local name="$1"
    shift
    local code_l=0 code_w=0
    (cd "$root" && "$linux_vorn" "$@") >/dev/full 2>"$work/l.err" || code_l=$?
    (cd "$root" && "$node" "$web_vorn" "$@") >/dev/full 2>"$work/w.err" || code_w=$?
    compared=$((compared + 1))
    if cmp -s "$work/l.err" "$work/w.err" && [ "$code_l" = "$code_w" ]; then
        identical=$((identical + 1))
        printf 'identical  exit %3s  %9s bytes on standard error  %s\n' "$code_l" "$(wc -c <"$work/l.err")" "$name"
    else
        different+=("$name")
        printf 'DIFFERENT  exit %s/%s  %s\n' "$code_l" "$code_w" "$name"
        cmp "$work/l.err" "$work/w.err" || true
    fi
}

compare examples/hello.exe "$root" examples/hello.exe
compare bench/large.exe "$root" bench/large.exe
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
[ -w /dev/full ] && compare_full "examples/hello.exe to a full disk" examples/hello.exe

printf 'compared %d, identical %d\n' "$compared" "$identical"
[ "${#different[@]}" -eq 0 ]
