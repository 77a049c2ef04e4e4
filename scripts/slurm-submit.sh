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
#
# The Slurm ids of both jobs go to LOGS_FOLDER/JOB_NAME.slurm-id, so that the
# master and the merge step can ask Slurm about a job that ended without
# leaving its CSV file or a record (both cancelled at once, a full disk). The
# run id that the master gives (ARRION_RUN_ID) is passed on to both jobs.
# When sbatch cannot reach the controller, it is tried again, up to
# ARRION_SBATCH_ATTEMPTS times in all (default 5), after 1, 2, 4, ... s.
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

# Runs the sbatch command "$@", again with a growing pause while sbatch
# cannot reach the controller (nothing was queued then); prints the job id.
attempts=${ARRION_SBATCH_ATTEMPTS:-5}
if ! [[ $attempts =~ ^[1-9][0-9]*$ ]]; then
  echo "$0: ARRION_SBATCH_ATTEMPTS must be a positive number: '$attempts'" >&2
  exit 2
fi
sbatch_retrying() {
  local attempt out status err_file pause=1
  err_file=$(mktemp)
  for ((attempt = 1; ; attempt++)); do
    status=0
    out=$("$@" 2> "$err_file") || status=$?
    if [ "$status" -eq 0 ] || [ "$attempt" -ge "$attempts" ] ||
        ! grep -q "Unable to contact slurm controller" "$err_file"; then
      cat "$err_file" >&2
      rm -f "$err_file"
      [ "$status" -eq 0 ] || return "$status"
      printf '%s\n' "${out%%;*}"
      return 0
    fi
    echo "$0: sbatch could not reach the Slurm controller (attempt" \
      "$attempt of $attempts for $job_name); trying again in $pause s" >&2
    sleep "$pause"
    pause=$((pause * 2))
  done
}

# Lines that the wrapped scripts start with: the run id of the master, when
# it gave one, for the jobs to check that the folder is still their run's.
run_env=
if [ -n "${ARRION_RUN_ID:-}" ]; then
  run_env="export ARRION_RUN_ID=$(quote "$ARRION_RUN_ID")
"
fi

# The worker learns from ARRION_JOB_RECORD that it is a job, and where its
# record goes. Its logs are appended to: a requeued job keeps the output
# of its earlier attempts.
job_id=$(sbatch_retrying sbatch --parsable --job-name="$job_name" --ntasks=1 \
  --cpus-per-task=1 --output="$(pattern "$logs/$job_name.out")" \
  --error="$(pattern "$err")" --open-mode=append \
  --wrap="${run_env}export ARRION_JOB_RECORD=$(quote "$record")
$command_line")

record_job="${run_env}set -- \$(scontrol show job $job_id 2>/dev/null | grep -o 'JobState=[^ ]*\\|Reason=[^ ]*\\|ExitCode=[^ ]*')
exec python3 -m arrion.cli.job_record $(quote "$record") \"Slurm job $job_id ended without success: \$*\" $(quote "$err")"

# The record job asks for little, whatever the SBATCH_* settings ask of the
# worker (memory, time, GPUs, a hold): only where it runs and on whose
# account is kept. One minute is a time limit that every partition allows.
record_env=()
for name in $(compgen -e); do
  case $name in
    SBATCH_ACCOUNT|SBATCH_PARTITION|SBATCH_QOS|SBATCH_CLUSTERS) ;;
    SBATCH_RESERVATION|SBATCH_WCKEY) ;;
    SBATCH_*) record_env+=(-u "$name") ;;
  esac
done

# A job without its record job, or whose ids are not recorded, could end
# unseen: take it back instead.
take_back() {
  scancel "$@" || true
  echo "$0: $why (Slurm job $job_id, now cancelled)" >&2
  exit 1
}
why="could not queue the record job of $job_name"
record_id=$(sbatch_retrying env "${record_env[@]}" sbatch --parsable \
    --job-name="$job_name-record" --ntasks=1 --cpus-per-task=1 --mem=100M \
    --time=1 --output="$(pattern "$logs/$job_name-record.log")" \
    --dependency="afternotok:$job_id" --kill-on-invalid-dep=yes \
    --wrap="$record_job") || take_back "$job_id"
[[ $record_id =~ ^[0-9]+$ ]] || take_back "$job_id" "$record_id"

why="could not record the Slurm ids of $job_name in '$logs'"
ids_file=$(mktemp "$logs/.$job_name.slurm-id.XXXXXXXXXX") ||
  take_back "$job_id" "$record_id"
if ! { printf '%s %s\n' "$job_id" "$record_id" > "$ids_file" &&
    chmod 644 "$ids_file" && mv -f "$ids_file" "$logs/$job_name.slurm-id"; }; then
  rm -f "$ids_file"
  take_back "$job_id" "$record_id"
fi
echo "$job_id"
