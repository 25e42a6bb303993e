#!/bin/sh
# Times vorn against other x86 listers on one PE32 image, all in one run:
#
#   vorn          the whole run: report and listing of .text
#   objdump       i686-w64-mingw32-objdump -d -M intel -z --insn-width=15 -j .text
#   llvm-objdump  llvm-objdump -d --x86-asm-syntax=intel -j .text (if installed)
#   pedis         pedis -s .text (pev)
#   ZydisDisasm   ZydisDisasm -32 on the raw .text bytes, extracted once beforehand
#   cat           cat of vorn's own output: the cost of writing those bytes at all
#
# Each tool writes once to /dev/null and once to a file (a fresh one per run, all in one
# folder). The runs are interleaved: ROUNDS rounds, each one hyperfine call over every command
# with WARMUP warm-up runs and RUNS timed runs per command; the medians are taken over all
# rounds. Peak resident memory comes from /usr/bin/time -v, one run per tool to /dev/null. The
# table gives each tool's ratio to vorn and to cat; the checks of the listing goals come last.
#
#   run_peers.sh [IMAGE]     default: large.exe beside this script
#
# Environment:
#   VORN      the binary (default build/bench/vorn, else build/release/vorn)
#   ROUNDS    interleaved rounds (5); RUNS timed runs per command and round (3); WARMUP (1)
#   PEERS     the peers to run (default "objdump llvm-objdump pedis ZydisDisasm"; empty: only
#             vorn and cat)
#   OUT_DIR   where the output files go (default a fresh folder under TMPDIR, removed at the end)
#   KEEP_JSON a folder to keep hyperfine's JSON exports in
# Needs hyperfine, python3 and GNU time; the peers that are missing are left out and named.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

image=$(cd "$(dirname "${1:-$here/large.exe}")" && pwd)/$(basename "${1:-$here/large.exe}")
vorn=${VORN:-}
if [ -z "$vorn" ]; then
    vorn=$root/build/bench/vorn
    [ -x "$vorn" ] || vorn=$root/build/release/vorn
fi
peers=${PEERS-objdump llvm-objdump pedis ZydisDisasm}
rounds=${ROUNDS:-5}
runs=${RUNS:-3}
warmup=${WARMUP:-1}

for need in hyperfine python3 /usr/bin/time; do
    command -v "$need" >/dev/null 2>&1 || { echo "run_peers.sh: $need is needed" >&2; exit 2; }
done
[ -x "$vorn" ] || { echo "run_peers.sh: no vorn binary at $vorn (set VORN)" >&2; exit 2; }
[ -f "$image" ] || { echo "run_peers.sh: no image at $image" >&2; exit 2; }

work=$(mktemp -d)
made_out=no
if [ -z "${OUT_DIR:-}" ]; then
    OUT_DIR=$(mktemp -d)
    made_out=yes
fi
mkdir -p "$OUT_DIR"
cleanup() {
    rm -rf "$work"
    if [ "$made_out" = yes ]; then rm -rf "$OUT_DIR"; fi
}
trap cleanup EXIT INT TERM

# The bytes vorn lists: min(VirtualSize, SizeOfRawData) from PointerToRawData of the first
# section named .text.
python3 - "$image" "$work/text.bin" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
lfanew = struct.unpack_from("<I", data, 0x3C)[0]
count = struct.unpack_from("<H", data, lfanew + 6)[0]
for i in range(count):
    at = lfanew + 248 + 40 * i
    if data[at:at + 8].rstrip(b"\0") == b".text":
        vsize, _, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
        open(sys.argv[2], "wb").write(data[raw_at:raw_at + min(vsize, raw_size)])
        break
else:
    sys.exit("no .text section in " + sys.argv[1])
EOF

# One line per tool: name, then the command without its output redirection.
tools=$work/tools
notes=$work/notes
: > "$tools"
: > "$notes"
add_tool() {  # name command...
    name=$1
    shift
    printf '%s\t%s\n' "$name" "$*" >> "$tools"
}
# A peer is used if it runs on this image and prints something.
try_peer() {  # name probe-binary command...
    name=$1
    binary=$2
    shift 2
    case " $peers " in *" $name "*) ;; *) return 0 ;; esac
    if ! command -v "$binary" >/dev/null 2>&1; then
        echo "$name: not installed" >> "$notes"
    elif ! sh -c "$* 2>/dev/null" | head -c 4096 | grep -q .; then
        echo "$name: cannot disassemble this image" >> "$notes"
    else
        add_tool "$name" "$@"
    fi
}

add_tool vorn "'$vorn' '$image'"
try_peer objdump i686-w64-mingw32-objdump \
    "i686-w64-mingw32-objdump -d -M intel -z --insn-width=15 -j .text '$image'"
llvm=
for candidate in llvm-objdump llvm-objdump-16 llvm-objdump-15 llvm-objdump-14; do
    if command -v "$candidate" >/dev/null 2>&1; then llvm=$candidate; break; fi
done
if [ -n "$llvm" ]; then
    try_peer llvm-objdump "$llvm" "$llvm -d --x86-asm-syntax=intel -j .text '$image'"
else
    try_peer llvm-objdump llvm-objdump
fi
try_peer pedis pedis "pedis -s .text '$image'"
try_peer ZydisDisasm ZydisDisasm "ZydisDisasm -32 '$work/text.bin'"
"$vorn" "$image" > "$work/vorn.txt"
add_tool cat "cat '$work/vorn.txt'"

# Interleaved rounds: every command to /dev/null and to its file in each round.
round=1
while [ "$round" -le "$rounds" ]; do
    set --
    while IFS='	' read -r name command; do
        set -- "$@" -n "$name /dev/null" "$command > /dev/null"
        set -- "$@" -n "$name file" "$command > '$OUT_DIR/$name.txt'"
    done < "$tools"
    hyperfine --style basic --warmup "$warmup" --runs "$runs" \
        --prepare "rm -f '$OUT_DIR'/*.txt" \
        --export-json "$work/round$round.json" "$@" > "$work/round$round.log" 2>&1 ||
        { cat "$work/round$round.log" >&2; exit 1; }
    echo "round $round of $rounds done" >&2
    round=$((round + 1))
done

# Peak resident memory, one run each, output discarded.
while IFS='	' read -r name command; do
    /usr/bin/time -v sh -c "exec $command > /dev/null" 2> "$work/$name.time" || true
    kb=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/$name.time")
    printf '%s\t%s\n' "$name" "${kb:-?}" >> "$work/rss"
done < "$tools"

if [ -n "${KEEP_JSON:-}" ]; then
    mkdir -p "$KEEP_JSON"
    cp "$work"/round*.json "$KEEP_JSON"/
fi

python3 - "$work" "$rounds" "$image" "$(wc -c < "$work/vorn.txt")" <<'EOF'
import json, os, statistics, sys

work, rounds, image, output_bytes = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
times = {}
for r in range(1, rounds + 1):
    for result in json.load(open(os.path.join(work, "round%d.json" % r)))["results"]:
        times.setdefault(result["command"], []).extend(result["times"])
rss = dict(line.rstrip("\n").split("\t") for line in open(os.path.join(work, "rss")))
tools = [line.split("\t")[0] for line in open(os.path.join(work, "tools"))]

def median(name, where):
    return statistics.median(times["%s %s" % (name, where)])

vorn_null, vorn_file = median("vorn", "/dev/null"), median("vorn", "file")
cat_file = median("cat", "file")
runs = len(times["vorn file"])
print("image: %s (%d bytes); vorn output: %d bytes" % (image, os.path.getsize(image), output_bytes))
print("medians of %d runs per command, %d interleaved rounds" % (runs, rounds))
print()
print("| tool | median /dev/null | median file | ratio to vorn (/dev/null, file) | ratio to cat (file) | peak RSS |")
print("|---|---:|---:|---:|---:|---:|")
for name in tools:
    null, file = median(name, "/dev/null"), median(name, "file")
    kb = rss.get(name, "?")
    print("| %s | %.1f ms | %.1f ms | %.2fx, %.2fx | %.2fx | %s |" % (
        name, null * 1e3, file * 1e3, null / vorn_null, file / vorn_file, file / cat_file,
        "%.1f MiB" % (int(kb) / 1024) if kb.isdigit() else kb))
for line in open(os.path.join(work, "notes")):
    print("note: " + line.rstrip())
print()

def check(label, ok):
    print("%s: %s" % ("met" if ok else "NOT met", label))

if "objdump" in tools:
    check("vorn at least 10x faster than objdump (file: %.2fx)" % (median("objdump", "file") / vorn_file),
          median("objdump", "file") >= 10 * vorn_file)
limit_kb = os.path.getsize(image) / 1024 + 16 * 1024
if rss.get("vorn", "?").isdigit():
    check("vorn peak RSS at most image size + 16 MiB (%.1f of %.1f MiB)" % (int(rss["vorn"]) / 1024, limit_kb / 1024),
          int(rss["vorn"]) <= limit_kb)
# The listing goals, last: near the cost of writing the output, well ahead of the fastest peer.
check("vorn at most 1.5x cat of its output, to a file (%.2fx)" % (vorn_file / cat_file), vorn_file <= 1.5 * cat_file)
if "ZydisDisasm" in tools:
    check("vorn at least 10x faster than ZydisDisasm, to a file (%.2fx)" % (median("ZydisDisasm", "file") / vorn_file),
          median("ZydisDisasm", "file") >= 10 * vorn_file)
EOF
