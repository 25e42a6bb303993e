#!/usr/bin/env bash
# Peak resident memory and wall time of vorn over the malformed-image suite and the large
# images: each run must stay within the image's size plus 16 MiB.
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
printf '%-44s %12s %10s %10s %8s\n' image "size KiB" "peak KiB" "bound KiB" "wall s"
for img in "${images[@]}"; do
  size_kib=$(( ($(stat -c %s "$img") + 1023) / 1024 ))
  /usr/bin/time -v -o "$work/time.txt" ./build/release/vorn "$img" >/dev/null 2>&1 || true
  peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt")
  bound=$((size_kib + limit_extra))
  mark=""
  if [ "$peak" -gt "$bound" ]; then mark="  OVER"; status=1; fi
  printf '%-44s %12d %10d %10d %8s%s\n' "$(basename "$img")" "$size_kib" "$peak" "$bound" "$wall" "$mark"
done
exit "$status"
