# Sourced by bash: a private Slurm cluster of one node, "local", on 127.0.0.1, for tests and
# benchmarks. Its configuration, state, spool, PID, log and job completion files all stay in
# FOLDER; nothing is written to /etc, /var or /run. No munge (auth/none, cred/none), no accounting,
# no cgroups (cgroup/v1 named, and never used). Both daemons, and so the jobs, run as the
# calling user, root or not.
#
#   slurm_local_start FOLDER CPUS [CPU-LIST]   a node of CPUS processors, idle when it returns;
#                                              CPU-LIST: taskset's list for slurmd and its jobs
#   slurm_local_stop                           cancels the jobs left, ends both daemons; call it
#                                              from a trap, as often as you like
#
# slurm_local_pid[ctld] and slurm_local_pid[d] are the daemons' PIDs; SLURM_CONF is exported for
# sbatch, squeue, scancel and scontrol. Call slurm_local_start in the shell itself, not in $(...).
#
# Without accounting sacct only says it is disabled. How a task ended is in
# `squeue -t all -j JOB -o '%K %T %r'` and `scontrol -o show job JOB` (ExitCode=status:signal)
# for MinJobAge (300 s) after the job, and for good in FOLDER/jobcomp.txt, a line per task
# (ArrayTaskId=, JobState=, ExitCode=; 0:0 for a cancelled one). `sbatch --wait` exits with the
# highest status of the tasks, 1 for one killed by a signal, 0 for one cancelled before it ran,
# and looks only after 2 s, then every 8 s.
#
# slurmctld schedules once a second: a job runs 0.1 to 1 s after sbatch (2 to 3 s with the
# default batch_sched_delay), and the tasks of an array start in waves a second apart at best.
declare -A slurm_local_pid=()
slurm_local_work=

# A slurmstepd per running job, no child of slurmd, outlives it and holds slurmd's log open.
slurm_local_steps() {
    local pid
    [ -n "$slurm_local_work" ] || return 0
    for pid in $(find /proc/[0-9]*/fd -lname "$slurm_local_work/slurmd.log" 2>/dev/null |
        cut -d/ -f3 | sort -u); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != slurmstepd ] || echo "$pid"
    done
}

slurm_local_tree() {
    local child
    for child in $(pgrep -P "$1" || true); do
        slurm_local_tree "$child"
    done
    echo "$1"
}

# bash's kill succeeds if any one of its PIDs does.
slurm_local_alive() {
    kill -0 "${slurm_local_pid[ctld]:-}" 2>/dev/null && kill -0 "${slurm_local_pid[d]:-}" 2>/dev/null
}

slurm_local_stop() {
    local which pid ids _
    if slurm_local_alive; then
        ids="$(squeue -h -o %F 2>/dev/null | sort -u)"
        if [ -n "$ids" ]; then
            # shellcheck disable=SC2086
            scancel $ids 2>/dev/null || true
            # KillWait (2 s) from SIGTERM to SIGKILL: a step that ignores SIGTERM ends in 5 s.
            for _ in $(seq 100); do
                [ -n "$(slurm_local_steps)" ] || break
                sleep 0.1
            done
        fi
    fi
    for which in d ctld; do
        pid=${slurm_local_pid[$which]:-}
        [ -n "$pid" ] || continue
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        unset 'slurm_local_pid[$which]'
    done
    # Steps that are left ignore SIGTERM; their jobs go with them.
    for pid in $(slurm_local_steps); do
        # shellcheck disable=SC2046
        kill -KILL $(slurm_local_tree "$pid") 2>/dev/null || true
    done
}

slurm_local_port() {
    python3 -c 'import socket, sys; s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$1"
}

slurm_local_start() {
    local work=$1 cpus=$2 pin=${3:-} user addr ctld_port d_port _
    local comm=CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
    local -a ns=()
    work="$(cd "$work" && pwd)"
    slurm_local_work=$work
    user="$(id -un)"
    export SLURM_CONF="$work/slurm.conf"
    mkdir -p "$work/state" "$work/spool"
    # Under NoCtldInAddrAny and NoInAddrAny both daemons bind to the address the machine's hostname
    # resolves to, whatever SlurmctldHost and NodeAddr say; without them, to every address. So
    # they run where the hostname is a loopback address: the machine's own, or "localhost" in a
    # UTS namespace of their own (root only). Failing both, they listen on every address.
    addr="$(getent ahostsv4 "$(hostname)" | awk 'NR == 1 { print $1 }')"
    case $addr in
    127.*) ;;
    *)
        if unshare --uts true 2>/dev/null; then
            # shellcheck disable=SC2016
            ns=(unshare --uts sh -c 'hostname localhost && exec "$@"' sh)
            addr="$(getent ahostsv4 localhost | awk 'NR == 1 { print $1 }')"
        else
            addr=127.0.0.1 comm=
            echo "slurm_local: $(hostname) is no loopback address:" \
                "slurmctld and slurmd listen on every address" >&2
        fi
        ;;
    esac
    # A port that was free when picked can be taken before the daemon binds it: pick again.
    for _ in 1 2 3; do
        ctld_port="$(slurm_local_port "$addr")"
        d_port="$(slurm_local_port "$addr")"
        [ "$d_port" != "$ctld_port" ] || continue
        # slurmctld takes "localhost" for its own name on any machine and slurmd is told its node's
        # name, so neither needs the hostname in the configuration. config_overrides: the node has
        # CPUS processors whatever the machine or CPU-LIST has, without being drained for it.
        # batch_sched_delay=0: a new batch job is scheduled at the next pass, not up to 3 s later.
        # KillWait=2: a cancelled task that ignores SIGTERM gets SIGKILL 2 s later, not 30.
        # MessageTimeout=5: a command that finds no slurmctld gives up after 4 s, not 9. MailProg:
        # slurmctld complains of a missing /bin/mail.
        cat >"$work/slurm.conf" <<CONF
ClusterName=local
SlurmctldHost=localhost($addr)
SlurmctldPort=$ctld_port
SlurmdPort=$d_port
$comm
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/none
CredType=cred/none
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
SlurmctldSyslogDebug=quiet
SlurmdSyslogDebug=quiet
MailProg=$(type -P true)
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$work/jobcomp.txt
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
SchedulerParameters=batch_sched_delay=0
KillWait=2
MessageTimeout=5
ReturnToService=2
NodeName=local NodeAddr=$addr CPUs=$cpus RealMemory=1024 State=UNKNOWN
PartitionName=local Nodes=local Default=YES MaxTime=INFINITE State=UP
CONF
        # slurmd loads a cgroup plugin whatever the other plugins are; its default, autodetect, fails
        # where nothing is mounted on /sys/fs/cgroup (a chroot, some containers). cgroup/v1 with
        # proctrack/linuxproc and task/none touches no cgroup at all.
        printf 'CgroupPlugin=cgroup/v1\n' >"$work/cgroup.conf"
        : >"$work/jobcomp.txt"
        # In the foreground the daemons copy their logs to stderr, with what comes before the
        # log file is open (and slurmstepd, which has no stderr, writes to slurmd's log).
        "${ns[@]}" slurmctld -D -f "$work/slurm.conf" 2>"$work/slurmctld.err" &
        slurm_local_pid[ctld]=$!
        if [ -n "$pin" ]; then
            taskset -c "$pin" "${ns[@]}" slurmd -D -N local -f "$work/slurm.conf" 2>"$work/slurmd.err" &
        else
            "${ns[@]}" slurmd -D -N local -f "$work/slurm.conf" 2>"$work/slurmd.err" &
        fi
        slurm_local_pid[d]=$!
        for _ in $(seq 300); do
            slurm_local_alive || break
            # A command that finds no slurmctld yet tries again a second later.
            grep -q 'Running as primary controller' "$work/slurmctld.log" 2>/dev/null &&
                [ "$(sinfo -h -n local -o %T 2>/dev/null)" = idle ] && return 0
            sleep 0.1
        done
        slurm_local_stop
        grep -q 'Address already in use' "$work/slurmctld.err" "$work/slurmd.err" || break
    done
    cat "$work/slurmctld.err" "$work/slurmd.err" >&2
    echo "slurm_local: node local of $work not idle" >&2
    return 1
}
