"""Merging the job files of one parallel DIVEZ-its run into one CSV suite;
scripts/merge-jobs.sh is its entry:

    merge-jobs.sh [--timeout SECONDS] INSTANCE_FOLDER OUT_FILE

Waits until every job that the master submitted (INSTANCE_FOLDER/job-count,
which must agree with the jobs of the run of which the folder holds files)
has ended, by the rules of arrion.alg.ca.divez.job_protocol, at most
SECONDS when --timeout is given. Then, when every job has a whole CSV file,
writes the header of 0.csv and the tests of 0.csv, 1.csv, ... in job order
to OUT_FILE (as the commands write their suites, so that it never holds part
of a merge); each file is checked against its check file again, from the
very bytes that are copied, since it may have changed after the wait saw
it. Otherwise it names the failed and the missing jobs, writes nothing,
and ends with status 1; 2 for a wrong command line.
"""
import os
import pathlib
import re
import signal
import sys
import time

from arrion.jobs import job_files
from arrion.alg.ca.divez import job_failures, job_protocol, slurm_jobs
from arrion.cli.output_location import output_file_problem, same_file_problem
from arrion.cli.utils import write_file_atomically

# The merge polls more often than the master, with the same grace.
MERGE_POLL_SECONDS = 5

# The jobs wrote their CSV files in their model's encoding: the merge
# copies their bytes unchanged (read and written as ISO-8859-1, which maps
# each byte to one character and back), so the suite keeps that encoding.
SUITE_BYTES_ENCODING = "latin-1"

_COUNT = re.compile(r"[0-9]+")
# What the merge reads of a job: in the instance folder its CSV file and
# check file, in the logs folder its failure record, Slurm ids and the
# master's mark that it was queued.
_JOB_FILE = re.compile(r"(0|[1-9][0-9]*)\.csv("
                       + re.escape(job_files.CHECK_SUFFIX) + ")?")
_LOG_KINDS = {job_failures.RECORD_SUFFIX: "failure record",
              slurm_jobs.SLURM_ID_SUFFIX: "Slurm id file",
              job_files.QUEUED_SUFFIX: "queued mark"}
_JOB_LOG = re.compile(r"job-(0|[1-9][0-9]*)("
                      + "|".join(map(re.escape, _LOG_KINDS)) + ")")


class MergeRefused(Exception):
    """A line that ends the merge with status 1."""


def _say(line):
    print("merge-jobs: " + line, file=sys.stderr, flush=True)


def parse_arguments(argv):
    """(timeout or None, folder, out file); None for a wrong line."""
    timeout = None
    if argv[:1] == ["--timeout"]:
        if len(argv) < 2 or not _COUNT.fullmatch(argv[1]):
            return None
        timeout = int(argv[1])
        argv = argv[2:]
    if len(argv) != 2:
        return None
    return timeout, pathlib.Path(argv[0]), argv[1]


def files_read(folder):
    """(what, path) of every file of the instance folder that the merge
    may read, for a message."""
    found = [("the job count", folder / job_protocol.JOB_COUNT_FILE),
             ("the run id", folder / job_files.RUN_ID_FILE)]
    for where, pattern in ((folder, _JOB_FILE),
                           (folder / job_files.LOGS_FOLDER, _JOB_LOG)):
        try:
            names = sorted(os.listdir(where))
        except OSError:
            continue  # the merge says why it cannot read the folder
        for name in names:
            match = pattern.fullmatch(name)
            if match:
                found.append(("job-" + match.group(1) + "'s "
                              + _JOB_FILE_KINDS[match.group(2)],
                              where / name))
    return found


_JOB_FILE_KINDS = {None: "CSV file", job_files.CHECK_SUFFIX: "check file",
                   **_LOG_KINDS}


def read_count(folder):
    count_file = folder / job_protocol.JOB_COUNT_FILE
    if not count_file.is_file():
        raise MergeRefused(
            "no job count in '" + str(folder) + "': the master has not "
            "finished submitting, or it stopped with an error")
    try:
        text = count_file.read_text(errors="replace")
    except OSError as err:
        raise MergeRefused("'" + str(count_file) + "' cannot be read: "
                           + (err.strerror or str(err))) from None
    count = job_protocol.parse_job_count(text)
    if count is None:
        raise MergeRefused("'" + str(count_file) + "' does not hold a "
                           "number of jobs")
    return count


def _poll_seconds():
    return min(MERGE_POLL_SECONDS, job_protocol.poll_seconds())


def wait_for_jobs(folder, count, timeout):
    """(finished, failed: n -> verdict, pending) once no job is running or
    the timeout has passed."""
    run_id = job_files.read_run_id(folder)
    watch = job_protocol.JobWatch(folder, run_id)
    start = time.monotonic()
    finished, failed = set(), {}
    waiting_said = False
    while True:
        now = time.monotonic()
        # A count below the jobs of the folder is wrong at once; above them,
        # once the folder had the grace to show the last jobs' files.
        problem = job_protocol.count_problem(
            folder, count, at_least_traced=now - start >= watch.grace,
            run_id=run_id)
        if problem is not None:
            raise MergeRefused(problem)
        numbers = [n for n in range(count) if n not in finished]
        for n, verdict in watch.look(numbers, now).items():
            if verdict.state == job_protocol.FINISHED:
                finished.add(n)
                failed.pop(n, None)
            elif verdict.state == job_protocol.FAILED:
                failed[n] = verdict
        pending = [n for n in range(count)
                   if n not in finished and n not in failed]
        if not pending:
            return finished, failed, pending
        if timeout is not None and time.monotonic() - start > timeout:
            return finished, failed, pending
        if not waiting_said:
            _say("waiting for " + str(len(pending)) + " of " + str(count)
                 + " jobs")
            waiting_said = True
        time.sleep(_poll_seconds())


def read_job_files(folder, count):
    """The bytes of every job's CSV file, in job order, each checked against
    its check file: the merge copies what was checked. Refused, naming each
    job whose file is no longer whole."""
    contents, refused = [], 0
    for n in range(count):
        path = folder / (str(n) + ".csv")
        try:
            with open(path, "rb") as job:
                data = job.read()
        except OSError as err:
            problem = "it cannot be read: " + (err.strerror or str(err))
        else:
            problem = job_files.content_problem(path, data)
        if problem is not None:
            _say("job-" + str(n) + " failed: its output file '" + str(path)
                 + "' is refused: " + problem)
            refused += 1
            continue
        contents.append(data.decode(SUITE_BYTES_ENCODING))
    if refused:
        raise MergeRefused("not merged: " + str(refused) + " of "
                           + str(count) + " jobs have no whole suite")
    return contents


def write_merge(contents, out_file):
    """The header of the first job's file and the tests of every job's file
    (`contents`, in job order) into `out_file`."""
    def write(fh):
        for n, text in enumerate(contents):
            header, _, tests = text.partition("\n")
            if n == 0:
                fh.write(header + "\n")
            fh.write(tests)
            if tests and not tests.endswith("\n"):
                fh.write("\n")
    write_file_atomically(out_file, write, SUITE_BYTES_ENCODING)


def merge(folder, out_file, timeout):
    problem = output_file_problem(out_file) or same_file_problem(
        out_file, files_read(folder), "the merge")
    if problem is not None:
        raise MergeRefused("cannot write '" + out_file + "': " + problem)
    count = read_count(folder)
    finished, failed, pending = wait_for_jobs(folder, count, timeout)
    for n in sorted(failed):
        _say("job-" + str(n) + " failed: " + failed[n].reason)
    for n in pending:
        _say("job-" + str(n) + " has neither its CSV file nor a failure "
             "record after " + str(timeout) + " s")
    missing = len(failed) + len(pending)
    if missing:
        raise MergeRefused("not merged: " + str(missing) + " of "
                           + str(count) + " jobs have no whole suite")
    contents = read_job_files(folder, count)
    try:
        write_merge(contents, out_file)
    except OSError as err:
        raise MergeRefused("could not write '" + out_file + "': "
                           + (err.strerror or str(err))) from None
    _say(str(count) + " jobs merged into '" + out_file + "'")


def main(argv=None, prog="merge-jobs.sh"):
    argv = sys.argv[1:] if argv is None else argv
    parsed = parse_arguments(argv)
    if parsed is None:
        print("usage: " + prog + " [--timeout SECONDS] INSTANCE_FOLDER "
              "OUT_FILE", file=sys.stderr, flush=True)
        return 2
    timeout, folder, out_file = parsed
    # Ctrl-C ends the wait as it ends any command of a shell; the write
    # cleans up after itself first.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    try:
        merge(folder, out_file, timeout)
    except MergeRefused as refused:
        _say(str(refused))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
