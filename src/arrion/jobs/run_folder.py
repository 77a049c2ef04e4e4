"""The master's instance folder, while it is its run's.

The master writes in its instance folder (its queued marks, the job count)
and takes the CSV files there as its jobs' results only while the folder
at its path holds the run id that the master wrote. A folder that was
removed, and perhaps made again by a rerun, is no longer its own: the
master stops and writes nothing more there. Each write goes through a
handle on the folder whose run id was checked on that very handle, so that
a folder swapped in after the check gets nothing.
"""
import contextlib
import os
import pathlib
import secrets

from arrion.cleanup.file_cleanup import signals_deferred
from arrion.jobs import job_files


class FolderLost(Exception):
    """The instance folder is no longer the master's run's: one line."""


class RunFolder:
    """The instance folder `path` of the run `run_id`."""

    def __init__(self, path, run_id):
        self.path = pathlib.Path(path)
        self.run_id = run_id

    def lost(self):
        """Why the folder is no longer the run's (one line), or None. A
        run id that cannot be read (an error other than "not found")
        raises its OSError: the folder may still be the run's."""
        found = job_files.read_run_id(self.path)
        if found == self.run_id:
            return None
        return self._lost_line(found)

    def lost_if_known(self):
        """(why the folder is no longer the run's, or None; whether that
        could be told): a run id that cannot be read tells nothing, for a
        caller ending on an error of its own."""
        try:
            return self.lost(), True
        except OSError:
            return None, False

    def _lost_line(self, found):
        what = "was removed" if found is None else \
            "was taken by another run"
        return ("the instance folder '" + str(self.path) + "' " + what
                + ", so the results of this run are not there: the master "
                "queued no more jobs and wrote nothing more there")

    def check(self):
        reason = self.lost()
        if reason is not None:
            raise FolderLost(reason)

    def write(self, name, text, temporary=None, in_logs=False):
        """Write `text` as the file `name` of the folder (of its logs
        folder with `in_logs`): complete under its temporary name (`.name.
        <hex>.tmp` unless given), then renamed. Raises FolderLost, writing
        nothing, when the folder is not the run's. Any other failure
        raises its OSError, naming the file by its full path."""
        try:
            folder_fd = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY)
        except (FileNotFoundError, NotADirectoryError):
            raise FolderLost(self._lost_line(None)) from None
        where = self.path
        try:
            found = job_files.read_run_id(self.path, folder_fd)
            if found != self.run_id:
                raise FolderLost(self._lost_line(found))
            if in_logs:
                dir_fd = os.open(job_files.LOGS_FOLDER,
                                 os.O_RDONLY | os.O_DIRECTORY,
                                 dir_fd=folder_fd)
                where = self.path / job_files.LOGS_FOLDER
            else:
                dir_fd, folder_fd = folder_fd, None
        except OSError as err:
            raise _named_in(err, where)
        finally:
            if folder_fd is not None:
                os.close(folder_fd)
        try:
            _replace_with(dir_fd, name, text, temporary or (
                "." + name + "." + secrets.token_hex(6) + ".tmp"))
        except OSError as err:
            raise _named_in(err, where)
        finally:
            os.close(dir_fd)


def _named_in(err, folder):
    """`err`, its file named by its path in `folder` where it was opened
    by a name relative to the folder's handle."""
    if err.filename is not None and not os.path.isabs(err.filename):
        err.filename = str(pathlib.Path(folder) / err.filename)
    return err


def _replace_with(dir_fd, name, text, tmp):
    with signals_deferred():
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666,
                     dir_fd=dir_fd)
    try:
        with os.fdopen(fd, "w") as fh:
            fh.write(text)
        with signals_deferred():
            os.replace(tmp, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
            tmp = None
    finally:
        if tmp is not None:
            with signals_deferred(), contextlib.suppress(OSError):
                os.unlink(tmp, dir_fd=dir_fd)
