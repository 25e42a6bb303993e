#!/bin/sh
# Rebuilds exports_dll.dll from exports_dll.c and exports_dll.def (needs the i686 MinGW-w64
# cross toolchain: apt-get install gcc-mingw-w64-i686 binutils-mingw-w64-i686). The import
# library of companion.dll is made in a scratch folder. No time stamps are written, so the
# image is reproducible.
set -e
cd "$(dirname "$0")"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
i686-w64-mingw32-dlltool -d companion.def -l "$scratch/libcompanion.a"
i686-w64-mingw32-gcc -O1 -s -shared -nostdlib -fno-asynchronous-unwind-tables \
    -Wl,--no-insert-timestamp -Wl,-e,_DllMain@12 -o exports_dll.dll \
    exports_dll.c exports_dll.def "$scratch/libcompanion.a" -lkernel32 -luser32 -lgcc
