#!/usr/bin/env bash
# batch_unattended_local.sh VORN VORN_BATCH: vorn-batch on this machine, left to run by itself.
#  - an image changed under its report (older mtime, or same size and mtime) is done again; a
#    report whose image is gone stays, with its index line, and is counted;
#  - kill -9 of the controller: its workers end by themselves, the next run completes the batch;
#  - one run at a time on a folder of reports;
#  - a read-only folder of reports: one message, not one per image;
#  - --files-from (a file, --null, standard input) and the lists it refuses;
#  - images named like the batch's own files, and symbolic links inside the folder of reports.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
vorn=$(realpath "$1")
batch=$(realpath "$2")
work=$(mktemp -d)
# chmod: a read-only folder of a failed run must not stop its removal.
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
export TMPDIR=$work/tmp
mkdir "$TMPDIR"
# Copies of the committed images, to link from: a link made or removed elsewhere (another test)
# changes an inode's ctime, which is part of an image's identity.
images=$work/images
mkdir "$images"
cp "$root"/tests/images/*.exe "$root"/tests/images/*.dll "$images/"

fail() {
    echo "batch_unattended: $*" >&2
    exit 1
}

# put IMAGE COPY: a hard link where the file system allows it (a copy put never changes in place).
put() {
    mkdir -p "$(dirname "$2")"
    ln "$1" "$2" 2>/dev/null || cp "$1" "$2"
}

# run NAME STATUS ARGS...: vorn-batch ARGS, output in $work/NAME.out and NAME.err; it must exit STATUS.
run() {
    local name=$1 want=$2 status=0
    shift 2
    timeout 120 "$batch" "$@" >"$work/$name.out" 2>"$work/$name.err" || status=$?
    [ "$status" -eq "$want" ] || fail "$name: exit $status, not $want: $(cat "$work/$name.err")"
}

# summary_is NAME IMAGES REPORTS EXIT1 EXIT255 SKIPPED LINKS UNREADABLE GONE: the last line of NAME.out.
summary_is() {
    local name=$1 want
    shift
    want=$(printf 'vorn-batch: %s images, %s reports, %s ended with exit 1, %s with exit 255, %s skipped, %s symbolic links not followed, %s unreadable, %s reports of images gone' "$@")
    [ "$(tail -n 1 "$work/$name.out")" = "$want" ] ||
        fail "$name: summary '$(tail -n 1 "$work/$name.out")', not '$want'"
}

# has_line FILE LINE...: one of the LINEs is a whole line of FILE.
has_line() {
    local file=$1 line
    shift
    for line; do
        grep -qxF -- "$line" "$file" && return 0
    done
    return 1
}

# said NAME REPORTS TEXT: TEXT (with @R@ for the folder of reports, given as REPORTS or as the
# word REPORTS) is a line of NAME.err.
said() {
    has_line "$work/$1.err" "${3//@R@/$2}" "${3//@R@/REPORTS}" ||
        fail "$1: no '${3//@R@/$2}' on standard error: $(cat "$work/$1.err")"
}

# The image's identity as index.tsv gives it: size, mtime, ctime, inode; "-" for none.
identity() {
    if [ "$1" = - ]; then
        printf -- '-\t-\t-\t-'
    else
        stat -c '%s	%.9Y	%.9Z	%i' -- "$1"
    fi
}

index_line() { awk -F '\t' -v p="$2" '$1 == p' "$1/index.tsv"; }

# index_is REPORTS PATH CODE SIZE MESSAGE IMAGE: the index line of PATH, IMAGE's identity after
# (@R@ in MESSAGE as in said), no compressed size, and IMAGE's SHA-256 where it has a report.
index_is() {
    local want got sha=-
    [ "$3" = - ] || sha=$(sha256sum <"$6" | cut -d ' ' -f 1)
    want="$2	$3	$4	$5	$(identity "$6")	-	$sha"
    got=$(index_line "$1" "$2")
    [ "$got" = "${want//@R@/$1}" ] || [ "$got" = "${want//@R@/REPORTS}" ] ||
        fail "index line of $2: '$got', not '${want//@R@/$1}'"
}

# same_as_vorn FOLDER REPORTS PATH...: each report is what vorn prints for its image.
same_as_vorn() {
    local folder=$1 reports=$2 rel
    shift 2
    for rel; do
        "$vorn" "$folder/$rel" >"$work/direct.txt" 2>/dev/null || true
        cmp -s "$work/direct.txt" "$reports/$rel.txt" || fail "report of $rel under $reports"
    done
}

# reports_are REPORTS PATH...: the reports under REPORTS are those of PATHs, no more, no fewer.
reports_are() {
    local reports=$1 got want
    shift
    [ -d "$reports" ] || fail "no folder $reports"
    got=$(cd "$reports" && find . -name '*.txt' | sed 's|^\./||; s|\.txt$||' | sort)
    want=$(printf '%s\n' "$@" | sort)
    [ "$got" = "$want" ] || fail "reports under $reports: [$got], not [$want]"
}

# The processes of the batch started with VORN_BATCH_TEST set, zombies aside.
batch_procs() {
    local p
    while read -r p; do
        p=${p%/environ}
        grep -qs '^State:[[:space:]]*Z' "$p/status" || echo "${p#/proc/}"
    done < <(grep -lsxzF "VORN_BATCH_TEST=$work" /proc/[0-9]*/environ)
}

reports_count() { find "$1" -name '*.txt' 2>/dev/null | wc -l; }

# 1. Stale reports, and reports of images gone.
st=$work/stale
# Copies, not links: removing sub/d.dll must not change the ctime of another image.
mkdir -p "$st/sub"
for rel in a.exe b.exe c.exe; do
    cp "$images/console_O2.exe" "$st/$rel"
done
cp "$images/ordinals.dll" "$st/sub/d.dll"
cp "$images/ordinals.dll" "$st/sub/e.dll"
run stale 0 "$st" "$work/stale-r"
summary_is stale 5 5 0 0 0 0 0 0
for rel in a.exe b.exe c.exe sub/d.dll sub/e.dll; do
    index_is "$work/stale-r" "$rel" 0 "$(wc -c <"$work/stale-r/$rel.txt")" "" "$st/$rel"
done
gone=$(index_line "$work/stale-r" sub/d.dll)
# b.exe: another image with an mtime older than its report. c.exe: new bytes of the same size,
# its mtime put back; only its ctime tells.
cp "$images/console_clang.exe" "$work/older.exe"
touch -d @946684800 "$work/older.exe"
cp -p "$work/older.exe" "$st/b.exe"
touch -r "$st/c.exe" "$work/c.mtime"
[ "$(stat -c %s "$images/console_Os.exe")" -eq "$(stat -c %s "$st/c.exe")" ] || fail "fixture: sizes"
cat "$images/console_Os.exe" >"$st/c.exe"
touch -r "$work/c.mtime" "$st/c.exe"
rm "$st/sub/d.dll"
run stale-again 0 "$st" "$work/stale-r"
summary_is stale-again 4 4 0 0 2 0 0 1
same_as_vorn "$st" "$work/stale-r" a.exe b.exe c.exe sub/e.dll
reports_are "$work/stale-r" a.exe b.exe c.exe sub/d.dll sub/e.dll
[ "$(index_line "$work/stale-r" sub/d.dll)" = "$gone" ] || fail "index line of the image gone"
[ "$(wc -l <"$work/stale-r/index.tsv")" -eq 5 ] || fail "index.tsv: $(cat "$work/stale-r/index.tsv")"
index_is "$work/stale-r" c.exe 0 "$(wc -c <"$work/stale-r/c.exe.txt")" "" "$st/c.exe"

# 2. kill -9 of the controller mid-run.
k=$work/killed
for i in $(seq 40); do
    put "$images/big_text.exe" "$k/big/$i.exe"  # 14 MB of report each
done
for i in $(seq 60); do
    put "$images/console_O2.exe" "$k/small/$i.exe"
done
# Started by a subshell, so that this shell has no job to announce as killed.
pid=$(VORN_BATCH_TEST=$work "$batch" --jobs 2 "$k" "$work/killed-r" >/dev/null 2>&1 & echo $!)
for _ in $(seq 1000); do
    [ "$(reports_count "$work/killed-r")" -lt 10 ] || break
    sleep 0.01
done
workers=$(pgrep -P "$pid" | wc -l)
kill -KILL "$pid"
made=$(reports_count "$work/killed-r")
((made >= 10 && made < 100)) || fail "$made reports when the controller was killed"
[ "$workers" -ge 1 ] || fail "no worker of the controller to outlive it"
for _ in $(seq 50); do
    [ -n "$(batch_procs)" ] || break
    sleep 0.1
done
left=$(batch_procs)
[ -z "$left" ] || fail "5 s after kill -9 of the controller: $(ps -o pid,ppid,stat,args -p "${left//$'\n'/,}")"
# No report cut at its final name, even by a kill -9.
mapfile -t done_before < <(cd "$work/killed-r" && find . -name '*.txt' | sed 's|^\./||; s|\.txt$||')
same_as_vorn "$k" "$work/killed-r" "${done_before[@]}"
run killed-again 0 "$k" "$work/killed-r"
grep -qx 'vorn-batch: 100 images, 100 reports, 0 ended with exit 1, 0 with exit 255, [1-9][0-9]* skipped, 0 symbolic links not followed, 0 unreadable, 0 reports of images gone' \
    "$work/killed-again.out" || fail "summary after kill -9 (none skipped?): $(cat "$work/killed-again.out")"
[ -z "$(find "$work/killed-r/.vorn-batch-tmp" -mindepth 1 2>/dev/null)" ] ||
    fail "left in .vorn-batch-tmp: $(find "$work/killed-r/.vorn-batch-tmp" -mindepth 1)"
[ "$(wc -l <"$work/killed-r/index.tsv")" -eq 100 ] || fail "index.tsv after kill -9"
mapfile -t all < <(cd "$k" && find . -type f | sed 's|^\./||')
[ "$(cut -f 1 "$work/killed-r/index.tsv" | sort -u | wc -l)" -eq 100 ] || fail "index.tsv paths after kill -9"
same_as_vorn "$k" "$work/killed-r" "${all[@]}"
reports_are "$work/killed-r" "${all[@]}"

# 3. One run at a time: a second run while the first is stopped mid-run, its workers too.
one=$work/one
for i in $(seq 20); do
    put "$images/big_text.exe" "$one/$i.exe"
done
"$batch" --jobs 1 "$one" "$work/one-r" >"$work/first.out" 2>"$work/first.err" &
pid=$!
for _ in $(seq 500); do
    [ "$(reports_count "$work/one-r")" -eq 0 ] || break
    sleep 0.01
done
kill -STOP "$pid"
[ "$(reports_count "$work/one-r")" -lt 20 ] || fail "the first run ended before the second began"
mapfile -t children < <(pgrep -P "$pid")
[ "${#children[@]}" -eq 0 ] || kill -STOP "${children[@]}"
status=0
# The same folder, named otherwise: the message names it as given.
timeout 20 "$batch" "$one" "$work/./one-r" >"$work/second.out" 2>"$work/second.err" || status=$?
[ "${#children[@]}" -eq 0 ] || kill -CONT "${children[@]}"
kill -CONT "$pid"
[ "$status" -eq 2 ] || fail "a second run on REPORTS in use: exit $status, not 2: $(cat "$work/second.err")"
has_line "$work/second.err" "vorn-batch: $work/./one-r is in use by process $pid" ||
    fail "a second run on REPORTS in use: $(cat "$work/second.err")"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "the first run after a second was refused: exit $status: $(cat "$work/first.err")"
summary_is first 20 20 0 0 0 0 0 0
mapfile -t ones < <(seq -f '%g.exe' 20)
same_as_vorn "$one" "$work/one-r" "${ones[@]}"
[ "$(wc -l <"$work/one-r/index.tsv")" -eq 20 ] || fail "index.tsv of the first run"

# 4. A read-only folder of reports: empty, or that of an earlier run done again.
ro=$work/ro
for i in $(seq 40); do
    put "$images/ordinals.dll" "$ro/$i.dll"
done
way=
mkdir "$work/probe"
if [ "$(id -u)" -eq 0 ]; then ns=(unshare -m); else ns=(unshare -rm); fi
# shellcheck disable=SC2016 # the inner shell expands its own arguments
if "${ns[@]}" bash -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && ! : 2>/dev/null >"$1/x"' \
    _ "$work/probe" 2>/dev/null; then
    way=mount reason='Read-only file system'
elif [ "$(id -u)" -ne 0 ]; then
    way=chmod reason='Permission denied'
fi
# read_only REPORTS COMMAND...: COMMAND with REPORTS read-only.
read_only() {
    if [ "$way" = mount ]; then
        # shellcheck disable=SC2016
        "${ns[@]}" bash -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"' _ "$@"
    else
        local status=0
        chmod 555 "$1"
        "${@:2}" || status=$?
        chmod 755 "$1"
        return "$status"
    fi
}
if [ -z "$way" ]; then
    echo "batch_unattended: SKIP (read-only REPORTS): unshare -m cannot mount here, and root writes past chmod"
else
    mkdir "$work/ro-empty"
    run ro-earlier 0 "$ro" "$work/ro-done"
    for row in "ro-empty" "ro-done --redo"; do
        read -r r opt <<<"$row"
        status=0
        # shellcheck disable=SC2086 # opt: one option or none
        read_only "$work/$r" timeout 60 "$batch" $opt "$ro" "$work/$r" >"$work/$r.out" 2>"$work/$r.err" ||
            status=$?
        [ "$status" -eq 1 ] || fail "$r: exit $status, not 1, on a read-only REPORTS: $(cat "$work/$r.err")"
        [ "$(wc -l <"$work/$r.err")" -le 3 ] || fail "$r: $(wc -l <"$work/$r.err") lines on standard error"
        # ro-empty cannot take the lock; ro-done has one, and may or may not open it.
        lock="vorn-batch: cannot write in $work/$r: $reason"
        [ "$r" = ro-empty ] && refused=$lock || refused="vorn-batch: $work/$r: $reason: no more images are handed out"
        has_line "$work/$r.err" "$lock" "$refused" ||
            fail "$r: no '$refused' on standard error: $(cat "$work/$r.err")"
        # Images not handed out are still there: their reports are not of images gone.
        [ ! -s "$work/$r.out" ] || tail -n 1 "$work/$r.out" | grep -q ', 0 reports of images gone$' ||
            fail "$r: summary $(tail -n 1 "$work/$r.out")"
    done
    [ -z "$(ls -A "$work/ro-empty")" ] || fail "written in a read-only REPORTS: $(ls -A "$work/ro-empty")"
    mapfile -t ros < <(seq -f '%g.dll' 40)
    same_as_vorn "$ro" "$work/ro-done" "${ros[@]}"
    [ "$(wc -l <"$work/ro-done/index.tsv")" -eq 40 ] || fail "index.tsv of a read-only REPORTS"
fi

# 5. --files-from: a file, a NUL-separated file, standard input; then the lists refused.
f=$work/from
for rel in top.exe sub/in.dll a/b.exe twice.dll dir/one.exe dir/deep/two.dll unlisted.exe sub/unlisted.dll; do
    put "$images/console_Os.exe" "$f/$rel"
done
ln -s top.exe "$f/link.exe"
ln -s sub "$f/lnk"
entries=(top.exe sub/in.dll ./a//b.exe twice.dll "" dir missing.exe twice.dll link.exe lnk/in.dll)
printf '%s\n' "${entries[@]}" >"$work/list"
printf '%s\0' "${entries[@]}" >"$work/list0"
wanted=(top.exe sub/in.dll a/b.exe twice.dll dir/one.exe dir/deep/two.dll)
for row in "from-file --files-from $work/list" "from-null --files-from $work/list0 --null" \
    "from-stdin --files-from -"; do
    read -r name opts <<<"$row"
    # shellcheck disable=SC2086 # opts: the options of the row
    run "$name" 1 $opts "$f" "$work/$name-r" <"$work/list"
    summary_is "$name" 6 6 0 0 0 2 1 0
    [ "$(cat "$work/$name.err")" = 'vorn-batch: cannot read missing.exe: No such file or directory' ] ||
        fail "$name: standard error: $(cat "$work/$name.err")"
    reports_are "$work/$name-r" "${wanted[@]}"
    same_as_vorn "$f" "$work/$name-r" "${wanted[@]}"
    index_is "$work/$name-r" missing.exe - - "no report: cannot read: No such file or directory" -
    [ "$(wc -l <"$work/$name-r/index.tsv")" -eq 7 ] || fail "$name: index.tsv: $(cat "$work/$name-r/index.tsv")"
    cmp -s "$work/from-file-r/index.tsv" "$work/$name-r/index.tsv" || fail "$name: index.tsv unlike --files-from FILE's"
done
for bad in /etc/passwd ../from/top.exe sub/../top.exe; do
    printf 'top.exe\n%s\n' "$bad" >"$work/bad"
    run bad 2 --files-from "$work/bad" "$f" "$work/bad-r"
    has_line "$work/bad.err" "vorn-batch: $work/bad:2: not a path under $f: '$bad'" \
        "vorn-batch: $work/bad:2: not a path under FOLDER: '$bad'" ||
        fail "--files-from with '$bad': $(cat "$work/bad.err")"
    [ ! -e "$work/bad-r" ] || fail "--files-from with '$bad' made REPORTS"
done

# 6. Images where the batch's own files are, and a top-level image named as one of them.
own=$work/own
names=(index.tsv .index.tsv.vorn-batch .vorn-batch-journal .vorn-batch-lock .vorn-batch-tmp
    index.sqlite index.sqlite-journal index.sqlite-wal index.sqlite-shm)
for n in "${names[@]}"; do
    put "$images/ordinals.dll" "$own/$n/x.dll"
done
put "$images/ordinals.dll" "$own/ok.dll"
run own 1 "$own" "$work/own-r"
summary_is own 10 1 0 0 0 0 0 0
for n in "${names[@]}"; do
    said own "$work/own-r" "vorn-batch: no report for $n/x.dll: @R@/$n is the batch's own"
    index_is "$work/own-r" "$n/x.dll" - - "no report: @R@/$n is the batch's own" "$own/$n/x.dll"
done
[[ -f $work/own-r/index.tsv && ! -L $work/own-r/index.tsv ]] || fail "REPORTS/index.tsv is no regular file"
[ "$(wc -l <"$work/own-r/index.tsv")" -eq 10 ] || fail "index.tsv: $(cat "$work/own-r/index.tsv")"
reports_are "$work/own-r" ok.dll
top=$work/own-top
put "$images/ordinals.dll" "$top/index.tsv"
put "$images/console_O2.exe" "$top/.vorn-batch-journal"
run own-top 0 "$top" "$work/own-top-r"
summary_is own-top 2 2 0 0 0 0 0 0
same_as_vorn "$top" "$work/own-top-r" index.tsv .vorn-batch-journal
reports_are "$work/own-top-r" index.tsv .vorn-batch-journal
[ "$(cut -f 1 "$work/own-top-r/index.tsv")" = $'.vorn-batch-journal\nindex.tsv' ] ||
    fail "index.tsv of images named as the batch's files: $(cat "$work/own-top-r/index.tsv")"

# 7. Symbolic links inside REPORTS: where a folder of reports goes, and where a report goes.
s=$work/links
for rel in a/x.dll d/e/y.dll b.dll c.exe; do
    put "$images/ordinals.dll" "$s/$rel"
done
mkdir -p "$work/links-r/d" "$work/out-a" "$work/out-e"
ln -s "$work/out-a" "$work/links-r/a"
ln -s "$work/out-e" "$work/links-r/d/e"
echo 'not a report' >"$work/out-file"
cp -p "$work/out-file" "$work/out-file.before"
ln -s "$work/out-file" "$work/links-r/b.dll.txt"
run links 1 "$s" "$work/links-r"
summary_is links 4 2 0 0 0 0 0 0
for row in "a a/x.dll" "d/e d/e/y.dll"; do
    read -r link rel <<<"$row"
    said links "$work/links-r" "vorn-batch: no report for $rel: @R@/$link is a symbolic link"
    index_is "$work/links-r" "$rel" - - "no report: @R@/$link is a symbolic link" "$s/$rel"
done
[ -z "$(find "$work/out-a" "$work/out-e" -mindepth 1)" ] ||
    fail "written through a link in REPORTS: $(find "$work/out-a" "$work/out-e" -mindepth 1)"
[[ -f $work/links-r/b.dll.txt && ! -L $work/links-r/b.dll.txt ]] || fail "b.dll.txt is still a link"
cmp -s "$work/out-file" "$work/out-file.before" || fail "written through the link b.dll.txt"
same_as_vorn "$s" "$work/links-r" b.dll c.exe
reports_are "$work/links-r" b.dll c.exe

echo "batch_unattended: stale reports, kill -9, one run at a time, a read-only REPORTS${way:+ ($way)}, --files-from, the batch's own names and links in REPORTS"
