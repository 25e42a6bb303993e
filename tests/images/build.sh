#!/bin/sh
# Rebuilds the compiled test images in this folder from their sources.
#
#   build.sh          rebuild every image in place
#   build.sh --check  rebuild into a scratch folder and compare with the committed images
#
# Needs the i686 MinGW-w64 cross compilers (gcc-mingw-w64-i686, g++-mingw-w64-i686), clang and
# lld for console_clang.exe, and python3. The flags are fixed and the link leaves out the time
# stamp, so the same tool versions give the same bytes. With pefile importable by $PYTHON
# (default python3), every image is checked afterwards by check_images.py.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"

check=no
if [ "${1:-}" = "--check" ]; then
    check=yes
fi

PYTHON=${PYTHON:-python3}
CC=i686-w64-mingw32-gcc
CXX=i686-w64-mingw32-g++
CLANG=${CLANG:-clang}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM
if [ "$check" = yes ]; then
    out=$scratch/out
    mkdir -p "$out"
else
    out=$here
fi

# -s: no symbols; no asynchronous unwind tables for C, so .text is mostly the program's own code;
# --no-insert-timestamp: TimeDateStamp 0 in the file header and the export directory.
common="-s -fno-asynchronous-unwind-tables -Wl,--no-insert-timestamp"
warn="-Wall -Wextra"

for level in O0 O2 Os; do
    $CC -std=c11 -$level $warn $common -o "$out/console_$level.exe" console.c
done

# The C++ runtime is linked as DLLs (libstdc++-6.dll, libgcc_s_dw2-1.dll): the image stays small
# and its import table carries mangled C++ names.
$CXX -std=c++17 -O2 $warn $common -o "$out/shapes_O2.exe" shapes.cpp

# Named, renamed, ordinal-only and data exports with gaps in the ordinals, from ordinals.def;
# libgcc linked in, so the 64-bit division helper is no import. ld would otherwise derive the
# image base from a hash of the output path.
$CC -std=c11 -O2 $warn $common -shared -static-libgcc -Wl,--disable-auto-image-base -o "$out/ordinals.dll" ordinals.c ordinals.def

# The same console program through clang and lld, which lays out an image differently:
# .reloc, BaseOfData 0, section names cut to eight characters. clang finds the MinGW headers and
# CRT objects itself but not libgcc, so its folder comes from the gcc driver.
libgcc_dir=$(dirname "$($CC -print-libgcc-file-name)")
$CLANG --target=i686-w64-windows-gnu -fuse-ld=lld -std=c11 -O2 $warn $common -L"$libgcc_dir" \
    -o "$out/console_clang.exe" console.c

# About 1.2 MB of .text from generated code (fixed seed; the source is not kept).
$PYTHON gen_text.py --functions 2000 --seed 32343 "$scratch/big_text.c"
$CC -std=c11 -O2 $warn $common -o "$out/big_text.exe" "$scratch/big_text.c"

images="console_O0.exe console_O2.exe console_Os.exe shapes_O2.exe ordinals.dll console_clang.exe big_text.exe"

if $PYTHON -c 'import pefile' 2>/dev/null; then
    (cd "$out" && $PYTHON "$here/check_images.py" $images)
else
    echo "build.sh: pefile not importable by $PYTHON, images not checked" >&2
fi

if [ "$check" = yes ]; then
    status=0
    for image in $images; do
        if cmp -s "$out/$image" "$here/$image"; then
            echo "same: $image"
        else
            echo "differs: $image"
            status=1
        fi
    done
    exit $status
fi
