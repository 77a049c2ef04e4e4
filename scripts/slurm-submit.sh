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
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 JOB_NAME LOGS_FOLDER WORKER_COMMAND_LINE" >&2
  exit 2
fi
job_name=$1
logs=$2
command_line=$3

exec sbatch --parsable --job-name="$job_name" --ntasks=1 --cpus-per-task=1 \
  --output="$logs/$job_name.out" --error="$logs/$job_name.err" \
  --wrap="$command_line"
