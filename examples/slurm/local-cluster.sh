#!/usr/bin/env bash
# A one-node Slurm cluster on 127.0.0.1, to try the Slurm example (run-array.sh) on one machine;
# the example's test runs on it too. munged, slurmctld and slurmd run as root without systemd,
# with a slurm.conf of their own, and every file of theirs (keys, sockets, state, spool, logs) in
# one folder.
#
#   sudo examples/slurm/local-cluster.sh start DIR [CONF_LINE...]
#   export SLURM_CONF=DIR/slurm.conf        (the line start prints: sbatch, sinfo, run-array.sh)
#   sudo examples/slurm/local-cluster.sh stop DIR
#
# DIR must be root's alone (owned by root, writable by no one else, not a link), as root writes
# the daemons' key, configuration and pids there: one that another user made beforehand, in /tmp
# say, is refused. start makes DIR, starts the three daemons, notes their pids in DIR/pids and
# prints the line that points Slurm's commands at the cluster; when a daemon does not come up it
# says why and stops the others. stop cancels the cluster's jobs and waits for them to end (their
# steps would outlive the daemons), then stops the daemons by those pids (slurmd first, then
# slurmctld, then munged), each killed outright when it has not ended in ten seconds; a pid whose
# process is no longer one of DIR's daemons is left alone. The extra lines go into slurm.conf as
# they are (MaxArraySize=5, say).
#
# The cluster is as plain as Slurm allows: proctrack/linuxproc and task/none (no cgroups), no
# accounting database and no RequeueExit, so whatever retries a job gets come from its submitter,
# as on a cluster whose configuration a user cannot change. jobcomp/filetxt keeps the cluster's
# own record of every job that ended (its state and exit code) in DIR/jobcomp.txt. The daemons
# listen on two free ports of 127.0.0.1, so that two such clusters on one machine do not meet.
# Any user may submit: jobs run as their submitter. Needs Debian's slurm-wlm and munge
# (apt-get install slurm-wlm munge) and python3.
set -euo pipefail

usage() {
  echo "usage: local-cluster.sh start DIR [CONF_LINE...] | stop DIR" >&2
  exit 2
}

# wait_for SECONDS COMMAND...: runs COMMAND every half second until it succeeds.
wait_for() {
  local tries=$(($1 * 2))
  shift
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.5
  done
}

# Whether PID is still one of DIR's daemons: its command line names a file in DIR (a pid, once its
# process has ended, may be another's), and it has not ended (a zombie has no command line).
ours() {  # ours PID DIR
  [ -r "/proc/$1/cmdline" ] && tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | grep -qF -- "$2/"
}

gone() { ! ours "$@"; }  # gone PID DIR

nojobs() {  # nojobs DIR: whether DIR's cluster has no job left, running or ending
  [ -z "$(SLURM_CONF=$1/slurm.conf squeue -h -o %i)" ]
}

stop() {  # stop DIR
  local dir=$1 pid i
  local -a pids=()
  [ -f "$dir/pids" ] || return 0
  mapfile -t pids <"$dir/pids"
  # The jobs first, while slurmctld and slurmd are there to end them: a job's steps (slurmstepd,
  # and what it runs) are no daemons noted here, and would go on without the cluster, slurmstepd
  # for good. squeue lists a job until its steps have ended.
  if [ ${#pids[@]} = 3 ] && ours "${pids[1]}" "$dir" && ours "${pids[2]}" "$dir"; then
    SLURM_CONF=$dir/slurm.conf scancel --partition=local 2>/dev/null || true
    wait_for 30 nojobs "$dir" || true
  fi
  # The reverse of their start.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    ours "$pid" "$dir" || continue
    kill "$pid" 2>/dev/null || continue
    wait_for 10 gone "$pid" "$dir" || kill -9 "$pid" 2>/dev/null || true
  done
  rm -f "$dir/pids"
}

# Two free TCP ports on 127.0.0.1, one a line, for slurmctld and slurmd.
free_ports() {
  python3 -c '
import socket
held = [socket.socket() for _ in range(2)]
for s in held:
    s.bind(("127.0.0.1", 0))
for s in held:
    print(s.getsockname()[1])
'
}

node_idle() {
  sinfo -h -N -n node1 -o %t | grep -qx idle
}

# The daemon just started in the background, noted in DIR/pids.
started() {
  echo "$!" >>"$dir/pids"
}

failed() {  # failed WHAT LOG: says why, with the end of LOG, and stops what started
  echo "local-cluster.sh: $1 did not start:" >&2
  tail -n 20 "$2" >&2 2>/dev/null || true
  stop "$dir"
  exit 1
}

start() {  # start CONF_LINE..., in $dir
  local ctldport dport owner group mode
  [ "$(id -u)" = 0 ] || { echo "local-cluster.sh: the daemons run as root: start it as root" >&2; exit 1; }
  # Root writes the daemons' files in DIR, and their key, socket and configuration stand for root:
  # a folder someone else may write (one made in /tmp beforehand, links planted in it) is refused.
  # Group root may write it, as a folder made under a umask of 002 is.
  read -r owner group mode < <(stat -c '%u %g %a' "$dir")
  if [ -L "$given" ] || [ "$owner" != 0 ] || [ $((0$mode & 002)) != 0 ] ||
    { [ $((0$mode & 020)) != 0 ] && [ "$group" != 0 ]; }; then
    echo "local-cluster.sh: $dir must be root's alone (owned by root, writable by no one else, not a link)" >&2
    exit 1
  fi
  if [ -f "$dir/pids" ]; then
    echo "local-cluster.sh: $dir/pids is there: stop that cluster first (local-cluster.sh stop $dir)" >&2
    exit 1
  fi
  mkdir -p "$dir/munge" "$dir/ctld" "$dir/spool"
  # Every user who submits reaches munged's socket; its key stays root's alone.
  chmod 0711 "$dir/munge"
  { read -r ctldport && read -r dport; } < <(free_ports)

  dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
  chmod 0400 "$dir/munge/munge.key"
  # --foreground, so that the pid is the daemon's own; --force, as the folder's parents need not
  # pass munged's checks of who may write them.
  munged --foreground --force --socket="$dir/munge/socket" --key-file="$dir/munge/munge.key" \
    --pid-file="$dir/munge/pid" --seed-file="$dir/munge/seed" --log-file="$dir/munge/log" \
    >>"$dir/munge/out" 2>&1 </dev/null &
  started
  wait_for 10 test -S "$dir/munge/socket" || failed munged "$dir/munge/log"

  cat >"$dir/slurm.conf" <<CONF
ClusterName=local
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
PartitionName=local Nodes=node1 Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF=$dir/slurm.conf

  slurmctld -D -i -f "$SLURM_CONF" >>"$dir/slurmctld.out" 2>&1 </dev/null &
  started
  wait_for 20 scontrol ping || failed slurmctld "$dir/slurmctld.log"
  slurmd -D -N node1 -f "$SLURM_CONF" >>"$dir/slurmd.out" 2>&1 </dev/null &
  started
  wait_for 30 node_idle || failed slurmd "$dir/slurmd.log"
  printf 'export SLURM_CONF=%q\n' "$SLURM_CONF"
}

[ $# -ge 2 ] || usage
command=$1 dir=$2 given=$2
# The folder as given, without the slashes that would make -L follow a link at its end.
while [ "${given%/}" != "$given" ] && [ "${given%/}" != "" ]; do given=${given%/}; done
# The pids and the daemons' command lines name the folder by its absolute path.
case "$command" in
  start) mkdir -p "$dir" && dir=$(cd "$dir" && pwd) && start "${@:3}" ;;
  stop) [ $# -eq 2 ] || usage; [ -d "$dir" ] || exit 0; dir=$(cd "$dir" && pwd) && stop "$dir" ;;
  *) usage ;;
esac
