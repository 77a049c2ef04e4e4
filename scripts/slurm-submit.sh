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
# or memory, node lost, never started): it writes LOGS_FOLDER/JOB_NAME.failed,
# the failure record that the master and scripts/merge-jobs.sh look for,
# through `python3 -m arrion.cli.job_record`, which keeps a record that the
# worker wrote itself. When the job succeeds, Slurm drops it; a job that is
# requeued has not ended, and the record job waits for its last attempt.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 JOB_NAME LOGS_FOLDER WORKER_COMMAND_LINE" >&2
  exit 2
fi
job_name=$1
logs=$2
command_line=$3

# sbatch reads a "%" in --output and --error as a pattern ("%%" is a "%"),
# and a backslash there makes the job fail to start: the record job must
# read the file that sbatch really writes.
case "$logs/$job_name" in
  *\\*)
    echo "$0: a backslash in the logs folder or the job name is not" \
      "supported by sbatch: '$logs/$job_name'" >&2
    exit 2 ;;
esac
pattern() {
  printf '%s' "${1//%/%%}"
}

# A word for sh, between single quotes.
quote() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

# The record job writes through arrion's record writer: without it a
# failed job would go unseen, so queue nothing.
if ! python3 -c 'import arrion.cli.job_record' 2>/dev/null; then
  echo "$0: python3 cannot import arrion.cli.job_record, which writes the" \
    "failure record of a job" >&2
  exit 1
fi

record="$logs/$job_name.failed"
err="$logs/$job_name.err"

# The worker learns from ARRION_JOB_RECORD that it is a job, and where its
# record goes.
job_id=$(sbatch --parsable --job-name="$job_name" --ntasks=1 \
  --cpus-per-task=1 --output="$(pattern "$logs/$job_name.out")" \
  --error="$(pattern "$err")" \
  --wrap="export ARRION_JOB_RECORD=$(quote "$record")
$command_line")
job_id=${job_id%%;*}

record_job="set -- \$(scontrol show job $job_id 2>/dev/null | grep -o 'JobState=[^ ]*\\|Reason=[^ ]*\\|ExitCode=[^ ]*')
exec python3 -m arrion.cli.job_record $(quote "$record") \"Slurm job $job_id ended without success: \$*\" $(quote "$err")"

# The record job asks for little, whatever the SBATCH_* settings ask of the
# worker (memory, time, GPUs, a hold): only where it runs and on whose
# account is kept.
record_env=()
for name in $(compgen -e); do
  case $name in
    SBATCH_ACCOUNT|SBATCH_PARTITION|SBATCH_QOS|SBATCH_CLUSTERS) ;;
    SBATCH_RESERVATION|SBATCH_WCKEY) ;;
    SBATCH_*) record_env+=(-u "$name") ;;
  esac
done

# A job without its record job could end unseen: take it back instead.
if ! env "${record_env[@]}" sbatch --parsable --quiet \
    --job-name="$job_name-record" --ntasks=1 --cpus-per-task=1 --mem=100M \
    --time=5 --output="$(pattern "$logs/$job_name-record.log")" \
    --dependency="afternotok:$job_id" --kill-on-invalid-dep=yes \
    --wrap="$record_job" > /dev/null; then
  scancel "$job_id" || true
  echo "$0: could not queue the record job of $job_name (Slurm job $job_id," \
    "now cancelled)" >&2
  exit 1
fi
echo "$job_id"
