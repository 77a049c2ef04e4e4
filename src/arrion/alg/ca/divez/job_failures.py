"""Failure records of the parallel master's jobs.

A job that ends without its CSV file leaves `job-n.failed` in the run's logs
folder: a first line with the reason, then the last lines of its error
output. The worker writes it for the errors it sees itself; the submitter
script covers the ends a worker cannot report (killed, cancelled, never
started). The master and the merge step read it.
"""
import contextlib
import os
import pathlib
import re
import signal
import sys
import traceback

RECORD_SUFFIX = ".failed"
# Lines of error output kept in a record.
DETAIL_LINES = 10

_RECORD_NAME = re.compile(r"job-(\d+)\.failed")
_JOB_OUTPUT_NAME = re.compile(r"\d+\.csv")


class JobTerminated(BaseException):
    """SIGTERM reached the worker: the scheduler's time limit or a cancel."""


def record_path(logs_folder, job_number):
    return pathlib.Path(logs_folder) / ("job-" + str(job_number)
                                        + RECORD_SUFFIX)


def job_record_of_output(out_file):
    """The record path of a job whose output file is `out_file`, or None
    when `out_file` is not a job output file of a master's instance folder
    (`n.csv` beside the folder `logs`)."""
    if out_file is None:
        return None
    out_file = pathlib.Path(out_file)
    if not _JOB_OUTPUT_NAME.fullmatch(out_file.name):
        return None
    logs_folder = out_file.parent / "logs"
    if not logs_folder.is_dir():
        return None
    return record_path(logs_folder, int(out_file.stem))


def write_record(path, reason, details=()):
    """Write the record in one step (temporary name, then rename), so that
    a reader never sees half of it."""
    path = pathlib.Path(path)
    text = "".join(line.rstrip("\n") + "\n"
                   for line in [reason, *list(details)[-DETAIL_LINES:]])
    tmp = path.with_name("." + path.name + "." + str(os.getpid()) + ".tmp")
    try:
        tmp.write_text(text)
        os.replace(tmp, path)
    except OSError as err:
        with contextlib.suppress(OSError):
            tmp.unlink()
        print("ERROR: could not write the failure record '" + str(path)
              + "': " + str(err), file=sys.stderr, flush=True)


def read_record(path):
    """(reason, detail lines) of a record; a record without text still
    tells that the job failed."""
    try:
        lines = pathlib.Path(path).read_text(errors="replace").splitlines()
    except OSError as err:
        return "unreadable failure record: " + str(err), []
    if not lines or not lines[0].strip():
        return "no reason given", lines[1:]
    return lines[0], lines[1:]


def recorded_jobs(logs_folder):
    """Job numbers of the records in `logs_folder`."""
    numbers = set()
    for path in pathlib.Path(logs_folder).glob("job-*" + RECORD_SUFFIX):
        match = _RECORD_NAME.fullmatch(path.name)
        if match:
            numbers.add(int(match.group(1)))
    return numbers


def _terminate(signum, frame):
    raise JobTerminated("terminated by " + signal.Signals(signum).name)


@contextlib.contextmanager
def failure_recorded(path):
    """Run the body; when it ends with an error, write the record at `path`
    and let the error go on. A clean exit (status 0) writes nothing."""
    previous = signal.signal(signal.SIGTERM, _terminate)
    try:
        yield
    except SystemExit as err:
        if isinstance(err.code, str):
            # An exit with a message: the status is 1, the message says why.
            write_record(path, err.code.splitlines()[0] if err.code else
                         "exit status 1")
        elif err.code not in (None, 0):
            write_record(path, "exit status " + str(err.code))
        raise
    except BaseException as err:
        reason = type(err).__name__ + (": " + str(err) if str(err) else "")
        details = "".join(traceback.format_exception(err)).splitlines()
        write_record(path, reason.splitlines()[0], details)
        raise
    finally:
        signal.signal(signal.SIGTERM, previous)
