"""Reading the failure records of the parallel master's jobs.

A job that ends without its CSV file leaves `job-n.failed` in the run's logs
folder: a first line with the reason, then the last lines of its error
output (written by `arrion.cli.job_record`). The master and the merge step
read them, by the rules of `job_protocol`.
"""
import pathlib

from arrion.jobs import job_files

RECORD_SUFFIX = job_files.RECORD_SUFFIX

EMPTY_RECORD = ("no reason given (the failure record is empty, as when its "
                "writer found the disk full)")


def record_path(logs_folder, job_number):
    return pathlib.Path(logs_folder) / job_files.RECORD.name_of(job_number)


def read_record(path, raise_unreadable=False):
    """(reason, detail lines) of a record; a record without text still
    tells that the job failed. With `raise_unreadable`, a record that
    cannot be read raises its OSError instead."""
    try:
        lines = job_files.read_text(path).splitlines()
    except OSError as err:
        if raise_unreadable:
            raise
        return "unreadable failure record: " + str(err), []
    if not lines:
        # The writer found no room for the text (a full disk).
        return EMPTY_RECORD, []
    if not lines[0].strip():
        return "no reason given", lines[1:]
    return lines[0], lines[1:]
