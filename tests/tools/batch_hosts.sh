#!/usr/bin/env bash
# batch_hosts.sh VORN VORN_BATCH: vorn-batch --hosts against three "hosts" that are this
# machine, each an sshd of the test's own on a port of 127.0.0.1, with its own host key, home
# and temporary folder. Every report and index.tsv must equal a local run's, nothing may stay
# behind on the hosts, and no message may show on a run that succeeds. Then one host's sshd and
# its sessions are killed mid-run: the batch still ends with exit 0 and every report, the lost
# chunks retried on the other hosts. A host that cannot run vorn-batch stops the batch first.
#
# Nothing outside the test's folder is read or written: the controller (GNU parallel, ssh) runs
# with a HOME of its own, and each host's sessions start in a home of their own, so the first
# run on a machine is judged like any later one. The sshds are stopped at the end.
set -euo pipefail
export LC_ALL=C
root="$(cd "$(dirname "$0")/../.." && pwd)"
vorn="$(realpath "$1")"
batch="$(realpath "$2")"
for tool in ssh ssh-keygen parallel python3; do
    command -v "$tool" >/dev/null || { echo "batch_hosts: no $tool" >&2; exit 1; }
done
# shellcheck source=ssh_hosts.sh
. "$root/tests/tools/ssh_hosts.sh"

work="$(mktemp -d)"
trap 'ssh_hosts_stop; rm -rf "$work"' EXIT
fail() {
    echo "batch_hosts: $*" >&2
    exit 1
}

hosts=(host-a host-b host-c)
ssh_hosts_start "$work" "${hosts[@]}"
printf '2/host-a\n2/host-b\n2/host-c\n' >"$work/hosts"
export VORN_BATCH_REMOTE="$batch"
# The controller's own temporary folder (GNU parallel's reply files), to look for leftovers.
mkdir "$work/controller-tmp"
export TMPDIR="$work/controller-tmp"

# Nothing of the batch on any host: no image, no report, no folder.
nothing_left() {
    local left
    left="$(find "$work"/host-?/tmp "$TMPDIR" -mindepth 1 2>/dev/null || true)"
    [ -z "$left" ] || fail "left behind on the hosts: $left"
}

# The images: odd names, the same name in two folders, truncated images, no images, a link.
in="$work/in"
mkdir -p "$in/a" "$in/b" "$in/-x"
cp "$root/examples/hello.exe" "$in/a/hello.exe"
cp "$root/tests/images/console_O2.exe" "$in/a/control.cpl"
cp "$root/tests/images/console_Os.exe" "$in/b/control.cpl"
cp "$root/tests/images/ordinals.dll" "$in/b/tab	new
line"
cp "$root/tests/images/console_O0.exe" "$in/-x/$(printf 'non-utf8-\377')"
cp "$root/tests/images/console_clang.exe" "$in/b/driver"
printf 'MZ' >"$in/b/tiny.sys"
head -c 300 "$root/tests/images/shapes_O2.exe" >"$in/a/cut.efi"  # no .text: exit 0
head -c 100 "$root/tests/images/shapes_O2.exe" >"$in/b/cut.acm"  # no PE signature: exit 1
cp "$root/tests/images/console.c" "$in/a/console.c"
mkfifo "$in/b/fifo.exe"
ln -s ../a/hello.exe "$in/b/link.exe"
for i in $(seq 20); do ln "$root/tests/images/ordinals.dll" "$in/a/$i.dll"; done

"$batch" "$in" "$work/local" >"$work/local.summary" 2>&1 || fail "the local run: $(cat "$work/local.summary")"
VORN_BATCH_CHUNK_IMAGES=4 "$batch" --hosts "$work/hosts" "$in" "$work/reports" \
    >"$work/summary" 2>"$work/err" || fail "exit $?: $(cat "$work/summary" "$work/err")"
[ ! -s "$work/err" ] || fail "messages on a run that succeeded: $(cat "$work/err")"
grep -qx 'vorn-batch: 29 images, 29 reports, 2 ended with exit 1, 0 with exit 255, 0 skipped, 1 symbolic links not followed, 0 unreadable, 0 reports of images gone, 0 chunks retried' \
    "$work/summary" || fail "summary: $(cat "$work/summary")"
diff -r "$work/local" "$work/reports" >&2 || fail "the hosts' reports differ from the local ones"
compared=0
while IFS= read -r -d '' image; do
    rel="${image#"$in"/}"
    [ "$(head -c 2 "$image")" = MZ ] || continue
    "$vorn" "$image" >"$work/direct.txt" 2>/dev/null || true
    cmp -s "$work/direct.txt" "$work/reports/$rel.txt" || fail "report of $rel"
    compared=$((compared + 1))
done < <(find "$in" -type f -print0)
[ "$compared" -eq 29 ] || fail "$compared reports compared, not 29"
# One login for the version, and one for each chunk: every host took some.
for host in "${hosts[@]}"; do
    [ "$(grep -cx "$host" "$work/logins")" -ge 2 ] || fail "no chunk went to $host: $(cut -d" " -f1 "$work/logins" | sort | uniq -c)"
done
nothing_left

# One host's sshd and its sessions killed mid-run: its chunks go to the other two.
many="$work/many"
mkdir -p "$many"
for i in $(seq 24); do ln "$root/tests/images/big_text.exe" "$many/$i.exe"; done
for i in $(seq 40); do ln "$root/tests/images/console_O2.exe" "$many/s$i.exe"; done
VORN_BATCH_CHUNK_IMAGES=2 "$batch" --hosts "$work/hosts" "$many" "$work/many-reports" \
    >"$work/summary" 2>"$work/err" &
pid=$!
for _ in $(seq 300); do
    [ "$(find "$work/many-reports" -name '*.txt' 2>/dev/null | wc -l)" -lt 4 ] || break
    sleep 0.05
done
descendants() {  # PID: its children, theirs, and so on
    local child
    for child in $(pgrep -P "$1" || true); do
        echo "$child"
        descendants "$child"
    done
}
victims="${ssh_hosts_pid[host-b]} $(descendants "${ssh_hosts_pid[host-b]}")"
# shellcheck disable=SC2086
kill -KILL $victims 2>/dev/null || true
wait "${ssh_hosts_pid[host-b]}" 2>/dev/null || true
unset 'ssh_hosts_pid[host-b]'
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "exit $status after a host died: $(cat "$work/summary" "$work/err")"
grep -qx 'vorn-batch: 64 images, 64 reports, 0 ended with exit 1, 0 with exit 255, 0 skipped, 0 symbolic links not followed, 0 unreadable, 0 reports of images gone, [1-9][0-9]* chunks retried ([1-9][0-9]* failed on host-b)' \
    "$work/summary" || fail "summary after a host died: $(cat "$work/summary")"
for i in $(seq 24); do
    "$vorn" "$many/$i.exe" | cmp -s - "$work/many-reports/$i.exe.txt" || fail "report of $i.exe"
done
"$vorn" "$many/s1.exe" >"$work/small.txt"
for i in $(seq 40); do
    cmp -s "$work/small.txt" "$work/many-reports/s$i.exe.txt" || fail "report of s$i.exe"
done
[ "$(find "$work/many-reports" -type f -name "*.txt" | wc -l)" -eq 64 ] || fail "reports doubled or lost"
[ "$(wc -l <"$work/many-reports/index.tsv")" -eq 64 ] || fail "index.tsv after a host died"
if find "$work"/host-a/tmp "$work"/host-c/tmp -mindepth 1 | grep -q .; then
    fail "left behind on the live hosts"
fi
cat "$work/summary"

# No host that can run vorn-batch: each is dropped with its reason, and the batch stops before
# any image goes out, exit 2.
status=0
VORN_BATCH_REMOTE=/nonexistent/vorn-batch "$batch" --hosts "$work/hosts" "$in" "$work/none" \
    2>"$work/err" || status=$?
[ "$status" -eq 2 ] || fail "exit $status with a host that cannot run vorn-batch"
grep -q '^vorn-batch: host-a: dropped: cannot run /nonexistent/vorn-batch' "$work/err" &&
    grep -qx "vorn-batch: no host of $work/hosts can run vorn-batch [0-9.]*" "$work/err" || fail "message: $(cat "$work/err")"
[ ! -e "$work/none" ] || fail "a folder of reports without a host"
echo "batch_hosts: $compared reports over three ssh hosts equal the local runs; a host lost mid-run cost nothing"
