#!/usr/bin/env bash
# Merges the job files of one parallel DIVEZ-its run into one CSV suite:
#
#   merge-jobs.sh [--timeout SECONDS] INSTANCE_FOLDER OUT_FILE
#
# Waits until every job that the master submitted (INSTANCE_FOLDER/job-count,
# which must agree with the jobs of which the folder holds files) has either
# its whole n.csv (it matches its check file n.csv.sha256) or its failure
# record logs/job-n.failed, at most SECONDS when --timeout is given. A job
# whose Slurm ids scripts/slurm-submit.sh recorded (logs/job-n.slurm-id) and
# that Slurm no longer runs, nor its record job, is not waited for beyond a
# grace of 60 s (300 s while its record job may still run): it ended without
# leaving its CSV file or a record. Then, when every job has a whole CSV
# file, writes the header of 0.csv and the tests of 0.csv, 1.csv, ... in job
# order to OUT_FILE (through a temporary file, so that it never holds part
# of a merge). Otherwise it names the failed and the missing jobs, writes
# nothing, and ends with status 1 (2 for a wrong command line).
#
# The rules are those the master follows, in arrion.cli.merge_jobs: the
# python3 on PATH must import arrion (the project's environment first on
# PATH).
exec python3 -c '
import sys
try:
    from arrion.cli.merge_jobs import main
except ImportError as err:
    sys.exit("merge-jobs: python3 (" + sys.executable + ") cannot import "
             "arrion.cli.merge_jobs (" + str(err) + "): put the bin folder "
             "of the environment where arrion is installed first on PATH")
sys.exit(main(sys.argv[2:], prog=sys.argv[1]))
' "$0" "$@"
