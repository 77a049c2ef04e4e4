"""Reading the failure records of the parallel master's jobs.

A job that ends without its CSV file leaves `job-n.failed` in the run's logs
folder: a first line with the reason, then the last lines of its error
output (written by `arrion.cli.job_record`). The master reads them.
"""
import pathlib
import re

RECORD_SUFFIX = ".failed"

EMPTY_RECORD = ("no reason given (the failure record is empty, as when its "
                "writer found the disk full)")

_RECORD_NAME = re.compile(r"job-(\d+)\.failed")


def record_path(logs_folder, job_number):
    return pathlib.Path(logs_folder) / ("job-" + str(job_number)
                                        + RECORD_SUFFIX)


def read_record(path):
    """(reason, detail lines) of a record; a record without text still
    tells that the job failed."""
    try:
        lines = pathlib.Path(path).read_text(errors="replace").splitlines()
    except OSError as err:
        return "unreadable failure record: " + str(err), []
    if not lines:
        # The writer found no room for the text (a full disk).
        return EMPTY_RECORD, []
    if not lines[0].strip():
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
