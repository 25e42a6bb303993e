#!/usr/bin/env bash
# batch_hosts.sh VORN: vorn-batch --hosts against two "hosts" that are this machine, reached
# through an sshd of the test's own on two ports of 127.0.0.1, with its own host key and
# authorized key. Every report must equal a local run of VORN byte for byte, the summary must
# count the images and the runs that ended with exit 1, and nothing may stay behind on the
# hosts. The sshd is stopped at the end, whatever happens.
#
# Nothing outside the test's folder is read or written: the controller (GNU parallel, ssh) runs
# with a HOME of its own, and each host's sessions start in a home of their own, so the first
# run on a machine is judged like any later one.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
vorn="$(realpath "$1")"
batch="$root/tools/vorn-batch"
sshd="$(command -v sshd || echo /usr/sbin/sshd)"
[ -x "$sshd" ] || { echo "batch_hosts: no sshd (package openssh-server)" >&2; exit 1; }
for tool in ssh ssh-keygen parallel rsync python3; do
    command -v "$tool" >/dev/null || { echo "batch_hosts: no $tool" >&2; exit 1; }
done

work="$(mktemp -d)"
sshd_pid=
cleanup() {
    if [ -n "$sshd_pid" ]; then
        kill "$sshd_pid" 2>/dev/null || true
        wait "$sshd_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Two free ports of 127.0.0.1.
read -r port_a port_b < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))')

ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
cp "$work/user_key.pub" "$work/authorized_keys"
chmod 600 "$work/authorized_keys"
cat >"$work/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port_a
Port $port_b
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
PrintMotd no
LogLevel ERROR
MaxStartups 100:30:200
# Each port is a host with its own home: its sessions start there, not in the user's real one.
Match LocalPort $port_a
    ForceCommand cd $work/host-a && HOME=$work/host-a exec "\$SHELL" -c "\$SSH_ORIGINAL_COMMAND"
Match LocalPort $port_b
    ForceCommand cd $work/host-b && HOME=$work/host-b exec "\$SHELL" -c "\$SSH_ORIGINAL_COMMAND"
EOF
mkdir -p "$work/home" "$work/host-a" "$work/host-b"
export HOME="$work/home"
# Run as root, sshd wants its privilege separation folder.
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
    mkdir -p /run/sshd
    chmod 755 /run/sshd
fi
"$sshd" -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
sshd_pid=$!

user="$(id -un)"
cat >"$work/ssh_config" <<EOF
Host host-a host-b
    HostName 127.0.0.1
    User $user
    IdentityFile $work/user_key
    IdentitiesOnly yes
    UserKnownHostsFile $work/known_hosts
    StrictHostKeyChecking accept-new
    BatchMode yes
    LogLevel ERROR
Host host-a
    Port $port_a
Host host-b
    Port $port_b
EOF
# GNU parallel and its rsync reach the hosts through this, which notes every login.
cat >"$work/ssh" <<EOF
#!/bin/sh
echo "\$*" >>"$work/logins"
exec ssh -F "$work/ssh_config" "\$@"
EOF
chmod +x "$work/ssh"
export PARALLEL_SSH="$work/ssh"
for host in host-a host-b; do
    for _ in $(seq 50); do
        $PARALLEL_SSH "$host" true 2>/dev/null && continue 2
        kill -0 "$sshd_pid" 2>/dev/null || { cat "$work/sshd.log" >&2; exit 1; }
        sleep 0.1
    done
    echo "batch_hosts: no login on $host" >&2
    cat "$work/sshd.log" >&2
    exit 1
done
printf '2/host-a\n2/host-b\n' >"$work/hosts"

# The images: the sample, the compiled test images under other names, the same name in two
# folders, a name with a space and non-ASCII letters, truncated images, and files that are
# no image.
in="$work/in"
mkdir -p "$in/a" "$in/b" "$in/noms à part"
cp "$root/examples/hello.exe" "$in/a/hello.exe"
cp "$root/tests/images/console_O2.exe" "$in/a/control.cpl"
cp "$root/tests/images/console_Os.exe" "$in/b/control.cpl"
cp "$root/tests/images/ordinals.dll" "$in/b/widget.ocx"
cp "$root/tests/images/console_O0.exe" "$in/noms à part/écran.scr"
cp "$root/tests/images/console_clang.exe" "$in/b/driver"
printf 'MZ' >"$in/b/tiny.sys"
head -c 300 "$root/tests/images/shapes_O2.exe" >"$in/a/cut.efi"  # no .text: exit 0
head -c 100 "$root/tests/images/shapes_O2.exe" >"$in/b/cut.acm"  # no PE signature: exit 1
cp "$root/tests/images/console.c" "$in/a/console.c"
printf 'not an image' >"$in/b/fake.dll"

VORN_REMOTE="$vorn" "$batch" --hosts "$work/hosts" "$in" "$work/reports" >"$work/summary" 2>&1 ||
    { cat "$work/summary" >&2; echo "batch_hosts: vorn-batch failed" >&2; exit 1; }
cat "$work/summary"
grep -qx 'vorn-batch: 9 images, 9 reports, 2 ended with exit 1, 0 with exit 255' "$work/summary"

compared=0
while IFS= read -r -d '' image; do
    rel="${image#"$in"/}"
    case "$rel" in *.c | */fake.dll) continue ;; esac
    "$vorn" "$image" >"$work/local.txt" 2>/dev/null || true
    cmp "$work/local.txt" "$work/reports/$rel.txt"
    compared=$((compared + 1))
done < <(find "$in" -type f -print0)
[ "$compared" -eq 9 ]
reports="$(find "$work/reports" -type f | wc -l)"
[ "$reports" -eq 9 ] || { echo "batch_hosts: $reports report files, not 9" >&2; exit 1; }
# Both hosts took work, and --cleanup left nothing of it in their working folders (GNU parallel
# makes them under .parallel/tmp of the login's home).
grep -q "host-a .*rsync --server --sender" "$work/logins" &&
    grep -q "host-b .*rsync --server --sender" "$work/logins" ||
    { echo "batch_hosts: the images did not go to both hosts" >&2; exit 1; }
left="$(find "$work/host-a/.parallel/tmp" "$work/host-b/.parallel/tmp" -mindepth 1 -maxdepth 1 \
    2>/dev/null || true)"
[ -z "$left" ] || { printf 'batch_hosts: left behind on the hosts:\n%s\n' "$left" >&2; exit 1; }

# A host without vorn stops the batch before any image goes out.
if VORN_REMOTE=/nonexistent/vorn "$batch" --hosts "$work/hosts" "$in" "$work/none" 2>"$work/err"; then
    echo "batch_hosts: a host without vorn went unnoticed" >&2
    exit 1
fi
grep -q 'cannot run vorn' "$work/err"
[ -z "$(find "$work/none" -type f)" ]
echo "batch_hosts: $compared reports over two ssh logins equal the local runs"
