"""The output file of a job of the parallel DIVEZ-its master.

A job writes `n.csv` in its run's instance folder so that the file, once it
has its name, is whole and validated: the suite goes to a temporary name,
is validated, and only then gets its check file (`n.csv.sha256`) and its
name. A suite that fails validation is kept as `n.csv.invalid`. Every step
goes through a handle on the folder opened when the job starts, and the
folder's run id is checked before each: a job whose folder was removed (and
perhaps made again by a rerun) writes nothing.
"""
import os
import pathlib

from arrion.jobs import job_files
from arrion.alg.ca.divez import job_protocol
from arrion.cleanup.file_cleanup import (
    create_temporary_file, remove_if_present, signals_deferred,
    termination_unwinds)


def job_path(args, environ=os.environ):
    """The absolute output path of a run that is a job of a parallel
    master (see JobOutput.for_args), else None; it looks, and touches
    nothing."""
    out_file = getattr(args, "out_file", None)
    if out_file is None or getattr(args, "out_format", "csv") != "csv":
        return None
    path = pathlib.Path(os.path.abspath(out_file))
    if job_files.job_number(path) is None:
        return None
    if job_files.environment_run_id(environ) is None and \
            not (path.parent / job_files.RUN_ID_FILE).is_file():
        return None
    return path


class JobOutput:
    """The output file of one job, in the instance folder of its run."""

    @classmethod
    def for_args(cls, args, environ=os.environ):
        """The job output of a DIVEZ-its single run that is a job of a
        parallel master (its `--out-file` is n.csv in an instance folder,
        or the master gave it a run id), else None."""
        path = job_path(args, environ)
        if path is None:
            return None
        return cls(path, job_files.environment_run_id(environ))

    def __init__(self, path, run_id):
        self.path = path
        self.folder = path.parent
        self.name = path.name
        self.run_id = run_id
        self._tmp = None
        try:
            self._dir_fd = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY)
        except (FileNotFoundError, NotADirectoryError):
            raise job_files.EarlierRunJob(
                self.folder, "its instance folder '" + str(self.folder)
                + "' is gone") from None
        try:
            self._check_run()
            self._remove_leftovers()
        except BaseException:
            self.close()
            raise
        if run_id is None:
            print("c No " + job_files.RUN_ID_VARIABLE + " in the "
                  "environment: this job cannot check that '"
                  + str(self.folder) + "' is the folder of its run",
                  flush=True)

    def _check_run(self):
        reason = job_files.earlier_run_reason(self.folder, self.run_id,
                                              self._dir_fd)
        if reason is not None:
            raise job_files.EarlierRunJob(self.folder, reason)

    def _remove_leftovers(self):
        """Remove what an earlier attempt of this job left half-written:
        nothing else writes these names (two attempts of one job never run
        at once)."""
        left = job_protocol.leftovers(self._dir_fd, self.name)
        removed = []
        for name in left:
            try:
                with signals_deferred():
                    remove_if_present(name, dir_fd=self._dir_fd)
            except OSError:
                continue  # a folder closed to this job: its write says so
            removed.append(name)
        if removed:
            print("c Removed what an earlier attempt of this job left in '"
                  + str(self.folder) + "': " + ", ".join(removed),
                  flush=True)

    def close(self):
        """Remove the temporary file of an unfinished write."""
        if self._tmp is not None:
            with signals_deferred():
                remove_if_present(self._tmp, dir_fd=self._dir_fd)
                self._tmp = None
        if self._dir_fd is not None:
            os.close(self._dir_fd)
            self._dir_fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- an earlier attempt ---------------------------------------------

    def done_before(self):
        """Whether an earlier attempt of this job left its output, whole.
        Such a job is done: a later job may have taken those very tests as
        its warm start, so they must stay."""
        return (self.path.exists()
                and job_files.output_problem(self.path) is None)

    # -- warm start ------------------------------------------------------

    def is_its_folder(self, folder):
        try:
            return os.path.samefile(folder, self.folder)
        except OSError:
            return False

    def warm_start_files(self):
        """The whole job output files of the other jobs of the instance
        folder; a file that fails its check is skipped, with a line."""
        files = []
        for path in self.folder.glob("*.csv"):
            if path.name == self.name:
                continue  # an earlier attempt of this very job
            problem = job_files.output_problem(path)
            if problem is not None:
                print("c Warm start skips '" + str(path) + "': " + problem,
                      flush=True)
                continue
            files.append(path)
        return files

    # -- writing -----------------------------------------------------------

    def write(self, write, encoding):
        """Write the suite (through `write(fh)`) under a temporary name, in
        `encoding`: its model's, as a single run writes it, whatever the
        locale."""
        self._check_run()
        with termination_unwinds():
            with signals_deferred():
                self._tmp, fd = create_temporary_file(
                    self.name, dir_fd=self._dir_fd)
            with os.fdopen(fd, "w", encoding=encoding) as fh:
                write(fh)
                fh.flush()
                os.fsync(fh.fileno())

    def publish(self):
        """Give the validated suite its check file, then its name."""
        self._check_run()
        with termination_unwinds():
            with open(self._tmp, "rb", opener=self._opener) as fh:
                digest = job_files.stream_digest(fh)
            check_name = self.name + job_files.CHECK_SUFFIX
            with signals_deferred():
                check_tmp, fd = create_temporary_file(
                    check_name, dir_fd=self._dir_fd)
            try:
                with os.fdopen(fd, "w") as fh:
                    fh.write(job_files.check_text(self.name, digest))
                    fh.flush()
                    os.fsync(fh.fileno())
                with signals_deferred():
                    self._check_run()
                    os.replace(check_tmp, check_name,
                               src_dir_fd=self._dir_fd,
                               dst_dir_fd=self._dir_fd)
                    check_tmp = None
                    os.replace(self._tmp, self.name, src_dir_fd=self._dir_fd,
                               dst_dir_fd=self._dir_fd)
                    self._tmp = None
            finally:
                if check_tmp is not None:
                    with signals_deferred():
                        remove_if_present(check_tmp, dir_fd=self._dir_fd)

    def keep_invalid(self):
        """Keep a suite that failed validation under a name no reader
        takes; returns that path."""
        name = self.name + job_files.INVALID_SUFFIX
        with signals_deferred():
            os.replace(self._tmp, name, src_dir_fd=self._dir_fd,
                       dst_dir_fd=self._dir_fd)
            self._tmp = None
        return self.folder / name

    def _opener(self, path, flags):
        return os.open(path, flags, dir_fd=self._dir_fd)
