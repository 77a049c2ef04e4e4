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
and ends with status 1; 2 for a wrong command line. OUT_FILE may not be,
by any path or link, a file of the run, there yet or not (a job's CSV
file, check file or logs, job-count, run-id, or the temporary name of one:
arrion.jobs.job_files.RUN_FILE_KINDS): checked before the wait and again
right before the write.
"""
import os
import pathlib
import re
import signal
import sys
import time

from arrion.jobs import job_files
from arrion.alg.ca.divez import job_protocol
from arrion.cli.output_location import output_file_problem, same_file_problem
from arrion.cli.utils import write_file_atomically

# The merge polls more often than the master, with the same grace.
MERGE_POLL_SECONDS = 5

# The jobs wrote their CSV files in their model's encoding: the merge
# copies their bytes unchanged (read and written as ISO-8859-1, which maps
# each byte to one character and back), so the suite keeps that encoding.
SUITE_BYTES_ENCODING = "latin-1"

_COUNT = re.compile(r"[0-9]+")

# The files of a run that the merge reads; it refuses to write any file of
# the run, these and the others (job_files.RUN_FILE_KINDS).
_MERGE_READS = (job_files.OUTPUT, job_files.CHECK, job_files.JOB_COUNT,
                job_files.RUN_ID, job_files.RECORD, job_files.SLURM_ID,
                job_files.QUEUED)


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


def run_file_kind(name, in_logs, count=None):
    """(what, whether the merge reads it, who writes it) of the file `name`
    of the instance folder (of its logs folder with `in_logs`) as a file of
    a run of `count` jobs, or of any number with None; None when no run
    has such a file."""
    found = job_files.run_file(name, in_logs)
    if found is None or (count is not None and found.job is not None
                         and found.job >= count):
        return None
    read = found.kind in _MERGE_READS and not found.temporary
    return found.describe(), read, found.kind.writer


def _run_folders(folder):
    """(folder, whether it is the logs folder) of an instance folder."""
    return ((folder, False), (folder / job_files.LOGS_FOLDER, True))


def run_files(folder):
    """(what, path, whether the merge reads it, who writes it) of every
    file of a run that the instance folder holds now, of any job
    number."""
    found = []
    for where, in_logs in _run_folders(folder):
        try:
            names = sorted(os.listdir(where))
        except OSError:
            continue  # the merge says why it cannot read the folder
        for name in names:
            kind = run_file_kind(name, in_logs)
            if kind is not None:
                what, read, writer = kind
                found.append((what, where / name, read, writer))
    return found


def _same_folder(one, other):
    try:
        return os.path.samefile(one, other)
    except OSError:
        return os.path.realpath(one) == os.path.realpath(other)


def _reader(read, writer):
    return ("the merge", "reads") if read else (writer, "writes")


def _same_run_file_problem(out_file, files):
    """Why `out_file` is, by device and inode, one of `files` that exist
    (as run_files gives them), or None."""
    groups = {}
    for what, path, read, writer in files:
        groups.setdefault(_reader(read, writer), []).append((what, path))
    # A file that the merge reads is named first.
    merge_reads = _reader(True, None)
    for reader in sorted(groups, key=lambda reader: reader != merge_reads):
        problem = same_file_problem(out_file, groups[reader], *reader)
        if problem is not None:
            return problem
    return None


def _run_file_place_problem(folder, out_file, count):
    """Why `out_file` is where a file of the run goes, whether it is there
    yet or not, or None. The place is where a write lands: the output's
    folder and name with every link resolved."""
    target = pathlib.Path(os.path.realpath(out_file))
    for where, in_logs in _run_folders(folder):
        if not _same_folder(target.parent, where):
            continue
        kind = run_file_kind(target.name, in_logs, count)
        if kind is not None:
            reader, action = _reader(*kind[1:])
            return ("it is " + kind[0] + " '" + str(where / target.name)
                    + "' (not there yet), which " + reader + " " + action)
    return None


def run_file_problem(folder, out_file, count=None):
    """Why `out_file` may not be written because it is, or will be, a file
    of the run in `folder` (of `count` jobs; None: any job number), by any
    path or link; None when it is none."""
    return (_same_run_file_problem(out_file, run_files(folder))
            or _run_file_place_problem(folder, out_file, count))


def _refuse_output(out_file, problem):
    if problem is not None:
        raise MergeRefused("cannot write '" + out_file + "': " + problem)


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
        path = folder / job_files.output_name(n)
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
    # Refused before the wait, and again before the write: a job's file
    # that was not there at first may have come while the merge waited,
    # and the output, through a link, may have moved onto one. Before the
    # wait any job number counts: an n.csv beyond the count would still be
    # taken for a trace of a job by every later merge.
    _refuse_output(out_file, output_file_problem(out_file)
                   or run_file_problem(folder, out_file))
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
    _refuse_output(out_file, run_file_problem(folder, out_file, count))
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
