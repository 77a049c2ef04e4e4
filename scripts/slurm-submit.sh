#!/usr/bin/env bash
# Submitter script of the parallel DIVEZ-its master for a Slurm cluster:
#
#   slurm-submit.sh JOB_NAME LOGS_FOLDER WORKER_COMMAND_LINE
#
# Queues the worker command line as one batch job and returns at once. The
# job's output and error go to LOGS_FOLDER/JOB_NAME.out and .err. The job
# runs with the submitting environment, so the `arrion` command that the
# line starts must be on PATH here. Further sbatch settings come from
# sbatch's own SBATCH_* environment variables (SBATCH_PARTITION,
# SBATCH_TIMELIMIT, ...), and SLURM_CONF names the cluster's slurm.conf.
#
# A second, small job JOB_NAME-record waits for the first and runs only when
# it ends in a failed state (non-zero status, cancelled, killed, out of time
# or memory, node lost): it writes LOGS_FOLDER/JOB_NAME.failed, the failure
# record that the master and scripts/merge-jobs.sh look for, unless the
# worker wrote its own. When the job succeeds, Slurm drops it.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 JOB_NAME LOGS_FOLDER WORKER_COMMAND_LINE" >&2
  exit 2
fi
job_name=$1
logs=$2
command_line=$3

# A word for sh, between single quotes.
quote() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

job_id=$(sbatch --parsable --job-name="$job_name" --ntasks=1 \
  --cpus-per-task=1 --output="$logs/$job_name.out" \
  --error="$logs/$job_name.err" --wrap="$command_line")
job_id=${job_id%%;*}

record=$(quote "$logs/$job_name.failed")
tmp=$(quote "$logs/.$job_name.failed.tmp")
err=$(quote "$logs/$job_name.err")
record_job="[ -e $record ] && exit 0
{ echo \"Slurm job $job_id ended without success:\" \$(scontrol show job $job_id 2>/dev/null | grep -o 'JobState=[^ ]*\\|Reason=[^ ]*\\|ExitCode=[^ ]*')
  tail -n 10 $err 2>/dev/null; } > $tmp && mv -f $tmp $record"

# A job without its record job could end unseen: take it back instead.
if ! sbatch --parsable --quiet --job-name="$job_name-record" --ntasks=1 \
    --cpus-per-task=1 --output="$logs/$job_name-record.log" \
    --dependency="afternotok:$job_id" --kill-on-invalid-dep=yes \
    --wrap="$record_job" > /dev/null; then
  scancel "$job_id" || true
  echo "$0: could not queue the record job of $job_name (Slurm job $job_id," \
    "now cancelled)" >&2
  exit 1
fi
echo "$job_id"
