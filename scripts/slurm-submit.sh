#!/usr/bin/env bash
# Submitter script of the parallel DIVEZ-its master for a Slurm cluster:
#
#   slurm-submit.sh JOB_NAME LOGS_FOLDER WORKER_COMMAND_LINE
#
# Queues the worker command line as one batch job and returns at once. The
# job's output and error go to LOGS_FOLDER/JOB_NAME.out and .err (the
# names of arrion.jobs.job_files, by which the merge knows them). The job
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
# leaving its CSV file or a record (both cancelled at once, a full disk).
# An id is kept as sbatch printed it, with its cluster ("12;cluster") when
# sbatch names one: the record job is queued on that cluster, and every
# scontrol, squeue and scancel for the job names it (-M). The run id that
# the master gives (ARRION_RUN_ID) is passed on to both jobs, and is part of
# their comment ("arrion:RUN_ID:JOB_NAME"), by which the master tells them
# from other jobs of the same number (a controller restarted afresh).
# The job id is the last line of sbatch's output that is one: a site's
# sbatch may print notices, which go to standard error as they came.
# When sbatch cannot reach the controller, it is tried again, up to
# ARRION_SBATCH_ATTEMPTS times in all (default 5), after 1, 2, 4, ... s.
# A job of a run whose instance folder (the folder above LOGS_FOLDER) no
# longer holds its run id, since it was removed or a rerun took its place,
# is not queued, and nothing is written there: the run id is checked before
# each sbatch, as sbatch may be slow to answer, and in the very folder
# where the ids go (a job queued meanwhile is cancelled).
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

# Whether the instance folder "$1" is still the folder of the master's run.
folder_is_the_runs() {
  [ -z "${ARRION_RUN_ID:-}" ] ||
    [ "$(cat "$1/run-id" 2>/dev/null)" = "$ARRION_RUN_ID" ]
}
not_the_runs="the instance folder of $job_name is no longer its run's"\
" (removed, or taken by another run)"

# A job id as sbatch --parsable prints it: the number, and the cluster
# when sbatch was given clusters.
id_pattern='^[0-9]+(;[^;[:space:]]+)?$'

# Prints the job id in the output "$1" of sbatch (its last line that is an
# id) and writes its other lines on standard error; fails, naming the
# output, when none is an id.
job_id_of() {
  local lines=() i last=-1
  mapfile -t lines < <(printf '%s' "$1")
  for i in "${!lines[@]}"; do
    [[ ${lines[$i]} =~ $id_pattern ]] && last=$i
  done
  if [ "$last" -lt 0 ]; then
    echo "$0: sbatch printed no job id for $job_name; its output:" \
      "'$(printf '%s' "$1" | tr '\n' ' ')'" >&2
    return 1
  fi
  for i in "${!lines[@]}"; do
    [ "$i" -eq "$last" ] || printf '%s\n' "${lines[$i]}" >&2
  done
  printf '%s\n' "${lines[$last]}"
}

# The number and the cluster ("" for none) of a job id.
number_of() {
  printf '%s' "${1%%;*}"
}
cluster_of() {
  case $1 in
    *\;*) printf '%s' "${1#*;}" ;;
  esac
}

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
    if ! folder_is_the_runs "$logs/.."; then
      rm -f "$err_file"
      echo "$0: $not_the_runs" >&2
      return 1
    fi
    status=0
    out=$("$@" 2> "$err_file") || status=$?
    if [ "$status" -eq 0 ] || [ "$attempt" -ge "$attempts" ] ||
        ! grep -q "Unable to contact slurm controller" "$err_file"; then
      cat "$err_file" >&2
      rm -f "$err_file"
      if [ "$status" -ne 0 ]; then
        [ -z "$out" ] || printf '%s\n' "$out" >&2
        return "$status"
      fi
      job_id_of "$out"
      return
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
comment_of() {
  printf 'arrion:%s:%s' "${ARRION_RUN_ID:-}" "$1"
}
job_id=$(sbatch_retrying sbatch --parsable --job-name="$job_name" --ntasks=1 \
  --cpus-per-task=1 --output="$(pattern "$logs/$job_name.out")" \
  --error="$(pattern "$err")" --open-mode=append \
  --comment="$(comment_of "$job_name")" \
  --wrap="${run_env}export ARRION_JOB_RECORD=$(quote "$record")
$command_line")
job_number=$(number_of "$job_id")
cluster=$(cluster_of "$job_id")
# Options that name the job's cluster, for the record job and Slurm's
# commands about the job.
on_cluster=()
[ -z "$cluster" ] || on_cluster=(-M "$cluster")

record_job="${run_env}set -- \$(scontrol ${cluster:+-M $(quote "$cluster") }show job $job_number 2>/dev/null | grep -o 'JobState=[^ ]*\\|Reason=[^ ]*\\|ExitCode=[^ ]*')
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
# unseen: take it back instead, and say whether that worked.
take_back() {
  local id out cancelled=() left=() errors=()
  for id in "$@"; do
    if out=$(scancel ${cluster:+-M "$cluster"} "$(number_of "$id")" 2>&1); then
      cancelled+=("$id")
    else
      left+=("$(number_of "$id")")
      errors+=("${out//$'\n'/ }")
    fi
  done
  if [ ${#left[@]} -eq 0 ]; then
    echo "$0: $why (Slurm job ${cancelled[*]}, now cancelled)" >&2
  else
    echo "$0: $why; scancel failed (${errors[*]:-no message}), so Slurm" \
      "job ${left[*]} may still be queued: cancel it with" \
      "scancel ${cluster:+-M $cluster }${left[*]}" >&2
  fi
  exit 1
}
why="could not queue the record job of $job_name"
record_id=$(sbatch_retrying env "${record_env[@]}" sbatch --parsable \
    "${on_cluster[@]}" \
    --job-name="$job_name-record" --ntasks=1 --cpus-per-task=1 --mem=100M \
    --time=1 --output="$(pattern "$logs/$job_name-record.log")" \
    --comment="$(comment_of "$job_name-record")" \
    --dependency="afternotok:$job_number" --kill-on-invalid-dep=yes \
    --wrap="$record_job") || take_back "$job_id"

# From here on the logs folder is the one whose run id was checked, even
# if a rerun takes its path meanwhile.
why=$not_the_runs
{ cd "$logs" 2>/dev/null && folder_is_the_runs ..; } ||
  take_back "$job_id" "$record_id"
why="could not record the Slurm ids of $job_name in '$logs'"
# Its temporary name is one that arrion.jobs.job_files knows as a file of
# the run, so that no merge writes its suite there.
ids_file=$(mktemp ".$job_name.slurm-id.XXXXXXXXXX") ||
  take_back "$job_id" "$record_id"
if ! { printf '%s %s\n' "$job_id" "$record_id" > "$ids_file" &&
    chmod 644 "$ids_file" && mv -f "$ids_file" "$job_name.slurm-id"; }; then
  rm -f "$ids_file"
  take_back "$job_id" "$record_id"
fi
echo "$job_id"
