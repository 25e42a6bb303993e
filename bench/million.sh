#!/usr/bin/env bash
# vorn-batch over a million small images on one machine.
#
#   bench/million.sh [COUNT]          (default 1000000; CI runs it with 20000)
#
# make_million.cpp writes COUNT images of seven kinds (1 to 2 KiB each, .text listed, imports,
# exports, no import table, no .text, not PE, cut short) as hard links in folders of 1,000, in
# a mktemp folder under ${TMPDIR:-/var/tmp}: on a disk, since tmpfs would hide what the file
# system costs. Then, every command pinned with taskset:
#   - `vorn-batch --jobs 6` on 6 cores over a folder of the first tenth of the d* folders (hard
#     links too), and over all of them, each into fresh REPORTS;
#   - the same command again on the finished REPORTS: the resume, every image skipped;
#   - `--jobs 12` on 12 cores into fresh REPORTS, against the --jobs 6 run.
# For each run: wall time, images a second, and the controller's own peak memory (VmHWM) and
# processor time (utime + stime, not its workers'), sampled from /proc every 0.02 s while it
# runs, so the time may come out up to one sample short.
# Checks (the exit status is 1 when one fails; timings are printed, never judged): the summary
# counts COUNT images and reports, the images that are not PE as ended with exit 1, and on the
# resume every image as skipped; index.tsv has COUNT lines; sampled reports equal `vorn IMAGE`
# byte for byte, with vorn's exit code in the index; no temporary file is left in REPORTS.
#
# Environment: VORN_BATCH and VORN (default build/release/vorn-batch and build/release/vorn),
# CORES6 and CORES12 (default the first 6 and the first 12 processors this script may run on;
# the 12-core run is left out when there are fewer), KEEP_RUNS=1 leaves out the 12-core run,
# CXX builds make_million, TMPDIR holds the images and reports.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
count=${1:-1000000}
if ! [[ $count =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: million.sh [COUNT]   (COUNT a whole number, at least 1)" >&2
    exit 2
fi
batch=${VORN_BATCH:-$root/build/release/vorn-batch}
vorn=${VORN:-$root/build/release/vorn}
for program in "$batch" "$vorn"; do
    [ -x "$program" ] || {
        echo "million.sh: no $program" \
            "(cmake --preset release && cmake --build --preset release -j)" >&2
        exit 2
    }
done
batch=$(realpath "$batch")
vorn=$(realpath "$vorn")

# "0-3,8" -> "0 1 2 3 8"
expand_cpus() {
    local part
    local -a parts
    IFS=, read -r -a parts <<<"$1"
    for part in "${parts[@]}"; do
        if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
    done | tr '\n' ' '
}
# The first $1 of the processors in $2 (a list as expand_cpus gives), as a taskset list: "0-5".
first_cpus() {
    local -a list
    read -r -a list <<<"$2"
    local cpu from="" last="" out=""
    for cpu in "${list[@]:0:$1}" ""; do
        if [ -n "$last" ] && [ "$cpu" = $((last + 1)) ]; then last=$cpu; continue; fi
        if [ -n "$from" ]; then
            out+=${out:+,}$from
            [ "$last" = "$from" ] || out+=-$last
        fi
        from=$cpu last=$cpu
    done
    echo "$out"
}
read -r -a allowed <<<"$(expand_cpus "$(taskset -pc $$ | sed 's/.*: //')")"
cores6=${CORES6:-$(first_cpus 6 "${allowed[*]}")}
cores12=${CORES12:-}
if [ -z "$cores12" ] && [ "${#allowed[@]}" -ge 12 ]; then
    cores12=$(first_cpus 12 "${allowed[*]}")
fi
read -r -a set6 <<<"$(expand_cpus "$cores6")"
note6=""
[ "${#set6[@]}" -eq 6 ] || note6=" (${#set6[@]} processors)"

work=$(mktemp -d "${TMPDIR:-/var/tmp}/vorn-million.XXXXXX")
trap 'rm -rf "$work"' EXIT
fs=$(stat -f -c %T "$work")
if [ "$fs" = tmpfs ]; then
    echo "million.sh: $work is on tmpfs; set TMPDIR to a folder on disk for figures that count" >&2
fi
clk_tck=$(getconf CLK_TCK)
echo "load before: $(uptime)"

includes=(-I"$root/tests")
for folder in "$root"/src/*/include; do includes+=(-I"$folder"); done
"${CXX:-c++}" -std=c++20 -O2 "${includes[@]}" -o "$work/make_million" "$here/make_million.cpp"

seconds_since() { awk -v a="$1" -v b="$(date +%s%N)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }

all=$work/all
echo "million.sh: making $count images in $work ($fs)" >&2
start=$(date +%s%N)
"$work/make_million" "$count" "$all" >"$work/kinds"
made=$(seconds_since "$start")
not_pe=$(awk '$3 == 1 { n += $2 } END { print n + 0 }' "$work/kinds")
folders=$(((count + 999) / 1000))
tenth_folders=$((folders / 10 > 0 ? folders / 10 : 1))
# Links are made before any run: a new link changes the inode's ctime, and so the identity that
# the resume compares.
tenth=$work/tenth
mkdir "$tenth"
start=$(date +%s%N)
find "$all" -mindepth 1 -maxdepth 1 -name 'd*' | sort | awk -v n="$tenth_folders" 'NR <= n' |
    xargs cp -al -t "$tenth"
linked=$(seconds_since "$start")
tenth_count=$(find "$tenth" -type f | wc -l)

failed=0
checks=()
check() {  # STATUS TEXT: 0 is a pass
    if [ "$1" -eq 0 ]; then checks+=("ok: $2"); else checks+=("FAILED: $2"); failed=1; fi
}

# Echoes "VmHWM-kB utime stime" (the times in clock ticks) of process $1 as last seen, sampling
# every 0.02 s until it is gone or a zombie (whose stat still has its final times, but no
# memory). The wait is a read that times out on a FIFO no one writes, so sampling forks nothing.
mkfifo "$work/never"
watch_process() {
    local pid=$1 hwm=0 user=0 system=0 stat key value rest never
    local -a fields
    exec {never}<>"$work/never"
    while { read -r stat </proc/"$pid"/stat; } 2>/dev/null; do
        read -r -a fields <<<"${stat##*) }"  # from field 3, the state, on
        user=${fields[11]} system=${fields[12]}
        [ "${fields[0]}" != Z ] || break
        while read -r key value rest; do
            if [ "$key" = VmHWM: ]; then hwm=$value; fi
        done 2>/dev/null </proc/"$pid"/status || true
        read -r -t 0.02 -u "$never" _ || true
    done
    echo "$hwm $user $system"
}

rows=()
# run_batch NAME LABEL CORES JOBS FOLDER REPORTS: one run, its row in the table; sets $code,
# $secs, $rate and $summary, and keeps stdout and stderr in $work/NAME.out and .err.
run_batch() {
    local name=$1 label=$2 cores=$3 jobs=$4 folder=$5 reports=$6 pid watcher begin end images
    local hwm user system
    echo "million.sh: $label" >&2
    begin=$(date +%s%N)
    taskset -c "$cores" "$batch" --jobs "$jobs" "$folder" "$reports" >"$work/$name.out" \
        2>"$work/$name.err" &
    pid=$!
    watch_process "$pid" >"$work/$name.watch" &
    watcher=$!
    code=0
    wait "$pid" || code=$?
    end=$(date +%s%N)
    wait "$watcher"
    read -r hwm user system <"$work/$name.watch"
    summary=$(tail -n 1 "$work/$name.out")
    images=$(sed -n 's/^vorn-batch: \([0-9]*\) images,.*/\1/p' <<<"$summary")
    images=${images:-0}
    secs=$(awk -v a="$begin" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
    rate=$(awk -v n="$images" -v s="$secs" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')
    rows+=("$(awk -v label="$label" -v cores="$cores" -v n="$images" -v s="$secs" -v r="$rate" \
        -v kb="$hwm" -v u="$user" -v y="$system" -v hz="$clk_tck" 'BEGIN {
            cpu = (u + y) / hz
            printf "| %s | %s | %d | %.3f | %d | %.1f MiB | %.0f | %.2f + %.2f s | %.2f |", label,
                cores, n, s, r, kb / 1024, n ? kb * 1024 / n : 0, u / hz, y / hz,
                n ? cpu * 1e6 / n : 0 }')")
    check "$code" "$label: exit status $code"
    if [ "$code" -ne 0 ]; then
        checks+=("    its stderr: $(head -n 3 "$work/$name.err" | tr '\n' ' ')")
    fi
}
# check_summary WANT-IMAGES WANT-SKIPPED LABEL: the counts of the last run's summary.
summary_counts='^vorn-batch: ([0-9]+) images, ([0-9]+) reports, ([0-9]+) ended with exit 1, '
summary_counts+='([0-9]+) with exit 255, ([0-9]+) skipped,'
check_summary() {
    local want=$1 skipped=$2 label=$3 bad=1
    if [[ $summary =~ $summary_counts ]] &&
        [ "${BASH_REMATCH[1]} ${BASH_REMATCH[2]} ${BASH_REMATCH[4]} ${BASH_REMATCH[5]}" = \
            "$want $want 0 $skipped" ]; then
        bad=0
    fi
    local text="$label: summary counts $want images, $want reports, none with exit 255,"
    check "$bad" "$text $skipped skipped ($summary)"
}
check_not_pe() {  # WANT LABEL
    local got=nothing bad=1
    if [[ $summary =~ $summary_counts ]]; then got=${BASH_REMATCH[3]}; fi
    [ "$got" != "$1" ] || bad=0
    check "$bad" "$2: the summary counts $1 images ended with exit 1 (not PE), it says $got"
}
check_index() {  # REPORTS WANT LABEL
    local lines bad=0
    lines=$(wc -l <"$1/index.tsv" 2>/dev/null || echo 0)
    [ "$lines" -eq "$2" ] || bad=1
    check "$bad" "$3: index.tsv has $lines lines, of $2 images"
}
check_leftovers() {  # REPORTS LABEL
    local left bad=0
    left=$({ find "$1" \( -name '.vorn-batch-tmp*' -o -path "$1/.vorn-batch-tmp/*" \
        -o -name .index.tsv.vorn-batch -o -name .vorn-batch-journal \) \
        ! -path "$1/.vorn-batch-tmp" || true; } | wc -l)
    [ "$left" -eq 0 ] || bad=1
    check "$bad" "$2: $left temporary files or journals left in REPORTS"
}
# Reports of the first images (one of each kind), the middle ones and the last, against vorn.
check_reports() {  # FOLDER REPORTS LABEL
    local folder=$1 reports=$2 label=$3 path indexed sampled=0 same=0 got
    local want="1 2 3 4 5 6 7 $count" i bad=0
    for i in 1 2 3 4 5 6 7; do want+=" $((count / 2 + i))"; done
    while IFS=$'\t' read -r path indexed; do
        sampled=$((sampled + 1))
        got=0
        "$vorn" "$folder/$path" >"$work/one.txt" 2>/dev/null || got=$?
        if ! cmp -s "$work/one.txt" "$reports/$path.txt"; then
            checks+=("FAILED: $label: $path.txt is not what vorn prints")
        elif [ "$got" != "$indexed" ]; then
            checks+=("FAILED: $label: $path: exit $indexed in index.tsv, vorn exits $got")
        else
            same=$((same + 1))
        fi
    done < <(awk -F '\t' -v want="$want" 'BEGIN { split(want, w, " "); for (i in w) keep[w[i]] = 1 }
        NR in keep { print $1 "\t" $2 }' "$reports/index.tsv")
    [ "$sampled" -gt 0 ] && [ "$same" -eq "$sampled" ] || bad=1
    check "$bad" "$label: $same of $sampled sampled reports equal vorn's output and exit code"
}

run_batch tenth "first $tenth_folders of $folders folders, --jobs 6" "$cores6" 6 "$tenth" \
    "$work/r10"
tenth_rate=$rate
check_summary "$tenth_count" 0 "tenth"
rm -rf "$work/r10"

run_batch all "all, --jobs 6" "$cores6" 6 "$all" "$work/r6"
first_secs=$secs
rate6=$rate
check_summary "$count" 0 "all"
check_not_pe "$not_pe" "all"
check_index "$work/r6" "$count" "all"
check_reports "$all" "$work/r6" "all"
check_leftovers "$work/r6" "all"

run_batch resume "all again on its REPORTS: the resume" "$cores6" 6 "$all" "$work/r6"
resume_secs=$secs
check_summary "$count" "$count" "resume"
check_index "$work/r6" "$count" "resume"
check_leftovers "$work/r6" "resume"
rm -rf "$work/r6"

if [ "${KEEP_RUNS:-}" = 1 ]; then
    twelve="left out (KEEP_RUNS=1)"
    cores12=""
elif [ -z "$cores12" ]; then
    twelve="left out (${#allowed[@]} processors, CORES12 not set)"
else
    run_batch twelve "all, --jobs 12" "$cores12" 12 "$all" "$work/r12"
    rate12=$rate
    check_summary "$count" 0 "--jobs 12"
    check_index "$work/r12" "$count" "--jobs 12"
    check_leftovers "$work/r12" "--jobs 12"
    rm -rf "$work/r12"
    twelve="$(ratio "$rate12" "$rate6")x the images/s of --jobs 6 on 6 cores"
fi

echo
echo "## vorn-batch over $count small images on $fs, 6 jobs on cores $cores6$note6"
echo
files=$(find "$all" -type f -printf '%i\n' | sort -u | wc -l)
echo "$count images made in $made s, hard links of $files files;" \
    "the tenth ($tenth_count images) linked in $linked s."
echo
echo "| run | cores | images | seconds | images/s | controller VmHWM | bytes/image |" \
    "controller CPU, user + system | µs/image |"
echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${rows[@]}"
echo
echo "| figure | value |"
echo "|---|---:|"
echo "| images/s, the tenth | $tenth_rate |"
echo "| images/s, all | $rate6 |"
echo "| resume: seconds | $resume_secs |"
echo "| resume: ratio to the first run | $(ratio "$resume_secs" "$first_secs") |"
echo "| --jobs 12 on 12 cores${cores12:+ ($cores12)} | $twelve |"
echo
echo "## Checks"
printf '%s\n' "${checks[@]}"
echo
echo "load after: $(uptime)"
exit "$failed"
