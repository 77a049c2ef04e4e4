#!/usr/bin/env bash
# Merges the job files of one parallel DIVEZ-its run into one CSV suite:
#
#   merge-jobs.sh [--timeout SECONDS] INSTANCE_FOLDER OUT_FILE
#
# Waits until every job that the master submitted (INSTANCE_FOLDER/job-count)
# has either its n.csv or its failure record logs/job-n.failed, at most
# SECONDS when --timeout is given. Then, when every job has its CSV, writes
# the header of 0.csv and the tests of 0.csv, 1.csv, ... in job order to
# OUT_FILE (through a temporary file, so that it never holds part of a
# merge). Otherwise it names the failed and the missing jobs, writes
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
# The variable exists only so that tests need not wait.
poll=${ARRION_TEST_POLL_SECONDS:-5}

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

# Sets `pending` and `failed` to the job numbers without a CSV file or a
# record, and with a record but no CSV file. A CSV file (written under a
# temporary name, so always complete) wins over a record: an earlier attempt
# of a requeued job may have left one.
look() {
  pending=()
  failed=()
  local n
  for ((n = 0; n < count; n++)); do
    if [ -e "$folder/$n.csv" ]; then
      continue
    elif [ -e "$folder/logs/job-$n.failed" ]; then
      failed+=("$n")
    else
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

for n in "${failed[@]}"; do
  reason=$(head -n 1 "$folder/logs/job-$n.failed")
  echo "merge-jobs: job-$n failed: ${reason:-no reason given}" >&2
done
for n in "${pending[@]}"; do
  echo "merge-jobs: job-$n has neither its CSV file nor a failure record" \
    "after $timeout s" >&2
done
if [ ${#failed[@]} -gt 0 ] || [ ${#pending[@]} -gt 0 ]; then
  fail "not merged: $((${#failed[@]} + ${#pending[@]})) of $count jobs" \
    "have no suite"
fi

tmp="$(dirname "$out_file")/.$(basename "$out_file").$$.tmp"
trap 'rm -f "$tmp"' EXIT
{
  head -n 1 "$folder/0.csv"
  for ((n = 0; n < count; n++)); do
    tail -n +2 "$folder/$n.csv"
  done
} > "$tmp"
mv -f "$tmp" "$out_file"
trap - EXIT
echo "merge-jobs: $count jobs merged into '$out_file'" >&2
