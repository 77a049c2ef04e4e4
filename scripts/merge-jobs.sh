#!/usr/bin/env bash
# Merges the job files of one parallel DIVEZ-its run into one CSV suite:
#
#   merge-jobs.sh [--timeout SECONDS] INSTANCE_FOLDER OUT_FILE
#
# Waits until every job that the master submitted (INSTANCE_FOLDER/job-count)
# has either its n.csv or its failure record logs/job-n.failed, at most
# SECONDS when --timeout is given. A job whose Slurm ids
# scripts/slurm-submit.sh recorded (logs/job-n.slurm-id) and that Slurm no
# longer runs, nor its record job, is not waited for beyond a grace of 60 s
# (300 s while its record job is still queued): it ended without leaving its
# CSV file or a record. Each n.csv must match its check file
# n.csv.sha256, which its job wrote. Then, when every job has a whole CSV
# file, writes the header of 0.csv and the tests of 0.csv, 1.csv, ... in job
# order to OUT_FILE (through a temporary file, so that it never holds part
# of a merge). Otherwise it names the failed and the missing jobs, writes
# nothing, and ends with status 1.
set -euo pipefail

usage() {
  echo "usage: $0 [--timeout SECONDS] INSTANCE_FOLDER OUT_FILE" >&2
  exit 2
}

timeout=
if [ "${1:-}" = --timeout ]; then
  [ $# -ge 2 ] || usage
  timeout=$2
  shift 2
  [[ $timeout =~ ^[0-9]+$ ]] || usage
fi
[ $# -eq 2 ] || usage
folder=$1
out_file=$2
# The variable exists only so that tests need not wait; the grace is then
# two of its polls, as for the master.
if [ -n "${ARRION_TEST_POLL_SECONDS:-}" ]; then
  poll=$ARRION_TEST_POLL_SECONDS
  grace=$(awk -v p="$poll" 'BEGIN { g = 2 * p; print (g == int(g)) ? g : int(g) + 1 }')
else
  poll=5
  grace=60
fi
record_grace=$((5 * grace))

fail() {
  echo "merge-jobs: $*" >&2
  exit 1
}

count_file="$folder/job-count"
if [ ! -f "$count_file" ]; then
  fail "no job count in '$folder': the master has not finished submitting," \
    "or it stopped with an error"
fi
count=$(cat "$count_file")
[[ $count =~ ^[0-9]+$ ]] && [ "$count" -ge 1 ] ||
  fail "'$count_file' does not hold a number of jobs"

# Why "$folder/$1.csv" is not whole, on standard output; nothing when it is.
output_problem() {
  local csv="$folder/$1.csv" check="$folder/$1.csv.sha256" words actual
  if [ ! -f "$check" ]; then
    echo "it has no check file '$1.csv.sha256'"
    return
  fi
  read -r -a words < "$check" || true
  if [ ${#words[@]} -ne 2 ] || [ "${words[1]#\*}" != "$1.csv" ]; then
    echo "its check file '$1.csv.sha256' is not a check of it"
    return
  fi
  if ! actual=$(sha256sum < "$csv"); then
    echo "it cannot be read"
    return
  fi
  if [ "${actual%% *}" != "${words[0],,}" ]; then
    echo "it does not match its check file '$1.csv.sha256' (cut short or" \
      "changed after its job wrote it)"
  fi
}

# Slurm's view of the jobs in `ask`: sets state[ID] for every id that Slurm
# still knows, and `asked` when Slurm answered at all.
declare -A state
asked=
ask_slurm() {
  local ids=("$@") out err_file status line
  state=()
  asked=
  [ ${#ids[@]} -gt 0 ] && command -v squeue > /dev/null || return 0
  err_file=$(mktemp)
  status=0
  out=$(squeue -h -t all -o '%i %T' -j "$(IFS=,; echo "${ids[*]}")" \
    2> "$err_file") || status=$?
  if [ "$status" -eq 0 ]; then
    asked=1
    while read -r line; do
      [ -n "$line" ] && state[${line%% *}]=${line#* }
    done <<< "$out"
  elif grep -q "Invalid job id" "$err_file"; then
    asked=1  # Slurm knows none of them any more
  fi
  rm -f "$err_file"
}

# Whether a job in Slurm state $1 ("" for unknown to Slurm) has ended.
ended() {
  case $1 in
    PENDING|RUNNING|SUSPENDED|COMPLETING|CONFIGURING|REQUEUED|REQUEUE_FED|\
    REQUEUE_HOLD|RESIZING|SIGNALING|STAGE_OUT|STOPPED|RESV_DEL_HOLD|\
    SPECIAL_EXIT) return 1 ;;
  esac
  return 0
}

# Sets `pending`, `failed` and `lost` to the job numbers without a CSV file
# or a record, with a record or a refused CSV file (its reason in
# reason[n]), and that Slurm no longer runs and that left neither for the
# grace. A whole CSV file wins over a record: an earlier attempt of a
# requeued job may have left one. A whole file is checked once.
declare -A whole reason gone_since all_gone_since slurm_id record_id
look() {
  local n problem ids=() job_id record_job_id
  # Slurm is asked about the jobs without a file, and the folder looked at
  # after that: a job that ends in between has its file by then.
  for ((n = 0; n < count; n++)); do
    [ -z "${whole[$n]:-}" ] && [ ! -e "$folder/$n.csv" ] &&
      [ ! -e "$folder/logs/job-$n.failed" ] || continue
    if [ -z "${slurm_id[$n]:-}" ] && [ -f "$folder/logs/job-$n.slurm-id" ]; then
      job_id= record_job_id=
      read -r job_id record_job_id _ < "$folder/logs/job-$n.slurm-id" || true
      if [[ ${job_id:-} =~ ^[0-9]+$ ]]; then
        slurm_id[$n]=$job_id
        [[ ${record_job_id:-} =~ ^[0-9]+$ ]] && record_id[$n]=$record_job_id
      fi
    fi
    [ -z "${slurm_id[$n]:-}" ] || ids+=("${slurm_id[$n]}")
    [ -z "${record_id[$n]:-}" ] || ids+=("${record_id[$n]}")
  done
  ask_slurm "${ids[@]}"
  pending=()
  failed=()
  lost=()
  for ((n = 0; n < count; n++)); do
    [ -z "${whole[$n]:-}" ] || continue
    if [ -e "$folder/$n.csv" ]; then
      problem=$(output_problem "$n")
      if [ -z "$problem" ]; then
        whole[$n]=1
        continue
      fi
      reason[$n]="its output file '$folder/$n.csv' is refused: $problem"
      failed+=("$n")
    elif [ -e "$folder/logs/job-$n.failed" ]; then
      reason[$n]=$(head -n 1 "$folder/logs/job-$n.failed")
      [ -n "${reason[$n]}" ] ||
        reason[$n]="no reason given (the failure record is empty, as when its writer found the disk full)"
      failed+=("$n")
    elif [ -n "$asked" ] && [ -n "${slurm_id[$n]:-}" ] &&
        ended "${state[${slurm_id[$n]}]:-}"; then
      # Ended; its record job may still be about to write the record.
      : "${gone_since[$n]:=$SECONDS}"
      if [ -z "${record_id[$n]:-}" ] ||
          ended "${state[${record_id[$n]}]:-}"; then
        : "${all_gone_since[$n]:=$SECONDS}"
      else
        unset "all_gone_since[$n]"
      fi
      if { [ -n "${all_gone_since[$n]:-}" ] &&
          [ $((SECONDS - all_gone_since[$n])) -ge "$grace" ]; } ||
          [ $((SECONDS - gone_since[$n])) -ge "$record_grace" ]; then
        reason[$n]="ended without leaving its CSV file or a failure record"
        reason[$n]+=" (Slurm job ${slurm_id[$n]}: ${state[${slurm_id[$n]}]:-no longer known to Slurm})"
        lost+=("$n")
      else
        pending+=("$n")
      fi
    else
      [ -z "$asked" ] || unset "gone_since[$n]" "all_gone_since[$n]"
      pending+=("$n")
    fi
  done
}

start=$SECONDS
look
if [ ${#pending[@]} -gt 0 ]; then
  echo "merge-jobs: waiting for ${#pending[@]} of $count jobs" >&2
fi
while [ ${#pending[@]} -gt 0 ]; do
  # SECONDS counts whole seconds: wait at least the full timeout.
  if [ -n "$timeout" ] && [ $((SECONDS - start)) -gt "$timeout" ]; then
    break
  fi
  sleep "$poll"
  look
done

for n in "${failed[@]}" "${lost[@]}"; do
  echo "merge-jobs: job-$n failed: ${reason[$n]}" >&2
done
for n in "${pending[@]}"; do
  echo "merge-jobs: job-$n has neither its CSV file nor a failure record" \
    "after $timeout s" >&2
done
missing=$((${#failed[@]} + ${#lost[@]} + ${#pending[@]}))
if [ "$missing" -gt 0 ]; then
  fail "not merged: $missing of $count jobs have no whole suite"
fi

# The temporary file gets a name of its own that nobody can have planted,
# and the mode that a new file gets.
out_dir=$(dirname "$out_file")
tmp=$(mktemp "$out_dir/.$(basename "$out_file").XXXXXXXXXX")
trap 'rm -f "$tmp"' EXIT
chmod "$(printf '%o' $((0666 & ~$(umask))))" "$tmp"
{
  head -n 1 "$folder/0.csv"
  for ((n = 0; n < count; n++)); do
    tail -n +2 "$folder/$n.csv"
  done
} > "$tmp"
mv -f "$tmp" "$out_file"
trap - EXIT
echo "merge-jobs: $count jobs merged into '$out_file'" >&2
