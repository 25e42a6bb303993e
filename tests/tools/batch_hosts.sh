#!/usr/bin/env bash
# batch_hosts.sh VORN VORN_BATCH: vorn-batch --hosts against three "hosts" that are this
# machine, each an sshd of the test's own on a port of 127.0.0.1, with its own host key, home
# and temporary folder. Every report and index.tsv must equal a local run's, nothing may stay
# behind on the hosts, and no message may show on a run that succeeds. Then one host's sshd and
# its sessions are killed mid-run: the batch still ends with exit 0 and every report, the lost
# host's images made by the others. Both with the hosts writing into REPORTS themselves (they
# share this machine's disk) and with the images shipped (--ship). A host that cannot run
# vorn-batch stops the batch first.
#
# Nothing outside the test's folder is read or written: the controller (its ssh) runs
# with a HOME of its own, and each host's sessions start in a home of their own, so the first
# run on a machine is judged like any later one. The sshds are stopped at the end.
set -euo pipefail
export LC_ALL=C
root="$(cd "$(dirname "$0")/../.." && pwd)"
vorn="$(realpath "$1")"
batch="$(realpath "$2")"
for tool in ssh ssh-keygen python3; do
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
# The controller's own temporary folder (its private folder), to look for leftovers.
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
descendants() {  # PID: its children, theirs, and so on
    local child
    for child in $(pgrep -P "$1" || true); do
        echo "$child"
        descendants "$child"
    done
}
cat >"$work/slow-remote" <<EOF
#!/bin/sh
case "\$HOME:\$1" in */host-c:--serve-shared) sleep 30 ;; esac
exec '$batch' "\$@"
EOF
chmod +x "$work/slow-remote"
# The hosts share this machine's disk: by default each writes its reports into REPORTS itself;
# with --ship the images go out and the reports come back.
for mode in shared ship; do
    case $mode in
    shared) victim=host-c tail=', 0 hosts lost' lost_tail=', 1 host lost' ;;
    ship) victim=host-b tail=', 0 hosts lost' lost_tail=', 1 host lost' ;;
    esac
    live=()
    for host in "${hosts[@]}"; do [ -z "${ssh_hosts_pid[$host]:-}" ] || live+=("$host"); done
    printf '2/%s\n' "${live[@]}" >"$work/hosts.$mode"  # a host killed before is none of these
    : >"$work/logins"
    rm -rf "$work/reports" "$work/many-reports"
    "$batch" "--$mode" --hosts "$work/hosts.$mode" "$in" "$work/reports" \
        >"$work/summary" 2>"$work/err" || fail "$mode: exit $?: $(cat "$work/summary" "$work/err")"
    [ ! -s "$work/err" ] || fail "$mode: messages on a run that succeeded: $(cat "$work/err")"
    grep -qx "vorn-batch: 29 images, 29 reports, 2 ended with exit 1, 0 with exit 255, 0 skipped, 1 symbolic links not followed, 0 unreadable, 0 reports of images gone$tail" \
        "$work/summary" || fail "$mode: summary: $(cat "$work/summary")"
    diff -r -x 'index.sqlite*' "$work/local" "$work/reports" >&2 || fail "$mode: the hosts' reports differ from the local ones"
    cmp <(python3 "$root/tests/tools/db_rows.py" "$work/local/index.sqlite") \
        <(python3 "$root/tests/tools/db_rows.py" "$work/reports/index.sqlite") || fail "$mode: index.sqlite differs from a local run's"
    compared=0
    while IFS= read -r -d '' image; do
        rel="${image#"$in"/}"
        [ "$(head -c 2 "$image")" = MZ ] || continue
        "$vorn" "$image" >"$work/direct.txt" 2>/dev/null || true
        cmp -s "$work/direct.txt" "$work/reports/$rel.txt" || fail "$mode: report of $rel"
        compared=$((compared + 1))
    done < <(find "$in" -type f -print0)
    [ "$compared" -eq 29 ] || fail "$mode: $compared reports compared, not 29"
    # One login for the version, and one for the host's session: every host
    # took some.
    for host in "${live[@]}"; do
        [ "$(grep -cx "$host" "$work/logins")" -ge 2 ] || fail "$mode: nothing went to $host: $(cut -d" " -f1 "$work/logins" | sort | uniq -c)"
    done
    nothing_left

    # One host's sshd and its sessions killed mid-run: its images go to the other two, and what
    # it put in place stays.
    many="$work/many"
    rm -rf "$many"
    mkdir -p "$many"
    for i in $(seq 24); do ln "$root/tests/images/big_text.exe" "$many/$i.exe"; done
    for i in $(seq 40); do ln "$root/tests/images/console_O2.exe" "$many/s$i.exe"; done
    # A shared batch is over before a kill could land: there the victim's session sits in a sleep
    # before its workers start, holding its first jobs, and is killed then.
    remote=$batch
    [ "$mode" = ship ] || remote=$work/slow-remote
    VORN_BATCH_REMOTE=$remote "$batch" "--$mode" --jobs 1 \
        --hosts "$work/hosts.$mode" "$many" "$work/many-reports" >"$work/summary" 2>"$work/err" &
    pid=$!
    for _ in $(seq 300); do
        if [ "$mode" = ship ]; then
            [ "$(find "$work/many-reports" -name '*.txt' 2>/dev/null | wc -l)" -lt 4 ] || break
        else
            # shellcheck disable=SC2046
            ! ps -o args= -p $(descendants "${ssh_hosts_pid[$victim]}" | paste -sd, || true) 2>/dev/null |
                grep -q '^sleep 30' || break
        fi
        sleep 0.05
    done
    victims="${ssh_hosts_pid[$victim]} $(descendants "${ssh_hosts_pid[$victim]}")"
    # shellcheck disable=SC2086
    kill -KILL $victims 2>/dev/null || true
    wait "${ssh_hosts_pid[$victim]}" 2>/dev/null || true
    unset "ssh_hosts_pid[$victim]"
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || fail "$mode: exit $status after a host died: $(cat "$work/summary" "$work/err")"
    grep -qx "vorn-batch: 64 images, 64 reports, 0 ended with exit 1, 0 with exit 255, 0 skipped, 0 symbolic links not followed, 0 unreadable, 0 reports of images gone$lost_tail" \
        "$work/summary" || fail "$mode: summary after a host died: $(cat "$work/summary")"
    for i in $(seq 24); do
        "$vorn" "$many/$i.exe" | cmp -s - "$work/many-reports/$i.exe.txt" || fail "$mode: report of $i.exe"
    done
    "$vorn" "$many/s1.exe" >"$work/small.txt"
    for i in $(seq 40); do
        cmp -s "$work/small.txt" "$work/many-reports/s$i.exe.txt" || fail "$mode: report of s$i.exe"
    done
    [ "$(find "$work/many-reports" -type f -name "*.txt" | wc -l)" -eq 64 ] || fail "$mode: reports doubled or lost"
    [ "$(wc -l <"$work/many-reports/index.tsv")" -eq 64 ] || fail "$mode: index.tsv after a host died"
    for host in "${live[@]}"; do
        [ "$host" = "$victim" ] || ! find "$work/$host/tmp" -mindepth 1 | grep -q . ||
            fail "$mode: left behind on $host"
    done
    [ -z "$(ls -A "$work/many-reports/.vorn-batch-tmp")" ] || fail "$mode: left in REPORTS: $(ls -A "$work/many-reports/.vorn-batch-tmp")"
    cat "$work/summary"
done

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
