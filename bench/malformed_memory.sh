#!/usr/bin/env bash
# Peak resident memory, wall time and output size of vorn over the malformed-image suite and
# the large images: each run must stay within the image's size plus 16 MiB of memory, and
# within 256 times the image's size plus 8 MiB of output.
#   bench/malformed_memory.sh            (builds the release preset first)
# Prints one row per image and exits non-zero when a run goes over its bound.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target vorn malformed_test >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
VORN_MALFORMED_DIR="$work/malformed" ./build/release/tests/malformed_test >/dev/null

images=("$work"/malformed/*.exe examples/hello.exe)
for f in tests/images/*.exe tests/images/*.dll tests/images/*/*.dll bench/*.exe; do
  [ -f "$f" ] && images+=("$f")
done

limit_extra=$((16 * 1024))  # KiB
status=0
printf '%-52s %10s %9s %9s %12s %12s %7s\n' image "size KiB" "peak KiB" "bound KiB" "out bytes" "out bound" "wall s"
for img in "${images[@]}"; do
  size_kib=$(( ($(stat -c %s "$img") + 1023) / 1024 ))
  /usr/bin/time -v -o "$work/time.txt" sh -c './build/release/vorn "$1" 2>&1 | wc -c >"$2"' sh "$img" "$work/bytes.txt" || true
  peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt")
  bound=$((size_kib + limit_extra))
  out_bytes=$(cat "$work/bytes.txt")
  out_bound=$((256 * $(stat -c %s "$img") + 8 * 1024 * 1024))
  mark=""
  if [ "$peak" -gt "$bound" ]; then mark="  OVER (memory)"; status=1; fi
  if [ "$out_bytes" -gt "$out_bound" ]; then mark="$mark  OVER (output)"; status=1; fi
  printf '%-52s %10d %9d %9d %12d %12d %7s%s\n' "$(basename "$img")" "$size_kib" "$peak" "$bound" \
    "$out_bytes" "$out_bound" "$wall" "$mark"
done
exit "$status"
