# Sourced by bash: a private Slurm cluster of one node, "local", on 127.0.0.1, for tests and
# benchmarks. Configuration, state, spool, PID and log files all stay in FOLDER; nothing goes to
# /etc, /var or /run. No munge (auth/none, cred/none), no accounting, no cgroups. Both daemons run
# as the calling user, root or not (SlurmUser and SlurmdUser are that user; its jobs run as it too).
#
#   slurm_local_start FOLDER CPUS [CPU-LIST]   CPU-LIST: taskset's list for slurmd and its jobs
#   slurm_local_stop                           cancels the jobs, ends both daemons; call it from
#                                              a trap, as often as you like
#
# slurm_local_pid[ctld] and slurm_local_pid[d] are the daemons' PIDs; SLURM_CONF is exported for
# sbatch, squeue, scancel and scontrol. Call slurm_local_start in the shell itself, not in $(...).
#
# Without accounting sacct only says so. What a task came to stays known in two places:
# `squeue -t all -j JOB -o '%K %T %r'` and `scontrol -o show job JOB` (ExitCode=status:signal),
# for MinJobAge (300 s) after the job ends, and FOLDER/jobcomp.txt, a line per finished task
# (ArrayTaskId=, JobState=, ExitCode=) that is never purged. `sbatch --wait` gives only the highest
# exit status of the array, counts a cancelled task as 0, and polls every 2 s or more.
#
# The scheduler runs from slurmctld's 1-second background loop: a job starts within about 1 s of
# sbatch (3 s with the default batch_sched_delay), and tasks of an array start in waves a second
# apart at best.
declare -A slurm_local_pid=()
slurm_local_work=

# slurmstepd, one per running job, is no child of slurmd and outlives it; it keeps slurmd's log open.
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
    local which pid jobs _
    if slurm_local_alive; then
        jobs="$(squeue -h -o %F 2>/dev/null | sort -u)"
        if [ -n "$jobs" ]; then
            # shellcheck disable=SC2086
            scancel $jobs 2>/dev/null || true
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
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

slurm_local_start() {
    local work=$1 cpus=$2 pin=${3:-} user ctld_port d_port try _
    work="$(cd "$work" && pwd)"
    slurm_local_work=$work
    user="$(id -un)"
    export SLURM_CONF="$work/slurm.conf"
    mkdir -p "$work/state" "$work/spool"
    # A port that was free when picked can be taken before the daemon binds it: pick again.
    for try in 1 2 3; do
        ctld_port="$(slurm_local_port)"
        d_port="$(slurm_local_port)"
        [ "$d_port" != "$ctld_port" ] || continue
        # slurmctld accepts "localhost" as its own name on any machine, and slurmd is told its
        # node's name (-N), so the machine's hostname plays no part. NoCtldInAddrAny binds
        # slurmctld to SlurmctldHost's address and NoInAddrAny binds slurmd to NodeAddr, both
        # 127.0.0.1; the commands and srun, under NoInAddrAny, use what the hostname resolves to.
        # config_overrides: the node has CPUS processors whatever the machine or CPU-LIST has,
        # without being drained for it. batch_sched_delay=0: schedule a new batch job at the
        # next pass, not up to 3 s later.
        cat >"$work/slurm.conf" <<CONF
ClusterName=local
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$d_port
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/none
CredType=cred/none
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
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
ReturnToService=2
NodeName=local NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=1024 State=UNKNOWN
PartitionName=local Nodes=local Default=YES MaxTime=INFINITE State=UP
CONF
        : >"$work/jobcomp.txt"
        # slurmctld without a log file logs to its stderr alone. slurmd copies its log file,
        # which its steps write too, to stderr, with what comes before the file is open.
        slurmctld -D -f "$work/slurm.conf" 2>"$work/slurmctld.log" &
        slurm_local_pid[ctld]=$!
        if [ -n "$pin" ]; then
            taskset -c "$pin" slurmd -D -N local -f "$work/slurm.conf" 2>"$work/slurmd.err" &
        else
            slurmd -D -N local -f "$work/slurm.conf" 2>"$work/slurmd.err" &
        fi
        slurm_local_pid[d]=$!
        for _ in $(seq 300); do
            slurm_local_alive || break
            [ "$(sinfo -h -n local -o %T 2>/dev/null)" != idle ] || return 0
            sleep 0.1
        done
        slurm_local_stop
        grep -q 'Address already in use' "$work/slurmctld.log" "$work/slurmd.err" || break
    done
    cat "$work/slurmctld.log" "$work/slurmd.err" >&2
    echo "slurm_local: node local of $work not idle" >&2
    return 1
}
