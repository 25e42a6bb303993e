#!/usr/bin/env bash
# batch_unattended.sh VORN VORN_BATCH: vorn-batch --hosts left to itself, over sshd "hosts" of
# 127.0.0.1 (ssh_hosts.sh), when a host is new, silent, gone or frozen, when the controller is
# killed, and when the hosts file holds a line that is no login. Each run is bounded by
# `timeout`, so a batch that hangs fails the test instead of holding it.
#
#   no login        hosts-file lines with a comment or shell metacharacters: refused first
#   first contact   known_hosts empty, StrictHostKeyChecking accept-new and ssh's warnings on
#   silent host     a listener that takes the TCP connection and never says a word
#   gone host       an sshd stopped: connection refused
#   frozen host     one host's session stopped (SIGSTOP) mid-run, --host-timeout 3
#   killed          the controller killed (SIGKILL) mid-run: nothing of it may stay running, and
#                   the next run on the same REPORTS makes up for it and leaves nothing behind
set -euo pipefail
export LC_ALL=C
root="$(cd "$(dirname "$0")/../.." && pwd)"
vorn="$(realpath "$1")"
batch="$(realpath "$2")"
for tool in ssh ssh-keygen python3 timeout pgrep; do
    command -v "$tool" >/dev/null || { echo "batch_unattended: no $tool" >&2; exit 1; }
done
# shellcheck source=ssh_hosts.sh
. "$root/tests/tools/ssh_hosts.sh"

work="$(mktemp -d)"
silent_pid=
freezer_pid=
cleanup() {
    [ -z "$freezer_pid" ] || kill "$freezer_pid" 2>/dev/null || true
    [ -z "$silent_pid" ] || kill "$silent_pid" 2>/dev/null || true
    # What a failed case left running (the stopped processes of a frozen host too): only the
    # test's own processes, by their PIDs.
    [ ! -e "$work/procs.py" ] || python3 "$work/procs.py" kill "$work" "${ssh_hosts_pid[@]}" || true
    ssh_hosts_stop
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "batch_unattended: $*" >&2
    exit 1
}

# procs.py list WORK PID...: the processes of the test but for this shell, its callers and the
# PIDs given (the sshds, which stay; their sessions do not): those whose command line or
# environment names the test's folder (ssh, every vorn-batch here and on the
# hosts: they run with TMPDIR and HOME in it), what runs under them, and what runs under the
# given PIDs. One line each: PID, parent, command line. procs.py kill WORK PID...: kills them.
# procs.py freeze PID FILE SERVE: stops (SIGSTOP) every `vorn-batch SERVE` (--serve-ship, or
# --serve-shared) under PID as soon as it starts, and adds its PID to FILE, until it is ended.
cat >"$work/procs.py" <<'PY'
import os, signal, sys, time
def table():
    procs = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmd = f.read()
            try:
                with open(f"/proc/{name}/environ", "rb") as f:
                    env = f.read()
            except OSError:
                env = b""
        except OSError:
            continue
        procs[int(name)] = (int(stat[stat.rindex(b")") + 2:].split()[1]), cmd, env)
    return procs
def under(procs, pid):
    while pid in procs and pid > 1:
        pid = procs[pid][0]
        yield pid
if sys.argv[1] == "freeze":
    root, out, serve, frozen = int(sys.argv[2]), sys.argv[3], os.fsencode(sys.argv[4]), set()
    while True:
        procs = table()
        for pid, (_, cmd, _) in procs.items():
            args = cmd.split(b"\0")
            if pid in frozen or args[1:2] != [serve] or os.path.basename(args[0]) != b"vorn-batch":
                continue
            if root in under(procs, pid):
                os.kill(pid, signal.SIGSTOP)
                frozen.add(pid)
                with open(out, "a") as f:
                    f.write(f"{pid}\n")
        time.sleep(0.01)
work = os.fsencode(sys.argv[2])
kept = {int(a) for a in sys.argv[3:]}
procs = table()
mine = {os.getpid(), *under(procs, os.getpid())}
children = {}
for pid, (ppid, _, _) in procs.items():
    children.setdefault(ppid, []).append(pid)
found = set()
def below(pid):
    for child in children.get(pid, []):
        if child not in found and child not in mine:
            found.add(child)
            below(child)
for pid, (_, cmd, env) in procs.items():
    if pid not in mine and pid not in kept and (work in cmd or work in env):
        found.add(pid)
        below(pid)
for pid in kept:
    below(pid)
for pid in sorted(found):
    if sys.argv[1] == "kill":
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    else:
        print(pid, procs[pid][0], procs[pid][1].replace(b"\0", b" ").decode(errors="replace").strip())
PY
# CASE: fails unless, within 10 s, no process of the test is left beside the sshds (and the
# silent listener while it runs).
none_running() {
    local left=
    for _ in $(seq 50); do
        # shellcheck disable=SC2086
        left="$(python3 "$work/procs.py" list "$work" "${ssh_hosts_pid[@]}" $silent_pid)"
        [ -n "$left" ] || return 0
        sleep 0.2
    done
    fail "$1: still running 10 s later (PID, parent, command):
$left"
}

hosts=(host-a host-b host-c host-gone)
ssh_hosts_start "$work" "${hosts[@]}"
export VORN_BATCH_REMOTE="$batch"
# The controller's own temporary folder (its private folder, what ssh said in it).
mkdir "$work/controller-tmp"
export TMPDIR="$work/controller-tmp"
version="$("$batch" --version)"

# No vorn-batch folder or file of a run left in the controller's TMPDIR or a host's.
nothing_left() {  # CASE HOST...
    local case=$1 host left
    shift
    left="$(find "$TMPDIR" -mindepth 1 2>/dev/null || true)"
    for host; do
        left+="$(find "$work/$host/tmp" -mindepth 1 2>/dev/null || true)"
    done
    [ -z "$left" ] || fail "$case: left behind: $left"
}

# Fails unless every image under IN has its report in OUT, equal to what vorn prints, and OUT
# holds no other report. The images are hard links of a few: vorn runs once per inode.
mkdir "$work/direct"
reports_right() {  # CASE IN OUT
    local case=$1 in=$2 out=$3 image rel inode count=0
    while IFS= read -r -d '' image; do
        [ "$(head -c 2 "$image")" = MZ ] || continue
        rel="${image#"$in"/}"
        inode="$(stat -c %i "$image")"
        [ -e "$work/direct/$inode" ] || { "$vorn" "$image" >"$work/direct/$inode" 2>/dev/null || true; }
        cmp -s "$work/direct/$inode" "$out/$rel.txt" || fail "$case: the report of $rel is not what vorn prints"
        count=$((count + 1))
    done < <(find "$in" -type f -print0)
    [ "$count" -gt 0 ] || fail "$case: no image in $in"
    [ "$(find "$out" -name '*.txt' -type f | wc -l)" -eq "$count" ] || \
        fail "$case: $(find "$out" -name '*.txt' -type f | wc -l) reports in $out for $count images"
}

# Runs the batch for at most LIMIT seconds: its exit status in $status, its streams in
# $work/NAME.out and $work/NAME.err.
status=0
run() {  # NAME LIMIT ARGUMENT...
    local name=$1 limit=$2
    shift 2
    status=0
    timeout "$limit" "$batch" "$@" >"$work/$name.out" 2>"$work/$name.err" || status=$?
    [ "$status" -ne 124 ] || fail "$name: vorn-batch $* did not end in $limit s: $(cat "$work/$name.out" "$work/$name.err")"
}
said() {  # NAME: what the run printed, for a failure message
    printf '\n--- stdout:\n%s\n--- stderr:\n%s' "$(cat "$work/$1.out")" "$(cat "$work/$1.err")"
}

# The images are hard links of copies of the test's own: a link to a file of the checkout would
# change its ctime with every other test that links it, and so the reports' currency here.
mkdir "$work/images"
cp "$root/examples/hello.exe" "$root"/tests/images/{console_O2.exe,shapes_O2.exe,ordinals.dll,big_text.exe} "$work/images"
# A few small images.
small="$work/small"
mkdir -p "$small/a" "$small/b"
ln "$work/images/hello.exe" "$small/a/hello.exe"
ln "$work/images/console_O2.exe" "$small/a/console.exe"
ln "$work/images/shapes_O2.exe" "$small/b/shapes.exe"
for i in $(seq 9); do ln "$work/images/ordinals.dll" "$small/b/$i.dll"; done

# No login: hosts-file lines that are none are refused before any login, on the line's number
# (the fourth, after a comment, a login and a blank line), with the line itself. A message of
# vorn-batch writes a backslash as \\; the line as it is passes too.
# shellcheck disable=SC2016
bad_lines=(
    'host-a # comment'
    'host-a;touch pwned'
    'host-a|touch pwned'
    'host-a&touch pwned'
    'host-a$(touch pwned)'
    'host-a`touch pwned`'
    "host-a'b"
    'host-a"b'
    'host-a\b'
    '(host-a)'
    'host-a<b'
    'host-a>pwned'
)
mkdir "$work/cwd"
for line in "${bad_lines[@]}"; do
    printf '# hosts\n2/host-b\n\n%s\n' "$line" >"$work/hosts-bad"
    : >"$work/logins"
    status=0
    (cd "$work/cwd" && timeout 60 "$batch" --hosts "$work/hosts-bad" "$small" "$work/bad") \
        >"$work/bad.out" 2>"$work/bad.err" || status=$?
    [ "$status" -eq 2 ] || fail "hosts line '$line': exit $status, not 2$(said bad)"
    grep -qxF -e "vorn-batch: $work/hosts-bad:4: not a login: '$line'" \
        -e "vorn-batch: $work/hosts-bad:4: not a login: '${line//\\/\\\\}'" "$work/bad.err" || \
        fail "hosts line '$line': no 'vorn-batch: $work/hosts-bad:4: not a login: '$line''$(said bad)"
    [ ! -e "$work/bad" ] || fail "hosts line '$line': REPORTS made"
    [ ! -s "$work/logins" ] || fail "hosts line '$line': logins before the hosts file was refused: $(cat "$work/logins")"
    [ -z "$(find "$work" -name pwned)" ] || fail "hosts line '$line': a command of the hosts file ran"
done

# First contact: the hosts' keys are new to the controller, and ssh says so on its standard
# error ("Warning: Permanently added ..."); the version check must read the host's answer alone.
: >"$work/known_hosts"
printf '# first contact\n2/host-a\n\n2/host-b\n' >"$work/hosts-new"
: >"$work/logins"
PARALLEL_SSH="$PARALLEL_SSH -o LogLevel=INFO" run first 60 --hosts "$work/hosts-new" "$small" "$work/first"
[ "$status" -eq 0 ] || fail "first contact: exit $status$(said first)"
reports_right "first contact" "$small" "$work/first"
[ ! -s "$work/first.err" ] || fail "first contact: messages on a run that succeeded$(said first)"
[ "$(grep -c . "$work/known_hosts")" -ge 2 ] || fail "first contact: the hosts' keys were not added to known_hosts"
for host in host-a host-b; do
    [ "$(grep -cx "$host" "$work/logins")" -ge 2 ] || fail "first contact: no chunk went to $host"
done
none_running "after first contact"
nothing_left "first contact" host-a host-b

# A silent host: a listener that takes the connection and never answers, beside a real host: it
# is dropped at the start, the batch runs on the other. With it alone: no host can run
# vorn-batch, exit 2.
python3 -c '
import os, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(64)
with open(sys.argv[1] + ".new", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(sys.argv[1] + ".new", sys.argv[1])
held = []
while True:
    held.append(s.accept()[0])
' "$work/silent.port" &
silent_pid=$!
for _ in $(seq 100); do
    [ ! -e "$work/silent.port" ] || break
    sleep 0.05
done
[ -e "$work/silent.port" ] || fail "the silent listener did not start"
ssh_hosts_login silent "$(cat "$work/silent.port")"
printf '2/silent\n2/host-a\n' >"$work/hosts-silent"
run silent 60 --host-timeout 3 --hosts "$work/hosts-silent" "$small" "$work/silent"
[ "$status" -eq 0 ] || fail "a silent host beside a real one: exit $status$(said silent)"
reports_right "a silent host" "$small" "$work/silent"
grep -q '^vorn-batch: silent: dropped: .' "$work/silent.err" || fail "a silent host: not dropped by name$(said silent)"
! grep -q '^vorn-batch: host-a: dropped' "$work/silent.err" || fail "a silent host: host-a dropped too$(said silent)"
printf '2/silent\n' >"$work/hosts-silent-only"
run silent-only 60 --host-timeout 3 --hosts "$work/hosts-silent-only" "$small" "$work/silent-only"
[ "$status" -eq 2 ] || fail "a silent host alone: exit $status, not 2$(said silent-only)"
grep -q '^vorn-batch: silent: dropped: .' "$work/silent-only.err" || fail "a silent host alone: not dropped by name$(said silent-only)"
grep -qxF -e "vorn-batch: no host of $work/hosts-silent-only can run $version" \
    -e "vorn-batch: no host of $work/hosts-silent-only can run $batch ${version#vorn-batch }" \
    "$work/silent-only.err" || fail "a silent host alone: no 'no host of FILE can run $version'$(said silent-only)"
[ ! -e "$work/silent-only" ] || fail "a silent host alone: REPORTS made without a host"
none_running "after a silent host"
kill "$silent_pid"
wait "$silent_pid" 2>/dev/null || true
silent_pid=
nothing_left "a silent host" host-a

# A gone host: one whose sshd is gone (connection refused) beside a live one: dropped, the rest
# runs.
ssh_hosts_stop host-gone
printf '2/host-gone\n2/host-c\n' >"$work/hosts-gone"
run gone 120 --hosts "$work/hosts-gone" "$small" "$work/gone"
[ "$status" -eq 0 ] || fail "a gone host beside a live one: exit $status$(said gone)"
reports_right "a gone host" "$small" "$work/gone"
grep -q '^vorn-batch: host-gone: dropped: .*Connection refused$' "$work/gone.err" || \
    fail "a gone host: not dropped in ssh's words$(said gone)"
none_running "after a gone host"
nothing_left "a gone host" host-c

# Large images (14 MB reports) and small ones, for runs that last some seconds over 3 hosts.
big="$work/big"
mkdir "$big"
for i in $(seq 60); do ln "$work/images/big_text.exe" "$big/big$i.exe"; done
for i in $(seq 60); do ln "$work/images/console_O2.exe" "$big/small$i.exe"; done
big_count=120
printf '2/host-a\n2/host-b\n2/host-c\n' >"$work/hosts3"
wait_reports() {  # OUT N PID: until OUT holds N reports; fails if PID ended first
    for _ in $(seq 600); do
        [ "$(find "$1" -name '*.txt' 2>/dev/null | wc -l)" -lt "$2" ] || return 0
        kill -0 "$3" 2>/dev/null || fail "the batch over $big ended before $2 reports: too short to be stopped mid-run"
        sleep 0.05
    done
    fail "no $2 reports in $1 after 30 s"
}

# A frozen host and a killed controller, with the images shipped and with the hosts writing into
# REPORTS themselves (they share this machine's disk).
for mode in ship shared; do
    case $mode in
    ship) serve=--serve-ship lost_tail='1 host lost' ;;
    shared) serve=--serve-shared lost_tail='1 host lost' ;;
    esac
    rm -rf "$work/killed"
    # A frozen host: host-b's session (`vorn-batch --serve-ship` or `--serve-shared`) is stopped
    # (SIGSTOP) as it starts, holding its first jobs: a whole batch would be over before a freeze
    # mid-run could land. Nothing comes from it; after 3 s it is dropped, and its images are made
    # on the other two.
    : >"$work/frozen"
    python3 "$work/procs.py" freeze "${ssh_hosts_pid[host-b]}" "$work/frozen" "$serve" &
    freezer_pid=$!
    timeout 120 "$batch" "--$mode" --host-timeout 3 --hosts "$work/hosts3" "$big" "$work/frozen-reports" \
        >"$work/frozen-run.out" 2>"$work/frozen-run.err" &
    pid=$!
    status=0
    wait "$pid" || status=$?
    kill "$freezer_pid"
    wait "$freezer_pid" 2>/dev/null || true
    freezer_pid=
    [ "$status" -ne 124 ] || fail "a frozen host: the batch did not end in 120 s$(said frozen-run)"
    [ -s "$work/frozen" ] || fail "a frozen host: no vorn-batch $serve of host-b started to be stopped$(said frozen-run)"
    [ "$status" -eq 0 ] || fail "a frozen host: exit $status$(said frozen-run)"
    reports_right "a frozen host" "$big" "$work/frozen-reports"
    grep -qxF 'vorn-batch: host-b: dropped: nothing came for 3 s' "$work/frozen-run.err" || \
        fail "a frozen host: no 'vorn-batch: host-b: dropped: nothing came for 3 s'$(said frozen-run)"
    ! grep -q '^vorn-batch: host-[ac]: dropped' "$work/frozen-run.err" || fail "a frozen host: a live host dropped$(said frozen-run)"
    summary="vorn-batch: $big_count images, $big_count reports, 0 ended with exit 1, 0 with exit 255, 0 skipped, 0 symbolic links not followed, 0 unreadable, 0 reports of images gone, $lost_tail"
    grep -qx "$summary" "$work/frozen-run.out" || fail "a frozen host: summary$(said frozen-run)"
    # Woken, the stopped processes find their connections gone, end, and remove their folders.
    # shellcheck disable=SC2046
    kill -CONT $(cat "$work/frozen") 2>/dev/null || true
    for _ in $(seq 50); do
        [ -n "$(ssh_hosts_sessions host-b)" ] || break
        sleep 0.2
    done
    [ -z "$(ssh_hosts_sessions host-b)" ] || fail "a frozen host: woken 10 s ago, host-b's sessions have not ended"
    none_running "after a frozen host"
    nothing_left "a frozen host" host-a host-b host-c
    rm -rf "$work/frozen-reports"

    # Killed: the controller killed (SIGKILL) mid-run: GNU parallel, ssh and vorn-batch, here and on
    # the hosts, end by themselves. The next run on the same REPORTS makes the reports still
    # missing, and leaves no folder of either run here or on the hosts it used.
    "$batch" "--$mode" --hosts "$work/hosts3" "$big" "$work/killed" >"$work/killed-run.out" 2>"$work/killed-run.err" &
    pid=$!
    wait_reports "$work/killed" 6 "$pid"
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null || true
    none_running "the controller killed"
    : >"$work/logins"
    run killed-again 120 "--$mode" --hosts "$work/hosts3" "$big" "$work/killed"
    [ "$status" -eq 0 ] || fail "the run after a killed one: exit $status$(said killed-again)"
    reports_right "the run after a killed one" "$big" "$work/killed"
    grep -q "^vorn-batch: $big_count images, $big_count reports, 0 ended with exit 1, 0 with exit 255, [1-9][0-9]* skipped, " \
        "$work/killed-again.out" || fail "the run after a killed one: not resumed$(said killed-again)"
    [ "$(wc -l <"$work/killed/index.tsv")" -eq "$big_count" ] || fail "the run after a killed one: index.tsv is not one line per image"
    left="$(find "$work/killed" -name '*.tmp' -o -path '*/.vorn-batch-tmp/*' -o -name .vorn-batch-journal)"
    [ -z "$left" ] || fail "the run after a killed one: left in REPORTS: $left"
    # A host's folder of the killed run goes at the latest with the host's next --serve.
    used=()
    for host in host-a host-b host-c; do
        [ "$(grep -cx "$host" "$work/logins")" -lt 2 ] || used+=("$work/$host/tmp")
    done
    [ "${#used[@]}" -gt 0 ] || fail "the run after a killed one: no chunk went to a host"
    left="$(find "$TMPDIR" "${used[@]}" -mindepth 1 -name 'vorn-batch*' 2>/dev/null || true)"
    [ -z "$left" ] || fail "the run after a killed one: left behind: $left"
    none_running "after the run after a killed one"
done

echo "batch_unattended: ${#bad_lines[@]} lines that are no login, first contact, a silent, a gone and a frozen host and a killed controller, each as it should"
