#!/bin/sh
# The cost of one more image: vorn over a folder of small images, one process per image, against
# the cost of starting a process at all.
#
#   batch.sh [NAME=BINARY ...]
#
# The folder: COUNT (200) images from make_batch.cpp, whose .text is real compiler code cut from
# tests/images/big_text.exe at sizes spread evenly from 2 to 64 KiB, plus the committed images of
# tests/images/ and examples/. Over them, one process per image, sequentially (xargs -P 1) and
# under xargs -P "$(nproc)":
#
#   floor     a static C program that returns at once, built here: the cost of the starts alone
#   NAME      each vorn binary given, output to /dev/null
#   objdump   i686-w64-mingw32-objdump -d -M intel -j .text (if installed)
#
# Each total is the median of ROUNDS (5) runs over the whole folder. For every vorn it prints the
# ratio to the floor and the cost per image above it. With no binary given: the dynamic build
# (configured and built here, in build/batch-dynamic), the .deb's (unpacked from build/packages)
# and the static one (build/linux/vorn), each if it is there.
#
# Environment: COUNT, ROUNDS, CXX and CC (c++ and cc).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
count=${COUNT:-200}
rounds=${ROUNDS:-5}
cxx=${CXX:-c++}
cc=${CC:-cc}
jobs=$(nproc)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

if [ "$#" -eq 0 ]; then
    dynamic=$root/build/batch-dynamic
    if [ ! -x "$dynamic/vorn" ]; then
        echo "batch.sh: building the dynamic vorn in $dynamic" >&2
        cmake -S "$root" -B "$dynamic" -DCMAKE_BUILD_TYPE=Release -DVORN_STATIC=OFF -DVORN_BUILD_TESTS=OFF >/dev/null
        cmake --build "$dynamic" -j "$jobs" --target vorn >/dev/null
    fi
    set -- "dynamic=$dynamic/vorn"
    for deb in "$root"/build/packages/vorn_*.deb; do
        [ -f "$deb" ] || continue
        dpkg-deb -x "$deb" "$work/deb"
        set -- "$@" "deb=$work/deb/usr/bin/vorn"
        break
    done
    [ -x "$root/build/linux/vorn" ] && set -- "$@" "static=$root/build/linux/vorn"
fi

# The images.
mkdir "$work/images"
"$cxx" -std=c++20 -O1 -I"$root/tests" -I"$root/src/image/include" -o "$work/make_batch" "$here/make_batch.cpp"
"$work/make_batch" "$root/tests/images/big_text.exe" "$count" "$work/images"
cp "$root"/tests/images/*.exe "$root"/tests/images/*.dll "$root"/examples/*.exe "$work/images/"
find "$work/images" -type f | sort > "$work/list"
images=$(wc -l < "$work/list")

# The floor: no C library start-up beyond what any static program pays.
printf 'int main(void) { return 0; }\n' > "$work/floor.c"
"$cc" -O2 -static -o "$work/floor" "$work/floor.c"

# name<TAB>command, run as: xargs -n 1 -P JOBS command < list
: > "$work/tools"
printf 'floor\t%s\n' "$work/floor" >> "$work/tools"
for pair in "$@"; do
    name=${pair%%=*}
    binary=${pair#*=}
    [ -x "$binary" ] || { echo "batch.sh: no binary at $binary" >&2; exit 2; }
    printf '%s\t%s\n' "$name" "$binary" >> "$work/tools"
done
if command -v i686-w64-mingw32-objdump >/dev/null 2>&1; then
    printf 'objdump\t%s\n' "i686-w64-mingw32-objdump -d -M intel -j .text" >> "$work/tools"
fi

now_ns() { date +%s%N; }
: > "$work/times"
round=1
while [ "$round" -le "$rounds" ]; do
    while IFS='	' read -r name command; do
        for p in 1 "$jobs"; do
            start=$(now_ns)
            # shellcheck disable=SC2086
            xargs -n 1 -P "$p" $command < "$work/list" > /dev/null 2>&1 || true
            end=$(now_ns)
            printf '%s\t%s\t%s\n' "$name" "$p" "$((end - start))" >> "$work/times"
        done
    done < "$work/tools"
    round=$((round + 1))
done

python3 - "$work/times" "$images" "$jobs" "$rounds" "$@" <<'PY'
import statistics, sys

path, images, jobs, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
vorns = [pair.split("=", 1)[0] for pair in sys.argv[5:]]
times = {}
order = []
for line in open(path):
    name, p, ns = line.split("\t")
    if name not in order:
        order.append(name)
    times.setdefault((name, int(p)), []).append(int(ns) / 1e6)
med = {key: statistics.median(v) for key, v in times.items()}

print("%d images, one process each; medians of %d rounds; parallel: xargs -P %d" % (images, rounds, jobs))
print()
print("| run | sequential | ratio to floor | per image above floor | parallel | ratio to floor |")
print("|---|---:|---:|---:|---:|---:|")
for name in order:
    seq, par = med[(name, 1)], med[(name, jobs)]
    fs, fp = med[("floor", 1)], med[("floor", jobs)]
    print("| %s | %.1f ms | %.2fx | %.3f ms | %.1f ms | %.2fx |" % (
        name, seq, seq / fs, (seq - fs) / images, par, par / fp))
print()
for name in vorns:
    ratio = med[(name, 1)] / med[("floor", 1)]
    print("%s: %s sequential total at most 1.4x the floor (%.2fx)" % ("met" if ratio <= 1.4 else "NOT met", name, ratio))
PY
