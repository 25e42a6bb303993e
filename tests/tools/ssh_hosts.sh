# Sourced by bash: "hosts" that are this machine, each an sshd of its own on a port of 127.0.0.1
# with its own host key, and its sessions in a home and a TMPDIR of their own, FOLDER/HOST and
# FOLDER/HOST/tmp. ssh and GNU parallel get a HOME of their own too (FOLDER/home), and reach the
# hosts through FOLDER/ssh ($PARALLEL_SSH), which notes the host of every login and session in FOLDER/logins.
#
#   ssh_hosts_start FOLDER HOST[:CPUS] ...   CPUS: taskset's list for that sshd and its sessions
#   ssh_hosts_stop [HOST ...]                ends the sshd of each HOST, or of every host started
#                                            (call it from a trap); their logins stay in the config
#   ssh_hosts_login NAME PORT                a login NAME with the hosts' options for PORT of
#                                            127.0.0.1 (a server of the caller's own, or none)
#   ssh_hosts_sessions HOST                  the PIDs of HOST's sessions and of all under them
#
# ssh_hosts_pid[HOST] is the PID of HOST's sshd. The host keys go to FOLDER/known_hosts as the
# first logins meet them; emptied, the next login is a first contact again.
declare -A ssh_hosts_pid=()
ssh_hosts_work=

ssh_hosts_stop() {
    local host
    [ "$#" -gt 0 ] || set -- "${!ssh_hosts_pid[@]}"
    for host; do
        [ -n "${ssh_hosts_pid[$host]:-}" ] || continue
        kill "${ssh_hosts_pid[$host]}" 2>/dev/null || true
        wait "${ssh_hosts_pid[$host]}" 2>/dev/null || true
        unset 'ssh_hosts_pid[$host]'
    done
}

ssh_hosts_sessions() {
    local pid child
    local -a under=("${ssh_hosts_pid[$1]}")
    while [ "${#under[@]}" -gt 0 ]; do
        pid=${under[0]}
        under=("${under[@]:1}")
        for child in $(pgrep -P "$pid" || true); do
            echo "$child"
            under+=("$child")
        done
    done
}

ssh_hosts_login() {
    cat >>"$ssh_hosts_work/ssh_config" <<CONF
Host $1
    HostName 127.0.0.1
    Port $2
    User $(id -un)
    IdentityFile $ssh_hosts_work/user_key
    IdentitiesOnly yes
    UserKnownHostsFile $ssh_hosts_work/known_hosts
    StrictHostKeyChecking accept-new
    BatchMode yes
    LogLevel ERROR
    # Every report comes back through the client's decryption: AES-GCM runs on the processor's
    # AES instructions, at about 1.7 times the speed of ssh's default chacha20-poly1305 here.
    # A login takes 0.15 s with the curve25519 key exchange alone, 0.26 s with sntrup761.
    Ciphers aes128-gcm@openssh.com,chacha20-poly1305@openssh.com
    KexAlgorithms curve25519-sha256,sntrup761x25519-sha512@openssh.com
CONF
}

ssh_hosts_start() {
    local work=$1 sshd entry host cpus port
    shift
    ssh_hosts_work=$work
    sshd="$(command -v sshd || echo /usr/sbin/sshd)"
    [ -x "$sshd" ] || { echo "ssh_hosts: no sshd (package openssh-server)" >&2; return 1; }
    mkdir -p "$work/home"
    export HOME="$work/home"
    # Run as root, sshd wants its privilege separation folder.
    if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
        mkdir -p /run/sshd
        chmod 755 /run/sshd
    fi
    ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
    cp "$work/user_key.pub" "$work/authorized_keys"
    chmod 600 "$work/authorized_keys"
    : >"$work/ssh_config"
    for entry in "$@"; do
        host=${entry%%:*}
        cpus=${entry#"$host"}
        cpus=${cpus#:}
        port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
        mkdir -p "$work/$host/tmp"
        ssh-keygen -q -t ed25519 -N '' -f "$work/$host/host_key"
        cat >"$work/$host/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $port
HostKey $work/$host/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/$host/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
PrintMotd no
LogLevel ERROR
MaxStartups 100:30:200
# HOME before the login shell starts, so that it reads no start-up file of the real home.
SetEnv HOME=$work/$host
ForceCommand cd $work/$host && HOME=$work/$host TMPDIR=$work/$host/tmp exec "\$SHELL" -c "\$SSH_ORIGINAL_COMMAND"
CONF
        if [ -n "$cpus" ]; then
            taskset -c "$cpus" "$sshd" -D -e -f "$work/$host/sshd_config" 2>"$work/$host/sshd.log" &
        else
            "$sshd" -D -e -f "$work/$host/sshd_config" 2>"$work/$host/sshd.log" &
        fi
        ssh_hosts_pid[$host]=$!
        ssh_hosts_login "$host" "$port"
    done
    # The host is the first argument that is neither an option nor an option's value.
    cat >"$work/ssh" <<CONF
#!/bin/sh
skip=
for arg; do
    case \$skip\$arg in
    1*) skip= ;;
    -[BbcDEeFIiJLlmOoPpQRSWw]) skip=1 ;;
    -*) ;;
    *) printf '%s\n' "\$arg" >>"$work/logins"; break ;;
    esac
done
exec ssh -F "$work/ssh_config" "\$@"
CONF
    chmod +x "$work/ssh"
    export PARALLEL_SSH="$work/ssh"
    for entry in "$@"; do
        host=${entry%%:*}
        for _ in $(seq 50); do
            $PARALLEL_SSH "$host" true 2>/dev/null && continue 2
            kill -0 "${ssh_hosts_pid[$host]}" 2>/dev/null || break
            sleep 0.1
        done
        cat "$work/$host/sshd.log" >&2
        echo "ssh_hosts: no login on $host" >&2
        return 1
    done
    : >"$work/logins"
}
