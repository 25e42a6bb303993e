#!/bin/sh
# Rebuilds hello.exe from hello.c (needs the i686 MinGW-w64 cross compiler:
# apt-get install gcc-mingw-w64-i686). The time stamp is left out so the image is reproducible.
set -e
cd "$(dirname "$0")"
i686-w64-mingw32-gcc -O1 -s -fno-asynchronous-unwind-tables -Wl,--no-insert-timestamp -o hello.exe hello.c
