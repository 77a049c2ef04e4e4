#!/usr/bin/env bash
# A one-node Slurm cluster on this machine, for the parallel DIVEZ-its master.
#
#   scripts/slurm-cluster.sh up [FOLDER]     start munged, slurmctld, slurmd
#   scripts/slurm-cluster.sh down [FOLDER]   cancel its jobs (each failure
#                                            recorded), stop the daemons
#
# Runs as root, without systemd. Everything (munge key, slurm.conf, state,
# logs, pid files) lives in FOLDER (default: build/slurm-cluster); nothing
# under /etc is touched. FOLDER must be the caller's own: a folder, or a
# file or symbolic link in it, that someone else could have made is
# refused, and so is a folder that someone else could move or replace. The
# daemons talk over loopback only, and each is stopped by the pid it
# recorded. After "up", use the cluster with
#   export SLURM_CONF=FOLDER/slurm.conf
# and submit with scripts/slurm-submit.sh.
set -Eeuo pipefail

action=${1:-}
folder=${2:-"$(dirname "$0")/../build/slurm-cluster"}
# Ports away from Slurm's defaults, so that a system cluster is not disturbed.
ctld_port=${ARRION_SLURMCTLD_PORT:-16817}
slurmd_port=${ARRION_SLURMD_PORT:-16818}

daemons=(slurmd slurmctld munged)

# The pid that daemon $1 recorded, if that process is still the daemon: a
# stale pid file must never lead to signalling an unrelated process.
pid_of() {
  local file="$folder/run/$1.pid" pid
  [ -s "$file" ] || return 1
  pid=$(cat "$file")
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$1" ] || return 1
  echo "$pid"
}

is_running() {
  pid_of "$1" >/dev/null
}

# Asks every daemon to stop at once, then waits; one that takes longer
# than 10 s is killed.
stop_daemons() {
  local daemon pid pids=()
  for daemon in "${daemons[@]}"; do
    if pid=$(pid_of "$daemon") && kill -TERM "$pid" 2>/dev/null; then
      pids+=("$pid")
    fi
    rm -f "$folder/run/$daemon.pid"
  done
  for _ in $(seq 100); do
    local alive=()
    for pid in "${pids[@]}"; do
      kill -0 "$pid" 2>/dev/null && alive+=("$pid")
    done
    [ ${#alive[@]} -eq 0 ] && return 0
    sleep 0.1
  done
  for pid in "${alive[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
}

# The step daemons of this cluster's jobs: each keeps the cluster's slurmd
# log open, which tells them from those of another cluster. Each descriptor
# is read on its own: a listing of them all fails while the daemon opens
# and closes others, as it does while it signals its job.
step_daemons() {
  local pid fd
  for pid in $(pgrep -x slurmstepd || true); do
    for fd in "/proc/$pid/fd/"*; do
      if [ "$(readlink "$fd" 2>/dev/null)" = "$folder/log/slurmd.log" ]; then
        echo "$pid"
        break
      fi
    done
  done
}

# The given pids and all their descendants.
with_descendants() {
  ps -e -o pid=,ppid= | awk -v roots="$*" '
    BEGIN { n = split(roots, r, " "); for (i = 1; i <= n; i++) keep[r[i]] = 1 }
    { parent[$1] = $2 }
    END {
      do {
        grown = 0
        for (p in parent)
          if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; grown = 1 }
      } while (grown)
      for (p in keep) print p
    }'
}

# Runs a Slurm command on this cluster.
on_cluster() {
  SLURM_CONF="$folder/slurm.conf" "$@"
}

# Ids of the queued jobs whose name does (record) or does not (others) end
# in "-record": the record jobs of scripts/slurm-submit.sh.
queued_jobs() {
  on_cluster squeue -h -t PD,R,S,CF -o '%A %j' 2>/dev/null | awk -v kind="$1" '
    (kind == "record") == ($2 ~ /-record$/) { print $1 }' || true
}

# Stops every job of the cluster so that each cancelled job keeps its
# failure record: no new job is accepted (a master still polling would
# queue more), the jobs are cancelled, their record jobs get up to 60 s to
# write the records, and only then is the rest cancelled. The processes of
# the jobs then get 20 s to end (Slurm's KillWait is 5 s here); the job
# steps that are left are killed by pid, with everything they started.
stop_jobs() {
  local jobs partition steps
  if is_running slurmctld && [ -f "$folder/slurm.conf" ]; then
    for partition in $(on_cluster sinfo -h -o %R 2>/dev/null | sort -u); do
      on_cluster scontrol update PartitionName="$partition" State=DRAIN \
        2>/dev/null || true
    done
    jobs=$(queued_jobs others)
    if [ -n "$jobs" ]; then
      # shellcheck disable=SC2086
      on_cluster scancel $jobs 2>/dev/null || true
    fi
    for _ in $(seq 120); do
      [ -z "$(queued_jobs record)" ] && break
      sleep 0.5
    done
    jobs=$(on_cluster squeue -h -t PD,R,S,CF -o %A 2>/dev/null || true)
    if [ -n "$jobs" ]; then
      # shellcheck disable=SC2086
      on_cluster scancel $jobs 2>/dev/null || true
    fi
    for _ in $(seq 200); do
      [ -z "$(step_daemons)" ] && return 0
      sleep 0.1
    done
  fi
  steps=$(step_daemons)
  [ -n "$steps" ] || return 0
  echo "slurm-cluster: killing the job steps left: $steps" >&2
  # shellcheck disable=SC2046
  kill -KILL $(with_descendants $steps) 2>/dev/null || true
}

write_config() {
  local node cpus memory
  node=$(hostname -s)
  cpus=$(nproc)
  memory=$(awk '/MemTotal/ { print int($2 / 1024 * 0.9) }' /proc/meminfo)
  cat > "$folder/slurm.conf" <<EOF
ClusterName=arrion
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$folder/run/munge.socket
StateSaveLocation=$folder/state
SlurmdSpoolDir=$folder/spool
SlurmctldPidFile=$folder/run/slurmctld.pid
SlurmdPidFile=$folder/run/slurmd.pid
SlurmctldLogFile=$folder/log/slurmctld.log
SlurmdLogFile=$folder/log/slurmd.log
# No cgroups and no accounting: plain processes on one machine.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
SwitchType=switch/none
# One core per job, so that jobs run side by side.
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
SchedulerType=sched/builtin
InactiveLimit=0
KillWait=5
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=local Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
}

wait_for_node() {
  export SLURM_CONF="$folder/slurm.conf"
  for _ in $(seq 150); do
    state=$(sinfo -h -N -o %T 2>/dev/null | head -n 1 || true)
    case "$state" in
      idle*|mixed*|allocated*) return 0 ;;
    esac
    sleep 0.2
  done
  echo "slurm-cluster: the node did not come up; see $folder/log" >&2
  return 1
}

# Refuses (status 1) a FOLDER that another user could have prepared or
# could still change: FOLDER a symbolic link or not a folder, FOLDER or a
# file in it not owned by the caller, a symbolic link in it, or a folder on
# the way to it that another user could rename (writable by others without
# the sticky bit, or owned by another user than the caller and root).
refuse_unsafe_folder() {
  local me path parent owner mode found
  me=$(id -u)
  if [ -L "$folder" ] || [ ! -d "$folder" ]; then
    echo "slurm-cluster: '$folder' is not a folder (or is a symbolic link)" >&2
    exit 1
  fi
  path=$(cd "$folder" && pwd -P)
  parent=$path
  while :; do
    owner=$(stat -c %u "$parent")
    mode=$(stat -c %a "$parent")
    if [ "$parent" = "$path" ]; then
      if [ "$owner" != "$me" ]; then
        echo "slurm-cluster: '$path' is owned by user $owner, not by the" \
          "caller: refused" >&2
        exit 1
      fi
    elif { [ "$owner" != "$me" ] && [ "$owner" != 0 ]; } ||
        { [ $((8#$mode & 8#022)) -ne 0 ] && [ $((8#$mode & 8#1000)) -eq 0 ]; }; then
      echo "slurm-cluster: '$parent', on the way to '$path', can be" \
        "changed by another user: refused" >&2
      exit 1
    fi
    [ "$parent" = / ] && break
    parent=$(dirname "$parent")
  done
  found=$(find "$path" \( ! -user "$me" -o -type l \) -print -quit)
  if [ -n "$found" ]; then
    echo "slurm-cluster: '$found' is a symbolic link or is not owned by" \
      "the caller: refused" >&2
    exit 1
  fi
}

up() {
  [ "$(id -u)" -eq 0 ] || { echo "slurm-cluster: run as root" >&2; exit 1; }
  # A new folder is made by this call alone; an existing one must be safe.
  if [ ! -e "$folder" ] && [ ! -L "$folder" ]; then
    mkdir -p "$(dirname "$folder")"
    mkdir -m 700 "$folder" 2>/dev/null || true
  fi
  refuse_unsafe_folder
  folder=$(cd "$folder" && pwd -P)
  for daemon in "${daemons[@]}"; do
    if is_running "$daemon"; then
      echo "slurm-cluster: $daemon is already running in $folder" >&2
      exit 1
    fi
  done
  chmod 700 "$folder"
  # Checked again now that nobody else can add to it.
  refuse_unsafe_folder
  mkdir -p "$folder"/{run,log,state,spool,munge}
  chmod 755 "$folder/run"
  if [ ! -s "$folder/munge/munge.key" ]; then
    mungekey --create --keyfile="$folder/munge/munge.key"
  fi
  chmod 400 "$folder/munge/munge.key"
  write_config

  # A daemon that fails to start takes down those started before it.
  trap 'stop_daemons' ERR
  munged --force --key-file="$folder/munge/munge.key" \
    --socket="$folder/run/munge.socket" --pid-file="$folder/run/munged.pid" \
    --log-file="$folder/log/munged.log" --seed-file="$folder/munge/munged.seed"
  # Start from a clean state: no jobs left from an earlier cluster.
  slurmctld -c -f "$folder/slurm.conf"
  slurmd -f "$folder/slurm.conf"
  wait_for_node
  trap - ERR
  echo "export SLURM_CONF=$folder/slurm.conf"
}

down() {
  stop_jobs
  stop_daemons
}

case "$action" in
  up) up ;;
  down)
    [ -d "$folder" ] || exit 0
    # The pid files of a folder that another user could have written must
    # not choose which processes are stopped.
    refuse_unsafe_folder
    folder=$(cd "$folder" && pwd -P)
    down ;;
  *) echo "usage: $0 up|down [FOLDER]" >&2; exit 2 ;;
esac
