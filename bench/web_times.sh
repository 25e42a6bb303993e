#!/usr/bin/env bash
# web_times.sh [RUNS] [CORE]
# Times the sample image and the large image natively, with the wasm build under node, and in
# the page in headless Chromium, and prints the median of RUNS runs (default 15) of each.
# Native and node runs are pinned to CORE (default 7) and timed by hyperfine with output to
# /dev/null; the page runs unpinned, since Chromium works in several processes, and is timed
# from file:// as the page itself measures a run (the file read to the report shown) and from
# the file input's change, as the test sees it. Needs the release and web builds and the npm
# packages of tests/web/ (npm ci there).
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-15}"
core="${2:-7}"
export NODE_PATH=/usr/share/nodejs
out=build/web/timing
mkdir -p "$out"
for image in examples/hello.exe bench/large.exe; do
    name="$(basename "$image")"
    taskset -c "$core" hyperfine -N --style basic --warmup 3 --runs "$runs" --export-json "$out/$name.json" \
        "build/release/vorn $image" "node build/web/vorn-node.js $image" >/dev/null
    python3 - "$out/$name.json" <<'PY'
import json, sys
for result in json.load(open(sys.argv[1]))["results"]:
    print(f"median of {len(result['times'])}  {result['command']}: {result['median'] * 1000:.1f} ms")
PY
done
node tests/web/browser_test.js --site build/web/site/vorn.html --vorn build/release/vorn \
    --out "$out/browser" --timing "$runs" | grep -E '^(median|FAILED|compared)'
