# shellcheck shell=bash
# A one-node Slurm cluster on 127.0.0.1 for a test, run as root without systemd: munged,
# slurmctld and slurmd started here with a slurm.conf of the test's own, every file of theirs
# (keys, sockets, state, spool, logs) under one scratch folder. Sourced, not run.
#
#   slurm_start DIR [CONF_LINE...]   starts the three daemons; exports SLURM_CONF
#   slurm_stop                       stops those it started, by their pids
#
# The extra lines go into slurm.conf as they are. The cluster is as plain as Slurm allows:
# proctrack/linuxproc and task/none (no cgroups), no accounting database and no RequeueExit, so
# whatever retries a job gets come from the job's submitter, as on a cluster whose configuration
# a user cannot change. jobcomp/filetxt keeps the cluster's own record of every job that ended
# (its state and exit code) in DIR/jobcomp.txt. The caller installs slurm-wlm and munge, and
# sets a trap that calls slurm_stop.

slurm_pids=()

# Two free TCP ports on 127.0.0.1, one a line, for slurmctld and slurmd: another cluster on this
# machine (a second run of a test, say) must not collide with this one.
slurm_free_ports() {
  python3 -c '
import socket
held = [socket.socket() for _ in range(2)]
for s in held:
    s.bind(("127.0.0.1", 0))
for s in held:
    print(s.getsockname()[1])
'
}

# slurm_wait SECONDS COMMAND...: runs COMMAND every half second until it succeeds.
slurm_wait() {
  local tries=$(($1 * 2))
  shift
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.5
  done
}

slurm_start() {
  local dir=$1 ctldport dport
  shift
  mkdir -p "$dir/munge" "$dir/ctld" "$dir/spool"
  chmod 0700 "$dir/munge"
  { read -r ctldport && read -r dport; } < <(slurm_free_ports)

  dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
  chmod 0400 "$dir/munge/munge.key"
  # --foreground, so that the pid is the daemon's own; --force, as the scratch folder's parents
  # need not pass munged's checks of who may write them.
  munged --foreground --force --socket="$dir/munge/socket" --key-file="$dir/munge/munge.key" \
    --pid-file="$dir/munge/pid" --seed-file="$dir/munge/seed" --log-file="$dir/munge/log" >>"$dir/munge/out" 2>&1 &
  slurm_pids+=($!)
  slurm_wait 10 test -S "$dir/munge/socket" || { echo "munged did not start" >&2; return 1; }

  cat >"$dir/slurm.conf" <<CONF
ClusterName=test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctldport
SlurmdPort=$dport
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$dir/munge/socket
CredType=cred/munge
StateSaveLocation=$dir/ctld
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
MpiDefault=none
ReturnToService=2
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/filetxt
JobCompLoc=$dir/jobcomp.txt
SlurmdParameters=config_overrides
$(printf '%s\n' "$@")
NodeName=node1 NodeAddr=127.0.0.1 NodeHostname=localhost CPUs=2 RealMemory=1024 State=UNKNOWN
PartitionName=test Nodes=node1 Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF=$dir/slurm.conf

  slurmctld -D -i -f "$SLURM_CONF" >>"$dir/slurmctld.out" 2>&1 &
  slurm_pids+=($!)
  slurm_wait 20 scontrol ping || { echo "slurmctld did not start:" >&2; tail -n 20 "$dir/slurmctld.log" >&2; return 1; }
  slurmd -D -N node1 -f "$SLURM_CONF" >>"$dir/slurmd.out" 2>&1 &
  slurm_pids+=($!)
  slurm_wait 30 slurm_node_idle || { echo "slurmd did not register:" >&2; tail -n 20 "$dir/slurmd.log" >&2; return 1; }
}

slurm_node_idle() {
  sinfo -h -N -n node1 -o %t | grep -qx idle
}

slurm_stop() {
  local pid i
  # slurmd first, then slurmctld, then munged: the reverse of their start.
  for ((i = ${#slurm_pids[@]} - 1; i >= 0; i--)); do
    pid=${slurm_pids[i]}
    kill "$pid" 2>/dev/null || continue
    # A daemon that does not end in ten seconds is killed.
    slurm_wait 10 eval "! kill -0 $pid" || kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  slurm_pids=()
}
